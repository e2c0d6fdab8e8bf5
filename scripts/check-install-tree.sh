#!/usr/bin/env bash
# Installs a build into a fresh staging directory (DESTDIR), checks that
# the tree holds exactly the expected files with the expected modes, and
# runs the installed programs from there.
#   scripts/check-install-tree.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check-install-tree.sh BUILD_DIR}" && pwd)
cache="$build/CMakeCache.txt"
[[ -f $cache ]] || { echo "check-install-tree: $build is not a configured build" >&2; exit 2; }

# A cache entry, or the default when it is unset or empty.
setting() {
  local value
  value=$(sed -n "s/^$1:[A-Z]*=//p" "$cache")
  echo "${value:-$2}"
}
prefix=$(setting CMAKE_INSTALL_PREFIX /usr/local)
# An install directory as a full name: relative ones lie under the prefix.
full() { if [[ $1 == /* ]]; then echo "$1"; else echo "$prefix/$1"; fi; }
bindir=$(full "$(setting CMAKE_INSTALL_BINDIR bin)")
datarootdir=$(setting CMAKE_INSTALL_DATAROOTDIR share)
mandir=$(full "$(setting CMAKE_INSTALL_MANDIR "$datarootdir/man")")
docdir=$(full "$(setting CMAKE_INSTALL_DOCDIR "$datarootdir/doc/quillset")")
completiondir=$(full "$(setting QUILLSET_BASH_COMPLETION_DIR "$datarootdir/bash-completion/completions")")
# The catalogs must be installed where the programs look for them.
localedir=$(setting QUILLSET_LOCALEDIR "")
[[ $localedir == /* ]] || { echo "check-install-tree: no QUILLSET_LOCALEDIR in $cache" >&2; exit 2; }

# Directories are made with the creating process's mask applied, as by
# any installer; the expected modes are those of the usual mask.
umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest="$work/dest"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "== DESTDIR=$dest cmake --install $build"
DESTDIR=$dest cmake --install "$build" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "check-install-tree: the installation failed" >&2
  exit 1
}

# Every file of the tree with its mode; directories are all 0755.
cat >"$work/expected" <<LIST
0755 $bindir/install
0755 $bindir/test
0644 $completiondir/install
0644 $docdir/README.md
0644 $docdir/copyright
0644 $mandir/man1/install.1.gz
0644 $mandir/man1/test.1.gz
LIST
# Catalogs are made only where the build found the catalog tools.
if [[ $(setting QUILLSET_HAVE_CATALOG_TOOLS ON) == ON ]]; then
  for lang in en@boldquot en@quot; do
    echo "0644 $localedir/$lang/LC_MESSAGES/quillset.mo" >>"$work/expected"
  done
else
  echo "== no catalog tools in this build: no catalogs expected"
fi
LC_ALL=C sort -k2 -o "$work/expected" "$work/expected"
(cd "$dest" && find . ! -type d -printf '%#m /%P\n' | sed 's/^0*\([0-7]\{3,4\}\) /0\1 /') |
  LC_ALL=C sort -k2 >"$work/actual"
if ! diff -u "$work/expected" "$work/actual" >"$work/tree.diff"; then
  cat "$work/tree.diff" >&2
  fail "the installed tree differs from the expected list (- expected, + installed)"
fi
bad_dirs=$(cd "$dest" && find . -mindepth 1 -type d ! -perm 0755 -printf '%m /%P\n')
[[ -z $bad_dirs ]] || fail "directories not 0755: $bad_dirs"

# Installed unchanged: in particular not stripped.
for program in test install; do
  cmp -s "$build/bin/$program" "$dest$bindir/$program" ||
    fail "$bindir/$program differs from the built $build/bin/$program"
done
for page in test install; do
  gzip -t "$dest$mandir/man1/$page.1.gz" 2>/dev/null || fail "$page.1.gz is not a valid gzip file"
done
bash -n "$dest$completiondir/install" || fail "the completion script does not parse"

echo "== running the installed programs"
test_program=$dest$bindir/test
install_program=$dest$bindir/install
expect_status() {
  local want=$1 status=0
  shift
  "$@" >/dev/null 2>&1 || status=$?
  [[ $status == "$want" ]] || fail "$* exited with $status, expected $want"
}
expect_status 0 "$test_program" -n x
expect_status 1 "$test_program" -z x
expect_status 2 "$test_program" 1 -eq x
version=$(LC_ALL=C "$install_program" --version | head -n 1) || fail "install --version failed"
[[ $version == "install (Vantor quillset) "* ]] || fail "install --version said: $version"
printf 'data\n' >"$work/data"
expect_status 0 "$install_program" -D -m 640 "$work/data" "$work/out/sub/data"
[[ $(stat -c %a "$work/out/sub/data") == 640 ]] || fail "the installed install gave the wrong mode"
cmp -s "$work/data" "$work/out/sub/data" || fail "the installed install copied the wrong data"
expect_status 1 "$install_program" "$work/missing" "$work/out/x"

if ((failures)); then
  echo "check-install-tree: $failures check(s) failed" >&2
  exit 1
fi
echo "check-install-tree: the tree under $prefix is complete and works"
