// The low address window, mappings inside it, and host memory figures.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "HostTestSupport.h"
#include "core/host/HostLinux.h"
#include "core/host/HostMem.h"
#include "lib/config/Config.h"

namespace {

// Maps, touches and unmaps real memory through the host layer and checks where regions land and
// how the ram file backs them. Mapping enters a region in the table behind HostWindow_Count and
// HostWindow_Get, and Host_UnmapMem takes it out again. A region left behind would keep its
// address taken for the tests that follow, so each test unmaps what it maps. The remaining tests
// check memory-size arithmetic, mostly on fixed inputs.
class HostMemTest : public HostTest {};

// Walks the region table by index and stops at the first region that is not wholly inside the
// window. An empty table counts as success.
bool
AllRegionsInWindow(void)
{
   for (int i = 0; i < HostWindow_Count(); i++) {
      uintptr_t start;
      uint64_t size;
      EXPECT_TRUE(HostWindow_Get(i, &start, &size));
      if (!HostWindow_Contains(reinterpret_cast<void *>(start), size)) {
         return false;
      }
   }
   return true;
}

TEST_F(HostMemTest, EveryMappingLiesInsideTheLowWindow)
{
   ASSERT_TRUE(HostWindow_Reserve());
   VM vm = {};
   HostDevice host = {};
   char tmpl[64];
   snprintf(tmpl, sizeof tmpl, "%s/ramXXXXXX", dir_.c_str());
   host.ramFd = mkstemp(tmpl);
   ASSERT_GT(host.ramFd, 0);
   // The name goes at once, but the open descriptor keeps the file usable until it is closed.
   unlink(tmpl);
   vm.host = &host;

   // Guest memory at its fixed address, then regions without a hint.
   void *guest = MapAnonMem(&vm, 8 << 20, HOST_WINDOW_BASE, 0);
   ASSERT_EQ(reinterpret_cast<uintptr_t>(guest), (uintptr_t)HOST_WINDOW_BASE);
   void *small = MapAnonMem(&vm, 100, 0, 0);
   void *shared = MapAnonMem(&vm, 16384, 0, HOST_MAP_LOCK);
   ASSERT_NE(small, nullptr);
   ASSERT_NE(shared, nullptr);
   // A hint that is already taken moves the region elsewhere, still inside.
   void *clash = MapAnonMem(&vm, 4096, HOST_WINDOW_BASE, 0);
   ASSERT_NE(clash, nullptr);
   EXPECT_NE(clash, guest);
   // A hint outside the window is not followed.
   void *outside = MapAnonMem(&vm, 4096, 0x7f0000000000ull, 0);
   ASSERT_NE(outside, nullptr);

   int fileFd = open("/proc/self/exe", O_RDONLY);
   ASSERT_GE(fileFd, 0);
   void *file = MapFileMem(&vm, 4096, 0, 0, fileFd, 0);
   ASSERT_NE(file, nullptr);
   EXPECT_EQ(memcmp(file, "\177ELF", 4), 0);
   close(fileFd);

   for (void *p : {guest, small, shared, clash, outside, file}) {
      EXPECT_TRUE(HostWindow_Contains(p, 4096)) << p;
      EXPECT_LT(reinterpret_cast<uintptr_t>(p), 0x100000000ull);
   }
   EXPECT_TRUE(AllRegionsInWindow());

   // The ram file backs the anonymous regions one after the other.
   EXPECT_EQ(HostWindow_RamOffset(guest), 0);
   EXPECT_EQ(HostWindow_RamOffset(static_cast<uint8_t *>(guest) + 8192), 8192);
   EXPECT_EQ(HostWindow_RamOffset(small), 8 << 20);
   EXPECT_EQ(HostWindow_RamOffset(file), -1);
   // Sizes are rounded up to whole pages, so the 100-byte region takes 4096: 8388608 + 4096 +
   // 16384 + 4096 + 4096 = 8417280. The file mapping adds nothing.
   EXPECT_EQ(host.ramOffset, (uint64_t)(8 << 20) + 4096 + 16384 + 4096 + 4096);
   // Reading this byte back through the descriptor shows that the mapping is shared with the file
   // and is not a private copy.
   static_cast<uint8_t *>(guest)[4096] = 0x5A;
   uint8_t back;
   ASSERT_EQ(pread(host.ramFd, &back, 1, 4096), 1);
   EXPECT_EQ(back, 0x5A);

   int before = HostWindow_Count();
   for (void *p : {guest, small, shared, clash, outside, file}) {
      // The small region was asked for as 100 bytes but is released as the full page it takes up.
      Host_UnmapMem(&vm, p, p == guest ? 8 << 20 : p == shared ? 16384 : 4096);
   }
   EXPECT_EQ(HostWindow_Count(), before - 6);
   // The freed guest range is handed out again.
   void *again = MapAnonMem(&vm, 4096, HOST_WINDOW_BASE, 0);
   EXPECT_EQ(again, guest);
   Host_UnmapMem(&vm, again, 4096);
   Host_CloseRamFile(&host);
   EXPECT_EQ(host.ramFd, 0);
}

TEST_F(HostMemTest, SharedMemorySegmentsAreConsecutiveInTheWindow)
{
   // Tries a single page first, so that a host without these segments skips the test instead of
   // failing it.
   int probe = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0700);
   if (probe < 0) {
      GTEST_SKIP() << "no System V shared memory here";
   }
   // A segment outlives its process unless it is removed, so the probe is deleted at once.
   shmctl(probe, IPC_RMID, nullptr);
   int *handle = nullptr;
   uint32_t size = HOST_SHM_SEGMENT + 8192; // two segments, the second short
   uint8_t *p = static_cast<uint8_t *>(Host_AllocShm(&handle, size, HOST_WINDOW_BASE));
   ASSERT_NE(p, nullptr) << Msg_GetPending();
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(p), (uintptr_t)HOST_WINDOW_BASE);
   EXPECT_NE(handle[0], -1);
   EXPECT_NE(handle[1], -1);
   // The handle array ends with -1: two segments give two ids and then the end mark.
   EXPECT_EQ(handle[2], -1);
   p[0] = 1;
   p[size - 1] = 2; // both segments are attached
   EXPECT_TRUE(AllRegionsInWindow());
   int first = handle[0];
   Host_FreeShm(handle, p);
   EXPECT_EQ(shmctl(first, IPC_STAT, nullptr), -1); // removed
}

TEST_F(HostMemTest, TouchAndLockWithoutDriverOnlyTouch)
{
   // This VM has no host device, hence no driver descriptor and no ram file.
   VM vm = {};
   uint8_t *p = static_cast<uint8_t *>(MapAnonMem(&vm, 8192, 0, 0));
   ASSERT_NE(p, nullptr);
   p[4096] = 7;
   EXPECT_EQ(Host_TouchPage(&vm, p + 4096, false), 7);
   EXPECT_EQ(Host_TouchPage(&vm, p + 4096, true), 0);
   EXPECT_EQ(p[4096], 7); // a write touch stores the byte back unchanged
   EXPECT_EQ(Host_LockPage(&vm, p), 0);
   EXPECT_EQ(Host_UnlockPage(&vm, p), 0);
   EXPECT_EQ(Host_WriteProtect(&vm, p, 8192), 0);
   EXPECT_EQ(Host_TouchPage(&vm, p + 4096, false), 7); // still readable
   Host_UnmapMem(&vm, p, 8192);
}

TEST(HostMemInfo, MeminfoKilobyteLines)
{
   // Figures in kB become 4096-byte pages by dividing by 4: 16384000 kB gives 4096000 pages.
   // MemAvailable wins over MemFree when both are there, so the first case expects 8192000 / 4 =
   // 2048000 and not 250. Text without either line must set both results to 0, as info starts out
   // uninitialized.
   struct Case {
      const char *text;
      uint64_t total, free;
   } cases[] = {
      {"MemTotal:       16384000 kB\nMemFree:  1000 kB\nMemAvailable:   8192000 kB\n", 4096000,
       2048000},
      // Old kernels without MemAvailable: the free figure.
      {"MemTotal: 65536 kB\nMemFree: 4096 kB\nBuffers: 10 kB\n", 16384, 1024},
      // A 64 GB host does not overflow.
      {"MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n", 16777216, 8388608},
      {"garbage\n", 0, 0},
   };
   for (const Case &c : cases) {
      HostMemInfo info;
      HostParseMemInfo(c.text, &info);
      EXPECT_EQ(info.totalPages, c.total) << c.text;
      EXPECT_EQ(info.freePages, c.free) << c.text;
   }
   HostMemInfo real;
   Host_GetMemInfo(&real);
   EXPECT_GT(real.totalPages, 0u);
   EXPECT_LE(real.freePages, real.totalPages);
}

TEST(HostMemInfo, RoundMemSize)
{
   // Sizes round up, in steps of 8 for the cases below 128 and of 32 above it: 100 becomes 104,
   // 130 becomes 160. Zero stays zero.
   struct Case {
      uint32_t in, out;
   } cases[] = {{100, 104}, {130, 160}, {127, 128}, {128, 128}, {8, 8}, {1, 8}, {0, 0}};
   for (const Case &c : cases) {
      uint32_t mb = c.in;
      Host_RoundMemSize(&mb);
      EXPECT_EQ(mb, c.out) << c.in;
   }
}

TEST_F(HostMemTest, MemLimitsByHostSize)
{
   struct Case {
      uint32_t host, min, rec, max;
   } cases[] = {{64, 32, 32, 32}, {32, 16, 20, 24}, {24, 0, 0, 0}, {256, 32, 128, 204}};
   for (const Case &c : cases) {
      uint32_t min, max, rec;
      // The call takes the maximum before the recommended size, while the table lists the
      // recommended size first.
      HostMemLimitsFor(c.host, &min, &max, &rec);
      EXPECT_EQ(min, c.min) << c.host;
      EXPECT_EQ(rec, c.rec) << c.host;
      EXPECT_EQ(max, c.max) << c.host;
   }
   // "hostMem" replaces the measured size; set minimum and maximum stay.
   Config_SetLong(64, "hostMem");
   // A 64 MB host alone would give 32 for all three. The configured 40 replaces the minimum and is
   // not cut down to the maximum of 32.
   Config_SetLong(40, "minMemSize");
   uint32_t min, max, rec;
   Host_GetMemLimits(&min, &max, &rec);
   EXPECT_EQ(min, 40u);
   EXPECT_EQ(rec, 32u);
   EXPECT_EQ(max, 32u);
}

} // namespace
