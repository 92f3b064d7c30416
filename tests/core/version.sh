#!/bin/sh
# The version line answers without a display, a home directory or standard
# input, and an argument that only begins with "-version" is not the option.
prog="$1"
expected="Ostrel for Linux protocol=6 build=build-476 product='2.0 build-476'"
out=$(env -u DISPLAY -u HOME "$prog" -version </dev/null 2>/dev/null) || {
  echo "FAIL: -version exited with $?"; exit 1; }
if [ "$out" != "$expected" ]; then
  echo "FAIL: got '$out'"; exit 1
fi
out=$(env -u DISPLAY "$prog" -versions </dev/null 2>/dev/null)
case "$out" in
  *protocol=*) echo "FAIL: -versions printed the version line"; exit 1 ;;
esac
echo PASS
