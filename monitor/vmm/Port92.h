/*
 * Port92.h --
 *
 *    System control port 0x92 on the shared block "A20Lines": bit 1 is the
 *    fast A20 gate (kept in the block's "fast" byte), a rising bit 0 asks
 *    for a processor reset.  Address line 20 passes when either the
 *    keyboard controller's gate or the fast gate is open.
 */
#ifndef MONITOR_VMM_PORT92_H
#define MONITOR_VMM_PORT92_H

#include <cstdint>

#include "monitor/vmm/VmmBlocks.h"

enum {
   PORT92 = 0x92,
   PORT92_RESET = 0x01,
   PORT92_FAST_A20 = 0x02,
};

/* What a write asks of the processor. */
enum Port92Effect : uint32_t {
   PORT92_EFFECT_A20 = 0x01,   // address line 20 changed: re-read Port92_A20Enabled
   PORT92_EFFECT_RESET = 0x02, // reset the processor
};

uint8_t Port92_In(const VmmA20Lines *a20);
uint32_t Port92_Out(VmmA20Lines *a20, uint8_t value);
bool Port92_A20Enabled(const VmmA20Lines *a20);

#endif // MONITOR_VMM_PORT92_H
