/*
 * Poll.h --
 *
 *    Poll callbacks and virtual time.  Callbacks run on the one thread
 *    between monitor calls: after a delay of virtual or real time (once or
 *    periodically), when a host descriptor becomes readable, or on every
 *    pass.  Virtual time is the virtual processor's TSC divided by the MHz
 *    estimate; it stands still while the guest does not run and jumps
 *    forward while the guest halts.
 */
#ifndef CORE_POLL_H
#define CORE_POLL_H

#include <sys/select.h>

#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"

enum PollCallbackType {
   POLL_VTIME = 2,
   POLL_VTIME_PERIODIC = 3,
   POLL_REALTIME = 4,
   POLL_REALTIME_PERIODIC = 5,
   POLL_DEVICE = 6,
   POLL_DEVICE_PERIODIC = 7,
   POLL_EVERY_PASS = 8,
   POLL_REALTIME_CATCHUP = 10,
   POLL_REALTIME_CATCHUP_PERIODIC = 11, // refused
};

typedef void (*PollFunc)(void *data);

/* The shared block "Poll". */
struct PollShared {
   uint8_t monitor[24];
   uint64_t haltRemainder; // µs of halted time not yet reported
};
static_assert(sizeof(PollShared) == 32, "Poll block size");

/* A device clock that follows real time but runs at most (1 + factor)
 * times as fast as virtual time. */
struct CatchupClock {
   uint64_t lastVirtual;
   uint64_t lastReal;
   uint64_t deviceTime;
   uint64_t backlog;
   double factor;
   VM *vm;
};

/* Host services: the clock, the host TSC, the driver's timer descriptor
 * and the wait itself.  Tests install a fake clock here. */
struct PollHostOps {
   uint64_t (*monotonicUs)(void);
   uint64_t (*readTsc)(void);
   uint64_t (*tscHz)(void); // host processor speed, 0 when unknown
   /* A descriptor that becomes readable at the next host tick for this
    * timeout, or -1; *isRtc is set when it is the real-time clock (the
    * device or a timerfd standing in for it), whose tick the poll layer
    * reads off once the descriptor is ready. */
   int (*timerFd)(VM *vm, uint64_t timeoutUs, bool *isRtc);
   int (*select)(int nfds, fd_set *readSet, uint64_t timeoutUs);
};
void Poll_SetHostOps(const PollHostOps *ops); // null: the host defaults
/* The host defaults for the TSC and the wait, for a table that replaces
 * only the clock and the timer descriptor. */
uint64_t Poll_HostTsc(void);
int Poll_HostSelect(int nfds, fd_set *readSet, uint64_t timeoutUs);

/* Services of the timer, the disk layer and the checkpoint layer; null
 * members are skipped. */
struct PollDeviceHooks {
   bool (*timerCheckExpired)(VM *vm);
   int64_t (*timerPeriodUsec)(VM *vm); // µs to the next timer event
   void (*diskClearHaltMarks)(VM *vm);
   bool (*checkpointSaving)(VM *vm); // nothing runs while saving
};
void Poll_SetDeviceHooks(const PollDeviceHooks *hooks);

/* Power-on entries 2 and 10. */
bool Poll_PowerOn(VM *vm);
bool Poll_PowerOnShared(VM *vm);

/* value: the delay in µs for timed types, the descriptor for 6 and 7. */
void Poll_Callback(VM *vm, PollFunc fn, void *data, int type, int64_t value, CatchupClock *clock);
bool Poll_CallbackRemove(VM *vm, PollFunc fn, void *data, int type);

uint64_t Poll_GetVtime(VM *vm);
uint64_t Poll_GetTime(VM *vm, int type);
void PollAdvanceVtime(VM *vm, uint64_t us);
void Poll_SetVtimeDeadline(VM *vm);

CatchupClock *Poll_CatchupClockCreate(VM *vm);
void Poll_CatchupClockStart(CatchupClock *clock, double factor);
void Poll_CatchupClockSync(CatchupClock *clock);
uint64_t Poll_CatchupClockRead(CatchupClock *clock);

/* Runs due callbacks; true when any ran. */
bool PollRunDue(VM *vm, uint64_t realNow, uint64_t virtualNow);
/* Run by the monitor loop after each call. */
void PollAfterCall(VM *vm, int call);
void PollWaitDevices(VM *vm, uint64_t timeoutUs);

#endif // CORE_POLL_H
