/*
 * Commands.h --
 *
 *    The commands behind the main window's menus and toolbar.  Each
 *    callback takes the main window as its data; the plain forms are
 *    for the other parts of the user interface that run a command.
 */
#ifndef GUI_COMMANDS_H
#define GUI_COMMANDS_H

#include "gui/GuiX.h"

void GX_PowerOn(void);
void GX_PowerOff(void);
void GX_Suspend(void);
void GX_Resume(void);
void GX_RunWizard(void);
void GX_NewConfig(void);
void GX_OpenConfigCommand(void);
void GX_OpenHomePage(void);

/* The floppy panel's refresh after a tools installation or cancel. */
void GX_SetToolsInstallCallback(void (*fn)(void *data), void *data);

/* Menu entries and toolbar buttons. */
void GX_PowerToggleCB(Widget w, XtPointer data, XtPointer call);
void GX_ResetCB(Widget w, XtPointer data, XtPointer call);
void GX_SuspendResumeCB(Widget w, XtPointer data, XtPointer call);
void GX_NewCB(Widget w, XtPointer data, XtPointer call);
void GX_WizardCB(Widget w, XtPointer data, XtPointer call);
void GX_OpenCB(Widget w, XtPointer data, XtPointer call);
void GX_SaveCB(Widget w, XtPointer data, XtPointer call);
void GX_SaveAsCB(Widget w, XtPointer data, XtPointer call);
void GX_CheckpointAsCB(Widget w, XtPointer data, XtPointer call);
void GX_ExitCB(Widget w, XtPointer data, XtPointer call);
void GX_FullScreenCB(Widget w, XtPointer data, XtPointer call);
void GX_CtrlAltDelCB(Widget w, XtPointer data, XtPointer call);
void GX_GrabCB(Widget w, XtPointer data, XtPointer call);
void GX_ToolsCB(Widget w, XtPointer data, XtPointer call);
void GX_ConfigEditorCB(Widget w, XtPointer data, XtPointer call);
void GX_ShowAllHintsCB(Widget w, XtPointer data, XtPointer call);
void GX_MemoryCB(Widget w, XtPointer data, XtPointer call);
void GX_FitCB(Widget w, XtPointer data, XtPointer call);
void GX_HelpCB(Widget w, XtPointer data, XtPointer call);
void GX_InfoCB(Widget w, XtPointer data, XtPointer call);
void GX_SupportCB(Widget w, XtPointer data, XtPointer call);
void GX_AboutCB(Widget w, XtPointer data, XtPointer call);
void GX_GrabKeyCB(Widget w, XtPointer data, XtPointer call);
void GX_GrabMouseCB(Widget w, XtPointer data, XtPointer call);
void GX_AutofitCB(Widget w, XtPointer data, XtPointer call);
void GX_ToolbarToggleCB(Widget w, XtPointer data, XtPointer call);
void GX_StatusBarToggleCB(Widget w, XtPointer data, XtPointer call);
void GX_IconsToggleCB(Widget w, XtPointer data, XtPointer call);

/* Splits a checkpoint path into directory and name without extension;
 * no '/' gives the current directory ".". */
void GX_SplitCheckpointPath(const char *path, char *dir, size_t dirSize, char *name,
                            size_t nameSize);

#endif // GUI_COMMANDS_H
