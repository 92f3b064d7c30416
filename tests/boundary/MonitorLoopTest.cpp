/*
 * MonitorLoopTest.cpp --
 *
 *    The loop's dispatch, its per-pass run-state handling and the page
 *    calls, driven by the scripted monitor.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "FakeMonitor.h"
#include "core/Device.h"
#include "core/Main.h"
#include "core/boundary/MonitorLoop.h"
#include "core/State.h"

namespace {

using MonitorLoopTest = BoundaryTest;

TEST_F(MonitorLoopTest, UnregisteredOrBrokenAnswersStopTheProgram)
{
   struct Case {
      int32_t call;
      const char *text;
   } cases[] = {
      {313, "monitor core file written(.|\n)*BUG F\\(579\\):307 bugNr=1422"},
      {299, "BUG F\\(579\\):307 bugNr=1422"},
      {355, "BUG F\\(579\\):307 bugNr=1422"},
      {-1, "Incorrectly zombified VM"},
   };
   // Each death check runs its statement in a child process, so the stop leaves this process's
   // machine untouched and the next case starts from the same state.
   for (const Case &c : cases) {
      monitor.Script({[=](VM *) { return c.call; }});
      EXPECT_DEATH(monitor.Run(vm), c.text) << c.call;
   }
}

TEST_F(MonitorLoopTest, ResetRequestEndsTheLoopAfterThatPass)
{
   int later = 0;
   // The second answer asks for the reset, so the third step must never be entered; its counter
   // would show it if it were.
   monitor.Script({
      [](VM *) { return MONCALL_LOG_NOOP; },
      [](VM *) { return MONCALL_POLL_RESET; },
      [&](VM *) { return later++, MONCALL_LOG_NOOP; },
   });
   monitor.Run(vm);
   EXPECT_EQ(vm->runState, (uint32_t)VM_STATE_RESET_REQUESTED);
   EXPECT_EQ(later, 0);
   EXPECT_EQ(monitor.entries, 2);
   // The call that ends the loop is still counted as made.
   EXPECT_EQ(MonitorLoop_CallCount(vm, MONCALL_POLL_RESET), 1u);
   EXPECT_EQ(MonitorLoop_CallCount(vm, MONCALL_LOG_NOOP), 1u);
   // The monitor was entered twice but loopCount stays at 1.
   EXPECT_EQ(vm->loopCount, 1u);
   EXPECT_EQ(State_Get(STATE_SLOT_POWER), STATE_POWER_OFF);
}

TEST_F(MonitorLoopTest, ExitRequestedBeforeTheLoopRunsNothing)
{
   // Set before Run, so the loop has to look at the run state before its first entry and not just
   // after a call.
   vm->runState = VM_STATE_EXIT_REQUESTED;
   monitor.Script({[](VM *) { return MONCALL_LOG_NOOP; }});
   monitor.Run(vm);
   EXPECT_EQ(monitor.entries, 0);
   EXPECT_EQ(State_Get(STATE_SLOT_POWER), STATE_POWER_OFF);
}

TEST_F(MonitorLoopTest, PowerSlotShowsRunningWhileTheLoopRuns)
{
   int32_t seen = 0;
   monitor.Script({[&](VM *) {
      // The slot has to be sampled inside a step, because it reads as off again once Run has
      // returned.
      seen = State_Get(STATE_SLOT_POWER);
      return MONCALL_LOG_NOOP;
   }});
   monitor.Run(vm);
   EXPECT_EQ(seen, STATE_POWER_RUNNING);
}

TEST_F(MonitorLoopTest, SuspendingMachineResumesOnceEveryDeviceIsSuspended)
{
   Device *dev = static_cast<Device *>(calloc(1, sizeof(Device)));
   dev->name = "Slow";
   // Device_Free as the power-off hook releases the calloc'ed device, so the test must not free it
   // as well.
   dev->powerOff = Device_Free;
   Device_Add(vm, dev);
   std::vector<uint32_t> states;
   monitor.Script({
      [&](VM *vm) {
         dev->state = DEVICE_SUSPENDING;
         vm->runState = VM_STATE_SUSPENDING;
         return MONCALL_LOG_NOOP;
      },
      [&](VM *vm) {
         states.push_back(vm->runState); // still suspending: the guest runs on
         // Only the device changes here. The machine's own run state is left at suspending, so the
         // change seen in the next step is the loop's doing.
         dev->state = DEVICE_SUSPENDED;
         return MONCALL_LOG_NOOP;
      },
      [&](VM *vm) {
         states.push_back(vm->runState);
         // Resuming covers the device too: it is back to running without this test having set it.
         states.push_back(dev->state);
         return MONCALL_LOG_NOOP;
      },
   });
   monitor.Run(vm);
   EXPECT_EQ(states,
             std::vector<uint32_t>({VM_STATE_SUSPENDING, VM_STATE_RUNNING, DEVICE_RUNNING}));
}

TEST_F(MonitorLoopTest, PageCalls)
{
   uint32_t *b = vm->callBlock;
   uint32_t page = 0;
   monitor.Script({
      [&](VM *) {
         // Cleared first, so that a nonzero b[1] in the next step can only be the answer to the
         // call.
         b[1] = 0;
         b[3] = 0;
         return MONCALL_ANON_PAGE;
      },
      [&](VM *) {
         page = b[1];
         EXPECT_NE(page, 0u);
         EXPECT_EQ(page % 4096, 0u);
         b[1] = page;
         b[2] = 0;
         return MONCALL_LOCK_PAGE;
      },
      [&](VM *) {
         // The answer is one above the page number of the address: 0x5000 is page 5 and must give
         // 6.
         EXPECT_EQ(b[2], page / 4096 + 1);
         b[1] = 0; // the fake refuses to lock page 0
         // A marker value: a refused lock has to leave b[2] as it was, which the next step checks.
         b[2] = 77;
         return MONCALL_LOCK_PAGE;
      },
      [&](VM *) {
         EXPECT_EQ(b[2], 77u);
         b[1] = page;
         return MONCALL_UNLOCK_PAGE;
      },
   });
   monitor.Run(vm);
   // The refused lock counts as a call as well, hence two locks against one unlock.
   EXPECT_EQ(MonitorLoop_CallCount(vm, MONCALL_LOCK_PAGE), 2u);
   EXPECT_EQ(MonitorLoop_CallCount(vm, MONCALL_UNLOCK_PAGE), 1u);
}

TEST_F(MonitorLoopTest, RegisteringAgainReplacesTheHandler)
{
   // The handlers are lambdas turned into plain function pointers, which cannot capture a local,
   // so the variable is static and is reset by hand.
   static int which;
   which = 0;
   MonitorLoop_RegisterHandler(
      vm, MONCALL_VGA_NOOP, [](void *, uint32_t *) -> uint32_t { return which = 1; }, nullptr);
   MonitorLoop_RegisterHandler(
      vm, MONCALL_VGA_NOOP, [](void *, uint32_t *) -> uint32_t { return which = 2; }, nullptr);
   monitor.Script({[](VM *) { return MONCALL_VGA_NOOP; }});
   monitor.Run(vm);
   EXPECT_EQ(which, 2);
}

TEST_F(MonitorLoopTest, EveryPowerOnInstallsItsOwnTick)
{
   for (int power = 0; power < 2; power++) {
      // A new fake for each power-on keeps the recorded actions apart; a tick left over from the
      // earlier machine would otherwise spoil the count.
      FakeMonitor m;
      m.Script({[](VM *) {
         // Moves real time on by one second, 1,000,000 µs.
         FakeClock::now += 1000000;
         return MONCALL_STATS_SUMMARY;
      }});
      m.Run(vm);
      int ticks = 0;
      for (const MonitorAction &a : m.actions) {
         ticks += a.code == MACTION_TICK;
      }
      EXPECT_EQ(ticks, 1) << "power-on " << power;
      MainPowerOff(vm, false, false);
      PowerOn(false);
      // The power cycle replaces the machine, so the old pointer must not be used in the next
      // round.
      vm = VM_Current();
      ASSERT_NE(vm, nullptr);
   }
}

} // namespace
