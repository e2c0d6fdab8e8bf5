#!/usr/bin/env bash
# Allocation-failure sweep of test and install: every allocation of each
# scenario made to fail in turn, once and for good, in each build given
# (a plain one and a sanitizer one, say). Prints the table of outcomes:
#
#   | scenario | once/for good | allocations in the undisturbed run | outcome | N ranges
#
# and, for every run that is a fault, the call stack of the failed
# allocation.
#
#   scripts/exhaustion-sweep.sh [--stride K] [--scenario NAME] BUILD_DIR...
#
# --stride K fails only every K-th allocation (and the last few);
# --scenario NAME runs one scenario. The builds must have the target
# exhaustion_tests built. Exits 1 when any build shows a fault.
set -euo pipefail

stride=1 scenario= builds=()
while [ $# -gt 0 ]; do
  case $1 in
    --stride) stride=$2; shift ;;
    --scenario) scenario=$2; shift ;;
    -*) echo "exhaustion-sweep: unknown option $1" >&2; exit 2 ;;
    *) builds+=("$1") ;;
  esac
  shift
done
if [ ${#builds[@]} -eq 0 ]; then
  echo "usage: exhaustion-sweep.sh [--stride K] [--scenario NAME] BUILD_DIR..." >&2
  exit 2
fi

status=0
for build in "${builds[@]}"; do
  binary=$build/tests/exhaustion/exhaustion_tests
  if [ ! -x "$binary" ]; then
    echo "exhaustion-sweep: $binary not built (cmake --build $build --target exhaustion_tests)" >&2
    exit 2
  fi
  echo "== $build"
  log=$(mktemp)
  start=$(date +%s)
  set +e
  QS_EXHAUSTION_STRIDE=$stride QS_EXHAUSTION_SCENARIO=$scenario "$binary" >"$log" 2>&1
  result=$?
  set -e
  # The table, then the faults with their call stacks.
  grep '^| ' "$log" || true
  if [ "$result" -ne 0 ]; then
    status=1
    echo
    echo "faults:"
    sed -n '/: Failure$/,/^$/p' "$log" | grep -v -e ': Failure$' -e '^Failed$'
    grep '^\[  FAILED  \].*, where' "$log" | grep -v ' ms)$' || true
  fi
  echo "($(( $(date +%s) - start )) s, $(grep -c '^| ' "$log") table rows)"
  rm -f "$log"
done
exit "$status"
