/*
 * cowimg -- moves whole disk images between raw files and virtual disks
 * through the disk library, for tests that run host file-system tools on
 * what the library stored.
 *
 *   cowimg [-s key=value]... create DISK CYLINDERS HEADS SECTORS
 *   cowimg [-s key=value]... redo REDO PARENT
 *   cowimg [-s key=value]... import DISK RAW   (writes the sectors that differ)
 *   cowimg [-s key=value]... export DISK RAW
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "lib/config/Config.h"
#include "lib/disk/Disk.h"
#include "lib/msg/Msg.h"

namespace {

// In sectors: each buffer holds 256 x 512 bytes, or 128 KiB.
const uint32_t kChunk = 256;

// Returns the exit status 1, so that callers can print and leave in one statement. The library's
// pending message is added when there is one.
int
Fail(const char *what)
{
   const char *pending = Msg_GetPending();
   fprintf(stderr, "cowimg: %s%s%s\n", what, pending[0] ? ": " : "", pending);
   return 1;
}

// read may deliver less than was asked for, so the loop goes on until len bytes are in. End of
// file counts as failure, so a raw image shorter than the disk cannot be imported.
bool
FullRead(int fd, uint8_t *buf, size_t len)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = read(fd, buf + done, len - done);
      if (n <= 0) {
         return FALSE;
      }
      done += (size_t)n;
   }
   return TRUE;
}

// Compares the raw image with the disk chunk by chunk and writes only runs of differing sectors. A
// zero sector that already reads as zero is thus not written, and the disk stays sparse.
int
Import(Disk *disk, const char *raw)
{
   int fd = open(raw, O_RDONLY);
   if (fd < 0) {
      perror(raw);
      return 1;
   }
   std::vector<uint8_t> want(kChunk * 512), have(kChunk * 512);
   uint32_t written = 0;
   for (uint32_t s = 0; s < disk->numSectors; s += kChunk) {
      // The last chunk may be short: 600 sectors are handled as 256, 256 and 88.
      uint32_t n = disk->numSectors - s < kChunk ? disk->numSectors - s : kChunk;
      if (!FullRead(fd, want.data(), (size_t)n * 512) ||
          disk->read(disk, s, n, have.data()) != DISKSTATUS_SUCCESS) {
         close(fd);
         return Fail("read");
      }
      for (uint32_t i = 0; i < n;) {
         if (memcmp(want.data() + i * 512, have.data() + i * 512, 512) == 0) {
            i++;
            continue;
         }
         // Extends the run to the first equal sector or the end of the chunk. If sectors 4 to 6
         // differ, i is 4 and j stops at 7, so one write covers 3 sectors. A run that crosses a
         // chunk boundary takes two writes.
         uint32_t j = i + 1;
         while (j < n && memcmp(want.data() + j * 512, have.data() + j * 512, 512) != 0) {
            j++;
         }
         if (disk->write(disk, s + i, j - i, want.data() + i * 512) != DISKSTATUS_SUCCESS) {
            close(fd);
            return Fail("write");
         }
         written += j - i;
         i = j;
      }
   }
   close(fd);
   printf("imported %u sectors\n", written);
   return 0;
}

int
Export(Disk *disk, const char *raw)
{
   int fd = open(raw, O_CREAT | O_TRUNC | O_WRONLY, 0644);
   if (fd < 0) {
      perror(raw);
      return 1;
   }
   // Unlike the import, this writes every sector, zeros included, so the raw file ends up
   // numSectors x 512 bytes long.
   std::vector<uint8_t> buf(kChunk * 512);
   for (uint32_t s = 0; s < disk->numSectors; s += kChunk) {
      uint32_t n = disk->numSectors - s < kChunk ? disk->numSectors - s : kChunk;
      if (disk->read(disk, s, n, buf.data()) != DISKSTATUS_SUCCESS ||
          write(fd, buf.data(), (size_t)n * 512) != (ssize_t)n * 512) {
         close(fd);
         return Fail("export");
      }
   }
   close(fd);
   return 0;
}

} // namespace

int
main(int argc, char **argv)
{
   int i = 1;
   // Settings are applied before any disk is touched. A last -s without a value is left to be
   // taken as the command, and is rejected as a bad one.
   while (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
      Config_SetFromString(argv[i + 1]);
      i += 2;
   }
   if (i >= argc) {
      fprintf(stderr, "usage: cowimg [-s key=value]... create|redo|import|export ...\n");
      return 2;
   }
   const char *cmd = argv[i];
   char **a = argv + i + 1;
   int n = argc - i - 1;
   if (strcmp(cmd, "create") == 0 && n == 4) {
      DiskCreateParams p = {DISK_KIND_COW, 0, "ide"};
      return Disk_Create(a[0], (uint32_t)atoi(a[1]), (uint32_t)atoi(a[2]), (uint32_t)atoi(a[3]), &p)
                ? 0
                : Fail("create");
   }
   if (strcmp(cmd, "redo") == 0 && n == 2) {
      return Disk_CreateRedoLog(a[0], a[1], 0) ? 0 : Fail("redo");
   }
   bool importing = strcmp(cmd, "import") == 0;
   if ((importing || strcmp(cmd, "export") == 0) && n == 2) {
      // Both flags are set for an import, which writes to the disk, and clear for an export.
      Disk *disk = Disk_Open(a[0], importing, importing, FALSE, DISK_MODE_PERSISTENT);
      if (disk == nullptr) {
         return Fail("open");
      }
      int rc = importing ? Import(disk, a[1]) : Export(disk, a[1]);
      // The disk is closed whether or not the transfer succeeded.
      disk->close(disk);
      return rc;
   }
   fprintf(stderr, "cowimg: bad command\n");
   return 2;
}
