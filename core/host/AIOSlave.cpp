/*
 * AIOSlave.cpp --
 *
 *    The slave process of an I/O channel: its main loop, the reverse-call
 *    primitives and the priority steps.
 */
#include "core/host/AIO.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/host/HostLinux.h"
#include "core/host/Kymon.h"
#include "core/Main.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kUnit[] = "F(566)";

bool isSlave;
AIOChannel *slaveChannel;
VM *slaveVM;

uint32_t scaledDelay;
uint32_t numIPI = 5000;
uint32_t maxIPI = 5000;
uint32_t scaledThreshold;

void
SlaveSignals(void)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   for (int sig = 1; sig <= 64; sig++) {
      sa.sa_handler = sig == 20 || sig == 21 || sig == 22 ? SIG_IGN : SIG_DFL;
      sigaction(sig, &sa, nullptr);
   }
}

/* Descriptors of the other channels stay with the main process. */
void
CloseOtherChannels(AIOChannel *self, VM *vm)
{
   for (AIOChannel *c = vm->aioChannels; c != nullptr; c = c->next) {
      if (c == self) {
         continue;
      }
      if (c->reqWrite >= 0) {
         close(c->reqWrite);
         c->reqWrite = -1;
      }
      if (c->replyRead >= 0) {
         close(c->replyRead);
         c->replyRead = -1;
      }
   }
}

/* Lowers the next-deadline word so the monitor returns in time to see a reply. */
void
SlaveDeadline(uint32_t t0)
{
   if (slaveVM == nullptr || slaveVM->misc == nullptr) {
      return;
   }
   uint32_t deadline = t0 + scaledDelay;
   if (deadline < t0) {
      return;
   }
   uint32_t word = SharedArea_GetMisc(slaveVM, MISC_VTIME_DEADLINE);
   if (word != 0 && word > deadline) {
      SharedArea_SetMisc(slaveVM, MISC_VTIME_DEADLINE, deadline);
   }
}

void
SlaveWakeCredit(AIOChannel *ch, uint32_t expected)
{
   if (expected > scaledThreshold) {
      uint32_t credit = (uint32_t)ch->wakeCredit + numIPI;
      ch->wakeCredit = (int32_t)(credit > maxIPI ? maxIPI : credit);
   }
   if (ch->wakeCredit > 0) {
      ch->wakeCredit--;
      Host_AIOSlaveWake(slaveVM);
   }
}

/*
 * After a reply the slave stays awake this long for the next request when
 * requests come in a burst (the last one within this time of the reply
 * before it), so that sending it wakes no sleeping process; a request
 * after a longer pause ends the burst.  A guest's stream of disk commands
 * leaves 100 to 400 us between them on a busy host, the guest's own work
 * for each, so the window spans several of those gaps.
 */
constexpr uint64_t kBurstUs = 1000;

bool
RequestWaiting(void *fd)
{
   struct pollfd p = {*static_cast<int *>(fd), POLLIN, 0};
   return poll(&p, 1, 0) > 0;
}

/* Reverse calls are numbered; the main process echoes the number in its answer. */
uint32_t callSeq;
AIOMsg crossedRequest; // a request that came in while an answer was awaited
bool haveCrossed;

uint32_t
NextCallSeq(void)
{
   if (++callSeq == 0) {
      callSeq = 1;
   }
   return callSeq;
}

/* Reads until 24 header bytes are in; end of file exits: the main side closed. */
void
SlaveReadHeader(AIOChannel *ch, AIOMsg *msg)
{
   uint8_t *p = reinterpret_cast<uint8_t *>(msg);
   uint32_t got = 0;
   while (got < sizeof *msg) {
      ssize_t n = read(ch->reqRead, p + got, sizeof *msg - got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         if (got == 0) {
            Warning("AIOReverseCall on closed pipe --exit \n");
            _exit(1);
         }
         Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
      }
      got += (uint32_t)n;
      if (got < sizeof *msg) {
         Warning("AIO_Wait: Partial read on %s\n", ch->name);
      }
   }
}

void
SlaveDrain(AIOChannel *ch, uint32_t rest)
{
   while (rest > 0) {
      uint8_t sink[256];
      uint32_t chunk = rest < sizeof sink ? rest : (uint32_t)sizeof sink;
      if (AIOReadAll(ch->reqRead, sink, chunk) != (int)chunk) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
      }
      rest -= chunk;
   }
}

/* An answer to a reverse call that is no longer awaited: skipped whole. */
void
SlaveDropAnswer(AIOChannel *ch, const AIOMsg *msg)
{
   if (msg->length > AIO_MAX_BODY) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   Log("AIO: slave %s dropped an answer to an earlier call (%u; awaiting %u)\n", ch->name,
       (uint32_t)msg->tsc, callSeq);
   SlaveDrain(ch, msg->length);
}

} // namespace


void
AIOSlaveSetTuning(uint32_t vtDelay, uint32_t ipi, uint32_t ipiMax, uint32_t threshold)
{
   scaledDelay = vtDelay;
   numIPI = ipi;
   maxIPI = ipiMax;
   scaledThreshold = threshold;
}


bool
AIO_IsSlave(void)
{
   return isSlave;
}


bool
AIO_InSlaveHook(void)
{
   return isSlave ? TRUE : FALSE;
}


AIOChannel *
AIO_SlaveChannel(void)
{
   return slaveChannel;
}


void
AIO_RaisePriority(void)
{
   errno = 0;
   if (nice(-19) == -1 && errno != 0) {
      Log("AIO: could not raise the priority (%s); going on at the normal one\n", strerror(errno));
   }
}


void
AIO_LowerPriority(void)
{
   errno = 0;
   if (nice(19) == -1 && errno != 0) {
      Log("AIO: could not lower the priority (%s)\n", strerror(errno));
   }
}


void
AIOSlaveMain(AIOChannel *ch, VM *vm)
{
   SlaveSignals();
   if (vm->host != nullptr) {
      Host_ForkedChild(vm->host->driverFd);
   }
   isSlave = true;
   Host_CloseDriver(vm);
   slaveVM = vm;
   slaveChannel = ch;
   CloseOtherChannels(ch, vm);
   if (setpgid(0, 0) != 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   AIO_RaisePriority();
   AIOInstallForwarders();

   bool burst = false;
   uint64_t replied = 0;
   for (;;) {
      AIOMsg msg;
      if (haveCrossed) {
         msg = crossedRequest;
         haveCrossed = false;
      } else {
         if (burst) {
            Host_SpinUntil(RequestWaiting, &ch->reqRead, kBurstUs);
         }
         int n = AIOReadAll(ch->reqRead, &msg, sizeof msg);
         burst = replied != 0 && Host_GetMonotonicTime() - replied <= kBurstUs;
         if (n == 0) {
            Log("Slave %s exits\n", ch->name);
            _exit(0);
         }
         if (n != (int)sizeof msg) {
            Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
         }
      }
      if (msg.routine == 0) {
         SlaveDropAnswer(ch, &msg);
         continue;
      }
      uint32_t t0 = SharedArea_GetTSCLow(vm);
      uint32_t expected = (uint32_t)msg.tsc;
      AIOSlaveRoutine routine = AIORoutineById(msg.routine);
      if (routine == nullptr) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
      }
      routine(ch->shared);
      msg.length = AIO_REPLY_MARK;
      SlaveDeadline(t0);
      msg.tsc = SharedArea_GetTSC(vm);
      if (!AIOWriteAll(ch->replyWrite, &msg, sizeof msg)) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
      }
      SlaveWakeCredit(ch, expected);
      replied = Host_GetMonotonicTime();
   }
}


uint32_t
AIO_Wait(AIOChannel *ch, void *answer, uint32_t answerSize)
{
   AIOMsg msg;
   for (;;) {
      SlaveReadHeader(ch, &msg);
      if (msg.routine != 0) {
         /*
          * A request sent while this call was on its way (the slave can call
          * the main process after its reply, when the main process may have
          * sent the next request already): it runs once the answer is in.
          */
         if (haveCrossed) {
            Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
         }
         crossedRequest = msg;
         haveCrossed = true;
         continue;
      }
      if ((uint32_t)msg.tsc == callSeq) {
         break;
      }
      SlaveDropAnswer(ch, &msg);
   }
   if (msg.length == 0) {
      return 0;
   }
   if (msg.length > AIO_MAX_BODY) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   uint32_t keep = msg.length < answerSize ? msg.length : answerSize;
   if (AIOReadAll(ch->reqRead, answer, keep) != (int)keep) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   SlaveDrain(ch, msg.length - keep);
   return keep;
}


uint32_t
AIOReverseCall(void *message, uint32_t answerSize, void *answer)
{
   AIOMsg *msg = static_cast<AIOMsg *>(message);
   msg->argOffset = 0;
   msg->tsc = NextCallSeq();
   if (slaveChannel == nullptr || msg->length > AIO_MAX_MESSAGE ||
       !AIOWriteAll(slaveChannel->replyWrite, message, msg->length)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   return AIO_Wait(slaveChannel, answer, answerSize);
}


uint32_t
AIO_CallMain(AIOReverseHandler handler, const void *args, uint32_t argLength, uint32_t answerSize,
             void *answer)
{
   static uint8_t buf[AIO_MAX_MESSAGE];
   if (slaveChannel == nullptr || argLength > AIO_MAX_BODY) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   uint32_t id = AIO_RegisterHandler(handler);
   if (id > slaveChannel->knownHandlers) {
      Warning("AIO: reverse-call handler registered after the fork\n");
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   AIOMsg msg = {};
   msg.handler = id;
   msg.length = argLength + (uint32_t)sizeof msg;
   msg.argOffset = sizeof msg;
   msg.tsc = NextCallSeq();
   memcpy(buf, &msg, sizeof msg);
   if (argLength > 0) {
      memcpy(buf + sizeof msg, args, argLength);
   }
   if (!AIOWriteAll(slaveChannel->replyWrite, buf, msg.length)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   return AIO_Wait(slaveChannel, answer, answerSize);
}


void
AIO_SlaveCoreDump(void)
{
   if (!isSlave) {
      Panic("BUG %s:%d bugNr=%d\n", kUnit, __LINE__, 0);
   }
   MainDumpCore(slaveVM);
}
