// String instructions with REP/REPE/REPNE. A repeated instruction runs in slices: it
// stops between elements when an event is pending or a slice is used up, leaving EIP on
// itself so that it resumes after the event.
#include "monitor/cpu/CpuOps.h"

namespace {

// Carries out the x86 string moves, stores, loads, compares, scans and port transfers on the
// emulated processor. The handlers work on the live index and count registers in Cpu and update
// them after each element or block, so a fault or a stop in the middle leaves a state from which
// the same instruction can go on. REP MOVS and REP STOS first offer the work to a block routine
// that goes straight to host memory, and do one element through CpuRead and CpuWrite when it
// returns 0. SLICE is tested after an element or block, so a block may carry a run past it.
enum { SLICE = 4096 };

inline uint32_t
Idx(const Cpu *c, int r, int asz)
{
   // With 16-bit addressing only the low half counts: ESI 0x12340010 gives offset 0x0010.
   return asz == 2 ? (c->regs[r] & 0xFFFF) : c->regs[r];
}
inline void
Adv(Cpu *c, int r, int asz, int32_t d)
{
   // A 16-bit index wraps inside its low half and leaves the upper half alone: 0x0001FFFF plus 1
   // becomes 0x00010000.
   if (asz == 2)
      c->regs[r] = (c->regs[r] & 0xFFFF0000u) | ((c->regs[r] + d) & 0xFFFF);
   else
      c->regs[r] += (uint32_t)d;
}
// The address size, not the operand size, picks CX or ECX as the counter.
inline uint32_t
Count(const Cpu *c, int asz)
{
   return Idx(c, CPU_ECX, asz);
}
inline void
DecCount(Cpu *c, int asz)
{
   Adv(c, CPU_ECX, asz, -1);
}
inline int
Size(const CpuInsn *i)
{
   return i->sub ? 1 : i->osz;
}
inline int32_t
Step(const Cpu *c, int size)
{
   // DF set makes the index registers run downwards, by one element size at a time.
   return (c->eflags & F_DF) ? -size : size;
}

// After one element of a repeated instruction: true when the loop must stop for now.
inline bool
Pause(Cpu *c, uint32_t n)
{
   // Callers count n from zero on each entry and ask only after finishing an element, so even a
   // steady stream of events lets every resume make progress.
   if (n >= SLICE || (c->events & (EV_IRQ | EV_NMI | EV_STOP))) {
      c->eip = c->insn_eip;
      return true;
   }
   return false;
}

// Fast block copy for REP MOVS with DF clear when both sides sit in RAM pages: copies
// whole elements up to the nearer page end. Returns the number of elements copied.
uint32_t
MovsBlock(Cpu *c, const CpuInsn *i, int size, uint32_t count)
{
   // Only forward runs with 32-bit addressing qualify: the code below adds to the whole registers,
   // which would be wrong for indexes that wrap at 64 KB.
   if ((c->eflags & F_DF) || i->asz != 4)
      return 0;
   uint32_t si = c->regs[CPU_ESI], di = c->regs[CPU_EDI];
   const CpuSegCheck *ks = &c->chk[i->seg];
   const CpuSegCheck *kd = &c->chk[CPU_ES];
   if (!ks->rd || !kd->wr || si < ks->lo || di < kd->lo)
      return 0;
   uint32_t ls = c->seg[i->seg].base + si, ld = c->seg[CPU_ES].base + di;
   const CpuTlbEntry *es = &c->tlb[c->user][CpuTlbIndexOf(ls)];
   const CpuTlbEntry *ed = &c->tlb[c->user][CpuTlbIndexOf(ld)];
   // Both pages must already have a matching TLB tag, for reading on one side and writing on the
   // other. Otherwise 0 sends the caller to the element path.
   if (es->rtag != (ls & ~0xFFFu) || ed->wtag != (ld & ~0xFFFu))
      return 0;
   // The nearer page end bounds the copy: with page offsets 0x120 and 0xFF0 the room is 0xEE0
   // against 0x10, so at most 16 bytes or four dwords go in one call.
   uint32_t room = 0x1000 - (ls & 0xFFF);
   if (0x1000 - (ld & 0xFFF) < room)
      room = 0x1000 - (ld & 0xFFF);
   uint64_t lim_s = (uint64_t)ks->hi - si + 1, lim_d = (uint64_t)kd->hi - di + 1;
   if (lim_s < room)
      room = (uint32_t)lim_s;
   if (lim_d < room)
      room = (uint32_t)lim_d;
   // Rounding down leaves an element that straddles the page end to the caller: 2 bytes of room
   // for a dword give n = 0.
   uint32_t n = room / size;
   if (n > count)
      n = count;
   if (n == 0)
      return 0;
   const uint8_t *src = CpuTlbHost(es, ls);
   uint8_t *dst = CpuTlbHost(ed, ld);
   // Overlapping forward copies take the element loop, which repeats the pattern.
   if (dst > src && dst < src + n * size)
      return 0;
   memmove(dst, src, n * size);
   c->regs[CPU_ESI] += n * size;
   c->regs[CPU_EDI] += n * size;
   c->regs[CPU_ECX] -= n;
   return n;
}

// The STOS counterpart of MovsBlock, with only a destination to check. It returns the number of
// elements stored, with EDI and ECX already moved on, or 0 with nothing changed.
uint32_t
StosBlock(Cpu *c, const CpuInsn *i, int size, uint32_t count)
{
   if ((c->eflags & F_DF) || i->asz != 4)
      return 0;
   uint32_t di = c->regs[CPU_EDI];
   const CpuSegCheck *kd = &c->chk[CPU_ES];
   if (!kd->wr || di < kd->lo)
      return 0;
   uint32_t ld = c->seg[CPU_ES].base + di;
   const CpuTlbEntry *ed = &c->tlb[c->user][CpuTlbIndexOf(ld)];
   if (ed->wtag != (ld & ~0xFFFu))
      return 0;
   uint32_t room = 0x1000 - (ld & 0xFFF);
   uint64_t lim_d = (uint64_t)kd->hi - di + 1;
   if (lim_d < room)
      room = (uint32_t)lim_d;
   uint32_t n = room / size;
   if (n > count)
      n = count;
   if (n == 0)
      return 0;
   uint8_t *dst = CpuTlbHost(ed, ld);
   uint32_t v = c->regs[CPU_EAX];
   // Bytes can go through memset; wider elements are stored one by one because their bytes may
   // differ.
   if (size == 1)
      memset(dst, (int)(v & 0xFF), n);
   else
      for (uint32_t k = 0; k < n; k++)
         CpuSt(dst + k * size, size, v);
   c->regs[CPU_EDI] += n * size;
   c->regs[CPU_ECX] -= n;
   return n;
}

} // namespace

void
OpMovs(Cpu *c, const CpuInsn *i)
{
   int size = Size(i), asz = i->asz;
   if (!i->rep) {
      // Both accesses come before the registers move, so a fault in either leaves ESI and EDI at
      // the element to be retried.
      uint32_t v = CpuRead(c, i->seg, Idx(c, CPU_ESI, asz), size);
      CpuWrite(c, CPU_ES, Idx(c, CPU_EDI, asz), size, v);
      Adv(c, CPU_ESI, asz, Step(c, size));
      Adv(c, CPU_EDI, asz, Step(c, size));
      return;
   }
   for (uint32_t n = 0;;) {
      // Read afresh on each round, since MovsBlock and DecCount both change it.
      uint32_t cnt = Count(c, asz);
      if (cnt == 0)
         return;
      uint32_t b = MovsBlock(c, i, size, cnt);
      if (b) {
         n += b;
      } else {
         uint32_t v = CpuRead(c, i->seg, Idx(c, CPU_ESI, asz), size);
         CpuWrite(c, CPU_ES, Idx(c, CPU_EDI, asz), size, v);
         Adv(c, CPU_ESI, asz, Step(c, size));
         Adv(c, CPU_EDI, asz, Step(c, size));
         DecCount(c, asz);
         n++;
      }
      // The count is tested before Pause: a finished instruction must not have EIP set back to
      // itself.
      if (Count(c, asz) == 0)
         return;
      if (Pause(c, n))
         return;
   }
}

void
OpStos(Cpu *c, const CpuInsn *i)
{
   int size = Size(i), asz = i->asz;
   if (!i->rep) {
      CpuWrite(c, CPU_ES, Idx(c, CPU_EDI, asz), size, c->regs[CPU_EAX]);
      Adv(c, CPU_EDI, asz, Step(c, size));
      return;
   }
   for (uint32_t n = 0;;) {
      uint32_t cnt = Count(c, asz);
      if (cnt == 0)
         return;
      // Up to a page is filled per round; whatever StosBlock declines is stored below as a single
      // element, after which the block way is tried again.
      uint32_t b = StosBlock(c, i, size, cnt);
      if (b) {
         n += b;
      } else {
         CpuWrite(c, CPU_ES, Idx(c, CPU_EDI, asz), size, c->regs[CPU_EAX]);
         Adv(c, CPU_EDI, asz, Step(c, size));
         DecCount(c, asz);
         n++;
      }
      if (Count(c, asz) == 0)
         return;
      if (Pause(c, n))
         return;
   }
}

void
OpLods(Cpu *c, const CpuInsn *i)
{
   int size = Size(i), asz = i->asz;
   for (uint32_t n = 0;;) {
      // A repeat count of zero ends the instruction before any access, leaving EAX as it was.
      if (i->rep && Count(c, asz) == 0)
         return;
      CpuSetRegSz(c, CPU_EAX, size, CpuRead(c, i->seg, Idx(c, CPU_ESI, asz), size));
      Adv(c, CPU_ESI, asz, Step(c, size));
      if (!i->rep)
         return;
      DecCount(c, asz);
      if (Count(c, asz) == 0 || Pause(c, ++n))
         return;
   }
}

void
OpCmps(Cpu *c, const CpuInsn *i)
{
   int size = Size(i), asz = i->asz;
   for (uint32_t n = 0;;) {
      if (i->rep && Count(c, asz) == 0)
         return;
      uint32_t a = CpuRead(c, i->seg, Idx(c, CPU_ESI, asz), size);
      uint32_t b = CpuRead(c, CPU_ES, Idx(c, CPU_EDI, asz), size);
      // Flags are set for every pair, so the last one compared decides what the guest sees; a zero
      // count leaves them untouched.
      CpuAluOp(c, 7, size, a, b);
      Adv(c, CPU_ESI, asz, Step(c, size));
      Adv(c, CPU_EDI, asz, Step(c, size));
      if (!i->rep)
         return;
      DecCount(c, asz);
      bool eq = (a & CpuMask(size)) == (b & CpuMask(size));
      // REPE (0xF3) goes on while the elements are equal, the other prefix while they differ. With
      // REPE, 5 against 5 continues and 5 against 6 stops. This must come before Pause, or a
      // compare that has ended would be resumed and run on past the mismatch.
      if (Count(c, asz) == 0 || eq != (i->rep == 0xF3))
         return;
      if (Pause(c, ++n))
         return;
   }
}

void
OpScas(Cpu *c, const CpuInsn *i)
{
   int size = Size(i), asz = i->asz;
   for (uint32_t n = 0;;) {
      if (i->rep && Count(c, asz) == 0)
         return;
      uint32_t a = CpuRegSz(c, CPU_EAX, size);
      // Only the destination side is read, through ES; the accumulator is the other operand and is
      // never written.
      uint32_t b = CpuRead(c, CPU_ES, Idx(c, CPU_EDI, asz), size);
      CpuAluOp(c, 7, size, a, b);
      Adv(c, CPU_EDI, asz, Step(c, size));
      if (!i->rep)
         return;
      DecCount(c, asz);
      bool eq = a == (b & CpuMask(size));
      // Either end condition leaves EDI one element beyond the one that decided it.
      if (Count(c, asz) == 0 || eq != (i->rep == 0xF3))
         return;
      if (Pause(c, ++n))
         return;
   }
}

void
OpIns(Cpu *c, const CpuInsn *i)
{
   int size = Size(i), asz = i->asz;
   uint16_t port = (uint16_t)c->regs[CPU_EDX];
   // Permission is checked once per entry and before the count, so a forbidden port faults even
   // when the count is zero, and a resumed slice is checked again.
   if (!CpuIoAllowed(c, port, size))
      CpuGP0(c);
   for (uint32_t n = 0;;) {
      if (i->rep && Count(c, asz) == 0)
         return;
      uint32_t di = Idx(c, CPU_EDI, asz);
      // Reading a port can have side effects, so the destination is probed first; a fault found
      // only after CpuIn would lose the value already taken from the device.
      CpuProbeWrite(c, CPU_ES, di, size);
      uint32_t v = CpuIn(c, port, size);
      CpuWrite(c, CPU_ES, di, size, v);
      Adv(c, CPU_EDI, asz, Step(c, size));
      if (!i->rep)
         return;
      DecCount(c, asz);
      if (Count(c, asz) == 0)
         return;
      // A port callback asked to stop: the element is complete, so EIP goes back to the
      // instruction and the remaining count is done later.
      if (c->stop_io) {
         c->eip = c->insn_eip;
         return;
      }
      if (Pause(c, ++n))
         return;
   }
}

void
OpOuts(Cpu *c, const CpuInsn *i)
{
   int size = Size(i), asz = i->asz;
   uint16_t port = (uint16_t)c->regs[CPU_EDX];
   if (!CpuIoAllowed(c, port, size))
      CpuGP0(c);
   for (uint32_t n = 0;;) {
      if (i->rep && Count(c, asz) == 0)
         return;
      // Memory is read before the port is written, so a faulting source sends nothing to the
      // device.
      uint32_t v = CpuRead(c, i->seg, Idx(c, CPU_ESI, asz), size);
      CpuOut(c, port, size, v);
      Adv(c, CPU_ESI, asz, Step(c, size));
      if (!i->rep)
         return;
      DecCount(c, asz);
      if (Count(c, asz) == 0)
         return;
      // As in OpIns, tested only while elements remain; after the last one EIP already stands past
      // the instruction.
      if (c->stop_io) {
         c->eip = c->insn_eip;
         return;
      }
      if (Pause(c, ++n))
         return;
   }
}
