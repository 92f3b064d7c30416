/*
 * SVGADraw.cpp --
 *
 *    The SVGA adapter's rectangle drawing in software: the frame buffer
 *    a command draws into, described from the block, and the fills,
 *    copies and tiled copies of the command FIFO on it.
 */
#include <cstdint>

#include "display/svga/SVGAEmulate.h"
#include "lib/msg/Log.h"

namespace {

/* Bytes of the memory behind the guest frame buffer's first byte. */
uint64_t
SVGADrawGuestBytes(const SVGAShared *b)
{
   // Rounded up to whole pages, as SVGAPowerOnMemory sizes the region it allocates: 5000 bytes
   // count as 8192 with pages of 4096. Without a host size the guest's FB_MAX_SIZE applies.
   uint64_t host = ((uint64_t)b->hostFBBytes + SVGA_PAGE_SIZE - 1) & ~(uint64_t)(SVGA_PAGE_SIZE - 1);
   return b->hostFBBytes != 0 ? host : b->reg[SVGA_REG_FB_MAX_SIZE];
}

} // namespace


// Describes the memory from the first visible byte on. Host and guest buffers share the offset,
// line length and depth registers; only the address and the total size differ.
bool
SVGAEmulate_FrameBuffer(const SVGAShared *b, bool toHost, SVGAFrameBuffer *fb)
{
   uint32_t addr = toHost ? b->hostFB : b->guestFB;
   uint64_t total = toHost ? b->hostFBBytes : SVGADrawGuestBytes(b);
   uint64_t offset = b->reg[SVGA_REG_FB_OFFSET];
   // An offset at or past the end would make the unsigned subtraction below wrap to a huge size.
   // On failure the description is cleared, so it holds no stale address.
   if (addr == 0 || offset >= total) {
      Log("SVGAEmulate: no %s frame buffer to draw into\n", toHost ? "host" : "guest");
      *fb = SVGAFrameBuffer{};
      return false;
   }
   fb->base = reinterpret_cast<uint8_t *>((uintptr_t)addr) + offset;
   // Counted from the offset, not from the start of the memory: 8192 bytes with offset 1024 leave
   // 7168.
   fb->size = total - offset;
   fb->bytesPerLine = b->reg[SVGA_REG_BYTES_PER_LINE];
   fb->bitsPerPixel = b->reg[SVGA_REG_BITS_PER_PIXEL];
   return true;
}


bool
SVGAEmulate_RectFill(SVGAShared *b, bool toHost, uint32_t color, int32_t x, int32_t y, int32_t w, int32_t h)
{
   return SVGAEmulate_RectRopFill(b, toHost, color, SVGA_ROP_COPY, x, y, w, h);
}


bool
SVGAEmulate_RectCopy(SVGAShared *b, bool toHost, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY,
                     int32_t w, int32_t h)
{
   return SVGAEmulate_RectRopCopy(b, toHost, srcX, srcY, SVGA_ROP_COPY, dstX, dstY, w, h);
}


// The && keeps the renderer from running when there is no buffer to describe. The registers are
// read again at each call, so a mode change takes effect with the next command.
bool
SVGAEmulate_RectRopFill(SVGAShared *b, bool toHost, uint32_t color, uint32_t rop, int32_t x, int32_t y,
                        int32_t w, int32_t h)
{
   SVGAFrameBuffer fb;
   return SVGAEmulate_FrameBuffer(b, toHost, &fb) && SVGARender_Fill(&fb, color, rop, x, y, w, h);
}


bool
SVGAEmulate_RectRopCopy(SVGAShared *b, bool toHost, int32_t srcX, int32_t srcY, uint32_t rop, int32_t dstX,
                        int32_t dstY, int32_t w, int32_t h)
{
   SVGAFrameBuffer fb;
   return SVGAEmulate_FrameBuffer(b, toHost, &fb) &&
          SVGARender_Copy(&fb, rop, srcX, srcY, dstX, dstY, w, h);
}


// The plain copy is the raster operation SVGA_ROP_COPY, so both tiled forms share one path.
bool
SVGAEmulate_TileCopy(SVGAShared *b, bool toHost, const SVGAPixmap *pattern, int32_t srcX, int32_t srcY,
                     int32_t dstX, int32_t dstY, int32_t w, int32_t h)
{
   return SVGAEmulate_TileRopCopy(b, toHost, pattern, srcX, srcY, SVGA_ROP_COPY, dstX, dstY, w, h);
}


bool
SVGAEmulate_TileRopCopy(SVGAShared *b, bool toHost, const SVGAPixmap *pattern, int32_t srcX, int32_t srcY,
                        uint32_t rop, int32_t dstX, int32_t dstY, int32_t w, int32_t h)
{
   SVGAFrameBuffer fb;
   return SVGAEmulate_FrameBuffer(b, toHost, &fb) &&
          SVGARender_Tile(&fb, pattern, rop, srcX, srcY, dstX, dstY, w, h);
}
