#include "support/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/descriptors.h"

namespace {

// For headers older than the call (Linux 6.6): it is 452 on the
// architectures that number their calls by the common table; alpha and
// MIPS offset that table, alpha by 110 and MIPS by its ABI's base
// (__NR_Linux: 4000, 5000 or 6000).
#ifndef SYS_fchmodat2
#if defined(__alpha__)
#define SYS_fchmodat2 562
#elif defined(__mips__)
#define SYS_fchmodat2 (__NR_Linux + 452)
#else
#define SYS_fchmodat2 452
#endif
#endif

int kernel_chmod_nofollow(int dir_fd, const char* name, mode_t mode) {
  return static_cast<int>(syscall(SYS_fchmodat2, dir_fd, name, mode, AT_SYMLINK_NOFOLLOW));
}

int library_chmod_nofollow(int dir_fd, const char* name, mode_t mode) {
  return fchmodat(dir_fd, name, mode, AT_SYMLINK_NOFOLLOW);
}

int kernel_chmod_empty_name(int fd, mode_t mode) {
  return static_cast<int>(syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH));
}

int plain_chmod(const char* name, mode_t mode) { return chmod(name, mode); }

// Known once per run: kernels before 6.6 lack the call. Tests that play
// such a kernel forget it again (forget_missing_calls).
bool kernel_call_missing = false;

// Through a descriptor of the file itself, opened without following a
// final link: the last way, which needs the right to open the file.
int chmod_through_descriptor(int dir_fd, const char* name, mode_t mode) {
  unique_fd fd(open_to_inspect(dir_fd, name));
  if (!fd.valid()) {
    // ELOOP: the name is a symbolic link, whose mode cannot be changed.
    if (errno == ELOOP) errno = EOPNOTSUPP;
    return -1;
  }
  return fchmod(fd.get(), mode);
}

int chmod_nofollow(int dir_fd, const char* name, mode_t mode) {
  if (!kernel_call_missing) {
    if (attribute_system.chmod_nofollow(dir_fd, name, mode) == 0) return 0;
    if (errno != ENOSYS) return -1;
    kernel_call_missing = true;
  }
  if (attribute_system.chmod_through_proc(dir_fd, name, mode) == 0) return 0;
  // The emulation says EOPNOTSUPP for a symbolic link and also when it
  // has no /proc (a chroot, say); the descriptor tells the two apart.
  if (errno != EOPNOTSUPP) return -1;
  return chmod_through_descriptor(dir_fd, name, mode);
}

// A path descriptor (O_PATH), which fchmod refuses: by its empty name
// where the kernel offers that, else through its entry in /proc, else a
// failure that says the system cannot do it.
int chmod_path_descriptor(int fd, mode_t mode) {
  if (attribute_system.chmod_nofollow_empty(fd, mode) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return -1;
  char proc_name[32];
  std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
  if (attribute_system.chmod_proc_entry(proc_name, mode) == 0) return 0;
  if (errno == ENOENT) errno = EOPNOTSUPP;
  return -1;
}

}  // namespace

attribute_calls attribute_system = {kernel_chmod_nofollow, library_chmod_nofollow,
                                    kernel_chmod_empty_name, plain_chmod};

void forget_missing_calls() { kernel_call_missing = false; }

int set_times(const attribute_target& file, const timespec times[2]) {
  if (file.fd >= 0) return futimens(file.fd, times);
  return utimensat(file.dir_fd, file.name, times, file.follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int set_owner(const attribute_target& file, uid_t owner, gid_t group) {
  if (file.fd >= 0) {
    if (fchown(file.fd, owner, group) == 0) return 0;
    // A path descriptor, which fchown refuses, by its empty name.
    if (errno != EBADF) return -1;
    return fchownat(file.fd, "", owner, group, AT_EMPTY_PATH);
  }
  if (file.dir_fd == AT_FDCWD)
    return file.follow ? chown(file.name, owner, group) : lchown(file.name, owner, group);
  return fchownat(file.dir_fd, file.name, owner, group, file.follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int set_mode(const attribute_target& file, mode_t mode) {
  if (file.fd >= 0) {
    if (fchmod(file.fd, mode) == 0) return 0;
    if (errno != EBADF) return -1;
    return chmod_path_descriptor(file.fd, mode);
  }
  if (!file.follow) return chmod_nofollow(file.dir_fd, file.name, mode);
  return file.dir_fd == AT_FDCWD ? chmod(file.name, mode) : fchmodat(file.dir_fd, file.name, mode, 0);
}
