// Translation of guest code into host code. A block is a run of decoded instructions
// within one guest page, turned into x86-64 code that carries out each instruction in
// turn: the simplest register forms inline, every other one as a direct call of its
// handler with its decoded record, with no dispatch in between. The run loop checks for
// pending events and the budget once per block; inside it the code stores EIP and ESP
// before a handler that may fault, and after a handler that may change what follows (a
// control transfer, a pending event, a CS load or TLB flush, a write to the block's own
// page) it leaves the block, so that the interpreter's rules for instruction boundaries
// still hold at every exit. Blocks are found by the physical address and EIP of their
// first instruction and hold while the generation of their page stays.
#include <cstddef>
#include "monitor/cpu/CpuOps.h"

struct CpuBlock {
   uint32_t phys;  // physical address of the first instruction
   uint32_t eip;   // its offset in CS
   uint32_t gen;   // generation of the page when translated
   uint32_t reach; // offset of the last instruction's start plus 15: must lie in CS
   uint8_t count;  // instructions
   uint8_t code32; // CS.D the block was decoded for
   uint8_t valid;
   uint8_t pad;
   void (*entry)(Cpu *c);
};

namespace {

enum {
   TRANS_TABLE_SIZE = 8192, // blocks, direct-mapped by physical address
   TRANS_MAX_INSNS = 48,    // instructions per block
   TRANS_INSN_CODE = 160,   // host code bytes of one instruction at most
   TRANS_MAX_PREFIXES = 4,  // more could make an instruction longer than 15 bytes
};
constexpr uint32_t kTransBlockSpace = TRANS_MAX_INSNS * (TRANS_INSN_CODE + sizeof(CpuInsn)) + 256;

// ---- host code emitter ------------------------------------------------------------------
// Every operand in the Cpu record is addressed as [rbx + disp32]; rbx holds the record
// for the whole block and r12d the fetch key at entry.
enum HostReg : uint8_t { H_EAX = 0, H_ECX = 1, H_EDX = 2, H_RBX = 3 };

struct Emit {
   uint8_t *p;
};

void
E8(Emit *e, uint8_t b)
{
   *e->p++ = b;
}
void
E32(Emit *e, uint32_t v)
{
   memcpy(e->p, &v, 4);
   e->p += 4;
}
void
E64(Emit *e, uint64_t v)
{
   memcpy(e->p, &v, 8);
   e->p += 8;
}
// ModRM for [rbx + disp32] with `reg` in the reg field, then the displacement.
void
EMem(Emit *e, uint8_t reg, size_t off)
{
   E8(e, (uint8_t)(0x80 | ((reg & 7) << 3) | H_RBX));
   E32(e, (uint32_t)off);
}
void
EStoreImm32(Emit *e, size_t off, uint32_t v) // mov dword [rbx+off], v
{
   E8(e, 0xC7);
   EMem(e, 0, off);
   E32(e, v);
}
void
ELoad(Emit *e, uint8_t reg, size_t off) // mov reg32, [rbx+off]
{
   E8(e, 0x8B);
   EMem(e, reg, off);
}
void
EStore(Emit *e, uint8_t reg, size_t off) // mov [rbx+off], reg32
{
   E8(e, 0x89);
   EMem(e, reg, off);
}
void
EAddRetired(Emit *e, uint32_t n) // add qword [rbx+retired], n
{
   E8(e, 0x48);
   E8(e, 0x83);
   EMem(e, 0, offsetof(Cpu, retired));
   E8(e, (uint8_t)n);
}
// jne to the block's exit; returns where the displacement goes for patching.
uint8_t *
EJneExit(Emit *e)
{
   E8(e, 0x0F);
   E8(e, 0x85);
   uint8_t *at = e->p;
   E32(e, 0);
   return at;
}
void
ECall(Emit *e, CpuOpFn fn, const CpuInsn *insn)
{
   E8(e, 0x48); // mov rdi, rbx
   E8(e, 0x89);
   E8(e, 0xDF);
   E8(e, 0x48); // mov rsi, insn
   E8(e, 0xBE);
   E64(e, (uint64_t)(uintptr_t)insn);
   E8(e, 0x48); // mov rax, fn
   E8(e, 0xB8);
   E64(e, (uint64_t)(uintptr_t)fn);
   E8(e, 0xFF); // call rax
   E8(e, 0xD0);
}

constexpr size_t
RegOff(int r)
{
   return offsetof(Cpu, regs) + 4 * (size_t)r;
}
static_assert(offsetof(Cpu, lf_size) == offsetof(Cpu, lf_op) + 1, "lf_op and lf_size pair");

// ---- what each handler may do ---------------------------------------------------------------

bool
In(CpuOpFn fn, const CpuOpFn *table, int n)
{
   for (int k = 0; k < n; k++)
      if (fn == table[k])
         return true;
   return false;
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

// ---- inline forms -------------------------------------------------------------------------

// The lazy-flag kind of the inline ALU operations (ADD, OR, AND, SUB, XOR, CMP), 0 for
// the others, and the host opcode of `op edx, ecx`.
uint8_t
AluLazy(int op)
{
   static const uint8_t kLazy[8] = {LF_ADD, LF_LOGIC, 0, 0, LF_LOGIC, LF_SUB, LF_LOGIC, LF_SUB};
   return kLazy[op & 7];
}
uint8_t
AluHostOp(int op)
{
   static const uint8_t kHost[8] = {0x01, 0x09, 0, 0, 0x21, 0x29, 0x31, 0x29};
   return kHost[op & 7];
}

// a = [a_off]; b = [b_off] or imm; r = a op b, stored to a_off (not for CMP); the lazy
// flags as CpuSetLazy leaves them.
void
EmitAlu32(Emit *e, int op, size_t a_off, bool b_is_imm, size_t b_off, uint32_t imm)
{
   ELoad(e, H_EAX, a_off);
   if (b_is_imm) {
      E8(e, 0xB9); // mov ecx, imm
      E32(e, imm);
   } else {
      ELoad(e, H_ECX, b_off);
   }
   E8(e, 0x89); // mov edx, eax
   E8(e, 0xC2);
   E8(e, AluHostOp(op)); // op edx, ecx
   E8(e, 0xCA);
   if (op != 7)
      EStore(e, H_EDX, a_off);
   EStore(e, H_EAX, offsetof(Cpu, lf_a));
   EStore(e, H_ECX, offsetof(Cpu, lf_b));
   EStore(e, H_EDX, offsetof(Cpu, lf_res));
   E8(e, 0x66); // mov word [lf_op], kind | size << 8
   E8(e, 0xC7);
   EMem(e, 0, offsetof(Cpu, lf_op));
   E8(e, AluLazy(op));
   E8(e, 4);
   E8(e, 0xC6); // mov byte [lf_cfof], 0
   EMem(e, 0, offsetof(Cpu, lf_cfof));
   E8(e, 0);
}

int
TableIndex(CpuOpFn fn, const CpuOpFn *table)
{
   for (int k = 0; k < 8; k++)
      if (fn == table[k])
         return k;
   return -1;
}

// Host code for the instruction when it has an inline form; false when it has none.
bool
EmitInline(Emit *e, const CpuInsn *i)
{
   CpuOpFn fn = i->fn;
   if (fn == OpMovEvGvReg32 || fn == OpMovGvEvReg32) {
      int dst = fn == OpMovEvGvReg32 ? i->rm : i->reg, src = fn == OpMovEvGvReg32 ? i->reg : i->rm;
      ELoad(e, H_EAX, RegOff(src));
      EStore(e, H_EAX, RegOff(dst));
      return true;
   }
   if (fn == OpMovRegIv && i->osz == 4) {
      EStoreImm32(e, RegOff(i->sub), i->imm);
      return true;
   }
   int op;
   if ((op = TableIndex(fn, kCpuAluEvGvReg32)) >= 0 && AluLazy(op)) {
      EmitAlu32(e, op, RegOff(i->rm), false, RegOff(i->reg), 0);
      return true;
   }
   if ((op = TableIndex(fn, kCpuAluGvEvReg32)) >= 0 && AluLazy(op)) {
      EmitAlu32(e, op, RegOff(i->reg), false, RegOff(i->rm), 0);
      return true;
   }
   if ((op = TableIndex(fn, kCpuAluEvIvReg32)) >= 0 && AluLazy(op)) {
      EmitAlu32(e, op, RegOff(i->rm), true, 0, i->imm);
      return true;
   }
   return false;
}

// ---- translation ------------------------------------------------------------------------------

uint32_t
TableIndexOf(uint32_t phys)
{
   return (phys ^ (phys >> 13)) & (TRANS_TABLE_SIZE - 1);
}

uint32_t
TableBytes()
{
   return (uint32_t)(TRANS_TABLE_SIZE * sizeof(CpuBlock));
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

// Counts the prefix bytes at p (at most 15 looked at).
int
Prefixes(const uint8_t *p)
{
   int n = 0;
   while (n < 15) {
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

// Decodes and emits the block at CS:EIP (physical `phys`, host bytes of its page at
// `page`) into `b`. Decoding cannot fault here: every instruction starts at least 15
// bytes before the end of the page and the CS limit, and has few enough prefixes.
bool
Translate(Cpu *c, CpuBlock *b, uint32_t phys, const uint8_t *page)
{
   CpuTransArea *t = &c->trans;
   if (t->size - t->used < kTransBlockSpace)
      CpuTransFlush(c);
   uint8_t *base = t->rw + t->used;
   CpuInsn *insns = reinterpret_cast<CpuInsn *>(base);
   int64_t last = LastStart(c);
   const uint32_t eip0 = c->eip, off0 = phys & 0xFFF;
   const uint32_t gidx = (phys >> 12) & (CPU_GEN_SIZE - 1);
   int n = 0;
   uint32_t eip = eip0;
   while (n < TRANS_MAX_INSNS) {
      uint32_t off = off0 + (eip - eip0);
      if (off > 0x1000u - 15 || (int64_t)eip > last || Prefixes(page + off) > TRANS_MAX_PREFIXES)
         break;
      c->eip = eip;
      bool whole = CpuDecode(c, &insns[n]);
      c->eip = eip0;
      if (!whole)
         break;
      eip += insns[n].len;
      n++;
      if (EndsBlock(insns[n - 1].fn))
         break;
   }
   if (n == 0)
      return false;
   // Decoding marked the page as holding code; its generation is the one to hold.
   uint32_t gen = c->gen[gidx];

   Emit e{base + n * sizeof(CpuInsn)};
   e.p += (16 - ((uintptr_t)e.p & 15)) & 15;
   uint8_t *code = e.p;
   E8(&e, 0x53); // push rbx
   E8(&e, 0x41); // push r12
   E8(&e, 0x54);
   E8(&e, 0x48); // sub rsp, 8: calls below see an aligned stack
   E8(&e, 0x83);
   E8(&e, 0xEC);
   E8(&e, 0x08);
   E8(&e, 0x48); // mov rbx, rdi
   E8(&e, 0x89);
   E8(&e, 0xFB);
   E8(&e, 0x44); // mov r12d, [rbx+fetch_key]
   E8(&e, 0x8B);
   EMem(&e, 4, offsetof(Cpu, fetch_key));
   uint8_t *exits[TRANS_MAX_INSNS * 4];
   int nexits = 0;
   uint32_t pending = 0; // retired instructions not yet added to the count
   eip = eip0;
   for (int k = 0; k < n; k++) {
      const CpuInsn *i = &insns[k];
      const CpuInsn *run =
         reinterpret_cast<const CpuInsn *>(t->rx + (reinterpret_cast<const uint8_t *>(i) - t->rw));
      uint32_t next = eip + i->len;
      if (EmitInline(&e, i)) {
         pending++;
      } else if (IsPure(i)) {
         ECall(&e, i->fn, run);
         pending++;
      } else {
         // The count includes every instruction before this one, for its handler and
         // for the fault path.
         if (pending)
            EAddRetired(&e, pending);
         pending = 0;
         EStoreImm32(&e, offsetof(Cpu, insn_eip), eip);
         ELoad(&e, H_EAX, RegOff(CPU_ESP));
         EStore(&e, H_EAX, offsetof(Cpu, insn_esp));
         EStoreImm32(&e, offsetof(Cpu, eip), next);
         ECall(&e, i->fn, run);
         EAddRetired(&e, 1);
         if (k + 1 < n) {
            E8(&e, 0x83); // cmp dword [rbx+events], 0
            EMem(&e, 7, offsetof(Cpu, events));
            E8(&e, 0);
            exits[nexits++] = EJneExit(&e);
            E8(&e, 0x81); // cmp dword [rbx+eip], next
            EMem(&e, 7, offsetof(Cpu, eip));
            E32(&e, next);
            exits[nexits++] = EJneExit(&e);
            E8(&e, 0x44); // cmp [rbx+fetch_key], r12d
            E8(&e, 0x39);
            EMem(&e, 4, offsetof(Cpu, fetch_key));
            exits[nexits++] = EJneExit(&e);
            E8(&e, 0x81); // cmp dword [rbx+gen[page]], gen
            EMem(&e, 7, offsetof(Cpu, gen) + 4 * (size_t)gidx);
            E32(&e, gen);
            exits[nexits++] = EJneExit(&e);
         }
      }
      eip = next;
   }
   // The inline forms and calls of pure handlers after the last check leave EIP to here.
   if (pending) {
      EAddRetired(&e, pending);
      EStoreImm32(&e, offsetof(Cpu, eip), eip);
   }
   uint8_t *exit = e.p;
   for (int k = 0; k < nexits; k++) {
      int32_t rel = (int32_t)(exit - (exits[k] + 4));
      memcpy(exits[k], &rel, 4);
   }
   E8(&e, 0x48); // add rsp, 8
   E8(&e, 0x83);
   E8(&e, 0xC4);
   E8(&e, 0x08);
   E8(&e, 0x41); // pop r12
   E8(&e, 0x5C);
   E8(&e, 0x5B); // pop rbx
   E8(&e, 0xC3); // ret

   t->used = (uint32_t)(e.p - t->rw);
   b->phys = phys;
   b->eip = eip0;
   b->gen = gen;
   b->reach = eip - insns[n - 1].len + 15;
   b->count = (uint8_t)n;
   b->code32 = c->code32;
   b->valid = 1;
   b->entry = reinterpret_cast<void (*)(Cpu *)>(t->rx + (code - t->rw));
   return true;
}

} // namespace

bool
CpuTransRun(Cpu *c, uint64_t end)
{
   uint32_t eip = c->eip;
   uint32_t lin = c->seg[CPU_CS].base + eip;
   const CpuTlbEntry *te = &c->tlb[c->user][(lin >> 12) & (CPU_TLB_SIZE - 1)];
   if (te->rtag != (lin & ~0xFFFu))
      return false;
   uint32_t phys = te->phys | (lin & 0xFFF);
   CpuBlock *b = &c->trans.table[TableIndexOf(phys)];
   if (!b->valid || b->phys != phys || b->eip != eip || b->code32 != c->code32 ||
       b->gen != c->gen[(phys >> 12) & (CPU_GEN_SIZE - 1)]) {
      if ((lin & 0xFFF) > 0x1000u - 15 || (int64_t)eip > LastStart(c))
         return false;
      if (!Translate(c, b, phys, te->host))
         return false;
   }
   if (c->retired + b->count > end || (int64_t)b->reach - 15 > LastStart(c))
      return false;
   b->entry(c);
   return true;
}

void
CpuTransFlush(Cpu *c)
{
   CpuTransArea *t = &c->trans;
   if (!t->table)
      return;
   memset(t->table, 0, TableBytes());
   t->used = TableBytes();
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
   t->table = reinterpret_cast<CpuBlock *>(rw);
   CpuTransFlush(c);
   return true;
}

void
Cpu_SetTranslatedPath(Cpu *c, bool on)
{
   c->trans.on = on && c->trans.table ? 1 : 0;
}
