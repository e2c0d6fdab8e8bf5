// test: evaluates the expression given as its arguments and answers only
// by its exit status: 0 true, 1 false, 2 error.
#include <cstdlib>

#include "support/diagnostics.h"
#include "test/evaluator.h"

int main(int argc, char** argv) {
  start_program(argv[0], 2);
  exit(evaluate_test_arguments(argc, argv) ? 0 : 1);
}
