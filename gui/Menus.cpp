/*
 * Menus.cpp --
 *
 *    The main window's menu bar and toolbar, built from tables, and
 *    GX_UpdateControls, which keeps their sensitivity, labels and faces
 *    in step with the machine.  While a pulldown is up the display front
 *    end gives keyboard and mouse back to the host.
 */
#include "gui/GuiX.h"
#include "gui/Menus.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/ToggleB.h>

#include "core/GuiServices.h"
#include "core/MksServices.h"
#include "core/Tools.h"
#include "gui/Commands.h"
#include "gui/Controls.h"
#include "gui/DialogUtil.h"
#include "gui/EditorOps.h"
#include "gui/MainWindow.h"
#include "gui/RecentMenu.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

// Builds the menu bar from constant tables and the toolbar from a row of calls, then brings both
// into line with the machine on request. MenusAddEntry keeps the widgets needed later in GX_Menus.
// An update runs one way: inputs are gathered, GX_ComputeControls turns them into states, and the
// states go out to labels, faces and sensitivity. GX_MW must be set before building, since
// callbacks take it as client data. Open pulldowns are tracked apart, in postedMenu and
// releasedMenus.
MenuWidgets GX_Menus;

namespace {

enum EntryKind { ENTRY_PUSH, ENTRY_TOGGLE, ENTRY_CASCADE, ENTRY_SEPARATOR };

enum : uint32_t { NO_MASK = 0 };

// One line of a pulldown. An entry with a mask follows the machine through
// GX_ApplySensitivityRows; one without keeps its creation state unless GX_UpdateControls or other
// code sets it through its stored widget.
struct MenuEntry {
   const char *label;
   // The widget's resource name, and for toggles also the key MenusToggleInitial looks up, so
   // renaming a toggle here means changing it there too.
   const char *name;
   EntryKind kind;
   XtCallbackProc action;
   uint32_t mask;    // a sensitivity row when not NO_MASK
   bool insensitive; // at creation
   Widget *store;    // where the widget is kept, or null
};

struct MenuSpec {
   const char *name;
   char mnemonic; // 0: none
   const MenuEntry *entries;
   int count;
};

const MenuEntry kFileEntries[] = {
   {"New...", "New", ENTRY_PUSH, GX_NewCB, MACHINE_MASK_POWERED_OFF, false, nullptr},
   {"Wizard...", "Wizard", ENTRY_PUSH, GX_WizardCB, MACHINE_MASK_POWERED_OFF, false, nullptr},
   {"Open...", "Open", ENTRY_PUSH, GX_OpenCB, MACHINE_MASK_POWERED_OFF, false, nullptr},
   {nullptr, "sep", ENTRY_SEPARATOR, nullptr, NO_MASK, false, nullptr},
   {"Open Recent", "recent", ENTRY_CASCADE, nullptr, NO_MASK, false, &GX_Menus.recentCascade},
   {"Instant Restore", "suspended", ENTRY_CASCADE, nullptr, NO_MASK, true,
    &GX_Menus.suspendedCascade},
   {nullptr, "sep", ENTRY_SEPARATOR, nullptr, NO_MASK, false, nullptr},
   {"Save", "Save", ENTRY_PUSH, GX_SaveCB, NO_MASK, true, &GX_Menus.save},
   {"Save As...", "Save As", ENTRY_PUSH, GX_SaveAsCB, NO_MASK, true, &GX_Menus.saveAs},
   {"Checkpoint As...", "Checkpoint As", ENTRY_PUSH, GX_CheckpointAsCB, NO_MASK, true,
    &GX_Menus.checkpointAs},
   {nullptr, "sep", ENTRY_SEPARATOR, nullptr, NO_MASK, false, nullptr},
   {"Exit", "Exit", ENTRY_PUSH, GX_ExitCB, NO_MASK, false, nullptr},
};

// Suspend and resume are two entries sharing one callback, with separate sensitivity. Power On is
// one entry that GX_UpdateControls relabels, so its widget name stays the same.
const MenuEntry kPowerEntries[] = {
   {"Power On", "Power On", ENTRY_PUSH, GX_PowerToggleCB, NO_MASK, true, &GX_Menus.powerEntry},
   {"Power Reset", "Power Reset", ENTRY_PUSH, GX_ResetCB, MACHINE_MASK_ON, true,
    &GX_Menus.resetEntry},
   {nullptr, "sep", ENTRY_SEPARATOR, nullptr, NO_MASK, false, nullptr},
   {"Suspend VM", "Suspend VM", ENTRY_PUSH, GX_SuspendResumeCB, NO_MASK, true,
    &GX_Menus.suspendEntry},
   {"Resume VM", "Resume VM", ENTRY_PUSH, GX_SuspendResumeCB, NO_MASK, true, &GX_Menus.resumeEntry},
   {"Send Ctl-Alt-Del", "ctlaltdel", ENTRY_PUSH, GX_CtrlAltDelCB, MACHINE_RUNNING, true, nullptr},
   {"Grab", "grab", ENTRY_PUSH, GX_GrabCB, MACHINE_RUNNING, true, nullptr},
};

const MenuEntry kSettingsEntries[] = {
   {"Configuration Editor", "Configuration Editor", ENTRY_PUSH, GX_ConfigEditorCB, NO_MASK, false,
    nullptr},
   {"Show All Hints", "showall", ENTRY_PUSH, GX_ShowAllHintsCB, NO_MASK, false, nullptr},
   {"Grab On Key Press", "grabkey", ENTRY_TOGGLE, GX_GrabKeyCB, NO_MASK, false, &GX_Menus.grabKey},
   {"Grab On Mouse Click", "grabmouse", ENTRY_TOGGLE, GX_GrabMouseCB, NO_MASK, false,
    &GX_Menus.grabMouse},
   {"Host Reserved Memory...", "Memory", ENTRY_PUSH, GX_MemoryCB, NO_MASK, false, nullptr},
   {"Install Tools Floppy", "Install Tools", ENTRY_PUSH, GX_ToolsCB, MACHINE_RUNNING, true,
    &GX_Menus.toolsEntry},
};

const MenuEntry kDevicesEntries[] = {};

const MenuEntry kViewEntries[] = {
   {"Full Screen", "Full Screen", ENTRY_PUSH, GX_FullScreenCB, NO_MASK, true,
    &GX_Menus.fullScreenEntry},
   {"Fit", "Fit", ENTRY_PUSH, GX_FitCB, MACHINE_RUNNING, true, nullptr},
   {"Autofit", "autofit", ENTRY_TOGGLE, GX_AutofitCB, NO_MASK, false, &GX_Menus.autofit},
   {"Toolbar", "Toolbar", ENTRY_TOGGLE, GX_ToolbarToggleCB, NO_MASK, false, nullptr},
   {"Status Bar", "Status Bar", ENTRY_TOGGLE, GX_StatusBarToggleCB, NO_MASK, false, nullptr},
   {"Icons", "Icons", ENTRY_TOGGLE, GX_IconsToggleCB, NO_MASK, false, nullptr},
};

const MenuEntry kHelpEntries[] = {
   {"Help", "Help", ENTRY_PUSH, GX_HelpCB, NO_MASK, false, nullptr},
   {"Product Information", "Info", ENTRY_PUSH, GX_InfoCB, NO_MASK, false, nullptr},
   {"Technical Support", "Support", ENTRY_PUSH, GX_SupportCB, NO_MASK, false, nullptr},
   {"About Ostrel", "About", ENTRY_PUSH, GX_AboutCB, NO_MASK, false, nullptr},
};

// The menu shell that popped up last, not the pulldown inside it; null once that shell has gone
// down.
Widget postedMenu;
// How many releases made by MenusPopup are still to be undone. A count rather than a flag, because
// a second shell may pop up before the first has gone down.
int releasedMenus;


void
MenusPopup(Widget w, XtPointer, XtPointer)
{
   MKS_Release(true, false);
   releasedMenus++;
   postedMenu = w;
}


// Undoes one release. If shell B pops up before A goes down, the count goes 1, 2, and A's popdown
// brings it back to 1 without clearing postedMenu, which already names B; B's popdown then takes
// it to 0 and clears it.
void
MenusPopdown(Widget w, XtPointer, XtPointer)
{
   if (releasedMenus > 0) {
      releasedMenus--;
      MKS_Release(false, false);
   }
   if (postedMenu == w) {
      postedMenu = nullptr;
   }
}


// Motif calls a cascading callback before the submenu is shown, so the recent lists are refreshed
// before the File menu opens.
void
MenusFileCascading(Widget, XtPointer, XtPointer)
{
   GX_RefreshRecentMenus();
}


/* The toggles show the settings they change. */
bool
MenusToggleInitial(const char *name)
{
   if (strcmp(name, "grabkey") == 0) {
      return Config_GetPrefBool(TRUE, "pref.grabOnKeyPress") != 0;
   }
   if (strcmp(name, "grabmouse") == 0) {
      return Config_GetPrefBool(TRUE, "pref.grabOnMouseClick") != 0;
   }
   if (strcmp(name, "autofit") == 0) {
      return GX_GetAutofit();
   }
   if (strcmp(name, "Toolbar") == 0) {
      return Config_GetPrefBool(TRUE, "pref.toolbar") != 0;
   }
   if (strcmp(name, "Status Bar") == 0) {
      return Config_GetPrefBool(TRUE, "pref.statusBar") != 0;
   }
   // The last case is not tested by name: a toggle added to a table without a branch above would
   // start with the icons setting.
   return Config_GetPrefBool(TRUE, "pref.icons") != 0; // "Icons"
}


Widget
MenusAddEntry(Widget pulldown, const MenuEntry &e)
{
   // Read at build time: a GX_MW set later would not reach callbacks already added.
   XtPointer data = GX_MW;
   Widget w = nullptr;

   switch (e.kind) {
   case ENTRY_SEPARATOR:
      return XtVaCreateManagedWidget(e.name, xmSeparatorGadgetClass, pulldown, nullptr);
   case ENTRY_CASCADE:
      w = XtVaCreateManagedWidget(e.name, xmCascadeButtonWidgetClass, pulldown, nullptr);
      break;
   case ENTRY_PUSH:
      w = XtVaCreateManagedWidget(e.name, xmPushButtonWidgetClass, pulldown, nullptr);
      XtAddCallback(w, XmNactivateCallback, e.action, data);
      break;
   case ENTRY_TOGGLE:
      w = XtVaCreateManagedWidget(e.name, xmToggleButtonWidgetClass, pulldown, XmNset,
                                  MenusToggleInitial(e.name) ? XmSET : XmUNSET, nullptr);
      XtAddCallback(w, XmNvalueChangedCallback, e.action, data);
      break;
   }
   GX_SetLabel(w, e.label);
   if (e.mask != NO_MASK) {
      GX_AddSensitivity(w, e.mask);
   }
   if (e.insensitive) {
      XtSetSensitive(w, False);
   }
   if (e.store != nullptr) {
      *e.store = w;
   }
   return w;
}


Widget
MenusAddMenu(Widget menuBar, const MenuSpec &spec)
{
   Widget cascade =
      XtVaCreateManagedWidget(spec.name, xmCascadeButtonWidgetClass, menuBar, nullptr);
   if (spec.mnemonic != 0) {
      XtVaSetValues(cascade, XmNmnemonic, (KeySym)spec.mnemonic, nullptr);
   }
   if (spec.count == 0) {
      return cascade; // the Devices menu gets its pulldown per power-on
   }
   Widget pulldown = GX_CreatePulldown(menuBar, spec.name);
   XtVaSetValues(cascade, XmNsubMenuId, pulldown, nullptr);
   bool checkpointing = Config_GetBool(FALSE, "gui.enablecheckpointing") != 0;
   for (int i = 0; i < spec.count; i++) {
      const MenuEntry &e = spec.entries[i];
      // The entry is recognised by the address of its slot, not by its text. When skipped,
      // GX_Menus.checkpointAs stays null, which MenusSensitive allows for.
      if (e.store == &GX_Menus.checkpointAs && !checkpointing) {
         continue;
      }
      MenusAddEntry(pulldown, e);
   }
   return cascade;
}


/* 16 by 16 pictures of the toolbar: a plain glyph per button. */
const char *const kPowerPicture[] = {
   "16 16 2 1",        ". c None",         "# c #207020",      "................",
   "......####......", "....##....##....", "...#..........#.", "..#...........#.",
   "..#....##.....#.", ".#.....##......#", ".#.....##......#", ".#.....##......#",
   ".#.....##......#", "..#...........#.", "..#...........#.", "...#.........#..",
   "....##.....##...", "......#####.....", "................",
};

} // namespace


// Returns a fresh copy that the caller must free. Callers here do not test for null: a null from
// the store becomes an empty string, and a failed strdup goes to Panic.
char *
GX_ConfigText(const char *key, const char *def)
{
   const char *text = Config_GetString(def, "%s", key); // the store's own string
   char *copy = strdup(text != nullptr ? text : "");
   if (copy == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(543)", __LINE__);
   }
   return copy;
}


Widget
GX_CreatePulldown(Widget parent, const char *name)
{
   Widget pulldown = XmCreatePulldownMenu(parent, const_cast<char *>(name), nullptr, 0);
   GX_AddMenuCallbacks(pulldown);
   return pulldown;
}


void
GX_AddMenuCallbacks(Widget pulldown)
{
   // XmCreatePulldownMenu puts the pulldown in a menu shell, and the popup and popdown callbacks
   // belong to that shell.
   Widget shell = XtParent(pulldown);
   XtAddCallback(shell, XmNpopupCallback, MenusPopup, pulldown);
   XtAddCallback(shell, XmNpopdownCallback, MenusPopdown, pulldown);
}


// Cancels the posted menu by running the menu's own escape action on it. Nothing is cleared here:
// when the shell goes down, MenusPopdown resets postedMenu and gives back the release.
void
GX_CloseMenus(void)
{
   if (postedMenu == nullptr) {
      return;
   }
   // No real event is at hand, so the action gets a blank button release with the menu's display
   // and window.
   XEvent event = {};
   event.xbutton.type = ButtonRelease;
   event.xbutton.display = XtDisplay(postedMenu);
   event.xbutton.window = XtWindow(postedMenu);
   XtCallActionProc(postedMenu, "MenuGadgetEscape", &event, nullptr, 0);
}


void
GX_BuildMenus(Widget menuBar)
{
   const MenuSpec menus[] = {
      {"File", 'F', kFileEntries, XtNumber(kFileEntries)},
      {"Power", 0, kPowerEntries, XtNumber(kPowerEntries)},
      {"Settings", 0, kSettingsEntries, XtNumber(kSettingsEntries)},
      {"Devices", 0, kDevicesEntries, 0},
      {"View", 0, kViewEntries, XtNumber(kViewEntries)},
      {"Help", 'H', kHelpEntries, XtNumber(kHelpEntries)},
   };
   for (const MenuSpec &m : menus) {
      Widget cascade = MenusAddMenu(menuBar, m);
      if (strcmp(m.name, "File") == 0) {
         GX_Menus.fileCascade = cascade;
         XtAddCallback(cascade, XmNcascadingCallback, MenusFileCascading, nullptr);
      } else if (strcmp(m.name, "Devices") == 0) {
         GX_Menus.devicesCascade = cascade;
         XtSetSensitive(cascade, False);
      } else if (strcmp(m.name, "Help") == 0) {
         XtVaSetValues(menuBar, XmNmenuHelpWidget, cascade, nullptr);
      }
   }
   // recentCascade was filled while the File entries were built, so this must follow the loop.
   XtSetSensitive(GX_Menus.recentCascade, False);
}


// One-face buttons pass null for the second label, tip and three pictures. The labels given here
// are replaced on the first full update, except on the Grab button, which is not passed to
// MenusSetFaces.
void
GX_BuildToolbar(Widget toolbar)
{
   char **pic = const_cast<char **>(kPowerPicture);
   Widget shell = GX_MW->topShell;

   XtVaSetValues(toolbar, XmNentryAlignment, XmALIGNMENT_CENTER, XmNpacking, XmPACK_COLUMN,
                 XmNspacing, 7, nullptr);
   GX_Menus.powerButton = GX_ToolbarButtonCreate(toolbar, shell, "On", nullptr, "Off", nullptr, pic,
                                                 pic, pic, pic, pic, pic, GX_PowerToggleCB, GX_MW);
   GX_Menus.resetButton =
      GX_ToolbarButtonCreate(toolbar, shell, "reset", nullptr, nullptr, nullptr, pic, pic, pic,
                             nullptr, nullptr, nullptr, GX_ResetCB, GX_MW);
   GX_Menus.fullScreenButton =
      GX_ToolbarButtonCreate(toolbar, shell, "Full Screen", nullptr, nullptr, nullptr, pic, pic,
                             pic, nullptr, nullptr, nullptr, GX_FullScreenCB, GX_MW);
   GX_Menus.suspendButton =
      GX_ToolbarButtonCreate(toolbar, shell, "Suspend", nullptr, "Resume", nullptr, pic, pic, pic,
                             pic, pic, pic, GX_SuspendResumeCB, GX_MW);
   GX_Menus.grabButton = GX_ToolbarButtonCreate(
      toolbar, shell, "Grab", "Redirect keyboard and mouse to the VM", nullptr, nullptr, pic, pic,
      pic, nullptr, nullptr, nullptr, GX_GrabCB, nullptr);
   GX_Menus.helpButton =
      GX_ToolbarButtonCreate(toolbar, shell, "Help", nullptr, nullptr, nullptr, pic, pic, pic,
                             nullptr, nullptr, nullptr, GX_HelpCB, GX_MW);
   // Help is left out so that it works from the start; GX_UpdateControls does not switch it
   // either.
   for (ToolbarButton *b : {GX_Menus.powerButton, GX_Menus.resetButton, GX_Menus.fullScreenButton,
                            GX_Menus.suspendButton, GX_Menus.grabButton}) {
      GX_ToolbarButtonSetSensitive(b, false);
   }
}


namespace {

// Sets a button's texts from the configuration, with built-in defaults. A null key1 means a single
// face: the other second-face arguments are not read and both second texts are null. The copies
// are freed once GX_ToolbarButtonSetTexts returns, so it must not hold on to them; free accepts
// the null ones.
void
MenusSetFaces(ToolbarButton *b, const char *key0, const char *def0, const char *tipKey0,
              const char *tipDef0, const char *key1, const char *def1, const char *tipKey1,
              const char *tipDef1)
{
   char *l0 = GX_ConfigText(key0, def0);
   char *t0 = GX_ConfigText(tipKey0, tipDef0);
   char *l1 = key1 != nullptr ? GX_ConfigText(key1, def1) : nullptr;
   char *t1 = key1 != nullptr ? GX_ConfigText(tipKey1, tipDef1) : nullptr;
   GX_ToolbarButtonSetTexts(b, l0, t0, l1, t1);
   free(l0);
   free(t0);
   free(l1);
   free(t1);
}


// The face is changed by toggling, so the current one is compared first. A button on face 0 asked
// for 1 toggles once; asked for 1 again, it is left alone.
void
MenusShowFace(ToolbarButton *b, int face)
{
   if (GX_ToolbarButtonGetFace(b) != face) {
      GX_ToolbarButtonToggleFace(b);
   }
}


// Accepts null, for an entry that was not built: checkpointAs without gui.enablecheckpointing.
void
MenusSensitive(Widget w, bool on)
{
   if (w != nullptr) {
      XtSetSensitive(w, on ? True : False);
   }
}

} // namespace


void
GX_CurrentControlInputs(ControlInputs *in)
{
   char *path = GX_GetConfigPath();
   in->poweredOn = GX_MW->poweredOn != 0;
   in->asleep = GX_MW->asleep != 0;
   in->suspended = GX_MW->suspendedState != 0;
   in->checkpointed = GX_MW->checkpointedState != 0;
   in->modified = GX_EditorIsModified();
   // Unsaved edits count as a configuration even when it has no file yet: path null and modified
   // true gives haveConfig true.
   in->haveConfig = path != nullptr || in->modified;
   in->recentEntries = GX_RecentListLength(MRU_CONFIG) > 0;
   // The floppy is asked about only when there is a path; with none, toolsInserted is false
   // without a call.
   in->toolsInserted = path != nullptr && Tools_FloppyInserted();
   free(path);
}


// May be called early: it returns without effect until GX_MW is set and GX_BuildToolbar has made
// the power button. The power and tools entries are relabelled without a null test, so the menus
// must be built by then as well.
void
GX_UpdateControls(void)
{
   if (GX_MW == nullptr || GX_Menus.powerButton == nullptr) {
      return;
   }
   ControlInputs in;
   ControlStates st;
   GX_CurrentControlInputs(&in);
   GX_ComputeControls(in, &st);

   // Entries with a mask are switched here. The menu entries switched by name further down have
   // NO_MASK in the tables, so the two ways do not meet on one entry.
   GX_ApplySensitivityRows(st.stateBit);

   MenusSetFaces(GX_Menus.powerButton, "PowerOnMsg", "Power On", "PowerOnTip", "Turn on the VM",
                 "PowerOffMsg", "Power Off", "PowerOffTip", "Turn off the VM");
   // The menu entry follows the same flag as the button's face, so both offer the same action.
   char *powerLabel = st.powerShowsOff ? GX_ConfigText("PowerOffMsg", "Power Off")
                                       : GX_ConfigText("PowerOnMsg", "Power On");
   GX_SetLabel(GX_Menus.powerEntry, powerLabel);
   free(powerLabel);
   MenusSetFaces(GX_Menus.suspendButton, "SuspendMsg", "Suspend", "SuspendTip",
                 "Suspend the guest OS", "ResumeMsg", "Resume", "ResumeTip",
                 "Resume execution of the guest OS");
   MenusSetFaces(GX_Menus.resetButton, "ResetMsg", "Reset", "ResetTip", "Power-cycle the VM",
                 nullptr, nullptr, nullptr, nullptr);
   MenusSetFaces(GX_Menus.fullScreenButton, "FullScreenMsg", "Full Screen", "FullScreenTip",
                 "Switch to full screen", nullptr, nullptr, nullptr, nullptr);
   MenusSetFaces(GX_Menus.helpButton, "HelpMsg", "Help", "HelpTip", "Get help", nullptr, nullptr,
                 nullptr, nullptr);
   MenusShowFace(GX_Menus.powerButton, st.powerShowsOff ? 1 : 0);
   MenusShowFace(GX_Menus.suspendButton, st.suspendShowsResume ? 1 : 0);

   GX_SetLabel(GX_Menus.toolsEntry,
               st.toolsCancel ? "Cancel Ostrel Tools Install" : "Ostrel Tools Install...");

   GX_ToolbarButtonSetSensitive(GX_Menus.powerButton, st.power);
   MenusSensitive(GX_Menus.powerEntry, st.power);
   MenusSensitive(GX_Menus.save, st.save);
   MenusSensitive(GX_Menus.saveAs, st.saveAs);
   MenusSensitive(GX_Menus.checkpointAs, st.checkpointAs);
   MenusSensitive(GX_Menus.suspendEntry, st.suspendEntry);
   MenusSensitive(GX_Menus.resumeEntry, st.resumeEntry);
   GX_ToolbarButtonSetSensitive(GX_Menus.suspendButton, st.suspendButton);
   MenusSensitive(GX_Menus.fullScreenEntry, st.fullScreen);
   GX_ToolbarButtonSetSensitive(GX_Menus.fullScreenButton, st.fullScreen);
   GX_ToolbarButtonSetSensitive(GX_Menus.grabButton, st.grabButton);
   MenusSensitive(GX_Menus.devicesCascade, st.devices);
   MenusSensitive(GX_Menus.recentCascade, st.openRecent);
   // The Reset menu entry is not set here because its MACHINE_MASK_ON row covers it.
   GX_ToolbarButtonSetSensitive(GX_Menus.resetButton, st.reset);
}
