// The recently used lists in a preferences file of the test's own: the
// stored text, moving to the front, the limit of eight and of the text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gui/RecentMenu.h"
#include "lib/config/Config.h"

namespace {

// Exercises the recently used lists through the MRU calls and through the preference text that
// backs them. The fixture points HOME at a fresh temporary directory and empties both stored lists
// before each of its tests, so what a test reads back is what it added itself; the directory is
// removed afterwards. The split and join test does without the fixture, since it works on plain
// strings and arrays.
class RecentListTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      char tmpl[] = "/tmp/ostrel-mru.XXXXXX";
      // mkdtemp fills in the X's in place, so the template has to be a writable array and is
      // copied to home only after the call.
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      home = tmpl;
      setenv("HOME", home.c_str(), 1);
      Config_SetPrefString("", "mru.config");
      Config_SetPrefString("", "mru.suspended");
   }
   void
   TearDown() override
   {
      std::string cmd = "rm -rf '" + home + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }
   static std::string
   Stored(const char *key)
   {
      const char *v = Config_GetPrefString("", "%s", key);
      return v != nullptr ? v : "";
   }
   static std::vector<std::string>
   Entries(int list)
   {
      std::vector<std::string> out;
      // A null pointer ends the list. Copying into strings keeps the result independent of later
      // adds and removals.
      for (char *const *e = MRU_Get(list); *e != nullptr; e++) {
         out.push_back(*e);
      }
      return out;
   }
   std::string home;
};


TEST_F(RecentListTest, AddMovesToTheFrontAndKeepsEight)
{
   // Nine adds to a list of eight push out m1 and leave m9 down to m2.
   for (int i = 1; i <= 9; i++) {
      MRU_Add(("/vm/m" + std::to_string(i) + ".cfg").c_str(), MRU_CONFIG);
   }
   std::vector<std::string> e = Entries(MRU_CONFIG);
   ASSERT_EQ(e.size(), 8u);
   EXPECT_EQ(e.front(), "/vm/m9.cfg");
   EXPECT_EQ(e.back(), "/vm/m2.cfg") << "the oldest entry goes";

   MRU_Add("/vm/m5.cfg", MRU_CONFIG);
   e = Entries(MRU_CONFIG);
   ASSERT_EQ(e.size(), 8u);
   EXPECT_EQ(e[0], "/vm/m5.cfg");
   EXPECT_EQ(e[1], "/vm/m9.cfg");
   EXPECT_EQ(std::count(e.begin(), e.end(), "/vm/m5.cfg"), 1);
   // Each path has 10 characters and a colon, so the two newest entries fill 22.
   EXPECT_EQ(Stored("mru.config").substr(0, 22), "/vm/m5.cfg:/vm/m9.cfg:");

   MRU_Remove("/vm/m9.cfg", MRU_CONFIG);
   e = Entries(MRU_CONFIG);
   EXPECT_EQ(e.size(), 7u);
   EXPECT_EQ(e[1], "/vm/m8.cfg");
   EXPECT_TRUE(Entries(MRU_SUSPENDED).empty()) << "the lists are separate";
}


TEST_F(RecentListTest, RelativePathsAreStoredAbsolute)
{
   char *cwd = getcwd(nullptr, 0);
   MRU_Add("here.cfg", MRU_SUSPENDED);
   EXPECT_EQ(Entries(MRU_SUSPENDED).at(0), std::string(cwd) + "/here.cfg");
   free(cwd);
}


TEST(RecentListText, SplitAndJoin)
{
   struct Case {
      const char *text;
      std::vector<std::string> entries;
   };
   const Case cases[] = {
      {"", {}},
      {"/a.cfg:/b.cfg:", {"/a.cfg", "/b.cfg"}},
      {"/a.cfg:/b.cfg", {"/a.cfg", "/b.cfg"}}, // no trailing ':'
      {"/x:y.cfg:", {"/x", "y.cfg"}},          // a ':' splits a path
      {"1:2:3:4:5:6:7:8:9:", {"1", "2", "3", "4", "5", "6", "7", "8"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      char *entries[MRU_MAX_ENTRIES];
      int n = MRU_Split(c.text, entries);
      ASSERT_EQ(n, (int)c.entries.size());
      for (int i = 0; i < n; i++) {
         // Each entry is a separate allocation that the caller has to free.
         EXPECT_EQ(entries[i], c.entries[(size_t)i]);
         free(entries[i]);
      }
   }

   // An entry that does not fit is left out with all after it.
   std::string longOne(30, 'x');
   char *list[] = {const_cast<char *>("/a"), const_cast<char *>(longOne.c_str()),
                   const_cast<char *>("/b")};
   // "/a:" takes 3 of the 20 bytes and the 30 x's cannot follow. "/b:" would still fit, but is
   // dropped too.
   char text[20];
   MRU_Join(list, 3, text, sizeof text);
   EXPECT_STREQ(text, "/a:");
}

} // namespace
