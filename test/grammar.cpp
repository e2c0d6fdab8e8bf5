// Expression grammar: the special rules for one to four arguments, the
// connectives -o and -a, negation, groups, and syntax errors.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/file_names.h"
#include "support/i18n.h"
#include "support/quote.h"
#include "test/evaluator.h"
#include "test/evaluator_internal.h"

char** args = nullptr;
int arg_count = 0;
int arg_pos = 1;

namespace {

// May end the process, each of the rules below: a syntax error; memory
// exhausted.
// The expression that starts at the cursor and spans n arguments (n >= 1).
bool evaluate_by_count(int n);
// The general grammar from the cursor on: disjunctions of conjunctions of
// primaries.
bool parse_expression();
bool parse_disjunction();
bool parse_conjunction();
bool parse_primary();
bool one_arg_test();
bool two_arg_test();
bool three_arg_test();

bool no_argument_remains() { return arg_pos >= arg_count; }
// At least k arguments from the cursor on.
bool arguments_remain(int k) { return arg_count - arg_pos >= k; }
bool is_word(const char* text, const char* word) { return strcmp(text, word) == 0; }
bool is_dash_pair(const char* text) { return text[0] == '-' && text[1] != '\0' && text[2] == '\0'; }

// May end the process: as report_syntax_error.
[[noreturn]] void fail_unary_operator_expected(const char* text) {
  report_syntax_error(_("%s: unary operator expected"), text);
}

// Cursor on a two-character argument starting with '-'.
// May end the process: no such operator, or its own syntax errors; memory
// exhausted.
bool unary_operator_or_fail() {
  const unary_operator* op = find_unary_operator(args[arg_pos]);
  if (op == nullptr) fail_unary_operator_expected(args[arg_pos]);
  return eval_unary(*op);
}

// Groups nest by recursion, and a command line can hold far more "(" than
// the stack has room for levels: past the room that is left, the program
// reports the nesting instead of overflowing its stack.
std::uintptr_t stack_start;
std::uintptr_t stack_budget;

std::uintptr_t frame_address() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// One past the highest byte of the argument and environment strings that
// lie above the first frame: exec puts them at the top of the stack.
std::uintptr_t strings_top() {
  std::uintptr_t top = stack_start;
  auto include = [&top](const char* text) {
    const auto end = reinterpret_cast<std::uintptr_t>(text) + strlen(text) + 1;
    if (end > top) top = end;
  };
  for (int i = 0; i < arg_count; ++i) include(args[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) include(*entry);
  return top;
}

// May end the process: nesting deeper than the stack has room for.
void check_nesting_room() {
  // Shallow nesting needs no further look; this much stack is always there.
  constexpr std::uintptr_t always_enough = 64 * 1024;
  const std::uintptr_t here = frame_address();
  if (here > stack_start || stack_start - here < always_enough) return;
  const std::uintptr_t used = stack_start - here;
  if (stack_budget == 0) {
    // Keep a margin for the program's file name above the strings and
    // for the calls that report the error.
    constexpr rlim_t unlimited_stand_in = rlim_t{256} << 20;
    rlimit limit{};
    rlim_t size = getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : 0;
    if (size == RLIM_INFINITY || size > unlimited_stand_in) size = unlimited_stand_in;
    const rlim_t taken = strings_top() - stack_start + always_enough;
    stack_budget = size > taken + always_enough ? size - taken : always_enough;
  }
  if (used > stack_budget) report_syntax_error("%s", _("expression nested too deeply"));
}

// Cursor on "(": the group and its closing ")".
// May end the process: a syntax error; memory exhausted.
bool parse_group() {
  check_nesting_room();
  ++arg_pos;
  if (no_argument_remains()) fail_missing_argument();
  // Only the four arguments after the first inner one are looked at for
  // ")"; a group that closes further away spans everything that remains.
  int k = 1;
  while (arg_pos + k < arg_count && !is_word(args[arg_pos + k], ")")) {
    if (k == 4) {
      k = arg_count - arg_pos;
      break;
    }
    ++k;
  }
  const bool value = evaluate_by_count(k);
  if (no_argument_remains()) report_syntax_error("%s", _("')' expected"));
  if (!is_word(args[arg_pos], ")")) report_syntax_error(_("')' expected, found %s"), args[arg_pos]);
  ++arg_pos;
  return value;
}

bool evaluate_by_count(int n) {
  switch (n) {
    case 1: return one_arg_test();
    case 2: return two_arg_test();
    case 3: return three_arg_test();
    case 4:
      if (is_word(args[arg_pos], "!")) {
        ++arg_pos;
        return !three_arg_test();
      }
      if (is_word(args[arg_pos], "(") && is_word(args[arg_pos + 3], ")")) {
        ++arg_pos;
        const bool value = two_arg_test();
        ++arg_pos;
        return value;
      }
      break;
    default: break;
  }
  return parse_expression();
}

bool one_arg_test() {
  const bool value = args[arg_pos][0] != '\0';
  ++arg_pos;
  return value;
}

bool two_arg_test() {
  if (is_word(args[arg_pos], "!")) {
    ++arg_pos;
    return !one_arg_test();
  }
  if (is_dash_pair(args[arg_pos])) return unary_operator_or_fail();
  fail_missing_argument();
}

bool three_arg_test() {
  const char* middle = args[arg_pos + 1];
  if (const binary_operator* op = find_binary_operator(middle)) return eval_binary(*op, false);
  if (is_word(args[arg_pos], "!")) {
    ++arg_pos;
    return !two_arg_test();
  }
  if (is_word(args[arg_pos], "(") && is_word(args[arg_pos + 2], ")")) {
    ++arg_pos;
    const bool value = one_arg_test();
    ++arg_pos;
    return value;
  }
  if (is_word(middle, "-a") || is_word(middle, "-o")) return parse_expression();
  report_syntax_error(_("%s: binary operator expected"), middle);
}

bool parse_expression() {
  if (no_argument_remains()) fail_missing_argument();
  return parse_disjunction();
}

// Both connectives evaluate every operand: an invalid operand after a
// decided result is still an error.
bool parse_disjunction() {
  bool value = false;
  for (;;) {
    value = parse_conjunction() || value;
    if (no_argument_remains() || !is_word(args[arg_pos], "-o")) return value;
    ++arg_pos;
  }
}

bool parse_conjunction() {
  bool value = true;
  for (;;) {
    value = parse_primary() && value;
    if (no_argument_remains() || !is_word(args[arg_pos], "-a")) return value;
    ++arg_pos;
  }
}

// The operator of a comparison whose left operand is -l STRING at the
// cursor, or null.
const binary_operator* left_length_comparison() {
  if (!arguments_remain(4) || !is_word(args[arg_pos], "-l")) return nullptr;
  return find_binary_operator(args[arg_pos + 2]);
}

// The operator of a comparison whose left operand is at the cursor, or null.
const binary_operator* comparison_at_cursor() {
  if (!arguments_remain(3)) return nullptr;
  return find_binary_operator(args[arg_pos + 1]);
}

bool parse_primary() {
  if (no_argument_remains()) fail_missing_argument();
  bool negate = false;
  while (is_word(args[arg_pos], "!")) {
    ++arg_pos;
    if (no_argument_remains()) fail_missing_argument();
    negate = !negate;
  }
  bool value;
  if (is_word(args[arg_pos], "(")) {
    value = parse_group();
  } else if (const binary_operator* after_length = left_length_comparison()) {
    value = eval_binary(*after_length, true);
  } else if (const binary_operator* after_operand = comparison_at_cursor()) {
    value = eval_binary(*after_operand, false);
  } else if (is_dash_pair(args[arg_pos])) {
    value = unary_operator_or_fail();
  } else {
    value = one_arg_test();
  }
  return negate ? !value : value;
}

}  // namespace

void (*leave_after_syntax_error)(int status) = exit;

void report_syntax_error(const char* format, ...) {
  fprintf(stderr, "%s: ", args[0]);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
  leave_after_syntax_error(test_error_status);
  abort();
}

void fail_missing_argument() {
  report_syntax_error(_("missing argument after %s"), quote_arg(args[arg_count - 1]));
}

bool invoked_as_bracket(const char* argv0) {
  if (argv0 == nullptr) return false;
  const char* name = final_component(argv0);
  const std::size_t length = strlen(name);
  return length != 0 && name[length - 1] == '[';
}

bool evaluate_test_arguments(int argc, char** argv, bool closing_bracket) {
  args = argv;
  arg_count = argc;
  stack_start = frame_address();
  arg_pos = 1;
  if (closing_bracket) {
    if (arg_count < 2 || !is_word(args[arg_count - 1], "]")) {
      // The quoted "]" that the "[" form must end with.
      report_syntax_error(_("missing %s"), quote_arg("]"));
    }
    --arg_count;
  }
  if (arg_count <= 1) return false;
  const bool value = evaluate_by_count(arg_count - 1);
  if (arg_pos != arg_count) report_syntax_error(_("extra argument %s"), quote_arg(args[arg_pos]));
  return value;
}
