#!/bin/sh
# Runs the guest-side fuzzer: the machine boots the fuzzing firmware once
# per seed, with a disk and a CD-ROM drive, and must neither stop the
# program nor trip a sanitizer, whatever the firmware does to the devices.
#   guest-fuzz.sh <ostrel> <cowimg> <fuzz rom> [--seconds N] [--actions N] seed...
# With --seconds, seeds are drawn one after the other until the time is up.
# A seed passes when COM1 reports "FUZZ DONE", or when the machine is still
# running cleanly at its time limit (a guest may well hang itself).
prog=$1 cowimg=$2 rom=$3
shift 3
seconds= actions=20000 limit=60
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --actions) actions=$2; shift 2 ;;
    *) break ;;
  esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-gfuzz.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
"$cowimg" create "$work/disk.dsk" 20 16 63 >/dev/null </dev/null || { echo "FAIL: no disk"; exit 1; }
head -c 409600 /dev/urandom >"$work/cd.iso"
failed=0 runs=0

run_seed() {
  seed=$1
  dir=$work/run
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$rom" "$dir/rom.bin"
  # The seed and the count live at F000:FF00 of the 64 KB at the image's end.
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o\\%03o\\%03o\\%03o\\%03o' \
      $((seed & 255)) $((seed >> 8 & 255)) $((seed >> 16 & 255)) $((seed >> 24 & 255)) \
      $((actions & 255)) $((actions >> 8 & 255)) $((actions >> 16 & 255)) $((actions >> 24 & 255)))" |
    dd of="$dir/rom.bin" bs=1 seek=$((196608 + 65280)) conv=notrunc 2>/dev/null
  cat >"$dir/vm.cfg" <<CFG
config.version = "1"
guestOS = "other"
memsize = "16"
old.bios = "$dir/rom.bin"
nvram = "$dir/nvram"
ide0:0.present = "TRUE"
ide0:0.fileName = "$work/disk.dsk"
ide1:0.present = "TRUE"
ide1:0.deviceType = "atapi-cdrom"
ide1:0.fileName = "$work/cd.iso"
ide1:0.startConnected = "TRUE"
serial0.present = "TRUE"
serial0.fileType = "file"
serial0.fileName = "$dir/com1.txt"
CFG
  env -u DISPLAY HOME="$dir" TMPDIR="$dir" ASAN_OPTIONS=detect_leaks=0 "$prog" -x "$dir/vm.cfg" \
    </dev/null >"$dir/out" 2>"$dir/err" &
  pid=$!
  state=timeout
  i=0
  while [ $i -lt $((limit * 10)) ]; do
    if grep -q "FUZZ DONE" "$dir/com1.txt" 2>/dev/null; then state=done; break; fi
    kill -0 $pid 2>/dev/null || { state=exited; break; }
    sleep 0.1
    i=$((i + 1))
  done
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
  status=$?
  bad=
  [ "$state" = exited ] && bad="the program ended (status $status)"
  grep -qE "AddressSanitizer|runtime error|LeakSanitizer" "$dir/err" && bad="a sanitizer report"
  grep -qiE "PANIC|NOT_IMPLEMENTED|BUG F\(" "$dir"/ostrel-log.* "$dir/err" 2>/dev/null && bad="a panic"
  runs=$((runs + 1))
  if [ -n "$bad" ]; then
    failed=$((failed + 1))
    echo "FAIL: seed $seed: $bad"
    grep -hE "AddressSanitizer|runtime error|PANIC|BUG|NOT_IMPL|#[0-9] " "$dir/err" "$dir"/ostrel-log.* 2>/dev/null | head -20
  else
    echo "seed $seed: $state"
  fi
}

if [ -n "$seconds" ]; then
  end=$(( $(date +%s) + seconds ))
  seed=${1:-1000}
  while [ "$(date +%s)" -lt $end ]; do
    run_seed $seed
    seed=$((seed + 1))
  done
else
  for seed in "$@"; do
    run_seed "$seed"
  done
fi
echo "$runs seeds, $failed failed"
[ $failed -eq 0 ] && echo PASS
[ $failed -eq 0 ]
