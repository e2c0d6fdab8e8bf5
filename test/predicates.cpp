// The operators: string, file, terminal, integer and file-time tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/assertion.h"
#include "support/file_identity.h"
#include "support/i18n.h"
#include "support/quote.h"
#include "test/evaluator_internal.h"
#include "test/integer_texts.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return isblank(static_cast<unsigned char>(c)) != 0; }

bool has_nonzero_digit(const char* text) {
  for (; is_digit(*text); ++text) {
    if (*text != '0') return true;
  }
  return false;
}

std::size_t count_digits(const char* text) {
  std::size_t n = 0;
  while (is_digit(text[n])) ++n;
  return n;
}

// Two unsigned digit strings of any length.
int compare_magnitudes(const char* a, const char* b) {
  while (*a == '0') ++a;
  while (*b == '0') ++b;
  while (is_digit(*a) && *a == *b) {
    ++a;
    ++b;
  }
  const std::size_t a_digits = count_digits(a);
  const std::size_t b_digits = count_digits(b);
  if (a_digits != b_digits) return a_digits < b_digits ? -1 : 1;
  if (a_digits == 0) return 0;
  return *a - *b;
}

bool stat_ok(const char* file, struct stat* st) { return stat(file, st) == 0; }

bool is_type(const char* file, mode_t type) {
  struct stat st;
  return stat_ok(file, &st) && (st.st_mode & S_IFMT) == type;
}

bool has_bit(const char* file, mode_t bit) {
  struct stat st;
  return stat_ok(file, &st) && (st.st_mode & bit) != 0;
}

// The largest descriptor number -t accepts: the largest 32-bit int, kept
// where int is wider so that a larger number still makes the test false.
constexpr long largest_32_bit_int = std::numeric_limits<std::int32_t>::max();

// May end the process: an operand that is no integer; memory exhausted.
bool is_terminal(const char* operand) {
  const char* number = validate_integer(operand);
  errno = 0;
  const long fd = strtol(number, nullptr, 10);
  if (errno != 0 || fd < 0 || fd > largest_32_bit_int) return false;
  return isatty(static_cast<int>(fd)) != 0;
}

// Signed seconds first; equal seconds are ordered by the nanoseconds.
int compare_times(std::time_t a_sec, long a_nsec, std::time_t b_sec, long b_nsec) {
  if (a_sec != b_sec) return a_sec < b_sec ? -1 : 1;
  return a_nsec < b_nsec ? -1 : a_nsec > b_nsec ? 1 : 0;
}

// -nt when newer, -ot otherwise. A missing file is older than any
// existing one; two missing files are in no order.
bool compare_file_times(const char* left, const char* right, bool newer) {
  std::time_t left_sec = 0, right_sec = 0;
  long left_nsec = 0, right_nsec = 0;
  const bool left_exists = modification_time(left, &left_sec, &left_nsec);
  const bool right_exists = modification_time(right, &right_sec, &right_nsec);
  if (newer) {
    return left_exists &&
           (!right_exists || compare_times(left_sec, left_nsec, right_sec, right_nsec) > 0);
  }
  return right_exists &&
         (!left_exists || compare_times(left_sec, left_nsec, right_sec, right_nsec) < 0);
}

bool same_file(const char* left, const char* right) {
  struct stat left_st, right_st;
  return stat_ok(left, &left_st) && stat_ok(right, &right_st) && same_inode(left_st, right_st);
}

// The comparison's outcome is one of those that make op true.
bool integers_in_order(const binary_operator& op, const char* left, const char* right) {
  const int cmp = compare_integer_texts(left, right);
  const integer_order order = cmp < 0 ? order_less : cmp == 0 ? order_equal : order_greater;
  return (op.true_orders & order) != 0;
}

}  // namespace

bool eval_unary(const unary_operator& op) {
  if (arg_pos + 1 >= arg_count) fail_missing_argument();
  arg_pos += 2;
  const char* operand = args[arg_pos - 1];
  struct stat st;
  switch (op.test) {
    case unary_nonempty_string: return operand[0] != '\0';
    case unary_empty_string: return operand[0] == '\0';
    case unary_exists: return stat_ok(operand, &st);
    case unary_file_type: return is_type(operand, op.detail);
    case unary_symbolic_link: return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
    case unary_mode_bit: return has_bit(operand, op.detail);
    case unary_nonempty_file: return stat_ok(operand, &st) && st.st_size > 0;
    case unary_access: return eaccess(operand, static_cast<int>(op.detail)) == 0;
    case unary_owned_by_user: return stat_ok(operand, &st) && st.st_uid == geteuid();
    case unary_owned_by_group: return stat_ok(operand, &st) && st.st_gid == getegid();
    case unary_terminal: return is_terminal(operand);
  }
  module_assert("test", !"unary operator with an evaluation");
  return false;
}

bool eval_binary(const binary_operator& op, bool left_is_length) {
  if (left_is_length) ++arg_pos;
  const int at = arg_pos + 1;
  const bool right_is_length = at < arg_count - 2 && strcmp(args[at + 1], "-l") == 0;
  if (right_is_length) ++arg_pos;
  const char* left = args[at - 1];
  // The operand after the operator, or the STRING after its -l.
  const char* right = args[right_is_length ? at + 2 : at + 1];
  const bool has_length = left_is_length || right_is_length;

  switch (op.test) {
    case binary_strings_equal:
    case binary_strings_differ:
      // String comparisons use no length: an operand written -l STRING
      // compares STRING itself.
      arg_pos += 3;
      return (strcmp(left, right) == 0) == (op.test == binary_strings_equal);
    case binary_newer:
    case binary_older:
    case binary_same_file:
      arg_pos += 3;
      if (has_length) report_syntax_error("%s", _(op.length_refused));
      if (op.test == binary_same_file) return same_file(left, args[at + 1]);
      return compare_file_times(left, args[at + 1], op.test == binary_newer);
    case binary_integers: {
      char left_buffer[length_text_size];
      char right_buffer[length_text_size];
      // The left operand is validated first, so it is the one named when
      // both are invalid.
      const char* left_number =
          left_is_length ? length_to_text(strlen(left), left_buffer) : validate_integer(left);
      const char* right_number =
          right_is_length ? length_to_text(strlen(right), right_buffer) : validate_integer(right);
      arg_pos += 3;
      return integers_in_order(op, left_number, right_number);
    }
  }
  module_assert("test", !"binary operator with an evaluation");
  return false;
}

const char* validate_integer(const char* text) {
  const char* p = text;
  while (is_blank(*p)) ++p;
  // One sign at most: "+" is dropped, "-" belongs to the number.
  const char* number;
  if (*p == '+') {
    number = ++p;
  } else {
    number = p;
    if (*p == '-') ++p;
  }
  if (!is_digit(*p)) report_syntax_error(_("invalid integer %s"), quote_arg(text));
  while (is_digit(*p)) ++p;
  while (is_blank(*p)) ++p;
  if (*p != '\0') report_syntax_error(_("invalid integer %s"), quote_arg(text));
  return number;
}

int compare_integer_texts(const char* a, const char* b) {
  const bool a_negative = *a == '-';
  const bool b_negative = *b == '-';
  if (a_negative) ++a;
  if (b_negative) ++b;
  // Minus zero equals zero, so a sign alone decides nothing.
  if (a_negative && !b_negative) return has_nonzero_digit(a) || has_nonzero_digit(b) ? -1 : 0;
  if (b_negative && !a_negative) return has_nonzero_digit(b) || has_nonzero_digit(a) ? 1 : 0;
  const int cmp = compare_magnitudes(a, b);
  return a_negative ? -cmp : cmp;
}

char* length_to_text(std::uint64_t value, char (&buffer)[length_text_size]) {
  char* p = buffer + length_text_size - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return p;
}

bool modification_time(const char* file, std::time_t* seconds, long* nanoseconds) {
  struct stat st;
  if (stat(file, &st) != 0) return false;
  *seconds = st.st_mtim.tv_sec;
  *nanoseconds = st.st_mtim.tv_nsec;
  return true;
}
