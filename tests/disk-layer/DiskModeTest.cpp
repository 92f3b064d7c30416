/*
 * Opening and closing a drive by its mode: what happens to the base disk
 * and to its redo logs at power-off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Util.h"

namespace {

// Runs the drive's open, write, read and close routines directly on one DiskShared block, in this
// process, against a small disk made fresh for each test. A test sets the mode in the
// configuration and opens the drive, then writes sector 5 through the shared buffer and closes.
// Afterwards it looks at the results from outside: the base file is reopened on its own path, and
// the redo logs are found by their file names. Questions the routines ask are answered from
// questionAnswer, which therefore has to be set before the call that asks.
enum : uint32_t { SECTOR_WRITTEN = 5 };

class DiskModes : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      dir = MakeTempDir("diskmode");
      ASSERT_FALSE(dir.empty());
      path = dir + "/base.dsk";
      // 4 cylinders of 4 heads and 63 sectors make 1008 sectors, so sector 5 lies well inside the
      // disk.
      Disk *d = COWDisk_Create(path.c_str(), TRUE, 4, 4, 63, nullptr, 0, "ide");
      ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
      original = Pattern(512, 42);
      d->write(d, SECTOR_WRITTEN, 1, original.data());
      d->close(d);
      Config_SetString(path.c_str(), "ide0:0.fileName");
      // Temporary redo logs go below the test's own directory, where TempRedoLogs counts them and
      // TearDown removes them.
      Config_SetString(dir.c_str(), "tmpDirectory");
      buf.assign(VIDE_TRANSFER_BUFFER, 0);
   }
   void
   TearDown() override
   {
      FreeShared(&sh);
      RemoveTree(dir);
      DeviceTest::TearDown();
   }

   bool
   Open(const char *mode, bool keep = false)
   {
      Config_SetString(mode, "ide0:0.mode");
      // The block is released before memset wipes it, because a test may open the drive more than
      // once.
      FreeShared(&sh);
      memset(&sh, 0, sizeof sh);
      sh.busKind = "ide";
      sh.busName = "IDE";
      sh.keepRedoLog = keep ? 1 : 0;
      DiskOpenHardDiskRoutine(&sh);
      // The memset cleared this pointer too, so it is set again on each open; the read and write
      // routines transfer through it.
      sh.buffer = buf.data();
      return sh.disk != nullptr;
   }
   void
   WriteGuestSector(uint8_t fill)
   {
      memset(buf.data(), fill, 512);
      sh.firstSector = SECTOR_WRITTEN;
      sh.numSectors = 1;
      DiskWriteRoutine(&sh);
      // A fatal assertion needs a function that returns void, which is why this helper returns
      // nothing.
      ASSERT_EQ(sh.status, (uint32_t)DISKSTATUS_SUCCESS);
   }
   uint8_t
   GuestSectorFirstByte()
   {
      sh.firstSector = SECTOR_WRITTEN;
      sh.numSectors = 1;
      DiskReadRoutine(&sh);
      return buf[0];
   }
   void
   Close(bool keep = false)
   {
      // The close routine takes the choice from the shared block, so it has to be stored before
      // the call.
      sh.keepRedoLog = keep ? 1 : 0;
      DiskCloseRoutine(&sh);
      EXPECT_EQ(sh.disk, nullptr);
   }
   /* The base disk's sector, read past any redo log. */
   std::vector<uint8_t>
   BaseSector()
   {
      // Opening the base path itself, read-only, leaves the redo log out of the picture. If the
      // open fails the result is 512 zeros, which match none of the fill bytes the tests write.
      Disk *d = COWDisk_Open(path.c_str(), FALSE, nullptr, TRUE, DISK_MODE_PERSISTENT);
      std::vector<uint8_t> s(512, 0);
      if (d != nullptr && d != DISK_PROBE_FAILED) {
         d->read(d, SECTOR_WRITTEN, 1, s.data());
         d->close(d);
      }
      return s;
   }
   int
   TempRedoLogs()
   {
      int n = 0;
      DIR *dd = opendir((dir + "/ostrel-temp").c_str());
      if (dd == nullptr) {
         return 0;
      }
      while (dirent *e = readdir(dd)) {
         // The prefix has 9 characters. Lock files share it and are skipped, so one open log
         // counts as 1.
         if (strncmp(e->d_name, "base.dsk_", 9) == 0 && strstr(e->d_name, "LOCK") == nullptr) {
            n++;
         }
      }
      closedir(dd);
      return n;
   }
   bool
   RedoBeside()
   {
      return File_Exists((path + ".REDO").c_str());
   }

   std::string dir, path;
   std::vector<uint8_t> original, buf;
   DiskShared sh{};
};

TEST_F(DiskModes, PersistentWritesTheBase)
{
   ASSERT_TRUE(Open("persistent"));
   EXPECT_TRUE(sh.shrinkable);
   WriteGuestSector(0x11);
   Close();
   EXPECT_EQ(BaseSector(), std::vector<uint8_t>(512, 0x11));
   EXPECT_FALSE(RedoBeside());
}

TEST_F(DiskModes, NonpersistentLeavesTheBaseAndDropsItsTemporaryLog)
{
   ASSERT_TRUE(Open("nonpersistent"));
   EXPECT_EQ(sh.disk->isRedoLog, 1);
   EXPECT_FALSE(sh.shrinkable);
   WriteGuestSector(0x22);
   EXPECT_EQ(GuestSectorFirstByte(), 0x22);
   EXPECT_EQ(TempRedoLogs(), 1);
   Close();
   EXPECT_EQ(BaseSector(), original);
   EXPECT_EQ(TempRedoLogs(), 0);
}

TEST_F(DiskModes, NonpersistentKeepsItsLogAcrossAReset)
{
   ASSERT_TRUE(Open("nonpersistent"));
   WriteGuestSector(0x23);
   // With keepRedoLog set the close leaves the temporary log on disk, whereas the plain close in
   // the test above deletes it.
   Close(true);
   EXPECT_EQ(BaseSector(), original);
   EXPECT_EQ(TempRedoLogs(), 1);
}

TEST_F(DiskModes, UndoableAsksAtPowerOff)
{
   struct Case {
      int answer; // Commit, Discard, Keep
      bool baseChanged;
      bool redoLeft;
   } cases[] = {{0, true, false}, {1, false, false}, {2, false, true}};
   // Each round starts from the original base and no redo log, because the Commit round leaves
   // 0x33 in the base and would spoil the Discard round.
   for (const Case &c : cases) {
      unlink((path + ".REDO").c_str());
      Disk *d = COWDisk_Open(path.c_str(), TRUE, nullptr, TRUE, DISK_MODE_PERSISTENT);
      ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
      d->write(d, SECTOR_WRITTEN, 1, original.data());
      d->close(d);

      ASSERT_TRUE(Open("undoable")) << c.answer;
      EXPECT_TRUE(RedoBeside());
      WriteGuestSector(0x33);
      // Cleared after the open, so that a question counts only if the close asked it.
      posts.clear();
      questionAnswer = c.answer;
      Close();
      bool asked = false;
      for (const PostedMsg &m : posts) {
         asked = asked || m.key == "question";
      }
      EXPECT_TRUE(asked) << c.answer;
      EXPECT_EQ(BaseSector() == std::vector<uint8_t>(512, 0x33), c.baseChanged) << c.answer;
      EXPECT_EQ(RedoBeside(), c.redoLeft) << c.answer;
   }
}

TEST_F(DiskModes, UndoableAppendsToAKeptLogAndCommitsLater)
{
   ASSERT_TRUE(Open("undoable"));
   WriteGuestSector(0x44);
   questionAnswer = 2; // Keep
   Close();
   ASSERT_TRUE(RedoBeside());

   // The same number now answers another question: at the close 2 meant Keep, here at the open it
   // means Append.
   questionAnswer = 2; // Append
   ASSERT_TRUE(Open("undoable"));
   EXPECT_EQ(GuestSectorFirstByte(), 0x44);
   questionAnswer = 0; // Commit
   Close();
   EXPECT_EQ(BaseSector(), std::vector<uint8_t>(512, 0x44));
   EXPECT_FALSE(RedoBeside());
}

TEST_F(DiskModes, AFailedOpenFailsOrAsksToGoOn)
{
   Config_SetString((dir + "/missing.dsk").c_str(), "ide0:0.fileName");
   EXPECT_FALSE(Open("persistent"));
   EXPECT_EQ(sh.status, 0u);

   // With this flag set a failed open asks first. Answer 0 goes on without the disk and gives
   // status 1, answer 1 gives status 0; the disk is null both ways, so status alone tells them
   // apart.
   Config_SetBool(TRUE, "disk.powerOnWithDisabledDisk");
   questionAnswer = 0;
   EXPECT_FALSE(Open("persistent"));
   EXPECT_EQ(sh.status, 1u);
   questionAnswer = 1;
   EXPECT_FALSE(Open("persistent"));
   EXPECT_EQ(sh.status, 0u);

   Config_SetString("sideways", "ide0:0.mode");
   questionAnswer = 0;
   EXPECT_FALSE(Open("sideways"));
}

} // namespace
