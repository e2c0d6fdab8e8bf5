// The copy engine: copies one source name to one destination name as a
// copy_options record directs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>

#include "copy_engine/copy_options.h"

// May end the process: memory exhausted (as every entry point below).
// Copies source_name to dest_name. copied_into_self is required;
// move_done may be null. False after at least one diagnostic.
bool copy_to_destination(const char* source_name, const char* dest_name, bool dest_known_absent,
                         const copy_options* options, bool* copied_into_self, bool* move_done);

// Whether an existing destination already is what the copy would make of
// it, asked with the opened source's descriptor once the refusals are
// passed; true leaves the destination exactly as it is.
using unchanged_check = bool (*)(int source_fd, const struct stat& source_status,
                                 const copy_destination& dest, const copy_options* options);

// What a caller that finishes a regular copy itself asks of the engine,
// and gets back from it.
struct copy_handover {
  // In: where a regular copy is created instead of under the
  // destination's own name (create_name null: under it). The status, the
  // same-file checks, the backup and the removal still act on the
  // destination.
  int create_dir_fd = AT_FDCWD;
  const char* create_name = nullptr;
  // In: the caller puts the copy in place itself, with
  // replace_destination_at: the destination is then not backed up,
  // removed or announced here (create_name must be given).
  bool defer_replacement = false;
  // In: asked for a regular copy over an existing destination (null:
  // never); a destination left alone counts as written by this run.
  unchanged_check unchanged = nullptr;
  // In: set to 1 as soon as the file at create_name has been created, so
  // that a signal handler knows whether it is there to remove (may be
  // null).
  volatile sig_atomic_t* created = nullptr;
  // Out: the regular copy's descriptor, left open for the caller (-1 when
  // no regular copy was made), the copy's status as created, and the
  // name, relative to the destination's directory, that the old
  // destination was moved to (null: none; the caller frees it).
  int fd = -1;
  struct stat status {};
  char* backup_name = nullptr;
  // Out: the source's status, whether the destination existed, with its
  // status then, and whether unchanged left it alone.
  struct stat source_status {};
  bool dest_existed = false;
  struct stat dest_status {};
  bool left_alone = false;
};

// copy_to_destination for a destination relative to a directory
// descriptor. With a handover, a regular copy's descriptor is left open
// for the caller instead of being closed.
bool copy_to_destination_at(const char* source_name, const copy_destination& dest,
                            bool dest_known_absent, const copy_options* options,
                            bool* copied_into_self, bool* move_done, copy_handover* handover);

// For a handover with defer_replacement, once the caller has finished the
// copy from_name in from_dir_fd: replace_destination (copy_engine/
// replacement.h) with the backup the options ask for, then the -v line.
// False after the message. Kept for install's callers until they build
// the replacement record themselves.
bool replace_destination_at(const char* source_name, const copy_destination& dest,
                            const copy_handover& copy, int from_dir_fd, const char* from_name,
                            const copy_options* options);

// The -v line of a copy: "%s -> %s", with " (backup: %s)" when backup_name
// is given.
void emit_verbose_line(const char* source_name, const char* dest_name, const char* backup_name);

// Whether the options ask for a backup of the existing destination (its
// status dest_status) when source_name is copied over it.
bool backup_asked_for(const char* source_name, const struct stat& dest_status,
                      const copy_options* options);

// The backup name for dest when source_name (its status source_status, as
// the options' link following took it) replaces it: relative to dest's
// directory in *rel and as the caller would write it in *whole, new
// strings the caller frees. False after "backing up %s would destroy
// source;  %s not copied" ("not moved" in move mode) when renaming to that
// name would replace the source; nothing is made either way.
bool choose_backup_name(const char* source_name, const struct stat& source_status,
                        const copy_destination& dest, const copy_options* options, char** rel,
                        char** whole);

// What install and other callers use besides the entry point.
#include "copy_engine/copy_tables.h"
#include "copy_engine/file_data.h"
