/*
 * GuiStart.h --
 *
 *    Start-up, event pump and machine attachment of the user interface.
 *    Without an X display the same entry points keep the terminal
 *    front end: messages and questions on the terminal, power-on from
 *    standard input.
 */
#ifndef GUI_GUISTART_H
#define GUI_GUISTART_H

#include "gui/GuiX.h"

#include <cstdint>

#include "core/GuiServices.h"

void GX_DispatchEvents(void);
/* Serves the user interface until *flag is non-zero; nests. */
void GX_ModalLoop(volatile uint8_t *flag);
bool GX_CheckPreferences(void);
void GX_DetachVM(Device *dev);
bool GX_FullScreenAtPowerOn(void);

/* Poll callbacks of an attached machine and the machine-state observer. */
void GX_DispatchEventsPoll(void *data);
void GX_CheckPreferencesPoll(void *data);
void GX_Tick(void *data);
void GX_StateChanged(int slot, int32_t oldValue, int32_t newValue, void *data);
bool GX_DisplayGone(void); // the X connection was lost

/* The message dialogs replace the terminal hooks unless gui.shellmsg. */
bool GX_InstallMsgCallbacks(void);

/* The open configuration (the editor and the recent lists come later). */
bool GX_OpenConfig(const char *path);

#endif // GUI_GUISTART_H
