// The program with the monitor linked in, for the whole-guest suspend
// test.  SIGUSR1 asks for a suspend to disk the way power management
// does: the signal is only counted in its handler, and the deferred
// callback, run from the monitor loop, posts action 413 with the suspend
// stage.  Started again on the same configuration the program resumes
// from the suspend file on its own, at power-on.
//
// Two log lines let the test compare the machine on both sides:
//   "suspend-e2e saved: ..."     right after the save of a suspend
//   "suspend-e2e restored: ..."  right after the restore of a resume
// each with a hash of guest memory and the processor registers of vcpu[0].
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/suspend/CheckpointSave.h"
#include "core/suspend/CheckpointSaveInt.h"
#include "core/host/HostCPU.h"
#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/boundary/MonitorAction.h"
#include "core/images/MonitorLinked.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "core/Sig.h"
#include "lib/msg/Log.h"
#include "machine/Machine.h"

namespace {

enum { kMaxEntries = 96 };
ModulePowerOnEntry entries[kMaxEntries];
ModulePowerOnTable table;

uint64_t
Fnv(uint64_t h, const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      h = (h ^ p[i]) * 0x100000001b3ull;
   }
   return h;
}


uint32_t
Word(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}


/* Guest memory and the registers that the "cpu" group moves. */
void
LogMachine(VM *vm, const char *when)
{
   const uint8_t *v = CheckpointVcpu(vm);
   uint32_t pages = PhysMem_GetRamPages();
   uint64_t ram = 0;
   if (vm->guestMemBase != nullptr) {
      ram = Fnv(0xcbf29ce484222325ull, vm->guestMemBase, (size_t)pages * 4096);
   }
   char regs[1024];
   int n = snprintf(regs, sizeof regs, "eflags=%08x eip=%08x",
                    Word(v + VCPU_OFF_CONTROL + CTL_EFLAGS), Word(v + 4));
   static const char *const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
   for (int i = 0; i < 8 && n > 0 && (size_t)n < sizeof regs; i++) {
      n += snprintf(regs + n, sizeof regs - n, " %s=%08x", names[i], Word(v + 4 * (2 + i)));
   }
   static const char *const segs[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
   for (int i = 0; i < 6 && n > 0 && (size_t)n < sizeof regs; i++) {
      n += snprintf(regs + n, sizeof regs - n, " %s=%04x", segs[i], Word(v + 4 * (10 + i)));
   }
   const uint8_t *cr = v + VCPU_OFF_CR0;
   if (n > 0 && (size_t)n < sizeof regs) {
      n += snprintf(regs + n, sizeof regs - n, " cr0=%08x cr2=%08x cr3=%08x cr4=%08x", Word(cr),
                    Word(cr + 4), Word(cr + 8), Word(cr + 12));
   }
   /* The rest as hashes: the control block, the hidden segment parts
    * with the LDTR and TR selectors, the floating-point state in the
    * image that the host's kind of save uses, and the virtual time-stamp
    * counter. */
   uint64_t ctl = Fnv(0xcbf29ce484222325ull, v, 4);
   ctl = Fnv(ctl, v + VCPU_OFF_CONTROL + CTL_GDTR, 6);
   ctl = Fnv(ctl, v + VCPU_OFF_CONTROL + CTL_IDTR, 6);
   ctl = Fnv(ctl, v + VCPU_OFF_CONTROL + CTL_CPL, 4);
   uint64_t hidden =
      Fnv(0xcbf29ce484222325ull, v + VCPU_OFF_HIDDEN, (size_t)CPT_SEGMENTS * VCPU_HIDDEN_RECORD);
   const uint8_t *fp = v + VCPU_OFF_FPU;
   uint64_t fpu = 0xcbf29ce484222325ull;
   if (SharedArea_GetMisc(vm, MISC_HOST_CPU_FLAGS) & CPUID_FLAG_INTEL_FXSAVE) {
      fpu = Fnv(fpu, fp + FPU_OFF_FXSTATE, 512);
   } else {
      fpu = Fnv(fpu, fp + FPU_OFF_FSAVE, FPU_OFF_STATUS + 4 - FPU_OFF_FSAVE);
   }
   fpu = Fnv(fpu, fp + FPU_OFF_ERROR_FLAGS, 1);
   uint64_t tsc;
   memcpy(&tsc, v + VCPU_OFF_VTIME, sizeof tsc);
   Log("suspend-e2e %s: ram=%016" PRIx64 " pages=%u %s ctl=%016" PRIx64 " hidden=%016" PRIx64
       " fpu=%016" PRIx64 " vtime=%016" PRIx64 "\n",
       when, ram, pages, regs, ctl, hidden, fpu, tsc);
}


/* Call 326 as the checkpoint module serves it; a suspend whose save
 * succeeded stays in the save mode until the power-off. */
uint32_t
WatchCheckpointCall(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   uint32_t subCode = block[1];
   uint32_t r = CheckpointUserCall(data, block);
   if (subCode == CPT_CALL_SAVE && Checkpoint_IsSaving(vm) == CPT_MODE_SAVE &&
       vm->checkpoint != nullptr && Checkpoint_SuspendMark(vm->checkpoint)) {
      LogMachine(vm, "saved");
   }
   return r;
}


/* Deferred: runs from the monitor loop, never in the handler. */
void
SuspendRequested(int sig, void *data)
{
   VM *vm = static_cast<VM *>(data);
   if (vm != nullptr && VM_Current() == vm) {
      if (Checkpoint_IsSaving(vm) != 0) {
         Log("suspend-e2e: suspend request while a checkpoint is busy\n");
      } else {
         Log("suspend-e2e: suspend to disk requested\n");
         MonitorAction_Post(vm, MonitorAction{MACTION_CHECKPOINT, CPT_STAGE_SUSPEND, 0, 0});
      }
   }
   Sig_CallbackDone(sig);
}


/* After the resume entry: the restored machine, and the two hooks. */
bool
SuspendablePowerOn(VM *vm)
{
   if (vm->checkpoint != nullptr && Checkpoint_IsSaving(vm) == CPT_MODE_RESTORE) {
      LogMachine(vm, "restored");
   }
   MonitorLoop_RegisterHandler(vm, MONCALL_CHECKPOINT, WatchCheckpointCall, vm);
   Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, SuspendRequested, vm);
   return true;
}

} // namespace


int
main(int argc, char **argv)
{
   const ModulePowerOnTable &own = Machine_PowerOnTable;
   size_t n = 0;
   bool placed = false;
   for (size_t i = 0; i < own.count && n + 1 < kMaxEntries; i++) {
      entries[n++] = own.entries[i];
      if (own.entries[i].powerOn == Checkpoint_ResumeVM) {
         entries[n++] = ModulePowerOnEntry{SuspendablePowerOn};
         placed = true;
      }
   }
   if (!placed) {
      fprintf(stderr, "ostrel_suspendable: no resume entry in the power-on table\n");
      return 1;
   }
   table = ModulePowerOnTable{entries, n};
   MonitorLinked_Install();
   Machine_Install();
   MainSetPowerOnTable(&table);
   return Main_Run(argc, argv);
}
