// The near transfers that end translated blocks, in host code: JMP and CALL with a
// relative target and RET with a 32-bit operand size. The target is checked against
// the CS limit (unless the block is made for a 4 GB one), CALL pushes and RET pops the
// return address through the TLB as the memory forms do, and the block then goes on as
// after the handler: EIP set, to the block there through a chain slot or out. A target
// beyond the limit, a 16-bit stack (the handler wraps SP), a stack access that the TLB
// cannot serve or that the segment check refuses: the handler does the whole
// instruction, with EIP and ESP stored for its fault path.
#include "monitor/cpu/CpuTransEmit.h"

namespace {

// jb slow when the CS limit lies below the target in edx, or below `target` when the
// code knows it; nothing with a 4 GB limit.
void
EmitLimitCheck(CpuEmit *e, CpuSlowJumps *slow, const uint32_t *target)
{
   if (e->cs_flat)
      return;
   if (target) {
      CpuEMem(e, {0x81}, 7, CpuSegLimitOff(CPU_CS)); // cmp dword [CS limit], target
      CpuE32(e, *target);
   } else {
      CpuEMem(e, {0x39}, H_EDX, CpuSegLimitOff(CPU_CS)); // cmp [CS limit], edx
   }
   CpuTransEmitJccSlow(e, slow, 0x2);
}

} // namespace

bool
CpuTransBranch(CpuEmit *e, const CpuInsn *i, const CpuInsn *run, uint32_t eip, uint32_t next,
               uint32_t pending, uint32_t gidx, uint32_t gen)
{
   CpuOpFn fn = i->fn;
   bool jmp = fn == OpJmpRel, call = fn == OpCallRel, ret = fn == OpRetNear;
   if (!(jmp || call || ret) || (!jmp && i->osz != 4))
      return false;
   uint32_t target = (next + i->imm) & (i->osz == 2 ? 0xFFFFu : 0xFFFFFFFFu);
   CpuSlowJumps slow{{}, 0};
   if (jmp || call)
      EmitLimitCheck(e, &slow, &target);
   if (call) {
      CpuTransEmitStack32Check(e, &slow);
      CpuELoad(e, H_EAX, CpuRegOff(CPU_ESP));
      CpuEBytes(e, {0x83, 0xE8, 0x04}); // sub eax, 4
      CpuTransEmitAccess(e, &slow, CPU_SS, true, 4);
      CpuEBytes(e, {0xC7, 0x04, 0x01}); // mov dword [rcx + rax], next: the return address
      CpuE32(e, next);
      CpuEMem(e, {0x83}, 5, CpuRegOff(CPU_ESP)); // sub dword [esp], 4
      CpuE8(e, 4);
   } else if (ret) {
      CpuTransEmitStack32Check(e, &slow);
      CpuELoad(e, H_EAX, CpuRegOff(CPU_ESP));
      CpuTransEmitAccess(e, &slow, CPU_SS, false, 4);
      CpuEBytes(e, {0x8B, 0x14, 0x01}); // mov edx, [rcx + rax]: the return address
      EmitLimitCheck(e, &slow, nullptr);
      CpuEStore(e, H_EDX, offsetof(Cpu, eip));
      CpuEMem(e, {0x81}, 0, CpuRegOff(CPU_ESP)); // add dword [esp], 4 + the bytes released
      CpuE32(e, 4 + (i->imm & 0xFFFF));
   }
   CpuEAddRetired(e, pending + 1);
   // A RET goes on to the block's end, which looks at EIP.
   if (!ret) {
      CpuEStoreImm32(e, offsetof(Cpu, eip), target);
      CpuEJmpTo(e, target);
   }
   // The handler: it sets EIP or raises the fault; the block's end goes on from there
   // unless the handler changed what the code relies on.
   uint8_t *end = CpuEColdBegin(e);
   CpuTransEmitSlowCall(e, slow, i, run, eip, next, pending);
   CpuTransEmitUnchanged(e, gidx, gen);
   CpuEColdEnd(e, end);
   return true;
}
