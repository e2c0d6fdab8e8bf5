// The copy engine: copies one source name to one destination name as a
// copy_options record directs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "copy_engine/copy_options.h"

// May end the process: memory exhausted (as every entry point below).
// Copies source_name to dest_name. copied_into_self is required;
// move_done may be null. False after at least one diagnostic.
bool copy_to_destination(const char* source_name, const char* dest_name, bool dest_known_absent,
                         const copy_options* options, bool* copied_into_self, bool* move_done);

// Whether an existing destination already is what the copy would make of
// it, asked with the opened source's descriptor once the refusals are
// passed; true leaves the destination exactly as it is. context is the
// handover's unchanged_context.
using unchanged_check = bool (*)(const void* context, int source_fd,
                                 const struct stat& source_status, const copy_destination& dest,
                                 const copy_options* options);

// Makes the file that a regular copy goes into instead of the
// destination: its descriptor, which stays the caller's, or -1 after the
// message. context is the handover's ready_context.
using ready_file_maker = int (*)(void* context);

// What a caller that finishes a regular copy itself asks of the engine,
// and gets back from it.
struct copy_handover {
  // In: the copy goes into a file the caller makes, asked for only when
  // the copy is about to be created; the caller puts it in place later
  // (with replace_destination), so the destination is not backed up,
  // removed or announced here. Null: the copy is made under the
  // destination's own name, after the backup or removal.
  ready_file_maker ready_file = nullptr;
  void* ready_context = nullptr;
  // In: asked for a regular copy over an existing destination (null:
  // never).
  unchanged_check unchanged = nullptr;
  const void* unchanged_context = nullptr;
  // Out: without ready_file, the descriptor of the copy made under the
  // destination's name, set as soon as the file is created (so that a
  // signal handler can find it) and left open for the caller; -1 when
  // none was made or the copy failed.
  int fd = -1;
  // Out: the copy's status as created, and the name, relative to the
  // destination's directory, that the old destination was moved to (null:
  // none; the caller frees it).
  struct stat status {};
  char* backup_name = nullptr;
  // Out: the source's status, whether the destination existed, with its
  // status then, and whether unchanged left it alone.
  struct stat source_status {};
  bool dest_existed = false;
  struct stat dest_status {};
  bool left_alone = false;
};

// Records dest_name, now the file of status, as written by this run: a
// later operand that would overwrite it is refused as just-created. A
// caller with a handover records its own destinations; the engine records
// the others.
void record_written_destination(const copy_options* options, const char* dest_name,
                                const struct stat* status);

// copy_to_destination for a destination relative to a directory
// descriptor. With a handover, a regular copy's descriptor is left open
// for the caller instead of being closed.
bool copy_to_destination_at(const char* source_name, const copy_destination& dest,
                            bool dest_known_absent, const copy_options* options,
                            bool* copied_into_self, bool* move_done, copy_handover* handover);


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
