/*
 * Checks line reading, path splitting, link removal, tag expansion, temporary files and opening
 * the running executable. The line reader is driven by a table of inputs with the result of each
 * successive call; the other tests use small tables or real files in scratch directories.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/msg/Util.h"
#include "lib/msg/Msg.h"
#include "lib/config/Config.h"
#include "TestEnv.h"

namespace {

// One input with the return value of each successive call. Lines are indexed by the same call
// number, so an empty line still needs its entry.
struct ReadLineCase {
   const char *input;
   int size;
   std::vector<int> results;
   std::vector<std::string> lines;
};

class UtilReadLine : public ::testing::TestWithParam<ReadLineCase> {};

TEST_P(UtilReadLine, LengthPlusOneZeroAtEndMinusOneWhenTooLong)
{
   const ReadLineCase &c = GetParam();
   FILE *f = fmemopen(const_cast<char *>(c.input), strlen(c.input), "r");
   ASSERT_NE(f, nullptr);
   char buf[64];
   // For "one\n\nlast" the calls give 4, 1, 5 and 0: length plus one, so that an empty line
   // differs from the end. "abc\n" fails with size 4, since line end and NUL need 5 bytes.
   for (size_t i = 0; i < c.results.size(); i++) {
      int r = Util_ReadLine(f, buf, c.size);
      EXPECT_EQ(r, c.results[i]) << "call " << i;
      if (r > 0 && i < c.lines.size()) {
         EXPECT_EQ(std::string(buf), c.lines[i]);
      }
   }
   fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
   Lines, UtilReadLine,
   ::testing::Values(ReadLineCase{"abc\n", 4, {-1}, {}}, ReadLineCase{"ab\n", 4, {3, 0}, {"ab"}},
                     ReadLineCase{"one\n\nlast", 16, {4, 1, 5, 0}, {"one", "", "last"}},
                     ReadLineCase{"", 16, {0}, {}}, ReadLineCase{"a\n", 1, {-1}, {}}));

TEST(FileSplitName, BaseAndDirectoryLength)
{
   // The directory length includes the final slash: "/a/b/c.txt" gives 5 for "/a/b/".
   const struct {
      const char *path;
      const char *base;
      int dirLen;
   } cases[] = {
      {"/a/b/c.txt", "c.txt", 5},
      {"plain", "plain", 0},
      {"/", "", 1},
      {"dir/", "", 4},
   };
   for (const auto &c : cases) {
      const char *base = nullptr;
      EXPECT_EQ(File_SplitName(c.path, &base), c.dirLen) << c.path;
      EXPECT_STREQ(base, c.base) << c.path;
   }
}

TEST(FileUnlinkFollow, RemovesLinkAndTarget)
{
   ScratchDir dir;
   dir.Write("target", "x");
   std::string link = dir.File("link");
   ASSERT_EQ(symlink(dir.File("target").c_str(), link.c_str()), 0);
   EXPECT_EQ(File_UnlinkFollow(link.c_str()), 0);
   EXPECT_FALSE(File_Exists(dir.File("target").c_str()));
   EXPECT_NE(access(link.c_str(), F_OK), 0);

   // A link whose target does not exist is still removed and counts as success; a name that does
   // not exist at all gives -1.
   ASSERT_EQ(symlink(dir.File("missing").c_str(), link.c_str()), 0); // dangling
   EXPECT_EQ(File_UnlinkFollow(link.c_str()), 0);
   EXPECT_EQ(File_UnlinkFollow(dir.File("none").c_str()), -1);
   dir.Write("plain", "y");
   EXPECT_EQ(File_UnlinkFollow(dir.File("plain").c_str()), 0);
   EXPECT_FALSE(File_Exists(dir.File("plain").c_str()));
}

// The markers and the blanks around the value go, while the text outside stays: "$Name: b $"
// leaves "b". A keyword without a value leaves nothing.
TEST(UtilExpandNameTag, KeywordBecomesItsValue)
{
   const struct {
      const char *src;
      const char *expected;
   } cases[] = {
      {"1.1 $Name: b $", "1.1 b"},
      {"build='$Name: build-476 $' done", "build='build-476' done"},
      {"no keyword here", "no keyword here"},
      {"$Name:$", ""},
   };
   for (const auto &c : cases) {
      char dst[64];
      Util_ExpandNameTag(c.src, dst);
      EXPECT_STREQ(dst, c.expected) << c.src;
   }
}

TEST(UtilMakeTempFile, TakesTheFirstFreeCounter)
{
   IsolatedStore store;
   ScratchDir tmp;
   setenv("TMPDIR", tmp.Path().c_str(), 1);
   // Counters 0 and 1 are taken, so the first call must end at work2.
   tmp.Write("work0", "");
   tmp.Write("work1", "");
   char *path = nullptr;
   int fd = Util_MakeTempFile("work", &path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(std::string(path), tmp.File("work2"));
   struct stat st;
   ASSERT_EQ(fstat(fd, &st), 0);
   // Only the owner may read or write the file, whatever else the directory allows.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   close(fd);
   free(path);

   // A symbolic link planted under the next name is never followed.
   ASSERT_EQ(symlink(tmp.File("elsewhere").c_str(), tmp.File("work3").c_str()), 0);
   // Counter 2 is now taken by the first call's file and 3 by the link, so the result is work4.
   // Had the link been followed, its target would exist afterwards.
   fd = Util_MakeTempFile("work", &path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(std::string(path), tmp.File("work4"));
   EXPECT_FALSE(File_Exists(tmp.File("elsewhere").c_str()));
   close(fd);
   free(path);
   unsetenv("TMPDIR");
}

TEST(UtilOpenProcExe, OpensOurOwnExecutable)
{
   int fd = Util_OpenProcExe();
   ASSERT_GE(fd, 0);
   char magic[4];
   ASSERT_EQ(read(fd, magic, 4), 4);
   // The first four bytes of an ELF executable, with 177 in octal.
   EXPECT_EQ(memcmp(magic, "\177ELF", 4), 0);
   close(fd);
}

} // namespace
