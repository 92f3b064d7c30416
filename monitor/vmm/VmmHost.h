/*
 * VmmHost.h --
 *
 *    What the monitor's run loop offers the devices it emulates (IDE
 *    registers, VGA, ...): the shared area, guest physical memory, the
 *    virtual TSC, interrupt lines, memory-mapped windows, ports, actions
 *    and calls to user level.  A device fills its own record from these
 *    at attach time and never calls user-level code.
 *
 *    A port handler that cannot answer before user level has done some
 *    work posts that work as a call (postCall) and sets *retry: the
 *    instruction is then not carried out, the run loop returns the call
 *    to user level, runs the call's done function with the call block at
 *    the next entry, and the processor executes the instruction again.
 */
#ifndef MONITOR_VMM_VMMHOST_H
#define MONITOR_VMM_VMMHOST_H

#include <cstdint>

#include "monitor/cpu/Cpu.h"

typedef uint32_t (*VmmIoIn)(void *ctx, uint16_t port, unsigned size, bool *retry);
typedef void (*VmmIoOut)(void *ctx, uint16_t port, unsigned size, uint32_t value, bool *retry);
/* A queued action for a device: code and its three arguments. */
typedef void (*VmmActionFn)(void *ctx, uint32_t code, const uint32_t args[3]);
/* Runs at the next entry after the call returned; block is the call
 * block with the handler's results (word 0 unused, arguments from 1). */
typedef void (*VmmCallDone)(void *ctx, const uint32_t *block);

enum { VMM_CALL_MAX_WORDS = 65 };

struct VmmHost {
   uint8_t *shared; // the shared area
   /* A named block of the shared area (call 303 was made for every block
    * of the system before any device attaches); null when unknown. */
   void *(*block)(const char *name);
   /* A 32-bit address from a shared block (user address) as a pointer. */
   uint8_t *(*userPtr)(uint32_t userAddr);

   /* Guest physical memory through the processor's map; writes drop any
    * decoded code of the pages they touch. */
   void (*readPhys)(uint32_t addr, void *buf, uint32_t len);
   void (*writePhys)(uint32_t addr, const void *buf, uint32_t len);
   /* Host address of guest RAM at addr when len bytes from it are plain
    * RAM, else null (DMA fast path). */
   uint8_t *(*ramPtr)(uint32_t addr, uint32_t len);
   /* Guest RAM at addr..addr+len-1 was changed behind the processor. */
   void (*invalidate)(uint32_t addr, uint32_t len);

   uint64_t (*tsc)(void); // virtual TSC now
   uint32_t (*mhz)(void); // TSC cycles per microsecond of virtual time
   /* An interrupt line of a monitor device (0..23): level true = raised. */
   void (*setLine)(unsigned line, bool level);

   /* Ports served by the device (the table of the shared area names them
    * with handler words without bit 31; ranges registered here win over
    * the table).  False when the monitor's table is full. */
   bool (*registerPorts)(uint16_t first, uint16_t count, VmmIoIn in, VmmIoOut out, void *ctx);
   void (*unregisterPorts)(uint16_t first, uint16_t count);
   /* A memory-mapped window (page aligned); replaces what the map had. */
   bool (*mapMmio)(uint32_t base, uint32_t size, const CpuMmioOps *ops);
   /* Queued actions with this code go to fn (at entry, in queue order). */
   bool (*registerAction)(uint32_t code, VmmActionFn fn, void *ctx);

   /* Queues a monitor call (300 to 354) with words 1..nwords; the run loop
    * returns it before the guest runs again, in posting order.  done may
    * be null.  False when the queue is full. */
   bool (*postCall)(uint32_t call, const uint32_t *words, unsigned nwords, VmmCallDone done,
                    void *ctx);
   /* Ends the current guest run soon (after the current instruction). */
   void (*stop)(void);
   /* Text for the log (call 307), shortened to fit the call block. */
   void (*log)(const char *text);

   /* A window of device memory at host (page aligned): reads come from
    * the memory; with writeOps every write goes to writeOps->write, which
    * stores it, else writes go straight to the memory.  Replaces what the
    * map had at base. */
   bool (*mapMemory)(uint32_t base, uint32_t size, uint8_t *host, const CpuMmioOps *writeOps);
   /* The guest processor's state as it stands (inside a port handler: at
    * the instruction being carried out). */
   void (*guestState)(CpuState *out);
   /* A linear address through the guest's page tables (identity without
    * paging); false when the page is not present. */
   bool (*linearToPhys)(uint32_t lin, uint32_t *phys);
};

#endif // MONITOR_VMM_VMMHOST_H
