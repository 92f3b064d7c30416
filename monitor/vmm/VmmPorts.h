/*
 * VmmPorts.h --
 *
 *    The ports that the monitor serves itself, without user level: the
 *    8259 pair and its edge/level registers, the 8254 and the speaker
 *    control port, and port 0x92.  A table maps port ranges to handlers
 *    over one record of the devices' shared blocks; a wider access is
 *    split into byte accesses to consecutive ports.  Handlers note in the
 *    record what the processor or the run loop must do next.
 */
#ifndef MONITOR_VMM_VMMPORTS_H
#define MONITOR_VMM_VMMPORTS_H

#include <cstdint>

#include "monitor/vmm/Pit8254.h"
#include "monitor/vmm/VmmBlocks.h"

/* What the run loop must do after an access (bits of VmmDevices.events). */
enum VmmEvent : uint32_t {
   VMM_EVENT_INTR = 0x01,  // the interrupt request may have changed: Pic8259_Output
   VMM_EVENT_A20 = 0x02,   // address line 20 changed: Port92_A20Enabled
   VMM_EVENT_RESET = 0x04, // the guest asked for a processor reset
   VMM_EVENT_CALL = 0x08,  // work for user level: Pit8254_TakeCall
};

struct VmmDevices {
   VmmPicBlock *pic;
   VmmPit pit;
   VmmA20Lines *a20;
   uint32_t events;
   VmmIoApicBlock *ioapic; // null: lines reach the 8259 pair only
};

typedef uint8_t (*VmmPortIn)(VmmDevices *dev, uint16_t port, uint64_t tsc);
typedef void (*VmmPortOut)(VmmDevices *dev, uint16_t port, uint8_t value, uint64_t tsc);

struct VmmPortRange {
   uint16_t first;
   uint16_t count;
   VmmPortIn in;
   VmmPortOut out;
};

/* The table, sorted by port. */
extern const VmmPortRange VmmPorts_Table[];
extern const unsigned VmmPorts_TableSize;

/* The range serving a port, or null. */
const VmmPortRange *VmmPorts_Find(uint16_t port);

/* An access of size 1, 2 or 4 at virtual time tsc.  False when the first
 * port is not the monitor's (the access belongs to the port table of the
 * shared area); bytes of a wider access past the monitor's ports read
 * 0xFF and are dropped on write. */
bool VmmPorts_In(VmmDevices *dev, uint16_t port, unsigned size, uint64_t tsc, uint32_t *value);
bool VmmPorts_Out(VmmDevices *dev, uint16_t port, unsigned size, uint32_t value, uint64_t tsc);

/* Interrupt lines from user level (action 402): bit n of each mask is line
 * n; lines 0..15 reach the 8259 pair, lines 0..23 the I/O APIC. */
void VmmDevices_SetLines(VmmDevices *dev, uint32_t lowerMask, uint32_t raiseMask);

#endif // MONITOR_VMM_VMMPORTS_H
