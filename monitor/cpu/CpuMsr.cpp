// Processor identification, time-stamp counter, model-specific registers and the fast
// system call pair.
#include "monitor/cpu/CpuOps.h"

namespace {

// Family 6 identity. No local APIC, no PAE, no MMX or SSE.
const uint32_t kFeatures = (1u << 0)     // x87
                           | (1u << 2)   // debugging extensions
                           | (1u << 3)   // 4 MB pages
                           | (1u << 4)   // time-stamp counter
                           | (1u << 5)   // RDMSR/WRMSR
                           | (1u << 8)   // CMPXCHG8B
                           | (1u << 11)  // SYSENTER/SYSEXIT
                           | (1u << 12)  // MTRR
                           | (1u << 13)  // global pages
                           | (1u << 15)  // CMOV
                           | (1u << 24); // FXSAVE/FXRSTOR
// The vendor and signature of the family 6 part whose behaviour we follow, so that guests
// pick their tuned paths for it: family 6, model 1, stepping 9.
const uint32_t kSignature = 0x619;
// Twelve characters and a terminator; CPUID hands them out four at a time in EBX, EDX, ECX order.
const char kVendor[13] = "GenuineIntel";

// Packs four characters with the first in the low byte, so "Genu" gives 0x756E6547. The casts
// through uint8_t keep a character above 0x7F from sign-extending over the others.
uint32_t
Word(const char *s)
{
   return (uint32_t)(uint8_t)s[0] | ((uint32_t)(uint8_t)s[1] << 8) |
          ((uint32_t)(uint8_t)s[2] << 16) | ((uint32_t)(uint8_t)s[3] << 24);
}

// Fills in a 4 GB segment at base 0 directly, without reading a descriptor table, as the fast
// system calls require.
void
FlatSeg(CpuSegment *s, uint16_t sel, uint32_t rights)
{
   s->sel = sel;
   s->base = 0;
   s->limit = 0xFFFFFFFFu;
   s->rights = rights;
}

} // namespace

uint64_t
CpuTscNow(Cpu *c)
{
   // The field tsc holds the count as of run_start, and instructions retired since then count one
   // each. Cpu_Run folds them into tsc when it returns, so both fields must move together.
   uint64_t t = c->tsc + (c->retired - c->run_start);
   if (c->clock) {
      uint64_t now = c->clock(c->clock_ctx);
      // The clock can only push the counter forward. At t = 100 a clock of 150 adds 50 to tsc,
      // while a clock of 90 is ignored and 100 is returned.
      if (now > t) {
         c->tsc += now - t;
         t = now;
      }
   }
   return t;
}

uint64_t
Cpu_TimeStamp(Cpu *c)
{
   return CpuTscNow(c);
}

// With a null function the counter advances by retired instructions and Cpu_AddTime alone.
void
Cpu_SetClock(Cpu *c, uint64_t (*now)(void *ctx), void *ctx)
{
   c->clock = now;
   c->clock_ctx = ctx;
}

void
Cpu_AddTime(Cpu *c, uint64_t cycles)
{
   c->tsc += cycles;
}

void
OpCpuid(Cpu *c, const CpuInsn *)
{
   uint32_t leaf = c->regs[CPU_EAX];
   uint32_t a = 0, b = 0, cc = 0, d = 0;
   switch (leaf) {
   case 0:
      a = 2;
      b = Word(kVendor);
      d = Word(kVendor + 4);
      cc = Word(kVendor + 8);
      break;
   case 1:
      a = kSignature;
      d = kFeatures;
      break;
   case 2:
      a = 0x03020101u;
      d = 0x0C040843u;
      break;
   // Unknown leaves return zero in the four registers and raise no fault.
   default:
      break;
   }
   c->regs[CPU_EAX] = a;
   c->regs[CPU_EBX] = b;
   c->regs[CPU_ECX] = cc;
   c->regs[CPU_EDX] = d;
}

void
OpRdtsc(Cpu *c, const CpuInsn *)
{
   // CR4 bit 2 (TSD) limits RDTSC to privilege 0; real mode is exempt.
   if ((c->cr[4] & 4) && c->cpl != 0 && CpuPE(c))
      CpuGP0(c);
   uint64_t t = CpuTscNow(c);
   c->regs[CPU_EAX] = (uint32_t)t;
   c->regs[CPU_EDX] = (uint32_t)(t >> 32);
}

void
OpRdpmc(Cpu *c, const CpuInsn *)
{
   // CR4 bit 8 (PCE) works the other way round from TSD: setting it opens RDPMC to less privileged
   // code.
   if (!(c->cr[4] & 0x100) && c->cpl != 0 && CpuPE(c))
      CpuGP0(c);
   // Counters 0 and 1 exist but read as zero.
   if (c->regs[CPU_ECX] > 1)
      CpuGP0(c);
   c->regs[CPU_EAX] = 0;
   c->regs[CPU_EDX] = 0;
}

void
OpRdmsr(Cpu *c, const CpuInsn *)
{
   if (CpuPE(c) && (CpuV86(c) || c->cpl != 0))
      CpuGP0(c);
   uint32_t n = c->regs[CPU_ECX];
   // Stays unset for an unknown register number, so this relies on CpuGP0 not returning.
   uint64_t v;
   if (n == 0x10)
      v = CpuTscNow(c);
   else if (n == 0x1B)
      v = c->apic_base;
   else if (n == 0x174)
      v = c->sysenter_cs;
   else if (n == 0x175)
      v = c->sysenter_esp;
   else if (n == 0x176)
      v = c->sysenter_eip;
   else if (n == 0xFE)
      v = 0; // MTRR capabilities: no ranges
   else if (n == 0x2FF)
      v = c->mtrr_def;
   else if ((n >= 0x200 && n <= 0x20F) || n == 0x250 || n == 0x258 || n == 0x259 ||
            (n >= 0x268 && n <= 0x26F))
      v = 0;
   else if (n == 0x8B || n == 0x17)
      v = 0; // microcode signature, platform id
   else
      CpuGP0(c);
   c->regs[CPU_EAX] = (uint32_t)v;
   c->regs[CPU_EDX] = (uint32_t)(v >> 32);
}

void
OpWrmsr(Cpu *c, const CpuInsn *)
{
   if (CpuPE(c) && (CpuV86(c) || c->cpl != 0))
      CpuGP0(c);
   uint32_t n = c->regs[CPU_ECX];
   uint64_t v = ((uint64_t)c->regs[CPU_EDX] << 32) | c->regs[CPU_EAX];
   // Subtracts the instructions already retired in this run, because CpuTscNow adds them back.
   // Writing 0 after 50 instructions stores -50 modulo 2^64, and a read at that point gives 0
   // unless the clock is ahead.
   if (n == 0x10)
      c->tsc = v - (c->retired - c->run_start);
   else if (n == 0x1B)
      c->apic_base = v & ~0x800ull; // the enable bit stays clear: no APIC
   else if (n == 0x174)
      c->sysenter_cs = v & 0xFFFF;
   else if (n == 0x175)
      c->sysenter_esp = (uint32_t)v;
   else if (n == 0x176)
      c->sysenter_eip = (uint32_t)v;
   else if (n == 0x2FF)
      c->mtrr_def = v & 0xCFF;
   else if ((n >= 0x200 && n <= 0x20F) || n == 0x250 || n == 0x258 || n == 0x259 ||
            (n >= 0x268 && n <= 0x26F)) {
   } else if (n == 0x8B) {
   } else
      CpuGP0(c);
}

void
OpSysenter(Cpu *c, const CpuInsn *)
{
   uint16_t cs = (uint16_t)c->sysenter_cs;
   // A null selector in the SYSENTER CS register means the guest has not set up the fast call, so
   // it faults before any state changes.
   if (!CpuPE(c) || (cs & ~3) == 0)
      CpuGP0(c);
   CpuGetFlags(c);
   c->eflags &= ~(F_VM | F_IF | F_RF);
   // SS is taken as the descriptor after CS: a register value of 8 gives CS 8 and SS 0x10.
   FlatSeg(&c->seg[CPU_CS], cs & ~3, 0xC09B);
   FlatSeg(&c->seg[CPU_SS], (cs & ~3) + 8, 0xC093);
   CpuSetCpl(c, 0);
   CpuModeChanged(c);
   // Nothing of the caller's ESP or EIP is saved; guest code must pass them along itself, as
   // SYSEXIT expects them in ECX and EDX.
   c->regs[CPU_ESP] = (uint32_t)c->sysenter_esp;
   c->eip = (uint32_t)c->sysenter_eip;
}

void
OpSysexit(Cpu *c, const CpuInsn *)
{
   uint16_t cs = (uint16_t)c->sysenter_cs;
   if (!CpuPM(c) || c->cpl != 0 || (cs & ~3) == 0)
      CpuGP0(c);
   // The user selectors lie 16 and 24 above the SYSENTER CS value, with RPL 3: a value of 8 gives
   // CS 0x1B and SS 0x23.
   FlatSeg(&c->seg[CPU_CS], (uint16_t)(((cs & ~3) + 16) | 3), 0xC0FB);
   FlatSeg(&c->seg[CPU_SS], (uint16_t)(((cs & ~3) + 24) | 3), 0xC0F3);
   CpuSetCpl(c, 3);
   CpuModeChanged(c);
   c->regs[CPU_ESP] = c->regs[CPU_ECX];
   // Replaces the EIP that the run loop had already moved past this instruction.
   c->eip = c->regs[CPU_EDX];
}
