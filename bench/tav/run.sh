#!/usr/bin/env bash
# tav against GNU tar on one generated tree (about 20,000 files and 1 GB,
# fixed seed): create, list (names, and long listings), extract and compare,
# and a compressed create against "tar | compress".  tar writes records of
# the same size as tav (-b 128, 64 KB), its best match.
#
# Every run is checked: each command must exit 0; the names tav lists must
# be the tree's; each extract must give back the tree (contents, types,
# sizes, modes and link counts).  A failing run of ours fails the script, a
# failing peer run is reported; a figure never fails it.  Each side runs
# BENCH_REPEAT times (default 3), the side going first alternating, from a
# page cache warmed with the tree's data; the table shows medians and the
# spread.  Times: lower is better; tav/tar at most 1.00 is the target.
#
# Usage: bench/tav/run.sh [path-to-tav] [work-dir]
# TAVBENCH_FILES and TAVBENCH_MB change the tree (default 20000 and 1024).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
tav=$(realpath "${1:-$here/../../build/tav/tav}")
[ -x "$tav" ] || { echo "run.sh: no tav at $tav (build it first)" >&2; exit 2; }
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/tavbench.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
repeat=$(bench_repeat) || exit 2
files=${TAVBENCH_FILES:-20000}
mb=${TAVBENCH_MB:-1024}
tree=$work/tree
if [ ! -d "$tree" ]; then
  echo "building the tree in $tree"
  python3 "$here/mktree.py" "$tree" "$files" "$mb"
fi
export TAVTAB="- size=0 noautoscan"
export TAVEXECLOG=""
export TAVSMARTREST=/dev/null   # no smart-restore table: none is installed here
cd "$work"

# The tree as both tools must give it back: one line an entry with its
# type, size (regular files), mode and link count; contents by diff.
shape() {
  (cd "$1" && find . -mindepth 1 -printf '%P %y %m %n %s\n' |
     awk '$2 != "f" { $5 = "-" } { print }' | LC_ALL=C sort)
}
shape "$tree" > "$work/tree.shape"
(cd "$work" && find tree -printf '%p\n' | LC_ALL=C sort) > "$work/tree.names"
# Warm the page cache with the files' data, as both tools will read them.
find "$tree" -type f -exec cat {} + >/dev/null

# check_extract DIR WHO: the extracted tree equals the source.
check_extract() {
  if [ "$(shape "$1/tree")" != "$(cat "$work/tree.shape")" ] ||
     ! diff -r --no-dereference -q "$tree" "$1/tree" >/dev/null; then
    echo "run.sh: $2's extract does not give back the tree" >&2
    return 1
  fi
}
# check_names FILE: a listing names exactly the tree's entries.
check_names() {
  sed 's|/$||' "$1" | LC_ALL=C sort | cmp -s - "$work/tree.names"
}

# timed ROW SIDE COMMAND...: appends the seconds to ROW-SIDE.times; the
# command's output goes to $work/out.  A run of ours that fails ends the
# script; a peer's is reported and not counted.
timed() {
  local row=$1 side=$2 s e; shift 2
  s=$(bench_now)
  if ! "$@" >"$work/out" 2>"$work/err"; then
    echo "run.sh: $side $row failed: $(head -c 300 "$work/err")" >&2
    [ "$side" = tav ] && exit 1
    return 0
  fi
  e=$(bench_now)
  bench_elapsed "$s" "$e" >>"$work/$row-$side.times"
  echo >>"$work/$row-$side.times"
}

# The rows: what each side runs, and what its run must leave.
tav_create() { rm -f "$work/c.tav"; "$tav" -c -f "$work/c.tav" tree; }
tar_create() { rm -f "$work/c.tar"; tar -b 128 -cf "$work/c.tar" tree; }
tav_names() { "$tav" -t -f "$work/c.tav"; }
tar_names() { tar -b 128 -tf "$work/c.tar"; }
tav_long() { "$tav" -t -v -f "$work/c.tav"; }
tar_long() { tar -b 128 -tvf "$work/c.tar"; }
tav_extract() { rm -rf "$work/x-tav" && mkdir "$work/x-tav" && (cd "$work/x-tav" && "$tav" -x -f "$work/c.tav"); }
tar_extract() { rm -rf "$work/x-tar" && mkdir "$work/x-tar" && (cd "$work/x-tar" && tar -b 128 -xf "$work/c.tar"); }
tav_compare() { "$tav" -d -f "$work/c.tav"; }
tar_compare() { tar -b 128 -df "$work/c.tar"; }
tav_compress() { rm -f "$work/z.tav"; "$tav" -c -Z -f "$work/z.tav" tree; }
tar_compress() { rm -f "$work/z.tar.Z"; tar -b 128 -cf - tree | compress -c >"$work/z.tar.Z"; }
after() {  # ROW SIDE: checks what a run left
  case "$1:$2" in
    names:tav) check_names "$work/out" || { echo "run.sh: tav -t does not list the tree" >&2; exit 1; } ;;
    names:tar) check_names "$work/out" || echo "run.sh: tar -t does not list the tree" >&2 ;;
    extract:tav) check_extract "$work/x-tav" tav || exit 1 ;;
    extract:tar) check_extract "$work/x-tar" tar || true ;;
  esac
}

rows="create names long extract compare"
command -v compress >/dev/null 2>&1 && rows="$rows compress"
bench_banner "bench/tav: $files files, $mb MB, $repeat runs a side"
for ((r = 0; r < repeat; r++)); do
  for row in $rows; do
    if ((r % 2 == 0)); then order="tav tar"; else order="tar tav"; fi
    for side in $order; do
      timed "$row" "$side" "${side}_$row"
      after "$row" "$side"
    done
  done
done
rm -rf "$work/x-tav" "$work/x-tar"

times() { grep -v '^$' "$work/$1.times" 2>/dev/null || true; }
fmt='%-10s %9s %15s %9s %15s %8s %7s\n'
printf "$fmt" row tav spread tar spread tav/tar target
for row in $rows; do
  # shellcheck disable=SC2046
  a=$(bench_median $(times "$row-tav")) b=''
  if [ -n "$(times "$row-tar")" ]; then
    # shellcheck disable=SC2046
    b=$(bench_median $(times "$row-tar"))
  fi
  # shellcheck disable=SC2046
  printf "$fmt" "$row" "$(printf '%.3f' "$a")" "$(bench_spread $(times "$row-tav"))" \
    "${b:+$(printf '%.3f' "$b")}" "$( [ -n "$b" ] && bench_spread $(times "$row-tar") || echo -)" \
    "$( [ -n "$b" ] && bench_ratio "$a" "$b" || echo -)" "<=1.00"
done
echo "(seconds, medians of $repeat runs; spread min-max; tar with -b 128; compress: tar | compress"
echo " against tav -Z, which compresses file by file; tav/tar below 1.00: tav is faster)"
