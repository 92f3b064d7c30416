#!/usr/bin/env bash
# Processor benchmark: small guest workloads (integer loop, memory copy, string move,
# floating-point loop, page-table-heavy loop) assembled here as 64 KB boot ROMs and run
# on our processor (cpurun), on qemu-system-i386 without KVM and on Bochs where they
# run; then the Linux boot of the processor bring-up test and the same boot with the
# kernel's crypto self-tests on, in ours and in QEMU. Each side runs RUNS times (default
# 3), ours and the peers' interleaved; every row prints the median and the spread. Each
# workload leaves a result in EAX that the guest writes to port 0xE9 before it stops; a
# run of ours that fails, or whose result differs from the known value or from QEMU's,
# fails the script.
# Usage: run.sh [path/to/cpurun] [scale]
#   scale: work per workload (default 20, where every peer runs for seconds).
#   BOCHS_NODEBUG: path of a Bochs built without its debugger, run as a further peer.
#   CPU_PATH: the processor path ours runs on: translated (the default), chained or reference.
#   ALSO_PATH: another path of ours, run beside it in every round and shown in its own
#     column (for a before and after from the same run).
set -u
here=$(cd "$(dirname "$0")" && pwd)
cpurun=${1:-${CPURUN:-}}
scale=${2:-20}
runs=${RUNS:-3}
if [ -z "$cpurun" ]; then
  cpurun=$(ls -t "$here"/../../build*/bench/cpu/cpurun 2>/dev/null | head -1)
fi
if [ -z "$cpurun" ] || [ ! -x "$cpurun" ]; then
  echo "run.sh: build the cpurun target first (or pass its path)" >&2
  exit 2
fi
command -v as >/dev/null || { echo "run.sh: the GNU assembler is needed" >&2; exit 2; }
cpu_path=${CPU_PATH:-translated}
also_path=${ALSO_PATH:-}
# The bring-up harness's option for a path.
boot_opt() { case "$1" in translated) echo --translated ;; reference) echo --reference ;; *) echo "" ;; esac; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prologue='
.code16
.globl _start
_start:
  cli
  mov $0xF000, %ax
  mov %ax, %ds
  lgdtl gdt_desc
  mov %cr0, %eax
  or $1, %eax
  mov %eax, %cr0
  ljmpl $0x08, $(pm32 + 0xF0000)
.code32
pm32:
  mov $0x10, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov %ax, %fs
  mov %ax, %gs
  mov $0x80000, %esp
  call work
  mov $4, %ecx
3:
  out %al, $0xE9
  shr $8, %eax
  loop 3b
  mov $0, %al
  out %al, $0xF4
  mov $0x8900, %dx
  mov $(shutdown_msg + 0xF0000), %esi
  mov $8, %ecx
  rep outsb
  cli
9:
  hlt
  jmp 9b
shutdown_msg:
  .ascii "Shutdown"
.align 8
gdt:
  .quad 0, 0x00CF9A000000FFFF, 0x00CF92000000FFFF
gdt_desc:
  .word 23
  .long gdt + 0xF0000
'
epilogue='
.code16
.org 0xFFF0
  ljmp $0xF000, $0
.org 0x10000
'

n_int=$((20000000 * scale)); n_copy=$((300 * scale)); n_str=$((300 * scale))
n_fp=$((5000000 * scale)); n_page=$((2000 * scale))

declare -A body
body[null]='
work:
  xor %eax, %eax
  ret
'
body[intloop]="
work:
  mov \$$n_int, %ecx
  xor %eax, %eax
  xor %edx, %edx
  mov \$1, %ebx
1:
  add %ebx, %eax
  xor %ecx, %edx
  lea 3(%eax,%ebx,2), %esi
  sub %esi, %edx
  rol \$3, %ebx
  dec %ecx
  jnz 1b
  xor %ebx, %eax
  xor %edx, %eax
  xor %esi, %eax
  ret
"
# The copies fill their source with a pattern first and sum what arrived at the end.
fill='
  mov $0x100000, %edi
  mov $0x4000, %ecx
  mov $0x12345678, %eax
0:
  mov %eax, (%edi)
  imul $0x9E3779B1, %eax, %eax
  add $4, %edi
  dec %ecx
  jnz 0b
'
sum='
  xor %eax, %eax
  mov $0x4000, %ecx
0:
  add (%edi), %eax
  rol $1, %eax
  add $4, %edi
  dec %ecx
  jnz 0b
'
body[memcopy]="
work:$fill
  mov \$$n_copy, %ebp
2:
  mov \$0x100000, %esi
  mov \$0x200000, %edi
  mov \$4096, %ecx
1:
  mov (%esi), %eax
  mov 4(%esi), %ebx
  mov %eax, (%edi)
  mov %ebx, 4(%edi)
  mov 8(%esi), %eax
  mov 12(%esi), %ebx
  mov %eax, 8(%edi)
  mov %ebx, 12(%edi)
  add \$16, %esi
  add \$16, %edi
  dec %ecx
  jnz 1b
  dec %ebp
  jnz 2b
  mov \$0x200000, %edi$sum
  ret
"
body[strmove]="
work:$fill
  mov \$$n_str, %ebp
  cld
1:
  mov \$0x100000, %esi
  mov \$0x400000, %edi
  mov \$0x40000, %ecx
  rep movsl
  dec %ebp
  jnz 1b
  mov \$0x400000, %edi$sum
  ret
"
body[fploop]="
work:
  fninit
  fldz
  fld1
  mov \$$n_fp, %ecx
1:
  fadd %st(0), %st(1)
  fld %st(1)
  fmul %st(0), %st(0)
  fstp %st(0)
  dec %ecx
  jnz 1b
  fstp %st(0)
  fistpl 0x1000
  mov 0x1000, %eax
  ret
"
body[pageloop]="
work:
  mov \$0x1000000, %edi
  mov \$0x1001007, %eax
  mov \$4, %ecx
1:
  mov %eax, (%edi)
  add \$0x1000, %eax
  add \$4, %edi
  loop 1b
  mov \$0x1001000, %edi
  mov \$7, %eax
  mov \$4096, %ecx
1:
  mov %eax, (%edi)
  add \$0x1000, %eax
  add \$4, %edi
  loop 1b
  mov \$0x1000000, %eax
  mov %eax, %cr3
  mov %cr0, %eax
  or \$0x80000000, %eax
  mov %eax, %cr0
  mov \$$n_page, %ebp
2:
  mov \$0x100000, %edi
  mov \$1024, %ecx
1:
  incl (%edi)
  add \$0x2000, %edi
  dec %ecx
  jnz 1b
  mov %cr3, %eax
  mov %eax, %cr3
  invlpg 0x100000
  dec %ebp
  jnz 2b
  mov 0x100000, %eax
  add 0x100000 + 0x2000 * 1023, %eax
  ret
"

build() {
  printf '%s\n%s\n%s\n' "$prologue" "${body[$1]}" "$epilogue" > "$work/$1.S"
  as --32 -o "$work/$1.o" "$work/$1.S" &&
    ld -m elf_i386 -N -e _start -Ttext=0 -o "$work/$1.elf" "$work/$1.o" 2>/dev/null &&
    objcopy -O binary "$work/$1.elf" "$work/$1.rom" 2>/dev/null
}

now() { date +%s.%N; }

run_qemu() {
  command -v qemu-system-i386 >/dev/null || return 1
  local t0 t1
  t0=$(now)
  rm -f "$work/qemu-e9.out"
  timeout 600 qemu-system-i386 -machine pc,accel=tcg -m 64 -bios "$work/$1.rom" -display none \
    -nodefaults -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=4 \
    -debugcon file:"$work/qemu-e9.out" >/dev/null 2>&1
  [ $? -eq 1 ] || return 1
  t1=$(now)
  od -An -tx4 "$work/qemu-e9.out" | tr -d ' \n' >"$work/$1.qemu-result"
  echo "$t1 - $t0" | bc -l
}

run_bochs() {  # workload, Bochs program
  local bin=$2
  cat > "$work/bochsrc" <<RC
megs: 64
romimage: file=$work/$1.rom
display_library: ${BOCHS_DISPLAY:-term}
log: /dev/null
cpu: count=1, reset_on_triple_fault=0
speaker: enabled=0
sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy
RC
  local t0 t1 rc
  t0=$(now)
  # The built-in debugger (when present) waits for "c" before it runs.
  echo c | TERM=xterm timeout -s KILL 600 "$bin" -q -f "$work/bochsrc" >"$work/bochs.out" 2>&1
  rc=$?
  t1=$(now)
  [ $rc -ne 137 ] || return 1
  grep -a -q -i -E "panic|not available" "$work/bochs.out" && return 1
  echo "$t1 - $t0" | bc -l
}

for w in null intloop memcopy strmove fploop pageloop; do
  build "$w" || { echo "run.sh: cannot assemble $w" >&2; exit 2; }
done

# Statistics of a list of numbers: the median, and the spread as (max - min) / median.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {if (NR) print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
spread() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {if (NR > 1) { m = (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2); if (m > 0) printf "%.0f%%", 100*(v[NR]-v[1])/m; else print "-" } else print "-"}'; }

bochs_bin=$(command -v bochs-bin || command -v bochs || true)
bochs_fast=${BOCHS_NODEBUG:-}
[ -z "$bochs_fast" ] || [ -x "$bochs_fast" ] || { echo "run.sh: BOCHS_NODEBUG=$bochs_fast is not a program" >&2; bochs_fast=""; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); scale $scale, $runs runs each;" \
  "ours on the $cpu_path path${also_path:+ (and the $also_path path)}"
declare -A ours also insns qt bt bf
# The result each workload must leave, where it is known from the work alone; the others
# must match QEMU's result (when QEMU ran) and every run of ours the first.
declare -A want=([null]=00000000 [fploop]=$(printf '%08x' "$n_fp") [pageloop]=$(printf '%08x' $((2 * n_page))))
failed=0
result() { sed -n 's/.*result=\([0-9a-f]*\).*/\1/p' <<<"$1"; }
check() {  # workload, path, cpurun output line: fails the script on a wrong result
  local got
  got=$(result "$3")
  if [ -z "${want[$1]:-}" ] && [ -s "$work/$1.qemu-result" ]; then want[$1]=$(cat "$work/$1.qemu-result"); fi
  if [ -n "${want[$1]:-}" ] && [ "$got" != "${want[$1]}" ]; then
    echo "run.sh: our run of $1 on the $2 path left $got, not ${want[$1]}" >&2
    failed=1
  fi
  [ -n "${want[$1]:-}" ] || want[$1]=$got
}
for k in $(seq 1 "$runs"); do
  for w in null intloop memcopy strmove fploop pageloop; do
    # QEMU runs first in a round so that its result is there to check ours against.
    qt[$w]+=" $(run_qemu "$w" || true)"
    if line=$("$cpurun" "$work/$w.rom" 64 "$cpu_path"); then
      check "$w" "$cpu_path" "$line"
      insns[$w]=$(sed -n 's/.*insns=\([0-9]*\).*/\1/p' <<<"$line")
      ours[$w]+=" $(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")"
    else
      echo "run.sh: our run of $w failed" >&2
      failed=1
    fi
    if [ -n "$also_path" ]; then
      if line=$("$cpurun" "$work/$w.rom" 64 "$also_path") &&
         [ "$(sed -n 's/.*insns=\([0-9]*\).*/\1/p' <<<"$line")" = "${insns[$w]:-}" ]; then
        check "$w" "$also_path" "$line"
        also[$w]+=" $(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")"
      else
        echo "run.sh: our run of $w on the $also_path path failed or counted otherwise" >&2
        failed=1
      fi
    fi
    [ -z "$bochs_bin" ] || bt[$w]+=" $(run_bochs "$w" "$bochs_bin" || true)"
    [ -z "$bochs_fast" ] || bf[$w]+=" $(run_bochs "$w" "$bochs_fast" || true)"
  done
done

# Million guest instructions a second from an instruction count and a list of times,
# less the median start-up time `base`.
rate() {  # insns, times, base
  local t
  t=$(median <<<"$2")
  [ -n "$t" ] || { echo "-"; return; }
  t=$(echo "$t - ${3:-0}" | bc -l)
  if [ "$(echo "$t <= 0.001" | bc -l)" = 1 ]; then t=0.001; fi
  printf '%.1f' "$(echo "$1 / $t / 1000000" | bc -l)"
}
ratio() {  # a, b: a / b, or "-"
  case "$1$2" in *-*|"") echo "-"; return ;; esac
  printf '%.2f' "$(echo "$1 / $2" | bc -l)"
}
# Spread of a side's times less its start-up, so a peer's start-up noise shows too.
tspread() {  # times, base
  local b=${2:-0} v out=""
  for v in $1; do out+=" $(echo "$v - $b" | bc -l)"; done
  spread <<<"$out"
}

qbase=$(median <<<"${qt[null]}"); bbase=$(median <<<"${bt[null]:-}"); fbase=$(median <<<"${bf[null]:-}")
printf '%-9s %11s %16s %16s %16s' workload insns "ours M/s" "qemu M/s" "bochs M/s"
[ -z "$bochs_fast" ] || printf ' %16s' "bochs-nodbg M/s"
[ -z "$also_path" ] || printf ' %16s' "$also_path M/s"
printf ' %10s %11s\n' ours/qemu ours/bochs
for w in intloop memcopy fploop pageloop; do
  [ -n "${insns[$w]:-}" ] || { printf '%-9s %11s\n' "$w" "failed"; continue; }
  o=$(rate "${insns[$w]}" "${ours[$w]}"); q=$(rate "${insns[$w]}" "${qt[$w]}" "$qbase")
  b=$(rate "${insns[$w]}" "${bt[$w]:-}" "$bbase")
  printf '%-9s %11s %16s %16s %16s' "$w" "${insns[$w]}" "$o ($(spread <<<"${ours[$w]}"))" \
    "$q ($(tspread "${qt[$w]}" "$qbase"))" "$b ($(tspread "${bt[$w]:-}" "$bbase"))"
  [ -z "$bochs_fast" ] || printf ' %16s' "$(rate "${insns[$w]}" "${bf[$w]}" "$fbase") ($(tspread "${bf[$w]}" "$fbase"))"
  [ -z "$also_path" ] || printf ' %16s' "$(rate "${insns[$w]}" "${also[$w]:-}") ($(spread <<<"${also[$w]:-}"))"
  printf ' %10s %11s\n' "$(ratio "$o" "$q")" "$(ratio "$o" "$b")"
done
# A REP string instruction retires once per run of our loop that it spends, so strmove's
# instruction count is ours alone: that row compares seconds.
sec() { local t; t=$(median <<<"$1"); [ -n "$t" ] || { echo "-"; return; }; printf '%.3f' "$(echo "$t - ${2:-0}" | bc -l)"; }
so=$(sec "${ours[strmove]}"); sq=$(sec "${qt[strmove]}" "$qbase"); sb=$(sec "${bt[strmove]:-}" "$bbase")
printf '%-9s %11s %16s %16s %16s' strmove seconds "$so ($(spread <<<"${ours[strmove]}"))" \
  "$sq ($(tspread "${qt[strmove]}" "$qbase"))" "$sb ($(tspread "${bt[strmove]:-}" "$bbase"))"
[ -z "$bochs_fast" ] || printf ' %16s' "$(sec "${bf[strmove]}" "$fbase")"
[ -z "$also_path" ] || printf ' %16s' "$(sec "${also[strmove]:-}") ($(spread <<<"${also[strmove]:-}"))"
printf ' %10s %11s\n' "$(ratio "$sq" "$so")" "$(ratio "$sb" "$so")"
echo "(M/s: million guest instructions a second, our count of the guest's instructions over each"
echo " side's median time less its start-up (the empty workload); spread in brackets: (max - min)"
echo " / median over the runs. ours/qemu and ours/bochs: our rate over theirs, or for strmove their"
echo " time over ours; above 1.0 we are faster. Target of the processor issue: at least 0.5 of"
echo " QEMU's rate on every row, above 1.0 against Bochs.)"
[ -z "$bochs_bin" ] || echo "(Debian's Bochs is built with its debugger, which turns off its handler-chaining speed-up;" \
  "set BOCHS_NODEBUG to a Bochs built without it to run that too.)"

# The Linux boot of the processor bring-up test, when its harness is built and its guest
# was fetched (tests/cpu-linux/fetch-kernel.sh; the cpu_linux_boot test does it into the
# build folder), and the same boot with the kernel's crypto self-tests run: ours beside
# QEMU's on the same kernel, initramfs and command line, to the guest's power-off.
boot=$(dirname "$cpurun")/../../tests/cpu-linux/cpu_linux_boot
cache=$(dirname "$cpurun")/../../cpu-linux-cache
cmdline="console=ttyS0 earlyprintk=serial,ttyS0 panic=-1 rdinit=/init cryptomgr.notests"
qemu_linux() {  # extra command-line text; prints seconds
  command -v qemu-system-i386 >/dev/null || return 1
  local t0 t1
  rm -f "$work/qemu-serial.log"
  t0=$(now)
  timeout 900 qemu-system-i386 -machine pc,accel=tcg -cpu pentium2 -m 256 -kernel "$cache/bzImage" \
    -initrd "$cache/initrd.cpio" -append "$cmdline $1" -display none -nodefaults -no-reboot \
    -serial file:"$work/qemu-serial.log" >/dev/null 2>&1 || return 1
  t1=$(now)
  grep -q "E2E cpu PASS" "$work/qemu-serial.log" || return 1
  echo "$t1 - $t0" | bc -l
}
ours_linux() {  # extra command-line text, path; prints seconds
  local out t
  # The harness fails unless the guest passed; the log is a fresh one of this run.
  rm -f "$work/ours-serial.log"
  out=$("$boot" --kernel "$cache/bzImage" --initrd "$cache/initrd.cpio" --log "$work/ours-serial.log" \
        --quiet $(boot_opt "$2") ${1:+--append "$1"} 2>&1) || return 1
  grep -q "E2E cpu PASS" "$work/ours-serial.log" || return 1
  t=$(sed -n 's/^cpu_linux_boot: instructions=.* seconds=\([0-9.]*\).*/\1/p' <<<"$out" | head -1)
  [ -n "$t" ] || return 1
  echo "$t"
}
if [ -x "$boot" ] && [ -s "$cache/bzImage" ] && [ -s "$cache/initrd.cpio" ]; then
  printf '%-9s %16s %16s %10s' linux "ours s" "qemu s" qemu/ours
  [ -z "$also_path" ] || printf ' %16s' "$also_path s"
  printf '\n'
  for row in boot crypto; do
    extra=""
    [ $row = boot ] || extra="cryptomgr.notests=0"
    to="" tq="" ta=""
    for k in $(seq 1 "$runs"); do
      if t=$(ours_linux "$extra" "$cpu_path"); then to+=" $t"; else echo "run.sh: our Linux $row failed" >&2; failed=1; fi
      tq+=" $(qemu_linux "$extra" || true)"
      if [ -n "$also_path" ]; then
        if t=$(ours_linux "$extra" "$also_path"); then ta+=" $t"; else echo "run.sh: our Linux $row on the $also_path path failed" >&2; failed=1; fi
      fi
    done
    o=$(median <<<"$to"); q=$(median <<<"$tq"); a=$(median <<<"$ta")
    [ -z "$o" ] || o=$(printf '%.2f' "$o")
    [ -z "$q" ] || q=$(printf '%.2f' "$q")
    [ -z "$a" ] || a=$(printf '%.2f' "$a")
    printf '%-9s %16s %16s %10s' "$row" "${o:--} ($(spread <<<"$to"))" "${q:--} ($(spread <<<"$tq"))" \
      "$(ratio "${q:--}" "${o:--}")"
    [ -z "$also_path" ] || printf ' %16s' "${a:--} ($(spread <<<"$ta"))"
    printf '\n'
  done
  echo "(seconds from start to the guest's power-off, median (spread); crypto: the same boot with the"
  echo " kernel's crypto self-tests on. qemu/ours above 1.0: we are faster; target: at least 0.5.)"
else
  echo "linux: skipped (build cpu_linux_boot and run its test once to fetch the guest)"
fi
exit $failed
