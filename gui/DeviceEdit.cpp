/*
 * DeviceEdit.cpp --
 *
 *    The device edit registry (see DeviceEdit.h): a fixed table of the
 *    devices the configuration editor's panels edit, their edit modes,
 *    and opening the editor on one of them.
 */
#include "gui/GuiX.h"
#include "gui/DeviceEdit.h"
#include "gui/EditorOps.h"

#include <cstdlib>
#include <cstring>

#include <Xm/Container.h>

#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Keeps the link between a device name and the editor panel that edits it. Panels register their
// widgets, a show function and an optional mode word; the Devices menu looks entries up by name,
// marks those it lists and opens them through GX_EditDevice. The marks decide which mode words
// GX_SetDeviceEditModes may overwrite. Lookups are linear and compare exact names.
const char *const kTag = "F(549)";

// Entries below editEntryCount are in use and have a name. The array never moves, so pointers into
// it hold until GX_ResetDeviceEditors.
DeviceEditEntry editEntries[DEVICE_EDIT_MAX_ENTRIES];
int editEntryCount; // only grows while the process runs


void
DeviceEditSetMode(DeviceEditEntry *e, int32_t mode)
{
   if (e->editMode != nullptr) {
      *e->editMode = mode;
   }
}

} // namespace


bool
GX_RegisterDeviceEditor(const char *name, Widget containerEntry, Widget parentEntry,
                        Widget container, DeviceEditShowFn showFunction, int32_t *editMode,
                        void *showArgument)
{
   DeviceEditEntry *e = GX_LookupDeviceEditor(name);

   // Only a new name takes a slot. A known one skips to the assignments below, so it works even
   // with a full table and keeps its name and menu mark.
   if (e == nullptr) {
      // Past the table's end the entry would overwrite whatever follows it.
      if (editEntryCount >= DEVICE_EDIT_MAX_ENTRIES) {
         Log("GUI: too many editable devices, %s is not registered\n", name);
         return false;
      }
      // The name is copied before the slot is counted, since GX_LookupDeviceEditor passes every
      // counted name to strcmp.
      char *copy = strdup(name);
      if (copy == nullptr) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
      }
      e = &editEntries[editEntryCount++];
      e->name = copy;
      e->inDevicesMenu = 0;
   }
   e->containerEntry = containerEntry;
   e->parentEntry = parentEntry;
   e->container = container;
   e->showFunction = showFunction;
   e->showArgument = showArgument;
   e->editMode = editMode;
   return true;
}


DeviceEditEntry *
GX_LookupDeviceEditor(const char *name)
{
   for (int i = 0; i < editEntryCount; i++) {
      if (strcmp(editEntries[i].name, name) == 0) {
         return &editEntries[i];
      }
   }
   return nullptr;
}


int
GX_DeviceEditorCount(void)
{
   return editEntryCount;
}


DeviceEditEntry *
GX_DeviceEditorAt(int index)
{
   // With three entries, 0 to 2 are valid, while -1 and 3 give null.
   return index >= 0 && index < editEntryCount ? &editEntries[index] : nullptr;
}


void
GX_SetDeviceEditModes(int32_t mode, bool all)
{
   for (int i = 0; i < editEntryCount; i++) {
      // Unless all is set, devices in the Devices menu are passed over, because
      // GX_SetDeviceConnected sets their mode from the connection.
      if (all || !editEntries[i].inDevicesMenu) {
         DeviceEditSetMode(&editEntries[i], mode);
      }
   }
}


void
GX_ClearDevicesMenuMarks(void)
{
   for (int i = 0; i < editEntryCount; i++) {
      editEntries[i].inDevicesMenu = 0;
   }
}


void
GX_EditDevice(const char *name)
{
   DeviceEditEntry *e = GX_LookupDeviceEditor(name);

   if (e == nullptr) {
      Msg_Post(MSG_INFO, "msg.guix.unknownpopupdevice", "Device %s cannot be edited.\n", name);
      return;
   }
   GX_EditorShow();
   if (e->container != nullptr && e->containerEntry != nullptr) {
      // The address of the field serves as a list of one widget, matching the count of 1.
      WidgetList selected = &e->containerEntry;
      XtVaSetValues(e->container, XmNselectedObjects, selected, XmNselectedObjectCount, 1, nullptr);
   }
   // The group is expanded so that the selected entry below it can be seen.
   if (e->parentEntry != nullptr) {
      XtVaSetValues(e->parentEntry, XmNoutlineState, XmEXPANDED, nullptr);
   }
   if (e->showFunction != nullptr) {
      e->showFunction(e->showArgument);
   }
}


// Frees the names only; widgets and mode words belong to the panels. Entry pointers obtained
// earlier must not be used afterwards.
void
GX_ResetDeviceEditors(void)
{
   for (int i = 0; i < editEntryCount; i++) {
      free(editEntries[i].name);
      editEntries[i] = DeviceEditEntry{};
   }
   editEntryCount = 0;
}
