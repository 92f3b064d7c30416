#!/bin/sh
# mkrom.sh <64 KB code> <out>: a 256 KB firmware image, erased flash below
# the code, which lands at 0xF0000.
set -e
head -c 196608 /dev/zero | tr '\000' '\377' >"$2.tmp"
cat "$1" >>"$2.tmp"
mv "$2.tmp" "$2"
