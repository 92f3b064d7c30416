#!/bin/sh
# Runs the TSC calibration image and checks its verdict on COM1.
#   run-calib.sh <ostrel> <rom image>
prog="$1"
rom="$2"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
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
for i in $(seq 1 600); do
  grep -q "^CALIB " "$work/com1.txt" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null
cat "$work/com1.txt" 2>/dev/null
grep -q "^CALIB PASS" "$work/com1.txt" 2>/dev/null || { echo "FAIL: the guest could not calibrate its TSC against the timer"; exit 1; }
echo PASS
