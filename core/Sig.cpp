/*
 * Sig.cpp --
 *
 *    Central signal handling: one entry per signal with its delivery mode,
 *    the process handler, deferred dispatch from the loops, fatal signals,
 *    the memory-probe guard and the process-wide polling select.
 */
#include "core/Sig.h"

#include <sys/select.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/GuiServices.h"
#include "core/Main.h"
#include "core/host/HostLinux.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

namespace {

const char *const kTag = "F(583)";

struct SigEntry {
   SigMode mode;
   uint32_t pending;
   uint8_t inCallback;
   SigCallbackFn fn;
   void *data;
};

SigEntry entries[SIG_MAX + 1];
sigset_t fullSet;
volatile uint32_t totalPending;
bool guiMode;
bool deliverNow;
bool probeArmed;
sigjmp_buf probeJmpBuf;
bool coreDumpOnFatal = true;
bool loopOnFatal;
int fatalCount;
void (*fatalRestoreHook)(void);
/* Longer than any restore that gets its answers (the modifier map's busy
 * retries take half a second). */
constexpr int kRestoreWatchdogSeconds = 10;

/* Signals that end the program through SigFatal unless given another mode. */
const int fatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGABRT, SIGBUS,    SIGFPE,
                            SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM,   SIGTERM, SIGSTKFLT, SIGTSTP,
                            SIGURG,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGIO};
/*
 * Ignored signals.  SIGCHLD is not among them: ignoring it would make the
 * kernel reap children on its own, and every waitpid for a slave, a shell
 * command or a helper would then fail.  It keeps its default action.
 */
const int ignoredSignals[] = {SIGPIPE, SIGTTIN, SIGTTOU};


bool
SigMachineSuspended(void)
{
   VM *vm = VM_Current();

   return vm != nullptr &&
          (vm->runState == VM_STATE_SUSPENDING || vm->runState == VM_STATE_SUSPENDED ||
           vm->runState == VM_STATE_SUSPENDED_STUCK);
}


void
SigInstall(int sig, void (*handler)(int))
{
   struct sigaction sa;

   memset(&sa, 0, sizeof sa);
   sa.sa_handler = handler;
   sa.sa_mask = fullSet;
   sa.sa_flags = SA_RESTART;
   if (sigaction(sig, &sa, nullptr) != 0) {
      Warning("SIG sigaction failed on signal %d: %s\n", sig, strerror(errno));
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
}


[[noreturn]] void
SigFatalEnd(int sig)
{
   VM *vm = VM_Current();
   struct sigaction sa;
   sigset_t profOnly;

   (void)sig;
   sigprocmask(SIG_BLOCK, &fullSet, nullptr);
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   for (int s = 1; s <= SIG_MAX; s++) {
      sigaction(s, &sa, nullptr); // SIGKILL and SIGSTOP refuse; that is fine
   }
   sigemptyset(&profOnly);
   sigaddset(&profOnly, SIGPROF);
   sigprocmask(SIG_SETMASK, &profOnly, nullptr);

   if (coreDumpOnFatal) {
      MainDumpCore(vm);
   }
   if (loopOnFatal) {
      Warning("Looping...\n");
      for (;;) {
         pause();
      }
   }
   Panic("Exiting on unexpected signal.\n");
}


void
SigFatal(int sig)
{
   if (seteuid(getuid()) != 0) {
      // Already the real user; nothing to give up.
   }
   /*
    * A request to end the program: with a machine, the main loop powers it
    * off the normal way and then ends by this signal.  It is not a fault,
    * so it does not count towards a loop of fatal signals.
    */
   if ((sig == SIGHUP || sig == SIGTERM) && Main_RequestEndBySignal(sig)) {
      Warning("Caught signal %d -- pid %d, powering off\n", sig, (int)getpid());
      return;
   }
   fatalCount++;
   if (fatalCount == 2) {
      Panic("Loop on signal %d -- pid %d\n", sig, (int)getpid());
   }
   if (fatalCount > 2) {
      _exit(1);
   }

   Warning("Caught signal %d -- pid %d\n", sig, (int)getpid());
   // A stop is not an end: the released section of the stop handles it.
   if (sig != SIGTSTP) {
      Sig_RunFatalRestoreHook();
   }
   VM *vm = VM_Current();
   if (vm != nullptr) {
      Warning("Suspending VM...\n");
      MainRequestSuspend(vm);
   }

   if (sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGTSTP) {
      Sig_Reraise(sig);
      /*
       * Back from a stop (or the default action did not end us): this
       * signal has been handled, so a later one is not a loop.
       */
      fatalCount--;
      return;
   }
   SigFatalEnd(sig);
}


void
SigHandler(int sig)
{
   if (sig <= 0 || sig > SIG_MAX) {
      return;
   }
   SigEntry &e = entries[sig];
   int savedErrno = errno;

   switch (e.mode) {
   case SIG_MODE_FATAL:
      SigFatal(sig);
      break;
   case SIG_MODE_DEFERRED:
      e.pending++;
      totalPending++;
      if (guiMode && SigMachineSuspended()) {
         deliverNow = true;
      }
      if (!deliverNow) {
         if (guiMode) {
            Gui().noticeSignal();
         }
         break;
      }
      if (!e.inCallback) {
         e.pending--;
         totalPending--;
         e.inCallback = 1;
         e.fn(sig, e.data);
      }
      break;
   case SIG_MODE_IMMEDIATE_NOMARK:
      e.fn(sig, e.data);
      break;
   case SIG_MODE_IMMEDIATE:
      e.inCallback = 1;
      e.fn(sig, e.data);
      break;
   default:
      break;
   }
   errno = savedErrno;
}


void
SigInterrupt(int sig, void *)
{
   if (VM_Current() == nullptr) {
      Warning("Interrupt without a VM.\n");
      exit(1);
   }
   Warning("Interrupt ignored.\n");
   Sig_CallbackDone(sig);
}


void
SigFaultHandler(int sig, void *)
{
   if (probeArmed) {
      Sig_CallbackDone(sig);
      siglongjmp(probeJmpBuf, sig);
   }
   VM *vm = VM_Current();
   if (vm != nullptr && vm->runState == VM_STATE_RUNNING) {
      bool full = false;
      if (!HostCheckTempFull(vm, &full)) {
         Panic("User-requested abort after signal=%d\n", sig);
      }
      if (full) {
         Warning("Resume execution after signal=%d\n", sig);
         Sig_CallbackDone(sig);
         return;
      }
   }
   Warning("Signal %d\n", sig);
   SigFatal(sig);
}

} // namespace


bool
Sig_Init(void)
{
   sigset_t old;

   coreDumpOnFatal = Config_GetBool(TRUE, "signal.coreDump") != 0;
   loopOnFatal = Config_GetBool(FALSE, "signal.loop") != 0;
   sigfillset(&fullSet);
   SigBlockAll(&old);
   for (int sig : fatalSignals) {
      entries[sig].mode = SIG_MODE_FATAL;
      entries[sig].fn = nullptr;
      entries[sig].data = nullptr;
      SigInstall(sig, SigHandler);
   }
   for (int sig : ignoredSignals) {
      SigInstall(sig, SIG_IGN);
   }
   SigInstall(SIGCHLD, SIG_DFL);
   SigRestoreMask(&old);

   Sig_Callback(SIGINT, SIG_MODE_DEFERRED, SigInterrupt, nullptr);
   Sig_Callback(SIGSEGV, SIG_MODE_IMMEDIATE, SigFaultHandler, nullptr);
   Sig_Callback(SIGBUS, SIG_MODE_IMMEDIATE, SigFaultHandler, nullptr);
   return true;
}


void
Sig_Exit(void)
{}


void
Sig_Callback(int sig, SigMode mode, SigCallbackFn fn, void *data)
{
   sigset_t old;

   if (sig <= 0 || sig > SIG_MAX) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   SigBlockAll(&old);
   SigEntry &e = entries[sig];
   if (mode == SIG_MODE_FATAL) {
      if (e.mode != SIG_MODE_IMMEDIATE_NOMARK) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
      }
      fn = nullptr;
      data = nullptr;
   } else if (mode == SIG_MODE_REFUSED || mode == SIG_MODE_NONE) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   e.mode = mode;
   e.fn = fn;
   e.data = data;
   SigRestoreMask(&old);
}


void
Sig_CallbackDone(int sig)
{
   if (sig > 0 && sig <= SIG_MAX) {
      entries[sig].inCallback = 0;
   }
}


void
Sig_DispatchDeferred(void)
{
   if (totalPending == 0) {
      return;
   }
   for (;;) {
      sigset_t old;
      int found = 0;

      SigBlockAll(&old);
      for (int sig = 1; sig <= SIG_MAX; sig++) {
         if (entries[sig].pending > 0 && !entries[sig].inCallback) {
            found = sig;
            break;
         }
      }
      if (found == 0) {
         SigRestoreMask(&old);
         return;
      }
      SigEntry &e = entries[found];
      e.pending--;
      totalPending--;
      e.inCallback = 1;
      SigRestoreMask(&old);
      if (e.fn != nullptr) {
         e.fn(found, e.data);
      }
   }
}


void
Sig_SetGUIMode(bool on)
{
   if (on) {
      guiMode = true;
      if (SigMachineSuspended()) {
         deliverNow = true;
      }
      Sig_DispatchDeferred();
   } else {
      guiMode = false;
      deliverNow = false;
   }
}


void
Sig_Reraise(int sig)
{
   struct sigaction dfl;
   struct sigaction prev;
   sigset_t old;
   sigset_t deliver;

   memset(&dfl, 0, sizeof dfl);
   dfl.sa_handler = SIG_DFL;
   if (sigaction(sig, &dfl, &prev) != 0) {
      Warning("SIG sigaction failed on signal %d: %s\n", sig, strerror(errno));
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   SigBlockOne(sig, &old);
   kill(getpid(), sig);
   /*
    * Inside a handler every signal is blocked in the saved mask too, so
    * let this one through explicitly; it is delivered here.
    */
   deliver = old;
   sigdelset(&deliver, sig);
   SigRestoreMask(&deliver);
   SigRestoreMask(&old);
   sigaction(sig, &prev, nullptr);
}


void
SigBlockAll(sigset_t *old)
{
   sigset_t all;

   sigfillset(&all);
   if (sigprocmask(SIG_BLOCK, &all, old) != 0) {
      Log("SIG sigprocmask failed: %s\n", strerror(errno));
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
}


void
SigBlockOne(int sig, sigset_t *old)
{
   sigset_t one;

   sigemptyset(&one);
   sigaddset(&one, sig);
   if (sigprocmask(SIG_BLOCK, &one, old) != 0) {
      Log("SIG sigprocmask failed: %s\n", strerror(errno));
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
}


void
SigRestoreMask(const sigset_t *old)
{
   if (sigprocmask(SIG_SETMASK, old, nullptr) != 0) {
      Log("SIG sigprocmask failed: %s\n", strerror(errno));
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
}


sigjmp_buf *
Sig_ProbeJmpBuf(void)
{
   return &probeJmpBuf;
}


int
Sig_ProbeBegin(int setjmpResult)
{
   probeArmed = setjmpResult == 0;
   return setjmpResult;
}


void
Sig_ProbeEnd(void)
{
   probeArmed = false;
}


void
Sig_SetFatalRestoreHook(void (*fn)(void))
{
   fatalRestoreHook = fn;
}


/*
 * The hook talks to other processes (the X server).  Should one of them never
 * answer, the plain default action of SIGALRM ends the program instead of
 * leaving it hung on the way out.
 */
void
Sig_RunFatalRestoreHook(void)
{
   void (*fn)(void) = fatalRestoreHook;
   // Once only: a fault inside the hook must not run it again.
   fatalRestoreHook = nullptr;
   if (fn == nullptr) {
      return;
   }
   struct sigaction dfl, old;
   memset(&dfl, 0, sizeof dfl);
   dfl.sa_handler = SIG_DFL;
   sigaction(SIGALRM, &dfl, &old);
   struct itimerval watchdog = {}, before;
   watchdog.it_value.tv_sec = kRestoreWatchdogSeconds;
   setitimer(ITIMER_REAL, &watchdog, &before);
   sigset_t alarmOnly, mask;
   sigemptyset(&alarmOnly);
   sigaddset(&alarmOnly, SIGALRM);
   sigprocmask(SIG_UNBLOCK, &alarmOnly, &mask);
   fn();
   sigprocmask(SIG_BLOCK, &alarmOnly, nullptr);
   setitimer(ITIMER_REAL, &before, nullptr);
   sigaction(SIGALRM, &old, nullptr);
   sigprocmask(SIG_SETMASK, &mask, nullptr);
}


SigMode
Sig_GetMode(int sig)
{
   return sig > 0 && sig <= SIG_MAX ? entries[sig].mode : SIG_MODE_NONE;
}


/*
 * The process-wide select: a polling select (zero timeout) interrupted by
 * a signal reports an empty poll instead of an error.
 */
extern "C" int
select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout)
{
   long sec = 1;
   long usec = 1;

   if (timeout != nullptr) {
      sec = timeout->tv_sec;
      usec = timeout->tv_usec;
   }
   int rc = (int)syscall(SYS_select, nfds, readfds, writefds, exceptfds, timeout);
   if (rc < 0 && errno == EINTR && sec == 0 && usec == 0) {
      return 0;
   }
   return rc;
}
