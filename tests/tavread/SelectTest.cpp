// Per-file selection, pattern file, dates, sizes and name helpers.
#include "select.h"

#include "msgrec.h"
#include "readopts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The options, the selection state and the patterns are global, so each test starts from defaults
// and sets only what it needs. Options are set directly, without a command line.
class SelectTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      g_ropt = ReadOpts();
      g_sel = SelState();
      sel_clear_patterns();
      msgrec::Start();
   }
   void
   TearDown() override
   {
      RdMsg_SetHook(nullptr);
   }

   // Writes the text to a new temporary file and returns its path. mkstemp replaces the X
   // characters in place, so the array holds the real name afterwards. The path is also kept in
   // files_ for removal.
   std::string
   WriteFile(const std::string &text)
   {
      char path[] = "/tmp/tavsel.XXXXXX";
      int fd = mkstemp(path);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
      close(fd);
      files_.push_back(path);
      return path;
   }
   // The destructor runs after the test body and TearDown, so the files exist for as long as the
   // test may read them.
   ~SelectTest() override
   {
      for (auto &f : files_)
         unlink(f.c_str());
   }
   std::vector<std::string> files_;
};

// Expected times are built in the local time zone, so the tables hold wherever the tests run.
// struct tm counts years from 1900 and months from 0, and tm_isdst = -1 lets mktime find out
// whether summer time applies.
int64_t
Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
   struct tm t = {};
   t.tm_year = y - 1900;
   t.tm_mon = mo - 1;
   t.tm_mday = d;
   t.tm_hour = h;
   t.tm_min = mi;
   t.tm_sec = s;
   t.tm_isdst = -1;
   return (int64_t)mktime(&t);
}

TEST_F(SelectTest, NormaliseAndDepth)
{
   // Level 0 changes nothing, level 1 drops a leading "./" and level 2 also a leading "/". A name
   // is never stripped to nothing, so "./" and "/" stay. Only one prefix goes: ".//a" becomes "/a"
   // even at level 2.
   const struct {
      const char *name;
      int level;
      const char *want;
   } norm[] = {
      {"./a", 1, "a"}, {"./", 1, "./"},   {"/a", 1, "/a"},   {"/a", 2, "a"},
      {"/", 2, "/"},   {"./a", 0, "./a"}, {"a/b", 2, "a/b"}, {".//a", 2, "/a"},
   };
   for (const auto &c : norm)
      EXPECT_STREQ(name_normalize(c.name, c.level), c.want) << c.name << " at " << c.level;
   EXPECT_TRUE(name_equal("/etc/passwd", "etc/passwd", 2));
   EXPECT_FALSE(name_equal("/etc/passwd", "etc/passwd", 1));

   // Depth counts the slashes between components after the leading "./" or "/" is ignored, so
   // "./a/b" and "/a/b" are as deep as "a/b". An empty name gives -1.
   const struct {
      const char *name;
      int depth;
   } depth[] = {{"a", 0}, {"a/b", 1}, {"./a/b", 1}, {"/a/b", 1}, {"", -1}, {"a/b/c", 2}};
   for (const auto &c : depth)
      EXPECT_EQ(name_depth(c.name), c.depth) << c.name;
}

// The limit is inclusive: with 1, "a/b" of depth 1 passes and "a/b/c" of depth 2 does not. With 0,
// names without a directory part still pass.
TEST_F(SelectTest, DepthLimit)
{
   g_ropt.depthLimit = 1;
   SelEntry e;
   e.name = "a/b";
   EXPECT_TRUE(select_file(&e));
   e.name = "a/b/c";
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "too deep");
   g_ropt.depthLimit = 0;
   e.name = "top";
   EXPECT_TRUE(select_file(&e));
}

TEST_F(SelectTest, GetSize)
{
   // The number is read as in C, so 0x10 is 16 and 010 is 8. k, m and g are powers of 1024, unless
   // a following t makes them powers of 1000: 10k is 10240 and 10kt is 10000. The result is
   // divided and rounded down: 20k / 2048 = 10 and 3 / 2048 = 0.
   const struct {
      const char *text;
      long long div, want;
   } cases[] = {
      {"10k", 1, 10240},     {"10kt", 1, 10000},  {"20k", 2048, 10}, {"3", 2048, 0},
      {"0x10", 1, 16},       {"010", 1, 8},       {"2b", 1, 4096},   {"1M", 1024, 1024},
      {"1g", 1, 1073741824}, {"5mT", 1, 5000000},
   };
   for (const auto &c : cases)
      EXPECT_EQ(getsize(c.text, c.div), c.want) << c.text << " / " << c.div;
   // The third argument sets the size of a "b" unit: 2 * 512 = 1024, where the table above had 2 *
   // 2048 = 4096.
   EXPECT_EQ(getsize("2b", 1, 512), 1024);
   // A zero divisor is reported as an internal error and the undivided value is returned.
   EXPECT_EQ(getsize("7", 0), 7);
   EXPECT_EQ(msgrec::Text(34), "internal bug in routine \"getsize - division by zero\"");
}

// Digits alone are read as month, day, hour, minute and then a year of two or four digits:
// "0102030433" is 2 January 2033, 03:04. Two-digit years cover 1970 to 2033, so 70 means 1970, 33
// means 2033 and 34 is refused. "29.02.99" is accepted and becomes 1 March, as 1999 has no such
// day.
TEST_F(SelectTest, DateForms)
{
   const struct {
      const char *text;
      bool valid;
      int64_t want;
   } cases[] = {
      {"01-Jan-2000", true, Local(2000, 1, 1)},
      {"01-jan-00", true, Local(2000, 1, 1)},
      {"15-DEC-99,13:14:15", true, Local(1999, 12, 15, 13, 14, 15)},
      {"15-December-1999", true, Local(1999, 12, 15)},
      {"31.12.1999,23:59:00", true, Local(1999, 12, 31, 23, 59)},
      {"29.02.99", true, Local(1999, 3, 1)}, // February allows 29 days in every year
      {"31.02.99", false, 0},
      {"12/31/99", true, Local(1999, 12, 31)},
      {"02/30/2001", false, 0},
      {"123123592000", true, Local(2000, 12, 31, 23, 59)},
      {"123123592100", false, 0}, // year outside 19xx/20xx form
      {"0102030433", true, Local(2033, 1, 2, 3, 4)},
      {"0102030434", false, 0}, // 2034 is past the last year
      {"0102030470", true, Local(1970, 1, 2, 3, 4)},
      {"01-Foo-2000", false, 0},
      {"01.01.1900", false, 0},
      {"01.01.2034", false, 0},
      {"01.01.2000,24:00:00", false, 0},
      {"garbage", false, 0},
      {"", false, 0},
   };
   for (const auto &c : cases) {
      // The flag starts out wrong on purpose, so a parser that forgot to set it would fail the
      // row.
      bool valid = !c.valid;
      int64_t t = sel_parse_date(c.text, &valid);
      EXPECT_EQ(valid, c.valid) << c.text;
      if (c.valid) {
         EXPECT_EQ(t, c.want) << c.text;
      }
   }
   // 8 digits: this year
   time_t now = time(nullptr);
   // The expected year comes from the clock, as a date of 8 digits carries none: "07041200" is 4
   // July, 12:00.
   struct tm tmv;
   localtime_r(&now, &tmv);
   bool valid = false;
   EXPECT_EQ(sel_parse_date("07041200", &valid), Local(tmv.tm_year + 1900, 7, 4, 12));
   EXPECT_TRUE(valid);
}

// The comparison is strict: a file one second after the reference passes, one with exactly that
// time does not. Negation turns this round, so a time equal to the reference then passes.
TEST_F(SelectTest, NewerSelection)
{
   g_ropt.newerGiven = true;
   ASSERT_TRUE(sel_parse_newer("01-Jan-2000"));
   int64_t ref = Local(2000, 1, 1);
   SelEntry e;
   e.name = "f";
   e.mode = S_IFREG | 0644;
   e.mtime = ref + 1;
   EXPECT_TRUE(select_file(&e));
   e.mtime = ref;
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "excluded by -n flag");
   // directories are not date-selected unless asked
   e.mode = S_IFDIR | 0755;
   // The time still equals the reference that has just excluded the regular file; only the type
   // has changed.
   EXPECT_TRUE(select_file(&e));
   g_ropt.dirDateSelect = true;
   EXPECT_FALSE(select_file(&e));

   // negated with access and change times: both must be on or before
   e.mode = S_IFREG | 0644;
   // "!" negates the test and the letters after the comma choose the times, here access and
   // change. One of them after the reference is enough to exclude the file, as ctime = ref + 1
   // shows.
   ASSERT_TRUE(sel_parse_newer("!01-Jan-2000,ac"));
   e.mtime = ref + 100; // not looked at
   e.atime = ref;
   e.ctime = ref - 5;
   EXPECT_TRUE(select_file(&e));
   e.ctime = ref + 1;
   EXPECT_FALSE(select_file(&e));

   // an unknown letter in the suffix falls back to modification time
   ASSERT_TRUE(sel_parse_newer("01-Jan-2000,qz"));
   EXPECT_TRUE(g_sel.useM);
   EXPECT_FALSE(g_sel.useA || g_sel.useC);

   // The text is neither a date nor the name of an existing file, so no reference time can be
   // found.
   EXPECT_FALSE(sel_parse_newer("not a date"));
   EXPECT_EQ(msgrec::Text(51), "date conversion error: \"not a date\"");
}

// The argument may also name a file, whose modification time then becomes the reference.
TEST_F(SelectTest, NewerFromFileAndVerboseLine)
{
   std::string ref = WriteFile("x");
   struct stat st;
   ASSERT_EQ(stat(ref.c_str(), &st), 0);
   g_ropt.verbosity = 2;
   ASSERT_TRUE(sel_parse_newer(ref.c_str()));
   EXPECT_EQ(g_sel.newerRef, (int64_t)st.st_mtime);
   auto lines = msgrec::Listing();
   ASSERT_EQ(lines.size(), 1u);
   // Only the start of the line is compared, since the time printed after it differs from run to
   // run.
   EXPECT_EQ(lines[0].rfind("select files with (modify) time after ", 0), 0u) << lines[0];
}

// The first letter of a line says exclude, include or do not compress; the second says shell
// pattern, regular expression or literal name. Blank lines and comments are skipped.
TEST_F(SelectTest, PatternFileExcludesAndIncludes)
{
   std::string path = WriteFile("# comment\n"
                                "\n"
                                "xs *.o\n"
                                "xs /tmp\n"
                                "is /tmp/keep\n"
                                "il /etc/motd\n"
                                "xr '^var/log/.*\\.gz$'\n"
                                "zs *.gz\n");
   g_ropt.xpatGiven = true;
   ASSERT_TRUE(sel_load_patterns(path.c_str()));
   EXPECT_TRUE(sel_have_includes());
   // An include overrides an exclude: "/tmp" shuts out what lies below it, but "/tmp/keep" and its
   // contents pass. Includes do not limit the selection otherwise, as "a.c" matches no line and
   // passes. Leading slashes make no difference to "xs /tmp", so "tmp" is excluded as well.
   const struct {
      const char *name;
      bool pass;
   } cases[] = {
      {"a/b.o", false},      // last component
      {"dir.o/file", false}, // the added pattern ending in /*
      {"/tmp/x", false},       {"/tmp/keep", true}, {"/tmp/keep/deeper", true},
      {"tmp", false},          {"/etc/motd", true}, {"/var/log/x.gz", false},
      {"/var/log/xzgz", true}, // the quoted backslash keeps the dot literal
      {"var/log/x.txt", true}, {"a.c", true},       {"x.gz", true}, // "z" patterns do not exclude
   };
   for (const auto &c : cases)
      EXPECT_EQ(sel_incl_excl(c.name), c.pass) << c.name;
   // The same "*.gz" line that left "x.gz" selected above takes effect here.
   EXPECT_TRUE(sel_nocompress("dir/x.gz"));
   EXPECT_FALSE(sel_nocompress("dir/x.c"));

   SelEntry e;
   e.name = "src/main.o";
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "excluded by -X option");
}

// A null reason means that the line was accepted, which includes comments. The first field must be
// exactly two known letters, so "x" and "xsr" both fail. In "ir 'a b'" the quotes keep the blank
// inside one field.
TEST_F(SelectTest, PatternLineErrors)
{
   const struct {
      const char *line;
      const char *reason;
   } cases[] = {
      {"xs", "2nd field missing"},
      {"#xs", nullptr},
      {"il /etc/motd", nullptr},
      {"ab x", "1st field incorrect"},
      {"x x", "1st field incorrect"},
      {"xsr x", "1st field incorrect"},
      {"xs [abc", "missing right bracket"},
      {"xr 'a\\('", "More \\('s than \\)'s in regular expression"},
      {"ir 'a b'", nullptr},
   };
   for (const auto &c : cases) {
      const char *r = sel_add_pattern_line(c.line);
      if (c.reason) {
         ASSERT_NE(r, nullptr) << c.line;
         EXPECT_STREQ(r, c.reason) << c.line;
      } else {
         EXPECT_EQ(r, nullptr) << c.line;
      }
   }

   // A bad line causes a warning but does not make the load fail.
   std::string path = WriteFile("xs [abc\nxs *.tmp\n");
   ASSERT_TRUE(sel_load_patterns(path.c_str()));
   EXPECT_EQ(msgrec::Text(141), "warning - tavxpat pattern: \"xs [abc\", missing right bracket");
   EXPECT_FALSE(sel_incl_excl("a.tmp")); // the good line still works
}

// After a failed load no patterns are in force, so names pass and none is exempt from compression,
// even though xpatGiven is set.
TEST_F(SelectTest, UnreadablePatternFile)
{
   g_ropt.xpatGiven = true;
   EXPECT_FALSE(sel_load_patterns("/nonexistent/tavxpat"));
   EXPECT_EQ(msgrec::Text(140),
             "error - unable to read include/exclude pattern file: \"/nonexistent/tavxpat\"");
   EXPECT_TRUE(sel_incl_excl("anything"));
   EXPECT_FALSE(sel_nocompress("anything"));
}

// One entry goes through all the tests in turn. Each option is switched off before the next one is
// tried, so that the skip reason can come only from the test meant.
TEST_F(SelectTest, OwnerAccessKindsAndFilesystems)
{
   SelEntry e;
   e.name = "f";
   e.mode = S_IFREG | 0600;
   e.uid = 10;
   e.gid = 20;

   g_ropt.ownerUid = 11;
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "excluded by -o flag");
   g_ropt.ownerUid = 10;
   EXPECT_TRUE(select_file(&e));
   // -1 stands for no owner test.
   g_ropt.ownerUid = -1;

   // The reader is not the owner (11 against 10) but is in the file's group (20). Mode 0600 gives
   // the group nothing, so the file is refused with message 58; 0640 lets it through.
   g_ropt.checkAccess = true;
   g_ropt.realUid = 11;
   g_ropt.realGid = 20;
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "no read permission");
   EXPECT_TRUE(msgrec::Has(58));
   e.mode = S_IFREG | 0640; // group may read
   EXPECT_TRUE(select_file(&e));
   g_ropt.realUid = 0; // root reads everything
   e.mode = S_IFREG | 0000;
   EXPECT_TRUE(select_file(&e));
   g_ropt.checkAccess = false;

   // Only directories are asked for, so the entry, still a regular file, is refused until its mode
   // changes.
   g_ropt.uGiven = true;
   g_ropt.uDir = true;
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "excluded by -u flag");
   e.mode = S_IFDIR | 0755;
   EXPECT_TRUE(select_file(&e));
   g_ropt.uGiven = false;

   // Bit 0x01 says that the other bits are valid, 0x20 marks the root filesystem and 0x02 a remote
   // one. 0x21 therefore passes the root test, while 0x03 is refused as remote.
   g_ropt.onlyRootFs = true;
   e.fsflags = 0x01; // valid, not the root filesystem
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "not root filesystem");
   e.fsflags = 0x21;
   EXPECT_TRUE(select_file(&e));
   e.fsflags = 0; // bits not valid: no filesystem test
   EXPECT_TRUE(select_file(&e));
   g_ropt.onlyRootFs = false;
   g_ropt.noRemoteFs = true;
   e.fsflags = 0x03;
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "remote filesystem");
}

TEST_F(SelectTest, UTestKinds)
{
   // Each file type is paired with a pointer to the option that admits it, so one loop can check
   // all the pairs.
   const struct {
      uint32_t mode;
      bool ReadOpts::*flag;
   } kinds[] = {
      {S_IFBLK, &ReadOpts::uBlock}, {S_IFCHR, &ReadOpts::uChar}, {S_IFDIR, &ReadOpts::uDir},
      {S_IFLNK, &ReadOpts::uLink},  {S_IFIFO, &ReadOpts::uFifo}, {S_IFREG, &ReadOpts::uReg},
   };
   for (const auto &k : kinds) {
      SelEntry e;
      e.mode = k.mode;
      g_ropt = ReadOpts();
      EXPECT_TRUE(sel_utest(&e)); // without -u everything passes
      g_ropt.uGiven = true;
      EXPECT_FALSE(sel_utest(&e)) << std::oct << k.mode;
      g_ropt.*k.flag = true;
      EXPECT_TRUE(sel_utest(&e)) << std::oct << k.mode;
      // The flag is cleared again, so that uAll alone has to let the entry through.
      g_ropt.*k.flag = false;
      g_ropt.uAll = true;
      EXPECT_TRUE(sel_utest(&e));
   }
   // A socket has no option of its own, so it is refused even with all six kinds switched on.
   SelEntry sock;
   sock.mode = S_IFSOCK;
   g_ropt = ReadOpts();
   g_ropt.uGiven = g_ropt.uBlock = g_ropt.uChar = g_ropt.uDir = g_ropt.uLink = g_ropt.uFifo =
      g_ropt.uReg = true;
   EXPECT_FALSE(sel_utest(&sock));
}

// The confirm hook is a plain function without a context argument, so the answer to give and the
// question asked pass through these globals.
bool gAnswer;
std::string gAsked;
bool
Confirm(const char *action, const char *name)
{
   gAsked = std::string(action) + " " + name;
   return gAnswer;
}

TEST_F(SelectTest, ConfirmationAndArchiveFile)
{
   RdMsg_SetConfirm(Confirm);
   g_ropt.confirm = true;
   // The mode letter is what the hook receives as the action, hence the question "t x".
   g_sel.modeLetter = "t";
   SelEntry e;
   e.name = "x";
   gAnswer = false;
   EXPECT_FALSE(select_file(&e));
   EXPECT_EQ(gAsked, "t x");
   gAnswer = true;
   EXPECT_TRUE(select_file(&e));
   RdMsg_SetConfirm(nullptr);
   g_ropt.confirm = false;

   // Outside read mode the archive itself must not be selected. It is recognised by device and
   // inode number, not by name, so "x" is skipped because 5 and 9 agree.
   g_ropt.readMode = false;
   g_sel.archiveIsFile = true;
   g_sel.archiveDev = 5;
   g_sel.archiveIno = 9;
   e.dev = 5;
   e.ino = 9;
   EXPECT_FALSE(select_file(&e));
   EXPECT_STREQ(e.skipReason, "archive file");
   EXPECT_EQ(msgrec::Text(209), "warning - skipped archive file \"x\"");
}

// Blanks separate words unless a backslash or either kind of quote protects them. Quoted and
// unquoted parts that touch form one word, so x'"'y gives x"y. A line of blanks gives no words.
TEST_F(SelectTest, WordSplitting)
{
   const struct {
      const char *line;
      std::vector<std::string> words;
   } cases[] = {
      {"a b  c", {"a", "b", "c"}}, {"a\\ b c", {"a b", "c"}}, {"'a b' c", {"a b", "c"}},
      {"\"a b\" c", {"a b", "c"}}, {"x'\"'y", {"x\"y"}},      {"  ", {}},
   };
   for (const auto &c : cases)
      EXPECT_EQ(sel_split_words(c.line), c.words) << c.line;
}

} // namespace
