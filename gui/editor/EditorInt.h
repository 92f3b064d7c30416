/*
 * EditorInt.h --
 *
 *    What the configuration editor's panels share: the widget shortcuts
 *    of their outline entries and forms, and the drives panel's record that the plain and raw disk dialogs
 *    keep their state in.
 */
#ifndef GUI_EDITOR_EDITORINT_H
#define GUI_EDITOR_EDITORINT_H

#include "gui/GuiX.h"

#include "gui/DeviceEdit.h"
#include "gui/editor/ConfigEditor.h"
#include "gui/editor/PanelModel.h"
#include "lib/disk/PlainDisk.h"
#include "lib/disk/SafeRawDisk.h"

/* An XmIconGadget of the outline with an empty detail column. */
Widget Editor_CreateEntry(Widget container, Widget parentEntry, const char *name, const char *label,
                          void *userData);
/* The entry's label: the type's label, or "Not Installed", after prefix. */
void Editor_SetEntryLabel(Widget entry, bool present, const char *typeLabel, const char *typeKey,
                          const char *prefix);
/* An unmanaged, unmapped XmFrame in detail with its "title"; the caller manages it. */
Widget Editor_CreateFrame(Widget detail, const char *name, const char *title);
/* "mb" in frame with its own buttons unmanaged and Install and Remove in its row. */
Widget Editor_CreateInstallBox(Widget frame, Widget *install, Widget *remove,
                               XtCallbackProc installCb, XtCallbackProc removeCb, void *data);
void Editor_ComboSetItems(Widget combo, const char *const *labels, int count);
/* The text of a combo box callback's item (XtMalloc'ed). */
char *Editor_ItemText(XmString item);
/* A combo box's selected item set to text (none for null) without callbacks. */
void Editor_ComboSetText(Widget combo, const char *text);
/* The combo box's "Text" field. */
Widget Editor_ComboField(Widget combo);

/* ---- the drives panel and its disk dialogs ---- */

struct DrivesPanel;
struct DriveEditData {
   int index;
   DrivesPanel *panel;
   ConfigEditor *editor;
   bool scsi;
};

struct DrivesPanel {
   ConfigPanel header;
   ConfigEditor *editor;
   Widget frame;
   Widget title;
   Widget typeCombo;
   Widget modeCombo;
   Widget fileText;
   Widget diskForm, rawForm, plainForm;
   Widget createDisk, shrink;
   Widget rawEdit, rawCreate, plainEdit, plainCreate;
   Widget capValue, availValue;
   Widget startConnected;
   Widget install, remove;
   Widget browse;
   Widget scsiGroup;
   Widget ideEntries[DRIVES_IDE];
   Widget scsiEntries[DRIVES_SCSI];
   DriveValues ide[DRIVES_IDE];
   DriveValues scsi[DRIVES_SCSI];
   DriveEditData editData[DRIVES_IDE + DRIVES_SCSI];
   int current;
   bool isScsi;
   bool titleScsi;
   char *capacityText; // typed last, "2000" at first
   // The file the form last asked the disk library about, and its answer.
   char *probedName;
   DiskInfo *probed;
   XtIntervalId probeTimer;
   // The raw disk editor.
   Widget rawDialog, rawFileLabel, rawDeviceLabel, rawRowsParent, rawRows;
   Widget rawToggles[SAFERAWDISK_MAX_RANGES][3];
   char *rawDevice;
   SafeRawDiskDesc *rawPending;
   SafeRawDiskDesc *rawDesc;
   // The plain disk creator and editor.
   Widget creatorDialog, sizeForm, sizeText, deviceForm, deviceText, filesToggle, partsToggle;
   uint8_t accepted;
   Widget plainDialog, plainLabel, plainForm2, plainRows;
   PlainDiskParams *plainParams;
   DiskGeometry plainGeo;
};

DriveValues *DrivesPanel_Shown(DrivesPanel *panel);
void DrivesPanel_RefreshForm(DrivesPanel *panel, int index);
/* The drive's file name as typed in the form (XtMalloc'ed). */
char *DrivesPanel_FileText(DrivesPanel *panel);

/* A host disk the user names: a device node or an image file, never a
 * FIFO or anything else that would block the reader. */
bool Editor_IsDiskDevice(const char *path);

void PlainDiskCreator_Run(Widget, XtPointer panel, XtPointer);
void PlainDiskEditor_Open(Widget, XtPointer panel, XtPointer);
void PlainDiskEditor_Run(DrivesPanel *panel);
void RawDiskEditor_Run(Widget, XtPointer panel, XtPointer);
void RawDiskEditor_New(Widget, XtPointer panel, XtPointer);

#endif // GUI_EDITOR_EDITORINT_H
