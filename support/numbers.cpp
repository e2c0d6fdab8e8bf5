#include "support/numbers.h"

#include "support/assertion.h"
#include <cctype>
#include <cerrno>
#include <cstdlib>

parse_status parse_unsigned_number(const char* text, char** end_out, int strtol_base,
                                   unsigned long* value_out) {
  module_assert("xstrtol", 0 <= strtol_base && strtol_base <= 36);

  // strtoul would quietly negate a number after a minus sign.
  const char* q = text;
  while (isspace(static_cast<unsigned char>(*q))) ++q;
  if (*q == '-') return parse_invalid;

  // Not every failure of strtoul stores an end (an unusable base does not).
  char* end = const_cast<char*>(text);
  errno = 0;
  const unsigned long value = strtoul(text, &end, strtol_base);
  if (end_out != nullptr) *end_out = end;
  if (end == text) return parse_invalid;

  parse_status status = parse_ok;
  if (errno != 0) {
    if (errno != ERANGE) return parse_invalid;
    status = parse_overflow;
  }
  *value_out = value;
  return status;
}
