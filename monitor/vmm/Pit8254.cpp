/*
 * Pit8254.cpp --
 *
 *    Counter model: a counting counter holds its count at the virtual time
 *    lastVirtualTsc; the count and OUT at a later time follow from the
 *    input clocks passed since, by mode.  Counts are kept in binary (a BCD
 *    count written by the guest is converted on the way in and out); a
 *    reload of 0 stands for 65536, or 10000 in BCD.  Nothing here divides
 *    by a value from the blocks or the guest.
 */
#include "monitor/vmm/Pit8254.h"

namespace {

// Emulates guest accesses to the three counters and the speaker port without ticking: PitViewAt
// derives the count, OUT and next expiry from a stored base and changes nothing. Code that alters
// a counter's mode, reload, gate or running state first calls PitCommit, so that the clocks
// already passed are judged by the old settings. Port writes also set bits in pendingCalls, which
// Pit8254_TakeCall later hands to user level one call at a time.
enum {
   STATUS_BCD = 0x01,
   STATUS_NULL = 0x40,
   STATUS_OUT = 0x80,
   RB_NO_COUNT = 0x20,
   RB_NO_STATUS = 0x10,
   SPK_GATE2 = 0x01,
   SPK_DATA = 0x02,
   SPK_WRITABLE = 0x0F,
   SPK_REFRESH = 0x10,
   SPK_OUT2 = 0x20,
   REFRESH_TICKS = 18, // counter 1's usual period: about 15 microseconds
   MAX_MHZ = 100000,
};

struct PitView {
   uint32_t count; // 1..65536
   uint8_t out;
   bool expired;    // an expiry lies between the base and now
   uint64_t toNext; // input clocks from now to the next expiry, or PIT_NONE
};

// The clamp to 1..100000 MHz keeps the result non-zero, so it can serve as a divisor. It also
// bounds the products in PitTicks and PitCycles: a remainder below 10^11 times 1193180 is about
// 1.2 * 10^17, which fits in 64 bits.
uint64_t
PitCyclesPerSecond(const VmmPit *p)
{
   uint64_t mhz = p->mhz == 0 ? 1 : (p->mhz > (uint32_t)MAX_MHZ ? (uint32_t)MAX_MHZ : p->mhz);
   return mhz * 1000000u;
}

/* Input clocks in d cycles of the virtual TSC, without overflow. */
uint64_t
PitTicks(const VmmPit *p, uint64_t d)
{
   uint64_t hz = PitCyclesPerSecond(p);
   return (d / hz) * PIT_INPUT_HZ + (d % hz) * PIT_INPUT_HZ / hz;
}

/* Cycles of the virtual TSC until the start of input clock t (rounded up). */
uint64_t
PitCycles(const VmmPit *p, uint64_t t)
{
   uint64_t hz = PitCyclesPerSecond(p);
   uint64_t r = t % PIT_INPUT_HZ;
   // Rounding up makes PitTicks of the result reach t. At 1000 MHz one input clock is 838.1
   // cycles: t = 1 gives 839, for which PitTicks returns 1, while 838 would still return 0.
   return (t / PIT_INPUT_HZ) * hz + (r * hz + PIT_INPUT_HZ - 1) / PIT_INPUT_HZ;
}

unsigned
PitMode(const VmmPitCounter *c)
{
   unsigned mode = (c->status >> 1) & 7u;
   // The top mode bit is ignored when the middle one is set, so 6 reads as 2 and 7 as 3.
   return mode >= 6 ? mode - 4 : mode;
}

uint32_t
PitMax(const VmmPitCounter *c)
{
   return c->bcd ? 10000u : 65536u;
}

uint32_t
PitPeriod(const VmmPitCounter *c)
{
   return c->reload != 0 ? c->reload : PitMax(c);
}

/* The count loaded from the reload register (16 bits wide). */
uint16_t
PitLoadValue(const VmmPitCounter *c)
{
   // The full count of 65536 does not fit the 16-bit field, so a reload of 0 loads 65535, or 9999
   // in BCD. PitPeriod still returns the full length for later rounds.
   return c->reload != 0 ? c->reload : (uint16_t)(PitMax(c) - 1);
}

// Works out the counter at tsc from its base. A stopped counter shows its stored count and has no
// next expiry; a tsc before the base counts as no time passed.
PitView
PitViewAt(const VmmPit *p, const VmmPitCounter *c, uint64_t tsc)
{
   PitView v;
   v.count = c->count;
   v.out = c->out != 0;
   v.expired = false;
   v.toNext = PIT_NONE;
   if (!c->doCountdown) {
      if (v.count == 0) {
         v.count = PitMax(c);
      }
      return v;
   }
   uint64_t t = tsc > c->lastVirtualTsc ? PitTicks(p, tsc - c->lastVirtualTsc) : 0;
   uint64_t cnt = c->count;
   unsigned mode = PitMode(c);
   if (mode == 2 || mode == 3) {
      uint64_t w = PitPeriod(c);
      // Mode 3 counts down by two per clock, so the count runs out twice per period and OUT
      // toggles each time.
      uint64_t step = mode == 3 ? 2 * t : t;
      uint64_t left;
      if (step < cnt) {
         left = cnt - step;
      } else {
         uint64_t past = step - cnt;
         // With a reload and count of 1000 in mode 3, 600 clocks make 1200 steps: past is 200,
         // left is 800 and OUT has toggled once. The next toggle is then 400 clocks away.
         left = w - past % w;
         v.expired = true;
         // past / w is the number of further expiries after the first, so an even value means an
         // odd number of toggles in total.
         if (mode == 3 && ((past / w) & 1) == 0) {
            v.out ^= 1;
         }
      }
      v.count = (uint32_t)left;
      v.toNext = mode == 3 ? (left + 1) / 2 : left;
      return v;
   }
   /* One-shot modes 0, 1, 4 and 5: after the expiry the count keeps
    * wrapping at the maximum. */
   uint64_t w = PitMax(c);
   if (t < cnt) {
      v.count = (uint32_t)(cnt - t);
      // In modes 0 and 1 the expiry is OUT rising, so there is none to wait for once OUT is high.
      // Modes 4 and 5 keep OUT high here and still report the end of the count.
      if (mode >= 4 || !v.out) {
         v.toNext = cnt - t;
      }
   } else {
      v.count = (uint32_t)(w - (t - cnt) % w);
      v.out = 1;
      v.expired = true;
   }
   return v;
}

/* Makes the count at tsc the counter's base. */
void
PitCommit(VmmPit *p, VmmPitCounter *c, uint64_t tsc)
{
   if (c->doCountdown) {
      PitView v = PitViewAt(p, c, tsc);
      unsigned mode = PitMode(c);
      // A view of 65536 is held as 65535, since the cast alone would store 0 and look like a count
      // that has already run out.
      c->count = (uint16_t)(v.count > 0xFFFF ? 0xFFFF : v.count);
      c->out = v.out;
      // These modes stop for good at their expiry. Mode 0 keeps running with OUT high, and modes 2
      // and 3 start over by themselves.
      if (v.expired && (mode == 1 || mode == 4 || mode == 5)) {
         c->doCountdown = 0;
         c->count = mode == 1 ? PitLoadValue(c) : (uint16_t)(PitMax(c) - 1);
      }
   }
   c->lastVirtualTsc = tsc;
}

uint16_t
PitToBcd(uint32_t v)
{
   // A full count of 10000 becomes 0000, just as the guest writes it; 1234 becomes 0x1234.
   v %= 10000u;
   return (uint16_t)(((v / 1000) << 12) | ((v / 100 % 10) << 8) | ((v / 10 % 10) << 4) | (v % 10));
}

uint16_t
PitFromBcd(uint16_t raw)
{
   uint32_t v = 0;
   for (int shift = 12; shift >= 0; shift -= 4) {
      uint32_t digit = (raw >> shift) & 0xFu;
      // Digits above 9 are taken as 9, which keeps the result within 9999: 0x001A gives 19.
      v = v * 10 + (digit > 9 ? 9 : digit);
   }
   return (uint16_t)v;
}

/* Asks user level for a callback at counter n's next expiry. */
void
PitAskCallback(VmmPit *p, unsigned n, uint64_t tsc)
{
   VmmPitCounter *c = &p->pit->counters[n];
   uint64_t next = Pit8254_NextExpiry(p, n, tsc);
   if (next == PIT_NONE) {
      return;
   }
   // The divisor is the clamped MHz value, so cycles become microseconds. A delay below one is
   // raised to 1, and each counter has one slot, so a later request replaces an earlier one not
   // yet taken.
   uint64_t usec = (next - tsc) / (PitCyclesPerSecond(p) / 1000000u);
   if (usec == 0) {
      usec = 1;
   }
   if (usec > 0xFFFFFFFFu) {
      usec = 0xFFFFFFFFu;
   }
   p->pit->callbackUsec[n] = (uint32_t)usec;
   c->deadline = next;
   p->pit->pendingCalls |= (uint8_t)(VMM_PIT_CALL_CALLBACK0 << n);
}

void
PitRate(VmmPitCounter *c)
{
   // h is the frequency in hundredths of a hertz, so that the next line can round to whole hertz.
   // A reload of 11932 gives 9999 and then 100 Hz; a binary reload of 0 gives 1820 and then 18 Hz.
   uint32_t h = c->reload != 0 ? 119318000u / c->reload : (c->bcd ? 11932u : 1820u);
   c->rate = (uint16_t)((h + 50) / 100);
}

/* A count has been written in full. */
void
PitLoad(VmmPit *p, unsigned n, uint16_t raw, uint64_t tsc)
{
   VmmPitCounter *c = &p->pit->counters[n];
   // Must come before the reload changes, because PitViewAt wraps the clocks already passed by the
   // old period.
   PitCommit(p, c, tsc);
   c->reload = c->bcd ? PitFromBcd(raw) : raw;
   // Read before the flag is cleared below: it tells the first count after a control word from a
   // new count for a counter already programmed.
   bool first = (c->status & STATUS_NULL) != 0;
   bool started = true;
   c->status &= (uint8_t)~STATUS_NULL;
   switch (PitMode(c)) {
   case 0:
      c->count = PitLoadValue(c);
      c->out = 0;
      c->doCountdown = c->gate != 0;
      break;
   case 1:
   case 5:
      /* Armed: the count starts at the gate's next rising edge. */
      if (first) {
         c->count = PitLoadValue(c);
         c->doCountdown = 0;
         c->out = 1;
      }
      break;
   case 2:
   case 3:
      /* A new count while counting takes effect at the next reload. */
      started = first || !c->doCountdown;
      if (started) {
         c->count = PitLoadValue(c);
         c->out = 1;
         c->doCountdown = c->gate != 0;
      }
      break;
   default: // 4
      c->count = PitLoadValue(c);
      c->out = 1;
      c->doCountdown = c->gate != 0;
      break;
   }
   c->lastVirtualTsc = tsc;
   if (n == 0) {
      PitRate(c);
      p->pit->pendingCalls |= VMM_PIT_CALL_RATE;
   } else if (n == 2) {
      if (c->doCountdown && started) {
         PitAskCallback(p, n, tsc);
      }
      // A new count changes the tone, so user level must hear of it while the speaker sounds.
      if (p->speaker->beep) {
         p->pit->pendingCalls |= VMM_PIT_CALL_SPEAKER;
      }
   }
}

void
PitControl(VmmPit *p, uint8_t value, uint64_t tsc)
{
   VmmPitBlock *pit = p->pit;
   unsigned sel = value >> 6;
   if (sel == 3) {
      for (unsigned n = 0; n < 3; n++) {
         // In a read-back command bits 1 to 3 select counters 0 to 2, and the two RB_NO bits are
         // active low. A count or status already latched is kept until the guest reads it.
         if (!(value & (2u << n))) {
            continue;
         }
         VmmPitCounter *c = &pit->counters[n];
         if (!(value & RB_NO_COUNT) && !c->outputLatched) {
            c->outputLatch = (uint16_t)PitViewAt(p, c, tsc).count;
            c->outputLatched = 1;
         }
         if (!(value & RB_NO_STATUS) && !(pit->statusLatched & (1u << n))) {
            uint8_t out = PitViewAt(p, c, tsc).out ? STATUS_OUT : 0;
            pit->latchedStatus[n] = (uint8_t)((c->status & 0x7F) | out);
            pit->statusLatched |= (uint8_t)(1u << n);
         }
      }
      return;
   }
   VmmPitCounter *c = &pit->counters[sel];
   if ((value & 0x30) == 0) {
      if (!c->outputLatched) {
         c->outputLatch = (uint16_t)PitViewAt(p, c, tsc).count;
         c->outputLatched = 1;
      }
      return;
   }
   // Freezes the count under the old mode before the new status replaces it. The counter then
   // stays stopped until a count has been written in full.
   PitCommit(p, c, tsc);
   /* Modes 6 and 7 are 2 and 3; user level counts only modes 0 to 5. */
   uint8_t control = (value & 0x0C) == 0x0C ? (uint8_t)(value & ~0x08) : value;
   c->status = (uint8_t)(STATUS_NULL | (control & 0x3F));
   c->bcd = value & STATUS_BCD;
   c->flipFlop = 0;
   c->outputLatched = 0;
   pit->statusLatched &= (uint8_t) ~(1u << sel);
   c->doCountdown = 0;
   c->out = PitMode(c) == 0 ? 0 : 1;
}

/* Counter 2's gate from port 0x61. */
void
PitGate(VmmPit *p, unsigned n, bool level, uint64_t tsc)
{
   VmmPitCounter *c = &p->pit->counters[n];
   bool rising = level && !c->gate;
   if (!rising && level == (c->gate != 0)) {
      return;
   }
   // The commit has to see the old running state: once doCountdown is cleared, PitViewAt no longer
   // counts the clocks passed.
   PitCommit(p, c, tsc);
   c->gate = level;
   bool loaded = !(c->status & STATUS_NULL);
   switch (PitMode(c)) {
   case 0:
   case 4:
      // The gate only pauses these modes; counting resumes from the committed count.
      c->doCountdown = level && loaded;
      break;
   case 2:
   case 3:
      if (level) {
         // A rising gate restarts the period from the reload value, while a low gate stops the
         // count and forces OUT high.
         c->count = PitLoadValue(c);
         c->doCountdown = loaded;
      } else {
         c->doCountdown = 0;
         c->out = 1;
      }
      break;
   default: // 1, 5: triggered by a rising edge
      if (rising && loaded) {
         c->count = PitLoadValue(c);
         c->doCountdown = 1;
         c->out = PitMode(c) == 1 ? 0 : 1;
      }
      break;
   }
   c->lastVirtualTsc = tsc;
   if (c->doCountdown) {
      PitAskCallback(p, n, tsc);
   }
}

uint8_t
PitReadCounter(VmmPit *p, unsigned n, uint64_t tsc)
{
   VmmPitBlock *pit = p->pit;
   VmmPitCounter *c = &pit->counters[n];
   // A latched status is returned ahead of any count and leaves the flip-flop alone, so the byte
   // order of a count read is not disturbed.
   if (pit->statusLatched & (1u << n)) {
      pit->statusLatched &= (uint8_t) ~(1u << n);
      return pit->latchedStatus[n];
   }
   uint16_t v;
   bool latched = c->outputLatched != 0;
   v = latched ? c->outputLatch : (uint16_t)PitViewAt(p, c, tsc).count;
   if (c->bcd) {
      v = PitToBcd(v == 0 ? 10000u : v);
   }
   uint8_t byte;
   switch ((c->status >> 4) & 3u) {
   case 1:
      byte = (uint8_t)v;
      c->outputLatched = 0;
      break;
   case 2:
      byte = (uint8_t)(v >> 8);
      c->outputLatched = 0;
      break;
   default:
      // The latch is released only with the high byte, so both halves come from the same count.
      // Without a latch each byte is taken from the count at its own read.
      if (c->flipFlop & VMM_PIT_FF_READ_HIGH) {
         byte = (uint8_t)(v >> 8);
         c->outputLatched = 0;
      } else {
         byte = (uint8_t)v;
      }
      c->flipFlop ^= VMM_PIT_FF_READ_HIGH;
      break;
   }
   return byte;
}

void
PitWriteCounter(VmmPit *p, unsigned n, uint8_t value, uint64_t tsc)
{
   VmmPitBlock *pit = p->pit;
   VmmPitCounter *c = &pit->counters[n];
   switch ((c->status >> 4) & 3u) {
   case 1:
      PitLoad(p, n, value, tsc);
      break;
   case 2:
      // With high-byte access the low byte is taken as 0: a written 0x12 loads 0x1200.
      PitLoad(p, n, (uint16_t)(value << 8), tsc);
      break;
   default:
      if (c->flipFlop & VMM_PIT_FF_WRITE_HIGH) {
         c->flipFlop &= (uint8_t)~VMM_PIT_FF_WRITE_HIGH;
         PitLoad(p, n, (uint16_t)(pit->writeLow[n] | (value << 8)), tsc);
      } else {
         pit->writeLow[n] = value;
         c->flipFlop |= VMM_PIT_FF_WRITE_HIGH;
         /* Mode 0 stops counting at the first byte of a new count. */
         if (PitMode(c) == 0 && c->doCountdown) {
            PitCommit(p, c, tsc);
            c->doCountdown = 0;
         }
      }
      break;
   }
}

void
PitSpeakerOut(VmmPit *p, uint8_t value, uint64_t tsc)
{
   VmmSpeaker *spk = p->speaker;
   p->pit->port61 = value;
   spk->control = (uint8_t)((spk->control & ~SPK_WRITABLE) | (value & SPK_WRITABLE));
   PitGate(p, 2, (value & SPK_GATE2) != 0, tsc);
   // Sound needs both the gate and the data bit: 0x03 beeps, 0x01 only lets counter 2 run. A call
   // is queued just when this state changes.
   uint8_t beep = (value & (SPK_GATE2 | SPK_DATA)) == (SPK_GATE2 | SPK_DATA);
   if (beep != (spk->beep != 0)) {
      spk->beep = beep;
      p->pit->pendingCalls |= VMM_PIT_CALL_SPEAKER;
   }
}

} // namespace

uint32_t
Pit8254_Count(const VmmPit *p, unsigned n, uint64_t tsc)
{
   if (n >= 3) {
      return 65536;
   }
   return PitViewAt(p, &p->pit->counters[n], tsc).count;
}

bool
Pit8254_Output(const VmmPit *p, unsigned n, uint64_t tsc)
{
   if (n >= 3) {
      return false;
   }
   return PitViewAt(p, &p->pit->counters[n], tsc).out != 0;
}

uint64_t
Pit8254_NextExpiry(const VmmPit *p, unsigned n, uint64_t tsc)
{
   if (n >= 3) {
      return PIT_NONE;
   }
   const VmmPitCounter *c = &p->pit->counters[n];
   PitView v = PitViewAt(p, c, tsc);
   if (v.toNext == PIT_NONE) {
      return PIT_NONE;
   }
   uint64_t base = tsc > c->lastVirtualTsc ? c->lastVirtualTsc : tsc;
   uint64_t passed = tsc > c->lastVirtualTsc ? PitTicks(p, tsc - c->lastVirtualTsc) : 0;
   // Counting from the base avoids adding up part clocks. At 1000 MHz with base 0, count 100 and
   // tsc 1000, one clock has passed and 99 remain, which gives 83810; adding 99 clocks to tsc
   // itself would give 83972.
   return base + PitCycles(p, passed + v.toNext);
}

uint8_t
Pit8254_In(VmmPit *p, uint16_t port, uint64_t tsc)
{
   if (port >= PIT_COUNTER0 && port <= PIT_COUNTER2) {
      return PitReadCounter(p, port - PIT_COUNTER0, tsc);
   }
   if (port == PIT_SPEAKER) {
      uint8_t v = p->speaker->control & SPK_WRITABLE;
      // Bit 4 flips every 18 input clocks of virtual time, whatever counter 1 is programmed to.
      if ((PitTicks(p, tsc) / REFRESH_TICKS) & 1) {
         v |= SPK_REFRESH;
      }
      if (Pit8254_Output(p, 2, tsc)) {
         v |= SPK_OUT2;
      }
      return v;
   }
   return 0xFF; // the control port reads nothing
}

void
Pit8254_Out(VmmPit *p, uint16_t port, uint8_t value, uint64_t tsc)
{
   if (port >= PIT_COUNTER0 && port <= PIT_COUNTER2) {
      PitWriteCounter(p, port - PIT_COUNTER0, value, tsc);
   } else if (port == PIT_CONTROL) {
      PitControl(p, value, tsc);
   } else if (port == PIT_SPEAKER) {
      PitSpeakerOut(p, value, tsc);
   }
}

// Hands out one call per invocation, the rate first, then callbacks by counter number, then the
// speaker. The caller repeats until it gets 0; words 1 to 5 are cleared each time and word 0 is
// left alone.
uint32_t
Pit8254_TakeCall(VmmPit *p, uint32_t *block)
{
   VmmPitBlock *pit = p->pit;
   for (unsigned w = 1; w <= 5; w++) {
      block[w] = 0;
   }
   if (pit->pendingCalls & VMM_PIT_CALL_RATE) {
      pit->pendingCalls &= (uint8_t)~VMM_PIT_CALL_RATE;
      return PIT_CALL_RATE;
   }
   for (unsigned n = 0; n < 3; n++) {
      uint8_t bit = (uint8_t)(VMM_PIT_CALL_CALLBACK0 << n);
      if (!(pit->pendingCalls & bit)) {
         continue;
      }
      pit->pendingCalls &= (uint8_t)~bit;
      VmmPitCounter *c = &pit->counters[n];
      // Stops at the largest value of the signed 16-bit field, so the number of callbacks
      // outstanding cannot wrap to negative.
      if (c->pending < 0x7FFF) {
         c->pending++;
      }
      block[1] = n;
      block[4] = PIT_POLL_REALTIME;
      block[5] = pit->callbackUsec[n];
      return PIT_CALL_CALLBACK;
   }
   if (pit->pendingCalls & VMM_PIT_CALL_SPEAKER) {
      pit->pendingCalls &= (uint8_t)~VMM_PIT_CALL_SPEAKER;
      return PIT_CALL_SPEAKER;
   }
   pit->pendingCalls = 0;
   return 0;
}
