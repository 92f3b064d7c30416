// Driver requests through the user-level stand-in.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "core/host/HostLinux.h"
#include "core/host/HostMem.h"
#include "core/host/Kymon.h"
#include "core/host/KymonStandIn.h"
#include "core/boundary/MonitorLoop.h"

namespace {

class KymonTest : public HostTest {
protected:
   void
   TearDown() override
   {
      for (int fd : fds_) {
         KymonStandIn_Close(fd);
      }
      // The monitor is set for the whole process, so it must not stay registered for the next
      // test.
      KymonStandIn_SetMonitor(nullptr);
      HostTest::TearDown();
   }
   int
   Open()
   {
      int fd = KymonStandIn_Open();
      EXPECT_GE(fd, 0) << Msg_GetPending();
      fds_.push_back(fd);
      return fd;
   }
   // Drops the descriptor from fds_ as well; otherwise TearDown would close the same number a
   // second time.
   void
   Close(int fd)
   {
      KymonStandIn_Close(fd);
      fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
   }
   std::vector<int> fds_;
};

// numVMs works both ways: it goes in as the number of rows the caller has room for and comes back
// as the number of machines.
KymonMemStats
Stats(int fd)
{
   KymonMemStats s = {};
   s.numVMs = KYMON_MAX_VMS;
   EXPECT_EQ(Kymon_Request(fd, IOCTLCMD_GET_MEM_STATS, reinterpret_cast<uintptr_t>(&s)), 0);
   return s;
}

void
SetState(int fd, KymonMemState st)
{
   EXPECT_EQ(Kymon_Request(fd, IOCTLCMD_SET_MEM_WAIT, reinterpret_cast<uintptr_t>(&st)), 0);
}

TEST_F(KymonTest, TwoMachinesShareTheBookkeeping)
{
   int a = Open();
   int b = Open();
   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_COUNT_VMS, 0), 2);
   uint32_t limit = 5000;
   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_SET_MAX_LOCKED_PAGES, reinterpret_cast<uintptr_t>(&limit)),
             0);
   // The limit was set through a and is read through b, as there is one limit for all machines.
   EXPECT_EQ(Kymon_Request(b, IOCTLCMD_GET_LOCKED_PAGES, 0), 5000);

   // A word of -1 leaves that word of the row as it is, so words 2, 4, 6 and 7 are set here.
   SetState(a, {{-1, -1, 8192, -1, 3000, -1, 1, 1}});
   SetState(b, {{77, 123, 4096, 456, 1500, 9, 0, 0}}); // words 1 and 3 are the driver's
   SetState(a, {{-1, -1, -1, -1, -1, -1, -1, -1}});    // all -1 changes nothing

   KymonMemStats sa = Stats(a), sb = Stats(b);
   EXPECT_EQ(sa.numVMs, 2u);
   EXPECT_EQ(sa.maxLockedPages, 5000u);
   EXPECT_NE(sa.selfIndex, sb.selfIndex);
   const uint32_t *ra = sa.rows[sa.selfIndex];
   // Row order is the same for both callers, so b's own index also finds its row in a's copy.
   const uint32_t *rb = sa.rows[sb.selfIndex];
   EXPECT_EQ(ra[2], 8192u);
   EXPECT_EQ(ra[4], 3000u);
   EXPECT_EQ(ra[6], 1u);
   EXPECT_EQ(rb[0], 77u);
   EXPECT_EQ(rb[2], 4096u);
   EXPECT_EQ(rb[3], 0u); // nothing locked yet
   EXPECT_EQ(rb[5], 9u);

   // A smaller capacity gets fewer rows but the full count.
   KymonMemStats one = {};
   one.numVMs = 1;
   ASSERT_EQ(Kymon_Request(a, IOCTLCMD_GET_MEM_STATS, reinterpret_cast<uintptr_t>(&one)), 0);
   EXPECT_EQ(one.numVMs, 2u);
   // With room for one row the second stays as zeroed above, though two machines are counted.
   EXPECT_EQ(one.rows[1][2], 0u);

   Close(b);
   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_COUNT_VMS, 0), 1);
   EXPECT_EQ(Stats(a).numVMs, 1u);
}

TEST_F(KymonTest, AnotherProcessSeesTheMachinesAndItsForkedChildKeepsTheRow)
{
   int a = Open();
   pid_t pid = fork();
   if (pid == 0) {
      // A new machine in another process, and an inherited copy closed.
      int own = KymonStandIn_Open();
      int n = Kymon_Request(own, IOCTLCMD_COUNT_VMS, 0);
      // Announces the inherited copy as a forked child's, so that closing it does not remove the
      // parent's row.
      Kymon_Request(a, IOCTLCMD_FORKED_CHILD, 0);
      KymonStandIn_Close(a);
      // A failed gtest check in the child would not reach the parent, so the result travels in the
      // exit status. The count of 2 is the parent's machine and the child's own.
      _exit(own >= 0 && n == 2 ? 0 : 1);
   }
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   // The child's machine is gone with it; ours stays.
   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_COUNT_VMS, 0), 1);
}

TEST_F(KymonTest, TwoProcessesLockingAtOnceStayWithinTheLimit)
{
   VM vm = {};
   // Mapped before the fork so that both processes have it. Each then tries 200 of the 400 pages,
   // the child the upper half.
   uint8_t *mem = static_cast<uint8_t *>(MapAnonMem(&vm, 400 * 4096, 0, 0));
   ASSERT_NE(mem, nullptr);
   int a = Open();
   uint32_t limit = 300;
   Kymon_Request(a, IOCTLCMD_SET_MAX_LOCKED_PAGES, reinterpret_cast<uintptr_t>(&limit));
   // Counts the successful locks: the request returns a positive page number, or 0 once the limit
   // is reached.
   auto lockAll = [&](int fd, uint8_t *base) {
      int n = 0;
      for (int i = 0; i < 200; i++) {
         n +=
            Kymon_Request(fd, IOCTLCMD_LOCK_PAGE, reinterpret_cast<uintptr_t>(base + i * 4096)) > 0;
      }
      return n;
   };
   // The child opens its descriptor first and then blocks on this pipe until the parent writes a
   // byte, so both loops start at about the same time.
   int ready[2];
   ASSERT_EQ(pipe(ready), 0);
   pid_t pid = fork();
   if (pid == 0) {
      int own = KymonStandIn_Open();
      char c;
      if (read(ready[0], &c, 1) != 1) {
         _exit(255);
      }
      int n = lockAll(own, mem + 200 * 4096);
      KymonMemStats s = Stats(own);
      // The count is at most 200 and so fits into the 8-bit exit status, which leaves 255 free to
      // signal an error. It must also agree with word 3 of the child's row, its locked pages.
      _exit(n == (int)s.rows[s.selfIndex][3] ? n : 255); // holds its pages until it exits
   }
   ASSERT_EQ(write(ready[1], "g", 1), 1);
   int mine = lockAll(a, mem);
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   int theirs = WEXITSTATUS(status);
   ASSERT_NE(theirs, 255);
   EXPECT_EQ(mine + theirs, 300);
   close(ready[0]);
   close(ready[1]);
   Host_UnmapMem(&vm, mem, 400 * 4096);
}

TEST_F(KymonTest, ASlaveWakeDescriptorIsNoMachine)
{
   int a = Open();
   int wake = Open();
   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_COUNT_VMS, 0), 2);
   // Until it registers as a slave, the wake descriptor counts as a machine like any other.
   EXPECT_EQ(Kymon_Request(wake, IOCTLCMD_REGISTER_SLAVE, 0), 0);
   EXPECT_EQ(Kymon_Request(wake, IOCTLCMD_SLAVE_WAKE, 0), 0);
   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_COUNT_VMS, 0), 1);
}

TEST_F(KymonTest, PagesLockAgainstTheSharedLimit)
{
   VM vm = {};
   HostDevice host = {};
   char tmpl[64];
   snprintf(tmpl, sizeof tmpl, "%s/ramXXXXXX", dir_.c_str());
   host.ramFd = mkstemp(tmpl);
   unlink(tmpl);
   vm.host = &host;
   // These four pages come first in the ram file and get the numbers 1 to 4; the page mapped next
   // lies at offset 16384 and gets 16384 / 4096 + 1 = 5.
   uint8_t *mem = static_cast<uint8_t *>(MapAnonMem(&vm, 4 * 4096, 0, 0));
   ASSERT_NE(mem, nullptr);
   uint8_t *more = static_cast<uint8_t *>(MapAnonMem(&vm, 4096, 0, 0));

   int a = Open();
   int b = Open();
   uint32_t limit = 3;
   Kymon_Request(a, IOCTLCMD_SET_MAX_LOCKED_PAGES, reinterpret_cast<uintptr_t>(&limit));
   auto lock = [](int fd, void *p) {
      return Kymon_Request(fd, IOCTLCMD_LOCK_PAGE, reinterpret_cast<uintptr_t>(p));
   };
   // Machine page number = page index in the guest-memory file + 1.
   EXPECT_EQ(lock(a, mem), 1);
   // The address need not be page-aligned: 12 bytes into the second page still gives page 2.
   EXPECT_EQ(lock(a, mem + 4096 + 12), 2);
   EXPECT_EQ(lock(a, mem + 4096), 2); // locking twice counts once
   EXPECT_EQ(lock(b, more), 5);
   // Two pages of a and one of b make up the limit of 3, so the request returns 0.
   EXPECT_EQ(lock(b, mem + 2 * 4096), 0); // the limit is for all machines
   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_LOOKUP_MPN, reinterpret_cast<uintptr_t>(mem + 4096)), 2);
   KymonMemStats s = Stats(a);
   EXPECT_EQ(s.usedPages, 3u);
   EXPECT_EQ(s.rows[s.selfIndex][3], 2u);

   EXPECT_EQ(Kymon_Request(a, IOCTLCMD_UNLOCK_PAGE, reinterpret_cast<uintptr_t>(mem)), 0);
   // The second unlock fails because the page is no longer locked.
   EXPECT_NE(Kymon_Request(a, IOCTLCMD_UNLOCK_PAGE, reinterpret_cast<uintptr_t>(mem)), 0);
   // The page that a gave up makes room under the limit for this one.
   EXPECT_EQ(lock(b, mem + 2 * 4096), 3);
   // Addresses outside the window have no 32-bit page number.
   int outside = 0;
   EXPECT_EQ(lock(a, &outside), -1);

   // Through the host layer: touch, then lock; unlock reports nothing.
   host.driverFd = a;
   // a still holds this page; unlocking it leaves room for the lock that follows.
   EXPECT_EQ(Host_UnlockPage(&vm, mem + 4096), 0);
   EXPECT_EQ(Host_LockPage(&vm, mem + 4096), 0);
   EXPECT_EQ(Host_LookupMPN(&vm, mem + 4096), 2u);
   EXPECT_FALSE(Msg_Present());
   Host_UnmapMem(&vm, mem, 4 * 4096);
   Host_UnmapMem(&vm, more, 4096);
   Host_CloseRamFile(&host);
}

TEST_F(KymonTest, NumVMsAsksTheDriverOnce)
{
   VM vm = {};
   HostDevice host = {};
   host.driverFd = Open();
   vm.host = &host;
   Open();
   HostNumVMsReset();
   // The counter is compared with its earlier value, as it may already include requests from
   // before.
   uint32_t before = Kymon_RequestCount(IOCTLCMD_COUNT_VMS);
   EXPECT_EQ(Host_NumVMs(&vm), 2);
   Open();
   EXPECT_EQ(Host_NumVMs(&vm), 2); // cached, though a third machine came
   EXPECT_EQ(Kymon_RequestCount(IOCTLCMD_COUNT_VMS), before + 1);
   HostNumVMsReset();
}

TEST_F(KymonTest, RunRequestsWithoutAMonitorFailClearly)
{
   VM vm = {};
   HostDevice host = {};
   host.driverFd = Open();
   vm.host = &host;
   KymonStandIn_SetMonitor(nullptr);
   EXPECT_EQ(MonitorLoop_GetDriver(), nullptr);
   uint32_t record[STARTUP_WORDS] = {STARTUP_VERSION};
   EXPECT_NE(Host_InitVM(&vm, record), 0);
   EXPECT_NE(std::string(Msg_GetPending()).find("monitor is not available"), std::string::npos);
   // Cleared so that the next check can only see a message from Host_RunVM.
   Msg_Reset();
   EXPECT_EQ(Host_RunVM(&vm), -1);
   EXPECT_TRUE(Msg_Present());
   Msg_Reset();
   EXPECT_EQ(Host_LateInit(&vm), 0);
   // Host facts the monitor start-up relies on.
   EXPECT_EQ(Host_GetIOAPICBase(&vm) & ~0xFC00u, 0xFEC00000u);
   EXPECT_EQ(Kymon_Request(host.driverFd, IOCTLCMD_IS_MP_SAFE, 0) & 0xFF, 1);
}

// The fake monitor consists of plain functions, so it passes its findings to the test through
// these globals.
int32_t monitorCalls;
uint32_t seenMHz;
uint32_t lockedMPN;

// Notes the speed found in the record and locks the page at the window base through the driver's
// services, so a test must map that page first.
int32_t
FakeInit(uint32_t *record, const KymonServices *svc)
{
   seenMHz = record[STARTUP_MHZ];
   lockedMPN = svc->lockPage(HOST_WINDOW_BASE);
   return record[0] == STARTUP_VERSION ? 0 : -1;
}

// Returns 301 on the first call after a reset and 302 on the second, which shows how often the
// monitor was entered.
int32_t
FakeRun(void)
{
   return 300 + ++monitorCalls;
}

const MonitorEntryOps fakeMonitor = {FakeInit, nullptr, FakeRun, nullptr};

TEST_F(KymonTest, ARegisteredMonitorAnswersInitAndRun)
{
   VM vm = {};
   HostDevice host = {};
   host.driverFd = Open();
   vm.host = &host;
   void *guest = MapAnonMem(&vm, 4096, HOST_WINDOW_BASE, 0);
   ASSERT_EQ(guest, reinterpret_cast<void *>((uintptr_t)HOST_WINDOW_BASE));
   KymonStandIn_SetMonitor(&fakeMonitor);
   ASSERT_EQ(MonitorLoop_GetDriver(), Kymon_LoopOps());
   uint32_t record[STARTUP_WORDS] = {STARTUP_VERSION};
   EXPECT_EQ(Host_InitVM(&vm, record), 0);
   EXPECT_GT(record[STARTUP_MHZ], 0u); // the stand-in answers the speed
   EXPECT_EQ(seenMHz, record[STARTUP_MHZ]);
   EXPECT_NE(lockedMPN, 0u);
   monitorCalls = 0;
   EXPECT_EQ(Host_RunVM(&vm), 301);
   // The second run goes through the loop operations and not the host layer, and reaches the same
   // monitor: the count moves on to 302.
   EXPECT_EQ(MonitorLoop_GetDriver()->runVM(&vm), 302);
   Host_UnmapMem(&vm, guest, 4096);
}

} // namespace
