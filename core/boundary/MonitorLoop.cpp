/*
 * MonitorLoop.cpp --
 *
 *    The monitor-call table, the run loop, the one-second tick and the
 *    page calls 308 to 310.
 */
#include "core/boundary/MonitorLoop.h"

#include <cstdlib>

#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/Poll.h"
#include "core/State.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Only the pointer is kept, so the operations table must outlive its use here; the hooks below are
// copied by value.
const MonitorDriverOps *driver;
MonitorLoopHooks hooks;

const char kUnit[] = "F(579)";

enum { TICK_PERIOD_US = 1000000 };

// Periodic poll callback. While an earlier tick is still queued no second one is added, so a guest
// that is not entered for several seconds does not fill the queue. The memory balance hook runs
// either way.
void
MonitorLoopTick(void *data)
{
   VM *vm = static_cast<VM *>(data);
   if (!MonitorAction_IsPending(vm, MACTION_TICK)) {
      MonitorAction_Post(vm, MonitorAction{MACTION_TICK, 0, 0, 0});
   }
   if (hooks.memBalance != nullptr) {
      hooks.memBalance(vm);
   }
}

// Takes the page-table slot from block[3] and hands the address back in block[1]. A missing driver
// operation is treated like a failed allocation, since 0 means failure in both cases.
uint32_t
MonitorLoopAnonPage(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   uint32_t addr = driver != nullptr && driver->allocAnonPage != nullptr
                      ? driver->allocAnonPage(vm, block[3])
                      : 0;
   if (addr == 0) {
      Warning("mmap failed (out of memory?)\n");
      return 0;
   }
   block[1] = addr;
   return 0;
}

// Takes the user address from block[1] and writes the page number to block[2] only once the lock
// succeeded; the number is 0 when the driver has no lookup.
uint32_t
MonitorLoopLockPage(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   if (driver != nullptr && driver->lockPage != nullptr && driver->lockPage(vm, block[1])) {
      block[2] = driver->lookupMPN != nullptr ? driver->lookupMPN(vm, block[1]) : 0;
   }
   return 0;
}

uint32_t
MonitorLoopUnlockPage(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   if (driver != nullptr && driver->unlockPage != nullptr) {
      driver->unlockPage(vm, block[1]);
   }
   return 0;
}

uint32_t
StatsSummaryCall(void *, uint32_t *)
{
   Log("STATS SUMMARY:\n");
   return 0;
}

// The cast relies on hdr being the first member of MonitorLoopDevice. The VM's pointer is cleared
// only if it still names this device, and before the memory is freed.
void
MonitorLoopPowerOff(Device *dev)
{
   MonitorLoopDevice *ml = reinterpret_cast<MonitorLoopDevice *>(dev);
   if (dev->vm != nullptr && dev->vm->monitorLoop == ml) {
      dev->vm->monitorLoop = nullptr;
   }
   free(ml);
}

int32_t
MonitorLoopRunVM(VM *vm)
{
   if (driver == nullptr || driver->runVM == nullptr) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, 0);
   }
   return driver->runVM(vm);
}

// Compares pointers without reading through vm, so it may be asked after a handler has destroyed
// the VM.
bool
MonitorLoopGone(VM *vm)
{
   return VM_Current() != vm;
}

/* Steps a and b: the answer must name a registered call. */
MonitorCallEntry *
MonitorLoopEntry(VM *vm, int32_t call)
{
   if (call == -1) {
      Panic("Incorrectly zombified VM -- \n");
   }
   MonitorLoopDevice *ml = vm->monitorLoop;
   MonitorCallEntry *e = nullptr;
   if (call >= MONCALL_FIRST && call <= MONCALL_LAST) {
      // Call 308 gives index 8; the 55 entries cover 300 to 354 without gaps.
      e = &ml->table[call - MONCALL_FIRST];
   }
   // An out-of-range number and a call without a handler end the same way: the details are logged
   // and the core dump is requested first, because Panic comes last.
   if (e == nullptr || e->handler == nullptr) {
      Warning("%s:%d retval %d entry %d handler 0x%x data 0x%x\n", kUnit, 304, (int)call,
              (int)(call - MONCALL_FIRST), e ? (unsigned)(uintptr_t)e->handler : 0u,
              e ? (unsigned)(uintptr_t)e->data : 0u);
      if (driver != nullptr && driver->monitorCoreDump != nullptr) {
         driver->monitorCoreDump(vm);
      }
      Panic("BUG %s:%d bugNr=%d\n", kUnit, 307, 1422);
   }
   return e;
}

} // namespace

void
MonitorLoop_SetDriver(const MonitorDriverOps *ops)
{
   driver = ops;
}

const MonitorDriverOps *
MonitorLoop_GetDriver(void)
{
   return driver;
}

void
MonitorLoop_SetHooks(const MonitorLoopHooks *h)
{
   // Null resets every hook, so the loop skips them all.
   hooks = h != nullptr ? *h : MonitorLoopHooks{};
}

bool
MonitorLoop_PowerOn(VM *vm)
{
   // Zeroed memory matters: a null handler is how MonitorLoopEntry recognises a call that was not
   // registered.
   MonitorLoopDevice *ml = static_cast<MonitorLoopDevice *>(calloc(1, sizeof *ml));
   if (ml == nullptr) {
      Warning("No mem \n");
      return false;
   }
   // Must be set before the registrations below, which panic while the VM has no call table.
   vm->monitorLoop = ml;
   MonitorLoop_RegisterHandler(vm, MONCALL_LOCK_PAGE, MonitorLoopLockPage, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_UNLOCK_PAGE, MonitorLoopUnlockPage, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_ANON_PAGE, MonitorLoopAnonPage, vm);
   ml->tickInstalled = 0;
   ml->hdr.name = "MonitorLoop";
   ml->hdr.powerOff = MonitorLoopPowerOff;
   Device_Add(vm, &ml->hdr);
   return true;
}

// Needs MonitorLoop_PowerOn to have run first, since registering without a call table panics.
bool
Stats_PowerOn(VM *vm)
{
   MonitorLoop_RegisterHandler(vm, MONCALL_STATS_SUMMARY, StatsSummaryCall, vm);
   return true;
}

void
MonitorLoop_RegisterHandler(VM *vm, int call, MonitorCallHandler handler, void *data)
{
   if (vm == nullptr || vm->monitorLoop == nullptr || call < MONCALL_FIRST || call > MONCALL_LAST) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, call);
   }
   // A later registration for the same call replaces the earlier one, while the dispatch count
   // carries on.
   MonitorCallEntry *e = &vm->monitorLoop->table[call - MONCALL_FIRST];
   e->handler = handler;
   e->data = data;
}

uint32_t
MonitorLoop_CallCount(VM *vm, int call)
{
   if (vm == nullptr || vm->monitorLoop == nullptr || call < MONCALL_FIRST || call > MONCALL_LAST) {
      return 0;
   }
   return vm->monitorLoop->table[call - MONCALL_FIRST].count;
}

// Each pass dispatches one call, does the work between calls and enters the guest again. Handlers,
// polling, hooks and resume may all end the VM, so MonitorLoopGone is asked before vm is next
// read. An exit requested beforehand skips the guest altogether.
void
MonitorLoop_Run(VM *vm)
{
   if (vm->runState != VM_STATE_EXIT_REQUESTED) {
      State_Set(0, STATE_POWER_RUNNING);
      vm->runState = VM_STATE_RUNNING;
      // The flag lives in the device, so running the same VM again does not install a second
      // periodic callback.
      if (!vm->monitorLoop->tickInstalled) {
         Poll_Callback(vm, MonitorLoopTick, vm, POLL_REALTIME_PERIODIC, TICK_PERIOD_US, nullptr);
         vm->monitorLoop->tickInstalled = 1;
      }
      int32_t call = MonitorLoopRunVM(vm);
      for (;;) {
         MonitorCallEntry *e = MonitorLoopEntry(vm, call);
         // Counted before the handler runs, because the handler may free the VM and this table
         // entry with it.
         e->count++;
         e->handler(e->data, vm->callBlock);
         if (MonitorLoopGone(vm)) {
            break;
         }
         PollAfterCall(vm, call);
         if (MonitorLoopGone(vm)) {
            break;
         }
         if (hooks.checkpointTestTick != nullptr) {
            hooks.checkpointTestTick(vm);
         }
         if (hooks.dispatchDeferredSignals != nullptr) {
            hooks.dispatchDeferredSignals();
         }
         if (MonitorLoopGone(vm)) {
            break;
         }
         // Read only after polling and the hooks, so a request made by any of them stops the loop
         // before the next guest entry.
         uint32_t s = vm->runState;
         if (s == VM_STATE_POWEROFF_REQUESTED || s == VM_STATE_RESET_REQUESTED ||
             s == VM_STATE_EXIT_REQUESTED) {
            break;
         }
         if (s == VM_STATE_SUSPENDING) {
            // The new state is tested right below, so a suspend that completes here goes to
            // MainResume in the same pass.
            vm->runState = Device_SuspendState(vm);
         }
         if (vm->runState == VM_STATE_SUSPENDED || vm->runState == VM_STATE_SUSPENDED_STUCK) {
            MainResume(vm);
            if (MonitorLoopGone(vm)) {
               break;
            }
         }
         if (Msg_Present()) {
            Msg_Post(MSG_INFO, "msg.monloop.loop", "Run-time messages.\n");
         }
         // A pass that leaves the loop early is not counted.
         vm->loopCount++;
         call = MonitorLoopRunVM(vm);
      }
   }
   // Reached also when the VM is gone, so nothing from here on may use vm.
   State_Set(0, STATE_POWER_OFF);
}
