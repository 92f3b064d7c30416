// Host-register copies of the guest's general registers inside a translated block. The
// record stays the home of every register: a write to one goes to the record, and its
// copy is kept beside it, so that later reads within the block take the host register
// instead of a load that waits on the store before it. Where the block builder allows it
// (code that neither jumps nor calls), a whole write stays in the copy alone, which is
// then stale in the record until it is stored: before a call, before a jump that leaves
// the code emitted in sequence, and before any access to the register that its copy
// cannot serve. A copy is known only along the code emitted in sequence: every call
// forgets those a handler may change or the call clobbers, and code that other paths
// jump into starts from what holds on all of them (see CpuEForgetAll and the callers'
// saved states).
#include "monitor/cpu/CpuTransEmit.h"

namespace {

// The host register of each guest register's copy: rdi and r9-r11 (clobbered by calls)
// for EAX to EBX, rbp and r13-r15 (kept by calls) for ESP to EDI. rsi and r8 are left as
// scratch for the emitters, beside eax, ecx and edx.
constexpr uint8_t kCopyReg[8] = {7, 9, 10, 11, 5, 13, 14, 15};
constexpr uint8_t kKeptByCalls = 0xF0;

// The guest register whose bytes lie at `off` in the record, or -1.
int
GuestRegAt(size_t off)
{
   size_t base = offsetof(Cpu, regs);
   if (off < base || off >= base + sizeof(((Cpu *)nullptr)->regs))
      return -1;
   return (int)((off - base) / 4);
}

void
Plain(CpuEmit *e, std::initializer_list<uint8_t> opcode, uint8_t reg, size_t off)
{
   CpuEBytes(e, opcode);
   CpuE8(e, (uint8_t)(0x80 | ((reg & 7) << 3) | H_RBX));
   CpuE32(e, (uint32_t)off);
}

// `op reg, copy` with `opcode` taking the copy as its r/m operand.
void
WithCopy(CpuEmit *e, uint8_t opcode, uint8_t reg, int g)
{
   uint8_t h = kCopyReg[g];
   if (h >= 8)
      CpuE8(e, 0x41); // REX.B
   CpuEBytes(e, {opcode, (uint8_t)(0xC0 | ((reg & 7) << 3) | (h & 7))});
}

// `op reg8, copy8` or `op copy8, reg8` on the low bytes: REX makes the low byte of rdi
// and rbp addressable, and REX.B the ones of r9-r15.
void
WithCopy8(CpuEmit *e, std::initializer_list<uint8_t> opcode, uint8_t reg, int g)
{
   uint8_t h = kCopyReg[g];
   CpuE8(e, (uint8_t)(0x40 | (h >= 8 ? 1 : 0)));
   CpuEBytes(e, opcode);
   CpuE8(e, (uint8_t)(0xC0 | ((reg & 7) << 3) | (h & 7)));
}

// copy of g = reg (mov copy, reg).
void
SetCopy(CpuEmit *e, uint8_t reg, int g)
{
   WithCopy(e, 0x89, reg, g);
   e->copies |= (uint8_t)(1u << g);
}

// One-byte opcodes that only read their r/m operand into `reg` or the host flags: ADD,
// OR, ADC, SBB, AND, SUB, XOR, CMP (both ways), TEST, MOV.
bool
ReadsIntoReg(uint8_t op)
{
   switch (op) {
   case 0x03:
   case 0x0B:
   case 0x13:
   case 0x1B:
   case 0x23:
   case 0x2B:
   case 0x33:
   case 0x3B:
   case 0x39:
   case 0x85:
   case 0x8B:
      return true;
   default:
      return false;
   }
}

// Whether an instruction of `opcode` with `reg` in its ModRM reg field leaves its memory
// operand as it was. Anything not known here counts as a write.
bool
OnlyReads(std::initializer_list<uint8_t> opcode, uint8_t reg)
{
   const uint8_t *op = opcode.begin();
   if (opcode.size() == 1) {
      if (ReadsIntoReg(op[0]))
         return true;
      if (op[0] == 0x80 || op[0] == 0x81 || op[0] == 0x83)
         return reg == 7; // CMP
      if (op[0] == 0xF6 || op[0] == 0xF7)
         return reg == 0; // TEST
      return false;
   }
   if (opcode.size() == 2 && op[0] == 0x0F)
      return op[1] == 0xB6 || op[1] == 0xB7 || op[1] == 0xBE || op[1] == 0xBF;
   return false;
}

// mov [rbx + reg g], copy of g
void
StoreCopy(CpuEmit *e, int g)
{
   uint8_t h = kCopyReg[g];
   if (h >= 8)
      CpuE8(e, 0x44); // REX.R
   Plain(e, {0x89}, h, CpuRegOff(g));
}

} // namespace

void
CpuEWriteBack(CpuEmit *e, uint8_t mask)
{
   for (int g = 0; g < 8; g++)
      if (e->dirty & mask & (1u << g))
         StoreCopy(e, g);
}

void
CpuEFlush(CpuEmit *e, uint8_t mask)
{
   CpuEWriteBack(e, mask);
   e->dirty &= (uint8_t)~mask;
}

void
CpuEMem(CpuEmit *e, std::initializer_list<uint8_t> opcode, uint8_t reg, size_t off)
{
   int g = GuestRegAt(off);
   if (g < 0) {
      Plain(e, opcode, reg, off);
      return;
   }
   bool whole = off == CpuRegOff(g) && opcode.size() == 1 && reg <= H_EDX;
   uint8_t op = *opcode.begin();
   if (whole && ReadsIntoReg(op) && (e->copies & (1u << g))) {
      WithCopy(e, op, reg, g);
      return;
   }
   // The low byte, read zero-extended into reg: movzx reg, copy8.
   bool low = off == CpuRegOff(g) && reg <= H_EDX && (e->copies & (1u << g));
   if (low && opcode.size() == 2 && op == 0x0F && opcode.begin()[1] == 0xB6) {
      WithCopy8(e, {0x0F, 0xB6}, reg, g);
      return;
   }
   if (whole && op == 0x89 && e->defer) {
      SetCopy(e, reg, g); // the record's register is stale from here
      e->dirty |= (uint8_t)(1u << g);
      e->deferred++;
      return;
   }
   if (whole && op == 0x89)
      e->dirty &= (uint8_t) ~(1u << g); // stored whole here
   else
      CpuEFlush(e, (uint8_t)(1u << g)); // any other access sees the register whole
   Plain(e, opcode, reg, off);
   if (whole && op == 0x88 && (e->copies & (1u << g))) {
      WithCopy8(e, {0x88}, reg, g); // mov copy8, reg8: the copy keeps up with the byte
   } else if (whole && (op == 0x8B || op == 0x89)) {
      SetCopy(e, reg, g); // the value just loaded or stored
   } else if (!OnlyReads(opcode, reg)) {
      e->copies &= (uint8_t) ~(1u << g);
   }
}

void
CpuEForgetAll(CpuEmit *e)
{
   if (e->dirty)
      e->broken = true; // their values would be lost
   e->copies = 0;
   e->dirty = 0;
}

void
CpuEForgetClobbered(CpuEmit *e)
{
   if (e->dirty & ~kKeptByCalls)
      e->broken = true;
   e->copies &= kKeptByCalls;
   e->dirty &= kKeptByCalls;
}

void
CpuEReloadCopies(CpuEmit *e, uint8_t copies)
{
   for (int g = 0; g < 8; g++) {
      if (copies & (1u << g)) {
         uint8_t h = kCopyReg[g];
         // mov copy, [rbx + reg]
         CpuEBytes(e, {(uint8_t)(h >= 8 ? 0x44 : 0x40), 0x8B});
         CpuE8(e, (uint8_t)(0x80 | ((h & 7) << 3) | H_RBX));
         CpuE32(e, (uint32_t)CpuRegOff(g));
      }
   }
   if (e->dirty)
      e->broken = true; // a stale copy would be loaded over
   e->copies = copies;
   e->dirty = 0;
}
