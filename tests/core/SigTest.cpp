// Signal handling.  Every case installs the program's handlers, so each runs
// in a child process of its own (death-test style) and reports on stderr.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/Device.h"
#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/Sig.h"
#include "lib/config/Config.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Changed in child processes alone, so each test's child starts from zero.
int deferredCalls;

// Does not call Sig_CallbackDone, so a deferred signal stays marked as in its callback until the
// test itself declares it done.
void
CountingCallback(int, void *)
{
   deferredCalls++;
}

// A table with nothing to run, for tests that need a current machine but no devices from power-on.
const ModulePowerOnEntry kNone[] = {{nullptr}};
const ModulePowerOnTable kNoneTable = {kNone, 1};

// The machine returned has not been set running; tests that depend on its state assign runState
// afterwards.
VM *
PowerOnEmptyMachine(void)
{
   MainSetPowerOnTable(&kNoneTable);
   PowerOn(false);
   return VM_Current();
}

// Finishes at once by storing DEVICE_SUSPENDED. Printing the now flag lets a test see whether an
// immediate suspend was asked for.
void
ReportingSuspend(Device *dev, bool now)
{
   fprintf(stderr, "suspend %s now=%d\n", dev->name, now ? 1 : 0);
   dev->state = DEVICE_SUSPENDED;
}

// Reads the first word of page under the probe guard; the fault's signal or 0.
int
ProbeRead(void *page)
{
   // Volatile on the pointed-to value keeps the compiler from dropping the read below, whose
   // result is not used.
   volatile int *volatile p = static_cast<int *>(page);
   // sigsetjmp must be called in this function, because the handler jumps back into this frame.
   // The nonzero second argument saves the signal mask, so the jump also unblocks the fault signal
   // and a later probe can catch it again. The result is 0 on the direct path and the signal
   // number after a fault.
   int r = Sig_ProbeBegin(sigsetjmp(*Sig_ProbeJmpBuf(), 1));
   if (r == 0) {
      (void)*p;
      // Reached when the read did not fault; the guard must be disarmed before later code can
      // fault for other reasons.
      Sig_ProbeEnd();
   }
   return r;
}

// Two raises give two calls, but one per dispatch. The count is 0 before any dispatch, 1 after the
// first, still 1 while the callback is not declared done, then 2. The last dispatch finds nothing
// pending and leaves it at 2.
TEST(SigDeathTest, DeferredSignalWaitsForDispatchAndForCallbackDone)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, CountingCallback, nullptr);
         raise(SIGUSR1);
         raise(SIGUSR1);
         int before = deferredCalls;
         Sig_DispatchDeferred();
         int first = deferredCalls;
         Sig_DispatchDeferred(); // still in its callback: stays pending
         int still = deferredCalls;
         Sig_CallbackDone(SIGUSR1);
         Sig_DispatchDeferred();
         int second = deferredCalls;
         Sig_CallbackDone(SIGUSR1);
         Sig_DispatchDeferred();
         fprintf(stderr, "calls %d %d %d %d %d\n", before, first, still, second, deferredCalls);
         _exit(0);
      },
      ExitedWithCode(0), "calls 0 1 1 2 2");
}

// With a machine, the second interrupt must not end the process while the first still waits.
// "survived" is printed only if both raises and the dispatch return.
TEST(SigDeathTest, TwoInterruptsWithMachineAreBothHandledFromTheLoop)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         PowerOnEmptyMachine();
         raise(SIGINT);
         raise(SIGINT);
         Sig_DispatchDeferred(); // the interrupt callback declares itself done
         fprintf(stderr, "survived\n");
         _exit(0);
      },
      ExitedWithCode(0), "survived");
}

// The word "deferred" proves that the raise itself returned, so the exit with status 1 comes from
// the dispatch. Status 0 would mean that the dispatch returned as well.
TEST(SigDeathTest, InterruptWithoutMachineExitsWithStatusOne)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         raise(SIGINT);
         fprintf(stderr, "deferred\n");
         Sig_DispatchDeferred();
         _exit(0);
      },
      ExitedWithCode(1), "deferred");
}

// Prints first, because the name is read from the device that is then freed.
void
ReportingPowerOff(Device *dev)
{
   fprintf(stderr, "power off %s\n", dev->name);
   Device_Free(dev);
}

// SIGTERM and SIGHUP with a machine: the request is stored, the main loop
// powers the machine off the normal way, then the program ends by the signal.
TEST(SigDeathTest, TerminateOrHangupPowersTheMachineOffThenTakesDefaultAction)
{
   // The expected text fixes the order: the raise returns with state 8 stored, then MainAfterRun
   // suspends the disk at once and powers it off, and only then does the process die by the
   // signal. The device comes from calloc, so the callbacks not set here are null.
   for (int sig : {SIGTERM, SIGHUP}) {
      EXPECT_EXIT(
         {
            Sig_Init();
            VM *vm = PowerOnEmptyMachine();
            vm->runState = VM_STATE_RUNNING;
            Device *dev = static_cast<Device *>(calloc(1, sizeof(Device)));
            dev->name = "disk";
            dev->suspend = ReportingSuspend;
            dev->powerOff = ReportingPowerOff;
            Device_Add(vm, dev);
            raise(sig);
            fprintf(stderr, "alive, state %u\n", vm->runState);
            raise(sig); // a second one while the first waits is not a loop
            MainAfterRun(vm);
            _exit(0);
         },
         KilledBySignal(sig), "alive, state 8\nsuspend disk now=1\npower off disk");
   }
}

// Nothing has to be powered off, so the signal is not held for the main loop. Reaching _exit(0)
// would show up as a normal exit and fail the test.
TEST(SigDeathTest, TerminateWithoutMachineTakesDefaultActionAtOnce)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         raise(SIGTERM);
         _exit(0);
      },
      KilledBySignal(SIGTERM), "");
}

// A PROT_NONE page makes the read fault. Each probe must return 11, which is SIGSEGV on Linux; the
// second one shows that the guard can be armed again after a caught fault.
TEST(SigDeathTest, FaultInsideArmedProbeReturnsToTheProbe)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         int first = ProbeRead(page);
         int second = ProbeRead(page);
         fprintf(stderr, "probes %d %d\n", first, second);
         _exit(0);
      },
      ExitedWithCode(0), "probes 11 11");
}

// In GUI mode with a suspended machine the raise delivers at once, giving 1. With the mode off
// again the next signal waits, still 1, until the dispatch makes it 2. The callback must be
// declared done in between, or the second signal would stay pending.
TEST(SigDeathTest, GuiModeWithSuspendedMachineDeliversDeferredSignalsAtOnce)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         Sig_Callback(SIGUSR2, SIG_MODE_DEFERRED, CountingCallback, nullptr);
         VM *vm = PowerOnEmptyMachine();
         vm->runState = VM_STATE_SUSPENDED;
         Sig_SetGUIMode(true);
         raise(SIGUSR2);
         int inGui = deferredCalls;
         Sig_CallbackDone(SIGUSR2);
         Sig_SetGUIMode(false);
         raise(SIGUSR2);
         int outside = deferredCalls;
         Sig_DispatchDeferred();
         fprintf(stderr, "calls %d %d %d\n", inGui, outside, deferredCalls);
         _exit(0);
      },
      ExitedWithCode(0), "calls 1 1 2");
}

// If SIGCHLD were ignored, the system would discard the child's status and waitpid would fail. The
// odd status 3 shows that the real value arrives.
TEST(SigDeathTest, ChildrenCanStillBeWaitedFor)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         pid_t pid = fork();
         if (pid == 0) {
            // _exit ends the forked child without running the exit handlers it inherited from the
            // test program.
            _exit(3);
         }
         int status = 0;
         pid_t got = waitpid(pid, &status, 0);
         fprintf(stderr, "wait %d status %d\n", got == pid ? 1 : 0,
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
         _exit(0);
      },
      ExitedWithCode(0), "wait 1 status 3");
}

// With the read end closed, a write raises SIGPIPE, whose default action kills the process. Here
// the write must instead return -1 with errno set to EPIPE.
TEST(SigDeathTest, BrokenPipeIsAnErrorNotADeath)
{
   EXPECT_EXIT(
      {
         Sig_Init();
         int fds[2];
         if (pipe(fds) != 0) {
            // A status of its own, so that a failed set-up is not mistaken for a result.
            _exit(2);
         }
         close(fds[0]);
         ssize_t n = write(fds[1], "x", 1);
         fprintf(stderr, "write %d epipe %d\n", (int)n, errno == EPIPE ? 1 : 0);
         _exit(0);
      },
      ExitedWithCode(0), "write -1 epipe 1");
}

TEST(SigDeathTest, CallbackModeChangesThatAreRefused)
{
   EXPECT_DEATH(
      {
         Sig_Init();
         Sig_Callback(SIGUSR1, SIG_MODE_REFUSED, CountingCallback, nullptr);
      },
      "NOT_IMPLEMENTED F\\(583\\)");
   // A signal with a deferred callback cannot be switched to the fatal mode.
   EXPECT_DEATH(
      {
         Sig_Init();
         Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, CountingCallback, nullptr);
         Sig_Callback(SIGUSR1, SIG_MODE_FATAL, nullptr, nullptr);
      },
      "NOT_IMPLEMENTED F\\(583\\)");
   // The same switch is accepted from the immediate mode without mark, and the mode then reads
   // back as 1.
   EXPECT_EXIT(
      {
         Sig_Init();
         Sig_Callback(SIGUSR1, SIG_MODE_IMMEDIATE_NOMARK, CountingCallback, nullptr);
         Sig_Callback(SIGUSR1, SIG_MODE_FATAL, nullptr, nullptr);
         fprintf(stderr, "mode %d\n", (int)Sig_GetMode(SIGUSR1));
         _exit(0);
      },
      ExitedWithCode(0), "mode 1");
}

void
ReportingCoreDump(Device *dev)
{
   fprintf(stderr, "core hook %s\n", dev->name);
}

// The process must end by SIGABRT, not by the fault's own signal, after the device was suspended
// and its core hook ran, in that order. The pattern (.|\n)* allows other output between the two
// lines.
TEST(SigDeathTest, FaultOutsideProbeSuspendsRunsCoreHooksAndAborts)
{
   EXPECT_EXIT(
      {
         struct rlimit noCore = {};
         setrlimit(RLIMIT_CORE, &noCore); // no core file from the test
         Sig_Init();
         VM *vm = PowerOnEmptyMachine();
         Device *dev = static_cast<Device *>(calloc(1, sizeof(Device)));
         dev->name = "disk";
         dev->suspend = ReportingSuspend;
         dev->coreDump = ReportingCoreDump;
         dev->powerOff = Device_Free;
         Device_Add(vm, dev);
         void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         (void)*static_cast<volatile int *>(page);
         _exit(0);
      },
      KilledBySignal(SIGABRT), "suspend disk now=1\n(.|\n)*core hook disk");
}

// With the core file turned off in the configuration, SIGQUIT leads to a panic message and exit
// status 1 instead of a death by signal.
TEST(SigDeathTest, FatalSignalWithoutCoreFilePanics)
{
   EXPECT_EXIT(
      {
         Config_SetFromString("signal.coreDump=FALSE");
         Sig_Init();
         raise(SIGQUIT);
         _exit(0);
      },
      ExitedWithCode(1), "Exiting on unexpected signal");
}

// Empty but needed: the default action of SIGALRM would end the process, and an ignored signal
// would not interrupt select.
void
NoteAlarm(int)
{}

// The one-shot timer fires after 20 ms, long before the 5 s timeout, so select returns -1. errno
// is tested before the second select can change it, and that call, with a zero timeout, returns 0
// at once.
TEST(SigDeathTest, SelectInterruptedBySignal)
{
   EXPECT_EXIT(
      {
         struct sigaction sa = {};
         sa.sa_handler = NoteAlarm; // no SA_RESTART: select is interrupted
         sigaction(SIGALRM, &sa, nullptr);
         struct itimerval it = {};
         it.it_value.tv_usec = 20000;
         setitimer(ITIMER_REAL, &it, nullptr);
         struct timeval tv = {};
         tv.tv_sec = 5;
         int rc = select(0, nullptr, nullptr, nullptr, &tv);
         int eintr = errno == EINTR;
         struct timeval zero = {};
         int poll = select(0, nullptr, nullptr, nullptr, &zero);
         fprintf(stderr, "select %d eintr %d poll %d\n", rc, eintr, poll);
         _exit(0);
      },
      ExitedWithCode(0), "select -1 eintr 1 poll 0");
}

} // namespace
