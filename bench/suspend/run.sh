#!/bin/sh
# The memory path of suspend and resume for a 256 MB guest against the same
# work without the file format: the same filled buffer written to a file
# with plain writes, the file read into a fresh buffer of the guest's size
# (both sides pay a page fault per page).  Each side runs RUNS times (3),
# interleaved; per step it prints the medians, their ratio (ours / plain,
# lower is better) and the spread (slowest over fastest run), then the
# target figure: suspend plus resume over write plus read, at most 1.2.
# Usage: bench/suspend/run.sh [BUILD_DIR]   (BUILD_DIR holds bench/suspend/suspendbench)
set -eu
build=${1:-build}
drv=$build/bench/suspend/suspendbench
[ -x "$drv" ] || { echo "build the suspendbench target first ($drv missing)" >&2; exit 1; }
mb=${SUSPENDBENCH_MB:-256}
runs=${RUNS:-3}
t=$(mktemp -d "${TMPDIR:-/tmp}/suspendbench.XXXXXX")
trap 'rm -rf "$t"' EXIT

# A failing run of ours (or of the baseline) fails the script.
step() { "$drv" "$@" || { echo "suspendbench $1 failed" >&2; exit 1; }; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (lo > 0) printf "%.2f", hi / lo; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$t/save"; : > "$t/read"; : > "$t/map"; : > "$t/pw"; : > "$t/pr"
i=0
while [ $i -lt "$runs" ]; do
  rm -f "$t"/vm*   # a new file, as the baseline writes
  step save "$t/vm" "$mb" >> "$t/save"
  step plainwrite "$t/plain.img" "$mb" >> "$t/pw"
  step read "$t/vm" "$mb" >> "$t/read"
  step plainread "$t/plain.img" "$mb" >> "$t/pr"
  step map "$t/vm" "$mb" >> "$t/map"
  i=$((i + 1))
done

printf '%-24s %10s %10s %12s %14s\n' "step ($mb MB, $runs runs)" ours plain "ours/plain" "spread o / p"
row() {  # name ours-file plain-file
  o=$(median < "$2") p=$(median < "$3")
  printf '%-24s %8.3f s %8.3f s %12s %7s / %-6s\n' "$1" "$o" "$p" "$(ratio "$o" "$p")" \
    "$(spread < "$2")" "$(spread < "$3")"
}
row "suspend: write memory" "$t/save" "$t/pw"
row "resume: read memory" "$t/read" "$t/pr"
row "resume: map and touch" "$t/map" "$t/pr"
so=$(median < "$t/save") ro=$(median < "$t/read") sp=$(median < "$t/pw") rp=$(median < "$t/pr")
total=$(awk -v a="$so" -v b="$ro" -v c="$sp" -v d="$rp" 'BEGIN { if (c + d > 0) printf "%.2f", (a + b) / (c + d); else print "-" }')
echo "target: (suspend + resume) / (write + read) = $total (at most 1.2; lower is better)"
