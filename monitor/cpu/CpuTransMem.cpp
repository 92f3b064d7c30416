// Memory operand forms of translated blocks, with 32-bit addressing: LEA; MOV, MOVZX,
// MOVSX and CMOVcc into a register, MOV of a register or an immediate to memory (8, 16
// and 32 bits, the forms with a memory offset among them), ALU operations (ADC and SBB
// too) into a 32-bit register and into an 8-bit one, CMP and TEST, read-modify-write ALU
// operations, INC, DEC, NOT and NEG on an 8-bit or 32-bit operand; and PUSH and POP of a
// 32-bit register and PUSH of a 32-bit memory operand on a 32-bit stack; carried out in
// host code when the segment check passes (none for a segment flat when the block was
// made) and the TLB has the page for plain access;
// anything else (a fault, MMIO, a page crossing, a data breakpoint, a write to a page
// holding code) goes to the handler, which does the whole instruction. The fast way
// never writes to a page with code: the TLB gives no write pointer for one.
#include "monitor/cpu/CpuTransEmit.h"

namespace {

static_assert(offsetof(CpuTlbEntry, rtag) == 0 && offsetof(CpuTlbEntry, wtag) == 4 &&
                 offsetof(CpuTlbEntry, addend) == 16,
              "TLB entry layout the block code indexes");


} // namespace

void
CpuTransEmitEa32(CpuEmit *e, const CpuInsn *i)
{
   if (i->base != 0xFF) {
      CpuELoad(e, H_EAX, CpuRegOff(i->base));
      if (i->disp) {
         CpuE8(e, 0x05); // add eax, disp
         CpuE32(e, i->disp);
      }
   } else {
      CpuE8(e, 0xB8); // mov eax, disp
      CpuE32(e, i->disp);
   }
   if (i->index != 0xFF) {
      CpuELoad(e, H_ECX, CpuRegOff(i->index));
      if (i->scale)
         CpuEBytes(e, {0xC1, 0xE1, i->scale}); // shl ecx, scale
      CpuEBytes(e, {0x01, 0xC8});              // add eax, ecx
   }
}

void
CpuTransEmitJccSlow(CpuEmit *e, CpuSlowJumps *s, uint8_t cc)
{
   s->at[s->n++] = CpuERel32(e, {0x0F, (uint8_t)(0x80 | cc)});
}

void
CpuTransEmitStack32Check(CpuEmit *e, CpuSlowJumps *s)
{
   // A flat SS has SS.B = 1.
   if (e->flat & (1u << CPU_SS))
      return;
   CpuEMem(e, {0x80}, 7, offsetof(Cpu, stack32)); // cmp byte [stack32], 0
   CpuE8(e, 0);
   CpuTransEmitJccSlow(e, s, 0x4); // je slow
}

void
CpuTransEmitAccess(CpuEmit *e, CpuSlowJumps *s, int seg, bool wr, int size)
{
   if (e->flat & (1u << seg)) {
      // The offset is the linear address (an access that wraps at 4 GB crosses a page,
      // which the TLB check below refuses).
      CpuEBytes(e, {0x89, 0xC2}); // mov edx, eax
   } else {
      const size_t kind = offsetof(Cpu, access) + ((size_t)seg * 2 + wr) * sizeof(CpuSegAccess);
      CpuEMem(e, {0x3B}, H_EAX, kind + offsetof(CpuSegAccess, lo)); // cmp eax, [lo]
      CpuTransEmitJccSlow(e, s, 0x2);                               // jb slow
      CpuEBytes(e, {0x48, 0x8D, 0x50, (uint8_t)(size - 1)});        // lea rdx, [rax + size - 1]
      CpuEMem(e, {0x48, 0x3B}, H_EDX, kind + offsetof(CpuSegAccess, hi)); // cmp rdx, [hi]
      CpuTransEmitJccSlow(e, s, 0x7);                                     // ja slow
      CpuEBytes(e, {0x89, 0xC2});
      CpuEMem(e, {0x03}, H_EDX, CpuSegBaseOff(seg)); // mov edx, eax; add edx, [base]: linear
   }
   CpuETlbIndex(e);
   // The page of the access's last byte against the tag of its first byte's entry: an
   // access that runs into the next page (whose entry is the next one) never matches.
   if (size > 1)
      CpuEBytes(e, {0x8D, 0x42, (uint8_t)(size - 1)}); // lea eax, [rdx + size - 1]
   else
      CpuEBytes(e, {0x89, 0xD0}); // mov eax, edx
   CpuE8(e, 0x25);                // and eax, ~0xFFF
   CpuE32(e, ~0xFFFu);
   CpuEBytes(e, {0x3B, 0x84, 0x0B}); // cmp eax, [rbx + rcx + tlb + tag]
   CpuE32(e, (uint32_t)(e->tlb + (wr ? offsetof(CpuTlbEntry, wtag) : 0)));
   CpuTransEmitJccSlow(e, s, 0x5);         // jne slow
   CpuEBytes(e, {0x89, 0xD0});             // mov eax, edx: the linear address
   CpuEBytes(e, {0x48, 0x8B, 0x8C, 0x0B}); // mov rcx, [rbx + rcx + tlb + addend]
   CpuE32(e, (uint32_t)(e->tlb + offsetof(CpuTlbEntry, addend)));
}

namespace {

// The forms with a memory operand, by what they do with it.
enum MemForm : uint8_t {
   MF_NONE,
   MF_LOAD,   // a 32-bit register = the operand (zero- or sign-extended)
   MF_LOAD8,  // an 8-bit register = the byte
   MF_LOAD16, // a 16-bit register = the word
   MF_STORE,  // the operand = a register of its size
   MF_STOREI, // the operand = the immediate
   MF_ALU,    // a register op= the operand
   MF_CMP,    // CMP of the operand with a register or an immediate
   MF_TEST,   // TEST likewise
   MF_RMW,    // the operand op= a register or the immediate, INC, DEC, NOT or NEG
   MF_CMOV,   // a 32-bit register = the operand if the condition holds (read either way)
};

// What a read-modify-write does to its operand.
enum RmwOp : uint8_t { RMW_ALU, RMW_INC, RMW_DEC, RMW_NOT, RMW_NEG };

struct MemShape {
   MemForm form;
   uint8_t size;   // bytes accessed
   uint8_t ext[2]; // the host load: 8B, or 0F B6/B7/BE/BF
   bool imm;       // the other operand is the immediate (CMP, TEST, ALU)
   uint8_t rmw;    // RmwOp of MF_RMW
};

// The register operand of the forms with a memory offset in place of ModRM, which is
// the accumulator.
bool
IsMoffs(CpuOpFn fn)
{
   return fn == OpMovALOb || fn == OpMoveAXOv || fn == OpMovObAL || fn == OpMovOveAX;
}

// Read-modify-write forms: ADD, OR, AND, SUB, XOR with a register or an immediate, INC,
// DEC, NOT and NEG, with an 8-bit or a 32-bit operand.
MemShape
RmwShapeOf(const CpuInsn *i)
{
   CpuOpFn fn = i->fn;
   bool o32 = i->osz == 4;
   uint8_t w = (fn == OpAluEbGb || fn == OpAluEbIb || fn == OpIncEb || fn == OpDecEb ||
                fn == OpNotEb || fn == OpNegEb)
                  ? 1
                  : 4;
   if (w == 4 && !o32)
      return {MF_NONE, 0, {0, 0}, false, 0};
   if ((fn == OpAluEvGv || fn == OpAluEvIv || fn == OpAluEbGb || fn == OpAluEbIb) && i->sub != 7 &&
       CpuTransAluKind(i->sub))
      return {MF_RMW, w, {0, 0}, fn == OpAluEvIv || fn == OpAluEbIb, RMW_ALU};
   if (fn == OpIncEv || fn == OpIncEb)
      return {MF_RMW, w, {0, 0}, false, RMW_INC};
   if (fn == OpDecEv || fn == OpDecEb)
      return {MF_RMW, w, {0, 0}, false, RMW_DEC};
   if (fn == OpNotEv || fn == OpNotEb)
      return {MF_RMW, w, {0, 0}, false, RMW_NOT};
   if (fn == OpNegEv || fn == OpNegEb)
      return {MF_RMW, w, {0, 0}, false, RMW_NEG};
   return {MF_NONE, 0, {0, 0}, false, 0};
}

MemShape
ShapeOf(const CpuInsn *i)
{
   CpuOpFn fn = i->fn;
   if ((i->mod == 3 && !IsMoffs(fn)) || i->asz != 4)
      return {MF_NONE, 0, {0, 0}, false, 0};
   bool o32 = i->osz == 4;
   uint8_t osz = o32 ? 4 : 2;
   if (fn == OpMovGvEvMem32 || (fn == OpMoveAXOv && o32))
      return {MF_LOAD, 4, {0x8B, 0}, false, 0};
   if (fn == OpMovEvGvMem32 || fn == OpMovEvGv || fn == OpMovOveAX)
      return {MF_STORE, osz, {0, 0}, false, 0};
   if (fn == OpMovGbEb || fn == OpMovALOb)
      return {MF_LOAD8, 1, {0x0F, 0xB6}, false, 0};
   if (fn == OpMovGvEv || fn == OpMoveAXOv)
      return {MF_LOAD16, 2, {0x0F, 0xB7}, false, 0};
   if (fn == OpMovEbGb || fn == OpMovObAL)
      return {MF_STORE, 1, {0, 0}, false, 0};
   if (fn == OpMovEvIv)
      return {MF_STOREI, osz, {0, 0}, true, 0};
   if (fn == OpMovEbIb)
      return {MF_STOREI, 1, {0, 0}, true, 0};
   if (o32 && fn == OpMovzxGvEb)
      return {MF_LOAD, 1, {0x0F, 0xB6}, false, 0};
   if (o32 && fn == OpMovzxGvEw)
      return {MF_LOAD, 2, {0x0F, 0xB7}, false, 0};
   if (o32 && fn == OpMovsxGvEb)
      return {MF_LOAD, 1, {0x0F, 0xBE}, false, 0};
   if (o32 && fn == OpMovsxGvEw)
      return {MF_LOAD, 2, {0x0F, 0xBF}, false, 0};
   if (o32 && fn == OpAluGvEv)
      return {MF_ALU, 4, {0x8B, 0}, false, 0};
   if (o32 && fn == OpCmov)
      return {MF_CMOV, 4, {0x8B, 0}, false, 0};
   if (fn == OpAluGbEb && CpuTransAluKind(i->sub))
      return {MF_ALU, 1, {0x0F, 0xB6}, false, 0};
   if (o32 && (fn == OpAluEvGv || fn == OpAluEvIv) && i->sub == 7)
      return {MF_CMP, 4, {0x8B, 0}, fn == OpAluEvIv, 0};
   if ((fn == OpAluEbGb || fn == OpAluEbIb) && i->sub == 7)
      return {MF_CMP, 1, {0x0F, 0xB6}, fn == OpAluEbIb, 0};
   if (o32 && (fn == OpTestEvGv || fn == OpTestEvIv))
      return {MF_TEST, 4, {0x8B, 0}, fn == OpTestEvIv, 0};
   if (fn == OpTestEbGb || fn == OpTestEbIb)
      return {MF_TEST, 1, {0x0F, 0xB6}, fn == OpTestEbIb, 0};
   return RmwShapeOf(i);
}

// The offset of the register operand of `size` bytes in the record.
size_t
RegOff(int r, int size)
{
   return size == 1 ? CpuReg8Off(r) : CpuRegOff(r);
}

// eax = [rcx + rax], as the shape loads it.
void
EmitHostLoad(CpuEmit *e, const MemShape &m)
{
   if (m.ext[0] == 0x8B)
      CpuEBytes(e, {0x8B, 0x04, 0x01});
   else
      CpuEBytes(e, {m.ext[0], m.ext[1], 0x04, 0x01});
}

// ecx = the other operand of `size` bytes: the immediate or register `reg`.
void
EmitOther(CpuEmit *e, const CpuInsn *i, const MemShape &m, int reg)
{
   if (m.imm) {
      CpuE8(e, 0xB9); // mov ecx, imm
      CpuE32(e, i->imm & CpuMask(m.size));
   } else if (m.size == 1) {
      CpuEMem(e, {0x0F, 0xB6}, H_ECX, CpuReg8Off(reg)); // movzx ecx, byte [reg8]
   } else {
      CpuELoad(e, H_ECX, CpuRegOff(reg));
   }
}

// With eax = the loaded operand: what the form does with it. What an 8-bit form leaves
// known of the lazy flags is for host flags only (op8), as for the register forms.
void
EmitUse(CpuEmit *e, const CpuInsn *i, const MemShape &m, int reg, CpuTransFlags *flags)
{
   switch (m.form) {
   case MF_LOAD:
      CpuEStore(e, H_EAX, CpuRegOff(reg));
      break;
   case MF_LOAD8:
      CpuEMem(e, {0x88}, H_EAX, CpuReg8Off(reg)); // mov [reg8], al
      break;
   case MF_LOAD16:
      CpuEMem(e, {0x66, 0x89}, H_EAX, CpuRegOff(reg)); // mov [reg16], ax
      break;
   case MF_ALU:
      CpuEBytes(e, {0x89, 0xC1}); // mov ecx, eax: the operand is b
      if (m.size == 4 && (i->sub == 2 || i->sub == 3)) {
         CpuELoad(e, H_EAX, CpuRegOff(reg));
         CpuTransEmitCarryAluTail(e, i->sub, CpuRegOff(reg));
         *flags = {(uint8_t)(i->sub == 2 ? LF_ADC : LF_SBB), false};
      } else if (m.size == 4) {
         CpuELoad(e, H_EAX, CpuRegOff(reg));
         CpuTransEmitAluTail(e, i->sub, CpuRegOff(reg));
         *flags = {CpuTransAluKind(i->sub), false};
      } else {
         CpuEMem(e, {0x0F, 0xB6}, H_EAX, CpuReg8Off(reg)); // movzx eax, byte [reg8]
         CpuTransEmitAluSized(e, i->sub, 1, CpuReg8Off(reg));
         *flags = {0, false, CpuTransAluKind(i->sub)};
      }
      break;
   case MF_CMOV:
      CpuEBytes(e, {0x45, 0x85, 0xC0}); // test r8d, r8d: the condition
      {
         uint8_t *skip = CpuEJcc8(e, 0x74);
         CpuEStore(e, H_EAX, CpuRegOff(reg));
         CpuEHere(e, skip);
      }
      break;
   case MF_CMP:
   case MF_TEST:
      EmitOther(e, i, m, reg);
      if (m.size == 1) {
         if (m.form == MF_CMP)
            CpuTransEmitAluSized(e, 7, 1, 0);
         else
            CpuTransEmitTestSized(e, 1);
         *flags = {0, false, (uint8_t)(m.form == MF_CMP ? LF_SUB : LF_LOGIC)};
      } else if (m.form == MF_CMP) {
         CpuTransEmitAluTail(e, 7, 0);
         *flags = {LF_SUB, false};
      } else {
         CpuTransEmitTestTail(e);
         *flags = {LF_LOGIC, false};
      }
      break;
   default:
      break;
   }
}

// Host loads and stores of `size` bytes at [rsi]: eax = the operand zero-extended, and
// the operand = dl, dx or edx.
void
EmitLoadRsi(CpuEmit *e, int size)
{
   if (size == 1)
      CpuEBytes(e, {0x0F, 0xB6, 0x06});
   else
      CpuEBytes(e, {0x8B, 0x06});
}
void
EmitStoreRsi(CpuEmit *e, int size)
{
   if (size == 1)
      CpuEBytes(e, {0x88, 0x16});
   else if (size == 2)
      CpuEBytes(e, {0x66, 0x89, 0x16});
   else
      CpuEBytes(e, {0x89, 0x16});
}

// A read-modify-write with the operand's host address in rsi, as the handlers leave it:
// ALU operations as CpuAluOp, INC and DEC with the kept CF (in r8d) and the masked
// result, NOT without flags, NEG as a subtraction from 0 with the masked result.
void
EmitRmw(CpuEmit *e, const CpuInsn *i, const MemShape &m, CpuTransFlags *flags)
{
   bool wide = m.size == 4;
   EmitLoadRsi(e, m.size);
   switch (m.rmw) {
   case RMW_ALU:
      EmitOther(e, i, m, i->reg);
      CpuTransEmitAluSized(e, i->sub, m.size, 0, true);
      if (wide)
         *flags = {CpuTransAluKind(i->sub), false};
      else
         *flags = {0, false, CpuTransAluKind(i->sub)};
      return;
   case RMW_INC:
   case RMW_DEC: {
      bool inc = m.rmw == RMW_INC;
      CpuEBytes(
         e, {0x89, 0xC2, 0x83, (uint8_t)(inc ? 0xC2 : 0xEA), 0x01}); // mov edx, eax; add/sub edx, 1
      if (!wide)
         CpuEBytes(e, {0x0F, 0xB6, 0xD2}); // movzx edx, dl
      EmitStoreRsi(e, m.size);
      CpuEStore(e, H_EAX, offsetof(Cpu, lf_a));
      CpuEStoreImm32(e, offsetof(Cpu, lf_b), 1);
      CpuEStore(e, H_EDX, offsetof(Cpu, lf_res));
      CpuEStoreLazy(e, inc ? LF_INC : LF_DEC, m.size);
      CpuEMem(e, {0x44, 0x88}, 0, offsetof(Cpu, lf_cin)); // mov [lf_cin], r8b
      *flags = {wide ? (uint8_t)(inc ? LF_INC : LF_DEC) : (uint8_t)0, false};
      return;
   }
   case RMW_NOT:
      CpuEBytes(e, {0x89, 0xC2, 0xF7, 0xD2}); // mov edx, eax; not edx
      EmitStoreRsi(e, m.size);
      return;
   default: // RMW_NEG
      CpuEBytes(e,
                {0x89, 0xC1, 0x31, 0xD2, 0x29, 0xCA}); // mov ecx, eax; xor edx, edx; sub edx, ecx
      if (!wide)
         CpuEBytes(e, {0x0F, 0xB6, 0xD2}); // movzx edx, dl
      EmitStoreRsi(e, m.size);
      CpuEStoreImm32(e, offsetof(Cpu, lf_a), 0);
      CpuEStore(e, H_ECX, offsetof(Cpu, lf_b));
      CpuEStore(e, H_EDX, offsetof(Cpu, lf_res));
      CpuEStoreLazy(e, LF_SUB, m.size);
      *flags = {wide ? (uint8_t)LF_SUB : (uint8_t)0, false};
      return;
   }
}

// The fast way of a form with a memory operand, up to where it meets the handler's way.
void
EmitFast(CpuEmit *e, const CpuInsn *i, const MemShape &m, CpuSlowJumps *slow, CpuTransFlags *flags)
{
   // The forms with a memory offset address it with the displacement alone and have
   // the accumulator as their register.
   CpuInsn a = *i;
   if (IsMoffs(i->fn)) {
      a.base = a.index = 0xFF;
      a.reg = CPU_EAX;
   }
   // INC and DEC keep CF, ADC and SBB add it in: taken before the access, in r8d.
   bool adc_sbb = m.form == MF_ALU && m.size == 4 && (i->sub == 2 || i->sub == 3);
   if ((m.form == MF_RMW && (m.rmw == RMW_INC || m.rmw == RMW_DEC)) || adc_sbb) {
      CpuTransEmitCarry(e, *flags);
      CpuEBytes(e, {0x41, 0x89, 0xC8}); // mov r8d, ecx: CF kept over the access
   } else if (m.form == MF_CMOV) {
      // The condition first: what CpuCond does to the lazy flags, the handler on the
      // slow way does again to the same effect.
      CpuTransEmitCond(e, i->sub & 15, flags);
      CpuEBytes(e, {0x41, 0x89, 0xC8}); // mov r8d, ecx
   }
   CpuTransEmitEa32(e, &a);
   bool wr = m.form == MF_STORE || m.form == MF_STOREI || m.form == MF_RMW;
   CpuTransEmitAccess(e, slow, a.seg, wr, m.size);
   static const uint8_t kStore[5][2] = {{0, 0}, {0x88, 0}, {0x66, 0x89}, {0, 0}, {0x89, 0}};
   const uint8_t *st = kStore[m.size];
   switch (m.form) {
   case MF_STORE:
      CpuEMem(e, {0x8B}, H_EDX, RegOff(a.reg, m.size)); // mov edx, [reg]: its low part is stored
      if (st[1])
         CpuEBytes(e, {st[0], st[1], 0x14, 0x01}); // mov [rcx + rax], dx
      else
         CpuEBytes(e, {st[0], 0x14, 0x01}); // mov [rcx + rax], dl or edx
      break;
   case MF_STOREI:
      if (m.size == 4) {
         CpuEBytes(e, {0xC7, 0x04, 0x01}); // mov dword [rcx + rax], imm32
         CpuE32(e, i->imm);
      } else if (m.size == 2) {
         CpuEBytes(e, {0x66, 0xC7, 0x04, 0x01, (uint8_t)i->imm, (uint8_t)(i->imm >> 8)});
      } else {
         CpuEBytes(e, {0xC6, 0x04, 0x01, (uint8_t)i->imm});
      }
      break;
   case MF_RMW:
      CpuEBytes(e, {0x48, 0x8D, 0x34, 0x01}); // lea rsi, [rcx + rax]
      EmitRmw(e, i, m, flags);
      break;
   default:
      EmitHostLoad(e, m);
      EmitUse(e, i, m, a.reg, flags);
      break;
   }
}

// PUSH and POP of a 32-bit register on a 32-bit stack.
void
EmitPushPop(CpuEmit *e, const CpuInsn *i, bool push, CpuSlowJumps *slow)
{
   CpuTransEmitStack32Check(e, slow);
   CpuELoad(e, H_EAX, CpuRegOff(CPU_ESP));
   if (push)
      CpuEBytes(e, {0x83, 0xE8, 0x04}); // sub eax, 4
   CpuTransEmitAccess(e, slow, CPU_SS, push, 4);
   if (push) {
      CpuELoad(e, H_EDX, CpuRegOff(i->sub));
      CpuEBytes(e, {0x89, 0x14, 0x01});          // mov [rcx + rax], edx
      CpuEMem(e, {0x83}, 5, CpuRegOff(CPU_ESP)); // sub dword [esp], 4
      CpuE8(e, 4);
   } else {
      CpuEBytes(e, {0x8B, 0x04, 0x01});          // mov eax, [rcx + rax]
      CpuEMem(e, {0x83}, 0, CpuRegOff(CPU_ESP)); // add dword [esp], 4
      CpuE8(e, 4);
      CpuEStore(e, H_EAX, CpuRegOff(i->sub)); // POP ESP leaves the value read
   }
}

// PUSH of a 32-bit memory operand on a 32-bit stack: the operand is read first, at the
// address that ESP forms before the push.
void
EmitPushMem(CpuEmit *e, const CpuInsn *i, CpuSlowJumps *slow)
{
   CpuTransEmitStack32Check(e, slow);
   CpuTransEmitEa32(e, i);
   CpuTransEmitAccess(e, slow, i->seg, false, 4);
   CpuEBytes(e, {0x44, 0x8B, 0x04, 0x01}); // mov r8d, [rcx + rax]
   CpuELoad(e, H_EAX, CpuRegOff(CPU_ESP));
   CpuEBytes(e, {0x83, 0xE8, 0x04}); // sub eax, 4
   CpuTransEmitAccess(e, slow, CPU_SS, true, 4);
   CpuEBytes(e, {0x44, 0x89, 0x04, 0x01});    // mov [rcx + rax], r8d
   CpuEMem(e, {0x83}, 5, CpuRegOff(CPU_ESP)); // sub dword [esp], 4
   CpuE8(e, 4);
}

} // namespace

void
CpuTransEmitAluSized(CpuEmit *e, int op, int size, size_t dst_off, bool to_rsi)
{
   static const uint8_t kHost[8] = {0x01, 0x09, 0, 0, 0x21, 0x29, 0x31, 0x29};
   CpuEBytes(e, {0x89, 0xC2, kHost[op & 7], 0xCA}); // mov edx, eax; op edx, ecx
   if (op != 7) {
      if (to_rsi)
         EmitStoreRsi(e, size);
      else if (size == 1)
         CpuEMem(e, {0x88}, H_EDX, dst_off); // mov [dst], dl
      else
         CpuEStore(e, H_EDX, dst_off);
   }
   CpuEStore(e, H_EAX, offsetof(Cpu, lf_a));
   CpuEStore(e, H_ECX, offsetof(Cpu, lf_b));
   CpuEStore(e, H_EDX, offsetof(Cpu, lf_res));
   CpuEStoreLazy(e, CpuTransAluKind(op), (uint8_t)size);
}

void
CpuTransEmitTestSized(CpuEmit *e, int size)
{
   CpuEBytes(e, {0x21, 0xC8}); // and eax, ecx
   CpuEStore(e, H_EAX, offsetof(Cpu, lf_res));
   CpuEStoreImm32(e, offsetof(Cpu, lf_a), 0);
   CpuEStoreImm32(e, offsetof(Cpu, lf_b), 0);
   CpuEStoreLazy(e, LF_LOGIC, (uint8_t)size);
}

void
CpuTransEmitSlowCall(CpuEmit *e, const CpuSlowJumps &slow, const CpuInsn *i, const CpuInsn *run,
                     uint32_t eip, uint32_t next, uint32_t pending)
{
   for (int k = 0; k < slow.n; k++)
      CpuEPatch(slow.at[k], e->p);
   if (pending)
      CpuEAddRetired(e, pending);
   CpuTransEmitCall(e, i, run, eip, next);
   CpuEAddRetired(e, 1);
}

bool
CpuTransMemory(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next,
               uint32_t pending, uint32_t gidx, uint32_t gen, CpuTransFlags *flags)
{
   CpuOpFn fn = i->fn;
   if (fn == OpLea && i->asz == 4 && i->osz == 4) {
      CpuTransEmitEa32(e, i);
      CpuEStore(e, H_EAX, CpuRegOff(i->reg));
      return true;
   }
   bool push = fn == OpPushReg32, pop = fn == OpPopReg32;
   bool push_mem = fn == OpPushEv && i->mod != 3 && i->osz == 4 && i->asz == 4;
   MemShape m = ShapeOf(i);
   if (m.form == MF_NONE && !push && !pop && !push_mem)
      return false;
   CpuSlowJumps slow{{}, 0};
   if (m.form != MF_NONE)
      EmitFast(e, i, m, &slow, flags);
   else if (push_mem)
      EmitPushMem(e, i, &slow);
   else
      EmitPushPop(e, i, push, &slow);
   // The handler, which leaves the lazy flags as the way above does.
   uint8_t *done = CpuEColdBegin(e);
   for (int k = 0; k < slow.n; k++)
      CpuEPatch(slow.at[k], e->p);
   CpuTransEmitHandlerWay(e, i, run, eip, next, pending, gidx, gen);
   CpuEColdEnd(e, done);
   return true;
}

void
CpuTransEmitHandlerWay(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip,
                       uint32_t next, uint32_t pending, uint32_t gidx, uint32_t gen)
{
   // The count exact for the handler and its fault path; after the checks it takes back
   // what the way in host code leaves for later, so both ways meet with the same. So do
   // the copies of guest registers: those the way in host code ends with (emitted just
   // before this) are loaded again after the handler.
   uint8_t copies = e->copies;
   CpuTransEmitSlowCall(e, CpuSlowJumps{{}, 0}, i, run, eip, next, pending);
   CpuTransEmitChecks(e, next, gidx, gen);
   CpuEMem(e, {0x48, 0x83}, 0, offsetof(Cpu, retired)); // add qword [retired], -(pending+1)
   CpuE8(e, (uint8_t)(-(int8_t)(pending + 1)));
   CpuEReloadCopies(e, copies);
}
