#!/bin/sh
# Boots the test firmware image through the firmware override key and
# reads its report from COM1's file back end.
#   run-rom.sh <ostrel> <rom image>
prog="$1"
rom="$2"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; grep -v DICT "$work"/ostrel-log.* 2>/dev/null | tail -25; exit 1; }
cat >"$work/vm.cfg" <<CFG
config.version = "1"
guestOS = "other"
memsize = "16"
old.bios = "$rom"
serial0.present = "TRUE"
serial0.fileType = "file"
serial0.fileName = "$work/com1.txt"
CFG
env -u DISPLAY HOME="$work" TMPDIR="$work" "$prog" -x "$work/vm.cfg" </dev/null >"$work/out" 2>"$work/err" &
pid=$!
ok=
for i in $(seq 1 300); do
  if grep -q "ROM PASS" "$work/com1.txt" 2>/dev/null && grep -q "rtc=..:..:..$" "$work/com1.txt"; then ok=1; break; fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null
[ -n "$ok" ] || fail "no report on COM1: $(cat "$work/com1.txt" 2>/dev/null)"
line=$(grep "ROM PASS" "$work/com1.txt")
echo "$line" | grep -Eq "^ROM PASS ticks=1[0-9] rtc=[0-2][0-9]:[0-5][0-9]:[0-5][0-9]$" || fail "bad report: $line"
echo "$line"
echo PASS
