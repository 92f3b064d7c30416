#!/bin/sh
# The program's own start-up paths, run as a user would: no display, no
# standard input, a home and temporary directory of their own.
prog="$1"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
run() {
  env -u DISPLAY HOME="$work" TMPDIR="$work" "$prog" "$@" </dev/null >"$work/out" 2>"$work/err"
}

run; rc=$?
[ $rc -eq 0 ] || fail "no configuration: exit $rc"
grep -q "No configuration file was given" "$work/err" || fail "no configuration: $(cat "$work/err")"

run "$work/missing.cfg"; rc=$?
[ $rc -eq 0 ] || fail "missing configuration: exit $rc"
grep -q "Cannot open the configuration file $work/missing.cfg" "$work/err" ||
  fail "missing configuration: $(cat "$work/err")"

run -s; rc=$?
[ $rc -eq 1 ] || fail "-s without an argument: exit $rc"

# A configuration powered on at start; the end of standard input exits cleanly.
printf 'config.version = "1"\nguestOS = "linux"\n' >"$work/vm.cfg"
run -x "$work/vm.cfg"; rc=$?
[ $rc -eq 0 ] || fail "power-on run: exit $rc: $(cat "$work/err")"
grep -q "PowerOn" "$work"/ostrel-log.* "$work"/*.log 2>/dev/null || fail "power-on run: nothing logged"
grep -q "Clean exit." "$work"/ostrel-log.* "$work"/*.log 2>/dev/null || fail "power-on run: no clean exit"
echo PASS
