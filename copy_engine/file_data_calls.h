// The system calls of the data transfer that tests replace, to make the
// kernel refuse a fast copy or a shared one, to play a file system without
// hole seeks, or to interrupt and shorten reads.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct file_data_calls {
  // One copy_file_range; a null offset means the descriptor's own.
  ssize_t (*copy_range)(int source_fd, off_t* source_offset, int dest_fd, off_t* dest_offset,
                        std::size_t count);
  // lseek on the source for SEEK_DATA, SEEK_HOLE, SEEK_END and SEEK_SET.
  off_t (*seek_source)(int fd, off_t offset, int whence);
  // The clone ioctl: the destination becomes the whole source, sharing its
  // blocks. 0 or -1 with errno.
  int (*clone)(int source_fd, int dest_fd);
  // The clone ioctl for length bytes at offset of the source, put at the
  // same offset of the destination. 0 or -1 with errno.
  int (*clone_range)(int source_fd, off_t offset, off_t length, int dest_fd);
  // One read, or one pread, of the source.
  ssize_t (*read_source)(int fd, void* buffer, std::size_t count);
  ssize_t (*pread_source)(int fd, void* buffer, std::size_t count, off_t offset);
  // The close of a copy's descriptor, whose failure may mean lost data.
  int (*close_file)(int fd);
};

// The real calls unless a test has put others in.
extern file_data_calls file_data_system;

// Forgets the device pairs where sharing was refused for good, so that a
// test sees the next attempt.
void forget_unshareable_devices();
