/*
 * ConfigEditor.cpp --
 *
 *    The configuration editor's dialog: the outline container the panels
 *    fill, the detail area their forms are mapped in, the OK, Save,
 *    Cancel and Help buttons, the apply and revert broadcasts, the
 *    modified flag and the save questions the main window asks.
 */
#include "gui/GuiX.h"
#include "gui/editor/ConfigEditor.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/Form.h>
#include <Xm/MessageB.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>

#include "core/GuiServices.h"
#include "gui/ConfigFile.h"
#include "gui/Controls.h"
#include "gui/EditorOps.h"
#include "gui/Help.h"
#include "gui/DialogUtil.h"
#include "gui/GuiStart.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Keeps one editor for the whole program, built on first use and afterwards only shown and hidden.
// Panels register apply and revert functions, which hang as callbacks on two toggles that are
// never shown; switching a toggle runs its whole list. Edits first set dirty, closing with apply
// turns that into modified and tells the main window, and a successful save or a discard clears
// it. The main window reaches all this through a table of operations that is installed while the
// editor exists.
ConfigEditor *theEditor;
// The panel and entry whose detail was shown last, so that ConfigEditor_Show can bring it back
// when the dialog opens again.
ConfigPanel *lastShownPanel;
int lastShownPosition;

// Sizes of the text buffers below; snprintf cuts off a path that does not fit.
const size_t kTitleMax = 1000;
const size_t kQuestionMax = 1000;
const size_t kConfirmMax = 500;

/* The outline's expand and collapse marks: a framed white square with a
 * black plus or minus. */
const int kMarkSize = 9;

struct EditorButton {
   const char *name;
   const char *label;
   XtCallbackProc activate;
};


// The caller owns the pixmap. It has the screen's default depth, and all its pixels are painted
// because a new pixmap's contents are undefined.
Pixmap
EditorMarkPixmap(Widget w, bool plus)
{
   Display *dpy = XtDisplay(w);
   Window root = RootWindowOfScreen(XtScreen(w));
   int depth = DefaultDepthOfScreen(XtScreen(w));
   Pixmap pm = XCreatePixmap(dpy, root, kMarkSize, kMarkSize, (unsigned)depth);
   GC gc = XCreateGC(dpy, pm, 0, nullptr);
   unsigned long black = BlackPixelOfScreen(XtScreen(w));
   unsigned long white = WhitePixelOfScreen(XtScreen(w));

   XSetForeground(dpy, gc, black);
   XFillRectangle(dpy, pm, gc, 0, 0, kMarkSize, kMarkSize);
   XSetForeground(dpy, gc, white);
   // A square two pixels smaller, set in by one, leaves a one-pixel black frame: 7 by 7 inside 9
   // by 9. The strokes then run from 2 to 6 through the middle line, 4.
   XFillRectangle(dpy, pm, gc, 1, 1, kMarkSize - 2, kMarkSize - 2);
   XSetForeground(dpy, gc, black);
   XDrawLine(dpy, pm, gc, 2, 4, 6, 4);
   if (plus) {
      XDrawLine(dpy, pm, gc, 4, 2, 4, 6);
   }
   XFreeGC(dpy, gc);
   return pm;
}


/* Off without notification, then on with it: every callback runs once,
 * in the order it was added. */
void
EditorBroadcast(Widget toggle)
{
   // The last broadcast left the toggle on, so it is switched off first; the second call is then a
   // real change and notifies.
   XmToggleButtonGadgetSetState(toggle, False, False);
   XmToggleButtonGadgetSetState(toggle, True, True);
}


void
EditorToggleCallback(Widget, XtPointer data, XtPointer)
{
   // data is a heap pair {function, argument}, kept for the whole run.
   void **pair = static_cast<void **>(data);
   reinterpret_cast<ConfigPanelCallback>(pair[0])(pair[1]);
}


void
EditorAddToggleCallback(Widget toggle, ConfigPanelCallback function, void *data)
{
   void **pair = static_cast<void **>(calloc(2, sizeof(void *)));
   if (pair == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(577)", __LINE__);
   }
   // Xt hands a callback a single pointer, so the function and its argument travel together in one
   // allocated pair.
   pair[0] = reinterpret_cast<void *>(function);
   pair[1] = data;
   XtAddCallback(toggle, XmNvalueChangedCallback, EditorToggleCallback, pair);
}


void
EditorSelection(Widget, XtPointer data, XtPointer callData)
{
   ConfigEditor *editor = static_cast<ConfigEditor *>(data);
   XmContainerSelectCallbackStruct *cb = static_cast<XmContainerSelectCallbackStruct *>(callData);

   // Only a single selected entry can have a detail form; with none the detail area is emptied
   // below.
   if (cb->selected_item_count == 1) {
      Widget item = cb->selected_items[0];
      XtPointer userData = nullptr;
      int position = 0;
      XtVaGetValues(item, XmNuserData, &userData, XmNpositionIndex, &position, nullptr);
      ConfigPanel *panel = static_cast<ConfigPanel *>(userData);
      // The panel is stored in the outline entry's user data. An entry without a panel, or whose
      // panel has no detail function, leaves the detail area empty.
      if (panel != nullptr && panel->showDetail != nullptr) {
         // Noted before showDetail runs, for the next time the dialog opens.
         lastShownPanel = panel;
         lastShownPosition = position;
         panel->selectedEntry = item;
         panel->showDetail(editor, panel, position);
         return;
      }
      // An entry without a detail was chosen, so reopening must not bring back the earlier one.
      lastShownPanel = nullptr;
   }
   ConfigEditor_ShowDetail(editor, nullptr);
}


/* A value typed into an editable combo box reaches its owner only when
 * the user confirms it; OK counts as confirming. */
void
EditorCommitComboText(ConfigEditor *editor)
{
   Widget focus = XmGetFocusWidget(editor->dialog);
   // Only the text field inside a combo box needs this; with the focus anywhere else there is
   // nothing to commit.
   if (focus == nullptr || !XmIsTextField(focus) || !XmIsComboBox(XtParent(focus))) {
      return;
   }
   Widget combo = XtParent(focus);
   char *text = XmTextFieldGetString(focus);
   int position = 0;
   XtVaGetValues(combo, XmNselectedPosition, &position, nullptr);
   // The selection callback is called by hand with a structure built here. It is zeroed first, so
   // the fields not filled in, such as the event, are null or zero for the handlers.
   XmComboBoxCallbackStruct cb;
   memset(&cb, 0, sizeof cb);
   cb.item_or_text = XmStringCreateLocalized(text);
   // This is the list entry selected before, which need not match the typed text.
   cb.item_position = position;
   XtCallCallbacks(combo, XmNselectionCallback, &cb);
   // The string lives only for the duration of the callbacks; a handler that wants to keep it
   // needs its own copy.
   XmStringFree(cb.item_or_text);
   XtFree(text);
}


void
EditorOk(Widget, XtPointer data, XtPointer)
{
   ConfigEditor_ApplyAndClose(static_cast<ConfigEditor *>(data));
}


void
EditorSave(Widget, XtPointer data, XtPointer)
{
   ConfigEditor *editor = static_cast<ConfigEditor *>(data);
   // A private copy of the path, freed below; null means the configuration has no file yet and the
   // user must choose one.
   char *path = GX_GetConfigPath();

   // When the apply is refused the dialog stays open and nothing is saved.
   if (ConfigEditor_ApplyAndClose(editor)) {
      if (path != nullptr) {
         ConfigEditor_SaveChecked(editor);
      } else {
         ConfigEditor_SaveAs(editor);
      }
   }
   free(path);
   GX_UpdateControls();
}


void
EditorCancel(Widget, XtPointer data, XtPointer)
{
   // Reverting comes first, so that the apply that closes the dialog starts from the reverted
   // panels and a cleared dirty flag.
   ConfigEditor_Revert();
   ConfigEditor_ApplyAndClose(static_cast<ConfigEditor *>(data));
   GX_UpdateControls();
}


void
EditorHelp(Widget, XtPointer data, XtPointer)
{
   ConfigEditor *editor = static_cast<ConfigEditor *>(data);
   // Help follows the detail form in view and falls back to the dialog as a whole.
   GX_HelpFor(editor->shownDetail != nullptr ? editor->shownDetail : editor->dialog);
}


void
EditorWindowClose(Widget, XtPointer data, XtPointer)
{
   // Closing the window from its frame counts as OK, not as Cancel, and can be refused in the same
   // way.
   ConfigEditor_ApplyAndClose(static_cast<ConfigEditor *>(data));
}


void
EditorBuildButtons(ConfigEditor *editor, Widget form)
{
   const EditorButton buttons[] = {
      {"close", "OK", EditorOk},
      {"save", "  Save  ", EditorSave},
      {"revert", "  Cancel  ", EditorCancel},
      {"help", "  Help  ", EditorHelp},
   };
   Widget rc = XtVaCreateManagedWidget(
      "rc2", xmRowColumnWidgetClass, form, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
      XmATTACH_FORM, XmNorientation, XmHORIZONTAL, XmNentryAlignment, XmALIGNMENT_CENTER,
      XmNpacking, XmPACK_COLUMN, XmNspacing, 10, nullptr);
   for (const EditorButton &b : buttons) {
      Widget w = GX_CreatePushButton(b.label, b.name, rc, b.activate, editor);
      // The Save button is kept because its sensitivity follows the dirty and modified flags; it
      // starts off since nothing has changed.
      if (strcmp(b.name, "save") == 0) {
         editor->saveButton = w;
         XtSetSensitive(w, False);
      }
   }
}


void
EditorBuild(ConfigEditor *editor, MainWindow *mw, Widget parentShell)
{
   Arg args[2];
   // Motif must not close the dialog by itself: EditorWindowClose decides, and it leaves the
   // dialog open when the settings are refused.
   XtSetArg(args[0], XmNdeleteResponse, XmDO_NOTHING);
   // While the dialog is up, the windows above it in the hierarchy take no input.
   XtSetArg(args[1], XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL);
   editor->dialog = XmCreateTemplateDialog(parentShell, const_cast<char *>("config"), args, 2);
   GX_RegisterHelp(editor->dialog, "configurationEditor");
   Widget separator = XtNameToWidget(editor->dialog, "Separator");
   if (separator != nullptr) {
      XtUnmanageChild(separator);
   }
   Widget shell = XtParent(editor->dialog);
   XtVaSetValues(shell, XmNtitle, "Configuration Editor", nullptr);
   // The last argument asks only for an existing atom; without one no window manager uses the
   // protocol, and no callback is needed.
   Atom deleteWindow = XmInternAtom(XtDisplay(shell), const_cast<char *>("WM_DELETE_WINDOW"), True);
   if (deleteWindow != None) {
      XmAddWMProtocolCallback(shell, deleteWindow, EditorWindowClose, editor);
   }

   Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, editor->dialog, nullptr);
   // Neither toggle is ever managed. They serve only as callback lists for EditorBroadcast.
   editor->applyToggle = XtVaCreateWidget("applyToggle", xmToggleButtonGadgetClass, form, nullptr);
   editor->cancelToggle =
      XtVaCreateWidget("cancelToggle", xmToggleButtonGadgetClass, form, nullptr);
   EditorBuildButtons(editor, form);
   // The button row must exist before the detail area, whose bottom edge is attached to it.
   Widget rc2 = XtNameToWidget(form, "rc2");
   Widget scroll =
      XtVaCreateManagedWidget("outlineScroll", xmScrolledWindowWidgetClass, form, XmNtopAttachment,
                              XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNbottomAttachment,
                              XmATTACH_FORM, XmNscrollingPolicy, XmAUTOMATIC, XmNscrollBarPlacement,
                              XmBOTTOM_RIGHT, XmNscrollBarDisplayPolicy, XmAS_NEEDED, nullptr);
   Widget outline = XtVaCreateManagedWidget("outline", xmRowColumnWidgetClass, scroll, nullptr);
   Widget detail = XtVaCreateManagedWidget(
      "detail", xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_FORM, XmNrightAttachment,
      XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, scroll, XmNleftOffset, 10,
      XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, rc2, nullptr);
   // Left unmanaged until the panels have been created, so the outline is laid out once instead of
   // for each new entry.
   Widget container = XtVaCreateWidget("container", xmContainerWidgetClass, outline, XmNlayoutType,
                                       XmDETAIL, XmNentryViewType, XmSMALL_ICON, XmNselectionPolicy,
                                       XmBROWSE_SELECT, nullptr);
   XtVaSetValues(container, XmNcollapsedStatePixmap, EditorMarkPixmap(container, true),
                 XmNexpandedStatePixmap, EditorMarkPixmap(container, false), nullptr);
   XtAddCallback(container, XmNselectionCallback, EditorSelection, editor);
   editor->container = container;

   ConfigPanelSet *set = static_cast<ConfigPanelSet *>(calloc(1, sizeof *set));
   if (set == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(577)", __LINE__);
   }
   // Set before the panels are created, so the set can be reached through the editor while its
   // members are still being filled in.
   editor->devicePanels = set;
   Widget d = editor->dialog;
   set->drives = DrivesPanel_Create(mw, editor, container, nullptr, detail, d);
   set->floppy = FloppyPanel_Create(mw, editor, container, nullptr, detail, d);
   set->ethernet = EthernetPanel_Create(mw, editor, container, nullptr, detail, d);
   set->serial = SerialPanel_Create(mw, editor, container, nullptr, detail, d);
   set->parallel = ParallelPanel_Create(mw, editor, container, nullptr, detail, d);
   set->mouse = MousePanel_Create(mw, editor, container, nullptr, detail, d);
   set->sound = SoundPanel_Create(mw, editor, container, nullptr, detail, d);
   editor->miscPanel = MiscPanel_Create(mw, editor, container, nullptr, detail, d);
   XtManageChild(container);
}


void
EditorSetSaveSensitive(bool sensitive)
{
   if (theEditor != nullptr && theEditor->saveButton != nullptr) {
      // Safe to call at any time during the build only in the sense that a button not made yet is
      // skipped.
      XtSetSensitive(theEditor->saveButton, sensitive ? True : False);
   }
}


/* The main window's side of the modified flag: it publishes the state
 * itself and only tells the editor. */
void
EditorNoteModified(bool flag)
{
   if (theEditor != nullptr) {
      // Does not call GX_SetConfigModified, so the main window and the editor cannot keep
      // notifying each other.
      theEditor->modified = flag ? 1 : 0;
      EditorSetSaveSensitive(flag);
   }
}


void
EditorOpsShow(void)
{
   // Builds the editor if there is none yet.
   ConfigEditor *editor = ConfigEditor_Get();
   if (editor != nullptr) {
      ConfigEditor_Show(editor);
   }
}


bool
EditorOpsConfirmSave(void)
{
   // Does not build an editor just to ask: with none there are no changes, and
   // ConfigEditor_ConfirmSave answers true.
   return ConfigEditor_ConfirmSave(theEditor);
}


// The entries are matched by position, so their order must follow the fields of ConfigEditorOps.
const ConfigEditorOps kEditorOps = {
   EditorOpsShow,      EditorOpsConfirmSave,  ConfigEditor_IsModified,
   EditorNoteModified, ConfigEditor_MenuSave, ConfigEditor_MenuSaveAs,
};

} // namespace


ConfigEditor *
ConfigEditor_Create(MainWindow *mw, Widget parentShell)
{
   ConfigEditor *editor = static_cast<ConfigEditor *>(calloc(1, sizeof *editor));
   if (editor == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(577)", __LINE__);
   }
   // Set before the build, so that code run by the panels' creation finds this editor through
   // ConfigEditor_Get instead of starting a second one.
   theEditor = editor;
   EditorBuild(editor, mw, parentShell);
   // Installed last, when the operations have a complete editor to work on.
   GX_SetConfigEditorOps(&kEditorOps);
   return editor;
}


ConfigEditor *
ConfigEditor_Get(void)
{
   // Before the main window exists there is no parent shell, and the result is null.
   if (theEditor == nullptr && GX_MW != nullptr) {
      ConfigEditor_Create(GX_MW, GX_MW->topShell);
   }
   return theEditor;
}


void
ConfigEditor_Destroy(ConfigEditor *editor)
{
   if (editor == nullptr || editor->destroyed) {
      return;
   }
   // Guards against a second call from the teardown itself; it does not outlive the structure,
   // which is freed at the end.
   editor->destroyed = 1;
   // The panels are destroyed while the dialog still exists, since its destruction takes all the
   // widgets below it along.
   MiscPanel_Destroy(editor->miscPanel);
   ConfigPanelSet *set = editor->devicePanels;
   DrivesPanel_Destroy(set->drives);
   PortPanel_Destroy(set->floppy);
   PortPanel_Destroy(set->ethernet);
   PortPanel_Destroy(set->serial);
   PortPanel_Destroy(set->parallel);
   SoundPanel_Destroy(set->sound);
   MousePanel_Destroy(set->mouse);
   free(set);
   XtDestroyWidget(editor->dialog);
   if (theEditor == editor) {
      // The main window must lose the table before the editor it works on is freed, and the
      // remembered panel is gone as well.
      GX_SetConfigEditorOps(nullptr);
      theEditor = nullptr;
      lastShownPanel = nullptr;
   }
   free(editor);
}


void
ConfigEditor_Show(ConfigEditor *editor)
{
   char *path = GX_GetConfigPath();
   char title[kTitleMax];

   // This only warns; the values in memory stay, and the question what to do comes with
   // ConfigEditor_SaveChecked.
   if (path != nullptr && GX_ConfigChangedOnDisk()) {
      Msg_Post(MSG_WARNING, "msg.gx_config.modified",
               "The configuration file \"%s\"\nwas modified by another program.\n", path);
   }
   snprintf(title, sizeof title, "Ostrel: %s", path != nullptr ? path : "new file");
   XtVaSetValues(XtParent(editor->dialog), XmNtitle, title, nullptr);
   free(path);
   // dirty covers one showing of the dialog, while modified lasts from one showing to the next
   // until a save or a discard.
   editor->dirty = 0;
   // Changes applied earlier but not saved make Save available from the start.
   EditorSetSaveSensitive(editor->modified);
   XtManageChild(editor->dialog);
   // Brings back the detail of the entry selected when the dialog was last in use.
   if (lastShownPanel != nullptr && lastShownPanel->showDetail != nullptr) {
      lastShownPanel->showDetail(editor, lastShownPanel, lastShownPosition);
   }
}


void
ConfigEditor_ShowDetail(ConfigEditor *editor, Widget form)
{
   if (form == editor->shownDetail) {
      return;
   }
   if (editor->shownDetail != nullptr) {
      // Forms are unmapped rather than unmanaged, so they keep their place in the layout and
      // switching does not resize the dialog. A null form just empties the area.
      XtSetMappedWhenManaged(editor->shownDetail, False);
   }
   if (form != nullptr) {
      XtSetMappedWhenManaged(form, True);
   }
   editor->shownDetail = form;
}


void
ConfigEditor_AddApplyCallback(ConfigEditor *editor, ConfigPanelCallback function, void *data)
{
   EditorAddToggleCallback(editor->applyToggle, function, data);
}


void
ConfigEditor_AddRevertCallback(ConfigEditor *editor, ConfigPanelCallback function, void *data)
{
   EditorAddToggleCallback(editor->cancelToggle, function, data);
}


void
ConfigEditor_SetDirty(void)
{
   if (theEditor != nullptr) {
      // Marks an edit not applied yet. The main window hears of it only when
      // ConfigEditor_ApplyAndClose turns it into modified.
      theEditor->dirty = 1;
      EditorSetSaveSensitive(true);
   }
}


void
ConfigEditor_SetModified(bool flag)
{
   // Publishing only real changes keeps the title and controls from being refreshed for nothing.
   // The flag is stored as an int, hence the cast.
   if (theEditor == nullptr || (bool)theEditor->modified == flag) {
      return;
   }
   // The editor's own flag goes first, so that a call coming back from the main window already
   // finds the new state.
   EditorNoteModified(flag);
   GX_SetConfigModified(flag); // the state slot, the title and the controls
}


void
ConfigEditor_ClearModified(void)
{
   ConfigEditor_SetModified(false);
}


bool
ConfigEditor_IsModified(void)
{
   return theEditor != nullptr && theEditor->modified;
}


void
ConfigEditor_Revert(void)
{
   if (theEditor == nullptr) {
      return;
   }
   if (theEditor->cancelToggle != nullptr) {
      EditorBroadcast(theEditor->cancelToggle);
   }
   // Cleared after the broadcast, so that a revert function that sets dirty while refilling its
   // widgets leaves no mark. modified is not touched; callers that discard changes clear it
   // themselves.
   theEditor->dirty = 0;
   GX_UpdateControls();
}


bool
ConfigEditor_ApplyAndClose(ConfigEditor *editor)
{
   // Checked before anything is committed or written: a refusal leaves the dialog open with the
   // user's entries as they were.
   if (!DrivesPanel_SlavesHaveMasters()) {
      Msg_Post(MSG_ERROR, "msg.config.ideslave",
               "At least one IDE slave (P-S or S-S) is present without\n"
               "its corresponding master (P-M and S-M respectively).\n"
               "This is not a valid configuration.  Please change it\n"
               "so that there are no IDE slaves without a master.\n");
      return false;
   }
   // The text typed last into a combo box is committed before the panels
   // write their values, so that it is written with them.
   EditorCommitComboText(editor);
   // Tested after the combo text is committed, since that may itself set dirty. A configuration
   // already modified has been published before.
   if (editor->dirty && !editor->modified) {
      editor->modified = 1;
      GX_SetConfigModified(true);
   }
   // The panels write their values here, while the dialog is still up.
   EditorBroadcast(editor->applyToggle);
   XtUnmanageChild(editor->dialog);
   GX_UpdateControls();
   return true;
}


// Saves to the current file, first asking if another program has changed it. True means the caller
// may go on, which includes reloading the file instead; false means a cancel or a failed save.
bool
ConfigEditor_SaveChecked(ConfigEditor *editor)
{
   char *path = GX_GetConfigPath();
   if (path == nullptr) {
      return ConfigEditor_SaveAs(editor);
   }
   if (GX_ConfigChangedOnDisk()) {
      static const MsgButtonList buttons[] = {
         {"SaveMsg", "Save Anyway"},
         {"RevertMsg", "Reload File"},
         {"CancelMsg", "Cancel"},
         {nullptr, nullptr},
      };
      char text[kQuestionMax];
      snprintf(text, sizeof text,
               "The configuration file \"%s\" was modified by another program.  Action?", path);
      // The answer is the button's index: 0 saves over the other program's changes, 1 reloads, and
      // anything else gives up.
      int answer = GX_QuestionDialog(buttons, text, editor->dialog);
      if (answer == 1) {
         // The file is opened before the revert, so the panels' revert functions run with the
         // configuration just read.
         GX_OpenConfig(path);
         ConfigEditor_Revert();
         ConfigEditor_ClearModified();
         free(path);
         return true;
      }
      if (answer != 0) {
         free(path);
         return false;
      }
   }
   // A failed save has been reported; modified stays set.
   bool saved = GX_SaveConfigAs(path);
   free(path);
   if (saved) {
      ConfigEditor_ClearModified();
   }
   return saved;
}


bool
ConfigEditor_SaveAs(ConfigEditor *editor)
{
   char *current = GX_GetConfigPath();
   char *path = GX_FileSelection(Config_GetString("Save As...", "SaveAs...Msg"), editor->dialog,
                                 GX_FILE_REGULAR, current);
   free(current);
   if (path == nullptr) {
      return true;
   }
   struct stat st;
   // stat succeeding means that something of that name exists, so the user is asked before it is
   // replaced.
   if (stat(path, &st) == 0) {
      static const MsgButtonList buttons[] = {
         {"SaveMsg", "Replace"},
         {"CancelMsg", "Cancel"},
         {nullptr, nullptr},
      };
      char text[kQuestionMax];
      snprintf(text, sizeof text, "Replace existing file \"%s\"?", path);
      // Only the first button, Replace, goes on; any other answer leaves the file and the modified
      // flag alone.
      if (GX_QuestionDialog(buttons, text, editor->dialog) != 0) {
         free(path);
         return false;
      }
   }
   bool saved = GX_SaveConfigAs(path);
   // After a failed save the changes still count as unsaved.
   if (saved) {
      ConfigEditor_ClearModified();
   }
   free(path);
   return saved;
}


bool
ConfigEditor_MenuSave(void)
{
   // The menu entry is meant to be off without changes, so coming here without them is only
   // logged.
   if (theEditor != nullptr && theEditor->modified) {
      return ConfigEditor_SaveChecked(theEditor);
   }
   Warning("It should not be possible to save the config file.\n");
   return true;
}


bool
ConfigEditor_MenuSaveAs(void)
{
   // With no editor there is nothing to save, which counts as success.
   return theEditor == nullptr || ConfigEditor_SaveAs(theEditor);
}


namespace {

// Asks what to do with unsaved changes and carries it out. Returns whether the caller may go on:
// Cancel gives false, Discard gives true, and the two save answers pass on the result of the save.
int
EditorAskSave(ConfigEditor *editor, bool withCancel)
{
   static const MsgButtonList buttons[] = {
      {"SaveMsg", "Save"},     {"SaveAsMsg", "Save As..."}, {"DiscardMsg", "Discard"},
      {"CancelMsg", "Cancel"}, {nullptr, nullptr},
   };
   static const MsgButtonList noCancel[] = {
      {"SaveMsg", "Save"},
      {"SaveAsMsg", "Save As..."},
      {"DiscardMsg", "Discard"},
      {nullptr, nullptr},
   };
   char *path = GX_GetConfigPath();
   char text[kConfirmMax];

   if (path != nullptr) {
      const char *fmt =
         Config_GetString("Do you wish to save your changes to `%s'?", "saveConfirmMsg");
      // The text can be replaced through the configuration, and snprintf would read a wrong
      // argument if its conversions differed from a single %s; in that case the built-in text is
      // used.
      if (!Msg_FormatsMatch("%s", fmt)) {
         fmt = "Do you wish to save your changes to `%s'?";
      }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      snprintf(text, sizeof text, fmt, path);
#pragma GCC diagnostic pop
   } else {
      snprintf(text, sizeof text, "%s",
               Config_GetString("Do you wish to save your changes?", "saveConfirmMsgNoFile"));
   }
   // The two lists differ only in the last button, so answers 0 to 2 mean the same in both and 3
   // comes only from the one with Cancel.
   int answer = GX_QuestionDialog(withCancel ? buttons : noCancel, text, editor->dialog);
   bool result = true;
   switch (answer) {
   case 0:
      // A configuration that never had a file can only be saved under a new name.
      result = path != nullptr ? ConfigEditor_SaveChecked(editor) : ConfigEditor_SaveAs(editor);
      break;
   case 1:
      result = ConfigEditor_SaveAs(editor);
      break;
   case 2:
      // The panels go back first; then the modified flag is dropped, which also updates the main
      // window.
      ConfigEditor_Revert();
      ConfigEditor_ClearModified();
      break;
   case 3:
      result = false;
      break;
   default:
      break;
   }
   free(path);
   return result;
}

} // namespace


bool
ConfigEditor_ConfirmSave(ConfigEditor *editor)
{
   // Nothing unsaved, so no question is asked.
   if (editor == nullptr || !editor->modified) {
      return true;
   }
   return EditorAskSave(editor, true);
}


void
ConfigEditor_ConfirmSaveNoCancel(ConfigEditor *editor)
{
   if (editor != nullptr && editor->modified) {
      // The result is not used, because this caller goes on whatever the answer.
      EditorAskSave(editor, false);
   }
}


Widget
ConfigEditor_GetDialog(ConfigEditor *editor)
{
   return editor != nullptr ? editor->dialog : nullptr;
}
