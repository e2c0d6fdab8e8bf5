// The integer-text helpers in-process, against machine arithmetic on many
// generated operands: signs, minus zero, leading zeros and trailing blanks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "test/integer_texts.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// The text of value with extra leading zeros, a "-" for minus zero, and
// trailing blanks, as validate_integer hands such texts on.
std::string integer_text(std::int64_t value, std::mt19937_64& random) {
  std::string digits = std::to_string(value < 0 ? -static_cast<std::uint64_t>(value)
                                                : static_cast<std::uint64_t>(value));
  digits.insert(0, random() % 4 == 0 ? random() % 30 : 0, '0');
  std::string text = value < 0 || (value == 0 && random() % 2 == 0) ? "-" + digits : digits;
  if (random() % 4 == 0) text += random() % 2 ? " " : " \t";
  return text;
}

TEST(compare_integer_texts, agrees_with_machine_comparison) {
  std::mt19937_64 random(20261222);
  std::uniform_int_distribution<std::int64_t> small(-30, 30);
  for (int i = 0; i < 200000; ++i) {
    // Small values collide often (equal numbers, zeros); large ones reach
    // the 64-bit limits.
    const std::int64_t a = i % 2 ? small(random) : static_cast<std::int64_t>(random());
    const std::int64_t b = i % 3 ? small(random) : static_cast<std::int64_t>(random());
    const std::string ta = integer_text(a, random);
    const std::string tb = integer_text(b, random);
    const int expected = a < b ? -1 : a > b ? 1 : 0;
    ASSERT_EQ(sign(compare_integer_texts(ta.c_str(), tb.c_str())), expected)
        << "[" << ta << "] [" << tb << "]";
  }
}

TEST(validate_integer, returns_the_start_of_the_number) {
  const struct {
    const char* text;
    const char* number;
  } cases[] = {
      {"5", "5"}, {" \t+5 ", "5 "}, {"-0", "-0"}, {"\t-12\t", "-12\t"}, {"+007", "007"},
  };
  for (const auto& c : cases) EXPECT_STREQ(validate_integer(c.text), c.number) << c.text;
}

TEST(length_to_text, writes_every_digit_at_the_end) {
  char buffer[length_text_size];
  EXPECT_STREQ(length_to_text(0, buffer), "0");
  EXPECT_STREQ(length_to_text(1000, buffer), "1000");
  const char* text = length_to_text(UINT64_MAX, buffer);
  EXPECT_STREQ(text, "18446744073709551615");
  EXPECT_EQ(text, buffer);
}

}  // namespace
