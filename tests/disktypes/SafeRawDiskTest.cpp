/*
 * Safe raw disk: descriptions made from a device, written and read back,
 * refused when malformed or out of step with the device; the access
 * rules and the user's answers; boot-record rewriting.  The device is a
 * regular file that a fake host layer presents as a block device.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/config/Config.h"
#include "lib/disk/RawDisk.h"
#include "lib/disk/SafeRawDisk.h"
#include "lib/msg/Msg.h"

namespace {

// Whatever exists counts as a block device; a missing path still gives the real errno.
int
FakeStat(const char *path, bool *isBlock)
{
   struct stat sb;
   if (stat(path, &sb) != 0) {
      return errno;
   }
   *isBlock = TRUE;
   return 0;
}

// Heads, sectors, cylinders: 16 * 64 * 1 equals the size FakeSize reports, so no sectors are lost
// to rounding in the geometry.
int
FakeGeo(int, RawDiskHostGeo *geo)
{
   *geo = {16, 64, 1}; // 1024 sectors
   return 0;
}

int
FakeSize(int, uint64_t *sectors)
{
   *sectors = 1024;
   return 0;
}

// Without an identity the disk takes the BIOS geometry, which keeps it at 1024 sectors.
int
FakeIdentity(int, uint8_t *, bool)
{
   return ENOTTY;
}

const RawDiskHostOps kFakeOps = {FakeStat, FakeGeo, FakeSize, FakeIdentity};

// One partition entry, with start and count in sectors. A partition at 63 with count 961 ends just
// before 63 + 961 = 1024, the end of the device.
struct Part {
   uint8_t boot, type;
   uint32_t start, count;
};

// Read in binary so that the text can be compared byte for byte; a file that cannot be opened
// gives an empty string.
std::string
ReadText(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

class SafeRawDiskTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      RawDisk_SetHostOps(&kFakeOps);
      // Only the name is chosen here; the file exists once a test calls MakeDevice.
      device = env.File("sdz");
   }
   void
   TearDown() override
   {
      RawDisk_SetHostOps(nullptr);
   }

   /* A 1024-sector device, sector s filled with s & 0xFF, with this MBR. */
   void
   MakeDevice(const std::vector<Part> &parts)
   {
      std::vector<uint8_t> data(1024 * 512);
      for (uint32_t s = 0; s < 1024; s++) {
         memset(&data[(size_t)s * 512], (int)(s & 0xFF), 512);
      }
      // Sector 0 loses its fill pattern, so unused entries are zero.
      memset(data.data(), 0, 512);
      for (size_t i = 0; i < parts.size(); i++) {
         // Entries are 16 bytes from offset 446, with room for four before the signature at 510.
         // Boot flag, type, start and count go to bytes 0, 4, 8 and 12 of the entry.
         uint8_t *e = &data[446 + 16 * i];
         e[0] = parts[i].boot;
         e[4] = parts[i].type;
         memcpy(e + 8, &parts[i].start, 4);
         memcpy(e + 12, &parts[i].count, 4);
      }
      data[510] = 0x55;
      data[511] = 0xAA;
      std::ofstream(device, std::ios::binary).write((const char *)data.data(), data.size());
   }

   std::string
   Desc(const std::string &body)
   {
      // The same file is rewritten on each call, so an earlier description is gone after the next
      // one.
      std::string path = env.File("disk.srd");
      std::ofstream(path, std::ios::binary) << "DEVICE " << device << "\n\n" << body;
      return path;
   }

   Disk *
   Open(const std::string &path, bool writable = TRUE)
   {
      // Clears old messages, so that env.Pending() afterwards speaks of this open alone.
      Msg_Reset();
      return SafeRawDisk_Open(path.c_str(), writable, TRUE, DISK_MODE_PERSISTENT);
   }

   static bool
   Valid(Disk *d)
   {
      // There are two values to rule out before the pointer may be used: null and
      // DISK_PROBE_FAILED.
      return d != nullptr && d != DISK_PROBE_FAILED;
   }

   // Reads the file through its own descriptor, past the disk object, and so shows what really
   // reached the device.
   uint8_t
   DeviceByte(uint64_t offset)
   {
      uint8_t b = 0;
      int fd = open(device.c_str(), O_RDONLY);
      EXPECT_EQ(1, pread(fd, &b, 1, (off_t)offset));
      close(fd);
      return b;
   }

   DiskTestEnv env;
   std::string device;
};

TEST_F(SafeRawDiskTest, DescriptionWrittenAndReadBack)
{
   MakeDevice({{0, 0x83, 63, 961}});
   SafeRawDiskDesc *d = SafeRawDisk_GetDeviceInfo(device.c_str());
   ASSERT_NE(nullptr, d) << env.Pending();
   // In memory the end of a range is exclusive: the boot record's track is [0, 63) and the
   // partition [63, 1024). The description file names the last sector instead, so these are
   // written as "0 62" and "63 1023".
   ASSERT_EQ(2u, d->numRanges);
   EXPECT_EQ(0u, d->ranges[0].start);
   EXPECT_EQ(63u, d->ranges[0].end);
   EXPECT_STREQ("MBR", d->ranges[0].typeName);
   EXPECT_EQ(SAFERAWDISK_RDONLY, d->ranges[1].access);
   // Changed from the default so that the later checks can tell the user's choice from what the
   // device alone would give.
   d->ranges[1].access = SAFERAWDISK_ACCESS;
   std::string path = env.File("w.srd");
   ASSERT_TRUE(SafeRawDisk_WriteDesc(path.c_str(), d)) << env.Pending();
   EXPECT_EQ("DEVICE " + device +
                "\n\n# Partition type: MBR\nRDONLY 0 62\n"
                "# Partition type: Linux\nACCESS 63 1023\n",
             ReadText(path));
   /* Written and then finished: the rest of the sectors have no access. */
   ASSERT_EQ(3u, d->numRanges);
   EXPECT_EQ(1024u, d->ranges[2].start);
   EXPECT_EQ(0xFFFFFFFFu, d->ranges[2].end);
   EXPECT_EQ(SAFERAWDISK_NO_ACCESS, d->ranges[2].access);
   SafeRawDisk_FreeDesc(d);

   SafeRawDiskDesc *current = nullptr, *file = nullptr;
   ASSERT_EQ(0, SafeRawDisk_CheckMatch(path.c_str(), &current, &file)) << env.Pending();
   ASSERT_NE(nullptr, current);
   // The current layout is read afresh from the device, yet carries ACCESS: a successful match
   // copies the access from the file.
   EXPECT_EQ(SAFERAWDISK_ACCESS, current->ranges[1].access);
   EXPECT_EQ(SAFERAWDISK_RDONLY, current->ranges[0].access);
   ASSERT_EQ(3u, file->numRanges);
   EXPECT_EQ(SAFERAWDISK_ACCESS, file->ranges[1].access);
   SafeRawDisk_FreeDesc(current);
   SafeRawDisk_FreeDesc(file);

   /* An extended partition's uncovered part is written as its hole. */
   MakeDevice({{0, 0x83, 63, 100}, {0, 0x05, 200, 800}});
   {
      // A boot record for the extended partition at sector 200. The logical partition's start
      // counts from that sector, so it covers [200 + 63, 263 + 300) = [263, 563).
      std::vector<uint8_t> ebr(512, 0);
      uint32_t start = 63, count = 300;
      ebr[446 + 4] = 0x83;
      memcpy(&ebr[446 + 8], &start, 4);
      memcpy(&ebr[446 + 12], &count, 4);
      ebr[510] = 0x55;
      ebr[511] = 0xAA;
      int fd = open(device.c_str(), O_WRONLY);
      // Has to follow MakeDevice, which rewrites the whole file.
      ASSERT_EQ(512, pwrite(fd, ebr.data(), 512, 200 * 512));
      close(fd);
   }
   d = SafeRawDisk_GetDeviceInfo(device.c_str());
   ASSERT_NE(nullptr, d) << env.Pending();
   int a = -1, b = -1;
   // The logical [263, 563) lies within the extended [200, 1000), so an overlap is reported;
   // writing still works because the extended partition is split into holes around it.
   EXPECT_TRUE(SafeRawDisk_FindOverlap(d, &a, &b)); // a logical inside its extended
   ASSERT_TRUE(SafeRawDisk_WriteDesc(path.c_str(), d)) << env.Pending();
   // The holes are 200 to 262 and 563 to 999. Sectors 163 to 199 and 1000 to 1023 belong to no
   // partition and get no line.
   EXPECT_EQ("DEVICE " + device +
                "\n\n# Partition type: MBR\nRDONLY 0 62\n"
                "# Partition type: Linux\nRDONLY 63 162\n"
                "# Extended partition hole\nRDONLY 200 262\n"
                "# Partition type: Linux\nRDONLY 263 562\n"
                "# Extended partition hole\nRDONLY 563 999\n",
             ReadText(path));
   SafeRawDisk_FreeDesc(d);
   // The file lists holes where the device has one extended partition, and the two still have to
   // match.
   ASSERT_EQ(0, SafeRawDisk_CheckMatch(path.c_str(), &current, &file)) << env.Pending();
   SafeRawDisk_FreeDesc(current);
   SafeRawDisk_FreeDesc(file);
}

/* Partition entries reaching past the 1024-sector device give no access beyond it. */
TEST_F(SafeRawDiskTest, RangesStopAtTheEndOfTheDevice)
{
   // The end is exclusive, as in the ranges it is compared with.
   struct Range {
      uint32_t start, end;
   };
   // Ends are cut to 1024: 63 + 5000 = 5063 is too far, and 100 + 0xFFFFFFF0 would wrap to 84 in
   // 32 bits. A partition starting at or past 1024 is dropped; if it was the only one, the boot
   // record's range grows to the whole device.
   struct Case {
      const char *what;
      std::vector<Part> parts;
      std::vector<Range> want; // sorted, before the description is finished
   } cases[] = {
      {"inside", {{0, 0x83, 63, 961}}, {{0, 63}, {63, 1024}}},
      {"crossing the end", {{0, 0x83, 63, 5000}}, {{0, 63}, {63, 1024}}},
      {"wrapping 32 bits", {{0, 0x83, 100, 0xFFFFFFF0u}}, {{0, 100}, {100, 1024}}},
      {"past the end", {{0, 0x83, 63, 100}, {0, 0x83, 4096, 100}}, {{0, 63}, {63, 163}}},
      {"only past the end", {{0, 0x83, 2048, 100}}, {{0, 1024}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      MakeDevice(c.parts);
      SafeRawDiskDesc *d = SafeRawDisk_GetDeviceInfo(device.c_str());
      ASSERT_NE(nullptr, d) << env.Pending();
      ASSERT_EQ(c.want.size(), d->numRanges);
      for (size_t i = 0; i < c.want.size(); i++) {
         EXPECT_EQ(c.want[i].start, d->ranges[i].start) << i;
         EXPECT_EQ(c.want[i].end, d->ranges[i].end) << i;
      }
      // Written out, every sector from the device's end on has no access.
      std::string path = env.File("end.srd");
      ASSERT_TRUE(SafeRawDisk_WriteDesc(path.c_str(), d)) << env.Pending();
      // Taken after SafeRawDisk_WriteDesc, which adds closing ranges and so changes numRanges. The
      // start is only bounded, since a last partition ending at 163 lets the closing range begin
      // before 1024.
      const SafeRawDiskRange &last = d->ranges[d->numRanges - 1];
      EXPECT_EQ(SAFERAWDISK_NO_ACCESS, last.access);
      EXPECT_LE(last.start, 1024u);
      EXPECT_EQ(0xFFFFFFFFu, last.end);
      SafeRawDisk_FreeDesc(d);
   }
}

TEST_F(SafeRawDiskTest, DescriptionsRefused)
{
   MakeDevice({{0, 0x83, 63, 961}});
   std::string ranges33;
   // Single sectors at 0, 2, 4 up to 64 never overlap, so only their number can be refused.
   for (int i = 0; i < 33; i++) {
      ranges33 += "RDONLY " + std::to_string(i * 2) + " " + std::to_string(i * 2) + "\n";
   }
   // Results are 0 for accepted, -1 for text that cannot be parsed and -2 for ranges that break a
   // rule, with a message. A last sector of -1 is 0xFFFFFFFF, whose exclusive end wraps to 0 and
   // is invalid; -3 leaves room for the end. Overlapping ranges are refused only when their access
   // differs.
   struct Case {
      const char *what;
      std::string text; // written as is
      bool mustMatch;
      int want;
      const char *message;
   } cases[] = {
      {"the device's own layout", "RDONLY 0 62\nACCESS 63 1023\n", true, 0, nullptr},
      {"one sector off the device", "RDONLY 0 62\nACCESS 63 1022\n", true, -2, "doesn't match"},
      {"end before start", "NO_ACCESS 5 3\n", false, -2, "[5 ; 3]"},
      {"last sector wraps", "RDONLY 0 -1\n", false, -2, "is invalid"},
      {"conflicting overlap", "RDONLY 0 100\nACCESS 50 200\n", false, -2,
       "[0 ; 100] and [50 ; 200]"},
      {"agreeing overlap", "ACCESS 0 100\nACCESS 50 200\n", false, 0, nullptr},
      {"no range", "", false, -2, "at least one"},
      {"33 ranges", ranges33, false, -2, "Too many ranges"},
      {"negative sector numbers", "NO_ACCESS 0 -3\n", false, 0, nullptr},
      {"unknown keyword", "READWRITE 0 10\n", false, -1, nullptr},
      {"missing last sector", "ACCESS 0\n", false, -1, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Off for the rows whose ranges do not follow the device, so that the rule under test
      // decides and not the comparison.
      Config_SetBool(c.mustMatch, "saferawdisk.mustMatch");
      Msg_Reset();
      SafeRawDiskDesc *current = nullptr, *file = nullptr;
      EXPECT_EQ(c.want, SafeRawDisk_CheckMatch(Desc(c.text).c_str(), &current, &file))
         << env.Pending();
      if (c.message != nullptr) {
         EXPECT_NE(std::string::npos, env.Pending().find(c.message)) << env.Pending();
      }
      // The file's description is handed out only on success. The calls below are made in the
      // failing cases too, so SafeRawDisk_FreeDesc has to accept null.
      EXPECT_EQ(c.want == 0, file != nullptr);
      SafeRawDisk_FreeDesc(current);
      SafeRawDisk_FreeDesc(file);
   }

   /* Files that are no description at all, and what the open adds to errors. */
   std::string path = env.File("other");
   // The first text needs its explicit length of 9, since it contains zero bytes. The last comes
   // out as one # followed by 2001 newlines, so it is the number of lines that counts.
   struct Raw {
      const char *what;
      std::string text;
   } raws[] = {
      {"binary data", std::string("COWD\x01\x00\x00\x00\x00", 9)},
      {"a long line", "DEVICE " + device + "\n# " + std::string(300, 'x') + "\n"},
      {"too many comments",
       std::string(1001 * 2, '#').replace(1, std::string::npos, std::string(2001, '\n'))},
   };
   for (const Raw &r : raws) {
      SCOPED_TRACE(r.what);
      std::ofstream(path, std::ios::binary) << r.text;
      EXPECT_EQ(DISK_PROBE_NOT_MINE, Open(path));
   }
   // A file recognized as a description but broken is a failure, not passed on to the next kind as
   // the texts above are.
   EXPECT_EQ(DISK_PROBE_FAILED, Open(Desc("NO_ACCESS 5 3\n")));
   EXPECT_NE(std::string::npos, env.Pending().find("Configuration Editor"));
   std::ofstream(path) << "DEVICE " << std::string(64, 'd') << "\nRDONLY 0 1\n";
   EXPECT_EQ(DISK_PROBE_FAILED, Open(path));
   EXPECT_NE(std::string::npos, env.Pending().find("is too long"));
   std::ofstream(path) << "RDONLY 0 1\n";
   EXPECT_EQ(DISK_PROBE_FAILED, Open(path));
   EXPECT_NE(std::string::npos, env.Pending().find("does not\nspecify a raw disk device"));
}

TEST_F(SafeRawDiskTest, AccessRulesAndAnswers)
{
   MakeDevice({{0, 0x83, 63, 961}});
   Disk *d = Open(Desc("RDONLY 0 62\nACCESS 63 1023\n"));
   ASSERT_TRUE(Valid(d)) << env.Pending();
   EXPECT_EQ((uint32_t)DISK_KIND_SAFERAW, d->kind);
   EXPECT_EQ(1024u, d->numSectors);
   // The size is that of the raw disk underneath, not of the ranges.
   EXPECT_EQ(d->parent->numSectors, d->numSectors);

   /* Write to sector 10: the write question for partition 0 and one sector. */
   env.Answer(0); // Allow
   // The end is exclusive and is both input and output: 11 asks for sector 10 alone, and a refusal
   // puts the first refused sector here.
   uint32_t end = 11;
   EXPECT_TRUE(d->accessCheck(d, 10, &end, TRUE));
   ASSERT_EQ(1u, env.shown.size());
   EXPECT_NE(std::string::npos, env.shown[0].text.find("write access to \"Partition 0\""));
   EXPECT_NE(std::string::npos, env.shown[0].text.find("modify 1 sector(s) starting at sector 10"));
   EXPECT_EQ((std::vector<std::string>{"Allow", "Allow all", "Deny", "Deny all"}),
             env.shown[0].buttons);

   // The steps share one open disk and depend on their order: "Deny all" stays in force for the
   // steps after it. Answers are button numbers, 0 to 3 for Allow, Allow all, Deny, Deny all, and
   // then 0 for Yes or 1 for No when a denial has to be confirmed. A write to [60, 70) asks
   // because 60 to 62 are read-only, and a refusal sets the end to 60.
   struct Step {
      const char *what;
      bool isWrite;
      uint32_t first, end;
      std::vector<int> answers;
      bool allowed;
      uint32_t wantEnd;
      size_t questions;
   } steps[] = {
      {"reads of the read-only range", false, 0, 63, {}, true, 63, 0},
      {"writes of the read/write range", true, 63, 1024, {}, true, 1024, 0},
      {"Deny, then No, asks again; Allow", true, 60, 70, {2, 1, 0}, true, 70, 3},
      {"Deny and Yes refuses from the first protected sector", true, 60, 70, {2, 0}, false, 60, 2},
      {"a crossing write refused where it is protected", true, 50, 70, {2, 0}, false, 50, 2},
      {"Deny all and Yes", true, 62, 64, {3, 0}, false, 62, 2},
      {"later protected writes refused without a question", true, 0, 1, {}, false, 0, 0},
      {"unprotected writes still go", true, 100, 200, {}, true, 200, 0},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      env.shown.clear();
      // Leftover answers would otherwise be taken by the next step's questions.
      env.answers.clear();
      for (int a : s.answers) {
         env.Answer(a);
      }
      // A copy, because accessCheck overwrites it on a refusal.
      uint32_t e = s.end;
      EXPECT_EQ(s.allowed, d->accessCheck(d, s.first, &e, s.isWrite) != FALSE);
      EXPECT_EQ(s.wantEnd, e);
      EXPECT_EQ(s.questions, env.shown.size());
   }

   /* Transfers reach the device. */
   std::vector<uint8_t> buf(2 * 512, 0x3C);
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->write(d, 100, 2, buf.data()));
   // Sector 101 is the second one written, so the whole transfer arrived and not just its start.
   EXPECT_EQ(0x3C, DeviceByte(101 * 512));
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 200, 1, buf.data()));
   EXPECT_EQ(200, buf[0]);

   DiskInfo info;
   memset(&info, 0, sizeof info);
   d->getInfo(d, &info);
   EXPECT_EQ((uint32_t)DISK_KIND_SAFERAW, info.kind);
   // The name is the device's path, not that of the description, and is the caller's to free.
   EXPECT_EQ(device, info.name);
   EXPECT_EQ(nullptr, info.driveType);
   free(info.name);
   d->close(d);

   /* No-access ranges refuse reads too; Allow all lets everything through. */
   Config_SetBool(FALSE, "saferawdisk.mustMatch");
   d = Open(Desc("ACCESS 0 499\nNO_ACCESS 500 1023\n"), FALSE);
   ASSERT_TRUE(Valid(d)) << env.Pending();
   EXPECT_EQ(nullptr, d->write);
   env.shown.clear();
   // Deny all, then Yes to confirm it.
   env.Answer(3);
   env.Answer(0);
   end = 510;
   EXPECT_FALSE(d->accessCheck(d, 490, &end, FALSE));
   // The request [490, 510) is usable up to 500; the question names only the 10 sectors from there
   // on.
   EXPECT_EQ(500u, end);
   EXPECT_NE(std::string::npos, env.shown[0].text.find("read 10 sector(s) starting at sector 500"));
   d->close(d);
   // A fresh open starts without the earlier "Deny all", so the question comes again; Allow all
   // takes effect without a confirmation.
   d = Open(Desc("ACCESS 0 499\nNO_ACCESS 500 1023\n"), FALSE);
   env.Answer(1);
   end = 600;
   EXPECT_TRUE(d->accessCheck(d, 400, &end, FALSE));
   env.shown.clear();
   end = 1024;
   // Allow all was given for a read, yet covers this write check as well, with no new question.
   EXPECT_TRUE(d->accessCheck(d, 700, &end, TRUE));
   EXPECT_TRUE(env.shown.empty());
   d->close(d);
}

TEST_F(SafeRawDiskTest, BootRecordsRewritten)
{
   // The first partition is the active one but gets no write access below, which sets up the
   // hiding and the move of the active flag.
   MakeDevice({{0x80, 0x83, 63, 100}, {0, 0x83, 200, 100}});
   Config_SetBool(TRUE, "hard-disk.enableIBR");
   Disk *d = Open(Desc("RDONLY 0 62\nRDONLY 63 162\nACCESS 200 299\n"));
   ASSERT_TRUE(Valid(d)) << env.Pending();
   std::vector<uint8_t> buf(3 * 512);
   // One request spans both sources: sector 0 is the rewritten copy, sectors 1 and 2 come from the
   // device. Entry 0 starts at byte 446, entry 1 at 446 + 16 = 462.
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 0, 3, buf.data()));
   EXPECT_EQ(0x2D, buf[446 + 4]); // first partition hidden ...
   EXPECT_EQ(0, buf[446]);        // ... and no longer active
   EXPECT_EQ(0x83, buf[462 + 4]);
   EXPECT_EQ(0x80, buf[462]); // the visible one is
   EXPECT_EQ(1, buf[512]);    // the sectors after come from the device
   // The device keeps its active flag; the rewriting shows only in what is read through the disk.
   EXPECT_EQ(0x80, DeviceByte(446));

   /* A guest write of the boot record stays in memory. */
   std::vector<uint8_t> mine(2 * 512, 0x11);
   // Sectors 0 to 62 are read-only, yet this succeeds without a question: the rules are applied by
   // accessCheck, which the caller has to run first. The request is split, sector 0 to memory and
   // sector 1 to the device.
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->write(d, 0, 2, mine.data()));
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 0, 2, buf.data()));
   EXPECT_EQ(0x11, buf[0]);
   EXPECT_EQ(0x11, buf[511]);
   EXPECT_EQ(0x80, DeviceByte(446));
   EXPECT_EQ(0x55, DeviceByte(510));
   EXPECT_EQ(0x11, DeviceByte(512)); // sector 1 is no boot record
   d->close(d);
}

} // namespace
