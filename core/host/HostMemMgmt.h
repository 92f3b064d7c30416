/*
 * HostMemMgmt.h --
 *
 *    Host memory reservation and balancing: admission of a machine at
 *    power-on against the locked-page limit shared by all machines, and
 *    the once-a-second adjustment of the machine's memory share (the pages
 *    the monitor tries to keep locked, misc word 26).
 */
#ifndef CORE_HOSTMEMMGMT_H
#define CORE_HOSTMEMMGMT_H

#include <cstdint>

#include "core/host/Kymon.h"
#include "core/VM.h"

/* The per-process balancing state (tests read and set it). */
struct MemMgmtState {
   int32_t overhead; // pages
   int32_t ceiling;  // the largest share
   int32_t tick;     // seconds to the next decision
   bool first;       // no decision made since admission
   bool logInfo;     // "logMemMgmtInfo"
};
MemMgmtState *MemMgmt_State(void);

bool MemMgmt_PowerOn(VM *vm);
void MemMgmt_Balance(VM *vm);
void MemMgmt_LogStats(VM *vm);
bool MemMgmt_LockFailed(void);
bool MemMgmtNotEnough(uint32_t numVMs, const char *kind, const char *key);

/*
 * The decision of one balancing tick on a statistics snapshot: the new
 * share (the tick counter in the state is updated).  share is the current
 * misc word 26.
 */
int32_t MemMgmtDecide(MemMgmtState *st, const KymonMemStats *stats, int32_t share, bool grabbed);
/* Share and ceiling at admission for a machine of pages with limit word 2. */
void MemMgmtAdmitShare(int32_t pages, uint32_t memMB, uint32_t limit, double minWsFrac,
                       int32_t overhead, int32_t *share, int32_t *ceiling);

#endif // CORE_HOSTMEMMGMT_H
