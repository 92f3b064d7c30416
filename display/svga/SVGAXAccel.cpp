/*
 * SVGAXAccel.cpp --
 *
 *    Accelerated drawing of the SVGA X window back end: fills and copies
 *    of the command FIFO as X requests in the window, the monitor's queue
 *    of accelerator operations (copies, fills, lines with clip lists), the
 *    four-entry GC cache they draw with, and the capability words.
 *
 *    The queue is written by the monitor from what the guest sends to the
 *    accelerator port: every entry, clip list and path is checked against
 *    the queue's bounds before it is read, and a malformed entry ends the
 *    walk with a log line.
 */
#include <cstring>

#include "display/svga/SVGAXInt.h"
#include "lib/msg/Log.h"

namespace {

enum : uint32_t {
   SVGAX_WINDOW_CAPS = 0x6B,
   SVGAX_ACCEL_LIMIT = 0x1FFFE,
   SVGAX_MAX_CLIPS = 10,
   SVGAX_LINE_POINTS = 99,
};

/* Kinds of queued operations. */
enum : uint32_t { ACCEL_COPY = 0, ACCEL_FILL = 1, ACCEL_LINES = 3 };

/* Offsets inside a queued entry. */
enum : uint32_t {
   ACCEL_SIZE = 0,
   ACCEL_KIND = 4,
   ACCEL_BOX = 8,       // x0, y0, x1, y1: signed 16-bit, far edges exclusive
   ACCEL_COPY_SRC = 16, // source x, y: signed 16-bit
   ACCEL_COPY_ROP = 20,
   ACCEL_COPY_CLIPS = 24,
   ACCEL_FILL_COLOR = 16,
   ACCEL_FILL_ROP = 28,
   ACCEL_FILL_CLIPS = 32,
   ACCEL_LINES_COLOR = 8,
   ACCEL_LINES_WIDTH = 32,
   ACCEL_LINES_ROP = 48,
   ACCEL_LINES_PATH = 52,
   ACCEL_LINES_CLIPS = 56,
   ACCEL_HEADER = 8,
   CLIP_COUNT = 4, // inside a clip list
   CLIP_RECTS = 8,
   PATH_SEGMENTS = 4, // inside a path record
   PATH_FIRST = 16,
   SEGMENT_POINTS = 8, // inside a segment: flags, count, points
};

/* Sub-path flags of a path segment. */
enum : uint32_t { SEGMENT_START = 1, SEGMENT_END = 2, SEGMENT_CLOSE = 8 };

/* The X GC functions by the queue's raster-operation index. */
const int kQueueRop[16] = {
   GXclear, GXset, GXand,   GXandReverse, GXcopy,      GXandInverted,  GXnoop,       GXxor,
   GXor,    GXnor, GXequiv, GXinvert,     GXorReverse, GXcopyInverted, GXorInverted, GXnand};

/* One queued entry; reads past its end answer false. */
struct Entry {
   const uint8_t *p;
   uint32_t size;
   template <typename T>
   bool
   Read(uint32_t off, T *v) const
   {
      if (off > size || size - off < sizeof(T)) {
         return false;
      }
      memcpy(v, p + off, sizeof(T));
      return true;
   }
   bool
   Box(uint32_t off, int16_t box[4]) const
   {
      return Read(off, &box[0]) && Read(off + 2, &box[1]) && Read(off + 4, &box[2]) &&
             Read(off + 6, &box[3]);
   }
};


/* The clip list at off: up to ten rectangles, moved by the origin while full screen. */
bool
SVGAXClipList(const SVGAShared *b, const Entry &e, uint32_t off, XRectangle rects[SVGAX_MAX_CLIPS],
              int *n)
{
   uint32_t count;
   if (!e.Read(off + CLIP_COUNT, &count)) {
      return false;
   }
   *n = (int)(count < SVGAX_MAX_CLIPS ? count : SVGAX_MAX_CLIPS);
   int dx = b->fullScreenActive ? b->originX : 0, dy = b->fullScreenActive ? b->originY : 0;
   for (int i = 0; i < *n; i++) {
      int16_t r[4];
      if (!e.Box(off + CLIP_RECTS + 8 * (uint32_t)i, r)) {
         return false;
      }
      rects[i].x = (short)(r[0] + dx);
      rects[i].y = (short)(r[1] + dy);
      rects[i].width = (unsigned short)(r[2] > r[0] ? r[2] - r[0] : 0);
      rects[i].height = (unsigned short)(r[3] > r[1] ? r[3] - r[1] : 0);
   }
   return true;
}


void
SVGAXSetClip(SVGAXState *s, SVGAXGCEntry *e, XRectangle *rects, int n)
{
   if (n > 0) {
      XSetClipRectangles(s->display, e->gc, 0, 0, rects, n, Unsorted);
      e->clipped = true;
   } else if (e->clipped) {
      XSetClipMask(s->display, e->gc, None);
      e->clipped = false;
   }
}


SVGAXGCEntry *
SVGAXGCFor(SVGAXState *s, int function, long fg, long bg)
{
   bool hit;
   SVGAXGCEntry *e = SVGAXLookupGC(s, function, fg, bg, &hit);
   if (!hit) {
      SVGAXSetGC(s, e, function, fg, bg);
   }
   return e;
}


bool
SVGAXQueuedRop(const Entry &e, uint32_t off, int *function)
{
   uint32_t rop;
   if (!e.Read(off, &rop) || rop >= 16) {
      return false;
   }
   *function = kQueueRop[rop];
   return true;
}


bool
SVGAXQueuedFill(SVGAXState *s, SVGAShared *b, const Entry &e)
{
   int16_t box[4];
   uint32_t color;
   int function, n;
   XRectangle clips[SVGAX_MAX_CLIPS];
   if (!e.Box(ACCEL_BOX, box) || !e.Read(ACCEL_FILL_COLOR, &color) ||
       !SVGAXQueuedRop(e, ACCEL_FILL_ROP, &function) ||
       !SVGAXClipList(b, e, ACCEL_FILL_CLIPS, clips, &n)) {
      return false;
   }
   SVGAXGCEntry *g = SVGAXGCFor(s, function, (long)color, -1);
   SVGAXSetClip(s, g, clips, n);
   if (b->fullScreenActive) {
      SVGAXDirect_QueuedFill(s, b, g->gc, box, color, clips, n);
      return true;
   }
   if (box[2] > box[0] && box[3] > box[1]) {
      XFillRectangle(s->display, s->window, g->gc, box[0], box[1], (unsigned)(box[2] - box[0]),
                     (unsigned)(box[3] - box[1]));
   }
   return true;
}


/* False for a malformed entry; *stop when the walk must end (the queue was emptied). */
bool
SVGAXQueuedCopy(SVGAXState *s, SVGAShared *b, const Entry &e, bool *stop)
{
   int16_t box[4], sx, sy;
   int function, n;
   XRectangle clips[SVGAX_MAX_CLIPS];
   if (!e.Box(ACCEL_BOX, box) || !e.Read(ACCEL_COPY_SRC, &sx) || !e.Read(ACCEL_COPY_SRC + 2, &sy) ||
       !SVGAXQueuedRop(e, ACCEL_COPY_ROP, &function) ||
       !SVGAXClipList(b, e, ACCEL_COPY_CLIPS, clips, &n)) {
      return false;
   }
   if (svgaxExposed) {
      /* The window may not hold the source after an exposure: the frame buffer does. */
      SVGAX_PutRect(b, box[0], box[1], box[2], box[3]);
      return true;
   }
   GC gc = s->gc;
   if (n > 0) {
      SVGAXGCEntry *g = SVGAXGCFor(s, function, -1, -1);
      SVGAXSetClip(s, g, clips, n);
      gc = g->gc;
   }
   if (b->fullScreenActive) {
      SVGAXDirect_QueuedCopy(s, b, gc, box, sx, sy, clips, n);
      return true;
   }
   SVGAX_Sync(b);
   if (b->accelOpBytes == 0) {
      *stop = true;
      return true;
   }
   if (box[2] > box[0] && box[3] > box[1]) {
      XCopyArea(s->display, s->window, s->window, gc, sx, sy, (unsigned)(box[2] - box[0]),
                (unsigned)(box[3] - box[1]), box[0], box[1]);
   }
   return true;
}


struct LineBuffer {
   XPoint points[SVGAX_LINE_POINTS];
   int n = 0;
};


void
SVGAXDrawBuffered(SVGAXState *s, GC gc, LineBuffer *lb)
{
   if (lb->n > 1) {
      XDrawLines(s->display, s->window, gc, lb->points, lb->n, CoordModeOrigin);
   }
   lb->n = 0;
}


void
SVGAXAppend(SVGAXState *s, GC gc, LineBuffer *lb, XPoint p)
{
   lb->points[lb->n++] = p;
   if (lb->n == SVGAX_LINE_POINTS) {
      SVGAXDrawBuffered(s, gc, lb);
      lb->points[lb->n++] = p; // the next part goes on from here
   }
}


/* The path record at off: sub-paths as polylines, a closed one back to its start. */
bool
SVGAXQueuedPath(SVGAXState *s, GC gc, const Entry &e, uint32_t off)
{
   uint32_t segments;
   if (!e.Read(off + PATH_SEGMENTS, &segments)) {
      return false;
   }
   uint32_t at = off + PATH_FIRST;
   uint32_t flags, count;
   int16_t x, y, x2, y2;
   if (segments == 1 && e.Read(at, &flags) && e.Read(at + 4, &count) && count == 2) {
      if (!e.Read(at + SEGMENT_POINTS, &x) || !e.Read(at + SEGMENT_POINTS + 2, &y) ||
          !e.Read(at + SEGMENT_POINTS + 4, &x2) || !e.Read(at + SEGMENT_POINTS + 6, &y2)) {
         return false;
      }
      XDrawLine(s->display, s->window, gc, x, y, x2, y2);
      return true;
   }
   LineBuffer lb;
   XPoint start{0, 0};
   for (uint32_t i = 0; i < segments; i++) {
      if (!e.Read(at, &flags) || !e.Read(at + 4, &count) || count > (e.size - at) / 4) {
         return false;
      }
      for (uint32_t k = 0; k < count; k++) {
         if (!e.Read(at + SEGMENT_POINTS + 4 * k, &x) ||
             !e.Read(at + SEGMENT_POINTS + 4 * k + 2, &y)) {
            return false;
         }
         if (k == 0 && (flags & SEGMENT_START)) {
            SVGAXDrawBuffered(s, gc, &lb);
            start = XPoint{x, y};
         }
         SVGAXAppend(s, gc, &lb, XPoint{x, y});
      }
      if (flags & SEGMENT_CLOSE) {
         SVGAXAppend(s, gc, &lb, start);
         SVGAXDrawBuffered(s, gc, &lb);
      } else if (flags & SEGMENT_END) {
         SVGAXDrawBuffered(s, gc, &lb);
      }
      at += SEGMENT_POINTS + 4 * count;
   }
   SVGAXDrawBuffered(s, gc, &lb);
   return true;
}


bool
SVGAXQueuedLines(SVGAXState *s, SVGAShared *b, const Entry &e)
{
   uint32_t color, width, path;
   int function, n;
   XRectangle clips[SVGAX_MAX_CLIPS];
   if (!e.Read(ACCEL_LINES_COLOR, &color) || !e.Read(ACCEL_LINES_WIDTH, &width) ||
       !SVGAXQueuedRop(e, ACCEL_LINES_ROP, &function) || !e.Read(ACCEL_LINES_PATH, &path) ||
       !SVGAXClipList(b, e, ACCEL_LINES_CLIPS, clips, &n)) {
      return false;
   }
   SVGAXGCEntry *g = SVGAXGCFor(s, function, (long)color, -1);
   if (g->lineWidth != (int)width) {
      XSetLineAttributes(s->display, g->gc, width, LineSolid, CapButt, JoinMiter);
      g->lineWidth = (int)width;
   }
   SVGAXSetClip(s, g, clips, n);
   return SVGAXQueuedPath(s, g->gc, e, path);
}


/* The GC for a plain window operation: function and colour, no clip. */
GC
SVGAXWindowGC(SVGAXState *s, int function, long fg)
{
   SVGAXGCEntry *e = SVGAXGCFor(s, function, fg, -1);
   SVGAXSetClip(s, e, nullptr, 0);
   return e->gc;
}

} // namespace


SVGAXGCEntry *
SVGAXLookupGC(SVGAXState *s, int function, long fg, long bg, bool *hit)
{
   SVGAXGCEntry *free = nullptr;
   for (SVGAXGCEntry &e : s->gcCache) {
      if (e.gc == nullptr) {
         free = &e;
         continue;
      }
      if (e.function == function && (fg == -1 || e.foreground == fg) &&
          (bg == -1 || e.background == bg)) {
         e.lastUse = s->useCounter++;
         *hit = true;
         return &e;
      }
   }
   SVGAXGCEntry *e = free;
   if (e == nullptr) {
      e = &s->gcCache[0];
      for (SVGAXGCEntry &c : s->gcCache) {
         if (c.lastUse < e->lastUse) {
            e = &c;
         }
      }
   } else {
      e->gc = XCreateGC(s->display, s->window, 0, nullptr);
      e->clipped = false;
      e->lineWidth = -1;
   }
   e->foreground = e->background = -1;
   e->lastUse = s->useCounter++;
   *hit = false;
   return e;
}


void
SVGAXSetGC(SVGAXState *s, SVGAXGCEntry *e, int function, long fg, long bg)
{
   XGCValues v;
   unsigned long mask = GCFunction;
   v.function = function;
   if (fg != -1) {
      v.foreground = (unsigned long)fg;
      mask |= GCForeground;
   }
   if (bg != -1) {
      v.background = (unsigned long)bg;
      mask |= GCBackground;
   }
   XChangeGC(s->display, e->gc, mask, &v);
   e->function = function;
   e->foreground = fg;
   e->background = bg;
}


void
SVGAXFreeGCCache(SVGAXState *s)
{
   for (SVGAXGCEntry &e : s->gcCache) {
      if (e.gc != nullptr) {
         XFreeGC(s->display, e.gc);
      }
      e = SVGAXGCEntry{};
   }
}


void
SVGAX_LatePowerOn(SVGAShared *b)
{
   b->windowAccelCaps = SVGAX_WINDOW_CAPS;
   b->windowAccelLimit = SVGAX_ACCEL_LIMIT;
   SVGAXDirect_LatePowerOn(b);
}


void
SVGAX_AccelOp(SVGAShared *b)
{
   SVGAXState *s = SVGAXGetState();
   svgaxExposed = false;
   uint32_t total = b->accelOpBytes;
   if (s != nullptr && total > SVGA_ACCEL_OPS_BYTES) {
      Log("SVGAX: accelerator queue of %u bytes is larger than its buffer, dropped\n", total);
   }
   for (uint32_t off = 0; s != nullptr && total <= SVGA_ACCEL_OPS_BYTES && off < total;) {
      Entry e{b->accelOps + off, total - off};
      uint32_t size = 0, kind = 0;
      /* Sizes must be positive and add up to the queue: a zero size would
       * never end the walk, a large one would read past the queue. */
      bool ok = e.Read(ACCEL_SIZE, &size) && e.Read(ACCEL_KIND, &kind) && size >= ACCEL_HEADER &&
                size <= e.size;
      e.size = size;
      bool stop = false;
      if (ok && kind == ACCEL_FILL) {
         ok = SVGAXQueuedFill(s, b, e);
      } else if (ok && kind == ACCEL_COPY) {
         ok = SVGAXQueuedCopy(s, b, e, &stop);
      } else if (ok && kind == ACCEL_LINES) {
         ok = SVGAXQueuedLines(s, b, e);
      }
      if (!ok) {
         Log("SVGAX: malformed accelerator operation at byte %u of %u, rest of the queue dropped\n",
             off, total);
         break;
      }
      if (stop) {
         break;
      }
      off += e.size;
   }
   b->accelOpBytes = 0;
}


bool
SVGAX_Fill(SVGAShared *b, uint32_t color, int32_t x, int32_t y, int32_t w, int32_t h)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr) {
      return false;
   }
   GC gc = SVGAXWindowGC(s, GXcopy, (long)color);
   if (b->fullScreenActive) {
      SVGAXDirect_Fill(s, b, gc, x, y, w, h);
      return true;
   }
   if (w > 0 && h > 0) {
      XFillRectangle(s->display, s->window, gc, x, y, (unsigned)w, (unsigned)h);
   }
   return true;
}


bool
SVGAX_Copy(SVGAShared *b, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w,
           int32_t h)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr) {
      return false;
   }
   if (b->fullScreenActive) {
      SVGAXDirect_Copy(s, b, s->gc, srcX, srcY, dstX, dstY, w, h);
      return true;
   }
   /* The window must show everything put so far before it is copied from. */
   SVGAXAwaitPuts(s);
   if (w > 0 && h > 0) {
      XCopyArea(s->display, s->window, s->window, s->gc, srcX, srcY, (unsigned)w, (unsigned)h, dstX,
                dstY);
      /* Sent now, the server copies while the device copies the frame buffer. */
      XFlush(s->display);
   }
   return true;
}


bool
SVGAX_RopFill(SVGAShared *b, uint32_t color, uint32_t rop, int32_t x, int32_t y, int32_t w,
              int32_t h)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr || rop >= 16) {
      return false;
   }
   GC gc = SVGAXWindowGC(s, (int)rop, (long)color);
   if (b->fullScreenActive) {
      SVGAXDirect_Fill(s, b, gc, x, y, w, h);
      return true;
   }
   SVGAXAwaitPuts(s);
   if (w > 0 && h > 0) {
      XFillRectangle(s->display, s->window, gc, x, y, (unsigned)w, (unsigned)h);
   }
   return true;
}


bool
SVGAX_RopCopy(SVGAShared *b, int32_t srcX, int32_t srcY, uint32_t rop, int32_t dstX, int32_t dstY,
              int32_t w, int32_t h)
{
   SVGAXState *s = SVGAXGetState();
   if (s == nullptr || rop >= 16) {
      return false;
   }
   GC gc = SVGAXWindowGC(s, (int)rop, -1);
   if (b->fullScreenActive) {
      SVGAXDirect_Copy(s, b, gc, srcX, srcY, dstX, dstY, w, h);
      return true;
   }
   SVGAXAwaitPuts(s);
   if (w > 0 && h > 0) {
      XCopyArea(s->display, s->window, s->window, gc, srcX, srcY, (unsigned)w, (unsigned)h, dstX,
                dstY);
   }
   return true;
}
