#!/bin/sh
# The memory path of suspend and resume for a 256 MB guest against moving
# the same bytes through the page cache with dd.  Prints, per step, our
# time, dd's time and their ratio (ours / dd).
# Usage: bench/suspend/run.sh [BUILD_DIR]   (BUILD_DIR holds bench/suspend/suspendbench)
set -eu
build=${1:-build}
drv=$build/bench/suspend/suspendbench
[ -x "$drv" ] || { echo "build the suspendbench target first ($drv missing)" >&2; exit 1; }
mb=${SUSPENDBENCH_MB:-256}
t=$(mktemp -d "${TMPDIR:-/tmp}/suspendbench.XXXXXX")
trap 'rm -rf "$t"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() { printf '%-28s %8.3f s %8.3f s %6s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }

printf '%-28s %10s %10s %6s\n' step ours dd ratio

ours=$("$drv" save "$t/vm" "$mb")
a=$(now); dd if=/dev/zero of="$t/dd.img" bs=1M count="$mb" status=none; b=$(now)
row "suspend: write memory" "$ours" "$(elapsed "$a" "$b")"

ours=$("$drv" read "$t/vm" "$mb")
a=$(now); dd if="$t/dd.img" of=/dev/null bs=1M status=none; b=$(now)
row "resume: read memory" "$ours" "$(elapsed "$a" "$b")"

ours=$("$drv" map "$t/vm" "$mb")
row "resume: map and touch" "$ours" "$(elapsed "$a" "$b")"
