# Sourced by the scripts that boot a test firmware image: rom_boot starts
# ostrel on it with COM1 going to "$work/com1.txt" and stops it once the
# file has a line matching the given pattern, the program has ended, or
# 30 s have gone by. $work is a fresh folder, removed on exit.
#   rom_boot <ostrel> <rom image> <grep pattern>
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
rom_boot() {
  cat >"$work/vm.cfg" <<CFG
config.version = "1"
guestOS = "other"
memsize = "16"
old.bios = "$2"
serial0.present = "TRUE"
serial0.fileType = "file"
serial0.fileName = "$work/com1.txt"
CFG
  env -u DISPLAY HOME="$work" TMPDIR="$work" "$1" -x "$work/vm.cfg" </dev/null >"$work/out" 2>"$work/err" &
  rom_pid=$!
  for i in $(seq 1 300); do
    grep -q "$3" "$work/com1.txt" 2>/dev/null && break
    kill -0 $rom_pid 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL $rom_pid 2>/dev/null
  wait $rom_pid 2>/dev/null
}
