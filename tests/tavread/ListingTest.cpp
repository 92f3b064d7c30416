// Listing lines of the reading modes: the long listing, the verbose line
// and the archive header information.
#include "block.h"
#include "entry.h"
#include "msgrec.h"
#include "namecache.h"
#include "readar.h"
#include "readopts.h"
#include "run.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

class ListingTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // Tests change run freely because the whole structure is copied here and put back in
      // TearDown.
      saved_ = run;
      run.verbose = 1;
      run.o_Z = run.o_S_given = false;
      run.m_create = false;
      // Fixed names for ids 1000 and 50 make the expected lines independent of the users known to
      // the machine.
      namecache_clear();
      namecache_add_user("ann", 1000);
      namecache_add_group("staff", 50);
      vol.first = 10; // the header being listed is block 10
      vol.index = 0;
      vol.volume = 0;
      rd_reset_run_state();
      msgrec::Start();
   }
   void
   TearDown() override
   {
      run = saved_;
      RdMsg_SetHook(nullptr);
   }
   TavRun saved_;
};

int64_t
ThisYear(int mon, int day, int h, int m)
{
   time_t now = time(nullptr);
   struct tm t;
   localtime_r(&now, &t);
   t.tm_mon = mon - 1;
   t.tm_mday = day;
   t.tm_hour = h;
   t.tm_min = m;
   t.tm_sec = 0;
   // The value from localtime_r belongs to today. With -1 mktime works out daylight saving for the
   // chosen date, otherwise the listed hour could be off by one.
   t.tm_isdst = -1;
   return (int64_t)mktime(&t);
}

int64_t
Local(int y, int mon, int day)
{
   struct tm t = {};
   // tm counts years from 1900 and months from 0, so 1999 and 12 become 99 and 11.
   t.tm_year = y - 1900;
   t.tm_mon = mon - 1;
   t.tm_mday = day;
   t.tm_hour = 12;
   t.tm_isdst = -1;
   return (int64_t)mktime(&t);
}

Entry
File(const char *name, int64_t size, int64_t mtime)
{
   Entry e;
   snprintf(e.name, sizeof e.name, "%s", name);
   e.st.mode = S_IFREG | 0644;
   e.st.nlink = 1;
   // These ids are the ones SetUp names "ann" and "staff".
   e.st.uid = 1000;
   e.st.gid = 50;
   e.st.size = size;
   // An entry counts as stored uncompressed until a test lowers this value and sets EF_COMPRESSED.
   e.stored_size = size;
   e.st.mtime = mtime;
   return e;
}

TEST_F(ListingTest, LongLineThisYearAndAnother)
{
   // The year alone decides the format. March 4 may lie months before or after the day of the run
   // and still shows a time, while the 1999 entry shows its year.
   Entry e = File("dir/file", 1234, ThisYear(3, 4, 5, 6));
   list_long(nullptr, &e);
   Entry old = File("old", 7, Local(1999, 12, 31));
   list_long(nullptr, &old);
   auto lines = msgrec::Listing();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "-rw-r--r--   1 ann      staff       1234 Mar  4 05:06 dir/file");
   EXPECT_EQ(lines[1], "-rw-r--r--   1 ann      staff          7 Dec 31  1999 old");
}

TEST_F(ListingTest, NamesOnlyLinksDevicesAndCompression)
{
   run.verbose = 0;
   Entry e = File("plain", 1, ThisYear(1, 1, 0, 0));
   list_long(nullptr, &e);
   run.verbose = 2;
   Entry l = File("sym", 0, ThisYear(1, 1, 0, 0));
   l.st.mode = S_IFLNK | 0777;
   // The link field holds a list of numbered targets here, and the listing prints number 1 as
   // "att:" and number 2 as "ucb:".
   strcpy(l.link, " 1:/bin/a 2:/usr/bin/a");
   list_long(nullptr, &l);
   Entry h = File("second", 0, ThisYear(1, 1, 0, 0));
   strcpy(h.link, "first");
   list_long(nullptr, &h);
   Entry c = File("tty", 0, ThisYear(1, 1, 0, 0));
   c.st.mode = S_IFCHR | 0620;
   // The major number sits above the low 8 bits, so this is 1025 and is listed as "4, 1" where
   // other files show their size.
   c.st.rdev = (4 << 8) | 1;
   list_long(nullptr, &c);
   run.o_Z = true;
   Entry z = File("packed", 10000, ThisYear(1, 1, 0, 0));
   z.flags = EF_COMPRESSED;
   z.stored_size = 321;
   list_long(nullptr, &z);
   Entry cat = File("/tmp/tmp.b123", 10, ThisYear(1, 1, 0, 0));
   // A catalog entry carries the name of a temporary file, which must not appear. The listing
   // shows a fixed title in its place.
   cat.flags = EF_CATALOG;
   run.verbose = 0;
   list_long(nullptr, &cat);
   auto lines = msgrec::Listing();
   ASSERT_EQ(lines.size(), 6u);
   EXPECT_EQ(lines[0], "plain");
   EXPECT_NE(lines[1].find("sym symbolic link to  att:/bin/a ucb:/usr/bin/a"), std::string::npos)
      << lines[1];
   EXPECT_NE(lines[2].find("second linked to first"), std::string::npos) << lines[2];
   // Mode 0620 gives read and write to the owner, write to the group and nothing to others.
   EXPECT_EQ(lines[3].substr(0, 10), "crw--w----");
   EXPECT_NE(lines[3].find("  4,  1 "), std::string::npos) << lines[3];
   EXPECT_NE(lines[4].find("    321 "), std::string::npos) << lines[4]; // the stored size
   EXPECT_NE(lines[4].find("packed.Z"), std::string::npos) << lines[4];
   EXPECT_EQ(lines[5], "Archive File List");
}

TEST_F(ListingTest, VerboseLineAndCompressionFigures)
{
   run.verbose = 2;
   // Zero stands for "no figure yet" here. A plain minimum with 0 would stay 0, but 75 is expected
   // afterwards.
   run.z_min = run.z_max = 0;
   run.z_sum_size = run.z_sum_stored = 0;
   rd_mode_letter = 'x';
   Entry e = File("data", 4000, ThisYear(1, 1, 0, 0)); // 4 blocks with its header
   verbosity(&e);
   run.o_Z = true;
   Entry z = File("packed", 10000, ThisYear(1, 1, 0, 0));
   z.flags = EF_COMPRESSED;
   z.stored_size = 2500; // 75 percent saved, 2 data blocks and the header
   verbosity(&z);
   auto lines = msgrec::Listing();
   ASSERT_EQ(lines.size(), 2u);
   // Blocks are 2k. The header is block 10, so 20k lie before the entry, and its 4 blocks make 8k,
   // 28k in total. The volume number is stored from 0 and shown from 1.
   EXPECT_EQ(lines[0], "x   8k of  28k [1] data");
   EXPECT_EQ(lines[1], "x (75%)   6k of  26k [1] packed");
   // (10000 - 2500) / 10000 is 75 percent, and as the only compressed entry it is both minimum and
   // maximum. The 4000 bytes of "data" are not in the sums.
   EXPECT_EQ(run.z_min, 75);
   EXPECT_EQ(run.z_max, 75);
   EXPECT_EQ(run.z_sum_size, 10000);
   EXPECT_EQ(run.z_sum_stored, 2500);
   // Clearing the log leaves only what the next call reports, so message 34 must come from the
   // unfilled entry.
   msgrec::Log().clear();
   Entry none;
   verbosity(&none);
   EXPECT_EQ(msgrec::Text(34), "internal bug in routine \"verbosity\"");
}

TEST_F(ListingTest, HeaderInformation)
{
   run.mode = 'g';
   run.as_writecnt = false;
   uint8_t blk[TAV_BLOCK] = {};
   // Numbers are stored in the header as hexadecimal text of a fixed width, so 4096 in 8 digits
   // becomes "00001000".
   tohex(blk + OFF_MAGIC, MAGIC_ARCHIVE, 4);
   tohex(blk + OFF_ARTIME, 4096, 8);
   tohex(blk + OFF_PID, 18, 4);
   tohex(blk + OFF_VOLUME, 0, 4);
   tohex(blk + OFF_RELEASE, 15, 4);
   tohex(blk + OFF_MINOR, 1, 4);
   tohex(blk + OFF_VARIANT, 1, 4);
   tohex(blk + OFF_BUFSIZE, 20480, 8);
   tohex(blk + OFF_WRITECNT, 3, 4);
   tohex(blk + AH_UID, 1000, 8);
   tohex(blk + AH_GID, 50, 8);
   put_text(blk + AH_DEVNAME, 128, "/dev/st0");
   put_text(blk + AH_TAVID, 64, "build-id");
   put_text(blk + AH_CMDLINE, 100, "tav -c .");
   print_header_info(blk);
   auto lines = msgrec::Listing();
   ASSERT_EQ(lines.size(), 17u); // no frame in header info mode
   EXPECT_EQ(lines[0], "label:\t\t");
   EXPECT_EQ(lines[2], "artime:\t\t000004096");
   // The archive id joins the two hexadecimal fields: 4096 gives "00001000" and the process id 18
   // gives "0012". The artime line above shows the same time in decimal.
   EXPECT_EQ(lines[3], "archive_id:\t000010000012");
   // The stored volume number starts at 0, the printed one at 1.
   EXPECT_EQ(lines[4], "volume:\t\t1");
   EXPECT_EQ(lines[5], "writes:\t\t3");
   EXPECT_EQ(lines[6], "release:\t15.1");
   EXPECT_EQ(lines[8], "bufsize:\t20480");
   EXPECT_EQ(lines[11], "device:\t\t/dev/st0");
   // The header holds only numeric ids. The names come from the cache that SetUp filled.
   EXPECT_EQ(lines[12], "user:\t\tann");
   EXPECT_EQ(lines[13], "group:\t\tstaff");
   EXPECT_EQ(lines[15], "tav:\t\tbuild-id");
   EXPECT_EQ(lines[16], "command_line:\ttav -c .");
   // at most once per run
   msgrec::Log().clear();
   print_header_info(blk);
   EXPECT_TRUE(msgrec::Listing().empty());
}

TEST_F(ListingTest, HeaderInformationOfALaterVolume)
{
   run.mode = 'i'; // framed outside header info mode
   run.as_writecnt = false;
   uint8_t blk[TAV_BLOCK] = {};
   tohex(blk + OFF_MAGIC, MAGIC_ARCHIVE, 4);
   tohex(blk + OFF_VOLUME, 1, 4);
   // The device name is filled in on purpose, so its absence from the listing is due to the volume
   // number and not to an empty field.
   put_text(blk + AH_DEVNAME, 128, "/dev/st0");
   print_header_info(blk);
   auto lines = msgrec::Listing();
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ(lines.front(), "**** archive header info ****");
   EXPECT_EQ(lines.back(), "**** end info ****");
   for (const std::string &l : lines) {
      // rfind with position 0 returns 0 only if the line starts with the prefix, so this asserts
      // that no line does.
      EXPECT_NE(l.rfind("device:", 0), 0u) << l;
      EXPECT_NE(l.rfind("command_line:", 0), 0u) << l;
   }
   // Only the presence of the line is checked, not its place between the frame lines. The stored 1
   // is shown as 2.
   EXPECT_NE(std::find(lines.begin(), lines.end(), "volume:\t\t2"), lines.end());
}

} // namespace
