#!/usr/bin/env bash
# Times install and test side by side with the smallest C programs that do
# the same work (bench/baselines.c), one pair of runs at a time with the
# order alternating (bench/pair_timer.c), and prints a Markdown table of
# the medians and of the median per-pair ratio, ours over the baseline.
#
#   bench/run.sh BUILD_DIR [--quick]
#
# BUILD_DIR is a configured and built tree (bin/install, bin/test); a
# RelWithDebInfo build is the one to measure. --quick runs fewer pairs.
# The work files (about 1.6 GiB at most, a 512 MiB one of them in
# /dev/shm for a while) live in a fresh directory under TMPDIR (default
# /tmp) and are removed at the end. Needs a C compiler; strace is used for
# the system calls per installed file when it is there. As root, with
# mkfs.xfs and a loop device, the large and the sparse file are also
# copied on an XFS image with reflink (a sparse image file, so it costs
# only what is written into it), which is unmounted and detached at the
# end. An ext4 image is made the same way for the sparse -C row when the
# work directory is not on ext4.
#
# Rows for an option this build does not have (install refuses it as
# unknown) are listed as skipped with install's message, not failed.
# The --atomic rows are labelled "not durable" when a trace shows no call
# of the sync family (strace is needed to tell).
set -euo pipefail

usage() {
  echo "usage: bench/run.sh BUILD_DIR [--quick]" >&2
  exit 2
}
case $# in
  1) quick=false ;;
  2) case $2 in --quick) quick=true ;; *) usage ;; esac ;;
  *) usage ;;
esac
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
install_program=$build/bin/install
test_program=$build/bin/test
for program in "$install_program" "$test_program"; do
  if ! "$program" --version >/dev/null 2>&1 && ! "$program" -n x; then
    echo "bench: cannot run $program" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillset-bench.XXXXXX")
shm=""
image_dirs=() image_loops=()
cleanup() {
  local i
  for ((i = ${#image_dirs[@]} - 1; i >= 0; i--)); do
    umount "${image_dirs[i]}" || umount -l "${image_dirs[i]}"
    losetup -d "${image_loops[i]}"
  done
  rm -rf "$work"
  case $shm in "") ;; *) rm -rf "$shm" ;; esac
}
trap cleanup EXIT

cc -O2 -Wall -o "$work/pair_timer" "$here/pair_timer.c"
cc -O2 -Wall -o "$work/baselines" "$here/baselines.c"
timer=$work/pair_timer
base=$work/baselines

if $quick; then
  big_runs=3 sparse_runs=9 files_runs=5 dirs_runs=9 start_runs=300
else
  big_runs=9 sparse_runs=31 files_runs=21 dirs_runs=31 start_runs=3000
fi

# Every program runs with the same small environment.
clean_env=(env -i PATH=/usr/bin:/bin LC_ALL=C)

rows=()
# row NAME TARGET BASELINE_NAME RUNS PREP -- BASELINE... -- OURS...
# TARGET is a largest ratio, or a largest median of ours in milliseconds
# when it ends in "ms", or empty for none. Leaves the quartiles of the
# per-pair ratios in ratio_low and ratio_high.
ratio_low="" ratio_high=""
row() {
  local name=$1 target=$2 baseline_name=$3 runs=$4 prep=$5
  shift 5
  local result
  result=$("${clean_env[@]}" "$timer" "$runs" "$prep" "$@")
  local base_median ours_median ratio
  read -r base_median ours_median ratio _ _ ratio_low ratio_high <<<"$result"
  local verdict
  verdict=$(awk -v r="$ratio" -v om="$ours_median" -v t="$target" 'BEGIN {
      if (t == "") print ""
      else if (t ~ /ms$/) print (om <= t * 1000 ? "yes" : "NO")
      else print (r <= t ? "yes" : "NO") }')
  rows+=("$(awk -v n="$name" -v b="$baseline_name" -v bm="$base_median" -v om="$ours_median" \
    -v r="$ratio" -v t="$target" -v v="$verdict" -v runs="$runs" 'BEGIN {
      unit = "ms"; scale = 1000
      if (bm < 20000) { unit = "us"; scale = 1 }
      if (t ~ /ms$/) t = substr(t, 1, length(t) - 2) " ms (ours)"
      printf "| %s | %s | %.1f %s | %.1f %s | %.3f | %s | %s | %d |", n, b, bm / scale, unit,
        om / scale, unit, r, (t == "" ? "-" : "<= " t), (v == "" ? "-" : v), runs }')")
  echo "done: $name ($ratio)" >&2
}

# skipped_row NAME TARGET BASELINE_NAME REASON: a row not run.
skipped_row() {
  rows+=("| $1 | $3 | - | - | - | ${2:+<= $2} | skipped: $4 | 0 |")
  echo "skipped: $1 ($4)" >&2
}

# supports OPTION...: whether install takes OPTION... on a one-file
# install; when it does not, missing_reason holds the first line of what
# it said.
missing_reason=""
supports() {
  local probe=$work/probe
  rm -rf "$probe"
  mkdir "$probe"
  echo probe >"$probe/source"
  if "${clean_env[@]}" "$install_program" "$@" "$probe/source" "$probe/copy" \
    >/dev/null 2>"$probe/said"; then
    rm -rf "$probe"
    return 0
  fi
  local said
  said=$(head -n 1 "$probe/said")
  said=${said#"$install_program: "}
  missing_reason="this build refuses $*: ${said//|/\\|}"
  rm -rf "$probe"
  return 1
}

# mount_image DIR TYPE MKFS...: makes a file system with MKFS on a sparse
# 4 GiB image file, mounted on DIR (made here) from a loop device, which
# cleanup unmounts and detaches. Fails without root, the tools or a loop
# device.
mount_image() {
  local dir=$1 type=$2
  shift 2
  (($(id -u) == 0)) && command -v "$1" >/dev/null && command -v losetup >/dev/null || return 1
  truncate -s 4G "$dir.img"
  mkdir "$dir"
  "$@" "$dir.img" >/dev/null || return 1
  local loop
  loop=$(losetup -f --show "$dir.img") || return 1
  if ! mount -t "$type" "$loop" "$dir"; then
    losetup -d "$loop"
    return 1
  fi
  image_dirs+=("$dir")
  image_loops+=("$loop")
}

blocks_of() { stat -c %b "$1"; }

# --- One large file, on one file system and from another.
head -c $((512 << 20)) /dev/urandom >"$work/large"
row "512 MiB file" 1.05 "copy_file_range loop" "$big_runs" "rm -f $work/large.copy" \
  -- "$base" cfr "$work/large" "$work/large.copy" -- "$install_program" "$work/large" "$work/large.copy"
row "512 MiB file, same file system" "" "128 KiB read/write loop" "$big_runs" "rm -f $work/large.copy" \
  -- "$base" rw "$work/large" "$work/large.copy" -- "$install_program" "$work/large" "$work/large.copy"
if shm=$(mktemp -d /dev/shm/quillset-bench.XXXXXX 2>/dev/null); then
  if (($(stat -c %d "$shm") != $(stat -c %d "$work"))); then
    cp "$work/large" "$shm/large"
    row "512 MiB file from another device" 1.05 "128 KiB read/write loop" "$big_runs" \
      "rm -f $work/large.copy" \
      -- "$base" rw "$shm/large" "$work/large.copy" -- "$install_program" "$shm/large" "$work/large.copy"
  fi
  rm -rf "$shm"
  shm=""
fi
# -C over an identical pair: read and compared, nothing written.
"$install_program" "$work/large" "$work/large.same"
row "install -C, identical 512 MiB pair" 1.2 "plain install" "$big_runs" "rm -f $work/large.copy" \
  -- "$install_program" "$work/large" "$work/large.copy" -- "$install_program" -C "$work/large" "$work/large.same"
rm -f "$work/large" "$work/large.copy" "$work/large.same"

# --- A sparse file: 1 GiB with 1 MiB of data in four places.
# make_sparse NAME
make_sparse() {
  truncate -s 1G "$1"
  local offset_mib
  for offset_mib in 0 300 600 1023; do
    head -c $((256 << 10)) /dev/urandom |
      dd of="$1" bs=256K seek=$((offset_mib * 4)) conv=notrunc status=none
  done
}
make_sparse "$work/sparse"
row "1 GiB sparse file, 1 MiB data" 1.1 "data-only copy (SEEK_DATA)" "$sparse_runs" \
  "rm -f $work/sparse.copy" \
  -- "$base" data "$work/sparse" "$work/sparse.copy" -- "$install_program" "$work/sparse" "$work/sparse.copy"
"$base" data "$work/sparse" "$work/sparse.base"
"$install_program" "$work/sparse" "$work/sparse.copy"
if ! cmp -s "$work/sparse" "$work/sparse.copy"; then
  echo "bench: the sparse copy differs from its source" >&2
  exit 1
fi
sparse_blocks="source $(blocks_of "$work/sparse"), install's copy $(blocks_of "$work/sparse.copy"),"
sparse_blocks+=" baseline's copy $(blocks_of "$work/sparse.base") (512-byte blocks)"
rm -f "$work/sparse" "$work/sparse.copy" "$work/sparse.base"

# -C over an identical sparse pair on ext4, the destination made by
# install from the source: only their data need be read.
ext4=""
if [[ $(findmnt -n -o FSTYPE -T "$work" 2>/dev/null) == ext4 ]]; then
  ext4=$work/on_ext4
  mkdir "$ext4"
elif mount_image "$work/ext4" ext4 mkfs.ext4 -q -F; then
  ext4=$work/ext4
fi
if [[ -n $ext4 ]]; then
  make_sparse "$ext4/sparse"
  "$install_program" "$ext4/sparse" "$ext4/sparse.same"
  same_inode=$(stat -c %i "$ext4/sparse.same")
  row "install -C, identical 1 GiB sparse pair, 1 MiB data, ext4" 2 "plain install" \
    "$sparse_runs" "rm -f $ext4/sparse.copy" \
    -- "$install_program" "$ext4/sparse" "$ext4/sparse.copy" \
    -- "$install_program" -C "$ext4/sparse" "$ext4/sparse.same"
  if [[ $(stat -c %i "$ext4/sparse.same") != "$same_inode" ]]; then
    echo "bench: install -C replaced an identical sparse destination" >&2
    exit 1
  fi
  rm -f "$ext4/sparse" "$ext4/sparse.copy" "$ext4/sparse.same"
else
  skipped_row "install -C, identical 1 GiB sparse pair, 1 MiB data, ext4" 2 "plain install" \
    "the work directory is not on ext4 and no ext4 image could be mounted"
fi

# --- The large and the sparse file on an XFS image with reflink, where
# copies share the source's blocks.
xfs_note="not measured: needs root, mkfs.xfs, losetup and the xfs module"
# used_kib DIR: KiB in use on the file system of DIR, once all is on disk.
used_kib() {
  sync -f "$1"
  stat -f -c '%b %f %S' "$1" | awk '{ print ($1 - $2) * $3 / 1024 }'
}
if (($(id -u) == 0)) && command -v mkfs.xfs >/dev/null && command -v losetup >/dev/null; then
  if mount_image "$work/xfs" xfs mkfs.xfs -q -f -m reflink=1; then
    xfs=$work/xfs
    head -c $((512 << 20)) /dev/urandom >"$xfs/large"
    sync -f "$xfs"
    row "512 MiB file, XFS with reflink" 10ms "copy_file_range loop" "$big_runs" \
      "rm -f $xfs/large.copy && sync -f $xfs" \
      -- "$base" cfr "$xfs/large" "$xfs/large.copy" -- "$install_program" "$xfs/large" "$xfs/large.copy"
    rm -f "$xfs/large" "$xfs/large.copy"
    make_sparse "$xfs/sparse"
    sync -f "$xfs"
    row "1 GiB sparse file, 1 MiB data, XFS with reflink" 1.1 "data-only copy (SEEK_DATA)" \
      "$sparse_runs" "rm -f $xfs/sparse.copy" \
      -- "$base" data "$xfs/sparse" "$xfs/sparse.copy" -- "$install_program" "$xfs/sparse" "$xfs/sparse.copy"
    rm -f "$xfs/sparse.copy"
    before=$(used_kib "$xfs")
    "$install_program" "$xfs/sparse" "$xfs/sparse.copy"
    after=$(used_kib "$xfs")
    if ! cmp -s "$xfs/sparse" "$xfs/sparse.copy"; then
      echo "bench: the sparse copy on XFS differs from its source" >&2
      exit 1
    fi
    "$base" data "$xfs/sparse" "$xfs/sparse.base"
    xfs_note="source $(blocks_of "$xfs/sparse"), install's copy $(blocks_of "$xfs/sparse.copy"),"
    xfs_note+=" baseline's copy $(blocks_of "$xfs/sparse.base") (512-byte blocks);"
    xfs_note+=" space in use after install's copy: $(awk -v a="$after" -v b="$before" \
      'BEGIN { print a - b }') KiB more"
    rm -f "$xfs/sparse" "$xfs/sparse.copy" "$xfs/sparse.base"
  else
    xfs_note="not measured: the XFS image could not be made or mounted"
  fi
fi

# --- 5000 small files into one directory in one call.
mkdir "$work/files"
for i in $(seq 5000); do
  head -c $((1024 + (i * 7919) % 7169)) /dev/urandom >"$work/files/f$i"
done
names=("$work"/files/f*)
row "5000 files of 1-8 KiB" 1.1 "open/create/copy/fchmod/close loop" "$files_runs" \
  "rm -rf $work/out && mkdir $work/out" \
  -- "$base" files "${names[@]}" "$work/out" -- "$install_program" "${names[@]}" "$work/out"
row "5000 files of 1-8 KiB, same calls" "" "C loop making install's calls" "$files_runs" \
  "rm -rf $work/out && mkdir $work/out" \
  -- "$base" install_files "${names[@]}" "$work/out" -- "$install_program" "${names[@]}" "$work/out"
row "(install's calls alone)" "" "open/create/copy/fchmod/close loop" "$files_runs" \
  "rm -rf $work/out && mkdir $work/out" \
  -- "$base" files "${names[@]}" "$work/out" -- "$base" install_files "${names[@]}" "$work/out"

# -C over the same 5000 files, unchanged since a first install.
mkdir "$work/same"
"$install_program" "${names[@]}" "$work/same"
row "install -C, 5000 unchanged files" 0.5 "first install of the files" "$files_runs" \
  "rm -rf $work/out && mkdir $work/out" \
  -- "$install_program" "${names[@]}" "$work/out" -- "$install_program" -C "${names[@]}" "$work/same"

# --atomic, each file's data on disk before its rename: every timed run
# starts after an untimed sync, the plain install's too.
durable_label=""
if command -v strace >/dev/null; then
  rm -rf "$work/out" && mkdir "$work/out"
  syncs=$(strace -f -qq -e trace=fsync,fdatasync,syncfs,sync_file_range,sync -o "$work/syncs.txt" \
    "$install_program" --atomic "${names[@]:0:3}" "$work/out" >/dev/null && grep -c . "$work/syncs.txt" || true)
  rm -f "$work/syncs.txt"
  ((syncs > 0)) || durable_label=" (not durable in this build: no sync call)"
else
  durable_label=" (durable or not: strace is needed to tell)"
fi
durable_prep="rm -rf $work/out && mkdir $work/out && sync"
row "5000 files, --atomic$durable_label" 2.5 "plain install" "$files_runs" "$durable_prep" \
  -- "$install_program" "${names[@]}" "$work/out" -- "$install_program" --atomic "${names[@]}" "$work/out"
row "5000 files, --atomic, same calls$durable_label" 1.15 \
  "C loop: stage, start write-back, syncfs per 256, renames" "$files_runs" "$durable_prep" \
  -- "$base" atomic_files "${names[@]}" "$work/out" \
  -- "$install_program" --atomic "${names[@]}" "$work/out"
row "(the durable C loop alone)" "" "plain install" "$files_runs" "$durable_prep" \
  -- "$install_program" "${names[@]}" "$work/out" -- "$base" atomic_files "${names[@]}" "$work/out"
row "500 one-file calls, --atomic$durable_label" "" "500 one-file plain calls" "$big_runs" \
  "$durable_prep" -- "$base" each 0 "$install_program" "${names[@]:0:500}" "$work/out" \
  -- "$base" each 1 "$install_program" --atomic "${names[@]:0:500}" "$work/out"

# -U changes no owner, so it should cost nothing: within the spread of a
# plain install timed against itself (the third quartile of its per-pair
# ratios). -M appends one line per file to a metalog.
files_prep="rm -rf $work/out && mkdir $work/out"
row "5000 files, plain install against itself" "" "plain install" "$files_runs" "$files_prep" \
  -- "$install_program" "${names[@]}" "$work/out" -- "$install_program" "${names[@]}" "$work/out"
noise=$(awk -v h="$ratio_high" 'BEGIN { printf "%.3f", (h > 1 ? h : 1) }')
if supports -U; then
  row "5000 files, -U" "$noise" "plain install" "$files_runs" "$files_prep" \
    -- "$install_program" "${names[@]}" "$work/out" -- "$install_program" -U "${names[@]}" "$work/out"
  if supports -U -M "$work/probe.metalog"; then
    row "5000 files, -U -M" 1.05 "-U without -M" "$files_runs" "$files_prep && rm -f $work/metalog" \
      -- "$install_program" -U "${names[@]}" "$work/out" \
      -- "$install_program" -U -M "$work/metalog" "${names[@]}" "$work/out"
  else
    skipped_row "5000 files, -U -M" 1.05 "-U without -M" "$missing_reason"
  fi
  rm -f "$work/probe.metalog" "$work/metalog"
else
  skipped_row "5000 files, -U" "$noise" "plain install" "$missing_reason"
  skipped_row "5000 files, -U -M" 1.05 "-U without -M" "$missing_reason"
fi

# System calls per item: a run over 1001 items less a run over one.
have_strace=false
command -v strace >/dev/null && have_strace=true
# count_calls PREP PROGRAM ARGS...: the calls of one run, a line per name.
# Counted from the full trace: the summary of strace -c leaves out the
# calls this strace has no name for (such as fchmodat2, syscall_0x1c4).
count_calls() {
  eval "$1"
  shift
  strace -f -qq -o "$work/trace.txt" "$@" >/dev/null
  sed -E 's/^[0-9]+ +//; s/\(.*//' "$work/trace.txt" | grep -E '^[a-z_0-9]+$' | sort | uniq -c |
    awk '{ print $2, $1 }'
  rm -f "$work/trace.txt"
}
# calls_per_item PREP LAST -- PROGRAM [WORDS...]: "name count, ..., total N"
# for PROGRAM WORDS, then the first items of the array items, then LAST
# unless it is empty.
calls_per_item() {
  local prep=$1 last=()
  [[ -n $2 ]] && last=("$2")
  shift 3
  count_calls "$prep" "$@" "${items[@]:0:1}" "${last[@]}" >"$work/calls.1"
  count_calls "$prep" "$@" "${items[@]:0:1001}" "${last[@]}" >"$work/calls.1001"
  join -a2 -e0 -o 0,1.2,2.2 "$work/calls.1" "$work/calls.1001" |
    awk '{ n = ($3 - $2) / 1000
           if (n > 0.0005) { total += n; printf (n < 0.1 ? "%s %.3f, " : "%s %.2f, "), $1, n } }
         END { printf "total %.2f", total }'
}
if $have_strace; then
  items=("${names[@]}")
  prep="rm -rf $work/out && mkdir $work/out"
  file_calls=("$(calls_per_item "$prep" "$work/out" -- "$install_program")"
    "$(calls_per_item "$prep" "$work/out" -- "$base" install_files)")
  atomic_calls=("$(calls_per_item "$prep" "$work/out" -- "$install_program" --atomic)"
    "$(calls_per_item "$prep" "$work/out" -- "$base" atomic_files)")
  # Calls that would change a destination, in a run of -C over the
  # unchanged files: there must be none (fchmodat2 may show unnamed).
  compare_writes=$(count_calls "" "$install_program" -C "${names[@]}" "$work/same" |
    awk '$1 ~ /^(write|writev|pwrite64|copy_file_range|ftruncate|rename|renameat|renameat2|unlink|unlinkat|fchmod|fchmodat|fchmodat2|syscall_0x1c4|fchown|fchownat|utimensat|link|linkat)$/ { n += $2; l = l $1 " " $2 " " }
         END { printf "%d%s", n, (n ? " (" l ")" : "") }')
fi
rm -rf "$work/files" "$work/out" "$work/same"

# --- 2000 directories in one call.
dirs=()
for i in $(seq 2000); do dirs+=("$work/dirs/d$i"); done
row "2000 -d operands" 1.1 "mkdir loop" "$dirs_runs" "rm -rf $work/dirs && mkdir $work/dirs" \
  -- "$base" dirs "${dirs[@]}" -- "$install_program" -d "${dirs[@]}"
row "2000 -d operands, same calls" "" "C loop making install's calls" "$dirs_runs" \
  "rm -rf $work/dirs && mkdir $work/dirs" \
  -- "$base" install_dirs "${dirs[@]}" -- "$install_program" -d "${dirs[@]}"
row "(install's calls alone)" "" "mkdir loop" "$dirs_runs" "rm -rf $work/dirs && mkdir $work/dirs" \
  -- "$base" dirs "${dirs[@]}" -- "$base" install_dirs "${dirs[@]}"
if $have_strace; then
  items=("${dirs[@]}")
  prep="rm -rf $work/dirs && mkdir $work/dirs"
  dir_calls=("$(calls_per_item "$prep" "" -- "$install_program" -d)"
    "$(calls_per_item "$prep" "" -- "$base" install_dirs)")
fi
rm -rf "$work/dirs"

# --- Start-up.
row "test -n x" 1.1 "C start-up" "$start_runs" "" -- "$base" start -- "$test_program" -n x
row "install --version" 1.1 "C start-up" "$start_runs" "" -- "$base" start -- "$install_program" --version
clean_env=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8)
row "test -n x, LANG=C.UTF-8" 1.1 "C start-up" "$start_runs" "" -- "$base" start -- "$test_program" -n x
row "install --version, LANG=C.UTF-8" 1.1 "C start-up" "$start_runs" "" \
  -- "$base" start -- "$install_program" --version

echo "| what | baseline | baseline median | ours median | ratio (median of pairs) | target | met | pairs |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
echo
echo "Sparse copy, allocated: $sparse_blocks"
echo "Sparse copy on XFS with reflink, allocated: $xfs_note"
if $have_strace; then
  echo "System calls per installed file: install ${file_calls[0]}; the C loop making install's calls ${file_calls[1]}"
  echo "System calls per file of --atomic: install ${atomic_calls[0]}; the durable C loop ${atomic_calls[1]}"
  echo "System calls per -d operand: install ${dir_calls[0]}; the C loop making install's calls ${dir_calls[1]}"
  echo "Writing calls of install -C over 5000 unchanged files: $compare_writes"
fi
echo "Machine: $(nproc) cores, kernel $(uname -r), file system $(stat -f -c %T "$work") at $work"
