/*
 * COWSanity.cpp --
 *
 *    Shadow of a copy-on-write block map for debugging: every lookup, map
 *    change and growth of the file is checked against a copy of the map and
 *    a bitmap of the file sectors that hold 2nd-level blocks.
 */
#include <cstdlib>
#include <cstring>

#include "lib/disk/COWSanity.h"
#include "lib/msg/Log.h"
#include "lib/msg/Util.h"

// Mirrors a disk's block map and stops the program when the disk and the mirror disagree. The
// record holds the whole root table, the one leaf block loaded last, and a bitmap in which leaf
// blocks, but not grains, are marked. COWSanity_LoadLeaf must run before a lookup or leaf change
// under another root entry, and COWSanity_Extend before a position in newly added sectors is
// checked. The checks note their arguments in the record first, so that VirtualDiskConsistency can
// print them along with a code naming the failed test.
#define COWSANITY_TAG "F(724)"

namespace {

const uint32_t kLeafEntries = 512;
// 512 entries of 4 bytes take 2048 bytes, which is 4 sectors of 512 bytes.
const uint32_t kLeafSectors = 4;

/* Grows the bitmap so that it covers sector s (a file may outgrow its first estimate). */
void
SanityCover(COWSanity *san, uint32_t s)
{
   if (s < san->bitCount) {
      return;
   }
   // The spare 1024 words cover 32768 more sectors, so a growing file does not cause a realloc
   // each time. Sector 100000 gives 3125 + 1 + 1024 = 4150 words, or 132800 bits.
   uint32_t words = s / 32 + 1 + 1024;
   uint32_t *bits = (uint32_t *)realloc(san->bits, (size_t)words * 4);
   if (bits == nullptr) {
      NOT_IMPLEMENTED_TAG(COWSANITY_TAG);
   }
   // realloc leaves the added words undefined; without clearing, sectors would look marked at
   // random.
   memset(bits + san->wordCount, 0, (size_t)(words - san->wordCount) * 4);
   san->bits = bits;
   san->wordCount = words;
   san->bitCount = words * 32;
}

// Sectors beyond the bitmap count as unmarked. Sector 70 is bit 6 of word 2.
bool
SanityMarked(COWSanity *san, uint32_t s)
{
   return s < san->bitCount && (san->bits[s / 32] >> (s % 32) & 1) != 0;
}

void
SanityMark(COWSanity *san, uint32_t s)
{
   SanityCover(san, s);
   san->bits[s / 32] |= 1u << (s % 32);
}

void
SanityMarkBlock(COWSanity *san, uint32_t p)
{
   for (uint32_t i = 0; i < kLeafSectors; i++) {
      SanityMark(san, p + i);
   }
}

bool
SanityAnyMarked(COWSanity *san, uint32_t p, uint32_t n)
{
   for (uint32_t i = 0; i < n; i++) {
      if (SanityMarked(san, p + i)) {
         return TRUE;
      }
   }
   return FALSE;
}

// Requires startDyn <= p < freeSector. A distance from startDyn that is no multiple of 4 gives
// just a warning, once per record: with startDyn 100, position 108 passes and 110 is reported.
void
SanityPosition(COWSanity *san, uint32_t p)
{
   if (p < san->startDyn) {
      VirtualDiskConsistency(san, 133);
   }
   if (p >= san->freeSector) {
      VirtualDiskConsistency(san, 134);
   }
   if ((p - san->startDyn) % 4 != 0 && !san->holeReported) {
      Warning("COWSanity. Hole discovered at pos=%d\n", (int)p);
      san->holeReported = TRUE;
   }
}

void
SanityArgs(COWSanity *san, uint32_t pos, uint32_t type, uint32_t sector, uint32_t off,
           uint32_t index)
{
   san->pos = pos;
   san->type = type;
   san->sector = sector;
   san->off = off;
   san->index = index;
}

} // namespace

COWSanity *
COWSanity_Alloc(uint32_t numSectors, uint32_t grain, uint32_t startRoot, uint32_t numRoots,
                uint32_t startDyn, uint32_t freeSector, const uint32_t *rootTable)
{
   COWSanity *san = (COWSanity *)calloc(1, sizeof *san);
   if (san == nullptr) {
      NOT_IMPLEMENTED_TAG(COWSANITY_TAG);
   }
   san->numSectors = numSectors;
   san->gran = grain;
   san->startRoot = startRoot;
   san->numRoots = numRoots;
   san->startDyn = startDyn;
   san->freeSector = freeSector;
   // Matches no root index, so a lookup before the first COWSanity_LoadLeaf fails with code 195.
   san->rootIdx = UINT32_MAX;
   // One percent above the disk size plus the sectors before startDyn, computed in 64 bits to
   // avoid overflow. 1000000 sectors with startDyn 200 give 1010201.
   uint64_t size = (uint64_t)numSectors * 101 / 100 + startDyn + 1;
   if (size <= numSectors) {
      VirtualDiskConsistency(san, 99);
   }
   Log("COWSanity_Alloc %d KB \n", (int)(size / 8192));
   // calloc of zero items may return null, which the next test would take for lack of memory.
   san->rootTable = (uint32_t *)calloc(numRoots ? numRoots : 1, 4);
   if (san->rootTable == nullptr) {
      NOT_IMPLEMENTED_TAG(COWSANITY_TAG);
   }
   san->wordCount = (uint32_t)((size + 31) / 32);
   san->bitCount = san->wordCount * 32;
   san->bits = (uint32_t *)calloc(san->wordCount, 4);
   if (san->bits == nullptr) {
      NOT_IMPLEMENTED_TAG(COWSANITY_TAG);
   }
   // Comes last because loading checks positions against startDyn and freeSector and marks bits in
   // the new bitmap.
   COWSanity_LoadRoot(san, rootTable);
   return san;
}

void
COWSanity_Free(COWSanity *san)
{
   if (san == nullptr) {
      return;
   }
   Log("COWSanity_Free \n");
   if (san->bits == nullptr || san->rootTable == nullptr) {
      VirtualDiskConsistency(san, 119);
   }
   free(san->bits);
   free(san->rootTable);
   free(san);
}

void
COWSanity_LoadRoot(COWSanity *san, const uint32_t *table)
{
   if (san == nullptr) {
      return;
   }
   memcpy(san->rootTable, table, (size_t)san->numRoots * 4);
   for (uint32_t i = 0; i < san->numRoots; i++) {
      if (table[i] != 0) {
         SanityArgs(san, table[i], COWSANITY_LEAF_BLOCK, 0, 0, i);
         SanityPosition(san, table[i]);
         SanityMarkBlock(san, table[i]);
      }
   }
}

void
COWSanity_Extend(COWSanity *san, uint32_t oldFreeSector, uint32_t n)
{
   if (san == nullptr) {
      return;
   }
   san->freeSector = oldFreeSector + n;
   SanityCover(san, san->freeSector);
}

void
COWSanity_CheckRoot(COWSanity *san, const uint32_t *table, int32_t index)
{
   if (san == nullptr) {
      return;
   }
   // The index is tested before it is used, since the range check with its own code comes only
   // after the comparison loop.
   SanityArgs(san, index >= 0 && (uint32_t)index < san->numRoots ? table[index] : 0, 0, 0, 0,
              (uint32_t)index);
   for (uint32_t i = 0; i < san->numRoots; i++) {
      if ((int32_t)i != index && table[i] != san->rootTable[i]) {
         VirtualDiskConsistency(san, 235);
      }
   }
   if (index < 0) {
      return;
   }
   if ((uint32_t)index >= san->numRoots) {
      VirtualDiskConsistency(san, 241);
   }
   // A root entry may be set only once, from zero to the place of its new leaf block.
   if (san->rootTable[index] != 0) {
      VirtualDiskConsistency(san, 242);
   }
   SanityPosition(san, table[index]);
   SanityMarkBlock(san, table[index]);
   san->rootTable[index] = table[index];
}

// Compares the block with the loaded leaf, leaving out the entry at index, then checks and records
// that entry. A grain must lie behind its leaf block: with leafPos 400, entry 403 stops the
// program and 404 passes. Unlike a root entry, a leaf entry may replace an earlier value.
void
COWSanity_CheckLeaf(COWSanity *san, const uint32_t *block, int32_t index)
{
   if (san == nullptr) {
      return;
   }
   SanityArgs(san, index >= 0 && index < (int32_t)kLeafEntries ? block[index] : 0, 0, 0, 0,
              (uint32_t)index);
   for (uint32_t i = 0; i < kLeafEntries; i++) {
      if ((int32_t)i != index && block[i] != san->leaf[i]) {
         VirtualDiskConsistency(san, 270);
      }
   }
   if (index < 0 || index >= (int32_t)kLeafEntries) {
      return;
   }
   uint32_t e = block[index];
   if (e < san->leafPos + kLeafSectors) {
      VirtualDiskConsistency(san, 278);
   }
   if (e >= san->freeSector) {
      VirtualDiskConsistency(san, 279);
   }
   COWSanity_CheckBlock(san, e, COWSANITY_GRAIN);
   san->leaf[index] = e;
}

void
COWSanity_CheckBlock(COWSanity *san, uint32_t pos, uint32_t type)
{
   if (san == nullptr) {
      return;
   }
   SanityArgs(san, pos, type, san->sector, san->off, san->index);
   SanityPosition(san, pos);
   if (type == COWSANITY_GRAIN) {
      if (SanityAnyMarked(san, pos, san->gran)) {
         VirtualDiskConsistency(san, 173);
      }
   } else {
      SanityMarkBlock(san, pos);
      // A leaf block checked here may not start directly behind another one. The test for zero
      // keeps pos - 1 from wrapping around.
      if (pos > 0 && SanityMarked(san, pos - 1)) {
         VirtualDiskConsistency(san, 169);
      }
   }
}

void
COWSanity_LoadLeaf(COWSanity *san, uint32_t rootIdx, uint32_t blockSector, const uint32_t *block)
{
   if (san == nullptr) {
      return;
   }
   memcpy(san->leaf, block, sizeof san->leaf);
   san->rootIdx = rootIdx;
   san->leafPos = blockSector;
   for (uint32_t i = 0; i < kLeafEntries; i++) {
      uint32_t e = block[i];
      if (e == 0) {
         continue;
      }
      SanityArgs(san, e, COWSANITY_GRAIN, 0, 0, i);
      if (e <= blockSector) {
         VirtualDiskConsistency(san, 300);
      }
      SanityPosition(san, e);
      if (SanityAnyMarked(san, e, san->gran)) {
         VirtualDiskConsistency(san, 304);
      }
   }
}

// Repeats the translation from the mirrored leaf. With gran 16, sector 8245 is grain 515, so root
// entry 1, leaf entry 3 and offset 5; if that entry holds 2000, the result must be 2005.
void
COWSanity_CheckLookup(COWSanity *san, uint32_t sector, uint32_t result)
{
   if (san == nullptr) {
      return;
   }
   uint32_t g = sector / san->gran;
   SanityArgs(san, san->pos, san->type, sector, result, g % kLeafEntries);
   if (san->rootIdx != g / kLeafEntries) {
      VirtualDiskConsistency(san, 195);
   }
   if (san->leaf[g % kLeafEntries] + sector % san->gran != result) {
      VirtualDiskConsistency(san, 197);
   }
}

void
VirtualDiskConsistency(COWSanity *san, int code)
{
   Util_Backtrace(code);
   if (san != nullptr) {
      Warning("Params numSectors=%d gran=%d startRoot=%d numRoots=%d startDyn=%d \n",
              (int)san->numSectors, (int)san->gran, (int)san->startRoot, (int)san->numRoots,
              (int)san->startDyn);
      Warning("Args pos=%d type=%d sector=%d off=%d index=%d\n", (int)san->pos, (int)san->type,
              (int)san->sector, (int)san->off, (int)san->index);
      Warning("Sanity settings fileSize=%d freeSector=%d rootIdx=%d leafPos=%d \n", 0,
              (int)san->freeSector, (int)san->rootIdx, (int)san->leafPos);
      for (uint32_t i = 0; i < san->numRoots; i++) {
         // The table can still be null here, as COWSanity_Alloc may report code 99 before
         // allocating it.
         if (san->rootTable != nullptr && san->rootTable[i] != 0) {
            Warning("RootIdx %d %d\n", (int)i, (int)san->rootTable[i]);
         }
      }
      for (uint32_t i = 0; i < kLeafEntries; i++) {
         if (san->leaf[i] != 0) {
            Warning("LeafIdx %d %d\n", (int)i, (int)san->leaf[i]);
         }
      }
   }
   Panic("VirtualDiskConsistency preventive  %s:%d\n", COWSANITY_TAG, code);
}
