#!/bin/sh
# Checks a linked monitor image: only the four placed sections are
# allocated, nothing is left for run time (no relocations, no dynamic
# part, no static constructors, no undefined symbols), the entry is at
# 0x10000 of the window and the image with its zero-filled data fits it.
#   check-image.sh IMAGE WINDOW_BASE WINDOW_SIZE
set -eu
img=$1
base=$(($2))
size=$(($3))
fail() { echo "check-image: $img: $*" >&2; exit 1; }
command -v readelf >/dev/null 2>&1 || fail "readelf is needed"

readelf -hW "$img" > /dev/null || fail "not an ELF file"
entry=$(readelf -hW "$img" | awk '/Entry point address/ { print $4 }')
[ $((entry)) -eq $((base + 0x10000)) ] || fail "entry $entry is not at 0x10000 of the window"

relocs=$(readelf -rW "$img")
case "$relocs" in
  *"no relocations"*) ;;
  *) fail "relocations left: $relocs" ;;
esac
if readelf -dW "$img" | grep -q "Dynamic section"; then
  fail "has a dynamic section"
fi
if readelf -lW "$img" | grep -q "INTERP"; then
  fail "asks for a program interpreter"
fi

# Allocated sections: name, address, size (hexadecimal).
readelf -SW "$img" | sed -n 's/^ *\[ *[0-9]*\] *//p' | awk '
  $1 == "NULL" || $1 ~ /^\[/ { next }
  { flags = ""; for (i = 7; i <= NF; i++) if ($i ~ /^[WAXMSILOGTCxoEDlp]+$/) { flags = $i; break } }
  flags ~ /A/ { print $1, $3, $5 }' > "${TMPDIR:-/tmp}/check-image.$$"
trap 'rm -f "${TMPDIR:-/tmp}/check-image.$$"' EXIT
end=0
while read -r name addr len; do
  case "$name" in
    .text|.rodata|.data|.bss) ;;
    .init_array|.ctors|.fini_array|.dtors|.preinit_array)
      fail "static constructors or destructors ($name)" ;;
    *) fail "allocated section $name would not be placed" ;;
  esac
  e=$((0x$addr + 0x$len))
  [ $((0x$addr)) -ge $((base + 0x10000)) ] || fail "$name lies below 0x10000 of the window"
  [ $e -gt $end ] && end=$e
done < "${TMPDIR:-/tmp}/check-image.$$"
[ $end -le $((base + size)) ] || fail "image ends at $(printf 0x%x $end), past the window"

undef=$(readelf -sW "$img" | awk '$7 == "UND" && $8 != "" { print $8 }' | sort -u)
[ -z "$undef" ] || fail "undefined symbols: $(echo $undef)"
exit 0
