/*
 * mkcow -- stores a raw disk image in a new copy-on-write root disk.
 *
 *   mkcow RAW DISK [HEADS SECTORS [ide|scsi]]
 *
 * The raw image's size must be a whole number of cylinders of HEADS x
 * SECTORS sectors (default 16 x 63, the IDE geometry).  The disk is made
 * for the bus named last (default ide).  Sectors that are
 * all zero are not written: a new disk reads them as zero already.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disk/COWDisk.h"
#include "lib/disk/Disk.h"
#include "lib/msg/Msg.h"

namespace {

const uint32_t kChunk = 256; // sectors read from the image at a time

int
Fail(const char *what)
{
   const char *pending = Msg_GetPending();
   fprintf(stderr, "mkcow: %s%s%s\n", what, pending[0] ? ": " : "", pending);
   return 1;
}

bool
ParseCount(const char *text, uint32_t max, uint32_t *out)
{
   char *end;
   errno = 0;
   unsigned long long v = strtoull(text, &end, 10);
   if (errno != 0 || end == text || *end != '\0' || v == 0 || v > max) {
      return FALSE;
   }
   *out = (uint32_t)v;
   return TRUE;
}

bool
ReadFull(int fd, uint8_t *buf, size_t len)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = read(fd, buf + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return FALSE;
      }
      done += (size_t)n;
   }
   return TRUE;
}

bool
IsZero(const uint8_t *p, size_t len)
{
   for (size_t i = 0; i < len; i++) {
      if (p[i] != 0) {
         return FALSE;
      }
   }
   return TRUE;
}

/* Copies every non-zero run of sectors; returns the count stored or -1. */
int64_t
CopyImage(int fd, Disk *disk)
{
   std::vector<uint8_t> buf((size_t)kChunk * DISK_SECTOR_SIZE);
   int64_t stored = 0;
   for (uint32_t s = 0; s < disk->numSectors; s += kChunk) {
      uint32_t n = disk->numSectors - s < kChunk ? disk->numSectors - s : kChunk;
      if (!ReadFull(fd, buf.data(), (size_t)n * DISK_SECTOR_SIZE)) {
         fprintf(stderr, "mkcow: short read of the image at sector %u\n", s);
         return -1;
      }
      for (uint32_t i = 0; i < n;) {
         if (IsZero(buf.data() + (size_t)i * DISK_SECTOR_SIZE, DISK_SECTOR_SIZE)) {
            i++;
            continue;
         }
         uint32_t j = i + 1;
         while (j < n && !IsZero(buf.data() + (size_t)j * DISK_SECTOR_SIZE, DISK_SECTOR_SIZE)) {
            j++;
         }
         if (disk->write(disk, s + i, j - i, buf.data() + (size_t)i * DISK_SECTOR_SIZE) !=
             DISKSTATUS_SUCCESS) {
            fprintf(stderr, "mkcow: write at sector %u failed\n", s + i);
            return -1;
         }
         stored += j - i;
         i = j;
      }
   }
   return stored;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc != 3 && argc != 5 && argc != 6) {
      fprintf(stderr, "usage: mkcow RAW DISK [HEADS SECTORS [ide|scsi]]\n");
      return 2;
   }
   const char *driveType = argc == 6 ? argv[5] : "ide";
   if (strcmp(driveType, "ide") != 0 && strcmp(driveType, "scsi") != 0) {
      fprintf(stderr, "mkcow: the bus must be ide or scsi\n");
      return 2;
   }
   uint32_t heads = 16, sectors = 63;
   if (argc >= 5 && (!ParseCount(argv[3], 255, &heads) || !ParseCount(argv[4], 63, &sectors))) {
      fprintf(stderr, "mkcow: heads must be 1 to 255 and sectors 1 to 63\n");
      return 2;
   }
   int fd = open(argv[1], O_RDONLY);
   if (fd < 0) {
      perror(argv[1]);
      return 1;
   }
   struct stat st;
   uint64_t cylBytes = (uint64_t)heads * sectors * DISK_SECTOR_SIZE;
   if (fstat(fd, &st) != 0 || st.st_size <= 0 || (uint64_t)st.st_size % cylBytes != 0 ||
       (uint64_t)st.st_size / cylBytes > 0xFFFFFFFFu / (heads * sectors)) {
      fprintf(stderr, "mkcow: %s is not a whole number of %u x %u cylinders\n", argv[1], heads,
              sectors);
      close(fd);
      return 1;
   }
   uint32_t cylinders = (uint32_t)((uint64_t)st.st_size / cylBytes);

   Disk *disk = COWDisk_Create(argv[2], TRUE, cylinders, heads, sectors, nullptr, 0, driveType);
   if (disk == nullptr || disk == DISK_PROBE_FAILED) {
      close(fd);
      return Fail("create");
   }
   int64_t stored = CopyImage(fd, disk);
   close(fd);
   disk->close(disk);
   if (stored < 0) {
      return 1;
   }
   printf("mkcow: %s: %u cylinders, %lld of %u sectors stored\n", argv[2], cylinders,
          (long long)stored, cylinders * heads * sectors);
   return 0;
}
