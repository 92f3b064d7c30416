/*
 * VmmCheckpoint.cpp --
 *
 *    Action 413 and call 326, the monitor's side (see the header).
 */
#include "monitor/vmm/VmmCheckpoint.h"

#include <cstring>

#include "monitor/vmm/VmmCpuState.h"
#include "monitor/vmm/VmmMachine.h"
#include "monitor/vmm/VmmShared.h"

namespace {

// Answers checkpoint requests from user level and puts a restored processor state back into the
// virtual CPU. VmmCheckpoint_Attach stores the host here before anything else, since all the
// helpers reach the shared area and the call queue through it. Later requests arrive in CptAction,
// which replies through CptPost; on a restore the state is loaded once at attach and again when
// the saved descriptors arrive.
const VmmHost *cptHost;

uint8_t *
CptVcpu(void)
{
   return cptHost->shared + VMM_OFF_VCPU;
}


// Copies bytewise because fields may be unaligned, such as a descriptor table base two bytes after
// its limit.
uint32_t
CptGet32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}


uint16_t
CptGet16(const uint8_t *p)
{
   uint16_t v;
   memcpy(&v, p, sizeof v);
   return v;
}


// Puts the sub-code in front of up to 24 argument words, enough for eight descriptors of three
// words. If the queue is full the call is logged and dropped, not retried.
void
CptPost(uint32_t subCode, const uint32_t *more, unsigned count, VmmCallDone done)
{
   uint32_t words[1 + 3 * 8] = {subCode};
   for (unsigned i = 0; i < count && i + 1 < sizeof words / sizeof words[0]; i++) {
      words[i + 1] = more[i];
   }
   if (!cptHost->postCall(VMMCPT_CALL, words, 1 + count, done, nullptr)) {
      cptHost->log("checkpoint: call queue full\n");
   }
}


/* The architectural words that the run loop keeps below the owned bytes. */
void
CptLoadArch(const uint8_t *v, CpuState *s)
{
   s->eip = CptGet32(v + VCPU_EIP);
   for (int i = 0; i < 8; i++) {
      s->regs[i] = CptGet32(v + VCPU_REGS + 4 * i);
   }
   s->eflags = CptGet32(v + VCPU_EFLAGS);
   s->cr[0] = CptGet32(v + VCPU_CR0);
   // The control area holds CR2, CR3, CR4 and then DR0 to DR3, one word each; CR0, DR6 and DR7
   // have offsets of their own.
   s->cr[2] = CptGet32(v + VCPU_CTL);
   s->cr[3] = CptGet32(v + VCPU_CTL + 4);
   s->cr[4] = CptGet32(v + VCPU_CTL + 8);
   for (int i = 0; i < 4; i++) {
      s->dr[i] = CptGet32(v + VCPU_CTL + 12 + 4 * i);
   }
   s->dr[6] = CptGet32(v + VCPU_DR6);
   s->dr[7] = CptGet32(v + VCPU_DR7);
   s->gdtr_limit = CptGet16(v + VCPU_GDTR);
   s->gdtr_base = CptGet32(v + VCPU_GDTR + 2);
   s->idtr_limit = CptGet16(v + VCPU_IDTR);
   s->idtr_base = CptGet32(v + VCPU_IDTR + 2);
   memcpy(&s->tsc, v + VCPU_TSC, sizeof s->tsc);
}


/* The processor takes the state that user level restored into vcpu[0]. */
void
CptLoadRestored(void)
{
   CpuState s;
   // Starts from the current state so that fields which neither loader writes keep their values
   // when the whole structure is set.
   Cpu_GetState(&vmmMachine.cpu, &s);
   CptLoadArch(CptVcpu(), &s);
   VmmCpuState_Load(CptVcpu(), &s);
   Cpu_SetState(&vmmMachine.cpu, &s);
}


/* Sub-code 6 answered: the saved descriptors, selectors kept. */
void
CptDescriptorsDone(void *, const uint32_t *block)
{
   uint8_t *v = CptVcpu();
   for (int i = 0; i < 8; i++) {
      memcpy(v + VMMCPU_HIDDEN + VMMCPU_HIDDEN_SIZE * i, &block[VMMCPT_DESC_WORD + 3 * i], 12);
   }
   // Loads all of vcpu[0] again, not just the descriptors, so it must still hold the restored
   // state when the answer arrives.
   CptLoadRestored();
}


void
CptAction(void *, uint32_t, const uint32_t args[3])
{
   switch (args[0]) {
   case VMMCPT_SUB_PREPARE:
   case VMMCPT_SUB_SUSPEND:
      CptPost(args[0], nullptr, 0, nullptr);
      break;
   case VMMCPT_SUB_SAVE: {
      /* vcpu[0] holds the state of the last return: the guest has not
       * run since. */
      uint32_t desc[3 * 8];
      const uint8_t *v = CptVcpu();
      for (int i = 0; i < 8; i++) {
         // Twelve bytes per segment: limit, base and rights, the same layout that
         // CptDescriptorsDone copies back.
         memcpy(&desc[3 * i], v + VMMCPU_HIDDEN + VMMCPU_HIDDEN_SIZE * i, 12);
      }
      CptPost(VMMCPT_SUB_SAVE, desc, 3 * 8, nullptr);
      break;
   }
   default:
      break;
   }
}

} // namespace


bool
VmmCheckpoint_Attach(const VmmHost *host)
{
   cptHost = host;
   if (!host->registerAction(VMMCPT_ACTION, CptAction, nullptr)) {
      return false;
   }
   uint8_t *misc = host->shared + VMM_OFF_MISC;
   if (misc[VMMCPT_RESTORED_BYTE] == 1) {
      misc[VMMCPT_RESTORED_BYTE] = 0; // taken: a later reset starts afresh
      // The first load uses the descriptors already in vcpu[0]. The request for the saved ones is
      // queued before the report that the restore is done.
      CptLoadRestored();
      CptPost(VMMCPT_SUB_DESC, nullptr, 0, CptDescriptorsDone);
      CptPost(VMMCPT_SUB_RESTORED, nullptr, 0, nullptr);
   }
   return true;
}
