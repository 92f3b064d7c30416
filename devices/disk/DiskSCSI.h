/*
 * DiskSCSI.h --
 *
 *    The SCSI half of the disk layer: sector transfers between a drive
 *    and a SCSI command's scatter-gather list, and a SCSI CD-ROM's packet
 *    commands.  Each request runs on the drive's I/O channel; when it is
 *    done the command's completion routine gets the sense key, additional
 *    sense code and qualifier (key 0: success).
 */
#ifndef DEVICES_DISK_DISKSCSI_H
#define DEVICES_DISK_DISKSCSI_H

#include <cstdint>

#include "devices/disk/DiskLayer.h"
#include "devices/scsi/SCSIBus.h"

/*
 * Starts a read (disk to memory) or a write of count sectors from first.
 * The list runs from the entry at firstEntry to the one at lastEntry,
 * both inclusive; in guest memory when listPhysical, else host addresses
 * of a list of at most DISK_AREA_SIZE bytes, which is copied.  With
 * noData the list is walked and nothing moves.
 */
void Disk_SCSIRead(DiskDevice *drive, SCSICommand *cmd, uint32_t first, uint32_t count,
                   uintptr_t firstEntry, uintptr_t lastEntry, bool listPhysical, bool noData);
void Disk_SCSIWrite(DiskDevice *drive, SCSICommand *cmd, uint32_t first, uint32_t count,
                    uintptr_t firstEntry, uintptr_t lastEntry, bool listPhysical, bool noData);
/* Runs the command's 12-byte CDB through the CD-ROM's packet emulation;
 * the answer goes to the command's data area, at most DISK_AREA_SIZE
 * bytes and never more than the command's data length. */
void Disk_SCSICdromCommand(DiskDevice *drive, SCSICommand *cmd);

/* Completions (main process) and slave routines. */
void DiskSCSIDMADone(DiskDevice *drive);
void DiskSCSIPacketDone(DiskDevice *drive);
void DiskSCSIComplete(DiskDevice *drive, uint32_t direction);
void DiskAsyncSCSIDMA(void *shared);
void DiskSCSIPacketRoutine(void *shared);

#endif // DEVICES_DISK_DISKSCSI_H
