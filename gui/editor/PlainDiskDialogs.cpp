/*
 * PlainDiskDialogs.cpp --
 *
 *    The plain disk creator (where the data lives: new files of a size,
 *    or the partitions of a host disk) and the plain disk editor (the
 *    extents of the disk, each read-only or not, deletable), which has
 *    the disk library write the descriptor at the drive's file name.
 */
#include "gui/GuiX.h"
#include "gui/editor/EditorInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>

#include "gui/DialogUtil.h"
#include "lib/msg/Msg.h"

namespace {

// Size of the label buffer in PlainDiskEditor_Run. The prefix "File: " takes 6 characters and the
// terminator 1, so a name of up to 993 characters is shown whole and a longer one is cut by
// snprintf.
const size_t kLabelMax = 1000;


// Accepts just two kinds, a regular file and a name that does not exist yet, and posts the reason
// for any other kind itself, so callers simply stop on false. PlainDiskCreator_Run asks before its
// dialog opens, and PlainEditorOk asks again because the file system may have changed by the time
// the descriptor is written.
bool
PlainNameUsable(const char *file)
{
   PathKind kind = PanelModel_PathKind(file);
   if (kind == PATH_DIRECTORY || kind == PATH_FIFO || kind == PATH_DEVICE || kind == PATH_OTHER ||
       kind == PATH_UNREADABLE) {
      Msg_Post(MSG_ERROR, "msg.gui.plaindisknotfile",
               "\"%s\" is not a file a plain disk can be written to.\n", file);
      return false;
   }
   return true;
}


// Takes ownership of params and stores the geometry that belongs to them. The two must change
// together, because PlainEditorOk hands both to PlainDisk_Create. Call it only with complete
// params: the previous set is freed here and cannot be brought back.
void
PlainReplaceParams(DrivesPanel *p, PlainDiskParams *params, uint32_t c, uint32_t h, uint32_t s)
{
   // Storing the same pointer again must not free it, or the panel would be left holding released
   // memory.
   if (p->plainParams != nullptr && p->plainParams != params) {
      PlainDisk_FreeParams(p->plainParams);
   }
   p->plainParams = params;
   p->plainGeo = {c, h, s};
}


// Shared by both radio toggles. Shows the form of the chosen storage kind, hides the other, and
// makes OK available.
void
PlainToggle(Widget w, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   // A radio box reports the toggle that goes off as well as the one that goes on. Only the second
   // may act, otherwise the forms would be switched twice, with the result depending on the order
   // of the two calls.
   if (!XmToggleButtonGadgetGetState(w)) {
      return;
   }
   bool files = w == p->filesToggle;
   if (files) {
      XtManageChild(p->sizeForm);
      XtUnmanageChild(p->deviceForm);
   } else {
      XtManageChild(p->deviceForm);
      XtUnmanageChild(p->sizeForm);
   }
   // PlainDiskCreator_Run greys OK at the start of each run, so it becomes usable only here, once
   // a storage kind is picked.
   XtSetSensitive(XmMessageBoxGetChild(p->creatorDialog, XmDIALOG_OK_BUTTON), True);
}


// Turns the typed size into disk parameters backed by files. The text may be in any C number base,
// so "0x10" means 16 megabytes. On any failure a message is posted, false is returned and the
// panel keeps the parameters it had.
bool
PlainCreatorFiles(DrivesPanel *p, const char *file, const char *driveType)
{
   char *text = XmTextFieldGetString(p->sizeText);
   int64_t mb = 0;
   uint32_t sectors = 0;
   bool ok = false;

   if (*text == 0) {
      // Empty text gets its own message here, since PanelModel_ParseNumber would refuse it as well
      // and the user would see an invalid size of "".
      Msg_Post(MSG_ERROR, "msg.guiidenomegabytes", "Unspecified disk size.\n");
   } else if (!PanelModel_ParseNumber(text, &mb) || !PanelModel_MegabytesToSectors(mb, &sectors)) {
      Msg_Post(MSG_ERROR, "msg.guiidebadmegabytes", "Invalid disk size \"%s\".\n", text);
   } else {
      uint32_t c, h, s;
      // The geometry variables are read only when params is not null, so they need no starting
      // values.
      PlainDiskParams *params = PlainDisk_GetFileParams(file, driveType, sectors, &c, &h, &s);
      if (params == nullptr) {
         Msg_Post(MSG_ERROR, "msg.guiidebadparams", "The disk cannot be created.\n");
      } else {
         PlainReplaceParams(p, params, c, h, s);
         ok = true;
      }
   }
   XtFree(text);
   return ok;
}


// Builds the parameters from a host disk in two steps: the device's own parameters first, then the
// extents made from them for file. The panel takes the result only after both steps succeed.
bool
PlainCreatorDevice(DrivesPanel *p, const char *file, const char *driveType)
{
   char *device = XmTextFieldGetString(p->deviceText);
   bool ok = false;

   if (*device == 0) {
      Msg_Post(MSG_ERROR, "msg.guiide.create.baddevicename",
               "You must specify a valid device name.\n");
   } else {
      uint32_t c, h, s;
      // The device parameters are requested only for a name that Editor_IsDiskDevice accepts. A
      // refused name and a failed request both end as null and share one message.
      PlainDiskParams *params = Editor_IsDiskDevice(device)
                                   ? PlainDisk_GetDeviceParams(device, driveType, &c, &h, &s)
                                   : nullptr;
      if (params == nullptr) {
         Msg_Post(MSG_ERROR, "msg.gui.notvalidrawdisk", "%s is not a valid raw disk device.\n",
                  device);
      } else if (!PlainDisk_MakeExtents(file, device, params)) {
         // The panel does not own these parameters yet, so they have to be freed here. Any earlier
         // set in plainParams stays as it was.
         PlainDisk_FreeParams(params);
         Msg_Post(MSG_ERROR, "msg.gui.badplaincopyholes",
                  "Cannot create extents between partitions.");
      } else {
         PlainReplaceParams(p, params, c, h, s);
         ok = true;
      }
   }
   XtFree(device);
   return ok;
}


// Runs the half that matches the chosen toggle and closes the dialog only on success, so that
// after an error the user can correct the entry and press OK again. Setting accepted is what tells
// PlainDiskCreator_Run to go on to the editor.
void
PlainCreatorOk(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   char *file = DrivesPanel_FileText(p);
   const char *driveType = p->isScsi ? "scsi" : "ide";
   // OK is insensitive until a toggle is set, so when the files toggle is off the partitions
   // toggle must be on.
   bool ok = XmToggleButtonGadgetGetState(p->filesToggle) ? PlainCreatorFiles(p, file, driveType)
                                                          : PlainCreatorDevice(p, file, driveType);
   XtFree(file);
   if (ok) {
      p->accepted = 1;
      XtUnmanageChild(p->creatorDialog);
   }
}


// Copies a browsed path into the device field. When no path comes back the field keeps its text.
// The path is released with free, unlike the Motif strings in this file, which need XtFree.
void
PlainCreatorChoose(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   char *path = GX_FileSelection("Browse", p->creatorDialog, GX_FILE_ANY, nullptr);
   if (path != nullptr) {
      XmTextFieldSetString(p->deviceText, path);
      free(path);
   }
}


// Makes a form holding a label with a text field below it, and hands the field back through text.
// The form is left unmanaged: the size form and the device form hang under the same widget and
// would otherwise appear on top of each other, so PlainToggle manages one at a time.
Widget
PlainSubForm(Widget parent, Widget above, const char *label, Widget *text, int width)
{
   Widget form =
      XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNtopAttachment, XmATTACH_WIDGET,
                       XmNtopWidget, above, XmNleftAttachment, XmATTACH_FORM, nullptr);
   Widget l = GX_CreateLabelled("label", xmLabelGadgetClass, form, label, nullptr, nullptr);
   XtVaSetValues(l, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 15, nullptr);
   *text = XtVaCreateManagedWidget("text", xmTextFieldWidgetClass, form, XmNwidth, width,
                                   XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, l, nullptr);
   return form;
}


// Builds the creator dialog once per panel. Later runs reuse the widgets, which is why
// PlainDiskCreator_Run has to reset the toggles and forms each time.
void
PlainBuildCreator(DrivesPanel *p)
{
   Widget shell = XtVaCreatePopupShell("getfilepopup", xmDialogShellWidgetClass, GX_GetTopShell(),
                                       XmNtitle, "Ostrel Plain Disk Creator", nullptr);
   p->creatorDialog = XtVaCreateWidget("createplaindialog", xmMessageBoxWidgetClass, shell,
                                       XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
   XtUnmanageChild(XmMessageBoxGetChild(p->creatorDialog, XmDIALOG_HELP_BUTTON));
   Widget ok = XmMessageBoxGetChild(p->creatorDialog, XmDIALOG_OK_BUTTON);
   // Removes the message box's own handling of the OK button, so that PlainCreatorOk alone decides
   // whether the dialog closes.
   XtRemoveAllCallbacks(ok, XmNactivateCallback);
   XtAddCallback(ok, XmNactivateCallback, PlainCreatorOk, p);
   XtVaSetValues(p->creatorDialog, XmNautoUnmanage, False, nullptr);
   Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, p->creatorDialog,
                                         XmNmarginWidth, 10, nullptr);
   Widget label = GX_CreateLabelled("label", xmLabelGadgetClass, form,
                                    "You are about to create a plain disk for your virtual\n"
                                    "machine.  Select the storage location for your disk data.\n",
                                    nullptr, nullptr);
   XtVaSetValues(label, XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
   Widget radio = XmCreateRadioBox(form, const_cast<char *>("radiobox"), nullptr, 0);
   XtVaSetValues(radio, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment,
                 XmATTACH_FORM, XmNleftOffset, 20, nullptr);
   p->filesToggle = GX_CreateLabelled("toggle", xmToggleButtonGadgetClass, radio,
                                      "Files in the host filesystem.", nullptr, nullptr);
   p->partsToggle = GX_CreateLabelled("toggle", xmToggleButtonGadgetClass, radio,
                                      "Partitions on the host device.", nullptr, nullptr);
   XtAddCallback(p->filesToggle, XmNvalueChangedCallback, PlainToggle, p);
   XtAddCallback(p->partsToggle, XmNvalueChangedCallback, PlainToggle, p);
   XtManageChild(radio);
   p->sizeForm = PlainSubForm(form, radio, "Enter disk size in megabytes", &p->sizeText, 100);
   p->deviceForm = PlainSubForm(form, radio, "Select host device", &p->deviceText, 200);
   Widget choose = GX_CreateLabelled("choose", xmPushButtonWidgetClass, p->deviceForm,
                                     " Choose... ", PlainCreatorChoose, p);
   XtVaSetValues(choose, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, p->deviceText,
                 XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, p->deviceText, nullptr);
}


/* ---- the editor ---- */

void PlainRebuildRows(DrivesPanel *p);

// Copies the toggle into the extent at once. The panel travels in XmNuserData because the callback
// data is already taken by the extent's index.
void
PlainReadOnly(Widget w, XtPointer data, XtPointer)
{
   DrivesPanel *p = nullptr;
   XtVaGetValues(w, XmNuserData, &p, nullptr);
   int index = (int)(intptr_t)data;
   p->plainParams->extents[index].readOnly = XmToggleButtonGadgetGetState(w) ? 1 : 0;
}


// Removes one extent from the array after a confirmation and redraws the list. Only the entry in
// memory goes; the descriptor on disk is not touched before PlainEditorOk.
void
PlainDelete(Widget w, XtPointer data, XtPointer)
{
   DrivesPanel *p = nullptr;
   XtVaGetValues(w, XmNuserData, &p, nullptr);
   uint32_t index = (uint32_t)(intptr_t)data;
   int answer = Msg_Hint(TRUE, "hint.gui.plaindeleteextent", MSG_HINT_OKCANCEL,
                         "This will delete the selected extent, but it will not remove any "
                         "associated data file.\n\nClick OK to continue, Cancel to cancel.\n");
   PlainDiskParams *params = p->plainParams;
   // Answer 1 is the refusal; any other answer deletes. The bounds test also keeps the unsigned
   // subtraction below from wrapping.
   if (answer != 1 && index < params->numExtents) {
      // The strings of the removed extent must be freed before the move overwrites the only
      // pointers to them.
      free(params->extents[index].fileName);
      free(params->extents[index].sourceDevice);
      // Closes the gap. With 4 extents and index 1, two entries move down from slots 2 and 3 to
      // slots 1 and 2, the count becomes 3 and slot 3 is cleared. For the last extent zero bytes
      // move.
      memmove(&params->extents[index], &params->extents[index + 1],
              (params->numExtents - index - 1) * sizeof params->extents[0]);
      params->numExtents--;
      // After the move this slot still holds the same string pointers as the one before it.
      // Clearing it leaves each string with a single owner.
      memset(&params->extents[params->numExtents], 0, sizeof params->extents[0]);
   }
   // Every row's callbacks carry the index the extent had when the row was built, so after a
   // deletion all rows must be made anew. The pressed button is itself among the destroyed
   // widgets; Xt puts off the final destruction until the callback has returned.
   PlainRebuildRows(p);
}


// Builds one line of the extent table, or the header line when index is negative. Both use the
// same column edges, which keeps the headings above their values.
void
PlainRow(DrivesPanel *p, Widget parent, Widget above, int index)
{
   // Column borders in hundredths of the row width, matching XmNfractionBase. Cell n runs from
   // edges[n] to edges[n + 1], so cell 0 covers 0 to 40 and the last one 85 to 100; five cells
   // therefore need six edges.
   static const int edges[] = {0, 40, 55, 70, 85, 100};
   Widget row = XtVaCreateManagedWidget(
      "extentform", xmFormWidgetClass, parent, XmNfractionBase, 100, XmNleftAttachment,
      XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
      above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
   // The null stands for the column of Delete buttons, which has no heading and gets no widget in
   // the header line.
   const char *headers[] = {"Path", "Start", "Length", "Read Only", nullptr};
   for (int cell = 0; cell < 5; cell++) {
      Widget w = nullptr;
      char number[16];
      if (index < 0) {
         if (headers[cell] != nullptr) {
            w =
               GX_CreateLabelled("label", xmLabelGadgetClass, row, headers[cell], nullptr, nullptr);
         }
      } else {
         const PlainDiskExtentParams &e = p->plainParams->extents[index];
         switch (cell) {
         case 0:
            w = GX_CreateLabelled("path", xmLabelGadgetClass, row,
                                  e.fileName != nullptr ? e.fileName : "", nullptr, nullptr);
            break;
         case 1:
         case 2:
            snprintf(number, sizeof number, "%u", cell == 1 ? e.start : e.count);
            w = GX_CreateLabelled(cell == 1 ? "start" : "length", xmLabelGadgetClass, row, number,
                                  nullptr, nullptr);
            break;
         case 3:
            w = GX_CreateLabelled("rw", xmToggleButtonGadgetClass, row, "RO", nullptr, nullptr);
            // The last argument keeps the toggle from notifying, so filling in the row does not
            // run PlainReadOnly.
            XmToggleButtonGadgetSetState(w, e.readOnly, False);
            XtVaSetValues(w, XmNuserData, p, nullptr);
            XtAddCallback(w, XmNvalueChangedCallback, PlainReadOnly, (XtPointer)(intptr_t)index);
            break;
         default:
            w = GX_CreateLabelled("button", xmPushButtonWidgetClass, row, "Delete", nullptr,
                                  nullptr);
            XtVaSetValues(w, XmNuserData, p, nullptr);
            XtAddCallback(w, XmNactivateCallback, PlainDelete, (XtPointer)(intptr_t)index);
            break;
         }
      }
      if (w != nullptr) {
         XtVaSetValues(w, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, edges[cell],
                       XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, edges[cell + 1],
                       XmNleftOffset, 5, XmNrightOffset, 5, nullptr);
      }
   }
}


// Replaces the whole table with one built from the current parameters. It serves the first display
// as well as every redraw after a deletion; with no parameters only the header line appears.
void
PlainRebuildRows(DrivesPanel *p)
{
   if (p->plainRows != nullptr) {
      XtDestroyWidget(p->plainRows);
   }
   p->plainRows = XtVaCreateWidget(
      "rc", xmRowColumnWidgetClass, p->plainForm2, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
      p->plainLabel, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
      XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 15, XmNwidth, 500, nullptr);
   PlainRow(p, p->plainRows, nullptr, -1);
   for (uint32_t i = 0; p->plainParams != nullptr && i < p->plainParams->numExtents; i++) {
      XtVaCreateManagedWidget("sep", xmSeparatorGadgetClass, p->plainRows, nullptr);
      PlainRow(p, p->plainRows, nullptr, (int)i);
   }
   // The container is managed only after all rows are in it, so the layout is worked out once and
   // not again for each row.
   XtManageChild(p->plainRows);
}


// Writes the edited extents to the drive's file name. The dialog closes only when that works;
// after a refusal it stays open with the edits intact.
void
PlainEditorOk(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   char *file = DrivesPanel_FileText(p);
   if (PlainNameUsable(file)) {
      Disk *disk = PlainDisk_Create(file, p->plainGeo.cylinders, p->plainGeo.heads,
                                    p->plainGeo.sectors, &p->plainParams->head);
      // The library can report failure either as null or as DISK_PROBE_FAILED, and neither may
      // reach the close call below.
      if (disk != nullptr && disk != DISK_PROBE_FAILED) {
         XtUnmanageChild(p->plainDialog);
         disk->close(disk);
         DrivesPanel_RefreshForm(p, p->current);
      } else {
         Msg_Post(MSG_ERROR, "msg.gui.plaindiskcreatefailed",
                  "Could not create plain disk \"%s\".\n", file);
      }
   }
   XtFree(file);
}


// Builds the editor dialog once per panel, without any rows; PlainRebuildRows adds those below
// plainLabel on every run.
void
PlainBuildEditor(DrivesPanel *p)
{
   Widget shell = XtVaCreatePopupShell("pdepopup", xmDialogShellWidgetClass, GX_GetTopShell(),
                                       XmNtitle, "Ostrel Plain Disk Editor", nullptr);
   p->plainDialog =
      XtVaCreateWidget("pdedialog", xmMessageBoxWidgetClass, shell, XmNdialogStyle,
                       XmDIALOG_PRIMARY_APPLICATION_MODAL, XmNautoUnmanage, False, nullptr);
   XtUnmanageChild(XmMessageBoxGetChild(p->plainDialog, XmDIALOG_HELP_BUTTON));
   Widget ok = XmMessageBoxGetChild(p->plainDialog, XmDIALOG_OK_BUTTON);
   XtRemoveAllCallbacks(ok, XmNactivateCallback);
   XtAddCallback(ok, XmNactivateCallback, PlainEditorOk, p);
   Widget cancel = XmMessageBoxGetChild(p->plainDialog, XmDIALOG_CANCEL_BUTTON);
   // The box is created with automatic unmanaging off, so Cancel would do nothing without this
   // callback. It only closes the dialog: changes already made to plainParams stay in memory until
   // PlainReplaceParams puts another set in their place.
   XtAddCallback(
      cancel, XmNactivateCallback,
      [](Widget, XtPointer d, XtPointer) { XtUnmanageChild(static_cast<Widget>(d)); },
      p->plainDialog);
   p->plainForm2 = XtVaCreateManagedWidget("pdeform", xmFormWidgetClass, p->plainDialog,
                                           XmNmarginWidth, 10, nullptr);
   p->plainLabel = XtVaCreateManagedWidget("label", xmLabelGadgetClass, p->plainForm2, XmNalignment,
                                           XmALIGNMENT_BEGINNING, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                           XmATTACH_FORM, nullptr);
}

} // namespace


// Menu or button entry for making a plain disk: checks the drive's file name, asks where the data
// shall live, and continues in the editor with the parameters that PlainCreatorOk stored.
void
PlainDiskCreator_Run(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   char *file = DrivesPanel_FileText(p);
   bool named = *file != 0;
   // Both tests are done while the text still exists, so the single XtFree below covers every way
   // out. An empty name is not passed on, because it has a message of its own.
   bool usable = named && PlainNameUsable(file);
   XtFree(file);
   if (!named) {
      Msg_Post(MSG_ERROR, "msg.gui.plaindisknofile",
               "To create a plain disk, you must\nfirst enter a valid file name.\n");
      return;
   }
   if (!usable) {
      return;
   }
   if (p->creatorDialog == nullptr) {
      PlainBuildCreator(p);
   }
   XtSetSensitive(XmMessageBoxGetChild(p->creatorDialog, XmDIALOG_OK_BUTTON), False);
   // Neither choice is preselected. Notification is off, so PlainToggle does not run and OK stays
   // insensitive.
   XmToggleButtonGadgetSetState(p->filesToggle, False, False);
   XmToggleButtonGadgetSetState(p->partsToggle, False, False);
   XtUnmanageChild(p->sizeForm);
   XtUnmanageChild(p->deviceForm);
   // Must be cleared before the dialog runs: after an earlier successful run it is still 1, and a
   // cancelled dialog would then open the editor.
   p->accepted = 0;
   GX_RunModal(p->creatorDialog);
   if (p->accepted) {
      PlainDiskEditor_Run(p);
   }
}


// Shows the editor for the parameters the panel holds at this moment. Callers store them with
// PlainReplaceParams first, since OK reads plainParams without testing for null.
void
PlainDiskEditor_Run(DrivesPanel *p)
{
   if (p->plainDialog == nullptr) {
      PlainBuildEditor(p);
   }
   char *file = DrivesPanel_FileText(p);
   char label[kLabelMax];
   snprintf(label, sizeof label, "File: %s", file);
   XtFree(file);
   GX_SetLabel(p->plainLabel, label);
   PlainRebuildRows(p);
   GX_RunModal(p->plainDialog);
}


// Loads an existing plain disk into the editor. The disk is opened just long enough to copy out
// its parameters and is closed again before the user starts editing.
void
PlainDiskEditor_Open(Widget, XtPointer data, XtPointer)
{
   DrivesPanel *p = static_cast<DrivesPanel *>(data);
   char *file = DrivesPanel_FileText(p);
   // Tested before the open, so that a FIFO or device node under this name is never opened.
   if (PanelModel_PathKind(file) != PATH_REGULAR) {
      Msg_Post(MSG_ERROR, "msg.guiide.cantopenplain", "Plain disk \"%s\"\ncannot be opened.\n",
               file);
      XtFree(file);
      return;
   }
   Disk *disk = PlainDisk_Open(file, FALSE, FALSE, DISK_MODE_PERSISTENT);
   // Three outcomes are told apart: the probe failed, the file is readable but of another type
   // (null), or a disk that must be closed.
   if (disk == DISK_PROBE_FAILED) {
      Msg_Post(MSG_ERROR, "msg.guiide.cantopenplain", "Plain disk \"%s\"\ncannot be opened.\n",
               file);
   } else if (disk == nullptr) {
      Msg_Post(MSG_ERROR, "msg.guiide.notplain", "File \"%s\"\nis not a plain disk.\n", file);
   } else {
      uint32_t c = 0, h = 0, s = 0;
      PlainDiskParams *params = PlainDisk_GetParams(disk, &c, &h, &s);
      disk->close(disk);
      if (params == nullptr) {
         Msg_Post(MSG_ERROR, "msg.guiide.cantopenplain",
                  "Cannot get parameters for\nPlain disk \"%s\".\n", file);
      } else {
         PlainReplaceParams(p, params, c, h, s);
         // Freed before the modal editor runs, as the editor fetches the name for itself. The
         // return then skips the XtFree at the end, which would free it a second time.
         XtFree(file);
         PlainDiskEditor_Run(p);
         return;
      }
   }
   XtFree(file);
}
