/*
 * State.cpp --
 *
 *    Observable state slots.
 */
#include "core/State.h"

#include <cstdlib>

#include "lib/msg/Log.h"

namespace {

// Holds one integer per slot and a list of callbacks that State_Set calls synchronously, even when
// the value does not change. An out-of-range slot number is a bug trap, not an error return.
const char *const kTag = "F(576)";

struct StateCallbackEntry {
   StateCallback fn;
   void *data;
   StateCallbackEntry *next;
};

struct StateSlotRecord {
   int32_t value;
   StateCallbackEntry *callbacks; // newest first
};

StateSlotRecord slots[STATE_SLOT_COUNT];

StateSlotRecord *
StateFindSlot(int slot)
{
   if (slot < 0 || slot >= STATE_SLOT_COUNT) {
      BUG_TAG(kTag, 1870);
   }
   return &slots[slot];
}

} // namespace


bool
State_Init(void)
{
   State_Set(STATE_SLOT_POWER, STATE_POWER_OFF);
   State_Set(STATE_SLOT_SAVED, STATE_SAVED_NONE);
   State_Set(STATE_SLOT_CONFIG, STATE_CONFIG_NONE);
   return true;
}


void
State_Set(int slot, int32_t value)
{
   StateSlotRecord *s = StateFindSlot(slot);
   int32_t old = s->value;

   Log("changing state %d from %d to %d\n", slot, old, value);
   s->value = value;
   // The new value is already stored, so a callback that reads the slot sees it. The list is
   // followed after each call returns, so a callback must not call State_Reset, which frees the
   // entries.
   for (StateCallbackEntry *e = s->callbacks; e != nullptr; e = e->next) {
      e->fn(slot, old, value, e->data);
   }
}


int32_t
State_Get(int slot)
{
   return StateFindSlot(slot)->value;
}


void
State_AddCallback(int slot, StateCallback fn, void *data)
{
   StateSlotRecord *s = StateFindSlot(slot);
   StateCallbackEntry *e = static_cast<StateCallbackEntry *>(malloc(sizeof *e));

   if (e == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   e->fn = fn;
   e->data = data;
   e->next = s->callbacks;
   s->callbacks = e;
   // Brings the newcomer up to date: on the power slot after State_Init it receives old 0, new
   // 1870.
   fn(slot, 0, s->value, data);
}


void
State_Reset(void)
{
   for (StateSlotRecord &s : slots) {
      while (s.callbacks != nullptr) {
         StateCallbackEntry *e = s.callbacks;
         s.callbacks = e->next;
         free(e);
      }
      // Set directly, so nobody is notified.
      s.value = 0;
   }
}
