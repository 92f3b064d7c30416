// Integer arithmetic and logic: ADD..CMP, TEST, INC/DEC, NOT/NEG, MUL/IMUL/DIV/IDIV,
// BCD adjustments, sign extension and the carry/direction flag instructions.
#include "monitor/cpu/CpuOps.h"

// Every ALU form ends here except the 32-bit register shortcuts for ADD, OR, AND, SUB, XOR and CMP
// further down. `op` is the x86 operation number: 0 ADD, 1 OR, 2 ADC, 3 SBB, 4 AND, 5 SUB, 6 XOR,
// 7 CMP. The operands are cut to `size` bytes first, so callers may pass registers or immediates
// with stray upper bits. Flags are not computed, only recorded for later. CMP returns the
// difference like SUB, and the caller must not store it.
uint32_t
CpuAluOp(Cpu *c, int op, int size, uint32_t a, uint32_t b)
{
   uint32_t m = CpuMask(size), r;
   a &= m;
   b &= m;
   switch (op) {
   case 0:
      r = a + b;
      CpuSetLazy(c, LF_ADD, size, a, b, r);
      break;
   case 1:
      r = a | b;
      CpuSetLazy(c, LF_LOGIC, size, a, b, r);
      break;
   case 2: {
      // The carry must be read before CpuSetLazy, which overwrites the operands and result that a
      // still lazy CF is worked out from.
      uint32_t cin = CpuCF(c);
      r = a + b + cin;
      CpuSetLazy(c, LF_ADC, size, a, b, r);
      // CpuSetLazy has no parameter for the carry in, so it is recorded separately. Without it the
      // flags could not be recovered: 0xFF + 0 gives carry out only when the carry in was 1.
      c->lf_cin = (uint8_t)cin;
      break;
   }
   case 3: {
      uint32_t cin = CpuCF(c);
      r = a - b - cin;
      CpuSetLazy(c, LF_SBB, size, a, b, r);
      c->lf_cin = (uint8_t)cin;
      break;
   }
   case 4:
      r = a & b;
      CpuSetLazy(c, LF_LOGIC, size, a, b, r);
      break;
   case 5:
   case 7:
      r = a - b;
      CpuSetLazy(c, LF_SUB, size, a, b, r);
      break;
   default:
      r = a ^ b;
      CpuSetLazy(c, LF_LOGIC, size, a, b, r);
      break;
   }
   return r & m;
}

namespace {

// Read-modify-write of the r/m operand with a second value.
inline void
AluRm(Cpu *c, const CpuInsn *i, int size, uint32_t b)
{
   // The decoder leaves the operation number in `sub`; `reg` may hold the second operand's
   // register instead.
   int op = i->sub;
   if (i->mod == 3) {
      uint32_t r = CpuAluOp(c, op, size, CpuRegSz(c, i->rm, size), b);
      if (op != 7)
         CpuSetRegSz(c, i->rm, size, r);
      return;
   }
   uint32_t ea = CpuEa(c, i);
   // CMP leaves early because it only reads. The write check below would make it fault on a
   // segment that allows reads but not writes.
   if (op == 7) {
      CpuAluOp(c, op, size, CpuRead(c, i->seg, ea, size), b);
      return;
   }
   CpuCheckOff(c, i->seg, ea, size, true);
   uint32_t r = CpuAluOp(c, op, size, CpuRead(c, i->seg, ea, size), b);
   CpuWrite(c, i->seg, ea, size, r);
}

// Counterpart of AluRm for a destination that is a register whatever `mod` says: the reg field, or
// the accumulator. With size 1, registers 4 to 7 mean AH, CH, DH and BH, which CpuRegSz and
// CpuSetRegSz sort out.
inline void
AluReg(Cpu *c, int reg, int op, int size, uint32_t b)
{
   uint32_t r = CpuAluOp(c, op, size, CpuRegSz(c, reg, size), b);
   if (op != 7)
      CpuSetRegSz(c, reg, size, r);
}

// Flag half of TEST: the caller does the AND and nothing is stored. The operands are recorded as
// zero because CpuCondEval takes logic conditions from the result alone.
inline void
Logic(Cpu *c, int size, uint32_t r)
{
   CpuSetLazy(c, LF_LOGIC, size, 0, 0, r & CpuMask(size));
}

// Covers the three places an INC or DEC operand can live: register `reg` when `reg_form` is set,
// the r/m register, or memory. `reg` is ignored without `reg_form`.
void
IncDec(Cpu *c, const CpuInsn *i, int size, bool dec, bool reg_form, int reg)
{
   // INC and DEC leave CF as it was. It is fetched before the lazy record is replaced and kept in
   // lf_cin, so INC of an 8-bit 0xFF gives 0 with ZF set but does not set CF.
   uint32_t cin = CpuCF(c);
   uint32_t ea = 0, v;
   if (reg_form)
      v = CpuRegSz(c, reg, size);
   else if (i->mod == 3)
      v = CpuRegSz(c, i->rm, size);
   else {
      ea = CpuEa(c, i);
      // Checks write access to the segment before the read, so an operand that cannot be written
      // faults before it is loaded.
      CpuCheckOff(c, i->seg, ea, size, true);
      v = CpuRead(c, i->seg, ea, size);
   }
   uint32_t r = (dec ? v - 1 : v + 1) & CpuMask(size);
   if (reg_form)
      CpuSetRegSz(c, reg, size, r);
   else if (i->mod == 3)
      CpuSetRegSz(c, i->rm, size, r);
   else
      CpuWrite(c, i->seg, ea, size, r);
   // Recorded only after the result is stored, so a fault in CpuWrite leaves the earlier flags in
   // place.
   CpuSetLazy(c, dec ? LF_DEC : LF_INC, size, v, 1, r);
   c->lf_cin = (uint8_t)cin;
}

// Negation is treated as 0 - v for the flags, so CF ends up set for every operand except 0. For an
// 8-bit 1 the result is 0xFF with CF set.
void
NegRm(Cpu *c, const CpuInsn *i, int size)
{
   uint32_t v = CpuReadRm(c, i, size);
   // Probes the destination after the read and before anything changes, so a fault on the write
   // side is raised while operand and flags are still untouched.
   if (i->mod != 3)
      CpuProbeWrite(c, i->seg, CpuEa(c, i), size);
   uint32_t r = (0u - v) & CpuMask(size);
   CpuWriteRm(c, i, size, r);
   CpuSetLazy(c, LF_SUB, size, 0, v, r);
}

// NOT changes no flags, hence no lazy record here, unlike NegRm.
void
NotRm(Cpu *c, const CpuInsn *i, int size)
{
   uint32_t v = CpuReadRm(c, i, size);
   CpuWriteRm(c, i, size, ~v & CpuMask(size));
}

// MUL/IMUL flags: CF = OF = the upper half is significant. SF, ZF, PF follow the low half
// as the P6 family leaves them; AF is cleared.
void
MulFlags(Cpu *c, bool carry, uint32_t low, int size)
{
   uint32_t f = CpuSzp(low, size);
   if (carry)
      f |= F_CF | F_OF;
   CpuSetArith(c, f);
}

// One-operand multiply: the accumulator times `src`, with a product twice as wide. It goes to AX
// for bytes, DX:AX for words and EDX:EAX for doublewords. Callers pass `src` by value, so it may
// come from EAX or EDX, which are overwritten here.
void
Mul(Cpu *c, int size, uint32_t src, bool sign)
{
   if (size == 1) {
      uint32_t al = c->regs[CPU_EAX] & 0xFF;
      uint32_t r = sign ? (uint32_t)((int8_t)al * (int8_t)src) : al * (src & 0xFF);
      c->regs[CPU_EAX] = (c->regs[CPU_EAX] & 0xFFFF0000u) | (r & 0xFFFF);
      // Signed carry means that the low half, sign-extended, no longer equals the product. 0x10 *
      // 0x08 is 0x0080: signed, the low byte reads as -128 rather than 128, so carry is set;
      // unsigned, the upper byte is 0 and carry is clear.
      bool carry = sign ? ((int16_t)r != (int8_t)r) : (r >> 8) != 0;
      MulFlags(c, carry, r, 1);
   } else if (size == 2) {
      uint32_t ax = c->regs[CPU_EAX] & 0xFFFF;
      uint32_t r = sign ? (uint32_t)((int16_t)ax * (int16_t)src) : ax * (src & 0xFFFF);
      // Only the low 16 bits of EAX and EDX are replaced; their upper halves survive a word
      // multiply.
      CpuSetRegSz(c, CPU_EAX, 2, r);
      CpuSetRegSz(c, CPU_EDX, 2, r >> 16);
      bool carry = sign ? ((int32_t)r != (int16_t)r) : (r >> 16) != 0;
      MulFlags(c, carry, r, 2);
   } else {
      // Both factors are widened to 64 bits before multiplying. The signed form goes through
      // int32_t first so that the sign is extended, not zeros.
      uint64_t r = sign ? (uint64_t)((int64_t)(int32_t)c->regs[CPU_EAX] * (int32_t)src)
                        : (uint64_t)c->regs[CPU_EAX] * src;
      c->regs[CPU_EAX] = (uint32_t)r;
      c->regs[CPU_EDX] = (uint32_t)(r >> 32);
      bool carry = sign ? ((int64_t)r != (int32_t)r) : (r >> 32) != 0;
      MulFlags(c, carry, (uint32_t)r, 4);
   }
}

// Divides a dividend twice as wide as `src`: AX, DX:AX or EDX:EAX. A zero divisor or a quotient
// too wide for its half raises #DE, and each of these tests comes before the first register write,
// so registers stay unchanged on a fault. The flags are not touched.
void
Div(Cpu *c, int size, uint32_t src, bool sign)
{
   if (size == 1) {
      uint32_t ax = c->regs[CPU_EAX] & 0xFFFF;
      src &= 0xFF;
      if (src == 0)
         CpuFaultNoErr(c, CPU_DE);
      uint32_t q, r;
      if (sign) {
         int32_t n = (int16_t)ax, d = (int8_t)src;
         int32_t qs = n / d;
         // The quotient must fit a signed byte: AX = -256 divided by 2 gives -128 and passes,
         // while -256 divided by -2 gives 128 and faults.
         if (qs > 127 || qs < -128)
            CpuFaultNoErr(c, CPU_DE);
         q = (uint32_t)qs;
         // C++ division truncates toward zero and the remainder takes the dividend's sign, as IDIV
         // does: -7 / 2 leaves AL = 0xFD (-3) and AH = 0xFF (-1).
         r = (uint32_t)(n % d);
      } else {
         q = ax / src;
         r = ax % src;
         if (q > 0xFF)
            CpuFaultNoErr(c, CPU_DE);
      }
      c->regs[CPU_EAX] = (c->regs[CPU_EAX] & 0xFFFF0000u) | ((r & 0xFF) << 8) | (q & 0xFF);
   } else if (size == 2) {
      uint32_t n = ((c->regs[CPU_EDX] & 0xFFFF) << 16) | (c->regs[CPU_EAX] & 0xFFFF);
      src &= 0xFFFF;
      if (src == 0)
         CpuFaultNoErr(c, CPU_DE);
      uint32_t q, r;
      if (sign) {
         // The 64-bit type keeps -2147483648 / -1 representable, so the range test below can
         // reject it instead of the host division overflowing.
         int64_t ns = (int32_t)n, d = (int16_t)src;
         int64_t qs = ns / d;
         if (qs > 32767 || qs < -32768)
            CpuFaultNoErr(c, CPU_DE);
         q = (uint32_t)qs;
         r = (uint32_t)(ns % d);
      } else {
         q = n / src;
         r = n % src;
         if (q > 0xFFFF)
            CpuFaultNoErr(c, CPU_DE);
      }
      CpuSetRegSz(c, CPU_EAX, 2, q);
      CpuSetRegSz(c, CPU_EDX, 2, r);
   } else {
      uint64_t n = ((uint64_t)c->regs[CPU_EDX] << 32) | c->regs[CPU_EAX];
      if (src == 0)
         CpuFaultNoErr(c, CPU_DE);
      uint32_t q, r;
      if (sign) {
         int64_t ns = (int64_t)n, d = (int32_t)src;
         // This one quotient, 2^63, does not fit int64_t, and the division would be undefined on
         // the host. It has to be caught before dividing, not by the range test after it.
         if (ns == INT64_MIN && d == -1)
            CpuFaultNoErr(c, CPU_DE);
         int64_t qs = ns / d;
         if (qs > INT32_MAX || qs < INT32_MIN)
            CpuFaultNoErr(c, CPU_DE);
         q = (uint32_t)qs;
         r = (uint32_t)(ns % d);
      } else {
         uint64_t qq = n / src;
         if (qq > 0xFFFFFFFFu)
            CpuFaultNoErr(c, CPU_DE);
         q = (uint32_t)qq;
         r = (uint32_t)(n % src);
      }
      c->regs[CPU_EAX] = q;
      c->regs[CPU_EDX] = r;
   }
}

// Sign-extends the low `size` bytes to 32 bits and ignores what lies above them; size 4 returns
// the value as it is.
uint32_t
SignExt(uint32_t v, int size)
{
   return size == 1 ? (uint32_t)(int32_t)(int8_t)v : size == 2 ? (uint32_t)(int32_t)(int16_t)v : v;
}

} // namespace

// The handlers from here to the group with immediates only choose destination, source and width. E
// names the r/m operand, G the register field, b a byte and v the operand size in `osz`.
void
OpAluEbGb(Cpu *c, const CpuInsn *i)
{
   AluRm(c, i, 1, CpuReg8(c, i->reg));
}
void
OpAluEvGv(Cpu *c, const CpuInsn *i)
{
   AluRm(c, i, i->osz, CpuRegSz(c, i->reg, i->osz));
}
void
OpAluGbEb(Cpu *c, const CpuInsn *i)
{
   AluReg(c, i->reg, i->sub, 1, CpuReadRm(c, i, 1));
}
void
OpAluGvEv(Cpu *c, const CpuInsn *i)
{
   AluReg(c, i->reg, i->sub, i->osz, CpuReadRm(c, i, i->osz));
}
// Register number CPU_EAX with size 1 selects AL, so the accumulator forms need no code of their
// own.
void
OpAluALIb(Cpu *c, const CpuInsn *i)
{
   AluReg(c, CPU_EAX, i->sub, 1, i->imm);
}
void
OpAlueAXIv(Cpu *c, const CpuInsn *i)
{
   AluReg(c, CPU_EAX, i->sub, i->osz, i->imm);
}
void
OpAluEbIb(Cpu *c, const CpuInsn *i)
{
   AluRm(c, i, 1, i->imm);
}
void
OpAluEvIv(Cpu *c, const CpuInsn *i)
{
   AluRm(c, i, i->osz, i->imm);
}

// The TEST handlers may AND in full registers or immediates, because Logic masks the result to the
// operand size.
void
OpTestEbGb(Cpu *c, const CpuInsn *i)
{
   Logic(c, 1, CpuReadRm(c, i, 1) & CpuReg8(c, i->reg));
}
void
OpTestEvGv(Cpu *c, const CpuInsn *i)
{
   Logic(c, i->osz, CpuReadRm(c, i, i->osz) & c->regs[i->reg]);
}
void
OpTestALIb(Cpu *c, const CpuInsn *i)
{
   Logic(c, 1, c->regs[CPU_EAX] & i->imm);
}
void
OpTesteAXIv(Cpu *c, const CpuInsn *i)
{
   Logic(c, i->osz, c->regs[CPU_EAX] & i->imm);
}
void
OpTestEbIb(Cpu *c, const CpuInsn *i)
{
   Logic(c, 1, CpuReadRm(c, i, 1) & i->imm);
}
void
OpTestEvIv(Cpu *c, const CpuInsn *i)
{
   Logic(c, i->osz, CpuReadRm(c, i, i->osz) & i->imm);
}

// 32-bit shortcut for IncDec's register form, with the register number in `sub`. CF is again read
// before the new lazy record is made.
void
OpIncReg32(Cpu *c, const CpuInsn *i)
{
   uint32_t cin = CpuCF(c), v = c->regs[i->sub], r = v + 1;
   c->regs[i->sub] = r;
   CpuSetLazy(c, LF_INC, 4, v, 1, r);
   c->lf_cin = (uint8_t)cin;
}
void
OpDecReg32(Cpu *c, const CpuInsn *i)
{
   uint32_t cin = CpuCF(c), v = c->regs[i->sub], r = v - 1;
   c->regs[i->sub] = r;
   CpuSetLazy(c, LF_DEC, 4, v, 1, r);
   c->lf_cin = (uint8_t)cin;
}
// Serves the same register encodings at the size in `osz`, so a 16-bit INC of 0xFFFF gives 0 and
// leaves the register's upper half alone.
void
OpIncReg(Cpu *c, const CpuInsn *i)
{
   IncDec(c, i, i->osz, false, true, i->sub);
}
void
OpDecReg(Cpu *c, const CpuInsn *i)
{
   IncDec(c, i, i->osz, true, true, i->sub);
}
void
OpIncEb(Cpu *c, const CpuInsn *i)
{
   IncDec(c, i, 1, false, false, 0);
}
void
OpDecEb(Cpu *c, const CpuInsn *i)
{
   IncDec(c, i, 1, true, false, 0);
}
void
OpIncEv(Cpu *c, const CpuInsn *i)
{
   IncDec(c, i, i->osz, false, false, 0);
}
void
OpDecEv(Cpu *c, const CpuInsn *i)
{
   IncDec(c, i, i->osz, true, false, 0);
}

void
OpNotEb(Cpu *c, const CpuInsn *i)
{
   NotRm(c, i, 1);
}
void
OpNotEv(Cpu *c, const CpuInsn *i)
{
   NotRm(c, i, i->osz);
}
void
OpNegEb(Cpu *c, const CpuInsn *i)
{
   NegRm(c, i, 1);
}
void
OpNegEv(Cpu *c, const CpuInsn *i)
{
   NegRm(c, i, i->osz);
}
void
OpMulEb(Cpu *c, const CpuInsn *i)
{
   Mul(c, 1, CpuReadRm(c, i, 1), false);
}
void
OpMulEv(Cpu *c, const CpuInsn *i)
{
   Mul(c, i->osz, CpuReadRm(c, i, i->osz), false);
}
void
OpImulEb(Cpu *c, const CpuInsn *i)
{
   Mul(c, 1, CpuReadRm(c, i, 1), true);
}
void
OpImulEv(Cpu *c, const CpuInsn *i)
{
   Mul(c, i->osz, CpuReadRm(c, i, i->osz), true);
}
void
OpDivEb(Cpu *c, const CpuInsn *i)
{
   Div(c, 1, CpuReadRm(c, i, 1), false);
}
void
OpDivEv(Cpu *c, const CpuInsn *i)
{
   Div(c, i->osz, CpuReadRm(c, i, i->osz), false);
}
void
OpIdivEb(Cpu *c, const CpuInsn *i)
{
   Div(c, 1, CpuReadRm(c, i, 1), true);
}
void
OpIdivEv(Cpu *c, const CpuInsn *i)
{
   Div(c, i->osz, CpuReadRm(c, i, i->osz), true);
}

namespace {
// Two- and three-operand IMUL: only the low half of the product is kept, in the reg field's
// register. The 64-bit product is exact for every size, so the overflow test can compare against
// it.
void
ImulTwo(Cpu *c, const CpuInsn *i, uint32_t a, uint32_t b)
{
   int size = i->osz;
   int64_t r = (int64_t)(int32_t)SignExt(a, size) * (int32_t)SignExt(b, size);
   uint32_t low = (uint32_t)r & CpuMask(size);
   // CF and OF report that truncation lost something. With 16-bit operands 300 * 200 is 60000,
   // whose low word 0xEA60 reads as -5536, so both are set.
   bool carry = r != (int64_t)(int32_t)SignExt(low, size);
   CpuSetRegSz(c, i->reg, size, low);
   MulFlags(c, carry, low, size);
}
} // namespace

void
OpImulGvEv(Cpu *c, const CpuInsn *i)
{
   ImulTwo(c, i, CpuReadRm(c, i, i->osz), CpuRegSz(c, i->reg, i->osz));
}
void
OpImulGvEvIv(Cpu *c, const CpuInsn *i)
{
   ImulTwo(c, i, CpuReadRm(c, i, i->osz), i->imm);
}

// ---- BCD ------------------------------------------------------------------------------------

void
OpDaa(Cpu *c, const CpuInsn *)
{
   uint32_t f = CpuGetFlags(c);
   uint32_t al = c->regs[CPU_EAX] & 0xFF, old = al;
   bool cf = f & F_CF, af = false;
   bool old_cf = cf;
   cf = false;
   if ((al & 0xF) > 9 || (f & F_AF)) {
      cf = old_cf || al + 6 > 0xFF;
      al += 6;
      af = true;
   }
   // Tests the value from before the low-digit step. With AL = 0x94 and AF set the first step
   // gives 0x9A, which must not trigger a second correction.
   if (old > 0x99 || old_cf) {
      al += 0x60;
      cf = true;
   }
   al &= 0xFF;
   CpuSetReg8(c, 0, al);
   uint32_t nf = CpuSzp(al, 1) | (cf ? F_CF : 0) | (af ? F_AF : 0);
   // OF as the P6 family leaves it: the signed overflow of the adjustment.
   if (!(old & 0x80) && (al & 0x80))
      nf |= F_OF;
   CpuSetArith(c, nf);
}

// The subtracting twin of OpDaa. 0x35 - 0x47 leaves 0xEE with AF and CF set; taking off 6 and then
// 0x60 gives 0x88 with CF still set, the borrow of 35 - 47.
void
OpDas(Cpu *c, const CpuInsn *)
{
   uint32_t f = CpuGetFlags(c);
   uint32_t al = c->regs[CPU_EAX] & 0xFF, old = al;
   bool cf = f & F_CF, af = false;
   bool old_cf = cf;
   cf = false;
   if ((al & 0xF) > 9 || (f & F_AF)) {
      // A borrow out of the low-digit step also sets CF: AL = 0x05 with AF set becomes 0xFF,
      // although the second step does not apply.
      cf = old_cf || al < 6;
      al -= 6;
      af = true;
   }
   if (old > 0x99 || old_cf) {
      al -= 0x60;
      cf = true;
   }
   al &= 0xFF;
   CpuSetReg8(c, 0, al);
   uint32_t nf = CpuSzp(al, 1) | (cf ? F_CF : 0) | (af ? F_AF : 0);
   if ((old & 0x80) && !(al & 0x80))
      nf |= F_OF;
   CpuSetArith(c, nf);
}

// Unpacked BCD: AL keeps one digit and the carry goes to AH. AX = 0x000D becomes 0x0113 and, after
// masking, 0x0103, the digits of 13.
void
OpAaa(Cpu *c, const CpuInsn *)
{
   uint32_t f = CpuGetFlags(c);
   uint32_t ax = c->regs[CPU_EAX] & 0xFFFF;
   uint32_t nf;
   if ((ax & 0xF) > 9 || (f & F_AF)) {
      ax += 0x106;
      nf = F_AF | F_CF;
   } else {
      nf = 0;
   }
   // Clears AL's upper digit and also drops a carry out of bit 15 from the addition above.
   ax &= 0xFF0F;
   CpuSetRegSz(c, CPU_EAX, 2, ax);
   CpuSetArith(c, nf | CpuSzp(ax & 0xFF, 1));
}

// For 25 - 7, AX = 0x02FE after the subtraction: less 6 it is 0x02F8, AH drops to 1, and the mask
// leaves 0x0108, the digits of 18.
void
OpAas(Cpu *c, const CpuInsn *)
{
   uint32_t f = CpuGetFlags(c);
   uint32_t ax = c->regs[CPU_EAX] & 0xFFFF;
   uint32_t nf;
   if ((ax & 0xF) > 9 || (f & F_AF)) {
      // This is a 16-bit subtraction, so when AL is below 6 it already borrows from AH; the next
      // step takes one more from AH in any case.
      ax = (ax - 6) & 0xFFFF;
      ax = (ax & 0xFF) | ((((ax >> 8) - 1) & 0xFF) << 8);
      nf = F_AF | F_CF;
   } else {
      nf = 0;
   }
   ax &= 0xFF0F;
   CpuSetRegSz(c, CPU_EAX, 2, ax);
   CpuSetArith(c, nf | CpuSzp(ax & 0xFF, 1));
}

// Splits AL into quotient (AH) and remainder (AL) by the immediate base: 63 with base 10 gives
// 0x0603. Base 0 is a divide error. SF, ZF and PF follow AL; CF, OF and AF are cleared.
void
OpAam(Cpu *c, const CpuInsn *i)
{
   uint32_t base = i->imm & 0xFF;
   if (base == 0)
      CpuFaultNoErr(c, CPU_DE);
   uint32_t al = c->regs[CPU_EAX] & 0xFF;
   uint32_t ax = ((al / base) << 8) | (al % base);
   CpuSetRegSz(c, CPU_EAX, 2, ax);
   CpuSetArith(c, CpuSzp(ax & 0xFF, 1));
}

// Reverse of OpAam: AX = 0x0603 with base 10 gives 6 * 10 + 3 = 63 in AL. The sum is cut to 8
// bits, and writing it as a word clears AH.
void
OpAad(Cpu *c, const CpuInsn *i)
{
   uint32_t al = c->regs[CPU_EAX] & 0xFF, ah = (c->regs[CPU_EAX] >> 8) & 0xFF;
   uint32_t prod = (ah * (i->imm & 0xFF)) & 0xFF;
   uint32_t r = (al + prod) & 0xFF;
   CpuSetRegSz(c, CPU_EAX, 2, r);
   // Flags as an 8-bit addition of AL and the product.
   CpuSetLazy(c, LF_ADD, 1, al, prod, r);
}

// Fills AL with copies of CF and leaves the flags alone; CpuCF reads CF without settling the lazy
// state.
void
OpSalc(Cpu *c, const CpuInsn *)
{
   CpuSetReg8(c, 0, CpuCF(c) ? 0xFF : 0);
}

// Widens within the accumulator: AL to AX with 16-bit operands, AX to EAX otherwise.
void
OpCbw(Cpu *c, const CpuInsn *i)
{
   if (i->osz == 2)
      CpuSetRegSz(c, CPU_EAX, 2, (uint32_t)(int32_t)(int8_t)c->regs[CPU_EAX]);
   else
      c->regs[CPU_EAX] = (uint32_t)(int32_t)(int16_t)c->regs[CPU_EAX];
}

// Spreads the accumulator's sign bit over DX or EDX, giving the double-width dividend that a
// signed Div expects.
void
OpCwd(Cpu *c, const CpuInsn *i)
{
   if (i->osz == 2)
      CpuSetRegSz(c, CPU_EDX, 2, (c->regs[CPU_EAX] & 0x8000) ? 0xFFFF : 0);
   else
      c->regs[CPU_EDX] = (c->regs[CPU_EAX] & 0x80000000u) ? 0xFFFFFFFFu : 0;
}

// CMC, CLC and STC must settle the lazy flags first. While a lazy record is live the CF bit in
// eflags is stale, and a change made there would be lost when CpuGetFlags next rebuilds the
// arithmetic bits.
void
OpCmc(Cpu *c, const CpuInsn *)
{
   CpuGetFlags(c);
   c->eflags ^= F_CF;
}
void
OpClc(Cpu *c, const CpuInsn *)
{
   CpuGetFlags(c);
   c->eflags &= ~F_CF;
}
void
OpStc(Cpu *c, const CpuInsn *)
{
   CpuGetFlags(c);
   c->eflags |= F_CF;
}
// DF is not an arithmetic flag and is never lazy, so CLD and STD can change eflags directly.
void
OpCld(Cpu *c, const CpuInsn *)
{
   c->eflags &= ~F_DF;
}
void
OpStd(Cpu *c, const CpuInsn *)
{
   c->eflags |= F_DF;
}

// ---- 32-bit register forms, specialised per operation ------------------------------------
// The decoder picks these for the most common ALU encodings; they skip the operand-size
// and operation dispatch of the general handlers.
namespace {

// OP is a compile-time constant, so the switch folds to a single case. ADC and SBB need the carry
// in and go through CpuAluOp.
template <int OP>
inline uint32_t
Alu32(Cpu *c, uint32_t a, uint32_t b)
{
   uint32_t r;
   switch (OP) {
   case 0:
      r = a + b;
      CpuSetLazy(c, LF_ADD, 4, a, b, r);
      return r;
   case 1:
      r = a | b;
      CpuSetLazy(c, LF_LOGIC, 4, a, b, r);
      return r;
   case 4:
      r = a & b;
      CpuSetLazy(c, LF_LOGIC, 4, a, b, r);
      return r;
   case 5:
   case 7:
      r = a - b;
      CpuSetLazy(c, LF_SUB, 4, a, b, r);
      return r;
   case 6:
      r = a ^ b;
      CpuSetLazy(c, LF_LOGIC, 4, a, b, r);
      return r;
   default:
      return CpuAluOp(c, OP, 4, a, b);
   }
}

// These three templates read `regs` directly without looking at `mod` or `osz`, so they are valid
// only for instructions with a register r/m operand and 32-bit size.
template <int OP>
void
OpAluEvGvReg32(Cpu *c, const CpuInsn *i)
{
   uint32_t r = Alu32<OP>(c, c->regs[i->rm], c->regs[i->reg]);
   if (OP != 7)
      c->regs[i->rm] = r;
}

template <int OP>
void
OpAluGvEvReg32(Cpu *c, const CpuInsn *i)
{
   uint32_t r = Alu32<OP>(c, c->regs[i->reg], c->regs[i->rm]);
   if (OP != 7)
      c->regs[i->reg] = r;
}

template <int OP>
void
OpAluEvIvReg32(Cpu *c, const CpuInsn *i)
{
   uint32_t r = Alu32<OP>(c, c->regs[i->rm], i->imm);
   if (OP != 7)
      c->regs[i->rm] = r;
}

} // namespace

#define CPU_ALU8(name)                                                                             \
   {                                                                                               \
      name<0>, name<1>, name<2>, name<3>, name<4>, name<5>, name<6>, name<7>                       \
   }
// Indexed by operation number, so the order of the instantiations in CPU_ALU8 must match the case
// numbers of CpuAluOp.
const CpuOpFn kCpuAluEvGvReg32[8] = CPU_ALU8(OpAluEvGvReg32);
const CpuOpFn kCpuAluGvEvReg32[8] = CPU_ALU8(OpAluGvEvReg32);
const CpuOpFn kCpuAluEvIvReg32[8] = CPU_ALU8(OpAluEvIvReg32);
#undef CPU_ALU8
