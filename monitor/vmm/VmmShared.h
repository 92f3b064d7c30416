/*
 * VmmShared.h --
 *
 *    The monitor's own view of the shared area: the fixed head (version,
 *    vcpu[0], the call block, the miscellaneous words) and the layouts of
 *    the user-level blocks it reads ("MonitorAction", "IOSpace",
 *    "PhysMem", "Poll").  User level declares the same bytes for its side;
 *    the layout check of call 302 compares the two at start.
 */
#ifndef MONITOR_VMM_VMMSHARED_H
#define MONITOR_VMM_VMMSHARED_H

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   VMM_SHARED_SIZE = 16384,
   VMM_OFF_VERSION = 0,
   VMM_OFF_VCPU = 16,
   VMM_OFF_VCPU_END = 1376,
   VMM_OFF_RPC = 1376,
   VMM_OFF_RPC_TYPE = 1376,
   VMM_OFF_RPC_BLOCK = 1392,
   VMM_OFF_RPC_DATA0 = 1396,
   VMM_OFF_MISC = 1656,
   VMM_OFF_START_TIME = 1704,
   VMM_OFF_START_COUNT = 1704,
   VMM_OFF_START_TIME2 = 1712,
   VMM_OFF_MHZ = 1720,
   VMM_OFF_EXIT_VTIME = 1728,
   VMM_OFF_TIME_IN_MON = 1736,
   VMM_LAYOUT_ENTRIES = 14,
   VMM_CALL_BLOCK_WORDS = 66,
};

/* Offsets inside vcpu[0]. */
enum : uint32_t {
   VCPU_EIP = 4,
   VCPU_REGS = 8,
   VCPU_SEGS = 40,
   VCPU_EFLAGS = 96,
   VCPU_CR0 = 100,
   VCPU_CTL = 104, // CR2, CR3, CR4, DR0..DR3, then 0
   VCPU_DR6 = 144,
   VCPU_DR7 = 148,
   VCPU_GDTR = 152,
   VCPU_IDTR = 160,
   VCPU_SMM = 202,
   VCPU_TSC = 1336,
};

/* Miscellaneous words. */
enum {
   VMM_MISC_CONTROL_FLAGS = 7,
   VMM_MISC_MHZ = 16,
   VMM_MISC_EXIT_VTIME = 18,
   VMM_MISC_TIME_IN_MON = 20,
   VMM_MISC_MEM_SHARE = 26,
   VMM_MISC_MEM_FIGURE = 27,
   VMM_MISC_DEADLINE = 28,
};

struct VmmAction {
   uint32_t code;
   uint32_t arg[3];
};
struct VmmActionQueue {
   uint32_t count;
   uint32_t lineEntry;
   VmmAction entries[32];
};
static_assert(sizeof(VmmActionQueue) == 520, "action queue");

struct VmmPortEntry {
   uint16_t port;
   uint16_t monitor2;
   uint32_t handler; // bit 31: user level; else the monitor's; 0: none
   uint32_t data;
   uint32_t monitor12;
};
struct VmmPortSlot {
   uint8_t flags; // bit 0 allocated, bit 1 armed
   uint8_t byte1;
   uint16_t mode;
   uint16_t port;
   uint16_t hostPort;
   uint32_t value;
   uint32_t writeMask;
   uint32_t monitor16; // bit 0: the slot's port is being served
};
struct VmmPortTable {
   uint32_t count;
   uint8_t unused4[12];
   VmmPortEntry entries[300];
   VmmPortSlot slots[28];
};
static_assert(sizeof(VmmPortEntry) == 16 && sizeof(VmmPortSlot) == 20, "port records");
static_assert(sizeof(VmmPortTable) == 5376, "IOSpace");
static_assert(offsetof(VmmPortTable, slots) == 4816, "IOSpace slots");

struct VmmMemRange {
   uint32_t firstPage;
   uint32_t lastPage;
   uint8_t flag;
   uint8_t zero[3];
   uint32_t userAddr;
   uint32_t zero2;
};
struct VmmPhysMem {
   uint32_t ramPages;
   uint32_t count;
   VmmMemRange ranges[8];
   uint16_t romRO;
   uint16_t romWO;
};
static_assert(sizeof(VmmPhysMem) == 172, "PhysMem");

struct VmmPollShared {
   uint8_t monitor[24];
   uint64_t haltRemainder;
};
static_assert(sizeof(VmmPollShared) == 32, "Poll");

#endif // MONITOR_VMM_VMMSHARED_H
