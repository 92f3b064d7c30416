// The real program on a private Xvfb, driven through its menus with XTEST
// as a user drives it: the end-to-end guest's configuration is opened with
// File > Open..., powered on with Power > Power On, suspended to disk with
// Power > Suspend VM while it writes its disk, and the program is left
// with File > Exit.  Started again, the suspended machine is in File >
// Instant Restore; choosing it resumes the guest, which finishes its disk
// check with PASS.  The CD-ROM drive is disconnected and connected from the
// Devices menu, and a guest sees it go and come back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <X11/Xutil.h>

#include "XSession.h"

namespace {

// Where the menus put their entries, from the main window's top-left
// corner: the fallback resources fix the fonts, so these hold on any
// Xvfb.  Each pulldown opens under its cascade, one entry every 22
// pixels, separators taking 2 more.
struct Point {
   int x, y;
};
constexpr Point kFileMenu = {19, 12};
constexpr Point kPowerMenu = {64, 12};
constexpr Point kFileOpen = {28, 80};
constexpr Point kFileInstantRestore = {50, 126};
constexpr Point kInstantRestoreFirst = {160, 132};
constexpr Point kFileExit = {20, 196};
constexpr Point kPowerOn = {70, 36};
constexpr Point kPowerSuspend = {80, 82};
constexpr Point kDevicesMenu = {180, 12};
// The Selection field of the file dialog, from the dialog's corner.
constexpr Point kFileDialogSelection = {200, 358};

// The saved-state slot reaches "suspend file" once the file is complete.
const char kSuspended[] = " to 1875\n";


/* The mapped top-level window of that resource name ("newvm": the
 * new-machine chooser, whose title is the main window's). */
Window
WindowOfClass(Display *dpy, const char *resName)
{
   return FindTopLevel(dpy, [dpy, resName](Window w, const XWindowAttributes &) {
      XClassHint hint = {};
      bool match = false;
      if (XGetClassHint(dpy, w, &hint)) {
         match = hint.res_name != nullptr && strcmp(hint.res_name, resName) == 0;
         XFree(hint.res_name);
         XFree(hint.res_class);
      }
      return match;
   });
}


class MenuSuspendTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      if (!x.Started()) {
         GTEST_SKIP() << "Xvfb is not installed or did not start";
      }
   }

   // The machine of the end-to-end guest booting bootDisk; false: no guest.
   bool
   Prepare(const std::string &bootDisk)
   {
      std::string guest = OSTREL_E2E_GUEST;
      if (access((guest + "/" + bootDisk).c_str(), R_OK) != 0) {
         return false;
      }
      std::string cmd = "cp '" + guest + "/" + bootDisk + "' '" + run.Path("boot.dsk") +
                        "' && cp '" + guest + "/data.dsk' '" + run.Path("data.dsk") + "' && '" +
                        OSTREL_SOURCE_DIR "/scripts/e2e/write-config.sh' '" + run.Path("e2e.cfg") +
                        "' '" + run.Path("boot.dsk") + "' '" + run.Path("data.dsk") + "' '" +
                        guest + "/e2e.iso' '" + run.Path("serial.log") + "'";
      return system(cmd.c_str()) == 0;
   }

   void
   Click(Window main, Point p)
   {
      Geometry g = RootGeometry(x.Dpy(), main);
      ClickAt(x.Dpy(), g.x + p.x, g.y + p.y);
      usleep(400000); // the pulldown or dialog maps
   }

   void
   Menu(Window main, Point cascade, Point entry)
   {
      Click(main, cascade);
      Click(main, entry);
   }

   bool
   WaitSerial(const std::string &text, double s)
   {
      return WaitFor(
                [&] {
                   return ReadFile(run.Path("serial.log")).find(text) != std::string::npos ||
                          !run.Running();
                },
                s) &&
             ReadFile(run.Path("serial.log")).find(text) != std::string::npos;
   }

   // Started without a configuration, the program offers the new-machine
   // chooser first; Cancel leaves the main window without one.
   Window
   StartAndCancelChooser()
   {
      run.Start(x.Name(), {"-s", "hints.hideAll=TRUE"});
      Window chooser = None;
      EXPECT_TRUE(WaitFor([&] { return (chooser = WindowOfClass(x.Dpy(), "newvm")) != None; }, 30))
         << Report();
      std::vector<std::pair<int, int>> buttons;
      EXPECT_TRUE(
         WaitFor([&] { return (buttons = DialogButtons(x.Dpy(), chooser)).size() == 3; }, 10))
         << buttons.size();
      if (buttons.size() != 3) {
         return None;
      }
      ClickAt(x.Dpy(), buttons[2].first, buttons[2].second); // OK, Exit, Cancel
      EXPECT_TRUE(WaitFor([&] { return WindowOfClass(x.Dpy(), "newvm") == None; }, 10));
      return FindWindow(x.Dpy(), "Ostrel");
   }

   // File > Open... of the machine's configuration, its name typed into the dialog.
   void
   OpenFromFileMenu(Window main)
   {
      Click(main, kFileMenu);
      Click(main, kFileOpen);
      Window open = None;
      ASSERT_TRUE(WaitFor([&] { return (open = FindWindow(x.Dpy(), "Open...")) != None; }, 10))
         << Report();
      Geometry dg = RootGeometry(x.Dpy(), open);
      // The dialog starts in the working directory; the name completes the path.
      ClickAt(x.Dpy(), dg.x + kFileDialogSelection.x, dg.y + kFileDialogSelection.y);
      for (const char *key : {"e", "2", "e", "period", "c", "f", "g", "Return"}) {
         PressKey(x.Dpy(), key);
      }
      std::string title;
      std::string config = run.Path("e2e.cfg");
      ASSERT_TRUE(WaitFor(
         [&] {
            FindWindow(x.Dpy(), "Ostrel", &title);
            return title == "Ostrel: " + config;
         },
         10))
         << title << "\n"
         << Report();
   }

   // Devices > the entry at row > its Connect or Disconnect item.
   void
   DeviceAction(Window main, int row)
   {
      ASSERT_TRUE(ChooseDeviceAction(x.Dpy(), main, kDevicesMenu.x, kDevicesMenu.y,
                                     kDevicesMenu.x + 60, 36 + 22 * row))
         << "the Devices entry posted no actions";
   }

   std::string
   Report()
   {
      std::string log = run.Log();
      std::string serial = ReadFile(run.Path("serial.log"));
      return "stderr:\n" + run.Err() + "\nlog tail:\n" +
             (log.size() > 3000 ? log.substr(log.size() - 3000) : log) + "\nserial tail:\n" +
             (serial.size() > 1500 ? serial.substr(serial.size() - 1500) : serial);
   }

   XServer x;
   ProgramRun run;
};


TEST_F(MenuSuspendTest, SuspendFromTheMenuAndResumeFromInstantRestore)
{
   if (!Prepare("boot-suspend.dsk")) {
      GTEST_SKIP() << "no end-to-end guest in " << OSTREL_E2E_GUEST;
   }
   // ---- first run: open, power on, suspend, exit ----------------------------
   Window main = StartAndCancelChooser();
   ASSERT_NE(main, (Window)None) << Report();

   ASSERT_NO_FATAL_FAILURE(OpenFromFileMenu(main));
   std::string config = run.Path("e2e.cfg");

   Menu(main, kPowerMenu, kPowerOn);
   ASSERT_TRUE(WaitSerial("E2E tick 3", 300)) << Report();
   ASSERT_EQ(ReadFile(run.Path("serial.log")).find("E2E suspend PASS"), std::string::npos);

   Menu(main, kPowerMenu, kPowerSuspend);
   if (getenv("MENU_TEST_SHOT") != nullptr) {
      unsigned w, h;
      std::vector<uint32_t> px = Screenshot(x.Dpy(), DefaultRootWindow(x.Dpy()), &w, &h);
      SavePPM(getenv("MENU_TEST_SHOT"), px, w, h);
   }
   ASSERT_TRUE(WaitFor([&] { return run.Log().find(kSuspended) != std::string::npos; }, 120))
      << Report();
   struct stat st;
   ASSERT_EQ(stat(run.Path("e2e.std").c_str(), &st), 0) << "no suspend file";
   // The list of suspended machines is written once the state has changed.
   EXPECT_TRUE(WaitFor(
      [&] {
         return ReadFile(run.Path(".ostrel/preferences"))
                   .find("mru.suspended = \"" + config + ":") != std::string::npos;
      },
      30))
      << ReadFile(run.Path(".ostrel/preferences"));
   EXPECT_TRUE(run.Running()) << "the program ended with the suspend";

   Menu(main, kFileMenu, kFileExit);
   int status = 0;
   ASSERT_TRUE(run.Wait(30, &status)) << Report();
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   std::string firstSerial = ReadFile(run.Path("serial.log"));
   // The serial port's file back end wants a file of its own.
   ASSERT_EQ(rename(run.Path("serial.log").c_str(), run.Path("serial-first.log").c_str()), 0);

   // ---- second run: resume from the recently used list ---------------------
   main = StartAndCancelChooser();
   ASSERT_NE(main, (Window)None) << Report();
   Click(main, kFileMenu);
   Click(main, kFileInstantRestore);
   Click(main, kInstantRestoreFirst);
   ASSERT_TRUE(WaitSerial("E2E suspend PASS", 300)) << Report();
   std::string serial = ReadFile(run.Path("serial.log"));
   EXPECT_EQ(serial.find("E2E suspend START"), std::string::npos) << "the guest booted afresh";
   EXPECT_NE(serial.find("E2E tick"), std::string::npos);
   EXPECT_NE(run.Log().find("Resuming VM from"), std::string::npos) << Report();
   EXPECT_NE(firstSerial.find("E2E suspend START"), std::string::npos);
   run.Stop();
}


/* Devices > ide1:0 > Disconnect and Connect reach the CD-ROM drive of the
 * running machine: the drive gives its image up and takes it again, and
 * the entry follows. */
TEST_F(MenuSuspendTest, TheCdromDisconnectsAndConnectsFromTheDevicesMenu)
{
   if (!Prepare("boot-dma.dsk")) {
      GTEST_SKIP() << "no end-to-end guest in " << OSTREL_E2E_GUEST;
   }
   const std::string connected = "GUI: ide1:0 -> ";
   const std::string disconnected = "GUI: ide1:0 (not connected)";
   run.Start(x.Name(), {"-x", "-s", "hints.hideAll=TRUE", run.Path("e2e.cfg")});
   ASSERT_TRUE(WaitFor([&] { return run.Log().find(connected) != std::string::npos; }, 60))
      << Report();
   Window main = None;
   ASSERT_TRUE(WaitFor([&] { return (main = FindWindow(x.Dpy(), "Ostrel: ")) != None; }, 10));

   // The drives come first in the menu, in the order the machine adds them.
   const int row = 0;
   DeviceAction(main, row);
   ASSERT_TRUE(WaitFor([&] { return run.Log().find(disconnected) != std::string::npos; }, 10))
      << Report();
   DeviceAction(main, row);
   EXPECT_TRUE(WaitFor(
      [&] {
         std::string log = run.Log();
         return log.find(connected, log.find(disconnected)) != std::string::npos;
      },
      10))
      << Report();
   EXPECT_EQ(run.Log().find("Failed to connect device ide1:0"), std::string::npos) << Report();
   EXPECT_TRUE(run.Running()) << Report();
   run.Stop();
}


/* The guest of the cdchange boot reads the CD, then sees it go when the
 * user disconnects the drive from Devices > ide1:0 and come back when the
 * user connects it: each change reaches the guest's kernel through its
 * polls of the drive's media events, and the CD's file reads back the
 * same afterwards. */
TEST_F(MenuSuspendTest, TheGuestSeesTheCdromGoAndComeBackFromTheDevicesMenu)
{
   if (!Prepare("boot-cdchange.dsk")) {
      GTEST_SKIP() << "no end-to-end guest in " << OSTREL_E2E_GUEST;
   }
   Window main = StartAndCancelChooser();
   ASSERT_NE(main, (Window)None) << Report();
   ASSERT_NO_FATAL_FAILURE(OpenFromFileMenu(main));
   Menu(main, kPowerMenu, kPowerOn);

   // The guest's own verdict ends every wait early.
   auto guestSays = [&](const std::string &text, double s) {
      WaitFor(
         [&] {
            std::string serial = ReadFile(run.Path("serial.log"));
            return serial.find(text) != std::string::npos ||
                   serial.find("E2E cdchange FAIL") != std::string::npos || !run.Running();
         },
         s);
      return ReadFile(run.Path("serial.log")).find(text) != std::string::npos;
   };
   const int row = 0; // the CD-ROM drive comes first in the menu
   ASSERT_TRUE(guestSays("E2E cdchange READY", 300)) << Report();
   DeviceAction(main, row);
   ASSERT_TRUE(WaitFor(
      [&] { return run.Log().find("GUI: ide1:0 (not connected)") != std::string::npos; }, 10))
      << Report();
   ASSERT_TRUE(guestSays("E2E cdchange NOMEDIUM", 120)) << Report();
   DeviceAction(main, row);
   ASSERT_TRUE(guestSays("E2E cdchange PASS", 180)) << Report();

   std::string serial = ReadFile(run.Path("serial.log"));
   EXPECT_NE(serial.find("E2E cdchange event of the disconnection"), std::string::npos);
   EXPECT_NE(serial.find("E2E cdchange event of the connection"), std::string::npos);
   EXPECT_NE(serial.find("E2E cdchange read after"), std::string::npos);
   EXPECT_EQ(run.Log().find("Failed to connect device ide1:0"), std::string::npos) << Report();
   run.Stop();
}

} // namespace
