/*
 * Pic8259.cpp --
 *
 *    The 8259 pair.  Every value taken from the block (priority base,
 *    expected initialisation word) is bounded before use, since a restored
 *    block may hold anything.
 */
#include "monitor/vmm/Pic8259.h"

#include <cstring>

namespace {

enum {
   ICW1_IC4 = 0x01,
   ICW1_SNGL = 0x02,
   ICW1_LTIM = 0x08,
   ICW1_INIT = 0x10,
   ICW4_AEOI = 0x02,
   ICW4_SFNM = 0x10,
   OCW3_SEL = 0x08,
   OCW3_POLL = 0x04,
   OCW3_RR = 0x02,
   OCW3_RIS = 0x01,
   OCW3_ESMM = 0x40,
   OCW3_SMM = 0x20,
};

/* Lines 0..2 of the master and 0 and 5 of the slave (8, 13) are always edge-triggered. */
const uint8_t kElcrMask[2] = {0xF8, 0xDE};

// The line that now has the highest priority; the mask keeps a restored value within 0 to 7.
unsigned
PicTop(const VmmPicChip *c)
{
   return c->topIRQ & 7u;
}

// The lines that are level-triggered: all eight when ICW1 asks for it, otherwise those set in the
// edge/level register.
uint8_t
PicLevelMask(const VmmPicChip *c)
{
   return (c->icw[0] & ICW1_LTIM) ? 0xFF : c->elcr;
}

/* Priority rank (0 highest) of the first set bit of mask; 8 when none. */
unsigned
PicPriority(const VmmPicChip *c, uint8_t mask)
{
   if (mask == 0) {
      return 8;
   }
   /* Rotate so that the line of highest priority is bit 0. */
   unsigned top = PicTop(c) & 7u;
   uint32_t rotated = ((uint32_t)mask >> top | (uint32_t)mask << (8 - top)) & 0xFFu;
   return (unsigned)__builtin_ctz(rotated);
}

/* The line this controller asks to have served, or -1. */
int
PicRequested(const VmmPicChip *c, bool master)
{
   uint8_t pending = c->irr & (uint8_t)~c->imr;
   unsigned pr = PicPriority(c, pending);
   if (pr == 8) {
      return -1;
   }
   uint8_t inService = c->isr;
   // In special mask mode a masked line in service no longer holds back lines of lower priority.
   if (c->ocw3 & OCW3_SMM) {
      inService &= (uint8_t)~c->imr;
   }
   // In special fully nested mode the cascade line in service does not block itself, so a more
   // urgent slave line can still get through.
   if (master && (c->icw[3] & ICW4_SFNM)) {
      inService &= (uint8_t) ~(1u << PIC_CASCADE);
   }
   // The rank must be strictly better, so a line does not interrupt its own service. With nothing
   // in service the right side is 8 and any pending line passes.
   if (pr < PicPriority(c, inService)) {
      return (int)((pr + PicTop(c)) & 7u);
   }
   return -1;
}

void
PicChipLine(VmmPicChip *c, unsigned n, bool level)
{
   uint8_t bit = (uint8_t)(1u << n);
   if (PicLevelMask(c) & bit) {
      if (level) {
         c->irr |= bit;
      } else {
         c->irr &= (uint8_t)~bit;
      }
   } else if (level && !(c->lines & bit)) {
      // An edge is seen by comparing with the old level, so lines is updated only after this test.
      c->irr |= bit;
   }
   if (level) {
      c->lines |= bit;
   } else {
      c->lines &= (uint8_t)~bit;
   }
}

/* Level-triggered requests follow their lines. */
void
PicRefreshLevels(VmmPicChip *c)
{
   uint8_t lvl = PicLevelMask(c);
   c->irr = (uint8_t)((c->irr & ~lvl) | (c->lines & lvl));
}

/* The slave hangs on line 2 unless the master was set up as the only one. */
bool
PicCascaded(const VmmPicBlock *pic)
{
   return !(pic->chip[0].icw[0] & ICW1_SNGL);
}

void
PicUpdate(VmmPicBlock *pic)
{
   VmmPicChip *m = &pic->chip[0];
   VmmPicChip *s = &pic->chip[1];
   bool slaveOut = PicRequested(s, false) >= 0;
   s->intLine = slaveOut;
   if (PicCascaded(pic)) {
      PicChipLine(m, PIC_CASCADE, slaveOut);
   }
   m->intLine = PicRequested(m, true) >= 0;
}

/* The controller serves line n: in service (or rotated with automatic
 * EOI), and an edge request is taken. */
void
PicServe(VmmPicChip *c, unsigned n)
{
   uint8_t bit = (uint8_t)(1u << n);
   if (c->icw[3] & ICW4_AEOI) {
      if (c->flags & VMM_PIC_F_ROTATE_AEOI) {
         // The line just served drops to the lowest priority, as the next one becomes the top.
         c->topIRQ = (n + 1) & 7u;
      }
   } else {
      c->isr |= bit;
   }
   // A level request stays in irr for as long as its line is high; the in-service bit is what
   // holds it back meanwhile.
   if (!(PicLevelMask(c) & bit)) {
      c->irr &= (uint8_t)~bit;
   }
}

// The low three bits of the vector come from the line number, so only the upper five are kept.
uint8_t
PicVectorBase(const VmmPicChip *c)
{
   return c->icw[1] & 0xF8;
}

// Starts the initialisation sequence, with the next data write taken as ICW2. Clearing icw[3]
// turns automatic EOI and special fully nested mode off when no ICW4 follows. The line levels and
// the edge/level register are kept.
void
PicInit(VmmPicChip *c, uint8_t icw1)
{
   c->icw[0] = icw1;
   c->icw[3] = 0;
   c->imr = 0;
   c->isr = 0;
   c->irr = 0;
   c->topIRQ = 0;
   c->ocw2 = 0;
   c->ocw3 = 0;
   c->flags = 0;
   c->nextInitWord = 2;
   /* An edge request needs a fresh rising edge after initialisation. */
   PicRefreshLevels(c);
}

void
PicEoi(VmmPicChip *c, uint8_t ocw2)
{
   c->ocw2 = ocw2;
   unsigned n;
   switch (ocw2 >> 5) {
   case 0:
      c->flags &= (uint8_t)~VMM_PIC_F_ROTATE_AEOI;
      break;
   case 4:
      c->flags |= VMM_PIC_F_ROTATE_AEOI;
      break;
   case 1:
   case 5: {
      unsigned pr = PicPriority(c, c->isr);
      if (pr == 8) {
         break;
      }
      n = (pr + PicTop(c)) & 7u;
      c->isr &= (uint8_t) ~(1u << n);
      if ((ocw2 >> 5) == 5) {
         c->topIRQ = (n + 1) & 7u;
      }
      break;
   }
   case 3:
      c->isr &= (uint8_t) ~(1u << (ocw2 & 7));
      break;
   case 7:
      n = ocw2 & 7u;
      c->isr &= (uint8_t) ~(1u << n);
      c->topIRQ = (n + 1) & 7u;
      break;
   case 6:
      c->topIRQ = ((ocw2 & 7u) + 1) & 7u;
      break;
   default: // 2: no operation
      break;
   }
}

void
PicCommand(VmmPicChip *c, uint8_t value)
{
   // ICW1 must be tested first, because its level-trigger bit has the same value as OCW3_SEL: 0x19
   // would otherwise be taken as an OCW3.
   if (value & ICW1_INIT) {
      PicInit(c, value);
   } else if (value & OCW3_SEL) {
      if (value & OCW3_POLL) {
         c->flags |= VMM_PIC_F_POLL;
      }
      // The register choice and the special mask each change only when their enable bit is set, so
      // a command for one leaves the other alone.
      if (value & OCW3_RR) {
         c->ocw3 = (uint8_t)((c->ocw3 & ~(OCW3_RR | OCW3_RIS)) | (value & (OCW3_RR | OCW3_RIS)));
      }
      if (value & OCW3_ESMM) {
         c->ocw3 = (uint8_t)((c->ocw3 & ~OCW3_SMM) | (value & OCW3_SMM));
      }
   } else {
      PicEoi(c, value);
   }
}

void
PicData(VmmPicChip *c, uint8_t value)
{
   // ICW1 decides how many words follow: after 0x11 come ICW2, ICW3 and ICW4, after 0x12 only
   // ICW2. Any other state, including an invalid restored one, writes the interrupt mask.
   switch (c->nextInitWord) {
   case 2:
      c->icw[1] = value;
      if (c->icw[0] & ICW1_SNGL) {
         c->nextInitWord = (c->icw[0] & ICW1_IC4) ? 4 : 0;
      } else {
         c->nextInitWord = 3;
      }
      break;
   case 3:
      c->icw[2] = value;
      c->nextInitWord = (c->icw[0] & ICW1_IC4) ? 4 : 0;
      break;
   case 4:
      c->icw[3] = value;
      c->nextInitWord = 0;
      break;
   default:
      c->nextInitWord = 0;
      c->imr = value;
      break;
   }
}

uint8_t
PicPoll(VmmPicBlock *pic, unsigned which)
{
   VmmPicChip *c = &pic->chip[which];
   c->flags &= (uint8_t)~VMM_PIC_F_POLL;
   int n = PicRequested(c, which == 0);
   if (n < 0) {
      return 0;
   }
   PicServe(c, (unsigned)n);
   PicUpdate(pic);
   return (uint8_t)(0x80 | n);
}

} // namespace

void
Pic8259_Reset(VmmPicBlock *pic)
{
   // All zero means cascaded, edge-triggered and unmasked, with data writes going to the mask
   // until an ICW1 arrives.
   memset(pic, 0, sizeof *pic);
}

uint8_t
Pic8259_In(VmmPicBlock *pic, uint16_t port)
{
   switch (port) {
   case PIC_MASTER_CMD:
   case PIC_SLAVE_CMD: {
      unsigned which = port == PIC_SLAVE_CMD;
      VmmPicChip *c = &pic->chip[which];
      // A read after a poll command takes an interrupt, so it changes state unlike the other
      // reads.
      if (c->flags & VMM_PIC_F_POLL) {
         return PicPoll(pic, which);
      }
      return (c->ocw3 & OCW3_RIS) ? c->isr : c->irr;
   }
   case PIC_MASTER_DATA:
      return pic->chip[0].imr;
   case PIC_SLAVE_DATA:
      return pic->chip[1].imr;
   case PIC_ELCR_MASTER:
      return pic->chip[0].elcr;
   case PIC_ELCR_SLAVE:
      return pic->chip[1].elcr;
   default:
      return 0xFF;
   }
}

void
Pic8259_Out(VmmPicBlock *pic, uint16_t port, uint8_t value)
{
   switch (port) {
   case PIC_MASTER_CMD:
      PicCommand(&pic->chip[0], value);
      break;
   case PIC_SLAVE_CMD:
      PicCommand(&pic->chip[1], value);
      break;
   case PIC_MASTER_DATA:
      PicData(&pic->chip[0], value);
      break;
   case PIC_SLAVE_DATA:
      PicData(&pic->chip[1], value);
      break;
   case PIC_ELCR_MASTER:
   case PIC_ELCR_SLAVE: {
      unsigned which = port == PIC_ELCR_SLAVE;
      VmmPicChip *c = &pic->chip[which];
      c->elcr = value & kElcrMask[which];
      // Lines that just became level-triggered must show their present level in irr at once.
      PicRefreshLevels(c);
      break;
   }
   default:
      return;
   }
   PicUpdate(pic);
}

void
Pic8259_SetLine(VmmPicBlock *pic, unsigned line, bool level)
{
   // The cascade input belongs to PicUpdate, and an outside level would overwrite the slave's
   // output.
   if (line >= PIC_LINES || (line == PIC_CASCADE && PicCascaded(pic))) {
      return;
   }
   PicChipLine(&pic->chip[line >> 3], line & 7u, level);
   PicUpdate(pic);
}

void
Pic8259_ApplyLines(VmmPicBlock *pic, uint32_t lowerMask, uint32_t raiseMask)
{
   for (unsigned n = 0; n < PIC_LINES; n++) {
      if (n == PIC_CASCADE && PicCascaded(pic)) {
         continue;
      }
      if (lowerMask & (1u << n)) {
         PicChipLine(&pic->chip[n >> 3], n & 7u, false);
      }
      if (raiseMask & (1u << n)) {
         /* A raise is posted only when a line goes high, or as the
          * timer's pulse of a periodic mode: either way a new edge. */
         VmmPicChip *c = &pic->chip[n >> 3];
         // Forgetting the old level makes PicChipLine see a rise even when the line was already
         // high.
         c->lines &= (uint8_t) ~(1u << (n & 7u));
         PicChipLine(c, n & 7u, true);
      }
   }
   // One update after all lines have moved, so the outputs never reflect a half-applied set.
   PicUpdate(pic);
}

bool
Pic8259_Output(const VmmPicBlock *pic)
{
   return PicRequested(&pic->chip[0], true) >= 0;
}

uint8_t
Pic8259_Acknowledge(VmmPicBlock *pic)
{
   VmmPicChip *m = &pic->chip[0];
   VmmPicChip *s = &pic->chip[1];
   int n = PicRequested(m, true);
   if (n < 0) {
      return (uint8_t)(PicVectorBase(m) + 7);
   }
   PicServe(m, (unsigned)n);
   uint8_t vector;
   if (n == PIC_CASCADE && PicCascaded(pic)) {
      int k = PicRequested(s, false);
      if (k < 0) {
         vector = (uint8_t)(PicVectorBase(s) + 7);
      } else {
         PicServe(s, (unsigned)k);
         vector = (uint8_t)(PicVectorBase(s) + k);
      }
   } else {
      vector = (uint8_t)(PicVectorBase(m) + n);
   }
   PicUpdate(pic);
   return vector;
}
