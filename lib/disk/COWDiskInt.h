/*
 * COWDiskInt.h --
 *
 *    State shared by the units of the copy-on-write disk.
 */
#ifndef LIB_DISK_COWDISKINT_H
#define LIB_DISK_COWDISKINT_H

#include "lib/disk/COWDisk.h"
#include "lib/disk/COWSanity.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "block-map words are kept in file order in memory");

#define COWDISK_TAG "F(506)"

struct COWDiskState {
   uint32_t flags;
   uint32_t grain;
   int fd;
   uint32_t *rootTable; // numRootEntries words, as in the file
   uint32_t numRootEntries;
   uint32_t rootOffset;
   uint32_t freeSector;
   uint32_t mapEnd;    // first sector after the 1st-level table
   uint32_t **leaves;  // 2nd-level blocks in memory, loaded on first use
   uint32_t curRoot;   // block last brought in, for the sanity shadow
   uint64_t fileBytes; // length of the file
   uint8_t *grainBuf;  // two grains, to build partly written grains
   char nodeName[COWDISK_NODE_NAME_LEN];
   char description[COWDISK_DESCRIPTION_LEN];
   uint8_t genPending;
   uint8_t markCleanAtClose;
   uint8_t noSpaceChecks;
   DiskMode mode;
   COWSanity *sanity;
   char driveType[COWDISK_DRIVE_TYPE_LEN];
};

static inline COWDiskState *
COWState(Disk *disk)
{
   return (COWDiskState *)disk->priv;
}

/* Map and transfers (COWDiskMap.cpp). */
DiskStatus COWDisk_Read(Disk *disk, uint32_t first, uint32_t count, void *buf);
DiskStatus COWDisk_Write(Disk *disk, uint32_t first, uint32_t count, void *buf);
uint32_t COWDiskMapSector(Disk *disk, uint32_t sector, uint32_t *run);
const uint32_t *COWDiskLeaf(Disk *disk, uint32_t rootIdx);
void COWDiskUpdateGeneration(Disk *disk);
void COWDiskMarkClean(Disk *disk);
bool COWDiskRetryAbort(Disk *disk, int err, const char *op, bool failed);
void COWDiskPread(Disk *disk, void *buf, size_t len, uint64_t offset);
void COWDiskPwrite(Disk *disk, const void *buf, size_t len, uint64_t offset);
void COWDiskFreeMap(COWDiskState *st);

/* Lifecycle (COWDisk.cpp). */
void COWDisk_Close(Disk *disk);
bool COWDisk_Delete(Disk *disk);
void COWDisk_GetInfo(Disk *disk, DiskInfo *info);

#endif
