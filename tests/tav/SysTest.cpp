// System services: word lists, directory of a path, access checks, file
// status classification and timed calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "entry.h"
#include "run.h"
#include "sys.h"
#include "tty.h"

namespace {

// Blanks split words unless a backslash or quotes protect them, and each kind of quote shields the
// other. Text of blanks alone gives an empty list, not one empty word.
TEST(SysWords, QuotingAndEscapes)
{
   struct Case {
      const char *text;
      std::vector<std::string> words;
   } cases[] = {
      {"a b  c", {"a", "b", "c"}},           {"a\\ b c", {"a b", "c"}}, {"'a b' c", {"a b", "c"}},
      {"\"a b\" c", {"a b", "c"}},           {"x\"'y'\"z", {"x'y'z"}},  {"  \t", {}},
      {"'it\"s' \"d'q\"", {"it\"s", "d'q"}},
   };
   for (const Case &c : cases)
      EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(SysPaths, DirectoryOfAPath)
{
   EXPECT_EQ(dir_of("name"), ".");
   EXPECT_EQ(dir_of("/name"), "/");
   EXPECT_EQ(dir_of("a/b/c"), "a/b");
}

TEST(SysStat, ClassifiesRootDeviceAndSparseFiles)
{
   // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
   char dir[] = "/tmp/tav_sys_testXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string sparse = std::string(dir) + "/sparse";
   int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
   ASSERT_GE(fd, 0);
   // Extending the file without writing leaves one 64 MiB hole (67108864 bytes), so st.size is
   // large while few or no blocks are allocated.
   ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
   close(fd);
   FileStat st;
   ASSERT_NE(tav_stat(sparse.c_str(), &st, false), nullptr);
   EXPECT_EQ(st.flags & FS_SPARSE, FS_SPARSE);
   EXPECT_EQ(st.size, 64 << 20);
   EXPECT_EQ(tav_stat((std::string(dir) + "/missing").c_str(), &st, false), nullptr);

   FileStat proc;
   // A system without /proc skips this check instead of failing it.
   if (tav_stat("/proc/self", &proc, false) != nullptr) {
      EXPECT_EQ(proc.flags & FS_PSEUDO, FS_PSEUDO) << "a filesystem with 0 blocks";
   }
   unlink(sparse.c_str());
   rmdir(dir);
}

TEST(SysAccess, WriteCheckOfDanglingSymbolicLinkFails)
{
   char dir[] = "/tmp/tav_sys_testXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string link = std::string(dir) + "/dangling";
   // The target does not exist, so a check that followed the link would fail for reading as well.
   ASSERT_EQ(symlink("/nonexistent/target", link.c_str()), 0);
   EXPECT_TRUE(access_links(link.c_str(), R_OK, false)) << "a link passes every check but write";
   EXPECT_FALSE(access_links(link.c_str(), W_OK, false));
   unlink(link.c_str());
   rmdir(dir);
}

TEST(SysTimed, ReadTimesOutOnAnEmptyPipe)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   char c;
   read_timed_out = false;
   // The write end stays open, so the read blocks. With p[1] closed it would return 0 for end of
   // file and the time limit would never be reached.
   EXPECT_EQ(t_read(p[0], &c, 1, 1), -1);
   EXPECT_TRUE(read_timed_out);
   EXPECT_EQ(io_seconds(10, 20480), 30);
   EXPECT_EQ(io_seconds(0, 20480), 0);
   close(p[0]);
   close(p[1]);
}

TEST(SysChild, ExitStatusSignalsAndTimeOut)
{
   run.ruid = getuid();
   run.rgid = getgid();
   EXPECT_EQ(run_shell("exit 3", 10), 3);
   EXPECT_EQ(run_shell("true", 0), 0);
   int st = 0;
   // The child would sleep 20 seconds against a limit of 1, so the call can only return early by
   // ending the wait itself.
   EXPECT_EQ(run_child("", "/bin/sh", {"sh", "-c", "sleep 20"}, 1, &st), 0)
      << "ended at the time-out";
   EXPECT_TRUE(is_digits("0123"));
   EXPECT_FALSE(is_digits(""));
   EXPECT_FALSE(is_digits("12a"));
}

} // namespace
