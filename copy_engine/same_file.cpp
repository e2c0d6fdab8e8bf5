// When replacing an existing destination would destroy the source, and
// the question asked before an overwrite.
#include "copy_engine/same_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "copy_engine/copy_options.h"
#include "support/assertion.h"
#include "support/diagnostics.h"
#include "support/file_identity.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"
#include "support/yes_no.h"

namespace {

// Status of a name following a final symbolic link, reusing the link
// status when the name is no link. False when the stat fails.
bool followed_status(int dir_fd, const char* name, const struct stat& link_stat,
                     struct stat* out) {
  if (!S_ISLNK(link_stat.st_mode)) {
    *out = link_stat;
    return true;
  }
  return (dir_fd == AT_FDCWD ? stat(name, out) : fstatat(dir_fd, name, out, 0)) == 0;
}

// The nine permission characters of a long listing, with the set-ID and
// sticky bits in the execute places.
void permission_string(mode_t mode, char out[10]) {
  struct triplet {
    mode_t read, write, execute, special;
    char special_char;
  };
  static constexpr triplet triplets[] = {
      {S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's'},
      {S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's'},
      {S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't'},
  };
  char* p = out;
  for (const triplet& t : triplets) {
    *p++ = mode & t.read ? 'r' : '-';
    *p++ = mode & t.write ? 'w' : '-';
    if (mode & t.special)
      *p++ = mode & t.execute ? t.special_char : static_cast<char>(t.special_char - 'a' + 'A');
    else
      *p++ = mode & t.execute ? 'x' : '-';
  }
  *p = '\0';
}

}  // namespace

bool check_same_file(const char* source_name, const struct stat* source_status,
                     const copy_destination& dest, const struct stat* dest_status,
                     const copy_options* options, bool* return_now, bool* unlink_src) {
  const copy_options* x = options;
  // Entries are compared by their whole names; the destination's own
  // status comes from its directory.
  const char* dest_name = dest.whole_name;
  *return_now = false;
  *unlink_src = false;

  bool same = same_inode(*source_status, *dest_status);
  if (same && x->hard_link) {
    *return_now = true;  // the link already exists
    return true;
  }

  bool follow_never_mode = x->link_following == follow_never;
  struct stat source_link, dest_link;
  bool same_link;
  if (follow_never_mode) {
    if (S_ISLNK(source_status->st_mode) && S_ISLNK(dest_status->st_mode))
      return !same_dir_entry(source_name, dest_name);
    source_link = *source_status;
    dest_link = *dest_status;
    same_link = same;
  } else {
    if (!same) return true;
    if (link_status_at(dest.dir_fd, dest.name, &dest_link) != 0 ||
        link_status(source_name, &source_link) != 0)
      return true;
    same_link = same_inode(source_link, dest_link);
    if (S_ISLNK(source_link.st_mode) && S_ISLNK(dest_link.st_mode) && x->remove_dest_first)
      return true;
  }
  bool source_is_link = S_ISLNK(source_link.st_mode);
  bool dest_is_link = S_ISLNK(dest_link.st_mode);

  if (x->backup_type != backup_none) {
    // The backup rename keeps the data unless both names are one entry.
    if (same_link) return !same_dir_entry(source_name, dest_name);
    // A followed source link to the destination would lead to the backup.
    return x->move_mode || follow_never_mode || !source_is_link || dest_is_link;
  }

  if (x->move_mode || x->remove_dest_first) {
    // Removing a destination link or an extra name leaves the source intact.
    if (dest_is_link) return true;
    if (same_link && dest_link.st_nlink > 1 && !same_dir_entry(source_name, dest_name)) {
      if (x->move_mode) {
        *unlink_src = true;
        *return_now = true;
      }
      return true;
    }
  }

  if (!source_is_link && !dest_is_link) {
    if (!same_link) return true;
    if (x->hard_link) {
      *return_now = true;
      return true;
    }
  }

  if (follow_never_mode) {
    struct stat source_followed, dest_followed;
    if (!followed_status(AT_FDCWD, source_name, source_link, &source_followed) ||
        !followed_status(dest.dir_fd, dest.name, dest_link, &dest_followed))
      return true;
    if (!same_inode(source_followed, dest_followed)) return true;
    if (x->hard_link) {
      *return_now = true;
      return true;
    }
  }
  return false;
}

void prompt_overwrite(const char* dest_name, const struct stat* dest_status) {
  if (eaccess(dest_name, W_OK) == 0) {
    std::fprintf(stderr, _("%s: overwrite %s? "), invoked_name, quote_arg(dest_name));
    return;
  }
  char permissions[10];
  permission_string(dest_status->st_mode, permissions);
  std::fprintf(stderr, _("%s: try to overwrite %s, overriding mode %04lo (%s)? "), invoked_name,
               quote_arg(dest_name), static_cast<unsigned long>(dest_status->st_mode & 07777),
               permissions);
}

bool overwrite_confirmed(const char* dest_name, const struct stat* dest_status) {
  prompt_overwrite(dest_name, dest_status);
  return read_yes_answer();
}

// In move mode the overwrite policy decides whether the destination is left
// alone: the last of the rules about replacing an existing destination.
bool should_abandon_move(const copy_options* x, const char* dest_name,
                         const struct stat* dest_status) {
  module_assert("copy", x->move_mode);
  switch (x->overwrite_mode) {
    case overwrite_never:
      return true;
    case overwrite_ask:
      return !overwrite_confirmed(dest_name, dest_status);
    case overwrite_unset:
      if (x->input_is_terminal && !S_ISLNK(dest_status->st_mode) && eaccess(dest_name, W_OK) != 0)
        return !overwrite_confirmed(dest_name, dest_status);
      return false;
    default:
      return false;
  }
}
