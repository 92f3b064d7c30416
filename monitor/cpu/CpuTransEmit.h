// The translator's host code emitter (private to CpuTrans*.cpp): x86-64 instructions on
// the Cpu record, which the block's code keeps in rbx ([rbx + disp32] for every field),
// with the fetch key of the block's entry in r12d. eax, ecx and edx are scratch; calls
// follow the C calling convention with the record in rdi. rdi, r9-r11, rbp and r13-r15
// hold copies of guest registers (CpuTransRegs.cpp), which every access to a guest
// register through CpuEMem keeps; rsi and r8 are scratch too.
#pragma once
#include <cstddef>
#include "monitor/cpu/CpuOps.h"

enum CpuHostReg : uint8_t { H_EAX = 0, H_ECX = 1, H_EDX = 2, H_RBX = 3, H_R12 = 4 };

// Where a block's jumps to its shared tails go, patched when the tails are placed: the
// exit, the start of the next round, and the chain slots, one per successor EIP known
// when translating.
enum {
   TRANS_MAX_PATCHES = 512,
   TRANS_SLOTS = 8,
   TRANS_SLOT_JUMPS = 16,
   TRANS_SHORT_JUMPS = 32,
   TRANS_STUBS = 16,
};
struct CpuEmit {
   uint8_t *p;
   // The flat segments the block is made for (Cpu::flat_key): their accesses need no
   // check, their offsets being linear addresses (CpuTransEmitAccess).
   uint8_t flat;
   // The CS limit was 4 GB: every transfer lies within it (the block is made for that).
   bool cs_flat;
   // Where the entries of the TLB the block reads lie in the record: those of its
   // privilege (a block is made for one).
   uint32_t tlb;
   uint32_t itlb; // and those of its instruction TLB, which the checks of code read
   uint32_t itlb_size;
   // Where code that rarely runs goes (CpuEColdBegin): the slow ways, away from the code
   // that runs every time, which so takes fewer cache lines.
   uint8_t *cold;
   uint8_t *exits[TRANS_MAX_PATCHES]; // rel32 fields of jumps to the exit
   int nexits;
   uint8_t *loops[TRANS_MAX_PATCHES]; // rel32 fields of jumps back to the block's start
   int nloops;
   uint32_t succ[TRANS_SLOTS];
   uint8_t *to_slot[TRANS_SLOTS][TRANS_SLOT_JUMPS];
   int nto[TRANS_SLOTS];
   int nsucc;
   uint32_t eip0; // EIP of the block's first instruction
   // The flags the instruction being emitted sets are dead: the block overwrites them
   // all before anything can read them or leave (CpuTransRoleOf). Its inline form
   // then makes only its result and leaves the lazy fields alone, though what is known
   // of them (CpuTransFlags) is as if it had stored them: the code up to the one that
   // overwrites them reads nothing of them but that.
   bool flags_dead;
   // Guest registers (bit n: register n) whose host copy holds their value at this
   // point of the code emitted in sequence.
   uint8_t copies;
   // The copies whose register in the record is stale (a subset of `copies`): their
   // writes were left in the copy. They are written back before anything else can
   // look at the record: a call, a jump out of the code emitted in sequence, any other
   // access to the register.
   uint8_t dirty;
   // The copies that hold at every jump back to the block's start so far.
   uint8_t loop_copies;
   // The copies the code of the next round starts with; jumps back there may leave
   // those stale (they count as stale there).
   uint8_t loop_keep;
   // Whether a whole write of a guest register may stay in its copy (set by the block
   // builder around code that neither jumps nor calls).
   bool defer;
   // Set when code was asked for that would lose a stale copy; the block is not used.
   bool broken;
   // Conditional exits with stale copies: they jump to code placed after the block's
   // tails (CpuEPlaceStubs) that stores those first.
   struct {
      uint8_t *rel32;
      uint8_t dirty;
   } stubs[TRANS_STUBS];
   int nstubs;
   // Jumps and calls emitted so far, and writes left in copies so far.
   uint32_t hazards;
   uint32_t deferred;
   // Short forward jumps not yet placed, with the copies that hold where they leave:
   // where a jump lands, only those held on both ways still hold.
   struct {
      uint8_t *rel8;
      uint8_t copies;
      uint8_t dirty;
   } short_jumps[TRANS_SHORT_JUMPS];
   int nshort;
};

// What the block's code knows of the lazy flags at a point: the kind of the last
// flag-setting operation when this block's own code set it with a 32-bit size and
// nothing touched the flags since (0: unknown), and whether a rotate set CF and OF
// after it.
struct CpuTransFlags {
   uint8_t op;
   bool cfof;
   // The kind of an 8-bit operation of the block's own in the same place, for host flags
   // only (CpuTransEmitHostFlags); `op` is 0 then.
   uint8_t op8 = 0;
};

inline void
CpuE8(CpuEmit *e, uint8_t b)
{
   *e->p++ = b;
}
inline void
CpuE32(CpuEmit *e, uint32_t v)
{
   memcpy(e->p, &v, 4);
   e->p += 4;
}
inline void
CpuE64(CpuEmit *e, uint64_t v)
{
   memcpy(e->p, &v, 8);
   e->p += 8;
}
inline void
CpuEBytes(CpuEmit *e, std::initializer_list<uint8_t> bytes)
{
   for (uint8_t b : bytes)
      *e->p++ = b;
}
// An instruction with an operand [rbx + off]: its opcode bytes, then the ModRM byte with
// `reg` in the reg field and the displacement. On a guest register it reads the host
// copy instead where it can, and keeps the copy (or forgets it) after a write
// (CpuTransRegs.cpp).
void CpuEMem(CpuEmit *e, std::initializer_list<uint8_t> opcode, uint8_t reg, size_t off);
// The copies known no longer: all of them (after code that may change any guest
// register, and at the start of code that other places jump into), or those a C call
// clobbers.
void CpuEForgetAll(CpuEmit *e);
void CpuEForgetClobbered(CpuEmit *e);
// At the end of code that joins code emitted before it: loads the copies `copies` (as
// the other way has them) from the record.
void CpuEReloadCopies(CpuEmit *e, uint8_t copies);
// Stores the stale copies among `mask` into the record: Flush for the code that goes on
// after it (they are no longer stale), WriteBack on a way that leaves here (the code
// emitted after it is reached from elsewhere, as it was before).
void CpuEFlush(CpuEmit *e, uint8_t mask);
void CpuEWriteBack(CpuEmit *e, uint8_t mask);
inline void
CpuELoad(CpuEmit *e, uint8_t reg, size_t off) // mov reg32, [rbx+off]
{
   CpuEMem(e, {0x8B}, reg, off);
}
inline void
CpuEStore(CpuEmit *e, uint8_t reg, size_t off) // mov [rbx+off], reg32
{
   CpuEMem(e, {0x89}, reg, off);
}
inline void
CpuEStoreImm32(CpuEmit *e, size_t off, uint32_t v) // mov dword [rbx+off], v
{
   CpuEMem(e, {0xC7}, 0, off);
   CpuE32(e, v);
}
inline void
CpuEStoreImm8(CpuEmit *e, size_t off, uint8_t v) // mov byte [rbx+off], v
{
   CpuEMem(e, {0xC6}, 0, off);
   CpuE8(e, v);
}
// A jump with a 32-bit displacement whose target is placed later: its opcode bytes and
// a zero rel32 field, which it returns for CpuEPatch.
inline uint8_t *
CpuERel32(CpuEmit *e, std::initializer_list<uint8_t> opcode)
{
   e->hazards++;
   CpuEBytes(e, opcode);
   uint8_t *rel32 = e->p;
   CpuE32(e, 0);
   return rel32;
}
inline void
CpuEPatch(uint8_t *rel32, const uint8_t *target)
{
   int32_t rel = (int32_t)(target - (rel32 + 4));
   memcpy(rel32, &rel, 4);
}
// Jumps with a 32-bit displacement to a shared tail of the block (patched later), and
// with an 8-bit one to a place within the same instruction's code.
inline void
CpuEJmpExit(CpuEmit *e)
{
   CpuEWriteBack(e, 0xFF);
   e->exits[e->nexits++] = CpuERel32(e, {0xE9});
}
inline void
CpuEJccExit(CpuEmit *e, uint8_t cc) // j<cc> exit
{
   if (e->dirty == 0) {
      e->exits[e->nexits++] = CpuERel32(e, {0x0F, (uint8_t)(0x80 | cc)});
   } else if (e->nstubs < TRANS_STUBS) {
      e->stubs[e->nstubs].dirty = e->dirty;
      e->stubs[e->nstubs++].rel32 = CpuERel32(e, {0x0F, (uint8_t)(0x80 | cc)});
   } else {
      // j<!cc> on; the stale copies; jmp exit; on:
      CpuEBytes(e, {(uint8_t)(0x70 | (cc ^ 1)), 0});
      uint8_t *on = e->p - 1;
      CpuEJmpExit(e);
      *on = (uint8_t)(e->p - (on + 1));
   }
}
// The code of the conditional exits with stale copies: each stores them and jumps to
// the exit.
inline void
CpuEPlaceStubs(CpuEmit *e)
{
   uint8_t dirty = e->dirty;
   for (int k = 0; k < e->nstubs; k++) {
      CpuEPatch(e->stubs[k].rel32, e->p);
      e->dirty = e->stubs[k].dirty;
      CpuEJmpExit(e);
   }
   e->nstubs = 0;
   e->dirty = dirty;
}
inline void
CpuEJmpLoop(CpuEmit *e)
{
   e->loop_copies &= e->copies;
   CpuEWriteBack(e, (uint8_t)~e->loop_keep);
   e->loops[e->nloops++] = CpuERel32(e, {0xE9});
}
// With EIP set to `target`: on to the block there (its start: the next round), or out.
inline void
CpuEJmpTo(CpuEmit *e, uint32_t target)
{
   if (target == e->eip0) {
      CpuEJmpLoop(e);
      return;
   }
   int k = 0;
   while (k < e->nsucc && e->succ[k] != target)
      k++;
   if (k == e->nsucc) {
      if (k == TRANS_SLOTS) {
         CpuEJmpExit(e);
         return;
      }
      e->succ[k] = target;
      e->nto[k] = 0;
      e->nsucc++;
   }
   if (e->nto[k] == TRANS_SLOT_JUMPS) {
      CpuEJmpExit(e);
      return;
   }
   CpuEWriteBack(e, 0xFF);
   e->to_slot[k][e->nto[k]++] = CpuERel32(e, {0xE9});
}
// A short forward jump whose target CpuEHere fills in. The plain form first stores the
// stale copies, so that both ways have the record whole; the keeping form leaves them
// stale on both ways, for a caller whose code between the jump and its target ends with
// what the jump had (or leaves).
inline uint8_t *
CpuEJcc8Keeping(CpuEmit *e, uint8_t opcode)
{
   if (e->nshort == TRANS_SHORT_JUMPS)
      CpuEFlush(e, 0xFF);
   e->hazards++;
   CpuEBytes(e, {opcode, 0});
   if (e->nshort < TRANS_SHORT_JUMPS)
      e->short_jumps[e->nshort++] = {e->p - 1, e->copies, e->dirty};
   return e->p - 1;
}
inline uint8_t *
CpuEJcc8(CpuEmit *e, uint8_t opcode)
{
   CpuEFlush(e, 0xFF);
   return CpuEJcc8Keeping(e, opcode);
}
// A short jump's target here; one out of reach (such as one from the other part of the
// code) makes the block unusable.
inline void
CpuEPatch8(CpuEmit *e, uint8_t *rel8)
{
   ptrdiff_t d = e->p - (rel8 + 1);
   if (d < 0 || d > 127)
      e->broken = true;
   *rel8 = (uint8_t)d;
}
inline void
CpuEHere(CpuEmit *e, uint8_t *rel8)
{
   for (int k = e->nshort - 1; k >= 0; k--) {
      if (e->short_jumps[k].rel8 == rel8) {
         uint8_t copies = e->copies & e->short_jumps[k].copies;
         uint8_t jumped = e->short_jumps[k].dirty;
         // A copy stale on this way but not held on the other is stored here; one stale
         // on the way that jumped must still be held.
         CpuEFlush(e, (uint8_t)~copies);
         if (jumped & ~copies)
            e->broken = true;
         e->copies = copies;
         e->dirty = (uint8_t)((e->dirty | jumped) & copies);
         e->short_jumps[k] = e->short_jumps[--e->nshort];
         CpuEPatch8(e, rel8);
         return;
      }
   }
   CpuEPatch8(e, rel8);
   CpuEForgetAll(e); // not kept: nothing is known of the way that jumped
}
// The slow way of an instruction goes to the cold part: code emitted from CpuEColdBegin
// on is placed there, and CpuEColdEnd ends it with a jump back to where the code that
// runs every time goes on, which it returns to (CpuEColdLeave for a way that jumps
// elsewhere). Jumps to the slow way take rel32 fields; short jumps do not cross from one
// part to the other.
inline uint8_t *
CpuEColdBegin(CpuEmit *e)
{
   uint8_t *hot = e->p;
   e->p = e->cold;
   return hot;
}
// Back to the code that runs every time, at `hot`, from a slow way that does not come
// back (it jumps away).
inline void
CpuEColdLeave(CpuEmit *e, uint8_t *hot)
{
   e->cold = e->p;
   e->p = hot;
}
inline void
CpuEColdEnd(CpuEmit *e, uint8_t *hot)
{
   CpuEPatch(CpuERel32(e, {0xE9}), hot); // jmp back
   CpuEColdLeave(e, hot);
}
inline void
CpuEAddRetired(CpuEmit *e, uint32_t n) // add qword [rbx+retired], n (below 128)
{
   CpuEMem(e, {0x48, 0x83}, 0, offsetof(Cpu, retired));
   CpuE8(e, (uint8_t)n);
}
// Calls fn(c, insn) (rdi = the record, rsi = insn as the code reads it), a handler that
// may change any guest register.
inline void
CpuECall(CpuEmit *e, const void *fn, const void *insn)
{
   CpuEFlush(e, 0xFF);
   e->hazards++;
   CpuEBytes(e, {0x48, 0x89, 0xDF, 0x48, 0xBE}); // mov rdi, rbx; mov rsi, imm64
   CpuE64(e, (uint64_t)(uintptr_t)insn);
   CpuEBytes(e, {0x48, 0xB8}); // mov rax, imm64; call rax
   CpuE64(e, (uint64_t)(uintptr_t)fn);
   CpuEBytes(e, {0xFF, 0xD0});
   CpuEForgetAll(e);
}
// The same for a function that leaves the guest registers alone.
inline void
CpuECallKeeping(CpuEmit *e, const void *fn, const void *insn)
{
   uint8_t copies = e->copies;
   CpuECall(e, fn, insn);
   e->copies = copies;
   CpuEForgetClobbered(e);
}
// al = CpuCond(c, cc): the condition travels where the call's second argument goes;
// CpuCond leaves the guest's registers alone.
inline void
CpuTransEmitCallCond(CpuEmit *e, int cc)
{
   CpuECallKeeping(e, reinterpret_cast<const void *>(&CpuCond),
                   reinterpret_cast<const void *>((uintptr_t)cc));
}
// The position of a handler in a table of them, or -1.
inline int
CpuTransIndexOf(CpuOpFn fn, const CpuOpFn *table, int n)
{
   for (int k = 0; k < n; k++)
      if (fn == table[k])
         return k;
   return -1;
}
// With a linear address in edx: rcx = page index * 32, the offset of its entry in the
// TLB of one privilege (CpuEmit::tlb): the address shifted right by 7 with the bits
// below 5 and above those of the largest index cleared.
static_assert(sizeof(CpuTlbEntry) == 32 && (CPU_TLB_SIZE & (CPU_TLB_SIZE - 1)) == 0 &&
                 CPU_TLB_SIZE <= 65536,
              "TLB layout the code indexes");
inline void
CpuETlbIndex(CpuEmit *e, uint32_t entries = CPU_TLB_SIZE)
{
   CpuEBytes(e, {0x89, 0xD1, 0xC1, 0xE9, 0x07, 0x81, 0xE1}); // mov ecx, edx; shr ecx, 7; and ecx,
   CpuE32(e, (entries - 1) * (uint32_t)sizeof(CpuTlbEntry));
}
// The same in the block's instruction TLB (CpuItlbIndexOf), whose offset in the record
// is CpuEmit::itlb.
static_assert((CPU_ITLB_SUPERVISOR & (CPU_ITLB_SUPERVISOR - 1)) == 0 &&
                 (CPU_ITLB_USER & (CPU_ITLB_USER - 1)) == 0,
              "instruction TLB the code indexes");
inline void
CpuEItlbIndex(CpuEmit *e)
{
   CpuETlbIndex(e, e->itlb_size);
}
constexpr size_t
CpuRegOff(int r)
{
   return offsetof(Cpu, regs) + 4 * (size_t)r;
}
// Where the base and the limit of segment register `s` lie in the record.
constexpr size_t
CpuSegBaseOff(int s)
{
   return offsetof(Cpu, seg) + (size_t)s * sizeof(CpuSegment) + offsetof(CpuSegment, base);
}
constexpr size_t
CpuSegLimitOff(int s)
{
   return offsetof(Cpu, seg) + (size_t)s * sizeof(CpuSegment) + offsetof(CpuSegment, limit);
}
constexpr size_t
CpuSegSelOff(int s)
{
   return offsetof(Cpu, seg) + (size_t)s * sizeof(CpuSegment) + offsetof(CpuSegment, sel);
}

// Where 8-bit register r lives in the record: AL..BL are the low bytes of EAX..EBX,
// AH..BH the second bytes.
constexpr size_t
CpuReg8Off(int r)
{
   return r < 4 ? CpuRegOff(r) : CpuRegOff(r - 4) + 1;
}
// Sets the lazy operation as CpuSetLazy does: its kind and size, no rotate after it.
inline void
CpuEStoreLazy(CpuEmit *e, uint8_t kind, uint8_t size)
{
   // One store for the four bytes: lf_cin is read only after ADC, SBB, INC and DEC,
   // whose code stores it after this.
   static_assert(offsetof(Cpu, lf_size) == offsetof(Cpu, lf_op) + 1 &&
                    offsetof(Cpu, lf_cin) == offsetof(Cpu, lf_op) + 2 &&
                    offsetof(Cpu, lf_cfof) == offsetof(Cpu, lf_op) + 3,
                 "lf_op, lf_size, lf_cin and lf_cfof in one word");
   CpuEStoreImm32(e, offsetof(Cpu, lf_op), kind | (uint32_t)size << 8); // cin and cfof 0
}

// Host code for an instruction that has an inline form (CpuTransInline.cpp); false when
// it has none, and nothing is emitted then. `next` is the EIP after it. `flags` is what
// is known of the lazy flags before it and is updated for after it. Inline forms never
// fault except a taken Jcc beyond the CS limit, which calls the handler (`fault_call`)
// to raise the fault. A taken Jcc counts itself and the `pending` instructions before
// it (it leaves the block or goes round again), and its fault path counts those before
// it; on the way that falls through they stay uncounted, and the caller counts the Jcc
// there too.
struct CpuTransFault {
   const CpuInsn *insn; // as the code reads it
   uint32_t eip;        // of the instruction
   uint32_t pending;    // instructions before it not yet counted
};
bool CpuTransInline(CpuEmit *e, const CpuInsn *i, uint32_t next, CpuTransFlags *flags,
                    const CpuTransFault &fault_call);
// With a in eax and b in ecx: ADD, OR, AND, SUB, XOR or CMP (op 0, 1, 4, 5, 6, 7) with
// the result stored at dst_off (not for CMP) and the lazy flags set as the handlers set
// them; TEST likewise. CpuTransAluKind gives op's lazy kind, 0 for ADC and SBB.
void CpuTransEmitAluTail(CpuEmit *e, int op, size_t dst_off);
// eax = [a_off]; ecx = [b_off] or `imm`.
void CpuTransEmitOperands(CpuEmit *e, size_t a_off, bool b_is_imm, size_t b_off, uint32_t imm);
void CpuTransEmitTestTail(CpuEmit *e);
uint8_t CpuTransAluKind(int op);
// What an instruction does with the flags, for the block builder's search of flags that
// are dead: it sets them all in host code without reading them and cannot fault; it
// keeps them (host code or a pure handler, `pure`, that neither reads nor writes them);
// it is a rotate in host code (after a lazy operation the block set, it sets CF and OF
// beside it and reads nothing); an INC or DEC in host code (after such a rotate it takes
// the rotate's CF and sets all the rest); or it may read them, fault or leave the block
// (anything else).
enum CpuTransFlagRole : uint8_t { FLAGS_READ, FLAGS_KEPT, FLAGS_SET, FLAGS_ROTATE, FLAGS_INCDEC };
CpuTransFlagRole CpuTransRoleOf(const CpuInsn *i, bool pure);
// ecx = CF as CpuCF gives it (may call out: every scratch register is clobbered).
void CpuTransEmitCarry(CpuEmit *e, const CpuTransFlags &f);
// Host flags from which the host's condition `cc` gives the guest's, when the known lazy
// operation gives them; false when it does not (what it emitted then is to be dropped).
bool CpuTransEmitHostFlags(CpuEmit *e, int cc, const CpuTransFlags &f);
// eflags = its other bits with the arithmetic flags in ecx, no lazy operation after it
// (eax is clobbered).
void CpuTransEmitArithFromEcx(CpuEmit *e);
// ecx = condition `cc` (0 or 1) as CpuCond gives it, and with the same effect on the lazy
// flags: from the known lazy operation where CpuCond would not fold them into EFLAGS,
// else by calling it (every scratch register is clobbered then, and `flags` becomes
// unknown).
void CpuTransEmitCond(CpuEmit *e, int cc, CpuTransFlags *flags);
// What a handler called from the block leaves of the lazy flags.
void CpuTransAfterCall(const CpuInsn *i, CpuTransFlags *flags);
// The full sequence around a handler that may fault: the instruction's EIP and ESP for
// the fault path, EIP after it, the call.
void CpuTransEmitCall(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip,
                      uint32_t next);
// After a handler that may have changed what follows: leave the block unless nothing is
// pending, EIP is `next`, the fetch key is the entry's and the block's page (generation
// index gidx) still has generation `gen` (CpuTrans.cpp).
void CpuTransEmitChecks(CpuEmit *e, uint32_t next, uint32_t gidx, uint32_t gen);
// The same without the EIP check.
void CpuTransEmitUnchanged(CpuEmit *e, uint32_t gidx, uint32_t gen);
// The memory forms (CpuTransMem.cpp): false when the instruction has none. `pending`
// instructions before it are not counted yet; the way through the handler counts them
// for it and leaves them uncounted again, as the way in host code does. `flags` as for
// CpuTransInline.
bool CpuTransMemory(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next,
                    uint32_t pending, uint32_t gidx, uint32_t gen, CpuTransFlags *flags);
// The way through the handler beside a way in host code that leaves `pending`
// instructions uncounted (CpuTransMem.cpp): it counts them for the handler and its fault
// path, calls it, checks what may have changed and leaves them uncounted again.
void CpuTransEmitHandlerWay(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip,
                            uint32_t next, uint32_t pending, uint32_t gidx, uint32_t gen);
// The x87 register forms with a short path (CpuTransFpu.cpp): false when the instruction
// is not one. `pending` as for CpuTransMemory; the lazy flags stay as they are.
bool CpuTransFpu(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next,
                 uint32_t pending, uint32_t gidx, uint32_t gen);
// The parts of a memory form's fast way (CpuTransMem.cpp): eax = the offset of a
// memory operand with 32-bit addressing; and with the offset in eax, the segment check
// of an access of `size` bytes and the TLB entry of its linear address for plain
// reading or writing, leaving the linear address in rax and the entry's addend in rcx
// (the operand is at [rcx + rax]). Every way that cannot go on in host code is a jump
// collected in `slow`.
struct CpuSlowJumps {
   uint8_t *at[16];
   int n;
};
void CpuTransEmitEa32(CpuEmit *e, const CpuInsn *i);
void CpuTransEmitAccess(CpuEmit *e, CpuSlowJumps *s, int seg, bool wr, int size);
void CpuTransEmitJccSlow(CpuEmit *e, CpuSlowJumps *s, uint8_t cc);
// A 16-bit stack takes the handler, which wraps SP: a jump to `slow` unless the stack
// is 32-bit.
void CpuTransEmitStack32Check(CpuEmit *e, CpuSlowJumps *s);
// The way through the handler where the jumps in `slow` lead: the `pending` instructions
// before it counted for its fault path, the call, and the instruction counted.
void CpuTransEmitSlowCall(CpuEmit *e, const CpuSlowJumps &slow, const CpuInsn *i,
                          const CpuInsn *run, uint32_t eip, uint32_t next, uint32_t pending);
// With a in eax and b in ecx, zero-extended from `size` bytes: ADD, OR, AND, SUB, XOR or
// CMP as CpuAluOp does it, the result's low `size` bytes stored at [rbx + dst_off] or
// at [rsi] (not for CMP), and TEST likewise without a store.
void CpuTransEmitAluSized(CpuEmit *e, int op, int size, size_t dst_off, bool to_rsi = false);
void CpuTransEmitTestSized(CpuEmit *e, int size);
// Register forms beyond the inline ones (CpuTransReg.cpp): IMUL, MOVZX and MOVSX, NOT and
// NEG, SBB, and the 8-bit ALU, TEST and MOV forms. They cannot fault; false when the
// instruction has none. `flags` as for CpuTransInline.
bool CpuTransRegister(CpuEmit *e, const CpuInsn *i, CpuTransFlags *flags);
// With a in eax, b in ecx and the carry in r8d: ADC (op 2) or SBB (op 3) of 32-bit
// operands as CpuAluOp does them, the result stored at [rbx + dst_off].
void CpuTransEmitCarryAluTail(CpuEmit *e, int op, size_t dst_off);
// The near transfers that end a block (CpuTransStack.cpp): JMP and CALL with a relative
// target and RET, with a 32-bit operand size. Their code counts them and the `pending`
// instructions before them and leaves EIP set, on the fast way and through the handler,
// after which the way through the handler checks what it may have changed (as
// CpuTransEmitUnchanged); false when the instruction has none.
bool CpuTransBranch(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next,
                    uint32_t pending, uint32_t gidx, uint32_t gen);
