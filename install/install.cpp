// Placeholder until the installer lands.
#include "support/diagnostics.h"
int main(int, char** argv) {
  start_program(argv[0], 1);
  return 1;
}
