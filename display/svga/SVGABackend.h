/*
 * SVGABackend.h --
 *
 *    The host side of the SVGA adapter: the 33-slot table of operations
 *    the device calls (one table in use, installed with SVGA_SetBackend),
 *    and the calls a back end may make into the device.
 *
 *    The device calls a slot only when it is not empty and passes the
 *    block first (slots 0 and 1 get nothing).  Every slot may be empty:
 *    with the empty table the device keeps its own frame buffer in a
 *    machine memory region, describes a 24-bit true-colour host at 32
 *    bits per pixel, draws every FIFO command in software and shows
 *    nothing, so a machine runs with the adapter present and no window.
 *
 *    Drawing slots (18 to 32) answer true when they already drew the
 *    operation on the host; the device still draws it into the guest
 *    frame buffer unless the picture lives in the host frame buffer.
 *    Coordinates reach the drawing slots clipped to the guest screen.
 *    Colours (and the rop of slots 29 and 31) are already masked with
 *    the block's colorMask.  Bitmap data are 1 bit per pixel, rows of
 *    (width + 31) / 32 words; pixmap data rows of (width * depth + 31) /
 *    32 words.
 */
#ifndef DISPLAY_SVGA_SVGABACKEND_H
#define DISPLAY_SVGA_SVGABACKEND_H

#include <cstdint>

#include "display/svga/SVGAShared.h"

struct VM;

struct SVGABackend {
   bool (*init)(void);                     // 0: program start
   void (*exit)(void);                     // 1: program exit
   void (*unused2)(SVGAShared *b);         // 2: never called
   bool (*powerOn)(SVGAShared *b, VM *vm); // 3
   void (*powerOff)(SVGAShared *b);        // 4
   /* 5: the device made the frame-buffer memory (the back end brought
    * none in slot 3); handle is the region's handle, the memory itself is
    * SVGA_GetFrameBuffer(b). */
   bool (*frameBufferRegion)(SVGAShared *b, void *handle); // 5
   void (*coreDump)(SVGAShared *b);                        // 6
   void (*latePowerOn)(SVGAShared *b);                     // 7: sets the accel words
   void (*modeChange)(SVGAShared *b);                      // 8
   void (*storeColors)(SVGAShared *b);                     // 9
   /* 10: x1, y1 exclusive; false = cannot be shown now, retry later. */
   bool (*putRect)(SVGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1); // 10
   void (*flush)(SVGAShared *b);                                                   // 11
   void (*accelOp)(SVGAShared *b);                                        // 12: runs b->accelOps
   void (*sync)(SVGAShared *b);                                           // 13
   bool (*unused14)(SVGAShared *b);                                       // 14: not called
   bool (*offscreenPut)(SVGAShared *b);                                   // 15: not called
   uint32_t (*lineBytes)(SVGAShared *b, uint32_t width, uint32_t height); // 16
   /* 17: the host screen's width, height and byte offset for a mode. */
   void (*hostGeometry)(SVGAShared *b, uint32_t width, uint32_t height, uint32_t *hostWidth,
                        uint32_t *hostHeight, uint32_t *fbOffset);                          // 17
   bool (*fill)(SVGAShared *b, uint32_t color, int32_t x, int32_t y, int32_t w, int32_t h); // 18
   bool (*copy)(SVGAShared *b, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w,
                int32_t h); // 19
   bool (*defineBitmap)(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h,
                        const uint32_t *data); // 20
   bool (*definePixmap)(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                        const uint32_t *data);     // 21
   bool (*freeObject)(SVGAShared *b, uint32_t id); // 22
   bool (*bitmapFill)(SVGAShared *b, uint32_t id, uint32_t fg, uint32_t bg, int32_t x, int32_t y,
                      int32_t w, int32_t h); // 23
   bool (*pixmapFill)(SVGAShared *b, uint32_t id, int32_t x, int32_t y, int32_t w,
                      int32_t h); // 24
   bool (*bitmapCopy)(SVGAShared *b, uint32_t id, uint32_t fg, uint32_t bg, int32_t srcX,
                      int32_t srcY, int32_t dstX, int32_t dstY, int32_t w, int32_t h); // 25
   bool (*pixmapCopy)(SVGAShared *b, uint32_t id, int32_t srcX, int32_t srcY, int32_t dstX,
                      int32_t dstY, int32_t w, int32_t h); // 26
   bool (*ropFill)(SVGAShared *b, uint32_t color, uint32_t rop, int32_t x, int32_t y, int32_t w,
                   int32_t h); // 27
   bool (*ropCopy)(SVGAShared *b, int32_t srcX, int32_t srcY, uint32_t rop, int32_t dstX,
                   int32_t dstY, int32_t w, int32_t h); // 28
   bool (*ropBitmapFill)(SVGAShared *b, uint32_t id, uint32_t fg, uint32_t bg, uint32_t rop,
                         int32_t x, int32_t y, int32_t w, int32_t h); // 29
   bool (*ropPixmapFill)(SVGAShared *b, uint32_t id, uint32_t rop, int32_t x, int32_t y, int32_t w,
                         int32_t h); // 30
   bool (*ropBitmapCopy)(SVGAShared *b, uint32_t id, uint32_t fg, uint32_t bg, int32_t srcX,
                         int32_t srcY, uint32_t rop, int32_t dstX, int32_t dstY, int32_t w,
                         int32_t h); // 31
   bool (*ropPixmapCopy)(SVGAShared *b, uint32_t id, int32_t srcX, int32_t srcY, uint32_t rop,
                         int32_t dstX, int32_t dstY, int32_t w, int32_t h); // 32
};
static_assert(sizeof(SVGABackend) == 33 * sizeof(void *), "SVGA back end has 33 slots");

/* The table with every slot empty. */
extern const SVGABackend SVGANull_Backend;

/* Installs the back end the device calls from the next SVGA_Init on; null
 * puts the empty table back.  The table must outlive the process. */
void SVGA_SetBackend(const SVGABackend *be);
const SVGABackend *SVGA_GetBackend(void);

/* The block of the powered-on machine, or null. */
SVGAShared *SVGA_GetShared(void);

/* The guest frame buffer (host address of guestFB), or null. */
uint8_t *SVGA_GetFrameBuffer(const SVGAShared *b);
/*
 * For a back end that brings its own frame-buffer memory in slot 3: the
 * memory must lie in the machine's low window (below 4 GB) because the
 * monitor maps it into guest-physical space; false otherwise.
 */
bool SVGA_SetFrameBuffer(SVGAShared *b, uint8_t *mem);

/* The back end's own record, named by the block's backend word. */
void SVGA_SetBackendState(SVGAShared *b, void *state);
void *SVGA_GetBackendState(const SVGAShared *b);

/* Shows everything pending now: palette, queued rectangles, FIFO, the
 * pages the guest changed. */
void SVGA_Update(SVGAShared *b);

/*
 * Clips a rectangle to the guest screen (WIDTH x HEIGHT); true when
 * something may be drawn (also for a zero width or height), false when
 * the rectangle lies wholly outside or has a negative size.
 */
bool SVGA_ClipRect(const SVGAShared *b, int32_t *x, int32_t *y, int32_t *w, int32_t *h);

/*
 * Makes the guest's largest mode and frame-buffer size follow a host frame
 * buffer of width x height, bytesPerLine, offset of the first visible
 * byte and size (0: not known).  FB_MAX_SIZE changes only when
 * allowMaxSizeChange is set (power-on).  False, with a message appended,
 * when the host frame buffer is inconsistent or larger than 16 MB.
 */
bool SVGA_SetHostFBLayout(SVGAShared *b, uint32_t width, uint32_t height, uint32_t bytesPerLine,
                          uint32_t offset, uint32_t size, bool allowMaxSizeChange);

/*
 * Places the current guest screen on a host screen of hostWidth x
 * hostHeight whose first byte is at hostOffset (FB_OFFSET, originX,
 * originY) and clears the border around it, in hostFB (mapped host frame
 * buffer, when ENABLE and direct are set) or in the guest frame buffer.
 */
void SVGA_CenterAndClear(SVGAShared *b, uint32_t hostWidth, uint32_t hostHeight,
                         uint32_t hostOffset, uint8_t *hostFB);

/* Byte offset and line length a mode of width x height would get. */
uint32_t SVGA_ModeFBOffset(SVGAShared *b, uint32_t width, uint32_t height);
uint32_t SVGA_ModeLineBytes(SVGAShared *b, uint32_t width, uint32_t height);

/* Tests and screenshots: the guest screen's pixel at (x, y) as stored in
 * the frame buffer (BITS_PER_PIXEL wide), 0 outside the screen. */
uint32_t SVGA_ReadPixel(const SVGAShared *b, int32_t x, int32_t y);

#endif // DISPLAY_SVGA_SVGABACKEND_H
