/*
 * FakeMonitor.cpp --
 *
 *    The scripted monitor, the fake clock and the powered-on fixture.
 */
#include "FakeMonitor.h"

#include <sys/select.h>

#include <cstdio>

#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/boundary/GuestMsg.h"
#include "core/boundary/GuestRpc.h"
#include "core/boundary/IOSpace.h"
#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"

// Plays the monitor and the host for the boundary tests. The loop and the poll code call in
// through tables of plain function pointers, which carry no object, so the clock and the active
// monitor live in statics. Each run request empties the action queue into the monitor's list and
// then plays one script step, whose answer is the call number the loop handles next. Time passes
// only when a test or the fake select moves it. SetUp must install all this before power-on, and
// TearDown takes it back after power-off.
uint64_t FakeClock::now;
std::vector<uint64_t> FakeClock::selectTimeouts;
uint64_t FakeClock::tscStep;
uint64_t FakeClock::tscHz;
FakeMonitor *FakeMonitor::current;

namespace {

uint64_t tscCounter;

uint64_t
FakeNow(void)
{
   return FakeClock::now;
}

uint64_t
FakeTsc(void)
{
   // The step is added before the value is returned, so the first read after Install gives 1000,
   // not 0.
   return tscCounter += FakeClock::tscStep;
}

uint64_t
FakeTscHz(void)
{
   return FakeClock::tscHz;
}

int
FakeTimerFd(VM *, uint64_t, bool *isRtc)
{
   *isRtc = false;
   return -1;
}

/* Ready descriptors answer at once; otherwise the whole timeout passes. */
int
FakeSelect(int nfds, fd_set *readSet, uint64_t timeoutUs)
{
   // A zero timeout makes the real select a mere check that never blocks the test.
   struct timeval zero = {0, 0};
   fd_set copy = *readSet;
   int ready = nfds > 0 ? select(nfds, &copy, nullptr, nullptr, &zero) : 0;
   if (ready > 0) {
      *readSet = copy;
      return ready;
   }
   // With nothing ready, or when select fails, the wait is recorded and the clock jumps by all of
   // it, so long timeouts cost no real time.
   FakeClock::selectTimeouts.push_back(timeoutUs);
   FakeClock::now += timeoutUs;
   // As after a real timeout, the caller must find no descriptor set.
   FD_ZERO(readSet);
   return 0;
}

const PollHostOps fakeHost = {FakeNow, FakeTsc, FakeTscHz, FakeTimerFd, FakeSelect};

uint32_t
NoopCall(void *, uint32_t *)
{
   return 0;
}

/* Address words of "allocated" pages; the tests never dereference them. */
uint32_t fakeAnonNext = 0x20000000u;
bool fakeAnonFails;

uint32_t
FakeAnonPage(VM *, uint32_t)
{
   if (fakeAnonFails) {
      // 0 is the failure answer, which is why the addresses handed out start well above it.
      return 0;
   }
   uint32_t addr = fakeAnonNext;
   fakeAnonNext += 4096;
   return addr;
}

bool
FakeLockPage(VM *, uint32_t addr)
{
   return addr != 0;
}

uint32_t
FakeLookupMPN(VM *, uint32_t addr)
{
   // Adding one keeps the page number from ever being 0, even for address 0.
   return addr / 4096 + 1;
}

void
FakeUnlockPage(VM *, uint32_t)
{}

/* Power-on steps that stand for components outside the boundary. */
bool
FakeLogPowerOn(VM *vm)
{
   MonitorLoop_RegisterHandler(vm, MONCALL_LOG_NOOP, NoopCall, nullptr);
   return true;
}

bool
FakeLogPowerOnShared(VM *)
{
   return SharedArea_Alloc("LogLevels", SHARED_BLOCK_LOG_LEVELS) != nullptr;
}

// Borrowed from the fixture, since a power-on function receives only the VM. It must be set before
// PowerOn, and the vector must not be resized while the machine is on, because guestMemBase points
// into it.
std::vector<uint8_t> *fixtureMemory;

bool
FakeMonitorPowerOn(VM *vm)
{
   vm->guestMemBase = fixtureMemory->data();
   PhysMem_SetRamPages(FAKE_RAM_PAGES);
   SharedArea_SetMisc(vm, MISC_MHZ_ESTIMATE, FAKE_MHZ);
   return true;
}

bool
FakeChipsetPowerOn(VM *vm)
{
   return Backdoor_Init(vm);
}

// The order counts: the log step registers its call handler after MonitorLoop_PowerOn, and its
// shared part allocates a block after SharedArea_PowerOn.
const ModulePowerOnEntry powerOnEntries[] = {
   {MonitorLoop_PowerOn},   {Poll_PowerOn},         {FakeLogPowerOn},     {SharedArea_PowerOn},
   {MonitorAction_PowerOn}, {FakeLogPowerOnShared}, {Poll_PowerOnShared}, {PhysMem_PowerOn},
   {Stats_PowerOn},         {IOSpace_PowerOn},      {FakeMonitorPowerOn}, {GuestMsg_PowerOn},
   {GuestRpc_PowerOn},      {FakeChipsetPowerOn},
};
const ModulePowerOnTable powerOnTable = {powerOnEntries,
                                         sizeof powerOnEntries / sizeof powerOnEntries[0]};

} // namespace

void
FakeClock::Install()
{
   // Statics outlive a test, so every value is set afresh.
   now = 1000000;
   selectTimeouts.clear();
   tscStep = 1000;
   tscHz = 0;
   tscCounter = 0;
   Poll_SetHostOps(&fakeHost);
}

void
FakeClock::Uninstall()
{
   Poll_SetHostOps(nullptr);
}

namespace {
void FakeMonitorCoreDump(VM *);
}

int32_t
FakeMonitor::RunVM(VM *vm)
{
   FakeMonitor *m = current;
   // This comes before the step, so a step starts with an empty queue and what it posts is seen at
   // the next entry.
   m->TakeActions(vm);
   m->entries++;
   if (m->next_ < m->steps_.size()) {
      // A step must not call Script or Add on this monitor: either can destroy or move the
      // function being run.
      return m->steps_[m->next_++](vm);
   }
   // Ending the run takes one more entry, so a script of two steps counts three.
   MainRequestPowerOff();
   return MONCALL_LOG_NOOP;
}

void
FakeMonitor::TakeActions(VM *vm)
{
   MonitorActionQueue *q = vm->actionQueue;
   for (uint32_t i = 0; i < q->count && i < MACTION_QUEUE_SLOTS; i++) {
      actions.push_back(q->entries[i]);
   }
   q->count = 0;
   // Clearing only count would let the next line change merge into an entry already taken.
   q->lineEntry = 0;
}

namespace {
void
FakeMonitorCoreDump(VM *)
{
   fprintf(stderr, "fake monitor core file written\n");
}
} // namespace

void
FakeMonitor::Run(VM *vm)
{
   // Static because the loop is given a pointer that must stay valid after Run returns, until
   // TearDown withdraws it.
   static const MonitorDriverOps ops = {RunVM,          FakeLockPage, FakeLookupMPN,
                                        FakeUnlockPage, FakeAnonPage, FakeMonitorCoreDump};
   current = this;
   MonitorLoop_SetDriver(&ops);
   MonitorLoop_Run(vm);
}

int32_t
FakeMonitor::GuestRuns(VM *vm, uint64_t us)
{
   uint64_t tsc = SharedArea_GetTSC(vm);
   uint64_t end = tsc + us * FAKE_MHZ;
   uint32_t deadline = SharedArea_GetMisc(vm, MISC_VTIME_DEADLINE);
   if (deadline != 0) {
      // The deadline holds only the low 32 bits, so the high half comes from the current TSC, and
      // a result in the past belongs to the next wrap. With the TSC at 0x1FFFFFFF0 and a deadline
      // of 0x10, this gives 0x100000010, corrected to 0x200000010, 32 cycles ahead.
      uint64_t at = (tsc & ~0xFFFFFFFFull) | deadline;
      if (at < tsc) {
         at += 0x100000000ull;
      }
      if (at <= end) {
         // The guest stops here and the rest of its time is dropped; a deadline exactly at the end
         // counts as reached.
         SharedArea_SetTSC(vm, at);
         return MONCALL_POLL_DEADLINE;
      }
   }
   SharedArea_SetTSC(vm, end);
   return MONCALL_LOG_NOOP;
}

uint32_t
FakeMonitor::PortAccess(VM *vm, uint16_t port, uint32_t size, uint32_t flags, uint32_t value)
{
   int index = IOSpace_Lookup(vm, port);
   EXPECT_GE(index, 0) << "port not registered";
   uint32_t result = 0;
   // Replaces whatever script was set. The first step fills the call block, the loop handles the
   // call, and the second step reads the answer from word 1, the word that carried the port index
   // before.
   Script({
      [=](VM *vm) {
         uint32_t *b = vm->callBlock;
         b[1] = (uint32_t)index;
         b[2] = port;
         b[3] = size;
         b[4] = flags;
         b[5] = value;
         return MONCALL_IOSPACE_PORT;
      },
      [&](VM *vm) {
         result = vm->callBlock[1];
         return MONCALL_LOG_NOOP;
      },
   });
   Run(vm);
   return result;
}

FakeMonitor::Regs
FakeMonitor::Backdoor(VM *vm, Regs in, uint32_t size)
{
   uint32_t *frame = SharedArea_GetRegs();
   frame[BD_EAX] = in.eax;
   frame[BD_ECX] = in.ecx;
   frame[BD_EDX] = in.edx;
   frame[BD_EBX] = in.ebx;
   uint32_t value = PortAccess(vm, BACKDOOR_PORT, size, IOSPACE_IN, 0);
   // Size 4 is set apart because shifting a 32-bit value by 32 is undefined; size 2 gives 0xFFFF.
   uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
   frame[BD_EAX] = (frame[BD_EAX] & ~mask) | (value & mask);
   return Regs{frame[BD_EAX], frame[BD_ECX], frame[BD_EDX], frame[BD_EBX]};
}

void
BoundaryTest::SetUp()
{
   // The clock, the memory and the power-on table must be in place before PowerOn, which uses
   // them.
   FakeClock::Install();
   guestMem.assign((size_t)FAKE_RAM_PAGES * 4096, 0);
   fixtureMemory = &guestMem;
   MainSetPowerOnTable(&powerOnTable);
   PowerOn(false);
   vm = VM_Current();
   ASSERT_NE(vm, nullptr);
}

void
BoundaryTest::TearDown()
{
   // There may be no machine left, for instance when power-on failed.
   if (VM_Current() != nullptr) {
      MainPowerOff(VM_Current(), false, false);
   }
   MainSetPowerOnTable(nullptr);
   Poll_SetDeviceHooks(nullptr);
   FakeClock::Uninstall();
   // The monitor is a member of the fixture and dies with it, so the static must not keep pointing
   // there.
   FakeMonitor::current = nullptr;
   MonitorLoop_SetDriver(nullptr);
}
