// Regular-file data transfer and metadata preservation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

struct copy_options;

// Access and modification time, with nanoseconds.
struct file_times {
  timespec access;
  timespec modification;
};

// Copies the data of source_name into dest_name (created anew when
// *dest_is_new), then gives it times, owner and mode through the
// descriptor as the options say. dest_status_out, when given, receives the
// status of the destination as opened, once it is known.
bool copy_regular_file(const char* source_name, const char* dest_name,
                       const copy_options* options, mode_t dest_mode,
                       mode_t omitted_permissions, bool* dest_is_new,
                       const struct stat* source_status,
                       struct stat* dest_status_out = nullptr);

// 1 done; 0 failed and ignored or only reported; -1 failed with strict_keep.
int apply_source_owner(const copy_options* options, const char* name, int fd, uid_t owner,
                       gid_t group);
// Whether the ownership change that just failed (errno) may pass silently.
bool ownership_failure_ignorable(const copy_options* options);
// fchmod when fd >= 0, else chmod. 0 or -1.
int change_mode(const char* name, int fd, mode_t mode);
int copy_mode_bits(const char* source_name, int source_fd, const char* dest_name, int dest_fd,
                   mode_t mode);
int set_mode_bits(const char* name, int fd, mode_t mode);

// Writes all count bytes unless a write fails; the count written.
std::size_t write_fully(int fd, const void* buffer, std::size_t count);
// One write, retried on EINTR (and with a smaller count on EINVAL).
ssize_t write_retrying(int fd, const void* buffer, std::size_t count);
std::size_t buffer_lcm(std::size_t a, std::size_t b, std::size_t max);

// Sets a file's times by name, or through fd when name is null. times
// null means now. 0 or -1 with errno.
int set_file_times_fd(int fd, const char* name, const file_times* times);
int set_file_times(const char* name, const file_times* times);

// -1 destination older, 0 same, 1 newer, -2 resolution probe failed.
int compare_times_for_update(const char* dest_name, const struct stat* dest_status,
                             const struct stat* source_status, bool truncate_source);
