/*
 * COWSanity.h --
 *
 *    Debugging shadow of a copy-on-write disk's block map.  With the
 *    setting "cowdisk.sanity" on, the disk keeps a copy of its map and a
 *    bitmap of the file sectors that hold 2nd-level blocks, and every map
 *    lookup, map change and growth of the file is checked against them.
 *    Every call does nothing when given no record.
 */
#ifndef LIB_DISK_COWSANITY_H
#define LIB_DISK_COWSANITY_H

#include "lib/msg/Common.h"

enum : uint32_t {
   COWSANITY_LEAF_BLOCK = 1293, // check type: a 2nd-level block
   COWSANITY_GRAIN = 1294,      // check type: a grain
};

struct COWSanity {
   uint32_t numSectors;
   uint32_t gran;
   uint32_t startRoot;
   uint32_t numRoots;
   uint32_t startDyn;
   uint32_t pos, type, sector, off, index; // last check, for the dump
   uint32_t freeSector;
   uint32_t rootIdx;
   uint32_t leafPos;
   uint32_t *rootTable;
   uint32_t leaf[512];
   uint32_t bitCount;
   uint32_t wordCount;
   uint32_t *bits;
   uint8_t holeReported;
};

COWSanity *COWSanity_Alloc(uint32_t numSectors, uint32_t grain, uint32_t startRoot,
                           uint32_t numRoots, uint32_t startDyn, uint32_t freeSector,
                           const uint32_t *rootTable);
void COWSanity_Free(COWSanity *san);
void COWSanity_LoadRoot(COWSanity *san, const uint32_t *table);
void COWSanity_Extend(COWSanity *san, uint32_t oldFreeSector, uint32_t n);
/* index -1 before a change; the changed index after it. */
void COWSanity_CheckRoot(COWSanity *san, const uint32_t *table, int32_t index);
void COWSanity_CheckLeaf(COWSanity *san, const uint32_t *block, int32_t index);
void COWSanity_CheckBlock(COWSanity *san, uint32_t pos, uint32_t type);
void COWSanity_LoadLeaf(COWSanity *san, uint32_t rootIdx, uint32_t blockSector,
                        const uint32_t *block);
void COWSanity_CheckLookup(COWSanity *san, uint32_t sector, uint32_t result);
/* Dumps the record and stops the program with the failure code. */
void VirtualDiskConsistency(COWSanity *san, int code);

#endif
