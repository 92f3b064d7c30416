/*
 * The block-map sanity shadow: absent unless asked for, silent on sound
 * files (see the model tests), and stopping the program on planted
 * double allocations and on lookups that disagree with the shadow.
 */
#include <gtest/gtest.h>

#include "DiskTestEnv.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDiskInt.h"

namespace {

class COWSanityTest : public ::testing::Test {
protected:
   /*
    * A root with grains at file sectors 9, 41 and 73 under the first
    * 2nd-level block (sector 5) and a second block at 105 with a grain at 109.
    */
   void
   MakeDisk()
   {
      path = env.File("sane.dsk");
      Disk *d = COWDisk_Create(path.c_str(), TRUE, 40, 16, 63, nullptr, 0, "ide");
      ASSERT_NE(d, DISK_PROBE_FAILED);
      // Only the last byte is set, so a grain read as a 2nd-level block maps little.
      std::vector<uint8_t> buf(512, 0);
      buf[511] = 1;
      for (uint32_t s : {0u, 32u, 64u, 16384u}) {
         ASSERT_EQ(d->write(d, s, 1, buf.data()), DISKSTATUS_SUCCESS);
      }
      d->close(d);
      ASSERT_EQ(ReadWord(path, 4 * 512 + 4), 105u);
   }
   Disk *
   Open(bool sanity)
   {
      Config_SetBool(sanity, "cowdisk.sanity");
      Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
      EXPECT_NE(d, nullptr) << env.Pending();
      return d;
   }
   DiskTestEnv env;
   std::string path;
   std::vector<uint8_t> buf = std::vector<uint8_t>(512);
};

TEST_F(COWSanityTest, OnlyWhenAskedFor)
{
   MakeDisk();
   Disk *d = Open(FALSE);
   EXPECT_EQ(COWState(d)->sanity, nullptr);
   d->close(d);
   d = Open(TRUE);
   ASSERT_NE(COWState(d)->sanity, nullptr);
   EXPECT_EQ(d->read(d, 0, 1, buf.data()), DISKSTATUS_SUCCESS);
   EXPECT_EQ(d->write(d, 100, 1, buf.data()), DISKSTATUS_SUCCESS);
   d->close(d);
}

TEST_F(COWSanityTest, PlantedDoubleAllocations)
{
   struct {
      const char *what;
      uint64_t offset;
      uint32_t value;
      uint32_t touch;
      const char *code;
   } cases[] = {
      // A grain entry of the first block pointing at the second block.
      {"grain over a 2nd-level block", 5 * 512 + 4, 105, 32, "F\\(724\\):304"},
      // A second 2nd-level block placed right after the first one, inside its grain.
      {"block inside a grain", 4 * 512 + 4, 9, 16384, "F\\(724\\):169"},
   };
   for (const auto &c : cases) {
      MakeDisk();
      WriteWord(path, c.offset, c.value);
      // Without the shadow the entries are in bounds and nothing notices.
      Disk *d = Open(FALSE);
      EXPECT_EQ(d->read(d, c.touch, 1, buf.data()), DISKSTATUS_SUCCESS) << c.what;
      d->close(d);
      d = Open(TRUE);
      EXPECT_DEATH(d->read(d, c.touch, 1, buf.data()), c.code) << c.what;
      d->close(d);
   }
}

TEST_F(COWSanityTest, LookupDisagreeingWithTheShadow)
{
   MakeDisk();
   Disk *d = Open(TRUE);
   ASSERT_EQ(d->read(d, 0, 1, buf.data()), DISKSTATUS_SUCCESS);
   // A map change that bypassed the shadow: grain 0 now claims grain 2's place.
   COWState(d)->leaves[0][0] = 73;
   EXPECT_DEATH(d->read(d, 0, 1, buf.data()), "F\\(724\\):197");
   COWState(d)->leaves[0][0] = 9;
   d->close(d);
}

} // namespace
