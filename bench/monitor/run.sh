#!/usr/bin/env bash
# Monitor benchmark: how fast the machine serves port accesses and timer
# interrupts. Small firmware images (portloop.S, timer.S, strio.S around
# rom-common.S) are assembled here, each running one loop between the COM1
# lines "BENCH <name> start" and "BENCH <name> end count=<n>". Each image
# runs in ostrel and in qemu-system-i386 without KVM; the wall time between
# the two lines, as they appear in the serial file, gives the rate. Each side
# runs BENCH_REPEAT times (default 3), which side goes first alternating;
# the table shows median rates with their spread and our rate over the
# peer's (higher is better; the target is at least 1.00). The timer rows
# measure accuracy as well as cost: their rate is the ticks delivered a
# second, shown beside the rate the guest programmed. A run of ours that
# does not finish fails the script; a figure never does.
#   run.sh [path/to/ostrel] [scale] [name...]
# scale multiplies every loop count and time limit (default 1); names pick
# rows (default all).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
prog=${1:-${OSTREL:-}}
scale=${2:-1}
shift 2 2>/dev/null || shift $#
only=" $* "
if [ -z "$prog" ]; then   # the product's build folder, else the newest one
  prog=$here/../../build/machine/ostrel
  [ -x "$prog" ] || prog=$(ls -t "$here"/../../build*/machine/ostrel 2>/dev/null | head -1)
fi
if [ -z "$prog" ] || [ ! -x "$prog" ]; then
  echo "run.sh: build ostrel first (scripts/build.sh) or pass its path" >&2
  exit 2
fi
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
repeat=$(bench_repeat) || exit 2
for v in "$scale"; do
  case "$v" in
    ''|*[!0-9]*|0*) echo "run.sh: the scale is a whole number from 1" >&2; exit 2 ;;
  esac
done
for tool in gcc ld; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed" >&2; exit 2; }
done
qemu=$(command -v qemu-system-i386 || true)
[ -n "$qemu" ] || echo "run.sh: qemu-system-i386 not found; the peer column stays empty" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/benchmon.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# name | source | defines | operations in ostrel | in QEMU (before the scale;
# each a second or more here) | seconds a run may take | programmed rate
# (timer rows) | one operation
rows='
port-mon-in    | portloop.S | -DPORT=0x61                                | 30000000 | 20000000 | 60 |       | IN AL,0x61 (8254 and speaker status; monitor)
port-mon-out   | portloop.S | -DPORT=0x21 -DOUT                          | 20000000 | 30000000 | 60 |       | OUT 0x21,AL (8259 mask; monitor)
port-user-in   | portloop.S | -DPORT=0x71 -DINDEX_PORT=0x70 -DINDEX=0x0F | 10000000 | 20000000 | 90 |       | IN AL,0x71 (CMOS data; user level)
port-user-out  | portloop.S | -DPORT=0x70 -DOUT                          | 10000000 | 20000000 | 90 |       | OUT 0x70,AL (CMOS index; user level)
str-mon-insw   | strio.S    | -DPORT=0x61                                | 20000000 | 8000000  | 60 |       | word of REP INSW from 0x61 (monitor)
str-user-insb  | strio.S    | -DPORT=0x71 -DINDEX_PORT=0x70 -DINDEX=0x0F -DBYTES | 10004480 | 20000384 | 90 | | byte of REP INSB from 0x71 (user level)
timer-hlt-1k   | timer.S    | -DDIVISOR=1193                             | 2000     | 2000     | 20 | 1000  | timer interrupt at 1000 Hz from programming, halting
timer-busy-1k  | timer.S    | -DDIVISOR=1193 -DBUSY                      | 2000     | 2000     | 20 | 1000  | timer interrupt at 1000 Hz from programming, spinning
timer-hlt-1k-w | timer.S    | -DDIVISOR=1193 -DWARMUP=15                 | 2000     | 2000     | 40 | 1000  | the same after 15 s of running, halting
timer-busy-1k-w| timer.S    | -DDIVISOR=1193 -DBUSY -DWARMUP=15          | 2000     | 2000     | 40 | 1000  | the same after 15 s of running, spinning
timer-hlt-10k  | timer.S    | -DDIVISOR=119                              | 20000    | 20000    | 10 | 10027 | timer interrupt at 10027 Hz from programming, halting
'
partial=0    # rows that ran out of time and show the progress made

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

# build <image> <name> <source> <defines> <count>: a 256 KB image, erased
# flash below the 64 KB of code at 0xF0000.
build() {
  local img=$work/$1 name=$2 src=$3 defs=$4 count=$5
  # shellcheck disable=SC2086
  gcc -m32 -c -I"$here" -DBENCH_NAME="$name" -DBENCH_COUNT="$count" $defs \
      "$here/$src" -o "$img.o" &&
    ld -m elf_i386 -Ttext=0 -e rom_start --oformat=binary -o "$img.64k" "$img.o" &&
    [ "$(stat -c %s "$img.64k")" -eq 65536 ] &&
    { head -c 196608 /dev/zero | tr '\000' '\377'; cat "$img.64k"; } >"$img.rom"
}

# watch <serial file> <name> <seconds>: waits for the lines of the run in
# $pid and prints "<seconds from start to end> <count>". When the run ends
# or runs out of time first, it prints the last progress line's figures
# (a count of 0 up to then when there was none) followed by "partial", or
# nothing when the start line never came, and fails.
watch() {
  local f=$1 name=$2 limit=$3 ts='' now text='' t0=${EPOCHREALTIME%.*}
  local re="BENCH $name end count=([0-9]+)[[:space:]]"
  local pre="BENCH $name progress count=" seen=0 n tp='' np=''
  while :; do
    if [ -s "$f" ]; then
      IFS= read -r -d '' text <"$f"
      now=$EPOCHREALTIME
      if [ -z "$ts" ] && [[ $text == *"BENCH $name start"$'\n'* ]]; then
        ts=$now
      fi
      if [ -n "$ts" ] && [[ $text =~ $re ]]; then
        awk -v a="$ts" -v b="$now" -v n="${BASH_REMATCH[1]}" 'BEGIN { printf "%.6f %s\n", b - a, n }'
        return 0
      fi
      n=${text//[!$'\n']/}
      if [ -n "$ts" ] && [ ${#n} -gt "$seen" ] && [[ $text == *"$pre"*$'\n'* ]]; then
        seen=${#n}
        n=${text##*"$pre"}
        n=${n%%[!0-9]*}
        if [ -n "$n" ] && [ "$n" != "$np" ]; then np=$n; tp=$now; fi
      fi
    fi
    if ! kill -0 "$pid" 2>/dev/null || [ $((${EPOCHREALTIME%.*} - t0)) -gt "$limit" ]; then
      if [ -n "$tp" ]; then
        awk -v a="$ts" -v b="$tp" -v n="$np" 'BEGIN { printf "%.6f %s partial\n", b - a, n }'
      elif [ -n "$ts" ]; then   # started, but not one progress line
        awk -v a="$ts" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f 0 partial\n", b - a }'
      fi
      return 1
    fi
    sleep 0.002
  done
}

# stop: ends the run started last (both programs keep going after the
# guest halts).
stop() {
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}

# run_ours|run_qemu <name> <seconds>: one run of the image <name>-ours.rom
# or <name>-qemu.rom; prints what watch printed.
run_ours() {
  local name=$1 limit=$2 dir=$work/ours-$1 r
  rm -rf "$dir" && mkdir -p "$dir"   # no serial file of an earlier run
  cat >"$dir/vm.cfg" <<CFG
config.version = "1"
guestOS = "other"
memsize = "16"
old.bios = "$work/$name-ours.rom"
serial0.present = "TRUE"
serial0.fileType = "file"
serial0.fileName = "$dir/com1.txt"
CFG
  # In its own folder: the machine keeps files (its NVRAM) beside it.
  (cd "$dir" && exec env -u DISPLAY HOME="$dir" TMPDIR="$dir" "$prog" -x "$dir/vm.cfg" \
     </dev/null >"$dir/out" 2>"$dir/err") &
  pid=$!
  r=$(watch "$dir/com1.txt" "$name" "$limit") ||
    echo "run.sh: $name did not finish in ostrel within ${limit}s" >&2
  stop
  printf '%s' "$r"
}

run_qemu() {
  local name=$1 limit=$2 dir=$work/qemu-$1 r
  [ -n "$qemu" ] || return 0
  rm -rf "$dir" && mkdir -p "$dir"
  "$qemu" -machine pc,accel=tcg -m 16 -bios "$work/$name-qemu.rom" -nographic -display none \
    -monitor none -serial "file:$dir/com1.txt" -no-reboot </dev/null >"$dir/out" 2>&1 &
  pid=$!
  r=$(watch "$dir/com1.txt" "$name" "$limit") ||
    echo "run.sh: $name did not finish in QEMU within ${limit}s $(head -c 200 "$dir/out")" >&2
  stop
  printf '%s' "$r"
}

# The figures of a run: "<seconds> <count>[ partial]".
# rate_of <figures>: operations a second of one run, nothing for none.
rate_of() {
  [ -n "$1" ] || return 0
  local f
  read -r -a f <<<"$1"
  awk -v s="${f[0]}" -v n="${f[1]}" 'BEGIN { if (s > 0) printf "%.3f", n / s }'
}
human() {  # a rate for the table; "-" for none
  [ -n "$1" ] || { echo "-"; return; }
  awk -v r="$1" 'BEGIN {
    if (r >= 1e6) printf "%.2fM", r / 1e6; else if (r >= 1e4) printf "%.1fk", r / 1e3
    else printf "%.0f", r }'
}
spread() {  # rates -> "lo-hi" in the table's units
  [ $# -gt 0 ] || { echo "-"; return; }
  local m lo hi
  read -r m lo hi <<<"$(bench_stats "$@")"
  printf '%s-%s' "$(human "$lo")" "$(human "$hi")"
}

bench_banner "bench/monitor: $repeat runs a side, scale $scale"
fmt='%-15s %9s %15s %9s %15s %9s %7s %8s  %s\n'
printf "$fmt" bench ours/s spread qemu/s spread ours/qemu target set-rate operation
failed=0
while IFS='|' read -r name src defs nours nqemu limit hz what; do
  name=$(trim "$name")
  [ -n "$name" ] || continue
  if [ "$only" != "  " ] && [[ $only != *" $name "* ]]; then continue; fi
  src=$(trim "$src"); defs=$(trim "$defs"); what=$(trim "$what"); limit=$(trim "$limit")
  hz=$(trim "$hz")
  nours=$(($(trim "$nours") * scale)); nqemu=$(($(trim "$nqemu") * scale))
  limit=$((limit * scale))
  if ! build "$name-ours" "$name" "$src" "$defs" "$nours" ||
     ! build "$name-qemu" "$name" "$src" "$defs" "$nqemu"; then
    echo "run.sh: cannot assemble $name" >&2
    exit 2
  fi
  ours=(); peer=(); mark=''
  for ((r = 0; r < repeat; r++)); do
    if ((r % 2)); then q=$(run_qemu "$name" "$limit"); o=$(run_ours "$name" "$limit")
    else o=$(run_ours "$name" "$limit"); q=$(run_qemu "$name" "$limit"); fi
    # A run of ours that did not finish is a failure of ours, not a figure.
    case "$o" in *partial*|'') failed=1; mark='!' ;; esac
    [[ "$q" == *partial* ]] && { partial=1; mark="$mark*"; }
    v=$(rate_of "$o"); [ -n "$v" ] && ours+=("$v")
    v=$(rate_of "$q"); [ -n "$v" ] && peer+=("$v")
  done
  om=''; qm=''
  [ ${#ours[@]} -gt 0 ] && om=$(bench_median "${ours[@]}")
  [ ${#peer[@]} -gt 0 ] && qm=$(bench_median "${peer[@]}")
  ratio=-
  [ -n "$om" ] && [ -n "$qm" ] && ratio=$(bench_ratio "$om" "$qm")
  printf "$fmt" "$name$mark" "$(human "$om")" "$(spread "${ours[@]}")" "$(human "$qm")" \
    "$(spread "${peer[@]}")" "$ratio" ">=1.00" "${hz:--}" "$what"
done <<<"$rows"
echo "(ours/s, qemu/s: median operations a second over the wall time between the start and"
echo " end lines on COM1; spread: slowest-fastest run; set-rate: the rate the guest programmed,"
echo " which a timer row's rate should reach; ours/qemu above 1.00: faster)"
[ "$partial" = 0 ] || echo "(*: a peer run did not end in time and counts with its last progress line)"
if [ "$failed" != 0 ]; then
  echo "(!: a run of ours did not finish: see the messages above)"
  exit 1
fi
exit 0
