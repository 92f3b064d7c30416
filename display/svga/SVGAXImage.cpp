/*
 * SVGAXImage.cpp --
 *
 *    The frame-buffer images of the SVGA X window back end: the layout of
 *    the guest frame buffer in shared-memory segments or an ordinary
 *    image, and the put of a rectangle from them.
 */
#include "display/svga/SVGAXImage.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>

#include "core/host/HostMem.h"
#include "display/XInfo.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

constexpr uint64_t SVGAX_FB_LIMIT = 0x1000000; // 16 MB: what the change map covers


/* Keeps MAX_HEIGHT lines of bytesPerLine within 16 MB and sets FB_MAX_SIZE
 * when it is still 0; what = the layout, for the log line. */
void
SVGAXImageSizes(SVGAShared *b, uint64_t offset, const char *what)
{
   uint64_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
   if (bpl != 0 && offset + bpl * b->reg[SVGA_REG_MAX_HEIGHT] > SVGAX_FB_LIMIT) {
      b->reg[SVGA_REG_MAX_HEIGHT] =
         (uint32_t)((SVGAX_FB_LIMIT - std::min(offset, SVGAX_FB_LIMIT)) / bpl);
   }
   if (b->reg[SVGA_REG_FB_MAX_SIZE] == 0) {
      b->reg[SVGA_REG_FB_MAX_SIZE] =
         (uint32_t)SVGA_PageUp(offset + bpl * b->reg[SVGA_REG_MAX_HEIGHT]);
      Log("%s: svga->reg[SVGA_REG_FB_MAX_SIZE] set to %d\n", what,
          (int)b->reg[SVGA_REG_FB_MAX_SIZE]);
   }
}


bool
SVGAXGoodImage(const XImage *im, const SVGAShared *b, int bpl)
{
   return im->bytes_per_line == bpl &&
          (uint32_t)im->bits_per_pixel == b->reg[SVGA_REG_BITS_PER_PIXEL] &&
          (uint32_t)im->depth == b->reg[SVGA_REG_HOST_DEPTH] && im->byte_order == LSBFirst;
}


/* Undoes whatever the shared-memory attempt got to. */
void
SVGAXFreeSegments(SVGAXState *s)
{
   // A connection given up on the way out is not used again: the server
   // lets go of the segments when it goes, and they are marked for removal.
   bool talk = XInfo_Display() != nullptr;
   for (int i = 0; i < (int)SVGAX_MAX_IMAGES; i++) {
      SVGAXSegment &seg = s->segments[i];
      if (seg.attached && talk) {
         XShmDetach(s->display, &seg.info);
      }
      if (seg.mapped) {
         shmdt(seg.info.shmaddr);
      }
      if (s->images[i] != nullptr) {
         s->images[i]->data = nullptr;
         XDestroyImage(s->images[i]);
         s->images[i] = nullptr;
      }
      seg = SVGAXSegment{};
      seg.info.shmid = -1;
   }
   if (s->attachedSync && talk) {
      XSync(s->display, False); // the server lets go before the memory does
   }
   s->attachedSync = false;
   if (s->claimBase != 0) {
      HostWindow_Unclaim(s->claimBase);
   }
   s->claimBase = 0;
   s->claimSize = 0;
   s->imageCount = 0;
   s->shm = false;
}


/* One segment of size bytes at addr, its image starting offset bytes in. */
bool
SVGAXAttachSegment(SVGAXState *s, SVGAShared *b, int k, uintptr_t addr, uint64_t size,
                   uint64_t offset, uint32_t linePixels)
{
   SVGAXSegment &seg = s->segments[k];
   /* Only this user (and the server acting for it) may attach the guest's screen. */
   seg.info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
   if (seg.info.shmid < 0) {
      return false;
   }
   struct shmid_ds ds;
   void *at = shmat(seg.info.shmid, reinterpret_cast<void *>(addr), SHM_REMAP);
   bool placed = at == reinterpret_cast<void *>(addr);
   if (at != reinterpret_cast<void *>(-1) && !placed) {
      shmdt(at);
   }
   bool whole = placed && shmctl(seg.info.shmid, IPC_STAT, &ds) == 0 && ds.shm_segsz >= size;
   if (!placed || !whole) {
      if (placed) {
         shmdt(at);
      }
      shmctl(seg.info.shmid, IPC_RMID, nullptr);
      seg.info.shmid = -1;
      return false;
   }
   seg.mapped = true;
   seg.size = size;
   seg.info.shmaddr = static_cast<char *>(at);
   seg.info.readOnly = True;
   uint32_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
   unsigned lines = (unsigned)((size - offset) / bpl);
   XImage *im = XShmCreateImage(s->display, xinfo.visual, b->reg[SVGA_REG_HOST_DEPTH], ZPixmap,
                                seg.info.shmaddr + offset, &seg.info, linePixels, lines);
   s->images[k] = im;
   bool ok = im != nullptr && SVGAXGoodImage(im, b, (int)bpl);
   if (ok) {
      XInfo_TrapBegin();
      ok = XShmAttach(s->display, &seg.info);
      ok = !XInfo_TrapEnd(nullptr, 0) && ok;
      seg.attached = ok;
      s->attachedSync = s->attachedSync || ok;
   }
   /* Marked for removal now, the segment goes with the last detach, even
    * when the program ends without powering off. */
   shmctl(seg.info.shmid, IPC_RMID, nullptr);
   return ok;
}


/* The guest frame buffer as shared-memory images; false leaves no trace. */
bool
SVGAXTrySharedImages(SVGAXState *s, SVGAShared *b, uint64_t offset)
{
   uint32_t bpp = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   uint32_t linePixels = b->reg[SVGA_REG_MAX_WIDTH];
   if (b->reg[SVGA_REG_BYTES_PER_LINE] != 0) {
      linePixels = b->reg[SVGA_REG_BYTES_PER_LINE] / bpp;
   } else {
      /* The server's line length for this width, padding included. */
      XShmSegmentInfo probe{};
      XImage *one = XShmCreateImage(s->display, xinfo.visual, b->reg[SVGA_REG_HOST_DEPTH], ZPixmap,
                                    nullptr, &probe, linePixels, 1);
      if (one == nullptr) {
         return false;
      }
      b->reg[SVGA_REG_BYTES_PER_LINE] = (uint32_t)one->bytes_per_line;
      XDestroyImage(one);
   }
   SVGAXImageSizes(b, offset, "SVGAXInitSHMImage");
   uint64_t total =
      b->hostFBBytes != 0 ? SVGA_PageUp(b->hostFBBytes) : b->reg[SVGA_REG_FB_MAX_SIZE];
   uint64_t sizes[SVGAX_MAX_IMAGES];
   int n = SVGAXImage_SegmentSizes(total, offset, b->reg[SVGA_REG_BYTES_PER_LINE],
                                   SVGAX_SEGMENT_MAX, sizes);
   s->claimBase = n > 0 ? HostWindow_Claim(total) : 0;
   if (s->claimBase == 0) {
      return false;
   }
   s->claimSize = total;
   uintptr_t addr = s->claimBase;
   for (int k = 0; k < n; k++) {
      if (!SVGAXAttachSegment(s, b, k, addr, sizes[k], k == 0 ? offset : 0, linePixels)) {
         SVGAXFreeSegments(s);
         return false;
      }
      addr += sizes[k];
      s->imageCount = k + 1;
   }
   s->shm = true;
   b->guestFB = (uint32_t)s->claimBase;
   return true;
}


/* An image structure made here: least significant byte first, data set later. */
XImage *
SVGAXHandBuiltImage(SVGAXState *s, SVGAShared *b, int bytesPerLine)
{
   XImage *im = static_cast<XImage *>(calloc(1, sizeof(XImage)));
   if (im == nullptr) {
      Msg_Append("msg.svgax.allocImage", "Failed to allocate SVGA image structure.\n");
      return nullptr;
   }
   im->width = (int)b->reg[SVGA_REG_MAX_WIDTH];
   im->height = (int)b->reg[SVGA_REG_MAX_HEIGHT];
   im->format = ZPixmap;
   im->byte_order = LSBFirst;
   im->bitmap_unit = xinfo.scanlinePad;
   im->bitmap_bit_order = LSBFirst;
   im->bitmap_pad = xinfo.scanlinePad;
   im->depth = (int)b->reg[SVGA_REG_HOST_DEPTH];
   im->bits_per_pixel = (int)b->reg[SVGA_REG_BITS_PER_PIXEL];
   im->bytes_per_line = bytesPerLine;
   im->red_mask = xinfo.visualInfo.red_mask;
   im->green_mask = xinfo.visualInfo.green_mask;
   im->blue_mask = xinfo.visualInfo.blue_mask;
   if (!XInitImage(im)) {
      free(im);
      Msg_Append("msg.svgax.initImage", "Failed to initialize SVGA image structure.\n");
      return nullptr;
   }
   (void)s;
   return im;
}


/* The layout of an ordinary image's lines, MAX_HEIGHT kept within 16 MB. */
void
SVGAXPlainLayout(SVGAShared *b, uint32_t bytesPerLine)
{
   /* Whatever a failed shared-memory attempt set, the image's own lines count. */
   b->reg[SVGA_REG_BYTES_PER_LINE] = bytesPerLine;
   b->reg[SVGA_REG_FB_MAX_SIZE] = 0;
   SVGAXImageSizes(b, 0, "SVGAXInitFlexibleImage");
}


bool
SVGAXPlainImage(SVGAXState *s, SVGAShared *b)
{
   XImage *im =
      XCreateImage(s->display, xinfo.visual, b->reg[SVGA_REG_HOST_DEPTH], ZPixmap, 0, nullptr,
                   b->reg[SVGA_REG_MAX_WIDTH], b->reg[SVGA_REG_MAX_HEIGHT], xinfo.scanlinePad, 0);
   if (im == nullptr) {
      Msg_Append("msg.svgax.noImage", "Failed to create X image structure for SVGA display.\n");
      return false;
   }
   if ((uint32_t)im->bits_per_pixel != b->reg[SVGA_REG_BITS_PER_PIXEL]) {
      Msg_Append("msg.svgax.badImageBPP",
                 "Failed to create X image structure at %d bits per pixel (got %d).\n",
                 (int)b->reg[SVGA_REG_BITS_PER_PIXEL], im->bits_per_pixel);
      XDestroyImage(im);
      return false;
   }
   s->images[0] = im;
   s->xlibImage = true;
   if (im->byte_order == MSBFirst && im->bits_per_pixel > 8) {
      /* The guest stores pixels least significant byte first; Xlib swaps for the server. */
      int bpl = im->bytes_per_line;
      XDestroyImage(im);
      s->images[0] = nullptr;
      s->xlibImage = false;
      if ((s->images[0] = SVGAXHandBuiltImage(s, b, bpl)) == nullptr) {
         return false;
      }
   }
   s->imageCount = 1;
   SVGAXPlainLayout(b, (uint32_t)s->images[0]->bytes_per_line);
   s->images[0]->height = (int)b->reg[SVGA_REG_MAX_HEIGHT];
   return true;
}


/* The fixed layout without shared memory: the pitch and size the host
 * frame buffer gave, and an image made here over the guest frame buffer
 * from the visible screen's offset on. */
bool
SVGAXFixedImage(SVGAXState *s, SVGAShared *b)
{
   if (b->reg[SVGA_REG_BYTES_PER_LINE] == 0) {
      b->reg[SVGA_REG_BYTES_PER_LINE] =
         b->reg[SVGA_REG_BITS_PER_PIXEL] / 8 * b->reg[SVGA_REG_MAX_WIDTH];
   }
   if (b->reg[SVGA_REG_FB_MAX_SIZE] == 0) {
      b->reg[SVGA_REG_FB_MAX_SIZE] = (uint32_t)SVGA_PageUp(
         (uint64_t)b->reg[SVGA_REG_BYTES_PER_LINE] * b->reg[SVGA_REG_MAX_HEIGHT]);
      Log("SVGAXInitFixedImage: svga->reg[SVGA_REG_FB_MAX_SIZE] set to %d\n",
          (int)b->reg[SVGA_REG_FB_MAX_SIZE]);
   }
   s->images[0] = SVGAXHandBuiltImage(s, b, (int)b->reg[SVGA_REG_BYTES_PER_LINE]);
   if (s->images[0] == nullptr) {
      return false;
   }
   s->xlibImage = false;
   s->imageCount = 1;
   return true;
}


/* The server puts a shared image straight from its memory only when the
 * request spans the image's whole width; a narrower one goes through a
 * copy from a scratch pixmap, which takes half as long again.  Puts
 * are therefore sent as whole lines of the frame buffer, and the put GC's
 * clip, set only when it changes, keeps them to the rectangle asked for. */
void
SVGAXClipPuts(SVGAXState *s, int32_t x, int32_t y, unsigned w, unsigned h)
{
   XRectangle r{(short)x, (short)y, (unsigned short)w, (unsigned short)h};
   const XRectangle &c = s->putClip;
   if (r.x == c.x && r.y == c.y && r.width == c.width && r.height == c.height) {
      return;
   }
   XSetClipRectangles(s->display, s->putGC, 0, 0, &r, 1, YXBanded);
   s->putClip = r;
}

} // namespace


int
SVGAXImage_SegmentSizes(uint64_t total, uint64_t offset, uint64_t bytesPerLine, uint64_t max,
                        uint64_t sizes[SVGAX_MAX_IMAGES])
{
   if (bytesPerLine == 0 || total <= offset) {
      return 0;
   }
   int n = 0;
   for (uint64_t left = total, off = offset; left > 0; off = 0) {
      if (n == (int)SVGAX_MAX_IMAGES) {
         return 0;
      }
      uint64_t size = left;
      if (left > max) {
         /* Not the last: whole lines, so each image holds rows of its own. */
         size = max & ~(uint64_t)(SVGA_PAGE_SIZE - 1);
         while (size > off && (size - off) % bytesPerLine != 0) {
            size -= SVGA_PAGE_SIZE;
         }
         if (size <= off) {
            return 0;
         }
      }
      sizes[n++] = size;
      left -= size;
   }
   return n;
}


bool
SVGAXImage_Create(SVGAXState *s, SVGAShared *b)
{
   /* A layout that can go full screen keeps the host frame buffer's
    * offsets: its images start where the visible screen starts. */
   uint64_t offset = b->fullScreenPossible && xinfo.fbOffset > 0 ? (uint64_t)xinfo.fbOffset : 0;
   if (xinfo.shm && !Config_GetBool(FALSE, "svga.noSHM") && SVGAXTrySharedImages(s, b, offset)) {
      return true;
   }
   if (s->shm) {
      SVGAXFreeSegments(s);
   }
   return b->fullScreenPossible ? SVGAXFixedImage(s, b) : SVGAXPlainImage(s, b);
}


void
SVGAXImage_Free(SVGAXState *s)
{
   if (s->shm || s->claimBase != 0) {
      SVGAXFreeSegments(s);
      return;
   }
   if (s->images[0] != nullptr) {
      s->images[0]->data = nullptr; // the device's memory
      if (s->xlibImage) {
         XDestroyImage(s->images[0]);
      } else {
         free(s->images[0]);
      }
      s->images[0] = nullptr;
   }
   s->imageCount = 0;
}


void
SVGAXImage_Put(SVGAXState *s, SVGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
   int32_t srcX = b->originX + x0;
   int32_t row = b->originY + y0;
   unsigned w = (unsigned)(x1 - x0);
   if (!s->shm) {
      XImage *im = s->images[0];
      if (im == nullptr || b->guestFB == 0) {
         return;
      }
      uintptr_t data =
         (uintptr_t)b->guestFB + (b->fullScreenPossible ? (uint32_t)xinfo.fbOffset : 0);
      im->data = reinterpret_cast<char *>(data);
      XPutImage(s->display, s->window, s->gc, im, srcX, row, x0, y0, w, (unsigned)(y1 - y0));
      return;
   }
   SVGAXClipPuts(s, x0, y0, w, (unsigned)(y1 - y0));
   /* Rows of the frame buffer run through the images one after another,
    * each part as whole image lines: the clip keeps it to the rectangle. */
   int32_t left = y1 - y0, dstY = y0;
   for (int k = 0; k < s->imageCount && left > 0; k++) {
      XImage *im = s->images[k];
      int32_t hk = im->height;
      if (row < hk) {
         int32_t n = std::min(left, hk - row);
         /* The completion event tells, without a round trip, that the
          * server is done with the memory (SVGAXAwaitPuts). */
         s->lastPut = NextRequest(s->display);
         s->putPending = true;
         XShmPutImage(s->display, s->window, s->putGC, im, 0, row, x0 - srcX, dstY,
                      (unsigned)im->width, (unsigned)n, True);
         left -= n;
         dstY += n;
         row += n;
      }
      row -= hk;
   }
}
