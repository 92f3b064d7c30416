#!/bin/sh
# Runs one fuzz target over a fresh seed corpus.
#   run-fuzz.sh <targets folder> <name> [libFuzzer options...]
# Passes when the target found nothing; a crash, a leak, a hang or a
# sanitizer report fails it with the input that caused it kept in the
# work folder (named in the output).
set -eu
dir=$1
name=$2
shift 2
bin=$dir/fuzz_$name
if [ ! -x "$bin" ] || [ ! -x "$dir/fuzz_seeds" ]; then
  echo "FAIL: $bin was not built"
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-fuzz-$name.XXXXXX")
"$dir/fuzz_seeds" "$work/seeds" >/dev/null
mkdir -p "$work/corpus" "$work/found"
status=0
"$bin" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/found/" \
  "$@" "$work/corpus" "$work/seeds/fuzz_$name" >"$work/log" 2>&1 || status=$?
tail -n 15 "$work/log"
if [ "$status" -ne 0 ] || [ -n "$(ls "$work/found")" ]; then
  echo "FAIL: fuzz_$name found a fault (status $status); inputs in $work/found"
  exit 1
fi
rm -rf "$work"
echo "PASS: fuzz_$name"
