// Descriptors above the standard streams, and owners for descriptors and
// directory streams.
#pragma once

#include <dirent.h>
#include <sys/types.h>

// open(), with a result of 0, 1 or 2 moved above the standard streams.
int open_above_stdio(const char* name, int flags, mode_t mode);
// openat(), likewise: name relative to the directory dir_fd (AT_FDCWD: the
// current directory).
int openat_above_stdio(int dir_fd, const char* name, int flags, mode_t mode);
// The two opens every module makes of a name it is given, above the
// standard streams; -1 with errno. To inspect: read-only, a final link
// not followed, never blocking on a fifo or taking a terminal.
int open_to_inspect(int dir_fd, const char* name);
// A directory, for the *at calls only (O_PATH); a final link followed.
int open_directory_path(int dir_fd, const char* name);
// fd when it is not 0..2; otherwise a duplicate numbered 3 or more, with
// fd closed (also when the duplication fails).
int move_fd_above_stdio(int fd);
// Lowest free descriptor of 3 or more for the same open file, or -1.
int dup_above_stdio(int fd);

// close() on a path that already failed: errno stays the earlier error.
void close_keeping_errno(int fd);

// Owns a descriptor: closes it on destruction (errno kept) unless
// released or closed. Where a close failure must be reported, call
// close_now() and check it.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  ~unique_fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // close(); 0 or -1 with errno. Nothing to close counts as success.
  int close_now();

 private:
  int fd_ = -1;
};

// Owns a directory stream: closes it on destruction (errno kept).
class unique_dir {
 public:
  unique_dir() = default;
  explicit unique_dir(DIR* dir) : dir_(dir) {}
  unique_dir(const unique_dir&) = delete;
  unique_dir& operator=(const unique_dir&) = delete;
  ~unique_dir();

  DIR* get() const { return dir_; }
  explicit operator bool() const { return dir_ != nullptr; }
  // closedir(); 0 or -1 with errno.
  int close_now();

 private:
  DIR* dir_ = nullptr;
};
