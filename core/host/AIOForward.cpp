/*
 * AIOForward.cpp --
 *
 *    What a slave forwards to the main process by reverse calls: the five
 *    message hooks, panics and configuration look-ups, with the handlers
 *    that carry them out in the main process.  Texts that would not fit
 *    the main process's 2048-byte body are cut to fit.
 */
#include "core/host/AIO.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

const char kUnit[] = "F(566)";

// The 24-byte header is followed by a 4-byte word and the 100-byte key, which puts the text at
// 128. Progress messages have one flag byte at 28 instead of a key, so their text starts at 29.
enum {
   TEXT_OFFSET = 128, // severity or type at 24, key at 28, text at 128
   PROGRESS_TEXT_OFFSET = 29,
   MAX_BUTTONS = 9,
};

// The one buffer in which every hook here builds its message. The next hook overwrites it, so each
// message has to be sent before another is begun.
uint8_t message[AIO_MAX_MESSAGE];

/* Copies text at offset, cut to what the message can hold; the total length. */
uint32_t
PutText(uint32_t offset, const char *text)
{
   // Leaves a byte for the terminator: at offset 128 there is room for 2072 - 128 - 1 = 1943
   // characters, and the total never passes AIO_MAX_MESSAGE. Null text is sent as an empty string.
   size_t room = AIO_MAX_MESSAGE - offset - 1;
   size_t n = text != nullptr ? strnlen(text, room) : 0;
   if (n > 0) {
      memcpy(message + offset, text, n);
   }
   message[offset + n] = '\0';
   return offset + (uint32_t)n + 1;
}

void
PutKey(const char *key)
{
   // Clears the whole field first, so that a short key does not carry along bytes of the previous
   // message.
   memset(message + 28, 0, AIO_KEY_SIZE);
   Str_Strcpy(reinterpret_cast<char *>(message + 28), key != nullptr ? key : "", AIO_KEY_SIZE);
}

void
PutWord(uint32_t offset, uint32_t v)
{
   memcpy(message + offset, &v, sizeof v);
}

uint32_t
GetWord(const uint8_t *p, uint32_t offset)
{
   uint32_t v;
   memcpy(&v, p + offset, sizeof v);
   return v;
}

// Puts the header in front of a payload already built from offset 24 on; length is the total with
// the header. Registering here only looks up the id, since AIORegisterBuiltins ran before the
// fork.
uint32_t
Call(AIOReverseHandler handler, uint32_t length, void *answer, uint32_t answerSize)
{
   AIOMsg msg = {};
   msg.handler = AIO_RegisterHandler(handler);
   msg.length = length;
   memcpy(message, &msg, sizeof msg);
   return AIOReverseCall(message, answerSize, answer);
}

/* Handlers get the message itself (argument offset 0). */
const char *
TextAt(const uint8_t *m, uint32_t offset)
{
   // The string must start and end inside the bytes received. Text at offset 128 therefore needs a
   // body of at least 105 bytes, an empty string included; otherwise the main process panics
   // instead of reading on.
   uint32_t body = AIOCurrentBodyLength();
   uint32_t end = (uint32_t)sizeof(AIOMsg) + body;
   if (offset >= end || memchr(m + offset, '\0', end - offset) == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   return reinterpret_cast<const char *>(m + offset);
}

void
ReplyWord(AIOChannel *ch, uint32_t v)
{
   AIO_ReverseReply(ch, sizeof v, &v);
}

/* Main-process handlers. */
void
MasterPost(AIOChannel *ch, void *arg)
{
   const uint8_t *m = static_cast<const uint8_t *>(arg);
   MsgCallbacks cb;
   Msg_GetCallbacks(&cb);
   char key[AIO_KEY_SIZE];
   Str_Strcpy(key, TextAt(m, 28), sizeof key);
   if (cb.post != nullptr) {
      cb.post((MsgSeverity)GetWord(m, 24), key, TextAt(m, TEXT_OFFSET));
   }
   AIO_ReverseReply(ch, 0, nullptr);
}

void
MasterGetFileName(AIOChannel *ch, void *arg)
{
   const uint8_t *m = static_cast<const uint8_t *>(arg);
   MsgCallbacks cb;
   Msg_GetCallbacks(&cb);
   char *name = cb.getFileName != nullptr ? cb.getFileName(TextAt(m, 24)) : nullptr;
   // A missing hook, null and an empty name all become an answer of length 0, which
   // SlaveGetFileName turns back into null.
   if (name == nullptr || name[0] == '\0') {
      AIO_ReverseReply(ch, 0, nullptr);
   } else {
      // A longer name is cut to 1023 characters, so that it fits the 1024-byte answer with its
      // terminator.
      size_t n = strnlen(name, AIO_FILENAME_ANSWER - 1);
      char answer[AIO_FILENAME_ANSWER];
      memcpy(answer, name, n);
      answer[n] = '\0';
      AIO_ReverseReply(ch, (uint32_t)n + 1, answer);
   }
   // The hook's result belongs to the caller; the answer has been sent by now, and a null is
   // harmless to free.
   free(name);
}

// Rebuilds the button list from text, then key and label pairs, then an empty key as the end mark.
// For the text "Go?" the first key is at 24 + 3 + 1 = 28. The list points into the received
// message, which outlives the hook call.
void
MasterQuestion(AIOChannel *ch, void *arg)
{
   const uint8_t *m = static_cast<const uint8_t *>(arg);
   uint32_t end = (uint32_t)sizeof(AIOMsg) + AIOCurrentBodyLength();
   const char *text = TextAt(m, 24);
   uint32_t at = 24 + (uint32_t)strlen(text) + 1;
   // One entry more than the limit, for the null key that ends the list.
   MsgButtonList buttons[MAX_BUTTONS + 1];
   int n = 0;
   while (n < MAX_BUTTONS && at < end && m[at] != '\0') {
      buttons[n].key = TextAt(m, at);
      at += (uint32_t)strlen(buttons[n].key) + 1;
      buttons[n].label = TextAt(m, at);
      at += (uint32_t)strlen(buttons[n].label) + 1;
      n++;
   }
   buttons[n].key = nullptr;
   buttons[n].label = nullptr;
   MsgCallbacks cb;
   Msg_GetCallbacks(&cb);
   ReplyWord(ch, cb.question != nullptr ? (uint32_t)cb.question(buttons, text) : 0);
}

void
MasterProgress(AIOChannel *ch, void *arg)
{
   const uint8_t *m = static_cast<const uint8_t *>(arg);
   MsgCallbacks cb;
   Msg_GetCallbacks(&cb);
   int r = cb.progress != nullptr
              ? cb.progress(TextAt(m, PROGRESS_TEXT_OFFSET), (int)GetWord(m, 24), m[28] != 0)
              : 0;
   ReplyWord(ch, (uint32_t)r);
}

void
MasterHint(AIOChannel *ch, void *arg)
{
   const uint8_t *m = static_cast<const uint8_t *>(arg);
   MsgCallbacks cb;
   Msg_GetCallbacks(&cb);
   char key[AIO_KEY_SIZE];
   Str_Strcpy(key, TextAt(m, 28), sizeof key);
   int r = cb.hint != nullptr ? cb.hint(key, TextAt(m, TEXT_OFFSET), (int)GetWord(m, 24)) : 0;
   ReplyWord(ch, (uint32_t)r);
}

// Sends no answer. Closing the request pipe lets the slave, which is waiting on it, see end of
// file and exit before the main process itself panics.
void
MasterPanic(AIOChannel *ch, void *arg)
{
   const uint8_t *m = static_cast<const uint8_t *>(arg);
   if (ch->reqWrite >= 0) {
      close(ch->reqWrite);
      ch->reqWrite = -1;
   }
   Panic("AIO: %s", TextAt(m, TEXT_OFFSET));
}

/* Configuration: the answer carries one status byte (0 served, 1 not). */
void
MasterConfig(AIOChannel *ch, void *arg, bool isSet)
{
   uint8_t answer[1 + CONFIG_ANSWER_MAX];
   // The length passed is that of the body alone, so arg has to point past the header, unlike for
   // the message handlers above.
   int n = Config_ServeRequest(isSet, arg, AIOCurrentBodyLength(), answer + 1, CONFIG_ANSWER_MAX);
   answer[0] = n < 0 ? 1 : 0;
   // A failure sends the status byte alone. A served request with no data also has length 1, and
   // only the status tells the two apart.
   AIO_ReverseReply(ch, 1 + (uint32_t)(n > 0 ? n : 0), answer);
}

void
MasterConfigGet(AIOChannel *ch, void *arg)
{
   MasterConfig(ch, arg, FALSE);
}

void
MasterConfigSet(AIOChannel *ch, void *arg)
{
   MasterConfig(ch, arg, TRUE);
}

/* Slave-side hooks. */
int
SlavePost(MsgSeverity severity, const char *key, const char *text)
{
   PutWord(24, (uint32_t)severity);
   PutKey(key);
   Call(MasterPost, PutText(TEXT_OFFSET, text), nullptr, 0);
   return 0;
}

// Returns a string the caller must free, as MasterGetFileName does with the result of the same
// hook, or null when no name was given.
char *
SlaveGetFileName(const char *title)
{
   char answer[AIO_FILENAME_ANSWER];
   uint32_t n = Call(MasterGetFileName, PutText(24, title), answer, sizeof answer - 1);
   if (n == 0) {
      return nullptr;
   }
   answer[n < sizeof answer ? n : sizeof answer - 1] = '\0';
   return strdup(answer);
}

// Buttons take precedence over text: their size is added up first and the text is cut to what
// remains. One button "ok" with label "OK" needs 1 + 3 + 3 = 7 bytes, leaving 2072 - 24 - 7 - 1 =
// 2040 for the text. Buttons past the ninth are not sent.
int
SlaveQuestion(const MsgButtonList *buttons, const char *text)
{
   int count = 0;
   size_t need = 1;
   for (const MsgButtonList *b = buttons; b != nullptr && b->key != nullptr && count < MAX_BUTTONS;
        b++, count++) {
      need += strlen(b->key) + 1 + strlen(b->label != nullptr ? b->label : "") + 1;
   }
   // Without this bound the unsigned subtraction for room could wrap to a huge value; at the
   // bound, room is exactly 0.
   if (need > AIO_MAX_MESSAGE - 24 - 1) {
      need = AIO_MAX_MESSAGE - 24 - 1; // buttons too long: they are cut below
   }
   size_t room = AIO_MAX_MESSAGE - 24 - need - 1;
   size_t tn = strnlen(text != nullptr ? text : "", room);
   memcpy(message + 24, text != nullptr ? text : "", tn);
   message[24 + tn] = '\0';
   uint32_t at = 24 + (uint32_t)tn + 1;
   for (int i = 0; i < count; i++) {
      const char *parts[2] = {buttons[i].key, buttons[i].label != nullptr ? buttons[i].label : ""};
      size_t len0 = strlen(parts[0]) + 1, len1 = strlen(parts[1]) + 1;
      // A button goes in whole or not at all, and the extra 1 keeps space for the closing empty
      // key.
      if (at + len0 + len1 + 1 > AIO_MAX_MESSAGE) {
         break;
      }
      memcpy(message + at, parts[0], len0);
      at += (uint32_t)len0;
      memcpy(message + at, parts[1], len1);
      at += (uint32_t)len1;
   }
   // The empty key at which MasterQuestion stops.
   message[at++] = '\0';
   uint32_t answer = 0;
   Call(MasterQuestion, at, &answer, sizeof answer);
   return (int)answer;
}

// The percentage goes as a word at 24 and the flag as a byte at 28, where MasterProgress looks for
// them.
int
SlaveProgress(const char *text, int percent, bool cancelable)
{
   PutWord(24, (uint32_t)percent);
   message[28] = cancelable ? 1 : 0;
   uint32_t answer = 0;
   Call(MasterProgress, PutText(PROGRESS_TEXT_OFFSET, text), &answer, sizeof answer);
   return (int)answer;
}

int
SlaveHint(const char *key, const char *text, int type)
{
   PutWord(24, (uint32_t)type);
   PutKey(key);
   uint32_t answer = 0;
   Call(MasterHint, PutText(TEXT_OFFSET, text), &answer, sizeof answer);
   return (int)answer;
}

// Filled by position, so the order must follow the members of MsgCallbacks.
const MsgCallbacks forwarders = {SlavePost, SlaveGetFileName, SlaveQuestion, SlaveProgress,
                                 SlaveHint};

} // namespace


// Has to run before a fork, so that Call finds the same ids in the slave as the main process uses.
// Any handler added for the forwarders belongs in this list.
void
AIORegisterBuiltins(void)
{
   AIO_RegisterHandler(MasterPost);
   AIO_RegisterHandler(MasterGetFileName);
   AIO_RegisterHandler(MasterQuestion);
   AIO_RegisterHandler(MasterProgress);
   AIO_RegisterHandler(MasterHint);
   AIO_RegisterHandler(MasterPanic);
   AIO_RegisterHandler(MasterConfigGet);
   AIO_RegisterHandler(MasterConfigSet);
}


void
AIOInstallForwarders(void)
{
   Msg_SetCallbacks(&forwarders);
}


// Hands the text to the main process, which panics with it. Without a slave channel there is
// nobody to tell and the process just exits; _exit leaves out the exit handlers and stdio buffers
// inherited from the parent.
void
AIO_SlavePanic(const char *text)
{
   Warning("AIO process %d panic\n", (int)getpid());
   // Blanks the unused word and key, which may still hold an earlier message; MasterPanic reads
   // only the text.
   memset(message + 24, 0, TEXT_OFFSET - 24);
   uint32_t length = PutText(TEXT_OFFSET, text);
   if (AIO_SlaveChannel() != nullptr) {
      Call(MasterPanic, length, nullptr, 0); // the main side closes: AIO_Wait exits
   }
   _exit(1);
}


int
AIO_ConfigReverseCall(bool isSet, const void *body, uint32_t length, void *answer,
                      uint32_t answerMax)
{
   uint8_t buf[1 + CONFIG_ANSWER_MAX];
   uint32_t n =
      AIO_CallMain(isSet ? MasterConfigSet : MasterConfigGet, body, length, sizeof buf, buf);
   // The first byte is the status from MasterConfig; no answer at all counts as a failure too.
   if (n == 0 || buf[0] != 0) {
      return -1;
   }
   // The status byte is not data: an answer of 5 bytes returns 4. Data too long for the caller's
   // buffer is refused with -1, not cut.
   uint32_t data = n - 1;
   if (data > answerMax) {
      return -1;
   }
   memcpy(answer, buf + 1, data);
   return (int)data;
}
