/*
 * cowcat -- writes a byte range of a virtual disk to standard output,
 * read through the disk library (any kind it opens).
 *
 *   cowcat DISK [OFFSET [LENGTH]]
 *   cowcat --check DISK
 *
 * OFFSET and LENGTH are bytes (decimal, or hexadecimal with 0x); without
 * LENGTH the range runs to the end of the disk, without OFFSET it is the
 * whole disk.  A range past the end of the disk is an error.
 * --check runs the copy-on-write checker over the file without writing
 * it: exit 0 when it is consistent.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "lib/disk/COWDiskCheck.h"
#include "lib/disk/Disk.h"
#include "lib/msg/Msg.h"

namespace {

const uint32_t kChunk = 256; // sectors read at a time

bool
ParseBytes(const char *text, uint64_t *out)
{
   char *end;
   errno = 0;
   unsigned long long v = strtoull(text, &end, 0);
   if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
      return FALSE;
   }
   *out = v;
   return TRUE;
}

bool
WriteFull(int fd, const uint8_t *buf, size_t len)
{
   while (len > 0) {
      ssize_t n = write(fd, buf, len);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return FALSE;
      }
      buf += n;
      len -= (size_t)n;
   }
   return TRUE;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc == 3 && strcmp(argv[1], "--check") == 0) {
      if (COWDisk_Check(argv[2], TRUE, DISK_MODE_PERSISTENT, FALSE) != 0) {
         fprintf(stderr, "cowcat: %s does not pass the check: %s\n", argv[2], Msg_GetPending());
         return 1;
      }
      return 0;
   }
   if (argc < 2 || argc > 4) {
      fprintf(stderr, "usage: cowcat DISK [OFFSET [LENGTH]]\n");
      return 2;
   }
   uint64_t offset = 0, length = 0;
   if ((argc > 2 && !ParseBytes(argv[2], &offset)) || (argc > 3 && !ParseBytes(argv[3], &length))) {
      fprintf(stderr, "cowcat: bad offset or length\n");
      return 2;
   }
   Disk *disk = Disk_Open(argv[1], FALSE, FALSE, FALSE, DISK_MODE_NONPERSISTENT);
   if (disk == nullptr || disk == DISK_PROBE_FAILED) {
      fprintf(stderr, "cowcat: cannot open %s: %s\n", argv[1], Msg_GetPending());
      return 1;
   }
   uint64_t size = (uint64_t)disk->numSectors * DISK_SECTOR_SIZE;
   if (argc < 4) {
      length = offset <= size ? size - offset : 0;
   }
   if (offset > size || length > size - offset) {
      fprintf(stderr, "cowcat: range %llu+%llu is past the end of %s (%llu bytes)\n",
              (unsigned long long)offset, (unsigned long long)length, argv[1],
              (unsigned long long)size);
      disk->close(disk);
      return 1;
   }

   std::vector<uint8_t> buf((size_t)kChunk * DISK_SECTOR_SIZE);
   int rc = 0;
   uint64_t pos = offset, end = offset + length;
   while (pos < end) {
      uint32_t first = (uint32_t)(pos / DISK_SECTOR_SIZE);
      uint32_t count = disk->numSectors - first < kChunk ? disk->numSectors - first : kChunk;
      if (disk->read(disk, first, count, buf.data()) != DISKSTATUS_SUCCESS) {
         fprintf(stderr, "cowcat: read at sector %u failed: %s\n", first, Msg_GetPending());
         rc = 1;
         break;
      }
      uint64_t skip = pos - (uint64_t)first * DISK_SECTOR_SIZE;
      uint64_t take = (uint64_t)count * DISK_SECTOR_SIZE - skip;
      if (take > end - pos) {
         take = end - pos;
      }
      if (!WriteFull(STDOUT_FILENO, buf.data() + skip, (size_t)take)) {
         perror("cowcat: write");
         rc = 1;
         break;
      }
      pos += take;
   }
   disk->close(disk);
   return rc;
}
