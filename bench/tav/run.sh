#!/bin/sh
# Times "tav -c" against "tar -c" and "cpio -o -H newc" on one generated
# tree (about 20,000 files and 1 GB, fixed seed) in the same run, then
# list, extract and compare against "tar -t", "tar -x" and "tar -d" on the
# archives of that tree, and a compressed create against "tar -c | compress";
# each line prints tav's time over the peer's.  Not a test: it never fails
# on a figure.
#
# Usage: bench/tav/run.sh [path-to-tav] [work-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tav=$(realpath "${1:-$here/../../build/tav/tav}")
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/tavbench.XXXXXX")}
mkdir -p "$work"
tree="$work/tree"
if [ ! -d "$tree" ]; then
    echo "building tree in $tree"
    python3 "$here/mktree.py" "$tree" 20000 1024
fi
sync
export TAVTAB="- size=0 noautoscan"
export TAVEXECLOG=""
cd "$work"

best() { # best of three wall-clock seconds of a command ($2: run before each)
    b=""
    for i in 1 2 3; do
        rm -f "$work/out.arc"
        if [ -n "${2:-}" ]; then sh -c "$2" >/dev/null 2>&1 || true; fi
        s=$(date +%s.%N)
        sh -c "$1" >/dev/null 2>&1 || true
        e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}

# Warm the page cache once so that every tool reads from memory.
tar -cf /dev/null tree
t_tar=$(best "tar -cf $work/out.arc tree")
t_cpio=$(best "find tree -depth -print | cpio -o -H newc > $work/out.arc")
t_tav=$(best "$tav -c -f $work/out.arc tree")
t_tav64=$(best "$tav -c -b 64k -f $work/out.arc tree")
rm -f "$work/out.arc"
echo "tar -c:            $t_tar s"
echo "cpio -o -H newc:   $t_cpio s"
echo "tav -c:            $t_tav s"
echo "tav -c -b 64k:     $t_tav64 s"
echo "tav/tar:           $(echo "scale=3; $t_tav / $t_tar" | bc)"
echo "tav/tar (-b 64k):  $(echo "scale=3; $t_tav64 / $t_tar" | bc)"

# Reading the archives of the same tree: both tools list, extract into an
# empty directory and compare with the tree.
ratio() { echo "scale=3; $1 / $2" | bc; }
"$tav" -c -f "$work/tree.tav" tree >/dev/null 2>&1 || true
tar -cf "$work/tree.tar" tree
t_tl=$(best "tar -tvf $work/tree.tar")
t_vl=$(best "$tav -t -f $work/tree.tav")
t_tx=$(best "cd $work/x && tar -xf $work/tree.tar" "rm -rf $work/x && mkdir $work/x")
t_vx=$(best "cd $work/x && $tav -x -f $work/tree.tav" "rm -rf $work/x && mkdir $work/x")
rm -rf "$work/x"
t_td=$(best "tar -df $work/tree.tar")
t_vd=$(best "$tav -d -f $work/tree.tav")
echo "tar -t:            $t_tl s"
echo "tav -t:            $t_vl s"
echo "tav/tar (list):    $(ratio "$t_vl" "$t_tl")"
echo "tar -x:            $t_tx s"
echo "tav -x:            $t_vx s"
echo "tav/tar (extract): $(ratio "$t_vx" "$t_tx")"
echo "tar -d:            $t_td s"
echo "tav -d:            $t_vd s"
echo "tav/tar (compare): $(ratio "$t_vd" "$t_td")"
rm -f "$work/tree.tav" "$work/tree.tar"

# Compressed create: tav compresses file by file, the peer the whole stream.
if command -v compress >/dev/null 2>&1; then
    t_tz=$(best "tar -cf - tree | compress -c > $work/out.arc")
    t_vz=$(best "$tav -c -Z -f $work/out.arc tree")
    rm -f "$work/out.arc"
    echo "tar -c | compress: $t_tz s"
    echo "tav -c -Z:         $t_vz s"
    echo "tav/tar (-Z):      $(ratio "$t_vz" "$t_tz")"
else
    echo "compress not installed: no compressed comparison"
fi
