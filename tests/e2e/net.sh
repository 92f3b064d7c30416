#!/usr/bin/env bash
# Machines of the end-to-end guest on virtual networks (e2e.mode=net):
#   hub      two machines on one hub folder, Lance adapters with the guest's
#            pcnet32 driver: they ping each other and 10.0.2.1 streams 10 MB
#            to 10.0.2.2 with nc, which checks the checksum;
#   tap      one machine on a TAP device inside a network namespace made
#            here, whose host end is 10.0.3.1: the guest must reach it;
#   kyx      two machines with the paravirtual adapter, driven by the guest
#            program kyxnet-probe: hostile areas first, then frames both ways;
#   suspend  the hub pair again, the receiving machine suspended to disk in
#            the middle of the stream and resumed in a new process: the
#            stream must still arrive whole.
# Usage: net.sh OSTREL OSTREL_SUSPENDABLE MKCOW COWCAT GUEST CACHE
# E2E_NET_CASES: the cases to run (default "hub tap kyx suspend").
# E2E_BOOT_TIMEOUT: seconds a machine may take to its verdict (default 900).
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: net.sh OSTREL OSTREL_SUSPENDABLE MKCOW COWCAT GUEST CACHE" >&2; exit 2; }
abs() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac
}
ostrel=$(abs "$1") suspendable=$(abs "$2") mkcow=$(abs "$3") guest=$(abs "$5") cache=$(abs "$6")
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-900}
cases=${E2E_NET_CASES:-hub tap kyx suspend}

[ -x "$ostrel" ] || { echo "FAIL: no ostrel program at $ostrel"; exit 1; }
command -v mcopy >/dev/null 2>&1 || { echo "SKIP: mcopy not found"; exit 77; }
if [ ! -f "$guest/guest.env" ] || [ ! -f "$guest/boot-net-send.dsk" ]; then
  rc=0
  MKCOW=$mkcow "$top/scripts/e2e/build-guest.sh" "$guest" "$cache" || rc=$?
  case $rc in
    0) ;;
    3|4) echo "SKIP: the guest cannot be built here"; exit 77 ;;
    *) echo "FAIL: building the guest"; exit 1 ;;
  esac
fi

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-net.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    vmpid=$p stop_one
  done
  [ -n "${E2E_KEEP:-}" ] && { echo "kept $t"; return 0; }
  rm -rf "$t"
}
. "$top/tests/e2e/vmstop.sh"
stop_one() { stop_vm; }
trap cleanup EXIT

show() {   # $1 = machine folder
  echo "--- ${1##*/}: serial output (last lines)"
  tail -n 25 "$1"/serial*.log 2>/dev/null | tr -d '\r' || true
  echo "--- ${1##*/}: program output (last lines)"
  tail -n 15 "$1"/ostrel*.out 2>/dev/null || true
}

# Prepares a machine folder: $1 folder, $2 boot disk, then lines added to
# the configuration.
machine() {
  local run=$1 disk=$2
  shift 2
  mkdir -p "$run/home"
  cp "$guest/$disk.dsk" "$run/boot.dsk"
  cp "$guest/data.dsk" "$run/data.dsk"
  "$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" "$run/boot.dsk" "$run/data.dsk" \
    "$guest/e2e.iso" "$run/serial.log"
  printf '%s\n' "$@" >> "$run/e2e.cfg"
}

ether() {   # $1 node path, $2 last address byte: configuration lines
  echo 'ethernet0.present = "TRUE"'
  echo 'ethernet0.connectionType = "custom"'
  echo "ethernet0.vnet = \"$1\""
  echo "ethernet0.address = \"00:4b:59:00:00:$2\""
}

start() {   # $1 folder, $2 program, $3 output name; sets $started
  local run=$1
  (cd "$run" && exec env HOME="$run/home" "$2" -x "$run/e2e.cfg" 0<&- >"$run/$3" 2>&1) &
  started=$!
  pids+=("$started")
}

# Waits for a line in the machine's serial log; 0 found, 1 FAIL line or
# the program ended, 2 time-out.
wait_line() {   # $1 folder, $2 text, $3 pid
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    grep -qa -- "$2" "$1/serial.log" 2>/dev/null && return 0
    grep -qa "E2E net FAIL" "$1/serial.log" 2>/dev/null && return 1
    kill -0 "$3" 2>/dev/null || { grep -qa -- "$2" "$1/serial.log" 2>/dev/null && return 0; return 1; }
    sleep 1
  done
  return 2
}

verdict() {   # $1 case, $2 folder, $3 pid: waits for the PASS line
  local rc=0
  wait_line "$2" "E2E net PASS" "$3" || rc=$?
  case $rc in
    0) return 0 ;;
    2) echo "$1: ${2##*/} has no verdict within ${limit}s" ;;
    *) echo "$1: ${2##*/} reports $(grep -a -m1 -o 'E2E net FAIL.*' "$2/serial.log" | tr -d '\r' || echo 'no verdict')" ;;
  esac
  show "$2"
  return 1
}

stop_all() {
  local p
  for p in "${pids[@]}"; do
    vmpid=$p stop_one
  done
  pids=()
}

case_hub() {
  local hub=$t/hub
  mkdir -p "$hub"
  machine "$t/hub-send" boot-net-send
  ether "$hub" 01 >> "$t/hub-send/e2e.cfg"
  machine "$t/hub-recv" boot-net-recv
  ether "$hub" 02 >> "$t/hub-recv/e2e.cfg"
  local s r started rc=0
  start "$t/hub-recv" "$ostrel" ostrel.out; r=$started
  start "$t/hub-send" "$ostrel" ostrel.out; s=$started
  verdict hub "$t/hub-recv" $r || rc=1
  [ $rc -eq 0 ] && { verdict hub "$t/hub-send" $s || rc=1; }
  stop_all
  [ $rc -eq 0 ] || return 1
  echo "hub: $(grep -a -m1 -o 'E2E net received [0-9a-f]*' "$t/hub-recv/serial.log"), PASS"
}

case_tap() {
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null ||
     [ ! -c /dev/net/tun ] || ! unshare -n true 2>/dev/null; then
    echo "tap: SKIP: a network namespace with a TAP device cannot be made here (needs root, unshare, ip, /dev/net/tun)"
    return 0
  fi
  local run=$t/tap
  machine "$run" boot-net-tap
  ether "$run/ostap0" 03 >> "$run/e2e.cfg"
  # Everything runs in a fresh network namespace: its only links are lo
  # and the TAP, so no frame can reach any other network.
  cat > "$t/tap-inner.sh" <<INNER
set -e
ip link set lo up
ip tuntap add dev ostap0 mode tap
ip addr add 10.0.3.1/24 dev ostap0
ip link set ostap0 up
cd "$run"
exec env HOME="$run/home" "$ostrel" -x "$run/e2e.cfg" 0<&- >"$run/ostrel.out" 2>&1
INNER
  unshare -n bash "$t/tap-inner.sh" &
  local p=$! rc=0
  pids+=("$p")
  verdict tap "$run" $p || rc=1
  stop_all
  [ $rc -eq 0 ] || return 1
  grep -qa "E2E net ping 10.0.3.1 ok" "$run/serial.log" || { echo "tap: no ping line"; return 1; }
  echo "tap: the guest reached 10.0.3.1 through the TAP device, PASS"
}

case_kyx() {
  if [ ! -f "$guest/boot-kyx-a.dsk" ]; then
    echo "kyx: SKIP: the guest has no paravirtual probe (no gcc -m32 -static when it was built)"
    return 0
  fi
  local hub=$t/kyxhub
  mkdir -p "$hub"
  machine "$t/kyx-a" boot-kyx-a 'kyxnet = "TRUE"'
  ether "$hub" 11 >> "$t/kyx-a/e2e.cfg"
  machine "$t/kyx-b" boot-kyx-b 'kyxnet = "TRUE"'
  ether "$hub" 12 >> "$t/kyx-b/e2e.cfg"
  local a b started rc=0
  start "$t/kyx-a" "$ostrel" ostrel.out; a=$started
  start "$t/kyx-b" "$ostrel" ostrel.out; b=$started
  verdict kyx "$t/kyx-a" $a || rc=1
  [ $rc -eq 0 ] && { verdict kyx "$t/kyx-b" $b || rc=1; }
  stop_all
  [ $rc -eq 0 ] || return 1
  local m
  for m in kyx-a kyx-b; do
    grep -qa "E2E kyx hostile done" "$t/$m/serial.log" || { echo "kyx: $m skipped the hostile part"; return 1; }
  done
  echo "kyx: $(grep -a -m1 -o 'E2E kyx exchanged.*' "$t/kyx-a/serial.log" | tr -d '\r'), PASS"
}

case_suspend() {
  [ -x "$suspendable" ] || { echo "suspend: FAIL: no program at $suspendable"; return 1; }
  local hub=$t/shub
  mkdir -p "$hub"
  machine "$t/s-send" boot-net-send-long
  ether "$hub" 21 >> "$t/s-send/e2e.cfg"
  machine "$t/s-recv" boot-net-recv-long
  ether "$hub" 22 >> "$t/s-recv/e2e.cfg"
  local s r started rc=0
  start "$t/s-recv" "$suspendable" ostrel-1.out; r=$started
  start "$t/s-send" "$ostrel" ostrel.out; s=$started
  wait_line "$t/s-recv" "E2E net listening" $r || { echo "suspend: receiver never listened"; show "$t/s-recv"; stop_all; return 1; }
  wait_line "$t/s-send" "E2E net ping" $s || { echo "suspend: sender never reached the receiver"; show "$t/s-send"; stop_all; return 1; }
  sleep "${E2E_NET_SUSPEND_AFTER:-8}"
  kill -USR1 $r
  local n=0
  while kill -0 $r 2>/dev/null && [ $n -lt 300 ]; do sleep 1; n=$((n + 1)); done
  if kill -0 $r 2>/dev/null || ! ls "$t/s-recv"/*.std >/dev/null 2>&1; then
    echo "suspend: the receiver did not suspend to disk"; show "$t/s-recv"; stop_all; return 1
  fi
  grep -qa "E2E net received" "$t/s-recv/serial.log" &&
    { echo "suspend: the stream ended before the suspend; nothing was tested"; stop_all; return 1; }
  # The file back end of the serial port would ask about an existing file.
  mv "$t/s-recv/serial.log" "$t/s-recv/serial-first.log"
  start "$t/s-recv" "$suspendable" ostrel-2.out; r=$started
  verdict suspend "$t/s-recv" $r || rc=1
  [ $rc -eq 0 ] && { verdict suspend "$t/s-send" $s || rc=1; }
  stop_all
  [ $rc -eq 0 ] || return 1
  echo "suspend: $(grep -a -m1 -o 'E2E net received [0-9a-f]*' "$t/s-recv/serial.log") after a resume mid-stream, PASS"
}

rc=0
for c in $cases; do
  "case_$c" || rc=1
done
[ $rc -eq 0 ] && echo "PASS" || echo "FAIL"
exit $rc
