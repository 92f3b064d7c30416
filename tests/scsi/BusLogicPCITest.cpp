/*
 * BusLogicPCITest.cpp --
 *
 *    The adapter's PCI function as the BIOS and the driver program it:
 *    the I/O BAR switching the adapter's ports, the interrupt line, and
 *    the expansion-ROM BAR sizing, loading, moving and disabling the
 *    option ROM, which shows in the guest's physical memory map where the
 *    guest's firmware puts it, or only at the configured address.
 */
#include <algorithm>

#include "SCSIFixture.h"
#include "core/boundary/PhysMem.h"
#include "devices/platform/Chipset.h"
#include "devices/scsi/BusLogicPCI.h"
#include "lib/config/Config.h"

namespace {

const uint16_t kIo = 0xC040;
const uint32_t kLine = 11;
const uint32_t kRom = 0xC2010000u; // where this machine's BIOS puts the ROM
const uint32_t kNone = 1;          // no ROM range in the map

class PCITest : public SCSITest {
public:
   void
   SetUp() override
   {
      SCSITest::SetUp();
      MakeMachine();
   }
   /* The chipset, guest RAM in the memory map (as the monitor's start
    * puts it there) and the adapter's PCI function. */
   void
   MakeMachine()
   {
      ASSERT_TRUE(Chipset_PowerOn(vm));
      ASSERT_TRUE(PhysMem_AddRange(0, HARNESS_RAM_PAGES - 1, 0, 0));
      Config_SetString(SBIOS_IMAGE, "old.sbios");
      if (RomAddressKey() != nullptr) {
         Config_SetString(RomAddressKey(), "buslogic.opromaddress");
      }
      a->pci = BusLogicPCI_Create(vm, a);
      ASSERT_NE(a->pci, nullptr);
      slot = -1;
      for (uint32_t dev = 0; dev < 32 && slot < 0; dev++) {
         if (Read(dev, 0) == ((uint32_t)BUSLOGIC_PCI_DEVICE << 16 | BUSLOGIC_PCI_VENDOR)) {
            slot = (int)dev;
         }
      }
      ASSERT_GE(slot, 0);
   }
   virtual const char *
   RomAddressKey()
   {
      return nullptr;
   }
   /* Guest address of the ROM range whose host memory is rom, or kNone. */
   static uint32_t
   MappedAt(const uint8_t *rom)
   {
      const PhysMemBlock *pm = PhysMem_Get();
      uint32_t at = kNone;
      for (uint32_t i = 0; i < pm->count; i++) {
         if (pm->ranges[i].firstPage != 0 && pm->ranges[i].userAddr == (uint32_t)(uintptr_t)rom) {
            EXPECT_EQ(at, kNone) << "mapped twice";
            EXPECT_EQ(pm->ranges[i].lastPage - pm->ranges[i].firstPage + 1,
                      BusLogicPCI_RomSize() / 4096);
            at = pm->ranges[i].firstPage * 4096;
         }
      }
      return at;
   }
   uint32_t
   Read(uint32_t dev, uint32_t reg)
   {
      Out(0xCF8, 0x80000000u | dev << 11 | reg, 4);
      return In(0xCFC, 4);
   }
   uint32_t
   Cfg(uint32_t reg)
   {
      return Read((uint32_t)slot, reg);
   }
   void
   SetCfg(uint32_t reg, uint32_t v)
   {
      Out(0xCF8, 0x80000000u | (uint32_t)slot << 11 | reg, 4);
      Out(0xCFC, v, 4);
   }
   bool
   Posted(const char *key)
   {
      return std::any_of(posts.begin(), posts.end(),
                         [&](const PostedMsg &m) { return m.key == key; });
   }
   int slot = -1;
};

TEST_F(PCITest, IdentityPortsAndInterruptLine)
{
   EXPECT_EQ(Cfg(0x08) >> 8, 0x010000u) << "SCSI bus controller";
   EXPECT_EQ(Cfg(0x10), 1u) << "an I/O BAR";
   EXPECT_EQ(Cfg(0x3C), 0xFF0601FFu);
   SetCfg(0x10, kIo);
   SetCfg(0x3C, kLine);
   EXPECT_EQ(Cfg(0x10), kIo | 1u);
   EXPECT_FALSE(PortClaimed(kIo));
   SetCfg(0x04, 0x1); // I/O space on
   for (uint16_t p = kIo; p < kIo + 4; p++) {
      EXPECT_TRUE(PortClaimed(p)) << p;
   }
   Out(kIo + 1, 0x00); // a command that only completes
   EXPECT_TRUE(Line(kLine));
   Out(kIo, BL_CTRL_INTR_RESET);
   EXPECT_FALSE(Line(kLine));
   SetCfg(0x04, 0x0);
   EXPECT_FALSE(PortClaimed(kIo));
}

TEST_F(PCITest, RomBarSizesLoadsMovesAndDisables)
{
   uint8_t *first = BusLogicPCI_Region(0), *second = BusLogicPCI_Region(1);
   ASSERT_NE(first, nullptr);
   ASSERT_NE(second, nullptr);
   SetCfg(0x10, kIo);
   SetCfg(0x04, 0x3); // I/O and memory space
   SetCfg(0x30, 0xFFFFFFFEu);
   EXPECT_EQ(Cfg(0x30), 0xFFFFC000u) << "16 KB";
   EXPECT_EQ(first[0], 0xFF) << "sizing loads nothing";

   SetCfg(0x30, kRom | 1);
   EXPECT_EQ(first[0], 0x55);
   EXPECT_EQ(first[1], 0xAA);
   uint32_t size = first[2] * 512u;
   ASSERT_GT(size, 0u);
   uint8_t sum = 0;
   bool io = false;
   for (uint32_t i = 0; i < size; i++) {
      sum = (uint8_t)(sum + first[i]);
      io = io || (i + 1 < size && first[i] == (kIo & 0xFF) && first[i + 1] == kIo >> 8);
   }
   EXPECT_EQ(sum, 0);
   EXPECT_TRUE(io) << "the I/O base is patched in";
   // Where the BIOS's scan of option ROMs finds it.
   EXPECT_TRUE(std::equal(first, first + size, guestMem.begin() + BUSLOGIC_LEGACY_ROM_ADDR));

   EXPECT_EQ(MappedAt(first), kRom);
   SetCfg(0x30, kRom);
   EXPECT_EQ(first[0], 0xFF) << "disabled";
   EXPECT_EQ(MappedAt(first), kNone);
   EXPECT_TRUE(std::all_of(second, second + BusLogicPCI_RomSize(), [](uint8_t b) {
      return b == 0xFF;
   })) << "the second adapter's region";
   EXPECT_FALSE(Posted("msg.pciScsi.badOpromAddr"));
}

/* Writes to the configuration registers, and where the ROM is then. */
struct RomStep {
   uint32_t reg, value;
};
struct RomCase {
   const char *name;
   const char *key; // "buslogic.opromaddress", or none
   std::vector<RomStep> steps;
   uint32_t mappedAt; // kNone: not in the memory map
   uint8_t signature;
   bool refused;     // the message that asks for the setting
   int mapChanges;   // monitor told to rebuild its map (action 412)
   uint32_t dropped; // a page the monitor must forget (action 409), or 0
};

constexpr RomStep
Rom(uint32_t v)
{
   return {0x30, v};
}
constexpr RomStep
Cmd(uint32_t v)
{
   return {0x04, v};
}
const uint32_t kOn = kRom | 1, kThere = 0xC2020000u;

const RomCase kRomCases[] = {
   {"AtTheGuestsAddress", nullptr, {Rom(0xFFFFFFFEu), Rom(kOn)}, kRom, 0x55, false, 1, kRom},
   {"Disabled", nullptr, {Rom(kOn), Rom(kRom)}, kNone, 0xFF, false, 2, kRom},
   {"Moved", nullptr, {Rom(kOn), Rom(kThere | 1)}, kThere, 0x55, false, 3, kRom},
   {"MovedOff", nullptr, {Rom(kOn), Rom(kRom), Rom(kThere | 1)}, kThere, 0x55, false, 3, kRom},
   // The guest turns memory decoding off while it sizes the BARs.
   {"GoneWhileMemoryIsOff", nullptr, {Rom(kOn), Cmd(0x1)}, kNone, 0x55, false, 2, kRom},
   {"BackWhenMemoryIsOn", nullptr, {Rom(kOn), Cmd(0x1), Cmd(0x3)}, kRom, 0x55, false, 3, kRom},
   {"BeforeMemoryIsOn", nullptr, {Cmd(0x1), Rom(kOn), Cmd(0x3)}, kRom, 0x55, false, 1, kRom},
   {"NotOverGuestRam", nullptr, {Rom(0x00010001u)}, kNone, 0x55, false, 0, 0},
   {"KeySetAndRightAddress", "0xC2010000", {Rom(kOn)}, kRom, 0x55, false, 0, kRom},
   {"KeySetAndWrongAddress", "0xC2010000", {Rom(0xFD000001u)}, kRom, 0xFF, true, 0, 0},
   {"KeySetAndDisabled", "0xC2010000", {Rom(kOn), Rom(kRom)}, kRom, 0xFF, false, 0, kRom},
};

void
PrintTo(const RomCase &c, std::ostream *os)
{
   *os << c.name;
}

class RomBarTest : public PCITest, public ::testing::WithParamInterface<RomCase> {
public:
   const char *
   RomAddressKey() override
   {
      return GetParam().key;
   }
};

TEST_P(RomBarTest, RomFollowsTheBarOrStaysAtTheSetAddress)
{
   const RomCase &c = GetParam();
   SetCfg(0x10, kIo);
   SetCfg(0x04, 0x3);
   TakeActions();
   std::vector<MonitorAction> acts;
   for (const RomStep &s : c.steps) {
      SetCfg(s.reg, s.value);
      std::vector<MonitorAction> more = TakeActions();
      acts.insert(acts.end(), more.begin(), more.end());
   }
   uint8_t *rom = BusLogicPCI_Region(0);
   EXPECT_EQ(MappedAt(rom), c.mappedAt);
   EXPECT_EQ(rom[0], c.signature);
   EXPECT_EQ(Posted("msg.pciScsi.badOpromAddr"), c.refused);
   EXPECT_EQ(std::count_if(acts.begin(), acts.end(),
                           [](const MonitorAction &m) { return m.code == MACTION_ROM_ATTRIBUTES; }),
             c.mapChanges);
   if (c.dropped != 0) {
      EXPECT_TRUE(std::any_of(acts.begin(), acts.end(), [&](const MonitorAction &m) {
         return m.code == MACTION_MEM_WRITTEN && m.arg1 <= c.dropped &&
                c.dropped + 4096 <= (uint64_t)m.arg1 + m.arg2;
      }));
   }
}

INSTANTIATE_TEST_SUITE_P(Cases, RomBarTest, ::testing::ValuesIn(kRomCases),
                         [](const ::testing::TestParamInfo<RomCase> &i) {
                            return std::string(i.param.name);
                         });

TEST_F(PCITest, TwoAdaptersMapTheirOwnRoms)
{
   BusLogicAdapter *b = BusLogic_Create(vm, 1);
   b->pci = BusLogicPCI_Create(vm, b);
   ASSERT_NE(b->pci, nullptr);
   uint8_t *first = BusLogicPCI_Region(0), *second = BusLogicPCI_Region(1);
   ASSERT_NE(first, second);
   int other = slot + 1;
   while (other < 32 &&
          Read((uint32_t)other, 0) != ((uint32_t)BUSLOGIC_PCI_DEVICE << 16 | BUSLOGIC_PCI_VENDOR)) {
      other++;
   }
   ASSERT_LT(other, 32);
   SetCfg(0x10, kIo);
   SetCfg(0x04, 0x3);
   SetCfg(0x30, kRom | 1);
   int keep = slot;
   slot = other;
   SetCfg(0x10, kIo + 0x20);
   SetCfg(0x04, 0x3);
   SetCfg(0x30, (kRom + 0x4000) | 1);
   slot = keep;
   EXPECT_EQ(MappedAt(first), kRom);
   EXPECT_EQ(MappedAt(second), kRom + 0x4000);
   EXPECT_EQ(first[0], 0x55);
   EXPECT_EQ(second[0], 0x55);
   EXPECT_FALSE(std::equal(first, first + 512, second)) << "each with its own I/O base";
   SetCfg(0x30, kRom);
   EXPECT_EQ(MappedAt(first), kNone);
   EXPECT_EQ(MappedAt(second), kRom + 0x4000);
}

bool
AdapterState(CheckpointState *cs, void *data)
{
   return BusLogicPCI_Checkpoint(cs, ((BusLogicAdapter *)data)->pci);
}

TEST_F(PCITest, ResumedMachineHasTheRomWhereTheGuestPutIt)
{
   SetCfg(0x10, kIo);
   SetCfg(0x04, 0x3);
   SetCfg(0x30, 0xC2020001u);
   ASSERT_TRUE(SaveGroup("SCSI0", AdapterState, a));
   PowerCycle(); // the adapter goes with the machine, as in a new process
   a = BusLogic_Create(vm, 0);
   MakeMachine();
   uint8_t *rom = BusLogicPCI_Region(0);
   EXPECT_EQ(MappedAt(rom), kNone);
   ASSERT_TRUE(RestoreGroup("SCSI0", AdapterState, a));
   EXPECT_EQ(MappedAt(rom), 0xC2020000u);
   EXPECT_EQ(rom[0], 0x55);
   EXPECT_EQ(Cfg(0x30), 0xC2020001u);
   uint32_t size = rom[2] * 512u;
   ASSERT_GT(size, 0u);
   EXPECT_TRUE(std::equal(rom, rom + size, guestMem.begin() + BUSLOGIC_LEGACY_ROM_ADDR));
}

} // namespace
