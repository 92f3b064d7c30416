// Pieces of the reading modes that work without an archive device: name
// matching, listing fields, safe extraction names, name shortening and the
// attribute comparison of differences mode.
#include "create.h"
#include "diff.h"
#include "entry.h"
#include "extract.h"
#include "msgrec.h"
#include "readar.h"
#include "readopts.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each row pins the ten-character mode text. The first character shows the file type, and 0x9000,
// which is not one of the S_IF types tried in the other rows, gives "C". Setuid, setgid and sticky
// replace the matching execute position, so S_IFDIR | 01770 ends in "--t" although others have no
// rights at all.
TEST(ReadModes, ModeString)
{
   const struct {
      uint32_t mode;
      const char *want;
   } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFCHR | 0600, "crw-------"},
      {S_IFBLK | 0660, "brw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "|rwxr-xr-x"},
      {0x9000 | 0644, "Crw-r--r--"},
      {S_IFREG | 04755, "-rwsr-xr-x"},
      {S_IFREG | 04644, "-rwsr--r--"}, // "s" whether or not execute is on
      {S_IFREG | 02750, "-rwxr-s---"},
      {S_IFDIR | 01777, "drwxrwxrwt"},
      {S_IFDIR | 01770, "drwxrwx--t"},
   };
   // The failing mode is printed in octal, so that it can be compared with the rows above.
   for (const auto &c : cases)
      EXPECT_EQ(mode_string(c.mode), c.want) << std::oct << c.mode;
}

TEST(ReadModes, DataBlocksAndHeaderData)
{
   Entry e;
   e.st.mode = S_IFREG | 0644;
   // A data block holds 1792 bytes and a started block counts as a whole one: 1792 needs one
   // block, 1793 needs two, and 5000 raw bytes need three (2 * 1792 = 3584 is too little). Data
   // kept in the header takes no blocks. A link name also brings the count to zero, unless EF_RAW
   // is set.
   const struct {
      int64_t stored;
      uint32_t flags;
      const char *link;
      int64_t blocks;
   } cases[] = {
      {0, 0, "", 0},
      {1, 0, "", 1},
      {1792, 0, "", 1},
      {1793, 0, "", 2},
      {900, EF_INHEADER, "", 0},
      {5000, 0, "other", 0},
      {5000, EF_RAW, "x", 3},
   };
   // One entry serves all the rows, so size, flags and link name are all written again each time.
   // A link name left over from the previous row would turn a count into zero.
   for (const auto &c : cases) {
      e.stored_size = c.stored;
      e.flags = c.flags;
      snprintf(e.link, sizeof e.link, "%s", c.link);
      EXPECT_EQ(entry_data_blocks(&e), c.blocks) << c.stored << " " << c.flags;
   }
   // The names lie one after the other from byte 1024 of the header, each with its terminating
   // zero. Both are 9 characters long, so they take 10 bytes each and the data would start at 10
   // or 20, counted from byte 1024.
   uint8_t hdr[2048] = {};
   strcpy(reinterpret_cast<char *>(hdr + 1024), "long/name");
   strcpy(reinterpret_cast<char *>(hdr + 1024 + 10), "link/name");
   // The bytes of both names are present here too, yet the offset is 0: the flags decide, not the
   // contents of the header.
   EXPECT_EQ(header_data_offset(hdr, 0), 0u);
   EXPECT_EQ(header_data_offset(hdr, EF_LONGNAME), 10u);
   EXPECT_EQ(header_data_offset(hdr, EF_LONGNAME | EF_LONGLINK), 20u);
}

TEST(ReadModes, DataInTheHeaderIsHandedOutOnce)
{
   uint8_t hdr[2048] = {};
   // The name has 11 characters and a terminating zero, so the payload is placed 12 bytes further
   // on. The string functions could not mark its end, because the 7 payload bytes are copied
   // without a zero; stored_size gives the length.
   strcpy(reinterpret_cast<char *>(hdr + 1024), "a/long/name");
   memcpy(hdr + 1024 + 12, "payload", 7);
   Entry e;
   e.st.mode = S_IFREG | 0644;
   e.flags = EF_INHEADER | EF_LONGNAME;
   e.stored_size = 7;
   DataReader r;
   data_begin(&r, hdr, &e);
   const uint8_t *p = nullptr;
   // The first call delivers the whole payload through a pointer, and the second returns 0 for the
   // end of data. A reader that forgot its state would hand the header data out again.
   ASSERT_EQ(data_next(&r, &p), 7);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 7), "payload");
   EXPECT_EQ(data_next(&r, &p), 0);

   // the byte source of the decoder hands the same bytes out in small pieces
   DataReader r2;
   // A second reader is needed because the first has already reached its end. The 3-byte buffer is
   // smaller than the 7-byte payload, so the position has to be carried over from call to call.
   data_begin(&r2, hdr, &e);
   std::string got;
   uint8_t buf[3];
   long n;
   while ((n = data_get(&r2, buf, sizeof buf)) > 0)
      got.append(reinterpret_cast<char *>(buf), (size_t)n);
   EXPECT_EQ(got, "payload");
}

// Name matching works on global state: the tree, the flat name list, the options and the record of
// which names were met. All of it is reset before each test, because a name already found changes
// later answers.
class MatchTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      tree_free();
      run.names.clear();
      run.P_F = false;
      run.m_create = run.m_estimate = false;
      g_ropt = ReadOpts();
      match_reset();
      msgrec::Start();
   }
   void
   TearDown() override
   {
      match_reset();
      tree_free();
      // The message hook is global as well and must not outlive the test that records messages.
      RdMsg_SetHook(nullptr);
   }
};

// With an empty tree and an empty list a path counts as lying below a selected name, so a read
// without names takes it.
TEST_F(MatchTest, NoNamesMatchEverything)
{
   EXPECT_EQ(match_class("any/thing"), MC_BELOW);
}

// The order of the rows is part of the test. "var/log" is first MC_NONE and later MC_DONE, because
// by then "usr/lib" and "etc" have both been met, the latter only through a file below it.
TEST_F(MatchTest, ClassesAgainstTheTree)
{
   ASSERT_TRUE(tree_add("usr/lib"));
   ASSERT_TRUE(tree_add("etc"));
   const struct {
      const char *path;
      int cls;
   } cases[] = {
      {"var/log", MC_NONE},       {"usr", MC_ABOVE},
      {"usr/bin", MC_NONE},       {"usr/lib", MC_NAMED},
      {"usr/lib/x.so", MC_BELOW}, {"/etc/passwd", MC_BELOW}, // normalised first
      {"var/log", MC_DONE},                                  // every name has been met
   };
   for (const auto &c : cases)
      EXPECT_EQ(match_class(c.path), c.cls) << c.path;
}

TEST_F(MatchTest, AllNamesFoundEndsTheRead)
{
   ASSERT_TRUE(tree_add("x"));
   ASSERT_TRUE(tree_add("y"));
   EXPECT_EQ(match_class("x"), MC_NAMED);
   EXPECT_EQ(match_class("z"), MC_NONE); // y not found yet
   EXPECT_EQ(match_class("y"), MC_NAMED);
   EXPECT_EQ(match_class("z"), MC_DONE);
}

// A plain name can be ticked off once it is found, but a pattern may match again. "src/b.c" in the
// last check would be lost if the read ended after "src/a.c" and "doc".
TEST_F(MatchTest, WildcardsKeepTheReadGoing)
{
   ASSERT_TRUE(tree_add("src/*.c"));
   ASSERT_TRUE(tree_add("doc"));
   EXPECT_EQ(match_class("src/a.c"), MC_NAMED);
   EXPECT_EQ(match_class("doc"), MC_NAMED);
   EXPECT_EQ(match_class("src/b.h"), MC_NONE);
   EXPECT_EQ(match_class("other"), MC_NONE); // a wildcard matched: no early end
   EXPECT_EQ(match_class("src/b.c"), MC_NAMED);
}

// Adding the bad pattern succeeds; the error appears only when a path is compared with it. The
// message quotes just the component "[abc", not the whole name.
TEST_F(MatchTest, MalformedPatternIsReportedAndReturned)
{
   ASSERT_TRUE(tree_add("src/[abc"));
   EXPECT_EQ(match_class("src/a.c"), MC_ERROR);
   EXPECT_EQ(msgrec::Text(55), "error - illegal wildcard pattern: \"[abc\", missing right bracket");
   EXPECT_EQ(match_class("doc"), MC_NONE) << "names outside src never reach the pattern";
}

// The flat list is worked through in its own order. "b" does not match while "a" is still awaited,
// although it is in the list, and it matches once "a" has been met. After the last name the answer
// is MC_DONE.
TEST_F(MatchTest, FlatListInOrder)
{
   run.P_F = true;
   run.P_E = false;
   run.names = {"a", "b"};
   EXPECT_EQ(match_class("b"), MC_NONE);
   EXPECT_EQ(match_class("a"), MC_BELOW);
   EXPECT_EQ(match_class("b"), MC_BELOW);
   EXPECT_EQ(match_class("c"), MC_DONE);
   run.P_F = false;
   // SetUp does not touch P_E, so the value changed above has to be set back here for the tests
   // that follow.
   run.P_E = true;
   run.names.clear();
}

// The name is cleaned component by component: "." and empty components vanish, and a leading slash
// stays only with keepAbs. A ".." after a real component refuses the name, even in "a/.." which
// would not leave the target directory. Names with nothing left, such as "/" or "..", are refused
// too.
TEST(Extract, SafeNames)
{
   const struct {
      const char *in;
      bool keepAbs;
      const char *out; // nullptr: refused
   } cases[] = {
      {"/etc/passwd", false, "etc/passwd"},
      {"/etc/passwd", true, "/etc/passwd"},
      {"./a/./b", false, "a/b"},
      {"a//b/", false, "a/b"},
      {"../evil", false, "evil"}, // leading ".." components are dropped
      {"../../a/b", false, "a/b"},
      {"/../etc/x", true, "/etc/x"},
      {"..", false, nullptr},
      {"a/../../evil", false, nullptr},
      {"a/..", false, nullptr},
      {"/", false, nullptr},
      {".", false, nullptr},
      {"", false, nullptr},
      {"..hidden/x", false, "..hidden/x"}, // only a whole ".." component is refused
   };
   for (const auto &c : cases) {
      char out[1024];
      bool ok = extract_safe_name(c.in, c.keepAbs, out, sizeof out);
      EXPECT_EQ(ok, c.out != nullptr) << c.in;
      // The buffer is compared only after success, since a refused name has no result to look at.
      if (ok && c.out) {
         EXPECT_STREQ(out, c.out) << c.in;
      }
   }
}

// The long name keeps its first nine and last two characters with two counter letters between
// them. The letters are the counter in base 26: 27 = 1 * 26 + 1 gives "BB" and 675 = 25 * 26 + 25
// gives "ZZ". The call advances the counter itself, which keeps successive short names apart.
TEST(Extract, ShortenedComponents)
{
   g_ropt = ReadOpts();
   std::string longName(300, 'x');
   longName.replace(0, 9, "abcdefghi");
   longName.replace(298, 2, "yz");
   int counter = 0;
   char out[64];
   shorten_component(longName.c_str(), &counter, out, sizeof out);
   EXPECT_STREQ(out, "abcdefghiAAyz"); // 13 characters
   shorten_component(longName.c_str(), &counter, out, sizeof out);
   EXPECT_STREQ(out, "abcdefghiAByz"); // the next letters
   counter = 27;
   shorten_component(longName.c_str(), &counter, out, sizeof out);
   EXPECT_STREQ(out, "abcdefghiBByz");
   counter = 675;
   shorten_component(longName.c_str(), &counter, out, sizeof out);
   EXPECT_STREQ(out, "abcdefghiZZyz");
   EXPECT_EQ(counter, 0); // wraps after 675

   // At 256 characters the result has ten leading characters and a single letter instead, still 13
   // in all. Counter 2 gives "C".
   std::string oneOver(256, 'q');
   oneOver.replace(0, 10, "0123456789");
   counter = 2;
   shorten_component(oneOver.c_str(), &counter, out, sizeof out);
   EXPECT_STREQ(out, "0123456789Cqq");
}

// The table has one good line of each kind and three bad ones, which are reported without spoiling
// the rest. "s" is a shell pattern, "l" a literal name and "r" a regular expression.
TEST(Extract, SmartRestoreTable)
{
   g_ropt = ReadOpts();
   msgrec::Start();
   char path[] = "/tmp/tavsmart.XXXXXX";
   int fd = mkstemp(path);
   const char text[] = "# shared objects\n"
                       "s *.so\n"
                       "l /usr/lib/libx.a\n"
                       "r '^opt/.*[.]a$'\n"
                       "s [oops\n"
                       "lonely\n"
                       "q what\n";
   // The size of the array includes the terminating zero, which must not get into the file.
   ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
   close(fd);
   smartrest_load(path);
   // The file can go at once, since the matches below work from the loaded table.
   unlink(path);
   // "lib/libm.so.6" fails because "*.so" must reach the end of the name. The literal matches
   // without its leading slash, whereas '^opt/' does not match a name that begins with one.
   const struct {
      const char *name;
      bool match;
   } cases[] = {
      {"/usr/lib/libc.so", true}, {"lib/libm.so.6", false},   {"usr/lib/libx.a", true},
      {"opt/pkg/libz.a", true},   {"/opt/pkg/libz.a", false}, {"src/main.c", false},
   };
   for (const auto &c : cases)
      EXPECT_EQ(smartrest_match(c.name), c.match) << c.name;
   // The three parse errors share message number 234, so the log is searched for the exact text of
   // each.
   auto has = [](const std::string &t) {
      for (const auto &m : msgrec::Log())
         if (m.num == 234 && m.text == t)
            return true;
      return false;
   };
   EXPECT_TRUE(
      has("warning - smart-restore parse error 'missing right bracket' on line 's [oops'"));
   EXPECT_TRUE(has("warning - smart-restore parse error '2nd field missing' on line 'lonely'"));
   EXPECT_TRUE(has("warning - smart-restore parse error '1st field incorrect' on line 'q what'"));

   // without a table the shared-library defaults apply
   smartrest_load("/nonexistent/tavsmartrest");
   // The unreadable table is reported as message 233, and loading it drops the old rules:
   // "lib/libm.so.6", refused above, now matches.
   EXPECT_TRUE(msgrec::Has(233));
   EXPECT_TRUE(smartrest_match("lib/libm.so.6"));
   EXPECT_FALSE(smartrest_match("lib/libm.a"));
   RdMsg_SetHook(nullptr);
}

Entry
Reg(int64_t size, int64_t mtime)
{
   Entry e;
   e.st.mode = S_IFREG | 0644;
   e.st.size = size;
   e.st.mtime = mtime;
   e.st.nlink = 1;
   e.st.uid = 10;
   e.st.gid = 20;
   return e;
}

// Builds the disk side that agrees with the entry, so that a test can alter one attribute and
// expect only its flag. The inode number and link target are not copied.
DiffDisk
DiskOf(const Entry &e)
{
   DiffDisk d;
   d.mode = e.st.mode;
   d.nlink = e.st.nlink;
   d.uid = e.st.uid;
   d.gid = e.st.gid;
   d.size = e.st.size;
   d.mtime = e.st.mtime;
   return d;
}

// Each change is tried at levels 0 to 4. Level 0 reports nothing, size counts from level 1, mode,
// owner, mtime and link count from level 2, and the inode number only at level 4.
TEST(Diff, AttributesByLevel)
{
   Entry e = Reg(100, 1000);
   struct Change {
      const char *what;
      void (*apply)(DiffDisk *);
      uint32_t atLevel[5]; // flags at levels 0..4
   };
   const Change changes[] = {
      {"mode", [](DiffDisk *d) { d->mode = S_IFREG | 0600; }, {0, 0, DF_MODE, DF_MODE, DF_MODE}},
      {"owner", [](DiffDisk *d) { d->uid = 11; }, {0, 0, DF_UID, DF_UID, DF_UID}},
      {"size", [](DiffDisk *d) { d->size = 101; }, {0, DF_SIZE, DF_SIZE, DF_SIZE, DF_SIZE}},
      {"mtime", [](DiffDisk *d) { d->mtime = 1001; }, {0, 0, DF_MTIME, DF_MTIME, DF_MTIME}},
      {"links", [](DiffDisk *d) { d->nlink = 2; }, {0, 0, DF_NLINK, DF_NLINK, DF_NLINK}},
      {"inode", [](DiffDisk *d) { d->ino = 99; }, {0, 0, 0, 0, DF_INODE}},
   };
   for (const Change &c : changes) {
      // A fresh copy for each change keeps the previous difference from adding its flag.
      DiffDisk d = DiskOf(e);
      c.apply(&d);
      for (int level = 0; level <= 4; level++)
         EXPECT_EQ(diff_attrs(&e, &d, level), c.atLevel[level]) << c.what << " at level " << level;
   }
}

// These kinds depart from the table for regular files: a symbolic link has its target compared
// from level 2 and its time only at level 4.
TEST(Diff, LinksDirectoriesAndHardLinks)
{
   Entry l;
   l.st.mode = S_IFLNK | 0777;
   strcpy(l.link, "target");
   DiffDisk d;
   d.mode = l.st.mode;
   d.linkTarget = "other";
   EXPECT_EQ(diff_attrs(&l, &d, 1), 0u);
   EXPECT_EQ(diff_attrs(&l, &d, 2), (uint32_t)DF_SYMLINK);
   // The target is made equal first, so that the time is the only difference left.
   d.linkTarget = "target";
   d.mtime = 5;
   EXPECT_EQ(diff_attrs(&l, &d, 3), 0u);
   EXPECT_EQ(diff_attrs(&l, &d, 4), (uint32_t)DF_MTIME);

   Entry dir;
   dir.st.mode = S_IFDIR | 0755;
   dir.st.nlink = 2;
   DiffDisk dd;
   dd.mode = dir.st.mode;
   dd.nlink = 5;
   EXPECT_EQ(diff_attrs(&dir, &dd, 2), 0u); // link counts of directories from level 3
   EXPECT_EQ(diff_attrs(&dir, &dd, 3), (uint32_t)DF_NLINK);

   Entry hard = Reg(0, 1000);
   strcpy(hard.link, "first/name");
   DiffDisk hd = DiskOf(hard);
   hd.size = 1234; // the header of a hard link carries no size
   EXPECT_EQ(diff_attrs(&hard, &hd, 1), 0u);
}

// With 0 as the last argument the differences share one line as short words; with 1 the difference
// is written out as a phrase. No flags print nothing, hence two lines from three calls.
TEST(Diff, PrintedNames)
{
   msgrec::Start();
   diff_print("f", DF_SIZE | DF_MTIME, 0);
   diff_print("g", DF_MTIME, 1);
   diff_print("h", 0, 1);
   auto lines = msgrec::Listing();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "\"f\": size mtime");
   EXPECT_EQ(lines[1], "\"g\": time of last modification different");
   RdMsg_SetHook(nullptr);
}

} // namespace
