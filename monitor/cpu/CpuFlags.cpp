// Lazy arithmetic flags, condition codes and EFLAGS loads.
#include "monitor/cpu/Cpu.h"
#include "monitor/cpu/CpuCond.h"

namespace {

// Arithmetic flags are worked out on demand from the operands, result, size and kind of operation
// kept in the lf_ fields. CpuArithFlags lays any separately recorded CF and OF over that result,
// and CpuLazyCF finds the carry alone by the same rules, so the two must change together.
// CpuWriteFlags calls CpuGetFlags before it merges new bits into eflags.
uint32_t
ArithFlags(const Cpu *c)
{
   int size = c->lf_size;
   uint32_t m = CpuMask(size), sg = CpuSign(size);
   uint32_t a = c->lf_a & m, b = c->lf_b & m, r = c->lf_res & m;
   uint32_t f = CpuSzp(r, size);
   switch (c->lf_op) {
   case LF_ADD:
      if (r < a)
         f |= F_CF;
      if ((a ^ r) & (b ^ r) & sg)
         f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
   case LF_ADC:
      // With a carry in, a result equal to the operand has also wrapped: 0x10 + 0xFF + 1 gives
      // 0x10 in 8 bits.
      if (c->lf_cin ? r <= a : r < a)
         f |= F_CF;
      if ((a ^ r) & (b ^ r) & sg)
         f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
   case LF_SUB:
      if (a < b)
         f |= F_CF;
      if ((a ^ b) & (a ^ r) & sg)
         f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
   case LF_SBB:
      if (c->lf_cin ? a <= b : a < b)
         f |= F_CF;
      if ((a ^ b) & (a ^ r) & sg)
         f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
   case LF_LOGIC:
      break;
   case LF_INC:
      // INC and DEC preserve CF, so lf_cin supplies the earlier carry.
      if (c->lf_cin)
         f |= F_CF;
      if (r == sg)
         f |= F_OF;
      if ((r & 0xF) == 0)
         f |= F_AF;
      break;
   case LF_DEC:
      if (c->lf_cin)
         f |= F_CF;
      if (r == sg - 1)
         f |= F_OF;
      if ((r & 0xF) == 0xF)
         f |= F_AF;
      break;
   default:
      return c->eflags & F_ARITH;
   }
   return f;
}

} // namespace

uint32_t
CpuArithFlags(const Cpu *c)
{
   uint32_t f = ArithFlags(c);
   // A nonzero lf_cfof decides both flags: a bit missing from it means that flag is clear.
   if (c->lf_cfof && c->lf_op != LF_NONE) {
      f &= ~(F_CF | F_OF);
      if (c->lf_cfof & LF_CFOF_CF)
         f |= F_CF;
      if (c->lf_cfof & LF_CFOF_OF)
         f |= F_OF;
   }
   return f;
}

uint32_t
CpuLazyCF(const Cpu *c)
{
   if (c->lf_cfof)
      return c->lf_cfof & LF_CFOF_CF;
   uint32_t m = CpuMask(c->lf_size);
   uint32_t a = c->lf_a & m, b = c->lf_b & m, r = c->lf_res & m;
   switch (c->lf_op) {
   case LF_ADD:
      return r < a;
   case LF_ADC:
      return c->lf_cin ? r <= a : r < a;
   case LF_SUB:
      return a < b;
   case LF_SBB:
      return c->lf_cin ? a <= b : a < b;
   case LF_LOGIC:
      return 0;
   case LF_INC:
   case LF_DEC:
      return c->lf_cin;
   default:
      return c->eflags & F_CF;
   }
}

bool
CpuCond(Cpu *c, int cc)
{
   return CpuCondEval(c, cc);
}

void
CpuWriteFlags(Cpu *c, uint32_t v, uint32_t mask)
{
   CpuGetFlags(c);
   uint32_t old = c->eflags;
   // Bit 1 always reads as one; bits 3, 5, 15 and 22 to 31 are held at zero.
   c->eflags = ((old & ~mask) | (v & mask) | 2) & ~(0x8028u | 0xFFC00000u);
   if ((old ^ c->eflags) & F_VM)
      CpuModeChanged(c);
   if (c->eflags & F_TF)
      c->events |= EV_TF;
   // An interrupt may have been waiting while IF was clear, so the event is raised here.
   if ((c->eflags & F_IF) && c->intr)
      c->events |= EV_IRQ;
}
