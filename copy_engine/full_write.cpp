#include "copy_engine/full_write.h"

#include <unistd.h>

#include <cerrno>

namespace {

// The largest count some systems take in one write; larger ones are
// refused outright rather than cut short.
constexpr std::size_t largest_write = 2147475456;

}  // namespace

ssize_t write_retrying(int fd, const void* buffer, std::size_t count) {
  for (;;) {
    ssize_t n = write(fd, buffer, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Some systems refuse very large single writes outright.
    if (errno == EINVAL && count > largest_write) {
      count = largest_write;
      continue;
    }
    return -1;
  }
}

std::size_t write_fully(int fd, const void* buffer, std::size_t count) {
  const char* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = write_retrying(fd, p + done, count - done);
    if (n < 0) break;
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}
