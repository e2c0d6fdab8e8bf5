#!/usr/bin/env bash
# Installs the .deb that scripts/check-deb.sh built on this machine, beside
# the system's own test, [ and install, and takes it away again: dpkg -i
# must report no conflict and make no diversion, the system's programs
# must still belong to their package (they are looked up, never run), the
# installed programs must work under their prefixed names and, from the
# private directory, under their plain names, and after dpkg -r no file
# of the package may remain, nor anything for dpkg -P to purge. Any
# earlier copy is purged first, and the package is purged again however
# the script ends.
# Needs root.
#   scripts/check-deb-install.sh [DEB_BUILD_DIR]   (default build/deb)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/deb}
package=quillset
private=/usr/libexec/quillset/bin

[[ $(id -u) == 0 ]] || { echo "check-deb-install: must run as root" >&2; exit 2; }
for tool in dpkg dpkg-query dpkg-divert; do
  command -v "$tool" >/dev/null 2>&1 || { echo "check-deb-install: $tool not found" >&2; exit 2; }
done
debs=("$build/${package}"_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] ||
  { echo "check-deb-install: no single ${package}_*.deb in $build; run scripts/check-deb.sh" >&2; exit 2; }
deb=${debs[0]}

# True when dpkg knows the package in any state (installed, or removed
# with its configuration kept).
known() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) || return 1
  [[ $status != un* && -n ${status// /} ]]
}
purge() {
  if known; then dpkg -P "$package" >/dev/null; fi
}

work=$(mktemp -d)
cleanup() {
  local status=$?
  purge || { echo "check-deb-install: could not purge $package" >&2; status=1; }
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect STATUS COMMAND...: the command exits with STATUS.
expect() {
  local want=$1 status=0
  shift
  "$@" >"$work/out" 2>"$work/err" || status=$?
  [[ $status == "$want" ]] || fail "$* exited with $status, expected $want: $(cat "$work/err")"
}

echo "== purging any earlier $package"
purge

# Who owns the system's programs before; the same package must own them
# after.
system_programs=(/usr/bin/test "/usr/bin/[" /usr/bin/install)
declare -A owner_before
for program in "${system_programs[@]}"; do
  owner_before[$program]=$(dpkg-query -S "$program" 2>/dev/null | cut -d: -f1) || owner_before[$program]=
done
dpkg-divert --list >"$work/diversions-before"

echo "== dpkg -i $deb"
if ! dpkg -i "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "check-deb-install: dpkg -i failed" >&2
  exit 1
fi
cat "$work/install.log"
if grep -Eiq 'conflict|overwrite|divert|replac' "$work/install.log"; then
  fail "dpkg reported a conflict, an overwrite or a diversion"
fi
dpkg-divert --list >"$work/diversions-after"
cmp -s "$work/diversions-before" "$work/diversions-after" || fail "the installation changed the diversions"
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$package") == "ii " ]] || fail "$package is not installed"
dpkg-query -L "$package" >"$work/files"
for program in "${system_programs[@]}"; do
  owner=$(dpkg-query -S "$program" 2>/dev/null | cut -d: -f1) || owner=
  [[ $owner == "${owner_before[$program]}" && $owner != "$package" ]] ||
    fail "$program belonged to [${owner_before[$program]}] and now to [$owner]"
done

echo "== the installed programs"
export LC_ALL=C
expect 0 /usr/bin/qs-test -n x
expect 1 /usr/bin/qs-test 10 -lt 9
expect 0 "/usr/bin/qs-[" 10 -gt 9 "]"
expect 2 "/usr/bin/qs-[" x
[[ $(cat "$work/err") == "/usr/bin/qs-[: missing \`]'" ]] || fail "qs-[ said: $(cat "$work/err")"
expect 0 /usr/bin/qs-install --version
[[ $(head -n 1 "$work/out") == "install (Vantor quillset) "* ]] || fail "qs-install --version said: $(head -n 1 "$work/out")"
printf 'data\n' >"$work/data"
expect 0 /usr/bin/qs-install -m 644 "$work/data" "$work/by-prefixed-name"
[[ $(stat -c %a "$work/by-prefixed-name") == 644 ]] || fail "qs-install gave the wrong mode"

echo "== the plain names in $private"
# First in PATH, the private directory gives the plain names; the
# programs are still run by path, so that no shell builtin stands in.
for name in test "[" install; do
  found=$(PATH=$private:$PATH type -P "$name") || found=
  [[ $found == "$private/$name" ]] || fail "PATH with $private finds $name at [$found]"
done
expect 0 "$private/install" -m 640 -D "$work/data" "$work/tree/sub/file"
[[ $(stat -c %a "$work/tree/sub/file") == 640 ]] || fail "install -m 640 -D gave $(stat -c %a "$work/tree/sub/file")"
[[ $(stat -c %a "$work/tree/sub") == 755 ]] || fail "install -D made its directory $(stat -c %a "$work/tree/sub")"
cmp -s "$work/data" "$work/tree/sub/file" || fail "install -m 640 -D copied the wrong data"
expect 0 "$private/[" -f "$work/tree/sub/file" -a -s "$work/tree/sub/file" "]"
expect 1 "$private/[" -d "$work/tree/sub/file" "]"
expect 2 "$private/[" -f "$work/tree/sub/file"
expect 0 "$private/test" -d "$work/tree/sub"

# Every file, link and directory of its own is gone; the directories it
# shares with other packages stay.
expect_gone() {
  local name
  while read -r name; do
    [[ -e $name || -L $name ]] || continue
    if [[ -d $name && ! -L $name ]] && dpkg-query -S "$name" >/dev/null 2>&1; then continue; fi
    fail "$name remains after $1"
  done <"$work/files"
  for name in /usr/libexec/quillset /usr/share/doc/quillset; do
    [[ ! -e $name ]] || fail "$name remains after $1"
  done
}
echo "== dpkg -r"
dpkg -r "$package" >/dev/null || fail "dpkg -r failed"
expect_gone "dpkg -r"
# The package has no configuration files: removing it is enough, and
# leaves dpkg nothing to purge (the README says so).
if known; then fail "$package is still known to dpkg after dpkg -r"; fi

((failures == 0)) || { echo "check-deb-install: $failures check(s) failed" >&2; exit 1; }
echo "check-deb-install: $deb installed beside the system's programs and removed cleanly"
