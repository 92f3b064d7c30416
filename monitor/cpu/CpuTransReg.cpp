// Register forms that translated blocks carry out in host code beyond the inline ones:
// IMUL of 32-bit registers, MOVZX and MOVSX from a register, NOT and NEG, ADC and SBB of
// 32-bit registers, shifts of a 16-bit register by an immediate and of a 16-bit or
// 32-bit register by CL, NOP and PAUSE, MOV of an immediate to a 32-bit register through
// C7, SETcc and CMOVcc, and the 8-bit ALU, TEST and MOV forms. None can fault; each
// leaves the registers and the lazy-flag fields exactly as its handler would.
#include "monitor/cpu/CpuTransEmit.h"

namespace {

// ecx |= SF, ZF and PF of the 16-bit or 32-bit result in eax (eax is clobbered).
void
EmitSzpToEcx(CpuEmit *e, int size)
{
   if (size == 2)
      CpuE8(e, 0x66);
   CpuEBytes(e, {0x85, 0xC0, 0x9F, 0x0F, 0xB6, 0xC4}); // test eax, eax; lahf; movzx eax, ah
   CpuE8(e, 0x25);                                     // and eax, SF | ZF | PF
   CpuE32(e, F_SF | F_ZF | F_PF);
   CpuEBytes(e, {0x09, 0xC1}); // or ecx, eax
}

// IMUL of two 32-bit operands into register `reg` (the second the immediate when
// `imm`): the low half, CF and OF set when the product does not fit, SF, ZF and PF of the
// low half, AF clear, as MulFlags leaves them.
void
EmitImul32(CpuEmit *e, int reg, int rm, bool imm, uint32_t v)
{
   if (imm) {
      CpuEMem(e, {0x69}, H_EAX, CpuRegOff(rm)); // imul eax, [rm], v
      CpuE32(e, v);
   } else {
      CpuELoad(e, H_EAX, CpuRegOff(rm));
      CpuEMem(e, {0x0F, 0xAF}, H_EAX, CpuRegOff(reg)); // imul eax, [reg]
   }
   // seto cl; movzx ecx, cl; imul ecx, ecx, CF | OF
   CpuEBytes(e, {0x0F, 0x90, 0xC1, 0x0F, 0xB6, 0xC9, 0x69, 0xC9});
   CpuE32(e, F_CF | F_OF);
   CpuEStore(e, H_EAX, CpuRegOff(reg));
   EmitSzpToEcx(e, 4);
   CpuTransEmitArithFromEcx(e);
}

// SHL, SHR or SAR of a 16-bit or 32-bit register by n (1..31), or by CL when n is 0
// (nothing changes when CL's low five bits are 0), as ShiftCompute does it: the host
// shifts the operand extended to 32 bits, which gives the handler's CF for every count.
void
EmitShift(CpuEmit *e, int rm, int op, int size, uint32_t n)
{
   bool by_cl = n == 0;
   uint8_t *skip = nullptr;
   uint8_t copies = 0; // the copies of guest registers that hold on the way round
   if (by_cl) {
      CpuEMem(e, {0x0F, 0xB6}, H_ECX, CpuReg8Off(CPU_ECX)); // movzx ecx, cl
      CpuEBytes(e, {0x83, 0xE1, 0x1F});                     // and ecx, 31
      skip = CpuERel32(e, {0x0F, 0x84});                    // jz skip
      copies = e->copies;
   }
   // The shift: D3 by CL, C1 by n.
   auto shift = [&](uint8_t ext) {
      if (by_cl)
         CpuEBytes(e, {0xD3, ext});
      else
         CpuEBytes(e, {0xC1, ext, (uint8_t)n});
   };
   bool wide = size == 4;
   if (op == 7) {
      if (wide)
         CpuELoad(e, H_EAX, CpuRegOff(rm));
      else
         CpuEMem(e, {0x0F, 0xBF}, H_EAX, CpuRegOff(rm)); // movsx eax, word [rm]
      shift(0xF8);                                       // sar eax, count
   } else {
      if (wide)
         CpuELoad(e, H_EAX, CpuRegOff(rm));
      else
         CpuEMem(e, {0x0F, 0xB7}, H_EAX, CpuRegOff(rm)); // movzx eax, word [rm]
      CpuEBytes(e, {0x89, 0xC2});                        // mov edx, eax: OF of SHR
      if (op == 5) {
         shift(0xE8); // shr eax, count
      } else {
         if (!wide)
            CpuEBytes(e, {0xC1, 0xE0, 0x10}); // shl eax, 16
         shift(0xE0);                         // shl eax, count
      }
   }
   CpuEBytes(e, {0x0F, 0x92, 0xC1, 0x0F, 0xB6, 0xC9}); // setc cl; movzx ecx, cl
   if (!wide && (op == 4 || op == 6))
      CpuEBytes(e, {0xC1, 0xE8, 0x10}); // shr eax, 16: the result
   if (wide)
      CpuEStore(e, H_EAX, CpuRegOff(rm));
   else
      CpuEMem(e, {0x66, 0x89}, H_EAX, CpuRegOff(rm)); // mov [rm], ax
   uint8_t sign = (uint8_t)(size * 8 - 1);
   if (op == 5) {
      CpuEBytes(e, {0xC1, 0xEA, sign}); // shr edx, sign: OF = the operand's sign
   } else if (op != 7) {
      // OF = the result's sign ^ CF.
      CpuEBytes(e, {0x89, 0xC2, 0xC1, 0xEA, sign, 0x31, 0xCA}); // mov edx, eax; shr; xor edx, ecx
   }
   if (op != 7)
      CpuEBytes(e, {0xC1, 0xE2, 0x0B, 0x09, 0xD1}); // shl edx, 11; or ecx, edx
   EmitSzpToEcx(e, size);
   CpuTransEmitArithFromEcx(e);
   if (skip) {
      CpuEPatch(skip, e->p);
      e->copies &= copies;
   }
}

// ADC or SBB of 32-bit operands at a_off and b_off (or the immediate), the result to
// a_off: with the CF before it as carry in, as CpuAluOp does them.
void
EmitCarryAlu32(CpuEmit *e, int op, size_t dst_off, size_t a_off, bool imm, size_t b_off, uint32_t v,
               const CpuTransFlags &f)
{
   CpuTransEmitCarry(e, f);
   CpuEBytes(e, {0x41, 0x89, 0xC8}); // mov r8d, ecx
   CpuTransEmitOperands(e, a_off, imm, b_off, v);
   CpuTransEmitCarryAluTail(e, op, dst_off);
}

// An 8-bit operation of the byte at a_off with the byte at b_off or the immediate: ALU
// operation `op` with the result to a_off (not CMP), or TEST.
void
EmitAlu8(CpuEmit *e, int op, bool test, size_t a_off, bool imm, size_t b_off, uint32_t v)
{
   CpuEMem(e, {0x0F, 0xB6}, H_EAX, a_off); // movzx eax, byte [a]
   if (imm) {
      CpuE8(e, 0xB9); // mov ecx, v
      CpuE32(e, v & 0xFF);
   } else {
      CpuEMem(e, {0x0F, 0xB6}, H_ECX, b_off); // movzx ecx, byte [b]
   }
   if (test)
      CpuTransEmitTestSized(e, 1);
   else
      CpuTransEmitAluSized(e, op, 1, a_off);
}

// The 8-bit forms: ALU operations but ADC and SBB, TEST, MOV between registers and of
// an immediate. What they leave known of the lazy flags is for host flags only (op8).
bool
Emit8(CpuEmit *e, const CpuInsn *i, CpuTransFlags *flags)
{
   CpuOpFn fn = i->fn;
   bool reg = i->mod == 3;
   int op = i->sub & 7;
   size_t rm8 = CpuReg8Off(i->rm), reg8 = CpuReg8Off(i->reg), al = CpuReg8Off(CPU_EAX);
   bool alu = CpuTransAluKind(op) != 0;
   if (fn == OpMovRegIb) {
      CpuEStoreImm8(e, CpuReg8Off(i->sub), (uint8_t)i->imm);
      return true;
   }
   if (reg && (fn == OpMovEbGb || fn == OpMovGbEb)) {
      bool ev = fn == OpMovEbGb;
      CpuEMem(e, {0x0F, 0xB6}, H_EAX, ev ? reg8 : rm8); // movzx eax, byte [src]
      CpuEMem(e, {0x88}, H_EAX, ev ? rm8 : reg8);       // mov [dst], al
      return true;
   }
   if (fn == OpAluALIb && alu)
      EmitAlu8(e, op, false, al, true, 0, i->imm);
   else if (reg && fn == OpAluEbGb && alu)
      EmitAlu8(e, op, false, rm8, false, reg8, 0);
   else if (reg && fn == OpAluGbEb && alu)
      EmitAlu8(e, op, false, reg8, false, rm8, 0);
   else if (reg && fn == OpAluEbIb && alu)
      EmitAlu8(e, op, false, rm8, true, 0, i->imm);
   else if (fn == OpTestALIb)
      EmitAlu8(e, 0, true, al, true, 0, i->imm);
   else if (reg && fn == OpTestEbGb)
      EmitAlu8(e, 0, true, rm8, false, reg8, 0);
   else if (reg && fn == OpTestEbIb)
      EmitAlu8(e, 0, true, rm8, true, 0, i->imm);
   else
      return false;
   bool test = fn == OpTestALIb || fn == OpTestEbGb || fn == OpTestEbIb;
   *flags = {0, false, test ? (uint8_t)LF_LOGIC : CpuTransAluKind(op)};
   return true;
}

} // namespace

void
CpuTransEmitArithFromEcx(CpuEmit *e)
{
   CpuELoad(e, H_EAX, offsetof(Cpu, eflags));
   CpuE8(e, 0x25); // and eax, ~arithmetic flags
   CpuE32(e, ~F_ARITH);
   CpuEBytes(e, {0x09, 0xC8}); // or eax, ecx
   CpuEStore(e, H_EAX, offsetof(Cpu, eflags));
   CpuEStoreImm8(e, offsetof(Cpu, lf_op), LF_NONE);
}

void
CpuTransEmitCond(CpuEmit *e, int cc, CpuTransFlags *flags)
{
   // The conditions CpuCond takes from the lazy operation without folding it into EFLAGS.
   const CpuTransFlags &f = *flags;
   bool zs = (cc >> 1) == 2 || (cc >> 1) == 4;
   bool direct =
      f.op != 0 && (zs || (!f.cfof && ((f.op == LF_SUB && ((cc >= 2 && cc <= 7) || cc >= 12)) ||
                                       (f.op == LF_LOGIC && cc != 10 && cc != 11))));
   uint8_t *save = e->p;
   if (direct && CpuTransEmitHostFlags(e, cc, f)) {
      CpuEBytes(e,
                {0x0F, (uint8_t)(0x90 | cc), 0xC1, 0x0F, 0xB6, 0xC9}); // set<cc> cl; movzx ecx, cl
      return;
   }
   e->p = save;
   CpuTransEmitCallCond(e, cc);
   CpuEBytes(e, {0x0F, 0xB6, 0xC8}); // movzx ecx, al
   *flags = {0, false};
}

void
CpuTransEmitCarryAluTail(CpuEmit *e, int op, size_t dst_off)
{
   if (op == 2)
      CpuEBytes(
         e, {0x89, 0xC2, 0x01, 0xCA, 0x44, 0x01, 0xC2}); // mov edx,eax; add edx,ecx; add edx,r8d
   else
      CpuEBytes(
         e, {0x89, 0xC2, 0x29, 0xCA, 0x44, 0x29, 0xC2}); // mov edx,eax; sub edx,ecx; sub edx,r8d
   CpuEStore(e, H_EDX, dst_off);
   CpuEStore(e, H_EAX, offsetof(Cpu, lf_a));
   CpuEStore(e, H_ECX, offsetof(Cpu, lf_b));
   CpuEStore(e, H_EDX, offsetof(Cpu, lf_res));
   CpuEStoreLazy(e, op == 2 ? LF_ADC : LF_SBB, 4);
   CpuEMem(e, {0x44, 0x88}, 0, offsetof(Cpu, lf_cin)); // mov [lf_cin], r8b
}

bool
CpuTransRegister(CpuEmit *e, const CpuInsn *i, CpuTransFlags *flags)
{
   CpuOpFn fn = i->fn;
   if (Emit8(e, i, flags) || (fn == OpXchgReg && i->sub == 0)) // XCHG of EAX: NOP and PAUSE
      return true;
   if (i->mod != 3)
      return false;
   int op;
   if ((op = CpuTransIndexOf(fn, kCpuAluEvGvReg32, 8)) == 2 || op == 3) {
      EmitCarryAlu32(e, op, CpuRegOff(i->rm), CpuRegOff(i->rm), false, CpuRegOff(i->reg), 0,
                     *flags);
   } else if ((op = CpuTransIndexOf(fn, kCpuAluGvEvReg32, 8)) == 2 || op == 3) {
      EmitCarryAlu32(e, op, CpuRegOff(i->reg), CpuRegOff(i->reg), false, CpuRegOff(i->rm), 0,
                     *flags);
   } else if ((op = CpuTransIndexOf(fn, kCpuAluEvIvReg32, 8)) == 2 || op == 3) {
      EmitCarryAlu32(e, op, CpuRegOff(i->rm), CpuRegOff(i->rm), true, 0, i->imm, *flags);
   } else if (fn == OpShiftEvImm && i->osz == 2 && i->sub >= 4) {
      uint32_t n = i->imm & 0x1F;
      if (n != 0) {
         EmitShift(e, i->rm, i->sub, 2, n);
         *flags = {0, false};
      }
      return true;
   } else if (fn == OpShiftEvCL && i->sub >= 4) {
      EmitShift(e, i->rm, i->sub, i->osz, 0);
      *flags = {0, false};
      return true;
   } else if (i->osz != 4) {
      return false;
   } else if (fn == OpImulGvEv || fn == OpImulGvEvIv) {
      EmitImul32(e, i->reg, i->rm, fn == OpImulGvEvIv, i->imm);
      *flags = {0, false};
      return true;
   } else if (fn == OpMovzxGvEb || fn == OpMovsxGvEb || fn == OpMovzxGvEw || fn == OpMovsxGvEw) {
      bool byte = fn == OpMovzxGvEb || fn == OpMovsxGvEb;
      bool sign = fn == OpMovsxGvEb || fn == OpMovsxGvEw;
      uint8_t ext = (uint8_t)((sign ? 0xBE : 0xB6) | (byte ? 0 : 1));
      CpuEMem(e, {0x0F, ext}, H_EAX, byte ? CpuReg8Off(i->rm) : CpuRegOff(i->rm));
      CpuEStore(e, H_EAX, CpuRegOff(i->reg));
      return true;
   } else if (fn == OpSetcc) {
      CpuTransEmitCond(e, i->sub & 15, flags);
      CpuEMem(e, {0x88}, H_ECX, CpuReg8Off(i->rm)); // mov [rm8], cl
      return true;
   } else if (fn == OpCmov) {
      CpuTransEmitCond(e, i->sub & 15, flags);
      CpuEBytes(e, {0x85, 0xC9}); // test ecx, ecx
      uint8_t *skip = CpuEJcc8(e, 0x74);
      CpuELoad(e, H_EAX, CpuRegOff(i->rm));
      CpuEStore(e, H_EAX, CpuRegOff(i->reg));
      CpuEHere(e, skip);
      return true;
   } else if (fn == OpMovEvIv) {
      CpuEStoreImm32(e, CpuRegOff(i->rm), i->imm);
      return true;
   } else if (fn == OpNotEv) {
      CpuEMem(e, {0xF7}, 2, CpuRegOff(i->rm)); // not dword [rm]
      return true;
   } else if (fn == OpNegEv) {
      CpuELoad(e, H_ECX, CpuRegOff(i->rm));
      CpuEBytes(e, {0x31, 0xD2, 0x29, 0xCA}); // xor edx, edx; sub edx, ecx
      CpuEStore(e, H_EDX, CpuRegOff(i->rm));
      CpuEStoreImm32(e, offsetof(Cpu, lf_a), 0);
      CpuEStore(e, H_ECX, offsetof(Cpu, lf_b));
      CpuEStore(e, H_EDX, offsetof(Cpu, lf_res));
      CpuEStoreLazy(e, LF_SUB, 4);
      *flags = {LF_SUB, false};
      return true;
   } else {
      return false;
   }
   *flags = {(uint8_t)(op == 2 ? LF_ADC : LF_SBB), false};
   return true;
}
