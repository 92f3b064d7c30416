/*
 * The PCI IDE function: configuration registers, decoding and bus-master
 * port switches, the bus-master status bits.
 */
#include <gtest/gtest.h>

#include "DeviceHarness.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/SharedArea.h"
#include "devices/disk/DiskLayer.h"
#include "devices/disk/PCIVide.h"
#include "lib/config/Config.h"

namespace {

// Drives the PCI IDE function through its configuration handler, monitor calls and direct calls,
// then checks the VIDE shared block and the I/O port table for the effects. SetUp powers the
// function on and fetches the shared block by name, so the tests read and alter the same state the
// device code uses. Writes to the command register, the timing register at 0x40 and the base
// register at 0x20 act together: they decide whether the drives' ports are decoded and where the
// 16 bus-master ports sit. State builds up within a test, so the order of writes matters.
class PCIVideTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      ASSERT_TRUE(PCIVide_PowerOn(vm));
      vide = (VIDEBlock *)SharedArea_Alloc("VIDE", VIDE_BLOCK_SIZE);
      ASSERT_NE(vide, nullptr);
   }
   uint32_t
   Read(uint32_t reg)
   {
      // The preset value shows up in a comparison if the handler leaves the result untouched.
      uint32_t v = 0x12345678;
      // In the PCI address format 0x80003900 is the enable bit with bus 0, device 7, function 1.
      // The arguments after it are the size, 4 bytes, and the direction, 1 to read and 2 to write.
      PCIVideConfig(vm, 0x80003900u | reg, 4, 1, &v, nullptr);
      return v;
   }
   void
   Write(uint32_t reg, uint32_t v)
   {
      PCIVideConfig(vm, 0x80003900u | reg, 4, 2, &v, nullptr);
   }
   // Counts entries instead of asking whether the port is claimed, so a port registered twice
   // shows as 2.
   int
   PortEntries(uint16_t port)
   {
      IOSpaceTable *t = (IOSpaceTable *)SharedArea_Alloc("IOSpace", SHARED_BLOCK_IOSPACE);
      int n = 0;
      for (uint32_t i = 0; i < t->count; i++) {
         n += t->entries[i].port == port;
      }
      return n;
   }
   VIDEBlock *vide = nullptr;
};

TEST_F(PCIVideTest, PowerOnValues)
{
   // The first value holds vendor 0x8086 in its low half and device 0x7111 in its high half. At
   // 0x04 the low half is the command register, zero at power-on, and the high half is the status
   // register.
   struct Row {
      uint32_t reg, value;
   } rows[] = {{0x00, 0x71118086}, {0x04, 0x02800000}, {0x08, 0x01018A01}, {0x0C, 0},
               {0x20, 0},          {0x3C, 0},          {0x40, 0},          {0x44, 0},
               {0x48, 0},          {0x4C, 0},          {0x80, 0},          {0xFC, 0}};
   for (const Row &r : rows) {
      EXPECT_EQ(Read(r.reg), r.value) << std::hex << r.reg;
   }
   EXPECT_EQ(vide->decodeEnabled, 0);
   EXPECT_EQ(vide->bmPortsEnabled, 0);
}

TEST_F(PCIVideTest, WritesKeepOnlyTheirBits)
{
   struct Row {
      uint32_t reg, write, readBack;
   } rows[] = {
      {0x0C, 0x12345678, 0x00005000}, {0x20, 0x0000D001, 0x0000D001},
      {0x20, 0xFFFFFFFF, 0xFFFFFFF1}, {0x20, 0x0000D00E, 0x0000D001},
      {0x44, 0x12345678, 0x00000078}, {0x48, 0xFFFFFFFF, 0xCCCC000F},
      {0x48, 0x12340005, 0x00040005}, {0x40, 0xA307A307, 0xA307A307},
      {0x00, 0xFFFFFFFF, 0x71118086}, {0x08, 0, 0x01018A01},
      {0x3C, 0x0000010B, 0},          {0x10, 0xFFFFFFFF, 0},
      {0x50, 0xFFFFFFFF, 0},
   };
   // The rows share one device and run in order. At 0x20 the low four bits always read back as 1,
   // so 0xD00E becomes 0xD001. At 0x48 the bits kept are 0xCCCC000F, so 0x12340005 becomes
   // 0x00040005.
   for (const Row &r : rows) {
      Write(r.reg, r.write);
      EXPECT_EQ(Read(r.reg), r.readBack) << std::hex << r.reg << " <- " << r.write;
   }
}

TEST_F(PCIVideTest, CommandRegisterSwitchesTheBusMasterPortsOnce)
{
   Write(0x20, 0xD001);
   EXPECT_EQ(Read(0x20), 0xD001u);
   // The port base is the register without its low indicator bit, and it follows the register
   // while the ports are off.
   EXPECT_EQ(vide->bmBasePort, 0xD000);
   EXPECT_FALSE(PortClaimed(0xD000));
   // Bit 2 turns bus mastering on. The second, equal write must find the ports already enabled and
   // add no further entries.
   Write(0x04, 0x0004);
   Write(0x04, 0x0004);
   EXPECT_EQ(vide->bmPortsEnabled, 1);
   for (uint16_t p = 0xD000; p < 0xD010; p++) {
      EXPECT_EQ(PortEntries(p), 1) << std::hex << p;
   }
   EXPECT_FALSE(PortClaimed(0xD010));
   EXPECT_EQ(Read(0x04) & 0xFFFF, 0x0004u);
   /* The base does not move under enabled ports. */
   Write(0x20, 0xE001);
   EXPECT_EQ(vide->bmBasePort, 0xD000);
   Write(0x04, 0);
   EXPECT_EQ(vide->bmPortsEnabled, 0);
   for (uint16_t p = 0xD000; p < 0xD010; p++) {
      EXPECT_FALSE(PortClaimed(p)) << std::hex << p;
   }
   // With the ports off again the same write takes effect.
   Write(0x20, 0xE001);
   EXPECT_EQ(vide->bmBasePort, 0xE000);
   EXPECT_EQ(Read(0x04), 0x02800000u); // other command bits are not stored
   /* I/O space alone decodes them too: a guest reads their status before it
    * turns bus mastering on, and must not find all ones (a simplex chip). */
   Write(0x04, 0x0001);
   EXPECT_EQ(vide->bmPortsEnabled, 1);
   EXPECT_EQ(PortEntries(0xE002), 1);
   Write(0x04, 0x0005);
   EXPECT_EQ(PortEntries(0xE002), 1) << "registered once";
   Write(0x04, 0);
   EXPECT_FALSE(PortClaimed(0xE002));
}

TEST_F(PCIVideTest, DecodingNeedsTheIOBitAndAnEnableBit)
{
   struct Step {
      uint32_t reg, value;
      uint8_t decoding;
   } steps[] = {
      {0x04, 0x0001, 0}, {0x40, 0x00008000, 1}, {0x40, 0x00007FFF, 0}, {0x40, 0x80000000, 1},
      {0x04, 0x0000, 0}, {0x04, 0x0005, 1},     {0x04, 0x0004, 0},
   };
   // Each step builds on the earlier ones. Bits 15 and 31 of 0x40 are the enable bits, and either
   // will do. Bit 31 stays set through the last three steps, so there only the I/O bit of the
   // command register decides.
   for (const Step &s : steps) {
      Write(s.reg, s.value);
      EXPECT_EQ(vide->decodeEnabled, s.decoding) << std::hex << s.reg << " <- " << s.value;
   }
}

TEST_F(PCIVideTest, DMACapableDrivesShowInTheStatusRegisters)
{
   Config_SetBool(TRUE, "ide0:0.present");
   Config_SetBool(TRUE, "ide0:1.present");
   Config_SetBool(FALSE, "ide0:1.dmaCapable");
   Config_SetBool(TRUE, "ide1:1.present");
   Config_SetBool(TRUE, "ide1:0.dmaCapable"); // not present
   // SetUp has already powered the function on once, so the status registers are cleared before
   // the second power-on reads the new configuration.
   memset(vide->bm, 0, sizeof vide->bm);
   ASSERT_TRUE(PCIVide_PowerOn(vm));
   EXPECT_EQ(vide->bm[0].statusReg, BM_STATUS_DMA0);
   EXPECT_EQ(vide->bm[1].statusReg, BM_STATUS_DMA1);
}

TEST_F(PCIVideTest, StartWithoutASetUpIsRefused)
{
   vide->bm[0].cmdReg = BM_CMD_START | BM_CMD_TO_MEMORY;
   MonitorCall(344, {0});
   // The mask leaves out the DMA capability bits, which are not at issue here.
   EXPECT_EQ(vide->bm[0].statusReg & (BM_STATUS_ACTIVE | BM_STATUS_ERROR), BM_STATUS_ERROR);
   /* A label without a terminator names no drive. */
   memset(vide->bm[1].diskLabel, 'A', sizeof vide->bm[1].diskLabel);
   vide->bm[1].cmdReg = BM_CMD_START;
   MonitorCall(344, {1});
   EXPECT_EQ(vide->bm[1].statusReg & (BM_STATUS_ACTIVE | BM_STATUS_ERROR), BM_STATUS_ERROR);
   /* A channel number out of range changes nothing. */
   MonitorCall(344, {7});
}

TEST_F(PCIVideTest, DoneSetsInterruptAndErrorAndStopsTheChannel)
{
   struct Case {
      uint32_t status;
      bool end;
      uint8_t bits; // active, error, interrupt after the report
   } cases[] = {
      {DISKSTATUS_SUCCESS, false, BM_STATUS_INTR},
      {DISKSTATUS_SUCCESS, true, BM_STATUS_INTR},
      {DISKSTATUS_READ_ERROR, true, BM_STATUS_INTR | BM_STATUS_ERROR},
      {DISKSTATUS_READ_ERROR, false, BM_STATUS_INTR | BM_STATUS_ERROR | BM_STATUS_ACTIVE},
   };
   // Success clears the active bit whether or not the end was reported. An error keeps it unless
   // the end came too. The start bit goes in each case, while the direction bit stays.
   for (const Case &c : cases) {
      vide->bm[1].statusReg = BM_STATUS_ACTIVE;
      vide->bm[1].cmdReg = BM_CMD_START | BM_CMD_TO_MEMORY;
      PCIVide_DMADone(1, c.status, c.end);
      EXPECT_EQ(vide->bm[1].statusReg, c.bits) << c.status << " " << c.end;
      EXPECT_EQ(vide->bm[1].cmdReg, BM_CMD_TO_MEMORY);
   }
   /* An inactive channel ignores the report. */
   vide->bm[1].statusReg = 0;
   vide->bm[1].cmdReg = BM_CMD_START;
   PCIVide_DMADone(1, DISKSTATUS_READ_ERROR, true);
   EXPECT_EQ(vide->bm[1].statusReg, 0);
   EXPECT_EQ(vide->bm[1].cmdReg, BM_CMD_START);
}

TEST_F(PCIVideTest, DiskLabelIsCutToItsField)
{
   PCIVide_SetDiskID(0, "IDE0:1");
   EXPECT_STREQ(vide->bm[0].diskLabel, "IDE0:1");
   std::string longLabel(80, 'X');
   PCIVide_SetDiskID(1, longLabel.c_str());
   // The bounded length keeps the check inside the field and also shows that a terminator fits in
   // its last byte.
   EXPECT_EQ(strnlen(vide->bm[1].diskLabel, sizeof vide->bm[1].diskLabel),
             sizeof vide->bm[1].diskLabel - 1);
   PCIVide_SetDiskID(2, "IDE2:0"); // no such channel
}

} // namespace

namespace {

bool
VideGroup(CheckpointState *cs, void *)
{
   return PCIVide_Checkpoint(cs);
}

TEST_F(PCIVideTest, CheckpointRoundTrip)
{
   // The base goes in before the command register enables the ports, since it would not move
   // afterwards.
   Write(0x20, 0xC001);
   Write(0x40, 0x80008000);
   Write(0x04, 0x0005);
   Write(0x0C, 0x00004000);
   Write(0x44, 0x000000AB);
   Write(0x48, 0x44440003);
   vide->bm[0].prdTableAddr = 0x12340;
   vide->bm[0].cmdReg = BM_CMD_TO_MEMORY;
   vide->bm[0].statusReg = BM_STATUS_DMA0;
   strcpy(vide->bm[0].diskLabel, "IDE0:0");
   vide->bm[1].statusReg = BM_STATUS_DMA1;
   vide->ctl[1].intrPending = 2; // the monitor owes channel 1 an interrupt
   std::vector<uint32_t> before;
   for (uint32_t r = 0; r < PCIVIDE_CONFIG_DWORDS; r++) {
      before.push_back(Read(r * 4));
   }
   ASSERT_TRUE(SaveGroup("vide", VideGroup, nullptr));

   // Block and registers are reset, so the values checked below must come from the checkpoint.
   memset(vide->bm, 0, sizeof vide->bm);
   vide->bmPortsEnabled = 0;
   vide->decodeEnabled = 0;
   vide->bmBasePort = 0;
   ASSERT_TRUE(PCIVide_PowerOn(vm));
   ASSERT_TRUE(RestoreGroup("vide", VideGroup, nullptr));
   for (uint32_t r = 0; r < PCIVIDE_CONFIG_DWORDS; r++) {
      EXPECT_EQ(Read(r * 4), before[r]) << std::hex << r * 4;
   }
   EXPECT_EQ(vide->decodeEnabled, 1);
   EXPECT_EQ(vide->bmPortsEnabled, 1);
   EXPECT_EQ(vide->bmBasePort, 0xC000);
   EXPECT_EQ(vide->bm[0].prdTableAddr, 0x12340u);
   EXPECT_EQ(vide->bm[0].cmdReg, BM_CMD_TO_MEMORY);
   EXPECT_EQ(vide->bm[0].statusReg, BM_STATUS_DMA0);
   EXPECT_STREQ(vide->bm[0].diskLabel, "IDE0:0");
   // The interrupt owed in intrPending comes back as the interrupt bit of the channel's status
   // register.
   EXPECT_EQ(vide->bm[1].statusReg, BM_STATUS_DMA1 | BM_STATUS_INTR);
}

TEST_F(PCIVideTest, OldFilesTurnDecodingOn)
{
   CheckpointState cs{};
   CheckpointDumperAlloc(&cs);
   cs.mode = CPT_MODE_RESTORE;
   cs.dumper->header.version = 3;
   // Cleared first, so the 1 below must come from the restore. The command register still reads 0,
   // so here the flag does not follow from the registers.
   vide->decodeEnabled = 0;
   EXPECT_TRUE(PCIVide_Checkpoint(&cs));
   EXPECT_EQ(vide->decodeEnabled, 1);
   EXPECT_EQ(Read(0x04) & 0xFFFF, 0u);
   Dumper_Free(&cs);
}

} // namespace
