/*
 * GuiWindow.h --
 *
 *    The main window's services for the display back ends (declared by
 *    the display, display/GuiWindow.h) and the few more the user
 *    interface keeps.  The display side paints into the widget
 *    GX_CreateVMWindow returns and talks to the X server through the same
 *    connection (GX_GetDisplay).
 */
#ifndef GUI_GUIWINDOW_H
#define GUI_GUIWINDOW_H

#include "gui/GuiX.h"

#include <cstdint>

#include "display/GuiWindow.h"

/* Besides the services of display/GuiWindow.h: */
void GX_FitWindow(void);
Display *GX_GetDisplay(void); // null without an X display

#endif // GUI_GUIWINDOW_H
