/*
 * The copy-on-write disk checker on files with planted faults: a dirty
 * header, map entries that point where no block can be, blocks that
 * overlap, lost grains and broken headers; the admission test and the
 * open-time decision.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/COWDiskCheck.h"
#include "lib/msg/Msg.h"

namespace {

const uint32_t kMapEnd = 5;      // header (4 sectors) and a 1st-level table of 2 entries
const uint32_t kLeaf0 = kMapEnd; // the first 2nd-level block
// A 2nd-level block has 512 entries of 4 bytes, which is 2048 bytes or 4 sectors. It occupies
// sectors 5 to 8, and the first grain starts at 9.
const uint32_t kGrain0 = kLeaf0 + 4;

// Whole-file snapshot, used to prove that a check wrote nothing and to restore the file between
// cases. A file that cannot be opened gives an empty vector.
std::vector<uint8_t>
Bytes(const std::string &path)
{
   std::vector<uint8_t> b(FileSize(path));
   FILE *f = fopen(path.c_str(), "rb");
   if (f != nullptr) {
      b.resize(fread(b.data(), 1, b.size(), f));
      fclose(f);
   }
   return b;
}

// The tests damage the closed file by patching single words, run the checker on it, and then look
// at the result code, the messages and the bytes on disk.
class COWCheck : public ::testing::Test {
public:
   /*
    * A root of 20480 sectors (two 1st-level entries) whose first four
    * grains hold data: block at 5, grains at 9, 41, 73 and 105.
    */
   void
   SetUp() override
   {
      path = env.File("check.dsk");
      DiskCreateParams p = {DISK_KIND_COW, 0, "ide"};
      // 20 x 16 x 64 = 20480 sectors. One 1st-level entry covers 512 grains of 32 sectors, or
      // 16384 sectors, so the second entry is needed but stays empty.
      ASSERT_TRUE(Disk_Create(path.c_str(), 20, 16, 64, &p));
      Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
      ASSERT_NE(d, nullptr);
      data.resize(128 * 512);
      FillPattern(data.data(), 0, 128, 3);
      // 128 sectors fill exactly four grains, so no grain is partly written.
      ASSERT_EQ(d->write(d, 0, 128, data.data()), (DiskStatus)DISKSTATUS_SUCCESS);
      d->close(d);
      // These two checks pin the layout on which the planted offsets rest: the first grain at 9,
      // and a file of 9 + 4 x 32 = 137 sectors. If the library laid out files differently, the
      // tests would patch the wrong words.
      ASSERT_EQ(Leaf(0), kGrain0);
      ASSERT_EQ(FileSize(path), (uint64_t)(kGrain0 + 4 * 32) * 512);
      // Messages from the setup must not satisfy a later search.
      DiskTestEnv::shown.clear();
      Msg_Reset();
   }
   // Entry l holds the file sector where the grain for virtual sectors l x 32 onwards begins, or 0
   // if there is none. Entry 1 is at byte 5 x 512 + 4 = 2564 and holds 41 after the setup. The
   // index must stay below 512 to remain in the block.
   uint32_t
   Leaf(uint32_t l)
   {
      return ReadWord(path, (uint64_t)kLeaf0 * 512 + 4 * l);
   }
   void
   SetLeaf(uint32_t l, uint32_t v)
   {
      WriteWord(path, (uint64_t)kLeaf0 * 512 + 4 * l, v);
   }
   uint32_t
   FileSectors()
   {
      return (uint32_t)(FileSize(path) / 512);
   }
   // A disk counts as dirty when its two generation numbers differ; this moves the saved one ahead
   // by one and leaves the current one alone.
   void
   MakeDirty()
   {
      WriteWord(path, COWHDR_SAVEDGEN, ReadWord(path, COWHDR_GENERATION) + 1);
   }
   COWDiskHeader
   Header()
   {
      COWDiskHeader h;
      EXPECT_TRUE(COWDisk_ReadHeader(path.c_str(), &h));
      return h;
   }
   // What a finished check has to leave behind: equal generations, the check-capable flag set, the
   // inconsistent flag clear, and freeSector equal to the real length of the file.
   bool
   Clean()
   {
      COWDiskHeader h = Header();
      return h.generation == h.savedGeneration && (h.flags & COWDISK_FLAG_CHECKCAP) &&
             !(h.flags & COWDISK_FLAG_INCONSIST) && h.freeSector == FileSectors();
   }
   std::vector<uint8_t>
   ReadSectors(uint32_t first, uint32_t count)
   {
      std::vector<uint8_t> buf((size_t)count * 512);
      // The check flag is off here, so that looking at the data does not start a check of its own.
      Disk *d = Disk_Open(path.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
      EXPECT_NE(d, nullptr) << Msg_GetPending();
      if (d != nullptr) {
         EXPECT_EQ(d->read(d, first, count, buf.data()), (DiskStatus)DISKSTATUS_SUCCESS);
         d->close(d);
      }
      return buf;
   }
   std::string
   Pending()
   {
      return Msg_GetPending();
   }

   DiskTestEnv env;
   std::string path;
   std::vector<uint8_t> data;
};

TEST_F(COWCheck, AdmissionTest)
{
   // In the flags, 1 marks a root, 2 check-capable and 4 inconsistent, so 3 is a healthy root. On
   // length, a file shorter than freeSector (19 against 20) needs a check and brings the
   // truncation message, while a longer one (300 against 44) is accepted.
   struct {
      const char *name;
      uint32_t flags, gen, saved, freeSector, fileSectors;
      bool needed, truncatedMessage;
   } cases[] = {
      {"clean and consistent", 3, 7, 7, 137, 137, false, false},
      {"not check-capable", 1, 7, 7, 137, 137, true, false},
      {"inconsistent", 7, 7, 7, 137, 137, true, false},
      {"dirty", 3, 7, 8, 137, 137, true, false},
      {"truncated", 3, 7, 7, 20, 19, true, true},
      {"small freeSector is not compared", 3, 7, 7, 10, 500, false, false},
      {"reserved space beyond the header's end", 2, 7, 7, 44, 300, false, false},
      {"one sector short", 2, 7, 7, 44, 43, true, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      DiskTestEnv::shown.clear();
      COWDiskHeader h{};
      h.flags = c.flags;
      h.generation = c.gen;
      h.savedGeneration = c.saved;
      h.freeSector = c.freeSector;
      EXPECT_EQ(COWCheckNeeded(&h, "x.dsk", c.fileSectors) != 0, c.needed);
      EXPECT_EQ(env.Shown("msg.cowdisk.dirtytrun"), c.truncatedMessage);
   }
}

TEST_F(COWCheck, DirtyDiskIsCheckedAtOpenAndLeftClean)
{
   // A session that grew the file and did not close: the header still has
   // the old generation and length.
   MakeDirty();
   // The header now claims that the file ends at sector 5, ahead of the map block and all four
   // grains. The check has to work out the true end, 137, from the map or the file; otherwise
   // Clean fails below.
   WriteWord(path, COWHDR_FREESECTOR, kMapEnd);
   uint32_t gen = ReadWord(path, COWHDR_GENERATION);
   Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr) << Pending();
   d->close(d);
   EXPECT_FALSE(env.Shown("hint.")); // a writable disk is checked without asking
   EXPECT_TRUE(Clean());
   // The check settles the mismatch by bringing the saved generation into line, not by advancing
   // the current one.
   EXPECT_EQ(Header().generation, gen);
   COWDiskHeader h = Header();
   EXPECT_FALSE(COWCheckNeeded(&h, path.c_str(), FileSectors()));
   EXPECT_TRUE(ReadSectors(0, 128) == data);
}

TEST_F(COWCheck, InconsistentDiskIsRepairedOnlyWhenTheUserSaysOK)
{
   const uint32_t inconsistent = COWDISK_FLAG_ROOT | COWDISK_FLAG_CHECKCAP | COWDISK_FLAG_INCONSIST;
   // Cancel comes first and must leave the flags as planted. With OK the inconsistent flag goes
   // away and the other two remain, so 7 becomes 3.
   for (int answer : {1, 0}) { // Cancel: open unchecked; OK: check and repair
      SCOPED_TRACE(answer);
      WriteWord(path, COWHDR_FLAGS, inconsistent);
      DiskTestEnv::shown.clear();
      DiskTestEnv::hintAnswer = answer;
      Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, TRUE, DISK_MODE_PERSISTENT);
      ASSERT_NE(d, nullptr) << Pending();
      d->close(d);
      EXPECT_TRUE(env.Shown("hint.cowdisk.inconsistent.other"));
      EXPECT_EQ(ReadWord(path, COWHDR_FLAGS),
                answer == 0 ? (uint32_t)(COWDISK_FLAG_ROOT | COWDISK_FLAG_CHECKCAP) : inconsistent);
   }
   DiskTestEnv::hintAnswer = 0;
}

TEST_F(COWCheck, GenerationIsNotRolledBackOverNewerWrites)
{
   std::string redo = path + ".REDO";
   // The redo log is tied to the generation its parent has at this moment.
   ASSERT_TRUE(Disk_CreateRedoLog(redo.c_str(), path.c_str(), 0)) << Pending();
   uint32_t before = ReadWord(path, COWHDR_GENERATION);
   // The base is written after the redo log was made, and the session dies.
   Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   std::vector<uint8_t> sector(512, 0x5A);
   // Sector 200 lies in grain 6, which was empty, so this write also makes the base grow.
   d->write(d, 200, 1, sector.data());
   d->close(d);
   uint32_t after = ReadWord(path, COWHDR_GENERATION);
   ASSERT_NE(after, before);
   // The header now looks as a dead session leaves it: the current generation is the new one and
   // the saved one is still the old.
   WriteWord(path, COWHDR_SAVEDGEN, before);

   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), 0) << Pending();
   // Going back to the old number would make the redo log match its parent again, although the
   // parent's data has changed beneath it. The check must keep the newer number, and the open
   // below must then refuse the redo log.
   EXPECT_EQ(Header().generation, after);
   EXPECT_EQ(Header().savedGeneration, after);
   Msg_Reset();
   Disk *r = Disk_Open(redo.c_str(), FALSE, FALSE, FALSE, DISK_MODE_UNDOABLE);
   EXPECT_EQ(r, nullptr);
   EXPECT_NE(Pending().find("Disk version mismatch"), std::string::npos) << Pending();
}

/* Faults the checker may clear: the entry, where it is, and what it pointed at. */
struct Unambiguous {
   const char *name;
   uint64_t offset; // byte offset of the planted word
   uint32_t value;
   uint32_t sector; // a virtual sector whose data goes with the entry
};

TEST_F(COWCheck, UnambiguousErrorsAreClearedAfterYes)
{
   const uint32_t end = (uint32_t)(FileSize(path) / 512);
   // Entries that were empty, so that no grain is lost (which would be a hole).
   const Unambiguous cases[] = {
      {"grain past the end", (uint64_t)kLeaf0 * 512 + 4 * 10, end + 100, 320},
      {"grain inside its own block", (uint64_t)kLeaf0 * 512 + 4 * 11, kLeaf0 + 2, 352},
      {"grain overhanging the end", (uint64_t)kLeaf0 * 512 + 4 * 12, end - 10, 384},
      {"1st-level entry into the table", 2048 + 4, 2, 16384},
      {"1st-level entry past the end", 2048 + 4, end, 16384},
   };
   std::vector<uint8_t> pristine = Bytes(path);
   for (const Unambiguous &c : cases) {
      SCOPED_TRACE(c.name);
      // The previous case repaired the file, so each case starts again from the same bytes.
      FILE *f = fopen(path.c_str(), "wb");
      fwrite(pristine.data(), 1, pristine.size(), f);
      fclose(f);
      WriteWord(path, c.offset, c.value);
      MakeDirty();
      DiskTestEnv::shown.clear();
      env.Answer(0); // yes
      EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), 0) << Pending();
      // The exact count matters: one planted word must not be reported twice.
      EXPECT_TRUE(env.Shown("contains 1 errors"));
      EXPECT_EQ(ReadWord(path, c.offset), 0u);
      EXPECT_TRUE(Clean());
      // The sector now reads as never written; the other grains keep their data.
      std::vector<uint8_t> zeros(512, 0);
      EXPECT_TRUE(ReadSectors(c.sector, 1) == zeros);
      EXPECT_EQ(memcmp(ReadSectors(0, 1).data(), data.data(), 512), 0);
   }
}

TEST_F(COWCheck, SeveralErrorsAreClearedInOneRun)
{
   const uint32_t end = FileSectors();
   SetLeaf(10, end + 1);
   SetLeaf(20, kLeaf0 + 1);
   // The last entry of the block, with the largest value. Adding a grain of 32 sectors to it wraps
   // round to 31 in 32 bits, so a range test done in that width would take it for a grain inside
   // the file.
   SetLeaf(511, 0xFFFFFFFF);
   WriteWord(path, 2048 + 4, end + 7); // 1st-level entry 1
   MakeDirty();
   env.Answer(0);
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), 0) << Pending();
   // Three grain entries and one 1st-level entry, all reported together.
   EXPECT_TRUE(env.Shown("contains 4 errors"));
   for (uint32_t l : {10u, 20u, 511u}) {
      EXPECT_EQ(Leaf(l), 0u) << l;
   }
   EXPECT_EQ(ReadWord(path, 2048 + 4), 0u);
   EXPECT_EQ(Leaf(0), kGrain0);
   EXPECT_TRUE(Clean());
   EXPECT_TRUE(ReadSectors(0, 128) == data);
   // A second run finds nothing left to do.
   DiskTestEnv::shown.clear();
   // The last argument is FALSE, so the map is examined again although the header is now clean.
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), 0);
   EXPECT_FALSE(env.Shown("errors"));
}

TEST_F(COWCheck, RefusedRepairWritesNothing)
{
   SetLeaf(10, FileSectors() + 100);
   MakeDirty();
   std::vector<uint8_t> before = Bytes(path);
   env.Answer(1); // no
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), -1);
   // The dirty header is kept as well, so the disk still counts as unchecked afterwards.
   EXPECT_TRUE(Bytes(path) == before);
}

/* Faults the checker only reports: the file stays as it was and is not marked. */
TEST_F(COWCheck, OverlapsAreReportedAndNothingWritten)
{
   // Each entry involved in an overlap is counted, as nothing shows which one is right. Sharing
   // grain 41 involves entries 1 and 3. A grain at 25 covers 25 to 56 and meets the one at 9 to
   // 40. A grain at 81 covers 81 to 112 and meets those at 73 and 105, which makes three.
   const struct {
      const char *name;
      uint32_t leafIdx, value, ambErrors;
   } cases[] = {
      {"two entries share a grain", 3, kGrain0 + 32, 2},
      {"grains 16 sectors apart", 1, kGrain0 + 16, 2},
      {"a grain across two others", 10, kGrain0 + 64 + 8, 3},
   };
   std::vector<uint8_t> pristine = Bytes(path);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      FILE *f = fopen(path.c_str(), "wb");
      fwrite(pristine.data(), 1, pristine.size(), f);
      fclose(f);
      SetLeaf(c.leafIdx, c.value);
      MakeDirty();
      std::vector<uint8_t> before = Bytes(path);
      Msg_Reset();
      // No answer is queued, since an overlap must end the check without a repair.
      EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), -1);
      EXPECT_NE(Pending().find("Found " + std::to_string(c.ambErrors) + " ambiguous errors"),
                std::string::npos)
         << Pending();
      EXPECT_NE(Pending().find("diskcheck.html"), std::string::npos);
      EXPECT_TRUE(Bytes(path) == before);
   }
}

TEST_F(COWCheck, ErrorsBesideHolesAreNotRepaired)
{
   SetLeaf(1, 0);                   // grain at 41 is lost: a hole of 32 sectors
   SetLeaf(10, FileSectors() + 50); // and an entry past the end
   MakeDirty();
   std::vector<uint8_t> before = Bytes(path);
   Msg_Reset();
   // Each fault alone would be settled, the bad entry by clearing it and the hole by accepting it.
   // Found together they make the check fail before it asks anything.
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), -1);
   EXPECT_FALSE(env.Shown("Do you want to fix them"));
   EXPECT_NE(Pending().find("Found 1 unambiguous errors and 1 holes"), std::string::npos)
      << Pending();
   EXPECT_TRUE(Bytes(path) == before);
}

TEST_F(COWCheck, LostGrainIsAHoleAndTheDiskStaysUsable)
{
   SetLeaf(3, 0); // the last grain is lost: a hole after the last block
   SetLeaf(1, 0); // and one in the middle
   MakeDirty();
   // Holes alone do not fail the check: they waste space, but no remaining entry points to a wrong
   // place.
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), 0) << Pending();
   EXPECT_TRUE(Clean());
   std::vector<uint8_t> got = ReadSectors(0, 128);
   // Only the grains at 0 and 64 are compared, because the entries for those at 32 and 96 were
   // cleared above.
   EXPECT_EQ(memcmp(got.data(), data.data(), 32 * 512), 0);
   EXPECT_EQ(memcmp(got.data() + 64 * 512, data.data() + 64 * 512, 32 * 512), 0);
}

TEST_F(COWCheck, NonpersistentModeOnlyAnalyses)
{
   SetLeaf(10, FileSectors() + 100);
   MakeDirty();
   std::vector<uint8_t> before = Bytes(path);
   // In this mode the result is 0 even though an error was found. The finding is shown as a hint
   // instead of a repair question, and the file is left untouched.
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_NONPERSISTENT, FALSE), 0);
   EXPECT_TRUE(env.Shown("hint.cowdisk.unamb.errs.found"));
   EXPECT_TRUE(env.Shown("Found 1 unambiguous errors"));
   EXPECT_FALSE(env.Shown("Do you want to fix them"));
   EXPECT_TRUE(Bytes(path) == before);
}

TEST_F(COWCheck, AnalysisOfAConsistentDiskSaysSo)
{
   MakeDirty();
   std::vector<uint8_t> before = Bytes(path);
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_NONPERSISTENT, FALSE), 0);
   EXPECT_TRUE(env.Shown("hint.cowdisk.analyze.noerrs"));
   // Even the generation mismatch stays, so an analysis does not make the disk clean.
   EXPECT_TRUE(Bytes(path) == before);
}

TEST_F(COWCheck, OnlyIfNeededSkipsACleanDisk)
{
   // MakeDirty is left out on purpose. The admission test sees only the header and the file
   // length, so this fault escapes it, and it takes the second, unconditional run to find and
   // clear the entry.
   SetLeaf(10, FileSectors() + 100); // clean header, broken map
   std::vector<uint8_t> before = Bytes(path);
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, TRUE), 0);
   EXPECT_FALSE(env.Shown("Do you want to fix them"));
   EXPECT_TRUE(Bytes(path) == before);
   env.Answer(0);
   EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), 0) << Pending();
   EXPECT_EQ(Leaf(10), 0u);
}

TEST_F(COWCheck, BrokenHeadersAreReportedWithoutWriting)
{
   // Each case breaks one rule of the header. The disk needs 2 1st-level entries; 15 heads would
   // give 20 x 15 x 64 = 19200 sectors instead of 20480; 0x13 sets bit 4 beside the two usual
   // flags; and the table belongs at sector 4, right after the header.
   struct {
      const char *name;
      uint32_t offset, value;
   } cases[] = {
      {"grain of 0", COWHDR_GRAIN, 0},
      {"grain of 64", COWHDR_GRAIN, 64},
      {"absurd 1st-level count", COWHDR_NUMROOTENTRIES, 0xFFFFFFFF},
      {"geometry mismatch", COWHDR_HEADS, 15},
      {"flags above bit 2", COWHDR_FLAGS, 0x13},
      {"map elsewhere", COWHDR_ROOTOFFSET, 8},
   };
   std::vector<uint8_t> pristine = Bytes(path);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      FILE *f = fopen(path.c_str(), "wb");
      fwrite(pristine.data(), 1, pristine.size(), f);
      fclose(f);
      WriteWord(path, c.offset, c.value);
      std::vector<uint8_t> before = Bytes(path);
      Msg_Reset();
      EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), -1);
      EXPECT_NE(Pending().find("corrupt Ostrel header"), std::string::npos) << Pending();
      EXPECT_TRUE(Bytes(path) == before);
   }
}

TEST_F(COWCheck, NotADiskFailsToOpen)
{
   std::string other = env.File("plain.txt");
   FILE *f = fopen(other.c_str(), "wb");
   std::vector<uint8_t> junk(4096, 'x');
   fwrite(junk.data(), 1, junk.size(), f);
   fclose(f);
   // A file that opens but is no disk and a file that cannot be opened both give -1; the message
   // is what tells them apart.
   EXPECT_EQ(COWDisk_Check(other.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), -1);
   EXPECT_NE(Pending().find("Wrong magic number"), std::string::npos) << Pending();
   Msg_Reset();
   EXPECT_EQ(COWDisk_Check(env.File("missing").c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), -1);
   EXPECT_NE(Pending().find("Unable to open the virtual disk"), std::string::npos);
}

TEST_F(COWCheck, OpenTimeDecision)
{
   enum { OK = 0, CANCEL = 1, HIDDEN = 2 };
   // A result of -1 means the open is given up, and check says whether to examine the disk first.
   // A hidden hint lets the open go on without a check. Writable disks that are dirty or lack the
   // check-capable flag are checked without any hint, so the CANCEL in the last row must have no
   // effect.
   struct {
      const char *name;
      uint32_t flags;
      bool dirty;
      DiskMode mode;
      int hintAnswer;
      const char *hintKey; // null: no hint
      int result;
      bool check;
   } cases[] = {
      {"inconsistent, nonpersistent, OK", 7, false, DISK_MODE_NONPERSISTENT, OK,
       "hint.cowdisk.inconsistent.nonpersistent", 0, false},
      {"inconsistent, nonpersistent, Cancel", 7, false, DISK_MODE_NONPERSISTENT, CANCEL,
       "hint.cowdisk.inconsistent.nonpersistent", -1, false},
      {"inconsistent, nonpersistent, hidden", 7, false, DISK_MODE_NONPERSISTENT, HIDDEN,
       "hint.cowdisk.inconsistent.nonpersistent", 0, false},
      {"inconsistent, writable, OK", 7, false, DISK_MODE_PERSISTENT, OK,
       "hint.cowdisk.inconsistent.other", 0, true},
      {"inconsistent, writable, Cancel", 7, false, DISK_MODE_UNDOABLE, CANCEL,
       "hint.cowdisk.inconsistent.other", 0, false},
      {"inconsistent, writable, hidden", 7, false, DISK_MODE_PERSISTENT, HIDDEN,
       "hint.cowdisk.inconsistent.other", 0, false},
      {"old file, nonpersistent, OK", 1, false, DISK_MODE_NONPERSISTENT, OK,
       "hint.cowdisk.noCleanFlag.nonpersistent", 0, true},
      {"old file, nonpersistent, Cancel", 1, false, DISK_MODE_NONPERSISTENT, CANCEL,
       "hint.cowdisk.noCleanFlag.nonpersistent", 0, false},
      {"old file, writable", 1, false, DISK_MODE_PERSISTENT, OK, nullptr, 0, true},
      {"dirty, nonpersistent, OK", 3, true, DISK_MODE_NONPERSISTENT, OK,
       "hint.cowdisk.dirty.nonpersistent", 0, true},
      {"dirty, nonpersistent, hidden", 3, true, DISK_MODE_NONPERSISTENT, HIDDEN,
       "hint.cowdisk.dirty.nonpersistent", 0, false},
      {"dirty, writable", 3, true, DISK_MODE_UNDOABLE, CANCEL, nullptr, 0, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      DiskTestEnv::shown.clear();
      DiskTestEnv::hintAnswer = c.hintAnswer;
      COWDiskHeader h{};
      h.flags = c.flags;
      h.generation = 5;
      h.savedGeneration = c.dirty ? 6 : 5;
      // Both start as TRUE, so a function that left them alone would be noticed: readOnly must
      // come back FALSE in each case.
      bool check = TRUE, readOnly = TRUE;
      EXPECT_EQ(COWDiskAskCheck(&h, path.c_str(), c.mode, &check, &readOnly), c.result);
      EXPECT_FALSE(readOnly);
      // When the open is given up, the value of check has no meaning and is not compared.
      if (c.result == 0) {
         EXPECT_EQ(check != 0, c.check);
      }
      if (c.hintKey != nullptr) {
         ASSERT_EQ(DiskTestEnv::shown.size(), 1u);
         EXPECT_EQ(DiskTestEnv::shown[0].key, c.hintKey);
         EXPECT_NE(DiskTestEnv::shown[0].text.find(path), std::string::npos);
      } else {
         EXPECT_TRUE(DiskTestEnv::shown.empty());
      }
   }
   DiskTestEnv::hintAnswer = 0;
}

TEST_F(COWCheck, NonpersistentOpenAnalysesOrSkipsAsTheUserSays)
{
   SetLeaf(10, FileSectors() + 100);
   MakeDirty();
   std::vector<uint8_t> before = Bytes(path);
   // Both answers let the disk open. OK runs the analysis, which shows its own hint about the
   // planted entry; Cancel skips it, so that hint must be missing. The file stays the same either
   // way, so the second round needs no restoring.
   for (int answer : {0, 1}) {
      SCOPED_TRACE(answer);
      DiskTestEnv::shown.clear();
      DiskTestEnv::hintAnswer = answer;
      Disk *d = Disk_Open(path.c_str(), FALSE, FALSE, TRUE, DISK_MODE_NONPERSISTENT);
      ASSERT_NE(d, nullptr) << Pending();
      d->close(d);
      EXPECT_TRUE(env.Shown("hint.cowdisk.dirty.nonpersistent"));
      EXPECT_EQ(env.Shown("hint.cowdisk.unamb.errs.found"), answer == 0);
      EXPECT_TRUE(Bytes(path) == before);
   }
   DiskTestEnv::hintAnswer = 0;
}

} // namespace
