// Run-state requests on the current machine.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/log/Log.h"
#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/boundary/MonitorAction.h"
#include "core/State.h"
#include "lib/config/Config.h"

#include <string>

namespace {

// One null entry, which is skipped and counts as success, so PowerOn gives a machine without
// devices.
const ModulePowerOnEntry kEmpty[] = {{nullptr}};
const ModulePowerOnTable kEmptyTable = {kEmpty, 1};

// A machine made current through PowerOn with a table that does nothing.
class RunStateTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      State_Reset();
      gDeviceEvents.clear();
      // The table must be in place before PowerOn, which runs it.
      MainSetPowerOnTable(&kEmptyTable);
      PowerOn(false);
      vm = VM_Current();
      ASSERT_NE(vm, nullptr);
   }
   void
   TearDown() override
   {
      if (VM_Current() != nullptr) {
         // Tests leave the machine in many states, such as suspended or with a request stored.
         // Forcing the running state makes the power-off start from the same point each time.
         VM_Current()->runState = VM_STATE_RUNNING;
         MainPowerOff(VM_Current(), false, false);
      }
      MainSetPowerOnTable(nullptr);
   }
   VM *vm = nullptr;
};

/* A power-on step that reads a size, as the memory set-up reads "memsize". */
std::string gSizeKey;
bool
ReadMemsize(VM *)
{
   // The default of 32 is itself above zero. If bad text merely fell back to it, this step would
   // succeed, so the failing cases show that the bad value itself stops the power-on.
   return Config_GetLong(32, "%s", gSizeKey.c_str()) > 0;
}
const ModulePowerOnEntry kMemsize[] = {{ReadMemsize}, {nullptr}};
const ModulePowerOnTable kMemsizeTable = {kMemsize, 1};

/* A value reported as invalid stops the power-on; a valid one powers on. */
TEST(PowerOnValues, AnInvalidValueStopsThePowerOn)
{
   // Trailing letters and a leading blank are both refused, while "0x40" is taken as hexadecimal,
   // that is 64.
   struct {
      const char *text;
      bool powersOn;
   } cases[] = {{"64MB", false}, {" 64", false}, {"64", true}, {"0x40", true}};
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      State_Reset();
      // Untyped text, as a configuration file gives it; a key of its own per case.
      gSizeKey = "memsize" + std::to_string(n++);
      Config_SetFromString((gSizeKey + "=" + c.text).c_str());
      MainSetPowerOnTable(&kMemsizeTable);
      PowerOn(false);
      EXPECT_EQ(VM_Current() != nullptr, c.powersOn);
      // A case that powered on must be powered off here, or the next case would start with a
      // machine already current.
      if (VM_Current() != nullptr) {
         VM_Current()->runState = VM_STATE_RUNNING;
         MainPowerOff(VM_Current(), false, false);
      }
      MainSetPowerOnTable(nullptr);
   }
}

// A run state before the reset request and the one expected after it.
struct ResetCase {
   uint32_t before;
   uint32_t after;
};

class ResetRequestTest : public RunStateTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetRequestTest, OnlyARunningMachineTakesIt)
{
   // The state is written directly, which lets the cases cover values that no short sequence of
   // calls would reach.
   vm->runState = GetParam().before;
   MainRequestReset();
   EXPECT_EQ(vm->runState, GetParam().after);
}

// Of the states 0 to 9 just 1 changes, to 7. State 7 stays 7, so repeating the request has no
// further effect.
INSTANTIATE_TEST_SUITE_P(States, ResetRequestTest,
                         ::testing::Values(ResetCase{0, 0}, ResetCase{1, 7}, ResetCase{2, 2},
                                           ResetCase{3, 3}, ResetCase{4, 4}, ResetCase{5, 5},
                                           ResetCase{6, 6}, ResetCase{7, 7}, ResetCase{8, 8},
                                           ResetCase{9, 9}));

// The later request replaces the earlier one, and the machine stays current: acting on the stored
// state is left to MainAfterRun.
TEST_F(RunStateTest, PowerOffAndExitRequestsOnlyStoreTheState)
{
   MainRequestPowerOff();
   EXPECT_EQ(vm->runState, VM_STATE_POWEROFF_REQUESTED);
   MainRequestExit();
   EXPECT_EQ(vm->runState, VM_STATE_EXIT_REQUESTED);
   EXPECT_EQ(VM_Current(), vm);
}

TEST(RunStateNoMachine, ExitRequestWithoutMachineExits)
{
   // With a machine the request would be stored instead, so the exit below depends on there being
   // none.
   ASSERT_EQ(VM_Current(), nullptr);
   EXPECT_EXIT(MainRequestExit(), ::testing::ExitedWithCode(0), "");
}

TEST(RunStateNoMachine, PanicEndsTheRunAsAFailure)
{
   ASSERT_EQ(VM_Current(), nullptr);
   // The hooks are installed inside the child process, so the tests that follow in the parent do
   // not inherit them.
   EXPECT_EXIT(
      {
         Main_InstallHooks();
         Panic("NOT_IMPLEMENTED %s:%d\n", "F(576)", 1);
      },
      ::testing::ExitedWithCode(1), "Ostrel PANIC: NOT_IMPLEMENTED F\\(576\\):1");
}

struct SuspendCase {
   uint32_t deviceSuspendsTo; // what the device's suspend callback sets (0: no callback)
   uint32_t expected;
};

class SuspendRequestTest : public RunStateTest,
                           public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(SuspendRequestTest, StateBecomesTheDeviceAggregate)
{
   // Device "a" has the default suspend behaviour and "b" carries the value under test, so
   // differences between the cases come from "b" alone.
   Device_Add(vm, &MakeDevice("a")->hdr);
   Device_Add(vm, &MakeDevice("b", GetParam().deviceSuspendsTo)->hdr);
   MainRequestSuspend(vm);
   EXPECT_EQ(vm->runState, GetParam().expected);
}

// A device without a suspend callback does not hold the machine back. One still suspending keeps
// the whole machine suspending, and one failure makes it stuck, even though the other device
// suspended.
INSTANTIATE_TEST_SUITE_P(Aggregates, SuspendRequestTest,
                         ::testing::Values(SuspendCase{0, VM_STATE_SUSPENDED},
                                           SuspendCase{DEVICE_SUSPENDED, VM_STATE_SUSPENDED},
                                           SuspendCase{DEVICE_SUSPENDING, VM_STATE_SUSPENDING},
                                           SuspendCase{DEVICE_FAILED, VM_STATE_SUSPENDED_STUCK}));

TEST_F(RunStateTest, SecondSuspendWhileSuspendingOnlyWarns)
{
   // The recording callback stores DEVICE_SUSPENDING and nothing moves it on, so the machine stays
   // half-way for the rest of the test.
   Device_Add(vm, &MakeDevice("slow", DEVICE_SUSPENDING)->hdr);
   MainRequestSuspend(vm);
   ASSERT_EQ(vm->runState, VM_STATE_SUSPENDING);
   // Emptied so that a still empty list proves the second request called no device.
   gDeviceEvents.clear();
   MainRequestSuspend(vm);
   EXPECT_EQ(vm->runState, VM_STATE_SUSPENDING);
   EXPECT_TRUE(gDeviceEvents.empty());
   MainRequestReset(); // warns only
   EXPECT_EQ(vm->runState, VM_STATE_SUSPENDING);
}

TEST_F(RunStateTest, SuspendedMachineIgnoresSuspendAndResumesToRunning)
{
   Device_Add(vm, &MakeDevice("a")->hdr);
   MainRequestSuspend(vm);
   ASSERT_EQ(vm->runState, VM_STATE_SUSPENDED);
   // Clears the event of the first suspend; the ignored one must add nothing, and the resume
   // exactly one event.
   gDeviceEvents.clear();
   MainRequestSuspend(vm);
   EXPECT_TRUE(gDeviceEvents.empty());
   MainResume(vm);
   EXPECT_EQ(vm->runState, VM_STATE_RUNNING);
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"a:resume"}));
   EXPECT_EQ(vm->devices->state, (uint32_t)DEVICE_RUNNING);
}

TEST_F(RunStateTest, ResumeOfOtherStatesChangesNothing)
{
   // Resume acts on a suspended machine; from the running state it must return without an error
   // and without a change.
   vm->runState = VM_STATE_RUNNING;
   MainResume(vm);
   EXPECT_EQ(vm->runState, VM_STATE_RUNNING);
}

TEST_F(RunStateTest, BrokenStatesStopTheProgram)
{
   // Each block changes runState in its own child process, so the parent's machine is untouched
   // and TearDown works as usual.
   EXPECT_DEATH(
      {
         vm->runState = VM_STATE_SUSPENDED_STUCK;
         MainResume(vm);
      },
      "cannot be resumed");
   EXPECT_DEATH(
      {
         vm->runState = VM_STATE_RESUMING;
         MainRequestSuspend(vm);
      },
      "BUG F\\(576\\)");
   // The value 10 is one past the states 0 to 9 that the reset cases cover.
   EXPECT_DEATH(
      {
         vm->runState = 10;
         MainRequestReset();
      },
      "BUG F\\(576\\)");
}

} // namespace
