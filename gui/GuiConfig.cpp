/*
 * GuiConfig.cpp --
 *
 *    The current configuration file (see ConfigFile.h): opening and
 *    saving it through the configuration store, the working directory
 *    that follows it, its modification time, the recently used lists it
 *    feeds and the state slots that publish it.
 */
#include "gui/GuiX.h"
#include "gui/ConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/suspend/CheckpointSave.h"
#include "core/GuiServices.h"
#include "core/host/HostLinux.h"
#include "core/log/Log.h"
#include "core/State.h"
#include "gui/EditorOps.h"
#include "gui/GuiStart.h"
#include "gui/MainWindow.h"
#include "gui/RecentMenu.h"
#include "gui/editor/ConfigEditor.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Keeps one current configuration: the path it is known by, its folder, the file time last seen
// and a modified flag, shared by the functions here. Opening loads the store first, because its
// settings decide whether the program moves into the file's folder and thus how the path is
// stored; only then are time, recent lists, state slots and editor brought in line. Saving under a
// new name writes first, while the path still resolves, and then moves. The path is null while no
// configuration is open.
const char *const kTag = "F(576)";
const size_t kPathMax = 4096;

// Malloc'ed, or null. A relative path is meant from the present working directory, so it has to be
// set together with any change of directory.
char *configPath;
char configDir[kPathMax];
time_t configTime;
bool configModified;


char *
GuiConfigStrdup(const char *s)
{
   char *copy = strdup(s);
   if (copy == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   return copy;
}


void
GuiConfigRecordTime(const char *path)
{
   struct stat st;
   if (path != nullptr && stat(path, &st) == 0) {
      configTime = st.st_mtime;
   }
}


// Takes the text before the last slash: "vms/a.cfg" gives "vms", "/a.cfg" gives "/", and "a.cfg"
// or no path gives ".".
void
GuiConfigComputeDir(void)
{
   const char *slash = configPath != nullptr ? strrchr(configPath, '/') : nullptr;
   if (slash == nullptr) {
      snprintf(configDir, sizeof configDir, ".");
   } else if (slash == configPath) {
      snprintf(configDir, sizeof configDir, "/");
   } else {
      snprintf(configDir, sizeof configDir, "%.*s", (int)(slash - configPath), configPath);
   }
}


/* The working directory follows the configuration, so that the files it
 * names relative to itself are found. */
void
GuiConfigChangeDir(const char *path)
{
   char *setting = Config_GetPathName(".", "workingdirectory");
   const char *wd = setting != nullptr ? setting : ".";
   char target[kPathMax];

   // A relative setting is taken from the configuration's folder: "vms/a.cfg" with "." gives
   // "vms/.". A path with no slash gives "./.", which is no real move and so brings no hint.
   if (wd[0] == '/') {
      snprintf(target, sizeof target, "%s", wd);
   } else {
      const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
      if (slash == nullptr) {
         snprintf(target, sizeof target, "./%s", wd);
      } else {
         snprintf(target, sizeof target, "%.*s/%s", (int)(slash - path), path, wd);
      }
   }
   free(setting);
   Log("changing directory to %s\n", target);
   if (chdir(target) == 0) {
      if (strcmp(target, "./.") != 0) {
         Msg_Hint(TRUE, "hint.guisession.chdir", MSG_HINT_OK, "Changing directory to %s\n", target);
      }
   } else {
      Msg_Post(MSG_ERROR, "msg.gui.cannotchangedir", "Cannot change directory to %s: %s\n", target,
               strerror(errno));
   }
}


void
GuiConfigPublish(void)
{
   State_Set(STATE_SLOT_CONFIG, configPath != nullptr ? STATE_CONFIG_OPEN : STATE_CONFIG_NONE);
   if (GX_MW != nullptr) {
      GX_SetTitle(configPath);
   }
   Host_CheckFlockHint();
   Log_Configure();
}


bool
GuiConfigWrite(const char *path)
{
   if (!Config_Save(path)) {
      Msg_Post(MSG_ERROR, "msg.main.notsaved", "Configuration not saved.\n");
      return false;
   }
   // The time is recorded after the store has written, so that GX_ConfigChangedOnDisk does not
   // take the program's own save for an outside change.
   GuiConfigRecordTime(path);
   MRU_Add(path, MRU_CONFIG);
   return true;
}

} // namespace


// Gives the name that holds once the program works in the file's folder: "vms/a.cfg" becomes
// "a.cfg", while an absolute path stays whole. The caller frees it.
char *
GX_StoredConfigPath(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (path[0] == '/' || slash == nullptr) {
      return GuiConfigStrdup(path);
   }
   return GuiConfigStrdup(slash + 1);
}


bool
GX_OpenConfig(const char *path)
{
   if (path != nullptr && path[0] == 0) {
      path = nullptr;
   }
   bool ok = Config_Load(path) != 0;
   if (!ok) {
      free(configPath);
      configPath = nullptr;
      GuiConfigComputeDir();
   } else {
      // Pointers are compared, not texts: passing the result of GX_CurrentConfigPath means a
      // reload, and freeing configPath then would free path while it is still in use.
      bool changed = configPath != path;
      /* The file is named from the folder the program works in: its own
       * folder when it changes there, else where it was opened from. */
      bool changeDir = Config_GetBool(TRUE, "changedirectory");
      if (changed) {
         char *stored = path == nullptr ? nullptr
                        : changeDir     ? GX_StoredConfigPath(path)
                                        : GuiConfigStrdup(path);
         free(configPath);
         configPath = stored;
      }
      if (changeDir) {
         GuiConfigChangeDir(path);
      }
      // Comes after the change of directory, since the stored name may resolve only from there.
      if (configPath != nullptr) {
         GuiConfigRecordTime(configPath);
         MRU_Add(configPath, MRU_CONFIG);
      }
      if (changed) {
         GuiConfigComputeDir();
      }
      int32_t saved = STATE_SAVED_NONE;
      // A suspend file outranks a checkpoint when both exist; either one puts the configuration on
      // the suspended list.
      if (configPath != nullptr && Checkpoint_SuspendFileExists()) {
         saved = STATE_SAVED_SUSPEND;
      } else if (configPath != nullptr && Checkpoint_IsCheckpointed()) {
         saved = STATE_SAVED_CHECKPOINT;
      }
      if (saved != STATE_SAVED_NONE) {
         MRU_Add(configPath, MRU_SUSPENDED);
      }
      State_Set(STATE_SLOT_SAVED, saved);
      configModified = false;
   }
   GuiConfigPublish();
   // Every panel of the editor shows the values now in the store.
   ConfigEditor_Revert();
   if (ok) {
      ConfigEditor_ClearModified();
   }
   return ok;
}


// On failure GX_OpenConfig leaves the saved-state slot as it was, so it is cleared here.
bool
GX_LoadConfig(const char *path)
{
   if (GX_OpenConfig(path)) {
      return true;
   }
   State_Set(STATE_SLOT_SAVED, STATE_SAVED_NONE);
   return false;
}


// Null or the current path saves in place, and null with nothing open succeeds without writing.
// Any other path becomes the current one, but only after its write has succeeded.
bool
GX_SaveConfig(const char *path)
{
   if (path != nullptr && (configPath == nullptr || strcmp(path, configPath) != 0)) {
      if (!GuiConfigWrite(path)) {
         return false;
      }
      char *stored = GX_StoredConfigPath(path);
      GuiConfigChangeDir(path); // always: the new file's neighbours are its own
      free(configPath);
      configPath = stored;
      GuiConfigComputeDir();
      if (GX_MW != nullptr) {
         GX_SetTitle(configPath);
      }
      Host_CheckFlockHint();
      return true;
   }
   if (configPath == nullptr) {
      return true;
   }
   return GuiConfigWrite(configPath);
}


// Any differing time counts, an older one too. A file that stat cannot find counts as unchanged.
bool
GX_ConfigChangedOnDisk(void)
{
   struct stat st;
   return configPath != nullptr && stat(configPath, &st) == 0 && st.st_mtime != configTime;
}


const char *
GX_CurrentConfigPath(void)
{
   return configPath;
}


const char *
GX_CurrentConfigDir(void)
{
   return configDir;
}


char *
GX_GetConfigPath(void)
{
   return configPath != nullptr ? GuiConfigStrdup(configPath) : nullptr;
}


// Only the last dot ends the name: "/vms/web.old.cfg" gives "web.old". The caller frees the
// result.
char *
GX_GetConfigName(void)
{
   if (configPath == nullptr) {
      return nullptr;
   }
   const char *slash = strrchr(configPath, '/');
   char *name = GuiConfigStrdup(slash != nullptr ? slash + 1 : configPath);
   char *dot = strrchr(name, '.');
   if (dot != nullptr) {
      *dot = 0;
   }
   return name;
}


char *
GX_GetConfigDir(void)
{
   if (configPath == nullptr) {
      return Hostinfo_Cwd();
   }
   if (configDir[0] != '/') {
      return GuiConfigStrdup(".");
   }
   return GuiConfigStrdup(configDir);
}


bool
GX_SetConfigModified(bool modified)
{
   // Read before both flags are overwritten, so the caller learns the state it replaced.
   bool previous = configModified || GX_EditorIsModified();

   configModified = modified;
   GX_EditorSetModified(modified);
   if (configPath != nullptr) {
      State_Set(STATE_SLOT_CONFIG, modified ? STATE_CONFIG_MODIFIED : STATE_CONFIG_OPEN);
   }
   GX_UpdateControls();
   return previous;
}


bool
GX_SaveConfigAs(const char *path)
{
   if (!GX_SaveConfig(path)) {
      return false;
   }
   GX_SetConfigModified(false);
   return true;
}


void
GX_ConfirmSaveAtPowerOff(void)
{
   if (GX_EditorPresent()) {
      // The editor asks for itself and its answer is not used, so a cancel there is not reported
      // to the caller.
      GX_EditorConfirmSave();
      return;
   }
   if (!configModified || configPath == nullptr) {
      return;
   }
   int answer = Msg_Question(Msg_YesNoButtons, "msg.gui.saveConfig",
                             "The configuration %s has been changed. Save it?\n", configPath);
   if (answer == 0) {
      GX_SaveConfigAs(configPath);
   }
}


// With remove set only the current path is taken off the list. Otherwise the pending path is used
// up, freed whether or not ok is set, but listed only when it is.
void
GX_UpdateSuspendedMRU(bool ok, bool remove)
{
   if (remove) {
      if (configPath != nullptr) {
         MRU_Remove(configPath, MRU_SUSPENDED);
      }
      return;
   }
   if (GX_MW != nullptr && GX_MW->pendingSuspendPath != nullptr) {
      if (ok) {
         MRU_Add(GX_MW->pendingSuspendPath, MRU_SUSPENDED);
      }
      free(GX_MW->pendingSuspendPath);
      GX_MW->pendingSuspendPath = nullptr;
   }
}


/* After every device has added its indicator the status bar is laid out again. */
bool
GX_PowerOnRelayout(VM *)
{
   // Unmanaging and managing again makes the parent negotiate the geometry anew. A bar that is not
   // managed now stays that way.
   if (GX_MW != nullptr && XtIsManaged(GX_MW->statusBar)) {
      XtUnmanageChild(GX_MW->statusBar);
      XtManageChild(GX_MW->statusBar);
      GX_DispatchEvents();
   }
   return true;
}
