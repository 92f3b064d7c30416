/*
 * Partition.cpp --
 *
 *    The partition table scanner.  The tables come from disks the user
 *    does not control, so every link and count read from them is bounded:
 *    the extended chain may not revisit a sector or grow without end,
 *    sector numbers that do not fit in 32 bits are refused, and a BSD
 *    label is read only as far as its sector holds entries.  Messages of
 *    the scan go to standard error.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/disk/Partition.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Msg.h"

namespace {

// Collects the partitions of a disk into one global list, reading sectors through a function the
// caller supplies, and answers lookups, type names and a printed listing from that list.
// Partition_Scan empties the list and starts at sector 0; ScanSector then calls itself along the
// extended chain and hands BSD slices to ScanBSDLabel, and both record what they find through Add.
// A failure at any depth ends the whole scan with FALSE but leaves the entries found so far in the
// list. The lookups return pointers into the list, so their contents last only until the next
// scan. FdReader is a reader for an open descriptor.
enum {
   SECTOR_SIZE = 512,
   PT_OFFSET = 446,
   PT_ENTRY_SIZE = 16,
   PT_SLOTS = 4,
   BSD_MAGIC_OFFSET2 = 132,
   BSD_COUNT_OFFSET = 138,
   BSD_ENTRIES_OFFSET = 148,
   BSD_ENTRY_SIZE = 16,
   // 512 - 148 leaves 364 bytes, room for 22 whole entries of 16 bytes; the last one ends at byte
   // 500.
   BSD_MAX_ENTRIES = (SECTOR_SIZE - BSD_ENTRIES_OFFSET) / BSD_ENTRY_SIZE, // 22
   MAX_CHAIN = 128, // extended boot records followed at most
};

const uint32_t kBSDMagic = 0x82564557;

PartitionEntry gList[LOOP_SRV_MAX_PARTITIONS];
// Only the first gCount entries of gList are valid.
int gCount;

// One record for the whole scan, passed down through the recursion so that numbering and loop
// detection cover the full chain.
struct ScanState {
   PartitionReader reader;
   void *context;
   // Shared by logical partitions and BSD label entries, so the two kinds draw from one run of
   // numbers in the order they are met.
   int32_t nextLogical;
   // The extra element is for the master boot record, which is entered here as well.
   uint32_t visited[MAX_CHAIN + 1]; // sectors of the partition sectors read
   int numVisited;
};

struct TypeName {
   uint32_t id;
   const char *name;
};

// Not strictly sorted by id (0xF4 comes before 0xF2), so it has to be searched from front to back.
const TypeName kBIOSTypes[] = {
   {0x00, "Empty"},
   {0x01, "FAT12"},
   {0x02, "XENIX root"},
   {0x03, "XENIX usr"},
   {0x04, "FAT16 <32M"},
   {0x05, "Extended"},
   {0x06, "FAT16"},
   {0x07, "HPFS/NTFS"},
   {0x08, "AIX"},
   {0x09, "AIX bootable"},
   {0x0A, "OS/2 Boot Manager"},
   {0x0B, "Win95 FAT32"},
   {0x0C, "Win95 FAT32 (LBA)"},
   {0x0E, "Win95 FAT16 (LBA)"},
   {0x0F, "Win95 Ext'd (LBA)"},
   {0x10, "OPUS"},
   {0x11, "Hidden FAT12"},
   {0x12, "Compaq diagnostics"},
   {0x14, "Hidden FAT16 <32M"},
   {0x16, "Hidden FAT16"},
   {0x17, "Hidden HPFS/NTFS"},
   {0x18, "AST Windows swapfile"},
   {0x24, "NEC DOS"},
   {0x3C, "PartitionMagic recovery"},
   {0x40, "Venix 80286"},
   {0x41, "PPC PReP Boot"},
   {0x42, "SFS"},
   {0x4D, "QNX4.x"},
   {0x4E, "QNX4.x 2nd part"},
   {0x4F, "QNX4.x 3rd part"},
   {0x50, "OnTrack DM"},
   {0x51, "OnTrack DM6 Aux1"},
   {0x52, "CP/M"},
   {0x53, "OnTrack DM6 Aux3"},
   {0x54, "OnTrackDM6"},
   {0x55, "EZ-Drive"},
   {0x56, "Golden Bow"},
   {0x5C, "Priam Edisk"},
   {0x61, "SpeedStor"},
   {0x63, "GNU HURD or SysV"},
   {0x64, "Novell Netware 286"},
   {0x65, "Novell Netware 386"},
   {0x70, "DiskSecure Multi-Boot"},
   {0x75, "PC/IX"},
   {0x80, "Old Minix"},
   {0x81, "Minix / old Linux"},
   {0x82, "Linux swap"},
   {0x83, "Linux"},
   {0x84, "OS/2 hidden C: drive"},
   {0x85, "Linux extended"},
   {0x86, "NTFS volume set"},
   {0x87, "NTFS volume set"},
   {0x93, "Amoeba"},
   {0x94, "Amoeba BBT"},
   {0xA0, "IBM Thinkpad hibernation"},
   {0xA5, "BSD/386"},
   {0xA6, "OpenBSD"},
   {0xA7, "NeXTSTEP"},
   {0xB7, "BSDI fs"},
   {0xB8, "BSDI swap"},
   {0xC1, "DRDOS/sec (FAT-12)"},
   {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
   {0xC6, "DRDOS/sec (FAT-16)"},
   {0xC7, "Syrinx"},
   {0xDB, "CP/M / CTOS / ..."},
   {0xE1, "DOS access"},
   {0xE3, "DOS R/O"},
   {0xE4, "SpeedStor"},
   {0xEB, "BeOS fs"},
   {0xF1, "SpeedStor"},
   {0xF4, "SpeedStor"},
   {0xF2, "DOS secondary"},
   {0xFE, "LANstep"},
   {0xFF, "BBT"},
};
static_assert(sizeof kBIOSTypes / sizeof kBIOSTypes[0] == 74, "74 BIOS type names");

const TypeName kBSDTypes[] = {
   {0, "Empty"},    {1, "Swap"},   {2, "Version 6"}, {3, "Version 7"},
   {4, "System V"}, {5, "4.1BSD"}, {6, "Version 8"}, {7, "4.2BSD"},
   {8, "MSDOS"},    {9, "4.4LFS"}, {10, "Unknown"},  {11, "HPFS"},
   {12, "ISO9660"}, {13, "Boot"},  {14, "Vinum"},    {17, "Linux"},
};
static_assert(sizeof kBSDTypes / sizeof kBSDTypes[0] == 16, "16 BSD type names");

enum TypeClass { CLASS_EMPTY, CLASS_EXTENDED, CLASS_BSD_SLICE, CLASS_DATA };

// Decides how ScanSector treats an entry: skip it, follow it as a chain, read a label inside it,
// or just record it. A type not listed here counts as data, so unknown types still show up in the
// list.
TypeClass
Classify(uint8_t type)
{
   switch (type) {
   case 0x00:
      return CLASS_EMPTY;
   case 0x05:
   case 0x0F:
   case 0x85:
      return CLASS_EXTENDED;
   case 0xA5:
   case 0xA6:
   case 0xA9:
   case 0xB7:
      return CLASS_BSD_SLICE;
   default:
      return CLASS_DATA;
   }
}

// Reads a little-endian value byte by byte, which works at any alignment and on any host; the
// bytes 00 08 00 00 give 2048. Each byte is widened before the shift, since a top byte of 0x80 or
// more would not fit a signed int after shifting by 24.
inline uint32_t
Get32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint16_t
Get16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}

// Appends one entry, or fails when the list is full, which makes the callers stop the scan.
// Container is 1 for entries that hold other partitions, namely extended partitions and BSD
// slices, and 0 for the rest.
bool
Add(int32_t number, uint32_t container, uint32_t kind, uint32_t type, uint32_t start,
    uint32_t count)
{
   if (gCount >= LOOP_SRV_MAX_PARTITIONS) {
      fprintf(stderr, "Not enough room to store the partition table. Note to developers: "
                      "Increase LOOP_SRV_MAX_PARTITIONS\n");
      return FALSE;
   }
   gList[gCount++] = {number, container, kind, type, start, count};
   return TRUE;
}

/* A sector number that must fit in 32 bits to be read or recorded. */
bool
SectorFits(uint64_t sector, const char *what)
{
   if (sector <= UINT32_MAX) {
      return TRUE;
   }
   fprintf(stderr, "The partition table has a bad format: %s lies beyond sector %u\n", what,
           UINT32_MAX);
   return FALSE;
}

// Records the partitions of the BSD label, which sits in the second sector of the slice. The slice
// itself has already been added by ScanSector.
bool
ScanBSDLabel(ScanState *s, uint32_t sliceStart)
{
   // The sum is made in 64 bits; in 32 bits a slice at the last sector number would wrap round to
   // sector 0.
   if (!SectorFits((uint64_t)sliceStart + 1, "a BSD disklabel")) {
      return FALSE;
   }
   uint8_t label[SECTOR_SIZE];
   if (!s->reader(s->context, sliceStart + 1, 1, label)) {
      return FALSE;
   }
   // The label carries its magic number twice, at bytes 0 and 132, and both must match before its
   // count is used.
   if (Get32(label) != kBSDMagic || Get32(label + BSD_MAGIC_OFFSET2) != kBSDMagic) {
      fprintf(stderr, "Invalid slice magic number\n");
      return FALSE;
   }
   unsigned count = Get16(label + BSD_COUNT_OFFSET);
   if (count > BSD_MAX_ENTRIES) {
      fprintf(stderr,
              "The BSD disklabel at sector %u lists %u partitions; only the %d that "
              "fit in its sector are read\n",
              sliceStart + 1, count, (int)BSD_MAX_ENTRIES);
      count = BSD_MAX_ENTRIES;
   }
   for (unsigned i = 0; i < count; i++) {
      const uint8_t *e = label + BSD_ENTRIES_OFFSET + i * BSD_ENTRY_SIZE;
      uint8_t fsType = e[12];
      // The test for an unused entry comes first, so such entries do not use up a number. The
      // entry holds its size at byte 0 and its start at byte 4, and the start is recorded as it
      // stands, without adding the slice's start.
      if (fsType != 0 &&
          !Add(s->nextLogical++, 0, PARTITION_TABLE_BSD, fsType, Get32(e + 4), Get32(e))) {
         return FALSE;
      }
   }
   return TRUE;
}

/*
 * Scans the partition sector at base + offset: the master boot record
 * when both are 0, else one record of the extended chain whose extended
 * partition starts at base.
 */
bool
ScanSector(ScanState *s, uint32_t base, uint32_t offset)
{
   // The numVisited test keeps an extended entry that points at sector 0 from being taken for a
   // second master boot record; the search below then refuses it as a loop.
   const bool mbr = base == 0 && offset == 0 && s->numVisited == 0;
   uint64_t where = (uint64_t)base + offset;
   if (!SectorFits(where, "an extended partition link")) {
      return FALSE;
   }
   for (int i = 0; i < s->numVisited; i++) {
      if (s->visited[i] == where) {
         fprintf(stderr,
                 "The partition table has a bad format: the extended partition chain "
                 "leads back to sector %u\n",
                 (uint32_t)where);
         return FALSE;
      }
   }
   // At most 129 sectors pass this test, the master boot record and 128 chain records, which is
   // exactly the size of visited.
   if (s->numVisited > MAX_CHAIN) {
      fprintf(stderr,
              "The partition table has a bad format: the extended partition chain "
              "is longer than %d records\n",
              (int)MAX_CHAIN);
      return FALSE;
   }
   s->visited[s->numVisited++] = (uint32_t)where;

   uint8_t sec[SECTOR_SIZE];
   // Nothing is printed here on failure; reporting a read error is left to the reader.
   if (!s->reader(s->context, (uint32_t)where, 1, sec)) {
      return FALSE;
   }
   if (sec[510] != 0x55 || sec[511] != 0xAA) {
      fprintf(stderr, "Invalid sector magic number\n");
      return FALSE;
   }

   bool seenExtended = FALSE;
   bool seenData = FALSE;
   for (int slot = 0; slot < PT_SLOTS; slot++) {
      // The four entries fill bytes 446 to 509, right up to the signature.
      const uint8_t *e = sec + PT_OFFSET + slot * PT_ENTRY_SIZE;
      uint8_t type = e[4];
      uint32_t start = Get32(e + 8);
      uint32_t count = Get32(e + 12);
      switch (Classify(type)) {
      case CLASS_EMPTY:
         break;
      case CLASS_EXTENDED:
         // A surplus extended entry is only skipped; the break leaves the switch and the remaining
         // slots are still scanned.
         if (seenExtended) {
            fprintf(stderr, "The partition table has a bad format: only one extended partition "
                            "entry is allowed in a description sector. Ignoring additional "
                            "extended partition.\n");
            break;
         }
         seenExtended = TRUE;
         // In the master boot record the start is absolute and becomes the base for the whole
         // chain. Further links count from that base, not from the record holding them: with the
         // extended partition at 1000, a link of 500 leads to sector 1500, and a link of 900 found
         // there leads to 1900. Only the outermost extended partition is recorded.
         if (mbr) {
            if (!Add(slot + 1, 1, PARTITION_TABLE_BIOS, type, start, count) ||
                !ScanSector(s, start, 0)) {
               return FALSE;
            }
         } else if (!ScanSector(s, base, start)) {
            return FALSE;
         }
         break;
      case CLASS_BSD_SLICE:
         if (!mbr) {
            fprintf(stderr, "The partition table has a bad format: a BSD slice partition entry "
                            "is not allowed in a non-MBR description sector\n");
            return FALSE;
         }
         if (!Add(slot + 1, 1, PARTITION_TABLE_BIOS, type, start, count) ||
             !ScanBSDLabel(s, start)) {
            return FALSE;
         }
         break;
      case CLASS_DATA:
         // Primary partitions are numbered by slot, so an empty slot leaves a gap in the numbers.
         if (mbr) {
            if (!Add(slot + 1, 0, PARTITION_TABLE_BIOS, type, start, count)) {
               return FALSE;
            }
            break;
         }
         if (seenData) {
            fprintf(stderr, "The partition table has a bad format: only one partition entry is "
                            "allowed in a non-MBR description sector\n");
            return FALSE;
         }
         seenData = TRUE;
         // Unlike a chain link, a logical partition's start counts from the record that describes
         // it: a start of 63 in the record at sector 1500 gives 1563. The check must come before
         // the cast, which would cut off the high bits.
         if (!SectorFits(where + start, "a logical partition") ||
             !Add(s->nextLogical++, 0, PARTITION_TABLE_BIOS, type, (uint32_t)(where + start),
                  count)) {
            return FALSE;
         }
         break;
      }
   }
   return TRUE;
}

} // namespace

// Replaces the result of the previous scan, even when the new one fails. The context is passed to
// the reader unchanged.
bool
Partition_Scan(PartitionReader reader, void *context)
{
   gCount = 0;
   memset(gList, 0, sizeof gList);
   ScanState s;
   s.reader = reader;
   s.context = context;
   s.nextLogical = PARTITION_FIRST_LOGICAL;
   s.numVisited = 0;
   return ScanSector(&s, 0, 0);
}

int
Partition_Count(void)
{
   return gCount;
}

// Takes a position in the list, from 0 to Partition_Count() - 1, and gives null outside that
// range.
const PartitionEntry *
Partition_Get(int index)
{
   return index >= 0 && index < gCount ? &gList[index] : nullptr;
}

// Takes a partition number, which differs from the list position: with only slots 1 and 3 in use,
// number 3 is at index 1. Gives null when no entry has the number.
const PartitionEntry *
Partition_Find(int number)
{
   for (int i = 0; i < gCount; i++) {
      if (gList[i].number == number) {
         return &gList[i];
      }
   }
   return nullptr;
}

const char *
Partition_TypeName(uint32_t tableKind, uint32_t typeId)
{
   const TypeName *table;
   size_t n;
   if (tableKind == PARTITION_TABLE_BIOS) {
      table = kBIOSTypes;
      n = sizeof kBIOSTypes / sizeof kBIOSTypes[0];
   } else if (tableKind == PARTITION_TABLE_BSD) {
      table = kBSDTypes;
      n = sizeof kBSDTypes / sizeof kBSDTypes[0];
   } else {
      return "Bug!";
   }
   for (size_t i = 0; i < n; i++) {
      if (table[i].id == typeId) {
         return table[i].name;
      }
   }
   return "Unknown";
}

const char *
Partition_KindName(uint32_t tableKind)
{
   switch (tableKind) {
   case PARTITION_TABLE_BIOS:
      return "BIOS";
   case PARTITION_TABLE_BSD:
      return "BSD";
   default:
      return "Bug!";
   }
}

void
Partition_Dump(int fd, bool dataOnly)
{
   dprintf(fd, "Nr      Start       Size Type Id Sytem                   \n");
   dprintf(fd, "-- ---------- ---------- ---- -- ------------------------\n");
   for (int i = 0; i < gCount; i++) {
      const PartitionEntry *e = &gList[i];
      // Leaves out extended partitions and BSD slices, whose contents are listed as entries of
      // their own.
      if (dataOnly && e->container) {
         continue;
      }
      dprintf(fd, "%2d %10d %10d %4s %2X %s\n", (int)e->number, (int)e->start, (int)e->numSectors,
              Partition_KindName(e->tableKind), (unsigned)e->typeId,
              Partition_TypeName(e->tableKind, e->typeId));
   }
}

// A PartitionReader whose context points to an int holding the open descriptor, which must stay
// valid for the whole scan. Errors are added with Msg_Append.
bool
FdReader(void *context, uint32_t first, uint32_t count, void *buf)
{
   FileIOHandle fd = *(const int *)context;
   // Widened before multiplying: sector 8388608 starts at byte 4294967296, which a 32-bit product
   // would turn into 0.
   int64_t pos = (int64_t)first * SECTOR_SIZE;
   if (FileIO_Seek(fd, pos, 0) != pos) {
      Msg_Append("saferawdisk.FdReader.seek", "Unable to seek on the device: %s\n",
                 Msg_StrError(errno));
      return FALSE;
   }
   FileIOResult r = FileIO_Read(fd, buf, (size_t)count * SECTOR_SIZE, nullptr);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("saferawdisk.FdReader.read", "Unable to read from the device: %s\n",
                 r == FILEIO_ERROR ? Msg_StrError(errno) : FileIO_MsgError(r));
      return FALSE;
   }
   return TRUE;
}
