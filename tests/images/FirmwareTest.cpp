// The composed firmware image carried as ".bios": the system and VGA
// BIOS images at their places, the start-up stub in the free gap, the
// reset vector's far jump pointing at it, the ESCD block left free.
#include <cstring>
#include <string>

#include "ImagesTestSupport.h"
#include "core/images/Loader.h"

namespace {

enum : uint32_t {
   BASE = 0x80000, // guest address of image byte 0
   STUB = 0xFC000 - BASE,
   RESET = 0xFFFF0 - BASE,
   ESCD = 0xFA000 - BASE,
   ESCD_END = 0xFC000 - BASE,
   SYSBIOS = 0xE0000 - BASE,
   VGABIOS = 0xC0000 - BASE,
};

class FirmwareTest : public ImagesTest {
protected:
   void
   SetUp() override
   {
      ImagesTest::SetUp();
      uint8_t *buf = nullptr;
      uint32_t size = 0;
      ASSERT_TRUE(Loader_ReadSection(LOADER_SECTION_BIOS, &buf, &size));
      image_.assign(buf, buf + size);
      free(buf);
      ASSERT_EQ(image_.size(), 0x80000u);
   }
   std::vector<uint8_t> image_;
};

TEST_F(FirmwareTest, ResetVectorJumpsToTheStub)
{
   const uint8_t jump[5] = {0xEA, 0x00, 0xC0, 0x00, 0xF0}; // jmp F000:C000
   EXPECT_EQ(memcmp(&image_[RESET], jump, 5), 0);
   EXPECT_EQ(image_[STUB], 0xFA);     // cli
   EXPECT_EQ(image_[STUB + 1], 0xFC); // cld
   // The stub ends in the far jump to the BIOS entry F000:E05B.
   const uint8_t entry[5] = {0xEA, 0x5B, 0xE0, 0x00, 0xF0};
   bool found = false;
   for (uint32_t i = STUB; i + 5 <= 0xFCC00 - BASE; i++) {
      found = found || memcmp(&image_[i], entry, 5) == 0;
   }
   EXPECT_TRUE(found);
}

TEST_F(FirmwareTest, EscdBlockIsFree)
{
   for (uint32_t i = ESCD; i < ESCD_END; i++) {
      ASSERT_EQ(image_[i], 0) << std::hex << i + BASE;
   }
}

TEST_F(FirmwareTest, InstalledImagesSitAtTheirAddresses)
{
   std::vector<uint8_t> sys = ReadFile(OSTREL_SYSBIOS_FILE);
   std::vector<uint8_t> vga = ReadFile(OSTREL_VGABIOS_FILE);
   if (sys.size() != 0x20000 || vga.empty()) {
      GTEST_SKIP() << "the BIOS packages are not installed";
   }
   EXPECT_EQ(memcmp(&image_[VGABIOS], vga.data(), vga.size()), 0);
   EXPECT_EQ(image_[VGABIOS], 0x55);
   EXPECT_EQ(image_[VGABIOS + 1], 0xAA);
   // Every byte of the system BIOS but the gap it leaves free and the
   // jump target of the reset vector.
   for (uint32_t i = 0; i < sys.size(); i++) {
      uint32_t at = SYSBIOS + i;
      bool gap = at >= STUB && at < 0xFCC00 - BASE;
      bool target = at == RESET + 1 || at == RESET + 2;
      if (!gap && !target) {
         ASSERT_EQ(image_[at], sys[i]) << std::hex << at + BASE;
      }
   }
   // The upper 64 KB keep their byte sum.
   uint8_t want = 0, have = 0;
   for (uint32_t i = 0x10000; i < 0x20000; i++)
      want = (uint8_t)(want + sys[i]);
   for (uint32_t i = 0xF0000 - BASE; i < 0x80000; i++)
      have = (uint8_t)(have + image_[i]);
   EXPECT_EQ(have, want);
   // Below the VGA BIOS the flash image is empty.
   for (uint32_t i = 0; i < VGABIOS; i += 4096) {
      ASSERT_EQ(image_[i], 0);
   }
}

} // namespace
