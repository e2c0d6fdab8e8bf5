#include "install/strip_program.h"

#include <unistd.h>

// Interim until the lookup from the start directory lands: the plain search.
void remember_start_directory() {}

void exec_from_start_directory(const char* program, char* const argv[]) { execvp(program, argv); }
