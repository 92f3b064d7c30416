/*
 * KymonStandIn.h --
 *
 *    The user-level stand-in for the monitor driver.  Each descriptor it
 *    hands out is a periodic timerfd (readable at host ticks) and stands
 *    for one machine.  It keeps the page locks of that machine over the
 *    guest-memory file (machine page number = page index in the file + 1)
 *    and the memory bookkeeping of all machines of the host in a small
 *    file under the temporary directory, locked while it is changed.
 *
 *    Requests 201 to 203 reach the monitor through the entry table that
 *    the monitor registers; without one they fail as on a machine that
 *    has no monitor.
 */
#ifndef CORE_KYMONSTANDIN_H
#define CORE_KYMONSTANDIN_H

#include <cstdint>

/* What the stand-in offers the monitor. */
struct KymonServices {
   uint32_t (*lookupMPN)(uint32_t userAddr); // 0 when the page is not locked
   uint32_t (*lockPage)(uint32_t userAddr);  // machine page number, 0 when refused
   int (*unlockPage)(uint32_t userAddr);     // 0 on success
   uint32_t cpuMHz;
   /* Memory for the processor's translated code, mapped twice: written
    * through codeWrite, run through codeExec; codeSize 0 when there is none. */
   uint8_t *codeWrite;
   uint8_t *codeExec;
   uint32_t codeSize;
};

/* The monitor's entry points, called inside requests 201 to 203. */
struct MonitorEntryOps {
   /* 201: record is the 11-word start-up record, already answered in words
    * 5 to 10 by the stand-in; 0 on success. */
   int32_t (*initVM)(uint32_t *record, const KymonServices *services);
   int32_t (*lateInit)(void); // 202; may be null
   int32_t (*runVM)(void);    // 203: a monitor call number 300 to 354
   void (*release)(void);     // the machine's descriptor closes; may be null
};

/* Registers the monitor (null: none); also installs the monitor loop's
 * driver table, so the loop runs the guest through these requests. */
void KymonStandIn_SetMonitor(const MonitorEntryOps *ops);
const MonitorEntryOps *KymonStandIn_GetMonitor(void);

int KymonStandIn_Open(void); // descriptor or -1 with a pending message
bool KymonStandIn_Owns(int fd);
int KymonStandIn_Request(int fd, int request, uintptr_t arg);
void KymonStandIn_Close(int fd);

/* The user address of a page that request 204 numbered mpn (null when
 * no page of the address window has that number); the image entry
 * (KymonImage) finds the monitor's pages from its page tables this way. */
void *KymonStandIn_PageAddress(uint32_t mpn);

/* The bookkeeping file (tests use a file of their own; null: the default). */
void KymonStandIn_SetStatsPath(const char *path);

enum { KYMON_TICK_US = 10000 };

#endif // CORE_KYMONSTANDIN_H
