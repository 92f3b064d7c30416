/*
 * Timer.cpp --
 *
 *    Counter advance with catch-up and minimum interrupt spacing, the
 *    speaker counter's re-arm callbacks, host timer rate, and the
 *    checkpoint group.
 */
#include "devices/platform/Timer.h"

#include <x86intrin.h>

#include <cstdlib>
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/host/HostLinux.h"
#include "core/boundary/Intr.h"
#include "core/MksServices.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(561)";
const uint32_t TIMER_MAX_CREDIT_SHIFT = 4;

/* A counter's status byte as the read-back command shows it: BCD
 * counting, the mode, and how the guest reads and writes the count. */
enum : uint8_t {
   STATUS_BCD = 0x01,
   STATUS_MODE_SHIFT = 1,
   STATUS_MODE_MASK = 7,
   STATUS_RW_LOW = 0x10,     // the low byte only
   STATUS_NULL_COUNT = 0x40, // no count loaded yet
   /* At power-on: mode 2, the low byte only, no count loaded. */
   STATUS_POWER_ON = STATUS_NULL_COUNT | STATUS_RW_LOW | 2 << STATUS_MODE_SHIFT,
};

/* The host clock follows the guest's timer rate. */
void
TimerDefaultRate(VM *vm, int hz)
{
   Host_SetTimerRate(vm, hz);
}
uint64_t
TimerDefaultTsc(void)
{
   return __rdtsc();
}
/* The speaker sounds through the display front end. */
void
TimerDefaultBeep(bool on, uint32_t frequency, uint32_t divisor)
{
   Mks().beep(on, frequency, divisor);
}
const TimerHostOps defaultOps = {TimerDefaultRate, TimerDefaultBeep, TimerDefaultTsc};
const TimerHostOps *hostOps = &defaultOps;


// Cycles per microsecond. The fallback of 1 keeps the divisions by this value valid while no
// estimate exists.
uint64_t
TimerMHz(VM *vm)
{
   uint32_t mhz = SharedArea_GetMisc(vm, MISC_MHZ_ESTIMATE);
   return mhz != 0 ? mhz : 1;
}


// For the power-on status 0x54, 0x54 >> 1 is 0x2A, and the low three bits give mode 2.
uint32_t
TimerMode(const PITCounter *c)
{
   return (c->status >> STATUS_MODE_SHIFT) & STATUS_MODE_MASK;
}


// A reload of 0 stands for the full range of the counter, so the result is never 0 and callers may
// divide by it.
uint32_t
TimerPeriod(const PITCounter *c)
{
   return c->reload != 0 ? c->reload : (c->bcd ? 10000u : 65536u);
}


// The rate is also recorded in the shared block, because TimerCatchupPercent compares against it
// to decide whether the host clock needs raising or lowering.
void
TimerSetHostRateHz(TimerDevice *t, int hz)
{
   hostOps->setTimerRate(t->vm, hz);
   t->pit->hostRate = hz;
}


// Starts a new measuring period: interrupts counted so far and any lag are forgotten, and elapsed
// time is counted from now.
void
TimerResync(TimerDevice *t, PITCounter *c)
{
   uint64_t mhz = TimerMHz(t->vm);
   c->resyncTsc = hostOps->readTsc();
   c->lastVirtualTsc = SharedArea_GetTSC(t->vm);
   c->lastHostTsc = c->resyncTsc;
   c->irqCount = 0;
   c->secondsSinceResync = 0;
   c->lastIrqTsc = 0;
   uint32_t spacing = c->minInterruptSpacing != 0 ? c->minInterruptSpacing : 1;
   uint32_t rate = c->rate != 0 ? c->rate : 1;
   // Minimum cycles between two interrupts, a fraction of the period. With spacing 15, 1000 MHz
   // and rate 100, 66666 * 1000 / 100 gives 666660 cycles, about a fifteenth of the 10 ms period.
   c->minSpacing = (uint32_t)((uint32_t)(1000000u / spacing) * (uint32_t)mhz) / rate;
}


// Returns the percentage by which counter 0 should run fast, and adjusts the host timer rate on
// the way. The measure is the average since the last resync, so it needs ten full seconds before
// it is used.
int
TimerCatchupPercent(TimerDevice *t, PITCounter *c, uint64_t now)
{
   PITShared *pit = t->pit;
   uint64_t mhz = TimerMHz(t->vm);
   c->secondsSinceResync = (now - c->resyncTsc) / mhz / 1000000;
   if (c->secondsSinceResync <= 9) {
      c->lastCheckTsc = now;
      return 0;
   }
   // More than ten minutes without a check makes the average meaningless, so measuring starts
   // over.
   if (c->lastCheckTsc != 0 && now - c->lastCheckTsc > mhz * 600000000ull) {
      TimerResync(t, c);
      c->lastCheckTsc = now;
      return 0;
   }
   c->lastCheckTsc = now;
   // Rounded to the nearest integer: 955 interrupts in 10 seconds give (9550 + 50) / 100 = 96.
   c->achievedRate = (uint16_t)((c->irqCount * 100 / c->secondsSinceResync + 50) / 100);
   if (c->rate <= c->achievedRate) {
      if (pit->hostRate > c->rate) {
         TimerSetHostRateHz(t, c->rate);
      }
      return 0;
   }
   // The rate is above achievedRate here, so it cannot be 0. A lag above half is given up as lost
   // time instead of being replayed.
   int lag = (int)((c->rate - c->achievedRate) * 100 / c->rate);
   if (lag > 50) {
      TimerResync(t, c);
      return 0;
   }
   // With limits 5 and 30 and a rate of 100, an achieved 90 gives lag 10 and returns 20. An
   // achieved 85 gives 30, which is not below the maximum, so the host rate is doubled to 200 and
   // 30 is returned. A lag truncated to 0 still returns the minimum.
   int p = 2 * lag;
   if (pit->minCatchupPercentage > p) {
      return pit->minCatchupPercentage;
   }
   if (pit->maxCatchupPercentage > p) {
      return p;
   }
   if (pit->hostRate < 2 * c->rate) {
      TimerSetHostRateHz(t, 2 * c->rate);
   }
   return pit->maxCatchupPercentage;
}


// Returns the microseconds until the count runs out, shortened by p percent. A count too small to
// make one microsecond is treated as expired now and restarted at wrap - 1, which fits 16 bits
// even when wrap is 65536.
uint64_t
TimerNextExpiry(PITCounter *c, uint32_t wrap, int p, bool *expired)
{
   uint64_t tcount = c->count;
   if (p != 0) {
      tcount -= tcount * (uint64_t)p / 100;
   }
   uint64_t next = tcount * 1000000 / TIMER_HZ;
   if (next == 0) {
      *expired = true;
      c->count = (uint16_t)(wrap - 1);
      tcount = c->count;
      if (p != 0) {
         tcount -= tcount * (uint64_t)p / 100;
      }
      next = tcount * 1000000 / TIMER_HZ;
   }
   return next;
}


// Applies ticks to the count, and returns the microseconds to the next expiry or TIMER_NONE.
// Several periods passing in one call still yield one expiry. Reads lastHostTsc, so the caller
// must have updated it first.
uint64_t
TimerCountDown(TimerDevice *t, PITCounter *c, uint32_t ticks, int p, bool *raised)
{
   uint32_t mode = TimerMode(c);
   uint64_t tk = ticks;
   // The square wave counts down by two, so it expires twice per period and the output toggles
   // each time.
   if (mode == 3) {
      tk *= 2;
   }
   uint32_t wrap = (c->reload != 0 && mode != 0) ? c->reload : (c->bcd ? 10000u : 65536u);
   uint16_t entryCount = c->count;
   bool expired = false;
   if (tk >= wrap) {
      tk %= wrap;
      expired = true;
   }
   if (tk >= c->count) {
      expired = true;
      // With reload 1000, count 300 and 1500 ticks, 500 remain after the modulo, and the count
      // becomes 1000 - 200 = 800. A result of 65536 truncates to 0 and is replaced by wrap - 1.
      uint16_t n = (uint16_t)(wrap - (tk - c->count));
      c->count = n == 0 ? (uint16_t)(wrap - 1) : n;
   } else {
      c->count = (uint16_t)(c->count - tk);
   }
   uint64_t next = TimerNextExpiry(c, wrap, p, &expired);
   if (!expired) {
      return next;
   }
   // Too soon after the last interrupt, the expiry is held back: the output and the line stay as
   // they are. The count is set low, to the smaller of its entry value and the ticks since that
   // interrupt, so that it runs out again soon instead of after a full period.
   if (c->index == 0 && (uint32_t)(c->lastHostTsc - c->lastIrqTsc) < c->minSpacing) {
      uint64_t mhz = TimerMHz(t->vm);
      uint64_t since = (uint32_t)(c->lastHostTsc - c->lastIrqTsc);
      uint64_t sinceTicks = since / mhz * TIMER_HZ / 1000000;
      c->count = (uint16_t)(entryCount < sinceTicks ? entryCount : sinceTicks);
      return next;
   }
   uint16_t stopped = c->bcd ? 9999 : 65535;
   switch (mode) {
   case 0:
      next = TIMER_NONE;
      c->out = 1;
      break;
   case 1:
      next = TIMER_NONE;
      c->count = c->reload != 0 ? c->reload : stopped;
      c->doCountdown = 0;
      c->out = 1;
      break;
   case 2:
      c->out = 1;
      break;
   case 3:
      c->out = !c->out;
      break;
   case 4:
   case 5:
      c->count = stopped;
      c->doCountdown = 0;
      c->out = 1;
      break;
   default:
      break;
   }
   if (c->index == 0) {
      c->lastIrqTsc = c->lastHostTsc;
      *raised = true;
      // In mode 3 the line follows the output, so only the rising half counts as an interrupt;
      // otherwise irqCount would show twice the real rate.
      bool level = mode == 3 ? c->out != 0 : true;
      Intr_SetLine(t->vm, 0, level);
      if (level) {
         c->irqCount++;
      }
   }
   return next;
}


// Declared ahead because TimerAdvance queues this callback and the callback calls TimerAdvance.
void TimerCallbackFired(void *data);


bool
TimerAdvance(TimerDevice *t, PITCounter *c)
{
   if (!c->doCountdown || c->hold) {
      return false;
   }
   VM *vm = t->vm;
   PITShared *pit = t->pit;
   uint64_t mhz = TimerMHz(vm);
   uint64_t vnow = SharedArea_GetTSC(vm);
   uint64_t hnow = hostOps->readTsc();
   // Subtracting the low 32 bits keeps the difference right when they wrap between two calls.
   uint64_t elapsedVirtual = (uint32_t)((uint32_t)vnow - (uint32_t)c->lastVirtualTsc) / mhz;
   uint64_t elapsedReal = (uint32_t)((uint32_t)hnow - (uint32_t)c->lastHostTsc) / mhz;
   c->lastVirtualTsc = vnow;
   c->lastHostTsc = hnow;
   int p = c->index == 0 ? TimerCatchupPercent(t, c, hnow) : 0;
   /* Faster counters get less credit per virtual time; the reduction
    * stops at a sixteenth, so a counter at 10 kHz and above still runs. */
   uint32_t shift = (uint32_t)c->rate >> 9;
   if (shift > TIMER_MAX_CREDIT_SHIFT) {
      shift = TIMER_MAX_CREDIT_SHIFT;
   }
   // Host time is credited only up to a multiple of the virtual time. For 1000 us virtual, a
   // slowdown limit of 20 and rate 1000, the shift is 1 and the limit 10000 us, so 15000 us of
   // host time counts as 10000.
   uint64_t limit = (elapsedVirtual * (uint64_t)pit->maxVirtualSlowdown) >> shift;
   if (elapsedReal > limit) {
      elapsedReal = limit;
   }
   uint64_t ticks = elapsedReal * TIMER_HZ / 1000000;
   if (p != 0) {
      ticks += ticks * (uint64_t)p / 100;
   }
   bool raised = false;
   uint64_t next = TimerCountDown(t, c, (uint32_t)ticks, p, &raised);
   if (c->index == 2) {
      t->speaker[0] =
         (uint8_t)((t->speaker[0] & ~TIMER_SPEAKER_OUT) | (c->out ? TIMER_SPEAKER_OUT : 0));
      if (next != TIMER_NONE) {
         uint64_t newDeadline = vnow + next * mhz;
         // A queued callback that is still ahead and fires no later than the new deadline is
         // enough, as it will advance the counter and queue the next one. Otherwise another is
         // added, so several can be pending at once.
         bool covered = c->pending != 0 && c->deadline > vnow && c->deadline <= newDeadline;
         if (!covered) {
            c->pending++;
            c->deadline = newDeadline;
            Poll_Callback(vm, TimerCallbackFired, &t->refs[c->index], POLL_REALTIME, (int64_t)next,
                          nullptr);
         }
      }
   }
   return raised;
}


void
TimerCallbackFired(void *data)
{
   TimerCounterRef *ref = static_cast<TimerCounterRef *>(data);
   PITCounter *c = ref->counter;
   c->pending--;
   if (c->pending < 0) {
      BUG_TAG(kTag, 1339);
   }
   TimerAdvance(ref->timer, c);
}


void
TimerSetHostRate(TimerDevice *t, PITCounter *c)
{
   // Works in hundredths of a hertz to round properly: reload 11932 gives 9999, and (9999 + 50) /
   // 100 is 100. An unchanged rate skips the resync and keeps the current catch-up measure.
   uint32_t h = c->reload != 0 ? 119318000u / c->reload : (c->bcd ? 11932u : 1820u);
   uint16_t hz = (uint16_t)((h + 50) / 100);
   if (hz != c->rate) {
      c->rate = hz;
      TimerSetHostRateHz(t, hz);
      TimerResync(t, c);
   }
}


uint32_t
TimerRateCall(void *data, uint32_t *block)
{
   TimerDevice *t = static_cast<TimerDevice *>(data);
   if (block[1] == 0) {
      TimerSetHostRateHz(t, t->pit->counters[0].rate);
      /* The minimum spacing and the catch-up measure follow the new rate
       * at once, not only at the next catch-up check. */
      TimerResync(t, &t->pit->counters[0]);
   }
   return 24;
}


uint32_t
TimerCallbackCall(void *data, uint32_t *block)
{
   TimerDevice *t = static_cast<TimerDevice *>(data);
   uint32_t n = block[1];
   if (n >= TIMER_COUNTERS) {
      Warning("Timer: callback request for counter %u refused\n", n);
      return 24;
   }
   // The pending count is not raised here although TimerCallbackFired lowers it, so it must
   // already include this request.
   Poll_Callback(t->vm, TimerCallbackFired, &t->refs[n], (int)block[4], (int64_t)block[5], nullptr);
   return 24;
}


uint32_t
TimerSpeakerCall(void *data, uint32_t *)
{
   TimerDevice *t = static_cast<TimerDevice *>(data);
   uint32_t divisor = TimerPeriod(&t->pit->counters[2]);
   hostOps->beep(t->speaker[1] != 0, TIMER_HZ / divisor, divisor);
   return 4;
}


uint32_t
TimerNoopCall(void *, uint32_t *)
{
   return 0;
}


/* The command table outlives the device: power-off leaves the command
 * registered with no device, and it then does nothing. */
uint32_t
TimerBackdoorResync(void *data, uint32_t *)
{
   TimerDevice *t = static_cast<TimerDevice *>(data);
   if (t != nullptr) {
      TimerResync(t, &t->pit->counters[0]);
   }
   return 0;
}


// A value out of range falls back to the default; it is not clamped to the nearest limit.
int32_t
TimerRangeKey(const char *key, const char *shownKey, int32_t def, int32_t lo, int32_t hi,
              const char *range)
{
   int32_t v = Config_GetLong(def, "%s", key);
   if (v < lo || v > hi) {
      Msg_Post(MSG_INFO, "msg.timer.range", "Valid range for '%s' is %s.\n", shownKey, range);
      return def;
   }
   return v;
}


void
TimerPowerOff(Device *dev)
{
   TimerDevice *t = reinterpret_cast<TimerDevice *>(dev);
   // A counter can have several callbacks queued, so removal repeats until none is found. They
   // point into t->refs, which is freed below.
   for (TimerCounterRef &ref : t->refs) {
      while (Poll_CallbackRemove(t->vm, TimerCallbackFired, &ref, POLL_REALTIME)) {
      }
   }
   Backdoor_RegisterCommand(BDOOR_CMD_TIMERSYNC, TimerBackdoorResync, nullptr);
   if (t->vm->timer == t) {
      t->vm->timer = nullptr;
   }
   free(t);
}


bool
TimerDeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return Timer_Checkpoint(cs, dev);
}

} // namespace


// The table is kept by pointer, so it must outlive its use here.
void
Timer_SetHostOps(const TimerHostOps *ops)
{
   hostOps = ops != nullptr ? ops : &defaultOps;
}


bool
Timer_PowerOn(VM *vm)
{
   PITShared *pit = static_cast<PITShared *>(SharedArea_Alloc("PIT", sizeof(PITShared)));
   if (pit == nullptr) {
      Msg_Post(MSG_ERROR, "msg.timer.noSharedAreaMem", "Cannot allocate shared timer structure.\n");
      return false;
   }
   TimerDevice *t = static_cast<TimerDevice *>(calloc(1, sizeof *t));
   if (t == nullptr) {
      Msg_Post(MSG_ERROR, "msg.timer.noMem",
               "Cannot allocate memory for timer device structure.\n");
      return false;
   }
   uint8_t *speaker = static_cast<uint8_t *>(SharedArea_Alloc("Speaker", 2));
   if (speaker == nullptr) {
      Msg_Post(MSG_ERROR, "msg.timer.noSpeakerSharedAreaMem",
               "Cannot allocate shared speaker structure.\n");
      free(t);
      return false;
   }
   t->vm = vm;
   t->pit = pit;
   t->speaker = speaker;
   memset(pit, 0, sizeof *pit);
   pit->owner = 0; // the record's address does not fit a 32-bit word here
   pit->maxVirtualSlowdown =
      TimerRangeKey("timer.maxVirtualSlowdown", "timer.maxVirtualSlowDown", 20, 1, 100, "[1,100]");
   pit->maxCatchupPercentage = TimerRangeKey("timer.maxCatchupPercentage",
                                             "timer.maxCatchupPercentage", 30, 1, 100, "[1,100]");
   pit->minCatchupPercentage = TimerRangeKey("timer.minCatchupPercentage",
                                             "timer.minCatchupPercentage", 5, 1, 100, "[1,100]");
   // Keeps the limits ordered for TimerCatchupPercent: a configured maximum of 3 lowers the
   // default minimum of 5 to 3.
   if (pit->minCatchupPercentage >= pit->maxCatchupPercentage) {
      pit->minCatchupPercentage = pit->maxCatchupPercentage;
   }
   /* A spacing of 0 would divide by zero: it is clamped to 1. */
   int32_t spacing = Config_GetLong(15, "timer.minInterruptSpacing");
   if (spacing < 1) {
      Msg_Post(MSG_INFO, "msg.timer.range", "Valid range for '%s' is %s.\n",
               "timer.minInterruptSpacing", "[1,...]");
      spacing = 1;
   }
   for (uint32_t i = 0; i < TIMER_COUNTERS; i++) {
      PITCounter *c = &pit->counters[i];
      c->index = i;
      c->count = UINT16_MAX;
      c->status = STATUS_POWER_ON;
      // Counters 0 and 1 run from power-on; counter 2 starts with its gate closed and not
      // counting.
      c->gate = i < 2;
      c->out = 1;
      c->doCountdown = i < 2;
      c->deadline = TIMER_NONE;
      c->rate = 18;
      c->minInterruptSpacing = (uint32_t)spacing;
      t->refs[i] = TimerCounterRef{t, c};
   }
   vm->timer = t;
   MonitorLoop_RegisterHandler(vm, MONCALL_TIMER_RATE, TimerRateCall, t);
   MonitorLoop_RegisterHandler(vm, MONCALL_TIMER_CALLBACK, TimerCallbackCall, t);
   MonitorLoop_RegisterHandler(vm, MONCALL_TIMER_SPEAKER, TimerSpeakerCall, t);
   MonitorLoop_RegisterHandler(vm, MONCALL_TIMER_NOOP, TimerNoopCall, t);
   Backdoor_RegisterCommand(BDOOR_CMD_TIMERSYNC, TimerBackdoorResync, t);
   t->hdr.name = "Timer";
   t->hdr.powerOff = TimerPowerOff;
   t->hdr.checkpoint = TimerDeviceCheckpoint;
   Device_Add(vm, &t->hdr);
   TimerSetHostRateHz(t, 1);
   // Resync comes first, since an advance from zeroed time stamps would take the whole clock value
   // as elapsed time.
   for (PITCounter &c : pit->counters) {
      TimerResync(t, &c);
      TimerAdvance(t, &c);
   }
   return true;
}


namespace {

/* vm's timer, or null when there is no machine or it has no timer. */
TimerDevice *
TimerOf(VM *vm)
{
   return vm != nullptr ? vm->timer : nullptr;
}

} // namespace


void
Timer_Resync(VM *vm)
{
   TimerDevice *t = TimerOf(vm);
   if (t != nullptr) {
      TimerResync(t, &t->pit->counters[0]);
   }
}


bool
Timer_Advance(VM *vm, int n)
{
   TimerDevice *t = TimerOf(vm);
   if (t == nullptr || n < 0 || n >= TIMER_COUNTERS) {
      return false;
   }
   return TimerAdvance(t, &t->pit->counters[n]);
}


// A cheap test that avoids a full advance. Cycles are divided by 256 as a rough tick count, or by
// 128 in mode 3, which counts twice as fast: 1000000 cycles give 3906, enough to advance a count
// of 3000. Counts above 11930 are advanced once the estimate passes 11930, and the result is then
// true even if no interrupt was raised.
bool
Timer_CheckExpired(VM *vm, int n)
{
   TimerDevice *t = TimerOf(vm);
   if (t == nullptr || n < 0 || n >= TIMER_COUNTERS) {
      return false;
   }
   PITCounter *c = &t->pit->counters[n];
   int shift = TimerMode(c) == 3 ? 7 : 8;
   uint32_t approx = (uint32_t)((hostOps->readTsc() - c->lastHostTsc) >> shift);
   bool small = c->count <= 11930;
   if (!(small ? approx > c->count : approx > 11930)) {
      return false;
   }
   bool raised = TimerAdvance(t, c);
   return small ? raised : true;
}


uint32_t
Timer_PeriodUsec(VM *vm, int n)
{
   TimerDevice *t = TimerOf(vm);
   if (t == nullptr || n < 0 || n >= TIMER_COUNTERS) {
      return 1;
   }
   // The full binary period of 65536 ticks gives about 54925 us. Results below 1 are raised to 1,
   // the same answer as for a missing timer.
   uint64_t us = (uint64_t)TimerPeriod(&t->pit->counters[n]) * 1000000 / TIMER_HZ;
   return us != 0 ? (uint32_t)us : 1;
}


bool
Timer_PollCheckExpired(VM *vm)
{
   return Timer_CheckExpired(vm, 0);
}


int64_t
Timer_PollPeriodUsec(VM *vm)
{
   return Timer_PeriodUsec(vm, 0);
}


bool
Timer_Checkpoint(CheckpointState *cs, Device *dev)
{
   TimerDevice *t = reinterpret_cast<TimerDevice *>(dev);
   uint32_t num = TIMER_COUNTERS;
   CPT_Item32A(cs, "numtimers", -1, -1, &num);
   if (num > TIMER_COUNTERS) {
      num = TIMER_COUNTERS;
   }
   for (uint32_t i = 0; i < num; i++) {
      PITCounter *c = &t->pit->counters[i];
      int32_t idx = (int32_t)i;
      CPT_Item16A(cs, "counterInput", idx, -1, &c->reload);
      CPT_Item16A(cs, "counter", idx, -1, &c->count);
      CPT_Item8A(cs, "status", idx, -1, &c->status);
      CPT_Item8A(cs, "gate", idx, -1, &c->gate);
      CPT_Item8A(cs, "flipFlop", idx, -1, &c->flipFlop);
      CPT_Item8A(cs, "outputLatched", idx, -1, &c->outputLatched);
      CPT_Item16A(cs, "outputLatch", idx, -1, &c->outputLatch);
      CPT_Item8A(cs, "out", idx, -1, &c->out);
      CPT_Item8A(cs, "doCountdown", idx, -1, &c->doCountdown);
      // The BCD flag is not saved; it must be derived from status before the rate and the advance
      // below use it.
      c->bcd = c->status & STATUS_BCD;
      if (i == 0) {
         TimerSetHostRate(t, c);
      }
      TimerAdvance(t, c);
   }
   // Handled after the loop, so on restore the saved byte replaces the output bit that advancing
   // counter 2 may have just written.
   CPT_Item8A(cs, "data", -1, -1, &t->speaker[0]);
   CPT_Item8A(cs, "beepOn", -1, -1, &t->speaker[1]);
   return true;
}
