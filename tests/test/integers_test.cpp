// Integer comparisons of any length, -l lengths, and -t.
#include <string>
#include <vector>

#include "run_test.h"

namespace test_program_tests {
namespace {

// Runs the test program from its command line and checks the exit status and standard error: 0
// when the expression holds, 1 when it does not, 2 with one diagnostic when it is refused. Most
// tables go through expect_cases, which runs each row and compares the outcome; the terminal table
// builds its own runs because its rows also choose the standard input. No row depends on another,
// so rows can be added or moved freely.
TEST(test_integers, compare_exactly_at_any_length) {
  // Thirty digits, while 64-bit integers stop at twenty. The two values differ only in the last
  // digit, so a comparison that clamped them or went through a double would call them equal.
  const std::string big = "123456789012345678901234567890";
  const std::string big_plus_one = "123456789012345678901234567891";
  expect_cases({
      // Numeric, not textual, order.
      {{"10", "-gt", "9"}, 0},
      {{"9", "-lt", "10"}, 0},
      {{big, "-gt", "1"}, 0},
      {{"1", "-gt", big}, 1},
      {{big_plus_one, "-gt", big}, 0},
      {{big, "-ge", big_plus_one}, 1},
      {{"-" + big_plus_one, "-lt", "-" + big}, 0},
      {{"-" + big, "-lt", "-" + big_plus_one}, 1},
      // Past the 64-bit limits nothing wraps.
      {{"18446744073709551616", "-gt", "18446744073709551615"}, 0},
      {{"-9223372036854775809", "-lt", "-9223372036854775808"}, 0},
      {{"00000000000000000000000000018446744073709551616", "-eq", "18446744073709551616"}, 0},
      {{"-5", "-lt", "-40"}, 1},
      {{"-40", "-lt", "-5"}, 0},
      {{"-1", "-lt", "0"}, 0},
      {{"0", "-gt", "-1"}, 0},
      {{"-0", "-gt", "-1"}, 0},
      {{"-1", "-lt", "1"}, 0},
      // Minus zero is zero.
      {{"-0", "-eq", "0"}, 0},
      {{"0", "-eq", "-000"}, 0},
      {{"-0", "-lt", "0"}, 1},
      {{"-0", "-gt", "0"}, 1},
      {{"007", "-eq", "7"}, 0},
      {{"+5", "-eq", "5"}, 0},
      {{" \t5 \t", "-eq", "5"}, 0},
      {{"5", "-eq", "  +5"}, 0},
      // Each operator on less, equal and greater.
      {{"4", "-lt", "5"}, 0}, {{"5", "-lt", "5"}, 1}, {{"6", "-lt", "5"}, 1},
      {{"4", "-le", "5"}, 0}, {{"5", "-le", "5"}, 0}, {{"6", "-le", "5"}, 1},
      {{"4", "-gt", "5"}, 1}, {{"5", "-gt", "5"}, 1}, {{"6", "-gt", "5"}, 0},
      {{"4", "-ge", "5"}, 1}, {{"5", "-ge", "5"}, 0}, {{"6", "-ge", "5"}, 0},
      {{"4", "-eq", "5"}, 1}, {{"5", "-eq", "5"}, 0},
      {{"4", "-ne", "5"}, 0}, {{"5", "-ne", "5"}, 1},
  });
}

// The message must quote the operand untrimmed, so a lone blank shows up between the quotes. A
// newline is expected as the two characters backslash and n, which keeps the diagnostic on one
// line.
TEST(test_integers, invalid_operands_are_named_as_written) {
  expect_cases({
      {{"5x", "-eq", "5"}, 2, "invalid integer `5x'"},
      {{"", "-eq", "0"}, 2, "invalid integer `'"},
      {{" ", "-eq", "0"}, 2, "invalid integer ` '"},
      {{"0x10", "-eq", "16"}, 2, "invalid integer `0x10'"},
      {{"+-5", "-eq", "5"}, 2, "invalid integer `+-5'"},
      {{"-+5", "-eq", "5"}, 2, "invalid integer `-+5'"},
      {{"-", "-eq", "0"}, 2, "invalid integer `-'"},
      {{"+", "-eq", "0"}, 2, "invalid integer `+'"},
      {{"5 5", "-eq", "5"}, 2, "invalid integer `5 5'"},
      {{"1.5", "-eq", "1"}, 2, "invalid integer `1.5'"},
      // A newline is white space but not a blank.
      {{"5\n", "-eq", "5"}, 2, "invalid integer `5\\n'"},
      {{"\n5", "-eq", "5"}, 2, "invalid integer `\\n5'"},
      // The left operand is validated first.
      {{"x", "-eq", "y"}, 2, "invalid integer `x'"},
      {{"5", "-eq", "y"}, 2, "invalid integer `y'"},
      {{"-l", "-eq", "2"}, 2, "invalid integer `-l'"},
  });
}

// A length takes two words, -l and its string, on either side of the operator. The rows with -a
// check that parsing resumes at the right word: in the one ending in -l abc, 4 is compared with 3.
TEST(test_integers, lengths_stand_for_integers) {
  expect_cases({
      {{"-l", "abc", "-eq", "3"}, 0},
      {{"3", "-eq", "-l", "abc"}, 0},
      {{"-l", "", "-eq", "0"}, 0},
      {{"-l", "abc", "-lt", "-l", "abcd"}, 0},
      {{"-l", "abcd", "-lt", "-l", "abc"}, 1},
      // Bytes, not characters.
      {{"-l", "\xc3\xa9", "-eq", "2"}, 0},
      {{"-l", "abc", "-eq", "3", "-a", "x"}, 0},
      {{"x", "-a", "4", "-gt", "-l", "abc"}, 0},
      {{"-l", "abc", "-eq", "x"}, 2, "invalid integer `x'"},
      // "=" and "!=" compare the STRING of a -l operand, not a length.
      {{"-l", "abc", "=", "abc"}, 0},
      {{"-l", "abc", "=", "3"}, 1},
      {{"abc", "=", "-l", "abc"}, 0},
      {{"3", "=", "-l", "abc"}, 1},
      {{"-l", "ab", "=", "-l", "ab"}, 0},
      {{"-l", "ab", "!=", "-l", "ab"}, 1},
      // With nothing after it, -l is the right operand itself.
      {{"x", "=", "-l"}, 1},
      {{"-l", "=", "-l"}, 0},
  });
}

// Each operator gets -l once on the left and once on the right, so accepting it on one side alone
// fails a row. Status 2 keeps a refusal apart from a comparison that is merely false.
TEST(test_integers, file_comparisons_refuse_lengths) {
  expect_cases({
      {{"-l", "a", "-nt", "b"}, 2, "-nt does not accept -l"},
      {{"a", "-nt", "-l", "b"}, 2, "-nt does not accept -l"},
      {{"-l", "a", "-ot", "b"}, 2, "-ot does not accept -l"},
      {{"a", "-ot", "-l", "b"}, 2, "-ot does not accept -l"},
      {{"-l", "a", "-ef", "b"}, 2, "-ef does not accept -l"},
      {{"a", "-ef", "-l", "b"}, 2, "-ef does not accept -l"},
  });
}

// The out-of-range rows use a terminal as input on purpose: 4294967296 is 2 to the 32nd, so cut to
// 32 bits it would become descriptor 0 and wrongly yield status 0.
TEST(test_integers, terminal_descriptors) {
  struct terminal_case {
    words args;
    harness::input_kind input;
    int status;
    // Rows that expect no diagnostic leave this out.
    std::string message = "";
  };
  using harness::input_kind;
  for (const auto& c : std::vector<terminal_case>{
           {{"-t", "0"}, input_kind::terminal, 0},
           {{"-t", " +0 "}, input_kind::terminal, 0},
           {{"-t", "-0"}, input_kind::terminal, 0},
           {{"-t", "0"}, input_kind::null_device, 1},
           {{"-t", "0"}, input_kind::closed, 1},
           // Standard output is a pipe here.
           {{"-t", "1"}, input_kind::terminal, 1},
           {{"-t", "-1"}, input_kind::terminal, 1},
           // Out of int range, however long: false, not wrapped onto 0.
           {{"-t", "12345678901"}, input_kind::terminal, 1},
           {{"-t", "4294967296"}, input_kind::terminal, 1},
           {{"-t", "-4294967296"}, input_kind::terminal, 1},
           {{"-t", "18446744073709551616"}, input_kind::terminal, 1},
           {{"-t", "x"}, input_kind::terminal, 2, "invalid integer `x'"},
           {{"-t", ""}, input_kind::terminal, 2, "invalid integer `'"},
           {{"x", "-a", "-t"}, input_kind::terminal, 2, "missing argument after `-t'"},
       }) {
    // The trace shows the arguments but not the input kind, so the three rows with plain "-t" "0"
    // look alike in a failure.
    SCOPED_TRACE(shown(c.args));
    harness::run_spec spec = test_spec(c.args);
    // Must be set before expect_outcome, which starts the program from this spec.
    spec.input_mode = c.input;
    // An empty message has to stay empty, since diagnostic would turn it into a line with the
    // program name.
    expect_outcome(spec, c.status, c.message.empty() ? "" : diagnostic(c.message));
  }
}

}  // namespace
}  // namespace test_program_tests
