#!/bin/sh
# The composed firmware's power-on self test in the machine: it sizes the
# memory from the host bridge, finds the keyboard controller and the
# clock, scans PCI bus 0 and reaches its boot-device search; the VGA
# firmware's banner and the search show on the screen, which the VGA
# text-terminal back end copies to standard output.
#   firmware-post.sh <ostrel>
prog="$1"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
log() { grep -v DICT "$work"/ostrel-log.* 2>/dev/null; }
fail() { echo "FAIL: $*"; log | tail -30; exit 1; }
printf 'config.version = "1"\nguestOS = "other"\nmemsize = "64"\nvga.term.enableOutput = "TRUE"\n' >"$work/vm.cfg"
env -u DISPLAY HOME="$work" TMPDIR="$work" "$prog" -x "$work/vm.cfg" </dev/null >"$work/out" 2>"$work/err" &
pid=$!
for i in $(seq 1 600); do
  log | grep -q "No bootable device" && grep -q "No bootable device" "$work/out" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null
log | grep -q "No bootable device" || fail "the boot-device search was not reached"
log | grep -q "firmware: ram_size=0x04000000" || fail "memory size not found"
log | grep -q "firmware: PCI: bus=0 devfn=0x00: vendor_id=0x8086 device_id=0x7100" || fail "host bridge not found"
log | grep -q "firmware: PCI: bus=0 devfn=0x38: vendor_id=0x8086 device_id=0x7110" || fail "ISA bridge not found"
log | grep -qi "firmware:.*\(panic\|keyboard error\|error\)" && fail "the firmware reported an error"
screen=$(tr -d '\033' <"$work/out")
echo "$screen" | grep -q "VGA/VBE Bios" || fail "no VGA firmware banner on the screen"
echo "$screen" | grep -q "Booting from Hard Disk" || fail "the boot-device search is not on the screen"
echo "$screen" | grep -q "No bootable device" || fail "the end of the search is not on the screen"
echo PASS
