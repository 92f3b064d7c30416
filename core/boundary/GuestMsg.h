/*
 * GuestMsg.h --
 *
 *    The guest message channel: whole text messages in both directions
 *    over backdoor command 30, a few bytes per port access.  Four
 *    channels, two protocol slots.
 */
#ifndef CORE_GUESTMSG_H
#define CORE_GUESTMSG_H

#include <cstdint>

#include "core/VM.h"

struct CheckpointState;

enum {
   GUESTMSG_CHANNELS = 4,
   GUESTMSG_PROTOCOLS = 2,
   GUESTMSG_MAX_SIZE = 65536,
};

enum GuestMsgChannelState {
   GUESTMSG_CLOSED = 0,
   GUESTMSG_IDLE = 1,
   GUESTMSG_RECEIVING = 2,
   GUESTMSG_SENDING = 3,
   GUESTMSG_SENT = 4, // waiting for the guest's final status
};

enum GuestMsgRequest {
   GUESTMSG_OPEN = 0,
   GUESTMSG_SEND_SIZE = 1,
   GUESTMSG_SEND_PAYLOAD = 2,
   GUESTMSG_RECV_SIZE = 3,
   GUESTMSG_RECV_PAYLOAD = 4,
   GUESTMSG_RECV_STATUS = 5,
   GUESTMSG_CLOSE = 6,
};

enum GuestMsgStatus {
   GUESTMSG_FAILURE = 0,
   GUESTMSG_SUCCESS = 1,
   GUESTMSG_DORECV = 3, // success, a reply is waiting
   GUESTMSG_CPT = 16,   // a checkpoint interrupted the transfer
};

/* Reasons given to a reply's done callback (bit values). */
enum GuestMsgReason {
   GUESTMSG_REASON_FAILED = 0,
   GUESTMSG_REASON_FETCHED = 1,
   GUESTMSG_REASON_CLOSED = 4,
   GUESTMSG_REASON_UNPOSTED = 8,
   GUESTMSG_REASON_CHECKPOINT = 16,
   GUESTMSG_REASON_POWEROFF = 32,
};

/* message is NUL-terminated (not counted in size), valid during the call. */
typedef bool (*GuestMsgReceiveCb)(void *data, uint16_t channel, const char *message, uint32_t size);
typedef bool (*GuestMsgCloseCb)(void *data, uint16_t channel);
typedef void (*GuestMsgDoneCb)(void *data, uint16_t channel, uint16_t reason);

bool GuestMsg_PowerOn(VM *vm);

void GuestMsg_RegisterProtocol(int slot, uint32_t magic, GuestMsgReceiveCb receive,
                               void *receiveData, GuestMsgCloseCb close, void *closeData);
void GuestMsg_UnregisterProtocol(int slot);

/* The buffer stays the poster's and must live until the done callback. */
bool GuestMsg_PostReply(uint16_t channel, const void *buffer, uint32_t size, GuestMsgDoneCb done,
                        void *doneData);
bool GuestMsg_UnpostReply(uint16_t channel);

/*
 * Around a checkpoint: saving withdraws posted replies with reason 16;
 * both ways a channel in the middle of a transfer is marked interrupted,
 * so that the guest's next step of it answers 16 and the channel is idle.
 */
void GuestMsg_CheckpointMark(bool saving);

/* Item "channels.number" of a checkpoint group over the channels: the
 * number of channels saved; FALSE when a restored one is above 4. */
bool GuestMsg_CheckpointChannelCount(CheckpointState *cs, uint32_t *number);

/* Backdoor command 30. */
uint32_t GuestMsgBackdoorHandler(void *data, uint32_t *frame);

/* Channel state, for the guest RPC layer and tests. */
uint32_t GuestMsg_ChannelState(uint16_t channel);

#endif // CORE_GUESTMSG_H
