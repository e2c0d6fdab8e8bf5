#!/usr/bin/env bash
# A real client of install: configures, builds, installs, strips and
# distchecks a small autotools project whose configure can find no other
# install program than ours.
#   run.sh BUILD_DIR   (exit 77 when the autotools are not there)
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ours="$build/bin/install"
here=$(cd "$(dirname "$0")" && pwd)

for tool in autoreconf automake make cc strip readelf; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool not found"; exit 77; }
done

work=$(mktemp -d)
# distcheck leaves read-only directories behind.
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Run a step quietly; show its output only when it fails.
step() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    fail "$name"
  fi
}

# The search path of every step: a directory of links to the system's
# tools without any install program (nor test/[, whose shell builtins the
# scripts use anyway), and one holding only ours.
mkdir "$work/tools" "$work/ours" "$work/tmp"
for dir in /usr/local/bin /usr/bin /bin /usr/local/sbin /usr/sbin /sbin; do
  [[ -d $dir ]] || continue
  for tool in "$dir"/*; do
    # An empty directory leaves the pattern as it is (as on a fresh
    # system's /usr/local/bin and /usr/local/sbin).
    [[ -e $tool ]] || continue
    name=${tool##*/}
    case $name in
      install | ginstall | scoinst | test | '[') continue ;;
    esac
    [[ -e $work/tools/$name ]] || ln -s "$tool" "$work/tools/$name"
  done
done
ln -s "$ours" "$work/ours/install"
export PATH="$work/ours:$work/tools"
export TMPDIR="$work/tmp"
unset INSTALL INSTALL_PROGRAM

# Expects: path mode [contents-of-this-file]
check_file() {
  local file=$1 mode=$2 same_as=${3:-}
  [[ -f $file ]] || fail "$file was not installed"
  [[ $(stat -c %a "$file") == "$mode" ]] || fail "$file has mode $(stat -c %a "$file"), not $mode"
  if [[ -n $same_as ]]; then cmp -s "$file" "$same_as" || fail "$file differs from $same_as"; fi
}

# Distribution files that are not readable by all would be handed to the
# fallback installer by "make dist".
umask 022
cp -R "$here/project" "$work/src"
chmod -R a+rX "$work/src"
cd "$work/src"
step autoreconf autoreconf -i
grep -q 'unexpected call' install-sh || fail "autoreconf replaced the stand-in install-sh"

prefix=/opt/hello
step configure ./configure --prefix="$prefix"
configured=$(sed -n 's/^INSTALL = //p' Makefile)
[[ $configured == "$work/ours/install -c" ]] || fail "configure chose INSTALL = $configured"
[[ $(readlink -f "${configured% -c}") == "$(readlink -f "$ours")" ]] || fail "INSTALL is not ours"

step make make

stage="$work/stage"
step install make install DESTDIR="$stage"
check_file "$stage$prefix/bin/hello" 755 hello
check_file "$stage$prefix/share/hello/greeting.txt" 644 greeting.txt
check_file "$stage$prefix/share/hello/private/secret.txt" 600 greeting.txt
[[ $(stat -c %a "$stage$prefix/share/hello/private") == 750 ]] || fail "private directory mode"
[[ $("$stage$prefix/bin/hello" "$stage$prefix/share/hello/greeting.txt") == \
  "hello from the installed program" ]] || fail "the installed program does not work"
readelf -S "$stage$prefix/bin/hello" | grep -q '\.symtab' || fail "the plain install stripped"

stripped="$work/stripped"
step install-strip make install-strip DESTDIR="$stripped" INSTALL_STRIP_PROGRAM="$ours -c -s"
check_file "$stripped$prefix/bin/hello" 755
if readelf -S "$stripped$prefix/bin/hello" | grep -q '\.symtab'; then
  fail "install-strip left the symbol table"
fi
[[ $("$stripped$prefix/bin/hello" "$stripped$prefix/share/hello/greeting.txt") == \
  "hello from the installed program" ]] || fail "the stripped program does not work"

step distcheck make distcheck
echo "autotools project built, installed, stripped and distchecked with $ours"
