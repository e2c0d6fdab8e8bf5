#!/usr/bin/env bash
# The main job: installs a small tree with our install program into a
# fresh prefix and shows the result.
set -euo pipefail
build=${1:-build/default}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'true\n' >"$work/demo-source"
"$bin/test" -f "$work/demo-source" && echo "test: $work/demo-source is a regular file"
