/*
 * COWDiskHeader.cpp --
 *
 *    The copy-on-write file header: its byte layout, the derived sizes of
 *    the map, generation numbers and the header reader.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include "lib/disk/COWDisk.h"

namespace {

// Encoding and decoding copy the text fields by fixed length, so a changed length that would run
// one field into the next has to stop the build.
static_assert(COWHDR_DRIVETYPE + COWDISK_DRIVE_TYPE_LEN == COWDISK_HEADER_SIZE,
              "the header ends with the drive type");
static_assert(COWHDR_PARENTNAME + COWDISK_PARENT_NAME_LEN == COWHDR_PARENTGEN,
              "the parent name fills bytes 32 to 1055");
static_assert(COWHDR_NODENAME + COWDISK_NODE_NAME_LEN == COWHDR_DESCRIPTION &&
                 COWHDR_DESCRIPTION + COWDISK_DESCRIPTION_LEN == COWHDR_SAVEDGEN,
              "node name and description are contiguous");

// Stores the low byte first whatever the host's byte order, and needs no alignment: 0x12345678
// becomes 78 56 34 12.
inline void
Put32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
   p[2] = (uint8_t)(v >> 16);
   p[3] = (uint8_t)(v >> 24);
}

inline uint32_t
Get32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Copies a NUL-terminated text into a field, keeping its last byte NUL. */
inline void
PutText(uint8_t *field, const char *text, size_t size)
{
   // Copies at most size - 1 bytes and no terminator; the NUL comes from the buffer having been
   // zeroed beforehand.
   memcpy(field, text, strnlen(text, size - 1));
}

} // namespace

void
COWDisk_EncodeHeader(const COWDiskHeader *h, uint8_t out[COWDISK_HEADER_SIZE])
{
   // Supplies the terminators PutText relies on, and leaves zeros in any bytes that no field below
   // writes.
   memset(out, 0, COWDISK_HEADER_SIZE);
   Put32(out + COWHDR_MAGIC, h->magic);
   Put32(out + COWHDR_VERSION, h->version);
   Put32(out + COWHDR_FLAGS, h->flags);
   Put32(out + COWHDR_NUMSECTORS, h->numSectors);
   Put32(out + COWHDR_GRAIN, h->grain);
   Put32(out + COWHDR_ROOTOFFSET, h->rootOffset);
   Put32(out + COWHDR_NUMROOTENTRIES, h->numRootEntries);
   Put32(out + COWHDR_FREESECTOR, h->freeSector);
   // The root flag decides whether geometry or the parent link is stored. Decoding branches on the
   // same bit, so flags must be right before encoding.
   if (h->flags & COWDISK_FLAG_ROOT) {
      Put32(out + COWHDR_CYLINDERS, h->cylinders);
      Put32(out + COWHDR_HEADS, h->heads);
      Put32(out + COWHDR_SECTORS, h->sectors);
   } else {
      PutText(out + COWHDR_PARENTNAME, h->parentFileName, COWDISK_PARENT_NAME_LEN);
      Put32(out + COWHDR_PARENTGEN, h->parentGeneration);
   }
   Put32(out + COWHDR_GENERATION, h->generation);
   PutText(out + COWHDR_NODENAME, h->nodeName, COWDISK_NODE_NAME_LEN);
   PutText(out + COWHDR_DESCRIPTION, h->description, COWDISK_DESCRIPTION_LEN);
   Put32(out + COWHDR_SAVEDGEN, h->savedGeneration);
   PutText(out + COWHDR_DRIVETYPE, h->driveType, COWDISK_DRIVE_TYPE_LEN);
}

void
COWDisk_DecodeHeader(const uint8_t in[COWDISK_HEADER_SIZE], COWDiskHeader *h)
{
   // Leaves the fields of the branch not taken zero or empty instead of holding old contents.
   memset(h, 0, sizeof *h);
   h->magic = Get32(in + COWHDR_MAGIC);
   h->version = Get32(in + COWHDR_VERSION);
   h->flags = Get32(in + COWHDR_FLAGS);
   h->numSectors = Get32(in + COWHDR_NUMSECTORS);
   h->grain = Get32(in + COWHDR_GRAIN);
   h->rootOffset = Get32(in + COWHDR_ROOTOFFSET);
   h->numRootEntries = Get32(in + COWHDR_NUMROOTENTRIES);
   h->freeSector = Get32(in + COWHDR_FREESECTOR);
   if (h->flags & COWDISK_FLAG_ROOT) {
      h->cylinders = Get32(in + COWHDR_CYLINDERS);
      h->heads = Get32(in + COWHDR_HEADS);
      h->sectors = Get32(in + COWHDR_SECTORS);
   } else {
      memcpy(h->parentFileName, in + COWHDR_PARENTNAME, COWDISK_PARENT_NAME_LEN);
      // The file's bytes may lack a NUL, so the last one is overwritten; a name that fills the
      // field loses its final character.
      h->parentFileName[COWDISK_PARENT_NAME_LEN - 1] = '\0';
      h->parentGeneration = Get32(in + COWHDR_PARENTGEN);
   }
   h->generation = Get32(in + COWHDR_GENERATION);
   memcpy(h->nodeName, in + COWHDR_NODENAME, COWDISK_NODE_NAME_LEN);
   h->nodeName[COWDISK_NODE_NAME_LEN - 1] = '\0';
   memcpy(h->description, in + COWHDR_DESCRIPTION, COWDISK_DESCRIPTION_LEN);
   h->description[COWDISK_DESCRIPTION_LEN - 1] = '\0';
   h->savedGeneration = Get32(in + COWHDR_SAVEDGEN);
   memcpy(h->driveType, in + COWHDR_DRIVETYPE, COWDISK_DRIVE_TYPE_LEN);
   h->driveType[COWDISK_DRIVE_TYPE_LEN - 1] = '\0';
}

uint32_t
COWDisk_NumRootEntries(uint32_t numSectors, uint32_t grain)
{
   // Sectors covered by one 1st-level entry. The 64-bit type keeps this product and the rounding
   // sum below from wrapping.
   uint64_t span = (uint64_t)grain * COWDISK_LEAF_ENTRIES;
   if (span == 0) {
      return 0;
   }
   // Rounds up, so a disk of 2 * span + 1 sectors gets 3 entries.
   return (uint32_t)(((uint64_t)numSectors + span - 1) / span);
}

uint32_t
COWDisk_MapEnd(uint32_t rootOffset, uint32_t numRootEntries)
{
   // Entries take 4 bytes and the table fills whole 512-byte sectors: 128 entries need one sector,
   // 129 need two, so with rootOffset 4 the latter ends at 6.
   return rootOffset + (uint32_t)(((uint64_t)numRootEntries * 4 + 511) / 512);
}

// Sets *limit on success and failure alike. The limit depends on the size asked for: a larger
// numSectors reserves more overhead and so lowers it.
bool
COWDisk_RootSizeOK(uint64_t numSectors, uint32_t *limit)
{
   // Reserves 5 sectors per 16384, rounded down: 1638400 sectors give 500.
   uint64_t overhead = numSectors * 5 / 16384;
   // The subtraction is unsigned, so an overhead at or above the maximum must yield 0 instead of
   // wrapping.
   uint64_t max = overhead >= COWDISK_MAX_FILE_SECTORS ? 0 : COWDISK_MAX_FILE_SECTORS - overhead;
   *limit = (uint32_t)max;
   return numSectors <= max;
}

uint32_t
COWDisk_NewGeneration(void)
{
   uint64_t tsc = __rdtsc();
   // Folds both counter halves into 32 bits. The results have no order, so generations can only be
   // compared for equality.
   return (uint32_t)(tsc >> 32) ^ (uint32_t)tsc;
}

// Leaves *hdr untouched when opening or reading fails, but fills it before a wrong magic or
// version returns false. No other field is checked here.
bool
COWDisk_ReadHeader(const char *path, COWDiskHeader *hdr)
{
   int fd = open(path, O_RDONLY);
   if (fd < 0) {
      return FALSE;
   }
   uint8_t buf[COWDISK_HEADER_SIZE];
   ssize_t n;
   do {
      n = pread(fd, buf, sizeof buf, 0);
   } while (n < 0 && errno == EINTR);
   close(fd);
   // A file shorter than the header gives a short count and is rejected like a read error.
   if (n != (ssize_t)sizeof buf) {
      return FALSE;
   }
   COWDisk_DecodeHeader(buf, hdr);
   return hdr->magic == COWDISK_MAGIC && hdr->version == COWDISK_VERSION;
}
