// -C: whether an existing destination already is what installing a file
// would make of it, so that it can be left exactly as it is.
#pragma once

#include <sys/stat.h>

struct copy_options;
struct copy_destination;
struct install_settings;

// May end the process: memory exhausted.
// True when the destination is a regular file (its status taken without
// following a final link; nothing else is ever opened, so a fifo or a
// device never sees an open) with the contents of file_fd, the mode
// install gives (wanted.file_mode, all twelve bits), the owner and group
// install gives (-o/-g, else those of a new file made there by this
// process), no extended attribute that a new file there would not get
// (compare_attributes.h) and, with -p, the modification time of
// times_source. Only the ranges that are data in either file are read,
// through the data layer's calls, without changing the destination's
// access time where the caller may avoid it. file_fd's offset is kept.
// Nothing is written; any failure counts as a difference.
bool destination_unchanged(int file_fd, const struct stat& times_source,
                           const copy_destination& dest, const copy_options* options,
                           const install_settings& wanted);
