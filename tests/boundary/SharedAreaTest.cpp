/*
 * SharedAreaTest.cpp --
 *
 *    Layout of the shared area, named blocks, calls 302 and 303, and the
 *    physical memory ranges.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "FakeMonitor.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"

namespace {

// Distance from the start of the shared area. The pointer must lie inside the area, or the 32-bit
// result means nothing.
uint32_t
Offset(const void *p)
{
   return (uint32_t)(static_cast<const uint8_t *>(p) - SharedArea_GetBase());
}

TEST(SharedAreaLayout, TableRowsAreAlignedAndMatchTheStructs)
{
   EXPECT_TRUE(SharedArea_CheckLayout(SharedArea_LayoutTable, SHARED_LAYOUT_ENTRIES));
   // These layout tests run without the fixture and its power-on, so the area is set up here.
   EXPECT_TRUE(SharedArea_Init());
   // The expected offsets come from the compiler's own view of the structs, so a field that moves
   // without its table row fails here. The misc fields are numbered in 4-byte words, hence the
   // factor of 4.
   struct Row {
      const char *name;
      size_t offset;
   } rows[] = {
      {"version", offsetof(SharedAreaLayout, version)},
      {"vcpu[0]", offsetof(SharedAreaLayout, vcpu)},
      {"vcpu[1]", offsetof(SharedAreaLayout, vcpu) + sizeof(Vcpu)},
      {"rpc", offsetof(SharedAreaLayout, rpc)},
      {"rpc.type", offsetof(SharedAreaLayout, rpc) + offsetof(SharedRpc, type)},
      {"rpc.block", offsetof(SharedAreaLayout, rpc) + offsetof(SharedRpc, block)},
      {"rpc.data[0]", offsetof(SharedAreaLayout, rpc) + offsetof(SharedRpc, block) + 4},
      {"misc", offsetof(SharedAreaLayout, misc)},
      {"misc.startTime", offsetof(SharedAreaLayout, misc) + 4 * MISC_START_TIME},
      {"misc.startTime.count", offsetof(SharedAreaLayout, misc) + 4 * MISC_START_TIME},
      {"misc.startTime.time", offsetof(SharedAreaLayout, misc) + 4 * MISC_START_TIME + 8},
      {"misc.startTime.mhzEstimate", offsetof(SharedAreaLayout, misc) + 4 * MISC_MHZ_ESTIMATE},
      {"misc.monitorExitVtime", offsetof(SharedAreaLayout, misc) + 4 * MISC_MONITOR_EXIT_VTIME},
      {"misc.timeInMonitor", offsetof(SharedAreaLayout, misc) + 4 * MISC_TIME_IN_MONITOR},
   };
   // The order counts as well as the content: the check call names a row by its index, as with row
   // 5 for rpc.block.
   for (int i = 0; i < SHARED_LAYOUT_ENTRIES; i++) {
      EXPECT_STREQ(SharedArea_LayoutTable[i].name, rows[i].name);
      EXPECT_EQ(SharedArea_LayoutTable[i].offset, rows[i].offset) << rows[i].name;
   }
}

TEST(SharedAreaLayout, MisalignedRowFailsTheCheck)
{
   // Works on a copy, so the real table stays intact for the other tests.
   SharedLayoutEntry table[SHARED_LAYOUT_ENTRIES];
   memcpy(table, SharedArea_LayoutTable, sizeof table);
   table[5].offset += 4; // rpc.block off its 16-byte boundary
   EXPECT_FALSE(SharedArea_CheckLayout(table, SHARED_LAYOUT_ENTRIES));
}

using SharedAreaTest = BoundaryTest;

TEST_F(SharedAreaTest, PowerOnWritesVersionAndMachinePointers)
{
   uint8_t *base = SharedArea_GetBase();
   ASSERT_NE(base, nullptr);
   uint32_t version;
   memcpy(&version, base, 4);
   EXPECT_EQ(version, 4759u);
   // Fixed numbers on purpose: monitor and program must agree on them, so a struct change that
   // shifts one has to show up here.
   EXPECT_EQ(Offset(vm->vcpu), 16u);
   EXPECT_EQ(Offset(vm->callBlock), 1392u);
   EXPECT_EQ(Offset(vm->misc), 1656u);
   // The registers begin 8 bytes into the Vcpu at 16, the segments 40 bytes into it.
   EXPECT_EQ(Offset(SharedArea_GetRegs()), 24u);
   EXPECT_EQ(Offset(SharedArea_GetSegs()), 56u);
}

TEST_F(SharedAreaTest, BlocksOfThisSystemLandAtTheirOffsets)
{
   /* The fixture's power-on already created the first five. */
   struct {
      const char *name;
      uint32_t size;
      // Blocks are placed one after another as they are first asked for, so these offsets hold
      // only in this order: PIT at 15320 with 336 bytes puts Speaker at 15656.
      uint32_t offset;
   } blocks[] = {
      {"MonitorAction", SHARED_BLOCK_MONITOR_ACTION, 1776},
      {"LogLevels", SHARED_BLOCK_LOG_LEVELS, 2296},
      {"Poll", SHARED_BLOCK_POLL, 2400},
      {"PhysMem", SHARED_BLOCK_PHYSMEM, 2432},
      {"IOSpace", SHARED_BLOCK_IOSPACE, 2608},
      {"VIDE", SHARED_BLOCK_VIDE, 7984},
      {"VGA", SHARED_BLOCK_VGA, 10576},
      {"SVGA", SHARED_BLOCK_SVGA, 11912},
      {"PIT", SHARED_BLOCK_PIT, 15320},
      {"Speaker", SHARED_BLOCK_SPEAKER, 15656},
      {"A20Lines", SHARED_BLOCK_A20, 15664},
      {"PIC", SHARED_BLOCK_PIC, 15672},
      {"IOAPIC", SHARED_BLOCK_IOAPIC, 15752},
   };
   // Ties the struct sizes to the sizes asked for at compile time; a grown struct would otherwise
   // overlap the next block.
   static_assert(sizeof(MonitorActionQueue) == SHARED_BLOCK_MONITOR_ACTION, "");
   static_assert(sizeof(PollShared) == SHARED_BLOCK_POLL, "");
   static_assert(sizeof(PhysMemBlock) == SHARED_BLOCK_PHYSMEM, "");
   static_assert(sizeof(IOSpaceTable) == SHARED_BLOCK_IOSPACE, "");
   for (const auto &b : blocks) {
      // For blocks that exist already this only looks them up; the others are created here.
      void *p = SharedArea_Alloc(b.name, b.size);
      ASSERT_NE(p, nullptr) << b.name;
      EXPECT_EQ(Offset(p), b.offset) << b.name;
   }
   /* The area ends at 15984: 400 bytes remain. */
   EXPECT_EQ(SharedArea_Alloc("Rest", 401), nullptr);
   void *rest = SharedArea_Alloc("Rest", 400);
   ASSERT_NE(rest, nullptr);
   EXPECT_EQ(Offset(rest), 15984u);
}

TEST_F(SharedAreaTest, AskingAgainAnswersTheSameBlock)
{
   void *pit = SharedArea_Alloc("PIT", 336);
   // Size 0 is a plain lookup and makes no claim about the size.
   EXPECT_EQ(SharedArea_Alloc("PIT", 0), pit);
   EXPECT_EQ(SharedArea_Alloc("PIT", 300), pit); // warns, same block
   /* 102 bytes take 104. */
   void *a = SharedArea_Alloc("Odd", 102);
   void *b = SharedArea_Alloc("Next", 8);
   EXPECT_EQ(Offset(b) - Offset(a), 104u);
}

TEST_F(SharedAreaTest, OffsetCallFindsOrCreatesNamedBlocks)
{
   uint32_t *block = vm->callBlock;
   struct Case {
      const char *name;
      uint32_t size;
      bool refused;
   } cases[] = {
      {"PIT", 336, false},
      {"PIT", 0, false},
      {"", 8, true},
      {"Huge", 20000, true},
   };
   uint32_t pitOffset = 0;
   for (const Case &c : cases) {
      // The call takes the size in word 1 and the name from word 3 on, and answers in word 2.
      // Clearing the block keeps the previous case's name and answer out of this one.
      memset(block, 0, SHARED_CALL_BLOCK_WORDS * 4);
      block[1] = c.size;
      strcpy(reinterpret_cast<char *>(&block[3]), c.name);
      monitor.Script({[&](VM *) { return MONCALL_SHARED_AREA_OFFSET; }});
      monitor.Run(vm);
      if (c.refused) {
         // Offset 0 can stand for a refusal, because no named block lies below
         // SHARED_AREA_BLOCKS_START.
         EXPECT_EQ(block[2], 0u) << c.name;
      } else {
         EXPECT_GE(block[2], (uint32_t)SHARED_AREA_BLOCKS_START) << c.name;
         // The first case creates the block and records its offset; the second, with size 0, must
         // find the same one.
         if (pitOffset == 0) {
            pitOffset = block[2];
         }
         EXPECT_EQ(block[2], pitOffset);
      }
   }
   EXPECT_EQ(Offset(SharedArea_Alloc("PIT", 0)), pitOffset);
}

TEST_F(SharedAreaTest, OffsetCallRefusesANameThatRunsOffTheBlock)
{
   uint32_t *block = vm->callBlock;
   block[1] = 16;
   // Fills everything from the name to the end of the block, so a search for the terminator has to
   // stop at the block's edge.
   memset(&block[3], 'A', (SHARED_CALL_BLOCK_WORDS - 3) * 4); // no terminator
   // A nonzero marker, so that the 0 found afterwards must have been written by the call.
   block[2] = 0xDEAD;
   monitor.Script({[](VM *) { return MONCALL_SHARED_AREA_OFFSET; }});
   monitor.Run(vm);
   EXPECT_EQ(block[2], 0u);
}

TEST_F(SharedAreaTest, CheckCallAcceptsMatchAndStopsOnMismatch)
{
   uint32_t *block = vm->callBlock;
   // Word 1 is the row of the layout table, word 2 the offset the monitor believes it has.
   block[1] = 5; // rpc.block
   block[2] = 1392;
   monitor.Script({[](VM *) { return MONCALL_SHARED_AREA_CHECK; }});
   monitor.Run(vm);
   EXPECT_EQ(MonitorLoop_CallCount(vm, MONCALL_SHARED_AREA_CHECK), 1u);

   // Four bytes off: a disagreement about the layout stops the program instead of letting both
   // sides go on with different offsets.
   block[2] = 1396;
   monitor.Script({[](VM *) { return MONCALL_SHARED_AREA_CHECK; }});
   EXPECT_DEATH(monitor.Run(vm), "Shared area offset rpc.block mismatch: 1392 user, 1396 monitor");
}

TEST_F(SharedAreaTest, GuestMemoryCopiesStayInsideGuestMemory)
{
   const uint8_t in[4] = {1, 2, 3, 4};
   MainWritePhysMem(vm, 10, sizeof in, in);
   EXPECT_EQ(vm->guestMemBase[10], 1);
   EXPECT_EQ(vm->guestMemBase[13], 4);
   // The monitor is told to drop what it derived from those bytes.
   EXPECT_TRUE(MonitorAction_IsPending(vm, MACTION_MEM_WRITTEN));
   uint8_t out[4] = {};
   MainReadPhysMem(vm, 11, 2, out);
   EXPECT_EQ(out[0], 2);
   EXPECT_EQ(out[1], 3);

   // Past the end of guest memory: refused, reads as all ones, nothing posted.
   vm->actionQueue->count = 0;
   const uint32_t end = FAKE_RAM_PAGES * 4096;
   // Starts two bytes before the end and runs two past it. The write is refused as a whole, so
   // even the bytes that would fit stay 0.
   MainWritePhysMem(vm, end - 2, sizeof in, in);
   MainWritePhysMem(vm, 0xFFFFFFF0u, sizeof in, in);
   EXPECT_EQ(vm->actionQueue->count, 0u);
   EXPECT_EQ(vm->guestMemBase[end - 2], 0);
   // 0xFFFFFFFE + 4 wraps to 2 in 32 bits, so an end computed that way would look as if it were
   // inside guest memory.
   MainReadPhysMem(vm, 0xFFFFFFFEu, sizeof out, out);
   EXPECT_EQ(out[0], 0xFF);
   EXPECT_EQ(out[3], 0xFF);
}

TEST_F(SharedAreaTest, RangesKeepDecreasingSizeAndRefuseANinth)
{
   PhysMemBlock *pm = PhysMem_Get();
   ASSERT_NE(pm, nullptr);
   EXPECT_TRUE(PhysMem_AddRange(0, 15, 1, 0x1000));
   EXPECT_TRUE(PhysMem_AddRange(100, 100, 2, 0x2000));
   EXPECT_TRUE(PhysMem_AddRange(200, 215, 3, 0x3000));
   ASSERT_EQ(pm->count, 3u);
   // The sizes are 16, 1 and 16 pages, both bounds included. The last range goes ahead of the
   // equal one from page 0, and the single page ends up last.
   EXPECT_EQ(pm->ranges[0].firstPage, 200u); // equal size: the newer first
   EXPECT_EQ(pm->ranges[1].firstPage, 0u);
   EXPECT_EQ(pm->ranges[2].firstPage, 100u);
   EXPECT_EQ(pm->ranges[0].flag, 3);
   EXPECT_EQ(pm->ranges[0].userAddr, 0x3000u);

   // Fills the remaining slots with single pages, so that the next valid range finds no room.
   for (uint32_t i = 3; i < PHYSMEM_MAX_RANGES; i++) {
      EXPECT_TRUE(PhysMem_AddRange(1000 + i, 1000 + i, 0, 0));
   }
   // A byte-for-byte copy, to show that neither refusal below changes the block.
   PhysMemBlock before = *pm;
   EXPECT_FALSE(PhysMem_AddRange(5000, 6000, 0, 0));
   // The last page lies before the first, so this is no range at all.
   EXPECT_FALSE(PhysMem_AddRange(10, 9, 0, 0));
   EXPECT_EQ(memcmp(&before, pm, sizeof before), 0);
}

TEST_F(SharedAreaTest, RemovedRangeLeavesTheOthersInOrderAndRoomForANew)
{
   PhysMemBlock *pm = PhysMem_Get();
   ASSERT_NE(pm, nullptr);
   for (uint32_t i = 0; i < PHYSMEM_MAX_RANGES; i++) {
      // Range i starts at page 100 * i and has i + 1 pages, so each new one is the largest so far
      // and has to go in front of the others.
      ASSERT_TRUE(PhysMem_AddRange(100 * i, 100 * i + i, 0, 0x1000 * i));
   }
   // Both ends count: 303 is the last page of one range and 400 the first of the next. Pages 304
   // to 399 lie exactly between them.
   EXPECT_TRUE(PhysMem_Overlaps(303, 400));
   EXPECT_FALSE(PhysMem_Overlaps(304, 399));
   EXPECT_FALSE(PhysMem_RemoveRange(300, 302)) << "only a whole range";
   EXPECT_TRUE(PhysMem_RemoveRange(300, 303));
   EXPECT_FALSE(PhysMem_Overlaps(300, 303));
   ASSERT_EQ(pm->count, PHYSMEM_MAX_RANGES - 1u);
   // Written as i + 1 < count because count - 1 would wrap around for an unsigned count of 0.
   for (uint32_t i = 0; i + 1 < pm->count; i++) {
      EXPECT_GE(pm->ranges[i].lastPage - pm->ranges[i].firstPage,
                pm->ranges[i + 1].lastPage - pm->ranges[i + 1].firstPage);
   }
   // After the removal count is the index of the slot just given up, still inside the array.
   EXPECT_EQ(pm->ranges[pm->count].lastPage, 0u) << "the freed slot is cleared";
   EXPECT_TRUE(PhysMem_AddRange(5000, 5000, 0, 0));
   EXPECT_EQ(pm->count, PHYSMEM_MAX_RANGES + 0u);
}

TEST_F(SharedAreaTest, GuestMemoryAccessStaysInsideRam)
{
   // Held in 64 bits, so the sums in the cases are not cut to 32.
   const uint64_t ram = (uint64_t)FAKE_RAM_PAGES * 4096;
   struct {
      uint64_t addr, len;
      bool ok;
   } cases[] = {
      {0, ram, true},
      {ram - 1, 1, true},
      {ram, 0, true},
      {ram, 1, false},
      {ram - 4, 8, false},
      {0xFFFFFFFF, 2, false},
      {1, 0xFFFFFFFFFFFFFFFFull, false},
   };
   // An empty range right at the end is accepted, a single byte there is not. In the last case 1
   // plus the length wraps to 0 even in 64 bits, so adding the two is not enough to judge it.
   for (const auto &c : cases) {
      EXPECT_EQ(PhysMem_CheckRange(vm, c.addr, c.len), c.ok) << c.addr << "+" << c.len;
   }
   uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
   EXPECT_TRUE(PhysMem_Write(vm, 16, 8, buf));
   EXPECT_EQ(guestMem[16], 1);
   EXPECT_TRUE(MonitorAction_IsPending(vm, MACTION_MEM_WRITTEN));
   // Four bytes would fit and four would not; as with the other copies, the whole write is
   // refused.
   EXPECT_FALSE(PhysMem_Write(vm, (uint32_t)ram - 4, 8, buf));
   EXPECT_FALSE(PhysMem_Read(vm, (uint32_t)ram, 1, buf));
}

} // namespace
