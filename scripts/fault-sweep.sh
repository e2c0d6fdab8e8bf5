#!/usr/bin/env bash
# Fault sweep over install and test: every call family of representative
# runs fails in turn (see tests/fault/sweep.py). Needs a build with the
# fault shim (tests/fault); the sanitizer build works too.
#   scripts/fault-sweep.sh [--quick] [--jobs N] [--only SCENARIO] BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 "$root/tests/fault/sweep.py" "$@"
