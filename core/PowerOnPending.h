/*
 * PowerOnPending.h --
 *
 *    Stand-ins for components that are not built yet.  Each table entry
 *    or call that needs such a component points at one of these; when the
 *    component lands, its real function replaces the stand-in at the one
 *    place that names it, and the stand-in is deleted.
 */
#ifndef CORE_POWERONPENDING_H
#define CORE_POWERONPENDING_H

#include <cstdint>

#include "core/VM.h"

struct Device;

/* Init-table entries: do nothing, succeed. */
bool Pending_IoplInit(void);
bool Pending_AIOInit(void);
bool Pending_HostInit(void);
bool Pending_CPUIDInit(void);

/* Power-on entries: do nothing, succeed. */
bool Pending_IoplPowerOn(VM *vm);
bool Pending_HostPowerOn(VM *vm);
bool Pending_RTCPowerOn(VM *vm);
bool Pending_AIOPowerOn(VM *vm);
bool Pending_LoaderPowerOn(VM *vm);
bool Pending_CheckpointPowerOn(VM *vm);
bool Pending_CPUIDPowerOn(VM *vm);
bool Pending_FloppyPowerOn(VM *vm);
bool Pending_DiskInit(VM *vm);
bool Pending_NvramPowerOn(VM *vm);
bool Pending_ParallelPowerOn(VM *vm);
bool Pending_SoundPowerOn(VM *vm);
bool Pending_VLANCEPowerOn(VM *vm);
bool Pending_KyxnetPowerOn(VM *vm);
bool Pending_PCIVidePowerOn(VM *vm);
bool Pending_BusLogicPowerOn(VM *vm);
bool Pending_VMMLatePowerOn(VM *vm);
bool Pending_PassthroughPowerOn(VM *vm);
bool Pending_CheckpointResumeVM(VM *vm);

/*
 * Guest memory and monitor start-up.  Without the monitor no guest can
 * run, so this one fails the power-on with a message to the user.
 */
bool Pending_MonitorPowerOn(VM *vm);

/* Calls into components not built yet. */
/* Runs instead of the monitor loop while no monitor driver is installed:
 * tells the user and asks for power-off. */
void Pending_MonitorLoopRun(VM *vm);
int Pending_CheckpointIsSaving(VM *vm);
void Pending_HostCloseDriver(VM *vm);
void Pending_HostPrepareCoreDump(VM *vm);
bool Pending_HostCheckTempFull(VM *vm, bool *full);
int Pending_HostOSVersion(int i);
const char *Pending_FloppyDefaultFileName(int n);

#endif // CORE_POWERONPENDING_H
