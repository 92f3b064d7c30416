/*
 * PlainDisk.h --
 *
 *    A virtual disk laid flat over up to 16 extents: host files or host
 *    device partitions that hold consecutive ranges of the disk's sectors
 *    one to one, named by a small text descriptor.  Also the builders of
 *    the creation parameters: pre-allocated files, the partitions of a
 *    host disk with the gaps between them copied into files, and a copy of
 *    an open plain disk's layout.
 */
#ifndef LIB_DISK_PLAINDISK_H
#define LIB_DISK_PLAINDISK_H

#include "lib/disk/Disk.h"

struct PlainDiskExtentParams {
   char *fileName;
   uint32_t start;
   uint32_t count;
   uint8_t readOnly;
   uint8_t fill;           // allocate the file with zeros
   uint8_t create;         // the file must be new (asks before overwriting)
   uint8_t copyFromDevice; // fill from sourceDevice at the same sectors
   char *sourceDevice;
};

/*
 * Creation parameters of a plain disk: the head's kind is 2 and its
 * drive type points at driveType.
 */
struct PlainDiskParams {
   DiskCreateParams head;
   uint32_t numExtents;
   PlainDiskExtentParams extents[DISK_MAX_PLAIN_EXTENTS];
   char *driveType;
};

Disk *PlainDisk_Open(const char *path, bool writable, bool check, DiskMode mode);
DiskStatus PlainDisk_Read(Disk *disk, uint32_t first, uint32_t count, void *buf);
DiskStatus PlainDisk_Write(Disk *disk, uint32_t first, uint32_t count, void *buf);
bool PlainDiskCheckAccess(Disk *disk, uint32_t first, uint32_t *end, bool isWrite);
void PlainDisk_Close(Disk *disk);
bool PlainDisk_Delete(Disk *disk);
void PlainDisk_GetInfo(Disk *disk, DiskInfo *info);

/* A new open writable disk, or DISK_PROBE_FAILED with a pending message. */
Disk *PlainDisk_Create(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                       const DiskCreateParams *params);

PlainDiskParams *PlainDisk_GetFileParams(const char *path, const char *driveType,
                                         uint32_t numSectors, uint32_t *cylinders, uint32_t *heads,
                                         uint32_t *sectors);
PlainDiskParams *PlainDisk_GetDeviceParams(const char *device, const char *driveType,
                                           uint32_t *cylinders, uint32_t *heads, uint32_t *sectors);
bool PlainDisk_MakeExtents(const char *path, const char *device, PlainDiskParams *params);
PlainDiskParams *PlainDisk_GetParams(Disk *disk, uint32_t *cylinders, uint32_t *heads,
                                     uint32_t *sectors);
void PlainDisk_FreeParams(PlainDiskParams *params);

/* A new zeroed parameter record of kind 2 with a copy of the drive type, or null. */
PlainDiskParams *PlainDiskNewParams(const char *driveType);

#endif
