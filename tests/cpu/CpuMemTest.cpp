// The processor's memory interface and run-loop contract, driven with hand-made machine
// code: the physical map (RAM, ROM, MMIO, holes), A20, decoded-code invalidation after
// outside writes, port I/O stops, budgets and the state round trip.
#include <gtest/gtest.h>
#include <vector>
#include "tests/cpu/CpuTestEnv.h"

namespace {

// Starts real-mode code at 0000:1000.
void
StartAt1000(CpuTestMachine &m, std::initializer_list<uint8_t> code)
{
   m.Poke(0x1000, code);
   CpuState s = m.State();
   s.seg[CPU_CS].sel = 0;
   s.seg[CPU_CS].base = 0;
   s.eip = 0x1000;
   s.regs[CPU_ESP] = 0x8000;
   Cpu_SetState(m.cpu.get(), &s);
}

struct MmioLog {
   struct Access {
      bool write;
      uint32_t addr;
      unsigned size;
      uint32_t value;
   };
   std::vector<Access> log;
   uint32_t answer = 0x11223344;
   static uint32_t
   Read(void *ctx, uint32_t addr, unsigned size)
   {
      auto *l = static_cast<MmioLog *>(ctx);
      l->log.push_back({false, addr, size, 0});
      return l->answer;
   }
   static void
   Write(void *ctx, uint32_t addr, unsigned size, uint32_t v)
   {
      static_cast<MmioLog *>(ctx)->log.push_back({true, addr, size, v});
   }
};

TEST(CpuMemory, PhysicalMapKinds)
{
   CpuTestMachine m(0x100000);
   Cpu *c = m.cpu.get();
   std::vector<uint8_t> rom(0x1000, 0xA5);
   MmioLog mm;
   CpuMmioOps ops{&mm, MmioLog::Read, MmioLog::Write};
   ASSERT_TRUE(Cpu_MapRegion(c, 0x200000, 0x1000, CPU_REGION_ROM, rom.data(), nullptr));
   ASSERT_TRUE(Cpu_MapRegion(c, 0x300000, 0x1000, CPU_REGION_MMIO, nullptr, &ops));
   EXPECT_FALSE(Cpu_MapRegion(c, 0x400800, 0x1000, CPU_REGION_RAM, m.low.data(), nullptr))
      << "misaligned";
   // Unreal-mode style flat access from 16-bit code: ES with a 4 GB limit.
   StartAt1000(m, {0x66, 0x26, 0x67, 0x8B, 0x03, // mov eax, es:[ebx]      (ROM)
                   0x66, 0x26, 0x67, 0x89, 0x03, // mov es:[ebx], eax      (ROM: ignored)
                   0x66, 0x26, 0x67, 0x8B, 0x0E, // mov ecx, es:[esi]      (MMIO)
                   0x26, 0x67, 0x89, 0x16,       // mov es:[esi], dx       (MMIO, 2 bytes)
                   0x66, 0x26, 0x67, 0x8B, 0x3D, 0, 0, 0x50, 0, // mov edi, es:[0x500000] (hole)
                   0xF4});
   CpuState s = m.State();
   s.seg[CPU_ES].limit = 0xFFFFFFFFu;
   s.regs[CPU_EBX] = 0x200010;
   s.regs[CPU_ESI] = 0x300020;
   s.regs[CPU_EDX] = 0xBEEF;
   Cpu_SetState(c, &s);
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   s = m.State();
   EXPECT_EQ(s.regs[CPU_EAX], 0xA5A5A5A5u);
   EXPECT_EQ(rom[0x10], 0xA5);
   EXPECT_EQ(s.regs[CPU_ECX], 0x11223344u);
   EXPECT_EQ(s.regs[CPU_EDI], 0xFFFFFFFFu) << "unmapped reads are all ones";
   ASSERT_EQ(mm.log.size(), 2u);
   EXPECT_FALSE(mm.log[0].write);
   EXPECT_EQ(mm.log[0].addr, 0x300020u);
   EXPECT_EQ(mm.log[0].size, 4u);
   EXPECT_TRUE(mm.log[1].write);
   EXPECT_EQ(mm.log[1].size, 2u);
   EXPECT_EQ(mm.log[1].value, 0xBEEFu);
}

TEST(CpuMemory, OutsideWritesDropDecodedCode)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   // mov al, 0x11; out 0xE0, al; hlt
   StartAt1000(m, {0xB0, 0x11, 0xE6, 0xE0, 0xF4});
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   // A device writes the code page behind the processor's back, then says so.
   m.low[0x1001] = 0x22;
   Cpu_InvalidatePhys(c, 0x1001, 1);
   CpuState s = m.State();
   s.eip = 0x1000;
   s.halted = 0;
   Cpu_SetState(c, &s);
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   ASSERT_EQ(m.outs.size(), 2u);
   EXPECT_EQ(m.outs[0].second, 0x11u);
   EXPECT_EQ(m.outs[1].second, 0x22u);
}

TEST(CpuMemory, A20MaskWrapsAtOneMegabyte)
{
   CpuTestMachine m(0x200000);
   Cpu *c = m.cpu.get();
   // mov ax, 0xFFFF; mov ds, ax; mov byte [0x10], 0x77; hlt
   StartAt1000(m, {0xB8, 0xFF, 0xFF, 0x8E, 0xD8, 0xC6, 0x06, 0x10, 0x00, 0x77, 0xF4});
   struct Row {
      bool a20;
      uint32_t hit, miss;
   };
   for (Row r : {Row{true, 0x100000, 0}, Row{false, 0, 0x100000}}) {
      m.low[0] = m.low[0x100000] = 0;
      Cpu_SetA20(c, r.a20);
      CpuState s = m.State();
      s.eip = 0x1000;
      s.halted = 0;
      s.seg[CPU_DS].sel = 0;
      s.seg[CPU_DS].base = 0;
      Cpu_SetState(c, &s);
      ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
      EXPECT_EQ(m.low[r.hit], 0x77) << "A20 " << r.a20;
      EXPECT_EQ(m.low[r.miss], 0) << "A20 " << r.a20;
   }
}

TEST(CpuRunLoop, BudgetStopAndPortStop)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   // 1000: inc ax; out 0xE0, al; jmp 1000
   StartAt1000(m, {0x40, 0xE6, 0xE0, 0xEB, 0xFB});
   uint64_t before = Cpu_InstructionsRetired(c);
   EXPECT_EQ(Cpu_Run(c, 30), CPU_EXIT_BUDGET);
   EXPECT_EQ(Cpu_InstructionsRetired(c) - before, 30u);
   EXPECT_EQ(m.outs.size(), 10u);
   m.stop_on_out = true;
   EXPECT_EQ(Cpu_Run(c, 1000), CPU_EXIT_IO);
   CpuState s = m.State();
   EXPECT_EQ(s.eip, 0x1003u) << "the port instruction completed";
   m.stop_on_out = false;
   Cpu_RequestStop(c);
   EXPECT_EQ(Cpu_Run(c, 1000), CPU_EXIT_STOP);
}

// A port served elsewhere: the first access of each kind asks for a retry, the next
// one answers.
struct DeferredPort {
   Cpu *cpu = nullptr;
   bool ready = false;
   int calls = 0;
   std::vector<uint32_t> written;
   static uint32_t
   In(void *ctx, uint16_t, unsigned, bool *)
   {
      auto *d = static_cast<DeferredPort *>(ctx);
      d->calls++;
      if (!d->ready) {
         Cpu_RetryIo(d->cpu);
         return 0;
      }
      return 0x42;
   }
   static void
   Out(void *ctx, uint16_t, unsigned, uint32_t v, bool *)
   {
      auto *d = static_cast<DeferredPort *>(ctx);
      d->calls++;
      if (!d->ready) {
         Cpu_RetryIo(d->cpu);
         return;
      }
      d->written.push_back(v);
   }
};

TEST(CpuRunLoop, PortRetryLeavesTheInstructionToRunAgain)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   DeferredPort d;
   d.cpu = c;
   CpuIoOps io{&d, DeferredPort::In, DeferredPort::Out, nullptr, nullptr};
   c->io = io;
   // in al, 0x60; mov si, 0x2000; mov cx, 3; rep outsb (port dx); hlt
   StartAt1000(m, {0xE4, 0x60, 0xBE, 0x00, 0x20, 0xB9, 0x03, 0x00, 0xF3, 0x6E, 0xF4});
   m.Poke(0x2000, {'a', 'b', 'c'});
   EXPECT_EQ(Cpu_Run(c, 100), CPU_EXIT_IO);
   CpuState s = m.State();
   EXPECT_EQ(s.eip, 0x1000u);
   d.ready = true;
   EXPECT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   s = m.State();
   EXPECT_EQ(s.regs[CPU_EAX] & 0xFF, 0x42u);
   EXPECT_EQ(d.written, (std::vector<uint32_t>{'a', 'b', 'c'}));
   // A retry in the middle of a repeated OUTS keeps the elements already sent.
   d.written.clear();
   d.ready = false;
   s.eip = 0x1002;
   s.halted = 0;
   Cpu_SetState(c, &s);
   EXPECT_EQ(Cpu_Run(c, 100), CPU_EXIT_IO);
   s = m.State();
   EXPECT_EQ(s.eip, 0x1008u);
   EXPECT_EQ(s.regs[CPU_ECX] & 0xFFFF, 3u);
   d.ready = true;
   EXPECT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   EXPECT_EQ(d.written, (std::vector<uint32_t>{'a', 'b', 'c'}));
}

TEST(CpuRunLoop, NmiIgnoresIfAndWaitsForIret)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   // Vector 2 -> 0000:2000: out 0xE2, al; iret. Main: cli; hlt.
   m.Poke(2 * 4, {0x00, 0x20, 0x00, 0x00});
   m.Poke(0x2000, {0xE6, 0xE2, 0xCF});
   StartAt1000(m, {0xFA, 0xF4, 0xF4});
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   Cpu_RaiseNmi(c);
   EXPECT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   ASSERT_EQ(m.outs.size(), 1u);
   EXPECT_EQ(m.outs[0].first, 0xE2);
   CpuState s = m.State();
   EXPECT_EQ(s.eip, 0x1003u) << "the second HLT";
}

TEST(CpuRunLoop, StateRoundTrip)
{
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   CpuState s = m.State();
   EXPECT_EQ(s.eip, 0xFFF0u);
   EXPECT_EQ(s.seg[CPU_CS].sel, 0xF000);
   EXPECT_EQ(s.seg[CPU_CS].base, 0xFFFF0000u);
   EXPECT_EQ(s.cr[0], 0x60000010u);
   EXPECT_EQ(s.eflags, 2u);
   for (int r = 0; r < 8; r++)
      s.regs[r] = 0x1000 * (r + 1);
   s.eflags = 0x8D7;
   s.tsc = 123456;
   s.dr[7] = 0x401;
   Cpu_SetState(c, &s);
   CpuState t = m.State();
   EXPECT_EQ(memcmp(t.regs, s.regs, sizeof s.regs), 0);
   EXPECT_EQ(t.eflags, 0x8D7u);
   EXPECT_EQ(t.tsc, 123456u);
   EXPECT_EQ(t.dr[7], 0x401u);
}

} // namespace
