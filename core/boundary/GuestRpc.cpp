/*
 * GuestRpc.cpp --
 *
 *    RPCI commands and TCLO RPCs over the guest message channel.
 */
#include "core/boundary/GuestRpc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/boundary/GuestMsg.h"
#include "core/boundary/Poll.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

namespace {

// Carries two guest text protocols over the message channels, with state held per channel number.
// An RPCI message is matched against the command table, its handler runs at once, and the answer
// is posted as a heap buffer that lives until the done callback releases it. For TCLO the host
// queues requests under an application name; a channel passes through reset, ATR and idle, then
// alternates between posting a request and taking its answer. A channel reset destroys the bound
// application and completes its queued requests. GuestRpc_PowerOn clears all these tables, so
// commands must be registered after it.
enum { RPCI_SLOT = 0, TCLO_SLOT = 1 };

struct RpciCommand {
   const char *name;
   uint32_t nameLen;
   GuestRpcCommandHandler handler;
   void *data;
   uint8_t registered;
};

// The answer a channel still owes its guest program. While pending is set, the channel takes no
// further command, and buffer is the same pointer that was handed to GuestMsg_PostReply.
struct RpciReply {
   uint32_t pending;
   char *buffer;
   uint32_t size;
};

// One queued RPC. The record is heap memory owned by the queue, or by the posted reply while it is
// out; message stays the sender's memory and is not freed here.
struct GuestRpcRequest {
   GuestRpcRequest *next;
   const char *message;
   uint32_t length;
   GuestRpcReplyCb cb;
   void *data;
};

// A named application with its FIFO of requests. It can exist before any guest program registers
// the name, because GuestRpc_Send creates it on demand. head and tail are both null when the queue
// is empty.
struct GuestRpcApp {
   GuestRpcApp *next;
   char *name;
   GuestRpcRequest *head; // oldest first
   GuestRpcRequest *tail;
};

// The binding of a channel to its application. app is null until a valid ATR arrives, and one
// application is bound to at most one channel.
struct TcloChannel {
   uint32_t state;
   GuestRpcApp *app;
};

struct GuestRpcDevice {
   Device hdr;
};

RpciCommand commands[GUESTRPC_COMMANDS];
RpciReply rpciReplies[GUESTMSG_CHANNELS];
TcloChannel tclo[GUESTMSG_CHANNELS];
GuestRpcApp *apps;

// Budget for guest log lines, shared by all channels, so several chatty programs draw on the same
// allowance.
struct LogLimiter {
   uint64_t windowStart;
   uint32_t lines;
   uint32_t suppressed;
};
LogLimiter logLimiter;

const char kReset[] = "reset";
const char kAtr[] = "OK ATR ";
const char kOk[] = "OK ";
const char kError[] = "ERROR ";

// Compares without the prefix's NUL and checks the size first, so a message shorter than the
// prefix is not read past its end.
bool
HasPrefix(const char *msg, uint32_t size, const char *prefix)
{
   size_t n = strlen(prefix);
   return size >= n && memcmp(msg, prefix, n) == 0;
}

// Completes a request: the callback runs first, then the record is freed. The request must already
// be off its queue, or the list would keep a dangling pointer.
void
FreeRequest(GuestRpcRequest *r, uint16_t status, bool error, const char *text)
{
   if (r->cb != nullptr) {
      r->cb(r->data, status, error, text);
   }
   free(r);
}

GuestRpcRequest *
PopOldest(GuestRpcApp *app)
{
   GuestRpcRequest *r = app->head;
   if (r != nullptr) {
      app->head = r->next;
      // Clearing tail with the last element matters because GuestRpc_Send appends through tail
      // whenever it is not null.
      if (app->head == nullptr) {
         app->tail = nullptr;
      }
      r->next = nullptr;
   }
   return r;
}

// Puts a request back at the front, so one that was popped for posting keeps its place ahead of
// requests queued meanwhile.
void
PushOldest(GuestRpcApp *app, GuestRpcRequest *r)
{
   r->next = app->head;
   app->head = r;
   if (app->tail == nullptr) {
      app->tail = r;
   }
}

GuestRpcApp *
FindApp(const char *name)
{
   for (GuestRpcApp *a = apps; a != nullptr; a = a->next) {
      if (strcmp(a->name, name) == 0) {
         return a;
      }
   }
   return nullptr;
}

GuestRpcApp *
FindOrCreateApp(const char *name)
{
   GuestRpcApp *a = FindApp(name);
   if (a != nullptr) {
      return a;
   }
   a = static_cast<GuestRpcApp *>(calloc(1, sizeof *a));
   if (a == nullptr) {
      return nullptr;
   }
   // The name is duplicated because callers pass text that need not outlive the call, such as the
   // guest's ATR message.
   a->name = strdup(name);
   if (a->name == nullptr) {
      free(a);
      return nullptr;
   }
   a->next = apps;
   apps = a;
   return a;
}

/* Takes the application out of the list and fails its queued RPCs. */
void
DestroyApp(GuestRpcApp *app, uint16_t reason)
{
   // Unlinking comes before the callbacks below: a callback that sends to the same name then gets
   // a new record instead of appending to the one being destroyed.
   for (GuestRpcApp **p = &apps; *p != nullptr; p = &(*p)->next) {
      if (*p == app) {
         *p = app->next;
         break;
      }
   }
   while (GuestRpcRequest *r = PopOldest(app)) {
      FreeRequest(r, reason, false, nullptr);
   }
   free(app->name);
   free(app);
}

// Returns a channel to its starting state and fails the requests of its application with the given
// reason. The binding is cleared before DestroyApp runs callbacks, so they find the channel
// already fresh and without a pointer to freed memory.
void
ResetChannel(uint16_t ch, uint16_t reason)
{
   TcloChannel *t = &tclo[ch];
   GuestRpcApp *app = t->app;
   t->app = nullptr;
   t->state = TCLO_FRESH;
   if (app != nullptr) {
      DestroyApp(app, reason);
   }
   Log("GuestRpc: Channel %u reinitialized.\n", ch);
}

/* ---- RPCI ---- */

void
GuestRpcFreeRpciReply(void *data, uint16_t ch, uint16_t reason)
{
   char *buffer = static_cast<char *>(data);
   if (reason & GUESTMSG_REASON_POWEROFF) {
      // The slot is cleared only if it still refers to this buffer; a newer reply recorded there
      // must stay.
      if (rpciReplies[ch].buffer == buffer) {
         rpciReplies[ch] = RpciReply{};
      }
      free(buffer);
      return;
   }
   // A checkpoint only withdraws the reply. The buffer and the pending mark are kept, since
   // GuestRpcCheckpoint writes the content out and GuestRpc_CheckpointMark posts the same buffer
   // again.
   if (reason & GUESTMSG_REASON_CHECKPOINT) {
      return;
   }
   if (rpciReplies[ch].buffer == buffer) {
      rpciReplies[ch] = RpciReply{};
   }
   free(buffer);
}

// Runs one command and posts its answer, "1 " plus text for success or "0 " plus text for failure.
// With no matching command the guest gets "0 Unknown command", 17 bytes. A false return means that
// no reply was posted.
bool
GuestRpcRpciReceive(void *, uint16_t ch, const char *message, uint32_t size)
{
   if (rpciReplies[ch].pending) {
      Log("GuestRpc: Channel %u, Protocol error. The guest application was expected to fetch the "
          "result of the command it sent before sending another command\n",
          ch);
      return false;
   }
   const char *prefix = "0 ";
   const char *text = "Unknown command";
   uint32_t textLen = (uint32_t)strlen(text);
   for (int i = 0; i < GUESTRPC_COMMANDS; i++) {
      const RpciCommand *c = &commands[i];
      uint32_t n = c->nameLen;
      // The name must be followed by a space, even without arguments. For "log hello" n is 3 and
      // the size 9, so the handler gets "hello" with length 5; a bare "log" has size 3, less than
      // 4, and counts as unknown.
      if (!c->registered || size < n + 1 || memcmp(message, c->name, n) != 0 || message[n] != ' ') {
         continue;
      }
      const char *reply = "";
      uint32_t replyLen = 0;
      bool ok = c->handler(c->data, ch, message + n + 1, size - n - 1, &reply, &replyLen);
      prefix = ok ? "1 " : "0 ";
      text = reply != nullptr ? reply : "";
      textLen = reply != nullptr ? replyLen : 0;
      break;
   }
   // The answer is copied because the handler keeps ownership of its text, while a posted buffer
   // must live until the done callback. The two extra bytes hold the prefix; no NUL is added, as
   // the length travels separately.
   char *buffer = static_cast<char *>(malloc((size_t)textLen + 2));
   if (buffer == nullptr) {
      return false;
   }
   memcpy(buffer, prefix, 2);
   memcpy(buffer + 2, text, textLen);
   rpciReplies[ch] = RpciReply{1, buffer, textLen + 2};
   if (!GuestMsg_PostReply(ch, buffer, textLen + 2, GuestRpcFreeRpciReply, buffer)) {
      rpciReplies[ch] = RpciReply{};
      free(buffer);
      return false;
   }
   return true;
}

bool
GuestRpcRpciClose(void *, uint16_t)
{
   return true;
}

/* Printable ASCII stays, everything else becomes \xHH; backslash doubles. */
std::string
EscapeGuestText(const char *text, uint32_t len)
{
   static const char hex[] = "0123456789abcdef";
   std::string out;
   // The limit applies to guest bytes, not to output: 512 unprintable bytes grow to 2048
   // characters before the "..." is added.
   uint32_t n = len < GUESTRPC_LOG_TEXT_MAX ? len : (uint32_t)GUESTRPC_LOG_TEXT_MAX;
   for (uint32_t i = 0; i < n; i++) {
      unsigned char c = (unsigned char)text[i];
      if (c == '\\') {
         out += "\\\\";
      } else if (c >= 0x20 && c < 0x7F) {
         out += (char)c;
      } else {
         out += "\\x";
         // High digit first: a newline, 0x0A, gives 0 and then a, so it appears as \x0a and cannot
         // start a new line in the log.
         out += hex[c >> 4];
         out += hex[c & 15];
      }
   }
   if (n < len) {
      out += "...";
   }
   return out;
}

bool
GuestRpcLogCommand(void *, uint16_t, const char *args, uint32_t argsLen, const char **reply,
                   uint32_t *replyLen)
{
   uint64_t now = Poll_GetTime(VM_Current(), POLL_REALTIME);
   // A window lasts 1000000 clock units and starts with the first line after the previous one ran
   // out. Of 25 lines in one window 20 are logged and 5 counted; the count is reported when the
   // next log command arrives after the window, not by a timer.
   if (now - logLimiter.windowStart >= 1000000u) {
      if (logLimiter.suppressed != 0) {
         Log("GuestRpc: %u guest log lines suppressed\n", logLimiter.suppressed);
      }
      logLimiter = LogLimiter{now, 0, 0};
   }
   if (logLimiter.lines < GUESTRPC_LOG_LINES_PER_SEC) {
      logLimiter.lines++;
      Log("Guest: %s\n", EscapeGuestText(args, argsLen).c_str());
   } else {
      logLimiter.suppressed++;
   }
   *reply = "";
   *replyLen = 0;
   // Suppressed lines also report success, so the guest program does not notice the limit.
   return true;
}

/* ---- TCLO ---- */

void GuestRpcRpcSent(void *data, uint16_t ch, uint16_t reason);

// Posts the oldest request of the channel's application, or goes idle when there is none. While
// posted, the request is off the queue and belongs to the reply's done callback, GuestRpcRpcSent.
void
GuestRpcPostNext(uint16_t ch)
{
   TcloChannel *t = &tclo[ch];
   GuestRpcRequest *r = t->app != nullptr ? PopOldest(t->app) : nullptr;
   if (r == nullptr) {
      t->state = TCLO_IDLE;
      return;
   }
   if (!GuestMsg_PostReply(ch, r->message, r->length, GuestRpcRpcSent, r)) {
      // A failed post loses nothing: the request returns to the front and is tried again at the
      // guest's next empty message.
      PushOldest(t->app, r);
      t->state = TCLO_IDLE;
      return;
   }
   t->state = TCLO_RPC_POSTED;
}

// Done callback of the "reset" message. Once it is fetched the guest must identify itself with an
// ATR; any other reason except power-off starts the channel over.
void
GuestRpcResetSent(void *, uint16_t ch, uint16_t reason)
{
   if (reason & GUESTMSG_REASON_POWEROFF) {
      return;
   }
   if (reason & GUESTMSG_REASON_FETCHED) {
      tclo[ch].state = TCLO_WAIT_ATR;
      return;
   }
   Log("GuestRpc: Channel %u, unable to send the reset rpc.\n", ch);
   ResetChannel(ch, reason);
}

// Done callback of a posted request, which it owns on entry. The request is either completed here
// or put back on the queue, so that its reply callback runs once.
void
GuestRpcRpcSent(void *data, uint16_t ch, uint16_t reason)
{
   GuestRpcRequest *r = static_cast<GuestRpcRequest *>(data);
   if (reason & GUESTMSG_REASON_POWEROFF) {
      FreeRequest(r, GUESTMSG_REASON_POWEROFF, false, nullptr);
      return;
   }
   TcloChannel *t = &tclo[ch];
   // The application may have been destroyed while the request was out, for instance by a channel
   // reset. No queue is left to take it, so it is completed directly.
   if (t->app == nullptr) {
      FreeRequest(r, reason, false, nullptr);
      return;
   }
   // After a fetch the request waits at the head for GuestRpcTcloAnswer to pop it. After a failure
   // it must be there too, because ResetChannel completes only what is queued.
   PushOldest(t->app, r);
   if (reason & GUESTMSG_REASON_FETCHED) {
      t->state = TCLO_WAIT_ANSWER;
      return;
   }
   Log("GuestRpc: Channel %u, unable to send an rpc.\n", ch);
   ResetChannel(ch, reason);
}

// Binds the channel to the application named after "OK ATR ". The name runs to the message's
// terminating NUL.
bool
GuestRpcTcloAtr(uint16_t ch, const char *message, uint32_t size)
{
   if (!HasPrefix(message, size, kAtr)) {
      Log("GuestRpc: Channel %u, protocol error: expected an ATR from the guest application\n", ch);
      ResetChannel(ch, GUESTMSG_REASON_FAILED);
      return false;
   }
   const char *name = message + strlen(kAtr);
   // A name may be bound to one channel only. The newcomer is reset and the existing binding
   // stays, since two channels would otherwise pop from the same queue.
   for (uint16_t other = 0; other < GUESTMSG_CHANNELS; other++) {
      if (tclo[other].app != nullptr && strcmp(tclo[other].app->name, name) == 0) {
         Log("GuestRpc: Channel %u, conflict: guest application %s tried to register, but it is "
             "already registered on channel %u\n",
             ch, name, other);
         ResetChannel(ch, GUESTMSG_REASON_FAILED);
         return false;
      }
   }
   // Requests sent before the guest program registered already wait under this name, and the first
   // of them is posted right away.
   GuestRpcApp *app = FindOrCreateApp(name);
   if (app == nullptr) {
      ResetChannel(ch, GUESTMSG_REASON_FAILED);
      return false;
   }
   tclo[ch].app = app;
   Log("GuestRpc: Channel %u, registered guest application %s.\n", ch, name);
   GuestRpcPostNext(ch);
   return true;
}

// Completes the request at the head with the text after the prefix, then posts the next one.
// "ERROR busy" gives error true and text "busy". That text points into the message, so the reply
// callback must copy what it wants to keep.
bool
GuestRpcTcloAnswer(uint16_t ch, const char *message, uint32_t size)
{
   TcloChannel *t = &tclo[ch];
   bool ok = HasPrefix(message, size, kOk);
   bool err = !ok && HasPrefix(message, size, kError);
   if (!ok && !err) {
      Log("GuestRpc: Channel %u, protocol error: expected an OK or ERROR reply message from the "
          "guest "
          "application %s\n",
          ch, t->app != nullptr ? t->app->name : "");
      ResetChannel(ch, GUESTMSG_REASON_FAILED);
      return false;
   }
   GuestRpcRequest *r = t->app != nullptr ? PopOldest(t->app) : nullptr;
   if (r != nullptr) {
      FreeRequest(r, GUESTMSG_REASON_FETCHED, err, message + strlen(ok ? kOk : kError));
   }
   GuestRpcPostNext(ch);
   return true;
}

// The TCLO state machine, driven by each message from the guest. The first message on a fresh
// channel only triggers the "reset" handshake; its content is ignored.
bool
GuestRpcTcloReceive(void *, uint16_t ch, const char *message, uint32_t size)
{
   TcloChannel *t = &tclo[ch];
   switch (t->state) {
   case TCLO_FRESH:
      if (!GuestMsg_PostReply(ch, kReset, sizeof kReset - 1, GuestRpcResetSent, nullptr)) {
         return false;
      }
      t->state = TCLO_RESET_POSTED;
      return true;
   case TCLO_RESET_POSTED:
      Log("GuestRpc: Channel %u, protocol error: the guest application was expected to fetch "
          "ostrel's "
          "reset rpc before sending any result\n",
          ch);
      // The state is not changed here; that is left to the done callback, which resets the channel
      // for any reason without the fetched bit.
      GuestMsg_UnpostReply(ch);
      return false;
   case TCLO_WAIT_ATR:
      return GuestRpcTcloAtr(ch, message, size);
   case TCLO_IDLE:
      // An empty message is the guest's poll for work. This is how a request queued while the
      // channel was idle gets posted, as GuestRpc_Send itself does not post.
      if (size != 0) {
         Log("GuestRpc: Channel %u, protocol error: expected an empty message from the guest "
             "application %s\n",
             ch, t->app != nullptr ? t->app->name : "");
         ResetChannel(ch, GUESTMSG_REASON_FAILED);
         return false;
      }
      GuestRpcPostNext(ch);
      return true;
   case TCLO_RPC_POSTED:
      Log("GuestRpc: Channel %u, protocol error: the guest application was expected to fetch "
          "ostrel's "
          "rpc before sending any result\n",
          ch);
      GuestMsg_UnpostReply(ch);
      return false;
   case TCLO_WAIT_ANSWER:
      return GuestRpcTcloAnswer(ch, message, size);
   default:
      Log("GuestRpc: Channel %u, state %u\n", ch, t->state);
      return true;
   }
}

bool
GuestRpcTcloClose(void *, uint16_t ch)
{
   ResetChannel(ch, GUESTMSG_REASON_CLOSED);
   return true;
}

void
GuestRpcPowerOff(Device *dev)
{
   GuestRpc_UnregisterCommand(GUESTRPC_LOG_SLOT);
   GuestMsg_UnregisterProtocol(RPCI_SLOT);
   GuestMsg_UnregisterProtocol(TCLO_SLOT);
   // Bindings go first, so that no channel refers to an application freed by the loop below.
   for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
      tclo[ch].app = nullptr;
   }
   while (apps != nullptr) {
      DestroyApp(apps, GUESTMSG_REASON_POWEROFF);
   }
   free(dev);
}

/*
 * Group "GuestRpc", after "GuestMsg" (which withdrew the posted replies):
 * the RPCI replies the guest has not fetched yet, posted again both ways;
 * TCLO channels start afresh, so their applications identify again.
 */
bool
GuestRpcCheckpoint(CheckpointState *cs, Device *)
{
   uint32_t number;
   if (!GuestMsg_CheckpointChannelCount(cs, &number)) {
      return false;
   }
   for (uint16_t ch = 0; ch < number; ch++) {
      RpciReply *r = &rpciReplies[ch];
      uint32_t pending = r->pending != 0 ? 1 : 0;
      if (!CPT_Item32A(cs, "rpci_channel.state", ch, -1, &pending)) {
         return false;
      }
      if (pending != 1) {
         continue;
      }
      uint32_t size = r->size;
      if (!CPT_Item32A(cs, "rpci_channel.reply.size", ch, -1, &size)) {
         return false;
      }
      if (CPT_Restoring(cs)) {
         // A size of 0 still allocates one byte, so a null pointer means failure and
         // GuestRpc_CheckpointMark sees a buffer to post.
         char *buffer = static_cast<char *>(malloc(size != 0 ? size : 1));
         if (buffer == nullptr) {
            return false;
         }
         *r = RpciReply{1, buffer, size};
      }
      if (!CPT_Block(cs, "rpci_channel.reply.content", ch, -1, r->buffer, size, -1)) {
         return false;
      }
   }
   if (CPT_Restoring(cs)) {
      // Only the bindings are dropped. The records stay in the list, so requests queued there are
      // found again when a guest program registers the name.
      for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
         tclo[ch] = TcloChannel{};
      }
   }
   // This must follow the loop: on restore the buffers to post exist only after their content was
   // read.
   GuestRpc_CheckpointMark(CPT_Saving(cs));
   return true;
}

} // namespace

bool
GuestRpc_PowerOn(VM *vm)
{
   for (int i = 0; i < GUESTRPC_COMMANDS; i++) {
      commands[i] = RpciCommand{};
   }
   for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
      rpciReplies[ch] = RpciReply{};
      tclo[ch] = TcloChannel{};
   }
   // The list is static and can still hold applications from an earlier run or from sends made
   // before power-on; their requests are completed with the power-off reason.
   while (apps != nullptr) {
      DestroyApp(apps, GUESTMSG_REASON_POWEROFF);
   }
   logLimiter = LogLimiter{};
   GuestMsg_RegisterProtocol(RPCI_SLOT, GUESTRPC_RPCI_MAGIC, GuestRpcRpciReceive, nullptr,
                             GuestRpcRpciClose, nullptr);
   if (!Config_GetBool(FALSE, "isolation.tools.log.disable")) {
      GuestRpc_RegisterCommand(GUESTRPC_LOG_SLOT, "log", GuestRpcLogCommand, nullptr);
   }
   GuestMsg_RegisterProtocol(TCLO_SLOT, GUESTRPC_TCLO_MAGIC, GuestRpcTcloReceive, nullptr,
                             GuestRpcTcloClose, nullptr);
   GuestRpcDevice *d = static_cast<GuestRpcDevice *>(calloc(1, sizeof *d));
   if (d == nullptr) {
      Log("GuestRpc: Not enough memory\n");
      GuestMsg_UnregisterProtocol(RPCI_SLOT);
      GuestMsg_UnregisterProtocol(TCLO_SLOT);
      return false;
   }
   d->hdr.name = "GuestRpc";
   d->hdr.checkpoint = GuestRpcCheckpoint;
   d->hdr.powerOff = GuestRpcPowerOff;
   Device_Add(vm, &d->hdr);
   return true;
}

// Fills a slot, replacing what was there; invalid arguments are ignored. The name pointer is
// stored, not copied, so it must stay valid while the command is registered.
void
GuestRpc_RegisterCommand(int slot, const char *name, GuestRpcCommandHandler handler, void *data)
{
   if (slot < 0 || slot >= GUESTRPC_COMMANDS || name == nullptr || handler == nullptr) {
      return;
   }
   commands[slot] = RpciCommand{name, (uint32_t)strlen(name), handler, data, 1};
}

void
GuestRpc_UnregisterCommand(int slot)
{
   if (slot >= 0 && slot < GUESTRPC_COMMANDS) {
      commands[slot] = RpciCommand{};
   }
}

// Only appends to the application's queue; delivery waits for the guest's next poll or answer. On
// false nothing was queued and the callback will not run.
bool
GuestRpc_Send(const char *appName, const char *message, uint32_t length, GuestRpcReplyCb cb,
              void *data)
{
   GuestRpcApp *app = FindOrCreateApp(appName);
   if (app == nullptr) {
      return false;
   }
   GuestRpcRequest *r = static_cast<GuestRpcRequest *>(calloc(1, sizeof *r));
   if (r == nullptr) {
      return false;
   }
   r->message = message;
   r->length = length;
   r->cb = cb;
   r->data = data;
   if (app->tail != nullptr) {
      app->tail->next = r;
   } else {
      app->head = r;
   }
   app->tail = r;
   return true;
}

void
GuestRpc_CheckpointMark(bool saving)
{
   for (uint16_t ch = 0; ch < GUESTMSG_CHANNELS; ch++) {
      RpciReply *r = &rpciReplies[ch];
      if (r->pending && r->buffer != nullptr) {
         // The same buffer is posted again, so ownership does not change and GuestRpcFreeRpciReply
         // still releases it.
         GuestMsg_PostReply(ch, r->buffer, r->size, GuestRpcFreeRpciReply, r->buffer);
      }
      if (saving && tclo[ch].state != TCLO_FRESH) {
         ResetChannel(ch, GUESTMSG_REASON_CHECKPOINT);
      }
   }
}

// A channel number out of range reads as fresh rather than indexing past the array.
uint32_t
GuestRpc_TcloState(uint16_t channel)
{
   return channel < GUESTMSG_CHANNELS ? tclo[channel].state : (uint32_t)TCLO_FRESH;
}
