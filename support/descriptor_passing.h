// Passing an open descriptor, with a few bytes, from one process to
// another over a socket (a datagram socket pair made before the fork).
#pragma once

#include <cstddef>

// Sends fd and the size bytes at data; false with errno. Never raises
// SIGPIPE.
bool send_descriptor(int channel, int fd, const void* data, std::size_t size);
// The descriptor send_descriptor sent (close-on-exec, above the standard
// streams), with its size bytes put at data; -1 when none is waiting (or
// what came is not of that size).
int receive_descriptor(int channel, void* data, std::size_t size);
