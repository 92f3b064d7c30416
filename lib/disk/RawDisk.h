/*
 * RawDisk.h --
 *
 *    A whole host block device as a virtual disk: sector s of the disk is
 *    sector s of the device.  The geometry comes from the device's ATA
 *    identity where there is one, limited to 65535 cylinders.  The host
 *    block-device requests go through a table of operations so that tests
 *    can stand a regular file in for a device.
 */
#ifndef LIB_DISK_RAWDISK_H
#define LIB_DISK_RAWDISK_H

#include "lib/disk/Disk.h"

/* The geometry record of the host's HDIO_GETGEO request. */
struct RawDiskHostGeo {
   uint8_t heads;
   uint8_t sectors;
   uint16_t cylinders;
};

enum { RAWDISK_IDENTITY_SIZE = 512 };

/*
 * Host block-device requests.  Each returns 0 on success or an errno
 * value.  statPath sets *isBlockDevice; the identity request is tried in
 * its obsolete form when obsolete is set.
 */
struct RawDiskHostOps {
   int (*statPath)(const char *path, bool *isBlockDevice);
   int (*getGeo)(int fd, RawDiskHostGeo *geo);
   int (*getSize)(int fd, uint64_t *sectors);
   int (*getIdentity)(int fd, uint8_t identity[RAWDISK_IDENTITY_SIZE], bool obsolete);
};

/* The Linux requests; the table in use unless a test installs another. */
extern const RawDiskHostOps RawDisk_LinuxOps;
/* Installs a table of host requests (null: the Linux one). */
void RawDisk_SetHostOps(const RawDiskHostOps *ops);

Disk *RawDisk_Open(const char *path, bool writable, bool check, DiskMode mode);
DiskStatus RawDisk_Read(Disk *disk, uint32_t first, uint32_t count, void *buf);
DiskStatus RawDisk_Write(Disk *disk, uint32_t first, uint32_t count, void *buf);
void RawDisk_Close(Disk *disk);
void RawDisk_GetInfo(Disk *disk, DiskInfo *info);

/* Works out the disk's geometry and its BIOS geometry from the device. */
bool RawDiskGetGeometry(const char *name, int fd, DiskGeometry *geo, DiskGeometry *biosGeo);

#endif
