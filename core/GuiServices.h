/*
 * GuiServices.h --
 *
 *    What the core, the devices and the library need of the user
 *    interface (gui/).  Without an X display it keeps the terminal
 *    front end behind the same calls.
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
   LED_DISK   = 2,
   LED_CDROM  = 3,
   LED_PASSTHRU = 4,
   LED_SERIAL = 5,
   LED_NET    = 7,
};
enum { LED_OFF = 0, LED_ON = 1, LED_DISCONNECTED = 2 };
Led *Led_Create(const char *name, const char *label, int kind, uint16_t threshold);
void Led_Activity(Led *led, bool on);
void Led_SetConnected(Led *led, bool connected);
int Led_GetState(const Led *led);

#endif // CORE_GUISERVICES_H
