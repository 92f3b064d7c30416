/*
 * PortPanels.cpp --
 *
 *    The configuration editor's panels of the floppy drives, ethernet
 *    adapters, serial ports and parallel ports.  The four share one
 *    shape: a group entry with one entry per device, and one form with
 *    the type, the host path, Install and Remove, and the few toggles
 *    of each kind.  A table says what each kind shows.
 */
#include "gui/GuiX.h"
#include "gui/editor/EditorInt.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>

#include "devices/floppy/FloppyBackend.h"
#include "gui/Commands.h"
#include "gui/Controls.h"
#include "gui/DialogUtil.h"
#include "gui/Help.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Size of the per-device arrays in PortPanel. No count in PortDescs may be larger, because the
// loops run up to that count.
enum { kMaxPorts = 4 };

// The fixed texts and widget names in which the kinds differ. Each title comes as a message key
// with a default that is used when the configuration has no text for it.
struct PortLook {
   const char *group, *groupKey, *groupDefault;
   const char *entryFmt;  // outline entry names
   const char *prefixFmt; // label prefix with the 1-based number, or null
   const char *frame, *titleKey, *titleDefault;
   const char *helpTag;
   bool registers; // listed for the Devices menu as prefix%d
};

// Indexed by PortKind, so the rows must stay in the order of that enum: floppy, ethernet, serial,
// parallel.
const PortLook kLooks[PORT_KINDS] = {
   {"floppy", "FloppyDrivesMsg", "Floppy Drives", "floppy%d", nullptr, "floppy", "FloppyDriveMsg",
    "Floppy Drive", "floppyConfig", true},
   {"ethernet", "EthernetAdaptersMsg", "Ethernet Adapters", "net%d", nullptr, "ethernet",
    "NetAdapterMsg", "Ethernet Adapter", "netConfig", false},
   {"serial", "SerialPortsMsg", "Serial Ports", "serial%d", "COM%d", "serial", "SerialPortMsg",
    "Serial Port", "serialConfig", true},
   {"parallel", "ParallelPortsMsg", "Parallel Ports", "parallel%d", "LPT%d", "parallel",
    "ParallelPortMsg", "Parallel Port", "parallelConfig", true},
};

struct PortPanel;
// Gives PortMenuShow both the device and its panel through a single callback pointer. The entries
// live inside PortPanel, so the pointers remain good as long as the panel does.
struct PortEditArg {
   int index;
   PortPanel *panel;
};

// State of one panel, which covers all devices of its kind but has a single form, always showing
// values[shown]. The user's changes go into values first and reach the configuration only through
// PortApply.
struct PortPanel {
   // Must remain the first member: PortShow and PortPanel_Destroy get a pointer to this header and
   // cast it back to the whole panel.
   ConfigPanel header;
   PortKind kind;
   ConfigEditor *editor;
   Widget group;
   Widget frame;
   Widget typeCombo;
   Widget pathRow;
   Widget pathCombo;
   Widget startConnected; // none for ethernet
   Widget bidirectional;  // parallel only
   Widget create;         // floppy only
   Widget install, remove;
   Widget entries[kMaxPorts];
   PortValues values[kMaxPorts];
   PortEditArg editArgs[kMaxPorts];
   int shown;
   // Set while PortRefreshForm fills the widgets, so that the callbacks this sets off are not
   // taken for edits by the user.
   bool refreshing;
};


int
PortCount(const PortPanel *p)
{
   return PortDescs[p->kind].count;
}


PortValues *
PortShown(PortPanel *p)
{
   return &p->values[p->shown];
}


// Redraws the outline entry of one device from its values. The type indexes the kind's table of
// names and so has to be below numTypes.
void
PortRefreshLabel(PortPanel *p, int i)
{
   const PortDesc &d = PortDescs[p->kind];
   const PanelName &type = d.types[p->values[i].type];
   char prefix[16] = "";

   if (kLooks[p->kind].prefixFmt != nullptr) {
      // Devices count from 0 but their labels from 1: serial device 0 appears as "COM1". Kinds
      // without a format keep the empty prefix.
      snprintf(prefix, sizeof prefix, kLooks[p->kind].prefixFmt, i + 1);
   }
   Editor_SetEntryLabel(p->entries[i], p->values[i].present, PanelModel_Label(type), type.name,
                        prefix);
}


// True only for a name that is given and that stat cannot reach. An empty path is not missing, so
// Create is not offered for it; any stat failure counts as missing, a directory without search
// permission included.
bool
PortFileMissing(const char *path)
{
   struct stat st;
   return path != nullptr && *path != 0 && stat(path, &st) != 0;
}


// Brings the single form in line with the shown device: first the values, then which controls may
// be used under its edit mode. It changes widgets only and sets no change marks, so it can be
// called at any time once the form is built.
void
PortRefreshForm(PortPanel *p)
{
   PortValues *v = PortShown(p);
   bool all = v->editMode == DEVICE_EDIT_ALL;

   p->refreshing = true;
   XtVaSetValues(p->typeCombo, XmNselectedPosition, (int)v->type, nullptr);
   Editor_ComboSetText(p->pathCombo, v->path);
   // Ethernet leaves early because its form has no Start Connected toggle and its sensitivity does
   // not follow editMode. This way out must clear refreshing too, or all later edits would be
   // ignored.
   if (p->kind == PORT_ETHERNET) {
      // Unmapping hides the row but keeps its place in the layout, so the form does not jump when
      // the type changes.
      XtSetMappedWhenManaged(p->pathRow, v->type == ETHERNET_TYPE_CUSTOM);
      XtSetSensitive(p->install, !v->present);
      XtSetSensitive(p->remove, v->present);
      p->refreshing = false;
      return;
   }
   XmToggleButtonGadgetSetState(p->startConnected, v->startConnected, False);
   XtSetSensitive(p->startConnected, all);
   if (p->bidirectional != nullptr) {
      XmToggleButtonGadgetSetState(p->bidirectional, v->bidirectional, False);
      // A port on a file cannot be bidirectional, and PortModel_SetType drops the setting for that
      // type, so the toggle is greyed as well.
      XtSetSensitive(p->bidirectional, all && v->type != PORT_TYPE_FILE);
   }
   if (p->create != nullptr) {
      // Create is offered only for a file that is not there yet; once the image exists the button
      // goes grey at the next refresh.
      XtSetSensitive(p->create, v->type == PORT_TYPE_FILE && PortFileMissing(v->path));
   }
   XtSetSensitive(p->install, !v->present && all);
   XtSetSensitive(p->remove, v->present && all);
   // An insensitive frame disables everything inside it, whatever the single controls were set to
   // above.
   XtSetSensitive(p->frame, v->editMode != DEVICE_EDIT_NONE);
   p->refreshing = false;
}


// Makes a device the shown one and raises the form. The index has to be stored first, because
// PortRefreshForm reads it to find the values.
void
PortShowIndex(PortPanel *p, int index)
{
   p->shown = index;
   PortRefreshLabel(p, index);
   PortRefreshForm(p);
   ConfigEditor_ShowDetail(p->editor, p->frame);
}


// Called when an entry of this panel is chosen in the outline. If the choice matches no device
// entry, as with the group's own entry, device 0 is shown.
void
PortShow(ConfigEditor *, ConfigPanel *panel, int positionIndex)
{
   PortPanel *p = reinterpret_cast<PortPanel *>(panel);
   int index = 0;
   for (int i = 0; i < PortCount(p); i++) {
      if (p->entries[i] == panel->selectedEntry) {
         index = i;
      }
   }
   (void)positionIndex;
   PortShowIndex(p, index);
}


void
PortMenuShow(void *arg)
{
   PortEditArg *a = static_cast<PortEditArg *>(arg);
   PortShowIndex(a->panel, a->index);
}


// Common end of a change to type or presence: both appear in the outline label as well as in the
// form, so both are redrawn.
void
PortChanged(PortPanel *p)
{
   ConfigEditor_SetDirty();
   PortRefreshLabel(p, p->shown);
   PortRefreshForm(p);
}


void
PortTypeSelected(Widget, XtPointer data, XtPointer callData)
{
   PortPanel *p = static_cast<PortPanel *>(data);
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   PortValues *v = PortShown(p);
   int type = cb->item_position;

   // The position is tested as a signed number before the cast, since a negative one would turn
   // into a huge type.
   if (p->refreshing || type < 0 || type >= PortDescs[p->kind].numTypes) {
      return;
   }
   // Picking the same type again is no change, except for ethernet, where every pick is stored and
   // marks the configuration as changed.
   if ((uint32_t)type != v->type || p->kind == PORT_ETHERNET) {
      PortModel_SetType(p->kind, v, (uint32_t)type);
      PortChanged(p);
   }
}


// Common end of typed and picked paths. It does not call PortRefreshForm, which would set the
// field's text again from within that field's own callback; only the outline label and the Create
// button depend on the path, so just these are updated.
void
PortTakePath(PortPanel *p, const char *text)
{
   if (!p->refreshing && PortModel_SetPath(PortShown(p), text)) {
      ConfigEditor_SetDirty();
      PortRefreshLabel(p, p->shown);
      if (p->create != nullptr) {
         XtSetSensitive(p->create, PortShown(p)->type == PORT_TYPE_FILE &&
                                      PortFileMissing(PortShown(p)->path));
      }
   }
}


/* Every edit of the path is kept at once: a path typed and never
 * confirmed with Return is not lost when the user clicks elsewhere. */
void
PortPathTyped(Widget w, XtPointer data, XtPointer)
{
   char *text = XmTextFieldGetString(w);
   PortTakePath(static_cast<PortPanel *>(data), text);
   XtFree(text);
}


void
PortPathSelected(Widget, XtPointer data, XtPointer callData)
{
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   char *text = Editor_ItemText(cb->item_or_text);
   PortTakePath(static_cast<PortPanel *>(data), text);
   XtFree(text);
}


void
PortStartConnected(Widget, XtPointer data, XtPointer)
{
   PortPanel *p = static_cast<PortPanel *>(data);
   if (!p->refreshing) {
      PortValues *v = PortShown(p);
      // Flips the stored value without asking the widget. This holds because PortRefreshForm sets
      // the toggle from the same value whenever another device is shown.
      v->startConnected = !v->startConnected;
      v->changed[PORT_STARTCONNECTED] = 1;
      ConfigEditor_SetDirty();
   }
}


void
PortBidirectional(Widget w, XtPointer data, XtPointer)
{
   PortPanel *p = static_cast<PortPanel *>(data);
   if (!p->refreshing) {
      PortValues *v = PortShown(p);
      v->bidirectional = XmToggleButtonGadgetGetState(w);
      v->changed[PORT_BIDIRECTIONAL] = 1;
      ConfigEditor_SetDirty();
   }
}


// Install and Remove both end here. A request that changes nothing is dropped, except for
// ethernet, which always sets the change mark.
void
PortSetPresent(PortPanel *p, bool present)
{
   PortValues *v = PortShown(p);
   if (v->present != present || p->kind == PORT_ETHERNET) {
      v->present = present;
      v->changed[PORT_PRESENT] = 1;
      PortChanged(p);
   }
}


void
PortInstall(Widget, XtPointer data, XtPointer)
{
   PortSetPresent(static_cast<PortPanel *>(data), true);
}


void
PortRemove(Widget, XtPointer data, XtPointer)
{
   PortSetPresent(static_cast<PortPanel *>(data), false);
}


// Makes an empty floppy image under the name now in the path field. The text is taken from the
// widget and must be freed on each way out.
void
PortCreateFloppy(Widget, XtPointer data, XtPointer)
{
   PortPanel *p = static_cast<PortPanel *>(data);
   char *path = XmTextFieldGetString(Editor_ComboField(p->pathCombo));
   struct stat st;

   // The question comes up only when the name exists, and answer 1 leaves the file alone.
   if (stat(path, &st) == 0 && Msg_Question(Msg_YesNoButtons, "msg.guifloppy.overwrite",
                                            "File %s exists.  Overwrite?\n", path) == 1) {
      XtFree(path);
      return;
   }
   // These kinds are turned away before FloppyImage_Create, which would otherwise be given a
   // directory, a FIFO or a device node as its target.
   if (PanelModel_PathKind(path) == PATH_DIRECTORY || PanelModel_PathKind(path) == PATH_FIFO ||
       PanelModel_PathKind(path) == PATH_DEVICE) {
      Msg_Append("msg.guifloppy.notfile", "%s is not a regular file.\n", path);
      Msg_Post(MSG_ERROR, "msg.guifloppy.bad", "Error creating floppy image.\n");
   } else if (FloppyImage_Create(path)) {
      Msg_Post(MSG_INFO, "msg.guifloppy.good", "Floppy image %s created.\n", path);
   } else {
      Msg_Post(MSG_ERROR, "msg.guifloppy.bad", "Error creating floppy image.\n");
   }
   XtFree(path);
   // Needed after success, so that Create goes grey now that the file exists.
   PortRefreshForm(p);
}


void
PortComboBrowsed(void *data, const char *path)
{
   GX_ComboSelectItem(static_cast<Widget>(data), path);
}


// Starts a horizontal row with its label and returns it; the caller adds the value widgets, which
// land to the right of the label.
Widget
PortRow(Widget rc, const char *name, const char *label, const char *labelForm)
{
   Widget row = XtVaCreateManagedWidget(name, xmRowColumnWidgetClass, rc, XmNorientation,
                                        XmHORIZONTAL, nullptr);
   GX_CreateFormLabel(label, "label", row, labelForm);
   return row;
}


// Builds the one form shared by all devices of the kind. Widgets a kind does not have keep the
// null from calloc, and PortRefreshForm tests for that. No values are filled in here.
void
PortBuildForm(PortPanel *p, Widget detail, Widget dialog)
{
   const PortLook &look = kLooks[p->kind];
   const PortDesc &desc = PortDescs[p->kind];

   p->frame = Editor_CreateFrame(detail, look.frame,
                                 Config_GetString(look.titleDefault, "%s", look.titleKey));
   GX_RegisterHelp(p->frame, look.helpTag);
   if (p->kind == PORT_ETHERNET) {
      // Adapters change only while the machine is off without saved state.
      GX_AddSensitivity(p->frame, MACHINE_OFF);
   }
   Widget mb =
      Editor_CreateInstallBox(p->frame, &p->install, &p->remove, PortInstall, PortRemove, p);
   Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, mb, nullptr);

   bool ethernet = p->kind == PORT_ETHERNET;
   Widget typeRow = PortRow(rc, ethernet ? "connectionType" : "fileType",
                            ethernet ? Config_GetString("Connection Type", "ConnectionTypeMsg")
                                     : Config_GetString("Type", "FileTypeMsg"),
                            "labelForm");
   Widget typeForm = XtVaCreateManagedWidget("value", xmFormWidgetClass, typeRow, nullptr);
   p->typeCombo =
      XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, typeForm, XmNcomboBoxType,
                              XmDROP_DOWN_LIST, XmNvisibleItemCount, desc.numTypes, nullptr);
   // Room for four labels, so no kind may have more than four types in PortDescs.
   const char *labels[4];
   for (int i = 0; i < desc.numTypes; i++) {
      labels[i] = PanelModel_Label(desc.types[i]);
   }
   Editor_ComboSetItems(p->typeCombo, labels, desc.numTypes);
   XtAddCallback(p->typeCombo, XmNselectionCallback, PortTypeSelected, p);

   p->pathRow = PortRow(rc, ethernet ? "kynet" : "fileName",
                        ethernet ? Config_GetString("KYnet", "KYnetMsg")
                                 : Config_GetString("Path", "PathMsg"),
                        "label");
   Widget value = XtVaCreateManagedWidget("value", xmRowColumnWidgetClass, p->pathRow,
                                          XmNorientation, XmHORIZONTAL, nullptr);
   Widget pathForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, value, nullptr);
   p->pathCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, pathForm, XmNcomboBoxType,
                                          XmDROP_DOWN_COMBO_BOX, nullptr);
   XtAddCallback(p->pathCombo, XmNselectionCallback, PortPathSelected, p);
   // Typing is caught on the text field inside the combo box, since the selection callback above
   // does not report each keystroke.
   XtAddCallback(Editor_ComboField(p->pathCombo), XmNvalueChangedCallback, PortPathTyped, p);
   Widget choose = GX_CreateFormButton(Config_GetString("Choose...", "Choose...Msg"), "button",
                                       value, "choose", nullptr, nullptr);
   GX_AddBrowseCallback(choose, XmNactivateCallback, "", dialog, PortComboBrowsed, p->pathCombo,
                        GX_FILE_ANY);

   if (p->kind == PORT_PARALLEL) {
      p->bidirectional =
         XtVaCreateManagedWidget("bidirectional", xmToggleButtonGadgetClass, rc, nullptr);
      GX_SetLabel(p->bidirectional, "Bidirectional");
      XtAddCallback(p->bidirectional, XmNvalueChangedCallback, PortBidirectional, p);
   }
   if (!ethernet) {
      Widget parent = rc;
      if (p->kind == PORT_FLOPPY) {
         // Only the floppy form has a second widget on this line. The extra form lets Start
         // Connected sit at the left edge and Create at the right.
         parent = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
      }
      p->startConnected =
         XtVaCreateManagedWidget("startconnected", xmToggleButtonGadgetClass, parent, nullptr);
      GX_SetLabel(p->startConnected, "Start Connected");
      XtAddCallback(p->startConnected, XmNvalueChangedCallback, PortStartConnected, p);
      if (p->kind == PORT_FLOPPY) {
         XtVaSetValues(p->startConnected, XmNleftAttachment, XmATTACH_FORM, nullptr);
         p->create = GX_CreateLabelled("create", xmPushButtonGadgetClass, parent, "Create",
                                       PortCreateFloppy, p);
         XtVaSetValues(p->create, XmNrightAttachment, XmATTACH_FORM, nullptr);
      }
   }
   XtManageChild(p->frame);
}


// Offers every device to the model, not just the shown one, since the user may have edited several
// before applying. The change marks decide which keys are written.
void
PortApply(void *data)
{
   PortPanel *p = static_cast<PortPanel *>(data);
   for (int i = 0; i < PortCount(p); i++) {
      PortModel_Apply(p->kind, i, &p->values[i]);
   }
}


// Throws away unsaved edits by loading all devices again. All outline labels are redrawn, while
// the form needs refreshing only for the shown device.
void
PortRevert(void *data)
{
   PortPanel *p = static_cast<PortPanel *>(data);
   for (int i = 0; i < PortCount(p); i++) {
      PortModel_Load(p->kind, i, &p->values[i]);
      PortRefreshLabel(p, i);
   }
   PortRefreshForm(p);
}


/* The guest tools installation changed floppy 0's settings. */
void
PortToolsInstalled(void *data)
{
   PortPanel *p = static_cast<PortPanel *>(data);
   // The settings are read back from the configuration, so no field needs a change mark. Whatever
   // was edited for floppy 0 but not applied is replaced.
   PortModel_Load(PORT_FLOPPY, 0, &p->values[0]);
   ConfigEditor_SetModified(true);
   // The form moves to floppy 0, but the detail area is not switched: if another panel is in
   // front, it stays there.
   p->shown = 0;
   PortRefreshLabel(p, 0);
   PortRefreshForm(p);
}


// Builds a complete panel of one kind. The order matters: values are loaded before the labels that
// show them, and the form must exist before the last refresh fills it.
ConfigPanel *
PortPanelCreate(PortKind kind, ConfigEditor *editor, Widget container, Widget parentEntry,
                Widget detail, Widget dialog)
{
   const PortLook &look = kLooks[kind];
   // The zeroed memory is relied upon: absent widgets and unused paths are null, device 0 is the
   // shown one and refreshing is off.
   PortPanel *p = static_cast<PortPanel *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(579)", __LINE__);
   }
   p->header.showDetail = PortShow;
   p->kind = kind;
   p->editor = editor;
   p->group = Editor_CreateEntry(container, parentEntry, look.group,
                                 Config_GetString(look.groupDefault, "%s", look.groupKey), nullptr);
   XtManageChild(p->group);
   for (int i = 0; i < PortCount(p); i++) {
      PortModel_Load(kind, i, &p->values[i]);
      p->values[i].editMode = DEVICE_EDIT_ALL;
      char name[16];
      snprintf(name, sizeof name, look.entryFmt, i);
      p->entries[i] = Editor_CreateEntry(container, p->group, name, "", p);
      PortRefreshLabel(p, i);
      XtManageChild(p->entries[i]);
      p->editArgs[i] = {i, p};
      if (look.registers) {
         // The buffer is used again for the registered name, built from the configuration prefix
         // and the index, such as "serial0". The longest, "parallel0", has 9 characters and fits
         // well.
         snprintf(name, sizeof name, "%s%d", PortDescs[kind].prefix, i);
         // The address of editMode is handed out so that the mode can be changed from outside the
         // panel. The values array must therefore never move while the panel is registered.
         GX_RegisterDeviceEditor(name, p->entries[i], p->group, container, PortMenuShow,
                                 &p->values[i].editMode, &p->editArgs[i]);
      }
   }
   PortBuildForm(p, detail, dialog);
   ConfigEditor_AddApplyCallback(editor, PortApply, p);
   ConfigEditor_AddRevertCallback(editor, PortRevert, p);
   if (kind == PORT_FLOPPY) {
      GX_SetToolsInstallCallback(PortToolsInstalled, p);
   }
   PortRefreshForm(p);
   return &p->header;
}

} // namespace


// Like its three siblings below, it only picks the kind. The returned header is part of a larger
// PortPanel, so it must be released with PortPanel_Destroy and not with a plain free, which would
// lose the paths.
ConfigPanel *
FloppyPanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                   Widget detail, Widget dialog)
{
   return PortPanelCreate(PORT_FLOPPY, editor, container, parentEntry, detail, dialog);
}


ConfigPanel *
EthernetPanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                     Widget detail, Widget dialog)
{
   return PortPanelCreate(PORT_ETHERNET, editor, container, parentEntry, detail, dialog);
}


ConfigPanel *
SerialPanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                   Widget detail, Widget dialog)
{
   return PortPanelCreate(PORT_SERIAL, editor, container, parentEntry, detail, dialog);
}


ConfigPanel *
ParallelPanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                     Widget detail, Widget dialog)
{
   return PortPanelCreate(PORT_PARALLEL, editor, container, parentEntry, detail, dialog);
}


// Frees the paths and the panel, but no widgets. The apply, revert and menu callbacks were
// registered with this memory, so none of them may run afterwards.
void
PortPanel_Destroy(ConfigPanel *panel)
{
   PortPanel *p = reinterpret_cast<PortPanel *>(panel);
   if (p == nullptr) {
      return;
   }
   // Goes through all four slots whatever the device count is: unused ones still hold null, which
   // free ignores.
   for (PortValues &v : p->values) {
      free(v.path);
   }
   free(p);
}
