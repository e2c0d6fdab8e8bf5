/*
 * Checks parse_unsigned_number through its three outputs: the status, the stored value and the end
 * pointer. Successful and overflowing conversions store a value, while invalid text leaves the
 * caller's variable alone. Unsupported bases split in two: base 1 is reported as invalid, but one
 * outside 0 to 36 ends the process.
 */
#include "support/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Differs from the value of each successful or overflowing case, so a stray store on invalid text
// shows up.
constexpr unsigned long untouched = 777;

struct number_case {
  const char* text;
  int base;
  parse_status status;
  unsigned long value;        // untouched when the text is invalid
  std::size_t end_offset;     // where the conversion stopped
};

TEST(parse_unsigned_number, reads_bases_signs_and_blanks_and_stops_at_overflow) {
  const number_case cases[] = {
      {"10", 0, parse_ok, 10, 2},
      {"010", 0, parse_ok, 8, 3},
      {"0x10", 0, parse_ok, 16, 4},
      {"0X1f", 0, parse_ok, 31, 4},
      {" 42", 0, parse_ok, 42, 3},
      {"+7", 0, parse_ok, 7, 2},
      {"\t +7", 0, parse_ok, 7, 4},
      {"12abc", 0, parse_ok, 12, 2},  // the rest is nobody's business here
      {"0", 0, parse_ok, 0, 1},
      {"ff", 16, parse_ok, 255, 2},
      {"101", 2, parse_ok, 5, 3},
      {"z", 36, parse_ok, 35, 1},
      {"19", 8, parse_ok, 1, 1},
      // Wider than the 32-bit target but fits this platform's unsigned long.
      {"4294967296", 0, parse_ok, 4294967296UL, 10},
      {"18446744073709551615", 0, parse_ok, ULONG_MAX, 20},
      {"18446744073709551616", 0, parse_overflow, ULONG_MAX, 20},
      {"99999999999999999999999", 10, parse_overflow, ULONG_MAX, 23},
      {"", 0, parse_invalid, untouched, 0},
      {"x", 0, parse_invalid, untouched, 0},
      {"  ", 0, parse_invalid, untouched, 0},
      {"+", 0, parse_invalid, untouched, 0},
      {"2", 2, parse_invalid, untouched, 0},
      {"5", 1, parse_invalid, untouched, 0},  // not a base strtoul accepts
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
    unsigned long value = untouched;
    char* end = nullptr;
    // ULONG_MAX is both a valid result and the overflow value, so only the status tells
    // 18446744073709551615 from 18446744073709551616.
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base, &value), c.status);
    EXPECT_EQ(value, c.value);
    // Invalid text puts end back at its start, even after blanks or a sign; overflow still
    // consumes the digits, 23 of them in the longest case.
    EXPECT_EQ(end - c.text, static_cast<std::ptrdiff_t>(c.end_offset));
    // Without this reset, the value left by the first call could satisfy the check after the
    // second.
    value = untouched;
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
}

// strtoul itself accepts a minus sign and negates the result in unsigned arithmetic, turning "-1"
// into ULONG_MAX; here even "-0" is refused.
TEST(parse_unsigned_number, minus_sign_is_invalid_and_stores_nothing) {
  for (const char* text : {"-1", " -1", "\n-0", "-18446744073709551616"}) {
    unsigned long value = untouched;
    EXPECT_EQ(parse_unsigned_number(text, nullptr, 0, &value), parse_invalid) << text;
    EXPECT_EQ(value, untouched) << text;
  }
}

TEST(parse_unsigned_number_death, base_out_of_range_is_a_programming_error) {
  unsigned long value = 0;
  EXPECT_DEATH(parse_unsigned_number("1", nullptr, 37, &value),
               "xstrtol:[0-9]+: .*Assertion .0 <= strtol_base && strtol_base <= 36. failed");
  EXPECT_DEATH(parse_unsigned_number("1", nullptr, -1, &value),
               "xstrtol:[0-9]+: .*Assertion .0 <= strtol_base && strtol_base <= 36. failed");
}

}  // namespace
