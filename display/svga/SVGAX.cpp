/*
 * SVGAX.cpp --
 *
 *    The SVGA X window back end: the check of the X display, power-on and
 *    power-off of the window, colormap and GC, the mode change, the
 *    palette, exposures, the put of a changed rectangle and the sync, and
 *    the operation table.  The frame-buffer images are in SVGAXImage.cpp,
 *    the accelerated drawing in SVGAXAccel.cpp, full-screen direct video
 *    in SVGAXDirect.cpp.
 */
#include "display/svga/SVGAXInt.h"

#include <algorithm>
#include <cstdlib>

#include "display/GuiWindow.h"
#include "display/XInfo.h"
#include "display/svga/SVGAXImage.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Shows the guest screen in an X window and keeps that window in step with the adapter's
// registers. SVGAX_Init accepts or refuses the display, then SVGAX_PowerOn builds a state object
// and publishes it in a file static once it is complete. The drawing, palette and mode operations
// fetch it through SVGAXGetState and do nothing when there is none, which is how headless runs
// work. Changed rectangles and exposures meet in SVGAX_PutRect, which clips them and passes them
// to the image code. SVGAX_PowerOff tears the state down again.
const char kUnit[] = "F(812)";
constexpr uint32_t SVGAX_MAX_BPP = 32;
constexpr uint32_t SVGAX_PSEUDO_MAX_DEPTH = 8;
constexpr uint32_t SVGAX_PSEUDO_MAX_RGB = 16;

SVGAXState *state;


// Redraws an exposed area through SVGAX_PutRect. The handler is registered for non-maskable events
// too, so it sees other event types and must let them pass untouched.
void
SVGAXExposure(Widget, XtPointer data, XEvent *ev, Boolean *continueToDispatch)
{
   if (ev->type != Expose && ev->type != GraphicsExpose) {
      return;
   }
   *continueToDispatch = False;
   SVGAShared *b = static_cast<SVGAShared *>(static_cast<void *>(data));
   // While the adapter is disabled or full screen is active the event is still consumed, but
   // nothing is drawn.
   if (b->reg[SVGA_REG_ENABLE] && !b->fullScreenActive) {
      /* Both event kinds share the leading fields of an exposure. */
      int x = ev->type == Expose ? ev->xexpose.x : ev->xgraphicsexpose.x;
      int y = ev->type == Expose ? ev->xexpose.y : ev->xgraphicsexpose.y;
      int w = ev->type == Expose ? ev->xexpose.width : ev->xgraphicsexpose.width;
      int h = ev->type == Expose ? ev->xexpose.height : ev->xgraphicsexpose.height;
      svgaxExposed = true;
      // The event gives a size, while SVGAX_PutRect takes an exclusive corner: x 10 with width 20
      // covers columns 10 to 29.
      SVGAX_PutRect(b, x, y, x + w, y + h);
   }
}


/* Depth, pixel size and colours of the display as the guest sees them. */
void
SVGAXDescribeHost(SVGAXState *s, SVGAShared *b)
{
   const XVisualInfo &vi = xinfo.visualInfo;
   b->reg[SVGA_REG_HOST_DEPTH] = (uint32_t)vi.depth;
   b->reg[SVGA_REG_BITS_PER_PIXEL] = (uint32_t)xinfo.bitsPerPixel;
   // SVGAX_Init lets just PseudoColor and TrueColor through, so this branch is the palette case.
   if (vi.c_class != TrueColor) {
      uint32_t bits = (uint32_t)vi.bits_per_rgb;
      b->reg[SVGA_REG_INDEXED_COLOR] = 1;
      // With a palette the three masks give the range of a colour component instead of a place in
      // the pixel: 8 bits per component gives 0xFF in each.
      b->reg[SVGA_REG_MASK_RED] = b->reg[SVGA_REG_MASK_GREEN] = b->reg[SVGA_REG_MASK_BLUE] =
         (1u << bits) - 1;
      // Prepares the scaling that SVGAX_StoreColors applies to each component, up to the 16-bit
      // range of an XColor.
      DVGA_MaskToShift(&s->conv, bits, 0xFFFF);
      s->indexed = true;
   } else {
      b->reg[SVGA_REG_INDEXED_COLOR] = 0;
      b->reg[SVGA_REG_MASK_RED] = (uint32_t)vi.red_mask;
      b->reg[SVGA_REG_MASK_GREEN] = (uint32_t)vi.green_mask;
      b->reg[SVGA_REG_MASK_BLUE] = (uint32_t)vi.blue_mask;
   }
}


// Also cleans up after a power-on that stopped halfway: the state comes zeroed from calloc, so
// each null or None test skips what was not made yet. The X resources go before the widget, and
// the state itself last.
void
SVGAXFreeState(SVGAXState *s)
{
   Display *d = s->display;
   SVGAXImage_Free(s);
   if (d != nullptr) {
      if (s->colormap != None) {
         XFreeColormap(d, s->colormap);
      }
      if (s->gc != nullptr) {
         XFreeGC(d, s->gc);
      }
      if (s->putGC != nullptr) {
         XFreeGC(d, s->putGC);
      }
      SVGAXFreeGCCache(s);
   }
   if (s->widget != nullptr) {
      // Xt finds the handler by its procedure and client data, so this has to pass the same block
      // pointer that was used when it was added.
      XtRemoveRawEventHandler(s->widget, ExposureMask, True, SVGAXExposure, XtPointer(s->block));
      XtDestroyWidget(s->widget);
   }
   free(s);
}


// Creates the display resources in order and stores each in the state as soon as it exists. On
// false it undoes nothing itself; SVGAX_PowerOn hands the partial state to SVGAXFreeState.
bool
SVGAXPowerOnSteps(SVGAXState *s, SVGAShared *b)
{
   SVGAXDescribeHost(s, b);
   b->hostFBPhys = 0;
   // Losing direct frame-buffer access is not fatal: full screen is marked impossible, a pending
   // message becomes a warning, and the window is still set up.
   if (!SVGAX_DGASetup(b, true)) {
      b->fullScreenPossible = 0;
      if (Msg_Present()) {
         Msg_Post(MSG_WARNING, "msg.svgax.dgaPowerOnFailed",
                  "Full-screen SVGA will not be available.\n");
      }
   }
   if (!SVGAXImage_Create(s, b)) {
      return false;
   }
   s->widget = GuiWindow().createVMWindow("svga", (int)b->reg[SVGA_REG_MAX_WIDTH],
                                          (int)b->reg[SVGA_REG_MAX_HEIGHT], false);
   s->window = s->widget != nullptr ? XtWindow(s->widget) : None;
   if (s->window == None) {
      Msg_Append("msg.svgax.noWindow", "Cannot create the window for the SVGA display.\n");
      return false;
   }
   XSelectInput(s->display, s->window, ExposureMask);
   /* Graphics exposures cannot be selected: they come with the GC, so the
    * handler is raw and non-maskable for them. */
   XtAddRawEventHandler(s->widget, ExposureMask, True, SVGAXExposure, XtPointer(b));
   if (s->indexed) {
      // AllocAll makes the cells writable and owned by this client, which XStoreColors needs;
      // storing into cells allocated read-only is an X error.
      s->colormap = XCreateColormap(s->display, xinfo.root, xinfo.visual, AllocAll);
      XSetWindowColormap(s->display, s->window, s->colormap);
   }
   // A default GC has graphics exposures on, so copies made with it report source areas that were
   // hidden, and SVGAXExposure repaints them.
   s->gc = XCreateGC(s->display, s->window, 0, nullptr);
   /* Puts have a GC of their own: its clip follows the rectangle put, and
    * a put never needs the exposure events a copy asks for. */
   XGCValues noExposures;
   noExposures.graphics_exposures = False;
   s->putGC = XCreateGC(s->display, s->window, GCGraphicsExposures, &noExposures);
   s->useCounter = 1;
   // The hint is given just for a local display, as direct frame-buffer access cannot work across
   // a network connection.
   if (!b->fullScreenPossible && xinfo.local) {
      if (!xinfo.xfree86 && !xinfo.dga) {
         Msg_Hint(
            TRUE, "hint.svgax.noDGAnotXFree86", MSG_HINT_OK,
            "The virtual machine will not be able to run in full-screen SVGA mode, because your X "
            "server is not an XFree86 server and does not support the XFree86 DGA extension for "
            "direct-to-frame-buffer graphics.");
      } else {
         Msg_Hint(
            TRUE, "hint.svgax.noDGAisXFree86", MSG_HINT_OK,
            "The virtual machine will not be able to run in full-screen SVGA mode, because your X "
            "server does not support the XFree86 DGA extension for direct-to-frame-buffer "
            "graphics, "
            "or because DGA is supported but the virtual machine cannot use it.");
      }
   }
   return true;
}


void
SVGAXNeverCalled(SVGAShared *)
{
   NOT_IMPLEMENTED_TAG(kUnit);
}


// Frees the images but leaves the window and the state object alone. It reads the static directly,
// so it works even when XInfo_Display answers null.
void
SVGAXCoreDump(SVGAShared *)
{
   if (state != nullptr) {
      SVGAXImage_Free(state);
   }
}


bool
SVGAXFrameBufferRegion(SVGAShared *, void *)
{
   return true;
}


void
SVGAXFlush(SVGAShared *)
{
   if (SVGAXGetState() != nullptr) {
      XFlush(state->display);
   }
}


bool
SVGAXNotCalled(SVGAShared *)
{
   return false;
}


uint32_t
SVGAXLineBytes(SVGAShared *b, uint32_t, uint32_t)
{
   return b->reg[SVGA_REG_BYTES_PER_LINE];
}


void
SVGAXHostGeometry(SVGAShared *, uint32_t, uint32_t, uint32_t *hostWidth, uint32_t *hostHeight,
                  uint32_t *fbOffset)
{
   *hostWidth = (uint32_t)xinfo.rootAttributes.width;
   *hostHeight = (uint32_t)xinfo.rootAttributes.height;
   *fbOffset = (uint32_t)xinfo.fbOffset;
}

} // namespace


// Raised by SVGAXExposure just before its put, so code further down the put path can tell an
// exposure from an ordinary update.
bool svgaxExposed;


// The entries are matched by position, so their order must follow the members of SVGABackend; a
// null marks an operation this back end does not supply.
SVGABackend SVGAX_Backend = {
   SVGAX_Init,        nullptr,           SVGAXNeverCalled,
   SVGAX_PowerOn,     SVGAX_PowerOff,    SVGAXFrameBufferRegion,
   SVGAXCoreDump,     SVGAX_LatePowerOn, SVGAX_ModeChange,
   SVGAX_StoreColors, SVGAX_PutRect,     SVGAXFlush,
   SVGAX_AccelOp,     SVGAX_Sync,        SVGAXNotCalled,
   SVGAXNotCalled,    SVGAXLineBytes,    SVGAXHostGeometry,
   SVGAX_Fill,        SVGAX_Copy,        nullptr,
   nullptr,           nullptr,           nullptr,
   nullptr,           nullptr,           nullptr,
   SVGAX_RopFill,     SVGAX_RopCopy,     nullptr,
   nullptr,           nullptr,           nullptr,
};


// Null both before power-on has finished and when there is no display, so one test in the caller
// covers both.
SVGAXState *
SVGAXGetState(void)
{
   return XInfo_Display() != nullptr ? state : nullptr;
}


bool
SVGAX_UsesSharedMemory(void)
{
   return state != nullptr && state->shm;
}


int
SVGAX_ImageCount(void)
{
   return state != nullptr ? state->imageCount : 0;
}


bool
SVGAX_Init(void)
{
   if (xinfo.display == nullptr) {
      return true; // headless: the window back end stays off
   }
   int bpp = xinfo.bitsPerPixel;
   if (bpp > (int)SVGAX_MAX_BPP) {
      Msg_Append("msg.svgax.bppTooLarge",
                 "Your X display is %d bits per pixel; it must be no more than %d.\n", bpp,
                 (int)SVGAX_MAX_BPP);
      return false;
   }
   // 8, 16, 24 and 32 bits per pixel pass; a packed 4-bit display is refused.
   if (bpp % 8 != 0) {
      Msg_Append("msg.svgax.bppNotX8",
                 "Your X display is %d bit%s per pixel; it must be a multiple of 8.\n", bpp,
                 bpp > 1 ? "s" : "");
      return false;
   }
   const XVisualInfo &vi = xinfo.visualInfo;
   if (vi.c_class == PseudoColor) {
      // SVGAX_StoreColors fills at most 1 << 8 cells, so a deeper palette is refused. The message
      // caps its shift at 30 to keep the colour count within an int.
      if (vi.depth > (int)SVGAX_PSEUDO_MAX_DEPTH) {
         Msg_Append("msg.svgax.pseudocolorTooDeep",
                    "Your X display depth in pseudocolor is %d bits (%d colors); it must be no "
                    "more than %d bits "
                    "(%d colors).\n",
                    vi.depth, 1 << std::min(vi.depth, 30), (int)SVGAX_PSEUDO_MAX_DEPTH,
                    1 << SVGAX_PSEUDO_MAX_DEPTH);
         return false;
      }
      if (vi.bits_per_rgb > (int)SVGAX_PSEUDO_MAX_RGB) {
         Msg_Append("msg.svgax.pseudocolorRGBTooLarge",
                    "Your X display RGB component size in pseudocolor is %d bits; it must be no "
                    "more than %d "
                    "bits.\n",
                    vi.bits_per_rgb, (int)SVGAX_PSEUDO_MAX_RGB);
         return false;
      }
   } else if (vi.c_class != TrueColor) {
      Msg_Append("msg.svgax.unsupportedVisual",
                 "Only true-color and pseudocolor X server visuals are supported.\n");
      return false;
   }
   return true;
}


bool
SVGAX_PowerOn(SVGAShared *b, VM *)
{
   Display *d = XInfo_Display();
   if (d == nullptr) {
      return true; // headless: the device describes a host of its own
   }
   SVGAXState *s = static_cast<SVGAXState *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      Msg_Append("msg.svgax.noMem", "Cannot allocate memory for SVGA X interface.\n");
      return false;
   }
   s->display = d;
   s->block = b;
   // Zero is a valid shared-memory id, so the zeroed segments are set to -1 to mean that none is
   // attached.
   for (SVGAXSegment &seg : s->segments) {
      seg.info.shmid = -1;
   }
   if (!SVGAXPowerOnSteps(s, b)) {
      SVGAXFreeState(s);
      return false;
   }
   // Published only after every step has succeeded; until then SVGAXGetState answers null, so an
   // early exposure draws nothing.
   state = s;
   Log("SVGAX window 0x%lx, %s frame buffer of %u bytes in %d image%s, %u bytes per line\n",
       (unsigned long)s->window, s->shm ? "shared-memory" : "plain", b->reg[SVGA_REG_FB_MAX_SIZE],
       s->imageCount, s->imageCount == 1 ? "" : "s", b->reg[SVGA_REG_BYTES_PER_LINE]);
   return true;
}


void
SVGAX_PowerOff(SVGAShared *b)
{
   if (state == nullptr) {
      return;
   }
   // In shared-memory mode the guest frame buffer lives in the images freed below, so its address
   // is dropped first and cannot be left dangling.
   if (state->shm && b->guestFB != 0) {
      b->guestFB = 0; // the memory goes with the images
   }
   SVGAXFreeState(state);
   state = nullptr;
}


void
SVGAX_Show(SVGAShared *, bool on)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr) {
      return;
   }
   if (on) {
      XtManageChild(s->widget);
   } else {
      XtUnmanageChild(s->widget);
   }
}


void
SVGAX_ModeChange(SVGAShared *b)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr) {
      return;
   }
   // X does not allow a window of zero width or height, so a register that is still 0 is raised to
   // 1.
   XtVaSetValues(s->widget, XtNwidth, (Dimension)std::max<uint32_t>(b->reg[SVGA_REG_WIDTH], 1),
                 XtNheight, (Dimension)std::max<uint32_t>(b->reg[SVGA_REG_HEIGHT], 1), nullptr);
   XInfo_SetResolution((int)b->reg[SVGA_REG_WIDTH], (int)b->reg[SVGA_REG_HEIGHT], b->originX,
                       b->originY, b->fullScreenActive != 0);
   SVGAX_DGASetup(b, false);
   // Clearing the border writes straight into the host frame buffer, so it is done only when full
   // screen is possible.
   if (b->fullScreenPossible) {
      SVGA_CenterAndClear(b, (uint32_t)xinfo.rootAttributes.width,
                          (uint32_t)xinfo.rootAttributes.height, (uint32_t)xinfo.fbOffset,
                          reinterpret_cast<uint8_t *>((uintptr_t)b->hostFB));
   }
   GuiWindow().recenterVMView();
   GuiWindow().processEvents();
}


void
SVGAX_StoreColors(SVGAShared *b)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr || !s->indexed) {
      return;
   }
   // The number of cells follows the display's depth: 16 at depth 4, 256 at depth 8. Storing past
   // the end of the colormap would be an X error.
   uint32_t n = 1u << std::min<uint32_t>(b->reg[SVGA_REG_HOST_DEPTH], SVGAX_PSEUDO_MAX_DEPTH);
   XColor colors[SVGA_PALETTE_ENTRIES];
   for (uint32_t i = 0; i < n; i++) {
      colors[i].pixel = i;
      colors[i].red = (unsigned short)DVGA_Convert(&s->conv, b->colormap[i][0]);
      colors[i].green = (unsigned short)DVGA_Convert(&s->conv, b->colormap[i][1]);
      colors[i].blue = (unsigned short)DVGA_Convert(&s->conv, b->colormap[i][2]);
      colors[i].flags = DoRed | DoGreen | DoBlue;
   }
   XStoreColors(s->display, s->colormap, colors, (int)n);
   if (b->fullScreenActive) {
      SVGAXDirect_InstallColormap(s->colormap);
   } else {
      GuiWindow().setColormap(s->colormap);
   }
}


bool
SVGAX_PutRect(SVGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr) {
      return true;
   }
   x0 = std::max(x0, 0);
   y0 = std::max(y0, 0);
   // The registers are unsigned and the corners signed, so the comparison is made in 64 bits. On a
   // 640-pixel-wide screen a rectangle from 600 to 700 becomes 600 to 640.
   x1 = std::min<int64_t>(x1, b->reg[SVGA_REG_WIDTH]);
   y1 = std::min<int64_t>(y1, b->reg[SVGA_REG_HEIGHT]);
   // A rectangle clipped to nothing counts as success, because false would stop the change-map
   // walk.
   if (x0 >= x1 || y0 >= y1) {
      return true;
   }
   SVGAXImage_Put(s, b, x0, y0, x1, y1);
   return true;
}


void
SVGAX_Sync(SVGAShared *)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr) {
      return;
   }
   XInfo_DGASync();
   GuiWindow().processEvents();
}


// Returns once the server has handled the last put, so its image memory can be reused. Pending
// events are processed first, since they may already show that, and the costly round trip is made
// only if they do not.
void
SVGAXAwaitPuts(SVGAXState *s)
{
   GuiWindow().processEvents();
   /* Any reply or event, a put's completion among them, tells how far the
    * server has got. */
   if (s->putPending && (long)(LastKnownRequestProcessed(s->display) - s->lastPut) < 0) {
      XSync(s->display, False);
   }
   s->putPending = false;
}
