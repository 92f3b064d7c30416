#!/bin/bash
# Command lines and configurations against the exit status and the first
# line the program prints, run as a user would: no display, no standard
# input, a home and temporary folder of their own.  Then a machine that is
# running is stopped with SIGTERM: it powers off cleanly (no lock file, the
# NVRAM written, no temporary file) and ends by the signal.
# Usage: cmdline.sh OSTREL MKCOW
set -u
prog="$1" mkcow="$2"
work=$(mktemp -d) || exit 1
pid=
trap '[ -n "$pid" ] && kill -KILL $pid 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# What a user reads first: the message frames and severity labels left out.
first_line() {
  grep -v -E '^(-+|Information:|Warning:|Error:)?$' "$1" | head -n 1
}
start() {   # options... ; output in $work/out
  env -u DISPLAY HOME="$work" TMPDIR="$work/tmp" "$prog" "$@" </dev/null >"$work/out" 2>&1
}

mkdir -p tmp
truncate -s $((16 * 63 * 512 * 4)) raw.img
"$mkcow" raw.img disk.dsk >/dev/null || { echo "FAIL: mkcow"; exit 1; }
base='config.version = "1"\nguestOS = "linux"\nfloppy0.present = "FALSE"\nnvram = "vm.nvram"\n'
printf "$base"'memsize = "32"\nide0:0.present = "TRUE"\nide0:0.fileName = "disk.dsk"\n' >vm.cfg
printf "$base"'memsize = "32"\nide0:0.present = "TRUE"\nide0:0.fileName = "gone.dsk"\n' >nodisk.cfg
printf "$base"'memsize = "30"\n' >oddmem.cfg
printf "$base"'memsize = "32"\nnvram.mode = "sometimes"\n' >nvmode.cfg
printf 'config.version = "1"\nguestOS = = "linux"\n' >syntax.cfg
hide="-s hints.hideAll=TRUE"

# status | first line | command line
cases=(
  "0|Usage: ostrel [options] [configuration-file]|-h"
  "0|Usage: ostrel [options] [configuration-file]|--help vm.cfg"
  "0|Ostrel for Linux protocol=6 build=build-476 product='2.0 build-476'|-version"
  "1|ostrel: invalid option -- 'b'|-bogus vm.cfg"
  "1|ostrel: option requires an argument -- 's'|-s"
  "1|No configuration file was given; there is no virtual machine to run.|"
  "1|Only one configuration file may be given.|vm.cfg nodisk.cfg"
  "1|Cannot open configuration file missing.cfg: No such file or directory|missing.cfg"
  "1|Dictionary Error|-x syntax.cfg"
  "1|Failed to open disk gone.dsk: No such file or directory.|$hide -x nodisk.cfg"
  "1|Memory size 30 not a multiple of 4|$hide -x oddmem.cfg"
  "1|Bad parameter nvram.mode: \"sometimes\".|$hide -x nvmode.cfg"
)
for c in "${cases[@]}"; do
  want_rc=${c%%|*} rest=${c#*|}
  want_line=${rest%%|*} args=${rest#*|}
  # shellcheck disable=SC2086  # the options are words
  start $args; rc=$?
  line=$(first_line "$work/out")
  [ "$rc" = "$want_rc" ] || fail "ostrel $args: exit $rc, not $want_rc"
  [ "$line" = "$want_line" ] || fail "ostrel $args: first line \"$line\", not \"$want_line\""
done

# Failed power-ons leave no temporary file behind.
left=$(ls tmp | grep -v -e '^ostrel-kymon-' -e '^ostrel-log' || true)
[ -z "$left" ] || fail "failed power-ons left temporary files: $left"

# A running machine holds its disk: a second one is refused, and SIGTERM
# powers the first off the normal way.
env -u DISPLAY HOME="$work" TMPDIR="$work/tmp" "$prog" $hide -x vm.cfg </dev/null >"$work/out1" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  [ -e disk.dsk.WRITELOCK ] && grep -q "firmware:" ostrel-log.* tmp/ostrel-log.* 2>/dev/null && break
  sleep 0.1
done
[ -e disk.dsk.WRITELOCK ] || fail "the running machine holds no lock on its disk"
start $hide -x vm.cfg; rc=$?
[ $rc = 1 ] || fail "second machine on a locked disk: exit $rc"
[ "$(first_line "$work/out")" = "Disk file disk.dsk is locked by other VMs." ] ||
  fail "second machine on a locked disk: $(first_line "$work/out")"
kill -TERM $pid
wait $pid; rc=$?
pid=
[ $rc = $((128 + 15)) ] || fail "SIGTERM: exit $rc, not by the signal"
ls disk.dsk.* >/dev/null 2>&1 && fail "lock files left: $(ls disk.dsk.*)"
size=$(stat -c %s vm.nvram 2>/dev/null || echo 0)
[ "$size" -gt 8 ] || fail "SIGTERM: the NVRAM file holds no records ($size bytes)"
left=$(ls tmp | grep -v -e '^ostrel-kymon-' -e '^ostrel-log' || true)
[ -z "$left" ] || fail "SIGTERM: temporary files left: $left"
grep -q "MainPowerOff-- Shutdown complete" ostrel-log.* tmp/ostrel-log.* 2>/dev/null ||
  fail "SIGTERM: the log shows no power-off"

[ $failed = 0 ] && echo PASS
exit $failed
