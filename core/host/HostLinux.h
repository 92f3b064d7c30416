/*
 * HostLinux.h --
 *
 *    The host layer for Linux: kernel facts, the host device "Linux" that
 *    holds the driver descriptor and the unlinked "ram" file, the
 *    monotonic microsecond clock, timer descriptors for sleeping, child
 *    processes and terminal modes.  Host memory lives in HostMem.h, the
 *    driver requests in Kymon.h.
 */
#ifndef CORE_HOSTLINUX_H
#define CORE_HOSTLINUX_H

#include <termios.h>

#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"

struct HostDevice {
   Device hdr;
   int driverFd;       // 0 when closed
   int ramFd;          // 0 when closed
   uint64_t ramOffset; // next mapping of the ram file starts here
   uint32_t faultCount;
   char tmpDir[256];
};

/* Init-table entry 6. */
bool Host_Init(void);
int Host_OSVersion(int i);
/*
 * The monitor's host APIC mode for a kernel version: 32 for 2.0.30 and
 * later 2.0.x, 33 for 2.1.123 and later 2.1.x, 34 for 2.2.x and 35 for
 * 2.3.x and every later kernel (6.x included), with 0x1000 added on SMP
 * for the last two; 0 for an older kernel, which is not supported.
 */
uint32_t Host_APICModeFor(const int v[5], bool isSmp);
uint32_t Host_APICMode(void);
bool Host_IsSMP(void);
void Host_LogUname(void);
/* Parses a release and a uname version text (tests and Host_Init). */
bool HostParseVersion(const char *release, const char *version, int v[5], bool *smp);
int Host_NumCPUs(void);
/* Processors this process may run on (its affinity mask), at least 1. */
int Host_UsableCPUs(void);
/*
 * Waits without sleeping, for at most `us` microseconds, until `done(arg)`
 * holds; true when it does.  Only another processor can make it hold
 * meanwhile, so with a single usable one it looks once and returns.
 */
bool Host_SpinUntil(bool (*done)(void *arg), void *arg, uint64_t us);
/* Counts "processor" lines of cpuinfo-formatted text from a stream. */
int HostCountProcessors(const char *path);

/* Power-on entry 5. */
bool Host_PowerOn(VM *vm);
void Host_CloseRamFile(HostDevice *host);
void Host_CheckFlockHint(void);
void Host_GetScreenSize(int *width, int *height);
/* FALSE when the user chose Abort for a full temporary file system. */
bool HostCheckTempFull(VM *vm, bool *full);

/* Time. */
uint64_t Host_GetMonotonicTime(void);
/* The clamp of Host_GetMonotonicTime over a given host reading (tests). */
uint64_t HostMonotonicStep(uint64_t hostUs);
void HostMonotonicReset(void);
void Host_GetTimeOfDay(uint64_t *us, int32_t *zoneMinutes);
int Host_TimerFd(VM *vm, uint64_t timeoutUs, bool *isRtc);
void Host_SetTimerRate(VM *vm, int rateHz);
/* The poll layer's host services backed by this layer. */
const struct PollHostOps *Host_PollOps(void);

/* Processes and terminals. */
/* In a child about to exec: default signal handlers, no descriptor above
 * 2 but keepFd (-1: none), the I/O privilege level dropped. */
void Host_PrepareChild(int keepFd = -1);
/* Runs a command split into words at blanks, without a shell; the child
 * drops to the real user and group before exec. */
int Host_Execute(const char *command, bool wait);
int Host_GetTermios(int fd, struct termios *t);
int Host_SetTermios(int fd, const struct termios *t);
void Host_MakeRawTermios(struct termios *t);

/* Runs fn with the effective user raised to root when the real user is
 * root or the process is set-uid (never the case here: plain call). */
int Host_AsRoot(int (*fn)(void *), void *data);

#endif // CORE_HOSTLINUX_H
