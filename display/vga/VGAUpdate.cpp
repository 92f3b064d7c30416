/*
 * VGAUpdate.cpp --
 *
 *    The VGA device's update tick (every 10 ms of real time) and the
 *    rendering of the changed box through the back ends.  The monitor
 *    counts changes and grows the changed box while the guest runs; a
 *    tick renders once enough changes, ticks with changes or quiet ticks
 *    have come together (the vga.maxChangeCount, vga.maxChangeTick and
 *    vga.maxNoChangeTick limits), so a guest writing VGA memory in a
 *    loop is redrawn at most every tick and at least after those limits.
 */
#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/suspend/CheckpointSave.h"
#include "display/vga/DVGA.h"
#include "display/vga/VGAInt.h"
#include "lib/msg/Log.h"

namespace {

// Collects changes in a box of the shared block and has a list of back ends draw them.
// VGA_MarkChanged grows the box; VGAUpdateTick decides when it is due, loads the colours first,
// then either announces a mode change or calls VGARenderBox. The box and its counters are reset
// only after a render that succeeded, so a failed one is tried again. Back ends may leave entries
// null, and such entries are skipped.
const VGABackend *const kBuiltinBackends[] = {&VGAHostAdapter_Backend, &VGAX_Backend,
                                              &VGATerm_Backend};
const VGABackend *const *backends = kBuiltinBackends;
int backendCount = 3;

// Rounds towards minus infinity where C++ division rounds towards zero: for -1 / 8, q is 0 with
// remainder -1, the signs differ, and the answer is -1.
int32_t
FloorDiv(int32_t a, int32_t b)
{
   int32_t q = a / b;
   return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int32_t
CeilDiv(int32_t a, int32_t b)
{
   return -FloorDiv(-a, b);
}

const uint8_t *
VGAMemory(const VGAShared *b)
{
   return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b->memory));
}

void
VGARenderText(VGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
   int32_t c = (int32_t)b->bytesPerClock;
   const uint8_t *mem = VGAMemory(b);
   if (c == 0 || mem == nullptr) {
      return;
   }
   int32_t cols = (int32_t)(b->width / (uint32_t)c);
   uint32_t base = (uint32_t)b->startAddress * (uint32_t)c;
   for (int32_t y = y0; y < y1; y++) {
      if (y >= (int32_t)b->height) {
         break;
      }
      // Widens the box to whole cells: with c = 2, x0 = 3 and x1 = 5 the loop runs over x = 2 and
      // 4, columns 1 and 2.
      for (int32_t x = x0 / c * c; x < CeilDiv(x1, c) * c; x += c) {
         int32_t col = x / c;
         if (col >= cols) {
            break;
         }
         uint32_t addr = (base + (uint32_t)y * b->lineOffset + (uint32_t)x) & 0xFFFF;
         uint8_t ch = mem[addr];
         // The attribute sits at the character's offset, one plane further on.
         uint8_t attr = mem[VGA_PLANE_SIZE + addr];
         for (int i = 0; i < backendCount; i++) {
            if (backends[i]->drawChar != nullptr) {
               backends[i]->drawChar(b, ch, attr, col, y);
            }
         }
      }
   }
}

void
VGAPlaceCursor(VGAShared *b)
{
   if (b->gr[6] & 0x01) {
      return;
   }
   int32_t n = (int32_t)(b->lineOffset / 2);
   if (n < 1) {
      n = 1;
   }
   // The cursor is placed relative to the start of the screen: with lineOffset 160 (n = 80), start
   // 0 and location 170 it lands in column 10, row 2.
   int32_t d = (int32_t)b->cursorLocation - (int32_t)b->startAddress;
   for (int i = 0; i < backendCount; i++) {
      if (backends[i]->placeCursor != nullptr) {
         backends[i]->placeCursor(b, d % n, d / n);
      }
   }
}

void
VGALoadColormap(VGAShared *b)
{
   for (int i = 0; i < backendCount; i++) {
      // The first failure ends the loop with colormapChanged still set, so a later render loads
      // the colours again, also into the back ends that had already taken them.
      if (backends[i]->loadColormap != nullptr && !backends[i]->loadColormap(b)) {
         Log("Update colormap failed - will retry later\n");
         return;
      }
   }
   b->colormapChanged = 0;
}

} // namespace


int
VGABackendCount(void)
{
   return backendCount;
}


const VGABackend *
VGABackendAt(int i)
{
   return backends[i];
}


// Keeps the caller's pointer without copying the list, which must therefore outlive its use here.
// Null brings the built-in back ends back, whatever count says.
void
VGA_SetBackends(const VGABackend *const *list, int count)
{
   if (list == nullptr) {
      backends = kBuiltinBackends;
      backendCount = 3;
   } else {
      backends = list;
      backendCount = count;
   }
}


// Clips the box to the screen and draws it by mode; an empty box counts as success. False means a
// graphics back end failed, and those after it were not asked.
bool
VGARenderBox(VGAShared *b)
{
   int32_t x0 = b->changedBox[0] > 0 ? b->changedBox[0] : 0;
   int32_t y0 = b->changedBox[1] > 0 ? b->changedBox[1] : 0;
   int32_t x1 = b->changedBox[2] < (int32_t)b->width ? b->changedBox[2] : (int32_t)b->width;
   int32_t y1 = b->changedBox[3] < (int32_t)b->height ? b->changedBox[3] : (int32_t)b->height;
   if (x0 >= x1 || y0 >= y1) {
      return true;
   }
   if (!(b->at[16] & 0x01)) {
      VGARenderText(b, x0, y0, x1, y1);
      return true;
   }
   for (int i = 0; i < backendCount; i++) {
      const VGABackend *be = backends[i];
      // The interleaved bit is tested first, so it wins when the packed bit is set as well.
      bool (*draw)(VGAShared *, int, int, int, int) = (b->gr[5] & 0x20)    ? be->drawInterleaved
                                                      : (b->at[16] & 0x40) ? be->drawPacked
                                                                           : be->drawPlanar;
      if (draw != nullptr && !draw(b, x0, y0, x1, y1)) {
         return false;
      }
   }
   return true;
}


void
VGAUpdateTick(void *data)
{
   VGADevice *d = static_cast<VGADevice *>(data);
   VGAShared *b = d->shared;
   if (d->hdr.state != DEVICE_RUNNING || !b->displayLive) {
      return;
   }
   if (b->fullScreenActive) {
      DVGA_FullScreenTick(b);
      return;
   }
   for (int i = 0; i < backendCount; i++) {
      if (backends[i]->tickStart != nullptr) {
         backends[i]->tickStart(b);
      }
   }
   if (b->changeCount != 0) {
      // While a restore runs the changes stay pending; this return also skips the cursor and the
      // tickEnd calls.
      if (Checkpoint_IsSaving(d->hdr.vm) == CPT_MODE_RESTORE) {
         return;
      }
      b->tickCount++;
      b->quietTicks = b->changedThisTick ? 0 : b->quietTicks + 1;
      if (b->changeCount >= b->maxChangeCount || b->tickCount >= b->maxChangeTick ||
          b->quietTicks >= b->maxNoChangeTick) {
         if (b->colormapChanged) {
            VGALoadColormap(b);
         }
         // A mode change takes the place of the render in this tick. The box and changeCount stay,
         // so the drawing follows in a later tick.
         if (b->modeChanged) {
            b->modeChanged = 0;
            for (int i = 0; i < backendCount; i++) {
               if (backends[i]->modeChanged != nullptr) {
                  backends[i]->modeChanged(b);
               }
            }
         } else if (VGARenderBox(b)) {
            // An inside-out box is the empty one: any real change lies below these minimums and
            // above these maximums, so the first mark replaces all four sides.
            b->changedBox[0] = (int32_t)b->width;
            b->changedBox[1] = (int32_t)b->height;
            b->changedBox[2] = 0;
            b->changedBox[3] = 0;
            b->forceRedraw = 0;
            b->changeCount = 0;
            b->tickCount = 0;
         }
      }
      b->changedThisTick = 0;
   }
   // The cursor is placed only when no change is pending, so it goes on top of finished text.
   if (b->changeCount == 0) {
      VGAPlaceCursor(b);
   }
   for (int i = 0; i < backendCount; i++) {
      if (backends[i]->tickEnd != nullptr) {
         backends[i]->tickEnd(b);
      }
   }
}


// Takes a box in pixels and rounds it outwards to character cells, scaled by bytesPerClock across.
// With clockWidth 9 and bytesPerClock 2, x from 10 to 19 becomes 2 to 6.
void
VGA_MarkChanged(VGAShared *b, int x0, int y0, int x1, int y1, bool drawNow)
{
   if (b == nullptr || b->fullScreenActive || b->clockWidth * b->bytesPerClock == 0 ||
       b->rowHeight == 0) {
      return;
   }
   int32_t cw = (int32_t)b->clockWidth, c = (int32_t)b->bytesPerClock, rh = (int32_t)b->rowHeight;
   int32_t nx0 = FloorDiv(x0, cw) * c, ny0 = FloorDiv(y0, rh);
   int32_t nx1 = CeilDiv(x1, cw) * c, ny1 = CeilDiv(y1, rh);
   int32_t width = (int32_t)b->width, height = (int32_t)b->height;
   b->forceRedraw = 1;
   if (nx0 >= width || ny0 >= height) {
      return;
   }
   if (nx1 > width)
      nx1 = width;
   if (ny1 > height)
      ny1 = height;
   int32_t *box = b->changedBox;
   if (nx0 < box[0])
      box[0] = nx0;
   if (ny0 < box[1])
      box[1] = ny0;
   if (nx1 > box[2])
      box[2] = nx1;
   if (ny1 > box[3])
      box[3] = ny1;
   b->changedThisTick = 1;
   // Adding maxChangeCount brings the count up to the limit at once, so the next tick that gets
   // there renders. The 64-bit sum is capped so that it cannot wrap to a small count.
   uint64_t count = (uint64_t)b->changeCount + b->maxChangeCount;
   b->changeCount = count > UINT32_MAX ? UINT32_MAX : (uint32_t)count;
   // Drawing now leaves the box and the counters alone, so a tick still renders the same area
   // later.
   if (drawNow) {
      VGARenderBox(b);
   }
}
