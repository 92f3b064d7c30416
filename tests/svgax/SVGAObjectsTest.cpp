// The SVGA adapter's drawing objects as the guest's driver uses them through the command
// FIFO: pixmap fills anchored at the screen origin and copies started at their source,
// redefinition with another type or size, the wrong kind of object, row-by-row definition
// with the back end told once at the last row, and the table's checkpoint round trip with
// every object handed to the back end again afterwards.
#include <cstring>
#include <vector>

#include "SVGAFixture.h"

namespace {

struct Defined {
   uint32_t id, w, h, depth;
   std::vector<uint32_t> data;
};
std::vector<Defined> defined;

// A back end that keeps copies of the objects, as one with its own pixmaps would.
SVGABackend
ObjectKeeper()
{
   SVGABackend be = SvgaRecorder();
   be.defineBitmap = [](SVGAShared *, uint32_t id, uint32_t w, uint32_t h, const uint32_t *d) {
      defined.push_back({id, w, h, 1, std::vector<uint32_t>(d, d + h * ((w + 31) / 32))});
      return true;
   };
   be.definePixmap = [](SVGAShared *, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                        const uint32_t *d) {
      defined.push_back(
         {id, w, h, depth, std::vector<uint32_t>(d, d + h * ((w * depth + 31) / 32))});
      return true;
   };
   return be;
}

class SVGAObjectsTest : public SVGATestBase {
protected:
   void
   SetUp() override
   {
      SVGATestBase::SetUp();
      static const SVGABackend keeper = ObjectKeeper();
      SVGA_SetBackend(&keeper);
      defined.clear();
      Mode(128, 128);
      b->accelerated = 1;
      Ring();
      for (uint32_t y = 0; y < 128; y++)
         memset(fb + y * b->reg[SVGA_REG_BYTES_PER_LINE], 0, 128 * 4);
   }
   void
   Process()
   {
      SVGA_ProcessFIFO(b);
   }
   // An 8 x 8 pixmap at 32 bits whose pixel (x, y) is 0x100 * y + x + 1.
   void
   DefinePattern(uint32_t id)
   {
      std::vector<uint32_t> cmd = {SVGA_CMD_DEFINE_PIXMAP, id, 8, 8, 32};
      for (uint32_t y = 0; y < 8; y++)
         for (uint32_t x = 0; x < 8; x++)
            cmd.push_back(0x100 * y + x + 1);
      Push(cmd);
   }
};

TEST_F(SVGAObjectsTest, FillsAnchorAtTheOriginAndCopiesAtTheirSource)
{
   DefinePattern(9);
   Push({SVGA_CMD_RECT_PIXMAP_FILL, 9, 3, 5, 100, 100});
   Process();
   for (int y = 5; y < 105; y++)
      for (int x = 3; x < 103; x++)
         ASSERT_EQ(Pixel(x, y), 0x100u * (y % 8) + x % 8 + 1) << x << "," << y;
   EXPECT_EQ(Pixel(3, 5), 0x504u) << "the fill from (3, 5) starts with pattern pixel (3, 5)";
   EXPECT_EQ(Pixel(2, 5), 0u);
   EXPECT_EQ(Pixel(103, 104), 0u);
   // A raster-operation copy starts the pattern at its source and combines with the screen.
   Push({SVGA_CMD_RECT_FILL, 0xF000, 110, 110, 4, 2});
   Push({SVGA_CMD_RECT_ROP_PIXMAP_COPY, 9, 6, 7, 110, 110, 4, 2, 6 /* xor */});
   Process();
   EXPECT_EQ(Pixel(110, 110), (0x706u + 1) ^ 0xF000);
   EXPECT_EQ(Pixel(112, 110), (0x700u + 1) ^ 0xF000); // wrapped to column 0
   EXPECT_EQ(Pixel(110, 111), (0x006u + 1) ^ 0xF000); // wrapped to row 0
   EXPECT_EQ(Pixel(114, 110), 0u);
}

TEST_F(SVGAObjectsTest, RedefinitionAndTheWrongKindOfObject)
{
   std::vector<uint32_t> bitmap = {SVGA_CMD_DEFINE_BITMAP, 7, 64, 64};
   bitmap.resize(4 + 2 * 64, 0xFFFFFFFF);
   Push(bitmap);
   Process();
   ASSERT_NE(SVGAEmulate_Object(b, 7), nullptr);
   EXPECT_EQ(SVGAEmulate_Object(b, 7)->depth, 1u);
   DefinePattern(7); // the same id as a pixmap: the bitmap goes
   Process();
   ASSERT_NE(SVGAEmulate_Object(b, 7), nullptr);
   EXPECT_EQ(SVGAEmulate_Object(b, 7)->depth, 32u);
   EXPECT_EQ(SVGAEmulate_Object(b, 7)->width, 8u);
   // Bitmap commands on the pixmap draw nothing; a pixmap of another depth is refused.
   Push({SVGA_CMD_RECT_BITMAP_FILL, 7, 0, 0, 16, 16, 0x11, 0x22});
   Push({SVGA_CMD_RECT_BITMAP_COPY, 7, 0, 0, 20, 0, 16, 16, 0x11, 0x22});
   Push({SVGA_CMD_DEFINE_PIXMAP, 8, 2, 1, 16, 0x12345678});
   Process();
   for (int x = 0; x < 40; x++)
      EXPECT_EQ(Pixel(x, 0), 0u) << x;
   EXPECT_EQ(SVGAEmulate_Object(b, 8), nullptr);
}

TEST_F(SVGAObjectsTest, RowsArriveInAnyOrderAndTheBackEndHearsOnceAtTheLastRow)
{
   // The last row first: the back end hears of the object then, with what has arrived.
   Push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 5, 8, 3, 2, 0x33});
   Process();
   ASSERT_EQ(defined.size(), 1u);
   Push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 5, 8, 3, 0, 0x11});
   Push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 5, 8, 3, 7, 0x77}); // outside the object: ignored
   Push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 5, 8, 3, 1, 0x22});
   Process();
   EXPECT_EQ(defined.size(), 1u);
   Push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 5, 8, 3, 2, 0x33});
   Process();
   ASSERT_EQ(defined.size(), 2u);
   EXPECT_EQ(defined[1].data, (std::vector<uint32_t>{0x11, 0x22, 0x33}));
   // Drawn with colours: rows 0x11, 0x22, 0x33 from bit 7 of their first byte.
   Push({SVGA_CMD_RECT_BITMAP_COPY, 5, 0, 0, 0, 0, 8, 3, 0xAA, 0x55});
   Process();
   const uint8_t rows[3] = {0x11, 0x22, 0x33};
   for (int y = 0; y < 3; y++)
      for (int x = 0; x < 8; x++)
         EXPECT_EQ(Pixel(x, y), (rows[y] >> (7 - x)) & 1 ? 0xAAu : 0x55u) << x << "," << y;
}

TEST_F(SVGAObjectsTest, TheTableSurvivesACheckpointAndIsHandedToTheBackEndAgain)
{
   DefinePattern(40);
   Push({SVGA_CMD_DEFINE_BITMAP, 499, 32, 2, 0x01020304, 0x05060708}); // a word a row
   Process();
   ASSERT_EQ(Stop(), fifo[SVGA_FIFO_NEXT_CMD]);
   std::vector<uint32_t> pattern = defined.at(0).data;
   Device *dev = nullptr;
   for (Device *d = vm->devices; d != nullptr; d = d->next)
      if (strcmp(d->name, "SVGA") == 0)
         dev = d;
   ASSERT_NE(dev, nullptr);
   auto cb = [](CheckpointState *cs, void *data) {
      Device *d = static_cast<Device *>(data);
      return d->checkpoint(cs, d);
   };
   ASSERT_TRUE(SaveGroup("SVGA", cb, dev));
   Push({SVGA_CMD_FREE_OBJECT, 40, SVGA_CMD_FREE_OBJECT, 499});
   DefinePattern(3); // not in the checkpoint: gone after the restore
   Process();
   ASSERT_EQ(Stop(), fifo[SVGA_FIFO_NEXT_CMD]) << "the commands were read";
   ASSERT_EQ(SVGAEmulate_Object(b, 40), nullptr);
   defined.clear();
   ASSERT_TRUE(RestoreGroup("SVGA", cb, dev));
   EXPECT_EQ(SVGAEmulate_Object(b, 3), nullptr);
   ASSERT_EQ(defined.size(), 2u);
   EXPECT_EQ(defined[0].id, 40u);
   EXPECT_EQ(defined[0].data, pattern);
   EXPECT_EQ(defined[1].id, 499u);
   EXPECT_EQ(defined[1].w, 32u);
   EXPECT_EQ(defined[1].data, (std::vector<uint32_t>{0x01020304, 0x05060708}));
}

} // namespace
