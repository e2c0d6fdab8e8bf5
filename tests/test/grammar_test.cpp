// The expression grammar through the built program: the rules for one to
// four arguments, connectives, negation, groups and every syntax error.
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_test.h"

namespace test_program_tests {
namespace {

TEST(test_grammar, one_to_four_argument_rules) {
  expect_cases({
      {{}, 1},
      {{""}, 1},
      // One argument is a string, whatever it says.
      {{"x"}, 0},
      {{"-n"}, 0},
      {{"-z"}, 0},
      {{"!"}, 0},
      {{"("}, 0},
      {{"-"}, 0},
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"]"}, 0},
      {{"!", "x"}, 1},
      {{"!", ""}, 0},
      {{"-z", ""}, 0},
      {{"-z", "x"}, 1},
      {{"-n", ""}, 1},
      {{"-n", "x"}, 0},
      // A binary operator in the middle comes before "!" and groups.
      {{"!", "=", "x"}, 1},
      {{"!", "=", "!"}, 0},
      {{"(", "=", "("}, 0},
      {{"-n", "=", "-n"}, 0},
      {{"(", ")", ")"}, 0},
      {{"(", "", ")"}, 1},
      {{"!", "-z", "x"}, 0},
      {{"!", "!", "x"}, 0},
      {{"!", "!", ""}, 1},
      {{"!", "a", "=", "a"}, 1},
      {{"(", "-n", "", ")"}, 1},
      {{"(", "!", "", ")"}, 0},
      {{"a", "!=", "b"}, 0},
      {{"a", "!=", "a"}, 1},
      {{"a", "=", "a"}, 0},
      {{"a", "=", "ab"}, 1},
      // == is no operator, so three words form no expression.
      {{"a", "==", "a"}, 2, "==: binary operator expected"},
  });
}

TEST(test_grammar, connectives_precedence_and_negation) {
  expect_cases({
      {{"x", "-a", "y"}, 0},
      {{"x", "-a", ""}, 1},
      {{"", "-o", "y"}, 0},
      {{"", "-o", ""}, 1},
      // -a binds tighter than -o on either side.
      {{"x", "-o", "x", "-a", ""}, 0},
      {{"", "-a", "x", "-o", "x"}, 0},
      {{"", "-o", "x", "-a", ""}, 1},
      // "!" negates a whole primary: a comparison or a group.
      {{"!", "a", "=", "b", "-a", "x"}, 0},
      {{"!", "(", "", "-o", "x", ")"}, 1},
      {{"!", "!", "!", "(", "", "-o", "x", ")"}, 1},
      {{"!", "!", "(", "", "-o", "x", ")"}, 0},
      {{"(", "x", ")", "-a", "(", "", ")"}, 1},
      {{"x", "-a", "(", "", "-o", "y", ")"}, 0},
      // In a longer expression -l, a lone "-" and longer dashed words are
      // plain strings.
      {{"-", "-a", "--x", "-a", "-ab"}, 0},
      // Both sides of a connective are always evaluated: an invalid
      // integer after a decided result is still an error.
      {{"1", "-eq", "1", "-o", "x", "-eq", "1"}, 2, "invalid integer `x'"},
      {{"", "-a", "y", "-eq", "1"}, 2, "invalid integer `y'"},
  });
}

TEST(test_grammar, groups) {
  std::vector<std::string> nested;
  // Three-word levels keep every ")" within the look-ahead of its group.
  for (int i = 0; i < 1000; ++i) nested.insert(nested.end(), {"(", "x", "-a"});
  nested.push_back("");
  nested.insert(nested.end(), 1000, ")");
  std::vector<std::string> nested_true = nested;
  nested_true[3000] = "x";
  expect_cases({
      {{"(", "x", "-a", "y", ")"}, 0},
      {{"(", "x", "-a", "", ")"}, 1},
      {nested, 1},
      {nested_true, 0},
      // Four inner words are read by the four-word rule: "!" before the
      // comparison "! = x" (the general grammar would stop at "x").
      {{"(", "!", "!", "=", "x", ")"}, 0},
      {{"(", "!", "!", "=", "!", ")"}, 1},
      // The ")" lies beyond the look-ahead, so the group spans the rest,
      // stops after a, and finds b where ")" belongs.
      {{"(", "a", "b", "c", "d", "e", ")"}, 2, "')' expected, found b"},
      {{"(", "x", "-a", "y", "-a", "z"}, 2, "')' expected"},
      {{"(", "x", ")", "y"}, 2, "extra argument `y'"},
  });
}

TEST(test_grammar, syntax_errors_name_the_right_argument) {
  expect_cases({
      {{"x", "-a", "-n"}, 2, "missing argument after `-n'"},
      {{"-q", "x"}, 2, "-q: unary operator expected"},
      {{"--", "x"}, 2, "--: unary operator expected"},
      // N and o are no unary operators.
      {{"-N", "x"}, 2, "-N: unary operator expected"},
      {{"-o", "x"}, 2, "-o: unary operator expected"},
      {{"x", "-a", "-N", "y"}, 2, "-N: unary operator expected"},
      {{"a", "b"}, 2, "missing argument after `b'"},
      {{"(", "a"}, 2, "missing argument after `a'"},
      {{"a", "b", "c"}, 2, "b: binary operator expected"},
      {{"x", "-a", "y", "-a"}, 2, "missing argument after `-a'"},
      {{"x", "-o"}, 2, "missing argument after `-o'"},
      {{"x", "-a", "("}, 2, "missing argument after `('"},
      {{"!", "!", "!", "!", "!"}, 2, "missing argument after `!'"},
      {{"!", "!", "!", "!", "!", "!"}, 2, "missing argument after `!'"},
      {{"a", "=", "b", "c"}, 2, "extra argument `c'"},
      {{"x", "-n", "y", "z"}, 2, "extra argument `-n'"},
      // Quoted arguments are escaped; the unquoted ones are printed as
      // they are, never used as a format.
      {{"a", "=", "b", "it's"}, 2, "extra argument `it\\'s'"},
      {{"a", "=", "b", "tab\there"}, 2, "extra argument `tab\\there'"},
      {{"a", "tab\tthere"}, 2, "missing argument after `tab\\tthere'"},
      {{"-%", "x"}, 2, "-%: unary operator expected"},
      {{"a", "%s%n", "c"}, 2, "%s%n: binary operator expected"},
  });
}

// The program name in a message is argv[0] exactly as it was given.
TEST(test_grammar, messages_start_with_the_name_as_invoked) {
  const std::string program = harness::test_program();
  const std::string dir = program.substr(0, program.rfind('/'));
  struct name_case {
    std::string argv0;
    std::string cwd;
  };
  for (const auto& c : std::vector<name_case>{
           {"./test", dir},
           {"../bin/./test", dir},
           {"odd name %s%n", ""},
       }) {
    SCOPED_TRACE(c.argv0);
    harness::run_spec spec = test_spec({"a", "=", "b", "c"});
    spec.argv[0] = c.argv0;
    spec.cwd = c.cwd;
    expect_outcome(spec, 2, c.argv0 + ": extra argument `c'\n");
  }
}

// Groups nest by recursion; a command line of more "(" than the stack
// can hold levels for is an error, not a crash.
TEST(test_grammar, nesting_beyond_the_stack_is_reported) {
  // The program sizes its room from the stack limit it inherits: pin that
  // to 8 MiB, or a raised or unlimited limit lets all these levels fit.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  rlimit pinned = saved;
  pinned.rlim_cur = rlim_t{8} << 20;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < pinned.rlim_cur)
    pinned.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &pinned), 0);
  const std::vector<std::string> opens(150000, "(");
  expect_outcome(test_spec(opens), 2, diagnostic("expression nested too deeply"));
  EXPECT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
}

TEST(test_grammar, standard_output_that_cannot_be_written_is_not_used) {
  for (const auto mode : {harness::output_kind::closed, harness::output_kind::full_device}) {
    harness::run_spec spec = test_spec({"x"});
    spec.output_mode = mode;
    const harness::run_result r = harness::run(spec);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace test_program_tests
