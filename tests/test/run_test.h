// Running our test program in the tests: a command line, its outcome,
// and the one diagnostic line it may print.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace test_program_tests {

// The words after the program name.
using words = std::vector<std::string>;

inline harness::run_spec test_spec(const words& args) {
  return harness::program_spec(harness::test_program(), args);
}

// "PROGRAM: message\n" as report_syntax_error writes it.
inline std::string diagnostic(const std::string& message,
                              const std::string& program = harness::test_program()) {
  return program + ": " + message + "\n";
}

// Renders a command line for failure messages.
inline std::string shown(const words& args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "] ";
  return text;
}

// Exit status and standard error of one run; standard output must stay
// empty and the program must not die from a signal.
inline void expect_outcome(const harness::run_spec& spec, int status, const std::string& err) {
  const harness::run_result r = harness::run(spec);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
}

// A command line with its expected status and, for status 2, the message.
struct outcome_case {
  words args;
  int status;
  std::string message = "";
};

inline void expect_cases(const std::vector<outcome_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    expect_outcome(test_spec(c.args), c.status, c.message.empty() ? "" : diagnostic(c.message));
  }
}

}  // namespace test_program_tests
