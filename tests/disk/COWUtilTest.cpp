/*
 * Services beside the copy-on-write map: renaming or copying disk files
 * and finding a disk's redo log in a directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DiskTestEnv.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Checks file-level helpers on real disks in a scratch directory: a written disk is copied, moved
// and read back, and a directory is searched for the redo log of one given disk. MakeRoot supplies
// new disks by path, which the tests then open, copy or put redo logs over. Failures are
// recognised by the return value together with the pending message text.
class COWUtil : public ::testing::Test {
protected:
   std::string
   MakeRoot(const std::string &name)
   {
      std::string path = env.File(name);
      DiskCreateParams p = {DISK_KIND_COW, 0, "ide"};
      // EXPECT, not ASSERT: a fatal assertion cannot be used in a function that returns a value.
      EXPECT_TRUE(Disk_Create(path.c_str(), 20, 16, 63, &p));
      return path;
   }
   DiskTestEnv env;
};

TEST_F(COWUtil, CopyAndRenameKeepTheBytes)
{
   std::string src = MakeRoot("a.dsk");
   Disk *d = Disk_Open(src.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   std::vector<uint8_t> buf(64 * 512);
   FillPattern(buf.data(), 0, 64, 3);
   // Sectors 1000 to 1063 touch three 32-sector grains, taking 24, 32 and 8 sectors, so the copy
   // has to carry several grains.
   d->write(d, 1000, 64, buf.data());
   d->close(d);
   uint64_t size = FileSize(src);

   std::string copy = env.File("b.dsk");
   ASSERT_TRUE(File_Copy(src.c_str(), copy.c_str())) << env.Pending();
   EXPECT_EQ(FileSize(copy), size);
   std::string moved = env.File("c.dsk");
   ASSERT_TRUE(File_RenameOrCopy(copy.c_str(), moved.c_str()));
   EXPECT_FALSE(File_Exists(copy.c_str()));

   d = Disk_Open(moved.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr) << env.Pending();
   std::vector<uint8_t> got(buf.size());
   ASSERT_EQ(d->read(d, 1000, 64, got.data()), DISKSTATUS_SUCCESS);
   EXPECT_EQ(got, buf);
   d->close(d);

   // Drops earlier messages so the text found below belongs to this failure.
   Msg_Reset();
   EXPECT_FALSE(File_Copy(env.File("none").c_str(), copy.c_str()));
   EXPECT_NE(env.Pending().find("Failed to open"), std::string::npos);
}

TEST_F(COWUtil, FindRedoLogMatchesTheParentFile)
{
   std::string disk = MakeRoot("vm.dsk");
   std::string other = MakeRoot("other.dsk");
   std::string dir = env.File("redo");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   char name[1024];
   // Preset to TRUE so the search has to clear it; the return value tells whether the search
   // itself worked.
   bool found = TRUE;
   ASSERT_TRUE(COWDisk_FindRedoLog(disk.c_str(), dir.c_str(), name, sizeof name, &found));
   EXPECT_FALSE(found);

   // A log named after the disk but made over another file is not this disk's.
   ASSERT_TRUE(Disk_CreateRedoLog((dir + "/vm.dsk.REDO_aaaaaa").c_str(), other.c_str(), 0));
   ASSERT_TRUE(COWDisk_FindRedoLog(disk.c_str(), dir.c_str(), name, sizeof name, &found));
   EXPECT_FALSE(found);

   ASSERT_TRUE(Disk_CreateRedoLog((dir + "/vm.dsk.REDO_bbbbbb").c_str(), disk.c_str(), 0));
   ASSERT_TRUE(COWDisk_FindRedoLog(disk.c_str(), dir.c_str(), name, sizeof name, &found));
   EXPECT_TRUE(found);
   // The other disk's log is still in the directory, so the search must pass over it whatever
   // order the entries come in.
   EXPECT_EQ(std::string(name), dir + "/vm.dsk.REDO_bbbbbb");

   struct {
      std::string disk, dir;
      const char *message;
   } failures[] = {
      {env.File("missing.dsk"), dir, "Cannot stat disk"},
      {disk, env.File("nodir"), "Cannot open redo log directory"},
   };
   for (const auto &f : failures) {
      Msg_Reset();
      EXPECT_FALSE(COWDisk_FindRedoLog(f.disk.c_str(), f.dir.c_str(), name, sizeof name, &found));
      EXPECT_NE(env.Pending().find(f.message), std::string::npos) << env.Pending();
   }
}

} // namespace
