// Pathname translation, conditional links and name caches.
#include "translate.h"

#include "msgrec.h"
#include "namecache.h"
#include "readopts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The translation table is global and is cleared before and after each test, so that no record
// reaches the next one. The temporary tables are removed here too.
class TranslateTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      g_ropt = ReadOpts();
      trans_clear();
      msgrec::Start();
   }
   void
   TearDown() override
   {
      trans_clear();
      RdMsg_SetHook(nullptr);
      for (auto &f : files_)
         unlink(f.c_str());
   }
   // Writes a table file and returns its path; TearDown deletes it.
   std::string
   Table(const std::string &text)
   {
      char path[] = "/tmp/tavtrans.XXXXXX";
      int fd = mkstemp(path);
      EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
      close(fd);
      files_.push_back(path);
      return path;
   }
   std::vector<std::string> files_;
};

// Gives the name after translation. A name that no record matches comes back unchanged.
std::string
Tr(const char *name)
{
   std::string out;
   trans_name(name, &out);
   return out;
}

// The shorter prefix is added first, so "/local/bin/x" shows that length decides and not the order
// of adding. The rest of the name is appended as it stands, which is why "/usr2/x" becomes
// "/opt2/x".
TEST_F(TranslateTest, LongerPrefixWins)
{
   ASSERT_TRUE(trans_add("/usr", "/opt"));
   ASSERT_TRUE(trans_add("/usr/local", "/local"));
   EXPECT_FALSE(trans_add("usr", "/elsewhere")); // equal after normalising
   const struct {
      const char *in, *out;
   } cases[] = {
      {"/usr/local/bin/x", "/local/bin/x"},
      {"/usr/bin/x", "/opt/bin/x"},
      {"/usr2/x", "/opt2/x"},      // a plain text prefix
      {"usr/bin/x", "/opt/bin/x"}, // matched after normalising
      {"/etc/passwd", "/etc/passwd"},
      {"/", "/"},
      {"/usr//x", "/usr//x"}, // names with "//" stay
   };
   for (const auto &c : cases)
      EXPECT_EQ(Tr(c.in), c.out) << c.in;
}

TEST_F(TranslateTest, AbsoluteToRelative)
{
   // the record that -P A adds
   ASSERT_TRUE(trans_add("/", "./"));
   trans_enable();
   TransEntry e;
   e.name = "/etc/passwd";
   e.mode = S_IFREG | 0644;
   ASSERT_TRUE(trans_entry(&e));
   EXPECT_EQ(e.name, "./etc/passwd");
   EXPECT_EQ(msgrec::Text(215), "translating \"/\" to \"./\"");
   // The log is emptied so that the check below sees only what the second entry reports.
   msgrec::Log().clear();
   e.name = "/etc/group";
   ASSERT_TRUE(trans_entry(&e));
   EXPECT_FALSE(msgrec::Has(215)); // reported once per record
}

TEST_F(TranslateTest, EntryRules)
{
   ASSERT_TRUE(trans_add("/src", "."));
   ASSERT_TRUE(trans_add("/lib", "/new/lib"));
   trans_enable();
   TransEntry dir;
   dir.name = "/src";
   dir.mode = S_IFDIR | 0755;
   EXPECT_FALSE(trans_entry(&dir)); // a directory that becomes "." is skipped

   // The entry is a regular file with a link name, that is a hard link. Both names must be
   // translated, or the link would point to a file that has been given another name.
   TransEntry hard;
   hard.name = "/lib/a";
   hard.linkName = "/lib/b";
   hard.mode = S_IFREG;
   ASSERT_TRUE(trans_entry(&hard));
   EXPECT_EQ(hard.name, "/new/lib/a");
   EXPECT_EQ(hard.linkName, "/new/lib/b");

   TransEntry sym;
   sym.name = "/lib/s";
   sym.linkName = "/lib/target";
   sym.mode = S_IFLNK | 0777;
   ASSERT_TRUE(trans_entry(&sym));
   EXPECT_EQ(sym.linkName, "/lib/target"); // symbolic link targets stay without -Q S
   g_ropt.linkNamesOfSymlinks = true;
   // trans_entry rewrites the entry in place, so the name has to be set back before the second
   // try. The link name was left alone and can be used again.
   sym.name = "/lib/s";
   ASSERT_TRUE(trans_entry(&sym));
   EXPECT_EQ(sym.linkName, "/new/lib/target");

   // The name becomes too long: 5 + 1030 characters, and the new prefix adds four more. The entry
   // is refused and message 241 reported.
   TransEntry longer;
   longer.name = "/lib/" + std::string(1030, 'x');
   longer.mode = S_IFREG;
   EXPECT_FALSE(trans_entry(&longer));
   EXPECT_TRUE(msgrec::Has(241));
}

// A translation is dangerous if the second field has a "." or ".." component, or if only the first
// field ends in a slash: "/a5/x" would turn into "/bx". A third field, "force" or "F", accepts it
// all the same.
TEST_F(TranslateTest, TableFileChecks)
{
   const struct {
      const char *line;
      const char *error; // nullptr: accepted
   } cases[] = {
      {"/a /b", nullptr},
      {"/a2", "missing 2nd field"},
      {"/a3 /b//c", "illegal char sequence in 2nd field"},
      {"/a4 /b/*", "cannot use \"*\" or \"?\" chars"},
      {"/a5/ /b", "dangerous translation"},
      {"/a6 /b/../c", "dangerous translation"},
      {"/a7 /b/./c", "dangerous translation"},
      {"/a8 /b/../c force", nullptr},
      {"/a9 /b/../c F", nullptr},
      {". /b", "first field is \".\""},
      {"/a10 /b\x01", "second field contanis unprintable character"},
      {"/a /c", "duplicate first field"},
   };
   for (const auto &c : cases) {
      trans_clear();
      // The table is cleared for each row, so the duplicate needs a record of "/a" to collide
      // with.
      if (c.error && std::string(c.error) == "duplicate first field") {
         ASSERT_TRUE(trans_add("/a", "/b"));
      }
      msgrec::Log().clear();
      std::string path = Table(std::string("# comment\n\n") + c.line + "\n");
      bool ok = trans_load_table(path.c_str());
      EXPECT_EQ(ok, c.error == nullptr) << c.line;
      if (c.error) {
         EXPECT_EQ(msgrec::Text(219),
                   std::string("translation table error '") + c.line + "' : " + c.error);
      } else {
         // A successful load switches translation on by itself, without trans_enable.
         EXPECT_TRUE(trans_enabled());
      }
   }
   EXPECT_FALSE(trans_load_table("/nonexistent/table"));
   EXPECT_EQ(msgrec::Text(218),
             "error - unable to read translate table file: \"/nonexistent/table\"");
}

// The dump lists the longer prefix first although it was added last.
TEST_F(TranslateTest, Dump)
{
   trans_add("/a", "/b");
   trans_add("/a/c", "/d");
   trans_dump();
   auto lines = msgrec::Listing();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[0], "**** pathname translation table ****\n");
   EXPECT_EQ(lines[1], "\"/a/c\" ==> \"/d\"");
   EXPECT_EQ(lines[2], "\"/a\" ==> \"/b\"");
}

// A conditional link holds two targets marked "1:" and "2:". univlink takes the one marked 2
// wherever it stands; namelink keeps the order and writes att and ucb for the numbers. Other texts
// pass through both unchanged.
TEST_F(TranslateTest, ConditionalLinks)
{
   const struct {
      const char *text, *target, *listed;
   } cases[] = {
      {" 1:/bin/a 2:/usr/bin/a", "/usr/bin/a", " att:/bin/a ucb:/usr/bin/a"},
      {" 2:/usr/bin/a 1:/bin/a", "/usr/bin/a", " ucb:/usr/bin/a att:/bin/a"},
      {"plain/target", "plain/target", "plain/target"},
      {"", "", ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(univlink(c.text), c.target) << c.text;
      EXPECT_EQ(namelink(c.text), c.listed) << c.text;
   }
   EXPECT_EQ(univlink(" 1:/bin/a"), " 1:/bin/a"); // no second part
   EXPECT_EQ(msgrec::Text(34), "internal bug in routine \"univlink\"");
   // The log is emptied so that the second malformed link, with the number 1 twice, has to report
   // its own error.
   msgrec::Log().clear();
   EXPECT_EQ(univlink(" 1:/bin/a 1:/x"), " 1:/bin/a 1:/x");
   EXPECT_TRUE(msgrec::Has(34));
}

// Several names may share an id. The id gives the first name added, "root", while each name still
// leads to the id, so "toor" gives 0. Unknown names give -1. Only the low 16 bits of an id count:
// 65536 + 1000 is looked up as 1000.
TEST(NameCache, LookupsAndFallbacks)
{
   namecache_clear();
   namecache_add_user("root", 0);
   namecache_add_user("toor", 0);
   namecache_add_user("ann", 1000);
   namecache_add_group("wheel", 0);
   EXPECT_EQ(user_name(0), "root"); // the first name with the id
   EXPECT_EQ(user_name(1000), "ann");
   EXPECT_EQ(user_name(4242), "4242");        // unknown ids as numbers
   EXPECT_EQ(user_name(65536 + 1000), "ann"); // ids are 16-bit
   EXPECT_EQ(group_name(0), "wheel");
   EXPECT_EQ(group_name(7), "7");
   EXPECT_EQ(user_id("toor"), 0);
   EXPECT_EQ(user_id("nobody-here"), -1);
   EXPECT_EQ(group_id("wheel"), 0);
   EXPECT_EQ(group_id("nope"), -1);
}

} // namespace
