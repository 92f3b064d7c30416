/*
 * AIO.h --
 *
 *    Asynchronous I/O channels: one forked slave process per channel,
 *    joined to the main process by a request pipe, a reply pipe and a
 *    shared area at the same address in both.  The main process sends
 *    24-byte requests naming a slave routine; the slave answers with a
 *    24-byte reply, and may ask the main process for work (messages,
 *    configuration look-ups, status texts) by reverse calls.
 *
 *    Routines and reverse-call handlers travel as 32-bit ids into
 *    registration tables.  A slave knows the entries registered before
 *    its fork, so callers register theirs before creating the channel.
 *
 *    Each request carries a sequence number that its reply echoes, and
 *    each reverse call one that its answer echoes, so that either side
 *    can tell a message that belongs to an earlier exchange from the one
 *    it waits for: such a message is logged and dropped instead of being
 *    taken for the next, which would put the stream out of step.
 */
#ifndef CORE_AIO_H
#define CORE_AIO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"
#include "lib/msg/Common.h"

struct Led;
struct AIOChannel;

typedef void (*AIOSlaveRoutine)(void *shared);
typedef void (*AIOCompletion)(Device *owner);
typedef void (*AIOReverseHandler)(AIOChannel *ch, void *arg);

/* The header of every message on both pipes (host byte order). */
struct AIOMsg {
   uint32_t routine;   // request: slave routine id; reply: echoed; answer: 0
   uint32_t handler;   // request: sequence number; reply: echoed; reverse call: handler id
   uint32_t length;    // reply: AIO_REPLY_MARK; reverse call: total; answer: body
   uint32_t argOffset; // reverse call: 0 or 24
   uint64_t tsc;       // request: average latency; reply: the slave's TSC;
                       // reverse call: its sequence number; answer: echoed
};
static_assert(sizeof(AIOMsg) == 24, "AIO message header");
static_assert(offsetof(AIOMsg, handler) == 4 && offsetof(AIOMsg, length) == 8 &&
                 offsetof(AIOMsg, argOffset) == 12 && offsetof(AIOMsg, tsc) == 16,
              "AIO message header fields");

enum : uint32_t {
   AIO_REPLY_MARK = 0xFFFFFAF5u,
   AIO_FLAG_CANCELLED = 1,
   AIO_MAX_BODY = 2048,
   AIO_MAX_MESSAGE = 24 + 2048,
   AIO_FILENAME_ANSWER = 1024,
   AIO_KEY_SIZE = 100,
};

struct AIOChannel {
   AIOChannel *next;
   Device *owner;
   uint8_t *shared;
   char *name;
   uint32_t flags;
   uint32_t sharedSize;
   AIOCompletion completion;
   int32_t avgLatency;
   int32_t wakeCredit;
   int reqRead, reqWrite, replyRead, replyWrite;
   pid_t pid;
   Led *led;
   uint32_t knownRoutines; // routines registered before the fork
   uint32_t knownHandlers;
   uint32_t lastSeq; // sequence number of the last request sent
   uint32_t callSeq; // that of the reverse call being answered
};

/* Registration: ids start at 1; the same function gets the same id. */
uint32_t AIO_RegisterRoutine(AIOSlaveRoutine fn);
uint32_t AIO_RegisterHandler(AIOReverseHandler fn);

/* Main process. */
bool AIO_Init(void);
bool AIO_PowerOn(VM *vm);
AIOChannel *AIO_Create(Device *owner, const char *name, uint32_t sharedSize, void **sharedOut);
int AIO_Request(AIOChannel *ch, AIOSlaveRoutine routine, AIOCompletion completion);
bool AIO_IsBusy(const AIOChannel *ch);
bool AIO_Cancel(AIOChannel *ch);
bool AIO_WaitIdle(AIOChannel *ch);
bool AIO_Sync(AIOChannel *ch);
/* Power-off collects every slave's exit; the observer (tests) is told
 * each status.  Null: none. */
void AIO_SetReapObserver(void (*observer)(pid_t pid, int status));
void AIOMaster(AIOChannel *ch);
void AIO_SetIndicator(AIOChannel *ch, Led *led);
void AIO_ReverseReply(AIOChannel *ch, uint32_t length, const void *data);
bool AIO_IsSlave(void);
void AIO_NullCompletion(Device *owner);

/* Slave side. */
uint32_t AIOReverseCall(void *message, uint32_t answerSize, void *answer);
uint32_t AIO_CallMain(AIOReverseHandler handler, const void *args, uint32_t argLength,
                      uint32_t answerSize, void *answer);
uint32_t AIO_Wait(AIOChannel *ch, void *answer, uint32_t answerSize);
[[noreturn]] void AIO_SlavePanic(const char *text);
void AIO_SlaveCoreDump(void);
void AIO_RaisePriority(void);
void AIO_LowerPriority(void);
/* The channel of this slave process (null in the main process). */
AIOChannel *AIO_SlaveChannel(void);

/* The library's hooks: bool-typed forms of AIO_IsSlave and the
 * configuration reverse call (answer length or -1). */
bool AIO_InSlaveHook(void);
int AIO_ConfigReverseCall(bool isSet, const void *body, uint32_t length, void *answer,
                          uint32_t answerMax);

/* Internal to the AIO units. */
[[noreturn]] void AIOSlaveMain(AIOChannel *ch, VM *vm);
void AIOSlaveSetTuning(uint32_t vtDelay, uint32_t numIPI, uint32_t maxIPI, uint32_t threshold);
AIOSlaveRoutine AIORoutineById(uint32_t id);
AIOReverseHandler AIOHandlerById(uint32_t id);
uint32_t AIORoutineCount(void);
uint32_t AIOHandlerCount(void);
/* Writes and reads the whole buffer, retrying on EINTR; false on a short transfer. */
bool AIOWriteAll(int fd, const void *buf, uint32_t len);
int AIOReadAll(int fd, void *buf, uint32_t len); // bytes read (less at end of file), -1 error
/* Body length of the reverse call being handled (for handlers). */
uint32_t AIOCurrentBodyLength(void);
/* Registers the forwarders' handlers (idempotent). */
void AIORegisterBuiltins(void);
/* Replaces the message hooks by the forwarders (in a slave). */
void AIOInstallForwarders(void);

#endif // CORE_AIO_H
