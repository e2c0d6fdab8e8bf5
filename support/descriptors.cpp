/*
 * Keeps newly opened descriptors off 0, 1 and 2, so that output for a standard stream that was
 * closed at start-up cannot land in an opened file. The opening functions go through
 * openat_above_stdio, which hands its result to move_fd_above_stdio. unique_fd and unique_dir then
 * own what was opened and keep errno intact on destruction.
 */
#include "support/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int open_above_stdio(const char* name, int flags, mode_t mode) {
  return openat_above_stdio(AT_FDCWD, name, flags, mode);
}

int openat_above_stdio(int dir_fd, const char* name, int flags, mode_t mode) {
  // The mode argument is only meaningful when a file may be created.
  bool creates = (flags & O_CREAT) != 0;
#ifdef O_TMPFILE
  // O_TMPFILE includes the O_DIRECTORY bit on Linux, so the whole mask is compared; a plain bit
  // test would take every directory open for a creating one.
  creates = creates || (flags & O_TMPFILE) == O_TMPFILE;
#endif
  const mode_t create_mode = creates ? mode : 0;
  return move_fd_above_stdio(dir_fd == AT_FDCWD ? open(name, flags, create_mode)
                                                : openat(dir_fd, name, flags, create_mode));
}

int move_fd_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  // A duplicate does not inherit close-on-exec; keep it when fd had it.
  const int fd_flags = fcntl(fd, F_GETFD);
  int moved = fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0
                  ? fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)
                  : dup_above_stdio(fd);
  // Closed only after duplicating, or the low number could be handed out again. With 3 and 4 in
  // use, fd 1 becomes 5.
  close_keeping_errno(fd);
  return moved;
}

int dup_above_stdio(int fd) { return fcntl(fd, F_DUPFD, STDERR_FILENO + 1); }

void close_keeping_errno(int fd) {
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    close_now();
    fd_ = other.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) close_keeping_errno(release());
}

int unique_fd::close_now() {
  if (fd_ < 0)
    return 0;
  // Released before closing, so the destructor cannot close the same number a second time, even
  // after a failed close.
  int fd = release();
  return close(fd);
}

unique_dir::~unique_dir() {
  const int saved_errno = errno;
  close_now();
  errno = saved_errno;
}

int unique_dir::close_now() {
  if (dir_ == nullptr)
    return 0;
  DIR* dir = dir_;
  dir_ = nullptr;
  return closedir(dir);
}

int open_to_inspect(int dir_fd, const char* name) {
  // A final symbolic link fails with ELOOP, which take_stripped_file and chmod_through_descriptor
  // test for.
  return openat_above_stdio(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                            0);
}

int open_directory_path(int dir_fd, const char* name) {
  return openat_above_stdio(dir_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}
