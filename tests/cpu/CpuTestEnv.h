// Test fixture pieces: a processor with RAM, a port log, and helpers for flat
// protected-mode set-ups.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include "lib/exec/CodeArea.h"
#include "monitor/cpu/Cpu.h"

// The start of a boot image that enters flat 32-bit protected mode (code 0x08, data 0x10
// of the image's gdt_desc) with the stack at 0x90000; the image goes on after it.
inline const char kCpuPmEntry[] = R"(
.code16
.globl _start
_start:
  cli
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %ss
  mov $0x7000, %sp
  lgdtl gdt_desc
  mov %cr0, %eax
  or $1, %eax
  mov %eax, %cr0
  ljmpl $0x08, $pm32
.code32
pm32:
  mov $0x10, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov %ax, %fs
  mov %ax, %gs
  mov $0x90000, %esp
)";

// The processor's three ways of running guest code, the translated one also as the
// monitor runs it: code translated only once it has run a few times (Warm).
enum class CpuTestPath { Chained, Reference, Translated, Warm };
constexpr CpuTestPath kCpuTestPaths[] = {CpuTestPath::Chained, CpuTestPath::Reference,
                                         CpuTestPath::Translated, CpuTestPath::Warm};
inline const char *
CpuTestPathName(CpuTestPath p)
{
   return p == CpuTestPath::Reference    ? "reference path"
          : p == CpuTestPath::Translated ? "translated path"
          : p == CpuTestPath::Warm       ? "translated path after three runs"
                                         : "chained path";
}

struct CpuTestMachine {
   std::unique_ptr<Cpu> cpu{new Cpu};
   CodeArea code;             // for the translated path
   std::vector<uint8_t> low;  // RAM from 0
   std::vector<uint8_t> high; // RAM at `high_base`
   uint32_t high_base = 0;
   std::vector<std::pair<uint16_t, uint32_t>> outs; // port writes
   uint32_t in_value = 0xFFFFFFFFu;
   int irq_vector = -1;
   bool stop_on_out = false;

   static uint32_t
   In(void *ctx, uint16_t, unsigned, bool *)
   {
      return static_cast<CpuTestMachine *>(ctx)->in_value;
   }
   static void
   Out(void *ctx, uint16_t port, unsigned, uint32_t v, bool *stop)
   {
      auto *m = static_cast<CpuTestMachine *>(ctx);
      m->outs.push_back({port, v});
      if (port == 0x92)
         Cpu_SetA20(m->cpu.get(), v & 2); // the fast A20 gate
      if (m->stop_on_out)
         *stop = true;
   }
   static uint8_t
   Ack(void *ctx)
   {
      return (uint8_t) static_cast<CpuTestMachine *>(ctx)->irq_vector;
   }

   explicit CpuTestMachine(uint32_t low_size = 1u << 20, uint32_t hbase = 0, uint32_t hsize = 0)
       : low(low_size), high(hsize), high_base(hbase)
   {
      CpuIoOps io{this, In, Out, Ack, nullptr};
      Cpu_Init(cpu.get(), &io);
      Cpu_MapRegion(cpu.get(), 0, low_size, CPU_REGION_RAM, low.data(), nullptr);
      if (hsize)
         Cpu_MapRegion(cpu.get(), hbase, hsize, CPU_REGION_RAM, high.data(), nullptr);
      // The same tests run once more on each of the other paths (tests/cpu/CMakeLists.txt).
      const char *path = getenv("OSTREL_CPU_PATH");
      if (path && strcmp(path, "reference") == 0)
         SetPath(CpuTestPath::Reference);
      else if (path && strcmp(path, "translated") == 0)
         SetPath(CpuTestPath::Translated);
      else if (path && strcmp(path, "warm") == 0)
         SetPath(CpuTestPath::Warm);
   }

   // Selects a path; the translated one maps its code area first (and aborts the test
   // program when the host refuses it, which no path could run without) and hands it
   // over again, as after Cpu_Init.
   void
   SetPath(CpuTestPath p)
   {
      Cpu_SetReferencePath(cpu.get(), p == CpuTestPath::Reference);
      const bool translated = p == CpuTestPath::Translated || p == CpuTestPath::Warm;
      Cpu_SetTranslateAfter(cpu.get(), p == CpuTestPath::Warm ? 3 : 1);
      if (translated) {
         if ((!code.Executable() && !code.Map(4u << 20)) ||
             !Cpu_SetCodeBuffer(cpu.get(), code.Writable(), code.Executable(), code.Size()))
            abort();
      }
      Cpu_SetTranslatedPath(cpu.get(), translated);
   }

   void
   Poke(uint32_t addr, const void *p, uint32_t n)
   {
      Cpu_WritePhys(cpu.get(), addr, p, n);
   }
   void
   Poke(uint32_t addr, std::initializer_list<uint8_t> b)
   {
      std::vector<uint8_t> v(b);
      Poke(addr, v.data(), (uint32_t)v.size());
   }
   void
   Poke32(uint32_t addr, uint32_t v)
   {
      Poke(addr, &v, 4);
   }
   uint32_t
   Peek32(uint32_t addr)
   {
      uint32_t v;
      Cpu_ReadPhys(cpu.get(), addr, &v, 4);
      return v;
   }
   CpuState
   State()
   {
      CpuState s;
      Cpu_GetState(cpu.get(), &s);
      return s;
   }
};

// A flat segment record: 4 GB, base 0, with the given access byte and D/B + G set.
inline CpuSegment
CpuTestFlat(uint16_t sel, uint32_t access)
{
   CpuSegment s{};
   s.sel = sel;
   s.base = 0;
   s.limit = 0xFFFFFFFFu;
   s.rights = 0xC000 | access;
   return s;
}

// Flat 32-bit ring-0 protected mode at `eip` with `cr0` (code 0x08, data 0x10), the
// stack at 0x9000 and EFLAGS clear, in a state record to load with Cpu_SetState.
inline void
CpuTestFlatState(CpuState *s, uint32_t eip, uint32_t cr0)
{
   for (int r = 0; r < 6; r++)
      s->seg[r] = CpuTestFlat(r == CPU_CS ? 0x08 : 0x10, r == CPU_CS ? 0x9B : 0x93);
   s->cr[0] = cr0;
   s->eip = eip;
   s->regs[CPU_ESP] = 0x9000;
   s->eflags = 2;
   s->cpl = 0;
   s->halted = 0;
}

// Descriptor words for a GDT entry.
inline uint64_t
CpuTestDesc(uint32_t base, uint32_t limit, uint32_t access, uint32_t flags)
{
   uint64_t lo = (limit & 0xFFFF) | ((uint64_t)(base & 0xFFFF) << 16);
   uint64_t hi = ((base >> 16) & 0xFF) | ((uint64_t)access << 8) | (((limit >> 16) & 0xF) << 16) |
                 ((uint64_t)flags << 20) | (base & 0xFF000000u);
   return lo | (hi << 32);
}
