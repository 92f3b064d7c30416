/*
 * CheckpointTest.cpp --
 *
 *    The checkpoint file: items in any order, indices, blocks and their
 *    alignment, invalid files and the group registry.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/checkpoint/Checkpoint.h"

namespace {

// Saves small groups to a checkpoint file in a fresh temporary directory and reads them back, also
// after the file was cut, patched or left half written. Write wraps each callback in a group of
// its own; Open then starts a new dumper on the same file and enters one group. The CPT_ calls are
// the same in both directions, as cs.mode decides whether they store or fetch, so Write, Open or
// the test itself has to prepare cs before items move.
class CheckpointFile : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
      // string literal.
      char tmpl[] = "/tmp/cpt-test-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      base = dir + "/vm";
      CheckpointDumperAlloc(&cs);
   }
   // rmdir removes only an empty directory, so both possible files go first. Unlinking one that a
   // test did not make just fails, and the result is ignored.
   void
   TearDown() override
   {
      Dumper_Free(&cs);
      unlink((base + ".cpt").c_str());
      unlink((base + ".std").c_str());
      rmdir(dir.c_str());
   }

   /* Writes one group per callback, under the names given. */
   void
   Write(const std::vector<std::pair<std::string, std::function<void()>>> &groups)
   {
      // The number of groups is announced here and repeated to Dumper_End, which refuses to finish
      // the file when the two disagree.
      CheckpointDumperAlloc(&cs);
      ASSERT_TRUE(Dumper_BeginWrite(cs.dumper, (int)groups.size(), base.c_str(), false));
      cs.mode = CPT_MODE_SAVE;
      // A failed ASSERT leaves only this function, not the calling test, which then fails at its
      // own Open or comparison.
      for (auto &g : groups) {
         ASSERT_TRUE(Dumper_BeginGroup(cs.dumper, g.first.c_str()));
         g.second();
         Dumper_EndGroup(cs.dumper);
      }
      ASSERT_TRUE(Dumper_End(cs.dumper, (int)groups.size()));
   }

   // Returns the outcome instead of asserting it, so that tests can also expect a refusal. The
   // group is looked up only if the file itself was accepted; a missing group therefore leaves the
   // file open for reading, and the caller still ends the read.
   bool
   Open(const char *group)
   {
      CheckpointDumperAlloc(&cs);
      cs.mode = CPT_MODE_RESTORE;
      return Dumper_BeginRead(cs.dumper, base.c_str(), false, true) &&
             Dumper_OpenGroup(cs.dumper, group);
   }

   // Gives the raw file for checks of its layout; a file that cannot be opened yields an empty
   // vector, which the callers' size checks catch.
   std::vector<uint8_t>
   FileBytes()
   {
      std::vector<uint8_t> out;
      FILE *f = fopen((base + ".cpt").c_str(), "rb");
      // Wider than a byte, so that EOF stays distinct from a stored 0xFF.
      int c;
      while (f != nullptr && (c = fgetc(f)) != EOF) {
         out.push_back((uint8_t)c);
      }
      if (f != nullptr) {
         fclose(f);
      }
      return out;
   }

   std::string dir, base;
   CheckpointState cs{};
};

// Items are found by name, so a reader may ask for the last one first, go back for the others or
// leave some out. Three widths are mixed, so passing over an item has to use its own stored size.
TEST_F(CheckpointFile, ItemsReadBackInAnyOrderAndSubset)
{
   Write({{"dev", [&] {
              uint32_t a = 0x11223344;
              uint16_t b = 0x5566;
              uint64_t c = 0x0102030405060708ull;
              CPT_Item32A(&cs, "a", -1, -1, &a);
              CPT_Item16A(&cs, "b", -1, -1, &b);
              CPT_Item64A(&cs, "c", -1, -1, &c);
           }}});
   struct Order {
      std::vector<char> names;
   } orders[] = {{{'c', 'a', 'b'}}, {{'c', 'a'}}, {{'a', 'b', 'c'}}, {{'b'}}};
   for (auto &o : orders) {
      // Each order gets a newly opened file, so nothing already passed over in the round before
      // can help it.
      ASSERT_TRUE(Open("dev"));
      for (char n : o.names) {
         const char name[2] = {n, 0};
         uint32_t a = 0;
         uint16_t b = 0;
         uint64_t c = 0;
         if (n == 'a') {
            EXPECT_TRUE(CPT_Item32A(&cs, name, -1, -1, &a));
            EXPECT_EQ(a, 0x11223344u);
         } else if (n == 'b') {
            EXPECT_TRUE(CPT_Item16A(&cs, name, -1, -1, &b));
            EXPECT_EQ(b, 0x5566);
         } else {
            EXPECT_TRUE(CPT_Item64A(&cs, name, -1, -1, &c));
            EXPECT_EQ(c, 0x0102030405060708ull);
         }
      }
      Dumper_CloseGroup(cs.dumper, "dev");
      // With false the file stays valid and the next round can open it again; true would
      // invalidate it.
      EXPECT_TRUE(Dumper_EndRead(cs.dumper, false));
   }
}

/*
 * Damaged files end the group's reading instead of the program or a loop:
 * a file cut inside its last group, and a block whose data offset points
 * back at its own header.
 */
TEST_F(CheckpointFile, DamagedGroupsEndTheirReading)
{
   // The item v lies behind the block, so reaching it means skipping the block's data by the
   // offset and length stored in the file.
   auto write = [&] {
      Write({{"g", [&] {
                 uint8_t block[64];
                 memset(block, 0x5A, sizeof block);
                 uint8_t v = 9;
                 CPT_Block(&cs, "blk", -1, -1, block, sizeof block, 0);
                 CPT_Item8A(&cs, "v", -1, -1, &v);
              }}});
   };
   write();
   std::vector<uint8_t> whole = FileBytes();
   // Without the last item (a 2-byte header, its 1-byte name and 1 data byte).
   ASSERT_EQ(truncate((base + ".cpt").c_str(), (off_t)whole.size() - 4), 0);
   ASSERT_TRUE(Open("g"));
   uint32_t absent = 77;
   // A name that is not in the group makes the search run on to the cut end, where it has to give
   // up and leave the variable as it was.
   EXPECT_FALSE(CPT_Item32A(&cs, "nothing", -1, -1, &absent));
   EXPECT_EQ(absent, 77u);
   Dumper_EndRead(cs.dumper, false);

   // The first half shortened the file, so a whole one is written before the offset is patched.
   write();
   whole = FileBytes();
   // The block's data offset is the 32-bit word after its name and length fields.
   std::vector<uint8_t> name = {'b', 'l', 'k'};
   auto at = std::search(whole.begin(), whole.end(), name.begin(), name.end());
   ASSERT_NE(at, whole.end());
   // The name follows a 2-byte item header, and a 4-byte length follows the name. With one group
   // the item starts at 84, so the name is at 86 and the offset field at 84 + 2 + 3 + 4 = 93. The
   // patched offset is 84 - 64 = 20, and 20 + 64 leads back to 84.
   size_t itemStart = (size_t)(at - whole.begin()) - 2;
   size_t offsetField = itemStart + 2 + 3 + 4;
   // Its data now end where the item begins: skipping them would read it again and again.
   uint32_t back = (uint32_t)itemStart - 64;
   FILE *f = fopen((base + ".cpt").c_str(), "r+b");
   ASSERT_NE(f, nullptr);
   fseek(f, (long)offsetField, SEEK_SET);
   fwrite(&back, 1, 4, f);
   fclose(f);
   ASSERT_TRUE(Open("g"));
   uint8_t v = 0;
   EXPECT_FALSE(CPT_Item8A(&cs, "v", -1, -1, &v));
   Dumper_EndRead(cs.dumper, false);
}

// Three items share the name r and differ only in their indices, where -1 stands for no index. A
// request must match both: (3, -1) does not settle for (3, 0), and (0, 3) does not match a 3
// stored in the first place.
TEST_F(CheckpointFile, MissingItemsAndIndicesLeaveFieldsAlone)
{
   Write({{"g", [&] {
              uint8_t v = 1, w = 2, x = 3;
              CPT_Item8A(&cs, "r", 3, -1, &v);
              CPT_Item8A(&cs, "r", 3, 0, &w);
              CPT_Item8A(&cs, "r", -1, -1, &x);
           }}});
   ASSERT_TRUE(Open("g"));
   struct Case {
      int32_t i1, i2;
      bool found;
      uint8_t want;
   } cases[] = {{3, 0, true, 2},
                {3, -1, true, 1},
                {-1, -1, true, 3},
                {0, 3, false, 0xEE},
                {4, -1, false, 0xEE}};
   for (auto &c : cases) {
      // 0xEE is none of the stored values, so it shows that a failed lookup wrote nothing.
      uint8_t v = 0xEE;
      EXPECT_EQ(CPT_Item8A(&cs, "r", c.i1, c.i2, &v), c.found) << c.i1 << "," << c.i2;
      EXPECT_EQ(v, c.want);
   }
   uint32_t absent = 77;
   EXPECT_FALSE(CPT_Item32A(&cs, "nothing", -1, -1, &absent));
   EXPECT_EQ(absent, 77u);
   EXPECT_FALSE(Dumper_OpenGroup(cs.dumper, "other"));
   Dumper_EndRead(cs.dumper, false);
}

// One name is the beginning of the other, and pi begins both, so a comparison of prefixes would
// open the wrong group or one that does not exist.
TEST_F(CheckpointFile, GroupsAreFoundByWholeName)
{
   Write({{"pit",
           [&] {
              uint8_t v = 1;
              CPT_Item8A(&cs, "v", -1, -1, &v);
           }},
          {"pit2", [&] {
              uint8_t v = 2;
              CPT_Item8A(&cs, "v", -1, -1, &v);
           }}});
   for (auto g : {std::make_pair("pit2", 2), std::make_pair("pit", 1)}) {
      ASSERT_TRUE(Open(g.first));
      uint8_t v = 0;
      EXPECT_TRUE(CPT_Item8A(&cs, "v", -1, -1, &v));
      EXPECT_EQ(v, g.second);
      Dumper_EndRead(cs.dumper, false);
   }
   EXPECT_FALSE(Open("pi"));
   Dumper_EndRead(cs.dumper, false);
}

TEST_F(CheckpointFile, BlocksAlignAndShortBuffersSkipTheRest)
{
   std::vector<uint8_t> big(5000);
   for (size_t i = 0; i < big.size(); i++) {
      // Neighbouring bytes differ, so a copy that starts a few bytes off fails the comparison.
      big[i] = (uint8_t)(i * 7);
   }
   Write({{"mem", [&] {
              uint8_t pre = 9;
              CPT_Item8A(&cs, "pre", -1, -1, &pre);
              // The last argument is a mask, alignment minus one: 4095 puts the data on the next
              // multiple of 4096. The small item before it ends well inside the first page, so the
              // data start at 4096 and end at 9096.
              EXPECT_TRUE(CPT_Block(&cs, "blk", -1, -1, big.data(), (uint32_t)big.size(), 4095));
              uint32_t after = 0xCAFE;
              CPT_Item32A(&cs, "after", -1, -1, &after);
           }}});
   std::vector<uint8_t> bytes = FileBytes();
   ASSERT_GT(bytes.size(), 8192u);
   EXPECT_EQ(memcmp(&bytes[4096], big.data(), big.size()), 0);

   /* Smaller buffer: first part, and the next item still reads. */
   ASSERT_TRUE(Open("mem"));
   uint8_t small[100];
   // The reader passes -1, though the block was saved with 4095, as the file records where the
   // data lie. Only 100 of the 5000 bytes are copied, yet the next item is found because the skip
   // follows the stored length, not the buffer's.
   EXPECT_TRUE(CPT_Block(&cs, "blk", -1, -1, small, sizeof small, -1));
   EXPECT_EQ(memcmp(small, big.data(), sizeof small), 0);
   uint32_t after = 0;
   EXPECT_TRUE(CPT_Item32A(&cs, "after", -1, -1, &after));
   EXPECT_EQ(after, 0xCAFEu);
   /* "pre" was passed over and is served from the look-ahead ring. */
   uint8_t pre = 0;
   EXPECT_TRUE(CPT_Item8A(&cs, "pre", -1, -1, &pre));
   EXPECT_EQ(pre, 9);
   Dumper_EndRead(cs.dumper, false);

   /* Larger buffer: only the stored length is filled; ring item read
    * after an out-of-order pass. */
   ASSERT_TRUE(Open("mem"));
   EXPECT_TRUE(CPT_Item32A(&cs, "after", -1, -1, &after));
   std::vector<uint8_t> large(6000, 0xAB);
   EXPECT_TRUE(CPT_Block(&cs, "blk", -1, -1, large.data(), (uint32_t)large.size(), -1));
   EXPECT_EQ(memcmp(large.data(), big.data(), big.size()), 0);
   // Index 5000 is the first byte past the stored data and must keep its fill value.
   EXPECT_EQ(large[5000], 0xAB);
   Dumper_EndRead(cs.dumper, false);
}

TEST_F(CheckpointFile, ReservedBlockLeavesRoomForLaterData)
{
   Write({{"r", [&] {
              uint8_t dummy[64];
              EXPECT_TRUE(CPT_ReserveBlock(&cs, "room", -1, -1, dummy, 64, -1));
              uint8_t v = 5;
              CPT_Item8A(&cs, "v", -1, -1, &v);
           }}});
   ASSERT_TRUE(Open("r"));
   uint8_t v = 0;
   // The item sits behind the 64 reserved bytes, so finding it shows that the reader steps over
   // room whose content was never supplied.
   EXPECT_TRUE(CPT_Item8A(&cs, "v", -1, -1, &v));
   EXPECT_EQ(v, 5);
   uint8_t dummy[64];
   EXPECT_TRUE(CPT_ReserveBlock(&cs, "room", -1, -1, dummy, 64, -1)); // no-op on read
   Dumper_EndRead(cs.dumper, false);
}

TEST_F(CheckpointFile, UnfinishedAndUsedFilesAreRefused)
{
   /* A save that never reached Dumper_End. */
   ASSERT_TRUE(Dumper_BeginWrite(cs.dumper, 1, base.c_str(), false));
   cs.mode = CPT_MODE_SAVE;
   ASSERT_TRUE(Dumper_BeginGroup(cs.dumper, "g"));
   uint8_t v = 1;
   CPT_Item8A(&cs, "v", -1, -1, &v);
   Dumper_EndGroup(cs.dumper);
   // Closing the stream directly imitates a save that broke off: the group is complete, but
   // Dumper_End never ran. Clearing the pointer leaves no closed stream in the dumper.
   fclose(cs.dumper->file);
   cs.dumper->file = nullptr;
   CheckpointDumperAlloc(&cs);
   EXPECT_FALSE(Dumper_BeginRead(cs.dumper, base.c_str(), false, false));

   /* A group count that disagrees leaves the header unwritten. */
   CheckpointDumperAlloc(&cs);
   ASSERT_TRUE(Dumper_BeginWrite(cs.dumper, 2, base.c_str(), false));
   ASSERT_TRUE(Dumper_BeginGroup(cs.dumper, "g"));
   Dumper_EndGroup(cs.dumper);
   // Two groups were announced and three are reported, so the call fails and the file stays
   // unreadable.
   EXPECT_FALSE(Dumper_End(cs.dumper, 2 + 1));
   CheckpointDumperAlloc(&cs);
   EXPECT_FALSE(Dumper_BeginRead(cs.dumper, base.c_str(), false, false));

   /* A complete file reads once, then is invalidated. */
   Write({{"g", [&] { CPT_Item8A(&cs, "v", -1, -1, &v); }}});
   ASSERT_TRUE(Open("g"));
   EXPECT_TRUE(Dumper_EndRead(cs.dumper, true));
   CheckpointDumperAlloc(&cs);
   EXPECT_FALSE(Dumper_BeginRead(cs.dumper, base.c_str(), false, false));
   std::vector<uint8_t> bytes = FileBytes();
   ASSERT_GE(bytes.size(), 4u);
   // The invalidated file differs from a valid one in its first word, which otherwise begins with
   // 0xD0 and ends with 0xBE.
   EXPECT_EQ(bytes[0], 0xD1);
   EXPECT_EQ(bytes[3], 0xBA);
}

TEST_F(CheckpointFile, LayoutOfHeaderDirectoryAndItem)
{
   Write({{"x", [&] {
              uint16_t v = 0xBEEF;
              CPT_Item16A(&cs, "ab", 7, -1, &v);
           }}});
   std::vector<uint8_t> b = FileBytes();
   const uint8_t want[] = {
      0xD0, 0xBE, 0xD0, 0xBE, 4, 0, 0, 0, 1, 0, 0, 0, // header
   };
   ASSERT_GE(b.size(), 12u + 72u);
   EXPECT_EQ(memcmp(b.data(), want, sizeof want), 0);
   EXPECT_EQ(b[12], 'x');
   EXPECT_EQ(b[13], 0);
   // The 72-byte directory entry starts at 12, with the name first, the offset 64 bytes in (76)
   // and the size 68 bytes in (80). The two low bytes are enough for so small a file. One entry
   // ends at 12 + 72 = 84, where the group's data begin.
   uint32_t offset = b[76] | b[77] << 8, size = b[80] | b[81] << 8;
   EXPECT_EQ(offset, 84u);
   /* header 0x0242: name length 2, one index, two bytes */
   const uint8_t item[] = {0x42, 0x02, 'a', 'b', 7, 0, 0, 0, 0xEF, 0xBE, 0, 0};
   // The item takes 2 + 2 + 4 + 2 = 10 bytes, and the two zero bytes after it count towards the
   // group's size, giving 12. The file runs two bytes beyond that, to 84 + 12 + 2 = 98.
   EXPECT_EQ(size, sizeof item);
   ASSERT_GE(b.size(), offset + sizeof item + 2);
   EXPECT_EQ(memcmp(&b[offset], item, sizeof item), 0);
   EXPECT_EQ(b.size(), offset + sizeof item + 2);
}

TEST_F(CheckpointFile, DeleteRemovesTheFile)
{
   Write({{"g", [] {}}});
   EXPECT_TRUE(Dumper_Delete(cs.dumper, base.c_str(), false));
   EXPECT_EQ(access((base + ".cpt").c_str(), F_OK), -1);
   // The second call finds no file and has to report that.
   EXPECT_FALSE(Dumper_Delete(cs.dumper, base.c_str(), false));
}

// Expects data to point to an int. The registry tests only register it, and one passes null, so
// registration itself must not call it.
bool
CountingCallback(CheckpointState *, void *data)
{
   ++*static_cast<int *>(data);
   return true;
}

// A group without the first callback is registered but takes no directory entry, so one and prep
// make two groups and one entry. Registering one again must change its data in place and leave
// both counts alone.
TEST(CheckpointRegistry, ReRegisteringReplacesWithoutAnotherEntry)
{
   Checkpoint_Init();
   int a = 0, b = 0;
   Checkpoint_RegisterGroup("one", CountingCallback, nullptr, &a);
   Checkpoint_RegisterGroup("prep", nullptr, CountingCallback, &a);
   EXPECT_EQ(Checkpoint_DirectoryEntries(), 1);
   Checkpoint_RegisterGroup("one", CountingCallback, CountingCallback, &b);
   EXPECT_EQ(Checkpoint_GroupCount(), 2);
   EXPECT_EQ(Checkpoint_DirectoryEntries(), 1);
   CheckpointGroup *g = Checkpoint_FindGroup("one");
   ASSERT_NE(g, nullptr);
   EXPECT_EQ(g->data, &b);
   EXPECT_EQ(Checkpoint_FindGroup("on"), nullptr);
   Checkpoint_Init();
   EXPECT_EQ(Checkpoint_GroupCount(), 0);
   Checkpoint_Exit();
}

// The table holds 48 groups, g0 to g47, and g48 is one too many. The names have to differ, since a
// repeated name would replace its entry and never fill the table. The block runs in a child
// process, so the registry of the other tests is untouched.
TEST(CheckpointRegistryDeathTest, FortyNinthGroupStops)
{
   EXPECT_DEATH(
      {
         Checkpoint_Init();
         char name[16];
         for (int i = 0; i < 49; i++) {
            snprintf(name, sizeof name, "g%d", i);
            Checkpoint_RegisterGroup(name, CountingCallback, nullptr, nullptr);
         }
      },
      "bugNr=442");
}

} // namespace

namespace {

// Adds nothing to the fixture; it only gives the tests below a suite name of their own.
class CheckpointItems : public CheckpointFile {};

TEST_F(CheckpointItems, SizesAreNotComparedAndNarrowItemsWiden)
{
   Write({{"g", [&] {
              uint8_t b = 0xAB;
              uint64_t q = 0x1122334455667788ull;
              CPT_Item8A(&cs, "b", -1, -1, &b);
              CPT_Item64A(&cs, "q", -1, -1, &q);
           }}});
   ASSERT_TRUE(Open("g"));
   // Starts with all bits set, so the result 0xAB also proves that the upper three bytes were
   // cleared. The opposite case below keeps the low 16 bits of the 64-bit value, 0x7788.
   uint32_t wide = 0xFFFFFFFF;
   EXPECT_TRUE(CPT_Item32A(&cs, "b", -1, -1, &wide));
   EXPECT_EQ(wide, 0xABu);
   uint16_t narrow = 0;
   EXPECT_TRUE(CPT_Item16A(&cs, "q", -1, -1, &narrow));
   EXPECT_EQ(narrow, 0x7788);
   Dumper_EndRead(cs.dumper, false);
}

// On save the call stores the caller's memory and returns the same pointer. On restore it gets no
// buffer and returns a mapping of the file, which the caller has to unmap with the same length.
TEST_F(CheckpointItems, MemoryBlockMapsAlignedDataOnRestore)
{
   std::vector<uint8_t> page(8192);
   for (size_t i = 0; i < page.size(); i++) {
      page[i] = (uint8_t)(i ^ 0x5A);
   }
   Write({{"mem", [&] {
              uint8_t pre = 1;
              CPT_Item8A(&cs, "pre", -1, -1, &pre);
              EXPECT_EQ(CPT_MemoryBlock(nullptr, &cs, "ram", -1, -1, page.data(),
                                        (uint32_t)page.size(), 4095),
                        page.data());
              uint8_t post = 2;
              CPT_Item8A(&cs, "post", -1, -1, &post);
           }}});
   ASSERT_TRUE(Open("mem"));
   cs.mapFlags = 0; // private
   void *m = CPT_MemoryBlock(nullptr, &cs, "ram", -1, -1, nullptr, (uint32_t)page.size(), 4095);
   ASSERT_NE(m, nullptr);
   EXPECT_EQ(memcmp(m, page.data(), page.size()), 0);
   munmap(m, page.size());
   // Mapping the block must not disturb the reading of items: post lies behind it and pre was
   // passed over on the way to it.
   uint8_t post = 0, pre = 0;
   EXPECT_TRUE(CPT_Item8A(&cs, "post", -1, -1, &post));
   EXPECT_TRUE(CPT_Item8A(&cs, "pre", -1, -1, &pre));
   EXPECT_EQ(post, 2);
   EXPECT_EQ(pre, 1);
   Dumper_EndRead(cs.dumper, false);

   /* Data that is not page aligned cannot be mapped. */
   Write({{"mem", [&] { CPT_Block(&cs, "ram", -1, -1, page.data(), 100, -1); }}});
   ASSERT_TRUE(Open("mem"));
   // Saved without alignment, the data follow soon after the 84 bytes of header and directory, and
   // mmap accepts only page multiples as file offsets. The failure is reported as a null pointer,
   // not as MAP_FAILED.
   EXPECT_EQ(CPT_MemoryBlock(nullptr, &cs, "ram", -1, -1, nullptr, 100, 4095), nullptr);
   Dumper_EndRead(cs.dumper, false);
}

} // namespace
