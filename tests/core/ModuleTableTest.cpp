// Module tables: init unwinding, power-on stop and power-off through the
// device list, reset cycles through substituted tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/Device.h"
#include "core/GuestOS.h"
#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/Sig.h"
#include "core/State.h"
#include "machine/Machine.h"

namespace {

// Order log shared by Init<N> and Exit<N>. It outlives a single test, so a test that compares it
// clears it first.
std::vector<std::string> calls;
// No template argument is negative, so -1 lets every Init<N> succeed.
int failAt = -1;

template <int N>
bool
Init(void)
{
   // The call is logged before the result is decided, so a failing entry still shows up: with
   // failAt at 10, "init10" is in the log although it returns false.
   calls.push_back("init" + std::to_string(N));
   return N != failAt;
}

template <int N>
void
Exit(void)
{
   calls.push_back("exit" + std::to_string(N));
}

// Entries 0 to 11 in the shape of the program's first entries: exits at 2
// and 8 only.
const ModuleInitEntry kInitEntries[] = {
   {Init<0>, nullptr}, {Init<1>, nullptr}, {Init<2>, Exit<2>},   {Init<3>, nullptr},
   {nullptr, nullptr}, {Init<5>, nullptr}, {Init<6>, nullptr},   {Init<7>, nullptr},
   {Init<8>, Exit<8>}, {Init<9>, nullptr}, {Init<10>, Exit<10>}, {Init<11>, nullptr},
};
// The count is derived from the array (12 here), so adding an entry cannot leave the table length
// behind.
const ModuleInitTable kInitTable = {kInitEntries, sizeof kInitEntries / sizeof kInitEntries[0]};

// One run of the table: the entry made to fail, or -1 for none, and the full call log expected
// afterwards.
struct InitCase {
   int failAt;
   std::vector<std::string> expected;
};

class InitTableTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitTableTest, FailureRunsEarlierExitsInReverse)
{
   calls.clear();
   // Init<N> reads this when it is called, so it has to be set before the table runs.
   failAt = GetParam().failAt;
   bool ok = ModuleTable_RunInit(&kInitTable);
   EXPECT_EQ(ok, GetParam().failAt < 0);
   EXPECT_EQ(calls, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
   Cases, InitTableTest,
   ::testing::Values(
      // Entry 10 fails: the exits of 8 and 2, in that order; entry 10's own exit does not run.
      InitCase{10,
               {"init0", "init1", "init2", "init3", "init5", "init6", "init7", "init8", "init9",
                "init10", "exit8", "exit2"}},
      InitCase{0, {"init0"}}, InitCase{3, {"init0", "init1", "init2", "init3", "exit2"}},
      // A null init (entry 4) is skipped and counts as success.
      InitCase{-1,
               {"init0", "init1", "init2", "init3", "init5", "init6", "init7", "init8", "init9",
                "init10", "init11"}}));

TEST(InitTable, ExitRunsEveryExitNewestFirst)
{
   calls.clear();
   // The test makes no RunInit call of its own first. Walking from entry 11 down to 0 meets exits
   // at 10, 8 and 2, and the null ones between them are passed over.
   ModuleTable_RunExit(&kInitTable);
   EXPECT_EQ(calls, (std::vector<std::string>{"exit10", "exit8", "exit2"}));
}

TEST(InitTable, PendingMessagesArePostedWithTheEntryNumber)
{
   // The capture has to exist before the table runs: its constructor resets pending message text
   // and swaps in the recording callbacks.
   MsgCapture capture;
   // Each entry leaves text pending and then returns. The same kind of text must come out as
   // information after a success and as an error after a failure.
   static const ModuleInitEntry entries[] = {
      {[] {
          Msg_Append("msg.test.a", "first\n");
          return true;
       },
       nullptr},
      {[] {
          Msg_Append("msg.test.b", "second\n");
          return false;
       },
       nullptr},
   };
   const ModuleInitTable table = {entries, 2};
   EXPECT_FALSE(ModuleTable_RunInit(&table));
   ASSERT_EQ(capture.posts.size(), 2u);
   EXPECT_EQ(capture.posts[0].severity, MSG_INFO);
   EXPECT_EQ(capture.posts[0].key, "msg.moduletable.initok");
   // The posted text holds both the appended message and the line naming the entry, so the parts
   // are searched for separately instead of comparing the whole.
   EXPECT_NE(capture.posts[0].text.find("first"), std::string::npos);
   EXPECT_NE(capture.posts[0].text.find("Module 0 initialization succeeded."), std::string::npos);
   EXPECT_EQ(capture.posts[1].severity, MSG_ERROR);
   EXPECT_EQ(capture.posts[1].key, "msg.moduletable.nomsg");
   EXPECT_NE(capture.posts[1].text.find("Module 1 initialization failed."), std::string::npos);
}

TEST(ProgramTables, OrderOfTheSpineEntries)
{
   // These are ASSERTs because the indexes below reach up to 54; with a shorter table the test
   // must stop here instead of reading past the end.
   ASSERT_EQ(Machine_InitTable.count, 19u);
   ASSERT_EQ(Machine_PowerOnTable.count, 55u);
   const ModuleInitEntry *init = Machine_InitTable.entries;
   EXPECT_EQ(init[2].init, Sig_Init);
   EXPECT_EQ(init[2].exit, Sig_Exit);
   EXPECT_EQ(init[3].init, State_Init);
   const ModulePowerOnEntry *on = Machine_PowerOnTable.entries;
   EXPECT_EQ(on[4].powerOn, GuestOS_PowerOn);
   EXPECT_EQ(on[12].powerOn, Device_PowerOnUpdate);
   EXPECT_EQ(on[19].powerOn, GuestOS_SetControlFlags);
   EXPECT_EQ(on[51].powerOn, Device_PowerOnCheckpoint);
   EXPECT_EQ(on[54].powerOn, Device_PowerOnConnect);
}

// Power-on entries that each add a device, so that power-off order shows.
int powerOnFailAt = -1;
// Counts the non-null entries entered, including one that then fails.
int powerOnRuns;
// Holds the machine's resetting flag as each entry saw it, which tells a first power-on from one
// made by a reset.
std::vector<bool> resettingSeen;

// N picks the device name and is compared with powerOnFailAt. It must stay within 0 to 3, the size
// of the name array.
template <int N>
bool
AddDevicePowerOn(VM *vm)
{
   static const char *const names[] = {"dev0", "dev1", "dev2", "dev3"};
   powerOnRuns++;
   resettingSeen.push_back(vm->resetting != 0);
   // Failing comes before the device is added, so a failed entry leaves nothing behind: with
   // powerOnFailAt at 3, just dev0, dev1 and dev2 are on the list.
   if (N == powerOnFailAt) {
      return false;
   }
   // The device is released later by its own power-off callback, which frees it after recording
   // the event.
   Device_Add(vm, &MakeDevice(names[N])->hdr);
   return true;
}

// The null entry makes table index and N differ: AddDevicePowerOn<1> sits at index 2. A full pass
// therefore gives four runs from five entries.
const ModulePowerOnEntry kPowerOnEntries[] = {
   {AddDevicePowerOn<0>}, {nullptr}, {AddDevicePowerOn<1>}, {AddDevicePowerOn<2>},
   {AddDevicePowerOn<3>},
};
const ModulePowerOnTable kPowerOnTable = {kPowerOnEntries, 5};

// Gives each test clean logs and counters and the four-device table, and powers off whatever
// machine the test leaves current.
class PowerOnTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      State_Reset();
      gDeviceEvents.clear();
      resettingSeen.clear();
      powerOnRuns = 0;
      powerOnFailAt = -1;
      MainSetPowerOnTable(&kPowerOnTable);
   }
   void
   TearDown() override
   {
      // A leftover machine would still be current when the next test starts, and its devices would
      // stay allocated.
      if (VM_Current() != nullptr) {
         MainPowerOff(VM_Current(), false, false);
      }
      MainSetPowerOnTable(nullptr);
   }
};

TEST_F(PowerOnTest, FailedEntryPowersOffInReverseOrder)
{
   MsgCapture capture;
   // N = 3 is the last entry, so three devices already exist when the power-on fails.
   powerOnFailAt = 3;
   PowerOn(false);
   EXPECT_EQ(VM_Current(), nullptr);
   EXPECT_EQ(State_Get(STATE_SLOT_POWER), STATE_POWER_OFF);
   // Suspended first (all at once), then powered off newest first.
   EXPECT_EQ(gDeviceEvents,
             (std::vector<std::string>{"dev2:suspend", "dev1:suspend", "dev0:suspend", "dev2:off",
                                       "dev1:off", "dev0:off"}));
   EXPECT_TRUE(capture.posts.empty()); // no pending text: only the log line
}

TEST_F(PowerOnTest, FailureWithPendingTextIsPostedAsError)
{
   MsgCapture capture;
   static const ModulePowerOnEntry entries[] = {
      {[](VM *) { return true; }},
      {[](VM *) {
         Msg_Append("msg.test.why", "no such thing\n");
         return false;
      }},
   };
   static const ModulePowerOnTable table = {entries, 2};
   // Replaces the table that SetUp installed; this has to happen before PowerOn.
   MainSetPowerOnTable(&table);
   PowerOn(false);
   EXPECT_EQ(VM_Current(), nullptr);
   ASSERT_EQ(capture.posts.size(), 1u);
   EXPECT_EQ(capture.posts[0].severity, MSG_ERROR);
   EXPECT_EQ(capture.posts[0].key, "msg.moduletable.powerOnFailed");
   EXPECT_NE(capture.posts[0].text.find("no such thing"), std::string::npos);
   EXPECT_NE(capture.posts[0].text.find("Module 1 power on failed."), std::string::npos);
}

TEST_F(PowerOnTest, SuccessLeavesMachineInPoweringOnState)
{
   PowerOn(false);
   ASSERT_NE(VM_Current(), nullptr);
   // PowerOn alone does not put the machine in the running state, so tests that need another state
   // set runState themselves.
   EXPECT_EQ(VM_Current()->runState, VM_STATE_UNINITIALIZED);
   EXPECT_EQ(State_Get(STATE_SLOT_POWER), STATE_POWER_POWERINGON);
   EXPECT_EQ(powerOnRuns, 4);
   EXPECT_FALSE(VM_Current()->resetting);
}

TEST_F(PowerOnTest, ResetPowersOffAndOnAgain)
{
   PowerOn(false);
   VM *first = VM_Current();
   ASSERT_NE(first, nullptr);
   // Setting the state by hand stands for a run that ended with a reset request; MainAfterRun acts
   // on this value.
   first->runState = VM_STATE_RESET_REQUESTED;
   // Drops what the first power-on logged, so both lists below hold the reset's entries alone.
   gDeviceEvents.clear();
   resettingSeen.clear();

   MainAfterRun(first);

   // The machine is looked up again because the reset powers off the one that first points to.
   VM *second = VM_Current();
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"dev3:suspend", "dev2:suspend",
                                                      "dev1:suspend", "dev0:suspend", "dev3:off",
                                                      "dev2:off", "dev1:off", "dev0:off"}));
   // The power-on table of a reset runs with resetting set, cleared afterwards.
   EXPECT_EQ(resettingSeen, (std::vector<bool>{true, true, true, true}));
   EXPECT_FALSE(second->resetting);
   int devices = 0;
   // Four devices, not eight: those of the old machine are not carried over to the new one.
   for (Device *d = second->devices; d != nullptr; d = d->next) {
      devices++;
   }
   EXPECT_EQ(devices, 4);
}

TEST_F(PowerOnTest, PowerOffRequestLeavesNoMachine)
{
   PowerOn(false);
   VM_Current()->runState = VM_STATE_POWEROFF_REQUESTED;
   MainAfterRun(VM_Current());
   EXPECT_EQ(VM_Current(), nullptr);
   // Still four: the table ran once, so a power-off request does not start another power-on.
   EXPECT_EQ(powerOnRuns, 4);
}

TEST_F(PowerOnTest, ExitRequestEndsTheProgramCleanly)
{
   // The statement runs in a child process, so its exit does not end the test program, and in the
   // parent no machine is ever powered on.
   EXPECT_EXIT(
      {
         PowerOn(false);
         VM_Current()->runState = VM_STATE_EXIT_REQUESTED;
         MainAfterRun(VM_Current());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PowerOnTest, ExitAskedDuringFailedPowerOnExits)
{
   // The entry asks for exit and then fails. The failed power-on must end the program with status
   // 0 instead of returning to the caller with no machine.
   static const ModulePowerOnEntry entries[] = {
      {[](VM *vm) {
         vm->runState = VM_STATE_EXIT_REQUESTED;
         return false;
      }},
   };
   static const ModulePowerOnTable table = {entries, 1};
   MainSetPowerOnTable(&table);
   EXPECT_EXIT(PowerOn(false), ::testing::ExitedWithCode(0), "");
}

} // namespace
