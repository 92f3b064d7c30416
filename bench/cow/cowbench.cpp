/*
 * cowbench -- the copy-on-write side of bench/cow/run.sh.
 *
 *   cowbench offsets COUNT SEED SPAN   4 KB aligned byte offsets below SPAN, one a line
 *   cowbench create DISK SECTORS        a root of SECTORS (a multiple of 1024)
 *   cowbench redo REDO PARENT           a redo log over PARENT
 *   cowbench write DISK LIST SIZE       writes SIZE bytes at every offset of LIST
 *   cowbench read DISK LIST SIZE        reads SIZE bytes at every offset of LIST
 *   cowbench seq DISK TOTAL CHUNK       writes TOTAL bytes from 0 in CHUNK pieces
 *   cowbench verify DISK LIST SIZE BYTE  checks that SIZE bytes at every offset of LIST
 *                                       all hold BYTE (a number)
 *   cowbench commit REDO PARENT         commits the redo log into PARENT and keeps it
 *
 * Every command exits 0 only when all of its work succeeded, so the script
 * can tell a fast failure from a fast run.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "lib/disk/COWDisk.h"
#include "lib/disk/Disk.h"
#include "lib/msg/Msg.h"

namespace {

std::vector<uint64_t>
ReadList(const char *path)
{
   std::vector<uint64_t> list;
   FILE *f = fopen(path, "r");
   if (f == nullptr) {
      perror(path);
      exit(1);
   }
   unsigned long long v;
   while (fscanf(f, "%llu", &v) == 1) {
      list.push_back(v);
   }
   fclose(f);
   return list;
}

Disk *
Open(const char *path, bool writable)
{
   Disk *d = Disk_Open(path, writable, writable, FALSE,
                       writable ? DISK_MODE_PERSISTENT : DISK_MODE_NONPERSISTENT);
   if (d == nullptr) {
      fprintf(stderr, "cowbench: cannot open %s: %s\n", path, Msg_GetPending());
      exit(1);
   }
   return d;
}

int
Transfer(const char *path, const char *listPath, uint32_t size, bool writing)
{
   std::vector<uint64_t> list = ReadList(listPath);
   Disk *d = Open(path, writing);
   std::vector<uint8_t> buf(size, 0x5a);
   uint32_t sectors = size / 512;
   for (uint64_t off : list) {
      DiskStatus s = writing ? d->write(d, (uint32_t)(off / 512), sectors, buf.data())
                             : d->read(d, (uint32_t)(off / 512), sectors, buf.data());
      if (s != DISKSTATUS_SUCCESS) {
         fprintf(stderr, "cowbench: transfer at %llu failed\n", (unsigned long long)off);
         return 1;
      }
   }
   d->close(d);
   return 0;
}

int
Sequential(const char *path, uint64_t total, uint32_t chunk)
{
   Disk *d = Open(path, TRUE);
   std::vector<uint8_t> buf(chunk, 0x33);
   for (uint64_t off = 0; off < total; off += chunk) {
      if (d->write(d, (uint32_t)(off / 512), chunk / 512, buf.data()) != DISKSTATUS_SUCCESS) {
         return 1;
      }
   }
   d->close(d);
   return 0;
}

int
Verify(const char *path, const char *listPath, uint32_t size, int byte)
{
   std::vector<uint64_t> list = ReadList(listPath);
   Disk *d = Open(path, FALSE);
   std::vector<uint8_t> buf(size);
   std::vector<uint8_t> want(size, (uint8_t)byte);
   int bad = 0;
   for (uint64_t off : list) {
      if (d->read(d, (uint32_t)(off / 512), size / 512, buf.data()) != DISKSTATUS_SUCCESS ||
          buf != want) {
         if (bad++ == 0) {
            fprintf(stderr, "cowbench: %s at %llu does not hold 0x%02x\n", path,
                    (unsigned long long)off, byte);
         }
      }
   }
   d->close(d);
   return bad == 0 ? 0 : 1;
}

int
Commit(const char *redoPath, const char *parentPath)
{
   Disk *parent = Disk_Open(parentPath, TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
   if (parent == nullptr) {
      fprintf(stderr, "cowbench: cannot open %s: %s\n", parentPath, Msg_GetPending());
      return 1;
   }
   Disk *redo = COWDisk_Open(redoPath, TRUE, parent, FALSE, DISK_MODE_UNDOABLE);
   if (redo == nullptr || redo == DISK_PROBE_FAILED) {
      fprintf(stderr, "cowbench: cannot open %s: %s\n", redoPath, Msg_GetPending());
      parent->close(parent);
      return 1;
   }
   bool ok = COWDisk_Commit(redo);
   if (!ok) {
      fprintf(stderr, "cowbench: commit of %s failed: %s\n", redoPath, Msg_GetPending());
   }
   redo->close(redo); // closes the parent it was opened over
   return ok ? 0 : 1;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc == 5 && strcmp(argv[1], "offsets") == 0) {
      std::mt19937_64 rng(strtoull(argv[3], nullptr, 0));
      uint64_t blocks = strtoull(argv[4], nullptr, 0) / 4096;
      for (long i = 0; i < atol(argv[2]); i++) {
         printf("%llu\n", (unsigned long long)(rng() % blocks * 4096));
      }
      return 0;
   }
   if (argc == 4 && strcmp(argv[1], "create") == 0) {
      uint32_t sectors = (uint32_t)strtoul(argv[3], nullptr, 0);
      DiskCreateParams p = {DISK_KIND_COW, 0, "ide"};
      return Disk_Create(argv[2], sectors / 1024, 16, 64, &p) ? 0 : 1;
   }
   if (argc == 4 && strcmp(argv[1], "redo") == 0) {
      return Disk_CreateRedoLog(argv[2], argv[3], 0) ? 0 : 1;
   }
   if (argc == 5 && (strcmp(argv[1], "write") == 0 || strcmp(argv[1], "read") == 0)) {
      return Transfer(argv[2], argv[3], (uint32_t)atoi(argv[4]), argv[1][0] == 'w');
   }
   if (argc == 5 && strcmp(argv[1], "seq") == 0) {
      return Sequential(argv[2], strtoull(argv[3], nullptr, 0), (uint32_t)atoi(argv[4]));
   }
   if (argc == 6 && strcmp(argv[1], "verify") == 0) {
      return Verify(argv[2], argv[3], (uint32_t)atoi(argv[4]), (int)strtol(argv[5], nullptr, 0));
   }
   if (argc == 4 && strcmp(argv[1], "commit") == 0) {
      return Commit(argv[2], argv[3]);
   }
   fprintf(stderr, "usage: see the head of cowbench.cpp\n");
   return 2;
}
