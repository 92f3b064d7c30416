# Sourced by the scripts that run a machine in the background: stopping it.
# The caller keeps the program's process id in $vmpid.

# Every process below pid $1, depth first.
descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$p"
    descendants "$p"
  done
}

# Only the program itself is asked to stop: it ends its disk processes;
# what is left after ten seconds is killed.
stop_vm() {
  [ -n "$vmpid" ] || return 0
  local pids p
  pids="$vmpid $(descendants "$vmpid" | tr '\n' ' ')"
  kill -TERM "$vmpid" 2>/dev/null || true
  local n=0
  while kill -0 "$vmpid" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  for p in $pids; do
    kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null || true
  done
  wait "$vmpid" 2>/dev/null || true
  vmpid=
}
