// The processor record and the helpers its units share. Included by Cpu.h; the fields
// are private to monitor/cpu.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

enum {
   CPU_TLB_SIZE = 4096,
   // The instruction TLB of each privilege: the supervisor's spans 16 MB, more than a
   // kernel's code, the user's 4 MB.
   CPU_ITLB_SUPERVISOR = 4096,
   CPU_ITLB_USER = 1024,
   CPU_DCACHE_SIZE = 16384,
   CPU_GEN_SIZE = 65536, // decoded-code generations, hashed by physical page
};

// Exception vectors.
enum {
   CPU_DE = 0,
   CPU_DB = 1,
   CPU_NMI_VEC = 2,
   CPU_BP = 3,
   CPU_OF = 4,
   CPU_BR = 5,
   CPU_UD = 6,
   CPU_NM = 7,
   CPU_DF = 8,
   CPU_TS = 10,
   CPU_NP = 11,
   CPU_SS_VEC = 12,
   CPU_GP = 13,
   CPU_PF = 14,
   CPU_MF = 16,
   CPU_AC = 17,
   CPU_MC = 18,
};

// EFLAGS bits.
constexpr uint32_t F_CF = 1u << 0, F_PF = 1u << 2, F_AF = 1u << 4, F_ZF = 1u << 6, F_SF = 1u << 7,
                   F_TF = 1u << 8, F_IF = 1u << 9, F_DF = 1u << 10, F_OF = 1u << 11,
                   F_IOPL = 3u << 12, F_NT = 1u << 14, F_RF = 1u << 16, F_VM = 1u << 17,
                   F_AC = 1u << 18, F_VIF = 1u << 19, F_VIP = 1u << 20, F_ID = 1u << 21,
                   F_ARITH = F_CF | F_PF | F_AF | F_ZF | F_SF | F_OF;

// Bits of Cpu::lf_cfof.
enum : uint8_t { LF_CFOF_CF = 1, LF_CFOF_OF = 2, LF_CFOF_SET = 4 };

// Lazy flag kinds: the arithmetic flags of the last flag-setting operation are computed
// from its operands and result when somebody asks.
enum CpuLazyOp : uint8_t {
   LF_NONE = 0, // eflags holds the arithmetic flags
   LF_ADD,
   LF_ADC,
   LF_SUB,
   LF_SBB,
   LF_LOGIC,
   LF_INC,
   LF_DEC,
};

struct Cpu;
struct CpuInsn;
typedef void (*CpuOpFn)(Cpu *c, const CpuInsn *i);

// One decoded instruction. Memory operands keep their parts; the handler forms the
// effective address with CpuEa.
struct CpuInsn {
   CpuOpFn fn;
   uint32_t disp;
   uint32_t imm;
   uint32_t imm2;
   uint8_t len;
   uint8_t osz;   // operand size in bytes, 2 or 4 (byte forms use their own handlers)
   uint8_t asz;   // address size, 2 or 4
   uint8_t seg;   // segment of the memory operand (override or default)
   uint8_t mod;   // 3: register operand
   uint8_t reg;   // ModRM reg field
   uint8_t rm;    // ModRM rm field
   uint8_t base;  // 0xFF: none
   uint8_t index; // 0xFF: none
   uint8_t scale;
   uint8_t rep;    // 0, 0xF2 or 0xF3
   uint8_t segovr; // explicit override or 0xFF
   uint8_t op;     // primary opcode byte (after 0F)
   uint8_t modrm;
   uint8_t lock;
   uint8_t sub; // handler-specific selector (ALU operation, condition)
};

// An entry of the decoded-instruction cache, which is indexed by the low bits of the
// physical address. `tag` holds the address bits above the index, bit 0 set (valid) and
// bit 1 the code segment's D bit; 0 is an empty entry.
struct CpuDecoded {
   uint32_t tag;
   uint32_t gen;
   CpuInsn insn;
};
static_assert(sizeof(CpuInsn) == 40 && sizeof(CpuDecoded) == 48, "decoded-cache entry size");

struct CpuTlbEntry {
   uint32_t rtag; // linear page when reads may use `addend`, else 1
   uint32_t wtag; // linear page when writes may use `addend`, else 1
   uint32_t ttag; // linear page when `phys` is a valid translation for this privilege
   uint32_t phys; // physical page
   // With `direct`: the host address of the page less its linear address, so that the
   // host address of a byte is its linear address plus this (CpuTlbHost).
   uintptr_t addend;
   uint8_t writable; // the translation allows writes at this privilege (and dirty is set)
   uint8_t global;
   uint8_t direct; // the page is host memory that `addend` reaches
   uint8_t listed; // on its privilege's list of entries filled since they were all emptied
};

// The entry of linear address `lin` in the TLB of a privilege: the low bits of its page
// number.
inline uint32_t
CpuTlbIndexOf(uint32_t lin)
{
   return (lin >> 12) & (CPU_TLB_SIZE - 1);
}
// Its entry in the instruction TLB of a privilege (Cpu::itlb holds the supervisor's, then
// the user's): the low bits of its page number.
inline uint32_t
CpuItlbIndexOf(uint32_t lin, bool user)
{
   return user ? CPU_ITLB_SUPERVISOR + ((lin >> 12) & (CPU_ITLB_USER - 1))
               : (lin >> 12) & (CPU_ITLB_SUPERVISOR - 1);
}

// The host address of linear address `lin` in the page of a direct entry.
inline uint8_t *
CpuTlbHost(const CpuTlbEntry *e, uint32_t lin)
{
   return reinterpret_cast<uint8_t *>(e->addend + lin);
}

struct CpuRegion {
   uint32_t base, size;
   uint8_t kind;
   uint8_t *host;
   CpuMmioOps mmio;
};

// Offset check data for one segment register: valid offsets lo..hi.
struct CpuSegCheck {
   uint32_t lo, hi;
   uint8_t rd, wr;
};
// The same check for one kind of access (reading or writing) as translated code makes it:
// an access of offsets a..b passes when lo <= a and b <= hi (b taken without wrapping);
// lo 0xFFFFFFFF with hi 0 when the kind is not allowed at all.
struct CpuSegAccess {
   uint64_t hi;
   uint32_t lo;
   uint32_t pad;
};

// Translated blocks (CpuTrans.cpp): the code area the embedder handed over
// (Cpu_SetCodeBuffer) and the translator's use of it. The area starts with the table of
// blocks; each block's record, decoded instructions and code follow from there up to
// `used`.
struct CpuBlock;
struct CpuBlockRef { // an entry of the table: the block that starts at phys and eip
   uint32_t phys, eip;
   CpuBlock *block; // in the area; null: none
   // The block's fields that finding it and going on to it read, kept here so that a
   // lookup reads this entry only: its page's generation, its reach, the offset of its
   // code after the prologue, its instruction count and code size.
   uint32_t gen, reach, body;
   uint8_t count, code32;
   uint8_t runs; // no block yet: the times the code here has started a run of its own
   uint8_t mode; // what the block was made for beside its code size (ModeOf)
};
static_assert(sizeof(CpuBlockRef) == 32, "table entry size");
// An entry of the jump cache, by EIP: a block that an indirect transfer went on to, for
// the code of an indirect transfer whose chain slot leads elsewhere.
struct CpuJump {
   uint32_t eip, ppage, gen, reach; // as in the block's table entry; ppage: its physical page
   uint32_t key;                    // CpuJumpKey of the block; ~0: none
   uint32_t unused;
   const uint8_t *body; // the block's code after its prologue, where it runs
};
static_assert(sizeof(CpuJump) == 32, "jump cache entry layout the code indexes");
constexpr uint32_t CPU_JUMP_CACHE_BITS = 12, CPU_JUMP_CACHE = 1u << CPU_JUMP_CACHE_BITS;
constexpr uint32_t
CpuJumpKey(uint8_t mode, uint8_t code32)
{
   return mode | (uint32_t)code32 << 8;
}
constexpr uint32_t
CpuJumpIndexOf(uint32_t eip)
{
   return (eip * 0x9E3779B1u) >> (32 - CPU_JUMP_CACHE_BITS); // the top bits of a Fibonacci hash
}
struct CpuTransArea {
   uint8_t *rw;        // the area as the translator writes it
   uint8_t *rx;        // the same memory as the processor runs it (may be `rw`)
   uint32_t size;      // bytes
   uint32_t used;      // bytes in use, the table included
   uint32_t cold;      // offset of the part for code that rarely runs (the slow ways)
   uint32_t cold_used; // its bytes in use, from `cold` on
   CpuBlockRef *table; // at the start of `rw`
   uint32_t mask;      // entries of the table less one
   CpuBlock *last;     // the block run last, whose chain slots may lead to the next
   uint8_t on;         // Cpu_SetTranslatedPath
   uint8_t flush;      // every block is to be dropped before the next one runs
   uint8_t after;      // Cpu_SetTranslateAfter (0 counts as 1)
   uint32_t refused;   // Cpu_TranslationsRefused
   CpuJump jumps[CPU_JUMP_CACHE];
};

struct Cpu {
   // Architectural state.
   uint32_t regs[8];
   uint32_t eip;
   uint32_t eflags; // arithmetic bits are stale while lf_op != LF_NONE
   CpuSegment seg[8];
   CpuSegCheck chk[6];
   CpuSegAccess access[6][2]; // chk by kind: [seg][0] reading, [seg][1] writing
   // Bit n for segment register n when it is flat: its base is 0 and the check lets
   // every offset through for reading and writing (for SS, also SS.B = 1), so an offset
   // is the linear address. Translated code relies on it (a block is made for one key),
   // so a change of it changes the fetch key too.
   uint8_t flat_key;
   uint32_t cr[5];
   uint32_t dr[8];
   uint32_t gdtr_base, idtr_base;
   uint16_t gdtr_limit, idtr_limit;
   uint32_t cpl;
   uint64_t tsc;
   uint64_t sysenter_cs, sysenter_esp, sysenter_eip;
   uint64_t apic_base;
   uint64_t mtrr_def;
   uint8_t halted, intr, nmi, int_shadow;
   uint8_t nmi_blocked;
   uint32_t a20_mask;
   FpuState fpu;

   // Lazy flags.
   uint8_t lf_op;
   uint8_t lf_size; // 1, 2 or 4
   uint8_t lf_cin;  // carry in (ADC/SBB) or the kept CF (INC/DEC)
   // CF and OF of a rotate that followed the lazy operation (LF_CFOF_SET with LF_CFOF_CF
   // and LF_CFOF_OF), which leaves its SF, ZF, AF and PF; 0: none. Only meaningful while
   // lf_op != LF_NONE.
   uint8_t lf_cfof;
   uint32_t lf_a, lf_b, lf_res;

   // Run-loop state.
   uint32_t insn_eip;        // start of the current instruction
   volatile uint32_t events; // pending-event word checked once per instruction
   // ESP at the start of the instruction (restored when it faults). Kept apart from
   // insn_eip: stored as a pair they would be merged into one wide store whose loads
   // stall on the fields just written.
   uint32_t insn_esp;
   // Changes at every TLB flush, CS load and privilege change: while it stays, the run
   // loop may keep the translation and the CS checks of the code it runs.
   uint32_t fetch_key;
   uint8_t want_window;
   uint8_t reference; // every instruction through the full fetch path (Cpu_SetReferencePath)
   uint8_t stop_io;
   uint8_t code32;       // CS.D
   uint8_t stack32;      // SS.B
   uint8_t user;         // CPL == 3: TLB index
   uint8_t in_exception; // nesting while delivering (double and triple fault)
   uint8_t reset_req;
   uint8_t fault_vec;
   uint32_t fault_err;
   uint8_t fault_has_err;
   uint64_t retired;
   uint64_t run_end, run_start;  // the current Cpu_Run call's budget end and first count
   uint64_t (*clock)(void *ctx); // the time-stamp counter's floor while running, or null
   void *clock_ctx;
   jmp_buf jb;
   const CpuInsn *cur; // instruction being executed (memory operand for the x87 bus)
   uint8_t step;       // single-step trap due after the current instruction
   uint8_t task_trap;  // debug trap on entry to a task whose TSS has the T bit
   uint8_t bp_exec;    // DR7-enabled instruction breakpoints (bit n: DRn)
   uint8_t bp_data;    // DR7-enabled data write or read/write breakpoints
   uint8_t bp_hit;     // data breakpoints hit by the current instruction
   uint8_t rf_pending; // RF is to be cleared after the instruction about to run
   uint8_t io_retry;   // set by Cpu_RetryIo inside a port callback
   uint8_t io_abort;   // the current instruction is being abandoned for a port retry
   CpuInsn scratch;    // decoded instruction that is not cached
   CpuTransArea trans;

   CpuIoOps io;
   CpuRegion regions[CPU_MAX_REGIONS];
   uint32_t nregions;

   CpuTlbEntry tlb[2][CPU_TLB_SIZE];
   // The indexes of the entries of each privilege that may hold a translation, so that a
   // flush and the search for a page that became code visit those only.
   uint16_t tlb_listed[2][CPU_TLB_SIZE];
   uint32_t tlb_nlisted[2];
   // The translations that fetching code used, copied from the TLB as code is fetched and
   // emptied with it: the lookups of code (the run loop's, a block's chain slots) read
   // these, which data whose page takes the same TLB entry as the code's cannot push out.
   CpuTlbEntry itlb[CPU_ITLB_SUPERVISOR + CPU_ITLB_USER];
   uint16_t itlb_listed[CPU_ITLB_SUPERVISOR + CPU_ITLB_USER];
   uint32_t itlb_nlisted;
   uint32_t gen[CPU_GEN_SIZE];
   uint8_t codepage[CPU_GEN_SIZE];
   CpuDecoded dcache[CPU_DCACHE_SIZE];
};

// Event bits of Cpu::events.
constexpr uint32_t EV_IRQ = 1, EV_NMI = 2, EV_STOP = 4, EV_SHADOW = 8, EV_TF = 16, EV_CHECK = 32,
                   EV_WINDOW = 64;

// ---- faults ------------------------------------------------------------------------
[[noreturn]] void CpuFault(Cpu *c, int vec, uint32_t err);
[[noreturn]] void CpuFaultNoErr(Cpu *c, int vec);
[[noreturn]] static inline void
CpuUD(Cpu *c)
{
   CpuFaultNoErr(c, CPU_UD);
}
[[noreturn]] static inline void
CpuGP0(Cpu *c)
{
   CpuFault(c, CPU_GP, 0);
}

// ---- flags (CpuFlags.cpp) ------------------------------------------------------------
uint32_t CpuArithFlags(const Cpu *c);
static inline uint32_t
CpuGetFlags(Cpu *c)
{
   if (c->lf_op != LF_NONE) {
      c->eflags = (c->eflags & ~F_ARITH) | CpuArithFlags(c);
      c->lf_op = LF_NONE;
   }
   return c->eflags;
}
uint32_t CpuLazyCF(const Cpu *c); // CF alone, without materialising the rest
static inline bool
CpuCF(Cpu *c)
{
   return c->lf_op == LF_NONE ? (c->eflags & F_CF) != 0 : CpuLazyCF(c) != 0;
}
static inline void
CpuSetLazy(Cpu *c, uint8_t op, uint8_t size, uint32_t a, uint32_t b, uint32_t res)
{
   c->lf_op = op;
   c->lf_size = size;
   c->lf_a = a;
   c->lf_b = b;
   c->lf_res = res;
   c->lf_cfof = 0;
}
// Sets CF and OF alone (rotates): the other arithmetic flags stay lazy when they are.
static inline void
CpuSetCfOf(Cpu *c, uint32_t cf, uint32_t of)
{
   if (c->lf_op == LF_NONE) {
      c->eflags = (c->eflags & ~(F_CF | F_OF)) | (cf ? F_CF : 0) | (of ? F_OF : 0);
   } else {
      c->lf_cfof = (uint8_t)(LF_CFOF_SET | (cf ? LF_CFOF_CF : 0) | (of ? LF_CFOF_OF : 0));
   }
}
// Replaces the arithmetic flags with `f` (a mask of F_ARITH bits).
static inline void
CpuSetArith(Cpu *c, uint32_t f)
{
   c->lf_op = LF_NONE;
   c->eflags = (c->eflags & ~F_ARITH) | (f & F_ARITH);
}
static inline uint32_t
CpuMask(int size)
{
   return size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
}
static inline uint32_t
CpuSign(int size)
{
   return size == 4 ? 0x80000000u : size == 2 ? 0x8000u : 0x80u;
}
static inline uint32_t
CpuParity(uint32_t v)
{ // PF of the low byte
   return ((0x9669u >> ((v ^ (v >> 4)) & 0xF)) & 1) ? F_PF : 0;
}
static inline uint32_t
CpuSzp(uint32_t res, int size)
{ // SF, ZF and PF of a result
   res &= CpuMask(size);
   return CpuParity(res) | (res == 0 ? F_ZF : 0) | ((res & CpuSign(size)) ? F_SF : 0);
}
bool CpuCond(Cpu *c, int cc);                          // condition codes 0..15 of Jcc
void CpuWriteFlags(Cpu *c, uint32_t v, uint32_t mask); // loads EFLAGS bits in mask

// ---- registers -------------------------------------------------------------------------
static inline uint32_t
CpuReg8(const Cpu *c, int r)
{
   return r < 4 ? (c->regs[r] & 0xFF) : ((c->regs[r - 4] >> 8) & 0xFF);
}
static inline void
CpuSetReg8(Cpu *c, int r, uint32_t v)
{
   if (r < 4)
      c->regs[r] = (c->regs[r] & ~0xFFu) | (v & 0xFF);
   else
      c->regs[r - 4] = (c->regs[r - 4] & ~0xFF00u) | ((v & 0xFF) << 8);
}
static inline uint32_t
CpuRegSz(const Cpu *c, int r, int size)
{
   return size == 1 ? CpuReg8(c, r) : size == 2 ? (c->regs[r] & 0xFFFF) : c->regs[r];
}
static inline void
CpuSetRegSz(Cpu *c, int r, int size, uint32_t v)
{
   if (size == 1)
      CpuSetReg8(c, r, v);
   else if (size == 2)
      c->regs[r] = (c->regs[r] & 0xFFFF0000u) | (v & 0xFFFF);
   else
      c->regs[r] = v;
}

// ---- memory (CpuMem.cpp) ------------------------------------------------------------------
enum { ACC_READ = 0, ACC_WRITE = 1, ACC_EXEC = 2 };
// Linear access slow paths (translation, page faults, MMIO, page crossing).
uint32_t CpuLinRead(Cpu *c, uint32_t lin, int size, bool user);
void CpuLinWrite(Cpu *c, uint32_t lin, int size, uint32_t v, bool user);
// Translates for an access and returns the physical address (may fault).
uint32_t CpuTranslate(Cpu *c, uint32_t lin, int acc, bool user);
// Host pointer of a linear page for reading, or null (no fault).
uint8_t *CpuCodePtr(Cpu *c, uint32_t lin, uint32_t *phys);
// The instruction TLB's entry for fetching from linear address `lin` at the current
// privilege, made from the TLB's (which may walk the page tables and fault) when it holds
// none.
const CpuTlbEntry *CpuFetchEntry(Cpu *c, uint32_t lin);
// The same, made only from a translation the TLB holds; null, and no fault, without one.
const CpuTlbEntry *CpuKnownFetchEntry(Cpu *c, uint32_t lin);
void CpuTlbClear(Cpu *c); // every entry, listed or not: for a record that was just zeroed
void CpuTlbFlush(Cpu *c, bool keep_global);
void CpuTlbFlushPage(Cpu *c, uint32_t lin);
uint32_t CpuPhysRead(Cpu *c, uint32_t pa, int size);
void CpuPhysWrite(Cpu *c, uint32_t pa, int size, uint32_t v);
void CpuMarkCode(Cpu *c, uint32_t phys);
[[noreturn]] void CpuSegFault(Cpu *c, int seg);

static inline uint32_t
CpuLd(const uint8_t *p, int size)
{
   if (size == 1)
      return *p;
   if (size == 2) {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
   }
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}
static inline void
CpuSt(uint8_t *p, int size, uint32_t v)
{
   if (size == 1)
      *p = (uint8_t)v;
   else if (size == 2) {
      uint16_t w = (uint16_t)v;
      memcpy(p, &w, 2);
   } else
      memcpy(p, &v, 4);
}

static inline uint32_t
CpuReadLin(Cpu *c, uint32_t lin, int size)
{
   const CpuTlbEntry *e = &c->tlb[c->user][CpuTlbIndexOf(lin)];
   if (e->rtag == (lin & ~0xFFFu) && (lin & 0xFFF) <= 0x1000u - size)
      return CpuLd(CpuTlbHost(e, lin), size);
   return CpuLinRead(c, lin, size, c->user);
}
static inline void
CpuWriteLin(Cpu *c, uint32_t lin, int size, uint32_t v)
{
   const CpuTlbEntry *e = &c->tlb[c->user][CpuTlbIndexOf(lin)];
   if (e->wtag == (lin & ~0xFFFu) && (lin & 0xFFF) <= 0x1000u - size) {
      CpuSt(CpuTlbHost(e, lin), size, v);
      return;
   }
   CpuLinWrite(c, lin, size, v, c->user);
}
// Supervisor-privilege accesses to system tables (descriptor tables, TSS, IDT).
static inline uint32_t
CpuSysRead(Cpu *c, uint32_t lin, int size)
{
   return CpuLinRead(c, lin, size, false);
}
static inline void
CpuSysWrite(Cpu *c, uint32_t lin, int size, uint32_t v)
{
   CpuLinWrite(c, lin, size, v, false);
}

static inline void
CpuCheckOff(Cpu *c, int seg, uint32_t off, int size, bool wr)
{
   const CpuSegCheck *k = &c->chk[seg];
   if (off < k->lo || (uint64_t)off + (size - 1) > k->hi || !(wr ? k->wr : k->rd))
      CpuSegFault(c, seg);
}
static inline uint32_t
CpuRead(Cpu *c, int seg, uint32_t off, int size)
{
   CpuCheckOff(c, seg, off, size, false);
   return CpuReadLin(c, c->seg[seg].base + off, size);
}
static inline void
CpuWrite(Cpu *c, int seg, uint32_t off, int size, uint32_t v)
{
   CpuCheckOff(c, seg, off, size, true);
   CpuWriteLin(c, c->seg[seg].base + off, size, v);
}
// Checks that a later write of `size` bytes at seg:off will not fault (read-modify-write).
void CpuProbeWrite(Cpu *c, int seg, uint32_t off, int size);

// ---- operands ----------------------------------------------------------------------------
static inline uint32_t
CpuEa(const Cpu *c, const CpuInsn *i)
{
   uint32_t a = i->disp;
   if (i->base != 0xFF)
      a += c->regs[i->base];
   if (i->index != 0xFF)
      a += c->regs[i->index] << i->scale;
   return i->asz == 2 ? (a & 0xFFFF) : a;
}
static inline uint32_t
CpuReadRm(Cpu *c, const CpuInsn *i, int size)
{
   if (i->mod == 3)
      return CpuRegSz(c, i->rm, size);
   return CpuRead(c, i->seg, CpuEa(c, i), size);
}
static inline void
CpuWriteRm(Cpu *c, const CpuInsn *i, int size, uint32_t v)
{
   if (i->mod == 3)
      CpuSetRegSz(c, i->rm, size, v);
   else
      CpuWrite(c, i->seg, CpuEa(c, i), size, v);
}

// ---- stack ---------------------------------------------------------------------------------
static inline uint32_t
CpuSp(const Cpu *c)
{
   return c->stack32 ? c->regs[CPU_ESP] : (c->regs[CPU_ESP] & 0xFFFF);
}
static inline void
CpuSetSp(Cpu *c, uint32_t v)
{
   if (c->stack32)
      c->regs[CPU_ESP] = v;
   else
      c->regs[CPU_ESP] = (c->regs[CPU_ESP] & 0xFFFF0000u) | (v & 0xFFFF);
}
static inline void
CpuPush(Cpu *c, int size, uint32_t v)
{
   uint32_t sp = CpuSp(c) - size;
   if (!c->stack32)
      sp &= 0xFFFF;
   CpuWrite(c, CPU_SS, sp, size, v);
   CpuSetSp(c, sp);
}
static inline uint32_t
CpuPop(Cpu *c, int size)
{
   uint32_t sp = CpuSp(c);
   uint32_t v = CpuRead(c, CPU_SS, sp, size);
   CpuSetSp(c, sp + size);
   return v;
}
// Reads the stack `off` bytes above the top without popping.
static inline uint32_t
CpuPeek(Cpu *c, uint32_t off, int size)
{
   uint32_t sp = CpuSp(c) + off;
   if (!c->stack32)
      sp &= 0xFFFF;
   return CpuRead(c, CPU_SS, sp, size);
}

// ---- modes ---------------------------------------------------------------------------------
static inline bool
CpuPE(const Cpu *c)
{
   return c->cr[0] & 1;
}
static inline bool
CpuV86(const Cpu *c)
{
   return c->eflags & F_VM;
}
static inline bool
CpuPM(const Cpu *c)
{
   return CpuPE(c) && !CpuV86(c);
} // protected, not V86
static inline uint32_t
CpuIopl(const Cpu *c)
{
   return (c->eflags >> 12) & 3;
}

// ---- segments (CpuSeg.cpp) -----------------------------------------------------------------
void CpuSegRecheck(Cpu *c, int seg);                // recomputes the offset check data
void CpuLoadSegReal(Cpu *c, int seg, uint16_t sel); // real and V86 mode load
void CpuLoadSeg(Cpu *c, int seg, uint16_t sel);     // MOV/POP/LxS: checks of the current mode
bool CpuReadDesc(Cpu *c, uint16_t sel, uint32_t *lo, uint32_t *hi); // false: outside the table
void CpuDescToSeg(CpuSegment *s, uint16_t sel, uint32_t lo, uint32_t hi);
void CpuSetAccessed(Cpu *c, uint16_t sel, uint32_t hi);
void CpuSetCpl(Cpu *c, uint32_t cpl);
void CpuModeChanged(Cpu *c); // recompute code32/stack32/user after a change
void CpuLoadCsDesc(Cpu *c, uint16_t sel, uint32_t lo, uint32_t hi, uint32_t cpl);
void CpuLoadSsDesc(Cpu *c, uint16_t sel, uint32_t lo, uint32_t hi); // checked already
// The code segment a far return or IRET goes back to, and the outer stack of a return
// to privilege rpl: checked as the processor does, their descriptors read.
void CpuCheckReturnCs(Cpu *c, uint16_t sel, uint32_t off, uint32_t *lo, uint32_t *hi);
void CpuCheckReturnSs(Cpu *c, uint16_t sel, uint32_t rpl, uint32_t *lo, uint32_t *hi);
void CpuNullifyDataSegs(Cpu *c); // after a return to an outer level

// ---- control transfer, interrupts, tasks -------------------------------------------------------
void CpuFarJump(Cpu *c, uint16_t sel, uint32_t off, int osz);
void CpuFarCall(Cpu *c, uint16_t sel, uint32_t off, int osz);
void CpuFarReturn(Cpu *c, int osz, uint32_t pop);
void CpuIret(Cpu *c, int osz);
enum { INT_SOFT = 1, INT_EXT = 2, INT_ICEBP = 4 };
void CpuInterrupt(Cpu *c, int vec, int kind, bool has_err, uint32_t err);
enum { TS_JMP = 0, TS_CALL = 1, TS_IRET = 2, TS_INT = 3 };
void CpuTaskSwitch(Cpu *c, uint16_t sel, uint32_t lo, uint32_t hi, int kind, bool has_err,
                   uint32_t err);
void CpuDeliverFault(Cpu *c); // delivers c->fault_vec (from the run loop)

// ---- I/O ---------------------------------------------------------------------------------------
bool CpuIoAllowed(Cpu *c, uint16_t port, int size);
uint32_t CpuIn(Cpu *c, uint16_t port, int size);
void CpuOut(Cpu *c, uint16_t port, int size, uint32_t v);

// ---- decoding ----------------------------------------------------------------------------------
// Decodes the instruction at CS:EIP (may fault on fetch). Returns false when it is not
// cacheable (it crosses a page or lies outside RAM).
bool CpuDecode(Cpu *c, CpuInsn *out);
// The same for an instruction that starts in RAM at least 15 bytes below the CS limit:
// false, without reading past the page, when it does not end inside it. Never faults.
bool CpuDecodeInPage(Cpu *c, CpuInsn *out);
// The same from the 15 bytes at CS:EIP as `bytes` holds them (for an instruction that
// runs on into the next page): false when it is longer. Marks no page as code.
bool CpuDecodeBytes(Cpu *c, CpuInsn *out, const uint8_t bytes[15]);

// ---- debug registers (CpuSystem.cpp) -------------------------------------------------------------
void CpuDebugRegsChanged(Cpu *c); // after DR0-DR3 or DR7 change
void CpuDataBreak(Cpu *c, uint32_t lin, int size, bool write);

// ---- translated blocks (CpuTrans.cpp) ----------------------------------------------------------
// Runs the translated block at CS:EIP, translating it first when there is none. Called
// at an instruction boundary with nothing pending; leaves `retired` counted and EIP set.
enum CpuTransResult {
   CPU_TRANS_NONE, // no block can run there: the interpreter takes the next instruction
   CPU_TRANS_RAN,  // a block ran
   CPU_TRANS_COLD, // the code has not run often enough yet: decoded up to its next jump
};
CpuTransResult CpuTransRun(Cpu *c, uint64_t end);
void CpuTransFlush(Cpu *c); // drops every block before the next runs (the physical map changed)

// ---- x87 glue, MSRs ----------------------------------------------------------------------------
void CpuFpuExec(Cpu *c, const CpuInsn *i);
void CpuFpuWait(Cpu *c);
uint64_t CpuTscNow(Cpu *c); // one per retired instruction, or the clock when it is ahead
