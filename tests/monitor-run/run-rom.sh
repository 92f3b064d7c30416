#!/bin/sh
# Boots the test firmware image through the firmware override key and
# reads its report from COM1's file back end.
#   run-rom.sh <ostrel> <rom image>
. "$(dirname "$0")/rom-vm.sh"
fail() { echo "FAIL: $*"; grep -v DICT "$work"/ostrel-log.* 2>/dev/null | tail -25; exit 1; }
rom_boot "$1" "$2" "ROM PASS .*rtc=..:..:..$"
grep -q "ROM PASS .*rtc=..:..:..$" "$work/com1.txt" 2>/dev/null ||
  fail "no report on COM1: $(cat "$work/com1.txt" 2>/dev/null)"
line=$(grep "ROM PASS" "$work/com1.txt")
echo "$line" | grep -Eq "^ROM PASS ticks=1[0-9] rtc=[0-2][0-9]:[0-5][0-9]:[0-5][0-9]$" || fail "bad report: $line"
echo "$line"
echo PASS
