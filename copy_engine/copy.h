// The copy engine: copies one source name to one destination name as a
// copy_options record directs.
#pragma once

#include <sys/stat.h>

#include "copy_engine/copy_options.h"

// Copies source_name to dest_name. copied_into_self is required;
// move_done may be null. False after at least one diagnostic.
bool copy_to_destination(const char* source_name, const char* dest_name, bool dest_known_absent,
                         const copy_options* options, bool* copied_into_self, bool* move_done);

// What a caller that finishes a regular copy itself asks of the engine,
// and gets back from it.
struct copy_handover {
  // In: where a regular copy is created instead of under the
  // destination's own name (create_name null: under it). The status, the
  // same-file checks, the backup and the removal still act on the
  // destination.
  int create_dir_fd;
  const char* create_name;
  // Out: the regular copy's descriptor, left open for the caller (-1 when
  // no regular copy was made), the copy's status as created, and the
  // name, relative to the destination's directory, that the old
  // destination was moved to (null: none; the caller frees it).
  int fd;
  struct stat status;
  char* backup_name;
};

// copy_to_destination for a destination relative to a directory
// descriptor. With a handover, a regular copy's descriptor is left open
// for the caller instead of being closed.
bool copy_to_destination_at(const char* source_name, const copy_destination& dest,
                            bool dest_known_absent, const copy_options* options,
                            bool* copied_into_self, bool* move_done, copy_handover* handover);

// What install and other callers use besides the entry point.
#include "copy_engine/copy_tables.h"
#include "copy_engine/file_data.h"
