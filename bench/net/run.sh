#!/usr/bin/env bash
# Network benchmark: guest-to-guest TCP throughput of the end-to-end guest,
# two machines with the Lance adapter (the guest's pcnet32 driver) on one
# hub in ostrel, against two machines of the software-emulated peer with
# the same adapter model on a socket network over loopback.
#   bench/net/run.sh [OSTREL] [OUT]
# Each run boots the send and receive guests (e2e.mode=net): 10.0.2.1
# streams 10 MB to 10.0.2.2 with nc, the receiver checks the checksum, and
# the sender prints the seconds by its own clock ("E2E net sent <s>").
# Runs of both sides are interleaved (BENCH_ROUNDS rounds, default 3); a run
# counts only when both guests passed. Prints MB/s of every run, the median
# and spread of each side, and our median over theirs. Not a test: it fails
# only when it cannot run at all, never on a figure.
# Environment: MKCOW, GUEST (a folder made by scripts/e2e/build-guest.sh;
# by default one is built in OUT), BENCH_TIMEOUT (seconds a run may take,
# default 900), BENCH_ROUNDS.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$here/../lib.sh"
prog=${1:-${OSTREL:-}}
if [ -z "$prog" ]; then
  prog=$top/build/machine/ostrel
  [ -x "$prog" ] || prog=$(ls -t "$top"/build*/machine/ostrel 2>/dev/null | head -1)
fi
[ -n "$prog" ] && [ -x "$prog" ] || { echo "run.sh: build ostrel first or pass its path" >&2; exit 2; }
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
build=$(cd "$(dirname "$prog")/.." && pwd)
mkcow=${MKCOW:-$build/tests/e2e/mkcow}
[ -x "$mkcow" ] || { echo "run.sh: no mkcow at $mkcow (set MKCOW)" >&2; exit 2; }
command -v qemu-system-i386 >/dev/null 2>&1 || { echo "run.sh: qemu-system-i386 not found" >&2; exit 2; }
limit=${BENCH_TIMEOUT:-900}
rounds=${BENCH_ROUNDS:-3}
case "$limit$rounds" in *[!0-9]*) echo "run.sh: BENCH_TIMEOUT and BENCH_ROUNDS are numbers" >&2; exit 2 ;; esac

out=$(bench_out "${2:-}" net) || exit 2
guest=$(bench_guest "$out" boot-net-send.raw "$build" "$top" "$mkcow") || exit 2
MB=10

vmpid=
. "$top/tests/e2e/vmstop.sh"
qpids=()
stop_all() {
  local p
  for p in $vmpids "${qpids[@]}"; do
    vmpid=$p stop_vm
  done
  vmpids=
  qpids=()
}
vmpids=
trap stop_all EXIT

# wait_pass DIR: both guests passed (0), or not within the limit (1).
wait_pass() {
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    if grep -qa "E2E net FAIL" "$1/send/serial.log" "$1/recv/serial.log" 2>/dev/null; then
      return 1
    fi
    grep -qa "E2E net PASS" "$1/send/serial.log" 2>/dev/null &&
      grep -qa "E2E net PASS" "$1/recv/serial.log" 2>/dev/null && return 0
    sleep 1
  done
  return 1
}
sent_secs() {   # $1 = serial log
  grep -a -m1 -o 'E2E net sent [0-9.]*' "$1" | sed 's/.* //'
}

ours() {   # $1 = run folder; prints the seconds or nothing
  local run=$1 side addr=01
  mkdir -p "$run/hub"
  vmpids=
  for side in recv send; do
    mkdir -p "$run/$side/home"
    cp "$guest/boot-net-$side.dsk" "$run/$side/boot.dsk"
    cp "$guest/data.dsk" "$run/$side/data.dsk"
    "$top/scripts/e2e/write-config.sh" "$run/$side/e2e.cfg" "$run/$side/boot.dsk" \
      "$run/$side/data.dsk" "$guest/e2e.iso" "$run/$side/serial.log"
    [ $side = send ] && addr=02
    printf '%s\n' 'ethernet0.present = "TRUE"' 'ethernet0.connectionType = "custom"' \
      "ethernet0.vnet = \"$run/hub\"" "ethernet0.address = \"00:4b:59:00:00:$addr\"" \
      >> "$run/$side/e2e.cfg"
    (cd "$run/$side" && exec env HOME="$run/$side/home" "$prog" -x "$run/$side/e2e.cfg" 0<&- \
       >"$run/$side/ostrel.out" 2>&1) &
    vmpids="$vmpids $!"
  done
  wait_pass "$run" && sent_secs "$run/send/serial.log"
  stop_all
}

theirs() {   # $1 = run folder; prints the seconds or nothing
  local run=$1 side port=$((20000 + RANDOM % 20000)) net addr=01
  for side in recv send; do
    mkdir -p "$run/$side"
    cp "$guest/boot-net-$side.raw" "$run/$side/boot.raw"
    cp "$guest/data.raw" "$run/$side/data.raw"
    : > "$run/$side/serial.log"
    net="listen=127.0.0.1:$port"
    [ $side = send ] && { net="connect=127.0.0.1:$port"; addr=02; sleep 1; }
    # The best this peer does here: its fastest software emulation, no
    # option ROM on the adapter.
    qemu-system-i386 -accel tcg,thread=multi -M pc -m 64 -nographic -monitor none -parallel none \
      -serial "file:$run/$side/serial.log" -no-reboot -boot c \
      -drive "file=$run/$side/boot.raw,format=raw,if=ide,index=0" \
      -drive "file=$run/$side/data.raw,format=raw,if=ide,index=1" \
      -drive "file=$guest/e2e.iso,format=raw,if=ide,index=2,media=cdrom,readonly=on" \
      -netdev "socket,id=n0,$net" -device "pcnet,netdev=n0,mac=00:4b:59:00:00:$addr,romfile=" \
      </dev/null >"$run/$side/qemu.out" 2>&1 &
    qpids+=("$!")
  done
  wait_pass "$run" && sent_secs "$run/send/serial.log"
  stop_all
}

declare -A runs=([ours]="" [theirs]="")
for r in $(seq 1 "$rounds"); do
  for side in ours theirs; do
    s=$("$side" "$out/$side-$r")
    if [ -z "$s" ]; then
      echo "round $r: $side: no result (see $out/$side-$r)"
      continue
    fi
    mbs=$(awk -v s="$s" -v mb=$MB 'BEGIN { printf "%.2f", (s > 0 ? mb / s : 0) }')
    echo "round $r: $side: $MB MB in ${s}s, $mbs MB/s"
    runs[$side]="${runs[$side]} $mbs"
  done
done

summary() {   # $1 = figures: median min max
  printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "none"; exit }
    printf "%.2f %.2f %.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'
}
o=$(summary "${runs[ours]}") q=$(summary "${runs[theirs]}")
echo "guest-to-guest TCP over the hub, MB/s (median, min, max):"
echo "  ostrel (hub, Lance):          $o"
echo "  qemu-system-i386 (socket, pcnet): $q"
if [ "$o" != none ] && [ "$q" != none ]; then
  awk -v a="${o%% *}" -v b="${q%% *}" 'BEGIN { printf "  ours over theirs: %.2f\n", (b > 0 ? a / b : 0) }'
fi
[ -n "${BENCH_KEEP:-}" ] || [ -n "${2:-}" ] || rm -rf "$out"
