/*
 * FakeMonitor.h --
 *
 *    A scripted monitor for the boundary tests.  It plugs into the monitor
 *    loop through the driver operations table: every run request takes the
 *    next step of the script, which plays the monitor's part (fills the
 *    call block, runs the "guest" for a while) and answers a call number.
 *    Like the real monitor it takes and empties the action queue at every
 *    entry; the actions it saw are kept for the test to inspect.
 *
 *    The fixture powers a machine on with the boundary's power-on
 *    functions in the program's order, on a fake clock.
 */
#ifndef TESTS_BOUNDARY_FAKEMONITOR_H
#define TESTS_BOUNDARY_FAKEMONITOR_H

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/boundary/MonitorAction.h"
#include "core/VM.h"

/* The fake host clock, microseconds; select() advances it by its timeout. */
struct FakeClock {
   static uint64_t now;
   static std::vector<uint64_t> selectTimeouts;
   /* The host TSC moves by tscStep at every read; tscHz 0 is unknown. */
   static uint64_t tscStep, tscHz;
   static void Install();
   static void Uninstall();
};

class FakeMonitor {
public:
   typedef std::function<int32_t(VM *)> Step;

   void
   Script(std::vector<Step> steps)
   {
      steps_ = std::move(steps);
      next_ = 0;
   }
   void
   Add(Step step)
   {
      steps_.push_back(std::move(step));
   }
   /* Runs the monitor loop over the script; it ends with a power-off request. */
   void Run(VM *vm);

   /* The monitor's side of a guest that runs for us of virtual time: the
    * TSC moves on, and stops at the virtual-time deadline with call 314. */
   static int32_t GuestRuns(VM *vm, uint64_t us);

   /* The guest executes one IN or OUT on a port; the monitor looks it up
    * and forwards it with call 321.  Answers the value read. */
   uint32_t PortAccess(VM *vm, uint16_t port, uint32_t size, uint32_t flags, uint32_t value);

   /* The guest loads EAX, ECX, EDX, EBX and executes IN on the backdoor
    * port; answers the registers afterwards (IN of size 1 or 2 changes
    * only AL or AX). */
   struct Regs {
      uint32_t eax, ecx, edx, ebx;
   };
   Regs Backdoor(VM *vm, Regs in, uint32_t size = 4);

   /* Call block as the monitor sees it. */
   static uint32_t *
   Block(VM *vm)
   {
      return vm->callBlock;
   }

   std::vector<MonitorAction> actions; // every action taken, in order
   int entries = 0;                    // run requests served

   static FakeMonitor *current;

private:
   std::vector<Step> steps_;
   size_t next_ = 0;
   static int32_t RunVM(VM *vm);
   void TakeActions(VM *vm);
};

enum {
   FAKE_MHZ = 100,
   FAKE_RAM_PAGES = 64, // 256 KB of guest memory
};

/* A powered-on machine with every boundary component. */
class BoundaryTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;

   VM *vm = nullptr;
   FakeMonitor monitor;
   std::vector<uint8_t> guestMem;
};

#endif
