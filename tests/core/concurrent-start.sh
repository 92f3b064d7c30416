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
    wait "$p" || { echo "FAIL: start $i of round $round: exit $?: $(cat "$work/err.$i")"; exit 1; }
    if grep -q "Unable to open the log file" "$work/err.$i" "$work/out.$i"; then
      echo "FAIL: start $i of round $round found no log file"; exit 1
    fi
  done
done
echo PASS
