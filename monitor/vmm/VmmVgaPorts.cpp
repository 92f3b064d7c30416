/*
 * VmmVgaPorts.cpp --
 *
 *    The VGA register ports: attribute controller (0x3C0/0x3C1 with its
 *    index/data flip-flop; 0x3C1 also takes the data of a word write), miscellaneous output and input status 0
 *    (0x3C2, 0x3CC), enable (0x3C3, 0x46E8), sequencer (0x3C4/0x3C5), DAC
 *    (0x3C6-0x3C9), feature control (0x3CA, 0x3BA/0x3DA written),
 *    graphics controller (0x3CE/0x3CF), CRT controller (0x3B4/0x3B5 or
 *    0x3D4/0x3D5 by the I/O address select bit of the miscellaneous
 *    output) and input status 1 (0x3BA or 0x3DA).  Wider accesses are
 *    byte accesses to consecutive ports.  Ports of the range that the
 *    adapter does not decode read 0xFF and drop writes.
 *
 *    Input status 1 is made to move on every read: bit 0 (display
 *    disabled) toggles, and bit 3 (vertical retrace, with bit 0) is on
 *    for the first VERT_RETRACE of every VERT_PERIOD reads, so that a
 *    guest polling for the start and end of a retrace sees both soon.
 */
#include <cstring>

#include "monitor/vmm/VmmVgaInt.h"

namespace {

enum : uint32_t {
   VERT_PERIOD = 64,
   VERT_RETRACE = 8,
};

bool
PortColour(const VmmVgaBlock *b)
{
   return b->mo & 0x01;
}

uint8_t
PortStatus1(VmmVgaBlock *b)
{
   b->horizCount++;
   b->vertCount = (uint16_t)((b->vertCount + 1) % VERT_PERIOD);
   uint8_t s = (b->horizCount & 1) ? 0x01 : 0x00;
   if (b->vertCount < VERT_RETRACE) {
      s |= 0x09;
   }
   b->status1 = s;
   b->atAddressMode = 1; // the read resets the attribute flip-flop
   return s;
}

uint8_t
PortCrtcRead(const VmmVgaBlock *b)
{
   uint8_t i = b->crtcAddress;
   if (i < VMM_VGA_CRTC_REGS) {
      return b->crtc[i];
   }
   if (i == 0x22) { // the graphics latch of the read plane
      return (uint8_t)(b->latch >> (8 * (b->gr[4] & 3)));
   }
   if (i == 0x24) { // attribute flip-flop: bit 7 set when data comes next
      return b->atAddressMode ? 0x00 : 0x80;
   }
   return 0xFF;
}

void
PortCrtcWrite(VmmVgaBlock *b, uint8_t v)
{
   uint8_t i = b->crtcAddress;
   if (i >= VMM_VGA_CRTC_REGS) {
      return;
   }
   if ((b->crtc[17] & 0x80) && i < 8) {
      /* Registers 0-7 are protected; only the line compare bit of
       * register 7 stays writable. */
      if (i != 7) {
         return;
      }
      v = (uint8_t)((b->crtc[7] & ~0x10) | (v & 0x10));
   }
   if (b->crtc[i] == v) {
      return;
   }
   b->crtc[i] = v;
   uint16_t start = b->startAddress;
   VmmVgaGeometry(b);
   if (b->startAddress != start) {
      VmmVgaMarkAll(b);
   }
}

void
PortAttrWrite(VmmVgaBlock *b, uint8_t v)
{
   if (b->atAddressMode) {
      b->atAddress = v & 0x1F;
      uint8_t pas = (v >> 5) & 1;
      if (pas != b->atPELAccessDisable) {
         b->atPELAccessDisable = pas;
         VmmVgaMarkAll(b);
      }
      b->atAddressMode = 0;
      if (!pas) {
         VmmVgaCheckVgaOn(b);
      }
      return;
   }
   b->atAddressMode = 1;
   uint8_t i = b->atAddress;
   if (i >= VMM_VGA_AT_REGS || b->at[i] == v) {
      return;
   }
   b->at[i] = v;
   if (i < 16 || i == 16 || i == 20) {
      VmmVgaMarkColormap(b);
   }
   if (i == 16) {
      VmmVgaGeometry(b);
   }
   if (i == 16 || i == 17 || i == 19) {
      VmmVgaMarkAll(b);
   }
}

void
PortSeqWrite(VmmVgaBlock *b, uint8_t v)
{
   uint8_t i = b->seqAddress;
   if (i >= VMM_VGA_SEQ_REGS || b->seq[i] == v) {
      return;
   }
   b->seq[i] = v;
   if (i == 1) {
      VmmVgaGeometry(b);
      VmmVgaMarkAll(b);
   } else if (i == 3) {
      b->fontChanged = 1;
      VmmVgaMarkAll(b);
   }
}

void
PortGrWrite(VmmVgaBlock *b, uint8_t v)
{
   uint8_t i = b->grAddress;
   if (i >= VMM_VGA_GR_REGS || b->gr[i] == v) {
      return;
   }
   b->gr[i] = v;
   if (i == 5 || i == 6) {
      VmmVgaGeometry(b);
   }
}

void
PortDacStep(VmmVgaBlock *b)
{
   if (++b->pelSubaddress >= 3) {
      b->pelSubaddress = 0;
      b->pelAddress++;
   }
}

uint8_t
PortDacRead(VmmVgaBlock *b)
{
   uint8_t v = b->pel[b->pelAddress][b->pelSubaddress % 3];
   PortDacStep(b);
   return v;
}

void
PortDacWrite(VmmVgaBlock *b, uint8_t v)
{
   uint8_t *c = &b->pel[b->pelAddress][b->pelSubaddress % 3];
   v &= 0x3F;
   if (*c != v) {
      *c = v;
      VmmVgaMarkColormap(b);
   }
   PortDacStep(b);
}

uint8_t
PortInByte(VmmVgaBlock *b, uint16_t port)
{
   bool colour = PortColour(b);
   switch (port) {
   case 0x3C0:
      return (uint8_t)(b->atAddress | b->atPELAccessDisable << 5);
   case 0x3C1:
      return b->atAddress < VMM_VGA_AT_REGS ? b->at[b->atAddress] : 0x00;
   case 0x3C2:
      return b->status0;
   case 0x3C3:
      return b->ema;
   case 0x3C4:
      return b->seqAddress;
   case 0x3C5:
      return b->seqAddress < VMM_VGA_SEQ_REGS ? b->seq[b->seqAddress] : 0xFF;
   case 0x3C6:
      return b->pm;
   case 0x3C7:
      return b->pelReadMode ? 0x03 : 0x00;
   case 0x3C8:
      return b->pelAddress;
   case 0x3C9:
      return PortDacRead(b);
   case 0x3CA:
      return b->fc;
   case 0x3CC:
      return b->mo;
   case 0x3CE:
      return b->grAddress;
   case 0x3CF:
      return b->grAddress < VMM_VGA_GR_REGS ? b->gr[b->grAddress] : 0xFF;
   case 0x3B4:
   case 0x3D4:
      return (port == 0x3D4) == colour ? b->crtcAddress : 0xFF;
   case 0x3B5:
   case 0x3D5:
      return (port == 0x3D5) == colour ? PortCrtcRead(b) : 0xFF;
   case 0x3BA:
   case 0x3DA:
      return (port == 0x3DA) == colour ? PortStatus1(b) : 0xFF;
   case 0x46E8:
      return b->eac;
   default:
      return 0xFF;
   }
}

void
PortOutByte(VmmVgaBlock *b, uint16_t port, uint8_t v)
{
   bool colour = PortColour(b);
   switch (port) {
   case 0x3C0:
      PortAttrWrite(b, v);
      break;
   case 0x3C1:
      /* The data half of a word write to 0x3C0. */
      if (!b->atAddressMode) {
         PortAttrWrite(b, v);
      }
      break;
   case 0x3C2:
      b->mo = v;
      break;
   case 0x3C3:
      b->ema = v;
      break;
   case 0x3C4:
      b->seqAddress = v;
      break;
   case 0x3C5:
      PortSeqWrite(b, v);
      break;
   case 0x3C6:
      if (b->pm != v) {
         b->pm = v;
         VmmVgaMarkColormap(b);
      }
      break;
   case 0x3C7:
      b->pelAddress = v;
      b->pelSubaddress = 0;
      b->pelReadMode = 1;
      break;
   case 0x3C8:
      b->pelAddress = v;
      b->pelSubaddress = 0;
      b->pelReadMode = 0;
      break;
   case 0x3C9:
      PortDacWrite(b, v);
      break;
   case 0x3CE:
      b->grAddress = v;
      break;
   case 0x3CF:
      PortGrWrite(b, v);
      break;
   case 0x3B4:
   case 0x3D4:
      if ((port == 0x3D4) == colour) {
         b->crtcAddress = v;
      }
      break;
   case 0x3B5:
   case 0x3D5:
      if ((port == 0x3D5) == colour) {
         PortCrtcWrite(b, v);
      }
      break;
   case 0x3BA:
   case 0x3DA:
      if ((port == 0x3DA) == colour) {
         b->fc = v;
      }
      break;
   case 0x46E8:
      b->eac = v;
      break;
   default:
      break;
   }
}

} // namespace


uint32_t
VmmVgaPortIn(void *, uint16_t port, unsigned size, bool *)
{
   VmmVgaBlock *b = vmmVga.b;
   if (b == nullptr) {
      return 0xFFFFFFFFu;
   }
   uint32_t v = 0;
   for (unsigned k = 0; k < size && k < 4; k++) {
      v |= (uint32_t)PortInByte(b, (uint16_t)(port + k)) << (8 * k);
   }
   return v;
}


void
VmmVgaPortOut(void *, uint16_t port, unsigned size, uint32_t value, bool *)
{
   VmmVgaBlock *b = vmmVga.b;
   if (b == nullptr) {
      return;
   }
   for (unsigned k = 0; k < size && k < 4; k++) {
      PortOutByte(b, (uint16_t)(port + k), (uint8_t)(value >> (8 * k)));
   }
}
