// The configuration editor on a real X server, started as ostrel's user
// interface starts and driven with XTEST clicks and keys on its widgets:
// a new machine is made with a new copy-on-write disk, saved, and powered
// on by the ostrel program; then changed, saved and opened again.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "gui/GuiX.h"

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/FileSB.h>
#include <Xm/MessageB.h>
#include <Xm/Scale.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>

#include "DictTestUtil.h"
#include "XSession.h"
#include "core/GuiServices.h"
#include "gui/DeviceEdit.h"
#include "gui/GuiStart.h"
#include "gui/MainWindow.h"
#include "gui/ConfigFile.h"
#include "gui/editor/ConfigEditor.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDiskCheck.h"

namespace {

const char kRunning[] = "changing state 0 from 1871 to 1872";

/* One X server, one home and one user interface for the whole program:
 * the toolkit is started once per process. */
struct Session {
   XServer x;
   ProgramRun home;
   XtAppContext app = nullptr;
   Display *dpy = nullptr;
   bool started = false;
};
Session *session;


class EditorX : public ::testing::Test {
protected:
   static void
   SetUpTestSuite()
   {
      session = new Session;
      if (!session->x.Started()) {
         return;
      }
      setenv("DISPLAY", session->x.Name().c_str(), 1);
      setenv("HOME", session->home.Dir().c_str(), 1);
      if (chdir(session->home.Dir().c_str()) != 0) {
         return;
      }
      static char name[] = "ostrel";
      static char *argv[] = {name, nullptr};
      GX_SetArgs(1, argv);
      session->started = GX_Init();
      if (session->started) {
         session->app = GX_MW->appContext;
         session->dpy = XtDisplay(GX_MW->topShell);
      }
   }

   static void
   TearDownTestSuite()
   {
      delete session;
      session = nullptr;
   }

   void
   SetUp() override
   {
      if (!session->x.Started()) {
         GTEST_SKIP() << "Xvfb is not installed or did not start";
      }
      ASSERT_TRUE(session->started);
      ASSERT_NE(GX_MW->appContext, nullptr);
      editor = ConfigEditor_Get();
      ASSERT_NE(editor, nullptr);
   }

   // Serves the interface for a while, or until cond holds.
   bool
   Pump(double seconds, const std::function<bool()> &cond = nullptr)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
         while (XtAppPending(session->app) != 0) {
            XtAppProcessEvent(session->app, XtIMAll);
         }
         if (cond && cond()) {
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return !cond;
   }

   Widget
   Find(const char *path)
   {
      Widget w = XtNameToWidget(editor->dialog, path);
      EXPECT_NE(w, nullptr) << path;
      return w;
   }

   static bool
   Viewable(Widget w)
   {
      Widget windowed = XtIsWidget(w) ? w : XtParent(w);
      if (!XtIsRealized(windowed)) {
         return false;
      }
      XWindowAttributes a;
      return XGetWindowAttributes(session->dpy, XtWindow(windowed), &a) &&
             a.map_state == IsViewable;
   }

   // Serves the X events already queued, and nothing else: no time-out
   // (a step in a modal loop) runs in the middle of a click.
   static void
   ServeXEvents()
   {
      XSync(session->dpy, False);
      while ((XtAppPending(session->app) & XtIMXEvent) != 0) {
         XtAppProcessEvent(session->app, XtIMXEvent);
      }
   }

   // A click in the middle of the widget, as the user makes it: at the
   // place the server shows the widget, the press seen by the interface
   // before the button goes up (a menu posts at the press and grabs the
   // pointer then), and the next click later than a double click.
   void
   Click(Widget w)
   {
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(Pump(10, [&] { return Viewable(w); })) << XtName(w) << " is not shown";
      Dimension width = 0, height = 0;
      Position gx = 0, gy = 0;
      XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, XmNx, &gx, XmNy, &gy, nullptr);
      Widget windowed = w;
      if (!XtIsWidget(w)) { // a gadget lies in its parent's window
         windowed = XtParent(w);
      } else {
         gx = gy = 0;
      }
      int x = 0, y = 0;
      Window child;
      ASSERT_TRUE(XTranslateCoordinates(session->dpy, XtWindow(windowed),
                                        DefaultRootWindow(session->dpy), gx + width / 2,
                                        gy + height / 2, &x, &y, &child));
      XTestFakeMotionEvent(session->dpy, -1, x, y, 0);
      XTestFakeButtonEvent(session->dpy, 1, True, 0);
      ServeXEvents();
      XTestFakeButtonEvent(session->dpy, 1, False, 0);
      /* The server stamps the click when it takes it, which on a busy
       * machine can be long after it was sent: the wait for the next one
       * starts once it has been taken. */
      XSync(session->dpy, False);
      Pump(std::max(0.3, XtGetMultiClickTime(session->dpy) / 1000.0 + 0.1));
   }

   // Clicks into the text field, empties it and types the text.
   void
   Type(Widget field, const std::string &text)
   {
      Click(field);
      XmTextFieldSetString(field, const_cast<char *>(""));
      for (char c : text) {
         const char *name = c == '.'   ? "period"
                            : c == '/' ? "slash"
                            : c == '-' ? "minus"
                            : c == '_' ? "underscore"
                                       : nullptr;
         char one[2] = {c, 0};
         KeySym ks = XStringToKeysym(name != nullptr ? name : one);
         KeyCode code = XKeysymToKeycode(session->dpy, ks);
         bool shift = c == '_' || (c >= 'A' && c <= 'Z');
         KeyCode shiftCode = XKeysymToKeycode(session->dpy, XK_Shift_L);
         if (shift) {
            XTestFakeKeyEvent(session->dpy, shiftCode, True, 0);
         }
         XTestFakeKeyEvent(session->dpy, code, True, 0);
         XTestFakeKeyEvent(session->dpy, code, False, 0);
         if (shift) {
            XTestFakeKeyEvent(session->dpy, shiftCode, False, 0);
         }
      }
      XFlush(session->dpy);
      char *now = nullptr;
      Pump(5, [&] {
         XtFree(now);
         now = XmTextFieldGetString(field);
         return text == now;
      });
      EXPECT_EQ(std::string(now), text);
      XtFree(now);
   }

   // The item at position of a drop-down list, as choosing it from the list does.
   void
   Choose(Widget combo, int position)
   {
      ASSERT_NE(combo, nullptr);
      XmString *items = nullptr;
      XtVaGetValues(combo, XmNitems, &items, nullptr);
      XtVaSetValues(combo, XmNselectedPosition, position, nullptr);
      XmComboBoxCallbackStruct cb = {};
      cb.reason = XmCR_SELECT;
      cb.item_or_text = items[position];
      cb.item_position = position;
      XtCallCallbacks(combo, XmNselectionCallback, &cb);
      Pump(0.1);
   }

   // The scale moved to value, as releasing the slider there does.
   void
   Slide(Widget scale, int value)
   {
      ASSERT_NE(scale, nullptr);
      XmScaleSetValue(scale, value);
      XmScaleCallbackStruct cb = {};
      cb.reason = XmCR_VALUE_CHANGED;
      cb.value = value;
      XtCallCallbacks(scale, XmNvalueChangedCallback, &cb);
   }

   // Opens the editor and selects the outline entry of that name.
   void
   Select(const char *entry)
   {
      if (!XtIsManaged(editor->dialog)) {
         // Settings > Configuration Editor, as the user opens it.  On a
         // busy machine the server can stamp the release of a click long
         // after its press, and the menu takes it for the end of a drag
         // that chose nothing: the user clicks again.
         Widget entry = XtNameToWidget(GX_MW->menuBar, "*Configuration Editor");
         ASSERT_NE(entry, nullptr);
         for (int attempt = 0; attempt < 3 && !Viewable(entry); attempt++) {
            Click(XtNameToWidget(GX_MW->menuBar, "Settings"));
            Pump(5, [&] { return Viewable(entry); });
         }
         ASSERT_TRUE(Viewable(entry)) << "the Settings menu did not open";
         Click(entry);
      }
      ASSERT_TRUE(Pump(10, [&] { return Viewable(editor->dialog); }));
      Widget w = XtNameToWidget(editor->container, entry);
      ASSERT_NE(w, nullptr) << entry;
      Widget group = nullptr;
      XtVaGetValues(w, XmNentryParent, &group, nullptr);
      // What clicking the groups' plus and minus marks does: only the
      // entry's group is open, so the entry is in view.
      WidgetList children = nullptr;
      Cardinal count = 0;
      XtVaGetValues(editor->container, XmNchildren, &children, XmNnumChildren, &count, nullptr);
      for (Cardinal i = 0; i < count; i++) {
         unsigned char state = children[i] == group ? XmEXPANDED : XmCOLLAPSED;
         XtVaSetValues(children[i], XmNoutlineState, state, nullptr);
      }
      Pump(0.2);
      Click(w);
   }

   // While a file selection dialog runs its own loop, the user types the
   // path into its text field and presses OK.
   void
   AnswerFileSelection(const std::string &path)
   {
      When(
         [] {
            Widget box = XtNameToWidget(ConfigEditor_Get()->dialog, "*fileSelection");
            return box != nullptr && Viewable(box);
         },
         [this, path] {
            Widget box = XtNameToWidget(ConfigEditor_Get()->dialog, "*fileSelection");
            Widget text = XmFileSelectionBoxGetChild(box, XmDIALOG_TEXT);
            XmTextFieldSetString(text, const_cast<char *>(path.c_str()));
            Click(XmFileSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON));
         },
         "*fileSelection");
   }

   /*
    * Runs act once ready holds, from inside whatever modal loop is running
    * then.  A step whose moment does not come within the limit fails the
    * test, and the dialog it was to answer (found by path from the main
    * window) is taken down, so that the program's modal loop ends instead
    * of waiting for an answer that never comes.
    */
   struct Step {
      std::function<bool()> ready;
      std::function<void()> act;
      std::string dialog;
      std::chrono::steady_clock::time_point deadline;
      XtIntervalId timer;
   };
   static inline std::vector<Step *> steps;
   static constexpr double kStepLimitSeconds = 60;

   static void
   When(std::function<bool()> ready, std::function<void()> act, const std::string &dialog)
   {
      auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
         std::chrono::duration<double>(kStepLimitSeconds));
      Step *step = new Step{ready, act, dialog, std::chrono::steady_clock::now() + limit, 0};
      steps.push_back(step);
      step->timer = XtAppAddTimeOut(session->app, 50, WhenLater, step);
   }

   static void
   WhenLater(XtPointer data, XtIntervalId *)
   {
      Step *step = static_cast<Step *>(data);
      bool ready = step->ready();
      if (!ready && std::chrono::steady_clock::now() < step->deadline) {
         step->timer = XtAppAddTimeOut(session->app, 50, WhenLater, step);
         return;
      }
      steps.erase(std::find(steps.begin(), steps.end(), step));
      if (ready) {
         step->act();
      } else {
         ADD_FAILURE() << "the moment to answer " << step->dialog << " did not come within "
                       << kStepLimitSeconds << " s";
         Widget d = XtNameToWidget(GX_MW->topShell, step->dialog.c_str());
         if (d != nullptr && XtIsManaged(d)) {
            XtUnmanageChild(d);
         }
      }
      delete step;
   }

   void
   TearDown() override
   {
      for (Step *step : steps) {
         ADD_FAILURE() << "the step answering " << step->dialog << " never ran";
         XtRemoveTimeOut(step->timer);
         delete step;
      }
      steps.clear();
   }

   // ostrel powers the saved machine on; its log is returned once it runs.
   std::string
   PowerOn(ProgramRun &run, const std::string &config)
   {
      run.Start(session->x.Name(), {"-s", "hints.hideAll=TRUE", "-x", config});
      bool running = WaitFor(
         [&] { return run.Log().find(kRunning) != std::string::npos || !run.Running(); }, 60);
      std::string log = run.Log();
      EXPECT_TRUE(running && log.find(kRunning) != std::string::npos)
         << "stderr:\n"
         << run.Err() << "\nlog:\n"
         << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      run.Stop();
      return log;
   }

   std::string
   Dir() const
   {
      return session->home.Dir();
   }
   std::string
   Read(const std::string &name) const
   {
      return session->home.Read(name);
   }

   ConfigEditor *editor = nullptr;
   PostCapture posts;
};


/* Queues an event for the window that no widget takes. */
void
Poke(Window w)
{
   XClientMessageEvent ev = {};
   ev.type = ClientMessage;
   ev.window = w;
   ev.format = 32;
   ev.message_type = XInternAtom(session->dpy, "OSTREL_TEST_POKE", False);
   XSendEvent(session->dpy, w, False, NoEventMask, reinterpret_cast<XEvent *>(&ev));
   XSync(session->dpy, False);
}

volatile uint8_t pokeDone;
bool pokeRescued;

/* A dialog answered from a time-out that serves the queued X events
 * itself (as the answer to a modal dialog does, with a loop of its own):
 * the modal loop ends then, without waiting for another X event. */
TEST_F(EditorX, ModalLoopEndsWhenATimeOutServedTheQueuedEvents)
{
   pokeDone = 0;
   pokeRescued = false;
   Window window = XtWindow(GX_MW->topShell);
   Poke(window);
   ASSERT_NE(XtAppPending(session->app) & XtIMXEvent, 0u);
   XtAppAddTimeOut(
      session->app, 0,
      [](XtPointer, XtIntervalId *) {
         while ((XtAppPending(session->app) & XtIMXEvent) != 0) {
            XtAppProcessEvent(session->app, XtIMXEvent);
         }
         pokeDone = 1;
      },
      nullptr);
   // Had the loop waited for an event, this one would end the wait.
   XtIntervalId rescue = XtAppAddTimeOut(
      session->app, 3000,
      [](XtPointer data, XtIntervalId *) {
         pokeRescued = true;
         Poke((Window) reinterpret_cast<uintptr_t>(data));
      },
      reinterpret_cast<XtPointer>((uintptr_t)window));
   std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the first time-out is due
   GX_ModalLoop(&pokeDone);
   EXPECT_FALSE(pokeRescued) << "the loop waited for an X event after the time-out had served them";
   if (!pokeRescued) {
      XtRemoveTimeOut(rescue);
   }
}


/* A new machine: P-M gets a new 100 MB virtual disk, floppy 0 goes, the
 * guest is Linux and has 64 MB; Save asks for the file name.  The disk
 * passes the checker and the machine powers on from the saved file. */
TEST_F(EditorX, NewMachineWithNewDiskSavedAndPoweredOn)
{
   Select("ide0");
   Click(Find("*ide.mb.Install"));
   Type(Find("*ide*textfield"), "vm.dsk");
   Type(Find("*ide*capvalue"), "100");
   Click(Find("*ide*diskform.create"));
   std::string disk = Dir() + "/vm.dsk";
   ASSERT_TRUE(Pump(10, [&] { return access(disk.c_str(), F_OK) == 0; }))
      << (posts.texts.empty() ? "" : posts.texts.back());
   EXPECT_TRUE(posts.texts.empty()) << posts.texts[0];
   EXPECT_FALSE(XtIsSensitive(Find("*ide*diskform.create"))); // the file is there now

   Select("floppy0");
   Click(Find("*floppy.mb.Remove"));
   Select("GuestOSIcon");
   Click(Find("*GuestOS*radiobox.toggle")); // the first row, replaced below
   Widget linux = nullptr;
   WidgetList rows = nullptr;
   Cardinal count = 0;
   XtVaGetValues(Find("*GuestOS*radiobox"), XmNchildren, &rows, XmNnumChildren, &count, nullptr);
   ASSERT_EQ(count, 10u);
   linux = rows[6];
   Click(linux);
   Select("memoryIcon");
   Slide(Find("*memory*scale"), 64);

   std::string config = Dir() + "/vm.cfg";
   AnswerFileSelection(config);
   Click(Find("*rc2.save"));
   ASSERT_TRUE(Pump(10, [&] { return access(config.c_str(), F_OK) == 0; }));
   EXPECT_FALSE(ConfigEditor_IsModified());
   EXPECT_FALSE(XtIsManaged(editor->dialog));

   std::string saved = Read("vm.cfg");
   for (const char *line :
        {"ide0:0.present = TRUE\n", "ide0:0.fileName = \"vm.dsk\"\n", "floppy0.present = FALSE\n",
         "guestOS = \"linux\"\n", "memsize = 64\n"}) {
      EXPECT_NE(saved.find(line), std::string::npos) << line << "in\n" << saved;
   }
   EXPECT_EQ(COWDisk_Check(disk.c_str(), TRUE, DISK_MODE_PERSISTENT, FALSE), 0);
   struct stat st;
   ASSERT_EQ(stat(disk.c_str(), &st), 0);
   EXPECT_GT(st.st_size, 0);

   std::string log = PowerOn(session->home, "vm.cfg");
   EXPECT_NE(log.find("DISK: OPEN IDE 0:0 vm.dsk"), std::string::npos) << log.substr(0, 3000);

   // Memory and a serial port's back end changed, saved into the same
   // file, and found again when the file is opened anew.
   ASSERT_TRUE(GX_OpenConfig(config.c_str()));
   Select("memoryIcon");
   Slide(Find("*memory*scale"), 96);
   Select("serial0");
   Click(Find("*serial.mb.Install"));
   Choose(Find("*serial*fileType*cb"), 1); // File
   Type(XtNameToWidget(Find("*serial*fileName*cb"), "*Text"), "com1.out");
   Click(Find("*rc2.save"));
   ASSERT_TRUE(Pump(10, [&] { return Read("vm.cfg").find("memsize = 96") != std::string::npos; }))
      << Read("vm.cfg");
   saved = Read("vm.cfg");
   for (const char *line : {"serial0.present = TRUE\n", "serial0.fileType = \"file\"\n",
                            "serial0.fileName = \"com1.out\"\n", "ide0:0.fileName = \"vm.dsk\"\n",
                            "guestOS = \"linux\"\n"}) {
      EXPECT_NE(saved.find(line), std::string::npos) << line << "in\n" << saved;
   }

   ASSERT_TRUE(GX_OpenConfig(config.c_str()));
   Select("memoryIcon");
   int value = 0;
   XmScaleGetValue(Find("*memory*scale"), &value);
   EXPECT_EQ(value, 96);
   Select("serial0");
   int type = -1;
   XtVaGetValues(Find("*serial*fileType*cb"), XmNselectedPosition, &type, nullptr);
   EXPECT_EQ(type, 1);
   char *path = XmTextFieldGetString(XtNameToWidget(Find("*serial*fileName*cb"), "*Text"));
   EXPECT_STREQ(path, "com1.out");
   XtFree(path);
   EXPECT_TRUE(XmToggleButtonGadgetGetState(Find("*serial*startconnected")));
   ConfigEditor_ApplyAndClose(editor);
   EXPECT_TRUE(posts.texts.empty()) << posts.texts[0];
}


/* Sizes the disk form refuses, each with its reason before "Disk not
 * created."; names that are a directory or a FIFO are looked at without
 * being opened, and cannot be created over.  Nothing changes on disk. */
/* With "changedirectory" FALSE the program stays in its folder, so an
 * opened file keeps the relative name it was opened by, and a save
 * writes that file, not one of the same name beside the program. */
TEST_F(EditorX, AFileOpenedWithoutChangingFolderIsSavedWhereItIs)
{
   std::string sub = Dir() + "/sub";
   ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
   {
      std::ofstream f(sub + "/a.cfg");
      f << "changedirectory = \"FALSE\"\nmemsize = 32\n";
   }
   char old[4096];
   ASSERT_NE(getcwd(old, sizeof old), nullptr);
   ASSERT_EQ(chdir(Dir().c_str()), 0);
   bool opened = GX_OpenConfig("sub/a.cfg");
   const char *now = GX_CurrentConfigPath();
   std::string stored = now != nullptr ? now : "";
   bool saved = opened && GX_SaveConfig(nullptr);
   char here[4096];
   std::string cwd = getcwd(here, sizeof here) != nullptr ? here : "";
   ASSERT_EQ(chdir(old), 0);
   EXPECT_TRUE(opened);
   EXPECT_EQ(stored, "sub/a.cfg");
   EXPECT_TRUE(saved);
   EXPECT_EQ(cwd, Dir());
   EXPECT_NE(access((Dir() + "/sub/a.cfg").c_str(), F_OK), -1);
   EXPECT_EQ(access((Dir() + "/a.cfg").c_str(), F_OK), -1) << "saved beside the program";
}


TEST_F(EditorX, BadDiskSizesAndNamesChangeNothing)
{
   mkdir((Dir() + "/adir").c_str(), 0755);
   ASSERT_EQ(mkfifo((Dir() + "/fifo").c_str(), 0644), 0);
   Select("ide2");
   Click(Find("*ide.mb.Install"));
   struct Case {
      const char *capacity;
      const char *reason;
   };
   const Case sizes[] = {
      {"-1", "Capacity must be between 1 and 2047 MB."},
      {"0", "Capacity must be between 1 and 2047 MB."},
      {"2048", "Capacity must be between 1 and 2047 MB."},
      {"18446744073709551617", "Malformed capacity"},
      {"1O0", "Malformed capacity \"1O0\""},
   };
   Type(Find("*ide*textfield"), "sm.dsk");
   for (const Case &c : sizes) {
      SCOPED_TRACE(c.capacity);
      posts.texts.clear();
      Type(Find("*ide*capvalue"), c.capacity);
      Click(Find("*ide*diskform.create"));
      ASSERT_EQ(posts.keys.size(), 1u);
      EXPECT_EQ(posts.keys.back(), "msg.gx_ide.create");
      std::string text = posts.texts.back();
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_NE(text.find("Disk not created."), std::string::npos) << text;
      posts.keys.clear();
      EXPECT_NE(access((Dir() + "/sm.dsk").c_str(), F_OK), 0);
   }
   posts.texts.clear();
   for (const char *name : {"fifo", "adir"}) {
      Type(Find("*ide*textfield"), name);
      Pump(0.6); // the typed name is looked at once typing stops
      EXPECT_FALSE(XtIsSensitive(Find("*ide*diskform.create"))) << name;
      EXPECT_TRUE(XtIsSensitive(Find("*ide*typecb"))) << name; // not a disk
   }
   struct stat st;
   ASSERT_EQ(stat((Dir() + "/fifo").c_str(), &st), 0);
   EXPECT_TRUE(S_ISFIFO(st.st_mode));
   EXPECT_TRUE(posts.texts.empty()) << posts.texts[0];
   Click(Find("*rc2.revert"));
   EXPECT_FALSE(XtIsManaged(editor->dialog));
}


/* Text typed into editable combo boxes and never confirmed with Return is
 * written when the user clicks OK. */
TEST_F(EditorX, TypedComboTextIsKeptByOk)
{
   Select("MiscIcon");
   Type(XtNameToWidget(Find("*Misc*redolog.cb"), "*Text"), "redo-dir");
   Select("sound");
   Type(XtNameToWidget(Find("*sound*fileName*cb"), "*Text"), "/dev/dsp1");
   Click(Find("*rc2.close"));
   EXPECT_FALSE(XtIsManaged(editor->dialog));
   EXPECT_STREQ(Config_GetString(nullptr, "redoLogDir"), "redo-dir");
   EXPECT_STREQ(Config_GetString(nullptr, "sound.device"), "/dev/dsp1");
   EXPECT_TRUE(ConfigEditor_IsModified());
}


/* A plain disk of new files: the creator refuses a negative size and
 * stays open, takes 2 MB, and the editor's OK writes the descriptor and
 * its extent file. */
TEST_F(EditorX, PlainDiskCreatedThroughCreatorAndEditor)
{
   Select("ide0");
   Click(Find("*ide.mb.Install"));
   Choose(Find("*ide*typecb"), 1); // Plain Disk
   Type(Find("*ide*textfield"), "p.pln");
   Pump(0.6);
   Widget shell = GX_MW->topShell;
   bool refused = false, edited = false;
   When(
      [&] {
         Widget c = XtNameToWidget(shell, "*createplaindialog");
         return c != nullptr && Viewable(c);
      },
      [&] {
         Widget c = XtNameToWidget(shell, "*createplaindialog");
         Click(XtNameToWidget(c, "*radiobox.toggle")); // files
         // The creator reads its size field at OK.
         Widget size = XtNameToWidget(c, "*form.text");
         XmTextFieldSetString(size, const_cast<char *>("-1"));
         Click(XmMessageBoxGetChild(c, XmDIALOG_OK_BUTTON));
         refused =
            !posts.keys.empty() && posts.keys.back() == "msg.guiidebadmegabytes" && Viewable(c);
         XmTextFieldSetString(size, const_cast<char *>("2"));
         When(
            [&] {
               Widget e = XtNameToWidget(shell, "*pdedialog");
               return e != nullptr && Viewable(e);
            },
            [&] {
               Widget e = XtNameToWidget(shell, "*pdedialog");
               edited = XtNameToWidget(e, "*extentform.path") != nullptr;
               Click(XmMessageBoxGetChild(e, XmDIALOG_OK_BUTTON));
            },
            "*pdedialog");
         Click(XmMessageBoxGetChild(c, XmDIALOG_OK_BUTTON));
      },
      "*createplaindialog");
   Click(Find("*plaindiskform.create"));
   Pump(10, [&] { return edited && access((Dir() + "/p.pln").c_str(), F_OK) == 0; });
   EXPECT_TRUE(refused);
   EXPECT_TRUE(edited);
   std::string descriptor = Read("p.pln");
   EXPECT_NE(descriptor.find("DRIVETYPE"), std::string::npos) << descriptor;
   EXPECT_NE(descriptor.find("ACCESS"), std::string::npos) << descriptor;
   ASSERT_FALSE(posts.texts.empty());
   EXPECT_NE(posts.texts[0].find("Invalid disk size \"-1\""), std::string::npos);
   EXPECT_EQ(posts.texts.size(), 1u) << posts.texts.back();
   // The new descriptor is what the form now recognises.
   EXPECT_TRUE(XtIsSensitive(Find("*plaindiskform.edit")));
}


/* The Devices menu's Edit opens each device's own form; an IDE slave
 * without its master keeps the editor open with the error, and Cancel
 * brings the configuration's values back. */
TEST_F(EditorX, DeviceEditShowsThatDeviceAndSlaveNeedsMaster)
{
   struct Case {
      const char *device;
      const char *frame;
      const char *title; // of the drive form, or null
   };
   const Case cases[] = {
      {"ide0:0", "ide", "IDE Drive"}, {"scsi0:0", "ide", "SCSI Drive"},
      {"ide1:1", "ide", "IDE Drive"}, {"serial2", "serial", nullptr},
      {"floppy1", "floppy", nullptr}, {"sound", "sound", nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.device);
      GX_EditDevice(c.device);
      ASSERT_TRUE(Pump(5, [&] { return Viewable(editor->dialog); }));
      ASSERT_NE(editor->shownDetail, nullptr);
      EXPECT_STREQ(XtName(editor->shownDetail), c.frame);
      if (c.title != nullptr) {
         XmString label = nullptr;
         XtVaGetValues(XtNameToWidget(editor->shownDetail, "title"), XmNlabelString, &label,
                       nullptr);
         char *text = static_cast<char *>(XmStringUnparse(
            label, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
         EXPECT_STREQ(text, c.title);
         XtFree(text);
         XmStringFree(label);
      }
   }
   // "ide1:1" is S-S: installing it alone is refused at OK.
   GX_EditDevice("ide1:1");
   Click(Find("*ide.mb.Install"));
   Click(Find("*rc2.close"));
   ASSERT_EQ(posts.keys.size(), 1u);
   EXPECT_EQ(posts.keys[0], "msg.config.ideslave");
   EXPECT_TRUE(XtIsManaged(editor->dialog));
   EXPECT_EQ(Config_GetBool(FALSE, "ide1:1.present"), FALSE);
   Click(Find("*rc2.revert"));
   EXPECT_FALSE(XtIsManaged(editor->dialog));
   EXPECT_EQ(Config_GetBool(FALSE, "ide1:1.present"), FALSE);
   GX_EditDevice("ide1:1");
   ASSERT_TRUE(Pump(5, [&] { return Viewable(editor->dialog); }));
   EXPECT_TRUE(XtIsSensitive(Find("*ide.mb.Install"))); // reverted: not present
   ConfigEditor_ApplyAndClose(editor);
}


/* A raw disk description made for a disk image with one partition: the
 * device prompt refuses a FIFO, the editor lists the ranges and Save
 * writes the description with the access chosen. */
TEST_F(EditorX, RawDiskDescriptionCreatedForADevice)
{
   std::string image(1 << 20, '\0');
   unsigned char *entry = reinterpret_cast<unsigned char *>(&image[0x1be]);
   entry[4] = 0x83; // Linux
   uint32_t start = 63, count = 1000;
   memcpy(entry + 8, &start, 4);
   memcpy(entry + 12, &count, 4);
   image[510] = 0x55;
   image[511] = (char)0xaa;
   session->home.Write("disk.img", image);
   ASSERT_EQ(mkfifo((Dir() + "/pipe").c_str(), 0644), 0);

   Select("ide0");
   Click(Find("*ide.mb.Install"));
   Choose(Find("*ide*typecb"), 2); // Raw Disk
   Type(Find("*ide*textfield"), "r.raw");
   Pump(0.6);
   Widget shell = GX_MW->topShell;
   int answers = 0, rows = 0;
   std::function<void()> answer = [&] {
      Widget box = XtNameToWidget(shell, "*getfiledialog");
      std::string device = answers++ == 0 ? Dir() + "/pipe" : Dir() + "/disk.img";
      XmTextFieldSetString(XtNameToWidget(box, "*text"), const_cast<char *>(device.c_str()));
      if (answers == 1) {
         When(
            [&] { // asked again once the refusal is posted
               Widget b = XtNameToWidget(shell, "*getfiledialog");
               return !posts.keys.empty() && Viewable(b);
            },
            answer, "*getfiledialog");
      }
      Click(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
   };
   When(
      [&] {
         Widget b = XtNameToWidget(shell, "*getfiledialog");
         return b != nullptr && Viewable(b);
      },
      answer, "*getfiledialog");
   When(
      [&] {
         Widget d = XtNameToWidget(shell, "*rawdiskeditor*dialog");
         return d != nullptr && Viewable(d);
      },
      [&] {
         Widget d = XtNameToWidget(shell, "*rawdiskeditor*dialog");
         WidgetList children = nullptr;
         Cardinal n = 0;
         XtVaGetValues(XtNameToWidget(d, "*form.rc"), XmNchildren, &children, XmNnumChildren, &n,
                       nullptr);
         rows = (int)n - 1; // after the header
         // Read/Write for the partition's row, the last one.
         Widget radio = XtNameToWidget(children[n - 1], "radio");
         WidgetList toggles = nullptr;
         Cardinal toggleCount = 0;
         XtVaGetValues(radio, XmNchildren, &toggles, XmNnumChildren, &toggleCount, nullptr);
         Click(toggles[2]);
         Click(XtNameToWidget(d, "Save"));
      },
      "*rawdiskeditor*dialog");
   Click(Find("*rawdiskform.create"));
   Pump(10, [&] { return access((Dir() + "/r.raw").c_str(), F_OK) == 0; });
   EXPECT_EQ(answers, 2);
   ASSERT_EQ(posts.keys.size(), 1u) << posts.texts.back();
   EXPECT_EQ(posts.keys[0], "msg.gui.notvalidrawdisk");
   EXPECT_GE(rows, 2); // the boot record and the partition
   std::string desc = Read("r.raw");
   EXPECT_EQ(desc.rfind("DEVICE " + Dir() + "/disk.img\n", 0), 0u) << desc;
   EXPECT_NE(desc.find("ACCESS 63 1062"), std::string::npos) << desc;
}


/* A blank floppy image made from the floppy panel: Create only for a
 * file type and a name that is free, the image 1.44 MB of zeros; the
 * configuration keeps what the user chose. */
TEST_F(EditorX, FloppyImageCreatedFromThePanel)
{
   Select("floppy1");
   Click(Find("*floppy.mb.Install"));
   Widget create = Find("*floppy*create");
   Choose(Find("*floppy*fileType*cb"), 1); // File
   Type(XtNameToWidget(Find("*floppy*fileName*cb"), "*Text"), "new.flp");
   EXPECT_TRUE(XtIsSensitive(create));
   Click(create);
   struct stat st;
   ASSERT_EQ(stat((Dir() + "/new.flp").c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 1474560);
   EXPECT_EQ(Read("new.flp"), std::string(1474560, '\0'));
   EXPECT_FALSE(XtIsSensitive(create));
   ASSERT_EQ(posts.keys.size(), 1u);
   EXPECT_EQ(posts.keys[0], "msg.guifloppy.good");
   Click(Find("*rc2.close"));
   EXPECT_STREQ(Config_GetString(nullptr, "floppy1.fileType"), "file");
   EXPECT_STREQ(Config_GetString(nullptr, "floppy1.fileName"), "new.flp");
   EXPECT_TRUE(Config_GetBool(FALSE, "floppy1.present"));
}

} // namespace
