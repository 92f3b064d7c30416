// Straight-line instruction fetch: the run loop finds the next instruction of a cached
// one from its physical address while nothing can have changed the translation. These
// cases change exactly what it must notice, right after code already decoded once:
// the code's own bytes, paging turned on, INVLPG and CR3 reloads of the code page.
// Also the time-stamp counter as the monitor reads and moves it.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/cpu/CpuImage.h"
#include "tests/cpu/CpuTestEnv.h"

namespace {

#define NEED_TOOLS()                                                                               \
   if (!CpuImageToolsPresent())                                                                    \
   GTEST_SKIP() << "GNU assembler not installed"

const uint32_t kPageDir = 0x10000, kPageTable = 0x11000;

// Flat 32-bit ring-0 protected mode at `eip`, with `cr0` and identity page tables for
// the first 4 MB at kPageDir.
void
StartFlat(CpuTestMachine &m, uint32_t eip, uint32_t cr0)
{
   m.Poke32(kPageDir, kPageTable | 3);
   for (uint32_t n = 0; n < 1024; n++)
      m.Poke32(kPageTable + 4 * n, (n << 12) | 3);
   CpuState s = m.State();
   CpuTestFlatState(&s, eip, cr0);
   s.cr[3] = kPageDir;
   s.regs[CPU_EAX] = 0;
   Cpu_SetState(m.cpu.get(), &s);
}

void
Load(CpuTestMachine &m, const std::string &src, uint32_t at)
{
   CpuImage img = CpuAssemble(src, at);
   ASSERT_TRUE(img.error.empty()) << img.error;
   m.Poke(at, img.bytes.data(), (uint32_t)img.bytes.size());
}

TEST(CpuFetch, StoreIntoTheNextInstructionIsSeen)
{
   NEED_TOOLS();
   CpuTestMachine m;
   // The second pass patches the immediate of the instruction right after the store.
   ASSERT_NO_FATAL_FAILURE(Load(m, R"(
.globl _start
_start:
  mov $2, %ecx
again:
  cmp $1, %ecx
  jne next
  movl $0x12345678, next + 1
next:
  mov $0x11, %eax
  dec %ecx
  jnz again
  hlt
)",
                                0x1000));
   StartFlat(m, 0x1000, 0x11);
   ASSERT_EQ(Cpu_Run(m.cpu.get(), 1000), CPU_EXIT_HLT);
   EXPECT_EQ(m.State().regs[CPU_EAX], 0x12345678u);
}

// A routine at linear 0x3000 starts with `op`, then sets EBX. Its first call runs from
// physical 0x3000 (EBX = 1); then the page table sends linear 0x3000 to 0x6000, where
// the same routine sets EBX = 2, and the second call's `op` makes the change take
// effect for the very next instruction.
struct RemapCase {
   const char *name;
   const char *op;      // the instruction that makes the new mapping count
   uint32_t cr0;        // at the start
   uint32_t eax1, eax2; // EAX for the first and the second call
};

const RemapCase kRemapCases[] = {
   {"paging turned on", "mov %eax, %cr0", 0x11, 0x11, 0x80000011u},
   {"invlpg of the code page", "invlpg 0x3000", 0x80000011u, 0, 0},
   {"cr3 reload", "mov %eax, %cr3", 0x80000011u, kPageDir, kPageDir},
};

TEST(CpuFetch, NewMappingOfTheCodePageCountsForTheNextInstruction)
{
   NEED_TOOLS();
   for (const RemapCase &r : kRemapCases) {
      SCOPED_TRACE(r.name);
      CpuTestMachine m;
      char main_src[512];
      snprintf(main_src, sizeof main_src, R"(
.globl _start
_start:
  mov $0x%x, %%eax
  call 0x3000
  mov %%ebx, %%esi
  movl $0x6003, 0x%x
  mov $0x%x, %%eax
  call 0x3000
  hlt
)",
               r.eax1, kPageTable + 4 * 3, r.eax2);
      ASSERT_NO_FATAL_FAILURE(Load(m, main_src, 0x1000));
      for (int v = 1; v <= 2; v++) {
         std::string routine = std::string(".globl _start\n_start:\n  ") + r.op + "\n  mov $" +
                               std::to_string(v) + ", %ebx\n  ret\n";
         ASSERT_NO_FATAL_FAILURE(Load(m, routine, v == 1 ? 0x3000 : 0x6000));
      }
      StartFlat(m, 0x1000, r.cr0);
      ASSERT_EQ(Cpu_Run(m.cpu.get(), 1000), CPU_EXIT_HLT);
      CpuState s = m.State();
      EXPECT_EQ(s.regs[CPU_ESI], 1u) << "first call, old mapping";
      EXPECT_EQ(s.regs[CPU_EBX], 2u) << "second call, new mapping";
   }
}

TEST(CpuFetch, RepeatedStringInstructionResumesItselfAfterLosingItsTlbEntry)
{
   NEED_TOOLS();
   // The copy goes through 0x401000, whose TLB entry is the code page's: between its
   // slices the REP MOVSB is fetched again through a fresh translation, uncached.
   CpuTestMachine m(8u << 20);
   ASSERT_NO_FATAL_FAILURE(Load(m, R"(
.globl _start
_start:
  mov $2, %ebp
again:
  mov $0x300000, %esi
  mov $0x400000, %edi
  mov $0x4000, %ecx
  cld
  rep movsb
  dec %ebp
  jnz again
  mov $0x99, %eax
  hlt
)",
                                0x1000));
   for (uint32_t n = 0; n < 0x4000; n++)
      m.low[0x300000 + n] = (uint8_t)(n * 7 + 1);
   StartFlat(m, 0x1000, 0x11);
   ASSERT_EQ(Cpu_Run(m.cpu.get(), 10000), CPU_EXIT_HLT);
   CpuState s = m.State();
   EXPECT_EQ(s.regs[CPU_EAX], 0x99u);
   EXPECT_EQ(s.regs[CPU_ECX], 0u);
   EXPECT_EQ(s.regs[CPU_EBP], 0u);
   EXPECT_EQ(s.regs[CPU_EDI], 0x404000u);
   EXPECT_EQ(memcmp(&m.low[0x300000], &m.low[0x400000], 0x4000), 0);
}

TEST(CpuFetch, CodeSegmentLimitEndsStraightLineCode)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   const uint32_t kGdt = 0x500, kIdt = 0x600;
   m.Poke32(kGdt + 8, (uint32_t)CpuTestDesc(0, 0x1FF7, 0x9B, 0x4)); // code up to 0x1FF7
   m.Poke32(kGdt + 12, (uint32_t)(CpuTestDesc(0, 0x1FF7, 0x9B, 0x4) >> 32));
   m.Poke32(kGdt + 16, (uint32_t)CpuTestDesc(0, 0xFFFFF, 0x93, 0xC));
   m.Poke32(kGdt + 20, (uint32_t)(CpuTestDesc(0, 0xFFFFF, 0x93, 0xC) >> 32));
   m.Poke32(kIdt + 13 * 8, 0x00081000u); // #GP: 0x08:0x1000
   m.Poke32(kIdt + 13 * 8 + 4, 0x8E00u);
   m.Poke(0x1000, {0xF4});                            // handler: hlt
   std::vector<uint8_t> slide(0x1FF8 - 0x1010, 0x90); // nops up to the limit
   m.Poke(0x1010, slide.data(), (uint32_t)slide.size());
   m.Poke(0x1FF8, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xF4}); // mov $1, %eax; hlt
   for (uint32_t limit : {0xFFFFFFFFu, 0x1FF7u}) {
      SCOPED_TRACE(limit);
      StartFlat(m, 0x1010, 0x11);
      CpuState s = m.State();
      s.seg[CPU_CS].limit = limit;
      s.gdtr_base = kGdt;
      s.gdtr_limit = 23;
      s.idtr_base = kIdt;
      s.idtr_limit = 0x7FF;
      Cpu_SetState(c, &s);
      ASSERT_EQ(Cpu_Run(c, 10000), CPU_EXIT_HLT);
      s = m.State();
      if (limit == 0xFFFFFFFFu) {
         EXPECT_EQ(s.regs[CPU_EAX], 1u) << "the first pass decodes the code past the limit";
      } else {
         EXPECT_EQ(s.regs[CPU_EAX], 0u);
         EXPECT_EQ(s.eip, 0x1001u) << "#GP at the limit";
         EXPECT_EQ(m.Peek32(s.regs[CPU_ESP] + 4), 0x1FF8u)
            << "the faulting instruction, above the error code";
      }
   }
}

// Control transfers chain from one decoded instruction to the next without the full
// fetch: what they must still notice is the same as in sequence. Each case runs on the
// chained path and on the reference path.
const uint32_t kIdt = 0x600;

void
SetIdtGate(CpuTestMachine &m, int vec, uint32_t handler)
{
   m.Poke32(kIdt + vec * 8, (0x08u << 16) | (handler & 0xFFFF));
   m.Poke32(kIdt + vec * 8 + 4, (handler & 0xFFFF0000u) | 0x8E00u);
}

void
StartFlatWithIdt(CpuTestMachine &m, uint32_t eip, uint32_t cr0)
{
   const uint32_t kGdt = 0x500;
   for (int n = 1; n <= 2; n++) {
      uint64_t d = CpuTestDesc(0, 0xFFFFF, n == 1 ? 0x9B : 0x93, 0xC);
      m.Poke32(kGdt + 8 * n, (uint32_t)d);
      m.Poke32(kGdt + 8 * n + 4, (uint32_t)(d >> 32));
   }
   StartFlat(m, eip, cr0);
   CpuState s = m.State();
   s.gdtr_base = kGdt;
   s.gdtr_limit = 23;
   s.idtr_base = kIdt;
   s.idtr_limit = 0x7FF;
   Cpu_SetState(m.cpu.get(), &s);
}

TEST(CpuFetch, ChainedJumpsSeeCodeChangesAndLostTranslations)
{
   NEED_TOOLS();
   for (CpuTestPath path : kCpuTestPaths) {
      SCOPED_TRACE(CpuTestPathName(path));
      CpuTestMachine m;
      m.SetPath(path);
      // Calls into a routine in another page, patches its immediate and calls it twice
      // more; then takes the routine's page away and calls it once more, which must fault
      // on the fetch of its first instruction although its decoded form is still cached.
      char main_src[512];
      snprintf(main_src, sizeof main_src, R"(
.globl _start
_start:
  xor %%edi, %%edi
  call 0x5000
  add %%eax, %%edi
  movl $0x22, 0x5001
  call 0x5000
  add %%eax, %%edi
  call 0x5000
  movl $0x5002, 0x%x
  invlpg 0x5000
  call 0x5000
  hlt
)",
               kPageTable + 4 * 5);
      ASSERT_NO_FATAL_FAILURE(Load(m, main_src, 0x1000));
      ASSERT_NO_FATAL_FAILURE(
         Load(m, ".globl _start\n_start:\n  mov $0x11, %eax\n  inc %ebx\n  ret\n", 0x5000));
      ASSERT_NO_FATAL_FAILURE(Load(m, ".globl _start\n_start:\n  mov %cr2, %edx\n  hlt\n", 0x2000));
      SetIdtGate(m, 14, 0x2000);
      StartFlatWithIdt(m, 0x1000, 0x80000011u);
      ASSERT_EQ(Cpu_Run(m.cpu.get(), 1000), CPU_EXIT_HLT);
      CpuState s = m.State();
      EXPECT_EQ(s.regs[CPU_EDI], 0x33u) << "the second call runs the patched routine";
      EXPECT_EQ(s.regs[CPU_EAX], 0x22u);
      EXPECT_EQ(s.regs[CPU_EBX], 3u) << "the last call runs nothing of the routine";
      EXPECT_EQ(s.regs[CPU_EDX], 0x5000u) << "CR2: the routine's first byte";
      EXPECT_EQ(s.eip, 0x2004u);
      EXPECT_EQ(m.Peek32(s.regs[CPU_ESP]), 0u)
         << "error code: supervisor read of a page not present";
      EXPECT_EQ(m.Peek32(s.regs[CPU_ESP] + 4), 0x5000u) << "the faulting instruction is the target";
   }
}

TEST(CpuFetch, ChainedLoopTakesAnInterruptAtAnInstructionBoundary)
{
   NEED_TOOLS();
   for (CpuTestPath path : kCpuTestPaths) {
      SCOPED_TRACE(CpuTestPathName(path));
      CpuTestMachine m;
      Cpu *c = m.cpu.get();
      m.SetPath(path);
      // A loop that never ends by itself: the interrupt handler ends it.
      ASSERT_NO_FATAL_FAILURE(Load(m, R"(
.globl _start
_start:
  sti
1:
  inc %eax
  jmp 1b
)",
                                   0x1000));
      ASSERT_NO_FATAL_FAILURE(Load(m, ".globl _start\n_start:\n  mov %eax, %ebx\n  hlt\n", 0x2000));
      SetIdtGate(m, 0x20, 0x2000);
      StartFlatWithIdt(m, 0x1000, 0x11);
      m.irq_vector = 0x20;
      ASSERT_EQ(Cpu_Run(c, 5000), CPU_EXIT_BUDGET);
      EXPECT_EQ(Cpu_InstructionsRetired(c), 5000u) << "the budget ends the loop at its count";
      Cpu_SetIrq(c, true);
      ASSERT_EQ(Cpu_Run(c, 5000), CPU_EXIT_HLT);
      CpuState s = m.State();
      EXPECT_EQ(s.regs[CPU_EBX], s.regs[CPU_EAX]);
      uint32_t ret = m.Peek32(s.regs[CPU_ESP]);
      EXPECT_TRUE(ret == 0x1001u || ret == 0x1002u)
         << "interrupted at an instruction boundary of the loop: " << ret;
   }
}

// Port 0xE0 records the time-stamp counter that a port callback sees.
struct TscProbe {
   CpuTestMachine *m;
   uint64_t seen = 0;
   static uint32_t
   In(void *, uint16_t, unsigned, bool *)
   {
      return 0;
   }
   static void
   Out(void *ctx, uint16_t, unsigned, uint32_t, bool *)
   {
      auto *p = static_cast<TscProbe *>(ctx);
      p->seen = Cpu_TimeStamp(p->m->cpu.get());
   }
};

TEST(CpuFetch, TimeStampCountsRunningInstructionsAndAddedTime)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   TscProbe probe{&m};
   CpuIoOps io{&probe, TscProbe::In, TscProbe::Out, nullptr, nullptr};
   Cpu_Init(c, &io);
   Cpu_MapRegion(c, 0, (uint32_t)m.low.size(), CPU_REGION_RAM, m.low.data(), nullptr);
   // nop; nop; out 0xE0, al; hlt; rdtsc; hlt
   m.Poke(0x1000, {0x90, 0x90, 0xE6, 0xE0, 0xF4, 0x0F, 0x31, 0xF4});
   StartFlat(m, 0x1000, 0x11);
   uint64_t t0 = Cpu_TimeStamp(c);
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   EXPECT_EQ(probe.seen, t0 + 2) << "two instructions retired before the OUT";
   EXPECT_EQ(Cpu_TimeStamp(c), t0 + 4);
   Cpu_AddTime(c, 1000000);
   EXPECT_EQ(Cpu_TimeStamp(c), t0 + 1000004);
   CpuState s = m.State();
   s.halted = 0;
   s.eip = 0x1005;
   Cpu_SetState(c, &s);
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   s = m.State();
   EXPECT_EQ(((uint64_t)s.regs[CPU_EDX] << 32 | s.regs[CPU_EAX]), t0 + 1000004)
      << "RDTSC sees the added time";
}

// A clock ahead of the instruction count carries the counter with it, and the counter
// never goes back when the clock falls behind.
TEST(CpuFetch, TimeStampFollowsAClockAheadOfTheInstructions)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   static uint64_t clock_now;
   Cpu_SetClock(
      c, [](void *) { return clock_now; }, nullptr);
   // rdtsc; mov %eax, %ebx; rdtsc; hlt
   m.Poke(0x1000, {0x0F, 0x31, 0x89, 0xC3, 0x0F, 0x31, 0xF4});
   StartFlat(m, 0x1000, 0x11);
   clock_now = 5000;
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   CpuState s = m.State();
   EXPECT_EQ(s.regs[CPU_EBX], 5000u);
   EXPECT_EQ(s.regs[CPU_EAX], 5002u) << "while the clock stands still, instructions count";
   EXPECT_EQ(Cpu_TimeStamp(c), 5004u);
   clock_now = 100;
   EXPECT_EQ(Cpu_TimeStamp(c), 5004u) << "a clock behind the counter does not move it back";
   clock_now = 9000;
   EXPECT_EQ(Cpu_TimeStamp(c), 9000u);
}

} // namespace
