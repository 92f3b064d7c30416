/*
 * Kymon.h --
 *
 *    Requests to the monitor driver.  Every request goes through
 *    Kymon_Request; a descriptor of the user-level stand-in (used when
 *    "/dev/kymon" does not exist) is answered by KymonStandIn.
 */
#ifndef CORE_KYMON_H
#define CORE_KYMON_H

#include <cstdint>

#include "core/VM.h"

enum KymonRequestNumber {
   IOCTLCMD_INIT_VM = 201,
   IOCTLCMD_LATE_INIT = 202,
   IOCTLCMD_RUN_VM = 203,
   IOCTLCMD_LOOKUP_MPN = 204,
   IOCTLCMD_SPEAKER_TONE = 205,
   IOCTLCMD_LOCK_PAGE = 207,
   IOCTLCMD_UNLOCK_PAGE = 208,
   IOCTLCMD_IS_MP_SAFE = 209,
   IOCTLCMD_DISABLE_NMI = 210,
   IOCTLCMD_GET_IOAPIC_BASE = 211,
   IOCTLCMD_COUNT_VMS = 219,
   IOCTLCMD_FORKED_CHILD = 220,
   IOCTLCMD_PREPARE_COREDUMP = 223,
   IOCTLCMD_SET_MAX_LOCKED_PAGES = 226,
   IOCTLCMD_GET_LOCKED_PAGES = 227,
   IOCTLCMD_GET_MEM_STATS = 229,
   IOCTLCMD_SET_MEM_WAIT = 230,
   IOCTLCMD_SLAVE_WAKE = 234,
   IOCTLCMD_REGISTER_SLAVE = 235,
   IOCTLCMD_FIRST = 201,
   IOCTLCMD_LAST = 235,
};

constexpr uint32_t KYMON_MAX_VMS = 16;

/* Request 230: words that are -1 leave the driver's item unchanged. */
struct KymonMemState {
   int32_t w[8];
};
static_assert(sizeof(KymonMemState) == 32, "memory-state record");

/* Request 229: word 0 is the row capacity on input (16). */
struct KymonMemStats {
   uint32_t numVMs;
   uint32_t usedPages;
   uint32_t maxLockedPages;
   uint32_t selfIndex;
   uint32_t rows[KYMON_MAX_VMS][8];
};
static_assert(sizeof(KymonMemStats) == 528, "memory-statistics record");

/* Start-up record of request 201 (words 5 to 10 are the driver's answer). */
enum {
   STARTUP_WORDS = 11,
   STARTUP_VERSION = 6026,
   STARTUP_ANSWER_FIRST = 5,
   STARTUP_MHZ = 9,
};

/* The one function through which every request is issued. */
int Kymon_Request(int fd, int request, uintptr_t arg);
/* How many times a request number was issued in this process (diagnostics). */
uint32_t Kymon_RequestCount(int request);

const char *Host_DriverPath(void);
/* Opens the driver, or the stand-in when the node does not exist. */
int Host_OpenDriver(void);
void Host_CloseDriver(VM *vm);

int Host_InitVM(VM *vm, uint32_t *startupRecord);
int Host_LateInit(VM *vm);
int32_t Host_RunVM(VM *vm);
uint32_t Host_LookupMPN(VM *vm, void *addr);
int Host_SpeakerTone(VM *vm, uint32_t value);
uint32_t Host_DisableNMI(VM *vm);
uint32_t Host_GetIOAPICBase(VM *vm);
int Host_NumVMs(VM *vm);
/* Forgets the cached machine count (a new process or tests). */
void HostNumVMsReset(void);
void Host_ForkedChild(int inheritedFd);
void Host_PrepareCoreDump(VM *vm);
int Host_SetMaxLockedPages(VM *vm, uint32_t pages);
uint32_t Host_GetLockedPages(VM *vm);
int Host_SetMemWait(VM *vm, const KymonMemState *state, KymonMemStats *stats);
void Host_AIOSlaveWake(VM *vm);

/* The monitor loop's driver table over these requests. */
const struct MonitorDriverOps *Kymon_LoopOps(void);

#endif // CORE_KYMON_H
