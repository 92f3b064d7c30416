// Shifts and rotates, double shifts, bit tests and scans, compare-exchange and XADD.
#include "monitor/cpu/CpuOps.h"

namespace {

// Computes one shift or rotate on a value of 1, 2 or 4 bytes, sets the flags and returns the
// result for the caller to store. The operation number picks the case: 0 to 3 rotate, 4 and 6
// shift left, 5 shifts right and 7 shifts right with sign. The count is cut to 5 bits, and a count
// of 0 leaves the flags alone.
uint32_t
ShiftCompute(Cpu *c, int op, int size, uint32_t v, uint32_t count)
{
   int bits = size * 8;
   uint32_t m = CpuMask(size), sg = CpuSign(size);
   v &= m;
   count &= 0x1F;
   if (count == 0)
      return v;
   uint32_t r, cf, of;
   // Rotates set CF and OF only: the flags of the operation before stay lazy.
   switch (op) {
   case 0: { // ROL
      // A count that is a multiple of the width leaves the value as it was but still sets CF and
      // OF: an 8-bit rotate by 8 has n = 0, and CF becomes bit 0. The test on n also avoids
      // shifting by the full width.
      uint32_t n = count % bits;
      r = n ? ((v << n) | (v >> (bits - n))) & m : v;
      cf = r & 1;
      of = ((r & sg) ? 1 : 0) ^ cf;
      CpuSetCfOf(c, cf, of);
      return r;
   }
   case 1: { // ROR
      uint32_t n = count % bits;
      r = n ? ((v >> n) | (v << (bits - n))) & m : v;
      cf = (r & sg) ? 1 : 0;
      // For right rotates OF is the XOR of the two top result bits.
      of = cf ^ ((r & (sg >> 1)) ? 1 : 0);
      CpuSetCfOf(c, cf, of);
      return r;
   }
   case 2: { // RCL
      // The carry takes part in the rotation, so the cycle is 9 or 17 steps for the small sizes:
      // an 8-bit count of 9 changes nothing. For 32 bits the count is at most 31, below the cycle
      // of 33.
      uint32_t n = size == 4 ? count : count % (bits + 1);
      uint64_t w = ((uint64_t)CpuCF(c) << bits) | v; // bits+1 wide
      // The carry sits just above the value and re-enters at bit 0. With 8 bits, value 0x80 and CF
      // set, w is 0x180; one step gives 0x101, so the result is 0x01 with CF set.
      for (uint32_t k = 0; k < n; k++)
         w = ((w << 1) | (w >> bits)) & ((2ull << (bits)) - 1);
      r = (uint32_t)w & m;
      cf = (uint32_t)(w >> bits) & 1;
      of = ((r & sg) ? 1 : 0) ^ cf;
      CpuSetCfOf(c, cf, of);
      return r;
   }
   case 3: { // RCR
      uint32_t n = size == 4 ? count : count % (bits + 1);
      uint64_t w = ((uint64_t)CpuCF(c) << bits) | v;
      // Bit 0 moves up into the carry position while the old carry drops into the top bit of the
      // value.
      for (uint32_t k = 0; k < n; k++)
         w = ((w >> 1) | ((w & 1) << bits));
      r = (uint32_t)w & m;
      cf = (uint32_t)(w >> bits) & 1;
      of = ((r & sg) ? 1 : 0) ^ ((r & (sg >> 1)) ? 1 : 0);
      CpuSetCfOf(c, cf, of);
      return r;
   }
   default:
      break;
   }
   switch (op) {
   case 4:
   case 6: { // SHL/SAL
      // The 64-bit intermediate keeps the last bit shifted out at position bits: 8-bit 0x81
      // shifted by 1 gives 0x102, so the result is 0x02 and CF is 1.
      uint64_t w = (uint64_t)v << count;
      r = (uint32_t)w & m;
      cf = (uint32_t)(w >> bits) & 1;
      of = ((r & sg) ? 1 : 0) ^ cf;
      break;
   }
   case 5: { // SHR
      r = count >= 32 ? 0 : (v >> count);
      cf = (uint32_t)(((uint64_t)v >> (count - 1)) & 1);
      // OF is the sign bit of the operand before the shift.
      of = (v & sg) ? 1 : 0;
      break;
   }
   default: { // SAR
      // Sign extension to 32 bits lets small operands take counts beyond their width: 8-bit 0x80
      // shifted by 4 gives 0xF8, and from 8 upwards the result is all sign bits.
      int32_t s = (int32_t)(size == 1 ? (int8_t)v : size == 2 ? (int16_t)v : (int32_t)v);
      uint32_t n = count > 31 ? 31 : count;
      r = (uint32_t)(s >> n) & m;
      cf = (uint32_t)(s >> (n - 1)) & 1;
      if (count >= (uint32_t)bits)
         cf = (v & sg) ? 1 : 0;
      of = 0;
      break;
   }
   }
   CpuSetArith(c, CpuSzp(r, size) | (cf ? F_CF : 0) | (of ? F_OF : 0));
   return r;
}

// Applies ShiftCompute to a register or memory operand. A memory operand is checked for writing
// and read even when the masked count is 0, so faults from those steps still occur; only the store
// is skipped.
void
ShiftRm(Cpu *c, const CpuInsn *i, int size, uint32_t count)
{
   if (i->mod == 3) {
      CpuSetRegSz(c, i->rm, size, ShiftCompute(c, i->sub, size, CpuRegSz(c, i->rm, size), count));
      return;
   }
   uint32_t ea = CpuEa(c, i);
   CpuCheckOff(c, i->seg, ea, size, true);
   uint32_t v = CpuRead(c, i->seg, ea, size);
   if ((count & 0x1F) == 0)
      return;
   // ShiftCompute changes the flags before the store happens, so a write fault has to surface
   // here, while the guest state is still untouched.
   CpuProbeWrite(c, i->seg, ea, size);
   CpuWrite(c, i->seg, ea, size, ShiftCompute(c, i->sub, size, v, count));
}

// Shifts the destination by count and fills the vacated bits from the register operand. The
// zero-count exit comes after the memory read, so an access fault is still raised for a count of
// 0.
void
DoubleShift(Cpu *c, const CpuInsn *i, uint32_t count, bool left)
{
   int size = i->osz, bits = size * 8;
   count &= 0x1F;
   uint32_t ea = 0, d;
   if (i->mod == 3)
      d = CpuRegSz(c, i->rm, size);
   else {
      ea = CpuEa(c, i);
      CpuCheckOff(c, i->seg, ea, size, true);
      d = CpuRead(c, i->seg, ea, size);
   }
   if (count == 0)
      return;
   uint32_t s = CpuRegSz(c, i->reg, size), m = CpuMask(size), sg = CpuSign(size);
   uint32_t r, cf;
   if (size == 4) {
      if (left) {
         // The destination is the high half: 0x12345678 with source 0x9ABCDEF0 and count 8 gives
         // 0x3456789A. CF is the last bit pushed out of the destination.
         uint64_t w = ((uint64_t)d << 32) | s;
         r = (uint32_t)((w << count) >> 32);
         cf = (d >> (32 - count)) & 1;
      } else {
         uint64_t w = ((uint64_t)s << 32) | d;
         r = (uint32_t)(w >> count);
         cf = (d >> (count - 1)) & 1;
      }
   } else {
      // 48-bit pattern dst:src:dst; counts above 16 give what the P6 family gives.
      if (left) {
         // The result is read from bits 32 to 47. With destination 0x1234 and source 0xABCD, count
         // 4 gives 0x234A; count 20 runs past the source and brings the destination back in,
         // giving 0xBCD1.
         uint64_t w = ((uint64_t)d << 32) | ((uint64_t)s << 16) | d;
         uint64_t x = w << count;
         r = (uint32_t)(x >> 32) & m;
         cf = (uint32_t)(x >> 48) & 1;
      } else {
         uint64_t w = ((uint64_t)d << 32) | ((uint64_t)s << 16) | d;
         uint64_t x = w >> count;
         r = (uint32_t)x & m;
         cf = (uint32_t)(w >> (count - 1)) & 1;
      }
   }
   (void)bits;
   // OF reports that the sign bit differs between the old and the new destination.
   uint32_t of = ((r ^ d) & sg) ? 1 : 0;
   if (i->mod == 3)
      CpuSetRegSz(c, i->rm, size, r);
   else
      CpuWrite(c, i->seg, ea, size, r);
   CpuSetArith(c, CpuSzp(r, size) | (cf ? F_CF : 0) | (of ? F_OF : 0));
}

// BT, BTS, BTR, BTC (op 0..3) with a bit offset that may reach outside the operand for
// memory forms with a register offset.
void
BitOp(Cpu *c, const CpuInsn *i, uint32_t offset, bool reg_offset)
{
   int size = i->osz, bits = size * 8;
   // CpuSetArith takes the complete set of arithmetic flags, so the current ones are fetched first
   // and merged back with only CF replaced.
   uint32_t f = CpuGetFlags(c);
   int op = i->sub;
   if (i->mod == 3) {
      uint32_t v = CpuRegSz(c, i->rm, size), b = offset & (bits - 1);
      bool cf = (v >> b) & 1;
      if (op == 1)
         v |= 1u << b;
      else if (op == 2)
         v &= ~(1u << b);
      else if (op == 3)
         v ^= 1u << b;
      if (op)
         CpuSetRegSz(c, i->rm, size, v);
      CpuSetArith(c, (f & ~F_CF) | (cf ? F_CF : 0));
      return;
   }
   uint32_t ea = CpuEa(c, i);
   uint32_t b;
   if (reg_offset) {
      int32_t so = size == 2 ? (int16_t)offset : (int32_t)offset;
      // The signed offset first selects an operand-sized unit, rounding down, then a bit in it.
      // With 32-bit operands, offset 35 is bit 3 at ea + 4, and offset -1 is bit 31 at ea - 4.
      ea += (uint32_t)((so >> (size == 2 ? 4 : 5)) * size);
      if (i->asz == 2)
         ea &= 0xFFFF;
      b = (uint32_t)so & (bits - 1);
   } else {
      b = offset & (bits - 1);
   }
   // Plain BT only reads, so it must work on memory that cannot be written.
   if (op)
      CpuCheckOff(c, i->seg, ea, size, true);
   uint32_t v = CpuRead(c, i->seg, ea, size);
   bool cf = (v >> b) & 1;
   if (op == 1)
      v |= 1u << b;
   else if (op == 2)
      v &= ~(1u << b);
   else if (op == 3)
      v ^= 1u << b;
   if (op)
      CpuWrite(c, i->seg, ea, size, v);
   CpuSetArith(c, (f & ~F_CF) | (cf ? F_CF : 0));
}

} // namespace

void
OpShiftEbImm(Cpu *c, const CpuInsn *i)
{
   ShiftRm(c, i, 1, i->imm);
}
void
OpShiftEbCL(Cpu *c, const CpuInsn *i)
{
   ShiftRm(c, i, 1, c->regs[CPU_ECX] & 0xFF);
}
void
OpShiftEvImm(Cpu *c, const CpuInsn *i)
{
   ShiftRm(c, i, i->osz, i->imm);
}
void
OpShiftEvImmReg32(Cpu *c, const CpuInsn *i)
{
   // Skips ShiftRm and the sized register access, so it fits only instructions with a 32-bit
   // register operand.
   c->regs[i->rm] = ShiftCompute(c, i->sub, 4, c->regs[i->rm], i->imm);
}

namespace {

// A 32-bit register shifted or rotated by an immediate, one handler per operation, with
// the results and flags of ShiftCompute for that size. RCL and RCR keep the general path.
template <int OP>
void
OpShiftReg32Imm(Cpu *c, const CpuInsn *i)
{
   uint32_t v = c->regs[i->rm], n = i->imm & 0x1F;
   if (OP == 2 || OP == 3) {
      c->regs[i->rm] = ShiftCompute(c, OP, 4, v, n);
      return;
   }
   // Flags must survive a count of 0, and the 32 - n shifts below would be undefined for it.
   if (n == 0)
      return;
   uint32_t r, cf, of;
   if (OP == 0) { // ROL
      r = (v << n) | (v >> (32 - n));
      cf = r & 1;
      CpuSetCfOf(c, cf, (r >> 31) ^ cf);
      c->regs[i->rm] = r;
      return;
   }
   if (OP == 1) { // ROR
      r = (v >> n) | (v << (32 - n));
      cf = r >> 31;
      CpuSetCfOf(c, cf, cf ^ ((r >> 30) & 1));
      c->regs[i->rm] = r;
      return;
   }
   if (OP == 4 || OP == 6) { // SHL/SAL
      r = v << n;
      // CF is the last bit shifted out: 0x80000001 shifted left by 1 gives 2 with CF set, and OF
      // is set because the sign changed.
      cf = (v >> (32 - n)) & 1;
      of = (r >> 31) ^ cf;
   } else if (OP == 5) { // SHR
      r = v >> n;
      cf = (v >> (n - 1)) & 1;
      of = v >> 31;
   } else { // SAR
      r = (uint32_t)((int32_t)v >> n);
      cf = (uint32_t)((int32_t)v >> (n - 1)) & 1;
      of = 0;
   }
   c->regs[i->rm] = r;
   CpuSetArith(c, CpuSzp(r, 4) | (cf ? F_CF : 0) | (of ? F_OF : 0));
}

} // namespace

#define CPU_SHIFT8(name)                                                                           \
   {                                                                                               \
      name<0>, name<1>, name<2>, name<3>, name<4>, name<5>, name<6>, name<7>                       \
   }
// Entry n is the handler for operation n, in the numbering ShiftCompute uses; 4 and 6 both shift
// left.
const CpuOpFn kCpuShiftReg32Imm[8] = CPU_SHIFT8(OpShiftReg32Imm);
#undef CPU_SHIFT8
void
OpShiftEvCL(Cpu *c, const CpuInsn *i)
{
   ShiftRm(c, i, i->osz, c->regs[CPU_ECX] & 0xFF);
}
void
OpShldIb(Cpu *c, const CpuInsn *i)
{
   DoubleShift(c, i, i->imm, true);
}
void
OpShldCL(Cpu *c, const CpuInsn *i)
{
   // The full ECX can be passed because DoubleShift keeps just the low 5 bits.
   DoubleShift(c, i, c->regs[CPU_ECX], true);
}
void
OpShrdIb(Cpu *c, const CpuInsn *i)
{
   DoubleShift(c, i, i->imm, false);
}
void
OpShrdCL(Cpu *c, const CpuInsn *i)
{
   DoubleShift(c, i, c->regs[CPU_ECX], false);
}
void
OpBtEvGv(Cpu *c, const CpuInsn *i)
{
   BitOp(c, i, CpuRegSz(c, i->reg, i->osz), true);
}
void
OpBtEvIb(Cpu *c, const CpuInsn *i)
{
   // An immediate offset is reduced to the operand width and does not move the address, unlike the
   // register form above.
   BitOp(c, i, i->imm, false);
}

void
OpBsf(Cpu *c, const CpuInsn *i)
{
   uint32_t v = CpuReadRm(c, i, i->osz);
   uint32_t f = CpuGetFlags(c) & ~F_ZF;
   // A zero source sets ZF and leaves the destination register alone; the bit count builtin is
   // undefined for 0. The other flags are kept.
   if (v == 0) {
      CpuSetArith(c, f | F_ZF);
      return;
   }
   CpuSetRegSz(c, i->reg, i->osz, (uint32_t)__builtin_ctz(v));
   CpuSetArith(c, f);
}

void
OpBsr(Cpu *c, const CpuInsn *i)
{
   uint32_t v = CpuReadRm(c, i, i->osz);
   uint32_t f = CpuGetFlags(c) & ~F_ZF;
   if (v == 0) {
      CpuSetArith(c, f | F_ZF);
      return;
   }
   // Gives the index of the highest set bit: for 0x50 this is 6, where OpBsf gives 4.
   CpuSetRegSz(c, i->reg, i->osz, 31u - (uint32_t)__builtin_clz(v));
   CpuSetArith(c, f);
}

namespace {
void
Cmpxchg(Cpu *c, const CpuInsn *i, int size)
{
   uint32_t ea = 0, d;
   if (i->mod == 3)
      d = CpuRegSz(c, i->rm, size);
   else {
      ea = CpuEa(c, i);
      CpuCheckOff(c, i->seg, ea, size, true);
      d = CpuRead(c, i->seg, ea, size);
   }
   uint32_t acc = CpuRegSz(c, CPU_EAX, size);
   bool eq = acc == d;
   // On a mismatch the old value is written back, so the destination is stored to in both cases.
   uint32_t nv = eq ? CpuRegSz(c, i->reg, size) : d;
   if (i->mod == 3)
      CpuSetRegSz(c, i->rm, size, nv);
   else
      CpuWrite(c, i->seg, ea, size, nv);
   // The accumulator is loaded after the store, so a fault in the store leaves it unchanged for a
   // restart.
   if (!eq)
      CpuSetRegSz(c, CPU_EAX, size, d);
   // Flags come from comparing the saved accumulator with the old destination, since EAX may have
   // been overwritten by now.
   CpuAluOp(c, 7, size, acc, d);
}

void
Xadd(Cpu *c, const CpuInsn *i, int size)
{
   uint32_t ea = 0, d;
   if (i->mod == 3)
      d = CpuRegSz(c, i->rm, size);
   else {
      ea = CpuEa(c, i);
      CpuCheckOff(c, i->seg, ea, size, true);
      d = CpuRead(c, i->seg, ea, size);
   }
   uint32_t s = CpuRegSz(c, i->reg, size);
   uint32_t sum = CpuAluOp(c, 0, size, d, s);
   if (i->mod == 3) {
      // The order matters when both operands are the same register: the sum is written last and
      // stays, so a register holding 5 ends up as 10.
      CpuSetRegSz(c, i->reg, size, d);
      CpuSetRegSz(c, i->rm, size, sum);
   } else {
      // Memory goes first here, so a faulting store leaves the source register unchanged.
      CpuWrite(c, i->seg, ea, size, sum);
      CpuSetRegSz(c, i->reg, size, d);
   }
}
} // namespace

void
OpCmpxchgEbGb(Cpu *c, const CpuInsn *i)
{
   Cmpxchg(c, i, 1);
}
void
OpCmpxchgEvGv(Cpu *c, const CpuInsn *i)
{
   Cmpxchg(c, i, i->osz);
}
void
OpXaddEbGb(Cpu *c, const CpuInsn *i)
{
   Xadd(c, i, 1);
}
void
OpXaddEvGv(Cpu *c, const CpuInsn *i)
{
   Xadd(c, i, i->osz);
}

void
OpCmpxchg8b(Cpu *c, const CpuInsn *i)
{
   uint32_t ea = CpuEa(c, i);
   // Both halves are probed before anything is stored, so a fault on the second cannot leave a
   // half-written value. With 16-bit addressing the second half wraps: ea 0xFFFC puts it at offset
   // 0.
   CpuProbeWrite(c, i->seg, ea, 4);
   CpuProbeWrite(c, i->seg, (ea + 4) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu), 4);
   uint32_t lo = CpuRead(c, i->seg, ea, 4);
   uint32_t ea2 = (ea + 4) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu);
   uint32_t hi = CpuRead(c, i->seg, ea2, 4);
   uint32_t f = CpuGetFlags(c) & ~F_ZF;
   if (lo == c->regs[CPU_EAX] && hi == c->regs[CPU_EDX]) {
      CpuWrite(c, i->seg, ea, 4, c->regs[CPU_EBX]);
      CpuWrite(c, i->seg, ea2, 4, c->regs[CPU_ECX]);
      f |= F_ZF;
   } else {
      // A mismatch stores the old value back and loads it into EDX:EAX. Of the flags, only ZF
      // changes in either case.
      CpuWrite(c, i->seg, ea, 4, lo);
      CpuWrite(c, i->seg, ea2, 4, hi);
      c->regs[CPU_EAX] = lo;
      c->regs[CPU_EDX] = hi;
   }
   CpuSetArith(c, f);
}
