/*
 * DeviceEdit.h --
 *
 *    The device edit registry: the configuration editor's device panels
 *    announce here the outline entry and the detail form of every device
 *    they edit, so that the Devices menu can open the editor on one
 *    device, and so that each panel learns through its edit-mode word
 *    what of the device may change in the machine's current state.
 *
 *    The table is filled once, when the editor's panels are built, and
 *    lasts to the end of the process.  It holds at most
 *    DEVICE_EDIT_MAX_ENTRIES devices; the panels together register no
 *    more than that (registration past the limit is refused and logged).
 */
#ifndef GUI_DEVICEEDIT_H
#define GUI_DEVICEEDIT_H

#include "gui/GuiX.h"

#include <cstdint>

/* What the panel's edit-mode word says may change. */
enum DeviceEditMode : int32_t {
   DEVICE_EDIT_NONE = 0,         // nothing of the device
   DEVICE_EDIT_DISCONNECTED = 1, // the machine runs, this device is disconnected
   DEVICE_EDIT_ALL = 2,          // off without saved state: everything, adding and removing too
};

enum { DEVICE_EDIT_MAX_ENTRIES = 52 };

/* Shows the device's detail form in the editor. */
typedef void (*DeviceEditShowFn)(void *showArgument);

struct DeviceEditEntry {
   char *name;            // the core's device name, "floppy0" and the like (owned)
   Widget containerEntry; // the device's entry in the editor's outline container
   Widget parentEntry;    // the outline entry above it (the device class's group)
   Widget container;      // the outline container
   DeviceEditShowFn showFunction;
   void *showArgument;
   int32_t *editMode;     // a word in the panel's record, DeviceEditMode values
   uint8_t inDevicesMenu; // a Devices-menu entry of this name exists
};

/* A panel registers one device.  editMode may be null for a device whose
 * panel has no use for the mode.  A name already registered (an editor
 * built again) takes the new widgets and keeps its Devices-menu mark.
 * False, and a log line, past the limit. */
bool GX_RegisterDeviceEditor(const char *name, Widget containerEntry, Widget parentEntry,
                             Widget container, DeviceEditShowFn showFunction, int32_t *editMode,
                             void *showArgument);

/* The entry of that name, or null. */
DeviceEditEntry *GX_LookupDeviceEditor(const char *name);
int GX_DeviceEditorCount(void);
DeviceEditEntry *GX_DeviceEditorAt(int index); // null out of range

/* Sets every entry's mode word, or (all false) only those of the
 * entries that have no Devices-menu entry. */
void GX_SetDeviceEditModes(int32_t mode, bool all);
/* Clears inDevicesMenu of every entry (a new machine was chosen). */
void GX_ClearDevicesMenuMarks(void);

/* Opens the configuration editor (EditorOps.h) on the device's detail
 * form: selects
 * its outline entry, expands the entry above it and shows the form.  An
 * unknown name is an information message. */
void GX_EditDevice(const char *name);

/* Forgets every entry; for tests and for the editor's teardown. */
void GX_ResetDeviceEditors(void);

#endif // GUI_DEVICEEDIT_H
