// Host x87 execution: one small stub per instruction form.
#include "monitor/cpu/FpuHost.h"

// Each stub is 32 bytes apart: it takes (image, mem, eflags) in rdi, rsi, rdx,
// puts the six arithmetic flags of eflags into the host flags (only for the
// FCMOVcc forms, the only readers: loading the flags is slow), loads the
// image, runs the instruction (memory forms address [rsi]), saves the state
// (FNSAVE also reinitialises the host unit, which never checks for pending
// exceptions) and returns the host flags in rax.
asm(R"(
  .pushsection .text
  .balign 32
  .globl FpuHostStubTable
  .hidden FpuHostStubTable
  .type FpuHostStubTable, @function
FpuHostStubTable:
  .macro FPUHOST_STUB b0, b1
    .balign 32
    .if (\b0 == 0xda || \b0 == 0xdb) && \b1 >= 0xc0 && \b1 < 0xe0
    pushfq
    andq $-0x8d6, (%rsp)
    andl $0x8d5, %edx
    orq %rdx, (%rsp)
    popfq
    .endif
    frstor (%rdi)
    .byte \b0, \b1
    fnsave (%rdi)
    pushfq
    popq %rax
    ret
  .endm
  .irp op, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf
    .set fpuhost_m, 0xc0
    .rept 64
      FPUHOST_STUB \op, fpuhost_m
      .set fpuhost_m, fpuhost_m + 1
    .endr
  .endr
  .irp op, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf
    .set fpuhost_r, 0
    .rept 8
      FPUHOST_STUB \op, (fpuhost_r << 3) | 6
      .set fpuhost_r, fpuhost_r + 1
    .endr
  .endr
  .size FpuHostStubTable, . - FpuHostStubTable
  .purgem FPUHOST_STUB
  .popsection
)");

extern "C" __attribute__((visibility("hidden"))) const char FpuHostStubTable[];

namespace {
using HostStub = uint64_t (*)(uint8_t *, uint8_t *, uint64_t);
constexpr unsigned kStubSize = 32;
constexpr unsigned kFormCount = 576;
constexpr unsigned kFnstcwForm = 512 + 1 * 8 + 7; // D9 /7: writes mem only
} // namespace

uint32_t
FpuHost_Run(uint8_t image[FPUHOST_IMAGE_SIZE], uint8_t mem[FPUHOST_MEM_SIZE], uint32_t eflags,
            unsigned form)
{
   if (form >= kFormCount)
      return eflags;
   uint16_t cw;
   asm volatile("fnstcw %0" : "=m"(cw));
   HostStub stub = reinterpret_cast<HostStub>(FpuHostStubTable + form * kStubSize);
   uint64_t flags = stub(image, mem, eflags);
   asm volatile("fldcw %0" : : "m"(cw));
   return static_cast<uint32_t>(flags);
}

void
FpuHost_Normalize(uint8_t image[FPUHOST_IMAGE_SIZE])
{
   uint8_t scratch[FPUHOST_MEM_SIZE] = {};
   FpuHost_Run(image, scratch, 0, kFnstcwForm);
}
