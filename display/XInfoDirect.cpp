/*
 * XInfoDirect.cpp --
 *
 *    What the DGA 1 and DGA 2 halves of the X display information share:
 *    the X error trap, the screen-saver save while direct graphics is on,
 *    moving the frame-buffer mapping into the machine's low window, the
 *    virtual-terminal hooks, the root-window property and the test
 *    pattern of the frame-buffer search.
 */
#include "display/XInfoInt.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "core/host/HostMem.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

XErrorHandler trapOld;
bool trapped;
char trapText[512];

int
XInfoTrapHandler(Display *d, XErrorEvent *ev)
{
   if (!trapped) {
      trapped = true;
      XGetErrorText(d, ev->error_code, trapText, sizeof trapText);
   }
   return 0;
}

XInfoVTHooks vtHooks;

} // namespace


void
XInfo_TrapBegin(void)
{
   XSync(xinfo.display, False);
   trapped = false;
   trapText[0] = 0;
   trapOld = XSetErrorHandler(XInfoTrapHandler);
}


bool
XInfo_TrapEnd(char *text, size_t size)
{
   XSync(xinfo.display, False);
   XSetErrorHandler(trapOld);
   if (trapped && text != nullptr && size > 0) {
      snprintf(text, size, "%s", trapText);
   }
   return trapped;
}


void
XInfoScreenSaverOff(void)
{
   int *s = xinfo.savedScreenSaver;
   XGetScreenSaver(xinfo.display, &s[0], &s[1], &s[2], &s[3]);
   XSetScreenSaver(xinfo.display, 0, s[1], s[2], s[3]);
   XResetScreenSaver(xinfo.display);
}


void
XInfoScreenSaverRestore(void)
{
   const int *s = xinfo.savedScreenSaver;
   XSetScreenSaver(xinfo.display, s[0], s[1], s[2], s[3]);
}


namespace {

/* Whole pages move; a library's pointer may lie inside its first one.
 * Returns p's offset in its page and sets *len to the whole pages from
 * that page's start to past p + size. */
uintptr_t
XInfoPageSpan(const uint8_t *p, uint32_t size, uint64_t *len)
{
   uintptr_t delta = reinterpret_cast<uintptr_t>(p) & (HOST_PAGE_SIZE - 1);
   *len = (delta + size + HOST_PAGE_SIZE - 1) & ~(uint64_t)(HOST_PAGE_SIZE - 1);
   return delta;
}

} // namespace


uint8_t *
XInfoIntoWindow(uint8_t *mapping, uint32_t size)
{
   if (HostWindow_Contains(mapping, size)) {
      return mapping;
   }
   uint64_t len;
   uintptr_t delta = XInfoPageSpan(mapping, size, &len);
   if (!HostWindow_Reserve()) {
      return nullptr;
   }
   uintptr_t at = HostWindow_Claim(len);
   if (at == 0) {
      return nullptr;
   }
   void *p = mremap(mapping - delta, len, len, MREMAP_MAYMOVE | MREMAP_FIXED,
                    reinterpret_cast<void *>(at));
   if (p == MAP_FAILED) {
      HostWindow_Unclaim(at);
      return nullptr;
   }
   /* The old range stays ours, inaccessible, until the mapping goes back
    * there: nothing else may be placed where its owner expects it. */
   mmap(mapping - delta, len, PROT_NONE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
   return static_cast<uint8_t *>(p) + delta;
}


void
XInfoOutOfWindow(uint8_t *inWindow, uint8_t *original, uint32_t size)
{
   if (inWindow == original) {
      return;
   }
   uint64_t len;
   uintptr_t delta = XInfoPageSpan(inWindow, size, &len);
   mremap(inWindow - delta, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, original - delta);
   HostWindow_Unclaim(reinterpret_cast<uintptr_t>(inWindow - delta));
}


void
XInfo_SetVTHooks(const XInfoVTHooks *hooks)
{
   vtHooks = hooks != nullptr ? *hooks : XInfoVTHooks{};
}


bool
XInfoCheckVT(int32_t n)
{
   return vtHooks.checkState == nullptr || vtHooks.checkState(n);
}


int32_t
XInfoHomeVT(void)
{
   return vtHooks.homeVT != nullptr ? vtHooks.homeVT() : 0;
}


void
XInfoWriteProperty(void)
{
   long v[2] = {xinfo.fbOffset, XInfoHomeVT()};
   XChangeProperty(xinfo.display, xinfo.root, xinfo.propAtom, xinfo.propType, 32, PropModeReplace,
                   reinterpret_cast<unsigned char *>(v), 2);
}


bool
XInfoUseSavedOffset(uint64_t range)
{
   if (Config_GetBool(FALSE, "xinfo.dgaAlwaysSearch") || xinfo.savedFBOffset < 0 ||
       (uint64_t)xinfo.savedFBOffset >= range || xinfo.savedHomeVT < 1) {
      return false;
   }
   if (XInfoCheckVT(xinfo.savedHomeVT)) {
      xinfo.fbOffset = xinfo.savedFBOffset;
      return true;
   }
   Msg_Post(MSG_WARNING, "msg.xinfo.badSavedHomeVT",
            "Saved display information corrupted.  Must retest display.\n");
   return false;
}


/* A colour that differs from white in every component, so that each
 * line of the pattern shows in the bytes of the frame buffer. */
unsigned long
XInfoPatternColor(XInfoPattern *p)
{
   const XVisualInfo &vi = xinfo.visualInfo;
   if (vi.c_class == TrueColor || vi.c_class == DirectColor) {
      unsigned long r = vi.red_mask, g = vi.green_mask, b = vi.blue_mask;
      return (r & ~(r & -r)) | (g & ~(g & -g)) | (b & ~(b & -b));
   }
   unsigned long planes;
   if (XAllocColorCells(xinfo.display, xinfo.defaultColormap, False, &planes, 0, &p->cell, 1)) {
      XColor c;
      c.pixel = p->cell;
      c.red = c.green = c.blue = 65535;
      c.flags = DoRed | DoGreen | DoBlue;
      XStoreColor(xinfo.display, xinfo.defaultColormap, &c);
      p->cellAllocated = true;
      return p->cell;
   }
   return BlackPixel(xinfo.display, xinfo.screen);
}


bool
XInfoPattern_Show(XInfoPattern *p, uint32_t width, uint32_t height, uint32_t w, uint32_t h)
{
   Display *d = xinfo.display;
   *p = XInfoPattern{};
   unsigned long color = XInfoPatternColor(p);
   XSetWindowAttributes a;
   a.override_redirect = True;
   a.background_pixel = WhitePixel(d, xinfo.screen);
   a.colormap = xinfo.defaultColormap;
   a.cursor = xinfo.invisibleCursor;
   p->window =
      XCreateWindow(d, xinfo.root, 0, 0, width, height, 0, xinfo.visualInfo.depth, InputOutput,
                    xinfo.visual, CWOverrideRedirect | CWBackPixel | CWColormap | CWCursor, &a);
   if (p->window == None) {
      return false;
   }
   XMapRaised(d, p->window);
   XGCValues v;
   v.foreground = color;
   v.background = WhitePixel(d, xinfo.screen);
   p->gc = XCreateGC(d, p->window, GCForeground | GCBackground, &v);
   /* Two lines across the compared corner make its first rows differ. */
   int half = (int)w / 2;
   XDrawLine(d, p->window, p->gc, 0, 0, half - 1, (int)h - 1);
   XDrawLine(d, p->window, p->gc, half, (int)h - 1, (int)w - 1, 0);
   XSync(d, False);
   return true;
}


void
XInfoPattern_Remove(XInfoPattern *p)
{
   Display *d = xinfo.display;
   if (p->cellAllocated) {
      XFreeColors(d, xinfo.defaultColormap, &p->cell, 1, 0);
   }
   if (p->gc != nullptr) {
      XFreeGC(d, p->gc);
   }
   if (p->window != None) {
      XDestroyWindow(d, p->window);
   }
   XFlush(d);
   *p = XInfoPattern{};
}
