#include "directories/make_dirs.h"

#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/descriptors.h"
#include "support/diagnostics.h"
#include "support/file_attributes.h"
#include "support/file_identity.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

constexpr mode_t not_created = static_cast<mode_t>(-1);
constexpr uid_t owner_unchanged = static_cast<uid_t>(-1);
constexpr gid_t group_unchanged = static_cast<gid_t>(-1);

// The last component of a directory to make, and the directory that holds
// it, opened once: the new directory is made, opened and given its owner
// and mode relative to that descriptor, so that a leading directory
// swapped for a link meanwhile redirects nothing.
struct final_directory {
  unique_fd parent;  // not valid: the current directory holds it
  const char* name = nullptr;  // the last component, without trailing slashes
  std::unique_ptr<char, decltype(&std::free)> copy{nullptr, &std::free};

  int parent_fd() const { return parent.valid() ? parent.get() : AT_FDCWD; }
};

// Splits name into its holding directory, opened without read access and
// following links as written, and its last component. A trailing slash
// is cut from the component: with one, the kernel follows a symbolic link
// even where it is told not to. 0, or -1 with the open's errno.
// May end the process: memory exhausted.
int find_final_directory(char* name, final_directory* out) {
  out->parent = unique_fd();
  out->copy.reset();
  std::size_t end = std::strlen(name);
  const std::size_t length = end;
  while (end > 1 && name[end - 1] == '/') end--;
  const void* slash = end > 1 ? memrchr(name, '/', end - 1) : nullptr;
  std::size_t start = 0;
  if (slash != nullptr) {
    start = static_cast<const char*>(slash) - name + 1;
    const char cut = name[start];
    name[start] = '\0';
    out->parent = unique_fd(open_directory_path(AT_FDCWD, name));
    name[start] = cut;
    if (!out->parent.valid()) return -1;
  }
  if (end == length) {
    out->name = name + start;
  } else {
    out->copy.reset(static_cast<char*>(memdup_or_die(name + start, end - start + 1)));
    out->copy.get()[end - start] = '\0';
    out->name = out->copy.get();
  }
  return 0;
}

// Opens a directory this process has just made as name relative to
// dir_fd, refusing a symbolic link that may have taken its place. Without
// read permission, and when need_read is false, a path descriptor stands
// in. The descriptor, or -1 with errno.
int open_new_directory(int dir_fd, const char* name, bool need_read) {
  constexpr int flags = O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
  int fd = openat(dir_fd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | flags);
  if (fd < 0 && errno == EACCES && !need_read) fd = openat(dir_fd, name, O_PATH | flags);
  return move_fd_above_stdio(fd);
}

// A directory the caller named and this process did not make: its name,
// a final link followed.
attribute_target by_name(const char* name) { return {-1, AT_FDCWD, name, true}; }

// 0 when the working directory is the directory of that status; else -1
// with the error of the status query, or ELOOP for another directory.
int check_working_directory(const struct stat& expected) {
  struct stat here;
  if (stat(".", &here) != 0) return -1;
  if (same_inode(here, expected)) return 0;
  errno = ELOOP;
  return -1;
}

// ---------------------------------------------------------------------
// make_directory_path as named steps. Each step lets the call go on, or
// ends it with success or with failure (after its message).
// May end the process, every step and helper below: memory exhausted
// (names are quoted and copied); as make_ancestor and announce may.

enum path_outcome { path_continue, path_succeed, path_fail };

// One call of make_directory_path: its arguments, and what the steps have
// found so far.
struct directory_path_call {
  char* dir;
  saved_wd* wd;
  make_ancestor_fn make_ancestor;
  void* arg;
  announce_fn announce;
  const directory_attributes& wanted;
  bool preserve_existing;
  finished_fn finished;

  bool keep_owner = wanted.owner == owner_unchanged && wanted.group == group_unchanged;
  bool keep_special =
      (wanted.mode_bits & (S_ISUID | S_ISGID)) == 0 && (wanted.mode & S_ISVTX) == 0;
  // Until its owner and special bits are right, nobody else may use the
  // new directory.
  mode_t create_mode = !keep_owner     ? wanted.mode & ~mode_t{077}
                       : !keep_special ? wanted.mode & ~mode_t{022}
                                       : wanted.mode;
  final_directory final{};
  // errno of the mkdir of the last component in its parent, 0 once it
  // made the directory; -1 while not tried.
  int mkdir_error = -1;
  // Offset of the last component in dir once the walk down has entered
  // its parent; 0 without a walk.
  long prefix = 0;
  // The directory's status once it has its owner and mode, for finished.
  struct stat final_status {};
  bool have_final_status = false;

  char* last() const { return dir + prefix; }
  struct stat* status_wanted() { return finished != nullptr ? &final_status : nullptr; }
};

using path_step = path_outcome (*)(directory_path_call&);

// Reports that dir could not be made, for that reason, and ends the call.
path_outcome fail_to_create(const directory_path_call& call, int error_number) {
  error(0, error_number, _("cannot create directory %s"), quote_arg(call.dir));
  return path_fail;
}

// Reports, with errno of the call that failed, that dir could not be given
// its owner or mode, and ends the call.
path_outcome fail_to_fix(const directory_path_call& call) {
  error(0, errno,
        call.keep_owner ? _("cannot change permissions of %s")
                        : _("cannot change owner and permissions of %s"),
        quote_arg(call.dir));
  return path_fail;
}

// 0 when the last component of name is made in its parent, else errno.
int make_final_directory(directory_path_call& call, char* name) {
  return find_final_directory(name, &call.final) == 0 &&
                 mkdirat(call.final.parent_fd(), call.final.name, call.create_mode) == 0
             ? 0
             : errno;
}

// After a failed save or return every relative name fails at once.
path_outcome refuse_after_failed_save(directory_path_call& call) {
  const int held = call.dir[0] == '/' ? 0 : wd_error(call.wd);
  return held == 0 ? path_continue : fail_to_create(call, held);
}

// Mostly the ancestors are all there: then one mkdir in the parent does
// what the walk down would, without making or entering each of them.
path_outcome make_in_existing_parent(directory_path_call& call) {
  if (call.make_ancestor) call.mkdir_error = make_final_directory(call, call.dir);
  return path_continue;
}

// Any other failure of that mkdir takes the walk, whose reports name the
// component at fault.
path_outcome make_missing_ancestors(directory_path_call& call) {
  if (call.mkdir_error <= 0 || call.mkdir_error == EEXIST) return path_continue;
  call.final.parent = unique_fd();
  call.prefix = make_ancestors(call.dir, call.wd, call.make_ancestor, call.arg);
  if (call.prefix < -1) return path_succeed;  // a child process does the rest
  if (call.prefix == -1) return fail_to_create(call, errno);
  return path_continue;
}

// After the walk the current directory holds the last component. With no
// leading directory to make, the mkdir in the parent was this one.
path_outcome make_last_component(directory_path_call& call) {
  if (call.prefix != 0 || call.mkdir_error < 0)
    call.mkdir_error = make_final_directory(call, call.last());
  if (call.mkdir_error != 0) call.final.parent = unique_fd();
  return path_continue;
}

// A directory made here: announced, then given its owner and mode.
path_outcome finish_new_directory(directory_path_call& call) {
  if (call.mkdir_error != 0) return path_continue;
  if (call.announce) call.announce(call.dir, call.arg);
  // Made with its final mode, and nothing that needs setting after.
  if (call.keep_owner && call.keep_special) {
    if (call.finished == nullptr) return path_succeed;
    if (fstatat(call.final.parent_fd(), call.final.name, &call.final_status, AT_SYMLINK_NOFOLLOW) != 0)
      return fail_to_fix(call);
    call.have_final_status = true;
    return path_succeed;
  }
  // Found again only through its parent's descriptor and without
  // following a link, so that the owner and mode go nowhere else.
  const int fd =
      open_new_directory(call.final.parent_fd(), call.final.name, call.wanted.mode & S_IRUSR);
  call.final.parent = unique_fd();
  if (fd >= 0 && fix_directory_owner_mode(fd, call.last(), call.create_mode, call.wanted,
                                          call.status_wanted()) == 0) {
    call.have_final_status = call.finished != nullptr;
    return path_succeed;
  }
  return fail_to_fix(call);
}

// Not made here, and the caller keeps what exists: a directory is enough.
path_outcome accept_existing_directory(directory_path_call& call) {
  if (!call.preserve_existing) return path_continue;
  struct stat st;
  if (call.mkdir_error != ENOENT && call.make_ancestor && stat(call.last(), &st) == 0 &&
      S_ISDIR(st.st_mode))
    return path_succeed;
  return fail_to_create(call, call.mkdir_error);
}

// Not made here: the name is the caller's, followed as written.
path_outcome fix_existing_directory(directory_path_call& call) {
  int open_result[2];
  const int r = wd_chdir(call.wd, call.last(), wd_chdir_skip_if_opened, open_result);
  if (r < -1) return path_succeed;
  if (fix_directory_owner_mode(open_result[0], r == 0 ? "." : call.last(), not_created,
                               call.wanted, call.status_wanted()) == 0) {
    call.have_final_status = call.finished != nullptr;
    return path_succeed;
  }
  // A name that is missing or no directory after mkdir failed was never
  // made: that is reported as such, with mkdir's reason.
  if (call.mkdir_error != ENOENT && call.make_ancestor && errno != ENOTDIR && errno != ENOENT)
    return fail_to_fix(call);
  return fail_to_create(call, call.mkdir_error);
}

// The last step ends every call that gets that far.
constexpr path_step path_steps[] = {
    refuse_after_failed_save, make_in_existing_parent, make_missing_ancestors,
    make_last_component,      finish_new_directory,    accept_existing_directory,
    fix_existing_directory,
};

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
                         announce_fn announce, const directory_attributes& wanted,
                         bool preserve_existing, finished_fn finished) {
  directory_path_call call{.dir = dir,
                           .wd = wd,
                           .make_ancestor = make_ancestor,
                           .arg = arg,
                           .announce = announce,
                           .wanted = wanted,
                           .preserve_existing = preserve_existing,
                           .finished = finished};
  path_outcome outcome = path_continue;
  for (path_step step : path_steps) {
    outcome = step(call);
    if (outcome != path_continue) break;
  }
  if (outcome == path_succeed && call.have_final_status)
    return finished(dir, call.final_status, arg);
  return outcome == path_succeed;
}

int fix_directory_owner_mode(int fd, const char* name, mode_t create_mode,
                             const directory_attributes& wanted, struct stat* final_status) {
  const auto [mode, mode_bits, owner, group] = wanted;
  // A directory made here is reached only through a descriptor that did
  // not follow a link put in its place.
  if (fd < 0 && create_mode != not_created) {
    fd = open_new_directory(AT_FDCWD, name, false);
    if (fd < 0) return -1;
  }

  struct stat st;
  int result = fd >= 0 ? fstat(fd, &st) : stat(name, &st);

  if (result == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      result = -1;
    } else {
      mode_t indeterminate = 0;

      if ((owner != owner_unchanged && owner != st.st_uid) ||
          (group != group_unchanged && group != st.st_gid)) {
        result = set_owner(fd >= 0 ? target_of_fd(fd) : by_name(name), owner, group);
        // A change of owner may have cleared the set-ID bits.
        if (result == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
          indeterminate = st.st_mode & (S_ISUID | S_ISGID);
      }

      if (result == 0 && (((st.st_mode ^ mode) | indeterminate) & mode_bits)) {
        mode_t new_mode = mode | (st.st_mode & 07777 & ~mode_bits);
        result = set_mode(fd >= 0 ? target_of_fd(fd) : by_name(name), new_mode);
      }
    }
  }

  if (result == 0 && final_status != nullptr)
    result = fd >= 0 ? fstat(fd, final_status) : stat(name, final_status);

  if (fd >= 0) {
    if (result == 0) {
      result = close(fd);
    } else {
      close_keeping_errno(fd);
    }
  }
  return result;
}
