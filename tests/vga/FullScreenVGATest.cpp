// Full-screen VGA through the fake console and the fake adapter: entering puts the guest's
// adapter state on the host adapter from the program's own terminal, terminal switches go
// through the release and acquire signals as the signal layer defers them, the hot keys leave
// and switch, and every host register, plane, terminal mode and LED comes back.
#include <gtest/gtest.h>

#include <linux/kd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "FullScreenFakes.h"
#include "core/Sig.h"
#include "core/boundary/MonitorLoop.h"
#include "core/host/HostMem.h"
#include "devices/input/Keyboard.h"
#include "devices/platform/A20.h"
#include "display/MKS.h"
#include "display/VT.h"
#include "display/XInfo.h"
#include "display/svga/SVGAShared.h"
#include "display/vga/DVGA.h"
#include "display/vga/VGA.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

std::vector<bool> fullScreenCalls;

void
RecordFullScreen(bool on, void *)
{
   fullScreenCalls.push_back(on);
}

class FullScreenVGATest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      static bool signalsReady = Sig_Init();
      (void)signalsReady;
      ASSERT_TRUE(HostWindow_Reserve());
      const char *display = getenv("DISPLAY");
      savedDisplay = display != nullptr ? display : "";
      hadDisplay = display != nullptr;
      setenv("DISPLAY", ":0", 1); // a local display; no top shell, so headless
      DeviceTest::SetUp();
      FakeConsole_Install();
      FakeVGA_Install();
      fakeVGA->Fill(1);
      fakeConsole.vt[8].leds = KD_LED_NUM_LOCK_ONLY;
      fullScreenCalls.clear();
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      MKS_Exit();
      VGA_Exit();
      VT_Exit();
      XInfo_Exit();
      FakeVGA_Remove();
      VT_SetOps(nullptr);
      if (hadDisplay)
         setenv("DISPLAY", savedDisplay.c_str(), 1);
      else
         unsetenv("DISPLAY");
   }
   enum : uint8_t { KD_LED_NUM_LOCK_ONLY = 2 };

   // The program starts and powers on as far as full screen needs.
   void
   Start(bool expectPossible = true)
   {
      Config_SetString("ps2", "mouse.hostType");
      Config_SetString("/dev/null", "mouse.fileName");
      ASSERT_TRUE(XInfo_InitDisplay());
      ASSERT_TRUE(VT_Init());
      ASSERT_TRUE(XInfo_Init());
      ASSERT_TRUE(XInfo_PowerOn(vm));
      ASSERT_TRUE(MKS_Init());
      MKS_SetFullScreenCallback(RecordFullScreen, nullptr);
      ASSERT_TRUE(MKS_PowerOn(vm));
      ASSERT_TRUE(A20_PowerOn(vm));
      ASSERT_TRUE(Keyboard_PowerOn(vm));
      ASSERT_TRUE(VGA_Init());
      ASSERT_TRUE(VGA_PowerOn(vm));
      b = vm->vga->shared;
      svga = static_cast<SVGAShared *>(MKS_GetSVGAShared());
      ASSERT_NE(svga, nullptr);
      EXPECT_EQ(b->fullScreenPossible, expectPossible ? 1 : 0);
      b->displayLive = 1;
      svga->monitorReady = 1;
      vm->runState = VM_STATE_RUNNING; // as the monitor loop has it while the guest runs
      uint8_t *mem = GuestMemory();
      for (uint32_t i = 0; i < VGA_MEMORY_SIZE; i++)
         mem[i] = (uint8_t)(i * 7 + (i >> 16));
      for (int i = 0; i < 256; i++)
         for (int c = 0; c < 3; c++)
            b->pel[i][c] = (uint8_t)((i + c * 5) & 0x3F);
      b->latch = 0x11223344;
      hostRegs = fakeVGA->r;
      memcpy(hostPlanes, fakeVGA->planes, sizeof hostPlanes);
      TakeActions();
   }
   uint8_t *
   GuestMemory()
   {
      return reinterpret_cast<uint8_t *>((uintptr_t)b->memory);
   }
   // The fake adapter holds the guest's state as the block has it.
   void
   ExpectAdapterHoldsGuest()
   {
      const FakeVGARegs &r = fakeVGA->r;
      EXPECT_EQ(0, memcmp(r.at, b->at, sizeof r.at));
      EXPECT_EQ(0, memcmp(r.seq, b->seq, sizeof r.seq));
      EXPECT_EQ(0, memcmp(r.gr, b->gr, sizeof r.gr));
      EXPECT_EQ(0, memcmp(r.crtc, b->crtc, sizeof r.crtc));
      EXPECT_EQ(0, memcmp(r.dac, b->pel, sizeof r.dac));
      EXPECT_EQ(r.atIndex, b->atAddress | (b->atPELAccessDisable ? 0x20 : 0));
      EXPECT_EQ(r.seqIndex, b->seqAddress);
      EXPECT_EQ(r.grIndex, b->grAddress);
      EXPECT_EQ(r.crtcIndex, b->crtcAddress);
      EXPECT_EQ(r.mo, b->mo);
      EXPECT_EQ(r.pm, b->pm);
      EXPECT_EQ(r.ema, b->ema);
      EXPECT_EQ(r.eac, b->eac);
      EXPECT_EQ(fakeVGA->latch, b->latch);
      EXPECT_EQ(0, memcmp(fakeVGA->planes, GuestMemory(), VGA_MEMORY_SIZE));
   }
   // Every register and byte of the host's picture is back.  (The host's latch is not: the
   // first switch has not yet found how this adapter's latch reads.)
   void
   ExpectHostBack()
   {
      EXPECT_EQ(fakeVGA->r.Diff(hostRegs), "");
      EXPECT_EQ(0, memcmp(fakeVGA->planes, hostPlanes, sizeof hostPlanes));
   }
   // What the raw keyboard of the program's terminal delivers at the next fast poll.
   void
   Type(const std::string &bytes)
   {
      fakeConsole.vt[8].input += bytes;
      AdvanceReal(10000);
      RunPoll();
   }
   std::vector<uint8_t>
   GuestKeyBytes()
   {
      KbdQueue &q = vm->keyboard->keyboardQueue;
      std::vector<uint8_t> out;
      for (uint32_t i = 0; i < q.count; i++)
         out.push_back(q.data[(q.readPos + i) % KBD_QUEUE_SIZE]);
      return out;
   }

   VGAShared *b = nullptr;
   SVGAShared *svga = nullptr;
   FakeVGARegs hostRegs{};
   uint8_t hostPlanes[4][0x10000];
   std::string savedDisplay;
   bool hadDisplay = false;
};

TEST_F(FullScreenVGATest, EnterSwitchAwayAndBackThenLeaveGiveTheHostEverythingBack)
{
   Start();
   MKS_SetLeds(MKS_LED_CAPS);
   ASSERT_TRUE(MKS_FullScreenAvailable());
   ASSERT_TRUE(MKS_SetFullScreen(true, false));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN);
   EXPECT_EQ(b->fullScreenActive, 1);
   EXPECT_EQ(fakeConsole.active, 8) << "the program's own terminal is in front";
   const FakeTerminal &own = fakeConsole.vt[8];
   EXPECT_EQ(own.kdMode, KD_GRAPHICS);
   EXPECT_EQ(own.vtMode.mode, VT_PROCESS);
   EXPECT_EQ(own.kbMode, K_RAW);
   EXPECT_TRUE(own.termiosRaw);
   EXPECT_EQ(own.leds, MKS_LED_CAPS) << "the guest's LEDs show on the terminal";
   ExpectAdapterHoldsGuest();
   EXPECT_EQ(DVGA_LatchMethod(), 1);
   EXPECT_EQ(CountActions(MACTION_FULLSCREEN_OFF), 1) << "the VGA display-change action";
   EXPECT_EQ(fullScreenCalls, std::vector<bool>{true});

   // The guest switches to the 256-colour mode and draws: the monitor keeps that in the block
   // and VGA memory, and the next update ticks put it on the host adapter.
   b->seq[4] = 0x0E;
   b->crtc[0x14] = 0x40;
   b->crtc[0x17] = 0xA3;
   b->at[16] = 0x41;
   b->gr[5] = 0x40;
   for (uint32_t i = 0; i < VGA_MEMORY_SIZE; i += 4)
      GuestMemory()[i] = (uint8_t)(i >> 10);
   b->changedThisTick = 1;
   b->changeCount += 100;
   for (int tick = 0; tick < 4; tick++) {
      AdvanceReal(10000);
      RunPoll();
   }
   ExpectAdapterHoldsGuest();
   std::vector<uint8_t> drawn(GuestMemory(), GuestMemory() + VGA_MEMORY_SIZE);
   MKS_SetLeds(MKS_LED_NUM);
   EXPECT_EQ(own.leds, MKS_LED_NUM);

   // Control-Alt-F1 on the raw keyboard: the kernel asks us to release our terminal.
   Type("\x1d\x38\x3b");
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN)
      << "the release signal waits in the signal layer";
   EXPECT_EQ(fakeConsole.pendingSwitch, 1);
   Sig_DispatchDeferred();
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_EQ(fakeConsole.active, 1);
   EXPECT_EQ(fakeConsole.relDisp.back(), 1) << "release allowed";
   EXPECT_EQ(b->fullScreenActive, 0);
   ExpectHostBack();
   EXPECT_EQ(b->seq[4], 0x0E) << "the guest's new mode stays in the block";
   EXPECT_EQ(b->crtc[0x17], 0xA3);
   EXPECT_EQ(std::vector<uint8_t>(GuestMemory(), GuestMemory() + VGA_MEMORY_SIZE), drawn);
   EXPECT_EQ(own.leds, KD_LED_NUM_LOCK_ONLY) << "the terminal's own LEDs are back";

   // Alt-F8 from the text console: the acquire signal brings full screen back, through the
   // chain-4 path of the 256-colour mode.
   fakeConsole.UserSwitch(8);
   Sig_DispatchDeferred();
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN);
   EXPECT_EQ(fakeConsole.relDisp.back(), VT_ACKACQ);
   ExpectAdapterHoldsGuest();

   // Control-Alt-Escape leaves full screen; the Escape never reaches the guest.  What the guest
   // wrote just before is not lost to the save from the adapter.
   GuestMemory()[5] = 0x5A;
   b->changedThisTick = 1;
   Type("\x1d\x38\x01");
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_EQ(fakeConsole.active, 7) << "back on the X server's terminal";
   EXPECT_EQ(GuestMemory()[5], 0x5A);
   Type("\x81\x9d\xb8");
   for (uint8_t code : GuestKeyBytes()) {
      EXPECT_NE(code, 0x01) << "Escape's make (set 1)";
      EXPECT_NE(code, 0x76) << "Escape's make (set 2)";
   }
   ExpectHostBack();
   EXPECT_EQ(own.kdMode, KD_GRAPHICS);
   EXPECT_EQ(own.vtMode.mode, VT_PROCESS);
   EXPECT_EQ(own.kbMode, K_RAW);
   EXPECT_EQ(own.leds, KD_LED_NUM_LOCK_ONLY);
   EXPECT_EQ(fullScreenCalls, (std::vector<bool>{true, false, true, false}));
   EXPECT_EQ(CountActions(MACTION_FULLSCREEN_OFF), 3) << "after the first one";
}

TEST_F(FullScreenVGATest, HeldAndForcedSwitchesSuspendedAndReleasedMachines)
{
   Start();
   b->hold = 1;
   EXPECT_FALSE(MKS_SetFullScreen(true, false)) << "held: a switch that need not succeed fails";
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_TRUE(fakeVGA->writes.empty()) << "the host adapter was not touched";
   b->hold = 0;

   vm->runState = VM_STATE_SUSPENDED;
   EXPECT_FALSE(MKS_SetFullScreen(true, false));
   EXPECT_TRUE(fakeVGA->writes.empty());
   vm->runState = VM_STATE_RUNNING;

   ASSERT_TRUE(MKS_SetFullScreen(true, false));
   b->hold = 1;
   EXPECT_FALSE(MKS_SetFullScreen(false, false));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN);
   EXPECT_TRUE(MKS_SetFullScreen(false, true)) << "a leave that must succeed clears the flag";
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED_FORCED);
   EXPECT_EQ(b->hold, 0);
   ExpectHostBack();
   EXPECT_TRUE(MKS_SetFullScreen(true, false)) << "the next entry proceeds from state 6";
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN);

   // Released sections nest: the first entry leaves full screen, the last exit only counts.
   MKS_Release(true, false);
   MKS_Release(true, false);
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   ExpectHostBack();
   EXPECT_FALSE(MKS_SetFullScreen(true, false)) << "no entry while released";
   MKS_Release(false, false);
   EXPECT_FALSE(MKS_SetFullScreen(true, false));
   MKS_Release(false, false);
   EXPECT_TRUE(MKS_SetFullScreen(true, false));

   // Stopped from the shell: full screen ends and the terminal is a text console meanwhile.
   fakeConsole.stops = 0;
   raise(SIGTSTP);
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULL_SCREEN) << "deferred";
   Sig_DispatchDeferred();
   EXPECT_EQ(fakeConsole.stops, 1);
   EXPECT_EQ(fakeConsole.stoppedKdMode, KD_TEXT) << "a text console while stopped";
   EXPECT_EQ(fakeConsole.stoppedKbMode, K_XLATE);
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_EQ(fakeConsole.vt[8].kdMode, KD_GRAPHICS) << "graphics again after the stop";
   EXPECT_EQ(fakeConsole.vt[8].kbMode, K_RAW);
   EXPECT_FALSE(MKS_IsReleased());
   ExpectHostBack();
}

TEST_F(FullScreenVGATest, AnAcquireThatCannotBeServedSendsTheUserBackAfterASecond)
{
   Start();
   svga->reg[SVGA_REG_ENABLE] = 1; // the guest shows its SVGA adapter
   fakeConsole.UserSwitch(8);
   Sig_DispatchDeferred();
   EXPECT_EQ(fakeConsole.relDisp.back(), VT_ACKACQ);
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_TRUE(fakeVGA->writes.empty());
   AdvanceReal(990000);
   RunPoll();
   EXPECT_EQ(fakeConsole.active, 8);
   AdvanceReal(20000);
   RunPoll();
   Sig_DispatchDeferred(); // the kernel asks our terminal to let go, and it does
   EXPECT_EQ(fakeConsole.active, 7) << "home a second later";
   EXPECT_EQ(fakeConsole.relDisp.back(), 1);
}

TEST_F(FullScreenVGATest, TheGuestSwitchingToSVGALeavesFullScreenVGA)
{
   Start();
   ASSERT_TRUE(MKS_SetFullScreen(true, false));
   svga->reg[SVGA_REG_ENABLE] = 1;
   MonitorCall(MONCALL_MKS_ADAPTER_SWITCH, {});
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED) << "full-screen SVGA is not possible here";
   EXPECT_EQ(b->fullScreenActive, 0);
   EXPECT_EQ(fakeConsole.active, 7);
   ExpectHostBack();
}

TEST_F(FullScreenVGATest, APowerOffInFullScreenGivesTheHostItsPictureAndTerminalBack)
{
   Start();
   ASSERT_TRUE(MKS_SetFullScreen(true, false));
   PowerOff(); // the guest turned the machine off
   EXPECT_EQ(fakeConsole.active, 7);
   ExpectHostBack();
   EXPECT_EQ(MKS_GetState(), MKS_STATE_OFF);
}

TEST_F(FullScreenVGATest, SpeakerUsesTheSoundRequestThatHoldsUntilTurnedOff)
{
   Start();
   MKS_Beep(true, 1000, 1193);
   EXPECT_EQ(fakeConsole.tone, 1193);
   MKS_Beep(false, 0, 0);
   EXPECT_EQ(fakeConsole.tone, 0);
   EXPECT_EQ(fakeConsole.mkTones, 0) << "a tone request of no length would be silent";
}

TEST_F(FullScreenVGATest, ARefusedConsoleSwitchIsAMessageAndTheWindowGoesOn)
{
   Start();
   fakeConsole.activateFails = true;
   posts.clear();
   EXPECT_FALSE(MKS_SetFullScreen(true, false));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_TRUE(fakeVGA->writes.empty());
   ASSERT_FALSE(posts.empty());
   EXPECT_NE(posts.back().text.find("Failed to switch to full-screen VGA mode."),
             std::string::npos);
}

struct MissingFacility {
   const char *what;
   void (*arrange)();
   const char *postedAtStart;   // null: nothing said at start or power-on
   const char *reasonWhenAsked; // what the Full Screen command is told
};

TEST_F(FullScreenVGATest, WithoutAFacilityFullScreenStaysOffAndTheMachineRuns)
{
   const MissingFacility cases[] = {
      {"console", [] { fakeConsole.consoleOpens = false; },
       "Virtual terminal initialization failed", "Could not allocate virtual terminal"},
      {"ports", [] { fakeVGA->portAccess = false; },
       "Cannot get access to the VGA adapter's I/O ports", "Full-screen VGA initialization failed"},
      {"memory", [] { fakeVGA->memOpens = false; }, "Cannot open /dev/mem",
       "Full-screen VGA initialization failed"},
      {"no terminal under the X server", [] { fakeConsole.serverVT = -1; }, nullptr,
       "Could not allocate virtual terminal"},
      {"remote display", [] { setenv("DISPLAY", "elsewhere:0", 1); }, nullptr,
       "X display is not local"},
   };
   for (const MissingFacility &c : cases) {
      SCOPED_TRACE(c.what);
      if (&c != &cases[0]) {
         TearDown();
         SetUp();
      }
      c.arrange();
      posts.clear();
      Start(false);
      std::string said;
      for (const PostedMsg &m : posts)
         said += m.text;
      if (c.postedAtStart != nullptr) {
         EXPECT_NE(said.find(c.postedAtStart), std::string::npos) << said;
      } else {
         EXPECT_EQ(said, "");
         EXPECT_FALSE(fakeConsole.consoleOpened);
         for (int n = 1; n <= FAKE_VT_COUNT; n++)
            EXPECT_FALSE(fakeConsole.vt[n].opened) << n;
      }
      Msg_Reset();
      EXPECT_FALSE(MKS_FullScreenAvailable());
      EXPECT_NE(std::string(Msg_GetPending()).find(c.reasonWhenAsked), std::string::npos)
         << Msg_GetPending();
      Msg_Reset();
      EXPECT_FALSE(MKS_SetFullScreen(true, false));
      EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
      EXPECT_TRUE(fakeVGA->writes.empty());
   }
}

} // namespace
