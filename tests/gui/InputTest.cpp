// Keyboard and pointer grabs of the real program on a private X server:
// a click in the machine's window grabs, Control-Alt-Escape releases, the
// server's auto-repeat, modifier map and the grab lock are as before after
// a release and after a crash during a grab, and two machines on one
// display never hold the grab at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "XSession.h"

namespace {

const char kConfig[] = "config.version = \"1\"\nguestOS = \"linux\"\nfloppy0.present = \"FALSE\"\n";
const char kRunning[] = "changing state 0 from 1871 to 1872";

// What a grab may change on the server, as a user would compare it.
struct ServerState {
   int autoRepeat = -1;
   std::vector<KeyCode> modmap;
   int maxKeys = 0;
   bool
   operator==(const ServerState &o) const
   {
      return autoRepeat == o.autoRepeat && modmap == o.modmap && maxKeys == o.maxKeys;
   }
};

ServerState
ReadServer(Display *d)
{
   ServerState s;
   XKeyboardState ks;
   XGetKeyboardControl(d, &ks);
   s.autoRepeat = ks.global_auto_repeat;
   XModifierKeymap *m = XGetModifierMapping(d);
   s.maxKeys = m->max_keypermod;
   s.modmap.assign(m->modifiermap, m->modifiermap + 8 * m->max_keypermod);
   XFreeModifiermap(m);
   return s;
}

bool
ModmapEmpty(const ServerState &s)
{
   for (KeyCode k : s.modmap) {
      if (k != 0)
         return false;
   }
   return true;
}

// The grab lock shared by the machines on the display: -1 when absent.
long
LockValue(Display *d)
{
   Atom lock = XInternAtom(d, "_OSTREL_LOCK_0", False);
   Atom type;
   int format;
   unsigned long n, left;
   unsigned char *data = nullptr;
   long v = -1;
   if (XGetWindowProperty(d, DefaultRootWindow(d), lock, 0, 1, False, XA_CARDINAL, &type, &format,
                          &n, &left, &data) == Success &&
       data != nullptr && n == 1) {
      v = *reinterpret_cast<long *>(data);
   }
   if (data != nullptr)
      XFree(data);
   return v;
}

// TRUE when another client holds the keyboard.
bool
KeyboardTaken(Display *d)
{
   int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
   if (r == GrabSuccess)
      XUngrabKeyboard(d, CurrentTime);
   XSync(d, False);
   return r == AlreadyGrabbed;
}

std::vector<KeyCode>
PressKeys(Display *d, std::initializer_list<const char *> down)
{
   std::vector<KeyCode> codes;
   for (const char *k : down) {
      codes.push_back(XKeysymToKeycode(d, XStringToKeysym(k)));
      XTestFakeKeyEvent(d, codes.back(), True, 0);
      XSync(d, False);
   }
   return codes;
}

void
ReleaseKeys(Display *d, const std::vector<KeyCode> &codes)
{
   for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      XTestFakeKeyEvent(d, *it, False, 0);
      XSync(d, False);
   }
}

void
Keys(Display *d, std::initializer_list<const char *> down)
{
   ReleaseKeys(d, PressKeys(d, down));
}

bool
AnyKeyDown(Display *d)
{
   char keys[32];
   XQueryKeymap(d, keys);
   return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
}

class InputTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      if (!x.Started())
         GTEST_SKIP() << "Xvfb is not installed or did not start";
      before = ReadServer(x.Dpy());
   }
   // A diskless machine: the firmware's text screen in a 720 x 400 VM window.
   Window
   StartMachine(ProgramRun &run, const std::vector<std::string> &extra = {})
   {
      run.Write("vm.cfg", kConfig);
      std::vector<std::string> args = {"-s", "hints.hideAll=TRUE"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {"-x", "vm.cfg"});
      run.Start(x.Name(), args);
      EXPECT_TRUE(WaitFor([&] { return run.Log().find(kRunning) != std::string::npos; }, 60))
         << run.Err();
      Window main = None, vm = None;
      WaitFor(
         [&] {
            main = FindWindow(x.Dpy(), "Ostrel: vm.cfg");
            return main != None && (vm = FindSizedWindow(x.Dpy(), main, 720, 400)) != None;
         },
         30);
      return vm;
   }
   void
   ClickIn(Window w, int dx = 100, int dy = 100)
   {
      Geometry g = RootGeometry(x.Dpy(), w);
      ClickAt(x.Dpy(), g.x + dx, g.y + dy);
   }
   bool
   Grabbed()
   {
      return LockValue(x.Dpy()) == 1 && KeyboardTaken(x.Dpy());
   }
   // The grab has taken hold, empty modifier map included: keys now reach the machine.
   bool
   GrabHeld()
   {
      return Grabbed() && ModmapEmpty(ReadServer(x.Dpy()));
   }
   // Control-Alt-Escape held until the machine has given everything back, as fingers do.
   // Let go at once, the keys race the release and press again of held modifiers with
   // which the machine puts its modifier map back, and a key can stay down.
   bool
   ReleaseByHotKey()
   {
      std::vector<KeyCode> held = PressKeys(x.Dpy(), {"Control_L", "Alt_L", "Escape"});
      bool released =
         WaitFor([&] { return LockValue(x.Dpy()) == 0 && !KeyboardTaken(x.Dpy()); }, 10);
      ReleaseKeys(x.Dpy(), held);
      return released && !AnyKeyDown(x.Dpy());
   }
   // A machine whose grab has taken hold, empty modifier map included.
   void
   StartGrabbed(ProgramRun &run)
   {
      Window vm = StartMachine(run);
      ASSERT_NE(vm, (Window)None) << run.Log();
      ClickIn(vm);
      ASSERT_TRUE(WaitFor([&] { return GrabHeld(); }, 10)) << run.Log();
   }
   XServer x;
   ServerState before;
};

TEST_F(InputTest, ClickGrabsAndControlAltEscapeGivesEverythingBack)
{
   ProgramRun run;
   Window vm = StartMachine(run);
   ASSERT_NE(vm, (Window)None) << run.Log();
   ASSERT_EQ(before.autoRepeat, AutoRepeatModeOn);
   ASSERT_FALSE(ModmapEmpty(before));
   ClickIn(vm);
   ASSERT_TRUE(WaitFor([&] { return Grabbed(); }, 10)) << run.Log();
   // The grab's steps complete one after the other.
   ServerState during;
   EXPECT_TRUE(WaitFor([&] { return ModmapEmpty(during = ReadServer(x.Dpy())); }, 5)) << run.Log();
   EXPECT_EQ(during.autoRepeat, AutoRepeatModeOff);
   // Typing while grabbed changes nothing of that.
   Keys(x.Dpy(), {"Shift_L", "a"});
   EXPECT_TRUE(Grabbed());
   EXPECT_TRUE(ReleaseByHotKey()) << run.Log();
   EXPECT_TRUE(WaitFor([&] { return ReadServer(x.Dpy()) == before; }, 5));
   EXPECT_EQ(run.Log().find("MKS unknown keycode"), std::string::npos) << run.Log();
   run.Stop();
}

/* Power > Grab takes keyboard and pointer as a click in the view does. */
TEST_F(InputTest, GrabCommandOfThePowerMenuGrabs)
{
   ProgramRun run;
   Window vm = StartMachine(run);
   ASSERT_NE(vm, (Window)None) << run.Log();
   Window main = FindWindow(x.Dpy(), "Ostrel: vm.cfg");
   ASSERT_NE(main, (Window)None);
   ASSERT_FALSE(Grabbed());
   Geometry g = RootGeometry(x.Dpy(), main);
   ClickAt(x.Dpy(), g.x + 64, g.y + 12); // the Power menu
   // Its pulldown, an unnamed override-redirect window; Grab is its last entry.
   Window menu = None;
   ASSERT_TRUE(WaitFor(
      [&] {
         menu = FindTopLevel(x.Dpy(), [&](Window w, const XWindowAttributes &a) {
            char *name = nullptr;
            bool named = XFetchName(x.Dpy(), w, &name) && name != nullptr;
            if (name != nullptr) {
               XFree(name);
            }
            return a.override_redirect && a.height > 80 && !named;
         });
         return menu != None;
      },
      5));
   Geometry m = RootGeometry(x.Dpy(), menu);
   ClickAt(x.Dpy(), m.x + (int)m.width / 2, m.y + (int)m.height - 14);
   EXPECT_TRUE(WaitFor([&] { return Grabbed(); }, 10)) << run.Log();
   EXPECT_TRUE(ReleaseByHotKey()) << run.Log();
   run.Stop();
}

/* The end by signal powers the machine off the normal way, grab included. */
TEST_F(InputTest, TerminationDuringAGrabPowersOffAndGivesTheServerBack)
{
   ProgramRun run;
   StartGrabbed(run);
   if (HasFatalFailure())
      return;
   ASSERT_TRUE(run.Kill(SIGTERM));
   int status = 0;
   ASSERT_TRUE(run.Wait(60, &status)) << run.Log();
   EXPECT_NE(run.Log().find("Shutdown complete"), std::string::npos) << run.Log();
   EXPECT_TRUE(ReadServer(x.Dpy()) == before);
   EXPECT_EQ(LockValue(x.Dpy()), 0) << run.Log();
   EXPECT_FALSE(KeyboardTaken(x.Dpy()));
}

TEST_F(InputTest, CrashDuringAGrabLeavesTheServerAsBefore)
{
   ProgramRun run;
   StartGrabbed(run);
   if (HasFatalFailure())
      return;
   ASSERT_TRUE(run.Kill(SIGSEGV));
   int status = 0;
   ASSERT_TRUE(run.Wait(60, &status)) << run.Log();
   EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
   EXPECT_TRUE(ReadServer(x.Dpy()) == before);
   EXPECT_EQ(LockValue(x.Dpy()), 0);
   EXPECT_FALSE(KeyboardTaken(x.Dpy()));
}

TEST_F(InputTest, TwoMachinesOnOneDisplayNeverHoldTheGrabAtOnce)
{
   ProgramRun a, b;
   Window vmA = StartMachine(a);
   ASSERT_NE(vmA, (Window)None) << a.Log();
   Window vmB = StartMachine(b);
   ASSERT_NE(vmB, (Window)None) << b.Log();
   // Side by side: one main window moves right, so a part of each VM window shows.
   Window mainTop = FindWindow(x.Dpy(), "Ostrel: vm.cfg");
   XMoveWindow(x.Dpy(), mainTop, 400, 0);
   XSync(x.Dpy(), False);
   ASSERT_TRUE(WaitFor(
      [&] { return std::max(RootGeometry(x.Dpy(), vmA).x, RootGeometry(x.Dpy(), vmB).x) >= 400; },
      5));
   bool aLeft = RootGeometry(x.Dpy(), vmA).x < RootGeometry(x.Dpy(), vmB).x;
   ProgramRun &first = aLeft ? a : b, &second = aLeft ? b : a;
   Window vmFirst = aLeft ? vmA : vmB, vmSecond = aLeft ? vmB : vmA;

   ClickIn(vmFirst, 50, 100);
   ASSERT_TRUE(WaitFor([&] { return GrabHeld(); }, 10)) << first.Log();
   // While the first holds it, a click on the second machine's window is the first's.
   ClickIn(vmSecond, 600, 100);
   ASSERT_TRUE(ReleaseByHotKey());

   // A machine killed outright during a grab leaves the lock taken.
   ClickIn(vmFirst, 50, 100);
   ASSERT_TRUE(WaitFor([&] { return Grabbed(); }, 10)) << first.Log();
   first.Stop();
   ASSERT_TRUE(WaitFor([&] { return !KeyboardTaken(x.Dpy()); }, 10));
   EXPECT_EQ(LockValue(x.Dpy()), 1);
   // The second keeps trying, then asks whether to override; No leaves it so.
   for (int answer : {1, 0}) {
      ClickIn(vmSecond, 600, 100);
      std::string title;
      Window q = None;
      ASSERT_TRUE(
         WaitFor([&] { return (q = FindWindow(x.Dpy(), "Ostrel Question", &title)) != None; }, 20))
         << second.Log();
      EXPECT_NE(second.Log().find("MKS lock already locked"), std::string::npos);
      EXPECT_FALSE(KeyboardTaken(x.Dpy())) << "no grab without the lock";
      std::vector<std::pair<int, int>> buttons;
      ASSERT_TRUE(WaitFor([&] { return (buttons = DialogButtons(x.Dpy(), q)).size() == 2; }, 10));
      ClickAt(x.Dpy(), buttons[answer].first, buttons[answer].second);
      ASSERT_TRUE(WaitFor([&] { return FindWindow(x.Dpy(), "Ostrel Question") == None; }, 10));
      EXPECT_EQ(LockValue(x.Dpy()), answer == 1 ? 1 : 0) << "Yes clears the lock";
   }
   // Overridden: the next click grabs (the release keys wait for its empty modifier map).
   ClickIn(vmSecond, 600, 100);
   EXPECT_TRUE(WaitFor([&] { return GrabHeld(); }, 10)) << second.Log();
   EXPECT_TRUE(ReleaseByHotKey());
   second.Stop();
}

} // namespace
