/*
 * Menus.h --
 *
 *    The main window's menu bar and toolbar: built once, then kept in
 *    step with the machine by GX_UpdateControls.  The widgets other
 *    modules relabel or rebuild (the recent submenus, the Devices
 *    cascade, the tools entry) are reachable through GX_Menus.
 */
#ifndef GUI_MENUS_H
#define GUI_MENUS_H

#include "gui/GuiX.h"

struct ToolbarButton;

struct MenuWidgets {
   Widget fileCascade;
   Widget recentCascade;    // "Open Recent"
   Widget suspendedCascade; // "Instant Restore"
   Widget save;
   Widget saveAs;
   Widget checkpointAs; // null unless gui.enablecheckpointing
   Widget powerEntry;   // "Power On" / "Power Off"
   Widget resetEntry;
   Widget suspendEntry;
   Widget resumeEntry;
   Widget toolsEntry;
   Widget devicesCascade;
   Widget fullScreenEntry;
   Widget grabKey;
   Widget grabMouse;
   Widget autofit;
   ToolbarButton *powerButton;
   ToolbarButton *resetButton;
   ToolbarButton *fullScreenButton;
   ToolbarButton *suspendButton;
   ToolbarButton *grabButton;
   ToolbarButton *helpButton;
};

extern MenuWidgets GX_Menus;

/* Builds the menus into the menu bar and the six buttons into the toolbar. */
void GX_BuildMenus(Widget menuBar);
void GX_BuildToolbar(Widget toolbar);

/* The popup and popdown callbacks every pulldown's shell gets: the
 * user's keyboard and mouse go back to the host while a menu is up. */
void GX_AddMenuCallbacks(Widget pulldown);
/* A pulldown of that name under parent, with the callbacks above. */
Widget GX_CreatePulldown(Widget parent, const char *name);
void GX_CloseMenus(void);

/* The configuration string of key, or the default; a new string. */
char *GX_ConfigText(const char *key, const char *def);

#endif // GUI_MENUS_H
