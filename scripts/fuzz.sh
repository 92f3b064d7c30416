#!/usr/bin/env bash
# Builds the fuzz targets and runs them for as long as asked.
#   scripts/fuzz.sh [seconds per target, default 600] [target names...]
# The targets run side by side (at most 8 at a time), each keeping its
# corpus in build-fuzz/corpus/<target> between runs.  Whatever a target
# finds lands in build-fuzz/found/<target>; the script fails when anything
# was found.  Then the guest-side fuzzer runs its seeds on the sanitizer
# build for the same time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(dict cow partition descriptors tav nbd checkpoint)
out=$top/build-fuzz
mkdir -p "$out"
cmake -S "$top/tests/fuzz/targets" -B "$out/bin" -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/bin" -j8
rm -rf "$out/seeds"
"$out/bin/fuzz_seeds" "$out/seeds" >/dev/null

declare -A maxlen=([dict]=8192 [cow]=65536 [partition]=8192 [descriptors]=4096 [tav]=16384
                   [nbd]=16384 [checkpoint]=16384)
pids=()
for t in "${targets[@]}"; do
  [ -x "$out/bin/fuzz_$t" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  mkdir -p "$out/corpus/$t" "$out/found/$t"
  while [ "$(jobs -rp | wc -l)" -ge 8 ]; do wait -n || true; done
  ( "$out/bin/fuzz_$t" -max_total_time="$seconds" -max_len="${maxlen[$t]:-8192}" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/found/$t/" \
      "$out/corpus/$t" "$out/seeds/fuzz_$t" >"$out/$t.log" 2>&1
    echo "$t: $(grep -E '^stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}') inputs" ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

# The guest-side fuzzer on the sanitizer build, seed after seed, for the same time.
guest=0
asan=$top/build-asan
if [ -x "$asan/machine/ostrel" ] && [ -f "$asan/tests/fuzz/gfuzz.bin" ]; then
  sh "$top/tests/fuzz/guest-fuzz.sh" "$asan/machine/ostrel" "$asan/tests/disk/cowimg" \
    "$asan/tests/fuzz/gfuzz.bin" --actions 200000 --seconds "$seconds" 1000 >"$out/guest.log" 2>&1 ||
    guest=1
  tail -n 1 "$out/guest.log" | sed 's/^/guest: /'
else
  echo "fuzz.sh: no sanitizer build in $asan (scripts/test.sh makes it): guest-side fuzzer skipped" >&2
fi

found=$(find "$out/found" -type f | wc -l)
if [ "$guest" -ne 0 ]; then
  echo "fuzz.sh: the guest-side fuzzer failed, see $out/guest.log" >&2
  exit 1
fi
if [ "$found" -ne 0 ]; then
  echo "fuzz.sh: $found finding(s) in $out/found" >&2
  exit 1
fi
echo "fuzz.sh: nothing found"
