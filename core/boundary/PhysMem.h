/*
 * PhysMem.h --
 *
 *    The monitor's map of guest physical memory: the shared block
 *    "PhysMem" with the RAM size and up to eight page ranges, and bounded
 *    copies between user level and guest RAM.
 */
#ifndef CORE_PHYSMEM_H
#define CORE_PHYSMEM_H

#include <cstddef>
#include <cstdint>

#include "core/VM.h"

enum { PHYSMEM_MAX_RANGES = 8, PHYSMEM_PAGE_SIZE = 4096 };

struct PhysMemRange {
   uint32_t firstPage;
   uint32_t lastPage; // inclusive
   uint8_t flag;
   uint8_t zero[3];
   uint32_t userAddr; // host memory behind the first page
   uint32_t zero2;
};
static_assert(sizeof(PhysMemRange) == 20, "range size");

struct PhysMemBlock {
   uint32_t ramPages; // memory size in MB * 256
   uint32_t count;
   PhysMemRange ranges[PHYSMEM_MAX_RANGES];
   uint16_t romRObitmap;
   uint16_t romWObitmap;
};
static_assert(sizeof(PhysMemBlock) == 172, "PhysMem size");
static_assert(offsetof(PhysMemBlock, ranges) == 8, "PhysMem ranges");
static_assert(offsetof(PhysMemBlock, romRObitmap) == 168, "PhysMem bitmaps");

/* Power-on entry 11. */
bool PhysMem_PowerOn(VM *vm);
PhysMemBlock *PhysMem_Get(void);

/*
 * Adds a range, kept in order of decreasing size; a new range goes before
 * ranges of equal size.  A ninth range or one whose last page is below its
 * first is refused with a log line (false).
 */
bool PhysMem_AddRange(uint32_t firstPage, uint32_t lastPage, uint8_t flag, uint32_t userAddr);

/* Removes the range with these first and last pages, keeping the order of
 * the others; false when there is none. */
bool PhysMem_RemoveRange(uint32_t firstPage, uint32_t lastPage);

/* True when a range covers any page of [firstPage, lastPage]. */
bool PhysMem_Overlaps(uint32_t firstPage, uint32_t lastPage);

/*
 * Tells the monitor that the ranges over [firstPage, lastPage] changed
 * while the guest may run: it rebuilds its physical map from the block
 * (action 412) and drops the translations and decoded code it holds for
 * those pages (action 409).
 */
void PhysMem_RangesChanged(VM *vm, uint32_t firstPage, uint32_t lastPage);

void PhysMem_SetRamPages(uint32_t pages);
uint32_t PhysMem_GetRamPages(void);

/* True when [addr, addr + len) lies inside guest RAM. */
bool PhysMem_CheckRange(VM *vm, uint64_t addr, uint64_t len);

/* Copies from or to guest RAM; a range outside RAM is refused with a log
 * line and copies nothing.  Writes post action 409 for the range. */
bool PhysMem_Read(VM *vm, uint32_t addr, uint32_t len, void *dst);
bool PhysMem_Write(VM *vm, uint32_t addr, uint32_t len, const void *src);

#endif // CORE_PHYSMEM_H
