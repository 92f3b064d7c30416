/*
 * VmmVgaMem.cpp --
 *
 *    The VGA memory window 0xA0000-0xBFFFF.  The memory map select of
 *    gr[6] picks the part of the window the adapter answers (all 128 KB,
 *    0xA0000 for 64 KB, 0xB0000 or 0xB8000 for 32 KB); the rest reads
 *    0xFF and drops writes.  A window offset becomes a plane address and
 *    a set of planes by the sequencer's memory mode:
 *      chain-4 (seq[4] bit 3)        plane = offset & 3, address = offset & ~3
 *      odd/even (seq[4] bit 2 clear) planes 0/2 for even offsets, 1/3 for
 *                                    odd ones, address = offset & ~1
 *      otherwise                     address = offset, planes by the map
 *                                    mask (seq[2])
 *    so that text modes keep characters in plane 0 and attributes in
 *    plane 1 at the same even address.  Reads choose their plane by
 *    chain-4, the host odd/even bit (gr[5] bit 4) or the read map select
 *    (gr[4]), and load the four latches.
 *
 *    Writes go through the graphics controller: write modes 0-3 (gr[5]
 *    bits 0-1) with set/reset (gr[0], gr[1]), rotate and function select
 *    (gr[3]) and the bit mask (gr[8]).  Reads give the plane byte (read
 *    mode 0) or the colour compare of the latches against gr[2] over the
 *    planes of gr[7] (read mode 1, gr[5] bit 3).  Wider accesses are byte
 *    accesses at consecutive addresses, as on the adapter's 8-bit bus.
 */
#include "monitor/vmm/VmmVgaInt.h"

namespace {

inline uint8_t
Expand(uint8_t bits, unsigned p)
{
   return (bits >> p & 1) ? 0xFF : 0x00;
}

inline uint8_t
LatchByte(uint32_t latch, unsigned p)
{
   return (uint8_t)(latch >> (8 * p));
}

/* The offset of addr inside the part of the window the adapter answers. */
bool
MemWindowOffset(const VmmVgaBlock *b, uint32_t addr, uint32_t *off)
{
   uint32_t a = addr - VMM_VGA_WINDOW_BASE;
   switch ((b->gr[6] >> 2) & 3) {
   case 0:
      *off = a;
      return a < 0x20000;
   case 1:
      *off = a;
      return a < 0x10000;
   case 2:
      *off = a - 0x10000;
      return *off < 0x8000;
   default:
      *off = a - 0x18000;
      return *off < 0x8000;
   }
}

uint8_t
MemReadByte(VmmVgaAdapter *m, uint32_t off)
{
   VmmVgaBlock *b = m->b;
   uint32_t addr;
   unsigned plane;
   if (b->seq[4] & 0x08) {
      addr = off & 0xFFFC;
      plane = off & 3;
   } else if (b->gr[5] & 0x10) {
      addr = off & 0xFFFE;
      plane = (b->gr[4] & 2) | (off & 1);
   } else {
      addr = off & 0xFFFF;
      plane = b->gr[4] & 3;
   }
   const uint8_t *mem = m->mem;
   uint32_t latch = 0;
   for (unsigned p = 0; p < 4; p++) {
      latch |= (uint32_t)mem[p * VMM_VGA_PLANE_SIZE + addr] << (8 * p);
   }
   b->latch = latch;
   if (!(b->gr[5] & 0x08)) {
      return LatchByte(latch, plane);
   }
   uint8_t differ = 0;
   for (unsigned p = 0; p < 4; p++) {
      if (b->gr[7] >> p & 1) {
         differ |= (uint8_t)(LatchByte(latch, p) ^ Expand(b->gr[2], p));
      }
   }
   return (uint8_t)~differ;
}

void
MemWriteByte(VmmVgaAdapter *m, uint32_t off, uint8_t v)
{
   VmmVgaBlock *b = m->b;
   unsigned planes = b->seq[2] & 0x0F;
   uint32_t addr;
   if (b->seq[4] & 0x08) {
      planes &= 1u << (off & 3);
      addr = off & 0xFFFC;
   } else if (!(b->seq[4] & 0x04)) {
      planes &= (off & 1) ? 0x0A : 0x05;
      addr = off & 0xFFFE;
   } else {
      addr = off & 0xFFFF;
   }
   if (planes == 0) {
      return;
   }
   const uint8_t *gr = b->gr;
   unsigned rotate = gr[3] & 7;
   uint8_t rotated = (uint8_t)((v >> rotate) | (v << ((8 - rotate) & 7)));
   unsigned mode = gr[5] & 3;
   unsigned function = (gr[3] >> 3) & 3;
   uint8_t mask = gr[8];
   if (mode == 3) {
      mask &= rotated;
   }
   for (unsigned p = 0; p < 4; p++) {
      if (!(planes >> p & 1)) {
         continue;
      }
      uint8_t latch = LatchByte(b->latch, p);
      uint8_t out;
      if (mode == 1) {
         out = latch;
      } else {
         uint8_t d;
         if (mode == 0) {
            d = (gr[1] >> p & 1) ? Expand(gr[0], p) : rotated;
         } else if (mode == 2) {
            d = Expand(v, p);
         } else {
            d = Expand(gr[0], p);
         }
         switch (function) {
         case 1:
            d &= latch;
            break;
         case 2:
            d |= latch;
            break;
         case 3:
            d ^= latch;
            break;
         default:
            break;
         }
         out = (uint8_t)((d & mask) | (latch & ~mask));
      }
      uint8_t *cell = m->mem + p * VMM_VGA_PLANE_SIZE + addr;
      if (*cell != out) {
         *cell = out;
         VmmVgaMarkByte(b, p, addr);
      }
   }
}

} // namespace


uint32_t
VmmVgaMemRead(void *, uint32_t addr, unsigned size)
{
   VmmVgaAdapter *m = &vmmVga;
   uint32_t v = 0;
   for (unsigned k = 0; k < size && k < 4; k++) {
      uint32_t off;
      uint8_t byte = 0xFF;
      if (m->b != nullptr && MemWindowOffset(m->b, addr + k, &off)) {
         byte = MemReadByte(m, off);
      }
      v |= (uint32_t)byte << (8 * k);
   }
   return v;
}


void
VmmVgaMemWrite(void *, uint32_t addr, unsigned size, uint32_t value)
{
   VmmVgaAdapter *m = &vmmVga;
   if (m->b == nullptr) {
      return;
   }
   for (unsigned k = 0; k < size && k < 4; k++) {
      uint32_t off;
      if (MemWindowOffset(m->b, addr + k, &off)) {
         MemWriteByte(m, off, (uint8_t)(value >> (8 * k)));
      }
   }
}
