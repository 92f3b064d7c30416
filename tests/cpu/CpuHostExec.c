/* 32-bit helper of the differential tester: runs single instructions on the host
   processor. Reads a count and that many DiffCase records from stdin, answers with as
   many DiffResult records. Memory operands address the data window through FS. */
#define _GNU_SOURCE
#include <asm/ldt.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include "CpuDiffProto.h"

/* Runs guest code natively and reports its effect on registers, flags and memory. After main has
   set up the window, FS and the signal handlers, RunOne writes each case's instruction plus a jump
   back, fills g_in and calls run_guest. Control returns through guest_exit, which fills g_out, or
   through OnFault, which sets g_fault and jumps to g_env. Both arrays hold EAX, ECX, EDX, EBX,
   ESP, EBP, ESI, EDI, then EFLAGS. */
uint32_t g_in[9], g_out[9], g_saved_esp;
void *g_code;
void *g_exit_ptr;
void run_guest(void);
void guest_exit(void);

/* EFLAGS is loaded first because the MOVs after it leave flags alone, and ESP last because the
   host stack is out of reach from then on. On the way out the MOVs keep the guest's flags intact
   until ESP is back on the host stack, where they can be pushed. */
__asm__(".text\n"
        ".globl run_guest\n"
        "run_guest:\n"
        "  pushal\n"
        "  pushfl\n"
        "  movl %esp, g_saved_esp\n"
        "  pushl g_in+32\n"
        "  popfl\n"
        "  movl g_in+0, %eax\n"
        "  movl g_in+4, %ecx\n"
        "  movl g_in+8, %edx\n"
        "  movl g_in+12, %ebx\n"
        "  movl g_in+20, %ebp\n"
        "  movl g_in+24, %esi\n"
        "  movl g_in+28, %edi\n"
        "  movl g_in+16, %esp\n"
        "  jmp *g_code\n"
        ".globl guest_exit\n"
        "guest_exit:\n"
        "  movl %eax, g_out+0\n"
        "  movl %ecx, g_out+4\n"
        "  movl %edx, g_out+8\n"
        "  movl %ebx, g_out+12\n"
        "  movl %esp, g_out+16\n"
        "  movl %ebp, g_out+20\n"
        "  movl %esi, g_out+24\n"
        "  movl %edi, g_out+28\n"
        "  movl g_saved_esp, %esp\n"
        "  pushfl\n"
        "  popl g_out+32\n"
        "  popfl\n"
        "  popal\n"
        "  ret\n");

static sigjmp_buf g_env;
/* -1 stands for no fault, since trap number 0 is the divide error. */
static volatile int g_fault;

static void
OnFault(int sig, siginfo_t *si, void *uc_)
{
   (void)sig;
   (void)si;
   ucontext_t *uc = (ucontext_t *)uc_;
   g_fault = (int)uc->uc_mcontext.gregs[REG_TRAPNO];
   siglongjmp(g_env, 1);
}

/* Runs one case; the landing pad lives here so that no caller local is live across it. */
static __attribute__((noinline)) void
RunOne(const struct DiffCase *c, struct DiffResult *r, uint8_t *data, uint8_t *code)
{
   DiffFill(data, c->seed);
   memcpy(code, c->code, c->len);
   /* FF 25 is an indirect JMP through g_exit_ptr; it changes no general register or flag, so
      guest_exit stores exactly what the instruction left. */
   code[c->len] = 0xFF;
   code[c->len + 1] = 0x25;
   uint32_t p = (uint32_t)(uintptr_t)&g_exit_ptr;
   memcpy(code + c->len + 2, &p, 4);
   memcpy(g_in, c->regs, 32);
   /* Takes the arithmetic flags and DF from the case; TF is dropped, so no single-step trap
      follows. */
   g_in[8] = (c->eflags & 0xCD5u) | 0x202u;
   g_fault = -1;
   if (sigsetjmp(g_env, 1) == 0)
      run_guest();
   memset(r, 0, sizeof *r);
   r->fault = g_fault;
   if (g_fault < 0) {
      memcpy(r->regs, g_out, 32);
      r->eflags = g_out[8];
   }
   r->memhash = DiffHash(data);
}

int
main(void)
{
   uint8_t *data = mmap((void *)DIFF_DATA_BASE, 0x20000, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
   if (data != (uint8_t *)DIFF_DATA_BASE) {
      perror("mmap");
      return 2;
   }
   uint8_t *code = (uint8_t *)DIFF_CODE_BASE;
   struct user_desc d;
   memset(&d, 0, sizeof d);
   /* -1 makes the kernel pick a free slot and write its index back; index * 8 + 3 is then the
      ring-3 selector, so slot 12 gives 0x63. */
   d.entry_number = (unsigned)-1;
   d.base_addr = DIFF_DATA_BASE;
   d.limit = DIFF_DATA_SIZE - 1;
   d.seg_32bit = 1;
   d.useable = 1;
   if (syscall(SYS_set_thread_area, &d) != 0) {
      perror("set_thread_area");
      return 2;
   }
   unsigned short fs = (unsigned short)(d.entry_number * 8 + 3);
   __asm__ volatile("movw %0, %%fs" : : "r"(fs));
   static uint8_t altstack[65536];
   stack_t ss = {altstack, 0, sizeof altstack};
   sigaltstack(&ss, NULL);
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_sigaction = OnFault;
   /* The case chooses ESP, so the handler cannot rely on the interrupted stack. */
   sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
   int sigs[] = {SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGBUS};
   for (unsigned n = 0; n < sizeof sigs / sizeof sigs[0]; n++)
      sigaction(sigs[n], &sa, NULL);
   g_exit_ptr = (void *)guest_exit;
   g_code = code;
   uint32_t count;
   static struct DiffCase cases[4096];
   static struct DiffResult res[4096];
   while (fread(&count, 4, 1, stdin) == 1) {
      if (count > 4096 || fread(cases, sizeof cases[0], count, stdin) != count)
         return 3;
      for (uint32_t k = 0; k < count; k++)
         RunOne(&cases[k], &res[k], data, code);
      if (fwrite(res, sizeof res[0], count, stdout) != count)
         return 3;
      /* Without the flush, a peer that waits for these results before sending the next batch would
         hang. */
      fflush(stdout);
   }
   return 0;
}
