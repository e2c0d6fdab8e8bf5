// Block sharing between a copy and its source: the clone of a whole file
// or of one stretch, and the device pairs where the file systems said
// they cannot share at all, remembered for the rest of the run.
#pragma once

#include <sys/types.h>

// The devices of a copy's source and destination.
struct device_pair {
  dev_t source;
  dev_t dest;
};

// Whether a clone between these devices was refused for good earlier in
// this run.
bool sharing_refused(const device_pair& devices);

// Makes the empty destination share all of the source's blocks by one
// clone; true then. A refusal is silent (the caller copies instead), and
// remembered for the devices when it concerns the file systems.
bool share_whole_file(int source_fd, int dest_fd, const device_pair& devices);

enum share_outcome {
  share_done,
  // Refused for this stretch (not aligned, say): the kernel's copy may
  // still share it.
  share_refused_here,
  // Refused for the file systems, and remembered for the devices.
  share_refused_for_good,
};

// Makes length bytes at offset of the destination share the source's
// blocks at the same offset.
share_outcome share_range(int source_fd, int dest_fd, off_t offset, off_t length,
                          const device_pair& devices);
