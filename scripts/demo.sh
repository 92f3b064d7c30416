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
"$top/build/core/ostrel" -x "$run/demo.cfg" </dev/null >"$run/ostrel.out" 2>&1 &
vm=$!
stop() { kill -TERM "$vm" 2>/dev/null || true; wait "$vm" 2>/dev/null || true; }
trap stop EXIT INT TERM
for i in $(seq 1 100); do [ -e "$run/console.log" ] && break; sleep 0.1; done
tail -n +1 -f "$run/console.log" --pid="$vm" &
tailer=$!
# Without a power-management device the guest's power-off halts its
# processor; the machine is switched off once the guest said so.
while kill -0 "$vm" 2>/dev/null; do
  if grep -aq -e "reboot: System halted" -e "reboot: Power down" "$run/console.log" 2>/dev/null; then
    sleep 1
    break
  fi
  sleep 1
done
kill "$tailer" 2>/dev/null || true
echo
echo "The guest powered off; the machine is switched off."
