#!/usr/bin/env bash
# The main job: installs a small tree with our install program into a
# fresh prefix, shows the result, and checks it with our test program.
#   scripts/demo.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
build=${1:-build/default}
bin=$(cd "$build/bin" && pwd)
install="$bin/install"
test_program="$bin/test"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
src=src
prefix=prefix
mkdir "$src"
printf '#!/bin/sh\necho "hello from the demo"\n' >"$src/hello"
printf 'greeting=hello\n' >"$src/hello.conf"
printf 'How to greet.\n' >"$src/README"

echo "== installing into $work/$prefix"
# -D makes the leading directories; a program gets mode 0755 by default.
"$install" -v -D "$src/hello" "$prefix/bin/hello"
"$install" -v -d -m 750 "$prefix/etc/hello"
"$install" -v -d -m u=rwx,go=rx "$prefix/share/doc/hello"
"$install" -v -m 644 "$src/hello.conf" "$prefix/etc/hello"
"$install" -v -m 644 -t "$prefix/share/doc/hello" "$src/README"
# Installing a new configuration keeps the old one as a backup.
printf 'greeting=hi\n' >"$src/hello.conf"
"$install" -v -b -m 640 "$src/hello.conf" "$prefix/etc/hello"

echo "== installed tree (type and mode, octal mode, name)"
(cd "$prefix" && find . -mindepth 1 -printf '%M %4m  %P\n' | sort -k3)

echo "== running bin/hello"
"$prefix/bin/hello"

if "$test_program" -x "$prefix/bin/hello" -a -f "$prefix/etc/hello/hello.conf~"; then
  echo "test: bin/hello is executable and the old configuration was kept as hello.conf~"
else
  echo "test: the installed tree is not as expected" >&2
  exit 1
fi
