/*
 * SVGALayout.cpp --
 *
 *    The geometry of the SVGA guest screen: clipping a drawing rectangle
 *    to it, the host frame-buffer layout that full-screen direct video
 *    imposes on the guest's largest mode, and the placing of a smaller
 *    guest screen on the host screen with the border around it cleared.
 */
#include <cstring>

#include "display/svga/SVGAUpdate.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

constexpr uint64_t SVGA_HOST_FB_LIMIT = 0x1000000;   // 16 MB: what the change map covers

uint64_t
PageUp(uint64_t v)
{
   return (v + SVGA_PAGE_SIZE - 1) & ~(uint64_t)(SVGA_PAGE_SIZE - 1);
}


/* Clears n bytes at off of a frame buffer of size bytes, when they lie inside. */
void
SVGALayoutZero(uint8_t *base, uint64_t size, uint64_t off, uint64_t n)
{
   if (n != 0 && off <= size && n <= size - off) {
      memset(base + off, 0, n);
   }
}

} // namespace


bool
SVGA_ClipRect(const SVGAShared *b, int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
   int64_t W = b->reg[SVGA_REG_WIDTH], H = b->reg[SVGA_REG_HEIGHT];
   int64_t cx = *x, cy = *y, cw = *w, ch = *h;
   /* In 64 bits a guest's x + width cannot wrap; a far edge beyond the
    * 32-bit range is a rectangle no guest draws, refused rather than
    * clipped into something it did not ask for. */
   if (cx + cw > INT32_MAX || cy + ch > INT32_MAX) {
      Log("SVGA: rectangle (%d, %d) %d x %d overflows, refused\n", *x, *y, *w, *h);
      *w = *h = 0;
      return false;
   }
   if (cx < 0) {
      cw += cx;
      cx = 0;
   }
   if (cy < 0) {
      ch += cy;
      cy = 0;
   }
   bool ok = true;
   if (cw < 0) {
      cw = 0;
      ok = false;
   }
   if (ch < 0) {
      ch = 0;
      ok = false;
   }
   if (ok && cx >= W) {
      cx = W > 0 ? W - 1 : 0;
      cw = 0;
      ok = false;
   }
   if (ok && cy >= H) {
      cy = H > 0 ? H - 1 : 0;
      ch = 0;
      ok = false;
   }
   if (ok) {
      cw = cx + cw > W ? W - cx : cw;
      ch = cy + ch > H ? H - cy : ch;
   }
   *x = (int32_t)cx;
   *y = (int32_t)cy;
   *w = (int32_t)cw;
   *h = (int32_t)ch;
   return ok;
}


bool
SVGA_SetHostFBLayout(SVGAShared *b, uint32_t width, uint32_t height, uint32_t bytesPerLine, uint32_t offset,
                     uint32_t size, bool allowMaxSizeChange)
{
   if (b->reg[SVGA_REG_MAX_WIDTH] != width) {
      Log("Changing SVGA width from %d to %d\n", (int)b->reg[SVGA_REG_MAX_WIDTH], (int)width);
      b->reg[SVGA_REG_MAX_WIDTH] = width;
   }
   if (b->reg[SVGA_REG_MAX_HEIGHT] != height) {
      Log("Changing SVGA height from %d to %d\n", (int)b->reg[SVGA_REG_MAX_HEIGHT], (int)height);
      b->reg[SVGA_REG_MAX_HEIGHT] = height;
   }
   if (bytesPerLine == 0) {
      Log("SVGA: host frame buffer without a line length refused\n");
      return false;
   }
   uint64_t bytes = (uint64_t)bytesPerLine * height + offset;
   uint64_t limit = size != 0 ? size : bytes;
   if (bytes > limit) {
      Msg_Append("msg.svga.physFBInconsistent",
                 "The frame buffer size reported by the host is smaller than the display size plus "
                 "display offset (%d < %d * %d + %d).\n",
                 (int)limit, (int)bytesPerLine, (int)height, (int)offset);
      return false;
   }
   if (bytes > SVGA_HOST_FB_LIMIT) {
      Msg_Append("msg.svgax.physFBTooBig", "The host frame buffer is too big (%llu > %d).\n",
                 (unsigned long long)bytes, (int)SVGA_HOST_FB_LIMIT);
      return false;
   }
   b->reg[SVGA_REG_BYTES_PER_LINE] = bytesPerLine;
   b->hostFBBytes = (uint32_t)bytes;
   uint64_t fbSize = PageUp(bytes);
   if (fbSize > limit) {
      fbSize = limit & ~(uint64_t)(SVGA_PAGE_SIZE - 1);
   }
   if ((uint64_t)bytesPerLine * height > fbSize) {
      b->reg[SVGA_REG_MAX_HEIGHT] = (uint32_t)(fbSize / bytesPerLine);
   }
   if (allowMaxSizeChange) {
      b->reg[SVGA_REG_FB_MAX_SIZE] = (uint32_t)fbSize;
   } else if (b->reg[SVGA_REG_FB_MAX_SIZE] != fbSize) {
      Log("Attempt to change FB MAX SIZE from %d to %d\n", (int)b->reg[SVGA_REG_FB_MAX_SIZE], (int)fbSize);
   }
   return true;
}


void
SVGACenterInHost(const SVGAShared *b, uint32_t w, uint32_t h, uint32_t hostW, uint32_t hostH, uint32_t hostOffset,
                 uint32_t bytesPerLine, uint32_t *offset, int16_t *x, int16_t *y)
{
   uint64_t bpp = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   *offset = hostOffset;
   *x = *y = 0;
   if (bpp == 0 || Config_GetBool(FALSE, "svga.dontCenter") || w > hostW || h > hostH) {
      return;
   }
   int64_t cx = (hostW - w) / 2, cy = (hostH - h) / 2;
   int64_t off = hostOffset + cx * (int64_t)bpp + cy * (int64_t)bytesPerLine;
   /* A screen that would end past the frame buffer moves left until it fits. */
   int64_t excess = (int64_t)h * bytesPerLine + off - (int64_t)b->reg[SVGA_REG_FB_MAX_SIZE];
   if (excess >= 1) {
      int64_t k = (excess + (int64_t)bpp - 1) / (int64_t)bpp;
      if (k > cx) {
         return;   // it cannot fit by moving: the top left corner it is
      }
      cx -= k;
      off -= k * (int64_t)bpp;
   }
   *offset = (uint32_t)off;
   *x = (int16_t)cx;
   *y = (int16_t)cy;
}


void
SVGAClearBorder(SVGAShared *b, uint32_t hostW, uint32_t hostH, uint32_t hostOffset, uint8_t *hostFB)
{
   bool host = b->reg[SVGA_REG_ENABLE] && b->direct;
   uint8_t *base = host ? hostFB : reinterpret_cast<uint8_t *>((uintptr_t)b->guestFB);
   uint64_t size = host ? b->hostFBBytes : b->reg[SVGA_REG_FB_MAX_SIZE];
   uint64_t bpp = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   uint64_t pitch = b->reg[SVGA_REG_BYTES_PER_LINE];
   if (base == nullptr || bpp == 0 || pitch == 0) {
      Log("SVGA: no frame buffer, pixel size or line length to clear a border in\n");
      return;
   }
   uint64_t ox = b->originX > 0 ? (uint64_t)b->originX : 0;
   uint64_t oy = b->originY > 0 ? (uint64_t)b->originY : 0;
   uint64_t rowBytes = hostW * bpp;
   uint64_t width = b->reg[SVGA_REG_WIDTH], height = b->reg[SVGA_REG_HEIGHT];
   uint64_t row = hostOffset;
   for (uint64_t r = 0; r < hostH; r++, row += pitch) {
      if (r < oy || r >= oy + height) {
         SVGALayoutZero(base, size, row, rowBytes);
         continue;
      }
      SVGALayoutZero(base, size, row, ox * bpp < rowBytes ? ox * bpp : rowBytes);
      uint64_t right = (ox + width) * bpp;
      if (right < rowBytes) {
         SVGALayoutZero(base, size, row + right, rowBytes - right);
      }
   }
}


void
SVGA_CenterAndClear(SVGAShared *b, uint32_t hostWidth, uint32_t hostHeight, uint32_t hostOffset, uint8_t *hostFB)
{
   SVGACenterInHost(b, b->reg[SVGA_REG_WIDTH], b->reg[SVGA_REG_HEIGHT], hostWidth, hostHeight, hostOffset,
                    b->reg[SVGA_REG_BYTES_PER_LINE], &b->reg[SVGA_REG_FB_OFFSET], &b->originX, &b->originY);
   SVGAClearBorder(b, hostWidth, hostHeight, hostOffset, hostFB);
}
