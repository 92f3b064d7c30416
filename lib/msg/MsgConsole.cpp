/*
 * MsgConsole.cpp --
 *
 *    Console front end of the message layer.
 */
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include "lib/msg/MsgConsole.h"
#include "lib/config/Config.h"

namespace {

/* Reads one input line; FALSE at the end of input. */
bool
ConsoleReadLine(char *buf, size_t size)
{
   // fgets gives null only when the input ends or fails before a character is read, so a last line
   // without a line end still counts as an answer.
   if (fgets(buf, (int)size, stdin) == nullptr) {
      return FALSE;
   }
   // fgets stores the line end only when the whole line fits. Without this step the tail of a long
   // line would be taken as the answer to the next prompt.
   if (strchr(buf, '\n') == nullptr) { // discard the rest of a long line
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
   }
   return TRUE;
}

/* Asks for a number in [0, highest]; -1 at the end of input. */
int
ConsoleChooseNumber(int highest)
{
   char line[256];
   for (;;) {
      fprintf(stderr, "Please choose a number [0-%d]: ", highest);
      fflush(stderr);
      if (!ConsoleReadLine(line, sizeof line)) {
         return -1;
      }
      char *end;
      long n = strtol(line, &end, 10);
      // Requiring end to have moved rejects a blank line, which strtol would report as 0. Trailing
      // text is ignored, so "2x" chooses 2. The range is checked on the long, before the cast
      // could cut a large number down to a valid one.
      if (end != line && n >= 0 && n <= highest) {
         return (int)n;
      }
   }
}

// The configuration can replace a button's text: the key is looked up with the built-in label as
// its default. The key goes through "%s" so that a percent sign in it is not read as a format.
const char *
ConsoleLabel(const char *key, const char *label)
{
   const char *configured = key ? Config_GetString(label, "%s", key) : label;
   return configured ? configured : label;
}

int
ConsolePost(MsgSeverity severity, const char *, const char *text)
{
   fprintf(stderr, "\n-----------\n%s:\n%s\n-----------\n\n", Msg_SeverityLabel(severity), text);
   fflush(stderr);
   return 0;
}

int
ConsoleQuestion(const MsgButtonList *buttons, const char *text)
{
   fprintf(stderr, "Ostrel question:\n\n%s\n\n", text);
   int count = 0;
   // The list ends at the first null key, and the number printed beside a button is the index
   // returned for it.
   for (; buttons[count].key != nullptr; count++) {
      fprintf(stderr, "%d) %s\n", count, ConsoleLabel(buttons[count].key, buttons[count].label));
   }
   fprintf(stderr, "\n");
   // With no buttons the highest number would be -1, a range that no entry can meet, so the prompt
   // would repeat until the input ended.
   if (count == 0) {
      return 0;
   }
   int answer = ConsoleChooseNumber(count - 1);
   return answer < 0 ? count - 1 : answer;
}

int
ConsoleProgress(const char *text, int percent, bool)
{
   char line[80];
   // Cutting the text to 64 characters keeps the percentage visible: even an 11-character number
   // gives 64 + 2 + 11 + 2 = 79, which with the terminator fills the 80 bytes exactly.
   snprintf(line, sizeof line, "%.*s (%d%%)", 64, text, percent);
   /*
    * On a terminal the report rewrites one line; into a file or a pipe a
    * carriage return would run every report into one line, so each gets
    * its own.
    */
   if (isatty(STDOUT_FILENO)) {
      // Padding to 79 columns wipes what a longer earlier report left behind.
      printf("\r%-*.*s", 79, 79, line);
      if (percent >= 100) {
         printf("\n");
      }
   } else {
      printf("%s\n", line);
   }
   // A rewritten line has no line end to push it out, so without the flush it could stay in the
   // buffer.
   fflush(stdout);
   return 0;
}

int
ConsoleHint(const char *key, const char *text, int type)
{
   fprintf(stderr, "Ostrel hint:\n\n%s\n\n", text);
   fprintf(stderr, "%d) %s\n", 0, "OK");
   if (type == MSG_HINT_OKCANCEL) {
      fprintf(stderr, "%d) %s\n", 1, "Cancel");
   }
   fprintf(stderr, "\n");
   int answer = ConsoleChooseNumber(type == MSG_HINT_OKCANCEL ? 1 : 0);
   fprintf(stderr, "\n");
   // The input has ended, so the second question is skipped and the preference stays as it was.
   if (answer < 0) {
      return 0;
   }
   char line[256];
   for (;;) {
      fprintf(stderr, "Do you refuse to ever see that hint again? [y/n]: ");
      fflush(stderr);
      if (!ConsoleReadLine(line, sizeof line)) {
         break;
      }
      // Only the first character counts, and anything but y or n asks again. If the input ends
      // here, the preference is not written but the button chosen above is still returned.
      if (line[0] == 'y' || line[0] == 'Y') {
         Config_SetPrefBool(FALSE, "%s", key);
         break;
      }
      if (line[0] == 'n' || line[0] == 'N') {
         break;
      }
   }
   fprintf(stderr, "\n");
   return answer;
}

char *
ConsoleGetFileName(const char *title)
{
   if (title && *title) {
      fprintf(stderr, "-- %s --\n", title);
   }
   char word[1024];
   for (;;) {
      fprintf(stderr, "Enter a file name > ");
      fflush(stderr);
      int r = scanf("%1023s", word);
      if (r == EOF) {
         return nullptr;
      }
      if (r == 1) {
         // The name is copied out of the local buffer with malloc, and the caller frees it.
         return strdup(word);
      }
   }
}

} // namespace

void
MsgConsole_GetCallbacks(MsgCallbacks *callbacks)
{
   callbacks->post = ConsolePost;
   callbacks->getFileName = ConsoleGetFileName;
   callbacks->question = ConsoleQuestion;
   callbacks->progress = ConsoleProgress;
   callbacks->hint = ConsoleHint;
}
