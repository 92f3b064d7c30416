/*
 * VGAXInt.h --
 *
 *    What the units of the VGA X window back end share: its state while
 *    powered on, the pixel stores and the put of a box of the main image.
 */
#ifndef DISPLAY_VGAXINT_H
#define DISPLAY_VGAXINT_H


#include "display/vga/VGAX.h"
#include "display/XHeaders.h"

/* Glyphs of one character map: 256 cells of 32 lines in a 9 x 8192 bitmap. */
struct VGAXFont {
   Pixmap pixmap;
   GC gc;                // opaque-stippled fill from pixmap
   unsigned long fg, bg; // last set on gc
};

constexpr int32_t VGAX_FONT_WIDTH = 9;
constexpr int32_t VGAX_FONT_LINES = 8192;
constexpr int32_t VGAX_GLYPH_LINES = 32;
constexpr int32_t VGAX_BAND_ROWS = 32;

struct VGAXState {
   Display *display;
   VGAShared *block; // the exposure handler's data
   Widget widget;
   Window window;
   GC gc;
   /* The main image, 740 x 480. */
   XImage *image;
   bool shm;
   XShmSegmentInfo shmInfo;
   bool handBuilt;         // image structure made here, not by Xlib
   uint32_t bytesPerPixel; // 1 to 4
   /* Planar drawing without shared memory: depth-1 bands. */
   Pixmap stipplePixmap;
   GC stipplePixmapGC;
   XImage *stippleImage;
   GC stippleGC;
   VGAXFont font[2]; // 0: character map B, 1: map A
   GC uploadGC;
   XImage *fontImage;
   DVGAColorConv conv[3];
   bool pseudo;
   Colormap textColormap, graphicsColormap, privateColormap;
   unsigned long textPixels[16];
   unsigned long graphicsPixels[256];
   int cellsInDefault; // colour cells taken from the default colormap
   int32_t cursorCol, cursorRow;
};

/* The state of the powered-on machine, or null. */
VGAXState *VGAXGetState(void);

static inline uint8_t *
VGAXPixelAt(VGAXState *s, int32_t x, int32_t y)
{
   return reinterpret_cast<uint8_t *>(s->image->data) + (size_t)y * s->image->bytes_per_line +
          (size_t)x * s->bytesPerPixel;
}

/* Stores one pixel, least significant byte first. */
static inline void
VGAXStore(uint8_t *p, uint32_t bytes, unsigned long pixel)
{
   switch (bytes) {
   case 4:
      p[3] = (uint8_t)(pixel >> 24);
      [[fallthrough]];
   case 3:
      p[2] = (uint8_t)(pixel >> 16);
      [[fallthrough]];
   case 2:
      p[1] = (uint8_t)(pixel >> 8);
      [[fallthrough]];
   case 1:
      p[0] = (uint8_t)pixel;
      break;
   default:
      break;
   }
}

/* Puts a box (display pixels, x1 and y1 exclusive) of the main image into
 * the window, clipped to the guest display and the image. */
void VGAXPutBox(VGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
/* Redraws a text cell in full, without the font stipples (the cursor). */
void VGAXDrawCellImage(VGAShared *b, uint8_t ch, uint8_t attr, int32_t col, int32_t row,
                       bool cursor);

/* Drawing slots. */
bool VGAXRenderPlanar(VGAShared *b, int x0, int y0, int x1, int y1);
bool VGAXRenderPacked(VGAShared *b, int x0, int y0, int x1, int y1);
bool VGAXRenderInterleaved(VGAShared *b, int x0, int y0, int x1, int y1);
void VGAXRenderText(VGAShared *b, uint8_t ch, uint8_t attr, int col, int row);
void VGAXRenderCursor(VGAShared *b, int col, int row);

#endif // DISPLAY_VGAXINT_H
