#!/usr/bin/env bash
# Boot benchmark: boot time and the guest's own disk throughput of the
# end-to-end guest, in ostrel and in two peers (qemu-system-i386 with
# software emulation, through run-qemu.sh, and Bochs).
#   bench/boot/run.sh [OSTREL] [OUT]
# 1. Boot time: start of the program to the "E2E boot PASS" line of the dma
#    boot (boot-dma disk).
# 2. Disk throughput: the bench boot (e2e.mode=bench) writes and reads
#    256 MB on a 300 MB second disk made here in OUT, and prints the
#    seconds by the guest's clock ("E2E bench write/read <seconds>").
# 3. The same on SCSI: the second disk is target 1 of our SCSI adapter, and
#    of QEMU's default SCSI adapter (it has none of our adapter's model);
#    Bochs has no PCI SCSI adapter and gives no figure there.
# Every program is stopped once its guest said it halted. Prints seconds,
# MB/s and our figure over each peer's, next to the targets. Not a test: it
# fails when it cannot run at all or a run of ours fails, never on a
# figure. Each program runs BENCH_REPEAT times (default 3), the order of
# the programs rotating from one round to the next; the table shows the
# medians and the spread (slowest-fastest).
# Environment: MKCOW (our raw-to-copy-on-write tool), GUEST (a folder made
# by scripts/e2e/build-guest.sh; by default one is built in OUT, so that a
# test rebuilding the test guest meanwhile cannot swap its files), BENCH_TIMEOUT
# (seconds a boot may take, default 900).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
top=$(cd "$here/../.." && pwd)
prog=${1:-${OSTREL:-}}
if [ -z "$prog" ]; then   # the product's build folder, else the newest one
  prog=$top/build/machine/ostrel
  [ -x "$prog" ] || prog=$(ls -t "$top"/build*/machine/ostrel 2>/dev/null | head -1)
fi
if [ -z "$prog" ] || [ ! -x "$prog" ]; then
  echo "run.sh: build ostrel first or pass its path" >&2
  exit 2
fi
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
build=$(cd "$(dirname "$prog")/.." && pwd)
mkcow=${MKCOW:-$build/tests/e2e/mkcow}
[ -x "$mkcow" ] || { echo "run.sh: no mkcow at $mkcow (set MKCOW)" >&2; exit 2; }
repeat=$(bench_repeat) || exit 2
limit=${BENCH_TIMEOUT:-900}
case "$limit" in ''|*[!0-9]*) echo "run.sh: BENCH_TIMEOUT is a number of seconds" >&2; exit 2 ;; esac

out=$(bench_out "${2:-}" boot) || exit 2
guest=$(bench_guest "$out" boot-bench.raw "$build" "$top" "$mkcow") || exit 2

# The benchmark's second disk: 610 cylinders of 16 heads and 63 sectors
# (about 300 MB), empty, raw for the peers and copy-on-write for ostrel.
BENCH_MB=256
data_raw=$out/data-bench.raw
rm -f "$data_raw" "$out/data-bench.dsk"
truncate -s $((610 * 16 * 63 * 512)) "$data_raw"
"$mkcow" "$data_raw" "$out/data-bench.dsk" </dev/null >/dev/null ||
  { echo "run.sh: mkcow failed on the benchmark's second disk" >&2; exit 2; }
rm -f "$out/data-bench-scsi.dsk"
"$mkcow" "$data_raw" "$out/data-bench-scsi.dsk" 16 63 scsi </dev/null >/dev/null ||
  { echo "run.sh: mkcow failed on the SCSI row's second disk" >&2; exit 2; }

now_ms() {
  local n=${EPOCHREALTIME/[.,]/}
  echo $((n / 1000))
}
ms_to_s() {   # $1 = milliseconds
  printf '%d.%02d' $(($1 / 1000)) $(($1 % 1000 / 10))
}

# ---- watching a run ---------------------------------------------------------
vmpid=
. "$top/tests/e2e/vmstop.sh"
trap 'stop_vm' EXIT

# watch SERIAL NAME START_MS: waits for "E2E NAME PASS|FAIL", sets took_ms
# and verdict, then waits for the halt line and stops the program.
took_ms=0
verdict=
watch() {
  local serial=$1 name=$2 start=$3 n=0
  verdict=
  while [ $(($(now_ms) - start)) -lt $((limit * 1000)) ]; do
    if grep -qa "E2E $name PASS" "$serial" 2>/dev/null; then verdict=PASS; break; fi
    if grep -qa "E2E $name FAIL" "$serial" 2>/dev/null; then verdict=FAIL; break; fi
    kill -0 "$vmpid" 2>/dev/null || { verdict=ENDED; break; }
    sleep 0.1
  done
  took_ms=$(($(now_ms) - start))
  [ -n "$verdict" ] || verdict=TIMEOUT
  while [ "$verdict" = PASS ] && kill -0 "$vmpid" 2>/dev/null && [ $n -lt 600 ] &&
        ! grep -aq -e "reboot: System halted" -e "reboot: Power down" "$serial"; do
    sleep 0.1; n=$((n + 1))
  done
  stop_vm
}
bench_secs() {   # $1 = serial file, $2 = write or read
  grep -ao "E2E bench $2 [0-9.]*" "$1" | head -n 1 | awk '{print $4}'
}
why() {   # $1 = run folder, $2 = program's output file
  echo "run.sh: $verdict; last serial lines:" >&2
  tail -n 15 "$1/serial.log" 2>/dev/null | tr -d '\r' | sed 's/^/    /' >&2
  tail -n 5 "$2" 2>/dev/null | sed 's/^/    /' >&2
}

# Results: boot seconds and bench write/read seconds per program, one
# figure a run, separated by spaces.
declare -A boot_s=() write_s=() read_s=() skipped=()

# ---- ostrel -----------------------------------------------------------------
ostrel_run() {   # $1 = dma, bench or bench-scsi
  local mode=$1 run=$out/ostrel-$1 name=boot start bus=ide key=ostrel
  rm -rf "$run" && mkdir -p "$run/home"
  cp "$guest/boot-$mode.dsk" "$run/boot.dsk"
  case $mode in
    bench) name=bench; cp "$out/data-bench.dsk" "$run/data.dsk" ;;
    bench-scsi) name=bench; bus=scsi-data; key=ostrel-scsi
                cp "$out/data-bench-scsi.dsk" "$run/data.dsk" ;;
    *) cp "$guest/data.dsk" "$run/data.dsk" ;;
  esac
  E2E_BUS=$bus "$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" "$run/boot.dsk" "$run/data.dsk" \
    "$guest/e2e.iso" "$run/serial.log" || return 1
  start=$(now_ms)
  (cd "$run" && exec env HOME="$run/home" "$prog" -x "$run/e2e.cfg" 0<&- >"$run/ostrel.out" 2>&1) &
  vmpid=$!
  watch "$run/serial.log" $name "$start"
  [ "$verdict" = PASS ] || { why "$run" "$run/ostrel.out"; return 1; }
  if [ "$mode" = dma ]; then
    boot_s[ostrel]+=" $(ms_to_s $took_ms)"
  else
    write_s[$key]+=" $(bench_secs "$run/serial.log" write)"
    read_s[$key]+=" $(bench_secs "$run/serial.log" read)"
  fi
}

# ---- QEMU (run-qemu.sh) -----------------------------------------------------
qemu_run() {   # $1 = dma, bench or bench-scsi
  local log=$out/qemu-$1.out key=qemu
  [ "$1" = bench-scsi ] && key=qemu-scsi
  bash "$here/run-qemu.sh" "$guest" "$1" "$limit" "$data_raw" >"$log" 2>&1 ||
    { echo "run.sh: qemu $1 boot failed:" >&2; tail -n 15 "$log" | sed 's/^/    /' >&2; return 1; }
  if [ "$1" = dma ]; then
    boot_s[qemu]+=" $(sed -n 's/.*dma boot: PASS in \([0-9.]*\)s.*/\1/p' "$log")"
  else
    write_s[$key]+=" $(bench_secs "$log" write)"
    read_s[$key]+=" $(bench_secs "$log" read)"
  fi
}

# ---- Bochs ------------------------------------------------------------------
bochs_config() {   # $1 = run folder, $2 = boot disk
  cat <<EOF
megs: 64
romimage: file=$bochs_bios
vgaromimage: file=$bochs_vga
display_library: term
pci: enabled=1, chipset=i440fx
ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14
ata0-master: type=disk, path="$2", mode=flat
ata0-slave: type=disk, path="$1/data.raw", mode=flat
ata1: enabled=1, ioaddr1=0x170, ioaddr2=0x370, irq=15
ata1-master: type=cdrom, path="$guest/e2e.iso", status=inserted
boot: disk
com1: enabled=1, mode=file, dev="$1/serial.log"
mouse: enabled=0
log: $1/bochs.log
panic: action=fatal
error: action=report
info: action=ignore
debug: action=ignore
EOF
}
bochs_bios=/usr/share/bochs/BIOS-bochs-latest
bochs_vga=/usr/share/vgabios/vgabios.bin
bochs_run() {   # $1 = dma or bench
  local mode=$1 run=$out/bochs-$1 name=boot start
  [ "$mode" = bench ] && name=bench
  rm -rf "$run" && mkdir -p "$run"
  cp "$guest/boot-$mode.raw" "$run/boot.raw"
  if [ "$mode" = bench ]; then
    cp --sparse=always "$data_raw" "$run/data.raw"
  else
    cp "$guest/data.raw" "$run/data.raw"
  fi
  bochs_config "$run" "$run/boot.raw" > "$run/bochsrc"
  start=$(now_ms)
  # Debian's Bochs has the terminal display (bochs-term) and its debugger,
  # which waits for a command before it runs the machine.
  (cd "$run" && TERM=xterm exec bochs -q -f "$run/bochsrc" <<<c >"$run/bochs.out" 2>&1) &
  vmpid=$!
  watch "$run/serial.log" $name "$start"
  if [ "$verdict" != PASS ]; then
    local msg
    # Bochs names the line of its configuration that it cannot carry out.
    msg=$(grep -a -A1 "Bochs is exiting with the following message" "$run/bochs.out" | tail -n 1 |
          sed -e 's/^\[[^]]*\] *//' -e 's|^[^ ]*bochsrc:[0-9]*: *||')
    if [ -n "$msg" ]; then
      skipped[bochs]="Bochs cannot run the guest here: $msg (the configuration asks for the terminal display)"
    else
      skipped[bochs]="the $mode boot in Bochs ended with $verdict"
      why "$run" "$run/bochs.out"
    fi
    return 1
  fi
  if [ "$mode" = dma ]; then
    boot_s[bochs]+=" $(ms_to_s $took_ms)"
  else
    write_s[bochs]+=" $(bench_secs "$run/serial.log" write)"
    read_s[bochs]+=" $(bench_secs "$run/serial.log" read)"
  fi
}
bochs_usable() {
  command -v bochs >/dev/null 2>&1 || { skipped[bochs]="bochs is not installed"; return 1; }
  local f
  for f in "$bochs_bios" "$bochs_vga"; do
    [ -f "$f" ] || { skipped[bochs]="$f is missing (bochsbios, vgabios)"; return 1; }
  done
  # Paths go into the configuration file between double quotes.
  case "$out$guest" in
    *'"'*|*$'\n'*) skipped[bochs]="the output folder's path holds a quote"; return 1 ;;
  esac
}

# ---- the runs ---------------------------------------------------------------
echo "boot benchmark: ostrel $prog, guest $guest, output in $out"
bench_banner "bench/boot: $repeat runs a program"
command -v qemu-system-i386 >/dev/null 2>&1 || skipped[qemu]="qemu-system-i386 is not installed"
bochs_usable || true
ours_failed=0
run_ours() {
  local m
  for m in dma bench bench-scsi; do
    ostrel_run $m || { echo "run.sh: ostrel $m boot gave no figure" >&2; ours_failed=1; }
  done
}
run_qemu() {
  local m
  [ -z "${skipped[qemu]:-}" ] || return 0
  for m in dma bench bench-scsi; do
    qemu_run $m || echo "run.sh: qemu $m boot gave no figure" >&2
  done
}
run_bochs() {
  local m
  [ -z "${skipped[bochs]:-}" ] || return 0
  for m in dma bench; do
    bochs_run $m || break
  done
}
order=(run_ours run_qemu run_bochs)
for ((r = 0; r < repeat; r++)); do
  for ((i = 0; i < 3; i++)); do
    "${order[$(((i + r) % 3))]}"
  done
done

# ---- figures ----------------------------------------------------------------
rate() {   # $1 = seconds for BENCH_MB
  [ -n "$1" ] && awk -v s="$1" -v mb=$BENCH_MB 'BEGIN { if (s > 0) printf "%.1f", mb / s; else print "inf" }'
}
rates() {  # seconds... -> rates...
  local s
  for s in "$@"; do rate "$s"; echo; done
}
ratio() {   # $1 / $2, or "-"
  if [ -n "$1" ] && [ -n "$2" ]; then
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a != "inf") printf "%.2f", a / b; else print "-" }'
  else
    echo "-"
  fi
}
med() {  # figures... -> median with the spread, or "-"
  [ $# -gt 0 ] || { echo "-"; return; }
  local m lo hi
  read -r m lo hi <<<"$(bench_stats "$@")"
  awk -v m="$m" -v a="$lo" -v b="$hi" 'BEGIN { printf "%.2f (%.2f-%.2f)", m, a, b }'
}
median_of() { [ $# -gt 0 ] && bench_median "$@"; }

echo
for p in qemu bochs; do
  [ -n "${skipped[$p]:-}" ] && echo "$p: skipped: ${skipped[$p]}"
done
[ -n "${skipped[bochs]:-}" ] ||
  echo "bochs: Debian's package is built with its debugger, which turns off its handler-chaining speed-up"
fmt='%-26s %-22s %-22s %-22s %-10s %-10s %s\n'
printf "$fmt" "" ostrel qemu bochs "ours/qemu" "ours/bochs" "targets"
# shellcheck disable=SC2086
printf "$fmt" "boot to PASS (s)" \
  "$(med ${boot_s[ostrel]:-})" "$(med ${boot_s[qemu]:-})" "$(med ${boot_s[bochs]:-})" \
  "$(ratio "$(median_of ${boot_s[ostrel]:-})" "$(median_of ${boot_s[qemu]:-})")" \
  "$(ratio "$(median_of ${boot_s[ostrel]:-})" "$(median_of ${boot_s[bochs]:-})")" \
  "ours/qemu <= 2.0, ours/bochs < 1"
for row in "disk write:write:" "disk read:read:" "scsi write:write:-scsi" "scsi read:read:-scsi"; do
  IFS=: read -r label dir sfx <<<"$row"
  declare -A r=()
  for p in ostrel qemu bochs; do
    if [ "$dir" = write ]; then s=${write_s[$p$sfx]:-}; else s=${read_s[$p$sfx]:-}; fi
    # shellcheck disable=SC2086
    r[$p]=$(rates $s | grep -v '^$' | tr '\n' ' ')
  done
  # shellcheck disable=SC2086
  printf "$fmt" "$label ${BENCH_MB} MB (MB/s)" \
    "$(med ${r[ostrel]})" "$(med ${r[qemu]})" "$(med ${r[bochs]})" \
    "$(ratio "$(median_of ${r[ostrel]})" "$(median_of ${r[qemu]})")" \
    "$(ratio "$(median_of ${r[ostrel]})" "$(median_of ${r[bochs]})")" \
    "ours/qemu >= 1, ours/bochs > 1"
  unset r
done
echo "(medians of $repeat runs with the spread; boot: lower is better, its ratio is our time"
echo " over the peer's; disk: higher is better, its ratio is our rate over the peer's)"
if [ "$ours_failed" != 0 ]; then
  echo "run.sh: a run of ours failed (see above)" >&2
  exit 1
fi
exit 0
