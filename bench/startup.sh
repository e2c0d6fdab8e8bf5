#!/usr/bin/env bash
# Start-up cost of our test program against the smallest C program that
# does the same start-up (locale, text domain, an exit hook), both run
# thousands of times by a small spawning loop so that no shell sits in the
# measurement.
#
#   scripts/bench-startup.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/default, RUNS to 5000 per program. Prints
# the median wall and CPU time per run of each, the tenth percentile of the
# wall times, and the ratios; exits 1 when the program loads a shared C++
# runtime.
set -euo pipefail

build=${1:-build/default}
runs=${2:-5000}
program=$(cd "$build/bin" && pwd)/test
target_ratio=1.1

if ! libraries=$(ldd "$program"); then
  echo "bench-startup: cannot list the libraries of $program" >&2
  exit 1
fi
if grep -Eq 'libstdc\+\+|libgcc_s' <<<"$libraries"; then
  echo "bench-startup: $program loads a shared C++ runtime:" >&2
  echo "$libraries" >&2
  exit 1
fi
echo "libraries of $program:"
sed 's/^[[:space:]]*/  /' <<<"$libraries"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/baseline.c" <<'END_OF_SOURCE'
/* The start-up every program of the package makes, and nothing else. */
#include <libintl.h>
#include <locale.h>
#include <stdlib.h>

static void at_exit_hook(void) {}

int main(void) {
  setlocale(LC_ALL, "");
  bindtextdomain("quillset", "/usr/local/share/locale");
  textdomain("quillset");
  atexit(at_exit_hook);
  exit(0);
}
END_OF_SOURCE

cat >"$work/spawn_loop.c" <<'END_OF_SOURCE'
/* spawn_loop RUNS PROGRAM_A [ARGS] -- PROGRAM_B [ARGS]
   Runs A and B alternately, RUNS times each, timing every run: wall time
   and the child's CPU time (user and system). Prints in microseconds the
   median wall and CPU times of A and of B, then the tenth percentiles of
   the wall times, which a busy machine disturbs least. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double micros(struct timeval t) { return t.tv_sec * 1e6 + t.tv_usec; }

static void run_once(char** argv, double* wall, double* cpu) {
  struct timespec start, end;
  pid_t pid;
  int status;
  struct rusage usage;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(2);
  }
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s did not exit with status 0\n", argv[0]);
    exit(2);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  *wall = (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
  *cpu = micros(usage.ru_utime) + micros(usage.ru_stime);
}

static int by_value(const void* x, const void* y) {
  double a = *(const double*)x, b = *(const double*)y;
  return (a > b) - (a < b);
}

static double quantile(double* v, long n, double q) {
  qsort(v, n, sizeof *v, by_value);
  return v[(long)(q * (n - 1))];
}

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  long runs = atol(argv[1]);
  char** a = argv + 2;
  int split = 2;
  while (split < argc && strcmp(argv[split], "--") != 0) ++split;
  if (split >= argc - 1 || runs < 10) return 2;
  argv[split] = NULL;
  char** b = argv + split + 1;
  double* t = malloc(4 * runs * sizeof *t);
  if (t == NULL) return 2;
  double *wall_a = t, *wall_b = t + runs, *cpu_a = t + 2 * runs, *cpu_b = t + 3 * runs;
  double ignored_wall, ignored_cpu;
  for (int i = 0; i < 50; ++i) { /* warm the caches */
    run_once(a, &ignored_wall, &ignored_cpu);
    run_once(b, &ignored_wall, &ignored_cpu);
  }
  for (long i = 0; i < runs; ++i) {
    run_once(a, &wall_a[i], &cpu_a[i]);
    run_once(b, &wall_b[i], &cpu_b[i]);
  }
  printf("%.1f %.1f %.1f %.1f", quantile(wall_a, runs, 0.5), quantile(wall_b, runs, 0.5),
         quantile(cpu_a, runs, 0.5), quantile(cpu_b, runs, 0.5));
  printf(" %.1f %.1f\n", quantile(wall_a, runs, 0.1), quantile(wall_b, runs, 0.1));
  return 0;
}
END_OF_SOURCE

cc -O2 -o "$work/baseline" "$work/baseline.c"
cc -O2 -o "$work/spawn_loop" "$work/spawn_loop.c"

read -r base_wall test_wall base_cpu test_cpu base_fast test_fast < <(
  "$work/spawn_loop" "$runs" "$work/baseline" -- "$program" x)
ratio_of() { awk -v t="$1" -v b="$2" 'BEGIN { printf "%.3f", t / b }'; }
printf 'runs per program: %s, alternating\n' "$runs"
printf '%-12s %12s %12s %12s\n' "" "median wall" "median cpu" "p10 wall"
printf '%-12s %12.1f %12.1f %12.1f  (us)\n' "C baseline" "$base_wall" "$base_cpu" "$base_fast"
printf '%-12s %12.1f %12.1f %12.1f  (us)\n' "test x" "$test_wall" "$test_cpu" "$test_fast"
printf '%-12s %12s %12s %12s\n' "ratio" "$(ratio_of "$test_wall" "$base_wall")" \
  "$(ratio_of "$test_cpu" "$base_cpu")" "$(ratio_of "$test_fast" "$base_fast")"
echo "target: ratio <= $target_ratio"
