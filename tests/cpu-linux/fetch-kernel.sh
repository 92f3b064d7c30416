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
# The guest's layout; a cache made by an older version of this script is made anew.
stamp="cpu-linux guest 3"
[ -s "$cache/bzImage" ] && [ -s "$cache/initrd.cpio" ] && [ "$(cat "$cache/stamp" 2>/dev/null)" = "$stamp" ] && exit 0

skip() { echo "fetch-kernel: $*: skipping" >&2; exit 77; }
fail() { echo "fetch-kernel: $*" >&2; exit 1; }
for tool in apt-get dpkg dpkg-deb tar cpio; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

kernel_pkg=linux-image-686:i386
# Builds testing side by side share the package lists: one of them updates at a time.
if command -v flock >/dev/null 2>&1; then
  exec 9>"${TMPDIR:-/tmp}/ostrel-cpu-linux-apt.lock" && flock -w 600 9
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  [ "$(id -u)" -eq 0 ] || skip "the i386 architecture is not enabled and I am not root"
  dpkg --add-architecture i386 || skip "cannot enable the i386 architecture"
  apt-get -o DPkg::Lock::Timeout=300 update -qq >/dev/null 2>&1 || skip "apt-get update failed"
fi
if ! apt-cache show "$kernel_pkg" >/dev/null 2>&1 || ! apt-cache show busybox-static:i386 >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=300 update -qq >/dev/null 2>&1 || skip "apt-get update failed"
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
# /init checks a little user-level work against answers worked out here (hashes by the
# host's tools, floating point by the same busybox where the host runs it), then prints
# the verdict and powers off.
bb="$root/bin/busybox"
sha=$(sha256sum "$bb" | cut -d' ' -f1) || fail "sha256sum failed"
md5=$(md5sum "$bb" | cut -d' ' -f1) || fail "md5sum failed"
piece=$(head -c 300000 "$bb" | md5sum | cut -d' ' -f1) || fail "md5sum failed"
awkprog='BEGIN { s = 0; t = 1; for (i = 1; i <= 20000; i++) { s += 1.0 / (i * i); t = t * 1.00003 + i / 7.0 - s } printf "%.12g_%.12g", s, t }'
fp=$("$bb" awk "$awkprog" 2>/dev/null) || fp=""
arith=$(( 123456789 * 987 % 1000003 + 7777777777 / 3 ))
cat > "$root/init" <<'INIT'
#!/bin/sh
bb=/bin/busybox
$bb mount -t proc proc /proc
bad=""
[ "$($bb sha256sum $bb | $bb cut -d' ' -f1)" = @SHA@ ] || bad="$bad sha256"
[ "$($bb md5sum $bb | $bb cut -d' ' -f1)" = @MD5@ ] || bad="$bad md5"
[ "$($bb head -c 300000 $bb | $bb gzip -c | $bb gzip -dc | $bb md5sum | $bb cut -d' ' -f1)" = @PIECE@ ] || bad="$bad gzip"
[ "$($bb seq 1 4000 | $bb sort -rn | $bb head -n 1)" = 4000 ] || bad="$bad pipe"
[ "$(( 123456789 * 987 % 1000003 + 7777777777 / 3 ))" = @ARITH@ ] || bad="$bad arith"
[ -z "@FP@" ] || [ "$($bb awk '@AWK@')" = "@FP@" ] || bad="$bad float"
if [ -z "$bad" ]; then echo "E2E cpu PASS"; else echo "E2E cpu FAIL:$bad"; fi
$bb poweroff -f
INIT
sed -i -e "s/@SHA@/$sha/" -e "s/@MD5@/$md5/" -e "s/@PIECE@/$piece/" -e "s/@ARITH@/$arith/" -e "s/@FP@/$fp/g" \
  -e "s|@AWK@|$(printf '%s' "$awkprog" | sed 's/[&|\\]/\\&/g')|" "$root/init" || fail "cannot write /init"
chmod 755 "$root/init"
# The kernel's own initramfs holds /dev/console; one of ours is only made when we may.
[ "$(id -u)" -eq 0 ] && mknod -m 600 "$root/dev/console" c 5 1 2>/dev/null
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --reproducible > "$cache/initrd.cpio.tmp") ||
  fail "cpio failed"
cp "$work/kernel"/boot/vmlinuz-* "$cache/bzImage.tmp" || fail "the kernel package has no vmlinuz"
mv "$cache/initrd.cpio.tmp" "$cache/initrd.cpio" && mv "$cache/bzImage.tmp" "$cache/bzImage" || exit 1
echo "$stamp" > "$cache/stamp"
rm -rf "$work" "$debs"
echo "fetch-kernel: $image ready in $cache"
