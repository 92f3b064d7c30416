/*
 * Bus-master DMA through descriptor tables: layouts that split sectors,
 * coalescing through the staging buffer, and tables the guest gets wrong.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DiskFixture.h"

namespace {

// The table at 0x1000 stays clear of the data areas, which start at 0x20000 in the layouts. The
// longest layout has 300 entries of 8 bytes and ends at 0x1960.
enum : uint32_t { MEM = 4u << 20, TABLE = 0x1000, DISK_SECTORS = 4096 };

// Holds guest memory, disk and shared state for one transfer. The shared state points into mem and
// at md's disk, so mem must not be resized after Run, and the destructor releases the staging
// buffer before the disk.
struct DmaRun {
   std::vector<uint8_t> mem;
   MemDisk *md;
   DiskShared sh{};
   DmaRun() : mem(MEM, 0xEE), md(MemDisk_New(DISK_SECTORS, 7)) {}
   ~DmaRun()
   {
      FreeShared(&sh);
      MemDisk_Free(md);
   }
   void
   Run(const std::vector<PrdSpec> &prds, uint32_t first, uint32_t count, bool toMemory,
       bool coalesce)
   {
      WritePrdTable(mem, TABLE, prds);
      SetupDMA(&sh, md->disk, mem, TABLE, first, count, toMemory, coalesce);
      // Cleared just before the transfer, so the counters hold its own disk calls and nothing from
      // earlier.
      md->reads = md->writes = 0;
      DiskAsyncDMA(&sh);
   }
};

/* Where the byte stream of the transfer lands: the descriptors in order. */
std::vector<std::pair<uint32_t, uint32_t>>
Pieces(const std::vector<PrdSpec> &prds, uint32_t bytes)
{
   std::vector<std::pair<uint32_t, uint32_t>> out;
   for (const PrdSpec &p : prds) {
      if (bytes == 0) {
         break;
      }
      // The last piece is cut to what the transfer still needs: 20 sectors are 10240 bytes, which
      // over 4096-byte entries gives pieces of 4096, 4096 and 2048.
      uint32_t n = std::min(p.bytes, bytes);
      out.emplace_back(p.addr, n);
      bytes -= n;
      if (p.last) {
         break;
      }
   }
   return out;
}

// The count is in sectors, while used and end are the expected descriptorsUsed and endReached. The
// end is reached only when the entry marked last is used up: 3 sectors take 1536 bytes of a
// 4096-byte last entry, so end is false there.
struct LayoutCase {
   const char *name;
   std::vector<PrdSpec> prds;
   uint32_t count;
   uint32_t used;
   bool end;
};

// The two flags of the tuple are the direction, true for disk to memory, and whether coalescing is
// allowed. The result must be the same with and without coalescing.
class DmaLayout : public ::testing::TestWithParam<std::tuple<LayoutCase, bool, bool>> {};

TEST_P(DmaLayout, MovesTheSectorStreamThroughTheDescriptors)
{
   const LayoutCase &c = std::get<0>(GetParam());
   bool toMemory = std::get<1>(GetParam());
   bool coalesce = std::get<2>(GetParam());
   // A start other than zero exposes a routine that loses the first sector on its way to the disk.
   const uint32_t first = 11;
   DmaRun r;
   // Guest memory gets a different seed than the disk, so equal bytes afterwards can only come
   // from the transfer. The copy stays behind as the state before it; the low 64 KB keep their
   // fill because the table goes there.
   std::vector<uint8_t> guest = Pattern(MEM, 99);
   memcpy(r.mem.data() + 0x10000, guest.data() + 0x10000, MEM - 0x10000);
   std::vector<uint8_t> diskBefore = r.md->data;
   r.Run(c.prds, first, c.count, toMemory, coalesce);

   EXPECT_EQ(r.sh.status, (uint32_t)DISKSTATUS_SUCCESS) << c.name;
   EXPECT_EQ(r.sh.descriptorsUsed, c.used) << c.name;
   EXPECT_EQ(r.sh.endReached != 0, c.end) << c.name;
   EXPECT_EQ(r.sh.routineDone, 1);

   uint32_t offset = 0;
   for (auto &piece : Pieces(c.prds, c.count * 512)) {
      const uint8_t *g = r.mem.data() + piece.first;
      const uint8_t *d = r.md->data.data() + (size_t)first * 512 + offset;
      ASSERT_EQ(memcmp(g, d, piece.second), 0) << c.name << " piece at " << piece.first;
      // Equality alone would also hold if a write had run backwards and copied the disk into
      // memory, so the guest bytes are compared with their old content too.
      if (!toMemory) {
         ASSERT_EQ(memcmp(g, guest.data() + piece.first, piece.second), 0) << c.name;
      }
      offset += piece.second;
   }
   if (toMemory) {
      EXPECT_EQ(r.md->data, diskBefore) << c.name;
   } else {
      /* Nothing outside the written sectors changed. */
      size_t lo = (size_t)first * 512, hi = lo + (size_t)c.count * 512;
      EXPECT_EQ(memcmp(r.md->data.data(), diskBefore.data(), lo), 0) << c.name;
      EXPECT_EQ(memcmp(r.md->data.data() + hi, diskBefore.data() + hi, diskBefore.size() - hi), 0)
         << c.name;
   }
}

std::vector<PrdSpec>
Even(uint32_t n, uint32_t bytes, uint32_t stride)
{
   // Builds n equal pieces from 0x20000 on, with the last mark on the final one. Callers pass a
   // stride larger than the piece, which leaves gaps so that neighbours never form one continuous
   // area.
   std::vector<PrdSpec> v;
   for (uint32_t i = 0; i < n; i++) {
      v.push_back({0x20000 + i * stride, bytes, i + 1 == n});
   }
   return v;
}

const LayoutCase kLayouts[] = {
   {"one descriptor, whole sectors", {{0x20000, 1024, true}}, 2, 1, true},
   {"halves across descriptors", {{0x20000, 256, false}, {0x30000, 768, true}}, 2, 2, true},
   {"65536 in one entry", {{0x20000, 65536, true}}, 128, 1, true},
   {"last entry longer than the transfer", {{0x20000, 4096, true}}, 3, 1, false},
   {"odd pieces",
    {{0x20000, 100, false}, {0x21000, 1000, false}, {0x23000, 436, false}, {0x24000, 2048, true}},
    7,
    4,
    true},
   {"six 4 KB pieces", Even(6, 4096, 0x2000), 48, 6, true},
   {"five 4 KB pieces", Even(5, 4096, 0x2000), 40, 5, true},
   {"many single sectors", Even(300, 512, 0x400), 300, 300, true},
   {"transfer ends inside a later entry", Even(8, 4096, 0x2000), 20, 3, false},
};

// Each layout runs four times, once for every pair of direction and coalescing flag.
INSTANTIATE_TEST_SUITE_P(Layouts, DmaLayout,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Bool(),
                                            ::testing::Bool()));

// Five and six pieces sit on either side of the limit where staging starts to be used.
TEST(DmaCoalesce, ManySmallPiecesAreReadThroughTheStagingBuffer)
{
   struct Case {
      uint32_t pieces;
      bool coalesced;
   } cases[] = {{6, true}, {5, false}, {300, true}};
   for (const Case &c : cases) {
      DmaRun r;
      r.Run(Even(c.pieces, 4096, 0x2000), 0, c.pieces * 8, true, true);
      ASSERT_EQ(r.sh.status, (uint32_t)DISKSTATUS_SUCCESS);
      /* Coalesced: one disk read per 64 KB; otherwise one per piece. */
      int expected = c.coalesced ? (int)((c.pieces * 8 + 127) / 128) : (int)c.pieces;
      // Six pieces are 48 sectors and fit one staging load. 300 pieces are 2400 sectors, and (2400
      // + 127) / 128 gives 19 disk calls instead of 300.
      EXPECT_EQ(r.md->reads, expected) << c.pieces << " pieces";
      DmaRun w;
      w.Run(Even(c.pieces, 4096, 0x2000), 0, c.pieces * 8, false, true);
      ASSERT_EQ(w.sh.status, (uint32_t)DISKSTATUS_SUCCESS);
      EXPECT_EQ(w.md->writes, expected) << c.pieces << " pieces written";
   }
}

TEST(DmaCoalesce, LargePiecesAreNotCoalesced)
{
   // Eight pieces are enough by number, as the six in the test above show, so it is their size of
   // 32 KB that keeps them out of the staging buffer.
   DmaRun r;
   r.Run(Even(8, 32768, 0x10000), 0, 512, true, true); // 64 sectors each
   EXPECT_EQ(r.sh.status, (uint32_t)DISKSTATUS_SUCCESS);
   EXPECT_EQ(r.md->reads, 8);
}

TEST(DmaWrite, EndingInsideASectorKeepsTheRestOfIt)
{
   DmaRun r;
   std::vector<uint8_t> before = r.md->data;
   memset(r.mem.data() + 0x20000, 0x5A, 700);
   /* The transfer wants 2 sectors but the table holds only 700 bytes. */
   r.Run({{0x20000, 700, true}}, 4, 2, false, false);
   // A table that ends before the sector count is met is still a success. The 700 bytes fill
   // sector 4 and 188 bytes of sector 5; the disk takes whole sectors only, so the other 324 bytes
   // of sector 5 have to be written back as they were.
   EXPECT_EQ(r.sh.status, (uint32_t)DISKSTATUS_SUCCESS);
   const uint8_t *s = r.md->data.data() + 4 * 512;
   for (int i = 0; i < 700; i++) {
      ASSERT_EQ(s[i], 0x5A) << i;
   }
   EXPECT_EQ(memcmp(s + 700, before.data() + 4 * 512 + 700, 1024 - 700), 0);
}

struct BadCase {
   const char *name;
   uint32_t table;
   std::vector<PrdSpec> prds;
   uint32_t first, count;
   uint32_t used;       // descriptors counted before the refusal
   uint32_t movedBytes; // bytes that reached guest memory before it
};

class DmaRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(DmaRefused, EndsWithAnErrorAndTouchesNothingOutsideMemory)
{
   const BadCase &c = GetParam();
   for (bool toMemory : {true, false}) {
      DmaRun r;
      std::vector<uint8_t> before = r.md->data;
      // A table that lies outside guest memory can't be written by the test. The one at MEM - 8
      // just fits with its single entry, and the walk leaves memory when it looks for the second.
      if (c.table + c.prds.size() * 8 <= MEM) {
         WritePrdTable(r.mem, c.table, c.prds);
      }
      SetupDMA(&r.sh, r.md->disk, r.mem, c.table, c.first, c.count, toMemory, true);
      DiskAsyncDMA(&r.sh);
      EXPECT_NE(r.sh.status, (uint32_t)DISKSTATUS_SUCCESS) << c.name;
      EXPECT_EQ(r.sh.descriptorsUsed, c.used) << c.name;
      EXPECT_EQ(r.sh.endReached, 0) << c.name;
      EXPECT_EQ(r.sh.routineDone, 1) << c.name;
      // Data of descriptors handled before the refusal stays where it landed; nothing is rolled
      // back. A movedBytes of zero skips this comparison.
      if (toMemory && c.movedBytes > 0) {
         EXPECT_EQ(
            memcmp(r.mem.data() + c.prds[0].addr, r.md->data.data() + c.first * 512, c.movedBytes),
            0)
            << c.name;
      }
      // Only a read must leave the disk as it was. In the other direction earlier descriptors may
      // already have been written.
      if (toMemory) {
         EXPECT_EQ(r.md->data, before) << c.name;
      }
   }
}

std::vector<PrdSpec>
Unterminated()
{
   /* Two bytes per entry and never a last mark: the walk runs out of
    * table before it runs out of sectors. */
   std::vector<PrdSpec> v;
   for (uint32_t i = 0; i < DISK_PRD_MAX_ENTRIES + 4; i++) {
      // The addresses cycle through a 128-byte window, so every entry is valid by itself and only
      // the length of the table can cause the refusal.
      v.push_back({0x80000 + (i % 64) * 2, 2, false});
   }
   return v;
}

// An area that crosses the end of memory is refused whole, without moving the 512 bytes that would
// fit. 0xFFFFFF00 + 4096 wraps to 0xF00 in 32 bits, so the check has to use a wider sum or a
// subtraction. The unterminated table ends exactly at 0x100000, inside memory, and is stopped by
// the entry limit. In the last case 4094 + 8 passes the 4096 sectors of the disk.
INSTANTIATE_TEST_SUITE_P(
   Tables, DmaRefused,
   ::testing::Values(
      BadCase{"second descriptor past memory",
              TABLE,
              {{0x20000, 1024, false}, {MEM, 512, true}},
              0,
              3,
              1,
              1024},
      BadCase{"area crossing the end of memory", TABLE, {{MEM - 512, 1024, true}}, 0, 2, 0, 0},
      BadCase{"address wrapping around", TABLE, {{0xFFFFFF00u, 4096, true}}, 0, 8, 0, 0},
      BadCase{"table outside memory", 0x7FFFFFF8u, {}, 0, 1, 0, 0},
      BadCase{
         "table running off the end of memory", MEM - 8, {{0x20000, 512, false}}, 0, 2, 1, 512},
      BadCase{"unterminated table", 0x100000 - (DISK_PRD_MAX_ENTRIES + 4) * 8, Unterminated(), 0,
              64, DISK_PRD_MAX_ENTRIES, 0},
      BadCase{"transfer past the disk's end",
              TABLE,
              {{0x20000, 4096, true}},
              DISK_SECTORS - 2,
              8,
              0,
              0}),
   [](const ::testing::TestParamInfo<BadCase> &info) {
      // GoogleTest accepts only letters, digits and underscores in these names. They must also be
      // unique, so two case names may not differ in punctuation alone.
      std::string s = info.param.name;
      for (char &ch : s) {
         if (!isalnum((unsigned char)ch)) {
            ch = '_';
         }
      }
      return s;
   });

TEST(DmaDirection, NoneIsIgnored)
{
   DmaRun r;
   WritePrdTable(r.mem, TABLE, {{0x20000, 512, true}});
   SetupDMA(&r.sh, r.md->disk, r.mem, TABLE, 0, 1, true, false);
   // SetupDMA can only choose one of the two real directions, so NONE has to be set after it. The
   // routine then returns without marking itself done.
   r.sh.dmaDirection = DISK_DMA_NONE;
   DiskAsyncDMA(&r.sh);
   EXPECT_EQ(r.sh.routineDone, 0);
   EXPECT_EQ(r.md->reads, 0);
}

TEST(PioRoutines, ReadAndWriteTheTransferBufferWithinBounds)
{
   MemDisk *md = MemDisk_New(128, 3);
   std::vector<uint8_t> buf(VIDE_TRANSFER_BUFFER, 0);
   DiskShared sh{};
   sh.disk = md->disk;
   sh.buffer = buf.data();
   // 64 sectors are the most the routines accept at once and 65 are refused. 127 + 2 passes the
   // 128 sectors of the disk, and 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which a plain sum would
   // let through.
   struct Case {
      uint32_t first, count;
      bool ok;
   } cases[] = {{0, 1, true},    {10, 64, true}, {127, 1, true},         {127, 2, false},
                {200, 1, false}, {0, 65, false}, {0xFFFFFFFFu, 2, false}};
   for (const Case &c : cases) {
      sh.firstSector = c.first;
      sh.numSectors = c.count;
      DiskReadRoutine(&sh);
      EXPECT_EQ(sh.status == DISKSTATUS_SUCCESS, c.ok) << c.first << "+" << c.count;
      EXPECT_EQ(sh.routineDone, 1);
      if (c.ok) {
         EXPECT_EQ(memcmp(buf.data(), md->data.data() + c.first * 512, c.count * 512), 0);
         // The buffer now differs from what was just read, so the check after the write can't pass
         // on the old disk content.
         memset(buf.data(), 0x33, c.count * 512);
      }
      DiskWriteRoutine(&sh);
      EXPECT_EQ(sh.status == DISKSTATUS_SUCCESS, c.ok) << "write " << c.first << "+" << c.count;
      if (c.ok) {
         EXPECT_EQ(md->data[(size_t)c.first * 512], 0x33);
      }
   }
   MemDisk_Free(md);
}

} // namespace
