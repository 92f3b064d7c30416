/*
 * IOSpace.h --
 *
 *    The guest's I/O port space: a port table sorted by port number in the
 *    shared block "IOSpace", searched by the monitor, and 28 port slots.
 *    User-level handlers are named in the table by a 32-bit id (bit 31 set)
 *    into a process-wide registration table.
 */
#ifndef CORE_IOSPACE_H
#define CORE_IOSPACE_H

#include <cstddef>
#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"

enum {
   IOSPACE_MAX_PORTS = 300,
   IOSPACE_SLOTS = 28,
   IOSPACE_STRING_MAX = 4096,
   IOSPACE_USER_HANDLER = 0x80000000u,
   IOSPACE_MAX_HANDLER_IDS = 1024,
   /* The handler word of an armed slot's port: this | slot index; the
    * monitor serves such entries through the slot. */
   IOSPACE_SLOT_HANDLER = 0x7F000000u,
};

enum { IOSPACE_IN = 1u << 0, IOSPACE_OUT = 1u << 1 };
enum { IOSLOT_ALLOCATED = 1u << 0, IOSLOT_ARMED = 1u << 1 };

/* A port handler: for IN it stores the low size bytes of *value, for OUT
 * it takes them from there. */
typedef void (*IOSpaceHandler)(void *data, uint16_t port, uint32_t size, uint32_t flags,
                               uint32_t *value);

struct IOSpaceEntry {
   uint16_t port;
   uint16_t monitor2;
   uint32_t handler; // bit 31: user-level id; else the monitor's; 0 none
   uint32_t data;
   uint32_t monitor12;
};
static_assert(sizeof(IOSpaceEntry) == 16, "port entry size");

struct IOSpaceSlot {
   uint8_t flags;
   uint8_t byte1;
   uint16_t mode;
   uint16_t port;
   uint16_t hostPort;
   uint32_t value;
   uint32_t writeMask;
   uint32_t monitor16;
};
static_assert(sizeof(IOSpaceSlot) == 20, "port slot size");

/* The shared block "IOSpace". */
struct IOSpaceTable {
   uint32_t count;
   uint8_t unused4[12];
   IOSpaceEntry entries[IOSPACE_MAX_PORTS];
   IOSpaceSlot slots[IOSPACE_SLOTS];
};
static_assert(sizeof(IOSpaceTable) == 5376, "IOSpace size");
static_assert(offsetof(IOSpaceTable, entries) == 16, "IOSpace entries");
static_assert(offsetof(IOSpaceTable, slots) == 4816, "IOSpace slots");

struct IOSpaceSlotCallback {
   IOSpaceHandler handler;
   void *data;
};

struct IOSpaceDevice {
   Device hdr;
   IOSpaceTable *table;
   IOSpaceSlotCallback slotCallbacks[IOSPACE_SLOTS];
};

/* Power-on entry 15. */
bool IOSpace_PowerOn(VM *vm);

/*
 * Enters a user-level port.  Answers the block, or null when the table
 * or the handler registration table is full (refused with a log line).
 */
IOSpaceTable *IOSpace_RegisterPort(VM *vm, uint16_t port, IOSpaceHandler handler, void *data,
                                   const char *name);
/* Enters a port with a raw handler word (monitor handlers). */
IOSpaceTable *IOSpace_InsertPort(VM *vm, uint16_t port, uint32_t handlerWord, uint32_t data,
                                 const char *name);
void IOSpace_UnregisterPorts(VM *vm, uint16_t port, uint32_t count);

IOSpaceSlot *IOSpace_AllocSlot(VM *vm);
void IOSpace_SetSlot(VM *vm, IOSpaceSlot *slot, uint16_t port, IOSpaceHandler handler, void *data);
void IOSpace_FreeSlot(VM *vm, IOSpaceSlot *slot);

/* Index of an entry for the port, or -1. */
int IOSpace_Lookup(VM *vm, uint16_t port);

#endif // CORE_IOSPACE_H
