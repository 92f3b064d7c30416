/*
 * Checks the exact text and file attributes that Dictionary_Write leaves on disk, and how
 * Dictionary_CheckExecLine treats the "#!" line. The fixture holds one dictionary; a test fills it
 * by loading or setting, writes it and compares the whole file with a literal or a golden file.
 * The store and the capture are members, so they exist before SetUp creates the dictionary and
 * outlive its release in TearDown.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/config/Dict.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Msg.h"
#include "DictTestUtil.h"
#include "TestEnv.h"

namespace {

const std::string kData = CONFIG_TEST_DATA;

class DictWrite : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      dict_ = Dictionary_Create();
   }
   void
   TearDown() override
   {
      Dictionary_Free(dict_);
   }
   // May be called repeatedly, as each load replaces the earlier contents. A failed ASSERT leaves
   // this helper but not the test that called it.
   void
   Load(const std::string &text)
   {
      store_.dir.Write("in.cfg", text);
      ASSERT_TRUE(Dictionary_Load(dict_, store_.dir.File("in.cfg").c_str(), DICT_ORIGIN_EXPLICIT));
   }
   // Uses EXPECT because ASSERT needs a function returning void. On failure the pending message is
   // added to the output, as it holds the reason.
   std::string
   WriteBack(bool execLine, const char *firstKey)
   {
      std::string out = store_.dir.File("out.cfg");
      EXPECT_TRUE(Dictionary_Write(dict_, out.c_str(), execLine, firstKey)) << Msg_GetPending();
      return ReadFile(out);
   }
   IsolatedStore store_;
   PostCapture posts_;
   Dictionary *dict_ = nullptr;
};

TEST_F(DictWrite, MatchesTheGoldenFileWithCommentsAndOrderKept)
{
   ASSERT_TRUE(Dictionary_Load(dict_, (kData + "/exec.cfg").c_str(), DICT_ORIGIN_EXPLICIT));
   int32_t three = 3;
   Dictionary_Set(dict_, &three, DICT_LONG, "y");
   bool yes = TRUE;
   Dictionary_Set(dict_, &yes, DICT_BOOL, "z");
   EXPECT_EQ(WriteBack(TRUE, nullptr), ReadFile(kData + "/exec.golden"));
}

TEST_F(DictWrite, FirstKeyMovesUpAndNewEntriesFollowABlankLine)
{
   ASSERT_TRUE(Dictionary_Load(dict_, (kData + "/order.cfg").c_str(), DICT_ORIGIN_EXPLICIT));
   int32_t mem = 128;
   Dictionary_Set(dict_, &mem, DICT_LONG, "memsize");
   const char *added = "new value";
   Dictionary_Set(dict_, &added, DICT_STRING, "added");
   int32_t def = 9;
   Dictionary_Get(dict_, &def, DICT_LONG, "defaulted"); // defaults are never written
   std::string golden = ReadFile(kData + "/order.golden");
   EXPECT_EQ(WriteBack(FALSE, "config.version"), golden);
   // The first save must not change what the second one sees, for example by adding the blank line
   // or the new entry twice.
   EXPECT_EQ(WriteBack(FALSE, "config.version"), golden); // a second save is the same
}

TEST_F(DictWrite, MissingFirstKeyIsWrittenAsVersionTwo)
{
   Load("# header\n# more\nmem = 4\n");
   // The key goes below the leading comments and above the first assignment, with 2 as its value
   // when none is set.
   EXPECT_EQ(WriteBack(FALSE, "config.version"), "# header\n# more\nconfig.version = 2\nmem = 4\n");
   const char *v = "7";
   // The set value now replaces the 2 in the same place, without the quotes other strings get, and
   // must not appear again among the new entries.
   Dictionary_Set(dict_, &v, DICT_STRING, "config.version"); // set, on no line
   EXPECT_EQ(WriteBack(FALSE, "config.version"), "# header\n# more\nconfig.version = 7\nmem = 4\n");
}

TEST_F(DictWrite, EntryFormatsByType)
{
   Dictionary_SetFromString(dict_, "cmd=line", DICT_ORIGIN_FILE, TRUE); // origin 2: never written
   const char *s = "text";
   Dictionary_Set(dict_, &s, DICT_STRING, "s");
   const char *none = nullptr;
   // A null string is a legal value and is written like an empty one.
   Dictionary_Set(dict_, &none, DICT_STRING, "empty");
   bool b = FALSE;
   Dictionary_Set(dict_, &b, DICT_BOOL, "b");
   int32_t l = -12;
   Dictionary_Set(dict_, &l, DICT_LONG, "l");
   double d = 2.5;
   Dictionary_Set(dict_, &d, DICT_DOUBLE, "d");
   int32_t t = -1;
   Dictionary_Set(dict_, &t, DICT_TRISTATE, "t");
   // New entries come out in the order they were set, and booleans and tri-states are in upper
   // case here, while Dictionary_GetAsString gives lower case.
   EXPECT_EQ(WriteBack(FALSE, nullptr),
             "s = \"text\"\nempty = \"\"\nb = FALSE\nl = -12\nd = 2.5\nt = DEFAULT\n");
}

TEST_F(DictWrite, ReplacesTheFileThroughARenameKeepingModeAndLinks)
{
   std::string real = store_.dir.File("real.cfg");
   std::string link = store_.dir.File("link.cfg");
   store_.dir.Write("real.cfg", "a = 1\n");
   // Sets the mode explicitly so that the umask plays no part in the later comparison.
   chmod(real.c_str(), 0640);
   ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
   struct stat before, after;
   ASSERT_EQ(stat(real.c_str(), &before), 0);
   ASSERT_TRUE(Dictionary_Load(dict_, link.c_str(), DICT_ORIGIN_EXPLICIT));
   int32_t two = 2;
   Dictionary_Set(dict_, &two, DICT_LONG, "a");
   ASSERT_TRUE(Dictionary_Write(dict_, link.c_str(), FALSE, nullptr));
   ASSERT_EQ(stat(real.c_str(), &after), 0);
   EXPECT_NE(before.st_ino, after.st_ino); // a new file, not truncated in place
   EXPECT_EQ(after.st_mode & 0777, 0640u);
   struct stat lst;
   // stat follows the link and lstat looks at the link itself, so both are needed to show that the
   // target was replaced and the link survived.
   ASSERT_EQ(lstat(link.c_str(), &lst), 0);
   EXPECT_TRUE(S_ISLNK(lst.st_mode));
   EXPECT_EQ(ReadFile(real), "a = 2\n");

   // The directory does not exist. This failure is left as the pending message and is not looked
   // for among the captured posts.
   EXPECT_FALSE(Dictionary_Write(dict_, store_.dir.File("no/dir/x.cfg").c_str(), FALSE, nullptr));
   EXPECT_NE(std::string(Msg_GetPending()).find("Cannot open configuration file"),
             std::string::npos);
   Msg_Reset();
}

TEST_F(DictWrite, ANewExecLineNamesTheProgramAndAddsExecuteBits)
{
   Hostinfo_ProgramPath("/opt/ostrel/bin/ostrel");
   const char *v = "1";
   Dictionary_Set(dict_, &v, DICT_STRING, "a");
   std::string out = store_.dir.File("exec.cfg");
   store_.dir.Write("exec.cfg", "");
   chmod(out.c_str(), 0640);
   ASSERT_TRUE(Dictionary_Write(dict_, out.c_str(), TRUE, nullptr));
   EXPECT_EQ(ReadFile(out), "#!/opt/ostrel/bin/ostrel\na = \"1\"\n");
   struct stat st;
   ASSERT_EQ(stat(out.c_str(), &st), 0);
   // Execute bits are added where read bits are present: owner 6 becomes 7, group 4 becomes 5, and
   // others stay at 0.
   EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(DictWrite, AnInvalidExecLineIsPatchedWhenTheUserAgrees)
{
   Hostinfo_ProgramPath("/opt/ostrel/bin/ostrel");
   // Answer 0 accepts the patch and 1 declines it. The patch swaps just the program path, so the
   // argument -q stays.
   const struct {
      int answer;
      const char *expected;
      size_t questions;
   } cases[] = {
      {0, "#!/opt/ostrel/bin/ostrel -q\n# c\nx = 1\n", 1},
      {1, "#!/no/such/ostrel -q\n# c\nx = 1\n", 1},
   };
   for (const auto &c : cases) {
      posts_.answer = c.answer;
      posts_.questions.clear();
      Load("#!/no/such/ostrel -q\n# c\nx = 1\n");
      Dictionary_CheckExecLine(dict_, "in.cfg");
      EXPECT_EQ(posts_.questions.size(), c.questions);
      EXPECT_EQ((bool)Dictionary_IsModified(dict_), c.answer == 0);
      EXPECT_EQ(WriteBack(TRUE, nullptr), c.expected);
   }
   // Hints are not cleared between the passes, so this is the total for both: a single one.
   EXPECT_EQ(posts_.hints, std::vector<std::string>{"hint.dictionary.mustsave"});

   Load("#!/bin/sh -e\nx = 1\n"); // a valid program: nothing asked
   posts_.questions.clear();
   Dictionary_CheckExecLine(dict_, "in.cfg");
   EXPECT_TRUE(posts_.questions.empty());

   // Unlike in the loop above, the long argument rules out a patch, so the user gets a message
   // instead of a question. Keys pile up over the whole test, which is why the last one is
   // checked.
   Load("#!/no/such/ostrel " + std::string(120, 'a') + "\nx = 1\n");
   Dictionary_CheckExecLine(dict_, "in.cfg");
   EXPECT_TRUE(posts_.questions.empty());
   EXPECT_EQ(posts_.keys.back(), "msg.dictionary.usermustpatch");
}

} // namespace
