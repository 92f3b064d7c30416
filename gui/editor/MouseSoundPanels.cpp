/*
 * MouseSoundPanels.cpp --
 *
 *    The configuration editor's panels of the host mouse used in full
 *    screen (its type and device, or autodetection) and of the sound
 *    card (present or not, its host device, Start Connected).  Each is a
 *    single outline entry with one form.
 */
#include "gui/GuiX.h"
#include "gui/editor/EditorInt.h"

#include <cstdlib>
#include <cstring>

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/LabelG.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>

#include "gui/Controls.h"
#include "gui/DialogUtil.h"
#include "gui/Help.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

namespace {

// State of the mouse form, allocated by MousePanel_Create and handed to the callbacks as client
// data. User edits land in values first and reach the configuration only when the editor runs
// MouseApply; MouseRevert loads values afresh and redraws the widgets from them.
struct MousePanel {
   // Has to stay the first member: MousePanel_Create returns its address, and MouseShow and
   // MousePanel_Destroy cast that address back to a MousePanel.
   ConfigPanel header;
   ConfigEditor *editor;
   Widget group, frame, autodetect, specify, typeCombo, deviceCombo;
   char *remembered; // the device text kept while autodetecting
   MouseValues values;
   // True while the code itself changes widgets. Motif reports such changes through the same
   // callbacks as user input, so without this flag a redraw could be taken for an edit and mark
   // the editor dirty.
   bool refreshing;
};

// State of the sound form, built on the same plan as MousePanel: header comes first because of the
// casts, values holds the pending edits, and refreshing silences callbacks during a redraw.
// Install and Remove only flip values.present; the configuration is written in SoundApply.
struct SoundPanel {
   ConfigPanel header;
   ConfigEditor *editor;
   Widget frame, message, deviceCombo, startConnected, install, remove;
   SoundValues values;
   bool refreshing;
};


void
ComboBrowsed(void *data, const char *path)
{
   GX_ComboSelectItem(static_cast<Widget>(data), path);
}


// Builds the editable device combo box and its Choose button, and returns the combo box. The
// caller supplies one callback for picking from the list and one for typing. Both receive the same
// data pointer, which has to live as long as the widgets can call back.
Widget
PathCombo(Widget parent, Widget dialog, XtCallbackProc selected, XtCallbackProc typed, void *data)
{
   Widget combo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, parent, XmNcomboBoxType,
                                          XmDROP_DOWN_COMBO_BOX, nullptr);
   XtAddCallback(combo, XmNselectionCallback, selected, data);
   // Typed text is reported by the text field inside the combo box, not by the combo box itself,
   // so this callback's widget argument is the field. MouseDeviceTyped and SoundDeviceTyped depend
   // on that when they read the text from w.
   XtAddCallback(Editor_ComboField(combo), XmNvalueChangedCallback, typed, data);
   Widget choose = GX_CreateFormButton(Config_GetString("Choose...", "Choose...Msg"), "button",
                                       parent, "choose", nullptr, nullptr);
   GX_AddBrowseCallback(choose, XmNactivateCallback, "", dialog, ComboBrowsed, combo, GX_FILE_ANY);
   return combo;
}


/* ---- mouse ---- */

void
MouseRefresh(MousePanel *p)
{
   // Raised before the first widget changes and dropped after the last, so that the selection,
   // text and toggle callbacks ignore everything set here.
   p->refreshing = true;
   XtVaSetValues(p->typeCombo, XmNselectedPosition, p->values.hostType, nullptr);
   // There is no separate autodetect value: a null or empty device means autodetection, and any
   // other text selects Specify and enables the combo box.
   bool specified = p->values.device != nullptr && *p->values.device != 0;
   Editor_ComboSetText(p->deviceCombo, p->values.device);
   XmToggleButtonSetState(p->specify, specified, False);
   XmToggleButtonSetState(p->autodetect, !specified, False);
   XtSetSensitive(p->deviceCombo, specified);
   p->refreshing = false;
}


void
MouseShow(ConfigEditor *editor, ConfigPanel *panel, int)
{
   MousePanel *p = reinterpret_cast<MousePanel *>(panel);
   MouseRefresh(p);
   ConfigEditor_ShowDetail(editor, p->frame);
}


// Records a new device text and marks it for MouseApply. Equal text changes nothing, so a list
// choice that is reported by both the selection and the text callback counts once. It does not
// look at refreshing; the callbacks check that before they call it.
void
MouseSetDevice(MousePanel *p, const char *text)
{
   if (GX_StrCmpNull(p->values.device, text) != 0) {
      free(p->values.device);
      p->values.device = strdup(text);
      p->values.deviceChanged = 1;
      ConfigEditor_SetDirty();
   }
}


// Runs for both directions of the choice. The radio box turns Autodetect off when Specify is
// picked, which also fires this callback, so Specify needs none of its own. With "/dev/psaux" in
// the field, Autodetect stores that text in remembered and empties the field; picking Specify
// afterwards brings "/dev/psaux" back.
void
MouseAutodetect(Widget w, XtPointer data, XtPointer)
{
   MousePanel *p = static_cast<MousePanel *>(data);
   if (p->refreshing) {
      return;
   }
   Widget field = Editor_ComboField(p->deviceCombo);
   p->refreshing = true;
   if (XmToggleButtonGetState(w)) {
      // The old copy is released before the field is read, as each switch to autodetection
      // replaces it. The text is copied with strdup because Motif's string belongs to XtFree,
      // while remembered is released with free.
      free(p->remembered);
      char *text = XmTextFieldGetString(field);
      p->remembered = strdup(text);
      XtFree(text);
      XmTextFieldSetString(field, const_cast<char *>(""));
      XtSetSensitive(p->deviceCombo, False);
   } else {
      XmTextFieldSetString(field, p->remembered);
      XmTextFieldSetInsertionPosition(field, XmTextFieldGetLastPosition(field));
      XtSetSensitive(p->deviceCombo, True);
   }
   p->refreshing = false;
   // The text callback ignored the field changes above because refreshing was set, so the
   // resulting text is read back and stored here: empty for autodetection, the remembered path for
   // Specify.
   char *now = XmTextFieldGetString(field);
   MouseSetDevice(p, now);
   XtFree(now);
   // Marked even when MouseSetDevice found the text unchanged, for instance when the remembered
   // text was itself empty, so that switching the toggle always counts as an edit.
   p->values.deviceChanged = 1;
   ConfigEditor_SetDirty();
}


void
MouseTypeSelected(Widget, XtPointer data, XtPointer callData)
{
   MousePanel *p = static_cast<MousePanel *>(data);
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   // The row number is stored directly as the type code, which works because MousePanel_Create
   // fills row i with the name of code i. The range test drops positions outside the list, and
   // picking the current row again leaves the editor as it was.
   if (!p->refreshing && cb->item_position >= 0 && cb->item_position < MOUSE_HOST_TYPES &&
       cb->item_position != p->values.hostType) {
      p->values.hostType = cb->item_position;
      p->values.typeChanged = 1;
      ConfigEditor_SetDirty();
   }
}


void
MouseDeviceSelected(Widget, XtPointer data, XtPointer callData)
{
   MousePanel *p = static_cast<MousePanel *>(data);
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   if (!p->refreshing) {
      char *text = Editor_ItemText(cb->item_or_text);
      MouseSetDevice(p, text);
      XtFree(text);
   }
}


void
MouseDeviceTyped(Widget w, XtPointer data, XtPointer)
{
   MousePanel *p = static_cast<MousePanel *>(data);
   if (!p->refreshing) {
      char *text = XmTextFieldGetString(w);
      MouseSetDevice(p, text);
      XtFree(text);
   }
}


// Run by the editor's apply step; it writes only what is marked and clears the marks.
void
MouseApply(void *data)
{
   MouseModel_Apply(&static_cast<MousePanel *>(data)->values);
}


// Discards pending edits by loading from the configuration, which also clears the change marks,
// and then redraws. The load must come first, since MouseRefresh shows whatever values holds.
void
MouseRevert(void *data)
{
   MousePanel *p = static_cast<MousePanel *>(data);
   MouseModel_Load(&p->values);
   MouseRefresh(p);
}


/* ---- sound ---- */

void
SoundRefresh(SoundPanel *p)
{
   SoundValues *v = &p->values;
   // Three levels of access follow from editMode. DEVICE_EDIT_ALL enables everything that applies,
   // DEVICE_EDIT_NONE greys out the whole frame, and any other mode leaves the device field usable
   // while Start Connected, Install and Remove are disabled.
   bool all = v->editMode == DEVICE_EDIT_ALL;
   p->refreshing = true;
   GX_SetLabel(p->message, v->present ? Config_GetString("Present", "PresentMsg")
                                      : Config_GetString("Not Present", "NotPresentMsg"));
   Editor_ComboSetText(p->deviceCombo, v->device);
   XmToggleButtonGadgetSetState(p->startConnected, v->startConnected, False);
   XtSetSensitive(p->startConnected, all);
   // At most one of Install and Remove is enabled, depending on whether the card is present.
   XtSetSensitive(p->install, !v->present && all);
   XtSetSensitive(p->remove, v->present && all);
   XtSetSensitive(p->frame, v->editMode != DEVICE_EDIT_NONE);
   p->refreshing = false;
}


void
SoundShow(ConfigEditor *editor, ConfigPanel *panel, int)
{
   SoundPanel *p = reinterpret_cast<SoundPanel *>(panel);
   SoundRefresh(p);
   ConfigEditor_ShowDetail(editor, p->frame);
}


// Entry point for the device editor registration, which passes the panel itself instead of an
// editor and a ConfigPanel. It ends in the same state as SoundShow.
void
SoundMenuShow(void *arg)
{
   SoundPanel *p = static_cast<SoundPanel *>(arg);
   SoundRefresh(p);
   ConfigEditor_ShowDetail(p->editor, p->frame);
}


// The refreshing test sits here, not in the callbacks, so both of them can free their text on a
// single path whether or not it is stored.
void
SoundSetDevice(SoundPanel *p, const char *text)
{
   if (!p->refreshing && GX_StrCmpNull(p->values.device, text) != 0) {
      free(p->values.device);
      p->values.device = strdup(text);
      // The device has no mark of its own: presentChanged makes SoundModel_Apply write both
      // sound.present and sound.device.
      p->values.presentChanged = 1;
      ConfigEditor_SetDirty();
   }
}


void
SoundDeviceSelected(Widget, XtPointer data, XtPointer callData)
{
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   char *text = Editor_ItemText(cb->item_or_text);
   SoundSetDevice(static_cast<SoundPanel *>(data), text);
   XtFree(text);
}


void
SoundDeviceTyped(Widget w, XtPointer data, XtPointer)
{
   char *text = XmTextFieldGetString(w);
   SoundSetDevice(static_cast<SoundPanel *>(data), text);
   XtFree(text);
}


// Common end of Install and Remove. The redraw swaps the message and the enabled button, and
// happens even when nothing changed; only a real change marks the editor dirty.
void
SoundSetPresent(SoundPanel *p, bool present)
{
   if (p->values.present != present) {
      p->values.present = present;
      p->values.presentChanged = 1;
      ConfigEditor_SetDirty();
   }
   SoundRefresh(p);
}


void
SoundInstall(Widget, XtPointer data, XtPointer)
{
   SoundSetPresent(static_cast<SoundPanel *>(data), true);
}


void
SoundRemove(Widget, XtPointer data, XtPointer)
{
   SoundSetPresent(static_cast<SoundPanel *>(data), false);
}


void
SoundStartConnected(Widget, XtPointer data, XtPointer)
{
   SoundPanel *p = static_cast<SoundPanel *>(data);
   if (!p->refreshing) {
      // Flips the stored value instead of reading the widget. The two agree because SoundRefresh
      // sets the toggle from this value and each user click changes both once.
      p->values.startConnected = !p->values.startConnected;
      p->values.startChanged = 1;
      ConfigEditor_SetDirty();
   }
}


void
SoundApply(void *data)
{
   SoundModel_Apply(&static_cast<SoundPanel *>(data)->values);
}


void
SoundRevert(void *data)
{
   SoundPanel *p = static_cast<SoundPanel *>(data);
   SoundModel_Load(&p->values);
   SoundRefresh(p);
}

} // namespace


ConfigPanel *
MousePanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                  Widget detail, Widget dialog)
{
   // Zeroed memory matters: MouseModel_Load compares and frees the old device string, so
   // values.device has to start out null.
   MousePanel *p = static_cast<MousePanel *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(580)", __LINE__);
   }
   p->header.showDetail = MouseShow;
   p->editor = editor;
   // Text offered the first time the user picks Specify when no device was configured. It is heap
   // memory because MouseAutodetect and MousePanel_Destroy free it.
   p->remembered = strdup("/dev/mouse");
   p->group =
      Editor_CreateEntry(container, parentEntry, "mouse", Config_GetString("Mouse", "MouseMsg"), p);
   XtManageChild(p->group);
   p->frame = Editor_CreateFrame(detail, "mouse", Config_GetString("Mouse", "MouseMsg"));
   GX_RegisterHelp(p->frame, "mouseConfig");
   GX_AddSensitivity(p->frame, MACHINE_OFF);
   Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, p->frame, nullptr);
   Widget row = XtVaCreateManagedWidget("hostType", xmRowColumnWidgetClass, rc, XmNorientation,
                                        XmHORIZONTAL, nullptr);
   GX_CreateFormLabel(Config_GetString("Host Mouse Type", "HostTypeMsg"), "label", row,
                      "labelForm");
   Widget htvalue = XtVaCreateManagedWidget("htvalue", xmFormWidgetClass, row, nullptr);
   p->typeCombo =
      XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, htvalue, XmNcomboBoxType,
                              XmDROP_DOWN_LIST, XmNvisibleItemCount, MOUSE_HOST_TYPES, nullptr);
   // Row i must carry the name of type code i, since MouseRefresh and MouseTypeSelected use the
   // code as the row position.
   const char *names[MOUSE_HOST_TYPES];
   for (int i = 0; i < MOUSE_HOST_TYPES; i++) {
      names[i] = MouseModel_TypeName(i);
   }
   Editor_ComboSetItems(p->typeCombo, names, MOUSE_HOST_TYPES);
   XtAddCallback(p->typeCombo, XmNselectionCallback, MouseTypeSelected, p);
   GX_CreateFormLabel(Config_GetString("Host Mouse Device", "HostMouseDeviceMsg"), "fnlabel", rc,
                      "fnlabel");
   Widget radio = XmCreateRadioBox(rc, const_cast<char *>("radio"), nullptr, 0);
   p->autodetect = GX_CreateLabelled("autodetect", xmToggleButtonWidgetClass, radio, "Autodetect",
                                     nullptr, nullptr);
   p->specify =
      GX_CreateLabelled("specify", xmToggleButtonWidgetClass, radio, "Specify", nullptr, nullptr);
   XtAddCallback(p->autodetect, XmNvalueChangedCallback, MouseAutodetect, p);
   XtManageChild(radio);
   Widget fnvalue = XtVaCreateManagedWidget("fnvalue", xmRowColumnWidgetClass, rc, XmNorientation,
                                            XmHORIZONTAL, nullptr);
   Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, fnvalue, nullptr);
   p->deviceCombo = PathCombo(form, dialog, MouseDeviceSelected, MouseDeviceTyped, p);
   XtManageChild(p->frame);
   ConfigEditor_AddApplyCallback(editor, MouseApply, p);
   ConfigEditor_AddRevertCallback(editor, MouseRevert, p);
   // Loading comes after all widgets exist, because MouseRefresh sets the toggles and both combo
   // boxes.
   MouseModel_Load(&p->values);
   MouseRefresh(p);
   return &p->header;
}


// Frees the panel's own memory, including the device string that the model allocated; the widgets
// are not touched. A null panel is accepted.
void
MousePanel_Destroy(ConfigPanel *panel)
{
   MousePanel *p = reinterpret_cast<MousePanel *>(panel);
   if (p != nullptr) {
      free(p->remembered);
      free(p->values.device);
      free(p);
   }
}


ConfigPanel *
SoundPanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                  Widget detail, Widget dialog)
{
   SoundPanel *p = static_cast<SoundPanel *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(580)", __LINE__);
   }
   p->header.showDetail = SoundShow;
   p->editor = editor;
   // Set before its address is handed to GX_RegisterDeviceEditor and before the first
   // SoundRefresh. SoundModel_Load does not touch editMode, so a revert keeps the current mode.
   p->values.editMode = DEVICE_EDIT_ALL;
   Widget entry =
      Editor_CreateEntry(container, parentEntry, "sound", Config_GetString("Sound", "SoundMsg"), p);
   XtManageChild(entry);
   GX_RegisterDeviceEditor("sound", entry, entry, container, SoundMenuShow, &p->values.editMode, p);
   p->frame = Editor_CreateFrame(detail, "sound", Config_GetString("Sound", "SoundMsg"));
   GX_RegisterHelp(p->frame, "soundConfig");
   Widget mb =
      Editor_CreateInstallBox(p->frame, &p->install, &p->remove, SoundInstall, SoundRemove, p);
   Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, mb, XmNspacing, 15, nullptr);
   p->message = XtVaCreateManagedWidget("message", xmLabelGadgetClass, rc, XmNalignment,
                                        XmALIGNMENT_CENTER, nullptr);
   Widget row = XtVaCreateManagedWidget("fileName", xmRowColumnWidgetClass, rc, XmNorientation,
                                        XmHORIZONTAL, nullptr);
   GX_CreateFormLabel(Config_GetString("Device", "DeviceMsg"), "label", row, "labelForm");
   p->deviceCombo = PathCombo(row, dialog, SoundDeviceSelected, SoundDeviceTyped, p);
   p->startConnected =
      XtVaCreateManagedWidget("startConnected", xmToggleButtonGadgetClass, rc, nullptr);
   GX_SetLabel(p->startConnected, "Start Connected");
   XtAddCallback(p->startConnected, XmNvalueChangedCallback, SoundStartConnected, p);
   XtManageChild(p->frame);
   ConfigEditor_AddApplyCallback(editor, SoundApply, p);
   ConfigEditor_AddRevertCallback(editor, SoundRevert, p);
   SoundModel_Load(&p->values);
   SoundRefresh(p);
   return &p->header;
}


void
SoundPanel_Destroy(ConfigPanel *panel)
{
   SoundPanel *p = reinterpret_cast<SoundPanel *>(panel);
   if (p != nullptr) {
      free(p->values.device);
      free(p);
   }
}
