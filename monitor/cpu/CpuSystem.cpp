// System instructions: HLT, CLI/STI, port I/O with IOPL and the I/O permission bitmap,
// descriptor-table registers, control and debug registers, LAR/LSL/VERR/VERW, ARPL.
#include "monitor/cpu/CpuOps.h"

namespace {

// Privileged instructions: CPL 0 in protected mode, never in virtual-8086 mode.
void
NeedCpl0(Cpu *c)
{
   // Real mode passes because it has no privilege levels. Virtual-8086 mode is refused by its own
   // test, whatever cpl holds.
   if (CpuPE(c) && (CpuV86(c) || c->cpl != 0))
      CpuGP0(c);
}
// For instructions that do not exist outside protected mode: they raise an invalid opcode, not a
// protection fault. Handlers call it before NeedCpl0 so that this fault wins.
void
NeedPM(Cpu *c)
{
   if (!CpuPM(c))
      CpuUD(c);
}

} // namespace

bool
CpuIoAllowed(Cpu *c, uint16_t port, int size)
{
   // In protected mode CPL at or below IOPL is enough. Virtual-8086 mode goes to the bitmap
   // whatever IOPL is.
   if (!CpuPE(c) || (!CpuV86(c) && c->cpl <= CpuIopl(c)))
      return true;
   const CpuSegment *tr = &c->seg[CPU_TR];
   uint32_t type = tr->rights & 0xF;
   // Only a 32-bit TSS (type 9, or 11 when busy) has an I/O bitmap, and its limit must cover the
   // fixed part, whose last word at 0x66 holds the bitmap's offset.
   if ((type != 9 && type != 11) || tr->limit < 0x67)
      return false;
   uint32_t bm = CpuSysRead(c, tr->base + 0x66, 2);
   uint32_t off = bm + (port >> 3);
   // Two bytes are read below, so both must lie within the TSS limit; ports beyond the end of the
   // bitmap are refused.
   if (off + 1 > tr->limit)
      return false;
   uint32_t bits = CpuSysRead(c, tr->base + off, 2);
   // One bit per port byte, all of which must be clear. A dword at port 0x3FE gives 0xF << 6 =
   // 0x3C0, which spans two bitmap bytes, hence the 16-bit read.
   uint32_t want = ((1u << size) - 1) << (port & 7);
   return (bits & want) == 0;
}

namespace {
// A callback asked for the instruction to be executed again later: abandon it.
void
IoRetryCheck(Cpu *c)
{
   if (!c->io_retry)
      return;
   // The request is cleared and turned into io_abort before the jump, which skips the rest of the
   // handler; registers it had yet to update keep their values.
   c->io_retry = 0;
   c->io_abort = 1;
   longjmp(c->jb, 1);
}
} // namespace

uint32_t
CpuIn(Cpu *c, uint16_t port, int size)
{
   bool stop = false;
   // With no input callback the port reads as all ones, cut to the access size below: 0xFF for a
   // byte.
   uint32_t v = c->io.in ? c->io.in(c->io.ctx, port, (unsigned)size, &stop) : 0xFFFFFFFFu;
   IoRetryCheck(c);
   if (stop) {
      // The access itself is complete; stop_io ends a repeated INS or OUTS early and EV_CHECK
      // makes the event word nonzero.
      c->stop_io = 1;
      c->events |= EV_CHECK;
   }
   return v & CpuMask(size);
}

void
CpuOut(Cpu *c, uint16_t port, int size, uint32_t v)
{
   bool stop = false;
   if (c->io.out)
      c->io.out(c->io.ctx, port, (unsigned)size, v & CpuMask(size), &stop);
   // Runs before `stop` is looked at, so a retry request takes precedence over a stop request.
   IoRetryCheck(c);
   if (stop) {
      c->stop_io = 1;
      c->events |= EV_CHECK;
   }
}

void
OpHlt(Cpu *c, const CpuInsn *)
{
   NeedCpl0(c);
   // The handler only marks the state; EV_CHECK gets it noticed at the instruction boundary.
   c->halted = 1;
   c->events |= EV_CHECK;
}

void
OpCli(Cpu *c, const CpuInsn *)
{
   // Virtual-8086 mode needs IOPL 3; protected mode needs CPL at or below IOPL. Real mode always
   // may.
   if (CpuPE(c) && (CpuV86(c) ? CpuIopl(c) < 3 : c->cpl > CpuIopl(c)))
      CpuGP0(c);
   c->eflags &= ~F_IF;
}

void
OpSti(Cpu *c, const CpuInsn *)
{
   if (CpuPE(c) && (CpuV86(c) ? CpuIopl(c) < 3 : c->cpl > CpuIopl(c)))
      CpuGP0(c);
   // The one-instruction interrupt shadow is set only when IF goes from 0 to 1, so a run of STIs
   // does not keep pushing interrupts back.
   if (!(c->eflags & F_IF)) {
      c->eflags |= F_IF;
      c->int_shadow = 1;
      c->events |= EV_SHADOW;
      // An interrupt line already raised while IF was clear has to be announced again, now that it
      // can be taken.
      if (c->intr)
         c->events |= EV_IRQ;
   }
}

namespace {
// Shared by the immediate and DX forms. The permission check comes before CpuIn so that a refused
// access never reaches the device.
void
InTo(Cpu *c, const CpuInsn *i, uint16_t port)
{
   int size = i->sub ? 1 : i->osz;
   if (!CpuIoAllowed(c, port, size))
      CpuGP0(c);
   CpuSetRegSz(c, CPU_EAX, size, CpuIn(c, port, size));
}
void
OutFrom(Cpu *c, const CpuInsn *i, uint16_t port)
{
   int size = i->sub ? 1 : i->osz;
   if (!CpuIoAllowed(c, port, size))
      CpuGP0(c);
   CpuOut(c, port, size, c->regs[CPU_EAX]);
}
} // namespace

void
OpInImm(Cpu *c, const CpuInsn *i)
{
   // The immediate forms reach only ports 0 to 255, as the instruction encodes one byte; the DX
   // forms reach all 65536.
   InTo(c, i, (uint16_t)i->imm);
}
void
OpInDX(Cpu *c, const CpuInsn *i)
{
   InTo(c, i, (uint16_t)c->regs[CPU_EDX]);
}
void
OpOutImm(Cpu *c, const CpuInsn *i)
{
   OutFrom(c, i, (uint16_t)i->imm);
}
void
OpOutDX(Cpu *c, const CpuInsn *i)
{
   OutFrom(c, i, (uint16_t)c->regs[CPU_EDX]);
}

// ---- descriptor tables -------------------------------------------------------------------------

void
OpSldt(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   // The register form follows the operand size, while the memory form stores 16 bits whatever the
   // operand size; OpStr and OpSmsw do the same.
   if (i->mod == 3)
      CpuSetRegSz(c, i->rm, i->osz, c->seg[CPU_LDTR].sel);
   else
      CpuWrite(c, i->seg, CpuEa(c, i), 2, c->seg[CPU_LDTR].sel);
}

void
OpStr(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   if (i->mod == 3)
      CpuSetRegSz(c, i->rm, i->osz, c->seg[CPU_TR].sel);
   else
      CpuWrite(c, i->seg, CpuEa(c, i), 2, c->seg[CPU_TR].sel);
}

void
OpLldt(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   NeedCpl0(c);
   uint16_t sel = (uint16_t)CpuReadRm(c, i, 2);
   CpuSegment *l = &c->seg[CPU_LDTR];
   // A null selector, with any RPL, is legal here and leaves an empty LDT: rights and limit are
   // zero.
   if ((sel & ~3) == 0) {
      l->sel = sel;
      l->rights = 0;
      l->base = 0;
      l->limit = 0;
      return;
   }
   uint32_t lo, hi;
   // An LDT descriptor must itself come from the GDT, so a selector with the table bit set is
   // refused.
   if (sel & 4)
      CpuFault(c, CPU_GP, sel & ~3u);
   if (!CpuReadDesc(c, sel, &lo, &hi) || ((hi >> 8) & 0x1F) != 2)
      CpuFault(c, CPU_GP, sel & ~3u);
   // Presence is tested after the type, so a descriptor of the wrong kind gives #GP even when it
   // is also absent.
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, sel & ~3u);
   CpuDescToSeg(l, sel, lo, hi);
}

void
OpLtr(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   NeedCpl0(c);
   uint16_t sel = (uint16_t)CpuReadRm(c, i, 2);
   // Unlike LLDT, LTR does not accept a null selector.
   if ((sel & ~3) == 0)
      CpuGP0(c);
   uint32_t lo, hi;
   if (sel & 4)
      CpuFault(c, CPU_GP, sel & ~3u);
   if (!CpuReadDesc(c, sel, &lo, &hi))
      CpuFault(c, CPU_GP, sel & ~3u);
   uint32_t type = (hi >> 8) & 0x1F;
   // Only an available TSS, 16-bit (1) or 32-bit (9), can be loaded; a busy one faults.
   if (type != 1 && type != 9)
      CpuFault(c, CPU_GP, sel & ~3u);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, sel & ~3u);
   // Bit 9 of the high dword is the busy bit, turning type 1 into 3 and 9 into 11. It is set in
   // the GDT and in the cached copy alike, as CpuTaskSwitch relies on the type in both.
   CpuSysWrite(c, c->gdtr_base + (sel & ~7u) + 4, 4, hi | 0x200);
   CpuDescToSeg(&c->seg[CPU_TR], sel, lo, hi | 0x200);
}

namespace {
// Visibility of a descriptor for LAR/LSL/VERR/VERW at the current level.
bool
DescVisible(Cpu *c, uint16_t sel, uint32_t *lo, uint32_t *hi)
{
   // An unusable selector gives false, not a fault: the callers report it through ZF alone.
   if ((sel & ~3) == 0 || !CpuReadDesc(c, sel, lo, hi))
      return false;
   uint32_t type = (*hi >> 8) & 0x1F, dpl = (*hi >> 13) & 3, rpl = sel & 3;
   bool conforming_code = (type & 0x1C) == 0x1C;
   // DPL must be no lower than both CPL and RPL: at CPL 0 with RPL 3, a descriptor of DPL 0 stays
   // hidden. Conforming code is exempt.
   if (!conforming_code && (dpl < c->cpl || dpl < rpl))
      return false;
   return true;
}
void
SetZf(Cpu *c, bool z)
{
   // Goes through CpuGetFlags and CpuSetArith so that the other arithmetic flags keep their
   // current values.
   CpuSetArith(c, (CpuGetFlags(c) & ~F_ZF) | (z ? F_ZF : 0));
}
} // namespace

void
OpVerr(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   uint16_t sel = (uint16_t)CpuReadRm(c, i, 2);
   uint32_t lo, hi;
   // Data segments are always readable; code segments need the readable bit, which is the same bit
   // 9 that means writable for data.
   bool ok = DescVisible(c, sel, &lo, &hi) && (hi & 0x1000) && (!(hi & 0x800) || (hi & 0x200));
   SetZf(c, ok);
}

void
OpVerw(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   uint16_t sel = (uint16_t)CpuReadRm(c, i, 2);
   uint32_t lo, hi;
   bool ok = DescVisible(c, sel, &lo, &hi) && (hi & 0x1000) && !(hi & 0x800) && (hi & 0x200);
   SetZf(c, ok);
}

void
OpLar(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   uint16_t sel = (uint16_t)CpuReadRm(c, i, 2);
   uint32_t lo, hi;
   bool ok = DescVisible(c, sel, &lo, &hi);
   if (ok && !(hi & 0x1000)) {
      // Indexed by system type: TSSs, the LDT, call gates and the task gate have access rights to
      // report, while interrupt and trap gates do not.
      static const bool kSys[16] = {0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0};
      ok = kSys[(hi >> 8) & 0xF];
   }
   // On failure the destination register stays unchanged and only ZF tells.
   if (ok)
      CpuSetRegSz(c, i->reg, i->osz, hi & 0x00F0FF00u);
   SetZf(c, ok);
}

void
OpLsl(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   uint16_t sel = (uint16_t)CpuReadRm(c, i, 2);
   uint32_t lo, hi;
   bool ok = DescVisible(c, sel, &lo, &hi);
   if (ok && !(hi & 0x1000)) {
      // Narrower than the LAR table: gates have no limit, so only TSSs and the LDT remain.
      static const bool kSys[16] = {0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0};
      ok = kSys[(hi >> 8) & 0xF];
   }
   if (ok) {
      CpuSegment s;
      // A scratch segment is filled so that the limit reported is the one a real load of this
      // descriptor would give.
      CpuDescToSeg(&s, sel, lo, hi);
      CpuSetRegSz(c, i->reg, i->osz, s.limit);
   }
   SetZf(c, ok);
}

void
OpSgdt(Cpu *c, const CpuInsn *i)
{
   uint32_t ea = CpuEa(c, i);
   uint32_t base = i->osz == 2 ? (c->gdtr_base & 0xFFFFFF) : c->gdtr_base;
   // All six bytes are probed first, so a fault on the second part cannot leave the first already
   // stored.
   CpuProbeWrite(c, i->seg, ea, 6);
   CpuWrite(c, i->seg, ea, 2, c->gdtr_limit);
   // The base follows the limit, and its offset wraps at 64 KB with 16-bit addressing: 0xFFFE + 2
   // becomes 0.
   CpuWrite(c, i->seg, (ea + 2) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu), 4, base);
}

void
OpSidt(Cpu *c, const CpuInsn *i)
{
   uint32_t ea = CpuEa(c, i);
   uint32_t base = i->osz == 2 ? (c->idtr_base & 0xFFFFFF) : c->idtr_base;
   CpuProbeWrite(c, i->seg, ea, 6);
   CpuWrite(c, i->seg, ea, 2, c->idtr_limit);
   CpuWrite(c, i->seg, (ea + 2) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu), 4, base);
}

void
OpLgdt(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   uint32_t ea = CpuEa(c, i);
   uint32_t limit = CpuRead(c, i->seg, ea, 2);
   // Both fields are read before either register changes, so a fault leaves the old table in
   // force.
   uint32_t base = CpuRead(c, i->seg, (ea + 2) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu), 4);
   c->gdtr_limit = (uint16_t)limit;
   c->gdtr_base = i->osz == 2 ? (base & 0xFFFFFF) : base;
}

void
OpLidt(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   uint32_t ea = CpuEa(c, i);
   uint32_t limit = CpuRead(c, i->seg, ea, 2);
   uint32_t base = CpuRead(c, i->seg, (ea + 2) & (i->asz == 2 ? 0xFFFF : 0xFFFFFFFFu), 4);
   c->idtr_limit = (uint16_t)limit;
   // With a 16-bit operand size only 24 bits of the base are used, and the top byte becomes zero.
   c->idtr_base = i->osz == 2 ? (base & 0xFFFFFF) : base;
}

void
OpSmsw(Cpu *c, const CpuInsn *i)
{
   if (i->mod == 3)
      CpuSetRegSz(c, i->rm, i->osz, c->cr[0]);
   else
      CpuWrite(c, i->seg, CpuEa(c, i), 2, c->cr[0]);
}

void
OpLmsw(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   uint32_t v = CpuReadRm(c, i, 2) & 0xF;
   // Replaces MP, EM and TS, while PE is the OR of old and new: LMSW can enter protected mode but
   // never leave it. CR0 0x11 with operand 0 stays 0x11.
   uint32_t cr0 = (c->cr[0] & ~0xEu) | (v & 0xE) | (c->cr[0] & 1) | (v & 1);
   if ((cr0 ^ c->cr[0]) & 1) {
      c->cr[0] = cr0;
      CpuModeChanged(c);
   }
   c->cr[0] = cr0;
}

void
OpInvlpg(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   CpuTlbFlushPage(c, c->seg[i->seg].base + CpuEa(c, i));
}

void
OpClts(Cpu *c, const CpuInsn *)
{
   NeedCpl0(c);
   c->cr[0] &= ~8u;
}

void
OpInvd(Cpu *c, const CpuInsn *)
{
   // Beyond the privilege check there is nothing to do.
   NeedCpl0(c);
}
void
OpUd(Cpu *c, const CpuInsn *)
{
   CpuUD(c);
}

// ---- control and debug registers -------------------------------------------------------------

void
OpMovRdCr(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   // CR1 and those above CR4 do not exist.
   if (i->reg == 1 || i->reg > 4)
      CpuUD(c);
   c->regs[i->rm] = c->cr[i->reg];
}

void
OpMovCrRd(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   uint32_t v = c->regs[i->rm];
   switch (i->reg) {
   case 0: {
      // Paging needs protected mode, so PG without PE is refused before anything is stored.
      if ((v & 0x80000000u) && !(v & 1))
         CpuGP0(c);
      if ((v & 0x20000000u) && !(v & 0x40000000u))
         CpuGP0(c); // NW without CD
      // Undefined bits are dropped silently and ET always reads as one.
      v = (v & 0xE005003Fu) | 0x10;
      uint32_t old = c->cr[0];
      c->cr[0] = v;
      // PG, WP and PE all affect how an access is translated or checked, so cached translations
      // made under the old values must go.
      if ((old ^ v) & 0x80010001u)
         CpuTlbFlush(c, false);
      if ((old ^ v) & 1)
         CpuModeChanged(c);
      break;
   }
   case 2:
      c->cr[2] = v;
      break;
   case 3:
      c->cr[3] = v & 0xFFFFF018u;
      // Flushed even when the value is the same, as guests reload CR3 for just that purpose.
      CpuTlbFlush(c, true);
      break;
   case 4: {
      if (v & ~0x2DFu)
         CpuGP0(c); // VME PVI TSD DE PSE MCE PGE PCE OSFXSR; no PAE
      uint32_t old = c->cr[4];
      c->cr[4] = v;
      if ((old ^ v) & 0xB0)
         CpuTlbFlush(c, false);
      break;
   }
   default:
      CpuUD(c);
   }
}

void
OpMovRdDr(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   int r = i->reg;
   // DR4 and DR5 are aliases of DR6 and DR7 unless CR4.DE is set, when they are invalid.
   if (r == 4 || r == 5) {
      if (c->cr[4] & 8)
         CpuUD(c);
      r += 2;
   }
   c->regs[i->rm] = c->dr[r];
}

void
OpMovDrRd(Cpu *c, const CpuInsn *i)
{
   NeedCpl0(c);
   int r = i->reg;
   if (r == 4 || r == 5) {
      if (c->cr[4] & 8)
         CpuUD(c);
      r += 2;
   }
   uint32_t v = c->regs[i->rm];
   // Reserved bits are forced to their fixed values: writing 0 to DR6 stores 0xFFFF0FF0, and
   // writing 0 to DR7 stores 0x400.
   if (r == 6)
      v = (v & 0xE00F) | 0xFFFF0FF0u;
   else if (r == 7)
      v = (v & 0xFFFF2BFFu) | 0x400;
   c->dr[r] = v;
   // DR6 only reports status; the others can change which breakpoints are in force.
   if (r != 6)
      CpuDebugRegsChanged(c);
}

// Breakpoints of DR7: each enabled one (L or G bit) is an instruction breakpoint (R/W 00)
// or a data breakpoint on writes (01) or on reads and writes (11). I/O breakpoints (10)
// are not provided.
void
CpuDebugRegsChanged(Cpu *c)
{
   uint8_t exec = 0, data = 0;
   for (int n = 0; n < 4; n++) {
      if (!((c->dr[7] >> (2 * n)) & 3))
         continue;
      // Each breakpoint has two enable bits from bit 0 and four control bits from bit 16. DR7
      // 0x00010402 enables number 0 through its G bit with R/W 01, so data becomes 1.
      uint32_t rw = (c->dr[7] >> (16 + 4 * n)) & 3;
      if (rw == 0)
         exec |= (uint8_t)(1 << n);
      else if (rw != 2)
         data |= (uint8_t)(1 << n);
   }
   if (data != c->bp_data) {
      c->bp_data = data;
      CpuTlbFlush(c, false);
   }
   c->bp_exec = exec;
   if (exec || data)
      c->events |= EV_CHECK;
}

void
CpuDataBreak(Cpu *c, uint32_t lin, int size, bool write)
{
   for (int n = 0; n < 4; n++) {
      if (!(c->bp_data & (1 << n)))
         continue;
      uint32_t rw = (c->dr[7] >> (16 + 4 * n)) & 3;
      if (rw == 1 && !write)
         continue;
      // The length field is not in order: 2 means 8 bytes and 3 means 4.
      static const uint32_t kLen[4] = {1, 2, 8, 4};
      uint32_t len = kLen[(c->dr[7] >> (18 + 4 * n)) & 3];
      uint32_t addr = c->dr[n] & ~(len - 1);
      // Unsigned wrap-around makes two compares an overlap test. For 4 bytes at 0x1000, an access
      // at 0x1003 gives 3 < 4, and a 4-byte one at 0xFFE gives 2 < 4; at 0x1004 both fail.
      if (lin - addr < len || addr - lin < (uint32_t)size) {
         // Hits are only gathered here, so one access may match several breakpoints; EV_CHECK
         // brings them to notice afterwards.
         c->bp_hit |= (uint8_t)(1 << n);
         c->events |= EV_CHECK;
      }
   }
}

void
OpArpl(Cpu *c, const CpuInsn *i)
{
   NeedPM(c);
   uint32_t d = CpuReadRm(c, i, 2);
   uint32_t s = c->regs[i->reg] & 3;
   uint32_t f = CpuGetFlags(c) & ~F_ZF;
   // RPL is only ever raised: 0x08 against a source RPL of 3 becomes 0x0B with ZF set. Otherwise
   // the operand is not written and ZF is clear.
   if ((d & 3) < s) {
      CpuWriteRm(c, i, 2, (d & ~3u) | s);
      f |= F_ZF;
   }
   CpuSetArith(c, f);
}
