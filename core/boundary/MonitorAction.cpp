/*
 * MonitorAction.cpp --
 *
 *    The action queue shared with the monitor.
 */
#include "core/boundary/MonitorAction.h"

#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

/* End of a written range, kept in 64 bits so that wide ranges cannot wrap. */
uint64_t
RangeEnd(const MonitorAction &a)
{
   return (uint64_t)a.arg1 + a.arg2;
}

// The result is the smallest single range holding both, including any gap between them: 0x1000
// with length 0x1000 widened by 0x3000 with length 0x1000 becomes 0x1000 with length 0x3000.
void
Widen(MonitorAction *into, const MonitorAction &a)
{
   uint64_t lo = into->arg1 < a.arg1 ? into->arg1 : a.arg1;
   uint64_t hi = RangeEnd(*into) > RangeEnd(a) ? RangeEnd(*into) : RangeEnd(a);
   // The length has only 32 bits, so a span of 4 GB or more is cut to 0xFFFFFFFF; a plain cast
   // would wrap it to a small length.
   if (hi - lo > 0xFFFFFFFFull) {
      hi = lo + 0xFFFFFFFFull;
   }
   into->arg1 = (uint32_t)lo;
   into->arg2 = (uint32_t)(hi - lo);
}

bool
Touches(const MonitorAction &a, const MonitorAction &b)
{
   // Equality counts too, so a range starting exactly where the other ends is merged: 0x1000 with
   // length 0x1000 touches 0x2000.
   return a.arg1 <= RangeEnd(b) && b.arg1 <= RangeEnd(a);
}

/* Widens the last queued 409 by the range; false when none is queued. */
bool
FoldWritten(MonitorActionQueue *q, uint32_t count, const MonitorAction &action)
{
   // Searched from the end, because other actions may have been queued after the last 409.
   for (uint32_t i = count; i-- > 0;) {
      if (q->entries[i].code == MACTION_MEM_WRITTEN) {
         Widen(&q->entries[i], action);
         return true;
      }
   }
   return false;
}

} // namespace

bool
MonitorAction_PowerOn(VM *vm)
{
   void *p = SharedArea_Alloc("MonitorAction", sizeof(MonitorActionQueue));
   if (p == nullptr) {
      Msg_Post(MSG_ERROR, "msg.monitorAction.noSharedAreaMem",
               "Failed to allocate shared memory for monitor actions.\n");
      return false;
   }
   vm->actionQueue = static_cast<MonitorActionQueue *>(p);
   return true;
}

bool
MonitorAction_Post(VM *vm, const MonitorAction &action)
{
   MonitorActionQueue *q = vm->actionQueue;
   // The count lives in shared memory, so it is bounded before it is used as an index.
   uint32_t count = q->count < MACTION_QUEUE_SLOTS ? q->count : (uint32_t)MACTION_QUEUE_SLOTS;

   if (action.code == MACTION_MEM_WRITTEN && count > 0) {
      MonitorAction *last = &q->entries[count - 1];
      if (last->code == MACTION_MEM_WRITTEN && Touches(*last, action)) {
         Widen(last, action);
         return true;
      }
      // With no 409 queued yet there is nothing to widen, and the action goes on to take an entry
      // of its own below.
      if (count >= MACTION_WRITTEN_MAX && FoldWritten(q, count, action)) {
         return true;
      }
   }
   if (count >= MACTION_QUEUE_MAX) {
      Warning("MonitorAction: queue full, action %u (%u,%u,%u) refused\n", action.code, action.arg1,
              action.arg2, action.arg3);
      for (uint32_t i = 0; i < count; i++) {
         Warning("MAction  (%u,%u) \n", q->entries[i].code, q->entries[i].arg1);
      }
      return false;
   }
   q->entries[count] = action;
   q->count = count + 1;
   return true;
}

// Compares the code only, whatever the arguments; MonitorLoopTick uses it to keep a single tick
// queued.
bool
MonitorAction_IsPending(VM *vm, uint32_t code)
{
   MonitorActionQueue *q = vm->actionQueue;
   uint32_t count = q->count < MACTION_QUEUE_SLOTS ? q->count : (uint32_t)MACTION_QUEUE_SLOTS;
   for (uint32_t i = 0; i < count; i++) {
      if (q->entries[i].code == code) {
         return true;
      }
   }
   return false;
}

int
MonitorAction_FreeEntries(VM *vm)
{
   uint32_t count = vm->actionQueue->count;
   return count >= MACTION_QUEUE_SLOTS ? 0 : (int)(MACTION_QUEUE_SLOTS - count);
}
