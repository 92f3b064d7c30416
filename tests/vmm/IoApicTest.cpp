// The I/O APIC's registers through its select and window words, and its
// lines with edge and level triggering.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor/vmm/IoApic.h"

namespace {

class IoApicTest : public testing::Test {
protected:
   void
   SetUp() override
   {
      memset(&io, 0, sizeof io);
      memset(page, 0, sizeof page);
      IoApic_Reset(&io);
   }
   uint32_t
   Reg(uint8_t reg)
   {
      IoApic_Write(&io, page, IOAPIC_REGSEL, reg);
      return IoApic_Read(&io, page, IOAPIC_WINDOW);
   }
   void
   SetReg(uint8_t reg, uint32_t v)
   {
      IoApic_Write(&io, page, IOAPIC_REGSEL, reg);
      IoApic_Write(&io, page, IOAPIC_WINDOW, v);
   }
   VmmIoApicBlock io;
   uint32_t page[1024];
};

TEST_F(IoApicTest, RegistersThroughTheWindow)
{
   struct {
      uint8_t reg;
      uint32_t write;
      uint32_t read;
   } cases[] = {
      {0x00, 0xFFFFFFFF, 0x0F000000},     // identification: bits 24..27
      {0x01, 0xFFFFFFFF, IOAPIC_VERSION}, // read-only
      {0x02, 0x12345678, 0x0F000000},     // arbitration follows the identification
      {0x10, 0xFFFFFFFF, 0x0001AFFF},     // delivery status and remote IRR are read-only
      {0x11, 0xFFFFFFFF, 0xFF000000},     {0x3E, 0x00000031, 0x00000031}, // entry 23
      {0x3F, 0x01000000, 0x01000000},     {0x40, 0xFFFFFFFF, 0x00000000}, // past the last entry
      {0xFF, 0xFFFFFFFF, 0x00000000},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << (int)c.reg);
      SetReg(c.reg, c.write);
      EXPECT_EQ(Reg(c.reg), c.read);
      EXPECT_EQ(page[0], c.reg);
      EXPECT_EQ(page[4], c.read);
      EXPECT_EQ(IoApic_Read(&io, page, IOAPIC_REGSEL), c.reg);
   }
   EXPECT_EQ(io.redir[0], 0xFF0000000001AFFFull);
   EXPECT_EQ(IoApic_Read(&io, nullptr, 0x20), 0u);
   IoApic_Write(&io, nullptr, 0x20, 5); // no page: nothing mirrored, no fault
   EXPECT_EQ(Reg(0x12), 0x00010000u);   // entries start masked
}

TEST_F(IoApicTest, EdgeLineRequestsOnce)
{
   SetReg(0x10 + 2 * 4, 0x31); // line 4, vector 0x31, edge, unmasked
   EXPECT_EQ(IoApic_Pending(&io), -1);
   IoApic_SetLine(&io, 4, true);
   ASSERT_EQ(IoApic_Pending(&io), 4);
   EXPECT_EQ(Reg(0x18) & IOAPIC_RTE_PENDING, IOAPIC_RTE_PENDING);
   EXPECT_EQ(IoApic_Acknowledge(&io, 4), 0x31);
   EXPECT_EQ(IoApic_Pending(&io), -1);
   IoApic_SetLine(&io, 4, true); // still high: no new edge
   EXPECT_EQ(IoApic_Pending(&io), -1);

   SetReg(0x18, 0x10031); // masked: an edge now is lost
   IoApic_SetLine(&io, 4, false);
   IoApic_SetLine(&io, 4, true);
   SetReg(0x18, 0x31);
   EXPECT_EQ(IoApic_Pending(&io), -1);
}

TEST_F(IoApicTest, LevelLineWaitsForEoi)
{
   SetReg(0x10 + 2 * 9, 0xA041); // line 9, vector 0x41, level, active low flag kept
   IoApic_SetLine(&io, 9, true);
   ASSERT_EQ(IoApic_Pending(&io), 9);
   EXPECT_EQ(IoApic_Acknowledge(&io, 9), 0x41);
   EXPECT_EQ(Reg(0x22) & IOAPIC_RTE_REMOTE, IOAPIC_RTE_REMOTE);
   EXPECT_EQ(IoApic_Pending(&io), -1);
   IoApic_Eoi(&io, 0x42); // another vector: nothing
   EXPECT_EQ(IoApic_Pending(&io), -1);
   IoApic_Eoi(&io, 0x41); // line still high: again
   EXPECT_EQ(IoApic_Pending(&io), 9);
   IoApic_SetLine(&io, 9, false);
   EXPECT_EQ(IoApic_Pending(&io), -1);
}

TEST_F(IoApicTest, HighestVectorFirstAndLinesBounded)
{
   SetReg(0x10 + 2 * 1, 0x30);
   SetReg(0x10 + 2 * 2, 0x50);
   IoApic_SetLine(&io, 1, true);
   IoApic_SetLine(&io, 2, true);
   EXPECT_EQ(IoApic_Pending(&io), 2);
   IoApic_Acknowledge(&io, 2);
   EXPECT_EQ(IoApic_Pending(&io), 1);
   IoApic_SetLine(&io, 24, true);
   IoApic_SetLine(&io, 1000, true);
   EXPECT_EQ(IoApic_Acknowledge(&io, 99), 0);
   EXPECT_EQ(io.lineState, 0x6u);
}

TEST_F(IoApicTest, GarbageSelectFromARestoredBlock)
{
   memset(&io, 0xFF, sizeof io);
   EXPECT_EQ(IoApic_Read(&io, page, IOAPIC_WINDOW), 0u);
   IoApic_Write(&io, page, IOAPIC_WINDOW, 1);
   for (unsigned line = 0; line < 32; line++) {
      IoApic_SetLine(&io, line, line & 1);
   }
   IoApic_Pending(&io);
   io.chipSetSelect = 1;
   io.IMCR = 1;
   IoApic_Reset(&io); // the chipset's selects survive a reset
   EXPECT_EQ(io.chipSetSelect, 1);
   EXPECT_EQ(io.IMCR, 1);
   EXPECT_EQ(io.version, (uint32_t)IOAPIC_VERSION);
}

} // namespace
