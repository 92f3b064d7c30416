// Segment registers and descriptors: loads in real, virtual-8086 and protected mode, the
// offset check data of each register, and privilege-level bookkeeping.
#include "monitor/cpu/Cpu.h"

// Turns selectors into cached segment state and keeps the data that offsets and access rights are
// checked against in step with it. A protected-mode load reads the descriptor, validates it, marks
// it accessed, unpacks it into the register and then rebuilds the check data. Returns split this
// work: the CpuCheckReturn functions validate and hand back the descriptor words, while
// CpuLoadCsDesc and CpuLoadSsDesc commit such words without checking them. The validation relies
// on CpuFault not returning.
void
CpuSegFault(Cpu *c, int seg)
{
   if (seg == CPU_SS)
      CpuFault(c, CPU_SS_VEC, 0);
   CpuFault(c, CPU_GP, 0);
}

namespace {

void
Recheck(Cpu *c, int seg)
{
   const CpuSegment *s = &c->seg[seg];
   CpuSegCheck *k = &c->chk[seg];
   k->lo = 0;
   k->hi = s->limit;
   k->rd = k->wr = 1;
   if (!CpuPM(c))
      return;
   uint32_t r = s->rights;
   // Null registers also end up here, because their rights are zero, so using one is refused even
   // though loading it was allowed.
   if (!(r & 0x80) || !(r & 0x10)) {
      k->rd = k->wr = 0;
      return;
   }
   if (r & 0x8) { // code
      k->rd = (r & 2) ? 1 : 0;
      k->wr = 0;
   } else { // data
      k->wr = (r & 2) ? 1 : 0;
      if (r & 4) { // expand-down
         // Expand-down allows the offsets above the limit: limit 0xFFF with the 16-bit size gives
         // 0x1000 to 0xFFFF.
         k->lo = s->limit + 1;
         k->hi = (r & 0x4000) ? 0xFFFFFFFFu : 0xFFFF;
         // With this limit lo wraps to 0, which would open the full range where none is valid.
         if (k->lo == 0 && s->limit == 0xFFFFFFFFu) {
            k->rd = k->wr = 0;
         }
      }
   }
}

} // namespace

void
CpuSegRecheck(Cpu *c, int seg)
{
   if (seg > CPU_GS)
      return;
   if (seg == CPU_CS)
      c->fetch_key++;
   Recheck(c, seg);
   const CpuSegCheck *k = &c->chk[seg];
   // Index 0 serves reads and 1 writes. A refused access gets lo above hi, a range that no offset
   // satisfies.
   for (int w = 0; w < 2; w++)
      c->access[seg][w] =
         (w ? k->wr : k->rd) ? CpuSegAccess{k->hi, k->lo, 0} : CpuSegAccess{0, 0xFFFFFFFFu, 0};
   // SS counts as flat only with a 32-bit stack, so stack32 must be up to date before this
   // function runs.
   bool flat = k->rd && k->wr && k->lo == 0 && k->hi == 0xFFFFFFFFu && c->seg[seg].base == 0 &&
               (seg != CPU_SS || c->stack32);
   uint8_t key = (uint8_t)((c->flat_key & ~(1u << seg)) | (flat ? 1u << seg : 0));
   if (key != c->flat_key) {
      c->flat_key = key;
      c->fetch_key++;
   }
}

void
CpuSetCpl(Cpu *c, uint32_t cpl)
{
   c->fetch_key++;
   c->cpl = cpl;
   c->user = cpl == 3;
}

void
CpuModeChanged(Cpu *c)
{
   if (CpuV86(c)) {
      c->code32 = 0;
      c->stack32 = 0;
      CpuSetCpl(c, 3);
   } else {
      c->code32 = (c->seg[CPU_CS].rights & 0x4000) ? 1 : 0;
      c->stack32 = (c->seg[CPU_SS].rights & 0x4000) ? 1 : 0;
      // Without PE the level is 0. Otherwise it is kept, and the call still refreshes user and
      // fetch_key.
      if (!CpuPE(c))
         CpuSetCpl(c, 0);
      else
         CpuSetCpl(c, c->cpl);
   }
   // The check data depends on the mode, so it is rebuilt even where the register contents stay
   // the same.
   for (int s = 0; s < 6; s++)
      CpuSegRecheck(c, s);
}

void
CpuDescToSeg(CpuSegment *s, uint16_t sel, uint32_t lo, uint32_t hi)
{
   s->sel = sel;
   s->base = (lo >> 16) | ((hi & 0xFF) << 16) | (hi & 0xFF000000u);
   uint32_t limit = (lo & 0xFFFF) | (hi & 0xF0000);
   // Page granularity scales by 4 KB and fills the low bits: a limit field of 0 becomes 0xFFF, and
   // 0xFFFFF becomes 0xFFFFFFFF.
   if (hi & 0x800000)
      limit = (limit << 12) | 0xFFF;
   s->limit = limit;
   // The mask drops limit bits 16 to 19. Present moves from 0x8000 in hi to 0x80 here, and the
   // size bit from 0x400000 to 0x4000.
   s->rights = (hi >> 8) & 0xF0FF;
}

bool
CpuReadDesc(Cpu *c, uint16_t sel, uint32_t *lo, uint32_t *hi)
{
   uint32_t base, limit;
   if (sel & 4) {
      if ((c->seg[CPU_LDTR].sel & ~3) == 0 || !(c->seg[CPU_LDTR].rights & 0x80))
         return false;
      base = c->seg[CPU_LDTR].base;
      limit = c->seg[CPU_LDTR].limit;
   } else {
      base = c->gdtr_base;
      limit = c->gdtr_limit;
   }
   uint32_t off = sel & ~7u;
   // The whole 8-byte entry must fit: selector 0x1B has offset 0x18 and needs a limit of at least
   // 0x1F. On failure lo and hi stay unset.
   if (off + 7 > limit)
      return false;
   *lo = CpuSysRead(c, base + off, 4);
   *hi = CpuSysRead(c, base + off + 4, 4);
   return true;
}

void
CpuSetAccessed(Cpu *c, uint16_t sel, uint32_t hi)
{
   if (hi & 0x100)
      return;
   uint32_t base = (sel & 4) ? c->seg[CPU_LDTR].base : c->gdtr_base;
   CpuSysWrite(c, base + (sel & ~7u) + 4, 4, hi | 0x100);
}

void
CpuLoadSegReal(Cpu *c, int seg, uint16_t sel)
{
   CpuSegment *s = &c->seg[seg];
   s->sel = sel;
   s->base = (uint32_t)sel << 4;
   // Virtual-8086 loads force a 64 KB, present, writable data segment of privilege level 3, for CS
   // too.
   if (CpuV86(c)) {
      s->limit = 0xFFFF;
      s->rights = 0xF3;
   } else if (seg == CPU_CS) {
      // Real mode keeps the cached limit and size; the segment becomes a readable code one.
      s->rights = (s->rights & ~0xFFu) | 0x9B;
   } else {
      s->rights = (s->rights & ~0xFFu) | 0x93;
   }
   if (seg == CPU_CS)
      c->code32 = CpuV86(c) ? 0 : ((s->rights & 0x4000) ? 1 : 0);
   if (seg == CPU_SS)
      c->stack32 = CpuV86(c) ? 0 : ((s->rights & 0x4000) ? 1 : 0);
   CpuSegRecheck(c, seg);
}

void
CpuLoadSeg(Cpu *c, int seg, uint16_t sel)
{
   if (!CpuPM(c)) {
      CpuLoadSegReal(c, seg, sel);
      return;
   }
   uint32_t err = sel & ~3u;
   uint32_t lo, hi;
   if (seg == CPU_SS) {
      if ((sel & ~3) == 0)
         CpuGP0(c);
      if ((sel & 3) != c->cpl)
         CpuFault(c, CPU_GP, err);
      if (!CpuReadDesc(c, sel, &lo, &hi))
         CpuFault(c, CPU_GP, err);
      // SS must be writable data whose DPL equals CPL; a segment that is not present raises the
      // stack fault, unlike the other registers.
      uint32_t type = (hi >> 8) & 0x1F, dpl = (hi >> 13) & 3;
      if ((type & 0x1A) != 0x12 || dpl != c->cpl)
         CpuFault(c, CPU_GP, err);
      if (!(hi & 0x8000))
         CpuFault(c, CPU_SS_VEC, err);
      // The descriptor in memory is touched only after the checks have passed, so a refused load
      // leaves it unchanged.
      CpuSetAccessed(c, sel, hi);
      CpuDescToSeg(&c->seg[seg], sel, lo, hi | 0x100);
      c->stack32 = (hi & 0x400000) ? 1 : 0;
      CpuSegRecheck(c, seg);
      return;
   }
   if ((sel & ~3) == 0) {
      CpuSegment *s = &c->seg[seg];
      s->sel = sel;
      s->rights = 0;
      s->base = 0;
      s->limit = 0;
      CpuSegRecheck(c, seg);
      return;
   }
   if (!CpuReadDesc(c, sel, &lo, &hi))
      CpuFault(c, CPU_GP, err);
   uint32_t type = (hi >> 8) & 0x1F, dpl = (hi >> 13) & 3, rpl = sel & 3;
   if (!(type & 0x10))
      CpuFault(c, CPU_GP, err); // system descriptor
   if ((type & 0xA) == 0x8)
      CpuFault(c, CPU_GP, err); // execute-only code
   // Conforming code skips the privilege test. Otherwise DPL must be at least both CPL and RPL: at
   // CPL 0, selector RPL 3 with DPL 0 faults.
   bool conforming_code = (type & 0xC) == 0xC;
   if (!conforming_code && (dpl < c->cpl || dpl < rpl))
      CpuFault(c, CPU_GP, err);
   if (!(hi & 0x8000))
      CpuFault(c, CPU_NP, err);
   CpuSetAccessed(c, sel, hi);
   CpuDescToSeg(&c->seg[seg], sel, lo, hi | 0x100);
   CpuSegRecheck(c, seg);
}

void
CpuLoadCsDesc(Cpu *c, uint16_t sel, uint32_t lo, uint32_t hi, uint32_t cpl)
{
   CpuSetAccessed(c, sel, hi);
   // The RPL bits are replaced by the new level: selector 0x08 loaded at level 3 is cached as
   // 0x0B.
   CpuDescToSeg(&c->seg[CPU_CS], (uint16_t)((sel & ~3u) | cpl), lo, hi | 0x100);
   CpuSetCpl(c, cpl);
   c->code32 = (hi & 0x400000) ? 1 : 0;
   CpuSegRecheck(c, CPU_CS);
}

void
CpuLoadSsDesc(Cpu *c, uint16_t sel, uint32_t lo, uint32_t hi)
{
   CpuSetAccessed(c, sel, hi);
   CpuDescToSeg(&c->seg[CPU_SS], sel, lo, hi | 0x100);
   c->stack32 = (hi & 0x400000) ? 1 : 0;
   CpuSegRecheck(c, CPU_SS);
}

void
CpuCheckReturnCs(Cpu *c, uint16_t sel, uint32_t off, uint32_t *lo, uint32_t *hi)
{
   if ((sel & ~3) == 0)
      CpuGP0(c);
   uint32_t err = sel & ~3u;
   if (!CpuReadDesc(c, sel, lo, hi))
      CpuFault(c, CPU_GP, err);
   uint32_t type = (*hi >> 8) & 0x1F, dpl = (*hi >> 13) & 3, rpl = sel & 3;
   if ((type & 0x18) != 0x18 || rpl < c->cpl)
      CpuFault(c, CPU_GP, err);
   // Conforming code may have a DPL at or below the RPL returned to; other code must match it
   // exactly.
   if ((type & 4) ? dpl > rpl : dpl != rpl)
      CpuFault(c, CPU_GP, err);
   if (!(*hi & 0x8000))
      CpuFault(c, CPU_NP, err);
   // The limit is computed in a scratch segment, so CS is still intact if the offset faults.
   CpuSegment tmp;
   CpuDescToSeg(&tmp, sel, *lo, *hi);
   if (off > tmp.limit)
      CpuGP0(c);
}

void
CpuCheckReturnSs(Cpu *c, uint16_t sel, uint32_t rpl, uint32_t *lo, uint32_t *hi)
{
   if ((sel & ~3) == 0)
      CpuGP0(c);
   if (!CpuReadDesc(c, sel, lo, hi))
      CpuFault(c, CPU_GP, sel & ~3u);
   if ((sel & 3) != rpl || ((*hi >> 13) & 3) != rpl || (((*hi >> 8) & 0x1A) != 0x12))
      CpuFault(c, CPU_GP, sel & ~3u);
   if (!(*hi & 0x8000))
      CpuFault(c, CPU_SS_VEC, sel & ~3u);
}

// After a return to an outer level: data segment registers the new level may not use
// become null.
void
CpuNullifyDataSegs(Cpu *c)
{
   static const int kSegs[4] = {CPU_ES, CPU_DS, CPU_FS, CPU_GS};
   for (int s : kSegs) {
      CpuSegment *g = &c->seg[s];
      uint32_t r = g->rights, dpl = (r >> 5) & 3;
      bool conforming_code = (r & 0x1C) == 0x1C;
      // CPL must already be the outer level here. Returning to level 3 clears a DPL 0 data segment
      // and keeps a DPL 3 one.
      if ((r & 0x80) && (r & 0x10) && !conforming_code && dpl < c->cpl) {
         g->sel = 0;
         g->rights = 0;
         CpuSegRecheck(c, s);
      }
   }
}
