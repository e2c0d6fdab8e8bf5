// test: evaluates the expression given as its arguments and answers only
// by its exit status: 0 true, 1 false, 2 error. Invoked as "[", it wants
// "]" as its last argument.
#include <cstdlib>

#include "support/diagnostics.h"
#include "test/evaluator.h"

int main(int argc, char** argv) {
  start_program(argv[0], test_error_status);
  exit(evaluate_test_arguments(argc, argv, invoked_as_bracket(argv[0])) ? test_true_status
                                                                       : test_false_status);
}
