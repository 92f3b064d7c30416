/*
 * MonitorLoop.h --
 *
 *    The monitor loop: runs the guest through the driver's run request,
 *    dispatches each monitor call (300 to 354) to the one handler that a
 *    component registered for it, and does the per-pass work between
 *    calls.  The driver is reached through one operations table, so the
 *    user-level stand-in and a scripted monitor in tests plug in alike.
 */
#ifndef CORE_MONITORLOOP_H
#define CORE_MONITORLOOP_H

#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"

/* Monitor call numbers. */
enum MonitorUserCall {
   MONCALL_FIRST = 300,
   MONCALL_SHARED_AREA_CHECK = 302,
   MONCALL_SHARED_AREA_OFFSET = 303,
   MONCALL_LOG_NOOP = 304,
   MONCALL_LOG_ERROR = 305,
   MONCALL_LOG_WARNING = 306,
   MONCALL_LOG_LOG = 307,
   MONCALL_ANON_PAGE = 308,
   MONCALL_LOCK_PAGE = 309,
   MONCALL_UNLOCK_PAGE = 310,
   MONCALL_POLL_PERIODIC = 311,
   MONCALL_POLL_TIMER = 312,
   MONCALL_UNUSED_313 = 313,
   MONCALL_POLL_DEADLINE = 314,
   MONCALL_TIMER_NOOP = 315,
   MONCALL_POLL_HALT = 316,
   MONCALL_POLL_RESET = 317,
   MONCALL_CHIPSET_SMM = 318,
   MONCALL_CHIPSET_ROM = 319,
   MONCALL_FLASH_WRITE = 320,
   MONCALL_IOSPACE_PORT = 321,
   MONCALL_IOSPACE_STRING = 322,
   MONCALL_IOSPACE_SLOT = 323,
   MONCALL_POLL_VTIME_REQUEST = 324,
   MONCALL_DEVICE_UPDATE = 325,
   MONCALL_CHECKPOINT = 326,
   MONCALL_CPUID_FXSAVE_BUG = 327,
   MONCALL_STATS_SUMMARY = 328,
   MONCALL_TIMER_RATE = 333,
   MONCALL_TIMER_CALLBACK = 334,
   MONCALL_TIMER_SPEAKER = 335,
   MONCALL_DISK_INFO = 336,
   MONCALL_DISK_PIO_READ = 337,
   MONCALL_DISK_PIO_WRITE = 338,
   MONCALL_DISK_DMA_READ_SETUP = 339,
   MONCALL_DISK_DMA_WRITE_SETUP = 340,
   MONCALL_DISK_DRAIN = 341,
   MONCALL_DISK_ATAPI_PACKET = 342,
   MONCALL_DISK_BOGUS_MBR = 343,
   MONCALL_PCIVIDE_CMD = 344,
   MONCALL_VGA_NOOP = 345,
   MONCALL_SVGA_MODE_CHANGE = 346,
   MONCALL_MKS_ADAPTER_SWITCH = 347,
   MONCALL_SVGA_SYNC = 348,
   MONCALL_SVGA_UPDATE = 349,
   MONCALL_SVGA_FIFO = 350,
   MONCALL_SVGA_GUEST_OS = 351,
   MONCALL_VBE_CALL = 352,
   MONCALL_VBE_VGA_ON_RPC = 353,
   MONCALL_PANIC_MSG = 354,
   MONCALL_LAST = 354,
   MONCALL_COUNT = 55,
};

/* A monitor-call handler: gets its data and the call block (word 0 is
 * unused here, arguments start at word 1); the loop ignores the result. */
typedef uint32_t (*MonitorCallHandler)(void *data, uint32_t *block);

/*
 * The driver requests the loop and the page calls issue.  The real
 * driver stand-in and the tests' scripted monitor both fill this table.
 */
struct MonitorDriverOps {
   int32_t (*runVM)(VM *vm);                    // request 203: next call or -1
   bool (*lockPage)(VM *vm, uint32_t userAddr); // true when locked
   uint32_t (*lookupMPN)(VM *vm, uint32_t userAddr);
   void (*unlockPage)(VM *vm, uint32_t userAddr); // reports its own failures
   /* One zeroed 4096-byte region "Anon" addressable by a 32-bit word;
    * slot != 0 records it as that monitor page-table slot's user address.
    * Answers 0 on failure. */
   uint32_t (*allocAnonPage)(VM *vm, uint32_t ptSlot);
   void (*monitorCoreDump)(VM *vm); // may be null
};
void MonitorLoop_SetDriver(const MonitorDriverOps *ops);
const MonitorDriverOps *MonitorLoop_GetDriver(void);

/*
 * Per-pass services of the core spine that the loop calls between calls;
 * any member may be null (skipped).
 */
struct MonitorLoopHooks {
   void (*checkpointTestTick)(VM *vm);
   void (*dispatchDeferredSignals)(void);
   void (*memBalance)(VM *vm); // every second, after the tick action
};
void MonitorLoop_SetHooks(const MonitorLoopHooks *hooks);

/* One entry of the call table. */
struct MonitorCallEntry {
   MonitorCallHandler handler;
   void *data;
   uint32_t count;
};

struct MonitorLoopDevice {
   Device hdr;
   uint8_t tickInstalled;
   MonitorCallEntry table[MONCALL_COUNT];
};

/* Power-on entry 1: the call table and the page calls 308 to 310. */
bool MonitorLoop_PowerOn(VM *vm);
/* Power-on entry 13: call 328. */
bool Stats_PowerOn(VM *vm);

void MonitorLoop_RegisterHandler(VM *vm, int call, MonitorCallHandler handler, void *data);
/* How many times the call was dispatched in this power-on. */
uint32_t MonitorLoop_CallCount(VM *vm, int call);

/* Runs the guest until the run state leaves running or the VM is gone. */
void MonitorLoop_Run(VM *vm);

#endif // CORE_MONITORLOOP_H
