/*
 * DiskTypes.cpp --
 *
 *    The table of disk kinds that an open tries in turn, and the slots of
 *    the generic operations that other kinds serve.  Each kind adds its
 *    entry here when it is built: the raw disk and the safe raw disk come
 *    before the copy-on-write disk, the plain disk after it.
 */
#include "lib/disk/COWDisk.h"
#include "lib/disk/Disk.h"
#include "lib/disk/PlainDisk.h"
#include "lib/disk/RawDisk.h"
#include "lib/disk/SafeRawDisk.h"

const DiskType DiskTypeTable[] = {
   {"raw", RawDisk_Open},  {"saferaw", SafeRawDisk_Open},
   {"cow", COWDisk_Probe}, {"plain", PlainDisk_Open},
   {nullptr, nullptr},
};

/* Creation of plain disks (filled by the plain kind). */
const DiskPlainCreateFn DiskPlainCreate = PlainDisk_Create;

/* Commit of a redo log into its parent (filled by the commit module). */
const DiskCommitFn DiskCommit = COWDisk_Commit;
