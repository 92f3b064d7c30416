/*
 * ConsoleUI.cpp --
 *
 *    A text-console stand-in for the user interface: it parses the
 *    command line, opens the configuration file given there, waits for
 *    power-on on standard input and keeps the device indicators and the
 *    removable-device entries as plain lists.  The graphical user
 *    interface replaces this file.
 */
#include "core/GuiServices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/Device.h"
#include "core/Main.h"
#include "core/Poll.h"
#include "core/State.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// Serves the program's user-interface calls from three pieces of file-wide state: the ui record, a
// list of indicators and a list of removable-device entries. The argument vector must be stored
// before initialisation parses it; parsing leaves the options and the loaded configuration's path
// in ui, where later calls about power-on, saving and file names find them. Device entries are
// added and marked by name, and go when the device made in GX_AttachVM is powered off.
struct Led {
   char *name;
   char *label;
   int kind;
   int state;
   // With 0, each report sets the state at once; otherwise this many on reports are needed to
   // light the indicator, so with 3 the third one does.
   uint16_t threshold;
   uint16_t count;
   Led *next;
};

namespace {

const char *const kTag = "F(576)";

struct ConsoleUIState {
   int argc;
   char **argv;
   bool powerOnOption;
   bool fullScreenOption;
   bool exitAtPowerOffOption;
   bool configNamed;     // a configuration file was given on the command line
   // Owned heap copy, null until a configuration has been loaded or saved.
   char *configPath;
   bool modified;
   char *statusText;
};

ConsoleUIState ui;
Led *leds;

struct ConsoleDeviceEntry {
   char *name;
   bool connected;
   ConsoleDeviceEntry *next;
};
ConsoleDeviceEntry *deviceEntries;


char *
ConsoleStrdup(const char *s)
{
   char *copy = strdup(s);
   if (copy == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   return copy;
}


bool
ConsoleOpenConfig(const char *path)
{
   if (!Config_Load(path)) {
      Msg_Post(MSG_ERROR, "msg.gui.openConfig", "Cannot open the configuration file %s.\n",
               path);
      return false;
   }
   // Path and flag change only after the load succeeded, so a failed open keeps the earlier ones.
   // The old path is freed before the copy is made, so path must not point into ui.configPath.
   free(ui.configPath);
   ui.configPath = ConsoleStrdup(path);
   ui.modified = false;
   State_Set(STATE_SLOT_CONFIG, STATE_CONFIG_OPEN);
   return true;
}


/* Options: -x, -X, -q, -s name=value, and one configuration file. */
bool
ConsoleParseArgs(void)
{
   const char *config = nullptr;

   for (int i = 1; i < ui.argc; i++) {
      const char *a = ui.argv[i];
      if (strcmp(a, "-x") == 0) {
         ui.powerOnOption = true;
      } else if (strcmp(a, "-X") == 0) {
         ui.powerOnOption = true;
         ui.fullScreenOption = true;
      } else if (strcmp(a, "-q") == 0) {
         ui.exitAtPowerOffOption = true;
      } else if (strcmp(a, "-s") == 0) {
         if (i + 1 >= ui.argc || strchr(ui.argv[i + 1], '=') == nullptr) {
            Msg_Append("msg.gui.usage", "Option -s needs an argument name=value.\n");
            return false;
         }
         // Stepping i past the value keeps the loop from taking it for the configuration file.
         Config_SetFromString(ui.argv[++i]);
      } else if (a[0] == '-') {
         fprintf(stderr, "ostrel: option %s not understood\n", a);
         Main_PrintUsage(stderr);
         return false;
      } else if (config == nullptr) {
         config = a;
      } else {
         Msg_Append("msg.gui.usage", "Only one configuration file may be given.\n");
         return false;
      }
   }
   // Opening waits for the end of the loop, so -s settings reach Config before the file is loaded
   // wherever they stand on the line, and a bad argument returns before any load.
   if (config != nullptr) {
      // Set even if the open fails: parsing still succeeds, and GX_ChooseConfig then returns false
      // without a second message.
      ui.configNamed = true;
      ConsoleOpenConfig(config);
   }
   return true;
}

/*
 * The Devices-menu entries belong to one power-on: the "GUI" device is
 * powered off after every device that added an entry, and drops them.
 */
void
ConsoleGUIPowerOff(Device *dev)
{
   while (deviceEntries != nullptr) {
      ConsoleDeviceEntry *e = deviceEntries;
      deviceEntries = e->next;
      free(e->name);
      free(e);
   }
   Device_Free(dev);
}

} // namespace


// Keeps the pointer without copying, so argv must stay valid until GX_Init has parsed it. If
// GX_Init ran first, argc would still be 0 and no argument would be seen.
void
GX_SetArgs(int argc, char **argv)
{
   ui.argc = argc;
   ui.argv = argv;
}


bool
GX_Init(void)
{
   return ConsoleParseArgs();
}


void
GX_Exit(void)
{
}


bool
GX_ChooseConfig(void)
{
   if (ui.configPath != nullptr) {
      return true;
   }
   if (ui.configNamed) {
      return false;   // its failure has been reported
   }
   Msg_Post(MSG_INFO, "msg.gui.noConfig",
            "No configuration file was given; there is no virtual machine to run.\n");
   return false;
}


bool
GX_PowerOnAtStartup(void)
{
   return ui.powerOnOption || Config_GetBool(FALSE, "gui.powerOnAtStartup");
}


void
GX_WaitForPowerOn(void)
{
   char line[64];

   fprintf(stderr, "The virtual machine is powered off. Press Enter to power it on, "
                   "or end the input to exit.\n");
   // A line counts as Enter whatever its text. A null result means end of input or a read error,
   // and both request exit.
   if (fgets(line, sizeof line, stdin) == nullptr) {
      MainRequestExit();
   }
}


bool
GX_ExitAtPowerOff(void)
{
   return ui.exitAtPowerOffOption || Config_GetBool(FALSE, "gui.exitAtPowerOff");
}


void
GX_ConfirmSaveAtPowerOff(void)
{
   if (!ui.modified || ui.configPath == nullptr) {
      return;
   }
   int answer = Msg_Question(Msg_YesNoButtons, "msg.gui.saveConfig",
                             "The configuration %s has been changed. Save it?\n",
                             ui.configPath);
   if (answer == 0) {
      GX_SaveConfigAs(ui.configPath);
   }
}


// The device exists for its power-off callback; calloc leaves the other callbacks null, so the
// list walks pass over it or just set its state. It must be added before the removable devices,
// because the newest device is powered off first and the entries have to outlast them.
bool
GX_AttachVM(VM *vm)
{
   Device *dev = static_cast<Device *>(calloc(1, sizeof *dev));

   if (dev == nullptr) {
      Msg_Append("msg.gui.noMem", "Not enough memory for the user interface.\n");
      return false;
   }
   dev->name = "GUI";
   dev->powerOff = ConsoleGUIPowerOff;
   Device_Add(vm, dev);
   return true;
}


bool
GX_PowerOnRelayout(VM *)
{
   return true;
}


/* The indicators' refresh: a console draws nothing. */
static void
ConsoleLedRefresh(void *)
{
}


bool
Led_PowerOn(VM *vm)
{
   Poll_Callback(vm, ConsoleLedRefresh, nullptr, POLL_REALTIME_PERIODIC, 100000, nullptr);
   return true;
}


char *
GX_GetConfigPath(void)
{
   return ui.configPath != nullptr ? ConsoleStrdup(ui.configPath) : nullptr;
}


// Gives the last path component without its last extension, as a copy the caller frees:
// "/vm/a.b.cfg" gives "a.b", and ".cfg" gives an empty string. Null when no path is set.
char *
GX_GetConfigName(void)
{
   if (ui.configPath == nullptr) {
      return nullptr;
   }
   const char *slash = strrchr(ui.configPath, '/');
   char *name = ConsoleStrdup(slash != nullptr ? slash + 1 : ui.configPath);
   char *dot = strrchr(name, '.');
   if (dot != nullptr) {
      *dot = 0;
   }
   return name;
}


char *
GX_GetConfigDir(void)
{
   if (ui.configPath == nullptr) {
      return Hostinfo_Cwd();
   }
   const char *slash = strrchr(ui.configPath, '/');
   if (ui.configPath[0] != '/' || slash == nullptr) {
      return ConsoleStrdup(".");
   }
   // For "/a.cfg" the slash is at offset 0 and the copy below would be empty, so the root is
   // returned by name.
   if (slash == ui.configPath) {
      return ConsoleStrdup("/");
   }
   // In "/vm/a.cfg" the last slash is at offset 3, so "/vm" is copied.
   return strndup(ui.configPath, slash - ui.configPath);
}


bool
GX_SetConfigModified(bool modified)
{
   bool previous = ui.modified;

   ui.modified = modified;
   if (ui.configPath != nullptr) {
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
   // GX_ConfirmSaveAtPowerOff passes ui.configPath itself; the comparison keeps that string from
   // being freed before it is copied.
   if (ui.configPath == nullptr || strcmp(ui.configPath, path) != 0) {
      free(ui.configPath);
      ui.configPath = ConsoleStrdup(path);
   }
   GX_SetConfigModified(false);
   return true;
}


void
GX_UpdateSuspendedMRU(bool, bool)
{
}


void
GX_AddConfigurableDevice(const char *name)
{
   for (ConsoleDeviceEntry *e = deviceEntries; e != nullptr; e = e->next) {
      if (strcmp(e->name, name) == 0) {
         Panic("BUG %s:%d bugNr=%d\n", kTag, __LINE__, 0);
      }
   }
   ConsoleDeviceEntry *e = static_cast<ConsoleDeviceEntry *>(calloc(1, sizeof *e));
   if (e == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   // A copy, because the entry outlives the device record its name came from.
   e->name = ConsoleStrdup(name);
   e->next = deviceEntries;
   deviceEntries = e;
}


void
GX_SetDeviceConnected(const char *name, const char *hostName)
{
   for (ConsoleDeviceEntry *e = deviceEntries; e != nullptr; e = e->next) {
      if (strcmp(e->name, name) == 0) {
         e->connected = hostName != nullptr;
         Log("GUI: device %s %s%s\n", name, hostName != nullptr ? "connected to " : "disconnected",
             hostName != nullptr ? hostName : "");
         return;
      }
   }
   Log("GUI: unknown device %s\n", name);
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


// Ownership of the previous text passes to the caller, which must free it; a null argument clears
// the text.
char *
GX_SetStatusText(const char *text)
{
   char *previous = ui.statusText;

   ui.statusText = text != nullptr ? ConsoleStrdup(text) : nullptr;
   return previous;
}


void
GX_SetBusyCursor(bool)
{
}


void
GX_NoticeSignal(void)
{
}


// Frees indicators left from an earlier run, so Led pointers handed out before this call become
// invalid.
bool
Led_Init(void)
{
   while (leds != nullptr) {
      Led *l = leds;
      leds = l->next;
      free(l->name);
      free(l->label);
      free(l);
   }
   return true;
}


Led *
Led_Create(const char *name, const char *label, int kind, uint16_t threshold)
{
   Led *l = static_cast<Led *>(calloc(1, sizeof *l));

   if (l == nullptr) {
      return nullptr;
   }
   // Plain strdup lets lack of memory return null instead of going to Panic; free accepts null, so
   // one path handles either copy failing.
   l->name = strdup(name);
   l->label = strdup(label);
   if (l->name == nullptr || l->label == nullptr) {
      free(l->name);
      free(l->label);
      free(l);
      return nullptr;
   }
   l->kind = kind;
   l->threshold = threshold;
   l->next = leds;
   leds = l;
   return l;
}


// Reports are ignored while the indicator is disconnected, until Led_SetConnected puts the state
// back to LED_OFF. Null is accepted, so a failed Led_Create needs no test before this call.
void
Led_Activity(Led *led, bool on)
{
   if (led == nullptr || led->state == LED_DISCONNECTED) {
      return;
   }
   if (led->threshold == 0) {
      led->state = on ? LED_ON : LED_OFF;
      return;
   }
   if (on) {
      // Stops at the top value: wrapping to 0 would drop the count below the threshold.
      if (led->count < UINT16_MAX) {
         led->count++;
      }
      if (led->count >= led->threshold) {
         led->state = LED_ON;
      }
   } else if (led->count < led->threshold) {
      led->state = LED_OFF;
   }
}


void
Led_SetConnected(Led *led, bool connected)
{
   if (led != nullptr) {
      led->state = connected ? LED_OFF : LED_DISCONNECTED;
   }
}


int
Led_GetState(const Led *led)
{
   return led != nullptr ? led->state : LED_OFF;
}
