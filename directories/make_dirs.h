// Making a directory and its missing ancestors.
#pragma once

#include <sys/types.h>

#include "directories/savewd.h"

// Creates one leading directory: 0 created, 1 created (no read needed),
// -1 with errno (EEXIST is a normal failure).
using make_ancestor_fn = int (*)(const char* name_so_far, const char* component, void* arg);
using announce_fn = void (*)(const char* dir, void* arg);

// Creates and enters every leading directory of name (modified while it
// works; cut short after a component that failed). Offset of the last
// component, -1 with errno, or -2 when a child process does the work.
long make_ancestors(char* name, saved_wd* wd, make_ancestor_fn make_dir, void* arg);

bool make_directory_path(char* dir, saved_wd* wd, make_ancestor_fn make_ancestor, void* arg,
                         mode_t mode, announce_fn announce, mode_t mode_bits, uid_t owner,
                         gid_t group, bool preserve_existing);

// 0 or -1 with errno; fd (when 0 or more) is closed in every case.
// create_mode is (mode_t)-1 when the caller did not create the directory.
int fix_directory_owner_mode(int fd, const char* name, mode_t create_mode, uid_t owner,
                             gid_t group, mode_t mode, mode_t mode_bits);
