#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for SECONDS seconds on a
# scratch copy of its seed corpus (the corpus in the tree is never
# changed). Fails when any target crashes, hangs, leaks or reports.
#   scripts/run-fuzzers.sh SECONDS [BUILD_DIR]   (default build/fuzz)
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS [BUILD_DIR]" >&2
  exit 2
fi
seconds=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/fuzz}
# The names of the targets the build makes, from the list it reads.
targets=()
while read -r name _; do
  [[ $name == "" || $name == \#* ]] || targets+=("$name")
done <"$root/tests/fuzz/targets"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DQUILLSET_FUZZ=ON -DQUILLSET_SANITIZE=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
logs=$build/fuzz-logs
artifacts=$build/fuzz-artifacts
mkdir -p "$logs" "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for t in "${targets[@]}"; do
  corpus=$work/$t
  mkdir -p "$corpus"
  cp "$root/tests/fuzz/corpus/$t/"* "$corpus/"
  log=$logs/$t.log
  status=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [[ $status -ne 0 ]] ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property failed' "$log"; then
    echo "fuzz_$t: FAILED (exit $status); log $log, inputs in $artifacts" >&2
    grep -E 'ERROR|runtime error|property failed|SUMMARY' "$log" | head -5 >&2 || true
    failed=1
  else
    echo "fuzz_$t: ok, ${runs:-?} executions in ${seconds} s"
  fi
done
exit $failed
