#!/usr/bin/env bash
# Start-up cost of our test program against the smallest C program that
# does the same start-up (bench/baselines.c: locale, text domain, an exit
# hook), timed one pair of runs at a time with the order alternating
# (bench/pair_timer.c), so that no shell sits in the measurement.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/default, RUNS to 5000 pairs. Prints the
# median time per run of each, the median per-pair ratio and the tenth
# percentiles; exits 1 when the program loads a shared C++ runtime, which
# the figure leaves out (the programs link it statically unless built with
# QUILLSET_SHARED_CXX_RUNTIME).
set -euo pipefail

build=${1:-build/default}
runs=${2:-5000}
here=$(cd "$(dirname "$0")" && pwd)
program=$(cd "$build/bin" && pwd)/test
target_ratio=1.1

if ! libraries=$(ldd "$program"); then
  echo "startup: cannot list the libraries of $program" >&2
  exit 1
fi
if grep -Eq 'libstdc\+\+|libgcc_s' <<<"$libraries"; then
  echo "startup: $program loads a shared C++ runtime:" >&2
  echo "$libraries" >&2
  exit 1
fi
echo "libraries of $program:"
sed 's/^[[:space:]]*/  /' <<<"$libraries"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -o "$work/pair_timer" "$here/pair_timer.c"
cc -O2 -Wall -o "$work/baselines" "$here/baselines.c"

read -r base_median test_median ratio base_fast test_fast _ < <(
  "$work/pair_timer" "$runs" "" -- "$work/baselines" start -- "$program" x)
printf 'runs per program: %s, in pairs of alternating order\n' "$runs"
printf '%-12s %12s %12s\n' "" "median" "p10"
printf '%-12s %12.1f %12.1f  (us)\n' "C baseline" "$base_median" "$base_fast"
printf '%-12s %12.1f %12.1f  (us)\n' "test x" "$test_median" "$test_fast"
printf 'ratio, median of the pairs: %.3f\n' "$ratio"
echo "target: ratio <= $target_ratio"
