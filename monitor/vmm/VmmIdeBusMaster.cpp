/*
 * VmmIdeBusMaster.cpp --
 *
 *    The 16 bus-master ports at the base port that user level keeps in
 *    "VIDE": per channel (8 ports each) the command register, the status
 *    register and the descriptor-table address.  A change of the start
 *    bit goes to user level as call 344.  A start that comes before the
 *    channel's DMA command is held until the command has been handed to
 *    user level, so that the transfer is set up before it starts.
 *
 *    The ports move with the guest's PCI base address.  Besides serving
 *    table entries with this unit's handler word, the unit keeps a port
 *    range of the run loop over them, moved whenever it finds the base or
 *    the enable word of "VIDE" changed (at every task-file access and
 *    every action).
 */
#include "monitor/vmm/VmmIde.h"
#include "monitor/vmm/VmmIdeInt.h"

namespace {

/* The range registered with the run loop (ports win over the table). */
struct BmRange {
   bool on;
   uint16_t base;
};
BmRange gBmRange;

uint8_t
BmRegIn(unsigned ch, unsigned reg)
{
   const VmmIdeBusMaster *bm = &gIde.vide->bm[ch];
   switch (reg) {
   case 0:
      return bm->cmdReg;
   case 2:
      return bm->statusReg;
   case 4:
   case 5:
   case 6:
   case 7:
      return (uint8_t)(bm->prdTableAddr >> (8 * (reg - 4)));
   default:
      return 0;
   }
}

void
BmCommand(unsigned ch, uint8_t value)
{
   VmmIdeBusMaster *bm = &gIde.vide->bm[ch];
   VmmIdeChannel *c = IdeChan(ch);
   uint8_t before = bm->cmdReg;
   bm->cmdReg = value & (BM_START | BM_TO_MEMORY);
   bool start = (value & BM_START) && !(before & BM_START);
   bool stop = !(value & BM_START) && ((before & BM_START) || (bm->statusReg & BMS_ACTIVE));
   if (start) {
      if (c->continuationArg == WAIT_DMA) {
         IdePostBusMaster(c);
      } else {
         c->priv.bmHeld = 1;
      }
   } else if (stop) {
      c->priv.bmHeld = 0;
      IdePostBusMaster(c);
   }
}

void
BmRegOut(unsigned ch, unsigned reg, uint8_t value)
{
   VmmIdeBusMaster *bm = &gIde.vide->bm[ch];
   switch (reg) {
   case 0:
      BmCommand(ch, value);
      break;
   case 2: {
      uint8_t st = bm->statusReg;
      st = (uint8_t)(st & ~(value & (BMS_ERROR | BMS_INTR))); // write 1 to clear
      st = (uint8_t)((st & ~BMS_CAPABLE) | (value & BMS_CAPABLE));
      bm->statusReg = st;
      break;
   }
   case 4:
   case 5:
   case 6:
   case 7: {
      unsigned shift = 8 * (reg - 4);
      uint32_t a = bm->prdTableAddr & ~(0xFFu << shift);
      a |= (uint32_t)value << shift;
      bm->prdTableAddr = a & ~3u;
      break;
   }
   default:
      break;
   }
}

/* Channel and register of a port; false outside the 16 ports. */
bool
BmDecode(uint16_t port, unsigned *ch, unsigned *reg)
{
   uint16_t base = gIde.vide->bmBasePort & 0xFFF0;
   if (gIde.vide->bmPortsEnabled == 0 || port < base || port >= base + IDE_BM_PORTS) {
      return false;
   }
   *ch = (unsigned)(port - base) >> 3;
   *reg = (unsigned)(port - base) & 7u;
   return true;
}

} // namespace

uint32_t
IdeBmIn(void *, uint16_t port, unsigned size, bool *)
{
   uint32_t value = 0;
   for (unsigned i = 0; i < size; i++) {
      unsigned ch, reg;
      uint8_t b = BmDecode((uint16_t)(port + i), &ch, &reg) ? BmRegIn(ch, reg) : 0xFF;
      value |= (uint32_t)b << (8 * i);
   }
   return value;
}

void
IdeBmOut(void *, uint16_t port, unsigned size, uint32_t value, bool *)
{
   for (unsigned i = 0; i < size; i++) {
      unsigned ch, reg;
      if (BmDecode((uint16_t)(port + i), &ch, &reg)) {
         BmRegOut(ch, reg, (uint8_t)(value >> (8 * i)));
      }
   }
}

void
IdeBmSync(bool force)
{
   const VmmIdeBlock *v = gIde.vide;
   bool on = v->bmPortsEnabled != 0 && v->bmHandlerWord == VMM_IDE_BM_HANDLER_WORD;
   uint16_t base = v->bmBasePort & 0xFFF0;
   if (!force && on == gBmRange.on && (!on || base == gBmRange.base)) {
      return;
   }
   if (gBmRange.on) {
      gIde.host->unregisterPorts(gBmRange.base, IDE_BM_PORTS);
   }
   gBmRange.on = on && gIde.host->registerPorts(base, IDE_BM_PORTS, IdeBmIn, IdeBmOut, nullptr);
   gBmRange.base = base;
}

void
IdeBmForget(void)
{
   gBmRange.on = false;
   gBmRange.base = 0;
}
