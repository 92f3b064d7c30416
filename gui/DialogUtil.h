/*
 * DialogUtil.h --
 *
 *    Building blocks of the user interface's dialogs: modal file
 *    selection and file-name prompt, browse buttons, the question dialog
 *    with a free list of answers, tooltips, two-faced toolbar buttons,
 *    widget shortcuts for the editor's panels, and the shell pipe.
 *    Every modal call returns once the user answered; X events are
 *    served meanwhile.
 */
#ifndef GUI_DIALOGUTIL_H
#define GUI_DIALOGUTIL_H

#include "gui/GuiX.h"

#include <cstdint>


#include "lib/msg/Msg.h"

/* Motif's fileTypeMask values. */
enum { GX_FILE_DIRECTORIES = 1, GX_FILE_REGULAR = 2, GX_FILE_ANY = 3 };

/* The chosen path (malloc'ed, caller frees) or null. */
char *GX_FileSelection(const char *title, Widget parent, uint8_t typeMask, const char *preset);
/* True when OK was pressed; the text is then in buffer, cut to size - 1. */
bool GX_FileNamePrompt(const char *labelText, size_t size, char *buffer);
void GX_AddBrowseCallback(Widget widget, const char *listName, const char *title, Widget parent,
                          void (*function)(void *data, const char *path), void *data,
                          uint8_t typeMask);
void GX_ComboSelectItem(Widget combo, const char *text);
/* The index of the chosen pair, -1 when none. */
int GX_QuestionDialog(const MsgButtonList *buttons, const char *text, Widget parent);

/* "Ostrel <kind> (<configuration name>)", or without the parentheses
 * when no configuration is open; at most size - 1 bytes. */
void GX_DialogTitle(const char *kind, char *title, size_t size);
/* Adds and removes the callback that sets *flag when the dialog is unmapped. */
void GX_AddUnmapWait(Widget dialog, volatile uint8_t *flag);
void GX_RemoveUnmapWait(Widget dialog, volatile uint8_t *flag);
/* Manages the dialog and serves the interface until it is unmapped. */
void GX_RunModal(Widget dialog);

struct Tooltip;
Tooltip *GX_TooltipCreate(Widget shell, Widget widget, const char *text);
void GX_TooltipDestroy(Tooltip *tooltip);
void GX_TooltipSetText(Tooltip *tooltip, const char *text);
void GX_TooltipHide(Tooltip *tooltip);

struct ToolbarButton;
ToolbarButton *GX_ToolbarButtonCreate(Widget parent, Widget shell, const char *label0,
                                      const char *tip0, const char *label1, const char *tip1,
                                      char **pixmap0, char **armPixmap0, char **insensitivePixmap0,
                                      char **pixmap1, char **armPixmap1, char **insensitivePixmap1,
                                      XtCallbackProc activate, XtPointer data);
void GX_ToolbarButtonToggleFace(ToolbarButton *button);
void GX_ToolbarButtonToggleIcons(ToolbarButton *button);
void GX_ToolbarButtonSetTexts(ToolbarButton *button, const char *label0, const char *tip0,
                              const char *label1, const char *tip1);
int GX_ToolbarButtonGetFace(const ToolbarButton *button);
Widget GX_ToolbarButtonGetWidget(const ToolbarButton *button);
void GX_ToolbarButtonSetSensitive(ToolbarButton *button, bool sensitive);

/* A managed widget of the class showing label; activate is added when given. */
Widget GX_CreateLabelled(const char *name, WidgetClass widgetClass, Widget parent,
                         const char *label, XtCallbackProc activate, XtPointer data);
void GX_SetLabel(Widget w, const char *text); // its labelString
Widget GX_CreateInFrame(const char *name, WidgetClass widgetClass, Widget parent,
                        const char *frameName);
Widget GX_CreatePushButton(const char *label, const char *name, Widget parent,
                           XtCallbackProc activate, XtPointer data);
Widget GX_CreateFormButton(const char *label, const char *name, Widget parent, const char *formName,
                           XtCallbackProc activate, XtPointer data);
Widget GX_CreateFormLabel(const char *text, const char *name, Widget parent, const char *formName);
/* The two compound strings of a device entry in the editor's outline;
 * the caller frees both. */
void GX_DeviceEntryLabel(bool present, const char *typeLabel, const char *typeKey, const char *name,
                         XmString *outLabel, XmString *outDetail);
/* The entry's text as GX_DeviceEntryLabel shows it (malloc'ed). */
char *GX_DeviceEntryText(bool present, const char *typeLabel, const char *typeKey,
                         const char *name);
int GX_StrCmpNull(const char *a, const char *b);
/* Read end of a pipe with the command's standard output and error, or -1. */
int GX_ShellPipe(const char *command, const char *mode);

#endif // GUI_DIALOGUTIL_H
