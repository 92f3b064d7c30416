/*
 * TimerTest.cpp --
 *
 *    Counter periods and rates, real time credited per advance, catch-up
 *    percentages, minimum interrupt spacing, the modes' interrupt line,
 *    the speaker counter's re-arm callbacks and the checkpoint group.
 */
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "core/boundary/Backdoor.h"
#include "core/boundary/SharedArea.h"
#include "devices/platform/Timer.h"
#include "lib/config/Config.h"

namespace {

std::vector<int> rates;
void
TestRate(VM *, int hz)
{
   rates.push_back(hz);
}
void
TestBeep(bool, uint32_t, uint32_t)
{}
uint64_t
TestTsc(void)
{
   return DeviceTest::hostTsc;
}
const TimerHostOps testOps = {TestRate, TestBeep, TestTsc};

class TimerTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      rates.clear();
      Timer_SetHostOps(&testOps);
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      Timer_SetHostOps(nullptr);
      Config_SetLong(5, "timer.minCatchupPercentage");
      Config_SetLong(30, "timer.maxCatchupPercentage");
      Config_SetLong(15, "timer.minInterruptSpacing");
   }
   void
   PowerOn()
   {
      ASSERT_TRUE(Timer_PowerOn(vm));
      pit = vm->timer->pit;
      c0 = &pit->counters[0];
   }
   /* Counter 0 in mode m with a reload, re-based at the current clocks. */
   void
   Program(uint32_t mode, uint16_t reload, uint16_t count, uint16_t rate)
   {
      c0->status = (uint8_t)(0x30 | mode << 1);
      c0->reload = reload;
      c0->count = count;
      c0->rate = rate;
      c0->doCountdown = 1;
      c0->lastHostTsc = hostTsc;
      c0->lastVirtualTsc = SharedArea_GetTSC(vm);
      c0->resyncTsc = hostTsc;
      c0->lastIrqTsc = 0;
      c0->minSpacing = 0;
   }

   PITShared *pit = nullptr;
   PITCounter *c0 = nullptr;
};

TEST_F(TimerTest, PowerOnValues)
{
   PowerOn();
   EXPECT_EQ(pit->maxVirtualSlowdown, 20);
   EXPECT_EQ(pit->maxCatchupPercentage, 30);
   EXPECT_EQ(pit->minCatchupPercentage, 5);
   EXPECT_EQ(pit->hostRate, 1);
   ASSERT_FALSE(rates.empty());
   EXPECT_EQ(rates[0], 1);
   for (int i = 0; i < 3; i++) {
      const PITCounter &c = pit->counters[i];
      EXPECT_EQ(c.index, (uint32_t)i);
      EXPECT_EQ(c.status, 0x54);
      EXPECT_EQ(c.gate, i < 2 ? 1 : 0);
      EXPECT_EQ(c.doCountdown, i < 2 ? 1 : 0);
      EXPECT_EQ(c.rate, 18);
      EXPECT_EQ(c.deadline, TIMER_NONE) << i; // no re-arm callback yet
   }
}

TEST_F(TimerTest, PeriodsNeverZero)
{
   PowerOn();
   struct {
      uint16_t reload;
      uint8_t status;
      uint32_t us;
   } cases[] = {
      {0, 0x34, 54925}, {0, 0x35, 8380}, {65535, 0x34, 54924}, {1, 0x34, 1}, {11932, 0x34, 10000}};
   for (auto &k : cases) {
      c0->reload = k.reload;
      c0->status = k.status;
      c0->bcd = k.status & 1;
      EXPECT_EQ(Timer_PeriodUsec(vm, 0), k.us) << k.reload;
   }
}

TEST_F(TimerTest, RealTimeCreditIsBoundedByVirtualTime)
{
   PowerOn();
   Program(0, 0, 60000, 100);
   AdvanceVirtual(1000);
   AdvanceReal(50000);
   Timer_Advance(vm, 0);
   /* 20 ms of real time: 23863 input clocks. */
   EXPECT_EQ(c0->count, 60000 - 23863);
}

TEST_F(TimerTest, FastCountersStillGetRealTimeCredit)
{
   /* At 10 kHz the credit per virtual time is reduced, never to nothing. */
   PowerOn();
   Program(2, 119, 119, 10000);
   AdvanceVirtual(20000);
   AdvanceReal(20000);
   uint64_t irqs = c0->irqCount;
   Timer_Advance(vm, 0);
   // 20 ms at 10 kHz would be 200 periods of 119 clocks: fewer, but some, are credited.
   EXPECT_GT(c0->irqCount, irqs);
   EXPECT_LT(c0->irqCount - irqs, 200u);
}

TEST_F(TimerTest, CatchupPercentagesByLag)
{
   PowerOn();
   struct {
      uint32_t achieved;
      uint32_t ticks;
      int hostRate;
      bool resync;
   } cases[] = {{100, 11931, 100, false}, {98, 12527, 100, false}, {90, 14317, 100, false},
                {85, 15510, 200, false},  {50, 15510, 200, false}, {49, 11931, 100, true}};
   for (auto &k : cases) {
      Program(0, 0, 60000, 100);
      pit->hostRate = 100;
      c0->resyncTsc = hostTsc - 20ull * 1000000 * HARNESS_MHZ;
      c0->irqCount = k.achieved * 20;
      c0->lastCheckTsc = 0;
      AdvanceBoth(10000);
      Timer_Advance(vm, 0);
      EXPECT_EQ(60000u - c0->count, k.ticks) << k.achieved;
      EXPECT_EQ(pit->hostRate, k.hostRate) << k.achieved;
      EXPECT_EQ(c0->irqCount == 0, k.resync) << k.achieved;
   }
}

TEST_F(TimerTest, BackdoorResyncRestartsTheMeasurement)
{
   PowerOn();
   Program(0, 0, 60000, 100);
   c0->resyncTsc = hostTsc - 20ull * 1000000 * HARNESS_MHZ;
   c0->irqCount = 90 * 20;
   uint32_t frame[8] = {};
   EXPECT_EQ(BackdoorDispatch(BDOOR_CMD_TIMERSYNC, frame), 0u);
   EXPECT_EQ(c0->irqCount, 0u);
   c0->count = 60000;
   AdvanceBoth(10000);
   Timer_Advance(vm, 0);
   EXPECT_EQ(60000u - c0->count, 11931u); // no catch-up
   // The command table outlives the timer: after power-off the command
   // does nothing and touches no freed record.
   PowerOff();
   EXPECT_EQ(BackdoorDispatch(BDOOR_CMD_TIMERSYNC, frame), 0u);
}

TEST_F(TimerTest, ModeThreeTogglesTheLineModeTwoRaises)
{
   PowerOn();
   Program(3, 1193, 1193, 1000); // expiries every 0.5 ms of input time in mode 3
   ResetLines();
   std::vector<bool> levels;
   for (int i = 0; i < 4; i++) {
      AdvanceBoth(500);
      Timer_Advance(vm, 0);
      levels.push_back(Line(0));
   }
   EXPECT_EQ(levels, std::vector<bool>({false, true, false, true}));

   Program(2, 1193, 1193, 1000);
   for (int i = 0; i < 4; i++) {
      AdvanceBoth(1000);
      Timer_Advance(vm, 0);
      EXPECT_TRUE(Line(0));
   }
}

TEST_F(TimerTest, MinimumSpacingHoldsAnEarlyInterrupt)
{
   PowerOn();
   Program(2, 1193, 1193, 1000);
   c0->lastIrqTsc = hostTsc;
   c0->minSpacing = 5000 * HARNESS_MHZ; // 5 ms of host cycles
   ResetLines();
   AdvanceBoth(1000);
   EXPECT_FALSE(Timer_Advance(vm, 0));
   EXPECT_EQ(Raises(0), 0);
   EXPECT_LE(c0->count, 1193);
   EXPECT_LT(c0->count, 1193 / 2 + 1193); // small, not the reload
   AdvanceBoth(5000);
   EXPECT_TRUE(Timer_Advance(vm, 0));
}

TEST_F(TimerTest, SpeakerCounterRearmsAndFollowsOut)
{
   PowerOn();
   PITCounter *c2 = &pit->counters[2];
   c2->status = 0x36; // mode 3
   c2->reload = 1193;
   c2->count = 1193;
   c2->doCountdown = 1;
   c2->lastHostTsc = hostTsc;
   c2->lastVirtualTsc = SharedArea_GetTSC(vm);
   Timer_Advance(vm, 2);
   EXPECT_EQ(c2->pending, 1);
   uint64_t armed = c2->deadline;
   uint8_t out = c2->out;
   AdvanceBoth(2000);
   RunPoll();
   EXPECT_EQ(c2->pending, 1); // re-armed ...
   EXPECT_GT(c2->deadline, armed) << "... for a later deadline, after it fired";
   EXPECT_NE(c2->out, out) << "half a period of mode 3 flips the output";
   EXPECT_EQ(vm->timer->speaker[0] & TIMER_SPEAKER_OUT, c2->out ? TIMER_SPEAKER_OUT : 0);
}

TEST_F(TimerTest, RearmWithNothingPendingStops)
{
   PowerOn();
   PITCounter *c2 = &pit->counters[2];
   c2->status = 0x36;
   c2->reload = 1193;
   c2->count = 1193;
   c2->doCountdown = 1;
   Timer_Advance(vm, 2);
   c2->pending = 0;
   AdvanceBoth(2000);
   EXPECT_DEATH(RunPoll(), "bugNr=1339");
}

TEST_F(TimerTest, CheapExpiryTestAdvancesOnlyWhenDue)
{
   PowerOn();
   struct {
      uint16_t count;
      uint64_t us;
      bool due;
   } cases[] = {
      {100, 200, false},     // 20000 host cycles >> 8 = 78, not above 100
      {100, 300, true},      // 117 > 100: advanced, and the counter expired
      {30000, 20000, false}, // large counts wait for about 10 ms: 7812 <= 11930
      {30000, 40000, true},  // 15625 > 11930: advanced, answered due
   };
   for (auto &k : cases) {
      Program(2, 0, k.count, 1000);
      AdvanceBoth(k.us);
      uint16_t before = c0->count;
      EXPECT_EQ(Timer_CheckExpired(vm, 0), k.due) << k.count << " " << k.us;
      EXPECT_EQ(c0->count != before, k.due) << k.count << " " << k.us;
   }
}

TEST_F(TimerTest, RangeKeys)
{
   struct {
      int32_t minP, maxP, spacing;
      int32_t wantMin, wantMax;
      bool message;
   } cases[] = {{0, 30, 15, 5, 30, true}, {40, 30, 15, 30, 30, false}, {5, 30, 0, 5, 30, true}};
   for (auto &k : cases) {
      Config_SetLong(k.minP, "timer.minCatchupPercentage");
      Config_SetLong(k.maxP, "timer.maxCatchupPercentage");
      Config_SetLong(k.spacing, "timer.minInterruptSpacing");
      PowerCycle();
      Timer_SetHostOps(&testOps);
      posts.clear();
      PowerOn();
      EXPECT_EQ(pit->minCatchupPercentage, k.wantMin);
      EXPECT_EQ(pit->maxCatchupPercentage, k.wantMax);
      bool sawRange = false;
      for (auto &p : posts) {
         sawRange |= p.key == "msg.timer.range";
      }
      EXPECT_EQ(sawRange, k.message) << k.minP << " " << k.spacing;
      EXPECT_GE(c0->minInterruptSpacing, 1u);
      EXPECT_GT(c0->minSpacing, 0u);
   }
}

bool
TimerCb(CheckpointState *cs, void *d)
{
   return Timer_Checkpoint(cs, static_cast<Device *>(d));
}

TEST_F(TimerTest, CheckpointRoundTripDerivesTheRate)
{
   PowerOn();
   c0->reload = 0;
   c0->status = 0x35; // mode 2, BCD
   c0->count = 1234;
   pit->counters[1].outputLatch = 0xBEEF;
   vm->timer->speaker[0] = 0x03;
   ASSERT_TRUE(SaveGroup("Timer", TimerCb, vm->timer));
   c0->status = 0x34;
   c0->rate = 18;
   pit->counters[1].outputLatch = 0;
   vm->timer->speaker[0] = 0;
   ASSERT_TRUE(RestoreGroup("Timer", TimerCb, vm->timer));
   EXPECT_EQ(c0->status, 0x35);
   EXPECT_EQ(c0->bcd, 1);
   EXPECT_EQ(c0->rate, 119);
   EXPECT_EQ(pit->hostRate, 119);
   EXPECT_EQ(pit->counters[1].outputLatch, 0xBEEF);
   EXPECT_EQ(vm->timer->speaker[0] & 0x03, 0x03);
}

/*
 * Every saved counter item and both speaker bytes come back.  The restore
 * advances each running counter to the present, so the counters are held
 * for the round trip and come back exactly as saved (the advance itself is
 * covered above).  Not compared: index, fixed at power-on; bcd, rate and
 * achievedRate, which the restore works out from status and reload (bcd
 * checked below); lastVirtualTsc, lastHostTsc, deadline and pending, clock
 * readings and the callback schedule, which the restore's advance sets
 * afresh; hold, which the monitor sets in the shared block; irqCount,
 * resyncTsc, lastCheckTsc, lastIrqTsc, minSpacing, minInterruptSpacing and
 * secondsSinceResync, the host's bookkeeping of interrupt delivery and
 * catch-up; the shared block's owner, limits and
 * hostRate, set from the configuration and from counter 0's rate.
 */
TEST_F(TimerTest, CheckpointKeepsTheWholeRecord)
{
   PowerOn();
   std::vector<RecordField> f = {{"speaker.data", &vm->timer->speaker[0], 1},
                                 {"speaker.beepOn", &vm->timer->speaker[1], 1}};
   for (int i = 0; i < TIMER_COUNTERS; i++) {
      PITCounter *c = &pit->counters[i];
      c->hold = 1;
      std::string n = "counter" + std::to_string(i) + ".";
      f.insert(f.end(), {{n + "reload", &c->reload, 2},
                         {n + "count", &c->count, 2},
                         {n + "status", &c->status, 1},
                         {n + "gate", &c->gate, 1},
                         {n + "flipFlop", &c->flipFlop, 1},
                         {n + "outputLatched", &c->outputLatched, 1},
                         {n + "outputLatch", &c->outputLatch, 2},
                         {n + "out", &c->out, 1},
                         {n + "doCountdown", &c->doCountdown, 1}});
   }
   EXPECT_EQ(RoundTripFields("Timer", TimerCb, vm->timer, f), std::vector<std::string>());
   for (int i = 0; i < TIMER_COUNTERS; i++) {
      PITCounter *c = &pit->counters[i];
      EXPECT_EQ(c->bcd, c->status & 1) << i;
      c->hold = 0;
   }
}

} // namespace
