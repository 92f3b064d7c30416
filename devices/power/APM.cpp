/*
 * APM.cpp --
 *
 *    Power management: the two APM functions the firmware forwards
 *    through the backdoor, the event queue, the suspend hand-shake with
 *    the guest's driver and the checkpoint code, the resume paths, and a
 *    watchdog that notices when the guest's driver stopped polling.
 */
#include "devices/power/APM.h"

#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/suspend/CheckpointSave.h"
#include "core/Device.h"
#include "core/GuestOS.h"
#include "core/boundary/GuestRpc.h"
#include "core/GuiServices.h"
#include "core/host/HostRTC.h"
#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/Poll.h"
#include "core/State.h"
#include "devices/platform/Chipset.h"
#include "devices/platform/Timer.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(631)";

// One state for the whole process, shared by the backdoor calls, the watchdog and the resume
// paths. APM_PowerOn zeroes it, so whatever must survive from an earlier run has to be set again
// after that.
APMState apm;
VM *apmVM;
bool resumedFromMemory;


// Posting an event that is already pending changes nothing, so the guest sees it once. e must be 1
// to 32; event 10 sets 0x200.
void
PostEvent(uint32_t e)
{
   apm.pending |= 1u << (e - 1);
}


// Scans from 32 down, so the highest number wins: with events 10 and 3 pending, 10 comes out first
// and 3 waits for the next poll. Zero means an empty queue.
uint32_t
TakeEvent(void)
{
   for (uint32_t e = 32; e >= 1; e--) {
      if (apm.pending & (1u << (e - 1))) {
         apm.pending &= ~(1u << (e - 1));
         return e;
      }
   }
   return 0;
}


void
APMRequestCheckpoint(void)
{
   if (apmVM == nullptr) {
      return;
   }
   if (Checkpoint_IsSaving(apmVM)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   MonitorAction a = {MACTION_CHECKPOINT, CPT_STAGE_SUSPEND, 0, 0};
   MonitorAction_Post(apmVM, a);
}


// Each poll bumps the counter, which the watchdog takes as the driver's sign of life.
uint32_t
APMGetEvent(void)
{
   apm.counter++;
   apm.enabled = 1;
   uint32_t e = TakeEvent();
   if (e != 0) {
      return e;
   }
   // Due on every updateTime-th poll, if the queue is empty: with 60, on polls 60, 120 and so on.
   // Zero turns it off and must be tested before the modulo.
   if (apm.updateTime != 0 && apm.counter % apm.updateTime == 0) {
      return APM_EVENT_UPDATE_TIME;
   }
   return APM_NO_EVENT;
}


void
APMRejected(void)
{
   // A rejection counts only while an offer to the guest is open; a late one is ignored.
   if (apm.state != APM_STATE_SUSPENDING) {
      return;
   }
   // A quiet request goes ahead without asking. Answer 0 is yes; another answer cancels the
   // suspend.
   if (!apm.quiet &&
       Msg_Question(Msg_YesNoButtons, "msg.apm.rejected",
                    "The guest OS does not want to be suspended.\nSuspend anyway?\n") != 0) {
      Log("APM -> ON (suspend rejected)\n");
      apm.state = APM_STATE_ON;
      return;
   }
   Log("APM -> suspend (although rejected)\n");
   apm.state = APM_STATE_SUSPEND;
   APMRequestCheckpoint();
   // The guest did not suspend itself, so it gets a time update here and not a resume event.
   PostEvent(APM_EVENT_UPDATE_TIME);
}


uint32_t
APMSetPowerState(uint32_t state)
{
   switch (state) {
   case APM_SET_ON:
      Log("APM -> ON\n");
      apm.state = APM_STATE_ON;
      break;
   case APM_SET_SUSPEND:
      Log("APM -> suspend\n");
      apm.state = APM_STATE_SUSPEND;
      // Queued before the checkpoint is requested, so that the event is already waiting when the
      // guest polls after waking.
      PostEvent(APM_EVENT_NORMAL_RESUME);
      if (apmVM != nullptr) {
         Checkpoint_SetAPMSuspend(apmVM);
      }
      APMRequestCheckpoint();
      break;
   case APM_SET_OFF:
      Log("APM -> off\n");
      MainRequestPowerOff();
      break;
   case APM_SET_REJECT:
      APMRejected();
      break;
   default:
      Log("APM: set power state to %d ignored\n", (int)state);
      break;
   }
   // The flag belongs to one user request. It is cleared only here, after APMRejected has read it.
   apm.quiet = 0;
   return APM_NO_EVENT;
}


void
UpdateTimeHook(int seconds)
{
   APM_SetUpdateTime(seconds);
}

} // namespace


bool
APM_PowerOn(VM *vm)
{
   apmVM = vm;
   memset(&apm, 0, sizeof apm);
   apm.updateTime = (uint32_t)Config_GetLong(0, "apm.updatetime");
   apm.state = APM_STATE_ON;
   Backdoor_RegisterCommand(BDOOR_CMD_APM, APM_BackdoorCall, vm);
   Poll_Callback(vm, APMWatchdog, nullptr, POLL_REALTIME_PERIODIC, APM_WATCHDOG_US, nullptr);
   RTC_SetUpdateTimeHook(UpdateTimeHook);
   Checkpoint_SetSuspendToMemory(APM_SuspendToMemory);
   return true;
}


// An ECX of 0x000B0002 gives function 11, get event. Unknown functions answer like an empty queue.
uint32_t
APM_BackdoorCall(void *, uint32_t *frame)
{
   uint32_t function = frame[BD_ECX] >> 16;
   switch (function) {
   case APM_FUNC_SET_POWER_STATE:
      return APMSetPowerState(frame[BD_EBX] & 0xFFFF);
   case APM_FUNC_GET_EVENT:
      return APMGetEvent();
   default:
      Log("APM function 0x%x not handled\n", function);
      return APM_NO_EVENT;
   }
}


// No poll since the last run means the driver is gone, so its queued events are dropped. Four or
// more polls while suspended mean the guest is still running, and the state returns to on: 100 to
// 104 does it, 103 does not. The unsigned difference holds across a counter wrap.
void
APMWatchdog(void *)
{
   if (apm.counter == apm.lastCounter) {
      apm.enabled = 0;
      apm.pending = 0;
   } else if (apm.counter - apm.lastCounter >= 4 && apm.state == APM_STATE_SUSPEND) {
      Log("APM -> ON (lost notification)\n");
      apm.state = APM_STATE_ON;
   }
   apm.lastCounter = apm.counter;
}


// True means that the request was accepted, not that the machine is suspended: the guest may still
// reject an offer.
bool
APM_RequestSuspend(bool quiet, bool throughAPM, bool toDisk)
{
   if (apmVM != nullptr && Checkpoint_IsSaving(apmVM)) {
      if (!quiet) {
         Msg_Post(MSG_INFO, "msg.apm.busy",
                  "The VM is not ready to be suspended.  Please try again.\n");
      }
      return false;
   }
   // The question comes last in the condition, so it appears only when the other tests pass. After
   // one yes it is not asked again until power-on clears the flag.
   if (toDisk && Config_GetBool(FALSE, "checkpoint.runSuspendTest") && !apm.suspendTest &&
       Msg_Question(Msg_YesNoButtons, "msg.checkpoint.starttest",
                    "Commence Suspend To Disk torture test?\n") == 0) {
      apm.suspendTest = 1;
      throughAPM = false;
   }
   bool w2k = apmVM != nullptr && apmVM->guestOS == GUEST_OS_WIN2000;
   // Events reach the guest only through its polls, so an offer makes sense only while polling is
   // seen.
   if (throughAPM && apm.enabled && !w2k) {
      if (apm.state != APM_STATE_ON) {
         return false;
      }
      Log("APM -> suspending\n");
      apm.state = APM_STATE_SUSPENDING;
      PostEvent(APM_EVENT_USER_SUSPEND);
      apm.quiet = quiet;
      return true;
   }
   if (throughAPM && !quiet) {
      int answer = w2k ? Msg_Hint(TRUE, "hint.apm.w2k", MSG_HINT_OKCANCEL,
                                  "The Windows 2000 APM support is not compatible with\nOstrel's "
                                  "APM BIOS.  Bypass APM and suspend anyway?\n")
                       : Msg_Hint(TRUE, "hint.apm.noapm", MSG_HINT_OKCANCEL,
                                  "The guest OS is not APM enabled and may not\nbe suspended "
                                  "safely.  Suspend anyway?\n");
      if (answer == 1) {
         return false;
      }
   }
   apm.state = APM_STATE_SUSPEND;
   APMRequestCheckpoint();
   return true;
}


bool
APM_Suspend(bool quiet)
{
   bool wanted = Config_GetBool(FALSE, "apmSuspend");
   bool allowed = apmVM != nullptr && GetOS_GetLong(apmVM, "suspend.useAPM") != 0;
   if (wanted && !allowed) {
      Msg_Hint(TRUE, "hint.apm.notallowed", MSG_HINT_OK,
               "APM works poorly with this guest OS and will be disabled.\n");
   }
   bool through = (wanted && allowed) || Config_GetBool(FALSE, "suspend.forceAPM");
   return APM_RequestSuspend(quiet, through, APM_SuspendsToDisk());
}


bool
APM_SuspendsToDisk(void)
{
   return Config_GetBool(TRUE, "suspendToDisk");
}


void
APM_SuspendToMemory(void)
{
   Device_DisconnectAll();
   int32_t previous = State_Get(STATE_SLOT_SAVED);
   State_Set(STATE_SLOT_SAVED, STATE_SAVED_SAVING);
   resumedFromMemory = false;
   Gui().waitWhileSleeping();
   /* A user interface without a sleeping view returns at once: the
    * machine resumes then rather than staying without its devices. */
   if (!resumedFromMemory) {
      ResumeFromMemory();
   }
   State_Set(STATE_SLOT_SAVED, previous);
}


// Runs from the user interface or from APM_SuspendToMemory. The flag is set first so that the
// latter does not resume a second time; devices and timer are brought back before the guest is
// told.
void
ResumeFromMemory(void)
{
   resumedFromMemory = true;
   Device_ReconnectAll();
   Timer_Resync(apmVM);
   if (apm.enabled && apm.state == APM_STATE_SUSPEND) {
      Log("APM -> resuming\n");
      apm.state = APM_STATE_RESUMING;
      if (apmVM != nullptr) {
         Chipset_RaiseResumeSMI(apmVM);
      }
   } else {
      apm.state = APM_STATE_ON;
   }
   if (Config_GetBool(TRUE, "time.synchronize.resume.memory")) {
      static const char rpc[] = "Time_Synchronize";
      if (!GuestRpc_Send("toolbox", rpc, sizeof rpc - 1, nullptr, nullptr)) {
         Log("ResumeFromMemory: Unable to send the time synchronization RPC to the toolbox\n");
      }
   }
}


// Posts the resume event itself and does not look at the enabled flag or the old state, unlike
// ResumeFromMemory.
void
APM_ResumeAfterRestore(void)
{
   Log("APM -> resuming\n");
   apm.state = APM_STATE_RESUMING;
   PostEvent(APM_EVENT_NORMAL_RESUME);
   if (apmVM != nullptr) {
      Chipset_RaiseResumeSMI(apmVM);
   }
}


// Zero goes back to the configured value. The period is counted in guest polls.
void
APM_SetUpdateTime(int t)
{
   apm.updateTime = t == 0 ? (uint32_t)Config_GetLong(0, "apm.updatetime") : (uint32_t)t;
}


const APMState *
APM_GetState(void)
{
   return &apm;
}
