/*
 * GuiServices.h --
 *
 *    What the core, the devices and the library need of the user
 *    interface (gui/).  Without an X display it keeps the terminal
 *    front end behind the same calls.
 *
 *    The user interface sits above the core, so the core and the devices
 *    reach it through the GuiServices table that the machine's wiring
 *    installs (machine/Machine.cpp), never by name.  Before one is
 *    installed (the core's own unit tests) the table answers as a program
 *    without a user interface: nothing is shown, nothing is chosen or
 *    asked, texts are null and indicators are not made.  The functions
 *    below are the user interface's own; the wiring and the tests that
 *    run the user interface name them.
 */
#ifndef CORE_GUISERVICES_H
#define CORE_GUISERVICES_H

#include <cstdint>

#include "core/VM.h"

/* Start-up and module-table entries. */
void GX_SetArgs(int argc, char **argv);
bool GX_Init(void);
void GX_Exit(void);
bool Led_Init(void);
bool GX_ChooseConfig(void);
bool GX_PowerOnAtStartup(void);
void GX_WaitForPowerOn(void);
bool GX_ExitAtPowerOff(void);
void GX_ConfirmSaveAtPowerOff(void);
bool GX_AttachVM(VM *vm);
bool GX_PowerOnRelayout(VM *vm);
bool Led_PowerOn(VM *vm);

/* The open configuration; returned texts are malloc'ed, the caller frees them. */
char *GX_GetConfigPath(void);
char *GX_GetConfigName(void);
char *GX_GetConfigDir(void);
bool GX_SetConfigModified(bool modified);
bool GX_SaveConfigAs(const char *path);
void GX_UpdateSuspendedMRU(bool succeeded, bool resumed);

/* Removable devices and controls. */
void GX_AddConfigurableDevice(const char *name);
void GX_SetDeviceConnected(const char *name, const char *hostName);
void GX_UpdateControls(void);
void GX_ShowHelp(const char *helpId);
void GX_WaitWhileSleeping(void);

/* Status bar, cursor and signals. */
char *GX_SetStatusText(const char *text);
void GX_SetBusyCursor(bool on);
void GX_NoticeSignal(void);

/* Device activity indicators. */
struct Led;
enum LedKind {
   LED_FLOPPY = 1,
   LED_DISK = 2,
   LED_CDROM = 3,
   LED_PASSTHRU = 4,
   LED_SERIAL = 5,
   LED_NET = 7,
};
enum { LED_OFF = 0, LED_ON = 1, LED_DISCONNECTED = 2 };
Led *Led_Create(const char *name, const char *label, int kind, uint16_t threshold);
void Led_Activity(Led *led, bool on);
void Led_SetConnected(Led *led, bool connected);
int Led_GetState(const Led *led);

/* The services the core and the devices call, one slot a function above. */
struct GuiServices {
   void (*setArgs)(int argc, char **argv);
   bool (*chooseConfig)(void);
   bool (*powerOnAtStartup)(void);
   void (*waitForPowerOn)(void);
   bool (*exitAtPowerOff)(void);
   void (*confirmSaveAtPowerOff)(void);
   char *(*getConfigPath)(void);
   char *(*getConfigName)(void);
   char *(*getConfigDir)(void);
   bool (*setConfigModified)(bool modified);
   bool (*saveConfigAs)(const char *path);
   void (*updateSuspendedMRU)(bool succeeded, bool resumed);
   void (*addConfigurableDevice)(const char *name);
   void (*setDeviceConnected)(const char *name, const char *hostName);
   void (*updateControls)(void);
   void (*showHelp)(const char *helpId);
   void (*waitWhileSleeping)(void);
   char *(*setStatusText)(const char *text);
   void (*setBusyCursor)(bool on);
   void (*noticeSignal)(void);
   Led *(*ledCreate)(const char *name, const char *label, int kind, uint16_t threshold);
   void (*ledActivity)(Led *led, bool on);
   void (*ledSetConnected)(Led *led, bool connected);
   int (*ledGetState)(const Led *led);
};

/* Installs the table (copied; null: back to the answers without a user
 * interface) and returns the one in force. */
void GuiServices_Set(const GuiServices *services);
const GuiServices &Gui(void);

/* The user interface's own table, filled with the functions above. */
extern const GuiServices GX_Services;

#endif // CORE_GUISERVICES_H
