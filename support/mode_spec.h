// Permission-mode specifications: octal numbers and the symbolic notation.
#pragma once

#include <cstdint>
#include <sys/types.h>

enum mode_edit_kind : std::uint8_t {
  edit_end = 0,
  edit_plain = 1,
  edit_exec_if_any = 2,
  edit_copy_class = 3,
};

struct mode_edit {
  char operator_char;  // '=', '+' or '-'
  mode_edit_kind edit_kind;
  std::uint32_t who_bits;
  std::uint32_t perm_bits;
  std::uint32_t named_bits;
};

// Compiled array ended by an edit_end element, or null for an invalid
// text. The caller frees it with free().
// May end the process: memory exhausted.
mode_edit* parse_mode_spec(const char* text);
// The twelve-bit mode that the edits make of old_mode; changed_bits, when
// given, receives the bits the edits decided.
mode_t apply_mode_edits(mode_t old_mode, bool is_directory, mode_t umask_bits,
                        const mode_edit* edits, mode_t* changed_bits);
