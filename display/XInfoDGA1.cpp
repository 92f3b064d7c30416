/*
 * XInfoDGA1.cpp --
 *
 *    Direct video through XFree86-DGA 1.x: the query at start-up (feature
 *    flags, video information, the frame buffer mapped from physical
 *    memory), the search for the visible screen inside that mapping, and
 *    direct graphics on and off.
 */
#include "display/XInfoInt.h"

#include <cstdlib>
#include <cstring>

#include "display/DGAHost.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kUnit[] = "F(xinfo-dga1)";

/* The mapping as the host table gave it, before it moved into the window. */
uint8_t *mappedAt;

const char *
XInfoSupported(bool yes)
{
   return yes ? "supported" : "not supported";
}


/* Steps 1 and 2: the feature flags. */
bool
XInfoDGA1Features(int *flags)
{
   char why[512];
   XInfo_TrapBegin();
   bool ok = DGAHost().queryDirectVideo(xinfo.display, xinfo.screen, flags);
   // A trapped X error is tested before the return value because only it carries a text saying
   // why. The trap has to be closed on every path, so nothing returns between Begin and End.
   if (XInfo_TrapEnd(why, sizeof why)) {
      Msg_Append("msg.xinfo.dgaQueryDirectVideoFailed",
                 "Failed to query XFree86 DGA features: %s.\n", why);
      return false;
   }
   // A successful query is not enough: the extension can be on the server while this particular
   // screen has no direct video, which the present bit tells.
   if (!ok || !(*flags & DGA1_DIRECT_PRESENT)) {
      Msg_Append("msg.xinfo.noDGAScreen", "No XFree86 DGA support for this X screen.\n");
      return false;
   }
   Log("XINFO DGA DirectVideo flags 0x%x\n", *flags);
   xinfo.dgaAccel = (*flags & DGA1_ACCEL_REQUESTS) && !Config_GetBool(FALSE, "xinfo.noDGAAccel");
   xinfo.dgaPixmap = false;
   Log("XINFO DGA acceleration %s\n", XInfoSupported(xinfo.dgaAccel));
   Log("XINFO DGA pixmap %s\n", XInfoSupported(xinfo.dgaPixmap));
   return true;
}


/* Steps 3 to 7: where the frame buffer is and whether it can be used. */
bool
XInfoDGA1Video(void)
{
   char why[512];
   uint32_t base = 0;
   int width = 0, bank = 0, memKB = 0;
   XInfo_TrapBegin();
   bool ok = DGAHost().getVideo(xinfo.display, xinfo.screen, &base, &width, &bank, &memKB);
   if (XInfo_TrapEnd(why, sizeof why)) {
      Msg_Append("msg.xinfo.dgaGetVideoFailedReason",
                 "Failed to get XFree86 DGA video information: %s.\n", why);
      return false;
   }
   if (!ok) {
      Msg_Append("msg.xinfo.dgaGetVideoFailed", "Failed to get XFree86 DGA video information.\n");
      return false;
   }
   int rootW = xinfo.rootAttributes.width, rootH = xinfo.rootAttributes.height;
   // The visible screen must fit inside one frame-buffer line, so a line shorter than the root
   // window cannot hold it.
   if (width < rootW) {
      Msg_Append("msg.xinfo.dgaTooNarrow",
                 "XFree86 DGA display width is smaller than root window width (%d < %d).\n", width,
                 rootW);
      return false;
   }
   // Both products are formed in 64 bits so that large values cannot wrap before they are
   // compared. A width of 1024 at 32 bits per pixel gives a pitch of 4096 bytes; 4096 KB of memory
   // gives 4194304 bytes.
   uint64_t pitch = (uint64_t)width * (uint32_t)xinfo.bitsPerPixel / 8;
   uint64_t mem = (uint64_t)(uint32_t)memKB * 1024;
   // With pitch 4096 and 768 rows the screen needs 3145728 bytes, which fits in 4194304. The
   // second test keeps the size within the 32 bits of fbSize: 4194304 KB would be 4294967296
   // bytes, one too many.
   if (pitch * (uint64_t)rootH > mem || mem > UINT32_MAX) {
      Msg_Append("msg.xinfo.dgaTooWide",
                 "XFree86 DGA display width times height is bigger than frame buffer (%d > %d).\n",
                 (int)(pitch * (uint64_t)rootH), (int)mem);
      return false;
   }
   xinfo.fbAddress = base;
   xinfo.fbSize = (uint32_t)mem;
   xinfo.fbBankSize = (uint32_t)bank;
   xinfo.fbPitch = (uint32_t)pitch;
   Log("XINFO DGA start 0x%08x size %d bank size %d pitch %d\n", base, (int)mem, bank, (int)pitch);
   // Each line must end on a scanline pad boundary. Pitch 4096 is 32768 bits, a multiple of 32,
   // and passes; pitch 1023 is 8184 bits, leaves 24 over and is refused. The zero test comes first
   // because it guards the division.
   if (xinfo.scanlinePad <= 0 || (pitch * 8) % (uint64_t)xinfo.scanlinePad != 0) {
      Msg_Append(
         "msg.xinfo.dgaBadPitch",
         "XFree86 DGA width times pixel size (%d) is not a multiple of scanline pad (%d).\n",
         (int)pitch, xinfo.scanlinePad);
      return false;
   }
   // The later search and mapping treat the memory as one linear range, so a bank smaller than the
   // whole, such as 65536 of 4194304 bytes, rules direct video out.
   if ((uint32_t)bank < xinfo.fbSize) {
      Msg_Append("msg.xinfo.dgaBanked",
                 "XFree86 DGA frame buffer is banked (bank size %d < memory size %d).\n", bank,
                 (int)xinfo.fbSize);
      return false;
   }
   return true;
}


/* Step 8: the frame buffer mapped, inside the machine's low window. */
bool
XInfoDGA1Map(void)
{
   int stage = 0, err = 0;
   uint8_t *p = DGAHost().mapFrameBuffer(xinfo.fbAddress, xinfo.fbSize, &stage, &err);
   if (p == nullptr) {
      // Stage 0 means the device could not be opened; any other stage means the mapping itself
      // failed. Either way err holds the system's reason.
      if (stage == 0) {
         Msg_Append("msg.xinfo.dgaOpenDevMemFailed",
                    "Failed to open /dev/mem to map XFree86 DGA frame buffer: %s.\n",
                    Msg_StrError(err));
      } else {
         Msg_Append("msg.xinfo.dgaMMapFailed", "Failed to map XFree86 DGA frame buffer: %s.\n",
                    Msg_StrError(err));
      }
      return false;
   }
   uint8_t *w = XInfoIntoWindow(p, xinfo.fbSize);
   if (w == nullptr) {
      // The move failed, so the mapping is still at p and is released there; neither mappedAt nor
      // fbMapping has been set yet.
      DGAHost().unmapFrameBuffer(p, xinfo.fbSize);
      Msg_Append("msg.xinfo.dgaMMapFailed", "Failed to map XFree86 DGA frame buffer: %s.\n",
                 "no room below 4 GB");
      return false;
   }
   // Both addresses are kept: fbMapping is the one to read through, while mappedAt is needed to
   // move the mapping back and unmap it.
   mappedAt = p;
   xinfo.fbMapping = w;
   Log("XINFO DGA addr 0x%08x\n", (unsigned)(uintptr_t)w);
   return true;
}


// What the scan passes back to the row reader: the bytes in one visible row, which give the pixel
// count to fetch.
struct XInfoRowCtx {
   uint32_t lineBytes;
};

/* One screen row as the server shows it, at the screen's pixel format. */
bool
XInfoReadRootRow(void *ctx, uint32_t row, uint8_t *out)
{
   const XInfoRowCtx *c = static_cast<const XInfoRowCtx *>(ctx);
   uint32_t bytesPP = (uint32_t)xinfo.bitsPerPixel / 8;
   // The width is counted in pixels: 4096 line bytes at 4 bytes per pixel ask for 1024 pixels, one
   // row high.
   XImage *im = XGetImage(xinfo.display, xinfo.root, 0, (int)row, c->lineBytes / bytesPP, 1,
                          AllPlanes, ZPixmap);
   if (im == nullptr) {
      return false;
   }
   // The bytes are compared with raw frame-buffer memory, so an image in another depth or pixel
   // size is refused rather than copied.
   bool ok = im->depth == xinfo.visualInfo.depth && im->bits_per_pixel == xinfo.bitsPerPixel;
   if (ok) {
      memcpy(out, im->data, c->lineBytes);
   }
   XDestroyImage(im);
   return ok;
}


/* Steps 3 to 9 of the search: the pattern shown, direct graphics on for
 * a moment, the mapping scanned. */
bool
XInfoDGA1Search(const DGASearchGeometry &g)
{
   // Returns with the server grabbed, so other clients cannot draw over the pattern while it is
   // searched for. The grab is held until the Off call below.
   XInfoDGA1GrabServer("msg.xinfo.dgaFindFBOffsetWait", "Testing display...\n");
   XInfoPattern pattern;
   bool shown = XInfoPattern_Show(&pattern, (uint32_t)xinfo.rootAttributes.width,
                                  (uint32_t)xinfo.rootAttributes.height, g.w, g.h);
   bool found = false;
   if (shown && XInfoDGA1On(false, true)) {
      // Pending drawing must have reached the screen before its memory is read directly.
      XSync(xinfo.display, False);
      if (XInfoCheckVT(-1)) {
         XInfoRowCtx ctx{g.lineBytes};
         uint64_t offset = 0;
         found = DGASearch_Scan(xinfo.fbMapping, xinfo.fbPitch, g, XInfoReadRootRow, &ctx,
                                &offset) == DGA_SEARCH_FOUND;
         if (found) {
            xinfo.fbOffset = (int32_t)offset;
         }
      }
   }
   // Called on every path: when direct graphics never came on it skips that part and only releases
   // the grab.
   XInfoDGA1Off(true);
   XInfoPattern_Remove(&pattern);
   return found;
}

} // namespace


bool
XInfoDGA1Query(void)
{
   int flags = 0;
   // The order matters, and the first failure stops the chain: the video step sets the address and
   // size the map step uses, and the offset search reads through that mapping.
   if (XInfoDGA1Features(&flags) && XInfoDGA1Video() && XInfoDGA1Map() && XInfoDGA1FindFBOffset()) {
      xinfo.dga = true;
      return true;
   }
   if (Msg_Present()) {
      Msg_Post(MSG_WARNING, "msg.xinfo.dgaInitFailed",
               "XFree86 direct graphics (DGA extension) initialization failed.\n");
   }
   // Failure also answers true: it costs direct video only, and xinfo.dga is then not set here.
   return true;
}


bool
XInfoDGA1FindFBOffset(void)
{
   DGASearchGeometry g;
   bool ok =
      DGASearch_Geometry((uint32_t)xinfo.bitsPerPixel, (uint32_t)xinfo.rootAttributes.width,
                         (uint32_t)xinfo.rootAttributes.height, xinfo.fbPitch, xinfo.fbSize, &g);
   // A saved offset that is accepted for this range spares the grab, the test pattern and the
   // scan.
   if (ok && XInfoUseSavedOffset(g.range)) {
      return true;
   }
   // When no geometry could be worked out, g is not used and the search is skipped.
   if (!ok || !XInfoDGA1Search(g)) {
      Msg_Append("msg.xinfo.dgaFindFBOffsetFailed", "Failed to find frame buffer offset.\n");
      return false;
   }
   return true;
}


void
XInfoDGA1GrabServer(const char *key, const char *text)
{
   static const MsgButtonList continueButton[] = {{"msg.xinfo.dgaOnContinue", "Continue"},
                                                  {nullptr, nullptr}};
   int flags = 0;
   for (;;) {
      // Grabbing before asking closes the gap between test and use: once the flag is seen clear,
      // no other client can turn direct graphics on until the ungrab.
      XGrabServer(xinfo.display);
      flags = 0;
      DGAHost().queryDirectVideo(xinfo.display, xinfo.screen, &flags);
      if (!(flags & DGA1_DIRECT_GRAPHICS)) {
         break;
      }
      XUngrabServer(xinfo.display);
      // The ungrab request is only buffered by Xlib, so it is flushed before the question waits;
      // otherwise the other client would stay blocked and could never give up direct graphics.
      XFlush(xinfo.display);
      Msg_Question(continueButton, key, "%s", text);
   }
   if (flags & DGA1_DIRECT_KEYBOARD) {
      Log("XINFO DGA in direct keyboard mode but not in direct graphics mode\n");
   }
   if (flags & DGA1_DIRECT_MOUSE) {
      Log("XINFO DGA in direct mouse mode but not in direct graphics mode\n");
   }
   if (flags & DGA1_DIRECT_COLORMAP) {
      Log("XINFO DGA in direct colormap mode but not in direct graphics mode\n");
   }
}


bool
XInfoDGA1On(bool withInput, bool keepGrab)
{
   char why[512];
   // Done before the switch, so each way out of direct graphics, including the failure below, has
   // to restore the screen saver.
   XInfoScreenSaverOff();
   int flags = withInput ? DGA1_DIRECT_GRAPHICS | DGA1_DIRECT_KEYBOARD | DGA1_DIRECT_MOUSE
                         : DGA1_DIRECT_GRAPHICS;
   XInfo_TrapBegin();
   bool ok = DGAHost().directVideo(xinfo.display, xinfo.screen, flags);
   bool error = XInfo_TrapEnd(why, sizeof why);
   if (!ok || error) {
      /* The screen stays the server's: so does its screen saver. */
      XInfoScreenSaverRestore();
      if (error) {
         Msg_Append("msg.xinfo.dgaFailedReason", "Unable to turn on direct graphics: %s\n", why);
      } else {
         Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
      }
      return false;
   }
   xinfo.dgaOn = true;
   // A caller that still has work to do under the grab, as the offset search does, keeps it and
   // releases it through Off.
   if (!keepGrab) {
      XUngrabServer(xinfo.display);
   }
   return true;
}


void
XInfoDGA1Off(bool ungrab)
{
   // Calling this with direct graphics already off is harmless: only the requested ungrab is done.
   if (xinfo.dgaOn) {
      char why[512];
      XInfoScreenSaverRestore();
      XInfo_TrapBegin();
      // Flags of 0 drop graphics, keyboard and mouse together, whichever of them On had taken.
      bool ok = DGAHost().directVideo(xinfo.display, xinfo.screen, 0);
      if (XInfo_TrapEnd(why, sizeof why)) {
         Log("XINFO Unable to turn off direct graphics: %s\n", why);
         NOT_IMPLEMENTED_TAG(kUnit); // the screen cannot be given back
      }
      if (!ok) {
         Log("XINFO Unable to turn off direct graphics.\n");
         NOT_IMPLEMENTED_TAG(kUnit);
      }
      xinfo.dgaOn = false;
   }
   if (ungrab) {
      XUngrabServer(xinfo.display);
   }
}


bool
XInfoDGA1IsOn(void)
{
   int flags = 0;
   // The server is asked instead of reading xinfo.dgaOn, so another client's direct graphics
   // counts too.
   return xinfo.dga && DGAHost().queryDirectVideo(xinfo.display, xinfo.screen, &flags) &&
          (flags & DGA1_DIRECT_GRAPHICS);
}


void
XInfoDGA1Unmap(void)
{
   if (xinfo.fbMapping != nullptr && mappedAt != nullptr) {
      // The order is fixed: the mapping first returns to the address the host table gave, because
      // it is unmapped by that address and the same size.
      XInfoOutOfWindow(xinfo.fbMapping, mappedAt, xinfo.fbSize);
      DGAHost().unmapFrameBuffer(mappedAt, xinfo.fbSize);
   }
   // Once cleared, a second call finds nothing to unmap.
   mappedAt = nullptr;
}
