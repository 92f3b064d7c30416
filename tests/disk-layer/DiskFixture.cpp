/*
 * Backs the disk-layer tests with a disk held in a byte vector. Its read and write callbacks find
 * their MemDisk through the disk's priv pointer, count the call and copy whole 512-byte sectors.
 * WritePrdTable encodes descriptors into guest memory, and SetupDMA then joins disk, memory and
 * table in a DiskShared, which borrows the memory and owns only the staging buffer that FreeShared
 * releases.
 */
#include "DiskFixture.h"

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <unistd.h>

namespace {

MemDisk *
MemOf(Disk *d)
{
   return (MemDisk *)d->priv;
}

DiskStatus
MemRead(Disk *d, uint32_t first, uint32_t count, void *buf)
{
   MemDisk *md = MemOf(d);
   md->reads++;
   memcpy(buf, md->data.data() + (size_t)first * 512, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

DiskStatus
MemWrite(Disk *d, uint32_t first, uint32_t count, void *buf)
{
   MemDisk *md = MemOf(d);
   md->writes++;
   memcpy(md->data.data() + (size_t)first * 512, buf, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

int
RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
   // A nonzero result stops the nftw walk at the entry that couldn't be removed.
   return remove(path);
}

} // namespace

std::vector<uint8_t>
Pattern(size_t bytes, uint32_t seed)
{
   std::vector<uint8_t> v(bytes);
   uint32_t x = seed * 2654435761u + 1;
   for (auto &b : v) {
      x = x * 1103515245u + 12345u;
      // The upper bits are taken because the low bits of such a generator repeat after short
      // periods.
      b = (uint8_t)(x >> 16);
   }
   return v;
}

MemDisk *
MemDisk_New(uint32_t sectors, uint32_t seed)
{
   MemDisk *md = new MemDisk;
   md->data = Pattern((size_t)sectors * 512, seed);
   md->disk = Disk_Alloc("mem", 512);
   md->disk->numSectors = sectors;
   md->disk->read = MemRead;
   md->disk->write = MemWrite;
   md->disk->priv = md;
   return md;
}

void
MemDisk_Free(MemDisk *md)
{
   Disk_Free(md->disk);
   delete md;
}

void
WritePrdTable(std::vector<uint8_t> &mem, uint32_t at, const std::vector<PrdSpec> &prds)
{
   for (size_t i = 0; i < prds.size(); i++) {
      uint8_t *p = mem.data() + at + i * 8;
      uint32_t a = prds[i].addr;
      // The length field has 16 bits, so a full 64 KB is stored as 0.
      uint32_t n = prds[i].bytes == 65536 ? 0 : prds[i].bytes;
      p[0] = (uint8_t)a;
      p[1] = (uint8_t)(a >> 8);
      p[2] = (uint8_t)(a >> 16);
      p[3] = (uint8_t)(a >> 24);
      p[4] = (uint8_t)n;
      p[5] = (uint8_t)(n >> 8);
      p[6] = 0;
      p[7] = prds[i].last ? 0x80 : 0;
   }
}

void
SetupDMA(DiskShared *sh, Disk *disk, std::vector<uint8_t> &mem, uint32_t table, uint32_t first,
         uint32_t count, bool toMemory, bool coalesce)
{
   // Allocated once and kept for later transfers, so sh must start out zeroed.
   if (sh->staging == nullptr) {
      sh->staging = (uint8_t *)malloc(DISK_STAGING_SIZE);
   }
   sh->disk = disk;
   sh->accessCheck = nullptr;
   sh->memBase = mem.data();
   sh->memSize = mem.size();
   sh->prdTable = table;
   sh->firstSector = first;
   sh->numSectors = count;
   sh->dmaDirection = toMemory ? DISK_DMA_TO_MEMORY : DISK_DMA_FROM_MEMORY;
   sh->tryCoalesce = coalesce ? 1 : 0;
   sh->status = 0;
   sh->routineDone = 0;
}

void
FreeShared(DiskShared *sh)
{
   free(sh->staging);
   sh->staging = nullptr;
}

std::string
MakeTempDir(const char *tag)
{
   std::string t = std::string("/tmp/") + tag + "-XXXXXX";
   // mkdtemp replaces the X characters in place and needs a writable, terminated buffer.
   std::vector<char> buf(t.begin(), t.end());
   buf.push_back('\0');
   if (mkdtemp(buf.data()) == nullptr) {
      return std::string();
   }
   return std::string(buf.data());
}

void
RemoveTree(const std::string &dir)
{
   if (!dir.empty()) {
      // Depth first empties a directory before removing it, and links are removed rather than
      // followed.
      nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
   }
}
