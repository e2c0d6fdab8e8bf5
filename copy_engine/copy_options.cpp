#include "copy_engine/copy_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "support/assertion.h"

namespace {

// The stored number of an enumeration field, read without loading the
// enumeration type: the checks below are for values outside its range.
template <typename enumeration>
long long raw_enum_value(const enumeration& field) {
  std::underlying_type_t<enumeration> value;
  std::memcpy(&value, &field, sizeof value);
  return static_cast<long long>(value);
}

}  // namespace

// The names of these two checks are part of the assertion texts.
#define VALID_BACKUP_TYPE(type) \
  (raw_enum_value(type) >= backup_none && raw_enum_value(type) <= backup_numbered)
#define VALID_SPARSE_MODE(mode) \
  (raw_enum_value(mode) >= holes_never && raw_enum_value(mode) <= holes_always)

// The assertion texts are spelled as they must be reported.
// clang-format off
bool valid_options(const copy_options* co) {
  module_assert("copy", co != NULL);
  module_assert("copy", VALID_BACKUP_TYPE (co->backup_type));
  module_assert("copy", VALID_SPARSE_MODE (co->sparse_mode));
  module_assert("copy", !(co->hard_link && co->symbolic_link));
  return true;
}
// clang-format on

int link_status(const char* name, struct stat* status) { return link_status_at(AT_FDCWD, name, status); }

int link_status_at(int dir_fd, const char* name, struct stat* status) {
  const bool here = dir_fd == AT_FDCWD;
  if ((here ? lstat(name, status) : fstatat(dir_fd, name, status, AT_SYMLINK_NOFOLLOW)) != 0)
    return -1;
  std::size_t length = std::strlen(name);
  if (S_ISLNK(status->st_mode) && length > 0 && name[length - 1] == '/') {
    // A trailing slash asks for the directory the link leads to.
    struct stat followed;
    if ((here ? stat(name, &followed) : fstatat(dir_fd, name, &followed, 0)) != 0) return -1;
    if (!S_ISDIR(followed.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    *status = followed;
  }
  return 0;
}

mode_t cached_umask() {
  static bool known = false;
  static mode_t mask = 0;
  if (!known) {
    mask = umask(0);
    umask(mask);
    known = true;
  }
  return mask;
}

