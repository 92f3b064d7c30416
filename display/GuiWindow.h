/*
 * GuiWindow.h --
 *
 *    The window services of the user interface that the display back
 *    ends call, and the one call of the display front end that the user
 *    interface's event pump makes.  Without a toolkit (no X display, or
 *    the console front end) GX_GetTopShell answers null and the back
 *    ends stay off the screen.
 *
 *    The user interface sits above the display, so the back ends reach
 *    these through the GuiWindowServices table that the machine's wiring
 *    (or a test with a window of its own) installs.  Before one is
 *    installed there is no window: no drawing area, no top shell.
 */
#ifndef DISPLAY_GUIWINDOW_H
#define DISPLAY_GUIWINDOW_H

#include <cstdint>

#include "display/XHeaders.h"


/* The drawing area the back end paints the guest screen into, inside the
 * machine view; managed, or only realised when managed is false.  Null
 * when there is no window to put it in. */
Widget GX_CreateVMWindow(const char *name, int width, int height, bool managed);
/* The VM view's clip window, around the VM window; null without one. */
Widget GX_GetVMViewWidget(void);
/* Raises the main windows (a grab with "pref.autoRaise"). */
void GX_RaiseWindows(void);
/* Scrolls the machine view to follow a point of the guest screen. */
void GX_ScrollVMView(uint16_t x, uint16_t y);
/* Recentres or clamps the guest screen in the machine view. */
void GX_RecenterVMView(void);
/* Handles the X events already received (the back ends call it while they
 * wait for the server). */
void GX_ProcessEvents(void);
/* Installs a colormap on the top shell's window. */
void GX_SetColormap(Colormap colormap);
/* The top shell (parent of every dialog); null before it exists. */
Widget GX_GetTopShell(void);
/* Flushes pending exposures of the main window (not in full screen). */
void GX_FlushDisplay(void);
/* TRUE when the user interface ends the program in order on a lost X
 * connection; otherwise the display front end handles the loss itself. */
bool GX_HandlesDisplayLoss(void);
/* The virtual terminal of full-screen VGA (-1: none), for the title. */
void GX_SetFullScreenVT(int vt);
/* The user asked to power on in full screen (-X). */
bool GX_FullScreenAtPowerOn(void);

/* The functions above as the display calls them. */
struct GuiWindowServices {
   Widget (*createVMWindow)(const char *name, int width, int height, bool managed);
   void (*scrollVMView)(uint16_t x, uint16_t y);
   void (*recenterVMView)(void);
   void (*setColormap)(Colormap colormap);
   Widget (*getTopShell)(void);
   void (*flushDisplay)(void);
   bool (*handlesDisplayLoss)(void);
   void (*processEvents)(void);
   Widget (*getVMViewWidget)(void);
   void (*raiseWindows)(void);
   void (*setFullScreenVT)(int vt);
   bool (*fullScreenAtPowerOn)(void);
};

/* Installs the table (copied; null: back to no window) and returns the
 * one in force. */
void GuiWindow_Set(const GuiWindowServices *services);
const GuiWindowServices &GuiWindow(void);

/* The user interface's own table, filled with the functions above. */
extern const GuiWindowServices GX_WindowServices;

/* The pump offers every X event here first; the answer is whether the
 * toolkit gets it too (FALSE: the front end consumed it). */
bool MKS_HandleXEvent(XEvent *event);

#endif // DISPLAY_GUIWINDOW_H
