/*
 * Drive configuration: device types, modes, BIOS geometry texts and the
 * file-name and mode pair of a drive.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "devices/disk/DiskLayer.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// A name has to match as a whole, so "cdrom" is unknown although "atapi-cdrom" is not. Empty and
// null names are valid input and give DISK_CLASS_UNKNOWN.
TEST(DiskTypes, NamesAreComparedWithoutCase)
{
   struct Case {
      const char *text;
      DiskDeviceClass cls;
   } cases[] = {
      {"ata-hardDisk", DISK_CLASS_HARDDISK},  {"ATA-HARDDISK", DISK_CLASS_HARDDISK},
      {"scsi-hardDisk", DISK_CLASS_HARDDISK}, {"plaindisk", DISK_CLASS_HARDDISK},
      {"rawDisk", DISK_CLASS_HARDDISK},       {"atapi-cdrom", DISK_CLASS_CDROM},
      {"SCSI-CDROM", DISK_CLASS_CDROM},       {"scsi-passthru", DISK_CLASS_PASSTHRU},
      {"cdrom", DISK_CLASS_UNKNOWN},          {"", DISK_CLASS_UNKNOWN},
      {nullptr, DISK_CLASS_UNKNOWN},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Disk_ClassifyType(c.text), c.cls) << (c.text ? c.text : "(null)");
   }
}

// Zero is the answer for a refused name, so no configurable mode may have that value. "undoable
// appending" starts with a good name and is still refused, which pins a comparison of the whole
// text.
TEST(DiskModeNames, OnlyTheThreeConfigurableModes)
{
   struct Case {
      const char *text;
      DiskMode mode;
   } cases[] = {
      {"persistent", DISK_MODE_PERSISTENT},
      {"NonPersistent", DISK_MODE_NONPERSISTENT},
      {"undoable", DISK_MODE_UNDOABLE},
      {"UNDOABLE", DISK_MODE_UNDOABLE},
      {"append", 0},
      {"undoable appending", 0},
      {"", 0},
      {nullptr, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Disk_ParseModeName(c.text), c.mode) << (c.text ? c.text : "(null)");
   }
}

// A text passes only with exactly three numbers, none of them zero. 99999999999 is more than 32
// bits can hold and has to be refused, not cut down to its low bits.
TEST(DiskBiosGeometry, ThreeNonZeroNumbers)
{
   struct Case {
      const char *text;
      bool ok;
      DiskGeometry geo;
   } cases[] = {
      {"1024/16/63", true, {1024, 16, 63}},
      {"1/1/1", true, {1, 1, 1}},
      {"0/16/63", false, {}},
      {"1024/16", false, {}},
      {"1024/16/63/1", false, {}},
      {"1024/0/63", false, {}},
      {"1024/16/", false, {}},
      {"a/b/c", false, {}},
      {"-1/16/63", false, {}},
      {"99999999999/16/63", false, {}},
      {"", false, {}},
   };
   for (const Case &c : cases) {
      // The sevens mark an untouched result. "1024/0/63" goes wrong only at its second number, so
      // a parser that stored each number as it went would leave 1024 in cylinders and fail the
      // check below.
      DiskGeometry g = {7, 7, 7};
      EXPECT_EQ(Disk_ParseBiosGeometry(c.text, &g), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(g.cylinders, c.geo.cylinders) << c.text;
         EXPECT_EQ(g.heads, c.geo.heads) << c.text;
         EXPECT_EQ(g.sectors, c.geo.sectors) << c.text;
      } else {
         EXPECT_EQ(g.cylinders, 7u) << c.text; // left alone
      }
   }
}

class DiskModeConfig : public DeviceTest {};

TEST_F(DiskModeConfig, FileNameAndModeOrAReason)
{
   char *file = nullptr;
   DiskMode mode = 0;
   Msg_Reset();
   EXPECT_FALSE(DiskGetModeConfig("ide", 0, 1, &file, &mode));
   EXPECT_EQ(file, nullptr);
   // The refused call leaves its reason pending in the message layer. The next post carries it
   // along, so an empty post is enough to bring the text into posts.
   Msg_Post(MSG_ERROR, "probe", "%s", "");
   ASSERT_FALSE(posts.empty());
   EXPECT_NE(posts.back().text.find("Bad parameter ide0:1.fileName: no file specified."),
             std::string::npos);

   // The value comes first and the key second. No mode is set yet, so this call also shows that a
   // missing mode means persistent.
   Config_SetString("/tmp/some.dsk", "ide0:1.fileName");
   ASSERT_TRUE(DiskGetModeConfig("ide", 0, 1, &file, &mode));
   EXPECT_STREQ(file, "/tmp/some.dsk");
   EXPECT_EQ(mode, (DiskMode)DISK_MODE_PERSISTENT);
   // A successful call hands over a heap string that the caller must free, and the next call
   // overwrites the pointer.
   free(file);

   Config_SetString("Undoable", "ide0:1.mode");
   ASSERT_TRUE(DiskGetModeConfig("ide", 0, 1, &file, &mode));
   EXPECT_EQ(mode, (DiskMode)DISK_MODE_UNDOABLE);
   free(file);

   Config_SetString("sometimes", "ide0:1.mode");
   EXPECT_FALSE(DiskGetModeConfig("ide", 0, 1, &file, &mode));
   // The pointer still held the string freed above, so the null must have been stored by the
   // refused call itself. The caller has nothing to free after a failure, even though the file
   // name was fine.
   EXPECT_EQ(file, nullptr);
   Msg_Post(MSG_ERROR, "probe", "%s", "");
   EXPECT_NE(posts.back().text.find("Bad parameter ide0:1.mode: \"sometimes\"."),
             std::string::npos);
}

} // namespace

namespace {

class DiskTempNames : public DeviceTest {
protected:
   void
   TearDown() override
   {
      // The directory goes before the base class is torn down. An empty name, left when a test
      // never made one, is ignored by RemoveTree.
      RemoveTree(dir);
      DeviceTest::TearDown();
   }
   std::string dir;
};

TEST_F(DiskTempNames, ASharedStickyDirectoryOfItsOwn)
{
   dir = MakeTempDir("tempredo");
   ASSERT_FALSE(dir.empty());
   Config_SetString(dir.c_str(), "tmpDirectory");
   char a[DISK_REDO_NAME_SIZE], b[DISK_REDO_NAME_SIZE];
   ASSERT_TRUE(DiskTempRedoLogName("/some/where/base.dsk", a, sizeof a, true));
   ASSERT_TRUE(DiskTempRedoLogName("/some/where/base.dsk", b, sizeof b, false));
   // Only the last component of the base path enters the name: "/some/where/base.dsk" becomes
   // "base.dsk_" plus six more characters, which have to differ between the two calls.
   std::string prefix = dir + "/ostrel-temp/base.dsk_";
   EXPECT_EQ(std::string(a).compare(0, prefix.size(), prefix), 0) << a;
   EXPECT_EQ(strlen(a), prefix.size() + 6);
   EXPECT_STRNE(a, b);
   EXPECT_FALSE(File_Exists(a)); // only the name is reserved
   struct stat sb;
   ASSERT_EQ(lstat((dir + "/ostrel-temp").c_str(), &sb), 0);
   // The sticky bit with full access for all lets every user create files there but delete only
   // their own. The bits must match exactly, while a plain mkdir under a umask of 022 would drop
   // the write bits of group and others.
   EXPECT_EQ(sb.st_mode & 07777, 01777u);
}

TEST_F(DiskTempNames, SomethingElseInThePlaceOfTheDirectoryIsRefused)
{
   struct Case {
      const char *what;
      bool symlink;
   } cases[] = {{"a file", false}, {"a symbolic link", true}};
   for (const Case &c : cases) {
      // TearDown knows only the latest directory, so the one from the previous pass has to go
      // before dir is replaced.
      RemoveTree(dir);
      dir = MakeTempDir("tempredo");
      Config_SetString(dir.c_str(), "tmpDirectory");
      std::string place = dir + "/ostrel-temp";
      if (c.symlink) {
         // The link leads to a real, writable directory, so the refusal must come from its being a
         // link and not from an unusable target.
         ASSERT_EQ(symlink(dir.c_str(), place.c_str()), 0);
      } else {
         FILE *f = fopen(place.c_str(), "w");
         ASSERT_NE(f, nullptr);
         fclose(f);
      }
      char name[DISK_REDO_NAME_SIZE];
      Msg_Reset();
      EXPECT_FALSE(DiskTempRedoLogName("base.dsk", name, sizeof name, false)) << c.what;
      Msg_Post(MSG_ERROR, "probe", "%s", "");
      EXPECT_NE(posts.back().text.find("Cannot create temporary redolog in"), std::string::npos)
         << c.what;
   }
}

} // namespace
