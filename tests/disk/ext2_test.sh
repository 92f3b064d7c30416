#!/bin/sh
# A file system made by mkfs.ext2, stored in a copy-on-write disk and then
# changed through a redo log, must pass e2fsck and hold the same files.
# Usage: ext2_test.sh COWIMG
set -eu
cowimg=$1
for tool in mkfs.ext2 e2fsck debugfs; do
  command -v $tool >/dev/null 2>&1 || PATH=$PATH:/sbin:/usr/sbin
  command -v $tool >/dev/null 2>&1 || { echo "SKIP: $tool not found"; exit 77; }
done

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-ext2.XXXXXX")
trap 'rm -rf "$t"' EXIT
export HOME="$t/home"
mkdir "$HOME" "$t/src" "$t/src/dir"

# Some files: text, a large random one spanning many grains, a sparse one.
seq 1 20000 > "$t/src/numbers.txt"
head -c 3000000 /dev/urandom > "$t/src/dir/random.bin"
truncate -s 5M "$t/src/sparse"
printf 'tail' >> "$t/src/sparse"

cyl=130; heads=16; secs=63
bytes=$((cyl * heads * secs * 512))
truncate -s $bytes "$t/raw"
mkfs.ext2 -q -F -d "$t/src" "$t/raw"

sane="-s cowdisk.sanity=TRUE"
$cowimg create "$t/base.dsk" $cyl $heads $secs
$cowimg $sane import "$t/base.dsk" "$t/raw" </dev/null
$cowimg export "$t/base.dsk" "$t/out1" </dev/null
cmp "$t/raw" "$t/out1"
e2fsck -fn "$t/out1"

# Change the file system inside a redo log over the disk.
$cowimg redo "$t/base.dsk.REDO" "$t/base.dsk" </dev/null
cp "$t/out1" "$t/work"
head -c 1000000 /dev/urandom > "$t/new.bin"
debugfs -w -R "write $t/new.bin new.bin" "$t/work" >/dev/null
debugfs -w -R "rm numbers.txt" "$t/work" >/dev/null
debugfs -w -R "mkdir made" "$t/work" >/dev/null
$cowimg $sane import "$t/base.dsk.REDO" "$t/work" </dev/null
$cowimg $sane export "$t/base.dsk.REDO" "$t/out2" </dev/null
cmp "$t/work" "$t/out2"
e2fsck -fn "$t/out2"
debugfs -R "cat new.bin" "$t/out2" 2>/dev/null | cmp - "$t/new.bin"
debugfs -R "cat dir/random.bin" "$t/out2" 2>/dev/null | cmp - "$t/src/dir/random.bin"

# The disk under the redo log is untouched.
$cowimg export "$t/base.dsk" "$t/out3" </dev/null
cmp "$t/raw" "$t/out3"
echo "PASS"
