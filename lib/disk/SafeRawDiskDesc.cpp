/*
 * SafeRawDiskDesc.cpp --
 *
 *    Safe raw disk descriptions: reading and writing the description file,
 *    making one from a device's partition table, checking a file against
 *    its device, clipping the extended-partition hole and finishing a
 *    description for use.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "lib/config/Config.h"
#include "lib/disk/Partition.h"
#include "lib/disk/SafeRawDisk.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Turns description files and partition tables into sorted lists of half-open sector ranges.
// SafeRawDisk_GetDeviceInfo makes a list from a device, and SafeRawDisk_WriteDesc clips its
// extended hole, writes it out and finishes it for use. On the way back, SafeRawDisk_CheckMatch
// parses the file, compares it range by range with the device as it is now, and then finishes it.
// Finishing comes last in both directions, because it merges ranges and fills gaps and so loses
// the one-to-one match with partitions. Errors leave a pending message, and the caller frees the
// descriptions it is given.
enum { LINE_SIZE = 256, MAX_SKIPPED_LINES = 1000 };
const uint32_t kLastSectorEnd = 0xFFFFFFFFu; // ranges cover sectors 0 to 0xFFFFFFFE

// Indexed by the access values, so the order must follow SAFERAWDISK_NO_ACCESS, SAFERAWDISK_RDONLY
// and SAFERAWDISK_ACCESS.
const char *kAccessWords[] = {"NO_ACCESS", "RDONLY", "ACCESS"};

void
TooManyRanges(void)
{
   Msg_Append("msg.saferawdisk.range.tooMany", "Too many ranges in a safe raw disk.\n\n");
}

// Appends without sorting or checking for overlap, which is left to the callers. When the list is
// full it changes nothing and leaves a message.
bool
AddRange(SafeRawDiskDesc *d, uint32_t start, uint32_t end, uint32_t access, const char *typeName,
         bool hole)
{
   if (d->numRanges >= SAFERAWDISK_MAX_RANGES) {
      TooManyRanges();
      return FALSE;
   }
   SafeRawDiskRange *r = &d->ranges[d->numRanges++];
   r->start = start;
   r->end = end;
   r->access = access;
   // The range gets its own copy, so the caller keeps ownership of the name it passed in.
   r->typeName = typeName != nullptr ? strdup(typeName) : nullptr;
   r->hole = hole;
   return TRUE;
}

void
FreeRanges(SafeRawDiskDesc *d)
{
   for (uint32_t i = 0; i < d->numRanges; i++) {
      free(d->ranges[i].typeName);
      d->ranges[i].typeName = nullptr;
   }
   d->numRanges = 0;
}

// Being stable, it keeps ranges with the same start in the order in which they were added.
void
SortRanges(SafeRawDiskDesc *d)
{
   std::stable_sort(
      d->ranges, d->ranges + d->numRanges,
      [](const SafeRawDiskRange &a, const SafeRawDiskRange &b) { return a.start < b.start; });
}

/* Range b overlaps a: it starts inside a and leaves it, or a is no hole. */
bool
RangeOverlaps(const SafeRawDiskRange &a, const SafeRawDiskRange &b)
{
   // One-sided, so callers test both orders. A logical partition [1063, 2000) inside the hole
   // [1000, 5000) is no overlap, while [4000, 6000) leaves the hole and is one.
   return b.start >= a.start && b.start < a.end && (b.end > a.end || !a.hole);
}

/* A sector number as the file writes it: signed 32-bit. */
bool
ParseSector(const char **pp, uint32_t *out)
{
   char *endp;
   // strtoll sets errno on failure but does not clear it on success, so an old value would look
   // like an error.
   errno = 0;
   long long v = strtoll(*pp, &endp, 10);
   // Sectors from 2147483648 up must appear as negative numbers: -2 is read as 0xFFFFFFFE, the
   // highest sector a range can hold.
   if (endp == *pp || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
      return FALSE;
   }
   *out = (uint32_t)(int32_t)v;
   *pp = endp;
   return TRUE;
}

/* The device's size in sectors, capped to the sectors ranges can cover; 0 when unknown. */
uint32_t
DeviceSectors(int fd)
{
   const unsigned long kBlkGetSize = 0x1260; // block device size in 512-byte sectors
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return 0;
   }
   uint64_t sectors = 0;
   // A block device reports no useful size through fstat, so it is asked directly. A regular file
   // standing in for a device is measured by its length, and other file types stay at 0.
   if (S_ISBLK(st.st_mode)) {
      unsigned long n = 0;
      if (ioctl(fd, kBlkGetSize, &n) != 0) {
         return 0;
      }
      sectors = n;
   } else if (S_ISREG(st.st_mode)) {
      sectors = (uint64_t)st.st_size / DISK_SECTOR_SIZE;
   }
   return (uint32_t)std::min<uint64_t>(sectors, kLastSectorEnd);
}

/* "WORD first last": 1 a range, 0 another line, -1 malformed. */
int
ParseRangeLine(const char *line, uint32_t *access, uint32_t *first, uint32_t *last)
{
   // The words are matched at the start of the line and must be followed by a blank, so a longer
   // word with the same beginning is not taken for a range.
   for (uint32_t a = 0; a < 3; a++) {
      size_t n = strlen(kAccessWords[a]);
      if (strncmp(line, kAccessWords[a], n) == 0 && (line[n] == ' ' || line[n] == '\t')) {
         const char *p = line + n;
         if (!ParseSector(&p, first) || !ParseSector(&p, last)) {
            return -1;
         }
         while (*p == ' ' || *p == '\t') {
            p++;
         }
         // Text after the second number makes the line malformed instead of being ignored.
         if (*p != '\0') {
            return -1;
         }
         *access = a;
         return 1;
      }
   }
   return 0;
}

SafeRawDiskDesc *
NewDesc(void)
{
   // Zeroed memory is a valid empty description: no ranges, no records, tracking off and the
   // action set to ask.
   return (SafeRawDiskDesc *)calloc(1, sizeof(SafeRawDiskDesc));
}

} // namespace

// Accepts null, which lets callers release results without testing them first.
void
SafeRawDisk_FreeDesc(SafeRawDiskDesc *desc)
{
   if (desc == nullptr) {
      return;
   }
   FreeRanges(desc);
   for (SafeRawDiskBootRecord *b = desc->records; b != nullptr;) {
      SafeRawDiskBootRecord *next = b->next;
      free(b);
      b = next;
   }
   free(desc);
}

// Fills d as it goes and does not clean up on failure, so the caller must free d whatever the
// result. The ranges stay in file order. Content that does not look like a description gives 0
// without a message, while a recognised but unusable one gives -1 with a message.
int
SafeRawDiskParse(const char *path, SafeRawDiskDesc *d)
{
   FILE *f = fopen(path, "r");
   if (f == nullptr) {
      Msg_Append("msg.saferawdisk.file.openRead",
                 "Unable to open the safe raw disk \"%s\" for reading.\n\n", path);
      return -1;
   }
   char line[LINE_SIZE];
   int skipped = 0;
   int result = 1;
   bool haveDevice = FALSE;
   for (;;) {
      int r = Util_ReadLine(f, line, sizeof line);
      if (r == 0) {
         break;
      }
      // A zero byte inside the line makes strlen stop short of the length that was read, which is
      // how binary files are recognised early.
      if (r < 0 || strlen(line) != (size_t)(r - 1)) {
         result = 0; // too long, or binary data
         break;
      }
      if (line[0] == '\0' || line[0] == '#') {
         // Counts blank and comment lines over the whole file, so a large text file of another
         // sort is given up at its 1001st such line.
         if (++skipped > MAX_SKIPPED_LINES) {
            result = 0;
            break;
         }
         continue;
      }
      if (strncmp(line, "DEVICE", 6) == 0 && (line[6] == ' ' || line[6] == '\t')) {
         char word[LINE_SIZE];
         // The width leaves room for the terminator in the buffer. The name ends at the first
         // blank, and what follows it is not looked at.
         if (sscanf(line + 6, "%255s", word) != 1) {
            result = 0;
            break;
         }
         // The field holds 63 characters and a terminator. This is an error and not a mismatch of
         // format, because the line was recognised.
         if (strlen(word) >= SAFERAWDISK_DEVICE_SIZE) {
            Msg_Append("msg.saferawdisk.deviceTooLong",
                       "The raw disk device specified in the\nsafe raw disk %s is too long.\n",
                       path);
            result = -1;
            break;
         }
         memcpy(d->device, word, strlen(word) + 1);
         haveDevice = TRUE;
         continue;
      }
      uint32_t access, first, last;
      int k = ParseRangeLine(line, &access, &first, &last);
      if (k <= 0) {
         result = 0;
         break;
      }
      // The file gives the last sector inclusively, the list keeps the sector after it: "ACCESS 63
      // 1062" becomes [63, 1063).
      if (!AddRange(d, first, last + 1, access, nullptr, FALSE)) {
         result = -1;
         break;
      }
   }
   fclose(f);
   if (result != 1) {
      return result;
   }
   if (!haveDevice) {
      Msg_Append("msg.saferawdisk.device.required",
                 "The safe raw disk %s does not\nspecify a raw disk device.\n\n", path);
      return -1;
   }
   if (d->numRanges == 0) {
      Msg_Append("msg.saferawdisk.range.required",
                 "The safe raw disk %s should contain\nat least one 'ACCESS' or 'RDONLY' sector "
                 "range.\n",
                 path);
      return -1;
   }
   for (uint32_t i = 0; i < d->numRanges; i++) {
      const SafeRawDiskRange &r = d->ranges[i];
      // Also catches a last sector of -1, whose increment wraps to an end of 0.
      if (r.end <= r.start) {
         Msg_Append("msg.saferawdisk.range.invalid",
                    "The range of sectors [%u ; %u]\nspecified in the safe raw disk %s\nis "
                    "invalid: the end sector must be greater than\nor equal to the start "
                    "sector.\n",
                    r.start, r.end - 1, path);
         return -1;
      }
   }
   int a, b;
   // Only ranges with different rights are refused here; overlapping ranges with the same rights
   // are merged later by SafeRawDiskFinish.
   if (!SafeRawDisk_FindOverlap(d, &a, &b)) {
      Msg_Append("msg.saferawdisk.range.overlap",
                 "The ranges [%u ; %u] and [%u ; %u]\nspecified in the safe raw disk %s\n"
                 "overlap and have conflicting access rights.\n",
                 d->ranges[a].start, d->ranges[a].end - 1, d->ranges[b].start, d->ranges[b].end - 1,
                 path);
      return -1;
   }
   return 1;
}

// Returns TRUE when there is no conflict. The two positions are set just when it returns FALSE,
// and they index the list in its present order.
bool
SafeRawDisk_FindOverlap(const SafeRawDiskDesc *d, int *first, int *second)
{
   for (uint32_t i = 0; i < d->numRanges; i++) {
      for (uint32_t j = i + 1; j < d->numRanges; j++) {
         const SafeRawDiskRange &a = d->ranges[i];
         const SafeRawDiskRange &b = d->ranges[j];
         if (a.access != b.access && (RangeOverlaps(a, b) || RangeOverlaps(b, a))) {
            *first = (int)i;
            *second = (int)j;
            return FALSE;
         }
      }
   }
   return TRUE;
}

// Describes the device as it is now, each partition read-only until someone assigns rights. The
// extended partition stays one range over its logical partitions, marked as a hole, until
// SafeRawDiskClipHole is called. Returns null with a pending message on failure; otherwise the
// caller owns the result.
SafeRawDiskDesc *
SafeRawDisk_GetDeviceInfo(const char *device)
{
   FileIOHandle fd;
   FileIOResult r = FileIO_Open(&fd, device, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("saferawdisk.getinfo.open", "Unable to open the \"%s\" device: %s\n", device,
                 r == FILEIO_ERROR ? Msg_StrError(errno) : FileIO_MsgError(r));
      return nullptr;
   }
   int fdValue = fd;
   // Partition tables are outside input: no range may reach past the device.
   uint32_t deviceEnd = DeviceSectors(fdValue);
   // An unknown size must not reject all partitions, so the limit falls back to the highest end a
   // range can have.
   if (deviceEnd == 0) {
      deviceEnd = kLastSectorEnd;
   }
   bool scanned = Partition_Scan(FdReader, &fdValue);
   // The scan has its results by now, so the device is closed before any of the failure returns
   // below.
   FileIO_Close(fd);
   if (!scanned) {
      Msg_Append("saferawdisk.getinfo.partitionscan",
                 "Unable to scan the partitions on the %s device.\n", device);
      return nullptr;
   }
   if (strlen(device) >= SAFERAWDISK_DEVICE_SIZE) {
      Msg_Append("saferawdisk.getinfo.deviceTooLong", "The device name %s is too long.\n", device);
      return nullptr;
   }
   SafeRawDiskDesc *d = NewDesc();
   if (d == nullptr) {
      Msg_Append("saferawdisk.getinfo.calloc", "Unable to allocate memory.\n");
      return nullptr;
   }
   memcpy(d->device, device, strlen(device) + 1);
   uint64_t lowest = kLastSectorEnd;
   for (int i = 0; i < Partition_Count(); i++) {
      const PartitionEntry *e = Partition_Get(i);
      if (e->tableKind != PARTITION_TABLE_BIOS) {
         continue;
      }
      // An empty partition would make a range with its end equal to its start, so the whole table
      // is refused.
      if (e->numSectors == 0) {
         Msg_Append("saferawdisk.getinfo.partition",
                    "Bad partition table: A partition is smaller than a disk sector !\n");
         SafeRawDisk_FreeDesc(d);
         return nullptr;
      }
      if (e->start >= deviceEnd) {
         Log("SafeRawDisk: partition at sector %u lies past the end of %s (%u sectors)\n", e->start,
             device, deviceEnd);
         continue;
      }
      // Added in 64 bits so that the sum cannot wrap. On a device of 10000 sectors, a partition at
      // 9000 with 2000 sectors is cut to [9000, 10000).
      uint64_t end = std::min<uint64_t>((uint64_t)e->start + e->numSectors, deviceEnd);
      bool hole = e->typeId == 0x05 || e->typeId == 0x0F || e->typeId == 0x85;
      if (!AddRange(d, e->start, (uint32_t)std::min<uint64_t>(end, kLastSectorEnd),
                    SAFERAWDISK_RDONLY, Partition_TypeName(PARTITION_TABLE_BIOS, e->typeId),
                    hole)) {
         SafeRawDisk_FreeDesc(d);
         return nullptr;
      }
      lowest = std::min<uint64_t>(lowest, e->start);
   }
   // Without any usable partition the first range takes in the whole device. Otherwise it runs
   // from sector 0 to the lowest partition, and it is left out if a partition starts at 0.
   lowest = std::min<uint64_t>(lowest, deviceEnd);
   if (lowest != 0 && !AddRange(d, 0, (uint32_t)lowest, SAFERAWDISK_RDONLY, "MBR", FALSE)) {
      SafeRawDisk_FreeDesc(d);
      return nullptr;
   }
   SortRanges(d);
   return d;
}

// Sweeps a cursor through the hole and keeps what lies between the other ranges. With the hole
// [1000, 5000) and partitions [1063, 2000) and [2063, 5000), the pieces are [1000, 1063) and
// [2000, 2063). On FALSE the hole is gone and just the pieces that fitted are in the list.
bool
SafeRawDiskClipHole(SafeRawDiskDesc *d)
{
   // The sweep moves forward only, so the other ranges must come in order of their start.
   SortRanges(d);
   uint32_t h = 0;
   while (h < d->numRanges && !d->ranges[h].hole) {
      h++;
   }
   if (h == d->numRanges) {
      return TRUE;
   }
   SafeRawDiskRange hole = d->ranges[h];
   // The hole is taken out first so that it does not cover itself in the sweep. Its type name now
   // belongs to the local copy.
   memmove(&d->ranges[h], &d->ranges[h + 1], (d->numRanges - h - 1) * sizeof d->ranges[0]);
   d->numRanges--;
   uint32_t pieces[SAFERAWDISK_MAX_RANGES][2];
   uint32_t n = 0;
   uint64_t cursor = hole.start;
   for (uint32_t i = 0; i < d->numRanges && cursor < hole.end; i++) {
      const SafeRawDiskRange &r = d->ranges[i];
      if (r.end <= cursor || r.start >= hole.end) {
         continue;
      }
      if (r.start > cursor && n < SAFERAWDISK_MAX_RANGES) {
         pieces[n][0] = (uint32_t)cursor;
         pieces[n][1] = r.start;
         n++;
      }
      // Takes the larger value because a range may end before one already passed, and the cursor
      // must not move back.
      cursor = std::max<uint64_t>(cursor, r.end);
   }
   if (cursor < hole.end && n < SAFERAWDISK_MAX_RANGES) {
      pieces[n][0] = (uint32_t)cursor;
      pieces[n][1] = hole.end;
      n++;
   }
   bool ok = TRUE;
   for (uint32_t i = 0; i < n && ok; i++) {
      // Each piece is again marked as a hole and copies the name and the rights, so the original
      // name can be freed afterwards.
      ok = AddRange(d, pieces[i][0], pieces[i][1], hole.access, hole.typeName, TRUE);
   }
   free(hole.typeName);
   SortRanges(d);
   return ok;
}

// Brings the list into the form that the access check relies on: sorted, without gaps from sector
// 0 to 0xFFFFFFFE, and with touching ranges of equal rights joined. For [63, 1000) and [2000,
// 3000) it adds [0, 63), [1000, 2000) and one from 3000 to the end.
bool
SafeRawDiskFinish(SafeRawDiskDesc *d)
{
   SafeRawDiskDesc saved;
   // A plain copy that shares the type names. Restoring it works because nothing is freed before
   // the last point where the list can overflow, and the added ranges carry no names.
   memcpy(&saved, d, sizeof saved);
   SortRanges(d);
   /* No-access ranges over every sector that no range covers. */
   uint32_t count = d->numRanges;
   uint64_t cursor = 0;
   bool ok = TRUE;
   // Runs over the original count, as the new ranges are appended behind it and are sorted in
   // afterwards.
   for (uint32_t i = 0; i < count && ok; i++) {
      const SafeRawDiskRange r = d->ranges[i];
      if (r.start > cursor) {
         ok = d->numRanges < SAFERAWDISK_MAX_RANGES;
         if (ok) {
            d->ranges[d->numRanges++] = {(uint32_t)cursor, r.start, SAFERAWDISK_NO_ACCESS, nullptr,
                                         FALSE};
         }
      }
      cursor = std::max<uint64_t>(cursor, r.end);
   }
   if (ok && cursor < kLastSectorEnd) {
      ok = d->numRanges < SAFERAWDISK_MAX_RANGES;
      if (ok) {
         d->ranges[d->numRanges++] = {(uint32_t)cursor, kLastSectorEnd, SAFERAWDISK_NO_ACCESS,
                                      nullptr, FALSE};
      }
   }
   if (!ok) {
      TooManyRanges();
      memcpy(d, &saved, sizeof saved);
      return FALSE;
   }
   SortRanges(d);
   /* Merge neighbours of the same access that touch or overlap. */
   uint32_t out = 0;
   for (uint32_t i = 0; i < d->numRanges; i++) {
      SafeRawDiskRange &r = d->ranges[i];
      // Read-only [0, 63) and [63, 1000) become [0, 1000). The first range keeps its name, and the
      // larger end wins when one lies inside the other.
      if (out > 0 && d->ranges[out - 1].access == r.access && r.start <= d->ranges[out - 1].end) {
         SafeRawDiskRange &m = d->ranges[out - 1];
         m.end = std::max(m.end, r.end);
         free(r.typeName);
         r.typeName = nullptr;
         continue;
      }
      // Moves the range down together with its name. Slots from numRanges on may still hold old
      // pointers, but the free stops at numRanges, so each name is released once.
      d->ranges[out++] = r;
   }
   d->numRanges = out;
   // Tracking is off unless configured. If it cannot start, the ranges are already finished, but
   // the caller still sees a failure.
   if (Config_GetBool(FALSE, "hard-disk.enableIBR") && !SafeRawDiskStartTracking(d)) {
      return FALSE;
   }
   // A description starts out with no remembered answer, so the first refused access is put to the
   // user.
   d->action = SAFERAWDISK_ASK;
   return TRUE;
}

bool
SafeRawDisk_WriteDesc(const char *path, SafeRawDiskDesc *d)
{
   // The file must list the hole in pieces, because SafeRawDisk_CheckMatch compares it with a
   // clipped copy of the device's ranges.
   if (!SafeRawDiskClipHole(d)) {
      return FALSE;
   }
   FILE *f = fopen(path, "w");
   if (f == nullptr) {
      Msg_Append("msg.saferawdisk.file.openWrite",
                 "Unable to open the safe raw disk \"%s\" for writing.\n", path);
      return FALSE;
   }
   bool ok = fprintf(f, "DEVICE %s\n\n", d->device) > 0;
   for (uint32_t i = 0; i < d->numRanges && ok; i++) {
      const SafeRawDiskRange &r = d->ranges[i];
      if (r.hole) {
         // The parser skips lines starting with #, so this is for human readers; the hole mark
         // itself is not read back.
         ok = fprintf(f, "# Extended partition hole\n") > 0;
      } else if (r.typeName != nullptr) {
         ok = fprintf(f, "# Partition type: %s\n", r.typeName) > 0;
      }
      // Written as signed numbers with the last sector included, the form that ParseSector and the
      // parser expect. A right outside the known values is written as no access.
      ok = ok && fprintf(f, "%s %d %d\n", kAccessWords[r.access <= 2 ? r.access : 0],
                         (int32_t)r.start, (int32_t)(r.end - 1)) > 0;
   }
   // Buffered output may fail only at this point, so the result of the close counts as part of the
   // write.
   if (fclose(f) != 0) {
      ok = FALSE;
   }
   if (!ok) {
      Msg_Append("msg.saferawdisk.file.write", "Unable to write in the safe raw disk %s.\n", path);
      return FALSE;
   }
   // Runs after the writing so that the file keeps one line per partition, while d becomes ready
   // for use.
   return SafeRawDiskFinish(d);
}

// Returns 0 with the outputs set, -1 if the file is no description, or -2 for other failures. On
// failure both outputs stay null. On success *desc is finished for use, and *current is the
// unclipped device list with the file's rights, or null when matching is switched off. The caller
// frees both.
int
SafeRawDisk_CheckMatch(const char *path, SafeRawDiskDesc **current, SafeRawDiskDesc **desc)
{
   *current = nullptr;
   *desc = nullptr;
   SafeRawDiskDesc *file = NewDesc();
   if (file == nullptr) {
      Msg_Append("msg.saferawdisk.nem", "Not enough memory.\n\n");
      return -2;
   }
   int pr = SafeRawDiskParse(path, file);
   if (pr <= 0) {
      SafeRawDisk_FreeDesc(file);
      return pr == 0 ? -1 : -2;
   }
   // Both lists must be in order of start, since they are compared position by position.
   SortRanges(file);
   SafeRawDiskDesc *now = nullptr;
   if (Config_GetBool(TRUE, "saferawdisk.mustMatch")) {
      now = SafeRawDisk_GetDeviceInfo(file->device);
      // The device is read a second time because clipping changes a description in place, and the
      // unclipped one is still needed for the caller.
      SafeRawDiskDesc *clipped = now != nullptr ? SafeRawDisk_GetDeviceInfo(file->device) : nullptr;
      // The counts are compared before the ranges, which keeps the loop below within both lists.
      // Each step is skipped once an earlier one has failed.
      bool match = clipped != nullptr && SafeRawDiskClipHole(clipped) &&
                   clipped->numRanges == file->numRanges;
      for (uint32_t i = 0; match && i < file->numRanges; i++) {
         match = clipped->ranges[i].start == file->ranges[i].start &&
                 clipped->ranges[i].end == file->ranges[i].end;
      }
      /* Take the file's rights over; the hole's pieces must agree on one. */
      for (uint32_t i = 0; match && now != nullptr && i < now->numRanges; i++) {
         SafeRawDiskRange &r = now->ranges[i];
         bool found = FALSE;
         for (uint32_t j = 0; j < clipped->numRanges && match; j++) {
            const SafeRawDiskRange &c = clipped->ranges[j];
            // The device's hole stands for all of its pieces, so any piece inside it matches.
            // Other ranges need exactly the same bounds.
            bool same = r.hole ? (c.hole && c.start >= r.start && c.end <= r.end)
                               : (!c.hole && c.start == r.start && c.end == r.end);
            if (!same) {
               continue;
            }
            // The hole is one range with one right. If the file gives [1000, 1063) read-only and
            // [2000, 2063) read/write, no single right fits and the match fails.
            if (found && r.access != file->ranges[j].access) {
               match = FALSE;
            }
            // Position j means the same sectors in both lists, as the comparison above has shown,
            // so the right can be taken from the file directly.
            r.access = file->ranges[j].access;
            found = TRUE;
         }
      }
      if (!match) {
         // If the device could not be read, that failure has left its own message, and a mismatch
         // would be the wrong thing to report.
         if (now != nullptr && clipped != nullptr) {
            Msg_Append("msg.saferawdisk.match",
                       "The partition information in the safe raw disk\n\"%s\" doesn't match "
                       "the partition information\nof the raw disk device it specifies.\n",
                       path);
         }
         SafeRawDisk_FreeDesc(clipped);
         SafeRawDisk_FreeDesc(now);
         SafeRawDisk_FreeDesc(file);
         return -2;
      }
      SafeRawDisk_FreeDesc(clipped);
   }
   // Comes after the comparison, because the added gaps and merged ranges would no longer line up
   // with the device's partitions.
   if (!SafeRawDiskFinish(file)) {
      SafeRawDisk_FreeDesc(now);
      SafeRawDisk_FreeDesc(file);
      return -2;
   }
   *current = now;
   *desc = file;
   return 0;
}
