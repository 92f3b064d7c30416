/*
 * ChipsetTest.cpp --
 *
 *    PCI configuration space of bus 0, partial accesses, slot allocation,
 *    PAM shadow copies, SMI raising and the checkpoint group.
 */
#include <cstring>
#include <vector>

#include "DeviceHarness.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "devices/platform/Chipset.h"

namespace {

// Builds the dword for port 0xCF8: bit 31 enables, then bus, device, function and register.
// Nothing is masked, so a dev above 31 would spill into the bus field. Addr(0, 7, 0, 0xA0) gives
// 0x800038A0.
uint32_t
Addr(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg)
{
   return 0x80000000u | bus << 16 | dev << 11 | fn << 8 | reg;
}

/* A function that records what it was asked and answers a fixed id. */
struct FakeFunction {
   explicit FakeFunction(uint32_t i) : id(i) {}
   uint32_t id;
   uint32_t reg30 = 0x11223344;
   struct Access {
      uint32_t addr, size, flags, value;
   };
   std::vector<Access> log;
};

// Works on the whole dword whatever size is asked: addr & 0xFC turns 0x31 into 0x30, and nothing
// is shifted to a byte lane. Writes to registers other than 0x30 are dropped but still logged.
// data must point to a FakeFunction.
void
FakeConfig(VM *, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value, void *data)
{
   FakeFunction *f = static_cast<FakeFunction *>(data);
   uint32_t reg = addr & 0xFC;
   if (flags & PCI_CONFIG_READ) {
      *value = reg == 0 ? f->id : reg == 0x30 ? f->reg30 : 0;
   } else if (reg == 0x30) {
      f->reg30 = *value;
   }
   f->log.push_back({addr, size, flags, *value});
}

// Runs each test against a freshly powered-on chipset and drives it mostly through the guest's
// ports. Config latches an address at 0xCF8, and later In and Out calls on 0xCFC keep using it
// until 0xCF8 is written again; c lets a test look at or preset the state behind the ports.
class ChipsetTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      ASSERT_TRUE(Chipset_PowerOn(vm));
      c = vm->chipset;
      // Drops whatever power-on raised, so that CountActions sees just what the test causes.
      TakeActions();
   }
   uint32_t
   Config(uint32_t addr, uint16_t port = 0xCFC, uint32_t size = 4)
   {
      Out(0xCF8, addr, 4);
      return In(port, size);
   }

   ChipsetDevice *c = nullptr;
};

TEST_F(ChipsetTest, BusZeroScan)
{
   FakeFunction ide(0x71118086), a{0x20001022}, b{0x07201A7E};
   // The IDE handler takes no slot: it answers as function 1 of device 7, while the chipset
   // answers function 0 itself.
   Chipset_SetIDEConfig(vm, FakeConfig, &ide);
   ASSERT_TRUE(PCI_AllocSlot(vm, FakeConfig, 0, &a));
   ASSERT_TRUE(PCI_AllocSlot(vm, FakeConfig, 0, &b));
   // Covers the whole five-bit device field. The two allocated slots land at 15 and 16 in call
   // order, and an empty one must read as all ones.
   for (uint32_t dev = 0; dev < 32; dev++) {
      uint32_t want = dev == 0    ? 0x71008086
                      : dev == 7  ? 0x71108086
                      : dev == 15 ? a.id
                      : dev == 16 ? b.id
                                  : 0xFFFFFFFF;
      EXPECT_EQ(Config(Addr(0, dev, 0, 0)), want) << "device " << dev;
   }
   EXPECT_EQ(Config(Addr(0, 7, 1, 0)), ide.id);
   struct {
      uint32_t dev, reg, want;
   } header[] = {{0, 0x04, 0x02000006}, {0, 0x08, 0x06000001}, {0, 0x0C, 0},
                 {7, 0x04, 0x02000007}, {7, 0x08, 0x06010008}, {7, 0x0C, 0x00800000},
                 {0, 0x10, 0},          {7, 0x4C, 0x00100000}, {0, 0x40, 0}};
   for (auto &h : header) {
      EXPECT_EQ(Config(Addr(0, h.dev, 0, h.reg)), h.want) << h.dev << ":" << h.reg;
   }
}

TEST_F(ChipsetTest, AddressesOffTheBusReadAllOnes)
{
   // Each entry spoils the valid Addr(0, 0, 0, 0), which would read 0x71008086, in one way:
   // another bus, bit 0, bit 1, bit 24, or the enable bit cleared.
   const uint32_t bad[] = {Addr(1, 0, 0, 0), Addr(0, 0, 0, 0) | 1, Addr(0, 0, 0, 0) | 2,
                           Addr(0, 0, 0, 0) | 0x01000000, Addr(0, 0, 0, 0) & 0x7FFFFFFF};
   for (uint32_t a : bad) {
      EXPECT_EQ(Config(a), 0xFFFFFFFFu) << std::hex << a;
      EXPECT_EQ(Config(a, 0xCFC, 2), 0xFFFFu);
      EXPECT_EQ(Config(a, 0xCFC, 1), 0xFFu);
   }
   // Bit 31 is clear here, so the value selects nothing, yet it is stored. A byte read does not
   // reach the register: 0xCF8 then gives 0xFF, not 0x78.
   Out(0xCF8, 0x12345678, 4);
   EXPECT_EQ(In(0xCF8, 4), 0x12345678u); // kept whole
   EXPECT_EQ(In(0xCF8, 1), 0xFFu);
   EXPECT_EQ(In(0xCF9, 1), 0xFFu);
}

TEST_F(ChipsetTest, PartialReadsAndMergedWrites)
{
   struct {
      uint16_t port;
      uint32_t size, want;
   } reads[] = {{0xCFC, 1, 0x86}, {0xCFD, 1, 0x80},   {0xCFE, 1, 0x00},
                {0xCFF, 1, 0x71}, {0xCFE, 2, 0x7100}, {0xCFC, 2, 0x8086}};
   for (auto &r : reads) {
      EXPECT_EQ(Config(Addr(0, 0, 0, 0), r.port, r.size), r.want) << r.port << "/" << r.size;
   }
   FakeFunction f(0xABCD1234);
   PCI_RegisterDevice(vm, 0, 20, FakeConfig, PCI_SLOT_DWORD_ONLY, &f);
   Out(0xCF8, Addr(0, 20, 0, 0x30), 4);
   // This slot takes dwords only, so the chipset must read the dword, replace byte 1 and write it
   // back: 0x11223344 becomes 0x1122EE44. Passed on as a byte, the write would make FakeConfig
   // overwrite all of reg30.
   Out(0xCFD, 0xEE, 1);
   ASSERT_EQ(f.log.size(), 2u);
   EXPECT_EQ(f.log[0].size, 4u);
   EXPECT_EQ(f.log[0].flags, (uint32_t)PCI_CONFIG_READ);
   EXPECT_EQ(f.log[1].size, 4u);
   EXPECT_EQ(f.log[1].flags, (uint32_t)PCI_CONFIG_WRITE);
   EXPECT_EQ(f.reg30, 0x1122EE44u);
   /* A slot that takes any size gets the byte access as it is. */
   FakeFunction g(0x1);
   PCI_RegisterDevice(vm, 0, 21, FakeConfig, 0, &g);
   Out(0xCF8, Addr(0, 21, 0, 0x30), 4);
   In(0xCFC, 1);
   ASSERT_EQ(g.log.size(), 1u);
   EXPECT_EQ(g.log[0].size, 1u);
}

TEST_F(ChipsetTest, FourSlotsToGive)
{
   FakeFunction f(0x1);
   std::vector<bool> got;
   for (int i = 0; i < 5; i++) {
      got.push_back(PCI_AllocSlot(vm, FakeConfig, 0, &f));
   }
   EXPECT_EQ(got, std::vector<bool>({true, true, true, true, false}));
   for (uint32_t dev = 15; dev <= 18; dev++) {
      EXPECT_EQ(c->slots[dev].handler, FakeConfig);
   }
}

TEST_F(ChipsetTest, MemorySizeRegisters)
{
   // 16384 pages of 4 KB are 64 MB. The size is set after power-on, so the registers have to
   // reflect it when they are read.
   PhysMem_SetRamPages(16384);
   EXPECT_EQ(Config(Addr(0, 0, 0, 0x64)), 0x10101010u);
   EXPECT_EQ(Config(Addr(0, 0, 0, 0x80)), 0x10101010u);
   EXPECT_EQ(Config(Addr(0, 0, 1, 0x64)), 0u);
}

TEST_F(ChipsetTest, PamShadowCopies)
{
   std::vector<uint8_t> rom(CHIPSET_ROM_SIZE);
   // Each 256-byte block holds its own number modulo 256, so offset 0x31234 holds 0x12, and
   // neither end of the 0xF0000 area holds the 0x5A used for the shadow.
   for (size_t i = 0; i < rom.size(); i++) {
      rom[i] = (uint8_t)(i >> 8);
   }
   Chipset_SetRomImage(vm, rom.data(), (uint32_t)rom.size());
   EXPECT_EQ(memcmp(&guestMem[0xC0000], rom.data(), rom.size()), 0);
   memset(c->biosShadow + 0x30000, 0x5A, 0x10000); // shadow of 0xF0000
   PhysMemBlock *pm = PhysMem_Get();
   ASSERT_EQ(pm->romRObitmap, 0xFFFF);

   Out(0xCF8, Addr(0, 0, 0, 0x58), 4);
   // Attribute 3 for the 64 KB at 0xF0000 puts the shadow in place of ROM. The bitmap has one bit
   // per 16 KB from 0xC0000, so bits 12 to 15 clear, and the whole change raises one action.
   Out(0xCFC, 3u << 12, 4);
   EXPECT_EQ(pm->romRObitmap, 0x0FFF);
   EXPECT_EQ(pm->romWObitmap, 0);
   EXPECT_EQ(guestMem[0xF0000], 0x5A);
   EXPECT_EQ(guestMem[0xFFFFF], 0x5A);
   EXPECT_EQ(CountActions(MACTION_ROM_ATTRIBUTES), 1);

   /* The guest writes its shadow copy; back to ROM saves it. */
   guestMem[0xF1234] = 0x77;
   // Attribute 0 must save guest memory before ROM is copied over it, or the 0x77 would be lost.
   // The shadow offset is 0xF1234 - 0xC0000 = 0x31234.
   Out(0xCFC, 0, 4);
   EXPECT_EQ(pm->romRObitmap, 0xFFFF);
   EXPECT_EQ(c->biosShadow[0x31234], 0x77);
   EXPECT_EQ(guestMem[0xF1234], rom[0x31234]);
   EXPECT_EQ(In(0xCFC, 4), 0u);

   /* Attribute 2 on region 2 (0xC0000): write-protected, writes to shadow. */
   Out(0xCFC, 2u << 16, 4);
   EXPECT_EQ(pm->romRObitmap, 0xFFFF);
   EXPECT_EQ(pm->romWObitmap, 0x0001);
   /* Same attribute again: nothing changes, no action. */
   TakeActions();
   Out(0xCFC, 2u << 16, 4);
   EXPECT_EQ(CountActions(MACTION_ROM_ATTRIBUTES), 0);
   /* Region 6 is dword 0x5C bits 0-1: 0xD0000, page 4. */
   Out(0xCF8, Addr(0, 0, 0, 0x5C), 4);
   Out(0xCFC, 3, 4);
   EXPECT_EQ(pm->romRObitmap, 0xFFEF);
}

TEST_F(ChipsetTest, ApmPortRaisesSmiWhenEnabledAndGated)
{
   Out(0xB2, 0x42);
   EXPECT_EQ(In(0xB2), 0x42u);
   EXPECT_EQ(CountActions(MACTION_SMI), 0); // gate closed
   Out(0xCF8, Addr(0, 7, 0, 0xA0), 4);
   // The upper half enables bit 0x80, matching the request that the 0xB2 write left behind, and
   // bit 0 is the gate. Opening the gate must deliver that waiting request without a new port
   // write.
   Out(0xCFC, 0x0080u << 16 | 0x01, 4);
   EXPECT_EQ(CountActions(MACTION_SMI), 1); // the request bit is still set
   for (int i = 0; i < 3; i++) {
      Out(0xB2, 0x10);
   }
   // Three, not four: CountActions starts over after each call. The request bit is already set,
   // yet each write to 0xB2 raises again.
   EXPECT_EQ(CountActions(MACTION_SMI), 3);
   Out(0xB3, 0x99);
   EXPECT_EQ(In(0xB3), 0x99u);
   Out(0xCF8, Addr(0, 7, 0, 0xA8), 4);
   EXPECT_EQ(In(0xCFC, 4), 0x0080u << 16);
   Out(0xCFC, 0, 4);
   Out(0xB3, 0);
   EXPECT_EQ(CountActions(MACTION_SMI), 0);
}

TEST_F(ChipsetTest, SmramWindowShowsOutsideSmmWithOpenBits)
{
   memset(c->smramStore, 0xAB, CHIPSET_SMRAM_SIZE);
   guestMem[0xC0000] = 0x11;
   Out(0xCF8, Addr(0, 0, 0, 0x70), 4);
   // Bit 0x40 of the byte at 0x72 opens the window. The store's bytes then replace guest memory at
   // 0xC0000, and bitmap bits 0 to 3 clear for its 64 KB.
   Out(0xCFC, 0x48u << 16, 4);
   EXPECT_EQ(guestMem[0xC0000], 0xAB);
   EXPECT_EQ(PhysMem_Get()->romRObitmap, 0xFFF0);
   guestMem[0xC0001] = 0xCD;
   // Dropping 0x40 closes the window: the guest's bytes go back to the store first, which is how
   // 0xCD gets there, then the old contents return.
   Out(0xCFC, 0x08u << 16, 4);
   EXPECT_EQ(guestMem[0xC0000], 0x11);
   EXPECT_EQ(c->smramStore[1], 0xCD);
   EXPECT_EQ(PhysMem_Get()->romRObitmap, 0xFFFF);
   EXPECT_EQ(In(0xCFC, 4), 0x08u << 16);
}

TEST_F(ChipsetTest, RomCopyIntoTheShadowStoreStaysInRange)
{
   std::vector<uint8_t> rom(CHIPSET_ROM_SIZE, 0x3C);
   Chipset_SetRomImage(vm, rom.data(), (uint32_t)rom.size());
   // Copies 0x100 bytes of ROM to shadow offset 0xE0000 - 0xC0000 = 0x20000; 0x20100 is the first
   // byte past the range and stays zero.
   MonitorCall(MONCALL_CHIPSET_ROM, {0xE0000, 0x100});
   EXPECT_EQ(c->biosShadow[0x20000], 0x3C);
   EXPECT_EQ(c->biosShadow[0x20100], 0x00);
   /* Ranges outside 0xC0000-0xFFFFF are refused, not copied. */
   MonitorCall(MONCALL_CHIPSET_ROM, {0xFFF00, 0x200});
   MonitorCall(MONCALL_CHIPSET_ROM, {0x80000, 0x100});
   // In 32 bits 0xC0000 + 0xFFFFFFFF wraps to 0xBFFFF, which lies below the end of the area, so a
   // plain check of the sum would let it through.
   MonitorCall(MONCALL_CHIPSET_ROM, {0xC0000, 0xFFFFFFFF});
   EXPECT_EQ(c->biosShadow[0x3FF00], 0x00);
   EXPECT_EQ(c->biosShadow[0], 0x00);
}

TEST_F(ChipsetTest, CheckpointRoundTrip)
{
   Out(0xCF8, Addr(0, 0, 0, 0x58), 4);
   // Attribute 3 for 0xC4000, 0xC8000 and 0xCC000, which are bitmap bits 1 to 3. Dword 0x58 is
   // mtxcRegs[6], counted from 0x40.
   Out(0xCFC, 0x33300000, 4);
   Out(0xB2, 0x5);
   c->biosShadow[100] = 0x42;
   c->smramStore[7] = 0x43;
   ChipsetDevice saved;
   // The copy's store pointers still point at c's own arrays, so shadow and SMRAM are checked
   // against literal bytes below instead.
   memcpy(&saved, c, sizeof saved);
   uint16_t ro = PhysMem_Get()->romRObitmap;
   auto cb = [](CheckpointState *cs, void *d) {
      return Chipset_Checkpoint(cs, static_cast<Device *>(d));
   };
   ASSERT_TRUE(SaveGroup("Chipset", cb, c));
   // Wiped so that a field the restore skips cannot pass by keeping its old value. The bitmap
   // lives outside the device record but has to come back too.
   c->confAddrReg = 0;
   c->apmControlReg = 0;
   c->smiRequestReg = 0;
   memset(c->mtxcRegs, 0, sizeof c->mtxcRegs);
   memset(c->biosShadow, 0, CHIPSET_ROM_SIZE);
   memset(c->smramStore, 0, CHIPSET_SMRAM_SIZE);
   PhysMem_Get()->romRObitmap = 0;
   ASSERT_TRUE(RestoreGroup("Chipset", cb, c));
   EXPECT_EQ(c->confAddrReg, saved.confAddrReg);
   EXPECT_EQ(c->apmControlReg, 0x5);
   EXPECT_EQ(c->smiRequestReg, 0x80);
   EXPECT_EQ(c->mtxcRegs[6], 0x33300000u);
   EXPECT_EQ(c->biosShadow[100], 0x42);
   EXPECT_EQ(c->smramStore[7], 0x43);
   EXPECT_EQ(PhysMem_Get()->romRObitmap, ro);
}

/*
 * Saved while the processor is in SMM, so that the SMRAM copy is in the
 * file too.  Not compared: the PCI slot table, the IDE handler and the
 * store pointers, which power-on sets from the machine's own devices, and
 * romSize, the length of the image the host loaded at power-on; the
 * chipset's own shadow and SMRAM arrays are compared through the store
 * pointers, which point at them without a monitor.
 */
TEST_F(ChipsetTest, CheckpointKeepsTheWholeRecord)
{
   const int smmByte = 202; // the processor's "in SMM" flag in its record
   std::vector<uint8_t> ownVcpu(4096);
   Vcpu *savedVcpu = vm->vcpu;
   if (vm->vcpu == nullptr) {
      vm->vcpu = reinterpret_cast<Vcpu *>(ownVcpu.data());
   }
   uint8_t *smm = reinterpret_cast<uint8_t *>(vm->vcpu) + smmByte;
   uint8_t wasInSMM = *smm;
   *smm = 1;
   PhysMemBlock *pm = PhysMem_Get();
   std::vector<RecordField> f = {{"confAddrReg", &c->confAddrReg, 4},
                                 {"apmControlReg", &c->apmControlReg, 1},
                                 {"apmStatusReg", &c->apmStatusReg, 1},
                                 {"smiControlReg", &c->smiControlReg, 1},
                                 {"smiEnableReg", &c->smiEnableReg, 2},
                                 {"smiRequestReg", &c->smiRequestReg, 2},
                                 {"smramControlReg", &c->smramControlReg, 4},
                                 {"mtxcRegs", c->mtxcRegs, sizeof c->mtxcRegs},
                                 {"sramVisable", &c->sramVisable, 1},
                                 {"smramTemp", c->smramTemp, CHIPSET_SMRAM_SIZE},
                                 {"biosShadow", c->biosShadow, CHIPSET_ROM_SIZE},
                                 {"smramStore", c->smramStore, CHIPSET_SMRAM_SIZE},
                                 {"romImage", c->romImage, CHIPSET_ROM_SIZE},
                                 {"romRObitmap", &pm->romRObitmap, 2},
                                 {"romWObitmap", &pm->romWObitmap, 2}};
   auto cb = [](CheckpointState *cs, void *d) {
      return Chipset_Checkpoint(cs, static_cast<Device *>(d));
   };
   // An empty list means that the listed fields came back. EXPECT does not leave the test on
   // failure, so the flag and pointer below are restored either way.
   EXPECT_EQ(RoundTripFields("Chipset", cb, c, f), std::vector<std::string>());
   *smm = wasInSMM;
   vm->vcpu = savedVcpu;
}

} // namespace
