// The condition evaluator of the test program, as the program and
// in-process drivers (the fuzz target) call it.
#pragma once

// Evaluates the whole command line argv[1..argc-1] and returns its truth
// value; an empty expression is false. With closing_bracket the last
// argument must be "]" and is not part of the expression. Every syntax
// error leaves through leave_after_syntax_error (status 2), so this may
// end the process.
bool evaluate_test_arguments(int argc, char** argv, bool closing_bracket = false);

// The program runs as "[" when the last component of its name as invoked
// ends in "[" ("[", "./[", "qs-[").
bool invoked_as_bracket(const char* argv0);

// How a syntax error leaves once reported: exit() in the program. An
// in-process driver such as a fuzz target may jump back to itself
// instead; the hook must not return.
extern void (*leave_after_syntax_error)(int status);
