#!/usr/bin/env bash
# Installs what is needed, builds, and runs the product's main job: a
# small Linux guest, built from Debian packages, boots in ostrel from its
# virtual IDE disk, and its serial console is shown here until the guest
# powers off.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh "$top/build"

guest=$top/build/demo-guest
run=$top/build/demo-run
MKCOW=$top/build/tests/e2e/mkcow scripts/e2e/build-guest.sh "$guest" "$top/build/e2e-cache" >/dev/null
rm -rf "$run"
mkdir -p "$run"
cp "$guest/boot-dma.dsk" "$guest/data.dsk" "$run/"
scripts/e2e/write-config.sh "$run/demo.cfg" "$run/boot-dma.dsk" "$run/data.dsk" "$guest/e2e.iso" \
  "$run/console.log"

echo "Powering on the virtual machine; its serial console follows."
"$top/build/machine/ostrel" -q -x "$run/demo.cfg" </dev/null >"$run/ostrel.out" 2>&1 &
vm=$!
stop() { kill -TERM "$vm" 2>/dev/null || true; wait "$vm" 2>/dev/null || true; }
trap stop INT TERM
for i in $(seq 1 100); do [ -e "$run/console.log" ] && break; sleep 0.1; done
tail -n +1 -f "$run/console.log" --pid="$vm" &
tailer=$!
# The guest powers off through APM, which switches the machine off and
# ends ostrel (-q) by itself.
status=0
wait "$vm" || status=$?
trap - INT TERM
kill "$tailer" 2>/dev/null || true
wait "$tailer" 2>/dev/null || true
echo
if [ $status -eq 0 ]; then
  echo "The guest powered off; ostrel ended by itself."
else
  echo "ostrel ended with status $status; see $run/ostrel.out"
  exit 1
fi
