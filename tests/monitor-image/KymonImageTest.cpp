// The driver stand-in entering the carried monitor image: the header
// rules, the image's pages mapped at the monitor's linear addresses and
// shared with the placed copy, the refusals at request 201, and the
// linear addresses given back when the machine's descriptor closes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../images/ImagesTestSupport.h"
#include "core/Device.h"
#include "core/host/HostMem.h"
#include "core/host/Kymon.h"
#include "core/host/KymonImage.h"
#include "core/host/KymonStandIn.h"
#include "core/images/Loader.h"
#include "core/boundary/MonitorLoop.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

const uint32_t kBase = 0xFFE00000; // the default window
const uintptr_t kImage = kBase + KYMON_IMAGE_OFFSET;

int gFd = -1;

/* The start-up's host requests, all through the stand-in. */
uint32_t
StandInPage(VM *, const void *addr)
{
   return (uint32_t)Kymon_Request(gFd, IOCTLCMD_LOOKUP_MPN, reinterpret_cast<uintptr_t>(addr));
}
int
StandInInit(VM *, MonitorStartupRecord *rec)
{
   return Kymon_Request(gFd, IOCTLCMD_INIT_VM, reinterpret_cast<uintptr_t>(rec));
}
int
StandInLate(VM *)
{
   return Kymon_Request(gFd, IOCTLCMD_LATE_INIT, 0);
}
bool
Protect(VM *, void *addr, uint32_t size)
{
   return mprotect(addr, size, PROT_READ) == 0;
}
uint32_t
NoApic(VM *)
{
   return 0;
}
uint32_t
IoApic(VM *)
{
   return 0xFEC00000;
}
int
Kernel(int part)
{
   return part == 0 ? 6 : part == 1 ? 1 : 0;
}
bool
NoSmp(void)
{
   return false;
}
const MonitorHostOps kStandInOps = {StandInPage, StandInInit, StandInLate, Protect,
                                    NoApic,      IoApic,      Kernel,      NoSmp};

/* The shared area inside the address window, as the program has it, so
 * that the stand-in numbers its pages. */
void *
WindowMap(size_t size)
{
   return MapAnonMem(nullptr, (uint32_t)size, 0, HOST_MAP_SHARED);
}
void
WindowUnmap(void *base, size_t size)
{
   Host_UnmapMem(nullptr, base, (uint32_t)size);
}
const SharedAreaMapOps kWindowArea = {WindowMap, WindowUnmap};

/* True when nothing is mapped at [addr, addr + len). */
bool
Free(uintptr_t addr, size_t len)
{
   void *p = mmap(reinterpret_cast<void *>(addr), len, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
   if (p == MAP_FAILED) {
      return false;
   }
   munmap(p, len);
   return p == reinterpret_cast<void *>(addr);
}

class KymonImageTest : public ImagesTest {
protected:
   void
   SetUp() override
   {
      ImagesTest::SetUp();
      if (!Free(kImage, 0x100000)) {
         // The address sanitizer keeps this range for itself.
         GTEST_SKIP() << "the monitor's window is not free in this process";
      }
      KymonStandIn_SetStatsPath(Path("kymon-stats").c_str());
      gFd = KymonStandIn_Open();
      ASSERT_GE(gFd, 0) << Msg_GetPending();
      KymonImage_Install();
      Monitor_SetHostOps(&kStandInOps);
      SharedArea_SetMapOps(&kWindowArea);
      Config_SetLong(8, "memsize");
   }
   void
   TearDown() override
   {
      CloseDriver();
      for (VM *vm : machines_) {
         Device_PowerOffAll(vm);
         free(vm);
      }
      Monitor_SetHostOps(nullptr);
      SharedArea_SetMapOps(nullptr);
      KymonStandIn_SetMonitor(nullptr);
      KymonStandIn_SetStatsPath(nullptr);
      ImagesTest::TearDown();
   }
   void
   CloseDriver()
   {
      if (gFd >= 0) {
         KymonStandIn_Close(gFd);
         gFd = -1;
      }
   }
   VM *
   Machine()
   {
      VM *vm = (VM *)calloc(1, sizeof(VM));
      machines_.push_back(vm);
      vm->logFd = -1;
      vm->guestOS = GUEST_OS_LINUX;
      EXPECT_TRUE(MonitorLoop_PowerOn(vm));
      EXPECT_TRUE(SharedArea_PowerOn(vm));
      EXPECT_TRUE(PhysMem_PowerOn(vm));
      EXPECT_TRUE(Loader_PowerOn(vm));
      vm->misc->words[MISC_CONTROL_FLAGS] = 0x80;
      return vm;
   }
   // A copy of the built image, with its header's magic broken on request.
   std::string
   ImageCopy(const char *name, bool breakMagic)
   {
      std::vector<uint8_t> elf = ReadFile(OSTREL_VMM_ELF);
      EXPECT_FALSE(elf.empty());
      if (breakMagic) {
         int fd = open(OSTREL_VMM_ELF, O_RDONLY);
         LoaderSection text;
         EXPECT_TRUE(LoaderFindSection(fd, ".text", &text));
         close(fd);
         elf[text.fileOffset + 8] ^= 0xFF;
      }
      std::string path = Path(name);
      WriteFile(path, elf);
      return path;
   }
   void
   ExpectRefused(const char *reason)
   {
      VM *vm = Machine();
      EXPECT_FALSE(Monitor_PowerOn(vm));
      std::string said = Said();
      EXPECT_NE(said.find("monitor image cannot be used"), std::string::npos) << said;
      EXPECT_NE(said.find(reason), std::string::npos) << said;
      EXPECT_FALSE(KymonImage_Mapped());
      EXPECT_TRUE(Free(kImage, 4096));
      // Later requests run nothing.
      EXPECT_EQ(Kymon_Request(gFd, IOCTLCMD_LATE_INIT, 0), -1);
      EXPECT_EQ(Kymon_Request(gFd, IOCTLCMD_RUN_VM, 0), -1);
      EXPECT_TRUE(Posted("msg.kymon.noMonitor"));
   }
   // What the power-on said, for failure output.
   static std::string
   Said()
   {
      std::string out = Msg_GetPending();
      for (const PostedMsg &m : posts)
         out += " | " + m.key + ": " + m.text;
      return out;
   }
   std::vector<VM *> machines_;
};

TEST(KymonImageHeader, Rules)
{
   KymonImageHeader good = {};
   memcpy(good.magic, "OSTRELMN", 8);
   good.version = KYMON_IMAGE_HEADER_VERSION;
   good.windowBase = kBase;
   good.imageEnd = 0x180000;
   good.headerSize = KYMON_IMAGE_HEADER_SIZE;
   EXPECT_EQ(KymonImage_CheckHeader(&good, kBase, 0x200000), nullptr);
   // Linked for another window: it runs at its own addresses.
   EXPECT_EQ(KymonImage_CheckHeader(&good, 0xFFC00000u, 0x400000), nullptr);

   struct Case {
      const char *what;
      void (*spoil)(KymonImageHeader *);
      const char *reason;
   } cases[] = {
      {"magic", [](KymonImageHeader *h) { h->magic[7] = 'X'; }, "not a monitor image"},
      {"version", [](KymonImageHeader *h) { h->version = 2; }, "version"},
      {"header size", [](KymonImageHeader *h) { h->headerSize = 48; }, "version"},
      {"past 4 GB", [](KymonImageHeader *h) { h->windowBase = 0xFFF00000; }, "does not fit"},
      {"past the window", [](KymonImageHeader *h) { h->imageEnd = 0x201000; }, "does not fit"},
      {"no pages", [](KymonImageHeader *h) { h->imageEnd = 0x10000; }, "does not fit"},
      {"part of a page", [](KymonImageHeader *h) { h->imageEnd = 0x180800; }, "does not fit"},
   };
   for (const Case &c : cases) {
      KymonImageHeader h = good;
      c.spoil(&h);
      const char *why = KymonImage_CheckHeader(&h, kBase, 0x200000);
      ASSERT_NE(why, nullptr) << c.what;
      EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.what << ": " << why;
   }
}

TEST_F(KymonImageTest, EnteredAtTheMonitorsLinearAddresses)
{
   VM *vm = Machine();
   ASSERT_TRUE(Monitor_PowerOn(vm)) << Said();
   // Request 201 only held the addresses; the image is entered by 202.
   EXPECT_TRUE(KymonImage_Mapped());
   EXPECT_FALSE(Free(kImage, 4096));
   ASSERT_EQ(Kymon_Request(gFd, IOCTLCMD_LATE_INIT, 0), 0) << Msg_GetPending();

   const KymonImageHeader *h = reinterpret_cast<const KymonImageHeader *>(kImage);
   EXPECT_EQ(memcmp(h->magic, "OSTRELMN", 8), 0);
   EXPECT_EQ(h->windowBase, kBase);
   uint32_t slots = (h->imageEnd - KYMON_IMAGE_OFFSET) / 4096;
   ASSERT_GT(slots, 0u);
   int writable = 0;
   for (uint32_t i = 0; i < slots; i++) {
      uint32_t slot = MONITOR_IMAGE_SLOT + i;
      uint8_t *placed = vm->vmm->slotAddr[slot];
      uint8_t *linear = reinterpret_cast<uint8_t *>(kImage + (uintptr_t)i * 4096);
      ASSERT_NE(placed, nullptr) << slot;
      if ((vm->vmm->monitorPT[slot] & 2) == 0) {
         ASSERT_EQ(memcmp(placed, linear, 4096), 0) << slot;
         continue;
      }
      // Data pages are the placed pages themselves, not copies.
      writable++;
      uint8_t old = linear[4095];
      linear[4095] = (uint8_t)(old ^ 0x5A);
      EXPECT_EQ(placed[4095], (uint8_t)(old ^ 0x5A)) << slot;
      linear[4095] = old;
   }
   EXPECT_GT(writable, 0);

   // The image's run loop answers request 203 with a monitor call (its
   // first is the check of the shared layout).
   int32_t call = Kymon_Request(gFd, IOCTLCMD_RUN_VM, 0);
   EXPECT_GE(call, 300);
   EXPECT_LE(call, 354);

   CloseDriver();
   EXPECT_FALSE(KymonImage_Mapped());
   EXPECT_TRUE(Free(kImage, slots * 4096));
}

TEST_F(KymonImageTest, SeparateImageFileIsEnteredToo)
{
   Config_SetString(ImageCopy("vmm", false).c_str(), "old.monitorfile");
   VM *vm = Machine();
   ASSERT_TRUE(Monitor_PowerOn(vm)) << Said();
   EXPECT_EQ(Kymon_Request(gFd, IOCTLCMD_LATE_INIT, 0), 0) << Msg_GetPending();
}

// Each refusal happens at request 201, so the power-on fails with it.
TEST_F(KymonImageTest, AnotherWindowRunsTheImageAtItsOwnAddresses)
{
   /* The pages are placed in another window's slots; the image still runs
    * where it is linked. */
   Config_SetLong(1022, "monitor.pageDirIndex");
   VM *vm = Machine();
   ASSERT_TRUE(Monitor_PowerOn(vm)) << Said();
   ASSERT_EQ(Kymon_Request(gFd, IOCTLCMD_LATE_INIT, 0), 0) << Msg_GetPending();
   EXPECT_TRUE(KymonImage_Mapped());
   const KymonImageHeader *h = reinterpret_cast<const KymonImageHeader *>(kImage);
   EXPECT_EQ(memcmp(h->magic, "OSTRELMN", 8), 0);
   EXPECT_EQ(memcmp(vm->vmm->slotAddr[MONITOR_IMAGE_SLOT], h, 32), 0);
}

TEST_F(KymonImageTest, RefusedWithoutItsHeader)
{
   Config_SetString(ImageCopy("vmm-broken", true).c_str(), "old.monitorfile");
   ExpectRefused("not a monitor image");
}

TEST_F(KymonImageTest, RefusedWhenTheAddressesAreTaken)
{
   void *taken = mmap(reinterpret_cast<void *>(kImage + 0x8000), 4096, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
   ASSERT_EQ(taken, reinterpret_cast<void *>(kImage + 0x8000));
   ExpectRefused("addresses are in use");
   // Nothing of ours was unmapped on the way out.
   EXPECT_FALSE(Free(kImage + 0x8000, 4096));
   munmap(taken, 4096);
}

} // namespace
