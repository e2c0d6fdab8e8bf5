// Backup names, backup-method words, and matching of argument words.
#pragma once

#include <cstddef>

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

// New string: the backup name for existing file file_name; kind is not
// backup_none. The caller frees it.
char* make_backup_name(const char* file_name, backup_kind kind);

backup_kind backup_kind_from_word(const char* context, const char* word);
// word when non-empty, else the VERSION_CONTROL environment variable.
backup_kind backup_kind_from_option(const char* context, const char* word);

// Index of arg in the null-ended words (exact match, or unambiguous
// abbreviation); -1 no match, -2 ambiguous. values may be null.
long match_argument(const char* arg, const char* const* words, const void* values,
                    std::size_t value_size);
long match_argument_or_die(const char* context, const char* arg, const char* const* words,
                           const void* values, std::size_t value_size, void (*exit_hook)());
void report_bad_argument(const char* context, const char* arg, long problem);
void list_valid_arguments(const char* const* words, const void* values, std::size_t value_size);
