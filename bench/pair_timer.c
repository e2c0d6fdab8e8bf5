/* pair_timer RUNS PREP -- A [ARGS...] -- B [ARGS...]
   Times programs A and B RUNS times each, one pair at a time, alternating
   which of the two goes first. Before every timed run the shell command
   PREP (an empty text for none) runs untimed, to clear what the previous
   run left. Standard output of A and B goes to /dev/null; both must exit
   with status 0.
   Prints, in microseconds: the median times of A and B, the median of the
   per-pair ratios B/A, and the tenth percentiles of A and B; then the
   first and third quartiles of the per-pair ratios (their spread is the
   noise of the pair). */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void run_prep(const char* prep) {
  if (prep[0] == '\0') return;
  int status = system(prep);
  if (status != 0) {
    fprintf(stderr, "pair_timer: preparation failed: %s\n", prep);
    exit(2);
  }
}

static double run_once(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  struct timespec start, end;
  pid_t pid;
  int status;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(2);
  }
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "pair_timer: %s did not exit with status 0\n", argv[0]);
    exit(2);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  return (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
}

static int by_value(const void* x, const void* y) {
  double a = *(const double*)x, b = *(const double*)y;
  return (a > b) - (a < b);
}

static double quantile(double* v, long n, double q) {
  qsort(v, n, sizeof *v, by_value);
  return v[(long)(q * (n - 1) + 0.5)];
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: pair_timer RUNS PREP -- A [ARGS...] -- B [ARGS...]\n");
    return 2;
  }
  long runs = atol(argv[1]);
  const char* prep = argv[2];
  char** a = argv + 4;
  int split = 4;
  while (split < argc && strcmp(argv[split], "--") != 0) ++split;
  if (split >= argc - 1 || runs < 3) return 2;
  argv[split] = NULL;
  char** b = argv + split + 1;

  double* t = malloc(3 * runs * sizeof *t);
  if (t == NULL) return 2;
  double *time_a = t, *time_b = t + runs, *ratio = t + 2 * runs;
  long warm = runs / 10 < 1 ? 1 : runs / 10 > 20 ? 20 : runs / 10;
  for (long i = 0; i < warm; ++i) {
    run_prep(prep);
    run_once(a);
    run_prep(prep);
    run_once(b);
  }
  for (long i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      run_prep(prep);
      time_a[i] = run_once(a);
      run_prep(prep);
      time_b[i] = run_once(b);
    } else {
      run_prep(prep);
      time_b[i] = run_once(b);
      run_prep(prep);
      time_a[i] = run_once(a);
    }
    ratio[i] = time_b[i] / time_a[i];
  }
  double median_ratio = quantile(ratio, runs, 0.5);
  double low_ratio = quantile(ratio, runs, 0.25), high_ratio = quantile(ratio, runs, 0.75);
  double median_a = quantile(time_a, runs, 0.5), p10_a = quantile(time_a, runs, 0.1);
  double median_b = quantile(time_b, runs, 0.5), p10_b = quantile(time_b, runs, 0.1);
  printf("%.1f %.1f %.4f %.1f %.1f %.4f %.4f\n", median_a, median_b, median_ratio, p10_a, p10_b,
         low_ratio, high_ratio);
  return 0;
}
