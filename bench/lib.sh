# Shared helpers of the benchmark scripts (sourced by bash scripts).
# The machines these run on are shared and noisy: every script runs each
# side several times, interleaved, and prints the median with the spread.

# bench_banner NAME: what the figures below were measured on.
bench_banner() {
  printf '%s on %s cores, load average %s at start, %s\n' \
    "$1" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u '+%F %T UTC')"
}

# bench_now: wall-clock seconds with nanoseconds.
bench_now() { date +%s.%N; }

# bench_elapsed START END: seconds between two bench_now readings.
bench_elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# bench_stats V...: "median min max" of the numbers given.
bench_stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- - -"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}

# bench_median V...: the median alone.
bench_median() { local s; s=$(bench_stats "$@"); printf '%s' "${s%% *}"; }

# bench_spread V...: "min-max" with three decimals, for a table cell.
bench_spread() {
  local m lo hi
  read -r m lo hi <<<"$(bench_stats "$@")"
  awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.3f-%.3f", a, b }'
}

# bench_ratio A B: A / B with two decimals, "-" when B is not positive.
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# bench_repeat: the number of runs a side (BENCH_REPEAT, default 3, at least 1).
bench_repeat() {
  local n=${BENCH_REPEAT:-3}
  case "$n" in ''|*[!0-9]*|0) echo "BENCH_REPEAT is a whole number from 1" >&2; return 1 ;; esac
  printf '%s' "$n"
}

# bench_out DIR NAME: prints the output folder: DIR made absolute (and
# created), or a fresh one named after the benchmark when DIR is empty.
bench_out() {
  if [ -z "$1" ]; then
    mktemp -d "${TMPDIR:-/tmp}/ostrel-bench-$2.XXXXXX"
  else
    mkdir -p "$1" && (cd "$1" && pwd)
  fi
}

# bench_guest OUT FILE BUILD TOP MKCOW: prints the end-to-end guest's folder:
# $GUEST when it holds FILE, else a guest built in OUT/guest (so that a test
# rebuilding its own guest meanwhile cannot swap the files); fails with a
# message when none can be built.
bench_guest() {
  local out=$1 file=$2 build=$3 top=$4 mkcow=$5 guest=${GUEST:-$1/guest} cache
  if [ ! -f "$guest/guest.env" ] || [ ! -f "$guest/$file" ]; then
    guest=$out/guest
    cache=$build/e2e-cache
    [ -d "$cache" ] || cache=$top/build/e2e-cache
    MKCOW=$mkcow "$top/scripts/e2e/build-guest.sh" "$guest" "$cache" >"$out/build-guest.log" 2>&1 ||
      { echo "run.sh: the guest cannot be built here (see $out/build-guest.log)" >&2; return 1; }
  fi
  (cd "$guest" && pwd)
}
