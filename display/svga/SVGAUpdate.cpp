/*
 * SVGAUpdate.cpp --
 *
 *    The SVGA screen update: the 10 ms poll that decides when an update
 *    is due, the update itself (palette, queued accelerator operations
 *    and rectangles, the FIFO, the change map turned into rectangles of
 *    whole lines), the monitor calls that ask for one, and the geometry
 *    operations that place the guest screen in a host frame buffer.
 */
#include <cstring>

#include "core/boundary/MonitorAction.h"
#include "display/svga/SVGAInt.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

enum : uint32_t {
   MACTION_SVGA_CLEAR_MAP = 404,
};

// Page 70, for example, is bit 6 of word 2. There is no range check, so page must stay below
// SVGA_CHANGE_MAP_WORDS * 32; SVGAMapFind keeps to that.
bool
SVGAMapBit(const SVGAShared *b, uint32_t page)
{
   return (b->changeMap[page / 32] >> (page % 32)) & 1u;
}


/* The next page at or after `page` whose bit equals `set`; whole words of
 * the other value are skipped at once.  The stop bit ends a search for set
 * bits, the map's end a search for clear ones. */
uint32_t
SVGAMapFind(const SVGAShared *b, uint32_t page, bool set)
{
   const uint32_t limit = SVGA_CHANGE_MAP_WORDS * 32;
   while (page < limit) {
      uint32_t word = b->changeMap[page / 32];
      // The skip applies only on a word boundary; from the middle of a word the search goes bit by
      // bit until it reaches one.
      if (page % 32 == 0 && word == (set ? 0u : 0xFFFFFFFFu)) {
         page += 32;
         continue;
      }
      if (SVGAMapBit(b, page) == set) {
         return page;
      }
      page++;
   }
   // Reaching the end returns the limit, 129 * 32 = 4128, which callers see as a page past the
   // last one.
   return limit;
}


// The rectangle SVGAWalkChangeMap is still growing, with far edges exclusive; valid stays false
// until the first run of pages is found.
struct SVGAPending {
   bool valid;
   int32_t x1, y1, x2, y2;
};


/* Pushes a rectangle of the walk; false when the back end refused it. */
bool
SVGAWalkPush(SVGAShared *b, const SVGAPending &p)
{
   // y2 has been clipped to the height, so it is not positive when the height register is zero or
   // negative as a signed number. Having nothing to push counts as success.
   if (!p.valid || p.y2 <= 0) {
      return true;
   }
   if (SVGABe()->putRect == nullptr) {
      return true;
   }
   return SVGABe()->putRect(b, p.x1, p.y1, p.x2, p.y2);
}


/* Turns the runs of changed pages into rectangles; false when the back
 * end refused one (the map keeps its bits). */
bool
SVGAWalkChangeMap(SVGAShared *b)
{
   uint32_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
   uint32_t bytesPP = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   if (bpl == 0 || bytesPP == 0) {
      return true;
   }
   int64_t offset = b->reg[SVGA_REG_FB_OFFSET];
   // Pages covering SVGA_REG_FB_SIZE bytes, a partial last page included. A run that starts at or
   // past this ends the walk.
   uint32_t end = (b->reg[SVGA_REG_FB_SIZE] + SVGA_PAGE_SIZE - 1) / SVGA_PAGE_SIZE;
   int32_t width = (int32_t)b->reg[SVGA_REG_WIDTH];
   int32_t height = (int32_t)b->reg[SVGA_REG_HEIGHT];
   SVGAPending pend = {};
   uint32_t page = (uint32_t)(offset / SVGA_PAGE_SIZE);
   for (;;) {
      uint32_t a = SVGAMapFind(b, page, true);
      if (a >= end) {
         break;
      }
      uint32_t stop = SVGAMapFind(b, a + 1, false);
      // Pages count from the start of the frame buffer, while rows and columns count from the
      // guest's first pixel at offset. The first page may begin before that pixel, hence the clamp
      // to 0.
      int64_t start = (int64_t)a * SVGA_PAGE_SIZE - offset;
      if (start < 0) {
         start = 0;
      }
      // stop is the first clear page after the run, so this is the run's last byte. With 2560
      // bytes per line, 4 bytes per pixel and offset 0, page 2 alone spans bytes 8192 to 12287,
      // which lie on rows 3 and 4.
      int64_t last = (int64_t)stop * SVGA_PAGE_SIZE - offset - 1;
      int32_t y1 = (int32_t)(start / bpl), x1 = (int32_t)((start % bpl) / bytesPP);
      int32_t y2 = (int32_t)(last / bpl), x2 = (int32_t)((last % bpl) / bytesPP);
      if (y1 == y2) {
         x2 = x2 + 1;
      } else {
         // A run over several rows wraps around line ends, so it takes whole lines. The run on
         // rows 3 and 4 becomes x 0 to 640, y 3 to 5 exclusive.
         x1 = 0;
         x2 = (int32_t)(bpl / bytesPP);
      }
      y2 = y2 + 1;
      x2 = x2 < width ? x2 : width;
      y2 = y2 < height ? y2 : height;
      // Since y2 is exclusive, equality means the rows touch. Runs arrive in ascending order, so
      // comparing with the pending rectangle is enough to merge neighbours into one push.
      if (pend.valid && pend.y2 >= y1) {
         pend.y2 = y2;
         pend.x1 = x1 < pend.x1 ? x1 : pend.x1;
         pend.x2 = x2 > pend.x2 ? x2 : pend.x2;
      } else {
         if (!SVGAWalkPush(b, pend)) {
            return false;
         }
         pend = SVGAPending{true, x1, y1, x2, y2};
      }
      // Page stop is known to be clear, so the search resumes one past it.
      page = stop + 1;
   }
   // The last rectangle is still pending when the loop ends and has to be pushed here.
   return SVGAWalkPush(b, pend);
}

} // namespace


// Pushes at once, without using rectQueue, and drops the back end's answer, so a refused rectangle
// is not retried from here.
void
SVGAPushRect(SVGAShared *b, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
   if (SVGABe()->putRect != nullptr) {
      SVGABe()->putRect(b, x1, y1, x2, y2);
   }
}


// The palette goes first, then accelerator operations, the FIFO, queued rectangles and changed
// pages, with one flush at the end if the palette, a rectangle or the change map was handled.
void
SVGA_Update(SVGAShared *b)
{
   bool drawn = false;
   const SVGABackend *be = SVGABe();
   if (b->colormapChanged) {
      if (be->storeColors != nullptr) {
         be->storeColors(b);
      }
      drawn = true;
      b->colormapChanged = 0;
   }
   if (b->accelOpBytes != 0) {
      if (be->accelOp != nullptr) {
         be->accelOp(b);
      }
      b->accelOpBytes = 0;
      b->updateState = SVGA_UPDATE_ACCEL_RUN;
   }
   SVGA_ProcessFIFO(b);
   if (b->direct) {
      // In direct mode the picture is already in the host frame buffer, so queued rectangles are
      // dropped rather than pushed.
      b->rectCount = 0;
   } else {
      // The count is capped at the five entries rectQueue has, so a larger value cannot make the
      // loop read past the array.
      uint32_t n = b->rectCount < SVGA_RECT_QUEUE_LEN ? b->rectCount : SVGA_RECT_QUEUE_LEN;
      for (uint32_t i = 0; i < n; i++) {
         const SVGARect &r = b->rectQueue[i];
         if (be->putRect != nullptr && !be->putRect(b, r.x1, r.y1, r.x2, r.y2)) {
            Log("SVGA Update failed: will retry later\n");
            // rectCount is left as it was, so the next update pushes the whole queue again,
            // including rectangles already accepted. The change map is not walked this time, but
            // whatever was drawn still gets its flush.
            goto flush;
         }
         drawn = true;
      }
      if (n > 0 || b->rectCount > 0) {
         b->rectCount = 0;
         b->updateState = SVGA_UPDATE_RECTS_PUSHED;
      }
      if (!(b->accelerated && !b->dgAccelOnly) && b->pagesChanged) {
         b->pagesChanged = 0;
         drawn = true;
         if (SVGAWalkChangeMap(b)) {
            SVGADevice *d = SVGADeviceOf(b);
            if (d != nullptr && d->hdr.vm != nullptr) {
               // The map is not cleared here but by an action posted to the monitor, and only
               // after the back end took every rectangle.
               MonitorAction_Post(d->hdr.vm, MonitorAction{MACTION_SVGA_CLEAR_MAP, 0, 0, 0});
            }
         }
      }
   }
flush:
   if (drawn && be->flush != nullptr) {
      be->flush(b);
   }
}


void
SVGAUpdatePoll(void *data)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   if (!SVGARunning(b)) {
      return;
   }
   // In this mode the change counters play no part: an update runs every maxChangeTick polls, so a
   // value of 5 means about every 50 ms.
   if (b->accelerated && (b->direct || !b->dgAccelOnly)) {
      if (++b->ticks >= b->maxChangeTick) {
         SVGA_Update(b);
         b->ticks = 0;
      }
      return;
   }
   if (b->changeCount == 0) {
      return;
   }
   b->ticks++;
   // Counts polls in a row without a new change; changed is reset below on each poll that waits.
   b->quietTicks = b->changed ? 0 : b->quietTicks + 1;
   // Any one limit is enough: many changes, a long wait, or a pause in drawing. With
   // maxNoChangeTick at 2, a change seen at one poll and none after it brings the update two polls
   // later, unless another limit is met sooner.
   if (b->changeCount < b->maxChangeCount && b->ticks < b->maxChangeTick &&
       b->quietTicks < b->maxNoChangeTick) {
      b->changed = 0;
      return;
   }
   SVGA_Update(b);
   b->changeCount = 0;
   b->ticks = 0;
   b->changed = 0;
}


uint32_t
SVGAUpdateAction(void *data, uint32_t *)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   if (SVGARunning(b) && b->accelerated == 1) {
      SVGA_Update(b);
   }
   return SVGA_CALL_DONE;
}


uint32_t
SVGASyncAction(void *data, uint32_t *)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   if (SVGARunning(b) && b->accelerated == 1) {
      // The update has to come before the sync, so that the sync covers the work it hands over.
      // SYNCED is stored last because SVGA_Update may itself set updateState.
      SVGA_Update(b);
      if (SVGABe()->sync != nullptr) {
         SVGABe()->sync(b);
      }
      b->updateState = SVGA_UPDATE_SYNCED;
      b->syncNeeded = 0;
   }
   return SVGA_CALL_DONE;
}


// Clips the rectangle to the guest screen in place. The four values are written back even when the
// result is false. A rectangle of zero size inside the screen still returns true.
bool
SVGA_ClipRect(const SVGAShared *b, int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
   int64_t width = (int32_t)b->reg[SVGA_REG_WIDTH];
   int64_t height = (int32_t)b->reg[SVGA_REG_HEIGHT];
   /* 64-bit sums: a guest's extreme operands must not wrap into range. */
   int64_t cx = *x, cy = *y, cw = *w, ch = *h;
   bool ok = true;
   if (cx < 0) {
      // Cutting the left edge shortens the width: x -10 with width 30 becomes x 0, width 20, while
      // x -30 with width 20 leaves -10 and is rejected.
      cw += cx;
      cx = 0;
   }
   if (cy < 0) {
      ch += cy;
      cy = 0;
   }
   if (cw < 0) {
      cw = 0;
      ok = false;
   }
   if (ch < 0) {
      ch = 0;
      ok = false;
   }
   if (ok && cx >= width) {
      cx = width - 1;
      cw = 0;
      ok = false;
   }
   if (ok && cy >= height) {
      cy = height - 1;
      ch = 0;
      ok = false;
   }
   if (ok) {
      if (cx + cw > width) {
         cw = width - cx;
      }
      if (cy + ch > height) {
         ch = height - cy;
      }
   }
   *x = (int32_t)cx;
   *y = (int32_t)cy;
   *w = (int32_t)cw;
   *h = (int32_t)ch;
   return ok;
}


// Records the host's geometry in the registers and derives the usable size in whole pages. The
// maximum width and height and the line length are already written when a size check returns
// false.
bool
SVGA_SetHostFBLayout(SVGAShared *b, uint32_t width, uint32_t height, uint32_t bytesPerLine,
                     uint32_t offset, uint32_t size, bool allowMaxSizeChange)
{
   if (b->reg[SVGA_REG_MAX_WIDTH] != width) {
      Log("Changing SVGA width from %d to %d\n", b->reg[SVGA_REG_MAX_WIDTH], width);
      b->reg[SVGA_REG_MAX_WIDTH] = width;
   }
   if (b->reg[SVGA_REG_MAX_HEIGHT] != height) {
      Log("Changing SVGA height from %d to %d\n", b->reg[SVGA_REG_MAX_HEIGHT], height);
      b->reg[SVGA_REG_MAX_HEIGHT] = height;
   }
   b->reg[SVGA_REG_BYTES_PER_LINE] = bytesPerLine;
   uint64_t bytes = (uint64_t)bytesPerLine * height + offset;
   // A size of 0 means the host reported none, so the computed size serves as its own limit.
   uint64_t limit = size != 0 ? size : bytes;
   if (bytes > limit) {
      Msg_Append("msg.svga.physFBInconsistent",
                 "The frame buffer size reported by the host is smaller than the display size "
                 "plus display offset (%u < %u * %u + %u).\n",
                 (uint32_t)limit, bytesPerLine, height, offset);
      return false;
   }
   if (bytes > SVGA_FB_MAX_BYTES) {
      Msg_Append("msg.svgax.physFBTooBig", "The host frame buffer is too big (%u > %d).\n",
                 (uint32_t)bytes, (int)SVGA_FB_MAX_BYTES);
      return false;
   }
   b->hostFBBytes = (uint32_t)bytes;
   uint64_t rounded = (bytes + SVGA_PAGE_SIZE - 1) & ~(uint64_t)(SVGA_PAGE_SIZE - 1);
   if (rounded > limit) {
      // Rounding up must not claim memory beyond the limit, so the size then goes down to whole
      // pages and the height may shrink. With size 0, offset 0, 3200 bytes per line and 600 rows,
      // 1920000 bytes become 1916928, which holds 599 rows.
      rounded = bytes & ~(uint64_t)(SVGA_PAGE_SIZE - 1);
   }
   if (bytesPerLine != 0 && (uint64_t)bytesPerLine * height > rounded) {
      b->reg[SVGA_REG_MAX_HEIGHT] = (uint32_t)(rounded / bytesPerLine);
   }
   if (allowMaxSizeChange) {
      b->reg[SVGA_REG_FB_MAX_SIZE] = (uint32_t)rounded;
   } else if (b->reg[SVGA_REG_FB_MAX_SIZE] != rounded) {
      Log("Attempt to change FB MAX SIZE from %d to %d\n", b->reg[SVGA_REG_FB_MAX_SIZE],
          (uint32_t)rounded);
   }
   return true;
}


namespace {

void
SVGACenterInHost(SVGAShared *b, uint32_t w, uint32_t h, uint32_t hostW, uint32_t hostH,
                 uint32_t hostOffset, uint32_t bpl, uint32_t *offset, int32_t *ox, int32_t *oy)
{
   uint32_t bytesPP = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   // The fit test also keeps the unsigned subtractions below from wrapping. A mode that does not
   // fit starts at hostOffset with origin 0, 0.
   if (!Config_GetBool(FALSE, "svga.dontCenter") && w <= hostW && h <= hostH && bytesPP != 0) {
      int64_t x = (hostW - w) / 2, y = (hostH - h) / 2;
      int64_t off = hostOffset + x * bytesPP + y * bpl;
      // This counts h full lines from the centred start, so the last line can run past the maximum
      // size; the start then moves left by whole pixels, rounded up. A 640x480 mode on an 800x480
      // host with 3200 bytes per line and a maximum of 1536000 is 320 bytes over, so x goes from
      // 80 to 0.
      int64_t excess = (int64_t)h * bpl + off - b->reg[SVGA_REG_FB_MAX_SIZE];
      if (excess >= 1) {
         int64_t k = (excess + bytesPP - 1) / bytesPP;
         x -= k;
         off -= k * bytesPP;
      }
      *offset = (uint32_t)off;
      *ox = (int32_t)x;
      *oy = (int32_t)y;
      return;
   }
   *offset = hostOffset;
   *ox = 0;
   *oy = 0;
}


// Blackens the host screen around the guest picture and leaves the picture's own pixels alone. It
// relies on originX and originY being set already.
void
SVGAClearBorder(SVGAShared *b, uint32_t hostW, uint32_t hostH, uint32_t hostOffset, uint8_t *hostFB)
{
   uint8_t *base = (b->reg[SVGA_REG_ENABLE] && b->direct) ? hostFB : SVGA_GetFrameBuffer(b);
   uint32_t bytesPP = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   uint32_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
   if (base == nullptr || bytesPP == 0) {
      return;
   }
   uint8_t *t = base + hostOffset;
   uint32_t rowBytes = hostW * bytesPP;
   uint32_t ox = b->originX > 0 ? (uint32_t)b->originX : 0;
   uint32_t oy = b->originY > 0 ? (uint32_t)b->originY : 0;
   uint32_t w = b->reg[SVGA_REG_WIDTH], h = b->reg[SVGA_REG_HEIGHT];
   for (uint32_t y = 0; y < hostH; y++) {
      uint8_t *row = t + (uint64_t)y * bpl;
      if (y < oy || y >= oy + h) {
         memset(row, 0, rowBytes);
         continue;
      }
      // With a 640 wide picture at x 80 on an 800 wide host at 4 bytes per pixel, bytes 0 to 319
      // and 2880 to 3199 of the row are cleared.
      uint32_t left = ox * bytesPP, right = (ox + w) * bytesPP;
      memset(row, 0, left);
      if (right < rowBytes) {
         memset(row + right, 0, rowBytes - right);
      }
   }
}

} // namespace


void
SVGA_CenterAndClear(SVGAShared *b, uint32_t hostWidth, uint32_t hostHeight, uint32_t hostOffset,
                    uint8_t *hostFB)
{
   uint32_t offset;
   int32_t ox, oy;
   SVGACenterInHost(b, b->reg[SVGA_REG_WIDTH], b->reg[SVGA_REG_HEIGHT], hostWidth, hostHeight,
                    hostOffset, b->reg[SVGA_REG_BYTES_PER_LINE], &offset, &ox, &oy);
   // Offset and origin are stored before the border is cleared, because SVGAClearBorder reads the
   // origin from the block.
   b->reg[SVGA_REG_FB_OFFSET] = offset;
   b->originX = (int16_t)ox;
   b->originY = (int16_t)oy;
   SVGAClearBorder(b, hostWidth, hostHeight, hostOffset, hostFB);
}


// Without a back end callback the answer is the current line length, whatever the width and
// height.
uint32_t
SVGA_ModeLineBytes(SVGAShared *b, uint32_t width, uint32_t height)
{
   if (SVGABe()->lineBytes != nullptr) {
      return SVGABe()->lineBytes(b, width, height);
   }
   return b->reg[SVGA_REG_BYTES_PER_LINE];
}


uint32_t
SVGA_ModeFBOffset(SVGAShared *b, uint32_t width, uint32_t height)
{
   /* Only a layout that can go full screen centres the guest screen in
    * the host's; in the window the mode starts at the frame buffer's
    * first byte, and that is where the guest must draw. */
   if (SVGABe()->hostGeometry == nullptr || !b->fullScreenPossible) {
      return 0;
   }
   // These start at zero so that, if the callback leaves them alone, a mode of nonzero size does
   // not fit and the offset comes out as 0.
   uint32_t hostW = 0, hostH = 0, hostOffset = 0;
   SVGABe()->hostGeometry(b, width, height, &hostW, &hostH, &hostOffset);
   uint32_t offset;
   int32_t ox, oy;
   SVGACenterInHost(b, width, height, hostW, hostH, hostOffset,
                    SVGA_ModeLineBytes(b, width, height), &offset, &ox, &oy);
   // Only the offset is returned; the origin is discarded and no register changes, unlike in
   // SVGA_CenterAndClear.
   return offset;
}


// Returns the raw pixel value, or 0 when the pixel cannot be read, which a caller cannot tell from
// a pixel whose value is 0.
uint32_t
SVGA_ReadPixel(const SVGAShared *b, int32_t x, int32_t y)
{
   const uint8_t *fb = SVGA_GetFrameBuffer(b);
   uint32_t bytesPP = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   if (fb == nullptr || bytesPP == 0 || x < 0 || y < 0 || (uint32_t)x >= b->reg[SVGA_REG_WIDTH] ||
       (uint32_t)y >= b->reg[SVGA_REG_HEIGHT]) {
      return 0;
   }
   uint64_t at = b->reg[SVGA_REG_FB_OFFSET] + (uint64_t)y * b->reg[SVGA_REG_BYTES_PER_LINE] +
                 (uint64_t)x * bytesPP;
   // The width and height checks do not bound the memory, since offset and line length count too,
   // so the pixel's last byte is checked against the maximum size.
   if (at + bytesPP > b->reg[SVGA_REG_FB_MAX_SIZE]) {
      return 0;
   }
   uint32_t v = 0;
   for (uint32_t k = 0; k < bytesPP; k++) {
      // The lowest byte comes first: bytes 0x34, 0x12 at 16 bits per pixel give 0x1234.
      v |= (uint32_t)fb[at + k] << (8 * k);
   }
   return v;
}
