#!/usr/bin/env bash
# The manual pages format without a warning, also when renamed for a
# program prefix, and the committed install(1)
# page says what the built program's --help and --version say.
#   man_pages_test.sh SOURCE_DIR INSTALL_BINARY   (exit 77 without groff or help2man)
set -uo pipefail
src=${1:?usage: man_pages_test.sh SOURCE_DIR INSTALL_BINARY}
install_binary=${2:?usage: man_pages_test.sh SOURCE_DIR INSTALL_BINARY}
for tool in groff help2man; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool not found"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The pages as written, and as renamed for a program prefix.
for name in test install; do
  sh "$src/man/name-page.sh" gzip qs- "$src/man/$name.1" "$work/qs-$name.1.gz" ||
    { echo "FAIL: $name.1 could not be renamed"; failures=$((failures + 1)); }
  gzip -dc "$work/qs-$name.1.gz" >"$work/qs-$name.1"
done
for page in "$src/man/test.1" "$src/man/install.1" "$work/qs-test.1" "$work/qs-install.1"; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || { echo "FAIL: $page: $warnings"; failures=$((failures + 1)); }
done

# The hand-written page names the version the programs report.
version=$(LC_ALL=C "$install_binary" --version | sed -n '1s/.*) //p')
grep -q "^\.TH TEST 1 .* \"Vantor quillset $version\" " "$src/man/test.1" || {
  echo "FAIL: man/test.1 does not name version $version in its title line"
  failures=$((failures + 1))
}

cp "$src/man/install.1" "$work/install.1"
sh "$src/man/make-install-page.sh" "$install_binary" "$work/install.1" >/dev/null || {
  echo "FAIL: the page could not be generated"
  exit 1
}
if ! cmp -s "$src/man/install.1" "$work/install.1"; then
  diff -u "$src/man/install.1" "$work/install.1" | head -n 40
  echo "FAIL: man/install.1 is out of date; run the man target"
  failures=$((failures + 1))
fi

((failures == 0)) || exit 1
echo "man pages: all checks passed"
