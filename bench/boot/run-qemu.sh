#!/usr/bin/env bash
# Boots the end-to-end guest in the peer emulator (software emulation only)
# to show that the guest itself is sound, and reports how long it took.
#   bench/boot/run-qemu.sh GUEST [dma|pio|both|bench|bench-scsi] [TIMEOUT] [DATA]
# GUEST is the output folder of scripts/e2e/build-guest.sh. The guest boots
# from copies of the raw disks; afterwards the file it wrote is read back
# from its second disk and its checksum compared. Exit 0 when every boot
# printed "E2E boot PASS" in time and the file matched.
# bench boots boot-bench.raw with a copy of the raw disk DATA as its second
# disk and passes on the guest's "E2E bench" lines (no file to check);
# bench-scsi the same with DATA as target 1 of the emulator's default SCSI
# adapter (its emulation of our adapter's model does not exist).
# The emulator is stopped once the guest said it halted.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: run-qemu.sh GUEST [dma|pio|both|bench] [TIMEOUT] [DATA]" >&2; exit 2; }
guest=$(cd "$1" && pwd)
which=${2:-both}
limit=${3:-300}
benchdata=${4:-}
command -v qemu-system-i386 >/dev/null 2>&1 || { echo "run-qemu: qemu-system-i386 not found" >&2; exit 3; }
command -v mcopy >/dev/null 2>&1 || { echo "run-qemu: mcopy not found" >&2; exit 3; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-qemu.XXXXXX")
qpid=
cleanup() {
  if [ -n "$qpid" ] && kill -0 "$qpid" 2>/dev/null; then
    kill "$qpid" 2>/dev/null || true
    wait "$qpid" 2>/dev/null || true
  fi
  rm -rf "$t"
}
trap cleanup EXIT

now_ms() {
  local n=${EPOCHREALTIME/[.,]/}
  echo $((n / 1000))
}

boot() {   # $1 = dma, pio or bench; prints the seconds to the PASS line
  local mode=$1 run=$t/$1 name=boot
  local data=(-drive "file=$run/data.raw,format=raw,if=ide,index=1")
  mkdir -p "$run"
  cp "$guest/boot-$mode.raw" "$run/boot.raw"
  if [ "$mode" = bench-scsi ]; then
    data=(-device lsi53c895a,id=scsi0 -drive "file=$run/data.raw,format=raw,if=none,id=data"
          -device scsi-hd,drive=data,bus=scsi0.0,scsi-id=1)
  fi
  if [ "$mode" = bench ] || [ "$mode" = bench-scsi ]; then
    name=bench
    cp --sparse=always "$benchdata" "$run/data.raw"
  else
    cp "$guest/data.raw" "$run/data.raw"
  fi
  : > "$run/serial.log"
  local start=$SECONDS start_ms
  start_ms=$(now_ms)
  qemu-system-i386 -accel tcg -M pc -m 64 -nographic -monitor none -parallel none \
    -serial "file:$run/serial.log" -no-reboot -boot c \
    -drive "file=$run/boot.raw,format=raw,if=ide,index=0" \
    "${data[@]}" \
    -drive "file=$guest/e2e.iso,format=raw,if=ide,index=2,media=cdrom,readonly=on" \
    </dev/null >"$run/qemu.out" 2>&1 &
  qpid=$!
  local verdict=""
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    if grep -q "E2E $name PASS" "$run/serial.log"; then verdict=PASS; break; fi
    if grep -q "E2E $name FAIL" "$run/serial.log"; then verdict=FAIL; break; fi
    kill -0 "$qpid" 2>/dev/null || break
    sleep 0.1
  done
  local took_ms=$(($(now_ms) - start_ms)) took
  took=$((took_ms / 1000)).$(printf '%02d' $((took_ms % 1000 / 10)))
  # The guest halts after its verdict; the emulator stays on until stopped.
  local n=0
  while kill -0 "$qpid" 2>/dev/null && [ $n -lt 300 ] &&
        ! grep -q -e "reboot: System halted" -e "reboot: Power down" "$run/serial.log"; do
    sleep 0.1; n=$((n + 1))
  done
  if kill -0 "$qpid" 2>/dev/null; then kill "$qpid" 2>/dev/null || true; fi
  wait "$qpid" 2>/dev/null || true
  qpid=
  if [ "$verdict" != PASS ]; then
    echo "run-qemu: $mode boot: ${verdict:-no verdict in ${limit}s}; serial output:" >&2
    tail -n 40 "$run/serial.log" >&2
    return 1
  fi
  if [ "$name" = bench ]; then
    grep -ao "E2E bench \(write\|read\) [0-9.]*" "$run/serial.log" | awk '!seen[$0]++' |
      sed "s/^/run-qemu: bench: /"
    echo "run-qemu: bench boot: PASS in ${took}s"
    return 0
  fi
  grep "E2E xfer" "$run/serial.log" | tr -d '\r' | sed "s/^/run-qemu: $mode: /"
  local have
  have=$(MTOOLS_SKIP_CHECK=1 mcopy -n -i "$run/data.raw" ::/e2e/written.bin - | sha256sum | cut -d' ' -f1)
  if [ "$have" != "$(cat "$guest/pattern.sha256")" ]; then
    echo "run-qemu: $mode boot: the second disk holds a different file ($have)" >&2
    return 1
  fi
  echo "run-qemu: $mode boot: PASS in ${took}s, second disk checked"
}

case "$which" in
  both) modes="dma pio" ;;
  dma|pio) modes=$which ;;
  bench|bench-scsi)
    [ -f "$benchdata" ] || { echo "run-qemu: bench needs the raw second disk DATA" >&2; exit 2; }
    modes=$which ;;
  *) echo "run-qemu: unknown mode $which" >&2; exit 2 ;;
esac
rc=0
for m in $modes; do
  boot "$m" || rc=1
done
exit $rc
