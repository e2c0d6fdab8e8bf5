#include "copy_engine/block_sharing.h"

#include <cerrno>
#include <cstddef>

#include "copy_engine/file_data_calls.h"

namespace {

// Device pairs between which the clone ioctl said that it cannot share at
// all: another attempt there would only cost a call per file. Kept per
// pair: a refusal between two file systems says nothing of a third.
constexpr std::size_t remembered_pairs = 8;
device_pair unshareable_pairs[remembered_pairs];
std::size_t unshareable_count = 0;

// Whether a refusal to clone (errno) says that the file systems cannot
// share at all, or between these two, rather than something of one file
// (EINVAL, EPERM, ETXTBSY...); the first is remembered for the devices.
bool refusal_remembered(const device_pair& devices) {
  if (errno != EOPNOTSUPP && errno != EXDEV && errno != ENOTTY && errno != ENOSYS) return false;
  if (unshareable_count < remembered_pairs && !sharing_refused(devices))
    unshareable_pairs[unshareable_count++] = devices;
  return true;
}

}  // namespace

bool sharing_refused(const device_pair& devices) {
  for (std::size_t i = 0; i < unshareable_count; ++i)
    if (unshareable_pairs[i].source == devices.source && unshareable_pairs[i].dest == devices.dest)
      return true;
  return false;
}

void forget_unshareable_devices() { unshareable_count = 0; }

bool share_whole_file(int source_fd, int dest_fd, const device_pair& devices) {
  if (sharing_refused(devices)) return false;
  if (file_data_system.clone(source_fd, dest_fd) == 0) return true;
  refusal_remembered(devices);
  return false;
}

share_outcome share_range(int source_fd, int dest_fd, off_t offset, off_t length,
                          const device_pair& devices) {
  if (file_data_system.clone_range(source_fd, offset, length, dest_fd) == 0) return share_done;
  return refusal_remembered(devices) ? share_refused_for_good : share_refused_here;
}
