/*
 * VmmPorts.cpp --
 *
 *    The monitor's port table and its byte-wise dispatch.
 */
#include "monitor/vmm/VmmPorts.h"

#include "monitor/vmm/IoApic.h"
#include "monitor/vmm/Pic8259.h"
#include "monitor/vmm/Port92.h"

namespace {

// Routes port accesses to the device handlers one byte at a time. VmmPorts_In and VmmPorts_Out
// find each byte's range with VmmPorts_Find and call its handler on the shared device record.
// Events are ORed into dev->events and not cleared here, so those of several bytes add up for the
// caller. VmmDevices_SetLines reports line changes the same way.
uint8_t
PortsPicIn(VmmDevices *dev, uint16_t port, uint64_t)
{
   uint8_t v = Pic8259_In(dev->pic, port);
   dev->events |= VMM_EVENT_INTR; // a poll read serves a request
   return v;
}

void
PortsPicOut(VmmDevices *dev, uint16_t port, uint8_t value, uint64_t)
{
   Pic8259_Out(dev->pic, port, value);
   dev->events |= VMM_EVENT_INTR;
}

uint8_t
PortsPitIn(VmmDevices *dev, uint16_t port, uint64_t tsc)
{
   return Pit8254_In(&dev->pit, port, tsc);
}

void
PortsPitOut(VmmDevices *dev, uint16_t port, uint8_t value, uint64_t tsc)
{
   Pit8254_Out(&dev->pit, port, value, tsc);
   // Tests whether calls are pending, not whether this write queued one, so the event may be
   // raised again for an older call.
   if (dev->pit.pit->pendingCalls != 0) {
      dev->events |= VMM_EVENT_CALL;
   }
}

uint8_t
Ports92In(VmmDevices *dev, uint16_t, uint64_t)
{
   return Port92_In(dev->a20);
}

void
Ports92Out(VmmDevices *dev, uint16_t, uint8_t value, uint64_t)
{
   uint32_t effect = Port92_Out(dev->a20, value);
   if (effect & PORT92_EFFECT_A20) {
      dev->events |= VMM_EVENT_A20;
   }
   if (effect & PORT92_EFFECT_RESET) {
      dev->events |= VMM_EVENT_RESET;
   }
}

} // namespace

// Ranges must stay ascending and must not overlap, because VmmPorts_Find does a binary search.
const VmmPortRange VmmPorts_Table[] = {
   {0x20, 2, PortsPicIn, PortsPicOut}, {0x40, 4, PortsPitIn, PortsPitOut},
   {0x61, 1, PortsPitIn, PortsPitOut}, {0x92, 1, Ports92In, Ports92Out},
   {0xA0, 2, PortsPicIn, PortsPicOut}, {0x4D0, 2, PortsPicIn, PortsPicOut},
};
const unsigned VmmPorts_TableSize = sizeof VmmPorts_Table / sizeof VmmPorts_Table[0];

const VmmPortRange *
VmmPorts_Find(uint16_t port)
{
   // The search keeps to [lo, hi). Port 0x61 tries index 3 (0x92, too high), then 1 (0x40 to 0x43,
   // too low), then hits 2.
   unsigned lo = 0, hi = VmmPorts_TableSize;
   while (lo < hi) {
      unsigned mid = (lo + hi) / 2;
      const VmmPortRange *r = &VmmPorts_Table[mid];
      if (port < r->first) {
         hi = mid;
      } else if (port >= (uint32_t)r->first + r->count) {
         lo = mid + 1;
      } else {
         return r;
      }
   }
   return nullptr;
}

bool
VmmPorts_In(VmmDevices *dev, uint16_t port, unsigned size, uint64_t tsc, uint32_t *value)
{
   // The first port alone decides; on false *value is left unwritten.
   if (VmmPorts_Find(port) == nullptr) {
      return false;
   }
   if (size != 2 && size != 4) {
      size = 1;
   }
   uint32_t v = 0;
   for (unsigned k = 0; k < size; k++) {
      uint16_t p = (uint16_t)(port + k);
      const VmmPortRange *r = VmmPorts_Find(p);
      // A 4-byte read at 0x20 takes two bytes from the PIC handler and 0xFF for 0x22 and 0x23,
      // giving 0xFFFF in the upper half.
      uint8_t byte = r != nullptr ? r->in(dev, p, tsc) : 0xFF;
      v |= (uint32_t)byte << (8 * k);
   }
   *value = v;
   return true;
}

bool
VmmPorts_Out(VmmDevices *dev, uint16_t port, unsigned size, uint32_t value, uint64_t tsc)
{
   if (VmmPorts_Find(port) == nullptr) {
      return false;
   }
   if (size != 2 && size != 4) {
      size = 1;
   }
   for (unsigned k = 0; k < size; k++) {
      uint16_t p = (uint16_t)(port + k);
      const VmmPortRange *r = VmmPorts_Find(p);
      if (r != nullptr) {
         r->out(dev, p, (uint8_t)(value >> (8 * k)), tsc);
      }
   }
   return true;
}

void
VmmDevices_SetLines(VmmDevices *dev, uint32_t lowerMask, uint32_t raiseMask)
{
   Pic8259_ApplyLines(dev->pic, lowerMask, raiseMask);
   if (dev->ioapic != nullptr) {
      for (unsigned line = 0; line < IOAPIC_LINES; line++) {
         uint32_t bit = 1u << line;
         // Lowering comes first, so a line set in both masks ends up raised.
         if (lowerMask & bit) {
            IoApic_SetLine(dev->ioapic, line, false);
         }
         if (raiseMask & bit) {
            IoApic_SetLine(dev->ioapic, line, false); // a new edge, as for the 8259s
            IoApic_SetLine(dev->ioapic, line, true);
         }
      }
   }
   dev->events |= VMM_EVENT_INTR;
}
