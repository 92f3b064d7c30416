/*
 * ConsoleWindow.cpp --
 *
 *    The window services of the console user interface: there is no
 *    toolkit, so there is no window for the display back ends, which
 *    then stay off the screen.  The graphical user interface replaces
 *    this file.
 */
#include "display/GuiWindow.h"

Widget
GX_CreateVMWindow(const char *, int, int, bool)
{
   return nullptr;
}


void
GX_ScrollVMView(uint16_t, uint16_t)
{
}


void
GX_RecenterVMView(void)
{
}


void
GX_SetColormap(Colormap)
{
}


Widget
GX_GetTopShell(void)
{
   return nullptr;
}


void
GX_FlushDisplay(void)
{
}
