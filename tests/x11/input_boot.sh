#!/usr/bin/env bash
# The end-to-end guest reads the keyboard and the mouse in the real
# program's window on a private Xvfb, driven through XTEST as a user
# would: a click grabs (the grab lock on the root window turns 1), typed
# text with shifted characters, a corrected typo, an arrow key and Return
# reaches the guest's terminal as a line; Control-Alt-Escape releases with
# another Control key held, and the guest is left holding no key (the next
# line it reads is plain); pointer motion reaches the guest's PS/2 mouse
# as motion to the right and upward.  The guest then powers off, and the
# program (-q) ends with status 0.
# Usage: input_boot.sh OSTREL GUEST XDRIVE
# E2E_BOOT_TIMEOUT: seconds each stage may take (default 600).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: input_boot.sh OSTREL GUEST XDRIVE" >&2; exit 2; }
ostrel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
guest=$(cd "$2" && pwd)
xdrive=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
command -v Xvfb >/dev/null 2>&1 || { echo "SKIP: Xvfb not found"; exit 77; }
[ -f "$guest/boot-kbd.dsk" ] || { echo "SKIP: no keyboard boot in $guest"; exit 77; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-xinput.XXXXXX")
vmpid= xpid=
. "$top/tests/e2e/vmstop.sh"
cleanup() {
  stop_vm
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$t"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tr -d '\r' < "$t/serial.log" 2>/dev/null | grep -a "E2E" | tail -n 20
  grep -a "MKS\|XKeymap" "$t"/ostrel-log* 2>/dev/null | tail -n 20
  exit 1
}
# Waits for a line of the guest's on the serial port; prints it.
serial_line() {   # $1 = pattern (grep -E), $2 = what it is; whole lines only
  local start=$SECONDS line
  until line=$({ head -n "$(wc -l < "$t/serial.log")" "$t/serial.log" | tr -d '\r'; } 2>/dev/null |
               grep -aE "^$1" | tail -n 1) &&
        [ -n "$line" ]; do
    kill -0 "$vmpid" 2>/dev/null || fail "ostrel ended before $2"
    [ $((SECONDS - start)) -lt "$limit" ] || fail "no $2 within ${limit}s"
    sleep 0.3
  done
  printf '%s\n' "$line"
}

. "$top/tests/x11/xvfb.sh"
start_xvfb 1024x768x24 "$t/xvfb.log"

mkdir -p "$t/home"
cp "$guest/boot-kbd.dsk" "$guest/data.dsk" "$t/"
"$top/scripts/e2e/write-config.sh" "$t/vm.cfg" "$t/boot-kbd.dsk" "$t/data.dsk" "$guest/e2e.iso" \
  "$t/serial.log"
(cd "$t" && exec env HOME="$t/home" "$ostrel" -x -q -s hints.hideAll=TRUE "$t/vm.cfg" \
   </dev/null >"$t/ostrel.out" 2>&1) &
vmpid=$!

serial_line "E2E kbd READY" "the guest's keyboard stage" >/dev/null
win=$("$xdrive" find 720 400) || fail "no VM window of 720x400"
"$xdrive" lock 1 0 && fail "the grab lock is taken before any click"
"$xdrive" click "$win" 100 100
"$xdrive" lock 1 10 || fail "the click did not grab"
sleep 0.5
"$xdrive" keys +Shift_L h -Shift_L e l l p BackSpace o comma space +Shift_L w -Shift_L o r l d \
  +Shift_R exclam -Shift_R Up Return
got=$(serial_line "E2E kbd line <" "the first line")
want="E2E kbd line <Hello, World!~[A>"
[ "$got" = "$want" ] || fail "the guest read \"$got\", not \"$want\""

# Released with the right Control key held: the guest must not keep it.
"$xdrive" keys +Control_R +Alt_L Escape -Alt_L
"$xdrive" lock 0 10 || fail "Control-Alt-Escape did not release the grab"
"$xdrive" keys -Control_R
"$xdrive" click "$win" 100 100
"$xdrive" lock 1 10 || fail "the second click did not grab"
sleep 0.5
"$xdrive" keys d o n e Return
got=$(serial_line "E2E kbd line <done" "the second line")
[ "$got" = "E2E kbd line <done>" ] || fail "after the release the guest read \"$got\""

serial_line "E2E kbd MOUSE READY" "the guest's mouse" >/dev/null
# The guest's driver turns the mouse on as it opens the device; until then
# the mouse sends nothing, so the pointer keeps moving until it reports.
start=$SECONDS
until tr -d '\r' < "$t/serial.log" | grep -qaE "^E2E kbd (PASS|FAIL)"; do
  [ $((SECONDS - start)) -lt 60 ] || fail "the guest's mouse reported no motion"
  "$xdrive" move 6 -4 1
  sleep 0.2
done
last=$(tr -d '\r' < "$t/serial.log" | grep -a "^E2E kbd mouse" | tail -n 1)
read -r _ _ _ dx dy buttons <<<"$last"
[ "$dx" -gt 0 ] && [ "$dy" -gt 0 ] && [ "$buttons" -eq 0 ] ||
  fail "the guest's mouse moved $dx, $dy with buttons $buttons; wanted right and up"
grep -qa "^E2E kbd PASS" "$t/serial.log" || fail "no verdict PASS"
rc=0
wait "$vmpid" || rc=$?
vmpid=
[ $rc -eq 0 ] || fail "ostrel ended with status $rc after the guest's power-off"
"$xdrive" lock 0 5 || fail "the grab lock is still taken after the program ended"
echo "PASS: typed text, a release and pointer motion reached the guest ($dx, $dy)"
