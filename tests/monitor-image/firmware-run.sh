#!/bin/sh
# The program runs its guest inside the carried monitor image: a machine
# without disks powers on, the image is entered at the monitor's linear
# addresses and the firmware runs on the image's processor to its
# boot-device search.
#   firmware-run.sh OSTREL SANITIZED
set -u
prog=$1
if [ "${2:-OFF}" = ON ]; then
  echo "SKIP: a sanitizer build runs the monitor linked into the program"; exit 77
fi
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"
printf 'memsize = 16\nguestOS = linux\n' > machine.cfg
HOME=$tmp TMPDIR=$tmp "$prog" -x -q machine.cfg < /dev/null > out.txt 2>&1 &
pid=$!
log=
for _ in $(seq 1 300); do
  log=$(ls "$tmp"/ostrel-log.* 2>/dev/null | head -n 1)
  if [ -n "$log" ] && grep -q "No bootable device" "$log"; then
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
show() {
  echo "--- program output ---"; cat out.txt
  [ -n "$log" ] && { echo "--- log ---"; cat "$log"; }
}
if [ -z "$log" ]; then
  echo "FAIL: no log file"; show; exit 1
fi
if grep -q "monitor image cannot be used" "$log" out.txt &&
   grep -q "addresses are in use" "$log" out.txt; then
  echo "SKIP: the monitor's window is taken in this process"; exit 77
fi
grep -q "KYMON: monitor image entered at 0xffe10000" "$log" ||
  { echo "FAIL: the image was not entered"; show; exit 1; }
grep -q "firmware: No bootable device" "$log" ||
  { echo "FAIL: the firmware did not reach its boot-device search"; show; exit 1; }
echo PASS
