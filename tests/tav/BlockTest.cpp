// Block format: number encoding, checksums, long names, header codecs and
// the archive identifier.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "block.h"
#include "entry.h"
#include "run.h"

namespace {

// Drives the block and entry routines directly on blocks held in memory, with no archive opened.
// Most tests write hex fields at fixed offsets with tohex, or let an encoder fill the block from
// an Entry, and then pass the bytes to the matching checker or decoder. Order matters: a checksum
// is set only after the fields it covers, and store_long_name runs before make_file_header. Two
// pieces of state outlive a call: the global run options and the level TestReleaseLevel remembers.
std::string
Field(const uint8_t *b, size_t off, size_t n)
{
   return std::string(reinterpret_cast<const char *>(b) + off, n);
}

TEST(BlockHex, EncodesRightAlignedWithBlanks)
{
   // A value too wide for its field keeps only its low digits: 65536 is 0x10000, so four digits
   // leave zero, written as three blanks and a 0.
   struct Case {
      int32_t value;
      int width;
      const char *text;
   } cases[] = {
      {0, 8, "       0"}, {0x2345, 4, "2345"},         {65536, 4, "   0"}, {-1, 8, "ffffffff"},
      {0x1f, 2, "1f"},    {0x10000012, 8, "10000012"}, {7, 1, "7"},        {0xabc, 8, "     abc"},
   };
   for (const Case &c : cases) {
      char buf[9] = {};
      tohex(buf, c.value, c.width);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(c.width)), c.text) << c.value;
      // Narrow fields return only the bits they could hold, so 65536 at width 4 comes back as 0.
      // Width 8 is compared whole, because the mask would need a shift by 32, which an int does
      // not allow.
      EXPECT_EQ(fromhex(buf, c.width),
                c.width < 8 ? (c.value & ((1 << (4 * c.width)) - 1)) : c.value);
   }
}

TEST(BlockHex, DecodesLeadingBlanksAnyCaseAndStopsAtNonDigit)
{
   // Leading blanks are skipped, but a blank after the first digit ends the number just as the z
   // does in the next case.
   EXPECT_EQ(fromhex("  AbC   ", 8), 0xabc);
   EXPECT_EQ(fromhex("   12z45", 8), 0x12);
   EXPECT_EQ(fromhex("        ", 8), 0);
   EXPECT_EQ(fromhex("ffffffff", 8), -1);
   // The width bounds the read even when more digits follow, so the 3 is not taken.
   EXPECT_EQ(fromhex("123", 2), 0x12);
}

TEST(BlockChecksum, SignedSumWrittenAndUnsignedSumAccepted)
{
   ArchiveBlock b;
   // The pattern includes bytes above 127, such as 129 at index 18. Each one counts 256 less in
   // the signed sum, which makes the two sums differ.
   for (size_t i = 0; i < sizeof b.b; i++)
      b.b[i] = static_cast<uint8_t>(i * 7 + 3);
   set_chksum(b.b, false);
   EXPECT_TRUE(chksum_ok(b.b));
   int32_t s;
   uint32_t u;
   block_sums(b.b, &s, &u);
   EXPECT_NE(static_cast<uint32_t>(s), u);
   // Overwriting the field leaves u valid, because the sums count the checksum field as fixed text
   // and not as its stored digits.
   tohex(b.b + OFF_CHKSUM, static_cast<int32_t>(u), 8);
   EXPECT_TRUE(chksum_ok(b.b)) << "unsigned byte sum must be accepted";
   tohex(b.b + OFF_CHKSUM, static_cast<int32_t>(u + 1), 8);
   EXPECT_FALSE(chksum_ok(b.b));
   run.o_nochksum = true;
   EXPECT_TRUE(chksum_ok(b.b));
   // The option is global, so leaving it set would make later tests accept damaged blocks.
   run.o_nochksum = false;
}

TEST(BlockChecksum, ZeroBlockSumCountsTheFieldAsText)
{
   ArchiveBlock b = {};
   // The field's bytes are zero here but count as seven blanks and a '0': 7 * 32 + 48 = 272.
   EXPECT_EQ(block_chksum(b.b), 7 * ' ' + '0');
}

TEST(BlockMagic, FourMagicsAndHeaderTest)
{
   ArchiveBlock b = {};
   EXPECT_EQ(file_header_ok(b.b), 0);
   for (int m : {0x1234, 0x2345, 0x3456, 0x7890}) {
      tohex(b.b + OFF_MAGIC, m, 4);
      EXPECT_TRUE(magic_ok(b.b));
   }
   tohex(b.b + OFF_MAGIC, 0x4567, 4);
   EXPECT_FALSE(magic_ok(b.b));
   EXPECT_TRUE(eoablk(nullptr));
   tohex(b.b + OFF_MAGIC, MAGIC_HEADER, 4);
   tohex(b.b + OFF_ARTIME, 1000, 8);
   // Comes last because the sum covers the magic and the time written above.
   set_chksum(b.b, false);
   EXPECT_EQ(file_header_ok(b.b), 1);
   // One flipped bit spoils the sum but leaves magic and time readable. The time of 1000 then
   // decides the result: -1 if it equals the caller's, 1 if it differs.
   b.b[300] ^= 1;
   EXPECT_EQ(file_header_ok(b.b, 1000), -1) << "damaged header of the archive being read";
   EXPECT_EQ(file_header_ok(b.b, 2000), 1) << "damaged header of another archive";
}

std::string
Repeat(char c, size_t n)
{
   return std::string(n, c);
}

TEST(BlockLongNames, ShortFormsOfLongPaths)
{
   // Up to 127 characters fit as they are. Beyond that the last component is used: cut to 127 if
   // it is longer itself, otherwise put behind "tavtmp/", as with 7 + 119 = 126 characters.
   struct Case {
      std::string path;
      bool long_name;
      std::string short_name;
   } cases[] = {
      {Repeat('a', 127), false, Repeat('a', 127)},
      {Repeat('b', 128), true, Repeat('b', 127)},
      {"/x/" + Repeat('c', 200), true, Repeat('c', 127)},
      {Repeat('d', 100) + "/" + Repeat('e', 49), true, "tavtmp/" + Repeat('e', 49)},
      {Repeat('f', 100) + "/" + Repeat('g', 10) + "/" + Repeat('h', 119), true,
       "tavtmp/" + Repeat('h', 119)},
   };
   for (const Case &c : cases) {
      Entry e;
      snprintf(e.name, sizeof e.name, "%s", c.path.c_str());
      ASSERT_TRUE(store_long_name(&e));
      EXPECT_EQ((e.flags & EF_LONGNAME) != 0, c.long_name) << c.path.size();
      EXPECT_EQ(std::string(e.sname), c.short_name) << c.path;
      if (c.long_name) {
         EXPECT_EQ(std::string(reinterpret_cast<char *>(e.area)), c.path);
         // The path takes its length plus a terminating zero, so 128 characters use 129 bytes.
         EXPECT_EQ(e.area_free, TAV_AREA_LEN - c.path.size() - 1);
      } else {
         EXPECT_EQ(e.area_free, TAV_AREA_LEN);
      }
   }
}

TEST(BlockLongNames, LinkThatDoesNotFitIsDropped)
{
   Entry e;
   // Each text needs 703 bytes with its zero; the area has room for one of them but not both.
   std::string p = "p/" + Repeat('x', 700);
   std::string l = "l/" + Repeat('y', 700);
   snprintf(e.name, sizeof e.name, "%s", p.c_str());
   snprintf(e.link, sizeof e.link, "%s", l.c_str());
   e.st.mode = S_IFREG | 0644;
   ASSERT_TRUE(store_long_name(&e)) << "a hard link becomes an ordinary file";
   EXPECT_EQ(e.link[0], 0);
   EXPECT_FALSE(e.flags & EF_LONGLINK);

   Entry s;
   snprintf(s.name, sizeof s.name, "%s", p.c_str());
   snprintf(s.link, sizeof s.link, "%s", l.c_str());
   s.st.mode = S_IFLNK | 0777;
   EXPECT_FALSE(store_long_name(&s)) << "a symbolic link whose target does not fit is not archived";

   Entry f;
   std::string l2 = "q/" + Repeat('z', 200);
   snprintf(f.name, sizeof f.name, "%s", p.c_str());
   snprintf(f.link, sizeof f.link, "%s", l2.c_str());
   ASSERT_TRUE(store_long_name(&f));
   EXPECT_TRUE(f.flags & EF_LONGLINK);
   // The link follows the name's terminating zero, at offset 702 + 1 = 703.
   EXPECT_EQ(std::string(reinterpret_cast<char *>(f.area) + p.size() + 1), l2);
}

TEST(BlockFileHeader, EncodeDecodeRoundTrip)
{
   Entry e;
   std::string name = "dir/" + Repeat('n', 300);
   snprintf(e.name, sizeof e.name, "%s", name.c_str());
   snprintf(e.link, sizeof e.link, "%s", "target");
   e.st.mode = S_IFLNK | 0777;
   e.st.ino = 1234567;
   e.st.nlink = 1;
   e.st.uid = 1000;
   e.st.gid = 100;
   e.st.atime = 1000;
   e.st.mtime = 2000;
   e.st.ctime = 3000;
   e.st.flags = FS_ROOTDEV;
   // Sets the short name, the area and the flags that the encoder reads. The 304-character name
   // needs the area, while the link is short.
   ASSERT_TRUE(store_long_name(&e));
   ArchiveBlock b;
   make_file_header(b.b, &e);
   EXPECT_EQ(Field(b.b, FH_SIZE, 8), "       0") << "no size for a file that is not regular";
   Entry d;
   ASSERT_TRUE(decode_file_header(b.b, nullptr, &d));
   EXPECT_STREQ(d.name, e.name);
   EXPECT_STREQ(d.link, "target");
   EXPECT_EQ(d.st.mode, e.st.mode);
   EXPECT_EQ(d.st.ino, 1234567u);
   EXPECT_EQ(d.st.uid, 1000u);
   EXPECT_EQ(d.st.gid, 100u);
   EXPECT_EQ(d.st.mtime, 2000);
   EXPECT_EQ(d.st.flags, FS_ROOTDEV);
   EXPECT_FALSE(d.too_large);
}

TEST(BlockFileHeader, OverflowMarkerGivesLargestSize)
{
   Entry e;
   snprintf(e.name, sizeof e.name, "big");
   e.st.mode = S_IFREG | 0644;
   e.stored_size = 10;
   store_long_name(&e);
   ArchiveBlock b;
   make_file_header(b.b, &e);
   // Set by hand after encoding; the decoder then reports 2^31 - 1 instead of the 10 given above.
   b.b[FH_SIZEOVF] = '1';
   Entry d;
   decode_file_header(b.b, nullptr, &d);
   EXPECT_TRUE(d.too_large);
   EXPECT_EQ(d.st.size, 2147483647);
}

TEST(BlockFileHeader, EmptyNameTakenFromNextBlockAndZSuffixRemoved)
{
   ArchiveBlock h = {}, next = {};
   tohex(h.b + FH_MODE, S_IFREG | 0644, 8);
   tohex(h.b + FH_FLAGS, EF_COMPRESSED, 8);
   put_text(next.b + OFF_NAME, 128, "file.txt.Z");
   Entry d;
   decode_file_header(h.b, next.b, &d);
   EXPECT_STREQ(d.name, "file.txt");
}

TEST(BlockArchiveId, TimeAndProcessId)
{
   // Eight hex digits of time, four of process id and the terminating zero. Both are padded with
   // zeros, unlike tohex: 4096 is 0x1000 and 18 is 0x12.
   char id[13];
   archive_id_from(4096, 18, id);
   EXPECT_STREQ(id, "000010000012");
   ArchiveBlock b = {};
   tohex(b.b + OFF_ARTIME, 4096, 8);
   tohex(b.b + OFF_PID, 18, 4);
   archive_id(b.b, id);
   EXPECT_STREQ(id, "000010000012");
   ArchiveBlock z = {};
   tohex(z.b + OFF_ARTIME, 4096, 8);
   archive_id(z.b, id);
   EXPECT_STREQ(id, "000010000000");
}

TEST(BlockArchiveHeader, TestValuesAndFixedTexts)
{
   ArchiveBlock b;
   // With the last member true, fixed texts replace the device and command line given here, so the
   // header does not depend on them.
   ArchiveHeaderInfo info = {"/dev/x", "tav -c", 5, 6, true};
   make_archive_header(b.b, &info);
   EXPECT_STREQ(reinterpret_cast<char *>(b.b), "Tav Test FileName");
   EXPECT_STREQ(reinterpret_cast<char *>(b.b + AH_DEVNAME), "Tav Test Device-Name");
   EXPECT_STREQ(reinterpret_cast<char *>(b.b + AH_TAVID), "Tav Test Id");
   EXPECT_STREQ(reinterpret_cast<char *>(b.b + AH_CMDLINE), "Tav Test Command-Line");
   EXPECT_EQ(Field(b.b, AH_UID, 8), "       0");
   EXPECT_EQ(std::string(reinterpret_cast<char *>(b.b + AH_IDTEXT)), TAV_IDTEXT);
   EXPECT_EQ(b.b[AH_SYSNAME], 0);
}

TEST(BlockLabel, PlacedByBlockKindAndCompared)
{
   // put_label reads magic and level from the block to find the label's place, so both are written
   // first. The old block differs from h only in its level, 14.1 instead of 15.1.
   ArchiveBlock a = {}, h = {}, d = {}, old = {};
   tohex(a.b + OFF_MAGIC, MAGIC_ARCHIVE, 4);
   for (ArchiveBlock *b : {&a, &h, &d}) {
      tohex(b->b + OFF_RELEASE, 15, 4);
      tohex(b->b + OFF_MINOR, 1, 4);
   }
   tohex(h.b + OFF_MAGIC, MAGIC_HEADER, 4);
   tohex(d.b + OFF_MAGIC, MAGIC_DATA, 4);
   tohex(old.b + OFF_MAGIC, MAGIC_HEADER, 4);
   tohex(old.b + OFF_RELEASE, 14, 4);
   tohex(old.b + OFF_MINOR, 1, 4);
   put_label(a.b, "monday");
   put_label(h.b, "monday");
   put_label(d.b, "monday");
   put_label(old.b, "monday");
   EXPECT_STREQ(reinterpret_cast<char *>(a.b + AH_LABEL), "monday");
   EXPECT_STREQ(reinterpret_cast<char *>(h.b + FH_LABEL), "monday");
   EXPECT_STREQ(reinterpret_cast<char *>(d.b + 64), "monday");
   EXPECT_EQ(old.b[FH_LABEL], 0) << "no label in blocks of older levels";
   EXPECT_TRUE(label_matches(h.b, "monday"));
   EXPECT_FALSE(label_matches(h.b, "tuesday"));
}

TEST(BlockReleaseLevel, DifferenceFromLevel)
{
   ArchiveBlock b = {};
   tohex(b.b + OFF_RELEASE, 15, 4);
   tohex(b.b + OFF_MINOR, 1, 4);
   // The result fits a level counted as release * 1000 + minor: 15001 - 14002 = 999.
   EXPECT_EQ(TestReleaseLevel(b.b, 14, 2), 999);
   // Depends on the call above, which left 15.1 as the remembered level.
   EXPECT_EQ(TestReleaseLevel(nullptr, 15, 1), 0) << "the last level is remembered";
}

} // namespace
