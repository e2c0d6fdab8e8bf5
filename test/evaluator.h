// The condition evaluator of the test program, as the program and
// in-process drivers (the fuzz target) call it.
#pragma once

// Evaluates the whole command line argv[1..argc-1] and returns its truth
// value; an empty expression is false. Every syntax error leaves through
// leave_after_syntax_error (status 2), so this may end the process.
bool evaluate_test_arguments(int argc, char** argv);

// How a syntax error leaves once reported: exit() in the program. An
// in-process driver such as a fuzz target may jump back to itself
// instead; the hook must not return.
extern void (*leave_after_syntax_error)(int status);
