/*
 * FlashRamTest.cpp --
 *
 *    The ESCD block: its record in the store, the flash command machine
 *    as the guest drives it through monitor call 320, and the checkpoint
 *    group.
 */
#include <cstring>
#include <vector>

#include "DeviceHarness.h"
#include "core/boundary/MonitorLoop.h"
#include "devices/platform/Chipset.h"
#include "devices/platform/FlashRam.h"
#include "core/images/NvramStore.h"

namespace {

bool
TestLoad(VM *, uint8_t *image, uint32_t size)
{
   for (uint32_t i = 0; i < size; i++) {
      image[i] = (uint8_t)(i * 13);
   }
   return true;
}
uint8_t *
TestAlloc(VM *, const char *, uint32_t size)
{
   return static_cast<uint8_t *>(calloc(1, size));
}
void
TestFree(VM *, uint8_t *r)
{
   free(r);
}
const FlashHostOps testOps = {TestAlloc, TestFree, TestLoad};

class FlashRamTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      FlashRam_SetHostOps(&testOps);
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      FlashRam_SetHostOps(nullptr);
   }
   void
   PowerOn()
   {
      ASSERT_TRUE(Chipset_PowerOn(vm));
      ASSERT_TRUE(FlashRam_PowerOn(vm));
      f = FlashRam_Get(vm);
   }
   /* The guest writes one byte into the window: the monitor places it in
    * the image, then returns with call 320. */
   void
   GuestWrite(uint32_t offset, uint8_t byte)
   {
      f->window[offset] = byte;
      MonitorCall(MONCALL_FLASH_WRITE, {FLASH_ESCD_ADDR + offset, 1});
   }
   bool
   WindowIs(uint8_t b)
   {
      for (uint32_t i = 0; i < FLASH_ESCD_SIZE; i++) {
         if (f->window[i] != b) {
            return false;
         }
      }
      return true;
   }

   FlashRamDevice *f = nullptr;
};

TEST_F(FlashRamTest, FreshMachineCreatesAnErasedRecord)
{
   PowerOn();
   std::vector<uint8_t> rec(FLASH_ESCD_SIZE);
   ASSERT_TRUE(NvramStore_Read(vm, "ESCD", rec.data(), FLASH_ESCD_SIZE));
   EXPECT_EQ(rec, std::vector<uint8_t>(FLASH_ESCD_SIZE, 0xFF));
   EXPECT_TRUE(WindowIs(0xFF));
   /* The upper half of the image is the ROM at 0xC0000. */
   EXPECT_EQ(guestMem[0xC0000], (uint8_t)(0x40000 * 13));
   EXPECT_EQ(guestMem[0xC0001], (uint8_t)(0x40001 * 13));
}

TEST_F(FlashRamTest, ProgramAByteAndBackToReadArray)
{
   PowerOn();
   GuestWrite(0, 0x40);
   EXPECT_TRUE(WindowIs(0x00)); // status, nothing done yet
   GuestWrite(0x10, 0x5A);
   EXPECT_TRUE(WindowIs(0x80));
   EXPECT_EQ(f->escd[0x10], 0x5A);
   GuestWrite(0, 0xFF);
   EXPECT_EQ(f->window[0x10], 0x5A);
   EXPECT_EQ(f->window[0x11], 0xFF);
}

TEST_F(FlashRamTest, EraseConfirmedOrNot)
{
   struct {
      uint8_t confirm;
      uint8_t status;
      bool erased;
   } cases[] = {{0xD0, 0x80, true}, {0x00, 0xA0, false}};
   for (auto &c : cases) {
      f = nullptr;
      PowerCycle();
      FlashRam_SetHostOps(&testOps);
      PowerOn();
      f->escd[5] = 0x12;
      f->status = 0;
      GuestWrite(0, 0x20);
      GuestWrite(0, c.confirm);
      EXPECT_EQ(f->status, c.status);
      EXPECT_TRUE(WindowIs(c.status));
      EXPECT_EQ(f->escd[5], c.erased ? 0xFF : 0x12);
   }
   /* Clear status returns to read-array mode. */
   GuestWrite(0, 0x50);
   EXPECT_EQ(f->status & 0x38, 0);
   EXPECT_EQ(f->mode, 0xFF);
   EXPECT_EQ(f->window[5], 0x12);
}

TEST_F(FlashRamTest, IdentifierAndStatusModes)
{
   PowerOn();
   GuestWrite(0, 0x90);
   EXPECT_EQ(std::vector<uint8_t>(f->window, f->window + 8),
             std::vector<uint8_t>({0x89, 0x00, 0x70, 0x44, 0x89, 0x00, 0x70, 0x44}));
   GuestWrite(0, 0x70);
   EXPECT_TRUE(WindowIs(f->status));
   /* Calls the monitor should never make are ignored. */
   MonitorCall(MONCALL_FLASH_WRITE, {FLASH_ESCD_ADDR, 2});
   MonitorCall(MONCALL_FLASH_WRITE, {FLASH_ESCD_ADDR + FLASH_ESCD_SIZE, 1});
   EXPECT_EQ(f->mode, 0x70);
}

TEST_F(FlashRamTest, WritesPersistThroughTheStore)
{
   PowerOn();
   GuestWrite(0, 0x40);
   GuestWrite(0x123, 0x77);
   PowerCycle();
   FlashRam_SetHostOps(&testOps);
   PowerOn();
   EXPECT_EQ(f->escd[0x123], 0x77);
   EXPECT_EQ(f->window[0x123], 0x77);
}

bool
FlashCb(CheckpointState *cs, void *d)
{
   return FlashRam_Checkpoint(cs, static_cast<Device *>(d));
}

TEST_F(FlashRamTest, CheckpointRoundTrip)
{
   PowerOn();
   GuestWrite(0, 0x40);
   GuestWrite(7, 0x42);
   ASSERT_TRUE(SaveGroup("FlashRam", FlashCb, f));
   memset(f->escd, 0, FLASH_ESCD_SIZE);
   f->mode = 0xFF;
   ASSERT_TRUE(RestoreGroup("FlashRam", FlashCb, f));
   EXPECT_EQ(f->mode, 0x41);
   EXPECT_EQ(f->escd[7], 0x42);
   EXPECT_EQ(f->escd[8], 0xFF);
}

/*
 * The command state and the ESCD store come back, and the guest's window
 * is rebuilt from them: in status mode it shows the restored status.  Not
 * compared: the image and window pointers, set at power-on.
 */
TEST_F(FlashRamTest, CheckpointKeepsTheWholeRecord)
{
   PowerOn();
   std::vector<RecordField> fields = {
      {"status", &f->status, 1}, {"mode", &f->mode, 1}, {"escd", f->escd, FLASH_ESCD_SIZE}};
   EXPECT_EQ(RoundTripFields("FlashRam", FlashCb, f, fields), std::vector<std::string>());

   GuestWrite(0, 0x40);
   GuestWrite(0, 0x12); // programmed: the status says ready
   GuestWrite(0, 0x70); // and the window shows it
   uint8_t ready = f->window[0];
   ASSERT_NE(ready, 0);
   ASSERT_TRUE(SaveGroup("FlashRam", FlashCb, f));
   f->status = 0;
   memset(f->window, 0, FLASH_ESCD_SIZE);
   ASSERT_TRUE(RestoreGroup("FlashRam", FlashCb, f));
   EXPECT_EQ(f->window[0], ready);
   EXPECT_EQ(f->window[FLASH_ESCD_SIZE - 1], ready);
}

} // namespace
