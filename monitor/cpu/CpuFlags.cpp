// Lazy arithmetic flags, condition codes and EFLAGS loads.
#include "monitor/cpu/Cpu.h"

namespace {

uint32_t ArithFlags(const Cpu* c) {
  int size = c->lf_size;
  uint32_t m = CpuMask(size), sg = CpuSign(size);
  uint32_t a = c->lf_a & m, b = c->lf_b & m, r = c->lf_res & m;
  uint32_t f = CpuSzp(r, size);
  switch (c->lf_op) {
    case LF_ADD:
      if (r < a) f |= F_CF;
      if ((a ^ r) & (b ^ r) & sg) f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
    case LF_ADC:
      if (c->lf_cin ? r <= a : r < a) f |= F_CF;
      if ((a ^ r) & (b ^ r) & sg) f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
    case LF_SUB:
      if (a < b) f |= F_CF;
      if ((a ^ b) & (a ^ r) & sg) f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
    case LF_SBB:
      if (c->lf_cin ? a <= b : a < b) f |= F_CF;
      if ((a ^ b) & (a ^ r) & sg) f |= F_OF;
      f |= (a ^ b ^ r) & F_AF;
      break;
    case LF_LOGIC:
      break;
    case LF_INC:
      if (c->lf_cin) f |= F_CF;
      if (r == sg) f |= F_OF;
      if ((r & 0xF) == 0) f |= F_AF;
      break;
    case LF_DEC:
      if (c->lf_cin) f |= F_CF;
      if (r == sg - 1) f |= F_OF;
      if ((r & 0xF) == 0xF) f |= F_AF;
      break;
    default:
      return c->eflags & F_ARITH;
  }
  return f;
}

}  // namespace

uint32_t CpuArithFlags(const Cpu* c) {
  uint32_t f = ArithFlags(c);
  if (c->lf_cfof && c->lf_op != LF_NONE) {
    f &= ~(F_CF | F_OF);
    if (c->lf_cfof & LF_CFOF_CF) f |= F_CF;
    if (c->lf_cfof & LF_CFOF_OF) f |= F_OF;
  }
  return f;
}

uint32_t CpuLazyCF(const Cpu* c) {
  if (c->lf_cfof) return c->lf_cfof & LF_CFOF_CF;
  uint32_t m = CpuMask(c->lf_size);
  uint32_t a = c->lf_a & m, b = c->lf_b & m, r = c->lf_res & m;
  switch (c->lf_op) {
    case LF_ADD: return r < a;
    case LF_ADC: return c->lf_cin ? r <= a : r < a;
    case LF_SUB: return a < b;
    case LF_SBB: return c->lf_cin ? a <= b : a < b;
    case LF_LOGIC: return 0;
    case LF_INC: case LF_DEC: return c->lf_cin;
    default: return c->eflags & F_CF;
  }
}

bool CpuCond(Cpu* c, int cc) {
  bool r;
  // ZF and SF come straight from the result of any lazy operation.
  if (c->lf_op != LF_NONE && ((cc >> 1) == 2 || (cc >> 1) == 4)) {
    uint32_t res = c->lf_res & CpuMask(c->lf_size);
    r = (cc >> 1) == 2 ? res == 0 : (res & CpuSign(c->lf_size)) != 0;
    return (cc & 1) ? !r : r;
  }
  // After a rotate CF and OF are its own: the remaining shortcuts do not hold.
  if (c->lf_cfof) goto full;
  // The common compare-and-branch forms come straight from the operands.
  if (c->lf_op == LF_SUB && cc >= 2 && cc <= 7) {
    uint32_t m = CpuMask(c->lf_size);
    uint32_t a = c->lf_a & m, b = c->lf_b & m;
    switch (cc >> 1) {
      case 1: r = a < b; break;          // B
      case 2: r = a == b; break;         // Z
      default: r = a <= b; break;        // BE
    }
    return (cc & 1) ? !r : r;
  }
  // Signed compares: the operands' order, both moved up to bit 31.
  if (c->lf_op == LF_SUB && cc >= 12) {
    int sh = 32 - 8 * c->lf_size;
    int32_t a = (int32_t)(c->lf_a << sh), b = (int32_t)(c->lf_b << sh);
    r = cc < 14 ? a < b : a <= b;
    return (cc & 1) ? !r : r;
  }
  // Logic operations clear CF and OF.
  if (c->lf_op == LF_LOGIC && cc != 10 && cc != 11) {
    uint32_t res = c->lf_res & CpuMask(c->lf_size);
    bool sf = (res & CpuSign(c->lf_size)) != 0;
    switch (cc >> 1) {
      case 0: case 1: r = false; break;        // O, B
      case 3: r = res == 0; break;             // BE
      case 6: r = sf; break;                   // L
      default: r = res == 0 || sf; break;      // LE
    }
    return (cc & 1) ? !r : r;
  }
full:
  uint32_t f = CpuGetFlags(c);
  switch (cc >> 1) {
    case 0: r = f & F_OF; break;
    case 1: r = f & F_CF; break;
    case 2: r = f & F_ZF; break;
    case 3: r = f & (F_CF | F_ZF); break;
    case 4: r = f & F_SF; break;
    case 5: r = f & F_PF; break;
    case 6: r = !(f & F_SF) != !(f & F_OF); break;
    default: r = (f & F_ZF) || (!(f & F_SF) != !(f & F_OF)); break;
  }
  return (cc & 1) ? !r : r;
}

void CpuWriteFlags(Cpu* c, uint32_t v, uint32_t mask) {
  CpuGetFlags(c);
  uint32_t old = c->eflags;
  c->eflags = ((old & ~mask) | (v & mask) | 2) & ~(0x8028u | 0xFFC00000u);
  if ((old ^ c->eflags) & F_VM) CpuModeChanged(c);
  if (c->eflags & F_TF) c->events |= EV_TF;
  if ((c->eflags & F_IF) && c->intr) c->events |= EV_IRQ;
}
