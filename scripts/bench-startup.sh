#!/usr/bin/env bash
# Start-up cost of our test program against the smallest C program that
# does the same start-up (locale, text domain, an exit hook), both run
# thousands of times by a small spawning loop so that no shell sits in the
# measurement.
#
#   scripts/bench-startup.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/default, RUNS to 5000 per program. Prints
# the wall and CPU time per run of each and their ratios; exits 1 when the
# program loads a shared C++ runtime.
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
/* spawn_loop RUNS ROUNDS PROGRAM_A [ARGS] -- PROGRAM_B [ARGS]
   Alternates ROUNDS batches of RUNS/ROUNDS runs of A and of B. Prints,
   for the best batch of each, the wall time and the CPU time (user and
   system of the child) per run in microseconds: A wall, B wall, A cpu,
   B cpu. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

struct cost {
  double wall, cpu;
};

static double micros(struct timeval t) { return t.tv_sec * 1e6 + t.tv_usec; }

static struct cost batch(char** argv, long n) {
  struct timespec start, end;
  double cpu = 0;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < n; ++i) {
    pid_t pid;
    int status;
    struct rusage usage;
    if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0) {
      perror(argv[0]);
      exit(2);
    }
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s did not exit with status 0\n", argv[0]);
      exit(2);
    }
    cpu += micros(usage.ru_utime) + micros(usage.ru_stime);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  struct cost c;
  c.wall = ((end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec)) / 1e3 / n;
  c.cpu = cpu / n;
  return c;
}

static void keep_best(struct cost* best, struct cost c) {
  if (c.wall < best->wall) best->wall = c.wall;
  if (c.cpu < best->cpu) best->cpu = c.cpu;
}

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  long runs = atol(argv[1]), rounds = atol(argv[2]);
  char** a = argv + 3;
  int split = 3;
  while (split < argc && strcmp(argv[split], "--") != 0) ++split;
  if (split >= argc - 1 || rounds < 1 || runs < rounds) return 2;
  argv[split] = NULL;
  char** b = argv + split + 1;
  struct cost best_a = {1e30, 1e30}, best_b = {1e30, 1e30};
  batch(a, 50); /* warm the caches */
  batch(b, 50);
  for (long r = 0; r < rounds; ++r) {
    keep_best(&best_a, batch(a, runs / rounds));
    keep_best(&best_b, batch(b, runs / rounds));
  }
  printf("%.1f %.1f %.1f %.1f\n", best_a.wall, best_b.wall, best_a.cpu, best_b.cpu);
  return 0;
}
END_OF_SOURCE

cc -O2 -o "$work/baseline" "$work/baseline.c"
cc -O2 -o "$work/spawn_loop" "$work/spawn_loop.c"

rounds=20
read -r base_wall test_wall base_cpu test_cpu < <(
  "$work/spawn_loop" "$runs" "$rounds" "$work/baseline" -- "$program" x)
ratio=$(awk -v t="$test_wall" -v b="$base_wall" 'BEGIN { printf "%.3f", t / b }')
cpu_ratio=$(awk -v t="$test_cpu" -v b="$base_cpu" 'BEGIN { printf "%.3f", t / b }')
printf 'runs per program: %s (best of %s alternating batches)\n' "$runs" "$rounds"
printf '%-12s %10s %10s\n' "" "wall us" "cpu us"
printf '%-12s %10.1f %10.1f\n' "C baseline" "$base_wall" "$base_cpu"
printf '%-12s %10.1f %10.1f\n' "test x" "$test_wall" "$test_cpu"
printf 'ratio: %s wall, %s cpu (target <= %s)\n' "$ratio" "$cpu_ratio" "$target_ratio"
