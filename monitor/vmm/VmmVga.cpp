/*
 * VmmVga.cpp --
 *
 *    The monitor's VGA adapter: attach and reset, the geometry of the
 *    current mode and the change record (changed box, change count and
 *    flags) that user level's update tick reads.  The ports are in
 *    VmmVgaPorts.cpp, the memory window in VmmVgaMem.cpp.
 *
 *    Geometry, from the registers:
 *      bytesPerClock  4 in doubleword mode (crtc[20] bit 6), else 1 in byte
 *                     mode (crtc[23] bit 6), else 2 (word mode)
 *      clockWidth     text: 8 or 9 dots (seq[1] bit 0); graphics: 8 dots,
 *                     16 when the dot clock is halved (seq[1] bit 3)
 *      rowHeight      maximum scan line + 1 (crtc[9]), doubled by the
 *                     double-scan bit
 *      lineOffset     crtc[19] * 2 * bytesPerClock
 *      width          (crtc[1] + 1) * bytesPerClock
 *      displayHeight  vertical display end + 1 (crtc[18] with bits 8 and 9
 *                     from crtc[7]); height = displayHeight / rowHeight
 *      displayWidth   (crtc[1] + 1) * clockWidth
 */
#include "monitor/vmm/VmmVga.h"
#include "monitor/vmm/VgaPowerOnRegs.h"

#include <cstring>

#include "monitor/vmm/VmmVgaInt.h"

VmmVgaAdapter vmmVga;

namespace {

/* 0x3B0-0x3BB and 0x3C0-0x3DF (0x3C3 among them); 0x3BC-0x3BF belong to
 * the parallel port that shares the monochrome adapter's range. */
enum : uint16_t {
   PORT_MONO_FIRST = 0x3B0,
   PORT_MONO_COUNT = 0x0C,
   PORT_COLOR_FIRST = 0x3C0,
   PORT_COLOR_COUNT = 0x20,
   PORT_ENABLE = 0x46E8,
};

const CpuMmioOps kWindowOps = {nullptr, VmmVgaMemRead, VmmVgaMemWrite};


void
VmmVgaUnregisterPorts(const VmmHost *host)
{
   host->unregisterPorts(PORT_MONO_FIRST, PORT_MONO_COUNT);
   host->unregisterPorts(PORT_COLOR_FIRST, PORT_COLOR_COUNT);
   host->unregisterPorts(PORT_ENABLE, 1);
}

struct VgaGeometry {
   uint8_t kind;
   uint32_t bytesPerClock, clockWidth, rowHeight, lineOffset;
   uint32_t width, height, displayWidth, displayHeight;
};

uint8_t
VgaKind(const VmmVgaBlock *b)
{
   if (!(b->at[16] & 0x01)) {
      return VMM_VGA_TEXT;
   }
   if (b->gr[5] & 0x20) {
      return VMM_VGA_INTERLEAVED;
   }
   return (b->at[16] & 0x40) ? VMM_VGA_PACKED : VMM_VGA_PLANAR;
}

void
VgaCompute(const VmmVgaBlock *b, VgaGeometry *g)
{
   const uint8_t *crtc = b->crtc;
   g->kind = VgaKind(b);
   if (crtc[20] & 0x40) {
      g->bytesPerClock = 4;
   } else if (crtc[23] & 0x40) {
      g->bytesPerClock = 1;
   } else {
      g->bytesPerClock = 2;
   }
   if (g->kind == VMM_VGA_TEXT) {
      g->clockWidth = (b->seq[1] & 0x01) ? 8 : 9;
   } else {
      g->clockWidth = (b->seq[1] & 0x08) ? 16 : 8;
   }
   g->rowHeight = (uint32_t)(crtc[9] & 0x1F) + 1;
   if (crtc[9] & 0x80) {
      g->rowHeight *= 2;
   }
   uint32_t clocks = (uint32_t)crtc[1] + 1;
   g->lineOffset = (uint32_t)crtc[19] * 2 * g->bytesPerClock;
   g->width = clocks * g->bytesPerClock;
   g->displayHeight =
      ((uint32_t)crtc[18] | (uint32_t)(crtc[7] & 0x02) << 7 | (uint32_t)(crtc[7] & 0x40) << 3) + 1;
   g->height = g->displayHeight / g->rowHeight;
   g->displayWidth = clocks * g->clockWidth;
}

void
VgaNoteChange(VmmVgaBlock *b, uint32_t weight)
{
   b->changeCount += weight;
   b->changedThisTick = 1;
}

void
VgaVgaOnDone(void *, const uint32_t *)
{
   if (vmmVga.b != nullptr) {
      vmmVga.b->vgaOnCallPending = 0;
   }
}

} // namespace


void
VmmVgaLoadDefaults(VmmVgaBlock *b)
{
   static_assert(offsetof(VmmVgaBlock, atAddress) == VGA_REGFILE_FIRST &&
                    offsetof(VmmVgaBlock, startAddress) == VGA_REGFILE_END &&
                    offsetof(VmmVgaBlock, crtc) == VGA_CRTC_OFFSET &&
                    offsetof(VmmVgaBlock, mo) == 845,
                 "the power-on register table's offsets");
   VgaLoadPowerOnRegs(reinterpret_cast<uint8_t *>(b));
}


void
VmmVgaMarkAll(VmmVgaBlock *b)
{
   /* Whatever the box held lies on this screen or is gone with it. */
   b->changedBox[0] = 0;
   b->changedBox[1] = 0;
   b->changedBox[2] = (int32_t)b->width;
   b->changedBox[3] = (int32_t)b->height;
   VgaNoteChange(b, 1);
}


void
VmmVgaMarkByte(VmmVgaBlock *b, unsigned plane, uint32_t addr)
{
   if (b->kind == VMM_VGA_TEXT && plane >= 2) {
      /* Character generator memory: every cell may look different. */
      if (plane == 2) {
         b->fontChanged = 1;
         VmmVgaMarkAll(b);
      }
      return;
   }
   uint32_t lineOffset = b->lineOffset;
   if (lineOffset == 0) {
      return;
   }
   uint32_t rel = (addr - (uint32_t)b->startAddress * b->bytesPerClock) & 0xFFFF;
   uint32_t y = rel / lineOffset, x = rel % lineOffset;
   if (y >= b->height || x >= b->width) {
      return;
   }
   int32_t *box = b->changedBox;
   if ((int32_t)x < box[0])
      box[0] = (int32_t)x;
   if ((int32_t)y < box[1])
      box[1] = (int32_t)y;
   if ((int32_t)x + 1 > box[2])
      box[2] = (int32_t)x + 1;
   if ((int32_t)y + 1 > box[3])
      box[3] = (int32_t)y + 1;
   VgaNoteChange(b, 1);
}


void
VmmVgaMarkColormap(VmmVgaBlock *b)
{
   b->colormapChanged = 1;
   VgaNoteChange(b, 1);
}


void
VmmVgaGeometry(VmmVgaBlock *b)
{
   VgaGeometry g;
   VgaCompute(b, &g);
   b->startAddress = (uint16_t)(b->crtc[12] << 8 | b->crtc[13]);
   b->cursorLocation = (uint16_t)(b->crtc[14] << 8 | b->crtc[15]);
   bool changed = g.kind != b->kind || g.bytesPerClock != b->bytesPerClock ||
                  g.clockWidth != b->clockWidth || g.rowHeight != b->rowHeight ||
                  g.lineOffset != b->lineOffset || g.width != b->width || g.height != b->height ||
                  g.displayWidth != b->displayWidth || g.displayHeight != b->displayHeight;
   if (!changed) {
      return;
   }
   b->kind = g.kind;
   b->bytesPerClock = g.bytesPerClock;
   b->clockWidth = g.clockWidth;
   b->rowHeight = g.rowHeight;
   b->lineOffset = g.lineOffset;
   b->width = g.width;
   b->height = g.height;
   b->displayWidth = g.displayWidth;
   b->displayHeight = g.displayHeight;
   b->modeChanged = 1;
   VmmVgaMarkAll(b);
}


/* A write of the attribute index with the palette address source clear
 * while a VBE mode is on: the VGA BIOS is setting a VGA mode, so user
 * level must hand the screen back to the VGA adapter (call 353, once
 * until it is answered). */
void
VmmVgaCheckVgaOn(VmmVgaBlock *b)
{
   if (!b->vbeSVGAOn || b->vgaOnCallPending || vmmVga.host == nullptr) {
      return;
   }
   uint32_t none[1] = {0};
   if (vmmVga.host->postCall(VMM_VGA_CALL_VGA_ON, none, 0, VgaVgaOnDone, nullptr)) {
      b->vgaOnCallPending = 1;
      vmmVga.host->stop();
   }
}


bool
VmmVga_Attach(const VmmHost *host)
{
   vmmVga = VmmVgaAdapter{};
   if (host == nullptr) {
      return false;
   }
   VmmVgaBlock *b = static_cast<VmmVgaBlock *>(host->block("VGA"));
   if (b == nullptr || b->memory == 0) {
      return false;
   }
   uint8_t *mem = host->userPtr(b->memory);
   if (mem == nullptr) {
      return false;
   }
   /* A second attach (a new run of the same machine) replaces the first. */
   VmmVgaUnregisterPorts(host);
   if (!host->registerPorts(PORT_MONO_FIRST, PORT_MONO_COUNT, VmmVgaPortIn, VmmVgaPortOut,
                            nullptr) ||
       !host->registerPorts(PORT_COLOR_FIRST, PORT_COLOR_COUNT, VmmVgaPortIn, VmmVgaPortOut,
                            nullptr) ||
       !host->registerPorts(PORT_ENABLE, 1, VmmVgaPortIn, VmmVgaPortOut, nullptr) ||
       !host->mapMmio(VMM_VGA_WINDOW_BASE, VMM_VGA_WINDOW_SIZE, &kWindowOps)) {
      VmmVgaUnregisterPorts(host);
      return false;
   }
   vmmVga.host = host;
   vmmVga.b = b;
   vmmVga.mem = mem;
   b->vgaOnCallPending = 0;
   b->kind = 0xFF; // whatever the registers say is new
   VmmVgaGeometry(b);
   b->fontChanged = 1;
   VmmVgaMarkColormap(b);
   b->displayLive = 1;
   return true;
}


void
VmmVga_Reset(void)
{
   VmmVgaBlock *b = vmmVga.b;
   if (b == nullptr) {
      return;
   }
   VmmVgaLoadDefaults(b);
   b->latch = 0;
   b->vertCount = 0;
   b->horizCount = 0;
   b->kind = 0xFF;
   VmmVgaGeometry(b);
   b->fontChanged = 1;
   VmmVgaMarkColormap(b);
}
