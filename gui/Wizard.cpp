/*
 * Wizard.cpp --
 *
 *    File > Wizard: runs the configuration wizard named by the user's
 *    "wizard.fullPath" and opens the configuration it answers with
 *    ("file:" and a path on its one output line).  The main window
 *    repaints meanwhile but takes no input.
 */
#include "gui/GuiX.h"
#include "gui/Commands.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gui/ConfigFile.h"
#include "gui/DialogUtil.h"
#include "gui/MainWindow.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

// Starts the wizard through a shell pipe and then runs a private event loop until WizardRead has
// taken its answer. WizardRead is called by Xt from within that loop, fills the shared answer
// buffer and sets wizardDone, which ends the loop. The answer is then trimmed, checked for its
// prefix and passed to GX_LoadConfig.
const int kAnswerMax = 999;
const char kAnswerPrefix[] = "file:";

XtInputId wizardInput;
char wizardAnswer[kAnswerMax + 1];
int wizardAnswerLength;


/* The path as one shell word, taken literally. */
std::string
WizardQuote(const char *path)
{
   std::string q = "'";
   for (const char *p = path; *p != 0; p++) {
      if (*p == '\'') {
         // A quote closes the word, adds an escaped quote and opens the word again: a'b becomes
         // 'a'\''b'.
         q += "'\\''";
      } else {
         q += *p;
      }
   }
   return q + "'";
}


void
WizardRead(XtPointer, int *fd, XtInputId *)
{
   ssize_t n;
   // Reads once, repeating only after a signal; the limit leaves room for the terminator added
   // later.
   while ((n = read(*fd, wizardAnswer, kAnswerMax)) < 0 && errno == EINTR) {
   }
   wizardAnswerLength = n > 0 ? (int)n : 0;
   // The input goes before the descriptor is closed, or Xt would go on polling a closed
   // descriptor.
   XtRemoveInput(wizardInput);
   close(*fd);
   GX_MW->wizardFd = -1;
   GX_MW->wizardDone = 1;
}


/* Until the display or the wizard has something, at most 100 ms. */
void
WizardWait(int xfd, int wizardFd)
{
   fd_set set;
   FD_ZERO(&set);
   FD_SET(xfd, &set);
   FD_SET(wizardFd, &set);
   // select does not know of Xt's timers; the limit brings the loop back to XtAppPending, which
   // does.
   struct timeval tv = {0, 100000};
   select((xfd > wizardFd ? xfd : wizardFd) + 1, &set, nullptr, nullptr, &tv);
}

} // namespace


void
GX_RunWizard(void)
{
   const char *path = Config_GetUserString("", "wizard.fullPath");
   if (path == nullptr || path[0] == 0) {
      Msg_Post(MSG_ERROR, "msg.gx_main.missingwizard",
               "This installation does not include the Wizard.\n");
      return;
   }
   // Error output joins the answer, so a failing command's message shows up in the text posted
   // below.
   std::string command = WizardQuote(path) + " -- -x 2>&1";
   int fd = GX_ShellPipe(command.c_str(), "r");
   if (fd < 0) {
      Msg_Post(MSG_ERROR, "msg.gx_main.nowizard", "Cannot run the Wizard (%s: %s)\n", path,
               strerror(errno));
      return;
   }
   GX_MW->wizardFd = fd;
   GX_MW->wizardDone = 0;
   wizardAnswerLength = 0;
   wizardInput =
      XtAppAddInput(GX_MW->appContext, fd, (XtPointer)XtInputReadMask, WizardRead, nullptr);
   XtAppContext app = GX_MW->appContext;
   int xfd = ConnectionNumber(XtDisplay(GX_MW->topShell));
   for (;;) {
      XtInputMask pending = XtAppPending(app);
      if (pending == 0) {
         // Tested only when nothing is pending, so events already queued are worked off first.
         if (GX_MW->wizardDone) {
            break;
         }
         WizardWait(xfd, fd);
         continue;
      }
      if ((pending & XtIMXEvent) != 0) {
         XEvent event;
         XtAppNextEvent(app, &event);
         // Other X events have been taken off the queue and are dropped, which is what keeps input
         // out.
         if (event.type == Expose || event.type == ConfigureNotify) {
            XtDispatchEvent(&event);
         }
      } else {
         // Timers and the wizard's pipe are served here, and with them WizardRead.
         XtAppProcessEvent(app, pending);
      }
   }
   // End of file, a read error or no output at all ends quietly.
   if (wizardAnswerLength == 0) {
      return;
   }
   wizardAnswer[wizardAnswerLength] = 0;
   if (wizardAnswer[wizardAnswerLength - 1] == '\n') {
      wizardAnswer[wizardAnswerLength - 1] = 0;
   }
   if (strncmp(wizardAnswer, kAnswerPrefix, strlen(kAnswerPrefix)) != 0) {
      Msg_Post(MSG_ERROR, "msg.gx_main.badwizard", "Unexpected output from the Wizard:\n%s\n",
               wizardAnswer);
      return;
   }
   const char *chosen = wizardAnswer + strlen(kAnswerPrefix);
   // A bare prefix names no file, and nothing is opened.
   if (chosen[0] != 0) {
      GX_LoadConfig(chosen);
   }
}
