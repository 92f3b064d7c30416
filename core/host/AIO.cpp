/*
 * AIO.cpp --
 *
 *    Asynchronous I/O channels, main-process side: registration tables,
 *    creation and fork, requests, replies and reverse calls.
 */
#include "core/host/AIO.h"

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GuiServices.h"
#include "core/host/HostCPU.h"
#include "core/host/HostMem.h"
#include "core/log/Log.h"
#include "core/Main.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kUnit[] = "F(566)";

enum { MAX_ROUTINES = 256, MAX_HANDLERS = 64 };

/* Every message goes out in one write, which a pipe keeps whole: a signal
 * cannot leave half of one on the pipe for the other side to misread. */
static_assert(AIO_MAX_MESSAGE <= PIPE_BUF, "an AIO message fits one atomic pipe write");

// Registration only appends to this table and to handlers, so an id keeps its meaning for the life
// of the process and for each slave forked after it was given out.
AIOSlaveRoutine routines[MAX_ROUTINES];
uint32_t routineCount;
AIOReverseHandler handlers[MAX_HANDLERS];
uint32_t handlerCount;

// These start with the same defaults that AIO_PowerOn passes to its configuration look-ups.
// AIO_Create multiplies vtDelay and threshold by the processor speed and passes the two IPI values
// on unscaled.
struct Tuning {
   uint32_t vtDelay, numIPI, maxIPI, threshold;
} tuning = {100, 5000, 5000, 7500};

// Body length of the reverse call now being handled. It is a global because handlers receive only
// the channel and the argument; AIOMaster saves and restores it around each handler.
uint32_t bodyLength;

// The header must stay the first member: AIOPowerOff frees the block through the Device pointer it
// is given.
struct AIODevice {
   Device hdr;
};

// Runs when the reply pipe has something to read and serves one message per call; the channel
// registered in AIO_Create comes back as data.
void
AIOPollCallback(void *data)
{
   AIOChannel *ch = static_cast<AIOChannel *>(data);
   if (ch->reqWrite < 0) {
      return; // its process ended: the pipe stays readable at its end until power-off
   }
   AIOMaster(ch);
}

/*
 * A slave ends when its request pipe closes, after the work it holds; its
 * exit is collected here so that no finished slave stays behind as a
 * zombie (which would also look like a live holder of its disk's lock).
 * One that does not end within the limit is killed.
 */
void (*reapObserver)(pid_t pid, int status);

void
AIOReap(pid_t pid)
{
   // 10 ms steps up to 30 s make at most 3000 polls before the slave is killed.
   const int stepUs = 10000, limitUs = 30000000;
   int status = 0;
   for (int waited = 0; waited < limitUs; waited += stepUs) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
         if (reapObserver != nullptr) {
            reapObserver(pid, status);
         }
         return;
      }
      // An error other than an interruption means there is no such child left to collect, so the
      // wait ends without telling the observer.
      if (r < 0 && errno != EINTR) {
         return;
      }
      usleep(stepUs);
   }
   Warning("AIO: slave %d did not end; killing it\n", (int)pid);
   kill(pid, SIGKILL);
   // After SIGKILL the wait may block, since the end is certain; only an interrupted wait is
   // repeated.
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   if (reapObserver != nullptr) {
      reapObserver(pid, status);
   }
}

// Tears down every channel of the machine, then the device itself. The order matters: the poll
// callback goes before its descriptor is closed, and the request pipe is closed before the reap,
// because that end of file is what tells the slave to finish.
void
AIOPowerOff(Device *dev)
{
   VM *vm = dev->vm;
   AIOChannel *ch = vm != nullptr ? vm->aioChannels : nullptr;
   while (ch != nullptr) {
      AIOChannel *next = ch->next;
      Log("AIOPowerOff %s\n", ch->name);
      if (ch->replyRead >= 0 && vm->poll != nullptr) {
         Poll_CallbackRemove(vm, AIOPollCallback, ch, POLL_DEVICE_PERIODIC);
      }
      // A descriptor of -1 is skipped: AIOMaster has already closed reqWrite when it found the
      // slave gone.
      int fds[2] = {ch->reqWrite, ch->replyRead};
      for (int fd : fds) {
         if (fd >= 0 && close(fd) != 0) {
            Msg_Append("msg.aio.poweroff", "Could not close async io channel %s (%s)\n", ch->name,
                       strerror(errno));
         }
      }
      // pid is still 0 when creation stopped before the fork succeeded, and waitpid with 0 would
      // wait for any child of the process group.
      if (ch->pid > 0) {
         AIOReap(ch->pid);
      }
      if (ch->shared != nullptr) {
         Host_UnmapMem(vm, ch->shared, ch->sharedSize);
      }
      free(ch->name);
      free(ch);
      ch = next;
   }
   if (vm != nullptr) {
      vm->aioChannels = nullptr;
   }
   free(dev);
}

uint64_t
CurrentTsc(VM *vm)
{
   return SharedArea_GetTSC(vm);
}

/* Scales the microsecond values by the processor speed once it is known. */
uint32_t
SpeedMHz(VM *vm)
{
   uint32_t mhz =
      vm != nullptr && vm->misc != nullptr ? SharedArea_GetMisc(vm, MISC_MHZ_ESTIMATE) : 0;
   return mhz != 0 ? mhz : CPUID_EstimateMHz();
}

} // namespace


// Searches before appending, so repeated registration costs no slot. The id is the index plus one:
// the first routine gets 1, which leaves 0 free to mean none. A 257th routine panics.
uint32_t
AIO_RegisterRoutine(AIOSlaveRoutine fn)
{
   for (uint32_t i = 0; i < routineCount; i++) {
      if (routines[i] == fn) {
         return i + 1;
      }
   }
   if (routineCount == MAX_ROUTINES) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, 0);
   }
   routines[routineCount++] = fn;
   return routineCount;
}


uint32_t
AIO_RegisterHandler(AIOReverseHandler fn)
{
   for (uint32_t i = 0; i < handlerCount; i++) {
      if (handlers[i] == fn) {
         return i + 1;
      }
   }
   if (handlerCount == MAX_HANDLERS) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, 0);
   }
   handlers[handlerCount++] = fn;
   return handlerCount;
}


AIOSlaveRoutine
AIORoutineById(uint32_t id)
{
   // Ids arrive over a pipe, so 0 and anything past the count give null instead of an index
   // outside the table.
   return id >= 1 && id <= routineCount ? routines[id - 1] : nullptr;
}


AIOReverseHandler
AIOHandlerById(uint32_t id)
{
   return id >= 1 && id <= handlerCount ? handlers[id - 1] : nullptr;
}


uint32_t
AIORoutineCount(void)
{
   return routineCount;
}


uint32_t
AIOHandlerCount(void)
{
   return handlerCount;
}


uint32_t
AIOCurrentBodyLength(void)
{
   return bodyLength;
}


bool
AIOWriteAll(int fd, const void *buf, uint32_t len)
{
   return FileIO_Write(fd, buf, len, nullptr) == FILEIO_SUCCESS;
}


int
AIOReadAll(int fd, void *buf, uint32_t len)
{
   size_t got = 0;
   if (FileIO_Read(fd, buf, len, &got) == FILEIO_ERROR) {
      return -1;
   }
   return (int)got;
}


bool
AIO_Init(void)
{
   AIORegisterBuiltins();
   return true;
}


// Must run before the first AIO_Create for this machine: it empties the channel list and reads the
// tuning values that each fork hands to its slave.
bool
AIO_PowerOn(VM *vm)
{
   AIODevice *dev = static_cast<AIODevice *>(calloc(1, sizeof *dev));
   if (dev == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   dev->hdr.name = "AIO";
   dev->hdr.powerOff = AIOPowerOff;
   Device_Add(vm, &dev->hdr);
   vm->aioChannels = nullptr;
   tuning.vtDelay = (uint32_t)Config_GetLong(100, "aio.vtdelay");
   tuning.numIPI = (uint32_t)Config_GetLong(5000, "aio.numIPI");
   tuning.maxIPI = (uint32_t)Config_GetLong(5000, "aio.maxIPI");
   tuning.threshold = (uint32_t)Config_GetLong(7500, "aio.contDelayThreshold");
   AIORegisterBuiltins();
   return true;
}


// Builds the pipes and the shared area first and forks last, so that the child inherits all of
// them along with the registration tables. The caller gets the shared area through sharedOut,
// which stays null on failure.
AIOChannel *
AIO_Create(Device *owner, const char *name, uint32_t sharedSize, void **sharedOut)
{
   *sharedOut = nullptr;
   VM *vm = owner->vm;
   // Has to come before the fork and before the counts are taken below; otherwise the slave's copy
   // of the table would lack the forwarders' handlers.
   AIORegisterBuiltins();
   AIOChannel *ch = static_cast<AIOChannel *>(calloc(1, sizeof *ch));
   char *nameCopy = strdup(name);
   if (ch == nullptr || nameCopy == nullptr) {
      free(ch);
      free(nameCopy);
      Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
      return nullptr;
   }
   ch->owner = owner;
   ch->name = nameCopy;
   // Descriptor 0 is valid, so the zeros from calloc cannot stand for "not open"; -1 does.
   ch->reqRead = ch->reqWrite = ch->replyRead = ch->replyWrite = -1;
   ch->next = vm->aioChannels;
   vm->aioChannels = ch;

   int req[2], reply[2];
   // Either failure is folded into req[0] == -1, with the first pipe closed again if only the
   // second could not be made.
   if (pipe(req) != 0) {
      req[0] = -1;
   } else if (pipe(reply) != 0) {
      close(req[0]);
      close(req[1]);
      req[0] = -1;
   }
   if (req[0] < 0) {
      Msg_Append("msg.aio.pipe", "Could not create pipe (%s)\n", strerror(errno));
      // The channel is still the head of the list, so stepping the head on is enough to unlink it.
      vm->aioChannels = ch->next;
      free(ch->name);
      free(ch);
      return nullptr;
   }
   ch->reqRead = req[0];
   ch->reqWrite = req[1];
   ch->replyRead = reply[0];
   ch->replyWrite = reply[1];

   // Rounds up to whole pages. With 4096-byte pages, 5000 becomes 9095 and is masked to 8192; a
   // request for 0 stays 0 and is raised to one page below.
   ch->sharedSize = (sharedSize + HOST_PAGE_SIZE - 1) & ~(uint32_t)(HOST_PAGE_SIZE - 1);
   if (ch->sharedSize == 0) {
      ch->sharedSize = HOST_PAGE_SIZE;
   }
   ch->shared = static_cast<uint8_t *>(MapAnonMem(vm, ch->sharedSize, 0, 0));
   if (ch->shared == nullptr) {
      Msg_Append("msg.aio.mmap", "Could not map shared page (%s)\n", strerror(errno));
      return nullptr;
   }

   uint32_t mhz = SpeedMHz(vm);
   // Microseconds times MHz gives cycles: 100 us at 2000 MHz is 200000. It is set in the parent,
   // and the child takes its copy through the fork.
   AIOSlaveSetTuning(tuning.vtDelay * mhz, tuning.numIPI, tuning.maxIPI, tuning.threshold * mhz);
   ch->knownRoutines = routineCount;
   ch->knownHandlers = handlerCount;

   fflush(nullptr); // buffered text is not written twice
   pid_t pid = fork();
   if (pid < 0) {
      Msg_Append("msg.aio.fork", "Could not fork async io process (%s)\n", strerror(errno));
      return nullptr;
   }
   if (pid == 0) {
      // The child must drop its copy of the write end, or its request pipe would never report end
      // of file when the main process closes its own.
      close(ch->reqWrite);
      close(ch->replyRead);
      ch->reqWrite = ch->replyRead = -1;
      AIOSlaveMain(ch, vm);
   }
   if (vm->poll != nullptr) {
      Poll_Callback(vm, AIOPollCallback, ch, POLL_DEVICE_PERIODIC, ch->replyRead, nullptr);
   }
   Log("Forking AIO %s pid=%d sharedArea=0x%x size=0x%x\n", ch->name, (int)pid,
       (unsigned)reinterpret_cast<uintptr_t>(ch->shared), ch->sharedSize);
   // Likewise for the parent: while it held replyWrite, the death of the slave would not show as
   // end of file in AIOMaster.
   close(ch->reqRead);
   close(ch->replyWrite);
   ch->reqRead = ch->replyWrite = -1;
   ch->pid = pid;
   *sharedOut = ch->shared;
   return ch;
}


// Sends one request and returns at once with the bytes written, or -1. The completion pointer
// doubles as the mark of an outstanding request, so a caller with nothing to do passes
// AIO_NullCompletion, not null.
int
AIO_Request(AIOChannel *ch, AIOSlaveRoutine routine, AIOCompletion completion)
{
   if (ch->reqWrite < 0) {
      Warning("AIO: no request to \"%s\", whose process has ended\n", ch->name);
      return -1;
   }
   if (ch->led != nullptr) {
      Gui().ledActivity(ch->led, true);
   }
   // A channel holds one request at a time; a second one before the reply would overwrite the
   // first completion.
   if (ch->completion != nullptr) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, 4070);
   }
   uint32_t id = AIO_RegisterRoutine(routine);
   // The slave's table was copied at the fork, so an id above the count of that moment means
   // nothing to it.
   if (id > ch->knownRoutines) {
      Warning("AIO: routine registered after the slave \"%s\" was forked\n", ch->name);
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, 0);
   }
   ch->flags = 0;
   ch->completion = completion;
   if (++ch->lastSeq == 0) {
      ch->lastSeq = 1; // 0 stands for no outstanding request
   }
   AIOMsg msg = {};
   msg.routine = id;
   msg.handler = ch->lastSeq;
   msg.tsc = (uint64_t)(int64_t)ch->avgLatency;
   return AIOWriteAll(ch->reqWrite, &msg, sizeof msg) ? (int)sizeof msg : -1;
}


// A cancelled request no longer counts as busy, though its reply may still be due.
bool
AIO_IsBusy(const AIOChannel *ch)
{
   return ch->completion != nullptr && (ch->flags & AIO_FLAG_CANCELLED) == 0;
}


// Does not stop the slave's work. It marks the request so that AIOMaster skips the completion,
// then waits for the reply; the next AIO_Request clears the mark.
bool
AIO_Cancel(AIOChannel *ch)
{
   if (ch == nullptr) {
      Warning("AIO Cancel called with a NULL channel\n");
      return false;
   }
   ch->flags |= AIO_FLAG_CANCELLED;
   return AIO_WaitIdle(ch);
}


// Blocks, handling one message per pass, reverse calls included. Completions run inside this call,
// and if one issues a new request the loop waits for that as well.
bool
AIO_WaitIdle(AIOChannel *ch)
{
   if (ch->reqWrite < 0) {
      return false;
   }
   while (ch->completion != nullptr) {
      AIOMaster(ch);
   }
   return true;
}


bool
AIO_Sync(AIOChannel *ch)
{
   return AIO_WaitIdle(ch);
}


// Reads and handles exactly one message, blocking until it is there. The header comes first
// because its length word tells a reply from a reverse call and says how much body follows.
void
AIOMaster(AIOChannel *ch)
{
   if (ch->reqWrite < 0) {
      Warning("AIOMaster on closed pipe to \"%s\"\n", ch->name);
      ch->completion = nullptr;
      return;
   }
   uint8_t buf[AIO_MAX_MESSAGE]; // a handler's dialog may serve other channels meanwhile
   int n = AIOReadAll(ch->replyRead, buf, sizeof(AIOMsg));
   if (n != (int)sizeof(AIOMsg)) {
      // Saved now, as the close below may change errno.
      int err = errno;
      ch->completion = nullptr;
      close(ch->reqWrite);
      // From here on -1 marks the channel as dead for the other functions; replyRead stays open
      // until AIOPowerOff.
      ch->reqWrite = -1;
      /*
       * The drive of this process is lost, the others are not: the
       * machine powers off through its devices, which close their disks,
       * instead of stopping the program here.
       */
      if (n < 0) {
         Warning("Bad read from slave process \"%s\": %s\n", ch->name, strerror(err));
      }
      Msg_Post(MSG_ERROR, "msg.aio.slaveDied",
               "The I/O process of %s ended unexpectedly; that device is lost and the virtual "
               "machine powers off.\n",
               ch->name);
      if (ch->led != nullptr) {
         Gui().ledActivity(ch->led, false);
      }
      MainRequestPowerOff();
      return;
   }
   AIOMsg msg;
   memcpy(&msg, buf, sizeof msg);
   VM *vm = ch->owner->vm;
   if (msg.length == AIO_REPLY_MARK) {
      // The outstanding request, when there is one, is the last one sent.
      uint32_t awaited = ch->completion != nullptr ? ch->lastSeq : 0;
      if (awaited == 0 || msg.handler != awaited) {
         Log("AIO: \"%s\" dropped a reply to an earlier request (%u; awaiting %u)\n", ch->name,
             msg.handler, awaited);
         return;
      }
      // Halves the old value and adds the new sample in full. A steady sample of 1000 gives 1000,
      // 1500, 1750 and approaches 2000. The 32-bit subtraction stays right when the low half of
      // the counter wraps.
      ch->avgLatency =
         (ch->avgLatency >> 1) + (int32_t)((uint32_t)CurrentTsc(vm) - (uint32_t)msg.tsc);
      if (vm->poll != nullptr && vm->misc != nullptr) {
         Poll_SetVtimeDeadline(vm);
      }
      AIOCompletion done = ch->completion;
      // Cleared before the call, so that the completion may itself issue the next request without
      // hitting the panic in AIO_Request.
      ch->completion = nullptr;
      if ((ch->flags & AIO_FLAG_CANCELLED) == 0) {
         if (done == nullptr) {
            Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, 900);
         }
         done(ch->owner);
      }
      if (ch->led != nullptr) {
         Gui().ledActivity(ch->led, false);
      }
      return;
   }
   // The length counts the header too, so it lies between 24 and 2072. An argOffset of 0 hands the
   // handler the whole message, 24 only its body.
   if (msg.length < sizeof msg || msg.length > AIO_MAX_MESSAGE ||
       (msg.argOffset != 0 && msg.argOffset != sizeof msg)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   uint32_t body = msg.length - (uint32_t)sizeof msg;
   if (body > 0 && AIOReadAll(ch->replyRead, buf + sizeof msg, body) != (int)body) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   AIOReverseHandler handler = AIOHandlerById(msg.handler);
   if (handler == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   // A handler may serve other channels and so re-enter this function; the outer handler must find
   // its own length again afterwards.
   uint32_t savedLength = bodyLength;
   bodyLength = body;
   // Set before the handler runs, since AIO_ReverseReply echoes it in the answer.
   ch->callSeq = (uint32_t)msg.tsc;
   handler(ch, buf + msg.argOffset);
   bodyLength = savedLength;
}


void
AIO_SetIndicator(AIOChannel *ch, Led *led)
{
   ch->led = led;
}


// Here length counts the body alone, unlike in a reverse call. Header and body are joined in one
// buffer so that they leave in a single write; data may be null when length is 0.
void
AIO_ReverseReply(AIOChannel *ch, uint32_t length, const void *data)
{
   uint8_t buf[sizeof(AIOMsg) + AIO_MAX_BODY];
   if (length > AIO_MAX_BODY) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   AIOMsg msg = {};
   msg.length = length;
   msg.tsc = ch->callSeq; // the slave knows its answer by this
   memcpy(buf, &msg, sizeof msg);
   if (length > 0) {
      memcpy(buf + sizeof msg, data, length);
   }
   if (ch->reqWrite < 0 || !AIOWriteAll(ch->reqWrite, buf, (uint32_t)sizeof msg + length)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
}


void
AIO_NullCompletion(Device *)
{}


void
AIO_SetReapObserver(void (*observer)(pid_t pid, int status))
{
   reapObserver = observer;
}
