// The condition codes of Jcc, SETcc and CMOVcc from the lazy flags, inline so that a
// handler for one condition folds the tests of the others away.
#pragma once
#include "monitor/cpu/Cpu.h"

__attribute__((always_inline)) inline bool
CpuCondEval(Cpu *c, int cc)
{
   bool r;
   // ZF and SF come straight from the result of any lazy operation.
   if (c->lf_op != LF_NONE && ((cc >> 1) == 2 || (cc >> 1) == 4)) {
      uint32_t res = c->lf_res & CpuMask(c->lf_size);
      r = (cc >> 1) == 2 ? res == 0 : (res & CpuSign(c->lf_size)) != 0;
      return (cc & 1) ? !r : r;
   }
   // After a rotate CF and OF are its own: the remaining shortcuts do not hold.
   if (c->lf_cfof)
      goto full;
   // The common compare-and-branch forms come straight from the operands.
   if (c->lf_op == LF_SUB && cc >= 2 && cc <= 7) {
      uint32_t m = CpuMask(c->lf_size);
      uint32_t a = c->lf_a & m, b = c->lf_b & m;
      switch (cc >> 1) {
      case 1:
         r = a < b;
         break; // B
      case 2:
         r = a == b;
         break; // Z
      default:
         r = a <= b;
         break; // BE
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
      case 0:
      case 1:
         r = false;
         break; // O, B
      case 3:
         r = res == 0;
         break; // BE
      case 6:
         r = sf;
         break; // L
      default:
         r = res == 0 || sf;
         break; // LE
      }
      return (cc & 1) ? !r : r;
   }
full:
   uint32_t f = CpuGetFlags(c);
   switch (cc >> 1) {
   case 0:
      r = f & F_OF;
      break;
   case 1:
      r = f & F_CF;
      break;
   case 2:
      r = f & F_ZF;
      break;
   case 3:
      r = f & (F_CF | F_ZF);
      break;
   case 4:
      r = f & F_SF;
      break;
   case 5:
      r = f & F_PF;
      break;
   case 6:
      r = !(f & F_SF) != !(f & F_OF);
      break;
   default:
      r = (f & F_ZF) || (!(f & F_SF) != !(f & F_OF));
      break;
   }
   return (cc & 1) ? !r : r;
}
