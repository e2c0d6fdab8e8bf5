#!/usr/bin/env bash
# Installs a build into a fresh staging directory (DESTDIR), checks that
# the tree holds exactly the expected files with the expected modes and
# links, that the manual pages and the completion carry the programs'
# installed names, and runs the installed programs from there, under
# their installed names and under their plain names from the private
# directory.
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
libexecdir=$(setting CMAKE_INSTALL_LIBEXECDIR libexec)
privatedir=$(full "$(setting QUILLSET_PRIVATE_BINDIR "$libexecdir/quillset/bin")")
p=$(setting QUILLSET_PROGRAM_PREFIX "")
# The way from the private directory to the programs' directory.
to_bin=$(realpath -m --relative-to="$privatedir" "$bindir")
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

# Every file of the tree with its mode, every link with its target;
# directories are all 0755.
cat >"$work/expected" <<LIST
0755 $bindir/${p}install
0755 $bindir/${p}test
link $bindir/${p}[ -> ${p}test
link $privatedir/[ -> $to_bin/${p}test
link $privatedir/install -> $to_bin/${p}install
link $privatedir/test -> $to_bin/${p}test
0644 $completiondir/${p}install
0644 $docdir/README.md
0644 $docdir/copyright
0644 $mandir/man1/${p}install.1.gz
0644 $mandir/man1/${p}test.1.gz
link $mandir/man1/${p}[.1.gz -> ${p}test.1.gz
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
(cd "$dest" && find . ! -type d ! -type l -printf '%#m /%P\n' | sed 's/^0*\([0-7]\{3,4\}\) /0\1 /' &&
  find . -type l -printf 'link /%P -> %l\n') |
  LC_ALL=C sort -k2 >"$work/actual"
if ! diff -u "$work/expected" "$work/actual" >"$work/tree.diff"; then
  cat "$work/tree.diff" >&2
  fail "the installed tree differs from the expected list (- expected, + installed)"
fi
bad_dirs=$(cd "$dest" && find . -mindepth 1 -type d ! -perm 0755 -printf '%m /%P\n')
[[ -z $bad_dirs ]] || fail "directories not 0755: $bad_dirs"

# Installed unchanged: in particular not stripped.
for program in test install; do
  cmp -s "$build/bin/$program" "$dest$bindir/$p$program" ||
    fail "$bindir/$p$program differs from the built $build/bin/$program"
done

# The pages name the programs as installed: in their NAME lines and, when
# a formatter is there, in every bold word (commands, synopses, cross
# references), none of which is a plain name once there is a prefix.
man1=$dest$mandir/man1
for page in test install; do
  gzip -t "$man1/$p$page.1.gz" 2>/dev/null || fail "$p$page.1.gz is not a valid gzip file"
done
gzip -dc "$man1/${p}test.1.gz" | grep -qxF "${p}test, ${p}[ \\- evaluate a conditional expression" ||
  fail "${p}test.1 does not name ${p}test and ${p}["
gzip -dc "$man1/${p}install.1.gz" | grep -qxF "${p}install \\- copy files and set their attributes" ||
  fail "${p}install.1 does not name ${p}install"
# Both name the private directory of plain names where it was installed
# (in roff, a hyphen is written \-).
for page in test install; do
  gzip -dc "$man1/$p$page.1.gz" | grep -qxF ".I ${privatedir//-/\\-}" ||
    fail "$p$page.1 does not name the private directory $privatedir"
done
if [[ -n $p ]] && command -v groff >/dev/null 2>&1; then
  for page in test install; do
    # Bold is overstruck: each character, a backspace, the same character.
    bold=$(gzip -dc "$man1/$p$page.1.gz" | LC_ALL=C groff -man -Tascii -P-c 2>/dev/null |
      LC_ALL=C sed -e $'s/\\(.\\)\b\\1/\\x01\\1\\x02/g' -e $'s/\x02\x01//g' |
      LC_ALL=C grep -o $'\x01[^\x02]*\x02' | LC_ALL=C tr -d '\001\002') || true
    grep -qF "$p$page" <<<"$bold" || fail "$p$page.1 shows no bold $p$page"
    plain=$(grep -Ex '(\./)?(test|install|\[)( .*)?|(test|install)\(1\),?' <<<"$bold" || true)
    [[ -z $plain ]] || fail "$p$page.1 still names plain programs: ${plain//$'\n'/ }"
  done
fi

# The completion completes the installed name, and only that name: a
# prefixed one leaves the completion of the system's install alone.
completion=$dest$completiondir/${p}install
bash -n "$completion" || fail "the completion script does not parse"
offers=$(bash -c '
  source "$1" || exit 1
  complete -p "$2" | grep -q -- "-F _quillset_install $2\$" || { echo "not registered for $2"; exit 1; }
  if [[ $2 != install ]] && complete -p install >/dev/null 2>&1; then
    echo "registered for install too"
    exit 1
  fi
  COMP_WORDS=("$2" -m 6) COMP_CWORD=2
  _quillset_install
  printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "
  COMP_WORDS=("$2" --ta) COMP_CWORD=1
  _quillset_install
  printf "%s\n" "${COMPREPLY[@]}"
' completion "$completion" "${p}install" 2>&1) || fail "the completion: $offers"
[[ $offers == "600 640 644 664 --target-directory=" ]] ||
  fail "the completion of ${p}install offered [$offers]"

echo "== running the installed programs"
expect_status() {
  local want=$1 status=0
  shift
  "$@" >/dev/null 2>&1 || status=$?
  [[ $status == "$want" ]] || fail "$* exited with $status, expected $want"
}
printf 'data\n' >"$work/data"
# Under the installed names, then under the plain names of the private
# directory: the same programs either way.
for names in "$dest$bindir/${p}test $dest$bindir/${p}[ $dest$bindir/${p}install" \
  "$dest$privatedir/test $dest$privatedir/[ $dest$privatedir/install"; do
  read -r test_program bracket_program install_program <<<"$names"
  expect_status 0 "$test_program" -n x
  expect_status 1 "$test_program" -z x
  expect_status 2 "$test_program" 1 -eq x
  expect_status 0 "$bracket_program" -n x "]"
  expect_status 1 "$bracket_program" "]"
  expect_status 2 "$bracket_program" -n x
  version=$(LC_ALL=C "$install_program" --version | head -n 1) || fail "$install_program --version failed"
  [[ $version == "install (Vantor quillset) "* ]] || fail "$install_program --version said: $version"
  rm -rf "$work/out"
  expect_status 0 "$install_program" -D -m 640 "$work/data" "$work/out/sub/data"
  [[ $(stat -c %a "$work/out/sub/data") == 640 ]] || fail "$install_program gave the wrong mode"
  cmp -s "$work/data" "$work/out/sub/data" || fail "$install_program copied the wrong data"
  expect_status 1 "$install_program" "$work/missing" "$work/out/x"
done
# The private directory first in PATH gives quillset's programs under
# their usual names.
for name in test [ install; do
  found=$(PATH=$dest$privatedir:$PATH type -P "$name") || true
  [[ $found == "$dest$privatedir/$name" ]] || fail "PATH with the private directory finds $name at [$found]"
done

if ((failures)); then
  echo "check-install-tree: $failures check(s) failed" >&2
  exit 1
fi
echo "check-install-tree: the tree under $prefix is complete and works"
