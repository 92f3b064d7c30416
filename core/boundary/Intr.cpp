/*
 * Intr.cpp --
 *
 *    Interrupt-line changes, collected in one pending action 402.
 */
#include "core/boundary/Intr.h"

#include "core/boundary/MonitorAction.h"
#include "lib/msg/Log.h"

void
Intr_SetLine(VM *vm, int line, bool raise)
{
   if (line < 0 || line >= INTR_LINES) {
      Warning("Intr: line %d out of range\n", line);
      return;
   }
   MonitorActionQueue *q = vm->actionQueue;
   uint32_t e = q->lineEntry;
   if (e == 0 || e > q->count || q->entries[e - 1].code != MACTION_INTR_LINES) {
      /* A full queue still takes the line entry in its last slot: a lost
       * change would leave the device's line and the controller's apart
       * for good, since devices report only changes of their level. */
      if (q->count >= MACTION_QUEUE_SLOTS) {
         Warning("Intr: no room for line %d\n", line);
         return;
      }
      q->entries[q->count] = MonitorAction{MACTION_INTR_LINES, 0, 0, 0};
      e = ++q->count;
      q->lineEntry = e;
   }
   MonitorAction *a = &q->entries[e - 1];
   uint32_t bit = 1u << line;
   if (raise) {
      a->arg2 |= bit;
      a->arg1 &= ~bit;
   } else {
      a->arg2 &= ~bit;
      a->arg1 |= bit;
   }
}
