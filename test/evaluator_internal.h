// What the evaluator's own files share: the process-wide parser state,
// the grammar's entry points and the reporting of syntax errors. Nothing
// outside test/ includes this.
#pragma once

#include <ctime>

#include "test/operators.h"

// The argument vector exactly as passed (element 0 is the program name),
// the number of its elements that the expression may read (the program
// name included, a closing "]" of the "[" form not), and the index of the
// next unread argument.
extern char** args;
extern int arg_count;
extern int arg_pos;

// Writes "PROGRAM: " with args[0], the already translated format filled
// with at most one argument, and a newline to standard error, then leaves
// through leave_after_syntax_error with test_error_status.
// May end the process: it does, unless the hook jumps back to its driver.
[[noreturn]] void report_syntax_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// "missing argument after %s" naming the last argument of the command
// line; ends like report_syntax_error.
// May end the process: as report_syntax_error; memory exhausted.
[[noreturn]] void fail_missing_argument();

// Cursor on a unary operator: consumes it and its operand.
// May end the process: a missing operand or an invalid integer; memory
// exhausted.
bool eval_unary(const unary_operator& op);
// Cursor on the left operand, or on the -l before it when left_is_length;
// op is the operator after that operand: consumes the whole comparison.
// May end the process: an invalid integer or a refused -l; memory exhausted.
bool eval_binary(const binary_operator& op, bool left_is_length);

// The file's modification time when stat succeeds.
bool modification_time(const char* file, std::time_t* seconds, long* nanoseconds);
