/*
 * XInfoDGA2.cpp --
 *
 *    Direct video through XFree86-DGA 2.0 modes: the mode list at
 *    start-up, the power-on test that enters the mode once and finds the
 *    visible screen in its frame buffer, the mode choice for a guest
 *    size, and direct graphics on and off by entering and leaving the
 *    mode.
 */
#include "display/XInfoInt.h"

#include <cstring>

#include "display/DGAHost.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

enum : uint32_t {
   DGA2_FB_LIMIT = 0xFF0000, // what the change map of the guest frame buffer covers
   DGA2_TEST_COLOR = 0x33CC55,
   DGA2_TEST_SIZE = 500,
   DGA2_FLIP_RETRACE = 1,
};

/* XDGASelectInput's masks: the core event masks. */
const long kDGAInput =
   KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

struct DGA2Modes {
   DGAHostMode modes[DGA2_MAX_MODES];
   int count;
   int chosen; // -1: none
   int home;   // -1: none; chosen at start-up
   int originX, originY;
   uint8_t *memory; // the mode's frame buffer where the library put it
   uint32_t memorySize;
};

DGA2Modes dga2 = {{}, 0, -1, -1, 0, 0, nullptr, 0};

const char *
XInfoSupported(bool yes)
{
   return yes ? "supported" : "not supported";
}


/* The mapping goes back where the library made it before it is closed. */
void
XInfoDGA2ReleaseMemory(void)
{
   if (dga2.memory != nullptr && xinfo.fbMapping != nullptr) {
      XInfoOutOfWindow(xinfo.fbMapping, dga2.memory, dga2.memorySize);
   }
   dga2.memory = nullptr;
   xinfo.fbMapping = nullptr;
}


void
XInfoDGA2Close(void)
{
   XInfoDGA2ReleaseMemory();
   DGAHost().closeFramebuffer(xinfo.display, xinfo.screen);
}


/* Enters the mode and records its geometry; vm is not used here: the
 * stand-in for the driver knows no machine page of the server's memory,
 * so the physical start stays 0. */
bool
XInfoDGA2SetMode(VM *)
{
   const DGAHostMode &m = dga2.modes[dga2.chosen];
   Log("XInfoDGA2SetMode: mode %d\n", dga2.chosen);
   Log("XInfoDGA2SetMode: image (%d, %d)\n", m.imageWidth, m.imageHeight);
   Log("XInfoDGA2SetMode: viewport (%d, %d)\n", m.viewportWidth, m.viewportHeight);
   Log("XInfoDGA2SetMode: origin (%d, %d)\n", dga2.originX, dga2.originY);
   /* The screen stays in the mode chosen at start-up whenever there is
    * one: the layout works with either, and switching hardware modes
    * under a running server is what the home mode avoids. */
   const DGAHostMode &enter = dga2.modes[dga2.home >= 0 ? dga2.home : dga2.chosen];
   XInfoDGA2ReleaseMemory();
   uint8_t *memory = nullptr;
   if (!DGAHost().setMode(xinfo.display, xinfo.screen, enter.num, &memory) || memory == nullptr) {
      return false;
   }
   DGAHost().installModeColormap(xinfo.display, xinfo.screen);
   DGAHost().setViewport(xinfo.display, xinfo.screen, dga2.originX, dga2.originY,
                         DGA2_FLIP_RETRACE);
   uint32_t bpl = (uint32_t)enter.bytesPerScanline;
   uint32_t height = (uint32_t)enter.imageHeight;
   if (bpl == 0) {
      return false;
   }
   if ((uint64_t)height * bpl > DGA2_FB_LIMIT) {
      height = DGA2_FB_LIMIT / bpl;
   }
   uint32_t size = height * bpl;
   if (height > (uint32_t)(enter.viewportHeight + dga2.originY)) {
      height = (uint32_t)(enter.viewportHeight + dga2.originY);
   }
   uint8_t *w = XInfoIntoWindow(memory, size);
   if (w == nullptr) {
      return false;
   }
   dga2.memory = memory;
   dga2.memorySize = size;
   xinfo.fbMapping = w;
   xinfo.fbSize = xinfo.fbBankSize = size;
   xinfo.fbPitch = bpl;
   xinfo.fbWidth = (uint32_t)enter.imageWidth;
   xinfo.fbHeight = height;
   Log("XINFO DGA start 0x%08x size %d bank size %d pitch %d\n", xinfo.fbAddress, (int)size,
       (int)size, (int)bpl);
   Log("XINFO DGA addr 0x%08x\n", (unsigned)(uintptr_t)w);
   return true;
}


/* Steps 4 of the offset test: the first word the fill reached. */
bool
XInfoDGA2Probe(int64_t *offset)
{
   Display *d = xinfo.display;
   DGAHost().fillRectangle(d, xinfo.screen, 0, 0, DGA2_TEST_SIZE, DGA2_TEST_SIZE, DGA2_TEST_COLOR);
   DGAHost().sync(d, xinfo.screen);
   const uint8_t *p = xinfo.fbMapping;
   for (uint32_t i = 0; i + 4 <= xinfo.fbSize; i += 4) {
      uint32_t word;
      memcpy(&word, p + i, 4);
      if (word != 0) {
         Log("Found some DGA data!\n");
         Log("FB addr = 0x%x, ptr = 0x%x, data = 0x%x, i = %d\n", (unsigned)(uintptr_t)p,
             (unsigned)(uintptr_t)(p + i), word, (int)i);
         *offset = i;
         return true;
      }
   }
   Log("DGA buffer is all zero!\n");
   return false;
}

} // namespace


bool
XInfoDGA2Init(void)
{
   dga2.count = DGAHost().queryModes(xinfo.display, xinfo.screen, dga2.modes, DGA2_MAX_MODES);
   dga2.chosen = dga2.home = -1;
   if (dga2.count >= 1) {
      XInfoDGA2ChooseMode(xinfo.rootAttributes.width, xinfo.rootAttributes.height,
                          xinfo.visualInfo.depth, xinfo.bitsPerPixel, 0, 0);
   }
   if (dga2.chosen < 0) {
      dga2.count = dga2.count < 0 ? 0 : dga2.count;
      Msg_Append("msg.xinfo.dgaQueryModesFailed", "No DGA modes found\n");
      Msg_Post(MSG_WARNING, "msg.xinfo.dgaInitFailed",
               "XFree86 direct graphics (DGA extension) initialization failed.\n");
      xinfo.dga = xinfo.dgaAccel = xinfo.dgaPixmap = false;
      return true;
   }
   const DGAHostMode &m = dga2.modes[dga2.chosen];
   xinfo.fbAddress = 0;
   xinfo.fbSize = xinfo.fbBankSize = (uint32_t)m.bytesPerScanline * (uint32_t)m.imageHeight;
   xinfo.fbPitch = (uint32_t)m.bytesPerScanline;
   xinfo.fbOffset = 0;
   xinfo.fbMapping = nullptr;
   xinfo.dgaAccel = (m.flags & DGA2_MODE_SOLID_FILL) && (m.flags & DGA2_MODE_BLIT) &&
                    !Config_GetBool(FALSE, "xinfo.noDGAAccel");
   xinfo.dgaPixmap = (m.flags & DGA2_MODE_PIXMAP) != 0;
   Log("XINFO DGA acceleration %s\n", XInfoSupported(xinfo.dgaAccel));
   Log("XINFO DGA pixmap %s\n", XInfoSupported(xinfo.dgaPixmap));
   dga2.home = dga2.chosen;
   xinfo.dgaOn = false;
   xinfo.dga = true;
   return true;
}


bool
XInfoDGA2PowerOn(VM *vm)
{
   if (!xinfo.dga) {
      return true;
   }
   bool ok = false;
   if (DGAHost().openFramebuffer(xinfo.display, xinfo.screen)) {
      ok = XInfoDGA2SetMode(vm);
      uint8_t *none;
      DGAHost().setMode(xinfo.display, xinfo.screen, 0, &none);
      XInfoDGA2Close();
      ok = ok && XInfoDGA2FindFBOffset();
   }
   if (!ok) {
      Msg_Append("msg.xinfo.dgaPowerOnFailed",
                 "XFree86 direct graphics (DGA extension) power on failed.\n");
      xinfo.dga = false;
   }
   return ok;
}


void
XInfoDGA2GrabServer(const char *, const char *)
{
   XGrabServer(xinfo.display);
   xinfo.dgaOn = false;
}


bool
XInfoDGA2On(bool, bool keepGrab)
{
   Display *d = xinfo.display;
   XInfoScreenSaverOff();
   if (dga2.count > 0 && dga2.chosen >= 0 && DGAHost().openFramebuffer(d, xinfo.screen)) {
      if (XInfoDGA2SetMode(nullptr)) {
         xinfo.dgaOn = true;
         if (!keepGrab) {
            XUngrabServer(d);
         }
         DGAHost().selectInput(d, xinfo.screen, kDGAInput);
         return true;
      }
      XInfoDGA2Close();
   }
   XInfoScreenSaverRestore();
   Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
   if (!keepGrab) {
      XUngrabServer(d);
   }
   return false;
}


void
XInfoDGA2Off(bool ungrab)
{
   Display *d = xinfo.display;
   if (xinfo.dgaOn) {
      uint8_t *none;
      if (dga2.home >= 0 && dga2.home != dga2.chosen) {
         DGAHost().setMode(d, xinfo.screen, dga2.modes[dga2.home].num, &none);
      }
      DGAHost().setMode(d, xinfo.screen, 0, &none);
      XInfoDGA2Close();
      XInfoScreenSaverRestore();
      xinfo.dgaOn = false;
   }
   if (ungrab) {
      XUngrabServer(d);
   }
}


bool
XInfoDGA2IsOn(void)
{
   return xinfo.dga && xinfo.dgaOn;
}


bool
XInfoDGA2ChooseMode(int width, int height, int depth, int bpp, int originX, int originY)
{
   int i = DGASearch_ChooseDGA2Mode(dga2.modes, dga2.count, width, height, depth, bpp);
   if (i < 0) {
      return false;
   }
   dga2.chosen = i;
   Log("Setting DGA origin to (%d,%d)\n", originX, originY);
   /* The guest screen is placed inside the mode by the frame-buffer
    * layout; the viewport stays at the mode's corner. */
   dga2.originX = dga2.originY = 0;
   if (xinfo.dgaOn) {
      return XInfoDGA2SetMode(nullptr);
   }
   return true;
}


bool
XInfoDGA2FindFBOffset(void)
{
   DGASearchGeometry g;
   bool ok = DGASearch_Geometry((uint32_t)xinfo.bitsPerPixel, xinfo.fbWidth, xinfo.fbHeight,
                                xinfo.fbPitch, xinfo.fbSize, &g);
   if (ok && XInfoUseSavedOffset(g.range)) {
      return true;
   }
   XInfoDGA2GrabServer(nullptr, nullptr);
   XInfoPattern pattern;
   bool shown = ok && XInfoPattern_Show(&pattern, xinfo.fbWidth, xinfo.fbHeight, g.w, g.h);
   int64_t offset = -1;
   if (shown && XInfoDGA2On(false, true)) {
      DGAHost().sync(xinfo.display, xinfo.screen);
      if (XInfoCheckVT(-1) && !XInfoDGA2Probe(&offset)) {
         offset = -1;
      }
   }
   XInfoDGA2Off(true);
   if (shown) {
      XInfoPattern_Remove(&pattern);
   }
   if (offset < 0) {
      Msg_Append("msg.xinfo.dgaFindFBOffsetFailed", "Failed to find frame buffer offset.\n");
      return false;
   }
   xinfo.fbOffset = (int32_t)offset;
   return true;
}


void
XInfoDGA2Exit(void)
{
   dga2 = DGA2Modes{{}, 0, -1, -1, 0, 0, nullptr, 0};
}
