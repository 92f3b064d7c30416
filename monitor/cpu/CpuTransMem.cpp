// Memory operand forms of translated blocks, with 32-bit addressing: LEA; MOV, MOVZX and
// MOVSX into a register, MOV to memory, ALU operations into a 32-bit register, CMP and
// TEST; and PUSH and POP of a 32-bit register on a 32-bit stack; carried out in host
// code when the segment check passes and the TLB has the page for plain access;
// anything else (a fault, MMIO, a page crossing, a data breakpoint, a write to a page
// holding code) goes to the handler, which does the whole instruction. The fast way
// never writes to a page with code: the TLB gives no write pointer for one.
#include "monitor/cpu/CpuTransEmit.h"

namespace {

static_assert(offsetof(CpuTlbEntry, rtag) == 0 && offsetof(CpuTlbEntry, wtag) == 4 &&
                 offsetof(CpuTlbEntry, host) == 16,
              "TLB entry layout the block code indexes");


// eax = the offset of a memory operand with 32-bit addressing.
void
EmitEa32(CpuEmit *e, const CpuInsn *i)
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

// With the offset in eax: the segment check of an access of `size` bytes (to `slow`
// when it would fault), then the TLB entry of the linear address for reading or
// writing; leaves the page offset in eax and the host page in rcx. Jumps to `slow` are collected in `slow`.
struct SlowJumps {
   uint8_t *at[8];
   int n;
};
void
EmitJccSlow(CpuEmit *e, SlowJumps *s, uint8_t cc)
{
   s->at[s->n++] = CpuERel32(e, {0x0F, (uint8_t)(0x80 | cc)});
}
void
EmitAccess(CpuEmit *e, SlowJumps *s, int seg, bool wr, int size)
{
   const size_t kind = offsetof(Cpu, access) + ((size_t)seg * 2 + wr) * sizeof(CpuSegAccess);
   CpuEMem(e, {0x3B}, H_EAX, kind + offsetof(CpuSegAccess, lo));       // cmp eax, [lo]
   EmitJccSlow(e, s, 0x2);                                             // jb slow
   CpuEBytes(e, {0x48, 0x8D, 0x50, (uint8_t)(size - 1)});              // lea rdx, [rax + size - 1]
   CpuEMem(e, {0x48, 0x3B}, H_EDX, kind + offsetof(CpuSegAccess, hi)); // cmp rdx, [hi]
   EmitJccSlow(e, s, 0x7);                                             // ja slow
   CpuEBytes(e, {0x89, 0xC2});
   CpuEMem(e, {0x03}, H_EDX, CpuSegBaseOff(seg)); // mov edx, eax; add edx, [base]: linear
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
   CpuE32(e, (uint32_t)(offsetof(Cpu, tlb) + (wr ? offsetof(CpuTlbEntry, wtag) : 0)));
   EmitJccSlow(e, s, 0x5);           // jne slow
   CpuEBytes(e, {0x89, 0xD0, 0x25}); // mov eax, edx; and eax, 0xFFF
   CpuE32(e, 0xFFF);
   CpuEBytes(e, {0x48, 0x8B, 0x8C, 0x0B}); // mov rcx, [rbx + rcx + tlb + host]
   CpuE32(e, (uint32_t)(offsetof(Cpu, tlb) + offsetof(CpuTlbEntry, host)));
}

} // namespace

namespace {

// The forms with a memory operand, by what they do with it.
enum MemForm : uint8_t {
   MF_NONE,
   MF_LOAD,   // a 32-bit register = the operand (zero- or sign-extended)
   MF_LOAD8,  // an 8-bit register = the byte
   MF_STORE,  // the operand = a 32-bit register
   MF_STORE8, // the byte = an 8-bit register
   MF_ALU,    // a 32-bit register op= the operand
   MF_CMP,    // CMP of the operand with a register or an immediate
   MF_TEST,   // TEST likewise
};

struct MemShape {
   MemForm form;
   uint8_t size;   // bytes accessed
   uint8_t ext[2]; // the host load: 8B, or 0F B6/B7/BE/BF
   bool imm;       // the other operand is the immediate (CMP, TEST)
};

MemShape
ShapeOf(const CpuInsn *i)
{
   CpuOpFn fn = i->fn;
   if (i->mod == 3 || i->asz != 4)
      return {MF_NONE, 0, {0, 0}, false};
   bool o32 = i->osz == 4;
   if (fn == OpMovGvEvMem32)
      return {MF_LOAD, 4, {0x8B, 0}, false};
   if (fn == OpMovEvGvMem32)
      return {MF_STORE, 4, {0, 0}, false};
   if (fn == OpMovGbEb)
      return {MF_LOAD8, 1, {0x0F, 0xB6}, false};
   if (fn == OpMovEbGb)
      return {MF_STORE8, 1, {0, 0}, false};
   if (o32 && fn == OpMovzxGvEb)
      return {MF_LOAD, 1, {0x0F, 0xB6}, false};
   if (o32 && fn == OpMovzxGvEw)
      return {MF_LOAD, 2, {0x0F, 0xB7}, false};
   if (o32 && fn == OpMovsxGvEb)
      return {MF_LOAD, 1, {0x0F, 0xBE}, false};
   if (o32 && fn == OpMovsxGvEw)
      return {MF_LOAD, 2, {0x0F, 0xBF}, false};
   if (o32 && fn == OpAluGvEv && CpuTransAluKind(i->sub))
      return {MF_ALU, 4, {0x8B, 0}, false};
   if (o32 && (fn == OpAluEvGv || fn == OpAluEvIv) && i->sub == 7)
      return {MF_CMP, 4, {0x8B, 0}, fn == OpAluEvIv};
   if (o32 && (fn == OpTestEvGv || fn == OpTestEvIv))
      return {MF_TEST, 4, {0x8B, 0}, fn == OpTestEvIv};
   return {MF_NONE, 0, {0, 0}, false};
}

// Where an 8-bit register lives in the record: AL..BL are the low bytes of EAX..EBX,
// AH..BH the second bytes.
size_t
Reg8Off(int r)
{
   return r < 4 ? CpuRegOff(r) : CpuRegOff(r - 4) + 1;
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

// With eax = the loaded operand: what the form does with it.
void
EmitUse(CpuEmit *e, const CpuInsn *i, const MemShape &m, CpuTransFlags *flags)
{
   switch (m.form) {
   case MF_LOAD:
      CpuEStore(e, H_EAX, CpuRegOff(i->reg));
      break;
   case MF_LOAD8:
      CpuEMem(e, {0x88}, H_EAX, Reg8Off(i->reg)); // mov [reg8], al
      break;
   case MF_ALU:
      CpuEBytes(e, {0x89, 0xC1}); // mov ecx, eax: the operand is b
      CpuELoad(e, H_EAX, CpuRegOff(i->reg));
      CpuTransEmitAluTail(e, i->sub, CpuRegOff(i->reg));
      *flags = {CpuTransAluKind(i->sub), false};
      break;
   case MF_CMP:
   case MF_TEST:
      if (m.imm) {
         CpuE8(e, 0xB9); // mov ecx, imm
         CpuE32(e, i->imm);
      } else {
         CpuELoad(e, H_ECX, CpuRegOff(i->reg));
      }
      if (m.form == MF_CMP) {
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

} // namespace

bool
CpuTransMemory(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next,
               uint32_t pending, uint32_t gidx, uint32_t gen, CpuTransFlags *flags)
{
   CpuOpFn fn = i->fn;
   if (fn == OpLea && i->asz == 4 && i->osz == 4) {
      EmitEa32(e, i);
      CpuEStore(e, H_EAX, CpuRegOff(i->reg));
      return true;
   }
   bool push = fn == OpPushReg32, pop = fn == OpPopReg32;
   MemShape m = ShapeOf(i);
   if (m.form == MF_NONE && !push && !pop)
      return false;
   SlowJumps slow{{}, 0};
   if (m.form == MF_STORE || m.form == MF_STORE8) {
      EmitEa32(e, i);
      EmitAccess(e, &slow, i->seg, true, m.size);
      if (m.form == MF_STORE) {
         CpuELoad(e, H_EDX, CpuRegOff(i->reg));
         CpuEBytes(e, {0x89, 0x14, 0x01}); // mov [rcx + rax], edx
      } else {
         CpuEMem(e, {0x0F, 0xB6}, H_EDX, Reg8Off(i->reg)); // movzx edx, byte [reg8]
         CpuEBytes(e, {0x88, 0x14, 0x01});                 // mov [rcx + rax], dl
      }
   } else if (m.form != MF_NONE) {
      EmitEa32(e, i);
      EmitAccess(e, &slow, i->seg, false, m.size);
      EmitHostLoad(e, m);
      EmitUse(e, i, m, flags);
   } else {
      // A 16-bit stack takes the handler, which wraps SP.
      CpuEMem(e, {0x80}, 7, offsetof(Cpu, stack32)); // cmp byte [stack32], 0
      CpuE8(e, 0);
      EmitJccSlow(e, &slow, 0x4);
      CpuELoad(e, H_EAX, CpuRegOff(CPU_ESP));
      if (push)
         CpuEBytes(e, {0x83, 0xE8, 0x04}); // sub eax, 4
      EmitAccess(e, &slow, CPU_SS, push, 4);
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
   uint8_t *done = CpuERel32(e, {0xE9}); // jmp done
   // The handler, which leaves the lazy flags as the way above does.
   for (int k = 0; k < slow.n; k++)
      CpuEPatch(slow.at[k], e->p);
   CpuTransEmitHandlerWay(e, i, run, eip, next, pending, gidx, gen);
   CpuEPatch(done, e->p);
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
   if (pending)
      CpuEAddRetired(e, pending);
   CpuTransEmitCall(e, i, run, eip, next);
   CpuEAddRetired(e, 1);
   CpuTransEmitChecks(e, next, gidx, gen);
   CpuEMem(e, {0x48, 0x83}, 0, offsetof(Cpu, retired)); // add qword [retired], -(pending+1)
   CpuE8(e, (uint8_t)(-(int8_t)(pending + 1)));
   CpuEReloadCopies(e, copies);
}
