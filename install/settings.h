// install's own settings: written once by the command line before the
// first operand, then only read by the steps for each file and directory.
#pragma once

#include <sys/types.h>

#include <cstdlib>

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
};

// The one record, filled by install_command.
extern install_settings settings;

// install's exit statuses: every operand done, or at least one failed (a
// fatal failure also ends with install_failure, through fatal_error_status).
constexpr int install_success = EXIT_SUCCESS;
constexpr int install_failure = EXIT_FAILURE;
