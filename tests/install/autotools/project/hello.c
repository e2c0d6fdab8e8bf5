/* Prints the first line of the file named by its argument. */
#include <stdio.h>

int main(int argc, char** argv) {
  char line[256];
  FILE* f;
  if (argc != 2 || (f = fopen(argv[1], "r")) == NULL || fgets(line, sizeof line, f) == NULL) {
    fputs("usage: hello GREETING-FILE\n", stderr);
    return 1;
  }
  fputs(line, stdout);
  fclose(f);
  return 0;
}
