#!/bin/sh
# Times "tav -c" against "tar -c" and "cpio -o -H newc" on one generated
# tree (about 20,000 files and 1 GB, fixed seed) in the same run, and prints
# tav's time over tar's.  Not a test: it never fails on a figure.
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

best() { # best of three wall-clock seconds of a command
    b=""
    for i in 1 2 3; do
        rm -f "$work/out.arc"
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
