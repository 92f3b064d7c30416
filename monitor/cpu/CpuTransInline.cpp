// The forms that translated blocks carry out in host code instead of calling their
// handler: 32-bit register moves, ADD/OR/AND/SUB/XOR/CMP, INC and DEC, ROL and ROR by an
// immediate, and Jcc when the block's own code set the flags it tests. Each leaves the
// registers and the lazy-flag fields exactly as its handler would.
#include "monitor/cpu/CpuTransEmit.h"

namespace {

// The lazy-flag kind of ADD..CMP by operation number (0: no inline form) and the host
// opcode of `op edx, ecx`.
const uint8_t kAluLazy[8] = {LF_ADD, LF_LOGIC, 0, 0, LF_LOGIC, LF_SUB, LF_LOGIC, LF_SUB};
const uint8_t kAluHost[8] = {0x01, 0x09, 0, 0, 0x21, 0x29, 0x31, 0x29};

// Sets the lazy operation as CpuSetLazy does: kind and size 4, no rotate after it.
void
EmitLazyKind(CpuEmit *e, uint8_t kind)
{
   CpuEStoreLazy(e, kind, 4);
}

// r = a op b, stored to a_off (not for CMP). With the flags dead only the result is
// made.
void
EmitAlu32(CpuEmit *e, int op, size_t a_off, bool b_is_imm, size_t b_off, uint32_t imm)
{
   if (e->flags_dead) {
      if (op == 7)
         return;
      CpuELoad(e, H_EAX, a_off);
      if (b_is_imm) {
         CpuEBytes(e, {0x81, (uint8_t)(0xC0 | (op << 3))}); // op eax, imm
         CpuE32(e, imm);
      } else {
         CpuEMem(e, {(uint8_t)(kAluHost[op] + 2)}, H_EAX, b_off); // op eax, [b]
      }
      CpuEStore(e, H_EAX, a_off);
      return;
   }
   CpuTransEmitOperands(e, a_off, b_is_imm, b_off, imm);
   CpuTransEmitAluTail(e, op, a_off);
}

// TEST of a and b (or imm); nothing with the flags dead.
void
EmitTest32(CpuEmit *e, size_t a_off, bool b_is_imm, size_t b_off, uint32_t imm)
{
   if (e->flags_dead)
      return;
   CpuTransEmitOperands(e, a_off, b_is_imm, b_off, imm);
   CpuTransEmitTestTail(e);
}

} // namespace

// ecx = CF as CpuCF gives it: from the known kind when there is one, else at run time.
void
CpuTransEmitCarry(CpuEmit *e, const CpuTransFlags &f)
{
   if (f.op != 0 && f.cfof) {
      // A rotate after the block's own lazy operation: CF is the rotate's.
      CpuEMem(e, {0x0F, 0xB6}, H_ECX, offsetof(Cpu, lf_cfof)); // movzx ecx, byte [lf_cfof]
      CpuEBytes(e, {0x83, 0xE1, LF_CFOF_CF});                  // and ecx, CF
      return;
   }
   if (f.op != 0) {
      switch (f.op) {
      case LF_SUB: // a < b
         CpuELoad(e, H_EAX, offsetof(Cpu, lf_a));
         CpuEMem(e, {0x3B}, H_EAX, offsetof(Cpu, lf_b));     // cmp eax, [lf_b]
         CpuEBytes(e, {0x0F, 0x92, 0xC1, 0x0F, 0xB6, 0xC9}); // setb cl; movzx ecx, cl
         return;
      case LF_ADD: // res < a
         CpuELoad(e, H_EAX, offsetof(Cpu, lf_res));
         CpuEMem(e, {0x3B}, H_EAX, offsetof(Cpu, lf_a)); // cmp eax, [lf_a]
         CpuEBytes(e, {0x0F, 0x92, 0xC1, 0x0F, 0xB6, 0xC9});
         return;
      case LF_LOGIC:
         CpuEBytes(e, {0x31, 0xC9}); // xor ecx, ecx
         return;
      case LF_INC:
      case LF_DEC:
         CpuEMem(e, {0x0F, 0xB6}, H_ECX, offsetof(Cpu, lf_cin)); // movzx ecx, byte [lf_cin]
         return;
      }
   }
   CpuEMem(e, {0x80}, 7, offsetof(Cpu, lf_op)); // cmp byte [lf_op], 0
   CpuE8(e, 0);
   uint8_t *lazy = CpuEJcc8(e, 0x75); // jne lazy
   CpuELoad(e, H_ECX, offsetof(Cpu, eflags));
   CpuEBytes(e, {0x83, 0xE1, 0x01}); // and ecx, CF
   uint8_t *done = CpuEJcc8(e, 0xEB);
   CpuEHere(e, lazy);
   // A rotate after the lazy operation has set CF itself (LF_CFOF_SET, the lowest bit).
   CpuEMem(e, {0x0F, 0xB6}, H_ECX, offsetof(Cpu, lf_cfof)); // movzx ecx, byte [lf_cfof]
   CpuEBytes(e, {0x83, 0xE1, LF_CFOF_CF});                  // and ecx, CF
   CpuEMem(e, {0xF6}, 0, offsetof(Cpu, lf_cfof));           // test byte [lf_cfof], SET
   CpuE8(e, LF_CFOF_SET);
   uint8_t *rotated = CpuEJcc8(e, 0x75); // jne rotated
   CpuECallKeeping(e, reinterpret_cast<const void *>(&CpuLazyCF), nullptr);
   CpuEBytes(e, {0x89, 0xC1}); // mov ecx, eax
   CpuEHere(e, done);
   CpuEHere(e, rotated);
}

namespace {

// INC or DEC of a 32-bit register: the kept CF, then the result and its lazy kind.
void
EmitIncDec32(CpuEmit *e, int reg, bool inc, const CpuTransFlags &f)
{
   CpuTransEmitCarry(e, f);
   CpuELoad(e, H_EAX, CpuRegOff(reg));
   CpuEStore(e, H_EAX, offsetof(Cpu, lf_a));
   CpuEBytes(e, {0x83, (uint8_t)(inc ? 0xC0 : 0xE8), 0x01}); // add/sub eax, 1
   CpuEStore(e, H_EAX, CpuRegOff(reg));
   CpuEStore(e, H_EAX, offsetof(Cpu, lf_res));
   CpuEStoreImm32(e, offsetof(Cpu, lf_b), 1);
   EmitLazyKind(e, inc ? LF_INC : LF_DEC);
   CpuEMem(e, {0x88}, H_ECX, offsetof(Cpu, lf_cin)); // mov [lf_cin], cl
}

// ROL or ROR of a 32-bit register by n (1..31): CF and OF go where CpuSetCfOf puts them.
void
EmitRotate32(CpuEmit *e, int reg, bool left, uint32_t n, const CpuTransFlags &f)
{
   CpuELoad(e, H_EAX, CpuRegOff(reg));
   CpuEBytes(e, {0xC1, (uint8_t)(left ? 0xC0 : 0xC8), (uint8_t)n}); // rol/ror eax, n
   CpuEStore(e, H_EAX, CpuRegOff(reg));
   CpuEBytes(e, {0x89, 0xC1, 0x89, 0xC2}); // mov ecx, eax; mov edx, eax
   if (left) {
      // CF = bit 0, OF = bit 31 ^ CF.
      CpuEBytes(
         e, {0x83, 0xE1, 0x01, 0xC1, 0xEA, 0x1F, 0x31, 0xCA}); // and ecx,1; shr edx,31; xor edx,ecx
   } else {
      // CF = bit 31, OF = CF ^ bit 30.
      CpuEBytes(e, {0xC1, 0xE9, 0x1F, 0xC1, 0xEA, 0x1E, 0x83, 0xE2, 0x01, 0x31, 0xCA});
   }
   // After a lazy operation of the block's own the rotate's CF and OF go beside it.
   uint8_t *none = nullptr;
   if (f.op == 0) {
      CpuEMem(e, {0x80}, 7, offsetof(Cpu, lf_op)); // cmp byte [lf_op], 0
      CpuE8(e, 0);
      none = CpuEJcc8(e, 0x74); // je none
   }
   CpuEBytes(e, {0x8D, 0x44, 0x51, LF_CFOF_SET}); // lea eax, [rcx + rdx*2 + SET]
   CpuEMem(e, {0x88}, H_EAX, offsetof(Cpu, lf_cfof));
   if (!none)
      return;
   uint8_t *done = CpuEJcc8(e, 0xEB);
   CpuEHere(e, none);
   CpuELoad(e, H_EAX, offsetof(Cpu, eflags));
   CpuE8(e, 0x25); // and eax, ~(CF | OF)
   CpuE32(e, ~(F_CF | F_OF));
   CpuEBytes(e, {0x09, 0xC8, 0xC1, 0xE2, 0x0B, 0x09, 0xD0}); // or eax,ecx; shl edx,11; or eax,edx
   CpuEStore(e, H_EAX, offsetof(Cpu, eflags));
   CpuEHere(e, done);
}

// SHL, SHR or SAR of a 32-bit register by n (1..31): the result and the arithmetic flags
// as the handler computes them (AF clear), no lazy operation after it. The host shift
// gives CF, SF, ZF and PF; OF is computed as the handler does for any count.
void
EmitShift32(CpuEmit *e, int reg, int op, uint32_t n)
{
   CpuELoad(e, H_EAX, CpuRegOff(reg));
   CpuEBytes(e, {0x89, 0xC2});                           // mov edx, eax: the operand, for OF of SHR
   uint8_t ext = op == 5 ? 0xE8 : op == 7 ? 0xF8 : 0xE0; // shr / sar / shl eax, n
   CpuEBytes(e, {0xC1, ext, (uint8_t)n});
   CpuEStore(e, H_EAX, CpuRegOff(reg));
   CpuEBytes(e, {0x9F, 0x0F, 0xB6, 0xCC, 0x81, 0xE1}); // lahf; movzx ecx, ah; and ecx,
   CpuE32(e, F_SF | F_ZF | F_PF | F_CF);
   if (op == 5) {
      CpuEBytes(e, {0xC1, 0xEA, 0x1F}); // shr edx, 31: OF = the operand's sign
   } else if (op != 7) {
      // OF = the result's sign ^ CF.
      CpuELoad(e, H_EDX, CpuRegOff(reg));
      CpuEBytes(e, {0xC1, 0xEA, 0x1F, 0x89, 0xC8, 0x83, 0xE0, 0x01, 0x31, 0xC2});
   }
   if (op != 7)
      CpuEBytes(e, {0xC1, 0xE2, 0x0B, 0x09, 0xD1}); // shl edx, 11; or ecx, edx
   CpuTransEmitArithFromEcx(e);
}

// Host flags for condition `cc` from the known lazy operation, or false when they cannot
// be had that way. ZF and SF come from the result whatever followed; the others need
// the operation itself, with no rotate after it, and INC and DEC keep CF from before.
// After an 8-bit operation (op8) the lazy fields hold the operands zero-extended and the
// result's low byte, which the byte forms of the host instructions take.
} // namespace

bool
CpuTransEmitHostFlags(CpuEmit *e, int cc, const CpuTransFlags &f)
{
   bool byte = f.op == 0;
   uint8_t op = byte ? f.op8 : f.op;
   if (op == 0)
      return false;
   bool zs = (cc >> 1) == 2 || (cc >> 1) == 4;
   if (zs || op == LF_LOGIC) {
      if (!zs && f.cfof)
         return false;
      CpuELoad(e, H_EAX, offsetof(Cpu, lf_res));
      // test al, al or test eax, eax: CF = OF = 0 as after a logic operation
      CpuEBytes(e, {(uint8_t)(byte ? 0x84 : 0x85), 0xC0});
      return true;
   }
   if (f.cfof)
      return false;
   bool uses_cf = (cc >> 1) == 1 || (cc >> 1) == 3;
   switch (op) {
   case LF_SUB:
      CpuELoad(e, H_EAX, offsetof(Cpu, lf_a));
      CpuEMem(e, {(uint8_t)(byte ? 0x3A : 0x3B)}, H_EAX, offsetof(Cpu, lf_b)); // cmp a, [lf_b]
      return true;
   case LF_ADD:
      CpuELoad(e, H_EAX, offsetof(Cpu, lf_a));
      CpuEMem(e, {(uint8_t)(byte ? 0x02 : 0x03)}, H_EAX, offsetof(Cpu, lf_b)); // add a, [lf_b]
      return true;
   case LF_INC:
   case LF_DEC:
      if (uses_cf || byte)
         return false;
      CpuELoad(e, H_EAX, offsetof(Cpu, lf_a));
      CpuEBytes(e, {0xFF, (uint8_t)(op == LF_INC ? 0xC0 : 0xC8)}); // inc/dec eax
      return true;
   default:
      return false;
   }
}

namespace {

// Jcc: not taken falls through; taken checks the target against the CS limit unless the
// block is made for a 4 GB one (beyond it the handler is called to raise the fault),
// sets EIP and goes on to the block there.
// The condition comes from host flags when the block's own code set the lazy operation,
// else from CpuCond at run time (true then: the lazy operation may have been folded into
// EFLAGS).
//
// Condition `cc` in host flags: the host condition code that holds when it is true.
// `*at_run_time` tells whether CpuCond gave it.
uint8_t
EmitCondition(CpuEmit *e, int cc, const CpuTransFlags &f, bool *at_run_time)
{
   uint8_t *save = e->p;
   *at_run_time = !CpuTransEmitHostFlags(e, cc, f);
   if (!*at_run_time)
      return (uint8_t)cc;
   e->p = save;
   // At run time: a 32-bit SUB, ADD or logic operation with no rotate after it gives
   // host flags from its fields as the inline forms do; anything else asks CpuCond.
   // Either way al is the condition.
   static const uint8_t kKinds[3] = {LF_SUB, LF_ADD, LF_LOGIC};
   uint8_t *to_done[3], *to_slow[4];
   int nslow = 0;
   CpuEMem(e, {0x80}, 7, offsetof(Cpu, lf_cfof)); // cmp byte [lf_cfof], 0
   CpuE8(e, 0);
   to_slow[nslow++] = CpuEJcc8(e, 0x75);                  // jne slow
   CpuEMem(e, {0x0F, 0xB7}, H_ECX, offsetof(Cpu, lf_op)); // movzx ecx, word [lf_op]: size << 8
   for (int k = 0; k < 3; k++) {
      CpuEBytes(e, {0x81, 0xF9}); // cmp ecx, kind | 4 << 8
      CpuE32(e, kKinds[k] | 4u << 8);
      uint8_t *other = CpuEJcc8(e, 0x75);
      CpuTransFlags known{kKinds[k], false};
      CpuTransEmitHostFlags(e, cc, known);
      CpuEBytes(e, {0x0F, (uint8_t)(0x90 | cc), 0xC0}); // set<cc> al
      to_done[k] = CpuEJcc8(e, 0xEB);
      CpuEHere(e, other);
   }
   for (int k = 0; k < nslow; k++)
      CpuEHere(e, to_slow[k]);
   CpuTransEmitCallCond(e, cc);
   for (int k = 0; k < 3; k++)
      CpuEHere(e, to_done[k]);
   CpuEBytes(e, {0x84, 0xC0}); // test al, al
   return 0x5;                 // ne: true
}

bool
EmitJcc(CpuEmit *e, const CpuInsn *i, int cc, uint32_t next, const CpuTransFlags &f,
        const CpuTransFault &fault)
{
   bool at_run_time;
   uint8_t not_cc = (uint8_t)(EmitCondition(e, cc, f, &at_run_time) ^ 1);
   uint32_t target = next + i->imm;
   if (i->osz == 2)
      target &= 0xFFFF;
   // Both ways keep the copies stale as they are: the way not taken and the way taken
   // within the limit end with them as here, the way to the fault stores them first.
   uint8_t *not_taken = CpuERel32(e, {0x0F, (uint8_t)(0x80 | not_cc)}); // j<!cc> not_taken
   uint8_t copies = e->copies, dirty = e->dirty;
   if (!e->cs_flat) {
      CpuEMem(e, {0x81}, 7, CpuSegLimitOff(CPU_CS));
      CpuE32(e, target);                            // cmp [CS limit], target
      uint8_t *beyond = CpuERel32(e, {0x0F, 0x82}); // jb beyond, in the cold part
      uint8_t *on = CpuEColdBegin(e);
      CpuEPatch(beyond, e->p);
      CpuEFlush(e, 0xFF);
      if (fault.pending)
         CpuEAddRetired(e, fault.pending);
      CpuTransEmitCall(e, i, fault.insn, fault.eip, next);
      CpuEJmpExit(e);
      CpuEColdLeave(e, on);
      e->copies = copies; // the way on did not pass the call
      e->dirty = dirty;
   }
   CpuEAddRetired(e, fault.pending + 1);
   CpuEStoreImm32(e, offsetof(Cpu, eip), target);
   CpuEJmpTo(e, target);
   CpuEPatch(not_taken, e->p);
   e->copies = copies;
   e->dirty = dirty;
   return at_run_time;
}

} // namespace

void
CpuTransEmitOperands(CpuEmit *e, size_t a_off, bool b_is_imm, size_t b_off, uint32_t imm)
{
   CpuELoad(e, H_EAX, a_off);
   if (b_is_imm) {
      CpuE8(e, 0xB9); // mov ecx, imm
      CpuE32(e, imm);
   } else {
      CpuELoad(e, H_ECX, b_off);
   }
}

void
CpuTransEmitAluTail(CpuEmit *e, int op, size_t dst_off)
{
   CpuEBytes(e, {0x89, 0xC2, kAluHost[op], 0xCA}); // mov edx, eax; op edx, ecx
   if (op != 7)
      CpuEStore(e, H_EDX, dst_off);
   CpuEStore(e, H_EAX, offsetof(Cpu, lf_a));
   CpuEStore(e, H_ECX, offsetof(Cpu, lf_b));
   CpuEStore(e, H_EDX, offsetof(Cpu, lf_res));
   EmitLazyKind(e, kAluLazy[op]);
}

void
CpuTransEmitTestTail(CpuEmit *e)
{
   CpuEBytes(e, {0x21, 0xC8}); // and eax, ecx
   CpuEStore(e, H_EAX, offsetof(Cpu, lf_res));
   CpuEStoreImm32(e, offsetof(Cpu, lf_a), 0);
   CpuEStoreImm32(e, offsetof(Cpu, lf_b), 0);
   EmitLazyKind(e, LF_LOGIC);
}

uint8_t
CpuTransAluKind(int op)
{
   return kAluLazy[op & 7];
}

bool
CpuTransInline(CpuEmit *e, const CpuInsn *i, uint32_t next, CpuTransFlags *flags,
               const CpuTransFault &fault)
{
   CpuOpFn fn = i->fn;
   if (fn == OpMovEvGvReg32 || fn == OpMovGvEvReg32) {
      bool ev = fn == OpMovEvGvReg32;
      CpuELoad(e, H_EAX, CpuRegOff(ev ? i->reg : i->rm));
      CpuEStore(e, H_EAX, CpuRegOff(ev ? i->rm : i->reg));
      return true;
   }
   if (fn == OpMovRegIv && i->osz == 4) {
      CpuEStoreImm32(e, CpuRegOff(i->sub), i->imm);
      return true;
   }
   int op;
   if ((op = CpuTransIndexOf(fn, kCpuAluEvGvReg32, 8)) >= 0 && kAluLazy[op]) {
      EmitAlu32(e, op, CpuRegOff(i->rm), false, CpuRegOff(i->reg), 0);
   } else if ((op = CpuTransIndexOf(fn, kCpuAluGvEvReg32, 8)) >= 0 && kAluLazy[op]) {
      EmitAlu32(e, op, CpuRegOff(i->reg), false, CpuRegOff(i->rm), 0);
   } else if ((op = CpuTransIndexOf(fn, kCpuAluEvIvReg32, 8)) >= 0 && kAluLazy[op]) {
      EmitAlu32(e, op, CpuRegOff(i->rm), true, 0, i->imm);
   } else if (fn == OpAlueAXIv && i->osz == 4 && kAluLazy[i->sub & 7]) {
      op = i->sub & 7;
      EmitAlu32(e, op, CpuRegOff(CPU_EAX), true, 0, i->imm);
   } else if ((fn == OpTestEvGv && i->mod == 3 && i->osz == 4) ||
              (fn == OpTesteAXIv && i->osz == 4)) {
      if (fn == OpTestEvGv)
         EmitTest32(e, CpuRegOff(i->rm), false, CpuRegOff(i->reg), 0);
      else
         EmitTest32(e, CpuRegOff(CPU_EAX), true, 0, i->imm);
      *flags = {LF_LOGIC, false};
      return true;
   } else if (fn == OpIncReg32 || fn == OpDecReg32) {
      EmitIncDec32(e, i->sub, fn == OpIncReg32, *flags);
      *flags = {fn == OpIncReg32 ? (uint8_t)LF_INC : (uint8_t)LF_DEC, false};
      return true;
   } else if ((op = CpuTransIndexOf(fn, kCpuShiftReg32Imm, 8)) >= 4) {
      uint32_t n = i->imm & 0x1F;
      if (n != 0) {
         EmitShift32(e, i->rm, op, n);
         *flags = {0, false};
      }
      return true;
   } else if ((op = CpuTransIndexOf(fn, kCpuShiftReg32Imm, 2)) >= 0) {
      uint32_t n = i->imm & 0x1F;
      if (n != 0) {
         EmitRotate32(e, i->rm, op == 0, n, *flags);
         flags->cfof = true;
      }
      return true;
   } else if ((op = CpuTransIndexOf(fn, kCpuJcc, 16)) >= 0) {
      if (EmitJcc(e, i, op, next, *flags, fault))
         *flags = {0, false};
      return true;
   } else {
      return false;
   }
   *flags = {kAluLazy[op], false};
   return true;
}


namespace {

// Handlers that leave the flags (and the lazy fields) alone.
bool
KeepsFlags(const CpuInsn *i)
{
   static const CpuOpFn kKeep[] = {
      OpLea,          OpMovRegIb,  OpMovRegIv,  OpBswap,     OpXchgReg,   OpCbw,
      OpCwd,          OpMovzxGvEb, OpMovzxGvEw, OpMovsxGvEb, OpMovsxGvEw, OpMovEbGb,
      OpMovEvGv,      OpMovGbEb,   OpMovGvEv,   OpMovEbIb,   OpMovEvIv,   OpMovEvGvMem32,
      OpMovGvEvMem32, OpMovALOb,   OpMoveAXOv,  OpMovObAL,   OpMovOveAX,  OpPushReg,
      OpPopReg,       OpPushReg32, OpPopReg32,  OpPushImm,   OpPushEv,    OpNop,
   };
   return CpuTransIndexOf(i->fn, kKeep, sizeof kKeep / sizeof kKeep[0]) >= 0;
}

} // namespace

void
CpuTransAfterCall(const CpuInsn *i, CpuTransFlags *flags)
{
   if (!KeepsFlags(i))
      *flags = {0, false};
}

void
CpuTransEmitCall(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next)
{
   // Slow ways of host-code forms jump here from where fewer copies hold.
   CpuEForgetAll(e);
   CpuEStoreImm32(e, offsetof(Cpu, insn_eip), eip);
   CpuELoad(e, H_EAX, CpuRegOff(CPU_ESP));
   CpuEStore(e, H_EAX, offsetof(Cpu, insn_esp));
   CpuEStoreImm32(e, offsetof(Cpu, eip), next);
   CpuECall(e, reinterpret_cast<const void *>(i->fn), run);
}

CpuTransFlagRole
CpuTransRoleOf(const CpuInsn *i, bool pure)
{
   CpuOpFn fn = i->fn;
   int op;
   if (fn == OpMovEvGvReg32 || fn == OpMovGvEvReg32 || (fn == OpMovRegIv && i->osz == 4) ||
       (fn == OpLea && i->asz == 4 && i->osz == 4))
      return FLAGS_KEPT;
   if ((((op = CpuTransIndexOf(fn, kCpuAluEvGvReg32, 8)) >= 0 ||
         (op = CpuTransIndexOf(fn, kCpuAluGvEvReg32, 8)) >= 0 ||
         (op = CpuTransIndexOf(fn, kCpuAluEvIvReg32, 8)) >= 0) &&
        kAluLazy[op]) ||
       (fn == OpAlueAXIv && i->osz == 4 && kAluLazy[i->sub & 7]) ||
       (fn == OpTestEvGv && i->mod == 3 && i->osz == 4) || (fn == OpTesteAXIv && i->osz == 4))
      return FLAGS_SET;
   if ((op = CpuTransIndexOf(fn, kCpuShiftReg32Imm, 8)) >= 4)
      return (i->imm & 0x1F) ? FLAGS_SET : FLAGS_KEPT;
   if (op == 0 || op == 1)
      return (i->imm & 0x1F) ? FLAGS_ROTATE : FLAGS_KEPT;
   if (fn == OpIncReg32 || fn == OpDecReg32)
      return FLAGS_INCDEC;
   if (pure && KeepsFlags(i))
      return FLAGS_KEPT;
   return FLAGS_READ;
}
