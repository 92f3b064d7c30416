#!/bin/sh
# /init of the end-to-end guest's initramfs (busybox). It loads the drivers,
# writes a file with a known checksum to the second disk and reads it back,
# reads a file from the CD, checks the disks' transfer mode, prints
# "E2E boot PASS" or "E2E boot FAIL: <why>" and powers off.
# Kernel line: e2e.mode=dma (bus-master DMA wanted) or e2e.mode=pio
# (with libata.dma=0), or e2e.mode=suspend: a numbered series of files is
# written to the second disk, one a round with "E2E tick N" on the console
# (the machine is suspended and resumed meanwhile), then all are checked
# and "E2E suspend PASS" or "E2E suspend FAIL: <why>" is printed.
# e2e.mode=life: the machine's lifecycle.  Each boot counts itself in
# life/boots on the second disk and prints "E2E life boot N cmos V", where
# V is CMOS byte 0x40 as this boot found it (the previous boot wrote
# 160 + its number there through /dev/nvram); the first boot then reboots
# the machine ("E2E life REBOOT"), later ones write a 1 MB file
# ("E2E life writing N"), check it and print "E2E life PASS boot N"; the
# third boot writes and checks it over and over until it is killed.
# e2e.mode=floppy: a file is read from the FAT floppy and one written.
# e2e.mode=scsi: the SCSI adapter's driver is loaded; the disks and the CD
# are SCSI targets (0:0 boot, 0:1 data, 0:2 CD) and there is no IDE drive;
# the rest is as the dma boot does, ending "E2E scsi PASS".  e2e.bus=scsi
# (with another mode) loads the SCSI drivers and takes the second disk from
# target 1 of the SCSI adapter.
# e2e.mode=bench: the second disk is written and read whole, 256 MB, past
# the page cache, and the times are printed as "E2E bench write <seconds>"
# and "E2E bench read <seconds>" before "E2E bench PASS".
# e2e.mode=lp: the printer drivers are loaded and /e2e/lp.txt is printed
# on /dev/lp0 before "E2E lp PASS".
# e2e.mode=snd: the sound card's drivers are loaded and /e2e/snd.pcm is
# played on /dev/dsp (8 kHz, signed 16-bit mono) before "E2E snd PASS".
# e2e.mode=svga: /bin/svgatest drives the SVGA adapter and draws a known
# picture ("E2E svga drawn"); the machine then waits for the host to take
# the screen.  e2e.mode=vesa: the kernel set a VESA mode (vga= on its line)
# and its frame-buffer console shows this text; "E2E vesa PASS" once the
# console is on the frame buffer, then the machine waits likewise.
# e2e.mode=kbd: the keyboard and mouse as the user drives them.  After
# "E2E kbd READY" two lines are read from the first virtual terminal (the
# PS/2 keyboard's) and reported as "E2E kbd line <TEXT>" with an escape
# shown as "~"; then the mouse driver is loaded, "E2E kbd MOUSE READY" is
# printed and each packet read from /dev/input/mice is reported with the
# running sums of its motion as "E2E kbd mouse DX DY BUTTONS", until both
# sums have moved or a minute has passed; "E2E kbd PASS" ends it.
# e2e.mode=net: the first ethernet adapter gets e2e.ip (a /24), the guest
# waits until e2e.peer answers pings, then by e2e.role: "send" streams ten
# copies of the pattern file to the peer's TCP port 5000 with nc, "recv"
# takes them there and checks their checksum ("E2E net received <sum>"),
# "ping" stops after the pings (the sender reports "E2E net sent <seconds>"), "kyx" runs /e2e/kyxnet-probe on the
# paravirtual adapter (its own verdict lines).  "E2E net PASS" ends a run.
PATH=/bin
export PATH
NAME=boot

mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys

# Markers also go to the kernel log at a high level, so that they reach the
# console even when the serial port's interrupt path does not work.
say() {
  echo "$*"
  echo "<1>$*" > /dev/kmsg
}

finish() {
  sync
  poweroff -f
  while true; do sleep 60; done
}

fail() {
  say "E2E $NAME FAIL: $*"
  finish
}

mode=dma
bus=ide
for word in $(cat /proc/cmdline); do
  case "$word" in
    e2e.mode=*) mode=${word#e2e.mode=} ;;
    e2e.bus=*) bus=${word#e2e.bus=} ;;
  esac
done
[ "$mode" = scsi ] && bus=scsi
[ "$mode" = suspend ] && NAME=suspend
[ "$mode" = bench ] && NAME=bench
[ "$mode" = life ] && NAME=life
[ "$mode" = floppy ] && NAME=floppy
[ "$mode" = scsi ] && NAME=scsi
[ "$mode" = lp ] && NAME=lp
[ "$mode" = snd ] && NAME=snd
[ "$mode" = net ] && NAME=net
[ "$mode" = svga ] && NAME=svga
[ "$mode" = vesa ] && NAME=vesa
[ "$mode" = kbd ] && NAME=kbd
say "E2E $NAME START mode=$mode"

# Options of a module on the kernel line (libata.dma=0) reach the module
# only through its insmod, as modprobe would hand them on.
module_options() {
  for word in $(cat /proc/cmdline); do
    case "$word" in
      "$1".*=*) echo "${word#"$1".}" ;;
    esac
  done
}
load_modules() {   # $1 = a list of modules in load order
  while read -r mod; do
    [ -n "$mod" ] || continue
    insmod "/lib/modules/$mod.ko" $(module_options "$mod") || fail "insmod $mod"
  done < "$1"
}
load_modules /lib/modules/order
if [ -f /lib/modules/optional ]; then
  while read -r mod; do
    [ -n "$mod" ] || continue
    insmod "/lib/modules/$mod.ko" $(module_options "$mod") 2>/dev/null || echo "E2E note: no $mod"
  done < /lib/modules/optional
fi

# The drives appear as the drivers probe them; a slow machine takes a while.
wait_for() {
  n=0
  while [ ! -b "$1" ] && [ ! -c "$1" ]; do
    n=$((n + 1))
    [ $n -le 240 ] || fail "no $1"
    sleep 1
  done
}
# Lp mode: the printer port is probed, then the text goes out byte by byte.
if [ "$mode" = lp ]; then
  load_modules /lib/modules/order-lp
  wait_for /dev/lp0
  cat /e2e/lp.txt > /dev/lp0 || fail "write /dev/lp0"
  say "E2E $NAME PASS"
  finish
fi
# Svga mode: the picture stays on the screen until the host has taken it.
if [ "$mode" = svga ]; then
  svgatest || fail "svgatest"
  while true; do sleep 60; done
fi
# Vesa mode: text on the frame-buffer console that the kernel's VESA mode made.
if [ "$mode" = vesa ]; then
  [ -e /sys/class/graphics/fb0 ] || fail "no frame buffer"
  cat /sys/class/graphics/fb0/name /sys/class/graphics/fb0/virtual_size 2>/dev/null
  for i in 1 2 3 4 5 6 7 8; do
    echo "E2E vesa console line $i: the quick brown fox jumps over the lazy dog" > /dev/tty1
  done
  say "E2E $NAME PASS"
  while true; do sleep 60; done
fi
# Kbd mode: what the keyboard and the mouse deliver, as the guest reads it.
if [ "$mode" = kbd ]; then
  say "E2E $NAME READY"
  for n in 1 2; do
    IFS= read -r line < /dev/tty1 || fail "read /dev/tty1"
    say "E2E $NAME line <$(printf '%s' "$line" | tr '\033' '~')>"
  done
  [ -s /lib/modules/order-kbd ] && load_modules /lib/modules/order-kbd
  wait_for /dev/input/mice
  exec 3< /dev/input/mice || fail "open /dev/input/mice"
  say "E2E $NAME MOUSE READY"
  dx=0 dy=0 start=$(cut -d. -f1 /proc/uptime)
  while [ $dx -eq 0 ] || [ $dy -eq 0 ]; do
    set -- $(dd bs=3 count=1 <&3 2>/dev/null | od -An -tu1)
    [ $# -eq 3 ] || fail "short mouse packet"
    x=$2 y=$3
    [ $(($1 & 16)) -ne 0 ] && x=$((x - 256))
    [ $(($1 & 32)) -ne 0 ] && y=$((y - 256))
    dx=$((dx + x)) dy=$((dy + y))
    say "E2E $NAME mouse $dx $dy $(($1 & 7))"
    [ $(($(cut -d. -f1 /proc/uptime) - start)) -lt 60 ] || fail "the mouse did not move both ways"
  done
  say "E2E $NAME PASS"
  finish
fi
# Snd mode: the card is probed and the samples are played at 8 kHz.
if [ "$mode" = snd ]; then
  load_modules /lib/modules/order-snd
  wait_for /dev/dsp
  play16 /e2e/snd.pcm || fail "play on /dev/dsp"
  say "E2E $NAME PASS"
  finish
fi

[ "$bus" = scsi ] && load_modules /lib/modules/order-scsi

wait_for /dev/sda
wait_for /dev/sdb
wait_for /dev/sr0

# Transfer modes: with DMA wanted both hard disks and the CD-ROM must use
# it; with PIO
# every drive must run PIO.
for dev in /sys/class/ata_device/dev*; do
  [ -r "$dev/xfer_mode" ] || continue
  xfer=$(cat "$dev/xfer_mode")
  id=${dev##*/}
  echo "E2E xfer $id $xfer"
  case "$mode:$id:$xfer" in
    pio:*:*PIO*) ;;
    pio:*) fail "$id uses $xfer with libata.dma=0" ;;
    dma:dev1.[01]:*DMA*|dma:dev2.0:*DMA*) ;;
    dma:dev1.[01]:*|dma:dev2.0:*) fail "$id uses $xfer, not DMA" ;;
  esac
done

# The drives are probed in parallel, so the names sda and sdb may come in
# either order: the second disk is the one at IDE 0:1 (SCSI address 0:0:1:0),
# or in the SCSI run target 1 of the adapter (the only disks there are).
data=
for b in /sys/block/sd*; do
  case "$bus:$(readlink -f "$b/device")" in
    scsi:*/0:0:1:0) ;;
    scsi:*:0:1:0) data=/dev/${b##*/} ;;
    scsi:*) ;;
    *:*/0:0:1:0) data=/dev/${b##*/} ;;
  esac
done
[ -n "$data" ] || fail "no second disk"
if [ "$mode" = scsi ]; then
  for b in /sys/block/sd* /sys/block/sr*; do
    echo "E2E scsi $(cat "$b/device/vendor" 2>/dev/null) $(cat "$b/device/model" 2>/dev/null) ${b##*/}"
  done
fi
echo "E2E data disk $data"

# Bench mode: sequential write and read of the raw second disk (its file
# system is lost), timed by the kernel's clock in hundredths of a second.
BENCH_MB=256
uptime_cs() {
  read -r up rest < /proc/uptime
  cs=${up#*.}
  echo $(( ${up%.*} * 100 + ${cs#0} ))
}
seconds() {   # $1 = hundredths
  frac=$(($1 % 100))
  [ $frac -lt 10 ] && frac=0$frac
  echo "$(($1 / 100)).$frac"
}
if [ "$mode" = bench ]; then
  t0=$(uptime_cs)
  dd if=/dev/zero of="$data" bs=1M count=$BENCH_MB oflag=direct 2>/dev/null || fail "write $data"
  sync
  t1=$(uptime_cs)
  echo 3 > /proc/sys/vm/drop_caches
  t2=$(uptime_cs)
  dd if="$data" of=/dev/null bs=1M count=$BENCH_MB iflag=direct 2>/dev/null || fail "read $data"
  t3=$(uptime_cs)
  say "E2E bench write $(seconds $((t1 - t0)))"
  say "E2E bench read $(seconds $((t3 - t2)))"
  say "E2E $NAME PASS"
  finish
fi

# Writes the pattern file as $1 on the mounted second disk, unmounts it,
# drops the caches and reads the file back from the disk.
write_and_check() {
  want=$(cat /e2e/pattern.sha256)
  cp /e2e/pattern.bin "/mnt/data/$1" || fail "write to $data"
  sync
  umount /mnt/data || fail "umount $data"
  echo 3 > /proc/sys/vm/drop_caches
  mount -t vfat -o ro "$data" /mnt/data || fail "mount $data again"
  have=$(sha256sum "/mnt/data/$1" | cut -d' ' -f1)
  umount /mnt/data
  [ "$have" = "$want" ] || fail "second disk reads back $have, wrote $want"
}

# Life mode: CMOS byte 0x40 is offset 0x40 - 14 of /dev/nvram.
CMOS_OFFSET=50
if [ "$mode" = life ]; then
  mkdir -p /mnt/data
  mount -t vfat "$data" /mnt/data || fail "mount $data"
  mkdir -p /mnt/data/life
  boots=0
  [ -f /mnt/data/life/boots ] && boots=$(cat /mnt/data/life/boots)
  boots=$((boots + 1))
  echo $boots > /mnt/data/life/boots
  sync
  set -- $(dd if=/dev/nvram bs=1 skip=$CMOS_OFFSET count=1 2>/dev/null | od -An -tu1)
  say "E2E life boot $boots cmos ${1:-none}"
  printf "\\$(printf %o $((160 + boots)))" |
    dd of=/dev/nvram bs=1 seek=$CMOS_OFFSET count=1 conv=notrunc 2>/dev/null || fail "write /dev/nvram"
  if [ $boots -eq 1 ]; then
    umount /mnt/data
    say "E2E life REBOOT"
    reboot -f
    while true; do sleep 60; done
  fi
  say "E2E life writing $boots"
  write_and_check life/written.bin
  # The third boot goes on writing until the host kills the machine, so
  # that the kill always finds it running with its disks locked.
  while [ $boots -eq 3 ]; do
    mount -t vfat "$data" /mnt/data || fail "mount $data"
    write_and_check life/written.bin
  done
  say "E2E $NAME PASS boot $boots"
  finish
fi

# Floppy mode: the FAT floppy's e2e/floppy.bin must read back as built,
# and e2e/written.bin (the first 100 KB of the pattern) is written to it.
if [ "$mode" = floppy ]; then
  wait_for /dev/fd0
  mkdir -p /mnt/fd
  mount -t vfat /dev/fd0 /mnt/fd || fail "mount /dev/fd0"
  want=$(cat /e2e/floppy.sha256)
  have=$(sha256sum < /mnt/fd/e2e/floppy.bin | cut -d' ' -f1)
  [ "$have" = "$want" ] || fail "floppy file reads $have, expected $want"
  dd if=/e2e/pattern.bin of=/mnt/fd/e2e/written.bin bs=1024 count=100 2>/dev/null ||
    fail "write to /dev/fd0"
  umount /mnt/fd || fail "umount /dev/fd0"
  say "E2E $NAME PASS"
  finish
fi

# Net mode: the stream is the pattern file ten times over (10 MB);
# e2e.repeat=N makes it N times over instead.
stream() {
  i=0
  while [ $i -lt "${repeat:-10}" ]; do cat /e2e/pattern.bin; i=$((i + 1)); done
}
kernel_arg() {   # $1 = name: the value of e2e.<name>= on the kernel line
  for word in $(cat /proc/cmdline); do
    case "$word" in
      "e2e.$1="*) echo "${word#e2e.$1=}" ;;
    esac
  done
}
if [ "$mode" = net ]; then
  ip=$(kernel_arg ip) peer=$(kernel_arg peer) role=$(kernel_arg role) repeat=$(kernel_arg repeat)
  if [ "$role" = kyx ]; then
    /e2e/kyxnet-probe "$(kernel_arg side)" || fail "kyxnet-probe"
    say "E2E $NAME PASS"
    finish
  fi
  n=0
  while [ ! -e /sys/class/net/eth0 ]; do
    n=$((n + 1))
    [ $n -le 60 ] || fail "no eth0"
    sleep 1
  done
  ifconfig lo 127.0.0.1 up
  ifconfig eth0 "$ip" netmask 255.255.255.0 up || fail "ifconfig eth0 $ip"
  n=0
  until ping -c 1 -W 2 "$peer" >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -le 150 ] || fail "no answer from $peer"
  done
  ping -c 3 "$peer" || fail "ping $peer"
  say "E2E net ping $peer ok"
  case "$role" in
    send)
      n=0
      while :; do
        t0=$(uptime_cs)
        stream | nc "$peer" 5000 && break
        n=$((n + 1))
        [ $n -le 120 ] || fail "cannot send to $peer"
        sleep 1
      done
      t1=$(uptime_cs)
      say "E2E net sent $(seconds $((t1 - t0)))"
      ;;
    recv)
      say "E2E net listening"
      have=$(nc -l -p 5000 | sha256sum | cut -d' ' -f1)
      say "E2E net received $have"
      want=$(stream | sha256sum | cut -d' ' -f1)
      [ "$have" = "$want" ] || fail "received $have, sent $want"
      ;;
  esac
  say "E2E $NAME PASS"
  finish
fi

# Suspend mode: file N holds the N-th 16 KB slice of the pattern file (the
# 1 MB file wraps after 64 of them); each is written and synced in its own
# round, and all are read back from the disk at the end.
ROUNDS=40
SLICE=16384
slice() {   # $1 = round
  dd if=/e2e/pattern.bin bs=$SLICE skip=$(($1 % 64)) count=1 2>/dev/null
}
if [ "$mode" = suspend ]; then
  mkdir -p /mnt/data
  mount -t vfat "$data" /mnt/data || fail "mount $data"
  mkdir -p /mnt/data/ticks
  n=1
  while [ $n -le $ROUNDS ]; do
    slice $n > /mnt/data/ticks/tick-$n.bin || fail "write tick-$n"
    sync
    say "E2E tick $n"
    sleep 1
    n=$((n + 1))
  done
  umount /mnt/data || fail "umount $data"
  echo 3 > /proc/sys/vm/drop_caches
  mount -t vfat -o ro "$data" /mnt/data || fail "mount $data again"
  n=1
  while [ $n -le $ROUNDS ]; do
    want=$(slice $n | sha256sum | cut -d' ' -f1)
    [ -f /mnt/data/ticks/tick-$n.bin ] || fail "tick-$n is missing"
    have=$(sha256sum < /mnt/data/ticks/tick-$n.bin | cut -d' ' -f1)
    [ "$have" = "$want" ] || fail "tick-$n reads back $have, wrote $want"
    n=$((n + 1))
  done
  umount /mnt/data
  say "E2E $NAME PASS"
  finish
fi

# Cdchange mode: the CD goes away and comes back while the guest runs (the
# host disconnects the drive after "E2E cdchange READY" and connects it
# again after "E2E cdchange NOMEDIUM").  The kernel polls the drive for
# media events every second; its count of media changes (diskseq) moves
# only through those polls while nothing opens the drive, so each wait
# below ends only when the drive itself reported the change.  The CD's
# file is read and checked before and after; every wait gives up after
# a minute.
if [ "$mode" = cdchange ]; then
  NAME=cdchange
  sr=/sys/block/sr0
  [ -r $sr/diskseq ] || fail "no $sr/diskseq"
  echo 1000 > $sr/events_poll_msecs || fail "cannot poll sr0 for media events"
  want=$(cat /e2e/cdfile.sha256)
  mkdir -p /mnt/cd
  cd_check() {   # $1 = when
    mount -t iso9660 -o ro /dev/sr0 /mnt/cd || fail "mount /dev/sr0 $1"
    have=$(sha256sum /mnt/cd/e2e/cdfile.bin | cut -d' ' -f1)
    umount /mnt/cd
    [ "$have" = "$want" ] || fail "CD file reads $have $1, expected $want"
    say "E2E cdchange read $1 $have"
  }
  within_minute() {   # $1 = start in seconds of uptime, $2 = what did not happen
    [ $(($(cut -d. -f1 /proc/uptime) - $1)) -lt 60 ] || fail "$2 within 60 s"
  }
  wait_event() {   # $1 = what the event is about, $2 = the line that asks the host for it
    seq=$(cat $sr/diskseq) start=$(cut -d. -f1 /proc/uptime)
    say "E2E cdchange $2"
    while [ "$(cat $sr/diskseq)" = "$seq" ]; do
      within_minute "$start" "no media event of $1"
      sleep 1
    done
    say "E2E cdchange event of $1"
  }
  cd_check before
  wait_event "the disconnection" READY
  dd if=/dev/sr0 of=/dev/null bs=2048 count=1 2>/dev/null && fail "the CD reads after its removal"
  wait_event "the connection" NOMEDIUM
  start=$(cut -d. -f1 /proc/uptime)
  until dd if=/dev/sr0 of=/dev/null bs=2048 count=1 2>/dev/null; do
    within_minute "$start" "no readable CD"
    sleep 1
  done
  echo 3 > /proc/sys/vm/drop_caches
  cd_check after
  say "E2E $NAME PASS"
  finish
fi

mkdir -p /mnt/data /mnt/cd
mount -t vfat "$data" /mnt/data || fail "mount $data"
mkdir -p /mnt/data/e2e
write_and_check e2e/written.bin

want=$(cat /e2e/cdfile.sha256)
mount -t iso9660 -o ro /dev/sr0 /mnt/cd || fail "mount /dev/sr0"
have=$(sha256sum /mnt/cd/e2e/cdfile.bin | cut -d' ' -f1)
umount /mnt/cd
[ "$have" = "$want" ] || fail "CD file reads $have, expected $want"

say "E2E $NAME PASS"
finish
