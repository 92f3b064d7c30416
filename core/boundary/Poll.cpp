/*
 * Poll.cpp --
 *
 *    Poll callback queues, virtual time, catch-up clocks and the poll
 *    monitor calls (311, 312, 314, 316, 317, 324).
 */
#include "core/boundary/Poll.h"

#include <sys/select.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cstdlib>
#include <cstring>

#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// Queues callbacks by virtual time, host time, descriptor or pass, and runs them for one virtual
// machine. Poll_Callback files a record in a queue; the monitor calls and PollAfterCall lead to
// PollRunDue, which calls timed and every-pass records, and to PollWaitDevices, which selects on
// descriptors and calls the ready ones. Virtual time comes from the TSC in the shared area, where
// Poll_SetVtimeDeadline also leaves the earliest virtual expiry for the monitor. PollHaltCall
// loops over both and moves the TSC forward itself. Poll_PowerOn must run before records are
// added, and Poll_PowerOnShared after it.
struct PollRecord {
   PollRecord *next;
   PollFunc fn;
   void *data;
   int type;
   int fd;
   int64_t period;
   uint64_t expiry;
   CatchupClock *clock;
};

// hdr must stay the first member, because PollPowerOff casts the Device pointer back to this type.
// InsertSorted keeps vtime, realtime and periodic in expiry order, so a due check needs only the
// head. A record sits in one list at a time, which lets PollPowerOff free list after list without
// freeing a record twice.
struct PollDevice {
   Device hdr;
   PollRecord *vtime;
   PollRecord *realtime;
   PollRecord *periodic;
   PollRecord *devices;
   PollRecord *everyPass;
   PollRecord *aside;    // periodic records between their call and re-insertion
   PollRecord *detached; // descriptor records while their pass runs
   PollRecord *freeList;
   uint8_t hintShown;
   PollShared *shared;
};

namespace {

const char kUnit[] = "F(581)";

enum {
   PERIODIC_EARLY_US = 5000,
   AFTER_CALL_PER_SEC = 100,
   TIMERFD_WAIT_US = 10000,
   SHORT_WAIT_US = 100,
   HALT_UNIT_US = 10000,
   NO_TIMER_WAIT_US = 1000000,
};

uint64_t
PollHostMonotonic(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Zero means the speed is unknown. PollAfterCall then works with an interval of 0 and, outside its
// skip list, goes on whenever the TSC has changed.
uint64_t
PollHostTscHz(void)
{
   return 0;
}

int
PollHostTimerFd(VM *, uint64_t, bool *isRtc)
{
   *isRtc = false;
   return -1;
}

const PollHostOps defaultHost = {PollHostMonotonic, Poll_HostTsc, PollHostTscHz, PollHostTimerFd,
                                 Poll_HostSelect};
// Held by pointer, so a table given to Poll_SetHostOps must stay valid while installed. devHooks
// is a copy and has no such rule.
const PollHostOps *host = &defaultHost;
PollDeviceHooks devHooks;

uint64_t afterCallInterval; // host TSC cycles in 1/100 s, computed once
uint64_t afterCallLastTsc;

uint64_t
RealNow(void)
{
   return host->monotonicUs();
}

// Asked after a callback and before pd is used again: a callback may end the machine, and
// PollPowerOff frees pd with all its records.
bool
Gone(VM *vm)
{
   return VM_Current() != vm;
}

bool
Saving(VM *vm)
{
   return devHooks.checkpointSaving != nullptr && devHooks.checkpointSaving(vm);
}

bool
ActionsQueued(VM *vm)
{
   return vm->actionQueue != nullptr && vm->actionQueue->count > 0;
}

// The signed difference treats an expiry equal to now as due: expiry 100 at time 150 gives -50 and
// is due, expiry 200 gives 50 and is not.
bool
Due(uint64_t expiry, uint64_t now)
{
   return (int64_t)(expiry - now) <= 0;
}

// Wipes the record, so a caller that still needs fn, data or clock must copy them first.
void
Recycle(PollDevice *pd, PollRecord *r)
{
   memset(r, 0, sizeof *r);
   r->next = pd->freeList;
   pd->freeList = r;
}

/* Before the first record of equal or later expiry. */
void
InsertSorted(PollRecord **head, PollRecord *r)
{
   // p points at the link to change, so the head needs no special case. Adding a second 20 to 10,
   // 20, 30 stops at the old 20, so of two equal expiries the later insertion runs first.
   PollRecord **p = head;
   while (*p != nullptr && (int64_t)((*p)->expiry - r->expiry) < 0) {
      p = &(*p)->next;
   }
   r->next = *p;
   *p = r;
}

// The list must not be empty, since the head is followed without a test.
PollRecord *
Unlink(PollRecord **head)
{
   PollRecord *r = *head;
   *head = r->next;
   r->next = nullptr;
   return r;
}

// Expiries must be renewed before this call, because InsertSorted places records by them.
void
ReinsertAside(PollDevice *pd, PollRecord **queue)
{
   while (pd->aside != nullptr) {
      InsertSorted(queue, Unlink(&pd->aside));
   }
}

void
FreeList(PollRecord *r)
{
   while (r != nullptr) {
      PollRecord *next = r->next;
      free(r);
      r = next;
   }
}

void
PollPowerOff(Device *dev)
{
   PollDevice *pd = reinterpret_cast<PollDevice *>(dev);
   FreeList(pd->vtime);
   FreeList(pd->realtime);
   FreeList(pd->periodic);
   FreeList(pd->devices);
   FreeList(pd->everyPass);
   FreeList(pd->aside);
   FreeList(pd->detached);
   FreeList(pd->freeList);
   // pd->shared is not freed here, as it lies inside the shared area and goes away with it.
   if (dev->vm != nullptr && dev->vm->poll == pd) {
      dev->vm->poll = nullptr;
   }
   free(pd);
}

uint32_t
MhzEstimate(VM *vm)
{
   return SharedArea_GetMisc(vm, MISC_MHZ_ESTIMATE);
}

// Removes the first match only, so a callback registered twice needs two removals. The type must
// equal the one stored in the record, which for catch-up records differs from the one registered.
bool
RemoveFrom(PollDevice *pd, PollRecord **head, PollFunc fn, void *data, int type)
{
   for (PollRecord **p = head; *p != nullptr; p = &(*p)->next) {
      PollRecord *r = *p;
      if (r->fn == fn && r->data == data && r->type == type) {
         *p = r->next;
         Recycle(pd, r);
         return true;
      }
   }
   return false;
}

// Without a timer hook the answer is true, so PollHaltCall still reaches PollRunDue after a wait.
bool
PollTimerExpired(VM *vm)
{
   return devHooks.timerCheckExpired == nullptr || devHooks.timerCheckExpired(vm);
}

/* Every-pass callbacks; a callback may remove others, so each one is
 * looked up again before it is called. */
void
RunEveryPass(VM *vm, PollDevice *pd, bool *ran)
{
   enum { BATCH = 64 };
   PollRecord *batch[BATCH];
   int n = 0;
   // The saved pointers are only compared, not followed, until the lookup below finds them in the
   // queue again.
   for (PollRecord *r = pd->everyPass; r != nullptr && n < BATCH; r = r->next) {
      batch[n++] = r;
   }
   for (int i = 0; i < n; i++) {
      PollRecord *r = pd->everyPass;
      while (r != nullptr && r != batch[i]) {
         r = r->next;
      }
      if (r == nullptr) {
         continue;
      }
      r->fn(r->data);
      *ran = true;
      if (Gone(vm)) {
         return;
      }
   }
}

// data carries an action code, not a pointer, so the machine has to come from VM_Current.
void
PollVtimeFire(void *data)
{
   VM *vm = VM_Current();
   if (vm == nullptr) {
      return;
   }
   MonitorAction_Post(vm,
                      MonitorAction{(uint32_t)(uintptr_t)data, (uint32_t)Poll_GetVtime(vm), 0, 0});
}

uint32_t
PollPeriodicCall(void *data, uint32_t *)
{
   VM *vm = static_cast<VM *>(data);
   if (devHooks.timerCheckExpired != nullptr) {
      devHooks.timerCheckExpired(vm);
   }
   PollRunDue(vm, RealNow(), Poll_GetVtime(vm));
   // PollWaitDevices reads vm->poll at once, so it must not be reached if a callback has ended the
   // machine.
   if (!Gone(vm)) {
      PollWaitDevices(vm, 0);
   }
   return 0;
}

uint32_t
PollTimerCall(void *data, uint32_t *)
{
   VM *vm = static_cast<VM *>(data);
   if (devHooks.timerCheckExpired != nullptr) {
      devHooks.timerCheckExpired(vm);
   }
   return 0;
}

uint32_t
PollDeadlineCall(void *data, uint32_t *)
{
   VM *vm = static_cast<VM *>(data);
   uint32_t deadline = SharedArea_GetMisc(vm, MISC_VTIME_DEADLINE);
   uint32_t tscLow = SharedArea_GetTSCLow(vm);
   /* A deadline the TSC has reached is spent: kept, it would bring the
    * monitor straight back with this call. */
   if (!(deadline != 0 && deadline > tscLow && deadline - tscLow < 0x80000000u)) {
      SharedArea_SetMisc(vm, MISC_VTIME_DEADLINE, 0);
   }
   PollWaitDevices(vm, 0);
   return 0;
}

uint32_t
PollResetCall(void *, uint32_t *)
{
   MainRequestReset();
   return 0;
}

/* Call 324: word 2 delay (µs), word 3 action code; word 4 out. */
uint32_t
PollVtimeRequestCall(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   // The word is unsigned, so the widened delay is never negative and passes the check in
   // Poll_Callback.
   int64_t delay = (int64_t)block[2];
   Poll_Callback(vm, PollVtimeFire, reinterpret_cast<void *>((uintptr_t)block[3]), POLL_VTIME,
                 delay, nullptr);
   // Gives the monitor the low 32 bits of the virtual time at which the action is expected.
   block[4] = (uint32_t)(Poll_GetVtime(vm) + (uint64_t)delay);
   return 0;
}

// Each turn runs what is due, picks the shortest wait, waits on the descriptors and then credits
// the time that passed to virtual time. The loop ends once an action is queued for the monitor,
// and word 1 then returns the halted time in units of 10,000 µs. If the machine goes away, the
// call returns without writing the block.
uint32_t
PollHaltCall(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   PollDevice *pd = vm->poll;

   if (devHooks.diskClearHaltMarks != nullptr) {
      devHooks.diskClearHaltMarks(vm);
   }
   // A processor halted with the interrupt flag clear cannot be woken by a maskable interrupt.
   // hintShown limits the message to once per power-on.
   if (vm->vcpu != nullptr && !(vm->vcpu->eflags & VCPU_EFLAGS_IF) && !pd->hintShown) {
      Msg_Hint(TRUE, "hint.halt", MSG_HINT_OK,
               "The cpu has been disabled by the guest operating system. You will need to power "
               "off or reset the virtual machine at this point");
      pd->hintShown = 1;
   }

   uint64_t halted = 0;
   for (;;) {
      uint64_t r = RealNow();
      uint64_t v = Poll_GetVtime(vm);
      if (devHooks.timerCheckExpired != nullptr && devHooks.timerCheckExpired(vm)) {
         PollRunDue(vm, r, v);
      }
      if (Gone(vm)) {
         return 0;
      }
      // An action already queued must end the halt without sleeping, so descriptors are only
      // polled.
      if (ActionsQueued(vm)) {
         PollWaitDevices(vm, 0);
         break;
      }

      int64_t wait = devHooks.timerPeriodUsec != nullptr ? devHooks.timerPeriodUsec(vm)
                                                         : (int64_t)NO_TIMER_WAIT_US;
      if (pd->periodic != nullptr) {
         int64_t w = (int64_t)(pd->periodic->expiry - r) + PERIODIC_EARLY_US;
         wait = w < wait ? w : wait;
      }
      if (pd->realtime != nullptr) {
         int64_t w = (int64_t)(pd->realtime->expiry - r) + PERIODIC_EARLY_US;
         wait = w < wait ? w : wait;
      }
      bool haveDv = pd->vtime != nullptr;
      // Saved before the wait, because callbacks run by PollWaitDevices may change the queue.
      // Virtual µs are compared directly with real µs, since halted time is credited one for one.
      int64_t dv = haveDv ? (int64_t)(pd->vtime->expiry - v) : 0;
      if (haveDv && dv < wait) {
         wait = dv;
      }
      // An overdue record makes the wait negative, which the unsigned timeout would turn into a
      // huge one.
      if (wait < 0) {
         wait = 0;
      }

      // Waits up to 100 µs are spun with zero timeouts instead of slept. The body runs at least
      // once, so descriptors are polled even when the wait is 0.
      if (wait <= SHORT_WAIT_US) {
         do {
            PollWaitDevices(vm, 0);
            if (Gone(vm)) {
               return 0;
            }
         } while (RealNow() - r < (uint64_t)wait && !ActionsQueued(vm));
      } else {
         PollWaitDevices(vm, (uint64_t)wait);
      }
      if (Gone(vm)) {
         return 0;
      }
      if (ActionsQueued(vm)) {
         break;
      }

      uint64_t elapsed = RealNow() - r;
      uint64_t advance;
      // Virtual time must not jump past the next virtual event: with dv 300 and 1,000 µs elapsed
      // it advances 300. Otherwise the advance is capped at twice the wait, so a planned 1,000 µs
      // that took 50,000 adds 2,000.
      if (haveDv && dv > 0 && elapsed > (uint64_t)dv) {
         advance = (uint64_t)dv;
      } else {
         advance = elapsed < 2 * (uint64_t)wait ? elapsed : 2 * (uint64_t)wait;
      }
      PollAdvanceVtime(vm, advance);
      halted += advance;

      // An advance of 0 occurs when something was already due and the wait was 0; running the
      // queues here keeps the loop from spinning on it.
      if (advance == 0 || PollTimerExpired(vm)) {
         PollRunDue(vm, RealNow(), Poll_GetVtime(vm));
         if (Gone(vm)) {
            return 0;
         }
      }
      if (ActionsQueued(vm)) {
         break;
      }
   }

   // The part below one unit is carried to the next halt: 23,000 µs plus a remainder of 4,000
   // reports 2 units and keeps 7,000.
   uint64_t total = halted + (pd->shared != nullptr ? pd->shared->haltRemainder : 0);
   block[1] = (uint32_t)(total / HALT_UNIT_US);
   if (pd->shared != nullptr) {
      pd->shared->haltRemainder = total - (uint64_t)block[1] * HALT_UNIT_US;
   }
   return 0;
}

} // namespace

uint64_t
Poll_HostTsc(void)
{
   return __rdtsc();
}

int
Poll_HostSelect(int nfds, fd_set *readSet, uint64_t timeoutUs)
{
   struct timeval tv;
   // tv_usec must stay below one million, so 2,500,000 µs becomes 2 s and 500,000 µs.
   tv.tv_sec = (time_t)(timeoutUs / 1000000u);
   tv.tv_usec = (suseconds_t)(timeoutUs % 1000000u);
   return select(nfds, readSet, nullptr, nullptr, &tv);
}

void
Poll_SetHostOps(const PollHostOps *ops)
{
   host = ops != nullptr ? ops : &defaultHost;
   // The interval was derived from the previous table's tscHz, so it is cleared for PollAfterCall
   // to compute again.
   afterCallInterval = 0;
   afterCallLastTsc = 0;
}

void
Poll_SetDeviceHooks(const PollDeviceHooks *hooks)
{
   devHooks = hooks != nullptr ? *hooks : PollDeviceHooks{};
}

bool
Poll_PowerOn(VM *vm)
{
   PollDevice *pd = static_cast<PollDevice *>(calloc(1, sizeof *pd));
   if (pd == nullptr) {
      Msg_Post(MSG_ERROR, "msg.poll.noMem", "Cannot allocate memory for poll device structure.\n");
      return false;
   }
   vm->poll = pd;
   MonitorLoop_RegisterHandler(vm, MONCALL_POLL_PERIODIC, PollPeriodicCall, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_POLL_TIMER, PollTimerCall, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_POLL_DEADLINE, PollDeadlineCall, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_POLL_HALT, PollHaltCall, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_POLL_RESET, PollResetCall, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_POLL_VTIME_REQUEST, PollVtimeRequestCall, vm);
   pd->hdr.name = "Poll";
   pd->hdr.powerOff = PollPowerOff;
   Device_Add(vm, &pd->hdr);
   pd->hintShown = 0;
   return true;
}

bool
Poll_PowerOnShared(VM *vm)
{
   // Needs the shared area powered on, or the allocation returns null, and vm->poll already set.
   void *p = SharedArea_Alloc("Poll", sizeof(PollShared));
   if (p == nullptr) {
      Msg_Post(MSG_ERROR, "msg.poll.noSharedAreaMem", "Cannot allocate shared poll structure.\n");
      return false;
   }
   vm->poll->shared = static_cast<PollShared *>(p);
   return true;
}

// Takes a record from the free list or the heap and files it by type. For timed types value is
// relative to the current time of that clock. The clock argument is borrowed and kept only for
// POLL_REALTIME_CATCHUP, which is stored as POLL_REALTIME; the record's clock is what marks it
// afterwards.
void
Poll_Callback(VM *vm, PollFunc fn, void *data, int type, int64_t value, CatchupClock *clock)
{
   PollDevice *pd = vm->poll;
   if (type == POLL_REALTIME_CATCHUP_PERIODIC) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 813);
   }
   if (type == POLL_REALTIME_CATCHUP) {
      type = POLL_REALTIME;
   } else {
      clock = nullptr;
   }
   bool valid = type == POLL_VTIME || type == POLL_VTIME_PERIODIC || type == POLL_REALTIME ||
                type == POLL_REALTIME_PERIODIC || type == POLL_DEVICE ||
                type == POLL_DEVICE_PERIODIC || type == POLL_EVERY_PASS;
   if (!valid) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, type);
   }
   PollRecord *r = pd->freeList;
   if (r != nullptr) {
      pd->freeList = r->next;
   } else {
      r = static_cast<PollRecord *>(calloc(1, sizeof *r));
      if (r == nullptr) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 848);
      }
   }
   *r = PollRecord{};
   r->fn = fn;
   r->data = data;
   r->type = type;
   r->clock = clock;

   if (type == POLL_DEVICE || type == POLL_DEVICE_PERIODIC) {
      // The upper bound keeps the unchecked FD_SET in PollWaitDevices inside the set.
      if (value < 0 || value > 255) {
         Panic("BUG %s:%d bugNr=%d\n", kUnit, 861, 289);
      }
      r->fd = (int)value;
      r->next = pd->devices;
      pd->devices = r;
      return;
   }
   if (type == POLL_EVERY_PASS) {
      r->next = pd->everyPass;
      pd->everyPass = r;
      return;
   }
   if (value < 0) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, 884, 2430);
   }
   bool virt = type == POLL_VTIME || type == POLL_VTIME_PERIODIC;
   r->period = value;
   r->expiry = Poll_GetTime(vm, virt ? POLL_VTIME : POLL_REALTIME) + (uint64_t)value;
   // An expiry with the top bit set would break the signed comparisons in Due and InsertSorted.
   if ((int64_t)r->expiry < 0) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, 888, 1319);
   }
   if (virt) {
      InsertSorted(&pd->vtime, r);
      // The new record may have become the earliest, so the monitor's deadline is refreshed.
      Poll_SetVtimeDeadline(vm);
   } else if (type == POLL_REALTIME) {
      InsertSorted(&pd->realtime, r);
   } else {
      InsertSorted(&pd->periodic, r);
   }
}

bool
Poll_CallbackRemove(VM *vm, PollFunc fn, void *data, int type)
{
   PollDevice *pd = vm->poll;
   if (pd == nullptr) {
      return false;
   }
   switch (type) {
   case POLL_DEVICE:
   case POLL_DEVICE_PERIODIC:
      // While PollWaitDevices runs its pass, records not yet visited are in detached, so a
      // callback can still remove them.
      return RemoveFrom(pd, &pd->devices, fn, data, type) ||
             RemoveFrom(pd, &pd->detached, fn, data, type);
   case POLL_EVERY_PASS:
      return RemoveFrom(pd, &pd->everyPass, fn, data, type);
   case POLL_VTIME:
   case POLL_VTIME_PERIODIC:
      if (RemoveFrom(pd, &pd->vtime, fn, data, type) ||
          RemoveFrom(pd, &pd->aside, fn, data, type)) {
         Poll_SetVtimeDeadline(vm);
         return true;
      }
      return false;
   case POLL_REALTIME:
      return RemoveFrom(pd, &pd->realtime, fn, data, type);
   case POLL_REALTIME_PERIODIC:
      return RemoveFrom(pd, &pd->periodic, fn, data, type) ||
             RemoveFrom(pd, &pd->aside, fn, data, type);
   // PollRunDue may have moved a catch-up record from realtime to vtime and changed its type, so
   // both places are searched under the stored types.
   case POLL_REALTIME_CATCHUP:
   case POLL_REALTIME_CATCHUP_PERIODIC: {
      bool periodic = type == POLL_REALTIME_CATCHUP_PERIODIC;
      if (RemoveFrom(pd, periodic ? &pd->periodic : &pd->realtime, fn, data,
                     periodic ? POLL_REALTIME_PERIODIC : POLL_REALTIME)) {
         return true;
      }
      if (RemoveFrom(pd, &pd->vtime, fn, data, periodic ? POLL_VTIME_PERIODIC : POLL_VTIME)) {
         Poll_SetVtimeDeadline(vm);
         return true;
      }
      return false;
   }
   default:
      return false;
   }
}

uint64_t
Poll_GetVtime(VM *vm)
{
   if (vm == nullptr || vm->poll == nullptr) {
      return 0;
   }
   uint32_t mhz = MhzEstimate(vm);
   // Cycles divided by cycles per µs: a TSC of 6,000,000 at 2,000 MHz is 3,000 µs. Until an
   // estimate is set, time reads 0 instead of dividing by zero.
   return mhz == 0 ? 0 : SharedArea_GetTSC(vm) / mhz;
}

uint64_t
Poll_GetTime(VM *vm, int type)
{
   return type == POLL_VTIME ? Poll_GetVtime(vm) : RealNow();
}

void
PollAdvanceVtime(VM *vm, uint64_t us)
{
   SharedArea_SetTSC(vm, SharedArea_GetTSC(vm) + us * MhzEstimate(vm));
}

/*
 * The monitor comes back with call 314 when the TSC reaches misc word 28.
 * A stored deadline is kept while it is still ahead of the TSC and not
 * after the candidate; 0 (none) and a spent deadline are replaced.
 */
void
Poll_SetVtimeDeadline(VM *vm)
{
   PollDevice *pd = vm->poll;
   if (vm->misc == nullptr) {
      return;
   }
   if (pd->vtime == nullptr) {
      SharedArea_SetMisc(vm, MISC_VTIME_DEADLINE, 0);
      return;
   }
   // Cut to the 32 bits a misc word holds: 2,000 MHz and expiry 3,000,000 give 6,000,000,000,
   // stored as 1,705,032,704.
   uint32_t candidate = (uint32_t)((uint64_t)MhzEstimate(vm) * pd->vtime->expiry);
   uint32_t stored = SharedArea_GetMisc(vm, MISC_VTIME_DEADLINE);
   uint32_t tscLow = SharedArea_GetTSCLow(vm);
   if (stored != 0 && stored <= candidate && (int32_t)(stored - tscLow) > 0) {
      return;
   }
   // A candidate the TSC has reached is written as 0. The signed difference copes with wrap: TSC
   // 0xFFFFFF00 and candidate 0x100 give -0x200, so the candidate is still ahead.
   SharedArea_SetMisc(vm, MISC_VTIME_DEADLINE, (int32_t)(tscLow - candidate) >= 0 ? 0 : candidate);
}

// The caller owns the clock; records only borrow it and PollPowerOff does not free it.
// Poll_CatchupClockStart must set the factor and base times before it is read.
CatchupClock *
Poll_CatchupClockCreate(VM *vm)
{
   CatchupClock *c = static_cast<CatchupClock *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 290);
   }
   c->vm = vm;
   return c;
}

void
Poll_CatchupClockStart(CatchupClock *c, double factor)
{
   c->factor = factor;
   c->lastReal = RealNow();
   c->lastVirtual = c->deviceTime = Poll_GetVtime(c->vm);
   c->backlog = 0;
}

// Unlike a start, this leaves deviceTime where it is: the time since the last read and the backlog
// are dropped, not caught up.
void
Poll_CatchupClockSync(CatchupClock *c)
{
   c->lastReal = RealNow();
   c->lastVirtual = Poll_GetVtime(c->vm);
   c->backlog = 0;
}

uint64_t
Poll_CatchupClockRead(CatchupClock *c)
{
   uint64_t realNow = RealNow();
   uint64_t virtNow = Poll_GetVtime(c->vm);
   int64_t dv = (int64_t)(virtNow - c->lastVirtual);
   int64_t limit = (int64_t)((double)dv + c->factor * (double)dv);
   int64_t want = (int64_t)(realNow - c->lastReal) + (int64_t)c->backlog;
   // With factor 0.5, 100 µs virtual and 200 µs real elapsed, limit is 150 and want 200, so the
   // clock steps 150 and keeps a backlog of 50. A further 100 of each makes want 150, and the
   // backlog is gone.
   int64_t step = want < limit ? want : limit;
   c->lastReal = realNow;
   c->lastVirtual = virtNow;
   c->deviceTime += (uint64_t)step;
   c->backlog = (uint64_t)(want - step);
   return c->deviceTime;
}

bool
PollRunDue(VM *vm, uint64_t realNow, uint64_t virtualNow)
{
   PollDevice *pd = vm->poll;
   bool ran = false;
   if (pd == nullptr || Saving(vm)) {
      return false;
   }

   RunEveryPass(vm, pd, &ran);
   if (Gone(vm)) {
      return ran;
   }

   while (pd->vtime != nullptr && Due(pd->vtime->expiry, virtualNow)) {
      PollRecord *r = Unlink(&pd->vtime);
      bool periodic = r->type == POLL_VTIME_PERIODIC;
      // A periodic record waits in aside until the loop ends. It thus runs at most once per pass,
      // even with a period of 0, and Poll_CallbackRemove can still find it.
      if (periodic) {
         r->next = pd->aside;
         pd->aside = r;
      }
      PollFunc fn = r->fn;
      void *data = r->data;
      CatchupClock *clock = r->clock;
      // Recycled before the call, so a callback that registers itself again can reuse the record.
      if (!periodic) {
         Recycle(pd, r);
      }
      fn(data);
      ran = true;
      if (Gone(vm)) {
         return ran;
      }
      // Of the vtime records, only those converted from realtime below carry a clock. Once such a
      // callback has run, the clock is credited with all outstanding real time, without the limit.
      if (clock != nullptr) {
         clock->deviceTime += (realNow - clock->lastReal) + clock->backlog;
         clock->lastVirtual = virtualNow;
         clock->lastReal = realNow;
         clock->backlog = 0;
      }
   }
   for (PollRecord *r = pd->aside; r != nullptr; r = r->next) {
      r->expiry = virtualNow + (uint64_t)r->period;
   }
   ReinsertAside(pd, &pd->vtime);
   Poll_SetVtimeDeadline(vm);

   bool converted = false;
   while (pd->realtime != nullptr && Due(pd->realtime->expiry, realNow)) {
      PollRecord *r = Unlink(&pd->realtime);
      if (r->clock != nullptr) {
         CatchupClock *c = r->clock;
         uint64_t lastReal = c->lastReal;
         uint64_t before = c->deviceTime;
         Poll_CatchupClockRead(c);
         // lag is the real time this read could not take up. The clock gains at most 1 + factor
         // per virtual µs, so a lag of 50 with factor 0.5 postpones the callback by 33 virtual µs.
         int64_t lag = (int64_t)(realNow - lastReal) - (int64_t)(c->deviceTime - before);
         if (lag > 0) {
            r->type = POLL_VTIME;
            r->expiry = virtualNow + (uint64_t)((double)lag / (1.0 + c->factor));
            InsertSorted(&pd->vtime, r);
            converted = true;
            continue;
         }
      }
      PollFunc fn = r->fn;
      void *data = r->data;
      Recycle(pd, r);
      fn(data);
      ran = true;
      if (Gone(vm)) {
         return ran;
      }
   }
   if (converted) {
      Poll_SetVtimeDeadline(vm);
   }

   // The window reaches 5,000 µs ahead: at 100,000 a record expiring at 104,000 runs now. Without
   // aside, a period of 1,000 would return it at 101,000, still inside the window, and the loop
   // would not end.
   while (pd->periodic != nullptr && Due(pd->periodic->expiry, realNow + PERIODIC_EARLY_US)) {
      PollRecord *r = Unlink(&pd->periodic);
      r->next = pd->aside;
      pd->aside = r;
      r->fn(r->data);
      ran = true;
      if (Gone(vm)) {
         return ran;
      }
      /* The record may have been removed by its own callback. */
      for (PollRecord *a = pd->aside; a != nullptr; a = a->next) {
         // A removed record may already serve in another queue, so expiry is written only if it is
         // still in aside. Counting from realNow means missed periods are not made up.
         if (a == r) {
            r->expiry = realNow + (uint64_t)r->period;
         }
      }
   }
   ReinsertAside(pd, &pd->periodic);
   return ran;
}

void
PollAfterCall(VM *vm, int call)
{
   switch (call) {
   case MONCALL_LOG_NOOP:
   case MONCALL_LOG_LOG:
   case MONCALL_POLL_PERIODIC:
   case MONCALL_POLL_TIMER:
   case MONCALL_UNUSED_313:
   case MONCALL_POLL_HALT:
      return;
   default:
      break;
   }
   if (afterCallInterval == 0) {
      afterCallInterval = host->tscHz() / AFTER_CALL_PER_SEC;
   }
   uint64_t tsc = host->readTsc();
   // At 2,000,000,000 Hz the interval is 20,000,000 cycles, or 10 ms. A TSC lower than the last
   // one also passes, so a counter that went back cannot block the queues.
   if (tsc >= afterCallLastTsc && tsc - afterCallLastTsc <= afterCallInterval) {
      return;
   }
   afterCallLastTsc = tsc;
   if (devHooks.timerCheckExpired != nullptr) {
      devHooks.timerCheckExpired(vm);
   }
   PollRunDue(vm, RealNow(), Poll_GetVtime(vm));
}

void
PollWaitDevices(VM *vm, uint64_t timeoutUs)
{
   PollDevice *pd = vm->poll;
   if (pd == nullptr || Saving(vm)) {
      return;
   }
   fd_set set;
   FD_ZERO(&set);
   int maxFd = -1;
   for (PollRecord *r = pd->devices; r != nullptr; r = r->next) {
      FD_SET(r->fd, &set);
      maxFd = r->fd > maxFd ? r->fd : maxFd;
   }
   bool isRtc = false;
   int timerFd = host->timerFd(vm, timeoutUs, &isRtc);
   // FD_SET does not check its range, so a descriptor at or above FD_SETSIZE is left out.
   if (timerFd >= 0 && timerFd < FD_SETSIZE) {
      FD_SET(timerFd, &set);
      maxFd = timerFd > maxFd ? timerFd : maxFd;
      timeoutUs = TIMERFD_WAIT_US;
   } else {
      timerFd = -1;
   }
   int ready = host->select(maxFd + 1, &set, timeoutUs);
   // On a timeout or an error there is no usable set, so no callback runs.
   if (ready <= 0) {
      return;
   }
   if (timerFd >= 0 && FD_ISSET(timerFd, &set)) {
      if (isRtc) {
         /* Eight bytes suit both kinds of clock: the clock device answers a
          * read of that size with its tick count and a timerfd refuses
          * anything smaller. */
         uint64_t ticks;
         if (read(timerFd, &ticks, sizeof ticks) < 0) {
            /* Nothing to do: the tick is only a wake-up. */
         }
      }
      bool listed = false;
      for (PollRecord *r = pd->devices; r != nullptr; r = r->next) {
         listed = listed || r->fd == timerFd;
      }
      // A timer descriptor nobody registered served only to end the wait, so it is taken out of
      // the set and the count.
      if (!listed) {
         FD_CLR(timerFd, &set);
         if (--ready == 0) {
            return;
         }
      }
   }

   // Moving the whole list aside lets callbacks add or remove descriptors during the walk. New
   // records go to devices and are not tested against a set that never included them.
   pd->detached = pd->devices;
   pd->devices = nullptr;
   while (pd->detached != nullptr) {
      PollRecord *r = Unlink(&pd->detached);
      if (!FD_ISSET(r->fd, &set)) {
         r->next = pd->devices;
         pd->devices = r;
         continue;
      }
      PollFunc fn = r->fn;
      void *data = r->data;
      // Either way the record is filed before the call, so the callback may remove or register
      // itself, and r is not used afterwards.
      if (r->type == POLL_DEVICE) {
         Recycle(pd, r);
      } else {
         r->next = pd->devices;
         pd->devices = r;
      }
      fn(data);
      if (Gone(vm)) {
         return;
      }
   }
}
