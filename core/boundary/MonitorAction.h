/*
 * MonitorAction.h --
 *
 *    Work left for the monitor: 16-byte actions queued in the shared block
 *    "MonitorAction", taken by the monitor at the next guest entry.
 */
#ifndef CORE_MONITORACTION_H
#define CORE_MONITORACTION_H

#include <cstddef>
#include <cstdint>

#include "core/VM.h"

enum MonitorActionCode : uint32_t {
   MACTION_INTR_LINES = 402, // lower mask, raise mask
   MACTION_A20 = 403,
   MACTION_SVGA_UPDATE = 404,
   MACTION_FULLSCREEN_OFF = 405,
   MACTION_FULLSCREEN_ON = 406,
   MACTION_VBE = 408,
   MACTION_MEM_WRITTEN = 409, // guest physical address, length
   MACTION_SMI = 410,
   MACTION_RESET_CPU = 411,
   MACTION_ROM_ATTRIBUTES = 412,
   MACTION_CHECKPOINT = 413, // stage
   MACTION_DISK_414 = 414,
   MACTION_DISK_415 = 415,
   MACTION_DISK_418 = 418,
   MACTION_TICK = 420,
   MACTION_SLOT_ARMED = 421, // slot index
};

struct MonitorAction {
   uint32_t code;
   uint32_t arg1;
   uint32_t arg2;
   uint32_t arg3;
};
static_assert(sizeof(MonitorAction) == 16, "action size");

enum {
   MACTION_QUEUE_SLOTS = 32,
   MACTION_QUEUE_MAX = 31, // the last slot is kept for the line entry
   /* Written ranges stop taking entries of their own here and widen the
    * last queued 409 instead, so that a burst of device writes to guest
    * memory leaves room for the actions that cannot be merged. */
   MACTION_WRITTEN_MAX = 23,
};

/* The shared block "MonitorAction". */
struct MonitorActionQueue {
   uint32_t count;
   uint32_t lineEntry; // 1-based index of the queued 402, 0 when none
   MonitorAction entries[MACTION_QUEUE_SLOTS];
};
static_assert(sizeof(MonitorActionQueue) == 520, "action queue size");
static_assert(offsetof(MonitorActionQueue, entries) == 8, "action queue entries");

/* Power-on entry 8. */
bool MonitorAction_PowerOn(VM *vm);

/*
 * Appends a copy of the action.  A memory-written action (409) that
 * touches or overlaps the range of the last queued 409 widens that entry
 * instead, and so does any 409 once MACTION_WRITTEN_MAX entries are
 * queued.  A full queue refuses the action, logs the queued entries and
 * answers false.  Interrupt-line changes (Intr_SetLine) may take the
 * last slot, so they are never refused.
 */
bool MonitorAction_Post(VM *vm, const MonitorAction &action);
bool MonitorAction_IsPending(VM *vm, uint32_t code);
int MonitorAction_FreeEntries(VM *vm);

#endif // CORE_MONITORACTION_H
