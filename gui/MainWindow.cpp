/*
 * MainWindow.cpp --
 *
 *    Builds the main window (menu bar, toolbar row, the five views and
 *    the status bar) and serves its title, status text, busy cursor and
 *    layout switches.  The menus and toolbar buttons are filled in by
 *    their own modules; the views live in VMView.cpp.
 */
#include "gui/GuiX.h"
#include "gui/MainWindow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/Protocols.h>
#include <Xm/RowColumn.h>

#include "core/host/AIO.h"
#include "core/GuiServices.h"
#include "core/Main.h"
#include "core/MksServices.h"
#include "gui/Commands.h"
#include "gui/DialogUtil.h"
#include "gui/GuiStart.h"
#include "gui/Help.h"
#include "gui/Menus.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

// Shared by the other interface modules. Several functions here test it for null first; the rest
// rely on a window having been set up.
MainWindow *GX_MW;
XErrorRecord LastXError;

namespace {

const char *const kProduct = "Ostrel";

// The remembered setting. It can be loaded before there is a shell, and GX_SetAutofit later
// applies a change to the shell as well.
bool autofit;
Cursor busyCursor;

/* 48 by 48 icon: a monitor outline with a screen inside. */
const int kIconSize = 48;


// Replaces Xlib's default handler, which would print the error and exit. It records the error and
// returns, so a failed request is noticed only by code that looks at LastXError.
int
MainWindowXError(Display *, XErrorEvent *event)
{
   // An X error never ends the program: the display probes read it here.
   LastXError.type = (uint32_t)event->type;
   LastXError.display = (uint32_t)(uintptr_t)event->display;
   LastXError.resourceId = (uint32_t)event->resourceid;
   LastXError.serial = (uint32_t)event->serial;
   // Packs one byte per field from the low end: error 3 on request 8 with minor code 0 gives
   // 0x0803.
   LastXError.codes = (uint32_t)event->error_code | (uint32_t)event->request_code << 8 |
                      (uint32_t)event->minor_code << 16;
   return 0;
}


void
MainWindowExitProtocol(Widget, XtPointer, XtPointer)
{
   // Closing the window from the window manager is File > Exit.
   GX_ExitCB(nullptr, GX_MW, nullptr);
}


/* The F10 override names ArmAndActivate on every widget; widgets whose
 * class has no such action find this one, so F10 does nothing there. */
void
MainWindowNoAction(Widget, XEvent *, String *, Cardinal *)
{}


// Registered with MKS_SetFullScreenCallback when the window is built, so GX_MW exists by the time
// it can run.
void
MainWindowFullScreenChanged(bool fullScreen, void *)
{
   GX_MW->fullScreen = fullScreen ? 1 : 0;
}


// Draws the icon into a bitmap, one bit per pixel. With mask set the whole monitor area is filled,
// otherwise just its border; the stand is drawn in both, so the mask covers every pixel the icon
// sets.
Pixmap
MainWindowIconBitmap(Display *dpy, Window root, bool mask)
{
   static unsigned char bits[kIconSize * kIconSize / 8];

   memset(bits, 0, sizeof bits);
   for (int y = 2; y < 40; y++) {
      for (int x = 2; x < 46; x++) {
         bool frame = y < 5 || y > 36 || x < 5 || x > 42;
         if (mask || frame) {
            // A row is 48 / 8 = 6 bytes with the leftmost pixel in the lowest bit, as X bitmap
            // data expects. Pixel x = 10, y = 2 is byte 2 * 6 + 1 = 13, bit 2.
            bits[y * (kIconSize / 8) + x / 8] |= (unsigned char)(1u << (x % 8));
         }
      }
   }
   for (int y = 40; y < 46; y++) {
      for (int x = 14; x < 34; x++) {
         bits[y * (kIconSize / 8) + x / 8] |= (unsigned char)(1u << (x % 8));
      }
   }
   return XCreateBitmapFromData(dpy, root, reinterpret_cast<char *>(bits), kIconSize, kIconSize);
}


// The inner form with the text is attached at the left but not at the right, which leaves the
// right end of the outer form free for the indicator row.
Widget
MainWindowCreateStatusBar(Widget mainForm)
{
   Widget bar =
      XtVaCreateManagedWidget("form", xmFormWidgetClass, mainForm, XmNleftAttachment, XmATTACH_FORM,
                              XmNleftOffset, 3, XmNrightAttachment, XmATTACH_FORM, XmNrightOffset,
                              3, XmNbottomAttachment, XmATTACH_FORM, nullptr);
   Widget inner = XtVaCreateManagedWidget("form", xmFormWidgetClass, bar, XmNleftAttachment,
                                          XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                                          XmNbottomAttachment, XmATTACH_FORM, nullptr);
   GX_MW->statusLabel = XtVaCreateManagedWidget(
      "rightlabel", xmLabelWidgetClass, inner, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment,
      XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
   return bar;
}


/* Every view sits between the toolbar (or the menu bar) and the status bar. */
Widget
MainWindowViewTop(void)
{
   return XtIsManaged(GX_MW->toolbar) ? GX_MW->toolbar : GX_MW->menuBar;
}


// The neighbours depend on which bars are managed at this moment, so this has to run again after a
// bar is shown or hidden. A hidden status bar gives a null bottom, which attaches the views to the
// form.
void
MainWindowAttachViews(bool setOffsets)
{
   Widget top = MainWindowViewTop();
   Widget bottom = XtIsManaged(GX_MW->statusBar) ? GX_MW->statusBar : nullptr;

   for (Widget v : {GX_MW->canvas, GX_MW->splash2, GX_MW->splash3, GX_MW->splash4, GX_MW->vmView}) {
      GX_AttachView(v, top, bottom, setOffsets);
   }
}


/* A layout switch keeps the VM view's size: read first, set back last. */
void
MainWindowRelayout(Widget part, bool show)
{
   // Managing or unmanaging a bar makes the form lay itself out again, which can resize the VM
   // view; hence its size is saved before anything changes.
   Dimension w = 0, h = 0;
   Boolean resize = False;

   XtVaGetValues(GX_MW->vmView, XmNwidth, &w, XmNheight, &h, nullptr);
   XtVaGetValues(GX_MW->topShell, XmNallowShellResize, &resize, nullptr);
   // The shell must be free to resize during the switch, so that the window grows or shrinks by
   // the bar and not the VM view. The user's autofit setting is put back at the end.
   XtVaSetValues(GX_MW->topShell, XmNallowShellResize, True, nullptr);
   if (show) {
      XtManageChild(part);
   } else {
      XtUnmanageChild(part);
   }
   MainWindowAttachViews(true);
   XtVaSetValues(GX_MW->vmView, XmNwidth, w, XmNheight, h, nullptr);
   XtVaSetValues(GX_MW->topShell, XmNallowShellResize, resize, nullptr);
}

/* An asynchronous I/O process must not touch the X connection it
 * inherited: its status text and busy cursor are done by the main
 * process, which answers with the previous text. */
const uint32_t kStatusAnswerMax = 1024;


// Runs in the main process for a GX_SetStatusText call made in an I/O process. The body must be a
// null-terminated string; otherwise the status stays as it is and an empty reply goes back.
void
MainWindowStatusReverse(AIOChannel *ch, void *arg)
{
   uint32_t length = AIOCurrentBodyLength();
   char *text = static_cast<char *>(arg);
   if (length == 0 || text[length - 1] != 0) {
      AIO_ReverseReply(ch, 0, nullptr);
      return;
   }
   char *previous = GX_SetStatusText(text);
   // The previous text is copied into a fixed buffer and cut at 1023 characters if longer, so the
   // heap string can be freed before the reply.
   char answer[kStatusAnswerMax];
   snprintf(answer, sizeof answer, "%s", previous != nullptr ? previous : "");
   free(previous);
   AIO_ReverseReply(ch, (uint32_t)strlen(answer) + 1, answer);
}


// The body is a single flag byte; a body of another length changes nothing. A reply is sent in
// both cases, since the calling process is waiting for one.
void
MainWindowBusyReverse(AIOChannel *ch, void *arg)
{
   if (AIOCurrentBodyLength() == 1) {
      GX_SetBusyCursor(*static_cast<uint8_t *>(arg) != 0);
   }
   AIO_ReverseReply(ch, 0, nullptr);
}


// False without a main window, so callers still need their own null test afterwards.
bool
MainWindowInSlave(void)
{
   return GX_MW != nullptr && AIO_IsSlave();
}

} // namespace


void
GX_RegisterActions(XtAppContext app)
{
   static XtActionsRec actions[] = {
      {const_cast<String>("ArmAndActivate"), MainWindowNoAction},
   };
   XtAppAddActions(app, actions, XtNumber(actions));
}


// The two handlers are the functions that GX_SetStatusText and GX_SetBusyCursor pass to
// AIO_CallMain.
void
GX_RegisterReverseCalls(void)
{
   AIO_RegisterHandler(MainWindowStatusReverse);
   AIO_RegisterHandler(MainWindowBusyReverse);
}


// Builds the widgets in dependency order: the menu bar before the toolbar attached below it, both
// bars and the views before the first layout, and the preferences last. The shell is not realized
// here; GX_RealizeMainWindow does that.
bool
GX_BuildMainWindow(XtAppContext app, Widget shell)
{
   Display *dpy = XtDisplay(shell);

   GX_MW->appContext = app;
   GX_MW->topShell = shell;
   GX_MW->wizardFd = -1;

   // The True asks for an existing atom only. If the server does not know it, the result is None
   // and no close callback is added.
   Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", True);
   if (deleteWindow != None) {
      XmAddWMProtocolCallback(shell, deleteWindow, MainWindowExitProtocol, nullptr);
   }
   GX_MW->rootWindow = RootWindow(dpy, DefaultScreen(dpy));

   Widget mainForm =
      XtVaCreateWidget("mainForm", xmFormWidgetClass, shell, XmNshadowThickness, 0, nullptr);
   // F10 belongs to the guest, not to the menu bar.
   XtOverrideTranslations(mainForm, XtParseTranslationTable("#override\n<Key>F10:\n"));
   XtManageChild(mainForm);
   XSetErrorHandler(MainWindowXError);

   GX_MW->menuBar = XmCreateMenuBar(mainForm, const_cast<char *>("menubar"), nullptr, 0);
   XtVaSetValues(GX_MW->menuBar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                 XmNrightAttachment, XmATTACH_FORM, nullptr);
   XtManageChild(GX_MW->menuBar);

   GX_MW->toolbar = XtVaCreateManagedWidget(
      "controls", xmRowColumnWidgetClass, mainForm, XmNorientation, XmHORIZONTAL, XmNtopAttachment,
      XmATTACH_WIDGET, XmNtopWidget, GX_MW->menuBar, XmNleftAttachment, XmATTACH_FORM,
      XmNleftOffset, 3, XmNrightAttachment, XmATTACH_FORM, nullptr);

   GX_BuildMenus(GX_MW->menuBar);
   GX_BuildToolbar(GX_MW->toolbar);
   GX_InitHelp(dpy);

   GX_MW->statusBar = MainWindowCreateStatusBar(mainForm);
   // The indicator row takes its parent from this field, so it has to be set before the first
   // indicator is added.
   GX_MW->statusForm = GX_MW->statusBar;
   // The setter hands back the previous text, which the caller owns. On this first call that is
   // normally null, which free accepts.
   free(GX_SetStatusText(""));

   GX_MW->canvas = GX_CreatePictureView(mainForm, "canvas", 5, false);
   GX_MW->splash2 = GX_CreatePictureView(mainForm, "splash2", 6, false);
   GX_MW->splash3 = GX_CreatePictureView(mainForm, "splash3", 8, false);
   GX_MW->splash4 = GX_CreatePictureView(mainForm, "splash4", 9, false);
   GX_CreateVMView(mainForm);
   GX_MW->idleView = GX_MW->canvas;
   // Attaching reads all five view widgets, so it comes after the last of them has been created.
   MainWindowAttachViews(false);

   XtManageChild(GX_MW->canvas);
   GX_SetTitle(nullptr);
   MKS_SetFullScreenCallback(MainWindowFullScreenChanged, nullptr);

   // Hiding a bar goes through MainWindowRelayout, which reads the VM view's size and attaches the
   // views again; this is why the preferences are applied after the views exist.
   if (!Config_GetPrefBool(TRUE, "pref.toolbar")) {
      GX_ShowToolbar(false);
   }
   if (!Config_GetPrefBool(TRUE, "pref.statusBar")) {
      GX_ShowStatusBar(false);
   }
   return true;
}


void
GX_RealizeMainWindow(void)
{
   Display *dpy = XtDisplay(GX_MW->topShell);

   XtRealizeWidget(GX_MW->topShell);
   // The bitmaps are made on the root window, so GX_BuildMainWindow must have filled in
   // rootWindow.
   GX_MW->iconPixmap = MainWindowIconBitmap(dpy, GX_MW->rootWindow, false);
   GX_MW->iconMask = MainWindowIconBitmap(dpy, GX_MW->rootWindow, true);
   XtVaSetValues(GX_MW->topShell, XmNiconPixmap, GX_MW->iconPixmap, XmNiconMask, GX_MW->iconMask,
                 nullptr);
}


// Returns the previous text as a heap string the caller must free, or null without a main window.
// A null text counts as empty. In an I/O process the work goes to the main process and the result
// is a copy of its answer.
char *
GX_SetStatusText(const char *text)
{
   if (GX_MW == nullptr) {
      return nullptr;
   }
   if (MainWindowInSlave()) {
      char answer[kStatusAnswerMax];
      const char *t = text != nullptr ? text : "";
      uint32_t n = AIO_CallMain(MainWindowStatusReverse, t, (uint32_t)strlen(t) + 1,
                                sizeof answer - 1, answer);
      // The reply need not end in a null, so one is added after the n bytes received, or in the
      // last place of the buffer if n is too large.
      answer[n < sizeof answer ? n : sizeof answer - 1] = 0;
      return strdup(answer);
   }
   char *previous = GX_MW->statusText;
   GX_MW->statusText = strdup(text != nullptr ? text : "");
   if (GX_MW->statusLabel != nullptr) {
      GX_SetLabel(GX_MW->statusLabel, GX_MW->statusText);
   }
   return previous;
}


// The I/O process test comes first, because such a process must not reach the X calls below. In
// the main process nothing happens until the shell is realized, as there is no X window to set a
// cursor on.
void
GX_SetBusyCursor(bool on)
{
   if (MainWindowInSlave()) {
      uint8_t flag = on ? 1 : 0;
      AIO_CallMain(MainWindowBusyReverse, &flag, 1, 0, nullptr);
      return;
   }
   if (GX_MW == nullptr || !XtIsRealized(GX_MW->topShell)) {
      return;
   }
   Display *dpy = XtDisplay(GX_MW->topShell);
   Window w = XtWindow(GX_MW->topShell);

   if (on) {
      // The cursor is created once and kept for later use; switching it off just removes it from
      // the window.
      if (busyCursor == None) {
         busyCursor = XCreateFontCursor(dpy, XC_watch);
      }
      XDefineCursor(dpy, w, busyCursor);
   } else {
      XUndefineCursor(dpy, w);
   }
   GX_DispatchEvents();
   // Handles pending expose events now, so the window is redrawn before the caller goes on with
   // lengthy work.
   XmUpdateDisplay(GX_MW->topShell);
}


// Keeps its own copy of the path, so the caller may free configPath afterwards. A null path
// removes the path from the title.
void
GX_SetTitle(const char *configPath)
{
   static char *lastPath;
   char suffix[16] = "";
   char title[1100];

   if (configPath != lastPath) {
      // The copy is made before the old string is freed, and the comparison is by address: an
      // equal path at another address is simply copied again.
      char *copy = configPath != nullptr ? strdup(configPath) : nullptr;
      free(lastPath);
      lastPath = copy;
   }
   if (GX_MW->vtNumber >= 0) {
      // For terminal 7 and path /a.cfg the title becomes the name followed by " [F7]: /a.cfg". A
      // negative number leaves the suffix empty.
      snprintf(suffix, sizeof suffix, " [F%d]", GX_MW->vtNumber);
   }
   if (lastPath != nullptr) {
      snprintf(title, sizeof title, "%s%s: %s", kProduct, suffix, lastPath);
   } else {
      snprintf(title, sizeof title, "%s%s", kProduct, suffix);
   }
   XtVaSetValues(GX_MW->topShell, XmNtitle, title, nullptr);
   GX_UpdateControls();
}


// The title is rebuilt from the current configuration path, because passing null to GX_SetTitle
// would drop the path from it.
void
GX_SetFullScreenVT(int vt)
{
   if (GX_MW == nullptr) {
      return; // no main window: nothing shows the number
   }
   GX_MW->vtNumber = vt;
   char *path = GX_GetConfigPath();
   GX_SetTitle(path);
   free(path);
}


// Changes the stacking order only; with CWStackMode as the sole flag, the uninitialized fields of
// changes are ignored.
void
GX_RaiseWindows(void)
{
   if (GX_MW == nullptr || !XtIsRealized(GX_MW->topShell)) {
      return;
   }
   XWindowChanges changes;
   changes.stack_mode = Above;
   XConfigureWindow(XtDisplay(GX_MW->topShell), XtWindow(GX_MW->topShell), CWStackMode, &changes);
}


void
GX_ShowToolbar(bool show)
{
   MainWindowRelayout(GX_MW->toolbar, show);
}


void
GX_ShowStatusBar(bool show)
{
   MainWindowRelayout(GX_MW->statusBar, show);
}


// Allows or forbids the shell to resize itself. Switching on also fits the window at once;
// switching off keeps the present size.
void
GX_SetAutofit(bool on)
{
   autofit = on;
   XtVaSetValues(GX_MW->topShell, XmNallowShellResize, on ? True : False, nullptr);
   if (on) {
      GX_FitWindow();
   }
}


bool
GX_GetAutofit(void)
{
   return autofit;
}


// Sets the variable alone and touches no widget, which is what lets it run before the shell
// exists.
void
GX_ReadAutofitPreference(void)
{
   autofit = Config_GetPrefBool(TRUE, "pref.autoFit") != 0;
}
