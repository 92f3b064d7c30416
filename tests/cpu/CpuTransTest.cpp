// The translated path against the other two: the same guest code, stopped by every budget
// from one instruction to the end, must leave the same registers, memory and count on
// every path, whatever ends a block early (a fault, a store into its own code, a far jump
// to a code segment of the other size, an interrupt after STI, an x87 exception, stack
// fault or #NM, where the x87 short path declines), for the forms done in host code and
// those that take their handler (a 16-bit stack, an access across a page, a segment
// limit, a segment no longer flat). Also a code area that
// fills and starts over, and what the area must be.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/cpu/CpuImage.h"
#include "tests/cpu/CpuTestEnv.h"

namespace {

const uint32_t kGdt = 0x500, kIdt = 0x600, kPageDir = 0x10000, kPageTable = 0x11000;
const uint32_t kCode = 0x1000, kFaultHandler = 0x3000, kIrqHandler = 0x3100;

struct TransCase {
   const char *name;
   const char *source; // at kCode, after which the run ends with HLT
   bool paging;        // identity map of the first 4 MB only
   bool irq;           // an interrupt is pending from the start (vector 0x20)
};

const TransCase kCases[] = {
   {"loop with stores", R"(
  mov $0x8000, %esi
  mov $12, %ecx
1:
  add %ecx, %eax
  xor %eax, %ebx
  lea 3(%eax,%ebx,2), %edi
  sub %edi, %edx
  rol $3, %ebx
  mov %eax, (%esi)
  add $4, %esi
  cmp $0x8010, %esi
  adc $0, %ebp
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"conditions after each kind of operation", R"(
  mov $30, %ecx
  mov $0x7ffffff0, %eax
  mov $20, %ebx
1:
  add $0x1000001, %eax
  jo 2f
  inc %esi
  add $0x1000001, %esi
  jno 2f
  test %esi, %eax
  js 2f
  inc %edx
2:
  cmp %ecx, %ebx
  jb 3f
  inc %edx
3:
  sub $7, %ebx
  jle 4f
  add $1, %edi
4:
  or %ecx, %ebp
  jp 5f
  xor %ecx, %ebp
5:
  rol $5, %ebp
  js 6f
  inc %edi
6:
  ror $1, %ebp
  jc 7f
  dec %edi
7:
  inc %esi
  jg 8f
  dec %edx
8:
  dec %eax
  jae 9f
  inc %ebp
9:
  cmp %ebx, %ecx
  dec %edi
  adc $0, %esi
  add %ecx, %ebx
  inc %edi
  jc 11f
  or %ebx, %edi
  inc %edi
  sbb %edx, %ebp
11:
  shl $3, %edx
  jc 12f
  or $0x80000000, %edi
  and $0xBFFFFFFF, %edi
  shr $1, %edi
  jo 12f
  sar $2, %ebp
  adc $0, %esi
12:
  and %eax, %edx
  jz 10f
  rol $1, %edx
  adc %ecx, %edx
10:
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"memory operands", R"(
  mov $0x8000, %esi
  movl $0x80F17F83, (%esi)
  movl $0x12345678, 0xFFE(%esi)
  mov $6, %ecx
1:
  movzbl (%esi,%ecx,1), %eax
  movsbl 1(%esi), %edx
  movzwl 2(%esi), %ebx
  movswl (%esi), %edi
  movb 3(%esi), %ah
  mov %eax, 0x40(%esi,%ecx,4)
  movb %ah, 8(%esi,%ecx,2)
  movb %dl, 9(%esi)
  add 4(%esi,%ecx,4), %edx
  sub (%esi), %ebx
  cmp %eax, (%esi)
  ja 2f
  cmpl $0x1000, 8(%esi)
  jb 2f
  inc %ebp
2:
  test %edx, 4(%esi)
  jz 3f
  testl $0x80, (%esi)
  jnz 3f
  inc %ebp
3:
  push %edx
  push 0xFFE(%esi)
  mov 0xFFE(%esi), %edi
  pop %eax
  pop %ebx
  mov %ebx, 0x20(%esi,%ecx,4)
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"store into its own block", R"(
  mov $3, %ecx
1:
  movb $0x40, 2f
  inc %ebx
2:
  nop
  movb $0x90, 2b
  mov $0x90904340, %edx
  mov %edx, 3f
3:
  nop
  nop
  nop
  nop
  mov $0x90909090, %edx
  mov %edx, 3b
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"read-modify-write, 16-bit and 8-bit memory forms, some across a page", R"(
  mov $0x8000, %esi
  movl $0x7FFFFFFF, (%esi)
  movl $0x80, 4(%esi)
  mov $5, %ecx
1:
  addl %ecx, (%esi)
  jo 2f
  inc %edi
2:
  stc
  incl 4(%esi)
  adc $0, %edi
  decb 4(%esi)
  adc $0, %edi
  notl 8(%esi)
  negl 12(%esi)
  negb 13(%esi)
  xorb %cl, 14(%esi)
  orl $0x100, 16(%esi)
  subl $3, 20(%esi,%ecx,4)
  andb $0xF0, 15(%esi)
  adc $0, %edi
  incl 0xFFE(%esi)
  adc $0, %edi
  addl %eax, 0xFFD(%esi)
  movw %cx, 0xFFF(%esi)
  movw %cx, 40(%esi)
  movw 2(%esi), %bx
  movw $0x1234, 42(%esi)
  movb $0x56, 44(%esi,%ecx,1)
  movl $0x789, 48(%esi)
  mov 0x8000, %eax
  mov %eax, 0x8060
  movb 0x8001, %al
  movb %al, 0x8064
  movw 0x8002, %ax
  movw %ax, 0x8066
  xorb (%esi), %dl
  pushl 4(%esi,%ecx,4)
  pushl (%esp)
  pushl 0xFFE(%esi)
  pop %eax
  pop %edx
  pop %eax
  sbb 4(%esi), %ebp
  cmovae 12(%esi), %ebx
  adc 8(%esi,%ecx,4), %edx
  cmovc 0xFFE(%esi), %edi
  cmp %edx, %ebp
  cmovg 16(%esi), %eax
  cmpb %dl, 1(%esi)
  ja 3f
  cmpb $7, 2(%esi)
  adc $0, %ebp
  testb $0x80, 3(%esi)
  jz 3f
  testb %dl, 4(%esi)
  adc $0, %ebp
3:
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"register forms", R"(
  mov $0x12345678, %eax
  mov $0x9ABCDEF1, %ebx
  mov $7, %ecx
1:
  imul %ebx, %eax
  jc 2f
  inc %edi
2:
  imul $0x10001, %ecx, %edx
  imul $-3, %eax, %ebp
  movzbl %bh, %esi
  movsbl %al, %edx
  movzwl %bx, %ebp
  movswl %ax, %edi
  not %esi
  neg %edx
  adc %ecx, %esi
  sbb %eax, %ebp
  sbb $5, %edx
  shr $3, %bx
  sar $9, %ax
  shl $5, %dx
  jo 3f
  shl $17, %si
  shr $16, %bp
3:
  add $0x7F, %al
  cmp $0x40, %al
  xorb %ah, %bl
  subb %cl, %dh
  testb %al, %bh
  test $0x81, %al
  orb $3, %dh
  movb %bl, %ah
  movb $9, %dl
  .byte 0xC7, 0xC7
  .long 0x55
  adc $0, %ebx
  shl %cl, %eax
  adc $0, %edi
  setc %bl
  cmp %ecx, %edx
  setb %dh
  cmovae %ecx, %esi
  cmovl %ebp, %edx
  test %eax, %eax
  setnz %ah
  setp %bh
  shrw %cl, %bx
  sar %cl, %esi
  jo 4f
  pause
4:
  dec %ecx
  jnz 1b
  stc
  shl %cl, %eax
  adc $0, %edi
  hlt
)",
    false, false},
   {"calls, jumps and returns", R"(
  mov $4, %ecx
1:
  call 2f
  add %eax, %ebx
  dec %ecx
  jnz 1b
  jmp 3f
2:
  inc %eax
  ret
3:
  call 4f
  mov $0x1F00, %esp
  call 5f
  hlt
4:
  ret $8
5:
  add $2, %eax
  ret
)",
    false, false},
   {"calls and returns on a 16-bit stack", R"(
  mov $0x20, %ax
  mov %ax, %ss
  mov $0x10000, %esp
  mov $3, %ecx
1:
  call 2f
  dec %ecx
  jnz 1b
  hlt
2:
  push %ecx
  pop %edx
  add %edx, %eax
  ret
)",
    false, false},
   // The return below alternates between two call sites, and an indirect call goes to a
   // third: the ones its chain slot does not hold come from the jump cache, which must let
   // go of a target whose code was rewritten.
   {"returns to several call sites, one of them rewritten", R"(
  mov $6, %edx
1:
  call 5f
2:
  add $1, %ebx
  call 5f
  add %eax, %ebp
  mov $7f, %esi
  call *%esi
  dec %edx
  jnz 1b
  cmpb $5, 2b+2
  je 4f
  movb $5, 2b+2
  mov $3, %edx
  jmp 1b
4:
  hlt
5:
  inc %eax
  ret
7:
  add $3, %edi
  ret
)",
    false, false},
   // The same with the call sites in a page of their own that is then mapped to a copy
   // of it whose code differs.
   {"returns into a page mapped elsewhere", R"(
  mov $6, %edx
1:
  call 0x2000
  dec %edx
  jnz 1b
  cmpb $5, 9f + 0x3002
  je 4f
  mov $0x2000, %esi
  mov $0x5000, %edi
  mov $16, %ecx
  rep movsl
  movb $5, 9f + 0x3002
  movl $0x5003, 0x11008
  invlpg 0x2000
  mov $3, %edx
  jmp 1b
4:
  hlt
5:
  inc %eax
  ret
.org 0x1000
  call 5b
9:
  add $1, %ebx
  call 5b
  add %eax, %ebp
  ret
)",
    true, false},
   // More successors than a block has chain slots for: the last ones leave the code.
   {"a block with ten successors", R"(
  mov $10, %ecx
1:
  cmp $1, %ecx
  je 11f
  cmp $2, %ecx
  je 12f
  cmp $3, %ecx
  je 13f
  cmp $4, %ecx
  je 14f
  cmp $5, %ecx
  je 15f
  cmp $6, %ecx
  je 16f
  cmp $7, %ecx
  je 17f
  cmp $8, %ecx
  je 18f
  cmp $9, %ecx
  je 19f
  jmp 20f
11:
  add $3, %eax
  jmp 2f
12:
  add $6, %eax
  jmp 2f
13:
  add $9, %eax
  jmp 2f
14:
  add $12, %eax
  jmp 2f
15:
  add $15, %eax
  jmp 2f
16:
  add $18, %eax
  jmp 2f
17:
  add $21, %eax
  jmp 2f
18:
  add $24, %eax
  jmp 2f
19:
  add $27, %eax
  jmp 2f
20:
  add %ecx, %ebx
2:
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"store into its own block by read-modify-write", R"(
  mov $3, %ecx
1:
  incb 3f+2
  inc %ebx
3:
  add $1, %eax
  notb 4f+1
4:
  mov $0x12, %dl
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"page fault in a read-modify-write", R"(
  mov $0x3FFFFE, %esi
  mov $1, %eax
  add %eax, %ebx
  incl -2(%esi)
  sub $5, %eax
  addl %eax, (%esi)
  inc %edx
  hlt
)",
    true, false},
   {"page fault in a read-modify-write across a page", R"(
  mov $0x3FFFF2, %esi
  mov $10, %ecx
1:
  incl (%esi)
  addl %ecx, 1(%esi)
  add $3, %esi
  dec %ecx
  jnz 1b
  hlt
)",
    true, false},
   {"page fault in a return", R"(
  mov $7, %eax
  sub $9, %eax
  mov $0x3FFFFE, %esp
  ret
)",
    true, false},
   {"page fault in the middle", R"(
  mov $1, %eax
  add %eax, %ebx
  push %ebx
  mov 0x400000, %ecx
  inc %edx
  hlt
)",
    true, false},
   {"conditions whose flags an earlier block set", R"(
  mov $40, %ecx
1:
  sub $3, %eax
  jmp 2f
2:
  jb 3f
  inc %ebx
3:
  rol $7, %eax
  jmp 4f
4:
  jc 5f
  inc %edx
5:
  cmp %ecx, %eax
  jmp 6f
6:
  jg 7f
  add $1, %esi
7:
  add $0x7ffffffd, %edi
  jmp 9f
9:
  jo 10f
  sbb $2, %edi
10:
  test %ecx, %eax
  jmp 11f
11:
  jp 12f
  movzbl %ah, %ebp
  movswl %cx, %edx
12:
  dec %ecx
  jmp 8f
8:
  jnz 1b
  hlt
)",
    false, false},
   {"flags of an operation before a load that faults", R"(
  mov $0x7fffffff, %eax
  add $1, %eax
  mov 0x400000, %ecx
  sub %eax, %eax
  hlt
)",
    true, false},
   {"blocks at a page end and an instruction across it", R"(
  movl $0, 0x11008
  invlpg 0x2000
  mov $5, %ecx
  jmp 1f
  .org 0xff4
1:
  add %ecx, %eax
  inc %ebx
  xor %eax, %edx
  dec %ecx
  jnz 1b
  nop
  nop
  mov $0x12345678, %esi
  hlt
)",
    true, false},
   // A routine whose first instruction runs on into the next page, called over and over
   // while that page's byte of it is rewritten, then while the page is mapped to a copy
   // whose byte differs, and last while it is not present: the fetch faults there.
   {"an instruction across a page end whose second page changes", R"(
  mov $6, %edx
1:
  call 0x1ffc
  add %eax, %ebx
  dec %edx
  jnz 1b
  inc %esi
  cmp $1, %esi
  jne 2f
  movb $0x55, 0x2000
  mov $4, %edx
  jmp 1b
2:
  cmp $2, %esi
  jne 3f
  mov $0x2000, %esi
  mov $0x5000, %edi
  mov $4, %ecx
  rep movsl
  movb $0x66, 0x5000
  movl $0x5003, 0x11008
  invlpg 0x2000
  mov $2, %esi
  mov $4, %edx
  jmp 1b
3:
  movl $0, 0x11008
  invlpg 0x2000
  mov $2, %edx
  jmp 1b
.org 0xffc
  mov $0x11223344, %eax
  ret
)",
    true, false},
   {"accesses across a page end in a loop", R"(
  mov $12, %ecx
  mov $0x8ffe, %esi
1:
  add %ecx, %eax
  mov %eax, (%esi)
  add %eax, %ebx
  mov (%esi), %edx
  add %edx, %edi
  xor %ebx, %eax
  push %edx
  pop %ebp
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"carries, conditional moves and sets", R"(
  mov $20, %ecx
  mov $0xfffffff0, %eax
  mov $3, %ebx
1:
  add $5, %eax
  adc %ebx, %edx
  sbb $1, %esi
  cmovc %ecx, %edi
  cmp %ecx, %ebx
  cmovl %eax, %ebp
  setg %bl
  sbb %eax, %ebx
  rol $1, %edx
  adc $0, %ebp
  setc %bh
  inc %esi
  cmovnz %esi, %eax
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"flags overwritten after rotates, and kept by INC and DEC", R"(
  mov $9, %ecx
  mov $0x9e3779b9, %eax
1:
  add %ecx, %eax
  sub %eax, %ebx
  rol $3, %ebx
  dec %ecx
  adc $0, %edx
  cmp $5, %ecx
  ror $1, %eax
  mov %eax, %esi
  rol $7, %esi
  inc %edi
  sbb %esi, %ebp
  sub %eax, %edx
  dec %esi
  adc %ecx, %ebx
  test %ecx, %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"shifts by CL, zero among the counts", R"(
  mov $3, %esi
1:
  mov $5, %ebx
  mov %esi, %ecx
  dec %ecx
  shl %cl, %ebx
  add %ebx, %edx
  sar %cl, %edx
  add %edx, %eax
  dec %esi
  jnz 1b
  hlt
)",
    false, false},
   {"a data segment's limit", R"(
  mov $0x28, %ax
  mov %ax, %es
  mov $0x8fe8, %esi
  mov $6, %ecx
1:
  mov %ecx, %es:(%esi)
  mov %es:(%esi), %eax
  add %eax, %ebx
  add $4, %esi
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"a write through a read-only segment", R"(
  mov $0x30, %ax
  mov %ax, %fs
  mov $3, %ecx
1:
  mov %fs:0x100(,%ecx,4), %eax
  add %eax, %ebx
  dec %ecx
  jnz 1b
  mov %ebx, 0x104
  mov %ebx, %fs:0x100
  hlt
)",
    false, false},
   {"conditions after 8-bit memory operations", R"(
  mov $0x8000, %esi
  movl $0x807F01FF, (%esi)
  movl $0x0280FE7F, 4(%esi)
  mov $6, %ecx
1:
  cmpb $0x80, (%esi)
  jl 2f
  inc %eax
2:
  cmpb $0x7F, 1(%esi)
  jg 3f
  inc %ebx
3:
  testb $0x81, 2(%esi)
  js 4f
  inc %edx
4:
  cmpb %cl, 3(%esi)
  jbe 5f
  inc %edi
5:
  addb %cl, (%esi)
  jo 6f
  inc %ebp
6:
  subb 1(%esi), %bl
  jc 7f
  add $3, %ebp
7:
  andb $0x3, 2(%esi)
  jnz 8f
  add $5, %edx
8:
  orb %bl, 3(%esi)
  jle 9f
  add $7, %edi
9:
  inc %esi
  dec %ecx
  jnz 1b
  hlt
)",
    false, false},
   {"a trap flag set by the last instruction of a block chained to the next", R"(
  mov $6, %ecx
  jmp 2f
.org 0xFEE
2:
  pushf
  pop %eax
  cmp $1, %ecx
  sete %dl
  movzbl %dl, %edx
  shl $8, %edx
  or %edx, %eax
  push %eax
  popf
  inc %ebx
  inc %edi
  add %ebx, %edi
  dec %ecx
  jnz 2b
  hlt
)",
    false, false},
   {"segments that stop being flat under translated code", R"(
  mov $0x8000, %esi
  mov $2, %edx
2:
  mov $4, %ecx
1:
  mov %ecx, (%esi)
  add (%esi), %ebx
  push %ecx
  pop %eax
  add %eax, %ebp
  add $4, %esi
  dec %ecx
  jnz 1b
  mov $0x38, %ax
  mov %ax, %ds
  mov $0x20, %ax
  mov %ax, %ss
  dec %edx
  jnz 2b
  hlt
)",
    false, false},
   {"a block chained to one made for other flat segments", R"(
  mov $0x8000, %esi
  movl $0x11111111, 0x8000
  movl $0x22222222, 0x8100
  mov $0x10, %bx
  mov $2, %edi
  mov $0x38, %ax
  mov %ax, %ds
  jmp 3f
4:
  mov $0x38, %bx
  mov %bx, %ds
  nop
  jmp 3f
3:
  mov $3, %ecx
  mov %bx, %ds
2:
  add (%esi), %edx
  rol $1, %edx
  dec %ecx
  jnz 2b
  dec %edi
  jnz 4b
  hlt
)",
    false, false},
   {"transfers beyond a code segment's limit", R"(
  ljmp $0x40, $1f
1:
  mov $3, %ecx
2:
  dec %ecx
  jnz 2b
  cmp $0, %ecx
  je 0x2800
  hlt
)",
    false, false},
   {"far jump to a 16-bit segment", R"(
  mov $7, %eax
  ljmp $0x18, $1f
.code16
1:
  mov $0x1234, %ax
  add %ax, %bx
  inc %cx
  hlt
.code32
)",
    false, false},
   {"x87 register stack", R"(
  fninit
  fldz
  fld1
  mov $5, %ecx
1:
  add %ecx, %eax
  add %eax, %ebx
  fadd %st(0), %st(1)
  add %eax, %edx
  add %ebx, %esi
  fld %st(1)
  fmul %st(0), %st(0)
  fxch %st(2)
  fdivr %st(2), %st(0)
  fsubp %st(0), %st(1)
  fld1
  fchs
  fucom %st(1)
  fabs
  fcomp %st(1)
  fst %st(2)
  faddp %st(0), %st(1)
  dec %ecx
  jnz 1b
  fnstsw %ax
  fldz
  fdivr %st(1), %st(0)
  fld1
  fadd %st(1), %st(0)
  fnstsw %ax
  hlt
)",
    false, false},
   {"x87 rounding and precision from the control word", R"(
  fninit
  movw $0x0E7F, 0x8000
  fldcw 0x8000
  fld1
  fld1
  fadd %st(0), %st(0)
  fld %st(0)
  fdiv %st(2), %st(0)
  fdivr %st(0), %st(1)
  fmul %st(1), %st(0)
  fnstsw %ax
  movw $0x027F, 0x8000
  fldcw 0x8000
  fdivr %st(2), %st(0)
  fsub %st(1), %st(0)
  fnstsw %ax
  hlt
)",
    false, false},
   {"x87 stack overflow and underflow", R"(
  fninit
  mov $9, %ecx
1:
  fld1
  dec %ecx
  jnz 1b
  fadd %st(0), %st(1)
  fnstsw %ax
  fnclex
  ffree %st(3)
  fadd %st(3), %st(0)
  fld %st(3)
  fxch %st(3)
  fstp %st(0)
  fnstsw %ax
  hlt
)",
    false, false},
   {"x87 unmasked exception", R"(
  fninit
  movw $0x037B, 0x8000
  fldcw 0x8000
  fld1
  fldz
  fdivr %st(1), %st(0)
  fadd %st(1), %st(0)
  fnstsw %ax
  fnclex
  fld %st(1)
  fadd %st(0), %st(0)
  mov %cr0, %ebx
  or $0x20, %ebx
  mov %ebx, %cr0
  fldz
  fdivr %st(1), %st(0)
  fmul %st(1), %st(0)
  inc %edx
  hlt
)",
    false, false},
   {"x87 with CR0.TS set", R"(
  fninit
  fld1
  fld %st(0)
  mov %cr0, %ebx
  or $8, %ebx
  mov %ebx, %cr0
  fadd %st(1), %st(0)
  inc %edx
  hlt
)",
    false, false},
   {"interrupt after sti", R"(
  mov $2, %ecx
  sti
  inc %eax
  inc %eax
  dec %ecx
  hlt
)",
    false, true},
};

struct Outcome {
   CpuState s;
   uint64_t retired;
   CpuExit exit;
   std::vector<uint8_t> low; // the first 64 KB of memory
   uint32_t refused;         // blocks the translator gave up
};

void
SetGate(CpuTestMachine &m, int vec, uint32_t handler)
{
   m.Poke32(kIdt + vec * 8, (0x08u << 16) | (handler & 0xFFFF));
   m.Poke32(kIdt + vec * 8 + 4, (handler & 0xFFFF0000u) | 0x8E00u);
}

// A fresh machine with the case loaded, on `path`, in flat 32-bit protected mode with a
// GDT (flat code 0x08, data 0x10, 16-bit code 0x18, data 0x20 with a 4 GB limit but
// 16-bit as a stack, data 0x28 whose limit lies inside a page, read-only data 0x30,
// data 0x38 with a 4 GB limit from base 0x100, 32-bit code 0x40 with a limit of 0x1FFF) and
// an IDT whose page-fault, #GP, #NM, #MF and interrupt handlers record what they see and
// halt.
void
Setup(CpuTestMachine &m, const TransCase &tc, const CpuImage &img, CpuTestPath path)
{
   m.SetPath(path);
   const uint64_t descs[9] = {0,
                              CpuTestDesc(0, 0xFFFFF, 0x9B, 0xC),
                              CpuTestDesc(0, 0xFFFFF, 0x93, 0xC),
                              CpuTestDesc(0, 0xFFFF, 0x9B, 0),
                              CpuTestDesc(0, 0xFFFFF, 0x93, 0x8),
                              CpuTestDesc(0, 0x8FF7, 0x93, 0x4),
                              CpuTestDesc(0, 0xFFFFF, 0x91, 0xC),
                              CpuTestDesc(0x100, 0xFFFFF, 0x93, 0xC),
                              CpuTestDesc(0, 0x1FFF, 0x9B, 0x4)};
   m.Poke(kGdt, descs, sizeof descs);
   m.Poke(kCode, img.bytes.data(), (uint32_t)img.bytes.size());
   // #PF: CR2 into EBP, the error code and the faulting EIP into EDI and ESI (#GP too;
   // #NM and #MF push no error code: the EIP and CS).
   m.Poke(kFaultHandler, {0x0F, 0x20, 0xD5, 0x5F, 0x5E, 0xF4});
   // The interrupt: ECX into EBX, the interrupted EIP into EDI.
   m.Poke(kIrqHandler, {0x89, 0xCB, 0x8B, 0x3C, 0x24, 0xF4});
   SetGate(m, CPU_PF, kFaultHandler);
   SetGate(m, CPU_GP, kFaultHandler);
   SetGate(m, CPU_NM, kFaultHandler);
   SetGate(m, CPU_MF, kFaultHandler);
   SetGate(m, 0x20, kIrqHandler);
   m.Poke32(kPageDir, kPageTable | 3);
   for (uint32_t n = 0; n < 1024; n++)
      m.Poke32(kPageTable + 4 * n, (n << 12) | 3);
   CpuState s = m.State();
   CpuTestFlatState(&s, kCode, tc.paging ? 0x80000011u : 0x11u);
   s.cr[3] = kPageDir;
   s.gdtr_base = kGdt;
   s.gdtr_limit = sizeof descs - 1;
   s.idtr_base = kIdt;
   s.idtr_limit = 0x7FF;
   Cpu_SetState(m.cpu.get(), &s);
   m.irq_vector = 0x20;
   Cpu_SetIrq(m.cpu.get(), tc.irq);
}

Outcome
RunCase(const TransCase &tc, const CpuImage &img, CpuTestPath path, uint64_t budget)
{
   CpuTestMachine m;
   Setup(m, tc, img, path);
   Outcome o;
   o.exit = Cpu_Run(m.cpu.get(), budget);
   o.s = m.State();
   o.retired = Cpu_InstructionsRetired(m.cpu.get());
   o.refused = Cpu_TranslationsRefused(m.cpu.get());
   o.low.resize(0x10000);
   Cpu_ReadPhys(m.cpu.get(), 0, o.low.data(), (uint32_t)o.low.size());
   return o;
}

void
ExpectSame(const Outcome &want, const Outcome &got)
{
   EXPECT_EQ(got.exit, want.exit);
   EXPECT_EQ(got.retired, want.retired);
   EXPECT_EQ(got.s.eip, want.s.eip);
   EXPECT_EQ(memcmp(got.s.regs, want.s.regs, sizeof want.s.regs), 0) << "general registers";
   EXPECT_EQ(got.s.eflags, want.s.eflags);
   EXPECT_EQ(got.s.seg[CPU_CS].sel, want.s.seg[CPU_CS].sel);
   EXPECT_EQ(got.s.cr[2], want.s.cr[2]);
   EXPECT_EQ(got.s.halted, want.s.halted);
   EXPECT_EQ(memcmp(&got.s.fpu, &want.s.fpu, sizeof want.s.fpu), 0) << "x87 state";
   EXPECT_TRUE(got.low == want.low) << "memory";
   EXPECT_EQ(got.refused, 0u) << "a block given up by the translator";
}

// The paths compared with the reference path.
constexpr CpuTestPath kCompared[] = {CpuTestPath::Chained, CpuTestPath::Translated,
                                     CpuTestPath::Warm};

TEST(CpuTrans, EveryBudgetStopsAtTheSameInstructionOnEveryPath)
{
   if (!CpuImageToolsPresent())
      GTEST_SKIP() << "GNU assembler not installed";
   for (const TransCase &tc : kCases) {
      SCOPED_TRACE(tc.name);
      CpuImage img = CpuAssemble(std::string(".globl _start\n_start:\n") + tc.source, kCode);
      ASSERT_TRUE(img.error.empty()) << img.error;
      Outcome whole = RunCase(tc, img, CpuTestPath::Reference, 100000);
      ASSERT_EQ(whole.exit, CPU_EXIT_HLT)
         << std::hex << whole.s.eip << " " << whole.s.regs[2] << " " << whole.s.regs[1];
      // A budget that ends inside a block runs that block's instructions one by one:
      // the whole run, with room for every block, is compared too.
      for (CpuTestPath path : kCompared) {
         SCOPED_TRACE(std::string("whole run, ") + CpuTestPathName(path));
         ExpectSame(whole, RunCase(tc, img, path, 100000));
      }
      for (uint64_t budget = 1; budget <= whole.retired; budget++) {
         SCOPED_TRACE("budget " + std::to_string(budget));
         Outcome want = RunCase(tc, img, CpuTestPath::Reference, budget);
         for (CpuTestPath path : kCompared) {
            SCOPED_TRACE(CpuTestPathName(path));
            ExpectSame(want, RunCase(tc, img, path, budget));
            if (HasFailure())
               return;
         }
      }
   }
}

// Raw blocks: `add $k, %eax` then a jump to the next block, many more than a small area
// holds, run twice round; the area empties itself when full and the sums stay right.
TEST(CpuTrans, FullCodeAreaStartsOver)
{
   const uint32_t kBlocks = 8000, kStart = 0x10000;
   CpuTestMachine m(4u << 20);
   std::vector<uint8_t> code;
   uint32_t sum = 0;
   for (uint32_t k = 0; k < kBlocks; k++) {
      uint32_t imm = k * 7 + 1, rel = 0;
      sum += imm;
      code.push_back(0x05); // add $imm, %eax
      for (int b = 0; b < 4; b++)
         code.push_back((uint8_t)(imm >> (8 * b)));
      code.push_back(0xE9); // jmp to the next block (rel 0)
      for (int b = 0; b < 4; b++)
         code.push_back((uint8_t)(rel >> (8 * b)));
   }
   // dec %ecx; jnz start; hlt
   int32_t back = -(int32_t)(code.size() + 1 + 6);
   code.push_back(0x49);
   code.push_back(0x0F);
   code.push_back(0x85);
   for (int b = 0; b < 4; b++)
      code.push_back((uint8_t)((uint32_t)back >> (8 * b)));
   code.push_back(0xF4);
   m.Poke(kStart, code.data(), (uint32_t)code.size());

   CodeArea area;
   ASSERT_TRUE(area.Map(CPU_CODE_BUFFER_MIN));
   ASSERT_TRUE(
      Cpu_SetCodeBuffer(m.cpu.get(), area.Writable(), area.Executable(), CPU_CODE_BUFFER_MIN));
   Cpu_SetTranslatedPath(m.cpu.get(), true);
   CpuState s = m.State();
   CpuTestFlatState(&s, kStart, 0x11);
   s.regs[CPU_ECX] = 3;
   Cpu_SetState(m.cpu.get(), &s);
   ASSERT_EQ(Cpu_Run(m.cpu.get(), 1000000), CPU_EXIT_HLT);
   s = m.State();
   EXPECT_EQ(s.regs[CPU_EAX], sum * 3);
   EXPECT_EQ(Cpu_InstructionsRetired(m.cpu.get()), 3ull * (2 * kBlocks + 2) + 1);
}

// A port write inside a block that swaps the memory under code already translated: the
// code then found there runs, on every path.
struct Remapper {
   CpuTestMachine *m;
   std::vector<uint8_t> a = std::vector<uint8_t>(0x1000), b = std::vector<uint8_t>(0x1000);
   static uint32_t
   In(void *, uint16_t, unsigned, bool *)
   {
      return 0;
   }
   static void
   Out(void *ctx, uint16_t, unsigned, uint32_t, bool *)
   {
      auto *r = static_cast<Remapper *>(ctx);
      Cpu *c = r->m->cpu.get();
      Cpu_ClearMap(c);
      Cpu_MapRegion(c, 0, (uint32_t)r->m->low.size(), CPU_REGION_RAM, r->m->low.data(), nullptr);
      Cpu_MapRegion(c, 0x200000, 0x1000, CPU_REGION_RAM, r->b.data(), nullptr);
   }
};

TEST(CpuTrans, MemorySwappedUnderTranslatedCodeFromInsideABlock)
{
   for (CpuTestPath path : kCpuTestPaths) {
      SCOPED_TRACE(CpuTestPathName(path));
      CpuTestMachine m;
      Remapper r{&m};
      CpuIoOps io{&r, Remapper::In, Remapper::Out, nullptr, nullptr};
      Cpu *c = m.cpu.get();
      Cpu_Init(c, &io);
      Cpu_MapRegion(c, 0, (uint32_t)m.low.size(), CPU_REGION_RAM, m.low.data(), nullptr);
      Cpu_MapRegion(c, 0x200000, 0x1000, CPU_REGION_RAM, r.a.data(), nullptr);
      m.SetPath(path);
      // Each routine: mov $k, %ebx; add %ebx, %eax; ret
      const uint8_t ra[] = {0xBB, 1, 0, 0, 0, 0x01, 0xD8, 0xC3};
      const uint8_t rb[] = {0xBB, 2, 0, 0, 0, 0x01, 0xD8, 0xC3};
      memcpy(r.a.data(), ra, sizeof ra);
      memcpy(r.b.data(), rb, sizeof rb);
      // call 0x200000 twice; out %al, $0xE8; call 0x200000 twice; hlt
      const uint32_t at = 0x1000;
      std::vector<uint8_t> code;
      auto call = [&](uint32_t target) {
         uint32_t rel = target - (at + (uint32_t)code.size() + 5);
         code.push_back(0xE8);
         for (int k = 0; k < 4; k++)
            code.push_back((uint8_t)(rel >> (8 * k)));
      };
      call(0x200000);
      call(0x200000);
      code.insert(code.end(), {0xE6, 0xE8});
      call(0x200000);
      call(0x200000);
      code.push_back(0xF4);
      m.Poke(at, code.data(), (uint32_t)code.size());
      CpuState s = m.State();
      CpuTestFlatState(&s, at, 0x11);
      Cpu_SetState(c, &s);
      ASSERT_EQ(Cpu_Run(c, 1000), CPU_EXIT_HLT);
      EXPECT_EQ(m.State().regs[CPU_EAX], 1u + 1u + 2u + 2u);
   }
}

TEST(CpuTrans, CodeAreaMustBeLargeEnoughAndAligned)
{
   CpuTestMachine m;
   CodeArea area;
   ASSERT_TRUE(area.Map(CPU_CODE_BUFFER_MIN));
   Cpu *c = m.cpu.get();
   EXPECT_FALSE(Cpu_SetCodeBuffer(c, area.Writable(), area.Executable(), CPU_CODE_BUFFER_MIN / 2));
   EXPECT_FALSE(
      Cpu_SetCodeBuffer(c, area.Writable() + 8, area.Executable() + 8, CPU_CODE_BUFFER_MIN - 4096));
   EXPECT_FALSE(Cpu_SetCodeBuffer(c, nullptr, area.Executable(), CPU_CODE_BUFFER_MIN));
   // Without an area the switch does nothing: the guest still runs, on the chained path.
   Cpu_SetTranslatedPath(c, true);
   m.Poke(0x1000, {0x40, 0x40, 0xF4}); // inc %eax; inc %eax; hlt
   CpuState s = m.State();
   CpuTestFlatState(&s, 0x1000, 0x11);
   Cpu_SetState(c, &s);
   ASSERT_EQ(Cpu_Run(c, 100), CPU_EXIT_HLT);
   EXPECT_EQ(m.State().regs[CPU_EAX], 2u);
}

} // namespace
