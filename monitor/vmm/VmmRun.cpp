/*
 * VmmRun.cpp --
 *
 *    The monitor's run loop: request 203 enters here and leaves with the
 *    next monitor call.  At the first entries the monitor checks the
 *    shared layout (call 302) and finds its blocks (call 303); then every
 *    entry takes up the results of the call just made, loads the guest
 *    registers and TSC from vcpu[0], applies the queued actions, and runs
 *    the processor in slices until something needs user level: a queued
 *    call (ports, timer, disks, logs), the poll rate (311 every 10 ms and
 *    312 every millisecond of host time and at counter 0's expiries), the
 *    virtual-time deadline (314), a halt (316) or a reset (317).  Every
 *    return leaves the registers and the TSC in vcpu[0].
 *
 *    Virtual time: the guest's TSC runs at the host TSC's rate while the
 *    processor runs a slice (at least one cycle per instruction) and stands
 *    still between slices and while user level has the machine.
 */
#include "monitor/vmm/IoApic.h"
#include "monitor/vmm/Pic8259.h"
#include "monitor/vmm/Pit8254.h"
#include "monitor/vmm/Port92.h"
#include "monitor/vmm/VmmMachine.h"

#include <cstring>

#include "monitor/vmm/VmmCheckpoint.h"
#include "monitor/vmm/VmmCpuState.h"
#include "monitor/vmm/VmmIde.h"
#include "monitor/vmm/VmmSvga.h"
#include "monitor/vmm/VmmVga.h"

VmmMachine vmmMachine;

namespace {

enum : uint32_t {
   CALL_LAYOUT = 302,
   CALL_BLOCK = 303,
   CALL_LOG = 307,
   CALL_POLL = 311,
   CALL_TIMER = 312,
   CALL_DEADLINE = 314,
   CALL_HALT = 316,
   CALL_RESET = 317,
   CALL_CHECKPOINT = 326,

   ACT_LINES = 402,
   ACT_A20 = 403,
   ACT_MEM = 409,
   ACT_SMI = 410,
   ACT_RESET = 411,
   ACT_ROM = 412,
   ACT_TICK = 420,
   ACT_SLOT = 421,
};

VmmMachine &M = vmmMachine;

const uint32_t kLayout[VMM_LAYOUT_ENTRIES] = {
   VMM_OFF_VERSION,    VMM_OFF_VCPU,        VMM_OFF_VCPU_END,    VMM_OFF_RPC,
   VMM_OFF_RPC_TYPE,   VMM_OFF_RPC_BLOCK,   VMM_OFF_RPC_DATA0,   VMM_OFF_MISC,
   VMM_OFF_START_TIME, VMM_OFF_START_COUNT, VMM_OFF_START_TIME2, VMM_OFF_MHZ,
   VMM_OFF_EXIT_VTIME, VMM_OFF_TIME_IN_MON,
};

struct BlockRow {
   const char *name;
   uint32_t size;
};
const BlockRow kBlocks[VMM_BLOCKS] = {
   {"MonitorAction", 520}, {"LogLevels", 102}, {"Poll", 32},    {"PhysMem", 172}, {"IOSpace", 5376},
   {"VIDE", 2588},         {"VGA", 1336},      {"SVGA", 3408},  {"PIT", 336},     {"Speaker", 2},
   {"A20Lines", 2},        {"PIC", 80},        {"IOAPIC", 232},
};
enum {
   BLK_ACTION,
   BLK_LOG,
   BLK_POLL,
   BLK_PHYSMEM,
   BLK_IOSPACE,
   BLK_VIDE,
   BLK_VGA,
   BLK_SVGA,
   BLK_PIT,
   BLK_SPEAKER,
   BLK_A20,
   BLK_PIC,
   BLK_IOAPIC
};

uint64_t
HostTsc(void)
{
   return __builtin_ia32_rdtsc();
}

uint32_t
Get32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

void
Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

void
Put16(uint8_t *p, uint16_t v)
{
   memcpy(p, &v, 2);
}

uint64_t
GetTscWord(void)
{
   uint64_t v;
   memcpy(&v, M.vcpu + VCPU_TSC, 8);
   return v;
}

uint64_t
GuestTsc(void)
{
   return CpuTscNow(&M.cpu);
}

uint64_t GuestClock(void *);

/* ---- the service table for the monitor's devices ---- */

void *
HostBlock(const char *name)
{
   for (int i = 0; i < VMM_BLOCKS; i++) {
      if (strcmp(kBlocks[i].name, name) == 0) {
         return M.blockOffset[i] != 0 ? M.shared + M.blockOffset[i] : nullptr;
      }
   }
   return nullptr;
}

uint8_t *
HostUserPtr(uint32_t addr)
{
   return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
}

void
HostReadPhys(uint32_t addr, void *buf, uint32_t len)
{
   Cpu_ReadPhys(&M.cpu, addr, buf, len);
}

void
HostWritePhys(uint32_t addr, const void *buf, uint32_t len)
{
   Cpu_WritePhys(&M.cpu, addr, buf, len);
   Cpu_InvalidatePhys(&M.cpu, addr, len);
}

uint8_t *
HostRamPtr(uint32_t addr, uint32_t len)
{
   if (M.ram == nullptr || (uint64_t)addr + len > M.ramSize ||
       ((uint64_t)addr + len > 0xA0000 && addr < 0x100000)) {
      return nullptr;
   }
   return M.ram + addr;
}

void
HostInvalidate(uint32_t addr, uint32_t len)
{
   Cpu_InvalidatePhys(&M.cpu, addr, len);
}

uint32_t
HostMhz(void)
{
   uint32_t mhz = M.misc != nullptr ? M.misc[VMM_MISC_MHZ] : 0;
   return mhz != 0 ? mhz : 1;
}

bool
HostRegisterPorts(uint16_t first, uint16_t count, VmmIoIn in, VmmIoOut out, void *ctx)
{
   if (M.hookCount >= VMM_MAX_HOOKS) {
      return false;
   }
   M.hooks[M.hookCount++] = VmmPortHook{first, count, in, out, ctx};
   return true;
}

void
HostUnregisterPorts(uint16_t first, uint16_t count)
{
   uint32_t j = 0;
   for (uint32_t i = 0; i < M.hookCount; i++) {
      if (M.hooks[i].first == first && M.hooks[i].count == count) {
         continue;
      }
      M.hooks[j++] = M.hooks[i];
   }
   M.hookCount = j;
}

bool
HostMapMmio(uint32_t base, uint32_t size, const CpuMmioOps *ops)
{
   for (uint32_t i = 0; i < M.mmioCount; i++) {
      if (M.mmio[i].base == base) {
         M.mmio[i].size = size;
         M.mmio[i].ops = *ops;
         M.mapDirty = true;
         return true;
      }
   }
   if (M.mmioCount >= VMM_MAX_MMIO) {
      return false;
   }
   M.mmio[M.mmioCount++] = VmmMmioWindow{base, size, *ops, nullptr};
   M.mapDirty = true;
   return true;
}

bool
HostMapMemory(uint32_t base, uint32_t size, uint8_t *host, const CpuMmioOps *writeOps)
{
   static const CpuMmioOps none = {nullptr, nullptr, nullptr};
   if (host == nullptr || !HostMapMmio(base, size, writeOps != nullptr ? writeOps : &none)) {
      return false;
   }
   for (uint32_t i = 0; i < M.mmioCount; i++) {
      if (M.mmio[i].base == base) {
         M.mmio[i].host = host;
      }
   }
   return true;
}

void
HostGuestState(CpuState *out)
{
   Cpu_GetState(&M.cpu, out);
}

/* The guest's two-level page walk, 4 MB pages where CR4 allows them. */
bool
HostLinearToPhys(uint32_t lin, uint32_t *phys)
{
   enum : uint32_t { CR0_PG = 0x80000000u, CR4_PSE = 0x10, PTE_P = 1, PDE_PS = 0x80 };
   if (!(M.cpu.cr[0] & CR0_PG)) {
      *phys = lin & M.cpu.a20_mask;
      return true;
   }
   uint32_t pde;
   Cpu_ReadPhys(&M.cpu, (M.cpu.cr[3] & ~0xFFFu) + (lin >> 22) * 4, &pde, 4);
   if (!(pde & PTE_P)) {
      return false;
   }
   if ((pde & PDE_PS) && (M.cpu.cr[4] & CR4_PSE)) {
      *phys = (pde & 0xFFC00000u) | (lin & 0x3FFFFFu);
      return true;
   }
   uint32_t pte;
   Cpu_ReadPhys(&M.cpu, (pde & ~0xFFFu) + ((lin >> 12) & 0x3FF) * 4, &pte, 4);
   if (!(pte & PTE_P)) {
      return false;
   }
   *phys = (pte & ~0xFFFu) | (lin & 0xFFF);
   return true;
}

bool
HostRegisterAction(uint32_t code, VmmActionFn fn, void *ctx)
{
   if (M.actionHookCount >= VMM_MAX_ACTIONS) {
      return false;
   }
   M.actionHooks[M.actionHookCount++] = VmmActionHook{code, fn, ctx};
   return true;
}

void
HostStop(void)
{
   M.stopRequested = true;
   Cpu_RequestStop(&M.cpu);
}

void
HostLog(const char *text)
{
   uint32_t words[VMM_CALL_MAX_WORDS] = {0};
   size_t n = strlen(text);
   size_t room = sizeof words - 1;
   memcpy(words, text, n < room ? n : room);
   VmmRun_PostCall(CALL_LOG, words, VMM_CALL_MAX_WORDS, nullptr, nullptr);
}

/* ---- vcpu[0] ---- */

void
SaveVcpu(uint32_t call)
{
   CpuState s;
   Cpu_GetState(&M.cpu, &s);
   uint8_t *v = M.vcpu;
   Put32(v + VCPU_EIP, s.eip);
   for (int i = 0; i < 8; i++) {
      Put32(v + VCPU_REGS + 4 * i, s.regs[i]);
   }
   for (int i = 0; i < 6; i++) {
      Put32(v + VCPU_SEGS + 4 * i, s.seg[i].sel);
   }
   Put32(v + VCPU_EFLAGS, s.eflags);
   Put32(v + VCPU_CR0, s.cr[0]);
   const uint32_t ctl[10] = {s.cr[2], s.cr[3], s.cr[4], s.dr[0], s.dr[1],
                             s.dr[2], s.dr[3], 0,       0,       0};
   for (int i = 0; i < 10; i++) {
      Put32(v + VCPU_CTL + 4 * i, ctl[i]);
   }
   Put32(v + VCPU_DR6, s.dr[6]);
   Put32(v + VCPU_DR7, s.dr[7]);
   Put16(v + VCPU_GDTR, s.gdtr_limit);
   Put32(v + VCPU_GDTR + 2, s.gdtr_base);
   Put16(v + VCPU_IDTR, s.idtr_limit);
   Put32(v + VCPU_IDTR + 2, s.idtr_base);
   memcpy(v + VCPU_TSC, &s.tsc, 8);
   /* The rest of the processor state (hidden segment parts, x87 images,
    * MSRs) in the monitor's bytes of vcpu[0] is read only by the
    * checkpoint call: converting it at every return would cost more than
    * the return itself. */
   if (call == CALL_CHECKPOINT) {
      VmmCpuState_Save(&s, v);
   }
}

/* What user level may have changed: the general registers (the backdoor
 * answers through them) and the TSC (a halt advances it). */
void
LoadVcpu(void)
{
   for (int i = 0; i < 8; i++) {
      M.cpu.regs[i] = Get32(M.vcpu + VCPU_REGS + 4 * i);
   }
   M.cpu.tsc = GetTscWord();
}

int32_t
Return(uint32_t call)
{
   SaveVcpu(call);
   Put32(M.shared + VMM_OFF_RPC_TYPE, call);
   uint64_t now = HostTsc();
   M.timeInMonitor += now - M.hostEntry;
   uint64_t tsc = M.cpu.tsc;
   memcpy(&M.misc[VMM_MISC_EXIT_VTIME], &tsc, 8);
   memcpy(&M.misc[VMM_MISC_TIME_IN_MON], &M.timeInMonitor, 8);
   return (int32_t)call;
}

/* Returns the oldest queued call. */
int32_t
ReturnQueued(void)
{
   VmmQueuedCall *c = &M.calls[M.callHead];
   M.callHead = (M.callHead + 1) % VMM_MAX_CALLS;
   M.callCount--;
   M.current.done = c->done;
   M.current.ctx = c->ctx;
   M.currentValid = true;
   M.block[0] = 0;
   for (uint32_t i = 0; i < c->count && i + 1 < VMM_CALL_BLOCK_WORDS; i++) {
      M.block[i + 1] = c->words[i];
   }
   return Return(c->call);
}

/* ---- the first entries: layout check and blocks ---- */

int32_t
Handshake(void)
{
   const uint32_t layoutEnd = VMM_LAYOUT_ENTRIES;
   const uint32_t blocksEnd = layoutEnd + VMM_BLOCKS;
   if (M.step > layoutEnd && M.step <= blocksEnd) {
      M.blockOffset[M.step - layoutEnd - 1] = M.block[2];
   }
   if (M.step < layoutEnd) {
      memset(M.block, 0, VMM_CALL_BLOCK_WORDS * 4);
      M.block[1] = M.step;
      M.block[2] = kLayout[M.step];
      M.step++;
      Put32(M.shared + VMM_OFF_RPC_TYPE, CALL_LAYOUT);
      return CALL_LAYOUT;
   }
   if (M.step < blocksEnd) {
      const BlockRow *b = &kBlocks[M.step - layoutEnd];
      memset(M.block, 0, VMM_CALL_BLOCK_WORDS * 4);
      M.block[1] = b->size;
      memcpy(&M.block[3], b->name, strlen(b->name) + 1);
      M.step++;
      Put32(M.shared + VMM_OFF_RPC_TYPE, CALL_BLOCK);
      return CALL_BLOCK;
   }
   return 0;
}

void
PowerOnDevices(void)
{
   M.actions = static_cast<VmmActionQueue *>(HostBlock("MonitorAction"));
   M.ports = static_cast<VmmPortTable *>(HostBlock("IOSpace"));
   M.physMem = static_cast<VmmPhysMem *>(HostBlock("PhysMem"));
   M.poll = static_cast<VmmPollShared *>(HostBlock("Poll"));
   M.dev.pic = static_cast<VmmPicBlock *>(HostBlock("PIC"));
   M.dev.ioapic = static_cast<VmmIoApicBlock *>(HostBlock("IOAPIC"));
   M.dev.a20 = static_cast<VmmA20Lines *>(HostBlock("A20Lines"));
   M.dev.pit.pit = static_cast<VmmPitBlock *>(HostBlock("PIT"));
   M.dev.pit.speaker = static_cast<VmmSpeaker *>(HostBlock("Speaker"));
   M.dev.pit.mhz = HostMhz();
   M.dev.events = 0;
   /* After a restore the interrupt controllers hold the saved state (the
    * flag is taken, and cleared, by the checkpoint unit's attach below). */
   bool restored = (M.shared + VMM_OFF_MISC)[VMMCPT_RESTORED_BYTE] == 1;
   if (M.dev.pic != nullptr && !restored) {
      Pic8259_Reset(M.dev.pic);
   }
   if (M.dev.ioapic != nullptr && !restored) {
      IoApic_Reset(M.dev.ioapic);
   }
   Cpu_Init(&M.cpu, &vmmIoOps);
   Cpu_SetClock(&M.cpu, GuestClock, nullptr);
   /* Guest code runs translated when the driver gave memory for it. */
   if (Cpu_SetCodeBuffer(&M.cpu, M.services.codeWrite, M.services.codeExec, M.services.codeSize)) {
      Cpu_SetTranslatedPath(&M.cpu, true);
      Cpu_SetTranslateAfter(&M.cpu, VMM_TRANSLATE_AFTER);
   }
   Cpu_Reset(&M.cpu);
   if (M.dev.a20 != nullptr) {
      Cpu_SetA20(&M.cpu, Port92_A20Enabled(M.dev.a20));
   }
   VmmMem_Setup();
   VmmVga_Attach(&vmmHost);
   VmmSvga_Attach(&vmmHost);
   VmmIde_Attach(&vmmHost);
   VmmCheckpoint_Attach(&vmmHost);
   VmmMem_Rebuild();
   M.cpu.tsc = GetTscWord();
   M.last311 = M.last312 = HostTsc();
   M.running = true;
}

/* ---- actions ---- */

void
ApplyActions(void)
{
   VmmActionQueue *q = M.actions;
   if (q == nullptr) {
      return;
   }
   uint32_t n = q->count < 32 ? q->count : 32;
   for (uint32_t i = 0; i < n; i++) {
      const VmmAction *a = &q->entries[i];
      switch (a->code) {
      case ACT_LINES:
         if (M.dev.pic != nullptr) {
            VmmDevices_SetLines(&M.dev, a->arg[0], a->arg[1]);
            VmmIo_TakeDeviceEvents();
         }
         break;
      case ACT_A20:
         if (M.dev.a20 != nullptr) {
            Cpu_SetA20(&M.cpu, Port92_A20Enabled(M.dev.a20));
         }
         break;
      case ACT_MEM:
         Cpu_InvalidatePhys(&M.cpu, a->arg[0], a->arg[1]);
         break;
      case ACT_RESET:
         M.resetPending = true;
         break;
      case ACT_ROM:
         M.mapDirty = true;
         break;
      case ACT_SLOT:
         VmmIo_ArmSlot(a->arg[0]);
         break;
      case ACT_SMI:
      case ACT_TICK:
         break; // no system management mode; the tick needs nothing here
      default:
         for (uint32_t h = 0; h < M.actionHookCount; h++) {
            if (M.actionHooks[h].code == a->code) {
               M.actionHooks[h].fn(M.actionHooks[h].ctx, a->code, a->arg);
            }
         }
         break;
      }
   }
   q->count = 0;
   q->lineEntry = 0;
}

/* ---- time ---- */

/* The guest time that host time hostNow stands for.  Only the time inside
 * slices counts, so the monitor's own work between slices and at its
 * entries and returns does not show as jumps of guest time.
 *
 * Inside a slice the host can stop us too (another task, the hypervisor
 * below): tens of microseconds, a thousand times a second on some hosts.
 * A guest that reads its clock every few instructions, as a calibration of
 * the TSC against the timer does, would see those as jumps and give up
 * (Linux's takes a step ten times its shortest as a sign of interference).
 * So between two readings a few instructions apart the clock moves at most
 * a few times what those instructions take in such loops; the host time
 * held back is owed to the guest and paid at the later readings, at most
 * a quarter of their own step each (all of it at a halt, and at once past
 * 100 ms), so that the clock still keeps host time over any longer
 * stretch.  Readings far apart in instructions take host time as it
 * comes. */
constexpr uint64_t kTightReadings = 256;   // instructions between readings close together
constexpr uint64_t kStepsHeld = 2;         // a step may be that many times the usual
constexpr uint64_t kRateUnits = 16;        // clockRate is in 1/16 host cycles
constexpr uint64_t kDefaultNsPerInsn = 20; // before the first loop has been seen

uint64_t
GuestTimeAt(uint64_t hostNow)
{
   uint64_t retired = Cpu_InstructionsRetired(&M.cpu);
   uint64_t dh = hostNow > M.clockHost ? hostNow - M.clockHost : 0;
   uint64_t di = retired - M.clockRetired;
   uint64_t step = dh;
   if (di <= kTightReadings) {
      di = di != 0 ? di : 1; // two readings inside one instruction
      uint64_t usual = di * M.clockRate / kRateUnits;
      uint64_t allowed = kStepsHeld * usual + M.hostHz / 10000000u; // and 0.1 us
      if (dh > allowed) {
         step = allowed;
         M.clockDebt += dh - allowed;
      } else {
         /* The rate is the quickest seen; it creeps up now and then, so
          * that a host that has become slower is followed. */
         if (dh * kRateUnits < M.clockRate * di) {
            uint64_t rate = dh * kRateUnits / di;
            M.clockRate = rate != 0 ? rate : 1;
         }
      }
      if ((++M.clockReadings & 4095) == 0) {
         M.clockRate += M.clockRate / 8 + 1;
      }
   }
   if (step == dh && M.clockDebt != 0) {
      uint64_t pay = dh / 4 < M.clockDebt ? dh / 4 : M.clockDebt;
      step += pay;
      M.clockDebt -= pay;
   }
   if (M.clockDebt > M.hostHz / 10) { // never more than 100 ms behind
      step += M.clockDebt;
      M.clockDebt = 0;
   }
   M.clockHost = hostNow;
   M.clockRetired = retired;
   M.clockGuest += step;
   return M.clockGuest;
}

/* A new slice: the clock goes on from the guest TSC, which instructions
 * and user level (a halt) may have moved on. */
void
StartClock(uint64_t hostNow)
{
   M.clockHost = hostNow;
   M.clockGuest = M.cpu.tsc;
   M.clockRetired = Cpu_InstructionsRetired(&M.cpu);
}

/* A halt: the guest is not looking, so what the clock owes is paid. */
void
PayClockDebt(void)
{
   M.cpu.tsc += M.clockDebt;
   M.clockDebt = 0;
}

/* Brings the guest TSC up to the clock at the end of the current slice. */
void
CatchUpTsc(uint64_t hostNow)
{
   uint64_t target = GuestTimeAt(hostNow);
   if (M.cpu.tsc < target) {
      M.cpu.tsc = target;
   }
}

/* The processor's clock: inside a slice the TSC and the timer read by the
 * guest follow host time, not only the instruction count, so a guest's
 * calibration loop sees both move at one steady rate. */
uint64_t
GuestClock(void *)
{
   return GuestTimeAt(HostTsc());
}

bool
DeadlineReached(void)
{
   uint32_t deadline = M.misc[VMM_MISC_DEADLINE];
   return deadline != 0 && (int32_t)((uint32_t)M.cpu.tsc - deadline) >= 0;
}

/* A halt with interrupts off usually ends the guest: say where. */
void
LogHalt(void)
{
   static const char hex[] = "0123456789abcdef";
   char text[96] = "monitor: halted with interrupts off at ";
   size_t n = strlen(text);
   uint32_t cs = M.cpu.seg[CPU_CS].sel, eip = M.cpu.eip;
   for (int i = 12; i >= 0; i -= 4) {
      text[n++] = hex[(cs >> i) & 0xF];
   }
   text[n++] = ':';
   for (int i = 28; i >= 0; i -= 4) {
      text[n++] = hex[(eip >> i) & 0xF];
   }
   text[n++] = '\n';
   text[n] = 0;
   HostLog(text);
}

int32_t
RunGuest(void)
{
   for (;;) {
      if (M.mapDirty) {
         VmmMem_Rebuild();
      }
      if (M.resetPending) {
         M.resetPending = false;
         return Return(CALL_RESET);
      }
      if (M.callCount != 0) {
         return ReturnQueued();
      }
      uint64_t now = HostTsc();
      if (DeadlineReached()) {
         return Return(CALL_DEADLINE);
      }
      if (now - M.last311 >= M.hostHz / 100) {
         M.last311 = M.last312 = now;
         return Return(CALL_POLL);
      }
      /* Also at every expiry of counter 0, so that user level sees each
       * period of a timer as fast as the millisecond poll on its own and
       * a spinning guest gets every tick (at most every 1/8 ms). */
      if (now - M.last312 >= M.hostHz / 1000 ||
          (M.cpu.tsc >= M.nextTick && now - M.last312 >= M.hostHz / 8000)) {
         M.last312 = now;
         return Return(CALL_TIMER);
      }
      M.stopRequested = false;
      uint64_t before = Cpu_InstructionsRetired(&M.cpu);
      StartClock(HostTsc());
      CpuExit e = Cpu_Run(&M.cpu, VMM_SLICE);
      CatchUpTsc(HostTsc());
      M.instructions += Cpu_InstructionsRetired(&M.cpu) - before;
      switch (e) {
      case CPU_EXIT_HLT:
         PayClockDebt();
         if (!(CpuGetFlags(&M.cpu) & F_IF) && !M.haltLogged) {
            M.haltLogged = true;
            LogHalt();
         }
         if (M.callCount != 0) {
            return ReturnQueued();
         }
         return Return(CALL_HALT);
      case CPU_EXIT_RESET:
         M.resetPending = true;
         break;
      default:
         break;
      }
   }
}

int32_t
EntryInit(uint32_t *record, const VmmServices *services)
{
   memset(&M, 0, (size_t)(reinterpret_cast<uint8_t *>(&M.cpu) - reinterpret_cast<uint8_t *>(&M)));
   vmmHost.shared = nullptr;
   M.shared = HostUserPtr(record[3]);
   M.crossPage = HostUserPtr(record[4]);
   if (M.shared == nullptr) {
      return -1;
   }
   vmmHost.shared = M.shared;
   M.block = reinterpret_cast<uint32_t *>(M.shared + VMM_OFF_RPC_BLOCK);
   M.misc = reinterpret_cast<uint32_t *>(M.shared + VMM_OFF_MISC);
   M.vcpu = M.shared + VMM_OFF_VCPU;
   if (services != nullptr) {
      M.services = *services;
   }
   uint32_t mhz = M.services.cpuMHz != 0 ? M.services.cpuMHz : record[9];
   M.hostHz = (uint64_t)(mhz != 0 ? mhz : 1000) * 1000000u;
   M.clockRate = M.hostHz * kRateUnits * kDefaultNsPerInsn / 1000000000u;
   M.initialised = true;
   return 0;
}

int32_t
EntryLate(void)
{
   return 0;
}

int32_t
EntryRun(void)
{
   if (!M.initialised) {
      return -1;
   }
   M.hostEntry = HostTsc();
   if (!M.running) {
      int32_t call = Handshake();
      if (call != 0) {
         return call;
      }
      PowerOnDevices();
   }
   if (M.currentValid) {
      M.currentValid = false;
      if (M.current.done != nullptr) {
         M.current.done(M.current.ctx, M.block);
      }
   }
   LoadVcpu();
   M.guestEntry = M.cpu.tsc;
   ApplyActions();
   VmmIo_UpdateIrq();
   M.nextTick = M.dev.pit.pit != nullptr ? Pit8254_NextExpiry(&M.dev.pit, 0, M.cpu.tsc) : PIT_NONE;
   return RunGuest();
}

void
EntryRelease(void)
{
   M.initialised = false;
   M.running = false;
   /* The driver unmaps the memory for translated code after this. */
   Cpu_SetCodeBuffer(&M.cpu, nullptr, nullptr, 0);
}

const VmmEntryOps kEntryOps = {EntryInit, EntryLate, EntryRun, EntryRelease};

} // namespace


VmmHost vmmHost = {
   nullptr,       HostBlock,          HostUserPtr,       HostReadPhys,
   HostWritePhys, HostRamPtr,         HostInvalidate,    VmmRun_Tsc,
   HostMhz,       VmmIo_SetLine,      HostRegisterPorts, HostUnregisterPorts,
   HostMapMmio,   HostRegisterAction, VmmRun_PostCall,   HostStop,
   HostLog,       HostMapMemory,      HostGuestState,    HostLinearToPhys,
};


bool
VmmRun_PostCall(uint32_t call, const uint32_t *words, unsigned count, VmmCallDone done, void *ctx)
{
   if (M.callCount >= VMM_MAX_CALLS) {
      return false;
   }
   VmmQueuedCall *c = &M.calls[(M.callHead + M.callCount) % VMM_MAX_CALLS];
   c->call = call;
   c->count = count < (unsigned)VMM_CALL_MAX_WORDS ? count : (unsigned)VMM_CALL_MAX_WORDS;
   for (uint32_t i = 0; i < c->count; i++) {
      c->words[i] = words[i];
   }
   c->done = done;
   c->ctx = ctx;
   M.callCount++;
   Cpu_RequestStop(&M.cpu);
   return true;
}


uint64_t
VmmRun_Tsc(void)
{
   return GuestTsc();
}


const VmmEntryOps *
Vmm_GetEntryOps(void)
{
   return &kEntryOps;
}
