/*
 * Tools.cpp --
 *
 *    The guest tools installation (see Tools.h): floppy 0's settings are
 *    saved into "save_floppy0.*" keys of the configuration while the
 *    tools image is in the drive, so that a cancel, the guest's report
 *    or a later session puts them back.
 */
#include "core/Tools.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/Device.h"
#include "core/Dlg.h"
#include "core/GuestOS.h"
#include "core/boundary/GuestRpc.h"
#include "core/GuiServices.h"
#include "core/host/HostLinux.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Swaps the guest tools image into floppy 0 and later puts the user's own settings back.
// Tools_Install copies the drive's settings and its live connection state into the save keys,
// points the drive at the image and registers a guest command. When the guest sends that command,
// ToolsInstallEnd calls Tools_RestoreFloppy, which reverses the swap and unregisters the command.
// Since the saved settings live in the configuration and not in memory, the restore needs nothing
// from the session that did the install.
const char kFloppy[] = "floppy0";
enum { TOOLS_MAX_DEVICES = 100 };
enum { TOOLS_ANSWER_YES = 0, TOOLS_ANSWER_CANCEL = 2 };

uint64_t reminderStart;


void
ToolsConnect(VM *vm, bool on)
{
   // Without a machine there is no device to switch, so install and restore then change only the
   // configuration.
   if (vm != nullptr) {
      Device_Connect(vm, kFloppy, on);
   }
}


bool
ToolsFloppyConnected(VM *vm)
{
   if (vm == nullptr) {
      return false;
   }
   const char *names[TOOLS_MAX_DEVICES];
   bool connected[TOOLS_MAX_DEVICES];
   int n = Device_List(vm, TOOLS_MAX_DEVICES, names, connected);
   for (int i = 0; i < n; i++) {
      if (strcmp(names[i], kFloppy) == 0) {
         return connected[i];
      }
   }
   // A drive missing from the device list counts as disconnected.
   return false;
}


/* The store keeps its strings; the keys set below replace them. */
char *
ToolsCopy(const char *def, const char *key)
{
   const char *v = Config_GetString(def, "%s", key);
   // The caller frees the copy. A null value becomes an empty string, so strdup never gets null.
   return strdup(v != nullptr ? v : "");
}

} // namespace


bool
Tools_ImagePresent(void)
{
   const char *path = GuestOS_ToolsImagePath();
   // access() checks with the real user ID, not the effective one, so the image must be readable
   // by the user who started the program.
   if (path != nullptr && access(path, R_OK) == 0) {
      return true;
   }
   if (path != nullptr) {
      Log("Tools: '%s' not present or not readable\n", path);
   }
   return false;
}


bool
Tools_FloppyInserted(void)
{
   return Config_GetBool(FALSE, "toolsFloppyInserted") != 0;
}


bool
Tools_Install(VM *vm)
{
   // Every refusal, including a cancelled question, comes before the first key is written, so
   // returning false leaves the drive and its settings as they were.
   if (!Tools_ImagePresent()) {
      const char *url = GuestOS_ToolsURL();
      if (url != nullptr) {
         Msg_Post(MSG_WARNING, "msg.tools.useURL",
                  "There is no floppy image installed containing\nthe Ostrel Tools needed.  "
                  "Please go to\n\n%s\n\nfor information on obtaining the Ostrel Tools\nfor "
                  "this guest operating system. (This message\nis also in your log in case you "
                  "need to find the\nURL later).\n",
                  url);
      } else {
         Dlg_Post(MSG_WARNING, "msg.gui.noTools");
      }
      return false;
   }
   if (!Config_GetBool(FALSE, "floppy0.present")) {
      Dlg_Post(MSG_ERROR, "msg.gui.toolsNoFloppy");
      return false;
   }
   int answer = Dlg_Question("button.YesNoCancel", "msg.gui.startInstallTools");
   if (answer == TOOLS_ANSWER_CANCEL) {
      return false;
   }
   // An answer that is neither yes nor cancel goes on with the installation, just without opening
   // the help.
   if (answer == TOOLS_ANSWER_YES) {
      Gui().showHelp("tools");
   }

   Config_SetBool(TRUE, "toolsFloppyInserted");
   Config_SetBool(Config_GetBool(FALSE, "floppy0.present"), "save_floppy0.present");
   char *type = ToolsCopy("device", "floppy0.fileType");
   char *name = ToolsCopy("/dev/fd0", "floppy0.fileName");
   Config_SetString(type, "save_floppy0.fileType");
   Config_SetString(name, "save_floppy0.fileName");
   free(type);
   free(name);
   Config_SetBool(Config_GetBool(TRUE, "floppy0.startConnected"), "save_floppy0.startConnected");
   // The live state can differ from startConnected, so it has its own key. It must be read before
   // the disconnect below, or it would be saved as false.
   Config_SetBool(ToolsFloppyConnected(vm), "save_floppy0.connectedState");

   // The drive is disconnected while its keys change and connected again only once they all
   // describe the image.
   ToolsConnect(vm, false);
   Config_SetBool(TRUE, "floppy0.present");
   Config_SetString(GuestOS_ToolsImagePath(), "floppy0.fileName");
   Config_SetString("file", "floppy0.fileType");
   Config_SetBool(FALSE, "floppy0.startConnected");
   ToolsConnect(vm, true);

   // The machine pointer is passed as the command's data and comes back as the first argument of
   // ToolsInstallEnd.
   GuestRpc_RegisterCommand(TOOLS_RPC_SLOT, "toolinstall.end", ToolsInstallEnd, vm);
   Dlg_Hint(true, "hint.gui.installTools");
   return true;
}


int
Tools_RestoreFloppy(VM *vm)
{
   ToolsConnect(vm, false);
   bool present = Config_GetBool(FALSE, "save_floppy0.present") != 0;
   Config_SetBool(present, "floppy0.present");
   // When the saved settings say the drive was absent, its name, type and startConnected keys are
   // left untouched.
   if (present) {
      char *name = ToolsCopy("", "save_floppy0.fileName");
      char *type = ToolsCopy("", "save_floppy0.fileType");
      Config_SetString(name, "floppy0.fileName");
      Config_SetString(type, "floppy0.fileType");
      free(name);
      free(type);
      Config_SetBool(Config_GetBool(FALSE, "save_floppy0.startConnected"),
                     "floppy0.startConnected");
      ToolsConnect(vm, true);
   }
   Config_SetBool(FALSE, "toolsFloppyInserted");
   if (vm != nullptr) {
      // Has the last word over the connect above: a drive that was disconnected before the install
      // is first connected with its old settings and then disconnected here.
      ToolsConnect(vm, Config_GetBool(FALSE, "save_floppy0.connectedState") != 0);
   }
   GuestRpc_UnregisterCommand(TOOLS_RPC_SLOT);
   return Dlg_Hint(true, "hint.gui.removeTools");
}


bool
ToolsInstallEnd(void *data, uint16_t, const char *, uint32_t, const char **reply,
                uint32_t *replyLen)
{
   VM *vm = static_cast<VM *>(data);
   // Static because the caller reads it through the reply pointer after this function has
   // returned. The length of 1 leaves out the terminating zero.
   static const char kAnswer[] = "1";
   // With no machine the command is still answered true, but nothing is restored and the reply is
   // left unset.
   if (vm == nullptr) {
      return true;
   }
   *reply = kAnswer;
   *replyLen = 1;
   Tools_RestoreFloppy(vm);
   Gui().updateControls();
   return true;
}


void
Tools_ReminderStart(void)
{
   reminderStart = Host_GetMonotonicTime();
}


uint64_t
ToolsReminderStartTime(void)
{
   return reminderStart;
}


void
Tools_Reminder(void)
{
   // The stored start time plays no part here: each call posts the hint as long as the key is set,
   // so the timing is up to the caller.
   if (Config_GetBool(FALSE, "tools.remindInstall")) {
      Msg_Hint(TRUE, "hint.tools.toolsReminder", MSG_HINT_OK,
               "\tDon't forget to install the Ostrel Tools inside this virtual machine.  Wait "
               "until your guest operating system finishes booting and then choose 'Ostrel "
               "Tools Install...' from the Settings menu in Ostrel.  Then, just read and follow "
               "the instructions that will be provided.");
   }
}
