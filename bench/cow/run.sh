#!/usr/bin/env bash
# Copy-on-write disk against qcow2 (16 KB clusters) on the same offset lists.
#
# Rows: random 4 KB writes into an empty disk, a sequential 1 GB write in
# 1 MB requests, random 4 KB reads of the full disk, random 4 KB writes into
# a redo log over the full disk, and the commit of that redo log into its
# parent (ours keeps the redo log; so does `qemu-img commit -d`).
#
# The peer runs as its users would run it at its best: qemu-io with the
# writeback cache, once with its default thread-pool I/O and once with
# io_uring where the host offers it; the faster of the two is the peer's
# figure.  qemu-io spends time of its own on every command it parses; that
# cost, measured on the same command list against its null driver, is
# subtracted from the peer's figure ("net"), which favours the peer.
#
# Every run of ours is checked: each command must succeed, and the data
# written must read back (the random writes, the redo log, and the parent
# after the commit).  A failing run of ours fails the script; a figure
# never does.  Each side runs BENCH_REPEAT times (default 3), the side that
# goes first alternating; the table shows medians and the spread.
# Times: lower is better; ours/peer at most 1.00 is the target.
#
# Usage: bench/cow/run.sh [BUILD_DIR]   (BUILD_DIR holds bench/cow/cowbench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=${1:-build}
drv=$build/bench/cow/cowbench
[ -x "$drv" ] || { echo "build the cowbench target first ($drv missing)" >&2; exit 1; }
command -v qemu-img >/dev/null && command -v qemu-io >/dev/null ||
  { echo "qemu-img and qemu-io are needed (package qemu-utils)" >&2; exit 1; }
repeat=$(bench_repeat)

ops=${COWBENCH_OPS:-20000}
size=$((1024 * 1024 * 1024))
sectors=$((size / 512))
t=$(mktemp -d "${TMPDIR:-/tmp}/cowbench.XXXXXX")
trap 'rm -rf "$t"' EXIT
export HOME="$t"

"$drv" offsets "$ops" 1 $size > "$t/wr.lst"
"$drv" offsets "$ops" 2 $size > "$t/rd.lst"
"$drv" offsets "$ops" 3 $size > "$t/redo.lst"
# qemu-io command lists from the same offsets.
awk '{ print "write -P 0x5a " $1 " 4k" } END { print "flush" }' "$t/wr.lst" > "$t/wr.qio"
awk '{ print "read " $1 " 4k" }' "$t/rd.lst" > "$t/rd.qio"
awk '{ print "write -P 0x5a " $1 " 4k" } END { print "flush" }' "$t/redo.lst" > "$t/redo.qio"
awk -v n=$((size / 1048576)) 'BEGIN { for (i = 0; i < n; i++) print "write -P 0x33 " i * 1048576 " 1M"; print "flush" }' > "$t/seq.qio"

# The peer's I/O modes: threads always, io_uring when qemu-io can open an image with it.
modes="threads"
qemu-img create -q -f qcow2 "$t/probe.qcow2" 1M
if echo "read 0 4k" | qemu-io -t writeback -i io_uring -f qcow2 "$t/probe.qcow2" >/dev/null 2>&1; then
  modes="threads io_uring"
else
  echo "(io_uring is not available to qemu-io here: the peer runs with threads only)"
fi
rm -f "$t/probe.qcow2"

qcreate() { qemu-img create -q -f qcow2 -o cluster_size=16k "$@" 1G; }
qio() {  # mode, then qemu-io arguments; the command list on standard input
  local mode=$1; shift
  qemu-io -t writeback -i "$mode" -f qcow2 "$@" >/dev/null
}

# timed NAME COMMAND...: runs the command, appends its seconds to the
# file NAME.times; a failure of the command ends the script.
timed() {
  local name=$1 s e; shift
  s=$(bench_now)
  if ! "$@" >/dev/null; then
    echo "run.sh: $name failed" >&2
    exit 1
  fi
  e=$(bench_now)
  bench_elapsed "$s" "$e" >> "$t/$name.times"
  echo >> "$t/$name.times"
}

# Our side of each row; the data are checked after the timed part.
ours_rw() { "$drv" create "$t/a.dsk" $sectors && "$drv" write "$t/a.dsk" "$t/wr.lst" 4096; }
ours_seq() { "$drv" create "$t/full.dsk" $sectors && "$drv" seq "$t/full.dsk" $size 1048576; }
ours_rd() { "$drv" read "$t/full.dsk" "$t/rd.lst" 4096; }
ours_redo() { "$drv" redo "$t/full.dsk.REDO" "$t/full.dsk" && "$drv" write "$t/full.dsk.REDO" "$t/redo.lst" 4096; }
ours_commit() { "$drv" commit "$t/full.dsk.REDO" "$t/full.dsk"; }
check() {  # what a row of ours must have left behind
  case $1 in
    rw) "$drv" verify "$t/a.dsk" "$t/wr.lst" 4096 0x5a ;;
    seq) "$drv" verify "$t/full.dsk" "$t/rd.lst" 4096 0x33 ;;
    redo) "$drv" verify "$t/full.dsk.REDO" "$t/redo.lst" 4096 0x5a ;;
    commit) "$drv" verify "$t/full.dsk" "$t/redo.lst" 4096 0x5a ;;
    *) true ;;
  esac || { echo "run.sh: our $1 row left wrong data" >&2; exit 1; }
}
# The peer's side, by mode.
peer_rw() { rm -f "$t/a-$1.qcow2"; qcreate "$t/a-$1.qcow2" && qio "$1" "$t/a-$1.qcow2" < "$t/wr.qio"; }
peer_seq() { rm -f "$t/full-$1.qcow2"; qcreate "$t/full-$1.qcow2" && qio "$1" "$t/full-$1.qcow2" < "$t/seq.qio"; }
peer_rd() { qio "$1" -r "$t/full-$1.qcow2" < "$t/rd.qio"; }
peer_redo() { rm -f "$t/redo-$1.qcow2"
              qcreate -b "$t/full-$1.qcow2" -F qcow2 "$t/redo-$1.qcow2" &&
              qio "$1" "$t/redo-$1.qcow2" < "$t/redo.qio"; }
peer_commit() { qemu-img commit -q -d -t writeback "$t/redo-$1.qcow2"; }
# qemu-io's own cost for a command list: the same list against the null driver.
null_cost() { qemu-io -t writeback --image-opts "driver=null-co,size=$size" < "$t/$1.qio" >/dev/null; }

rows="rw seq rd redo commit"
declare -A label=([rw]=random-write-empty [seq]=sequential-write-1G [rd]=random-read-full
                  [redo]=random-write-redo [commit]=redo-commit)
declare -A list=([rw]=wr [seq]=seq [rd]=rd [redo]=redo [commit]=)

bench_banner "bench/cow: $ops random 4 KB operations on a 1 GB disk, $repeat runs a side"
for ((r = 0; r < repeat; r++)); do
  for row in $rows; do
    rm -f "$t/full.dsk.REDO"
    [ "$row" = rw ] && rm -f "$t/a.dsk"
    [ "$row" = seq ] && rm -f "$t/full.dsk"
    if [ "$row" = commit ]; then  # a fresh redo log for each commit, untimed
      ours_redo
    fi
    if ((r % 2 == 0)); then
      timed "ours-$row" "ours_$row"
      for m in $modes; do
        [ "$row" = commit ] && peer_redo "$m"
        timed "peer-$row-$m" "peer_$row" "$m"
      done
    else
      for m in $modes; do
        [ "$row" = commit ] && peer_redo "$m"
        timed "peer-$row-$m" "peer_$row" "$m"
      done
      timed "ours-$row" "ours_$row"
    fi
    check "$row"
    if [ -n "${list[$row]}" ]; then
      timed "null-$row" null_cost "${list[$row]}"
    fi
  done
done

times() { grep -v '^$' "$t/$1.times"; }
fmt='%-20s %9s %13s %9s %13s %9s %9s %9s %7s\n'
printf "$fmt" row ours spread qcow2 spread mode "qemu-io" "ours/net" target
for row in $rows; do
  # shellcheck disable=SC2046
  o=$(bench_median $(times "ours-$row"))
  best='' bestmode=''
  for m in $modes; do
    # shellcheck disable=SC2046
    p=$(bench_median $(times "peer-$row-$m"))
    if [ -z "$best" ] || awk -v a="$p" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$p bestmode=$m
    fi
  done
  cost=0
  if [ -n "${list[$row]}" ]; then
    # shellcheck disable=SC2046
    cost=$(bench_median $(times "null-$row"))
  fi
  net=$(awk -v p="$best" -v c="$cost" 'BEGIN { n = p - c; printf "%.6f", (n > 0 ? n : p) }')
  # shellcheck disable=SC2046
  printf "$fmt" "${label[$row]}" "$(printf '%.3f' "$o")" "$(bench_spread $(times "ours-$row"))" \
    "$(printf '%.3f' "$best")" "$(bench_spread $(times "peer-$row-$bestmode"))" "$bestmode" \
    "$(printf '%.3f' "$cost")" "$(bench_ratio "$o" "$net")" "<=1.00"
done
echo "(seconds, medians of $repeat runs; spread min-max; qcow2: the faster qemu-io I/O mode;"
echo " qemu-io: its own per-command cost on the null driver, subtracted before ours/net;"
echo " ours/net below 1.00: ours is faster)"
