#!/usr/bin/env bash
# Writes the machine configuration of an end-to-end guest run:
#   scripts/e2e/write-config.sh CONFIG BOOT DATA ISO SERIAL [MEMSIZE]
# BOOT is attached as IDE 0:0, DATA as IDE 0:1 (both copy-on-write disks,
# persistent), ISO as the CD-ROM at IDE 1:0, and COM1 to the file SERIAL
# (which must not exist yet: the file back end would ask what to do with it).
# The NVRAM file lies beside CONFIG; there is no floppy drive, so the
# firmware's default boot order reaches the hard disk.  E2E_FLOPPY names a
# floppy image for drive A (connected at power-on), which is then tried
# first.
# E2E_DATA_MODE: the mode of DATA (default persistent; nonpersistent or
# undoable).
# E2E_BUS=scsi puts BOOT, DATA and ISO on SCSI adapter 0 instead (targets 0,
# 1 and 2) and leaves the IDE channels empty; E2E_BUS=scsi-data moves only
# DATA there (target 1).
# E2E_CONFIG_EXTRA may name a file of further lines, appended as they are.
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: write-config.sh CONFIG BOOT DATA ISO SERIAL [MEMSIZE]" >&2; exit 2; }
abs() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$(pwd)" "$1" ;;
  esac
}
config=$(abs "$1") boot=$(abs "$2") data=$(abs "$3") iso=$(abs "$4") serial=$(abs "$5")
memsize=${6:-64}
datamode=${E2E_DATA_MODE:-persistent}
case "$datamode" in
  persistent|nonpersistent|undoable) ;;
  *) echo "write-config: E2E_DATA_MODE must be persistent, nonpersistent or undoable" >&2; exit 2 ;;
esac
# A value is written between double quotes; one that holds a quote, a
# backslash or a line break could not be read back as the same text.
for path in "$config" "$boot" "$data" "$iso" "$serial"; do
  case "$path" in
    *'"'*|*'\'*|*$'\n'*) echo "write-config: unusable path: $path" >&2; exit 2 ;;
  esac
done
quoted() {
  printf '"%s"' "$1"
}
case "$memsize" in
  ''|*[!0-9]*) echo "write-config: memsize must be a number of megabytes" >&2; exit 2 ;;
esac
nvram=$(dirname "$config")/e2e.nvram

{
  echo 'config.version = "2"'
  echo 'guestOS = "linux"'
  echo "memsize = \"$memsize\""
  # The tests run beside each other: no question about other machines.
  echo 'host.multipleVMWarning = "FALSE"'
  echo "nvram = $(quoted "$nvram")"
  if [ -n "${E2E_FLOPPY:-}" ]; then
    echo 'floppy0.present = "TRUE"'
    echo 'floppy0.fileType = "file"'
    echo "floppy0.fileName = $(quoted "$(abs "$E2E_FLOPPY")")"
    echo 'floppy0.startConnected = "TRUE"'
  else
    echo 'floppy0.present = "FALSE"'
  fi
  echo 'floppy1.present = "FALSE"'
  if [ "${E2E_BUS:-ide}" = scsi-data ]; then
    echo 'scsi0.present = "TRUE"'
    echo 'scsi0:1.present = "TRUE"'
    echo 'scsi0:1.deviceType = "scsi-hardDisk"'
    echo "scsi0:1.mode = \"$datamode\""
    echo "scsi0:1.fileName = $(quoted "$data")"
    echo 'ide0:0.present = "TRUE"'
    echo 'ide0:0.deviceType = "ata-hardDisk"'
    echo 'ide0:0.mode = "persistent"'
    echo "ide0:0.fileName = $(quoted "$boot")"
    echo 'ide0:1.present = "FALSE"'
    echo 'ide1:0.present = "TRUE"'
    echo 'ide1:0.deviceType = "atapi-cdrom"'
    echo "ide1:0.fileName = $(quoted "$iso")"
    echo 'ide1:0.startConnected = "TRUE"'
  elif [ "${E2E_BUS:-ide}" = scsi ]; then
    echo 'scsi0.present = "TRUE"'
    echo 'scsi0:0.present = "TRUE"'
    echo 'scsi0:0.deviceType = "scsi-hardDisk"'
    echo 'scsi0:0.mode = "persistent"'
    echo "scsi0:0.fileName = $(quoted "$boot")"
    echo 'scsi0:1.present = "TRUE"'
    echo 'scsi0:1.deviceType = "scsi-hardDisk"'
    echo "scsi0:1.mode = \"$datamode\""
    echo "scsi0:1.fileName = $(quoted "$data")"
    echo 'scsi0:2.present = "TRUE"'
    echo 'scsi0:2.deviceType = "scsi-cdrom"'
    echo "scsi0:2.fileName = $(quoted "$iso")"
    echo 'scsi0:2.startConnected = "TRUE"'
    echo 'ide0:0.present = "FALSE"'
    echo 'ide0:1.present = "FALSE"'
    echo 'ide1:0.present = "FALSE"'
  else
    echo 'ide0:0.present = "TRUE"'
    echo 'ide0:0.deviceType = "ata-hardDisk"'
    echo 'ide0:0.mode = "persistent"'
    echo "ide0:0.fileName = $(quoted "$boot")"
    echo 'ide0:1.present = "TRUE"'
    echo 'ide0:1.deviceType = "ata-hardDisk"'
    echo "ide0:1.mode = \"$datamode\""
    echo "ide0:1.fileName = $(quoted "$data")"
    echo 'ide1:0.present = "TRUE"'
    echo 'ide1:0.deviceType = "atapi-cdrom"'
    echo "ide1:0.fileName = $(quoted "$iso")"
    echo 'ide1:0.startConnected = "TRUE"'
  fi
  echo 'serial0.present = "TRUE"'
  echo 'serial0.fileType = "file"'
  echo "serial0.fileName = $(quoted "$serial")"
  echo 'serial0.startConnected = "TRUE"'
  echo 'sound.present = "FALSE"'
  if [ -n "${E2E_CONFIG_EXTRA:-}" ]; then
    cat "$E2E_CONFIG_EXTRA"
  fi
} > "$config"
