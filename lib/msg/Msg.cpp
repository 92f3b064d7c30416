/*
 * Msg.cpp --
 *
 *    The pending message and the calls that show it through the hooks.
 *    Every text is first looked up as a configuration string under its
 *    key; a configured text replaces the built-in format only when its
 *    conversions are exactly the built-in ones.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "lib/msg/Msg.h"
#include "lib/msg/MsgConsole.h"
#include "lib/msg/Log.h"
#include "lib/config/Config.h"

const MsgButtonList Msg_YesNoButtons[] = {
   {"msg.disk.yesButton", "Yes"},
   {"msg.disk.noButton", "No"},
   {nullptr, nullptr},
};

const MsgButtonList Msg_RetryAbortButtons[] = {
   {"msg.retry", "Retry"},
   {"msg.abort", "Abort"},
   {nullptr, nullptr},
};

namespace {

// pos is both the length of the pending text and the offset of its NUL, so it stays below
// MSG_PENDING_SIZE; while buf is null, pos is 0.
struct MsgState {
   char *buf; // MSG_PENDING_SIZE bytes once allocated
   size_t pos;
   MsgCallbacks hooks;
   bool hooksSet;
};

MsgState gMsg;

const MsgCallbacks &
MsgHooks()
{
   // The console callbacks are fetched on first use, unless Msg_SetCallbacks has installed others
   // before.
   if (!gMsg.hooksSet) {
      MsgConsole_GetCallbacks(&gMsg.hooks);
      gMsg.hooksSet = true;
   }
   return gMsg.hooks;
}

// Indexed by MsgSeverity, so the order must follow the enum, and the range checks against 2 must
// change with the table.
const struct {
   const char *key;
   const char *label;
} kSeverity[] = {
   {"msg.msg.info", "Information"},
   {"msg.msg.warning", "Warning"},
   {"msg.msg.error", "Error"},
};

const char *
MsgDefaultLabel(MsgSeverity severity)
{
   return severity >= 0 && severity <= 2 ? kSeverity[severity].label : "Unknown";
}

/*
 * Length of the conversion directive at p (p[0] == '%'), 0 when it is not a
 * well-formed printf conversion.
 */
size_t
MsgDirectiveLength(const char *p)
{
   // Steps over flags, width, precision and length modifiers in printf's order, then needs a
   // conversion letter: "%-5.2lf" gives 7. A positional "%1$s" gives 0, because '$' follows the
   // digits.
   size_t i = 1;
   // strchr also finds the terminating NUL, so p[i] is tested first; otherwise a text ending in
   // '%' would be read past its end.
   while (p[i] && strchr("-+ #0'", p[i])) {
      i++;
   }
   if (p[i] == '*') {
      i++;
   } else {
      while (p[i] >= '0' && p[i] <= '9') {
         i++;
      }
   }
   if (p[i] == '.') {
      i++;
      if (p[i] == '*') {
         i++;
      } else {
         while (p[i] >= '0' && p[i] <= '9') {
            i++;
         }
      }
   }
   while (p[i] && strchr("hlLqjzt", p[i])) {
      i++;
   }
   if (p[i] && strchr("diouxXeEfFgGaAcspn", p[i])) {
      return i + 1;
   }
   return 0;
}

/*
 * Next directive other than "%%" from *p; sets *start and *len, returns
 * 1 found, 0 at the end, -1 malformed.
 */
int
MsgNextDirective(const char **p, const char **start, size_t *len)
{
   const char *s = *p;
   while ((s = strchr(s, '%')) != nullptr) {
      if (s[1] == '%') {
         s += 2;
         continue;
      }
      size_t n = MsgDirectiveLength(s);
      if (n == 0) {
         return -1;
      }
      *start = s;
      *len = n;
      *p = s + n;
      return 1;
   }
   return 0;
}

/* The format to use: the configured text under key when it is safe. */
const char *
MsgLookupFormat(const char *key, const char *fmt)
{
   if (key == nullptr || *key == '\0') {
      return fmt;
   }
   const char *configured = Config_GetString(fmt, "%s", key);
   if (configured == nullptr || configured == fmt || !Msg_FormatsMatch(fmt, configured)) {
      return fmt;
   }
   return configured;
}

void
MsgStripFinalNewline()
{
   // Removes one newline at most. The test of pos also covers a buffer that is not allocated yet.
   if (gMsg.pos > 0 && gMsg.buf[gMsg.pos - 1] == '\n') {
      gMsg.buf[--gMsg.pos] = '\0';
   }
}

} // namespace

bool
Msg_FormatsMatch(const char *builtin, const char *candidate)
{
   const char *b = builtin;
   const char *c = candidate;
   for (;;) {
      const char *bs = nullptr, *cs = nullptr;
      size_t bl = 0, cl = 0;
      int br = MsgNextDirective(&b, &bs, &bl);
      int cr = MsgNextDirective(&c, &cs, &cl);
      if (br < 0 || cr < 0 || br != cr) {
         return FALSE;
      }
      if (br == 0) {
         return TRUE;
      }
      // Directives must agree byte for byte, because the candidate will read the arguments meant
      // for builtin: "%i" or "%5d" in place of "%d" is refused, while the text around them may
      // differ.
      if (bl != cl || memcmp(bs, cs, bl) != 0 || cs[cl - 1] == 'n') {
         return FALSE;
      }
   }
}

void
Msg_VAppend(const char *key, const char *fmt, va_list args)
{
   const char *format = MsgLookupFormat(key, fmt);

   if (gMsg.buf == nullptr) {
      gMsg.buf = static_cast<char *>(malloc(MSG_PENDING_SIZE));
      if (gMsg.buf == nullptr) {
         Panic("Out of memory -- fatal\n");
      }
      gMsg.pos = 0;
      gMsg.buf[0] = '\0';
   }

   // The first vsnprintf uses up args, so a copy is kept for a second attempt. The arguments must
   // not point into the pending text, which is being written.
   va_list again;
   va_copy(again, args);
   size_t room = MSG_PENDING_SIZE - gMsg.pos;
   int n = vsnprintf(gMsg.buf + gMsg.pos, room, format, args);
   // n excludes the NUL, so n equal to room is already too long. With pos 4000 and room 96, a text
   // of 200 is written again from offset 0 and pos becomes 200.
   if (n >= 0 && (size_t)n >= room && gMsg.pos > 0) {
      // An overflowing message replaces what was pending before it.
      gMsg.pos = 0;
      room = MSG_PENDING_SIZE;
      n = vsnprintf(gMsg.buf, room, format, again);
   }
   va_end(again);
   if (n < 0) {
      gMsg.buf[gMsg.pos] = '\0';
      return;
   }
   // A single text longer than the whole buffer is cut to it.
   gMsg.pos += (size_t)n < room ? (size_t)n : room - 1;
}

void
Msg_Append(const char *key, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Msg_VAppend(key, fmt, args);
   va_end(args);
}

void
Msg_Post(MsgSeverity severity, const char *key, const char *fmt, ...)
{
   // A null key appends nothing and ignores fmt, so just the text gathered by earlier Msg_Append
   // calls is posted; otherwise the new text is joined to it.
   if (key != nullptr) {
      va_list args;
      va_start(args, fmt);
      Msg_VAppend(key, fmt, args);
      va_end(args);
   }
   MsgStripFinalNewline();
   const char *text = Msg_GetPending();
   Log("Msg_Post %s: %s\n%s\n", MsgDefaultLabel(severity), key ? key : "", text);
   const MsgCallbacks &hooks = MsgHooks();
   // The text is copied and the pending message cleared before the hook runs, so the hook can use
   // the message layer itself without changing the text it was given. If strdup fails, the hook
   // gets an empty text.
   char *copy = strdup(text);
   Msg_Reset();
   if (hooks.post) {
      hooks.post(severity, key ? key : "", copy ? copy : "");
   }
   free(copy);
}

int
Msg_Question(const MsgButtonList *buttons, const char *key, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Msg_VAppend(key, fmt, args);
   va_end(args);
   MsgStripFinalNewline();
   char *copy = strdup(Msg_GetPending());
   Msg_Reset();
   const MsgCallbacks &hooks = MsgHooks();
   int answer = hooks.question ? hooks.question(buttons, copy ? copy : "") : 0;
   free(copy);
   Log("Msg_Question: %s r=%d\n", key ? key : "", answer);
   return answer;
}

int
Msg_Hint(bool defaultShown, const char *key, int type, const char *fmt, ...)
{
   bool shown =
      !Config_GetBool(FALSE, "hints.hideAll") && Config_GetPrefBool(defaultShown, "%s", key);
   Log("Msg_Hint %s (%sshown)\n", key, shown ? "" : "not ");
   if (!shown) {
      return MSG_HINT_HIDDEN;
   }

   const char *format = fmt;
   // The text is looked up under "msg." plus key, the shown flag above under key alone. The
   // pending message is not touched.
   const char *configured = Config_GetString(fmt, "msg.%s", key);
   if (configured != nullptr && configured != fmt && Msg_FormatsMatch(fmt, configured)) {
      format = configured;
   }
   char text[MSG_HINT_SIZE];
   va_list args;
   va_start(args, fmt);
   int n = vsnprintf(text, sizeof text, format, args);
   va_end(args);
   if (n < 0) {
      text[0] = '\0';
   }
   // n counts the uncut text, say 3000, while the buffer then holds 2047 characters; strlen keeps
   // the index inside it.
   size_t len = strlen(text); // a longer text is cut to the buffer
   if (len > 0 && text[len - 1] == '\n') {
      text[len - 1] = '\0';
   }
   const MsgCallbacks &hooks = MsgHooks();
   return hooks.hint ? hooks.hint(key, text, type) : 0;
}

int
Msg_Progress(int percent, bool cancelable, const char *key, const char *fmt, ...)
{
   (void)key;
   char text[1024];
   va_list args;
   va_start(args, fmt);
   // fmt is used as given, with no configured replacement, and a text over 1023 characters is cut.
   if (vsnprintf(text, sizeof text, fmt, args) < 0) {
      text[0] = '\0';
   }
   va_end(args);
   const MsgCallbacks &hooks = MsgHooks();
   return hooks.progress ? hooks.progress(text, percent, cancelable) : 0;
}

char *
Msg_GetFileName(const char *title)
{
   const MsgCallbacks &hooks = MsgHooks();
   return hooks.getFileName ? hooks.getFileName(title) : nullptr;
}

void
Msg_Reset(void)
{
   gMsg.pos = 0;
   if (gMsg.buf) {
      gMsg.buf[0] = '\0';
   }
}

bool
Msg_Present(void)
{
   return gMsg.pos > 0;
}

const char *
Msg_GetPending(void)
{
   if (gMsg.buf == nullptr) {
      return "";
   }
   gMsg.buf[gMsg.pos] = '\0';
   return gMsg.buf;
}

const char *
Msg_ErrString(void)
{
   return Msg_StrError(errno);
}

const char *
Msg_StrError(int err)
{
   // strerrordesc_np returns null for a number it does not know, which leads to the fallback text.
   const char *text = err < 0 ? nullptr : strerrordesc_np(err);
   return text ? text : "NO ERROR MSG";
}

void
Msg_SetCallbacks(const MsgCallbacks *callbacks)
{
   // The table is copied, so the caller's may go away afterwards. A hook in it may be null, since
   // each use tests for that.
   gMsg.hooks = *callbacks;
   gMsg.hooksSet = true;
}

void
Msg_GetCallbacks(MsgCallbacks *callbacks)
{
   *callbacks = MsgHooks();
}

const char *
Msg_SeverityLabel(MsgSeverity severity)
{
   if (severity < 0 || severity > 2) {
      return "Unknown";
   }
   // The configured label is not checked for conversions, so print it through "%s" and not as a
   // format.
   const char *label = Config_GetString(kSeverity[severity].label, "%s", kSeverity[severity].key);
   return label ? label : kSeverity[severity].label;
}
