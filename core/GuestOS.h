/*
 * GuestOS.h --
 *
 *    Guest OS ids, per-guest option defaults, the monitor control flags
 *    and the guest tools floppy images.
 */
#ifndef CORE_GUESTOS_H
#define CORE_GUESTOS_H

#include <cstdint>

#include "core/VM.h"

/* MonitorControlFlags: word 7 of the shared misc block. */
enum {
   MONCTRL_PASS_RDTSC = 0x1,
   MONCTRL_GP_USER_RDTSC = 0x2,
   MONCTRL_HALT_DESCHED = 0x4,
   MONCTRL_MEM_TRIM_IDLE = 0x8,
   MONCTRL_STATS_ON_RDTSC = 0x10,
   MONCTRL_APIC = 0x20,
   MONCTRL_OS2 = 0x40,
   MONCTRL_PAGEDIR_1023 = 0x80,
   MONCTRL_DIRTY_ON_UNLOCK = 0x1000,
   MONCTRL_MMU_ADAPTIVE = 0x2000,
   MONCTRL_NT_RELOC = 0x4000,
   MONCTRL_WIN9X_DTOPT = 0x8000,
   MONCTRL_SW_SINGLESTEP = 0x10000,
   MONCTRL_SIMDT = 0x20000,
};
enum { SHARED_MISC_CONTROL_FLAGS_WORD = 7 };

int32_t GuestOS_Lookup(const char *name);
const char *GuestOS_Name(int32_t id);
bool GuestOS_PowerOn(VM *vm);
bool GuestOS_SetControlFlags(VM *vm);
/* The control-flag word for the machine's guest and configuration. */
uint32_t GuestOS_ControlFlags(VM *vm);

int32_t GetOS_GetLong(VM *vm, const char *key);
void GetOS_SetFlag(VM *vm, const char *key, uint32_t bit, uint32_t *flags);

const char *GuestOS_ToolsImagePath(void);
const char *GuestOS_ToolsURL(void);

#endif // CORE_GUESTOS_H
