#!/usr/bin/env bash
# The installed programs find the installed catalogs: a fresh build for a
# prefix in a temporary directory is configured (the catalog directory
# follows the prefix by default), installed there, and its programs are
# run in the English catalogs that turn ASCII quotes into typographic ones.
#   catalogs_test.sh SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER GENERATOR
set -euo pipefail
src=${1:?usage: catalogs_test.sh SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER GENERATOR}
cmake=$2 cc=$3 cxx=$4 generator=$5

for tool in msginit msgconv msgfilter msgfmt; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool, so no catalogs are built"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# shellcheck source=tests/packaging/fresh_build.sh
source "$(dirname "$0")/fresh_build.sh"

configure_programs "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix"
localedir=$(sed -n 's/^QUILLSET_LOCALEDIR:PATH=//p' "$work/build/CMakeCache.txt")
[[ $localedir == "$prefix/share/locale" ]] ||
  fail "the catalog directory does not follow the prefix: $localedir"
step build "$cmake" --build "$work/build" --parallel "$(nproc)"
step install "$cmake" --install "$work/build"

test_program=$prefix/bin/test
install_program=$prefix/bin/install
# run LANGUAGE PROGRAM ARGS...: the program's standard error in $err and
# standard output in $out, with its exit status in $status.
run() {
  local language=$1
  shift
  status=0
  out=$(cd "$work" && env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 LANGUAGE="$language" "$@" 2>"$work/err") ||
    status=$?
  err=$(<"$work/err")
}
# expect_err STATUS TEXT: the last run ended with STATUS and said TEXT.
expect_err() {
  [[ $status == "$1" && $err == *"$2"* ]] || fail "expected status $1 and [$2], got $status and [$err]"
}

bold=$'\e[1m' plain=$'\e[0m'
# A diagnostic with a quoted argument, under each catalog and under none.
run en@quot "$test_program" a b
expect_err 2 "$test_program: missing argument after ‘b’"
run en@boldquot "$test_program" a b
expect_err 2 "missing argument after ‘${bold}b${plain}’"
run "" "$test_program" a b
expect_err 2 "missing argument after \`b'"

# The same for install: a quoted file name, and messages that carry ASCII
# quotes in their own text.
run en@quot "$install_program" "$work/missing" "$work/copy"
expect_err 1 "‘$work/missing’"
run en@quot "$install_program"
expect_err 1 "Try ‘$install_program --help’ for more information."
run en@quot "$install_program" --help
[[ $status == 0 && $out == *"The backup suffix is ‘~’, unless set"* ]] ||
  fail "install --help in en@quot: status $status, no typographic quotes around ~"
run "" "$install_program" --help
[[ $out == *"The backup suffix is \`~', unless set"* ]] || fail "install --help untranslated changed"

if ((failures)); then
  echo "$failures catalog case(s) failed"
  exit 1
fi
echo "catalogs: all cases passed"
