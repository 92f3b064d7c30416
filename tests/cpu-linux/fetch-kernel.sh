#!/usr/bin/env bash
# Fetches the guest of the processor bring-up test into a cache folder: the i386 Linux
# kernel of the distribution (bzImage) and a tiny initramfs whose /init prints the pass
# line and powers off. Idempotent: a filled cache is left as it is.
# Usage: fetch-kernel.sh CACHE-DIR
# Exits 77 when the packages cannot be fetched, 1 on other failures.
set -u
cache=${1:?usage: fetch-kernel.sh CACHE-DIR}
mkdir -p "$cache" || exit 1
cache=$(cd "$cache" && pwd)
[ -s "$cache/bzImage" ] && [ -s "$cache/initrd.cpio" ] && exit 0

skip() { echo "fetch-kernel: $*: skipping" >&2; exit 77; }
fail() { echo "fetch-kernel: $*" >&2; exit 1; }
for tool in apt-get dpkg dpkg-deb tar cpio; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

kernel_pkg=linux-image-686:i386
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  [ "$(id -u)" -eq 0 ] || skip "the i386 architecture is not enabled and I am not root"
  dpkg --add-architecture i386 || skip "cannot enable the i386 architecture"
  apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed"
fi
if ! apt-cache show "$kernel_pkg" >/dev/null 2>&1 || ! apt-cache show busybox-static:i386 >/dev/null 2>&1; then
  apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed"
fi
# The meta package names the versioned kernel image.
image=$(apt-cache depends "$kernel_pkg" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -1)
[ -n "$image" ] || skip "no kernel image behind $kernel_pkg"
case "$image" in *:i386) ;; *) image="$image:i386" ;; esac

debs="$cache/debs"
rm -rf "$debs" && mkdir -p "$debs" || exit 1
(cd "$debs" && apt-get -qq -o APT::Sandbox::User=root download "$image" busybox-static:i386 >/dev/null 2>&1) ||
  skip "cannot download $image and busybox-static:i386"

work="$cache/work"
rm -rf "$work" && mkdir -p "$work/kernel" "$work/busybox" "$work/root" || exit 1
dpkg-deb --fsys-tarfile "$debs"/linux-image-*.deb | tar -x -C "$work/kernel" --wildcards './boot/vmlinuz-*' ||
  fail "cannot unpack the kernel"
dpkg-deb -x "$debs"/busybox-static_*.deb "$work/busybox" || fail "cannot unpack busybox"

root="$work/root"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" || exit 1
cp "$work/busybox/bin/busybox" "$root/bin/busybox" || fail "busybox-static has no /bin/busybox"
ln -s busybox "$root/bin/sh"
cat > "$root/init" <<'INIT'
#!/bin/sh
/bin/busybox mount -t proc proc /proc
echo "E2E cpu PASS"
/bin/busybox poweroff -f
INIT
chmod 755 "$root/init"
# The kernel's own initramfs holds /dev/console; one of ours is only made when we may.
[ "$(id -u)" -eq 0 ] && mknod -m 600 "$root/dev/console" c 5 1 2>/dev/null
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet > "$cache/initrd.cpio.tmp") ||
  fail "cpio failed"
cp "$work/kernel"/boot/vmlinuz-* "$cache/bzImage.tmp" || fail "the kernel package has no vmlinuz"
mv "$cache/initrd.cpio.tmp" "$cache/initrd.cpio" && mv "$cache/bzImage.tmp" "$cache/bzImage" || exit 1
rm -rf "$work" "$debs"
echo "fetch-kernel: $image ready in $cache"
