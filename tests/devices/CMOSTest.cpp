/*
 * CMOSTest.cpp --
 *
 *    CMOS RAM and clock: BCD time registers, writes that move the clock,
 *    the century byte, register A's update flag, interrupts and the
 *    checkpoint group.
 */
#include <cstdlib>
#include <ctime>

#include "DeviceHarness.h"
#include "devices/platform/CMOS.h"
#include "core/images/NvramStore.h"
#include "lib/config/Config.h"

namespace {

int64_t hostNow;
int64_t
TestNow(void)
{
   return hostNow;
}
const CMOSHostOps testOps = {TestNow};

/* 2026-12-21 13:45:30 UTC, a Monday. */
const int64_t kMonday = 1797860730;

class CMOSTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      setenv("TZ", "UTC", 1);
      tzset();
      hostNow = kMonday;
      CMOS_SetHostOps(&testOps);
      DeviceTest::SetUp();
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      CMOS_SetHostOps(nullptr);
   }
   void
   PowerOn()
   {
      ASSERT_TRUE(CMOS_PowerOn(vm));
      c = CMOS_Get(vm);
   }
   uint8_t
   Read(uint8_t reg)
   {
      Out(0x70, reg);
      return (uint8_t)In(0x71);
   }
   void
   Write(uint8_t reg, uint8_t v)
   {
      Out(0x70, reg);
      Out(0x71, v);
   }

   CMOSState *c = nullptr;
};

TEST_F(CMOSTest, FreshMachineHasDefaultsAndHostTime)
{
   PowerOn();
   EXPECT_EQ(Read(0x0D), 0x80);
   EXPECT_EQ(Read(0x0B), 0x02);
   EXPECT_EQ(Read(0x0A) & 0x7F, 0x26);
   struct {
      uint8_t reg, want;
   } regs[] = {{0x00, 0x30}, {0x02, 0x45}, {0x04, 0x13}, {0x06, 2},
               {0x07, 0x21}, {0x08, 0x12}, {0x09, 0x26}};
   for (auto &r : regs) {
      EXPECT_EQ(Read(r.reg), r.want) << "register " << (int)r.reg;
   }
   bool warned = false;
   for (auto &p : posts) {
      warned |= p.key == "msg.cmos.read";
   }
   EXPECT_TRUE(warned);
   uint8_t image[CMOS_RAM_SIZE];
   EXPECT_TRUE(NvramStore_Read(vm, "CMOS", image, sizeof image));
   int32_t offset = 1;
   EXPECT_TRUE(NvramStore_Read(vm, "CMOStimA", &offset, 4));
   EXPECT_EQ(offset, 0);
}

TEST_F(CMOSTest, IndexDropsTheNMIBitAndReadsBack)
{
   PowerOn();
   Out(0x70, 0x8F);
   EXPECT_EQ(In(0x70), 0x0Fu);
   Write(0x40, 0x5A);
   EXPECT_EQ(Read(0x40), 0x5A);
   EXPECT_EQ(Read(0x0D), 0x80); // writes to D are ignored
   Write(0x0D, 0);
   EXPECT_EQ(Read(0x0D), 0x80);
}

TEST_F(CMOSTest, TimeWritesMoveTheClockAndRunOn)
{
   PowerOn();
   Write(0x00, 0x30 - 0x10); // 0x20 seconds
   EXPECT_EQ(Read(0x00), 0x20);
   hostNow += 5;
   EXPECT_EQ(Read(0x00), 0x25);

   struct Case {
      uint8_t reg, value, readReg, want;
   } cases[] = {
      {0x09, 0x99, 0x09, 0x99}, // 1999
      {0x09, 0x05, 0x09, 0x05}, // 2005
      {0x08, 0x13, 0x08, 0x01}, // month 13 becomes January
      {0x08, 0x07, 0x08, 0x07}, {0x07, 0x15, 0x07, 0x15},
      {0x02, 0x59, 0x02, 0x59}, {0x04, 0x23, 0x04, 0x23},
   };
   for (auto &k : cases) {
      Write(k.reg, k.value);
      EXPECT_EQ(Read(k.readReg), k.want)
         << "register " << (int)k.reg << " <- " << std::hex << (int)k.value;
   }
   /* Weekday: any value 1..7 reads back. */
   for (uint8_t v = 1; v <= 7; v++) {
      Write(0x06, v);
      EXPECT_EQ(Read(0x06), v);
   }
}

/*
 * A day of 99 is taken as some three months on; written again and again it
 * would carry the 32-bit offset past its end.  The clock stops at the
 * farthest time the offset holds and never wraps into the past.
 */
TEST_F(CMOSTest, ClockSetFarAheadStopsAtTheLimit)
{
   PowerOn();
   int32_t last = c->clockOffset;
   for (int i = 0; i < 400; i++) {
      Write(0x07, 0x99);
      ASSERT_GE(c->clockOffset, last) << "the clock went back after " << i << " writes";
      last = c->clockOffset;
   }
   EXPECT_EQ(c->clockOffset, INT32_MAX);
   EXPECT_GE(Read(0x09), 0x90) << "the guest does not read the year 2094";
}

TEST_F(CMOSTest, TwelveHourModeAndPMBit)
{
   PowerOn();
   Write(0x0B, 0x00); // 12-hour mode
   struct {
      uint8_t write, read24;
   } cases[] = {{0x12, 0x00}, {0x92, 0x12}, {0x81, 0x13}, {0x11, 0x11}};
   for (auto &k : cases) {
      Write(0x04, k.write);
      EXPECT_EQ(Read(0x04), k.write) << std::hex << (int)k.write;
      Write(0x0B, 0x02);
      EXPECT_EQ(Read(0x04), k.read24) << std::hex << (int)k.write;
      Write(0x0B, 0x00);
   }
}

TEST_F(CMOSTest, CenturyByteIsMendedOnceInThisCentury)
{
   PowerOn();
   Write(0x32, 0x19);
   EXPECT_EQ(Read(0x32), 0x20);
   Write(0x09, 0x99); // back to 1999: the byte stays as written
   Write(0x32, 0x19);
   EXPECT_EQ(Read(0x32), 0x19);
}

TEST_F(CMOSTest, SetBitHaltsTheClock)
{
   PowerOn();
   Write(0x0B, 0x82 | 0x10);
   EXPECT_EQ(Read(0x0B), 0x82); // update-ended enable cleared with SET
   hostNow += 7;
   EXPECT_EQ(Read(0x00), 0x30);
   Write(0x0B, 0x02);
   EXPECT_EQ(Read(0x00), 0x37);
}

TEST_F(CMOSTest, RegisterAUpdateFlagOncePerSecond)
{
   PowerOn();
   EXPECT_TRUE(Read(0x0A) & 0x80);
   EXPECT_FALSE(Read(0x0A) & 0x80);
   EXPECT_FALSE(Read(0x0A) & 0x80);
   hostNow++;
   EXPECT_TRUE(Read(0x0A) & 0x80);
   EXPECT_FALSE(Read(0x0A) & 0x80);
}

TEST_F(CMOSTest, PeriodicInterruptAndRegisterC)
{
   PowerOn();
   Write(0x0B, 0x42); // periodic enable, rate 6 (976 us)
   AdvanceBoth(900);
   RunPoll();
   EXPECT_EQ(Raises(8), 0);
   AdvanceBoth(100);
   RunPoll();
   EXPECT_EQ(Raises(8), 1);
   EXPECT_EQ(Read(0x0C), 0xC0);
   EXPECT_EQ(Read(0x0C), 0x00);
   /* Rate 0 stops it. */
   Write(0x0A, 0x20);
   ResetLines();
   for (int i = 0; i < 5; i++) {
      AdvanceBoth(1000);
      RunPoll();
   }
   EXPECT_EQ(Raises(8), 0);
}

TEST_F(CMOSTest, UpdateEndedInterruptEverySecond)
{
   PowerOn();
   Write(0x0B, 0x12);
   AdvanceBoth(999000);
   RunPoll();
   EXPECT_EQ(Raises(8), 0);
   AdvanceBoth(2000);
   RunPoll();
   EXPECT_EQ(Raises(8), 1);
   EXPECT_EQ(Read(0x0C), 0x90);
}

TEST_F(CMOSTest, StoredOffsetAndStartTime)
{
   int32_t offset = 3600;
   NvramStore_Write(nullptr, "CMOStimA", &offset, 4);
   PowerOn();
   EXPECT_EQ(Read(0x04), 0x14);
   Config_SetLong(0, "rtc.startTime");
   PowerCycle();
   PowerOn();
   EXPECT_EQ(Read(0x09), 0x70);
   EXPECT_EQ(Read(0x08), 0x01);
   EXPECT_EQ(Read(0x07), 0x01);
   Config_SetLong(-1, "rtc.startTime");
}

TEST_F(CMOSTest, PowerOffKeepsRamAndOffset)
{
   PowerOn();
   Write(0x50, 0xA5);
   Write(0x02, 0x00); // move the clock back 45 minutes
   PowerOff();
   uint8_t image[CMOS_RAM_SIZE];
   ASSERT_TRUE(NvramStore_Read(nullptr, "CMOS", image, sizeof image));
   EXPECT_EQ(image[0x50], 0xA5);
   int32_t offset = 0;
   ASSERT_TRUE(NvramStore_Read(nullptr, "CMOStimA", &offset, 4));
   EXPECT_EQ(offset, -45 * 60);
}

TEST_F(CMOSTest, FloppyBytesNameOnlyTheConfiguredDrives)
{
   struct Case {
      bool a, b;
      uint8_t types, equipment;
   };
   const Case cases[] = {
      {false, false, 0x00, 0x00},
      {true, false, 0x40, 0x01},
      {true, true, 0x44, 0x41},
   };
   for (const Case &k : cases) {
      Config_SetBool(k.a, "floppy0.present");
      Config_SetBool(k.b, "floppy1.present");
      PowerOn();
      Write(0x14, 0xFF); // what the firmware wrote last time
      PowerCycle();
      PowerOn();
      EXPECT_EQ(Read(0x10), k.types) << k.a << k.b;
      EXPECT_EQ(Read(0x14) & 0xC1, k.equipment) << k.a << k.b;
      PowerCycle();
   }
   Config_SetBool(TRUE, "floppy0.present");
   Config_SetBool(FALSE, "floppy1.present");
}


TEST_F(CMOSTest, CheckpointRoundTrip)
{
   PowerOn();
   Write(0x51, 0x77);
   Write(0x0B, 0x82); // halted
   hostNow += 100;
   auto cb = [](CheckpointState *cs, void *d) {
      return CMOS_Checkpoint(cs, static_cast<Device *>(d));
   };
   ASSERT_TRUE(SaveGroup("CMOS", cb, c));
   int32_t halt = c->haltTime, diff = c->clockOffset;
   c->ram[0x51] = 0;
   c->clockOffset = 12345;
   c->haltTime = 0;
   ASSERT_TRUE(RestoreGroup("CMOS", cb, c));
   EXPECT_EQ(c->ram[0x51], 0x77);
   EXPECT_EQ(c->clockOffset, diff);
   EXPECT_EQ(c->haltTime, halt);
   EXPECT_EQ(Read(0x00), 0x30);
}

/*
 * The group holds the RAM and the clock offset (and the halt time while
 * the clock is set, checked above); the index register is not in the
 * file's format, as every guest selects a register before it reads one.
 */
TEST_F(CMOSTest, CheckpointKeepsTheWholeRecord)
{
   PowerOn();
   auto cb = [](CheckpointState *cs, void *d) {
      return CMOS_Checkpoint(cs, static_cast<Device *>(d));
   };
   std::vector<RecordField> f = {{"ram", c->ram, sizeof c->ram},
                                 {"clockOffset", &c->clockOffset, 4}};
   EXPECT_EQ(RoundTripFields("CMOS", cb, c, f), std::vector<std::string>());
}

} // namespace
