// The SVGA adapter at user level: registers and memory after power-on, the
// PCI function's configuration space, the change-map walk of the screen
// update, backdoor command 22 and the checkpoint group.
#include <cstring>

#include "SVGAFixture.h"
#include "core/boundary/Backdoor.h"
#include "core/boundary/PhysMem.h"
#include "lib/config/Config.h"

namespace {

class SVGATest : public SVGATestBase {
protected:
   uint32_t
   Config(uint32_t dev, uint32_t fn, uint32_t reg)
   {
      Out(0xCF8, 0x80000000u | dev << 11 | fn << 8 | reg, 4);
      return In(0xCFC, 4);
   }
   void
   ConfigWrite(uint32_t dev, uint32_t reg, uint32_t v)
   {
      Out(0xCF8, 0x80000000u | dev << 11 | reg, 4);
      Out(0xCFC, v, 4);
   }
   static constexpr uint32_t kDev = 15; // the first device number PCI_AllocSlot hands out
};

TEST_F(SVGATest, PowerOnRegistersAndMemory)
{
   EXPECT_EQ(b->device, (uint32_t)SVGA_DEVICE_ID);
   EXPECT_EQ(b->reg[SVGA_REG_ID], SVGA_ID_0);
   EXPECT_EQ(b->reg[SVGA_REG_MAX_WIDTH], 2364u);
   EXPECT_EQ(b->reg[SVGA_REG_MAX_HEIGHT], 1773u);
   EXPECT_EQ(b->reg[SVGA_REG_WIDTH], 2364u);
   EXPECT_EQ(b->reg[SVGA_REG_HEIGHT], 1773u);
   EXPECT_EQ(b->reg[SVGA_REG_FB_START], 0x40000000u);
   EXPECT_EQ(b->reg[SVGA_REG_FIFO_START], 0x41000000u);
   EXPECT_EQ(b->reg[SVGA_REG_FIFO_SIZE], 0x40000u);
   EXPECT_EQ(b->reg[SVGA_REG_CAPABILITIES], 31u);
   EXPECT_EQ(b->paletteBase, 17u);
   EXPECT_EQ(b->reg[SVGA_REG_ENABLE], 0u);
   // Without a back end: a 24-bit true-colour host at 32 bits per pixel.
   EXPECT_EQ(b->reg[SVGA_REG_BITS_PER_PIXEL], 32u);
   EXPECT_EQ(b->reg[SVGA_REG_MASK_RED], 0xFF0000u);
   EXPECT_EQ(b->colorMask, 0xFFFFFFFFu);
   uint32_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE], max = b->reg[SVGA_REG_FB_MAX_SIZE];
   EXPECT_EQ(bpl, 2364u * 4);
   EXPECT_EQ(max % 4096, 0u);
   EXPECT_LE(max, 16u << 20);
   EXPECT_EQ(b->reg[SVGA_REG_FB_SIZE], (bpl * 1773 + 4095) / 4096 * 4096);
   // Only the stop bit past the last page is set.
   uint32_t stop = max / 4096 + 1;
   for (uint32_t w = 0; w < SVGA_CHANGE_MAP_WORDS; w++) {
      EXPECT_EQ(b->changeMap[w], w == stop / 32 ? 1u << (stop % 32) : 0u) << w;
   }
   // Both memories are mapped where the guest finds them.
   bool fbMapped = false, fifoMapped = false;
   const PhysMemBlock *pm = PhysMem_Get();
   for (uint32_t i = 0; i < pm->count; i++) {
      const PhysMemRange &r = pm->ranges[i];
      fbMapped |= r.firstPage == 0x40000 && r.lastPage == 0x40000 + max / 4096 - 1 &&
                  r.userAddr == b->guestFB;
      fifoMapped |= r.firstPage == 0x41000 && r.lastPage == 0x4103F && r.userAddr == b->fifo;
   }
   EXPECT_TRUE(fbMapped);
   EXPECT_TRUE(fifoMapped);
}

TEST_F(SVGATest, PciConfigurationSpace)
{
   struct {
      uint32_t reg, want;
   } reads[] = {
      {0x00, 0x07101A7Eu}, {0x04, 0x02900000u}, {0x08, 0x03800000u}, {0x0C, 0x00004008u},
      {0x10, 0},           {0x14, 0},           {0x18, 0},           {0x1C, 0},
      {0x3C, 0x000000FFu}, {0x40, 0},           {0xFC, 0},
   };
   for (const auto &r : reads) {
      EXPECT_EQ(Config(kDev, 0, r.reg), r.want) << std::hex << r.reg;
   }
   for (uint32_t fn = 1; fn < 8; fn++) {
      EXPECT_EQ(Config(kDev, fn, 0), 0xFFFFFFFFu) << fn;
   }
   struct {
      uint32_t reg, value, want;
   } writes[] =
      {
         {0x10, 0xFFFFFFFFu, 0xFFFFFFF1u}, // a 16-byte I/O range
         {0x14, 0xFFFFFFFFu, 0xFF000000u}, // 16 MB of memory
         {0x18, 0x12345678u, 0x12000000u},
         {0x04, 0xFFFFFFFFu, 0x02900005u}, // I/O and bus master only; status kept
         {0x0C, 0xFFFFFFFFu, 0x0000F008u}, // latency timer's top bits
         {0x00, 0u, 0x07101A7Eu},          // identity, class, line, BARs 3-5: dropped
         {0x08, 0u, 0x03800000u},
         {0x1C, 0xFFFFFFFFu, 0u},
         {0x3C, 0u, 0x000000FFu},
      };
   for (const auto &w : writes) {
      ConfigWrite(kDev, w.reg, w.value);
      EXPECT_EQ(Config(kDev, 0, w.reg), w.want) << std::hex << w.reg;
   }
   // Byte reads come out of the whole double word.
   Out(0xCF8, 0x80000000u | kDev << 11 | 0x08, 4);
   EXPECT_EQ(In(0xCFF, 1), 0x03u);
   EXPECT_EQ(In(0xCFE, 1), 0x80u);
}

TEST_F(SVGATest, OldVendorIdOption)
{
   PowerCycle();
   Config_SetBool(TRUE, "oldPCIVendorID");
   ASSERT_TRUE(Chipset_PowerOn(vm));
   ASSERT_TRUE(SVGA_PowerOn(vm));
   EXPECT_EQ(Config(kDev, 0, 0), 0x0710FFFEu);
}

// The change map becomes rectangles of whole lines; runs that share lines merge.
TEST_F(SVGATest, ChangeMapWalk)
{
   struct {
      uint32_t bpp, bpl, width, height;
      std::vector<uint32_t> pages;
      std::vector<std::string> want;
   } cases[] = {
      {8, 1024, 1024, 768, {5}, {"0,20,1024,24"}},
      {8, 1024, 1024, 768, {0, 1, 2}, {"0,0,1024,12"}},
      {32, 8192, 2048, 768, {0, 2}, {"0,0,1024,2"}},
      {32, 8192, 2048, 768, {0, 4}, {"0,0,1024,1", "0,2,1024,3"}},
      {8, 1024, 1024, 768, {}, {}},
   };
   for (const auto &c : cases) {
      b->reg[SVGA_REG_BITS_PER_PIXEL] = c.bpp;
      b->reg[SVGA_REG_BYTES_PER_LINE] = c.bpl;
      b->reg[SVGA_REG_WIDTH] = c.width;
      b->reg[SVGA_REG_HEIGHT] = c.height;
      b->reg[SVGA_REG_FB_OFFSET] = 0;
      b->reg[SVGA_REG_FB_SIZE] = c.bpl * c.height;
      b->reg[SVGA_REG_ENABLE] = 1;
      uint32_t stop = b->reg[SVGA_REG_FB_MAX_SIZE] / 4096 + 1;
      memset(b->changeMap, 0, sizeof b->changeMap);
      b->changeMap[stop / 32] = 1u << (stop % 32);
      for (uint32_t p : c.pages) {
         b->changeMap[p / 32] |= 1u << (p % 32);
      }
      b->pagesChanged = 1;
      svgaPuts.clear();
      SVGA_Update(b);
      EXPECT_EQ(svgaPuts, c.want) << c.bpl << " " << c.pages.size();
      EXPECT_EQ(CountActions(404), 1);
      EXPECT_EQ(b->pagesChanged, 0);
   }
}

TEST_F(SVGATest, UpdatePollWaitsForQuietTicks)
{
   Mode(640, 480);
   b->changeCount = 512;
   b->changed = 1;
   b->colormapChanged = 1;
   static int colormaps;
   colormaps = 0;
   static SVGABackend be = SvgaRecorder();
   be.storeColors = [](SVGAShared *) { colormaps++; };
   SVGA_SetBackend(&be);
   SVGAUpdatePoll(b); // a change this tick: not yet
   EXPECT_EQ(colormaps, 0);
   SVGAUpdatePoll(b); // quiet 1
   EXPECT_EQ(colormaps, 0);
   SVGAUpdatePoll(b); // quiet 2 = maxNoChangeTick: shown
   EXPECT_EQ(colormaps, 1);
   EXPECT_EQ(b->changeCount, 0u);
   SVGAUpdatePoll(b); // nothing changed: nothing
   EXPECT_EQ(colormaps, 1);
}

TEST_F(SVGATest, InterruptCursorCommand)
{
   uint32_t frame[8] = {BACKDOOR_MAGIC, BDOOR_CMD_OS2CURSOR, BACKDOOR_PORT};
   Config_SetBool(TRUE, "os2.useInterruptCursor");
   EXPECT_EQ(BackdoorDispatch(BDOOR_CMD_OS2CURSOR, frame), 1u);
   Config_SetBool(FALSE, "os2.useInterruptCursor");
   EXPECT_EQ(BackdoorDispatch(BDOOR_CMD_OS2CURSOR, frame), 0u);
   // Without pciSvgaDynamic the PCI function is always there.
   EXPECT_EQ(BackdoorDispatch(BDOOR_CMD_GETSVGANVRAM, frame), 1u);
}

TEST_F(SVGATest, CheckpointKeepsTheRegistersPaletteAndScreen)
{
   Mode(640, 480);
   b->accelerated = 1;
   uint32_t size = b->reg[SVGA_REG_FB_SIZE];
   std::vector<RecordField> f = {
      {"regIndex", &b->regIndex, 4},
      {"colormap", b->colormap, sizeof b->colormap},
      {"accelerated", &b->accelerated, 1},
      {"dgAccelOnly", &b->dgAccelOnly, 1},
      {"scratch", &b->reg[SVGA_REG_SCRATCH], 4},
      {"fb", fb, size},
   };
   Device *dev = nullptr;
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (strcmp(d->name, "SVGA") == 0) {
         dev = d;
      }
   }
   ASSERT_NE(dev, nullptr);
   auto cb = [](CheckpointState *cs, void *data) {
      Device *d = static_cast<Device *>(data);
      return d->checkpoint(cs, d);
   };
   // ENABLE and the mode must survive; the other fields are filled by the helper.
   EXPECT_EQ(RoundTripFields("SVGA", cb, dev, f), std::vector<std::string>());
   EXPECT_EQ(b->reg[SVGA_REG_WIDTH], 640u);
   EXPECT_EQ(b->reg[SVGA_REG_ENABLE], 1u);
}

} // namespace
