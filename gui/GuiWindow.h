/*
 * GuiWindow.h --
 *
 *    The window services that the display back ends call, and the one
 *    call of the display front end that the event pump makes.  The
 *    display side paints into the widget GX_CreateVMWindow returns and
 *    talks to the X server through the same connection (GX_GetDisplay).
 */
#ifndef GUI_GUIWINDOW_H
#define GUI_GUIWINDOW_H

#include "gui/GuiX.h"

#include <cstdint>


/* The drawing area inside the "vm" form of the VM view; managed, or
 * only realised when managed is false. */
Widget GX_CreateVMWindow(const char *name, int width, int height, bool managed);
void GX_ScrollVMView(uint16_t x, uint16_t y);
Widget GX_GetVMViewWidget(void);      // the clip window around the VM window
void GX_RecenterVMView(void);
void GX_FitWindow(void);
void GX_SetColormap(Colormap colormap);
Widget GX_GetTopShell(void);          // null before the window exists
void GX_FlushDisplay(void);
Display *GX_GetDisplay(void);         // null without an X display

/* Pumps pending X events; the display back ends call it while busy. */
void GX_ProcessEvents(void);

/* The display front end sees every X event first; false keeps it from
 * the toolkit. */
bool MKS_HandleXEvent(XEvent *event);

#endif // GUI_GUIWINDOW_H
