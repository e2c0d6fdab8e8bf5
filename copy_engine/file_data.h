// Regular-file data transfer and metadata preservation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "support/file_attributes.h"

struct copy_options;

// Access and modification time, with nanoseconds.
struct file_times {
  timespec access;
  timespec modification;
};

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
// The same for a source opened here by name and a destination name
// relative to the current directory.
bool copy_regular_file(const char* source_name, const char* dest_name,
                       const copy_options* options, mode_t dest_mode,
                       mode_t omitted_permissions, bool* dest_is_new,
                       const struct stat* source_status,
                       struct stat* dest_status_out = nullptr);
// Opens a source for copying its data, and checks that it is still the
// file of its first status: a regular file with O_NONBLOCK, so that a fifo
// put in its place cannot block the copy. False after the message.
bool open_copy_source(const char* source_name, const struct stat* source_status,
                      unique_fd* fd, struct stat* opened_status);
// "closing %s" when a descriptor's close fails; false then.
bool close_reporting(unique_fd& fd, const char* name);

// 1 done; 0 failed and ignored or only reported; -1 failed with strict_keep.
int apply_source_owner(const copy_options* options, const char* name, int fd, uid_t owner,
                       gid_t group);
// The same for any target; name is the one messages give.
int apply_source_owner(const copy_options* options, const attribute_target& file,
                       const char* name, uid_t owner, gid_t group);
// Whether the ownership change that just failed (errno) may pass silently.
bool ownership_failure_ignorable(const copy_options* options);
// fchmod when fd >= 0, else chmod. 0 or -1.
int change_mode(const char* name, int fd, mode_t mode);
int copy_mode_bits(const char* source_name, int source_fd, const char* dest_name, int dest_fd,
                   mode_t mode);
int set_mode_bits(const char* name, int fd, mode_t mode);
// set_mode with "preserving permissions for %s" or "setting permissions
// for %s" on failure, naming name.
int copy_mode_bits(const attribute_target& file, const char* name, mode_t mode);
int set_mode_bits(const attribute_target& file, const char* name, mode_t mode);

std::size_t buffer_lcm(std::size_t a, std::size_t b, std::size_t max);

// Sets a file's times by name, or through fd when name is null. times
// null means now. 0 or -1 with errno.
int set_file_times_fd(int fd, const char* name, const file_times* times);
int set_file_times(const char* name, const file_times* times);

