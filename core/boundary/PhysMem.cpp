/*
 * PhysMem.cpp --
 *
 *    Guest physical memory ranges and bounded guest memory copies.
 */
#include "core/boundary/PhysMem.h"

#include <algorithm>
#include <cstring>

#include "core/boundary/MonitorAction.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

PhysMemBlock *block;
uint8_t *blockArea; // the area the block was taken from

// Functions using the block fetch it through here first, so a pointer into a previous shared area
// is dropped and they see null.
PhysMemBlock *
PhysMemCurrent(void)
{
   /* A block from an area that has since been unmapped is stale. */
   if (block != nullptr && SharedArea_GetBase() != blockArea) {
      block = nullptr;
      blockArea = nullptr;
   }
   return block;
}

/* Index of the first range with exactly these pages, or (not exact) of
 * the first one covering any of them; -1 when none. */
int
PhysMemFind(uint32_t firstPage, uint32_t lastPage, bool exact)
{
   PhysMemBlock *b = PhysMemCurrent();
   // Without a block the count is 0 and the search answers -1; a larger count in shared memory is
   // cut to the array size.
   uint32_t n = b != nullptr ? std::min<uint32_t>(b->count, PHYSMEM_MAX_RANGES) : 0;
   for (uint32_t i = 0; i < n; i++) {
      const PhysMemRange &r = b->ranges[i];
      // Both ends are inclusive, so 0x10-0x1F and 0x1F-0x2F overlap in page 0x1F.
      if (exact ? r.firstPage == firstPage && r.lastPage == lastPage
                : firstPage <= r.lastPage && r.firstPage <= lastPage) {
         return (int)i;
      }
   }
   return -1;
}

} // namespace

bool
PhysMem_PowerOn(VM *)
{
   void *p = SharedArea_Alloc("PhysMem", sizeof(PhysMemBlock));
   if (p == nullptr) {
      Msg_Post(MSG_ERROR, "msg.physMem.noSharedAreaMem",
               "Failed to allocate shared memory for VM physical memory description.\n");
      return false;
   }
   block = static_cast<PhysMemBlock *>(p);
   // Remembered so that PhysMemCurrent can tell when the area has been replaced.
   blockArea = SharedArea_GetBase();
   return true;
}

PhysMemBlock *
PhysMem_Get(void)
{
   return PhysMemCurrent();
}

bool
PhysMem_AddRange(uint32_t firstPage, uint32_t lastPage, uint8_t flag, uint32_t userAddr)
{
   PhysMemBlock *b = PhysMemCurrent();
   if (b == nullptr) {
      Warning("PhysMem: no memory description for range 0x%x-0x%x\n", firstPage, lastPage);
      return false;
   }
   // Must precede the size computation, where the unsigned subtraction would wrap.
   if (lastPage < firstPage) {
      Warning("PhysMem: refused empty range 0x%x-0x%x\n", firstPage, lastPage);
      return false;
   }
   if (b->count >= PHYSMEM_MAX_RANGES) {
      Warning("PhysMem: no room for range 0x%x-0x%x (%u ranges in use)\n", firstPage, lastPage,
              b->count);
      return false;
   }
   // One less than the page count, which is enough for comparing and cannot overflow even for a
   // range over all 32-bit page numbers.
   uint32_t size = lastPage - firstPage;
   uint32_t i = b->count;
   // Shifts ranges of equal or smaller size up by one. With sizes 255, 15 and 7 queued, a new 15
   // moves the last two and lands at index 1.
   while (i > 0 && size >= b->ranges[i - 1].lastPage - b->ranges[i - 1].firstPage) {
      b->ranges[i] = b->ranges[i - 1];
      i--;
   }
   PhysMemRange r = {};
   r.firstPage = firstPage;
   r.lastPage = lastPage;
   r.flag = flag;
   r.userAddr = userAddr;
   b->ranges[i] = r;
   b->count++;
   return true;
}

bool
PhysMem_RemoveRange(uint32_t firstPage, uint32_t lastPage)
{
   PhysMemBlock *b = PhysMemCurrent();
   int i = PhysMemFind(firstPage, lastPage, true);
   // Also covers a missing block, for which the search answers -1, so b is not null below.
   if (i < 0) {
      return false;
   }
   uint32_t n = std::min<uint32_t>(b->count, PHYSMEM_MAX_RANGES);
   // Copying forwards is right for this overlap, as the destination starts before the source. The
   // vacated last entry is then zeroed.
   std::copy(b->ranges + i + 1, b->ranges + n, b->ranges + i);
   b->ranges[n - 1] = PhysMemRange{};
   b->count = n - 1;
   return true;
}

bool
PhysMem_Overlaps(uint32_t firstPage, uint32_t lastPage)
{
   return PhysMemFind(firstPage, lastPage, false) >= 0;
}

void
PhysMem_RangesChanged(VM *vm, uint32_t firstPage, uint32_t lastPage)
{
   if (vm == nullptr || vm->actionQueue == nullptr || lastPage < firstPage) {
      return;
   }
   // Computed in 64 bits: pages 0xF0 to 0xFF give 16 pages, or 0x10000 bytes, while 0x100000 pages
   // make 4 GB, which no longer fits the action's length and is capped below.
   uint64_t bytes = ((uint64_t)lastPage - firstPage + 1) * PHYSMEM_PAGE_SIZE;
   MonitorAction_Post(vm, MonitorAction{MACTION_ROM_ATTRIBUTES, 0, 0, 0});
   MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, firstPage * PHYSMEM_PAGE_SIZE,
                                        (uint32_t)std::min<uint64_t>(bytes, UINT32_MAX), 0});
}

void
PhysMem_SetRamPages(uint32_t pages)
{
   if (PhysMemCurrent() != nullptr) {
      // Using block directly is fine here because PhysMemCurrent has just dropped a stale pointer.
      block->ramPages = pages;
   }
}

uint32_t
PhysMem_GetRamPages(void)
{
   return PhysMemCurrent() ? block->ramPages : 0;
}

bool
PhysMem_CheckRange(VM *vm, uint64_t addr, uint64_t len)
{
   if (vm == nullptr || vm->guestMemBase == nullptr) {
      return false;
   }
   // Widened before multiplying, since 0x100000 pages would give 0 in 32 bits.
   uint64_t ram = (uint64_t)PhysMem_GetRamPages() * PHYSMEM_PAGE_SIZE;
   // Subtracting instead of adding addr and len avoids overflow. With 4096 pages RAM ends at
   // 0x1000000, so at 0xFFF000 a length of 0x1000 passes and 0x1001 does not. An empty range
   // exactly at the end passes.
   return addr <= ram && len <= ram - addr;
}

bool
PhysMem_Read(VM *vm, uint32_t addr, uint32_t len, void *dst)
{
   if (!PhysMem_CheckRange(vm, addr, len)) {
      Warning("PhysMem: refused read of %u bytes at 0x%x outside guest memory\n", len, addr);
      return false;
   }
   memcpy(dst, vm->guestMemBase + addr, len);
   return true;
}

// The action queue must already exist, because MonitorAction_Post reads it without a null test.
// The result tells only whether the bytes were copied.
bool
PhysMem_Write(VM *vm, uint32_t addr, uint32_t len, const void *src)
{
   if (!PhysMem_CheckRange(vm, addr, len)) {
      Warning("PhysMem: refused write of %u bytes at 0x%x outside guest memory\n", len, addr);
      return false;
   }
   memcpy(vm->guestMemBase + addr, src, len);
   MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, addr, len, 0});
   return true;
}
