/*
 * VmmMachine.h --
 *
 *    The monitor's record of the one machine it runs, shared by the run
 *    loop (VmmRun.cpp), the port dispatch (VmmIo.cpp) and the physical
 *    map (VmmMemMap.cpp).  Everything lives in one static record: the
 *    monitor allocates nothing.
 */
#ifndef MONITOR_VMM_VMMMACHINE_H
#define MONITOR_VMM_VMMMACHINE_H

#include <cstdint>

#include "monitor/cpu/Cpu.h"
#include "monitor/vmm/VmmEntry.h"
#include "monitor/vmm/VmmHost.h"
#include "monitor/vmm/VmmPorts.h"
#include "monitor/vmm/VmmShared.h"

enum {
   VMM_MAX_CALLS = 16,
   VMM_MAX_HOOKS = 24,
   VMM_MAX_ACTIONS = 16,
   VMM_MAX_MMIO = 8,
   VMM_BLOCKS = 13,
   VMM_SLICE = 20000,       // instructions between two looks at the host clock
   VMM_TRANSLATE_AFTER = 4, // runs of guest code before it is translated
};

struct VmmQueuedCall {
   uint32_t call;
   uint32_t count;
   uint32_t words[VMM_CALL_MAX_WORDS];
   VmmCallDone done;
   void *ctx;
};

struct VmmPortHook {
   uint16_t first;
   uint16_t count;
   VmmIoIn in;
   VmmIoOut out;
   void *ctx;
};

struct VmmActionHook {
   uint32_t code;
   VmmActionFn fn;
   void *ctx;
};

struct VmmMmioWindow {
   uint32_t base;
   uint32_t size;
   CpuMmioOps ops;
   uint8_t *host; // device memory behind the window, or null (MMIO)
};

/* The answer of a user-level IN, kept until the retried instruction takes it. */
struct VmmPendingIn {
   bool valid;
   uint16_t port;
   uint8_t size;
   uint32_t value;
};

struct VmmMachine {
   bool initialised;
   bool running;  // the hand-shake is done, the guest runs
   uint32_t step; // hand-shake progress
   uint8_t *shared;
   uint32_t *block; // the call block (word 0 unused)
   uint32_t *misc;
   uint8_t *vcpu;
   uint8_t *crossPage;
   VmmServices services;
   uint32_t blockOffset[VMM_BLOCKS];

   VmmActionQueue *actions;
   VmmPortTable *ports;
   VmmPhysMem *physMem;
   VmmPollShared *poll;
   VmmDevices dev;
   uint8_t *ioapicPage;
   uint8_t *ram;
   uint32_t ramSize;
   uint8_t *biosStore; // BIOS shadow store, 256 KB for 0xC0000..0xFFFFF
   uint8_t *flash;     // flash image, or null
   uint32_t flashBase, flashSize;

   VmmQueuedCall calls[VMM_MAX_CALLS];
   uint32_t callHead, callCount;
   VmmQueuedCall current; // the call last returned; its done runs at the next entry
   bool currentValid;

   VmmPortHook hooks[VMM_MAX_HOOKS];
   uint32_t hookCount;
   VmmActionHook actionHooks[VMM_MAX_ACTIONS];
   uint32_t actionHookCount;
   VmmMmioWindow mmio[VMM_MAX_MMIO];
   uint32_t mmioCount;
   bool mapDirty;

   VmmPendingIn pendingIn;
   bool resetPending;
   bool stopRequested;
   bool haltLogged;

   uint64_t hostHz;     // host TSC cycles per second
   uint64_t hostEntry;  // host TSC at this entry
   uint64_t guestEntry; // guest TSC at this entry
   // The guest's clock inside a slice (GuestTimeAt): host and guest time and the
   // instructions retired at its last reading, the host time it still owes the guest
   // and the host cycles an instruction takes in loops that read it often (in 1/16),
   // with the count of such readings.
   uint64_t clockHost, clockGuest, clockRetired, clockDebt, clockRate, clockReadings;
   uint64_t last311, last312;
   uint64_t nextTick; // guest TSC of counter 0's next expiry seen at this entry
   uint64_t timeInMonitor;
   uint64_t instructions;
   Cpu cpu; // last: a new power-on clears everything before it
};

extern VmmMachine vmmMachine;
extern VmmHost vmmHost;

/* Port dispatch (VmmIo.cpp): the processor's I/O table. */
extern const CpuIoOps vmmIoOps;
void VmmIo_UpdateIrq(void);
void VmmIo_SetLine(unsigned line, bool level);
void VmmIo_TakeDeviceEvents(void);
void VmmIo_ArmSlot(uint32_t slot);
/* Handler word of a table entry that the monitor made for port slot n:
 * VMM_SLOT_HANDLER | n. */
enum : uint32_t { VMM_SLOT_HANDLER = 0x7F000000u };

/* Physical map (VmmMemMap.cpp). */
void VmmMem_Rebuild(void);
void VmmMem_Setup(void);

/* Calls (VmmRun.cpp). */
bool VmmRun_PostCall(uint32_t call, const uint32_t *words, unsigned count, VmmCallDone done,
                     void *ctx);
uint64_t VmmRun_Tsc(void);

#endif // MONITOR_VMM_VMMMACHINE_H
