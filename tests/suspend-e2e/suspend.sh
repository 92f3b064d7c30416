#!/usr/bin/env bash
# Suspends the end-to-end guest to disk in the middle of its disk write
# loop and resumes it in a new process:
#   1. boots the suspend guest (e2e.mode=suspend), waits for a few
#      "E2E tick N" lines and sends SIGUSR1, which asks for a suspend to
#      disk; the process must end by itself and leave "<config base>.std";
#   2. starts a new process on the same configuration, which must resume
#      from that file, and waits for "E2E suspend PASS";
#   3. compares the hash of guest memory and the registers that the program
#      logs right after the save with those right after the restore;
#   4. starts once more on the used suspend file: its resume must be
#      refused (the file was invalidated by the first resume).
# Usage: suspend.sh OSTREL_SUSPENDABLE MKCOW COWCAT GUEST CACHE
# E2E_BOOT_TIMEOUT: seconds a boot may take to a given line (default 900).
# E2E_SUSPEND_TICK: the tick after which to suspend (default 3).
# E2E_SUSPEND_BUS=scsi: the written disk is target 1 of the SCSI adapter.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: suspend.sh OSTREL MKCOW COWCAT GUEST CACHE" >&2; exit 2; }
abs() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac
}
ostrel=$(abs "$1") mkcow=$(abs "$2") cowcat=$(abs "$3") guest=$(abs "$4") cache=$(abs "$5")
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-900}
tick=${E2E_SUSPEND_TICK:-3}

[ -x "$ostrel" ] || { echo "FAIL: no program at $ostrel"; exit 1; }
. "$top/tests/e2e/needguest.sh"
need_guest boot-suspend.dsk
[ "${E2E_SUSPEND_BUS:-ide}" = scsi ] && need_guest boot-suspend-scsi.dsk

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-suspend.XXXXXX")
run=$t/run
mkdir -p "$run/home"
vmpid=
. "$top/tests/e2e/vmstop.sh"
cleanup() {
  stop_vm
  [ -n "${E2E_KEEP:-}" ] && { echo "kept $t"; return 0; }
  rm -rf "$t"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  local f
  for f in "$run"/serial*.log; do
    [ -f "$f" ] || continue
    echo "--- ${f##*/} (last lines)"
    tail -n 30 "$f" | tr -d '\r'
  done
  for f in "$run"/ostrel-*.out; do
    [ -f "$f" ] || continue
    echo "--- ${f##*/} (last lines)"
    tail -n 40 "$f"
  done
  for f in "$run"/log-* "$run"/ostrel-log*; do
    [ -f "$f" ] || continue
    echo "--- ${f##*/} (checkpoint lines)"
    grep -a -i -e cpt -e checkpoint -e suspend -e resum -e restor "$f" | tail -n 40
  done
  exit 1
}

# The program writes its log file into the working directory, one for each
# start: it is kept as log-<run> once the run is over.
keep_log() {   # $1 = name of the run
  local f
  for f in "$run"/ostrel-log*; do
    [ -f "$f" ] && mv -f "$f" "$run/log-$1"
  done
  return 0
}
# The log lines of the runs so far, or of one run ($1).
logs() {
  cat "$run"/log-${1:-*} "$run"/ostrel-${1:-*}.out "$run"/ostrel-log* 2>/dev/null || true
}

start_vm() {   # $1 = name of the run
  (cd "$run" && exec env HOME="$run/home" "$ostrel" -x "$run/e2e.cfg" 0<&- \
     >"$run/ostrel-$1.out" 2>&1) &
  vmpid=$!
}

# Waits until the console shows a line matching $1; $2 = what for.
wait_console() {
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    grep -qa -e "$1" "$run/serial.log" 2>/dev/null && return 0
    grep -qa "E2E suspend FAIL" "$run/serial.log" 2>/dev/null &&
      fail "the guest reports $(grep -a -m1 -o 'E2E suspend FAIL.*' "$run/serial.log" | tr -d '\r')"
    grep -qa "Kernel panic" "$run/serial.log" 2>/dev/null &&
      fail "the guest's kernel panicked before $2"
    kill -0 "$vmpid" 2>/dev/null || fail "the program ended before $2"
    sleep 1
  done
  fail "no $2 within ${limit}s"
}

# Waits for the program to end by itself within $1 seconds.
wait_exit() {
  local n=0
  while kill -0 "$vmpid" 2>/dev/null && [ $n -lt "$1" ]; do sleep 1; n=$((n + 1)); done
  kill -0 "$vmpid" 2>/dev/null && return 1
  wait "$vmpid" 2>/dev/null || true
  vmpid=
  return 0
}

if [ "${E2E_SUSPEND_BUS:-ide}" = scsi ]; then
  cp "$guest/boot-suspend-scsi.dsk" "$run/boot.dsk"
  cp "$guest/data-scsi.dsk" "$run/data.dsk"
  export E2E_BUS=scsi-data
else
  cp "$guest/boot-suspend.dsk" "$run/boot.dsk"
  cp "$guest/data.dsk" "$run/data.dsk"
fi
"$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" "$run/boot.dsk" "$run/data.dsk" \
  "$guest/e2e.iso" "$run/serial.log"
std=$run/e2e.std

# ---- 1: suspend in the middle of the write loop ------------------------------
start=$SECONDS
start_vm first
wait_console "E2E tick $tick" "\"E2E tick $tick\""
echo "first run: tick $tick after $((SECONDS - start))s, suspending"
kill -USR1 "$vmpid"
wait_exit 300 || fail "the program did not end within 300s of the suspend request"
keep_log first
[ -f "$std" ] || fail "no suspend file $std after the suspend"
last=$(grep -a -o 'E2E tick [0-9]*' "$run/serial.log" | tail -n 1)
echo "first run: suspended after $last, $(stat -c %s "$std") bytes in ${std##*/}"
grep -qa "E2E suspend PASS" "$run/serial.log" && fail "the guest finished before the suspend"
mv "$run/serial.log" "$run/serial-first.log"

# ---- 2: resume in a new process ----------------------------------------------
start=$SECONDS
start_vm second
# The used file is copied while the resumed machine runs: the guest's
# power-off after its verdict switches the machine off, which deletes it.
wait_console "E2E tick" "a tick after the resume"
[ -f "$std" ] && cp "$std" "$t/used.std"
wait_console "E2E suspend PASS" "\"E2E suspend PASS\" after the resume"
echo "second run: PASS $((SECONDS - start))s after the start"
logs | grep -qa "Resuming VM from" || fail "the second run did not resume from the suspend file"
grep -qa "E2E suspend START" "$run/serial.log" && fail "the second run booted the guest afresh"
first=$(grep -a -o 'E2E tick [0-9]*' "$run/serial.log" | head -n 1)
echo "second run: the guest went on with $first"
# The guest powers off after its verdict; a machine still on is switched off.
n=0
while kill -0 "$vmpid" 2>/dev/null && [ $n -lt 60 ] &&
      ! grep -aq -e "reboot: System halted" -e "reboot: Power down" "$run/serial.log"; do
  sleep 1; n=$((n + 1))
done
stop_vm
keep_log second
mv "$run/serial.log" "$run/serial-second.log"

# ---- 3: the machine on both sides of the file ----------------------------------
saved=$(logs | grep -a -o 'suspend-e2e saved: .*' | tail -n 1 | sed 's/^suspend-e2e saved: //' || true)
restored=$(logs | grep -a -o 'suspend-e2e restored: .*' | tail -n 1 | sed 's/^suspend-e2e restored: //' || true)
[ -n "$saved" ] || fail "no log line of the machine at the save"
[ -n "$restored" ] || fail "no log line of the machine at the restore"
echo "at the save:    $saved"
echo "at the restore: $restored"
[ "$saved" = "$restored" ] || fail "guest memory or registers differ between the save and the restore"

# ---- 4: the used suspend file is not resumed again ------------------------------
# A resume marks the file used in its header at once (and the file is
# deleted at the power-off of the resumed machine); this copy was taken
# while that machine ran.  Started on it, the program must refuse it for
# good: an error, the file discarded, the power-on failed.
[ -f "$t/used.std" ] || fail "the suspend file was gone while the resumed machine ran"
cp "$t/used.std" "$std"
start_vm third
wait_exit 120 || fail "the program did not end within 120s on the used suspend file"
keep_log third
logs third | grep -qa "Resuming VM from" && fail "the used suspend file was resumed a second time"
refused=$(logs third | grep -a -m1 -o "Suspended VM cannot be resumed.*") ||
  fail "a second resume of the used suspend file was not refused"
logs third | grep -qa "msg.checkpoint.resume.hardfail" ||
  fail "the refused suspend file was not given up for good"
[ ! -e "$std" ] || fail "the refused suspend file was kept"
echo "third run: $refused; the file was discarded"
echo "PASS"
