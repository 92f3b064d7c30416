/*
 * The table of disk kinds: each kind's files are opened as that kind
 * through Disk_Open, and files of no kind are refused.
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
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/disk/RawDisk.h"
#include "lib/msg/Msg.h"

namespace {

/* Only the file named "sdz" is a block device. */
int
FakeStat(const char *path, bool *isBlock)
{
   struct stat sb;
   if (stat(path, &sb) != 0) {
      return errno;
   }
   // With no slash in the path strrchr returns null, and the whole path is then compared instead
   // of its last part.
   const char *base = strrchr(path, '/');
   *isBlock = strcmp(base != nullptr ? base + 1 : path, "sdz") == 0;
   return 0;
}

// The product 16 * 64 * 1 is 1024 sectors, the same size FakeSize reports and the test writes to
// "sdz", so geometry, size and file agree.
int
FakeGeo(int, RawDiskHostGeo *geo)
{
   *geo = {16, 64, 1};
   return 0;
}

int
FakeSize(int, uint64_t *sectors)
{
   *sectors = 1024;
   return 0;
}

int
FakeIdentity(int, uint8_t *, bool)
{
   // Each identity request fails with this error, so no identity data reaches the disk code from
   // this table.
   return ENOTTY;
}

const RawDiskHostOps kFakeOps = {FakeStat, FakeGeo, FakeSize, FakeIdentity};

TEST(DiskTableTest, EachKindOpensAsItself)
{
   DiskTestEnv env;
   RawDisk_SetHostOps(&kFakeOps);
   // With the match not demanded, "d.srd" can open although its descriptor holds no more than a
   // DEVICE and an ACCESS line.
   Config_SetBool(FALSE, "saferawdisk.mustMatch");

   std::string dev = env.File("sdz");
   {
      std::vector<char> data(1024 * 512, 0);
      // Bytes 510 and 511 carry the boot sector signature; the partition entries before them stay
      // zero.
      data[510] = 0x55;
      data[511] = (char)0xAA;
      std::ofstream(dev, std::ios::binary).write(data.data(), (std::streamsize)data.size());
   }
   std::string extent = env.File("e.dat");
   // 64 sectors match the geometry 1 * 4 * 16 in "d.pln", whose ACCESS line gives a start but no
   // count.
   std::ofstream(extent, std::ios::binary) << std::string(64 * 512, 'x');
   std::ofstream(env.File("d.pln")) << "DRIVETYPE ide\nCYLINDERS 1\nHEADS 4\nSECTORS 16\n"
                                    << "ACCESS " << extent << " 0\n";
   std::ofstream(env.File("d.srd")) << "DEVICE " << dev << "\nACCESS 0 1023\n";
   Disk *cow = COWDisk_Create(env.File("d.cow").c_str(), TRUE, 4, 16, 63, nullptr, 0, "ide");
   ASSERT_TRUE(cow != nullptr && cow != DISK_PROBE_FAILED) << env.Pending();
   // Closed here because the loop opens the same path afresh and expects to hold its lock.
   cow->close(cow);
   std::ofstream(env.File("notes.txt")) << "shopping list\n";

   struct Case {
      const char *file;
      uint32_t kind; // 0: not opened
      // For both "sdz" and "d.srd" this is the device path, not the path that was opened.
      std::string infoName;
   } cases[] = {
      {"sdz", DISK_KIND_RAW, dev},
      {"d.srd", DISK_KIND_SAFERAW, dev},
      {"d.cow", DISK_KIND_COW, env.File("d.cow")},
      {"d.pln", DISK_KIND_PLAIN, env.File("d.pln")},
      {"notes.txt", 0, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.file);
      // Without the reset, the text of an earlier case could satisfy the search in env.Pending().
      Msg_Reset();
      Disk *d = Disk_Open(env.File(c.file).c_str(), FALSE, FALSE, TRUE, DISK_MODE_PERSISTENT);
      if (c.kind == 0) {
         EXPECT_EQ(nullptr, d);
         EXPECT_NE(std::string::npos, env.Pending().find("is not a recognized disk type"));
         continue;
      }
      ASSERT_NE(nullptr, d) << env.Pending();
      EXPECT_EQ(c.kind, d->kind);
      EXPECT_TRUE(d->locked);
      DiskInfo *info = Disk_GetInfo(env.File(c.file).c_str());
      ASSERT_NE(nullptr, info);
      EXPECT_EQ(c.kind, info->kind);
      EXPECT_EQ(c.infoName, info->name);
      Disk_FreeInfo(info);
      d->close(d);
   }
   RawDisk_SetHostOps(nullptr);
}

} // namespace
