#!/bin/sh
# The built monitor image passes the image checks (only the placed
# sections, nothing left for run time, entry and header at 0x10000, fits
# the window), and the checks refuse images that break each rule.
#   image-checks.sh CHECKER BUILD_MONITOR_DIR WINDOW_BASE WINDOW_SIZE CXX
set -eu
check=$1
dir=$2
base=$3
size=$4
cxx=$5
command -v readelf >/dev/null 2>&1 || exit 77
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

sh "$check" "$dir/vmm.elf" 0 "$size" || fail "vmm.elf does not pass the checks"
sh "$check" "$dir/vmm.linked.elf" "$base" "$size" || fail "the linked image does not pass the checks"

# The placed sections, in order, with the entry section first at 0x10000.
names=$(readelf -SW "$dir/vmm.elf" | sed -n 's/^ *\[ *[0-9]*\] *//p' |
        awk '$2 == "PROGBITS" || $2 == "NOBITS" { printf "%s ", $1 }')
[ "$names" = ".text .rodata .data .bss " ] || fail "sections are '$names'"
text=$(readelf -SW "$dir/vmm.elf" | sed -n 's/^ *\[ *[0-9]*\] *//p' | awk '$1 == ".text" { print $3, $4 }')
set -- $text
[ $((0x$1)) -eq $((0x10000)) ] || fail ".text is at 0x$1"
magic=$(dd if="$dir/vmm.elf" bs=1 skip=$((0x$2 + 8)) count=8 2>/dev/null)
[ "$magic" = OSTRELMN ] || fail "no image header at 0x10000 ('$magic')"

# Images that break a rule are refused.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/ctor.cpp" <<'SRC'
extern "C" int Next();
int counter = Next();
extern "C" __attribute__((section(".text.entry"))) void MonitorImageStart() {}
SRC
cat > "$tmp/undef.cpp" <<'SRC'
int Missing();
extern "C" __attribute__((section(".text.entry"))) int MonitorImageStart() { return Missing(); }
SRC
cat > "$tmp/plain.cpp" <<'SRC'
extern "C" int Next() { return 1; }
int table[4] = {1, 2, 3, 4};
int *where = &table[2];
int scratch[64];
extern "C" __attribute__((section(".text.entry"))) int MonitorImageStart() { return *where + scratch[Next()]; }
SRC
cat > "$tmp/orphan.cpp" <<'SRC'
__attribute__((section(".monitor_extra"), used)) int extra[4] = {1, 2, 3, 4};
SRC
cflags="-O2 -fpie -fno-plt -ffreestanding -fno-exceptions -fno-asynchronous-unwind-tables -nostdlib -static -no-pie"
lds="-Wl,-T,$dir/monitor.ld -Wl,--no-relax -Wl,--build-id=none"
# refused WHAT REASON ARGS...: linking ARGS, or checking what was linked,
# must fail with a message that contains REASON.
refused() {
  what=$1; reason=$2; shift 2
  rm -f "$tmp/bad.elf"
  if "$cxx" $cflags "$@" -o "$tmp/bad.elf" >"$tmp/log" 2>&1 && [ -f "$tmp/bad.elf" ] &&
     sh "$check" "$tmp/bad.elf" "$base" "$size" >>"$tmp/log" 2>&1; then
    fail "$what was not refused"
  elif ! grep -q "$reason" "$tmp/log"; then
    fail "$what was refused for another reason: $(cat "$tmp/log")"
  fi
}
refused "a static constructor" "static constructors" $lds "$tmp/ctor.cpp" "$tmp/plain.cpp"
refused "an undefined symbol" "undefined reference to .Missing" $lds "$tmp/undef.cpp"
refused "relocations kept for run time" "relocations left" $lds -Wl,-q "$tmp/plain.cpp"
refused "an entry outside 0x10000" "is not at 0x10000" $lds -Wl,-e,Next "$tmp/plain.cpp"
refused "a section the packing would drop" "section .monitor_extra would not be placed" $lds \
        "$tmp/plain.cpp" "$tmp/orphan.cpp"
refused "an image past the window" "does not fit" $lds "$tmp/plain.cpp" -Wl,--section-start=.bss=$(printf 0x%x $((base + size)))
# The script's own image passes, so the refusals above are for their faults.
"$cxx" $cflags $lds "$tmp/plain.cpp" -o "$tmp/good.elf" && sh "$check" "$tmp/good.elf" "$base" "$size" ||
  fail "a plain image is refused"

[ $fails -eq 0 ] || exit 1
echo PASS
