/*
 * Copy-on-write disks at their edges: what reaches the parent, what the
 * file holds after zero writes, generation and clean-close rules, damaged
 * files and maps, and the size limits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "DiskTestEnv.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Msg.h"

namespace {

// Checks copy-on-write disk files by writing through the Disk interface and then looking at the
// raw file: its length, its header words and its map entries. The parent of a redo log is often an
// in-memory disk that records its reads and can be told to fail them. An empty file takes 5
// sectors, 4 of header and 1 of root table; the first write to a new region adds a 4-sector map
// block and a 32-sector grain. Both roots and in-memory parents have 40320 sectors, 40 * 16 * 63.
const uint32_t kParentSectors = 16 * 63 * 40;

// Holds the message environment, the in-memory parent and the paths of the files last made. The
// tests need the paths to inspect or damage a file behind the disk's back.
class COWEdge : public ::testing::Test {
protected:
   /* A redo log at "redo.dsk" over an in-memory parent. */
   Disk *
   NewChild(uint32_t reserveKB = 0)
   {
      Disk *parent = MemDisk_New(&mem, "mem-parent", kParentSectors, 77);
      redo = env.File("redo.dsk");
      // The geometry is passed as zeros because a redo log goes by its parent's.
      Disk *d = COWDisk_Create(redo.c_str(), FALSE, 0, 0, 0, parent, reserveKB, "redo");
      EXPECT_NE(d, DISK_PROBE_FAILED) << env.Pending();
      return d;
   }
   Disk *
   NewRoot(const std::string &name)
   {
      // Each call replaces the remembered path, so the raw checks always look at the newest root.
      root = env.File(name);
      Disk *d = COWDisk_Create(root.c_str(), TRUE, 40, 16, 63, nullptr, 0, "ide");
      EXPECT_NE(d, DISK_PROBE_FAILED) << env.Pending();
      return d;
   }
   DiskTestEnv env;
   MemDisk mem;
   std::string redo;
   std::string root;
};

TEST_F(COWEdge, ZeroSectorsOnARootAllocateNothing)
{
   Disk *d = NewRoot("root.dsk");
   uint64_t before = FileSize(root);
   std::vector<uint8_t> zero(512 * 100, 0);
   // An unmapped grain of a root reads as zeros already, so writing zeros to it needs no space.
   EXPECT_EQ(d->write(d, 5, 100, zero.data()), DISKSTATUS_SUCCESS);
   EXPECT_FALSE(COWDisk_IsAllocated(d, 5));
   d->close(d);
   EXPECT_EQ(FileSize(root), before);
}

TEST_F(COWEdge, ZeroSectorOnAChildTakesTheParentGrain)
{
   Disk *d = NewChild();
   std::vector<uint8_t> zero(512, 0);
   // Unlike on a root, the zeros must be stored, or the parent's data would show through. Sector
   // 40 lies in the grain 32 to 63, and the other 31 sectors are copied from the parent.
   ASSERT_EQ(d->write(d, 40, 1, zero.data()), DISKSTATUS_SUCCESS);
   EXPECT_TRUE(COWDisk_IsAllocated(d, 32));
   EXPECT_TRUE(COWDisk_IsAllocated(d, 63));
   EXPECT_FALSE(COWDisk_IsAllocated(d, 64));
   // 5 sectors of empty file, 4 of map block and 32 of grain make 41 sectors, or 20992 bytes.
   EXPECT_EQ(FileSize(redo), (uint64_t)(5 + 4 + 32) * 512);

   mem.failReads = true; // the grain is now the child's own
   std::vector<uint8_t> got(32 * 512);
   ASSERT_EQ(d->read(d, 32, 32, got.data()), DISKSTATUS_SUCCESS);
   std::vector<uint8_t> want(mem.data.begin() + 32 * 512, mem.data.begin() + 64 * 512);
   // Sector 40 is the ninth of its grain, at offset 8.
   memset(want.data() + 8 * 512, 0, 512);
   EXPECT_EQ(got, want);
   d->close(d);
}

TEST_F(COWEdge, UnmappedRunGoesToTheParentInOneCall)
{
   Disk *d = NewChild();
   std::vector<uint8_t> buf(32 * 512, 0xAB);
   ASSERT_EQ(d->write(d, 32, 32, buf.data()), DISKSTATUS_SUCCESS);
   EXPECT_EQ(mem.reads, 0) << "a whole-grain write needs nothing from the parent";

   std::vector<uint8_t> got(40 * 512);
   // Sectors 24 to 31 are unmapped and 32 to 63 are the child's own, so the read splits at 32 and
   // the parent sees one call for 8 sectors.
   ASSERT_EQ(d->read(d, 24, 40, got.data()), DISKSTATUS_SUCCESS);
   ASSERT_EQ(mem.readRanges.size(), 1u);
   EXPECT_EQ(mem.readRanges[0], std::make_pair(24u, 8u));
   EXPECT_EQ(0, memcmp(got.data(), mem.data.data() + 24 * 512, 8 * 512));
   EXPECT_EQ(0, memcmp(got.data() + 8 * 512, buf.data(), 32 * 512));
   d->close(d);
}

TEST_F(COWEdge, FailedParentReadFailsTheWriteAndAllocatesNothing)
{
   Disk *d = NewChild();
   uint64_t before = FileSize(redo);
   mem.failReads = true;
   std::vector<uint8_t> buf(4 * 512, 0x5A);
   // Sectors 100 to 103 fill only part of the grain 96 to 127, so the write needs the parent. Its
   // read must succeed before anything is allocated; a grain mapped earlier would hide the
   // parent's data behind incomplete contents.
   EXPECT_NE(d->write(d, 100, 4, buf.data()), DISKSTATUS_SUCCESS);
   EXPECT_FALSE(COWDisk_IsAllocated(d, 100));
   EXPECT_EQ(FileSize(redo), before);

   mem.failReads = false;
   std::vector<uint8_t> got(4 * 512);
   ASSERT_EQ(d->read(d, 100, 4, got.data()), DISKSTATUS_SUCCESS);
   EXPECT_EQ(0, memcmp(got.data(), mem.data.data() + 100 * 512, got.size()));
   d->close(d);
}

TEST_F(COWEdge, FirstWriteAfterOpenReplacesTheGenerationOnce)
{
   Disk *d = NewRoot("gen.dsk");
   d->close(d);
   uint32_t gen0 = ReadWord(root, COWHDR_GENERATION);

   d = Disk_Open(root.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   std::vector<uint8_t> buf(512, 1);
   ASSERT_EQ(d->write(d, 0, 1, buf.data()), DISKSTATUS_SUCCESS);
   uint32_t gen1 = ReadWord(root, COWHDR_GENERATION);
   EXPECT_EQ(gen1, d->generation);
   // Sector 9000 lies in another grain and so allocates again, yet the generation stays as the
   // first write left it.
   ASSERT_EQ(d->write(d, 9000, 1, buf.data()), DISKSTATUS_SUCCESS);
   EXPECT_EQ(ReadWord(root, COWHDR_GENERATION), gen1);
   EXPECT_NE(ReadWord(root, COWHDR_SAVEDGEN), gen1) << "dirty while open";
   d->close(d);
   // The close copies the generation into the saved word; the two being equal marks the file as
   // cleanly closed.
   EXPECT_EQ(ReadWord(root, COWHDR_SAVEDGEN), gen1);
   (void)gen0;
}

TEST_F(COWEdge, ReadOnlyAndNonpersistentClosesLeaveTheHeaderAlone)
{
   Disk *d = NewRoot("modes.dsk");
   d->close(d);
   std::vector<uint8_t> buf(512, 3);

   // Dirty the file in nonpersistent mode: the close does not mark it clean.
   d = Disk_Open(root.c_str(), TRUE, TRUE, FALSE, DISK_MODE_NONPERSISTENT);
   ASSERT_NE(d, nullptr);
   ASSERT_EQ(d->write(d, 0, 1, buf.data()), DISKSTATUS_SUCCESS);
   d->close(d);
   uint32_t saved = ReadWord(root, COWHDR_SAVEDGEN);
   uint32_t freeSector = ReadWord(root, COWHDR_FREESECTOR);
   EXPECT_NE(saved, ReadWord(root, COWHDR_GENERATION));
   // The write allocated space, but the header still gives 5, the first free sector of an empty
   // file, because this close does not update it.
   EXPECT_EQ(freeSector, 5u);

   // A read-only open accepts the unclean file and its close repairs nothing.
   d = Disk_Open(root.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   d->close(d);
   EXPECT_EQ(ReadWord(root, COWHDR_SAVEDGEN), saved);
   EXPECT_EQ(ReadWord(root, COWHDR_FREESECTOR), freeSector);
}

TEST_F(COWEdge, FileLengthRemainders)
{
   struct {
      int extra;
      bool warned;
   } cases[] = {{0, false}, {1, false}, {2, true}};
   // 2560 bytes are the 5 sectors of an empty disk. One byte over a whole sector passes silently
   // and two bring a warning, but the disk opens in all three cases.
   for (const auto &c : cases) {
      Disk *d = NewRoot("len" + std::to_string(c.extra) + ".dsk");
      d->close(d);
      ASSERT_EQ(truncate(root.c_str(), 2560 + c.extra), 0);
      DiskTestEnv::shown.clear();
      d = Disk_Open(root.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
      ASSERT_NE(d, nullptr) << env.Pending();
      EXPECT_EQ(env.Shown("msg.cowdisk.badFileLen"), c.warned) << c.extra;
      d->close(d);
   }
}

TEST_F(COWEdge, RefusedHeaders)
{
   struct {
      const char *what;
      uint32_t offset;
      uint32_t value;
      const char *message;
   } cases[] = {
      {"version", COWHDR_VERSION, 2, "Unsupported version"},
      {"grain", COWHDR_GRAIN, 16, "block map layout"},
      {"grain zero", COWHDR_GRAIN, 0, "block map layout"},
      {"map offset", COWHDR_ROOTOFFSET, 0, "block map layout"},
      {"root entries", COWHDR_NUMROOTENTRIES, 9, "root entries mismatch"},
      {"geometry", COWHDR_HEADS, 15, "does not match geometry"},
   };
   // Each round damages one header word of an otherwise good file, so the message must come from
   // that word. With 15 heads, for example, the geometry gives 40 * 15 * 63 = 37800 sectors
   // instead of 40320.
   for (const auto &c : cases) {
      Disk *d = NewRoot(std::string("bad-") + c.what + ".dsk");
      d->close(d);
      WriteWord(root, c.offset, c.value);
      Msg_Reset();
      EXPECT_EQ(Disk_Open(root.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT), nullptr)
         << c.what;
      EXPECT_NE(env.Pending().find(c.message), std::string::npos)
         << c.what << ": " << env.Pending();
   }
}

TEST_F(COWEdge, NotACOWFile)
{
   std::string path = env.File("short");
   int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
   ASSERT_EQ(write(fd, "COWD", 4), 4);
   close(fd);
   // Too short for a header, the file is reported as belonging to another format and not as a
   // failure, although it starts with COWD.
   EXPECT_EQ(COWDisk_Open(path.c_str(), FALSE, nullptr, FALSE, 0), DISK_PROBE_NOT_MINE);
   ASSERT_EQ(truncate(path.c_str(), 4096), 0);
   WriteWord(path, 0, 0x12345678);
   EXPECT_EQ(COWDisk_Open(path.c_str(), FALSE, nullptr, FALSE, 0), DISK_PROBE_NOT_MINE);
}

TEST_F(COWEdge, RedoLogNamingItselfAsParentIsRefused)
{
   MemDisk self;
   std::string path = env.File("self.REDO");
   // The parent carries the redo log's own path as its name, so the header will point back at its
   // own file. Creation allows this; the open by name must stop it.
   Disk *parent = MemDisk_New(&self, path.c_str(), kParentSectors, 5);
   Disk *d = COWDisk_Create(path.c_str(), FALSE, 0, 0, 0, parent, 0, "redo");
   ASSERT_NE(d, DISK_PROBE_FAILED);
   d->close(d);
   Msg_Reset();
   EXPECT_EQ(Disk_Open(path.c_str(), FALSE, FALSE, FALSE, DISK_MODE_UNDOABLE), nullptr);
   EXPECT_NE(env.Pending().find("same name as its parent"), std::string::npos);
}

TEST_F(COWEdge, WritingTheParentInvalidatesItsRedoLogs)
{
   Disk *d = NewRoot("parent.dsk");
   d->close(d);
   std::string child = env.File("parent.dsk.REDO");
   ASSERT_TRUE(Disk_CreateRedoLog(child.c_str(), root.c_str(), 0));
   // The count leaves out the header and root table, so a fresh log has 0 sectors; one written
   // sector makes it 4 + 32.
   EXPECT_EQ(COWDisk_RedoLogSectors(child.c_str()), 0);

   d = Disk_Open(child.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(d, nullptr) << env.Pending();
   std::vector<uint8_t> buf(512, 9);
   ASSERT_EQ(d->write(d, 0, 1, buf.data()), DISKSTATUS_SUCCESS);
   d->close(d);
   EXPECT_EQ(COWDisk_RedoLogSectors(child.c_str()), 4 + 32);

   d = Disk_Open(root.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   // This write gives the parent a new generation, which no longer matches the one its redo log
   // was made against. Reading the log over the changed parent would mix two states of the disk.
   ASSERT_EQ(d->write(d, 1, 1, buf.data()), DISKSTATUS_SUCCESS);
   d->close(d);

   Msg_Reset();
   EXPECT_EQ(Disk_Open(child.c_str(), FALSE, FALSE, FALSE, DISK_MODE_UNDOABLE), nullptr);
   EXPECT_NE(env.Pending().find("Disk version mismatch"), std::string::npos);
}

TEST_F(COWEdge, InfoOfRootAndChild)
{
   Disk *d = NewRoot("info.dsk");
   std::vector<uint8_t> buf(512, 1);
   d->write(d, 0, 1, buf.data());
   d->close(d);
   std::string child = env.File("info.dsk.REDO");
   ASSERT_TRUE(Disk_CreateRedoLog(child.c_str(), root.c_str(), 0));

   DiskInfo *ri = Disk_GetInfo(root.c_str());
   ASSERT_NE(ri, nullptr);
   EXPECT_EQ(ri->kind, (uint32_t)DISK_KIND_COW);
   EXPECT_TRUE(ri->isRoot);
   EXPECT_EQ(ri->numSectors, 40u * 16 * 63);
   EXPECT_EQ(ri->geo.heads, 16u);
   EXPECT_EQ(ri->u.cow.parentName, nullptr);
   // 4 sectors of map block and 32 of grain; the 5 fixed sectors are not counted.
   EXPECT_EQ(ri->u.cow.usedSectors, 36u);
   EXPECT_STREQ(ri->driveType, "ide");

   DiskInfo *ci = Disk_GetInfo(child.c_str());
   ASSERT_NE(ci, nullptr);
   EXPECT_FALSE(ci->isRoot);
   EXPECT_STREQ(ci->u.cow.parentName, root.c_str());
   EXPECT_EQ(ci->geo.sectors, 63u);
   EXPECT_EQ(ci->u.cow.usedSectors, 0u);
   EXPECT_STREQ(ci->driveType, "ide") << "the parent's drive type";
   Disk_FreeInfo(ri);
   Disk_FreeInfo(ci);
}

/* Damaged maps: entries that point into the header, the table or past the file. */
TEST_F(COWEdge, MapEntriesOutsideTheirPlaceStopTheProgram)
{
   struct {
      const char *what;
      uint64_t offset;
      uint32_t value;
   } cases[] = {
      {"root entry into the header", 4 * 512, 1},
      {"root entry past the file", 4 * 512, 100000},
      {"grain entry into its own block", 5 * 512, 6},
      {"grain entry past the file", 5 * 512, 90000},
   };
   // After one write the file has 41 sectors: the map block at 5 to 8 and the grain at 9 to 40.
   // The first root entry sits at the start of sector 4 and the first grain entry at the start of
   // sector 5. The values 1 and 6 point into the header and the map block, the other two beyond
   // the end.
   for (const auto &c : cases) {
      Disk *d = NewRoot(std::string("map-") + std::to_string(c.value) + ".dsk");
      std::vector<uint8_t> buf(512, 0x11);
      ASSERT_EQ(d->write(d, 0, 1, buf.data()), DISKSTATUS_SUCCESS);
      d->close(d);
      WriteWord(root, c.offset, c.value);
      d = Disk_Open(root.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
      ASSERT_NE(d, nullptr) << c.what;
      // The death check runs the call in a child process, so the disk stays open here for the read
      // check and the close.
      EXPECT_DEATH(d->write(d, 0, 1, buf.data()), "BUG F\\(506\\)") << c.what;
      EXPECT_DEATH(d->read(d, 0, 1, buf.data()), "BUG F\\(506\\)") << c.what;
      d->close(d);
   }
}

TEST_F(COWEdge, FileNeverReachesTwoGigabytes)
{
   Disk *d = NewChild();
   d->close(d);
   // Grow the file (sparsely) to just below the limit, as if it were nearly full.
   uint64_t len = (uint64_t)COWDISK_MAX_FILE_SECTORS * 512 - 20 * 512;
   ASSERT_EQ(truncate(redo.c_str(), (off_t)len), 0);
   Disk *parent = MemDisk_New(&mem, "mem-parent", kParentSectors, 77);
   Config_SetBool(TRUE, "cowdisk.noSpaceSizeChecks");
   d = COWDisk_Open(redo.c_str(), TRUE, parent, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(d, DISK_PROBE_FAILED) << env.Pending();
   ASSERT_NE(d, DISK_PROBE_NOT_MINE);
   std::vector<uint8_t> buf(512, 0x22);
   // Queued beforehand, because the question is asked inside the child process of the death check.
   env.Answer(1); // Abort
   EXPECT_DEATH(d->write(d, 0, 1, buf.data()), "Exiting because of failed disk operation");
   EXPECT_EQ(FileSize(redo), len);

   // A file already past the limit is not opened.
   d->close(d);
   // 40 more sectors put the length 20 sectors above the limit.
   ASSERT_EQ(truncate(redo.c_str(), (off_t)(len + 40 * 512)), 0);
   parent = MemDisk_New(&mem, "mem-parent", kParentSectors, 77);
   Msg_Reset();
   EXPECT_EQ(COWDisk_Open(redo.c_str(), TRUE, parent, FALSE, DISK_MODE_UNDOABLE),
             DISK_PROBE_FAILED);
   // The failed open did not take over the parent, so the test closes it.
   parent->close(parent);
}

TEST_F(COWEdge, RedoLogLimitAboveFourGigabytesDoesNotWrap)
{
   // 4096 MB times 2^20 is 0 in 32 bits: every allocation would end the session.
   Config_SetLong(4096, "cowdisk.maxRedoLogSizeInMB");
   Disk *d = NewChild();
   std::vector<uint8_t> buf(512, 0x33);
   EXPECT_EQ(d->write(d, 0, 1, buf.data()), DISKSTATUS_SUCCESS);
   EXPECT_FALSE(env.Shown("limitExceeded"));
   d->close(d);
}

TEST_F(COWEdge, IteratorVisitsGrainsInFileOrder)
{
   Disk *d = NewRoot("iter.dsk");
   std::vector<uint8_t> buf(512, 1);
   uint32_t order[] = {20000, 64, 0, 9000};
   for (uint32_t s : order) {
      ASSERT_EQ(d->write(d, s, 1, buf.data()), DISKSTATUS_SUCCESS);
   }
   COWDiskIterator *it;
   ASSERT_TRUE(COWDisk_CreateIterator(d, &it));
   EXPECT_EQ(COWDisk_IteratorCount(it), 4u);
   // The order is that of allocation, not of sector numbers. Each entry is the start of a grain:
   // 9000 / 32 is 281 whole grains, and 281 * 32 = 8992.
   uint32_t want[] = {20000, 64, 0, 8992};
   // The second pass shows that a reset starts again at the first grain after the end was reached.
   for (int pass = 0; pass < 2; pass++) {
      for (uint32_t w : want) {
         uint32_t first, count;
         ASSERT_TRUE(COWDisk_IteratorNext(d, it, &first, &count));
         EXPECT_EQ(first, w);
         EXPECT_EQ(count, 32u);
      }
      uint32_t first, count;
      EXPECT_FALSE(COWDisk_IteratorNext(d, it, &first, &count));
      COWDisk_IteratorReset(it);
   }
   COWDisk_FreeIterator(it);
   d->close(d);
}

} // namespace
