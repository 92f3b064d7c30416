#!/usr/bin/env bash
# The end-to-end guest draws on the SVGA adapter and the host takes the
# screen from the device's frame buffer (ostrel_svgashot, SIGUSR1):
#   svga  /bin/svgatest sets 640 x 480, draws a background, then fills,
#         copies and xor-fills through the command FIFO after feeding it
#         hostile contents; the screen must equal the same picture built
#         here, pixel for pixel;
#   vesa  the kernel boots with vga=0x222 (the VBE option ROM and the
#         adapter's VBE functions set 1024 x 768) and writes text on its
#         frame-buffer console; the screen must be 1024 x 768 with rows of
#         text pixels on it.
# Usage: svga.sh MODE SVGASHOT GUEST
# E2E_BOOT_TIMEOUT: seconds the boot may take to its verdict (default 600).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: svga.sh svga|vesa SVGASHOT GUEST" >&2; exit 2; }
abs() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac
}
mode=$1
ostrel=$(abs "$2") guest=$(abs "$3")
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
case $mode in
  svga) marker="E2E svga drawn" ;;
  vesa) marker="E2E vesa PASS" ;;
  *) echo "usage: svga.sh svga|vesa SVGASHOT GUEST" >&2; exit 2 ;;
esac
[ -x "$ostrel" ] || { echo "FAIL: no program at $ostrel"; exit 1; }
[ -f "$guest/boot-$mode.dsk" ] || { echo "SKIP: no end-to-end guest in $guest"; exit 77; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-$mode.XXXXXX")
vmpid=
. "$top/tests/e2e/vmstop.sh"
cleanup() {
  stop_vm
  rm -rf "$t"
}
trap cleanup EXIT
run=$t/run
mkdir -p "$run/home"
cp "$guest/boot-$mode.dsk" "$run/boot.dsk"
cp "$guest/data.dsk" "$run/data.dsk"
"$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" \
  "$run/boot.dsk" "$run/data.dsk" "$guest/e2e.iso" "$run/serial.log"
(cd "$run" && exec env HOME="$run/home" OSTREL_SVGA_SHOT="$run/screen.ppm" "$ostrel" -x \
  "$run/e2e.cfg" 0<&- >"$run/ostrel.out" 2>&1) &
vmpid=$!

fail() {
  echo "FAIL: $*"
  tail -n 30 "$run/serial.log" 2>/dev/null | tr -d '\r'
  grep -a -e SVGA -e VBE -e svga "$run"/*.log 2>/dev/null | tail -n 20
  tail -n 10 "$run/ostrel.out" 2>/dev/null
  exit 1
}

verdict=
start=$SECONDS
while [ $((SECONDS - start)) -lt "$limit" ]; do
  if grep -qa "$marker" "$run/serial.log" 2>/dev/null; then verdict=PASS; break; fi
  if grep -qa "E2E $mode FAIL" "$run/serial.log" 2>/dev/null; then verdict=FAIL; break; fi
  kill -0 "$vmpid" 2>/dev/null || break
  sleep 1
done
[ "$verdict" = PASS ] || fail "$mode verdict '${verdict:-none}' after $((SECONDS - start))s"
# The console's last lines reach the frame buffer a moment after the marker.
sleep 2
kill -USR1 "$vmpid"
n=0
while [ ! -s "$run/screen.ppm" ] && [ $n -lt 60 ]; do sleep 1; n=$((n + 1)); done
sleep 1
stop_vm
[ -s "$run/screen.ppm" ] || fail "no screen taken"

python3 - "$mode" "$run/screen.ppm" "$top/tests/e2e" <<'PY' || fail "the screen differs"
import sys

mode, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
head = data.split(b"\n", 3)
w, h = map(int, head[1].split())
pix = head[3]
assert len(pix) == w * h * 3, "short picture"

def at(x, y):
    i = (y * w + x) * 3
    return (pix[i] << 16) | (pix[i + 1] << 8) | pix[i + 2]

if mode == "vesa":
    if (w, h) != (1024, 768):
        sys.exit("screen is %dx%d, not 1024x768" % (w, h))
    rows = [y for y in range(h) if any(at(x, y) != 0 for x in range(0, w, 2))]
    lit = sum(1 for y in range(h) for x in range(w) if at(x, y) != 0)
    print("vesa: %d of %d rows and %d pixels lit" % (len(rows), h, lit))
    # Eight lines of text and the kernel's own: at least 8 rows of 16-pixel glyphs.
    if len(rows) < 8 * 8 or lit < 5000:
        sys.exit("no console text on the frame buffer")
    sys.exit(0)

# The picture of scripts/e2e/guest/svgatest.c, drawn the same way.
sys.path.insert(0, sys.argv[3])
import svgapicture
why = svgapicture.compare(at, w, h)
if why:
    sys.exit(why)
W, H = svgapicture.W, svgapicture.H
print("svga: all %d pixels as drawn" % (W * H))
PY
echo "PASS: the $mode screen as expected"
