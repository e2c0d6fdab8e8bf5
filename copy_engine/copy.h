// The copy engine: copies one source name to one destination name as a
// copy_options record directs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <ctime>

#include "support/backup.h"
#include "support/hash_set.h"

enum link_follow_mode {
  follow_never = 2,
  follow_command_line = 3,
  follow_always = 4,
};

enum overwrite_policy {
  overwrite_always = 1,
  overwrite_never = 2,
  overwrite_ask = 3,
  overwrite_unset = 4,
};

enum sparse_policy {
  holes_never = 1,
  holes_if_sparse = 2,
  holes_always = 3,
};

struct copy_options {
  backup_kind backup_type;
  bool treat_special_as_regular;
  link_follow_mode link_following;
  bool remove_dest_first;
  bool retry_after_removing_dest;
  bool hard_link;
  overwrite_policy overwrite_mode;
  bool move_mode;
  bool running_as_superuser;
  bool same_device_only;
  bool keep_owner;
  bool keep_mode;
  bool keep_times;
  bool keep_hard_links;
  bool strict_keep;
  bool descend_directories;
  bool use_explicit_mode;
  mode_t explicit_mode;
  sparse_policy sparse_mode;
  bool symbolic_link;
  bool only_if_newer;
  bool verbose;
  bool input_is_terminal;
  hash_set* written_dest_table;
  hash_set* seen_source_table;
};

// Asserts the record's invariants; returns true.
bool valid_options(const copy_options* co);

// lstat, except that a name ending in "/" follows a symbolic link (and
// fails with ENOTDIR when that is no directory). 0 or -1 with errno.
int link_status(const char* name, struct stat* status);
// link_status of a name relative to the directory dir_fd.
int link_status_at(int dir_fd, const char* name, struct stat* status);
// The process's file-creation mask, read once.
mode_t cached_umask();

// Copies source_name to dest_name. copied_into_self is required;
// move_done may be null. False after at least one diagnostic.
bool copy_to_destination(const char* source_name, const char* dest_name, bool dest_known_absent,
                         const copy_options* options, bool* copied_into_self, bool* move_done);

// Where an entry goes: a name relative to a directory descriptor, and the
// name as the caller wrote it, which messages, -v lines, backup names and
// the table of written destinations use.
struct copy_destination {
  int dir_fd;              // AT_FDCWD: the current directory
  const char* name;        // relative to dir_fd
  const char* whole_name;  // as the caller wrote it
};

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
// copy from_name in from_dir_fd: the backup the options ask for (a hard
// link to the old destination, or a copy of it where the file system
// refuses links), the -v line, then a rename over the destination, or,
// where none existed, into place without replacing anything that
// appeared meanwhile. False after the message; the destination is then
// as it was.
bool replace_destination_at(const char* source_name, const copy_destination& dest,
                            const copy_handover& copy, int from_dir_fd, const char* from_name,
                            const copy_options* options);

// What install and other callers use besides the entry point.
#include "copy_engine/copy_tables.h"
#include "copy_engine/file_data.h"
