// Passing an open descriptor, with one number, from one process to
// another over a socket (a datagram socket pair made before the fork).
#pragma once

// Sends fd and value; false with errno. Never raises SIGPIPE.
bool send_descriptor(int channel, int fd, long value);
// The descriptor send_descriptor sent (close-on-exec, above the standard
// streams), with its value; -1 when none is waiting.
int receive_descriptor(int channel, long* value);
