#!/usr/bin/env bash
# The end-to-end guest draws on the SVGA adapter in the real program with its
# window up on a private Xvfb of the given depth (8: PseudoColor, 16, 24:
# TrueColor in 32-bit pixels), and the window is taken with xwd:
#   svga  /bin/svgatest sets 640 x 480 and draws its picture into the frame
#         buffer and through the command FIFO (fills, a copy, an xor fill)
#         in the screen's pixels (at 8 bits through a 3-3-2 palette); the
#         window must show tests/e2e/svgapicture.py pixel for pixel;
#   vesa  the kernel boots with vga=0x222 into 1024 x 768 and writes on its
#         frame-buffer console; the window must be 1024 x 768 with text rows.
# Usage: svga_window.sh MODE DEPTH OSTREL GUEST
# E2E_BOOT_TIMEOUT: seconds the boot may take to its verdict (default 600).
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: svga_window.sh svga|vesa 8|16|24 OSTREL GUEST" >&2; exit 2; }
mode=$1 depth=$2
ostrel=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
guest=$(cd "$4" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
case $mode in
  svga) marker="E2E svga drawn" size=640x480 ;;
  vesa) marker="E2E vesa PASS" size=1024x768 ;;
  *) echo "usage: svga_window.sh svga|vesa OSTREL GUEST" >&2; exit 2 ;;
esac
for tool in Xvfb xwininfo xwd python3; do
  command -v $tool >/dev/null 2>&1 || { echo "SKIP: $tool not found"; exit 77; }
done
[ -f "$guest/boot-$mode.dsk" ] || { echo "SKIP: no end-to-end guest in $guest"; exit 77; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-xsvga.XXXXXX")
vmpid= xpid=
. "$top/tests/e2e/vmstop.sh"
. "$top/tests/x11/xvfb.sh"
cleanup() {
  stop_vm
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$t"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tail -n 20 "$t/serial.log" 2>/dev/null | tr -d '\r'
  grep -a -e SVGA -e VBE "$t"/*.log 2>/dev/null | tail -n 20
  tail -n 20 "$t/ostrel.out" 2>/dev/null
  exit 1
}

start_xvfb 1600x1200x$depth "$t/xvfb.log"

mkdir -p "$t/home"
cp "$guest/boot-$mode.dsk" "$guest/data.dsk" "$t/"
"$top/scripts/e2e/write-config.sh" "$t/vm.cfg" "$t/boot-$mode.dsk" "$t/data.dsk" "$guest/e2e.iso" \
  "$t/serial.log"
(cd "$t" && exec env HOME="$t/home" "$ostrel" -x -s hints.hideAll=TRUE "$t/vm.cfg" \
   </dev/null >"$t/ostrel.out" 2>&1) &
vmpid=$!

start=$SECONDS
until grep -qa "$marker" "$t/serial.log" 2>/dev/null; do
  grep -qa "E2E $mode FAIL" "$t/serial.log" 2>/dev/null && fail "the guest reports a failure"
  kill -0 "$vmpid" 2>/dev/null || fail "ostrel ended before the guest drew"
  [ $((SECONDS - start)) -lt "$limit" ] || fail "no '$marker' within ${limit}s"
  sleep 0.5
done
# The last drawing reaches the window at the next screen updates.
sleep 2
xwininfo -root -tree >"$t/tree.txt"
# The VGA adapter's window is there too, unmapped: the SVGA one is the viewable
# one, the last of its size (the view around it may have its size too, and
# only the drawing area has the adapter's colormap).
win=
for w in $(awk -v s=" $size+" 'index($0, s) { print $1 }' "$t/tree.txt"); do
  if xwininfo -id "$w" | grep -q "IsViewable"; then win=$w; fi
done
[ -n "$win" ] || fail "no viewable VM window of $size: $(grep -c x "$t/tree.txt") windows"
xwd -silent -id "$win" -out "$t/vm.xwd" || fail "no picture of the VM window"
python3 - "$mode" "$t/vm.xwd" "$top/tests/e2e" <<'PY' || fail "the window differs"
import struct, sys
mode, path = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
import svgapicture
d = open(path, 'rb').read()
h = struct.unpack('>25I', d[:100])
size, w, hgt, order, bpp, bpl, ncol = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
masks = h[14:17]
colors = {}
for i in range(ncol):
    p, r, g, b = struct.unpack('>IHHH', d[size + 12 * i:size + 12 * i + 10])
    colors[p] = (r, g, b)
px = d[size + 12 * ncol:]
nbytes = bpp // 8
def at(x, y):
    raw = px[y * bpl + nbytes * x:y * bpl + nbytes * x + nbytes]
    return int.from_bytes(raw, "little" if order == 0 else "big")
if mode == "vesa":
    if (w, hgt) != (1024, 768):
        sys.exit("window is %dx%d, not 1024x768" % (w, hgt))
    bg = at(0, 0)
    rows = [y for y in range(hgt) if any(at(x, y) != bg for x in range(0, w, 2))]
    print("vesa: %d of %d rows lit" % (len(rows), hgt))
    sys.exit(0 if len(rows) >= 8 * 8 else "no console text in the window")
if bpp == 8:
    # Every index shows its 3-3-2 colour: the top bits of what the colormap holds.
    for p in set(at(x, y) for y in range(0, hgt, 7) for x in range(w)):
        r, g, b = colors.get(p, (0, 0, 0))
        if (r >> 13, g >> 13, b >> 14) != (p >> 5, p >> 2 & 7, p & 3):
            sys.exit("pixel %d shows 0x%04x 0x%04x 0x%04x" % (p, r, g, b))
why = svgapicture.compare(at, w, hgt, lambda rgb: svgapicture.pixel(rgb, 32 if bpp == 32 else bpp, masks))
if why:
    sys.exit(why)
print("svga: all %d pixels of the window as drawn" % (w * hgt))
PY
echo "PASS: the $mode screen shows in the window"
