// Runs the condition evaluator in-process on fuzzed command lines (one
// argument per line of the input). A syntax error jumps back here instead
// of ending the process. Checks that every run ends in true, false or one
// reported syntax error, that a second run of the same arguments agrees
// (the parser state is process-wide), that the "[" form with a closing
// "]" agrees with the plain form, and the fixed meaning of the short
// forms: one argument, "!" with one argument, and string comparisons.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "test/evaluator.h"

namespace {

std::jmp_buf back_to_fuzzer;

[[noreturn]] void jump_back(int status) { std::longjmp(back_to_fuzzer, status + 1); }

struct outcome {
  int status;           // 0 true, 1 false, 2 syntax error
  std::string message;  // what went to standard error
};

// The evaluator writes its syntax errors to stderr; they are captured in
// memory for the run.
// With closing_bracket the words run as "[ WORDS... ]".
outcome evaluate(std::vector<std::string>& words, bool closing_bracket = false) {
  std::vector<char*> argv;
  static char program[] = "test";
  static char bracket_program[] = "[";
  static char closing[] = "]";
  argv.push_back(closing_bracket ? bracket_program : program);
  for (std::string& w : words) argv.push_back(w.data());
  if (closing_bracket) argv.push_back(closing);
  argv.push_back(nullptr);

  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* capture = open_memstream(&text, &length);
  FUZZ_CHECK(capture != nullptr);
  std::FILE* saved_stderr = stderr;
  stderr = capture;

  // Volatile: read again after the jump.
  volatile int status = -1;
  int jumped = setjmp(back_to_fuzzer);
  if (jumped == 0) {
    status = evaluate_test_arguments(static_cast<int>(argv.size() - 1), argv.data(),
                                     closing_bracket)
                 ? 0
                 : 1;
  } else {
    status = jumped - 1;
  }
  stderr = saved_stderr;
  std::fclose(capture);
  outcome result{status, std::string(text, length)};
  std::free(text);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  leave_after_syntax_error = jump_back;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string input(reinterpret_cast<const char*>(data), size);
  // An argument cannot hold a NUL byte.
  for (char& c : input)
    if (c == '\0') c = ' ';
  std::size_t start = 0;
  while (start <= input.size() && !input.empty()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    words.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string> copy = words;
  std::vector<std::string> bracketed = words;
  outcome first = evaluate(words);
  outcome second = evaluate(copy);
  outcome closed = evaluate(bracketed, true);

  FUZZ_CHECK(first.status >= 0 && first.status <= 2);
  FUZZ_CHECK(first.status == second.status && first.message == second.message);
  if (first.status == 2) {
    // One line: the program name, then the reason.
    FUZZ_CHECK(first.message.rfind("test: ", 0) == 0);
    FUZZ_CHECK(first.message.find('\n') == first.message.size() - 1);
  } else {
    FUZZ_CHECK(first.message.empty());
  }
  // The same outcome and message; only the program name differs.
  FUZZ_CHECK(closed.status == first.status);
  if (first.status == 2) {
    FUZZ_CHECK(closed.message == "[: " + first.message.substr(6));
  } else {
    FUZZ_CHECK(closed.message.empty());
  }

  const std::vector<std::string>& w = copy;
  if (w.empty()) FUZZ_CHECK(first.status == 1);
  if (w.size() == 1) FUZZ_CHECK(first.status == (w[0].empty() ? 1 : 0));
  if (w.size() == 2 && w[0] == "!") FUZZ_CHECK(first.status == (w[1].empty() ? 0 : 1));
  if (w.size() == 3 && w[1] == "=") FUZZ_CHECK(first.status == (w[0] == w[2] ? 0 : 1));
  if (w.size() == 3 && w[1] == "!=") FUZZ_CHECK(first.status == (w[0] != w[2] ? 0 : 1));
  return 0;
}
