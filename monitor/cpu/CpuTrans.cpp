// Translation of guest code into host code. A block is a run of decoded instructions
// within one guest page, turned into x86-64 code that carries out each instruction in
// turn: the common forms in host code (CpuTransInline.cpp, CpuTransMem.cpp), every
// other one as a direct call of its handler with its decoded record, with no dispatch in
// between. The run loop checks for pending events and the budget before a block; inside
// it the code stores EIP and ESP before a handler that may fault, and after a handler
// that may change what follows (a control transfer, a pending event, a CS load or TLB
// flush, a write to the block's own page) it leaves the block, so that the interpreter's
// rules for instruction boundaries still hold at every exit. At its end a block goes
// round again or on to the next block through a chain slot, which checks the budget and
// that the instruction TLB still maps the next block's page as when it was made. Blocks
// are found by the physical address and EIP of their first instruction, the code size and
// the mode they were made for (ModeOf), and hold while the generation of their page stays.
#include "monitor/cpu/CpuTransEmit.h"

// Where a chain slot's code has the fields that chaining fills in (offsets in the area).
struct CpuSlot {
   uint32_t succ;        // the successor's EIP (any, for the slot of an indirect transfer)
   uint8_t dynamic;      // the slot of an indirect transfer: EIP is compared first
   uint32_t eip_cmp;     // imm32: EIP the dynamic slot is for
   uint32_t eip_add;     // imm32: the successor's EIP, added to the CS base
   uint32_t ppage;       // imm32: its physical page as the TLB must have it
   uint32_t genoff, gen; // disp32 and imm32: its page's generation word and value
   uint32_t reach;       // imm32: its reach, against the CS limit (0: a flat CS, none)
   uint32_t jmp;         // rel32 of the jump to its code
   uint32_t to;          // the code the slot leads to now (offset), 0: none
   uint8_t patches;      // times the slot of an indirect transfer was pointed again
};

struct CpuBlock {
   uint32_t phys;  // physical address of the first instruction
   uint32_t eip;   // its offset in CS
   uint32_t gen;   // generation of the page when translated
   uint32_t reach; // offset of the last instruction's start plus 15: must lie in CS
   uint8_t count;  // instructions
   uint8_t code32; // CS.D the block was decoded for
   uint8_t nslots;
   uint8_t mode; // ModeOf the processor it was made for
   // A block of one instruction that runs on into the next page: that page's physical
   // address and generation when the block was made (kNoPage and 0 for other blocks).
   uint32_t next_ppage, next_gen;
   void (*entry)(Cpu *c);
   uint32_t body; // offset in the area of the code after the entry's prologue
   // Chain slots: jumps to the block at a successor EIP, set once that block exists: one
   // for each successor known when translating, and after an indirect transfer one for
   // the successor seen last.
   CpuSlot slots[TRANS_SLOTS + 1];
};

// After a handler that may have changed what follows: leave the block unless nothing is
// pending, EIP is the next instruction's, the fetch key is the entry's and the page
// still has the generation the block was made from.
void
CpuTransEmitChecks(CpuEmit *e, uint32_t next, uint32_t gidx, uint32_t gen)
{
   CpuEMem(e, {0x81}, 7, offsetof(Cpu, eip)); // cmp dword [rbx+eip], next
   CpuE32(e, next);
   CpuEJccExit(e, 0x5);
   CpuTransEmitUnchanged(e, gidx, gen);
}

void
CpuTransEmitUnchanged(CpuEmit *e, uint32_t gidx, uint32_t gen)
{
   CpuEMem(e, {0x83}, 7, offsetof(Cpu, events)); // cmp dword [rbx+events], 0
   CpuE8(e, 0);
   CpuEJccExit(e, 0x5);
   CpuEMem(e, {0x44, 0x39}, H_R12, offsetof(Cpu, fetch_key)); // cmp [rbx+fetch_key], r12d
   CpuEJccExit(e, 0x5);
   CpuEMem(e, {0x81}, 7, offsetof(Cpu, gen) + 4 * (size_t)gidx); // cmp [rbx+gen], gen
   CpuE32(e, gen);
   CpuEJccExit(e, 0x5);
}

namespace {

enum {
   TRANS_TABLE_MAX = 262144, // blocks, direct-mapped by physical address
   TRANS_MAX_INSNS = 48,     // instructions per block
   TRANS_INSN_CODE = 544,    // host code bytes of one instruction at most
   TRANS_MAX_PREFIXES = 4,   // more could make an instruction longer than 15 bytes
};
// Code of the instructions, their records, prologue, tails and chain slots.
constexpr uint32_t kTransBlockSpace =
   TRANS_MAX_INSNS * (TRANS_INSN_CODE + sizeof(CpuInsn)) + 2048 + (TRANS_SLOTS + 1) * 160;
// The slow ways of the instructions, in the area's cold part.
constexpr uint32_t kTransColdSpace = TRANS_MAX_INSNS * TRANS_INSN_CODE;
// Each instruction jumps to the exit from at most six places (four checks, a Jcc).
static_assert(TRANS_MAX_INSNS * 6 <= TRANS_MAX_PATCHES, "patch lists");

// ---- what each handler may do ---------------------------------------------------------------

bool
In(CpuOpFn fn, const CpuOpFn *table, int n)
{
   return CpuTransIndexOf(fn, table, n) >= 0;
}

// Handlers that touch nothing but registers and flags: they cannot fault, transfer
// control, raise events or write memory, so they need no stores before them and no
// checks after them. Forms with a ModRM operand qualify only with a register operand.
bool
IsPure(const CpuInsn *i)
{
   static const CpuOpFn kAlways[] = {
      OpIncReg32, OpDecReg32, OpIncReg, OpDecReg,  OpLea,      OpMovRegIb, OpMovRegIv,  OpClc,
      OpStc,      OpCmc,      OpCld,    OpStd,     OpCbw,      OpCwd,      OpBswap,     OpXchgReg,
      OpSahf,     OpLahf,     OpSalc,   OpAluALIb, OpAlueAXIv, OpTestALIb, OpTesteAXIv,
   };
   static const CpuOpFn kRegForm[] = {
      OpAluEbGb,    OpAluEvGv,   OpAluGbEb,   OpAluGvEv,   OpAluEbIb,    OpAluEvIv,    OpTestEbGb,
      OpTestEvGv,   OpTestEbIb,  OpTestEvIv,  OpIncEb,     OpDecEb,      OpIncEv,      OpDecEv,
      OpNotEb,      OpNotEv,     OpNegEb,     OpNegEv,     OpShiftEbImm, OpShiftEvImm, OpShiftEbCL,
      OpShiftEvCL,  OpMovEbGb,   OpMovEvGv,   OpMovGbEb,   OpMovGvEv,    OpMovEbIb,    OpMovEvIv,
      OpMovzxGvEb,  OpMovzxGvEw, OpMovsxGvEb, OpMovsxGvEw, OpCmov,       OpSetcc,      OpImulGvEv,
      OpImulGvEvIv, OpBtEvIb,    OpBsf,       OpBsr,       OpShldIb,     OpShrdIb,     OpShldCL,
      OpShrdCL,
   };
   CpuOpFn fn = i->fn;
   if (In(fn, kAlways, sizeof kAlways / sizeof kAlways[0]))
      return true;
   if (In(fn, kCpuShiftReg32Imm, 8) || In(fn, kCpuAluEvGvReg32, 8) || In(fn, kCpuAluGvEvReg32, 8) ||
       In(fn, kCpuAluEvIvReg32, 8))
      return true;
   return i->mod == 3 && In(fn, kRegForm, sizeof kRegForm / sizeof kRegForm[0]);
}

// Unconditional transfers and instructions after which the code that follows is not
// reached in sequence: the block ends with them.
bool
EndsBlock(CpuOpFn fn)
{
   static const CpuOpFn kEnd[] = {
      OpJmpRel, OpCallRel, OpRetNear, OpRetFar, OpJmpFar, OpCallFar, OpJmpEv, OpCallEv,   OpJmpEp,
      OpCallEp, OpInt3,    OpIntIb,   OpIcebp,  OpIret,   OpHlt,     OpUd,    OpSysenter, OpSysexit,
   };
   return In(fn, kEnd, sizeof kEnd / sizeof kEnd[0]);
}

// ---- translation ------------------------------------------------------------------------------

uint32_t
TableIndexOf(const CpuTransArea *t, uint32_t phys)
{
   return (phys ^ (phys >> 16)) & t->mask;
}

uint32_t
TableBytes(const CpuTransArea *t)
{
   return (uint32_t)((t->mask + 1) * sizeof(CpuBlockRef));
}

// The highest offset in CS where a 15-byte instruction still lies inside the limit and
// the offset size, or -1 when there is none.
int64_t
LastStart(const Cpu *c)
{
   uint32_t emask = c->code32 ? 0xFFFFFFFFu : 0xFFFFu;
   uint32_t top = c->seg[CPU_CS].limit < emask ? c->seg[CPU_CS].limit : emask;
   return (int64_t)top - 15;
}

// Counts the prefix bytes at p (at most 15 looked at, and none of the `avail` bytes
// beyond).
int
Prefixes(const uint8_t *p, uint32_t avail)
{
   int n = 0;
   while (n < 15 && (uint32_t)n < avail) {
      switch (p[n]) {
      case 0x26:
      case 0x2E:
      case 0x36:
      case 0x3E:
      case 0x64:
      case 0x65:
      case 0x66:
      case 0x67:
      case 0xF0:
      case 0xF2:
      case 0xF3:
         n++;
         continue;
      default:
         return n;
      }
   }
   return n;
}

// Before going on to run more code: leave the block's code unless the budget holds
// `count` instructions more. What else the code relies on (nothing pending, the fetch
// key, the page's generation) only a handler changes, and every way through one checks
// it after the call.
void
EmitStillValid(CpuEmit *e, uint32_t count)
{
   CpuEMem(e, {0x48, 0x8B}, H_EAX, offsetof(Cpu, retired)); // mov rax, [rbx+retired]
   CpuEBytes(e, {0x48, 0x05});                              // add rax, count
   CpuE32(e, count);
   CpuEMem(e, {0x48, 0x3B}, H_EAX, offsetof(Cpu, run_end)); // cmp rax, [rbx+run_end]
   CpuEJccExit(e, 0x7);                                     // ja exit
}

// What the emitter was at an instruction's start, to make its code again from there.
struct EmitMark {
   uint8_t *p, *cold;
   int nexits, nloops, nsucc, nshort, nstubs;
   uint32_t succ[TRANS_SLOTS];
   int nto[TRANS_SLOTS];
   uint8_t copies, dirty, loop_copies;
   bool broken;
   decltype(CpuEmit::short_jumps) short_jumps;
};

// The emitter's state from `from` into `to`, one way (a mark) or the other (back to it):
// the same fields on both sides.
template <class To, class From>
void
CopyState(To *to, const From *from)
{
   to->p = from->p;
   to->cold = from->cold;
   to->nexits = from->nexits;
   to->nloops = from->nloops;
   to->nsucc = from->nsucc;
   to->nshort = from->nshort;
   to->nstubs = from->nstubs;
   memcpy(to->succ, from->succ, sizeof to->succ);
   memcpy(to->nto, from->nto, sizeof to->nto);
   to->copies = from->copies;
   to->dirty = from->dirty;
   to->loop_copies = from->loop_copies;
   to->broken = from->broken;
   memcpy(to->short_jumps, from->short_jumps, (size_t)from->nshort * sizeof to->short_jumps[0]);
}

// The emitter as a block's code starts at `at`, before anything is known of it; the code
// of the next round starts with the copies `keep`.
void
StartBody(CpuEmit *e, uint8_t *at, uint8_t keep)
{
   e->p = at;
   e->nexits = e->nloops = e->nsucc = 0;
   e->nshort = e->nstubs = 0;
   e->flags_dead = e->broken = false;
   e->copies = e->dirty = 0;
   e->loop_copies = 0xFF;
   e->loop_keep = keep;
}

// The instructions in turn. `pending` counts those done since the count was last
// stored; it is stored before anything that may fault or leave.
//
// Writes of whole registers stay in their host copies across instructions whose code
// neither jumps nor calls: each instruction is first made with such writes left in the
// copies, and when its code turned out to jump or call and stale copies were about, it
// is made again from its start, after storing them, with every write stored, so that
// its slow ways and joins see the record whole as they always do. A Jcc keeps them
// stale on its ways on (EmitJcc), so that a loop keeps its registers in host registers
// from one round to the next.
void
EmitBody(CpuEmit *e, Cpu *c, const CpuInsn *insns, int n, uint32_t gidx, uint32_t gen)
{
   CpuTransArea *t = &c->trans;
   CpuTransFlags flags{0, false};
   uint32_t pending = 0, eip = e->eip0;
   // Whether the flags an instruction sets are overwritten before they can be read or
   // the block left: the next one that does anything with the flags sets them all,
   // or there are rotates first (which after this one's lazy operation read none of
   // it) and then one that sets all but the rotates' CF.
   CpuTransFlagRole role[TRANS_MAX_INSNS];
   for (int k = 0; k < n; k++)
      role[k] = CpuTransRoleOf(&insns[k], IsPure(&insns[k]));
   bool dead[TRANS_MAX_INSNS];
   for (int k = 0; k < n; k++) {
      dead[k] = false;
      if (role[k] != FLAGS_SET)
         continue;
      bool rotated = false;
      for (int j = k + 1; j < n; j++) {
         if (role[j] == FLAGS_KEPT)
            continue;
         if (role[j] == FLAGS_ROTATE) {
            rotated = true;
            continue;
         }
         dead[k] = role[j] == FLAGS_SET || (role[j] == FLAGS_INCDEC && rotated);
         break;
      }
   }
   for (int k = 0; k < n; k++) {
      const CpuInsn *i = &insns[k];
      e->flags_dead = dead[k];
      const CpuInsn *run =
         reinterpret_cast<const CpuInsn *>(t->rx + (reinterpret_cast<const uint8_t *>(i) - t->rw));
      uint32_t next = eip + i->len;
      bool jcc = CpuTransIndexOf(i->fn, kCpuJcc, 16) >= 0;
      auto emit = [&]() {
         if (CpuTransBranch(e, i, run, eip, next, pending, gidx, gen)) {
            pending = 0; // counted with it, and EIP is set
         } else if (CpuTransInline(e, i, next, &flags, CpuTransFault{run, eip, pending}) ||
                    CpuTransRegister(e, i, &flags) ||
                    CpuTransMemory(e, i, run, eip, next, pending, gidx, gen, &flags) ||
                    CpuTransFpu(e, i, run, eip, next, pending, gidx, gen)) {
            pending++;
         } else if (IsPure(i)) {
            CpuECall(e, reinterpret_cast<const void *>(i->fn), run);
            CpuTransAfterCall(i, &flags);
            pending++;
         } else {
            // The count includes every instruction before this one, for its handler and
            // for the fault path.
            if (pending)
               CpuEAddRetired(e, pending);
            pending = 0;
            CpuTransEmitCall(e, i, run, eip, next);
            CpuEAddRetired(e, 1);
            CpuTransAfterCall(i, &flags);
            // After the last one EIP is the block end's to look at.
            if (k + 1 < n)
               CpuTransEmitChecks(e, next, gidx, gen);
            else
               CpuTransEmitUnchanged(e, gidx, gen);
         }
      };
      if (jcc) {
         emit();
      } else {
         EmitMark mark;
         CopyState(&mark, e);
         CpuTransFlags flags0 = flags;
         uint32_t pending0 = pending, hazards0 = e->hazards, deferred0 = e->deferred;
         e->defer = true;
         emit();
         e->defer = false;
         if (e->hazards != hazards0 && (mark.dirty != 0 || e->deferred != deferred0)) {
            CopyState(e, &mark);
            flags = flags0;
            pending = pending0;
            CpuEFlush(e, 0xFF);
            emit();
         }
      }
      eip = next;
   }
   // The block's end code reads and leaves with the record whole.
   CpuEFlush(e, 0xFF);
   // The inline forms and calls of pure handlers after the last check leave EIP to here.
   if (pending) {
      CpuEAddRetired(e, pending);
      CpuEStoreImm32(e, offsetof(Cpu, eip), eip);
   }
}

static_assert(offsetof(CpuTlbEntry, phys) == 12, "TLB entry layout the slot code indexes");
constexpr uint8_t kTransRepatches = 4;

uint32_t
AreaOff(const CpuTransArea *t, const uint8_t *p)
{
   return (uint32_t)(p - t->rw);
}

// With a linear address in edx: leave, or jump to where `*not_read` is patched, unless the
// instruction TLB reads its page directly; rcx is then the offset of its entry
// (CpuEItlbIndex).
void
EmitPageReadable(CpuEmit *e, uint8_t **not_read = nullptr)
{
   CpuEItlbIndex(e);
   CpuEBytes(e, {0x81, 0xE2}); // and edx, ~0xFFF
   CpuE32(e, ~0xFFFu);
   CpuEBytes(e, {0x3B, 0x94, 0x0B}); // cmp edx, [rbx + rcx + itlb.rtag]
   CpuE32(e, e->itlb);
   if (not_read)
      *not_read = CpuERel32(e, {0x0F, 0x85}); // jne
   else
      CpuEJccExit(e, 0x5);
}

// A chain slot: room in the budget for any block, then that the instruction TLB has the
// successor's page at the physical page it was made from, its generation and its reach
// within the CS limit; unchained, the jump goes to the exit.
// The slot of an indirect transfer (`dynamic`) goes to `*miss` when EIP is not its
// successor's.
void
EmitSlot(CpuEmit *e, const CpuTransArea *t, CpuSlot *s, uint8_t **miss = nullptr)
{
   if (s->dynamic) {
      CpuEMem(e, {0x81}, 7, offsetof(Cpu, eip)); // cmp dword [rbx+eip], imm
      s->eip_cmp = AreaOff(t, e->p);
      CpuE32(e, s->succ);
      *miss = CpuERel32(e, {0x0F, 0x85}); // jne miss
   }
   EmitStillValid(e, TRANS_MAX_INSNS);
   CpuELoad(e, H_EDX, CpuSegBaseOff(CPU_CS));
   CpuEBytes(e, {0x81, 0xC2}); // add edx, succ: its linear address
   s->eip_add = AreaOff(t, e->p);
   CpuE32(e, s->succ);
   EmitPageReadable(e);
   CpuEBytes(e, {0x81, 0xBC, 0x0B}); // cmp dword [rbx + rcx + itlb.phys], page
   CpuE32(e, (uint32_t)(e->itlb + offsetof(CpuTlbEntry, phys)));
   s->ppage = AreaOff(t, e->p);
   CpuE32(e, 0xFFFFFFFFu);
   CpuEJccExit(e, 0x5);
   CpuEBytes(e, {0x81, 0xBB}); // cmp dword [rbx + genoff], gen
   s->genoff = AreaOff(t, e->p);
   CpuE32(e, (uint32_t)offsetof(Cpu, gen));
   s->gen = AreaOff(t, e->p);
   CpuE32(e, 0);
   CpuEJccExit(e, 0x5);
   if (!e->cs_flat) {
      CpuEMem(e, {0x81}, 7, CpuSegLimitOff(CPU_CS));
      s->reach = AreaOff(t, e->p);
      CpuE32(e, 0);        // cmp [CS limit], reach
      CpuEJccExit(e, 0x2); // jb exit
   }
   uint8_t *jmp = CpuERel32(e, {0xE9}); // jmp successor
   s->jmp = AreaOff(t, jmp);
   e->exits[e->nexits++] = jmp;
}

// After an indirect transfer that its slot did not chain: on to the block the jump cache
// holds for EIP when the block was made for this block's mode and code size (`key`) and
// a chain slot's checks hold for it; else out.
static_assert(CPU_GEN_SIZE == 65536, "page generations the code indexes");
void
EmitJumpProbe(CpuEmit *e, uint32_t key)
{
   const uint8_t kEsi = 6;
   EmitStillValid(e, TRANS_MAX_INSNS);
   CpuELoad(e, kEsi, offsetof(Cpu, eip)); // mov esi, [rbx+eip]
   // imul ecx, esi, 0x9E3779B1; shr ecx, 32 - CPU_JUMP_CACHE_BITS; shl ecx, 5 (CpuJumpIndexOf)
   CpuEBytes(e, {0x69, 0xCE});
   CpuE32(e, 0x9E3779B1u);
   CpuEBytes(e, {0xC1, 0xE9, (uint8_t)(32 - CPU_JUMP_CACHE_BITS), 0xC1, 0xE1, 0x05});
   CpuEBytes(e, {0x4C, 0x8D, 0x84, 0x0B}); // lea r8, [rbx + rcx + jumps]
   CpuE32(e, (uint32_t)(offsetof(Cpu, trans) + offsetof(CpuTransArea, jumps)));
   CpuEBytes(e, {0x41, 0x3B, 0x30}); // cmp esi, [r8 + eip]
   CpuEJccExit(e, 0x5);
   CpuEBytes(e, {0x41, 0x81, 0x78, (uint8_t)offsetof(CpuJump, key)}); // cmp [r8 + key], key
   CpuE32(e, key);
   CpuEJccExit(e, 0x5);
   CpuELoad(e, H_EDX, CpuSegBaseOff(CPU_CS));
   CpuEBytes(e, {0x01, 0xF2}); // add edx, esi: the linear address
   EmitPageReadable(e);
   CpuEBytes(e, {0x41, 0x8B, 0x40, (uint8_t)offsetof(CpuJump, ppage)}); // mov eax, [r8 + ppage]
   CpuEBytes(e, {0x3B, 0x84, 0x0B}); // cmp eax, [rbx + rcx + itlb.phys]
   CpuE32(e, (uint32_t)(e->itlb + offsetof(CpuTlbEntry, phys)));
   CpuEJccExit(e, 0x5);
   // shr eax, 12; movzx eax, ax; mov eax, [rbx + rax * 4 + gen]; cmp eax, [r8 + gen]
   CpuEBytes(e, {0xC1, 0xE8, 0x0C, 0x0F, 0xB7, 0xC0, 0x8B, 0x84, 0x83});
   CpuE32(e, (uint32_t)offsetof(Cpu, gen));
   CpuEBytes(e, {0x41, 0x3B, 0x40, (uint8_t)offsetof(CpuJump, gen)});
   CpuEJccExit(e, 0x5);
   if (!e->cs_flat) {
      CpuELoad(e, H_EAX, CpuSegLimitOff(CPU_CS));
      CpuEBytes(e, {0x41, 0x3B, 0x40, (uint8_t)offsetof(CpuJump, reach)}); // cmp eax, [r8 + reach]
      CpuEJccExit(e, 0x2);                                                 // jb exit
   }
   CpuEBytes(e, {0x41, 0xFF, 0x60, (uint8_t)offsetof(CpuJump, body)}); // jmp [r8 + body]
}

// Drops every block: the table and the jump cache are emptied and the area used again
// from its start.
void
FlushNow(CpuTransArea *t)
{
   memset(t->table, 0, TableBytes(t));
   memset(t->jumps, 0xFF, sizeof t->jumps);
   t->used = TableBytes(t);
   t->cold_used = 0;
   t->last = nullptr;
   t->flush = 0;
}

void Chain(CpuTransArea *t, CpuBlock *a, const CpuBlockRef *b);

// What a block's code is made for beside its code size: the flat segments (the low six
// bits, Cpu::flat_key), whether the CS limit is 4 GB (no transfer then needs checking
// against it) and whether it runs at user level, whose TLB it reads. A change of any of
// them changes the fetch key.
constexpr uint8_t kModeFlat = 0x3F, kModeCsFlat = 0x40, kModeUser = 0x80;
uint8_t
ModeOf(const Cpu *c)
{
   return (uint8_t)(c->flat_key | (c->seg[CPU_CS].limit == 0xFFFFFFFFu ? kModeCsFlat : 0) |
                    (c->user ? kModeUser : 0));
}

// The generation of the page holding physical address `phys`.
uint32_t
PageGen(const Cpu *c, uint32_t phys)
{
   return c->gen[(phys >> 12) & (CPU_GEN_SIZE - 1)];
}

// The block for CS:EIP, valid now, from the table; null when there is none. `*te` is
// set to the TLB entry of CS:EIP, null when it has no translation for fetching.
const CpuBlockRef *
Find(Cpu *c, const CpuTlbEntry **te_out) // the table's entry for it
{
   uint32_t eip = c->eip;
   uint32_t lin = c->seg[CPU_CS].base + eip;
   const CpuTlbEntry *te = &c->itlb[CpuItlbIndexOf(lin, c->user)];
   if (te->rtag != (lin & ~0xFFFu)) {
      *te_out = nullptr;
      return nullptr;
   }
   *te_out = te;
   uint32_t phys = te->phys | (lin & 0xFFF);
   const CpuBlockRef *ref = &c->trans.table[TableIndexOf(&c->trans, phys)];
   if (!ref->block || ref->phys != phys || ref->eip != eip || ref->code32 != c->code32 ||
       ref->mode != ModeOf(c) || ref->gen != PageGen(c, phys))
      return nullptr;
   return ref;
}

// 16-bit code that reaches past 64 KB: no other block's code goes on to it, as the
// checks there compare its reach with the CS limit only.
bool
PastOffsetSize(const CpuBlockRef *b)
{
   return !b->code32 && b->reach > 0xFFFF;
}

// Whether `a` ends with an indirect transfer, whose slot is its last.
bool
EndsIndirect(const CpuBlock *a)
{
   return a->nslots != 0 && a->slots[a->nslots - 1].dynamic;
}

// Enters the block of `b` in the jump cache, where the code of indirect transfers finds
// it.
void
NoteJump(CpuTransArea *t, const CpuBlockRef *b)
{
   if (PastOffsetSize(b))
      return;
   t->jumps[CpuJumpIndexOf(b->eip)] =
      CpuJump{b->eip, b->phys & ~0xFFFu, b->gen, b->reach, CpuJumpKey(b->mode, b->code32),
              0,      t->rx + b->body};
}

// Called by a block's exit with what follows it at an instruction boundary: the code of
// the block there when it may run now as the run loop would run it (nothing pending, no
// flush wanted, the budget holds it, it lies inside the CS limit), after chaining the
// block that left to it; null sends the block out to the run loop, which also
// translates what is not yet.
const uint8_t *
Next(Cpu *c, CpuBlock *from)
{
   CpuTransArea *t = &c->trans;
   if (c->events || t->flush || !t->on || c->reference)
      return nullptr;
   const CpuTlbEntry *te;
   const CpuBlockRef *b = Find(c, &te);
   if (!b || c->retired + b->count > c->run_end || (int64_t)b->reach - 15 > LastStart(c))
      return nullptr;
   Chain(t, from, b);
   if (EndsIndirect(from))
      NoteJump(t, b);
   return t->rx + b->body;
}

constexpr uint32_t kNoPage = 0xFFFFFFFFu; // not a page's physical address (those end in 000)

// The linear address of the page after the one of CS:EIP.
uint32_t
NextPageLin(const Cpu *c)
{
   return ((c->seg[CPU_CS].base + c->eip) | 0xFFFu) + 1;
}

// Decodes the instruction at CS:EIP (at offset `off` of its page, whose host bytes are at
// `page`) that runs on into the next page, from the bytes of both, when the TLB has that
// page directly; marks it as holding code and sets `*next` to its physical address.
bool
DecodeAcross(Cpu *c, const uint8_t *page, uint32_t off, CpuInsn *i, uint32_t *next)
{
   const uint32_t lin = NextPageLin(c), first = 0x1000u - off;
   const CpuTlbEntry *te = CpuKnownFetchEntry(c, lin);
   if (!te || te->rtag != lin || first >= 15)
      return false;
   uint8_t bytes[15];
   memcpy(bytes, page + off, first);
   memcpy(bytes + first, CpuTlbHost(te, lin), 15 - first);
   if (Prefixes(bytes, 15) > TRANS_MAX_PREFIXES || !CpuDecodeBytes(c, i, bytes))
      return false;
   CpuMarkCode(c, te->phys);
   *next = te->phys;
   return true;
}

// At the start of a block whose instruction runs on into the next page, `to_next` bytes
// after its start: unless the instruction TLB reads that page directly at `ppage` and its
// generation is `gen`, to the jumps `stale` (three).
void
EmitNextPageHolds(CpuEmit *e, uint32_t to_next, uint32_t ppage, uint32_t gen, uint8_t **stale)
{
   CpuELoad(e, H_EDX, CpuSegBaseOff(CPU_CS));
   CpuEBytes(e, {0x81, 0xC2}); // add edx, eip0 + to_next: the page's linear address
   CpuE32(e, e->eip0 + to_next);
   EmitPageReadable(e, &stale[0]);
   CpuEBytes(e, {0x81, 0xBC, 0x0B}); // cmp dword [rbx + rcx + itlb.phys], ppage
   CpuE32(e, (uint32_t)(e->itlb + offsetof(CpuTlbEntry, phys)));
   CpuE32(e, ppage);
   stale[1] = CpuERel32(e, {0x0F, 0x85});
   CpuEMem(e, {0x81}, 7, offsetof(Cpu, gen) + 4 * (size_t)((ppage >> 12) & (CPU_GEN_SIZE - 1)));
   CpuE32(e, gen); // cmp dword [rbx+gen], gen
   stale[2] = CpuERel32(e, {0x0F, 0x85});
}

// Called by the code of block `b`, whose instruction runs on into the next page, when the
// instruction TLB does not read that page as it did when `b` was made. Fetches the page,
// making its translation as the run loop's fetch would (and faulting as it would, at the
// instruction). True when it is the same page, unchanged. Otherwise the block's own page
// counts as written: its blocks and the chain slots that lead to them are made again, and
// the block is left.
bool
NextPageHolds(Cpu *c, const CpuBlock *b)
{
   const uint32_t lin = NextPageLin(c);
   c->insn_eip = c->eip;
   c->insn_esp = c->regs[CPU_ESP];
   const CpuTlbEntry *te = CpuFetchEntry(c, lin);
   if (te->rtag == lin && te->phys == b->next_ppage && PageGen(c, te->phys) == b->next_gen)
      return true;
   c->gen[(b->phys >> 12) & (CPU_GEN_SIZE - 1)]++;
   return false;
}

// Decodes and emits the block at CS:EIP (physical `phys`, host bytes of its page at
// `page`) into `b`. Decoding cannot fault here: every instruction starts at least 15
// bytes before the CS limit, has few enough prefixes, and is decoded only from the bytes
// of its page (one that runs past the page ends the block before it), or, when the block
// is that one instruction, from those of its page and the next one, which the TLB has.
CpuBlock *
Translate(Cpu *c, uint32_t phys, const uint8_t *page)
{
   CpuTransArea *t = &c->trans;
   if (t->cold - t->used < kTransBlockSpace || t->size - t->cold - t->cold_used < kTransColdSpace)
      FlushNow(t);
   // The block's record, its decoded instructions and its code, in that order.
   uint8_t *base = t->rw + ((t->used + 15) & ~15u);
   CpuBlock *b = reinterpret_cast<CpuBlock *>(base);
   CpuInsn *insns = reinterpret_cast<CpuInsn *>(base + ((sizeof(CpuBlock) + 15) & ~(size_t)15));
   int64_t last = LastStart(c);
   uint32_t next_ppage = kNoPage;
   const uint32_t eip0 = c->eip, off0 = phys & 0xFFF;
   const uint32_t gidx = (phys >> 12) & (CPU_GEN_SIZE - 1);
   int n = 0;
   uint32_t eip = eip0;
   while (n < TRANS_MAX_INSNS) {
      uint32_t off = off0 + (eip - eip0);
      if (off >= 0x1000u || (int64_t)eip > last ||
          Prefixes(page + off, 0x1000u - off) > TRANS_MAX_PREFIXES)
         break;
      c->eip = eip;
      bool whole = CpuDecodeInPage(c, &insns[n]);
      c->eip = eip0;
      if (!whole) {
         // The first instruction may run on into the next page; it is then the block.
         if (n == 0 && DecodeAcross(c, page, off0, &insns[0], &next_ppage)) {
            CpuMarkCode(c, phys);
            eip += insns[0].len;
            n = 1;
         }
         break;
      }
      eip += insns[n].len;
      n++;
      if (EndsBlock(insns[n - 1].fn))
         break;
   }
   if (n == 0)
      return nullptr;
   // Decoding marked the pages as holding code; their generations are the ones to hold.
   uint32_t gen = c->gen[gidx];
   const bool across = next_ppage != kNoPage;
   const uint32_t next_gen = across ? PageGen(c, next_ppage) : 0;

   CpuEmit e;
   e.eip0 = eip0;
   const uint8_t mode = ModeOf(c);
   e.flat = mode & kModeFlat;
   e.cs_flat = (mode & kModeCsFlat) != 0;
   // The TLB of the block's privilege.
   e.tlb = (uint32_t)(offsetof(Cpu, tlb) + ((mode & kModeUser) ? sizeof c->tlb[0] : 0));
   e.itlb =
      (uint32_t)(offsetof(Cpu, itlb) + CpuItlbIndexOf(0, mode & kModeUser) * sizeof(CpuTlbEntry));
   e.itlb_size = (mode & kModeUser) ? CPU_ITLB_USER : CPU_ITLB_SUPERVISOR;
   e.defer = false;
   e.hazards = e.deferred = 0;
   // Code starts on a cache line of its own: chaining writes into the block's record.
   uint8_t *start = reinterpret_cast<uint8_t *>(insns + n);
   uint8_t *cold = t->rw + t->cold + ((t->cold_used + 15) & ~15u);
   StartBody(&e, start + ((64 - ((uintptr_t)start & 63)) & 63), 0);
   e.cold = cold;
   uint8_t *code = e.p;
   // push rbx; push r12; push rbp; push r13; push r14; push r15; sub rsp, 8 (calls
   // below see an aligned stack); mov rbx, rdi; mov r12d, [rbx+fetch_key]
   CpuEBytes(&e, {0x53, 0x41, 0x54, 0x55, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57, 0x48, 0x83, 0xEC,
                  0x08, 0x48, 0x89, 0xFB});
   CpuEMem(&e, {0x44, 0x8B}, H_R12, offsetof(Cpu, fetch_key));
   uint8_t *body = e.p;
   uint8_t *stale[3] = {};
   if (across)
      EmitNextPageHolds(&e, 0x1000u - off0, next_ppage, next_gen, stale);
   uint8_t *resume = e.p;
   // A block whose jumps inside it go back to its start keeps the copies of guest
   // registers that all those jumps have: the body is made twice, the second time after
   // loading those copies at its start, where entries from outside come in and those
   // rounds skip the loads. The way back after the last instruction goes round from the
   // start unless it has them too.
   uint8_t *round = body, keep = 0;
   for (int pass = 0; pass < 2; pass++) {
      EmitBody(&e, c, insns, n, gidx, gen);
      if (pass == 1 || across || e.nloops == 0 || e.loop_copies == 0)
         break;
      keep = e.loop_copies;
      // Back to the state before the body (nothing else in `e` has changed since).
      StartBody(&e, body, keep);
      e.cold = cold;
      CpuEReloadCopies(&e, keep);
      round = e.p;
      // Rounds come here with those copies, which may be stale.
      e.dirty = keep;
   }
   int inner_loops = e.nloops;
   bool end_rounds = (e.copies & keep) == keep;
   // After the last instruction: round again when it went back to the start, or on to
   // the block at a successor known now (its target or the next instruction).
   const CpuInsn *li = &insns[n - 1];
   CpuEMem(&e, {0x81}, 7, offsetof(Cpu, eip)); // cmp dword [rbx+eip], eip0
   CpuE32(&e, eip0);
   e.loops[e.nloops++] = CpuERel32(&e, {0x0F, 0x84}); // je loop
   uint32_t succ[2];
   int nsucc = 0;
   if (li->fn == OpJmpRel || li->fn == OpCallRel || CpuTransIndexOf(li->fn, kCpuJcc, 16) >= 0)
      succ[nsucc++] = (eip + li->imm) & (li->osz == 2 ? 0xFFFFu : 0xFFFFFFFFu);
   if (!EndsBlock(li->fn))
      succ[nsucc++] = eip;
   for (int k = 0; k < nsucc; k++) {
      CpuEMem(&e, {0x81}, 7, offsetof(Cpu, eip)); // cmp dword [rbx+eip], succ
      CpuE32(&e, succ[k]);
      uint8_t *other = CpuEJcc8(&e, 0x75);
      CpuEJmpTo(&e, succ[k]);
      CpuEHere(&e, other);
   }
   // After an indirect transfer, the slot for the successor seen last.
   bool indirect = li->fn == OpRetNear || li->fn == OpJmpEv || li->fn == OpCallEv;
   uint8_t *to_dynamic = nullptr;
   if (indirect) {
      to_dynamic = CpuERel32(&e, {0xE9});
   } else {
      CpuEJmpExit(&e);
   }
   // The next round: jumps come here with the copies it starts with, maybe stale; the
   // way out stores them.
   uint8_t *loop = e.p;
   e.copies = e.dirty = keep;
   EmitStillValid(&e, (uint32_t)n);
   CpuEPatch(CpuERel32(&e, {0xE9}), round); // jmp round
   e.copies = e.dirty = 0;
   uint8_t *loop_all = loop;
   if (!end_rounds) {
      loop_all = e.p;
      EmitStillValid(&e, (uint32_t)n);
      CpuEPatch(CpuERel32(&e, {0xE9}), body); // jmp body
   }
   int nslots = 0;
   for (int k = 0; k < e.nsucc; k++) {
      for (int j = 0; j < e.nto[k]; j++)
         CpuEPatch(e.to_slot[k][j], e.p);
      b->slots[nslots] = CpuSlot{};
      b->slots[nslots].succ = e.succ[k];
      EmitSlot(&e, t, &b->slots[nslots++]);
   }
   if (indirect) {
      CpuEPatch(to_dynamic, e.p);
      b->slots[nslots] = CpuSlot{};
      b->slots[nslots].dynamic = 1;
      b->slots[nslots].succ = 0xFFFFFFFFu;
      uint8_t *miss;
      EmitSlot(&e, t, &b->slots[nslots++], &miss);
      CpuEPatch(miss, e.p);
      EmitJumpProbe(&e, CpuJumpKey(mode, c->code32));
   }
   CpuEPlaceStubs(&e);
   if (across) {
      // The next page is not as the TLB had it: NextPageHolds fetches it; on at the
      // instruction when it is the same page, else out (the block is dropped then).
      for (uint8_t *j : stale)
         CpuEPatch(j, e.p);
      // mov rdi, rbx; mov rsi, b; mov rax, NextPageHolds; call rax; test al, al;
      // jnz resume; jmp exit
      CpuEBytes(&e, {0x48, 0x89, 0xDF, 0x48, 0xBE});
      CpuE64(&e, (uint64_t)(uintptr_t)b);
      CpuEBytes(&e, {0x48, 0xB8});
      CpuE64(&e, (uint64_t)(uintptr_t)&NextPageHolds);
      CpuEBytes(&e, {0xFF, 0xD0, 0x84, 0xC0});
      CpuEPatch(CpuERel32(&e, {0x0F, 0x85}), resume);
      CpuEJmpExit(&e);
   }
   for (int k = 0; k < e.nexits; k++)
      CpuEPatch(e.exits[k], e.p);
   for (int k = 0; k < e.nloops; k++)
      CpuEPatch(e.loops[k], k < inner_loops ? loop : loop_all);
   // The exit: on to the block CpuTransNext finds for what follows, if it finds one;
   // mov rdi, rbx; mov rsi, b; mov rax, CpuTransNext; call rax; test rax, rax; jz out;
   // mov r12d, [rbx+fetch_key] (the found block's checks are against the key now);
   // jmp rax.
   CpuEBytes(&e, {0x48, 0x89, 0xDF, 0x48, 0xBE});
   CpuE64(&e, (uint64_t)(uintptr_t)b);
   CpuEBytes(&e, {0x48, 0xB8});
   CpuE64(&e, (uint64_t)(uintptr_t)&Next);
   CpuEBytes(&e, {0xFF, 0xD0, 0x48, 0x85, 0xC0});
   uint8_t *out = CpuEJcc8(&e, 0x74);
   CpuEMem(&e, {0x44, 0x8B}, H_R12, offsetof(Cpu, fetch_key));
   CpuEBytes(&e, {0xFF, 0xE0});
   CpuEHere(&e, out);
   // Out to the run loop, which learns which block left (mov rax, b; mov [rbx+last],
   // rax); then add rsp, 8; pop r15; pop r14; pop r13; pop rbp; pop r12; pop rbx; ret
   CpuEBytes(&e, {0x48, 0xB8});
   CpuE64(&e, (uint64_t)(uintptr_t)b);
   CpuEMem(&e, {0x48, 0x89}, H_EAX, offsetof(Cpu, trans) + offsetof(CpuTransArea, last));
   CpuEBytes(&e, {0x48, 0x83, 0xC4, 0x08, 0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x5D, 0x41, 0x5C,
                  0x5B, 0xC3});

   // A way of the code that would have lost a register's stale copy: the block is not
   // used (the run loop runs its instructions one by one).
   if (e.broken) {
      t->refused++;
      return nullptr;
   }
   t->used = (uint32_t)(e.p - t->rw);
   t->cold_used = (uint32_t)(e.cold - (t->rw + t->cold));
   b->phys = phys;
   b->eip = eip0;
   b->gen = gen;
   b->reach = eip - insns[n - 1].len + 15;
   b->count = (uint8_t)n;
   b->next_ppage = next_ppage;
   b->next_gen = next_gen;
   b->code32 = c->code32;
   b->entry = reinterpret_cast<void (*)(Cpu *)>(t->rx + (code - t->rw));
   b->body = (uint32_t)(body - t->rw);
   b->nslots = (uint8_t)nslots;
   b->mode = mode;
   return b;
}

// Points a chain slot of `a` at the code of `b`: the slot for b's EIP, or else the slot
// of a's indirect transfer, when both were made for the same code size and mode. (A
// slot checks that it leads where the run loop found `b`, so whichever block left last,
// chaining is right; it pays when that block is the one that left.)
void
Chain(CpuTransArea *t, CpuBlock *a, const CpuBlockRef *b)
{
   if (a->nslots == 0 || a->code32 != b->code32 || a->mode != b->mode || PastOffsetSize(b))
      return;
   CpuSlot *s = nullptr;
   for (int k = 0; k < a->nslots && !s; k++)
      if (!a->slots[k].dynamic && a->slots[k].succ == b->eip)
         s = &a->slots[k];
   if (!s && EndsIndirect(a))
      s = &a->slots[a->nslots - 1];
   // Writing code that may run soon is dear, and the slot of an indirect transfer that
   // keeps missing is left as it is after a few tries.
   if (!s || s->to == b->body || (s->dynamic && s->patches >= kTransRepatches))
      return;
   s->to = b->body;
   if (s->dynamic)
      s->patches++;
   uint32_t ppage = b->phys & ~0xFFFu;
   uint32_t genoff = (uint32_t)(offsetof(Cpu, gen) + 4 * ((b->phys >> 12) & (CPU_GEN_SIZE - 1)));
   if (s->dynamic)
      memcpy(t->rw + s->eip_cmp, &b->eip, 4);
   memcpy(t->rw + s->eip_add, &b->eip, 4);
   memcpy(t->rw + s->ppage, &ppage, 4);
   memcpy(t->rw + s->genoff, &genoff, 4);
   memcpy(t->rw + s->gen, &b->gen, 4);
   if (s->reach)
      memcpy(t->rw + s->reach, &b->reach, 4);
   CpuEPatch(t->rw + s->jmp, t->rw + b->body);
}

// Counts a run of the code at CS:EIP (physical `phys`), which has no block: true while it
// has started fewer runs than Cpu_SetTranslateAfter asks. Its table entry keeps the count
// unless a valid block of other code holds it; then the code is translated at once.
bool
Cold(Cpu *c, uint32_t phys)
{
   CpuTransArea *t = &c->trans;
   if (t->after <= 1)
      return false;
   CpuBlockRef *slot = &t->table[TableIndexOf(t, phys)];
   const uint32_t gen = PageGen(c, phys);
   if (slot->block && slot->gen == PageGen(c, slot->phys))
      return false;
   const uint8_t mode = ModeOf(c);
   bool same = !slot->block && slot->phys == phys && slot->eip == c->eip && slot->gen == gen &&
               slot->code32 == c->code32 && slot->mode == mode;
   uint8_t runs = (uint8_t)(same ? slot->runs + 1 : 1);
   if (runs >= t->after)
      return false;
   *slot = CpuBlockRef{phys, c->eip, nullptr, gen, 0, 0, 0, c->code32, runs, mode};
   return true;
}

} // namespace

CpuTransResult
CpuTransRun(Cpu *c, uint64_t end)
{
   if (c->trans.flush)
      FlushNow(&c->trans);
   const CpuTlbEntry *te;
   const CpuBlockRef *ref = Find(c, &te);
   if (!te && (int64_t)c->eip <= LastStart(c)) {
      // The instruction TLB holds no translation of the code's page: the fetch of its first
      // instruction makes one, as the run loop's fetch would (faulting as it would, at
      // this instruction), and the block there is looked up again.
      c->insn_eip = c->eip;
      c->insn_esp = c->regs[CPU_ESP];
      CpuFetchEntry(c, c->seg[CPU_CS].base + c->eip);
      ref = Find(c, &te);
   }
   if (!ref) {
      // Without a block here the run loop goes on, and no block leads to what it runs.
      CpuBlock *b = nullptr;
      uint32_t phys = 0;
      CpuTransResult declined = CPU_TRANS_NONE;
      if (te && (int64_t)c->eip <= LastStart(c)) {
         uint32_t lin = c->seg[CPU_CS].base + c->eip;
         phys = te->phys | (lin & 0xFFF);
         if (Cold(c, phys))
            declined = CPU_TRANS_COLD;
         else
            b = Translate(c, phys, CpuTlbHost(te, lin & ~0xFFFu));
      }
      if (!b) {
         c->trans.last = nullptr;
         return declined;
      }
      // Translating may have emptied the table: the entry is looked up again.
      CpuBlockRef *slot = &c->trans.table[TableIndexOf(&c->trans, phys)];
      *slot =
         CpuBlockRef{phys, c->eip, b, b->gen, b->reach, b->body, b->count, b->code32, 0, b->mode};
      ref = slot;
   }
   if (c->retired + ref->count > end || (int64_t)ref->reach - 15 > LastStart(c)) {
      c->trans.last = nullptr;
      return CPU_TRANS_NONE;
   }
   if (c->trans.last)
      Chain(&c->trans, c->trans.last, ref);
   ref->block->entry(c); // which sets `last` on its way out
   return CPU_TRANS_RAN;
}

void
CpuTransFlush(Cpu *c)
{
   // A port handler inside a block may change the map: that block's code runs on to its
   // next check (the TLB flush that comes with the change makes it leave), so its code
   // and record stay until the run loop next looks for a block.
   if (c->trans.table)
      c->trans.flush = 1;
}

bool
Cpu_SetCodeBuffer(Cpu *c, uint8_t *rw, uint8_t *rx, uint32_t size)
{
   CpuTransArea *t = &c->trans;
   if (!rw || !rx || size < CPU_CODE_BUFFER_MIN || ((uintptr_t)rw & 15) || ((uintptr_t)rx & 15)) {
      *t = CpuTransArea{};
      return false;
   }
   t->rw = rw;
   t->rx = rx;
   t->size = size;
   t->table = reinterpret_cast<CpuBlockRef *>(rw);
   // A sixteenth of the area for the table, more entries than the rest holds blocks.
   uint32_t entries = TRANS_TABLE_MAX;
   while (entries > 1024 && entries * sizeof(CpuBlockRef) > size / 16)
      entries /= 2;
   t->mask = entries - 1;
   // A quarter of the rest for the slow ways, which are a fifth of the code or so.
   t->cold = size - ((size - TableBytes(t)) / 4 & ~15u);
   FlushNow(t);
   return true;
}

uint32_t
Cpu_TranslationsRefused(const Cpu *c)
{
   return c->trans.refused;
}

void
Cpu_SetTranslatedPath(Cpu *c, bool on)
{
   c->trans.on = on && c->trans.table ? 1 : 0;
}

void
Cpu_SetTranslateAfter(Cpu *c, unsigned runs)
{
   c->trans.after = (uint8_t)(runs < 1 ? 1 : runs > 255 ? 255 : runs);
}
