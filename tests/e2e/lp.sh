#!/usr/bin/env bash
# The end-to-end guest prints a known text on /dev/lp0 (parport_pc and
# lp of its kernel) through parallel0 with a file back end; after the run
# the backing file must hold exactly that text.
# Usage: lp.sh OSTREL GUEST
#   GUEST is the folder of scripts/e2e/build-guest.sh (the e2e_guest fixture).
# E2E_BOOT_TIMEOUT: seconds the boot may take to its verdict (default 600).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: lp.sh OSTREL GUEST" >&2; exit 2; }
abs() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac
}
ostrel=$(abs "$1") guest=$(abs "$2")
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
[ -x "$ostrel" ] || { echo "FAIL: no ostrel program at $ostrel"; exit 1; }
[ -f "$guest/boot-lp.dsk" ] || { echo "SKIP: no end-to-end guest in $guest"; exit 77; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-lp.XXXXXX")
vmpid=
. "$top/tests/e2e/vmstop.sh"
cleanup() {
  stop_vm
  rm -rf "$t"
}
trap cleanup EXIT
run=$t/run
mkdir -p "$run/home"
cp "$guest/boot-lp.dsk" "$run/boot.dsk"
cp "$guest/data.dsk" "$run/data.dsk"
cat > "$run/extra.cfg" <<CFG
parallel0.present = "TRUE"
parallel0.bidirectional = "FALSE"
parallel0.fileType = "file"
parallel0.fileName = "$run/lpt1.txt"
parallel0.startConnected = "TRUE"
CFG
E2E_CONFIG_EXTRA=$run/extra.cfg "$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" \
  "$run/boot.dsk" "$run/data.dsk" "$guest/e2e.iso" "$run/serial.log"
(cd "$run" && exec env HOME="$run/home" "$ostrel" -x "$run/e2e.cfg" 0<&- >"$run/ostrel.out" 2>&1) &
vmpid=$!

verdict=
start=$SECONDS
while [ $((SECONDS - start)) -lt "$limit" ]; do
  if grep -qa "E2E lp PASS" "$run/serial.log" 2>/dev/null; then verdict=PASS; break; fi
  if grep -qa "E2E lp FAIL" "$run/serial.log" 2>/dev/null; then verdict=FAIL; break; fi
  kill -0 "$vmpid" 2>/dev/null || break
  sleep 1
done
# The guest's power-off follows its verdict; the machine is stopped once
# the kernel said so, which closes the backing file.
n=0
while [ -n "$verdict" ] && kill -0 "$vmpid" 2>/dev/null && [ $n -lt 60 ] &&
      ! grep -aq -e "reboot: System halted" -e "reboot: Power down" "$run/serial.log"; do
  sleep 1; n=$((n + 1))
done
stop_vm
if [ "$verdict" != PASS ]; then
  echo "FAIL: lp boot verdict '${verdict:-none}' after $((SECONDS - start))s"
  tail -n 30 "$run/serial.log" 2>/dev/null | tr -d '\r'
  tail -n 20 "$run/ostrel.out" 2>/dev/null
  exit 1
fi
if ! cmp -s "$guest/lp.txt" "$run/lpt1.txt"; then
  echo "FAIL: the backing file ($(stat -c %s "$run/lpt1.txt" 2>/dev/null || echo no) bytes) differs from the printed text ($(stat -c %s "$guest/lp.txt") bytes)"
  cmp "$guest/lp.txt" "$run/lpt1.txt" || true
  exit 1
fi
echo "PASS: the guest printed $(stat -c %s "$guest/lp.txt") bytes into the backing file"
