# Sourced by the X end-to-end scripts: a private Xvfb on a display number
# of its own (another test or server may hold any one).
# start_xvfb LOGFILE sets xpid and exports DISPLAY; it answers 1 when no
# server could be started.
start_xvfb() {
  local n try i
  xpid=
  for try in $(seq 1 20); do
    n=$((200 + RANDOM % 700))
    [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$1" 2>&1 &
    xpid=$!
    for i in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    if kill -0 "$xpid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
      export DISPLAY=:$n
      return 0
    fi
    wait "$xpid" 2>/dev/null || true
    xpid=
  done
  return 1
}
