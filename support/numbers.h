// Unsigned numbers from text.
#pragma once

enum parse_status {
  parse_ok = 0,
  parse_overflow = 1,
  parse_invalid = 4,
};

// base is 0 or 2..36 as for strtoul; no unit suffixes. end_out may be null.
parse_status parse_unsigned_number(const char* text, char** end_out, int base,
                                   unsigned long* value_out);
