// Backup names, simple and numbered, and the backup method: from an
// option's word or the VERSION_CONTROL environment variable.
#pragma once

#include <cstddef>

#include "support/argmatch.h"

enum backup_kind {
  backup_none = 0,
  backup_simple = 1,
  backup_numbered_if_any = 2,
  backup_numbered = 3,
};

// Suffix of simple backups; "~" unless the program replaces it.
extern const char* backup_suffix;
// Called after a bad method word was reported (install: usage, status 1).
extern void (*bad_argument_exit_hook)();

// The method words in their listing order, null-ended, and their kinds.
extern const char* const backup_words[];
extern const backup_kind backup_word_kinds[];

// New string: the backup name for existing file file_name; kind is not
// backup_none. The caller frees it.
// May end the process: memory exhausted (also make_backup_name_at).
char* make_backup_name(const char* file_name, backup_kind kind);
// The same for a file_name relative to the directory dir_fd (AT_FDCWD: the
// current directory), whose directory is listed through that descriptor.
char* make_backup_name_at(int dir_fd, const char* file_name, backup_kind kind);

// May end the process: a bad word, through bad_argument_exit_hook or else
// at failure_exit_status (also backup_kind_from_option); memory exhausted.
backup_kind backup_kind_from_word(const char* context, const char* word);
// word when non-empty, else the VERSION_CONTROL environment variable.
backup_kind backup_kind_from_option(const char* context, const char* word);
