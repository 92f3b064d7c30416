/*
 * Checks the locks that processes take on a path, mostly kept as files beside it that hold the
 * owner's process id. Across these tests 1 means the call succeeded, 0 that someone else's or a
 * conflicting lock stands, and -1 an error, which leaves a pending message that is reset before
 * going on. Rival owners are forked children or lock files written by hand with a dead, foreign or
 * malformed owner. The fixture replaces the post callback, so that the tests can compare the keys
 * of the warnings given when stale locks are cleared.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "lib/msg/HostPosix.h"
#include "lib/msg/Hostinfo.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"
#include "TestEnv.h"

namespace {

// The callback takes no context argument, so it reaches the running test's list through this
// pointer, which is null between tests.
std::vector<std::string> *gPosts;

int
LockCapturePost(MsgSeverity, const char *key, const char *)
{
   if (gPosts) {
      gPosts->push_back(key);
   }
   return 0;
}

class LockFiles : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      Msg_GetCallbacks(&saved_);
      // Starts from the saved set, so that the other callbacks stay in force.
      MsgCallbacks hooks = saved_;
      hooks.post = LockCapturePost;
      Msg_SetCallbacks(&hooks);
      gPosts = &posts_;
      path_ = store_.dir.File("disk.img");
      store_.dir.Write("disk.img", "data");
   }
   void
   TearDown() override
   {
      // Cleared because posts_ ends with the fixture, and a later post must not reach it.
      gPosts = nullptr;
      Msg_SetCallbacks(&saved_);
   }
   std::string
   Lock(const char *suffix) const
   {
      return path_ + suffix;
   }
   bool
   Has(const char *suffix) const
   {
      return File_Exists(Lock(suffix).c_str());
   }

   /* Result of a lock call made by a child process. */
   int
   InChild(bool forRead) const
   {
      // The child has its own copy of posts_, so warnings it causes don't show up in the parent's
      // list.
      pid_t pid = fork();
      if (pid == 0) {
         int r = HostPosix_Lock(path_.c_str(), forRead, nullptr, 0);
         // An exit status can't carry -1, so results -1, 0 and 1 travel as 0, 1 and 2 and are
         // shifted back by the parent. _exit skips the cleanup of the test program inherited from
         // the parent.
         _exit(r + 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      return WEXITSTATUS(status) - 1;
   }

   IsolatedStore store_;
   std::string path_;
   std::vector<std::string> posts_;
   MsgCallbacks saved_;
};

/* A process id that no longer exists. */
int
DeadPid()
{
   pid_t pid = fork();
   if (pid == 0) {
      _exit(0);
   }
   // Collecting the child is what frees its id; until then it would still belong to a zombie.
   waitpid(pid, nullptr, 0);
   return (int)pid;
}

// Builds the expected line of a lock file: the id right-aligned in ten columns, then the host if
// given. Id 1234 gives six spaces, the digits and a newline.
std::string
LockLine(int pid, const char *host = nullptr)
{
   char buf[128];
   if (host) {
      snprintf(buf, sizeof buf, "%10d %s\n", pid, host);
   } else {
      snprintf(buf, sizeof buf, "%10d\n", pid);
   }
   return buf;
}

TEST_F(LockFiles, ReadersShareAndExcludeTheWriter)
{
   char lockPath[1000];
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), TRUE, lockPath, sizeof lockPath), 1);
   EXPECT_EQ(std::string(lockPath), path_);
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), TRUE, nullptr, 0), 1);
   std::string me = LockLine(getpid());
   // Read locks are counted by lines: the same process locking twice appears twice and has to
   // unlock twice.
   EXPECT_EQ(ReadFile(Lock(".READLOCK")), me + me);
   EXPECT_FALSE(Has(".WRITELOCK"));
   EXPECT_FALSE(Has(".MULTILOCK"));

   // The process's own read locks shut out its write lock too, with 0 rather than an error.
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), 0);
   EXPECT_EQ(InChild(FALSE), 0);
   EXPECT_EQ(InChild(TRUE), 1); // a child reads as well (and leaves a stale line)

   // Three lines stand here, two of this process and one of the ended child. After two unlocks the
   // file is gone, as the child's line was dropped with a single warning.
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), TRUE, nullptr, 0), 1);
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), TRUE, nullptr, 0), 1);
   EXPECT_FALSE(Has(".READLOCK"));
   EXPECT_EQ(posts_, std::vector<std::string>{"msg.hostPosix.staleReader"});
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), TRUE, nullptr, 0), -1);
   EXPECT_TRUE(Msg_Present());
   Msg_Reset();

   EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), 1);
   EXPECT_EQ(ReadFile(Lock(".WRITELOCK")), me);
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0), 1);
   EXPECT_FALSE(Has(".WRITELOCK"));
}

TEST_F(LockFiles, TheWriterMayReadButNoOtherProcess)
{
   ASSERT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), 1);
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), TRUE, nullptr, 0), 1);
   // The forked child has the parent's memory but another process id, and is refused for reading
   // and writing alike.
   EXPECT_EQ(InChild(TRUE), 0);
   EXPECT_EQ(InChild(FALSE), 0);
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0), 1);
}

TEST_F(LockFiles, StaleWriterOfThisHostIsRemovedWithAWarning)
{
   store_.dir.Write("disk.img.WRITELOCK", LockLine(DeadPid()));
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), 1);
   // The dead owner's line has been replaced by this process's own.
   EXPECT_EQ(ReadFile(Lock(".WRITELOCK")), LockLine(getpid()));
   EXPECT_EQ(posts_, std::vector<std::string>{"msg.hostPosix.staleLock"});
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0), 1);
}

TEST_F(LockFiles, AWriterThatEndedButWasNotCollectedIsStale)
{
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      _exit(0);
   }
   /* Until it is collected the ended child is a zombie: it holds nothing. */
   for (int i = 0; i < 200 && kill(child, 0) == 0; i++) {
      char path[64], buf[256] = {};
      snprintf(path, sizeof path, "/proc/%d/stat", (int)child);
      FILE *f = fopen(path, "r");
      if (f != nullptr) {
         size_t n = fread(buf, 1, sizeof buf - 1, f);
         fclose(f);
         // The read left one byte free for this terminator, which strrchr needs.
         buf[n] = 0;
         // The command name stands in parentheses and may contain some itself, so the last one is
         // sought. A space and the state letter follow: in "123 (x) Z 1", end[2] is 'Z'.
         const char *end = strrchr(buf, ')');
         if (end != nullptr && end[2] == 'Z') {
            break;
         }
      }
      // At most 200 rounds of 5 ms, so the wait ends after about a second.
      usleep(5000);
   }
   store_.dir.Write("disk.img.WRITELOCK", LockLine(child));
   // kill(child, 0) still succeeds for a zombie, so getting the lock shows that more than the
   // existence of the id is considered.
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), 1);
   EXPECT_EQ(posts_, std::vector<std::string>{"msg.hostPosix.staleLock"});
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0), 1);
   int status;
   // Collected last, since doing it earlier would free the id and turn this into the plain dead
   // owner case.
   waitpid(child, &status, 0);
}

TEST_F(LockFiles, StaleReadersAreIgnoredByAWriter)
{
   store_.dir.Write("disk.img.READLOCK", LockLine(DeadPid()));
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), 1);
   // A writer clearing dead readers posts another key than the staleReader one seen when a reader
   // unlocks.
   EXPECT_EQ(posts_, std::vector<std::string>{"msg.hostPosix.removemultilock"});
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0), 1);
}

TEST_F(LockFiles, OtherHostsAndBadLinesAreNeverTakenOver)
{
   const struct {
      std::string content;
      int expected;
   } cases[] = {
      {LockLine(DeadPid(), "elsewhere.example"), 0}, // another host: always live
      {LockLine(0), -1},                             // pid 0 is not a process
      {LockLine(-5), -1},
      {"garbage\n", -1},
   };
   for (const auto &c : cases) {
      // A well-formed foreign line counts as a held lock (0), an unusable id as an error (-1). To
      // kill(), zero and negative ids mean process groups, so they can't be used to probe one
      // owner.
      store_.dir.Write("disk.img.WRITELOCK", c.content);
      EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), c.expected) << c.content;
      EXPECT_EQ(ReadFile(Lock(".WRITELOCK")), c.content);
      EXPECT_FALSE(Has(".MULTILOCK"));
      Msg_Reset();
   }
   EXPECT_TRUE(posts_.empty());
}

TEST_F(LockFiles, ALinkPlantedAsLockFileIsNotFollowed)
{
   // The target names a dead owner, so following the link would make it look like a stale lock to
   // be taken over.
   store_.dir.Write("victim", LockLine(DeadPid()));
   ASSERT_EQ(symlink(store_.dir.File("victim").c_str(), Lock(".WRITELOCK").c_str()), 0);
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), -1);
   EXPECT_TRUE(File_Exists(store_.dir.File("victim").c_str()));
   Msg_Reset();
}

TEST_F(LockFiles, DeviceNodesAreLockedInTheTemporaryDirectory)
{
   ScratchDir tmp;
   setenv("TMPDIR", tmp.Path().c_str(), 1);
   char lockPath[1000];
   // The last part of the device path is kept: /dev/hda is locked as hda.WRITELOCK in TMPDIR, and
   // the path handed back lacks the suffix.
   EXPECT_EQ(HostPosix_Lock("/dev/hda", FALSE, lockPath, sizeof lockPath), 1);
   EXPECT_EQ(std::string(lockPath), tmp.File("hda"));
   EXPECT_TRUE(File_Exists(tmp.File("hda.WRITELOCK").c_str()));
   EXPECT_EQ(HostPosix_Unlock("/dev/hda", FALSE, nullptr, 0), 1);
   // The environment is shared by the whole process, and the scratch directory is not meant for
   // later tests.
   unsetenv("TMPDIR");
}

TEST_F(LockFiles, UnknownFileSystemsAndUnresolvablePathsAreRefused)
{
   EXPECT_EQ(HostPosix_Lock("/proc/self/ostrel-lock-test", FALSE, nullptr, 0), -1);
   EXPECT_NE(std::string(Msg_GetPending()).find("host.FSSupportLocking1 = 0x"), std::string::npos);
   Msg_Reset();
   EXPECT_EQ(HostPosix_Lock(store_.dir.File("no/such/dir/file").c_str(), FALSE, nullptr, 0), -1);
   EXPECT_NE(std::string(Msg_GetPending()).find("Cannot resolve path"), std::string::npos);
   Msg_Reset();
}

TEST_F(LockFiles, ContendingProcessesNeverHoldTwoWriters)
{
   const std::string marker = store_.dir.File("inside");
   const int kChildren = 6, kRounds = 25;
   std::vector<pid_t> children;
   for (int c = 0; c < kChildren; c++) {
      pid_t pid = fork();
      if (pid == 0) {
         int violations = 0, taken = 0;
         for (int i = 0; i < kRounds; i++) {
            int r = HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0);
            Msg_Reset();
            // A lost round is not repeated, so a child may get the lock fewer than 25 times.
            if (r != 1) {
               usleep(1000);
               continue;
            }
            taken++;
            // O_EXCL makes creation atomic: it fails if another child is inside, which detects an
            // overlap without relying on the lock under test.
            int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            if (fd < 0) {
               violations++;
            } else {
               close(fd);
               usleep(500);
               // Has to go before the unlock, or the next writer could find the marker and report
               // a false violation.
               unlink(marker.c_str());
            }
            HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0);
         }
         // 100 reports an overlap, 0 at least one turn without any, 101 no turn at all.
         _exit(violations > 0 ? 100 : taken > 0 ? 0 : 101);
      }
      children.push_back(pid);
   }
   int worked = 0;
   for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_NE(WEXITSTATUS(status), 100) << "two writers at once";
      worked += WEXITSTATUS(status) == 0;
   }
   // One child that never got in is tolerated, but if none did, the test would have proved
   // nothing.
   EXPECT_GT(worked, 0);
   EXPECT_FALSE(Has(".WRITELOCK"));
   EXPECT_FALSE(Has(".MULTILOCK"));
}

TEST_F(LockFiles, RemoveStaleLocksActsOnlyOnDeadLocalOwners)
{
   ScratchDir redo;
   // The same dead id serves for a, c, d and e, so what differs is the host, the link or the file
   // name.
   int dead = DeadPid();
   redo.Write("a.redo", "x");
   redo.Write("a.redo.WRITELOCK", LockLine(dead));
   redo.Write("b.redo", "x");
   redo.Write("b.redo.WRITELOCK", LockLine(getpid()));
   redo.Write("c.redo", "x");
   redo.Write("c.redo.WRITELOCK", LockLine(dead, "elsewhere.example"));
   redo.Write("target", "keep");
   ASSERT_EQ(symlink(redo.File("target").c_str(), redo.File("d.redo").c_str()), 0);
   redo.Write("d.redo.WRITELOCK", LockLine(dead));
   redo.Write("e.WRITELOCK.old", LockLine(dead));

   HostPosix_RemoveStaleLocks(redo.Path().c_str());
   EXPECT_FALSE(File_Exists(redo.File("a.redo").c_str()));
   EXPECT_FALSE(File_Exists(redo.File("a.redo.WRITELOCK").c_str()));
   EXPECT_TRUE(File_Exists(redo.File("b.redo.WRITELOCK").c_str()));
   EXPECT_TRUE(File_Exists(redo.File("c.redo").c_str()));
   EXPECT_TRUE(File_Exists(redo.File("c.redo.WRITELOCK").c_str()));
   struct stat st;
   // lstat looks at the link itself, so its failure shows that the link was removed while its
   // target stays.
   EXPECT_NE(lstat(redo.File("d.redo").c_str(), &st), 0);
   EXPECT_TRUE(File_Exists(redo.File("target").c_str()));
   EXPECT_TRUE(File_Exists(redo.File("e.WRITELOCK.old").c_str()));
}

TEST_F(LockFiles, CreateAndRemoveASingleLockFile)
{
   std::string base = store_.dir.File("LCK..");
   EXPECT_EQ(
      HostPosix_CreateLockFile(base.c_str(), "ttyS0", store_.dir.File("LTMP..").c_str(), TRUE), 1);
   EXPECT_EQ(ReadFile(base + "ttyS0"), LockLine(getpid()));
   // The live owner is this very process, yet a second creation is still refused with 0.
   EXPECT_EQ(
      HostPosix_CreateLockFile(base.c_str(), "ttyS0", store_.dir.File("LTMP..").c_str(), TRUE), 0);
   char tmpName[64];
   // For process 42 this is LTMP...t00042; the temporary file must be gone after the refused
   // attempt as well.
   snprintf(tmpName, sizeof tmpName, "LTMP...t%05d", (int)getpid());
   EXPECT_FALSE(File_Exists(store_.dir.File(tmpName).c_str()));
   struct stat st;
   ASSERT_EQ(stat((base + "ttyS0").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0444u);
   EXPECT_EQ(HostPosix_RemoveLockFile(base.c_str(), "ttyS0"), 1);
   EXPECT_EQ(HostPosix_RemoveLockFile(base.c_str(), "ttyS0"), -1);
   Msg_Reset();
}

} // namespace

namespace {

TEST_F(LockFiles, TheFlockVariantLocksTheFileItself)
{
   Config_SetBool(TRUE, "host.useFlock");
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), TRUE, nullptr, 0), 1);
   // Unlike a line in a lock file, a flock goes away when the child exits and its descriptor
   // closes, so nothing stale remains for the next calls.
   EXPECT_EQ(InChild(TRUE), 1);
   EXPECT_EQ(InChild(FALSE), 0);
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), TRUE, nullptr, 0), 1);
   EXPECT_EQ(InChild(FALSE), 1); // released: a writer gets in
   EXPECT_EQ(HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0), 1);
   EXPECT_EQ(InChild(TRUE), 0);
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0), 1);
   EXPECT_FALSE(Has(".WRITELOCK"));
   EXPECT_FALSE(Has(".READLOCK"));
   // With no separate lock file to create, the file itself must exist.
   EXPECT_EQ(HostPosix_Lock(store_.dir.File("absent").c_str(), FALSE, nullptr, 0), -1);
   Msg_Reset();
}

} // namespace

namespace {

TEST_F(LockFiles, RemoteLocksNameThisHost)
{
   Config_SetBool(TRUE, "fake.diskremote");
   const char *host = Hostinfo_HostName();
   int r = HostPosix_Lock(path_.c_str(), FALSE, nullptr, 0);
   // The outcome depends on the machine running the test: without a host name, just the refusal
   // can be checked.
   if (host == nullptr) {
      EXPECT_EQ(r, -1); // a remote lock needs a host name
      EXPECT_NE(std::string(Msg_GetPending()).find("valid host name"), std::string::npos);
      Msg_Reset();
      return;
   }
   ASSERT_EQ(r, 1);
   EXPECT_EQ(ReadFile(Lock(".WRITELOCK")), LockLine(getpid(), host));
   // The child runs on the host named in the line, where the owner is alive, so it is refused.
   EXPECT_EQ(InChild(FALSE), 0);
   EXPECT_EQ(HostPosix_Unlock(path_.c_str(), FALSE, nullptr, 0), 1);
}

} // namespace
