/*
 * SuspendDiskTest.cpp --
 *
 *    A machine with a hard disk in its own slave process, suspended and
 *    resumed: the drive's redo log is the same one before and after, the
 *    one made at the resume's power-on is dropped, and a checkpoint of a
 *    persistent disk is refused before anything is written.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "SuspendFixture.h"
#include "core/host/HostMem.h"
#include "core/State.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"

namespace {

bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}


class SuspendDiskTest : public SuspendTest {
protected:
   void
   SetUp() override
   {
      if (!HostWindow_Reserve()) {
         GTEST_SKIP() << "the low address window is taken";
      }
      char tmpl[] = "/tmp/suspend-disk-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      diskDir = tmpl;
      std::string base = diskDir + "/base.dsk";
      Disk *d = COWDisk_Create(base.c_str(), TRUE, 4, 4, 63, nullptr, 0, "ide");
      ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
      d->close(d);
      Config_SetString(base.c_str(), "ide0:0.fileName");
      Config_SetString(diskDir.c_str(), "tmpDirectory");
      Config_SetString(Mode(), "ide0:0.mode");
      gSuspendDisks = true;
      SuspendTest::SetUp();
   }

   void
   TearDown() override
   {
      if (diskDir.empty()) {
         return;
      }
      SuspendTest::TearDown();
      Config_SetString("persistent", "ide0:0.mode");
      std::string cmd = "rm -rf '" + diskDir + "'";
      if (system(cmd.c_str()) != 0) {
         ADD_FAILURE() << "cleanup";
      }
   }

   virtual const char *
   Mode() const
   {
      return "nonpersistent";
   }

   /* The temporary redo logs (in "ostrel-temp" of the temporary directory). */
   std::vector<std::string>
   RedoLogs() const
   {
      std::vector<std::string> names;
      DIR *dp = opendir((diskDir + "/ostrel-temp").c_str());
      while (struct dirent *e = dp != nullptr ? readdir(dp) : nullptr) {
         std::string n = e->d_name;
         if (n != "." && n != ".." && n.find("LOCK") == std::string::npos) {
            names.push_back(n);
         }
      }
      if (dp != nullptr) {
         closedir(dp);
      }
      return names;
   }

   std::string diskDir;
};

class SuspendPersistentDiskTest : public SuspendDiskTest {
protected:
   const char *
   Mode() const override
   {
      return "persistent";
   }
};

} // namespace


TEST_F(SuspendDiskTest, NonpersistentDriveResumesOnItsOwnRedoLog)
{
   std::vector<std::string> atPowerOn = RedoLogs();
   ASSERT_EQ(atPowerOn.size(), 1u) << "the drive's temporary redo log";
   Save(CPT_CALL_SUSPEND);
   ASSERT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_SUSPEND);
   PowerOffMachine();
   EXPECT_EQ(RedoLogs(), atPowerOn) << "a suspend keeps the redo log";

   ASSERT_NE(PowerOnMachine(), nullptr);
   EXPECT_EQ(RedoLogs(), atPowerOn) << "the resume's fresh redo log is dropped, the saved one used";
   EXPECT_FALSE(Posted("msg.disk.failedToSwitchRedoLog"));
   AfterRestore();
   PowerOffMachine();
   EXPECT_TRUE(RedoLogs().empty()) << "a normal power-off drops the temporary redo log";
}


TEST_F(SuspendPersistentDiskTest, CheckpointOfAPersistentDiskIsRefusedBeforeWriting)
{
   MsgCapture::questionAnswer = 0;
   Save(CPT_CALL_PREPARE);
   EXPECT_TRUE(PostedText("could not be suspended"));
   EXPECT_TRUE(Posted("msg.checkpoint.savesync.fail"));
   EXPECT_FALSE(Exists(Path("CPT.cpt")));
   EXPECT_EQ(Checkpoint_IsSaving(vm), CPT_MODE_IDLE);

   /* A suspend of the same disk is fine, and so is its resume. */
   Save(CPT_CALL_SUSPEND);
   EXPECT_TRUE(Exists(Path("vm.std")));
   PowerOffMachine();
   ASSERT_NE(PowerOnMachine(), nullptr);
   EXPECT_FALSE(Posted("msg.checkpoint.resume.hardfail"));
}


namespace {

class SuspendUndoableDiskTest : public SuspendDiskTest {
protected:
   const char *
   Mode() const override
   {
      return "undoable";
   }
};

} // namespace


TEST_F(SuspendUndoableDiskTest, UndoableDriveKeepsItsRedoLogThroughSuspendAndResume)
{
   /* Questions are answered in the drive's slave with the answer it had
    * at its fork: 0 (Commit) at this power-on, 1 (Discard) at the next.
    * Either would take the redo log away, so its staying shows that no
    * question was asked. */
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   EXPECT_TRUE(Exists(diskDir + "/base.dsk.REDO")) << "a suspend keeps the redo log";

   MsgCapture::questionAnswer = 1;
   ASSERT_NE(PowerOnMachine(), nullptr);
   EXPECT_TRUE(Exists(diskDir + "/base.dsk.REDO")) << "the resume goes on with it";
   EXPECT_FALSE(Posted("msg.checkpoint.resume.hardfail"));
   AfterRestore();
   PowerOffMachine();
   EXPECT_FALSE(Exists(diskDir + "/base.dsk.REDO")) << "an ordinary power-off asks again";
}
