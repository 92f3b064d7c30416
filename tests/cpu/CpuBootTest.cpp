// System-side tests with small boot images: real mode from the reset vector, protected
// mode with paging and page faults, privilege changes, a task switch through a task gate,
// virtual-8086 mode with the I/O permission bitmap, external interrupts and triple faults.
#include <gtest/gtest.h>

#include <string>

#include "tests/cpu/CpuImage.h"
#include "tests/cpu/CpuTestEnv.h"

namespace {

// The port writes of a run, as a list, and the value last written to a port.
struct Outs {
   std::vector<std::pair<uint16_t, uint32_t>> v;
   uint32_t
   Last(uint16_t port) const
   {
      for (auto it = v.rbegin(); it != v.rend(); ++it)
         if (it->first == port)
            return it->second;
      return 0xDEADBEEFu;
   }
   std::vector<uint32_t>
   All(uint16_t port) const
   {
      std::vector<uint32_t> r;
      for (auto &p : v)
         if (p.first == port)
            r.push_back(p.second);
      return r;
   }
};

#define NEED_TOOLS()                                                                               \
   if (!CpuImageToolsPresent())                                                                    \
   GTEST_SKIP() << "GNU assembler not installed"

// Starts a machine in real mode at 0000:7C00 with the image loaded there.
void
LoadAt7C00(CpuTestMachine &m, const CpuImage &img)
{
   m.Poke(0x7C00, img.bytes.data(), (uint32_t)img.bytes.size());
   CpuState s = m.State();
   s.seg[CPU_CS].sel = 0;
   s.seg[CPU_CS].base = 0;
   s.eip = 0x7C00;
   Cpu_SetState(m.cpu.get(), &s);
}

const std::string kProtected = std::string(kCpuPmEntry) + R"(
  mov $cli_insn, %eax
  out %eax, $0xD0
  mov $int21_insn, %eax
  out %eax, $0xD1
  mov $13, %eax
  mov $gp_handler, %ebx
  mov $0x8E00, %ecx
  call set_gate
  mov $14, %eax
  mov $pf_handler, %ebx
  call set_gate
  mov $0x30, %eax
  mov $sys_handler, %ebx
  mov $0xEF00, %ecx
  call set_gate
  lidt idt_desc
  movl $0x90000, 0x30004
  movl $0x10, 0x30008
  movl $0x20000, 0x3001C
  movw $0x68, 0x30066
  mov $0x30068, %edi
  mov $0xFF, %al
  mov $33, %ecx
  rep stosb
  movb $0xFE, 0x30078
  mov $0x28, %ax
  ltr %ax
  movl $0x80000, 0x31004
  movl $0x10, 0x31008
  movl $0x20000, 0x3101C
  movl $task2, 0x31020
  movl $2, 0x31024
  movl $0x70000, 0x31038
  movl $0x10, 0x31048
  movl $0x08, 0x3104C
  movl $0x10, 0x31050
  movl $0x10, 0x31054
  movl $0x10, 0x31058
  movl $0x10, 0x3105C
  movw $0x68, 0x31066
  mov $0x21000, %edi
  mov $0x7, %eax
  mov $1024, %ecx
1:
  stosl
  add $0x1000, %eax
  loop 1b
  movl $0, 0x21000 + 0x300 * 4
  movl $0x21007, 0x20000
  movl $0x400087, 0x20004
  mov %cr4, %eax
  or $0x10, %eax
  mov %eax, %cr4
  mov $0x20000, %eax
  mov %eax, %cr3
  mov %cr0, %eax
  or $0x80000000, %eax
  mov %eax, %cr0
  movl $0x1234, 0x300010
  mov 0x300010, %eax
  out %eax, $0xE0
  movl $5, 0x400100
  mov 0x20004, %eax
  out %eax, $0xE4
  lcall $0x38, $0
  mov $0xBB, %eax
  out %eax, $0xF8
  movl $phase_d, cont
  pushl $0x23
  pushl $0x60000
  pushl $2
  pushl $0x1B
  pushl $user
  iret
user:
  int $0x30
cli_insn:
  cli
  hlt
sys_handler:
  mov 4(%esp), %eax
  out %eax, $0xF0
  xor %eax, %eax
  mov %cs, %ax
  out %eax, $0xF1
  iret
gp_handler:
  mov $0x10, %ax
  mov %ax, %ds
  pop %eax
  out %eax, $0xF4
  mov 0(%esp), %eax
  out %eax, $0xF5
  mov 4(%esp), %eax
  out %eax, $0xF6
  mov 8(%esp), %eax
  out %eax, $0xF7
  mov $0x90000, %esp
  jmp *cont
pf_handler:
  pop %eax
  out %eax, $0xE8
  mov %cr2, %eax
  out %eax, $0xEC
  movl $0x300007, 0x21000 + 0x300 * 4
  invlpg 0x300010
  iret
task2:
  mov $0xAA, %eax
  out %eax, $0xF8
  movzwl 0x31000, %eax
  out %eax, $0xF9
  pushf
  pop %eax
  out %eax, $0xFA
  iret
phase_d:
  movl $phase_e, cont
  pushl $0
  pushl $0
  pushl $0
  pushl $0
  pushl $0
  pushl $0x6000
  pushl $0x20002
  pushl $0
  pushl $v86code
  iret
phase_e:
  movl $phase_f, cont
  pushl $0
  pushl $0
  pushl $0
  pushl $0
  pushl $0
  pushl $0x6000
  pushl $0x20002
  pushl $0
  pushl $v86b
  iret
phase_f:
  mov $0xEE, %eax
  out %eax, $0xFF
  hlt
set_gate:
  lea idt(,%eax,8), %edx
  mov %bx, (%edx)
  movw $0x08, 2(%edx)
  mov %cx, 4(%edx)
  shr $16, %ebx
  mov %bx, 6(%edx)
  ret
.code16
v86code:
  mov $0x55, %al
  out %al, $0x80
int21_insn:
  int $0x21
v86b:
  out %al, $0x81
  hlt
.code32
.align 8
gdt:
  .quad 0, 0x00CF9A000000FFFF, 0x00CF92000000FFFF, 0x00CFFA000000FFFF, 0x00CFF2000000FFFF
  .long 0x00000088, 0x00008903, 0x10000067, 0x00008903, 0x00300000, 0x00008500
gdt_end:
gdt_desc:
  .word gdt_end - gdt - 1
  .long gdt
idt_desc:
  .word 256 * 8 - 1
  .long idt
cont:
  .long 0
.align 8
idt:
  .fill 256 * 8, 1, 0
)";

TEST(CpuBoot, ProtectedModePagingTasksAndVirtual8086)
{
   NEED_TOOLS();
   CpuImage img = CpuAssemble(kProtected, 0x7C00);
   ASSERT_EQ(img.error, "");
   CpuTestMachine m(8u << 20);
   LoadAt7C00(m, img);
   ASSERT_EQ(Cpu_Run(m.cpu.get(), 200000), CPU_EXIT_HLT);
   Outs o{m.outs};
   // Page fault on a not-present page: write, supervisor; CR2 holds the address; the retry works.
   EXPECT_EQ(o.Last(0xE8), 2u);
   EXPECT_EQ(o.Last(0xEC), 0x300010u);
   EXPECT_EQ(o.Last(0xE0), 0x1234u);
   // A write through a 4 MB page sets accessed and dirty in the directory entry.
   EXPECT_EQ(o.Last(0xE4), 0x4000E7u);
   // CALL through a task gate: the new task sees the back link and NT; IRET returns.
   EXPECT_EQ(o.All(0xF8), (std::vector<uint32_t>{0xAA, 0xBB}));
   EXPECT_EQ(o.Last(0xF9), 0x28u);
   EXPECT_TRUE(o.Last(0xFA) & 0x4000);
   // INT 30h from ring 3 through a DPL 3 trap gate runs at ring 0.
   EXPECT_EQ(o.Last(0xF0), 0x1Bu);
   EXPECT_EQ(o.Last(0xF1), 0x08u);
   // CLI at ring 3, INT n in virtual-8086 mode and a denied port all raise #GP(0).
   std::vector<uint32_t> eips = o.All(0xF5), css = o.All(0xF6), errs = o.All(0xF4),
                         fl = o.All(0xF7);
   ASSERT_EQ(eips.size(), 3u);
   EXPECT_EQ(errs, (std::vector<uint32_t>{0, 0, 0}));
   EXPECT_EQ(eips[0], o.Last(0xD0));
   EXPECT_EQ(css[0], 0x1Bu);
   EXPECT_EQ(eips[1], o.Last(0xD1));
   EXPECT_EQ(css[1], 0u);
   EXPECT_TRUE(fl[1] & 0x20000) << "VM flag in the saved EFLAGS";
   EXPECT_EQ(eips[2], img.symbols["v86b"]);
   // The port the bitmap allows went through from virtual-8086 mode.
   EXPECT_EQ(o.All(0x80), (std::vector<uint32_t>{0x55}));
   EXPECT_EQ(o.Last(0xFF), 0xEEu);
}

// Real mode from the reset vector: far jumps, the vector table, string moves, 32-bit
// operands, and the A20 wrap.
const char kReal[] = R"(
.code16
.globl _start
_start:
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %ss
  mov $0x7000, %sp
  movw $int40, 0x40 * 4
  movw $0xF000, 0x40 * 4 + 2
  mov $7, %bx
  int $0x40
  mov %bx, %ax
  out %ax, $0xE0
  pushf
  pop %ax
  out %ax, $0xE1
  mov $0x1000, %ax
  mov %ax, %es
  xor %di, %di
  mov $0x41, %al
  mov $16, %cx
  cld
  rep stosb
  push %es
  pop %ds
  xor %si, %si
  mov $0x100, %di
  mov $8, %cx
  rep movsw
  mov %es:0x10e, %ax
  out %ax, $0xE2
  xor %ax, %ax
  mov %ax, %ds
  mov $0x12345678, %eax
  mov $0x10, %ecx
  xor %edx, %edx
  div %ecx
  out %eax, $0xE3
  mov $0xFFFF, %ax
  mov %ax, %es
  mov $0, %al
  out %al, $0x92
  movb $0x5A, %es:0x10
  mov 0, %al
  out %al, $0xE4
  lcall $0xF000, $farproc
  out %ax, $0xE5
  hlt
int40:
  add $1, %bx
  iret
farproc:
  mov $0xF00D, %ax
  lret
.org 0xFFF0 - 0xE000
  ljmp $0xF000, $_start
.org 0x10000 - 0xE000
)";

TEST(CpuBoot, RealModeFromTheResetVector)
{
   NEED_TOOLS();
   CpuImage img = CpuAssemble(kReal, 0xE000);
   ASSERT_EQ(img.error, "");
   ASSERT_EQ(img.bytes.size(), 0x2000u);
   CpuTestMachine m(1u << 20);
   std::vector<uint8_t> rom(0x10000, 0xFF);
   memcpy(rom.data() + 0xE000, img.bytes.data(), img.bytes.size());
   Cpu *c = m.cpu.get();
   // The firmware appears below 1 MB and just below 4 GB.
   Cpu_ClearMap(c);
   ASSERT_TRUE(Cpu_MapRegion(c, 0, 0xF0000, CPU_REGION_RAM, m.low.data(), nullptr));
   ASSERT_TRUE(Cpu_MapRegion(c, 0xF0000, 0x10000, CPU_REGION_ROM, rom.data(), nullptr));
   ASSERT_TRUE(Cpu_MapRegion(c, 0xFFFF0000u, 0x10000, CPU_REGION_ROM, rom.data(), nullptr));
   Cpu_Reset(c);
   ASSERT_EQ(Cpu_Run(c, 10000), CPU_EXIT_HLT);
   Outs o{m.outs};
   EXPECT_EQ(o.Last(0xE0), 8u);
   EXPECT_EQ(o.Last(0xE1) & 0x200, 0u);
   EXPECT_EQ(o.Last(0xE2), 0x4141u);
   EXPECT_EQ(o.Last(0xE3), 0x1234567u);
   EXPECT_EQ(o.Last(0xE4), 0x5Au) << "FFFF:0010 wraps to 0 with A20 masked";
   EXPECT_EQ(o.Last(0xE5), 0xF00Du);
}

const char kTriple[] = R"(
.code16
.globl _start
_start:
  lidt idt0
  int $3
  hlt
idt0:
  .word 0
  .long 0
)";

TEST(CpuBoot, TripleFaultRequestsReset)
{
   NEED_TOOLS();
   CpuImage img = CpuAssemble(kTriple, 0x7C00);
   ASSERT_EQ(img.error, "");
   CpuTestMachine m;
   LoadAt7C00(m, img);
   EXPECT_EQ(Cpu_Run(m.cpu.get(), 1000), CPU_EXIT_RESET);
}

const char kIrq[] = R"(
.code16
.globl _start
_start:
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %ss
  mov $0x7000, %sp
  movw $handler, 0x20 * 4
  movw $0, 0x20 * 4 + 2
  sti
1:
  hlt
  jmp 1b
handler:
  inc %bx
  mov %bx, %ax
  out %ax, $0xE0
  iret
)";

TEST(CpuBoot, ExternalInterruptWakesHalt)
{
   NEED_TOOLS();
   CpuImage img = CpuAssemble(kIrq, 0x7C00);
   ASSERT_EQ(img.error, "");
   CpuTestMachine m;
   LoadAt7C00(m, img);
   Cpu *c = m.cpu.get();
   ASSERT_EQ(Cpu_Run(c, 1000), CPU_EXIT_HLT);
   EXPECT_TRUE(m.outs.empty());
   m.irq_vector = 0x20;
   Cpu_SetIrq(c, true);
   m.stop_on_out = true;
   EXPECT_EQ(Cpu_Run(c, 1000), CPU_EXIT_IO);
   Cpu_SetIrq(c, false);
   m.stop_on_out = false;
   EXPECT_EQ(Cpu_Run(c, 1000), CPU_EXIT_HLT);
   EXPECT_EQ(m.outs.size(), 1u);
   // With an interrupt window asked for, the run stops before taking the interrupt.
   Cpu_WantInterruptWindow(c, true);
   Cpu_SetIrq(c, true);
   EXPECT_EQ(Cpu_Run(c, 1000), CPU_EXIT_WINDOW);
}

} // namespace
