// The command FIFO: the ring's bounds, commands cut short, unknown and
// hostile commands, update merging, drawing with clipping and overlap,
// define commands received over several passes, and drawing objects.
#include <cstring>

#include "SVGAFixture.h"

namespace {

class SVGAFifoTest : public SVGATestBase {
protected:
   void
   SetUp() override
   {
      SVGATestBase::SetUp();
      Mode(64, 48);
      b->accelerated = 1;
   }
   /* Every pixel of the screen the same colour. */
   void
   Clear(uint32_t c)
   {
      for (uint32_t y = 0; y < 48; y++) {
         for (uint32_t x = 0; x < 64; x++) {
            memcpy(fb + y * b->reg[SVGA_REG_BYTES_PER_LINE] + x * 4, &c, 4);
         }
      }
   }
   uint32_t
   CountPixels(uint32_t c)
   {
      uint32_t n = 0;
      for (int y = 0; y < 48; y++) {
         for (int x = 0; x < 64; x++) {
            n += Pixel(x, y) == c;
         }
      }
      return n;
   }
   void
   Process()
   {
      SVGA_ProcessFIFO(b);
      EXPECT_EQ(b->reg[SVGA_REG_BUSY], 0u);
   }
};

// Control words the ring cannot have: nothing is read, the read position stays.
TEST_F(SVGAFifoTest, InconsistentRingIsNotRead)
{
   struct {
      uint32_t min, max, next, stop;
   } cases[] = {
      {0, 0, 0, 0},                    // never set up
      {16, 16, 16, 32},                // empty ring
      {64, 32, 40, 36},                // start past the end
      {0, 0x1000, 0x40, 0},            // ring over the control words
      {16, 0x80000, 0x40, 16},         // end past the FIFO memory
      {16, 0x1000, 0x2000, 16},        // write position outside
      {16, 0x1000, 0x40, 0xFFFFFFF0u}, // read position outside
      {18, 0x1000, 0x40, 18},          // not word aligned
   };
   for (const auto &c : cases) {
      fifo[SVGA_FIFO_MIN] = c.min;
      fifo[SVGA_FIFO_MAX] = c.max;
      fifo[SVGA_FIFO_NEXT_CMD] = c.next;
      fifo[SVGA_FIFO_STOP] = c.stop;
      for (uint32_t i = 4; i < 0x40 / 4; i++) {
         fifo[i] = SVGA_CMD_UPDATE;
      }
      svgaPuts.clear();
      Process();
      EXPECT_EQ(Stop(), c.stop) << c.min << " " << c.max;
      EXPECT_TRUE(svgaPuts.empty());
   }
}

TEST_F(SVGAFifoTest, CutCommandStaysUntilComplete)
{
   Ring();
   Push({SVGA_CMD_UPDATE, 1, 2});
   Process();
   EXPECT_EQ(Stop(), 16u);
   EXPECT_TRUE(svgaPuts.empty());
   Push({3, 4});
   Process();
   EXPECT_EQ(Stop(), 16u + 5 * 4);
   EXPECT_EQ(svgaPuts, std::vector<std::string>{"1,2,4,6"});
}

// An unknown command word is logged and skipped alone, and ends the pass.
TEST_F(SVGAFifoTest, UnknownCommandSkipsOneWordAndEndsThePass)
{
   for (uint32_t bad : {0u, 19u, 0xFFFFFFFFu}) {
      Ring();
      Push({bad, SVGA_CMD_UPDATE, 0, 0, 1, 1});
      svgaPuts.clear();
      Process();
      EXPECT_EQ(Stop(), 20u) << bad;
      EXPECT_TRUE(svgaPuts.empty());
      Process();
      EXPECT_EQ(Stop(), fifo[SVGA_FIFO_NEXT_CMD]);
      EXPECT_EQ(svgaPuts, std::vector<std::string>{"0,0,1,1"});
   }
}

TEST_F(SVGAFifoTest, CommandAcrossTheRingsEnd)
{
   Ring(16, 16 + 8 * 4);
   fifo[SVGA_FIFO_NEXT_CMD] = fifo[SVGA_FIFO_STOP] = 16 + 6 * 4;
   Push({SVGA_CMD_UPDATE, 5, 6, 7, 8});
   Process();
   EXPECT_EQ(Stop(), 16u + 3 * 4);
   EXPECT_EQ(svgaPuts, std::vector<std::string>{"5,6,12,14"});
}

TEST_F(SVGAFifoTest, OverlappingUpdatesMerge)
{
   Ring();
   Push({SVGA_CMD_UPDATE, 0,   0,   10,         10,
         SVGA_CMD_UPDATE, 5,   5,   10,         10,           // overlap: merged
         SVGA_CMD_UPDATE, 15,  0,   5,          5,            // touches: separate
         SVGA_CMD_UPDATE, 100, 100, 5,          5,            // off screen: dropped
         SVGA_CMD_UPDATE, 0,   40,  0x7FFFFFFF, 0x7FFFFFFF}); // clipped
   Process();
   EXPECT_EQ(svgaPuts, (std::vector<std::string>{"0,0,15,15", "15,0,20,5", "0,40,64,48"}));
}

TEST_F(SVGAFifoTest, FillsAreClippedAndHostileOnesDrawNothing)
{
   Clear(0);
   Ring();
   Push({SVGA_CMD_RECT_FILL, 0xAB, (uint32_t)-10, 3, 20, 2});
   Process();
   EXPECT_EQ(Pixel(9, 3), 0xABu);
   EXPECT_EQ(Pixel(10, 3), 0u);
   EXPECT_EQ(Pixel(0, 5), 0u);
   EXPECT_EQ(CountPixels(0xAB), 20u);
   EXPECT_EQ(svgaPuts, std::vector<std::string>{"0,3,10,5"});
   svgaPuts.clear();
   Push({SVGA_CMD_RECT_FILL,
         0xCD,
         5,
         5,
         0,
         10, // zero width
         SVGA_CMD_RECT_FILL,
         0xCD,
         0x7FFFFFF0u,
         0,
         0x20,
         0x20, // far right, wraps in 32 bits
         SVGA_CMD_RECT_FILL,
         0xCD,
         0,
         0,
         0xFFFFFFFFu,
         0xFFFFFFFFu, // negative size
         SVGA_CMD_RECT_FILL,
         0xCD,
         0x80000000u,
         0x80000000u,
         0x7FFFFFFFu,
         0x7FFFFFFFu,
         SVGA_CMD_RECT_COPY,
         0,
         0,
         0x7FFFFF00u,
         0,
         0x7FFFFFFF,
         4,
         SVGA_CMD_RECT_ROP_FILL,
         0xCD,
         0,
         0,
         4,
         4,
         16}); // rop past 15
   Process();
   EXPECT_EQ(Stop(), fifo[SVGA_FIFO_NEXT_CMD]);
   EXPECT_EQ(CountPixels(0xCD), 0u);
}

TEST_F(SVGAFifoTest, CopiesKeepOverlapsRight)
{
   Clear(0);
   uint32_t row[4] = {0xA, 0xB, 0xC, 0xD};
   memcpy(fb, row, sizeof row);
   Ring();
   Push({SVGA_CMD_RECT_COPY, 0, 0, 1, 0, 3, 1});
   Process();
   EXPECT_EQ((std::vector<uint32_t>{Pixel(0, 0), Pixel(1, 0), Pixel(2, 0), Pixel(3, 0)}),
             (std::vector<uint32_t>{0xA, 0xA, 0xB, 0xC}));
   memcpy(fb, row, sizeof row);
   Push({SVGA_CMD_RECT_ROP_COPY, 1, 0, 0, 0, 3, 1, 3}); // GXcopy through the rop path
   Process();
   EXPECT_EQ((std::vector<uint32_t>{Pixel(0, 0), Pixel(1, 0), Pixel(2, 0), Pixel(3, 0)}),
             (std::vector<uint32_t>{0xB, 0xC, 0xD, 0xD}));
   // A column copied one line down runs bottom-up.
   uint32_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
   for (uint32_t y = 0; y < 3; y++) {
      uint32_t v = 0x100 + y;
      memcpy(fb + y * bpl + 40 * 4, &v, 4);
   }
   Push({SVGA_CMD_RECT_COPY, 40, 0, 40, 1, 1, 2});
   Process();
   EXPECT_EQ((std::vector<uint32_t>{Pixel(40, 0), Pixel(40, 1), Pixel(40, 2)}),
             (std::vector<uint32_t>{0x100, 0x100, 0x101}));
}

TEST_F(SVGAFifoTest, RasterOperations)
{
   struct {
      uint32_t rop, src, dst, want;
   } cases[] = {
      {0, 0xF0F0, 0xFF00, 0},
      {1, 0xF0F0, 0xFF00, 0xF000},
      {3, 0xF0F0, 0xFF00, 0xF0F0},
      {5, 0xF0F0, 0xFF00, 0xFF00},
      {6, 0xF0F0, 0xFF00, 0x0FF0},
      {7, 0xF0F0, 0xFF00, 0xFFF0},
      {10, 0xF0F0, 0xFF00, 0xFFFF00FFu},
      {15, 0xF0F0, 0xFF00, 0xFFFFFFFFu},
   };
   Ring();
   for (const auto &c : cases) {
      Clear(c.dst);
      Push({SVGA_CMD_RECT_ROP_FILL, c.src, 2, 2, 1, 1, c.rop});
      Process();
      EXPECT_EQ(Pixel(2, 2), c.want) << c.rop;
      EXPECT_EQ(Pixel(3, 2), c.dst);
   }
}

TEST_F(SVGAFifoTest, SmallDefineWaitsWhole)
{
   Ring();
   std::vector<uint32_t> cmd = {SVGA_CMD_DEFINE_BITMAP, 7, 64, 64};
   cmd.resize(4 + 100, 0xFFFFFFFFu); // 100 of its 128 data words
   Push(cmd);
   Process();
   EXPECT_EQ(Stop(), 16u);
   EXPECT_EQ(SVGAEmulate_Object(b, 7), nullptr);
   Push(std::vector<uint32_t>(28, 0xFFFFFFFFu));
   Process();
   EXPECT_EQ(Stop(), fifo[SVGA_FIFO_NEXT_CMD]);
   ASSERT_NE(SVGAEmulate_Object(b, 7), nullptr);
   EXPECT_EQ(SVGAEmulate_Object(b, 7)->depth, 1u);
}

// A pixmap of more words than a pass may hold arrives over several passes,
// the read position moving on after each; then it tiles a fill.
TEST_F(SVGAFifoTest, LargeDefineOverSeveralPasses)
{
   const uint32_t w = 64, h = 40, n = w * h; // 2560 words
   Ring(16, 16 + 1024 * 4);                  // a ring of 1024 words
   std::vector<uint32_t> data(n);
   for (uint32_t i = 0; i < n; i++) {
      data[i] = i;
   }
   Push({SVGA_CMD_DEFINE_PIXMAP, 3, w, h, 32});
   uint32_t sent = 0;
   int passes = 0;
   while (sent < n) {
      uint32_t room = 1000 - (passes == 0 ? 5 : 0);
      uint32_t k = n - sent < room ? n - sent : room;
      Push(std::vector<uint32_t>(data.begin() + sent, data.begin() + sent + k));
      sent += k;
      Process();
      passes++;
      EXPECT_EQ(Stop(), fifo[SVGA_FIFO_NEXT_CMD]) << passes;
      EXPECT_EQ(b->fifoCont != 0, sent < n) << passes;
   }
   EXPECT_GE(passes, 3);
   const SVGAObject *o = SVGAEmulate_Object(b, 3);
   ASSERT_NE(o, nullptr);
   EXPECT_EQ(memcmp(o->data, data.data(), n * 4), 0);
   Push({SVGA_CMD_RECT_PIXMAP_FILL, 3, 3, 5, 4, 2});
   Process();
   EXPECT_EQ(Pixel(3, 5), 5 * w + 3); // anchored at the screen origin
   EXPECT_EQ(Pixel(6, 6), 6 * w + 6);
}

TEST_F(SVGAFifoTest, DefineThatCouldNeverFitIsDropped)
{
   Ring();
   Push({SVGA_CMD_DEFINE_PIXMAP, 1, 0xFFFF, 0xFFFF, 32, SVGA_CMD_UPDATE, 0, 0, 1, 1});
   Process();
   EXPECT_EQ(Stop(), 16u + 5 * 4); // the command and its operands go
   EXPECT_EQ(b->fifoCont, 0);
   Process();
   EXPECT_EQ(svgaPuts, std::vector<std::string>{"0,0,1,1"});
}

TEST_F(SVGAFifoTest, BitmapFillExpandsForegroundAndBackground)
{
   Ring();
   // 10 x 1: bytes 0xA5, 0xC0 are pixels 1010 0101 11.
   Push({SVGA_CMD_DEFINE_BITMAP, 9, 10, 1, 0x0000C0A5u});
   Push({SVGA_CMD_RECT_BITMAP_FILL, 9, 0, 0, 10, 1, 0x11, 0x22});
   Push({SVGA_CMD_RECT_BITMAP_FILL, 500, 0, 1, 10, 1, 0x11, 0x22}); // id out of range
   Push({SVGA_CMD_RECT_PIXMAP_FILL, 9, 0, 2, 10, 1});               // not a pixmap
   Clear(0);
   Process();
   std::vector<uint32_t> got;
   for (int x = 0; x < 10; x++) {
      got.push_back(Pixel(x, 0));
   }
   EXPECT_EQ(got,
             (std::vector<uint32_t>{0x11, 0x22, 0x11, 0x22, 0x22, 0x11, 0x22, 0x11, 0x11, 0x11}));
   EXPECT_EQ(Pixel(0, 1), 0u);
   EXPECT_EQ(Pixel(0, 2), 0u);
   Push({SVGA_CMD_FREE_OBJECT, 9});
   Process();
   EXPECT_EQ(SVGAEmulate_Object(b, 9), nullptr);
}

TEST_F(SVGAFifoTest, FifoCallNeedsTheAdapterOnAndAccelerated)
{
   Ring();
   Push({SVGA_CMD_UPDATE, 0, 0, 2, 2});
   b->accelerated = 0;
   MonitorCall(350, {});
   EXPECT_EQ(Stop(), 16u);
   b->accelerated = 1;
   MonitorCall(350, {});
   EXPECT_EQ(Stop(), 36u);
   EXPECT_EQ(svgaPuts, std::vector<std::string>{"0,0,2,2"});
}

// The ring's control words and its unread words come back from a checkpoint.
TEST_F(SVGAFifoTest, CheckpointKeepsTheUnreadRing)
{
   Ring();
   Push({SVGA_CMD_UPDATE, 1, 1, 2, 2, SVGA_CMD_UPDATE, 3, 3});
   std::vector<uint32_t> before(fifo, fifo + 16);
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
   ASSERT_TRUE(SaveGroup("SVGA", cb, dev));
   memset(fifo, 0, 64);
   ASSERT_TRUE(RestoreGroup("SVGA", cb, dev));
   EXPECT_EQ(std::vector<uint32_t>(fifo, fifo + 16), before);
}

} // namespace
