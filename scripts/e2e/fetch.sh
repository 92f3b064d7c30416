#!/usr/bin/env bash
# Downloads the i386 Debian packages of the end-to-end guest (the kernel and
# busybox) into a cache folder and unpacks them there. Nothing is installed.
#   scripts/e2e/fetch.sh [cache-dir]      (default build/e2e-cache)
# Idempotent: a second run with the packages already unpacked does nothing.
# The package lists are refreshed only when a package is not found.
# Exit status 4: the packages cannot be had here (no package registry).
# On success the cache holds:
#   kernel/      the unpacked kernel package (boot/vmlinuz-*, lib/modules/*)
#   busybox/     the unpacked busybox-static package (bin/busybox)
#   debs/        the downloaded .deb files
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cache=${1:-$top/build/e2e-cache}
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)

# Tests that build guests run side by side and share the cache: one fetch at
# a time, so that none reads the package lists while another refreshes them
# or takes a download that is still on its way.
exec 9>"$cache/.lock"
flock 9

if [ -f "$cache/kernel/.done" ] && [ -f "$cache/busybox/.done" ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
fi

# The guest is 32-bit: its packages come from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
  "${as_root[@]}" apt-get update -qq </dev/null || { echo "fetch: apt-get update failed" >&2; exit 4; }
fi

updated=0
# Prints the name of the real kernel package behind the linux-image-686 one.
kernel_package() {
  { apt-cache depends linux-image-686:i386 2>/dev/null || true; } |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\)\(:i386\)\{0,1\}$/\1/p' | head -n 1
}
known() {
  apt-cache show "$1" >/dev/null 2>&1
}
refresh() {
  if [ $updated -eq 0 ]; then
    echo "fetch: refreshing the package lists"
    "${as_root[@]}" apt-get update -qq </dev/null || { echo "fetch: apt-get update failed" >&2; exit 4; }
    updated=1
  fi
}

kpkg=$(kernel_package)
if [ -z "$kpkg" ] || ! known "$kpkg:i386" || ! known busybox-static:i386; then
  refresh
  kpkg=$(kernel_package)
fi
if [ -z "$kpkg" ]; then
  echo "fetch: no kernel package behind linux-image-686:i386" >&2
  exit 4
fi

# apt-get download as root writes as the _apt user, which needs the folder.
download() {
  local pkg=$1 dir=$cache/debs
  if ls "$dir"/"${pkg}"_*_i386.deb >/dev/null 2>&1; then
    return 0
  fi
  local tmp
  tmp=$(mktemp -d "$dir/.get.XXXXXX")
  chmod 0777 "$tmp"
  if ! (cd "$tmp" && apt-get download -qq "$pkg:i386" </dev/null); then
    refresh
    (cd "$tmp" && apt-get download -qq "$pkg:i386" </dev/null) ||
      { rm -rf "$tmp"; echo "fetch: cannot download $pkg:i386" >&2; exit 4; }
  fi
  mv "$tmp"/*.deb "$dir"/
  rmdir "$tmp"
}

unpack() {
  local pkg=$1 dest=$2
  [ -f "$dest/.done" ] && return 0
  rm -rf "$dest"
  mkdir -p "$dest"
  dpkg-deb -x "$(ls "$cache/debs/${pkg}"_*_i386.deb | head -n 1)" "$dest"
  echo "$pkg" > "$dest/.done"
}

download "$kpkg"
download busybox-static
unpack "$kpkg" "$cache/kernel"
unpack busybox-static "$cache/busybox"
echo "fetch: $kpkg and busybox-static ready in $cache"
