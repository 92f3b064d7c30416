#!/usr/bin/env bash
# Builds the end-to-end guest from Debian packages, without root and
# without mounting anything:
#   scripts/e2e/build-guest.sh OUT [CACHE]
# MKCOW names our raw-to-copy-on-write tool (default build/tests/e2e/mkcow).
# OUT receives:
#   vmlinuz, initrd.gz      the i386 kernel and the busybox initramfs
#   boot-dma.raw/.dsk       IDE 0:0 boot disk (MBR, one active FAT partition,
#   boot-pio.raw/.dsk       syslinux); the pio one boots with libata.dma=0,
#   boot-suspend.raw/.dsk   the suspend one runs the disk write loop of the
#                           suspend and resume test (e2e.mode=suspend)
#   boot-bench.raw/.dsk     the benchmark's boot: times a write and a read of
#                           its own larger second disk (e2e.mode=bench)
#   boot-life.raw/.dsk      the lifecycle boot: counts its boots on the second
#                           disk, reboots once, keeps a mark in CMOS
#                           (e2e.mode=life)
#   boot-scsi.raw/.dsk      the SCSI run's boot (e2e.mode=scsi), a disk made
#   data-scsi.dsk           for the SCSI bus as the second disk is: the boot
#                           disk at SCSI 0:0 through the adapter's option
#                           ROM, the data disk at 0:1, the CD at 0:2
#   boot-bench-scsi.raw/.dsk the benchmark's and the suspend test's boots
#   boot-suspend-scsi.raw/.dsk whose second disk is target 1 of a SCSI
#                           adapter (e2e.bus=scsi)
#   boot-floppy.raw/.dsk    the floppy run's boot (e2e.mode=floppy): reads
#                           e2e/floppy.bin from the floppy and writes
#                           e2e/written.bin to it
#   floppy.img, floppy.bin  a FAT 1.44 MB floppy holding e2e/floppy.bin whose
#                           syslinux boots the first hard disk
#   floppy-written.sha256   checksum of the file the floppy run writes
#   boot-lp.raw/.dsk        prints lp.txt on /dev/lp0 (e2e.mode=lp)
#   boot-snd.raw/.dsk       plays snd.pcm on /dev/dsp with play16 (e2e.mode=snd)
#   boot-svga.raw/.dsk      draws a known picture on the SVGA adapter with
#                           svgatest (e2e.mode=svga)
#   boot-vesa.raw/.dsk      boots with vga=0x222, text on the frame-buffer
#                           console (e2e.mode=vesa)
#   boot-kbd.dsk            reports what the keyboard and mouse deliver
#                           (e2e.mode=kbd)
#   boot-cdchange.dsk       reads the CD before and after the host takes
#                           it away and gives it back (e2e.mode=cdchange)
#   boot-net-send.raw/.dsk  two machines on one network (e2e.mode=net):
#   boot-net-recv.raw/.dsk  10.0.2.1 streams 10 MB to 10.0.2.2 with nc
#   boot-net-tap.dsk        10.0.3.2 pings the host end 10.0.3.1 of a TAP
#   boot-net-send-long.dsk  the same pair with a 60 MB stream (e2e.repeat=60),
#   boot-net-recv-long.dsk  for the suspend in the middle of it
#   boot-kyx-a.dsk          the paravirtual adapter's probe program, sides
#   boot-kyx-b.dsk          a and b (only when gcc -m32 -static works)
#   data.raw/.dsk           IDE 0:1, an empty FAT file system on the whole disk
#   e2e.iso                 IDE 1:0, isolinux CD with e2e/cdfile.bin
#   pattern.sha256          checksum of the file the guest writes to the
#                           second disk as e2e/written.bin
#   lp.txt                  the text the lp boot prints
#   snd.pcm                 the samples the snd boot plays (8 kHz, signed
#                           16-bit little-endian mono)
#   guest.env               facts for the tests (kernel version, offsets)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/scripts/e2e
[ $# -ge 1 ] || { echo "usage: build-guest.sh OUT [CACHE]" >&2; exit 2; }
out=$1
cache=${2:-$top/build/e2e-cache}
mkcow=${MKCOW:-$top/build/tests/e2e/mkcow}
PATH=$PATH:/usr/sbin:/sbin

for tool in syslinux mcopy mmd mkfs.fat sfdisk xorriso cpio gzip objcopy dpkg-deb apt-get sha256sum; do
  command -v $tool >/dev/null 2>&1 || { echo "build-guest: $tool not found" >&2; exit 3; }
done
[ -x "$mkcow" ] || { echo "build-guest: no mkcow at $mkcow (set MKCOW)" >&2; exit 3; }
mbr=/usr/lib/syslinux/mbr/mbr.bin
chain_c32=/usr/lib/syslinux/modules/bios/chain.c32
isolinux=/usr/lib/ISOLINUX/isolinux.bin
ldlinux_c32=/usr/lib/syslinux/modules/bios/ldlinux.c32
for f in $mbr $isolinux $ldlinux_c32 $chain_c32; do
  [ -f $f ] || { echo "build-guest: $f not found" >&2; exit 3; }
done

"$here/fetch.sh" "$cache"

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Geometry of the IDE disks: 16 heads, 63 sectors a track.
cylsectors=$((16 * 63))
boot_sectors=$((65 * cylsectors))   # about 32 MB
data_sectors=$((20 * cylsectors))   # about 10 MB
part_start=2048
part_sectors=$((boot_sectors - part_start))

kernel=$(ls "$cache"/kernel/boot/vmlinuz-* | head -n 1)
kver=${kernel##*/vmlinuz-}
moddir=$cache/kernel/lib/modules/$kver

# ---- initramfs -----------------------------------------------------------
root=$work/initrd
mkdir -p "$root"/{bin,dev,proc,sys,mnt,e2e,lib/modules}
cp "$cache/busybox/bin/busybox" "$root/bin/busybox"
for applet in sh mount umount insmod mkdir cat cp cut dd sync sleep sha256sum poweroff echo \
              od printf reboot ifconfig ping nc tr; do
  ln -s busybox "$root/bin/$applet"
done
cp "$here/init.sh" "$root/init"
chmod 0755 "$root/init" "$root/bin/busybox"

head -c 1048576 /dev/urandom > "$root/e2e/pattern.bin"
head -c 65536 /dev/urandom > "$work/floppy.bin"
head -c 102400 "$root/e2e/pattern.bin" | sha256sum | cut -d' ' -f1 > "$work/floppy-written.sha256"
sha256sum < "$work/floppy.bin" | cut -d' ' -f1 > "$root/e2e/floppy.sha256"
# The paravirtual adapter's guest program, when this host builds 32-bit
# static programs.
kyxnet=0
if gcc -m32 -static -O2 -o "$root/e2e/kyxnet-probe" "$here/kyxnet-probe.c" 2>"$work/gcc.log"; then
  kyxnet=1
else
  echo "build-guest: no 32-bit static gcc here; the paravirtual adapter's boots are left out" >&2
fi
sha256sum < "$root/e2e/pattern.bin" | cut -d' ' -f1 > "$root/e2e/pattern.sha256"
head -c 3072 /dev/urandom | base64 > "$root/e2e/lp.txt"
head -c 12000 /dev/urandom > "$root/e2e/snd.pcm"
# The player sets the 16-bit format that the card's 16-bit channel plays
# as it is, so the host side can compare the samples byte for byte.
gcc -m32 -march=i686 -fcf-protection=none -static -Os -o "$root/bin/play16" "$here/guest/play16.c" ||
  { echo "build-guest: cannot build the guest's player (gcc -m32)" >&2; exit 3; }
# The SVGA adapter's guest program (tests/e2e/svga.sh draws the same picture).
gcc -m32 -march=i686 -fcf-protection=none -static -Os -o "$root/bin/svgatest" \
    "$here/guest/svgatest.c" ||
  { echo "build-guest: cannot build the guest's SVGA program (gcc -m32)" >&2; exit 3; }
mkdir -p "$work/iso/e2e" "$work/iso/isolinux"
head -c 262144 /dev/urandom > "$work/iso/e2e/cdfile.bin"
sha256sum < "$work/iso/e2e/cdfile.bin" | cut -d' ' -f1 > "$root/e2e/cdfile.sha256"

# Drivers that this kernel builds as modules, with what they depend on,
# dependencies first (read from each module's .modinfo section).
declare -A modpath=() placed=()
while IFS= read -r f; do
  m=${f##*/}
  m=${m%.ko}
  modpath[${m//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko')
order=()
place() {
  local m=${1//-/_}
  [ -n "${placed[$m]:-}" ] && return 0
  local f=${modpath[$m]:-}
  [ -n "$f" ] || { echo "build-guest: module $m not in $kver" >&2; exit 1; }
  placed[$m]=1
  local deps
  deps=$(objcopy -O binary --only-section=.modinfo "$f" /dev/stdout | tr '\0' '\n' |
         sed -n 's/^depends=//p' | tr ',' ' ')
  for d in $deps; do
    place "$d"
  done
  cp "$f" "$root/lib/modules/$m.ko"
  order+=("$m")
}
# A driver missing from the module tree must be built in (modules.builtin).
for m in ata_piix sd_mod sr_mod isofs vfat nls_cp437 nls_ascii nls_utf8 nvram pcnet32; do
  if [ -z "${modpath[$m]:-}" ]; then
    sed 's|.*/||; s|\.ko$||; s|-|_|g' "$moddir/modules.builtin" | grep -qx "$m" ||
      { echo "build-guest: $kver has no driver $m" >&2; exit 1; }
    continue
  fi
  place "$m"
done
printf '%s\n' "${order[@]}" > "$root/lib/modules/order"
# Drivers that only some runs need: the floppy driver finds no drive when
# none is configured, and power management may be missing from a kernel.
order=()
for m in floppy apm; do
  [ -n "${modpath[$m]:-}" ] && place "$m"
done
printf '%s\n' "${order[@]}" > "$root/lib/modules/optional"
# The printer drivers load only in the boot that prints (order-lp).
order=()
for m in parport parport_pc lp; do
  place "$m"
done
printf '%s\n' "${order[@]}" > "$root/lib/modules/order-lp"
# The sound card's drivers, with the emulation of /dev/dsp (order-snd).
order=()
for m in snd_sb16 snd_pcm_oss; do
  place "$m"
done
printf '%s\n' "${order[@]}" > "$root/lib/modules/order-snd"
# The PS/2 mouse driver and /dev/input/mice, where this kernel builds them
# as modules (order-kbd).
order=()
for m in psmouse mousedev; do
  [ -n "${modpath[$m]:-}" ] && place "$m"
done
printf '%s\n' "${order[@]}" > "$root/lib/modules/order-kbd"
# The SCSI host adapters' drivers (order-scsi): ours, and the peer
# emulator's default adapter for the benchmark's SCSI row.
order=()
place BusLogic
place sym53c8xx
printf '%s\n' "${order[@]}" > "$root/lib/modules/order-scsi"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -9 > "$work/initrd.gz"
cp "$kernel" "$work/vmlinuz"

# ---- boot disks ----------------------------------------------------------
# The kernel's self-tests of its crypto algorithms take most of its start
# on a slow processor and test nothing of the machine: they are skipped.
# The power management driver of an SMP kernel switches the machine off
# only when asked to (apm.power_off=1).
syslinux_cfg() {   # $1 = the boot's mode; $2 = more of the kernel line
  local extra=""
  [ "$1" = pio ] && extra=" libata.dma=0"
  [ "$1" = snd ] && extra=" snd_sb16.isapnp=0 snd_sb16.port=0x220 snd_sb16.irq=5 snd_sb16.dma8=1 snd_sb16.dma16=7"
  extra="$extra${2:+ $2}"
  cat <<EOF
SERIAL 0 115200
DEFAULT e2e
PROMPT 0
TIMEOUT 0
LABEL e2e
  LINUX /vmlinuz
  INITRD /initrd.gz
  APPEND console=ttyS0,115200 cryptomgr.notests apm.power_off=1 e2e.mode=$1$extra
EOF
}

make_boot_disk() {   # $1 = mode, $2 = more of the kernel line, $3 = disk name
  local mode=$1 name=${3:-$1}
  local part=$work/part-$name.img raw=$work/boot-$name.raw
  syslinux_cfg "$mode" "${2:-}" > "$work/syslinux.cfg"
  rm -f "$part"
  mkfs.fat -C -F 16 -h $part_start -i 0e2e0001 -n E2EBOOT "$part" $((part_sectors / 2)) >/dev/null
  syslinux --install "$part"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$part" "$work/vmlinuz" "$work/initrd.gz" "$work/syslinux.cfg" ::/
  rm -f "$raw"
  truncate -s $((boot_sectors * 512)) "$raw"
  printf 'label: dos\nstart=%d, size=%d, type=6, bootable\n' $part_start $part_sectors |
    sfdisk -q "$raw"
  dd if=$mbr of="$raw" bs=440 count=1 conv=notrunc status=none
  dd if="$part" of="$raw" bs=512 seek=$part_start conv=notrunc status=none
}
make_boot_disk dma
make_boot_disk pio
make_boot_disk suspend
make_boot_disk bench
make_boot_disk life
make_boot_disk floppy
make_boot_disk scsi
make_boot_disk bench "e2e.bus=scsi" bench-scsi
make_boot_disk suspend "e2e.bus=scsi" suspend-scsi

# ---- floppy: a FAT 1.44 MB floppy that boots and holds a file ----------------
# The firmware boots the floppy first; its syslinux hands the machine on to
# the first hard disk's boot sector.  The guest then reads e2e/floppy.bin.
rm -f "$work/floppy.img"
mkfs.fat -C -i 0e2e0003 -n E2EFLOPPY "$work/floppy.img" 1440 >/dev/null
syslinux --install "$work/floppy.img"
printf 'SERIAL 0 115200\nDEFAULT hd\nPROMPT 0\nTIMEOUT 0\nLABEL hd\n  COM32 chain.c32\n  APPEND hd0\n' \
  > "$work/fdboot.cfg"
modules=/usr/lib/syslinux/modules/bios
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/floppy.img" "$modules/chain.c32" "$modules/libcom32.c32" \
  "$modules/libutil.c32" ::/
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/floppy.img" "$work/fdboot.cfg" ::/syslinux.cfg
MTOOLS_SKIP_CHECK=1 mmd -i "$work/floppy.img" ::/e2e
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/floppy.img" "$work/floppy.bin" ::/e2e/floppy.bin
make_boot_disk lp
make_boot_disk snd
make_boot_disk svga
# 1024 x 768 from the VESA BIOS extensions (mode 0x22 is the kernel's 0x222).
make_boot_disk vesa "vga=0x222"
# The mouse driver's probe of the auxiliary port skips the controller's
# loopback command, which the keyboard controller does not answer while
# the port is disabled.
make_boot_disk kbd "i8042.noloop=1"
make_boot_disk cdchange
make_boot_disk net "e2e.ip=10.0.2.1 e2e.peer=10.0.2.2 e2e.role=send" net-send
make_boot_disk net "e2e.ip=10.0.2.2 e2e.peer=10.0.2.1 e2e.role=recv" net-recv
make_boot_disk net "e2e.ip=10.0.3.2 e2e.peer=10.0.3.1 e2e.role=ping" net-tap
# The suspend mid-stream needs a stream that outlasts the wait before it.
make_boot_disk net "e2e.ip=10.0.2.1 e2e.peer=10.0.2.2 e2e.role=send e2e.repeat=60" net-send-long
make_boot_disk net "e2e.ip=10.0.2.2 e2e.peer=10.0.2.1 e2e.role=recv e2e.repeat=60" net-recv-long
netdisks="boot-net-send boot-net-recv boot-net-tap boot-net-send-long boot-net-recv-long"
if [ $kyxnet = 1 ]; then
  make_boot_disk net "e2e.role=kyx e2e.side=a" kyx-a
  make_boot_disk net "e2e.role=kyx e2e.side=b" kyx-b
  netdisks="$netdisks boot-kyx-a boot-kyx-b"
fi

# ---- second disk: FAT on the whole disk ------------------------------------
rm -f "$work/data.raw"
mkfs.fat -C -i 0e2e0002 -n E2EDATA "$work/data.raw" $((data_sectors / 2)) >/dev/null

# ---- CD image ------------------------------------------------------------
cp "$isolinux" "$ldlinux_c32" "$work/iso/isolinux/"
syslinux_cfg dma > "$work/iso/isolinux/isolinux.cfg"
cp "$work/vmlinuz" "$work/initrd.gz" "$work/iso/"
xorriso -as mkisofs -quiet -o "$work/e2e.iso" -V E2ECD -J -R \
  -b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 \
  -boot-info-table "$work/iso" 2>/dev/null

# ---- copy-on-write disks and results ---------------------------------------
for d in boot-dma boot-pio boot-suspend boot-suspend-scsi boot-bench boot-bench-scsi boot-life \
         boot-floppy boot-lp boot-snd boot-svga boot-vesa boot-kbd boot-cdchange $netdisks data; do
  rm -f "$work/$d.dsk"
  "$mkcow" "$work/$d.raw" "$work/$d.dsk" </dev/null >/dev/null
done
# The SCSI run's disks are made for the SCSI bus.
rm -f "$work/boot-scsi.dsk" "$work/data-scsi.dsk"
"$mkcow" "$work/boot-scsi.raw" "$work/boot-scsi.dsk" 16 63 scsi </dev/null >/dev/null
"$mkcow" "$work/data.raw" "$work/data-scsi.dsk" 16 63 scsi </dev/null >/dev/null
# The network benchmark's peers boot the raw send and receive disks.
for d in $netdisks; do
  mv -f "$work/$d.dsk" "$out/$d.dsk"
  case $d in
    boot-net-send|boot-net-recv) mv -f "$work/$d.raw" "$out/$d.raw" ;;
    *) rm -f "$work/$d.raw" ;;
  esac
done
cp "$root/e2e/pattern.sha256" "$work/pattern.sha256"
cp "$root/e2e/lp.txt" "$work/lp.txt"
cp "$root/e2e/snd.pcm" "$work/snd.pcm"
cat > "$work/guest.env" <<EOF
E2E_KERNEL_VERSION=$kver
E2E_PART_START=$part_start
E2E_PART_SECTORS=$part_sectors
E2E_BOOT_SECTORS=$boot_sectors
E2E_DATA_SECTORS=$data_sectors
E2E_WRITTEN_FILE=e2e/written.bin
EOF
for f in vmlinuz initrd.gz boot-dma.raw boot-dma.dsk boot-pio.raw boot-pio.dsk \
         boot-suspend.raw boot-suspend.dsk boot-bench.raw boot-bench.dsk boot-life.raw boot-life.dsk \
         data.raw data.dsk \
         boot-scsi.raw boot-scsi.dsk data-scsi.dsk boot-bench-scsi.raw boot-bench-scsi.dsk \
         boot-suspend-scsi.raw boot-suspend-scsi.dsk \
         boot-floppy.raw boot-floppy.dsk floppy.img floppy.bin floppy-written.sha256 \
         boot-lp.raw boot-lp.dsk boot-snd.raw boot-snd.dsk boot-kbd.dsk boot-cdchange.dsk \
         lp.txt snd.pcm \
         boot-svga.raw boot-svga.dsk boot-vesa.raw boot-vesa.dsk \
         e2e.iso pattern.sha256 guest.env; do
  mv -f "$work/$f" "$out/$f"
done
echo "build-guest: guest for kernel $kver in $out"
