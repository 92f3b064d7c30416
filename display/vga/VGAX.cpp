/*
 * VGAX.cpp --
 *
 *    The VGA X window back end: power-on and power-off of its window,
 *    images, GCs and colours, the guest palette as X pixels, the resize
 *    at a mode change, exposures and the put of a box of the main image.
 *    The drawing itself is in VGAXText.cpp and VGAXGraphics.cpp.
 */
#include "display/vga/VGAXInt.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/GuiWindow.h"
#include "display/vga/VGA.h"
#include "display/MKS.h"
#include "display/XInfo.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Owns the X side of the VGA screen: one VGAXState with the window, the main image, the GCs and
// the guest palette as pixels. Power-on chooses the colour handling from the visual, creates the
// window, tries a shared image before a plain one, and publishes the state only when every step
// has worked; any failure goes through VGAXFreeState. Resizes, palette loads and puts then fetch
// the state with VGAXGetState and do nothing without one. Exposures and resizes feed the changed
// box of the shared block, from which the renderers draw.
enum : uint32_t {
   VGAX_STATE_ID = 1, // the block's windowState word while live
   DAC_BITS = 6,
   AT_MODE_PALETTE_BITS = 0x80, // at[16]: colour select gives bits 4-5
   AT_MODE_PEL_WIDTH = 0x40,    // at[16]: 256-colour mode
   AT_COLOR_SELECT = 20,
   AT_MODE = 16,
   VGAX_MAX_WINDOW = 4096,
};

// Null while powered off and when there is no display; set only after all power-on steps have
// succeeded.
VGAXState *state;

void
VGAXExposure(Widget, XtPointer data, XEvent *ev, Boolean *continueToDispatch)
{
   if (ev->type != Expose && ev->type != GraphicsExpose) {
      return;
   }
   *continueToDispatch = False;
   VGAShared *b = static_cast<VGAShared *>(static_cast<void *>(data));
   const XExposeEvent &e = ev->xexpose;
   // e.count is the number of exposures of the same series still to come, so the boxes are
   // gathered and drawn once, with the last. Both event types accepted above keep these fields at
   // the same place.
   VGA_MarkChanged(b, e.x, e.y, e.x + e.width, e.y + e.height, e.count == 0);
}


bool
VGAXGoodDepth(const XImage *im)
{
   int bpp = im->bits_per_pixel;
   return bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}


// Undoes a shared image at whatever stage it got to; attached says whether the server has the
// segment too. Clearing the fields lets VGAXPlainImage start afresh and keeps VGAXFreeState from
// releasing anything twice.
void
VGAXFreeSharedImage(VGAXState *s, bool attached)
{
   if (attached) {
      XShmDetach(s->display, &s->shmInfo);
   }
   if (s->shmInfo.shmaddr != nullptr) {
      shmdt(s->shmInfo.shmaddr);
   }
   if (s->image != nullptr) {
      // The pixels were in the segment, which is gone by now, so the image must not keep pointing
      // at them.
      s->image->data = nullptr;
      XDestroyImage(s->image);
   }
   s->image = nullptr;
   s->shmInfo = XShmSegmentInfo{};
   s->shm = false;
}


/* A 740 x 480 image in a shared segment, least significant byte first;
 * any failure leaves no trace and the caller uses an ordinary image. */
void
VGAXTrySharedImage(VGAXState *s)
{
   s->image = XShmCreateImage(s->display, xinfo.visual, (unsigned)xinfo.visualInfo.depth, ZPixmap,
                              nullptr, &s->shmInfo, VGAX_WIDTH, VGAX_HEIGHT);
   if (s->image == nullptr) {
      return;
   }
   // The server reads the segment directly, without Xlib in between to swap bytes, so its order
   // has to be the one the renderers write.
   if (!VGAXGoodDepth(s->image) || s->image->byte_order != LSBFirst) {
      VGAXFreeSharedImage(s, false);
      return;
   }
   /* Only this process and the server need the segment. */
   s->shmInfo.shmid =
      shmget(IPC_PRIVATE, (size_t)s->image->bytes_per_line * VGAX_HEIGHT, IPC_CREAT | 0600);
   if (s->shmInfo.shmid < 0) {
      VGAXFreeSharedImage(s, false);
      return;
   }
   void *addr = shmat(s->shmInfo.shmid, nullptr, 0);
   // shmat reports failure as -1, not as null.
   if (addr == reinterpret_cast<void *>(-1)) {
      // Nobody is attached yet, so the removal frees the segment at once.
      shmctl(s->shmInfo.shmid, IPC_RMID, nullptr);
      VGAXFreeSharedImage(s, false);
      return;
   }
   s->shmInfo.shmaddr = s->image->data = static_cast<char *>(addr);
   s->shmInfo.readOnly = True;
   // The server may refuse the segment with an X error instead of a return value, for instance
   // when it runs on another machine. The trap turns that into a failure to fall back from.
   XInfo_TrapBegin();
   bool ok = XShmAttach(s->display, &s->shmInfo);
   bool probeFailed = XInfo_TrapEnd(nullptr, 0);
   /* Marked for removal now, the segment goes away with the last detach,
    * even when the program ends without powering off. */
   shmctl(s->shmInfo.shmid, IPC_RMID, nullptr);
   if (!ok || probeFailed) {
      VGAXFreeSharedImage(s, false);
      return;
   }
   s->shm = true;
}


bool
VGAXPlainImage(VGAXState *s)
{
   // Created without data, because bytes_per_line is known only afterwards. When a later step
   // fails the image stays in the state, and VGAXFreeState releases it.
   s->image = XCreateImage(s->display, xinfo.visual, (unsigned)xinfo.visualInfo.depth, ZPixmap, 0,
                           nullptr, VGAX_WIDTH, VGAX_HEIGHT, xinfo.scanlinePad, 0);
   if (s->image == nullptr) {
      Msg_Append("msg.vgax.noMainImageStruct", "Cannot create main image structure for X.\n");
      return false;
   }
   if (!VGAXGoodDepth(s->image)) {
      Msg_Append("msg.vgax.badBitsPerPixel",
                 "X display is %d bits per pixels; it must be 8, 16, 24, or 32 bits.\n",
                 s->image->bits_per_pixel);
      return false;
   }
   /* The renderers store least significant byte first; Xlib swaps for the server. */
   if (s->image->byte_order != LSBFirst && s->image->bits_per_pixel != 8) {
      s->image->byte_order = LSBFirst;
      if (!XInitImage(s->image)) {
         Msg_Append("msg.vgax.badMainImageStructInit",
                    "Cannot initialize main image structure for X.\n");
         return false;
      }
   }
   s->image->data = static_cast<char *>(calloc((size_t)s->image->bytes_per_line, VGAX_HEIGHT));
   if (s->image->data == nullptr) {
      Msg_Append("msg.vgax.noMainImageDataMem", "Cannot allocate main image data for X.\n");
      return false;
   }
   return true;
}


/* A one-bit XY image, least significant byte first, most significant bit first. */
XImage *
VGAXBitmapImage(VGAXState *s, char *data, unsigned width, unsigned height, int pad)
{
   XImage *im = XCreateImage(s->display, xinfo.visual, 1, XYBitmap, 0, data, width, height, pad, 0);
   if (im == nullptr) {
      return nullptr;
   }
   im->byte_order = LSBFirst;
   im->bitmap_unit = 8;
   im->bitmap_bit_order = MSBFirst;
   if (!XInitImage(im)) {
      // On failure the data stays with the caller, so it is taken out before XDestroyImage, which
      // would free it.
      im->data = nullptr;
      XDestroyImage(im);
      return nullptr;
   }
   return im;
}


// Makes a GC for one-bit drawables where a set bit draws 1 and a clear bit 0; the X defaults are
// the other way round.
GC
VGAXBitmapGC(VGAXState *s, Drawable d)
{
   XGCValues v;
   v.foreground = 1;
   v.background = 0;
   v.graphics_exposures = False;
   return XCreateGC(s->display, d, GCForeground | GCBackground | GCGraphicsExposures, &v);
}


bool
VGAXStippleObjects(VGAXState *s)
{
   s->stipplePixmap = XCreatePixmap(s->display, s->window, VGAX_WIDTH, VGAX_HEIGHT, 1);
   s->stipplePixmapGC = VGAXBitmapGC(s, s->stipplePixmap);
   // Rows are padded to 32 bits to match the pad of 32 passed below: 740 pixels give (740 + 31) /
   // 32 * 4 = 96 bytes.
   char *data = static_cast<char *>(calloc((VGAX_WIDTH + 31) / 32 * 4, VGAX_HEIGHT));
   if (data == nullptr) {
      Msg_Append("msg.vgax.noMainImageMem", "Cannot allocate stipple image data for X.\n");
      return false;
   }
   s->stippleImage = VGAXBitmapImage(s, data, VGAX_WIDTH, VGAX_HEIGHT, 32);
   if (s->stippleImage == nullptr) {
      free(data);
      Msg_Append("msg.vgax.stippleImageInit",
                 "Failed to initialize stipple image structure for X.\n");
      return false;
   }
   XGCValues v;
   // FillStippled paints only where the stipple has a set bit and leaves the other pixels as they
   // are.
   v.fill_style = FillStippled;
   v.ts_x_origin = v.ts_y_origin = 0;
   v.graphics_exposures = False;
   s->stippleGC =
      XCreateGC(s->display, s->window,
                GCFillStyle | GCTileStipXOrigin | GCTileStipYOrigin | GCGraphicsExposures, &v);
   return true;
}


bool
VGAXFontObjects(VGAXState *s)
{
   for (VGAXFont &f : s->font) {
      f.pixmap = XCreatePixmap(s->display, s->window, VGAX_FONT_WIDTH, VGAX_FONT_LINES, 1);
      XGCValues v;
      v.fill_style = FillOpaqueStippled;
      v.stipple = f.pixmap;
      // fg and bg record the colours the GC holds at this point, so the two have to be changed
      // together.
      v.foreground = f.fg = 0;
      v.background = f.bg = 1;
      v.graphics_exposures = False;
      f.gc =
         XCreateGC(s->display, s->window,
                   GCFillStyle | GCStipple | GCForeground | GCBackground | GCGraphicsExposures, &v);
   }
   // A GC works with any drawable of the same depth and screen, so one made for the first font
   // pixmap serves the second too.
   s->uploadGC = VGAXBitmapGC(s, s->font[0].pixmap);
   // The image has no memory of its own. That is why VGAXFreeState clears the data pointer before
   // destroying it, unlike for the stipple image.
   s->fontImage = VGAXBitmapImage(s, nullptr, 8, VGAX_FONT_LINES, 8);
   if (s->fontImage == nullptr) {
      Msg_Append("msg.vgax.stippleImageInit", "Failed to initialize font image structure for X.\n");
      return false;
   }
   return true;
}


/* Pseudo colour: 256 cells in the default colormap, else 16 there for
 * text and 256 in a private colormap for graphics, else 256 private ones
 * for both. */
bool
VGAXAllocCells(VGAXState *s)
{
   Display *d = s->display;
   Colormap def = xinfo.defaultColormap;
   if (XAllocColorCells(d, def, False, nullptr, 0, s->graphicsPixels, 256)) {
      memcpy(s->textPixels, s->graphicsPixels, sizeof s->textPixels);
      s->textColormap = s->graphicsColormap = def;
      // Tells VGAXFreeState how many cells to give back to the default colormap, and from which
      // array: 256 from graphicsPixels, 16 from textPixels.
      s->cellsInDefault = 256;
      return true;
   }
   s->privateColormap = XCreateColormap(d, xinfo.root, xinfo.visual, AllocNone);
   if (XAllocColorCells(d, def, False, nullptr, 0, s->textPixels, 16)) {
      s->textColormap = def;
      s->cellsInDefault = 16;
   } else {
      s->textColormap = s->privateColormap;
   }
   s->graphicsColormap = s->privateColormap;
   if (!XAllocColorCells(d, s->privateColormap, False, nullptr, 0, s->graphicsPixels, 256)) {
      Msg_Append("msg.vgax.no256ColorCells",
                 "Failed to allocate 256 color cells in private colormap\n");
      return false;
   }
   // Text found no room in the default colormap and uses the private one, so it shares the first
   // 16 graphics cells there.
   if (s->cellsInDefault == 0) {
      memcpy(s->textPixels, s->graphicsPixels, sizeof s->textPixels);
   }
   return true;
}


// Sets up the colour conversion. True colour needs one converter per channel mask; pseudo colour
// also needs cells, whose colours are stored later.
bool
VGAXVisual(VGAXState *s)
{
   const XVisualInfo &vi = xinfo.visualInfo;
   if (vi.c_class == TrueColor) {
      DVGA_MaskToShift(&s->conv[0], DAC_BITS, (uint32_t)vi.red_mask);
      DVGA_MaskToShift(&s->conv[1], DAC_BITS, (uint32_t)vi.green_mask);
      DVGA_MaskToShift(&s->conv[2], DAC_BITS, (uint32_t)vi.blue_mask);
      return true;
   }
   if (vi.c_class != PseudoColor) {
      Msg_Append("msg.vgax.unsupportedVisual",
                 "Only true-color and pseudocolor X server visuals are supported.\n");
      return false;
   }
   if (vi.colormap_size < 256) {
      Msg_Append("msg.vgax.smallColormap", "X display colormap too small (%d < 256).\n",
                 vi.colormap_size);
      return false;
   }
   for (DVGAColorConv &c : s->conv) {
      // XColor channels have 16 bits, so all three converters widen 6 bits to 16: the multiplier
      // is 4161 and the shift 2, and 63 * 4161 = 262143 shifted right by 2 is 65535.
      DVGA_MaskToShift(&c, DAC_BITS, 0xFFFF);
   }
   // Set before the cells are allocated, because VGAXFreeState looks at it to release what a
   // failed allocation leaves behind.
   s->pseudo = true;
   return VGAXAllocCells(s);
}


// Also runs on a half-built state: calloc zeroed it, so whatever was not created yet is null, None
// or 0 and is passed over.
void
VGAXFreeState(VGAXState *s)
{
   /* After a lost connection Xlib drops the requests but still frees
    * its own records, so the same calls run either way. */
   Display *d = s->display;
   if (s->shm) {
      VGAXFreeSharedImage(s, true);
   } else if (s->image != nullptr) {
      free(s->image->data);
      s->image->data = nullptr;
      XDestroyImage(s->image);
   }
   if (s->stippleImage != nullptr) {
      XDestroyImage(s->stippleImage); // frees its data
   }
   if (s->fontImage != nullptr) {
      s->fontImage->data = nullptr;
      XDestroyImage(s->fontImage);
   }
   if (d != nullptr) {
      if (s->pseudo) {
         if (s->cellsInDefault > 0) {
            XFreeColors(d, xinfo.defaultColormap,
                        s->cellsInDefault == 256 ? s->graphicsPixels : s->textPixels,
                        s->cellsInDefault, 0);
         }
         if (s->privateColormap != None) {
            XFreeColormap(d, s->privateColormap);
         }
      }
      for (GC gc :
           {s->gc, s->stipplePixmapGC, s->stippleGC, s->uploadGC, s->font[0].gc, s->font[1].gc}) {
         if (gc != nullptr) {
            XFreeGC(d, gc);
         }
      }
      for (Pixmap p : {s->stipplePixmap, s->font[0].pixmap, s->font[1].pixmap}) {
         if (p != None) {
            XFreePixmap(d, p);
         }
      }
   }
   if (s->widget != nullptr) {
      // Xt finds the handler by function and data together, so this must be the same block pointer
      // that was registered at power-on.
      XtRemoveRawEventHandler(s->widget, ExposureMask, True, VGAXExposure, XtPointer(s->block));
      XtDestroyWidget(s->widget);
   }
   free(s);
}


// Creates everything in order of need: the GCs, pixmaps and exposure handler require the window.
// On false the caller must free the state, which keeps what was made so far.
bool
VGAXPowerOnSteps(VGAXState *s, VGAShared *b)
{
   if (!VGAXVisual(s)) {
      return false;
   }
   s->widget = GuiWindow().createVMWindow("vga", VGAX_WIDTH, VGAX_HEIGHT, true);
   s->window = s->widget != nullptr ? XtWindow(s->widget) : None;
   if (s->window == None) {
      Msg_Append("msg.vgax.noWindow", "Cannot create the window for the VGA display.\n");
      return false;
   }
   XSelectInput(s->display, s->window, ExposureMask);
   XtAddRawEventHandler(s->widget, ExposureMask, True, VGAXExposure, XtPointer(b));
   MKS_SetVMWindow(s->widget);
   if (xinfo.shm && !Config_GetBool(FALSE, "vga.noSHM")) {
      VGAXTrySharedImage(s);
   }
   if (!s->shm && !VGAXPlainImage(s)) {
      return false;
   }
   // Divides evenly, since both ways of making the image accept only 8, 16, 24 or 32 bits.
   s->bytesPerPixel = (uint32_t)s->image->bits_per_pixel / 8;
   XGCValues v;
   v.graphics_exposures = False;
   s->gc = XCreateGC(s->display, s->window, GCGraphicsExposures, &v);
   // The stipple objects are made only for the plain image; with shared memory they stay null.
   if (!s->shm && !VGAXStippleObjects(s)) {
      return false;
   }
   if (!VGAXFontObjects(s)) {
      return false;
   }
   // -1 stands for no cursor on the window; 0 would be a real cell.
   s->cursorCol = s->cursorRow = -1;
   return true;
}


bool
VGAXPowerOn(VGAShared *b, VM *)
{
   Display *d = XInfo_Display();
   if (d == nullptr) {
      return true; // headless: the window back end stays off
   }
   VGAXState *s = static_cast<VGAXState *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      Msg_Append("msg.vgax.noMem", "Cannot allocate memory for VGA X interface.\n");
      return false;
   }
   s->display = d;
   s->block = b;
   if (!VGAXPowerOnSteps(s, b)) {
      VGAXFreeState(s);
      return false;
   }
   // Has to come before VGAX_StoreColors, which finds the state through VGAXGetState.
   state = s;
   b->windowState = VGAX_STATE_ID;
   b->fontChanged = 1; // the glyph stipples start empty
   VGAX_StoreColors(b);
   Log("VGAX window 0x%lx, %s image, %u bytes per pixel\n", (unsigned long)s->window,
       s->shm ? "shared-memory" : "plain", s->bytesPerPixel);
   return true;
}


// Tests state itself, not VGAXGetState, so that the memory is also released when the display is
// already gone.
void
VGAXPowerOff(VGAShared *b)
{
   if (state == nullptr) {
      return;
   }
   VGAXFreeState(state);
   state = nullptr;
   b->windowState = 0;
}


// Writes the guest palette into the allocated cells: 256 entries straight from pel in 256-colour
// mode, otherwise 16 entries looked up through dac. Text pixel 3 with dac[3] = 20, for example,
// gets the colour pel[20].
void
VGAXStorePseudo(VGAXState *s, VGAShared *b, const uint8_t (*dac)[16])
{
   XColor colors[256];
   int n = 0;
   bool graphics = b->at[AT_MODE] & AT_MODE_PEL_WIDTH;
   for (int i = 0; i < (graphics ? 256 : 16); i++) {
      int idx = graphics ? i : (*dac)[i];
      XColor &c = colors[n++];
      c.pixel = graphics ? s->graphicsPixels[i] : s->textPixels[i];
      c.red = (unsigned short)DVGA_Convert(&s->conv[0], b->pel[idx][0] & 63);
      c.green = (unsigned short)DVGA_Convert(&s->conv[1], b->pel[idx][1] & 63);
      c.blue = (unsigned short)DVGA_Convert(&s->conv[2], b->pel[idx][2] & 63);
      c.flags = DoRed | DoGreen | DoBlue;
   }
   Colormap cmap = graphics ? s->graphicsColormap : s->textColormap;
   XStoreColors(s->display, cmap, colors, n);
   /* Text and graphics may use different colormaps: the window shows the one stored last. */
   XSetWindowColormap(s->display, s->window, cmap);
   GuiWindow().setColormap(cmap);
}


void
VGAXResize(VGAShared *b)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr) {
      return;
   }
   // X does not accept a window of width or height 0, and the upper limit bounds what an odd guest
   // mode can ask for.
   uint32_t w = std::clamp<uint32_t>(b->displayWidth, 1, VGAX_MAX_WINDOW);
   uint32_t h = std::clamp<uint32_t>(b->displayHeight, 1, VGAX_MAX_WINDOW);
   if (w != b->displayWidth || h != b->displayHeight) {
      Log("VGAX guest display %ux%u shown as %ux%u\n", b->displayWidth, b->displayHeight, w, h);
   }
   // The old cursor cell means nothing in the new geometry.
   s->cursorCol = s->cursorRow = -1;
   /* Text cells go to the window, not the image: after a mode change the
    * image says nothing about what the window shows, so the next render
    * draws and sends the whole screen. */
   b->forceRedraw = 1;
   b->changedBox[0] = b->changedBox[1] = 0;
   b->changedBox[2] = (int32_t)b->width;
   b->changedBox[3] = (int32_t)b->height;
   b->changedThisTick = 1;
   XtVaSetValues(s->widget, XtNwidth, (Dimension)w, XtNheight, (Dimension)h, nullptr);
   GuiWindow().recenterVMView();
   XFlush(s->display);
}


void
VGAXFlush(VGAShared *)
{
   if (VGAXGetState() != nullptr) {
      XFlush(state->display);
   }
}

} // namespace


// Filled in by position, so the order has to follow the members of VGABackend. The update code
// tests an optional entry for null before calling it.
const VGABackend VGAX_Backend = {
   nullptr,          nullptr,          VGAXPowerOn,
   VGAXPowerOff,     nullptr,          nullptr,
   VGAXRenderPlanar, VGAXRenderPacked, VGAXRenderInterleaved,
   VGAXRenderText,   VGAXRenderCursor, VGAX_StoreColors,
   VGAXResize,       nullptr,          VGAXFlush,
};


// Answers null when the display is gone even if the state still exists, which keeps callers from
// sending requests to it.
VGAXState *
VGAXGetState(void)
{
   return XInfo_Display() != nullptr ? state : nullptr;
}


bool
VGAX_UsesSharedMemory(void)
{
   return state != nullptr && state->shm;
}


// Finds the multiplier, shift and mask that scale a value of the given bits to a channel:
// multiply, shift right, mask. For 6 bits and the mask 0x07E0, lo is 5, n is 6, t is 6 and the
// shift comes to -5, so the multiplier becomes 32 and the shift 0; 63 * 32 is 0x07E0.
void
DVGA_MaskToShift(DVGAColorConv *out, uint32_t bits, uint32_t mask)
{
   int lo = 0;
   // A zero mask stops at 32, which leaves n, t and the multiplier at 0. The bound also keeps the
   // shift of a 32-bit value defined.
   while (lo < 32 && !(mask >> lo & 1)) {
      lo++;
   }
   int n = 0;
   while (lo + n < 32 && (mask >> (lo + n) & 1)) {
      n++;
   }
   // t is the channel width rounded up to a multiple of bits, and the multiplier repeats the value
   // to fill it. For 8 channel bits t is 12 and the multiplier 4095 / 63 = 65, so 63 becomes 4095,
   // all ones.
   int t = ((n + (int)bits - 1) / (int)bits) * (int)bits;
   uint64_t mult = (((uint64_t)1 << t) - 1) / (((uint64_t)1 << bits) - 1);
   int shift = t - n - lo;
   // The channel lies further left than the product, so the left shift goes into the multiplier,
   // because shift can only move right.
   if (shift < 0) {
      mult <<= -shift;
      shift = 0;
   }
   out->multiplier = (uint32_t)mult;
   out->shift = (uint32_t)shift;
   out->mask = mask;
}


bool
VGAX_StoreColors(VGAShared *b)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr) {
      return true;
   }
   uint8_t dac[16];
   for (int i = 0; i < 16; i++) {
      // Colour select supplies the upper bits. With at[i] = 0x3A and colour select 5, the palette
      // bit gives 0x0A | 0x50 = 0x5A; without it the result is 0x3A | 0x40 = 0x7A.
      dac[i] = (b->at[AT_MODE] & AT_MODE_PALETTE_BITS)
                  ? (uint8_t)((b->at[i] & 15) | ((b->at[AT_COLOR_SELECT] * 16) & 0xF0))
                  : (uint8_t)((b->at[i] & 63) | ((b->at[AT_COLOR_SELECT] * 16) & 0xC0));
   }
   // New cell colours show on the screen at once, so this path needs no redraw.
   if (s->pseudo) {
      VGAXStorePseudo(s, b, &dac);
      return true;
   }
   for (int i = 0; i < 256; i++) {
      s->graphicsPixels[i] = DVGA_Convert(&s->conv[0], b->pel[i][0] & 63) |
                             DVGA_Convert(&s->conv[1], b->pel[i][1] & 63) |
                             DVGA_Convert(&s->conv[2], b->pel[i][2] & 63);
   }
   for (int i = 0; i < 16; i++) {
      s->textPixels[i] = s->graphicsPixels[dac[i]];
   }
   // True-colour pixels contain the colour itself, so everything already drawn is out of date. The
   // tick loads colours before it renders, so the full box is used in the same pass.
   b->changedBox[0] = b->changedBox[1] = 0;
   b->changedBox[2] = (int32_t)b->width;
   b->changedBox[3] = (int32_t)b->height;
   b->changedThisTick = 1;
   return true;
}


void
VGAX_Show(VGAShared *, bool on)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr) {
      return;
   }
   if (on) {
      XtManageChild(s->widget);
   } else {
      XtUnmanageChild(s->widget);
   }
}


// Sends a pixel box of the main image to the same place in the window. The box is cut to both the
// guest display and the image, since a guest mode can be larger than the image.
void
VGAXPutBox(VGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr) {
      return;
   }
   int32_t w = (int32_t)std::min<uint32_t>(b->displayWidth, VGAX_WIDTH);
   int32_t h = (int32_t)std::min<uint32_t>(b->displayHeight, VGAX_HEIGHT);
   x0 = std::max(x0, 0);
   y0 = std::max(y0, 0);
   x1 = std::min(x1, w);
   y1 = std::min(y1, h);
   if (x0 >= x1 || y0 >= y1) {
      return;
   }
   if (s->shm) {
      // False asks for no completion event, so nothing here tells when the server has finished
      // reading the segment.
      XShmPutImage(s->display, s->window, s->gc, s->image, x0, y0, x0, y0, (unsigned)(x1 - x0),
                   (unsigned)(y1 - y0), False);
   } else {
      XPutImage(s->display, s->window, s->gc, s->image, x0, y0, x0, y0, (unsigned)(x1 - x0),
                (unsigned)(y1 - y0));
   }
}
