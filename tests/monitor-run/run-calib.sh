#!/bin/sh
# Runs the TSC calibration image and checks its verdict on COM1.
#   run-calib.sh <ostrel> <rom image>
. "$(dirname "$0")/rom-vm.sh"
rom_boot "$1" "$2" "^CALIB "
cat "$work/com1.txt" 2>/dev/null
grep -q "^CALIB PASS" "$work/com1.txt" 2>/dev/null ||
  { echo "FAIL: the guest could not calibrate its TSC against the timer"; exit 1; }
echo PASS
