// The numbered-message reporter, repeat folding and the execution log.
#include "msg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>

#include "run.h"

namespace {

// Formats numbered messages from MessageTable, counts them, and sends them to the error stream,
// the listing stream, the question sink or the execution log according to their kind. report_msg
// packs its arguments for vreport_msg, which does the work on the one shared state g, with
// report_repeats and write_execlog producing the log line. Reaching a warning or error limit makes
// the reporter itself call finish(), so a report may not return to its caller. Listing text is
// collected separately by lst_append until lst_emit reports it.
struct MsgState {
   int errors = 0;
   int warnings = 0;
   int counts[256] = {};
   int depth = 0;
   bool stopped = false;
   bool listing = false;
   bool stop_request = false;
   int last_number = -1;
   char last_letter = 0;
   int repeats = 0;
   std::string log_path;
   bool log_failed = false;
   int max_warnings = 1000;
   int max_errors = 500;
   bool interaction_off = false;
   void (*query_sink)(const char *, bool) = nullptr;
   bool finishing = false;
};

MsgState g;

constexpr int kMaxErrno = 133; // highest errno with a description

char
KindLetter(int kind)
{
   // The leading NUL fills index 0, so a kind indexes the string directly: MK_W = 2 gives 'W'. A
   // result of 0 makes vreport_msg print the letter O instead.
   static const char letters[] = "\0EWQAIL";
   return kind >= 1 && kind <= 6 ? letters[kind] : 0;
}

std::string g_line; // listing line buffer

} // namespace

// The table ends with an entry numbered 0, which is returned for an unknown number. The result is
// therefore not null, and callers must test its number.
const MessageDesc *
msg_find(int number)
{
   for (const MessageDesc *d = MessageTable;; d++)
      if (d->number == number || d->number == 0)
         return d;
}

void
msg_set_execlog(const char *path)
{
   g.log_path = path ? path : "";
}
const char *
msg_execlog()
{
   return g.log_path.empty() ? nullptr : g.log_path.c_str();
}
int
msg_errors()
{
   return g.errors;
}
int
msg_warnings()
{
   return g.warnings;
}
int
msg_count(int number)
{
   return number >= 0 && number < 256 ? g.counts[number] : 0;
}
void
msg_set_limits(int max_warnings, int max_errors)
{
   g.max_warnings = max_warnings;
   g.max_errors = max_errors;
}
bool
msg_stopped()
{
   return g.stopped;
}
void
msg_set_query_sink(void (*sink)(const char *, bool))
{
   g.query_sink = sink;
}
bool
msg_interaction_off()
{
   return g.interaction_off;
}
void
msg_set_interaction_off(bool off)
{
   g.interaction_off = off;
}
void
msg_count_error()
{
   g.errors++;
}

// finish() calls this first. Otherwise its closing message could find a limit reached and start
// finish() a second time.
void
msg_begin_finish()
{
   g.finishing = true;
}

void
msg_reset_for_tests()
{
   std::string path = g.log_path;
   auto sink = g.query_sink;
   g = MsgState();
   g.query_sink = sink;
   g_line.clear();
   (void)path;
}

void
write_execlog(const char *fmt, ...)
{
   if (g.log_path.empty() || g.log_failed)
      return;
   FILE *f = fopen(g.log_path.c_str(), "a+");
   if (!f) {
      // Set before reporting, because message 162 may itself be logged; the nested call then
      // returns at once instead of recursing.
      g.log_failed = true;
      report_msg(162, "execution log", g.log_path.c_str());
      return;
   }
   time_t now = time(nullptr);
   struct tm tm;
   localtime_r(&now, &tm);
   fprintf(f, "%04d%02d%02d %02d:%02d:%02d|%d|%s|", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, (int)run.pid, run.login.c_str());
   va_list ap;
   va_start(ap, fmt);
   vfprintf(f, fmt, ap);
   va_end(ap);
   fputc('\n', f);
   fclose(f);
}

// Folds runs of the same number, whatever their text. The first message and seven repeats are
// logged, later ones only counted. After 10 in a row repeats is 9, so the next different number
// first logs 9 - 7 = 2 more times.
void
report_repeats(int number, char letter, const char *text)
{
   if (number == g.last_number) {
      g.repeats++;
   } else {
      if (g.repeats >= 8)
         write_execlog("[%c%03d] PREVIOUS MESSAGE REPEATED %d MORE TIMES", g.last_letter,
                       g.last_number, g.repeats - 7);
      g.repeats = 0;
   }
   if (g.repeats < 8)
      write_execlog("%s", text);
   g.last_number = number;
   g.last_letter = letter;
}

int
vreport_msg(int number, va_list ap)
{
   if (g.stopped)
      return 0;
   int saved_errno = errno;
   // Set after the test above, so this message still goes out and only later ones are dropped.
   if ((number == 165 && !g.listing) || g.depth > 5)
      g.stopped = true;
   const MessageDesc *d = msg_find(number);
   bool found = d->number != 0;
   char letter = KindLetter(d->kind);

   char bracket[16];
   if (letter)
      snprintf(bracket, sizeof bracket, "[%c%03d] ", letter, number);
   else
      snprintf(bracket, sizeof bracket, "[O%03d] ", number);
   bool prefix = !found || (d->flags & MF_PREFIX) || g.listing;

   // Listing returns before anything is counted and without touching ap, which is why
   // list_messages can pass a bare number.
   if (g.listing) {
      std::string line = bracket;
      line += found && d->text ? d->text : "*** OBSOLETE MESSAGE NUMBER ***";
      if (found && (d->flags & MF_ERRNO))
         line += ": errno = %d, {description}";
      printf("%s\n", line.c_str());
      return 0;
   }

   char text[8192];
   if (!found) {
      snprintf(text, sizeof text, "[E999] unknown internal error %d!!!", number);
      write_execlog("%s", text);
      // Forgets the last number, so the next message starts a new run in report_repeats.
      g.last_number = -1;
      g.repeats = 0;
      g.errors++;
      return 0;
   }
   if (number >= 0 && number < 256)
      g.counts[number]++;
   if (d->kind == MK_E)
      g.errors++;
   else if (d->kind == MK_W)
      g.warnings++;

   size_t pos = 0;
   if (prefix)
      pos = static_cast<size_t>(snprintf(text, sizeof text, "%s", bracket));
   int n = vsnprintf(text + pos, sizeof text - pos, d->text, ap);
   // vsnprintf returns the length it wanted, not what it stored. The cap keeps the error text
   // appended below inside the buffer.
   if (n > 0)
      pos = std::min(sizeof text - 1, pos + static_cast<size_t>(n));
   if ((d->flags & MF_ERRNO) && saved_errno > 0) {
      if (saved_errno <= kMaxErrno)
         snprintf(text + pos, sizeof text - pos, ": errno = %d, %s", saved_errno,
                  strerror(saved_errno));
      else
         snprintf(text + pos, sizeof text - pos, ": !! bad errno %d !!", saved_errno);
   }
   std::string whole = prefix ? run.progname + ": " + text : std::string(text);

   switch (d->kind) {
   case MK_E:
   case MK_W:
      report_repeats(number, letter, text);
      fprintf(run.err, "%s\n", whole.c_str());
      fflush(run.err);
      break;
   case MK_Q:
   case MK_A:
      // Questions enter the log only when nobody is there to answer them.
      if (g.interaction_off || run.o_batch)
         report_repeats(number, letter, text);
      if (g.query_sink) {
         g.query_sink(whole.c_str(), d->kind == MK_A);
      } else {
         fprintf(run.err, "%s%s", whole.c_str(), d->kind == MK_A ? "\n" : "");
         fflush(run.err);
      }
      break;
   case MK_I:
      fprintf(run.list, "%s\n", whole.c_str());
      fflush(run.list);
      break;
   case MK_L:
      report_repeats(number, letter, text);
      break;
   default:
      break;
   }

   // The depth and stop_request tests let a limit be announced once, although the announcement is
   // counted too. A limit of 0 or less is no limit.
   if (g.depth == 0 && !g.stop_request) {
      if (g.max_warnings > 0 && g.warnings >= g.max_warnings) {
         g.stop_request = true;
         g.depth++;
         report_msg(173, g.max_warnings);
         g.depth--;
      } else if (g.max_errors > 0 && g.errors >= g.max_errors) {
         g.stop_request = true;
         g.depth++;
         report_msg(174, g.max_errors);
         g.depth--;
      }
   }
   // Output and logging may have changed errno; callers get back the value they had.
   errno = saved_errno;
   if (g.stop_request && g.depth == 0 && !g.finishing) {
      g.finishing = true;
      finish();
   }
   return 0;
}

int
report_msg(int number, ...)
{
   va_list ap;
   va_start(ap, number);
   int r = vreport_msg(number, ap);
   va_end(ap);
   return r;
}

void
list_messages()
{
   // Every number up to the highest one in the table, so that none is left out.
   int max = 0;
   for (const MessageDesc *d = MessageTable; d->number; d++)
      if (d->number > max)
         max = d->number;
   g.listing = true;
   printf("MAX_MSGNO = %d\n", max);
   for (int i = 1; i <= max; i++)
      report_msg(i);
   g.listing = false;
   fflush(stdout);
}

void
lst_append(const char *fmt, ...)
{
   char buf[4096];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   g_line += buf;
}

void
lst_emit()
{
   std::string line;
   // Empties the buffer before reporting, so text appended from then on starts a new line.
   line.swap(g_line);
   report_msg(116, line.c_str());
}

const char *
lst_text()
{
   return g_line.c_str();
}
