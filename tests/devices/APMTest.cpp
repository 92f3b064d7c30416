/*
 * APMTest.cpp --
 *
 *    Power management as the guest's APM driver and the user reach it:
 *    get-event and set-power-state through backdoor command 2, the user's
 *    suspend offered to the guest or carried out without it, and the
 *    watchdog that notices a silent driver.
 */
#include "DeviceHarness.h"
#include "core/boundary/Backdoor.h"
#include "core/boundary/MonitorAction.h"
#include "devices/power/APM.h"
#include "lib/config/Config.h"

namespace {

class APMTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      ASSERT_TRUE(APM_PowerOn(vm));
   }
   void
   TearDown() override
   {
      Config_SetLong(0, "apm.updatetime");
      Config_SetBool(FALSE, "suspend.forceAPM");
      DeviceTest::TearDown();
   }
   uint32_t
   Call(uint32_t function, uint32_t ebx = 0)
   {
      uint32_t frame[8] = {BACKDOOR_MAGIC, function << 16 | BDOOR_CMD_APM, BACKDOOR_PORT, ebx};
      return BackdoorDispatch(BDOOR_CMD_APM, frame);
   }
   uint32_t
   GetEvent()
   {
      return Call(APM_FUNC_GET_EVENT);
   }
   void
   Watchdog()
   {
      AdvanceReal(APM_WATCHDOG_US);
      RunPoll();
   }
};

TEST_F(APMTest, GetEventAnswersUpdateTimeEveryNthCallWhenNothingIsPending)
{
   Config_SetLong(10, "apm.updatetime");
   APM_SetUpdateTime(0);
   for (int i = 1; i <= 30; i++) {
      EXPECT_EQ(GetEvent(), i % 10 == 0 ? 7u : APM_NO_EVENT) << i;
   }
   EXPECT_EQ(Call(3), APM_NO_EVENT); // a function the host does not serve
}

TEST_F(APMTest, AUserSuspendIsOfferedToAnActiveDriverWhichSuspendsAndResumes)
{
   Config_SetBool(TRUE, "suspend.forceAPM");
   GetEvent(); // the driver is active
   TakeActions();
   ASSERT_TRUE(APM_Suspend(true));
   EXPECT_EQ(APM_GetState()->state, APM_STATE_SUSPENDING);
   EXPECT_FALSE(APM_Suspend(true)); // a second request changes nothing
   EXPECT_EQ(GetEvent(), 10u);
   EXPECT_EQ(Call(APM_FUNC_SET_POWER_STATE, APM_SET_SUSPEND), APM_NO_EVENT);
   EXPECT_EQ(APM_GetState()->state, APM_STATE_SUSPEND);
   EXPECT_EQ(CountActions(MACTION_CHECKPOINT), 1);
   APM_ResumeAfterRestore();
   EXPECT_EQ(APM_GetState()->state, APM_STATE_RESUMING);
   EXPECT_EQ(GetEvent(), 3u); // normal resume, posted once
   EXPECT_EQ(GetEvent(), APM_NO_EVENT);
   Call(APM_FUNC_SET_POWER_STATE, APM_SET_ON);
   EXPECT_EQ(APM_GetState()->state, APM_STATE_ON);
}

TEST_F(APMTest, ASilentDriverIsBypassedAndALostSuspendReturnsToOn)
{
   Config_SetBool(TRUE, "suspend.forceAPM");
   GetEvent();
   Watchdog(); // the counter moved: still active
   Watchdog(); // no call for 5 s: inactive
   EXPECT_EQ(APM_GetState()->enabled, 0);
   TakeActions();
   ASSERT_TRUE(APM_Suspend(true)); // straight to the checkpoint
   EXPECT_EQ(APM_GetState()->state, APM_STATE_SUSPEND);
   EXPECT_EQ(CountActions(MACTION_CHECKPOINT), 1);
   for (int i = 0; i < 4; i++) {
      GetEvent();
   }
   Watchdog();
   EXPECT_EQ(APM_GetState()->state, APM_STATE_ON);
}

TEST_F(APMTest, PowerOffFromTheGuestSwitchesTheMachineOff)
{
   vm->runState = VM_STATE_RUNNING;
   Call(APM_FUNC_SET_POWER_STATE, APM_SET_OFF);
   EXPECT_EQ(vm->runState, (uint32_t)VM_STATE_POWEROFF_REQUESTED);
}

} // namespace
