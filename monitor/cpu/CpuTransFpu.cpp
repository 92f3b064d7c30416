// x87 register forms of translated blocks: the stack moves, arithmetic and compares
// that the x87 unit has a short path for are called straight from the block's code
// through that form's own entry, which declines unless nothing is pending, the
// control word allows the short path and no stack fault or exception can arise. Taken
// that way the instruction cannot fault or change what follows, so it needs neither the
// stores of EIP and ESP before it nor the checks after it. Anything else (CR0.EM or TS
// set, a declined form) goes to the handler, which does the whole instruction.
#include "monitor/cpu/CpuTransEmit.h"
#include "monitor/cpu/FpuFast.h"

namespace {

// CR0 bits that make an x87 instruction raise #NM.
constexpr uint8_t kCr0Em = 0x04, kCr0Ts = 0x08;

} // namespace

bool
CpuTransFpu(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next,
            uint32_t pending, uint32_t gidx, uint32_t gen)
{
   if (i->fn != OpFpu || i->mod != 3)
      return false;
   FpuFastRegFn entry = FpuFast_RegEntry(i->op, i->modrm);
   if (!entry)
      return false;
   CpuEMem(e, {0xF6}, 0, offsetof(Cpu, cr)); // test byte [cr0], EM | TS
   CpuE8(e, kCr0Em | kCr0Ts);
   uint8_t *unavailable = CpuERel32(e, {0x0F, 0x85});
   // entry(&c->fpu, modrm, eip, CS selector)
   CpuEMem(e, {0x48, 0x8D}, 7, offsetof(Cpu, fpu)); // lea rdi, [rbx+fpu]
   CpuE8(e, 0xBE);                                  // mov esi, modrm
   CpuE32(e, i->modrm);
   CpuE8(e, 0xBA); // mov edx, eip
   CpuE32(e, eip);
   CpuEMem(e, {0x0F, 0xB7}, H_ECX, CpuSegSelOff(CPU_CS)); // movzx ecx, word [cs.sel]
   CpuEBytes(e, {0x48, 0xB8});                            // mov rax, entry; call rax
   CpuE64(e, (uint64_t)(uintptr_t)entry);
   CpuEBytes(e, {0xFF, 0xD0, 0x84, 0xC0}); // test al, al
   CpuEForgetClobbered(e);                 // the entry leaves the guest's registers alone
   uint8_t *declined = CpuERel32(e, {0x0F, 0x84});
   // The handler. Neither way touches the guest's flags for these forms.
   uint8_t *done = CpuEColdBegin(e);
   CpuEPatch(unavailable, e->p);
   CpuEPatch(declined, e->p);
   CpuTransEmitHandlerWay(e, i, run, eip, next, pending, gidx, gen);
   CpuEColdEnd(e, done);
   return true;
}
