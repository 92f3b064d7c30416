/*
 * GuestMsg.cpp --
 *
 *    Guest message channels over backdoor command 30.
 */
#include "core/boundary/GuestMsg.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "lib/msg/Log.h"

namespace {

// Carries messages between the guest and registered protocols over one backdoor command, up to
// four bytes per request. GuestMsgBackdoorHandler takes the request type from ECX and the channel
// from EDX, and apart from open and close a request must fit the channel's state. A complete
// message goes to the protocol's receive callback; a reply from GuestMsg_PostReply stays in the
// poster's memory until the done callback tells how it ended. Channels name their protocol by
// slot, so protocols must be registered after GuestMsg_PowerOn, which clears both tables, and
// before channels are opened or restored.
struct GuestMsgChannel {
   uint32_t state;
   uint32_t protocol;
   uint8_t interrupted;
   uint32_t size; // message being received
   uint32_t remaining;
   char *buffer;
   uint32_t capacity;
   const uint8_t *reply; // posted reply (the poster's), null when none
   uint32_t replySize;
   uint32_t replyRemaining;
   GuestMsgDoneCb done;
   void *doneData;
};

// registered is needed beside magic, since a cleared slot has magic 0 and would otherwise match a
// guest asking for 0.
struct GuestMsgProtocol {
   uint8_t registered;
   uint32_t magic;
   GuestMsgReceiveCb receive;
   void *receiveData;
   GuestMsgCloseCb close;
   void *closeData;
};

// hdr comes first, so the Device pointer given to GuestMsgPowerOff is also the address calloc
// returned and can be freed.
struct GuestMsgDevice {
   Device hdr;
};

GuestMsgChannel channels[GUESTMSG_CHANNELS];
GuestMsgProtocol protocols[GUESTMSG_PROTOCOLS];

/* Forgets the posted reply first, so that its callback may post again. */
void
GuestMsgFinishReply(uint16_t ch, uint16_t reason)
{
   GuestMsgChannel *c = &channels[ch];
   GuestMsgDoneCb done = c->done;
   void *data = c->doneData;
   bool posted = c->reply != nullptr;
   c->reply = nullptr;
   c->replySize = c->replyRemaining = 0;
   c->done = nullptr;
   c->doneData = nullptr;
   if (posted && done != nullptr) {
      done(data, ch, reason);
   }
}

bool
GuestMsgHasReply(const GuestMsgChannel *c)
{
   return c->reply != nullptr;
}

void
GuestMsgCloseChannel(uint16_t ch, uint16_t reason)
{
   GuestMsgChannel *c = &channels[ch];
   // Pointer and capacity are cleared together: GuestMsgSendSize trusts capacity when it decides
   // whether to allocate.
   free(c->buffer);
   c->buffer = nullptr;
   c->capacity = 0;
   if (GuestMsgHasReply(c)) {
      GuestMsgFinishReply(ch, reason);
   }
   c->state = GUESTMSG_CLOSED;
   c->interrupted = 0;
   c->size = c->remaining = 0;
}

/* The registered protocol slot with the magic, or -1. */
int
GuestMsgFindProtocol(uint32_t magic)
{
   // If two slots hold the same magic, the lower one is found.
   for (int i = 0; i < GUESTMSG_PROTOCOLS; i++) {
      if (protocols[i].registered && protocols[i].magic == magic) {
         return i;
      }
   }
   return -1;
}

uint32_t
GuestMsgOpen(uint32_t *frame)
{
   int slot = GuestMsgFindProtocol(frame[BD_EBX]);
   if (slot < 0) {
      Log("GuestMsg: Unknown protocol magic number.\n");
      return GUESTMSG_FAILURE;
   }
   for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
      GuestMsgChannel *c = &channels[ch];
      if (c->state == GUESTMSG_CLOSED) {
         c->state = GUESTMSG_IDLE;
         c->protocol = (uint32_t)slot;
         c->interrupted = 0;
         // The guest gets the channel number in the high half of EDX, where later requests must
         // carry it: channel 2 is 0x00020000.
         frame[BD_EDX] = (uint32_t)ch << 16;
         return GUESTMSG_SUCCESS;
      }
   }
   Log("GuestMsg: Too many channels opened.\n");
   return GUESTMSG_FAILURE;
}

uint32_t
GuestMsgDeliver(uint16_t ch)
{
   GuestMsgChannel *c = &channels[ch];
   const GuestMsgProtocol *p = &protocols[c->protocol];
   // GuestMsgSendSize allocated size + 1 bytes, so the terminator fits. The message may contain
   // zero bytes itself, which is why the callback also gets the size.
   c->buffer[c->size] = '\0';
   // Idle is set before the callback runs, so a failed delivery too leaves the channel ready for
   // the next message.
   c->state = GUESTMSG_IDLE;
   if (!p->registered || p->receive == nullptr) {
      return GUESTMSG_FAILURE;
   }
   // The callback sees the channel's own buffer, which the next message overwrites and closing
   // frees; it must copy what it wants to keep.
   return p->receive(p->receiveData, ch, c->buffer, c->size) ? GUESTMSG_SUCCESS : GUESTMSG_FAILURE;
}

uint32_t
GuestMsgSendSize(uint16_t ch, uint32_t *frame)
{
   GuestMsgChannel *c = &channels[ch];
   uint32_t size = frame[BD_EBX];
   // Checked before size + 1 is formed below, which would wrap to 0 for a size of 0xFFFFFFFF.
   if (size > GUESTMSG_MAX_SIZE) {
      Log("GuestMsg: Channel %u, Message is larger than %u bytes. Denial of service attack?\n", ch,
          (unsigned)GUESTMSG_MAX_SIZE);
      return GUESTMSG_FAILURE;
   }
   // The buffer grows but does not shrink while the channel is open. If realloc fails, the old
   // buffer stays valid and the channel stays idle.
   if (c->capacity < size + 1) {
      char *b = static_cast<char *>(realloc(c->buffer, size + 1));
      if (b == nullptr) {
         Log("GuestMsg: Channel %u, Not enough memory to receive a message\n", ch);
         return GUESTMSG_FAILURE;
      }
      c->buffer = b;
      c->capacity = size + 1;
   }
   c->size = c->remaining = size;
   // An empty message has no payload request to complete it, so it is delivered at once.
   if (size == 0) {
      return GuestMsgDeliver(ch);
   }
   c->state = GUESTMSG_RECEIVING;
   return GUESTMSG_SUCCESS;
}

bool
GuestMsgInterrupted(GuestMsgChannel *c)
{
   if (!c->interrupted) {
      return false;
   }
   // The flag is used up here: the guest is told once with GUESTMSG_CPT and then begins the
   // transfer again from its size request.
   c->state = GUESTMSG_IDLE;
   c->interrupted = 0;
   return true;
}

uint32_t
GuestMsgSendPayload(uint16_t ch, uint32_t *frame)
{
   GuestMsgChannel *c = &channels[ch];
   // Must come before the buffer is touched, as a channel restored in the middle of a transfer has
   // none.
   if (GuestMsgInterrupted(c)) {
      return GUESTMSG_CPT;
   }
   uint32_t n = c->remaining < 4 ? c->remaining : 4;
   uint32_t word = frame[BD_EBX];
   for (uint32_t i = 0; i < n; i++) {
      // The low byte comes first. For a message of 6 bytes the first word fills offsets 0 to 3
      // with remaining at 6; the second, with remaining at 2, fills 4 and 5.
      c->buffer[c->size - c->remaining + i] = (char)(word >> (8 * i));
   }
   c->remaining -= n;
   if (c->remaining == 0) {
      return GuestMsgDeliver(ch);
   }
   return GUESTMSG_SUCCESS;
}

uint32_t
GuestMsgRecvSize(uint16_t ch, uint32_t *frame)
{
   GuestMsgChannel *c = &channels[ch];
   // Success without GUESTMSG_DORECV tells the guest that no reply is waiting; the channel stays
   // idle.
   if (!GuestMsgHasReply(c)) {
      return GUESTMSG_SUCCESS;
   }
   // This overwrites the channel number in EDX, so the guest must load it again before its next
   // request.
   frame[BD_EDX] = 0x00010000u;
   frame[BD_EBX] = c->replySize;
   c->replyRemaining = c->replySize;
   // A reply of size 0 has no payload to fetch, so the channel goes straight to waiting for the
   // guest's status.
   c->state = c->replySize != 0 ? GUESTMSG_SENDING : GUESTMSG_SENT;
   return GUESTMSG_DORECV;
}

uint32_t
GuestMsgRecvPayload(uint16_t ch, uint32_t *frame)
{
   GuestMsgChannel *c = &channels[ch];
   if (GuestMsgInterrupted(c)) {
      return GUESTMSG_CPT;
   }
   // Bit 0 of EBX is the guest's word that the previous step worked. When it is clear, the reply
   // is given up and its poster learns of the failure.
   if (!(frame[BD_EBX] & 1)) {
      Log("GuestMsg: Channel %u, Unable to send a message\n", ch);
      c->state = GUESTMSG_IDLE;
      GuestMsgFinishReply(ch, GUESTMSG_REASON_FAILED);
      return GUESTMSG_SUCCESS;
   }
   uint32_t n = c->replyRemaining < 4 ? c->replyRemaining : 4;
   // With a reply of 6 bytes and 2 left, this points at offset 4; the upper two bytes of the word
   // then stay zero.
   const uint8_t *p = c->reply + (c->replySize - c->replyRemaining);
   uint32_t word = 0;
   for (uint32_t i = 0; i < n; i++) {
      word |= (uint32_t)p[i] << (8 * i);
   }
   c->replyRemaining -= n;
   frame[BD_EDX] = 0x00020000u;
   frame[BD_EBX] = word;
   // The reply stays posted after its last byte, until the guest's status request decides between
   // fetched and failed.
   if (c->replyRemaining == 0) {
      c->state = GUESTMSG_SENT;
   }
   return GUESTMSG_SUCCESS;
}

uint32_t
GuestMsgRecvStatus(uint16_t ch, uint32_t *frame)
{
   GuestMsgChannel *c = &channels[ch];
   if (GuestMsgInterrupted(c)) {
      return GUESTMSG_CPT;
   }
   bool ok = (frame[BD_EBX] & 1) != 0;
   if (!ok) {
      Log("GuestMsg: Channel %u, Unable to send a message\n", ch);
   }
   // Set before the done callback, which may post the next reply; the guest can then ask for its
   // size at once.
   c->state = GUESTMSG_IDLE;
   GuestMsgFinishReply(ch, ok ? GUESTMSG_REASON_FETCHED : GUESTMSG_REASON_FAILED);
   return GUESTMSG_SUCCESS;
}

uint32_t
GuestMsgClose(uint16_t ch)
{
   GuestMsgChannel *c = &channels[ch];
   if (c->state == GUESTMSG_CLOSED) {
      Log("GuestMsg: Cannot close channel %u: it is not opened\n", ch);
      return GUESTMSG_FAILURE;
   }
   const GuestMsgProtocol *p = &protocols[c->protocol];
   // Any posted reply is finished first, so its done callback runs before the protocol's close
   // callback, which finds the channel already closed.
   GuestMsgCloseChannel(ch, GUESTMSG_REASON_CLOSED);
   // The channel is closed by now even though the guest is answered with failure.
   if (!p->registered || p->close == nullptr) {
      return GUESTMSG_FAILURE;
   }
   return p->close(p->closeData, ch) ? GUESTMSG_SUCCESS : GUESTMSG_FAILURE;
}

// Indexed by request type, so the order must follow the request numbers. GuestMsgBackdoorHandler
// has refused types above GUESTMSG_CLOSE before the table is read.
const uint32_t kNeededState[] = {
   GUESTMSG_CLOSED,    // open (unused: any closed channel)
   GUESTMSG_IDLE,      // send size
   GUESTMSG_RECEIVING, // send payload
   GUESTMSG_IDLE,      // receive size
   GUESTMSG_SENDING,   // receive payload
   GUESTMSG_SENT,      // receive status
   GUESTMSG_CLOSED,    // close (unused: any open channel)
};

uint32_t
GuestMsgRequestOnChannel(uint32_t type, uint32_t *frame)
{
   uint32_t ch32 = frame[BD_EDX] >> 16;
   if (ch32 >= GUESTMSG_CHANNELS) {
      return GUESTMSG_FAILURE;
   }
   uint16_t ch = (uint16_t)ch32;
   // Close is handled ahead of the state table because it is valid in every open state, also in
   // the middle of a transfer.
   if (type == GUESTMSG_CLOSE) {
      return GuestMsgClose(ch);
   }
   GuestMsgChannel *c = &channels[ch];
   if (c->state != kNeededState[type]) {
      Log("GuestMsg: Channel %u, Protocol error, state: %u\n", ch, c->state);
      return GUESTMSG_FAILURE;
   }
   switch (type) {
   case GUESTMSG_SEND_SIZE:
      return GuestMsgSendSize(ch, frame);
   case GUESTMSG_SEND_PAYLOAD:
      return GuestMsgSendPayload(ch, frame);
   case GUESTMSG_RECV_SIZE:
      return GuestMsgRecvSize(ch, frame);
   case GUESTMSG_RECV_PAYLOAD:
      return GuestMsgRecvPayload(ch, frame);
   case GUESTMSG_RECV_STATUS:
   default:
      return GuestMsgRecvStatus(ch, frame);
   }
}

void
GuestMsgReset(void)
{
   // Unlike power-off, this forgets posted replies without calling their done callbacks.
   for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
      free(channels[ch].buffer);
      channels[ch] = GuestMsgChannel{};
   }
   for (int i = 0; i < GUESTMSG_PROTOCOLS; i++) {
      protocols[i] = GuestMsgProtocol{};
   }
}

void
GuestMsgPowerOff(Device *dev)
{
   Backdoor_RegisterCommand(BDOOR_CMD_MESSAGE, nullptr, nullptr);
   for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
      // GuestMsg_PostReply does not look at the state, so a closed channel can hold a reply too,
      // and its poster must still be told.
      if (channels[ch].state != GUESTMSG_CLOSED || GuestMsgHasReply(&channels[ch])) {
         GuestMsgCloseChannel(ch, GUESTMSG_REASON_POWEROFF);
      }
      free(channels[ch].buffer);
      channels[ch].buffer = nullptr;
      channels[ch].capacity = 0;
   }
   free(dev);
}

/*
 * Group "GuestMsg": which channels are open and with which protocol, by
 * its magic, since the protocol slots are registered anew at power-on.
 * Transfer buffers are not kept: a transfer under way is marked
 * interrupted and the guest starts it again.
 */
bool
GuestMsgCheckpoint(CheckpointState *cs, Device *)
{
   uint32_t number;
   if (!GuestMsg_CheckpointChannelCount(cs, &number)) {
      return false;
   }
   for (uint16_t ch = 0; ch < number; ch++) {
      GuestMsgChannel *c = &channels[ch];
      uint32_t state = c->state;
      // The state is checked before it is stored, so a damaged checkpoint cannot put a channel
      // into an unknown state.
      if (!CPT_Item32A(cs, "channel.state", ch, -1, &state) || state > GUESTMSG_SENT) {
         return false;
      }
      if (state == GUESTMSG_CLOSED) {
         continue;
      }
      uint32_t magic = CPT_Saving(cs) ? protocols[c->protocol].magic : 0;
      if (!CPT_Item32A(cs, "channel.protocol.magic", ch, -1, &magic)) {
         return false;
      }
      if (CPT_Restoring(cs)) {
         // The slot may differ from the one at saving, so the magic decides. A protocol not yet
         // registered at this point makes the whole restore fail.
         int slot = GuestMsgFindProtocol(magic);
         if (slot < 0) {
            Log("GuestMsg: Channel %u, no protocol with magic 0x%08x to restore\n", ch, magic);
            return false;
         }
         c->state = state;
         c->protocol = (uint32_t)slot;
         c->size = c->remaining = 0;
      }
   }
   // Must follow the loop, since the marks are derived from the states just restored.
   GuestMsg_CheckpointMark(CPT_Saving(cs));
   return true;
}

} // namespace

bool
GuestMsg_PowerOn(VM *vm)
{
   GuestMsgReset();
   Backdoor_RegisterCommand(BDOOR_CMD_MESSAGE, GuestMsgBackdoorHandler, nullptr);
   GuestMsgDevice *d = static_cast<GuestMsgDevice *>(calloc(1, sizeof *d));
   if (d == nullptr) {
      Log("GuestMsg: Not enough memory\n");
      // Takes the handler out again, so that a failed power-on leaves the command unanswered.
      Backdoor_RegisterCommand(BDOOR_CMD_MESSAGE, nullptr, nullptr);
      return false;
   }
   d->hdr.name = "GuestMsg";
   d->hdr.checkpoint = GuestMsgCheckpoint;
   d->hdr.powerOff = GuestMsgPowerOff;
   Device_Add(vm, &d->hdr);
   return true;
}

void
GuestMsg_RegisterProtocol(int slot, uint32_t magic, GuestMsgReceiveCb receive, void *receiveData,
                          GuestMsgCloseCb close, void *closeData)
{
   if (slot < 0 || slot >= GUESTMSG_PROTOCOLS) {
      return;
   }
   protocols[slot] = GuestMsgProtocol{1, magic, receive, receiveData, close, closeData};
}

void
GuestMsg_UnregisterProtocol(int slot)
{
   if (slot >= 0 && slot < GUESTMSG_PROTOCOLS) {
      // Open channels keep their slot number; their next message then fails in GuestMsgDeliver
      // because registered is clear.
      protocols[slot] = GuestMsgProtocol{};
   }
}

bool
GuestMsg_PostReply(uint16_t ch, const void *buffer, uint32_t size, GuestMsgDoneCb done,
                   void *doneData)
{
   if (ch >= GUESTMSG_CHANNELS) {
      return false;
   }
   GuestMsgChannel *c = &channels[ch];
   // A channel holds one reply at a time; the poster has to wait for the done callback or unpost
   // first.
   if (GuestMsgHasReply(c)) {
      return false;
   }
   static const uint8_t empty[1] = {0};
   // The pointer is kept without a copy, so the buffer must stay valid until the done callback. As
   // a null reply means none is posted, a null buffer is replaced by the static one.
   c->reply = buffer != nullptr ? static_cast<const uint8_t *>(buffer) : empty;
   c->replySize = size;
   c->replyRemaining = size;
   c->done = done;
   c->doneData = doneData;
   return true;
}

bool
GuestMsg_UnpostReply(uint16_t ch)
{
   if (ch < GUESTMSG_CHANNELS && GuestMsgHasReply(&channels[ch])) {
      // The done callback runs with GUESTMSG_REASON_UNPOSTED before this returns.
      GuestMsgFinishReply(ch, GUESTMSG_REASON_UNPOSTED);
      return true;
   }
   Log("GuestMsg: Channel %u, Cannot unpost because the previous post is already completed\n", ch);
   return false;
}

bool
GuestMsg_CheckpointChannelCount(CheckpointState *cs, uint32_t *number)
{
   *number = GUESTMSG_CHANNELS;
   if (!CPT_Item32A(cs, "channels.number", -1, -1, number)) {
      return false;
   }
   // A checkpoint with fewer channels is accepted; more would lead the caller's loop past the end
   // of the array.
   return !CPT_Restoring(cs) || *number <= GUESTMSG_CHANNELS;
}

void
GuestMsg_CheckpointMark(bool saving)
{
   for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
      GuestMsgChannel *c = &channels[ch];
      if (c->state == GUESTMSG_CLOSED) {
         continue;
      }
      // The reply's memory belongs to the poster and is not saved, so the poster is told that the
      // checkpoint ended it, even if the guest had not begun to fetch it.
      if (saving && GuestMsgHasReply(c)) {
         GuestMsgFinishReply(ch, GUESTMSG_REASON_CHECKPOINT);
      }
      // Saving sets the mark on the live channels too, so a guest that runs on after a save also
      // starts its transfer again. Idle channels have nothing to repeat.
      c->interrupted = c->state == GUESTMSG_RECEIVING || c->state == GUESTMSG_SENDING ||
                       c->state == GUESTMSG_SENT;
   }
}

uint32_t
GuestMsgBackdoorHandler(void *, uint32_t *frame)
{
   uint32_t type = frame[BD_ECX] >> 16;
   if (type > GUESTMSG_CLOSE) {
      Log("GuestMsg: Unknown basic request type %u\n", type);
      return 0xFFFFFFFFu;
   }
   uint32_t status =
      type == GUESTMSG_OPEN ? GuestMsgOpen(frame) : GuestMsgRequestOnChannel(type, frame);
   // The status replaces the whole of ECX, including the command number, which the guest must load
   // again. EAX 0 says that the request type was known, even if the status is a failure.
   frame[BD_ECX] = status << 16;
   return 0;
}

uint32_t
GuestMsg_ChannelState(uint16_t channel)
{
   // A number out of range reads as closed, so callers need no check of their own.
   return channel < GUESTMSG_CHANNELS ? channels[channel].state : (uint32_t)GUESTMSG_CLOSED;
}
