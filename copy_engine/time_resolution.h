// Comparing a destination's modification time with its source's at the
// destination file system's own resolution.
#pragma once

#include <sys/stat.h>

// -1 destination older, 0 same, 1 newer, -2 resolution probe failed. With
// truncate_source the source's time is cut to the resolution of the
// destination's device (probed once per device, which may set and put
// back the destination's times).
// May end the process: memory exhausted (the per-device table).
int compare_times_for_update(const char* dest_name, const struct stat* dest_status,
                             const struct stat* source_status, bool truncate_source);
// Whether a destination's modification time is the source's as the
// destination's file system keeps it; learns nothing by writing.
// May end the process: memory exhausted.
bool same_modification_time(const struct stat* dest_status, const struct stat* source_status);
