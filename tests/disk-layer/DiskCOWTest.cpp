/*
 * Programmed I/O and DMA through the layer over a copy-on-write disk,
 * checked against a plain byte image of what was written.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DiskFixture.h"
#include "lib/disk/COWDisk.h"

namespace {

// Keeps a byte array, ref, of what the disk should hold while sector transfers run against one
// newly created disk. Each Op goes through Apply: a write changes disk and ref together, a read
// must return what ref holds, so order matters and later writes win where ranges overlap.
// Programmed I/O moves data through buf, DMA through pieces of mem listed in a table at TABLE. At
// the end the disk is closed, opened again and compared over its full length.
enum : uint32_t { MEM = 2u << 20, TABLE = 0x800, SECTORS = 16 * 4 * 63 };

struct Op {
   bool dma;
   bool write;
   uint32_t first, count;
   std::vector<PrdSpec> prds; // DMA only
   bool coalesce;
};

// Lays the pieces out from 0x10000, above the descriptor table, with one unused page after each,
// so no two touch in guest memory. Sizes {256, 768} give 0x10000 and 0x12000; {65536, 65536} give
// 0x10000 and 0x21000.
std::vector<PrdSpec>
Scatter(std::vector<uint32_t> sizes)
{
   std::vector<PrdSpec> v;
   uint32_t addr = 0x10000;
   for (size_t i = 0; i < sizes.size(); i++) {
      v.push_back({addr, sizes[i], i + 1 == sizes.size()});
      addr += (sizes[i] + 0xFFF) & ~0xFFFu;
      addr += 0x1000;
   }
   return v;
}

class COWThroughLayer : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      dir = MakeTempDir("cowlayer");
      ASSERT_FALSE(dir.empty());
      path = dir + "/disk.dsk";
      disk = COWDisk_Create(path.c_str(), TRUE, 16, 4, 63, nullptr, 0, "ide");
      ASSERT_NE(disk, nullptr);
      ASSERT_NE(disk, DISK_PROBE_FAILED);
      ASSERT_EQ(disk->numSectors, (uint32_t)SECTORS);
      ref.assign((size_t)SECTORS * 512, 0);
      mem.assign(MEM, 0);
      buf.assign(VIDE_TRANSFER_BUFFER, 0);
      sh.disk = disk;
      sh.buffer = buf.data();
   }
   void
   TearDown() override
   {
      FreeShared(&sh);
      // TearDown also runs after a failed assertion in SetUp or after the reopen, when disk may
      // hold either of these values.
      if (disk != nullptr && disk != DISK_PROBE_FAILED) {
         disk->close(disk);
      }
      RemoveTree(dir);
   }

   /* Runs the op; a write fills its guest source with fresh bytes and
    * updates the reference; a read is compared with it. */
   void
   Apply(const Op &op, uint32_t seed)
   {
      uint32_t bytes = op.count * 512;
      if (!op.dma) {
         sh.firstSector = op.first;
         sh.numSectors = op.count;
         if (op.write) {
            std::vector<uint8_t> data = Pattern(bytes, seed);
            memcpy(buf.data(), data.data(), bytes);
            DiskWriteRoutine(&sh);
            memcpy(ref.data() + (size_t)op.first * 512, data.data(), bytes);
         } else {
            // ref is zero where nothing was written, so a zero fill would hide a read that leaves
            // the buffer alone.
            memset(buf.data(), 0xCC, bytes);
            DiskReadRoutine(&sh);
            ASSERT_EQ(memcmp(buf.data(), ref.data() + (size_t)op.first * 512, bytes), 0)
               << "PIO read at " << op.first;
         }
         ASSERT_EQ(sh.status, (uint32_t)DISKSTATUS_SUCCESS);
         return;
      }
      WritePrdTable(mem, TABLE, op.prds);
      std::vector<uint8_t> data = Pattern(bytes, seed);
      uint32_t off = 0;
      for (const PrdSpec &p : op.prds) {
         uint32_t n = std::min(p.bytes, bytes - off);
         if (op.write) {
            memcpy(mem.data() + p.addr, data.data() + off, n);
         } else {
            memset(mem.data() + p.addr, 0xCC, n);
         }
         off += n;
      }
      SetupDMA(&sh, disk, mem, TABLE, op.first, op.count, !op.write, op.coalesce);
      DiskAsyncDMA(&sh);
      ASSERT_EQ(sh.status, (uint32_t)DISKSTATUS_SUCCESS);
      off = 0;
      for (const PrdSpec &p : op.prds) {
         uint32_t n = std::min(p.bytes, bytes - off);
         if (op.write) {
            memcpy(ref.data() + (size_t)op.first * 512 + off, data.data() + off, n);
         } else {
            ASSERT_EQ(memcmp(mem.data() + p.addr, ref.data() + (size_t)op.first * 512 + off, n), 0)
               << "DMA read at " << op.first << " piece " << p.addr;
         }
         off += n;
      }
   }

   std::string dir, path;
   Disk *disk = nullptr;
   std::vector<uint8_t> ref, mem, buf;
   DiskShared sh{};
};

TEST_F(COWThroughLayer, ReadsEqualWhatWasWritten)
{
   // Sectors 60 to 107 replace the first eight of 100 to 163, and 2010 to 2012 replace three of
   // 2000 to 2039. Piece sizes must add up to count * 512, as in 256 + 768 + 1536 + 2560 = 10 *
   // 512, though a piece may end inside a sector.
   const Op ops[] = {
      {false, true, 0, 1, {}, false},
      {false, true, 100, 64, {}, false},
      {true, true, 60, 48, Scatter({4096, 4096, 4096, 4096, 4096, 4096}), true},
      {true, true, 300, 10, Scatter({256, 768, 1536, 2560}), true},
      {true, true, 1000, 256, Scatter({65536, 65536}), false},
      {true, true, 2000, 40, Scatter(std::vector<uint32_t>(40, 512)), true},
      {false, true, 2010, 3, {}, false},
      {true, true, SECTORS - 8, 8, Scatter({1000, 1000, 2096}), true},
   };
   uint32_t seed = 1;
   for (const Op &op : ops) {
      // A failed assertion returns only from Apply; this macro is what stops the test.
      ASSERT_NO_FATAL_FAILURE(Apply(op, seed++));
   }
   /* Read everything back both ways, with and without coalescing. */
   const Op reads[] = {
      {false, false, 0, 64, {}, false},
      {false, false, 90, 64, {}, false},
      {true, false, 40, 100, Scatter(std::vector<uint32_t>(25, 2048)), true},
      {true, false, 40, 100, Scatter(std::vector<uint32_t>(25, 2048)), false},
      {true, false, 295, 20, Scatter({100, 412, 3000, 6728}), true},
      {true, false, 990, 300, Scatter({65536, 65536, 22528}), true},
      {true, false, 1990, 64, Scatter(std::vector<uint32_t>(64, 512)), true},
      {true, false, SECTORS - 16, 16, Scatter({8192}), true},
   };
   for (const Op &op : reads) {
      ASSERT_NO_FATAL_FAILURE(Apply(op, 0));
   }

   /* The file holds it too. */
   disk->close(disk);
   disk = Disk_Open(path.c_str(), FALSE, FALSE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_NE(disk, nullptr);
   ASSERT_NE(disk, DISK_PROBE_FAILED);
   // Until this line sh still points at the closed disk.
   sh.disk = disk;
   // 4032 sectors make 63 reads of 64, including sectors no op wrote, which must read as zero.
   for (uint32_t s = 0; s < SECTORS; s += 64) {
      uint32_t n = std::min<uint32_t>(64, SECTORS - s);
      ASSERT_NO_FATAL_FAILURE(Apply({false, false, s, n, {}, false}, 0));
   }
}

} // namespace
