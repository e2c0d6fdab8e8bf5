/*
 * Decides which set-ID bits an installed file may carry when its owner and group are only
 * recorded. set_id_bits_allowed judges the request from the settings alone, while the
 * mode_for_file overloads drop single bits once the file's real owner and group are known.
 * portable_account_name stands apart and looks only at its text.
 */
#include "install/unprivileged.h"

#include <error.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "install/settings.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

bool portable_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The set-ID bits that -U as root leaves off a file of this owner and
// group.
mode_t guarded_bits(uid_t owner, gid_t group) {
  if (!settings.unprivileged || geteuid() != 0) return 0;
  const recorded_account& o = settings.recorded_owner;
  const recorded_account& g = settings.recorded_group;
  mode_t off = 0;
  // An account without a number cannot be compared, so its bit is dropped whoever owns the file.
  // With recorded owner 5 and a file owned by 0, S_ISUID goes; the group is judged separately.
  if (!o.numbered || o.id != owner) off |= S_ISUID;
  if (!g.numbered || g.id != group) off |= S_ISGID;
  return off;
}

}  // namespace

bool portable_account_name(const char* text) {
  std::size_t length = std::strlen(text);
  // Only one final '$' is dropped, before the length test: "$" alone becomes empty and is refused,
  // while 32 valid bytes plus '$' pass.
  if (length > 0 && text[length - 1] == '$') length--;
  if (length == 0 || length > 32 || text[0] == '-') return false;
  for (std::size_t i = 0; i < length; i++)
    if (!portable_byte(text[i])) return false;
  return true;
}

bool set_id_bits_allowed(const char* dest_whole_name) {
  if (!settings.unprivileged) return true;
  if ((settings.file_mode & S_ISUID) && !settings.recorded_owner.numbered) {
    error(0, 0, _("cannot give %s the set-user-ID bit of user %s, unknown here"),
          quote_arg_in_slot(0, dest_whole_name), quote_arg_in_slot(1, settings.recorded_owner.name));
    return false;
  }
  if ((settings.file_mode & S_ISGID) && !settings.recorded_group.numbered) {
    error(0, 0, _("cannot give %s the set-group-ID bit of group %s, unknown here"),
          quote_arg_in_slot(0, dest_whole_name), quote_arg_in_slot(1, settings.recorded_group.name));
    return false;
  }
  return true;
}

mode_t mode_for_file(const struct stat& file_status) {
  return settings.file_mode & ~guarded_bits(file_status.st_uid, file_status.st_gid);
}

bool mode_for_file(const attribute_target& file, mode_t* mode) {
  *mode = settings.file_mode;
  // Repeats the conditions of guarded_bits to spare the stat call, so the two must change
  // together.
  if ((settings.file_mode & (S_ISUID | S_ISGID)) == 0 || !settings.unprivileged || geteuid() != 0)
    return true;
  struct stat st;
  const int r = file.fd >= 0 ? fstat(file.fd, &st)
                             : fstatat(file.dir_fd, file.name, &st, file.follow ? 0 : AT_SYMLINK_NOFOLLOW);
  // *mode already holds the full settings.file_mode here, set-ID bits included, so it counts only
  // after a true return.
  if (r != 0) return false;
  *mode = mode_for_file(st);
  return true;
}
