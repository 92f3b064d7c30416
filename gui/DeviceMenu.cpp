/*
 * DeviceMenu.cpp --
 *
 *    The Devices menu: one cascade per removable device of the running
 *    machine, labelled with what it is connected to, with Connect or
 *    Disconnect and, for devices the configuration editor lists, Edit.
 *    The core registers the devices at power-on and reports every
 *    connection change.
 */
#include "gui/GuiX.h"
#include "gui/DeviceMenu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include "core/Device.h"
#include "core/GuiServices.h"
#include "core/VM.h"
#include "gui/DeviceEdit.h"
#include "gui/DialogUtil.h"
#include "gui/MainWindow.h"
#include "gui/Menus.h"
#include "lib/msg/Log.h"

namespace {

// Builds the Devices menu at run time from the devices the core announces. Each device has a
// record in a linked list, and that record is also the client data of its menu items.
// GX_AddConfigurableDevice must come first; after it GX_SetDeviceConnected keeps the labels and
// the editor's mode word in step with the connection. Choosing an item only asks the core for a
// change, and GX_ClearDeviceMenu drops records and widgets together.
const char *const kTag = "F(549)";
// Includes the terminating null; a longer label is cut.
const size_t kLabelMax = 500;

// Owned by the list along with its name. The widgets stay null when the device was added without a
// menu, so code must test them before use.
struct ConfigurableDevice {
   char *name;
   uint8_t connected;
   Widget cascade;
   Widget connectItem;
   Widget editItem; // null without an editor entry
   ConfigurableDevice *next;
};

// Newest first, with unique names.
ConfigurableDevice *devices;
Widget devicesPulldown; // "configurabledevicemenu"


ConfigurableDevice *
DeviceMenuFind(const char *name)
{
   for (ConfigurableDevice *d = devices; d != nullptr; d = d->next) {
      if (strcmp(d->name, name) == 0) {
         return d;
      }
   }
   return nullptr;
}


// A connected device is disconnected first, and edit then goes on to the editor. For a device that
// is not connected, edit opens the editor directly and the other item connects it.
void
DeviceMenuAction(ConfigurableDevice *d, bool edit)
{
   VM *vm = VM_Current();
   if (d->connected) {
      // Editing waits for a successful disconnect, because the mode word of a connected device is
      // DEVICE_EDIT_NONE.
      if (vm == nullptr || !Device_Connect(vm, d->name, false)) {
         return; // the core said why; the labels stay
      }
      if (!edit) {
         return;
      }
   } else if (!edit) {
      if (vm != nullptr) {
         // The result is not needed here: the labels change only when GX_SetDeviceConnected is
         // called.
         Device_Connect(vm, d->name, true);
      }
      return;
   }
   GX_EditDevice(d->name);
}


void
DeviceMenuConnectCB(Widget, XtPointer data, XtPointer)
{
   DeviceMenuAction(static_cast<ConfigurableDevice *>(data), false);
   GX_UpdateControls();
}


void
DeviceMenuEditCB(Widget, XtPointer data, XtPointer)
{
   DeviceMenuAction(static_cast<ConfigurableDevice *>(data), true);
   GX_UpdateControls();
}


// Creates the pulldown for the first device and returns the same one afterwards, or null while the
// main window has no Devices cascade. Motif wants the pulldown to share its parent with the
// cascade button that opens it.
Widget
DeviceMenuPulldown(void)
{
   if (devicesPulldown == nullptr && GX_Menus.devicesCascade != nullptr) {
      devicesPulldown =
         GX_CreatePulldown(XtParent(GX_Menus.devicesCascade), "configurabledevicemenu");
      XtVaSetValues(GX_Menus.devicesCascade, XmNsubMenuId, devicesPulldown, nullptr);
   }
   return devicesPulldown;
}

} // namespace


void
GX_AddConfigurableDevice(const char *name)
{
   if (DeviceMenuFind(name) != nullptr) {
      // Logged first because the panic text does not name the device.
      Log("Duplicate configurable device %s\n", name);
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   // Zeroed memory gives the null widgets and the unconnected state that the later tests rely on.
   ConfigurableDevice *d = static_cast<ConfigurableDevice *>(calloc(1, sizeof *d));
   if (d == nullptr || (d->name = strdup(name)) == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   // Linked in before the call at the end, which finds the record by name.
   d->next = devices;
   devices = d;

   // Without a main window or cascade the record is still kept, so GX_DeviceMenuHas and the mode
   // word work without a menu.
   Widget pulldown = GX_MW != nullptr ? DeviceMenuPulldown() : nullptr;
   if (pulldown != nullptr) {
      Widget actions = GX_CreatePulldown(pulldown, "deviceactions");
      d->cascade = XtVaCreateWidget(name, xmCascadeButtonWidgetClass, pulldown, XmNsubMenuId,
                                    actions, nullptr);
      // The empty labels here and on the Edit item are filled in by GX_SetDeviceConnected.
      d->connectItem = GX_CreatePushButton("", "connect", actions, DeviceMenuConnectCB, d);
   }
   // The Edit item depends on the editor's panel being registered already; a panel registered
   // later gets neither item nor mark.
   DeviceEditEntry *e = GX_LookupDeviceEditor(name);
   if (e != nullptr) {
      e->inDevicesMenu = 1;
      if (pulldown != nullptr) {
         d->editItem =
            GX_CreatePushButton("", "edit", XtParent(d->connectItem), DeviceMenuEditCB, d);
      }
   }
   if (d->cascade != nullptr) {
      XtManageChild(d->cascade);
   }
   // A null host name starts the device as not connected, which sets its labels and its edit mode.
   GX_SetDeviceConnected(name, nullptr);
}


void
GX_SetDeviceConnected(const char *name, const char *hostName)
{
   // A report for an unknown device is logged and otherwise ignored.
   ConfigurableDevice *d = DeviceMenuFind(name);
   if (d == nullptr) {
      Log("Configurable device %s was not registered.\n", name);
      return;
   }
   char label[kLabelMax];
   d->connected = hostName != nullptr ? 1 : 0;
   GX_DeviceMenuLabel(name, hostName, label, sizeof label);
   Log("GUI: %s\n", label);
   if (d->cascade != nullptr) {
      GX_SetLabel(d->cascade, label);
      GX_SetLabel(d->connectItem, d->connected ? "Disconnect" : "Connect");
      if (d->editItem != nullptr) {
         GX_SetLabel(d->editItem, d->connected ? "Disconnect and Edit" : "Edit");
      }
   }
   DeviceEditEntry *e = GX_LookupDeviceEditor(name);
   // This allows the changes for a disconnected device of a running machine, never
   // DEVICE_EDIT_ALL.
   if (e != nullptr && e->editMode != nullptr) {
      *e->editMode = d->connected ? DEVICE_EDIT_NONE : DEVICE_EDIT_DISCONNECTED;
   }
}


void
GX_DeviceMenuLabel(const char *name, const char *hostName, char *label, size_t size)
{
   // For example "floppy0" with "/dev/fd0" reads "floppy0 -> /dev/fd0", and with null "floppy0
   // (not connected)".
   if (hostName != nullptr) {
      snprintf(label, size, "%s -> %s", name, hostName);
   } else {
      snprintf(label, size, "%s (not connected)", name);
   }
}


void
GX_ClearDeviceMenu(void)
{
   while (devices != nullptr) {
      ConfigurableDevice *d = devices;
      // The next pointer is read before its record is freed.
      devices = d->next;
      free(d->name);
      free(d);
   }
   if (GX_Menus.devicesCascade != nullptr) {
      XtSetSensitive(GX_Menus.devicesCascade, False);
      if (devicesPulldown != nullptr) {
         // The cascade lets go of the pulldown before it is destroyed. Destroying it also removes
         // the items whose client data were the freed records.
         XtVaSetValues(GX_Menus.devicesCascade, XmNsubMenuId, nullptr, nullptr);
         XtUnmanageChild(devicesPulldown);
         XtDestroyWidget(devicesPulldown);
         // Null makes DeviceMenuPulldown build a new menu for the next device added.
         devicesPulldown = nullptr;
      }
   }
}


// Writes connected only when the device exists, so a caller must check the result before reading
// it; null is accepted when the state is not wanted.
bool
GX_DeviceMenuHas(const char *name, bool *connected)
{
   ConfigurableDevice *d = DeviceMenuFind(name);
   if (d != nullptr && connected != nullptr) {
      *connected = d->connected != 0;
   }
   return d != nullptr;
}
