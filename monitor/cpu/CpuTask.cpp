// Hardware task switches through a TSS descriptor or a task gate (JMP, CALL, interrupts
// and IRET with NT), for 16- and 32-bit task state segments.
#include "monitor/cpu/Cpu.h"

namespace {

// Switches the processor from one task to another by way of their task state segments.
// CpuTaskSwitch checks the target and reads its whole state first, then saves the outgoing
// registers, adjusts the busy bits and back link in guest memory, and only then commits the new
// state to Cpu. The LDT is loaded before the segment registers, since their selectors may refer to
// it, and CS before the others. SetBusy finds descriptors in the GDT only, which holds because
// selectors with the table bit are refused beforehand.
void
SetBusy(Cpu *c, uint16_t sel, bool busy)
{
   uint32_t addr = c->gdtr_base + (sel & ~7u) + 4;
   uint32_t hi = CpuSysRead(c, addr, 4);
   hi = busy ? (hi | 0x200) : (hi & ~0x200u);
   CpuSysWrite(c, addr, 4, hi);
}

// Writes only the fields a switch changes; CR3 and the LDT selector in the TSS are left as they
// are. c->eip must already be where the old task is to resume. The 16-bit layout has no room for
// FS, GS or the upper register halves.
void
SaveState(Cpu *c, bool is32, uint32_t base, uint32_t flags)
{
   if (is32) {
      CpuSysWrite(c, base + 0x20, 4, c->eip);
      CpuSysWrite(c, base + 0x24, 4, flags);
      for (int r = 0; r < 8; r++)
         CpuSysWrite(c, base + 0x28 + 4 * r, 4, c->regs[r]);
      for (int s = 0; s < 6; s++)
         CpuSysWrite(c, base + 0x48 + 4 * s, 2, c->seg[s].sel);
   } else {
      CpuSysWrite(c, base + 0x0E, 2, c->eip);
      CpuSysWrite(c, base + 0x10, 2, flags);
      for (int r = 0; r < 8; r++)
         CpuSysWrite(c, base + 0x12 + 2 * r, 2, c->regs[r]);
      for (int s = 0; s < 4; s++)
         CpuSysWrite(c, base + 0x22 + 2 * s, 2, c->seg[s].sel);
   }
}

// Like LLDT, but errors are reported as an invalid TSS, even for an LDT that is not present,
// because the selector came from one.
void
LoadLdt(Cpu *c, uint16_t sel)
{
   CpuSegment *l = &c->seg[CPU_LDTR];
   if ((sel & ~3) == 0) {
      l->sel = sel;
      l->rights = 0;
      l->base = 0;
      l->limit = 0;
      return;
   }
   uint32_t lo, hi;
   if ((sel & 4) || !CpuReadDesc(c, sel, &lo, &hi) || ((hi >> 8) & 0x1F) != 2)
      CpuFault(c, CPU_TS, sel & ~3u);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_TS, sel & ~3u);
   CpuDescToSeg(l, sel, lo, hi);
}

void
LoadTaskCs(Cpu *c, uint16_t sel)
{
   uint32_t lo, hi, err = sel & ~3u;
   if ((sel & ~3) == 0 || !CpuReadDesc(c, sel, &lo, &hi))
      CpuFault(c, CPU_TS, err);
   uint32_t type = (hi >> 8) & 0x1F, dpl = (hi >> 13) & 3, rpl = sel & 3;
   if ((type & 0x18) != 0x18)
      CpuFault(c, CPU_TS, err);
   // The selector's RPL becomes the new privilege level: plain code needs DPL equal to it,
   // conforming code a DPL no higher. RPL 3 with DPL 0 passes only for conforming code.
   if ((type & 4) ? dpl > rpl : dpl != rpl)
      CpuFault(c, CPU_TS, err);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, err);
   CpuLoadCsDesc(c, sel, lo, hi, rpl);
}

} // namespace

// `lo` and `hi` are the descriptor that `sel` names, either a TSS or a task gate. `kind` decides
// which busy state is expected, whether the old task stays busy and whether the two are linked.
void
CpuTaskSwitch(Cpu *c, uint16_t sel, uint32_t lo, uint32_t hi, int kind, bool has_err, uint32_t err)
{
   // Resolve a task gate to its TSS.
   if (((hi >> 8) & 0x1F) == 5) {
      sel = (uint16_t)(lo >> 16);
      if ((sel & 4) || !CpuReadDesc(c, sel, &lo, &hi))
         CpuFault(c, CPU_GP, sel & ~3u);
   }
   uint32_t type = (hi >> 8) & 0x1F;
   uint32_t serr = sel & ~3u;
   if (sel & 4)
      CpuFault(c, CPU_GP, serr);
   // IRET returns to a task that is still busy from the CALL or interrupt that left it; every
   // other kind needs an available one, which also rules out re-entering a task.
   if (kind == TS_IRET) {
      if (type != 3 && type != 11)
         CpuFault(c, CPU_TS, serr);
   } else if (type != 1 && type != 9) {
      CpuFault(c, CPU_GP, serr);
   }
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, serr);
   CpuSegment ntr;
   CpuDescToSeg(&ntr, sel, lo, hi);
   bool n32 = (type & 8) != 0;
   // The least limit that covers the fixed part: 104 bytes for a 32-bit TSS, 44 for a 16-bit one.
   if (ntr.limit < (n32 ? 0x67u : 0x2Bu))
      CpuFault(c, CPU_TS, serr);

   // Read the new task's state before anything changes.
   uint32_t nb = ntr.base;
   uint32_t ncr3 = 0, neip, nflags, nregs[8];
   uint16_t nsegs[6] = {0, 0, 0, 0, 0, 0}, nldt;
   bool trap = false;
   if (n32) {
      ncr3 = CpuSysRead(c, nb + 0x1C, 4);
      neip = CpuSysRead(c, nb + 0x20, 4);
      nflags = CpuSysRead(c, nb + 0x24, 4);
      for (int r = 0; r < 8; r++)
         nregs[r] = CpuSysRead(c, nb + 0x28 + 4 * r, 4);
      for (int s = 0; s < 6; s++)
         nsegs[s] = (uint16_t)CpuSysRead(c, nb + 0x48 + 4 * s, 2);
      nldt = (uint16_t)CpuSysRead(c, nb + 0x60, 2);
      trap = CpuSysRead(c, nb + 0x64, 2) & 1;
   } else {
      neip = CpuSysRead(c, nb + 0x0E, 2);
      // A 16-bit TSS holds only the low halves: the processor fills the upper halves of the
      // registers and of EFLAGS with ones (a 16-bit task cannot enter virtual-8086 mode).
      nflags = (0xFFFF0000u & ~(F_VM | F_RF)) | CpuSysRead(c, nb + 0x10, 2);
      for (int r = 0; r < 8; r++)
         nregs[r] = 0xFFFF0000u | CpuSysRead(c, nb + 0x12 + 2 * r, 2);
      for (int s = 0; s < 4; s++)
         nsegs[s] = (uint16_t)CpuSysRead(c, nb + 0x22 + 2 * s, 2);
      nldt = (uint16_t)CpuSysRead(c, nb + 0x2A, 2);
   }

   // Save the outgoing task.
   uint16_t old_tr = c->seg[CPU_TR].sel;
   // The cached type of the running task is busy, 3 or 11, so this tells a 16-bit TSS from a
   // 32-bit one.
   bool o32 = (c->seg[CPU_TR].rights & 0xF) >= 9;
   uint32_t oflags = CpuGetFlags(c);
   // Clears NT in the saved image only, so the task left by IRET does not look nested when it runs
   // again.
   if (kind == TS_IRET)
      oflags &= ~F_NT;
   SaveState(c, o32, c->seg[CPU_TR].base, oflags);
   // JMP and IRET give up the old task; after CALL or an interrupt it stays busy until the nested
   // one returns.
   if (kind == TS_JMP || kind == TS_IRET)
      SetBusy(c, old_tr, false);
   // The back link in the first word of the new TSS and NT together let a later IRET find its way
   // back.
   if (kind == TS_CALL || kind == TS_INT) {
      CpuSysWrite(c, nb, 2, old_tr);
      nflags |= F_NT;
   }
   if (kind != TS_IRET)
      SetBusy(c, sel, true);

   // Commit: from here on faults belong to the new task.
   c->seg[CPU_TR] = ntr;
   // `ntr` was made from the descriptor as read before SetBusy, so its cached type has to be
   // brought in line.
   c->seg[CPU_TR].rights |= 0x2; // busy
   c->cr[0] |= 8;                // TS
   // The new address space applies before the LDT and segment descriptors are read, so those reads
   // go through the new CR3.
   if (n32 && (c->cr[0] & 0x80000000u)) {
      c->cr[3] = ncr3;
      CpuTlbFlush(c, true);
   }
   for (int r = 0; r < 8; r++)
      c->regs[r] = nregs[r];
   // Drops the old task's lazily held flags, which must not be applied over the EFLAGS loaded
   // next.
   c->lf_op = LF_NONE;
   // Bit 1 always reads as one; bits 3, 5, 15 and 22 to 31 are forced to zero, among them the ones
   // filled in for a 16-bit TSS.
   c->eflags = (nflags | 2) & ~(0x8028u | 0xFFC00000u);
   c->eip = neip;
   CpuModeChanged(c);
   LoadLdt(c, nldt);
   if (c->eflags & F_VM) {
      for (int s = 0; s < 6; s++)
         CpuLoadSegReal(c, s, nsegs[s]);
      CpuModeChanged(c);
   } else {
      // Segment registers start out null so that a failing load leaves no stale base.
      for (int s = 0; s < 6; s++) {
         c->seg[s].sel = nsegs[s];
         c->seg[s].rights = 0;
      }
      // CS sets the privilege level against which SS and the data segments are then checked.
      LoadTaskCs(c, nsegs[CPU_CS]);
      CpuLoadSeg(c, CPU_SS, nsegs[CPU_SS]);
      for (int s : {CPU_ES, CPU_DS, CPU_FS, CPU_GS})
         CpuLoadSeg(c, s, nsegs[s]);
      CpuModeChanged(c);
   }
   // The error code goes on the new task's stack, so SS and ESP must be loaded by now; its width
   // follows the TSS, not the gate.
   if (has_err)
      CpuPush(c, n32 ? 4 : 2, err);
   if (c->eip > c->seg[CPU_CS].limit)
      CpuGP0(c);
   // The T bit of a 32-bit TSS asks for a debug trap once the switch is complete, before the new
   // task's first instruction.
   if (trap) {
      c->task_trap = 1;
      c->events |= EV_CHECK;
   }
   // The new EFLAGS may have IF set where the old had it clear, so a waiting interrupt is
   // announced again.
   if (c->intr)
      c->events |= EV_IRQ;
}
