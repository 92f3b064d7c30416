#!/usr/bin/env bash
# The end-to-end guest sends known bytes out of a device, and the host
# file behind the device must then hold them:
#   lp   the guest prints lp.txt on /dev/lp0 (parport_pc and lp) through
#        parallel0 with a file back end; the file must equal the text;
#   snd  the guest plays snd.pcm on /dev/dsp (snd-sb16, snd-pcm-oss) at
#        8 kHz in 16 bits; the sound card's WAV sink must hold exactly those
#        samples, after the filler played ahead; what follows them is at
#        most the rest of the guest's DMA buffer, played before its stop;
#   svga /bin/svgatest sets 640 x 480 on the SVGA adapter, draws a
#        background, then fills, copies and xor-fills through the command
#        FIFO after feeding it hostile contents; the screen, taken from the
#        device (OSTREL is then ostrel_svgashot, SIGUSR1), must equal the
#        same picture built here (screen_check.py), pixel for pixel;
#   vesa the kernel boots with vga=0x222 (the VBE option ROM and the
#        adapter's VBE functions set 1024 x 768) and writes eight lines on
#        its frame-buffer console, which the screen must show.
# Usage: output.sh MODE OSTREL GUEST
#   GUEST is the folder of scripts/e2e/build-guest.sh (the e2e_guest fixture).
# E2E_BOOT_TIMEOUT: seconds the boot may take to its verdict (default 600).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: output.sh MODE OSTREL GUEST" >&2; exit 2; }
abs() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac
}
mode=$1
ostrel=$(abs "$2") guest=$(abs "$3")
top=$(cd "$(dirname "$0")/../.." && pwd)
limit=${E2E_BOOT_TIMEOUT:-600}
[ -x "$ostrel" ] || { echo "FAIL: no ostrel program at $ostrel"; exit 1; }
[ -f "$guest/boot-$mode.dsk" ] || { echo "SKIP: no end-to-end guest in $guest"; exit 77; }

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-$mode.XXXXXX")
vmpid=
. "$top/tests/e2e/vmstop.sh"
cleanup() {
  stop_vm
  rm -rf "$t"
}
trap cleanup EXIT
run=$t/run
mkdir -p "$run/home"
cp "$guest/boot-$mode.dsk" "$run/boot.dsk"
cp "$guest/data.dsk" "$run/data.dsk"
case $mode in
  lp)
    cat > "$run/extra.cfg" <<CFG
parallel0.present = "TRUE"
parallel0.bidirectional = "FALSE"
parallel0.fileType = "file"
parallel0.fileName = "$run/lpt1.txt"
parallel0.startConnected = "TRUE"
CFG
    ;;
  snd)
    # A second of filler ahead: a loaded host that lets a tick run late
    # by less than that adds no filler in the middle of the samples.
    cat > "$run/extra.cfg" <<CFG
sound.present = "TRUE"
sound.device = "$run/out.wav"
sound.buffering = "1.0"
sound.startConnected = "TRUE"
CFG
    ;;
  svga|vesa)
    # Machines of other tests may run beside this one: no question about them.
    echo 'host.multipleVMWarning = "FALSE"' > "$run/extra.cfg"
    ;;
  *) echo "usage: output.sh lp|snd|svga|vesa OSTREL GUEST" >&2; exit 2 ;;
esac
E2E_CONFIG_EXTRA=$run/extra.cfg "$top/scripts/e2e/write-config.sh" "$run/e2e.cfg" \
  "$run/boot.dsk" "$run/data.dsk" "$guest/e2e.iso" "$run/serial.log"
# The configuration's own line on the sound card goes: the extra one holds.
sed -i '/^sound.present = "FALSE"$/d' "$run/e2e.cfg"
(cd "$run" && exec env HOME="$run/home" OSTREL_SVGA_SHOT="$run/screen.ppm" "$ostrel" -x \
  "$run/e2e.cfg" 0<&- >"$run/ostrel.out" 2>&1) &
vmpid=$!

verdict=
start=$SECONDS
while [ $((SECONDS - start)) -lt "$limit" ]; do
  if grep -qa "E2E $mode PASS" "$run/serial.log" 2>/dev/null; then verdict=PASS; break; fi
  if grep -qa "E2E $mode FAIL" "$run/serial.log" 2>/dev/null; then verdict=FAIL; break; fi
  kill -0 "$vmpid" 2>/dev/null || break
  sleep 1
done
if [ "$mode" = svga ] || [ "$mode" = vesa ]; then
  # The guest keeps its picture up: the screen is taken while it runs
  # (the console's last lines reach the frame buffer a moment after the
  # verdict).
  if [ "$verdict" = PASS ]; then
    sleep 2
    kill -USR1 "$vmpid"
    n=0
    while [ ! -s "$run/screen.ppm" ] && [ $n -lt 60 ]; do sleep 1; n=$((n + 1)); done
    sleep 1
  fi
else
  # The guest's power-off follows its verdict; the machine is stopped once
  # the kernel said so, which closes the backing file.
  n=0
  while [ -n "$verdict" ] && kill -0 "$vmpid" 2>/dev/null && [ $n -lt 60 ] &&
        ! grep -aq -e "reboot: System halted" -e "reboot: Power down" "$run/serial.log"; do
    sleep 1; n=$((n + 1))
  done
fi
stop_vm
if [ "$verdict" != PASS ]; then
  echo "FAIL: $mode boot verdict '${verdict:-none}' after $((SECONDS - start))s"
  tail -n 30 "$run/serial.log" 2>/dev/null | tr -d '\r'
  tail -n 20 "$run/ostrel.out" 2>/dev/null
  exit 1
fi
if [ "$mode" = svga ] || [ "$mode" = vesa ]; then
  [ -s "$run/screen.ppm" ] || { echo "FAIL: no screen taken"; tail -n 10 "$run/ostrel.out"; exit 1; }
  python3 "$top/tests/e2e/screen_check.py" "$mode" "$run/screen.ppm" ||
    { echo "FAIL: the $mode screen differs"; exit 1; }
  echo "PASS: the $mode screen as expected"
  exit 0
fi
if [ "$mode" = lp ]; then
  if ! cmp -s "$guest/lp.txt" "$run/lpt1.txt"; then
    echo "FAIL: the backing file ($(stat -c %s "$run/lpt1.txt" 2>/dev/null || echo no) bytes) differs from the printed text ($(stat -c %s "$guest/lp.txt") bytes)"
    cmp "$guest/lp.txt" "$run/lpt1.txt" || true
    exit 1
  fi
  echo "PASS: the guest printed $(stat -c %s "$guest/lp.txt") bytes into the backing file"
  exit 0
fi
python3 - "$guest/snd.pcm" "$run/out.wav" <<'PY'
import struct, sys
pcm = open(sys.argv[1], 'rb').read()
wav = open(sys.argv[2], 'rb').read()
if len(wav) < 44 or wav[:4] != b'RIFF' or wav[8:16] != b'WAVEfmt ':
    sys.exit("FAIL: the sink wrote no WAV file")
channels, rate = struct.unpack('<HI', wav[22:28])
bits = struct.unpack('<H', wav[34:36])[0]
data = wav[44:]
if (channels, rate, bits) != (1, 8000, 16):
    sys.exit("FAIL: the WAV file is %d channel(s) at %d Hz, %d bits" % (channels, rate, bits))
at = data.find(pcm)
if at < 0:
    sys.exit("FAIL: the %d samples are not in the %d bytes of the WAV file" % (len(pcm), len(data)))
head, tail = data[:at], data[at + len(pcm):]
if len(set(head[0::2])) > 1 or len(set(head[1::2])) > 1:
    sys.exit("FAIL: the %d bytes before the samples are not one repeated sample" % len(head))
if len(tail) > 65536:
    sys.exit("FAIL: %d bytes follow the samples" % len(tail))
print("PASS: the WAV file holds the %d samples after %d bytes of filler" % (len(pcm), at))
PY
