/*
 * The ostrel-nbdmap program as its user runs it: the partition listing,
 * the command-line checks, the choice of partition, the disk kinds it
 * refuses, and an export to a file that is not a network block device.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "NbdMapTestDisk.h"
#include "lib/msg/Util.h"

namespace {

struct RunResult {
   // A tool killed by SIGINT (2) would give 1002, which can't be confused with an exit status, as
   // those end at 255.
   int status = -1; // exit status, or 1000 + signal
   std::string out;
   std::string err;
};

// A file that doesn't exist reads as an empty string, which lets a caller poll for output before
// the tool has created it.
std::string
Slurp(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// Each test gets its own scratch directory and a new disk. Spawn and Wait share the files "stdout"
// and "stderr" in that directory, so one run has to be waited for before the next is spawned.
class NbdMapToolTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      disk = scratch.File("test.dsk");
      ASSERT_TRUE(TestDisk_Create(disk));
   }

   /* Starts the tool; its standard input is a pipe whose write end *input gets. */
   pid_t
   Spawn(std::vector<std::string> args, int *input)
   {
      std::string outPath = scratch.File("stdout"), errPath = scratch.File("stderr");
      int in[2];
      if (pipe(in) != 0) {
         return -1;
      }
      pid_t pid = fork();
      if (pid == 0) {
         dup2(in[0], 0);
         close(in[0]);
         // If the child kept this write end, its standard input would never reach end of file,
         // even after the test closed its own copy.
         close(in[1]);
         int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(o, 1);
         dup2(e, 2);
         std::vector<char *> argv;
         static char prog[] = "ostrel-nbdmap";
         argv.push_back(prog);
         for (std::string &a : args) {
            // execv wants writable strings; args was passed by value, so these pointers lead into
            // the child's own copy and stay valid until the exec.
            argv.push_back(&a[0]);
         }
         argv.push_back(nullptr);
         execv(NBDMAP_TOOL_PATH, argv.data());
         // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
         // from the test process, and the test sees status 127.
         _exit(127);
      }
      close(in[0]);
      *input = in[1];
      return pid;
   }

   RunResult
   Wait(pid_t pid)
   {
      std::string outPath = scratch.File("stdout"), errPath = scratch.File("stderr");
      RunResult r;
      int st = 0;
      // The output files are read only after the tool has ended, when they are complete.
      waitpid(pid, &st, 0);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
      r.out = Slurp(outPath);
      r.err = Slurp(errPath);
      return r;
   }

   RunResult
   Run(std::vector<std::string> args)
   {
      int input = -1;
      pid_t pid = Spawn(args, &input);
      // With the write end closed before the wait, a tool that asks a question gets end of input
      // instead of blocking the test.
      close(input);
      return Wait(pid);
   }

   ScratchDir scratch;
   std::string disk;
};

TEST_F(NbdMapToolTest, ListsThePartitionsOfACopyOnWriteDisk)
{
   RunResult r = Run({"-p", disk});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("Nr      Start       Size Type Id"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find(" 1         63       2016 BIOS 83"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find(" 5       4095       1953 BIOS 83"), std::string::npos) << r.out;
   EXPECT_EQ(r.out.find(" 2       4032"), std::string::npos) << "containers are left out";
   EXPECT_NE(r.out.find("Version: "), std::string::npos) << "banner unless quiet";

   RunResult q = Run({"-q", "-p", disk});
   ASSERT_EQ(q.status, 0);
   EXPECT_EQ(q.out.find("Version: "), std::string::npos);
   // rfind with position 0 matches only at the very start, so nothing may come before the table
   // when quiet.
   EXPECT_EQ(q.out.rfind("\nNr ", 0), 0u) << q.out;
}

/* A listing only reads: a dirty disk is listed as it is, its file left byte for byte. */
TEST_F(NbdMapToolTest, ListingADirtyDiskWritesNothing)
{
   int fd = open(disk.c_str(), O_RDWR);
   ASSERT_GE(fd, 0);
   uint32_t gen = 0, dirty;
   ASSERT_EQ(pread(fd, &gen, 4, 1060), 4); // the generation
   // Any value other than the current generation marks the disk as not clean; if gen were 0 this
   // would wrap to 0xFFFFFFFF and still differ.
   dirty = gen - 1;
   ASSERT_EQ(pwrite(fd, &dirty, 4, 1636), 4); // the generation it was last clean at
   close(fd);
   // Taken after the test's own change, so a difference later can only come from the run.
   std::string before = Slurp(disk);
   RunResult r = Run({"-q", "-p", disk});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find(" 5       4095       1953 BIOS 83"), std::string::npos) << r.out;
   // Compared as a bool so that a failure doesn't print the whole binary disk.
   EXPECT_TRUE(Slurp(disk) == before) << "the listing rewrote the disk";
}

TEST_F(NbdMapToolTest, WritesThePartitionTableToAPrivateFile)
{
   std::string table = scratch.File("table.txt");
   RunResult r = Run({"-q", "-P", table, disk});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(Slurp(table).find(" 1         63       2016"), std::string::npos);
   struct stat sb;
   ASSERT_EQ(stat(table.c_str(), &sb), 0);
   EXPECT_EQ(sb.st_mode & 0777, 0600u);
   EXPECT_EQ(r.out, "");
}

TEST_F(NbdMapToolTest, DoesNotFollowASymbolicLinkForTheTableFile)
{
   std::string victim = scratch.File("victim"), link = scratch.File("link");
   {
      // The unnamed stream is destroyed at the end of the statement, so the text is in the file
      // before the tool runs.
      std::ofstream(victim) << "keep me\n";
   }
   ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
   RunResult r = Run({"-q", "-P", link, disk});
   EXPECT_EQ(r.status, 1);
   EXPECT_NE(r.err.find("Warning: Unable to open the output file: "), std::string::npos) << r.err;
   // Also shows that the target wasn't truncated on the way to the failure.
   EXPECT_EQ(Slurp(victim), "keep me\n");
}

TEST_F(NbdMapToolTest, CommandLineMistakesPrintTheUsage)
{
   // The number of mandatory arguments depends on the option: -p takes just the disk, while -r
   // still needs all three. The message must open the error output, with the usage after it.
   struct Case {
      std::vector<std::string> args;
      const char *message;
   } cases[] = {
      {{}, "I need 3 (not 0) mandatory arguments"},
      {{"-p", "a", "b"}, "I need 1 (not 2) mandatory arguments"},
      {{"-r", "a", "1"}, "I need 3 (not 2) mandatory arguments"},
      {{"-x", "a", "1", "b"}, "Invalid 'x' option or missing parameter"},
      {{"-P"}, "Invalid 'P' option or missing parameter"},
   };
   for (const Case &c : cases) {
      RunResult r = Run(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
      EXPECT_NE(r.err.find("Virtual hard disk converter\nUsage: ostrel-nbdmap"), std::string::npos);
      EXPECT_NE(r.err.find("<Nbd>              : Network block device to use (/dev/nb...)"),
                std::string::npos);
   }
}

TEST_F(NbdMapToolTest, PartitionChoiceMistakes)
{
   std::string dev = scratch.File("dev");
   {
      // The device path exists, so its absence can't be what makes these runs fail.
      std::ofstream(dev) << "";
   }
   // Partition 2 is in the table but is the extended one, so it gets its own message instead of
   // "unable to find".
   struct Case {
      const char *partition;
      const char *message;
   } cases[] = {
      {"3", "Unable to find the specified partition. Use the -p command line option"},
      {"x1", "Unable to find the specified partition."},
      {"2", "The specified partition actually is a container for other partitions."},
   };
   for (const Case &c : cases) {
      RunResult r = Run({"-q", disk, c.partition, dev});
      EXPECT_EQ(r.status, 1) << c.partition;
      EXPECT_NE(r.err.find(std::string("Warning: ") + c.message), std::string::npos) << r.err;
   }
}

TEST_F(NbdMapToolTest, ExportToAFileThatIsNotANetworkBlockDeviceFails)
{
   std::string dev = scratch.File("not-a-device");
   {
      std::ofstream(dev) << "";
   }
   // Server and client get as far as agreeing on the size; the first ioctl then fails because dev
   // is a regular file. The 2016 sectors are 1008 KB, which shows as 0 MB.
   RunResult r = Run({disk, "1", dev});
   EXPECT_EQ(r.status, 1);
   EXPECT_NE(r.out.find("Server: Ready to handle the connection on port "), std::string::npos)
      << r.out;
   EXPECT_NE(r.out.find("Client: Got partition size: 2016 sectors (0 MB)"), std::string::npos)
      << r.out;
   EXPECT_NE(r.err.find("Warning: Unable to issue the NBD_SET_BLKSIZE ioctl: "), std::string::npos)
      << r.err;
   EXPECT_EQ(r.out.find("is now mapped"), std::string::npos);

   RunResult missing = Run({"-q", "-r", disk, "5", scratch.File("absent")});
   EXPECT_EQ(missing.status, 1);
   EXPECT_NE(missing.err.find("Warning: Unable to open the network block device "),
             std::string::npos)
      << missing.err;
   EXPECT_EQ(missing.out, "");
}

TEST_F(NbdMapToolTest, DisksOfOtherKindsDoNotOpen)
{
   /* A plain-disk descriptor over a data file, and a file that is no disk. */
   std::string data = scratch.File("flat.dat"), desc = scratch.File("flat.pln");
   // The comma expression creates the empty file and then yields its name; truncate extends it to
   // 1008 sectors, the 1 * 16 * 63 that the descriptor states.
   ASSERT_EQ(truncate((std::ofstream(data), data.c_str()), 1008 * 512), 0);
   {
      std::ofstream(desc) << "DRIVETYPE      ide\nCYLINDERS      1\nHEADS         16\n"
                             "SECTORS       63\nACCESS \""
                          << data << "\" 0 1008\n";
   }
   for (const std::string &path : {desc, data, scratch.File("absent.dsk")}) {
      RunResult r = Run({"-q", "-p", path});
      EXPECT_EQ(r.status, 1) << path;
      EXPECT_NE(r.err.find("Warning: Unable to open the virtual hard disk " + path),
                std::string::npos)
         << r.err;
   }
}

/*
 * A redo log with data beside the disk makes the tool ask on the terminal
 * before it opens the disk; the test holds that question open while it
 * sends signals, then ends it with end of input (which cancels).
 */
TEST_F(NbdMapToolTest, StopSignalBeforeTheExportEndsWithStatusZero)
{
   std::string redo = disk + ".REDO";
   ASSERT_TRUE(Disk_CreateRedoLog(redo.c_str(), disk.c_str(), 0));
   Disk *r = Disk_Open(redo.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(r, nullptr);
   std::vector<uint8_t> sector(512, 0x77);
   // One written sector gives the redo log data, without which the question wouldn't come up.
   ASSERT_EQ(r->write(r, 10, 1, sector.data()), DISKSTATUS_SUCCESS);
   r->close(r);

   std::string dev = scratch.File("dev");
   {
      std::ofstream(dev) << "";
   }
   // The first case sets the baseline: end of input alone gives status 1. A status of 0 therefore
   // means the signal stopped the tool, and 1 after a quiet SIGINT means the signal had no effect.
   struct Case {
      const char *what;
      bool quiet;
      int sig; // 0: none
      int status;
   } cases[] = {
      {"no signal: the cancelled question fails", false, 0, 1},
      {"SIGINT stops", false, SIGINT, 0},
      {"quiet: SIGUSR1 stops", true, SIGUSR1, 0},
      {"quiet: SIGINT is ignored", true, SIGINT, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args = {disk, "1", dev};
      if (c.quiet) {
         args.insert(args.begin(), "-q");
      }
      // The polling below would otherwise find the previous case's question and send the signal
      // before this tool has its handler in place.
      unlink(scratch.File("stderr").c_str()); // not the last run's question
      int input = -1;
      pid_t pid = Spawn(args, &input);
      // Also keeps a failed spawn's -1 away from kill, which would take it as every process the
      // user may signal.
      ASSERT_GT(pid, 0);
      /* The handler is in place once the question is shown. */
      for (int i = 0;
           i < 1000 && Slurp(scratch.File("stderr")).find("question") == std::string::npos; i++) {
         // At 10 ms a turn, the loop gives up after about 10 seconds.
         usleep(10000);
      }
      ASSERT_NE(Slurp(scratch.File("stderr")).find("question"), std::string::npos);
      if (c.sig != 0) {
         kill(pid, c.sig);
         // Gives the signal time to act before the input closes, since end of input would by
         // itself end the tool with status 1.
         usleep(50000);
      }
      // Must come before Wait: a tool still at its question ends only when its input does.
      close(input);
      RunResult res = Wait(pid);
      EXPECT_EQ(res.status, c.status) << res.err;
   }
   // The log has to survive each run as well, because the next case relies on the same question.
   EXPECT_TRUE(File_Exists(redo.c_str())) << "a cancelled question keeps the redo log";
}

} // namespace
