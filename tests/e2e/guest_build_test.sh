#!/usr/bin/env bash
# Builds the end-to-end guest and checks what it is made of:
#   - the boot disks: one active FAT partition in the MBR (sfdisk -d), the
#     boot loader's MBR code, its files on the partition and the kernel line
#     of each boot (DMA, PIO with libata.dma=0, the suspend test's
#     write loop and the boot benchmark's disk timing),
#   - the initramfs: /init, busybox for i386, the drivers in load order,
#   - the CD image: its boot catalogue and the file the guest reads,
#   - the copy-on-write disks: mkcow and cowcat give back the raw images,
#     whole and in unaligned pieces, and cowcat refuses a range past the end,
#   - the machine configuration that the boot test writes.
# Usage: guest_build_test.sh MKCOW COWCAT GUEST CACHE
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: guest_build_test.sh MKCOW COWCAT GUEST CACHE" >&2; exit 2; }
mkcow=$1 cowcat=$2 guest=$3 cache=$4
top=$(cd "$(dirname "$0")/../.." && pwd)
PATH=$PATH:/usr/sbin:/sbin
export MTOOLS_SKIP_CHECK=1

rc=0
MKCOW=$mkcow "$top/scripts/e2e/build-guest.sh" "$guest" "$cache" || rc=$?
case $rc in
  0) ;;
  3) echo "SKIP: a tool the guest needs is missing (scripts/install-deps.sh installs them)"; exit 77 ;;
  4) echo "SKIP: the guest's packages cannot be downloaded here"; exit 77 ;;
  *) echo "FAIL: build-guest.sh exited with $rc"; exit 1 ;;
esac
# shellcheck disable=SC1091
. "$guest/guest.env"

t=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-e2e-check.XXXXXX")
trap 'rm -rf "$t"' EXIT
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >"$t/out" 2>&1; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    sed 's/^/     /' "$t/out" | head -n 20
    failures=$((failures + 1))
  fi
}

# ---- boot disks ----------------------------------------------------------
partition_table() {   # $1 = raw disk
  local dump
  dump=$(sfdisk -d "$1")
  echo "$dump"
  [ "$(echo "$dump" | grep -c ': start=')" -eq 1 ] &&
    echo "$dump" | grep -q "^label: dos" &&
    echo "$dump" | grep -Eq ": start= *$E2E_PART_START, size= *$E2E_PART_SECTORS, type=6, bootable"
}
mbr_code() {   # $1 = raw disk
  cmp -n 440 "$1" /usr/lib/syslinux/mbr/mbr.bin &&
    [ "$(od -An -tx1 -j510 -N2 "$1" | tr -d ' ')" = 55aa ]
}
boot_files() {   # $1 = raw disk
  local img="$1@@$((E2E_PART_START * 512))"
  mdir -a -b -i "$img" ::/ | tr 'A-Z' 'a-z' > "$t/files"
  cat "$t/files"
  for f in ldlinux.sys ldlinux.c32 syslinux.cfg vmlinuz initrd.gz; do
    grep -qx "::/$f" "$t/files" || { echo "missing $f"; return 1; }
  done
  mcopy -n -i "$img" ::/vmlinuz - | cmp - "$guest/vmlinuz" &&
    mcopy -n -i "$img" ::/initrd.gz - | cmp - "$guest/initrd.gz"
}
kernel_line() {   # $1 = raw disk, $2 = dma, pio or suspend
  local line
  line=$(mcopy -n -i "$1@@$((E2E_PART_START * 512))" ::/syslinux.cfg - | grep '^ *APPEND')
  echo "$line"
  echo "$line" | grep -q "console=ttyS0" && echo "$line" | grep -q "e2e.mode=$2" || return 1
  if [ "$2" = pio ]; then
    echo "$line" | grep -q "libata.dma=0"
  else
    ! echo "$line" | grep -q "libata.dma"
  fi
}
for m in dma pio suspend bench; do
  raw=$guest/boot-$m.raw
  check "boot-$m: one active FAT partition at $E2E_PART_START" partition_table "$raw"
  check "boot-$m: boot loader MBR code and signature" mbr_code "$raw"
  check "boot-$m: boot loader, kernel and initramfs on the partition" boot_files "$raw"
  check "boot-$m: kernel line" kernel_line "$raw" $m
done
data_fs() {
  minfo -i "$guest/data.raw" :: | grep -qi "E2EDATA" &&
    [ "$(stat -c %s "$guest/data.raw")" -eq $((E2E_DATA_SECTORS * 512)) ]
}
check "data: an empty FAT file system on the whole disk" data_fs

# ---- initramfs -----------------------------------------------------------
initramfs() {
  zcat "$guest/initrd.gz" > "$t/initrd.cpio"
  cpio -t --quiet < "$t/initrd.cpio" > "$t/list"
  for f in init bin/busybox bin/sh bin/dd lib/modules/order e2e/pattern.bin e2e/pattern.sha256 \
           e2e/cdfile.sha256; do
    grep -qx "$f" "$t/list" || { echo "missing /$f"; return 1; }
  done
  mkdir -p "$t/root"
  (cd "$t/root" && cpio -id --quiet < "$t/initrd.cpio")
  [ -x "$t/root/init" ] || { echo "/init is not executable"; return 1; }
  # ELF, 32-bit, little-endian, machine 3 (i386).
  [ "$(od -An -tx1 -N6 "$t/root/bin/busybox" | tr -d ' ')" = 7f454c460101 ] &&
    [ "$(od -An -tu2 -j18 -N2 "$t/root/bin/busybox" | tr -d ' ')" = 3 ] ||
    { echo "busybox is not an i386 program"; return 1; }
  [ "$(sha256sum < "$t/root/e2e/pattern.bin" | cut -d' ' -f1)" = "$(cat "$t/root/e2e/pattern.sha256")" ] &&
    cmp "$t/root/e2e/pattern.sha256" "$guest/pattern.sha256" ||
    { echo "the pattern file and its checksum differ"; return 1; }
}
check "initramfs: /init, i386 busybox, the pattern file" initramfs
modules() {
  local seen=" " m deps d
  cat "$t/root/lib/modules/order"
  grep -qx ata_piix "$t/root/lib/modules/order" || { echo "no ata_piix"; return 1; }
  while read -r m; do
    [ -f "$t/root/lib/modules/$m.ko" ] || { echo "no $m.ko"; return 1; }
    deps=$(objcopy -O binary --only-section=.modinfo "$t/root/lib/modules/$m.ko" /dev/stdout |
           tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',-' ' _')
    for d in $deps; do
      case "$seen" in *" $d "*) ;; *) echo "$m is loaded before $d"; return 1 ;; esac
    done
    seen="$seen$m "
  done < "$t/root/lib/modules/order"
}
check "initramfs: drivers present, each after what it needs" modules

# ---- CD image ------------------------------------------------------------
cd_image() {
  xorriso -indev "$guest/e2e.iso" -report_el_torito plain 2>/dev/null | tee "$t/torito"
  grep -Eq "img path *: *1 +/isolinux/isolinux.bin" "$t/torito" && grep -Eq "boot img *: *1 +BIOS +y" "$t/torito" ||
    { echo "no BIOS boot image"; return 1; }
  xorriso -osirrox on -indev "$guest/e2e.iso" -extract /e2e/cdfile.bin "$t/cdfile.bin" >/dev/null 2>&1
  [ "$(sha256sum < "$t/cdfile.bin" | cut -d' ' -f1)" = "$(cat "$t/root/e2e/cdfile.sha256")" ]
}
check "CD image: boot catalogue and the file the guest reads" cd_image

# ---- copy-on-write disks -------------------------------------------------
whole_disk() {   # $1 = name
  "$cowcat" "$guest/$1.dsk" | cmp - "$guest/$1.raw"
}
for d in boot-dma boot-pio boot-suspend boot-bench data; do
  check "$d: the copy-on-write disk reads back as the raw image" whole_disk $d
done
pieces() {
  local raw=$guest/boot-dma.raw dsk=$guest/boot-dma.dsk off len
  for spec in "0 512" "1 1" "511 2" "1000 70000" "$((E2E_PART_START * 512)) $((E2E_PART_SECTORS * 512))" \
              "$((E2E_BOOT_SECTORS * 512 - 3)) 3" "$((E2E_BOOT_SECTORS * 512)) 0"; do
    read -r off len <<< "$spec"
    "$cowcat" "$dsk" "$off" "$len" > "$t/piece"
    [ "$(stat -c %s "$t/piece")" -eq "$len" ] && cmp -i "$off:0" -n "$len" "$raw" "$t/piece" ||
      { echo "piece $spec"; return 1; }
  done
  "$cowcat" "$dsk" $((E2E_BOOT_SECTORS * 512 - 1)) 2 > /dev/null && { echo "read past the end"; return 1; }
  "$cowcat" "$dsk" $((E2E_BOOT_SECTORS * 512 + 1)) > /dev/null && { echo "offset past the end"; return 1; }
  return 0
}
check "cowcat: unaligned pieces read back; ranges past the end refused" pieces
round_trip() {
  # A fresh image with data in scattered, unaligned places and holes.
  local raw=$t/rt.raw
  truncate -s $((3 * 16 * 63 * 512)) "$raw"
  printf 'first' | dd of="$raw" conv=notrunc status=none
  head -c 70001 /dev/urandom | dd of="$raw" bs=1 seek=123457 conv=notrunc status=none
  printf 'last' | dd of="$raw" bs=1 seek=$((3 * 16 * 63 * 512 - 4)) conv=notrunc status=none
  "$mkcow" "$raw" "$t/rt.dsk" </dev/null
  "$cowcat" "$t/rt.dsk" | cmp - "$raw" &&
    [ "$(stat -c %s "$t/rt.dsk")" -lt "$(stat -c %s "$raw")" ] || return 1
  # Not a whole number of cylinders, and an existing target: both refused.
  head -c 1000 "$raw" > "$t/odd.raw"
  "$mkcow" "$t/odd.raw" "$t/odd.dsk" </dev/null && { echo "odd size accepted"; return 1; }
  [ ! -e "$t/odd.dsk" ] || { echo "odd size left a disk"; return 1; }
  return 0
}
check "mkcow: round trip of a sparse image; an odd-sized image refused" round_trip

# ---- machine configuration -----------------------------------------------
config() {
  "$top/scripts/e2e/write-config.sh" "$t/vm.cfg" "$t/b.dsk" "$t/d.dsk" "$guest/e2e.iso" "$t/com1.txt"
  cat "$t/vm.cfg"
  for line in 'ide0:0.present = "TRUE"' "ide0:0.fileName = \"$t/b.dsk\"" 'ide0:1.present = "TRUE"' \
              "ide0:1.fileName = \"$t/d.dsk\"" 'ide1:0.deviceType = "atapi-cdrom"' \
              "ide1:0.fileName = \"$guest/e2e.iso\"" 'serial0.present = "TRUE"' \
              'serial0.fileType = "file"' "serial0.fileName = \"$t/com1.txt\"" \
              'memsize = "64"' 'floppy0.present = "FALSE"' "nvram = \"$t/e2e.nvram\""; do
    grep -qxF "$line" "$t/vm.cfg" || { echo "missing: $line"; return 1; }
  done
  ! "$top/scripts/e2e/write-config.sh" "$t/bad.cfg" "$t/b\"x.dsk" "$t/d.dsk" "$guest/e2e.iso" "$t/c" 2>/dev/null
}
check "write-config: disks, CD-ROM, COM1 file and firmware keys" config

if [ $failures -ne 0 ]; then
  echo "FAIL: $failures checks failed"
  exit 1
fi
echo "PASS"
