/*
 * GuiConfig.cpp --
 *
 *    The open configuration as the rest of the program sees it (path,
 *    name, directory, modified flag, saving), the removable-device
 *    entries of one power-on, and the controls' refresh.  The window
 *    title follows the open configuration.
 */
#include "gui/GuiX.h"
#include "gui/GuiStart.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "core/Device.h"
#include "core/State.h"
#include "gui/MainWindow.h"
#include "gui/editor/ConfigEditor.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char *const kTag = "F(576)";

char *configPath;
bool configModified;
struct stat configStat;   // the file as last loaded or saved

struct DeviceEntry {
   char *name;
   bool connected;
   DeviceEntry *next;
};
DeviceEntry *deviceEntries;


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
GuiConfigSetPath(const char *path)
{
   if (configPath == nullptr || strcmp(configPath, path) != 0) {
      char *copy = GuiConfigStrdup(path);
      free(configPath);
      configPath = copy;
   }
   if (GX_MW != nullptr) {
      GX_SetTitle(configPath);
   }
   if (stat(configPath, &configStat) != 0) {
      memset(&configStat, 0, sizeof configStat);
   }
}

} // namespace


bool
GX_OpenConfig(const char *path)
{
   if (!Config_Load(path)) {
      Msg_Post(MSG_ERROR, "msg.gui.openConfig", "Cannot open the configuration file %s.\n",
               path);
      return false;
   }
   GuiConfigSetPath(path);
   configModified = false;
   State_Set(STATE_SLOT_CONFIG, STATE_CONFIG_OPEN);
   // Every panel of the editor shows the values of the file now open.
   ConfigEditor_Revert();
   ConfigEditor_ClearModified();
   return true;
}


bool
GX_ConfigChangedOnDisk(void)
{
   struct stat st;

   if (configPath == nullptr || stat(configPath, &st) != 0) {
      return false;
   }
   return st.st_mtim.tv_sec != configStat.st_mtim.tv_sec ||
          st.st_mtim.tv_nsec != configStat.st_mtim.tv_nsec || st.st_size != configStat.st_size ||
          st.st_ino != configStat.st_ino;
}


char *
GX_GetConfigPath(void)
{
   return configPath != nullptr ? GuiConfigStrdup(configPath) : nullptr;
}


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
   const char *slash = strrchr(configPath, '/');
   if (configPath[0] != '/' || slash == nullptr) {
      return GuiConfigStrdup(".");
   }
   if (slash == configPath) {
      return GuiConfigStrdup("/");
   }
   return strndup(configPath, slash - configPath);
}


bool
GX_SetConfigModified(bool modified)
{
   bool previous = configModified;

   configModified = modified;
   if (configPath != nullptr) {
      State_Set(STATE_SLOT_CONFIG, modified ? STATE_CONFIG_MODIFIED : STATE_CONFIG_OPEN);
   }
   return previous;
}


bool
GX_SaveConfigAs(const char *path)
{
   if (!Config_Save(path)) {
      return false;
   }
   GuiConfigSetPath(path);
   GX_SetConfigModified(false);
   return true;
}


void
GX_ConfirmSaveAtPowerOff(void)
{
   if (!configModified || configPath == nullptr) {
      return;
   }
   int answer = Msg_Question(Msg_YesNoButtons, "msg.gui.saveConfig",
                             "The configuration %s has been changed. Save it?\n", configPath);
   if (answer == 0) {
      GX_SaveConfigAs(configPath);
   }
}


void
GX_UpdateSuspendedMRU(bool, bool)
{
}


void
GX_AddConfigurableDevice(const char *name)
{
   for (DeviceEntry *e = deviceEntries; e != nullptr; e = e->next) {
      if (strcmp(e->name, name) == 0) {
         Panic("BUG %s:%d bugNr=%d\n", kTag, __LINE__, 0);
      }
   }
   DeviceEntry *e = static_cast<DeviceEntry *>(calloc(1, sizeof *e));
   if (e == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   e->name = GuiConfigStrdup(name);
   e->next = deviceEntries;
   deviceEntries = e;
}


void
GX_SetDeviceConnected(const char *name, const char *hostName)
{
   for (DeviceEntry *e = deviceEntries; e != nullptr; e = e->next) {
      if (strcmp(e->name, name) == 0) {
         e->connected = hostName != nullptr;
         Log("GUI: device %s %s%s\n", name, hostName != nullptr ? "connected to " : "disconnected",
             hostName != nullptr ? hostName : "");
         return;
      }
   }
   Log("GUI: unknown device %s\n", name);
}


/* The entries belong to one power-on: the "GUI" device is powered off
 * after every device that added one. */
void
GX_DropDeviceEntries(void)
{
   while (deviceEntries != nullptr) {
      DeviceEntry *e = deviceEntries;
      deviceEntries = e->next;
      free(e->name);
      free(e);
   }
}


void
GX_UpdateControls(void)
{
}


void
GX_ShowHelp(const char *helpId)
{
   Log("GUI: help page %s requested\n", helpId);
}


void
GX_WaitWhileSleeping(void)
{
}


/* After every device has added its indicator the status bar is laid out again. */
bool
GX_PowerOnRelayout(VM *)
{
   if (GX_MW != nullptr && XtIsManaged(GX_MW->statusBar)) {
      XtUnmanageChild(GX_MW->statusBar);
      XtManageChild(GX_MW->statusBar);
      GX_DispatchEvents();
   }
   return true;
}
