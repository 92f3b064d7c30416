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
[ $rc -eq 1 ] || fail "no configuration: exit $rc"
grep -q "No configuration file was given" "$work/err" || fail "no configuration: $(cat "$work/err")"

run "$work/missing.cfg"; rc=$?
[ $rc -eq 1 ] || fail "missing configuration: exit $rc"
grep -q "Cannot open configuration file $work/missing.cfg: No such file or directory" "$work/err" ||
  fail "missing configuration: $(cat "$work/err")"

# A display that cannot be reached leaves the terminal front end.
env DISPLAY=:65000 HOME="$work" TMPDIR="$work" "$prog" </dev/null >"$work/out" 2>"$work/err"; rc=$?
[ $rc -eq 1 ] || fail "unreachable display: exit $rc"
grep -q "Cannot open the X display :65000; continuing without the window." "$work/err" &&
  grep -q "No configuration file was given" "$work/err" ||
  fail "unreachable display: $(cat "$work/err")"

usage="Usage: ostrel [-s name=value] [-qxX] [X toolkit options] [configfile]"
run -s; rc=$?
[ $rc -eq 1 ] || fail "-s without an argument: exit $rc"
grep -qF "$usage" "$work/err" || fail "-s without an argument: $(cat "$work/err")"

run -z "$work/missing.cfg"; rc=$?
[ $rc -eq 1 ] || fail "unknown option: exit $rc"
grep -qF "$usage" "$work/err" || fail "unknown option: $(cat "$work/err")"

# Two options in one word, as a configuration file's first line passes
# them: the blank is explained and skipped, and the program goes on.
run "-q -q"; rc=$?
[ $rc -eq 1 ] || fail "options in one word: exit $rc"
grep -q "There is a space character in your options." "$work/err" &&
  grep -q "No configuration file was given" "$work/err" ||
  fail "options in one word: $(cat "$work/err")"

# Powering on at start needs a configuration, whether asked by -x or by a key.
for opts in "-x" "-s gui.powerOnAtStartup=TRUE"; do
  run $opts; rc=$?
  [ $rc -eq 1 ] || fail "$opts without a configuration: exit $rc"
  grep -q "Cannot power on at startup without a configuration file." "$work/err" &&
    grep -qF "$usage" "$work/err" || fail "$opts without a configuration: $(cat "$work/err")"
done

# A configuration powered on at start runs its guest: with no disk the
# firmware ends in its boot-device search and the machine stays on until
# it is stopped.
printf 'config.version = "1"\nguestOS = "linux"\n' >"$work/vm.cfg"
env -u DISPLAY HOME="$work" TMPDIR="$work" "$prog" -x "$work/vm.cfg" </dev/null >"$work/out" 2>"$work/err" &
pid=$!
found=
for i in $(seq 1 300); do
  if grep -q "No bootable device" "$work"/ostrel-log.* 2>/dev/null; then found=1; break; fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null
grep -q "PowerOn" "$work"/ostrel-log.* 2>/dev/null || fail "power-on run: nothing logged"
[ -n "$found" ] || fail "power-on run: the firmware did not reach its boot-device search: $(grep -v DICT "$work"/ostrel-log.* | tail -20)"
echo PASS
