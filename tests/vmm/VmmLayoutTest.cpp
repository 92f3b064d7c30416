// The monitor's view of the device blocks against the user-level halves:
// a field written on one side is the same field on the other.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/platform/A20.h"
#include "devices/platform/PIC.h"
#include "devices/platform/Timer.h"
#include "monitor/vmm/VmmBlocks.h"

namespace {

// Fails the build, naming the field, when its offset differs between the two structures. It
// compares offsets only: a field that changes type or width without moving its successors passes,
// so a new shared field needs its own line.
#define SAME(a, fa, b, fb) static_assert(offsetof(a, fa) == offsetof(b, fb), #fa)

// Equal sizes matter beyond the fields listed: the chips lie in an array, so a size difference
// would shift the whole second chip even if every offset matched.
static_assert(sizeof(VmmPicChip) == sizeof(PICState), "PIC chip");
SAME(VmmPicChip, icw, PICState, icw);
SAME(VmmPicChip, ocw2, PICState, ocw2);
SAME(VmmPicChip, ocw3, PICState, ocw3);
SAME(VmmPicChip, irr, PICState, irr);
SAME(VmmPicChip, imr, PICState, imr);
SAME(VmmPicChip, isr, PICState, isr);
SAME(VmmPicChip, elcr, PICState, elcr);
SAME(VmmPicChip, intLine, PICState, intLine);
SAME(VmmPicChip, topIRQ, PICState, topIRQ);
SAME(VmmPicChip, nextInitWord, PICState, nextInitWord);

// The size check also catches a field added at the end of one side, after the last offset
// compared.
static_assert(sizeof(VmmIoApicBlock) == sizeof(IOAPICState), "IOAPIC");
SAME(VmmIoApicBlock, lineState, IOAPICState, lineState);
SAME(VmmIoApicBlock, regSelect, IOAPICState, regSelect);
SAME(VmmIoApicBlock, id, IOAPICState, id);
SAME(VmmIoApicBlock, version, IOAPICState, version);
SAME(VmmIoApicBlock, arbID, IOAPICState, arbID);
SAME(VmmIoApicBlock, redir, IOAPICState, redir);
SAME(VmmIoApicBlock, chipSetSelect, IOAPICState, chipSetSelect);
SAME(VmmIoApicBlock, IMCR, IOAPICState, IMCR);

static_assert(sizeof(VmmPitBlock) == sizeof(PITShared), "PIT");
// With the start of the counters array and the element size both equal, the field checks below
// hold for all three counters, not just the first.
static_assert(sizeof(VmmPitCounter) == sizeof(PITCounter), "PIT counter");
SAME(VmmPitBlock, hostRate, PITShared, hostRate);
SAME(VmmPitBlock, counters, PITShared, counters);
SAME(VmmPitCounter, reload, PITCounter, reload);
SAME(VmmPitCounter, count, PITCounter, count);
SAME(VmmPitCounter, status, PITCounter, status);
SAME(VmmPitCounter, gate, PITCounter, gate);
SAME(VmmPitCounter, flipFlop, PITCounter, flipFlop);
SAME(VmmPitCounter, outputLatched, PITCounter, outputLatched);
SAME(VmmPitCounter, outputLatch, PITCounter, outputLatch);
SAME(VmmPitCounter, out, PITCounter, out);
SAME(VmmPitCounter, doCountdown, PITCounter, doCountdown);
SAME(VmmPitCounter, lastVirtualTsc, PITCounter, lastVirtualTsc);
SAME(VmmPitCounter, deadline, PITCounter, deadline);
SAME(VmmPitCounter, pending, PITCounter, pending);
SAME(VmmPitCounter, bcd, PITCounter, bcd);
SAME(VmmPitCounter, hold, PITCounter, hold);
SAME(VmmPitCounter, rate, PITCounter, rate);

// Both sides must change together: a field added to one structure alone breaks the build here or
// at an offset check.
static_assert(sizeof(VmmA20Lines) == sizeof(A20Lines), "A20Lines");
SAME(VmmA20Lines, fast, A20Lines, fast);

// The bytes the monitor keeps for itself are bytes user level never names.
TEST(VmmLayout, MonitorBytesLieOutsideUserFields)
{
   PITShared user;
   memset(&user, 0, sizeof user);
   VmmPitBlock *mon = reinterpret_cast<VmmPitBlock *>(&user);
   memset(mon->latchedStatus, 0xFF, sizeof mon->latchedStatus);
   mon->statusLatched = 0xFF;
   memset(mon->writeLow, 0xFF, sizeof mon->writeLow);
   mon->pendingCalls = 0xFF;
   memset(mon->callbackUsec, 0xFF, sizeof mon->callbackUsec);
   mon->port61 = 0xFF;
   EXPECT_EQ(user.owner, 0u);
   EXPECT_EQ(user.hostRate, 0);
   // Looks at each counter, because an array such as writeLow could miss the first counter and
   // still run into a later one.
   for (const PITCounter &c : user.counters) {
      EXPECT_EQ(c.index, 0u);
      EXPECT_EQ(c.reload, 0);
   }

   PICState chips[2];
   memset(chips, 0, sizeof chips);
   // The monitor's block is viewed over a plain array of two chips, which works only if its chips
   // start at offset 0 and follow each other without a gap.
   VmmPicBlock *pic = reinterpret_cast<VmmPicBlock *>(chips);
   for (VmmPicChip &c : pic->chip) {
      c.lines = 0xFF;
      c.flags = 0xFF;
   }
   for (const PICState &s : chips) {
      EXPECT_EQ(s.icw[0], 0);
      EXPECT_EQ(s.irr, 0);
      EXPECT_EQ(s.intLine, 0u);
   }
}

} // namespace
