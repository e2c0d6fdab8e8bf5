#!/usr/bin/env bash
# Load test of install:
#  1. FILES files installed into one directory by calls of BATCH operands
#     each: the time per file must stay flat while the directory fills;
#  2. single calls of SINGLE/10, SINGLE/2 and SINGLE operands into a fresh
#     directory, so that the table of files written in the run grows to
#     SINGLE names in one process: the time per file stays flat and the
#     peak memory bounded;
#  3. DIRS -d operands mixing relative and absolute names, with a low
#     descriptor limit: every directory made with the right mode, and no
#     descriptor left open at exit; as the unprivileged user from a
#     directory it cannot read too (the work then goes to child processes).
#
#   scripts/load-test.sh [--ci] [--files N] [--batch N] [--single N] [--dirs N] BUILD_DIR
#
# The defaults are the full run (100000 files in batches of 10000, one call
# of 100000 operands, 10000 directories); --ci makes a run that takes
# seconds. Scratch data goes to a fresh directory under TMPDIR (default
# /tmp), removed at the end. Exits 1 when a check fails.
set -euo pipefail

files=100000 batch=10000 single=100000 dirs=10000
# A batch or call may take this many times the processor time per file of
# the first one before the run counts as slowing down; peak memory per operand of
# the single call, on top of a fixed allowance.
slowdown_limit=3 rss_base_kb=16384 rss_per_operand_bytes=400
build=
while [ $# -gt 0 ]; do
  case $1 in
    --ci) files=10000 batch=2500 single=20000 dirs=2000 ;;
    --files) files=$2; shift ;;
    --batch) batch=$2; shift ;;
    --single) single=$2; shift ;;
    --dirs) dirs=$2; shift ;;
    -*) echo "load-test: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
if [ -z "$build" ]; then
  echo "usage: load-test.sh [--ci] [--files N] [--batch N] [--single N] [--dirs N] BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
install_program=$build/bin/install
census=$build/tests/load/libquillset_fd_census.so
for f in "$install_program" "$census"; do
  [ -e "$f" ] || { echo "load-test: $f not built" >&2; exit 2; }
done
sources=$(( files > single ? files : single ))

# As root, part 3 runs install as uid 65534 in the scratch directory: it
# goes where that user can reach, TMPDIR or else /tmp, or that run is
# skipped with the reason.
reachable_by_other_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'cd "$1"' reach "$1" 2>/dev/null
}
scratch_root=${TMPDIR:-/tmp}
unprivileged_skip=
if [ "$(id -u)" -eq 0 ]; then
  if ! command -v setpriv >/dev/null 2>&1; then
    unprivileged_skip="setpriv is not installed"
  elif ! reachable_by_other_user "$scratch_root"; then
    scratch_root=/tmp
    reachable_by_other_user /tmp ||
      unprivileged_skip="uid 65534 can reach neither ${TMPDIR:-/tmp} (TMPDIR) nor /tmp"
  fi
fi
work=$(mktemp -d "$scratch_root/qs-load.XXXXXX")
chmod 755 "$work"
cleanup() { chmod -R u+rwx "$work" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
if [ "$(id -u)" -eq 0 ] && [ -z "$unprivileged_skip" ]; then
  # The build tree may lie where uid 65534 cannot go (a checkout in a
  # directory of mode 0700): the programs run from copies here.
  mkdir built
  cp "$install_program" "$census" built/
  install_program=$work/built/${install_program##*/}
  census=$work/built/${census##*/}
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

now_ns() { date +%s%N; }

# Runs install under the census with the environment the tests use; sets
# elapsed_ms, per_file_us (wall time for $1 files), cpu_per_file_us
# (processor time, which other load on the machine disturbs less),
# max_rss_kb, leaked (descriptors open at exit that were not open at
# start) and status.
run_counted() {
  local count=$1; shift
  local report=$work/census.$RANDOM
  # Written by whoever runs the program.
  : >"$report" && chmod 666 "$report"
  local start end
  start=$(now_ns)
  set +e
  # In a sanitizer build the census comes before the sanitizer's runtime.
  env -i PATH=/usr/bin:/bin LC_ALL=C HOME=/nonexistent LD_PRELOAD="$census" \
      ASAN_OPTIONS=verify_asan_link_order=0 QS_CENSUS_REPORT="$report" "$@" \
      </dev/null >"$work/out" 2>"$work/err"
  status=$?
  set -e
  end=$(now_ns)
  elapsed_ms=$(( (end - start) / 1000000 ))
  per_file_us=$(( (end - start) / 1000 / count ))
  max_rss_kb=$(sed -n 's/^max_rss_kb //p' "$report" 2>/dev/null | tail -1)
  local cpu_us
  cpu_us=$(sed -n 's/^cpu_us //p' "$report" 2>/dev/null | tail -1)
  cpu_per_file_us=$(( ${cpu_us:-0} / count ))
  local at_start at_exit
  at_start=" $(sed -n 's/^start //p' "$report" 2>/dev/null | tail -1) "
  at_exit=$(sed -n 's/^exit //p' "$report" 2>/dev/null | tail -1)
  leaked=
  for fd in $at_exit; do
    case $at_start in *" $fd "*) ;; *) leaked="$leaked $fd" ;; esac
  done
  if ! grep -q '^max_rss_kb' "$report"; then
    leaked=" (no census: the program did not exit normally)"
  fi
  rm -f "$report"
}

echo "load test: $files files in batches of $batch, single calls up to $single operands, $dirs directories"
echo "install: $install_program"

# Sources: short names, so that a single call of 100000 operands stays
# well inside the argument-length limit; distinct small contents.
start=$(now_ns)
mkdir s
for ((i = 1; i <= sources; i++)); do
  printf -v n '%06d' "$i"
  printf '%s\n' "$n" >"s/$n"
done
echo "made $sources sources in $(( ($(now_ns) - start) / 1000000 )) ms"

arg_max=$(getconf ARG_MAX)
echo "ARG_MAX $arg_max"

# --- 1. Batches into one directory.
echo
echo "1. $files files into one directory, $batch operands per call"
printf '%-6s %-14s %8s %12s %12s %11s %s\n' batch files time_ms us_per_file cpu_us/file max_rss_kb leaked_fds
mkdir dest
first_us=
for ((from = 1; from <= files; from += batch)); do
  to=$(( from + batch - 1 > files ? files : from + batch - 1 ))
  operands=()
  for ((i = from; i <= to; i++)); do printf -v n 's/%06d' "$i"; operands+=("$n"); done
  run_counted $(( to - from + 1 )) "$install_program" -m 644 "${operands[@]}" dest
  printf '%-6s %-14s %8s %12s %12s %11s %s\n' $(( (from - 1) / batch + 1 )) "$from-$to" \
    "$elapsed_ms" "$per_file_us" "$cpu_per_file_us" "$max_rss_kb" "${leaked:-none}"
  [ "$status" -eq 0 ] || fail "batch $from-$to: status $status: $(head -3 "$work/err")"
  [ -z "$leaked" ] || fail "batch $from-$to: descriptors left open:$leaked"
  if [ -z "$first_us" ]; then
    first_us=$cpu_per_file_us
  elif [ "$cpu_per_file_us" -gt $(( first_us * slowdown_limit + 5 )) ]; then
    fail "batch $from-$to: $cpu_per_file_us us of processor time per file, the first batch took $first_us"
  fi
done
# Every file there, complete, with its mode.
got=$(find dest -type f -perm 644 | wc -l)
[ "$got" -eq "$files" ] || fail "dest holds $got files of mode 0644, not $files"
if ! diff -r <(cd s && for ((i = 1; i <= files; i++)); do printf '%06d\n' "$i"; done) \
             <(cd dest && ls) >/dev/null; then
  fail "dest does not hold exactly the names installed"
fi
# File n holds its own name: the files in name order hold 000001 to n.
if ! cmp -s <(cd dest && printf '%s\0' * | xargs -0 cat) <(seq -f '%06g' 1 "$files"); then
  fail "some installed files have other contents than their sources"
fi

# --- 2. Single calls of growing size into fresh directories.
echo
echo "2. single calls into a fresh directory"
printf '%-10s %8s %12s %12s %11s %10s %s\n' operands time_ms us_per_file cpu_us/file max_rss_kb arg_bytes leaked_fds
first_us=
for size in $(( single / 10 )) $(( single / 2 )) "$single"; do
  rm -rf one && mkdir one
  operands=()
  for ((i = 1; i <= size; i++)); do printf -v n 's/%06d' "$i"; operands+=("$n"); done
  arg_bytes=$(( size * (9 + 8) ))
  run_counted "$size" "$install_program" -m 600 "${operands[@]}" one
  printf '%-10s %8s %12s %12s %11s %10s %s\n' "$size" "$elapsed_ms" "$per_file_us" \
    "$cpu_per_file_us" "$max_rss_kb" "$arg_bytes" "${leaked:-none}"
  [ "$status" -eq 0 ] || fail "single call of $size: status $status: $(head -3 "$work/err")"
  [ -z "$leaked" ] || fail "single call of $size: descriptors left open:$leaked"
  got=$(find one -type f -perm 600 | wc -l)
  [ "$got" -eq "$size" ] || fail "single call of $size: $got files of mode 0600"
  limit_kb=$(( rss_base_kb + size * rss_per_operand_bytes / 1024 ))
  [ "${max_rss_kb:-0}" -le "$limit_kb" ] ||
    fail "single call of $size: peak memory $max_rss_kb kB, more than $limit_kb kB"
  if [ -z "$first_us" ]; then
    first_us=$cpu_per_file_us
  elif [ "$cpu_per_file_us" -gt $(( first_us * slowdown_limit + 5 )) ]; then
    fail "single call of $size: $cpu_per_file_us us of processor time per file, the smallest took $first_us"
  fi
done
rm -rf one

# --- 3. Many -d operands, relative and absolute, few descriptors allowed.
# The operands, and for every directory that must exist afterwards, its
# mode: named ones 0750, leading ones made on the way 0755.
make_dir_operands() {
  local base=$1 root=$2
  operands=()
  {
    echo "755 $root"
    echo "755 $root/abs"; echo "755 $root/rel"; echo "755 $root/nest"; echo "755 $root/anest"
  } >"$work/expected"
  for ((i = 0; i < dirs; i++)); do
    local k=$(( i % 50 ))
    case $(( i % 4 )) in
      0) operands+=("$base/$root/abs/$i"); echo "750 $root/abs/$i" ;;
      1) operands+=("$root/rel/$i"); echo "750 $root/rel/$i" ;;
      2) operands+=("$root/nest/$k/$i/leaf")
         echo "755 $root/nest/$k"; echo "755 $root/nest/$k/$i"; echo "750 $root/nest/$k/$i/leaf" ;;
      3) operands+=("$base/$root/anest/$k/$i"); echo "755 $root/anest/$k"; echo "750 $root/anest/$k/$i" ;;
    esac
  done >>"$work/expected"
}

check_dirs() {
  local what=$1 root=$2
  if ! diff <(sort -u "$work/expected") <(find "$root" -printf '%m %p\n' | sort) >"$work/dir-diff"; then
    fail "$what: directories differ from what was asked (< expected, > found):"
    head -5 "$work/dir-diff"
  fi
}

echo
echo "3. $dirs -d operands, relative and absolute, descriptor limit 32"
printf '%-34s %8s %11s %11s %11s %s\n' run time_ms us_per_dir cpu_us/dir max_rss_kb leaked_fds
make_dir_operands "$work" d
run_counted "$dirs" bash -c 'ulimit -n 32 && exec "$@"' limit "$install_program" -d -m 750 "${operands[@]}"
printf '%-34s %8s %11s %11s %11s %s\n' "-d as $(id -un)" "$elapsed_ms" "$per_file_us" \
  "$cpu_per_file_us" "$max_rss_kb" "${leaked:-none}"
[ "$status" -eq 0 ] || fail "-d: status $status: $(head -3 "$work/err")"
[ -z "$leaked" ] || fail "-d: descriptors left open:$leaked"
check_dirs "-d" d

if [ -n "$unprivileged_skip" ]; then
  echo "SKIP: -d as uid 65534 from an unreadable directory: $unprivileged_skip"
elif [ "$(id -u)" -eq 0 ]; then
  # The starting directory readable by nobody but searchable: opening it
  # fails, so each run of operands up to a relative one goes to a child.
  mkdir u
  chown 65534:65534 u
  chmod 311 u
  cd u
  make_dir_operands "$work/u" e
  run_counted "$dirs" setpriv --reuid=65534 --regid=65534 --clear-groups \
    bash -c 'ulimit -n 32 && exec "$@"' limit "$install_program" -d -m 750 "${operands[@]}"
  printf '%-34s %8s %11s %11s %11s %s\n' "-d unprivileged, unreadable cwd" "$elapsed_ms" \
    "$per_file_us" "$cpu_per_file_us" "$max_rss_kb" "${leaked:-none}"
  [ "$status" -eq 0 ] || fail "-d from an unreadable directory: status $status: $(head -3 "$work/err")"
  [ -z "$leaked" ] || fail "-d from an unreadable directory: descriptors left open:$leaked"
  chmod 755 .
  check_dirs "-d from an unreadable directory" e
  cd "$work"
fi

echo
if [ "$failures" -ne 0 ]; then
  echo "load test: $failures check(s) failed"
  exit 1
fi
echo "load test: all checks passed"
