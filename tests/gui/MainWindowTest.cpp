// ostrel's main window and message dialogs on a real X server: the
// program is started as a user starts it, driven with XTEST, and its
// windows are read back from the server.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "XSession.h"

namespace {

// No floppy drive: this host has none, and its connect error would add a dialog.
const char kConfig[] = "config.version = \"1\"\nguestOS = \"linux\"\nfloppy0.present = \"FALSE\"\n";
const char kSerialFile[] = "serial0.present = TRUE\nserial0.fileType = \"file\"\n"
                           "serial0.fileName = \"serial.out\"\n";
const char kOldSerial[] = "old contents\n";
const char kRunning[] = "changing state 0 from 1871 to 1872";

class GuiTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      if (!x.Started()) {
         GTEST_SKIP() << "Xvfb is not installed or did not start";
      }
   }

   // Hints would add dialogs of their own to every power-on.
   void
   Start(std::vector<std::string> args, const std::string &input = "")
   {
      args.insert(args.begin(), {"-s", "hints.hideAll=TRUE"});
      run->Start(x.Name(), args, input);
   }

   Window
   WaitWindow(const std::string &prefix, std::string *name = nullptr, double s = 30)
   {
      Window w = None;
      WaitFor([&] { return (w = FindWindow(x.Dpy(), prefix, name)) != None || !run->Running(); },
              s);
      return w;
   }

   bool
   WaitLog(const std::string &text, double s = 60)
   {
      return WaitFor([&] { return run->Log().find(text) != std::string::npos; }, s);
   }

   // What a window manager sends when the user closes the window.
   void
   CloseFromWindowManager(Window w)
   {
      XEvent ev = {};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = XInternAtom(x.Dpy(), "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)XInternAtom(x.Dpy(), "WM_DELETE_WINDOW", False);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(x.Dpy(), w, False, NoEventMask, &ev);
      XFlush(x.Dpy());
   }

   std::string
   Report()
   {
      return "stderr:\n" + run->Err() + "\nlog tail:\n" + LogTail();
   }

   std::string
   LogTail()
   {
      std::string log = run->Log();
      return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
   }

   XServer x;
   std::unique_ptr<ProgramRun> run = std::make_unique<ProgramRun>();
};


/* The window a user gets: product and configuration in the title, the
 * default size, the white picture view in the middle, no complaint of
 * the toolkit; closing it from the window manager ends the program in
 * order. */
TEST_F(GuiTest, MainWindowOpensAndClosesLikeFileExit)
{
   run->Write("vm.cfg", kConfig);
   Start({"vm.cfg"});
   std::string title;
   Window main = WaitWindow("Ostrel", &title);
   ASSERT_NE(main, (Window)None) << Report();
   EXPECT_EQ(title, "Ostrel: vm.cfg");
   Geometry g = RootGeometry(x.Dpy(), main);
   EXPECT_EQ(g.width, 770u);

   unsigned w, h;
   std::vector<uint32_t> px;
   // The idle picture view: white, framed by the window's grey.
   ASSERT_TRUE(WaitFor(
      [&] {
         px = Screenshot(x.Dpy(), main, &w, &h);
         return w == 770 && px[(size_t)(h - 60) * w + w - 60] == 0xffffff;
      },
      10))
      << Report();
   EXPECT_NE(px[(size_t)(h - 5) * w + w - 5], 0xffffffu); // the status bar
   EXPECT_EQ(px[(size_t)(h / 2) * w + w - 2], px[(size_t)(h - 5) * w + w - 5]);

   CloseFromWindowManager(main);
   int status = 0;
   ASSERT_TRUE(run->Wait(20, &status)) << Report();
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   EXPECT_NE(run->Log().find("Clean exit."), std::string::npos) << Report();
   // The fonts and actions the resources name all exist: the toolkit warns of none.
   EXPECT_EQ(run->Err(), "");
}


/* A question raised while powering on shows in the window and holds the
 * power-on; the button the user clicks is the answer the serial port acts
 * on.  Cancel leaves the port disconnected, which the error dialog says
 * before the machine runs. */
TEST_F(GuiTest, QuestionAnswerReachesTheAskingDevice)
{
   struct Case {
      int button;
      const char *serialAfter; // the backing file once the answer acted
      bool errorDialog;
   };
   const Case cases[] = {
      {0, "", false},         // overwrite it
      {1, kOldSerial, false}, // append to it
      {2, kOldSerial, true},  // cancel
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("button " + std::to_string(c.button));
      run = std::make_unique<ProgramRun>();
      run->Write("vm.cfg", std::string(kConfig) + kSerialFile);
      run->Write("serial.out", kOldSerial);
      Start({"-x", "vm.cfg"});
      std::string title;
      Window q = WaitWindow("Ostrel Question", &title);
      ASSERT_NE(q, (Window)None) << Report();
      EXPECT_EQ(title, "Ostrel Question (vm)");
      std::vector<std::pair<int, int>> buttons;
      ASSERT_TRUE(WaitFor([&] { return (buttons = DialogButtons(x.Dpy(), q)).size() == 3; }, 10))
         << buttons.size() << " buttons found";
      EXPECT_EQ(run->Log().find(kRunning), std::string::npos);
      ClickAt(x.Dpy(), buttons[c.button].first, buttons[c.button].second);
      if (c.errorDialog) {
         Window e = WaitWindow("Ostrel Error", &title);
         ASSERT_NE(e, (Window)None) << Report();
         EXPECT_EQ(title, "Ostrel Error (vm)");
         EXPECT_EQ(run->Log().find(kRunning), std::string::npos);
         std::vector<std::pair<int, int>> ok;
         ASSERT_TRUE(WaitFor([&] { return (ok = DialogButtons(x.Dpy(), e)).size() == 1; }, 10));
         ClickAt(x.Dpy(), ok[0].first, ok[0].second);
         EXPECT_NE(run->Log().find("Failed to create serial file serial.out: File exists"),
                   std::string::npos);
      }
      EXPECT_TRUE(WaitLog(kRunning)) << Report();
      EXPECT_EQ(run->Read("serial.out"), c.serialAfter);
      EXPECT_TRUE(run->Running()) << Report();
   }
}


/* A hint of the running machine (the guest halts: it has no disk) shows
 * with OK alone; ticking "Don't ever show this hint again" before OK
 * stores the hint's preference as FALSE. */
TEST_F(GuiTest, HintTickedAwayIsStoredInThePreferences)
{
   run->Write("vm.cfg", kConfig);
   // Hints are on here; the processor's hint and the full-screen SVGA one depend on the
   // host and its X server, so they are off.
   run->Start(x.Name(), {"-s", "hint.cpuid.unknownfeature=FALSE", "-s",
                         "hint.svgax.noDGAnotXFree86=FALSE", "-x", "vm.cfg"});
   std::string title;
   Window hint = WaitWindow("Ostrel Hint", &title, 60);
   ASSERT_NE(hint, (Window)None) << Report();
   EXPECT_EQ(title, "Ostrel Hint (vm)");
   EXPECT_NE(run->Log().find("Msg_Hint hint.halt (shown)"), std::string::npos) << Report();
   std::vector<std::pair<int, int>> buttons;
   ASSERT_TRUE(WaitFor([&] { return (buttons = DialogButtons(x.Dpy(), hint)).size() == 1; }, 10))
      << buttons.size() << " buttons found";
   // The check box sits at the left end of the button row.
   Geometry g = RootGeometry(x.Dpy(), hint);
   ClickAt(x.Dpy(), g.x + 24, buttons[0].second);
   ClickAt(x.Dpy(), buttons[0].first, buttons[0].second);
   ASSERT_TRUE(WaitFor([&] { return FindWindow(x.Dpy(), "Ostrel Hint") == None; }, 10));
   EXPECT_TRUE(WaitFor(
      [&] {
         return run->Read(".ostrel/preferences").find("hint.halt = FALSE") != std::string::npos;
      },
      10))
      << run->Read(".ostrel/preferences");
}


/* gui.shellmsg keeps questions on the terminal with the window up. */
TEST_F(GuiTest, ShellMessagesStayOnTheTerminal)
{
   run->Write("vm.cfg", std::string(kConfig) + kSerialFile);
   run->Write("serial.out", kOldSerial);
   Start({"-s", "gui.shellmsg=TRUE", "-x", "vm.cfg"}, "1\n");
   ASSERT_TRUE(WaitLog(kRunning)) << Report();
   EXPECT_NE(FindWindow(x.Dpy(), "Ostrel: vm.cfg"), (Window)None);
   EXPECT_EQ(FindWindow(x.Dpy(), "Ostrel Question"), (Window)None);
   std::string err = run->Err();
   EXPECT_NE(err.find("Ostrel question:\n\nSerial port backing file serial.out exists.\n"),
             std::string::npos)
      << err;
   EXPECT_NE(err.find("1) append to it"), std::string::npos) << err;
   EXPECT_EQ(run->Read("serial.out"), kOldSerial);
}


/* The X server ends under a running machine: a message, the machine
 * powered off in order, no crash. */
TEST_F(GuiTest, DisplayThatGoesAwayEndsInOrder)
{
   run->Write("vm.cfg", kConfig);
   Start({"-x", "vm.cfg"});
   ASSERT_TRUE(WaitLog(kRunning)) << Report();
   x.Kill();
   int status = 0;
   ASSERT_TRUE(run->Wait(30, &status)) << Report();
   EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
   EXPECT_NE(run->Err().find("The connection to the X display"), std::string::npos) << Report();
   std::string log = run->Log();
   EXPECT_NE(log.find("MainPowerOff-- Shutdown complete"), std::string::npos) << Report();
   EXPECT_NE(log.find("Clean exit."), std::string::npos) << Report();
}


/* A window squeezed to one pixel and back keeps the program and its
 * window working; autofit then sizes it to the screen shown, which with
 * no guest screen yet counts as 760 by 500 (plus the view's shadow and
 * the window's margins). */
TEST_F(GuiTest, WindowResizedToOnePixelAndBack)
{
   run->Write("vm.cfg", kConfig);
   Start({"-x", "vm.cfg"});
   Window main = WaitWindow("Ostrel: vm.cfg");
   ASSERT_NE(main, (Window)None) << Report();
   ASSERT_TRUE(WaitLog(kRunning)) << Report();
   XResizeWindow(x.Dpy(), main, 1, 1);
   XSync(x.Dpy(), False);
   // With autofit on the program may size the window back to its screen.
   EXPECT_FALSE(WaitFor([&] { return !run->Running(); }, 2)) << Report();
   XResizeWindow(x.Dpy(), main, 770, 571);
   XSync(x.Dpy(), False);
   unsigned w = 0, h = 0;
   // The window comes back usable; its size may follow the guest's screen.
   ASSERT_TRUE(WaitFor(
      [&] {
         std::vector<uint32_t> px = Screenshot(x.Dpy(), main, &w, &h);
         return w >= 720 && h >= 400;
      },
      5))
      << w << "x" << h;
   EXPECT_TRUE(run->Running()) << Report();
   EXPECT_NE(FindWindow(x.Dpy(), "Ostrel: vm.cfg"), (Window)None);
}


/* On a host where full screen cannot start (Xvfb runs on no virtual
 * terminal, and there is no direct video), choosing View > Full Screen
 * tells the user why, and the machine goes on in its window. */
TEST_F(GuiTest, FullScreenWhereItCannotStartSaysWhyAndTheMachineGoesOn)
{
   const int menuY = 12;
   run->Write("vm.cfg", kConfig);
   Start({"-x", "vm.cfg"});
   ASSERT_TRUE(WaitLog(kRunning)) << Report();
   Window main = WaitWindow("Ostrel: vm.cfg");
   ASSERT_NE(main, (Window)None);
   Geometry g = RootGeometry(x.Dpy(), main);
   // The View pulldown: six entries, Full Screen first.
   Window view = None;
   for (int cascadeX = 200; cascadeX < 320 && view == None; cascadeX += 20) {
      ClickAt(x.Dpy(), g.x + cascadeX, g.y + menuY);
      WaitFor(
         [&] {
            view = FindTopLevel(x.Dpy(), [&](Window w, const XWindowAttributes &a) {
               char *name = nullptr;
               bool named = XFetchName(x.Dpy(), w, &name) && name != nullptr;
               if (name != nullptr)
                  XFree(name);
               return a.override_redirect && !named && a.height > 100 && a.height < 200;
            });
            return view != None;
         },
         2);
      if (view == None)
         PressKey(x.Dpy(), "Escape");
   }
   ASSERT_NE(view, (Window)None) << "no View pulldown";
   Geometry m = RootGeometry(x.Dpy(), view);
   ClickAt(x.Dpy(), m.x + (int)m.width / 2, m.y + 12);
   Window e = WaitWindow("Ostrel Error");
   ASSERT_NE(e, (Window)None) << Report();
   EXPECT_NE(run->Log().find("Can't switch to full-screen mode"), std::string::npos) << Report();
   std::vector<std::pair<int, int>> ok;
   ASSERT_TRUE(WaitFor([&] { return (ok = DialogButtons(x.Dpy(), e)).size() == 1; }, 10));
   ClickAt(x.Dpy(), ok[0].first, ok[0].second);
   EXPECT_TRUE(WaitFor([&] { return FindWindow(x.Dpy(), "Ostrel Error") == None; }, 10));
   EXPECT_TRUE(run->Running()) << Report();
   EXPECT_NE(FindWindow(x.Dpy(), "Ostrel: vm.cfg"), (Window)None);
}


/* Devices > serial0 > Disconnect and Connect reach the port: the entry is
 * relabelled, and connecting again makes the file back end ask about the
 * file its first connection wrote. */
TEST_F(GuiTest, DevicesMenuDisconnectsAndConnectsTheSerialPort)
{
   const int devicesX = 180, menuY = 12, firstEntryX = 240, firstEntryY = 36;
   run->Write("vm.cfg", std::string(kConfig) + kSerialFile);
   Start({"-x", "vm.cfg"});
   ASSERT_TRUE(WaitLog(kRunning)) << Report();
   ASSERT_TRUE(WaitLog("GUI: serial0 -> ")) << Report();
   Window main = WaitWindow("Ostrel: vm.cfg");
   ASSERT_NE(main, (Window)None);

   auto chooseAction = [&] {
      ASSERT_TRUE(ChooseDeviceAction(x.Dpy(), main, devicesX, menuY, firstEntryX, firstEntryY))
         << "the Devices entry posted no actions";
   };
   chooseAction(); // Disconnect
   ASSERT_TRUE(WaitLog("GUI: serial0 (not connected)", 30)) << Report();

   chooseAction(); // Connect: serial.out is there now
   Window q = WaitWindow("Ostrel Question", nullptr, 30);
   ASSERT_NE(q, (Window)None) << Report();
   std::vector<std::pair<int, int>> buttons;
   ASSERT_TRUE(WaitFor([&] { return (buttons = DialogButtons(x.Dpy(), q)).size() == 3; }, 10));
   ClickAt(x.Dpy(), buttons[1].first, buttons[1].second); // append
   EXPECT_TRUE(WaitFor(
      [&] {
         std::string log = run->Log();
         size_t first = log.find("GUI: serial0 -> ");
         return first != std::string::npos &&
                log.find("GUI: serial0 -> ", log.find("(not connected)")) != std::string::npos;
      },
      30))
      << Report();
   EXPECT_TRUE(run->Running()) << Report();
}

} // namespace
