/*
 * SVGARender.h --
 *
 *    Software drawing of rectangles into a frame buffer of 8, 16, 24 or
 *    32 bits per pixel: solid fills, copies inside the frame buffer and
 *    tiled copies of a pattern, each plain or through one of the sixteen
 *    X11 graphics-context functions.  Pixels are stored least significant
 *    byte first (24 bits as three bytes: low, middle, high).
 *
 *    The frame buffer is a plain record, so the drawing knows nothing of
 *    the device: the SVGA adapter describes its guest or host frame
 *    buffer with one and calls these.  Every call checks its rectangle
 *    once, in 64-bit arithmetic, against the record (zero pitch, a depth
 *    other than 8, 16, 24, 32, a rectangle that leaves a line or the
 *    buffer, a pattern of another depth or of zero size): such a call logs
 *    one line and draws nothing.  The loops themselves do no checks.
 */
#ifndef DISPLAY_SVGA_SVGARENDER_H
#define DISPLAY_SVGA_SVGARENDER_H

#include <cstdint>

/* Raster operations: the X11 GC function codes. */
enum SVGARop : uint32_t {
   SVGA_ROP_CLEAR = 0,
   SVGA_ROP_AND = 1,
   SVGA_ROP_AND_REVERSE = 2,
   SVGA_ROP_COPY = 3,
   SVGA_ROP_AND_INVERTED = 4,
   SVGA_ROP_NOOP = 5,
   SVGA_ROP_XOR = 6,
   SVGA_ROP_OR = 7,
   SVGA_ROP_NOR = 8,
   SVGA_ROP_EQUIV = 9,
   SVGA_ROP_INVERT = 10,
   SVGA_ROP_OR_REVERSE = 11,
   SVGA_ROP_COPY_INVERTED = 12,
   SVGA_ROP_OR_INVERTED = 13,
   SVGA_ROP_NAND = 14,
   SVGA_ROP_SET = 15,
   SVGA_ROP_COUNT = 16,
};

/* The memory drawn into: pixel (x, y) is at base + y * bytesPerLine + x * bytes per pixel. */
struct SVGAFrameBuffer {
   uint8_t *base;
   uint64_t size; // bytes reachable from base
   uint32_t bytesPerLine;
   uint32_t bitsPerPixel; // 8, 16, 24 or 32
};

/* A pattern at a given depth: height rows of (width * depth + 31) / 32 words. */
struct SVGAPixmap {
   uint32_t width;
   uint32_t height;
   uint32_t depth;
   uint32_t *data;
};

/* Words of one pattern row (64-bit: width * depth may exceed 32 bits). */
static inline uint64_t
SVGARender_RowWords(uint64_t width, uint64_t depth)
{
   return (width * depth + 31) / 32;
}

/* Stores one pixel value at depth bpp (8, 16, 24, 32) at p. */
void SVGARender_StorePixel(uint8_t *p, uint32_t bpp, uint32_t value);
/* Reads one pixel value of depth bpp at p. */
uint32_t SVGARender_LoadPixel(const uint8_t *p, uint32_t bpp);

/* Fills w x h pixels at (x, y) with color through rop (SVGA_ROP_COPY: plain). */
bool SVGARender_Fill(const SVGAFrameBuffer *fb, uint32_t color, uint32_t rop, int64_t x, int64_t y,
                     int64_t w, int64_t h);
/* Copies w x h pixels from (sx, sy) to (dx, dy) through rop; overlapping
 * rectangles come out as if the source had been read first. */
bool SVGARender_Copy(const SVGAFrameBuffer *fb, uint32_t rop, int64_t sx, int64_t sy, int64_t dx,
                     int64_t dy, int64_t w, int64_t h);
/* Covers w x h pixels at (dx, dy) with the pattern repeated, destination
 * pixel (dx + i, dy + j) showing pattern pixel ((sx + i) mod width,
 * (sy + j) mod height), through rop.  sx and sy may be negative. */
bool SVGARender_Tile(const SVGAFrameBuffer *fb, const SVGAPixmap *pattern, uint32_t rop, int64_t sx,
                     int64_t sy, int64_t dx, int64_t dy, int64_t w, int64_t h);

#endif // DISPLAY_SVGA_SVGARENDER_H
