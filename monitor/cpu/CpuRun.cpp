// The run loop, the decoded-instruction cache lookup, external events and the exported
// state interface.
#include "monitor/cpu/CpuOps.h"
#include "monitor/cpu/FpuFast.h"

namespace {

// Direct-mapped by physical address: neighbouring instructions use neighbouring slots.
inline uint32_t
DcacheIndex(uint32_t phys)
{
   return phys & (CPU_DCACHE_SIZE - 1);
}
static_assert(CPU_DCACHE_SIZE == 1 << 14, "index width");
inline uint32_t
DcacheTag(const Cpu *c, uint32_t phys)
{
   return (phys & ~(uint32_t)(CPU_DCACHE_SIZE - 1)) | 1u | ((uint32_t)c->code32 << 1);
}
inline bool
DcacheHit(const Cpu *c, const CpuDecoded *d, uint32_t phys)
{
   return d->tag == DcacheTag(c, phys) && d->gen == c->gen[(phys >> 12) & (CPU_GEN_SIZE - 1)] &&
          (uint64_t)c->eip + d->insn.len - 1 <= c->seg[CPU_CS].limit;
}

// The decoded instruction at CS:EIP, from the cache when it is still valid. `*slot` is
// set to the cache entry that holds it, or null when it is not cached, and `*phys` to
// its physical address then.
const CpuInsn *
Fetch(Cpu *c, CpuDecoded **slot, uint32_t *phys_out)
{
   uint32_t lin = c->seg[CPU_CS].base + c->eip;
   const CpuTlbEntry *e = &c->itlb[CpuItlbIndexOf(lin, c->user)];
   if (e->rtag == (lin & ~0xFFFu)) {
      uint32_t phys = e->phys | (lin & 0xFFF);
      CpuDecoded *d = &c->dcache[DcacheIndex(phys)];
      *slot = d;
      *phys_out = phys;
      if (DcacheHit(c, d, phys))
         return &d->insn;
      CpuInsn tmp;
      if (CpuDecode(c, &tmp)) {
         d->tag = DcacheTag(c, phys);
         d->gen = c->gen[(phys >> 12) & (CPU_GEN_SIZE - 1)];
         d->insn = tmp;
         return &d->insn;
      }
      *slot = nullptr;
      c->scratch = tmp;
      return &c->scratch;
   }
   *slot = nullptr;
   CpuDecode(c, &c->scratch);
   return &c->scratch;
}

bool
CanTakeIrq(const Cpu *c)
{
   return (c->eflags & F_IF) && !c->int_shadow;
}

// Handles the pending-event word at an instruction boundary. Returns an exit code or -1.
int
Events(Cpu *c)
{
   uint32_t ev = c->events;
   if (ev & EV_STOP) {
      c->events &= ~EV_STOP;
      return CPU_EXIT_STOP;
   }
   if (c->int_shadow) {
      // The instruction after STI or a load of SS runs before any interrupt.
      c->int_shadow = 0;
      c->events &= ~EV_SHADOW;
      if (c->eflags & F_TF) {
         c->step = 1;
         c->events |= EV_TF;
      }
      return -1;
   }
   c->events &= ~EV_SHADOW;
   c->insn_eip = c->eip;
   c->insn_esp = c->regs[CPU_ESP];
   if ((ev & EV_NMI) && c->nmi && !c->nmi_blocked) {
      c->nmi = 0;
      c->nmi_blocked = 1;
      c->halted = 0;
      c->events &= ~EV_NMI;
      CpuInterrupt(c, CPU_NMI_VEC, INT_EXT, false, 0);
   } else if (c->intr && CanTakeIrq(c)) {
      if (c->events & EV_WINDOW) {
         c->events &= ~EV_WINDOW;
         c->want_window = 0;
         return CPU_EXIT_WINDOW;
      }
      c->halted = 0;
      uint8_t vec = c->io.intack ? c->io.intack(c->io.ctx) : 0x08;
      CpuInterrupt(c, vec, INT_EXT, false, 0);
   } else if ((c->events & EV_WINDOW) && CanTakeIrq(c)) {
      c->events &= ~EV_WINDOW;
      c->want_window = 0;
      return CPU_EXIT_WINDOW;
   }
   if (!c->intr || !(c->eflags & F_IF))
      c->events &= ~EV_IRQ;
   if (c->eflags & F_TF) {
      c->step = 1;
      c->events |= EV_TF;
   } else
      c->events &= ~EV_TF;
   c->events &= ~EV_CHECK;
   if (c->task_trap) {
      // Debug trap flag of a new task: a trap on entry.
      c->task_trap = 0;
      c->dr[6] |= 0x8000;
      CpuInterrupt(c, CPU_DB, INT_EXT, false, 0);
   }
   return -1;
}

void
ResetState(Cpu *c)
{
   memset(c->regs, 0, sizeof c->regs);
   c->regs[CPU_EDX] = 0x619;
   c->eip = 0xFFF0;
   c->eflags = 2;
   c->lf_op = LF_NONE;
   for (int s = 0; s < 6; s++) {
      c->seg[s].sel = 0;
      c->seg[s].base = 0;
      c->seg[s].limit = 0xFFFF;
      c->seg[s].rights = 0x93;
   }
   c->seg[CPU_CS].sel = 0xF000;
   c->seg[CPU_CS].base = 0xFFFF0000u;
   c->seg[CPU_CS].rights = 0x9B;
   c->seg[CPU_LDTR] = {0xFFFF, 0, 0x82, 0, 0};
   c->seg[CPU_TR] = {0xFFFF, 0, 0x8B, 0, 0};
   memset(c->cr, 0, sizeof c->cr);
   c->cr[0] = 0x60000010u;
   memset(c->dr, 0, sizeof c->dr);
   c->dr[6] = 0xFFFF0FF0u;
   c->dr[7] = 0x400;
   c->gdtr_base = c->idtr_base = 0;
   c->gdtr_limit = c->idtr_limit = 0xFFFF;
   c->tsc = 0;
   c->sysenter_cs = c->sysenter_esp = c->sysenter_eip = 0;
   c->apic_base = 0xFEE00000u;
   c->mtrr_def = 0;
   c->halted = c->nmi = c->int_shadow = c->nmi_blocked = 0;
   c->in_exception = c->reset_req = 0;
   c->step = c->task_trap = 0;
   c->bp_exec = c->bp_data = c->bp_hit = c->rf_pending = 0;
   c->events = c->intr ? EV_IRQ : 0;
   Fpu_Reset(&c->fpu);
   CpuSetCpl(c, 0);
   CpuModeChanged(c);
   CpuTlbFlush(c, false);
}

} // namespace

void
Cpu_Init(Cpu *c, const CpuIoOps *io)
{
   memset(c, 0, sizeof *c);
   if (io)
      c->io = *io;
   c->a20_mask = 0xFFFFFFFFu;
   CpuTlbClear(c);
   ResetState(c);
}

void
Cpu_Reset(Cpu *c)
{
   ResetState(c);
}

namespace {

// Work between two instructions, entered only when the pending-event word is not zero:
// the single-step trap of the instruction just done, a port stop, interrupts, halt.
int
Boundary(Cpu *c)
{
   if (c->step || c->bp_hit) {
      // Traps of the instruction just done: single step and data breakpoints.
      c->dr[6] = (c->dr[6] & ~0xFu) | c->bp_hit | (c->step ? 0x4000 : 0);
      c->step = 0;
      c->bp_hit = 0;
      c->insn_eip = c->eip;
      c->insn_esp = c->regs[CPU_ESP];
      CpuInterrupt(c, CPU_DB, INT_EXT, false, 0);
   }
   if (c->bp_exec || c->rf_pending) {
      // Instruction breakpoints fault before the instruction unless RF holds them off for it.
      if (c->rf_pending) {
         c->rf_pending = 0;
         c->eflags &= ~F_RF;
      }
      if (c->eflags & F_RF) {
         c->rf_pending = 1;
      } else {
         uint32_t lin = c->seg[CPU_CS].base + c->eip;
         uint32_t hit = 0;
         for (int n = 0; n < 4; n++)
            if ((c->bp_exec & (1 << n)) && c->dr[n] == lin)
               hit |= 1u << n;
         if (hit) {
            c->dr[6] = (c->dr[6] & ~0xFu) | hit;
            c->insn_eip = c->eip;
            c->insn_esp = c->regs[CPU_ESP];
            c->eflags |= F_RF; // the handler's IRET resumes without hitting it again
            CpuInterrupt(c, CPU_DB, INT_EXT, false, 0);
            c->rf_pending = 0;
         }
      }
   }
   if (c->stop_io) {
      c->stop_io = 0;
      return CPU_EXIT_IO;
   }
   c->events &= ~EV_CHECK;
   if (c->bp_exec || c->rf_pending)
      c->events |= EV_CHECK; // look at every boundary
   if (c->events & ~EV_CHECK) {
      int r = Events(c);
      if (r >= 0)
         return r;
   }
   if (c->halted) {
      c->events |= EV_CHECK; // look again at the next run
      return CPU_EXIT_HLT;
   }
   return -1;
}

// The instruction loop, kept apart from the fault landing pad so that it is compiled
// without the restrictions that setjmp puts on its caller.
__attribute__((noinline)) CpuExit
Loop(Cpu *c, uint64_t end)
{
   // The count lives in a register here and is stored after every instruction for the
   // handlers, port callbacks and the fault path that read it; nothing else writes it.
   uint64_t retired = c->retired;
   for (;;) {
      if (c->events) {
         int r = Boundary(c);
         if (r >= 0)
            return (CpuExit)r;
      }
      if (retired >= end)
         return CPU_EXIT_BUDGET;
      // A block runs only with nothing pending: an event word left set by the boundary
      // work (a single-step trap, an interrupt held off by STI) wants the next single
      // instruction.
      CpuTransResult tr = CPU_TRANS_NONE;
      if (c->trans.on && !c->reference && !c->events) {
         tr = CpuTransRun(c, end);
         if (tr == CPU_TRANS_RAN) {
            retired = c->retired;
            continue;
         }
      }
      c->insn_eip = c->eip;
      c->insn_esp = c->regs[CPU_ESP];
      uint32_t lin = c->seg[CPU_CS].base + c->eip;
      CpuDecoded *d;
      uint32_t phys = 0;
      const CpuInsn *i = Fetch(c, &d, &phys);
      uint32_t len = i->len;
      uint32_t next = c->eip + len;
      uint32_t emask = c->code32 ? 0xFFFFFFFFu : 0xFFFFu;
      const uint32_t key = c->fetch_key; // as it was when this instruction was fetched
      c->eip = next & emask;
      i->fn(c, i);
      c->retired = ++retired;
      // Chained code after a cached instruction: the next one runs from its cache entry
      // without a return to the full path above as long as it is cached for the same code
      // size, its page's generation and the fetch key (no TLB flush, CS load or privilege
      // change) stay, it lies well inside its page and the CS limit, and nothing is pending.
      // In sequence it is the entry `len` further on; after a control transfer it is looked
      // up by the target's physical address, through the instruction TLB when the target lies in
      // another page. Any of these failing sends the next instruction through the full path.
      // An instruction starting at or below `last` ends inside the limit and without
      // wrapping the 16-bit or 32-bit offset, so `eip` below needs no mask.
      // On the translated path only code that is not translated yet goes on here, up to
      // its next jump, where a block may start.
      const bool to_jump = c->trans.on;
      if (!d || c->reference || (to_jump && tr != CPU_TRANS_COLD))
         continue;
      uint32_t top = c->seg[CPU_CS].limit < emask ? c->seg[CPU_CS].limit : emask;
      if (top < 15)
         continue;
      const uint32_t last = top - 15;
      const uint32_t cs_base = c->seg[CPU_CS].base;
      const bool user = c->user; // changes only with the fetch key
      uint32_t page_lin = lin & ~0xFFFu;
      uint32_t page_phys = phys & ~0xFFFu;
      uint32_t tag = d->tag;
      const uint32_t *genp = &c->gen[(phys >> 12) & (CPU_GEN_SIZE - 1)];
      // `stop`: the last start in sequence that also leaves a whole instruction inside the
      // page. When the next one starts too near the page end only a jump goes on.
      uint32_t eip = next, stop = 0;
      uint32_t off = (lin & 0xFFF) + len;
      if (off > 0x1000u - 15) {
         eip = ~0u;
      } else {
         stop = eip + (0x1000u - 15 - off);
         if (stop < eip || stop > last)
            stop = last; // past 4 GB: only the limit bounds it
      }
      for (;;) {
         if ((c->events | (retired >= end)) || c->fetch_key != key)
            break;
         if (c->eip == eip && eip <= stop) {
            d += len;
         } else if (to_jump) {
            break;
         } else {
            // A control transfer (or the end of the page in sequence): the target's entry.
            eip = c->eip;
            if (eip > last)
               break;
            uint32_t l = cs_base + eip;
            if ((l & ~0xFFFu) != page_lin) {
               const CpuTlbEntry *e = &c->itlb[CpuItlbIndexOf(l, user)];
               if (e->rtag != (l & ~0xFFFu))
                  break;
               page_lin = l & ~0xFFFu;
               page_phys = e->phys;
               genp = &c->gen[(page_phys >> 12) & (CPU_GEN_SIZE - 1)];
               tag = DcacheTag(c, page_phys);
            }
            uint32_t o = l & 0xFFF;
            if (o > 0x1000u - 15)
               break;
            stop = eip + (0x1000u - 15 - o);
            if (stop < eip || stop > last)
               stop = last;
            d = &c->dcache[DcacheIndex(page_phys | o)];
         }
         if (d->tag != tag || d->gen != *genp)
            break;
         i = &d->insn;
         len = i->len;
         c->insn_eip = eip;
         c->insn_esp = c->regs[CPU_ESP];
         eip += len;
         c->eip = eip;
         i->fn(c, i);
         c->retired = ++retired;
      }
   }
}

} // namespace

CpuExit
Cpu_Run(Cpu *c, uint64_t budget)
{
   c->run_end = c->retired + budget;
   c->run_start = c->retired;
   c->stop_io = 0;
   c->events |= EV_CHECK; // a halted processor may wake; a pending trap is taken first
   if (setjmp(c->jb)) {
      if (c->io_abort) {
         c->io_abort = 0;
         c->eip = c->insn_eip;
         c->regs[CPU_ESP] = c->insn_esp;
         c->tsc += c->retired - c->run_start;
         c->run_start = c->retired;
         return CPU_EXIT_IO;
      }
      if (!c->in_exception) {
         c->eip = c->insn_eip;
         c->regs[CPU_ESP] = c->insn_esp;
      }
      c->step = 0;
      CpuDeliverFault(c);
      if (c->reset_req) {
         c->reset_req = 0;
         c->tsc += c->retired - c->run_start;
         c->run_start = c->retired;
         return CPU_EXIT_RESET;
      }
   }
   CpuExit e = Loop(c, c->run_end);
   c->tsc += c->retired - c->run_start;
   c->run_start = c->retired;
   return e;
}

uint64_t
Cpu_InstructionsRetired(const Cpu *c)
{
   return c->retired;
}

void
Cpu_SetIrq(Cpu *c, bool level)
{
   c->intr = level ? 1 : 0;
   if (level)
      c->events |= EV_IRQ;
}

void
Cpu_RaiseNmi(Cpu *c)
{
   c->nmi = 1;
   c->events |= EV_NMI;
}

void
Cpu_RequestStop(Cpu *c)
{
   c->events |= EV_STOP;
}

void
Cpu_SetReferencePath(Cpu *c, bool on)
{
   c->reference = on ? 1 : 0;
}

void
Cpu_RetryIo(Cpu *c)
{
   c->io_retry = 1;
}

void
Cpu_WantInterruptWindow(Cpu *c, bool want)
{
   c->want_window = want ? 1 : 0;
   if (want)
      c->events |= EV_WINDOW;
   else
      c->events &= ~EV_WINDOW;
}

void
Cpu_GetState(Cpu *c, CpuState *s)
{
   s->eip = c->eip;
   memcpy(s->regs, c->regs, sizeof s->regs);
   s->eflags = CpuGetFlags(c);
   memcpy(s->seg, c->seg, sizeof s->seg);
   memcpy(s->cr, c->cr, sizeof s->cr);
   memcpy(s->dr, c->dr, sizeof s->dr);
   s->gdtr_base = c->gdtr_base;
   s->idtr_base = c->idtr_base;
   s->gdtr_limit = c->gdtr_limit;
   s->idtr_limit = c->idtr_limit;
   s->cpl = c->cpl;
   s->tsc = c->tsc;
   s->sysenter_cs = c->sysenter_cs;
   s->sysenter_esp = c->sysenter_esp;
   s->sysenter_eip = c->sysenter_eip;
   s->apic_base = c->apic_base;
   s->halted = c->halted;
   s->intr = c->intr;
   s->nmi = c->nmi;
   s->int_shadow = c->int_shadow;
   s->a20_mask = c->a20_mask;
   s->fpu = c->fpu;
}

void
Cpu_SetState(Cpu *c, const CpuState *s)
{
   c->eip = s->eip;
   memcpy(c->regs, s->regs, sizeof c->regs);
   c->lf_op = LF_NONE;
   c->eflags = (s->eflags | 2) & ~(0x8028u | 0xFFC00000u);
   memcpy(c->seg, s->seg, sizeof c->seg);
   memcpy(c->cr, s->cr, sizeof c->cr);
   memcpy(c->dr, s->dr, sizeof c->dr);
   c->gdtr_base = s->gdtr_base;
   c->idtr_base = s->idtr_base;
   c->gdtr_limit = s->gdtr_limit;
   c->idtr_limit = s->idtr_limit;
   c->tsc = s->tsc;
   c->sysenter_cs = s->sysenter_cs;
   c->sysenter_esp = s->sysenter_esp;
   c->sysenter_eip = s->sysenter_eip;
   c->apic_base = s->apic_base;
   c->halted = s->halted;
   c->intr = s->intr;
   c->nmi = s->nmi;
   c->int_shadow = s->int_shadow;
   c->a20_mask = s->a20_mask ? s->a20_mask : 0xFFFFFFFFu;
   c->fpu = s->fpu;
   FpuFast_NormalizeTags(&c->fpu); // a state from outside may carry any tags
   CpuSetCpl(c, CpuV86(c) ? 3 : (CpuPE(c) ? s->cpl & 3 : 0));
   CpuModeChanged(c);
   CpuTlbFlush(c, false);
   CpuDebugRegsChanged(c);
   c->events = (c->intr ? EV_IRQ : 0) | (c->nmi ? EV_NMI : 0) | (c->int_shadow ? EV_SHADOW : 0) |
               ((c->eflags & F_TF) ? EV_TF : 0) | (c->want_window ? EV_WINDOW : 0);
}
