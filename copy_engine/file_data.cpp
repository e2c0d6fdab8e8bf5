// The routines of file_data.h kept under their historical names, for the
// callers and tests that know them by these names: thin wrappers, with no
// behaviour of their own, over the data transfer (data_transfer.cpp), the
// metadata sequence (file_metadata.cpp) and a file's attributes
// (support/file_attributes.cpp).
#include "copy_engine/file_data.h"

#include <fcntl.h>

#include <cerrno>

namespace {

// A file given by its descriptor, else by its name, links followed.
attribute_target fd_or_name(int fd, const char* name) { return {fd, AT_FDCWD, name, true}; }

// The sequence with a mode alone, failing in the words given.
int mode_step(const attribute_target& file, const char* name, mode_t mode,
              metadata_message message) {
  const metadata_rule rule{message, true};
  const metadata_change change{nullptr, static_cast<uid_t>(-1), static_cast<gid_t>(-1), mode,
                               nullptr};
  return apply_metadata(file, name, change, {rule, rule, rule, false}) == metadata_done ? 0 : -1;
}

}  // namespace

bool copy_regular_file(const char* source_name, const char* dest_name, const copy_options* options,
                       mode_t dest_mode, mode_t omitted_permissions, bool* dest_is_new,
                       const struct stat* source_status, struct stat* dest_status_out) {
  const regular_copy_request request{source_name, nullptr,     nullptr,
                                     AT_FDCWD,    dest_name,   dest_name,
                                     dest_mode,   omitted_permissions, source_status,
                                     nullptr,     -1};
  return copy_regular_file(request, options, dest_is_new, dest_status_out);
}

int apply_source_owner(const copy_options* options, const char* name, int fd, uid_t owner,
                       gid_t group) {
  const metadata_change change{nullptr, owner, group, mode_unchanged, nullptr};
  switch (apply_metadata(fd_or_name(fd, name), name, change, copy_metadata_rules(options))) {
    case metadata_done:
      return 1;
    case metadata_reported:
      return 0;
    case metadata_failed:
      break;
  }
  return -1;
}

int change_mode(const char* name, int fd, mode_t mode) {
  return set_mode(fd_or_name(fd, name), mode);
}

int copy_mode_bits(const char* /*source_name*/, int /*source_fd*/, const char* dest_name,
                   int dest_fd, mode_t mode) {
  return mode_step(fd_or_name(dest_fd, dest_name), dest_name, mode,
                   message_preserving_permissions);
}

int set_mode_bits(const char* name, int fd, mode_t mode) {
  return mode_step(fd_or_name(fd, name), name, mode, message_setting_permissions);
}

int set_file_times_fd(int fd, const char* name, const file_times* times) {
  if (fd < 0 && name == nullptr) {
    errno = EBADF;
    return -1;
  }
  const timespec ts[2] = {times ? times->access : timespec{}, times ? times->modification : timespec{}};
  return set_times(fd_or_name(fd, name), times ? ts : nullptr);
}

int set_file_times(const char* name, const file_times* times) {
  return set_file_times_fd(-1, name, times);
}
