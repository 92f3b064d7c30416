/*
 * Plain disk creation: the descriptor text, extent files filled, copied
 * or taken as they are, a round trip against a reference model, and the
 * builders of creation parameters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/PlainDisk.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

std::string
ReadText(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

// An open or create can fail in two ways, with null or with DISK_PROBE_FAILED, and neither may be
// dereferenced or closed.
bool
Valid(Disk *d)
{
   return d != nullptr && d != DISK_PROBE_FAILED;
}

// One extent as a test states it; start and count are in sectors, and MakeParams turns the flags
// into the matching fields of PlainDiskExtentParams.
struct ExtentSpec {
   std::string name;
   uint32_t start, count;
   bool readOnly, fill, create, copy;
};

// Builds creation parameters with one extent per spec, in the order given. The strings are
// duplicated, so the specs and the device name may go away first; the caller releases the result
// with PlainDisk_FreeParams.
PlainDiskParams *
MakeParams(const char *driveType, const std::vector<ExtentSpec> &specs,
           const std::string &device = "")
{
   PlainDiskParams *p = PlainDiskNewParams(driveType);
   for (const ExtentSpec &s : specs) {
      PlainDiskExtentParams *x = &p->extents[p->numExtents++];
      x->fileName = strdup(s.name.c_str());
      x->start = s.start;
      x->count = s.count;
      x->readOnly = s.readOnly;
      x->fill = s.fill;
      x->create = s.create;
      x->copyFromDevice = s.copy;
      // An empty device name becomes a null pointer, so extents that copy nothing carry no source
      // at all.
      x->sourceDevice = device.empty() ? nullptr : strdup(device.c_str());
   }
   return p;
}

class PlainDiskCreateTest : public ::testing::Test {
protected:
   DiskTestEnv env;
};

TEST_F(PlainDiskCreateTest, RoundTripAgainstAModel)
{
   std::string desc = env.File("multi.pln");
   std::vector<ExtentSpec> specs = {
      {env.File("multi1.dat"), 0, 10, false, true, true, false},
      {env.File("multi2.dat"), 10, 300, false, true, true, false},
      {env.File("multi 3.dat"), 310, 10, false, true, true, false},
   };
   // The three counts, 10 + 300 + 10, add up to the geometry passed next, 4 * 5 * 16 = 320
   // sectors, so each sector of the disk lies in an extent and the random writes below can land
   // anywhere.
   PlainDiskParams *p = MakeParams("ide", specs);
   Disk *d = PlainDisk_Create(desc.c_str(), 4, 5, 16, &p->head);
   ASSERT_TRUE(Valid(d)) << env.Pending();
   EXPECT_EQ(320u, d->numSectors);
   // The whole descriptor is compared, spacing included. The file names are written in quotes,
   // which the third one needs because it contains a space.
   EXPECT_EQ(std::string("DRIVETYPE      ide\nCYLINDERS      4\nHEADS          5\n"
                         "SECTORS       16\n") +
                "ACCESS \"" + specs[0].name + "\" 0 10\n" + "ACCESS \"" + specs[1].name +
                "\" 10 300\n" + "ACCESS \"" + specs[2].name + "\" 310 10\n",
             ReadText(desc));
   EXPECT_EQ(300u * 512, FileSize(specs[1].name));

   /* Writes of random runs, many crossing extents, mirrored in a model. */
   std::vector<uint8_t> model(320 * 512, 0);
   // A fixed seed gives the same runs each time, so a failure can be repeated.
   std::mt19937 rng(7);
   for (int i = 0; i < 60; i++) {
      uint32_t first = rng() % 320;
      // The count is at least 1 and stops at the end of the disk or at 40 sectors, whichever is
      // nearer. With first = 310 only 10 sectors remain, so the count is 1 to 10; with first = 0
      // it is 1 to 40.
      uint32_t count = 1 + rng() % (320 - first < 40 ? 320 - first : 40);
      std::vector<uint8_t> buf((size_t)count * 512);
      FillPattern(buf.data(), first, count, (uint32_t)i);
      ASSERT_EQ(DISKSTATUS_SUCCESS, d->write(d, first, count, buf.data())) << env.Pending();
      // The model is updated in the same order as the disk, so where runs overlap the later one
      // wins in both.
      memcpy(&model[(size_t)first * 512], buf.data(), buf.size());
   }
   d->close(d);
   PlainDisk_FreeParams(p);

   // Opening again by path makes the descriptor and extent files the only source of the layout and
   // data, with nothing carried over from the disk that was just closed.
   d = Disk_Open(desc.c_str(), FALSE, FALSE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_NE(nullptr, d) << env.Pending();
   EXPECT_EQ((uint32_t)DISK_KIND_PLAIN, d->kind);
   std::vector<uint8_t> back(320 * 512);
   ASSERT_EQ(DISKSTATUS_SUCCESS, d->read(d, 0, 320, back.data()));
   EXPECT_TRUE(back == model);

   /* The layout read back from the open disk is the one written. */
   uint32_t c, h, s;
   // The result is a separate set of parameters that the caller frees, and the geometry comes back
   // through the three pointers.
   PlainDiskParams *copy = PlainDisk_GetParams(d, &c, &h, &s);
   ASSERT_NE(nullptr, copy);
   EXPECT_EQ(4u, c);
   EXPECT_EQ(5u, h);
   EXPECT_EQ(16u, s);
   ASSERT_EQ(3u, copy->numExtents);
   EXPECT_EQ(specs[2].name, copy->extents[2].fileName);
   EXPECT_EQ(310u, copy->extents[2].start);
   EXPECT_EQ("ide", std::string(copy->head.driveType));
   PlainDisk_FreeParams(copy);
   d->close(d);

   /* Delete removes the descriptor and every extent. */
   ASSERT_TRUE(Disk_Delete(desc.c_str())) << env.Pending();
   EXPECT_FALSE(File_Exists(desc.c_str()));
   for (const ExtentSpec &x : specs) {
      EXPECT_FALSE(File_Exists(x.name.c_str())) << x.name;
   }
}

TEST_F(PlainDiskCreateTest, ExtentFilesPrepared)
{
   std::string desc = env.File("d.pln");
   std::string existing = env.File("old.dat");
   {
      std::vector<uint8_t> data(8 * 512, 0x5A);
      std::ofstream(existing, std::ios::binary).write((const char *)data.data(), data.size());
   }
   std::string device = env.File("device");
   {
      std::vector<uint8_t> data(64 * 512);
      for (uint32_t i = 0; i < 64; i++) {
         // Each sector is filled with its own number, so a single byte read from a copy tells
         // which device sector it came from.
         memset(&data[(size_t)i * 512], (int)i, 512);
      }
      std::ofstream(device, std::ios::binary).write((const char *)data.data(), data.size());
   }
   // The cases run in order and the first four share one file. It must keep its 8 sectors through
   // the accepted, too short and declined cases; the agreed overwrite then cuts it to 4, so a case
   // that needs the old file has to come before that one.
   struct Case {
      const char *what;
      ExtentSpec spec;
      // Index of the button given as the answer if the create asks a question: here 0 lets the
      // overwrite go on and 1 declines it.
      int answer;
      bool ok;
      const char *message;
      // Checked after failures as well, which shows that a refused create left the existing file
      // at its old length.
      uint64_t wantSize;
   } cases[] = {
      {"an existing file taken as it is",
       {existing, 0, 8, false, false, false, false},
       0,
       true,
       nullptr,
       8 * 512},
      {"an existing file too short for its count",
       {existing, 0, 9, false, false, false, false},
       0,
       false,
       "Unable to seek to end",
       8 * 512},
      {"a new file refused when the overwrite is declined",
       {existing, 0, 8, false, true, true, false},
       1,
       false,
       "Disk create cancelled",
       8 * 512},
      {"an existing file overwritten when agreed",
       {existing, 0, 4, false, true, true, false},
       0,
       true,
       nullptr,
       4 * 512},
      {"a gap copied from the device",
       {env.File("gap.dat"), 10, 5, true, true, true, true},
       0,
       true,
       nullptr,
       5 * 512},
      {"a quote in a file name",
       {env.File("a\"b.dat"), 0, 4, false, true, true, false},
       0,
       false,
       "Unable to create extent",
       0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Msg_Reset();
      // An answer that the previous case never used must not be taken by a question in this one.
      env.answers.clear();
      env.Answer(c.answer);
      PlainDiskParams *p = MakeParams("scsi", {c.spec}, device);
      // The geometry is 16 sectors while the extents cover 4 to 9 of them, so a create succeeds
      // even when the extents leave part of the disk uncovered.
      Disk *d = PlainDisk_Create(desc.c_str(), 1, 1, 16, &p->head);
      // The parameters are released while the disk is still open, so a created disk must not keep
      // pointers into them.
      PlainDisk_FreeParams(p);
      EXPECT_EQ(c.ok, Valid(d)) << env.Pending();
      if (Valid(d)) {
         d->close(d);
      }
      if (c.message != nullptr) {
         EXPECT_NE(std::string::npos, env.Pending().find(c.message)) << env.Pending();
      }
      EXPECT_EQ(c.wantSize, FileSize(c.spec.name));
   }
   /* The copied gap holds the device's sectors 10 to 14. */
   int fd = open(env.File("gap.dat").c_str(), O_RDONLY);
   uint8_t b = 0;
   // Offset 4 * 512 is the first byte of the fifth sector of the copy, which began at device
   // sector 10, so the value must be 10 + 4 = 14.
   ASSERT_EQ(1, pread(fd, &b, 1, 4 * 512));
   EXPECT_EQ(14, b);
   close(fd);
}

TEST_F(PlainDiskCreateTest, CreateThroughTheDiskObject)
{
   std::string desc = env.File("new.vmdk.pln");
   uint32_t c = 0, h = 0, s = 0;
   // The size is rounded up to whole cylinders of 16 * 63 = 1008 sectors: 3000 needs 3 of them,
   // which gives the 3024 sectors expected below.
   PlainDiskParams *p = PlainDisk_GetFileParams(desc.c_str(), "ide", 3000, &c, &h, &s);
   ASSERT_NE(nullptr, p);
   ASSERT_TRUE(Disk_Create(desc.c_str(), c, h, s, &p->head)) << env.Pending();
   PlainDisk_FreeParams(p);
   DiskInfo *info = Disk_GetInfo(desc.c_str());
   ASSERT_NE(nullptr, info) << env.Pending();
   EXPECT_EQ((uint32_t)DISK_KIND_PLAIN, info->kind);
   EXPECT_EQ(3024u, info->numSectors);
   ASSERT_EQ(1, info->u.plain.numExtents);
   // Only the last suffix is cut from the descriptor name before the extent number and ".dat" are
   // added, so "new.vmdk.pln" gives "new.vmdk1.dat".
   EXPECT_EQ(env.File("new.vmdk1.dat"), info->u.plain.extents[0].fileName);
   EXPECT_EQ(3024u * 512, FileSize(info->u.plain.extents[0].fileName));
   Disk_FreeInfo(info);
}

TEST_F(PlainDiskCreateTest, FileParamsGeometry)
{
   struct Case {
      const char *type;
      uint32_t sectors;
      bool ok;
      // The geometry is rounded up and the extents share its full size. For ide, 4194304 sectors
      // need 4162 cylinders of 1008, or 4195296 sectors, split into two extents of 2097648. An odd
      // total such as 261 * 255 * 63 = 4192965 puts the extra sector in the first extent. For
      // scsi, heads and sectors grow from 64 and 32 to 128 and 32, then to 255 and 63, when the
      // smaller geometry would need more than 1023 cylinders.
      uint32_t c, h, s, extents, firstCount, lastCount;
   } cases[] = {
      {"ide", 4194304, true, 4162, 16, 63, 2, 2097648, 2097648},
      {"ide", 1008, true, 1, 16, 63, 1, 1008, 1008},
      {"ide", 1009, true, 2, 16, 63, 1, 2016, 2016},
      {"scsi", 2048 * 1023, true, 1023, 64, 32, 1, 2048 * 1023, 2048 * 1023},
      {"scsi", 2048 * 1023 + 1, true, 512, 128, 32, 1, 4096 * 512, 4096 * 512},
      {"scsi", 4096 * 1024, true, 262, 255, 63, 2, 2104515, 2104515},
      {"scsi", 4096 * 1023 + 1, true, 261, 255, 63, 2, 2096483, 2096482},
      {"ide", 16 * 4190208 + 1, false, 0, 0, 0, 0, 0, 0},
      {"floppy", 2880, false, 0, 0, 0, 0, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.sectors));
      Msg_Reset();
      uint32_t cyl = 0, heads = 0, secs = 0;
      PlainDiskParams *p =
         PlainDisk_GetFileParams("/x/y.z/disk.pln", c.type, c.sectors, &cyl, &heads, &secs);
      ASSERT_EQ(c.ok, p != nullptr);
      if (p == nullptr) {
         continue;
      }
      EXPECT_EQ(c.c, cyl);
      EXPECT_EQ(c.h, heads);
      EXPECT_EQ(c.s, secs);
      ASSERT_EQ(c.extents, p->numExtents);
      EXPECT_EQ(c.firstCount, p->extents[0].count);
      EXPECT_EQ(c.lastCount, p->extents[p->numExtents - 1].count);
      uint64_t total = 0;
      for (uint32_t i = 0; i < p->numExtents; i++) {
         // Extents must follow each other without a hole: the first starts at 0 and each later one
         // where the previous ended.
         EXPECT_EQ(total, p->extents[i].start);
         total += p->extents[i].count;
         EXPECT_TRUE(p->extents[i].fill && p->extents[i].create && !p->extents[i].readOnly);
      }
      // The sum equals the rounded geometry, not the requested sector count, so the sectors added
      // by rounding are backed by a file too.
      EXPECT_EQ((uint64_t)cyl * heads * secs, total);
      // The dot in the directory "y.z" must stay; only the suffix of the file name itself is
      // replaced.
      EXPECT_EQ("/x/y.z/disk1.dat", std::string(p->extents[0].fileName));
      PlainDisk_FreeParams(p);
   }
}

TEST_F(PlainDiskCreateTest, GapExtents)
{
   struct Part {
      uint32_t start, count;
   };
   struct Case {
      const char *what;
      std::vector<Part> parts;
      bool ok;
      // Gap files are numbered by their place among all extents, not among the gaps, so the second
      // gap of the first case is "d3.dat". It starts at 63 + 500 = 563 and runs to 1000, which
      // makes 437 sectors.
      std::vector<std::pair<std::string, Part>> want; // name suffix ("" a partition)
      // A large gap is no failure: the call succeeds, posts a message and adds no extent for the
      // gap, as with the 2048 sectors in front of the third case.
      bool largeGapPosted;
   } cases[] = {
      {"gaps before and between",
       {{63, 500}, {1000, 100}},
       true,
       {{"d1.dat", {0, 63}}, {"", {63, 500}}, {"d3.dat", {563, 437}}, {"", {1000, 100}}},
       false},
      {"touching partitions", {{0, 10}, {10, 10}}, true, {{"", {0, 10}}, {"", {10, 10}}}, false},
      {"large gap left uncovered", {{2048, 10}}, true, {{"", {2048, 10}}}, true},
      {"overlap", {{0, 10}, {5, 10}}, false, {}, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      env.shown.clear();
      Msg_Reset();
      PlainDiskParams *p = PlainDiskNewParams("ide");
      for (const Part &part : c.parts) {
         PlainDiskExtentParams *x = &p->extents[p->numExtents++];
         // numExtents was already raised two lines up, so the names begin at /dev/sdz1. The name
         // is duplicated because PlainDisk_FreeParams releases it.
         x->fileName = strdup(("/dev/sdz" + std::to_string(p->numExtents)).c_str());
         x->start = part.start;
         x->count = part.count;
      }
      EXPECT_EQ(c.ok, PlainDisk_MakeExtents("/v/d.pln", "/dev/sdz", p) != FALSE);
      if (c.ok) {
         ASSERT_EQ(c.want.size(), p->numExtents);
         for (size_t i = 0; i < c.want.size(); i++) {
            const PlainDiskExtentParams &x = p->extents[i];
            EXPECT_EQ(c.want[i].second.start, x.start) << i;
            EXPECT_EQ(c.want[i].second.count, x.count) << i;
            // A gap extent is a read-only copy from the device, while a partition extent keeps
            // both flags clear.
            bool gap = !c.want[i].first.empty();
            EXPECT_EQ(gap, x.copyFromDevice != 0) << i;
            EXPECT_EQ(gap, x.readOnly != 0) << i;
            if (gap) {
               EXPECT_EQ("/v/" + c.want[i].first, std::string(x.fileName));
               EXPECT_EQ("/dev/sdz", std::string(x.sourceDevice));
            }
         }
      } else {
         EXPECT_NE(std::string::npos, env.Pending().find("Overlapping partitions"));
      }
      EXPECT_EQ(c.largeGapPosted, env.Shown("msg.plaindisk.large_gap"));
      // The parameters still belong to the caller when PlainDisk_MakeExtents fails, so this runs
      // for both outcomes.
      PlainDisk_FreeParams(p);
   }

   /* Sixteen partitions with small gaps run out of extents. */
   PlainDiskParams *p = PlainDiskNewParams("ide");
   for (uint32_t i = 0; i < 16; i++) {
      PlainDiskExtentParams *x = &p->extents[p->numExtents++];
      x->fileName = strdup("/dev/sdz1");
      // The starts are 1, 21, 41 and so on. Each partition has a gap in front, 1 sector for the
      // first and 10 for the others, so 32 extents would be needed where 16 are allowed.
      x->start = 1 + i * 20;
      x->count = 10;
   }
   Msg_Reset();
   EXPECT_FALSE(PlainDisk_MakeExtents("/v/d.pln", "/dev/sdz", p));
   EXPECT_NE(std::string::npos, env.Pending().find("Extent limit exceeded"));
   // Even after the failure the count must stay within the limit, since it tells how many entries
   // of the array are in use.
   EXPECT_LE(p->numExtents, 16u);
   PlainDisk_FreeParams(p);
}

} // namespace
