/*
 * Main.h --
 *
 *    The main program: start-up checks, the outer main loop, power-on and
 *    power-off of the machine, and the requests that change its run state.
 */
#ifndef CORE_MAIN_H
#define CORE_MAIN_H

#include <cstdint>
#include <cstdio>

#include "core/ModuleTable.h"
#include "core/VM.h"
#include "core/boundary/Poll.h"

/*
 * The machine the program runs, given by its wiring above the core and the
 * devices (machine/Machine.cpp): the two module tables, the devices' part
 * of the poll loop (the core fills in checkpointSaving itself) and the
 * checkpoint groups of the devices' shared blocks.
 */
struct MainMachine {
   const ModuleInitTable *initTable;
   const ModulePowerOnTable *powerOnTable;
   PollDeviceHooks poll;
   void (*registerSharedGroups)(VM *vm);
};
void Main_SetMachine(const MainMachine *machine);

/* The program's entry; main.cpp calls it after Main_SetMachine. */
int Main_Run(int argc, char **argv);

/* The options and what they do, for -h and for an option not understood. */
void Main_PrintUsage(FILE *out);

/*
 * SIGHUP and SIGTERM with a machine: the machine is powered off the normal
 * way (disks closed, locks removed, NVRAM written) and the program then
 * ends by the signal.  Called from the signal handler; only stores the
 * request.  FALSE when there is no machine to power off.
 */
bool Main_RequestEndBySignal(int sig);

/* Fills the hook tables through which the log layer, the library and the
 * monitor loop reach the main program (Main_Run does it before the init
 * table). */
void Main_InstallHooks(void);

[[noreturn]] void MainLoop(void);
void PowerOn(bool reset);
void MainPowerOff(VM *vm, bool reset, bool mayExit);

void MainRequestReset(void);
void MainRequestPowerOff(void);
void MainRequestExit(void);
void MainRequestSuspend(VM *vm);
void MainResume(VM *vm);
[[noreturn]] void MainCleanExit(void);
/* The log layer's exit after a panic: a clean power-off, then status 1. */
[[noreturn]] void MainPanicExit(void);
void MainSavePreferences(void);
void MainReadPhysMem(VM *vm, uint32_t addr, uint32_t len, void *dst);
void MainWritePhysMem(VM *vm, uint32_t addr, uint32_t len, const void *src);
void MainRequestCheckpoint(void);
void MainSetGrabbed(VM *vm, uint8_t grabbed);
[[noreturn]] void MainDumpCore(VM *vm);

/* Power management's suspend torture test: power on again after every power-off. */
void MainSetSuspendTest(bool on);

/*
 * Pieces of the program entry and the main loop, for tests.
 *
 * MainStartupChecks runs the checks before the module tables (standard
 * descriptors, environment, "-version", installation marker); it returns
 * -1 to go on, else the exit status.  MainAfterRun is what the main loop
 * does once the monitor loop has returned with the machine still there.
 * MainSetPowerOnTable substitutes the power-on table (null: the program's).
 */
int MainStartupChecks(int argc, char **argv, const char *markerPath);
void MainAfterRun(VM *vm);
void MainSetPowerOnTable(const ModulePowerOnTable *table);

#define MAIN_NOT_CONFIGURED_MARKER "/etc/ostrel/not_configured"

#endif // CORE_MAIN_H
