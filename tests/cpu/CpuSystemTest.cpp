// Protected-mode behaviour, table-driven: each case is a snippet that runs inside a small
// harness (flat ring-0 set-up with paging, ring-3 segments, a TSS, a call gate, odd data
// segments) and the port writes it must produce. Every exception handler reports its
// vector on port 0xE0, its error code on 0xE1 (0xFFFF when the vector has none) and, for
// page faults, CR2 on 0xE4; it then continues at the address in `cont` (by default the
// end of the case, which writes 0xEF to port 0xFF and halts, through a ring-3 gate when
// needed).
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "tests/cpu/CpuImage.h"
#include "tests/cpu/CpuTestEnv.h"

namespace {

// Builds the tables at ring 0 and turns paging on last, once the directory at 0x20000 and the
// table at 0x21000 are filled. set_gate takes the vector in EAX, the handler in EBX and the type
// word in ECX, and destroys EBX and EDX, so callers reload EBX for each gate. to_ring3 enters the
// address in EBX with EFLAGS 0x3002: IOPL 3 lets ring-3 code write the report ports. Stubs for
// vectors without an error code push 0xFFFF, giving exc_common one stack layout. It drops the
// interrupted frame, resets ESP and jumps through cont, so a case resumes at ring 0.
const std::string kPrologue = std::string(kCpuPmEntry) + R"(
  xor %esi, %esi
1:
  mov exc_table(,%esi,4), %ebx
  mov %esi, %eax
  mov $0x8E00, %ecx
  call set_gate
  inc %esi
  cmp $32, %esi
  jne 1b
  mov $0x80, %eax
  mov $int80, %ebx
  mov $0xEF00, %ecx
  call set_gate
  mov $0x81, %eax
  mov $int80, %ebx
  mov $0x8E00, %ecx
  call set_gate
  mov $0x82, %eax
  mov $halt_now, %ebx
  mov $0xEE00, %ecx
  call set_gate
  lidt idt_desc
  # Call gate 0x30 (DPL 3, one parameter) to gate_target at ring 0.
  mov $gate_target, %eax
  mov %ax, gdt + 0x30
  movw $0x08, gdt + 0x32
  movw $0xEC01, gdt + 0x34
  shr $16, %eax
  mov %ax, gdt + 0x36
  movl $0x90000, 0x30004
  movl $0x10, 0x30008
  movw $0x68, 0x30066
  mov $0x28, %ax
  ltr %ax
  # Identity map of 4 MB with user pages; page 0x200 read-only, page 0x201 supervisor.
  mov $0x21000, %edi
  mov $0x7, %eax
  mov $1024, %ecx
1:
  stosl
  add $0x1000, %eax
  loop 1b
  movl $0x200005, 0x21000 + 0x200 * 4
  movl $0x201003, 0x21000 + 0x201 * 4
  movl $0x21007, 0x20000
  mov $0x20000, %eax
  mov %eax, %cr3
  mov %cr0, %eax
  or $0x80000000, %eax
  mov %eax, %cr0
  movl $finish, cont
  jmp case_start

to_ring3:
  mov $0x23, %ax
  mov %ax, %ds
  mov %ax, %es
  pushl $0x23
  pushl $0x60000
  pushl $0x3002
  pushl $0x1B
  pushl %ebx
  iret

set_gate:
  lea idt(,%eax,8), %edx
  mov %bx, (%edx)
  movw $0x08, 2(%edx)
  mov %cx, 4(%edx)
  shr $16, %ebx
  mov %bx, 6(%edx)
  ret

.macro EXC v, haserr
exc\v:
  .if \haserr == 0
  pushl $0xFFFF
  .endif
  pushl $\v
  jmp exc_common
.endm
  EXC 0,0
  EXC 1,0
  EXC 2,0
  EXC 3,0
  EXC 4,0
  EXC 5,0
  EXC 6,0
  EXC 7,0
  EXC 8,1
  EXC 9,0
  EXC 10,1
  EXC 11,1
  EXC 12,1
  EXC 13,1
  EXC 14,1
  EXC 15,0
  EXC 16,0
  EXC 17,1
  EXC 18,0
  EXC 19,0
  EXC 20,0
  EXC 21,0
  EXC 22,0
  EXC 23,0
  EXC 24,0
  EXC 25,0
  EXC 26,0
  EXC 27,0
  EXC 28,0
  EXC 29,0
  EXC 30,0
  EXC 31,0
exc_common:
  mov $0x10, %ax
  mov %ax, %ds
  pop %ebx
  mov %ebx, %eax
  out %eax, $0xE0
  pop %eax
  out %eax, $0xE1
  cmp $14, %ebx
  jne 2f
  mov %cr2, %eax
  out %eax, $0xE4
2:
  mov $0x10, %ax
  mov %ax, %es
  mov %ax, %ss
  mov %ax, %fs
  mov %ax, %gs
  mov $0x90000, %esp
  jmp *cont

int80:
  mov 4(%esp), %eax
  out %eax, $0xE6
  iret

gate_target:
  mov 8(%esp), %eax
  out %eax, $0xE6
  mov 4(%esp), %eax
  out %eax, $0xE7
  xor %eax, %eax
  mov %ss, %ax
  out %eax, $0xE8
  lret $4

finish:
  mov $0xEF, %eax
  out %eax, $0xFF
  mov %cs, %ax
  test $3, %ax
  jz 1f
  int $0x82
1:
  hlt
halt_now:
  hlt

case_start:
)";

// Follows the case's code, so a snippet that runs off its end reaches `jmp finish` instead of the
// tables. GDT offsets are selectors: the TSS is 0x28, and the empty slot 0x30 becomes the call
// gate in the prologue. Slot 0x50 stays empty for cases that need an invalid selector or build a
// descriptor of their own. The IDT starts as zeros, so a vector the prologue does not fill has a
// not-present gate. The entry code runs lgdtl in 16-bit mode with DS 0, so gdt_desc must stay
// below 0x10000, which bounds the length of a case.
const char kEpilogue[] = R"(
  jmp finish
.align 4
exc_table:
  .long exc0, exc1, exc2, exc3, exc4, exc5, exc6, exc7, exc8, exc9, exc10, exc11, exc12, exc13
  .long exc14, exc15, exc16, exc17, exc18, exc19, exc20, exc21, exc22, exc23, exc24, exc25, exc26
  .long exc27, exc28, exc29, exc30, exc31
cont:
  .long 0
.align 8
gdt:
  .quad 0, 0x00CF9A000000FFFF, 0x00CF92000000FFFF, 0x00CFFA000000FFFF, 0x00CFF2000000FFFF
  .quad 0x0000890300000068, 0
  .quad 0x0040920000000FFF      # 0x38: ring-0 data, limit 0xFFF
  .quad 0x0040960000000FFF      # 0x40: expand-down data, limit 0xFFF, big
  .quad 0x00CF12000000FFFF      # 0x48: not present
  .quad 0                       # 0x50
  .quad 0x00CF90000000FFFF      # 0x58: read-only data
  .quad 0x0040F20000000FFF      # 0x60: ring-3 data, limit 0xFFF
  .quad 0x000092000000FFFF      # 0x68: 16-bit data, 64 KB
gdt_end:
gdt_desc:
  .word gdt_end - gdt - 1
  .long gdt
idt_desc:
  .word 256 * 8 - 1
  .long idt
.align 8
idt:
  .fill 256 * 8, 1, 0
)";

// One row of the table. The test reads nothing else about a case, so whatever set-up it needs
// beyond the prologue belongs in its code.
struct SystemCase {
   // Becomes the test's name once punctuation and spaces are replaced, and is printed when the
   // port log differs.
   const char *name;
   // AT&T assembly entered at ring 0 with paging on, flat segments and ESP at 0x90000. To run at
   // ring 3, load EBX with a label and jump to to_ring3, which gives a stack at 0x60000. To go on
   // after an expected exception, store a label in cont first; otherwise the handler goes to
   // finish and the rest of the snippet is not reached.
   const char *code;
   // The complete sequence in the order written, not a set: a fault contributes its vector, then
   // its error code, then CR2 if it is a page fault, and values the snippet reports itself stand
   // before or after these as they happen.
   std::vector<std::pair<uint16_t, uint32_t>> want; // ports 0xE0, 0xE1, 0xE4, 0xE6..0xE9, 0xFF
};

// Pushed by the stub, not by the processor, and distinct from a real error code of 0 such as the
// one #GP often carries. The stub's haserr flag decides which applies: were it set for a vector
// that pushes no code, the saved EIP would be reported instead.
const uint32_t kNoErr = 0xFFFF;
// Written by finish just before halting, so it proves that the case got to its end. A processor
// that halts anywhere else leaves it out and the comparison fails.
const std::pair<uint16_t, uint32_t> kEnd{0xFF, 0xEF};

// Labels such as r3 can recur because each case is assembled into its own image. Page-fault codes
// add 1 for a present page, 2 for a write and 4 for ring 3: a user write to the read-only page
// gives 7, the same write at ring 0 with CR0.WP gives 3. A gate refused by INT n reports vector *
// 8 + 2, here 0x40A for 0x81. In the write-breakpoint case, DR7 0xD00004 enables DR1 for 4-byte
// writes; storing 5 at 0x50002 overlaps the watched range, traps after completing, and leaves
// 0x50000 in the dword at 0x50000.
const SystemCase kCases[] = {
   {"ring 3 cannot load a DPL 0 data segment",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  mov $0x10, %ax
  mov %ax, %ds
)",
    {{0xE0, 13}, {0xE1, 0x10}, kEnd}},
   {"offset beyond the limit",
    R"(
  mov $0x38, %ax
  mov %ax, %ds
  mov 0xFFC, %eax
  out %eax, $0xE6
  mov 0xFFD, %eax
)",
    {{0xE6, 0}, {0xE0, 13}, {0xE1, 0}, kEnd}},
   {"stack beyond its limit at ring 3",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  mov $0x63, %ax
  mov %ax, %ss
  mov $0x2000, %esp
  push %eax
)",
    {{0xE0, 12}, {0xE1, 0}, kEnd}},
   {"expand-down segment: the limit and below fault",
    R"(
  mov $0x40, %ax
  mov %ax, %es
  movl $0x77, 0x2000
  mov %es:0x2000, %eax
  out %eax, $0xE6
  mov %es:0x800, %eax
)",
    {{0xE6, 0x77}, {0xE0, 13}, {0xE1, 0}, kEnd}},
   {"not-present segment",
    R"(
  mov $0x48, %ax
  mov %ax, %ds
)",
    {{0xE0, 11}, {0xE1, 0x48}, kEnd}},
   {"write to a read-only segment",
    R"(
  mov $0x58, %ax
  mov %ax, %ds
  mov 0x100, %eax
  movl $1, 0x100
)",
    {{0xE0, 13}, {0xE1, 0}, kEnd}},
   {"user write to a read-only page",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  mov 0x200010, %eax
  movl $1, 0x200010
)",
    {{0xE0, 14}, {0xE1, 7}, {0xE4, 0x200010}, kEnd}},
   {"supervisor write to a read-only page: only with CR0.WP",
    R"(
  movl $1, 0x200020
  mov $0x11, %eax
  out %eax, $0xE6
  mov %cr0, %eax
  or $0x10000, %eax
  mov %eax, %cr0
  movl $1, 0x200024
)",
    {{0xE6, 0x11}, {0xE0, 14}, {0xE1, 3}, {0xE4, 0x200024}, kEnd}},
   {"user read of a supervisor page",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  mov 0x201000, %eax
)",
    {{0xE0, 14}, {0xE1, 5}, {0xE4, 0x201000}, kEnd}},
   {"user read of a supervisor page by code that read it at ring 0",
    R"(
  xor %eax, %eax
  mov %ax, %fs
  mov %ax, %gs
  call 1f
  call 1f
  call 1f
  mov $r3, %ebx
  jmp to_ring3
r3:
  call 3f
  call 1f
  jmp 2f
  # A page of its own, which no descriptor's accessed bit is written to; the first
  # routine maps it for fetching at ring 3.
.balign 4096
3:
  ret
1:
  mov 0x201000, %eax
  ret
.balign 4096
2:
)",
    {{0xE0, 14}, {0xE1, 5}, {0xE4, 0x201000}, kEnd}},
   {"not-present page, user read",
    R"(
  movl $0, 0x21000 + 0x300 * 4
  mov $r3, %ebx
  jmp to_ring3
r3:
  mov 0x300004, %eax
)",
    {{0xE0, 14}, {0xE1, 4}, {0xE4, 0x300004}, kEnd}},
   {"INT n through a DPL 0 gate from ring 3",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  int $0x81
)",
    {{0xE0, 13}, {0xE1, 0x81 * 8 + 2}, kEnd}},
   {"INT n through a DPL 3 trap gate from ring 3 and back",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  int $0x80
  mov %cs, %ax
  movzwl %ax, %eax
  out %eax, $0xE7
)",
    {{0xE6, 0x1B}, {0xE7, 0x1B}, kEnd}},
   {"call gate to ring 0 with a parameter, far return to ring 3",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  pushl $0x1234
  lcall $0x33, $0
  mov %esp, %eax
  out %eax, $0xE9
)",
    {{0xE6, 0x1234}, {0xE7, 0x1B}, {0xE8, 0x10}, {0xE9, 0x60000}, kEnd}},
   {"divide error has no error code",
    R"(
  xor %ecx, %ecx
  div %ecx
)",
    {{0xE0, 0}, {0xE1, kNoErr}, kEnd}},
   {"a fault while delivering #GP becomes a double fault",
    R"(
  andb $0x7F, idt + 13 * 8 + 5
  mov $0x50, %ax
  mov %ax, %ds
)",
    {{0xE0, 8}, {0xE1, 0}, kEnd}},
   {"SYSENTER to ring 0 and SYSEXIT back",
    R"(
  mov $0x174, %ecx
  mov $0x08, %eax
  xor %edx, %edx
  wrmsr
  mov $0x175, %ecx
  mov $0x90000, %eax
  wrmsr
  mov $0x176, %ecx
  mov $se_target, %eax
  wrmsr
  mov $r3, %ebx
  jmp to_ring3
se_target:
  mov %cs, %ax
  movzwl %ax, %eax
  out %eax, $0xE6
  sysexit
r3:
  mov %esp, %ecx
  mov $back, %edx
  sysenter
back:
  mov %cs, %ax
  movzwl %ax, %eax
  out %eax, $0xE7
  mov %ss, %ax
  movzwl %ax, %eax
  out %eax, $0xE8
)",
    {{0xE6, 0x08}, {0xE7, 0x1B}, {0xE8, 0x23}, kEnd}},
   {"CPUID: the vendor and signature of a family 6 part, CMOV, no local APIC, no PAE",
    R"(
  xor %eax, %eax
  cpuid
  mov %ebx, %eax
  out %eax, $0xE8
  mov %edx, %eax
  out %eax, $0xE8
  mov %ecx, %eax
  out %eax, $0xE8
  mov $1, %eax
  cpuid
  out %eax, $0xE6
  mov %edx, %eax
  and $0x8240, %eax
  out %eax, $0xE7
)",
    {{0xE8, 0x756E6547},
     {0xE8, 0x49656E69},
     {0xE8, 0x6C65746E},
     {0xE6, 0x619},
     {0xE7, 0x8000},
     kEnd}},
   {"ENTER with a 32-bit operand over a 16-bit stack keeps the upper half of ESP in the frame",
    R"(
  mov $0x68, %ax
  mov %ax, %ss
  mov $0x10000, %esp
  mov $0x1FFEC, %ebp
  .byte 0xC8, 8, 0, 36          # enter $8, $36: nesting level 4
  mov %ebp, %eax
  out %eax, $0xE6
  mov %esp, %eax
  out %eax, $0xE7
  mov %ss:0xFFEC, %eax
  out %eax, $0xE8
  mov %ss:0xFFFC, %eax
  out %eax, $0xE8
  mov $0x10, %ax
  mov %ax, %ss
  mov $0x90000, %esp
)",
    {{0xE6, 0x1FFFC}, {0xE7, 0x1FFE4}, {0xE8, 0x1FFFC}, {0xE8, 0x1FFEC}, kEnd}},
   {"task gate into a 16-bit TSS: upper halves of the registers and EFLAGS are ones; IRET returns",
    R"(
  movl $0x20000, 0x3001C        # CR3 of the outgoing task, loaded again on the way back
  movl $0x1000002B, gdt + 0x50  # 0x50: 16-bit TSS at 0x31000
  movl $0x00008103, gdt + 0x54
  movl $0x00500000, idt + 0x83 * 8
  movl $0x0000E500, idt + 0x83 * 8 + 4
  movw $task16, 0x3100E
  movw $0x0002, 0x31010
  movw $0x1111, 0x31012
  movw $0x4444, 0x31018
  movw $0x8000, 0x3101A
  movw $0x10, 0x31022
  movw $0x08, 0x31024
  movw $0x68, 0x31026
  movw $0x10, 0x31028
  movw $0, 0x3102A
  mov $0x5A5A0001, %eax
  mov $0x5A5A0004, %ebx
  int $0x83
  out %eax, $0xE6
  mov %ebx, %eax
  out %eax, $0xE7
  jmp finish
task16:
  out %eax, $0xE6
  mov %ebx, %eax
  out %eax, $0xE7
  mov %esp, %eax
  out %eax, $0xE8
  pushfl
  pop %eax
  out %eax, $0xE9
  iret
)",
    {{0xE6, 0xFFFF1111},
     {0xE7, 0xFFFF4444},
     {0xE8, 0xFFFF8000},
     {0xE9, 0x003C4002},
     {0xE6, 0x5A5A0001},
     {0xE7, 0x5A5A0004},
     kEnd}},
   {"x87 register forms leave the instruction pointer, opcode and tags that FNSTENV shows",
    R"(
  fninit
  fld1
  fldz
fadd_at:
  fadd %st(1), %st
  fnstenv 0x50000
  mov 0x50008, %eax
  and $0xFFFF, %eax
  out %eax, $0xE6
  mov 0x5000C, %eax
  sub $fadd_at, %eax
  out %eax, $0xE7
  mov 0x50010, %eax
  out %eax, $0xE8
  fninit
)",
    {{0xE6, 0x0FFF}, {0xE7, 0}, {0xE8, 0x00C10008}, kEnd}},
   {"RDMSR of an unknown register",
    R"(
  mov $0x1234, %ecx
  rdmsr
)",
    {{0xE0, 13}, {0xE1, 0}, kEnd}},
   {"TSC and SYSENTER MSRs read back",
    R"(
  mov $0x10, %ecx
  mov $0x1000, %eax
  xor %edx, %edx
  wrmsr
  rdtsc
  sub $0x1000, %eax
  cmp $100, %eax
  setb %al
  movzbl %al, %eax
  out %eax, $0xE6
  mov $0x175, %ecx
  mov $0xABCD, %eax
  wrmsr
  xor %eax, %eax
  rdmsr
  out %eax, $0xE7
)",
    {{0xE6, 1}, {0xE7, 0xABCD}, kEnd}},
   {"code written ahead of execution runs in its new form",
    R"(
  mov $2, %ecx
again:
  mov $0x11, %al
patch:
  mov $0x22, %al
  movzbl %al, %eax
  out %eax, $0xE6
  movb $0x33, patch + 1
  loop again
)",
    {{0xE6, 0x22}, {0xE6, 0x33}, kEnd}},
   {"LSL, LAR and VERW",
    R"(
  mov $0x38, %ecx
  lsl %ecx, %eax
  out %eax, $0xE6
  lar %ecx, %eax
  out %eax, $0xE7
  mov $0x58, %ecx
  verw %cx
  setz %al
  movzbl %al, %eax
  out %eax, $0xE8
)",
    {{0xE6, 0xFFF}, {0xE7, 0x409200}, {0xE8, 0}, kEnd}},
   {"x87 instruction with CR0.TS set raises #NM",
    R"(
  mov %cr0, %eax
  or $8, %eax
  mov %eax, %cr0
  fninit
)",
    {{0xE0, 7}, {0xE1, kNoErr}, kEnd}},
   {"FXSAVE to a misaligned address raises #GP",
    R"(
  fxsave 0x50008
)",
    {{0xE0, 13}, {0xE1, 0}, kEnd}},
   {"FXSAVE stores the control word loaded by FLDCW",
    R"(
  fninit
  movw $0x37A, 0x50000
  fldcw 0x50000
  fxsave 0x50100
  movzwl 0x50100, %eax
  out %eax, $0xE6
)",
    {{0xE6, 0x37A}, kEnd}},
   {"WAIT with an unmasked x87 error and CR0.NE raises #MF",
    R"(
  mov %cr0, %eax
  or $0x20, %eax
  mov %eax, %cr0
  fninit
  movw $0x37B, 0x50000
  fldcw 0x50000
  fld1
  fldz
  fdivrp
  mov $0x11, %eax
  out %eax, $0xE6
  fwait
)",
    {{0xE6, 0x11}, {0xE0, 16}, {0xE1, kNoErr}, kEnd}},
   {"TF set by POPF traps after the following instruction",
    R"(
  mov $0x11, %eax
  pushf
  orl $0x100, (%esp)
  popf
  out %eax, $0xE6
  out %eax, $0xE7
)",
    {{0xE6, 0x11}, {0xE0, 1}, {0xE1, kNoErr}, kEnd}},
   {"POP SS steps ESP by the stack size in force before the load",
    R"(
  pushl $0x68
  pop %ss
  mov %esp, %eax
  mov $0x10, %bx
  mov %bx, %ss
  out %eax, $0xE6
)",
    {{0xE6, 0x90000}, kEnd}},
   {"virtual-8086 INT n with IOPL 3 goes through the IDT to ring 0 and back",
    R"(
  pushl $0
  pushl $0
  pushl $0
  pushl $0
  pushl $0
  pushl $0x6000
  pushl $0x23002
  pushl $0
  pushl $v86
  iret
.code16
v86:
  int $0x80
  hlt
.code32
)",
    {{0xE6, 0}, {0xE0, 13}, {0xE1, 0}, kEnd}},
   {"instruction breakpoint faults before the instruction",
    R"(
  movl $after_bp, cont
  mov $bp_target, %eax
  mov %eax, %dr0
  mov $0x1, %eax
  mov %eax, %dr7
  mov $0x11, %eax
  out %eax, $0xE6
bp_target:
  out %eax, $0xE6
after_bp:
  xor %eax, %eax
  mov %eax, %dr7
  mov %dr6, %eax
  and $0xF, %eax
  out %eax, $0xE7
)",
    {{0xE6, 0x11}, {0xE0, 1}, {0xE1, kNoErr}, {0xE7, 1}, kEnd}},
   {"data write breakpoint traps after the writing instruction",
    R"(
  movl $after_bp, cont
  movl $0, 0x50000
  mov $0x50000, %eax
  mov %eax, %dr1
  mov $0xD00004, %eax
  mov %eax, %dr7
  mov 0x50000, %eax
  out %eax, $0xE6
  movl $5, 0x50002
  out %eax, $0xE6
after_bp:
  xor %eax, %eax
  mov %eax, %dr7
  mov %dr6, %eax
  and $0xF, %eax
  out %eax, $0xE7
  mov 0x50000, %eax
  out %eax, $0xE8
)",
    {{0xE6, 0}, {0xE0, 1}, {0xE1, kNoErr}, {0xE7, 2}, {0xE8, 0x50000}, kEnd}},
   // Pages 0x300 and 0x301 are remapped behind the TLB's back after 64 pages, page 0x301
   // twice (INVLPG) and page 0x300 as a global page have been translated: a CR3 load keeps
   // only the global translation, and turning PGE off drops that one too.
   {"CR3 loads keep global pages only, and clearing PGE drops them",
    R"(
  mov %cr4, %eax
  or $0x80, %eax
  mov %eax, %cr4
  mov $0x340000, %esi
1:
  mov (%esi), %eax
  add $0x1000, %esi
  cmp $0x380000, %esi
  jne 1b
  movl $0x300103, 0x21000 + 0x300 * 4
  movl $0x11, 0x300000
  movl $0x22, 0x302000
  movl $0x33, 0x301000
  movl $0x44, 0x303000
  mov 0x300000, %eax
  mov 0x301000, %eax
  invlpg 0x301000
  mov 0x301000, %eax
  movl $0x302103, 0x21000 + 0x300 * 4
  movl $0x303003, 0x21000 + 0x301 * 4
  mov %cr3, %eax
  mov %eax, %cr3
  mov 0x300000, %eax
  out %eax, $0xE6
  mov 0x301000, %eax
  out %eax, $0xE7
  mov %cr4, %eax
  and $~0x80, %eax
  mov %eax, %cr4
  mov 0x300000, %eax
  out %eax, $0xE8
)",
    {{0xE6, 0x11}, {0xE7, 0x44}, {0xE8, 0x22}, kEnd}},
   // The same for code: routines in pages 0x310 (global) and 0x311, called a few times,
   // are remapped behind the TLB's back to routines that return other values. A CR3 load
   // makes only the global one's old code run on, INVLPG drops a translation of code, and
   // turning PGE off drops the global one too.
   {"code runs from new mappings after a CR3 load, INVLPG and clearing PGE",
    R"(
  mov %cr4, %eax
  or $0x80, %eax
  mov %eax, %cr4
  movl $0x310103, 0x21000 + 0x310 * 4
  movl $0x11B8, 0x310000
  movl $0x33B8, 0x311000
  movl $0x22B8, 0x312000
  movl $0x44B8, 0x313000
  movl $0xC300, 0x310004
  movl $0xC300, 0x311004
  movl $0xC300, 0x312004
  movl $0xC300, 0x313004
  mov $5, %ecx
1:
  call 0x310000
  call 0x311000
  loop 1b
  movl $0x312103, 0x21000 + 0x310 * 4
  movl $0x313003, 0x21000 + 0x311 * 4
  mov %cr3, %eax
  mov %eax, %cr3
  call 0x310000
  out %eax, $0xE6
  call 0x311000
  out %eax, $0xE7
  movl $0x310003, 0x21000 + 0x311 * 4
  invlpg 0x311000
  call 0x311000
  out %eax, $0xE9
  mov %cr4, %eax
  and $~0x80, %eax
  mov %eax, %cr4
  call 0x310000
  out %eax, $0xE8
)",
    {{0xE6, 0x11}, {0xE7, 0x44}, {0xE9, 0x11}, {0xE8, 0x22}, kEnd}},
   {"invalid opcode",
    R"(
  ud2
)",
    {{0xE0, 6}, {0xE1, kNoErr}, kEnd}},
   {"privileged instruction at ring 3",
    R"(
  mov $r3, %ebx
  jmp to_ring3
r3:
  mov %cr0, %eax
)",
    {{0xE0, 13}, {0xE1, 0}, kEnd}},
};

// Needs no members, because each case builds a machine of its own in the test body and no
// processor or memory state carries over from one case to the next.
class CpuSystem : public ::testing::TestWithParam<SystemCase> {};

// Assembles prologue, snippet and epilogue as one image, starts it in real mode as a boot sector
// would be, runs until HLT and compares the filtered port log with the row.
TEST_P(CpuSystem, Case)
{
   // A host without the assembler reports the cases as skipped, not failed, since no image can be
   // built there.
   if (!CpuImageToolsPresent())
      GTEST_SKIP() << "GNU assembler not installed";
   const SystemCase &sc = GetParam();
   // Joining the three texts before assembly lets a snippet use the harness's labels and the
   // prologue refer to tables that come after it. The origin 0x7C00 must match the load address
   // and EIP below, because the code holds absolute addresses.
   CpuImage img = CpuAssemble(std::string(kPrologue) + sc.code + kEpilogue, 0x7C00);
   // Stops here on an assembly error, as there would be no usable image to run; comparing with an
   // empty string prints the assembler's message.
   ASSERT_EQ(img.error, "");
   // 8 MB backs the whole 4 MB identity map. The default of 1 MB would leave no RAM behind pages
   // such as 0x200 and 0x300, which the paging cases use. The constructor also picks the execution
   // path from the environment, so the same table covers each path.
   CpuTestMachine m(8u << 20);
   m.Poke(0x7C00, img.bytes.data(), (uint32_t)img.bytes.size());
   CpuState s = m.State();
   // Selector and base are separate fields of the state record, so both are cleared: with base 0,
   // EIP 0x7C00 is also the linear address of the image's first byte.
   s.seg[CPU_CS].sel = 0;
   s.seg[CPU_CS].base = 0;
   s.eip = 0x7C00;
   Cpu_SetState(m.cpu.get(), &s);
   // The budget ends a case that loops. The prologue takes a few thousand instructions of it, 3 *
   // 1024 = 3072 in the page-table loop alone. A wrong exit does not stop the test, so the log
   // comparison below still shows how far the case got.
   EXPECT_EQ(Cpu_Run(m.cpu.get(), 100000), CPU_EXIT_HLT);
   std::vector<std::pair<uint16_t, uint32_t>> got;
   // Keeps the report ports and drops other writes, 0xE5 for example, without a failure. A case
   // that reports on a new port needs it added here, or its expected value will never appear.
   for (auto &o : m.outs)
      if (o.first == 0xE0 || o.first == 0xE1 || o.first == 0xE4 ||
          (o.first >= 0xE6 && o.first <= 0xE9) || o.first == 0xFF)
         got.push_back(o);
   // Compares length, order and values, so an extra report or a repeated fault fails as surely as
   // a missing one.
   EXPECT_EQ(got, sc.want) << sc.name;
}

// Registers one test per row, named by this function. GoogleTest needs the names to be unique, so
// two rows must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Cases, CpuSystem, ::testing::ValuesIn(kCases), [](const auto &info) {
   std::string n;
   // Maps each character that is not a letter or digit to an underscore: "LSL, LAR and VERW"
   // becomes "LSL__LAR_and_VERW". The cast matters because isalnum is undefined for negative
   // values, which a plain char can hold.
   for (const char *p = info.param.name; *p; p++)
      n += isalnum((unsigned char)*p) ? *p : '_';
   return n;
});

} // namespace
