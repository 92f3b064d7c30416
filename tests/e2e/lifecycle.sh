#!/usr/bin/env bash
# The machine's lifecycle with the real program and the end-to-end guest
# in its life mode (scripts/e2e/init.sh), one part per run:
#   sigterm  SIGTERM while the kernel boots: the program powers the machine
#            off and ends by the signal; no lock file is left beside a
#            disk, the disks pass the checker and open without a warning,
#            the NVRAM file is written and no temporary file is left.
#   reboot   the guest reboots and comes up again, its CMOS mark kept over
#            the reset; after a SIGTERM the NVRAM file holds the mark and a
#            new run finds it; kill -9 while the guest writes, and the next
#            run removes the stale locks, checks the disk and boots.
#   disks    the second disk nonpersistent (the base is unchanged after the
#            run) and undoable: its power-off question answered Discard
#            (unchanged) and Keep; the kept redo log's question at the next
#            power-on cancelled (the power-on fails) and then Commit (the
#            base now holds what the guest wrote).
# Usage: lifecycle.sh PART OSTREL MKCOW COWCAT GUEST CACHE
# E2E_BOOT_TIMEOUT: seconds a boot may take to a given line (default 600).
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: lifecycle.sh PART OSTREL MKCOW COWCAT GUEST CACHE" >&2; exit 2; }
abs() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac
}
part=$1
ostrel=$(abs "$2") mkcow=$(abs "$3") cowcat=$(abs "$4") guest=$(abs "$5") cache=$(abs "$6")
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}

[ -x "$ostrel" ] || { echo "FAIL: no ostrel program at $ostrel"; exit 1; }
. "$top/tests/e2e/needguest.sh"
need_guest boot-life.dsk

run=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-life.XXXXXX")
vmpid=
. "$top/tests/e2e/vmstop.sh"
cleanup() {
  stop_vm
  [ -n "${E2E_KEEP:-}" ] && { echo "kept $run"; return 0; }
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/home" "$run/tmp"
n=0   # runs so far; run N writes serial-N.log and ostrel-N.out

fail() {
  echo "FAIL: $*"
  echo "--- serial-$n.log (last lines)"
  tail -n 30 "$run/serial-$n.log" 2>/dev/null | tr -d '\r' || true
  echo "--- ostrel-$n.out (last lines)"
  tail -n 30 "$run/ostrel-$n.out" 2>/dev/null || true
  exit 1
}

# Starts a run in the background; $1 is what its standard input reads
# (the answers to its questions).
start_run() {
  n=$((n + 1))
  "$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" "$run/boot.dsk" "$run/data.dsk" \
    "$guest/e2e.iso" "$run/serial-$n.log"
  printf '%b' "$1" > "$run/answers-$n"
  (cd "$run" && exec env HOME="$run/home" TMPDIR="$run/tmp" "$ostrel" -s hints.hideAll=TRUE \
     -x -q "$run/e2e.cfg" <"$run/answers-$n" >"$run/ostrel-$n.out" 2>&1) &
  vmpid=$!
}

# Waits for a line of the guest's serial output.
wait_for() {
  local start=$SECONDS
  while ! grep -qa -e "$1" "$run/serial-$n.log" 2>/dev/null; do
    grep -qa "E2E life FAIL" "$run/serial-$n.log" 2>/dev/null && fail "the guest failed"
    kill -0 "$vmpid" 2>/dev/null || fail "ostrel ended before \"$1\""
    [ $((SECONDS - start)) -lt "$limit" ] || fail "no \"$1\" within ${limit}s"
    sleep 0.5
  done
}

# The guest powers the machine off after its verdict: the program (with
# -q) then ends by itself, with status 0, after a clean power-off.
wait_powered_off() {
  local rc=0 i=0
  while kill -0 "$vmpid" 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  kill -0 "$vmpid" 2>/dev/null && fail "the program still runs after the guest's power-off"
  wait "$vmpid" || rc=$?
  vmpid=
  [ $rc -eq 0 ] || fail "after the guest's power-off the program ended with status $rc"
  grep -q "MainPowerOff-- Shutdown complete" "$run"/ostrel-log.* "$run"/tmp/ostrel-log.* 2>/dev/null ||
    fail "the log shows no power-off"
}

# SIGTERM: the program must end by it after a clean power-off.
terminate() {
  local rc=0 i=0
  kill -TERM "$vmpid"
  while kill -0 "$vmpid" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  wait "$vmpid" || rc=$?
  vmpid=
  [ $rc -eq $((128 + 15)) ] || fail "after SIGTERM the program ended with status $rc, not by the signal"
  grep -q "MainPowerOff-- Shutdown complete" "$run"/ostrel-log.* "$run"/tmp/ostrel-log.* 2>/dev/null ||
    fail "the log shows no power-off"
}

# What a clean power-off leaves: no locks, disks that pass the checker and
# open without a question or warning, no temporary file.
check_clean() {
  local d left
  left=$(cd "$run" && ls -- *LOCK* 2>/dev/null || true)
  [ -z "$left" ] || fail "lock files left: $left"
  for d in "$run/boot.dsk" "$run/data.dsk"; do
    "$cowcat" --check "$d" >/dev/null 2>"$run/check.err" || fail "${d##*/}: $(cat "$run/check.err")"
    "$cowcat" "$d" 0 512 </dev/null >/dev/null 2>"$run/open.err" || fail "${d##*/} does not open"
    [ ! -s "$run/open.err" ] || fail "${d##*/} opens with: $(cat "$run/open.err")"
  done
  # The per-user bookkeeping file and the shared folder of redo logs stay.
  left=$(cd "$run/tmp" && find . -mindepth 1 ! -name 'ostrel-kymon-*' ! -name 'ostrel-log*' \
           ! -path ./ostrel-temp)
  [ -z "$left" ] || fail "temporary files left: $left"
}

# Byte $1 of the CMOS record of the NVRAM file (records after an 8-byte
# header: 8-byte name, 32-bit size, data).
nvram_cmos() {
  local f=$run/e2e.nvram off=8 total name size
  total=$(stat -c %s "$f" 2>/dev/null || echo 0)
  while [ $((off + 12)) -le "$total" ]; do
    name=$(dd if="$f" bs=1 skip=$off count=8 2>/dev/null | tr -d '\0')
    size=$(od -An -tu4 -j $((off + 8)) -N4 "$f" | tr -d ' ')
    if [ "$name" = CMOS ]; then
      od -An -tu1 -j $((off + 12 + $1)) -N1 "$f" | tr -d ' '
      return
    fi
    off=$((off + 12 + size))
  done
  echo none
}

# A file of the second disk's FAT file system, read through the disk library.
data_file() {
  "$cowcat" "$run/data.dsk" </dev/null >"$run/data.out" &&
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$run/data.out" "::/$1" - 2>/dev/null
}

cp "$guest/boot-life.dsk" "$run/boot.dsk"
cp "$guest/data.dsk" "$run/data.dsk"

case $part in
sigterm)
  start_run ""
  wait_for "Linux version"
  sleep 3
  terminate
  check_clean
  [ "$(stat -c %s "$run/e2e.nvram" 2>/dev/null || echo 0)" -gt 8 ] || fail "the NVRAM file was not written"
  [ "$(nvram_cmos 0)" != none ] || fail "the NVRAM file has no CMOS record"
  grep -q "Checking for unambiguous errors" "$run/ostrel-$n.out" &&
    fail "the disks were checked at start"
  ;;

reboot)
  start_run "1\n"                          # at the reset: append to the serial file
  wait_for "E2E life REBOOT"
  wait_for "E2E life boot 2 cmos 161"      # the guest's CMOS mark kept over the reset
  wait_for "E2E life PASS boot 2"
  wait_powered_off
  check_clean
  [ "$(nvram_cmos 64)" = 162 ] || fail "the NVRAM file holds CMOS byte 0x40 = $(nvram_cmos 64), not 162"
  [ "$(data_file life/boots)" = 2 ] || fail "the second disk counts $(data_file life/boots) boots"

  start_run ""
  wait_for "E2E life boot 3 cmos 162"      # found again after the restart
  wait_for "E2E life writing 3"
  sleep 0.5
  # kill -9 of the program and its disk processes, in the middle of the write.
  pids="$vmpid $(descendants "$vmpid" | tr '\n' ' ')"
  kill -KILL $pids 2>/dev/null || true
  wait "$vmpid" 2>/dev/null || true
  vmpid=
  [ -n "$(cd "$run" && ls -- *LOCK* 2>/dev/null)" ] || fail "kill -9 left no lock to find"

  start_run ""
  wait_for "E2E life PASS boot 4"
  grep -q "exited abnormally" "$run/ostrel-$n.out" || fail "the stale locks were not reported"
  grep -q "Checking for unambiguous errors" "$run/ostrel-$n.out" || fail "the disks were not checked"
  wait_powered_off
  check_clean
  ;;

disks)
  # The second disk has counted one boot already, so the guest writes
  # without rebooting.
  cp "$guest/data.raw" "$run/data.raw"
  MTOOLS_SKIP_CHECK=1 mmd -i "$run/data.raw" ::/life
  echo 1 | MTOOLS_SKIP_CHECK=1 mcopy -i "$run/data.raw" - ::/life/boots
  rm -f "$run/data.dsk"
  "$mkcow" "$run/data.raw" "$run/data.dsk" >/dev/null
  base=$(sha256sum < "$run/data.dsk")

  export E2E_DATA_MODE=nonpersistent
  start_run ""
  wait_for "E2E life PASS boot 2"
  wait_powered_off
  check_clean
  [ "$(sha256sum < "$run/data.dsk")" = "$base" ] || fail "nonpersistent: the base disk changed"

  export E2E_DATA_MODE=undoable
  start_run "1\n"                          # at power-off: Discard
  wait_for "E2E life PASS boot 2"
  wait_powered_off
  grep -q "Select an action for the redo log" "$run/ostrel-$n.out" || fail "undoable: no question at power-off"
  check_clean
  [ ! -e "$run/data.dsk.REDO" ] || fail "undoable: the discarded redo log is still there"
  [ "$(sha256sum < "$run/data.dsk")" = "$base" ] || fail "undoable, discarded: the base disk changed"

  start_run ""                             # at power-off: no answer, the redo log is kept
  wait_for "E2E life PASS boot 2"
  wait_powered_off
  [ -e "$run/data.dsk.REDO" ] || fail "undoable: the redo log was not kept"
  [ "$(sha256sum < "$run/data.dsk")" = "$base" ] || fail "undoable, kept: the base disk changed"

  start_run ""                             # at power-on: no answer is Cancel
  rc=0
  wait "$vmpid" || rc=$?
  vmpid=
  [ $rc -eq 1 ] || fail "a cancelled redo-log question: exit $rc, not 1"
  grep -q "Canceled redo operation" "$run/ostrel-$n.out" || fail "the cancel was not reported"
  [ -e "$run/data.dsk.REDO" ] || fail "the cancelled power-on lost the redo log"
  [ -z "$(cd "$run" && ls -- *LOCK* 2>/dev/null)" ] || fail "the failed power-on left locks"

  start_run "0\n"                          # at power-on: Commit
  wait_for "Linux version"
  terminate
  [ ! -e "$run/data.dsk.REDO" ] || fail "undoable: the committed redo log is still there"
  unset E2E_DATA_MODE
  check_clean
  [ "$(data_file life/boots)" = 2 ] || fail "undoable, committed: the disk counts $(data_file life/boots) boots"
  [ "$(data_file life/written.bin | sha256sum | cut -d' ' -f1)" = "$(cat "$guest/pattern.sha256")" ] ||
    fail "undoable, committed: the file the guest wrote is not in the base"
  ;;

*)
  echo "lifecycle.sh: unknown part $part" >&2
  exit 2
  ;;
esac
echo "PASS"
