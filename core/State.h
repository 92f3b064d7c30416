/*
 * State.h --
 *
 *    Three observable state slots that the user interface follows: power,
 *    saved state and configuration.  Callbacks run newest first.
 */
#ifndef CORE_STATE_H
#define CORE_STATE_H

#include <cstdint>

enum StateSlot {
   STATE_SLOT_POWER = 0,
   STATE_SLOT_SAVED = 1,
   STATE_SLOT_CONFIG = 2,
   STATE_SLOT_COUNT = 3,
};

enum {
   STATE_POWER_OFF = 1870,
   STATE_POWER_POWERINGON = 1871,
   STATE_POWER_RUNNING = 1872,
   STATE_SAVED_NONE = 1873,
   STATE_SAVED_CHECKPOINT = 1874,
   STATE_SAVED_SUSPEND = 1875,
   STATE_SAVED_SAVING = 1876,
   STATE_CONFIG_NONE = 1877,
   STATE_CONFIG_OPEN = 1878,
   STATE_CONFIG_MODIFIED = 1879,
};

typedef void (*StateCallback)(int slot, int32_t oldValue, int32_t newValue, void *data);

bool State_Init(void);
void State_Set(int slot, int32_t value);
int32_t State_Get(int slot);
/* Adds a callback in front and calls it at once with old value 0. */
void State_AddCallback(int slot, StateCallback fn, void *data);
/* Drops every callback and zeroes the slots (tests and clean exit). */
void State_Reset(void);

#endif // CORE_STATE_H
