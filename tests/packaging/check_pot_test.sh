#!/usr/bin/env bash
# scripts/check-pot.sh, on a copy of the sources: it accepts the template
# it wrote, ignores the creation date, moved lines and moved messages, and
# refuses a template that lacks a new message until --update brings it in.
#   check_pot_test.sh SOURCE_DIR
set -uo pipefail
src=$(cd "${1:?usage: check_pot_test.sh SOURCE_DIR}" && pwd)
command -v xgettext >/dev/null 2>&1 || { echo "SKIP: xgettext not found"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/cmake" "$tree/po"
cp -R "$src/support" "$src/test" "$src/install" "$src/copy_engine" "$src/directories" "$tree/"
cp "$src/CMakeLists.txt" "$tree/"
cp "$src/cmake/quillset_config.h.in" "$tree/cmake/"
cp "$src/scripts/check-pot.sh" "$tree/scripts/"
check() { bash "$tree/scripts/check-pot.sh" "$@" "$tree" >"$work/out" 2>&1; }
failures=0
fail() {
  echo "FAIL: $*"
  cat "$work/out"
  failures=$((failures + 1))
}

check && fail "accepted a missing template"
check --update || fail "--update failed"
grep -q '^msgid "missing argument after %s"$' "$tree/po/quillset.pot" || fail "a known message is not in the template"
grep -q '^"Project-Id-Version: quillset [0-9.]*\\n"$' "$tree/po/quillset.pot" || fail "no package version in the template"
check || fail "refused the template it had just written"

sed -i 's/^"POT-Creation-Date: .*/"POT-Creation-Date: 2001-01-01 00:00+0000\\n"/' "$tree/po/quillset.pot"
check || fail "refused a template that differs only in its creation date"
sed -i '1i // a line that moves the others' "$tree/test/grammar.cpp"
check || fail "refused a template after lines moved"

printf '%s\n' 'const char* added_for_the_check() { return _("a message added later"); }' >>"$tree/test/grammar.cpp"
check && fail "accepted a template without a new message"
grep -q 'a message added later' "$work/out" || fail "the report does not show the new message"
check --update || fail "--update failed"
grep -q '^msgid "a message added later"$' "$tree/po/quillset.pot" || fail "--update did not add the message"
check || fail "refused the updated template"
# The same message, now before all the others of its file.
sed -i -e '/a message added later/d' -e '1i const char* added_for_the_check() { return _("a message added later"); }' \
  "$tree/test/grammar.cpp"
check || fail "refused the template after a message moved within its file"

((failures == 0)) || exit 1
echo "check-pot: all cases passed"
