// The 8254 and speaker ports: counts, OUT lines and expiries at given
// virtual times, and the calls queued for user level.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "monitor/vmm/Pit8254.h"

namespace {

// 1000 MHz: one input clock is about 838.1 cycles.
const uint32_t kMhz = 1000;

// First cycle at which k input clocks have passed since cycle 0.
uint64_t
At(uint64_t k)
{
   // Rounds up because a clock only counts once it has fully passed. With 838.095 cycles per
   // clock, At(0) is 0, At(1) is 839 and At(1000) - 1 still belongs to clock 999.
   return (k * 1000000000ull + PIT_INPUT_HZ - 1) / PIT_INPUT_HZ;
}

// A cycle well inside input clock k.
uint64_t
Mid(uint64_t k)
{
   // The 400 cycles leave roughly half a clock on either side, so a deadline or load time rounded
   // by one cycle cannot move the sample into a neighbouring clock.
   return At(k) + 400;
}

// Fixture that drives the device through its ports with an explicit virtual time, so no test
// depends on a real clock. Counter 2 starts with its gate low, as the hardware's gate comes from
// port 0x61; a test that wants it to run must raise bit 0 there first.
class PitTest : public testing::Test {
protected:
   void
   SetUp() override
   {
      memset(&block, 0, sizeof block);
      memset(&speaker, 0, sizeof speaker);
      for (unsigned i = 0; i < 3; i++) {
         VmmPitCounter &c = block.counters[i];
         c.index = i;
         c.count = 0xFFFF;
         // Status layout of the 8254: bit 6 says no count is loaded yet, bits 4-5 select the low
         // byte only and bits 1-3 give mode 2.
         c.status = 0x54;
         c.gate = i < 2;
         c.out = 1;
         c.doCountdown = i < 2;
         c.deadline = PIT_NONE;
         c.rate = 18;
      }
      // The device holds pointers to the fixture's block and speaker, so a test can read or
      // overwrite their fields directly between port accesses.
      pit = {&block, &speaker, kMhz};
   }
   void
   Out(uint16_t port, uint8_t v, uint64_t tsc = 0)
   {
      Pit8254_Out(&pit, port, v, tsc);
   }
   uint8_t
   In(uint16_t port, uint64_t tsc)
   {
      return Pit8254_In(&pit, port, tsc);
   }
   uint32_t
   Read16(unsigned n, uint64_t tsc)
   {
      // The low byte comes first in the two-byte access mode. It is read in its own statement
      // because the operands of | have no fixed order of evaluation, and swapped reads would swap
      // the bytes.
      uint8_t lo = In((uint16_t)(0x40 + n), tsc);
      return lo | (In((uint16_t)(0x40 + n), tsc) << 8);
   }
   uint32_t
   Latched(unsigned n, uint64_t tsc)
   {
      // A control word with the counter in bits 6-7 and zeros in bits 4-5 is the latch command: it
      // freezes the count and leaves the mode alone.
      Out(0x43, (uint8_t)(n << 6), tsc);
      return Read16(n, tsc);
   }
   std::vector<uint32_t>
   Calls()
   {
      // Takes queued calls in the order they are handed out until 0 reports an empty queue; the
      // calls' words are discarded. The queue is empty afterwards, so a second Calls() shows only
      // what was asked for in between.
      std::vector<uint32_t> calls;
      uint32_t blockWords[8];
      for (uint32_t c; (c = Pit8254_TakeCall(&pit, blockWords)) != 0;) {
         calls.push_back(c);
      }
      return calls;
   }

   VmmPitBlock block;
   VmmSpeaker speaker;
   VmmPit pit;
};

// One guest port write. The writes of a case must be in tick order, since the test applies them in
// one forward pass.
struct Write {
   uint16_t port;
   uint8_t value;
   uint64_t tick; // written at At(tick)
};
// One expected reading. Samples must be in tick order too. A count that really is 0 cannot be
// checked here, because 0 in that field skips the comparison.
struct Sample {
   unsigned counter;
   uint64_t tick; // sampled at Mid(tick)
   int out;
   uint32_t count; // 0: not checked
};
struct OutCase {
   const char *name;
   std::vector<Write> writes;
   std::vector<Sample> samples;
};

// Each expected count follows from the clocks since the load. In the mode 3 case with 1000, the
// count falls by two, so at tick 100 it is 1000 - 200 = 800 and OUT flips at 500. In the paused
// mode 0 case, 500 clocks pass before the gate falls, the count stays at 500 until tick 3000, and
// OUT rises at 3500. A count of 65536 stands for a counter holding zero.
const OutCase kOutCases[] = {
   {"mode 0 rises once after the count",
    {{0x43, 0x30, 0}, {0x40, 0xE8, 0}, {0x40, 0x03, 0}},
    {{0, 0, 0, 1000}, {0, 999, 0, 1}, {0, 1000, 1, 65536}, {0, 5000, 1, 61536}}},
   {"mode 2 rate generator wraps at its reload",
    {{0x43, 0x34, 0}, {0x40, 0xE8, 0}, {0x40, 0x03, 0}},
    {{0, 250, 1, 750}, {0, 1000, 1, 1000}, {0, 1250, 1, 750}, {0, 10999, 1, 1}}},
   {"mode 3 square wave halves the period, counting by two",
    {{0x43, 0x36, 0}, {0x40, 0xE8, 0}, {0x40, 0x03, 0}},
    {{0, 100, 1, 800},
     {0, 499, 1, 2},
     {0, 500, 0, 1000},
     {0, 999, 0, 2},
     {0, 1000, 1, 1000},
     {0, 1500, 0, 1000}}},
   {"mode 4 strobe keeps OUT high",
    {{0x43, 0x38, 0}, {0x40, 0x64, 0}, {0x40, 0x00, 0}},
    {{0, 50, 1, 50}, {0, 150, 1, 0}}},
   {"a reload of 0 counts 65536 in mode 2 (the first period from 65535)",
    {{0x43, 0x34, 0}, {0x40, 0x00, 0}, {0x40, 0x00, 0}},
    {{0, 1, 1, 65534}, {0, 65535, 1, 65536}, {0, 65536, 1, 65535}, {0, 131071, 1, 65536}}},
   {"gate 2 pauses mode 0",
    {{0x61, 0x01, 0},
     {0x43, 0xB0, 0},
     {0x42, 0xE8, 0},
     {0x42, 0x03, 0},
     {0x61, 0x00, 500},
     {0x61, 0x01, 3000}},
    {{2, 400, 0, 600}, {2, 2000, 0, 500}, {2, 3499, 0, 1}, {2, 3500, 1, 0}}},
   {"mode 1 waits for the gate and starts again on each rising edge",
    {{0x43, 0xB2, 0},
     {0x42, 0x64, 0},
     {0x42, 0x00, 0},
     {0x61, 0x01, 1000},
     {0x61, 0x00, 1200},
     {0x61, 0x01, 1300}},
    {{2, 500, 1, 100},
     {2, 1050, 0, 50},
     {2, 1100, 1, 0},
     {2, 1250, 1, 0},
     {2, 1350, 0, 50},
     {2, 1400, 1, 0}}},
   {"mode 5 counts from the gate's rising edge with OUT high",
    {{0x43, 0xBA, 0}, {0x42, 0x0A, 0}, {0x42, 0x00, 0}, {0x61, 0x01, 20}},
    {{2, 10, 1, 10}, {2, 25, 1, 5}}},
   {"mode 3 on counter 2 stops with OUT high while the gate is low",
    {{0x43, 0xB6, 0}, {0x42, 0x64, 0}, {0x42, 0x00, 0}, {0x61, 0x01, 10}, {0x61, 0x00, 70}},
    {{2, 5, 1, 100}, {2, 65, 0, 90}, {2, 200, 1, 0}}},
   {"a new count while mode 3 runs waits for the next reload",
    {{0x43, 0x36, 0}, {0x40, 0xE8, 0}, {0x40, 0x03, 0}, {0x40, 0xF4, 200}, {0x40, 0x01, 200}},
    {{0, 210, 1, 580}, {0, 499, 1, 2}, {0, 500, 0, 500}, {0, 749, 0, 2}, {0, 750, 1, 500}}},
   {"counting stops at the first byte of a new mode 0 count",
    {{0x43, 0x30, 0}, {0x40, 0xE8, 0}, {0x40, 0x03, 0}, {0x40, 0x10, 300}, {0x40, 0x00, 900}},
    {{0, 800, 0, 700}, {0, 915, 0, 1}, {0, 916, 1, 0}}},
   {"mode 6 is mode 2 and mode 7 is mode 3",
    {{0x43, 0x3C, 0},
     {0x40, 0x64, 0},
     {0x40, 0x00, 0},
     {0x43, 0x7E, 0},
     {0x41, 0x64, 0},
     {0x41, 0x00, 0}},
    {{0, 150, 1, 50}, {1, 50, 0, 100}, {1, 100, 1, 100}}},
   {"LSB-only and MSB-only counts",
    {{0x43, 0x10, 0}, {0x40, 0x64, 0}, {0x43, 0x60, 0}, {0x41, 0x01, 0}},
    {{0, 99, 0, 1}, {0, 100, 1, 0}, {1, 255, 0, 1}, {1, 256, 1, 0}}},
};

// Joins the fixture with a table row, so each row runs as its own test on freshly set up counters.
class PitOutputs : public PitTest, public testing::WithParamInterface<OutCase> {};

// Replays the writes and samples as one timeline: before each sample, all writes due up to its
// tick are applied. A write on the same tick as a sample takes effect first, since At(k) comes
// before Mid(k). A write later than the last sample would not be applied at all.
TEST_P(PitOutputs, AtGivenTimes)
{
   const std::vector<Write> &writes = GetParam().writes;
   size_t next = 0;
   for (const Sample &s : GetParam().samples) {
      for (; next < writes.size() && writes[next].tick <= s.tick; next++) {
         Out(writes[next].port, writes[next].value,
             writes[next].tick == 0 ? 0 : At(writes[next].tick));
      }
      SCOPED_TRACE(testing::Message() << "counter " << s.counter << " tick " << s.tick);
      EXPECT_EQ(Pit8254_Output(&pit, s.counter, Mid(s.tick)), s.out != 0);
      if (s.count != 0) {
         EXPECT_EQ(Pit8254_Count(&pit, s.counter, Mid(s.tick)), s.count);
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Pit8254, PitOutputs, testing::ValuesIn(kOutCases),
                         [](const testing::TestParamInfo<OutCase> &info) {
                            // Test names may hold only letters, digits and underscores, so the
                            // row's text cannot serve. The number is the row's index in kOutCases,
                            // counted from 0.
                            return "case" + std::to_string(info.index);
                         });

// An expiry must be neither early nor late: OUT is still low one cycle before the reported time
// and high at it. Mode 0 expires once and then reports PIT_NONE, while mode 2 reports a new expiry
// each period.
TEST_F(PitTest, NextExpiryIsTheFirstCycleOfTheExpiringClock)
{
   Out(0x43, 0x30);
   Out(0x40, 0xE8);
   Out(0x40, 0x03);
   EXPECT_EQ(Pit8254_NextExpiry(&pit, 0, 0), At(1000));
   EXPECT_FALSE(Pit8254_Output(&pit, 0, At(1000) - 1));
   EXPECT_TRUE(Pit8254_Output(&pit, 0, At(1000)));
   EXPECT_EQ(Pit8254_NextExpiry(&pit, 0, At(1000)), PIT_NONE);

   Out(0x43, 0x34, At(2000));
   Out(0x40, 0x64, At(2000));
   Out(0x40, 0x00, At(2000));
   uint64_t first = Pit8254_NextExpiry(&pit, 0, At(2000));
   // The count is loaded at an already rounded cycle, and adding a rounded period to it can differ
   // by one from rounding the sum, hence the tolerance.
   EXPECT_NEAR((double)first, (double)At(2100), 1.0);
   EXPECT_NEAR((double)Pit8254_NextExpiry(&pit, 0, first), (double)At(2200), 1.0);
   // A counter number beyond the three that exist has no expiry.
   EXPECT_EQ(Pit8254_NextExpiry(&pit, 5, 0), PIT_NONE);
}

// The count of 1000 is latched after 250 clocks, so 750, or 0x2EE, must come back as 0xEE and 0x02
// however late the reads are. Reading both bytes releases the latch, and the next read gives the
// live 1000 - 700 = 300.
TEST_F(PitTest, LatchHoldsTheCountUntilRead)
{
   Out(0x43, 0x34);
   Out(0x40, 0xE8);
   Out(0x40, 0x03);
   Out(0x43, 0x00, Mid(250));
   Out(0x43, 0x00, Mid(400)); // a second latch keeps the first
   EXPECT_EQ(In(0x40, Mid(600)), 0xEE);
   EXPECT_EQ(In(0x40, Mid(700)), 0x02);
   EXPECT_EQ(Read16(0, Mid(700)), 300); // live again
   EXPECT_EQ(Latched(0, Mid(900)), 100u);
}

// A read-back command has bits 6-7 set and picks counters with bits 1-3. Bits 5 and 4 are active
// low: a clear bit 5 latches the count, a clear bit 4 the status. When both are latched, the
// status byte is read before the count.
TEST_F(PitTest, ReadBackLatchesStatusAndCount)
{
   Out(0x43, 0x34);
   EXPECT_EQ(block.counters[0].status & 0x40, 0x40); // no count yet
   Out(0x40, 0xE8);
   Out(0x40, 0x03);
   Out(0x43, 0xC2, Mid(10)); // status and count of counter 0
   // 0xB4 is OUT high (0x80), a loaded count (bit 6 clear), two-byte access (0x30) and mode 2
   // (0x04). The count that follows is the one latched at tick 10, 1000 - 10 = 990, not the one at
   // tick 20.
   EXPECT_EQ(In(0x40, Mid(20)), 0xB4);
   EXPECT_EQ(Read16(0, Mid(20)), 990);
   Out(0x43, 0xE2, Mid(30)); // status only
   EXPECT_EQ(In(0x40, Mid(30)), 0xB4);
   EXPECT_EQ(Read16(0, Mid(30)), 970);
   Out(0x43, 0xD2, Mid(40)); // count only
   EXPECT_EQ(Read16(0, Mid(50)), 960);

   Out(0x43, 0x3C, Mid(55)); // mode 6 reads back as mode 2
   Out(0x43, 0xE2, Mid(55));
   EXPECT_EQ(In(0x40, Mid(55)), 0xF4); // OUT high, no count yet
   EXPECT_EQ(block.counters[0].status & 0x0E, 0x04);

   Out(0x43, 0xB0, Mid(60)); // counter 2, mode 0, gate low: OUT low
   Out(0x42, 0x05, Mid(60));
   Out(0x42, 0x00, Mid(60));
   Out(0x43, 0xE8, Mid(70));
   // 0xE8 asks for the status of counter 2 only. The count is loaded though the low gate holds it,
   // so bit 6 is clear; OUT is low and the mode is 0, which leaves just the access bits.
   EXPECT_EQ(In(0x42, Mid(70)), 0x30);
}

// Counts cross the port as four decimal digits but are kept in binary: bytes 0x00 and 0x10 store
// 1000, and one clock later the port shows 0x0999.
TEST_F(PitTest, BcdCountsReadAndWriteAsDigits)
{
   Out(0x43, 0x31); // counter 0, mode 0, BCD
   Out(0x40, 0x00);
   Out(0x40, 0x10); // 1000
   EXPECT_EQ(block.counters[0].reload, 1000);
   EXPECT_EQ(Latched(0, Mid(1)), 0x0999u);
   Out(0x43, 0x35, Mid(10)); // mode 2, BCD, reload 0: 10000
   Out(0x40, 0x00, Mid(10));
   Out(0x40, 0x00, Mid(10));
   // The rate is the input clock divided by the count, 1193182 / 10000 = 119.3, held as a whole
   // number.
   EXPECT_EQ(block.counters[0].rate, 119);
   // The offset is added to the load time Mid(10). As with a binary reload of 0, the first period
   // starts one below the full count: 9999 clocks take it from 9999 to 0, and one more wraps it to
   // 9999.
   EXPECT_EQ(Latched(0, Mid(10) + At(9999)), 0x0000u);
   EXPECT_EQ(Latched(0, Mid(10) + At(10000)), 0x9999u);
   Out(0x40, 0xAF, Mid(20)); // digits above 9 count as 9
   Out(0x40, 0xFF, Mid(20));
   EXPECT_EQ(block.counters[0].reload, 9999);
}

// The call is queued by the completed count, not by the control word, since the rate is unknown
// until both bytes are in.
TEST_F(PitTest, ReprogrammingCounter0AsksForTheHostRate)
{
   uint32_t words[8];
   Out(0x43, 0x34);
   EXPECT_EQ(Pit8254_TakeCall(&pit, words), 0u);
   Out(0x40, 0x9C);
   Out(0x40, 0x2E); // 11932: 100 Hz
   // 1193182 / 11932 is 99.998, so the rate must be rounded to the nearest whole number; cutting
   // it off would give 99.
   EXPECT_EQ(block.counters[0].rate, 100);
   // Filled with a non-zero pattern so that the 0 expected in words[1], the counter's number, must
   // have been written by the call.
   memset(words, 0xEE, sizeof words);
   EXPECT_EQ(Pit8254_TakeCall(&pit, words), 333u);
   EXPECT_EQ(words[1], 0u);
   EXPECT_EQ(Pit8254_TakeCall(&pit, words), 0u);
   Out(0x43, 0x34);
   Out(0x40, 0x00);
   Out(0x40, 0x00);
   EXPECT_EQ(block.counters[0].rate, 18);
}

// Port 0x61 bit 0 is the gate of counter 2 and bit 1 lets its output reach the speaker. Loading a
// count with the gate low queues nothing; raising both bits starts the counter and queues the
// callback first, then the speaker.
TEST_F(PitTest, Counter2AsksForACallbackAndTheSpeaker)
{
   Out(0x43, 0xB6);
   Out(0x42, 0xA9);
   Out(0x42, 0x04);              // 1193: about 1 kHz
   EXPECT_TRUE(Calls().empty()); // gate low: nothing runs
   Out(0x61, 0x03, 1000);
   EXPECT_EQ(speaker.beep, 1);
   EXPECT_EQ(speaker.control & 0x0F, 0x03);
   uint32_t words[8];
   ASSERT_EQ(Pit8254_TakeCall(&pit, words), 334u);
   EXPECT_EQ(words[1], 2u);
   EXPECT_EQ(words[4], 4u);
   EXPECT_EQ(words[5], 500u); // half of 1193 clocks, in microseconds
   EXPECT_EQ(block.counters[2].pending, 1);
   EXPECT_GT(block.counters[2].deadline, 1000u);
   EXPECT_EQ(Pit8254_TakeCall(&pit, words), 335u);
   EXPECT_EQ(Pit8254_TakeCall(&pit, words), 0u);

   Out(0x42, 0x54, 2000); // new divisor while sounding: the speaker again
   Out(0x42, 0x02, 2000);
   // Only the speaker call is expected for the new divisor. The callback taken above is still
   // marked pending, as nothing has completed it.
   EXPECT_EQ(Calls(), std::vector<uint32_t>({335}));
   Out(0x61, 0x01, 3000); // data off: silent, the counter keeps running
   EXPECT_EQ(speaker.beep, 0);
   EXPECT_EQ(Calls(), std::vector<uint32_t>({335}));
}

TEST_F(PitTest, Port61ShowsRefreshAndCounter2Output)
{
   speaker.control = 0x20; // user level's copy of OUT 2 is not what the guest reads
   Out(0x61, 0x0C);
   // The mask leaves out bit 5, the output of counter 2. Bits 2 and 3 read back as written and the
   // refresh bit (0x10) is low at cycle 0.
   EXPECT_EQ(In(0x61, 0) & 0xDF, 0x0C);
   // The samples lie 18 clocks, about 15 microseconds, apart: the refresh bit differs after one
   // such step and is back after two.
   EXPECT_NE(In(0x61, Mid(5)) & 0x10, In(0x61, Mid(23)) & 0x10);
   EXPECT_EQ(In(0x61, Mid(5)) & 0x10, In(0x61, Mid(41)) & 0x10);
   Out(0x43, 0xB0); // mode 0: OUT low until the count runs out
   Out(0x42, 0x64);
   Out(0x42, 0x00);
   Out(0x61, 0x01, At(10));
   EXPECT_EQ(In(0x61, Mid(50)) & 0x20, 0);
   // The gate opens at clock 10 and the count is 100, so OUT rises at clock 110.
   EXPECT_EQ(In(0x61, Mid(111)) & 0x20, 0x20);
   // Neither the writes to port 0x61 nor the reads may disturb user level's bit in the shared
   // control byte.
   EXPECT_EQ(speaker.control & 0x20, 0x20);
}

// Values from a restored block or a guest never stop the program.
TEST_F(PitTest, AnyStateAndTimeStaysInside)
{
   // Most results are ignored on purpose: the test passes if no call crashes or hangs. A frequency
   // of 0 would expose an unguarded division, and all-ones fields put every flag, deadline and
   // count at its extreme.
   for (unsigned fill : {0x00u, 0xFFu}) {
      memset(&block, (int)fill, sizeof block);
      memset(&speaker, (int)fill, sizeof speaker);
      for (uint32_t mhz : {0u, 1u, 0xFFFFFFFFu}) {
         pit.mhz = mhz;
         // The block is not cleared between frequencies, so time also jumps from the largest value
         // back to 0 and the elapsed time can come out negative.
         for (uint64_t tsc : {0ull, 12345ull, 0xFFFFFFFFFFFFFFFFull}) {
            // Goes one past the last counter, so index 3 must be handled too.
            for (unsigned n = 0; n < 4; n++) {
               Pit8254_Count(&pit, n, tsc);
               Pit8254_Output(&pit, n, tsc);
               Pit8254_NextExpiry(&pit, n, tsc);
            }
            for (uint16_t port = 0x40; port <= 0x43; port++) {
               In(port, tsc);
            }
            In(0x61, tsc);
            // A read-back that selects all three counters but latches neither count nor status.
            Out(0x43, 0xFE, tsc);
            Out(0x42, 0x00, tsc);
            Out(0x42, 0x00, tsc);
            Out(0x61, (uint8_t)fill, tsc);
            // Must reach an empty queue whatever the pending bits held, or this loop would not
            // end.
            Calls();
         }
      }
   }
   // A port the device does not own reads as all ones.
   EXPECT_EQ(In(0x50, 0), 0xFF);
}

} // namespace
