// install's own settings: written once by the command line before the
// first operand, then only read by the steps for each file and directory.
#pragma once

#include <sys/types.h>

#include <cstdlib>

// An owner or group as a metalog records it: a name, a number, or both.
struct recorded_account {
  const char* name = nullptr;  // null: recorded by number alone
  bool numbered = false;       // false: recorded by name alone
  unsigned long id = 0;
};

struct install_settings {
  mode_t file_mode = 0755;
  mode_t directory_mode = 0755;
  // The bits the -m text governs for a directory.
  mode_t directory_mode_bits = 07777;
  const char* new_owner_name = nullptr;
  const char* new_group_name = nullptr;
  uid_t new_owner_id = static_cast<uid_t>(-1);  // -1: leave unchanged
  gid_t new_group_id = static_cast<gid_t>(-1);  // -1: leave unchanged
  bool strip_requested = false;
  bool make_directories_only = false;
  bool compare_requested = false;  // -C: an unchanged destination is left alone
  bool atomic_requested = false;   // --atomic: replaced by renaming a complete copy
  const char* strip_program = nullptr;  // --strip-program; null: "strip"
  // -U: no change of owner or group is made (new_owner_id and
  // new_group_id stay -1); the owner and group that -o and -g name, or
  // root's, are recorded instead.
  bool unprivileged = false;
  recorded_account recorded_owner{"root", true, 0};
  recorded_account recorded_group{"root", true, 0};
  const char* metalog_name = nullptr;  // -M or QUILLSET_METALOG; null: none
  int metalog_fd = -1;                 // open from before the first operand
  const char* destdir = nullptr;       // --destdir, absolute and normalised
};

// The one record, filled by install_command.
extern install_settings settings;

// install's exit statuses: every operand done, or at least one failed (a
// fatal failure also ends with install_failure, through fatal_error_status).
constexpr int install_success = EXIT_SUCCESS;
constexpr int install_failure = EXIT_FAILURE;
