/*
 * IoApic.cpp --
 *
 *    The I/O APIC.  The select register is bounded before it names an
 *    entry; the block's irr word holds the edge requests not yet taken.
 */
#include "monitor/vmm/IoApic.h"

#include <cstring>

namespace {

// Models the I/O APIC on a shared register block. Guest writes through the select and window
// registers and changes of input lines both end in IoApicEvaluate, the one place that raises
// requests in irr. The run loop finds a request with IoApic_Pending and takes it with
// IoApic_Acknowledge; IoApic_Eoi later lets level entries ask again. lineState remembers the input
// levels, so a line still high needs no new call to do so. The mask below leaves out bits 12 and
// 14, delivery status and remote IRR, which a guest write cannot set.
const uint64_t kRteWritable = 0xFF00000000000000ull | 0x1AFFFull;

bool
IoApicUnmasked(const VmmIoApicBlock *io, unsigned line)
{
   return !(io->redir[line] & IOAPIC_RTE_MASKED);
}

/* Raises or re-raises a line's request from its level and entry. */
void
IoApicEvaluate(VmmIoApicBlock *io, unsigned line, bool edge)
{
   uint64_t &rte = io->redir[line];
   uint32_t bit = 1u << line;
   if (rte & IOAPIC_RTE_LEVEL) {
      // A level request stands only while its line is high, unmasked and not awaiting an EOI;
      // otherwise it is withdrawn.
      if ((io->lineState & bit) && IoApicUnmasked(io, line) && !(rte & IOAPIC_RTE_REMOTE)) {
         io->irr |= bit;
      } else {
         io->irr &= ~bit;
      }
   } else if (edge && IoApicUnmasked(io, line)) {
      // An edge counts only at the moment it arrives, and the request then stays latched when the
      // line falls.
      io->irr |= bit;
   }
   if (io->irr & bit) {
      rte |= IOAPIC_RTE_PENDING;
   } else {
      rte &= ~IOAPIC_RTE_PENDING;
   }
}

uint32_t
IoApicRegister(const VmmIoApicBlock *io, uint8_t reg)
{
   switch (reg) {
   case IOAPIC_REG_ID:
      return io->id & 0x0F000000u;
   case IOAPIC_REG_VER:
      return IOAPIC_VERSION;
   case IOAPIC_REG_ARB:
      return io->arbID & 0x0F000000u;
   default:
      break;
   }
   if (reg >= IOAPIC_REG_REDIR && reg < IOAPIC_REG_REDIR + 2 * IOAPIC_LINES) {
      // Each entry spans two registers: 0x13 gives (0x13 - 0x10) / 2 = entry 1, and its odd number
      // picks the high half.
      uint64_t rte = io->redir[(reg - IOAPIC_REG_REDIR) / 2];
      return (reg & 1) ? (uint32_t)(rte >> 32) : (uint32_t)rte;
   }
   return 0;
}

void
IoApicSetRegister(VmmIoApicBlock *io, uint8_t reg, uint32_t value)
{
   if (reg == IOAPIC_REG_ID) {
      io->id = value & 0x0F000000u;
      io->arbID = io->id;
      return;
   }
   if (reg < IOAPIC_REG_REDIR || reg >= IOAPIC_REG_REDIR + 2 * IOAPIC_LINES) {
      return; // read-only or absent
   }
   unsigned line = (reg - IOAPIC_REG_REDIR) / 2u;
   uint64_t &rte = io->redir[line];
   uint64_t v =
      (reg & 1) ? ((uint64_t)value << 32) | (uint32_t)rte : (rte & 0xFFFFFFFF00000000ull) | value;
   rte = (rte & ~kRteWritable) | (v & kRteWritable);
   if (!(rte & IOAPIC_RTE_LEVEL)) {
      // An EOI clears remote IRR on level entries only, so a bit left here would block the line if
      // the entry became level again.
      rte &= ~IOAPIC_RTE_REMOTE;
   }
   if (!IoApicUnmasked(io, line) && !(rte & IOAPIC_RTE_LEVEL)) {
      io->irr &= ~(1u << line); // a masked edge is lost
   }
   // With no edge passed, a level line already high asks as soon as it is unmasked, while an edge
   // line waits for its next rise.
   IoApicEvaluate(io, line, false);
}

} // namespace

void
IoApic_Reset(VmmIoApicBlock *io)
{
   // These two fields survive the reset, so they are saved around the memset.
   uint8_t chipSetSelect = io->chipSetSelect;
   uint8_t imcr = io->IMCR;
   memset(io, 0, sizeof *io);
   io->version = IOAPIC_VERSION;
   for (uint64_t &rte : io->redir) {
      rte = IOAPIC_RTE_MASKED;
   }
   io->chipSetSelect = chipSetSelect;
   io->IMCR = imcr;
}

uint32_t
IoApic_Read(VmmIoApicBlock *io, uint32_t *page, uint32_t offset)
{
   switch (offset) {
   case IOAPIC_REGSEL:
      return io->regSelect;
   case IOAPIC_WINDOW: {
      uint32_t v = IoApicRegister(io, io->regSelect);
      if (page != nullptr) {
         page[IOAPIC_WINDOW / 4] = v;
      }
      return v;
   }
   default:
      return 0;
   }
}

void
IoApic_Write(VmmIoApicBlock *io, uint32_t *page, uint32_t offset, uint32_t value)
{
   switch (offset) {
   case IOAPIC_REGSEL:
      io->regSelect = (uint8_t)value;
      if (page != nullptr) {
         page[IOAPIC_REGSEL / 4] = io->regSelect;
      }
      break;
   case IOAPIC_WINDOW:
      IoApicSetRegister(io, io->regSelect, value);
      if (page != nullptr) {
         // The mirror takes the value read back, since read-only bits and registers may differ
         // from what was written.
         page[IOAPIC_WINDOW / 4] = IoApicRegister(io, io->regSelect);
      }
      break;
   default:
      break;
   }
}

void
IoApic_SetLine(VmmIoApicBlock *io, unsigned line, bool level)
{
   if (line >= IOAPIC_LINES) {
      return;
   }
   uint32_t bit = 1u << line;
   // This must be worked out before lineState changes; a repeated high level is then no new edge.
   bool rising = level && !(io->lineState & bit);
   if (level) {
      io->lineState |= bit;
   } else {
      io->lineState &= ~bit;
   }
   IoApicEvaluate(io, line, rising);
}

int
IoApic_Pending(const VmmIoApicBlock *io)
{
   int best = -1;
   for (unsigned line = 0; line < IOAPIC_LINES; line++) {
      if (!(io->irr & (1u << line)) || !IoApicUnmasked(io, line)) {
         continue;
      }
      // The comparison is strict, so of two lines with the same vector the lower one wins.
      if (best < 0 ||
          (io->redir[line] & IOAPIC_RTE_VECTOR) > (io->redir[best] & IOAPIC_RTE_VECTOR)) {
         best = (int)line;
      }
   }
   return best;
}

uint8_t
IoApic_Acknowledge(VmmIoApicBlock *io, unsigned line)
{
   if (line >= IOAPIC_LINES) {
      return 0;
   }
   uint64_t &rte = io->redir[line];
   io->irr &= ~(1u << line);
   if (rte & IOAPIC_RTE_LEVEL) {
      // Remote IRR keeps a line that is still high from asking again until the EOI for its vector.
      rte |= IOAPIC_RTE_REMOTE;
   }
   rte &= ~IOAPIC_RTE_PENDING;
   return (uint8_t)(rte & IOAPIC_RTE_VECTOR);
}

void
IoApic_Eoi(VmmIoApicBlock *io, uint8_t vector)
{
   for (unsigned line = 0; line < IOAPIC_LINES; line++) {
      uint64_t &rte = io->redir[line];
      if ((rte & IOAPIC_RTE_LEVEL) && (rte & IOAPIC_RTE_REMOTE) &&
          (rte & IOAPIC_RTE_VECTOR) == vector) {
         rte &= ~IOAPIC_RTE_REMOTE;
         // If the line is still high, the request is raised again at once.
         IoApicEvaluate(io, line, false);
      }
   }
}
