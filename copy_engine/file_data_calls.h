// The system calls of the data transfer that tests replace, to make the
// kernel refuse a fast copy or to play a file system without hole seeks.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct file_data_calls {
  // One copy_file_range between the descriptors' own offsets.
  ssize_t (*copy_range)(int source_fd, int dest_fd, std::size_t count);
  // lseek on the source for SEEK_DATA, SEEK_HOLE and SEEK_END.
  off_t (*seek_source)(int fd, off_t offset, int whence);
};

// The real calls unless a test has put others in.
extern file_data_calls file_data_system;
