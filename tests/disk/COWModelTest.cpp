/*
 * Copy-on-write roots and redo logs against a reference model: thousands
 * of random writes (partial grains, whole grains, runs across 2nd-level
 * blocks, all-zero sectors), read back, closed and reopened.  Each case
 * runs with and without the block-map sanity shadow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "DiskTestEnv.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"

namespace {

// 49 cylinders of 16 x 63: four 2nd-level blocks, the last grain partly used.
const uint32_t kCyl = 49, kHeads = 16, kSecs = 63;
// 49 x 16 x 63 = 49392 sectors: three full 2nd-level blocks of 16384 and 240 sectors of a fourth.
// Dividing by 32 leaves 16, so the last grain is half used.
const uint32_t kSectors = kCyl * kHeads * kSecs;

// The expected disk as one flat byte image. It starts as zeros because an unwritten root reads as
// zeros, and copying it takes an independent snapshot.
class Model {
public:
   explicit Model(uint32_t sectors) : data_((size_t)sectors * 512, 0) {}
   uint8_t *
   At(uint32_t s)
   {
      return data_.data() + (size_t)s * 512;
   }
   std::vector<uint8_t> data_;
};

/* One random write: a position and a length that favour grain edges. */
void
RandomWrite(std::mt19937 &rng, Disk *d, Model &m, std::vector<uint8_t> &buf)
{
   uint32_t kind = rng() % 8;
   uint32_t count;
   uint32_t first;
   switch (kind) {
   case 0: // whole grains, aligned
      count = 32 * (1 + rng() % 8);
      // The last start is 1542 x 32 = 49344, so a run of several grains can pass the end of the
      // disk and is trimmed below.
      first = (rng() % (kSectors / 32)) * 32;
      break;
   case 1: // across a 2nd-level block boundary
      count = 1 + rng() % 200;
      // Starts 1 to 100 sectors before sector 16384, 32768 or 49152. A start of 16383 with a count
      // of 2 touches both blocks; a short count may stop before the boundary.
      first = 16384 * (1 + rng() % 3) - 1 - rng() % 100;
      break;
   case 2: // the very end of the disk
      count = 1 + rng() % 40;
      first = kSectors - count;
      break;
   default:
      count = 1 + rng() % 100;
      // This range leaves out the final sector of the disk, which case 2 reaches.
      first = rng() % (kSectors - count);
      break;
   }
   if (first + count > kSectors) {
      count = kSectors - first;
   }
   buf.resize((size_t)count * 512);
   if (rng() % 6 == 0) {
      memset(buf.data(), 0, buf.size()); // zeros, which a root need not store
   } else {
      FillPattern(buf.data(), first, count, rng());
      if (rng() % 4 == 0) {
         // Clears from 0 to count - 1 sectors, so at least the last one keeps its pattern.
         memset(buf.data(), 0, 512 * (rng() % count)); // leading zero sectors
      }
   }
   ASSERT_EQ(d->write(d, first, count, buf.data()), DISKSTATUS_SUCCESS);
   // The model follows only once the disk has accepted the write. A failed ASSERT returns from
   // this helper alone, so a caller that wants to stop must look at HasFatalFailure.
   memcpy(m.At(first), buf.data(), buf.size());
}

void
ExpectEqualToModel(Disk *d, Model &m)
{
   std::vector<uint8_t> buf(1000 * 512);
   // 1000 is no multiple of 32, so many reads begin inside a grain, and the one from 16000 runs
   // across a 2nd-level block boundary. The last read is 392 sectors.
   for (uint32_t s = 0; s < kSectors; s += 1000) {
      uint32_t n = std::min<uint32_t>(1000, kSectors - s);
      ASSERT_EQ(d->read(d, s, n, buf.data()), DISKSTATUS_SUCCESS);
      for (uint32_t i = 0; i < n; i++) {
         ASSERT_EQ(0, memcmp(buf.data() + (size_t)i * 512, m.At(s + i), 512)) << "sector " << s + i;
      }
   }
}

void
RandomReads(std::mt19937 &rng, Disk *d, Model &m, int n)
{
   std::vector<uint8_t> buf;
   for (int i = 0; i < n; i++) {
      uint32_t count = 1 + rng() % 300;
      uint32_t first = rng() % (kSectors - count);
      buf.resize((size_t)count * 512);
      ASSERT_EQ(d->read(d, first, count, buf.data()), DISKSTATUS_SUCCESS);
      ASSERT_EQ(0, memcmp(buf.data(), m.At(first), buf.size())) << first << "+" << count;
   }
}

class COWModel : public ::testing::TestWithParam<bool> {
protected:
   void
   SetUp() override
   {
      // Set before the test body creates or opens a disk, since an open disk already has or lacks
      // its shadow.
      Config_SetBool(GetParam(), "cowdisk.sanity");
   }
   DiskTestEnv env;
};

TEST_P(COWModel, RootTakesRandomWritesAndKeepsThemAcrossReopen)
{
   std::string path = env.File("root.dsk");
   Disk *d = COWDisk_Create(path.c_str(), TRUE, kCyl, kHeads, kSecs, nullptr, 0, "ide");
   ASSERT_NE(d, DISK_PROBE_FAILED);
   Model m(kSectors);
   // A fixed seed makes a failure repeat with the same writes.
   std::mt19937 rng(1234);
   std::vector<uint8_t> buf;
   for (int i = 0; i < 2000; i++) {
      RandomWrite(rng, d, m, buf);
      if (HasFatalFailure()) {
         return;
      }
   }
   RandomReads(rng, d, m, 300);
   ExpectEqualToModel(d, m);
   d->close(d);

   // After the close, the content has to come from the file alone.
   d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr) << env.Pending();
   ExpectEqualToModel(d, m);
   for (int i = 0; i < 1000; i++) {
      RandomWrite(rng, d, m, buf);
      if (HasFatalFailure()) {
         return;
      }
   }
   d->close(d);
   EXPECT_EQ(ReadWord(path, COWHDR_SAVEDGEN), ReadWord(path, COWHDR_GENERATION));
   // Without a reservation the closed file ends exactly at the first free sector.
   EXPECT_EQ((uint64_t)ReadWord(path, COWHDR_FREESECTOR) * 512, FileSize(path));

   d = Disk_Open(path.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr) << env.Pending();
   // A read-only open leaves the write pointer null, so callers must not call it unchecked.
   EXPECT_EQ(d->write, nullptr);
   ExpectEqualToModel(d, m);
   d->close(d);
}

TEST_P(COWModel, RedoLogOverRootTakesRandomWritesAndLeavesTheRootAlone)
{
   std::string root = env.File("base.dsk");
   std::string redo = env.File("base.dsk.REDO");
   Disk *d = COWDisk_Create(root.c_str(), TRUE, kCyl, kHeads, kSecs, nullptr, 0, "scsi");
   ASSERT_NE(d, DISK_PROBE_FAILED);
   Model base(kSectors);
   std::mt19937 rng(99);
   std::vector<uint8_t> buf;
   for (int i = 0; i < 600; i++) {
      RandomWrite(rng, d, base, buf);
   }
   d->close(d);

   ASSERT_TRUE(Disk_CreateRedoLog(redo.c_str(), root.c_str(), 0)) << env.Pending();
   // A new log shows its parent's content, so the model begins as a copy; base stays unchanged for
   // the final look at the root.
   Model m = base;
   d = Disk_Open(redo.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(d, nullptr) << env.Pending();
   ASSERT_NE(d->parent, nullptr);
   ExpectEqualToModel(d, m);
   // Zero writes matter here too: over a nonzero parent they must hide the old data, which a log
   // that dropped them would show again.
   for (int i = 0; i < 2000; i++) {
      RandomWrite(rng, d, m, buf);
      if (HasFatalFailure()) {
         return;
      }
   }
   RandomReads(rng, d, m, 300);
   ExpectEqualToModel(d, m);
   d->close(d);

   d = Disk_Open(redo.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(d, nullptr) << env.Pending();
   ExpectEqualToModel(d, m);
   for (int i = 0; i < 500; i++) {
      RandomWrite(rng, d, m, buf);
   }
   d->close(d);

   d = Disk_Open(redo.c_str(), FALSE, FALSE, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(d, nullptr) << env.Pending();
   ExpectEqualToModel(d, m);
   d->close(d);

   d = Disk_Open(root.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr) << env.Pending();
   ExpectEqualToModel(d, base);
   d->close(d);
}

INSTANTIATE_TEST_SUITE_P(Sanity, COWModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                            return i.param ? "SanityOn" : "SanityOff";
                         });

} // namespace
