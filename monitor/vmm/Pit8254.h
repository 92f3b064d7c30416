/*
 * Pit8254.h --
 *
 *    The monitor's side of the 8254 interval timer and the speaker, on the
 *    shared blocks "PIT" and "Speaker": the guest's accesses to ports 0x40
 *    to 0x43 and 0x61 (control words, latch and read-back, binary and BCD
 *    counts, modes 0 to 5, the gate of counter 2).  Between user level's
 *    advances a counter reads as its count at the last advance minus the
 *    input clocks that the virtual time-stamp counter says have passed
 *    since; user level makes the counters advance with host time and
 *    raises line 0.  Work for user level (host timer rate, a callback for
 *    a counter, the speaker) is queued and handed out with Pit8254_TakeCall
 *    as calls 333, 334 and 335.
 */
#ifndef MONITOR_VMM_PIT8254_H
#define MONITOR_VMM_PIT8254_H

#include <cstdint>

#include "monitor/vmm/VmmBlocks.h"

enum {
   PIT_COUNTER0 = 0x40,
   PIT_COUNTER2 = 0x42,
   PIT_CONTROL = 0x43,
   PIT_SPEAKER = 0x61,
   PIT_INPUT_HZ = 1193180,
   PIT_CALL_RATE = 333,
   PIT_CALL_CALLBACK = 334,
   PIT_CALL_SPEAKER = 335,
   PIT_POLL_REALTIME = 4, // poll type of the callbacks asked for with 334
};
const uint64_t PIT_NONE = 0x3FFFFFFFFFFFFFFFull;

/* The monitor's handle on the two blocks; mhz is the processor speed
 * estimate of the shared area (virtual TSC cycles per microsecond). */
struct VmmPit {
   VmmPitBlock *pit;
   VmmSpeaker *speaker;
   uint32_t mhz;
};

/* Guest port accesses at virtual time tsc (byte wide). */
uint8_t Pit8254_In(VmmPit *p, uint16_t port, uint64_t tsc);
void Pit8254_Out(VmmPit *p, uint16_t port, uint8_t value, uint64_t tsc);

/* Counter n (0..2; others answer as a stopped counter) at virtual time
 * tsc: its count in input clocks (1 to 65536) and its OUT line. */
uint32_t Pit8254_Count(const VmmPit *p, unsigned n, uint64_t tsc);
bool Pit8254_Output(const VmmPit *p, unsigned n, uint64_t tsc);
/* The virtual time of counter n's next expiry (OUT rising, a toggle in
 * mode 3) after tsc, or PIT_NONE. */
uint64_t Pit8254_NextExpiry(const VmmPit *p, unsigned n, uint64_t tsc);

/* The next queued call for user level, its arguments written into the
 * call block (at least 6 words); 0 when nothing is queued. */
uint32_t Pit8254_TakeCall(VmmPit *p, uint32_t *block);

#endif // MONITOR_VMM_PIT8254_H
