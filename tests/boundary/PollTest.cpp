/*
 * PollTest.cpp --
 *
 *    Poll callbacks, virtual time, catch-up clocks and the halt call, on
 *    the fake clock and the scripted monitor.
 */
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeMonitor.h"
#include "core/boundary/Intr.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"

namespace {

class PollTest : public BoundaryTest {
protected:
   void
   SetUp() override
   {
      // The base set-up has to come first, as it provides the vm used below.
      BoundaryTest::SetUp();
      // Bit 1 of EFLAGS is always set on x86; the IF flag lets the guest take interrupts.
      vm->vcpu->eflags = 2 | VCPU_EFLAGS_IF;
      // With the counter at 0, virtual time starts at 0 and the tests can expect absolute times.
      SharedArea_SetTSC(vm, 0);
   }
};

/* Each callback notes its name and the time it ran at. */
struct Firing {
   std::string name;
   // Both are in microseconds: vtime is the guest's virtual time, real the fake clock's reading.
   uint64_t vtime, real;
};
// Shared by the tests in this file, so a test that checks it clears it first.
std::vector<Firing> firings;

// Passed as a callback's data pointer, so it has to live until the callback has fired for the last
// time or been removed.
struct Named {
   const char *name;
   bool raiseLine = false;
};

void
Note(void *data)
{
   Named *n = static_cast<Named *>(data);
   VM *vm = VM_Current();
   firings.push_back({n->name, Poll_GetVtime(vm), FakeClock::now});
   if (n->raiseLine) {
      Intr_SetLine(vm, 0, true);
   }
}

TEST_F(PollTest, VirtualTimeCallbacksFireAtTheirVirtualTimes)
{
   firings.clear();
   Named periodic{"periodic"}, once{"once"};
   Poll_Callback(vm, Note, &periodic, POLL_VTIME_PERIODIC, 1000, nullptr);
   Poll_Callback(vm, Note, &once, POLL_VTIME, 2500, nullptr);
   // The earliest deadline is published in counter cycles, not microseconds: 1000 µs times
   // FAKE_MHZ cycles per microsecond.
   EXPECT_EQ(SharedArea_GetMisc(vm, MISC_VTIME_DEADLINE), 1000u * FAKE_MHZ);

   /* The guest runs in slices of 500 µs; the monitor stops at deadlines. */
   std::vector<FakeMonitor::Step> steps(40, [](VM *vm) {
      return Poll_GetVtime(vm) >= 4200 ? MONCALL_LOG_NOOP : FakeMonitor::GuestRuns(vm, 500);
   });
   monitor.Script(steps);
   monitor.Run(vm);

   std::vector<std::pair<std::string, uint64_t>> got;
   for (const Firing &f : firings) {
      got.push_back({f.name, f.vtime});
   }
   std::vector<std::pair<std::string, uint64_t>> want = {
      {"periodic", 1000}, {"periodic", 2000}, {"once", 2500},
      {"periodic", 3000}, {"periodic", 4000},
   };
   EXPECT_EQ(got, want);
   // One call for each firing at 1000, 2000, 2500, 3000 and 4000; slices that end between
   // deadlines do not make it.
   EXPECT_EQ(MonitorLoop_CallCount(vm, MONCALL_POLL_DEADLINE), 5u);
}

TEST_F(PollTest, MonitorVirtualTimeRequestPostsItsAction)
{
   // Starts at virtual time 700, so that a delay of 300 and the resulting time of 1000 cannot be
   // confused.
   SharedArea_SetTSC(vm, 700 * FAKE_MHZ);
   monitor.Script({
      [](VM *vm) {
         vm->callBlock[2] = 300;   // delay
         vm->callBlock[3] = 0x777; // the monitor's action code
         return MONCALL_POLL_VTIME_REQUEST;
      },
      [](VM *vm) {
         // The answer is the absolute virtual time of expiry, 700 + 300, not the delay.
         EXPECT_EQ(vm->callBlock[4], 1000u);
         return FakeMonitor::GuestRuns(vm, 1000);
      },
      [](VM *) { return MONCALL_LOG_NOOP; },
   });
   monitor.Run(vm);
   bool fired = false;
   for (const MonitorAction &a : monitor.actions) {
      if (a.code == 0x777) {
         fired = true;
         // The action carries the time it was due as its first argument.
         EXPECT_EQ(a.arg1, 1000u);
      }
   }
   EXPECT_TRUE(fired);
}

TEST_F(PollTest, EqualRealTimeExpiriesRunNewestFirst)
{
   firings.clear();
   Named a{"a"}, b{"b"};
   Poll_Callback(vm, Note, &a, POLL_REALTIME, 1000, nullptr);
   Poll_Callback(vm, Note, &b, POLL_REALTIME, 1000, nullptr);
   FakeClock::now += 999;
   // One microsecond short of the expiry: nothing runs, and the result says so.
   EXPECT_FALSE(PollRunDue(vm, FakeClock::now, 0));
   FakeClock::now += 1;
   EXPECT_TRUE(PollRunDue(vm, FakeClock::now, 0));
   ASSERT_EQ(firings.size(), 2u);
   // Registered last, run first.
   EXPECT_EQ(firings[0].name, "b");
   EXPECT_EQ(firings[1].name, "a");
   FakeClock::now += 5000;
   // Both were one-shot callbacks, so they are gone after firing once.
   EXPECT_FALSE(PollRunDue(vm, FakeClock::now, 0));
}

TEST_F(PollTest, PeriodicRealTimeRunsUpToFiveMillisecondsEarly)
{
   firings.clear();
   Named p{"p"};
   // The times below are counted from this moment, when the callback is registered.
   uint64_t t0 = FakeClock::now;
   Poll_Callback(vm, Note, &p, POLL_REALTIME_PERIODIC, 10000, nullptr);
   PollRunDue(vm, t0 + 4000, 0); // due at t0 + 10000, 6000 away
   EXPECT_TRUE(firings.empty());
   // The next expiry counts from the actual run, not from the time it was due: 6000 + 10000 gives
   // 16000, not 20000.
   PollRunDue(vm, t0 + 6000, 0); // 4000 early: runs
   ASSERT_EQ(firings.size(), 1u);
   PollRunDue(vm, t0 + 10000, 0); // next due at 16000
   EXPECT_EQ(firings.size(), 1u);
   // 16000 is exactly 5000 away, so the early window includes its limit. The following expiry
   // becomes 21000.
   PollRunDue(vm, t0 + 11000, 0);
   EXPECT_EQ(firings.size(), 2u);
   // Several periods have gone by since 21000, yet a single call runs the callback once.
   PollRunDue(vm, t0 + 100000, 0); // missed periods are not made up
   EXPECT_EQ(firings.size(), 3u);
   EXPECT_TRUE(Poll_CallbackRemove(vm, Note, &p, POLL_REALTIME_PERIODIC));
   // The first removal took the only registration, so the second finds nothing.
   EXPECT_FALSE(Poll_CallbackRemove(vm, Note, &p, POLL_REALTIME_PERIODIC));
}

TEST_F(PollTest, LaggingCatchupClockMovesItsCallbackToVirtualTime)
{
   firings.clear();
   Named n{"catchup"};
   CatchupClock *clock = Poll_CatchupClockCreate(vm);
   // With a factor of 0.5 the clock may advance by at most 1.5 times the virtual time that passes.
   Poll_CatchupClockStart(clock, 0.5);
   Poll_Callback(vm, Note, &n, POLL_REALTIME_CATCHUP, 3000, clock);

   /* 3000 µs of real time pass while the guest does not run. */
   FakeClock::now += 3000;
   PollRunDue(vm, FakeClock::now, Poll_GetVtime(vm));
   EXPECT_TRUE(firings.empty());
   // The callback needs 3000 µs on the clock. At 1.5 times virtual speed that takes 3000 / 1.5 =
   // 2000 µs of guest time, which becomes the deadline.
   EXPECT_EQ(SharedArea_GetMisc(vm, MISC_VTIME_DEADLINE), 2000u * FAKE_MHZ);

   /* A converted callback is still found by its own type. */
   EXPECT_TRUE(Poll_CallbackRemove(vm, Note, &n, POLL_REALTIME_CATCHUP));
   // Zero means that no virtual deadline is left; removing the callback has to withdraw the one it
   // set.
   EXPECT_EQ(SharedArea_GetMisc(vm, MISC_VTIME_DEADLINE), 0u);

   /* Converted again, it fires once the guest has run 2000 µs, and the
    * clock catches up on real time. */
   Poll_CatchupClockSync(clock);
   Poll_Callback(vm, Note, &n, POLL_REALTIME_CATCHUP, 3000, clock);
   FakeClock::now += 3000;
   PollRunDue(vm, FakeClock::now, Poll_GetVtime(vm));
   // Real time alone could not make the callback fire; this gives the guest the 2000 µs it was
   // converted to.
   PollAdvanceVtime(vm, 2000);
   FakeClock::now += 2000;
   PollRunDue(vm, FakeClock::now, Poll_GetVtime(vm));
   ASSERT_EQ(firings.size(), 1u);
   EXPECT_EQ(firings[0].vtime, 2000u);
   EXPECT_EQ(clock->backlog, 0u);
   // The clock is the caller's to free, and this waits until the callback registered with it has
   // fired.
   free(clock);
}

TEST_F(PollTest, CatchupClockRunsAtMostFactorAheadOfVirtualTime)
{
   CatchupClock *clock = Poll_CatchupClockCreate(vm);
   Poll_CatchupClockStart(clock, 0.5);
   struct Step {
      uint64_t real, virt;      // advances
      uint64_t device, backlog; // expected after the read
   } steps[] = {
      {3000, 1000, 1500, 1500}, // limited to 1.5 x virtual
      {0, 2000, 3000, 0},       // backlog taken when the guest runs
      {1000, 1000, 4000, 0},    // in step
   };
   // The steps add up. After the first, 3000 µs of real time meet a limit of 1.5 x 1000, so the
   // clock shows 1500 and owes 1500. The second adds 2000 virtual µs, whose allowance covers the
   // debt, giving 3000. The third moves both by 1000.
   for (const Step &s : steps) {
      FakeClock::now += s.real;
      PollAdvanceVtime(vm, s.virt);
      EXPECT_EQ(Poll_CatchupClockRead(clock), s.device);
      EXPECT_EQ(clock->backlog, s.backlog);
   }
   free(clock);
}

TEST_F(PollTest, DescriptorCallbacksOnceAndAlways)
{
   firings.clear();
   int once[2], always[2];
   ASSERT_EQ(pipe(once), 0);
   ASSERT_EQ(pipe(always), 0);
   Named o{"once"}, a{"always"};
   Poll_Callback(vm, Note, &o, POLL_DEVICE, once[0], nullptr);
   Poll_Callback(vm, Note, &a, POLL_DEVICE_PERIODIC, always[0], nullptr);
   // A timeout of 0 only looks; with both pipes empty nothing may run.
   PollWaitDevices(vm, 0);
   EXPECT_TRUE(firings.empty());
   // The bytes are never read, so both descriptors stay readable through both waits.
   ASSERT_EQ(write(once[1], "x", 1), 1);
   ASSERT_EQ(write(always[1], "x", 1), 1);
   PollWaitDevices(vm, 0);
   PollWaitDevices(vm, 0);
   std::vector<std::string> names;
   for (const Firing &f : firings) {
      names.push_back(f.name);
   }
   // The first wait runs both, the newer registration first. The second runs only the periodic
   // one, although the other pipe is still readable.
   EXPECT_EQ(names, std::vector<std::string>({"always", "once", "always"}));
   EXPECT_FALSE(Poll_CallbackRemove(vm, Note, &o, POLL_DEVICE));
   // Removed before the descriptors are closed, so that none of them is still registered when its
   // number is freed.
   EXPECT_TRUE(Poll_CallbackRemove(vm, Note, &a, POLL_DEVICE_PERIODIC));
   for (int fd : {once[0], once[1], always[0], always[1]}) {
      close(fd);
   }
}

/* The host's clock is a real timerfd standing in for the clock device. */
int hostClockFd = -1;

// Claims the clock device kind while handing out a timerfd, or -1 outside the test that creates
// one.
int
HostClockTimerFd(VM *, uint64_t, bool *isRtc)
{
   *isRtc = true;
   return hostClockFd;
}

// Polls with a zero timeout, so it neither waits nor takes anything off the descriptor.
bool
Readable(int fd)
{
   struct pollfd p = {fd, POLLIN, 0};
   return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(PollTest, AReadyTimerfdClockIsDrainedByTheWait)
{
   // Non-blocking, so that reading it without a pending expiry returns at once instead of hanging
   // the test.
   hostClockFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
   ASSERT_GE(hostClockFd, 0);
   // Time still comes from the fake clock, but the wait is a real select, since a real descriptor
   // has to be noticed. The timeout goes into the microseconds field alone and so must stay below
   // one second.
   const PollHostOps ops = {
      [] { return FakeClock::now; },
      [] { return (uint64_t)0; },
      [] { return (uint64_t)0; },
      HostClockTimerFd,
      [](int nfds, fd_set *readSet, uint64_t timeoutUs) {
         struct timeval tv = {0, (suseconds_t)timeoutUs};
         return select(nfds, readSet, nullptr, nullptr, &tv);
      },
   };
   Poll_SetHostOps(&ops);
   // Repeated, because an expiry left unread would keep the descriptor readable into the next
   // round.
   for (int tick = 0; tick < 3; tick++) {
      SCOPED_TRACE(tick);
      struct itimerspec once = {};
      once.it_value.tv_nsec = 1000000; // one expiry, 1 ms from now
      ASSERT_EQ(timerfd_settime(hostClockFd, 0, &once, nullptr), 0);
      struct pollfd p = {hostClockFd, POLLIN, 0};
      // Waits until the timer has really expired, so that the descriptor is ready before the wait
      // under test begins.
      ASSERT_EQ(poll(&p, 1, 1000), 1);
      PollWaitDevices(vm, 1000);
      // The expiry was read off: the clock waits for its next tick.
      EXPECT_FALSE(Readable(hostClockFd));
   }
   // Puts the fake clock's operations back before the descriptor is closed and ops goes out of
   // scope.
   FakeClock::Install();
   close(hostClockFd);
   hostClockFd = -1;
}

TEST_F(PollTest, InvalidRegistrationsStopTheProgram)
{
   Named n{"n"};
   // The three refusals stop at different places, and each expected text tells which check was
   // hit: a descriptor of 256, a periodic catch-up callback, and a negative delay.
   EXPECT_DEATH(Poll_Callback(vm, Note, &n, POLL_DEVICE, 256, nullptr),
                "BUG F\\(581\\):861 bugNr=289");
   EXPECT_DEATH(Poll_Callback(vm, Note, &n, POLL_REALTIME_CATCHUP_PERIODIC, 10, nullptr),
                "NOT_IMPLEMENTED F\\(581\\):813");
   EXPECT_DEATH(Poll_Callback(vm, Note, &n, POLL_REALTIME, -1, nullptr),
                "BUG F\\(581\\):884 bugNr=2430");
}

/* A timer device due at a fixed real time that raises line 0 when it
 * expires. */
uint64_t timerDue;
// Makes the timer a one-shot: without it every check after timerDue would raise the line again.
bool timerFired;

bool
FakeTimerExpired(VM *vm)
{
   if (!timerFired && FakeClock::now >= timerDue) {
      timerFired = true;
      Intr_SetLine(vm, 0, true);
      return true;
   }
   return false;
}

// Gives the microseconds left until the timer is due, or a full second once it has fired. The
// unsigned difference is cast to signed, so a timer 10 µs overdue gives -10.
int64_t
FakeTimerPeriod(VM *)
{
   return timerFired ? 1000000 : (int64_t)(timerDue - FakeClock::now);
}

TEST_F(PollTest, HaltSleepsUntilTheNextTimer)
{
   PollDeviceHooks hooks = {};
   hooks.timerCheckExpired = FakeTimerExpired;
   hooks.timerPeriodUsec = FakeTimerPeriod;
   Poll_SetDeviceHooks(&hooks);
   timerDue = FakeClock::now + 30000;
   timerFired = false;
   // Size 0 asks for the existing block by name, which gives the test direct access to Poll's
   // shared state.
   PollShared *shared = static_cast<PollShared *>(SharedArea_Alloc("Poll", 0));
   // Time carried over from earlier halts: 30000 + 7000 = 37000 µs make three units of 10000 and
   // leave 7000, the same remainder again.
   shared->haltRemainder = 7000;

   monitor.Script({
      [](VM *) {
         // Cleared as the halt is requested, so that only the waits of the halt itself are
         // recorded.
         FakeClock::selectTimeouts.clear();
         return MONCALL_POLL_HALT;
      },
      [](VM *vm) {
         EXPECT_EQ(vm->callBlock[1], 3u); // 37 ms halted, in 10 ms units
         return MONCALL_LOG_NOOP;
      },
   });
   monitor.Run(vm);
   EXPECT_EQ(FakeClock::selectTimeouts, std::vector<uint64_t>({30000}));
   // Virtual time moves on by the time slept, although the guest ran no code.
   EXPECT_EQ(Poll_GetVtime(vm), 30000u);
   EXPECT_EQ(shared->haltRemainder, 7000u);
   bool raised = false;
   for (const MonitorAction &a : monitor.actions) {
      raised = raised || (a.code == MACTION_INTR_LINES && a.arg2 == 1);
   }
   EXPECT_TRUE(raised);
}

TEST_F(PollTest, HaltWaitsForTheNearestPeriodicCallback)
{
   firings.clear();
   Named p{"refresh", true};
   Poll_Callback(vm, Note, &p, POLL_REALTIME_PERIODIC, 100000, nullptr);
   monitor.Script({[](VM *) {
      FakeClock::selectTimeouts.clear();
      return MONCALL_POLL_HALT;
   }});
   monitor.Run(vm);
   ASSERT_FALSE(FakeClock::selectTimeouts.empty());
   // The wait is the 100000 µs period plus 5000, the same amount by which a periodic callback may
   // run early.
   EXPECT_EQ(FakeClock::selectTimeouts[0], 105000u);
   EXPECT_EQ(Poll_GetVtime(vm), 105000u);
   ASSERT_EQ(firings.size(), 1u);
   EXPECT_EQ(firings[0].name, "refresh");
}

TEST_F(PollTest, EveryPassCallbacksRunOnEachPassUntilRemoved)
{
   firings.clear();
   Named e{"each"};
   Poll_Callback(vm, Note, &e, POLL_EVERY_PASS, 0, nullptr);
   PollRunDue(vm, FakeClock::now, 0);
   PollRunDue(vm, FakeClock::now, 0);
   EXPECT_TRUE(Poll_CallbackRemove(vm, Note, &e, POLL_EVERY_PASS));
   // After the removal this pass adds nothing, so the count stays at two.
   PollRunDue(vm, FakeClock::now, 0);
   EXPECT_EQ(firings.size(), 2u);
}

TEST_F(PollTest, DueWorkAfterOrdinaryCallsRunsAtMostAHundredTimesASecond)
{
   firings.clear();
   FakeClock::tscHz = 100000000; // 1/100 s = 1,000,000 cycles
   Named n{"due"};
   // A delay of 0 makes the callback due at once, so only the rate limit can hold it back.
   Poll_Callback(vm, Note, &n, POLL_REALTIME, 0, nullptr);
   monitor.Script({
      [](VM *) {
         // Far below the 1,000,000 cycles that must lie between two rounds of due work.
         FakeClock::tscStep = 1000;
         return MONCALL_STATS_SUMMARY;
      },
      [](VM *) {
         EXPECT_TRUE(firings.empty());
         // More than a whole interval, so time is no longer the obstacle; the kind of call is.
         FakeClock::tscStep = 2000000;
         return MONCALL_POLL_TIMER; // never does due work
      },
      [](VM *) {
         EXPECT_TRUE(firings.empty());
         // An ordinary call with the interval over: the due callback runs after it, before the
         // next step is entered.
         return MONCALL_STATS_SUMMARY;
      },
      [](VM *) {
         EXPECT_EQ(firings.size(), 1u);
         return MONCALL_LOG_NOOP;
      },
   });
   monitor.Run(vm);
   EXPECT_EQ(firings.size(), 1u);
}

} // namespace
