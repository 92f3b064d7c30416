/*
 * SVGAXDirect.cpp --
 *
 *    Full-screen direct video of the SVGA X back end: the set-up that
 *    lays the guest frame buffer out like the host's and chooses the
 *    drawing slots, the capability words and hints, and the accelerated
 *    fills and copies drawn on the host screen while the guest is shown
 *    there (the DGA 1 requests this system adds, or the DGA 2 calls).
 */
#include "display/svga/SVGAXInt.h"

#include <algorithm>

#include "display/DGAHost.h"
#include "display/XInfo.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

enum : uint32_t {
   SVGAX_DIRECT_CAPS = 3, // fill and copy
   SVGAX_DIRECT_LIMIT = 0x1FFFE,
};

/* Where a newer server can be had, named at the end of the two hints. */
const char kUpdateHint[] =
   "An updated X server is available from the distributor of your operating system.\n";

int
Origin(int v, int16_t o)
{
   return v + o;
}


/* The part of box (x, y, w, h) inside clip; false when empty. */
bool
SVGAXIntersect(const XRectangle &clip, int *x, int *y, int *w, int *h)
{
   int x0 = std::max(*x, (int)clip.x), y0 = std::max(*y, (int)clip.y);
   int x1 = std::min(*x + *w, clip.x + (int)clip.width);
   int y1 = std::min(*y + *h, clip.y + (int)clip.height);
   if (x0 >= x1 || y0 >= y1) {
      return false;
   }
   *x = x0;
   *y = y0;
   *w = x1 - x0;
   *h = y1 - y0;
   return true;
}


/* Calls draw for the box, or for each non-empty part of it inside one of
 * the n clip rectangles. */
template <typename Draw>
void
SVGAXEachPart(int x, int y, int w, int h, const XRectangle *clips, int n, Draw draw)
{
   if (n <= 0) {
      draw(x, y, w, h);
      return;
   }
   for (int i = 0; i < n; i++) {
      int cx = x, cy = y, cw = w, ch = h;
      if (SVGAXIntersect(clips[i], &cx, &cy, &cw, &ch)) {
         draw(cx, cy, cw, ch);
      }
   }
}

} // namespace


bool
SVGAX_DGASetup(SVGAShared *b, bool first)
{
   if (!xinfo.dga || Config_GetBool(FALSE, "svga.noDGA")) {
      return false;
   }
   bool dga2 = xinfo.dgaMajor >= 2;
   if (dga2 ? (b->hostFBPhys == 0 || b->fullScreenActive) : b->hostFBPhys == 0) {
      if (xinfo.fbAddress % SVGA_PAGE_SIZE != 0) {
         Msg_Append("msg.svgax.dgaBadFBStart",
                    "XFree86 DGA frame buffer (0x%08x) does not start on a page boundary.\n",
                    xinfo.fbAddress);
         return false;
      }
      b->hostFBPhys = xinfo.fbAddress;
      b->hostFB = (uint32_t)(uintptr_t)xinfo.fbMapping;
      uint32_t w = dga2 ? xinfo.fbWidth : (uint32_t)xinfo.rootAttributes.width;
      uint32_t h = dga2 ? xinfo.fbHeight : (uint32_t)xinfo.rootAttributes.height;
      if (!SVGA_SetHostFBLayout(b, w, h, xinfo.fbPitch, (uint32_t)xinfo.fbOffset, xinfo.fbSize,
                                first)) {
         return false;
      }
   }
   /* The back end's own table: what the device calls for the FIFO's fills
    * and copies.  An empty slot makes the device draw in software, into
    * the host frame buffer while the picture lives there. */
   SVGABackend &t = SVGAX_Backend;
   if (dga2) {
      t.fill = xinfo.dgaAccel ? SVGAXDGA2Fill : nullptr;
      t.copy = xinfo.dgaAccel ? SVGAXDGA2Copy : nullptr;
      t.ropFill = nullptr;
      t.ropCopy = nullptr;
   } else {
      t.fill = xinfo.dgaAccel ? SVGAX_Fill : nullptr;
      t.copy = xinfo.dgaAccel ? SVGAX_Copy : nullptr;
      t.ropFill = xinfo.dgaAccel ? SVGAX_RopFill : nullptr;
      t.ropCopy = xinfo.dgaAccel ? SVGAX_RopCopy : nullptr;
   }
   b->fullScreenPossible = 1;
   return true;
}


void
SVGAXDirect_LatePowerOn(SVGAShared *b)
{
   b->directAccelCaps = 0;
   b->directAccelLimit = 0;
   if (!xinfo.dga) {
      return;
   }
   bool v11 = xinfo.dgaMajor > 1 || (xinfo.dgaMajor == 1 && xinfo.dgaMinor >= 1);
   if (v11 && xinfo.dgaAccel) {
      b->directAccelCaps = SVGAX_DIRECT_CAPS;
      b->directAccelLimit = SVGAX_DIRECT_LIMIT;
   } else if (v11) {
      Msg_Hint(TRUE, "hint.svgax.dgaNoAccel", MSG_HINT_OK,
               "Your X server does not support XFree86 DGA accelerated graphics on your display "
               "hardware.  Full-screen SVGA mode will not have acceleration.\n\n%s",
               kUpdateHint);
   } else {
      Msg_Hint(TRUE, "hint.svgax.dgaNot11", MSG_HINT_OK,
               "Your X server supports XFree86 DGA version %d.%d.  DGA version 1.1 or later is "
               "currently required for accelerated graphics in full-screen SVGA mode.\n\n%s",
               xinfo.dgaMajor, xinfo.dgaMinor, kUpdateHint);
   }
}


void
SVGAXDirect_Fill(SVGAXState *s, SVGAShared *b, GC gc, int x, int y, int w, int h)
{
   if (w > 0 && h > 0) {
      DGAHost().accelFillRect(s->display, xinfo.screen, xinfo.root, gc, Origin(x, b->originX),
                              Origin(y, b->originY), (unsigned)w, (unsigned)h);
   }
}


void
SVGAXDirect_Copy(SVGAXState *s, SVGAShared *b, GC gc, int sx, int sy, int dx, int dy, int w, int h)
{
   if (w > 0 && h > 0) {
      DGAHost().accelCopyArea(s->display, xinfo.screen, xinfo.root, gc, Origin(sx, b->originX),
                              Origin(sy, b->originY), (unsigned)w, (unsigned)h,
                              Origin(dx, b->originX), Origin(dy, b->originY));
   }
}


void
SVGAXDirect_QueuedFill(SVGAXState *s, SVGAShared *b, GC gc, const int16_t box[4], uint32_t color,
                       const XRectangle *clips, int n)
{
   int x = Origin(box[0], b->originX), y = Origin(box[1], b->originY);
   int w = box[2] - box[0], h = box[3] - box[1];
   if (w <= 0 || h <= 0) {
      return;
   }
   if (xinfo.dgaMajor < 2) {
      DGAHost().accelFillRect(s->display, xinfo.screen, xinfo.root, gc, x, y, (unsigned)w,
                              (unsigned)h);
      return;
   }
   /* DGA 2 has no GC: the clip rectangles (moved by the origin already)
    * are cut out one by one, and the raster operation is not used. */
   DGAHost().sync(s->display, xinfo.screen);
   SVGAXEachPart(x, y, w, h, clips, n, [&](int cx, int cy, int cw, int ch) {
      DGAHost().fillRectangle(s->display, xinfo.screen, cx, cy, (unsigned)cw, (unsigned)ch, color);
   });
}


void
SVGAXDirect_QueuedCopy(SVGAXState *s, SVGAShared *b, GC gc, const int16_t box[4], int sx, int sy,
                       const XRectangle *clips, int n)
{
   int x = Origin(box[0], b->originX), y = Origin(box[1], b->originY);
   int srcX = Origin(sx, b->originX), srcY = Origin(sy, b->originY);
   int w = box[2] - box[0], h = box[3] - box[1];
   if (w <= 0 || h <= 0) {
      return;
   }
   if (xinfo.dgaMajor < 2) {
      DGAHost().accelCopyArea(s->display, xinfo.screen, xinfo.root, gc, srcX, srcY, (unsigned)w,
                              (unsigned)h, x, y);
      return;
   }
   DGAHost().sync(s->display, xinfo.screen);
   SVGAXEachPart(x, y, w, h, clips, n, [&](int cx, int cy, int cw, int ch) {
      DGAHost().copyArea(s->display, xinfo.screen, srcX + (cx - x), srcY + (cy - y), (unsigned)cw,
                         (unsigned)ch, cx, cy);
   });
}


bool
SVGAXDGA2Fill(SVGAShared *b, uint32_t color, int32_t x, int32_t y, int32_t w, int32_t h)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr || !b->fullScreenActive) {
      return SVGAX_Fill(b, color, x, y, w, h);
   }
   DGAHost().sync(s->display, xinfo.screen);
   if (w > 0 && h > 0) {
      DGAHost().fillRectangle(s->display, xinfo.screen, Origin(x, b->originX),
                              Origin(y, b->originY), (unsigned)w, (unsigned)h, color);
   }
   return true;
}


bool
SVGAXDGA2Copy(SVGAShared *b, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w,
              int32_t h)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr || !b->fullScreenActive) {
      return SVGAX_Copy(b, srcX, srcY, dstX, dstY, w, h);
   }
   DGAHost().sync(s->display, xinfo.screen);
   if (w > 0 && h > 0) {
      DGAHost().copyArea(s->display, xinfo.screen, Origin(srcX, b->originX),
                         Origin(srcY, b->originY), (unsigned)w, (unsigned)h,
                         Origin(dstX, b->originX), Origin(dstY, b->originY));
   }
   return true;
}


void
SVGAXDirect_InstallColormap(Colormap cmap)
{
   Display *d = XInfo_Display();
   if (d == nullptr) {
      return;
   }
   if (xinfo.dgaMajor < 2) {
      if (!DGAHost().installColormap(d, xinfo.screen, cmap)) {
         Log("MKS failed to install DGA colormap.\n");
      }
      XSync(d, False);
   } else {
      DGAHost().installColormap2(d, xinfo.screen, cmap);
      DGAHost().sync(d, xinfo.screen);
   }
}
