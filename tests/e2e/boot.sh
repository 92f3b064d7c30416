#!/usr/bin/env bash
# Boots the end-to-end guest in ostrel, once with bus-master DMA and once
# with PIO, and checks each run:
#   - the guest prints "E2E boot PASS" on COM1 (a file back end) in time,
#   - after the run the file the guest wrote is read back from the second
#     copy-on-write disk through cowcat and has the expected checksum.
# Usage: boot.sh OSTREL MKCOW COWCAT GUEST CACHE
#   GUEST is the folder of scripts/e2e/build-guest.sh (built when missing).
# E2E_BOOT_TIMEOUT: seconds a boot may take to its verdict (default 600).
# E2E_BOOT_MODES: the boots to run (default "dma pio").
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: boot.sh OSTREL MKCOW COWCAT GUEST CACHE" >&2; exit 2; }
abs() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac
}
ostrel=$(abs "$1") mkcow=$(abs "$2") cowcat=$(abs "$3") guest=$(abs "$4") cache=$(abs "$5")
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
modes=${E2E_BOOT_MODES:-dma pio}

[ -x "$ostrel" ] || { echo "FAIL: no ostrel program at $ostrel"; exit 1; }
. "$top/tests/e2e/needguest.sh"
need_guest guest.env

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-e2e.XXXXXX")
vmpid=
# The program and the I/O processes it forked: ids taken while it runs.
. "$top/tests/e2e/vmstop.sh"
cleanup() {
  stop_vm
  rm -rf "$t"
}
trap cleanup EXIT

show_run() {   # $1 = run folder
  echo "--- serial output (last lines)"
  tail -n 40 "$1/serial.log" 2>/dev/null | tr -d '\r' || true
  echo "--- ostrel output (last lines)"
  tail -n 40 "$1/ostrel.out" 2>/dev/null || true
}

boot() {   # $1 = dma or pio
  local mode=$1 run=$t/$1
  mkdir -p "$run/home"
  cp "$guest/boot-$mode.dsk" "$run/boot.dsk"
  cp "$guest/data.dsk" "$run/data.dsk"
  "$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" "$run/boot.dsk" "$run/data.dsk" \
    "$guest/e2e.iso" "$run/serial.log"
  local start=$SECONDS
  (cd "$run" && exec env HOME="$run/home" "$ostrel" -x "$run/e2e.cfg" 0<&- >"$run/ostrel.out" 2>&1) &
  vmpid=$!

  local verdict=""
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    if grep -qa "E2E boot PASS" "$run/serial.log" 2>/dev/null; then verdict=PASS; break; fi
    if grep -qa "E2E boot FAIL" "$run/serial.log" 2>/dev/null; then verdict=FAIL; break; fi
    kill -0 "$vmpid" 2>/dev/null || break
    sleep 1
  done
  local took=$((SECONDS - start))
  if [ -z "$verdict" ]; then
    if kill -0 "$vmpid" 2>/dev/null; then
      echo "$mode boot: no verdict within ${limit}s"
    else
      echo "$mode boot: ostrel ended without a verdict"
    fi
    stop_vm
    show_run "$run"
    return 1
  fi
  if [ "$verdict" = FAIL ]; then
    stop_vm
    echo "$mode boot: the guest reports $(grep -a -m1 -o 'E2E boot FAIL.*' "$run/serial.log" | tr -d '\r')"
    show_run "$run"
    return 1
  fi

  # The guest powers off after its verdict: without a power-management
  # device its kernel halts the processor, and the machine stays on with
  # the processor stopped until it is switched off, which the test does
  # once the kernel said so (or after 60 s).
  local n=0
  while kill -0 "$vmpid" 2>/dev/null && [ $n -lt 60 ] &&
        ! grep -aq -e "reboot: System halted" -e "reboot: Power down" "$run/serial.log"; do
    sleep 1; n=$((n + 1))
  done
  stop_vm

  local have
  have=$("$cowcat" "$run/data.dsk" </dev/null > "$run/data.out" &&
         MTOOLS_SKIP_CHECK=1 mcopy -n -i "$run/data.out" ::/e2e/written.bin - | sha256sum | cut -d' ' -f1) ||
    have="(unreadable)"
  if [ "$have" != "$(cat "$guest/pattern.sha256")" ]; then
    echo "$mode boot: the second disk holds $have, not the file the guest wrote"
    show_run "$run"
    return 1
  fi
  grep -a "E2E xfer" "$run/serial.log" | tr -d '\r' | sed "s/^/$mode boot: /" || true
  echo "$mode boot: PASS in ${took}s, second disk checked"
}

rc=0
for m in $modes; do
  boot "$m" || rc=1
done
[ $rc -eq 0 ] && echo "PASS" || echo "FAIL"
exit $rc
