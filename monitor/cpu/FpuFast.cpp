// Short paths for the commonest x87 forms.
//
// The whole-state path loads the guest state into the host unit and saves it
// again for every instruction; both are slow microcoded operations. Here the
// stack moves (FLD ST(i), FXCH, FST/FSTP ST(i), FCHS, FABS, FLD1, FLDZ) are
// done on the record itself, while FADD/FMUL/FSUB/FSUBR/FDIV/FDIVR and the
// FCOM/FUCOM family between two registers, and loads, stores and arithmetic
// with a memory operand, run on the host with only their operands pushed
// onto its empty stack under the guest's control word, which leaves
// rounding, precision, condition codes and exception flags to the hardware.
// They only take cases that raise no stack fault and deliver no unmasked
// exception, so the result is the whole-state path's: condition codes an
// instruction does not set are kept, the busy and error-summary bits stay
// clear, tags follow the contents. Keeping C0, C2 and C3 is what processors
// do but not what they promise, so the first use compares a few forms with
// the whole-state path and turns the short paths off for good on a host that
// differs.
#include "monitor/cpu/FpuFast.h"

#include <array>
#include <utility>

#include "monitor/cpu/FpuEnv.h"
#include "monitor/cpu/FpuHost.h"

// Compare stubs (FCOM, FCOMP, FUCOM, FUCOMP, FCOMPP, FUCOMPP) follow the
// same pattern with a as ST(0) and b as ST(1), and pop what is left.
//
// Arithmetic stubs, 64 bytes apart, one per (D8, DC, DE) x ModRM reg field
// (the compare slots are left empty). Each takes a FastOps record in rdi,
// loads the guest control word unless the host's is the same, pushes b then
// a, runs the operation between ST(0) and ST(1), stores the status word and
// the result, pops the host stack empty again, clears the host's exception
// flags if the operation set any, and puts the host's control word back.
asm(R"(
  .pushsection .text
  # The guest's control word goes into the host unit only when it differs from the
  # host's, which the stub saves first; a fldcw is slow even when nothing changes.
  .macro FPUFAST_GUEST_CW
    fnstcw 50(%rdi)
    movzwl 48(%rdi), %eax
    cmpw %ax, 50(%rdi)
    je 2f
    fldcw 48(%rdi)
2:
  .endm
  .macro FPUFAST_HOST_CW
    movzwl 48(%rdi), %eax
    cmpw %ax, 50(%rdi)
    je 3f
    fldcw 50(%rdi)
3:
  .endm
  # Stubs are found by their index: each starts its 64-byte slot (label 4) and must
  # fit in it, which the .org after it checks.
  .balign 64
  .globl FpuFastStubTable
  .hidden FpuFastStubTable
  .type FpuFastStubTable, @function
FpuFastStubTable:
  .macro FPUFAST_STUB b0, reg
    .balign 64
4:
    .if \reg != 2 && \reg != 3
    FPUFAST_GUEST_CW
    fldt 16(%rdi)
    fldt 0(%rdi)
    .byte \b0, 0xc1 | (\reg << 3)
    fnstsw 52(%rdi)
    .if \b0 == 0xd8
    fstpt 32(%rdi)
    fstp %st(0)
    .elseif \b0 == 0xdc
    fstp %st(0)
    fstpt 32(%rdi)
    .else
    fstpt 32(%rdi)
    .endif
    testb $0x3f, 52(%rdi)
    jz 1f
    fnclex
1:
    FPUFAST_HOST_CW
    .endif
    ret
    .org 4b + 64
  .endm
  .irp op, 0xd8, 0xdc, 0xde
    .irp reg, 0, 1, 2, 3, 4, 5, 6, 7
      FPUFAST_STUB \op, \reg
    .endr
  .endr
  .size FpuFastStubTable, . - FpuFastStubTable
  .purgem FPUFAST_STUB

  .balign 64
  .globl FpuFastCmpTable
  .hidden FpuFastCmpTable
  .type FpuFastCmpTable, @function
FpuFastCmpTable:
  .macro FPUFAST_CMP b0, b1, pops
    .balign 64
4:
    FPUFAST_GUEST_CW
    fldt 16(%rdi)
    fldt 0(%rdi)
    .byte \b0, \b1
    fnstsw 52(%rdi)
    .rept \pops
    fstp %st(0)
    .endr
    testb $0x3f, 52(%rdi)
    jz 1f
    fnclex
1:
    FPUFAST_HOST_CW
    ret
    .org 4b + 64
  .endm
  FPUFAST_CMP 0xd8, 0xd1, 2
  FPUFAST_CMP 0xd8, 0xd9, 1
  FPUFAST_CMP 0xdd, 0xe1, 2
  FPUFAST_CMP 0xdd, 0xe9, 1
  FPUFAST_CMP 0xde, 0xd9, 0
  FPUFAST_CMP 0xda, 0xe9, 0
  .size FpuFastCmpTable, . - FpuFastCmpTable
  .purgem FPUFAST_CMP

  .balign 64
  .globl FpuFastMemTable
  .hidden FpuFastMemTable
  .type FpuFastMemTable, @function
FpuFastMemTable:
  .macro FPUFAST_MEM b0, reg
    .balign 64
4:
    .set fpufast_k, 0
    .if (\b0 == 0xd8 || \b0 == 0xda || \b0 == 0xdc || \b0 == 0xde) && \reg != 2 && \reg != 3
      .set fpufast_k, 2
    .endif
    .if ((\b0 == 0xd9 || \b0 == 0xdd) && \reg == 0) || ((\b0 == 0xdb || \b0 == 0xdf) && (\reg == 0 || \reg == 5))
      .set fpufast_k, 1
    .endif
    .if (\b0 == 0xd9 || \b0 == 0xdb || \b0 == 0xdd || \b0 == 0xdf) && (\reg == 2 || \reg == 3)
      .set fpufast_k, 3
    .endif
    .if (\b0 == 0xdb || \b0 == 0xdf) && \reg == 7
      .set fpufast_k, 3
    .endif
    .if fpufast_k
    FPUFAST_GUEST_CW
    .if fpufast_k != 1
    fldt 0(%rdi)
    .endif
    .byte \b0, 0x06 | (\reg << 3)
    fnstsw 52(%rdi)
    .if fpufast_k != 3
    fstpt 32(%rdi)
    .elseif \reg == 2
    fstp %st(0)
    .endif
    testb $0x3f, 52(%rdi)
    jz 1f
    fnclex
1:
    FPUFAST_HOST_CW
    .endif
    ret
    .org 4b + 64
  .endm
  .irp op, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf
    .irp reg, 0, 1, 2, 3, 4, 5, 6, 7
      FPUFAST_MEM \op, \reg
    .endr
  .endr
  .size FpuFastMemTable, . - FpuFastMemTable
  .purgem FPUFAST_MEM
  .purgem FPUFAST_GUEST_CW
  .purgem FPUFAST_HOST_CW
  .popsection
)");

extern "C" __attribute__((visibility("hidden"))) const char FpuFastStubTable[];
extern "C" __attribute__((visibility("hidden"))) const char FpuFastMemTable[];
extern "C" __attribute__((visibility("hidden"))) const char FpuFastCmpTable[];

namespace {

// The stubs' operand record.
struct FastOps {
   uint8_t a[16]; // ST(0) of the host when the operation runs
   uint8_t b[16]; // ST(1)
   uint8_t r[16]; // the result
   uint16_t gcw;  // the guest's control word
   uint16_t hcw;  // the host's, kept across the stub
   uint16_t sw;   // the host status word right after the operation
};
static_assert(sizeof(FastOps) == 54, "FastOps layout used by the stubs");

using FastStub = void (*)(FastOps *);
using FastMemStub = void (*)(FastOps *, uint8_t *);
constexpr unsigned kFastStubSize = 64;

constexpr uint16_t kFswC1 = 0x0200, kFswTop = 0x3800, kFswES = 0x0080, kFswB = 0x8000;
constexpr uint16_t kFswFlags = 0x003F;
constexpr uint16_t kFswCc = 0x4500; // C0, C2, C3

unsigned
FastTop(const FpuState *s)
{
   return (s->fsw >> 11) & 7u;
}
bool
FastEmpty(const FpuState *s, unsigned phys)
{
   return ((s->ftw >> (2 * phys)) & 3u) == 3u;
}

void
FastSetTag(FpuState *s, unsigned phys, unsigned tag)
{
   s->ftw = static_cast<uint16_t>((s->ftw & ~(3u << (2 * phys))) | (tag << (2 * phys)));
}

void
FastCopy(uint8_t *dst, const uint8_t *src)
{
   uint64_t lo;
   uint16_t hi;
   __builtin_memcpy(&lo, src, 8);
   __builtin_memcpy(&hi, src + 8, 2);
   __builtin_memcpy(dst, &lo, 8);
   __builtin_memcpy(dst + 8, &hi, 2);
}

// The control word must come back from the host unchanged: the reserved
// bits as every host keeps them (bit 6 set, bit 7 and 12-15 clear).
bool
FastPlainControl(uint16_t fcw)
{
   return (fcw & 0xF0C0u) == 0x0040u;
}

// The new status word: C1 and the new flags from `extra`, TOP from `top`,
// busy and error summary clear (nothing unmasked is pending).
void
FastFinish(FpuState *s, unsigned top, uint16_t extra)
{
   uint16_t fsw = static_cast<uint16_t>(s->fsw & ~(kFswC1 | kFswTop | kFswES | kFswB));
   s->fsw = static_cast<uint16_t>(fsw | extra | (top << 11));
}

// Valid (0), zero (1) or special (2: NaN, infinity, denormal and the
// encodings without the integer bit).
unsigned
FastTagOf(const uint8_t *r)
{
   uint64_t mant;
   uint16_t se;
   __builtin_memcpy(&mant, r, 8);
   __builtin_memcpy(&se, r + 8, 2);
   unsigned exp = se & 0x7FFFu;
   bool valid = exp != 0 && exp != 0x7FFF && (mant >> 63);
   bool zero = exp == 0 && mant == 0;
   return valid ? 0u : zero ? 1u : 2u;
}

// The tag of physical register `phys`, which now holds a value, from its contents. The
// unit keeps every other tag in that form already, so a short path retags only the
// registers it wrote.
void
FastRetag(FpuState *s, unsigned phys)
{
   FastSetTag(s, phys, FastTagOf(s->regs[phys]));
}

inline __attribute__((always_inline)) bool
FastMove(FpuState *s, uint8_t op, uint8_t modrm)
{
   unsigned top = FastTop(s);
   unsigned i = modrm & 7u;
   unsigned st0 = top, sti = (top + i) & 7u;
   if (op == 0xD9) {
      if (modrm < 0xC8) { // FLD ST(i)
         unsigned dst = (top - 1) & 7u;
         if (FastEmpty(s, sti) || !FastEmpty(s, dst))
            return false;
         FastCopy(s->regs[dst], s->regs[sti]);
         FastSetTag(s, dst, (s->ftw >> (2 * sti)) & 3u);
         FastFinish(s, dst, 0);
         return true;
      }
      if (modrm < 0xD0) { // FXCH ST(i)
         if (FastEmpty(s, st0) || FastEmpty(s, sti))
            return false;
         uint8_t t[10];
         FastCopy(t, s->regs[st0]);
         FastCopy(s->regs[st0], s->regs[sti]);
         FastCopy(s->regs[sti], t);
         unsigned tag0 = (s->ftw >> (2 * st0)) & 3u;
         FastSetTag(s, st0, (s->ftw >> (2 * sti)) & 3u);
         FastSetTag(s, sti, tag0);
         FastFinish(s, top, 0);
         return true;
      }
      if (modrm == 0xE8 || modrm == 0xEE) { // FLD1, FLDZ: exact in every rounding mode
         unsigned dst = (top - 1) & 7u;
         if (!FastEmpty(s, dst))
            return false;
         for (auto &b : s->regs[dst])
            b = 0;
         if (modrm == 0xE8)
            s->regs[dst][7] = 0x80u, s->regs[dst][8] = 0xFFu, s->regs[dst][9] = 0x3Fu;
         FastSetTag(s, dst, modrm == 0xE8 ? 0u : 1u);
         FastFinish(s, dst, 0);
         return true;
      }
      if (modrm == 0xE0 || modrm == 0xE1) { // FCHS, FABS
         if (FastEmpty(s, st0))
            return false;
         if (modrm == 0xE0)
            s->regs[st0][9] ^= 0x80u;
         else
            s->regs[st0][9] &= 0x7Fu;
         FastFinish(s, top, 0);
         return true;
      }
      return false;
   }
   // DD D0-DF: FST ST(i), FSTP ST(i)
   if (FastEmpty(s, st0))
      return false;
   if (sti != st0)
      FastCopy(s->regs[sti], s->regs[st0]);
   FastSetTag(s, sti, (s->ftw >> (2 * st0)) & 3u);
   if (modrm >= 0xD8) {
      FastSetTag(s, st0, 3);
      top = (top + 1) & 7u;
   }
   FastFinish(s, top, 0);
   return true;
}

// Register compares: kind 0 FCOM, 1 FCOMP, 2 FUCOM, 3 FUCOMP, 4 FCOMPP,
// 5 FUCOMPP; all four condition codes come from the host.
inline __attribute__((always_inline)) bool
FastCompare(FpuState *s, unsigned kind, uint8_t modrm)
{
   static const uint8_t kPops[6] = {0, 1, 0, 1, 2, 2};
   if ((s->fcw & kFswFlags) != kFswFlags)
      return false;
   unsigned top = FastTop(s);
   unsigned st0 = top, sti = (top + (modrm & 7u)) & 7u;
   if (FastEmpty(s, st0) || FastEmpty(s, sti))
      return false;
   FastOps o;
   FastCopy(o.a, s->regs[st0]);
   FastCopy(o.b, s->regs[sti]);
   o.gcw = s->fcw;
   reinterpret_cast<FastStub>(FpuFastCmpTable + kind * kFastStubSize)(&o);
   for (unsigned n = 0; n < kPops[kind]; n++) {
      FastSetTag(s, top, 3);
      top = (top + 1) & 7u;
   }
   s->fsw = static_cast<uint16_t>(s->fsw & ~kFswCc);
   FastFinish(s, top, static_cast<uint16_t>(o.sw & (kFswCc | kFswC1 | kFswFlags)));
   return true;
}

inline __attribute__((always_inline)) bool
FastArith(FpuState *s, uint8_t op, uint8_t modrm)
{
   unsigned reg = (modrm >> 3) & 7u, i = modrm & 7u;
   if (reg == 2 || reg == 3)
      return false; // compares
   if (op == 0xDE && i == 0)
      return false; // the popping forms on ST(0) itself
   if ((s->fcw & kFswFlags) != kFswFlags)
      return false; // an exception could be unmasked
   unsigned top = FastTop(s);
   unsigned st0 = top, sti = (top + i) & 7u;
   if (FastEmpty(s, st0) || FastEmpty(s, sti))
      return false;
   FastOps o;
   FastCopy(o.a, s->regs[st0]);
   FastCopy(o.b, s->regs[sti]);
   o.gcw = s->fcw;
   unsigned group = op == 0xD8 ? 0u : op == 0xDC ? 1u : 2u;
   reinterpret_cast<FastStub>(FpuFastStubTable + (group * 8u + reg) * kFastStubSize)(&o);
   // D8 writes ST(0); DC writes ST(i); DE writes ST(i) and pops.
   unsigned dst = group == 0 ? st0 : sti;
   FastCopy(s->regs[dst], o.r);
   FastRetag(s, dst);
   if (group == 2) {
      FastSetTag(s, st0, 3);
      top = (top + 1) & 7u;
   }
   FastFinish(s, top, static_cast<uint16_t>(o.sw & (kFswC1 | kFswFlags)));
   return true;
}

// What a memory form does on the short path.
enum FastMemKind : uint8_t { kFastNone, kFastLoad, kFastArith, kFastStore, kFastStorePop };

FastMemKind
FastMemKindOf(uint8_t op, unsigned reg)
{
   switch (op) {
   case 0xD8:
   case 0xDA:
   case 0xDC:
   case 0xDE:
      return (reg == 2 || reg == 3) ? kFastNone
                                    : kFastArith; // compares stay on the whole-state path
   case 0xD9:
   case 0xDD:
      return reg == 0 ? kFastLoad : reg == 2 ? kFastStore : reg == 3 ? kFastStorePop : kFastNone;
   case 0xDB:
   case 0xDF: // integer and 80-bit forms; no BCD
      if (reg == 0 || reg == 5)
         return kFastLoad;
      return reg == 2 ? kFastStore : (reg == 3 || reg == 7) ? kFastStorePop : kFastNone;
   default:
      return kFastNone;
   }
}

bool
FastMem(FpuState *s, uint8_t op, unsigned reg, uint8_t *mem)
{
   reg &= 7u;
   FastMemKind kind = FastMemKindOf(op, reg);
   if (kind == kFastNone || !FastPlainControl(s->fcw) || (s->fcw & kFswFlags) != kFswFlags)
      return false;
   unsigned top = FastTop(s);
   FastOps o;
   if (kind == kFastLoad) {
      if (!FastEmpty(s, (top - 1) & 7u))
         return false;
   } else {
      if (FastEmpty(s, top))
         return false;
      FastCopy(o.a, s->regs[top]);
   }
   o.gcw = s->fcw;
   reinterpret_cast<FastMemStub>(FpuFastMemTable + ((op - 0xD8u) * 8u + reg) * kFastStubSize)(&o,
                                                                                              mem);
   if (kind == kFastLoad) {
      top = (top - 1) & 7u;
      FastCopy(s->regs[top], o.r);
      FastRetag(s, top);
   } else if (kind == kFastArith) {
      FastCopy(s->regs[top], o.r);
      FastRetag(s, top);
   } else if (kind == kFastStorePop) {
      FastSetTag(s, top, 3);
      top = (top + 1) & 7u;
   }
   FastFinish(s, top, static_cast<uint16_t>(o.sw & (kFswC1 | kFswFlags)));
   return true;
}

// Which short path takes a register form: a stack move, a compare (kFastCompare + its
// kind, see FastCompare), arithmetic, or none.
enum FastRegKind : uint8_t {
   kFastRegNone,
   kFastRegMove,
   kFastRegArith,
   kFastCompare, // .. kFastCompare + 5
};

unsigned
FastRegKindOf(uint8_t op, uint8_t modrm)
{
   if ((op == 0xD9 &&
        (modrm < 0xD0 || modrm == 0xE0 || modrm == 0xE1 || modrm == 0xE8 || modrm == 0xEE)) ||
       (op == 0xDD && modrm >= 0xD0 && modrm < 0xE0))
      return kFastRegMove;
   if (op == 0xD8 && modrm >= 0xD0 && modrm < 0xE0)
      return kFastCompare + (modrm < 0xD8 ? 0u : 1u);
   if (op == 0xDD && modrm >= 0xE0 && modrm < 0xF0)
      return kFastCompare + (modrm < 0xE8 ? 2u : 3u);
   if (op == 0xDE && modrm == 0xD9)
      return kFastCompare + 4u;
   if (op == 0xDA && modrm == 0xE9)
      return kFastCompare + 5u;
   if (op == 0xD8 || op == 0xDC || op == 0xDE)
      return kFastRegArith;
   return kFastRegNone;
}

// Runs a register form of kind `kind` (as FastRegKindOf gives it).
inline __attribute__((always_inline)) bool
FastRegRun(FpuState *s, unsigned kind, uint8_t op, uint8_t modrm)
{
   if (!FastPlainControl(s->fcw))
      return false;
   switch (kind) {
   case kFastRegMove:
      return FastMove(s, op, modrm);
   case kFastRegArith:
      return FastArith(s, op, modrm);
   case kFastRegNone:
      return false;
   default:
      return FastCompare(s, kind - kFastCompare, modrm);
   }
}

bool
FastReg(FpuState *s, uint8_t op, uint8_t modrm)
{
   return FastRegRun(s, FastRegKindOf(op, modrm), op, modrm);
}

// FSW.ES, or an exception flag whose mask is clear: a waiting form must not start.
bool
FastPending(const FpuState *s)
{
   return (s->fsw & kFswES) || (s->fsw & ~s->fcw & kFswFlags);
}

// The entry of one kind of register form, one opcode and one ModRM reg field, which
// leaves the short path only the register number to look at.
template <unsigned Kind, uint8_t Op, unsigned Reg>
bool
FastRegEntry(FpuState *s, uint32_t rm, uint32_t eip, uint32_t cs)
{
   auto modrm = static_cast<uint8_t>(0xC0u | (Reg << 3) | (rm & 7u));
   if (FastPending(s) || !FastRegRun(s, Kind, Op, modrm))
      return false;
   s->fop = static_cast<uint16_t>(((Op & 7u) << 8) | modrm);
   s->fip = eip;
   s->fcs = static_cast<uint16_t>(cs);
   return true;
}

// One comparison of a short path with the whole-state path.
struct FastProbeCase {
   uint8_t op, modrm; // modrm < C0: a memory form with reg = (modrm >> 3) & 7
   uint8_t mem[8];
};

const FastProbeCase kFastProbes[] = {
   {0xD8, 0xC1, {}},
   {0xD8, 0xC9, {}},
   {0xD8, 0xF1, {}},
   {0xDC, 0xE9, {}},
   {0xDE, 0xC1, {}},
   {0xDE, 0xF9, {}},
   {0xD8, 0xD1, {}},
   {0xDD, 0xE9, {}},
   {0xDE, 0xD9, {}},
   {0xD9, 0xC1, {}},
   {0xD9, 0xC9, {}},
   {0xD9, 0xE8, {}},
   {0xD9, 0xEE, {}},
   {0xD9, 0xE0, {}},
   {0xDD, 0xD9, {}},
   {0xDD, 0xD1, {}},
   {0xDD, 0x06, {0, 0, 0, 0, 0, 0, 0, 0x40}},    // FLD m64 2.0
   {0xDA, 0x06, {7, 0, 0, 0, 0, 0, 0, 0}},       // FIADD m32 7
   {0xDC, 0x0E, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}}, // FMUL m64 1.5
   {0xDD, 0x16, {}},
   {0xDB, 0x1E, {}},
   {0xD9, 0x1E, {}}, // FST m64, FISTP m32, FSTP m32
};

bool
FastSameResult(const FastProbeCase &pc, uint16_t cc)
{
   FpuState start = {};
   start.fcw = 0x037F;
   start.fsw = static_cast<uint16_t>(cc | (6u << 11));
   start.ftw = 0x0FFF;                                                  // R6 and R7 in use
   const uint8_t one_ulp[10] = {1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}; // 1 + 2^-63
   const uint8_t three[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x40};
   FastCopy(start.regs[6], one_ulp);
   FastCopy(start.regs[7], three);
   FpuState fast = start, whole = start;
   uint8_t fast_mem[FPUHOST_MEM_SIZE] = {}, whole_mem[FPUHOST_MEM_SIZE] = {};
   for (unsigned i = 0; i < 8; i++)
      fast_mem[i] = whole_mem[i] = pc.mem[i];
   unsigned form;
   if (pc.modrm >= 0xC0) {
      if (!FastReg(&fast, pc.op, pc.modrm))
         return false;
      form = FpuHost_RegForm(pc.op, pc.modrm);
   } else {
      if (!FastMem(&fast, pc.op, (pc.modrm >> 3) & 7u, fast_mem))
         return false;
      form = FpuHost_MemForm(pc.op, (pc.modrm >> 3) & 7u);
   }
   uint8_t image[FPUHOST_IMAGE_SIZE];
   FpuEnv_ToHost(&whole, image);
   FpuHost_Run(image, whole_mem, 0, form);
   FpuEnv_FromHost(image, &whole);
   if (fast.fcw != whole.fcw || fast.fsw != whole.fsw || fast.ftw != whole.ftw)
      return false;
   for (unsigned r = 0; r < 8; r++)
      for (unsigned b = 0; b < 10; b++)
         if (fast.regs[r][b] != whole.regs[r][b])
            return false;
   for (unsigned i = 0; i < 16; i++)
      if (fast_mem[i] != whole_mem[i])
         return false;
   return true;
}

bool
FastProbe()
{
   for (const FastProbeCase &pc : kFastProbes)
      if (!FastSameResult(pc, 0) || !FastSameResult(pc, 0x4700))
         return false;
   return true;
}

// 0 until the first use, then 1 with the short paths on, 2 with them off.
int gFastState;

bool
FastEnabled()
{
   int state = __atomic_load_n(&gFastState, __ATOMIC_RELAXED);
   if (state == 0) {
      state = FastProbe() ? 1 : 2;
      __atomic_store_n(&gFastState, state, __ATOMIC_RELAXED);
   }
   return state == 1;
}

} // namespace

bool
FpuFast_Mem(FpuState *s, uint8_t op, unsigned reg, uint8_t mem[FPUFAST_MEM_SIZE])
{
   return FastEnabled() && FastMem(s, op, reg, mem);
}

bool
FpuFast_Reg(FpuState *s, uint8_t op, uint8_t modrm)
{
   return FastEnabled() && FastReg(s, op, modrm);
}

namespace {

// The entries of one kind and opcode, by ModRM reg field.
template <unsigned Kind, uint8_t Op, unsigned... Reg>
constexpr std::array<FpuFastRegFn, 8>
FastRegEntries(std::integer_sequence<unsigned, Reg...>)
{
   return {FastRegEntry<Kind, Op, Reg>...};
}

template <unsigned Kind, uint8_t Op>
constexpr std::array<FpuFastRegFn, 8>
   kFastEntries = FastRegEntries<Kind, Op>(std::make_integer_sequence<unsigned, 8>());

} // namespace

FpuFastRegFn
FpuFast_RegEntry(uint8_t op, uint8_t modrm)
{
   if (modrm < 0xC0 || !FastEnabled())
      return nullptr;
   unsigned reg = (modrm >> 3) & 7u;
   switch (FastRegKindOf(op, modrm)) {
   case kFastRegNone:
      return nullptr;
   case kFastRegMove:
      return (op == 0xD9 ? kFastEntries<kFastRegMove, 0xD9>
                         : kFastEntries<kFastRegMove, 0xDD>)[reg];
   case kFastRegArith:
      return (op == 0xD8   ? kFastEntries<kFastRegArith, 0xD8>
              : op == 0xDC ? kFastEntries<kFastRegArith, 0xDC>
                           : kFastEntries<kFastRegArith, 0xDE>)[reg];
   case kFastCompare + 0:
      return FastRegEntry<kFastCompare + 0, 0xD8, 2>;
   case kFastCompare + 1:
      return FastRegEntry<kFastCompare + 1, 0xD8, 3>;
   case kFastCompare + 2:
      return FastRegEntry<kFastCompare + 2, 0xDD, 4>;
   case kFastCompare + 3:
      return FastRegEntry<kFastCompare + 3, 0xDD, 5>;
   case kFastCompare + 4:
      return FastRegEntry<kFastCompare + 4, 0xDE, 3>;
   default: // FUCOMPP
      return FastRegEntry<kFastCompare + 5, 0xDA, 5>;
   }
}

void
FpuFast_NormalizeTags(FpuState *s)
{
   // Only the registers in use are looked at: the empty ones keep tag 3. Each
   // register's tag goes into a word of its own, so the registers are independent
   // work rather than one chain of updates of the tag word.
   unsigned old = s->ftw;
   unsigned empty = old & (old >> 1) & 0x5555u; // bit 2r: register r is empty
   unsigned tags = 0;
   for (unsigned used = ~empty & 0x5555u; used; used &= used - 1) {
      unsigned shift = static_cast<unsigned>(__builtin_ctz(used));
      tags |= FastTagOf(s->regs[shift / 2]) << shift;
   }
   s->ftw = static_cast<uint16_t>(tags | empty * 3u);
}
