/*
 * CDROMDisk.h --
 *
 *    The CD-ROM disk kind behind every virtual CD-ROM drive, IDE or SCSI:
 *    2048-byte sector reads from the host drive and the ATAPI/MMC packet
 *    commands that are not plain sector reads.  The host side is in
 *    HostCDROM.h.
 */
#ifndef LIB_DISK_CDROMDISK_H
#define LIB_DISK_CDROMDISK_H

#include "lib/disk/Disk.h"
#include "lib/disk/HostCDROM.h"

#define CDROM_DISK_TAG "F(503)"

enum {
   CDROM_PACKET_SIZE = 12,
   CDROM_IDE_PACKET_OFFSET = 24, // the packet within the disk layer's nine call words
   CDROM_IDE_CALL_WORDS = 9,
};

/* Media event codes of GET EVENT STATUS NOTIFICATION. */
enum : uint8_t {
   CDROM_EVENT_NONE = 0,
   CDROM_EVENT_EJECT_REQUEST = 1,
   CDROM_EVENT_NEW_MEDIA = 2,
   CDROM_EVENT_MEDIA_REMOVAL = 3,
};

/* A CD-ROM disk over the host device at path; the drive connects later. */
Disk *CDROM_OpenDisk(const char *path, const char *driveName);

DiskStatus CdromRead(Disk *disk, uint32_t first, uint32_t count, void *buf);
void CdromRelease(Disk *disk, bool force);
void CdromClose(Disk *disk);
void CdromGetInfo(Disk *disk, DiskInfo *info);

/* The packet slots; both answer AtapiCdrom_Command's result. */
DiskStatus AtapiCdromPacketSlot(Disk *disk, void *callWords, void *result, void *buf);
DiskStatus AtapiCdromCommandSlot(Disk *disk, void *cdb, void *result, void *buf);

/*
 * Carries out one packet; buf holds at least CDROM_MIN_BUFFER_SIZE bytes.
 * 0 for TEST UNIT READY and GET EVENT STATUS NOTIFICATION (status polls,
 * no medium activity), 1 for every other command.
 */
uint32_t AtapiCdrom_Command(CdromState *st, const uint8_t *packet, CdromResult *result,
                            uint8_t *buf);

/*
 * The medium came and went while the machine runs (CDROMEvents.cpp); the
 * guest learns of it through its next event poll.  A new medium also
 * answers the next command (or sector read) with unit attention (6, 0x28)
 * once; a removal drops such an attention not yet reported.  An eject
 * request is the user asking for a medium that the guest holds locked.
 */
void CDROM_MediumArrived(CdromState *st);
void CDROM_MediumRemoved(CdromState *st);
void CDROM_EjectRequested(CdromState *st);

/* GET EVENT STATUS NOTIFICATION: the polled form, media class only. */
void AtapiCdromEventStatus(CdromState *st, const uint8_t *packet, CdromResult *result,
                           uint8_t *buf);
/* A unit attention owed to the guest: TRUE, once, with the sense set for a command op that
 * reports it. */
bool AtapiCdromUnitAttention(CdromState *st, uint8_t op, CdromResult *result);
/* TRUE once when a unit attention is owed; a sector read reports it as a medium change. */
bool AtapiCdromTakeUnitAttention(CdromState *st);

#endif
