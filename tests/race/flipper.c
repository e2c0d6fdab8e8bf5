// Swaps two names with renameat2(RENAME_EXCHANGE) as fast as it can,
// the way another user racing install would, until SIGTERM; then prints
// how many exchanges succeeded (one fails while either name is missing).
//   race_flipper NAME1 NAME2
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static volatile sig_atomic_t stop;

static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: race_flipper NAME1 NAME2\n");
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, NULL);
  unsigned long exchanges = 0;
  while (!stop)
    if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) exchanges++;
  printf("%lu\n", exchanges);
  return 0;
}
