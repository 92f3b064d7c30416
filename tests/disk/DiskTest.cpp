/*
 * The disk object's generic operations: open through the table of kinds,
 * locks, information, copy and delete.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DiskTestEnv.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// The test framework builds a new fixture for each test, so env gives every test its own scratch
// directory, an emptied message record and a fresh configuration.
class DiskTest : public ::testing::Test {
protected:
   // The defaults give 20 x 16 x 63 = 20160 sectors. A failed creation is recorded with EXPECT,
   // because ASSERT cannot be used in a function that returns a value; the path comes back even
   // then, and the caller's own open is what stops the test.
   std::string
   MakeRoot(const std::string &name, uint32_t c = 20, uint32_t h = 16, uint32_t s = 63)
   {
      std::string path = env.File(name);
      DiskCreateParams p = {DISK_KIND_COW, 0, "ide"};
      EXPECT_TRUE(Disk_Create(path.c_str(), c, h, s, &p)) << env.Pending();
      return path;
   }
   DiskTestEnv env;
};

TEST_F(DiskTest, AllocRecordsNameAndSectorShift)
{
   // The shift is the base-2 logarithm of the sector size: 1 << 9 is 512 and 1 << 11 is 2048.
   struct {
      uint32_t size;
      uint32_t shift;
   } cases[] = {{512, 9}, {2048, 11}};
   for (const auto &c : cases) {
      Disk *d = Disk_Alloc("x.dsk", c.size);
      EXPECT_STREQ(d->name, "x.dsk");
      EXPECT_EQ(d->sectorSize, c.size);
      EXPECT_EQ(d->sectorShift, c.shift);
      // Allocation leaves the read operation null; whoever sets up the disk has to fill it in, as
      // MemDisk_New does.
      EXPECT_EQ(d->read, nullptr);
      Disk_Free(d);
   }
   // Freeing null must be harmless.
   Disk_Free(nullptr);
}

TEST_F(DiskTest, OpenFailures)
{
   std::string junk = env.File("junk.bin");
   int fd = open(junk.c_str(), O_CREAT | O_WRONLY, 0644);
   std::vector<char> bytes(8192, 'j');
   ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
   close(fd);
   std::string fifo = env.File("disk.fifo");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   struct {
      std::string path;
      const char *message;
   } cases[] = {
      {junk, "is not a recognized disk type"},
      {env.File("missing.dsk"), "Failed to open disk"},
      {fifo, "is a FIFO or a socket"}, // would wait for a writer
   };
   for (const auto &c : cases) {
      // Drops the previous case's messages, so that the search below can match only what this open
      // reported.
      Msg_Reset();
      EXPECT_EQ(Disk_Open(c.path.c_str(), FALSE, FALSE, FALSE, 0), nullptr);
      EXPECT_NE(env.Pending().find(c.message), std::string::npos) << env.Pending();
   }
}

TEST_F(DiskTest, WriteLocksExcludeEachOtherUnlessLockingIsOff)
{
   std::string path = MakeRoot("locked.dsk");
   // This handle stays open across the next two opens, so the lock they meet is a live one.
   Disk *a = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(a, nullptr) << env.Pending();
   EXPECT_TRUE(a->locked);
   EXPECT_TRUE(a->writeLock);
   Msg_Reset();
   EXPECT_EQ(Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT), nullptr);
   EXPECT_NE(env.Pending().find("is locked by other VMs"), std::string::npos);
   EXPECT_TRUE(env.Shown("hint.disklib.islocked"));

   // With locking off, an open neither respects the lock that a still holds nor takes one itself,
   // which is why b opens and reports locked as false.
   Config_SetBool(FALSE, "disk.locking");
   Disk *b = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(b, nullptr) << env.Pending();
   EXPECT_FALSE(b->locked);
   b->close(b);
   // Locking has to be on again before c is opened, or that open would succeed even if a had left
   // its lock behind.
   Config_SetBool(TRUE, "disk.locking");
   a->close(a);

   // Released at close: the next writer gets it.
   Disk *c = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(c, nullptr) << env.Pending();
   c->close(c);
}

TEST_F(DiskTest, ReadLocksAreShared)
{
   std::string path = MakeRoot("shared.dsk");
   Disk *a = Disk_Open(path.c_str(), FALSE, FALSE, FALSE, DISK_MODE_NONPERSISTENT);
   // Opened while a is still open: two readers must coexist, each holding a lock that is not a
   // write lock.
   Disk *b = Disk_Open(path.c_str(), FALSE, FALSE, FALSE, DISK_MODE_NONPERSISTENT);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr) << env.Pending();
   EXPECT_TRUE(a->locked);
   EXPECT_FALSE(a->writeLock);
   b->close(b);
   a->close(a);
}

TEST_F(DiskTest, CopyWritesOnlyNonZeroSectors)
{
   // 100 sectors: 1 x 10 x 10; sectors 3 and 70 hold data.
   std::string src = MakeRoot("src.dsk", 1, 10, 10);
   Disk *d = Disk_Open(src.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   std::vector<uint8_t> a(512, 0xA3), b(512, 0x70);
   // The two buffers have different fill bytes, so a copy that swapped the sectors or wrote one of
   // them twice would fail the comparison below.
   d->write(d, 3, 1, a.data());
   d->write(d, 70, 1, b.data());
   d->close(d);

   std::string dst = env.File("copy.dsk");
   DiskCreateParams p = {DISK_KIND_COW, 0, "scsi"};
   ASSERT_TRUE(Disk_Copy(dst.c_str(), src.c_str(), &p)) << env.Pending();
   d = Disk_Open(dst.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   EXPECT_EQ(d->numSectors, 100u);
   EXPECT_EQ(d->geo.heads, 10u);
   // With grains of 32 sectors, sector 3 lies in grain 0, sector 40 in grain 1 and sector 70 in
   // grain 2. Sector 40 therefore probes the untouched grain between the two written ones, which
   // the copy must leave unallocated.
   EXPECT_TRUE(COWDisk_IsAllocated(d, 3));
   EXPECT_FALSE(COWDisk_IsAllocated(d, 40));
   EXPECT_TRUE(COWDisk_IsAllocated(d, 70));
   std::vector<uint8_t> got(100 * 512), want(100 * 512, 0);
   memcpy(want.data() + 3 * 512, a.data(), 512);
   memcpy(want.data() + 70 * 512, b.data(), 512);
   ASSERT_EQ(d->read(d, 0, 100, got.data()), DISKSTATUS_SUCCESS);
   EXPECT_EQ(got, want);
   // The drive type comes from the parameters given to the copy; the source was created as "ide".
   EXPECT_STREQ(COWDisk_GetDriveType(d), "scsi");
   d->close(d);
}

TEST_F(DiskTest, DeleteRemovesTheFileAndItsLocks)
{
   std::string path = MakeRoot("gone.dsk");
   ASSERT_TRUE(Disk_Delete(path.c_str())) << env.Pending();
   EXPECT_FALSE(File_Exists(path.c_str()));
   EXPECT_FALSE(File_Exists((path + ".READLOCK").c_str()));
   EXPECT_FALSE(File_Exists((path + ".WRITELOCK").c_str()));
   // A new disk of the same name can be made and opened for writing.
   path = MakeRoot("gone.dsk");
   // A lock file left behind by the deletion could make this open fail, so it checks more than the
   // file names above.
   Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr) << env.Pending();
   d->close(d);
}

TEST_F(DiskTest, ModeNames)
{
   // Both undoable modes share one name. The values 0 and 9 are no modes and must give an empty
   // string, not null, which EXPECT_STREQ would tell apart.
   struct {
      DiskMode mode;
      const char *name;
   } cases[] = {
      {DISK_MODE_PERSISTENT, "persistent"},
      {DISK_MODE_NONPERSISTENT, "nonpersistent"},
      {DISK_MODE_UNDOABLE, "undoable"},
      {DISK_MODE_UNDOABLE_APPENDING, "undoable"},
      {0, ""},
      {9, ""},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(Disk_ModeName(c.mode), c.name) << c.mode;
   }
}

} // namespace
