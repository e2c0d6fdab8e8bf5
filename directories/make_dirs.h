// Making a directory and its missing ancestors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "directories/savewd.h"

// Creates one leading directory: 0 created, 1 created (no read needed),
// -1 with errno (EEXIST is a normal failure).
using make_ancestor_fn = int (*)(const char* name_so_far, const char* component, void* arg);
using announce_fn = void (*)(const char* dir, void* arg);
// Called once a directory has its owner and mode, with its status then;
// false (after its message) fails the call.
using finished_fn = bool (*)(const char* dir, const struct stat& st, void* arg);

// Creates and enters every leading directory of name (modified while it
// works; cut short after a component that failed). Offset of the last
// component, -1 with errno, or -2 when a child process does the work.
// May end the process: as make_dir may.
long make_ancestors(char* name, saved_wd* wd, make_ancestor_fn make_dir, void* arg);

// What a directory is given: the bits of mode that mode_bits selects
// (the others keep what the directory has), and an owner and a group
// (-1: unchanged).
struct directory_attributes {
  mode_t mode;
  mode_t mode_bits;
  uid_t owner;
  gid_t group;
};

// Makes dir, its missing ancestors through make_ancestor (null: none are
// made), announces it once made and gives it the wanted attributes; an
// existing directory is given them too, unless preserve_existing; then
// finished, when given, hears of it. True on success and in the parent
// while a child process does the work; false after a message.
// May end the process: memory exhausted; as make_ancestor, announce and
// finished may.
bool make_directory_path(char* dir, saved_wd* wd, make_ancestor_fn make_ancestor, void* arg,
                         announce_fn announce, const directory_attributes& wanted,
                         bool preserve_existing, finished_fn finished = nullptr);

// 0 or -1 with errno; fd (when 0 or more) is closed in every case.
// create_mode is (mode_t)-1 when the caller did not create the directory.
// final_status, when given, receives the directory's status once done.
int fix_directory_owner_mode(int fd, const char* name, mode_t create_mode,
                             const directory_attributes& wanted,
                             struct stat* final_status = nullptr);
