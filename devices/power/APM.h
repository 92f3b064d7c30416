/*
 * APM.h --
 *
 *    The host side of the guest's power management BIOS: the firmware
 *    forwards "set power state" and "get event" through backdoor command
 *    2.  A guest's power-off switches the machine off; a suspend the
 *    guest asks for becomes a checkpoint, to disk or in memory; a
 *    suspend the user asks for is offered to the guest first.
 */
#ifndef DEVICES_POWER_APM_H
#define DEVICES_POWER_APM_H

#include <cstdint>

#include "core/VM.h"

enum APMPowerState : uint32_t {
   APM_STATE_ON = 1,
   APM_STATE_SUSPEND = 4,
   APM_STATE_SUSPENDING = 11,
   APM_STATE_RESUMING = 12,
};

/* Power states the guest sets (low 16 bits of EBX). */
enum { APM_SET_ON = 1, APM_SET_SUSPEND = 4, APM_SET_OFF = 7, APM_SET_REJECT = 10 };
/* APM functions forwarded (high 16 bits of ECX). */
enum { APM_FUNC_SET_POWER_STATE = 7, APM_FUNC_GET_EVENT = 11 };
/* Event codes. */
enum { APM_EVENT_NORMAL_RESUME = 3, APM_EVENT_UPDATE_TIME = 7, APM_EVENT_USER_SUSPEND = 10 };
enum { APM_NO_EVENT = 0xFFFFFFFFu, APM_WATCHDOG_US = 5000000 };

struct APMState {
   uint32_t state;
   uint8_t enabled;
   uint8_t quiet;
   uint32_t counter;
   uint32_t lastCounter;
   uint32_t pending; // event e is bit e - 1
   uint32_t updateTime;
   uint8_t suspendTest;
};

bool APM_PowerOn(VM *vm);
uint32_t APM_BackdoorCall(void *vm, uint32_t *frame);
bool APM_Suspend(bool quiet);
bool APM_RequestSuspend(bool quiet, bool throughAPM, bool toDisk);
bool APM_SuspendsToDisk(void);
void APM_SuspendToMemory(void);
void APM_ResumeAfterRestore(void);
void ResumeFromMemory(void);
void APM_SetUpdateTime(int t);
/* The process's state (tests). */
const APMState *APM_GetState(void);
void APMWatchdog(void *data);

#endif // DEVICES_POWER_APM_H
