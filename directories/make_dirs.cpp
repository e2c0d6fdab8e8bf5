#include "directories/make_dirs.h"

#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/descriptors.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

constexpr mode_t not_created = static_cast<mode_t>(-1);
constexpr uid_t owner_unchanged = static_cast<uid_t>(-1);
constexpr gid_t group_unchanged = static_cast<gid_t>(-1);

// Sets the mode of a directory this process has just made, refusing to
// follow a symbolic link that may have taken its place since.
int chmod_just_created(const char* name, mode_t mode) {
  if (fchmodat(AT_FDCWD, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  // The refusal is meant for a symbolic link. Without /proc the C library
  // refuses every name, so a name that is still a directory gets a plain
  // change of mode.
  int refusal = errno;
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISDIR(st.st_mode)) return chmod(name, mode);
  errno = refusal;
  return -1;
}

// 0 when the working directory is the directory of that status; else -1
// with the error of the status query, or ELOOP for another directory.
int check_working_directory(const struct stat& expected) {
  struct stat here;
  if (stat(".", &here) != 0) return -1;
  if (here.st_ino == expected.st_ino && here.st_dev == expected.st_dev) return 0;
  errno = ELOOP;
  return -1;
}

}  // namespace

long make_ancestors(char* name, saved_wd* wd, make_ancestor_fn make_dir, void* arg) {
  if (name[0] == '\0') return 0;

  char* component = name;
  char* sep = nullptr;
  bool made = false;

  for (char* p = name + 1; *p; p++) {
    char c = p[-1];
    if (*p == '/') {
      if (c != '/') sep = p;
      continue;
    }
    if (c != '/' || sep == nullptr) continue;

    // component .. sep is complete, and more text follows it.
    bool is_dot = sep - component == 1 && component[0] == '.';
    if (!is_dot) {
      int error_of_make = 0;
      int options = 0;
      *sep = '\0';
      if (std::strcmp(component, "..") == 0) {
        made = false;
      } else {
        int r = make_dir(name, component, arg);
        if (r == -1) {
          error_of_make = errno;
        } else if (r == 0) {
          options |= wd_chdir_need_read;
          made = true;
        } else if (r == 1) {
          made = true;
        }
      }
      if (made) options |= wd_chdir_nofollow;

      // A directory made here is entered only while it is still the one
      // made: another process may have put a symbolic link in its place.
      // Checked by status before and after, as a descriptor to enter it
      // by may not be to be had.
      struct stat made_status;
      int r = 0;
      if (made && lstat(component, &made_status) != 0) {
        r = -1;
      } else if (made && !S_ISDIR(made_status.st_mode)) {
        errno = S_ISLNK(made_status.st_mode) ? ELOOP : ENOTDIR;
        r = -1;
      } else {
        r = wd_chdir(wd, component, options, nullptr);
        if (r == 0 && made) r = check_working_directory(made_status);
      }
      if (r != -1) *sep = '/';
      if (r != 0) {
        // Why making it failed says more than its absence.
        if (error_of_make != 0 && errno == ENOENT) errno = error_of_make;
        return r;
      }
    }
    component = p;
  }
  return component - name;
}

bool make_directory_path(char* dir, saved_wd* wd, make_ancestor_fn make_ancestor, void* arg,
                         mode_t mode, announce_fn announce, mode_t mode_bits, uid_t owner,
                         gid_t group, bool preserve_existing) {
  // After a failed save or return every relative name fails at once.
  int error_of_mkdir = dir[0] == '/' ? 0 : wd_error(wd);

  if (error_of_mkdir == 0) {
    long prefix = 0;
    int chdir_options = wd_chdir_skip_if_opened;
    bool keep_owner = owner == owner_unchanged && group == group_unchanged;
    bool keep_special = (mode_bits & (S_ISUID | S_ISGID)) == 0 && (mode & S_ISVTX) == 0;
    // Until its owner and special bits are right, nobody else may use
    // the new directory.
    mode_t create_mode = mode;
    if (!keep_owner)
      create_mode &= ~mode_t{077};
    else if (!keep_special)
      create_mode &= ~mode_t{022};

    // Mostly the ancestors are all there: then one mkdir of the whole name
    // does what the walk down would, without making or entering each of
    // them. Any other failure takes the walk, whose reports name the
    // component at fault.
    int direct = -1;  // errno of the mkdir of the whole name, 0 on success; -1 not tried
    if (make_ancestor) {
      direct = mkdir(dir, create_mode) == 0 ? 0 : errno;
      if (direct != 0 && direct != EEXIST) {
        prefix = make_ancestors(dir, wd, make_ancestor, arg);
        if (prefix < -1) return true;  // a child process does the rest
        if (prefix == -1) error_of_mkdir = errno;
      }
    }

    if (prefix >= 0) {
      char* name = dir + prefix;
      // With no leading directory to make, the mkdir above was this one.
      const int mkdir_error = prefix == 0 && direct >= 0 ? direct
                              : mkdir(name, create_mode) == 0 ? 0
                                                              : errno;
      if (mkdir_error == 0) {
        if (announce) announce(dir, arg);
        preserve_existing = keep_owner && keep_special;
        chdir_options |= wd_chdir_nofollow;
        if (mode & S_IRUSR) chdir_options |= wd_chdir_need_read;
      } else {
        error_of_mkdir = mkdir_error;
        create_mode = not_created;
      }

      if (preserve_existing) {
        struct stat st;
        if (error_of_mkdir == 0 || (error_of_mkdir != ENOENT && make_ancestor &&
                                    stat(name, &st) == 0 && S_ISDIR(st.st_mode)))
          return true;
      } else {
        int open_result[2];
        int r = wd_chdir(wd, name, chdir_options, open_result);
        if (r < -1) return true;
        bool chdir_ok = r == 0;
        int chdir_error = errno;
        int fd = open_result[0];

        // A directory just made with owner search (or read) permission
        // must be enterable (or readable).
        bool lacks_search = !chdir_ok && (mode & S_IXUSR);
        bool lacks_read = fd < 0 && (mode & S_IRUSR);
        bool unexpected = error_of_mkdir == 0 && (lacks_search || lacks_read);

        if (unexpected) {
          if (fd >= 0) close(fd);
        } else if (fix_directory_owner_mode(fd, chdir_ok ? "." : name, create_mode, owner, group,
                                            mode, mode_bits) == 0) {
          return true;
        }

        // A name that is missing or no directory after mkdir failed was
        // never made: that is reported as such, with mkdir's reason.
        if (error_of_mkdir == 0 ||
            (error_of_mkdir != ENOENT && make_ancestor && errno != ENOTDIR && errno != ENOENT)) {
          int e = !unexpected ? errno : lacks_search ? chdir_error : open_result[1];
          error(0, e,
                keep_owner ? _("cannot change permissions of %s")
                           : _("cannot change owner and permissions of %s"),
                quote_arg(dir));
          return false;
        }
      }
    }
  }

  error(0, error_of_mkdir, _("cannot create directory %s"), quote_arg(dir));
  return false;
}

int fix_directory_owner_mode(int fd, const char* name, mode_t create_mode, uid_t owner, gid_t group,
                             mode_t mode, mode_t mode_bits) {
  struct stat st;
  int result = fd >= 0 ? fstat(fd, &st) : stat(name, &st);

  if (result == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      result = -1;
    } else {
      bool just_created = create_mode != not_created;
      mode_t indeterminate = 0;

      if ((owner != owner_unchanged && owner != st.st_uid) ||
          (group != group_unchanged && group != st.st_gid)) {
        result = fd >= 0        ? fchown(fd, owner, group)
                 : just_created ? lchown(name, owner, group)
                                : chown(name, owner, group);
        // A change of owner may have cleared the set-ID bits.
        if (result == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
          indeterminate = st.st_mode & (S_ISUID | S_ISGID);
      }

      if (result == 0 && (((st.st_mode ^ mode) | indeterminate) & mode_bits)) {
        mode_t new_mode = mode | (st.st_mode & 07777 & ~mode_bits);
        result = fd >= 0        ? fchmod(fd, new_mode)
                 : just_created ? chmod_just_created(name, new_mode)
                                : chmod(name, new_mode);
      }
    }
  }

  if (fd >= 0) {
    if (result == 0) {
      result = close(fd);
    } else {
      close_keeping_errno(fd);
    }
  }
  return result;
}
