#!/usr/bin/env bash
# Fault sweep over install and test: every call family of representative
# runs fails in turn (see tests/fault/sweep.py). Needs a build with the
# fault shim (tests/fault); the sanitizer build works too.
#   scripts/fault-sweep.sh [--quick] [--jobs N] [--only SCENARIO] [--known CALL:ERROR] BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$(command -v python3 || true)
if [[ -z $python ]]; then
  echo "fault sweep: skipped, no python3" >&2
  exit 77
fi
exec "$python" "$root/tests/fault/sweep.py" "$@"
