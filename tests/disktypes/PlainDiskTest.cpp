/*
 * Plain disk: reading descriptors (what counts as one, what is refused),
 * the access check, and transfers through the extents.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/PlainDisk.h"
#include "lib/msg/Msg.h"

namespace {

void
WriteText(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

/* An extent file of n sectors, each byte of sector s = (s + tag) & 0xFF. */
void
MakeExtentFile(const std::string &path, uint32_t n, int tag)
{
   // With n = 0 the buffer is empty, the write returns 0 and an empty file remains, which the
   // "tiny.dat" case relies on.
   std::vector<uint8_t> data((size_t)n * 512);
   for (uint32_t s = 0; s < n; s++) {
      memset(&data[(size_t)s * 512], (int)((s + (uint32_t)tag) & 0xFF), 512);
   }
   int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
   // ASSERT_EQ returns from the enclosing function without a value, so this helper has to be void;
   // a failure here ends the helper but not the test that called it.
   ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
   close(fd);
}

class PlainDiskTest : public ::testing::Test {
protected:
   /* Descriptor text with $D replaced by the scratch directory. */
   std::string
   Desc(std::string text)
   {
      // Replaces each "$D" in turn and searches again from the start, so the scratch directory's
      // own path must not contain "$D" or the loop would not end.
      for (size_t at; (at = text.find("$D")) != std::string::npos;) {
         text.replace(at, 2, env.Dir());
      }
      // One fixed name is used for each descriptor, so a second call overwrites the first; close a
      // disk before building the next one.
      std::string path = env.File("disk.pln");
      WriteText(path, text);
      return path;
   }

   // Clears old messages first, so env.Pending() afterwards holds only what this open reported.
   // With check FALSE an extent file that is missing does not fail the open.
   Disk *
   Open(const std::string &path, bool writable = TRUE, bool check = TRUE)
   {
      Msg_Reset();
      return PlainDisk_Open(path.c_str(), writable, check, DISK_MODE_PERSISTENT);
   }

   static bool
   Valid(Disk *d)
   {
      return d != nullptr && d != DISK_PROBE_FAILED;
   }

   DiskTestEnv env;
};

const char *kHeader = "DRIVETYPE ide\nCYLINDERS 2\nHEADS 2\nSECTORS 16\n"; // 64 sectors

TEST_F(PlainDiskTest, DescriptorsRecognisedOrRefused)
{
   MakeExtentFile(env.File("a.dat"), 32, 0);
   MakeExtentFile(env.File("b c.dat"), 32, 100);
   MakeExtentFile(env.File("tiny.dat"), 0, 0);
   // 300 bytes are less than one sector, so no count can be taken from this file.
   WriteText(env.File("half.dat"), std::string(300, 'x'));
   std::string sixteen;
   for (int i = 0; i < 16; i++) {
      // Sixteen extents of 2 sectors at 0, 2, up to 30, all on the same file. That is accepted
      // because only ranges on the disk may not overlap; the number of extents is what the next
      // case pushes over the limit.
      sixteen += "RDONLY $D/a.dat " + std::to_string(i * 2) + " 2\n";
   }
   std::string comments;
   // The same header opens as a disk when it comes first; behind 1001 comment lines the file is no
   // longer taken for a descriptor.
   for (int i = 0; i < 1001; i++) {
      comments += "#\n";
   }
   // The two refusals differ. A line that does not parse, such as a negative start or one of
   // 4294967296, means the file is not a plain disk descriptor. Lines that parse but describe
   // something impossible, such as start 4294967295 with count 2, mean a broken descriptor.
   struct Case {
      const char *what;
      std::string text;
      // The value 1 only marks that a disk is expected; it is compared and never dereferenced.
      Disk *want; // NOT_MINE, FAILED, or any other value for a disk
      // Null where no message is checked. When a count is left out, the file's length is used, so
      // a.dat with 32 sectors at 0 overlaps an extent starting at 16.
      const char *message;
   } cases[] = {
      {"two extents", std::string(kHeader) + "ACCESS $D/a.dat 0 32\nRDONLY \"$D/b c.dat\" 32\n",
       (Disk *)1, nullptr},
      {"16 extents", std::string(kHeader) + sixteen, (Disk *)1, nullptr},
      {"17 extents", std::string(kHeader) + sixteen + "ACCESS $D/a.dat 40 2\n", DISK_PROBE_FAILED,
       "maximum of 16 extents"},
      {"only comments", "# nothing\n\n# here\n", DISK_PROBE_NOT_MINE, "Invalid format"},
      {"empty file", "", DISK_PROBE_NOT_MINE, "Invalid format"},
      {"too many comment lines", comments + kHeader, DISK_PROBE_NOT_MINE, "Invalid format"},
      {"lower-case keyword", "DRIVETYPE ide\ncylinders 2\nHEADS 2\nSECTORS 16\n",
       DISK_PROBE_NOT_MINE, "Invalid format"},
      {"unknown access word", std::string(kHeader) + "WRITE $D/a.dat 0 32\n", DISK_PROBE_NOT_MINE,
       "Invalid format"},
      {"extent without start", std::string(kHeader) + "ACCESS $D/a.dat\n", DISK_PROBE_NOT_MINE,
       "Invalid format"},
      {"binary data",
       std::string("\x7f"
                   "ELF\x01\x02\x00\x00",
                   8),
       DISK_PROBE_NOT_MINE, "Invalid format"},
      {"no drive type", "CYLINDERS 2\nHEADS 2\nSECTORS 16\nACCESS $D/a.dat 0 32\n",
       DISK_PROBE_FAILED, "DRIVETYPE"},
      {"no heads", "DRIVETYPE ide\nCYLINDERS 2\nSECTORS 16\nACCESS $D/a.dat 0 32\n",
       DISK_PROBE_FAILED, "geometry not specified"},
      {"geometry beyond 32 bits",
       "DRIVETYPE ide\nCYLINDERS 4000000000\nHEADS 255\n"
       "SECTORS 63\nACCESS $D/a.dat 0 32\n",
       DISK_PROBE_FAILED, "too large"},
      {"negative start", std::string(kHeader) + "ACCESS $D/a.dat -5 32\n", DISK_PROBE_NOT_MINE,
       "Invalid format"},
      {"start beyond 32 bits", std::string(kHeader) + "ACCESS $D/a.dat 4294967296 2\n",
       DISK_PROBE_NOT_MINE, "Invalid format"},
      {"extent end beyond 32 bits", std::string(kHeader) + "ACCESS $D/a.dat 4294967295 2\n",
       DISK_PROBE_FAILED, "largest sector"},
      {"overlapping extents",
       std::string(kHeader) + "ACCESS $D/a.dat 0 32\n"
                              "RDONLY \"$D/b c.dat\" 31 2\n",
       DISK_PROBE_FAILED, "overlap"},
      {"counts from files overlap",
       std::string(kHeader) + "ACCESS $D/a.dat 0\n"
                              "RDONLY \"$D/b c.dat\" 16\n",
       DISK_PROBE_FAILED, "overlap"},
      {"control character in a name", std::string(kHeader) + "ACCESS \"$D/a\x1b.dat\" 0 32\n",
       DISK_PROBE_FAILED, "Invalid extent file name"},
      {"read-only extent past its file", std::string(kHeader) + "RDONLY $D/a.dat 0 33\n",
       DISK_PROBE_FAILED, "but its file only 32"},
      {"missing extent file", std::string(kHeader) + "ACCESS $D/none.dat 0 32\n", DISK_PROBE_FAILED,
       "Can't open"},
      {"extent under one sector", std::string(kHeader) + "RDONLY $D/half.dat 0\n",
       DISK_PROBE_FAILED, "less than one sector"},
      {"empty extent file", std::string(kHeader) + "ACCESS $D/tiny.dat 0\n", DISK_PROBE_FAILED,
       "less than one sector"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Disk *d = Open(Desc(c.text));
      if (c.want == DISK_PROBE_NOT_MINE || c.want == DISK_PROBE_FAILED) {
         EXPECT_EQ(c.want, d);
      } else {
         ASSERT_TRUE(Valid(d)) << env.Pending();
         d->close(d);
      }
      if (c.message != nullptr) {
         EXPECT_NE(std::string::npos, env.Pending().find(c.message)) << env.Pending();
      }
   }
}

TEST_F(PlainDiskTest, ExtentFieldsAndInformation)
{
   MakeExtentFile(env.File("a.dat"), 32, 0);
   MakeExtentFile(env.File("b c.dat"), 20, 0);
   Disk *d = Open(Desc("# made by hand\nDRIVETYPE  scsi\nCYLINDERS   2\nHEADS\t2\nSECTORS 16\n"
                       "ACCESS\t$D/a.dat 0 32\nRDONLY \"$D/b c.dat\" 32\n"));
   ASSERT_TRUE(Valid(d)) << env.Pending();
   // The size comes from the geometry, 2 * 2 * 16, although the extents end at sector 32 + 20 =
   // 52.
   EXPECT_EQ(64u, d->numSectors);
   EXPECT_EQ((uint32_t)DISK_KIND_PLAIN, d->kind);
   EXPECT_NE(nullptr, d->write);
   EXPECT_NE(nullptr, d->accessCheck);

   DiskInfo info;
   memset(&info, 0, sizeof info);
   d->getInfo(d, &info);
   EXPECT_EQ("scsi", std::string(info.driveType));
   // One RDONLY extent does not make the disk read-only; it was opened writable and the other
   // extent can be written.
   EXPECT_FALSE(info.readOnly);
   EXPECT_TRUE(info.isRoot);
   ASSERT_EQ(2, info.u.plain.numExtents);
   EXPECT_EQ(env.File("b c.dat"), info.u.plain.extents[1].fileName);
   EXPECT_EQ(32u, info.u.plain.extents[1].start);
   EXPECT_EQ(20u, info.u.plain.extents[1].count); // taken from the file
   EXPECT_GE(info.u.plain.extents[0].hostBlocks, 0);
   for (int i = 0; i < 2; i++) {
      // The structure is on the stack, so its heap strings are released one by one here rather
      // than through Disk_FreeInfo.
      free(info.u.plain.extents[i].fileName);
   }
   free(info.name);
   free(info.driveType);
   d->close(d);

   /* Opened for information, a missing extent is left closed. */
   d = Open(Desc(std::string(kHeader) + "ACCESS $D/gone.dat 0 32\n"), FALSE, FALSE);
   ASSERT_TRUE(Valid(d)) << env.Pending();
   // A disk opened without write access has no write method at all, so callers must test the
   // pointer before using it.
   EXPECT_EQ(nullptr, d->write);
   std::vector<uint8_t> buf(512);
   // The open succeeded without the extent's file, so the failure appears only when a sector in it
   // is read.
   EXPECT_EQ(DISKSTATUS_READ_ERROR, d->read(d, 0, 1, buf.data()));
   d->close(d);
}

/* A FIFO as an extent or as the descriptor would block the open until a writer came. */
TEST_F(PlainDiskTest, FifosAreRefusedWithoutWaiting)
{
   ASSERT_EQ(mkfifo(env.File("x.fifo").c_str(), 0600), 0);
   EXPECT_FALSE(Valid(Open(Desc(std::string(kHeader) + "ACCESS $D/x.fifo 0 64\n"))));
   EXPECT_NE(env.Pending().find("is a FIFO or a socket"), std::string::npos) << env.Pending();
   Msg_Reset();
   // Here the FIFO is the descriptor itself, not a file named in one, so the refusal must come
   // before any text is read.
   EXPECT_FALSE(Valid(Open(env.File("x.fifo"))));
   EXPECT_NE(env.Pending().find("FIFO"), std::string::npos) << env.Pending();
   Msg_Reset();
}

TEST_F(PlainDiskTest, TransfersStayInsideTheirExtents)
{
   MakeExtentFile(env.File("a.dat"), 16, 0);
   MakeExtentFile(env.File("b.dat"), 16, 16);
   MakeExtentFile(env.File("c.dat"), 16, 0x40);
   // Sectors 0-15 a (read-write), 16-31 b (read-only), 40-55 c; 32-39 and 56-63 in no extent.
   Disk *d = Open(Desc(std::string(kHeader) + "ACCESS $D/a.dat 0 16\nRDONLY $D/b.dat 16 16\n"
                                              "ACCESS $D/c.dat 40 16\n"));
   ASSERT_TRUE(Valid(d)) << env.Pending();
   std::vector<uint8_t> buf(64 * 512, 0xEE);

   // The run 14 to 17 crosses from a.dat to b.dat. The tag 16 of b.dat makes each byte equal the
   // disk sector number, so the loop can expect 14 + i on both sides of the border.
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 14, 4, buf.data()));
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(14 + i, buf[(size_t)i * 512]) << i;
   }
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 40, 1, buf.data()));
   EXPECT_EQ(0x40, buf[0]);

   // Each request but the wrapping one starts inside an extent or at least inside the disk and
   // goes wrong later, so the whole range has to be checked before data moves. In 32 bits
   // 0xFFFFFFF0 + 0x20 wraps to 0x10, which a plain comparison of the end with 64 would accept.
   struct Case {
      const char *what;
      bool write;
      uint32_t first, count;
      DiskStatus want;
   } cases[] = {
      {"read into the gap", false, 30, 4, DISKSTATUS_READ_ERROR},
      {"read past the end", false, 60, 8, DISKSTATUS_READ_ERROR},
      {"read wrapping 32 bits", false, 0xFFFFFFF0u, 0x20, DISKSTATUS_READ_ERROR},
      {"write into the read-only extent", true, 12, 8, DISKSTATUS_WRITE_PROTECTED},
      {"write into the gap", true, 50, 8, DISKSTATUS_WRITE_ERROR},
      {"write past the end", true, 63, 2, DISKSTATUS_WRITE_ERROR},
   };
   // 0x77 occurs in neither a.dat, with values 0 to 15, nor c.dat, with 0x40 to 0x4F, so any
   // sector a refused write touched would be noticed below.
   memset(buf.data(), 0x77, buf.size());
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Msg_Reset();
      DiskStatus s = c.write ? d->write(d, c.first, c.count, buf.data())
                             : d->read(d, c.first, c.count, buf.data());
      EXPECT_EQ(c.want, s);
      EXPECT_TRUE(Msg_Present());
   }
   /* The refused writes moved nothing: every file is as made. */
   std::vector<uint8_t> back(16 * 512);
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 0, 16, back.data()));
   for (uint32_t s = 0; s < 16; s++) {
      // The last byte of each sector is checked. Sectors 12 to 15 matter most, as they are the
      // writable part of the write refused at 16.
      EXPECT_EQ(s, back[(size_t)s * 512 + 511]) << s;
   }
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 40, 16, back.data()));
   // Sector 15 of c.dat holds 0x40 + 15 = 0x4F.
   EXPECT_EQ(0x4F, back[15 * 512]);
   // The write of sectors 50 to 57 runs 2 sectors past this extent; had it gone through to the
   // file, the file would have grown.
   EXPECT_EQ(16u * 512, FileSize(env.File("c.dat")));
   d->close(d);
}

TEST_F(PlainDiskTest, AccessCheckWarnsOnceWhenSilenced)
{
   MakeExtentFile(env.File("a.dat"), 16, 0);
   MakeExtentFile(env.File("b.dat"), 16, 0);
   Disk *d = Open(Desc(std::string(kHeader) + "ACCESS $D/a.dat 0 16\nRDONLY $D/b.dat 16 16\n"));
   ASSERT_TRUE(Valid(d)) << env.Pending();

   // The steps share one open disk and depend on their order. "Ignore all" silences one kind of
   // warning only: after it is chosen for read-only sectors, the first access outside the extents
   // still asks. Silenced accesses are still refused.
   struct Step {
      const char *what;
      bool isWrite;
      // The end is exclusive. For 10 to 18 the sectors 16 and 17 are read-only, hence the 2 in the
      // message.
      uint32_t first, end;
      int answer; // button chosen when asked
      bool allowed;
      // The first sector that may not be accessed, so the caller learns how much of the range is
      // usable: reading 30 to 40 stops at 32. An allowed range, even an empty one, keeps its end.
      uint32_t wantEnd;
      bool asks;
      const char *text;
   } steps[] = {
      {"reads of both extents", false, 0, 32, 0, true, 32, false, nullptr},
      {"write of 8 whose last 2 are read-only", true, 10, 18, 0, false, 16, true,
       "2 sector(s) starting at sector 16"},
      {"Ignore all chosen on the next one", true, 16, 20, 1, false, 16, true, "read only extent"},
      {"after Ignore all no question", true, 14, 24, 0, false, 16, false, nullptr},
      {"outside every extent", false, 30, 40, 1, false, 32, true,
       "8 sector(s) starting at sector 32"},
      {"outside, silenced", false, 40, 41, 0, false, 40, false, nullptr},
      {"empty range", true, 5, 5, 0, true, 5, false, nullptr},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      env.shown.clear();
      // An answer is supplied even for steps that should ask nothing; the clear at the end of the
      // loop keeps it from the next step.
      env.Answer(s.answer);
      uint32_t end = s.end;
      EXPECT_EQ(s.allowed, d->accessCheck(d, s.first, &end, s.isWrite) != FALSE);
      EXPECT_EQ(s.wantEnd, end);
      EXPECT_EQ(s.asks ? 1u : 0u, env.shown.size());
      if (s.text != nullptr && !env.shown.empty()) {
         EXPECT_NE(std::string::npos, env.shown[0].text.find(s.text)) << env.shown[0].text;
         EXPECT_EQ((std::vector<std::string>{"Continue", "Ignore all"}), env.shown[0].buttons);
      }
      env.answers.clear();
   }
   d->close(d);
}

} // namespace
