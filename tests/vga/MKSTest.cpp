// The screen-keyboard-mouse core and the X display record without an X display: the
// machine powers on headless, released sections nest, full screen is refused with a reason.
#include <gtest/gtest.h>

#include <string>

#include "DeviceHarness.h"
#include "core/Device.h"
#include "core/host/HostMem.h"
#include "display/GuiWindow.h"
#include "display/MKS.h"
#include "display/vga/VGA.h"
#include "display/vga/VGAInt.h"
#include "display/vga/VGAX.h"
#include "display/XInfo.h"
#include "lib/msg/Msg.h"

namespace {

class MKSHeadlessTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      ASSERT_TRUE(HostWindow_Reserve());
      DeviceTest::SetUp();
      ASSERT_TRUE(XInfo_InitDisplay());
      ASSERT_TRUE(XInfo_Init());
      ASSERT_TRUE(XInfo_PowerOn(vm));
      ASSERT_TRUE(MKS_Init());
      ASSERT_TRUE(MKS_PowerOn(vm));
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      MKS_Exit();
      XInfo_Exit();
   }
   bool
   HasDevice(const char *name)
   {
      for (Device *d = vm->devices; d != nullptr; d = d->next)
         if (std::string(d->name) == name)
            return true;
      return false;
   }
};

TEST_F(MKSHeadlessTest, WithoutATopShellTheMachineRunsAndTheWindowBackEndStaysOff)
{
   EXPECT_EQ(xinfo.display, nullptr);
   EXPECT_EQ(XInfo_Display(), nullptr);
   EXPECT_TRUE(HasDevice("MKS"));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   ASSERT_TRUE(VGA_PowerOn(vm)); // the built-in back ends, the window's among them
   VGAShared *b = vm->vga->shared;
   EXPECT_EQ(MKS_GetVGAShared(), b);
   EXPECT_EQ(b->windowState, 0u);
   EXPECT_FALSE(VGAX_UsesSharedMemory());
   // A whole text screen goes through the tick without a window to draw in.
   b->displayLive = 1;
   b->at[16] = 0x0C;
   b->bytesPerClock = 2;
   b->clockWidth = 9;
   b->rowHeight = 16;
   b->lineOffset = b->width = 160;
   b->height = 25;
   b->displayWidth = 720;
   b->displayHeight = 400;
   b->changedBox[2] = 160;
   b->changedBox[3] = 25;
   b->changeCount = 1;
   for (int i = 0; i < 4; i++)
      VGAUpdateTick(vm->vga);
   EXPECT_EQ(b->changeCount, 0u);
   int w = -1, h = -1;
   MKS_GetHostScreenSize(&w, &h);
   EXPECT_EQ(w, 0);
   EXPECT_EQ(h, 0);
   EXPECT_FALSE(MKS_IsLastKeyDown());
   MKS_Beep(true, 1000, 1193); // no display: nothing to ring, nothing breaks
   MKS_Beep(false, 0, 0);
   // Until keyboard and pointer are grabbed, the user interface's pump passes every event on.
   for (int type : {KeyPress, ButtonPress, MotionNotify, Expose, ConfigureNotify}) {
      XEvent ev{};
      ev.type = type;
      EXPECT_TRUE(MKS_HandleXEvent(&ev)) << type;
   }
}

TEST_F(MKSHeadlessTest, ReleasedSectionsNestAndFullScreenIsRefusedWithAReason)
{
   MKS_Release(true, false);
   MKS_Release(true, true);
   EXPECT_TRUE(MKS_IsReleased());
   MKS_Release(false, false);
   EXPECT_TRUE(MKS_IsReleased()) << "only the last exit leaves the section";
   MKS_Release(false, false);
   EXPECT_FALSE(MKS_IsReleased());
   MKS_Release(false, false); // one exit too many changes nothing
   EXPECT_FALSE(MKS_IsReleased());

   EXPECT_TRUE(MKS_SetFullScreen(false, true)) << "leaving while windowed succeeds";
   EXPECT_FALSE(MKS_SetFullScreen(true, false));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   Msg_Reset();
   EXPECT_FALSE(MKS_FullScreenAvailable());
   std::string why = Msg_GetPending();
   EXPECT_TRUE(why.find("initialization failed") != std::string::npos ||
               why.find("not local") != std::string::npos)
      << why;
   Msg_Reset();

   PowerOff();
   EXPECT_EQ(MKS_GetState(), MKS_STATE_OFF);
   EXPECT_FALSE(MKS_SetFullScreen(true, false));
}

} // namespace
