/*
 * Plain disk over a host disk's partitions: the partition extents, the
 * gap extents copied from the device, and the disk read back equal to the
 * device.  The device and its partitions are regular files that a fake
 * host layer presents as block devices.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/PlainDisk.h"
#include "lib/disk/RawDisk.h"
#include "lib/msg/Msg.h"

namespace {

// Each path that exists counts as a block device, so the partition files pass as devices just like
// the whole disk; a missing path still reports its errno.
int
FakeStat(const char *path, bool *isBlock)
{
   struct stat sb;
   if (stat(path, &sb) != 0) {
      return errno;
   }
   *isBlock = TRUE;
   return 0;
}

int
FakeGeo(int, RawDiskHostGeo *geo)
{
   *geo = {16, 64, 2}; // 2048 sectors
   return 0;
}

// Agrees with the geometry from FakeGeo, 16 * 64 * 2, and with the size of the device files the
// tests write.
int
FakeSize(int, uint64_t *sectors)
{
   *sectors = 2048;
   return 0;
}

int
FakeIdentity(int, uint8_t *, bool)
{
   return ENOTTY;
}

const RawDiskHostOps kFakeOps = {FakeStat, FakeGeo, FakeSize, FakeIdentity};

// Writes one entry of a DOS partition table into the given sector. The table starts at byte 446
// with 16 bytes per entry, so slot must be 0 to 3; slot 2 lands at 478. Start and count are copied
// in host byte order, which matches the little-endian format on a little-endian host. The
// signature at 510 and 511 is set each time.
void
PutEntry(std::vector<uint8_t> &d, uint64_t sector, int slot, uint8_t type, uint32_t start,
         uint32_t count)
{
   uint8_t *e = &d[sector * 512 + 446 + 16 * slot];
   e[4] = type;
   memcpy(e + 8, &start, 4);
   memcpy(e + 12, &count, 4);
   d[sector * 512 + 510] = 0x55;
   d[sector * 512 + 511] = 0xAA;
}

void
WriteFile(const std::string &path, const uint8_t *data, size_t n)
{
   std::ofstream(path, std::ios::binary).write((const char *)data, (std::streamsize)n);
}

class PlainDiskDeviceTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      RawDisk_SetHostOps(&kFakeOps);
   }
   void
   TearDown() override
   {
      // Runs even when an ASSERT ends a test early, so the fake table does not reach later tests.
      RawDisk_SetHostOps(nullptr);
   }
   DiskTestEnv env;
};

TEST_F(PlainDiskDeviceTest, PartitionsAndGapsMakeTheDevice)
{
   std::string dev = env.File("sdz");
   std::vector<uint8_t> data(2048 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      // The value changes both within a sector and from one sector to the next, so an extent
      // mapped to the wrong place shows up in the final comparison.
      data[i] = (uint8_t)(i / 512 * 7 + i % 251);
   }
   // Both table sectors are cleared first; otherwise the pattern bytes would be read as entries in
   // the slots left unused.
   memset(data.data(), 0, 512);
   memset(&data[1200 * 512], 0, 512);
   PutEntry(data, 0, 0, 0x83, 63, 500);
   PutEntry(data, 0, 1, 0x82, 1000, 100);
   // The extended partition is only a container and gets no extent of its own. The start in its
   // table is relative to it, 1200 + 63 = 1263, and logical partitions are numbered from 5.
   PutEntry(data, 0, 2, 0x05, 1200, 800);
   PutEntry(data, 1200, 0, 0x83, 63, 200); // logical partition 5 at 1263
   WriteFile(dev, data.data(), data.size());

   uint32_t c = 0, h = 0, s = 0;
   PlainDiskParams *p = PlainDisk_GetDeviceParams(dev.c_str(), "ide", &c, &h, &s);
   ASSERT_NE(nullptr, p) << env.Pending();
   EXPECT_EQ(2u, c);
   EXPECT_EQ(16u, h);
   EXPECT_EQ(64u, s);
   struct Want {
      std::string name;
      uint32_t start, count;
      bool gap;
   };
   std::vector<Want> parts = {
      {dev + "1", 63, 500, false}, {dev + "2", 1000, 100, false}, {dev + "5", 1263, 200, false}};
   ASSERT_EQ(parts.size(), p->numExtents);
   for (size_t i = 0; i < parts.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i].name, p->extents[i].fileName);
      EXPECT_EQ(parts[i].start, p->extents[i].start);
      EXPECT_EQ(parts[i].count, p->extents[i].count);
      EXPECT_FALSE(p->extents[i].fill || p->extents[i].create || p->extents[i].readOnly);
      /* Each partition's own device: a file holding its sectors. */
      WriteFile(parts[i].name, &data[(size_t)parts[i].start * 512], (size_t)parts[i].count * 512);
   }

   std::string desc = env.File("host.pln");
   ASSERT_TRUE(PlainDisk_MakeExtents(desc.c_str(), dev.c_str(), p)) << env.Pending();
   // The gaps fill what the partitions leave: 563 + 437 = 1000 and 1100 + 163 = 1263. The last gap
   // therefore also covers the extended partition's table at 1200.
   std::vector<Want> all = {{env.File("host1.dat"), 0, 63, true},     parts[0],
                            {env.File("host3.dat"), 563, 437, true},  parts[1],
                            {env.File("host5.dat"), 1100, 163, true}, parts[2]};
   ASSERT_EQ(all.size(), p->numExtents);
   for (size_t i = 0; i < all.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(all[i].name, p->extents[i].fileName);
      EXPECT_EQ(all[i].start, p->extents[i].start);
      EXPECT_EQ(all[i].count, p->extents[i].count);
      EXPECT_EQ(all[i].gap, p->extents[i].copyFromDevice != 0);
   }

   // The partition files must exist by now, because their extents have create unset and are used
   // as they are; only the gap files are made here.
   Disk *d = PlainDisk_Create(desc.c_str(), c, h, s, &p->head);
   PlainDisk_FreeParams(p);
   ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED) << env.Pending();
   d->close(d);
   d = PlainDisk_Open(desc.c_str(), FALSE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED) << env.Pending();
   // 1463 is the end of the last partition, 1263 + 200. The sectors after it belong to no extent
   // and cannot be read.
   std::vector<uint8_t> back(1463 * 512);
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 0, 1463, back.data())) << env.Pending();
   EXPECT_TRUE(memcmp(back.data(), data.data(), back.size()) == 0);
   /* Gaps are read-only copies. */
   uint32_t end = 70;
   env.Answer(1);
   // Sectors 60 to 62 lie in the first gap, so the write is refused at its first sector and end is
   // pulled back from 70 to 60.
   EXPECT_FALSE(d->accessCheck(d, 60, &end, TRUE));
   EXPECT_EQ(60u, end);
   d->close(d);
}

TEST_F(PlainDiskDeviceTest, DevicesWithoutUsablePartitions)
{
   std::string dev = env.File("empty");
   std::vector<uint8_t> data(2048 * 512, 0);
   // A valid signature over an empty table scans well but yields no partition; breaking the
   // signature further down makes the scan itself fail, with a different message.
   data[510] = 0x55;
   data[511] = 0xAA;
   WriteFile(dev, data.data(), data.size());
   uint32_t c, h, s;
   Msg_Reset();
   EXPECT_EQ(nullptr, PlainDisk_GetDeviceParams(dev.c_str(), "ide", &c, &h, &s));
   EXPECT_NE(std::string::npos, env.Pending().find("No valid partitions found"));

   data[510] = 0;
   WriteFile(dev, data.data(), data.size());
   Msg_Reset();
   EXPECT_EQ(nullptr, PlainDisk_GetDeviceParams(dev.c_str(), "ide", &c, &h, &s));
   EXPECT_NE(std::string::npos, env.Pending().find("Unable to scan partitions"));

   /* Not a block device at all. */
   RawDisk_SetHostOps(nullptr);
   EXPECT_EQ(nullptr, PlainDisk_GetDeviceParams(dev.c_str(), "ide", &c, &h, &s));
}

} // namespace
