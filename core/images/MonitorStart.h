/*
 * MonitorStart.h --
 *
 *    Monitor start-up: the "MonLow" pages (descriptor table, page
 *    directory and tables, stack, cross page), the monitor's window of
 *    linear addresses, the cross page with the world-switch code and the
 *    monitor's switch context, the start-up record of request 201, and
 *    the monitor image placed page by page.  Every guest-visible or
 *    driver-visible layout here is byte-exact.
 */
#ifndef CORE_MONITORSTART_H
#define CORE_MONITORSTART_H

#include <cstddef>
#include <cstdint>

#include "core/Device.h"
#include "core/images/Loader.h"
#include "core/VM.h"

enum : uint32_t {
   MONITOR_PAGE = 4096,
   MONITOR_PT_SLOTS = 1024,
   MONLOW_SIZE = 48 * 1024,
   MONLOW_GDT = 0, // 16 KB descriptor table
   MONLOW_PAGE_DIR = 0x4000,
   MONLOW_MONITOR_PT = 0x5000,
   MONLOW_CROSS_PT = 0x6000,
   MONLOW_STACK = 0x7000,
   MONLOW_FIFTH = 0x8000,
   MONLOW_AREA8K = 0x9000,
   MONLOW_CROSS_PAGE = 0xB000,

   MONITOR_IMAGE_SLOT = 16, // the image is linked from 0x10000
   MONITOR_STACK_TOP = 0x1FF0,
   MONITOR_DEFAULT_PDE = 1023,
   MONITOR_PDE_FLAGS = 0x67,

   CROSS_PAGE_VERSION = 6012,
   MONITOR_STARTUP_VERSION = 6026,
   SWITCH_CODE_SIZE = 175,
};

/* Words of MonLow's fifth page that user level fills for the monitor. */
enum : uint32_t {
   MONITOR_FIFTH_MAGIC = 0x534F4942, // "BIOS"
   MONITOR_FIFTH_MAGIC_WORD = 0,
   MONITOR_FIFTH_BIOS_WORD = 1,  // user address of the BIOS shadow store
   MONITOR_FIFTH_SMRAM_WORD = 2, // user address of the SMRAM store
};

/* Selectors of the monitor's descriptor table. */
enum : uint16_t {
   MONITOR_SEL_TSS = 0x3F68,
   MONITOR_SEL_CODE = 0x3F70,
   MONITOR_SEL_DATA = 0x3F78,
   MONITOR_SEL_DATA16 = 0x3F80,
   MONITOR_SEL_CODE_PL1 = 0x3F88,
   MONITOR_SEL_DATA_PL1 = 0x3F90,
   MONITOR_SEL_FLAT_PL1 = 0x3F98,
   MONITOR_SEL_CROSS = 0x3FA0,
};

/* Descriptor types. */
enum { DESC_TYPE_DATA = 2, DESC_TYPE_TSS = 9, DESC_TYPE_CODE = 10 };

#pragma pack(push, 1)
/* The i386 task-state segment. */
struct I386TSS {
   uint32_t link, esp0, ss0, esp1, ss1, esp2, ss2, cr3, eip, eflags;
   uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
   uint32_t es, cs, ss, ds, fs, gs, ldt;
   uint16_t trap, ioMapBase;
};
static_assert(sizeof(I386TSS) == 104, "TSS size");

/* The processor state that the world-switch code saves and loads. */
struct SwitchContext {
   uint16_t gdtrLimit;
   uint32_t gdtrBase;
   uint8_t pad6[10];
   uint16_t idtrLimit;
   uint32_t idtrBase;
   uint8_t pad22[2];
   uint16_t tr;
   uint32_t entryEip;
   uint16_t entryCs;
   I386TSS tss;
   uint8_t ioBitmap[128];
};
static_assert(sizeof(SwitchContext) == 264, "SwitchContext size");
static_assert(offsetof(SwitchContext, idtrLimit) == 16, "SwitchContext IDTR");
static_assert(offsetof(SwitchContext, tr) == 24, "SwitchContext TR");
static_assert(offsetof(SwitchContext, entryEip) == 26, "SwitchContext entry");
static_assert(offsetof(SwitchContext, tss) == 32, "SwitchContext TSS");
static_assert(offsetof(SwitchContext, ioBitmap) == 136, "SwitchContext bitmap");

/* The cross page, the last page of MonLow. */
struct CrossPage {
   uint32_t version;
   uint8_t switchCode[SWITCH_CODE_SIZE];
   uint8_t pad179[332 - 179];
   SwitchContext monitorContext;
   uint8_t pad596[608 - 596];
   uint32_t crossPdeIndex;
   uint32_t crossPde;
   uint32_t monitorLinearBase;
   uint32_t crossLinear; // written by the driver
   uint8_t pad624[648 - 624];
   uint32_t sharedAreaAddr;
   uint8_t rest[MONITOR_PAGE - 652];
};
static_assert(sizeof(CrossPage) == MONITOR_PAGE, "CrossPage size");
static_assert(offsetof(CrossPage, switchCode) == 4, "cross page code");
static_assert(offsetof(CrossPage, monitorContext) == 332, "cross page context");
static_assert(offsetof(CrossPage, monitorContext) + offsetof(SwitchContext, ioBitmap) == 468,
              "cross page bitmap");
static_assert(offsetof(CrossPage, monitorContext) + offsetof(SwitchContext, entryEip) == 358,
              "cross page entry");
static_assert(offsetof(CrossPage, crossPdeIndex) == 608 && offsetof(CrossPage, crossPde) == 612,
              "cross page PDE");
static_assert(offsetof(CrossPage, monitorLinearBase) == 616 &&
                 offsetof(CrossPage, crossLinear) == 620,
              "cross page addresses");
static_assert(offsetof(CrossPage, sharedAreaAddr) == 648, "cross page shared area");
#pragma pack(pop)

enum : uint32_t {
   CROSS_MONITOR_CONTEXT = offsetof(CrossPage, monitorContext),
   SWITCH_TSS = offsetof(SwitchContext, tss),
   SWITCH_ENTRY = offsetof(SwitchContext, entryEip),
   TSS_EAX = offsetof(I386TSS, eax),
};

/* Request 201's record. */
struct MonitorStartupRecord {
   uint32_t version; // 6026
   uint32_t zero;
   int32_t logFd;
   uint32_t sharedArea;
   uint32_t crossPage;
   uint32_t driver[6]; // answer: misc words 12 to 17
};
static_assert(sizeof(MonitorStartupRecord) == 44, "start-up record size");

struct MonitorRegion {
   void *handle;
   uint8_t *addr;
   uint32_t size;
   MonitorRegion *next;
};

struct VMMDevice {
   Device dev;
   uint8_t *monLow;
   uint8_t *gdt;
   uint32_t *pageDir;
   uint32_t *monitorPTPage;
   uint32_t *crossPT;
   uint8_t *stack;
   uint8_t *fifth;
   uint8_t *area8k;
   uint8_t *crossPage;
   uint32_t *monitorPT; // monitorPTPage + the monitor's page offset
   uint8_t *smram, *bios, *apic, *ioapic;
   uint8_t *slotAddr[MONITOR_PT_SLOTS];
   MonitorRegion *regions;
   int *shmHandle; // System V guest memory ("memUseSHM"), or null
};

/* The monitor's window of linear addresses (misc words 0 to 2). */
struct MonitorWindow {
   uint32_t linearBase;
   uint32_t sizeMask;
   uint32_t pageOffset;
};
MonitorWindow MonitorComputeWindow(uint32_t pdeIndex, bool fourMB);

/* What the host layer gives the start-up. */
struct MonitorHostOps {
   uint32_t (*pageNumber)(VM *vm, const void *userAddr); // request 204; 0 = failure
   int (*initVM)(VM *vm, MonitorStartupRecord *record);  // request 201
   int (*lateInit)(VM *vm);                              // request 202
   bool (*writeProtect)(VM *vm, void *addr, uint32_t size);
   uint32_t (*localApic)(VM *vm); // request 210
   uint32_t (*ioApic)(VM *vm);    // request 211
   int (*osVersion)(int part);    // 0 major, 1 minor, 2 patch
   bool (*smp)(void);
};
void Monitor_SetHostOps(const MonitorHostOps *ops); // null: the host layer's requests

/* Pure builders (no host calls). */
void MonitorMakeDescriptor(uint8_t desc[8], uint32_t base, uint32_t limit, int type);
void MonitorMakeDescriptorEx(uint8_t desc[8], uint32_t base, uint32_t limit, int type, int dpl,
                             bool big);
uint32_t MonitorWriteSwitchCode(uint8_t *dest);
uint32_t MonitorHostApicMode(int major, int minor, int patch, bool smp);
void MonitorBuildDescriptors(uint8_t *gdt, const MonitorWindow *win, uint32_t controlFlags);
void MonitorBuildCrossDescriptor(uint8_t *gdt, uint32_t crossLinear);
void MonitorFillContext(CrossPage *cp, const MonitorWindow *win, uint32_t pageDirMPN);
void MonitorFillStartupRecord(MonitorStartupRecord *rec, int logFd, uint32_t sharedArea,
                              uint32_t crossPage);

/* Steps of the power-on that need the host layer's page numbers. */
void MonitorSetPTE(VM *vm, uint32_t slot, uint8_t *userAddr, uint32_t mpn, bool readOnly);
bool MonitorLoadImage(VM *vm, uint32_t *entry);

uint8_t *Monitor_AllocRegion(VM *vm, uint32_t size, void *hint, bool lock, const char *name,
                             void **handle);
uint8_t *Monitor_MapMemoryRegion(VM *vm, uint32_t size, void *hint, bool lock, const char *name,
                                 void **handle);
void Monitor_UnmapRegion(VM *vm, void *addr);
void MonitorUnmapAll(Device *dev);

bool Monitor_PowerOn(VM *vm);
bool VMMLate_PowerOn(VM *vm);

/* Allocates the zeroed record, carves MonLow and adds the device (tests use it alone). */
VMMDevice *MonitorNewDevice(VM *vm);

#endif // CORE_MONITORSTART_H
