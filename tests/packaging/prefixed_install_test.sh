#!/usr/bin/env bash
# An installation with a program prefix: a fresh build configured with
# QUILLSET_PROGRAM_PREFIX and a prefix of its own, installed into a
# staging directory and checked by check-install-tree.sh (tree, modes,
# links, pages, completion and the programs under both sets of names).
#   prefixed_install_test.sh SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER GENERATOR
set -euo pipefail
src=${1:?usage: prefixed_install_test.sh SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER GENERATOR}
cmake=$2 cc=$3 cxx=$4 generator=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/packaging/fresh_build.sh
source "$(dirname "$0")/fresh_build.sh"

configure_programs "$work/build" -DCMAKE_INSTALL_PREFIX=/opt/quillset -DQUILLSET_PROGRAM_PREFIX=qs-
step build "$cmake" --build "$work/build" -j 4
bash "$src/scripts/check-install-tree.sh" "$work/build"

# A prefix that could not stand in a file name is refused at configure.
if "$cmake" -S "$src" -B "$work/bad" -G "$generator" -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DQUILLSET_PROGRAM_PREFIX="q/s" \
  >"$work/bad.log" 2>&1; then
  echo "FAIL: the prefix q/s was accepted"
  exit 1
fi
grep -q "QUILLSET_PROGRAM_PREFIX" "$work/bad.log" || { cat "$work/bad.log"; echo "FAIL: no reason given"; exit 1; }
echo "prefixed install: all checks passed"
