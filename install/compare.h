// -C: whether an existing destination already is what installing a file
// would make of it, so that it can be left exactly as it is.
#pragma once

#include <sys/stat.h>

struct copy_options;
struct copy_destination;

// True when the destination, opened without following a final link, is a
// regular file with the contents of file_fd (compared in large blocks up
// to the first difference), the mode install gives (settings.file_mode, all twelve
// bits), the owner and group install gives (-o/-g, else those of a new
// file made there by this process) and, with -p, the modification time of
// times_source. Nothing is written; any failure counts as a difference.
bool destination_unchanged(int file_fd, const struct stat& times_source,
                           const copy_destination& dest, const copy_options* options);
