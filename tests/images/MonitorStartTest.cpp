// Monitor start-up layouts, byte by byte: descriptors, the window, the
// cross page's monitor context, the world-switch code, the start-up
// record; and the monitor image placed page by page.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "ImagesTestSupport.h"
#include "core/images/Loader.h"
#include "core/boundary/MonitorLoop.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/PhysMem.h"
#include "core/Device.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

class MonitorStartTest : public ImagesTest {};

std::vector<uint8_t>
Bytes(const uint8_t *p, size_t n)
{
   return std::vector<uint8_t>(p, p + n);
}

// A page directory entry covers 4 MB, so entry 1022 starts at 1022 << 22 = 0xFF800000. The 2 MB
// window uses the upper half of that range: its first page is number 512 and its base is
// 0xFF800000 + 0x200000 = 0xFFA00000.
TEST_F(MonitorStartTest, Window)
{
   struct Case {
      uint32_t pde;
      bool fourMB;
      uint32_t base, mask, offset;
   } cases[] = {
      {1023, false, 0xFFE00000, 0x1FFFFF, 512},
      {1022, false, 0xFFA00000, 0x1FFFFF, 512},
      {1023, true, 0xFFC00000, 0x3FFFFF, 0},
      {1022, true, 0xFF800000, 0x3FFFFF, 0},
   };
   for (const Case &c : cases) {
      MonitorWindow w = MonitorComputeWindow(c.pde, c.fourMB);
      EXPECT_EQ(w.linearBase, c.base);
      EXPECT_EQ(w.sizeMask, c.mask);
      EXPECT_EQ(w.pageOffset, c.offset);
   }
}

// Descriptors scatter their base and limit. In the code entry the base bytes 00 00 E0 and FF give
// 0xFFE00000, and the limit 0x1FF counts 4 KB pages, so the segment spans 512 pages, or 2 MB. The
// privilege 1 variants differ by 0x20 in the access byte. The TSS base is 0xFFE0216C: window slot
// 2, which holds the cross page, plus offset 364, where the TSS lies in that page.
TEST_F(MonitorStartTest, DescriptorTableSelectors)
{
   MonitorWindow w = MonitorComputeWindow(1023, false);
   struct Case {
      uint16_t sel;
      std::vector<uint8_t> bytes;
   } cases[] = {
      {MONITOR_SEL_TSS, {0xE7, 0x00, 0x6C, 0x21, 0xE0, 0x89, 0x00, 0xFF}},
      {MONITOR_SEL_CODE, {0xFF, 0x01, 0x00, 0x00, 0xE0, 0x9A, 0xC0, 0xFF}},
      {MONITOR_SEL_DATA, {0xFF, 0x01, 0x00, 0x00, 0xE0, 0x92, 0xC0, 0xFF}},
      {MONITOR_SEL_DATA16, {0xFF, 0x01, 0x00, 0x00, 0xE0, 0x92, 0x80, 0xFF}},
      {MONITOR_SEL_CODE_PL1, {0xFF, 0x01, 0x00, 0x00, 0xE0, 0xBA, 0xC0, 0xFF}},
      {MONITOR_SEL_DATA_PL1, {0xFF, 0x01, 0x00, 0x00, 0xE0, 0xB2, 0xC0, 0xFF}},
      {MONITOR_SEL_FLAT_PL1, {0x00, 0xFE, 0x00, 0x00, 0x00, 0xB2, 0xCF, 0x00}},
      {MONITOR_SEL_CROSS, {0xFF, 0x0F, 0x00, 0x50, 0x34, 0x9A, 0x40, 0x12}},
   };
   std::vector<uint8_t> gdt(0x4000, 0);
   MonitorBuildDescriptors(gdt.data(), &w, 0x80);
   MonitorBuildCrossDescriptor(gdt.data(), 0x12345000);
   for (const Case &c : cases) {
      EXPECT_EQ(Bytes(&gdt[c.sel], 8), c.bytes) << std::hex << c.sel;
   }
   // Nothing else of the table is written.
   size_t written = 0;
   // The table began as zeros, so equal counts of nonzero bytes mean that no nonzero byte was
   // written outside the expected entries.
   for (uint8_t b : gdt)
      written += b != 0;
   size_t expected = 0;
   for (const Case &c : cases)
      for (uint8_t b : c.bytes)
         expected += b != 0;
   EXPECT_EQ(written, expected);

   // Without control-flag bit 7 the flat segment covers all 4 GB.
   MonitorWindow low = MonitorComputeWindow(1022, false);
   // The limit field is now 0xFFFFF pages. With bit 7 set it was 0xFFE00, the window base
   // 0xFFE00000 shifted right by 12.
   MonitorBuildDescriptors(gdt.data(), &low, 0);
   EXPECT_EQ(Bytes(&gdt[MONITOR_SEL_FLAT_PL1], 8),
             std::vector<uint8_t>({0xFF, 0xFF, 0x00, 0x00, 0x00, 0xB2, 0xCF, 0x00}));
   EXPECT_EQ(Bytes(&gdt[MONITOR_SEL_CODE], 8),
             std::vector<uint8_t>({0xFF, 0x01, 0x00, 0x00, 0xA0, 0x9A, 0xC0, 0xFF}));
   // A limit of 1 MB or less stays in bytes.
   uint8_t d[8];
   // 0xFFFFF is the largest limit that fits the 20-bit field directly, so the granularity bit
   // stays clear and byte 6 is 0x4F, not 0xCF.
   MonitorMakeDescriptor(d, 0x1000, 0xFFFFF, DESC_TYPE_DATA);
   EXPECT_EQ(Bytes(d, 8), std::vector<uint8_t>({0xFF, 0xFF, 0x00, 0x10, 0x00, 0x92, 0x4F, 0x00}));
}

TEST_F(MonitorStartTest, CrossPageMonitorContext)
{
   std::vector<uint8_t> page(4096, 0);
   CrossPage *cp = (CrossPage *)page.data();
   MonitorWindow w = MonitorComputeWindow(1023, false);
   MonitorFillContext(cp, &w, 0x1234);
   // MonitorFillContext is not given an entry address, so the test stores one itself.
   cp->monitorContext.entryEip = 0x10000;
   // Fields are read at literal offsets and not through CrossPage, so a change in the structure's
   // layout fails here.
   const uint8_t *p = page.data();
   // Addresses in the context are relative to the window, whose slots are 4 KB each. The stack
   // pointer 0x1FF0 is 16 bytes below the end of slot 1, and the GDTR base 0xFFE03000 is slot 3.
   // CR3 is the page number 0x1234 shifted left by 12. The I/O map base is relative to the TSS at
   // 364, so 104 leads to offset 468.
   struct Field {
      uint32_t off, size, value;
   } fields[] = {
      {332, 2, 0x3FFF},  {334, 4, 0xFFE03000}, // GDTR
      {348, 2, 0},       {350, 4, 0},          // IDTR
      {356, 2, 0x3F68},                        // TR
      {358, 4, 0x10000}, {362, 2, 0x3F70},     // entry
      {364, 4, 0},                             // link
      {368, 4, 0x1FF0},  {372, 4, 0x3F78},     {376, 4, 0x1FF0},    {380, 4, 0x3F78},
      {384, 4, 0x1FF0},  {388, 4, 0x3F78},     {392, 4, 0x1234000}, // CR3
      {396, 4, 0},       {400, 4, 0},                               // EIP, EFLAGS
      {404, 4, 0},       {408, 4, 0},          {412, 4, 0},         {416, 4, 0},
      {420, 4, 0x1FF0}, // ESP
      {424, 4, 0},       {428, 4, 0},          {432, 4, 0},         {436, 4, 0x3F78},
      {440, 4, 0x3F70},  {444, 4, 0x3F78},     {448, 4, 0x3F78},    {452, 4, 0},
      {456, 4, 0},       {460, 4, 0},          {464, 2, 0},         {466, 2, 104}, // I/O map base
   };
   for (const Field &f : fields) {
      uint32_t v = f.size == 2 ? Get16(p + f.off) : Get32(p + f.off);
      EXPECT_EQ(v, f.value) << "offset " << f.off;
   }
   // A set bit denies access to a port, so 128 bytes of 0xFF close the 1024 ports they cover. The
   // map ends at 364 + 104 + 128 = 596, and the bytes on either side of the context must stay
   // zero.
   for (uint32_t i = 468; i < 596; i++) {
      ASSERT_EQ(p[i], 0xFF) << i;
   }
   EXPECT_EQ(p[596], 0);
   EXPECT_EQ(p[331], 0);
}

TEST_F(MonitorStartTest, SwitchCode)
{
   uint8_t code[200];
   // The fill value lets the test see that byte 175, the first one past the code, is not written.
   memset(code, 0xEE, sizeof code);
   EXPECT_EQ(MonitorWriteSwitchCode(code), 175u);
   // The code saves EAX and EBX, loads an argument and stores the GDTR through it. The argument
   // sits at ESP + 16: 8 bytes for the two pushes and 8 for the return address and selector of a
   // far call.
   const uint8_t start[9] = {0x50, 0x53, 0x8B, 0x44, 0x24, 0x10, 0x0F, 0x01, 0x00};
   EXPECT_EQ(memcmp(code, start, 9), 0);
   EXPECT_EQ(code[175], 0xEE);
   // It ends in a far return, then padding.
   int lret = -1;
   // The loop keeps the last 0xCB it meets, because the same value may also occur inside an
   // earlier instruction.
   for (int i = 0; i < 175; i++)
      if (code[i] == 0xCB)
         lret = i;
   ASSERT_GT(lret, 100);
   // 0xCC is the one-byte breakpoint instruction, so running past the return would trap.
   for (int i = lret + 1; i < 175; i++)
      EXPECT_EQ(code[i], 0xCC);
}

TEST_F(MonitorStartTest, StartupRecord)
{
   MonitorStartupRecord rec;
   // Filling the record with 0xAB first exposes a word that MonitorFillStartupRecord leaves unset;
   // the ones expected to be 0 must really be written.
   memset(&rec, 0xAB, sizeof rec);
   MonitorFillStartupRecord(&rec, -1, 0x20001000, 0x2000B000);
   const uint8_t *p = (const uint8_t *)&rec;
   const uint32_t want[11] = {6026, 0, 0xFFFFFFFF, 0x20001000, 0x2000B000, 0, 0, 0, 0, 0, 0};
   for (int i = 0; i < 11; i++) {
      EXPECT_EQ(Get32(p + 4 * i), want[i]) << "word " << i;
   }
}

// The cases sit on both sides of each change: 2.0.29 gives 0 and 2.0.30 gives 32, 2.1.122 gives 0
// and 2.1.123 gives 33. From 2.3 on the mode is 35. A multiprocessor kernel adds 0x1000 from mode
// 33 up, so 2.1.130 gives 0x1021, but 2.0.36 stays at plain 32.
TEST_F(MonitorStartTest, HostApicModeByKernel)
{
   struct Case {
      int major, minor, patch;
      bool smp;
      uint32_t mode;
   } cases[] = {
      {2, 0, 29, false, 0},  {2, 0, 30, false, 32},    {2, 0, 36, true, 32},
      {2, 1, 122, false, 0}, {2, 1, 123, false, 33},   {2, 1, 130, true, 0x1021},
      {2, 2, 0, false, 34},  {2, 2, 19, true, 0x1022}, {2, 3, 5, false, 35},
      {2, 4, 20, false, 35}, {6, 1, 0, true, 0x1023},  {1, 2, 13, false, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(MonitorHostApicMode(c.major, c.minor, c.patch, c.smp), c.mode)
         << c.major << "." << c.minor << "." << c.patch;
   }
}

// Host operations that hand out machine page numbers in order.
std::map<const void *, uint32_t> gPages;
uint32_t gNextPage;
bool gProtected;

// An address keeps the number it was first given, so a test can ask again later to work out the
// page-table entry it expects. An address the monitor code never asked about gets a fresh number,
// which then fails the comparison.
uint32_t
FakePageNumber(VM *, const void *addr)
{
   auto it = gPages.find(addr);
   if (it != gPages.end())
      return it->second;
   return gPages[addr] = gNextPage++;
}
int
FakeInit(VM *, MonitorStartupRecord *)
{
   return 0;
}
int
FakeLate(VM *)
{
   return 0;
}
bool
FakeProtect(VM *, void *, uint32_t)
{
   gProtected = true;
   return true;
}
uint32_t
FakeApic(VM *)
{
   return 0;
}
int
FakeVersion(int part)
{
   return part == 0 ? 6 : 1;
}
bool
FakeSmp(void)
{
   return false;
}
const MonitorHostOps kFakeOps = {FakePageNumber, FakeInit, FakeLate,    FakeProtect,
                                 FakeApic,       FakeApic, FakeVersion, FakeSmp};

TEST_F(MonitorStartTest, ImagePlacedPageByPage)
{
   gPages.clear();
   gNextPage = 100;
   gProtected = false;
   Monitor_SetHostOps(&kFakeOps);
   VM *vm = NewVM();
   ASSERT_TRUE(Loader_PowerOn(vm));
   // Monitor_PowerOn is not run here, so the test sets up what MonitorLoadImage works with: the
   // window's page offset, the device, and the page-table pointer moved to the window's half of
   // the table.
   vm->misc->words[MISC_MONITOR_PAGE_OFFSET] = 512;
   VMMDevice *vmm = MonitorNewDevice(vm);
   ASSERT_NE(vmm, nullptr);
   vmm->monitorPT = vmm->monitorPTPage + 512;
   uint32_t entry = 0;
   ASSERT_TRUE(MonitorLoadImage(vm, &entry));
   EXPECT_EQ(entry, 0x10000u);
   EXPECT_TRUE(gProtected);

   // The linked image's sections, read straight from its file.
   int fd = open(OSTREL_VMM_ELF, O_RDONLY);
   ASSERT_GE(fd, 0);
   struct {
      const char *name;
      bool writable;
   } secs[] = {
      {".text", false},
      {".rodata", false},
      {".data", true},
   };
   for (const auto &s : secs) {
      SCOPED_TRACE(s.name);
      LoaderSection sec;
      ASSERT_TRUE(LoaderFindSection(fd, s.name, &sec));
      std::vector<uint8_t> want(sec.size);
      ASSERT_EQ(pread(fd, want.data(), want.size(), (off_t)sec.fileOffset), (ssize_t)want.size());
      // Section addresses are relative to the window, so 0x10000 belongs to slot 16.
      uint32_t slot = (uint32_t)(sec.addr / 4096);
      ASSERT_NE(vmm->slotAddr[slot], nullptr);
      // The whole section is compared from its first page's address, so its pages must be adjacent
      // in host memory and not merely in consecutive slots.
      EXPECT_EQ(memcmp(vmm->slotAddr[slot] + (sec.addr & 0xFFF), want.data(), want.size()), 0);
      uint32_t pte = vmm->monitorPT[slot];
      // Bit 0 marks a page present and bit 1 writable: 3 for data, 1 for code and constants. The
      // bits above 12 hold the machine page number.
      EXPECT_EQ(pte & 0xFFF, s.writable ? 3u : 1u);
      EXPECT_EQ(pte >> 12, FakePageNumber(vm, vmm->slotAddr[slot]));
   }
   LoaderSection bss;
   if (LoaderFindSection(fd, ".bss", &bss)) {
      uint32_t slot = (uint32_t)(bss.addr / 4096);
      ASSERT_NE(vmm->slotAddr[slot], nullptr);
      EXPECT_EQ(vmm->monitorPT[slot] & 3, 3u);
      EXPECT_EQ(vmm->slotAddr[slot][(bss.addr & 0xFFF)], 0);
   }
   close(fd);
   // Slots below the image stay empty.
   for (uint32_t slot = 0; slot < MONITOR_IMAGE_SLOT; slot++) {
      EXPECT_EQ(vmm->monitorPT[slot], 0u);
   }
   Monitor_SetHostOps(nullptr);
}

// 30 leaves a remainder of 2 when divided by 4. 516 is a multiple of 4, so it gets past the first
// rule and is stopped by the 512 MB limit alone.
TEST_F(MonitorStartTest, MemorySizeRules)
{
   Monitor_SetHostOps(&kFakeOps);
   struct Case {
      int mb;
      const char *key;
      const char *text;
   } cases[] = {
      {30, "msg.monitor_init.memSizeMod4", "Memory size 30 not a multiple of 4"},
      {516, "msg.monitor_init.memSizeTooLarge", "limited to 512 MB."},
   };
   for (const Case &c : cases) {
      posts.clear();
      Config_SetLong(c.mb, "memsize");
      VM *vm = NewVM();
      EXPECT_FALSE(Monitor_PowerOn(vm));
      EXPECT_TRUE(Posted(c.key, c.text)) << c.mb;
      ASSERT_NE(vm->vmm, nullptr); // the device is there to power off
   }
   Monitor_SetHostOps(nullptr);
}

TEST_F(MonitorStartTest, LateSetUpAddsItsDevice)
{
   VM *vm = NewVM();
   EXPECT_TRUE(VMMLate_PowerOn(vm));
   ASSERT_NE(vm->devices, nullptr);
   EXPECT_STREQ(vm->devices->name, "VMMLate");
}

} // namespace

namespace {

// A machine with the monitor loop, shared area, memory map and loader
// powered on, and a fake driver that answers request 201 like the
// stand-in: the driver's words and the cross page's host address.
MonitorStartupRecord gRecord;
uint32_t gIoApic;
int gKernelMajor, gKernelMinor;

int
FakeInitRecord(VM *vm, MonitorStartupRecord *rec)
{
   // Copied before the driver's words are filled in below, so gRecord shows the record as the
   // monitor handed it over.
   gRecord = *rec;
   for (int i = 0; i < 6; i++)
      rec->driver[i] = 10 + i;
   ((CrossPage *)vm->vmm->crossPage)->crossLinear = 0x2345B000;
   return 0;
}
uint32_t
FakeIoApic(VM *)
{
   return gIoApic;
}
int
FakeKernel(int part)
{
   return part == 0 ? gKernelMajor : part == 1 ? gKernelMinor : 0;
}
const MonitorHostOps kDriverOps = {FakePageNumber, FakeInitRecord, FakeLate,   FakeProtect,
                                   FakeApic,       FakeIoApic,     FakeKernel, FakeSmp};

class MonitorPowerOnTest : public ImagesTest {
protected:
   // What the power-on said, for failure output.
   static std::string
   Said()
   {
      std::string out = Msg_GetPending();
      for (const PostedMsg &m : posts)
         out += " | " + m.key + ": " + m.text;
      return out;
   }
   void
   SetUp() override
   {
      // The base set-up empties the configuration, so the memory size must be set after it.
      ImagesTest::SetUp();
      gPages.clear();
      gNextPage = 100;
      gIoApic = 0xFEC00000;
      gKernelMajor = 6;
      gKernelMinor = 1;
      Monitor_SetHostOps(&kDriverOps);
      Config_SetLong(8, "memsize");
   }
   void
   TearDown() override
   {
      // Machines are powered off while the fake driver is still installed. Some tests have already
      // powered theirs off, so doing it a second time must be harmless.
      for (VM *vm : machines_) {
         Device_PowerOffAll(vm);
         free(vm);
      }
      Monitor_SetHostOps(nullptr);
      ImagesTest::TearDown();
   }
   VM *
   Machine(int32_t guest = GUEST_OS_LINUX)
   {
      VM *vm = (VM *)calloc(1, sizeof(VM));
      // Listed before anything is powered on, so TearDown cleans up even after a step has failed.
      machines_.push_back(vm);
      vm->logFd = 7;
      vm->guestOS = guest;
      EXPECT_TRUE(MonitorLoop_PowerOn(vm));
      EXPECT_TRUE(SharedArea_PowerOn(vm));
      EXPECT_TRUE(PhysMem_PowerOn(vm));
      EXPECT_TRUE(Loader_PowerOn(vm));
      // The machine starts out zeroed, so misc is null until the power-on calls above have run.
      // Bit 0x80 is set here so that tests can see whether Monitor_PowerOn keeps or clears it.
      vm->misc->words[MISC_CONTROL_FLAGS] = 0x80;
      return vm;
   }
   std::vector<VM *> machines_;
};

TEST_F(MonitorPowerOnTest, DefaultAddressSpace)
{
   VM *vm = Machine();
   ASSERT_TRUE(Monitor_PowerOn(vm)) << Said();
   const uint32_t *w = vm->misc->words;
   EXPECT_EQ(w[MISC_MONITOR_LINEAR_BASE], 0xFFE00000u);
   EXPECT_EQ(w[MISC_MONITOR_SIZE_MASK], 0x1FFFFFu);
   EXPECT_EQ(w[MISC_MONITOR_PAGE_OFFSET], 512u);
   EXPECT_EQ(w[MISC_MONITOR_PDE_INDEX], 1023u);
   EXPECT_EQ(w[MISC_CONTROL_FLAGS], 0x80u);
   EXPECT_EQ(w[MISC_MAX_GDT], 4u);
   EXPECT_EQ(w[MISC_MAX_LDT], 0u); // linux
   EXPECT_EQ(w[MISC_HOST_APIC_MODE], 35u);
   EXPECT_EQ(w[MISC_IO_APIC], 0xFEC00000u);
   for (int i = 0; i < 6; i++)
      EXPECT_EQ(w[MISC_START_TIME + i], 10u + i);
   EXPECT_EQ(w[MISC_MHZ_ESTIMATE], 14u);

   EXPECT_EQ(gRecord.version, 6026u);
   EXPECT_EQ(gRecord.logFd, 7);
   EXPECT_EQ(gRecord.sharedArea, (uint32_t)(uintptr_t)SharedArea_GetBase());

   VMMDevice *vmm = vm->vmm;
   const uint8_t *cp = vmm->crossPage;
   EXPECT_EQ(Get32(cp), 6012u);
   EXPECT_EQ(memcmp(cp + 4, "\x50\x53\x8B\x44\x24\x10\x0F\x01\x00", 9), 0);
   EXPECT_EQ(Get32(cp + 358), 0x10000u); // the image's entry
   // Offset 392 is the CR3 field checked in CrossPageMonitorContext; it must name the page
   // directory.
   EXPECT_EQ(Get32(cp + 392), FakePageNumber(vm, vmm->pageDir) << 12);
   EXPECT_EQ(Get32(cp + 616), 0xFFE00000u);
   EXPECT_EQ(Get32(cp + 648), (uint32_t)(uintptr_t)SharedArea_GetBase());
   // The cross page mapped at its host address 0x2345B000.
   uint32_t crossPT = FakePageNumber(vm, vmm->crossPT);
   // An address splits into a directory index, 0x2345B000 >> 22 = 141, and a table index, 0x2345B
   // & 0x3FF = 91. Both levels are checked, together with the copies of the directory index and
   // entry that the cross page carries.
   EXPECT_EQ(Get32(cp + 608), 0x2345B000u >> 22);
   EXPECT_EQ(Get32(cp + 612), crossPT << 12 | 3);
   EXPECT_EQ(vmm->pageDir[0x2345B000u >> 22], crossPT << 12 | 3);
   EXPECT_EQ(vmm->crossPT[(0x2345B000u >> 12) & 0x3FF],
             FakePageNumber(vm, vmm->crossPage) << 12 | 3);
   // 0x67 is present, writable, user, accessed and dirty.
   EXPECT_EQ(vmm->pageDir[1023], FakePageNumber(vm, vmm->monitorPTPage) << 12 | 0x67);
   EXPECT_EQ(Bytes(vmm->gdt + MONITOR_SEL_CROSS, 8),
             std::vector<uint8_t>({0xFF, 0x0F, 0x00, 0xB0, 0x45, 0x9A, 0x40, 0x23}));
   EXPECT_EQ(Bytes(vmm->gdt + MONITOR_SEL_FLAT_PL1, 8),
             std::vector<uint8_t>({0x00, 0xFE, 0x00, 0x00, 0x00, 0xB2, 0xCF, 0x00}));

   // Slots of the monitor's own pages, writable.
   struct {
      uint32_t slot;
      const void *addr;
   } slots[] = {
      {1, vmm->stack},
      {2, vmm->crossPage},
      {3, vmm->gdt},
      {6, vmm->gdt + 0x3000},
      {7, vmm->fifth},
      {8, vmm->monitorPTPage},
      {9, vmm->pageDir},
      {10, vmm->area8k},
      {11, vmm->area8k + 0x1000},
      {12, SharedArea_GetBase()},
      {15, SharedArea_GetBase() + 0x3000},
   };
   for (const auto &s : slots) {
      EXPECT_EQ(vmm->monitorPT[s.slot], FakePageNumber(vm, s.addr) << 12 | 3) << s.slot;
   }
   // The monitor page-table pointer starts at the monitor's page offset.
   EXPECT_EQ(vmm->monitorPT, vmm->monitorPTPage + 512);
   EXPECT_EQ(vmm->monitorPT[16] & 0xFFF, 1u); // image code, read-only

   // Processor reset state.
   EXPECT_EQ(vm->vcpu->eip, 0xFFF0u);
   EXPECT_EQ(vm->vcpu->regs[2], 0x699u);
   EXPECT_EQ(vm->vcpu->eflags, 2u);
   EXPECT_EQ(vm->vcpu->cr0, 0x10u);
   EXPECT_EQ(vm->vcpu->dr6, 0xFFFF0FF0u);
   EXPECT_EQ(vm->vcpu->dr7, 0x400u);
   EXPECT_EQ(Get16(vm->vcpu->gdtr), 0xFFFF);
   EXPECT_EQ(Get16(vm->vcpu->idtr), 0xFFFF);
   // Guest memory: 8 MB at the start of the map.
   ASSERT_NE(vm->guestMemBase, nullptr);
   // Writing the last byte of the 8 MB faults unless the region is mapped to its full length.
   vm->guestMemBase[8 * 1024 * 1024 - 1] = 1;
   EXPECT_EQ(vm->guestMemBase, (uint8_t *)(uintptr_t)0x20000000);
   // Regions lie below 4 GB: the 32-bit words that name them hold their addresses.
   EXPECT_LT((uintptr_t)vm->guestMemBase + (8u << 20), 1ull << 32);
   EXPECT_LT((uintptr_t)vmm->crossPage, 1ull << 32);
   EXPECT_EQ(gRecord.crossPage, (uint32_t)(uintptr_t)vmm->crossPage);
}

// The guest system decides the window's size: 2 MB for Linux, and 4 MB for the other two, which
// also get 16 instead of 0 in MISC_MAX_LDT. Control bit 0x80, set by Machine, survives at
// directory entry 1023 and is cleared at 1022, where addresses above the window remain.
TEST_F(MonitorPowerOnTest, WindowChoices)
{
   struct Case {
      int32_t guest;
      int32_t pde; // -1: not configured
      uint32_t base, mask, flags;
   } cases[] = {
      {GUEST_OS_LINUX, 1022, 0xFFA00000, 0x1FFFFF, 0},
      {GUEST_OS_OS2, -1, 0xFFC00000, 0x3FFFFF, 0x80},
      {GUEST_OS_WIN2000, 1022, 0xFF800000, 0x3FFFFF, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.base);
      // Forgets the directory index of the previous round, so the case with -1 really runs
      // unconfigured. The library directory and memory size are lost with it and have to be set
      // again.
      Config_Exit();
      Config_SetString(dir_.c_str(), "libdir");
      Config_SetLong(8, "memsize");
      if (c.pde >= 0)
         Config_SetLong(c.pde, "monitor.pageDirIndex");
      VM *vm = Machine(c.guest);
      ASSERT_TRUE(Monitor_PowerOn(vm)) << Said();
      EXPECT_EQ(vm->misc->words[MISC_MONITOR_LINEAR_BASE], c.base);
      EXPECT_EQ(vm->misc->words[MISC_MONITOR_SIZE_MASK], c.mask);
      EXPECT_EQ(vm->misc->words[MISC_CONTROL_FLAGS] & 0x80, c.flags);
      EXPECT_EQ(vm->misc->words[MISC_MAX_LDT], c.guest == GUEST_OS_LINUX ? 0u : 16u);
      uint32_t pde = c.pde >= 0 ? (uint32_t)c.pde : 1023;
      EXPECT_EQ(vm->vmm->pageDir[pde] & 0xFFF, 0x67u);
      if (c.flags == 0) {
         // The flat privilege-1 data segment covers all 4 GB.
         EXPECT_EQ(Bytes(vm->vmm->gdt + MONITOR_SEL_FLAT_PL1, 8),
                   std::vector<uint8_t>({0xFF, 0xFF, 0x00, 0x00, 0x00, 0xB2, 0xCF, 0x00}));
      }
      // Guest memory sits at a fixed address, so this machine must release it before the next one
      // is powered on.
      Device_PowerOffAll(vm);
   }
}

TEST_F(MonitorPowerOnTest, CoreFileOfTheStartedMonitor)
{
   VM *vm = Machine();
   ASSERT_TRUE(Monitor_PowerOn(vm)) << Said();
   CrossPage *cp = (CrossPage *)vm->vmm->crossPage;
   // A value put into the live context shows that the core file takes its registers from there.
   cp->monitorContext.tss.eax = 0xCAFE;
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   Loader_MonitorCoreDump(vm);
   ASSERT_EQ(chdir(cwd), 0);
   std::vector<uint8_t> core = ReadFile(Path("ostrel-core"));
   ASSERT_EQ(core.size(), 4096u + 512u * 4096u); // slots 0 to 511 of the window
   EXPECT_EQ(Get32(&core[100]), 512u * 4096u);
   // Registers from the monitor context: EAX, ESP, EIP.
   const uint8_t *regs = &core[116 + 16 + 72];
   EXPECT_EQ(Get32(regs + 6 * 4), 0xCAFEu);
   EXPECT_EQ(Get32(regs + 10 * 4), 0x10000u);
   EXPECT_EQ(Get32(regs + 13 * 4), 0x1FF0u);
   // Page slot 2 is the cross page, slot 16 the image's first page.
   EXPECT_EQ(Get32(&core[4096 + 2 * 4096]), 6012u);
   EXPECT_EQ(memcmp(&core[4096 + 16 * 4096], vm->vmm->slotAddr[16], 4096), 0);
   for (int i = 0; i < 4096; i++)
      ASSERT_EQ(core[4096 + i], 0); // slot 0: unmapped
   // After the regions are unmapped there is nothing to dump.
   MonitorUnmapAll(&vm->vmm->dev);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   // The first dump's file must go, or the check below would find it and not a new one.
   unlink("ostrel-core");
   Loader_MonitorCoreDump(vm);
   EXPECT_NE(access("ostrel-core", F_OK), 0);
   ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(MonitorPowerOnTest, SystemVGuestMemory)
{
   Config_SetBool(TRUE, "memUseSHM");
   VM *vm = Machine();
   if (!Monitor_PowerOn(vm)) {
      // A host may not offer System V shared memory, so a failed power-on skips the test here.
      GTEST_SKIP() << "no System V shared memory here: " << Said();
   }
   ASSERT_NE(vm->vmm->shmHandle, nullptr);
   EXPECT_EQ(vm->guestMemBase, (uint8_t *)(uintptr_t)0x20000000);
   // As with ordinary memory, touching the last byte proves the segment is attached in full, at
   // the same address.
   vm->guestMemBase[(8u << 20) - 1] = 5;
   Device_PowerOffAll(vm);
   EXPECT_EQ(vm->vmm, nullptr);
}

TEST_F(MonitorPowerOnTest, LargestMemorySize)
{
   Config_SetLong(512, "memsize");
   VM *vm = Machine();
   ASSERT_TRUE(Monitor_PowerOn(vm)) << Said();
   // A megabyte holds 256 pages of 4 KB, so 512 MB is 131072 pages. This size is the limit itself
   // and must be accepted.
   EXPECT_EQ(PhysMem_GetRamPages(), 512u * 256u);
}

// An address with 1 in its low 12 bits raises a question, and the answer picks between the default
// address and giving up. 0xFEC0FC00 is not page-aligned either, but it is rounded down to
// 0xFEC0F000 without asking. Zero means there is no I/O APIC, and is accepted as it stands.
TEST_F(MonitorPowerOnTest, IoApicAddressCheck)
{
   struct Case {
      uint32_t reported;
      int hint;
      bool ok;
      uint32_t word;
   } cases[] = {
      {0xFEC00000, 0, true, 0xFEC00000},
      {0xFEC0FC00, 0, true, 0xFEC0F000},
      {0xFEC00001, 0, true, 0xFEC00000}, // asked: OK uses the default
      {0xFEC00001, 1, false, 0},         // asked: Cancel
      {0, 0, true, 0},                   // none
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.reported);
      gIoApic = c.reported;
      hintAnswer = c.hint;
      hintsAsked = 0;
      VM *vm = Machine();
      EXPECT_EQ(Monitor_PowerOn(vm), c.ok);
      EXPECT_EQ(hintsAsked, (c.reported & 0xFFF) == 1 ? 1 : 0);
      if (c.ok) {
         EXPECT_EQ(vm->misc->words[MISC_IO_APIC], c.word);
      }
      Device_PowerOffAll(vm);
   }
}

TEST_F(MonitorPowerOnTest, OldKernelIsRefused)
{
   // Everything but the kernel version matches DefaultAddressSpace, which succeeds, so version 1.2
   // alone accounts for the refusal.
   gKernelMajor = 1;
   gKernelMinor = 2;
   VM *vm = Machine();
   EXPECT_FALSE(Monitor_PowerOn(vm));
   EXPECT_TRUE(
      Posted("msg.moninit.kernelVersion", "This version of the Linux kernel is not supported."));
}

} // namespace
