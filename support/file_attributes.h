// Times, owner and mode of one file: through its descriptor, or by a name
// relative to a directory descriptor, following a final symbolic link
// only where the caller asks for it. A name is never checked and then
// acted on again: each routine makes one call on the file it is given.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

// The bits that a change of owner may clear, and that a copy which could
// not be given its source's owner must not keep.
constexpr mode_t set_id_and_sticky_bits = S_ISUID | S_ISGID | S_ISVTX;

// The file whose attributes are set: fd when it is 0 or more, else name
// relative to dir_fd (AT_FDCWD: the current directory).
struct attribute_target {
  int fd;
  int dir_fd;
  const char* name;
  bool follow;  // a final symbolic link of name is followed
};

// A target given by its descriptor.
inline attribute_target target_of_fd(int fd) { return {fd, -1, nullptr, false}; }

// Access and modification times (null: now). 0 or -1 with errno.
int set_times(const attribute_target& file, const timespec times[2]);
// Owner and group; -1 leaves one unchanged. 0 or -1 with errno. A
// descriptor may be a path descriptor (O_PATH) for owner and mode.
int set_owner(const attribute_target& file, uid_t owner, gid_t group);
// Permission bits. Without following a final link by name, the kernel's
// no-follow call is used; where it is missing, a descriptor opened
// without following one. 0 or -1 with errno.
int set_mode(const attribute_target& file, mode_t mode);

// The calls behind a no-follow change of mode by name, which tests replace
// to play an older kernel or a system without /proc.
struct attribute_calls {
  // The kernel's change of mode with AT_SYMLINK_NOFOLLOW (ENOSYS when missing).
  int (*chmod_nofollow)(int dir_fd, const char* name, mode_t mode);
  // The C library's emulation through /proc (fails without /proc).
  int (*chmod_through_proc)(int dir_fd, const char* name, mode_t mode);
  // The kernel's change of mode of a path descriptor by its empty name.
  int (*chmod_nofollow_empty)(int fd, mode_t mode);
  // chmod of a descriptor's entry in /proc.
  int (*chmod_proc_entry)(const char* proc_name, mode_t mode);
};
extern attribute_calls attribute_system;
// A call found missing is not tried again in the process; this forgets
// that, as at the start of a run, for tests that replace the calls.
void forget_missing_calls();
