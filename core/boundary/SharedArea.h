/*
 * SharedArea.h --
 *
 *    The 16 KB area shared with the monitor: a fixed head (version word,
 *    vcpu[0], the call block of the current monitor call, miscellaneous
 *    words) and, after it, named blocks handed out by name.  Asking again
 *    for a name answers the same block, so both sides find a block by its
 *    name whatever the order of creation.
 *
 *    Every layout here is byte-exact and little-endian; offsets are pinned
 *    with static_assert.
 */
#ifndef CORE_SHAREDAREA_H
#define CORE_SHAREDAREA_H

#include <cstddef>
#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"

enum {
   SHARED_AREA_SIZE = 16384,
   SHARED_AREA_VERSION = 4759,
   SHARED_AREA_BLOCKS_START = 1776,
   SHARED_CALL_BLOCK_WORDS = 66, // 264 bytes
   SHARED_LAYOUT_ENTRIES = 14,
};

/* The one virtual processor, as far as user level reads or writes it. */
struct Vcpu {
   uint32_t word0;
   uint32_t eip;      // 4
   uint32_t regs[8];  // 8: EAX ECX EDX EBX ESP EBP ESI EDI
   uint32_t segs[6];  // 40: ES CS SS DS FS GS
   uint8_t pad64[32]; // 64
   uint32_t eflags;   // 96
   uint32_t cr0;      // 100
   uint32_t ctl[10];  // 104: further control and debug words
   uint32_t dr6;      // 144
   uint32_t dr7;      // 148
   uint8_t gdtr[6];   // 152: u16 limit, u32 base
   uint8_t pad158[2];
   uint8_t idtr[6];            // 160: u16 limit, u32 base
   uint8_t pad166[1336 - 166]; // 166: the monitor's
   uint64_t tsc;               // 1336: TSC of the virtual processor
   uint8_t pad1344[16];
};
static_assert(sizeof(Vcpu) == 1360, "Vcpu size");
static_assert(offsetof(Vcpu, eip) == 4 && offsetof(Vcpu, regs) == 8, "Vcpu regs");
static_assert(offsetof(Vcpu, segs) == 40 && offsetof(Vcpu, eflags) == 96, "Vcpu eflags");
static_assert(offsetof(Vcpu, cr0) == 100 && offsetof(Vcpu, dr6) == 144, "Vcpu dr6");
static_assert(offsetof(Vcpu, gdtr) == 152 && offsetof(Vcpu, idtr) == 160, "Vcpu tables");
static_assert(offsetof(Vcpu, tsc) == 1336, "Vcpu tsc");

enum { VCPU_EFLAGS_IF = 1u << 9 };

/* The current monitor call. */
struct SharedRpc {
   uint32_t type; // written by the monitor
   uint8_t pad4[12];
   uint32_t block[SHARED_CALL_BLOCK_WORDS];
};
static_assert(sizeof(SharedRpc) == 280, "SharedRpc size");
static_assert(offsetof(SharedRpc, block) == 16, "SharedRpc block");

/* 30 words of miscellaneous times and settings. */
struct SharedMisc {
   uint32_t words[30];
};
static_assert(sizeof(SharedMisc) == 120, "SharedMisc size");

enum SharedMiscWord {
   MISC_MONITOR_LINEAR_BASE = 0,
   MISC_MONITOR_SIZE_MASK = 1,
   MISC_MONITOR_PAGE_OFFSET = 2,
   MISC_MAX_GDT = 3,
   MISC_MAX_LDT = 4,
   MISC_HOST_CPU_FLAGS = 6,
   MISC_CONTROL_FLAGS = 7,
   MISC_HOST_APIC_MODE = 8,
   MISC_LOCAL_APIC = 9,
   MISC_IO_APIC = 10,
   MISC_START_TIME = 12, // 12..17: the driver's start-up answer
   MISC_MHZ_ESTIMATE = 16,
   MISC_MONITOR_EXIT_VTIME = 18, // u64
   MISC_TIME_IN_MONITOR = 20,    // u64
   MISC_MONITOR_PDE_INDEX = 25,
   MISC_MEM_SHARE = 26,
   MISC_MEM_FIGURE = 27,
   MISC_VTIME_DEADLINE = 28, // TSC cycles, 0 = none
};
enum { MISC_RESTORED_FLAG_BYTE = 21 };

/* The fixed head of the area. */
struct SharedAreaLayout {
   uint32_t version;
   uint8_t pad4[12];
   Vcpu vcpu[1];
   SharedRpc rpc;
   SharedMisc misc;
   uint8_t blocks[SHARED_AREA_SIZE - SHARED_AREA_BLOCKS_START];
};
static_assert(sizeof(SharedAreaLayout) == SHARED_AREA_SIZE, "shared area size");
static_assert(offsetof(SharedAreaLayout, vcpu) == 16, "vcpu[0]");
static_assert(offsetof(SharedAreaLayout, rpc) == 1376, "rpc");
static_assert(offsetof(SharedAreaLayout, rpc) + offsetof(SharedRpc, block) == 1392, "rpc.block");
static_assert(offsetof(SharedAreaLayout, misc) == 1656, "misc");
static_assert(offsetof(SharedAreaLayout, misc) + 4 * MISC_START_TIME == 1704, "misc.startTime");
static_assert(offsetof(SharedAreaLayout, misc) + 4 * MISC_MHZ_ESTIMATE == 1720, "mhzEstimate");
static_assert(offsetof(SharedAreaLayout, misc) + 4 * MISC_MONITOR_EXIT_VTIME == 1728, "exit vtime");
static_assert(offsetof(SharedAreaLayout, misc) + 4 * MISC_TIME_IN_MONITOR == 1736, "timeInMonitor");
static_assert(offsetof(SharedAreaLayout, blocks) == SHARED_AREA_BLOCKS_START, "named blocks");

/* One row of the layout table that call 302 checks. */
struct SharedLayoutEntry {
   const char *name;
   uint16_t offset;
   uint16_t alignMask; // 0: no check
};
extern const SharedLayoutEntry SharedArea_LayoutTable[SHARED_LAYOUT_ENTRIES];

/* Sizes of the named blocks of this system, in creation order. */
enum {
   SHARED_BLOCK_MONITOR_ACTION = 520,
   SHARED_BLOCK_LOG_LEVELS = 102,
   SHARED_BLOCK_POLL = 32,
   SHARED_BLOCK_PHYSMEM = 172,
   SHARED_BLOCK_IOSPACE = 5376,
   SHARED_BLOCK_VIDE = 2588,
   SHARED_BLOCK_VGA = 1336,
   SHARED_BLOCK_SVGA = 3408,
   SHARED_BLOCK_PIT = 336,
   SHARED_BLOCK_SPEAKER = 2,
   SHARED_BLOCK_A20 = 2,
   SHARED_BLOCK_PIC = 80,
   SHARED_BLOCK_IOAPIC = 232,
};

/* Every block is rounded up to 8 bytes; the blocks of this system, made
 * in the power-on order, end at 15984. */
constexpr uint32_t
SharedArea_Rounded(uint32_t size)
{
   return (size + 7u) & ~7u;
}
static_assert(
   SHARED_AREA_BLOCKS_START + SharedArea_Rounded(SHARED_BLOCK_MONITOR_ACTION) +
         SharedArea_Rounded(SHARED_BLOCK_LOG_LEVELS) + SharedArea_Rounded(SHARED_BLOCK_POLL) +
         SharedArea_Rounded(SHARED_BLOCK_PHYSMEM) + SharedArea_Rounded(SHARED_BLOCK_IOSPACE) +
         SharedArea_Rounded(SHARED_BLOCK_VIDE) + SharedArea_Rounded(SHARED_BLOCK_VGA) +
         SharedArea_Rounded(SHARED_BLOCK_SVGA) + SharedArea_Rounded(SHARED_BLOCK_PIT) +
         SharedArea_Rounded(SHARED_BLOCK_SPEAKER) + SharedArea_Rounded(SHARED_BLOCK_A20) +
         SharedArea_Rounded(SHARED_BLOCK_PIC) + SharedArea_Rounded(SHARED_BLOCK_IOAPIC) ==
      15984,
   "named blocks of this system");

/* Backing memory of the area: 16384 bytes, page aligned, shared with the
 * monitor.  The host layer installs its own (locked, below 4 GB); the
 * default maps anonymous shared memory. */
struct SharedAreaMapOps {
   void *(*map)(size_t size); // null on failure
   void (*unmap)(void *base, size_t size);
};
void SharedArea_SetMapOps(const SharedAreaMapOps *ops); // null: default

/* Init-table entry 0: the alignment check of the layout table. */
bool SharedArea_Init(void);
/* The same check over a given table (true when every row is aligned). */
bool SharedArea_CheckLayout(const SharedLayoutEntry *table, int count);

/* Power-on entry 7: maps and zeroes the area, registers calls 302, 303. */
bool SharedArea_PowerOn(VM *vm);

/* A named block of the current machine's area, created on first use;
 * null when the area is full or no area exists. */
void *SharedArea_Alloc(const char *name, uint32_t size);

uint8_t *SharedArea_GetBase(void);
uint32_t *SharedArea_GetRegs(void); // EAX..EDI of vcpu[0]
uint32_t *SharedArea_GetSegs(void);
uint64_t SharedArea_GetTSC(VM *vm);
uint32_t SharedArea_GetTSCLow(VM *vm);
void SharedArea_SetTSC(VM *vm, uint64_t tsc);

/* Misc words by index. */
uint32_t SharedArea_GetMisc(VM *vm, int word);
void SharedArea_SetMisc(VM *vm, int word, uint32_t value);

#endif // CORE_SHAREDAREA_H
