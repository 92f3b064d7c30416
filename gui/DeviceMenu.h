/*
 * DeviceMenu.h --
 *
 *    The Devices menu of the running machine's removable devices.  The
 *    core's calls (GX_AddConfigurableDevice, GX_SetDeviceConnected) are
 *    declared in core/GuiServices.h.
 */
#ifndef GUI_DEVICEMENU_H
#define GUI_DEVICEMENU_H

#include <cstddef>

/* Removes every entry and the submenu; at power-on and Reset. */
void GX_ClearDeviceMenu(void);
/* "name -> host resource" or "name (not connected)". */
void GX_DeviceMenuLabel(const char *name, const char *hostName, char *label, size_t size);
bool GX_DeviceMenuHas(const char *name, bool *connected);

#endif // GUI_DEVICEMENU_H
