/*
 * SVGARender.cpp --
 *
 *    The per-depth family of the SVGA software drawing: one loop per
 *    operation, pixel size and raster operation, chosen once per call
 *    from tables built by templates, after one check of the rectangle
 *    against the frame buffer.  16- and 32-bit pixels move as whole
 *    values, 24-bit pixels as three bytes.
 */
#include "display/svga/SVGARender.h"

#include <array>
#include <cstring>
#include <utility>

#include "lib/msg/Log.h"

namespace {

/* Coordinates and sizes reach here from 32-bit guest words; anything
 * larger is refused before it can overflow the 64-bit address sums. */
constexpr int64_t SVGA_RENDER_COORD_LIMIT = (int64_t)1 << 32;

template <int B>
struct Pixel;

template <>
struct Pixel<1> {
   static constexpr uint32_t kMask = 0xFF;
   static uint32_t
   Load(const uint8_t *p)
   {
      return *p;
   }
   static void
   Store(uint8_t *p, uint32_t v)
   {
      *p = (uint8_t)v;
   }
};

template <>
struct Pixel<2> {
   static constexpr uint32_t kMask = 0xFFFF;
   static uint32_t
   Load(const uint8_t *p)
   {
      uint16_t v;
      memcpy(&v, p, sizeof v);
      return v;
   }
   static void
   Store(uint8_t *p, uint32_t v)
   {
      uint16_t w = (uint16_t)v;
      memcpy(p, &w, sizeof w);
   }
};

template <>
struct Pixel<3> {
   static constexpr uint32_t kMask = 0xFFFFFF;
   static uint32_t
   Load(const uint8_t *p)
   {
      return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
   }
   static void
   Store(uint8_t *p, uint32_t v)
   {
      p[0] = (uint8_t)v;
      p[1] = (uint8_t)(v >> 8);
      p[2] = (uint8_t)(v >> 16);
   }
};

template <>
struct Pixel<4> {
   static constexpr uint32_t kMask = 0xFFFFFFFF;
   static uint32_t
   Load(const uint8_t *p)
   {
      uint32_t v;
      memcpy(&v, p, sizeof v);
      return v;
   }
   static void
   Store(uint8_t *p, uint32_t v)
   {
      memcpy(p, &v, sizeof v);
   }
};

/* The X11 GC functions; bitwise, so applying them to the 24-bit value is
 * the same as applying them to each of its bytes. */
template <uint32_t R>
inline uint32_t
Rop(uint32_t s, uint32_t d)
{
   switch (R) {
   case SVGA_ROP_CLEAR:
      return 0;
   case SVGA_ROP_AND:
      return s & d;
   case SVGA_ROP_AND_REVERSE:
      return s & ~d;
   case SVGA_ROP_COPY:
      return s;
   case SVGA_ROP_AND_INVERTED:
      return ~s & d;
   case SVGA_ROP_NOOP:
      return d;
   case SVGA_ROP_XOR:
      return s ^ d;
   case SVGA_ROP_OR:
      return s | d;
   case SVGA_ROP_NOR:
      return ~(s | d);
   case SVGA_ROP_EQUIV:
      return ~(s ^ d);
   case SVGA_ROP_INVERT:
      return ~d;
   case SVGA_ROP_OR_REVERSE:
      return s | ~d;
   case SVGA_ROP_COPY_INVERTED:
      return ~s;
   case SVGA_ROP_OR_INVERTED:
      return ~s | d;
   case SVGA_ROP_NAND:
      return ~(s & d);
   default:
      return 0xFFFFFFFF; // SVGA_ROP_SET
   }
}

/* One rectangle's memory, already checked. */
struct Rect {
   uint8_t *row; // first pixel of the first row
   uint64_t pitch;
   uint64_t w, h;
};

template <int B, uint32_t R>
void
FillRows(const Rect &r, uint32_t color)
{
   using P = Pixel<B>;
   uint8_t *row = r.row;
   for (uint64_t j = 0; j < r.h; j++, row += r.pitch) {
      uint8_t *p = row;
      if (R == SVGA_ROP_COPY && B == 1) {
         memset(p, (int)(color & 0xFF), r.w);
         continue;
      }
      for (uint64_t i = 0; i < r.w; i++, p += B) {
         P::Store(p, Rop<R>(color, R == SVGA_ROP_COPY ? 0 : P::Load(p)) & P::kMask);
      }
   }
}

/* Copies one row of n pixels through R, right to left when backwards. */
template <int B, uint32_t R>
inline void
CopyRow(uint8_t *dst, const uint8_t *src, uint64_t n, bool backwards)
{
   using P = Pixel<B>;
   if (R == SVGA_ROP_COPY) {
      memmove(dst, src, n * B);
      return;
   }
   if (backwards) {
      for (uint64_t i = n; i-- > 0;) {
         P::Store(dst + i * B, Rop<R>(P::Load(src + i * B), P::Load(dst + i * B)) & P::kMask);
      }
   } else {
      for (uint64_t i = 0; i < n; i++) {
         P::Store(dst + i * B, Rop<R>(P::Load(src + i * B), P::Load(dst + i * B)) & P::kMask);
      }
   }
}

template <int B, uint32_t R>
void
CopyRows(const Rect &d, const uint8_t *src, bool upward, bool backwards)
{
   for (uint64_t k = 0; k < d.h; k++) {
      uint64_t j = upward ? d.h - 1 - k : k;
      CopyRow<B, R>(d.row + j * d.pitch, src + j * d.pitch, d.w, backwards);
   }
}

/* Tiled copy: bands of pattern rows, blocks of pattern columns. */
template <int B, uint32_t R>
void
TileRows(const Rect &d, const SVGAPixmap *pat, uint64_t c0, uint64_t r0)
{
   uint64_t patPitch = SVGARender_RowWords(pat->width, pat->depth) * 4;
   const uint8_t *patBase = reinterpret_cast<const uint8_t *>(pat->data);
   uint8_t *row = d.row;
   uint64_t r = r0;
   for (uint64_t j = 0; j < d.h; j++, row += d.pitch) {
      const uint8_t *patRow = patBase + r * patPitch;
      uint64_t c = c0;
      uint8_t *p = row;
      for (uint64_t left = d.w; left > 0;) {
         uint64_t n = pat->width - c < left ? pat->width - c : left;
         CopyRow<B, R>(p, patRow + c * B, n, false);
         p += n * B;
         left -= n;
         c = 0;
      }
      if (++r == pat->height) {
         r = 0;
      }
   }
}

using FillFn = void (*)(const Rect &, uint32_t);
using CopyFn = void (*)(const Rect &, const uint8_t *, bool, bool);
using TileFn = void (*)(const Rect &, const SVGAPixmap *, uint64_t, uint64_t);

template <int B, uint32_t... R>
constexpr std::array<FillFn, SVGA_ROP_COUNT>
FillTable(std::integer_sequence<uint32_t, R...>)
{
   return {{&FillRows<B, R>...}};
}

template <int B, uint32_t... R>
constexpr std::array<CopyFn, SVGA_ROP_COUNT>
CopyTable(std::integer_sequence<uint32_t, R...>)
{
   return {{&CopyRows<B, R>...}};
}

template <int B, uint32_t... R>
constexpr std::array<TileFn, SVGA_ROP_COUNT>
TileTable(std::integer_sequence<uint32_t, R...>)
{
   return {{&TileRows<B, R>...}};
}

using Rops = std::make_integer_sequence<uint32_t, SVGA_ROP_COUNT>;

/* Index 0 to 3 by bytes per pixel minus one. */
const std::array<FillFn, SVGA_ROP_COUNT> kFill[4] = {FillTable<1>(Rops{}), FillTable<2>(Rops{}),
                                                     FillTable<3>(Rops{}), FillTable<4>(Rops{})};
const std::array<CopyFn, SVGA_ROP_COUNT> kCopy[4] = {CopyTable<1>(Rops{}), CopyTable<2>(Rops{}),
                                                     CopyTable<3>(Rops{}), CopyTable<4>(Rops{})};
const std::array<TileFn, SVGA_ROP_COUNT> kTile[4] = {TileTable<1>(Rops{}), TileTable<2>(Rops{}),
                                                     TileTable<3>(Rops{}), TileTable<4>(Rops{})};

/* Bytes per pixel of the frame buffer, 0 (logged) when it cannot be drawn into. */
uint32_t
RenderBytes(const SVGAFrameBuffer *fb)
{
   uint32_t bpp = fb->bitsPerPixel;
   if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
      Log("SVGAEmulate: Unsupported frame buffer depth\n");
      return 0;
   }
   if (fb->base == nullptr || fb->bytesPerLine == 0) {
      Log("SVGAEmulate: frame buffer without memory or line length\n");
      return 0;
   }
   return bpp / 8;
}

/* Checks a rectangle against the frame buffer; false (logged when it is
 * not simply empty) when nothing may be drawn. */
bool
RenderRect(const SVGAFrameBuffer *fb, uint32_t bytes, int64_t x, int64_t y, int64_t w, int64_t h,
           Rect *out)
{
   const int64_t lim = SVGA_RENDER_COORD_LIMIT;
   if (x < 0 || y < 0 || w < 0 || h < 0 || x > lim || y > lim || w > lim || h > lim) {
      Log("SVGAEmulate: rectangle (%lld, %lld) %lld x %lld refused\n", (long long)x, (long long)y,
          (long long)w, (long long)h);
      return false;
   }
   if (w == 0 || h == 0) {
      return false;
   }
   uint64_t rowEnd = (uint64_t)(x + w) * bytes;
   uint64_t lastRow = (uint64_t)(y + h - 1);
   if (rowEnd > fb->bytesPerLine || rowEnd > fb->size ||
       lastRow > (fb->size - rowEnd) / fb->bytesPerLine) {
      Log("SVGAEmulate: rectangle (%lld, %lld) %lld x %lld outside the frame buffer\n",
          (long long)x, (long long)y, (long long)w, (long long)h);
      return false;
   }
   out->row = fb->base + (uint64_t)y * fb->bytesPerLine + (uint64_t)x * bytes;
   out->pitch = fb->bytesPerLine;
   out->w = (uint64_t)w;
   out->h = (uint64_t)h;
   return true;
}

/* The mathematical remainder, in [0, m). */
uint64_t
Mod(int64_t v, uint32_t m)
{
   int64_t r = v % (int64_t)m;
   return (uint64_t)(r < 0 ? r + m : r);
}

} // namespace


void
SVGARender_StorePixel(uint8_t *p, uint32_t bpp, uint32_t value)
{
   switch (bpp) {
   case 8:
      Pixel<1>::Store(p, value);
      break;
   case 16:
      Pixel<2>::Store(p, value);
      break;
   case 24:
      Pixel<3>::Store(p, value);
      break;
   case 32:
      Pixel<4>::Store(p, value);
      break;
   default:
      break;
   }
}


uint32_t
SVGARender_LoadPixel(const uint8_t *p, uint32_t bpp)
{
   switch (bpp) {
   case 8:
      return Pixel<1>::Load(p);
   case 16:
      return Pixel<2>::Load(p);
   case 24:
      return Pixel<3>::Load(p);
   case 32:
      return Pixel<4>::Load(p);
   default:
      return 0;
   }
}


bool
SVGARender_Fill(const SVGAFrameBuffer *fb, uint32_t color, uint32_t rop, int64_t x, int64_t y,
                int64_t w, int64_t h)
{
   uint32_t bytes = RenderBytes(fb);
   Rect r;
   if (bytes == 0 || rop >= SVGA_ROP_COUNT || !RenderRect(fb, bytes, x, y, w, h, &r)) {
      return false;
   }
   kFill[bytes - 1][rop](r, color);
   return true;
}


bool
SVGARender_Copy(const SVGAFrameBuffer *fb, uint32_t rop, int64_t sx, int64_t sy, int64_t dx,
                int64_t dy, int64_t w, int64_t h)
{
   uint32_t bytes = RenderBytes(fb);
   Rect s, d;
   if (bytes == 0 || rop >= SVGA_ROP_COUNT || !RenderRect(fb, bytes, sx, sy, w, h, &s) ||
       !RenderRect(fb, bytes, dx, dy, w, h, &d)) {
      return false;
   }
   /* Rows bottom-up when the destination lies lower, pixels right to left
    * when it lies to the right on the same rows: each source pixel is
    * read before the copy overwrites it. */
   kCopy[bytes - 1][rop](d, s.row, dy > sy, sy == dy && dx > sx);
   return true;
}


bool
SVGARender_Tile(const SVGAFrameBuffer *fb, const SVGAPixmap *pattern, uint32_t rop, int64_t sx,
                int64_t sy, int64_t dx, int64_t dy, int64_t w, int64_t h)
{
   uint32_t bytes = RenderBytes(fb);
   if (bytes == 0 || rop >= SVGA_ROP_COUNT) {
      return false;
   }
   if (pattern == nullptr || pattern->data == nullptr || pattern->width == 0 ||
       pattern->height == 0) {
      Log("SVGAEmulate: empty pattern, nothing drawn\n");
      return false;
   }
   if (pattern->depth != fb->bitsPerPixel) {
      Log("SVGAEmulate: pattern depth %u differs from the frame buffer's %u\n", pattern->depth,
          fb->bitsPerPixel);
      return false;
   }
   Rect d;
   if (!RenderRect(fb, bytes, dx, dy, w, h, &d)) {
      return false;
   }
   kTile[bytes - 1][rop](d, pattern, Mod(sx, pattern->width), Mod(sy, pattern->height));
   return true;
}
