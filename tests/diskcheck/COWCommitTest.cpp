/*
 * Commit of redo logs into their parents, checked against a model of the
 * disk's contents, and shrinking of root disks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/COWDisk.h"
#include "lib/disk/COWDiskCheck.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

/* What a disk should hold: its sectors as bytes. */
struct Model {
   std::vector<uint8_t> bytes;
   // Sectors that nobody writes stay zero in the model, because a new disk without a parent has to
   // read as zeros there. The cast to size_t makes the multiplication by 512 run in size_t and not
   // in 32 bits.
   explicit Model(uint32_t sectors) : bytes((size_t)sectors * 512, 0) {}
   uint8_t *
   At(uint32_t s)
   {
      return bytes.data() + (size_t)s * 512;
   }
};

/* Writes count sectors of a pattern at first through the disk and the model. */
void
WriteBoth(Disk *d, Model &m, uint32_t first, uint32_t count, uint32_t seed)
{
   // A failed ASSERT returns from this helper and not from the test that called it. The model is
   // therefore changed after the disk has accepted the write, so that the two stay in step.
   std::vector<uint8_t> buf((size_t)count * 512);
   FillPattern(buf.data(), first, count, seed);
   ASSERT_EQ(d->write(d, first, count, buf.data()), (DiskStatus)DISKSTATUS_SUCCESS);
   memcpy(m.At(first), buf.data(), buf.size());
}

// The zeros go through write like other data. In a redo log they have to hide what the parent
// holds at the same sectors, whereas sectors left unwritten would let the parent show through.
void
ZeroBoth(Disk *d, Model &m, uint32_t first, uint32_t count)
{
   std::vector<uint8_t> buf((size_t)count * 512, 0);
   ASSERT_EQ(d->write(d, first, count, buf.data()), (DiskStatus)DISKSTATUS_SUCCESS);
   memset(m.At(first), 0, buf.size());
}

// Opens the disk afresh by name, so the comparison sees what reached the files and not the state
// of an earlier handle. Callers close their own handles first. Given a redo log, it checks the log
// as laid over its parent.
void
ExpectContent(const std::string &path, const Model &m)
{
   Disk *d = Disk_Open(path.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr) << Msg_GetPending();
   // The sizes have to match before the loop below, which walks both buffers with one index.
   ASSERT_EQ((size_t)d->numSectors * 512, m.bytes.size());
   std::vector<uint8_t> buf(m.bytes.size());
   ASSERT_EQ(d->read(d, 0, d->numSectors, buf.data()), (DiskStatus)DISKSTATUS_SUCCESS);
   d->close(d);
   for (size_t s = 0; s < buf.size() / 512; s++) {
      // Comparing one sector at a time lets the failure message name the first sector that
      // differs.
      ASSERT_EQ(memcmp(buf.data() + s * 512, m.bytes.data() + s * 512, 512), 0)
         << path << ": sector " << s;
   }
}

/* Geometries: a size of whole grains, and one whose last grain is partial. */
struct Geometry {
   const char *name;
   uint32_t c, h, s;
};
// With grains of 32 sectors, 20 * 16 * 64 = 20480 sectors make exactly 640 grains. 17 * 4 * 17 =
// 1156 sectors make 36 grains and 4 sectors over, so the last grain starts at 1152 and is cut
// short by the end of the disk.
const Geometry kGeometries[] = {{"whole grains", 20, 16, 64}, {"partial last grain", 17, 4, 17}};

class COWCommit : public ::testing::Test {
protected:
   /* A root disk with data and a redo log with its own writes over it. */
   void
   MakePair(const Geometry &g, Model &m)
   {
      // The sector count per track is part of the name, so a test that calls MakePair for both
      // geometries gets separate files, base-64.dsk and base-17.dsk.
      base = env.File(std::string("base-") + std::to_string(g.s) + ".dsk");
      redo = base + ".REDO";
      DiskCreateParams p = {DISK_KIND_COW, 0, "ide"};
      ASSERT_TRUE(Disk_Create(base.c_str(), g.c, g.h, g.s, &p)) << Msg_GetPending();
      Disk *d = Disk_Open(base.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
      ASSERT_NE(d, nullptr);
      uint32_t n = d->numSectors;
      // These writes leave the parent with grains 0 and 1, some grains in the middle and the last
      // one. With n = 1156 the final write covers sectors 1153 to 1155, inside the partial grain.
      WriteBoth(d, m, 0, 40, 1);
      WriteBoth(d, m, n / 2, 64, 2);
      WriteBoth(d, m, n - 3, 3, 3);
      d->close(d);

      ASSERT_TRUE(Disk_CreateRedoLog(redo.c_str(), base.c_str(), 0)) << Msg_GetPending();
      d = Disk_Open(redo.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
      ASSERT_NE(d, nullptr) << Msg_GetPending();
      // The log's writes go into the same model as the parent's, later ones replacing earlier
      // ones. The model thus describes the log over its parent before the commit, and the parent
      // alone after it.
      WriteBoth(d, m, 5, 2, 10);     // inside a grain the parent has
      WriteBoth(d, m, 100, 70, 11);  // grains the parent does not have
      ZeroBoth(d, m, n / 2 + 8, 8);  // zeros over parent data
      WriteBoth(d, m, n - 1, 1, 12); // the very last sector
      // The write covers sectors 16380 to 16389, and a 2nd-level block maps 16384 sectors (512
      // grains of 32). The disk of 20480 sectors is large enough for it, while the one of 1156
      // sectors skips this step.
      if (n > 16384 + 6) {
         WriteBoth(d, m, 16384 - 4, 10, 13); // across a 2nd-level block
      }
      d->close(d);
   }

   DiskTestEnv env;
   std::string base, redo;
};

TEST_F(COWCommit, ParentEqualsTheModelAfterCommit)
{
   for (const Geometry &g : kGeometries) {
      SCOPED_TRACE(g.name);
      Model m(g.c * g.h * g.s);
      MakePair(g, m);
      // The parent is opened by hand and passed to COWDisk_Open, which gives the test a child
      // handle to call COWDisk_Commit on directly, without the redo log policy and its question.
      Disk *parent = Disk_Open(base.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
      ASSERT_NE(parent, nullptr);
      Disk *child = COWDisk_Open(redo.c_str(), TRUE, parent, FALSE, DISK_MODE_UNDOABLE);
      // Opening can fail in two ways, with DISK_PROBE_FAILED or with a null pointer, so both are
      // ruled out before the handle is used.
      ASSERT_NE(child, DISK_PROBE_FAILED) << Msg_GetPending();
      ASSERT_NE(child, nullptr);
      EXPECT_TRUE(COWDisk_Commit(child)) << Msg_GetPending();
      child->close(child); // closes the parent too
      ExpectContent(base, m);
      // The log still matches its parent, as it must when a commit stops halfway.
      ExpectContent(redo, m);
   }
}

TEST_F(COWCommit, CommitAnswerOfTheRedoPolicyCommitsAndRemovesTheLog)
{
   // The geometry with the partial last grain also takes the commit through the policy code up to
   // the end of the disk.
   const Geometry &g = kGeometries[1];
   Model m(g.c * g.h * g.s);
   MakePair(g, m);
   env.Answer(0); // Commit
   // Disk_CheckRedoLog takes the address of the name pointer, so it gets a heap copy that belongs
   // to the test, which frees whatever the pointer holds afterwards.
   char *name = strdup(base.c_str());
   char redoName[1024] = "";
   DiskMode mode = DISK_MODE_UNDOABLE;
   EXPECT_TRUE(Disk_CheckRedoLog(&name, redoName, sizeof redoName, &mode, FALSE, TRUE))
      << Msg_GetPending();
   free(name);
   // With the log gone, the base file has to hold the whole model by itself, which the next check
   // reads back.
   EXPECT_FALSE(File_Exists(redo.c_str()));
   ExpectContent(base, m);
}

TEST_F(COWCommit, CommitCutShortByACrashCanBeDoneAgain)
{
   const Geometry &g = kGeometries[0];
   Model m(g.c * g.h * g.s);
   MakePair(g, m);
   // Read while the disk is closed and before the commit opens it for writing. Putting this value
   // back later makes the header look as it would if the closing update had not happened.
   uint32_t savedBefore = ReadWord(base, COWHDR_SAVEDGEN);
   Disk *parent = Disk_Open(base.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(parent, nullptr);
   Disk *child = COWDisk_Open(redo.c_str(), TRUE, parent, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(child, DISK_PROBE_FAILED);
   ASSERT_NE(child, nullptr);
   EXPECT_TRUE(COWDisk_Commit(child));
   child->close(child);
   // As if the program had ended before the parent was closed: dirty, redo log kept.
   WriteWord(base, COWHDR_SAVEDGEN, savedBefore);

   env.Answer(0); // Commit again at the next power-on; the parent is checked first
   char *name = strdup(base.c_str());
   char redoName[1024] = "";
   DiskMode mode = DISK_MODE_UNDOABLE;
   // The second commit copies sectors that the parent already holds from the first one. Repeating
   // it must change nothing in the content, and this is what makes an interrupted commit
   // recoverable while the log exists.
   EXPECT_TRUE(Disk_CheckRedoLog(&name, redoName, sizeof redoName, &mode, FALSE, TRUE))
      << Msg_GetPending();
   free(name);
   EXPECT_FALSE(File_Exists(redo.c_str()));
   ExpectContent(base, m);
}

/* A parent in memory whose writes the test controls. */
struct FakeParent {
   MemDisk md;
   // A half-open range: protectFirst is included and protectEnd is not. The defaults 0 and 0
   // protect nothing, since no sector number is below 0.
   uint32_t protectFirst = 0, protectEnd = 0; // write-protected sectors
   int writesBeforeFailure = -1;              // -1: never fails
   // Counts calls while writesBeforeFailure is 0 or more. At -1 the condition in FakeWrite stops
   // before the increment and the count stays put.
   int writes = 0;
};
// FakeWrite gets a Disk and no context of its own, so it finds the test's FakeParent through this
// pointer. SetUp has to set it before a write can reach the parent.
FakeParent *gFake;

DiskStatus
FakeWrite(Disk *, uint32_t first, uint32_t count, void *buf)
{
   FakeParent *f = gFake;
   // With writesBeforeFailure = 2, the first two calls see counts 0 and 1 and go on. The third
   // sees 2 and fails, which leaves writes at 3. Later calls would fail too.
   if (f->writesBeforeFailure >= 0 && f->writes++ >= f->writesBeforeFailure) {
      return DISKSTATUS_WRITE_ERROR;
   }
   // One protected sector inside the range refuses the whole write, and nothing is copied. For
   // sectors 64 to 95 with 95 protected, 64 < 96 and 96 > 95 hold, so the commit has to try
   // smaller pieces to get the other 31 sectors through.
   if (first < f->protectEnd && first + count > f->protectFirst) {
      return DISKSTATUS_WRITE_PROTECTED;
   }
   memcpy(f->md.data.data() + (size_t)first * 512, buf, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

class COWCommitFake : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      gFake = &fake;
      parentName = env.File("parent.img");
      Disk *parent = MemDisk_New(&fake.md, parentName.c_str(), kSectors, 77);
      // Replaced after MemDisk_New has filled in the disk, so the remaining operations are still
      // those of the memory disk.
      parent->write = FakeWrite;
      // A copy of the parent before a commit has touched it. The tests use it to tell which
      // sectors were skipped and to put the parent back.
      original = fake.md.data;
      redo = env.File("parent.img.REDO");
      Disk *child = COWDisk_Create(redo.c_str(), FALSE, 0, 0, 0, parent, 0, "redo");
      ASSERT_NE(child, DISK_PROBE_FAILED) << Msg_GetPending();
      model = fake.md.data;
      // The first three ranges start on grain boundaries. The one at 1000 does not: it runs from
      // 1000 to 1031 and so fills parts of the two grains that start at 992 and 1024.
      for (uint32_t first : {0u, 64u, 320u, 1000u}) {
         std::vector<uint8_t> buf(32 * 512);
         FillPattern(buf.data(), first, 32, 5);
         ASSERT_EQ(child->write(child, first, 32, buf.data()), (DiskStatus)DISKSTATUS_SUCCESS);
         memcpy(model.data() + (size_t)first * 512, buf.data(), buf.size());
      }
      disk = child;
   }
   void
   TearDown() override
   {
      if (disk != nullptr) {
         // Closing the child closes the parent as well. gFake is cleared afterwards, so that a
         // write made during the close would still find its FakeParent.
         disk->close(disk);
      }
      gFake = nullptr;
   }

   static const uint32_t kSectors = 2048;
   DiskTestEnv env;
   FakeParent fake;
   std::string parentName, redo;
   std::vector<uint8_t> original, model;
   Disk *disk = nullptr;
};

TEST_F(COWCommitFake, WriteProtectedSectorsAreSkippedAndTheRestCommitted)
{
   // The last sector of the grain at 64, and the first two of the grain at 320.
   fake.protectFirst = 95;
   fake.protectEnd = 96;
   // Write protection does not count as a failure: the commit reports success, and sector 95 is
   // the one place where the parent keeps its original bytes.
   EXPECT_TRUE(COWDisk_Commit(disk)) << Msg_GetPending();
   std::vector<uint8_t> want = model;
   memcpy(want.data() + 95 * 512, original.data() + 95 * 512, 512);
   EXPECT_TRUE(fake.md.data == want);

   // The parent is put back and the same log committed a second time, which works because a commit
   // leaves the log's data in place. This time the protected sectors stand at the start of a
   // grain.
   fake.md.data = original;
   fake.protectFirst = 320;
   fake.protectEnd = 322;
   EXPECT_TRUE(COWDisk_Commit(disk)) << Msg_GetPending();
   want = model;
   memcpy(want.data() + 320 * 512, original.data() + 320 * 512, 2 * 512);
   EXPECT_TRUE(fake.md.data == want);
}

TEST_F(COWCommitFake, FailedWriteStopsTheCommitWithAMessage)
{
   fake.writesBeforeFailure = 2;
   Msg_Reset();
   EXPECT_FALSE(COWDisk_Commit(disk));
   EXPECT_NE(std::string(Msg_GetPending()).find("Failed to write sectors"), std::string::npos)
      << Msg_GetPending();
   // Two writes that succeeded and the one that failed. A higher count would mean that the commit
   // went on after the error.
   EXPECT_EQ(fake.writes, 3);
   // The redo log still holds everything.
   std::vector<uint8_t> buf(kSectors * 512);
   // The parent is now partly updated, yet reading through the log still gives the model, because
   // the log's own sectors take precedence over the parent's.
   ASSERT_EQ(disk->read(disk, 0, kSectors, buf.data()), (DiskStatus)DISKSTATUS_SUCCESS);
   EXPECT_TRUE(buf == model);
}

TEST_F(COWCommitFake, ARootDiskHasNothingToCommitInto)
{
   // Created with no parent at all, unlike the fixture's disk, so the commit has no target and
   // must say so in a message.
   Disk *root = COWDisk_Create(env.File("root.dsk").c_str(), TRUE, 2, 16, 64, nullptr, 0, "ide");
   ASSERT_NE(root, DISK_PROBE_FAILED);
   Msg_Reset();
   EXPECT_FALSE(COWDisk_Commit(root));
   EXPECT_TRUE(Msg_Present());
   root->close(root);
}

/* A parent too large to hold in memory: reads zeros, records writes. */
struct HugeParent {
   std::vector<std::pair<uint32_t, uint32_t>> writes;
};
// HugeWrite records into this object, so it has to be set before a redo log on a huge parent can
// write to it. Each test resets it before its HugeParent goes out of scope.
HugeParent *gHuge;

DiskStatus
HugeRead(Disk *, uint32_t, uint32_t count, void *buf)
{
   memset(buf, 0, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

DiskStatus
HugeWrite(Disk *, uint32_t first, uint32_t count, void *)
{
   // The data is dropped and just the range is kept: these tests ask where a grain lands, not what
   // it contains.
   gHuge->writes.push_back({first, count});
   return DISKSTATUS_SUCCESS;
}

void
HugeClose(Disk *disk)
{
   Disk_Free(disk);
}

/* A 2 TB parent (262144 1st-level entries in its redo log) that holds
 * nothing in memory, and a redo log with one sector written at far. */
Disk *
HugeRedo(DiskTestEnv &env, uint32_t far)
{
   Disk *parent = Disk_Alloc(env.File("huge.img").c_str(), 512);
   parent->kind = DISK_KIND_PLAIN;
   // 0xFFFFF000 / 16384 is 262143.75, which rounds up to the 262144 1st-level entries. The
   // geometry below multiplies out to 1052819775 sectors, about a quarter of this, so the two do
   // not describe the same size.
   parent->numSectors = 0xFFFFF000u;
   parent->geo = {65535, 255, 63};
   parent->read = HugeRead;
   parent->write = HugeWrite;
   parent->close = HugeClose;
   Disk *redo =
      COWDisk_Create(env.File("huge.img.REDO").c_str(), FALSE, 0, 0, 0, parent, 0, "redo");
   if (redo == DISK_PROBE_FAILED) {
      return nullptr;
   }
   std::vector<uint8_t> buf(512, 0x77);
   if (redo->write(redo, far, 1, buf.data()) != DISKSTATUS_SUCCESS) {
      redo->close(redo);
      return nullptr;
   }
   return redo;
}

/* Grains past the first 65536 1st-level entries are committed where they belong. */
TEST(COWHugeRedoLog, CommitPutsFarGrainsInPlace)
{
   const struct {
      uint32_t far, grainFirst;
   } cases[] = {
      {65536u * 16384u + 5, 65536u * 16384u}, // 1st-level entry 65536
      {0xFFFFF000u - 1, 0xFFFFF000u - 32},    // the last grain
      {70000u * 16384u + 16384u * 3 / 2, 70000u * 16384u + 16384u * 3 / 2},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.far);
      DiskTestEnv env;
      HugeParent huge;
      gHuge = &huge;
      Disk *redo = HugeRedo(env, c.far);
      ASSERT_NE(redo, nullptr) << Msg_GetPending();
      Msg_Reset();
      EXPECT_TRUE(COWDisk_Commit(redo)) << Msg_GetPending();
      ASSERT_FALSE(huge.writes.empty());
      // One sector was written to the log, but a whole grain of 32 is expected in the parent.
      // Taking the lowest start and the highest end lets the commit split the grain into several
      // writes.
      uint32_t lo = huge.writes.front().first, hi = lo;
      for (const auto &w : huge.writes) {
         lo = std::min(lo, w.first);
         hi = std::max(hi, w.first + w.second);
      }
      EXPECT_EQ(lo, c.grainFirst);
      EXPECT_EQ(hi, c.grainFirst + 32u);
      redo->close(redo);
      gHuge = nullptr;
   }
}

/* The check refuses, without writing, maps with more 1st-level entries than it can hold. */
TEST(COWHugeRedoLog, CheckRefusesWithoutWriting)
{
   DiskTestEnv env;
   HugeParent huge;
   gHuge = &huge;
   Disk *redo = HugeRedo(env, 65536u * 16384u + 5);
   ASSERT_NE(redo, nullptr) << Msg_GetPending();
   redo->close(redo);
   gHuge = nullptr;

   std::string redoPath = env.File("huge.img.REDO");
   // Closing the log left it marked as cleanly closed. Making the saved generation differ from the
   // current one marks it dirty, so the check has work it must refuse.
   WriteWord(redoPath, COWHDR_SAVEDGEN, ReadWord(redoPath, COWHDR_GENERATION) + 1);
   uint64_t size = FileSize(redoPath);
   Msg_Reset();
   EXPECT_EQ(COWDisk_Check(redoPath.c_str(), FALSE, DISK_MODE_UNDOABLE, FALSE), -1);
   EXPECT_NE(std::string(Msg_GetPending()).find("too large to be checked"), std::string::npos)
      << Msg_GetPending();
   EXPECT_EQ(FileSize(redoPath), size);
   // The mismatch has to survive: a check that refused the file and still marked it clean would
   // hide the unfinished state from the next open.
   EXPECT_NE(ReadWord(redoPath, COWHDR_SAVEDGEN), ReadWord(redoPath, COWHDR_GENERATION));
   EXPECT_TRUE(huge.writes.empty());
}

TEST(COWHugeRedoLog, ReservedRedoLogOpensWithoutATruncationError)
{
   DiskTestEnv env;
   HugeParent huge;
   gHuge = &huge;
   std::string name = env.File("big.img");
   // Closing a redo log closes its parent, and HugeClose frees that. Creating and reopening the
   // log therefore each need a new parent object.
   auto newParent = [&]() {
      Disk *parent = Disk_Alloc(name.c_str(), 512);
      parent->kind = DISK_KIND_PLAIN;
      parent->numSectors = 0xFFFFF000u; // a 1st-level table of 2048 sectors
      parent->geo = {65535, 255, 63};
      parent->read = HugeRead;
      parent->write = HugeWrite;
      parent->close = HugeClose;
      return parent;
   };
   std::string redoPath = env.File("big.img.REDO");
   Disk *redo = COWDisk_Create(redoPath.c_str(), FALSE, 0, 0, 0, newParent(), 64, "redo");
   ASSERT_NE(redo, DISK_PROBE_FAILED) << Msg_GetPending();
   redo->close(redo);
   // Makes sure the case is set up as intended: the file has to be longer than its header's free
   // sector says, or the reopening below would prove nothing.
   ASSERT_GT(FileSize(redoPath) / 512, (uint64_t)ReadWord(redoPath, COWHDR_FREESECTOR));
   // Messages shown during creation are dropped, so the last check speaks of the reopening alone.
   DiskTestEnv::shown.clear();
   Msg_Reset();
   redo = COWDisk_Open(redoPath.c_str(), TRUE, newParent(), TRUE, DISK_MODE_UNDOABLE);
   ASSERT_NE(redo, DISK_PROBE_FAILED) << Msg_GetPending();
   ASSERT_NE(redo, nullptr);
   redo->close(redo);
   EXPECT_FALSE(env.Shown("msg.cowdisk.dirtytrun"));
   gHuge = nullptr;
}

/* ---- shrink ---- */

class COWShrink : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      path = env.File("shrink.dsk");
      DiskCreateParams p = {DISK_KIND_COW, 0, "scsi"};
      // 40 * 16 * 32 = 20480 sectors, or 640 grains. The "scsi" type is looked for again after
      // shrinking, to show that the rewritten file keeps it.
      ASSERT_TRUE(Disk_Create(path.c_str(), 40, 16, 32, &p));
   }
   /* Data grains with zeroed grains among them. */
   void
   Fill(Model &m)
   {
      Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
      ASSERT_NE(d, nullptr);
      // Grains 0 to 63 get data, then the 32 even ones are overwritten with zeros. They hold 32 *
      // 32 * 512 = 524288 bytes, the 512 KB that shrinking can give back.
      for (uint32_t g = 0; g < 64; g++) {
         WriteBoth(d, m, g * 32, 32, g);
      }
      for (uint32_t g = 0; g < 64; g += 2) {
         ZeroBoth(d, m, g * 32, 32); // the grains stay allocated
      }
      // Sectors 16391 to 16393 belong to the second 2nd-level block, so shrinking also has to
      // carry over data beyond the first one.
      WriteBoth(d, m, 16384 + 7, 3, 99);
      d->close(d);
   }
   std::vector<uint8_t>
   Bytes(const std::string &p)
   {
      std::vector<uint8_t> b(FileSize(p));
      FILE *f = fopen(p.c_str(), "rb");
      if (f != nullptr) {
         size_t n = fread(b.data(), 1, b.size(), f);
         // A short read shortens the result, so it shows up as a difference when two copies are
         // compared.
         b.resize(n);
         fclose(f);
      }
      return b;
   }

   /* Files beside the disk other than the disk itself (temporary disks, locks). */
   std::string
   Leftovers()
   {
      std::string names;
      DIR *dir = opendir(env.Dir().c_str());
      struct dirent *e;
      while (dir != nullptr && (e = readdir(dir)) != nullptr) {
         std::string n = e->d_name;
         // The names found are returned and not just counted, so a failed comparison with "" lists
         // the files left behind.
         if (n != "." && n != ".." && n != "home" && n != "shrink.dsk") {
            names += n + " ";
         }
      }
      if (dir != nullptr) {
         closedir(dir);
      }
      return names;
   }

   DiskTestEnv env;
   std::string path;
};

TEST_F(COWShrink, ContentStaysAndTheFileGetsSmaller)
{
   Model m(40 * 16 * 32);
   Fill(m);
   uint64_t before = FileSize(path);
   env.Answer(0); // yes
   EXPECT_TRUE(COWDisk_Shrink(path.c_str())) << Msg_GetPending();
   EXPECT_LT(FileSize(path), before);
   // The exact difference shows that the zeroed grains were dropped and that nothing else in the
   // file changed its size.
   EXPECT_EQ(before - FileSize(path), 32u * 32 * 512);
   EXPECT_FALSE(File_Exists((path + ".tmp").c_str()));
   EXPECT_EQ(Leftovers(), "");
   EXPECT_TRUE(env.Shown("approximately 512 KB"));
   ExpectContent(path, m);
   COWDiskHeader h;
   ASSERT_TRUE(COWDisk_ReadHeader(path.c_str(), &h));
   EXPECT_STREQ(h.driveType, "scsi");
   // Equal generations mean that the new file was closed cleanly and will not be taken for a dirty
   // disk.
   EXPECT_EQ(h.generation, h.savedGeneration);
}

TEST_F(COWShrink, RedoLogsOfTheDiskStayValid)
{
   Model m(40 * 16 * 32);
   Fill(m);
   std::string redo = path + ".REDO";
   ASSERT_TRUE(Disk_CreateRedoLog(redo.c_str(), path.c_str(), 0));
   Disk *d = Disk_Open(redo.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(d, nullptr);
   // The log exists and has data before its parent is rewritten. Reading through it after the
   // shrink shows that it still accepts the parent and finds the unchanged sectors there.
   WriteBoth(d, m, 40, 8, 50);
   d->close(d);
   env.Answer(0);
   EXPECT_TRUE(COWDisk_Shrink(path.c_str())) << Msg_GetPending();
   ExpectContent(redo, m);
}

TEST_F(COWShrink, DecliningOrCancellingLeavesTheFileAlone)
{
   Model m(40 * 16 * 32);
   Fill(m);
   std::vector<uint8_t> before = Bytes(path);

   env.Answer(1); // no
   // Declining is a normal outcome and returns TRUE, so the untouched bytes are what tells it from
   // a shrink.
   EXPECT_TRUE(COWDisk_Shrink(path.c_str()));
   EXPECT_TRUE(Bytes(path) == before);

   MsgCallbacks hooks, cancelling;
   Msg_GetCallbacks(&hooks);
   cancelling = hooks;
   // Returns 1, which cancels, at the first progress report that allows it. The question must then
   // not appear, so the scan for zero grains that reports progress comes before the question.
   cancelling.progress = [](const char *, int, bool cancelable) { return cancelable ? 1 : 0; };
   Msg_SetCallbacks(&cancelling);
   DiskTestEnv::shown.clear();
   EXPECT_TRUE(COWDisk_Shrink(path.c_str()));
   // The callbacks are global and would outlive this test, so the saved set goes back before the
   // checks.
   Msg_SetCallbacks(&hooks);
   EXPECT_TRUE(Bytes(path) == before);
   EXPECT_FALSE(env.Shown("Do you want to proceed"));
   EXPECT_EQ(Leftovers(), "");
}

TEST_F(COWShrink, NoZeroGrainStillAsksWithZeroKB)
{
   Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   Model m(d->numSectors);
   WriteBoth(d, m, 0, 64, 4);
   d->close(d);
   env.Answer(0);
   EXPECT_TRUE(COWDisk_Shrink(path.c_str())) << Msg_GetPending();
   EXPECT_TRUE(env.Shown("approximately 0 KB"));
   ExpectContent(path, m);
}

TEST_F(COWShrink, ThroughASymbolicLinkRewritesTheTarget)
{
   Model m(40 * 16 * 32);
   Fill(m);
   uint64_t before = FileSize(path);
   std::string link = env.File("link.dsk");
   ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
   env.Answer(0);
   EXPECT_TRUE(COWDisk_Shrink(link.c_str())) << Msg_GetPending();
   struct stat sb;
   // lstat looks at the link itself where stat would follow it. If the new file had been moved
   // over the link, this would find a regular file.
   ASSERT_EQ(lstat(link.c_str(), &sb), 0);
   EXPECT_TRUE(S_ISLNK(sb.st_mode));
   EXPECT_LT(FileSize(path), before);
   EXPECT_FALSE(File_Exists((link + ".tmp").c_str()));
   ExpectContent(path, m);
}

TEST_F(COWShrink, ARedoLogIsRefusedUnchanged)
{
   std::string redo = path + ".REDO";
   ASSERT_TRUE(Disk_CreateRedoLog(redo.c_str(), path.c_str(), 0));
   Disk *d = Disk_Open(redo.c_str(), TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE);
   ASSERT_NE(d, nullptr);
   std::vector<uint8_t> zeros(32 * 512, 0);
   // A zeroed grain that shrinking would drop from a root disk. In a redo log such a grain hides
   // the parent's data, and dropping it would bring the old content back.
   d->write(d, 0, 32, zeros.data());
   d->close(d);
   std::vector<uint8_t> before = Bytes(redo);
   Msg_Reset();
   EXPECT_FALSE(COWDisk_Shrink(redo.c_str()));
   EXPECT_NE(std::string(Msg_GetPending()).find("Cannot shrink"), std::string::npos);
   EXPECT_TRUE(Bytes(redo) == before);
}

TEST_F(COWShrink, MissingFileFailsWithTheStatText)
{
   Msg_Reset();
   EXPECT_FALSE(COWDisk_Shrink(env.File("none.dsk").c_str()));
   EXPECT_NE(std::string(Msg_GetPending()).find("Failed to stat"), std::string::npos);
}

TEST(DiskBlockIsZero, FindsAnyNonZeroByte)
{
   std::vector<uint8_t> buf(32 * 512, 0);
   EXPECT_TRUE(DiskBlockIsZero(32, buf.data()));
   // The last byte of sector 32 is the one most easily missed by a loop that ends too early. With
   // a count of 31 it lies outside the range and must not matter.
   buf[32 * 512 - 1] = 1;
   EXPECT_FALSE(DiskBlockIsZero(32, buf.data()));
   EXPECT_TRUE(DiskBlockIsZero(31, buf.data()));
}

} // namespace
