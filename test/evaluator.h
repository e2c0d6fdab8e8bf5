// The condition evaluator of the test program, as the program and
// in-process drivers (the fuzz target) call it.
#pragma once

// The exit statuses of test: the expression is true, it is false, or a
// syntax error or another failure ended the evaluation.
constexpr int test_true_status = 0;
constexpr int test_false_status = 1;
constexpr int test_error_status = 2;

// Evaluates the whole command line argv[1..argc-1] and returns its truth
// value; an empty expression is false. With closing_bracket the last
// argument must be "]" and is not part of the expression.
// May end the process: a syntax error, through leave_after_syntax_error
// at test_error_status; memory exhausted.
bool evaluate_test_arguments(int argc, char** argv, bool closing_bracket = false);

// The program runs as "[" when the last component of its name as invoked
// ends in "[" ("[", "./[", "qs-[").
bool invoked_as_bracket(const char* argv0);

// How a syntax error leaves once reported: exit() in the program. An
// in-process driver such as a fuzz target may jump back to itself
// instead; the hook must not return.
extern void (*leave_after_syntax_error)(int status);
