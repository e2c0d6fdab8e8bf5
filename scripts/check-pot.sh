#!/usr/bin/env bash
# Extracts the message template from the program sources and compares it
# with the committed po/quillset.pot; with --update, writes it there
# instead (only when a message, a reference or a header field changed, so
# the creation date alone never makes a change).
#   scripts/check-pot.sh [--update] [SOURCE_DIR]
set -euo pipefail

update=false
if [[ ${1-} == --update ]]; then
  update=true
  shift
fi
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
committed="$src/po/quillset.pot"

for tool in xgettext diff; do
  command -v "$tool" >/dev/null 2>&1 || { echo "check-pot: $tool not found" >&2; exit 2; }
done

# The package facts come from the build files, so that they have one home.
version=$(sed -n 's/^project(quillset VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
bugs=$(sed -n 's/^set(QUILLSET_BUG_ADDRESS "\([^"]*\)".*/\1/p' "$src/CMakeLists.txt")
holder=$(sed -n 's/^#define QUILLSET_COPYRIGHT_HOLDER "\([^"]*\)".*/\1/p' "$src/cmake/quillset_config.h.in")
[[ -n $version && -n $bugs && -n $holder ]] || {
  echo "check-pot: cannot read the version, bug address or copyright holder" >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Relative names in a fixed order keep the references the same on every
# machine. The messages are sorted and their references name files without
# line numbers, so moving code around does not date the template.
cd "$src"
find support test install copy_engine directories -type f \( -name '*.cpp' -o -name '*.h' \) |
  LC_ALL=C sort >"$work/sources"
xgettext --output="$work/quillset.pot" --files-from="$work/sources" \
  --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --add-comments \
  --sort-output --add-location=file \
  --package-name=quillset --package-version="$version" \
  --msgid-bugs-address="$bugs" --copyright-holder="$holder"

without_date() { grep -v '^"POT-Creation-Date: ' "$1"; }

if [[ -f $committed ]] && diff -u <(without_date "$committed") <(without_date "$work/quillset.pot") >"$work/diff"; then
  $update && echo "check-pot: po/quillset.pot is up to date"
  exit 0
fi

if $update; then
  cp "$work/quillset.pot" "$committed"
  echo "check-pot: po/quillset.pot updated"
  exit 0
fi
if [[ ! -f $committed ]]; then
  echo "check-pot: po/quillset.pot is missing; run the pot target" >&2
else
  cat "$work/diff" >&2
  echo "check-pot: po/quillset.pot is out of date; run the pot target (cmake --build BUILD_DIR --target pot)" >&2
fi
exit 1
