#include "install/install_file.h"

#include <error.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "copy_engine/copy.h"
#include "directories/make_dirs.h"
#include "directories/savewd.h"
#include "install/strip_program.h"
#include "support/descriptors.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"

mode_t file_mode = 0755;
mode_t directory_mode = 0755;
mode_t directory_mode_bits = 07777;
const char* new_owner_name = nullptr;
const char* new_group_name = nullptr;
uid_t new_owner_id = static_cast<uid_t>(-1);
gid_t new_group_id = static_cast<gid_t>(-1);
bool strip_requested = false;
bool make_directories_only = false;

installed_file open_installed_file(const char* name) {
  installed_file file{name, -1, 0};
  // O_NONBLOCK: a fifo swapped in under the name must not hang the run.
  file.fd = open_above_stdio(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (file.fd < 0) file.open_errno = errno;
  return file;
}

void close_installed_file(installed_file* file) {
  // Read-only: a failing close cannot lose anything.
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
}

namespace {

// When the file could not be opened for reading only because of its
// permissions, the step is done by name without following a final link;
// any other failure to open is the step's failure.
bool by_name_instead(const installed_file* file) {
  if (file->open_errno == EACCES) return true;
  errno = file->open_errno;
  return false;
}

int set_times(const installed_file* file, const timespec times[2]) {
  if (file->fd >= 0) return futimens(file->fd, times);
  if (!by_name_instead(file)) return -1;
  return utimensat(AT_FDCWD, file->name, times, AT_SYMLINK_NOFOLLOW);
}

int set_owner(const installed_file* file) {
  if (file->fd >= 0) return fchown(file->fd, new_owner_id, new_group_id);
  if (!by_name_instead(file)) return -1;
  return fchownat(AT_FDCWD, file->name, new_owner_id, new_group_id, AT_SYMLINK_NOFOLLOW);
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every Linux architecture
#endif

// When the mode is all that is left to set, one change of mode by name
// that does not follow a final symbolic link does what opening the file
// without following one and changing its mode through the descriptor
// does, in one call instead of three. Kernels before 6.6 lack the call.
// False on any failure, after which the usual way runs and reports.
bool set_mode_alone(const char* name) {
#ifdef __linux__
  static bool call_missing = false;
  if (call_missing) return false;
  if (syscall(SYS_fchmodat2, AT_FDCWD, name, file_mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOSYS) call_missing = true;
#else
  (void)name;
#endif
  return false;
}

// -o or -g was given: without either, no change of owner is made at all.
bool owner_change_requested() {
  return new_owner_id != static_cast<uid_t>(-1) || new_group_id != static_cast<gid_t>(-1);
}

int set_mode(const installed_file* file) {
  if (file->fd >= 0) return fchmod(file->fd, file_mode);
  if (!by_name_instead(file)) return -1;
  return fchmodat(AT_FDCWD, file->name, file_mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

bool copy_for_install(const char* source, const char* dest, const copy_options* options) {
  bool copied_into_self;
  return copy_to_destination(source, dest, false, options, &copied_into_self, nullptr);
}

void run_strip(const char* name) {
  // The child must not write out what the parent has buffered: it would
  // then appear twice.
  fflush(stdout);
  // strip would read a name beginning with '-' as an option and work on
  // its default file instead of the copy.
  char* dotted = name[0] == '-' ? join_file_name(".", name, nullptr) : nullptr;
  pid_t pid = fork();
  if (pid < 0) error(1, errno, "%s", _("fork system call failed"));
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("strip"), dotted != nullptr ? dotted : const_cast<char*>(name), nullptr};
    exec_from_start_directory("strip", argv);
    error(0, errno, "%s", _("cannot run strip"));
    _exit(1);
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) error(1, errno, "%s", _("waiting for strip"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    error(1, 0, "%s", _("strip process terminated abnormally"));
  free(dotted);
}

bool apply_source_times(const struct stat* source_status, const installed_file* dest) {
  const timespec times[2] = {source_status->st_atim, source_status->st_mtim};
  if (set_times(dest, times) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote_arg(dest->name));
    return false;
  }
  return true;
}

bool apply_owner_and_mode(const installed_file* dest) {
  if (owner_change_requested() && set_owner(dest) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_arg(dest->name));
    return false;
  }
  if (set_mode(dest) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(dest->name));
    return false;
  }
  return true;
}

bool install_to_file(const char* source, const char* dest, const copy_options* options) {
  struct stat source_status {};
  if (options->keep_times && stat(source, &source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(source));
    return false;
  }
  if (!copy_for_install(source, dest, options)) return false;
  if (strip_requested) run_strip(dest);

  // A regular source without strip already has its times from the copy.
  const bool set_times_again =
      options->keep_times && (strip_requested || !S_ISREG(source_status.st_mode));
  if (!set_times_again && !owner_change_requested() && set_mode_alone(dest)) return true;

  installed_file file = open_installed_file(dest);
  bool ok = true;
  if (set_times_again) ok = apply_source_times(&source_status, &file);
  if (ok) ok = apply_owner_and_mode(&file);
  close_installed_file(&file);
  return ok;
}

bool install_into_directory(const char* source, const char* dir, const copy_options* options) {
  char* dest = join_file_name(dir, final_component(source), nullptr);
  bool ok = install_to_file(source, dest, options);
  free(dest);
  return ok;
}

bool install_with_leading_dirs(const char* source, char* dest, const copy_options* options) {
  // With both names absolute, nothing later depends on the working
  // directory, so the changes into the leading directories may stay.
  const bool must_return = !(source[0] == '/' && dest[0] == '/');
  saved_wd wd;
  wd_init(&wd);
  if (!must_return) wd_finish(&wd);

  bool ok = true;
  void* hook_arg = const_cast<copy_options*>(options);
  if (make_ancestors(dest, &wd, make_leading_directory, hook_arg) == -1) {
    error(0, errno, _("cannot create directory %s"), dest);
    ok = false;
  }

  if (must_return) {
    int r = wd_restore(&wd, ok ? 0 : 1);
    int restore_errno = errno;
    wd_finish(&wd);
    // A child process did the work, failed and said why.
    if (r > 0) return false;
    if (r < 0 && ok) {
      error(0, restore_errno, _("cannot create directory %s"), dest);
      return false;
    }
  }
  return ok && install_to_file(source, dest, options);
}

int make_leading_directory(const char* name_so_far, const char* component, void* options) {
  int r = mkdir(component, 0755);
  if (r == 0) announce_created_directory(name_so_far, options);
  return r;
}

void announce_created_directory(const char* name, void* options) {
  if (static_cast<const copy_options*>(options)->verbose)
    error(0, 0, _("creating directory %s"), quote_arg(name));
}
