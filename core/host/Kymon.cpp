/*
 * Kymon.cpp --
 *
 *    The driver requests and their wrappers.  A descriptor of the real
 *    driver gets an ioctl; a stand-in descriptor is answered at user level.
 */
#include "core/host/Kymon.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/host/HostLinux.h"
#include "core/host/HostMem.h"
#include "core/host/KymonStandIn.h"
#include "core/boundary/MonitorLoop.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kUnit[] = "F(571)";
const char kDriverPath[] = "/dev/kymon";

// Indexed by request number minus IOCTLCMD_FIRST, so request 204 is counted in slot 3.
uint32_t requestCounts[IOCTLCMD_LAST - IOCTLCMD_FIRST + 1];
// -1 means not asked yet; see Host_NumVMs.
int numVMsCache = -1;
int slaveFd = -1;

// 0 stands for no descriptor, the same mark that Host_CloseDriver leaves behind.
int
DriverFd(VM *vm)
{
   return vm != nullptr && vm->host != nullptr ? vm->host->driverFd : 0;
}

int
OpenRealDriver(void *)
{
   return open(kDriverPath, O_RDWR | O_CLOEXEC);
}

void
CloseDescriptor(int fd)
{
   if (KymonStandIn_Owns(fd)) {
      KymonStandIn_Close(fd);
   } else {
      close(fd);
   }
}

// Turns the 0-on-success result of Host_LockPage into the true-on-success form used here.
bool
LoopLockPage(VM *vm, uint32_t addr)
{
   return Host_LockPage(vm, reinterpret_cast<void *>((uintptr_t)addr)) == 0;
}

uint32_t
LoopLookupMPN(VM *vm, uint32_t addr)
{
   return Host_LookupMPN(vm, reinterpret_cast<void *>((uintptr_t)addr));
}

void
LoopUnlockPage(VM *vm, uint32_t addr)
{
   Host_UnlockPage(vm, reinterpret_cast<void *>((uintptr_t)addr));
}

// Initialised by position, so the entries must keep the member order of MonitorDriverOps.
const MonitorDriverOps loopOps = {Host_RunVM,     LoopLockPage, LoopLookupMPN,
                                  LoopUnlockPage, nullptr,      nullptr};

} // namespace


int
Kymon_Request(int fd, int request, uintptr_t arg)
{
   // Counted before dispatch, so failed requests count too. Numbers outside the range are still
   // forwarded, but not counted.
   if (request >= IOCTLCMD_FIRST && request <= IOCTLCMD_LAST) {
      requestCounts[request - IOCTLCMD_FIRST]++;
   }
   if (KymonStandIn_Owns(fd)) {
      return KymonStandIn_Request(fd, request, arg);
   }
   return ioctl(fd, (unsigned long)request, arg);
}


uint32_t
Kymon_RequestCount(int request)
{
   if (request < IOCTLCMD_FIRST || request > IOCTLCMD_LAST) {
      return 0;
   }
   return requestCounts[request - IOCTLCMD_FIRST];
}


const char *
Host_DriverPath(void)
{
   return kDriverPath;
}


int
Host_OpenDriver(void)
{
   if (access(kDriverPath, F_OK) != 0) {
      return KymonStandIn_Open();
   }
   int fd = Host_AsRoot(OpenRealDriver, nullptr);
   if (fd < 0) {
      int err = errno;
      Msg_Append("msg.hostlinux.openmon",
                 "Could not open %s (%s).\nPlease make sure that the kernel module `kymon' is "
                 "loaded.\n",
                 kDriverPath, strerror(err));
      return -1;
   }
   /* The real driver runs the guest itself. */
   MonitorLoop_SetDriver(&loopOps);
   return fd;
}


void
Host_CloseDriver(VM *vm)
{
   if (vm == nullptr || vm->host == nullptr || vm->host->driverFd == 0) {
      return;
   }
   CloseDescriptor(vm->host->driverFd);
   vm->host->driverFd = 0;
}


// The driver writes its answer into words 5 to 10, so the record must have room for all
// STARTUP_WORDS.
int
Host_InitVM(VM *vm, uint32_t *startupRecord)
{
   return Kymon_Request(DriverFd(vm), IOCTLCMD_INIT_VM, reinterpret_cast<uintptr_t>(startupRecord));
}


int
Host_LateInit(VM *vm)
{
   return Kymon_Request(DriverFd(vm), IOCTLCMD_LATE_INIT, 0);
}


int32_t
Host_RunVM(VM *vm)
{
   return Kymon_Request(DriverFd(vm), IOCTLCMD_RUN_VM, 0);
}


uint32_t
Host_LookupMPN(VM *vm, void *addr)
{
   int r = Kymon_Request(DriverFd(vm), IOCTLCMD_LOOKUP_MPN, reinterpret_cast<uintptr_t>(addr));
   // Page number 0 counts as a failure too, so callers never see 0 or an error value.
   if (r <= 0) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, 1222, 1294);
   }
   return (uint32_t)r;
}


int
Host_SpeakerTone(VM *vm, uint32_t value)
{
   return Kymon_Request(DriverFd(vm), IOCTLCMD_SPEAKER_TONE, value);
}


uint32_t
Host_DisableNMI(VM *vm)
{
   bool disable = Config_GetBool(FALSE, "monitor.disableNMI");
   return (uint32_t)Kymon_Request(DriverFd(vm), IOCTLCMD_DISABLE_NMI, (uintptr_t)disable);
}


uint32_t
Host_GetIOAPICBase(VM *vm)
{
   return (uint32_t)Kymon_Request(DriverFd(vm), IOCTLCMD_GET_IOAPIC_BASE, 0);
}


// Asks the driver once and then repeats the cached answer, so machines started or stopped later do
// not show until HostNumVMsReset.
int
Host_NumVMs(VM *vm)
{
   if (numVMsCache < 0) {
      int n = Kymon_Request(DriverFd(vm), IOCTLCMD_COUNT_VMS, 0);
      if (n < 1) {
         Panic("BUG %s:%d bugNr=%d\n", kUnit, 1582, 2302);
      }
      numVMsCache = n;
   }
   return numVMsCache;
}


void
HostNumVMsReset(void)
{
   numVMsCache = -1;
}


void
Host_ForkedChild(int inheritedFd)
{
   if (inheritedFd <= 0) {
      return;
   }
   if (Kymon_Request(inheritedFd, IOCTLCMD_FORKED_CHILD, 0) < 0) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, 1502, 2710);
   }
}


void
Host_PrepareCoreDump(VM *vm)
{
   // Tries the machine's own descriptor first. If there is none or the request fails, a temporary
   // descriptor carries the request and is closed again.
   int fd = DriverFd(vm);
   if (fd > 0 && Kymon_Request(fd, IOCTLCMD_PREPARE_COREDUMP, 0) >= 0) {
      return;
   }
   fd = Host_OpenDriver();
   if (fd >= 0) {
      Kymon_Request(fd, IOCTLCMD_PREPARE_COREDUMP, 0);
      CloseDescriptor(fd);
   }
   // Drops message text left by a failed open; the caller gets no error from this function.
   Msg_Reset();
}


int
Host_SetMaxLockedPages(VM *vm, uint32_t pages)
{
   // The driver gets the address of the local parameter, which is valid only during this call.
   return Kymon_Request(DriverFd(vm), IOCTLCMD_SET_MAX_LOCKED_PAGES,
                        reinterpret_cast<uintptr_t>(&pages));
}


uint32_t
Host_GetLockedPages(VM *vm)
{
   return (uint32_t)Kymon_Request(DriverFd(vm), IOCTLCMD_GET_LOCKED_PAGES, 0);
}


// Sends the new state first, so the statistics are read after it was accepted. If that request
// fails, stats is left untouched.
int
Host_SetMemWait(VM *vm, const KymonMemState *state, KymonMemStats *stats)
{
   int fd = DriverFd(vm);
   int r = Kymon_Request(fd, IOCTLCMD_SET_MEM_WAIT, reinterpret_cast<uintptr_t>(state));
   if (r != 0) {
      return r;
   }
   // On input this word is the row capacity and must be set before every request, matching the 16
   // rows of the record.
   stats->numVMs = KYMON_MAX_VMS;
   return Kymon_Request(fd, IOCTLCMD_GET_MEM_STATS, reinterpret_cast<uintptr_t>(stats));
}


/*
 * In an I/O slave: on a multi-processor host the slave opens a descriptor
 * of its own once, registers it, and wakes the monitor.
 */
void
Host_AIOSlaveWake(VM *)
{
   static int cpus = -1;
   if (cpus < 0) {
      cpus = Host_NumCPUs();
      // Discards any message text pending after the processor count, which is normally taken just
      // once.
      Msg_Reset();
   }
   if (cpus <= 1) {
      return;
   }
   // Opened and registered on the first wake, then kept for later ones. After a failed open
   // slaveFd stays negative, so the next wake tries again.
   if (slaveFd < 0) {
      slaveFd = Host_OpenDriver();
      if (slaveFd < 0) {
         Msg_Reset();
         return;
      }
      Kymon_Request(slaveFd, IOCTLCMD_REGISTER_SLAVE, 0);
   }
   Kymon_Request(slaveFd, IOCTLCMD_SLAVE_WAKE, 0);
}


const MonitorDriverOps *
Kymon_LoopOps(void)
{
   return &loopOps;
}
