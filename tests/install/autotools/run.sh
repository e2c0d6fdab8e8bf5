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
# The readers of the metalog; their steps are skipped without them.
readers=true
for tool in bsdtar tar; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP (metalog steps): $tool not found"; readers=false; }
done

work=$(mktemp -d)
# The staging steps run as the unprivileged user, who must reach it.
chmod 755 "$work"
# distcheck leaves read-only directories behind.
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
# The build tree may lie where uid 65534 cannot go (a checkout in a
# directory of mode 0700): as root, every step runs a copy kept here.
if (($(id -u) == 0)); then
  mkdir -m 755 "$work/built"
  cp "$ours" "$work/built/install"
  ours="$work/built/install"
fi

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
unset INSTALL INSTALL_PROGRAM QUILLSET_METALOG QUILLSET_DESTDIR
chmod 1777 "$work/tmp"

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

# The project gives owners (root's, a service user's): an ordinary user
# runs its plain installs through the environment of -U -M.
if (($(id -u) != 0)); then export QUILLSET_METALOG="$work/plain.mtree"; fi

# Directories are made by install too, so that a metalog has them all.
prefix=/opt/hello
step configure ./configure --prefix="$prefix" MKDIR_P="$work/ours/install -d"
configured=$(sed -n 's/^INSTALL = //p' Makefile)
[[ $configured == "$work/ours/install -c" ]] || fail "configure chose INSTALL = $configured"
[[ $(readlink -f "${configured% -c}") == "$(readlink -f "$ours")" ]] || fail "INSTALL is not ours"

step make make

stage="$work/stage"
step install make install DESTDIR="$stage"
check_file "$stage$prefix/bin/hello" 4755 hello
[[ -d $stage$prefix/var/lib/hello ]] || fail "the service directory was not made"
check_file "$stage$prefix/share/hello/greeting.txt" 644 greeting.txt
check_file "$stage$prefix/share/hello/private/secret.txt" 600 greeting.txt
[[ $(stat -c %a "$stage$prefix/share/hello/private") == 750 ]] || fail "private directory mode"
[[ $("$stage$prefix/bin/hello" "$stage$prefix/share/hello/greeting.txt") == \
  "hello from the installed program" ]] || fail "the installed program does not work"
readelf -S "$stage$prefix/bin/hello" | grep -q '\.symtab' || fail "the plain install stripped"

stripped="$work/stripped"
step install-strip make install-strip DESTDIR="$stripped" INSTALL_STRIP_PROGRAM="$ours -c -s"
check_file "$stripped$prefix/bin/hello" 4755
if readelf -S "$stripped$prefix/bin/hello" | grep -q '\.symtab'; then
  fail "install-strip left the symbol table"
fi
[[ $("$stripped$prefix/bin/hello" "$stripped$prefix/share/hello/greeting.txt") == \
  "hello from the installed program" ]] || fail "the stripped program does not work"

# Staged by the unprivileged user: owners and modes go to a metalog, from
# which bsdtar makes the package's archive with them.
as_builder() {
  if (($(id -u) == 0)); then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  else
    "$@"
  fi
}

# Expects: the archive lists every item under the stage, each with the
# owner, group and mode asked for.
check_archive() {
  local stage=$1 metalog=$2 tar=$3
  bsdtar -cf "$tar" -C "$stage" @"$metalog" || fail "bsdtar could not read $metalog"
  (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort) >"$tar.staged"
  bsdtar -tf "$tar" | sed 's|/$||' | LC_ALL=C sort >"$tar.listed"
  diff "$tar.staged" "$tar.listed" >&2 || fail "the archive of $metalog does not hold every staged item"
  local listing numeric
  listing=$(LC_ALL=C bsdtar -tvf "$tar")
  numeric=$(LC_ALL=C tar --numeric-owner -tvf "$tar")
  # name: permissions owner group uid gid
  local want=(
    ".$prefix/bin/hello:-rwsr-xr-x root root 0 0"
    ".$prefix/var/lib/hello:drwxr-xr-x daemon daemon 1 1"
    ".$prefix/share/hello/greeting.txt:-rw-r--r-- root root 0 0"
    ".$prefix/share/hello/private:drwxr-x--- root root 0 0"
    ".$prefix/share/hello/private/secret.txt:-rw------- root root 0 0"
    ".$prefix/share:drwxr-xr-x root root 0 0"
  )
  local entry name perms owner group uid gid
  for entry in "${want[@]}"; do
    name=${entry%%:*}
    read -r perms owner group uid gid <<<"${entry#*:}"
    awk -v n="$name" -v p="$perms" -v o="$owner" -v g="$group" \
      '($NF == n || $NF == n "/") && $1 == p && $3 == o && $4 == g { found = 1 } END { exit !found }' \
      <<<"$listing" || fail "bsdtar does not list $name as $perms $owner $group: $(grep -F "$name" <<<"$listing")"
    awk -v n="$name" -v p="$perms" -v ids="$uid/$gid" \
      '($NF == n || $NF == n "/") && $1 == p && $2 == ids { found = 1 } END { exit !found }' \
      <<<"$numeric" || fail "tar does not list $name as $perms $uid/$gid: $(grep -F "$name" <<<"$numeric")"
  done
}

if $readers; then
  # With INSTALL and MKDIR_P naming the options; the rule that calls
  # install by name hears of the metalog only through the environment.
  flagged="$work/flagged"
  mkdir "$flagged"
  chown 65534:65534 "$flagged" 2>/dev/null || true
  options="-U -M $flagged.mtree --destdir=$flagged"
  touch "$flagged.mtree" && chmod 666 "$flagged.mtree"
  step install-unprivileged as_builder env QUILLSET_METALOG="$flagged.mtree" QUILLSET_DESTDIR="$flagged" \
    make install DESTDIR="$flagged" INSTALL="$ours -c $options" MKDIR_P="$ours -d $options"
  check_archive "$flagged" "$flagged.mtree" "$work/flagged.tar"

  # Through the environment alone, with the directory of plain names first
  # in PATH, as for a Makefile that calls install by name.
  by_name="$work/by-name"
  mkdir "$by_name"
  chown 65534:65534 "$by_name" 2>/dev/null || true
  touch "$by_name.mtree" && chmod 666 "$by_name.mtree"
  step install-environment as_builder env QUILLSET_METALOG="$by_name.mtree" QUILLSET_DESTDIR="$by_name" \
    make install DESTDIR="$by_name"
  check_archive "$by_name" "$by_name.mtree" "$work/by-name.tar"
  [[ $(stat -c %u "$by_name$prefix/bin/hello") == "$(as_builder id -u)" ]] || fail "-U gave the program away"
fi

step distcheck make distcheck
echo "autotools project built, installed, stripped and distchecked with $ours"
