#!/usr/bin/env bash
# Processor benchmark: small guest workloads (integer loop, memory copy, string move,
# floating-point loop, page-table-heavy loop) assembled here as 64 KB boot ROMs and run
# on our processor (cpurun), on qemu-system-i386 without KVM and on Bochs where they
# run. Prints guest instructions per second and our time over each peer's; then our rate
# on the Linux boot of the processor bring-up test when that is at hand.
# Usage: run.sh [path/to/cpurun] [scale]
set -u
here=$(cd "$(dirname "$0")" && pwd)
cpurun=${1:-${CPURUN:-}}
scale=${2:-1}
if [ -z "$cpurun" ]; then
  cpurun=$(ls -t "$here"/../../build*/bench/cpu/cpurun 2>/dev/null | head -1)
fi
if [ -z "$cpurun" ] || [ ! -x "$cpurun" ]; then
  echo "run.sh: build the cpurun target first (or pass its path)" >&2
  exit 2
fi
command -v as >/dev/null || { echo "run.sh: the GNU assembler is needed" >&2; exit 2; }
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
  ret
'
body[intloop]="
work:
  mov \$$n_int, %ecx
  xor %eax, %eax
  mov \$1, %ebx
1:
  add %ebx, %eax
  xor %ecx, %edx
  lea 3(%eax,%ebx,2), %esi
  sub %esi, %edx
  rol \$3, %ebx
  dec %ecx
  jnz 1b
  ret
"
body[memcopy]="
work:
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
  ret
"
body[strmove]="
work:
  mov \$$n_str, %ebp
  cld
1:
  mov \$0x100000, %esi
  mov \$0x400000, %edi
  mov \$0x40000, %ecx
  rep movsl
  dec %ebp
  jnz 1b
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
  fstp %st(0)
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
  timeout 600 qemu-system-i386 -machine pc,accel=tcg -m 64 -bios "$work/$1.rom" -display none \
    -nodefaults -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=4 >/dev/null 2>&1
  [ $? -eq 1 ] || return 1
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

run_bochs() {
  local bin
  bin=$(command -v bochs-bin || command -v bochs) || return 1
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

declare -A ours insns qt bt
for w in null intloop memcopy strmove fploop pageloop; do
  line=$("$cpurun" "$work/$w.rom" 64) || line=""
  insns[$w]=$(sed -n 's/.*insns=\([0-9]*\).*/\1/p' <<<"$line")
  ours[$w]=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")
  qt[$w]=$(run_qemu "$w" || echo "")
  bt[$w]=$(run_bochs "$w" || echo "")
done

ips() {  # instructions, seconds, baseline seconds
  [ -n "$2" ] || { echo "-"; return; }
  local t
  t=$(echo "$2 - ${3:-0}" | bc -l)
  if [ "$(echo "$t <= 0.001" | bc -l)" = 1 ]; then t=0.001; fi
  printf '%.1fM' "$(echo "$1 / $t / 1000000" | bc -l)"
}
ratio() {
  [ -n "$2" ] && [ -n "$1" ] || { echo "-"; return; }
  local a b
  a=$1
  b=$(echo "$2 - ${3:-0}" | bc -l)
  if [ "$(echo "$b <= 0.001" | bc -l)" = 1 ]; then b=0.001; fi
  printf '%.2f' "$(echo "$a / $b" | bc -l)"
}

printf '%-10s %12s %10s %10s %10s %12s %12s\n' workload insns ours qemu bochs ours/qemu ours/bochs
for w in intloop memcopy strmove fploop pageloop; do
  [ -n "${insns[$w]}" ] || { printf '%-10s %12s\n' "$w" "failed"; continue; }
  printf '%-10s %12s %10s %10s %10s %12s %12s\n' "$w" "${insns[$w]}" \
    "$(ips "${insns[$w]}" "${ours[$w]}")" \
    "$(ips "${insns[$w]}" "${qt[$w]}" "${qt[null]}")" \
    "$(ips "${insns[$w]}" "${bt[$w]}" "${bt[null]}")" \
    "$(ratio "${ours[$w]}" "${qt[$w]}" "${qt[null]}")" \
    "$(ratio "${ours[$w]}" "${bt[$w]}" "${bt[null]}")"
done
echo "(ips: guest instructions per second; a REP string instruction counts once; peers' start-up time is subtracted)"

# The Linux boot of the processor bring-up test, when its harness is built and its guest
# was fetched (tests/cpu-linux/fetch-kernel.sh; the cpu_linux_boot test does it into the
# build folder): ours only, as guest instructions and their rate.
boot=$(dirname "$cpurun")/../../tests/cpu-linux/cpu_linux_boot
cache=$(dirname "$cpurun")/../../cpu-linux-cache
if [ -x "$boot" ] && [ -s "$cache/bzImage" ] && [ -s "$cache/initrd.cpio" ]; then
  line=$("$boot" --kernel "$cache/bzImage" --initrd "$cache/initrd.cpio" --log /dev/null --quiet 2>&1 |
         grep 'instructions=' | head -1)
  printf '%-10s %12s %10s  (%s)\n' linuxboot "$(sed -n 's/.*instructions=\([0-9]*\).*/\1/p' <<<"$line")" \
    "$(sed -n 's/.*ips=\([0-9.]*M\).*/\1/p' <<<"$line")" "$(sed -n 's/.*\(seconds=[0-9.]*\).*/\1/p' <<<"$line")"
else
  echo "linuxboot: skipped (build cpu_linux_boot and run its test once to fetch the guest)"
fi
