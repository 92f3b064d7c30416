/*
 * Timer.h --
 *
 *    The user-level half of the interval timer (three counters at
 *    1193180 Hz) and the speaker.  The monitor serves the guest's port
 *    accesses on the shared blocks "PIT" and "Speaker"; this side makes
 *    the counters advance with host time, raises line 0, keeps the
 *    guest's timer interrupts from falling behind or bunching up, and
 *    saves the counters.
 */
#ifndef DEVICES_PLATFORM_TIMER_H
#define DEVICES_PLATFORM_TIMER_H

#include <cstddef>
#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

enum {
   TIMER_HZ = 1193180,
   TIMER_COUNTERS = 3,
   TIMER_SPEAKER_OUT = 0x20,
};
const uint64_t TIMER_NONE = 0x3FFFFFFFFFFFFFFFull;

struct PITCounter {
   uint32_t index;
   uint16_t reload;
   uint16_t count;
   uint8_t status;
   uint8_t gate;
   uint8_t flipFlop;
   uint8_t outputLatched;
   uint16_t outputLatch;
   uint8_t out;
   uint8_t doCountdown;
   uint64_t lastVirtualTsc;
   uint64_t lastHostTsc;
   uint64_t deadline;
   int16_t pending;
   uint8_t bcd;
   uint8_t hold;
   uint16_t achievedRate;
   uint16_t rate;
   uint64_t irqCount;
   uint64_t resyncTsc;
   uint64_t lastCheckTsc;
   uint64_t lastIrqTsc;
   uint32_t minSpacing;
   uint32_t minInterruptSpacing;
   uint64_t secondsSinceResync;
};
static_assert(sizeof(PITCounter) == 96, "PIT counter size");
static_assert(offsetof(PITCounter, lastVirtualTsc) == 16, "counter lastVirtualTsc");
static_assert(offsetof(PITCounter, pending) == 40, "counter pending");
static_assert(offsetof(PITCounter, irqCount) == 48, "counter irqCount");
static_assert(offsetof(PITCounter, minSpacing) == 80, "counter minSpacing");
static_assert(offsetof(PITCounter, secondsSinceResync) == 88, "counter seconds");

/* The shared block "PIT". */
struct PITShared {
   uint32_t owner;
   int32_t maxVirtualSlowdown;
   int32_t maxCatchupPercentage;
   int32_t minCatchupPercentage;
   int32_t hostRate;
   uint8_t reserved[28];
   PITCounter counters[TIMER_COUNTERS];
};
static_assert(sizeof(PITShared) == 336, "PIT block size");
static_assert(offsetof(PITShared, counters) == 48, "PIT counters");

struct TimerDevice;

/* The data of a counter's re-arm callback: the counter lives in the
 * shared block, the callback needs the device as well. */
struct TimerCounterRef {
   TimerDevice *timer;
   PITCounter *counter;
};

struct TimerDevice {
   Device hdr;
   VM *vm;
   PITShared *pit;
   uint8_t *speaker; // byte 0 control port value, byte 1 beep flag
   TimerCounterRef refs[TIMER_COUNTERS];
};

/* Host services: the host timer rate, the host speaker and the host TSC.
 * Tests install their own. */
struct TimerHostOps {
   void (*setTimerRate)(VM *vm, int hz);
   void (*beep)(bool on, uint32_t frequency, uint32_t divisor);
   uint64_t (*readTsc)(void);
};
void Timer_SetHostOps(const TimerHostOps *ops); // null: the defaults

bool Timer_PowerOn(VM *vm);
bool Timer_Checkpoint(CheckpointState *cs, Device *dev);
/* These act on vm's timer and do nothing (false, a period of 1) when vm
 * is null or has none. */
void Timer_Resync(VM *vm);
bool Timer_CheckExpired(VM *vm, int n);
uint32_t Timer_PeriodUsec(VM *vm, int n);
/* Advances a counter now; true when counter 0 raised its line. */
bool Timer_Advance(VM *vm, int n);

/* Forms for the poll layer's device hooks. */
bool Timer_PollCheckExpired(VM *vm);
int64_t Timer_PollPeriodUsec(VM *vm);

#endif // DEVICES_PLATFORM_TIMER_H
