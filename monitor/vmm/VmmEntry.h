/*
 * VmmEntry.h --
 *
 *    The monitor's entry table: what the driver (here its user-level
 *    stand-in) calls inside requests 201 to 203.  The record layouts are
 *    the driver's (core/host/KymonStandIn.h declares the same two records for
 *    its side); the monitor includes nothing of user level.
 */
#ifndef MONITOR_VMM_VMMENTRY_H
#define MONITOR_VMM_VMMENTRY_H

#include <cstdint>

/* What the driver offers the monitor. */
struct VmmServices {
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

struct VmmEntryOps {
   /* 201: the 11-word start-up record (words 5 to 10 already answered by
    * the driver); 0 on success. */
   int32_t (*initVM)(uint32_t *record, const VmmServices *services);
   int32_t (*lateInit)(void); // 202
   int32_t (*runVM)(void);    // 203: the next monitor call, 300 to 354
   void (*release)(void);     // the machine's descriptor closed
};

/* The table of this monitor (one machine at a time). */
const VmmEntryOps *Vmm_GetEntryOps(void);

#endif // MONITOR_VMM_VMMENTRY_H
