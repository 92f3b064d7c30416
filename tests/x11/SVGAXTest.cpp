// The SVGA adapter on a private Xvfb at depths 8 (PseudoColor, private colormap), 16 and
// 24 (TrueColor, 32-bit pixels), with and without MIT-SHM: the device powered on with the
// X window back end, the guest's screen drawn into its frame buffer and through the
// command FIFO (fills, overlapping copies, raster operations, a bitmap cursor that moves),
// the monitor's accelerator queue; every screenshot compared pixel for pixel with a
// picture the test computes itself, and the rectangles sent checked against what changed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "XvfbFixture.h"
#include "core/host/HostMem.h"
#include "core/boundary/MonitorLoop.h"
#include "devices/platform/Chipset.h"
#include "display/MKS.h"
#include "display/GuiWindow.h"
#include "display/XInfo.h"
#include "display/svga/SVGAInt.h"
#include "display/svga/SVGARender.h"
#include "display/svga/SVGAX.h"
#include "display/svga/SVGAXImage.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

struct Sent {
   int32_t x0, y0, x1, y1;
};
std::vector<Sent> sent;

// The X back end with its put recorded: what reaches the server is what changed.
bool
RecordingPut(SVGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
   sent.push_back({x0, y0, x1, y1});
   return SVGAX_PutRect(b, x0, y0, x1, y1);
}
SVGABackend recording;

// A pattern of the guest's own: every pixel differs from its neighbours.
uint32_t
PatternAt(int x, int y)
{
   return (uint32_t)(x * 2654435761u ^ y * 40503u ^ (x * y));
}

struct DepthCase {
   int depth;
   bool shm;
};

class SVGAXTest : public DeviceTest, public ::testing::WithParamInterface<DepthCase> {
public:
   void
   SetUp() override
   {
      ASSERT_TRUE(HostWindow_Reserve());
      DeviceTest::SetUp();
      std::string why;
      std::string screen = "1280x1024x" + std::to_string(GetParam().depth);
      if (!server.Start(screen.c_str(), "", &why))
         GTEST_SKIP() << why;
      ASSERT_TRUE(XTestShell_Open(server.name.c_str(), &why)) << why;
      recording = SVGAX_Backend;
      recording.putRect = RecordingPut;
      SVGA_SetBackend(&recording);
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown(); // powers off: the back end frees its window and images
      SVGA_SetBackend(&SVGAX_Backend);
      MKS_Exit();
      XInfo_Exit();
      XTestShell_Close();
      server.Stop();
   }

   // Start-up and power-on as the program runs them, then the guest turns SVGA on.
   void
   PowerOn()
   {
      Config_SetBool(GetParam().shm ? FALSE : TRUE, "svga.noSHM");
      Config_SetBool(TRUE, "hints.hideAll");
      ASSERT_TRUE(XInfo_InitDisplay());
      ASSERT_TRUE(XInfo_Init());
      ASSERT_NE(xinfo.display, nullptr);
      ASSERT_TRUE(XInfo_PowerOn(vm));
      ASSERT_TRUE(MKS_Init());
      ASSERT_TRUE(MKS_PowerOn(vm));
      ASSERT_TRUE(Chipset_PowerOn(vm)); // the PCI bus the adapter sits on
      ASSERT_TRUE(SVGA_Init());
      ASSERT_TRUE(SVGA_PowerOn(vm)) << Msg_GetPending();
      b = SVGA_GetShared();
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(SVGAX_UsesSharedMemory(), GetParam().shm && xinfo.shm);
      bpp = b->reg[SVGA_REG_BITS_PER_PIXEL];
      ASSERT_EQ(bpp, GetParam().depth == 24 ? 32u : (uint32_t)GetParam().depth);
      ASSERT_EQ(b->reg[SVGA_REG_INDEXED_COLOR], GetParam().depth == 8 ? 1u : 0u);
      b->monitorReady = 1;
      b->reg[SVGA_REG_ENABLE] = 1;
      MonitorCall(347, {}); // the window now shows the SVGA adapter
   }

   // The guest sets a mode: the monitor stores WIDTH and HEIGHT and calls user level.
   void
   Mode(uint32_t w, uint32_t h)
   {
      b->reg[SVGA_REG_WIDTH] = w;
      b->reg[SVGA_REG_HEIGHT] = h;
      MonitorCall(346, {});
      XtVaSetValues(GuiWindow().getTopShell(), XtNwidth, (Dimension)w, XtNheight, (Dimension)h,
                    nullptr);
      XTestShell_Pump();
      width = (int)w;
      height = (int)h;
      model.assign((size_t)w * h, 0);
   }

   // A palette of distinct colours at the server's component size (indexed colour only).
   void
   Palette(uint32_t seed)
   {
      std::mt19937 rng(seed);
      for (int i = 0; i < 256; i++)
         for (int c = 0; c < 3; c++)
            b->colormap[i][c] = (uint16_t)(rng() & b->reg[SVGA_REG_MASK_RED]);
      b->colormapChanged = 1;
   }

   uint32_t
   Mask() const
   {
      return bpp == 32 ? ~0u : (1u << bpp) - 1;
   }
   uint8_t *
   Pixel(int x, int y)
   {
      return SVGA_GetFrameBuffer(b) + b->reg[SVGA_REG_FB_OFFSET] +
             (size_t)y * b->reg[SVGA_REG_BYTES_PER_LINE] + (size_t)x * (bpp / 8);
   }
   // What the guest's driver writes straight into the frame buffer; the model keeps the same.
   void
   Poke(int x, int y, uint32_t v)
   {
      v &= Mask();
      SVGARender_StorePixel(Pixel(x, y), bpp, v);
      model[(size_t)y * width + x] = v;
   }
   // The monitor's page tracking for a range of frame-buffer bytes.
   void
   MarkBytes(uint64_t from, uint64_t to)
   {
      for (uint64_t p = from / 4096; p <= (to - 1) / 4096; p++)
         b->changeMap[p / 32] |= 1u << (p % 32);
      b->pagesChanged = 1;
      b->changed = 1;
      b->changeCount += 512;
   }
   void
   MarkRows(int y0, int y1)
   {
      uint64_t off = b->reg[SVGA_REG_FB_OFFSET], bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
      MarkBytes(off + (uint64_t)y0 * bpl, off + (uint64_t)y1 * bpl);
   }
   // The update as the poll runs it, then the monitor's answer to action 404.
   void
   Update()
   {
      SVGA_Update(b);
      memset(b->changeMap, 0, sizeof b->changeMap);
      XSync(XTestShell_Display(), False);
      XTestShell_Pump();
   }
   // The guest writes the pattern over its whole screen, and the update shows it.
   void
   ShowPattern()
   {
      for (int y = 0; y < height; y++)
         for (int x = 0; x < width; x++)
            Poke(x, y, PatternAt(x, y));
      MarkRows(0, height);
      Update();
   }

   // The model's pixel as a screen colour 0xRRGGBB.
   uint32_t
   ModelRGB(uint32_t v)
   {
      if (b->reg[SVGA_REG_INDEXED_COLOR]) {
         uint32_t bits = 0;
         while ((b->reg[SVGA_REG_MASK_RED] >> bits) & 1)
            bits++;
         auto c16 = [&](int c) {
            return (uint32_t)b->colormap[v & 0xFF][c] * 65535u / ((1u << bits) - 1) >> 8;
         };
         return c16(0) << 16 | c16(1) << 8 | c16(2);
      }
      auto chan = [&](uint32_t mask) {
         int lo = __builtin_ctz(mask), n = __builtin_popcount(mask);
         uint32_t c = (v & mask) >> lo;
         return n >= 8 ? c >> (n - 8) : (c << (8 - n)) | (c >> (2 * n - 8 > 0 ? 2 * n - 8 : 0));
      };
      return chan(b->reg[SVGA_REG_MASK_RED]) << 16 | chan(b->reg[SVGA_REG_MASK_GREEN]) << 8 |
             chan(b->reg[SVGA_REG_MASK_BLUE]);
   }
   // A screenshot of the window as colours; indexed pixels through the window's colormap.
   std::vector<uint32_t>
   Screenshot()
   {
      Display *d = XTestShell_Display();
      Window win = XtWindow(XTestShell_VMWindow());
      XImage *im = XGetImage(d, win, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
      std::vector<uint32_t> px((size_t)width * height);
      EXPECT_NE(im, nullptr);
      if (im == nullptr)
         return px;
      std::vector<XColor> colors;
      if (b->reg[SVGA_REG_INDEXED_COLOR]) {
         XWindowAttributes wa;
         XGetWindowAttributes(d, win, &wa);
         colors.resize(256);
         for (int i = 0; i < 256; i++)
            colors[i].pixel = (unsigned long)i;
         XQueryColors(d, wa.colormap, colors.data(), 256);
      }
      for (int y = 0; y < height; y++)
         for (int x = 0; x < width; x++) {
            unsigned long p = XGetPixel(im, x, y);
            if (!colors.empty()) {
               const XColor &c = colors[p & 0xFF];
               px[(size_t)y * width + x] =
                  (uint32_t)(c.red >> 8) << 16 | (uint32_t)(c.green >> 8) << 8 | (c.blue >> 8);
            } else {
               uint32_t v = (uint32_t)p;
               px[(size_t)y * width + x] = ModelRGB(v);
            }
         }
      XDestroyImage(im);
      return px;
   }
   // The window shows the model, pixel for pixel.
   void
   ExpectScreen(const char *what)
   {
      std::vector<uint32_t> got = Screenshot();
      int bad = 0, fx = -1, fy = -1;
      for (int y = 0; y < height; y++)
         for (int x = 0; x < width; x++)
            if (got[(size_t)y * width + x] != ModelRGB(model[(size_t)y * width + x]) && bad++ == 0)
               fx = x, fy = y;
      EXPECT_EQ(bad, 0) << what << ": first at (" << fx << "," << fy << ") want 0x" << std::hex
                        << (fx >= 0 ? ModelRGB(model[(size_t)fy * width + fx]) : 0) << " got 0x"
                        << (fx >= 0 ? got[(size_t)fy * width + fx] : 0);
   }

   // The guest's FIFO: commands written after the last, then register 21 (user call 350).
   void
   FifoStart()
   {
      fifo = reinterpret_cast<uint32_t *>((uintptr_t)b->fifo);
      fifo[SVGA_FIFO_MIN] = 16;
      fifo[SVGA_FIFO_MAX] = SVGA_FIFO_SIZE;
      fifo[SVGA_FIFO_NEXT_CMD] = 16;
      fifo[SVGA_FIFO_STOP] = 16;
      b->accelerated = 1;
   }
   void
   Fifo(std::initializer_list<uint32_t> words)
   {
      for (uint32_t w : words) {
         uint32_t next = fifo[SVGA_FIFO_NEXT_CMD];
         fifo[next / 4] = w;
         next += 4;
         fifo[SVGA_FIFO_NEXT_CMD] = next == SVGA_FIFO_SIZE ? 16 : next;
      }
   }
   void
   FifoFlush()
   {
      MonitorCall(350, {});
      XSync(XTestShell_Display(), False);
      XTestShell_Pump();
   }

   // The model's own drawing, pixel by pixel.
   void
   ModelFill(int x, int y, int w, int h, uint32_t v, int rop = 3)
   {
      for (int j = y; j < y + h; j++)
         for (int i = x; i < x + w; i++) {
            uint32_t &d = model[(size_t)j * width + i];
            d = (rop == 3 ? v : rop == 6 ? v ^ d : d) & Mask();
         }
   }
   void
   ModelCopy(int sx, int sy, int dx, int dy, int w, int h, int rop = 3)
   {
      std::vector<uint32_t> before = model;
      for (int j = 0; j < h; j++)
         for (int i = 0; i < w; i++) {
            uint32_t s = before[(size_t)(sy + j) * width + sx + i];
            uint32_t &d = model[(size_t)(dy + j) * width + dx + i];
            d = (rop == 3 ? s : rop == 6 ? s ^ d : rop == 12 ? ~s : d) & Mask();
         }
   }

   XvfbServer server;
   SVGAShared *b = nullptr;
   uint32_t bpp = 0;
   int width = 0, height = 0;
   std::vector<uint32_t> model;
   uint32_t *fifo = nullptr;
};

TEST_P(SVGAXTest, GuestDrawingFillsCopiesAndACursorShowExactly)
{
   PowerOn();
   Mode(800, 600);
   EXPECT_GE(b->reg[SVGA_REG_BYTES_PER_LINE], 800u * bpp / 8);
   Palette(5);
   ShowPattern();
   ExpectScreen("the pattern the guest wrote");

   // Fills, overlapping copies in both directions and raster operations through the FIFO.
   FifoStart();
   Fifo({SVGA_CMD_RECT_FILL, 0x1234567, 10, 20, 200, 100});
   ModelFill(10, 20, 200, 100, 0x1234567);
   Fifo({SVGA_CMD_RECT_COPY, 0, 0, 40, 30, 300, 200}); // down and right over its source
   ModelCopy(0, 0, 40, 30, 300, 200);
   Fifo({SVGA_CMD_RECT_COPY, 400, 300, 380, 290, 250, 200}); // up and left
   ModelCopy(400, 300, 380, 290, 250, 200);
   Fifo({SVGA_CMD_RECT_ROP_FILL, 0xA5A5A5A5, 500, 50, 120, 90, 6}); // xor
   ModelFill(500, 50, 120, 90, 0xA5A5A5A5, 6);
   Fifo({SVGA_CMD_RECT_ROP_COPY, 600, 400, 100, 450, 150, 100, 12}); // copy inverted
   ModelCopy(600, 400, 100, 450, 150, 100, 12);
   Fifo({SVGA_CMD_RECT_FILL, 0x55, (uint32_t)-10, 590, 20, 30}); // clipped at both edges
   ModelFill(0, 590, 10, 10, 0x55);
   FifoFlush();
   ExpectScreen("after fills and copies");

   // A 16 x 16 arrow cursor: a bitmap drawn with foreground and background, moved by
   // restoring what was under it from a save area and drawing it again elsewhere.
   std::vector<uint32_t> arrow(16);
   for (int r = 0; r < 16; r++)
      arrow[r] = (uint32_t)(0xFFFFu << (16 - (r + 1 > 16 ? 16 : r + 1))) & 0xFFFFu;
   std::vector<uint32_t> define = {SVGA_CMD_DEFINE_BITMAP, 7, 16, 16};
   for (int r = 0; r < 16; r++) {
      uint32_t bits = arrow[r]; // row word: byte 0 holds pixels 0-7 from bit 7 down
      define.push_back((bits >> 8 & 0xFF) | (bits & 0xFF) << 8);
   }
   auto cursorAt = [&](int x, int y) {
      Fifo({SVGA_CMD_RECT_COPY, (uint32_t)x, (uint32_t)y, 700, 560, 16, 16}); // save under
      ModelCopy(x, y, 700, 560, 16, 16);
      Fifo({SVGA_CMD_RECT_BITMAP_COPY, 7, 0, 0, (uint32_t)x, (uint32_t)y, 16, 16, 0xFFFFFFFF, 0});
      for (int r = 0; r < 16; r++)
         for (int c = 0; c < 16; c++) {
            bool on = (arrow[r] >> (15 - c)) & 1;
            model[(size_t)(y + r) * width + x + c] = (on ? 0xFFFFFFFFu : 0u) & Mask();
         }
   };
   for (uint32_t w : define)
      Fifo({w});
   cursorAt(100, 100);
   FifoFlush();
   ExpectScreen("the cursor drawn");
   Fifo({SVGA_CMD_RECT_COPY, 700, 560, 100, 100, 16, 16}); // restore
   ModelCopy(700, 560, 100, 100, 16, 16);
   cursorAt(131, 77);
   FifoFlush();
   ExpectScreen("the cursor moved");
}

TEST_P(SVGAXTest, OnlyTheLinesOfChangedPagesAreSent)
{
   PowerOn();
   Mode(640, 480);
   Palette(9);
   ShowPattern();
   ExpectScreen("first picture");

   // Two changed pixels: the lines of their pages are sent, nothing else; a pixel changed
   // without its page marked stays as the window had it.
   uint64_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
   Poke(5, 100, 0x77);
   Poke(600, 300, 0x3C3C);
   uint32_t unmarked = PatternAt(320, 10) ^ 0xFF;
   SVGARender_StorePixel(Pixel(320, 10), bpp, unmarked & Mask());
   sent.clear();
   uint64_t a = 100 * bpl + 5 * (bpp / 8), c = 300 * bpl + 600 * (bpp / 8);
   MarkBytes(a, a + 1);
   MarkBytes(c, c + 1);
   Update();
   ExpectScreen("after the marked changes");
   ASSERT_EQ(sent.size(), 2u);
   const int changed[2][2] = {{5, 100}, {600, 300}};
   for (int i = 0; i < 2; i++) {
      const Sent &s = sent[i];
      EXPECT_TRUE(s.x0 <= changed[i][0] && changed[i][0] < s.x1 && s.y0 <= changed[i][1] &&
                  changed[i][1] < s.y1)
         << "rectangle " << i << " holds its change";
      // No more than the lines of the changed 4 KB page.
      EXPECT_LE((uint64_t)(s.y1 - s.y0), 4096 / bpl + 2);
      EXPECT_LE((uint64_t)(s.x1 - s.x0) * (s.y1 - s.y0), 4096 / (bpp / 8) + 2 * (uint64_t)width);
   }
   // Nothing changed: nothing is sent.
   sent.clear();
   Update();
   EXPECT_TRUE(sent.empty());
}

// The guest redraws its whole screen but announces only some rectangles through the
// FIFO: the window takes exactly those, whatever else the frame buffer now holds on
// the same lines, narrow or full width, at the screen's edge, one pass after another.
TEST_P(SVGAXTest, AnUpdateShowsItsRectanglesAndNothingBesideThem)
{
   PowerOn();
   Mode(640, 480);
   Palette(11);
   ShowPattern();
   FifoStart();
   const std::array<int, 4> passes[][3] = {
      {{{100, 50, 37, 20}}, {{0, 200, 640, 3}}, {{600, 400, 40, 80}}},
      {{{100, 50, 37, 20}}, {{1, 0, 1, 480}}, {{300, 470, 10, 10}}},
   };
   for (uint32_t pass = 0; pass < 2; pass++) {
      for (int y = 0; y < height; y++)
         for (int x = 0; x < width; x++)
            SVGARender_StorePixel(Pixel(x, y), bpp,
                                  (PatternAt(x, y) ^ (pass + 1) * 0x5A5A5A) & Mask());
      for (const auto &r : passes[pass]) {
         Fifo({SVGA_CMD_UPDATE, (uint32_t)r[0], (uint32_t)r[1], (uint32_t)r[2], (uint32_t)r[3]});
         for (int y = r[1]; y < r[1] + r[3]; y++)
            for (int x = r[0]; x < r[0] + r[2]; x++)
               model[(size_t)y * width + x] = SVGARender_LoadPixel(Pixel(x, y), bpp);
      }
      FifoFlush();
      ExpectScreen(pass == 0 ? "the first announced rectangles" : "the second");
   }
}

// Queued operations of the monitor's accelerator port, little-endian as it writes them.
struct Queue {
   std::vector<uint8_t> bytes;
   size_t
   Begin(uint32_t kind, uint32_t size)
   {
      size_t at = bytes.size();
      bytes.resize(at + size, 0);
      Put32(at, size);
      Put32(at + 4, kind);
      return at;
   }
   void
   Put32(size_t at, uint32_t v)
   {
      memcpy(&bytes[at], &v, 4);
   }
   void
   Put16(size_t at, int16_t v)
   {
      memcpy(&bytes[at], &v, 2);
   }
   void
   Box(size_t at, int x0, int y0, int x1, int y1)
   {
      Put16(at, (int16_t)x0), Put16(at + 2, (int16_t)y0), Put16(at + 4, (int16_t)x1),
         Put16(at + 6, (int16_t)y1);
   }
   void
   Clips(size_t at, std::initializer_list<std::array<int, 4>> rects)
   {
      Put32(at + 4, (uint32_t)rects.size());
      size_t i = 0;
      for (const auto &r : rects)
         Box(at + 8 + 8 * i++, r[0], r[1], r[2], r[3]);
   }
};

TEST_P(SVGAXTest, TheAcceleratorQueueFillsCopiesAndDrawsLinesInTheWindow)
{
   PowerOn();
   Mode(640, 480);
   Palette(13);
   ShowPattern();

   // A fill clipped to two rectangles, then a fill of the same colour and function, whose
   // cached GC must have lost the clip; then a copy, and a closed path as a rectangle outline.
   Queue q;
   size_t f1 = q.Begin(1, 40 + 16);
   q.Box(f1 + 8, 10, 10, 110, 110);
   q.Put32(f1 + 16, 0x42);
   q.Put32(f1 + 28, 4); // GXcopy
   q.Clips(f1 + 32, {{10, 10, 30, 30}, {60, 70, 200, 80}});
   ModelFill(10, 10, 20, 20, 0x42);
   ModelFill(60, 70, 50, 10, 0x42);
   size_t f2 = q.Begin(1, 40);
   q.Box(f2 + 8, 300, 10, 340, 50);
   q.Put32(f2 + 16, 0x42);
   q.Put32(f2 + 28, 4);
   ModelFill(300, 10, 40, 40, 0x42);
   size_t cp = q.Begin(0, 32);
   q.Box(cp + 8, 400, 200, 500, 260);
   q.Put16(cp + 16, 380);
   q.Put16(cp + 18, 190);
   q.Put32(cp + 20, 4);
   ModelCopy(380, 190, 400, 200, 100, 60);
   size_t ln = q.Begin(3, 64 + 16 + 8 + 4 * 4);
   q.Put32(ln + 8, 0x99);
   q.Put32(ln + 32, 0); // thin lines
   q.Put32(ln + 48, 4);
   q.Put32(ln + 52, 64); // the path record
   q.Put32(ln + 64 + 4, 1);
   q.Put32(ln + 64 + 16, 1 | 8); // starts and closes a sub-path
   q.Put32(ln + 64 + 20, 4);
   const int corners[4][2] = {{200, 300}, {260, 300}, {260, 340}, {200, 340}};
   for (int i = 0; i < 4; i++) {
      q.Put16(ln + 64 + 24 + 4 * i, (int16_t)corners[i][0]);
      q.Put16(ln + 64 + 26 + 4 * i, (int16_t)corners[i][1]);
   }
   memcpy(b->accelOps, q.bytes.data(), q.bytes.size());
   b->accelOpBytes = (uint32_t)q.bytes.size();
   Update();
   EXPECT_EQ(b->accelOpBytes, 0u);
   // Lines go to the window only: the model takes the outline, the frame buffer does not.
   ModelFill(200, 300, 61, 1, 0x99);
   ModelFill(200, 340, 61, 1, 0x99);
   ModelFill(200, 300, 1, 41, 0x99);
   ModelFill(260, 300, 1, 41, 0x99);
   ExpectScreen("after the queue");

   // An exposed part of the window is drawn again from the frame buffer (which has
   // not got the lines of the queue: they were the window's alone).
   for (int y = 0; y < 200; y++)
      for (int x = 0; x < 300; x++)
         model[(size_t)y * width + x] = SVGARender_LoadPixel(Pixel(x, y), bpp);
   XClearArea(XTestShell_Display(), XtWindow(XTestShell_VMWindow()), 0, 0, 300, 200, True);
   XSync(XTestShell_Display(), False);
   XTestShell_Pump();
   XSync(XTestShell_Display(), False);
   ExpectScreen("after an exposure");

   // A malformed queue (a zero entry size) is dropped whole without reading past it.
   std::vector<uint8_t> bad(16, 0);
   memcpy(b->accelOps, bad.data(), bad.size());
   b->accelOpBytes = 16;
   Update();
   EXPECT_EQ(b->accelOpBytes, 0u);
   ExpectScreen("after a malformed queue");
}

INSTANTIATE_TEST_SUITE_P(Visuals, SVGAXTest,
                         ::testing::Values(DepthCase{8, true}, DepthCase{8, false},
                                           DepthCase{16, true}, DepthCase{16, false},
                                           DepthCase{24, true}, DepthCase{24, false}),
                         [](const ::testing::TestParamInfo<DepthCase> &i) {
                            return "Depth" + std::to_string(i.param.depth) +
                                   (i.param.shm ? "Shm" : "Plain");
                         });

// Frame buffers above 32 MB split into segments of whole lines, at most four.
TEST(SVGAXSegments, SplitIntoWholeLinesOfAtMost32MB)
{
   struct Case {
      uint64_t total, offset, bpl;
      std::vector<uint64_t> want;
   };
   const uint64_t MB = 1 << 20;
   const Case cases[] = {
      {16 * MB, 0, 9456, {16 * MB}},
      {32 * MB, 0, 4096, {32 * MB}},
      {40 * MB, 0, 4096, {32 * MB, 8 * MB}},
      // Whole lines of 9456 bytes in whole pages: multiples of 591 pages.
      {40 * MB, 0, 9456, {13 * 591 * 4096, 40 * MB - 13 * 591 * 4096}},
      {200 * MB, 0, 4096, {}},   // more than four segments
      {40 * MB, 0, 48 * MB, {}}, // no segment holds a whole line
   };
   for (const Case &c : cases) {
      uint64_t sizes[SVGAX_MAX_IMAGES];
      int n = SVGAXImage_SegmentSizes(c.total, c.offset, c.bpl, SVGAX_SEGMENT_MAX, sizes);
      EXPECT_EQ(std::vector<uint64_t>(sizes, sizes + n), c.want)
         << c.total << " bytes of " << c.bpl;
      for (int k = 0; k + 1 < n; k++)
         EXPECT_EQ((sizes[k] - (k == 0 ? c.offset : 0)) % c.bpl, 0u);
   }
}

} // namespace
