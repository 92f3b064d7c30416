/*
 * PlainDiskDevice.cpp --
 *
 *    Creation parameters of a plain disk over the partitions of a host
 *    disk: one extent per data partition, with the device's geometry.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/disk/Partition.h"
#include "lib/disk/PlainDisk.h"
#include "lib/disk/RawDisk.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Msg.h"

// Turns a host disk's partitions into plain disk parameters. The device is opened twice: through
// RawDisk_Open for its geometry, then as a file for Partition_Scan, whose results the loop reads
// and which must therefore come first. The extents leave fill and create at zero, so
// PlainDisk_Create uses the partition devices in place. Gaps are not handled here but by
// PlainDisk_MakeExtents. The caller owns the returned record, and the geometry outputs are set
// only on success.
PlainDiskParams *
PlainDisk_GetDeviceParams(const char *device, const char *driveType, uint32_t *cylinders,
                          uint32_t *heads, uint32_t *sectors)
{
   Disk *raw = RawDisk_Open(device, FALSE, FALSE, 0);
   // RawDisk_Open has already appended a message in both cases.
   if (raw == DISK_PROBE_NOT_MINE || raw == DISK_PROBE_FAILED) {
      return nullptr;
   }
   DiskGeometry geo = raw->geo;
   raw->close(raw);

   FileIOHandle fd;
   FileIOResult r = FileIO_Open(&fd, device, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.openFailed", "Can't open %s for reading: %s.\n", device,
                 r == FILEIO_ERROR ? Msg_StrError(errno) : FileIO_MsgError(r));
      return nullptr;
   }
   int fdValue = fd;
   bool scanned = Partition_Scan(FdReader, &fdValue);
   FileIO_Close(fd);
   if (!scanned) {
      Msg_Append("msg.plaindisk.partitionscan", "Unable to scan partitions on %s.\n", device);
      return nullptr;
   }
   PlainDiskParams *p = PlainDiskNewParams(driveType);
   if (p == nullptr) {
      Msg_Append("msg.plaindisk.malloc1", "Malloc failed in PlainDisk_GetDeviceParams.\n");
      return nullptr;
   }
   for (int i = 0; i < Partition_Count(); i++) {
      const PartitionEntry *e = Partition_Get(i);
      // Skipped entries take no slot. The rest keep the scan's order, and PlainDisk_MakeExtents
      // needs them ascending by start.
      if (e->tableKind != PARTITION_TABLE_BIOS || e->numSectors == 0 || e->container) {
         continue;
      }
      if (p->numExtents >= DISK_MAX_PLAIN_EXTENTS) {
         Msg_Append("msg.plaindisk.too_many_extents", "Extent limit exceeded.\n");
         PlainDisk_FreeParams(p);
         return nullptr;
      }
      PlainDiskExtentParams *x = &p->extents[p->numExtents];
      size_t size = strlen(device) + 16;
      x->fileName = (char *)malloc(size);
      if (x->fileName == nullptr) {
         Msg_Append("msg.plaindisk.malloc1", "Malloc failed in PlainDisk_GetDeviceParams.\n");
         PlainDisk_FreeParams(p);
         return nullptr;
      }
      // Device "/dev/sda" and partition number 2 give "/dev/sda2".
      snprintf(x->fileName, size, "%s%d", device, (int)e->number);
      // Counted only after the name is set, so PlainDisk_FreeParams releases what has been filled
      // in.
      p->numExtents++;
      x->start = e->start;
      /* The extent covers its whole partition, last sector included. */
      x->count = e->numSectors;
   }
   if (p->numExtents == 0) {
      Msg_Append("msg.plaindisk.no_partitions", "No valid partitions found on %s.\n", device);
      PlainDisk_FreeParams(p);
      return nullptr;
   }
   *cylinders = geo.cylinders;
   *heads = geo.heads;
   *sectors = geo.sectors;
   return p;
}
