/*
 * The redo-log policy at power-on and power-off: which logs are asked
 * about, with which buttons, and what each answer does to the log, the
 * mode and the name of the next log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <cstdlib>
#include <cctype>
#include <cstring>
#include <sys/stat.h>

#include "DiskTestEnv.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Drives Disk_CheckRedoLog with canned answers and then looks at what it left behind: the log
// file, the mode, the returned names and the messages. The fixture makes a fresh disk per test,
// MakeRedo puts a log over it, and Check makes the call and stores the names in members for the
// test to read. Answers are queued before Check, and the static list of shown messages is cleared
// between steps whose questions must not mix.
std::vector<uint8_t>
ReadAllBytes(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class DiskRedo : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      disk = env.File("vm.dsk");
      DiskCreateParams p = {DISK_KIND_COW, 0, "ide"};
      ASSERT_TRUE(Disk_Create(disk.c_str(), 20, 16, 63, &p));
   }
   /* A redo log of the disk at path, with one written grain unless empty. */
   void
   MakeRedo(const std::string &path, bool empty)
   {
      ASSERT_TRUE(Disk_CreateRedoLog(path.c_str(), disk.c_str(), 0)) << env.Pending();
      if (!empty) {
         Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
         ASSERT_NE(d, nullptr);
         std::vector<uint8_t> buf(512, 0x42);
         // One written sector is enough to make the log count as non-empty, so that the check asks
         // about it.
         d->write(d, 10, 1, buf.data());
         d->close(d);
      }
   }
   bool
   Check(DiskMode *mode, bool keep, bool atPowerOn)
   {
      // The check takes the name by address and could put another string there, so it gets a heap
      // copy, and whatever pointer comes back is copied and freed.
      char *name = strdup(disk.c_str());
      redoName[0] = '\0';
      bool ok = Disk_CheckRedoLog(&name, redoName, sizeof redoName, mode, keep, atPowerOn);
      diskName = name;
      free(name);
      return ok;
   }
   std::vector<std::string>
   QuestionButtons() const
   {
      for (const ShownMessage &m : DiskTestEnv::shown) {
         // The first question counts, and an empty list means none was asked.
         if (m.kind == "question") {
            return m.buttons;
         }
      }
      return {};
   }
   DiskTestEnv env;
   std::string disk;
   std::string diskName;
   char redoName[1024];
};

TEST_F(DiskRedo, EmptyLogIsRemovedSilentlyAndItsNameKept)
{
   std::string redo = disk + ".REDO";
   MakeRedo(redo, true);
   DiskMode mode = DISK_MODE_UNDOABLE;
   EXPECT_TRUE(Check(&mode, FALSE, TRUE)) << env.Pending();
   EXPECT_EQ(QuestionButtons().size(), 0u);
   EXPECT_FALSE(File_Exists(redo.c_str()));
   // The name of the removed log is still returned, so the next log can take it.
   EXPECT_EQ(std::string(redoName), redo);
   EXPECT_EQ(mode, (DiskMode)DISK_MODE_UNDOABLE);
}

TEST_F(DiskRedo, AnswersAtPowerOn)
{
   using Buttons = std::vector<std::string>;
   // Answers are button indexes, so their meaning shifts with the list: 2 is Append for an
   // undoable disk but Cancel for a persistent one, which has no Append button.
   struct {
      DiskMode mode;
      int answer;
      bool ok;
      bool kept;
      DiskMode modeAfter;
      Buttons buttons;
   } cases[] = {
      {DISK_MODE_UNDOABLE,
       2,
       true,
       true,
       DISK_MODE_UNDOABLE_APPENDING,
       {"Commit", "Discard", "Append", "Cancel"}},
      {DISK_MODE_UNDOABLE,
       1,
       true,
       false,
       DISK_MODE_UNDOABLE,
       {"Commit", "Discard", "Append", "Cancel"}},
      {DISK_MODE_UNDOABLE,
       3,
       false,
       true,
       DISK_MODE_UNDOABLE,
       {"Commit", "Discard", "Append", "Cancel"}},
      {DISK_MODE_NONPERSISTENT,
       1,
       true,
       false,
       DISK_MODE_NONPERSISTENT,
       {"Commit", "Discard", "Cancel"}},
      {DISK_MODE_PERSISTENT, 2, false, true, DISK_MODE_PERSISTENT, {"Commit", "Discard", "Cancel"}},
   };
   std::string redo = disk + ".REDO";
   for (const auto &c : cases) {
      // A discarded log is gone from the disk, so the next case needs a new one; after Append or
      // Cancel the old one serves again.
      if (!File_Exists(redo.c_str())) {
         MakeRedo(redo, false);
      }
      DiskTestEnv::shown.clear();
      Msg_Reset();
      env.Answer(c.answer);
      DiskMode mode = c.mode;
      EXPECT_EQ(Check(&mode, FALSE, TRUE) != 0, c.ok) << c.mode << "/" << c.answer;
      EXPECT_EQ(QuestionButtons(), c.buttons);
      EXPECT_TRUE(env.Shown("A redo log for"));
      EXPECT_EQ(File_Exists(redo.c_str()) != 0, c.kept) << c.mode << "/" << c.answer;
      EXPECT_EQ(mode, c.modeAfter);
      if (!c.ok) {
         EXPECT_NE(env.Pending().find("Canceled redo operation"), std::string::npos);
      }
   }
}

TEST_F(DiskRedo, AnswersAtPowerOff)
{
   std::string redo = disk + ".REDO";
   MakeRedo(redo, false);
   env.Answer(2); // Keep
   DiskMode mode = DISK_MODE_UNDOABLE;
   EXPECT_TRUE(Check(&mode, FALSE, FALSE));
   EXPECT_EQ(QuestionButtons(), (std::vector<std::string>{"Commit", "Discard", "Keep"}));
   EXPECT_TRUE(env.Shown("Select an action for the redo log"));
   EXPECT_TRUE(File_Exists(redo.c_str()));

   DiskTestEnv::shown.clear();
   env.Answer(1); // Discard
   // The log kept above is reused. A nonpersistent disk gets no Keep button, so its choices are
   // Commit and Discard.
   mode = DISK_MODE_NONPERSISTENT;
   EXPECT_TRUE(Check(&mode, FALSE, FALSE));
   EXPECT_EQ(QuestionButtons(), (std::vector<std::string>{"Commit", "Discard"}));
   EXPECT_FALSE(File_Exists(redo.c_str()));
}

TEST_F(DiskRedo, KeepAsksNothing)
{
   std::string redo = disk + ".REDO";
   MakeRedo(redo, false);
   struct {
      DiskMode mode;
      bool atPowerOn;
      DiskMode modeAfter;
   } cases[] = {
      {DISK_MODE_NONPERSISTENT, TRUE, DISK_MODE_UNDOABLE_APPENDING},
      {DISK_MODE_UNDOABLE, TRUE, DISK_MODE_UNDOABLE_APPENDING},
      {DISK_MODE_UNDOABLE, FALSE, DISK_MODE_UNDOABLE},
   };
   // Keeping leaves the log in place, so one serves the whole table. At power-on the mode turns to
   // appending, even from nonpersistent; at power-off the undoable mode stays as it was.
   for (const auto &c : cases) {
      DiskTestEnv::shown.clear();
      DiskMode mode = c.mode;
      EXPECT_TRUE(Check(&mode, TRUE, c.atPowerOn));
      EXPECT_EQ(QuestionButtons().size(), 0u);
      EXPECT_EQ(mode, c.modeAfter);
      EXPECT_TRUE(File_Exists(redo.c_str()));
   }
}

TEST_F(DiskRedo, CommitFailureKeepsTheLog)
{
   std::string redo = disk + ".REDO";
   MakeRedo(redo, false);
   // Taken before the commit is tried, to show that a refused one changes no byte.
   std::vector<uint8_t> before = ReadAllBytes(redo);
   // The parent is held by another machine (process 1 lives as long as the host): the commit
   // cannot open it for writing.
   std::ofstream(disk + ".WRITELOCK") << "         1\n";
   env.Answer(0); // Commit
   DiskMode mode = DISK_MODE_UNDOABLE;
   EXPECT_FALSE(Check(&mode, FALSE, TRUE));
   EXPECT_TRUE(File_Exists(redo.c_str()));
   EXPECT_EQ(ReadAllBytes(redo), before) << "the failed commit changed the log";
   EXPECT_NE(env.Pending().find("is locked by other VMs"), std::string::npos) << env.Pending();
   unlink((disk + ".WRITELOCK").c_str());
}

TEST_F(DiskRedo, RedoLogDirectory)
{
   std::string dir = env.File("redo");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   // With this key set, the log name is the directory, the disk's file name, .REDO_ and six
   // characters, instead of the disk's path plus .REDO.
   Config_SetString(dir.c_str(), "redoLogDir");

   // No redo log yet: a fresh unique name in the directory.
   DiskMode mode = DISK_MODE_UNDOABLE;
   EXPECT_TRUE(Check(&mode, FALSE, TRUE)) << env.Pending();
   std::string prefix = dir + "/vm.dsk.REDO_";
   std::string name = redoName;
   ASSERT_EQ(name.size(), prefix.size() + 6) << name;
   EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
   for (size_t i = prefix.size(); i < name.size(); i++) {
      EXPECT_TRUE(isalnum((unsigned char)name[i])) << name;
   }
   // The check hands out a name and creates no file; making the log is left to the caller.
   EXPECT_FALSE(File_Exists(redoName));
   EXPECT_EQ(diskName, disk);

   // A redo log of this disk there is found and asked about.
   std::string made = redoName;
   // Making the log at the name just handed out stands for an earlier run that left it behind.
   MakeRedo(made, false);
   DiskTestEnv::shown.clear();
   env.Answer(2); // Append
   EXPECT_TRUE(Check(&mode, FALSE, TRUE)) << env.Pending();
   EXPECT_EQ(std::string(redoName), made);
   EXPECT_EQ(mode, (DiskMode)DISK_MODE_UNDOABLE_APPENDING);
   EXPECT_EQ(QuestionButtons().size(), 4u);

   // The per-disk key wins over the global one.
   std::string other = env.File("other");
   ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
   // The key is built from the full disk path. The log kept in the first directory plays no part
   // now, and the mode passed in is already the appending one.
   Config_SetString(other.c_str(), "%s.redoLogDir", disk.c_str());
   EXPECT_TRUE(Check(&mode, FALSE, TRUE));
   // rfind limited to position 0 tests for a prefix, as the six characters after it are not known
   // beforehand.
   EXPECT_EQ(std::string(redoName).rfind(other + "/vm.dsk.REDO_", 0), 0u) << redoName;
}

} // namespace
