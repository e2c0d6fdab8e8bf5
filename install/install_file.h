// The steps install takes for one file: copy, strip, time stamps, owner,
// mode; and the hooks that create leading directories.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct copy_options;

// Settings written once by main before the first operand, then only read.
extern mode_t file_mode;
extern mode_t directory_mode;
extern mode_t directory_mode_bits;
extern const char* new_owner_name;
extern const char* new_group_name;
extern uid_t new_owner_id;  // (uid_t)-1: leave unchanged
extern gid_t new_group_id;  // (gid_t)-1: leave unchanged
extern bool strip_requested;
extern bool make_directories_only;

// A freshly installed file, opened once after the copy (and strip) without
// following a symbolic link, so that its times, owner and mode are set on
// the file this run made even if the name is swapped in the meantime.
// When the mode is the only thing to set, one no-follow change of mode by
// name stands in for the open (see install_to_file).
struct installed_file {
  const char* name;
  int fd;          // -1 when the open failed
  int open_errno;  // why it failed; 0 when fd is open
};

// Opens name as above; never fails itself (a failed open is kept in the
// record and reported by the first step that needs the file).
installed_file open_installed_file(const char* name);
void close_installed_file(installed_file* file);

bool install_to_file(const char* source, const char* dest, const copy_options* options);
bool install_into_directory(const char* source, const char* dir, const copy_options* options);
// dest is modified while the leading directories are made.
bool install_with_leading_dirs(const char* source, char* dest, const copy_options* options);
bool copy_for_install(const char* source, const char* dest, const copy_options* options);
// Returns only when strip ran and succeeded; every failure ends the run.
void run_strip(const char* name);
bool apply_source_times(const struct stat* source_status, const installed_file* dest);
bool apply_owner_and_mode(const installed_file* dest);

// Hooks for directory creation; options is the copy_options record.
int make_leading_directory(const char* name_so_far, const char* component, void* options);
void announce_created_directory(const char* name, void* options);
