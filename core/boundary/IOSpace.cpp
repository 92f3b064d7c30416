/*
 * IOSpace.cpp --
 *
 *    The sorted port table, port slots and the port calls 321 to 323.
 */
#include "core/boundary/IOSpace.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Maps I/O ports to device handlers and serves the calls that ask for them. The port table lies in
// shared memory, sorted by port, and holds handler words rather than pointers; calls 321 and 322
// name an entry by index, and its word is resolved through the private registrations array. Port
// slots are a second route: call 323 goes by slot number to a callback kept in the device
// structure. IOSpace_PowerOn must run before ports or slots are registered, since it clears the
// registrations and sets vm->ioSpace.
const char kUnit[] = "F(574)";

/* Handler ids: index into this table; id 0 is never handed out.  The
 * table is rebuilt at every power-on and a forked slave inherits it. */
struct IOSpaceRegistration {
   IOSpaceHandler handler;
   void *data;
};
IOSpaceRegistration registrations[IOSPACE_MAX_HANDLER_IDS];
uint32_t registrationCount = 1;

// Returns the id for a handler and data pair, reusing an existing one, so a device that registers
// eight ports with the same pair uses a single id. Ids are not given back when ports are
// unregistered; 0 means the table is full.
uint32_t
IOSpaceHandlerId(IOSpaceHandler handler, void *data)
{
   for (uint32_t id = 1; id < registrationCount; id++) {
      if (registrations[id].handler == handler && registrations[id].data == data) {
         return id;
      }
   }
   if (registrationCount >= IOSPACE_MAX_HANDLER_IDS) {
      return 0;
   }
   registrations[registrationCount] = IOSpaceRegistration{handler, data};
   return registrationCount++;
}

// Turns a handler word back into a registration, or null. The word comes from the shared table, so
// the id is checked against registrationCount before it is used: with a count of 4, ids 1 to 3 can
// resolve.
const IOSpaceRegistration *
IOSpaceResolve(uint32_t handlerWord)
{
   if ((handlerWord & IOSPACE_USER_HANDLER) == 0) {
      return nullptr;
   }
   uint32_t id = handlerWord & ~IOSPACE_USER_HANDLER;
   if (id == 0 || id >= registrationCount || registrations[id].handler == nullptr) {
      return nullptr;
   }
   return &registrations[id];
}

// Null before IOSpace_PowerOn has finished and after power-off, which lets callers refuse instead
// of following a stale pointer.
IOSpaceTable *
IOSpaceTableOf(VM *vm)
{
   return vm != nullptr && vm->ioSpace != nullptr ? vm->ioSpace->table : nullptr;
}

bool
IOSpaceSizeValid(uint32_t size)
{
   return size == 1 || size == 2 || size == 4;
}

void
IOSpaceNoHandler(uint16_t port, uint32_t flags)
{
   Warning("IOSpace: Port 0x%X %s, but no callback function!\n", port,
           (flags & IOSPACE_IN) ? "read" : "written");
}

/*
 * Call 321: word 1 table index (out: value), 2 port, 3 size, 4 flags,
 * 5 value.  An index beyond the table or a bad size is refused.
 */
uint32_t
IOSpacePortCall(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   IOSpaceTable *t = IOSpaceTableOf(vm);
   uint32_t index = block[1];
   uint16_t port = (uint16_t)block[2];
   uint32_t size = block[3];
   uint32_t flags = block[4];

   // The count is itself read from shared memory, so the index is also checked against the fixed
   // array size.
   if (t == nullptr || index >= t->count || index >= IOSPACE_MAX_PORTS || !IOSpaceSizeValid(size)) {
      Warning("IOSpace: refused port call, index %u size %u port 0x%X\n", index, size, port);
      block[1] = 0;
      return 0;
   }
   const IOSpaceRegistration *r = IOSpaceResolve(t->entries[index].handler);
   if (r == nullptr) {
      IOSpaceNoHandler(port, flags);
      block[1] = 0;
      return 0;
   }
   // The handler works on a local copy: it receives the outgoing value there and leaves the
   // incoming one in the same place, which then goes back in word 1.
   uint32_t value = block[5];
   r->handler(r->data, port, size, flags, &value);
   block[1] = value;
   return 0;
}

/*
 * Call 322: word 1 guest address, 2 table index, 3 port, 4 item size,
 * 5 byte count, 6 flags.  The count must fit the buffer, the item size be
 * 1, 2 or 4 and the guest range lie inside guest RAM.
 */
uint32_t
IOSpaceStringCall(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   IOSpaceTable *t = IOSpaceTableOf(vm);
   uint32_t addr = block[1];
   uint32_t index = block[2];
   uint16_t port = (uint16_t)block[3];
   uint32_t itemSize = block[4];
   uint32_t count = block[5];
   uint32_t flags = block[6];
   alignas(4) uint8_t buffer[IOSPACE_STRING_MAX];

   if (t == nullptr || index >= t->count || index >= IOSPACE_MAX_PORTS ||
       !IOSpaceSizeValid(itemSize) || count > IOSPACE_STRING_MAX) {
      Warning("IOSpace: refused string call, index %u item size %u count %u port 0x%X\n", index,
              itemSize, count, port);
      return 0;
   }
   // The range is checked before any handler runs, so a device does not give up input that could
   // not be stored in guest memory.
   if (((flags & IOSPACE_IN) || (flags & IOSPACE_OUT)) && !PhysMem_CheckRange(vm, addr, count)) {
      Warning("IOSpace: refused string call on port 0x%X: %u bytes at 0x%x outside guest memory\n",
              port, count, addr);
      return 0;
   }
   // Zeroed so that handlers see 0 instead of leftover stack bytes when the guest is reading.
   memset(buffer, 0, sizeof buffer);
   if ((flags & IOSPACE_OUT) && !PhysMem_Read(vm, addr, count, buffer)) {
      return 0;
   }
   const IOSpaceRegistration *r = IOSpaceResolve(t->entries[index].handler);
   if (r == nullptr) {
      IOSpaceNoHandler(port, flags);
      if (flags & IOSPACE_IN) {
         // Reading from a port without a handler fills the guest's buffer with 0xFF bytes, unlike
         // call 321, which returns 0.
         memset(buffer, 0xFF, count);
      }
   } else {
      for (uint32_t off = 0; off < count; off += itemSize) {
         uint32_t value = 0;
         // The last item may be short. With 6 bytes and item size 4 the steps copy 4 and then 2
         // bytes; the handler is still told size 4, and the bytes of value not copied stay 0.
         uint32_t n = count - off < itemSize ? count - off : itemSize;
         memcpy(&value, buffer + off, n);
         r->handler(r->data, port, itemSize, flags, &value);
         memcpy(buffer + off, &value, n);
         // A handler can change which VM is current. In that case vm is not used again, so the
         // remaining items and the write to guest memory are dropped.
         if (VM_Current() != vm) {
            return 0;
         }
      }
   }
   if (flags & IOSPACE_IN) {
      PhysMem_Write(vm, addr, count, buffer);
   }
   return 0;
}

/* Call 323: word 1 slot index (out: value), 2 port, 3 size, 4 flags, 5 value. */
uint32_t
IOSpaceSlotCall(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   IOSpaceDevice *io = vm->ioSpace;
   uint32_t index = block[1];
   uint32_t size = block[3];
   // An allocated slot has a null handler until IOSpace_SetSlot gives it one, so a call for it
   // before then is refused.
   if (index >= IOSPACE_SLOTS || io->slotCallbacks[index].handler == nullptr ||
       !IOSpaceSizeValid(size)) {
      Warning("IOSpace: refused slot call, slot %u size %u port 0x%X\n", index, size,
              (unsigned)(uint16_t)block[2]);
      block[1] = 0;
      return 0;
   }
   const IOSpaceSlotCallback *cb = &io->slotCallbacks[index];
   uint32_t value = block[5];
   cb->handler(cb->data, (uint16_t)block[2], size, block[4], &value);
   block[1] = value;
   return 0;
}

void
IOSpacePowerOff(Device *dev)
{
   IOSpaceDevice *io = reinterpret_cast<IOSpaceDevice *>(dev);
   // The pointer is cleared only if it still refers to this device, and before the memory is
   // freed, so that IOSpaceTableOf returns null from then on.
   if (dev->vm != nullptr && dev->vm->ioSpace == io) {
      dev->vm->ioSpace = nullptr;
   }
   free(io);
}

} // namespace

bool
IOSpace_PowerOn(VM *vm)
{
   IOSpaceDevice *io = static_cast<IOSpaceDevice *>(calloc(1, sizeof *io));
   if (io == nullptr) {
      Msg_Post(MSG_ERROR, "msg.iospace.noMem",
               "Cannot allocate memory for iospace device structure.\n");
      return false;
   }
   io->table = static_cast<IOSpaceTable *>(SharedArea_Alloc("IOSpace", sizeof(IOSpaceTable)));
   if (io->table == nullptr) {
      Msg_Post(MSG_ERROR, "msg.iospace.noSharedAreaMem",
               "Cannot allocate shared iospace structure.\n");
      free(io);
      return false;
   }
   // Ids start over with each power-on, so handler words from an earlier run must not be carried
   // into the new table.
   memset(registrations, 0, sizeof registrations);
   registrationCount = 1;
   MonitorLoop_RegisterHandler(vm, MONCALL_IOSPACE_PORT, IOSpacePortCall, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_IOSPACE_STRING, IOSpaceStringCall, vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_IOSPACE_SLOT, IOSpaceSlotCall, vm);
   io->hdr.name = "IOSpace";
   io->hdr.powerOff = IOSpacePowerOff;
   Device_Add(vm, &io->hdr);
   // Set last, once nothing can fail any more; an error return leaves vm->ioSpace as it was.
   vm->ioSpace = io;
   return true;
}

IOSpaceTable *
IOSpace_RegisterPort(VM *vm, uint16_t port, IOSpaceHandler handler, void *data, const char *name)
{
   if (handler == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 113);
   }
   uint32_t id = IOSpaceHandlerId(handler, data);
   if (id == 0) {
      Warning("IOSPACE: no handler id left for port 0x%X (%s)\n", port, name ? name : "");
      return nullptr;
   }
   // The entry holds only the low 32 bits of the data pointer. Handlers are given the full pointer
   // from the registrations array instead.
   return IOSpace_InsertPort(vm, port, IOSPACE_USER_HANDLER | id, (uint32_t)(uintptr_t)data, name);
}

// Inserts an entry at its sorted place, which IOSpace_Lookup depends on. Later entries move up by
// one, so indexes obtained earlier may no longer fit.
IOSpaceTable *
IOSpace_InsertPort(VM *vm, uint16_t port, uint32_t handlerWord, uint32_t data, const char *name)
{
   IOSpaceTable *t = IOSpaceTableOf(vm);
   if (t == nullptr) {
      return nullptr;
   }
   if (t->count >= IOSPACE_MAX_PORTS) {
      Warning("IOSPACE: port table full, port 0x%X (%s) refused\n", port, name ? name : "");
      return nullptr;
   }
   uint32_t i = t->count;
   // Walking down from the end while ports are greater puts a duplicate after its equals.
   // Inserting 0x64 into 0x60, 0x64, 0x70 stops at index 2, and only 0x70 is moved.
   while (i > 0 && t->entries[i - 1].port > port) {
      i--;
   }
   memmove(&t->entries[i + 1], &t->entries[i], (t->count - i) * sizeof(IOSpaceEntry));
   IOSpaceEntry e = {};
   e.port = port;
   e.handler = handlerWord;
   e.data = data;
   t->entries[i] = e;
   t->count++;
   return t;
}

// Binary search returning the table index or -1. With duplicates it may return any of them, so a
// caller that needs the first must step back.
int
IOSpace_Lookup(VM *vm, uint16_t port)
{
   IOSpaceTable *t = IOSpaceTableOf(vm);
   if (t == nullptr || t->count == 0) {
      return -1;
   }
   uint32_t count = t->count < IOSPACE_MAX_PORTS ? t->count : IOSPACE_MAX_PORTS;
   uint32_t lo = 0, hi = count;
   // Ends with one candidate at lo, which the last line tests. In 0x60, 0x64, 0x70 a search for
   // 0x60 looks at index 1, sets hi to 1 and stops with lo 0; a search for 0x61 takes the same
   // path and returns -1.
   while (lo + 1 < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (t->entries[mid].port == port) {
         return (int)mid;
      }
      if (t->entries[mid].port <= port) {
         lo = mid;
      } else {
         hi = mid;
      }
   }
   return t->entries[lo].port == port ? (int)lo : -1;
}

void
IOSpace_UnregisterPorts(VM *vm, uint16_t port, uint32_t count)
{
   IOSpaceTable *t = IOSpaceTableOf(vm);
   int found = IOSpace_Lookup(vm, port);
   if (found < 0) {
      Warning("IOSPACE: (user) Attempt to unregister non-registered port 0x%X\n", port);
      return;
   }
   // Must come before last is computed, because a count of 0 would give i - 1.
   if (count == 0) {
      return;
   }
   /* The run may start at any of several equal entries; go to the first. */
   uint32_t i = (uint32_t)found;
   while (i > 0 && t->entries[i - 1].port == port) {
      i--;
   }
   // In a sorted table without duplicates, matching both ends proves that the whole run is
   // present. For port 0x3F8 and count 8 the eighth entry must be 0x3FF; a gap or a duplicate
   // shifts it and ends in the panic.
   uint32_t last = i + count - 1;
   if (last >= t->count || t->entries[last].port != (uint32_t)port + count - 1) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 347);
   }
   memmove(&t->entries[i], &t->entries[i + count], (t->count - i - count) * sizeof(IOSpaceEntry));
   t->count -= count;
   // The places freed at the end are zeroed, so no old handler word remains beyond the count.
   memset(&t->entries[t->count], 0, count * sizeof(IOSpaceEntry));
}

// Reserves the first slot not marked allocated and resets its fields and callback. It answers no
// port until IOSpace_SetSlot arms it; null means that all slots are taken or there is no table.
IOSpaceSlot *
IOSpace_AllocSlot(VM *vm)
{
   IOSpaceTable *t = IOSpaceTableOf(vm);
   if (t == nullptr) {
      return nullptr;
   }
   for (int i = 0; i < (int)IOSPACE_SLOTS; i++) {
      IOSpaceSlot *s = &t->slots[i];
      if (!(s->flags & IOSLOT_ALLOCATED)) {
         s->flags = IOSLOT_ALLOCATED;
         s->byte1 = 0;
         s->mode = 0;
         s->port = 0;
         s->value = 0;
         s->writeMask = 0xFFFFFFFFu;
         s->monitor16 = 0;
         vm->ioSpace->slotCallbacks[i] = IOSpaceSlotCallback{nullptr, nullptr};
         return s;
      }
   }
   return nullptr;
}

void
IOSpace_SetSlot(VM *vm, IOSpaceSlot *slot, uint16_t port, IOSpaceHandler handler, void *data)
{
   IOSpaceTable *t = IOSpaceTableOf(vm);
   // The index is the slot's position in the shared array, so slot must come from
   // IOSpace_AllocSlot for the same VM.
   uint32_t index = (uint32_t)(slot - t->slots);
   slot->flags |= IOSLOT_ARMED;
   slot->port = port;
   // Stored before the slot is announced below, so the callback is in place when the first call
   // 323 for it arrives.
   vm->ioSpace->slotCallbacks[index] = IOSpaceSlotCallback{handler, data};
   if (vm->runState != VM_STATE_UNINITIALIZED) {
      MonitorAction_Post(vm, MonitorAction{MACTION_SLOT_ARMED, index, 0, 0});
   } else {
      /* Before the monitor runs the port goes into the table here, as the
       * monitor enters it for a slot armed later. */
      IOSpace_InsertPort(vm, port, IOSPACE_SLOT_HANDLER | index, index, "slot");
   }
}

void
IOSpace_FreeSlot(VM *vm, IOSpaceSlot *slot)
{
   // Removal goes by port number, so a slot whose port is not in the table only draws the warning
   // there.
   IOSpace_UnregisterPorts(vm, slot->port, 1);
   slot->flags &= (uint8_t)~IOSLOT_ARMED;
}
