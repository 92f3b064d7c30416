/*
 * SafeRawDiskBR.cpp --
 *
 *    Boot-record tracking of safe raw disks: the boot records the guest
 *    reads are rewritten in memory so that partitions it may not write
 *    look hidden, and its writes to them are kept in memory.
 */
#include <cstdlib>
#include <cstring>

#include "lib/disk/SafeRawDisk.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Stands between the guest and the boot records of the raw disk. Tracking starts with sector 0;
// when a tracked record is first read, its partition entries are rewritten and the
// extended-partition links in it add further sectors to track. Reads and writes are split around
// tracked sectors: those are served from or kept in the record list, the rest goes to the parent.
// The description carries the state between records, such as where the extended partition starts
// and whether the active flag still needs a new owner.
enum { ENTRY_TABLE = 446, ENTRY_SIZE = 16, BOOT_FLAG = 0x80, HIDDEN_TYPE = 0x2D };

// Assembles the bytes one by one, so it works at unaligned table offsets and on a host of either
// byte order. The casts keep the top byte from being shifted into a sign bit.
uint32_t
Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool
IsExtended(uint8_t type)
{
   return type == 0x05 || type == 0x0F || type == 0x85;
}

SafeRawDiskBootRecord *
FindRecord(SafeRawDiskDesc *d, uint32_t sector)
{
   for (SafeRawDiskBootRecord *b = d->records; b != nullptr; b = b->next) {
      if (b->sector == sector) {
         return b;
      }
   }
   return nullptr;
}

// Keeps the record list and the tracked array in step: each new sector enters both. A sector
// already known counts as success and adds nothing, so a chain of links that loops back does not
// grow the list.
bool
AddTracked(SafeRawDiskDesc *d, uint32_t sector)
{
   if (FindRecord(d, sector) != nullptr) {
      return TRUE;
   }
   if (d->numTracked >= SAFERAWDISK_MAX_BOOT_RECORDS) {
      Warning("Max number of boot records exceeded\n");
      return FALSE;
   }
   // Zeroed memory gives state 0, which makes the first read fetch the sector from the device.
   SafeRawDiskBootRecord *b = (SafeRawDiskBootRecord *)calloc(1, sizeof *b);
   if (b == nullptr) {
      Warning("Can't allocate boot record\n");
      return FALSE;
   }
   b->sector = sector;
   b->next = d->records;
   d->records = b;
   d->tracked[d->numTracked++] = sector;
   return TRUE;
}

/* Whether one read/write range holds all of [start, end). */
bool
Writable(const SafeRawDiskDesc *d, uint64_t start, uint64_t end)
{
   for (uint32_t i = 0; i < d->numRanges; i++) {
      const SafeRawDiskRange &r = d->ranges[i];
      // A partition spread over two ranges does not count, but SafeRawDiskFinish has already
      // merged touching ranges of equal access. An area made writable in two adjoining pieces is
      // therefore one range here.
      if (r.access == SAFERAWDISK_ACCESS && r.start <= start && end <= r.end) {
         return TRUE;
      }
   }
   return FALSE;
}

/* Marks active the entry of a tracked boot record that starts at sector. */
void
Activate(SafeRawDiskDesc *d, uint32_t sector)
{
   Warning("Activating partition at %d\n", (int)sector);
   for (SafeRawDiskBootRecord *b = d->records; b != nullptr; b = b->next) {
      for (int i = 0; i < 4; i++) {
         uint8_t *e = b->data + ENTRY_TABLE + i * ENTRY_SIZE;
         // An entry's start is relative to the sector of its own boot record: 63 in the record at
         // sector 1000 means sector 1063. Extended entries are left out because their starts are
         // counted from another base.
         if (e[4] != 0 && !IsExtended(e[4]) && b->sector + Le32(e + 8) == sector) {
            e[0] = BOOT_FLAG;
         }
      }
   }
}

// Rewrites the four entries of a freshly read record. Entries outside the writable ranges get
// another type, and the active flag moves from a hidden partition to a visible one. It relies on
// records being read in chain order, since links in later records are counted from the extended
// start found in sector 0.
void
SafeRawDiskHidePartitions(SafeRawDiskDesc *d, SafeRawDiskBootRecord *b)
{
   // Without the boot signature the table bytes mean nothing, so the sector is served as it was
   // read.
   if (b->data[510] != 0x55 || b->data[511] != 0xAA) {
      Warning("Bad magic in boot record\n");
      return;
   }
   bool sawExtended = FALSE;
   for (int i = 0; i < 4; i++) {
      uint8_t *e = b->data + ENTRY_TABLE + i * ENTRY_SIZE;
      uint8_t type = e[4];
      uint32_t start = Le32(e + 8);
      uint32_t count = Le32(e + 12);
      if (type == 0) {
         continue;
      }
      if (IsExtended(type)) {
         if (sawExtended) {
            Warning("Two extended partitions in boot record\n");
            return;
         }
         sawExtended = TRUE;
         uint32_t next;
         // The link in sector 0 is absolute and sets the base for the later ones. With an extended
         // start of 1000, a link of 500 in a later record leads to sector 1500.
         if (b->sector == 0) {
            d->extendedStart = start;
            next = start;
         } else {
            next = d->extendedStart + start;
         }
         if (!AddTracked(d, next)) {
            return;
         }
         continue;
      }
      // Widened before adding, because start and count come from the disk and their sum can exceed
      // 32 bits.
      uint64_t first = (uint64_t)b->sector + start;
      uint64_t end = first + count;
      int firstI = (int)first, lastI = (int)(end - 1);
      if (!Writable(d, first, end)) {
         e[4] = HIDDEN_TYPE;
         if (e[0] == BOOT_FLAG) {
            e[0] = 0;
            Warning("Hiding active partition %d - %d\n", firstI, lastI);
            // If a visible partition has already been met it takes over the active flag at once.
            // Otherwise the debt is noted in activeHidden and paid by the next visible one.
            if (d->firstVisible != 0) {
               Activate(d, d->firstVisible);
            } else {
               d->activeHidden = TRUE;
            }
         } else {
            Warning("Hiding partition %d - %d\n", firstI, lastI);
         }
         continue;
      }
      // Zero serves as "none yet"; the first visible partition found is the one that Activate
      // later looks for.
      if (d->firstVisible == 0) {
         d->firstVisible = (uint32_t)first;
      }
      if (d->activeHidden) {
         e[0] = BOOT_FLAG;
         d->activeHidden = FALSE;
         Warning("Active partition %d - %d\n", firstI, lastI);
      } else {
         Warning("Visible partition %d - %d\n", firstI, lastI);
      }
   }
}

/* The first tracked sector in [first, first + count), or -1. */
int64_t
FirstTracked(const SafeRawDiskDesc *d, uint32_t first, uint32_t count)
{
   // The tracked array is in order of discovery, not of sector, so all of it is searched for the
   // smallest match. The sum is taken in 64 bits so that a request reaching the top of the range
   // does not wrap.
   int64_t best = -1;
   for (uint32_t i = 0; i < d->numTracked; i++) {
      uint32_t s = d->tracked[i];
      if (s >= first && (uint64_t)s < (uint64_t)first + count && (best < 0 || s < best)) {
         best = s;
      }
   }
   return best;
}

} // namespace

bool
SafeRawDiskStartTracking(SafeRawDiskDesc *d)
{
   d->numTracked = 0;
   // Just sector 0 is known at this point; the other boot records turn up as the guest reads the
   // chain.
   if (!AddTracked(d, 0)) {
      Msg_Append("msg.saferawdisk.nem", "Not enough memory.\n\n");
      return FALSE;
   }
   return TRUE;
}

// Splits the request at its first tracked sector. For sectors 10 to 17 with 12 tracked, 10 and 11
// come from the parent, 12 from its record, and 13 to 17 are handled by a further call.
DiskStatus
SafeRawDiskReadBR(Disk *disk, uint32_t first, uint32_t count, uint8_t *buf)
{
   SafeRawDiskDesc *d = (SafeRawDiskDesc *)disk->priv;
   int64_t s = FirstTracked(d, first, count);
   if (s < 0) {
      return count == 0 ? DISKSTATUS_SUCCESS : disk->parent->read(disk->parent, first, count, buf);
   }
   uint32_t before = (uint32_t)s - first;
   if (before > 0) {
      DiskStatus st = SafeRawDiskReadBR(disk, first, before, buf);
      if (st != DISKSTATUS_SUCCESS) {
         return st;
      }
   }
   SafeRawDiskBootRecord *b = FindRecord(d, (uint32_t)s);
   if (b == nullptr) {
      BUG_TAG(SAFERAWDISK_TAG, 0);
   }
   if (b->state == 0) {
      // The state stays 0 if this fails, so a later read tries the device again.
      DiskStatus st = disk->parent->read(disk->parent, (uint32_t)s, 1, b->data);
      if (st != DISKSTATUS_SUCCESS) {
         return st;
      }
      b->state = 1;
      // Done once per record, before the copy to the guest. A record in state 2 skips this, so the
      // guest gets back exactly what it wrote.
      SafeRawDiskHidePartitions(d, b);
   }
   memcpy(buf + (size_t)before * DISK_SECTOR_SIZE, b->data, DISK_SECTOR_SIZE);
   uint32_t after = count - before - 1;
   if (after == 0) {
      return DISKSTATUS_SUCCESS;
   }
   // The tracked sectors are searched again here, so a boot record discovered just now is caught
   // even when it lies in the same request.
   return SafeRawDiskReadBR(disk, (uint32_t)s + 1, after,
                            buf + (size_t)(before + 1) * DISK_SECTOR_SIZE);
}

DiskStatus
SafeRawDiskWriteBR(Disk *disk, uint32_t first, uint32_t count, const uint8_t *buf)
{
   SafeRawDiskDesc *d = (SafeRawDiskDesc *)disk->priv;
   int64_t s = FirstTracked(d, first, count);
   // No tracked sector is left in this part, so it is the one place where data reaches the device.
   if (s < 0) {
      return count == 0 ? DISKSTATUS_SUCCESS
                        : disk->parent->write(disk->parent, first, count, (void *)buf);
   }
   uint32_t before = (uint32_t)s - first;
   if (before > 0) {
      DiskStatus st = SafeRawDiskWriteBR(disk, first, before, buf);
      if (st != DISKSTATUS_SUCCESS) {
         return st;
      }
   }
   SafeRawDiskBootRecord *b = FindRecord(d, (uint32_t)s);
   if (b == nullptr) {
      BUG_TAG(SAFERAWDISK_TAG, 0);
   }
   memcpy(b->data, buf + (size_t)before * DISK_SECTOR_SIZE, DISK_SECTOR_SIZE);
   // Marks the copy as the guest's own, which stops a later read from replacing it with the
   // device's sector. The data lasts as long as the description and is freed with it.
   b->state = 2;
   Warning("SafeRawDiskWriteBR block %d\n", (int)s);
   uint32_t after = count - before - 1;
   if (after == 0) {
      return DISKSTATUS_SUCCESS;
   }
   return SafeRawDiskWriteBR(disk, (uint32_t)s + 1, after,
                             buf + (size_t)(before + 1) * DISK_SECTOR_SIZE);
}
