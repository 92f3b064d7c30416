/*
 * BusLogicPCITest.cpp --
 *
 *    The adapter's PCI function as the BIOS and the driver program it:
 *    the I/O BAR switching the adapter's ports, the interrupt line, and
 *    the expansion-ROM BAR sizing, loading, moving and disabling the
 *    option ROM.
 */
#include <algorithm>

#include "SCSIFixture.h"
#include "devices/platform/Chipset.h"
#include "devices/scsi/BusLogicPCI.h"
#include "lib/config/Config.h"

namespace {

const uint16_t kIo = 0xC040;
const uint32_t kLine = 11;

class PCITest : public SCSITest {
public:
   void
   SetUp() override
   {
      SCSITest::SetUp();
      ASSERT_TRUE(Chipset_PowerOn(vm));
      Config_SetString(SBIOS_IMAGE, "old.sbios");
      a->pci = BusLogicPCI_Create(vm, a);
      ASSERT_NE(a->pci, nullptr);
      for (uint32_t dev = 0; dev < 32 && slot < 0; dev++) {
         if (Read(dev, 0) == ((uint32_t)BUSLOGIC_PCI_DEVICE << 16 | BUSLOGIC_PCI_VENDOR)) {
            slot = (int)dev;
         }
      }
      ASSERT_GE(slot, 0);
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

   SetCfg(0x30, BUSLOGIC_ROM_ADDR1 | 1);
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

   SetCfg(0x30, BUSLOGIC_ROM_ADDR2 | 1);
   EXPECT_EQ(second[0], 0x55);
   EXPECT_TRUE(
      std::all_of(first, first + BusLogicPCI_RomSize(), [](uint8_t b) { return b == 0xFF; }));
   SetCfg(0x30, BUSLOGIC_ROM_ADDR2);
   EXPECT_EQ(second[0], 0xFF) << "disabled";
   EXPECT_FALSE(Posted("msg.pciScsi.badOpromAddr"));
}

TEST_F(PCITest, BothAdaptersShareTheRomRegions)
{
   uint8_t *first = BusLogicPCI_Region(0), *second = BusLogicPCI_Region(1);
   BusLogicAdapter *b = BusLogic_Create(vm, 1);
   b->pci = BusLogicPCI_Create(vm, b);
   ASSERT_NE(b->pci, nullptr);
   EXPECT_EQ(BusLogicPCI_Region(0), first);
   EXPECT_EQ(BusLogicPCI_Region(1), second);
}

TEST_F(PCITest, RomAtAnUnexpectedAddressAsksForTheSetting)
{
   SetCfg(0x04, 0x2);
   SetCfg(0x30, 0xFD000001u);
   EXPECT_TRUE(Posted("msg.pciScsi.badOpromAddr"));
   EXPECT_EQ(BusLogicPCI_Region(0)[0], 0xFF);
}

} // namespace
