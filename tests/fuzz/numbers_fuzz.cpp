// Parses fuzzed texts in every valid base and compares status, value and
// end position with an independent digit-by-digit reading.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "support/numbers.h"

namespace {

struct reading {
  parse_status status;
  unsigned long value;
  std::size_t end;  // offset where the conversion stopped
};

// Letters count from 10 in either case, so 'f' and 'F' both give 15; the 99 for other bytes is
// above every base, which ends the digit loop there.
int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 99;
}

reading expected_reading(const std::string& s, int base) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
    i++;
  if (i < s.size() && s[i] == '-')
    return {parse_invalid, 0, 0};
  if (i < s.size() && s[i] == '+')
    i++;
  // The prefix counts only with a hex digit after it. "0xg" in base 0 falls through to octal,
  // reads the single 0 and ends at offset 1. For a bare "0x", s[i + 2] is the string's terminating
  // NUL, which is no digit.
  if ((base == 0 || base == 16) && i + 2 <= s.size() && s[i] == '0' &&
      (s[i + 1] == 'x' || s[i + 1] == 'X') && digit_value(s[i + 2]) < 16) {
    i += 2;
    base = 16;
  } else if (base == 0) {
    base = (i < s.size() && s[i] == '0') ? 8 : 10;
  }
  std::size_t start = i;
  unsigned __int128 value = 0;
  bool overflow = false;
  for (; i < s.size() && digit_value(s[i]) < base; i++) {
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(s[i]));
    if (value > ULONG_MAX) {
      overflow = true;
      // Clamping keeps the next product within 128 bits, and the loop goes on, so that end lies
      // after the last digit even on overflow.
      value = ULONG_MAX;
    }
  }
  if (i == start)
    return {parse_invalid, 0, 0};
  return {overflow ? parse_overflow : parse_ok, static_cast<unsigned long>(value), i};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  // Base 1 does not exist, so remainders 1 to 35 move up by one: 1 becomes 2 and 35 becomes 36.
  int base = data[0] % 36;  // 0, or 2..36
  if (base != 0)
    base++;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));

  // A marker value that shows whether an invalid text left the output variable alone.
  constexpr unsigned long untouched = 0x5eed5eedUL;
  unsigned long value = untouched;
  char* end = nullptr;
  errno = 0;
  parse_status status = parse_unsigned_number(text.c_str(), &end, base, &value);
  reading want = expected_reading(text, base);

  FUZZ_CHECK(status == want.status);
  if (status == parse_invalid) {
    FUZZ_CHECK(value == untouched);
  } else {
    FUZZ_CHECK(value == want.value);
    FUZZ_CHECK(end == text.c_str() + want.end);
  }

  unsigned long again = untouched;
  FUZZ_CHECK(parse_unsigned_number(text.c_str(), nullptr, base, &again) == status);
  FUZZ_CHECK(again == value);
  return 0;
}
