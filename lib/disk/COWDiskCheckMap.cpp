/*
 * COWDiskCheckMap.cpp --
 *
 *    Block-map analysis of the copy-on-write disk checker.  Every map
 *    entry of the file goes into one of two sorted back maps: the valid
 *    ones (2nd-level blocks and grains that lie inside the file, after the
 *    header and the 1st-level table) and the invalid ones.  Invalid
 *    entries are unambiguous errors that can be cleared without loss;
 *    overlapping blocks are ambiguous and are only reported, and so are
 *    holes between neighbouring blocks.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/disk/COWDiskCheckInt.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

/* Progress of a long pass, reported when its percentage changes. */
struct Progress {
   // No percentage equals -1, so the first call to Step is always reported, even at 0 percent.
   int last = -1;

   // Returns the new percentage, or -1 while it is unchanged, so the caller updates the progress
   // display at most about a hundred times per pass. With a total of 1000, done 0 gives 0, done 1
   // to 9 give -1 and done 10 gives 1. The 64-bit arguments keep done * 100 from wrapping for
   // 32-bit counts.
   int
   Step(uint64_t done, uint64_t total)
   {
      int percent = total == 0 ? 100 : (int)(done * 100 / total);
      if (percent == last) {
         return -1;
      }
      last = percent;
      return percent;
   }
};

// Both levels share one back map, and leafIdx tells them apart: the marker value means the entry
// came from the 1st-level table and covers a 2nd-level block, while any other value is the entry's
// index inside such a block and the entry covers a grain.
inline bool
IsLeafBlock(const BackMapEntry &e)
{
   return e.leafIdx == BACKMAP_LEAF_BLOCK;
}

// Zero means unallocated and is valid. Otherwise the whole 2nd-level block must start at or after
// the end of the 1st-level table and finish within the file; one that ends exactly at fileSectors
// still passes. The sums are 64-bit because an entry near the 32-bit limit would wrap and look
// small enough.
bool
RootEntryValid(const COWCheckContext *ctx, uint32_t e)
{
   return e == 0 || ((uint64_t)ctx->hdr.rootOffset + ctx->tableSectors <= e &&
                     (uint64_t)e + ctx->leafSectors <= ctx->fileSectors);
}

// Tests one grain pointer of the 2nd-level block that starts at sector block. With a grain of 128
// and a file of 1000 sectors, 872 is the last start accepted, since 872 + 128 is exactly 1000; 873
// is refused.
bool
LeafEntryValid(const COWCheckContext *ctx, uint32_t block, uint32_t e)
{
   if (e == 0) {
      return TRUE;
   }
   // A grain must lie behind the block that maps it. As the block itself has already passed
   // RootEntryValid, this one bound also keeps grains out of the header and the 1st-level table.
   if ((uint64_t)e < (uint64_t)block + ctx->leafSectors) {
      Log(" The leaf offset [%u] points to an invalid block of sectors\n", e);
      return FALSE;
   }
   if ((uint64_t)e + ctx->hdr.grain > ctx->fileSectors) {
      Log(" The leaf offset [%u] points to a block of sectors beyond EOF\n", e);
      return FALSE;
   }
   return TRUE;
}

/* The file's length in sectors; -1 with a message when it cannot be had. */
int
FileLength(COWCheckContext *ctx)
{
   int64_t length = FileIO_Seek(ctx->fd, 0, 2);
   if (length < 0) {
      // There is no return here: a failed seek that gives -1 divides to zero sectors below, so the
      // size test adds its own message and ends the check.
      Msg_Append("msg.cowdisk.error.seekend", "Unable to seek to the end: %s.\n",
                 Msg_StrError(errno));
   } else if (length % DISK_SECTOR_SIZE != 0) {
      Log("Virtual disk size (%ld) is not a multiple of the sector\nsize (%u).  Extra bytes "
          "will be ignored.\n",
          (long)length, (unsigned)DISK_SECTOR_SIZE);
   }
   // Map entries are 32-bit sector numbers, so a file without one whole sector or with more
   // sectors than 32 bits can count is refused before the narrowing cast. A partial last sector is
   // dropped: 1300 bytes in 512-byte sectors count as 2.
   if (length / DISK_SECTOR_SIZE == 0 || length / DISK_SECTOR_SIZE > UINT32_MAX) {
      Msg_Append("msg.cowdisk.error.size", "Unable to retrieve the size of the virtual disk.\n");
      return -1;
   }
   ctx->fileSectors = (uint32_t)(length / DISK_SECTOR_SIZE);
   return 0;
}

/* Checks the entries of the valid 2nd-level block of 1st-level entry i. */
int
CheckLeafBlock(COWCheckContext *ctx, uint32_t i, uint32_t *leaf, bool *hadErrors)
{
   // The caller must have passed this entry through RootEntryValid and found it nonzero, otherwise
   // the read below could start in the header or run past the end of the file.
   uint32_t block = ctx->rootTable[i];
   if (!COWCheckReadAt(ctx, block, leaf, COWDISK_LEAF_ENTRIES * 4,
                       "msg.cowdisk.error.seekLeafBlock", "msg.cowdisk.error.readLeafBlock")) {
      Msg_Append("msg.cowdisk.failed.readLeafBlock", "Unable to read a 2nd-level block.\n");
      return -1;
   }
   uint32_t errors = 0;
   for (uint32_t j = 0; j < COWDISK_LEAF_ENTRIES; j++) {
      uint32_t e = leaf[j];
      if (e == 0) {
         continue;
      }
      if (!LeafEntryValid(ctx, block, e)) {
         Log("The 2nd-level entry [%u] in the 2nd-level block [%u] is invalid\n", j, i);
         errors++;
         if (!BackMap_Append(&ctx->stray, e, i, (uint16_t)j)) {
            Msg_Append("msg.cowdisk.error.lstraybmAppend",
                       "Unable to continue: not enough memory.\n");
            return -1;
         }
         // Flags the entry just appended, taken to be the last one. FixUnambiguous skips entries
         // without this flag, so an unflagged one would be counted as an error but never cleared.
         ctx->stray.entries[ctx->stray.count - 1].invalid = 1;
      } else if (!BackMap_Append(&ctx->main, e, i, (uint16_t)j)) {
         Msg_Append("msg.cowdisk.error.lbmAppend", "Unable to continue: not enough memory.\n");
         return -1;
      }
   }
   if (errors != 0) {
      Log("Found %d unambiguous errors in 2nd level block [%u]\n", (int)errors, i);
      *hadErrors = TRUE;
   }
   ctx->unambErrors += errors;
   return 0;
}

// Reads the 1st-level table, follows each usable entry to its 2nd-level block and files what it
// finds in the two back maps. Finding errors is not a failure: the result is 0 and the counts are
// in ctx, while -1 means the analysis could not be finished. The table stays in ctx->rootTable
// because FixUnambiguous edits it and writes it back.
int
CheckUnambiguous(COWCheckContext *ctx)
{
   Log("\nBlock map analysis\n------------------\n\n");
   if (FileLength(ctx) != 0) {
      return -1;
   }
   Log("The size of the file \"%s\" is %u sectors.\n", ctx->path, ctx->fileSectors);
   uint32_t mapEnd = COWDisk_MapEnd(ctx->hdr.rootOffset, ctx->hdr.numRootEntries);
   if (ctx->fileSectors < mapEnd) {
      // Nothing can be repaired: the map itself is missing its end.
      Log("The file ends at sector %u, inside its 1st-level block (which ends at %u)\n",
          ctx->fileSectors, mapEnd);
      Msg_Append("msg.cowdisk.error.shortMap",
                 "The virtual disk \"%s\" is damaged: the file ends inside its block map.\n",
                 ctx->path);
      return -1;
   }
   uint32_t n = ctx->hdr.numRootEntries;
   // At least one element is requested because calloc may return null for a size of zero, which
   // would be taken for a lack of memory.
   ctx->rootTable = (uint32_t *)calloc(n ? n : 1, 4);
   if (ctx->rootTable == nullptr) {
      Msg_Append("msg.cowdisk.error.notEnoughMemory", "Unable to allocate %u bytes of memory.\n",
                 n * 4);
      return -1;
   }
   if (!COWCheckReadAt(ctx, ctx->hdr.rootOffset, ctx->rootTable, n * 4,
                       "msg.cowdisk.error.seekRootBlock", "msg.cowdisk.error.readRootBlock")) {
      Msg_Append("msg.cowdisk.error.readRootBlock", "Unable to read the 1st-level block.\n");
      return -1;
   }
   Log("Checking for unambiguous errors.\n");
   // One static buffer serves all blocks and stays off the stack, so two checks must not run this
   // function at the same time.
   static uint32_t leaf[COWDISK_LEAF_ENTRIES];
   Progress progress;
   uint32_t rootErrors = 0;
   uint32_t badLeaves = 0;
   for (uint32_t i = 0; i < n; i++) {
      int percent = progress.Step(i, n);
      if (percent >= 0) {
         Msg_Progress(percent, FALSE, "msg.cowdisk.unamb.checkStatus",
                      "Checking for unambiguous errors in %s", ctx->path);
      }
      uint32_t e = ctx->rootTable[i];
      if (e == 0) {
         continue;
      }
      // An invalid 1st-level entry is recorded but not followed. Whatever lies at that sector is
      // not a 2nd-level block, and reading it as one would fill the back maps with meaningless
      // grains.
      if (!RootEntryValid(ctx, e)) {
         Log("The 1st-level entry [%u] is invalid\n", i);
         rootErrors++;
         ctx->unambErrors++;
         if (!BackMap_Append(&ctx->stray, e, i, BACKMAP_LEAF_BLOCK)) {
            Msg_Append("msg.cowdisk.error.straybmAppend",
                       "Unable to continue: not enough memory.\n");
            return -1;
         }
         ctx->stray.entries[ctx->stray.count - 1].invalid = 1;
         continue;
      }
      if (!BackMap_Append(&ctx->main, e, i, BACKMAP_LEAF_BLOCK)) {
         Msg_Append("msg.cowdisk.error.bmAppend", "Unable to continue: not enough memory.\n");
         return -1;
      }
      bool hadErrors = FALSE;
      if (CheckLeafBlock(ctx, i, leaf, &hadErrors) != 0) {
         return -1;
      }
      badLeaves += hadErrors ? 1 : 0;
   }
   Msg_Progress(100, FALSE, "msg.cowdisk.unamb.checkDone",
                "Finished checking for unambiguous errors");
   if (badLeaves != 0) {
      Log("Found unambiguous errors in %d leafBlocks\n", (int)badLeaves);
   }
   if (rootErrors != 0) {
      Log("Found %d unambiguous errors in 1st level block\n", (int)rootErrors);
   }
   return 0;
}

// Needs the main map in ascending sector order, and compares each entry's start with the end of
// the one before it. With a grain of 128, a grain at 200 should be followed by 328; a next entry
// at 392 is a hole of 64 sectors. The test is for inequality, so an entry at 264 also counts,
// logged as -64, and overlaps therefore hold back a repair too. Space before the first entry is
// not examined.
void
CountHoles(COWCheckContext *ctx)
{
   const BackMap *m = &ctx->main;
   ctx->holes = 0;
   for (uint32_t k = 1; k < m->count; k++) {
      const BackMapEntry &prev = m->entries[k - 1];
      const BackMapEntry &cur = m->entries[k];
      if (!IsLeafBlock(prev)) {
         int64_t expected = (int64_t)prev.sector + ctx->hdr.grain;
         if ((int64_t)cur.sector != expected) {
            Log("There is a hole of %d sectors after the 3rd-level block [%u][%u]\n",
                (int)((int64_t)cur.sector - expected), prev.rootIdx, prev.leafIdx);
            ctx->holes++;
         }
      } else {
         // Two 2nd-level blocks in a row are only logged; they add to the holes only if the second
         // does not start where the first ends.
         if (IsLeafBlock(cur)) {
            Log("The 2nd-level block [%u] is not followed by a 3rd-level block off1: [%u], "
                "off2: [%u].\n",
                prev.rootIdx, prev.sector, cur.sector);
         }
         int64_t expected = (int64_t)prev.sector + ctx->leafSectors;
         if ((int64_t)cur.sector != expected) {
            Log("There is a hole of %d sectors after the 2nd-level block [%u]\n",
                (int)((int64_t)cur.sector - expected), prev.rootIdx);
            ctx->holes++;
         }
      }
   }
   // The last grain has to end exactly at the end of the file. When the last entry is a 2nd-level
   // block, the space after it is not measured, and an empty map has no holes.
   if (m->count != 0) {
      const BackMapEntry &last = m->entries[m->count - 1];
      if (IsLeafBlock(last)) {
         Log("The last block is not a 3rd-level block.\n");
      } else {
         int64_t end = (int64_t)last.sector + ctx->hdr.grain;
         if (end != (int64_t)ctx->fileSectors) {
            Log("There is a hole of %d sectors after the last block.\n",
                (int)((int64_t)ctx->fileSectors - end));
            ctx->holes++;
         }
      }
   }
   Log("Found %d holes\n", (int)ctx->holes);
}

/* Clears the invalid entries: the 1st-level ones in the table, the others in their blocks. */
int
FixUnambiguous(COWCheckContext *ctx)
{
   BackMap *s = &ctx->stray;
   static uint32_t leaf[COWDISK_LEAF_ENTRIES];
   uint32_t rootFixed = 0;
   for (uint32_t k = 0; k < s->count; k++) {
      BackMapEntry &e = s->entries[k];
      // Entries already marked fixed were cleared together with an earlier entry of the same
      // 2nd-level block.
      if (!e.invalid || e.fixed) {
         continue;
      }
      if (IsLeafBlock(e)) {
         // Zero makes the entry read as unallocated. Only the table in memory changes here; it is
         // written once after the loop, so a failure before then leaves the table on disk as it
         // was.
         ctx->rootTable[e.rootIdx] = 0;
         e.fixed = 1;
         Log("Clearing 1st-level entry [%u]\n", e.rootIdx);
         rootFixed++;
         continue;
      }
      // This sector is still usable: 2nd-level entries are recorded only under 1st-level entries
      // that passed RootEntryValid, and those are never among the ones cleared above.
      uint32_t block = ctx->rootTable[e.rootIdx];
      if (!COWCheckReadAt(ctx, block, leaf, sizeof leaf, "msg.cowdisk.error.seekLeafBlock",
                          "msg.cowdisk.error.readLeafBlock")) {
         Msg_Append("msg.dskcheck.errorfix.readLeafBlock", "Unable to read a 2nd-level block.\n");
         return -1;
      }
      // Gathers the remaining invalid entries of this block so that it is read and written once.
      // They may be scattered, since the map is ordered by sector and not by owner. Starting at k
      // is enough, because an earlier entry of the block would have taken this one along.
      for (uint32_t q = k; q < s->count; q++) {
         BackMapEntry &o = s->entries[q];
         if (o.invalid && !o.fixed && !IsLeafBlock(o) && o.rootIdx == e.rootIdx) {
            leaf[o.leafIdx] = 0;
            o.fixed = 1;
            Log("Clearing 2nd-level entry [%u] in the 2nd-level block [%u]\n", o.leafIdx,
                o.rootIdx);
         }
      }
      // Each block is written before the next is read, so if a later transfer fails, the blocks
      // handled so far stay repaired on disk.
      if (!COWCheckWriteAt(ctx, block, leaf, sizeof leaf, "msg.cowdisk.error.seekLeafBlock",
                           "msg.cowdisk.error.writeLeafBlock")) {
         Msg_Append("msg.dskcheck.errorfix.writeLeafBlock",
                    "Unable to write 2nd-level block after fixing it.\n");
         return -1;
      }
   }
   if (rootFixed != 0) {
      Log("Fixed %d unambiguous errors in the 1st level block\n", (int)rootFixed);
      if (!COWCheckWriteAt(ctx, ctx->hdr.rootOffset, ctx->rootTable, ctx->hdr.numRootEntries * 4,
                           "msg.cowdisk.error.seekRootBlock", "msg.cowdisk.error.writeRootBlock")) {
         Msg_Append("msg.dskcheck.errorfix.writeRootBlock",
                    "Unable to write 1st-level block after fixing it.\n");
         return -1;
      }
   }
   return 0;
}

// The level of each entry decides which indices are printed: for a 2nd-level block only rootIdx
// means anything, since its leafIdx is just the marker.
void
LogOverlap(const BackMapEntry &prev, const BackMapEntry &cur)
{
   if (IsLeafBlock(prev) && IsLeafBlock(cur)) {
      Log("The 1st-level entries [%u] and [%u] overlap with the same 2nd-level block\n",
          prev.rootIdx, cur.rootIdx);
   } else if (IsLeafBlock(prev)) {
      Log("The 1st-level entry [%u] and the 2nd-level entry [%u] of block [%u] overlap\n",
          prev.rootIdx, cur.leafIdx, cur.rootIdx);
   } else if (!IsLeafBlock(cur)) {
      Log("The 2nd-level entry [%u] of block [%u] and 2nd-level entry [%u] of block [%u] "
          "overlap\n",
          prev.leafIdx, prev.rootIdx, cur.leafIdx, cur.rootIdx);
   } else {
      Log("The 2nd-level entry [%u] of block [%u] and the 1st-level entry [%u] overlap\n",
          prev.leafIdx, prev.rootIdx, cur.rootIdx);
   }
}

// Compares neighbours in sector order and counts the entries involved, not the pairs. Three
// entries at the same sector give 3: the first pair marks two, and the second pair adds only the
// third. Nothing is changed on disk, because the map does not tell which owner is the right one.
void
CheckAmbiguous(COWCheckContext *ctx)
{
   Log("Checking for ambiguous errors.\n");
   BackMap *m = &ctx->main;
   BackMap_Sort(m);
   Progress progress;
   for (uint32_t k = 1; k < m->count; k++) {
      int percent = progress.Step(k, m->count);
      if (percent >= 0) {
         Msg_Progress(percent, FALSE, "msg.cowdisk.amb.checkStatus",
                      "Checking for ambiguous errors in %s", ctx->path);
      }
      BackMapEntry &prev = m->entries[k - 1];
      BackMapEntry &cur = m->entries[k];
      if (cur.overlap) {
         continue;
      }
      // The extent depends on the level of the earlier entry: a whole 2nd-level block or one
      // grain.
      uint64_t size = IsLeafBlock(prev) ? ctx->leafSectors : ctx->hdr.grain;
      if ((uint64_t)cur.sector < (uint64_t)prev.sector + size) {
         LogOverlap(prev, cur);
         cur.overlap = 1;
         ctx->ambErrors++;
         if (!prev.overlap) {
            prev.overlap = 1;
            ctx->ambErrors++;
         }
      }
   }
   Msg_Progress(100, FALSE, "msg.cowdisk.amb.checkDone", "Finished checking for ambiguous errors");
}

/* Tells the user what an analysis without repair found. */
void
Report(const COWCheckContext *ctx)
{
   uint32_t amb = ctx->ambErrors, unamb = ctx->unambErrors;
   if (amb != 0 && unamb != 0) {
      Log("Found %d ambiguous and %d unambiguous errors.\n", (int)amb, (int)unamb);
      Msg_Hint(TRUE, "hint.cowdisk.unamb-amb.errs.found", MSG_HINT_OK,
               "Found %d unambiguous errors.\nFound %d ambiguous errors.\nThe virtual disk "
               "\"%s\" has ambiguous errors.\n%s",
               (int)unamb, (int)amb, ctx->path, COWCHECK_HELP_ANALYSIS);
   } else if (amb != 0) {
      Log("Found %d ambiguous errors.\n", (int)amb);
      Msg_Hint(TRUE, "hint.cowdisk.amb.errs.found", MSG_HINT_OK,
               "Found %d ambiguous errors.\nThe virtual disk \"%s\" has ambiguous errors.\n%s",
               (int)amb, ctx->path, COWCHECK_HELP_ANALYSIS);
   } else if (unamb != 0 && ctx->holes != 0) {
      // Holes are mentioned only beside invalid entries, because together they prevent the repair.
      Log("Found %d unambiguous errors and %d hole(s).\n", (int)unamb, (int)ctx->holes);
      Msg_Hint(TRUE, "hint.cowdisk.unamb.holes.found", MSG_HINT_OK,
               "Found %d unambiguous errors and %d holes.\nThe virtual disk \"%s\" has "
               "ambiguous errors.\n%s",
               (int)unamb, (int)ctx->holes, ctx->path, COWCHECK_HELP_ANALYSIS);
   } else if (unamb != 0) {
      Log("Found %d unambiguous errors.\n", (int)unamb);
      Msg_Hint(TRUE, "hint.cowdisk.unamb.errs.found", MSG_HINT_OK,
               "Found %d unambiguous errors.\nThe virtual disk \"%s\" has unambiguous errors.\n%s",
               (int)unamb, ctx->path, COWCHECK_HELP_ANALYSIS);
   } else {
      // Holes alone also end up here; they are logged by CountHoles but do not count as errors.
      Log("No unambiguous or ambiguous errors.\n");
      Msg_Hint(TRUE, "hint.cowdisk.analyze.noerrs", MSG_HINT_OK,
               "The virtual disk \"%s\" is consistent.\n", ctx->path);
   }
}

// Runs the passes in a fixed order: collect, sort, count holes, repair if allowed, then look for
// overlaps. Holes must be known before the repair, as they decide whether it is offered at all.
int
RunPasses(COWCheckContext *ctx)
{
   // Both sizes must be set before CheckUnambiguous, whose validity tests depend on them. The
   // table size is rounded up to whole sectors: 128 entries take 512 bytes and 1 sector, 129 take
   // 516 bytes and 2.
   ctx->leafSectors = COWDISK_LEAF_SECTORS;
   ctx->tableSectors = (uint32_t)(((uint64_t)ctx->hdr.numRootEntries * 4 + 511) / 512);
   if (CheckUnambiguous(ctx) != 0) {
      return -1;
   }
   BackMap_Sort(&ctx->main);
   BackMap_Sort(&ctx->stray);
   CountHoles(ctx);

   if (ctx->fix && ctx->unambErrors != 0) {
      if (ctx->holes != 0) {
         // Holes mean the map cannot be trusted as a whole: nothing is cleared.
         Log("Not fixing %d unambiguous errors in %s because of %d holes\n", (int)ctx->unambErrors,
             ctx->path, (int)ctx->holes);
      } else {
         int answer = Msg_Question(Msg_YesNoButtons, "msg.cowdisk.fixunamb",
                                   "The disk '%s' contains %d errors.\nDo you want to fix them?\n",
                                   ctx->path, (int)ctx->unambErrors);
         // The label is compared rather than the button's position. A negative answer counts as a
         // refusal, and the check ends here without looking for overlaps.
         if (answer < 0 || strcasecmp(Msg_YesNoButtons[answer].label, "yes") != 0) {
            Log("Refused to fix unambiguous errors for %s\n", ctx->path);
            return -1;
         }
         if (FixUnambiguous(ctx) != 0) {
            return -1;
         }
      }
   }
   // This is unaffected by the repair, which clears only entries held in the stray map.
   CheckAmbiguous(ctx);

   // An analysis without repair returns 0 whatever it found; the result reaches the user through
   // the hint. Messages appended so far are dropped first.
   if (!ctx->fix) {
      Msg_Reset();
      Report(ctx);
      return 0;
   }
   if (ctx->ambErrors != 0) {
      Log("Found %d ambiguous errors\n", (int)ctx->ambErrors);
      Msg_Append("msg.cowdisk.amb.errs.found",
                 "Found %d ambiguous errors.\nThe virtual disk \"%s\" has ambiguous errors.\n\n%s",
                 (int)ctx->ambErrors, ctx->path, COWCHECK_HELP_FAILURE);
      return -1;
   }
   // unambErrors is not reset by a repair, so it alone does not mean that errors remain. A repair
   // runs only with no holes, hence both being nonzero means that it was skipped.
   if (ctx->unambErrors != 0 && ctx->holes != 0) {
      Log("Found %d unambiguous errors and %d holes.\n", (int)ctx->unambErrors, (int)ctx->holes);
      Msg_Append("msg.cowdisk.amb.errs.found",
                 "Found %d unambiguous errors and %d holes.\nThe virtual disk \"%s\" has "
                 "ambiguous errors.\n\n%s",
                 (int)ctx->unambErrors, (int)ctx->holes, ctx->path, COWCHECK_HELP_FAILURE);
      return -1;
   }
   return 0;
}

} // namespace

// Owns the two back maps for the length of one run. RunPasses can return from many places, so they
// are set up and freed here, around the single call.
int
COWCheckBlockMap(COWCheckContext *ctx)
{
   BackMap_Init(&ctx->main);
   BackMap_Init(&ctx->stray);
   int result = RunPasses(ctx);
   BackMap_Free(&ctx->main);
   BackMap_Free(&ctx->stray);
   return result;
}
