#!/bin/sh
# Several programs of one user starting at the same moment share the
# name of the first log file: each must start.
prog="$1"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
for round in 1 2 3; do
  pids=
  for i in 1 2 3 4 5 6 7 8; do
    env -u DISPLAY HOME="$work" TMPDIR="$work" "$prog" </dev/null >"$work/out.$i" 2>"$work/err.$i" &
    pids="$pids $!"
  done
  i=0
  for p in $pids; do
    i=$((i + 1))
    # Without a configuration a started program says so and ends with 1.
    wait "$p"; rc=$?
    if [ $rc -ne 1 ] || ! grep -q "No configuration file was given" "$work/err.$i"; then
      echo "FAIL: start $i of round $round: exit $rc: $(cat "$work/err.$i")"; exit 1
    fi
    if grep -q "Unable to open the log file" "$work/err.$i" "$work/out.$i"; then
      echo "FAIL: start $i of round $round found no log file"; exit 1
    fi
  done
done

# Machines powered on at the same moment: each one's log, once it moved
# beside its configuration, holds that program's own lines.
pids=
for i in 1 2 3 4; do
  mkdir -p "$work/vm$i"
  printf 'config.version = "1"\nguestOS = "other"\nmemsize = "16"\n' >"$work/vm$i/vm.cfg"
  env -u DISPLAY HOME="$work" TMPDIR="$work" "$prog" -x "$work/vm$i/vm.cfg" </dev/null \
    >"$work/vm$i/out" 2>&1 &
  pids="$pids $!"
done
i=0
for p in $pids; do
  i=$((i + 1))
  found=
  for n in $(seq 1 100); do
    log=$(grep -l "No bootable device" "$work/vm$i"/ostrel-log* 2>/dev/null | head -1)
    [ -n "$log" ] && { found=1; break; }
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null
  [ -n "$found" ] || { echo "FAIL: machine $i has no log of its own run"; ls -la "$work/vm$i"; exit 1; }
  grep -q "Log for Ostrel PID $p\b" "$log" || { echo "FAIL: machine $i's log is another program's"; head -3 "$log"; exit 1; }
done
echo PASS
