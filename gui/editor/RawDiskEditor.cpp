/*
 * RawDiskEditor.cpp --
 *
 *    The raw disk editor: one row per range of a host disk (boot record,
 *    partitions, holes of extended partitions) with the choice No
 *    Access, Read Only or Read/Write, saved as the safe raw disk
 *    description at the drive's file name.  A new description is built
 *    from the partition table of a device the user names.
 */
#include "gui/GuiX.h"
#include "gui/editor/EditorInt.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>

#include "gui/DialogUtil.h"
#include "lib/msg/Msg.h"

namespace {

// Size of the buffers for the typed device path and for the backup name; snprintf cuts a longer
// backup name to 1023 characters.
const size_t kPathMax = 1024;


// Shows a null text as an empty label. RawLoad relies on this, as it displays rawDevice before a
// device need have been read.
void
RawSetLabel(Widget w, const char *text)
{
   GX_SetLabel(w, text != nullptr ? text : "");
}


/* Asks for a device until one with a partition table is named; false on Cancel. */
bool
RawChooseDevice(DrivesPanel *p, const char *prompt)
{
   char path[kPathMax];
   for (;;) {
      // Emptied on each round, so a rejected path does not carry over into the next prompt.
      path[0] = 0;
      if (!GX_FileNamePrompt(prompt, sizeof path, path)) {
         return false;
      }
      if (path[0] == 0) {
         Msg_Post(MSG_ERROR, "msg.guiide.create.baddevicename",
                  "You must specify a valid device name.\n");
         continue;
      }
      SafeRawDiskDesc *desc = Editor_IsDiskDevice(path) ? SafeRawDisk_GetDeviceInfo(path) : nullptr;
      if (desc == nullptr) {
         Msg_Post(MSG_ERROR, "msg.gui.notvalidrawdisk", "%s is not a valid raw disk device.\n",
                  path);
         continue;
      }
      // rawPending owns its description. One left over from an earlier choice is freed before the
      // pointer is replaced; RawLoad later takes the new one over and resets the pointer.
      if (p->rawPending != nullptr) {
         SafeRawDisk_FreeDesc(p->rawPending);
      }
      p->rawPending = desc;
      free(p->rawDevice);
      p->rawDevice = strdup(path);
      return true;
   }
}


// Builds the row for range i and files its three toggles in rawToggles[i]. The column is the
// access value itself: 0 is No Access, 1 Read Only, 2 Read/Write, so a range with access 1 starts
// with the second button set. RawSave uses the same mapping in reverse.
void
RawRow(DrivesPanel *p, Widget parent, int i)
{
   const SafeRawDiskRange &r = p->rawDesc->ranges[i];
   Widget row = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, parent, XmNorientation,
                                        XmHORIZONTAL, XmNpacking, XmPACK_NONE, nullptr);
   char text[32];
   snprintf(text, sizeof text, "Partition %d ", i);
   GX_CreateLabelled("label", xmLabelGadgetClass, row, text, nullptr, nullptr);
   Widget radio = XmCreateRadioBox(row, const_cast<char *>("radio"), nullptr, 0);
   // With XmPACK_NONE the children stay at their x positions. Inside the box at 70 the buttons
   // land at 100, 150 and 200, ten to the right of the headings at 90, 140 and 190 in
   // RawRebuildRows, so the two sets must be moved together.
   XtVaSetValues(radio, XmNx, 70, XmNorientation, XmHORIZONTAL, XmNpacking, XmPACK_NONE, nullptr);
   static const int xs[3] = {30, 80, 130};
   for (int a = 0; a < 3; a++) {
      Widget t =
         GX_CreateLabelled("button", xmToggleButtonWidgetClass, radio, "", nullptr, nullptr);
      XtVaSetValues(t, XmNx, xs[a], nullptr);
      XmToggleButtonSetState(t, (uint32_t)a == r.access, False);
      if (i < SAFERAWDISK_MAX_RANGES) {
         p->rawToggles[i][a] = t;
      }
   }
   XtManageChild(radio);
   Widget type = GX_CreateLabelled("label", xmLabelGadgetClass, row,
                                   r.hole                  ? "Extended partition hole"
                                   : r.typeName != nullptr ? r.typeName
                                                           : "",
                                   nullptr, nullptr);
   XtVaSetValues(type, XmNx, 242, nullptr);
}


// Replaces the whole table from rawDesc, which must be set. The new container is managed last,
// once its rows are complete.
void
RawRebuildRows(DrivesPanel *p)
{
   if (p->rawRows != nullptr) {
      XtDestroyWidget(p->rawRows);
   }
   // The old toggles go with the destroyed container. Clearing the table keeps RawSave from
   // querying them, also in rows that the new description does not fill.
   memset(p->rawToggles, 0, sizeof p->rawToggles);
   p->rawRows = XtVaCreateWidget("rc", xmRowColumnWidgetClass, p->rawRowsParent, nullptr);
   Widget header = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, p->rawRows, XmNorientation,
                                           XmHORIZONTAL, XmNpacking, XmPACK_NONE, XmNentryAlignment,
                                           XmALIGNMENT_CENTER, nullptr);
   const struct {
      const char *text;
      int x;
   } heads[] = {
      {"", -10}, {"No\nAccess", 90}, {"Read\nOnly", 140}, {"Read/\nWrite", 190}, {" \nType", 240}};
   for (const auto &h : heads) {
      Widget l = GX_CreateLabelled("label", xmLabelGadgetClass, header, h.text, nullptr, nullptr);
      XtVaSetValues(l, XmNx, h.x, nullptr);
   }
   uint32_t n = p->rawDesc->numRanges;
   // Rows stop at the limit that also guards rawToggles. Ranges beyond it get no row, and RawSave
   // leaves their access as loaded.
   for (uint32_t i = 0; i < n && i < SAFERAWDISK_MAX_RANGES; i++) {
      RawRow(p, p->rawRows, (int)i);
   }
   XtManageChild(p->rawRows);
}


// Fills the editor from the description that RawChooseDevice left in rawPending or, without one,
// from the file named in the panel. On true, rawDesc owns the description and the rows show it. On
// false the caller must not open the dialog: there is nothing to edit, or a nested
// RawDiskEditor_New has dealt with the rest.
bool
RawLoad(DrivesPanel *p)
{
   RawSetLabel(p->rawDeviceLabel, p->rawDevice);
   SafeRawDiskDesc *desc = nullptr;
   if (p->rawPending != nullptr) {
      // Ownership moves to desc. Without the reset, the next load would take the same pointer
      // again after it had been freed.
      desc = p->rawPending;
      p->rawPending = nullptr;
   } else {
      char *file = DrivesPanel_FileText(p);
      // The device's ranges carrying the file's rights are edited; none
      // when matching is switched off.
      SafeRawDiskDesc *inFile = nullptr;
      bool ok = PanelModel_PathKind(file) == PATH_REGULAR &&
                SafeRawDisk_CheckMatch(file, &desc, &inFile) == 0;
      if (inFile != nullptr) {
         SafeRawDisk_FreeDesc(inFile);
      }
      if (!ok) {
         int answer = Msg_Question(Msg_YesNoButtons, "msg.guiide.badsaferawdisk",
                                   "The safe raw disk \"%s\" cannot be edited.\n\n"
                                   "Do you want to create the safe raw disk?\n",
                                   file);
         if (answer == 0) {
            char old[kPathMax];
            struct stat st;
            snprintf(old, sizeof old, "%s.old", file);
            // The bad file is moved aside only while no backup exists, so an earlier one is kept:
            // disk.raw becomes disk.raw.old once, and on a later round it stays in place until a
            // save.
            if (stat(old, &st) != 0 && PanelModel_PathKind(file) == PATH_REGULAR) {
               rename(file, old);
            }
            XtFree(file);
            // RawDiskEditor_New asks for a device, then RawDiskEditor_Run calls this method again
            // with rawPending set, so the bad file is not read. The nested call runs the dialog
            // itself; returning true here would run it a second time.
            RawDiskEditor_New(nullptr, p, nullptr);
            return false;
         }
         XtFree(file);
         return false;
      }
      if (desc == nullptr) {
         Msg_Post(MSG_INFO, "msg.gui.nullPartition",
                  "The safe raw disk %s is valid,\nbut can only be edited manually by user "
                  "request\n(saferawdisk.mustMatch = FALSE).\n",
                  file);
         XtFree(file);
         return false;
      }
      XtFree(file);
   }
   // Released only now, so that a failed load leaves the former description and its rows as they
   // were.
   if (p->rawDesc != nullptr) {
      SafeRawDisk_FreeDesc(p->rawDesc);
   }
   p->rawDesc = desc;
   free(p->rawDevice);
   p->rawDevice = strdup(desc->device);
   RawSetLabel(p->rawDeviceLabel, p->rawDevice);
   RawRebuildRows(p);
   return true;
}


// Copies the toggles into rawDesc, checks for overlaps and writes the file. Only a successful
// write closes the dialog and drops the description. After a conflict or a failed write both
// remain, with the chosen rights already in rawDesc, so the user can correct them and save again.
void
RawSave(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   SafeRawDiskDesc *desc = p->rawDesc;
   for (uint32_t i = 0; i < desc->numRanges && i < SAFERAWDISK_MAX_RANGES; i++) {
      for (uint32_t a = 0; a < 3; a++) {
         if (p->rawToggles[i][a] != nullptr && XmToggleButtonGetState(p->rawToggles[i][a])) {
            desc->ranges[i].access = a;
            break;
         }
      }
   }
   int first = 0, second = 0;
   if (!SafeRawDisk_FindOverlap(desc, &first, &second)) { // false names a conflict
      Msg_Post(MSG_WARNING, "msg.guix_disk_manager.partoverlap",
               "Partitions %d and %d overlap.\nConsequently, they should have the\n"
               "same access rights.\n\nClick on the OK button, then\n"
               "modify their access rights.\n",
               first, second);
      return;
   }
   char *file = DrivesPanel_FileText(p);
   PathKind kind = PanelModel_PathKind(file);
   // The target must be absent or a regular file. For another kind of path SafeRawDisk_WriteDesc
   // is not called, and the user is told that nothing was saved.
   bool writable = kind == PATH_MISSING || kind == PATH_REGULAR;
   if (writable && SafeRawDisk_WriteDesc(file, desc)) {
      XtUnmanageChild(p->rawDialog);
      SafeRawDisk_FreeDesc(desc);
      // RawLoad frees a non-null rawDesc at the next opening, so the stale pointer must not stay.
      p->rawDesc = nullptr;
      DrivesPanel_RefreshForm(p, p->current);
   } else {
      Msg_Post(MSG_ERROR, "msg.gui.iderawdisknosave", "File %s was not saved.\n", file);
   }
   XtFree(file);
}


void
RawChange(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   // On success rawPending is set, so RawLoad replaces the rows in the open dialog without reading
   // the file, and rights chosen for the former device are dropped.
   if (RawChooseDevice(p, "Select a new device for your virtual disk.\n")) {
      RawLoad(p);
   }
}


void
RawBuild(DrivesPanel *p)
{
   Widget shell = XtVaCreatePopupShell("rawdiskeditor", xmDialogShellWidgetClass, GX_GetTopShell(),
                                       XmNtitle, "Ostrel Raw Disk Editor", nullptr);
   p->rawDialog = XtVaCreateWidget("dialog", xmMessageBoxWidgetClass, shell, XmNdialogStyle,
                                   XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
   XtUnmanageChild(XmMessageBoxGetChild(p->rawDialog, XmDIALOG_HELP_BUTTON));
   XtUnmanageChild(XmMessageBoxGetChild(p->rawDialog, XmDIALOG_OK_BUTTON));
   // Takes the place of the hidden OK button; RawSave decides for itself when the dialog goes
   // away.
   GX_CreatePushButton("Save", "Save", p->rawDialog, RawSave, p);
   Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, p->rawDialog, nullptr);
   Widget top =
      XtVaCreateManagedWidget("topform", xmFormWidgetClass, rc, XmNfractionBase, 100, nullptr);
   Widget fileTag = GX_CreateLabelled("label", xmLabelGadgetClass, top, "File: ", nullptr, nullptr);
   p->rawFileLabel = GX_CreateLabelled("label", xmLabelGadgetClass, top, "", nullptr, nullptr);
   XtVaSetValues(p->rawFileLabel, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 33,
                 XmNtopAttachment, XmATTACH_FORM, nullptr);
   XtVaSetValues(fileTag, XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget, p->rawFileLabel,
                 XmNtopAttachment, XmATTACH_FORM, nullptr);
   Widget change =
      GX_CreateLabelled("button", xmPushButtonWidgetClass, top, " Change... ", RawChange, p);
   XtVaSetValues(change, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET,
                 XmNtopWidget, p->rawFileLabel, XmNtopOffset, 10, nullptr);
   Widget devTag =
      GX_CreateLabelled("label", xmLabelGadgetClass, top, "Device: ", nullptr, nullptr);
   p->rawDeviceLabel = GX_CreateLabelled("label", xmLabelGadgetClass, top, "", nullptr, nullptr);
   // The device line takes its top from the Change button, which therefore has to exist first.
   XtVaSetValues(p->rawDeviceLabel, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 33,
                 XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, change, nullptr);
   XtVaSetValues(devTag, XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget, p->rawDeviceLabel,
                 XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, change, nullptr);
   p->rawRowsParent = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
}

} // namespace


// Starts a new description. The file name must be entered before a device is asked for, because
// the result is saved under it. The chosen description reaches RawDiskEditor_Run through
// rawPending.
void
RawDiskEditor_New(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   char *file = DrivesPanel_FileText(p);
   bool named = *file != 0;
   XtFree(file);
   if (!named) {
      Msg_Post(MSG_ERROR, "msg.gui.badfilename",
               "To create a raw disk file you must\nfirst enter a name for it.\n");
      return;
   }
   if (RawChooseDevice(p, "You are about to create a file which will let you\n"
                          "access selected partitions on an existing disk from\n"
                          "your virtual machine.\n\nEnter a pathname for the disk device:\n")) {
      RawDiskEditor_Run(nullptr, p, nullptr);
   }
}


void
RawDiskEditor_Run(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   if (p->rawDialog == nullptr) {
      RawBuild(p);
   }
   char *file = DrivesPanel_FileText(p);
   // Set on each opening, because the dialog is built once and kept while the panel's file name
   // can change.
   RawSetLabel(p->rawFileLabel, file);
   bool named = *file != 0;
   XtFree(file);
   if (!named) {
      Msg_Post(MSG_ERROR, "msg.gui.badfilename",
               "To edit a raw disk file you must\nfirst enter a name for it.\n");
      return;
   }
   if (!RawLoad(p)) {
      return;
   }
   GX_RunModal(p->rawDialog);
}
