/*
 * Main.cpp --
 *
 *    The program entry, the outer main loop, power-on and power-off of
 *    the machine and the run-state requests.
 */
#include "core/Main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host/AIO.h"
#include "core/suspend/CheckpointSave.h"
#include "core/Device.h"
#include "core/GuiServices.h"
#include "core/host/HostLinux.h"
#include "core/host/HostMemMgmt.h"
#include "core/host/Kymon.h"
#include "core/images/Loader.h"
#include "core/log/Log.h"
#include "core/MksServices.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/Poll.h"
#include "core/PowerOnPending.h"
#include "core/boundary/SharedArea.h"
#include "core/Sig.h"
#include "core/State.h"
#include "lib/config/Config.h"
#include "lib/config/Dict.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Carries one virtual machine at a time from program start to exit. Main_Run checks the
// environment, installs the hooks, initializes the modules and enters MainLoop, which powers a
// machine on, runs it and hands it to MainAfterRun. Requests and end signals mostly just change
// runState or endSignal; the loop acts on them once the monitor run returns. PowerOn creates the
// machine behind currentVM and MainPowerOff frees it, so no VM pointer may be used after a
// power-off. Main_SetMachine has to run before Main_InstallHooks, which copies its poll hooks.
const char *const kTag = "F(576)";
// Longest accepted value of HOME and DISPLAY: 512 characters pass, 513 are refused.
const size_t kEnvMax = 512;

// Null while no machine exists; callers also read a null after PowerOn as a failed power-on.
VM *currentVM;
// When set, MainLoop powers on again without waiting for the user.
bool suspendTest;
/* SIGHUP or SIGTERM that asked for a power-off before the program ends. */
volatile sig_atomic_t endSignal;
// Null selects the module table's own power-on sequence.
const ModulePowerOnTable *powerOnTable;
PollDeviceHooks machinePoll;


void
MainInternalError(VM *vm, int line, int bugNr)
{
   Warning("state=%d\n", vm != nullptr ? (int)vm->runState : -1);
   Util_Backtrace(bugNr);
   Panic("BUG %s:%d bugNr=%d\n", kTag, line, bugNr);
}


/*
 * Give every closed standard descriptor /dev/null, so that a file opened
 * later never lands on 0, 1 or 2.
 */
int
MainFixStdDescriptors(void)
{
   bool closed[3];
   bool any = false;
   struct stat st;

   for (int fd = 0; fd < 3; fd++) {
      // fstat fails on a descriptor that is not open.
      closed[fd] = fstat(fd, &st) != 0;
      any = any || closed[fd];
   }
   if (!any) {
      // As in MainStartupChecks, -1 means go on; 0 or more is the status to exit with.
      return -1;
   }
   // open takes the lowest free number, so it normally fills one of the gaps itself. With 0 and 2
   // closed it returns 0, and the loop below then only has to copy it to 2.
   int null = open("/dev/null", O_RDWR);
   if (null < 0) {
      perror("Can't open /dev/null");
      return 1;
   }
   for (int fd = 0; fd < 3; fd++) {
      if (closed[fd] && fd != null) {
         dup2(null, fd);
      }
   }
   // Only a number above 2 is a spare; closing a lower one would reopen the gap just filled.
   if (null > 2) {
      close(null);
   }
   return -1;
}


/*
 * The program is never installed set-uid; when started that way anyway,
 * drop to the real group and user before anything else runs.
 */
bool
MainDropPrivileges(void)
{
   uid_t ruid = getuid();
   gid_t rgid = getgid();

   if (geteuid() == ruid && getegid() == rgid) {
      return true;
   }
   // The group goes first, since the right to change it may be lost with the user id. Setting the
   // saved ids as well keeps the old ones from being taken back.
   if (setresgid(rgid, rgid, rgid) != 0 || setresuid(ruid, ruid, ruid) != 0) {
      perror("ostrel: cannot drop set-uid privileges");
      return false;
   }
   return true;
}


void
MainPrintVersion(void)
{
   char format[256];
   char product[128];

   // The expanded text is used as the printf format below, so its %d and %s must come through the
   // expansion intact.
   Util_ExpandNameTag("Ostrel for Linux protocol=%d build=$Name: build-476 $ "
                      "product='%s'\n",
                      format);
   Util_ExpandNameTag("2.0 $Name: build-476 $", product);
   printf(format, 6, product);
   fflush(stdout);
}


/* Hooks the log layer and the library call back into the program through. */
void
MainLogRequestPowerOff(VM *)
{
   // The machine passed in is ignored; the request goes to the current one.
   MainRequestPowerOff();
}


bool
MainLibSetConfigModified(bool modified)
{
   return Gui().setConfigModified(modified);
}


int
MainLibPowerState(void)
{
   return State_Get(STATE_SLOT_POWER);
}


/*
 * The log layer's monitor-call handlers have a signature of their own;
 * each of its five calls gets a trampoline into the monitor-call table.
 */
const int logCalls[] = {LOG_MONCALL_NOOP, LOG_MONCALL_ERROR, LOG_MONCALL_WARNING, LOG_MONCALL_LOG,
                        LOG_MONCALL_PANICMSG};
// Entry i belongs to logCalls[i] and stays null until MainLogRegisterCall fills it.
LogMonitorCallFn logCallFns[sizeof logCalls / sizeof logCalls[0]];

// The handler's arguments leave no room for the log layer's function, so the index is compiled in:
// each instance finds its function in its own slot and passes data through.
template <int I>
uint32_t
MainLogCall(void *data, uint32_t *block)
{
   logCallFns[I](data, block);
   return 0;
}

// The order must follow logCalls, because one index picks the call, the slot and the trampoline.
const MonitorCallHandler logCallTrampolines[] = {MainLogCall<0>, MainLogCall<1>, MainLogCall<2>,
                                                 MainLogCall<3>, MainLogCall<4>};
static_assert(sizeof logCallTrampolines / sizeof logCallTrampolines[0] ==
                 sizeof logCalls / sizeof logCalls[0],
              "one trampoline per log call");

bool
MainLogRegisterCall(VM *vm, int call, LogMonitorCallFn fn, void *data)
{
   for (size_t i = 0; i < sizeof logCalls / sizeof logCalls[0]; i++) {
      if (logCalls[i] == call) {
         // Filled before the handler is registered, so that a trampoline cannot run on a null
         // slot.
         logCallFns[i] = fn;
         MonitorLoop_RegisterHandler(vm, call, logCallTrampolines[i], data);
         return TRUE;
      }
   }
   Warning("Log: no monitor call %d\n", call);
   return FALSE;
}


void *
MainLogSharedAlloc(VM *, const char *name, uint32_t size)
{
   return SharedArea_Alloc(name, size);
}


/* Poll callbacks do not run while a checkpoint is being written. */
bool
MainPollCheckpointSaving(VM *vm)
{
   // Compared with one mode, not tested for nonzero: other checkpoint modes do not hold the
   // callbacks back.
   return Checkpoint_IsSaving(vm) == CPT_MODE_SAVE;
}


/*
 * The monitor loop's pass: deferred signals, then an end signal that came
 * while the machine was not running (powering on, suspending) becomes a
 * power-off request as soon as it runs.
 */
void
MainLoopDispatchSignals(void)
{
   // Runs before the test below, so an end signal recorded during the dispatch takes effect in the
   // same pass.
   Sig_DispatchDeferred();
   if (endSignal != 0 && currentVM != nullptr && currentVM->runState == VM_STATE_RUNNING) {
      currentVM->runState = VM_STATE_POWEROFF_REQUESTED;
   }
}


/*
 * Ends the program after the machine is gone: by the end signal's default
 * action when one asked for it, else with the status.
 */
[[noreturn]] void
MainExit(int status)
{
   if (currentVM != nullptr) {
      // The last argument forbids an exit from inside the power-off, which would lead back into
      // this function.
      MainPowerOff(currentVM, false, false);
   }
   // Preferences are saved while the configuration is still there; Config_Exit comes last.
   MainSavePreferences();
   ModuleTable_Exit();
   Config_Exit();
   if (endSignal != 0) {
      Warning("Exit on signal %d.\n", (int)endSignal);
      Sig_Reraise(endSignal);
      // Reached only if the signal did not end the process; SIGTERM, 15, then gives the status
      // 143.
      _exit(128 + endSignal);
   }
   Warning(status == 0 ? "Clean exit.\n" : "Exit with status %d.\n", status);
   exit(status);
}


/* Every running device is told to suspend at once. */
void
MainSuspendNow(VM *vm)
{
   vm->runState = VM_STATE_SUSPEND_REQUESTED;
   // The devices' result replaces the request as the machine's state.
   vm->runState = Device_SuspendAll(vm, true);
}

/* The library asks for the open configuration's path and folder. */
char *
MainLibGetConfigPath(void)
{
   return Gui().getConfigPath();
}


char *
MainLibGetConfigDir(void)
{
   return Gui().getConfigDir();
}

} // namespace


void
Main_SetMachine(const MainMachine *machine)
{
   ModuleTable_SetProgramTables(machine->initTable, machine->powerOnTable);
   machinePoll = machine->poll;
   Checkpoint_SetSharedDeviceGroups(machine->registerSharedGroups);
}


void
Main_InstallHooks(void)
{
   // The tables are static so that the pointers handed out below stay valid for the whole run.
   static LogHooks logHooks;
   static LibHooks libHooks;
   static MonitorLoopHooks loopHooks;
   static PollDeviceHooks pollHooks;

   logHooks.currentVM = VM_Current;
   logHooks.requestSuspend = MainRequestSuspend;
   logHooks.requestPowerOff = MainLogRequestPowerOff;
   logHooks.dumpCore = MainDumpCore;
   logHooks.cleanExit = MainPanicExit;
   logHooks.registerMonitorCall = MainLogRegisterCall;
   logHooks.sharedAlloc = MainLogSharedAlloc;
   logHooks.logUname = Host_LogUname;
   logHooks.monitorCoreDump = Loader_MonitorCoreDump;
   logHooks.inAIOSlave = AIO_InSlaveHook;
   logHooks.aioSlavePanic = AIO_SlavePanic;
   Log_SetHooks(&logHooks);

   loopHooks.dispatchDeferredSignals = MainLoopDispatchSignals;
   loopHooks.memBalance = MemMgmt_Balance;
   MonitorLoop_SetHooks(&loopHooks);

   // The whole table is copied first; the other way round, the copy would overwrite
   // checkpointSaving.
   pollHooks = machinePoll;
   pollHooks.checkpointSaving = MainPollCheckpointSaving;
   Poll_SetDeviceHooks(&pollHooks);

   libHooks.getConfigPath = MainLibGetConfigPath;
   libHooks.getConfigDir = MainLibGetConfigDir;
   libHooks.setConfigModified = MainLibSetConfigModified;
   libHooks.powerState = MainLibPowerState;
   libHooks.inAIOSlave = AIO_InSlaveHook;
   libHooks.configReverseCall = AIO_ConfigReverseCall;
   LibHooks_Set(&libHooks);
}


VM *
VM_Current(void)
{
   return currentVM;
}


// Returns -1 to go on, or the exit status. The descriptors are mended first, so that the messages
// further down cannot land in some other file.
int
MainStartupChecks(int argc, char **argv, const char *markerPath)
{
   int status = MainFixStdDescriptors();
   if (status >= 0) {
      return status;
   }

   const char *home = getenv("HOME");
   if (home != nullptr && strlen(home) > kEnvMax) {
      fprintf(stderr, "$HOME environment variable too long. \n");
      return 1;
   }
   const char *display = getenv("DISPLAY");
   if (display != nullptr && strlen(display) > kEnvMax) {
      fprintf(stderr, "$DISPLAY environment variable too long. \n");
      return 1;
   }

   // Answered before the marker is looked at, so the version prints even when the program is not
   // configured for the running kernel.
   if (argc > 1 && strcmp(argv[1], "-version") == 0) {
      MainPrintVersion();
      return 0;
   }

   // The marker's presence, not its absence, means that configuration is still to be done.
   if (access(markerPath, F_OK) == 0) {
      fprintf(stderr,
              "Ostrel is installed, but it has not been (correctly) configured for your\n"
              "running kernel. To (re-)configure it, your system administrator must find\n"
              "and run \"ostrel-config.pl\". For more information, please read the INSTALL\n"
              "file in Ostrel's documentation directory.\n");
      return 1;
   }
   return -1;
}


void
Main_PrintUsage(FILE *out)
{
   fprintf(out, "Usage: ostrel [options] [configuration-file]\n"
                "  -x             power the virtual machine on at start\n"
                "  -X             power it on at start, full screen\n"
                "  -q             end the program when the virtual machine powers off\n"
                "  -s name=value  set a configuration key for this run\n"
                "  -version       print the version and exit\n"
                "  -h, --help     print this help and exit\n"
                "SIGTERM or SIGHUP powers the machine off cleanly before the program ends.\n");
}


// Returns false without recording the signal when no machine exists, which leaves ending the
// program to the caller.
bool
Main_RequestEndBySignal(int sig)
{
   VM *vm = currentVM;

   if (vm == nullptr) {
      return false;
   }
   // The first signal is kept, and MainExit ends the program with it.
   if (endSignal == 0) {
      endSignal = sig;
   }
   // In other states runState is left to the transition under way; endSignal is picked up later by
   // the monitor loop's pass, MainLoop or PowerOn.
   if (vm->runState == VM_STATE_RUNNING) {
      vm->runState = VM_STATE_POWEROFF_REQUESTED;
   }
   return true;
}


int
Main_Run(int argc, char **argv)
{
   if (!MainDropPrivileges()) {
      return 1;
   }
   int status = MainStartupChecks(argc, argv, MAIN_NOT_CONFIGURED_MARKER);
   if (status >= 0) {
      return status;
   }
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
         Main_PrintUsage(stdout);
         return 0;
      }
   }

   Hostinfo_HostName();
   Gui().setArgs(argc, argv);
   Hostinfo_ProgramPath(argv[0]);
   // Installed before the modules start, so that their initialization can already use the hooks.
   Main_InstallHooks();

   if (!ModuleTable_Init()) {
      return 1;
   }
   if (!Gui().chooseConfig()) {
      /* Nothing to run: its reason has been printed. */
      ModuleTable_Exit();
      return 1;
   }
   if (Gui().powerOnAtStartup()) {
      PowerOn(false);
      // PowerOn returns nothing; a null machine is how its failure shows.
      if (currentVM == nullptr) {
         /* Powered on from the command line, nobody is there to try again. */
         MainExit(1);
      }
   }
   MainLoop();
}


void
MainSetPowerOnTable(const ModulePowerOnTable *table)
{
   powerOnTable = table;
}


void
MainSetSuspendTest(bool on)
{
   suspendTest = on;
}


void
MainAfterRun(VM *vm)
{
   // Saved now because MainPowerOff frees the machine.
   uint32_t s = vm->runState;

   // An end signal outranks the other requests, even a reset.
   if (endSignal != 0) {
      s = VM_STATE_EXIT_REQUESTED;
   }
   // Gives the suspend inside MainPowerOff the same starting state whichever request ended the
   // run.
   vm->runState = VM_STATE_RUNNING;
   // May not return: except on a reset, the user interface can have the program end here.
   MainPowerOff(vm, s == VM_STATE_RESET_REQUESTED, true);
   if (s == VM_STATE_RESET_REQUESTED) {
      PowerOn(true);
   } else if (s == VM_STATE_EXIT_REQUESTED) {
      MainCleanExit();
   }
}


void
MainLoop(void)
{
   for (;;) {
      if (currentVM != nullptr) {
         const MonitorDriverOps *driver = MonitorLoop_GetDriver();
         // MainAfterRun below then powers the machine off and exits.
         if (endSignal != 0) {
            // Came during the power-on: the guest does not run.
         } else if (driver != nullptr && driver->runVM != nullptr) {
            MonitorLoop_Run(currentVM);
         } else {
            Pending_MonitorLoopRun(currentVM);
         }
         // Read again, since the machine may have been powered off during the run.
         if (currentVM != nullptr) {
            MainAfterRun(currentVM);
         }
      } else {
         if (!suspendTest) {
            Gui().waitForPowerOn();
         }
         PowerOn(false);
      }
   }
}


// Creates a machine and runs the power-on modules. On failure the machine is freed again and
// currentVM is null, unless the program ends here.
void
PowerOn(bool reset)
{
   Warning("PowerOn\n");

   VM *vm = static_cast<VM *>(calloc(1, sizeof *vm));
   if (vm == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, 414);
   }
   // Set before the modules run, so that hooks and signals arriving meanwhile find the machine.
   currentVM = vm;
   // The cleared memory would read as descriptor 0, which is a real file.
   vm->logFd = -1;
   vm->runState = VM_STATE_UNINITIALIZED;
   vm->resetting = reset;
   State_Set(STATE_SLOT_POWER, STATE_POWER_POWERINGON);

   // Only an increase counts: if it goes from 2 to 3, the power-on fails even though each module
   // succeeded.
   uint32_t invalidBefore = Dictionary_InvalidValueCount();
   bool ok =
      powerOnTable != nullptr ? ModuleTable_RunPowerOn(powerOnTable, vm) : ModuleTable_PowerOn(vm);
   vm->resetting = false;
   // A value that was reported invalid is not run with: the power-on stops there.
   if (ok && Dictionary_InvalidValueCount() != invalidBefore) {
      Msg_Post(MSG_ERROR, "msg.main.invalidValue",
               "The virtual machine was not powered on: its configuration holds a value "
               "that is not valid (see above).\n");
      ok = false;
   }
   if (!ok) {
      // An exit asked for during the power-on is carried out now and does not return.
      if (vm->runState == VM_STATE_EXIT_REQUESTED || endSignal != 0) {
         MainCleanExit();
      }
      MainPowerOff(vm, false, false);
      State_Set(STATE_SLOT_POWER, STATE_POWER_OFF);
   }
}


// Suspends the devices, powers them off and frees the machine; vm is invalid afterwards. With
// mayExit set and no reset, the call may end the program.
void
MainPowerOff(VM *vm, bool reset, bool mayExit)
{
   Warning("\n\nMainPowerOff-- Shutting down devices\n");
   vm->resetting = reset;
   MainRequestSuspend(vm);
   Device_PowerOffAll(vm);
   // Cleared before the free, so that VM_Current does not hand out a dead pointer; the clean exit
   // below also relies on it to skip a second power-off.
   if (currentVM == vm) {
      currentVM = nullptr;
   }
   free(vm);
   Warning("MainPowerOff-- Shutdown complete\n");
   if (!reset && mayExit && Gui().exitAtPowerOff()) {
      Gui().confirmSaveAtPowerOff();
      MainCleanExit();
   }
}


void
MainCleanExit(void)
{
   if (currentVM != nullptr) {
      // If this call ends the program itself, it comes back through here with currentVM already
      // null and goes straight to MainExit.
      MainPowerOff(currentVM, false, true);
   }
   MainExit(0);
}


/* After a panic the machine is powered off as cleanly as it still can be,
 * and the run ends as the failure it is. */
void
MainPanicExit(void)
{
   Sig_RunFatalRestoreHook();
   if (currentVM != nullptr) {
      MainPowerOff(currentVM, false, true);
   }
   MainExit(1);
}


void
MainSavePreferences(void)
{
   if (!Config_SavePrefs()) {
      Msg_Post(MSG_ERROR, "msg.main.writepreferences", "Cannot save user preferences.\n");
   }
}


void
MainRequestReset(void)
{
   VM *vm = currentVM;

   if (vm == nullptr) {
      return;
   }
   switch (vm->runState) {
   case VM_STATE_UNINITIALIZED:
      Warning("The virtual machine is not initialized yet.\n");
      break;
   // The only state that accepts a reset; requests already pending are kept, not replaced.
   case VM_STATE_RUNNING:
      Warning("\n\nMainRequestReset\n");
      vm->runState = VM_STATE_RESET_REQUESTED;
      break;
   case VM_STATE_SUSPEND_REQUESTED:
   case VM_STATE_SUSPENDING:
      Warning("The virtual machine is suspending.\n");
      break;
   case VM_STATE_RESUMING:
      break;
   case VM_STATE_SUSPENDED:
   case VM_STATE_SUSPENDED_STUCK:
      Warning("The virtual machine is suspended.\n");
      break;
   case VM_STATE_RESET_REQUESTED:
   case VM_STATE_POWEROFF_REQUESTED:
   case VM_STATE_EXIT_REQUESTED:
      break;
   default:
      MainInternalError(vm, 572, 860);
   }
}


// Also the first step of MainPowerOff, which is why a machine that is uninitialized or has a
// request pending is suspended too. One already suspended is left alone.
void
MainRequestSuspend(VM *vm)
{
   switch (vm->runState) {
   case VM_STATE_UNINITIALIZED:
   case VM_STATE_RUNNING:
   case VM_STATE_SUSPEND_REQUESTED:
   case VM_STATE_RESET_REQUESTED:
   case VM_STATE_POWEROFF_REQUESTED:
   case VM_STATE_EXIT_REQUESTED:
      MainSuspendNow(vm);
      break;
   case VM_STATE_SUSPENDING:
      Warning("The virtual machine is already suspending.\n");
      break;
   case VM_STATE_SUSPENDED:
   case VM_STATE_SUSPENDED_STUCK:
      break;
   default: // resuming, or no valid state
      MainInternalError(vm, 572, 860);
   }
}


void
MainRequestPowerOff(void)
{
   if (currentVM != nullptr) {
      currentVM->runState = VM_STATE_POWEROFF_REQUESTED;
   }
}


void
MainRequestExit(void)
{
   if (currentVM == nullptr) {
      // Does not return, so currentVM is not null below.
      MainCleanExit();
   }
   currentVM->runState = VM_STATE_EXIT_REQUESTED;
}


void
MainResume(VM *vm)
{
   switch (vm->runState) {
   case VM_STATE_SUSPENDED:
      vm->runState = VM_STATE_RESUMING;
      vm->runState = Device_ResumeAll(vm);
      break;
   // There is no break: the case relies on Panic not returning.
   case VM_STATE_SUSPENDED_STUCK:
      Panic("The virtual machine cannot be resumed.\n");
   default:
      Warning("state=%d\n", (int)vm->runState);
   }
}


void
MainReadPhysMem(VM *vm, uint32_t addr, uint32_t len, void *dst)
{
   /* Outside guest memory nothing is there: the bytes read as all ones. */
   if (!PhysMem_Read(vm, addr, len, dst)) {
      memset(dst, 0xFF, len);
   }
}


void
MainWritePhysMem(VM *vm, uint32_t addr, uint32_t len, const void *src)
{
   /* Refused (with a warning) outside guest memory. */
   PhysMem_Write(vm, addr, len, src);
}


void
MainRequestCheckpoint(void)
{
   VM *vm = currentVM;

   if (vm == nullptr) {
      return;
   }
   // Any checkpoint mode in progress refuses a new one; otherwise the work is posted to the
   // monitor, not done here.
   if (Checkpoint_IsSaving(vm) == 0) {
      MonitorAction_Post(vm, MonitorAction{MACTION_CHECKPOINT, 2, 0, 0});
   } else {
      Msg_Post(MSG_INFO, "msg.checkpoint", "Checkpoint being saved, try again later.\n");
   }
}


void
MainSetGrabbed(VM *vm, uint8_t grabbed)
{
   vm->grabbed = grabbed;
}


void
MainDumpCore(VM *vm)
{
   // In an AIO slave the release of mouse and keyboard is skipped and the host step gets no
   // machine, while the devices still write their dumps.
   bool slave = AIO_IsSlave();

   if (!slave) {
      Mks().release(true, true);
   }
   Warning("Dumping core...\n");
   if (vm != nullptr) {
      Device_CoreDumpAll(vm);
   }
   Host_PrepareCoreDump(slave ? nullptr : vm);
   Sig_Reraise(SIGABRT);
   // Ends the process should the raised signal return.
   abort();
}
