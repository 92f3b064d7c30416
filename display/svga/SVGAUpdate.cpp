/*
 * SVGAUpdate.cpp --
 *
 *    The SVGA screen update: the 10 ms poll that decides when an update
 *    is due, the update itself (palette, queued accelerator operations,
 *    the command FIFO, the monitor's queued rectangles, then the pages
 *    the guest wrote), the two monitor calls that ask for one, and the
 *    frame-buffer offset and line length of a mode for the VBE table.
 */
#include "display/svga/SVGAUpdate.h"

#include "core/MonitorAction.h"
#include "core/VM.h"
#include "lib/msg/Log.h"

void SVGA_ProcessFIFO(SVGAShared *b);

namespace {

constexpr uint32_t SVGA_CHANGE_MAP_PAGES = SVGA_CHANGE_MAP_WORDS * 32;

bool
SVGAUpdateLive(const SVGAShared *b)
{
   return SVGA_GetShared() == b && b->reg[SVGA_REG_ENABLE] == 1 && b->monitorReady == 1;
}


/* The first page from `from` below `end` whose bit equals `set`, else end;
 * whole words of the other kind are skipped at once. */
uint32_t
SVGAMapFind(const SVGAShared *b, uint32_t from, uint32_t end, bool set)
{
   uint32_t p = from;
   while (p < end) {
      uint32_t word = b->changeMap[p / 32];
      if (!set) {
         word = ~word;
      }
      word &= ~0u << (p % 32);
      if (word != 0) {
         uint32_t hit = p / 32 * 32 + (uint32_t)__builtin_ctz(word);
         return hit < end ? hit : end;
      }
      p = (p / 32 + 1) * 32;
   }
   return end;
}


struct SVGAPending {
   bool live;
   int32_t x1, y1, x2, y2;
};


bool
SVGAPush(SVGAShared *b, const SVGAPending &r, bool (*putRect)(SVGAShared *, int32_t, int32_t, int32_t, int32_t))
{
   return !r.live || r.y2 <= 0 || putRect == nullptr || putRect(b, r.x1, r.y1, r.x2, r.y2);
}


/* The monitor's queued rectangles; false when the back end refused one. */
bool
SVGAUpdatePushQueue(SVGAShared *b, const SVGABackend *be)
{
   /* The monitor keeps at most five; a larger count is not followed past the queue. */
   uint32_t n = b->rectCount < SVGA_RECT_QUEUE_LEN ? b->rectCount : SVGA_RECT_QUEUE_LEN;
   for (uint32_t i = 0; i < n; i++) {
      const SVGARect &r = b->rectQueue[i];
      if (be->putRect != nullptr && !be->putRect(b, r.x1, r.y1, r.x2, r.y2)) {
         Log("SVGA Update failed: will retry later\n");
         return false;
      }
   }
   b->rectCount = 0;
   b->updateState = SVGA_UPDATE_RECTS_PUSHED;
   return true;
}


/* The queued rectangles, then (unless the FIFO draws everything) the
 * pages the guest wrote; a complete walk has the monitor clear the map. */
void
SVGAUpdateScreen(SVGAShared *b, const SVGABackend *be, bool *drawn)
{
   if (b->rectCount > 0) {
      *drawn = true;
      if (!SVGAUpdatePushQueue(b, be)) {
         return;
      }
   }
   if ((b->accelerated && !b->dgAccelOnly) || !b->pagesChanged) {
      return;
   }
   b->pagesChanged = 0;
   *drawn = true;
   if (SVGAUpdateWalkChangeMap(b, be->putRect)) {
      MonitorAction_Post(VM_Current(), MonitorAction{MACTION_SVGA_UPDATE, 0, 0, 0});
   }
}

} // namespace


bool
SVGAUpdateWalkChangeMap(SVGAShared *b, bool (*putRect)(SVGAShared *, int32_t, int32_t, int32_t, int32_t))
{
   uint64_t bpl = b->reg[SVGA_REG_BYTES_PER_LINE];
   uint64_t bpp = b->reg[SVGA_REG_BITS_PER_PIXEL] / 8;
   if (bpl == 0 || bpp == 0) {
      Log("SVGA: no line length or pixel size: changed pages not shown\n");
      return true;
   }
   uint64_t fbOffset = b->reg[SVGA_REG_FB_OFFSET];
   uint32_t first = (uint32_t)(fbOffset / SVGA_PAGE_SIZE);
   uint64_t endPage = ((uint64_t)b->reg[SVGA_REG_FB_SIZE] + SVGA_PAGE_SIZE - 1) / SVGA_PAGE_SIZE;
   uint32_t end = endPage < SVGA_CHANGE_MAP_PAGES ? (uint32_t)endPage : SVGA_CHANGE_MAP_PAGES;
   int64_t width = b->reg[SVGA_REG_WIDTH], height = b->reg[SVGA_REG_HEIGHT];
   SVGAPending pending{false, 0, 0, 0, 0};
   for (uint32_t a = SVGAMapFind(b, first, end, true); a < end;) {
      /* The run ends at the first clear bit; the stop bit past the frame
       * buffer, or the end of the map, ends it at the latest. */
      uint32_t z = SVGAMapFind(b, a + 1, SVGA_CHANGE_MAP_PAGES, false);
      uint64_t aByte = (uint64_t)a * SVGA_PAGE_SIZE, zByte = (uint64_t)z * SVGA_PAGE_SIZE;
      uint64_t start = aByte > fbOffset ? aByte - fbOffset : 0;
      uint64_t last = zByte - fbOffset - 1;
      int64_t y1 = (int64_t)(start / bpl), x1 = (int64_t)(start % bpl / bpp);
      int64_t y2 = (int64_t)(last / bpl), x2 = (int64_t)(last % bpl / bpp);
      if (y1 == y2) {
         x2 += 1;
      } else {
         x1 = 0;
         x2 = (int64_t)(bpl / bpp);
      }
      y2 = y2 + 1 < height ? y2 + 1 : height;
      x2 = x2 < width ? x2 : width;
      if (pending.live && pending.y2 >= y1) {
         pending.y2 = (int32_t)(y2 > pending.y2 ? y2 : pending.y2);
         pending.x1 = (int32_t)(x1 < pending.x1 ? x1 : pending.x1);
         pending.x2 = (int32_t)(x2 > pending.x2 ? x2 : pending.x2);
      } else {
         if (!SVGAPush(b, pending, putRect)) {
            return false;
         }
         pending = SVGAPending{true, (int32_t)x1, (int32_t)y1, (int32_t)x2, (int32_t)y2};
      }
      a = SVGAMapFind(b, z, end, true);
   }
   return SVGAPush(b, pending, putRect);
}


void
SVGA_Update(SVGAShared *b)
{
   const SVGABackend *be = SVGA_GetBackend();
   bool drawn = false;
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
      b->rectCount = 0;   // the picture is on the host screen already
   } else {
      SVGAUpdateScreen(b, be, &drawn);
   }
   if (drawn && be->flush != nullptr) {
      be->flush(b);
   }
}


void
SVGAUpdatePoll(void *data)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   if (!SVGAUpdateLive(b)) {
      return;
   }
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
   b->quietTicks = b->changed ? 0 : b->quietTicks + 1;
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
   if (SVGAUpdateLive(b) && b->accelerated == 1) {
      SVGA_Update(b);
   }
   return 4;
}


uint32_t
SVGASyncAction(void *data, uint32_t *)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   if (SVGAUpdateLive(b) && b->accelerated == 1) {
      SVGA_Update(b);
      const SVGABackend *be = SVGA_GetBackend();
      if (be->sync != nullptr) {
         be->sync(b);
      }
      b->updateState = SVGA_UPDATE_SYNCED;
      b->syncNeeded = 0;
   }
   return 4;
}


uint32_t
SVGA_ModeLineBytes(SVGAShared *b, uint32_t width, uint32_t height)
{
   const SVGABackend *be = SVGA_GetBackend();
   return be->lineBytes != nullptr ? be->lineBytes(b, width, height) : b->reg[SVGA_REG_BYTES_PER_LINE];
}


uint32_t
SVGA_ModeFBOffset(SVGAShared *b, uint32_t width, uint32_t height)
{
   const SVGABackend *be = SVGA_GetBackend();
   uint32_t hostW = width, hostH = height, hostOffset = 0;
   if (be->hostGeometry != nullptr) {
      be->hostGeometry(b, width, height, &hostW, &hostH, &hostOffset);
   }
   uint32_t offset;
   int16_t x, y;
   SVGACenterInHost(b, width, height, hostW, hostH, hostOffset, SVGA_ModeLineBytes(b, width, height), &offset, &x,
                    &y);
   return offset;
}
