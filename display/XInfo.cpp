/*
 * XInfo.cpp --
 *
 *    The X display information record: the display name at start-up,
 *    the survey of the server (visual, pixmap format, extensions, the
 *    empty modifier map and the invisible cursor) once the user
 *    interface has opened the display, the host video modes and the
 *    window-manager workaround at power-on, and the handler that keeps
 *    the program alive when the server goes away.
 */
#include "display/XInfo.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Main.h"
#include "display/DGAHost.h"
#include "display/GuiWindow.h"
#include "display/XInfoInt.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// Holds the one record of what is known about the X display and fills it in stages.
// XInfo_InitDisplay takes the name from the environment, XInfo_Init surveys the open connection,
// XInfo_PowerOn adds the mode lines, and the resolution and direct-video calls then work from
// those fields. A failed survey is only remembered at start and turns into a refusal at power-on.
// The display pointer, the lost flag and the DGA major version steer later calls: a null or lost
// display makes many of them do nothing, and the version picks the DGA 1 or DGA 2 routines.
XInfo xinfo;

namespace {

// Set by XInfo_PowerOn and read when the connection breaks. While it is null there is no machine
// to stop, so the program itself is asked to exit.
VM *poweredOnVM;

/* Xlib calls this when the connection breaks.  Returning lets the
 * failing request return; every later request on the connection is
 * dropped by Xlib, and the display code stops making them. */
int
XInfoIOError(Display *)
{
   // Xlib ignores this value. What keeps the process alive is XInfoConnectionLost, installed in
   // place of Xlib's own exit handler, which would end the program.
   return 0;
}


void
XInfoConnectionLost(Display *, void *)
{
   // The flag makes this run once. XInfo_GiveUpConnection sets it too, so a break after that call
   // is silent and leaves the run state alone.
   if (xinfo.lost) {
      return;
   }
   xinfo.lost = true;
   Warning("XINFO lost the connection to X display %s\n", xinfo.displayName);
   fprintf(stderr,
           "The connection to X display %s was lost; the virtual machine is "
           "shutting down.\n",
           xinfo.displayName);
   // Only a request is recorded here, because this runs in the middle of some Xlib call; the
   // shutdown itself happens later.
   if (poweredOnVM != nullptr) {
      poweredOnVM->runState = VM_STATE_EXIT_REQUESTED;
   } else {
      MainRequestExit();
   }
}


/* "_OSTREL_0": two CARDINALs, the frame-buffer offset and the home terminal. */
void
XInfoReadProperty(void)
{
   // With False the atom is created when the server does not know it. On a server where the
   // property was never set, the read below yields type None and no items, so the saved values
   // stay at -1.
   xinfo.propAtom = XInternAtom(xinfo.display, "_OSTREL_0", False);
   xinfo.propType = XInternAtom(xinfo.display, "CARDINAL", False);
   xinfo.propFormat = 32;
   Atom type;
   int format;
   unsigned long items, left;
   unsigned char *data = nullptr;
   // The length 2 counts 32-bit units, and left == 0 rejects a longer property. Type, format and
   // item count must all match before the data is trusted as a pair.
   if (XGetWindowProperty(xinfo.display, xinfo.root, xinfo.propAtom, 0, 2, False, AnyPropertyType,
                          &type, &format, &items, &left, &data) == Success &&
       data != nullptr && type == xinfo.propType && format == 32 && items == 2 && left == 0) {
      // Xlib hands format 32 items over as an array of long, even where long has 64 bits, so the
      // data must not be read as int32_t.
      const long *v = reinterpret_cast<const long *>(data);
      // Offset 0 is valid but terminal 0 is not. The pair is taken whole or not at all: 0 and 7
      // are stored, 0 and 0 leave both fields at -1.
      if (v[0] >= 0 && v[1] > 0) {
         xinfo.savedFBOffset = (int32_t)v[0];
         xinfo.savedHomeVT = (int32_t)v[1];
      }
   }
   if (data != nullptr) {
      XFree(data);
   }
}


// Looks the default visual up by its ID and insists on exactly one match. The entry is copied by
// value because the list is freed, and its depth then selects the pixmap format. On failure the
// reason is appended for the caller to post.
bool
XInfoVisual(void)
{
   XVisualInfo tmpl;
   tmpl.visualid = XVisualIDFromVisual(xinfo.visual);
   int n = 0;
   XVisualInfo *vi = XGetVisualInfo(xinfo.display, VisualIDMask, &tmpl, &n);
   if (vi == nullptr || n == 0) {
      Msg_Append("msg.xinfo.noVisual",
                 "Failed to get X server visual information (visual ID %d).\n", (int)tmpl.visualid);
      return false;
   }
   if (n > 1) {
      Msg_Append("msg.xinfo.toManyVisuals", "Got too many (%d) X server visuals (visual ID %d).\n",
                 n, (int)tmpl.visualid);
      XFree(vi);
      return false;
   }
   xinfo.visualInfo = vi[0];
   XFree(vi);
   int count = 0;
   XPixmapFormatValues *f = XListPixmapFormats(xinfo.display, &count);
   for (int i = 0; i < count; i++) {
      // Depth and storage size are separate: pixmaps of depth 24 are commonly stored with 32 bits
      // per pixel. Later code needs the stored size, which only this list gives.
      if (f[i].depth == xinfo.visualInfo.depth) {
         xinfo.pixmapDepth = f[i].depth;
         xinfo.bitsPerPixel = f[i].bits_per_pixel;
         xinfo.scanlinePad = f[i].scanline_pad;
      }
   }
   if (f != nullptr) {
      XFree(f);
   }
   return true;
}


bool
XInfoCursor(void)
{
   static const char bits[32] = {};
   char ones[32];
   memset(ones, 0xFF, sizeof ones);
   // A 16x16 bitmap takes 2 bytes a row, hence the 32-byte arrays. The source is all ones, but the
   // mask is all zeros and the server draws only where the mask is set, so nothing shows.
   Pixmap src = XCreateBitmapFromData(xinfo.display, xinfo.root, ones, 16, 16);
   Pixmap mask = XCreateBitmapFromData(xinfo.display, xinfo.root, bits, 16, 16);
   XColor black, white;
   black.pixel = BlackPixel(xinfo.display, xinfo.screen);
   white.pixel = WhitePixel(xinfo.display, xinfo.screen);
   // XCreatePixmapCursor takes colours as RGB values, not as pixel numbers, so the server is asked
   // to translate both pixels first.
   XQueryColor(xinfo.display, xinfo.defaultColormap, &black);
   XQueryColor(xinfo.display, xinfo.defaultColormap, &white);
   xinfo.invisibleCursor = XCreatePixmapCursor(xinfo.display, src, mask, &black, &white, 0, 0);
   // The pixmaps can go at once, since the cursor does not depend on them any longer; the cursor
   // itself is freed in XInfo_Exit.
   XFreePixmap(xinfo.display, src);
   XFreePixmap(xinfo.display, mask);
   if (xinfo.invisibleCursor == None) {
      Msg_Append("msg.xinfo.noBlankCursor", "Cannot create invisible cursor.\n");
      return false;
   }
   return true;
}


void
XInfoExtensions(void)
{
   Display *d = xinfo.display;
   int op, ev, err;
   // The setting is tested first, so a disabled extension is never queried. The opcode and bases
   // are stored only on success, because the locals are otherwise unset.
   xinfo.xkb = !Config_GetBool(FALSE, "xinfo.noXKB") &&
               XkbQueryExtension(d, &op, &ev, &err, &xinfo.xkbMajor, &xinfo.xkbMinor);
   if (xinfo.xkb) {
      xinfo.xkbOpcode = op;
      xinfo.xkbEventBase = ev;
      xinfo.xkbErrorBase = err;
   }
   xinfo.scrollLockAtom = XInternAtom(d, "Scroll Lock", False);
   xinfo.numLockAtom = XInternAtom(d, "Num Lock", False);
   xinfo.capsLockAtom = XInternAtom(d, "Caps Lock", False);
   xinfo.xtest = !Config_GetBool(FALSE, "xinfo.noXTEST") &&
                 XQueryExtension(d, "XTEST", &op, &xinfo.xtestEventBase, &xinfo.xtestErrorBase);
   // Starts as False because the query is skipped for a remote display or a disabled extension.
   // Shared memory needs the server on this machine, hence the test of xinfo.local.
   int pixmaps = False;
   xinfo.shm = xinfo.local && !Config_GetBool(FALSE, "xinfo.noSHM") &&
               XShmQueryVersion(d, &xinfo.shmMajor, &xinfo.shmMinor, &pixmaps);
   xinfo.shmPixmaps = xinfo.shm && pixmaps;
   /* The server's mouse settings are for full-screen VGA on a terminal. */
   xinfo.misc = false;
   xinfo.vidMode = XQueryExtension(d, "XFree86-VidModeExtension", &op, &ev, &err);
}


/* The version to work with: the server's, or "xinfo.dgaVersion". */
bool
XInfoDGAVersion(void)
{
   if (!DGAHost().queryVersion(xinfo.display, &xinfo.dgaMajor, &xinfo.dgaMinor)) {
      Msg_Append("msg.xinfo.dgaQueryVersionFailed",
                 "Failed to query XFree86 DGA extension version.\n");
      return false;
   }
   // Both numbers must parse for the setting to count: "1.0" replaces the version by 1 and 0,
   // while "2" matches one field and leaves the server's answer. The major number matters most, as
   // it selects the DGA 1 or DGA 2 routines from here on. The string is owned here and freed.
   char *forced = Config_GetString(nullptr, "xinfo.dgaVersion");
   if (forced != nullptr) {
      int major, minor;
      if (sscanf(forced, "%d.%d", &major, &minor) == 2) {
         xinfo.dgaMajor = major;
         xinfo.dgaMinor = minor;
      }
      free(forced);
   }
   Log("XINFO DGA version %d.%d\n", xinfo.dgaMajor, xinfo.dgaMinor);
   Log("XINFO DGA event base %d, error base %d\n", xinfo.dgaEventBase, xinfo.dgaErrorBase);
   return true;
}


/* Direct video, local displays only: the extension and its version,
 * then the DGA 1 query and search or the DGA 2 mode list.  Trouble only
 * takes full-screen SVGA away. */
void
XInfoDGASetup(void)
{
   // Both fields are reset before any early return, so a remote or failed set-up leaves direct
   // video marked as absent.
   xinfo.dga = false;
   xinfo.fbOffset = -1;
   if (!xinfo.local) {
      return;
   }
   if (Config_GetBool(FALSE, "xinfo.noDGA")) {
      Msg_Append("msg.xinfo.noDGA", "XFree86 DGA disabled\n");
   } else {
      char why[512];
      int ev = 0, err = 0;
      // An X error during the query is collected by the trap and comes back as text in why. That
      // case is tested first, since the answer in present means nothing then.
      XInfo_TrapBegin();
      bool present = DGAHost().queryExtension(xinfo.display, &ev, &err);
      if (XInfo_TrapEnd(why, sizeof why)) {
         Log("XINFO no DGA: %s\n", why);
      } else if (!present) {
         Log("XINFO no DGA\n");
      } else {
         xinfo.dgaEventBase = ev;
         xinfo.dgaErrorBase = err;
         if (XInfoDGAVersion()) {
            // Either version returns from here, past the warning below, so trouble inside those
            // routines is not posted by this function.
            if (xinfo.dgaMajor >= 2) {
               XInfoDGA2Init();
               return;
            }
            XInfoDGA1Query();
            XInfoWriteProperty();
            return;
         }
      }
   }
   // Disabling by configuration and a failed version query both append a reason and so lead to
   // this warning. A server that simply lacks DGA is only logged and appends nothing.
   if (Msg_Present()) {
      Msg_Post(MSG_WARNING, "msg.xinfo.dgaInitFailed",
               "XFree86 direct graphics (DGA extension) initialization failed.\n");
   }
}


// Fills the record in dependency order: screen and root first, then the visual, whose depth later
// steps use, then the property, the input helpers and the extensions. FALSE means a basic piece is
// missing, and XInfo_Init then blocks power-on. Missing extensions or direct video do not fail the
// survey.
bool
XInfoSurvey(void)
{
   Display *d = xinfo.display;
   // Cleared first so that XInfo_Exit has no cursor to free when the survey stops early.
   xinfo.invisibleCursor = None;
   xinfo.defaultScreen = DefaultScreen(d);
   xinfo.defaultRoot = RootWindow(d, xinfo.defaultScreen);
   xinfo.screen = xinfo.defaultScreen;
   xinfo.root = xinfo.defaultRoot;
   XGetWindowAttributes(d, xinfo.root, &xinfo.rootAttributes);
   xinfo.defaultColormap = DefaultColormap(d, xinfo.screen);
   xinfo.visual = DefaultVisual(d, xinfo.screen);
   if (!XInfoVisual()) {
      return false;
   }
   // -1 marks both values as unknown; XInfoReadProperty overwrites them only with a valid pair.
   xinfo.savedFBOffset = xinfo.savedHomeVT = -1;
   if (xinfo.local) {
      XInfoReadProperty();
   }
   xinfo.xfree86 =
      strstr(ServerVendor(d), "XFree86") != nullptr && !Config_GetBool(FALSE, "xinfo.notXFree86");
   // The setting can replace the server's release number, which also changes the outcome of
   // XInfoNeedsNoWorkaround.
   xinfo.vendorRelease = Config_GetLong(VendorRelease(d), "xinfo.vendorRelease");
   // One key for each of the eight modifiers makes a map of 8 entries. It is client memory,
   // released in XInfo_Exit.
   xinfo.emptyModmap = XNewModifiermap(1);
   if (xinfo.emptyModmap == nullptr) {
      Msg_Append("msg.xinfo.noModifierKeymap", "Cannot create X server modifier keymap.\n");
      return false;
   }
   // Xlib leaves the new map's keycodes as they come; empty means all zero.
   memset(xinfo.emptyModmap->modifiermap, 0, 8 * (size_t)xinfo.emptyModmap->max_keypermod);
   if (!XInfoCursor()) {
      return false;
   }
   XInfoExtensions();
   XInfoDGASetup();
   return true;
}


// Bounds the array on the stack that receives the lines and is passed to the host call as its
// capacity.
enum { XINFO_MAX_MODE_LINES = 64 };

/* The server's mode lines, the one in force first. */
bool
XInfoVidModeInit(void)
{
   int major = 0, minor = 0;
   if (!VidModeHost().queryVersion(xinfo.display, &major, &minor)) {
      Warning("XINFO XF6VidMode Extension doesn't appear to be present\n");
      return false;
   }
   // A major version other than 0 is only warned about; the mode lines are still requested, and
   // their count decides.
   if (major != 0) {
      Warning("XINFO Unsupported XF86VidMode version: %d.%d\n", major, minor);
   } else {
      Log("XINFO XFree86 VidMode version %d.%d present\n", major, minor);
   }
   XInfoModeLine lines[XINFO_MAX_MODE_LINES];
   int n = VidModeHost().getAllModeLines(xinfo.display, xinfo.screen, lines, XINFO_MAX_MODE_LINES);
   if (n <= 0) {
      xinfo.fullScreenResize = false;
      return false;
   }
   free(xinfo.modeLines);
   xinfo.modeLines = static_cast<XInfoModeLine *>(calloc((size_t)n, sizeof *xinfo.modeLines));
   // A count of 0 makes XInfo_PowerOn fall back to a single line built from the root window's
   // size.
   if (xinfo.modeLines == nullptr) {
      xinfo.modeCount = 0;
      return false;
   }
   memcpy(xinfo.modeLines, lines, (size_t)n * sizeof *lines);
   xinfo.modeCount = n;
   xinfo.currentMode = 0;
   for (int i = 0; i < n; i++) {
      Log("XINFO XFree86 VidMode %d: %dx%d flags: 0x%x\n", i, lines[i].hsize, lines[i].vsize,
          lines[i].flags);
   }
   return true;
}


bool
XInfoNeedsNoWorkaround(void)
{
   int32_t r = xinfo.vendorRelease;
   // Three separate ranges pass: 334 to 999, 3331 to 3399, and above 3429. So 3340 and 3430 need
   // no workaround, while 3320 and 3429 do. A server not recognised as XFree86 always goes on to
   // the detection.
   return xinfo.xfree86 && (r > 3429 || (r >= 3331 && r <= 3399) || (r >= 334 && r <= 999));
}


void
XInfoDetectEnlightenment(void)
{
   Display *d = xinfo.display;
   // With True the atom is looked up but not created, so None means nothing on this server has
   // ever used the name.
   Atom comms = XInternAtom(d, "ENLIGHTENMENT_COMMS", True);
   if (comms == None) {
      return;
   }
   Atom type;
   int format;
   unsigned long items, left;
   unsigned char *data = nullptr;
   unsigned int id = 0;
   if (XGetWindowProperty(d, xinfo.root, comms, 0, 14, False, AnyPropertyType, &type, &format,
                          &items, &left, &data) == Success &&
       data != nullptr && format == 8) {
      char text[64] = {};
      // The request for 14 units returns at most 56 bytes. The copy is still capped at 63, so the
      // zeroed array stays terminated for sscanf.
      memcpy(text, data, items < sizeof text - 1 ? items : sizeof text - 1);
      // Skips the first word and reads the second as a hexadecimal window ID: "abc 1f" gives 31.
      // Text without a second word leaves id at 0, which ends the detection below.
      sscanf(text, "%*s %x", &id);
   }
   if (data != nullptr) {
      XFree(data);
   }
   XWindowAttributes attrs;
   if (id == 0 || !XGetWindowAttributes(d, (Window)id, &attrs)) {
      return;
   }
   Msg_Hint(
      TRUE, "hint.xinfo.enlightenment", MSG_HINT_OK,
      "You are running the Enlightenment Window Manager.  There is a bug in the standard X "
      "server distribution that is triggered by this window manager along with Ostrel.  The "
      "bug causes your machine to stop accepting keyboard and mouse input.\n\nOstrel contains "
      "a workaround to prevent a consistent occurence of the bug.  The workaround "
      "automatically switches out of full-screen mode before certain screen operations.\n\n"
      "If you are using an XFree86 server, we recommend that you upgrade to version 3.3.4 or "
      "later.\n");
   xinfo.enlightenmentWorkaround = true;
}


void
XInfoWorkaround(void)
{
   xinfo.enlightenmentWorkaround = false;
   // An explicit setting wins in both directions and skips the detection, and with it the hint.
   if (!Config_NotSet("gui.enlightenmentWorkaround")) {
      xinfo.enlightenmentWorkaround = Config_GetBool(FALSE, "gui.enlightenmentWorkaround");
      return;
   }
   if (xinfo.local && !XInfoNeedsNoWorkaround()) {
      XInfoDetectEnlightenment();
   }
}

} // namespace


bool
XInfo_InitDisplay(void)
{
   const char *display = getenv("DISPLAY");
   xinfo.displayName[0] = 0;
   if (display != nullptr) {
      // The last byte of the buffer is not written, so termination relies on it still being zero
      // from the static record. The same holds for the copy in XInfo_Init.
      strncpy(xinfo.displayName, display, sizeof xinfo.displayName - 1);
   }
   // Only a name without a host part counts as local: ":0" does, "localhost:10.0" does not, nor
   // does an empty name.
   xinfo.local = xinfo.displayName[0] == ':';
   return true;
}


bool
XInfo_Init(void)
{
   Widget shell = GuiWindow().getTopShell();
   if (shell == nullptr) {
      // The display pointer stays null, and that is what the later calls test to recognise a run
      // without a window.
      return true; // headless
   }
   xinfo.display = XtDisplay(shell);
   xinfo.lost = false;
   // The name is taken again from the open connection, which need not be the one in the
   // environment, and local is derived anew from it.
   strncpy(xinfo.displayName, DisplayString(xinfo.display), sizeof xinfo.displayName - 1);
   xinfo.local = xinfo.displayName[0] == ':';
   // A user interface that deals with display loss itself keeps its own handlers. The first
   // handler applies to the whole process, the second to this display only.
   if (!GuiWindow().handlesDisplayLoss()) {
      XSetIOErrorHandler(XInfoIOError);
      XSetIOErrorExitHandler(xinfo.display, XInfoConnectionLost, nullptr);
   }
   if (!XInfoSurvey()) {
      Msg_Post(MSG_ERROR, "msg.xinfo.initFailed",
               "Failed to initialize basic X interface for the VM.\n");
      // The failure is not returned: the program goes on, and XInfo_PowerOn refuses each machine
      // because of this flag.
      xinfo.oneTimeFailed = true;
   }
   return true;
}


void
XInfo_Exit(void)
{
   Display *d = xinfo.display;
   if (xinfo.emptyModmap != nullptr) {
      XFreeModifiermap(xinfo.emptyModmap);
      xinfo.emptyModmap = nullptr;
   }
   if (d != nullptr && xinfo.invisibleCursor != None) {
      XFreeCursor(d, xinfo.invisibleCursor);
   }
   xinfo.invisibleCursor = None;
   // Direct video must end while the display pointer is still set and before the mappings are
   // removed below. On a lost connection there is no server left to tell.
   if (d != nullptr && !xinfo.lost && xinfo.dgaOn) {
      XInfo_DGAOff(true);
   }
   XInfoDGA1Unmap();
   XInfoDGA2Exit();
   xinfo.fbMapping = nullptr;
   xinfo.dga = xinfo.dgaOn = false;
   free(xinfo.modeLines);
   xinfo.modeLines = nullptr;
   xinfo.modeCount = 0;
   // Cleared last, since the steps above may still use it. The connection is not closed here, as
   // it came from the shell widget.
   xinfo.display = nullptr;
}


bool
XInfo_PowerOn(VM *vm)
{
   if (xinfo.display == nullptr) {
      return true; // headless
   }
   if (xinfo.oneTimeFailed) {
      Msg_Append("msg.xinfo.oneTimeFailed",
                 "Previous one-time initialization for X interface failed.\n");
      return false;
   }
   poweredOnVM = vm;
   // Computed afresh at each power-on, because a failure below, or in XInfoVidModeInit, switches
   // it off for that run.
   xinfo.fullScreenResize = xinfo.xfree86 && Config_GetBool(TRUE, "gui.fullScreenResize");
   if (xinfo.fullScreenResize && !Config_GetBool(TRUE, "gui.directMK")) {
      Msg_Post(MSG_ERROR, "msg.xinfo.vidmodeneedsdirectMK",
               "Unable to use fullScreenResize unless the config\noption 'gui.directMK = TRUE' is "
               "present (does not work\non XFree86 3.3.3.0 derived Xservers).  If you do not use\n"
               "directMK, please set 'gui.fullScreenResize = false' in\nyour config file.\n");
      xinfo.fullScreenResize = false;
   }
   // The previous run's lines are dropped first, so a count of 0 further down reliably means that
   // no lines were obtained.
   free(xinfo.modeLines);
   xinfo.modeLines = nullptr;
   xinfo.modeCount = xinfo.currentMode = 0;
   if (xinfo.fullScreenResize && !XInfoVidModeInit()) {
      Msg_Post(MSG_WARNING, "msg.xinfo.novidmodes",
               "Unable to query the valid mode lines from your\nXserver, will not try to change "
               "host resolution when\nentering fullscreen mode\n");
      xinfo.fullScreenResize = false;
   }
   if (xinfo.modeCount == 0) {
      /* Without the server's lines, line 0 is still the mode in force. */
      xinfo.modeLines = static_cast<XInfoModeLine *>(calloc(1, sizeof *xinfo.modeLines));
      if (xinfo.modeLines != nullptr) {
         xinfo.modeLines[0] = {xinfo.rootAttributes.width, xinfo.rootAttributes.height, 0};
         xinfo.modeCount = 1;
      }
   }
   /* Direct-video trouble at power-on takes full-screen SVGA away, not
    * the machine. */
   if (xinfo.dgaMajor >= 2 && !XInfoDGA2PowerOn(vm) && Msg_Present()) {
      Msg_Post(MSG_WARNING, "msg.xinfo.dgaInitFailed",
               "XFree86 direct graphics (DGA extension) initialization failed.\n");
   }
   if (xinfo.local) {
      XInfoWriteProperty();
   }
   XInfoWorkaround();
   return true;
}


Display *
XInfo_Display(void)
{
   // Gives callers one test for both cases, no display and a lost one.
   return xinfo.lost ? nullptr : xinfo.display;
}


void
XInfo_GiveUpConnection(void)
{
   // From here XInfo_Display answers null. Unlike XInfoConnectionLost, this neither prints a
   // message nor stops the machine.
   xinfo.lost = true;
}


bool
XInfo_SetResolution(int width, int height, int originX, int originY, bool doIt)
{
   // Having nothing to change counts as success. In the mode-line path below, FALSE comes only
   // from a refused switch.
   if (!xinfo.fullScreenResize || !doIt || XInfo_Display() == nullptr) {
      return true;
   }
   if (xinfo.dgaMajor >= 2) {
      return XInfoDGA2ChooseMode(width, height, xinfo.visualInfo.depth, xinfo.bitsPerPixel, originX,
                                 originY);
   }
   int choice = DGASearch_ChooseModeLine(xinfo.modeLines, xinfo.modeCount, width, height);
   // The chooser's index is checked before use, and a line smaller than the guest is rejected.
   // With lines of 1024x768 and 800x600, a request for 1280x1024 finds none large enough, so the
   // current mode stays.
   if (choice >= xinfo.modeCount || xinfo.modeLines[choice].hsize < width ||
       xinfo.modeLines[choice].vsize < height) {
      Warning("XINFO Unable to find a good guess for %dx%d, no mode change\n", width, height);
      choice = xinfo.currentMode;
   }
   if (choice == xinfo.currentMode) {
      return true;
   }
   if (!VidModeHost().switchToMode(xinfo.display, xinfo.screen, choice)) {
      Warning("XINFO Video resolution change failed!\n");
      return false;
   }
   // A failed pan is only logged: the mode has already changed, so the new index must still be
   // recorded for XInfo_RestoreResolution to undo it.
   if (!VidModeHost().setViewPort(xinfo.display, xinfo.screen, originX, originY)) {
      Warning("XINFO Unable to pan ViewPort to (%d,%d)\n", originX, originY);
   }
   xinfo.currentMode = choice;
   return true;
}


void
XInfo_RestoreResolution(void)
{
   if (!xinfo.fullScreenResize || xinfo.currentMode == 0 || XInfo_Display() == nullptr) {
      return;
   }
   if (VidModeHost().switchToMode(xinfo.display, xinfo.screen, 0)) {
      // Reset only on success; after a failure the old index remains, so a later call tries again.
      xinfo.currentMode = 0;
   } else {
      Warning("XINFO Failed to restore original Video Mode!\n");
   }
}


void
XInfo_DGAGrabServer(const char *key, const char *text)
{
   if (xinfo.dgaMajor < 2) {
      XInfoDGA1GrabServer(key, text);
   } else {
      XInfoDGA2GrabServer(key, text);
   }
}


bool
XInfo_DGAOn(bool directInput, bool keepGrab)
{
   // A major version below 2 includes 0, the value when no DGA was found, so the DGA 1 routines
   // also receive the calls made without the extension.
   return xinfo.dgaMajor < 2 ? XInfoDGA1On(directInput, keepGrab)
                             : XInfoDGA2On(directInput, keepGrab);
}


void
XInfo_DGAOff(bool ungrab)
{
   if (xinfo.dgaMajor < 2) {
      XInfoDGA1Off(ungrab);
   } else {
      XInfoDGA2Off(ungrab);
   }
}


bool
XInfo_DGAIsOn(void)
{
   if (XInfo_Display() == nullptr) {
      return false;
   }
   return xinfo.dgaMajor < 2 ? XInfoDGA1IsOn() : XInfoDGA2IsOn();
}


void
XInfo_DGASync(void)
{
   Display *d = XInfo_Display();
   if (d == nullptr) {
      return;
   }
   // With DGA 2 active, drawing is synchronised through the extension. Otherwise XSync waits until
   // the server has handled all requests, and False keeps the queued events.
   if (xinfo.dgaOn && xinfo.dgaMajor >= 2) {
      DGAHost().sync(d, xinfo.screen);
   } else {
      XSync(d, False);
   }
}
