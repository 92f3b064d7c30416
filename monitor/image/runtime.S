/*
 * runtime.S --
 *
 *    The monitor image's own runtime: the memory and string routines and
 *    the non-local jumps that compiled code calls (there is no C library
 *    inside the image).  System V x86-64 calling form.
 *
 *    jmp_buf use: 8 quadwords, RBX, RBP, R12 to R15, the stack pointer
 *    after the return and the return address; the signal-mask part of
 *    the C library's jmp_buf is never touched.
 */
   .text

/* void *memcpy(void *dst, const void *src, size_t n) */
   .globl memcpy
   .type memcpy,@function
memcpy:
   mov %rdi, %rax
   mov %rdx, %rcx
   rep movsb
   ret
   .size memcpy, . - memcpy

/* void *memmove(void *dst, const void *src, size_t n) */
   .globl memmove
   .type memmove,@function
memmove:
   mov %rdi, %rax
   mov %rdx, %rcx
   mov %rdi, %r8
   sub %rsi, %r8
   cmp %rdx, %r8          /* dst - src >= n (unsigned): forward is safe */
   jae 1f
   lea -1(%rdi,%rdx), %rdi
   lea -1(%rsi,%rdx), %rsi
   std
   rep movsb
   cld
   ret
1: rep movsb
   ret
   .size memmove, . - memmove

/* void *memset(void *dst, int c, size_t n) */
   .globl memset
   .type memset,@function
memset:
   mov %rdi, %r8
   mov %esi, %eax
   mov %rdx, %rcx
   rep stosb
   mov %r8, %rax
   ret
   .size memset, . - memset

/* int memcmp(const void *a, const void *b, size_t n) */
   .globl memcmp
   .type memcmp,@function
memcmp:
   xor %eax, %eax
   test %rdx, %rdx
   jz 2f
1: movzbl (%rdi), %eax
   movzbl (%rsi), %ecx
   sub %ecx, %eax
   jnz 2f
   inc %rdi
   inc %rsi
   dec %rdx
   jnz 1b
2: ret
   .size memcmp, . - memcmp

/* size_t strlen(const char *s) */
   .globl strlen
   .type strlen,@function
strlen:
   mov %rdi, %rax
1: cmpb $0, (%rax)
   je 2f
   inc %rax
   jmp 1b
2: sub %rdi, %rax
   ret
   .size strlen, . - strlen

/* int strcmp(const char *a, const char *b) */
   .globl strcmp
   .type strcmp,@function
strcmp:
1: movzbl (%rdi), %eax
   movzbl (%rsi), %ecx
   sub %ecx, %eax
   jnz 2f
   test %ecx, %ecx
   jz 2f
   inc %rdi
   inc %rsi
   jmp 1b
2: ret
   .size strcmp, . - strcmp

/* int strncmp(const char *a, const char *b, size_t n) */
   .globl strncmp
   .type strncmp,@function
strncmp:
   xor %eax, %eax
1: test %rdx, %rdx
   jz 2f
   movzbl (%rdi), %eax
   movzbl (%rsi), %ecx
   sub %ecx, %eax
   jnz 2f
   test %ecx, %ecx
   jz 2f
   inc %rdi
   inc %rsi
   dec %rdx
   jmp 1b
2: ret
   .size strncmp, . - strncmp

/* int setjmp(jmp_buf env), and the names the C library's macros use */
   .globl setjmp, _setjmp, __sigsetjmp
   .type setjmp,@function
   .type _setjmp,@function
   .type __sigsetjmp,@function
setjmp:
_setjmp:
__sigsetjmp:
   mov %rbx, 0(%rdi)
   mov %rbp, 8(%rdi)
   mov %r12, 16(%rdi)
   mov %r13, 24(%rdi)
   mov %r14, 32(%rdi)
   mov %r15, 40(%rdi)
   lea 8(%rsp), %rdx
   mov %rdx, 48(%rdi)
   mov (%rsp), %rdx
   mov %rdx, 56(%rdi)
   xor %eax, %eax
   ret
   .size setjmp, . - setjmp

/* void longjmp(jmp_buf env, int value): setjmp answers value, 1 for 0 */
   .globl longjmp, _longjmp
   .type longjmp,@function
   .type _longjmp,@function
longjmp:
_longjmp:
   mov %esi, %eax
   test %eax, %eax
   jnz 1f
   inc %eax
1: mov 0(%rdi), %rbx
   mov 8(%rdi), %rbp
   mov 16(%rdi), %r12
   mov 24(%rdi), %r13
   mov 32(%rdi), %r14
   mov 40(%rdi), %r15
   mov 48(%rdi), %rsp
   jmp *56(%rdi)
   .size longjmp, . - longjmp

   .section .note.GNU-stack,"",@progbits
