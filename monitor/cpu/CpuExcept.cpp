// Exceptions and interrupts: raising faults, delivery through the real-mode vector table
// or the protected-mode IDT (interrupt, trap and task gates, stack switches, entry from
// virtual-8086 mode), and IRET in every mode.
#include "monitor/cpu/Cpu.h"

// Faults are raised by filling the fault fields of the record and jumping to c->jb, so neither
// raising function returns and c->jb must be set before either is called. CpuDeliverFault later
// reads those fields and hands the vector to CpuInterrupt, which goes through the real-mode table
// or checks gate, code segment and stack in turn. In the interrupt and trap gate paths the return
// frame is written before registers change, so a fault on the way leaves the interrupted context
// intact. CpuIret undoes such a frame, peeking at the stack before it moves the stack pointer.
void
CpuFault(Cpu *c, int vec, uint32_t err)
{
   c->fault_vec = (uint8_t)vec;
   c->fault_err = err & 0xFFFF;
   c->fault_has_err = 1;
   longjmp(c->jb, 1);
}

void
CpuFaultNoErr(Cpu *c, int vec)
{
   c->fault_vec = (uint8_t)vec;
   c->fault_err = 0;
   c->fault_has_err = 0;
   longjmp(c->jb, 1);
}

namespace {

// Offset range of a segment that is about to become SS.
void
StackRange(const CpuSegment *s, uint32_t *lo, uint32_t *hi)
{
   *lo = 0;
   *hi = s->limit;
   // In an expand-down segment the valid offsets lie above the limit: limit 0xFFF gives 0x1000 up
   // to 0xFFFF, or up to 0xFFFFFFFF when the big bit is set.
   if (s->rights & 4) {
      *lo = s->limit + 1;
      *hi = (s->rights & 0x4000) ? 0xFFFFFFFFu : 0xFFFF;
   }
}

// Writes a frame of `n` values of `size` bytes below sp on the stack segment `ss`
// (frame[0] is pushed first). Faults with #SS(err) when it does not fit; nothing of the
// processor state changes here.
uint32_t
PushFrame(Cpu *c, const CpuSegment *ss, bool s32, uint32_t sp, const uint32_t *frame, int n,
          int size, uint32_t ss_err, bool user)
{
   uint32_t lo, hi;
   StackRange(ss, &lo, &hi);
   uint32_t total = (uint32_t)(n * size);
   uint32_t nsp = sp - total;
   if (!s32)
      nsp &= 0xFFFF;
   // The sum is 64 bits wide so that a frame near 4 GB cannot wrap past the test. On a 64 KB
   // 16-bit stack, sp 0 with 6 bytes gives 0xFFFA and fits, but sp 4 gives 0xFFFE, whose end lies
   // beyond the limit, and faults.
   if (nsp < lo || (uint64_t)nsp + total - 1 > hi)
      CpuFault(c, CPU_SS_VEC, ss_err);
   for (int k = 0; k < n; k++) {
      uint32_t off = nsp + (uint32_t)((n - 1 - k) * size);
      if (!s32)
         off &= 0xFFFF;
      CpuLinWrite(c, ss->base + off, size, frame[k], user);
   }
   return nsp;
}

void
RealInterrupt(Cpu *c, int vec)
{
   // Vector 0x21 occupies bytes 0x84 to 0x87, so the table limit must be at least 0x87.
   if ((uint32_t)vec * 4 + 3 > c->idtr_limit)
      CpuGP0(c);
   uint32_t ent = CpuSysRead(c, c->idtr_base + vec * 4, 4);
   uint32_t f = CpuGetFlags(c);
   uint32_t sp = CpuSp(c);
   // Probing all six bytes first means a stack fault is raised before any of the three pushes.
   CpuProbeWrite(c, CPU_SS, (sp - 6) & 0xFFFF, 6);
   CpuPush(c, 2, f);
   CpuPush(c, 2, c->seg[CPU_CS].sel);
   CpuPush(c, 2, c->eip);
   c->eflags &= ~(F_IF | F_TF | F_AC | F_RF);
   CpuLoadSegReal(c, CPU_CS, (uint16_t)(ent >> 16));
   c->eip = ent & 0xFFFF;
}

} // namespace

void
CpuInterrupt(Cpu *c, int vec, int kind, bool has_err, uint32_t err)
{
   if (!CpuPE(c)) {
      RealInterrupt(c, vec);
      return;
   }
   // Bit 0 of the error code says that the event did not come from an INT instruction.
   uint32_t ext = (kind & INT_SOFT) ? 0 : 1;
   // An error code naming an IDT entry is the vector times 8 with bit 1 set; vector 13 from a
   // fault gives 104 + 2 + 1 = 0x6B.
   uint32_t gerr = (uint32_t)vec * 8 + 2 + ext;
   if ((uint32_t)vec * 8 + 7 > c->idtr_limit)
      CpuFault(c, CPU_GP, gerr);
   uint32_t lo = CpuSysRead(c, c->idtr_base + vec * 8, 4);
   uint32_t hi = CpuSysRead(c, c->idtr_base + vec * 8 + 4, 4);
   uint32_t type = (hi >> 8) & 0x1F, gdpl = (hi >> 13) & 3;
   if (type != 5 && type != 6 && type != 7 && type != 14 && type != 15)
      CpuFault(c, CPU_GP, gerr);
   // Gate privilege is tested for INT instructions alone; faults and hardware interrupts must get
   // through whatever the gate's DPL.
   if ((kind & INT_SOFT) && gdpl < c->cpl)
      CpuFault(c, CPU_GP, gerr);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, gerr);
   if (type == 5) {
      uint16_t tsel = (uint16_t)(lo >> 16);
      uint32_t tlo, thi;
      // A TSS selector must refer to the GDT, so one with the LDT bit (4) set is refused.
      if ((tsel & 4) || !CpuReadDesc(c, tsel, &tlo, &thi))
         CpuFault(c, CPU_TS, tsel & ~3u);
      CpuTaskSwitch(c, tsel, tlo, thi, TS_INT, has_err, err);
      return;
   }
   bool gate32 = type & 8;
   int size = gate32 ? 4 : 2;
   uint16_t csel = (uint16_t)(lo >> 16);
   uint32_t off = (lo & 0xFFFF) | (gate32 ? (hi & 0xFFFF0000u) : 0);
   if ((csel & ~3) == 0)
      CpuFault(c, CPU_GP, ext);
   uint32_t clo, chi;
   if (!CpuReadDesc(c, csel, &clo, &chi))
      CpuFault(c, CPU_GP, (csel & ~3u) + ext);
   uint32_t ctype = (chi >> 8) & 0x1F, cdpl = (chi >> 13) & 3;
   // The target must be a code segment and may not be less privileged than the interrupted code.
   if ((ctype & 0x18) != 0x18 || cdpl > c->cpl)
      CpuFault(c, CPU_GP, (csel & ~3u) + ext);
   if (!(chi & 0x8000))
      CpuFault(c, CPU_NP, (csel & ~3u) + ext);
   CpuSegment ncs;
   CpuDescToSeg(&ncs, csel, clo, chi);
   if (!gate32)
      off &= 0xFFFF;
   if (off > ncs.limit)
      CpuFault(c, CPU_GP, ext);
   uint32_t flags = CpuGetFlags(c);
   bool v86 = flags & F_VM;
   // A conforming handler (type bit 4) runs at the current CPL, so it needs no stack switch even
   // when its DPL is lower.
   bool inner = !(ctype & 4) && cdpl < c->cpl;
   if (v86 && (!inner || cdpl != 0))
      CpuFault(c, CPU_GP, (csel & ~3u) + ext);
   uint32_t frame[12];
   int n = 0;
   if (inner) {
      uint32_t tss = c->seg[CPU_TR].base, tlim = c->seg[CPU_TR].limit;
      bool tss32 = (c->seg[CPU_TR].rights & 0xF) >= 9;
      uint32_t nesp, nss;
      uint32_t trerr = (c->seg[CPU_TR].sel & ~3u) + ext;
      if (tss32) {
         // The last byte of the SS slot must lie within the TSS. For ring 1, ESP is at offset 12
         // and SS at 16, so the limit must be at least 17.
         if (8 * cdpl + 4 + 5 > tlim)
            CpuFault(c, CPU_TS, trerr);
         nesp = CpuSysRead(c, tss + 4 + 8 * cdpl, 4);
         nss = CpuSysRead(c, tss + 8 + 8 * cdpl, 2);
      } else {
         if (4 * cdpl + 2 + 3 > tlim)
            CpuFault(c, CPU_TS, trerr);
         nesp = CpuSysRead(c, tss + 2 + 4 * cdpl, 2);
         nss = CpuSysRead(c, tss + 4 + 4 * cdpl, 2);
      }
      uint32_t sserr = (nss & ~3u) + ext;
      if ((nss & ~3u) == 0)
         CpuFault(c, CPU_TS, ext);
      uint32_t slo, shi;
      if (!CpuReadDesc(c, (uint16_t)nss, &slo, &shi))
         CpuFault(c, CPU_TS, sserr);
      // The new stack must be a writable data segment whose RPL and DPL both equal the handler's
      // privilege level.
      if ((nss & 3) != cdpl || ((shi >> 13) & 3) != cdpl || (((shi >> 8) & 0x1A) != 0x12))
         CpuFault(c, CPU_TS, sserr);
      if (!(shi & 0x8000))
         CpuFault(c, CPU_SS_VEC, sserr);
      CpuSegment nssd;
      // The cached copy is marked accessed at once, while the descriptor in memory is updated only
      // after the frame has been written.
      CpuDescToSeg(&nssd, (uint16_t)nss, slo, shi | 0x100);
      bool s32 = shi & 0x400000;
      // These go first and so land above SS; CpuIret finds them again at offsets 20 (ES) to 32
      // (GS).
      if (v86) {
         frame[n++] = c->seg[CPU_GS].sel;
         frame[n++] = c->seg[CPU_FS].sel;
         frame[n++] = c->seg[CPU_DS].sel;
         frame[n++] = c->seg[CPU_ES].sel;
      }
      frame[n++] = c->seg[CPU_SS].sel;
      frame[n++] = c->regs[CPU_ESP];
      frame[n++] = flags;
      frame[n++] = c->seg[CPU_CS].sel;
      frame[n++] = c->eip;
      if (has_err)
         frame[n++] = err;
      uint32_t sp = s32 ? nesp : (nesp & 0xFFFF);
      // The privilege of the writes follows the new ring, since c->user still describes the
      // interrupted code.
      uint32_t nsp = PushFrame(c, &nssd, s32, sp, frame, n, size, sserr, cdpl == 3);
      // Commit.
      CpuSetAccessed(c, (uint16_t)nss, shi);
      CpuSetAccessed(c, csel, chi);
      if (v86) {
         c->eflags &= ~F_VM;
         // Virtual-8086 selectors are paragraph numbers and mean nothing as protected-mode
         // selectors, so the handler starts with null data segments.
         for (int s : {CPU_GS, CPU_FS, CPU_DS, CPU_ES}) {
            c->seg[s].sel = 0;
            c->seg[s].rights = 0;
            c->seg[s].base = 0;
            c->seg[s].limit = 0;
         }
      }
      c->seg[CPU_SS] = nssd;
      c->stack32 = s32 ? 1 : 0;
      c->regs[CPU_ESP] = s32 ? nsp : ((c->regs[CPU_ESP] & 0xFFFF0000u) | nsp);
      CpuLoadCsDesc(c, csel, clo, chi, cdpl);
   } else {
      frame[n++] = flags;
      frame[n++] = c->seg[CPU_CS].sel;
      frame[n++] = c->eip;
      if (has_err)
         frame[n++] = err;
      uint32_t nsp =
         PushFrame(c, &c->seg[CPU_SS], c->stack32, CpuSp(c), frame, n, size, 0, c->user);
      CpuSetAccessed(c, csel, chi);
      CpuSetSp(c, nsp);
      CpuLoadCsDesc(c, csel, clo, chi, c->cpl);
   }
   c->eip = off;
   c->eflags &= ~(F_TF | F_NT | F_RF | F_VM);
   // Odd types (7 and 15) are trap gates and leave IF alone; interrupt gates (6 and 14) clear it.
   if (!(type & 1))
      c->eflags &= ~F_IF;
   CpuModeChanged(c);
}

void
CpuIret(Cpu *c, int osz)
{
   c->nmi_blocked = 0;
   uint32_t fmask = osz == 4 ? 0x257FD5u : 0x7FD5u;
   if (!CpuPE(c)) {
      uint32_t ip = CpuPeek(c, 0, osz);
      uint16_t cs = (uint16_t)CpuPeek(c, osz, 2);
      uint32_t f = CpuPeek(c, 2 * osz, osz);
      if (osz == 2)
         ip &= 0xFFFF;
      if (ip > c->seg[CPU_CS].limit)
         CpuGP0(c);
      CpuLoadSegReal(c, CPU_CS, cs);
      c->eip = ip;
      CpuSetSp(c, CpuSp(c) + 3 * osz);
      CpuWriteFlags(c, f, fmask);
      return;
   }
   if (CpuV86(c)) {
      // At IOPL below 3 the instruction faults, which lets a protected-mode monitor handle it.
      if (CpuIopl(c) < 3)
         CpuGP0(c);
      uint32_t ip = CpuPeek(c, 0, osz);
      uint16_t cs = (uint16_t)CpuPeek(c, osz, 2);
      uint32_t f = CpuPeek(c, 2 * osz, osz);
      if (osz == 2)
         ip &= 0xFFFF;
      if (ip > 0xFFFF)
         CpuGP0(c);
      CpuLoadSegReal(c, CPU_CS, cs);
      c->eip = ip;
      CpuSetSp(c, CpuSp(c) + 3 * osz);
      CpuWriteFlags(c, f, fmask & ~F_IOPL);
      return;
   }
   // With NT set the return is a task switch through the back link in the first word of the TSS;
   // no frame is popped from the stack here.
   if (c->eflags & F_NT) {
      uint16_t link = (uint16_t)CpuSysRead(c, c->seg[CPU_TR].base, 2);
      uint32_t lo, hi;
      if ((link & 4) || !CpuReadDesc(c, link, &lo, &hi))
         CpuFault(c, CPU_TS, link & ~3u);
      CpuTaskSwitch(c, link, lo, hi, TS_IRET, false, 0);
      return;
   }
   uint32_t ip = CpuPeek(c, 0, osz);
   uint16_t cs = (uint16_t)CpuPeek(c, osz, 2);
   uint32_t f = CpuPeek(c, 2 * osz, osz);
   if (osz == 2) {
      ip &= 0xFFFF;
      // A 16-bit frame has no upper flags, so the current ones stand in and VM cannot come from
      // the stack.
      f = (c->eflags & 0xFFFF0000u) | (f & 0xFFFF);
   }
   if ((f & F_VM) && c->cpl == 0 && osz == 4) {
      // Return to virtual-8086 mode.
      uint32_t esp = CpuPeek(c, 12, 4);
      uint16_t ss = (uint16_t)CpuPeek(c, 16, 2), es = (uint16_t)CpuPeek(c, 20, 2);
      uint16_t ds = (uint16_t)CpuPeek(c, 24, 2), fs = (uint16_t)CpuPeek(c, 28, 2);
      uint16_t gs = (uint16_t)CpuPeek(c, 32, 2);
      CpuWriteFlags(c, f, 0x3F7FD5u);
      c->eflags |= F_VM;
      CpuModeChanged(c);
      CpuLoadSegReal(c, CPU_CS, cs);
      CpuLoadSegReal(c, CPU_SS, ss);
      CpuLoadSegReal(c, CPU_ES, es);
      CpuLoadSegReal(c, CPU_DS, ds);
      CpuLoadSegReal(c, CPU_FS, fs);
      CpuLoadSegReal(c, CPU_GS, gs);
      c->regs[CPU_ESP] = esp;
      c->eip = ip & 0xFFFF;
      CpuModeChanged(c);
      return;
   }
   uint32_t lo, hi, rpl = cs & 3;
   CpuCheckReturnCs(c, cs, ip, &lo, &hi);
   uint32_t mask = F_ARITH | F_TF | F_DF | F_NT | F_RF | (osz == 4 ? (F_AC | F_ID) : 0);
   uint32_t old_cpl = c->cpl;
   // The right to change IF and IOPL is judged by the privilege before the return. Without it the
   // popped bits are ignored and no fault is raised: at CPL 3 with IOPL 0, IF keeps its value.
   if (old_cpl <= CpuIopl(c))
      mask |= F_IF;
   if (old_cpl == 0)
      mask |= F_IOPL | (osz == 4 ? (F_VIF | F_VIP) : 0);
   if (rpl == old_cpl) {
      CpuLoadCsDesc(c, cs, lo, hi, rpl);
      c->eip = ip;
      CpuSetSp(c, CpuSp(c) + 3 * osz);
      CpuWriteFlags(c, f, mask);
      return;
   }
   uint32_t esp = CpuPeek(c, 3 * osz, osz);
   uint16_t ss = (uint16_t)CpuPeek(c, 4 * osz, 2);
   uint32_t slo, shi;
   // SS is checked before CS is loaded, so a bad stack selector faults with the old context still
   // in place.
   CpuCheckReturnSs(c, ss, rpl, &slo, &shi);
   CpuLoadCsDesc(c, cs, lo, hi, rpl);
   c->eip = ip;
   CpuWriteFlags(c, f, mask);
   CpuLoadSsDesc(c, ss, slo, shi);
   if (osz == 2)
      esp &= 0xFFFF;
   c->regs[CPU_ESP] = c->stack32 ? esp : ((c->regs[CPU_ESP] & 0xFFFF0000u) | (esp & 0xFFFF));
   CpuNullifyDataSegs(c);
}

// Delivers the fault recorded in the record, turning a fault during the delivery of an
// earlier one into a double fault, and a fault while delivering a double fault into a
// reset request.
void
CpuDeliverFault(Cpu *c)
{
   int vec = c->fault_vec;
   bool has_err = c->fault_has_err;
   uint32_t err = c->fault_err;
   if (c->in_exception) {
      // The field holds the vector plus one, so that zero can mean no delivery in progress even
      // for vector 0.
      int first = c->in_exception - 1;
      if (first == CPU_DF) {
         c->reset_req = 1;
         c->in_exception = 0;
         return;
      }
      // A #GP while delivering #NP becomes a double fault, but a #PF while delivering #GP is
      // delivered as an ordinary #PF.
      auto contributory = [](int v) { return v == 0 || (v >= 10 && v <= 13); };
      bool df = (contributory(first) && contributory(vec)) ||
                (first == CPU_PF && (contributory(vec) || vec == CPU_PF));
      if (df) {
         vec = CPU_DF;
         has_err = true;
         err = 0;
      }
   }
   c->in_exception = (uint8_t)(vec + 1);
   CpuInterrupt(c, vec, 0, has_err, err);
   // A fault inside CpuInterrupt jumps past this line, which leaves the earlier vector in place
   // for the next call to find.
   c->in_exception = 0;
}
