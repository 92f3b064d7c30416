// The VGA X window back end on a private Xvfb: guest memory rendered through the VGA
// device's update tick into the window, compared pixel for pixel with a picture the test
// computes from the guest's font, attributes, palette and memory layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "VgaFakeHost.h"
#include "XvfbFixture.h"
#include "core/host/HostMem.h"
#include "display/MKS.h"
#include "display/vga/VGA.h"
#include "display/vga/VGAInt.h"
#include "display/vga/VGAX.h"
#include "display/XInfo.h"
#include "lib/config/Config.h"

namespace {

const VGABackend *const kWindowOnly[] = {&VGAX_Backend};

// 6-bit DAC value shown on a 24-bit true-colour screen: the value repeated into 8 bits.
uint32_t
Dac8(uint8_t v)
{
   return (uint32_t)((v & 63) << 2 | (v & 63) >> 4);
}

struct Picture {
   Picture() = default;
   Picture(int width, int height) : w(width), h(height), px((size_t)width * height) {}
   int w = 0, h = 0;
   std::vector<uint32_t> px; // 0xRRGGBB
   uint32_t &
   At(int x, int y)
   {
      return px[(size_t)y * w + x];
   }
};

class VGAXTest : public DeviceTest {
public:
   void
   SetUp() override
   {
      ASSERT_TRUE(HostWindow_Reserve());
      DeviceTest::SetUp();
      std::string why;
      if (!server.Start(Screen(), "", &why))
         GTEST_SKIP() << why;
      ASSERT_TRUE(XTestShell_Open(server.name.c_str(), &why)) << why;
      VGA_SetBackends(kWindowOnly, 1);
   }
   virtual const char *
   Screen()
   {
      return "1024x768x24";
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown(); // powers the machine off: the back end frees its window
      VGA_SetBackends(nullptr, 0);
      MKS_Exit();
      XInfo_Exit();
      XTestShell_Close();
      server.Stop();
   }

   // Start-up and power-on of the display modules, as the program runs them.
   void
   PowerOn(bool shm)
   {
      Config_SetBool(shm ? FALSE : TRUE, "vga.noSHM");
      ASSERT_TRUE(XInfo_InitDisplay());
      ASSERT_TRUE(XInfo_Init());
      ASSERT_NE(xinfo.display, nullptr);
      ASSERT_TRUE(XInfo_PowerOn(vm));
      ASSERT_TRUE(MKS_Init());
      ASSERT_TRUE(MKS_PowerOn(vm));
      ASSERT_TRUE(VGA_PowerOn(vm));
      b = vm->vga->shared;
      mem = vm->vga->memory;
      ASSERT_EQ(VGAX_UsesSharedMemory(), shm && xinfo.shm);
      b->displayLive = 1;
   }

   // Sets the geometry the monitor computes for a mode and lets the tick resize the window.
   void
   Geometry(uint32_t bpc, uint32_t cw, uint32_t rh, uint32_t lineOffset, uint32_t width,
            uint32_t height, uint32_t dw, uint32_t dh)
   {
      b->bytesPerClock = bpc;
      b->clockWidth = cw;
      b->rowHeight = rh;
      b->lineOffset = lineOffset;
      b->width = width;
      b->height = height;
      b->displayWidth = dw;
      b->displayHeight = dh;
      b->modeChanged = 1;
      b->changeCount = 1;
      Settle();
   }

   // The whole screen changed: ticks until the device has drawn it, then the server is synced.
   void
   ChangeAll(bool colormap = true)
   {
      b->changedBox[0] = b->changedBox[1] = 0;
      b->changedBox[2] = (int32_t)b->width;
      b->changedBox[3] = (int32_t)b->height;
      b->colormapChanged = colormap;
      b->changeCount = 1;
      b->changedThisTick = 1;
      Settle();
   }
   void
   Settle()
   {
      for (int i = 0; i < 6 && (b->changeCount != 0 || b->modeChanged); i++)
         VGAUpdateTick(vm->vga);
      VGAUpdateTick(vm->vga); // the cursor is placed on a quiet tick
      XTestShell_Pump();
   }

   // A standard 16-colour attribute palette and a varied DAC.
   void
   Palette(uint32_t seed)
   {
      for (int i = 0; i < 16; i++)
         b->at[i] = (uint8_t)(i < 8 ? i : i + 0x30);
      b->at[20] = 0;
      std::mt19937 rng(seed);
      for (int i = 0; i < 256; i++)
         for (int c = 0; c < 3; c++)
            b->pel[i][c] = (uint8_t)(rng() & 63);
   }
   uint32_t
   Dac(int i)
   {
      return Dac8(b->pel[i][0]) << 16 | Dac8(b->pel[i][1]) << 8 | Dac8(b->pel[i][2]);
   }
   uint32_t
   AttrColor(int i)
   {
      int dac = (b->at[16] & 0x80) ? (b->at[i] & 15) | ((b->at[20] << 4) & 0xF0)
                                   : (b->at[i] & 63) | ((b->at[20] << 4) & 0xC0);
      return Dac(dac);
   }

   // Mode 13h: 320 x 200 pixels of 256 colours, each shown 2 x 2; pixel n in plane n & 3.
   void
   Mode13(uint32_t seed)
   {
      b->at[16] = 0x41;
      std::mt19937 rng(seed);
      for (int n = 0; n < 320 * 200; n++)
         mem[(n & 3) * VGA_PLANE_SIZE + (n & ~3)] = (uint8_t)rng();
      Geometry(4, 8, 2, 320, 320, 200, 640, 400);
   }
   uint8_t
   Mode13Index(int x, int y)
   {
      int n = (y / 2) * 320 + x / 2;
      return mem[(n & 3) * VGA_PLANE_SIZE + (n & ~3)];
   }
   Picture
   Expected13()
   {
      Picture p(640, 400);
      for (int y = 0; y < 400; y++)
         for (int x = 0; x < 640; x++)
            p.At(x, y) = Dac(Mode13Index(x, y));
      return p;
   }

   // A text screen as the cells, fonts, attributes and palette of the block describe it.
   Picture
   ExpectedText(int curCol, int curRow)
   {
      int cw = (int)b->clockWidth, rh = (int)b->rowHeight, bpc = (int)b->bytesPerClock;
      int cols = (int)b->width / bpc, h = (b->crtc[9] & 31) + 1, k = rh / h;
      Picture p(cols * cw, (int)b->height * rh);
      int mapB = (b->seq[3] & 3) | ((b->seq[3] >> 2) & 4);
      int mapA = ((b->seq[3] >> 3) & 4) | ((b->seq[3] >> 2) & 3);
      for (int y = 0; y < p.h; y++) {
         for (int x = 0; x < p.w; x++) {
            int col = x / cw, row = y / rh, line = (y % rh) / k, c = x % cw;
            uint32_t a =
               ((uint32_t)b->startAddress * bpc + row * b->lineOffset + col * bpc) & 0xFFFF;
            uint8_t ch = mem[a], attr = mem[VGA_PLANE_SIZE + a];
            int map = (attr & 8) ? mapA : mapB;
            uint8_t bits =
               mem[2 * VGA_PLANE_SIZE + ((map & 3) * 2 + (map >> 2)) * 8192 + ch * 32 + line];
            bool on = c < 8 ? (bits >> (7 - c)) & 1
                            : ((b->at[16] & 4) && ch >= 0xC0 && ch <= 0xDF && (bits & 1));
            if (col == curCol && row == curRow && line >= b->crtc[10] && line <= (b->crtc[11] & 31))
               on = !on;
            int fg = mapA == mapB ? attr & 15 : attr & 7;
            int bg = (b->at[16] & 8) ? (attr >> 4) & 7 : attr >> 4;
            p.At(x, y) = AttrColor(on ? fg : bg);
         }
      }
      return p;
   }

   Picture
   Screenshot(int w, int h)
   {
      Picture p(w, h);
      Display *d = XTestShell_Display();
      XImage *im = XGetImage(d, XtWindow(XTestShell_VMWindow()), 0, 0, (unsigned)w, (unsigned)h,
                             AllPlanes, ZPixmap);
      EXPECT_NE(im, nullptr);
      if (im == nullptr)
         return p;
      for (int y = 0; y < h; y++)
         for (int x = 0; x < w; x++)
            p.At(x, y) = (uint32_t)XGetPixel(im, x, y) & 0xFFFFFF;
      XDestroyImage(im);
      return p;
   }

   // Whole-picture comparison; reports the number of wrong pixels and the first one.
   void
   ExpectSame(Picture &want, Picture &got)
   {
      ASSERT_EQ(want.px.size(), got.px.size());
      int bad = 0, fx = -1, fy = -1;
      for (int y = 0; y < want.h; y++)
         for (int x = 0; x < want.w; x++)
            if (want.At(x, y) != got.At(x, y) && bad++ == 0)
               fx = x, fy = y;
      EXPECT_EQ(bad, 0) << "first at (" << fx << "," << fy << "): want 0x" << std::hex
                        << (fx >= 0 ? want.At(fx, fy) : 0) << " got 0x"
                        << (fx >= 0 ? got.At(fx, fy) : 0);
   }

   XvfbServer server;
   VGAShared *b = nullptr;
   uint8_t *mem = nullptr;
};

// ---------------------------------------------------------------- text modes

struct TextCase {
   bool shm;
   uint8_t seq3;   // character map select: 0 one font, 0x04 map A differs (attribute bit 3)
   uint8_t atMode; // at[16]: line graphics, blink
   uint8_t cursorStart;
};

class VGAXTextTest : public VGAXTest, public ::testing::WithParamInterface<TextCase> {
protected:
   // 80 x 25 cells of 9 x 16 with a made-up font in plane 2 (maps 0 and 1).
   void
   FillText(uint32_t seed)
   {
      std::mt19937 rng(seed);
      for (uint32_t i = 0; i < 2 * 8192; i++)
         mem[2 * VGA_PLANE_SIZE + i] = (uint8_t)rng();
      for (int c = 0; c < 80 * 25; c++) {
         mem[2 * c] = (uint8_t)rng();
         mem[VGA_PLANE_SIZE + 2 * c] = (uint8_t)rng();
      }
      mem[0] = 0xC4; // line-graphics characters among the rest
      mem[2] = 0xB3;
   }
};

TEST_P(VGAXTextTest, CellsGlyphsColoursAndCursorAsTheGuestWroteThem)
{
   const TextCase &tc = GetParam();
   PowerOn(tc.shm);
   if (tc.shm && !xinfo.shm)
      GTEST_SKIP() << "the server has no MIT-SHM";
   Palette(7);
   b->at[16] = tc.atMode;
   b->seq[3] = tc.seq3;
   b->crtc[9] = 15;
   b->crtc[10] = tc.cursorStart;
   b->crtc[11] = 15;
   b->gr[6] = 0x0E;
   FillText(11);
   b->startAddress = 0;
   b->cursorLocation = 5 * 80 + 10;
   b->fontChanged = 1;
   Geometry(2, 9, 16, 160, 160, 25, 720, 400);
   ChangeAll();
   Picture got = Screenshot(720, 400);
   Picture want = ExpectedText(10, 5);
   ExpectSame(want, got);

   // The cursor moves: the old cell is drawn plain again, the new one inverted.
   b->cursorLocation = 24 * 80 + 79;
   Settle();
   got = Screenshot(720, 400);
   want = ExpectedText(79, 24);
   ExpectSame(want, got);
}

INSTANTIATE_TEST_SUITE_P(
   Paths, VGAXTextTest,
   ::testing::Values(TextCase{true, 0x00, 0x0C, 14}, TextCase{false, 0x00, 0x0C, 14},
                     TextCase{false, 0x04, 0x04, 13},   // two fonts, no blink bit: 16 backgrounds
                     TextCase{true, 0x04, 0x08, 0x20}), // cursor start bit 5: no cursor
   [](const ::testing::TestParamInfo<TextCase> &i) {
      return std::string(i.param.shm ? "Shm" : "Plain") + (i.param.seq3 ? "TwoFonts" : "OneFont") +
             (i.param.cursorStart & 0x20 ? "CursorOff" : "");
   });

// ---------------------------------------------------------------- graphics modes

class VGAXGraphicsTest : public VGAXTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VGAXGraphicsTest, Mode13hShowsEveryPixelAndAPaletteChangeRecoloursIt)
{
   PowerOn(GetParam());
   if (GetParam() && !xinfo.shm)
      GTEST_SKIP() << "the server has no MIT-SHM";
   Palette(3);
   Mode13(5);
   ChangeAll();
   Picture got = Screenshot(640, 400);
   Picture want = Expected13();
   ExpectSame(want, got);

   // The guest loads a new palette and nothing else: the whole picture changes colour.
   Palette(99);
   ChangeAll(true);
   got = Screenshot(640, 400);
   want = Expected13();
   ExpectSame(want, got);

   // A small write redraws only its box; the rest keeps the picture.
   mem[0] ^= 0xFF;
   b->changedBox[0] = 0;
   b->changedBox[1] = 0;
   b->changedBox[2] = 4;
   b->changedBox[3] = 1;
   b->changeCount = 1;
   b->changedThisTick = 1;
   Settle();
   got = Screenshot(640, 400);
   want = Expected13();
   ExpectSame(want, got);
}

TEST_P(VGAXGraphicsTest, Mode12hPlanarPixelsTakeTheirColourFromAllFourPlanes)
{
   PowerOn(GetParam());
   if (GetParam() && !xinfo.shm)
      GTEST_SKIP() << "the server has no MIT-SHM";
   Palette(4);
   b->at[16] = 0x01;
   std::mt19937 rng(8);
   for (int p = 0; p < 4; p++)
      for (int i = 0; i < 80 * 480; i++)
         mem[p * VGA_PLANE_SIZE + i] = (uint8_t)rng();
   // Long runs of one colour as well as noise: the one-bit bands see both.
   for (int p = 0; p < 4; p++)
      memset(mem + p * VGA_PLANE_SIZE + 80 * 100, (5 >> p) & 1 ? 0xFF : 0, 80 * 50);
   Geometry(1, 8, 1, 80, 80, 480, 640, 480);
   ChangeAll();
   auto expected = [this]() {
      Picture want(640, 480);
      for (int y = 0; y < 480; y++)
         for (int x = 0; x < 640; x++) {
            int a = y * 80 + x / 8, bit = 7 - x % 8, c = 0;
            for (int p = 0; p < 4; p++)
               c |= ((mem[p * VGA_PLANE_SIZE + a] >> bit) & 1) << p;
            want.At(x, y) = AttrColor(c);
         }
      return want;
   };
   Picture got = Screenshot(640, 480);
   Picture want = expected();
   ExpectSame(want, got);

   // A box that starts inside a 32-pixel group: only its pixels are redrawn, correctly.
   for (int y = 7; y < 9; y++)
      for (int p = 0; p < 4; p++)
         mem[p * VGA_PLANE_SIZE + y * 80 + 13] ^= 0x5A;
   b->changedBox[0] = 13;
   b->changedBox[1] = 7;
   b->changedBox[2] = 14;
   b->changedBox[3] = 9;
   b->changeCount = 1;
   b->changedThisTick = 1;
   Settle();
   got = Screenshot(640, 480);
   want = expected();
   ExpectSame(want, got);
}

INSTANTIATE_TEST_SUITE_P(Paths, VGAXGraphicsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                            return i.param ? "Shm" : "Plain";
                         });

// ---------------------------------------------------------------- guest-programmed screens

// The monitor's VGA adapter programmed through its ports and memory window as a guest
// does; the user-level device then receives its register file, geometry and memory, and
// the window must show what the guest wrote.
class VGAXGuestTest : public VGAXTest {
protected:
   void
   FromMonitor()
   {
      std::memcpy(reinterpret_cast<uint8_t *>(b) + offsetof(VGAShared, atAddress),
                  reinterpret_cast<const uint8_t *>(&monitor.block) +
                     offsetof(VGAShared, atAddress),
                  offsetof(VGAShared, reserved888) - offsetof(VGAShared, atAddress));
      std::memcpy(mem, monitor.mem.data(), VGA_MEMORY_SIZE);
      b->modeChanged = 1;
      b->fontChanged = 1;
      b->changeCount = 1;
      Settle();
      ChangeAll();
   }
   void
   LoadDac(uint32_t seed)
   {
      std::mt19937 rng(seed);
      monitor.Out(0x3C8, 0);
      for (int i = 0; i < 256 * 3; i++)
         monitor.Out(0x3C9, (uint8_t)(rng() & 63));
   }
   VgaFake monitor;
};

TEST_F(VGAXGuestTest, TheVGABiosBannerShowsInItsOwnFontAndColours)
{
   std::vector<uint8_t> image = VgaFake::ReadFile("/usr/share/vgabios/vgabios.bin");
   if (image.size() < 0x200 || image[0] != 0x55 || image[1] != 0xAA)
      GTEST_SKIP() << "no VGA BIOS (package vgabios)";
   PowerOn(false);
   ASSERT_TRUE(monitor.Attach());
   VmmVga_Reset();
   ASSERT_TRUE(monitor.RunOptionRom(image));
   FromMonitor();
   ASSERT_EQ(b->displayWidth, 720u);
   ASSERT_EQ(b->displayHeight, 400u);
   int cols = (int)(b->width / b->bytesPerClock);
   int cursor = (int)b->cursorLocation - (int)b->startAddress;
   Picture want = ExpectedText(cursor % cols, cursor / cols);
   Picture got = Screenshot(720, 400);
   ExpectSame(want, got);
   int lit = 0; // the banner is really there, in the ROM's font
   for (uint32_t v : want.px)
      lit += v != want.px[720 * 400 - 1];
   EXPECT_GT(lit, 500);
}

TEST_F(VGAXGuestTest, Mode13hWrittenThroughTheWindowShowsThePixelsTheGuestWrote)
{
   PowerOn(true);
   ASSERT_TRUE(monitor.Attach());
   VmmVga_Reset();
   monitor.ProgramMode(kVgaMode13);
   LoadDac(17);
   std::vector<uint8_t> pixels(320 * 200);
   for (int i = 0; i < 320 * 200; i++)
      pixels[i] = (uint8_t)((i % 320) ^ (i / 320) * 3);
   for (int i = 0; i < 320 * 200; i++)
      monitor.Write(0xA0000 + (uint32_t)i, pixels[i]);
   FromMonitor();
   Picture want(640, 400);
   for (int y = 0; y < 400; y++)
      for (int x = 0; x < 640; x++)
         want.At(x, y) = Dac(pixels[(y / 2) * 320 + x / 2]);
   Picture got = Screenshot(640, 400);
   ExpectSame(want, got);
}

TEST_F(VGAXGuestTest, Mode12hWrittenPlaneByPlaneShowsThePixelsTheGuestWrote)
{
   PowerOn(false);
   ASSERT_TRUE(monitor.Attach());
   VmmVga_Reset();
   monitor.ProgramMode(kVgaMode12);
   LoadDac(23);
   std::vector<uint8_t> colour(640 * 480);
   for (int i = 0; i < 640 * 480; i++)
      colour[i] = (uint8_t)(((i % 640) / 40 + (i / 640) / 30) & 15);
   for (int p = 0; p < 4; p++) {
      monitor.SetSeq(2, (uint8_t)(1 << p)); // map mask: one plane
      for (int a = 0; a < 80 * 480; a++) {
         uint8_t v = 0;
         for (int bit = 0; bit < 8; bit++)
            v |= ((colour[a * 8 + bit] >> p) & 1) << (7 - bit);
         monitor.Write(0xA0000 + (uint32_t)a, v);
      }
   }
   FromMonitor();
   Picture want(640, 480);
   for (int y = 0; y < 480; y++)
      for (int x = 0; x < 640; x++)
         want.At(x, y) = AttrColor(colour[y * 640 + x]);
   Picture got = Screenshot(640, 480);
   ExpectSame(want, got);
}

// ---------------------------------------------------------------- pseudo colour

// An 8-bit server: its default colormap has 16 free cells but not 256, so text colours
// take cells there and the 256-colour mode a private colormap of its own.
class VGAXPseudoColorTest : public VGAXTest {
protected:
   const char *
   Screen() override
   {
      return "1024x768x8";
   }
   // Screen colours through the window's colormap, as 16-bit components.
   void
   ExpectColours(int w, int h, uint32_t (*dac)(VGAXPseudoColorTest *, int, int))
   {
      Display *d = XTestShell_Display();
      Window win = XtWindow(XTestShell_VMWindow());
      XWindowAttributes wa;
      XGetWindowAttributes(d, win, &wa);
      XImage *im = XGetImage(d, win, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
      ASSERT_NE(im, nullptr);
      XColor cells[256];
      for (int i = 0; i < 256; i++)
         cells[i].pixel = (unsigned long)i;
      XQueryColors(d, wa.colormap, cells, 256);
      int bad = 0;
      for (int y = 0; y < h; y++)
         for (int x = 0; x < w; x++) {
            uint32_t want = dac(this, x, y);
            const XColor &c = cells[XGetPixel(im, x, y) & 0xFF];
            auto comp = [](uint32_t v) { return (unsigned short)(((v & 63) * 4161) >> 2); };
            // The server keeps 8 bits of each component.
            bad += c.red >> 8 != comp(b->pel[want][0]) >> 8 ||
                   c.green >> 8 != comp(b->pel[want][1]) >> 8 ||
                   c.blue >> 8 != comp(b->pel[want][2]) >> 8;
         }
      XDestroyImage(im);
      EXPECT_EQ(bad, 0);
   }
};

TEST_F(VGAXPseudoColorTest, TextAndGraphicsColoursComeFromTheirOwnColormaps)
{
   PowerOn(true);
   Palette(21);
   Mode13(9);
   ChangeAll();
   EXPECT_NE(XTestShell_InstalledColormap(), xinfo.defaultColormap)
      << "256 colours need a private colormap";
   ExpectColours(640, 400, [](VGAXPseudoColorTest *t, int x, int y) -> uint32_t {
      return t->Mode13Index(x, y);
   });

   // Back to text: the 16 attribute colours, in the default colormap.
   b->at[16] = 0x0C;
   b->crtc[9] = 15;
   b->crtc[10] = 0x20;
   for (uint32_t i = 0; i < 8192; i++)
      mem[2 * VGA_PLANE_SIZE + i] = (uint8_t)(i * 29);
   for (int c = 0; c < 80 * 25; c++)
      mem[VGA_PLANE_SIZE + 2 * c] = (uint8_t)(c * 3), mem[2 * c] = (uint8_t)c;
   b->fontChanged = 1;
   Geometry(2, 9, 16, 160, 160, 25, 720, 400);
   ChangeAll();
   EXPECT_EQ(XTestShell_InstalledColormap(), xinfo.defaultColormap);
   ExpectColours(720, 400, [](VGAXPseudoColorTest *t, int x, int y) -> uint32_t {
      uint32_t a = (uint32_t)((y / 16) * 160 + (x / 9) * 2);
      uint8_t ch = t->mem[a], attr = t->mem[VGA_PLANE_SIZE + a];
      uint8_t bits = t->mem[2 * VGA_PLANE_SIZE + ch * 32 + y % 16];
      int c = x % 9;
      bool on = c < 8 ? (bits >> (7 - c)) & 1
                      : ((t->b->at[16] & 4) && ch >= 0xC0 && ch <= 0xDF && (bits & 1));
      int i = on ? attr & 15 : (attr >> 4) & 7;
      return (uint32_t)(t->b->at[i] & 63);
   });
}

// ---------------------------------------------------------------- X display record

TEST_F(VGAXTest, TheRootPropertyIsTakenOnlyWhenWellFormed)
{
   struct Case {
      int format;
      std::vector<long> items;
      bool cardinal;
      int fb, vt;
   };
   const Case cases[] = {
      {32, {4096, 7}, true, 4096, 7},   {32, {4096}, true, -1, -1}, // one item
      {32, {4096, 0}, true, -1, -1},                                // no home terminal
      {32, {-5, 7}, true, -1, -1},                                  // negative offset
      {32, {4096, 7, 1}, true, -1, -1},                             // something left over
      {32, {4096, 7}, false, -1, -1},                               // not CARDINAL
      {16, {4096, 7}, true, -1, -1},                                // not 32 bits
   };
   Display *d = XTestShell_Display();
   Atom prop = XInternAtom(d, "_OSTREL_0", False);
   for (const Case &c : cases) {
      Atom type = c.cardinal ? XA_CARDINAL : XA_INTEGER;
      if (c.format == 32) {
         XChangeProperty(d, DefaultRootWindow(d), prop, type, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char *>(c.items.data()),
                         (int)c.items.size());
      } else {
         std::vector<short> v(c.items.begin(), c.items.end());
         XChangeProperty(d, DefaultRootWindow(d), prop, type, 16, PropModeReplace,
                         reinterpret_cast<const unsigned char *>(v.data()), (int)v.size());
      }
      XSync(d, False);
      ASSERT_TRUE(XInfo_Init());
      EXPECT_EQ(xinfo.savedFBOffset, c.fb) << c.items.size() << " items";
      EXPECT_EQ(xinfo.savedHomeVT, c.vt) << c.items.size() << " items";
      XInfo_Exit();
   }
   // What the rest of the display code reads of the server.
   ASSERT_TRUE(XInfo_Init());
   EXPECT_TRUE(xinfo.local);
   EXPECT_TRUE(xinfo.shm);
   EXPECT_TRUE(xinfo.xtest);
   EXPECT_TRUE(xinfo.xkb);
   EXPECT_FALSE(xinfo.xfree86);
   EXPECT_EQ(xinfo.visualInfo.c_class, TrueColor);
   EXPECT_EQ(xinfo.bitsPerPixel, 32);
   EXPECT_NE(xinfo.invisibleCursor, (Cursor)None);
   ASSERT_TRUE(XInfo_PowerOn(vm)); // no VidMode on this server: the mode in force alone
   ASSERT_EQ(xinfo.modeCount, 1);
   EXPECT_EQ(xinfo.modeLines[0].hsize, 1024);
   EXPECT_EQ(xinfo.modeLines[0].vsize, 768);
   int w = 0, h = 0;
   ASSERT_TRUE(MKS_Init());
   MKS_GetHostScreenSize(&w, &h);
   EXPECT_EQ(w, 1024);
   EXPECT_EQ(h, 768);
}

TEST_F(VGAXTest, TheWindowManagerWorkaroundIsForcedOnByItsKey)
{
   // As the command line's -s gives it: text read as a truth value.  The
   // server here runs no such window manager, so only the key turns it on.
   Config_SetFromString("gui.enlightenmentWorkaround=TRUE");
   ASSERT_TRUE(XInfo_Init());
   ASSERT_TRUE(XInfo_PowerOn(vm));
   EXPECT_TRUE(xinfo.enlightenmentWorkaround);
   XInfo_Exit();
   Config_SetFromString("gui.enlightenmentWorkaround=FALSE");
}


// ---------------------------------------------------------------- bad input

TEST_F(VGAXTest, ASwitchFromTextToABlackGraphicsScreenLeavesNoTextBehind)
{
   PowerOn(false); // the plain image sends only the pixels that changed
   Palette(5);
   for (int c = 0; c < 3; c++)
      b->pel[0][c] = 0; // colour 0 is black, as after a mode set
   b->at[16] = 0x0C;
   b->crtc[9] = 15;
   b->crtc[10] = 0x20;
   for (uint32_t i = 0; i < 8192; i++)
      mem[2 * VGA_PLANE_SIZE + i] = 0xFF; // solid glyphs
   for (int c = 0; c < 80 * 25; c++)
      mem[2 * c] = 'X', mem[VGA_PLANE_SIZE + 2 * c] = 0x1F;
   b->fontChanged = 1;
   Geometry(2, 9, 16, 160, 160, 25, 720, 400);
   ChangeAll();
   memset(mem, 0, VGA_MEMORY_SIZE);
   Mode13(1);
   memset(mem, 0, VGA_MEMORY_SIZE);
   ChangeAll();
   Picture got = Screenshot(640, 400);
   Picture want = Expected13();
   ExpectSame(want, got);
}

TEST_F(VGAXTest, AWindowShrunkToOnePixelAndGrownAgainIsRedrawnFromTheExposure)
{
   PowerOn(false);
   Palette(1);
   Mode13(6);
   ChangeAll();
   Display *d = XTestShell_Display();
   Window win = XtWindow(XTestShell_VMWindow());
   XResizeWindow(d, win, 1, 1);
   ChangeAll();          // drawing into a 1 x 1 window is clipped by the server
   memset(mem, 0x11, 4); // and a change while it is small is not lost
   ChangeAll();
   XResizeWindow(d, win, 640, 400); // the server exposes what reappears
   XTestShell_Pump();
   Settle();
   Picture got = Screenshot(640, 400);
   Picture want = Expected13();
   ExpectSame(want, got);
}

TEST_F(VGAXTest, AbsurdGeometryIsClampedAndNeverDrawsOutsideTheImage)
{
   PowerOn(true);
   Palette(2);
   for (uint32_t i = 0; i < VGA_MEMORY_SIZE; i++)
      mem[i] = (uint8_t)i;
   struct Geo {
      uint8_t at16;
      uint32_t bpc, cw, rh, lo, w, h, dw, dh;
      uint16_t start;
   };
   const Geo cases[] = {
      {0x41, 4, 8, 1, 0xFFFFFFF0u, 1, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu,
       0xFFFF},                                                         // packed, huge scale
      {0x01, 1, 8, 0x7FFFFFFF, 65535, 4096, 3, 1u << 31, 65535, 12345}, // planar, rows beyond
      {0x01, 1, 16, 1, 80, 80, 480, 0, 0, 0},                           // no display at all
      {0x0C, 2, 200, 3, 160, 160, 25, 720, 400, 0}, // text, cells wider than the image
      {0x0C, 7, 9, 1000, 1, 3, 2, 5, 5, 0},         // text, bytes per clock not 2
      {0x61, 3, 8, 2, 7, 9, 9, 100000, 100000, 0},  // interleaved
   };
   for (const Geo &g : cases) {
      b->at[16] = g.at16;
      b->crtc[9] = 0x1F;
      b->startAddress = g.start;
      b->cursorLocation = 3;
      Geometry(g.bpc, g.cw, g.rh, g.lo, g.w, g.h, g.dw, g.dh);
      ChangeAll();
      Dimension ww = 0, wh = 0;
      XtVaGetValues(XTestShell_VMWindow(), XtNwidth, &ww, XtNheight, &wh, nullptr);
      EXPECT_GE(ww, 1);
      EXPECT_LE(ww, 4096);
      EXPECT_GE(wh, 1);
      EXPECT_LE(wh, 4096);
   }
}

TEST_F(VGAXTest, TheDisplayGoingAwayStopsTheMachineWithAMessage)
{
   PowerOn(true);
   Palette(2);
   b->at[16] = 0x41;
   Geometry(4, 8, 2, 320, 320, 200, 640, 400);
   server.Stop();
   testing::internal::CaptureStderr();
   ChangeAll();
   ChangeAll();
   std::string err = testing::internal::GetCapturedStderr();
   EXPECT_NE(err.find("The connection to X display " + server.name + " was lost"),
             std::string::npos)
      << err;
   EXPECT_EQ(vm->runState, (uint32_t)VM_STATE_EXIT_REQUESTED);
   EXPECT_EQ(XInfo_Display(), nullptr);
}

} // namespace
