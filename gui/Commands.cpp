/*
 * Commands.cpp --
 *
 *    The commands of the main window's menus and toolbar: power, reset,
 *    suspend and resume, sleep, exit, the configuration file commands,
 *    full screen and the tools installation.  Requests to the core only
 *    set its run state; the core acts on them in its loop.
 */
#include "gui/GuiX.h"
#include "gui/Commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/suspend/CheckpointSave.h"
#include "core/GuiServices.h"
#include "core/Main.h"
#include "core/State.h"
#include "core/Tools.h"
#include "core/VM.h"
#include "devices/power/APM.h"
#include "display/MKS.h"
#include "gui/About.h"
#include "gui/ConfigFile.h"
#include "gui/DeviceEdit.h"
#include "gui/DeviceMenu.h"
#include "gui/DialogUtil.h"
#include "gui/EditorOps.h"
#include "gui/GuiStart.h"
#include "gui/Help.h"
#include "gui/MainWindow.h"
#include "gui/Menus.h"
#include "gui/RecentMenu.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Carries out the commands a user picks from the menus or toolbar, checking with the user first
// where data or the guest could be lost. The plain functions do the work, and the CB callbacks
// mostly wrap them and then call GX_UpdateControls. State is shared through GX_MW: asleep and
// resumeRequested tie GX_WaitWhileSleeping to the commands that end a sleep, and
// pendingSuspendPath holds the path for a suspend or checkpoint. Power, reset, checkpoint and exit
// requests are only recorded here, so a callback returns before they have taken effect.
const char kVersion[] = "2.0 $Name: build-476 $";

// The row order fixes the answers: row 0 is MODIFIED_RELOAD and row 1 is MODIFIED_CONTINUE, so a
// reordering here needs the enum below changed with it. The null row ends the list.
const MsgButtonList kModifiedButtons[] = {
   {"ReloadMsg", "Reload and Continue"},
   {"ContinueMsg", "Continue"},
   {"CancelMsg", "Cancel"},
   {nullptr, nullptr},
};
enum { MODIFIED_RELOAD = 0, MODIFIED_CONTINUE = 1 };


/* A hint switched off counts as OK. */
bool
CommandsHintCancelled(int answer)
{
   // Only the answer 1 stops a command; any other value lets it go ahead.
   return answer == 1;
}


void
CommandsSuspendOrResume(void)
{
   // Suspends only when all three flags are 0. If the machine is simply off, this still goes to
   // GX_Suspend, which tells the user that nothing is running.
   if (!GX_MW->asleep && !GX_MW->suspendedState && !GX_MW->checkpointedState) {
      GX_Suspend();
   } else {
      GX_Resume();
   }
}

} // namespace


// Ends by setting powerOnRequested and starts nothing itself. A failed reload or a cancelled
// question returns early and leaves the flag as it was.
void
GX_PowerOn(void)
{
   // A machine already on is only logged as a restart; the request still goes through.
   if (GX_MW->poweredOn) {
      Warning("GX_PowerOn VM Restarting \n");
   }
   if (GX_EditorIsModified()) {
      // This hint has just an OK button and its answer is ignored, so unsaved edits never hold up
      // the power-on.
      Msg_Hint(TRUE, "hint.gui.poweron", MSG_HINT_OK,
               "Your configuration has not been saved.  You may save it at any time using the "
               "`Save' or `Save As...' entries in the `File' menu.\n");
   }
   if (GX_ConfigChangedOnDisk()) {
      int answer = Msg_Question(kModifiedButtons, "powerOnModifiedMsg",
                                "Your configuration file was modified by another program.  "
                                "Action?\n");
      if (answer == MODIFIED_RELOAD) {
         // The path is a copy owned by this function, so it is freed before the result is tested
         // and both outcomes release it.
         char *path = GX_GetConfigPath();
         bool ok = GX_LoadConfig(path);
         free(path);
         if (!ok) {
            return;
         }
      } else if (answer != MODIFIED_CONTINUE) {
         return;
      }
   }
   GX_MW->powerOnRequested = 1;
}


void
GX_PowerOff(void)
{
   int answer = Msg_Hint(TRUE, "hint.gui.poweroff", MSG_HINT_OKCANCEL,
                         "Please make sure that your guest OS is in a safe state for powering "
                         "off.\n\nClick OK to power off, Cancel to cancel.\n");
   if (CommandsHintCancelled(answer)) {
      return;
   }
   // If the machine sleeps, GX_WaitWhileSleeping is waiting on resumeRequested. Setting it lets
   // that wait end, so that control returns to its caller and the power-off request can be acted
   // on.
   GX_MW->asleep = 0;
   GX_MW->resumeRequested = 1;
   MainRequestPowerOff();
}


void
GX_Suspend(void)
{
   if (!GX_MW->poweredOn) {
      Msg_Post(MSG_INFO, "msg.suspend.novm", "Suspend not done: VM is not running.\n");
      return;
   }
   // GX_MW owns the pending path. The previous one is freed before a fresh copy of the
   // configuration path takes its place.
   free(GX_MW->pendingSuspendPath);
   GX_MW->pendingSuspendPath = GX_GetConfigPath();
   APM_Suspend(false);
}


void
GX_Resume(void)
{
   // With neither a suspend file nor a checkpoint, the machine can only be asleep in memory, and
   // waking it needs no power-on.
   bool sleepOnly = !GX_MW->suspendedState && !GX_MW->checkpointedState;

   GX_MW->asleep = 0;
   GX_MW->resumeRequested = 1;
   GX_ShowVMView(true);
   GX_UpdateControls();
   if (sleepOnly) {
      ResumeFromMemory();
   } else {
      GX_PowerOn(); // the power-on resumes from the saved state
   }
}


// Blocks until another command sets resumeRequested: GX_Resume, GX_PowerOff, GX_ResetCB and
// GX_ExitCB all do. A new command that must work during sleep has to set it too.
void
GX_WaitWhileSleeping(void)
{
   if (GX_MW == nullptr) {
      return;
   }
   GX_MW->asleep = 1;
   GX_ShowView(GX_MW->splash2);
   GX_UpdateControls();
   // Cleared just before the loop, since a 1 left over from an earlier resume or power-off would
   // end the sleep at once.
   GX_MW->resumeRequested = 0;
   GX_ModalLoop(&GX_MW->resumeRequested);
   GX_MW->asleep = 0;
   GX_UpdateControls();
}


void
GX_NewConfig(void)
{
   // The question is put only when an editor exists; a refusal leaves the current configuration
   // open.
   if (GX_EditorPresent() && !GX_EditorConfirmSave()) {
      return;
   }
   GX_OpenConfig(nullptr);
   GX_EditorShow();
}


void
GX_OpenConfigCommand(void)
{
   if (!GX_EditorConfirmSave()) {
      return;
   }
   char *title = GX_ConfigText("Open...Msg", "Open...");
   char *path = GX_FileSelection(title, GX_MW->topShell, GX_FILE_REGULAR, nullptr);
   free(title);
   // A null path means that no file was chosen, and the current configuration stays.
   if (path != nullptr) {
      GX_LoadConfig(path);
      free(path);
   }
}


// There is one slot: a later call replaces the earlier callback, and a null fn turns the notice
// off. The data must stay valid for as long as it is registered.
void
GX_SetToolsInstallCallback(void (*fn)(void *data), void *data)
{
   GX_MW->toolsInstallCallback = fn;
   GX_MW->toolsInstallData = data;
}


// For example "/vms/test.cfg" gives "/vms" and "test", while "test.cfg" gives "." and "test".
// Results too long for their buffers are cut by snprintf.
void
GX_SplitCheckpointPath(const char *path, char *dir, size_t dirSize, char *name, size_t nameSize)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      snprintf(dir, dirSize, ".");
      snprintf(name, nameSize, "%s", path);
   } else {
      // For a file in the root, such as "/test.cfg", slash - path is 0 and would give an empty
      // directory, so one character is kept and dir becomes "/".
      snprintf(dir, dirSize, "%.*s", (int)(slash == path ? 1 : slash - path), path);
      snprintf(name, nameSize, "%s", slash + 1);
   }
   // Searching name rather than path leaves dots in directory names alone. Only the last extension
   // goes: "vm.old.cfg" becomes "vm.old".
   char *dot = strrchr(name, '.'); // name has no '/' left
   if (dot != nullptr) {
      *dot = 0;
   }
}


/* Menu entries and toolbar buttons. */

void
GX_PowerToggleCB(Widget, XtPointer, XtPointer)
{
   if (GX_MW->poweredOn) {
      GX_PowerOff();
   } else {
      GX_PowerOn();
   }
   GX_UpdateControls();
}


void
GX_ResetCB(Widget, XtPointer, XtPointer)
{
   int answer = Msg_Hint(TRUE, "hint.gui.reset", MSG_HINT_OKCANCEL,
                         "This will turn your virtual machine off, then on.\n\nClick OK to reset, "
                         "Cancel to cancel.\n");
   if (!CommandsHintCancelled(answer)) {
      GX_MW->asleep = 0;
      GX_MW->resumeRequested = 1;
      MainRequestReset();
      // The core registers the devices again at power-on, and GX_AddConfigurableDevice panics on a
      // name it already holds, so the old entries must go first.
      GX_ClearDeviceMenu();
   }
   GX_UpdateControls();
}


void
GX_SuspendResumeCB(Widget, XtPointer, XtPointer)
{
   CommandsSuspendOrResume();
   GX_UpdateControls();
}


void
GX_NewCB(Widget, XtPointer, XtPointer)
{
   GX_NewConfig();
   GX_UpdateControls();
}


void
GX_WizardCB(Widget, XtPointer, XtPointer)
{
   GX_RunWizard();
   GX_UpdateControls();
}


void
GX_OpenCB(Widget, XtPointer, XtPointer)
{
   GX_OpenConfigCommand();
   GX_UpdateControls();
}


void
GX_SaveCB(Widget, XtPointer, XtPointer)
{
   // Null selects the current file. The modified flag is cleared only after a successful save, so
   // a failure keeps the Save entry available.
   if (!GX_SaveConfig(nullptr)) {
      Msg_Post(MSG_ERROR, "msg.gx_main.save", "The configuration file was not saved.\n");
   } else {
      GX_SetConfigModified(false);
   }
   GX_UpdateControls();
}


void
GX_SaveAsCB(Widget, XtPointer, XtPointer)
{
   char *path =
      GX_FileSelection("Save As...", GX_MW->topShell, GX_FILE_REGULAR, GX_CurrentConfigPath());
   // A cancelled dialog gives null, which skips both the save and the error message; free accepts
   // null.
   if (path != nullptr && !GX_SaveConfigAs(path)) {
      Msg_Post(MSG_ERROR, "msg.gx_main.saveas", "The configuration file was not saved.\n");
   }
   free(path);
   GX_UpdateControls();
}


// Saves the machine's state under a new name in one of two ways: a suspended machine that is off
// is copied right here, a running one is left to the core. With neither, nothing is saved;
// GX_ComputeControls offers the command only when the machine is powered on or suspended.
void
GX_CheckpointAsCB(Widget, XtPointer, XtPointer)
{
   if (!Checkpoint_CheckDiskModes()) {
      return;
   }
   char *proposal = Checkpoint_ConfigCopyName();
   char *path = GX_FileSelection("Save As Checkpoint", GX_MW->topShell, GX_FILE_REGULAR, proposal);
   free(proposal);
   if (path == nullptr) {
      return;
   }
   struct stat st;
   char dir[4096], name[1024];
   if (path[0] == 0) {
      // An existing file is refused, not overwritten, and the user has to start the command again
      // with another name.
      Msg_Post(MSG_INFO, "msg.guix.nullcheckpointname",
               "You must provide a valid file name\nto checkpoint this virtual machine.\n");
   } else if (stat(path, &st) == 0) {
      Msg_Post(MSG_INFO, "msg.checkpoint.FileNameExist",
               "Configuration file %s exists.\nPlease choose another name. The checkpoint will "
               "not be saved.\n",
               path);
   } else {
      GX_SplitCheckpointPath(path, dir, sizeof dir, name, sizeof name);
      if (!Checkpoint_CheckFilesExist(dir, name)) {
         char *cwd = GX_GetConfigDir();
         Checkpoint_SetConfig(cwd != nullptr ? cwd : ".", dir, name);
         free(cwd);
         if (GX_MW->suspendedState && !GX_MW->poweredOn) {
            GX_SetBusyCursor(true);
            // The order matters: the configuration is written under the new name only once the
            // state itself was saved, so a failed state save leaves no new configuration file.
            bool ok = Checkpoint_SaveFromSuspend(dir, name) && GX_SaveConfigAs(path);
            GX_SetBusyCursor(false);
            if (ok) {
               chmod(path, 0755); // the file starts with an interpreter line
               // The saved-state slot and the recent list change only after both writes succeeded.
               State_Set(STATE_SLOT_SAVED, STATE_SAVED_CHECKPOINT);
               MRU_Add(path, MRU_SUSPENDED);
            } else {
               Msg_Post(MSG_ERROR, "msg.main.notsaved", "Configuration not saved.\n");
            }
         } else if (GX_MW->poweredOn) {
            free(GX_MW->pendingSuspendPath);
            // The core takes the checkpoint later, while path is freed at the end of this
            // function, so the pending path needs its own copy.
            GX_MW->pendingSuspendPath = strdup(path);
            MainRequestCheckpoint();
         }
      }
   }
   free(path);
   GX_UpdateControls();
}


void
GX_ExitCB(Widget, XtPointer, XtPointer)
{
   if (GX_MW->poweredOn) {
      int answer = Msg_Hint(TRUE, "hint.gui.exit", MSG_HINT_OKCANCEL,
                            "Please make sure that your guest OS is in a safe state before you "
                            "exit.\n\nClick OK to exit, Cancel to cancel.\n");
      if (CommandsHintCancelled(answer)) {
         return;
      }
   }
   // Both questions come before any state changes, so a cancelled exit leaves a sleeping machine
   // asleep.
   if (GX_EditorPresent() && !GX_EditorConfirmSave()) {
      return;
   }
   GX_MW->asleep = 0;
   GX_MW->resumeRequested = 1;
   MainRequestExit();
}


void
GX_FullScreenCB(Widget, XtPointer, XtPointer)
{
   if (!MKS_FullScreenAvailable()) {
      Msg_Post(MSG_ERROR, "msg.gx_main.fullScreenNotAvailable",
               "Can't switch to full-screen mode.\n");
      return;
   }
   const char *keys = Config_GetBool(FALSE, "gui.controlShiftAlt") ? "Control-Shift-Alt-Escape"
                                                                   : "Control-Alt-Escape";
   // The hint comes before the switch, so that the user learns the key combination for leaving
   // while the normal windows are still in view.
   Msg_Hint(TRUE, "hint.gui.fullScreen", MSG_HINT_OK,
            "You are entering full-screen mode.  Press %s to leave it.\n", keys);
   MKS_SetFullScreen(true, false);
}


void
GX_ToolsCB(Widget, XtPointer, XtPointer)
{
   VM *vm = VM_Current();
   // The same entry installs or cancels, depending on whether the tools floppy is in the drive.
   // The callback runs after either one, but not after a failed installation.
   if (Tools_FloppyInserted()) {
      Tools_RestoreFloppy(vm);
   } else if (!Tools_Install(vm)) {
      GX_UpdateControls();
      return;
   }
   if (GX_MW->toolsInstallCallback != nullptr) {
      GX_MW->toolsInstallCallback(GX_MW->toolsInstallData);
   }
   GX_UpdateControls();
}


void
GX_ConfigEditorCB(Widget, XtPointer, XtPointer)
{
   GX_EditorShow();
}


void
GX_ShowAllHintsCB(Widget, XtPointer, XtPointer)
{
   Config_ShowAllHints();
}


void
GX_FitCB(Widget, XtPointer, XtPointer)
{
   GX_FitWindow();
}


void
GX_HelpCB(Widget, XtPointer, XtPointer)
{
   GX_ShowHelp("help");
}


void
GX_InfoCB(Widget, XtPointer, XtPointer)
{
   GX_OpenURL(GX_ProductPage(GX_PAGE_PRODUCTS));
}


void
GX_SupportCB(Widget, XtPointer, XtPointer)
{
   GX_OpenURL(GX_ProductPage(GX_PAGE_SUPPORT));
}


void
GX_OpenHomePage(void)
{
   GX_OpenURL(GX_ProductPage(GX_PAGE_HOME));
}


void
GX_AboutCB(Widget, XtPointer, XtPointer)
{
   // Sized for the version text with its terminator plus 64 characters for the expansion. The rows
   // point into this buffer, so it must last until GX_AboutBox returns.
   char version[sizeof kVersion + 64];
   Util_ExpandNameTag(kVersion, version);
   const AboutRow rows[] = {
      {"Product:", "Ostrel"},
      {"Version:", version},
      {nullptr, nullptr},
   };
   GX_AboutBox(GX_MW->iconPixmap, rows);
}


namespace {

// Valid only for callbacks of Motif toggle buttons, because other widgets pass a different
// structure as call data.
bool
CommandsToggleSet(XtPointer call)
{
   return static_cast<XmToggleButtonCallbackStruct *>(call)->set != 0;
}

} // namespace


void
GX_GrabKeyCB(Widget, XtPointer, XtPointer call)
{
   Config_SetPrefBool(CommandsToggleSet(call), "pref.grabOnKeyPress");
}


void
GX_GrabMouseCB(Widget, XtPointer, XtPointer call)
{
   Config_SetPrefBool(CommandsToggleSet(call), "pref.grabOnMouseClick");
}


void
GX_AutofitCB(Widget, XtPointer, XtPointer call)
{
   // The value is read once and used twice, so the stored preference and the window cannot
   // disagree.
   bool on = CommandsToggleSet(call);
   Config_SetPrefBool(on, "pref.autoFit");
   GX_SetAutofit(on);
}


void
GX_ToolbarToggleCB(Widget, XtPointer, XtPointer call)
{
   bool on = CommandsToggleSet(call);
   Config_SetPrefBool(on, "pref.toolbar");
   GX_ShowToolbar(on);
}


void
GX_StatusBarToggleCB(Widget, XtPointer, XtPointer call)
{
   bool on = CommandsToggleSet(call);
   Config_SetPrefBool(on, "pref.statusBar");
   GX_ShowStatusBar(on);
}


void
GX_IconsToggleCB(Widget, XtPointer, XtPointer call)
{
   Config_SetPrefBool(CommandsToggleSet(call), "pref.icons");
   // The buttons are handed over without the new value, after the preference has been stored. A
   // new toolbar button with an icon has to be added to this list.
   for (ToolbarButton *b : {GX_Menus.powerButton, GX_Menus.resetButton, GX_Menus.fullScreenButton,
                            GX_Menus.suspendButton, GX_Menus.grabButton, GX_Menus.helpButton}) {
      GX_ToolbarButtonToggleIcons(b);
   }
}


/* The display front end types Control-Alt-Delete into the guest and takes
 * the keyboard and pointer. */
void
GX_CtrlAltDelCB(Widget, XtPointer, XtPointer)
{
   MKS_SendCtrlAltDel(0);
}


void
GX_GrabCB(Widget, XtPointer, XtPointer)
{
   MKS_Grab();
}
