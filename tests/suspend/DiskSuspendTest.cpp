/*
 * DiskSuspendTest.cpp --
 *
 *    A drive's redo logs across a suspend and the resume that follows,
 *    for each disk mode, through the drive's slave routines: what the
 *    guest wrote before the suspend is there after the resume, the base
 *    disk stays as it was, and a disk changed in between is noticed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "devices/disk/DiskCheckpoint.h"
#include "devices/disk/DiskLayer.h"
#include "devices/disk/DiskShrink.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Util.h"

namespace {

// The tests read and write this one sector. It is filled with a single byte value each time, so
// comparing its first byte is enough to tell whose write is on the disk.
enum : uint32_t { SECTOR = 5 };

bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}


// The members a and b stand for two power-ons of the same drive ide0:0, usually the suspended
// session and the one that resumes it. The configuration is process-wide, so a test sets the mode
// before each Open that depends on it.
class DiskSuspend : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      char tmpl[] = "/tmp/disk-suspend-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      base = dir + "/base.dsk";
      Disk *d = COWDisk_Create(base.c_str(), TRUE, 4, 4, 63, nullptr, 0, "ide");
      ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
      // The base starts with 0x11 in the sector, a value no test writes later, so a guest write
      // that reached the base shows up as a different byte.
      std::vector<uint8_t> s(512, 0x11);
      d->write(d, SECTOR, 1, s.data());
      d->close(d);
      Config_SetString(base.c_str(), "ide0:0.fileName");
      Config_SetString(dir.c_str(), "tmpDirectory");
      msgs = new MsgCapture();
      MsgCapture::questionButtons.clear();
      // Answer 2 leaves an undoable redo log in place when the power-off asks. A test that wants
      // another answer sets it before the step that asks.
      MsgCapture::questionAnswer = 2;
   }

   void
   TearDown() override
   {
      // Drives a test left open are closed first, while their files and the message capture still
      // exist.
      Close(&a);
      Close(&b);
      Config_SetString("persistent", "ide0:0.mode");
      delete msgs;
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
         ADD_FAILURE() << "cleanup";
      }
   }

   // Plays a power-on of the drive. The whole record is zeroed so nothing carries over from an
   // earlier session, which also means that a record still in use must go through Close first or
   // its disk and staging buffer are lost. The keep flag is set only around the open routine: a
   // caller that wants the redo log kept at close sets it again.
   bool
   Open(DiskShared *sh, bool keep)
   {
      memset(sh, 0, sizeof *sh);
      sh->busKind = "ide";
      sh->busName = "IDE";
      sh->keepRedoLog = keep ? 1 : 0;
      DiskOpenHardDiskRoutine(sh);
      sh->keepRedoLog = 0;
      return sh->disk != nullptr;
   }

   void
   Close(DiskShared *sh)
   {
      if (sh->disk != nullptr) {
         DiskCloseRoutine(sh);
      }
      // TearDown closes both records again even when the test already did, so the pointer is
      // cleared to keep the second free harmless.
      free(sh->staging);
      sh->staging = nullptr;
   }

   uint8_t
   ReadSector(DiskShared *sh)
   {
      std::vector<uint8_t> s(512, 0);
      EXPECT_EQ(sh->disk->read(sh->disk, SECTOR, 1, s.data()), DISKSTATUS_SUCCESS);
      return s[0];
   }

   // The ASSERT returns from this helper alone. The test goes on after a failed write, with the
   // failure recorded.
   void
   WriteSector(DiskShared *sh, uint8_t fill)
   {
      std::vector<uint8_t> s(512, fill);
      ASSERT_EQ(sh->disk->write(sh->disk, SECTOR, 1, s.data()), DISKSTATUS_SUCCESS);
   }

   // Reads the sector from the base file itself, not through the drive, so writes held in a redo
   // log don't show. It is called once the drive is closed.
   uint8_t
   BaseSector()
   {
      Disk *d = Disk_Open(base.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
      EXPECT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
      std::vector<uint8_t> s(512, 0);
      d->read(d, SECTOR, 1, s.data());
      d->close(d);
      return s[0];
   }

   /* The suspend's part: keep the redo log, note generation and name. */
   void
   Suspend(DiskShared *sh)
   {
      sh->params[DISKCPT_PARAM_SUSPEND] = 1;
      CheckpointDisk(sh);
      ASSERT_EQ(sh->status, (uint32_t)DISKCPT_DONE);
      EXPECT_EQ(sh->keepRedoLog, 1);
      // Both values are copied out before the close, as the saved state of a real suspend would
      // carry them to the next power-on.
      generation = sh->params[DISKCPT_OUT_GENERATION];
      savedName = sh->redoName;
      Close(sh); // the power-off after the save keeps the redo log
   }

   std::string dir, base, savedName;
   uint32_t generation = 0;
   DiskShared a = {}, b = {};
   MsgCapture *msgs = nullptr;
};

} // namespace


TEST_F(DiskSuspend, GuestWritesSurviveSuspendAndResumeInEveryMode)
{
   // A persistent drive writes straight to its base, so 0x11 becomes 0xAB there. In the other two
   // modes the write stays in the redo log and the base keeps 0x11, even though the resumed drive
   // reads 0xAB.
   const struct {
      const char *mode;
      uint8_t baseAfter; // the base disk's sector once everything is closed
   } cases[] = {
      {"nonpersistent", 0x11},
      {"undoable", 0x11},
      {"persistent", 0xAB},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.mode);
      // Cleared for each case, so that the count of one question further down belongs to the
      // undoable case alone.
      MsgCapture::questionButtons.clear();
      Config_SetString(c.mode, "ide0:0.mode");
      ASSERT_TRUE(Open(&a, false));
      WriteSector(&a, 0xAB);
      // Copied as a string because the disk it belongs to is closed by Suspend.
      std::string firstRedo = a.disk->name;
      Suspend(&a);
      EXPECT_TRUE(MsgCapture::questionButtons.empty()) << "no commit question at a suspend";
      if (strcmp(c.mode, "persistent") != 0) {
         EXPECT_TRUE(Exists(firstRedo)) << "the redo log stays for the resume";
      }

      ASSERT_TRUE(Open(&b, true)); // the resume's power-on
      b.keepRedoLog = 1;           // what the restore sets while it runs
      // Only this mode gets a new redo log with a new name at power-on, so the drive must be
      // switched to the one named in the saved state. The undoable log has a fixed name beside the
      // base and is found again by the open.
      if (strcmp(c.mode, "nonpersistent") == 0) {
         std::string fresh = b.disk->name;
         EXPECT_NE(fresh, firstRedo);
         snprintf(b.redoName, sizeof b.redoName, "%s", savedName.c_str());
         DiskSwitchRedoLogRoutine(&b);
         ASSERT_EQ(b.status, 1u);
         EXPECT_FALSE(Exists(fresh)) << "the power-on's fresh redo log is dropped";
         EXPECT_EQ(std::string(b.disk->name), firstRedo);
      }
      // The routine answers in status, which is compared with the generation noted at the suspend.
      DiskGenerationRoutine(&b);
      EXPECT_EQ(b.status, generation) << "the saved state matches the disk";
      EXPECT_EQ(ReadSector(&b), 0xAB);
      // Without the flag this close is an ordinary power-off: it may ask its question, where
      // Suspend's close had to stay silent.
      b.keepRedoLog = 0;
      Close(&b);
      EXPECT_EQ(BaseSector(), c.baseAfter);
      if (strcmp(c.mode, "undoable") == 0) {
         /* Only the power-off after the resume asks; the answer kept it. */
         EXPECT_EQ(MsgCapture::questionButtons.size(), 1u);
         // The kept log would otherwise still lie beside the base when the persistent case opens
         // the same disk.
         unlink((base + ".REDO").c_str());
      }
   }
}


// The session in between is a plain one, opened without the keep flag, and its write of 0xCD must
// move the generation on. The last open then acts as the resume and has to see a number other than
// the one the suspend saved.
TEST_F(DiskSuspend, DiskWrittenBetweenSuspendAndResumeIsNoticed)
{
   Config_SetString("persistent", "ide0:0.mode");
   ASSERT_TRUE(Open(&a, false));
   WriteSector(&a, 0xAB);
   Suspend(&a);
   ASSERT_TRUE(Open(&b, false)); // something else writes the disk
   WriteSector(&b, 0xCD);
   Close(&b);
   ASSERT_TRUE(Open(&b, true));
   DiskGenerationRoutine(&b);
   EXPECT_NE(b.status, generation);
}


// With the suspend parameter at 0, CheckpointDisk freezes the current redo log under the
// checkpoint's name, here "CPT." in front of "base.dsk", and points the configuration at it. The
// drive then writes to a new redo log on top, so 0xAB is read through two layers until 0xEF covers
// it.
TEST_F(DiskSuspend, CheckpointFreezesTheRedoLogAndGoesOnOverAFreshOne)
{
   Config_SetString("CPT", "checkpoint.cptConfigName");
   Config_SetString("undoable", "ide0:0.mode");
   ASSERT_TRUE(Open(&a, false));
   WriteSector(&a, 0xAB);
   a.params[DISKCPT_PARAM_SUSPEND] = 0;
   CheckpointDisk(&a);
   ASSERT_EQ(a.status, (uint32_t)DISKCPT_CHECKPOINTED);
   std::string frozen = dir + "/CPT.base.dsk";
   EXPECT_TRUE(Exists(frozen));
   EXPECT_EQ(std::string(Config_GetString("", "ide0:0.fileName")), frozen);
   EXPECT_STREQ(Config_GetString("", "ide0:0.mode"), "nonpersistent");
   ASSERT_NE(a.disk, nullptr);
   EXPECT_EQ(a.disk->isRedoLog, 1);
   EXPECT_EQ(ReadSector(&a), 0xAB) << "the fresh redo log reads through the frozen one";
   WriteSector(&a, 0xEF);

   /* A second checkpoint under the same name finds the first one. */
   Config_SetString(base.c_str(), "ide0:0.fileName");
   a.params[DISKCPT_PARAM_SUSPEND] = 0;
   CheckpointDisk(&a);
   EXPECT_EQ(a.status, (uint32_t)DISKCPT_FAILED);
   ASSERT_NE(a.disk, nullptr) << "the drive goes on on its current redo log";
   EXPECT_EQ(ReadSector(&a), 0xEF);
   // Puts the configuration back in step with the drive, which still sits on the frozen file,
   // before TearDown closes it.
   Config_SetString(frozen.c_str(), "ide0:0.fileName");
}


// Wiping is reported as possible, "1", only if no hard disk in the list runs on a redo log. A
// CD-ROM is no obstacle, and a list with nothing else also gives "1". An unexpected argument makes
// the call itself fail, with the reason as its reply.
TEST_F(DiskSuspend, WiperAnswersWhetherEveryHardDiskCanBeShrunk)
{
   Config_SetString("persistent", "ide0:0.mode");
   ASSERT_TRUE(Open(&a, false));
   Config_SetString("nonpersistent", "ide0:0.mode");
   ASSERT_TRUE(Open(&b, false));
   DiskDevice root = {}, redo = {}, cdrom = {};
   root.shared = &a;
   redo.shared = &b;
   DiskShared cd = {};
   snprintf(cd.deviceType, sizeof cd.deviceType, "ATAPI-CDROM");
   cdrom.shared = &cd;
   const struct {
      std::vector<DiskDevice *> drives;
      const char *args;
      bool ok;
      const char *reply;
   } cases[] = {
      {{&root, &cdrom}, "", true, "1"},
      {{&root, &redo}, "", true, "0"},
      {{&cdrom}, "", true, "1"},
      {{&root}, "now", false, "No argument expected"},
   };
   for (const auto &c : cases) {
      // The same drive records serve several cases, so every link is rewritten: root leads to
      // cdrom in the first case and must end the list in the last.
      for (size_t i = 0; i < c.drives.size(); i++) {
         c.drives[i]->next = i + 1 < c.drives.size() ? c.drives[i + 1] : nullptr;
      }
      const char *reply = nullptr;
      // A value no reply has as its length, so a call that left the length unset would fail the
      // string comparison.
      uint32_t len = 99;
      bool ok = DiskWiperEnable(c.drives[0], 0, c.args, (uint32_t)strlen(c.args), &reply, &len);
      EXPECT_EQ(ok, c.ok) << c.reply;
      EXPECT_EQ(std::string(reply, len), c.reply);
   }
   const char *reply = nullptr;
   uint32_t len = 0;
   EXPECT_FALSE(DiskShrink(&root, 0, "x", 1, &reply, &len));
   EXPECT_EQ(std::string(reply, len), "No argument expected");
}


// The first half shrinks a persistent disk holding 0xAB and expects the data back afterwards. The
// second half puts 0xCD in a redo log over that base, so falling back to the base would read 0xAB.
TEST_F(DiskSuspend, ShrinkReopensARootDiskAndLeavesRedoLogDrivesAlone)
{
   MsgCapture::questionAnswer = 0; // go on with the shrink
   Config_SetString("persistent", "ide0:0.mode");
   ASSERT_TRUE(Open(&a, false));
   ASSERT_EQ(a.shrinkable, 1);
   WriteSector(&a, 0xAB);
   DiskShrinkRoutine(&a);
   ASSERT_NE(a.disk, nullptr);
   EXPECT_EQ(ReadSector(&a), 0xAB);
   Close(&a);

   Config_SetString("nonpersistent", "ide0:0.mode");
   ASSERT_TRUE(Open(&b, false));
   WriteSector(&b, 0xCD);
   // An unchanged pointer is the sign that the routine left the open disk alone.
   Disk *before = b.disk;
   DiskShrinkRoutine(&b);
   EXPECT_EQ(b.disk, before) << "a redo-log drive is not closed and reopened on its base";
   EXPECT_EQ(ReadSector(&b), 0xCD);
}
