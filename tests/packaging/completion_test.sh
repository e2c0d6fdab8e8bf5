#!/usr/bin/env bash
# The bash completion of install: it is sourced on its own and its function
# is called with the words of a command line, as the shell would.
#   completion_test.sh COMPLETION_FILE INSTALL_BINARY
set -uo pipefail
completion=${1:?usage: completion_test.sh COMPLETION_FILE INSTALL_BINARY}
install_binary=${2:?usage: completion_test.sh COMPLETION_FILE INSTALL_BINARY}

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: cannot source $completion"; exit 1; }
[[ $(complete -p install) == *"-F _quillset_install install"* ]] || {
  echo "FAIL: not registered for install"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
d=$work/files
mkdir -p "$d/dir1" "$d/dir2"
: >"$d/file1"
printf '#!/bin/sh\n' >"$d/prog1"
chmod +x "$d/prog1"
# Programs along PATH, for --strip-program: an executable in each of two
# directories (one name twice), and what is no program.
mkdir -p "$work/path1/qs-fake-stripdir" "$work/path2"
for program in path1/qs-fake-strip path2/qs-fake-strip path2/qs-fake-strip-cross; do
  printf '#!/bin/sh\n' >"$work/$program"
  chmod +x "$work/$program"
done
: >"$work/path2/qs-fake-strip-data"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Completes the last of the given words, with PATH set to $complete_path
# when that is set; the offers end up in $offers, sorted, one line each.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  PATH=${complete_path-$PATH} _quillset_install
  offers=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
}

# expect EXACT-OFFERS WORDS...: the offers are exactly these (blank-separated).
expect() {
  local want
  want=$(printf '%s\n' $1 | LC_ALL=C sort)
  shift
  complete_words "$@"
  [[ $offers == "$want" ]] || fail "[$*] offered [$(echo $offers)], expected [$(echo $want)]"
}
# expect_has WORD WORDS...: WORD is among the offers.
expect_has() {
  local word=$1
  shift
  complete_words "$@"
  grep -qxF -- "$word" <<<"$offers" || fail "[$*] did not offer $word: [$(echo $offers)]"
}

# Option arguments, in each spelling the shell can hand over.
expect "644 640 600 664" install -m 6
expect "644 640 600 664" install --mode 6
expect "644 640 600 664" install --mode = 6
expect "--mode=644 --mode=640 --mode=600 --mode=664" install --mode=6
expect "644 640 600 664" install -Dm 6
expect "u+x ug+x u+rw u-x u=rwx,go=rx u=rw,go=r u=rwx,go= u=rw,go=" install -m u
expect "none never nil numbered" install --backup = n
expect "--backup=existing" install --backup=e
expect "simple" install -b --backup = si
expect_has root install -o ro
expect_has root install --owner = r
expect_has root install -g ro
expect_has root install -pg ro
# The suffix is free text: nothing to offer.
expect "" install -S ""
expect "" install --suffix ""
# Directories only after -t, in every spelling.
expect "$d/dir1 $d/dir2" install -t "$d/"
expect "$d/dir1 $d/dir2" install -Dt "$d/"
expect "$d/dir1 $d/dir2" install --target-directory "$d/"
expect "$d/dir1 $d/dir2" install --target-directory = "$d/"
# A program after --strip-program, in every spelling: with a slash an
# executable file or a directory on the way, without one a program found
# along PATH (each name once; no directory, no file that cannot run).
expect "$d/dir1 $d/dir2 $d/prog1" install --strip-program "$d/"
expect "$d/dir1 $d/dir2 $d/prog1" install --strip-program = "$d/"
expect "--strip-program=$d/dir1 --strip-program=$d/dir2 --strip-program=$d/prog1" install --strip-program="$d/"
complete_path=$work/path1:$work/path2
expect "qs-fake-strip qs-fake-strip-cross" install --strip-program qs-fake-st
expect "qs-fake-strip qs-fake-strip-cross" install --strip-program = qs-fake-st
expect "--strip-program=qs-fake-strip-cross" install --strip-program=qs-fake-strip-
# An empty entry of PATH is the current directory.
complete_path=$work/path1:
(cd "$work/path2" || exit 1; failures=0
  expect "qs-fake-strip qs-fake-strip-cross" install --strip-program qs-fake-st; exit "$failures") ||
  failures=$((failures + 1))
unset complete_path
expect "$d/dir1 $d/dir2 $d/file1 $d/prog1" install -Cm644 "$d/"
# Any file for the metalog, directories only for the staging directory.
expect "$d/dir1 $d/dir2 $d/file1 $d/prog1" install -M "$d/"
expect "$d/dir1 $d/dir2 $d/file1 $d/prog1" install -UM "$d/"
expect "--metalog=$d/dir1 --metalog=$d/dir2 --metalog=$d/file1 --metalog=$d/prog1" install --metalog="$d/"
expect "$d/dir1 $d/dir2" install --destdir "$d/"
expect "$d/dir1 $d/dir2" install --destdir = "$d/"
expect "--destdir=$d/dir1 --destdir=$d/dir2" install --destdir="$d/"
# Files otherwise: an operand, after a group whose option took its argument
# in the same word, after an option without argument, and after "--".
all="$d/dir1 $d/dir2 $d/file1 $d/prog1"
expect "$all" install "$d/"
expect "$all" install -m644 "$d/"
expect "$all" install -mo "$d/"
expect "$all" install -D "$d/"
expect "$all" install --backup "$d/"
expect "$all" install -- -m "$d/"
# Directories only for the operands of -d, however it is spelled and
# wherever it stands before them; a "d" that is an option's argument, or
# an operand after "--", is no -d.
dirs="$d/dir1 $d/dir2"
expect "$dirs" install -d "$d/"
expect "$dirs" install -d "$d/dir1" "$d/"
expect "$dirs" install -vdm 750 "$d/"
expect "$dirs" install -m 750 -d "$d/"
expect "$dirs" install --mode = 750 -d "$d/"
expect "$dirs" install --directory "$d/"
expect "$dirs" install --dir "$d/"
expect "$dirs" install -d -- "$d/"
expect "$all" install -m d "$d/"
expect "$all" install -md "$d/"
expect "$all" install -S d "$d/"
expect "$all" install --suffix = d "$d/"
expect "$all" install --suffix=d "$d/"
expect "$all" install -- -d "$d/"
expect "$all" install -M d "$d/"
expect "$all" install --metalog d "$d/"
# Options by prefix.
expect "--strip --strip-program= --suffix=" install --s
expect "--target-directory=" install --ta
expect "--no-target-directory" install --no
expect "--destdir= --directory" install --d
expect "--metalog= --mode=" install --m

# Every option in the program's own help text is offered, long and short.
help=$(LC_ALL=C LANGUAGE= "$install_binary" --help) || fail "install --help failed"
options=$(grep -E '^ +-' <<<"$help")
mapfile -t long < <(grep -oE -- '--[a-z][a-z-]*(\[?=)?' <<<"$options" | sed 's/\[=$/=/' | sort -u)
mapfile -t short < <(grep -oE -- '^  -[a-zA-Z]\b' <<<"$options" | sed 's/^ *//' | sort -u)
((${#long[@]} >= 10 && ${#short[@]} >= 10)) || fail "could not read the options from --help"
for option in "${long[@]}"; do
  expect_has "$option" install --
done
for option in "${short[@]}"; do
  expect_has "$option" install -
done

if ((failures)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "completion: all cases passed"
