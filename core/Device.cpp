/*
 * Device.cpp --
 *
 *    The machine's device list: update broadcast, suspend and resume,
 *    power-off, core-dump hooks, connecting removable devices, their
 *    "devices" checkpoint group and the guest's backdoor view of them.
 */
#include "core/Device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/boundary/Backdoor.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/DeviceBackdoor.h"
#include "core/GuiServices.h"
#include "core/host/Kymon.h"
#include "core/boundary/MonitorLoop.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

// Runs the linked list of devices hanging off the machine: records join through Device_Add, the
// walks call whichever callbacks they have, and Device_PowerOffAll unlinks and releases them.
// Removable devices, those with a connect callback, carry a connected flag that a checkpoint can
// restore; Device_PowerOnConnect then acts on it or on the configuration. The guest sees the
// removable devices through a table that a read at offset 0 builds, and names a slot of that table
// to connect or disconnect one.
const char *const kTag = "F(569)";

/* Set when the "devices" group was restored at this power-on. */
bool devicesResumed;

/* The guest's view of the connectable devices, built on request. */
uint8_t guestTable[DEVICE_GUEST_TABLE_ENTRIES][DEVICE_GUEST_ENTRY_SIZE];


bool
DeviceGroupCheckpoint(CheckpointState *cs, void *data)
{
   Device *dev = static_cast<Device *>(data);
   return dev->checkpoint(cs, dev);
}


bool
DeviceGroupPrepare(CheckpointState *cs, void *data)
{
   Device *dev = static_cast<Device *>(data);
   return dev->checkpointPrepare(cs, dev);
}


Device *
DeviceFind(VM *vm, const char *name)
{
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (strcmp(d->name, name) == 0) {
         return d;
      }
   }
   return nullptr;
}


void
DeviceGuestTableSetConnected(const char *name, bool on)
{
   for (auto &entry : guestTable) {
      if (entry[0] != 0 && strcasecmp(reinterpret_cast<const char *>(entry), name) == 0) {
         entry[36] = on;
      }
   }
}


void
DeviceGuestTableBuild(VM *vm)
{
   int i = 0;

   memset(guestTable, 0, sizeof guestTable);
   for (Device *d = vm != nullptr ? vm->devices : nullptr;
        d != nullptr && i < DEVICE_GUEST_TABLE_ENTRIES; d = d->next) {
      if (d->connect == nullptr) {
         continue;
      }
      uint8_t *entry = guestTable[i];
      Str_Strcpy(reinterpret_cast<char *>(entry), d->name, DEVICE_GUEST_NAME_SIZE);
      // The slot number, low byte first: slot 5 stores 5, 0, 0, 0, and a four-byte read at offset
      // 32 returns 5.
      entry[32] = i & 0xff;
      entry[33] = (i >> 8) & 0xff;
      entry[34] = 0;
      entry[35] = 0;
      entry[36] = d->connected;
      i++;
   }
}


// After a restore the checkpointed flag decides. Otherwise, for a CD-ROM type,
// cdrom.startConnected wins over the device's own setting if it is set; the default is to start
// connected.
bool
DeviceStartsConnected(Device *dev)
{
   if (devicesResumed) {
      return dev->connected != 0;
   }
   const char *type = Config_GetString("ata-hardDisk", "%s.deviceType", dev->name);
   if (type != nullptr &&
       (strcasecmp(type, "atapi-cdrom") == 0 || strcasecmp(type, "scsi-cdrom") == 0) &&
       !Config_NotSet("cdrom.startConnected")) {
      return Config_GetBool(TRUE, "cdrom.startConnected") != 0;
   }
   return Config_GetBool(TRUE, "%s.startConnected", dev->name) != 0;
}

} // namespace


void
Device_Add(VM *vm, Device *dev)
{
   dev->vm = vm;
   dev->state = DEVICE_RUNNING;
   // A missing callback is registered as null rather than as its wrapper, which would call through
   // a null pointer.
   if (dev->checkpoint != nullptr || dev->checkpointPrepare != nullptr) {
      Checkpoint_RegisterGroup(
         dev->name, dev->checkpoint != nullptr ? DeviceGroupCheckpoint : nullptr,
         dev->checkpointPrepare != nullptr ? DeviceGroupPrepare : nullptr, dev);
   }
   if (dev->connect != nullptr) {
      Gui().addConfigurableDevice(dev->name);
   }
   dev->next = vm->devices;
   vm->devices = dev;
}


void
Device_Free(Device *dev)
{
   free(dev);
}


void
Device_UpdateAll(VM *vm)
{
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (d->update != nullptr) {
         d->update(d);
      }
   }
}


uint32_t
Device_SuspendAll(VM *vm, bool now)
{
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      // Skipping devices that are not running lets the call be repeated without asking again those
      // already suspending, suspended or failed.
      if (d->state != DEVICE_RUNNING) {
         continue;
      }
      if (d->suspend != nullptr) {
         d->suspend(d, now);
      } else {
         d->state = DEVICE_SUSPENDED;
      }
   }
   return Device_SuspendState(vm);
}


// One device still suspending outweighs a failure, whatever the list order: states 6, 3, 5 give
// VM_STATE_SUSPENDING, and 6, 5 give VM_STATE_SUSPENDED_STUCK. An empty list counts as suspended.
uint32_t
Device_SuspendState(VM *vm)
{
   uint32_t aggregate = VM_STATE_SUSPENDED;

   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      switch (d->state) {
      case DEVICE_SUSPENDING:
         aggregate = VM_STATE_SUSPENDING;
         break;
      case DEVICE_FAILED:
         if (aggregate == VM_STATE_SUSPENDED) {
            aggregate = VM_STATE_SUSPENDED_STUCK;
         }
         break;
      case DEVICE_SUSPENDED:
         break;
      default:
         Warning("unexpected vm state is %d\n", (int)d->state);
      }
   }
   return aggregate;
}


uint32_t
Device_ResumeAll(VM *vm)
{
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (d->resume != nullptr) {
         d->resume(d);
      } else {
         d->state = DEVICE_RUNNING;
      }
   }
   return VM_STATE_RUNNING;
}


void
Device_PowerOffAll(VM *vm)
{
   Host_CloseDriver(vm);
   while (vm->devices != nullptr) {
      // Unlinked first, because powerOff frees the record and next could not be read afterwards;
      // the list also never holds a device that is being powered off.
      Device *d = vm->devices;
      vm->devices = d->next;
      d->next = nullptr;
      if (d->powerOff != nullptr) {
         d->powerOff(d);
      } else {
         Warning("Device %-15s has no poweroff \n", d->name);
         Device_Free(d);
      }
   }
}


void
Device_CoreDumpAll(VM *vm)
{
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (d->coreDump != nullptr) {
         d->coreDump(d);
      }
   }
}


// Returns false without a message for an unknown or fixed device. The flag, the GUI entry and the
// guest table are updated only after the callback has succeeded, so a refused change is not shown
// as done.
bool
Device_Connect(VM *vm, const char *name, bool on)
{
   if (vm == nullptr) {
      Panic("BUG %s:%d bugNr=%d\n", kTag, 315, 4308);
   }
   Device *dev = DeviceFind(vm, name);
   if (dev == nullptr || dev->connect == nullptr) {
      return false;
   }
   if (!dev->connect(dev, on)) {
      Msg_Post(MSG_ERROR, "msg.device.badconnect", "Failed to %s device %s\n",
               on ? "connect" : "disconnect", name);
      return false;
   }
   Gui().setDeviceConnected(name, on ? dev->hostName : nullptr);
   dev->connected = on;
   DeviceGuestTableSetConnected(name, on);
   return true;
}


// Leaves d->connected set: Device_ReconnectAll uses the flag to find the devices to attach again,
// and clearing it here would make it skip them.
void
Device_DisconnectAll(void)
{
   VM *vm = VM_Current();

   for (Device *d = vm != nullptr ? vm->devices : nullptr; d != nullptr; d = d->next) {
      if (d->connect == nullptr || !d->connected) {
         continue;
      }
      if (d->connect(d, false)) {
         Gui().setDeviceConnected(d->name, nullptr);
      } else {
         Warning("Failed to disconnect device %s\n", d->name);
      }
   }
}


void
Device_ReconnectAll(void)
{
   VM *vm = VM_Current();

   for (Device *d = vm != nullptr ? vm->devices : nullptr; d != nullptr; d = d->next) {
      if (d->connect == nullptr || !d->connected) {
         continue;
      }
      if (d->connect(d, true)) {
         Gui().setDeviceConnected(d->name, d->hostName);
      } else {
         Msg_Post(MSG_ERROR, "msg.device.badconnect2", "Failed to connect device %s\n", d->name);
      }
   }
}


// Both arrays need room for n entries. The names are the device records' own pointers, so the
// caller must not free them or keep them past power-off.
int
Device_List(VM *vm, int n, const char *names[], bool connected[])
{
   int count = 0;

   for (Device *d = vm->devices; d != nullptr && count < n; d = d->next) {
      if (d->connect != nullptr) {
         names[count] = d->name;
         connected[count] = d->connected != 0;
         count++;
      }
   }
   return count;
}


uint32_t
DeviceUpdateCall(void *data, uint32_t *)
{
   Device_UpdateAll(static_cast<VM *>(data));
   return 0;
}


bool
Device_PowerOnUpdate(VM *vm)
{
   MonitorLoop_RegisterHandler(vm, MONCALL_DEVICE_UPDATE, DeviceUpdateCall, vm);
   return true;
}


bool
DeviceCheckpoint(CheckpointState *cs, void *data)
{
   VM *vm = static_cast<VM *>(data);
   char name[100];

   // Makes Device_PowerOnConnect follow the flags restored below instead of the configuration, so
   // the restore has to run before it.
   if (CPT_Restoring(cs)) {
      devicesResumed = true;
   }
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (d->connect != nullptr) {
         bool connected = d->connected != 0;
         Str_Sprintf(name, sizeof name, "%s.connected", d->name);
         CPT_Item8C(cs, name, -1, -1, &connected);
         d->connected = connected;
      }
   }
   return true;
}


bool
Device_PowerOnCheckpoint(VM *vm)
{
   Checkpoint_RegisterGroup("devices", DeviceCheckpoint, nullptr, vm);
   return true;
}


bool
Device_PowerOnConnect(VM *vm)
{
   for (Device *d = vm->devices; d != nullptr; d = d->next) {
      if (d->connect == nullptr || !DeviceStartsConnected(d)) {
         continue;
      }
      if (d->connect(d, true)) {
         d->connected = TRUE;
         Gui().setDeviceConnected(d->name, d->hostName);
      } else {
         Msg_Post(MSG_ERROR, "msg.device.startdisconnected", "Device %s will start disconnected\n",
                  d->name);
      }
   }
   // Cleared after the loop, since DeviceStartsConnected reads it for each device; left set, it
   // would make the next power-on ignore the configuration.
   devicesResumed = false;
   Backdoor_RegisterCommand(BDOOR_CMD_GETDEVICELISTELEMENT, DeviceBackdoorInfo, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_TOGGLEDEVICE, DeviceBackdoorConnect, nullptr);
   return true;
}


// EBX holds the slot in its high half and a byte offset in its low half: 0x00020024 reads slot 2
// at offset 36, the connected byte. Offset 0 rebuilds the table, and other offsets read the table
// as it stands. Returns 1 with four bytes in EBX, or 0 with EBX unchanged.
uint32_t
DeviceBackdoorInfo(void *, uint32_t *regs)
{
   uint32_t ebx = regs[BD_EBX];
   uint32_t index = ebx >> 16;
   uint32_t offset = ebx & 0xffff;

   if (offset == 0) {
      DeviceGuestTableBuild(VM_Current());
   }
   if (index >= DEVICE_GUEST_TABLE_ENTRIES) {
      Warning("Ignoring backdoor info request for device %d\n", (int)index);
      return 0;
   }
   const uint8_t *entry = guestTable[index];
   // A name starting with 0 marks an unused slot. The last readable offset is 36, as 36 + 4 is the
   // entry size of 40.
   if (entry[0] == 0 || offset + 4 > DEVICE_GUEST_ENTRY_SIZE) {
      return 0;
   }
   regs[BD_EBX] = (uint32_t)entry[offset] | (uint32_t)entry[offset + 1] << 8 |
                  (uint32_t)entry[offset + 2] << 16 | (uint32_t)entry[offset + 3] << 24;
   return 1;
}


// Bit 31 chooses the action and the rest is the slot: 0x80000003 connects slot 3, 0x00000003
// disconnects it. Slots refer to the table as last built, so before the first build each request
// returns 0.
uint32_t
DeviceBackdoorConnect(void *, uint32_t *regs)
{
   uint32_t ebx = regs[BD_EBX];
   uint32_t index = ebx & 0x7fffffff;
   bool on = (ebx & 0x80000000u) != 0;
   VM *vm = VM_Current();

   if (index >= DEVICE_GUEST_TABLE_ENTRIES || guestTable[index][0] == 0 || vm == nullptr) {
      return 0;
   }
   char name[DEVICE_GUEST_NAME_SIZE];
   memcpy(name, guestTable[index], sizeof name);
   name[sizeof name - 1] = 0;
   return Device_Connect(vm, name, on) ? 1 : 0;
}


// Until the guest reads offset 0 again, each slot counts as unused.
void
Device_ResetGuestTable(void)
{
   memset(guestTable, 0, sizeof guestTable);
   devicesResumed = false;
}
