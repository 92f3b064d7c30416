#!/usr/bin/env bash
# The processor bring-up test: fetches the guest (fetch-kernel.sh) and boots it with
# the harness; the guest prints the pass line and powers off.
# Usage: boot-test.sh HARNESS CACHE-DIR [HARNESS-OPTIONS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
harness=${1:?usage: boot-test.sh HARNESS CACHE-DIR}
cache=${2:?usage: boot-test.sh HARNESS CACHE-DIR}
shift 2
bash "$here/fetch-kernel.sh" "$cache"
rc=$?
[ $rc -eq 0 ] || exit $rc
log=$cache/serial${1:+.${1#--}}.log   # serial.reference.log for --reference
"$harness" --kernel "$cache/bzImage" --initrd "$cache/initrd.cpio" --log "$log" --quiet "$@"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- last lines of the guest's serial output ($log) ---"
  tail -n 40 "$log"
fi
exit $rc
