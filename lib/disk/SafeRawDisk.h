/*
 * SafeRawDisk.h --
 *
 *    A whole host disk given to the guest with only the parts that a
 *    small description file allows: each sector range is read/write,
 *    read-only or no access, normally one range per host partition.
 *    Accesses outside the rights are put to the user.  Optionally the
 *    boot records the guest reads are rewritten in memory so that
 *    partitions it may not write look hidden.
 */
#ifndef LIB_DISK_SAFERAWDISK_H
#define LIB_DISK_SAFERAWDISK_H

#include "lib/disk/Disk.h"

#define SAFERAWDISK_TAG "F(622)"

enum {
   SAFERAWDISK_MAX_RANGES = 32,
   SAFERAWDISK_DEVICE_SIZE = 64,
   SAFERAWDISK_MAX_BOOT_RECORDS = 16,
};

enum : uint32_t {
   SAFERAWDISK_NO_ACCESS = 0,
   SAFERAWDISK_RDONLY = 1,
   SAFERAWDISK_ACCESS = 2,
};

/* The remembered answer to access questions. */
enum : uint32_t {
   SAFERAWDISK_ASK = 0,
   SAFERAWDISK_ALLOW_ALL = 1,
   SAFERAWDISK_DENY_ALL = 2,
};

struct SafeRawDiskRange {
   uint32_t start;
   uint32_t end; // first sector after the range
   uint32_t access;
   char *typeName; // owned, or null
   uint8_t hole;   // the range of an extended partition
};

struct SafeRawDiskBootRecord {
   SafeRawDiskBootRecord *next;
   uint32_t sector;
   uint32_t state; // 0 not read, 1 read and rewritten, 2 written by the guest
   uint8_t data[DISK_SECTOR_SIZE];
};

struct SafeRawDiskDesc {
   char device[SAFERAWDISK_DEVICE_SIZE];
   uint32_t numRanges;
   SafeRawDiskRange ranges[SAFERAWDISK_MAX_RANGES];
   uint32_t action;
   uint32_t numTracked; // boot-record sectors tracked; 0 when off
   uint32_t tracked[SAFERAWDISK_MAX_BOOT_RECORDS];
   uint32_t extendedStart;
   uint8_t activeHidden;
   uint32_t firstVisible;
   SafeRawDiskBootRecord *records;
};

Disk *SafeRawDisk_Open(const char *path, bool writable, bool check, DiskMode mode);
SafeRawDiskDesc *SafeRawDisk_GetDeviceInfo(const char *device);
int SafeRawDisk_CheckMatch(const char *path, SafeRawDiskDesc **current, SafeRawDiskDesc **desc);
bool SafeRawDisk_WriteDesc(const char *path, SafeRawDiskDesc *desc);
bool SafeRawDisk_FindOverlap(const SafeRawDiskDesc *desc, int *first, int *second);
void SafeRawDisk_FreeDesc(SafeRawDiskDesc *desc);

bool SafeRawDiskCheckAccess(Disk *disk, uint32_t first, uint32_t *end, bool isWrite);
DiskStatus SafeRawDiskRead(Disk *disk, uint32_t first, uint32_t count, void *buf);
DiskStatus SafeRawDiskWrite(Disk *disk, uint32_t first, uint32_t count, void *buf);
void SafeRawDiskGetInfo(Disk *disk, DiskInfo *info);
void SafeRawDiskClose(Disk *disk);

/* Reads a description file: 1 read, 0 not a description, -1 error (pending message). */
int SafeRawDiskParse(const char *path, SafeRawDiskDesc *desc);
/* Covers unranged sectors with no-access ranges and merges neighbours; FALSE when full. */
bool SafeRawDiskFinish(SafeRawDiskDesc *desc);
/* Replaces the first hole range by its parts that no other range covers. */
bool SafeRawDiskClipHole(SafeRawDiskDesc *desc);

/* Boot-record tracking: served reads and kept writes of the tracked sectors. */
DiskStatus SafeRawDiskReadBR(Disk *disk, uint32_t first, uint32_t count, uint8_t *buf);
DiskStatus SafeRawDiskWriteBR(Disk *disk, uint32_t first, uint32_t count, const uint8_t *buf);
bool SafeRawDiskStartTracking(SafeRawDiskDesc *desc);

#endif
