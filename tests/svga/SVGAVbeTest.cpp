// The VESA BIOS extensions: controller and mode information written into
// guest memory, set and get mode, the way back to VGA, and the functions
// answered without a mode.  The guest's registers are the shared area's.
#include <cstring>

#include "SVGAFixture.h"
#include "core/boundary/SharedArea.h"
#include "display/svga/SVGA.h"
#include "lib/config/Config.h"

namespace {

class SVGAVbeTest : public SVGATestBase {
protected:
   enum { EAX = 0, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
   /* One call: AX, BX, CX, DX (the BIOS carries it in SI), ES:DI. */
   uint32_t
   Call(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0, uint32_t dx = 0, uint32_t es = 0,
        uint32_t di = 0, std::vector<uint32_t> pages = {0xFFFFFFFFu, 0xFFFFFFFFu})
   {
      uint32_t *regs = SharedArea_GetRegs();
      uint32_t *segs = SharedArea_GetSegs();
      regs[EAX] = 0xABCD0000u | ax;
      regs[EBX] = bx;
      regs[ECX] = cx;
      regs[ESI] = dx;
      regs[EDI] = di;
      segs[0] = es;
      MonitorCall(352, pages);
      EXPECT_EQ(regs[EAX] >> 16, 0xABCDu); // upper halves keep their values
      return regs[EAX] & 0xFFFF;
   }
   uint32_t
   Reg(int r)
   {
      return SharedArea_GetRegs()[r];
   }
   uint16_t
   Mem16(uint32_t a)
   {
      return (uint16_t)(guestMem[a] | guestMem[a + 1] << 8);
   }
   uint32_t
   Mem32(uint32_t a)
   {
      return Mem16(a) | (uint32_t)Mem16(a + 2) << 16;
   }
};

TEST_F(SVGAVbeTest, ControllerInformationAndModeList)
{
   memset(&guestMem[0x2000], 0x77, 512);
   ASSERT_EQ(Call(0x4F00, 0x9A00, 512, 0, 0x200, 0), 0x004Fu);
   EXPECT_EQ(memcmp(&guestMem[0x2000], "VESA", 4), 0);
   EXPECT_EQ(Mem16(0x2004), 0x0200);
   EXPECT_EQ(Mem32(0x2006), 0xC0009A00u); // OEM string
   EXPECT_EQ(Mem32(0x200A), 3u);
   EXPECT_EQ(Mem32(0x200E), 0xC0009A00u + 42); // mode list
   EXPECT_EQ(Mem16(0x2012), b->reg[SVGA_REG_FB_MAX_SIZE] >> 16);
   EXPECT_EQ(Mem32(0x2016), 0xC0009A00u + 18);
   EXPECT_EQ(Mem32(0x201A), 0xC0009A00u + 31);
   EXPECT_EQ(Mem32(0x201E), 0xC0009A00u + 38);
   EXPECT_EQ(guestMem[0x2022], 0x77); // the rest of the buffer is the caller's
   const uint32_t area = 0xC9A00;
   EXPECT_STREQ(reinterpret_cast<const char *>(&guestMem[area]), "Ostrel, Inc. SVGA");
   EXPECT_STREQ(reinterpret_cast<const char *>(&guestMem[area + 18]), "Ostrel, Inc.");
   EXPECT_STREQ(reinterpret_cast<const char *>(&guestMem[area + 31]), "Ostrel");
   EXPECT_STREQ(reinterpret_cast<const char *>(&guestMem[area + 38]), "1.0");
   for (uint32_t m = 0; m < 6; m++) {
      EXPECT_EQ(Mem16(area + 42 + 2 * m), 0x4020 + m);
   }
   EXPECT_EQ(Mem16(area + 54), 0xFFFF);
   // An old BIOS's area size: the default offset.
   ASSERT_EQ(Call(0x4F00, 0x1234, 256, 0, 0x200, 0), 0x004Fu);
   EXPECT_EQ(Mem32(0x2006), 0xC0007000u);
}

TEST_F(SVGAVbeTest, ModeInformation)
{
   const uint32_t buf = 0x3000;
   ASSERT_EQ(Call(0x4F01, 0, 0x22, 0, 0x300, 0, {buf / 4096, 0xFFFFFFFFu}), 0x004Fu);
   const uint8_t *mi = &guestMem[buf];
   EXPECT_EQ(Mem16(buf), 0xF9);
   EXPECT_EQ(Mem16(buf + 16), b->reg[SVGA_REG_BYTES_PER_LINE]);
   EXPECT_EQ(Mem16(buf + 18), 1024);
   EXPECT_EQ(Mem16(buf + 20), 768);
   EXPECT_EQ(mi[24], 1);
   EXPECT_EQ(mi[25], 32);
   EXPECT_EQ(mi[26], 1);
   EXPECT_EQ(mi[27], 6);
   EXPECT_EQ((std::vector<int>{mi[31], mi[32], mi[33], mi[34], mi[35], mi[36], mi[37], mi[38]}),
             (std::vector<int>{8, 16, 8, 8, 8, 0, 0, 0}));
   EXPECT_EQ(Mem32(buf + 40), 0x40000000u);
   // A buffer over two pages that are not neighbours: each part to its own page.
   memset(&guestMem[0x5000], 0, 0x3000);
   ASSERT_EQ(Call(0x4F01, 0, 0x25, 0, 0x500, 0xFF0, {0x5, 0x7}), 0x004Fu);
   EXPECT_EQ(Mem16(0x5FF0), 0xF9);           // the first 16 bytes in page 5
   EXPECT_EQ(Mem16(0x7000 + 18 - 16), 1600); // the rest from the start of page 7
   EXPECT_EQ(Mem16(0x7000 + 20 - 16), 1200);
   EXPECT_EQ(guestMem[0x6002], 0);
   // No mode of the table, no translated page, a page past guest memory.
   EXPECT_EQ(Call(0x4F01, 0, 0x30, 0, 0x300, 0, {buf / 4096, 0xFFFFFFFFu}), 0x014Fu);
   EXPECT_EQ(Call(0x4F01, 0, 0x22, 0, 0x300, 0), 0x014Fu);
   EXPECT_EQ(Call(0x4F01, 0, 0x22, 0, 0x300, 0, {0x100000, 0xFFFFFFFFu}), 0x014Fu);
}

TEST_F(SVGAVbeTest, SetModeGetModeAndBackToVga)
{
   TakeActions();
   EXPECT_EQ(Call(0x4F02, 0x0022), 0x014Fu); // no linear-frame-buffer bit
   EXPECT_EQ(b->reg[SVGA_REG_ENABLE], 0u);
   ASSERT_EQ(Call(0x4F02, 0x4022), 0x004Fu);
   EXPECT_EQ(b->reg[SVGA_REG_WIDTH], 1024u);
   EXPECT_EQ(b->reg[SVGA_REG_HEIGHT], 768u);
   EXPECT_EQ(b->reg[SVGA_REG_ENABLE], 1u);
   EXPECT_EQ(b->reg[SVGA_REG_FB_SIZE],
             (b->reg[SVGA_REG_BYTES_PER_LINE] * 768 + 4095) / 4096 * 4096);
   EXPECT_EQ(CountActions(408), 1);
   EXPECT_EQ(VBE_CurrentMode(), 0x22u);
   ASSERT_EQ(Call(0x4F03), 0x004Fu);
   EXPECT_EQ(Reg(EBX) & 0xFFFF, 0x0022u);
   ASSERT_EQ(Call(0x4F02, 0xC021), 0x004Fu); // keep the memory: bit 15 comes back
   ASSERT_EQ(Call(0x4F03), 0x004Fu);
   EXPECT_EQ(Reg(EBX) & 0xFFFF, 0x8021u);
   ASSERT_EQ(Call(0x4F06, 1), 0x004Fu);
   EXPECT_EQ(Reg(EBX) & 0xFFFF, b->reg[SVGA_REG_BYTES_PER_LINE] & 0xFFFF);
   EXPECT_EQ(Reg(ECX) & 0xFFFF, 800u);
   EXPECT_EQ(Reg(ESI) & 0xFFFF, 600u);
   // The BIOS sets VGA mode 3: refused here, and the next call 353 leaves SVGA.
   EXPECT_EQ(Call(0x4F02, 0x0003), 0x014Fu);
   EXPECT_EQ(b->reg[SVGA_REG_ENABLE], 1u);
   TakeActions();
   MonitorCall(353, {});
   EXPECT_EQ(b->reg[SVGA_REG_ENABLE], 0u);
   EXPECT_EQ(VBE_CurrentMode(), 0u);
   EXPECT_EQ(CountActions(408), 1);
   MonitorCall(353, {}); // nothing pending: nothing happens
   EXPECT_EQ(CountActions(408), 0);
}

TEST_F(SVGAVbeTest, FunctionsWithoutAMode)
{
   struct {
      uint32_t ax, bx, want;
   } cases[] = {
      {0x4F04, 0, 0x024F}, {0x4F05, 0, 0x024F}, {0x4F07, 1, 0x004F}, {0x4F07, 0, 0x024F},
      {0x4F08, 0, 0x024F}, // DAC format: only at 8 bits per pixel
      {0x4F09, 0, 0x024F}, // palette data: likewise
      {0x4F0A, 0, 0x0000}, {0x4F0F, 0, 0x0000}, {0x4F10, 0, 0x4F10}, // DPMS off by default: AX unchanged
      {0x4F11, 0, 0x4F11},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Call(c.ax, c.bx), c.want) << std::hex << c.ax;
   }
   Config_SetBool(TRUE, "dpms.enable");
   ASSERT_EQ(Call(0x4F10, 0), 0x004Fu);
   EXPECT_EQ(Reg(EBX) & 0xFFFF, 0x0701u);
   ASSERT_EQ(Call(0x4F10, 0x0401), 0x004Fu);
   ASSERT_EQ(Call(0x4F10, 0x0002), 0x004Fu);
   EXPECT_EQ(Reg(EBX) >> 8 & 0xFF, 0x04u);
}

TEST_F(SVGAVbeTest, PaletteDataAtEightBitsPerPixel)
{
   b->reg[SVGA_REG_BITS_PER_PIXEL] = 8;
   const uint8_t table[6] = {1, 2, 3, 4, 5, 6};
   memcpy(&guestMem[0x4000], table, sizeof table);
   b->colormapChanged = 0;
   ASSERT_EQ(Call(0x4F09, 0, 2, 10, 0x400, 0), 0x004Fu);
   EXPECT_EQ((std::vector<int>{b->colormap[10][0], b->colormap[10][2], b->colormap[11][1]}),
             (std::vector<int>{1, 3, 5}));
   EXPECT_EQ(b->colormapChanged, 1);
   memset(&guestMem[0x4000], 0, sizeof table);
   ASSERT_EQ(Call(0x4F09, 1, 2, 10, 0x400, 0), 0x004Fu);
   EXPECT_EQ(memcmp(&guestMem[0x4000], table, sizeof table), 0);
   EXPECT_EQ(Call(0x4F09, 0, 10, 250, 0x400, 0), 0x014Fu); // past entry 255
   ASSERT_EQ(Call(0x4F08), 0x004Fu);
   EXPECT_EQ(Reg(EBX) & 0xFFFF, 0x0800u);
   b->reg[SVGA_REG_BITS_PER_PIXEL] = 32;
}

} // namespace
