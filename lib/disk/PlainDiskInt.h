/*
 * PlainDiskInt.h --
 *
 *    The plain disk's private record, shared by its open and its creation.
 */
#ifndef LIB_DISK_PLAINDISKINT_H
#define LIB_DISK_PLAINDISKINT_H

#include "lib/disk/PlainDisk.h"
#include "lib/msg/FileIO.h"

#define PLAINDISK_TAG "F(510)"

struct PlainDiskExtent {
   char *fileName;
   FileIOHandle fd;
   uint32_t start;
   uint32_t count;
   uint8_t opened;
   uint8_t readWrite;
   uint8_t locked;
};

enum { PLAINDISK_DRIVETYPE_SIZE = 8 };

struct PlainDiskState {
   int numExtents;
   PlainDiskExtent extents[DISK_MAX_PLAIN_EXTENTS];
   uint32_t writeProtectWarning; // 0 ask, 2 silenced
   uint32_t rangeWarning;        // 0 ask, 1 silenced
   char driveType[PLAINDISK_DRIVETYPE_SIZE];
};

/* Fills a plain Disk's slots for an open over st. */
void PlainDiskSetSlots(Disk *disk, PlainDiskState *st, bool writable);
/* Closes and frees what the state holds (not the locks). */
void PlainDiskFreeState(PlainDiskState *st);

#endif
