/*
 * VmmCpuState.cpp --
 *
 *    The monitor-owned bytes of vcpu[0] (see the header).
 */
#include "monitor/vmm/VmmCpuState.h"

#include <cstring>

#include "monitor/cpu/FpuEnv.h"

namespace {

// Copies processor state between a CpuState and the byte image of vcpu[0], one field at a time at
// fixed offsets. VmmCpuState_Save and VmmCpuState_Load mirror each other, so a field added to one
// needs its counterpart in the other. Wide fields go through memcpy helpers because an offset need
// not suit the type's alignment: the 64-bit APIC base sits at 220, which is no multiple of 8.
enum { FXSAVE_MXCSR = 24 };

void
CpuStatePut32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, sizeof v);
}


uint32_t
CpuStateGet32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}


void
CpuStatePut64(uint8_t *p, uint64_t v)
{
   memcpy(p, &v, sizeof v);
}


uint64_t
CpuStateGet64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

} // namespace


void
VmmCpuState_Save(const CpuState *s, uint8_t *vcpu)
{
   CpuStatePut64(vcpu + VMMCPU_SYSENTER_CS, s->sysenter_cs);
   CpuStatePut64(vcpu + VMMCPU_SYSENTER_ESP, s->sysenter_esp);
   CpuStatePut64(vcpu + VMMCPU_SYSENTER_EIP, s->sysenter_eip);
   vcpu[VMMCPU_INTR] = s->intr;
   vcpu[VMMCPU_NMI] = s->nmi;
   CpuStatePut32(vcpu + VMMCPU_CPL, s->cpl);
   vcpu[VMMCPU_HALTED] = s->halted;
   CpuStatePut32(vcpu + VMMCPU_A20_MASK, s->a20_mask);
   CpuStatePut64(vcpu + VMMCPU_APIC_BASE, s->apic_base);
   CpuStatePut32(vcpu + VMMCPU_HOLDOFF, s->int_shadow);

   Fpu_FxSave(&s->fpu, vcpu + VMMCPU_FXSAVE);
   FpuEnv_ToHost(&s->fpu, vcpu + VMMCPU_FSAVE);
   // The status word and the pending-error flag are derived from s->fpu; VmmCpuState_Load does not
   // read them back and rebuilds the FPU from one of the two images.
   CpuStatePut32(vcpu + VMMCPU_FPU_STATUS, s->fpu.fsw);
   vcpu[VMMCPU_FPU_ERRFLAGS] = Fpu_ErrorPending(&s->fpu) ? 1 : 0;

   for (int i = 0; i < 8; i++) {
      uint8_t *rec = vcpu + VMMCPU_HIDDEN + VMMCPU_HIDDEN_SIZE * i;
      CpuStatePut32(rec, s->seg[i].limit);
      CpuStatePut32(rec + 4, s->seg[i].base);
      CpuStatePut32(rec + 8, s->seg[i].rights);
      CpuStatePut32(rec + 12, s->seg[i].sel);
   }
}


void
VmmCpuState_Load(uint8_t *vcpu, CpuState *s)
{
   s->sysenter_cs = CpuStateGet64(vcpu + VMMCPU_SYSENTER_CS);
   s->sysenter_esp = CpuStateGet64(vcpu + VMMCPU_SYSENTER_ESP);
   s->sysenter_eip = CpuStateGet64(vcpu + VMMCPU_SYSENTER_EIP);
   s->intr = vcpu[VMMCPU_INTR];
   s->nmi = vcpu[VMMCPU_NMI];
   // A privilege level has two bits, so a stray value in the block cannot leave the range 0 to 3.
   s->cpl = CpuStateGet32(vcpu + VMMCPU_CPL) & 3;
   s->halted = vcpu[VMMCPU_HALTED] != 0;
   uint32_t a20 = CpuStateGet32(vcpu + VMMCPU_A20_MASK);
   // Only all ones (A20 on) and all ones without bit 20 (A20 off) are accepted. With another
   // value, such as 0 from a zeroed block, s keeps its mask, since a zero mask would clear every
   // address bit.
   if (a20 == 0xFFFFFFFFu || a20 == 0xFFEFFFFFu) {
      s->a20_mask = a20;
   }
   s->apic_base = CpuStateGet64(vcpu + VMMCPU_APIC_BASE);
   s->int_shadow = CpuStateGet32(vcpu + VMMCPU_HOLDOFF) != 0;

   /* The FXSAVE image when it holds one (its MXCSR is never 0 once
    * written), else the FSAVE image of a host without FXSAVE. */
   if (CpuStateGet32(vcpu + VMMCPU_FXSAVE + FXSAVE_MXCSR) == 0 ||
       !Fpu_FxRestore(&s->fpu, vcpu + VMMCPU_FXSAVE)) {
      FpuEnv_FromHost(vcpu + VMMCPU_FSAVE, &s->fpu);
   }

   for (int i = 0; i < 8; i++) {
      const uint8_t *rec = vcpu + VMMCPU_HIDDEN + VMMCPU_HIDDEN_SIZE * i;
      s->seg[i].limit = CpuStateGet32(rec);
      s->seg[i].base = CpuStateGet32(rec + 4);
      s->seg[i].rights = CpuStateGet32(rec + 8);
      // The selector occupies 32 bits in the record but is 16 bits wide, so the upper half is
      // dropped.
      s->seg[i].sel = (uint16_t)CpuStateGet32(rec + 12);
   }
}
