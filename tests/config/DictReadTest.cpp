/*
 * Checks how Dictionary_Load turns configuration text into entries and how it reports syntax
 * errors, includes and paths it cannot read. The table-driven part runs small texts through one
 * shared body that compares the entry list and the posted errors; the standalone tests cover what
 * needs several files, special files or sheer size. An IsolatedStore supplies the directory for
 * the files and a PostCapture collects the messages, so both are set up before the load. Tests
 * that include files by relative name also change into that directory first.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/config/Dict.h"
#include "DictTestUtil.h"
#include "TestEnv.h"

namespace {

// One row: text becomes in.cfg, the other fields are what the load must yield. The map is sorted
// and compares with case, so a row pins the spelling of names but not the order of the list.
struct ReadCase {
   const char *name;
   std::string text;
   bool ok;
   std::map<std::string, std::string> entries; // name -> untyped text
   std::vector<std::string> errors;            // error texts in order (last line of each post)
};

// Drops the heading and the file and line part of a post, so rows need not know the temporary
// path: "Dictionary Error\nFile: p   Line: 3\nMalformed assignment" gives "Malformed assignment".
// A post without a line break comes back whole.
std::string
LastLine(const std::string &post)
{
   size_t nl = post.rfind('\n');
   return nl == std::string::npos ? post : post.substr(nl + 1);
}

class DictRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DictRead, EntriesAndErrors)
{
   const ReadCase &c = GetParam();
   IsolatedStore store;
   PostCapture posts;
   store.dir.Write("in.cfg", c.text);
   // Written for all rows, though few include it; the others are unaffected by its presence.
   store.dir.Write("inc.cfg", "inc = \"included\"\n");
   Dictionary *d = Dictionary_Create();
   std::string path = store.dir.File("in.cfg");
   // The rows name inc.cfg without a directory, while in.cfg itself is loaded by its full path.
   ASSERT_EQ(chdir(store.dir.Path().c_str()), 0);
   EXPECT_EQ((bool)Dictionary_Load(d, path.c_str(), DICT_ORIGIN_FILE), c.ok);
   std::map<std::string, std::string> got;
   // The list is checked after a failed load too: entries read before the error stay, as in
   // NameOnlyStops, which keeps a but never reaches b.
   for (DictEntry *e = d->entries; e; e = e->next) {
      // Loading assigns no type and does not count as a change; a type comes with the first typed
      // read or set.
      EXPECT_EQ(e->type, DICT_ANY);
      EXPECT_EQ(e->origin, DICT_ORIGIN_FILE);
      EXPECT_FALSE(e->modified);
      // A std::string must not be built from a null pointer, so a missing value gets a text that
      // shows up as a mismatch.
      got[e->name] = e->value.str ? e->value.str : "(none)";
   }
   EXPECT_EQ(got, c.entries);
   std::vector<std::string> errors;
   for (const std::string &t : posts.texts) {
      errors.push_back(LastLine(t));
   }
   EXPECT_EQ(errors, c.errors);
   Dictionary_Free(d);
}

// The rows separate errors that end the reading from errors that only fail the load. After a
// malformed line or a bad include nothing more is read, but a duplicate name or an invalid string
// is reported and the next line still counts: Key stays "first" and z is read. An unclosed string
// loses its last character, so "abc becomes ab and a lone quote becomes empty. The lambda makes
// each name part of the test's name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
   Syntax, DictRead,
   ::testing::Values(
      ReadCase{
         "Plain", "a=1\nb = 1 # comment\n  \n# only comment\n", true, {{"a", "1"}, {"b", "1"}}, {}},
      ReadCase{"QuotedHashIsKept",
               "v = \"x # y\" # comment\nw = 'it''s'\n",
               true,
               {{"v", "x # y"}, {"w", "it''s"}},
               {}},
      ReadCase{
         "BlanksAndTabsTrimmed", "t =\t  spaced value \t\r\n", true, {{"t", "spaced value"}}, {}},
      ReadCase{
         "NameOnlyStops", "a = 1\nlonely\nb = 2\n", false, {{"a", "1"}}, {"Malformed assignment"}},
      ReadCase{"NoRightHandSide",
               "a = 1\nb =   # nothing\nc = 3\n",
               false,
               {{"a", "1"}},
               {"Missing right-hand side of assignment"}},
      ReadCase{
         "ValueBeginsWithEquals", "a = =x\nb = 2\n", false, {}, {"Values may not begin with '='"}},
      ReadCase{"DuplicateDiffersOnlyInCase",
               "Key = first\nKEY = second\nz = 1\n",
               false,
               {{"Key", "first"}, {"z", "1"}},
               {"Variable `KEY' is already defined"}},
      ReadCase{"InvalidStringGoesOn",
               "q = \"abc\nr = 1\n",
               false,
               {{"q", "ab"}, {"r", "1"}},
               {"Invalid string"}},
      ReadCase{"LoneQuoteBecomesEmpty", "q = \"\n", false, {{"q", ""}}, {"Invalid string"}},
      ReadCase{"QuotedIncludeName",
               "include \"inc.cfg\"\nafter = 1\n",
               true,
               {{"inc", "included"}, {"after", "1"}},
               {}},
      ReadCase{"IncludeWithEquals",
               "include inc.cfg = x\nafter = 1\n",
               false,
               {},
               {"Syntax error in include"}},
      ReadCase{"IncludeWithoutName", "include\n", false, {}, {"No file specified for include"}},
      ReadCase{"IncludeMissingFileEndsTheFile",
               "a = 1\ninclude nothere.cfg\nb = 2\n",
               false,
               {{"a", "1"}},
               {"Cannot open dict include file nothere.cfg"}},
      ReadCase{"LineLongerThanTheBufferIsAnError",
               "a = 1\nlong = " + std::string(3000, 'x') + "\nb = 2\n",
               false,
               {{"a", "1"}},
               {"Line too long"}}),
   [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(DictReadFile, ErrorsNameTheFileAndTheLine)
{
   IsolatedStore store;
   PostCapture posts;
   // Comments and blank lines count towards the line number, which puts the broken line at 3.
   store.dir.Write("bad.cfg", "# one\n\nbroken\n");
   Dictionary *d = Dictionary_Create();
   std::string path = store.dir.File("bad.cfg");
   EXPECT_FALSE(Dictionary_Load(d, path.c_str(), DICT_ORIGIN_EXPLICIT));
   ASSERT_EQ(posts.texts.size(), 1u);
   EXPECT_EQ(posts.keys[0], "msg.dictionary.errorfileline");
   EXPECT_EQ(posts.texts[0],
             "Dictionary Error\nFile: " + path + "   Line: 3\nMalformed assignment");
   Dictionary_Free(d);
}

/* The error is reported once and fails the whole load: a machine is not run from half a file. */
TEST(DictReadFile, IncludeLoopsStopAtThirtyLevelsAndFailTheLoad)
{
   IsolatedStore store;
   PostCapture posts;
   ASSERT_EQ(chdir(store.dir.Path().c_str()), 0);
   // loop.cfg includes itself, so the nesting grows until the level limit ends it; top.cfg adds an
   // outer level whose own next line must then be skipped.
   store.dir.Write("top.cfg", "include loop.cfg\nafter = 1\n");
   store.dir.Write("loop.cfg", "include loop.cfg\n");
   Dictionary *d = Dictionary_Create();
   EXPECT_FALSE(Dictionary_Load(d, store.dir.File("top.cfg").c_str(), DICT_ORIGIN_FILE));
   // One post means the levels unwinding above the innermost one do not report the failure again.
   EXPECT_EQ(posts.texts.size(), 1u);
   // The size check above does not end the test, so at() is used: it throws on an empty vector
   // where [] would be undefined.
   EXPECT_NE(posts.texts.at(0).find("Too many include levels"), std::string::npos);
   EXPECT_FALSE(Dictionary_IsDefined(d, "after"));
   int lines = 0;
   for (DictLine *l = d->lines; l; l = l->next) {
      lines++; // only the top file's lines are kept
   }
   EXPECT_EQ(lines, 1); // the read ended at the include
   Dictionary_Free(d);
}

TEST(DictReadFile, UnreadablePathsLeaveTheDictionaryAsItWas)
{
   IsolatedStore store;
   PostCapture posts;
   store.dir.Write("good.cfg", "keep = 1\n");
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(d, store.dir.File("good.cfg").c_str(), DICT_ORIGIN_FILE));
   // Both failures must come before the old contents are dropped, or keep would be gone below.
   EXPECT_FALSE(Dictionary_Load(d, store.dir.File("missing.cfg").c_str(), DICT_ORIGIN_FILE));
   EXPECT_FALSE(Dictionary_Load(d, store.dir.Path().c_str(), DICT_ORIGIN_FILE));
   EXPECT_TRUE(Dictionary_IsDefined(d, "keep"));
   ASSERT_EQ(posts.texts.size(), 2u);
   EXPECT_NE(posts.texts[0].find("Cannot stat configuration file"), std::string::npos);
   EXPECT_NE(posts.texts[1].find("is a directory"), std::string::npos);
   // A null path is no error: the load succeeds and leaves the dictionary empty, so keep
   // disappears here.
   EXPECT_TRUE(Dictionary_Load(d, nullptr, DICT_ORIGIN_FILE));
   EXPECT_EQ(d->entries, nullptr);
   Dictionary_Free(d);
}

/* Files that never end or never open: each is refused at once with a message. */
TEST(DictReadFile, DevicesAndFifosAreRefusedWithoutReadingThem)
{
   IsolatedStore store;
   PostCapture posts;
   ASSERT_EQ(chdir(store.dir.Path().c_str()), 0);
   // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
   // missing file type check would hang the test instead of failing it.
   ASSERT_EQ(mkfifo(store.dir.File("fifo").c_str(), 0600), 0);
   store.dir.Write("inc-zero.cfg", "a = 1\ninclude /dev/zero\nb = 2\n");
   store.dir.Write("inc-fifo.cfg", "a = 1\ninclude fifo\nb = 2\n");
   // The first two paths are loaded directly and the last two reached through an include, which
   // gives a different message for the same kind of file.
   struct Case {
      std::string path, error;
   } cases[] = {
      {"/dev/zero", "is not a regular file"},
      {store.dir.File("fifo"), "is not a regular file"},
      {store.dir.File("inc-zero.cfg"), "Cannot open dict include file /dev/zero"},
      {store.dir.File("inc-fifo.cfg"), "Cannot open dict include file fifo"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      // The capture outlives the loop pass, so old texts must go before the count of one can hold.
      posts.texts.clear();
      Dictionary *d = Dictionary_Create();
      EXPECT_FALSE(Dictionary_Load(d, c.path.c_str(), DICT_ORIGIN_FILE));
      ASSERT_EQ(posts.texts.size(), 1u);
      EXPECT_NE(posts.texts[0].find(c.error), std::string::npos) << posts.texts[0];
      EXPECT_FALSE(Dictionary_IsDefined(d, "b"));
      Dictionary_Free(d);
   }
}

/* Reading stays linear in the number of lines (this file once took minutes). */
TEST(DictReadFile, TwoHundredThousandLinesLoadWhole)
{
   IsolatedStore store;
   PostCapture posts;
   std::string text;
   const int n = 200000;
   for (int i = 0; i < n; i++) {
      text += "Key" + std::to_string(i) + " = \"v" + std::to_string(i) + "\"\n";
   }
   store.dir.Write("big.cfg", text);
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(d, store.dir.File("big.cfg").c_str(), DICT_ORIGIN_FILE));
   int count = 0;
   for (DictEntry *e = d->entries; e != nullptr; e = e->next, count++) {
      // The entry at position count must be the one from that line, so this checks file order as
      // well as completeness. ASSERT stops at the first mismatch instead of printing up to 200000
      // of them.
      ASSERT_EQ(std::string(e->name), "Key" + std::to_string(count));
      ASSERT_EQ(std::string(e->value.str), "v" + std::to_string(count));
   }
   EXPECT_EQ(count, n);
   EXPECT_TRUE(Dictionary_IsDefined(d, "key199999")); // names compare without case
   EXPECT_TRUE(posts.texts.empty());
   Dictionary_Free(d);
}

} // namespace
