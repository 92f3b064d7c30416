/*
 * HostLinux.cpp --
 *
 *    Kernel facts, the host device "Linux", the monotonic clock, timer
 *    descriptors, child processes and terminal modes.
 */
#include "core/host/HostLinux.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host/AIO.h"
#include "core/host/HostCPU.h"
#include "core/host/HostMem.h"
#include "core/host/HostMemMgmt.h"
#include "core/host/HostRTC.h"
#include "core/host/Kymon.h"
#include "core/host/KymonStandIn.h"
#include "core/log/Log.h"
#include "core/MksServices.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "lib/msg/Util.h"

namespace {

const char kUnit[] = "F(571)";

// Set once by Host_Init from uname; numbers missing from the release string stay 0.
int version[5];
bool smp;
struct utsname unameRec;

/* The monotonic clock's clamp. */
const int64_t kInitialPrev = 0x3FFFFFFFFFFFFFFFLL;
// HostMonotonicStep returns the host time minus clockBase plus clockOffset. clockPrev is the last
// value returned, or kInitialPrev before the first call.
int64_t clockBase;
int64_t clockOffset;
int64_t clockPrev = kInitialPrev;

VM *activeVM; // the machine whose ram file backs the shared area

// The map operations carry no machine argument, so they take it from activeVM. It must be set for
// as long as sharedAreaOps is installed.
void *
SharedAreaMap(size_t size)
{
   return MapAnonMem(activeVM, (uint32_t)size, 0, HOST_MAP_LOCK);
}

void
SharedAreaUnmap(void *base, size_t size)
{
   Host_UnmapMem(activeVM, base, (uint32_t)size);
}

const SharedAreaMapOps sharedAreaOps = {SharedAreaMap, SharedAreaUnmap};

uint64_t
PollTscHz(void)
{
   // The cast comes before the multiplication because 32 bits overflow above 4294 MHz: 5000 MHz is
   // 5,000,000,000 Hz.
   return (uint64_t)CPUID_EstimateMHz() * 1000000u;
}

const PollHostOps pollOps = {Host_GetMonotonicTime, Poll_HostTsc, PollTscHz, Host_TimerFd,
                             Poll_HostSelect};

// Zero stands for "no descriptor" in HostDevice, which calloc clears. Resetting the field makes a
// second call harmless.
void
CloseIfOpen(int *fd)
{
   if (*fd > 0) {
      close(*fd);
   }
   *fd = 0;
}

// Undoes Host_PowerOn. The cast relies on hdr being the first member of HostDevice, since
// Device_Add was given its address.
void
HostPowerOff(Device *dev)
{
   HostDevice *host = reinterpret_cast<HostDevice *>(dev);
   VM *vm = dev->vm;
   // Host_CloseDriver is given the machine, not the device, so it runs while vm->host is still
   // set.
   if (host->driverFd != 0 && vm != nullptr) {
      Host_CloseDriver(vm);
   }
   // A forked I/O slave shares the open ram file with the main process. Host_CloseRamFile
   // truncates it to nothing, which would take the guest's memory away from the process still
   // using it.
   if (!AIO_IsSlave()) {
      Host_CloseRamFile(host);
   }
   if (vm != nullptr && vm->host == host) {
      vm->host = nullptr;
   }
   // The operations are withdrawn together with activeVM, because the map functions would
   // otherwise run with a null machine.
   if (activeVM == vm) {
      activeVM = nullptr;
      SharedArea_SetMapOps(nullptr);
   }
   free(host);
}

void
HostTempFullPoll(void *data)
{
   VM *vm = static_cast<VM *>(data);
   bool full;
   // False means that the user chose to abort; a disk that was full but has been cleared lets the
   // machine run on.
   if (!HostCheckTempFull(vm, &full)) {
      Panic_SetPostMessage(FALSE);
      Panic("%s:%d User-requested abort (filesystem is full)\n", kUnit, 2131);
   }
}

/* Drains a timerfd so that select() waits for the next tick. */
void
DrainTimer(int fd)
{
   // Each successful read returns the expiration count and resets it, so the loop ends at the
   // first read with nothing pending. The descriptor has to be non-blocking, or that last read
   // would itself wait for a tick.
   uint64_t expirations;
   while (read(fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations) {
   }
}

// Runs in the forked child before exec. The group goes first, since a process that has given up
// root may no longer change it. Setting the real, effective and saved ids together leaves no saved
// id to switch back to.
void
DropToRealUser(void)
{
   gid_t g = getgid();
   uid_t u = getuid();
   if (getegid() != g && setresgid(g, g, g) != 0) {
      _exit(127);
   }
   if (geteuid() != u && setresuid(u, u, u) != 0) {
      _exit(127);
   }
}

} // namespace


// Parsing stops at the first character that does not fit: "2.2.14-5.0" gives 2, 2, 14, 0, 0. One
// number is enough for success. SMP is recognised solely as the second word of the version text,
// as in "#1 SMP Fri".
bool
HostParseVersion(const char *release, const char *versionText, int v[5], bool *isSmp)
{
   for (int i = 0; i < 5; i++) {
      v[i] = 0;
   }
   int n = sscanf(release, "%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4]);
   // The width of 64 in the format leaves room for the terminator in these 65-byte buffers.
   char first[65] = "", second[65] = "";
   *isSmp = sscanf(versionText, "%64s %64s", first, second) == 2 && strcmp(second, "SMP") == 0;
   return n >= 1;
}


bool
Host_Init(void)
{
   if (uname(&unameRec) != 0) {
      Msg_Append("msg.hostPosix.unameFailed", "Unable to get host OS version (uname): %s\n",
                 strerror(errno));
      Msg_Post(MSG_ERROR, "msg.hostPosix.hostInitFailed", "Host initialization failed.\n");
      return false;
   }
   if (!HostParseVersion(unameRec.release, unameRec.version, version, &smp)) {
      Msg_Append("msg.hostPosix.badVersion", "Unable to parse host OS version string: %s\n",
                 unameRec.release);
      Msg_Post(MSG_ERROR, "msg.hostPosix.hostInitFailed", "Host initialization failed.\n");
      return false;
   }
   Warning("Host version %d.%d.%d.%d.%d%s\n", version[0], version[1], version[2], version[3],
           version[4], smp ? " SMP" : "");

   // A null path skips the directory step without failing the start.
   char *dir = Config_ExpandPath("~/.ostrel");
   if (dir != nullptr) {
      struct stat st;
      /* Another start at the same moment may make it first. */
      if (stat(dir, &st) != 0 && mkdir(dir, 0755) != 0 &&
          !(errno == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))) {
         Msg_Post(MSG_ERROR, "msg.hostPosix.mkdir",
                  "Cannot create directory %s (%s).\nThis directory is needed to store user "
                  "preferences\nand other information.\n",
                  dir, strerror(errno));
         free(dir);
         return false;
      }
      free(dir);
   }
   /* Taken before any component maps memory, so that nothing else lands
    * in the window; a failure here is tried again at power-on. */
   if (!HostWindow_Reserve()) {
      // The failure is logged and the pending text cleared, so that it does not turn up in a
      // later, unrelated message.
      Warning("%s", Msg_GetPending());
      Msg_Reset();
   }
   Poll_SetHostOps(&pollOps);
   return true;
}


int
Host_OSVersion(int i)
{
   return i >= 0 && i < 5 ? version[i] : 0;
}


// Maps a kernel version to a mode number; 0 covers kernels older than the thresholds. The SMP bit
// is added from 2.2 on: 2.2.14 with SMP gives 34 | 0x1000 = 0x1022, while 2.0.36 gives 32 with or
// without SMP.
uint32_t
Host_APICModeFor(const int v[5], bool isSmp)
{
   uint32_t smpBit = isSmp ? 0x1000 : 0;
   if (v[0] == 2 && v[1] == 0) {
      return v[2] >= 30 ? 32 : 0;
   }
   if (v[0] == 2 && v[1] == 1) {
      return v[2] >= 123 ? 33 : 0;
   }
   if (v[0] == 2 && v[1] == 2) {
      return 34 | smpBit;
   }
   if (v[0] > 2 || (v[0] == 2 && v[1] >= 3)) {
      return 35 | smpBit;
   }
   return 0;
}


uint32_t
Host_APICMode(void)
{
   return Host_APICModeFor(version, smp);
}


bool
Host_IsSMP(void)
{
   return smp;
}


void
Host_LogUname(void)
{
   Log("UNAME %s %s %s %s %s\n", unameRec.sysname, unameRec.nodename, unameRec.release,
       unameRec.version, unameRec.machine);
}


// Returns -1 when the file cannot be opened and 0 when it lists no processor, with a message
// posted in both cases. Host_PowerOn treats anything below 1 as failure.
int
HostCountProcessors(const char *path)
{
   FILE *f = fopen(path, "r");
   if (f == nullptr) {
      Msg_Post(MSG_ERROR, "msg.hostlinux.opencpuinfo", "Could not open /proc/cpuinfo.\n");
      return -1;
   }
   char line[256];
   int n = 0;
   bool atStart = true;
   while (fgets(line, sizeof line, f) != nullptr) {
      if (atStart && strncmp(line, "processor", 9) == 0) {
         n++;
      }
      // fgets splits lines longer than 255 characters. A piece counts as a line start only if the
      // piece before it ended in a newline, so "processor" inside a long line is not counted.
      atStart = strchr(line, '\n') != nullptr;
   }
   fclose(f);
   if (n == 0) {
      Msg_Post(MSG_ERROR, "msg.hostlinux.readcpuinfo",
               "Could not determine the number of processors from /proc/cpuinfo.\n");
   }
   return n;
}


int
Host_NumCPUs(void)
{
   return HostCountProcessors("/proc/cpuinfo");
}


// Counts the processors this process may run on, which can be fewer than the host has. The result
// is kept, so a later change of affinity goes unnoticed. If the query fails the answer is 1, which
// turns spinning off in Host_SpinUntil.
int
Host_UsableCPUs(void)
{
   static int usable;
   if (usable == 0) {
      cpu_set_t set;
      int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
      usable = n > 0 ? n : 1;
   }
   return usable;
}


// Polls done for up to us microseconds. False means only that it was not seen in time, so the
// caller needs a blocking fallback, as AIOSlaveMain has in its read. The condition is called
// repeatedly and should be cheap and must not block.
bool
Host_SpinUntil(bool (*done)(void *arg), void *arg, uint64_t us)
{
   if (done(arg)) {
      return true;
   }
   // With a single processor, spinning would hold up the very process that is to make the
   // condition true.
   if (Host_UsableCPUs() < 2) {
      return false;
   }
   const uint64_t end = Host_GetMonotonicTime() + us;
   for (;;) {
      // The pauses ease the load on a sibling hardware thread and space out the calls to done and
      // to the clock.
      for (int i = 0; i < 16; i++) {
         _mm_pause();
      }
      if (done(arg)) {
         return true;
      }
      if (Host_GetMonotonicTime() >= end) {
         return false;
      }
   }
}


// Each step runs only while ok holds, so the first failure skips the rest and reaches the one
// cleanup block. The device is added last, once nothing more can fail.
bool
Host_PowerOn(VM *vm)
{
   HostDevice *host = static_cast<HostDevice *>(calloc(1, sizeof *host));
   if (host == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 848);
   }
   int cpus = Host_NumCPUs();
   bool ok = cpus >= 1;
   if (ok) {
      int fd = Host_OpenDriver();
      host->driverFd = fd > 0 ? fd : 0;
      ok = fd > 0;
   }
   // Without close-on-exec, a program started by exec would inherit the driver descriptor and keep
   // the device open.
   if (ok && fcntl(host->driverFd, F_SETFD, FD_CLOEXEC) != 0) {
      Msg_Append("msg.hostlinux.closeonexec",
                 "Could not set close-on-exec flag for device file (%s).\n", strerror(errno));
      ok = false;
   }
   // Set before the remaining steps because several of them, and the cleanup, reach the host
   // device through the machine.
   vm->host = host;
   // The driver is asked only on a host with several processors, and just the low byte of its
   // answer counts.
   if (ok && cpus > 1 && (Kymon_Request(host->driverFd, IOCTLCMD_IS_MP_SAFE, 0) & 0xFF) == 0) {
      Msg_Post(MSG_ERROR, "msg.hostlinux.mpsafe",
               "Ostrel does not run on 2.0.x SMP kernels.\nPlease update to a 2.2.x or later "
               "SMP kernel.\n");
      ok = false;
   }
   // The tests run from left to right, so the question appears only when another machine is
   // running and the warning is enabled. Answer 1 is Cancel.
   if (ok && Host_NumVMs(vm) >= 2 && Config_GetBool(TRUE, "host.multipleVMWarning") &&
       Msg_Hint(TRUE, "hint.hostlinux.othervms", MSG_HINT_OKCANCEL, "%s",
                "It appears that other virtual machines are running.  Some devices may be "
                "unavailable to this virtual machine.  Some devices (such as the floppy device) "
                "may be shared among several VMs by toggling the entries in the menu Settings "
                "-> Removable Devices.\n\nPress OK to continue, Cancel to power off.\n") == 1) {
      ok = false;
   }
   if (ok) {
      char *tmp = Hostinfo_GetTmpDir(TRUE);
      ok = tmp != nullptr;
      if (ok) {
         Str_Strcpy(host->tmpDir, tmp, sizeof host->tmpDir);
         free(tmp);
      }
   }
   if (ok) {
      char *path = nullptr;
      int fd = Util_MakeTempFile("ram", &path);
      ok = fd >= 0;
      if (ok) {
         // With its name removed, the file lives on through its open descriptors and mappings, and
         // the kernel frees its space when the last of them goes, even after a crash.
         if (unlink(path) != 0) {
            Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 924);
         }
         host->ramFd = fd;
         host->ramOffset = 0;
      }
      free(path);
   }
   // Second attempt for a start where the reservation in Host_Init failed.
   if (ok && !HostWindow_Reserve()) {
      ok = false;
   }
   if (ok) {
      ok = MemMgmt_PowerOn(vm);
   }
   // HostPowerOff is not registered yet, so everything acquired so far is released here. The
   // driver is closed before vm->host is cleared, because Host_CloseDriver works from the machine.
   if (!ok) {
      Host_CloseDriver(vm);
      CloseIfOpen(&host->ramFd);
      vm->host = nullptr;
      free(host);
      return false;
   }
   host->hdr.name = "Linux";
   host->hdr.powerOff = HostPowerOff;
   Device_Add(vm, &host->hdr);
   // activeVM is set before the operations are installed, since SharedAreaMap reads it.
   activeVM = vm;
   SharedArea_SetMapOps(&sharedAreaOps);
   Poll_Callback(vm, HostTempFullPoll, vm, POLL_REALTIME_PERIODIC, 10000000, nullptr);
   return true;
}


// Does nothing when no file is open, so it may be called twice. After it, pages mapped from the
// file must not be touched: access beyond the end of a truncated file raises SIGBUS.
void
Host_CloseRamFile(HostDevice *host)
{
   if (host == nullptr || host->ramFd <= 0) {
      return;
   }
   // Closing alone would not free the disk space while another process, such as a forked slave,
   // holds the same file open; truncating does.
   if (ftruncate(host->ramFd, 0) != 0) {
      Warning("Could not truncate the guest memory file (%s)\n", strerror(errno));
   }
   CloseIfOpen(&host->ramFd);
}


void
Host_CheckFlockHint(void)
{
   Log_SwitchFile(TRUE, FALSE);
   if (Config_GetBool(FALSE, "host.useFlock")) {
      Msg_Hint(TRUE, "hint.hostlinux.useflock", MSG_HINT_OK, "%s",
               "You have chosen to use flock(2) for locking. Make sure that ALL VMs accessing "
               "your disk files also have host.useFlock set to TRUE.  Also make sure that NFS "
               "(if running) is configured to support flock(2) correctly (typically it is not "
               "by default).\n");
   }
}


void
Host_GetScreenSize(int *width, int *height)
{
   Mks().getHostScreenSize(width, height);
}


// Returns false only when the user aborts. The full flag tells whether space was short at some
// point, so it stays true even when a retry then succeeds. A machine without a ram file passes
// unchecked.
bool
HostCheckTempFull(VM *vm, bool *full)
{
   *full = false;
   if (vm == nullptr || vm->host == nullptr || vm->host->ramFd <= 0) {
      return true;
   }
   for (;;) {
      struct statfs sf;
      if (statfs(vm->host->tmpDir, &sf) != 0) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 2022);
      }
      // The limit counts file system blocks available to ordinary users, so its size depends on
      // the block size: with 4 KiB blocks it is 16 MiB.
      if (sf.f_bavail >= 4096) {
         return true;
      }
      *full = true;
      int answer = Msg_Question(Msg_RetryAbortButtons, "msg.hostPosix.tempfull",
                                "Temporary files for this VM are stored in %s,\nwhich is on an "
                                "almost full filesystem.\nPlease free some disk space.\n",
                                vm->host->tmpDir);
      if (answer == 1) {
         return false;
      }
   }
}


// Keeps the returned time from going backwards. After a reset, a reading of 1000 is below
// kInitialPrev and is returned as 1000; 1500 then gives 1500. If the host falls back to 1200, the
// base becomes 1200 and the offset 1501, so the result is 1501, and a reading of 1300 gives 1601.
// Equal readings give equal results.
uint64_t
HostMonotonicStep(uint64_t hostUs)
{
   int64_t t = (int64_t)hostUs;
   int64_t result = t - clockBase + clockOffset;
   if (result < clockPrev) {
      clockBase = t;
      clockOffset = clockPrev == kInitialPrev ? t : clockPrev + 1;
      result = t - clockBase + clockOffset;
   }
   clockPrev = result;
   return (uint64_t)result;
}


// The next step starts afresh from the host's reading, so times from before and after a reset must
// not be compared.
void
HostMonotonicReset(void)
{
   clockBase = 0;
   clockOffset = 0;
   clockPrev = kInitialPrev;
}


// Microseconds, passed through the clamp in HostMonotonicStep; each call updates that shared
// state.
uint64_t
Host_GetMonotonicTime(void)
{
   struct timespec ts;
   if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
      Panic("gettimeofday failed!\n");
   }
   return HostMonotonicStep((uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u);
}


// Wall-clock time, which can jump when the host's clock is set; intervals belong to
// Host_GetMonotonicTime. The zone is in minutes east of UTC with daylight saving included: an
// offset of -18000 seconds gives -300.
void
Host_GetTimeOfDay(uint64_t *us, int32_t *zoneMinutes)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   *us = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
   struct tm local;
   time_t now = tv.tv_sec;
   localtime_r(&now, &local);
   *zoneMinutes = (int32_t)(local.tm_gmtoff / 60);
}


// Picks a descriptor whose ticks can end a wait of timeoutUs, or -1 outside 1 to 19999. With a
// suitable RTC open, 3000 selects the RTC and 12000 the driver. The descriptor stays owned by its
// device; the caller must not close it.
int
Host_TimerFd(VM *vm, uint64_t timeoutUs, bool *isRtc)
{
   *isRtc = false;
   if (timeoutUs < 1 || timeoutUs > 19999 || vm == nullptr) {
      return -1;
   }
   if (timeoutUs < 5000 && vm->rtc != nullptr && RTC_GetFd(vm->rtc) >= 0 &&
       RTC_GetPeriod(vm->rtc) <= 9999) {
      *isRtc = true; // the poll layer reads the tick off either kind of clock
      return vm->rtc->fd;
   }
   if (vm->host == nullptr || vm->host->driverFd <= 0) {
      return -1;
   }
   if (KymonStandIn_Owns(vm->host->driverFd)) {
      DrainTimer(vm->host->driverFd);
   }
   return vm->host->driverFd;
}


void
Host_SetTimerRate(VM *vm, int rateHz)
{
   if (vm != nullptr && vm->rtc != nullptr) {
      RTC_SetRate(vm->rtc, rateHz);
   }
}


const PollHostOps *
Host_PollOps(void)
{
   return &pollOps;
}


// Meant for a child between fork and exec, as it would strip the main process of its handlers and
// descriptors. Handled signals revert at exec anyway, but ignored ones would stay ignored in the
// new program. Descriptors 0 to 2 and keepFd survive.
void
Host_PrepareChild(int keepFd)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   for (int sig = 1; sig <= 64; sig++) {
      sigaction(sig, &sa, nullptr); // SIGKILL, SIGSTOP and reserved ones refuse: fine
   }
   // sysconf may return -1 for no limit, or a huge number; the cap bounds the number of close
   // calls.
   long maxFd = sysconf(_SC_OPEN_MAX);
   if (maxFd < 0 || maxFd > 65536) {
      maxFd = 65536;
   }
   for (int fd = 3; fd < maxFd; fd++) {
      if (fd != keepFd) {
         close(fd);
      }
   }
   /* Lowering the level needs no privilege; a process that never raised
    * it is already at 0. */
   if (iopl(0) != 0) {
      Warning("Could not drop the I/O privilege level (%s)\n", strerror(errno));
   }
}


// Runs a command without a shell: it is split at blanks, tabs and newlines, and quotes have no
// effect. Returns 1 for a null or blank command, -1 on failure and 0 when not waiting. Otherwise
// the result is the raw wait status, so exit code 1 comes back as 256.
int
Host_Execute(const char *command, bool wait)
{
   if (command == nullptr) {
      return 1;
   }
   enum { MAX_WORDS = 64 };
   char *copy = strdup(command);
   if (copy == nullptr) {
      return -1;
   }
   char *argv[MAX_WORDS + 1];
   int argc = 0;
   char *save = nullptr;
   for (char *w = strtok_r(copy, " \t\n", &save); w != nullptr && argc < MAX_WORDS;
        w = strtok_r(nullptr, " \t\n", &save)) {
      argv[argc++] = w;
   }
   argv[argc] = nullptr;
   if (argc == 0) {
      free(copy);
      return 1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      Msg_Append("msg.hostPosix.execute", "Cannot fork.\n");
      free(copy);
      return -1;
   }
   if (pid == 0) {
      // Descriptors and signals are reset before the ids are dropped, and exec comes last so that
      // the command runs as the real user.
      Host_PrepareChild();
      DropToRealUser();
      execvp(argv[0], argv);
      // Reached only if exec failed. _exit avoids running the parent's exit handlers and flushing
      // its copied stdio buffers a second time.
      _exit(127);
   }
   // argv points into copy, so it could not be freed before the fork; the child has its own copy
   // of the memory.
   free(copy);
   if (!wait) {
      return 0;
   }
   int status;
   pid_t r;
   // A signal can interrupt the wait before the child has ended, so it is taken up again.
   while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
   }
   return r < 0 ? -1 : status;
}


int
Host_GetTermios(int fd, struct termios *t)
{
   return tcgetattr(fd, t);
}


int
Host_SetTermios(int fd, const struct termios *t)
{
   // TCSADRAIN lets output already written go out under the old settings before the new ones
   // apply.
   return tcsetattr(fd, TCSADRAIN, t);
}


// Changes just the structure; the caller applies it with Host_SetTermios and should keep the old
// settings to restore them. Clearing c_lflag turns off echo, line editing and signal keys
// together.
void
Host_MakeRawTermios(struct termios *t)
{
   t->c_iflag &= ~(tcflag_t)(IMAXBEL | IXOFF | IXON | ICRNL | IGNCR | INLCR | ISTRIP);
   t->c_oflag = 0;
   // CSIZE is a mask of several bits, so it is cleared before CS8 is set.
   t->c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
   t->c_cflag |= CS8;
   t->c_lflag = 0;
   // This zeroes VMIN and VTIME too, so a read on the terminal returns at once even when no input
   // is waiting.
   for (size_t i = 0; i < sizeof t->c_cc / sizeof t->c_cc[0]; i++) {
      t->c_cc[i] = 0;
   }
}


int
Host_AsRoot(int (*fn)(void *), void *data)
{
   /* The program never keeps root: a set-uid start drops to the real user
    * at once, so raising around a call is a plain call. */
   return fn(data);
}
