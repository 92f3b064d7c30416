# Sourced by the scripts that run the program on a private X server.
# start_xvfb SCREEN LOG: an Xvfb of SCREEN ("1024x768x24") on a display
# number of our own (another test or server may hold any one), its process
# id in $xpid and DISPLAY set; skips the test (status 77) when none starts.
start_xvfb() {
  local try n i
  xpid=
  for try in $(seq 1 20); do
    n=$((200 + RANDOM % 700))
    [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 "$1" -nolisten tcp >"$2" 2>&1 &
    xpid=$!
    for i in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    if kill -0 "$xpid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then break; fi
    wait "$xpid" 2>/dev/null || true
    xpid=
  done
  [ -n "$xpid" ] || { echo "SKIP: no Xvfb could be started"; exit 77; }
  export DISPLAY=:$n
}
