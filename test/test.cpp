// Placeholder until the evaluator lands.
#include "support/diagnostics.h"
int main(int, char** argv) {
  start_program(argv[0], 2);
  return 1;
}
