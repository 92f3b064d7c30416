/*
 * VmmBlocks.h --
 *
 *    The monitor's view of the shared blocks of its own devices: "PIC",
 *    "IOAPIC", "PIT", "Speaker" and "A20Lines".  User level allocates the
 *    blocks and saves the fields it names; the monitor drives them.  The
 *    layouts are byte-exact and match the user-level halves field for
 *    field; the bytes user level never touches hold the monitor's own
 *    bookkeeping, named here.
 */
#ifndef MONITOR_VMM_VMMBLOCKS_H
#define MONITOR_VMM_VMMBLOCKS_H

#include <cstddef>
#include <cstdint>

/* One 8259 of the pair. */
struct VmmPicChip {
   uint8_t lines; // 0: input line levels, bit n = line n
   uint8_t flags; // 1: VMM_PIC_F_*
   uint8_t pad2[2];
   uint8_t icw[4]; // 4: ICW1 to ICW4
   uint8_t ocw2;   // 8: last OCW2
   uint8_t ocw3;   // 9: read select and special mask in force
   uint8_t irr;    // 10
   uint8_t imr;    // 11
   uint8_t isr;    // 12
   uint8_t elcr;   // 13: bit n set: line n is level-triggered
   uint8_t pad14[2];
   uint32_t intLine;      // 16: level of the INT output
   uint32_t topIRQ;       // 20: the line of highest priority
   uint32_t nextInitWord; // 24: 2, 3 or 4 while initialising, else 0
   uint8_t pad28[12];
};
static_assert(sizeof(VmmPicChip) == 40, "8259 state size");
static_assert(offsetof(VmmPicChip, icw) == 4 && offsetof(VmmPicChip, ocw2) == 8, "8259 ICW/OCW");
static_assert(offsetof(VmmPicChip, irr) == 10 && offsetof(VmmPicChip, elcr) == 13,
              "8259 registers");
static_assert(offsetof(VmmPicChip, intLine) == 16 && offsetof(VmmPicChip, topIRQ) == 20,
              "8259 INT");
static_assert(offsetof(VmmPicChip, nextInitWord) == 24, "8259 init word");

enum VmmPicFlags : uint8_t {
   VMM_PIC_F_POLL = 0x01,        // the next read of the command port polls
   VMM_PIC_F_ROTATE_AEOI = 0x02, // rotate priority on automatic EOI
};

/* The shared block "PIC": master, then slave. */
struct VmmPicBlock {
   VmmPicChip chip[2];
};
static_assert(sizeof(VmmPicBlock) == 80, "PIC block size");

/* The shared block "IOAPIC". */
struct VmmIoApicBlock {
   uint32_t lineState; // 0: input line levels
   uint8_t regSelect;  // 4
   uint8_t pad5[3];
   uint32_t id;      // 8
   uint32_t version; // 12
   uint32_t arbID;   // 16
   uint32_t irr;     // 20: remote-IRR and pending edges, the monitor's
   uint8_t pad24[8];
   uint64_t redir[24];    // 32
   uint8_t chipSetSelect; // 224
   uint8_t IMCR;          // 225
   uint8_t pad226[6];
};
static_assert(sizeof(VmmIoApicBlock) == 232, "IOAPIC block size");
static_assert(offsetof(VmmIoApicBlock, regSelect) == 4 && offsetof(VmmIoApicBlock, id) == 8,
              "IOAPIC head");
static_assert(offsetof(VmmIoApicBlock, arbID) == 16 && offsetof(VmmIoApicBlock, redir) == 32,
              "IOAPIC redirection");
static_assert(offsetof(VmmIoApicBlock, chipSetSelect) == 224 &&
                 offsetof(VmmIoApicBlock, IMCR) == 225,
              "IOAPIC tail");

/* One counter of the 8254. */
struct VmmPitCounter {
   uint32_t index;          // 0
   uint16_t reload;         // 4: 0 stands for 65536 (10000 in BCD)
   uint16_t count;          // 6
   uint8_t status;          // 8: 8254 status byte without OUT (bit 7)
   uint8_t gate;            // 9
   uint8_t flipFlop;        // 10: VMM_PIT_FF_*
   uint8_t outputLatched;   // 11
   uint16_t outputLatch;    // 12
   uint8_t out;             // 14
   uint8_t doCountdown;     // 15
   uint64_t lastVirtualTsc; // 16
   uint64_t lastHostTsc;    // 24
   uint64_t deadline;       // 32
   int16_t pending;         // 40
   uint8_t bcd;             // 42
   uint8_t hold;            // 43
   uint16_t achievedRate;   // 44
   uint16_t rate;           // 46
   uint8_t userLevel[48];   // 48: user level's bookkeeping
};
static_assert(sizeof(VmmPitCounter) == 96, "PIT counter size");
static_assert(offsetof(VmmPitCounter, status) == 8 && offsetof(VmmPitCounter, outputLatch) == 12,
              "PIT counter registers");
static_assert(offsetof(VmmPitCounter, out) == 14 && offsetof(VmmPitCounter, lastVirtualTsc) == 16,
              "PIT counter out");
static_assert(offsetof(VmmPitCounter, deadline) == 32 && offsetof(VmmPitCounter, pending) == 40,
              "PIT counter deadline");
static_assert(offsetof(VmmPitCounter, bcd) == 42 && offsetof(VmmPitCounter, hold) == 43,
              "PIT counter hold");
static_assert(offsetof(VmmPitCounter, rate) == 46, "PIT counter rate");

enum VmmPitFlipFlop : uint8_t {
   VMM_PIT_FF_WRITE_HIGH = 0x01, // the next written byte is the high one
   VMM_PIT_FF_READ_HIGH = 0x02,  // the next read byte is the high one
};

/* The shared block "PIT". */
struct VmmPitBlock {
   uint32_t owner;               // 0: user level's
   int32_t maxVirtualSlowdown;   // 4
   int32_t maxCatchupPercentage; // 8
   int32_t minCatchupPercentage; // 12
   int32_t hostRate;             // 16
   /* 20..47: the monitor's */
   uint8_t latchedStatus[3]; // 20
   uint8_t statusLatched;    // 23: bit n: counter n has a status latched
   uint8_t writeLow[3];      // 24: first byte of a two-byte count
   uint8_t pendingCalls;     // 27: VMM_PIT_CALL_*
   uint32_t callbackUsec[3]; // 28: delay of the asked-for callback
   uint8_t port61;           // 40: last value written to port 0x61
   uint8_t pad41[7];
   VmmPitCounter counters[3]; // 48
};
static_assert(sizeof(VmmPitBlock) == 336, "PIT block size");
static_assert(offsetof(VmmPitBlock, hostRate) == 16 && offsetof(VmmPitBlock, latchedStatus) == 20,
              "PIT head");
static_assert(offsetof(VmmPitBlock, counters) == 48, "PIT counters");

enum VmmPitCall : uint8_t {
   VMM_PIT_CALL_RATE = 0x01,      // call 333
   VMM_PIT_CALL_CALLBACK0 = 0x02, // call 334, counter n: this << n
   VMM_PIT_CALL_SPEAKER = 0x10,   // call 335
};

/* The shared block "Speaker". */
struct VmmSpeaker {
   uint8_t control; // port 0x61 bits 0..3; bit 5 counter 2's OUT
   uint8_t beep;    // non-zero while the speaker sounds
};
static_assert(sizeof(VmmSpeaker) == 2, "Speaker size");

/* The shared block "A20Lines". */
struct VmmA20Lines {
   uint8_t gate; // 1: address line 20 passes
   uint8_t fast; // port 0x92 bit 1
};
static_assert(sizeof(VmmA20Lines) == 2, "A20Lines size");

#endif // MONITOR_VMM_VMMBLOCKS_H
