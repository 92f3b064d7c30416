#!/usr/bin/env bash
# Boots the end-to-end guest in ostrel, once with bus-master DMA and once
# with PIO (or the modes of E2E_BOOT_MODES), and checks each run:
#   - the guest prints "E2E boot PASS" on COM1 (a file back end) in time,
#     and its kernel never timed out waiting for a controller's interrupt,
#   - the guest's power-off ends the program by itself with status 0 and
#     leaves no lock file beside a disk,
#   - after the run the file the guest wrote is read back from the second
#     copy-on-write disk through cowcat and has the expected checksum.
# Usage: boot.sh OSTREL MKCOW COWCAT GUEST CACHE
#   GUEST is the folder of scripts/e2e/build-guest.sh (built when missing).
# E2E_BOOT_TIMEOUT: seconds a boot may take to its verdict (default 600).
# E2E_BOOT_MODES: the boots to run (default "dma pio"); also "floppy": the
# firmware boots a syslinux floppy image that hands on to the hard disk,
# the guest reads a file from the floppy's FAT and writes one, which is
# then read from the image with mtools; "scsi": every drive is a SCSI
# target (the boot disk through the adapter's option ROM, no IDE drive)
# and the second disk is read back as for the other boots.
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

boot() {   # $1 = dma, pio or floppy
  local mode=$1 run=$t/$1 disk=$1 name=boot floppy= data=data bus=ide
  mkdir -p "$run/home"
  case $mode in
    floppy) name=floppy; floppy=$run/floppy.img; cp "$guest/floppy.img" "$floppy" ;;
    scsi) name=scsi; data=data-scsi; bus=scsi ;;
  esac
  cp "$guest/boot-$disk.dsk" "$run/boot.dsk"
  cp "$guest/$data.dsk" "$run/data.dsk"
  E2E_BUS=$bus E2E_FLOPPY=$floppy "$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" "$run/boot.dsk" \
    "$run/data.dsk" "$guest/e2e.iso" "$run/serial.log"
  local start=$SECONDS
  (cd "$run" && exec env HOME="$run/home" "$ostrel" -q -x "$run/e2e.cfg" 0<&- >"$run/ostrel.out" 2>&1) &
  vmpid=$!

  local verdict=""
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    if grep -qa "E2E $name PASS" "$run/serial.log" 2>/dev/null; then verdict=PASS; break; fi
    if grep -qa "E2E $name FAIL" "$run/serial.log" 2>/dev/null; then verdict=FAIL; break; fi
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
    echo "$mode boot: the guest reports $(grep -a -m1 -o "E2E $name FAIL.*" "$run/serial.log" | tr -d '\r')"
    show_run "$run"
    return 1
  fi

  # A controller interrupt that never reached the guest costs it a command
  # timeout of seconds, though the boot still gets through.
  if grep -qa "lost interrupt" "$run/serial.log"; then
    echo "$mode boot: $(grep -a -m1 -o '[a-z0-9.]*: lost interrupt.*' "$run/serial.log" | tr -d '\r')"
    stop_vm
    show_run "$run"
    return 1
  fi

  # The guest's probe of the keyboard controller finds the mouse port too; a
  # probe that times out spends half a second with interrupts off.
  if ! grep -qa "serio: i8042 AUX port" "$run/serial.log"; then
    echo "$mode boot: the guest found no mouse port on the keyboard controller"
    stop_vm
    show_run "$run"
    return 1
  fi

  if [ "$mode" = floppy ] && [ "$(grep -ac 'SYSLINUX' "$run/serial.log")" -lt 2 ]; then
    echo "floppy boot: the machine did not start from the floppy's boot loader"
    stop_vm
    show_run "$run"
    return 1
  fi

  # The guest powers off through APM after its verdict, which switches
  # the machine off and ends the program (-q) by itself.
  local n=0
  while kill -0 "$vmpid" 2>/dev/null && [ $n -lt 120 ]; do
    sleep 0.5; n=$((n + 1))
  done
  if kill -0 "$vmpid" 2>/dev/null; then
    echo "$mode boot: ostrel still runs 60 s after the guest's power-off"
    stop_vm
    show_run "$run"
    return 1
  fi
  local status=0
  wait "$vmpid" || status=$?
  vmpid=
  if [ $status -ne 0 ]; then
    echo "$mode boot: ostrel ended with status $status after the guest's power-off"
    show_run "$run"
    return 1
  fi
  local locks
  locks=$(cd "$run" && ls -d boot.dsk?* data.dsk?* 2>/dev/null || true)
  if [ -n "$locks" ]; then
    echo "$mode boot: left beside the disks: $locks"
    return 1
  fi
  if [ "$mode" = floppy ]; then
    have=$(MTOOLS_SKIP_CHECK=1 mcopy -n -i "$floppy" ::/e2e/written.bin - 2>/dev/null |
           sha256sum | cut -d' ' -f1)
    if [ "$have" != "$(cat "$guest/floppy-written.sha256")" ]; then
      echo "floppy boot: the floppy image holds $have, not the file the guest wrote"
      show_run "$run"
      return 1
    fi
    echo "floppy boot: PASS in ${took}s, floppy image checked"
    return 0
  fi

  local have
  have=$("$cowcat" "$run/data.dsk" </dev/null > "$run/data.out" &&
         MTOOLS_SKIP_CHECK=1 mcopy -n -i "$run/data.out" ::/e2e/written.bin - | sha256sum | cut -d' ' -f1) ||
    have="(unreadable)"
  if [ "$have" != "$(cat "$guest/pattern.sha256")" ]; then
    echo "$mode boot: the second disk holds $have, not the file the guest wrote"
    show_run "$run"
    return 1
  fi
  grep -a "E2E xfer\|E2E scsi " "$run/serial.log" | tr -d '\r' | sed "s/^/$mode boot: /" || true
  echo "$mode boot: PASS in ${took}s, second disk checked"
}

rc=0
for m in $modes; do
  boot "$m" || rc=1
done
[ $rc -eq 0 ] && echo "PASS" || echo "FAIL"
exit $rc
