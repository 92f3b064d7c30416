/*
 * VGAXGraphics.cpp --
 *
 *    Graphics modes in the VGA X window: 256-colour (packed) and
 *    16-colour planar memory converted into the main image and put, or,
 *    without shared memory, planar boxes sent as one-bit bands per
 *    colour; the interleaved modes have no decoder and show colour 0.
 *    Boxes arrive in plane bytes and row units; everything drawn is
 *    clipped to the guest display and to 740 x 480.
 */
#include <algorithm>
#include <cstring>

#include "display/vga/VGAXInt.h"

namespace {

const uint8_t *
VGAXMemory(const VGAShared *b)
{
   return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b->memory));
}


/* The display box of a box in plane bytes and row units. */
struct VGAXBox {
   int32_t x0, y0, x1, y1;
   bool
   Empty() const
   {
      return x0 >= x1 || y0 >= y1;
   }
};


int32_t
VGAXClampX(const VGAShared *b, int64_t x)
{
   return (int32_t)std::min<int64_t>({x, (int64_t)b->displayWidth, (int64_t)VGAX_WIDTH});
}


int32_t
VGAXClampY(const VGAShared *b, int64_t y)
{
   return (int32_t)std::min<int64_t>({y, (int64_t)b->displayHeight, (int64_t)VGAX_HEIGHT});
}


/* Writes `count` copies of a pixel, or, when `changed` is given, only
 * those that differ, growing *changed around them. */
inline void
VGAXStoreRun(VGAXState *s, int32_t x, int32_t y, int32_t count, unsigned long pixel,
             VGAXBox *changed)
{
   uint32_t n = s->bytesPerPixel;
   uint8_t *p = VGAXPixelAt(s, x, y);
   if (changed == nullptr) {
      if (n == 4) {
         uint32_t v = (uint32_t)pixel;
         for (int32_t i = 0; i < count; i++) {
            memcpy(p + 4 * i, &v, 4);
         }
      } else {
         for (int32_t i = 0; i < count; i++) {
            VGAXStore(p + n * i, n, pixel);
         }
      }
      return;
   }
   for (int32_t i = 0; i < count; i++, p += n) {
      uint8_t want[4];
      VGAXStore(want, n, pixel);
      if (memcmp(p, want, n) != 0) {
         memcpy(p, want, n);
         changed->x0 = std::min(changed->x0, x + i);
         changed->x1 = std::max(changed->x1, x + i + 1);
         changed->y0 = std::min(changed->y0, y);
         changed->y1 = std::max(changed->y1, y + 1);
      }
   }
}


/* Copies display line y to the lines below it of the same row unit. */
void
VGAXRepeatLines(VGAXState *s, int32_t x0, int32_t x1, int32_t y, int32_t y1, int32_t rowHeight)
{
   size_t len = (size_t)(x1 - x0) * s->bytesPerPixel;
   for (int32_t j = 1; j < rowHeight && y + j < y1; j++) {
      memcpy(VGAXPixelAt(s, x0, y + j), VGAXPixelAt(s, x0, y), len);
   }
}


/* Byte b spread over eight bytes, the leftmost pixel (bit 7) in the lowest. */
struct VGAXSpread {
   uint64_t t[256];
   VGAXSpread() : t()
   {
      for (int v = 0; v < 256; v++) {
         for (int k = 0; k < 8; k++) {
            t[v] |= (uint64_t)((v >> (7 - k)) & 1) << (8 * k);
         }
      }
   }
};


/* One row of 16-colour pixels from the four planes' bytes at addr on. */
void
VGAXPlanarRow(VGAXState *s, const uint8_t *mem, uint32_t addr, int32_t X0, int32_t X1, int32_t y,
              int32_t r)
{
   static const VGAXSpread spread;
   bool fast = r == 1 && s->bytesPerPixel == 4;
   uint32_t pixels[16];
   for (int i = 0; i < 16; i++) {
      pixels[i] = (uint32_t)s->textPixels[i];
   }
   for (int32_t x = X0; x < X1; addr = (addr + 1) & 0xFFFF) {
      uint64_t idx = spread.t[mem[addr]] | spread.t[mem[VGA_PLANE_SIZE + addr]] << 1 |
                     spread.t[mem[2 * VGA_PLANE_SIZE + addr]] << 2 |
                     spread.t[mem[3 * VGA_PLANE_SIZE + addr]] << 3;
      if (fast && x + 8 <= X1) {
         uint32_t out[8];
         for (int k = 0; k < 8; k++) {
            out[k] = pixels[(idx >> (8 * k)) & 15];
         }
         memcpy(VGAXPixelAt(s, x, y), out, sizeof out);
         x += 8;
         continue;
      }
      for (int k = 0; k < 8 && x < X1; k++) {
         int32_t n = std::min(r, X1 - x);
         VGAXStoreRun(s, x, y, n, s->textPixels[(idx >> (8 * k)) & 15], nullptr);
         x += n;
      }
   }
}


/* One display line of 256-colour pixels written straight, 4 bytes a pixel. */
void
VGAXPackedLine32(VGAXState *s, const uint8_t *mem, uint32_t addr, uint32_t step, int32_t X0,
                 int32_t X1, int32_t y, int32_t r)
{
   uint32_t *out = reinterpret_cast<uint32_t *>(VGAXPixelAt(s, X0, y));
   int32_t n = X1 - X0;
   for (int32_t i = 0; i < n; addr = (addr + step) & 0xFFFF) {
      for (int plane = 0; plane < 4 && i < n; plane++) {
         uint32_t v = (uint32_t)s->graphicsPixels[mem[plane * VGA_PLANE_SIZE + addr]];
         for (int32_t j = 0; j < r && i < n; j++) {
            out[i++] = v;
         }
      }
   }
}


/* Planar boxes without shared memory: for each colour, the rows of the
 * box as a one-bit mask of the pixels of that colour, sent in bands of
 * up to 32 rows and filled through the stipple GC. */
void
VGAXPlanarBands(VGAXState *s, VGAShared *b, const uint8_t *mem, int32_t x0, const VGAXBox &d)
{
   bool wide = b->startAddress % 4 == 0 && b->lineOffset % 4 == 0;
   int32_t align = wide ? 32 : 8;
   int32_t X0 = d.x0 / align * align;
   int32_t firstByte = x0 - (d.x0 - X0) / 8;
   int32_t bytes = (d.x1 - X0 + 7) / 8;
   int32_t rh = (int32_t)b->rowHeight;
   uint8_t *bits = reinterpret_cast<uint8_t *>(s->stippleImage->data);
   int32_t bpl = s->stippleImage->bytes_per_line;
   for (uint32_t c = 0; c < 16; c++) {
      uint8_t m[4];
      for (int i = 0; i < 4; i++) {
         m[i] = (c >> i) & 1 ? 0xFF : 0x00;
      }
      int32_t bandStart = -1;
      for (int32_t y = d.y0; y <= d.y1; y++) {
         bool any = false;
         if (y < d.y1) {
            uint32_t addr = ((uint32_t)b->startAddress + (uint32_t)(y / rh) * b->lineOffset +
                             (uint32_t)firstByte) &
                            0xFFFF;
            uint8_t *row = bits + (size_t)y * bpl + X0 / 8;
            for (int32_t i = 0; i < bytes; i++, addr = (addr + 1) & 0xFFFF) {
               uint8_t v = (uint8_t) ~((mem[addr] ^ m[0]) | (mem[VGA_PLANE_SIZE + addr] ^ m[1]) |
                                       (mem[2 * VGA_PLANE_SIZE + addr] ^ m[2]) |
                                       (mem[3 * VGA_PLANE_SIZE + addr] ^ m[3]));
               row[i] = v;
               any |= v != 0;
            }
            if (bandStart < 0 && any) {
               bandStart = y;
            }
         }
         bool full = bandStart >= 0 && (y - bandStart == VGAX_BAND_ROWS || y == d.y1);
         if (full) {
            int32_t h = y - bandStart;
            XPutImage(s->display, s->stipplePixmap, s->stipplePixmapGC, s->stippleImage, X0,
                      bandStart, X0, bandStart, (unsigned)(d.x1 - X0), (unsigned)h);
            XSetStipple(s->display, s->stippleGC, s->stipplePixmap);
            XSetForeground(s->display, s->stippleGC, s->textPixels[c]);
            XFillRectangle(s->display, s->window, s->stippleGC, std::max(X0, d.x0), bandStart,
                           (unsigned)(d.x1 - std::max(X0, d.x0)), (unsigned)h);
            bandStart = y < d.y1 && any ? y : -1;
         }
      }
   }
}

} // namespace


bool
VGAXRenderPacked(VGAShared *b, int x0, int y0, int x1, int y1)
{
   VGAXState *s = VGAXGetState();
   int32_t bpc = (int32_t)b->bytesPerClock;
   if (s == nullptr || b->memory == 0 || bpc == 0 || b->width == 0 || b->rowHeight == 0) {
      return true;
   }
   const uint8_t *mem = VGAXMemory(b);
   int64_t p = b->displayWidth / b->width;
   int32_t r = (int32_t)std::clamp<int64_t>(p * bpc / 4, 1, VGAX_WIDTH);
   x0 = x0 / bpc * bpc;
   x1 = (x1 + bpc - 1) / bpc * bpc;
   int32_t rh = (int32_t)b->rowHeight;
   VGAXBox d = {(int32_t)std::min<int64_t>(x0 * p, VGAX_WIDTH),
                (int32_t)std::min<int64_t>((int64_t)y0 * rh, VGAX_HEIGHT), VGAXClampX(b, x1 * p),
                VGAXClampY(b, (int64_t)y1 * rh)};
   if (d.Empty()) {
      return true;
   }
   bool direct = s->shm && r <= 2;
   VGAXBox changed = {d.x1, d.y1, d.x0, d.y0};
   for (int32_t unit = y0; (int64_t)unit * rh < d.y1; unit++) {
      int32_t y = unit * rh;
      uint32_t addr = ((uint32_t)b->startAddress * (uint32_t)bpc + (uint32_t)unit * b->lineOffset +
                       (uint32_t)x0) &
                      0xFFFF;
      /* Written straight, the first line of the unit is copied to the
       * others; compared, every line is checked on its own. */
      int32_t lines = direct ? 1 : rh;
      if (direct && s->bytesPerPixel == 4) {
         VGAXPackedLine32(s, mem, addr, (uint32_t)bpc, d.x0, d.x1, y, r);
         lines = 0;
      }
      for (int32_t j = 0; j < lines && y + j < d.y1; j++) {
         uint32_t a = addr;
         for (int32_t x = d.x0; x < d.x1; a = (a + (uint32_t)bpc) & 0xFFFF) {
            for (int plane = 0; plane < 4 && x < d.x1; plane++) {
               int32_t n = std::min(r, d.x1 - x);
               VGAXStoreRun(s, x, y + j, n, s->graphicsPixels[mem[plane * VGA_PLANE_SIZE + a]],
                            direct ? nullptr : &changed);
               x += n;
            }
         }
      }
      if (direct) {
         VGAXRepeatLines(s, d.x0, d.x1, y, d.y1, rh);
      }
   }
   if (direct || s->shm || b->forceRedraw) {
      changed = d;
   }
   if (!changed.Empty()) {
      VGAXPutBox(b, changed.x0, changed.y0, changed.x1, changed.y1);
   }
   return true;
}


bool
VGAXRenderPlanar(VGAShared *b, int x0, int y0, int x1, int y1)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr || b->memory == 0 || b->width == 0 || b->rowHeight == 0) {
      return true;
   }
   const uint8_t *mem = VGAXMemory(b);
   int32_t r = (int32_t)std::clamp<int64_t>((b->displayWidth / b->width) / 8, 1, VGAX_WIDTH);
   int32_t rh = (int32_t)b->rowHeight;
   VGAXBox d = {(int32_t)std::min<int64_t>((int64_t)x0 * 8 * r, VGAX_WIDTH),
                (int32_t)std::min<int64_t>((int64_t)y0 * rh, VGAX_HEIGHT),
                VGAXClampX(b, (int64_t)x1 * 8 * r), VGAXClampY(b, (int64_t)y1 * rh)};
   if (d.Empty()) {
      return true;
   }
   if (r == 1 && !s->shm) {
      VGAXPlanarBands(s, b, mem, x0, d);
      return true;
   }
   for (int32_t unit = y0; (int64_t)unit * rh < d.y1; unit++) {
      int32_t y = unit * rh;
      uint32_t addr =
         ((uint32_t)b->startAddress + (uint32_t)unit * b->lineOffset + (uint32_t)x0) & 0xFFFF;
      VGAXPlanarRow(s, mem, addr, d.x0, d.x1, y, r);
      VGAXRepeatLines(s, d.x0, d.x1, y, d.y1, rh);
   }
   VGAXPutBox(b, d.x0, d.y0, d.x1, d.y1);
   return true;
}


bool
VGAXRenderInterleaved(VGAShared *b, int x0, int y0, int x1, int y1)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr) {
      return true;
   }
   int32_t X1 = std::min(4 * x1, VGAX_WIDTH);
   int32_t Y1 = std::min(y1, VGAX_HEIGHT);
   for (int32_t y = std::max(y0, 0); y < Y1; y++) {
      for (int32_t x = 4 * std::max(x0, 0); x < X1; x += 4) {
         VGAXStore(VGAXPixelAt(s, x, y), s->bytesPerPixel, 0);
      }
   }
   int64_t rh = b->rowHeight;
   VGAXPutBox(b, 4 * x0, (int32_t)std::min<int64_t>(y0 * rh, VGAX_HEIGHT), 4 * x1,
              (int32_t)std::min<int64_t>(y1 * rh, VGAX_HEIGHT));
   return true;
}
