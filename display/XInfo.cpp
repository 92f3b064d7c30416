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
#include "display/GuiWindow.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

XInfo xinfo;

namespace {

VM *poweredOnVM;

/* Xlib calls this when the connection breaks.  Returning lets the
 * failing request return; every later request on the connection is
 * dropped by Xlib, and the display code stops making them. */
int
XInfoIOError(Display *)
{
   return 0;
}


void
XInfoConnectionLost(Display *, void *)
{
   if (xinfo.lost) {
      return;
   }
   xinfo.lost = true;
   Warning("XINFO lost the connection to X display %s\n", xinfo.displayName);
   fprintf(stderr,
           "The connection to X display %s was lost; the virtual machine is "
           "shutting down.\n",
           xinfo.displayName);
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
   xinfo.propAtom = XInternAtom(xinfo.display, "_OSTREL_0", False);
   xinfo.propType = XInternAtom(xinfo.display, "CARDINAL", False);
   xinfo.propFormat = 32;
   Atom type;
   int format;
   unsigned long items, left;
   unsigned char *data = nullptr;
   if (XGetWindowProperty(xinfo.display, xinfo.root, xinfo.propAtom, 0, 2, False, AnyPropertyType,
                          &type, &format, &items, &left, &data) == Success &&
       data != nullptr && type == xinfo.propType && format == 32 && items == 2 && left == 0) {
      const long *v = reinterpret_cast<const long *>(data);
      if (v[0] >= 0 && v[1] > 0) {
         xinfo.savedFBOffset = (int32_t)v[0];
         xinfo.savedHomeVT = (int32_t)v[1];
      }
   }
   if (data != nullptr) {
      XFree(data);
   }
}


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
   Pixmap src = XCreateBitmapFromData(xinfo.display, xinfo.root, ones, 16, 16);
   Pixmap mask = XCreateBitmapFromData(xinfo.display, xinfo.root, bits, 16, 16);
   XColor black, white;
   black.pixel = BlackPixel(xinfo.display, xinfo.screen);
   white.pixel = WhitePixel(xinfo.display, xinfo.screen);
   XQueryColor(xinfo.display, xinfo.defaultColormap, &black);
   XQueryColor(xinfo.display, xinfo.defaultColormap, &white);
   xinfo.invisibleCursor = XCreatePixmapCursor(xinfo.display, src, mask, &black, &white, 0, 0);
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
   int pixmaps = False;
   xinfo.shm = xinfo.local && !Config_GetBool(FALSE, "xinfo.noSHM") &&
               XShmQueryVersion(d, &xinfo.shmMajor, &xinfo.shmMinor, &pixmaps);
   xinfo.shmPixmaps = xinfo.shm && pixmaps;
   /* Direct video and the server's mouse settings are for full screen,
    * which this build does not offer. */
   xinfo.dga = false;
   xinfo.fbOffset = -1;
   xinfo.misc = false;
   xinfo.vidMode = XQueryExtension(d, "XFree86-VidModeExtension", &op, &ev, &err);
}


bool
XInfoSurvey(void)
{
   Display *d = xinfo.display;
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
   xinfo.savedFBOffset = xinfo.savedHomeVT = -1;
   if (xinfo.local) {
      XInfoReadProperty();
   }
   xinfo.xfree86 =
      strstr(ServerVendor(d), "XFree86") != nullptr && !Config_GetBool(FALSE, "xinfo.notXFree86");
   xinfo.vendorRelease = Config_GetLong(VendorRelease(d), "xinfo.vendorRelease");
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
   return true;
}


/* The mode list: the mode in force alone.  Switching host modes belongs
 * with full screen, which this build does not offer. */
bool
XInfoVidModeInit(void)
{
   free(xinfo.modeLines);
   xinfo.modeLines = static_cast<XInfoModeLine *>(calloc(1, sizeof *xinfo.modeLines));
   if (xinfo.modeLines == nullptr) {
      return false;
   }
   xinfo.modeLines[0] = {xinfo.rootAttributes.width, xinfo.rootAttributes.height, 0};
   xinfo.modeCount = 1;
   xinfo.currentMode = 0;
   Log("XINFO XFree86 VidMode %d: %dx%d flags: 0x%x\n", 0, xinfo.modeLines[0].hsize,
       xinfo.modeLines[0].vsize, xinfo.modeLines[0].flags);
   return true;
}


bool
XInfoNeedsNoWorkaround(void)
{
   int32_t r = xinfo.vendorRelease;
   return xinfo.xfree86 && (r > 3429 || (r >= 3331 && r <= 3399) || (r >= 334 && r <= 999));
}


void
XInfoDetectEnlightenment(void)
{
   Display *d = xinfo.display;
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
      memcpy(text, data, items < sizeof text - 1 ? items : sizeof text - 1);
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
   char *forced = Config_GetString(nullptr, "gui.enlightenmentWorkaround");
   if (forced != nullptr) {
      free(forced);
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
      strncpy(xinfo.displayName, display, sizeof xinfo.displayName - 1);
   }
   xinfo.local = xinfo.displayName[0] == ':';
   return true;
}


bool
XInfo_Init(void)
{
   Widget shell = GuiWindow().getTopShell();
   if (shell == nullptr) {
      return true; // headless
   }
   xinfo.display = XtDisplay(shell);
   xinfo.lost = false;
   strncpy(xinfo.displayName, DisplayString(xinfo.display), sizeof xinfo.displayName - 1);
   xinfo.local = xinfo.displayName[0] == ':';
   if (!GuiWindow().handlesDisplayLoss()) {
      XSetIOErrorHandler(XInfoIOError);
      XSetIOErrorExitHandler(xinfo.display, XInfoConnectionLost, nullptr);
   }
   if (!XInfoSurvey()) {
      Msg_Post(MSG_ERROR, "msg.xinfo.initFailed",
               "Failed to initialize basic X interface for the VM.\n");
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
   free(xinfo.modeLines);
   xinfo.modeLines = nullptr;
   xinfo.modeCount = 0;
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
   xinfo.fullScreenResize = xinfo.xfree86 && Config_GetBool(TRUE, "gui.fullScreenResize");
   if (xinfo.fullScreenResize && !Config_GetBool(TRUE, "gui.directMK")) {
      Msg_Post(MSG_ERROR, "msg.xinfo.vidmodeneedsdirectMK",
               "Unable to use fullScreenResize unless the config\noption 'gui.directMK = TRUE' is "
               "present (does not work\non XFree86 3.3.3.0 derived Xservers).  If you do not use\n"
               "directMK, please set 'gui.fullScreenResize = false' in\nyour config file.\n");
      xinfo.fullScreenResize = false;
   }
   if (!XInfoVidModeInit()) {
      xinfo.fullScreenResize = false;
   }
   XInfoWorkaround();
   return true;
}


Display *
XInfo_Display(void)
{
   return xinfo.lost ? nullptr : xinfo.display;
}


bool
XInfo_SetResolution(int, int, int, int, bool)
{
   return true;
}


void
XInfo_RestoreResolution(void)
{}
