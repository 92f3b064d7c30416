// Physical map, paging, the software TLB with its copies for fetching code, and the slow paths
// of linear memory access.
#include "monitor/cpu/Cpu.h"

namespace {

// Linear accesses are translated by CpuTranslate into a TLB entry per privilege level, which Walk
// fills when paging is on and FillHost links to host memory. The tags rtag and wtag match a page
// only when accesses may skip the slow paths; otherwise they hold 1. CpuMarkCode withdraws fast
// writes from pages with decoded code, so that PhysWriteOne sees the next write and advances the
// page's generation. Changes to the region list or the A20 mask must flush the TLB, since entries
// hold addresses derived from both.
const CpuRegion *
MemFindRegion(Cpu *c, uint32_t pa)
{
   for (uint32_t n = 0; n < c->nregions; n++) {
      const CpuRegion *r = &c->regions[n];
      // An address below the base wraps to a huge unsigned value, so one comparison tests both
      // ends. Where regions overlap, the one mapped first wins.
      if (pa - r->base < r->size)
         return r;
   }
   return nullptr;
}

// Physical pages CPU_GEN_SIZE apart share a slot, so a write to one can also retire code decoded
// from another.
inline uint32_t
GenIndex(uint32_t phys)
{
   return (phys >> 12) & (CPU_GEN_SIZE - 1);
}

uint32_t
PhysReadOne(Cpu *c, uint32_t pa, int size)
{
   const CpuRegion *r = MemFindRegion(c, pa);
   // Reads where nothing is mapped return all ones, 0xFF for a byte; writes there are dropped.
   if (!r)
      return CpuMask(size);
   if (r->kind == CPU_REGION_MMIO)
      return r->mmio.read(r->mmio.ctx, pa, size) & CpuMask(size);
   return CpuLd(r->host + (pa - r->base), size);
}

void
PhysWriteOne(Cpu *c, uint32_t pa, int size, uint32_t v)
{
   const CpuRegion *r = MemFindRegion(c, pa);
   if (!r)
      return;
   if (r->kind == CPU_REGION_ROM) {
      // Writes to ROM change nothing the processor reads; a ROM region may pass them on.
      if (r->mmio.write)
         r->mmio.write(r->mmio.ctx, pa, size, v & CpuMask(size));
      return;
   }
   if (r->kind == CPU_REGION_MMIO) {
      r->mmio.write(r->mmio.ctx, pa, size, v & CpuMask(size));
      return;
   }
   uint32_t g = GenIndex(pa);
   // The first write after code was decoded clears the mark and advances the generation; later
   // writes skip this until CpuMarkCode marks the page again.
   if (c->codepage[g]) {
      c->codepage[g] = 0;
      c->gen[g]++;
   }
   CpuSt(r->host + (pa - r->base), size, v);
}

[[noreturn]] void
PageFault(Cpu *c, uint32_t lin, uint32_t err)
{
   c->cr[2] = lin;
   CpuFault(c, CPU_PF, err);
}

// Walks the page tables. Fills the TLB entry for `lin` and returns the physical address.
uint32_t
Walk(Cpu *c, uint32_t lin, int acc, bool user)
{
   bool wr = acc == ACC_WRITE;
   uint32_t err = (wr ? 2u : 0u) | (user ? 4u : 0u);
   // For linear address 0x00403004 the directory index is 1 (offset 4) and the table index is 3
   // (offset 0xC). The A20 mask applies to the tables themselves too.
   uint32_t pde_addr = ((c->cr[3] & ~0xFFFu) + ((lin >> 22) << 2)) & c->a20_mask;
   uint32_t pde = CpuPhysRead(c, pde_addr, 4);
   if (!(pde & 1))
      PageFault(c, lin, err);
   uint32_t phys, flags, pte_addr = 0, pte = 0;
   bool big = (pde & 0x80) && (c->cr[4] & 0x10);
   if (big) {
      phys = (pde & 0xFFC00000u) | (lin & 0x3FF000u);
      flags = pde;
   } else {
      pte_addr = ((pde & ~0xFFFu) + (((lin >> 12) & 0x3FF) << 2)) & c->a20_mask;
      pte = CpuPhysRead(c, pte_addr, 4);
      if (!(pte & 1))
         PageFault(c, lin, err);
      phys = pte & ~0xFFFu;
      flags = pte & (pde | ~6u); // U and W need both levels
   }
   bool u_ok = flags & 4, w_ok = flags & 2;
   if (user && !u_ok)
      PageFault(c, lin, err | 1);
   // Supervisor code may write to read-only pages unless CR0.WP is set.
   bool can_write = user ? w_ok : (w_ok || !(c->cr[0] & 0x10000));
   if (wr && !can_write)
      PageFault(c, lin, err | 1);
   // Accessed and dirty bits.
   if (big) {
      // Accessed and dirty bits are written after the permission checks, so a refused access
      // leaves the tables unchanged.
      uint32_t n = pde | 0x20 | (wr ? 0x40 : 0);
      if (n != pde)
         CpuPhysWrite(c, pde_addr, 4, n);
      pde = n;
   } else {
      if (!(pde & 0x20))
         CpuPhysWrite(c, pde_addr, 4, pde | 0x20);
      uint32_t n = pte | 0x20 | (wr ? 0x40 : 0);
      if (n != pte)
         CpuPhysWrite(c, pte_addr, 4, n);
      pte = n;
   }
   bool dirty = big ? (pde & 0x40) : (pte & 0x40);
   CpuTlbEntry *e = &c->tlb[user][CpuTlbIndexOf(lin)];
   e->ttag = lin & ~0xFFFu;
   e->phys = phys & c->a20_mask;
   // A page read while still clean is entered as not writable, which sends its first write back
   // through Walk to set the dirty bit.
   e->writable = can_write && dirty;
   e->global = (c->cr[4] & 0x80) && ((big ? pde : pte) & 0x100);
   return (e->phys | (lin & 0xFFF));
}

void
FillHost(Cpu *c, CpuTlbEntry *e)
{
   const CpuRegion *r = MemFindRegion(c, e->phys);
   // Page tags have their low 12 bits clear, so 1 matches no page.
   e->rtag = e->wtag = 1;
   e->direct = 0;
   if (!r || r->kind == CPU_REGION_MMIO)
      return;
   e->direct = 1;
   // With the page's linear base subtracted, adding any linear address within the page gives its
   // host address.
   e->addend = reinterpret_cast<uintptr_t>(r->host + (e->phys - r->base)) - e->ttag;
   if (c->bp_data)
      return; // data breakpoints: every access takes the checked path
   e->rtag = e->ttag;
   // ROM, clean or protected pages and pages with decoded code keep the slow write path, where
   // each case is handled.
   if (r->kind == CPU_REGION_RAM && e->writable && !c->codepage[GenIndex(e->phys)])
      e->wtag = e->ttag;
}

} // namespace

uint32_t
CpuTranslate(Cpu *c, uint32_t lin, int acc, bool user)
{
   const uint32_t n = CpuTlbIndexOf(lin);
   CpuTlbEntry *e = &c->tlb[user][n];
   if (e->ttag == (lin & ~0xFFFu) && (acc != ACC_WRITE || e->writable))
      return e->phys | (lin & 0xFFF);
   // An entry joins its list once and stays there when refilled, so the list cannot outgrow the
   // TLB.
   if (!e->listed) {
      e->listed = 1;
      c->tlb_listed[user][c->tlb_nlisted[user]++] = (uint16_t)n;
   }
   if (!(c->cr[0] & 0x80000000u)) {
      e->ttag = lin & ~0xFFFu;
      // Without paging, linear addresses are physical ones, still subject to the A20 mask.
      e->phys = lin & ~0xFFFu & c->a20_mask;
      e->writable = 1;
      e->global = 0;
   } else {
      Walk(c, lin, acc, user);
   }
   FillHost(c, e);
   return e->phys | (lin & 0xFFF);
}

uint32_t
CpuLinRead(Cpu *c, uint32_t lin, int size, bool user)
{
   if (c->bp_data)
      CpuDataBreak(c, lin, size, false);
   // A 4-byte access at page offset 0xFFC still fits; at 0xFFD it is split into bytes, which are
   // translated separately.
   if ((lin & 0xFFF) > 0x1000u - size) {
      uint32_t v = 0;
      for (int n = 0; n < size; n++)
         v |= CpuLinRead(c, lin + n, 1, user) << (8 * n);
      return v;
   }
   uint32_t pa = CpuTranslate(c, lin, ACC_READ, user);
   const CpuTlbEntry *e = &c->tlb[user][CpuTlbIndexOf(lin)];
   if (e->direct)
      return CpuLd(CpuTlbHost(e, lin), size);
   return PhysReadOne(c, pa, size);
}

void
CpuLinWrite(Cpu *c, uint32_t lin, int size, uint32_t v, bool user)
{
   if (c->bp_data)
      CpuDataBreak(c, lin, size, true);
   if ((lin & 0xFFF) > 0x1000u - size) {
      // Both pages must be writable before any byte changes.
      uint32_t split = 0x1000 - (lin & 0xFFF);
      CpuTranslate(c, lin, ACC_WRITE, user);
      CpuTranslate(c, lin + split, ACC_WRITE, user);
      for (int n = 0; n < size; n++)
         CpuLinWrite(c, lin + n, 1, v >> (8 * n), user);
      return;
   }
   uint32_t pa = CpuTranslate(c, lin, ACC_WRITE, user);
   CpuTlbEntry *e = &c->tlb[user][CpuTlbIndexOf(lin)];
   PhysWriteOne(c, pa, size, v);
   // A page whose decoded code was just dropped may take fast writes again.
   if (e->direct && e->writable && !c->bp_data && !c->codepage[GenIndex(pa)]) {
      const CpuRegion *r = MemFindRegion(c, pa);
      if (r && r->kind == CPU_REGION_RAM)
         e->wtag = e->ttag;
   }
}

// Raises the fault a write would raise without changing the operand's bytes. Just the first page
// and the one after it are tried, so the range may not span more than two pages.
void
CpuProbeWrite(Cpu *c, int seg, uint32_t off, int size)
{
   CpuCheckOff(c, seg, off, size, true);
   uint32_t lin = c->seg[seg].base + off;
   CpuTranslate(c, lin, ACC_WRITE, c->user);
   if ((lin & 0xFFF) > 0x1000u - size)
      CpuTranslate(c, (lin | 0xFFF) + 1, ACC_WRITE, c->user);
}

// The instruction TLB's entry for `lin`, copied from the TLB's when it holds none; null
// when the TLB holds none either and `translate` is false, else the TLB's is made first.
const CpuTlbEntry *
FetchEntry(Cpu *c, uint32_t lin, bool translate)
{
   const uint32_t n = CpuItlbIndexOf(lin, c->user), page = lin & ~0xFFFu;
   CpuTlbEntry *i = &c->itlb[n];
   if (i->ttag == page)
      return i;
   const CpuTlbEntry *e = &c->tlb[c->user][CpuTlbIndexOf(lin)];
   if (e->ttag != page) {
      if (!translate)
         return nullptr;
      CpuTranslate(c, lin, ACC_EXEC, c->user);
   }
   // The copy overwrites the flag with the other TLB's, so it is saved first; otherwise the slot
   // could be listed twice.
   const bool listed = i->listed;
   *i = *e;
   i->listed = 1;
   if (!listed)
      c->itlb_listed[c->itlb_nlisted++] = (uint16_t)n;
   return i;
}

const CpuTlbEntry *
CpuFetchEntry(Cpu *c, uint32_t lin)
{
   return FetchEntry(c, lin, true);
}

const CpuTlbEntry *
CpuKnownFetchEntry(Cpu *c, uint32_t lin)
{
   return FetchEntry(c, lin, false);
}

uint8_t *
CpuCodePtr(Cpu *c, uint32_t lin, uint32_t *phys)
{
   const CpuTlbEntry *e = CpuFetchEntry(c, lin);
   *phys = e->phys | (lin & 0xFFF);
   // Null means the page has no host memory behind it (MMIO or unmapped); *phys is valid even
   // then.
   return e->direct ? CpuTlbHost(e, lin) : nullptr;
}

namespace {

// No translation in `e`; it stays on its list (as after INVLPG).
void
Invalidate(CpuTlbEntry *e)
{
   e->rtag = e->wtag = e->ttag = 1;
   e->direct = e->global = 0;
}

// No translation in `e`, which leaves its list.
void
Empty(CpuTlbEntry *e)
{
   Invalidate(e);
   e->listed = 0;
}

// The entries on `list` (`*count` of them) but the global ones when `keep_global` are
// emptied and leave it.
void
FlushListed(CpuTlbEntry *entries, uint16_t *list, uint32_t *count, bool keep_global)
{
   uint32_t kept = 0;
   for (uint32_t k = 0; k < *count; k++) {
      CpuTlbEntry *e = &entries[list[k]];
      // Kept entries are packed to the front of the same array; the write position never passes
      // the read position.
      if (keep_global && e->global) {
         list[kept++] = list[k];
         continue;
      }
      Empty(e);
   }
   *count = kept;
}

} // namespace

// Visits every entry and relies on neither list, so it works even when the lists hold nothing
// meaningful, unlike CpuTlbFlush.
void
CpuTlbClear(Cpu *c)
{
   c->fetch_key++;
   for (int u = 0; u < 2; u++) {
      for (CpuTlbEntry &e : c->tlb[u])
         Empty(&e);
      c->tlb_nlisted[u] = 0;
   }
   for (CpuTlbEntry &e : c->itlb)
      Empty(&e);
   c->itlb_nlisted = 0;
}

// An entry that is not listed holds no translation: only the listed ones are emptied.
void
CpuTlbFlush(Cpu *c, bool keep_global)
{
   c->fetch_key++;
   for (int u = 0; u < 2; u++)
      FlushListed(c->tlb[u], c->tlb_listed[u], &c->tlb_nlisted[u], keep_global);
   FlushListed(c->itlb, c->itlb_listed, &c->itlb_nlisted, keep_global);
}

// Drops the page for both privilege levels and from the instruction TLB, global or not.
void
CpuTlbFlushPage(Cpu *c, uint32_t lin)
{
   c->fetch_key++;
   for (int u = 0; u < 2; u++) {
      Invalidate(&c->tlb[u][CpuTlbIndexOf(lin)]);
      Invalidate(&c->itlb[CpuItlbIndexOf(lin, u)]);
   }
}

uint32_t
CpuPhysRead(Cpu *c, uint32_t pa, int size)
{
   // The bytes on either side of a page boundary may belong to different regions, so each is
   // looked up by itself.
   if ((pa & 0xFFF) > 0x1000u - size) {
      uint32_t v = 0;
      for (int n = 0; n < size; n++)
         v |= PhysReadOne(c, pa + n, 1) << (8 * n);
      return v;
   }
   return PhysReadOne(c, pa, size);
}

void
CpuPhysWrite(Cpu *c, uint32_t pa, int size, uint32_t v)
{
   if ((pa & 0xFFF) > 0x1000u - size) {
      for (int n = 0; n < size; n++)
         PhysWriteOne(c, pa + n, 1, v >> (8 * n));
      return;
   }
   PhysWriteOne(c, pa, size, v);
}

void
CpuMarkCode(Cpu *c, uint32_t phys)
{
   uint32_t g = GenIndex(phys);
   if (c->codepage[g])
      return;
   c->codepage[g] = 1;
   // Entries made earlier may still allow fast writes, which would bypass the generation check.
   // The comparison is by slot, so pages that share it lose fast writes as well.
   for (int u = 0; u < 2; u++)
      for (uint32_t k = 0; k < c->tlb_nlisted[u]; k++) {
         CpuTlbEntry *e = &c->tlb[u][c->tlb_listed[u][k]];
         if (GenIndex(e->phys) == g)
            e->wtag = 1;
      }
}

// ---- exported ------------------------------------------------------------------------------

bool
Cpu_MapRegion(Cpu *c, uint32_t base, uint32_t size, CpuRegionKind kind, uint8_t *host,
              const CpuMmioOps *mmio)
{
   // Base and size must be whole pages and the size nonzero; a refused call leaves the map as it
   // was.
   if (c->nregions >= CPU_MAX_REGIONS || (base & 0xFFF) || (size & 0xFFF) || size == 0)
      return false;
   if (kind != CPU_REGION_MMIO && !host)
      return false;
   if (kind == CPU_REGION_MMIO && (!mmio || !mmio->read || !mmio->write))
      return false;
   CpuRegion *r = &c->regions[c->nregions++];
   r->base = base;
   r->size = size;
   r->kind = (uint8_t)kind;
   // The pointer is kept, not the contents, so the caller's memory must outlive the mapping.
   r->host = host;
   if (mmio)
      r->mmio = *mmio;
   else
      memset(&r->mmio, 0, sizeof r->mmio);
   CpuTlbFlush(c, false);
   // What was decoded from these addresses came from the memory mapped there before.
   Cpu_InvalidatePhys(c, base, size);
   CpuTransFlush(c);
   return true;
}

void
Cpu_ClearMap(Cpu *c)
{
   c->nregions = 0;
   CpuTlbFlush(c, false);
   CpuTransFlush(c);
}

void
Cpu_InvalidatePhys(Cpu *c, uint32_t addr, uint32_t len)
{
   if (len == 0)
      return;
   uint32_t first = addr >> 12, last = (uint32_t)(((uint64_t)addr + len - 1) >> 12);
   // After CPU_GEN_SIZE pages every slot has been visited, so a longer range needs no more steps.
   for (uint64_t p = first; p <= last && p - first < CPU_GEN_SIZE; p++) {
      uint32_t g = (uint32_t)p & (CPU_GEN_SIZE - 1);
      if (c->codepage[g]) {
         c->codepage[g] = 0;
         c->gen[g]++;
      }
   }
}

void
Cpu_SetA20(Cpu *c, bool enabled)
{
   // With the line off, bit 20 is forced to zero and 0x100000 reaches address 0. Cached entries
   // have the old mask applied, hence the flush on a change.
   uint32_t m = enabled ? 0xFFFFFFFFu : 0xFFEFFFFFu;
   if (m != c->a20_mask) {
      c->a20_mask = m;
      CpuTlbFlush(c, false);
   }
}

// Addresses are physical and bypass both paging and the A20 mask. MMIO regions see single-byte
// reads.
void
Cpu_ReadPhys(Cpu *c, uint32_t addr, void *buf, uint32_t len)
{
   uint8_t *b = static_cast<uint8_t *>(buf);
   for (uint32_t n = 0; n < len; n++)
      b[n] = (uint8_t)PhysReadOne(c, addr + n, 1);
}

// Going through PhysWriteOne retires decoded code just as a write by the processor does, and
// leaves ROM contents unchanged.
void
Cpu_WritePhys(Cpu *c, uint32_t addr, const void *buf, uint32_t len)
{
   const uint8_t *b = static_cast<const uint8_t *>(buf);
   for (uint32_t n = 0; n < len; n++)
      PhysWriteOne(c, addr + n, 1, b[n]);
}
