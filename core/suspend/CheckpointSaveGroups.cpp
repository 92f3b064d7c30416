/*
 * CheckpointSaveGroups.cpp --
 *
 *    The checkpoint groups of the state kept in the shared area: "cpu"
 *    (vcpu[0] and the segment descriptors that the monitor hands over in
 *    call 326), "memory" (guest memory, mapped back from a suspend file)
 *    and the groups of the devices' own shared blocks, which the machine's
 *    wiring registers after them (the IDE registers of the "VIDE" block).
 */
#include "core/suspend/CheckpointSaveInt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/host/HostCPU.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/PhysMem.h"
#include "core/Sig.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

enum { CONTROL_FLAG_APIC = 32, APIC_REGS_SIZE = 1024, TOUCH_CHILD_PAGES = 2048 };
constexpr uint32_t kSelStateDefault = 0x11888888u;


/* ES..GS are words 10 to 15; the monitor keeps the LDTR and TR
 * selectors with their hidden parts. */
uint8_t *
CheckpointSelector(uint8_t *v, int s)
{
   return s < 6 ? v + 4 * (10 + s) : v + VCPU_OFF_HIDDEN + VCPU_HIDDEN_RECORD * s + 12;
}


/* A value with index 2 whose vcpu word may not exist (null). */
void
At32Slot(CheckpointState *cs, const char *name, int32_t n, uint8_t *p)
{
   uint32_t v = 0;
   if (p != nullptr) {
      memcpy(&v, p, sizeof v);
   }
   if (CPT_Item32A(cs, name, 0, n, &v) && p != nullptr && !CPT_Saving(cs)) {
      memcpy(p, &v, sizeof v);
   }
}


void
CheckpointCPURegisters(CheckpointState *cs, CheckpointFlow *f, uint8_t *v)
{
   static const struct {
      const char *name;
      int word;
   } regs[] = {{"eax", 2}, {"ebx", 5}, {"ecx", 3}, {"edx", 4},
               {"edi", 9}, {"esi", 8}, {"ebp", 7}, {"esp", 6}};
   CPT_Item32At(cs, "eflags", 0, -1, v + 0);
   CPT_Item32At(cs, "eip", 0, -1, v + 4);
   for (const auto &r : regs) {
      CPT_Item32At(cs, r.name, 0, -1, v + 4 * r.word);
   }
   for (int s = 0; s < CPT_SEGMENTS; s++) {
      CPT_Item32At(cs, "S", 0, s, CheckpointSelector(v, s));
      CPT_Item32A(cs, "S.limit", 0, s, &f->desc[s].limit);
      CPT_Item32A(cs, "S.base", 0, s, &f->desc[s].base);
      CPT_Item32A(cs, "S.rights", 0, s, &f->desc[s].rights);
   }
   if (!CPT_Item32At(cs, "selState", 0, -1, v + VCPU_OFF_SELSTATE) && !CPT_Saving(cs)) {
      memcpy(v + VCPU_OFF_SELSTATE, &kSelStateDefault, 4);
   }
   CPT_Item64At(cs, "curVtime", 0, -1, v + VCPU_OFF_VTIME);
}


void
CheckpointCPUControl(CheckpointState *cs, uint8_t *v)
{
   uint8_t *c = v + VCPU_OFF_CONTROL;
   CPT_Item32At(cs, "EFLAGS", 0, -1, c + CTL_EFLAGS);
   /* The monitor keeps CR2..CR4 and DR0..DR3 in the ten words after CR0
    * (monitor/vmm/VmmShared.h); CR1, DR4 and DR5 have no word and are
    * saved as 0. */
   static const int8_t crWord[5] = {0, -1, 1, 2, 3}; // words from CR0 at 100
   static const int8_t drWord[8] = {4, 5, 6, 7, -1, -1, 11, 12};
   for (int n = 0; n < 5; n++) {
      At32Slot(cs, "CR", n, crWord[n] < 0 ? nullptr : v + VCPU_OFF_CR0 + 4 * crWord[n]);
   }
   for (int n = 0; n < 8; n++) {
      At32Slot(cs, "DR", n, drWord[n] < 0 ? nullptr : v + VCPU_OFF_CR0 + 4 * drWord[n]);
   }
   CPT_Item16At(cs, "GDTR", 0, 0, c + CTL_GDTR);
   CPT_Item32At(cs, "GDTR", 0, 1, c + CTL_GDTR + 2);
   CPT_Item16At(cs, "IDTR", 0, 0, c + CTL_IDTR);
   CPT_Item32At(cs, "IDTR", 0, 1, c + CTL_IDTR + 2);
   CPT_Item32At(cs, "SMBASE", 0, -1, c + CTL_SMBASE);
   CPT_Item64At(cs, "sysEnterCS", 0, -1, c + CTL_SYSENTER_CS);
   CPT_Item64At(cs, "sysEnterESP", 0, -1, c + CTL_SYSENTER_ESP);
   CPT_Item64At(cs, "sysEnterEIP", 0, -1, c + CTL_SYSENTER_EIP);
   CPT_Item8A(cs, "INTR", 0, -1, c + CTL_INTR);
   CPT_Item8A(cs, "NMI", 0, -1, c + CTL_NMI);
   CPT_Item8A(cs, "inSMM", 0, -1, c + CTL_SMM);
   CPT_Item8A(cs, "SVClevel", 0, -1, c + CTL_SVCLEVEL);
   CPT_Item32At(cs, "errorCode", 0, -1, c + CTL_ERROR_CODE);
   CPT_Item32At(cs, "CPL", 0, -1, c + CTL_CPL);
   uint8_t hold = c[CTL_HOLDOFF];
   if (CPT_Item8A(cs, "holdOffInterrupts", 0, -1, &hold) && !CPT_Saving(cs)) {
      uint32_t word = hold;
      memcpy(c + CTL_HOLDOFF, &word, 4);
   }
   CPT_Item32At(cs, "breakpointPresent", 0, -1, c + CTL_BP_PRESENT);
   for (int n = 0; n < 4; n++) {
      CPT_Item32At(cs, "breakpoint", 0, n, c + CTL_BREAKPOINT + 4 * n);
   }
}


/* False (mode 9, with a message) when the file's floating-point image is
 * of the other kind than this host's. */
bool
CheckpointFPU(CheckpointState *cs, VM *vm, uint8_t *v)
{
   uint8_t *fpu = v + VCPU_OFF_FPU;
   uint8_t hasFx = (SharedArea_GetMisc(vm, MISC_HOST_CPU_FLAGS) & CPUID_FLAG_INTEL_FXSAVE) != 0;
   uint8_t stored = hasFx;
   CPT_Item8A(cs, "fpu:fxsave", 0, -1, &stored);
   Log("CheckpointFPU: hasFXSave=%s\n", hasFx ? "true" : "false");
   if (stored != hasFx) {
      Log("CheckpointFPU: Cannot restore checkpoint \n");
      Msg_Post(MSG_ERROR, "msg.checkpoint.fpu.mismatch",
               "The saved floating-point state was made by a processor that saves it %s "
               "FXSAVE; this processor cannot restore it.\n",
               stored ? "with" : "without");
      cs->mode = CPT_MODE_FAILED;
      return false;
   }
   if (hasFx) {
      for (int n = 0; n < 512; n++) {
         CPT_Item8A(cs, "fpu:fxstate", 0, n, fpu + FPU_OFF_FXSTATE + n);
      }
   } else {
      static const char *const fields[] = {"fpu:cwd", "fpu:swd", "fpu:twd", "fpu:fip",
                                           "fpu:fcs", "fpu:foo", "fpu:fos"};
      for (int n = 0; n < 7; n++) {
         CPT_Item32At(cs, fields[n], 0, -1, fpu + FPU_OFF_FSAVE + 4 * n);
      }
      for (int n = 0; n < 20; n++) {
         CPT_Item32At(cs, "fpu:st_space", 0, n, fpu + FPU_OFF_ST + 4 * n);
      }
      CPT_Item32At(cs, "fpu:status", 0, -1, fpu + FPU_OFF_STATUS);
   }
   if (!CPT_Item8A(cs, "fpu:errorFlags", 0, -1, fpu + FPU_OFF_ERROR_FLAGS) && !CPT_Saving(cs)) {
      fpu[FPU_OFF_ERROR_FLAGS] = 0;
   }
   return true;
}


void
CheckpointAPIC(CheckpointState *cs, VM *vm, uint8_t *v)
{
   uint8_t *apic = v + VCPU_OFF_APIC;
   uint32_t flags = SharedArea_GetMisc(vm, MISC_CONTROL_FLAGS);
   if (CPT_Saving(cs) && !(flags & CONTROL_FLAG_APIC)) {
      return;
   }
   if (CPT_Item32At(cs, "apic:lineState", 0, -1, apic) && !CPT_Saving(cs)) {
      SharedArea_SetMisc(vm, MISC_CONTROL_FLAGS, flags | CONTROL_FLAG_APIC);
   }
   CPT_Item8A(cs, "apic:extINT", 0, -1, apic + 4);
   CPT_Item8A(cs, "apic:latchedAPR", 0, -1, apic + 5);
   if (vm->vmm != nullptr && vm->vmm->apic != nullptr) {
      CPT_Block(cs, "apic:regs", 0, -1, vm->vmm->apic, APIC_REGS_SIZE, -1);
   }
}


/* The monitor reloads its hidden segment parts from vcpu[0]; a restore
 * puts the saved descriptors and selectors there. */
void
CheckpointPutHidden(CheckpointFlow *f, uint8_t *v)
{
   for (int s = 0; s < CPT_SEGMENTS; s++) {
      uint8_t *rec = v + VCPU_OFF_HIDDEN + VCPU_HIDDEN_RECORD * s;
      uint32_t words[3] = {f->desc[s].limit, f->desc[s].base, f->desc[s].rights};
      memcpy(rec, words, sizeof words);
      if (s < 6) {
         memcpy(rec + 12, CheckpointSelector(v, s), 4);
      }
   }
}


/* One byte of every page, under the memory-probe guard. */
void
CheckpointTouchGuarded(const uint8_t *base, uint32_t pages)
{
   volatile uint8_t sink = 0;
   if (Sig_ProbeBegin(sigsetjmp(*Sig_ProbeJmpBuf(), 1)) != 0) {
      return;
   }
   for (uint32_t i = 0; i < pages; i++) {
      sink = sink + base[(size_t)i * 4096];
   }
   Sig_ProbeEnd();
}

/* The saved guest memory must be the machine's: a shorter block would
 * leave memory half restored, and mapping past it would reach beyond the
 * file.  The item goes back to the look-ahead ring for the read. */
bool
CheckpointMemorySizeMatches(CheckpointState *cs, uint32_t size)
{
   CPTItem item;
   bool fromRing;
   if (cs->dumper == nullptr || !DumperFindItem(cs->dumper, "Memory", 0, 0, &item, &fromRing)) {
      return true; // nothing saved: the memory keeps its contents
   }
   DumperKeepItem(cs->dumper, &item);
   uint32_t stored = (item.header & 0x3F) == CPT_LARGE ? item.length : 0;
   if (stored == size) {
      return true;
   }
   Msg_Post(MSG_ERROR, "msg.checkpoint.memsize",
            "The saved state has %u KB of guest memory, but the virtual machine is configured "
            "with %u KB.\n",
            stored / 1024, size / 1024);
   cs->mode = CPT_MODE_FAILED;
   return false;
}

} // namespace


void
CheckpointTouchMemory(VM *, uint8_t *base, uint32_t pages)
{
   if (pages <= TOUCH_CHILD_PAGES) {
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < pages; i++) {
         sink = sink + base[(size_t)i * 4096];
      }
      return;
   }
   /* The child reads the pages into the page cache while the machine
    * goes on; a grandchild does it so that nobody needs to wait. */
   pid_t pid = fork();
   if (pid == 0) {
      if (fork() == 0) {
         CheckpointTouchGuarded(base, pages);
      }
      _exit(0);
   }
   if (pid > 0) {
      waitpid(pid, nullptr, 0);
   }
}


bool
CheckpointCPU(CheckpointState *cs, void *data)
{
   VM *vm = static_cast<VM *>(data);
   CheckpointFlow *f = CheckpointFlowOf(cs);
   uint8_t *v = CheckpointVcpu(vm);
   if (CPT_Saving(cs) && f->callBlock != nullptr) {
      memcpy(f->desc, reinterpret_cast<uint8_t *>(f->callBlock) + CPT_DESC_BLOCK_OFFSET,
             sizeof f->desc);
   } else if (CPT_Saving(cs)) {
      for (int s = 0; s < CPT_SEGMENTS; s++) {
         memcpy(&f->desc[s], v + VCPU_OFF_HIDDEN + VCPU_HIDDEN_RECORD * s, CPT_DESC_SIZE);
      }
   }
   CheckpointCPURegisters(cs, f, v);
   CheckpointCPUControl(cs, v);
   if (!CheckpointFPU(cs, vm, v)) {
      return false;
   }
   CheckpointAPIC(cs, vm, v);
   if (!CPT_Saving(cs)) {
      CheckpointPutHidden(f, v);
   }
   return true;
}


void
CheckpointCopyDescriptors(CheckpointState *cs)
{
   CheckpointFlow *f = CheckpointFlowOf(cs);
   if (f->callBlock != nullptr) {
      memcpy(reinterpret_cast<uint8_t *>(f->callBlock) + CPT_DESC_BLOCK_OFFSET, f->desc,
             sizeof f->desc);
   }
}


bool
CheckpointMemory(CheckpointState *cs, void *data)
{
   VM *vm = static_cast<VM *>(data);
   CheckpointFlow *f = CheckpointFlowOf(cs);
   uint32_t pages = PhysMem_GetRamPages();
   uint32_t size = pages * 4096;
   uint32_t mask = CPT_Saving(cs) ? 0xFFFF : 0xFFF;
   CPT_Item32A(cs, "align_mask", 0, 0, &mask);
   if (CPT_Saving(cs)) {
      if (f->suspendFile && f->mappedMemory) {
         return CPT_ReserveBlock(cs, "Memory", 0, 0, vm->guestMemBase, size, (int32_t)mask);
      }
      return CPT_Block(cs, "Memory", 0, 0, vm->guestMemBase, size, (int32_t)mask);
   }
   if (!CheckpointMemorySizeMatches(cs, size)) {
      return false;
   }
   if (!f->creatingMemory) {
      /* Guest memory exists already: read the saved pages into it. */
      if (vm->guestMemBase == nullptr ||
          !CPT_Block(cs, "Memory", 0, 0, vm->guestMemBase, size, (int32_t)mask)) {
         return false;
      }
      f->memoryRestored = 1;
      return true;
   }
   bool remote = Hostinfo_IsRemoteFS(f->dir[0] != '\0' ? f->dir : ".");
   bool mapShared = !remote && f->suspendFile;
   bool map = mapShared || (!remote && Config_GetBool(FALSE, "checkpoint.mmap"));
   if (map) {
      cs->mapFlags = (cs->mapFlags & ~(uint32_t)CPT_MAP_SHARED) | (mapShared ? CPT_MAP_SHARED : 0);
      void *p = CPT_MemoryBlock(vm, cs, "Memory", 0, 0, f->memHint, size, (int32_t)mask);
      if (p != nullptr) {
         vm->guestMemBase = static_cast<uint8_t *>(p);
         f->mappedMemory = mapShared;
         snprintf(f->mappedFrom, sizeof f->mappedFrom, "%s", f->base);
         f->mappedBase = static_cast<uint8_t *>(p);
         f->mappedSize = size;
         f->memoryRestored = 1;
         Log("Memory mapped %s to %s\n", mapShared ? "shared" : "private", f->base);
         CheckpointTouchMemory(vm, vm->guestMemBase, pages);
         return true;
      }
   }
   uint8_t *mem = Monitor_AllocRegion(vm, size, f->memHint, false, "Memory", nullptr);
   if (mem == nullptr || !CPT_Block(cs, "Memory", 0, 0, mem, size, (int32_t)mask)) {
      return false;
   }
   vm->guestMemBase = mem;
   f->memoryRestored = 1;
   return true;
}


namespace {

void (*sharedDeviceGroups)(VM *vm);

} // namespace


void
Checkpoint_SetSharedDeviceGroups(void (*registerGroups)(VM *vm))
{
   sharedDeviceGroups = registerGroups;
}


void
Checkpoint_RegisterCPUGroups(VM *vm)
{
   Checkpoint_RegisterGroup("memory", CheckpointMemory, nullptr, vm);
   Checkpoint_RegisterGroup("cpu", CheckpointCPU, nullptr, vm);
   if (sharedDeviceGroups != nullptr) {
      sharedDeviceGroups(vm);
   }
}
