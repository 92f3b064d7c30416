/*
 * DrivesPanel.cpp --
 *
 *    The configuration editor's panel of the four IDE and seven SCSI
 *    drives: one outline entry per drive, one form for the drive shown
 *    (device type, mode, file name, install and remove), with the
 *    virtual disk's capacity and Create and Shrink, or the buttons of
 *    the plain and raw disk dialogs.  The disk library is asked about a
 *    drive's file once per file name, not per keystroke, and never about
 *    anything but a readable regular file.
 */
#include "gui/GuiX.h"
#include "gui/editor/EditorInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/ComboBox.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include "gui/DialogUtil.h"
#include "gui/Help.h"
#include "gui/MainWindow.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Msg.h"

namespace {

// The panel most recently created, kept for DrivesPanel_SlavesHaveMasters, whose callers pass no
// panel. DrivesPanel_Create sets it and DrivesPanel_Destroy clears it.
DrivesPanel *thePanel;
bool refreshing; // the form is being filled: its callbacks are not the user's

/* A pause in typing after which the typed file name is looked at. */
const unsigned long kProbeDelayMs = 400;


// Returns a pointer into the panel's own arrays, so it stays good until the panel is freed. The
// index is not checked here: it must be below DRIVES_SCSI or DRIVES_IDE for the bus asked for.
DriveValues *
DrivesAt(DrivesPanel *p, bool scsi, int index)
{
   return scsi ? &p->scsi[index] : &p->ide[index];
}


const PanelName *
DrivesTypes(bool scsi)
{
   return scsi ? DriveScsiTypes : DriveIdeTypes;
}


// Rebuilds the outline text of one drive from its current values. It works for a drive that is not
// on the form, which is how create and revert update every entry. The device type is used as a
// table index and must be below DRIVE_TYPES.
void
DrivesRefreshLabel(DrivesPanel *p, bool scsi, int index)
{
   DriveValues *d = DrivesAt(p, scsi, index);
   const PanelName &type = DrivesTypes(scsi)[d->deviceType];
   char label[32];

   DriveModel_Label(scsi, index, label, sizeof label);
   Widget entry = scsi ? p->scsiEntries[index] : p->ideEntries[index];
   Editor_SetEntryLabel(entry, d->present, type.label, type.name, label);
}


/* The library's answer for name, asked only when the name changed. */
const DiskInfo *
DrivesProbe(DrivesPanel *p, const char *name, bool ask)
{
   // An empty name has no answer, and the cached answer for the previous name is left alone.
   if (name == nullptr || *name == 0) {
      return nullptr;
   }
   // A null answer is remembered too: once a name has been probed without success, asking again
   // returns null without touching the file. A file that changes under the same name is therefore
   // noticed only after DrivesForgetProbe.
   if (p->probedName != nullptr && strcmp(p->probedName, name) == 0) {
      return p->probed;
   }
   // While the user is typing, a new name yields null rather than the answer for the old name, so
   // the form treats the file as not recognised until the delayed probe runs.
   if (!ask) {
      return nullptr;
   }
   // probed and probedName describe the same file and are replaced together. The panel owns the
   // info, so a pointer returned earlier is dead after this.
   if (p->probed != nullptr) {
      Disk_FreeInfo(p->probed);
   }
   free(p->probedName);
   p->probedName = strdup(name);
   p->probed = DriveModel_ProbeFile(name);
   return p->probed;
}


// Drops the cached answer so that the next asking refresh looks at the file again. Needed whenever
// the file may have changed while its name stayed the same, as after create or shrink.
void
DrivesForgetProbe(DrivesPanel *p)
{
   free(p->probedName);
   p->probedName = nullptr;
   if (p->probed != nullptr) {
      Disk_FreeInfo(p->probed);
      p->probed = nullptr;
   }
}


void
DrivesManage(Widget w, bool managed)
{
   if (managed) {
      XtManageChild(w);
   } else {
      XtUnmanageChild(w);
   }
}


// Fills the whole form from the shown drive's values and the disk library's answer, then sets
// which parts are visible and usable. With ask false the library is not consulted for a new name.
// It changes none of the drive's values, so it can be called at any time once the form is built.
void
DrivesRefresh(DrivesPanel *p, bool ask)
{
   DriveValues *d = DrivesPanel_Shown(p);

   // Setting a text field runs its value-changed callback at once. Without this flag, filling the
   // form would be taken for user edits and mark the configuration dirty. No path may leave the
   // function before the flag is cleared at the end.
   refreshing = true;
   // titleScsi remembers which title is on display, so the label is only set when the bus really
   // changes.
   if (p->isScsi != p->titleScsi) {
      GX_SetLabel(p->title, p->isScsi ? "SCSI Drive" : "IDE Drive");
      p->titleScsi = p->isScsi;
   }
   XtVaSetValues(p->typeCombo, XmNselectedPosition, (int)d->deviceType, nullptr);
   XtVaSetValues(p->modeCombo, XmNselectedPosition, (int)d->mode, nullptr);
   char *shownText = XmTextFieldGetString(p->fileText);
   const char *name = d->fileName != nullptr ? d->fileName : "";
   // The text is replaced only when it differs. During typing the field usually holds the name
   // already, and rewriting it would throw the cursor to the end.
   if (strcmp(shownText, name) != 0) {
      XmTextFieldSetString(p->fileText, const_cast<char *>(name));
      XmTextFieldSetInsertionPosition(p->fileText, XmTextFieldGetLastPosition(p->fileText));
   }
   XtFree(shownText);
   XmToggleButtonSetState(p->startConnected, d->startConnected, False);
   XtSetSensitive(p->startConnected, d->editMode == DEVICE_EDIT_ALL);

   bool exists = PanelModel_PathKind(d->fileName) != PATH_MISSING;
   // A CD-ROM drive's file is never probed as a disk, so for it info stays null and recognised
   // stays false.
   bool cdrom = d->deviceType == DRIVE_TYPE_CDROM;
   const DiskInfo *info = cdrom ? nullptr : DrivesProbe(p, d->fileName, ask);
   // A file the library reports as raw counts as not recognised: the user's own type and capacity
   // stay in effect for it.
   bool recognised = info != nullptr && info->kind != DISK_KIND_RAW;
   char capacity[32];
   // The default is the capacity the user typed last. It gives way to the real size only for a
   // recognised disk.
   snprintf(capacity, sizeof capacity, "%s", p->capacityText);
   if (recognised) {
      // 2048 sectors make one megabyte, so a disk of 4096000 sectors shows as 2000. The division
      // drops any remainder.
      snprintf(capacity, sizeof capacity, "%u", info->numSectors / 2048);
      // The kind found in the file overrides what the combo box displays, but d->deviceType is
      // left as it was, so merely looking at a drive does not change the configuration. A kind not
      // listed here keeps the drive's own type on display.
      int shownType = (int)d->deviceType;
      if (info->kind == DISK_KIND_PLAIN) {
         shownType = DRIVE_TYPE_PLAIN;
      } else if (info->kind == DISK_KIND_COW) {
         shownType = DRIVE_TYPE_VIRTUAL;
      } else if (info->kind == DISK_KIND_SAFERAW) {
         shownType = DRIVE_TYPE_RAW;
      }
      XtVaSetValues(p->typeCombo, XmNselectedPosition, shownType, nullptr);
   }
   // A negative result stands for an unknown amount, which is also used when the drive has no file
   // name. Otherwise bytes are turned into whole megabytes: 1572864000 bytes show as 1500.
   int64_t freeBytes = d->fileName != nullptr ? Hostinfo_GetFreeSpace(d->fileName) : -1;
   char avail[32];
   if (freeBytes < 0) {
      snprintf(avail, sizeof avail, "Unknown");
   } else {
      snprintf(avail, sizeof avail, "%lld", (long long)(freeBytes / 1048576));
   }
   XmTextFieldSetString(p->availValue, avail);
   XmTextFieldSetString(p->capValue, capacity);

   // At most one of these three forms is on screen, since they test the same value against
   // different types. A CD-ROM drive gets none of them and shows the Start Connected toggle
   // instead.
   DrivesManage(p->diskForm, d->deviceType == DRIVE_TYPE_VIRTUAL);
   DrivesManage(p->plainForm, d->deviceType == DRIVE_TYPE_PLAIN);
   DrivesManage(p->rawForm, d->deviceType == DRIVE_TYPE_RAW);
   DrivesManage(p->startConnected, cdrom);
   XtSetSensitive(p->modeCombo, !cdrom);
   // Once the file is recognised its contents settle the type, so the choice is locked until
   // another file is named.
   XtSetSensitive(p->typeCombo, cdrom || !recognised);
   // The create buttons are offered only when nothing exists at the path, so a disk is not created
   // over an existing file from here.
   XtSetSensitive(p->createDisk, !exists);
   // The test of recognised must come first: it guarantees that info is not null. Only a virtual
   // disk that is a root can be shrunk.
   XtSetSensitive(p->shrink, recognised && info->kind == DISK_KIND_COW && info->isRoot);
   // The capacity is an input only for a disk still to be created. For a recognised one it reports
   // the size.
   XtSetSensitive(p->capValue, !recognised);
   XtSetSensitive(p->plainCreate, !exists);
   XtSetSensitive(p->plainEdit, recognised);
   XtSetSensitive(p->rawCreate, !exists);
   XtSetSensitive(p->rawEdit, recognised);

   // Install and Remove exclude each other, and both need full edit rights. The whole frame is
   // greyed out only when no editing is allowed.
   XtSetSensitive(p->install, !d->present && d->editMode == DEVICE_EDIT_ALL);
   XtSetSensitive(p->remove, d->present && d->editMode == DEVICE_EDIT_ALL);
   XtSetSensitive(p->frame, d->editMode != DEVICE_EDIT_NONE);
   refreshing = false;
}


// The common path for showing a drive, from the outline or from a menu. The bus and index must be
// set first, because the refresh and all the form's callbacks find their drive through them.
void
DrivesShowDrive(DrivesPanel *p, ConfigEditor *editor, bool scsi, int index)
{
   p->isScsi = scsi;
   p->current = index;
   DrivesRefreshLabel(p, scsi, index);
   DrivesRefresh(p, true);
   ConfigEditor_ShowDetail(editor, p->frame);
}


// The outline's entry point. It works out the bus from the parent of the selected entry and takes
// the position within that group as the drive number, which holds because DrivesCreateBus adds the
// entries in drive order.
void
DrivesShow(ConfigEditor *editor, ConfigPanel *panel, int positionIndex)
{
   // The cast relies on the header being the first member of DrivesPanel; DrivesPanel_Create hands
   // out that same address.
   DrivesPanel *p = reinterpret_cast<DrivesPanel *>(panel);
   Widget parent = nullptr;
   XtVaGetValues(panel->selectedEntry, XmNentryParent, &parent, nullptr);
   bool scsi = parent == p->scsiGroup;
   int count = scsi ? DRIVES_SCSI : DRIVES_IDE;
   // The position is clamped to the bus: with four IDE drives, -1 becomes 0 and 9 becomes 3.
   int index = positionIndex < 0 ? 0 : positionIndex >= count ? count - 1 : positionIndex;
   DrivesShowDrive(p, editor, scsi, index);
}


// Called with the DriveEditData record registered for the drive, which already names the bus and
// index, so no outline selection is needed.
void
DrivesMenuShow(void *arg)
{
   DriveEditData *e = static_cast<DriveEditData *>(arg);
   DrivesShowDrive(e->panel, e->editor, e->scsi, e->index);
}


// Records that the user changed one field of the shown drive and that the editor has something to
// apply. Call it while that drive is still the shown one, or the mark lands on another drive.
void
DrivesChanged(DrivesPanel *p, DriveField field)
{
   DrivesPanel_Shown(p)->changed[field] = 1;
   ConfigEditor_SetDirty();
}


void
DrivesTypeSelected(Widget, XtPointer data, XtPointer callData)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   DriveValues *d = DrivesPanel_Shown(p);
   int index = cb->item_position;

   // The position goes straight into deviceType, which later indexes the type table, so anything
   // outside the table is turned away here.
   if (refreshing || index < 0 || index >= DRIVE_TYPES) {
      return;
   }
   // Picking the type already stored does not mark the drive changed, but the refresh below still
   // runs and puts the combo box and forms back in step.
   if ((uint32_t)index != d->deviceType) {
      d->deviceType = (uint32_t)index;
      DrivesChanged(p, DRIVE_DEVICETYPE);
   }
   DrivesRefreshLabel(p, p->isScsi, p->current);
   DrivesRefresh(p, true);
}


void
DrivesModeSelected(Widget, XtPointer data, XtPointer callData)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
   DriveValues *d = DrivesPanel_Shown(p);

   if (!refreshing && cb->item_position >= 0 && cb->item_position < DRIVE_MODES &&
       (uint32_t)cb->item_position != d->mode) {
      d->mode = (uint32_t)cb->item_position;
      DrivesChanged(p, DRIVE_MODE);
   }
}


void
DrivesProbeLater(XtPointer data, XtIntervalId *)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   // A timeout fires once and its id is then dead. Clearing it first keeps DrivesFileChanged and
   // DrivesPanel_Destroy from removing a timer that no longer exists.
   p->probeTimer = 0;
   DrivesRefresh(p, true);
}


// Runs on each edit of the file name, typed or set by the file browser. The name is stored and the
// form refreshed at once without asking the library; the probe follows after a pause.
void
DrivesFileChanged(Widget w, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   if (refreshing) {
      return;
   }
   char *text = XmTextFieldGetString(w);
   // The cursor is saved because the refresh may rewrite the field and move it to the end. It is
   // put back afterwards so typing can go on in the middle of a name.
   XmTextPosition cursor = XmTextFieldGetInsertionPosition(w);
   if (DriveModel_SetFileName(DrivesPanel_Shown(p), text)) {
      DrivesChanged(p, DRIVE_FILENAME);
      DrivesRefreshLabel(p, p->isScsi, p->current);
      DrivesRefresh(p, false);
      XmTextFieldSetInsertionPosition(w, cursor);
      // The library is asked once the user stops typing.
      if (p->probeTimer != 0) {
         XtRemoveTimeOut(p->probeTimer);
      }
      // Every edit restarts the delay. With keystrokes at 0, 300 and 600 ms the single probe runs
      // at about 1000 ms.
      p->probeTimer =
         XtAppAddTimeOut(XtWidgetToApplicationContext(w), kProbeDelayMs, DrivesProbeLater, p);
   }
   XtFree(text);
}


// Keeps the typed capacity so that later refreshes can put it back. There is one such text for the
// panel, not one per drive, and it is not part of the configuration, so nothing is marked dirty.
// The flag test matters: the refresh writes the size of a recognised disk into this field, and
// that must not replace the user's text.
void
DrivesCapacityChanged(Widget w, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   if (!refreshing) {
      char *text = XmTextFieldGetString(w);
      free(p->capacityText);
      p->capacityText = strdup(text);
      XtFree(text);
   }
}


void
DrivesStartConnected(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   if (!refreshing) {
      DriveValues *d = DrivesPanel_Shown(p);
      // The stored value is flipped rather than read from the toggle. The two agree because each
      // refresh sets the toggle from this value.
      d->startConnected = !d->startConnected;
      DrivesChanged(p, DRIVE_STARTCONNECTED);
   }
}


// Shared by Install and Remove. Only a real change is marked. The two buttons are switched
// directly instead of through a full refresh, so the drive's file is not looked at.
void
DrivesSetPresent(DrivesPanel *p, bool present)
{
   DriveValues *d = DrivesPanel_Shown(p);
   if (d->present != present) {
      d->present = present;
      DrivesChanged(p, DRIVE_PRESENT);
   }
   DrivesRefreshLabel(p, p->isScsi, p->current);
   XtSetSensitive(p->install, !present);
   XtSetSensitive(p->remove, present);
}


void
DrivesInstall(Widget, XtPointer data, XtPointer)
{
   DrivesSetPresent(static_cast<DrivesPanel *>(data), true);
}


void
DrivesRemove(Widget, XtPointer data, XtPointer)
{
   DrivesSetPresent(static_cast<DrivesPanel *>(data), false);
}


// Creates the disk immediately, without waiting for the editor's OK, from the texts now in the
// form. An empty file name does nothing.
void
DrivesCreateDisk(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   char *file = XmTextFieldGetString(p->fileText);
   char *capacity = XmTextFieldGetString(p->capValue);

   if (*file != 0) {
      if (DriveModel_CreateDisk(file, capacity, p->isScsi)) {
         // The same name was probably probed while the file did not exist, and that empty answer
         // is cached. Without forgetting it, the form would go on treating the new disk as
         // unrecognised.
         DrivesForgetProbe(p);
         DrivesRefresh(p, true);
      } else {
         Msg_Post(MSG_ERROR, "msg.gx_ide.create", "Disk not created.\n");
      }
   }
   XtFree(file);
   XtFree(capacity);
}


void
DrivesShrink(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   int answer = Msg_Question(Msg_YesNoButtons, "msg.guiide.shrinkQuestion",
                             "The shrink button is only effective if the\n"
                             "virtual disk has been prepared for shrinking.\n"
                             "The virtual disk may be prepared by selecting the\n"
                             "Shrink tab in a recent version of the Ostrel Tools\n"
                             "while the virtual machine is running.\n\n"
                             "Do you want to continue?\n");
   // Answer 0 is the first button, Yes. Any other answer leaves the disk untouched.
   if (answer != 0) {
      return;
   }
   char *file = XmTextFieldGetString(p->fileText);
   if (!COWDisk_Shrink(file)) {
      Msg_Post(MSG_ERROR, "msg.guiide.shrink.failed", "Failed to shrink disk \"%s\".\n", file);
   }
   XtFree(file);
   // Done after a failure too, so the form shows what is in the file now rather than what was
   // there before the attempt.
   DrivesForgetProbe(p);
   DrivesRefresh(p, true);
}


void
DrivesBrowseOk(Widget w, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   Widget text = XmFileSelectionBoxGetChild(w, XmDIALOG_TEXT);
   char *value = XmTextFieldGetString(text);
   // Setting the text runs DrivesFileChanged, which stores the name, marks the change and
   // schedules the probe. Nothing more is needed here.
   XmTextFieldSetString(p->fileText, value);
   XtFree(value);
   XtUnmanageChild(w);
}


void
DrivesBrowseCancel(Widget w, XtPointer, XtPointer)
{
   XtUnmanageChild(w);
}


// The file dialog is built on first use and then kept. OK and Cancel merely unmanage it, so it can
// be shown again with the same callbacks.
void
DrivesChoose(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   if (p->browse == nullptr) {
      Arg args[3];
      XtSetArg(args[0], XmNfileTypeMask, GX_FILE_ANY);
      XtSetArg(args[1], XmNwidth, 420);
      XtSetArg(args[2], XmNresizePolicy, XmRESIZE_GROW);
      p->browse =
         XmCreateFileSelectionDialog(GX_GetTopShell(), const_cast<char *>("browse"), args, 3);
      XtUnmanageChild(XmFileSelectionBoxGetChild(p->browse, XmDIALOG_HELP_BUTTON));
      XtAddCallback(p->browse, XmNokCallback, DrivesBrowseOk, p);
      XtAddCallback(p->browse, XmNcancelCallback, DrivesBrowseCancel, p);
   }
   XtManageChild(p->browse);
}


Widget
DrivesLabel(const char *name, Widget parent, const char *text)
{
   return GX_CreateLabelled(name, xmLabelWidgetClass, parent, text, nullptr, nullptr);
}


void
DrivesBuildTypeRow(DrivesPanel *p, Widget rc)
{
   Widget row = XtVaCreateManagedWidget("typemode", xmRowColumnWidgetClass, rc, XmNorientation,
                                        XmHORIZONTAL, nullptr);
   DrivesLabel("typelabel", row, Config_GetString("Device Type", "DeviceTypeMsg"));
   p->typeCombo =
      XtVaCreateManagedWidget("typecb", xmComboBoxWidgetClass, row, XmNcomboBoxType,
                              XmDROP_DOWN_LIST, XmNvisibleItemCount, DRIVE_TYPES, nullptr);
   // Both buses share this one combo box, filled from the IDE table. Entries go in table order
   // because the selected position is used as the type number.
   const char *types[DRIVE_TYPES];
   for (int i = 0; i < DRIVE_TYPES; i++) {
      types[i] = PanelModel_Label(DriveIdeTypes[i]);
   }
   Editor_ComboSetItems(p->typeCombo, types, DRIVE_TYPES);
   // Added after the items are in place, so filling the list cannot reach the callback.
   XtAddCallback(p->typeCombo, XmNselectionCallback, DrivesTypeSelected, p);
   DrivesLabel("modelabel", row, Config_GetString("Mode", "DeviceModeMsg"));
   p->modeCombo =
      XtVaCreateManagedWidget("modecb", xmComboBoxWidgetClass, row, XmNcomboBoxType,
                              XmDROP_DOWN_LIST, XmNvisibleItemCount, DRIVE_MODES, nullptr);
   const char *modes[DRIVE_MODES];
   for (int i = 0; i < DRIVE_MODES; i++) {
      modes[i] = PanelModel_Label(DriveModes[i]);
   }
   Editor_ComboSetItems(p->modeCombo, modes, DRIVE_MODES);
   XtAddCallback(p->modeCombo, XmNselectionCallback, DrivesModeSelected, p);
}


// The label and the button are created before the text field because the field is stretched
// between them and needs both widgets for its attachments.
void
DrivesBuildFileRow(DrivesPanel *p, Widget rc)
{
   Widget row = XtVaCreateManagedWidget("fileName", xmFormWidgetClass, rc, nullptr);
   Widget label = DrivesLabel("label", row, Config_GetString("Name", "NameMsg"));
   XtVaSetValues(label, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                 XmNbottomAttachment, XmATTACH_FORM, nullptr);
   Widget choose =
      GX_CreateLabelled("choose", xmPushButtonWidgetClass, row,
                        Config_GetString("Choose...", "Choose...Msg"), DrivesChoose, p);
   XtVaSetValues(choose, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                 nullptr);
   p->fileText = XtVaCreateManagedWidget("textfield", xmTextFieldWidgetClass, row,
                                         XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label,
                                         XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget,
                                         choose, XmNtopAttachment, XmATTACH_FORM, nullptr);
   XtAddCallback(p->fileText, XmNvalueChangedCallback, DrivesFileChanged, p);
}


void
DrivesBuildDiskForm(DrivesPanel *p, Widget rc)
{
   // Created unmanaged, like the other type-dependent forms: DrivesRefresh decides when it
   // appears.
   p->diskForm = XtVaCreateWidget("diskform", xmFormWidgetClass, rc, nullptr);
   Widget capLabel =
      DrivesLabel("caplabel", p->diskForm, Config_GetString("Capacity (MB):", "CapacityMsg"));
   XtVaSetValues(capLabel, XmNwidth, 120, XmNalignment, XmALIGNMENT_END, XmNleftAttachment,
                 XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, nullptr);
   p->capValue = XtVaCreateManagedWidget("capvalue", xmTextFieldWidgetClass, p->diskForm, XmNwidth,
                                         80, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 120,
                                         XmNtopAttachment, XmATTACH_FORM, nullptr);
   XtAddCallback(p->capValue, XmNvalueChangedCallback, DrivesCapacityChanged, p);
   Widget availLabel =
      DrivesLabel("availlabel", p->diskForm, Config_GetString("Available (MB):", "AvailableMsg"));
   XtVaSetValues(availLabel, XmNwidth, 120, XmNalignment, XmALIGNMENT_END, XmNleftAttachment,
                 XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, p->capValue,
                 nullptr);
   // A text field made to look like a label: it cannot be edited and has no cursor or border.
   // DrivesRefresh writes the free space here.
   p->availValue = XtVaCreateManagedWidget(
      "availvalue", xmTextFieldWidgetClass, p->diskForm, XmNwidth, 80, XmNeditable, False,
      XmNcursorPositionVisible, False, XmNshadowThickness, 0, XmNleftAttachment, XmATTACH_FORM,
      XmNleftOffset, 120, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, p->capValue, nullptr);
   p->createDisk = GX_CreatePushButton(Config_GetString("Create", "CreateMsg"), "create",
                                       p->diskForm, DrivesCreateDisk, p);
   XtVaSetValues(p->createDisk, XmNwidth, 80, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                 XmATTACH_FORM, nullptr);
   p->shrink = GX_CreatePushButton(Config_GetString("Shrink", "ShrinkMsg"), "shrink", p->diskForm,
                                   DrivesShrink, p);
   XtVaSetValues(p->shrink, XmNwidth, 80, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                 XmATTACH_WIDGET, XmNtopWidget, p->createDisk, nullptr);
}


// Builds the form shared in layout by raw and plain disks: an Edit button on the left and a Create
// button on the right, below an inner form that serves as their upper anchor. Both buttons are
// returned through the pointers for DrivesRefresh to enable or disable, and both callbacks receive
// the panel.
Widget
DrivesBuildEditForm(DrivesPanel *p, Widget rc, const char *name, const char *editLabel,
                    const char *createLabel, XtCallbackProc edit, XtCallbackProc create,
                    Widget *editButton, Widget *createButton)
{
   Widget form = XtVaCreateWidget(name, xmFormWidgetClass, rc, nullptr);
   Widget inner = XtVaCreateManagedWidget("form", xmFormWidgetClass, form, XmNhorizontalSpacing, 10,
                                          XmNtopAttachment, XmATTACH_FORM, nullptr);
   *editButton = GX_CreatePushButton(editLabel, "edit", form, edit, p);
   XtVaSetValues(*editButton, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET,
                 XmNtopWidget, inner, XmNtopOffset, 20, nullptr);
   *createButton = GX_CreatePushButton(createLabel, "create", form, create, p);
   XtVaSetValues(*createButton, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                 XmATTACH_WIDGET, XmNtopWidget, inner, XmNtopOffset, 20, nullptr);
   return form;
}


void
DrivesBuildForm(DrivesPanel *p, Widget detail)
{
   p->frame = Editor_CreateFrame(detail, "ide", "IDE Drive");
   GX_RegisterHelp(p->frame, "ideConfig");
   p->title = XtNameToWidget(p->frame, "title");
   // Matches the title the frame was just created with. The first SCSI drive shown then triggers
   // the relabelling.
   p->titleScsi = false;
   Widget mb =
      Editor_CreateInstallBox(p->frame, &p->install, &p->remove, DrivesInstall, DrivesRemove, p);
   Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, mb, XmNspacing, 20, nullptr);
   DrivesBuildTypeRow(p, rc);
   DrivesBuildFileRow(p, rc);
   DrivesBuildDiskForm(p, rc);
   p->rawForm =
      DrivesBuildEditForm(p, rc, "rawdiskform", "Edit Raw Disk...", "Create Raw Disk...",
                          RawDiskEditor_Run, RawDiskEditor_New, &p->rawEdit, &p->rawCreate);
   p->plainForm = DrivesBuildEditForm(p, rc, "plaindiskform", "Edit Plain Disk...",
                                      "Create Plain Disk...", PlainDiskEditor_Open,
                                      PlainDiskCreator_Run, &p->plainEdit, &p->plainCreate);
   p->startConnected = XtVaCreateWidget("startconnected", xmToggleButtonWidgetClass, rc, nullptr);
   GX_SetLabel(p->startConnected, "Start Connected");
   XtAddCallback(p->startConnected, XmNvalueChangedCallback, DrivesStartConnected, p);
   XtManageChild(p->frame);
}


// Loads the drives of one bus and gives each its outline entry and its menu registration. It needs
// no form, so it can run before DrivesBuildForm.
void
DrivesCreateBus(DrivesPanel *p, ConfigEditor *editor, Widget container, Widget group, bool scsi)
{
   int count = scsi ? DRIVES_SCSI : DRIVES_IDE;
   for (int i = 0; i < count; i++) {
      DriveValues *d = DrivesAt(p, scsi, i);
      DriveModel_Load(d, scsi, i);
      char entryName[16];
      snprintf(entryName, sizeof entryName, "%s%d", scsi ? "scsi" : "ide", i);
      // The entry starts with an empty label; DrivesRefreshLabel fills it from the values loaded
      // above.
      Widget entry = Editor_CreateEntry(container, group, entryName, "", p);
      (scsi ? p->scsiEntries : p->ideEntries)[i] = entry;
      DrivesRefreshLabel(p, scsi, i);
      // One array serves both buses, IDE first: with four IDE drives, SCSI drive 2 uses slot 6.
      // The records live in the panel because DrivesMenuShow receives their address long after
      // this loop.
      DriveEditData *e = &p->editData[scsi ? DRIVES_IDE + i : i];
      *e = {i, p, editor, scsi};
      char name[32];
      DriveModel_Name(scsi, i, name, sizeof name);
      GX_RegisterDeviceEditor(name, entry, group, container, DrivesMenuShow, &d->editMode, e);
      d->editMode = DEVICE_EDIT_ALL;
      XtManageChild(entry);
   }
}


// Writes every drive of both buses, not just the one on the form.
void
DrivesApply(void *data)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   for (int i = 0; i < DRIVES_IDE; i++) {
      DriveModel_Apply(&p->ide[i], false, i);
   }
   for (int i = 0; i < DRIVES_SCSI; i++) {
      DriveModel_Apply(&p->scsi[i], true, i);
   }
   // Comes last because it concerns the SCSI bus as a whole, after each SCSI drive has been
   // applied.
   DriveModel_ApplyScsiPresent();
}


// Reloads all drives from the configuration and renews their labels, including those not on
// display. The probe is dropped as well, so the shown drive's file is looked at afresh.
void
DrivesRevert(void *data)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   for (int i = 0; i < DRIVES_IDE; i++) {
      DriveModel_Load(&p->ide[i], false, i);
      DrivesRefreshLabel(p, false, i);
   }
   for (int i = 0; i < DRIVES_SCSI; i++) {
      DriveModel_Load(&p->scsi[i], true, i);
      DrivesRefreshLabel(p, true, i);
   }
   DrivesForgetProbe(p);
   DrivesRefresh(p, true);
}

} // namespace


ConfigPanel *
DrivesPanel_Create(MainWindow *, ConfigEditor *editor, Widget container, Widget parentEntry,
                   Widget detail, Widget)
{
   // Zeroed memory is the starting state the other functions count on: no timer, no cached probe,
   // no browse dialog, null pointers that are harmless to free, and IDE drive 0 as the shown
   // drive.
   DrivesPanel *p = static_cast<DrivesPanel *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(578)", __LINE__);
   }
   thePanel = p;
   p->header.showDetail = DrivesShow;
   p->editor = editor;
   // Must not be null, since DrivesRefresh formats it on every call. It is the capacity offered
   // until the user types another.
   p->capacityText = strdup("2000");
   Widget ide = Editor_CreateEntry(container, parentEntry, "ide",
                                   Config_GetString("IDE Drives", "IDEDrivesMsg"), nullptr);
   XtManageChild(ide);
   DrivesCreateBus(p, editor, container, ide, false);
   // DrivesShow compares an entry's parent with this widget to tell SCSI from IDE; the IDE group
   // needs no such field.
   p->scsiGroup = Editor_CreateEntry(container, parentEntry, "scsi",
                                     Config_GetString("SCSI Drives", "SCSIDrivesMsg"), nullptr);
   XtManageChild(p->scsiGroup);
   DrivesCreateBus(p, editor, container, p->scsiGroup, true);
   DrivesBuildForm(p, detail);
   ConfigEditor_AddApplyCallback(editor, DrivesApply, p);
   ConfigEditor_AddRevertCallback(editor, DrivesRevert, p);
   return &p->header;
}


// Frees the values, the probe and the disk descriptions held by the panel. A null panel is
// accepted. The widgets are not destroyed here.
void
DrivesPanel_Destroy(ConfigPanel *panel)
{
   DrivesPanel *p = reinterpret_cast<DrivesPanel *>(panel);
   if (p == nullptr) {
      return;
   }
   for (DriveValues &d : p->ide) {
      free(d.fileName);
   }
   for (DriveValues &d : p->scsi) {
      free(d.fileName);
   }
   DrivesForgetProbe(p);
   // A probe may still be waiting after the last keystroke. It would run with a freed panel if it
   // were not removed.
   if (p->probeTimer != 0) {
      XtRemoveTimeOut(p->probeTimer);
   }
   free(p->capacityText);
   free(p->rawDevice);
   if (p->rawPending != nullptr) {
      SafeRawDisk_FreeDesc(p->rawPending);
   }
   if (p->rawDesc != nullptr) {
      SafeRawDisk_FreeDesc(p->rawDesc);
   }
   if (p->plainParams != nullptr) {
      PlainDisk_FreeParams(p->plainParams);
   }
   if (thePanel == p) {
      thePanel = nullptr;
   }
   free(p);
}


// Judges the values as edited in the panel, including those not yet applied. Without a panel there
// is nothing to object to and the answer is true.
bool
DrivesPanel_SlavesHaveMasters(void)
{
   return thePanel == nullptr || DriveModel_SlavesHaveMasters(thePanel->ide);
}


// The drive that the form stands for. The result changes meaning as soon as another drive is
// shown, so callbacks fetch it anew rather than keep it.
DriveValues *
DrivesPanel_Shown(DrivesPanel *panel)
{
   return DrivesAt(panel, panel->isScsi, panel->current);
}


// Shows the given drive of the current bus again after its file may have changed. The index counts
// within that bus, and the cached probe is dropped so the library is asked anew. The outline label
// is not touched.
void
DrivesPanel_RefreshForm(DrivesPanel *panel, int index)
{
   panel->current = index;
   DrivesForgetProbe(panel);
   DrivesRefresh(panel, true);
}


// Returns a fresh copy of the text in the field, which the caller must release with XtFree.
char *
DrivesPanel_FileText(DrivesPanel *panel)
{
   return XmTextFieldGetString(panel->fileText);
}
