/*
 * SVGAEmulate.h --
 *
 *    The SVGA adapter's drawing in software, as the command FIFO calls
 *    it: rectangles drawn into the guest frame buffer, or into the host
 *    frame buffer when toHost is set (full-screen direct video), at the
 *    block's BITS_PER_PIXEL, BYTES_PER_LINE and FB_OFFSET; and the public
 *    drawing objects, ids 0 to 499, one-bit bitmaps and pixmaps at the
 *    screen depth that the bitmap and pixmap commands use as patterns.
 *
 *    Callers clip the destination to the guest screen first and reject
 *    ids of 500 or more; everything is checked again here against the
 *    frame buffer and the objects' sizes, and what cannot be drawn logs a
 *    line and draws nothing (see SVGARender.h).  The drawing calls answer
 *    whether they drew.
 *
 *    The object table belongs to the process: it survives power-off and a
 *    new power-on, and only the free command and a restore change it.
 */
#ifndef DISPLAY_SVGA_SVGAEMULATE_H
#define DISPLAY_SVGA_SVGAEMULATE_H

#include <cstdint>

#include "core/Checkpoint.h"
#include "display/svga/SVGABackend.h"
#include "display/svga/SVGARender.h"
#include "display/svga/SVGAShared.h"

enum : uint32_t {
   SVGA_MAX_OBJECTS = 500,
   /* Largest object data, and largest expansion of a bitmap at 32 bits
    * per pixel: a full-size screen's worth and then some. */
   SVGA_OBJECT_MAX_BYTES = 0x2000000,
};

enum SVGAObjectType : uint32_t {
   SVGA_OBJECT_FREE = 0,
   SVGA_OBJECT_BITMAP = 1,
   SVGA_OBJECT_PIXMAP = 2,
};

/* A table entry; a bitmap's record has depth 1. */
struct SVGAObject {
   uint32_t type;
   SVGAPixmap *record;
};

using SVGADefineBitmapSlot = decltype(SVGABackend::defineBitmap);
using SVGADefinePixmapSlot = decltype(SVGABackend::definePixmap);

/* The frame buffer an operation draws into: guest (toHost false) or host. */
bool SVGAEmulate_FrameBuffer(const SVGAShared *b, bool toHost, SVGAFrameBuffer *fb);

bool SVGAEmulate_RectFill(SVGAShared *b, bool toHost, uint32_t color, int32_t x, int32_t y, int32_t w,
                          int32_t h);
bool SVGAEmulate_RectCopy(SVGAShared *b, bool toHost, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY,
                          int32_t w, int32_t h);
bool SVGAEmulate_RectRopFill(SVGAShared *b, bool toHost, uint32_t color, uint32_t rop, int32_t x, int32_t y,
                             int32_t w, int32_t h);
bool SVGAEmulate_RectRopCopy(SVGAShared *b, bool toHost, int32_t srcX, int32_t srcY, uint32_t rop,
                             int32_t dstX, int32_t dstY, int32_t w, int32_t h);
bool SVGAEmulate_TileCopy(SVGAShared *b, bool toHost, const SVGAPixmap *pattern, int32_t srcX, int32_t srcY,
                          int32_t dstX, int32_t dstY, int32_t w, int32_t h);
bool SVGAEmulate_TileRopCopy(SVGAShared *b, bool toHost, const SVGAPixmap *pattern, int32_t srcX,
                             int32_t srcY, uint32_t rop, int32_t dstX, int32_t dstY, int32_t w, int32_t h);

/* Defining and freeing objects; data hold every row of the object. */
void SVGAEmulate_DefineBitmap(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, const uint32_t *data);
/* One row; after the last row (row = h - 1) the slot, when given, gets the whole object. */
void SVGAEmulate_DefineBitmapScanline(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t row,
                                      const uint32_t *rowWords, SVGADefineBitmapSlot slot);
void SVGAEmulate_DefinePixmap(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                              const uint32_t *data);
void SVGAEmulate_DefinePixmapScanline(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                                      uint32_t row, const uint32_t *rowWords, SVGADefinePixmapSlot slot);
void SVGAEmulate_FreeObject(uint32_t id);
/* The entry of id (type SVGA_OBJECT_FREE past the table). */
SVGAObject SVGAEmulate_GetObject(uint32_t id);

/* Object drawing: a fill anchors the pattern at the screen origin, a copy
 * starts it at (srcX, srcY). */
bool SVGAEmulate_RectBitmapFill(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg, int32_t x,
                                int32_t y, int32_t w, int32_t h);
bool SVGAEmulate_RectBitmapCopy(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg,
                                int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w, int32_t h);
bool SVGAEmulate_RectPixmapFill(SVGAShared *b, bool toHost, uint32_t id, int32_t x, int32_t y, int32_t w,
                                int32_t h);
bool SVGAEmulate_RectPixmapCopy(SVGAShared *b, bool toHost, uint32_t id, int32_t srcX, int32_t srcY,
                                int32_t dstX, int32_t dstY, int32_t w, int32_t h);
bool SVGAEmulate_RectRopBitmapFill(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg,
                                   uint32_t rop, int32_t x, int32_t y, int32_t w, int32_t h);
bool SVGAEmulate_RectRopBitmapCopy(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg,
                                   int32_t srcX, int32_t srcY, uint32_t rop, int32_t dstX, int32_t dstY,
                                   int32_t w, int32_t h);
bool SVGAEmulate_RectRopPixmapFill(SVGAShared *b, bool toHost, uint32_t id, uint32_t rop, int32_t x,
                                   int32_t y, int32_t w, int32_t h);
bool SVGAEmulate_RectRopPixmapCopy(SVGAShared *b, bool toHost, uint32_t id, int32_t srcX, int32_t srcY,
                                   uint32_t rop, int32_t dstX, int32_t dstY, int32_t w, int32_t h);

/* Saves or restores the object table (items inside the group "SVGA");
 * false when a restored object is malformed or an item is missing. */
bool SVGAEmulate_Checkpoint(CheckpointState *cs);
/* Hands every defined object, in id order, to the given slots (empty slots skipped). */
void SVGAEmulate_ForEachObject(SVGAShared *b, SVGADefineBitmapSlot bitmapSlot, SVGADefinePixmapSlot pixmapSlot);

#endif // DISPLAY_SVGA_SVGAEMULATE_H
