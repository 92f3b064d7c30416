// Data movement: MOV forms, XCHG, LEA, PUSH/POP, flags transfer, far pointers, zero and
// sign extension, CMOV/SETcc, BSWAP, XLAT, ENTER/LEAVE.
#include "monitor/cpu/CpuOps.h"

// Carries out the data-movement instructions on operands the decoder has already placed in the
// CpuInsn. The run loop advances EIP before it calls a handler, so code here deals only with
// operands, the stack and flags. A fault raised while a handler runs lands in Cpu_Run, which can
// put back EIP and ESP but no other register. That is why accesses that may fault come first and
// general registers change last. The Reg32 and Mem32 handlers are shortcuts that index the
// register array directly and assume a 32-bit operand.
void
OpMovEbGb(Cpu *c, const CpuInsn *i)
{
   CpuWriteRm(c, i, 1, CpuReg8(c, i->reg));
}
void
OpMovEvGv(Cpu *c, const CpuInsn *i)
{
   CpuWriteRm(c, i, i->osz, c->regs[i->reg]);
}
void
OpMovGbEb(Cpu *c, const CpuInsn *i)
{
   CpuSetReg8(c, i->reg, CpuReadRm(c, i, 1));
}
void
OpMovGvEv(Cpu *c, const CpuInsn *i)
{
   CpuSetRegSz(c, i->reg, i->osz, CpuReadRm(c, i, i->osz));
}
void
OpMovEbIb(Cpu *c, const CpuInsn *i)
{
   CpuWriteRm(c, i, 1, i->imm);
}
void
OpMovEvIv(Cpu *c, const CpuInsn *i)
{
   CpuWriteRm(c, i, i->osz, i->imm);
}
void
OpMovRegIb(Cpu *c, const CpuInsn *i)
{
   CpuSetReg8(c, i->sub, i->imm);
}
void
OpMovRegIv(Cpu *c, const CpuInsn *i)
{
   CpuSetRegSz(c, i->sub, i->osz, i->imm);
}
void
OpMovALOb(Cpu *c, const CpuInsn *i)
{
   // This form has no base or index register: the displacement alone is the offset.
   CpuSetReg8(c, 0, CpuRead(c, i->seg, i->disp, 1));
}
void
OpMoveAXOv(Cpu *c, const CpuInsn *i)
{
   CpuSetRegSz(c, 0, i->osz, CpuRead(c, i->seg, i->disp, i->osz));
}
void
OpMovObAL(Cpu *c, const CpuInsn *i)
{
   CpuWrite(c, i->seg, i->disp, 1, c->regs[0]);
}
void
OpMovOveAX(Cpu *c, const CpuInsn *i)
{
   CpuWrite(c, i->seg, i->disp, i->osz, c->regs[0]);
}

namespace {

// Effective address of a 32-bit addressing form.
inline uint32_t
Ea32(const Cpu *c, const CpuInsn *i)
{
   // The value 0xFF marks an absent base or index. The sum wraps at 32 bits with no 16-bit mask,
   // so 16-bit addressing must not come here. With disp 8, base 0x1000, index 4 and scale 2 the
   // result is 0x1000 + 0x10 + 8 = 0x1018.
   uint32_t a = i->disp;
   if (i->base != 0xFF)
      a += c->regs[i->base];
   if (i->index != 0xFF)
      a += c->regs[i->index] << i->scale;
   return a;
}

} // namespace

// Valid only when r/m names a register and the operand is 32 bits wide, since neither mod nor osz
// is tested here.
void
OpMovEvGvReg32(Cpu *c, const CpuInsn *i)
{
   c->regs[i->rm] = c->regs[i->reg];
}
void
OpMovGvEvReg32(Cpu *c, const CpuInsn *i)
{
   c->regs[i->reg] = c->regs[i->rm];
}
void
OpMovEvGvMem32(Cpu *c, const CpuInsn *i)
{
   CpuWrite(c, i->seg, Ea32(c, i), 4, c->regs[i->reg]);
}
void
OpMovGvEvMem32(Cpu *c, const CpuInsn *i)
{
   c->regs[i->reg] = CpuRead(c, i->seg, Ea32(c, i), 4);
}

// The stack's size is not part of the decoded instruction: a 16-bit stack takes the
// general path.
void
OpPushReg32(Cpu *c, const CpuInsn *i)
{
   if (!c->stack32) {
      OpPushReg(c, i);
      return;
   }
   // ESP is updated only after the store, so PUSH ESP saves the old value: from ESP 0x1000, the
   // dword 0x1000 goes to 0xFFC.
   uint32_t sp = c->regs[CPU_ESP] - 4;
   CpuWrite(c, CPU_SS, sp, 4, c->regs[i->sub]);
   c->regs[CPU_ESP] = sp;
}
void
OpPopReg32(Cpu *c, const CpuInsn *i)
{
   if (!c->stack32) {
      OpPopReg(c, i);
      return;
   }
   uint32_t sp = c->regs[CPU_ESP];
   uint32_t v = CpuRead(c, CPU_SS, sp, 4);
   c->regs[CPU_ESP] = sp + 4;
   c->regs[i->sub] = v; // POP ESP leaves the value read
}

void
OpMovEwSw(Cpu *c, const CpuInsn *i)
{
   // The reg field can encode 6 and 7, which name no segment register.
   if (i->reg > CPU_GS)
      CpuUD(c);
   uint16_t sel = c->seg[i->reg].sel;
   // A register destination takes the selector zero-extended with a 32-bit operand size.
   if (i->mod == 3)
      CpuSetRegSz(c, i->rm, i->osz, sel);
   else
      CpuWrite(c, i->seg, CpuEa(c, i), 2, sel);
}

void
OpMovSwEw(Cpu *c, const CpuInsn *i)
{
   // CS is refused as well, because MOV cannot load it; only a control transfer may.
   if (i->reg > CPU_GS || i->reg == CPU_CS)
      CpuUD(c);
   CpuLoadSeg(c, i->reg, (uint16_t)CpuReadRm(c, i, 2));
   // A load of SS holds interrupts off for one instruction, so the guest can load ESP next without
   // an interrupt using a half-changed stack. EV_SHADOW makes the event word nonzero, which brings
   // the run loop to the code that ends the shadow.
   if (i->reg == CPU_SS) {
      c->int_shadow = 1;
      c->events |= EV_SHADOW;
   }
}

// Only the offset is computed: memory is not read and the segment plays no part.
void
OpLea(Cpu *c, const CpuInsn *i)
{
   CpuSetRegSz(c, i->reg, i->osz, CpuEa(c, i));
}

void
OpXchgEbGb(Cpu *c, const CpuInsn *i)
{
   // The memory operand is written before the register changes, so a fault on that write leaves
   // the register as it was and the instruction can restart.
   uint32_t a = CpuReadRm(c, i, 1);
   CpuWriteRm(c, i, 1, CpuReg8(c, i->reg));
   CpuSetReg8(c, i->reg, a);
}

void
OpXchgEvGv(Cpu *c, const CpuInsn *i)
{
   uint32_t a = CpuReadRm(c, i, i->osz);
   CpuWriteRm(c, i, i->osz, c->regs[i->reg]);
   CpuSetRegSz(c, i->reg, i->osz, a);
}

void
OpXchgReg(Cpu *c, const CpuInsn *i)
{
   int r = i->sub;
   // Exchanging register 0 with itself changes nothing; this is the one-byte NOP encoding.
   if (r == 0)
      return;
   uint32_t a = CpuRegSz(c, r, i->osz);
   CpuSetRegSz(c, r, i->osz, c->regs[0]);
   CpuSetRegSz(c, 0, i->osz, a);
}

void
OpPushReg(Cpu *c, const CpuInsn *i)
{
   CpuPush(c, i->osz, c->regs[i->sub]);
}
void
OpPopReg(Cpu *c, const CpuInsn *i)
{
   // The pop finishes before the register is set, so POP ESP ends with the popped value, not the
   // incremented pointer.
   uint32_t v = CpuPop(c, i->osz);
   CpuSetRegSz(c, i->sub, i->osz, v);
}
void
OpPushImm(Cpu *c, const CpuInsn *i)
{
   CpuPush(c, i->osz, i->imm);
}
void
OpPushEv(Cpu *c, const CpuInsn *i)
{
   CpuPush(c, i->osz, CpuReadRm(c, i, i->osz));
}

void
OpPopEv(Cpu *c, const CpuInsn *i)
{
   // From ESP 0x1000, a 32-bit POP [ESP+4] reads at 0x1000, moves ESP to 0x1004 and stores at
   // 0x1008. If the store faults, Cpu_Run restores the old ESP.
   uint32_t sp = CpuSp(c);
   uint32_t v = CpuRead(c, CPU_SS, sp, i->osz);
   // The destination address is formed with ESP already incremented.
   CpuSetSp(c, sp + i->osz);
   if (i->mod == 3) {
      CpuSetRegSz(c, i->rm, i->osz, v);
      return;
   }
   CpuWrite(c, i->seg, CpuEa(c, i), i->osz, v);
}

void
OpPushSeg(Cpu *c, const CpuInsn *i)
{
   uint32_t sel = c->seg[i->sub].sel;
   if (i->osz == 4) {
      // The P6 family writes only the low word of the 4-byte slot.
      uint32_t sp = (CpuSp(c) - 4) & (c->stack32 ? 0xFFFFFFFFu : 0xFFFF);
      // The whole 4-byte slot is checked although only 2 bytes are stored.
      CpuCheckOff(c, CPU_SS, sp, 4, true);
      CpuWrite(c, CPU_SS, sp, 2, sel);
      CpuSetSp(c, sp);
   } else {
      CpuPush(c, 2, sel);
   }
}

void
OpPopSeg(Cpu *c, const CpuInsn *i)
{
   // Peeking leaves ESP alone until the segment load has succeeded.
   uint32_t v = CpuPeek(c, 0, i->osz);
   // The increment follows the stack size in force before the load (POP SS may change it).
   uint8_t s32 = c->stack32;
   uint32_t sp = CpuSp(c) + i->osz;
   CpuLoadSeg(c, i->sub, (uint16_t)v);
   if (s32)
      c->regs[CPU_ESP] = sp;
   else
      c->regs[CPU_ESP] = (c->regs[CPU_ESP] & 0xFFFF0000u) | (sp & 0xFFFF);
   if (i->sub == CPU_SS) {
      c->int_shadow = 1;
      c->events |= EV_SHADOW;
   }
}

void
OpPusha(Cpu *c, const CpuInsn *i)
{
   int s = i->osz;
   uint32_t sp = CpuSp(c);
   uint32_t m = c->stack32 ? 0xFFFFFFFFu : 0xFFFF;
   // The lowest and highest slots are probed before anything is stored, so a fault leaves no
   // partly written frame. The frame is at most 32 bytes and can touch no more than two pages.
   // With 4-byte slots and ESP 0x1000, the probes are at 0xFE0 and 0xFFC.
   CpuProbeWrite(c, CPU_SS, (sp - 8 * s) & m, s);
   CpuProbeWrite(c, CPU_SS, (sp - s) & m, s);
   uint32_t esp = c->regs[CPU_ESP];
   for (int r = 0; r < 8; r++)
      CpuWrite(c, CPU_SS, (sp - (r + 1) * s) & m, s, r == CPU_ESP ? esp : c->regs[r]);
   CpuSetSp(c, sp - 8 * s);
}

void
OpPopa(Cpu *c, const CpuInsn *i)
{
   int s = i->osz;
   uint32_t v[8];
   // EDI lies lowest on the stack, hence the reversed index. Reading the slots into v first keeps
   // the registers intact if a later slot faults.
   for (int r = 0; r < 8; r++)
      v[7 - r] = CpuPeek(c, r * s, s);
   // The stored ESP is discarded; the stack pointer simply moves past the eight slots.
   for (int r = 0; r < 8; r++)
      if (r != CPU_ESP)
         CpuSetRegSz(c, r, s, v[r]);
   CpuSetSp(c, CpuSp(c) + 8 * s);
}

void
OpPushf(Cpu *c, const CpuInsn *i)
{
   if (CpuV86(c) && CpuIopl(c) < 3)
      CpuGP0(c);
   uint32_t f = CpuGetFlags(c) & ~(F_VM | F_RF);
   CpuPush(c, i->osz, f);
}

void
OpPopf(Cpu *c, const CpuInsn *i)
{
   if (CpuV86(c) && CpuIopl(c) < 3)
      CpuGP0(c);
   uint32_t v = CpuPeek(c, 0, i->osz);
   uint32_t mask = F_ARITH | F_TF | F_DF | F_NT;
   if (i->osz == 4)
      mask |= F_AC | F_ID;
   // IOPL can change only at privilege 0 or in real mode, and IF only when CPL is at most IOPL.
   // Otherwise the popped bits are ignored without a fault: at CPL 3 with IOPL 0, POPF leaves IF
   // as it was.
   if (!CpuPE(c) || c->cpl == 0)
      mask |= F_IOPL | F_IF;
   else if (c->cpl <= CpuIopl(c))
      mask |= F_IF;
   if (CpuV86(c))
      mask |= F_IF;
   if (i->osz == 2)
      mask &= 0xFFFF;
   CpuSetSp(c, CpuSp(c) + i->osz);
   bool was_if = c->eflags & F_IF;
   CpuWriteFlags(c, v, mask);
   (void)was_if;
}

void
OpSahf(Cpu *c, const CpuInsn *)
{
   // AH has no place for OF, so its current value is carried over.
   uint32_t ah = (c->regs[CPU_EAX] >> 8) & 0xFF;
   CpuSetArith(c, (CpuGetFlags(c) & F_OF) | (ah & (F_CF | F_PF | F_AF | F_ZF | F_SF)));
}

void
OpLahf(Cpu *c, const CpuInsn *)
{
   uint32_t f = CpuGetFlags(c);
   // Byte register 4 is AH. The mask keeps SF, ZF, AF, PF and CF, and bit 1 reads as one: flags
   // 0x246 give 0x46.
   CpuSetReg8(c, 4, (f & 0xD5) | 2);
}

void
OpLoadFarPtr(Cpu *c, const CpuInsn *i)
{
   uint32_t ea = CpuEa(c, i);
   uint32_t off = CpuRead(c, i->seg, ea, i->osz);
   // The selector follows the offset and wraps with the address size: a 16-bit offset at 0xFFFE
   // has its selector at 0.
   uint32_t ea2 = (ea + i->osz) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu);
   uint16_t sel = (uint16_t)CpuRead(c, i->seg, ea2, 2);
   CpuLoadSeg(c, i->sub, sel);
   CpuSetRegSz(c, i->reg, i->osz, off);
}

void
OpMovzxGvEb(Cpu *c, const CpuInsn *i)
{
   CpuSetRegSz(c, i->reg, i->osz, CpuReadRm(c, i, 1));
}
void
OpMovzxGvEw(Cpu *c, const CpuInsn *i)
{
   CpuSetRegSz(c, i->reg, i->osz, CpuReadRm(c, i, 2));
}
void
OpMovsxGvEb(Cpu *c, const CpuInsn *i)
{
   // Extension goes to 32 bits and the operand size then selects how much is kept: 0x80 becomes
   // 0xFFFFFF80, or 0xFF80 in a 16-bit register.
   CpuSetRegSz(c, i->reg, i->osz, (uint32_t)(int32_t)(int8_t)CpuReadRm(c, i, 1));
}
void
OpMovsxGvEw(Cpu *c, const CpuInsn *i)
{
   CpuSetRegSz(c, i->reg, i->osz, (uint32_t)(int32_t)(int16_t)CpuReadRm(c, i, 2));
}

void
OpCmov(Cpu *c, const CpuInsn *i)
{
   uint32_t v = CpuReadRm(c, i, i->osz); // the source is read (and may fault) either way
   if (CpuCond(c, i->sub))
      CpuSetRegSz(c, i->reg, i->osz, v);
}

void
OpSetcc(Cpu *c, const CpuInsn *i)
{
   CpuWriteRm(c, i, 1, CpuCond(c, i->sub) ? 1 : 0);
}

void
OpBswap(Cpu *c, const CpuInsn *i)
{
   uint32_t v = c->regs[i->sub];
   if (i->osz == 2)
      CpuSetRegSz(c, i->sub, 2, 0); // 16-bit form: the P6 family clears the word
   else
      c->regs[i->sub] = __builtin_bswap32(v);
}

void
OpXlat(Cpu *c, const CpuInsn *i)
{
   // AL is an unsigned index. With 16-bit addressing the sum wraps, so BX 0xFFF0 and AL 0x20 read
   // offset 0x10.
   uint32_t a = c->regs[CPU_EBX] + (c->regs[CPU_EAX] & 0xFF);
   if (i->asz == 2)
      a &= 0xFFFF;
   CpuSetReg8(c, 0, CpuRead(c, i->seg, a, 1));
}

void
OpEnter(Cpu *c, const CpuInsn *i)
{
   int s = i->osz;
   // The nesting level is taken modulo 32.
   uint32_t size = i->imm & 0xFFFF, level = i->imm2 & 0x1F;
   uint32_t m = c->stack32 ? 0xFFFFFFFFu : 0xFFFF;
   uint32_t sp = CpuSp(c);
   uint32_t bp = c->stack32 ? c->regs[CPU_EBP] : (c->regs[CPU_EBP] & 0xFFFF);
   sp = (sp - s) & m;
   CpuWrite(c, CPU_SS, sp, s, c->regs[CPU_EBP]);
   // The frame pointer is ESP after the push: over a 16-bit stack only SP moved, and the
   // upper half of ESP stays part of it.
   uint32_t frame = c->stack32 ? sp : ((c->regs[CPU_ESP] & 0xFFFF0000u) | sp);
   // Copies level - 1 frame pointers from the enclosing frame; the new frame pointer follows them.
   // Level 3 with 4-byte slots thus uses 16 bytes: saved EBP, two copies and the new pointer.
   for (uint32_t n = 1; n < level; n++) {
      bp = (bp - s) & m;
      uint32_t v = CpuRead(c, CPU_SS, bp, s);
      sp = (sp - s) & m;
      CpuWrite(c, CPU_SS, sp, s, v);
   }
   if (level > 0) {
      sp = (sp - s) & m;
      CpuWrite(c, CPU_SS, sp, s, frame);
   }
   sp = (sp - size) & m;
   // Touches the far end of the locals while EBP and ESP are still unchanged, so a fault there
   // restarts the whole instruction.
   if (size)
      CpuProbeWrite(c, CPU_SS, sp, 1);
   CpuSetRegSz(c, CPU_EBP, s, frame);
   CpuSetSp(c, sp);
}

void
OpLeave(Cpu *c, const CpuInsn *i)
{
   uint32_t bp = c->stack32 ? c->regs[CPU_EBP] : (c->regs[CPU_EBP] & 0xFFFF);
   // The saved EBP is read through the old one before either register changes.
   uint32_t v = CpuRead(c, CPU_SS, bp, i->osz);
   CpuSetSp(c, bp + i->osz);
   CpuSetRegSz(c, CPU_EBP, i->osz, v);
}

void
OpNop(Cpu *, const CpuInsn *)
{}
