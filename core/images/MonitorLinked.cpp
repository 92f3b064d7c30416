/*
 * MonitorLinked.cpp --
 *
 *    Adapts the linked monitor's entry table to the stand-in's.
 */
#include "core/images/MonitorLinked.h"

#include "core/host/KymonStandIn.h"
#include "monitor/vmm/VmmEntry.h"

namespace {

int32_t
LinkedInit(uint32_t *record, const KymonServices *services)
{
   // Repacked by position, so this order must match the fields of VmmServices; s lives on the
   // stack and is gone once initVM returns.
   VmmServices s = {services->lookupMPN, services->lockPage, services->unlockPage, services->cpuMHz,
                    services->codeWrite, services->codeExec, services->codeSize};
   return Vmm_GetEntryOps()->initVM(record, &s);
}

int32_t
LinkedLate(void)
{
   return Vmm_GetEntryOps()->lateInit();
}

int32_t
LinkedRun(void)
{
   return Vmm_GetEntryOps()->runVM();
}

void
LinkedRelease(void)
{
   Vmm_GetEntryOps()->release();
}

const MonitorEntryOps kLinked = {LinkedInit, LinkedLate, LinkedRun, LinkedRelease};

} // namespace


void
MonitorLinked_Install(void)
{
   KymonStandIn_SetMonitor(&kLinked);
}
