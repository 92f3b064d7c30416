/*
 * VmmIo.cpp --
 *
 *    The guest's port accesses.  In order: ranges that monitor devices
 *    registered, the monitor's own ports (8259 pair, 8254 and speaker,
 *    port 0x92, the coprocessor error port), the shared port table (a
 *    user-level entry is forwarded with call 321), the armed port slots
 *    (call 323); anything else reads all ones and drops writes.
 *
 *    A forwarded IN cannot be answered at once: the instruction is retried
 *    after user level answered, and the answer waits in pendingIn.  A
 *    forwarded OUT completes at once and the run stops after it, so the
 *    call reaches user level before the guest does anything else.
 */
#include "monitor/vmm/IoApic.h"
#include "monitor/vmm/Pic8259.h"
#include "monitor/vmm/Pit8254.h"
#include "monitor/vmm/Port92.h"
#include "monitor/vmm/VmmIde.h"
#include "monitor/vmm/VmmMachine.h"

namespace {

enum : uint32_t {
   CALL_PORT = 321,
   CALL_SLOT = 323,
   IO_IN = 1,
   IO_OUT = 2,
   USER_LEVEL = 0x80000000u,
   SLOT_ARMED = 0x02,
   PORT_FPU_ERROR = 0xF0,
   IRQ_FPU = 13,
   PORT_FIRMWARE_FIRST = 0x400,
   PORT_FIRMWARE_LAST = 0x403,
};

VmmMachine &M = vmmMachine;

uint32_t
IoMask(unsigned size)
{
   return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

const VmmPortHook *
IoFindHook(uint16_t port)
{
   for (uint32_t i = 0; i < M.hookCount; i++) {
      const VmmPortHook *h = &M.hooks[i];
      if ((uint32_t)(port - h->first) < h->count) {
         return h;
      }
   }
   return nullptr;
}

/* Binary search of the shared port table; -1 when the port is not there. */
int
IoFindEntry(uint16_t port)
{
   const VmmPortTable *t = M.ports;
   if (t == nullptr) {
      return -1;
   }
   uint32_t n = t->count < 300 ? t->count : 300;
   uint32_t lo = 0, hi = n;
   while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      uint16_t p = t->entries[mid].port;
      if (p == port) {
         return (int)mid;
      }
      if (p < port) {
         lo = mid + 1;
      } else {
         hi = mid;
      }
   }
   return -1;
}

/* A table entry served by a monitor device under its handler word. */
bool
IoMonitorEntry(int e, VmmPortHook *h)
{
   uint32_t word = M.ports->entries[e].handler;
   if (word == 0 || (word & USER_LEVEL) || (word & ~0xFFu) == VMM_SLOT_HANDLER) {
      return false;
   }
   *h = VmmPortHook{};
   return VmmIde_PortHandler(word, &h->in, &h->out, &h->ctx);
}

/* The armed slot that a table entry stands for, or -1. */
int
IoSlotOfEntry(int e)
{
   uint32_t h = M.ports->entries[e].handler;
   if ((h & ~0xFFu) != VMM_SLOT_HANDLER) {
      return -1;
   }
   uint32_t slot = h & 0xFF;
   return slot < 28 && (M.ports->slots[slot].flags & SLOT_ARMED) ? (int)slot : -1;
}

void IoFirmwareText(uint8_t ch);

void
IoTakeAnswer(void *, const uint32_t *block)
{
   M.pendingIn.valid = true;
   M.pendingIn.value = block[1];
}

/* Forwards one access to user level; true when the call was queued. */
bool
IoForward(uint32_t call, uint32_t first, uint16_t port, unsigned size, uint32_t flags,
          uint32_t value)
{
   uint32_t w[5] = {first, port, size, flags, value};
   bool in = flags & IO_IN;
   if (in) {
      M.pendingIn.valid = false;
      M.pendingIn.port = port;
      M.pendingIn.size = (uint8_t)size;
   }
   return VmmRun_PostCall(call, w, 5, in ? IoTakeAnswer : nullptr, nullptr);
}

/* After a monitor device served an access: its events, and a stop when
 * user level or the run loop has work before the next instruction. */
void
IoServed(bool retry, bool *stop)
{
   if (retry) {
      Cpu_RetryIo(&M.cpu);
   }
   VmmIo_TakeDeviceEvents();
   if (M.stopRequested || M.callCount != 0 || M.resetPending) {
      *stop = true;
   }
}

uint32_t
IoHookIn(const VmmPortHook *h, uint16_t port, unsigned size, bool *stop)
{
   bool retry = false;
   uint32_t v = h->in != nullptr ? h->in(h->ctx, port, size, &retry) : 0xFFFFFFFFu;
   IoServed(retry, stop);
   return v & IoMask(size);
}

void
IoHookOut(const VmmPortHook *h, uint16_t port, unsigned size, uint32_t value, bool *stop)
{
   bool retry = false;
   if (h->out != nullptr) {
      h->out(h->ctx, port, size, value, &retry);
   }
   IoServed(retry, stop);
}

uint32_t
IoIn(void *, uint16_t port, unsigned size, bool *stop)
{
   if (const VmmPortHook *h = IoFindHook(port)) {
      return IoHookIn(h, port, size, stop);
   }
   uint32_t v;
   if (VmmPorts_In(&M.dev, port, size, VmmRun_Tsc(), &v)) {
      IoServed(false, stop);
      return v & IoMask(size);
   }
   if (M.pendingIn.valid && M.pendingIn.port == port && M.pendingIn.size == size) {
      M.pendingIn.valid = false;
      return M.pendingIn.value & IoMask(size);
   }
   int e = IoFindEntry(port);
   if (e >= 0 && (M.ports->entries[e].handler & USER_LEVEL)) {
      if (IoForward(CALL_PORT, (uint32_t)e, port, size, IO_IN, 0)) {
         Cpu_RetryIo(&M.cpu);
      }
      return IoMask(size);
   }
   VmmPortHook h;
   if (e >= 0 && IoMonitorEntry(e, &h)) {
      return IoHookIn(&h, port, size, stop);
   }
   int s = e >= 0 ? IoSlotOfEntry(e) : -1;
   if (s >= 0 && IoForward(CALL_SLOT, (uint32_t)s, port, size, IO_IN, 0)) {
      Cpu_RetryIo(&M.cpu);
   }
   return IoMask(size);
}

void
IoOut(void *, uint16_t port, unsigned size, uint32_t value, bool *stop)
{
   value &= IoMask(size);
   if (const VmmPortHook *h = IoFindHook(port)) {
      IoHookOut(h, port, size, value, stop);
      return;
   }
   if (port == PORT_FPU_ERROR) {
      VmmIo_SetLine(IRQ_FPU, false);
      return;
   }
   if (VmmPorts_Out(&M.dev, port, size, value, VmmRun_Tsc())) {
      IoServed(false, stop);
      return;
   }
   int e = IoFindEntry(port);
   if (e >= 0 && (M.ports->entries[e].handler & USER_LEVEL)) {
      if (IoForward(CALL_PORT, (uint32_t)e, port, size, IO_OUT, value)) {
         *stop = true;
      }
      return;
   }
   if (port >= PORT_FIRMWARE_FIRST && port <= PORT_FIRMWARE_LAST && size == 1) {
      IoFirmwareText((uint8_t)value);
      return;
   }
   VmmPortHook h;
   if (e >= 0 && IoMonitorEntry(e, &h)) {
      IoHookOut(&h, port, size, value, stop);
      return;
   }
   int s = e >= 0 ? IoSlotOfEntry(e) : -1;
   if (s >= 0) {
      VmmPortSlot *slot = &M.ports->slots[s];
      slot->value = (slot->value & ~slot->writeMask) | (value & slot->writeMask);
      if (IoForward(CALL_SLOT, (uint32_t)s, port, size, IO_OUT, value)) {
         *stop = true;
      }
   }
}

/* The firmware's diagnostic ports (0x400 to 0x403): its messages go to
 * the log a line at a time. */
void
IoFirmwareText(uint8_t ch)
{
   static char line[120];
   static unsigned len;
   if (ch != '\n' && ch != 0 && len < sizeof line - 3) {
      line[len++] = (char)ch;
      return;
   }
   if (len == 0) {
      return;
   }
   line[len++] = '\n';
   line[len] = 0;
   len = 0;
   char text[140] = "firmware: ";
   unsigned n = 10;
   for (unsigned i = 0; line[i] != 0 && n < sizeof text - 1; i++) {
      text[n++] = line[i];
   }
   text[n] = 0;
   vmmHost.log(text);
}

uint8_t
IoAck(void *)
{
   uint8_t vector = Pic8259_Acknowledge(M.dev.pic);
   VmmIo_UpdateIrq();
   return vector;
}

void
IoFerr(void *)
{
   VmmIo_SetLine(IRQ_FPU, true);
}

} // namespace


const CpuIoOps vmmIoOps = {nullptr, IoIn, IoOut, IoAck, IoFerr};


/*
 * An armed slot: its port goes into the table (after every entry of a
 * port not above it, as user level inserts) with the monitor's slot
 * handler word, so that user level's unregistering removes it again.
 */
void
VmmIo_ArmSlot(uint32_t slot)
{
   VmmPortTable *t = M.ports;
   if (t == nullptr || slot >= 28 || !(t->slots[slot].flags & SLOT_ARMED) || t->count >= 300) {
      return;
   }
   uint16_t port = t->slots[slot].port;
   uint32_t i = t->count;
   while (i > 0 && t->entries[i - 1].port > port) {
      t->entries[i] = t->entries[i - 1];
      i--;
   }
   t->entries[i] = VmmPortEntry{port, 0, VMM_SLOT_HANDLER | slot, slot, 0};
   t->count++;
}


void
VmmIo_UpdateIrq(void)
{
   if (M.dev.pic != nullptr) {
      Cpu_SetIrq(&M.cpu, Pic8259_Output(M.dev.pic));
   }
}


void
VmmIo_SetLine(unsigned line, bool level)
{
   if (M.dev.pic == nullptr) {
      return;
   }
   if (line < PIC_LINES) {
      Pic8259_SetLine(M.dev.pic, line, level);
   }
   if (M.dev.ioapic != nullptr && line < IOAPIC_LINES) {
      IoApic_SetLine(M.dev.ioapic, line, level);
   }
   VmmIo_UpdateIrq();
}


/*
 * Work the monitor's own devices left in the events word: the interrupt
 * request, A20, a reset, and the timer's calls to user level.
 */
void
VmmIo_TakeDeviceEvents(void)
{
   uint32_t ev = M.dev.events;
   M.dev.events = 0;
   if (ev & VMM_EVENT_INTR) {
      VmmIo_UpdateIrq();
   }
   if ((ev & VMM_EVENT_A20) && M.dev.a20 != nullptr) {
      Cpu_SetA20(&M.cpu, Port92_A20Enabled(M.dev.a20));
   }
   if (ev & VMM_EVENT_RESET) {
      M.resetPending = true;
   }
   if ((ev & VMM_EVENT_CALL) && M.dev.pit.pit != nullptr) {
      for (int n = 0; n < 8; n++) {
         uint32_t block[8] = {0};
         uint32_t call = Pit8254_TakeCall(&M.dev.pit, block);
         if (call == 0) {
            break;
         }
         VmmRun_PostCall(call, block + 1, 5, nullptr, nullptr);
      }
   }
}
