/*
 * GuestRpc.h --
 *
 *    Two text protocols over the guest message channel.  RPCI: a program
 *    in the guest sends a named command and gets a text answer.  TCLO: the
 *    host queues RPCs for a named guest application, which polls its
 *    channel, receives them one at a time and answers "OK " or "ERROR ".
 */
#ifndef CORE_GUESTRPC_H
#define CORE_GUESTRPC_H

#include <cstdint>

#include "core/VM.h"

enum {
   GUESTRPC_RPCI_MAGIC = 0x49435052u, // "RPCI"
   GUESTRPC_TCLO_MAGIC = 0x4F4C4354u, // "TCLO"
   GUESTRPC_COMMANDS = 6,
   GUESTRPC_LOG_SLOT = 3,
   /* Guest "log" lines: at most this many per second reach the log. */
   GUESTRPC_LOG_LINES_PER_SEC = 20,
   GUESTRPC_LOG_TEXT_MAX = 512, // bytes of guest text per line
};

enum TcloChannelState {
   TCLO_FRESH = 0,
   TCLO_RESET_POSTED = 1,
   TCLO_WAIT_ATR = 2,
   TCLO_IDLE = 3,
   TCLO_RPC_POSTED = 4,
   TCLO_WAIT_ANSWER = 5,
};

/* An RPCI command: answers success; *reply (owned by the handler, copied)
 * and *replyLen give the answer text. */
typedef bool (*GuestRpcCommandHandler)(void *data, uint16_t channel, const char *args,
                                       uint32_t argsLen, const char **reply, uint32_t *replyLen);

/* Completion of a queued RPC: status 1 after an answer (error true for
 * "ERROR "), otherwise the channel's reason bits and no text. */
typedef void (*GuestRpcReplyCb)(void *data, uint16_t status, bool error, const char *reply);

bool GuestRpc_PowerOn(VM *vm);

void GuestRpc_RegisterCommand(int slot, const char *name, GuestRpcCommandHandler handler,
                              void *data);
void GuestRpc_UnregisterCommand(int slot);

/* Queues an RPC for the application; the message is not copied and must
 * stay valid until the callback ran. */
bool GuestRpc_Send(const char *app, const char *message, uint32_t length, GuestRpcReplyCb cb,
                   void *data);

/*
 * After the guest message channel's own checkpoint step: waiting RPCI
 * replies are posted again; when saving, every TCLO channel that is not
 * fresh is reset with reason 16.
 */
void GuestRpc_CheckpointMark(bool saving);

uint32_t GuestRpc_TcloState(uint16_t channel);

#endif // CORE_GUESTRPC_H
