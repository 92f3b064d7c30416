/*
 * MonitorStart.cpp --
 *
 *    Monitor start-up: guest memory and the other regions, the monitor's
 *    address space, the cross page, request 201 and the image placed page
 *    by page; the late set-up with request 202.  The host layer's
 *    requests come through MonitorHostOps.
 */
#include "core/images/MonitorStart.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/GuestOS.h"
#include "core/host/HostLinux.h"
#include "core/host/HostMem.h"
#include "core/host/Kymon.h"
#include "core/log/Log.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

uint32_t
HostPageNumber(VM *vm, const void *addr)
{
   return Host_LookupMPN(vm, const_cast<void *>(addr));
}

/* The host layer's requests (the driver or its stand-in). */
int
HostInitVMRecord(VM *vm, MonitorStartupRecord *rec)
{
   return Host_InitVM(vm, reinterpret_cast<uint32_t *>(rec));
}
// Turns the host layer's status, where 0 means success, into the bool that MonitorHostOps expects.
bool
HostWriteProtectOk(VM *vm, void *addr, uint32_t size)
{
   return Host_WriteProtect(vm, addr, size) == 0;
}
uint32_t
HostLocalApic(VM *vm)
{
   return Host_DisableNMI(vm);
}
// Filled by position in the field order of MonitorHostOps; the local wrappers appear where a host
// function's signature or result differs from the field's.
const MonitorHostOps kHostOps = {
   HostPageNumber, HostInitVMRecord,   Host_LateInit,  HostWriteProtectOk,
   HostLocalApic,  Host_GetIOAPICBase, Host_OSVersion, Host_IsSMP,
};

const MonitorHostOps *gHostOps = &kHostOps;

/*
 * The world-switch code (i386, entered by a far call with the save
 * context, the descriptor-table pair and the context to load on the
 * stack): saves GDTR, IDTR, TR, the far return address, CR3, the
 * general and segment registers into the first context; loads GDTR from
 * the second argument, then CR3, DS, TR, SS:ESP, ES, FS, GS, IDTR and the
 * general registers from the third and returns far to its entry.
 */
const uint8_t kSwitchCode[SWITCH_CODE_SIZE] = {
   0x50, 0x53, 0x8B, 0x44, 0x24, 0x10, 0x0F, 0x01, 0x00, 0x0F, 0x01, 0x48, 0x10, 0x0F, 0x00, 0x48,
   0x18, 0x8B, 0x5C, 0x24, 0x08, 0x89, 0x58, 0x1A, 0x66, 0x8B, 0x5C, 0x24, 0x0C, 0x66, 0x89, 0x58,
   0x1E, 0x0F, 0x20, 0xDB, 0x89, 0x58, 0x3C, 0x89, 0x48, 0x4C, 0x89, 0x50, 0x50, 0x89, 0x68, 0x5C,
   0x89, 0x70, 0x60, 0x89, 0x78, 0x64, 0x5B, 0x89, 0x58, 0x54, 0x5B, 0x89, 0x58, 0x48, 0x89, 0x60,
   0x58, 0x8C, 0x40, 0x68, 0x8C, 0x48, 0x6C, 0x8C, 0x50, 0x70, 0x8C, 0x58, 0x74, 0x8C, 0x60, 0x78,
   0x8C, 0x68, 0x7C, 0x8B, 0x5C, 0x24, 0x0C, 0x0F, 0x01, 0x13, 0x8B, 0x44, 0x24, 0x10, 0x8B, 0x58,
   0x3C, 0x0F, 0x22, 0xDB, 0x8E, 0x58, 0x74, 0x0F, 0x00, 0x58, 0x18, 0x8E, 0x50, 0x70, 0x8B, 0x60,
   0x58, 0x8E, 0x40, 0x68, 0x8E, 0x60, 0x78, 0x8E, 0x68, 0x7C, 0x0F, 0x01, 0x58, 0x10, 0xFF, 0x70,
   0x1E, 0xFF, 0x70, 0x1A, 0x8B, 0x48, 0x4C, 0x8B, 0x50, 0x50, 0x8B, 0x58, 0x54, 0x8B, 0x68, 0x5C,
   0x8B, 0x70, 0x60, 0x8B, 0x78, 0x64, 0x8B, 0x40, 0x48, 0xCB, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
   0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
};

// Keeps the low 32 bits, the width of the address words in the cross page, the start-up record and
// the fifth page. On a 64-bit build this loses nothing only for addresses below 4 GB.
uint32_t
Addr32(const void *p)
{
   return (uint32_t)(uintptr_t)p;
}

// The casts between Device and VMMDevice rely on dev being the first member. vm->vmm is cleared
// before the unmapping, which works because MonitorUnmapAll reaches the region list through the
// device and not through the VM.
void
MonitorPowerOff(Device *dev)
{
   VMMDevice *vmm = (VMMDevice *)dev;
   Log_SyncLevels();
   if (dev->vm != nullptr && dev->vm->vmm == vmm) {
      dev->vm->vmm = nullptr;
   }
   MonitorUnmapAll(dev);
   free(vmm);
}

// Holds nothing but the Device, which comes first, so VMMLatePowerOff can free the Device pointer
// it is given as the block that calloc returned.
struct VMMLateDevice {
   Device dev;
};

void
VMMLatePowerOff(Device *dev)
{
   free(dev);
}

// Handler for backdoor command 1. data is the VM that Monitor_PowerOn registered, and the estimate
// is the one copied from the driver's answer to request 201; without a shared area the result is
// 0.
uint32_t
MonitorGetMHz(void *data, uint32_t *frame)
{
   (void)frame;
   VM *vm = (VM *)data;
   return vm->misc != nullptr ? vm->misc->words[MISC_MHZ_ESTIMATE] : 0;
}

/* Guest memory and the other regions the monitor maps (SMRAM, the BIOS
 * shadow store, the two APIC pages), entered in the physical-memory
 * map.  They come before the monitor's own page slots, which the rest of
 * the start-up fills. */
bool
MonitorInitMemory(VM *vm, VMMDevice *vmm, uint32_t mb)
{
   // Sizes are counted in 4 KB pages, 256 to the megabyte: 32 MB gives 8192 pages.
   PhysMem_SetRamPages(mb * 256);
   vm->misc->words[MISC_MEM_SHARE] = (uint32_t)vm->memShare;
   uint8_t *mem;
   // The two sources are released differently: shared memory through shmHandle, an ordinary
   // mapping through the region list. MonitorUnmapAll handles both.
   if (Config_GetBool(FALSE, "memUseSHM")) {
      mem = (uint8_t *)Host_AllocShm(&vmm->shmHandle, mb << 20, 0x20000000);
   } else {
      // The caller has limited mb to 512, so mb << 20 is at most 0x20000000 and cannot overflow.
      mem = Monitor_MapMemoryRegion(vm, mb << 20, (void *)(uintptr_t)0x20000000, false, "Memory",
                                    nullptr);
   }
   if (mem == nullptr) {
      return false;
   }
   vm->guestMemBase = mem;
   vmm->smram = Monitor_AllocRegion(vm, 64 * 1024, nullptr, false, "SMRAM", nullptr);
   vmm->bios = Monitor_AllocRegion(vm, 256 * 1024, nullptr, false, "BIOS", nullptr);
   vmm->apic = Monitor_AllocRegion(vm, MONITOR_PAGE, nullptr, false, "APIC", nullptr);
   vmm->ioapic = Monitor_AllocRegion(vm, MONITOR_PAGE, nullptr, false, "IOAPIC", nullptr);
   if (vmm->smram == nullptr || vmm->bios == nullptr || vmm->apic == nullptr ||
       vmm->ioapic == nullptr) {
      return false;
   }
   /* The monitor writes the BIOS shadow store itself (guest writes to
    * shadowed ROM); the fifth page tells it where the two stores are. */
   uint32_t *fifth = reinterpret_cast<uint32_t *>(vmm->fifth);
   fifth[MONITOR_FIFTH_MAGIC_WORD] = MONITOR_FIFTH_MAGIC;
   fifth[MONITOR_FIFTH_BIOS_WORD] = Addr32(vmm->bios);
   fifth[MONITOR_FIFTH_SMRAM_WORD] = Addr32(vmm->smram);
   // Ranges are given as first and last page, both inclusive. Page 0xFEE00 is address 0xFEE00000,
   // and 32 MB of guest memory covers pages 0 to 8191. The first failure stops the chain and fails
   // the start-up.
   return PhysMem_AddRange(0xFEE00, 0xFEE00, 0, Addr32(vmm->apic)) &&
          PhysMem_AddRange(0xFEC00, 0xFEC00, 0, Addr32(vmm->ioapic)) &&
          PhysMem_AddRange(0, mb * 256 - 1, 0, Addr32(mem));
}

uint32_t
PageNumber(VM *vm, const void *addr)
{
   return gHostOps->pageNumber(vm, addr);
}

/* Enters the monitor's own pages and the four shared-area pages in the
 * fixed slots of its page table: the monitor finds each of them at the
 * slot it was built for. */
bool
MonitorMapPages(VM *vm, VMMDevice *vmm)
{
   // Other code depends on these numbers. The stack page in slot 1 spans 0x1000 to 0x1FFF and so
   // contains MONITOR_STACK_TOP; the TSS descriptor expects the cross page in slot 2; GDTR expects
   // the 16 KB table in slots 3 to 6, in order. Slots are relative to the window, not to the page
   // table.
   struct {
      uint32_t slot;
      uint8_t *addr;
   } map[] = {
      {9, (uint8_t *)vmm->pageDir},
      {8, (uint8_t *)vmm->monitorPTPage},
      {1, vmm->stack},
      {7, vmm->fifth},
      {2, vmm->crossPage},
      {3, vmm->gdt},
      {4, vmm->gdt + 0x1000},
      {5, vmm->gdt + 0x2000},
      {6, vmm->gdt + 0x3000},
      {10, vmm->area8k},
      {11, vmm->area8k + 0x1000},
   };
   for (const auto &m : map) {
      // Page number 0 is the failure value of the host operation, so it must not reach a
      // page-table entry.
      uint32_t mpn = PageNumber(vm, m.addr);
      if (mpn == 0) {
         return false;
      }
      MonitorSetPTE(vm, m.slot, m.addr, mpn, false);
   }
   uint8_t *shared = SharedArea_GetBase();
   for (uint32_t i = 0; i < 4; i++) {
      // A missing shared area is folded into the same failure path as a failed lookup. The four
      // pages take slots 12 to 15, just below the image at MONITOR_IMAGE_SLOT.
      uint32_t mpn = shared != nullptr ? PageNumber(vm, shared + i * MONITOR_PAGE) : 0;
      if (mpn == 0) {
         return false;
      }
      MonitorSetPTE(vm, 12 + i, shared + i * MONITOR_PAGE, mpn, false);
   }
   return true;
}

/* Tells the monitor where the host's local and I/O APICs are (found on
 * the host or set in the configuration), before it first runs. */
bool
MonitorApics(VM *vm)
{
   uint32_t *w = vm->misc->words;
   int32_t base = Config_GetLong(0, "hostapic.apicbase");
   // The configured value is a page number: 0xFEE00 becomes 0xFEE00000. A nonzero setting also
   // skips the host request altogether.
   uint32_t lapic = base != 0 ? (uint32_t)base * 4096 : gHostOps->localApic(vm);
   if (lapic != 0) {
      Log("APIC: Local APIC at 0x%x\n", lapic);
      // One word carries two things: the page address in the upper 20 bits and, if configured, a
      // version in the lower 12. The address bits are cleared first so that the OR cannot mix
      // them.
      lapic &= ~0xFFFu;
      if (!Config_NotSet("hostapic.apicversion")) {
         lapic |= (uint32_t)Config_GetLong(0, "hostapic.apicversion") & 0xFFF;
      }
   }
   w[MISC_LOCAL_APIC] = lapic;

   base = Config_GetLong(0, "hostapic.ioapicbase");
   uint32_t ioapic = base != 0 ? (uint32_t)base * 4096 : gHostOps->ioApic(vm);
   if (ioapic != 0) {
      Log("APIC: IO APIC at 0x%x\n", ioapic);
      // Applies to addresses found on the host, not to configured ones. The mask ignores bits 10
      // to 15, so 0xFEC00000 and 0xFEC01000 pass while 0xFED00000 leads to the question.
      if (base == 0 && (ioapic & ~0xFC00u) != 0xFEC00000) {
         if (Msg_Hint(TRUE, "hint.moninit.badIOAPICaddr", MSG_HINT_OKCANCEL,
                      "Could not determine the IO-APIC base address.\nPress OK to use the default "
                      "value, Cancel to abort.\n") == 1) {
            return false;
         }
         ioapic = 0xFEC00000;
      }
      ioapic &= ~0xFFFu;
      if (!Config_NotSet("hostapic.ioapicversion")) {
         ioapic |= (uint32_t)Config_GetLong(0, "hostapic.ioapicversion") & 0xFFF;
      }
   }
   // Stays 0 when no I/O APIC was found; the version setting is then not applied either.
   w[MISC_IO_APIC] = ioapic;
   return true;
}

/* The processor's reset state in vcpu[0]. */
void
MonitorResetVcpu(Vcpu *v)
{
   // Clearing first matters: the registers not named below start as 0, and the assignments after
   // it would otherwise be wiped.
   memset(v, 0, sizeof *v);
   v->eip = 0xFFF0;
   v->regs[2] = 0x699; // EDX
   // Bit 1 of EFLAGS is reserved and reads as 1 on x86.
   v->eflags = 2;
   v->cr0 = 0x10;
   v->dr6 = 0xFFFF0FF0;
   v->dr7 = 0x400;
   v->gdtr[0] = 0xFF;
   v->gdtr[1] = 0xFF;
   v->idtr[0] = 0xFF;
   v->idtr[1] = 0xFF;
}

} // namespace

void
Monitor_SetHostOps(const MonitorHostOps *ops)
{
   // Passing null restores the default table, so gHostOps itself does not become null through this
   // call.
   gHostOps = ops != nullptr ? ops : &kHostOps;
}

// Splits the 4 MB that one page-directory entry covers. With fourMB the monitor gets the whole of
// it; otherwise it gets the upper half, starting at page-table entry 512. For index 1023 without
// fourMB, 1023 << 22 is 0xFFC00000 and 512 << 12 adds 0x200000, giving base 0xFFE00000 and mask
// 0x1FFFFF.
MonitorWindow
MonitorComputeWindow(uint32_t pdeIndex, bool fourMB)
{
   MonitorWindow w;
   w.pageOffset = fourMB ? 0 : 512;
   w.sizeMask = fourMB ? 0x3FFFFF : 0x1FFFFF;
   w.linearBase = pdeIndex << 22 | w.pageOffset << 12;
   return w;
}

// Packs base, limit and attributes into the scattered fields of an i386 segment descriptor. The
// limit is that of the last byte, not a size.
void
MonitorMakeDescriptorEx(uint8_t d[8], uint32_t base, uint32_t limit, int type, int dpl, bool big)
{
   // The limit field has 20 bits. Larger limits are stored in 4 KB units with the granularity bit
   // set: 0x1FFFFF becomes 0x1FF, which the processor expands back to 0x1FFFFF. The low 12 bits
   // are dropped and read as ones.
   bool pages = limit > 0xFFFFF;
   if (pages) {
      limit >>= 12;
   }
   bool system = type == DESC_TYPE_TSS;
   d[0] = (uint8_t)limit;
   d[1] = (uint8_t)(limit >> 8);
   d[2] = (uint8_t)base;
   d[3] = (uint8_t)(base >> 8);
   d[4] = (uint8_t)(base >> 16);
   // 0x80 marks the segment present and 0x10 marks it as code or data, which a TSS must not have.
   // At privilege level 0 this gives 0x9A for code, 0x92 for data and 0x89 for the TSS.
   d[5] = (uint8_t)(0x80 | (dpl & 3) << 5 | (system ? 0 : 0x10) | (type & 15));
   d[6] = (uint8_t)((pages ? 0x80 : 0) | (big && !system ? 0x40 : 0) | ((limit >> 16) & 15));
   d[7] = (uint8_t)(base >> 24);
}

void
MonitorMakeDescriptor(uint8_t d[8], uint32_t base, uint32_t limit, int type)
{
   MonitorMakeDescriptorEx(d, base, limit, type, 0, true);
}

uint32_t
MonitorWriteSwitchCode(uint8_t *dest)
{
   memcpy(dest, kSwitchCode, SWITCH_CODE_SIZE);
   return SWITCH_CODE_SIZE;
}

// Maps the host kernel version to the mode word for the monitor, with 0 meaning unsupported, on
// which Monitor_PowerOn gives up. The ranges leave gaps: 2.1.100 yields 0, while 2.1.123 yields
// 33. The SMP bit is not added for 2.0 kernels; 2.2 with SMP gives 34 | 0x1000, or 0x1022.
uint32_t
MonitorHostApicMode(int major, int minor, int patch, bool smp)
{
   uint32_t smpBit = smp ? 0x1000 : 0;
   if (major == 2 && minor == 0 && patch >= 30) {
      return 32;
   }
   if (major == 2 && minor == 1 && patch >= 123) {
      return 33 | smpBit;
   }
   if (major == 2 && minor == 2) {
      return 34 | smpBit;
   }
   /* Every later kernel is accepted and handled as the newest known one. */
   if (major > 2 || (major == 2 && minor >= 3)) {
      return 35 | smpBit;
   }
   return 0;
}

void
MonitorBuildDescriptors(uint8_t *gdt, const MonitorWindow *win, uint32_t controlFlags)
{
   uint32_t base = win->linearBase, limit = win->sizeMask;
   MonitorMakeDescriptorEx(gdt + MONITOR_SEL_CODE, base, limit, DESC_TYPE_CODE, 0, true);
   MonitorMakeDescriptorEx(gdt + MONITOR_SEL_DATA, base, limit, DESC_TYPE_DATA, 0, true);
   MonitorMakeDescriptorEx(gdt + MONITOR_SEL_DATA16, base, limit, DESC_TYPE_DATA, 0, false);
   // The TSS lies inside the cross page, which is mapped at slot 2 of the window, at offset 332 +
   // 32 = 364. The limit 231 covers the 104-byte TSS and the 128-byte I/O bitmap behind it, less
   // one.
   MonitorMakeDescriptorEx(gdt + MONITOR_SEL_TSS,
                           base + 2 * MONITOR_PAGE + CROSS_MONITOR_CONTEXT + SWITCH_TSS, 231,
                           DESC_TYPE_TSS, 0, true);
   MonitorMakeDescriptorEx(gdt + MONITOR_SEL_CODE_PL1, base, limit, DESC_TYPE_CODE, 1, true);
   MonitorMakeDescriptorEx(gdt + MONITOR_SEL_DATA_PL1, base, limit, DESC_TYPE_DATA, 1, true);
   // With flag 0x80 set, the limit of this flat segment comes from the window's base instead of 4
   // GB. Monitor_PowerOn clears the flag for a non-default directory index, so it must settle the
   // flags before calling this.
   MonitorMakeDescriptorEx(gdt + MONITOR_SEL_FLAT_PL1, 0,
                           (controlFlags & 0x80) != 0 ? base : 0xFFFFFFFF, DESC_TYPE_DATA, 1, true);
}

void
MonitorBuildCrossDescriptor(uint8_t *gdt, uint32_t crossLinear)
{
   // Can be built only after request 201, because the driver chooses crossLinear. The segment
   // covers exactly one page; its limit 0xFFF fits the 20-bit field, so it stays byte-granular.
   MonitorMakeDescriptor(gdt + MONITOR_SEL_CROSS, crossLinear, 0xFFF, DESC_TYPE_CODE);
}

void
MonitorFillContext(CrossPage *cp, const MonitorWindow *win, uint32_t pageDirMPN)
{
   SwitchContext *c = &cp->monitorContext;
   // This also zeroes entryEip, so the image's entry point has to be stored after this call.
   memset(c, 0, sizeof *c);
   c->gdtrLimit = 0x3FFF;
   // The descriptor table occupies slots 3 to 6 of the window, which is why its base is three
   // pages in and its limit 0x3FFF, 16 KB less one.
   c->gdtrBase = win->linearBase + 3 * MONITOR_PAGE;
   c->tr = MONITOR_SEL_TSS;
   c->entryCs = MONITOR_SEL_CODE;
   // The same stack top serves privilege levels 0 to 2. It is an offset within the data segment,
   // whose base is the window, and not a linear address.
   c->tss.esp0 = c->tss.esp1 = c->tss.esp2 = MONITOR_STACK_TOP;
   c->tss.ss0 = c->tss.ss1 = c->tss.ss2 = MONITOR_SEL_DATA;
   c->tss.cr3 = pageDirMPN << 12;
   c->tss.esp = MONITOR_STACK_TOP;
   c->tss.es = c->tss.ss = c->tss.ds = MONITOR_SEL_DATA;
   c->tss.cs = MONITOR_SEL_CODE;
   // Puts the I/O bitmap directly behind the 104-byte TSS, where ioBitmap lies. Its bits are set
   // to 1, which denies the ports they cover to code without I/O privilege.
   c->tss.ioMapBase = 104;
   memset(c->ioBitmap, 0xFF, sizeof c->ioBitmap);
}

void
MonitorFillStartupRecord(MonitorStartupRecord *rec, int logFd, uint32_t sharedArea,
                         uint32_t crossPage)
{
   // Clears the driver's answer words as well, so they hold zeros until request 201 fills them.
   memset(rec, 0, sizeof *rec);
   rec->version = MONITOR_STARTUP_VERSION;
   rec->logFd = logFd;
   rec->sharedArea = sharedArea;
   rec->crossPage = crossPage;
}

VMMDevice *
MonitorNewDevice(VM *vm)
{
   // Zeroed memory is relied on: the region list, the shared-memory handle and the slot addresses
   // must start out empty.
   VMMDevice *vmm = (VMMDevice *)calloc(1, sizeof *vmm);
   if (vmm == nullptr) {
      return nullptr;
   }
   vmm->dev.name = "VMM";
   vmm->dev.powerOff = MonitorPowerOff;
   vmm->dev.coreDump = MonitorUnmapAll;
   // The device is registered and vm->vmm set before the allocation below, because
   // Monitor_AllocRegion records regions in vm->vmm. If that allocation fails, the device stays
   // registered and its powerOff hook frees it.
   Device_Add(vm, &vmm->dev);
   vm->vmm = vmm;
   uint8_t *low = Monitor_AllocRegion(vm, MONLOW_SIZE, nullptr, true, "MonLow", nullptr);
   if (low == nullptr) {
      return nullptr;
   }
   memset(low, 0, MONLOW_SIZE);
   vmm->monLow = low;
   vmm->gdt = low + MONLOW_GDT;
   vmm->pageDir = (uint32_t *)(low + MONLOW_PAGE_DIR);
   vmm->monitorPTPage = (uint32_t *)(low + MONLOW_MONITOR_PT);
   vmm->crossPT = (uint32_t *)(low + MONLOW_CROSS_PT);
   vmm->stack = low + MONLOW_STACK;
   vmm->fifth = low + MONLOW_FIFTH;
   vmm->area8k = low + MONLOW_AREA8K;
   vmm->crossPage = low + MONLOW_CROSS_PAGE;
   // Provisional: points at entry 0 until Monitor_PowerOn knows the window and adds its page
   // offset.
   vmm->monitorPT = vmm->monitorPTPage;
   return vmm;
}

// Maps one page of the monitor's window and remembers its user address. slot counts from the
// window's start: with page offset 512, slot 2 is entry 514 of the page table and slots 0 to 511
// are accepted. Anything higher is logged and ignored.
void
MonitorSetPTE(VM *vm, uint32_t slot, uint8_t *userAddr, uint32_t mpn, bool readOnly)
{
   VMMDevice *vmm = vm->vmm;
   uint32_t first = vm->misc != nullptr ? vm->misc->words[MISC_MONITOR_PAGE_OFFSET] : 0;
   if (slot >= MONITOR_PT_SLOTS - first) {
      Warning("MonitorSetPTE: slot %u outside the monitor's page table\n", slot);
      return;
   }
   // Bit 0 marks the entry present, bit 1 makes it writable.
   vmm->monitorPT[slot] = mpn << 12 | (readOnly ? 1u : 3u);
   vmm->slotAddr[slot] = userAddr;
}

// Works in four passes: mark the pages that the sections touch, give those pages consecutive
// places in one locked region, load or unpack the sections there, then map the pages. A failure
// clears ok, which skips the remaining passes and leads to the common clean-up. The region is not
// freed here; it stays on the device's list for MonitorUnmapAll.
bool
MonitorLoadImage(VM *vm, uint32_t *entry)
{
   LoaderLayout layout;
   LoaderImage *img = Loader_OpenMonitor(vm, &layout);
   if (img == nullptr) {
      return false;
   }
   uint32_t first = vm->misc->words[MISC_MONITOR_PAGE_OFFSET];
   uint32_t slots = MONITOR_PT_SLOTS - first;
   static const uint32_t kUnused = UINT32_MAX;
   uint32_t *pageOffset = (uint32_t *)malloc(slots * sizeof(uint32_t));
   bool *writable = (bool *)calloc(slots, sizeof(bool));
   if (pageOffset == nullptr || writable == nullptr) {
      free(pageOffset);
      free(writable);
      LoaderClose(img);
      Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
      return false;
   }
   for (uint32_t i = 0; i < slots; i++) {
      pageOffset[i] = kUnused;
   }
   bool ok = true;
   for (int s = 0; s < layout.count && ok; s++) {
      const LoaderLayoutEntry *e = &layout.entries[s];
      // Computed in 64 bits so that an address plus size near 4 GB cannot wrap and slip past the
      // check against slots.
      uint64_t last = ((uint64_t)e->addr + e->memSize + 4095) / 4096;
      if (last >= slots) {
         Msg_Post(MSG_ERROR, "msg.moninit.read", "Could not read monitor binary (%s).\n",
                  "section outside the monitor's window");
         ok = false;
         break;
      }
      for (uint64_t p = e->addr / 4096; p <= last; p++) {
         pageOffset[p] = 0;
         // Two sections may share a page; it becomes writable as soon as one of them needs that.
         writable[p] = writable[p] || e->writable;
      }
   }
   uint32_t used = 0;
   for (uint32_t i = 0; i < slots && ok; i++) {
      if (pageOffset[i] != kUnused) {
         // Packs the used pages in ascending order, so gaps in the image cost no memory: used
         // pages 16, 17 and 20 get offsets 0, 4096 and 8192. Neighbouring image pages stay
         // neighbours in the region.
         pageOffset[i] = used++ * MONITOR_PAGE;
      }
   }
   uint8_t *region = ok && used > 0 ? Monitor_AllocRegion(vm, used * MONITOR_PAGE, nullptr, true,
                                                          "Monitor", nullptr)
                                    : nullptr;
   if (ok && region == nullptr) {
      Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
      ok = false;
   }
   for (int s = 0; s < layout.count && ok; s++) {
      const LoaderLayoutEntry *e = &layout.entries[s];
      // A section can be filled in one piece although it spans several pages, because its marked
      // pages have consecutive offsets.
      uint8_t *dest = region + pageOffset[e->addr / 4096] + (e->addr & 0xFFF);
      if (e->zeroFill) {
         memset(dest, 0, e->memSize);
      } else if (!LoaderSeek(img, e->fileOffset)) {
         Msg_Post(MSG_ERROR, "msg.moninit.seek", "Could not lseek monitor binary (%s).\n",
                  Msg_ErrString());
         // A zero storedSize means the section is stored uncompressed, so memSize bytes are read
         // straight into place.
         ok = false;
      } else if (e->storedSize == 0) {
         if (LoaderRead(img, dest, e->memSize) != (int64_t)e->memSize) {
            Msg_Post(MSG_ERROR, "msg.moninit.read", "Could not read monitor binary (%s).\n",
                     Msg_ErrString());
            ok = false;
         }
      } else {
         uint8_t *buf = (uint8_t *)malloc(e->storedSize);
         // Passed in as the room at dest and returned as the unpacked length. A stream that
         // unpacks to less than memSize is rejected as well, since the rest of the section would
         // be left unset.
         uLongf len = e->memSize;
         if (buf == nullptr) {
            Msg_Post(MSG_ERROR, "msg.moninit.read", "Could not read monitor binary (%s).\n",
                     "no memory for decoding buffer");
            ok = false;
         } else if (LoaderRead(img, buf, e->storedSize) != (int64_t)e->storedSize) {
            Msg_Post(MSG_ERROR, "msg.moninit.read", "Could not read monitor binary (%s).\n",
                     Msg_ErrString());
            ok = false;
         } else if (uncompress(dest, &len, buf, e->storedSize) != Z_OK || len != e->memSize) {
            Msg_Post(MSG_ERROR, "msg.moninit.read", "Could not read monitor binary (%s).\n",
                     "decompression failed");
            ok = false;
         }
         free(buf);
      }
   }
   for (uint32_t p = 0; p < slots && ok; p++) {
      if (pageOffset[p] == kUnused) {
         continue;
      }
      uint32_t mpn = gHostOps != nullptr ? PageNumber(vm, region + pageOffset[p]) : 0;
      if (mpn == 0) {
         Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
         ok = false;
         break;
      }
      // The slot is the image's own page number, so code runs at the offsets it was linked for:
      // address 0x10000 lands in slot 16.
      MonitorSetPTE(vm, p, region + pageOffset[p], mpn, !writable[p]);
   }
   // Comes after the sections have been written through this same mapping. Failure gives a warning
   // and the start-up goes on.
   if (ok && (gHostOps == nullptr || gHostOps->writeProtect == nullptr ||
              !gHostOps->writeProtect(vm, region, used * MONITOR_PAGE))) {
      Warning("Error write protecting monitor.\n");
   }
   free(pageOffset);
   free(writable);
   LoaderClose(img);
   if (ok) {
      *entry = layout.entry;
   }
   return ok;
}

// Maps anonymous shared memory and, when the VM has a monitor device, records it there so that it
// is released with the device. Returns null on failure with nothing left allocated; handle, if
// given, receives the address itself.
uint8_t *
Monitor_AllocRegion(VM *vm, uint32_t size, void *hint, bool lock, const char *name, void **handle)
{
   (void)name;
   // The record is allocated before the mapping, so a failure of either leaves at most the record
   // to free.
   MonitorRegion *r = (MonitorRegion *)calloc(1, sizeof *r);
   if (r == nullptr) {
      return nullptr;
   }
   /* Inside the host layer's window below 4 GB, so 32-bit words can name it. */
   uint8_t *p = (uint8_t *)MapAnonMem(vm, size, (uintptr_t)hint,
                                      HOST_MAP_SHARED | (lock ? HOST_MAP_LOCK : 0));
   if (p == nullptr) {
      free(r);
      return nullptr;
   }
   r->addr = p;
   r->size = size;
   r->handle = p;
   if (handle != nullptr) {
      *handle = p;
   }
   if (vm != nullptr && vm->vmm != nullptr) {
      r->next = vm->vmm->regions;
      vm->vmm->regions = r;
   } else {
      free(r); // no device to own the record: the mapping stays the caller's
   }
   return p;
}

uint8_t *
Monitor_MapMemoryRegion(VM *vm, uint32_t size, void *hint, bool lock, const char *name,
                        void **handle)
{
   return Monitor_AllocRegion(vm, size, hint, lock, name, handle);
}

// Releases one region by its start address, using the size stored when it was allocated. An
// address that is not on the list, or a VM without a monitor device, leaves everything as it is.
void
Monitor_UnmapRegion(VM *vm, void *addr)
{
   Log("Unmapping memory at 0x%x\n", Addr32(addr));
   if (vm == nullptr || vm->vmm == nullptr) {
      return;
   }
   // Walks the links themselves rather than the records, so the first record needs no special case
   // when it is taken out.
   for (MonitorRegion **pp = &vm->vmm->regions; *pp != nullptr; pp = &(*pp)->next) {
      if ((*pp)->addr == addr) {
         MonitorRegion *r = *pp;
         *pp = r->next;
         Host_UnmapMem(vm, r->addr, r->size);
         free(r);
         return;
      }
   }
}

// Serves both as the coreDump hook and as part of power-off. It empties the list and clears the
// handle as it goes, so a second call finds nothing left to unmap.
void
MonitorUnmapAll(Device *dev)
{
   VMMDevice *vmm = (VMMDevice *)dev;
   if (vmm->shmHandle != nullptr) {
      // Needs guestMemBase as the attached address, so it has to run before that pointer is
      // cleared below.
      Host_FreeShm(vmm->shmHandle, dev->vm != nullptr ? dev->vm->guestMemBase : nullptr);
      vmm->shmHandle = nullptr;
   }
   while (vmm->regions != nullptr) {
      MonitorRegion *r = vmm->regions;
      vmm->regions = r->next;
      Host_UnmapMem(dev->vm, r->addr, r->size);
      free(r);
   }
   if (dev->vm != nullptr && dev->vm->guestMemBase != nullptr) {
      dev->vm->guestMemBase = nullptr;
   }
   memset(vmm->slotAddr, 0, sizeof vmm->slotAddr);
   vmm->monLow = vmm->crossPage = nullptr;
}

// Runs the start-up in a fixed order: window words before page-table entries, cross page before
// request 201, the driver's answer before the cross mapping, and write protection last. A false
// return undoes nothing here; from MonitorNewDevice on, clean-up rests with the device's powerOff
// hook.
bool
Monitor_PowerOn(VM *vm)
{
   int32_t mb = Config_GetLong(32, "memsize");
   if (vm->misc == nullptr) {
      Msg_Post(MSG_ERROR, "msg.monitor.nodriver",
               "The monitor cannot start: the shared area does not exist.\n");
      return false;
   }
   VMMDevice *vmm = MonitorNewDevice(vm);
   if (vmm == nullptr) {
      return false;
   }
   if (mb % 4 != 0) {
      Msg_Post(MSG_ERROR, "msg.monitor_init.memSizeMod4", "Memory size %d not a multiple of 4\n",
               mb);
      return false;
   }
   // Also catches 0 and negative multiples of 4, which pass the test above.
   if (mb > 512 || mb <= 0) {
      Msg_Post(
         MSG_ERROR, "msg.monitor_init.memSizeTooLarge",
         "Implementation restriction. Memory size of the virtual machine is limited to 512 MB.\n");
      return false;
   }
   if (!MonitorInitMemory(vm, vmm, (uint32_t)mb)) {
      return false;
   }
   uint32_t *w = vm->misc->words;
   w[MISC_MAX_GDT] = (uint32_t)GetOS_GetLong(vm, "monitor_init.maxGDT");
   w[MISC_MAX_LDT] = (uint32_t)GetOS_GetLong(vm, "monitor_init.maxLDT");
   bool fourMB = GetOS_GetLong(vm, "monitor_init.fourMB") == 1;
   // The mask keeps the index within the 1024 entries of a page directory.
   uint32_t pde = (uint32_t)Config_GetLong(MONITOR_DEFAULT_PDE, "monitor.pageDirIndex") & 1023;
   MonitorWindow win = MonitorComputeWindow(pde, fourMB);
   w[MISC_MONITOR_SIZE_MASK] = win.sizeMask;
   w[MISC_MONITOR_PAGE_OFFSET] = win.pageOffset;
   w[MISC_MONITOR_PDE_INDEX] = pde;
   if (pde != MONITOR_DEFAULT_PDE) {
      // MonitorBuildDescriptors reads this flag later and then gives the flat segment the full 4
      // GB limit.
      w[MISC_CONTROL_FLAGS] &= ~0x80u;
      Warning("Monitor_PowerOn() warning: unprotected monitor at PDE=%d\n", (int)pde);
   }
   w[MISC_MONITOR_LINEAR_BASE] = win.linearBase;
   // Must come before MonitorMapPages: MonitorSetPTE takes slots relative to this pointer and
   // checks them against the page offset stored just above.
   vmm->monitorPT = vmm->monitorPTPage + win.pageOffset;
   if (!MonitorMapPages(vm, vmm)) {
      Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
      return false;
   }
   CrossPage *cp = (CrossPage *)vmm->crossPage;
   cp->version = CROSS_PAGE_VERSION;
   cp->sharedAreaAddr = Addr32(SharedArea_GetBase());

   w[MISC_HOST_APIC_MODE] = MonitorHostApicMode(gHostOps->osVersion(0), gHostOps->osVersion(1),
                                                gHostOps->osVersion(2), gHostOps->smp());
   if (w[MISC_HOST_APIC_MODE] == 0) {
      Msg_Post(MSG_ERROR, "msg.moninit.kernelVersion",
               "This version of the Linux kernel is not supported.\n");
      return false;
   }
   if (!MonitorApics(vm)) {
      return false;
   }

   uint32_t pageDirMPN = PageNumber(vm, vmm->pageDir);
   uint32_t monPTMPN = PageNumber(vm, vmm->monitorPTPage);
   uint32_t crossPTMPN = PageNumber(vm, vmm->crossPT);
   uint32_t crossMPN = PageNumber(vm, vmm->crossPage);
   MonitorFillContext(cp, &win, pageDirMPN);
   MonitorResetVcpu(vm->vcpu);
   MonitorWriteSwitchCode(cp->switchCode);
   cp->monitorLinearBase = win.linearBase;
   // Hooks the page table into the directory at the window's index, which makes the filled slots
   // visible at linearBase.
   vmm->pageDir[pde] = monPTMPN << 12 | MONITOR_PDE_FLAGS;
   MonitorBuildDescriptors(vmm->gdt, &win, w[MISC_CONTROL_FLAGS]);

   MonitorStartupRecord rec;
   MonitorFillStartupRecord(&rec, vm->logFd, Addr32(SharedArea_GetBase()), Addr32(cp));
   if (gHostOps->initVM(vm, &rec) != 0) {
      return false;
   }
   // Copies the six answer words into the shared area in one go, starting at the start time; the
   // MHz estimate logged next is among them.
   memcpy(&w[MISC_START_TIME], rec.driver, sizeof rec.driver);
   Log("MHZEstimate %d\n", (int)w[MISC_MHZ_ESTIMATE]);

   // Maps the cross page at the linear address the driver uses for it, so that the switch code
   // stays at the same address when it loads CR3. For 0xC1234000 the directory index is 0x304 and
   // the table index 0x234.
   uint32_t lin = cp->crossLinear;
   vmm->crossPT[(lin >> 12) & 0x3FF] = crossMPN << 12 | 3;
   cp->crossPdeIndex = lin >> 22;
   cp->crossPde = crossPTMPN << 12 | 3;
   vmm->pageDir[lin >> 22] = cp->crossPde;
   MonitorBuildCrossDescriptor(vmm->gdt, lin);

   uint32_t entry;
   if (!MonitorLoadImage(vm, &entry)) {
      return false;
   }
   // Completes the context from MonitorFillContext, since the entry point is known only once the
   // image has been loaded.
   cp->monitorContext.entryEip = entry;
   // Last, because the steps above write to the page tables, descriptors and cross page through
   // this mapping.
   if (gHostOps->writeProtect == nullptr || !gHostOps->writeProtect(vm, vmm->monLow, MONLOW_SIZE)) {
      Warning("Can't read-only monitor pages!\n");
   }
   Backdoor_RegisterCommand(1, MonitorGetMHz, vm);
   return true;
}

// Adds a second small device, which owns nothing but its own record, and then issues the late
// request if the host table provides one.
bool
VMMLate_PowerOn(VM *vm)
{
   VMMLateDevice *late = (VMMLateDevice *)calloc(1, sizeof *late);
   if (late == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(578)", 786);
   }
   late->dev.name = "VMMLate";
   late->dev.powerOff = VMMLatePowerOff;
   Device_Add(vm, &late->dev);
   if (gHostOps != nullptr && gHostOps->lateInit != nullptr) {
      gHostOps->lateInit(vm);
   }
   return true;
}
