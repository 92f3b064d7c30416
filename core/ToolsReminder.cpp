/*
 * ToolsReminder.cpp --
 *
 *    The power-off reminder of the guest tools installation: a guest
 *    that ran ten minutes without the tools gets a suggestion, and a
 *    guest that runs them ends the reminders.
 */
#include "core/Tools.h"

#include "core/GuestOS.h"
#include "core/GuiServices.h"
#include "core/host/HostLinux.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Chooses the power-off message about the guest tools by whether they run, how long the guest has
// run, and whether a floppy image or just a download address is available. The setting
// tools.remindInstall carries the user's answer from one session to a later one: OK in the floppy
// hint sets it, and a call with the tools running clears it. Tools_ReminderStart must have run
// first, as the time test counts from the start it stored.
const char kToolsIntro[] =
   "\tYou do not appear to be running the Ostrel Tools inside this virtual machine.  The tools "
   "include both an SVGA driver (which will allow you to run at higher resolutions than 640x480 "
   "with 16 colors) and a stand-alone toolbox application.  The toolbox runs under the guest "
   "operating system where it extends Ostrel's abilities and offers you control over various "
   "virtual machine options from the guest.\n\n";

} // namespace


void
Tools_ReminderFloppy(bool toolsRunning)
{
   if (toolsRunning) {
      // Clearing the setting in this branch also keeps the congratulation from appearing again at
      // the next power-off.
      if (Config_GetBool(FALSE, "tools.remindInstall")) {
         Msg_Post(MSG_INFO, "msg.tools.toolsReminder",
                  "\tCongratulations on installing the Ostrel Tools! Ostrel will now modify your "
                  "config file to cancel the tools installation reminder message.\n");
         Config_SetBool(FALSE, "tools.remindInstall");
         Gui().setConfigModified(true);
      }
      return;
   }
   // The constant is one microsecond short of ten minutes: a difference of 599999999 still
   // returns, 600000000 goes on to the reminder.
   if (Host_GetMonotonicTime() - ToolsReminderStartTime() <= TOOLS_REMINDER_AFTER_US) {
      return;
   }
   if (Tools_ImagePresent()) {
      // The user has already accepted the power-on reminder, so the hint would have nothing left
      // to offer and a log line is enough.
      if (Config_GetBool(FALSE, "tools.remindInstall")) {
         Log("Tools: Ostrel Tools reminder enabled, but still no tools\n");
         return;
      }
      int answer = Msg_Hint(
         TRUE, "hint.tools.toolsFloppy", MSG_HINT_OKCANCEL,
         "%s\tThe tools are now available as floppy images so that they can be installed "
         "easily as soon as the guest operating system installation is complete.  When you are "
         "ready and you have the guest completely booted, go to the Settings Menu, choose the "
         "'Ostrel Tools Install...' option, and then read and follow the instructions.  Do not "
         "choose 'Ostrel Tools Install...' before the guest operating system has started "
         "booting.\n\n\tIf you would like, Ostrel can remind you to install the tools when you "
         "power on.  Press okay to enable the reminder (this will add a line to your config "
         "file, so you will be prompted to save the changes).  Otherwise, press cancel, but "
         "don't forget to install the tools.",
         kToolsIntro);
      // Cancel leaves the setting untouched, so a later power-off can make the same offer.
      if (answer == MSG_HINT_OK) {
         Log("Tools: User requested Ostrel Tools installation reminder\n");
         Config_SetBool(TRUE, "tools.remindInstall");
         Gui().setConfigModified(true);
      }
      return;
   }
   const char *url = GuestOS_ToolsURL();
   if (url != nullptr) {
      Msg_Hint(TRUE, "hint.tools.toolsURL", MSG_HINT_OK,
               "%s\tThe tools are available online for download.  Please go to\n\t%s\n\nfor "
               "information and download. (This URL will also appear in your log file in case "
               "you need it later).",
               kToolsIntro, url);
      // The hint text promises the address in the log, so this line and that text belong together.
      Log("Tools: Ostrel Tools can be downloaded from '%s'\n", url);
   } else {
      Log("Tools: No Ostrel Tools detected available.\n");
   }
}
