#!/bin/sh
# Copy-on-write disk against qcow2 (16 KB clusters) on the same offset lists.
# Prints, per workload, our time, qcow2's time and their ratio (ours / qcow2).
# Usage: bench/cow/run.sh [BUILD_DIR]   (BUILD_DIR holds bench/cow/cowbench)
set -eu
build=${1:-build}
drv=$build/bench/cow/cowbench
[ -x "$drv" ] || { echo "build the cowbench target first ($drv missing)" >&2; exit 1; }
command -v qemu-img >/dev/null && command -v qemu-io >/dev/null ||
  { echo "qemu-img and qemu-io are needed (package qemu-utils)" >&2; exit 1; }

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

now() { date +%s.%N; }
qio() { qemu-io -t writeback -f qcow2 "$@" >/dev/null; }
qcreate() { qemu-img create -q -f qcow2 -o cluster_size=16k "$@" 1G; }

ratio() {  # name start middle end
  awk -v n="$1" -v s="$2" -v m="$3" -v e="$4" 'BEGIN { a = m - s; b = e - m;
    printf "%-24s ours %8.3f s  qcow2 %8.3f s  ratio %6.3f\n", n, a, b, a / b }'
}

run() {  # name ours-command qcow2-command ; each a shell function
  s=$(now); $2; m=$(now); $3; e=$(now)
  ratio "$1" "$s" "$m" "$e"
}

# 1. Random 4 KB writes into an empty disk.
ours1() { "$drv" create "$t/a.dsk" $sectors && "$drv" write "$t/a.dsk" "$t/wr.lst" 4096; }
qcow1() { qcreate "$t/a.qcow2" && qio "$t/a.qcow2" < "$t/wr.qio"; }
run "random-write-empty" ours1 qcow1

# 2. Sequential 1 GB write (1 MB requests) into an empty disk: it also fills the disks.
ours2() { "$drv" create "$t/full.dsk" $sectors && "$drv" seq "$t/full.dsk" $size 1048576; }
qcow2() { qcreate "$t/full.qcow2" && qio "$t/full.qcow2" < "$t/seq.qio"; }
run "sequential-write-1G" ours2 qcow2

# 3. Random 4 KB reads of the full disk.
sync
ours3() { "$drv" read "$t/full.dsk" "$t/rd.lst" 4096; }
qcow3() { qio -r "$t/full.qcow2" < "$t/rd.qio"; }
run "random-read-full" ours3 qcow3

# 4. Random 4 KB writes into a redo log over the full disk.
ours4() { "$drv" redo "$t/full.dsk.REDO" "$t/full.dsk" && "$drv" write "$t/full.dsk.REDO" "$t/redo.lst" 4096; }
qcow4() { qemu-img create -q -f qcow2 -o cluster_size=16k -b "$t/full.qcow2" -F qcow2 "$t/redo.qcow2" &&
          qio "$t/redo.qcow2" < "$t/redo.qio"; }
run "random-write-redo" ours4 qcow4
