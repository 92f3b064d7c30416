# Sourced by the end-to-end scripts: the guest they boot, built when it is
# missing.  Usage: need_guest FILE   (a file of the guest the script needs)
# Uses $top, $guest, $cache and $mkcow; exits 77 (skip) when mcopy is
# missing or the guest cannot be built here, 1 when the build fails.
need_guest() {
  command -v mcopy >/dev/null 2>&1 || { echo "SKIP: mcopy not found"; exit 77; }
  [ -f "$guest/guest.env" ] && [ -f "$guest/$1" ] && return 0
  local rc=0
  MKCOW=$mkcow "$top/scripts/e2e/build-guest.sh" "$guest" "$cache" || rc=$?
  case $rc in
    0) ;;
    3|4) echo "SKIP: the guest cannot be built here"; exit 77 ;;
    *) echo "FAIL: building the guest"; exit 1 ;;
  esac
}
