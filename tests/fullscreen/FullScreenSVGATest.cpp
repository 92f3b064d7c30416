// Full-screen SVGA on a private Xvfb, with fake direct video and video modes in place of the
// extensions Xvfb lacks: the program's start-up finds the visible screen in the fake frame
// buffer, the SVGA adapter lays its frame buffer out like the host's, and entering full
// screen switches the mode, takes the server and the root window, and shows the guest frame
// buffer in the host's byte for byte; fills and copies of the guest's driver are then drawn
// there by the accelerated requests; leaving copies the picture back, restores the mode and
// redraws the window.  Refusals at each step leave the program windowed with its message.
// The real tables on the same Xvfb find no direct video and say so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "FakeDGA.h"
#include "XvfbFixture.h"
#include "core/host/HostMem.h"
#include "devices/platform/Chipset.h"
#include "display/DGAHost.h"
#include "display/GuiWindow.h"
#include "display/MKS.h"
#include "display/MKSInt.h"
#include "display/XInfo.h"
#include "display/input/MKSXInt.h"
#include "display/svga/SVGAInt.h"
#include "display/svga/SVGAX.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

constexpr int kHostW = 1024, kHostH = 768; // the Xvfb screen, 24 bits in 32-bit pixels
constexpr uint32_t kPitch = kHostW * 4;

uint32_t
PatternAt(int x, int y)
{
   return (uint32_t)(x * 2654435761u ^ y * 40503u ^ (x * y));
}

class FullScreenTest : public DeviceTest {
public:
   void
   SetUp() override
   {
      ASSERT_TRUE(HostWindow_Reserve());
      DeviceTest::SetUp();
      std::string why;
      if (!server.Start("1024x768x24", "", &why))
         GTEST_SKIP() << why;
      ASSERT_TRUE(XTestShell_Open(server.name.c_str(), &why)) << why;
      savedTable = SVGAX_Backend;
      SVGA_SetBackend(&SVGAX_Backend);
      FakeDGA_Install();
      fakeDGA.lines = {{kHostW, kHostH, 0}, {800, 600, 0}, {640, 480, 0}};
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      MKS_Exit();
      XInfo_Exit();
      FakeDGA_Remove();
      SVGAX_Backend = savedTable; // the direct-video set-up rewrote its drawing slots
      XTestShell_Close();
      server.Stop();
   }

   void
   StartUp()
   {
      Config_SetBool(TRUE, "hints.hideAll");
      ASSERT_TRUE(XInfo_InitDisplay());
      ASSERT_TRUE(XInfo_Init());
      ASSERT_NE(xinfo.display, nullptr);
      ASSERT_TRUE(xinfo.local);
   }
   // Power-on as the program runs it, on a server that calls itself XFree86 (mode lines
   // are only switched there), then the guest turns SVGA on in an 800 x 600 mode.
   void
   PowerOn()
   {
      xinfo.xfree86 = true;
      ASSERT_TRUE(XInfo_PowerOn(vm)) << Msg_GetPending();
      ASSERT_TRUE(MKS_Init());
      ASSERT_TRUE(MKS_PowerOn(vm));
      ASSERT_TRUE(Chipset_PowerOn(vm));
      ASSERT_TRUE(SVGA_Init());
      ASSERT_TRUE(SVGA_PowerOn(vm)) << Msg_GetPending();
      b = SVGA_GetShared();
      ASSERT_NE(b, nullptr);
      b->monitorReady = 1;
      b->reg[SVGA_REG_ENABLE] = 1;
      MonitorCall(347, {});
      MKS_SetVMWindow(XTestShell_VMWindow());
      b->reg[SVGA_REG_WIDTH] = 800;
      b->reg[SVGA_REG_HEIGHT] = 600;
      MonitorCall(346, {});
      XtVaSetValues(GuiWindow().getTopShell(), XtNwidth, (Dimension)800, XtNheight, (Dimension)600,
                    nullptr);
      XTestShell_Pump();
      for (int y = 0; y < 600; y++)
         for (int x = 0; x < 800; x++)
            Poke(x, y, PatternAt(x, y));
      model.assign(800 * 600, 0);
      for (int y = 0; y < 600; y++)
         for (int x = 0; x < 800; x++)
            model[(size_t)y * 800 + x] = PatternAt(x, y);
   }

   uint8_t *
   At(uint8_t *fb, int x, int y)
   {
      return fb + b->reg[SVGA_REG_FB_OFFSET] + (size_t)y * b->reg[SVGA_REG_BYTES_PER_LINE] +
             (size_t)x * 4;
   }
   void
   Poke(int x, int y, uint32_t v)
   {
      memcpy(At(SVGA_GetFrameBuffer(b), x, y), &v, 4);
   }
   uint8_t *
   HostFB()
   {
      return reinterpret_cast<uint8_t *>((uintptr_t)b->hostFB);
   }
   // The guest screen in a frame buffer laid out like the host's equals the model.
   void
   ExpectFrameBuffer(uint8_t *fb, const char *what)
   {
      int bad = 0, fx = -1, fy = -1;
      for (int y = 0; y < 600; y++)
         for (int x = 0; x < 800; x++) {
            uint32_t v;
            memcpy(&v, At(fb, x, y), 4);
            if (v != model[(size_t)y * 800 + x] && bad++ == 0)
               fx = x, fy = y;
         }
      EXPECT_EQ(bad, 0) << what << ": first at (" << fx << "," << fy << ")";
   }
   // The window shows the model.
   void
   ExpectWindow(const char *what)
   {
      Display *d = XTestShell_Display();
      XSync(d, False);
      XTestShell_Pump();
      XImage *im =
         XGetImage(d, XtWindow(XTestShell_VMWindow()), 0, 0, 800, 600, AllPlanes, ZPixmap);
      ASSERT_NE(im, nullptr);
      int bad = 0;
      for (int y = 0; y < 600; y++)
         for (int x = 0; x < 800; x++)
            bad += (XGetPixel(im, x, y) & 0xFFFFFF) != (model[(size_t)y * 800 + x] & 0xFFFFFF);
      XDestroyImage(im);
      EXPECT_EQ(bad, 0) << what;
   }
   void
   ModelFill(int x, int y, int w, int h, uint32_t v)
   {
      for (int j = y; j < y + h; j++)
         for (int i = x; i < x + w; i++)
            model[(size_t)j * 800 + i] = v;
   }
   void
   ModelCopy(int sx, int sy, int dx, int dy, int w, int h)
   {
      std::vector<uint32_t> before = model;
      for (int j = 0; j < h; j++)
         for (int i = 0; i < w; i++)
            model[(size_t)(dy + j) * 800 + dx + i] = before[(size_t)(sy + j) * 800 + sx + i];
   }
   // The guest's driver: a fill and an overlapping copy through the command FIFO.
   void
   GuestDraws()
   {
      uint32_t *fifo = reinterpret_cast<uint32_t *>((uintptr_t)b->fifo);
      fifo[SVGA_FIFO_MIN] = 16;
      fifo[SVGA_FIFO_MAX] = SVGA_FIFO_SIZE;
      fifo[SVGA_FIFO_NEXT_CMD] = 16;
      fifo[SVGA_FIFO_STOP] = 16;
      b->accelerated = 1;
      const uint32_t cmds[] = {SVGA_CMD_RECT_FILL,
                               0x00ABCDEF,
                               30,
                               40,
                               200,
                               100,
                               SVGA_CMD_RECT_COPY,
                               0,
                               0,
                               60,
                               50,
                               300,
                               200};
      uint32_t next = 16;
      for (uint32_t w : cmds) {
         fifo[next / 4] = w;
         next += 4;
      }
      fifo[SVGA_FIFO_NEXT_CMD] = next;
      MonitorCall(350, {});
      ModelFill(30, 40, 200, 100, 0x00ABCDEF);
      ModelCopy(0, 0, 60, 50, 300, 200);
   }
   // The monitor's accelerator queue: one entry, run as the update runs it.
   void
   Queued(const std::vector<uint8_t> &entry)
   {
      memcpy(b->accelOps, entry.data(), entry.size());
      b->accelOpBytes = (uint32_t)entry.size();
      SVGAX_AccelOp(b);
   }
   static void
   Put(std::vector<uint8_t> &e, size_t at, std::initializer_list<int> values, size_t width)
   {
      for (int v : values) {
         memcpy(&e[at], &v, width);
         at += width;
      }
   }
   bool
   Posted(const char *key)
   {
      for (const PostedMsg &p : posts)
         if (p.key == key)
            return true;
      return false;
   }
   // Left windowed after a refused entry: state, flags, the grab given back, the mode
   // that was in force at power-on.
   void
   ExpectWindowed(const char *what)
   {
      EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED) << what;
      EXPECT_EQ(b->fullScreenActive, 0) << what;
      EXPECT_EQ(b->direct, 0) << what;
      EXPECT_FALSE(mksInput.grabbed) << what;
      EXPECT_FALSE(xinfo.dgaOn) << what;
      EXPECT_EQ(xinfo.currentMode, 0) << what;
   }

   XvfbServer server;
   SVGABackend savedTable;
   SVGAShared *b = nullptr;
   std::vector<uint32_t> model;
};

TEST_F(FullScreenTest, DGA1FindsTheScreenEntersDrawsDirectlyAndLeaves)
{
   StartUp();
   // The search: the pattern shown with direct graphics on, the fake's frame buffer
   // scanned, the server asked first whether another client has the screen.
   ASSERT_TRUE(xinfo.dga) << Msg_GetPending();
   EXPECT_EQ(xinfo.dgaMajor, 1);
   EXPECT_TRUE(xinfo.dgaAccel);
   EXPECT_EQ(xinfo.fbOffset, (int32_t)fakeDGA.screenOffset);
   EXPECT_EQ(xinfo.fbPitch, kPitch);
   EXPECT_TRUE(HostWindow_Contains(xinfo.fbMapping, xinfo.fbSize));
   ASSERT_TRUE(fakeDGA.Called("directVideo 2"));
   EXPECT_TRUE(fakeDGA.Called("directVideo 0"));
   EXPECT_EQ(fakeDGA.calls.front(), "queryExtension");
   EXPECT_FALSE(fakeDGA.directOn);

   PowerOn();
   // The guest frame buffer is laid out like the host's, the guest screen centred in it.
   EXPECT_EQ(b->fullScreenPossible, 1);
   EXPECT_EQ(b->hostFBPhys, fakeDGA.physBase);
   EXPECT_EQ(HostFB(), xinfo.fbMapping);
   EXPECT_EQ(b->reg[SVGA_REG_MAX_WIDTH], (uint32_t)kHostW);
   EXPECT_EQ(b->reg[SVGA_REG_BYTES_PER_LINE], kPitch);
   EXPECT_EQ(b->originX, 112);
   EXPECT_EQ(b->originY, 84);
   EXPECT_EQ(b->reg[SVGA_REG_FB_OFFSET], fakeDGA.screenOffset + 112 * 4 + 84 * kPitch);
   EXPECT_EQ(b->directAccelCaps, 3u);

   TakeActions();
   ASSERT_TRUE(MKSXEnterFullScreenSVGA(false)) << Msg_GetPending();
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN);
   EXPECT_EQ(b->fullScreenActive, 1);
   EXPECT_EQ(b->direct, 1);
   EXPECT_EQ(fakeDGA.switches, std::vector<int>({1})); // the 800 x 600 mode line
   EXPECT_EQ(fakeDGA.viewX, 112);
   EXPECT_EQ(fakeDGA.viewY, 84);
   EXPECT_TRUE(fakeDGA.directOn);
   EXPECT_EQ(fakeDGA.calls.back(), *mksx->directMK ? "directVideo 14" : "directVideo 2");
   EXPECT_TRUE(mksInput.grabbed);
   EXPECT_EQ(mksx->grabWindow, xinfo.root);
   EXPECT_EQ(CountActions(MACTION_FULLSCREEN_ON), 1);
   // The guest frame buffer, byte for byte, in the host's from the visible screen on.
   uint32_t from = (uint32_t)xinfo.fbOffset, to = b->hostFBBytes;
   ASSERT_GT(to, from);
   EXPECT_EQ(memcmp(HostFB() + from, SVGA_GetFrameBuffer(b) + from, to - from), 0);
   ExpectFrameBuffer(HostFB(), "host frame buffer after entering");

   // The guest's fill and copy go to the server's accelerated requests, on the host screen.
   GuestDraws();
   EXPECT_TRUE(fakeDGA.Called("accelFillRect"));
   EXPECT_TRUE(fakeDGA.Called("accelCopyArea"));
   ExpectFrameBuffer(HostFB(), "host frame buffer after the guest drew");
   // A copy the monitor queued, moved by the guest's origin like the FIFO's.
   std::vector<uint8_t> copy(32, 0);
   Put(copy, 0, {32, 0}, 4);
   Put(copy, 8, {400, 200, 500, 260, 380, 190}, 2);
   Put(copy, 20, {4}, 4); // GXcopy
   Queued(copy);
   ModelCopy(380, 190, 400, 200, 100, 60);
   ExpectFrameBuffer(HostFB(), "host frame buffer after a queued copy");

   ASSERT_TRUE(MKSXLeaveFullScreenSVGA(false));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_EQ(b->fullScreenActive, 0);
   EXPECT_EQ(b->direct, 0);
   EXPECT_FALSE(fakeDGA.directOn);
   EXPECT_EQ(fakeDGA.switches, std::vector<int>({1, 0}));
   EXPECT_FALSE(mksInput.grabbed);
   ExpectFrameBuffer(SVGA_GetFrameBuffer(b), "guest frame buffer after leaving");
   ExpectWindow("the window after leaving");
}

TEST_F(FullScreenTest, DGA2ProbesTheModeEntersDrawsDirectlyAndLeaves)
{
   fakeDGA.major = 2;
   fakeDGA.minor = 0;
   fakeDGA.screenOffset = 8192;
   const uint32_t both = DGA2_MODE_SOLID_FILL | DGA2_MODE_BLIT;
   // Modes whose image reaches below the viewport, into memory off the screen.
   fakeDGA.modes = {{5, both, kHostW, 1024, (int)kPitch, 24, 32, kHostW, kHostH},
                    {6, both, 800, 600, 3200, 24, 32, 800, 600},
                    {7, both, 640, 480, 1280, 16, 16, 640, 480}};
   StartUp();
   ASSERT_TRUE(xinfo.dga);
   EXPECT_TRUE(xinfo.dgaAccel);
   PowerOn();
   // Power-on entered the home mode once and found the screen by a test fill.
   EXPECT_TRUE(fakeDGA.Called("setMode 5"));
   EXPECT_TRUE(fakeDGA.Called("fillRectangle"));
   EXPECT_TRUE(fakeDGA.Called("closeFramebuffer"));
   EXPECT_EQ(xinfo.fbOffset, 8192);
   EXPECT_EQ(b->fullScreenPossible, 1);
   EXPECT_EQ(b->reg[SVGA_REG_BYTES_PER_LINE], kPitch);

   fakeDGA.calls.clear();
   ASSERT_TRUE(MKSXEnterFullScreenSVGA(false)) << Msg_GetPending();
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN);
   EXPECT_EQ(fakeDGA.calls.front(), "openFramebuffer");
   EXPECT_TRUE(fakeDGA.Called("setMode 5")); // the screen stays in the home mode
   EXPECT_TRUE(xinfo.dgaOn);
   EXPECT_TRUE(HostWindow_Contains(HostFB(), b->hostFBBytes));
   uint32_t from = (uint32_t)xinfo.fbOffset, to = b->hostFBBytes;
   EXPECT_EQ(memcmp(HostFB() + from, SVGA_GetFrameBuffer(b) + from, to - from), 0);

   GuestDraws();
   EXPECT_TRUE(fakeDGA.Called("fillRectangle"));
   EXPECT_TRUE(fakeDGA.Called("copyArea"));
   ExpectFrameBuffer(HostFB(), "host frame buffer after the guest drew");
   // A queued fill with two clip rectangles: DGA 2 fills each part inside them.
   std::vector<uint8_t> fill(56, 0);
   Put(fill, 0, {56, 1}, 4);
   Put(fill, 8, {10, 10, 110, 110}, 2);
   Put(fill, 16, {0x42}, 4);
   Put(fill, 28, {4, 0, 2}, 4); // GXcopy; the clip list: a word not read, the count
   Put(fill, 40, {10, 10, 30, 30, 60, 70, 200, 80}, 2);
   Queued(fill);
   ModelFill(10, 10, 20, 20, 0x42);
   ModelFill(60, 70, 50, 10, 0x42);
   ExpectFrameBuffer(HostFB(), "host frame buffer after a queued, clipped fill");

   fakeDGA.calls.clear();
   ASSERT_TRUE(MKSXLeaveFullScreenSVGA(true));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED_FORCED);
   // Back through the home mode (the 800 x 600 one was chosen), out of direct video.
   EXPECT_EQ(fakeDGA.calls,
             std::vector<std::string>({"setMode 5", "setMode 0", "closeFramebuffer"}));
   EXPECT_FALSE(xinfo.dgaOn);
   ExpectFrameBuffer(SVGA_GetFrameBuffer(b), "guest frame buffer after leaving");
   ExpectWindow("the window after leaving");
}

// Without shared memory the frame buffer keeps the host's layout under an image of its own.
TEST_F(FullScreenTest, WithoutSharedMemoryTheLayoutStaysTheHosts)
{
   Config_SetBool(TRUE, "svga.noSHM");
   StartUp();
   PowerOn();
   EXPECT_FALSE(SVGAX_UsesSharedMemory());
   EXPECT_EQ(b->reg[SVGA_REG_BYTES_PER_LINE], kPitch);
   EXPECT_GE(b->reg[SVGA_REG_FB_MAX_SIZE], b->hostFBBytes);
   SVGAX_PutRect(b, 0, 0, 800, 600);
   ExpectWindow("the window before full screen");
   ASSERT_TRUE(MKSXEnterFullScreenSVGA(false)) << Msg_GetPending();
   uint32_t from = (uint32_t)xinfo.fbOffset, to = b->hostFBBytes;
   EXPECT_EQ(memcmp(HostFB() + from, SVGA_GetFrameBuffer(b) + from, to - from), 0);
   GuestDraws();
   ASSERT_TRUE(MKSXLeaveFullScreenSVGA(false));
   ExpectFrameBuffer(SVGA_GetFrameBuffer(b), "guest frame buffer after leaving");
   ExpectWindow("the window after leaving");
   Config_SetBool(FALSE, "svga.noSHM");
}

TEST_F(FullScreenTest, RefusedStepsLeaveTheProgramWindowed)
{
   StartUp();
   PowerOn();
   ASSERT_EQ(b->fullScreenPossible, 1);

   // Direct graphics refused by the server.
   fakeDGA.failDirectOn = true;
   Msg_Reset();
   EXPECT_FALSE(MKSXEnterFullScreenSVGA(false));
   EXPECT_NE(std::string(Msg_GetPending()).find("Unable to turn on direct graphics."),
             std::string::npos);
   ExpectWindowed("direct graphics refused");
   EXPECT_EQ(fakeDGA.switches, std::vector<int>({1, 0})); // the mode switched back
   fakeDGA.failDirectOn = false;

   // The drawing set-up refused: direct graphics is given back again.
   Config_SetBool(TRUE, "svga.noDGA");
   Msg_Reset();
   EXPECT_FALSE(MKSXEnterFullScreenSVGA(false));
   ExpectWindowed("drawing set-up refused");
   EXPECT_EQ(fakeDGA.calls.back(), "directVideo 0");
   Config_SetBool(FALSE, "svga.noDGA");

   // And after both, full screen still works.
   Msg_Reset();
   ASSERT_TRUE(MKSXEnterFullScreenSVGA(false)) << Msg_GetPending();
   ASSERT_TRUE(MKSXLeaveFullScreenSVGA(false));
   ExpectWindow("the window after a good switch");
}

TEST_F(FullScreenTest, DGA2ModeThatCannotBeEnteredLeavesTheProgramWindowed)
{
   fakeDGA.major = 2;
   fakeDGA.modes = {{5, DGA2_MODE_SOLID_FILL, kHostW, 1024, (int)kPitch, 24, 32, kHostW, kHostH}};
   StartUp();
   PowerOn();
   ASSERT_EQ(b->fullScreenPossible, 1);
   EXPECT_FALSE(xinfo.dgaAccel); // no blit in the mode
   EXPECT_EQ(SVGAX_Backend.copy, nullptr);
   fakeDGA.failSetMode = true;
   Msg_Reset();
   EXPECT_FALSE(MKSXEnterFullScreenSVGA(false));
   EXPECT_NE(std::string(Msg_GetPending()).find("Unable to turn on direct graphics."),
             std::string::npos);
   ExpectWindowed("mode refused");
   EXPECT_EQ(fakeDGA.calls.back(), "closeFramebuffer");
}

TEST_F(FullScreenTest, UnmappableFrameBufferMeansNoFullScreen)
{
   fakeDGA.failMap = true;
   StartUp();
   EXPECT_FALSE(xinfo.dga);
   EXPECT_TRUE(Posted("msg.xinfo.dgaInitFailed"));
   bool told = false;
   for (const PostedMsg &p : posts)
      told |= p.text.find("Failed to map XFree86 DGA frame buffer") != std::string::npos;
   EXPECT_TRUE(told);
   PowerOn();
   EXPECT_EQ(b->fullScreenPossible, 0);
   EXPECT_EQ(b->directAccelCaps, 0u);
   Msg_Reset();
   EXPECT_TRUE(MKSXFullScreenSVGAPrecheck());
   EXPECT_NE(std::string(Msg_GetPending()).find("DGA extension) initialization failed"),
             std::string::npos);
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
}

TEST_F(FullScreenTest, TheSavedOffsetSparesTheSearchOnTheNextStart)
{
   static int32_t home = 7;
   XInfoVTHooks hooks = {[](int32_t n) { return n < 0 || n == home; }, [] { return home; }};
   XInfo_SetVTHooks(&hooks);
   StartUp();
   ASSERT_TRUE(xinfo.dga);
   XInfo_Exit();
   FakeDGA_Remove();
   FakeDGA_Install();
   StartUp(); // the property on the root window still holds the offset and terminal
   EXPECT_EQ(xinfo.savedFBOffset, (int32_t)fakeDGA.screenOffset);
   EXPECT_EQ(xinfo.savedHomeVT, 7);
   EXPECT_TRUE(xinfo.dga);
   EXPECT_EQ(xinfo.fbOffset, (int32_t)fakeDGA.screenOffset);
   EXPECT_FALSE(fakeDGA.Called("directVideo 2")) << "no new search";
   XInfo_SetVTHooks(nullptr);
}

// The real extensions on Xvfb: neither is there, and the program says so and stays windowed.
TEST_F(FullScreenTest, RealTablesOnAServerWithoutDirectVideo)
{
   FakeDGA_Remove();
   StartUp();
   EXPECT_FALSE(xinfo.dga);
   EXPECT_FALSE(XInfo_DGAIsOn());
   PowerOn();
   EXPECT_EQ(b->fullScreenPossible, 0);
   EXPECT_NE(SVGAX_Backend.fill, nullptr); // the window keeps its accelerated drawing
   Msg_Reset();
   xinfo.xfree86 = false;
   EXPECT_TRUE(MKSXFullScreenSVGAPrecheck());
   std::string why = Msg_GetPending();
   EXPECT_NE(why.find("Not running with an XFree86 X server."), std::string::npos) << why;
   EXPECT_NE(why.find("XFree86 direct graphics (DGA extension) initialization failed."),
             std::string::npos)
      << why;
   // Resolution switching asked of a server without mode lines: nothing happens.
   EXPECT_TRUE(XInfo_SetResolution(640, 480, 0, 0, true));
   XInfo_RestoreResolution();
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
}

} // namespace
