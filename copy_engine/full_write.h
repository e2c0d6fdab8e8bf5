// Writing a whole buffer: the loop that finishes a write, and the one
// write it repeats.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes all count bytes unless a write fails; the count written (errno
// set when it is short; ENOSPC for a write that wrote nothing).
std::size_t write_fully(int fd, const void* buffer, std::size_t count);
// One write, retried on EINTR (and with a smaller count on EINVAL).
ssize_t write_retrying(int fd, const void* buffer, std::size_t count);
