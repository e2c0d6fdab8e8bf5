// install: copy files into place with a chosen mode, owner and group, or
// create directories.
#include <cstdlib>

#include "install/command_line.h"
#include "support/diagnostics.h"

int main(int argc, char** argv) {
  start_program(argv[0], EXIT_FAILURE);
  return install_command(argc, argv);
}
