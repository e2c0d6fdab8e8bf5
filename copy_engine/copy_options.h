// The record that drives the copy engine, the destination of one copy,
// and the small helpers that every part of the engine shares.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// Where an entry goes: a name relative to a directory descriptor, and the
// name as the caller wrote it, which messages, -v lines, backup names and
// the table of written destinations use.
struct copy_destination {
  int dir_fd;              // AT_FDCWD: the current directory
  const char* name;        // relative to dir_fd
  const char* whole_name;  // as the caller wrote it
};
