// The operator tables of test.
#include "test/operators.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/i18n.h"

namespace {

// The detail of a file type is compared for equality under S_IFMT, while that of a mode bit is
// tested with a mask, so the two kinds are not interchangeable. The entry for 'a' does not clash
// with the connective -a: the grammar looks for the connective only after a complete primary.
constexpr unary_operator unary_operators[] = {
    {'n', unary_nonempty_string, 0},
    {'z', unary_empty_string, 0},
    {'a', unary_exists, 0},
    {'e', unary_exists, 0},
    {'b', unary_file_type, S_IFBLK},
    {'c', unary_file_type, S_IFCHR},
    {'d', unary_file_type, S_IFDIR},
    {'f', unary_file_type, S_IFREG},
    {'p', unary_file_type, S_IFIFO},
    {'S', unary_file_type, S_IFSOCK},
    {'h', unary_symbolic_link, 0},
    {'L', unary_symbolic_link, 0},
    {'g', unary_mode_bit, S_ISGID},
    {'u', unary_mode_bit, S_ISUID},
    {'k', unary_mode_bit, S_ISVTX},
    {'s', unary_nonempty_file, 0},
    {'r', unary_access, R_OK},
    {'w', unary_access, W_OK},
    {'x', unary_access, X_OK},
    {'O', unary_owned_by_user, 0},
    {'G', unary_owned_by_group, 0},
    {'t', unary_terminal, 0},
};

// An integer entry is true when its mask contains the outcome: -le holds 1 | 2 = 3, so 5 -le 5
// (outcome 2) is true and 7 -le 5 (outcome 4) is false. The three file comparisons need a message,
// since eval_binary translates and prints it when an operand is a length; N_ only marks it for the
// catalog.
constexpr binary_operator binary_operators[] = {
    {"=", binary_strings_equal, 0, nullptr},
    {"!=", binary_strings_differ, 0, nullptr},
    {"-nt", binary_newer, 0, N_("-nt does not accept -l")},
    {"-ot", binary_older, 0, N_("-ot does not accept -l")},
    {"-ef", binary_same_file, 0, N_("-ef does not accept -l")},
    {"-eq", binary_integers, order_equal, nullptr},
    {"-ne", binary_integers, order_less | order_greater, nullptr},
    {"-lt", binary_integers, order_less, nullptr},
    {"-le", binary_integers, order_less | order_equal, nullptr},
    {"-gt", binary_integers, order_greater, nullptr},
    {"-ge", binary_integers, order_greater | order_equal, nullptr},
};

}  // namespace

// The checks run left to right, so text[2] is read only once text[1] is known not to be the
// terminator.
const unary_operator* find_unary_operator(const char* text) {
  if (text[0] != '-' || text[1] == '\0' || text[2] != '\0') return nullptr;
  for (const unary_operator& op : unary_operators) {
    if (op.letter == text[1]) return &op;
  }
  return nullptr;
}

// The connectives -a and -o yield null here, which lets three_arg_test go on to recognise them
// itself.
const binary_operator* find_binary_operator(const char* text) {
  for (const binary_operator& op : binary_operators) {
    if (strcmp(op.word, text) == 0) return &op;
  }
  return nullptr;
}
