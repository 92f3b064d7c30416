#!/usr/bin/env bash
# The end-to-end guest boots in the real program with its window up, on a
# private Xvfb: the main window carries the machine's title, the guest's
# text screen shows in a VM window of the text mode's size (720 x 400) with
# the boot loader's text in it, and the boot passes and ends the program
# (-q) with status 0 when the guest powers off.
# Usage: window_boot.sh OSTREL GUEST
# E2E_BOOT_TIMEOUT: seconds the boot may take to its verdict (default 600).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: window_boot.sh OSTREL GUEST" >&2; exit 2; }
ostrel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
guest=$(cd "$2" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
for tool in Xvfb xwininfo xwd python3; do
  command -v $tool >/dev/null 2>&1 || { echo "SKIP: $tool not found"; exit 77; }
done
[ -f "$guest/boot-dma.dsk" ] || { echo "SKIP: no end-to-end guest in $guest"; exit 77; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-xboot.XXXXXX")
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
  tail -n 20 "$t/ostrel.out" 2>/dev/null
  exit 1
}

start_xvfb 1024x768x24 "$t/xvfb.log"

mkdir -p "$t/home"
cp "$guest/boot-dma.dsk" "$guest/data.dsk" "$t/"
"$top/scripts/e2e/write-config.sh" "$t/vm.cfg" "$t/boot-dma.dsk" "$t/data.dsk" "$guest/e2e.iso" \
  "$t/serial.log"
(cd "$t" && exec env HOME="$t/home" "$ostrel" -x -q -s hints.hideAll=TRUE "$t/vm.cfg" \
   </dev/null >"$t/ostrel.out" 2>&1) &
vmpid=$!

# Once the guest's init runs, the screen holds the boot loader's text.
start=$SECONDS
until grep -qa "E2E boot START" "$t/serial.log" 2>/dev/null; do
  kill -0 "$vmpid" 2>/dev/null || fail "ostrel ended before the guest started"
  [ $((SECONDS - start)) -lt "$limit" ] || fail "the guest did not start within ${limit}s"
  sleep 0.5
done
xwininfo -root -tree >"$t/tree.txt"
grep -q "\"Ostrel: $t/vm.cfg\"" "$t/tree.txt" || fail "no main window titled for the machine: $(grep Ostrel "$t/tree.txt")"
win=$(awk '$0 ~ / 720x400\+/ { print $1; exit }' "$t/tree.txt")
[ -n "$win" ] || fail "no VM window of 720x400: $(grep -c x "$t/tree.txt") windows"
xwd -silent -id "$win" -out "$t/vm.xwd" || fail "no picture of the VM window"
python3 - "$t/vm.xwd" <<'PY' || fail "the VM window shows no text"
import struct, sys
d = open(sys.argv[1], 'rb').read()
h = struct.unpack('>25I', d[:100])
size, depth, w, hgt, bpp, bpl, ncol = h[0], h[3], h[4], h[5], h[11], h[12], h[19]
px = d[size + 12 * ncol:]
if (w, hgt) != (720, 400) or bpp != 32:
    sys.exit("picture of %dx%d at %d bits" % (w, hgt, bpp))
rows = [px[y * bpl:y * bpl + 4 * w] for y in range(hgt)]
colours = {rows[y][4 * x:4 * x + 3] for y in range(0, 64) for x in range(w)}
lit = sum(1 for y in range(0, 64) for x in range(w) if rows[y][4 * x:4 * x + 3] != rows[0][0:3])
print("top rows: %d colours, %d pixels off the background" % (len(colours), lit))
sys.exit(0 if len(colours) >= 2 and lit > 200 else 1)
PY

rc=0
wait "$vmpid" || rc=$?
vmpid=
grep -qa "E2E boot PASS" "$t/serial.log" || fail "no boot verdict PASS"
[ $rc -eq 0 ] || fail "ostrel ended with status $rc after the guest's power-off"
echo "PASS: the guest booted in the window and powered the machine off"
