// The condition evaluator of the test program: process-wide parser state,
// the recursive-descent grammar and the operators it hands the cursor to.
#pragma once

#include <cstdint>
#include <ctime>

// The argument vector exactly as passed (element 0 is the program name,
// a null pointer follows the last argument), its length including the
// program name, and the index of the next unread argument.
extern char** args;
extern int arg_count;
extern int arg_pos;

// Evaluates the whole command line argv[1..argc-1] and returns its truth
// value; an empty expression is false. Every syntax error leaves the
// process through report_syntax_error (exit status 2).
bool evaluate_test_arguments(int argc, char** argv);

// Writes "PROGRAM: " with args[0], the already translated format filled
// with at most one argument, and a newline to standard error, then exits
// with status 2.
[[noreturn]] void report_syntax_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// How report_syntax_error leaves: exit() in the program. An in-process
// driver such as a fuzz target may jump back to itself instead; the hook
// must not return.
extern void (*leave_after_syntax_error)(int status);
// "missing argument after %s" naming the last argument of the command line.
[[noreturn]] void fail_missing_argument();

// The expression that starts at the cursor and spans n arguments (n >= 1).
bool evaluate_by_count(int n);
bool parse_expression();
bool parse_disjunction();
bool parse_conjunction();
bool parse_primary();
bool one_arg_test();
bool two_arg_test();
bool three_arg_test();

bool is_unary_operator(const char* text);
bool is_binary_operator(const char* text);

// Cursor on a unary operator: consumes it and its operand.
bool eval_unary();
// Cursor on the left operand, or on the -l before it when left_is_length:
// consumes the whole comparison.
bool eval_binary(bool left_is_length);

// Buffer size for the decimal text of any 64-bit length, NUL included.
constexpr int length_text_size = 21;

// Start of the number in an integer operand (its '-' or first digit);
// an operand that is not blanks, an optional sign, digits and blanks is
// reported as "invalid integer %s".
const char* validate_integer(const char* text);
// Negative, zero or positive as the integer text a is less than, equal to
// or greater than b; exact for any number of digits.
int compare_integer_texts(const char* a, const char* b);
// Writes the decimal digits of value at the end of buffer; returns the
// first digit.
char* length_to_text(std::uint64_t value, char (&buffer)[length_text_size]);
// The file's modification time when stat succeeds.
bool modification_time(const char* file, std::time_t* seconds, long* nanoseconds);
