// A regular file's data on its way from the source to the copy: reads and
// writes, holes, the kernel's copy and block sharing, then the copy's
// metadata through its descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct copy_options;
class unique_fd;

// One regular copy as the decision procedure asks for it.
struct regular_copy_request {
  const char* source_name;
  // The source, when it is open already (with its status from that
  // descriptor, checked against source_status); else it is opened here.
  unique_fd* source_fd;
  const struct stat* opened_source_status;
  // The destination: a name relative to a directory descriptor, and its
  // whole name for messages.
  int dest_dir_fd;
  const char* dest_name;
  const char* dest_whole_name;
  mode_t dest_mode;
  mode_t omitted_permissions;
  // The source's status as the decision procedure took it.
  const struct stat* source_status;
  // Not null: the descriptor of a file created here, set as soon as it is
  // created and left open for the caller, who then closes it (-1 when the
  // copy failed).
  int* kept_fd;
  // 0 or more: the copy goes into this open, empty file, which stays the
  // caller's (never closed here); dest_dir_fd and dest_name are not used.
  int ready_fd;
};

// Copies the data of the source into the destination (created anew when
// *dest_is_new), then gives it times, owner and mode through the
// descriptor as the options say; closes both unless the request keeps the
// copy's. dest_status_out, when given, receives the status of the
// destination as opened, once it is known.
// May end the process: memory exhausted (the buffer).
bool copy_regular_file(const regular_copy_request& request, const copy_options* options,
                       bool* dest_is_new, struct stat* dest_status_out);
// Opens a source for copying its data, and checks that it is still the
// file of its first status: a regular file with O_NONBLOCK, so that a fifo
// put in its place cannot block the copy. False after the message.
bool open_copy_source(const char* source_name, const struct stat* source_status,
                      unique_fd* fd, struct stat* opened_status);
// "closing %s" when a descriptor's close fails; false then.
bool close_reporting(unique_fd& fd, const char* name);

// The least common multiple of two block sizes, at most max (a or max
// where it would be larger; the other when one is 0, 8192 when both are).
std::size_t buffer_lcm(std::size_t a, std::size_t b, std::size_t max);
