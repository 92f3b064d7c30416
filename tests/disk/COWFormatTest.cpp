/*
 * The copy-on-write file layout: header fields at their byte offsets, the
 * size of the map, the creation limit and the file a new disk leaves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "DiskTestEnv.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Util.h"

namespace {

// Pins the disk layout from both ends: headers are encoded to raw bytes and inspected there, size
// arithmetic is tried at its edges, and real files are created, closed and then measured. The
// header and size tests need no file. The COWCreate fixture supplies a scratch environment whose
// queued answers and recorded messages drive the refusal cases.
TEST(COWFormat, HeaderFieldsLieAtTheirOffsets)
{
   COWDiskHeader h;
   // Zeroing first gives unset fields and string tails known values, which the whole-struct
   // comparison at the end depends on.
   memset(&h, 0, sizeof h);
   h.magic = COWDISK_MAGIC;
   h.version = 1;
   h.flags = 2;
   h.numSectors = 0x11111111;
   h.grain = 32;
   h.rootOffset = 4;
   h.numRootEntries = 0x22222222;
   h.freeSector = 0x33333333;
   strcpy(h.parentFileName, "/p/base.dsk");
   h.parentGeneration = 0x44444444;
   h.generation = 0x55555555;
   strcpy(h.nodeName, "node");
   strcpy(h.description, "desc");
   h.savedGeneration = 0x66666666;
   strcpy(h.driveType, "scsi");
   uint8_t raw[COWDISK_HEADER_SIZE];
   COWDisk_EncodeHeader(&h, raw);

   struct {
      uint32_t offset;
      uint32_t value;
   } words[] = {
      {0, 0x44574F43},
      {4, 1},
      {8, 2},
      {12, 0x11111111},
      {16, 32},
      {20, 4},
      {24, 0x22222222},
      {28, 0x33333333},
      {1056, 0x44444444},
      {1060, 0x55555555},
      {1636, 0x66666666},
   };
   for (const auto &w : words) {
      // Assembles the word little-endian whatever the host order: bytes 43 4F 57 44 give
      // 0x44574F43. The top byte is cast before shifting because a promoted int would overflow
      // from 0x80 up.
      uint32_t v = raw[w.offset] | raw[w.offset + 1] << 8 | raw[w.offset + 2] << 16 |
                   (uint32_t)raw[w.offset + 3] << 24;
      EXPECT_EQ(v, w.value) << "offset " << w.offset;
   }
   EXPECT_EQ(0, memcmp(raw, "COWD", 4));
   EXPECT_STREQ((const char *)raw + 32, "/p/base.dsk");
   EXPECT_STREQ((const char *)raw + 1064, "node");
   EXPECT_STREQ((const char *)raw + 1124, "desc");
   EXPECT_STREQ((const char *)raw + 1640, "scsi");

   COWDiskHeader back;
   COWDisk_DecodeHeader(raw, &back);
   EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
}

TEST(COWFormat, RootKeepsGeometryAndZeroesTheParentArea)
{
   COWDiskHeader h;
   memset(&h, 0, sizeof h);
   h.flags = 3;
   h.cylinders = 7;
   h.heads = 16;
   h.sectors = 63;
   strcpy(h.parentFileName, "ignored for a root");
   uint8_t raw[COWDISK_HEADER_SIZE];
   COWDisk_EncodeHeader(&h, raw);
   EXPECT_EQ(raw[32], 7);
   EXPECT_EQ(raw[36], 16);
   EXPECT_EQ(raw[40], 63);
   // Bytes 32 to 43 hold the geometry when flags is 3, but the start of the parent name when it is
   // 2. The rest of that 1024-byte name area and the parent generation at 1056 must be zero, so
   // the name set above may not leak through.
   for (int i = 44; i < 1060; i++) {
      ASSERT_EQ(raw[i], 0) << "byte " << i;
   }
}

TEST(COWFormat, MapSizes)
{
   struct {
      uint32_t sectors;
      uint32_t roots;
      uint32_t mapEnd;
   } cases[] = {
      {1, 1, 5},         {16384, 1, 5},     {16385, 2, 5},
      {2097152, 128, 5}, {2097153, 129, 6}, {0xFFFFFFFFu, 262144, 4 + 2048},
   };
   for (const auto &c : cases) {
      // With 32-sector grains a root entry covers 16384 sectors, so 16385 needs a second one. The
      // largest case also catches a round-up that wraps in 32 bits.
      uint32_t roots = COWDisk_NumRootEntries(c.sectors, 32);
      EXPECT_EQ(roots, c.roots) << c.sectors;
      // Entries take four bytes: 128 fill one sector and end the map at 5, while 129 take 516
      // bytes, hence two sectors and an end at 6.
      EXPECT_EQ(COWDisk_MapEnd(4, roots), c.mapEnd) << c.sectors;
   }
}

TEST(COWFormat, RootSizeLimit)
{
   struct {
      uint64_t sectors;
      bool ok;
   } cases[] = {
      {1, true},
      {4193025, true},
      {4193026, false},
      {4194304, false},
      // A product that wraps in 32 bits must not pass as a small disk.
      {(uint64_t)65536 * 65536, false},
      {(uint64_t)65536 * 65536 + 100, false},
   };
   for (const auto &c : cases) {
      uint32_t limit;
      EXPECT_EQ(COWDisk_RootSizeOK(c.sectors, &limit) != 0, c.ok) << c.sectors;
   }
}

class COWCreate : public ::testing::Test {
protected:
   DiskTestEnv env;
};

TEST_F(COWCreate, NewRootFileLayout)
{
   std::string path = env.File("root.dsk");
   // 1024 x 16 x 1 is 16384 sectors, exactly one root entry, so the empty file is four sectors
   // before the table and one of table: 5 x 512 = 2560 bytes.
   Disk *d = COWDisk_Create(path.c_str(), TRUE, 1024, 16, 1, nullptr, 0, "ide");
   ASSERT_NE(d, DISK_PROBE_FAILED);
   EXPECT_EQ(d->numSectors, 16384u);
   EXPECT_EQ(d->kind, (uint32_t)DISK_KIND_COW);
   d->close(d);
   EXPECT_EQ(FileSize(path), 2560u);
   COWDiskHeader h;
   ASSERT_TRUE(COWDisk_ReadHeader(path.c_str(), &h));
   EXPECT_EQ(h.flags, 3u);
   EXPECT_EQ(h.numRootEntries, 1u);
   EXPECT_EQ(h.freeSector, 5u);
   EXPECT_EQ(h.generation, h.savedGeneration);
   EXPECT_STREQ(h.driveType, "ide");
   EXPECT_EQ(h.cylinders * h.heads * h.sectors, h.numSectors);
}

TEST_F(COWCreate, ReservationExtendsTheFileButNotFreeSector)
{
   std::string path = env.File("res.dsk");
   Disk *d = COWDisk_Create(path.c_str(), TRUE, 1024, 16, 1, nullptr, 64, "ide");
   ASSERT_NE(d, DISK_PROBE_FAILED);
   d->close(d);
   // freeSector + 2R - 1 sectors.
   EXPECT_EQ(FileSize(path), (uint64_t)(5 + 128 - 1) * 512);
   // The word at byte 28 is freeSector. It stays at the end of the map although the file is now
   // 132 sectors long.
   EXPECT_EQ(ReadWord(path, 28), 5u);
}

TEST_F(COWCreate, SizeLimitIsPostedAndNothingIsCreated)
{
   struct {
      uint32_t c, h, s;
      bool ok;
   } cases[] = {
      {4193025, 1, 1, true},
      {4193026, 1, 1, false},
      {65536, 65536, 1, false}, // 2^32 sectors: zero in 32-bit arithmetic
   };
   int i = 0;
   for (const auto &c : cases) {
      std::string path = env.File("big" + std::to_string(i++) + ".dsk");
      // The message list is static, so text from an earlier case could otherwise satisfy this one.
      DiskTestEnv::shown.clear();
      Disk *d = COWDisk_Create(path.c_str(), TRUE, c.c, c.h, c.s, nullptr, 0, "ide");
      if (c.ok) {
         ASSERT_NE(d, DISK_PROBE_FAILED);
         d->close(d);
      } else {
         EXPECT_EQ(d, DISK_PROBE_FAILED);
         EXPECT_TRUE(env.Shown("msg.cowdisk.createbig"));
         EXPECT_FALSE(File_Exists(path.c_str()));
      }
   }
}

TEST_F(COWCreate, ExistingFileIsOverwrittenOnlyOnYes)
{
   std::string path = env.File("exists.dsk");
   int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, "keep", 4), 4);
   close(fd);

   // Answers are queued before the call that asks, as button indexes.
   env.Answer(1); // No
   EXPECT_EQ(COWDisk_Create(path.c_str(), TRUE, 16, 16, 63, nullptr, 0, "ide"), DISK_PROBE_FAILED);
   EXPECT_EQ(FileSize(path), 4u);
   EXPECT_TRUE(env.Shown("exists, overwrite it?"));

   env.Answer(0); // Yes
   Disk *d = COWDisk_Create(path.c_str(), TRUE, 16, 16, 63, nullptr, 0, "ide");
   ASSERT_NE(d, DISK_PROBE_FAILED);
   d->close(d);
   EXPECT_EQ(ReadWord(path, 0), (uint32_t)COWDISK_MAGIC);
}

} // namespace
