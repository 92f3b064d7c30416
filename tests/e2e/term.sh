#!/usr/bin/env bash
# The text-terminal back end with the real program and the end-to-end
# guest: ostrel runs without an X display on a pseudo-terminal with
# vga.term.enableInput and vga.term.enableOutput on; a line typed on that
# terminal while the guest runs must reach the guest's keyboard (its
# first virtual terminal reads it), and the guest's echo of it must show
# on the terminal's mirror of the guest's text screen.
# Usage: term.sh OSTREL GUEST
# E2E_BOOT_TIMEOUT: seconds the boot may take to the guest's prompt (default 600).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: term.sh OSTREL GUEST" >&2; exit 2; }
ostrel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
guest=$(cd "$2" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
[ -f "$guest/boot-kbd.dsk" ] || { echo "SKIP: no keyboard boot in $guest"; exit 77; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-term.XXXXXX")
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/home"
cp "$guest/boot-kbd.dsk" "$guest/data.dsk" "$t/"
cat > "$t/extra.cfg" <<CFG
vga.term.enableInput = "TRUE"
vga.term.enableOutput = "TRUE"
CFG
E2E_CONFIG_EXTRA=$t/extra.cfg "$top/scripts/e2e/write-config.sh" "$t/vm.cfg" "$t/boot-kbd.dsk" \
  "$t/data.dsk" "$guest/e2e.iso" "$t/serial.log"
# No X display, a plain character set: the mirror is what a text console shows.
env -u DISPLAY HOME="$t/home" LC_ALL=C TERM=vt100 \
  python3 "$top/tests/e2e/termdrive.py" "$t" "$t/serial.log" "$limit" "$ostrel" -x -q -s hints.hideAll=TRUE "$t/vm.cfg"
