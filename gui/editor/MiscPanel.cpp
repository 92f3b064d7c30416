/*
 * MiscPanel.cpp --
 *
 *    The last three entries of the configuration editor's outline: the
 *    guest's memory on a scale bounded by the host's memory, the guest
 *    operating system, and the miscellaneous settings (hot keys,
 *    behaviour at power-on, power-off and suspend, partition hiding,
 *    resolution switching, redo log directory, logging level).  One
 *    record serves the three, with one apply and one revert.
 */
#include "gui/GuiX.h"
#include "gui/editor/EditorInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/LabelG.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>

#include "core/host/HostMem.h"
#include "gui/Controls.h"
#include "gui/DialogUtil.h"
#include "gui/Help.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

/* A sub-record per outline entry, so each entry's userData is its own. */
struct MiscSub {
   // Must stay the first member: MiscShow casts the ConfigPanel pointer it is given back to a
   // MiscSub to find the frame.
   ConfigPanel header;
   Widget frame;
};

// One record holds the state behind three outline entries. MiscPanel_Create builds the widgets,
// loads values from the model and copies them into the widgets with MiscRefresh. From then on the
// widget callbacks write each user change into values and set the changed mark of its group,
// MiscApply hands values to the model, and MiscRevert loads them again.
struct MiscPanel {
   MiscSub memory; // first: the record itself is the memory entry's
   MiscSub misc;
   MiscSub guest;
   ConfigEditor *editor;
   Widget scale;
   // Indexed by MiscToggle, as values.toggles is, and not by the row order of kToggles.
   Widget toggles[MISC_TOGGLES];
   Widget loggingCombo;
   Widget redoCombo;
   // Indexed by the row in GuestOSTable, the same number that values.guestOS holds.
   Widget guestToggles[GUEST_OS_ROWS];
   // The edited copy of the settings. It owns redoLogDir, a heap string released with free.
   MiscValues values;
   // True while MiscRefresh writes to the widgets, so that callbacks set off by this don't count
   // as edits by the user.
   bool refreshing;
};

struct MiscToggleLook {
   const char *name, *key, *label;
   uint32_t mask; // machine states in which it may change
};

// Masks for GX_AddSensitivity, made of machine state bits. Settings with kWhileOff are open to
// change only with the machine off, those with kAlsoRunning also while it runs.
const uint32_t kWhileOff = MACHINE_OFF;
const uint32_t kAlsoRunning = MACHINE_RUNNING | MACHINE_OFF;
/* Top to bottom, each with its MiscToggle. */
const struct {
   // The slot in toggles and values.toggles that this row fills. Rows can therefore be reordered
   // on screen without changing which setting they control.
   MiscToggle which;
   MiscToggleLook look;
} kToggles[MISC_TOGGLES] = {
   {MISC_HOTKEY,
    {"hotkey", "ShiftMsg",
     "Require SHIFT in hot key sequences\n(CTL-ALT-SHIFT instead of CTL-ALT).", kAlsoRunning}},
   {MISC_POWERON,
    {"poweron", "PowerOnAtStartupMsg", "Power on when program starts.", kAlsoRunning}},
   {MISC_FULLSCREEN,
    {"fullscreen", "SwitchToFullScreenMsg", "Switch to full screen at every power on.",
     kAlsoRunning}},
   {MISC_POWEROFF,
    {"poweroff", "ExitAtPowerOffMsg", "Exit at power off (also at suspend to disk).",
     kAlsoRunning}},
   {MISC_USEAPM,
    {"useapm", "UseApmMsg", "Use APM features of guest OS when suspending.", kAlsoRunning}},
   {MISC_SUSPENDTOMEM,
    {"suspendtomem", "SuspendToMemoryMsg", "Suspend to memory (instead of disk).", kAlsoRunning}},
   {MISC_HIDE,
    {"hide", "HidePartitionMsg", "Hide partition type of read-only partitions.", kWhileOff}},
   {MISC_RESIZE,
    {"resize", "fullScreenResizeMsg", "Find best resolution in full screen mode.", kWhileOff}},
};

// Declared ahead because MiscShow needs it before thePanel is defined.
MiscPanel *PanelOf(ConfigPanel *sub);


// Copies values into every widget of the three forms and changes nothing in values. The widgets
// must all exist, so it first runs at the end of MiscPanel_Create.
void
MiscRefresh(MiscPanel *p)
{
   MiscValues *v = &p->values;
   p->refreshing = true;
   int minimum = 0, maximum = 0;
   XtVaGetValues(p->scale, XmNminimum, &minimum, XmNmaximum, &maximum, nullptr);
   // The scale can't take a value outside its bounds, so only the position shown is clamped. With
   // a minimum of 4, a memsize of 2 shows as 4, yet values.memsize stays 2 until the user moves
   // the scale.
   int value = v->memsize < minimum ? minimum : v->memsize > maximum ? maximum : v->memsize;
   XmScaleSetValue(p->scale, value);
   for (int i = 0; i < MISC_TOGGLES; i++) {
      XmToggleButtonSetState(p->toggles[i], v->toggles[i], False);
   }
   // Levels count from 1 and list positions from 0: level 2 selects position 1. An unset level of
   // 0 shows the first item, just as level 1 does.
   XtVaSetValues(p->loggingCombo, XmNselectedPosition, v->logging > 0 ? v->logging - 1 : 0,
                 nullptr);
   // This sets off MiscRedoTyped through the text field. Without the refreshing flag, that would
   // free the very string being shown and mark the settings changed.
   Editor_ComboSetText(p->redoCombo, v->redoLogDir);
   for (int i = 0; i < GUEST_OS_ROWS; i++) {
      // Rows are switched off as well as on, because without notification the radio box doesn't
      // clear the previous choice. A guestOS that matches no row leaves them all off.
      XmToggleButtonGadgetSetState(p->guestToggles[i], i == v->guestOS, False);
   }
   p->refreshing = false;
}


// Serves all three entries. The widgets are refreshed before the frame is shown, so they display
// the current values, including edits not yet applied.
void
MiscShow(ConfigEditor *editor, ConfigPanel *panel, int)
{
   MiscRefresh(PanelOf(panel));
   ConfigEditor_ShowDetail(editor, reinterpret_cast<MiscSub *>(panel)->frame);
}


// Records one edit in two places: the mark of the group the setting belongs to, and the editor's
// own dirty state.
void
MiscMarked(uint8_t *mark)
{
   *mark = 1;
   ConfigEditor_SetDirty();
}


// Reads the position from the scale itself, so it picks up the rounding MiscScaleDragged has done.
// A value equal to the stored one leaves the marks alone.
void
MiscScaleChanged(Widget w, XtPointer data, XtPointer)
{
   MiscPanel *p = static_cast<MiscPanel *>(data);
   int value = 0;
   XmScaleGetValue(w, &value);
   if (!p->refreshing && value != p->values.memsize) {
      p->values.memsize = value;
      MiscMarked(&p->values.memoryChanged);
   }
}


/* Dragging lands on multiples of 4 MB. */
void
MiscScaleDragged(Widget w, XtPointer, XtPointer callData)
{
   XmScaleCallbackStruct *cb = static_cast<XmScaleCallbackStruct *>(callData);
   // Integer division rounds down: 130 / 4 * 4 gives 128. Setting the scale this way runs no
   // callback, so values.memsize is left to MiscScaleChanged.
   XmScaleSetValue(w, cb->value / 4 * 4);
}


// Shared by all the toggles of the form; the widget is looked up in toggles to learn which setting
// it stands for.
void
MiscToggled(Widget w, XtPointer data, XtPointer)
{
   MiscPanel *p = static_cast<MiscPanel *>(data);
   if (p->refreshing) {
      return;
   }
   for (int i = 0; i < MISC_TOGGLES; i++) {
      if (p->toggles[i] != w) {
         continue;
      }
      bool set = XmToggleButtonGetState(w);
      // A toggle that already agrees with the stored value is no edit, so it sets no mark.
      if (set == p->values.toggles[i]) {
         return;
      }
      // The hint appears only when the option is switched on. It informs without asking, as the
      // setting is stored afterwards whatever comes back.
      if (i == MISC_RESIZE && set) {
         Msg_Hint(TRUE, "hint.guiX.modeSwitchEnable", MSG_HINT_OK,
                  "With resolution switching enabled, Ostrel will change resolutions on the "
                  "host to best match the resolution requested by the virtual machine (only "
                  "while in full-screen mode).  However, if your XF86Config defines modelines "
                  "that are invalid or incorrect then your monitor may not display correctly "
                  "in certain resolutions.  If you switch resolutions or switch to full-screen "
                  "mode and have any problems, immediately exit full-screen mode and either fix "
                  "your X configuration or disable this option.");
      }
      p->values.toggles[i] = set;
      MiscMarked(&p->values.miscChanged);
   }
}


void
MiscLoggingSelected(Widget, XtPointer data, XtPointer callData)
{
   MiscPanel *p = static_cast<MiscPanel *>(data);
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   // The reverse of the step in MiscRefresh: position 0 becomes level 1 and position 1 becomes
   // level 2. Any other result is ignored.
   int level = cb->item_position + 1;
   if (!p->refreshing && level >= 1 && level <= 2 && level != p->values.logging) {
      p->values.logging = level;
      MiscMarked(&p->values.miscChanged);
   }
}


// Common end of the typing and selection callbacks. If both report the same text, the second finds
// no difference and does nothing. The old string is freed only after the comparison, which still
// reads it, and the text is copied, so callers may free theirs.
void
MiscSetRedoDir(MiscPanel *p, const char *text)
{
   if (!p->refreshing && GX_StrCmpNull(p->values.redoLogDir, text) != 0) {
      free(p->values.redoLogDir);
      p->values.redoLogDir = strdup(text);
      MiscMarked(&p->values.miscChanged);
   }
}


void
MiscRedoSelected(Widget, XtPointer data, XtPointer callData)
{
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   char *text = Editor_ItemText(cb->item_or_text);
   MiscSetRedoDir(static_cast<MiscPanel *>(data), text);
   // Editor_ItemText always returns heap memory, and MiscSetRedoDir keeps a copy of its own.
   XtFree(text);
}


/* Typing is kept at once, so a directory typed and never confirmed with
 * Return is not lost when the user clicks elsewhere. */
void
MiscRedoTyped(Widget w, XtPointer data, XtPointer)
{
   char *text = XmTextFieldGetString(w);
   MiscSetRedoDir(static_cast<MiscPanel *>(data), text);
   XtFree(text);
}


void
MiscGuestToggled(Widget w, XtPointer data, XtPointer)
{
   MiscPanel *p = static_cast<MiscPanel *>(data);
   // A click in the radio box reports both the row going off and the row coming on. Only the
   // latter carries the new choice.
   if (p->refreshing || !XmToggleButtonGadgetGetState(w)) {
      return;
   }
   for (int i = GUEST_OS_ROWS - 1; i >= 0; i--) {
      if (p->guestToggles[i] == w) {
         if (i != p->values.guestOS) {
            p->values.guestOS = i;
            MiscMarked(&p->values.guestChanged);
         }
         return;
      }
   }
}


// Here data is the combo box, not the panel as in the other callbacks. The chosen path goes into
// the combo, and values is not touched directly.
void
MiscRedoBrowsed(void *data, const char *path)
{
   GX_ComboSelectItem(static_cast<Widget>(data), path);
}


void
MiscBuildMemory(MiscPanel *p, Widget detail)
{
   p->memory.frame =
      Editor_CreateFrame(detail, "memory", Config_GetString("Memory (MB)", "MemoryMBMsg"));
   GX_RegisterHelp(p->memory.frame, "memConfig");
   // Set on the frame, so the whole memory form depends on the machine being off.
   GX_AddSensitivity(p->memory.frame, MACHINE_OFF);
   HostMemInfo info;
   Host_GetMemInfo(&info);
   // Turns 4 KB pages into megabytes, 256 pages to each: 65536 pages give 256 MB. The total only
   // feeds the label below; the scale's upper end comes from maxMB.
   uint32_t total = (uint32_t)(info.totalPages / 256);
   Host_RoundMemSize(&total);
   uint32_t minMB = 0, maxMB = 0, recMB = 0;
   Host_GetMemLimits(&minMB, &maxMB, &recMB);
   Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, p->memory.frame, nullptr);
   Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
   // The scale's minimum is 4; a host too small for that still gets a usable scale.
   int maximum = maxMB > 4 ? (int)maxMB : 5;
   // Motif needs a maximum above the minimum, so a maxMB of exactly 4 also gets 5.
   p->scale = XtVaCreateManagedWidget(
      "scale", xmScaleWidgetClass, form, XmNorientation, XmHORIZONTAL, XmNminimum, 4, XmNmaximum,
      maximum, XmNshowValue, True, XmNwidth, 350, XmNtopAttachment, XmATTACH_FORM,
      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
   // The two callbacks split the work: dragging only rounds the slider's position, while the
   // value-changed callback, which comes once the slider is released, stores the result. A drag
   // thus counts as one edit.
   XtAddCallback(p->scale, XmNvalueChangedCallback, MiscScaleChanged, p);
   XtAddCallback(p->scale, XmNdragCallback, MiscScaleDragged, p);
   char text[200];
   snprintf(text, sizeof text, "Total host RAM = %u MB", total);
   Widget label = GX_CreateLabelled("label", xmLabelGadgetClass, form, text, nullptr, nullptr);
   XtVaSetValues(label, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, p->scale, XmNtopOffset, 20,
                 XmNleftAttachment, XmATTACH_FORM, nullptr);
   // This doesn't show the form yet, since Editor_CreateFrame turned off mapping on manage. The
   // same goes for the other two frames.
   XtManageChild(p->memory.frame);
}


void
MiscBuildGuest(MiscPanel *p, Widget detail)
{
   p->guest.frame =
      Editor_CreateFrame(detail, "GuestOS", Config_GetString("Guest OS", "GuestOSMsg"));
   GX_RegisterHelp(p->guest.frame, "GuestOSConfig");
   GX_AddSensitivity(p->guest.frame, MACHINE_OFF);
   // XmCreateRadioBox returns an unmanaged widget; it is managed after the loop, so the rows are
   // laid out once, when all are there.
   Widget radio = XmCreateRadioBox(p->guest.frame, const_cast<char *>("radiobox"), nullptr, 0);
   XtVaSetValues(radio, XmNmarginWidth, 25, XmNmarginHeight, 25, nullptr);
   for (int i = 0; i < GUEST_OS_ROWS; i++) {
      // Row i of GuestOSTable becomes toggle i, the index MiscGuestToggled later stores in
      // values.guestOS.
      p->guestToggles[i] = GX_CreateLabelled("toggle", xmToggleButtonGadgetClass, radio,
                                             GuestOSTable[i].label, nullptr, nullptr);
      XtAddCallback(p->guestToggles[i], XmNvalueChangedCallback, MiscGuestToggled, p);
   }
   XtManageChild(radio);
   XtManageChild(p->guest.frame);
}


void
MiscBuildMisc(MiscPanel *p, Widget detail, Widget dialog)
{
   p->misc.frame = Editor_CreateFrame(detail, "Misc", Config_GetString("Misc", "MiscMsg"));
   GX_RegisterHelp(p->misc.frame, "MiscConfig");
   Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, p->misc.frame, XmNmarginWidth,
                                         15, XmNmarginHeight, 15, nullptr);
   // The last toggle placed. The first one hangs from the form, as above is still null, and each
   // later one from its predecessor; after the loop it anchors the redo log row.
   Widget above = nullptr;
   for (const auto &t : kToggles) {
      Widget w =
         GX_CreateLabelled(t.look.name, xmToggleButtonWidgetClass, form,
                           Config_GetString(t.look.label, "%s", t.look.key), nullptr, nullptr);
      XtVaSetValues(w, XmNalignment, XmALIGNMENT_BEGINNING, XmNleftAttachment, XmATTACH_FORM,
                    XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                    above != nullptr ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above,
                    nullptr);
      XtAddCallback(w, XmNvalueChangedCallback, MiscToggled, p);
      GX_AddSensitivity(w, t.look.mask);
      // Stored under the setting's own number, because MiscToggled and MiscRefresh use the index
      // to reach values.toggles.
      p->toggles[t.which] = w;
      above = w;
   }
   Widget redo =
      XtVaCreateManagedWidget("redolog", xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                              XmNtopWidget, above, XmNtopOffset, 4, XmNleftAttachment,
                              XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
   Widget label = GX_CreateLabelled("label", xmLabelGadgetClass, redo,
                                    "Redo Log\nDirectory:", nullptr, nullptr);
   p->redoCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, redo, XmNcomboBoxType,
                                          XmDROP_DOWN_COMBO_BOX, XmNleftAttachment, XmATTACH_WIDGET,
                                          XmNleftWidget, label, XmNleftOffset, 10, nullptr);
   XtAddCallback(p->redoCombo, XmNselectionCallback, MiscRedoSelected, p);
   // The combo's own selection callback misses plain typing, so the text field inside it gets a
   // callback too.
   XtAddCallback(Editor_ComboField(p->redoCombo), XmNvalueChangedCallback, MiscRedoTyped, p);
   Widget choose =
      GX_CreateLabelled("choose", xmPushButtonWidgetClass, redo,
                        Config_GetString("Choose...", "Choose...Msg"), nullptr, nullptr);
   XtVaSetValues(choose, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, p->redoCombo,
                 XmNleftOffset, 10, nullptr);
   GX_AddBrowseCallback(choose, XmNactivateCallback, "", dialog, MiscRedoBrowsed, p->redoCombo,
                        GX_FILE_DIRECTORIES);
   // The field and its button are locked together; otherwise the directory could still be changed
   // through the button while the machine runs.
   GX_AddSensitivity(p->redoCombo, kWhileOff);
   GX_AddSensitivity(choose, kWhileOff);
   Widget logForm =
      XtVaCreateManagedWidget("form", xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                              XmNtopWidget, redo, XmNtopOffset, 20, XmNleftAttachment,
                              XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
   Widget logLabel =
      GX_CreateLabelled("label", xmLabelGadgetClass, logForm, "Logging level", nullptr, nullptr);
   p->loggingCombo = XtVaCreateManagedWidget("loggingcb", xmComboBoxWidgetClass, logForm,
                                             XmNcomboBoxType, XmDROP_DOWN_LIST, XmNvisibleItemCount,
                                             2, XmNcolumns, 10, XmNleftAttachment, XmATTACH_WIDGET,
                                             XmNleftWidget, logLabel, XmNleftOffset, 10, nullptr);
   const char *levels[] = {Config_GetString("Normal", "NormalMsg"),
                           Config_GetString("Debug", "DebugMsg")};
   // The order matters: MiscLoggingSelected derives the level from the position, so the first item
   // must stand for level 1 and the second for level 2.
   Editor_ComboSetItems(p->loggingCombo, levels, 2);
   XtAddCallback(p->loggingCombo, XmNselectionCallback, MiscLoggingSelected, p);
   GX_AddSensitivity(p->loggingCombo, kWhileOff);
   XtManageChild(p->misc.frame);
}


// No widget is read here, since the callbacks keep values up to date. The model gets the settings
// together with the marks that tell which groups were edited.
void
MiscApply(void *data)
{
   MiscModel_Apply(&static_cast<MiscPanel *>(data)->values);
}


void
MiscRevert(void *data)
{
   MiscPanel *p = static_cast<MiscPanel *>(data);
   // Loading comes first, because MiscRefresh shows whatever values holds at that moment.
   MiscModel_Load(&p->values);
   MiscRefresh(p);
}


/* The panel each sub-record belongs to; they sit at fixed places in it. */
MiscPanel *thePanel;

// The argument is ignored: the three headers lie at different offsets in the record, and a bare
// header doesn't tell which one it is. This relies on a single panel existing at a time, and gives
// null before MiscPanel_Create and after MiscPanel_Destroy.
MiscPanel *
PanelOf(ConfigPanel *)
{
   return thePanel;
}

} // namespace


// Returns the header of the memory entry, which has the same address as the whole record;
// MiscPanel_Destroy depends on that to get the record back.
ConfigPanel *
MiscPanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                 Widget detail, Widget dialog)
{
   // Zeroed memory matters: redoLogDir starts as null, the changed marks as clear and refreshing
   // as false.
   MiscPanel *p = static_cast<MiscPanel *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(581)", __LINE__);
   }
   // Set before any entry exists, since MiscShow finds the record through it.
   thePanel = p;
   p->editor = editor;
   p->memory.header.showDetail = MiscShow;
   p->misc.header.showDetail = MiscShow;
   p->guest.header.showDetail = MiscShow;
   // The calls fix the order in the outline: memory, guest system, misc. Each entry carries its
   // own sub-record as user data, so choosing it leads to its own frame.
   XtManageChild(Editor_CreateEntry(container, parentEntry, "memoryIcon",
                                    Config_GetString("Memory", "memoryMsg"), &p->memory));
   XtManageChild(Editor_CreateEntry(container, parentEntry, "GuestOSIcon",
                                    Config_GetString("Guest OS", "GuestOSMsg"), &p->guest));
   XtManageChild(Editor_CreateEntry(container, parentEntry, "MiscIcon",
                                    Config_GetString("Misc", "MiscMsg"), &p->misc));
   MiscBuildMemory(p, detail);
   MiscBuildMisc(p, detail, dialog);
   MiscBuildGuest(p, detail);
   ConfigEditor_AddApplyCallback(editor, MiscApply, p);
   ConfigEditor_AddRevertCallback(editor, MiscRevert, p);
   // Only now do all the widgets exist that MiscRefresh writes to.
   MiscModel_Load(&p->values);
   MiscRefresh(p);
   return &p->memory.header;
}


// Takes the pointer MiscPanel_Create returned, or null, which does nothing. It releases the record
// and its directory string but destroys no widgets.
void
MiscPanel_Destroy(ConfigPanel *panel)
{
   MiscPanel *p = reinterpret_cast<MiscPanel *>(panel);
   if (p != nullptr) {
      free(p->values.redoLogDir);
      // A newer panel may have taken the place of this one; its pointer must then stay.
      if (thePanel == p) {
         thePanel = nullptr;
      }
      free(p);
   }
}
