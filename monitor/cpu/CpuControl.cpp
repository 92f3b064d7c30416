// Control transfer: near and far jumps, calls and returns (call gates, privilege changes,
// task gates), loops, software interrupts, IRET and BOUND.
#include "monitor/cpu/CpuCond.h"
#include "monitor/cpu/CpuOps.h"

namespace {

// Common end of near transfers: a 16-bit operand size wraps the target to 64 KB, then it is
// checked against the CS limit. EIP is written only after the check, so a #GP leaves it as it was.
void
NearJump(Cpu *c, uint32_t target, int osz)
{
   if (osz == 2)
      target &= 0xFFFF;
   if (target > c->seg[CPU_CS].limit)
      CpuGP0(c);
   c->eip = target;
}

// Far transfer to a code segment descriptor at the same privilege level.
void
ToCodeSameLevel(Cpu *c, uint16_t sel, uint32_t lo, uint32_t hi, uint32_t off)
{
   // Selector error codes drop the two RPL bits but keep the index and the table bit.
   uint32_t err = sel & ~3u;
   uint32_t type = (hi >> 8) & 0x1F, dpl = (hi >> 13) & 3, rpl = sel & 3;
   // Bit 4 marks a non-system descriptor and bit 3 code, so data segments and system descriptors
   // both fail here.
   if ((type & 0x18) != 0x18)
      CpuFault(c, CPU_GP, err);
   // Conforming code (bit 2) may be entered from the same or a less privileged level, and the RPL
   // does not matter. Other code needs DPL equal to CPL and an RPL no less privileged.
   if (type & 4) {
      if (dpl > c->cpl)
         CpuFault(c, CPU_GP, err);
   } else if (rpl > c->cpl || dpl != c->cpl)
      CpuFault(c, CPU_GP, err);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, err);
   // The descriptor is expanded into a temporary only to get its limit. This function checks and
   // changes nothing; callers load CS afterwards.
   CpuSegment tmp;
   CpuDescToSeg(&tmp, sel, lo, hi);
   if (off > tmp.limit)
      CpuGP0(c);
}

// System types that lead to a task switch: 5 is a task gate, 1 and 9 are available 16- and 32-bit
// TSSs. Busy TSSs (3 and 11) are not listed, so far jumps and calls to them end in #GP at the gate
// type test.
bool
GateIsTask(uint32_t type)
{
   return type == 5 || type == 1 || type == 9;
}

// Inter-level call through a call gate: new stack from the TSS, parameters copied.
void
CallGateInner(Cpu *c, uint16_t csel, uint32_t lo, uint32_t hi, uint32_t off, bool gate32,
              uint32_t params)
{
   uint32_t dpl = (hi >> 13) & 3;
   // Fetch the new stack from the TSS.
   uint32_t tss = c->seg[CPU_TR].base, tlim = c->seg[CPU_TR].limit;
   // TSS types 9 and 11 are 32-bit, 1 and 3 are 16-bit.
   bool tss32 = (c->seg[CPU_TR].rights & 0xF) >= 9;
   uint32_t nesp, nss;
   if (tss32) {
      // The stack slot for level `dpl` is a 4-byte ESP at 4 + 8 * dpl followed by a 2-byte SS. For
      // level 0 the last byte needed is 9, so the limit must be at least 9.
      if (8 * dpl + 4 + 3 + 2 > tlim)
         CpuFault(c, CPU_TS, c->seg[CPU_TR].sel & ~3u);
      nesp = CpuSysRead(c, tss + 4 + 8 * dpl, 4);
      nss = CpuSysRead(c, tss + 8 + 8 * dpl, 2);
   } else {
      if (4 * dpl + 2 + 3 > tlim)
         CpuFault(c, CPU_TS, c->seg[CPU_TR].sel & ~3u);
      nesp = CpuSysRead(c, tss + 2 + 4 * dpl, 2);
      nss = CpuSysRead(c, tss + 4 + 4 * dpl, 2);
   }
   uint32_t slo, shi;
   if ((nss & ~3u) == 0)
      CpuFault(c, CPU_TS, 0);
   if (!CpuReadDesc(c, (uint16_t)nss, &slo, &shi))
      CpuFault(c, CPU_TS, nss & ~3u);
   // The new stack's RPL and DPL must both equal the new privilege level. The type mask demands a
   // non-system data segment that is writable: bit 4 set, bit 3 clear, bit 1 set.
   if ((nss & 3) != dpl || ((shi >> 13) & 3) != dpl || (((shi >> 8) & 0x1A) != 0x12))
      CpuFault(c, CPU_TS, nss & ~3u);
   if (!(shi & 0x8000))
      CpuFault(c, CPU_SS_VEC, nss & ~3u);
   // Old stack and parameters.
   uint32_t old_ss = c->seg[CPU_SS].sel, old_esp = c->regs[CPU_ESP];
   int ps = gate32 ? 4 : 2;
   // `params` comes from a 5-bit field, so it is at most 31 and fits. The values must be read now,
   // while SS and ESP still describe the caller's stack.
   uint32_t pv[32];
   for (uint32_t k = 0; k < params; k++)
      pv[k] = CpuPeek(c, k * ps, ps);
   uint32_t old_cs = c->seg[CPU_CS].sel, old_eip = c->eip;
   // Kept so that the limit check below can put the caller's stack segment and privilege back
   // before faulting.
   CpuSegment save_ss = c->seg[CPU_SS];
   uint8_t save_s32 = c->stack32;
   uint32_t save_cpl = c->cpl;
   CpuSetCpl(c, dpl);
   CpuLoadSsDesc(c, (uint16_t)nss, slo, shi);
   c->regs[CPU_ESP] = c->stack32 ? nesp : ((c->regs[CPU_ESP] & 0xFFFF0000u) | (nesp & 0xFFFF));
   // Faults while pushing on the new stack are #SS with the new selector.
   uint32_t need = (4 + params) * ps;
   uint32_t sp = CpuSp(c) - need;
   if (!c->stack32)
      sp &= 0xFFFF;
   const CpuSegCheck *k = &c->chk[CPU_SS];
   if (sp < k->lo || (uint64_t)sp + need - 1 > k->hi) {
      c->seg[CPU_SS] = save_ss;
      c->stack32 = save_s32;
      CpuSetCpl(c, save_cpl);
      CpuSegRecheck(c, CPU_SS);
      CpuFault(c, CPU_SS_VEC, nss & ~3u);
   }
   CpuPush(c, ps, old_ss);
   CpuPush(c, ps, old_esp);
   // Pushed from the highest index down, so the parameters keep their order and pv[0] ends up next
   // to the return address.
   for (uint32_t n = params; n-- > 0;)
      CpuPush(c, ps, pv[n]);
   CpuPush(c, ps, old_cs);
   CpuPush(c, ps, old_eip);
   CpuLoadCsDesc(c, csel, lo, hi, dpl);
   c->eip = gate32 ? off : (off & 0xFFFF);
}

} // namespace

// Far JMP never changes the privilege level unless it switches tasks. In protected mode a selector
// may name code, which is entered directly, or a TSS, task gate or call gate.
void
CpuFarJump(Cpu *c, uint16_t sel, uint32_t off, int osz)
{
   if (!CpuPM(c)) {
      if (osz == 2)
         off &= 0xFFFF;
      CpuLoadSegReal(c, CPU_CS, sel);
      c->eip = off;
      return;
   }
   if ((sel & ~3) == 0)
      CpuGP0(c);
   uint32_t lo, hi, err = sel & ~3u;
   if (!CpuReadDesc(c, sel, &lo, &hi))
      CpuFault(c, CPU_GP, err);
   uint32_t type = (hi >> 8) & 0x1F, dpl = (hi >> 13) & 3, rpl = sel & 3;
   if (type & 0x10) {
      if (osz == 2)
         off &= 0xFFFF;
      ToCodeSameLevel(c, sel, lo, hi, off);
      CpuLoadCsDesc(c, sel, lo, hi, c->cpl);
      c->eip = off;
      return;
   }
   // A gate or TSS must be reachable from both CPL and RPL, so its DPL has to be at least the
   // larger of the two.
   if (dpl < c->cpl || dpl < rpl)
      CpuFault(c, CPU_GP, err);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, err);
   if (GateIsTask(type & 0xF) && !(type & 0x10)) {
      CpuTaskSwitch(c, sel, lo, hi, TS_JMP, false, 0);
      return;
   }
   // After the task types only call gates remain: type 4 is 16-bit and type 12 is 32-bit.
   if ((type & 7) != 4)
      CpuFault(c, CPU_GP, err);
   uint16_t csel = (uint16_t)(lo >> 16);
   // The gate supplies the destination and the instruction's own offset is ignored. The upper 16
   // bits exist only in a 32-bit gate.
   uint32_t goff = (lo & 0xFFFF) | ((type & 8) ? (hi & 0xFFFF0000u) : 0);
   if ((csel & ~3) == 0)
      CpuGP0(c);
   uint32_t clo, chi;
   if (!CpuReadDesc(c, csel, &clo, &chi))
      CpuFault(c, CPU_GP, csel & ~3u);
   uint32_t ctype = (chi >> 8) & 0x1F, cdpl = (chi >> 13) & 3;
   if ((ctype & 0x18) != 0x18)
      CpuFault(c, CPU_GP, csel & ~3u);
   // Unlike a call, a jump through a gate cannot raise privilege: non-conforming code must be at
   // exactly the current level.
   if ((ctype & 4) ? cdpl > c->cpl : cdpl != c->cpl)
      CpuFault(c, CPU_GP, csel & ~3u);
   if (!(chi & 0x8000))
      CpuFault(c, CPU_NP, csel & ~3u);
   CpuSegment tmp;
   CpuDescToSeg(&tmp, csel, clo, chi);
   if (goff > tmp.limit)
      CpuGP0(c);
   CpuLoadCsDesc(c, csel, clo, chi, c->cpl);
   c->eip = goff;
}

// Follows CpuFarJump's order of checks but saves CS and EIP as the return address, and a call gate
// may lead to a more privileged level, handled by CallGateInner.
void
CpuFarCall(Cpu *c, uint16_t sel, uint32_t off, int osz)
{
   if (!CpuPM(c)) {
      if (osz == 2)
         off &= 0xFFFF;
      uint32_t sp = CpuSp(c);
      // Both stack slots are probed as one range before the first push, so a fault in the second
      // slot cannot leave the call half done.
      CpuProbeWrite(c, CPU_SS, (sp - 2 * osz) & (c->stack32 ? 0xFFFFFFFFu : 0xFFFF), 2 * osz);
      CpuPush(c, osz, c->seg[CPU_CS].sel);
      CpuPush(c, osz, c->eip);
      CpuLoadSegReal(c, CPU_CS, sel);
      c->eip = off;
      return;
   }
   if ((sel & ~3) == 0)
      CpuGP0(c);
   uint32_t lo, hi, err = sel & ~3u;
   if (!CpuReadDesc(c, sel, &lo, &hi))
      CpuFault(c, CPU_GP, err);
   uint32_t type = (hi >> 8) & 0x1F, dpl = (hi >> 13) & 3, rpl = sel & 3;
   if (type & 0x10) {
      if (osz == 2)
         off &= 0xFFFF;
      // All checks of the target come before the stack is touched, and CS is loaded after the
      // pushes because they must save the old selector.
      ToCodeSameLevel(c, sel, lo, hi, off);
      uint32_t sp = (CpuSp(c) - 2 * osz) & (c->stack32 ? 0xFFFFFFFFu : 0xFFFF);
      CpuProbeWrite(c, CPU_SS, sp, 2 * osz);
      CpuPush(c, osz, c->seg[CPU_CS].sel);
      CpuPush(c, osz, c->eip);
      CpuLoadCsDesc(c, sel, lo, hi, c->cpl);
      c->eip = off;
      return;
   }
   if (dpl < c->cpl || dpl < rpl)
      CpuFault(c, CPU_GP, err);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, err);
   if (GateIsTask(type & 0xF)) {
      CpuTaskSwitch(c, sel, lo, hi, TS_CALL, false, 0);
      return;
   }
   if ((type & 7) != 4)
      CpuFault(c, CPU_GP, err);
   bool gate32 = type & 8;
   uint16_t csel = (uint16_t)(lo >> 16);
   uint32_t goff = (lo & 0xFFFF) | (gate32 ? (hi & 0xFFFF0000u) : 0);
   uint32_t params = hi & 0x1F;
   if ((csel & ~3) == 0)
      CpuGP0(c);
   uint32_t clo, chi;
   if (!CpuReadDesc(c, csel, &clo, &chi))
      CpuFault(c, CPU_GP, csel & ~3u);
   uint32_t ctype = (chi >> 8) & 0x1F, cdpl = (chi >> 13) & 3;
   if ((ctype & 0x18) != 0x18 || cdpl > c->cpl)
      CpuFault(c, CPU_GP, csel & ~3u);
   if (!(chi & 0x8000))
      CpuFault(c, CPU_NP, csel & ~3u);
   CpuSegment tmp;
   CpuDescToSeg(&tmp, csel, clo, chi);
   if (goff > tmp.limit)
      CpuGP0(c);
   // Only non-conforming code at a more privileged level switches stacks. Conforming code runs at
   // the caller's level and uses the current stack below.
   if (!(ctype & 4) && cdpl < c->cpl) {
      CallGateInner(c, csel, clo, chi, goff, gate32, params);
      return;
   }
   // The slot size for the return address comes from the gate's type, not from the instruction's
   // operand size.
   int ps = gate32 ? 4 : 2;
   uint32_t sp = (CpuSp(c) - 2 * ps) & (c->stack32 ? 0xFFFFFFFFu : 0xFFFF);
   CpuProbeWrite(c, CPU_SS, sp, 2 * ps);
   CpuPush(c, ps, c->seg[CPU_CS].sel);
   CpuPush(c, ps, c->eip);
   CpuLoadCsDesc(c, csel, clo, chi, c->cpl);
   c->eip = gate32 ? goff : (goff & 0xFFFF);
}

// Reads the frame with CpuPeek and moves the stack pointer last, so a fault during the reads or
// checks leaves the stack in place. `pop` is the count of parameter bytes to release beyond the
// return address.
void
CpuFarReturn(Cpu *c, int osz, uint32_t pop)
{
   uint32_t off = CpuPeek(c, 0, osz);
   uint16_t sel = (uint16_t)CpuPeek(c, osz, 2);
   if (osz == 2)
      off &= 0xFFFF;
   if (!CpuPM(c)) {
      CpuLoadSegReal(c, CPU_CS, sel);
      c->eip = off;
      CpuSetSp(c, CpuSp(c) + 2 * osz + pop);
      return;
   }
   uint32_t lo, hi, rpl = sel & 3;
   CpuCheckReturnCs(c, sel, off, &lo, &hi);
   if (rpl == c->cpl) {
      CpuLoadCsDesc(c, sel, lo, hi, rpl);
      c->eip = off;
      CpuSetSp(c, CpuSp(c) + 2 * osz + pop);
      return;
   }
   // Return to an outer level: the outer stack follows the parameters.
   uint32_t nesp = CpuPeek(c, 2 * osz + pop, osz);
   uint16_t nss = (uint16_t)CpuPeek(c, 3 * osz + pop, 2);
   uint32_t slo, shi;
   // The outer SS is checked before CS is loaded, since that load already changes the privilege
   // level.
   CpuCheckReturnSs(c, nss, rpl, &slo, &shi);
   CpuLoadCsDesc(c, sel, lo, hi, rpl);
   c->eip = off;
   CpuLoadSsDesc(c, nss, slo, shi);
   if (osz == 2)
      nesp &= 0xFFFF;
   // The parameters were copied to the inner stack by the call, so the outer stack still holds its
   // own and they are released there too.
   CpuSetSp(c, nesp + pop);
   CpuNullifyDataSegs(c);
}

// ---- handlers ------------------------------------------------------------------------------

void
OpJcc(Cpu *c, const CpuInsn *i)
{
   // EIP already points past the instruction here, so the displacement counts from the next one.
   // Backward jumps rely on unsigned wraparound.
   if (CpuCond(c, i->sub))
      NearJump(c, c->eip + i->imm, i->osz);
}
// JZ and JNZ: ZF straight from the result of a lazy operation.
void
OpJz(Cpu *c, const CpuInsn *i)
{
   bool z = c->lf_op != LF_NONE ? (c->lf_res & CpuMask(c->lf_size)) == 0 : (c->eflags & F_ZF) != 0;
   if (z)
      NearJump(c, c->eip + i->imm, i->osz);
}
// Like OpJz it leaves the lazy record alone, so later instructions can still use it.
void
OpJnz(Cpu *c, const CpuInsn *i)
{
   bool z = c->lf_op != LF_NONE ? (c->lf_res & CpuMask(c->lf_size)) == 0 : (c->eflags & F_ZF) != 0;
   if (!z)
      NearJump(c, c->eip + i->imm, i->osz);
}

namespace {

// Jcc for one condition (JZ and JNZ have their own).
template <int CC>
void
OpJccCc(Cpu *c, const CpuInsn *i)
{
   if (CpuCondEval(c, CC))
      NearJump(c, c->eip + i->imm, i->osz);
}

} // namespace

// Indexed by condition code; 4 and 5 take the dedicated ZF handlers.
const CpuOpFn kCpuJcc[16] = {
   OpJccCc<0>,  OpJccCc<1>,  OpJccCc<2>,  OpJccCc<3>,  OpJz,        OpJnz,
   OpJccCc<6>,  OpJccCc<7>,  OpJccCc<8>,  OpJccCc<9>,  OpJccCc<10>, OpJccCc<11>,
   OpJccCc<12>, OpJccCc<13>, OpJccCc<14>, OpJccCc<15>,
};

void
OpJmpRel(Cpu *c, const CpuInsn *i)
{
   NearJump(c, c->eip + i->imm, i->osz);
}
// Does not go through NearJump, because the target must be checked before the push and EIP changed
// after it: a fault in either step then leaves EIP and the stack pointer as they were.
void
OpCallRel(Cpu *c, const CpuInsn *i)
{
   uint32_t ret = c->eip;
   uint32_t target = (c->eip + i->imm) & (i->osz == 2 ? 0xFFFF : 0xFFFFFFFFu);
   if (target > c->seg[CPU_CS].limit)
      CpuGP0(c);
   CpuPush(c, i->osz, ret);
   c->eip = target;
}
// The target is peeked and checked first, and the stack pointer moves only once the jump has
// succeeded. The immediate is an unsigned count of extra bytes to release.
void
OpRetNear(Cpu *c, const CpuInsn *i)
{
   uint32_t target = CpuPeek(c, 0, i->osz);
   NearJump(c, target, i->osz);
   CpuSetSp(c, CpuSp(c) + i->osz + (i->imm & 0xFFFF));
}
void
OpRetFar(Cpu *c, const CpuInsn *i)
{
   CpuFarReturn(c, i->osz, i->imm & 0xFFFF);
}
void
OpJmpFar(Cpu *c, const CpuInsn *i)
{
   CpuFarJump(c, (uint16_t)i->imm2, i->imm, i->osz);
}
void
OpCallFar(Cpu *c, const CpuInsn *i)
{
   CpuFarCall(c, (uint16_t)i->imm2, i->imm, i->osz);
}
void
OpJmpEv(Cpu *c, const CpuInsn *i)
{
   NearJump(c, CpuReadRm(c, i, i->osz), i->osz);
}
// The target is read before the push, so an operand addressed through ESP, or ESP itself, uses its
// value from before the call.
void
OpCallEv(Cpu *c, const CpuInsn *i)
{
   uint32_t target = CpuReadRm(c, i, i->osz);
   if (i->osz == 2)
      target &= 0xFFFF;
   if (target > c->seg[CPU_CS].limit)
      CpuGP0(c);
   CpuPush(c, i->osz, c->eip);
   c->eip = target;
}

namespace {
// A far pointer in memory is the offset, `osz` bytes long, followed by a 2-byte selector. With
// 16-bit addressing the selector's address wraps within 64 KB.
void
ReadFarPtr(Cpu *c, const CpuInsn *i, uint16_t *sel, uint32_t *off)
{
   uint32_t ea = CpuEa(c, i);
   *off = CpuRead(c, i->seg, ea, i->osz);
   *sel = (uint16_t)CpuRead(c, i->seg, (ea + i->osz) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu), 2);
}
} // namespace

void
OpJmpEp(Cpu *c, const CpuInsn *i)
{
   uint16_t sel;
   uint32_t off;
   ReadFarPtr(c, i, &sel, &off);
   CpuFarJump(c, sel, off, i->osz);
}
void
OpCallEp(Cpu *c, const CpuInsn *i)
{
   uint16_t sel;
   uint32_t off;
   ReadFarPtr(c, i, &sel, &off);
   CpuFarCall(c, sel, off, i->osz);
}

namespace {
// Decrements CX or ECX, chosen by address size rather than operand size, and tells whether it is
// still nonzero. A count of 0 wraps, so CX = 0 loops 65536 times. The flags are not affected.
inline bool
LoopStep(Cpu *c, const CpuInsn *i)
{
   if (i->asz == 2) {
      uint32_t cx = (c->regs[CPU_ECX] - 1) & 0xFFFF;
      c->regs[CPU_ECX] = (c->regs[CPU_ECX] & 0xFFFF0000u) | cx;
      return cx != 0;
   }
   return --c->regs[CPU_ECX] != 0;
}
} // namespace

void
OpLoop(Cpu *c, const CpuInsn *i)
{
   if (LoopStep(c, i))
      NearJump(c, c->eip + i->imm, i->osz);
}
// LoopStep stands first so that the count drops even when ZF ends the loop.
void
OpLoope(Cpu *c, const CpuInsn *i)
{
   if (LoopStep(c, i) && (CpuGetFlags(c) & F_ZF))
      NearJump(c, c->eip + i->imm, i->osz);
}
void
OpLoopne(Cpu *c, const CpuInsn *i)
{
   if (LoopStep(c, i) && !(CpuGetFlags(c) & F_ZF))
      NearJump(c, c->eip + i->imm, i->osz);
}
// Tests the count without changing it, so a LOOP can be skipped when the count starts at 0.
void
OpJcxz(Cpu *c, const CpuInsn *i)
{
   uint32_t cx = i->asz == 2 ? (c->regs[CPU_ECX] & 0xFFFF) : c->regs[CPU_ECX];
   if (cx == 0)
      NearJump(c, c->eip + i->imm, i->osz);
}

// Unlike INT n below, the breakpoint instruction is not subject to the IOPL test in virtual-8086
// mode.
void
OpInt3(Cpu *c, const CpuInsn *)
{
   CpuInterrupt(c, CPU_BP, INT_SOFT, false, 0);
}
void
OpIntIb(Cpu *c, const CpuInsn *i)
{
   // Virtual-8086 mode with IOPL below 3 sends INT n to the monitor.
   if (CpuV86(c) && CpuIopl(c) < 3)
      CpuGP0(c);
   CpuInterrupt(c, (int)(i->imm & 0xFF), INT_SOFT, false, 0);
}
// OF may still be lazy, so it is read through CpuGetFlags; without overflow the instruction does
// nothing.
void
OpInto(Cpu *c, const CpuInsn *)
{
   if (CpuGetFlags(c) & F_OF)
      CpuInterrupt(c, CPU_OF, INT_SOFT, false, 0);
}
void
OpIcebp(Cpu *c, const CpuInsn *)
{
   CpuInterrupt(c, CPU_DB, INT_ICEBP, false, 0);
}
void
OpIret(Cpu *c, const CpuInsn *i)
{
   CpuIret(c, i->osz);
}

// Compares the register as a signed number with a pair in memory, lower bound first, and raises
// #BR outside it. Both bounds are inclusive: with -1 and 10, the values -1 and 10 pass and 11
// faults.
void
OpBound(Cpu *c, const CpuInsn *i)
{
   uint32_t ea = CpuEa(c, i);
   int s = i->osz;
   uint32_t lo = CpuRead(c, i->seg, ea, s);
   uint32_t hi = CpuRead(c, i->seg, (ea + s) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu), s);
   // 16-bit values are sign-extended before comparing; otherwise 0xFFFF would count as 65535
   // instead of -1.
   int32_t v = s == 2 ? (int16_t)c->regs[i->reg] : (int32_t)c->regs[i->reg];
   int32_t l = s == 2 ? (int16_t)lo : (int32_t)lo, h = s == 2 ? (int16_t)hi : (int32_t)hi;
   if (v < l || v > h)
      CpuFaultNoErr(c, CPU_BR);
}
