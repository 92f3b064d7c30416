/*
 * ActionTest.cpp --
 *
 *    The action queue and interrupt lines, as the monitor takes them.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "FakeMonitor.h"
#include "core/boundary/Intr.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/Poll.h"

namespace {

using ActionTest = BoundaryTest;

uint32_t
RaiseAndLowerLines(void *data, uint32_t *)
{
   VM *vm = static_cast<VM *>(data);
   Intr_SetLine(vm, 3, true);
   Intr_SetLine(vm, 4, true);
   Intr_SetLine(vm, 3, false);
   return 0;
}

TEST_F(ActionTest, LineChangesBetweenEntriesMergeIntoOneAction)
{
   /* A device handler changes lines during one call; the monitor then
    * finds a single 402 at its next entry. */
   MonitorLoop_RegisterHandler(vm, MONCALL_STATS_SUMMARY, RaiseAndLowerLines, vm);
   monitor.Script({
      [](VM *) { return MONCALL_STATS_SUMMARY; },
      [](VM *vm) {
         Intr_SetLine(vm, 4, false); // the next pass: a new action
         return MONCALL_LOG_NOOP;
      },
   });
   monitor.Run(vm);
   std::vector<MonitorAction> lines;
   // The list holds the actions of every entry in order, and other codes may stand between, so
   // only line actions are compared.
   for (const MonitorAction &a : monitor.actions) {
      if (a.code == MACTION_INTR_LINES) {
         lines.push_back(a);
      }
   }
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].arg1, 0x8u);  // lower mask
   EXPECT_EQ(lines[0].arg2, 0x10u); // raise mask
   EXPECT_EQ(lines[1].arg1, 0x10u);
   EXPECT_EQ(lines[1].arg2, 0u);
}

TEST_F(ActionTest, LastChangeOfALineWins)
{
   struct Case {
      std::vector<std::pair<int, bool>> changes;
      uint32_t lower, raise;
   } cases[] = {
      {{{5, true}, {5, false}}, 0x20, 0},
      {{{5, false}, {5, true}}, 0, 0x20},
      {{{0, true}, {31, true}, {0, false}}, 0x1, 0x80000000u},
   };
   for (const Case &c : cases) {
      // No monitor empties the queue here, so it is done by hand. Both fields go together:
      // lineEntry is the position of the pending line action plus one, 0 for none, and would
      // otherwise point at an entry of the previous case.
      vm->actionQueue->count = 0;
      vm->actionQueue->lineEntry = 0;
      // The A20 action takes entry 0, so the line action lands in entry 1 and lineEntry must read
      // 2.
      MonitorAction_Post(vm, MonitorAction{MACTION_A20, 0, 0, 0});
      for (auto ch : c.changes) {
         Intr_SetLine(vm, ch.first, ch.second);
      }
      ASSERT_EQ(vm->actionQueue->count, 2u);
      ASSERT_EQ(vm->actionQueue->lineEntry, 2u);
      EXPECT_EQ(vm->actionQueue->entries[1].arg1, c.lower);
      EXPECT_EQ(vm->actionQueue->entries[1].arg2, c.raise);
   }
}

TEST_F(ActionTest, OutOfRangeLineIsIgnored)
{
   // 32 and -1 are the nearest values outside 0 to 31, the lines a 32-bit mask can hold. A shift
   // by either would be undefined.
   Intr_SetLine(vm, 32, true);
   Intr_SetLine(vm, -1, true);
   EXPECT_EQ(vm->actionQueue->count, 0u);
}

TEST_F(ActionTest, FullQueueRefusesActionsButNotLineChanges)
{
   for (int i = 0; i < MACTION_QUEUE_MAX; i++) {
      EXPECT_TRUE(MonitorAction_Post(vm, MonitorAction{MACTION_A20, (uint32_t)i, 0, 0}));
   }
   // One slot is still free, yet an ordinary post is refused: it is held back so that a line
   // change always finds a place.
   EXPECT_EQ(MonitorAction_FreeEntries(vm), 1);
   EXPECT_FALSE(MonitorAction_Post(vm, MonitorAction{MACTION_SMI, 0, 0, 0}));
   EXPECT_FALSE(MonitorAction_IsPending(vm, MACTION_SMI));
   Intr_SetLine(vm, 1, true); // takes the last slot
   Intr_SetLine(vm, 2, true);
   ASSERT_EQ(vm->actionQueue->count, (uint32_t)MACTION_QUEUE_SLOTS);
   ASSERT_EQ(vm->actionQueue->lineEntry, (uint32_t)MACTION_QUEUE_SLOTS);
   EXPECT_EQ(vm->actionQueue->entries[MACTION_QUEUE_SLOTS - 1].code, (uint32_t)MACTION_INTR_LINES);
   EXPECT_EQ(vm->actionQueue->entries[MACTION_QUEUE_SLOTS - 1].arg2, 0x6u);
   EXPECT_FALSE(MonitorAction_Post(vm, MonitorAction{MACTION_SMI, 0, 0, 0}));
}

TEST_F(ActionTest, BurstOfWrittenRangesLeavesRoomForOtherActions)
{
   /* A network adapter taking in a backlog of frames writes descriptors
    * and buffers all over guest memory within one monitor call; the
    * interrupt it raises after them and the timers' actions must still
    * reach the monitor, and every written byte must stay covered. */
   const uint32_t kWrites = 200;
   for (uint32_t i = 0; i < kWrites; i++) {
      // Even writes lie 0x1000 apart from 0x100000 up, odd ones 0x20 apart from 0x900010 up. At
      // 0x10 bytes each, no two of them touch, so the queue can stay short only by widening ranges
      // over gaps.
      uint32_t addr = 0x100000 + (i % 2 == 0 ? i * 0x800 : 0x800000 + i * 0x10);
      EXPECT_TRUE(MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, addr, 0x10, 0}));
   }
   EXPECT_LE(vm->actionQueue->count, (uint32_t)MACTION_WRITTEN_MAX);
   for (int i = 0; i < 4; i++) {
      EXPECT_TRUE(MonitorAction_Post(vm, MonitorAction{MACTION_SLOT_ARMED, (uint32_t)i, 0, 0}));
   }
   Intr_SetLine(vm, 9, true);
   EXPECT_TRUE(MonitorAction_IsPending(vm, MACTION_INTR_LINES));

   std::vector<std::pair<uint64_t, uint64_t>> covered;
   for (uint32_t i = 0; i < vm->actionQueue->count; i++) {
      const MonitorAction &a = vm->actionQueue->entries[i];
      if (a.code == MACTION_MEM_WRITTEN) {
         // The end is computed in 64 bits because a range reaching the top of the 32-bit address
         // space would wrap to 0.
         covered.push_back({a.arg1, (uint64_t)a.arg1 + a.arg2});
      }
   }
   for (uint32_t i = 0; i < kWrites; i++) {
      uint64_t addr = 0x100000 + (i % 2 == 0 ? i * 0x800 : 0x800000 + i * 0x10);
      // A write counts as covered only if one range holds it whole. Ranges may also cover bytes
      // that nobody wrote.
      bool in = false;
      for (auto &r : covered) {
         in = in || (r.first <= addr && addr + 0x10 <= r.second);
      }
      EXPECT_TRUE(in) << "write " << i << " not covered";
   }
}

TEST_F(ActionTest, MemoryWrittenActionsMerge)
{
   struct Post {
      uint32_t addr, len;
   };
   // Expected ranges are unions of the posts. In the second case 0xF00 + 0x180 ends at 0x1080,
   // inside the first range, so the union runs from 0xF00 to 0x1200, length 0x300. In the last
   // case the range ends exactly at 4 GB, where a 32-bit end would be 0.
   struct Case {
      const char *what;
      std::vector<Post> posts;
      std::vector<Post> queued;
   } cases[] = {
      {"adjacent", {{0x1000, 0x200}, {0x1200, 0x100}}, {{0x1000, 0x300}}},
      {"overlapping below", {{0x1000, 0x200}, {0xF00, 0x180}}, {{0xF00, 0x300}}},
      {"inside", {{0x1000, 0x200}, {0x1010, 0x10}}, {{0x1000, 0x200}}},
      {"apart", {{0x1000, 0x10}, {0x3000, 0x10}}, {{0x1000, 0x10}, {0x3000, 0x10}}},
      {"top of memory", {{0xFFFFFF00u, 0x100}, {0xFFFFFE00u, 0x100}}, {{0xFFFFFE00u, 0x200}}},
   };
   for (const Case &c : cases) {
      vm->actionQueue->count = 0;
      for (const Post &p : c.posts) {
         EXPECT_TRUE(MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, p.addr, p.len, 0}));
      }
      ASSERT_EQ(vm->actionQueue->count, c.queued.size()) << c.what;
      for (size_t i = 0; i < c.queued.size(); i++) {
         EXPECT_EQ(vm->actionQueue->entries[i].arg1, c.queued[i].addr) << c.what;
         EXPECT_EQ(vm->actionQueue->entries[i].arg2, c.queued[i].len) << c.what;
      }
   }
}

TEST_F(ActionTest, MemoryWrittenActionOnAFullQueueWidensAnEarlierOne)
{
   // This must be posted first, so that entry 0 is the range to be widened; the A20 actions then
   // fill up all but the reserved slot.
   MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, 0x2000, 0x10, 0});
   while (MonitorAction_FreeEntries(vm) > 1) {
      MonitorAction_Post(vm, MonitorAction{MACTION_A20, 0, 0, 0});
   }
   EXPECT_TRUE(MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, 0x8000, 0x10, 0}));
   EXPECT_EQ(vm->actionQueue->entries[0].arg1, 0x2000u);
   // The union runs from 0x2000 to 0x8010, gap included.
   EXPECT_EQ(vm->actionQueue->entries[0].arg2, 0x6010u); // covers both ranges
}

TEST_F(ActionTest, TickIsNotQueuedTwiceWhileTheGuestDoesNotRun)
{
   /* Two seconds pass inside one call: one tick action only. */
   monitor.Script({
      [](VM *) {
         FakeClock::now += 1000000;
         return MONCALL_STATS_SUMMARY;
      },
      [](VM *vm) {
         EXPECT_EQ(vm->actionQueue->count, 0u);
         FakeClock::now += 3000000;
         // No entry lies between the two polls, so the second one finds the first one's tick still
         // queued and must not add another.
         PollRunDue(vm, FakeClock::now, 0);
         FakeClock::now += 1000000;
         PollRunDue(vm, FakeClock::now, 0);
         EXPECT_TRUE(MonitorAction_IsPending(vm, MACTION_TICK));
         EXPECT_EQ(vm->actionQueue->count, 1u);
         return MONCALL_LOG_NOOP;
      },
   });
   monitor.Run(vm);
   int ticks = 0;
   for (const MonitorAction &a : monitor.actions) {
      ticks += a.code == MACTION_TICK;
   }
   // One tick was taken by the second entry at the latest, the other is the pending one from step
   // two, taken at the third.
   EXPECT_EQ(ticks, 2);
}

} // namespace
