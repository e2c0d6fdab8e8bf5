// The operators of test, one table for each arity: the grammar looks a
// word up to recognise an operator, the evaluator runs the entry found.
#pragma once

#include <sys/types.h>

enum unary_test : unsigned char {
  unary_nonempty_string,
  unary_empty_string,
  unary_exists,
  unary_file_type,  // detail: the S_IFMT value
  unary_symbolic_link,
  unary_mode_bit,  // detail: the set-ID or sticky bit
  unary_nonempty_file,
  unary_access,  // detail: R_OK, W_OK or X_OK
  unary_owned_by_user,
  unary_owned_by_group,
  unary_terminal,
};

struct unary_operator {
  char letter;  // the operator is "-" and this letter
  unary_test test;
  mode_t detail;
};

enum binary_test : unsigned char {
  binary_strings_equal,
  binary_strings_differ,
  binary_newer,
  binary_older,
  binary_same_file,
  binary_integers,
};

// The outcomes of an integer comparison that make it true.
enum integer_order : unsigned char {
  order_less = 1,
  order_equal = 2,
  order_greater = 4,
};

struct binary_operator {
  const char* word;
  binary_test test;
  unsigned char true_orders;  // integer_order bits, for binary_integers
  const char* length_refused;  // untranslated message when -l is given
};

// The entry for a word, or null when it is no operator. N and o have no
// evaluation, so "-N" and "-o" are no unary operators.
const unary_operator* find_unary_operator(const char* text);
const binary_operator* find_binary_operator(const char* text);
