#!/bin/sh
# One full update of the guest screen from VGA memory to the X server
# (text, a scrolling text console, 16-colour planar and 256-colour modes),
# and of the SVGA adapter's 1024x768 screen (a full update from its
# shared-memory frame buffer, an accelerated copy that scrolls it) against
# the floor: a MIT-SHM put of an image of the same size and nothing else.
# The driver starts its own Xvfb and interleaves ours and the floor in
# every repetition, taking turns at going first; it prints the medians,
# the median of our time over the floor, the middle half and the range of
# that ratio, the target (1.5), and the load average before and after: on
# a busy machine the figures are the machine's as much as ours.
# Usage: bench/display/run.sh [BUILD_DIR] [REPETITIONS]
set -eu
build=${1:-build}
drv=$(cd "$build" && pwd)/bench/display/displaybench
[ -x "$drv" ] || { echo "build the displaybench target first ($drv missing)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is needed (package xvfb)" >&2; exit 1; }
t=$(mktemp -d "${TMPDIR:-/tmp}/displaybench.XXXXXX")
trap 'rm -rf "$t"' EXIT
export HOME="$t"
cd "$t"
exec "$drv" "${2:-200}"
