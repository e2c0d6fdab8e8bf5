// The program invoked as "[": the closing "]" it requires, and that the
// expression before it means exactly what it means to test.
#include <string>
#include <vector>

#include "run_test.h"

namespace test_program_tests {
namespace {

harness::run_spec bracket_spec(const words& args, const std::string& argv0 = "[") {
  harness::run_spec spec = test_spec(args);
  spec.argv[0] = argv0;
  return spec;
}

TEST(bracket, an_expression_before_the_closing_bracket_means_what_it_means_to_test) {
  const std::vector<outcome_case> cases = {
      {{"x"}, 0},
      {{""}, 1},
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"!", "x"}, 1},
      {{"-n", ""}, 1},
      {{"-d", "/"}, 0},
      {{"-f", "/"}, 1},
      {{"a", "=", "a"}, 0},
      {{"]", "=", "]"}, 0},
      {{"10", "-gt", "9"}, 0},
      {{"(", "x", ")"}, 0},
      {{"!", "!", "=", "x"}, 0},
      {{"x", "-a", ""}, 1},
      {{"!", "(", "", "-o", "x", ")"}, 1},
      // The "]" is no operand: the arguments before it run out.
      {{"x", "-a"}, 2, "missing argument after `-a'"},
      {{"a", "b"}, 2, "missing argument after `b'"},
      {{"a", "=", "b", "c"}, 2, "extra argument `c'"},
      {{"(", "x"}, 2, "missing argument after `x'"},
      {{"1", "-eq", "x"}, 2, "invalid integer `x'"},
      {{"-q", "x"}, 2, "-q: unary operator expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    harness::run_spec plain = test_spec(c.args);
    plain.argv[0] = "test";
    const harness::run_result r = harness::run(plain);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.message.empty() ? "" : "test: " + c.message + "\n");
    words closed = c.args;
    closed.push_back("]");
    expect_outcome(bracket_spec(closed), r.exit_status,
                   c.message.empty() ? "" : "[: " + c.message + "\n");
  }
}

TEST(bracket, a_missing_closing_bracket_is_a_syntax_error) {
  for (const words& args : std::vector<words>{
           {},
           {"x"},
           {"a", "=", "b"},
           {"x", "]", "y"},
           {"--help"},
           {"--version"},
           {"]", "x"},
       }) {
    SCOPED_TRACE(shown(args));
    expect_outcome(bracket_spec(args), 2, "[: missing `]'\n");
  }
  // "]" alone closes an empty expression; "] ]" closes the string "]".
  expect_outcome(bracket_spec({"]"}), 1, "");
  expect_outcome(bracket_spec({"]", "]"}), 0, "");
}

// Only the last component of the name as invoked counts, whatever comes
// before "[" in it.
TEST(bracket, the_name_as_invoked_decides) {
  for (const std::string& argv0 : std::vector<std::string>{"[", "./[", "qs-[", "/usr/bin/["}) {
    SCOPED_TRACE(argv0);
    expect_outcome(bracket_spec({"x"}, argv0), 2, argv0 + ": missing `]'\n");
    expect_outcome(bracket_spec({"x", "]"}, argv0), 0, "");
  }
  for (const std::string& argv0 : std::vector<std::string>{"test", "[x", "[.d/test"}) {
    SCOPED_TRACE(argv0);
    expect_outcome(bracket_spec({"x"}, argv0), 0, "");
    expect_outcome(bracket_spec({"x", "]"}, argv0), 2, argv0 + ": missing argument after `]'\n");
  }
}

}  // namespace
}  // namespace test_program_tests
