/*
 * Device.h --
 *
 *    The head of every component record that holds state while the
 *    machine is powered on, and the machine's device list.
 *
 *    A component allocates its whole record zeroed with the Device as
 *    its first member, sets name and callbacks, then calls Device_Add
 *    from its power-on function before anything there can fail.  The
 *    list is newest first, so every walk (update, suspend, power-off)
 *    visits devices in the reverse order of power-on.
 */
#ifndef CORE_DEVICE_H
#define CORE_DEVICE_H

#include <cstdint>

#include "core/VM.h"

enum DeviceState : uint32_t {
   DEVICE_RUNNING = 1,
   DEVICE_SUSPENDING = 3,
   DEVICE_SUSPENDED = 5,
   DEVICE_FAILED = 6, // failed to suspend
};

struct Device {
   VM *vm;
   Device *next;
   uint32_t state;    // DeviceState
   uint8_t connected; // removable device attached to its host resource
   /* Unique within the machine; also the checkpoint group name, the
    * Devices-menu entry and the prefix of "<name>.startConnected".  The
    * component keeps the text alive as long as the record. */
   const char *name;
   const char *hostName; // host resource behind a removable device, or null

   void (*update)(Device *dev);            // monitor call 325
   void (*powerOff)(Device *dev);          // stops and frees the record
   void (*suspend)(Device *dev, bool now); // sets state 3, 5 or 6
   void (*resume)(Device *dev);            // sets state 1
   bool (*checkpoint)(CheckpointState *cs, Device *dev);
   bool (*checkpointPrepare)(CheckpointState *cs, Device *dev);
   bool (*connect)(Device *dev, bool on); // non-null: removable
   void (*coreDump)(Device *dev);
};

enum {
   DEVICE_GUEST_TABLE_ENTRIES = 52,
   DEVICE_GUEST_ENTRY_SIZE = 40,
   DEVICE_GUEST_NAME_SIZE = 32,
};

void Device_Add(VM *vm, Device *dev);
void Device_Free(Device *dev);
void Device_UpdateAll(VM *vm);
uint32_t Device_SuspendAll(VM *vm, bool now);
uint32_t Device_SuspendState(VM *vm);
uint32_t Device_ResumeAll(VM *vm);
void Device_PowerOffAll(VM *vm);
void Device_CoreDumpAll(VM *vm);
bool Device_Connect(VM *vm, const char *name, bool on);
void Device_DisconnectAll(void);
void Device_ReconnectAll(void);
int Device_List(VM *vm, int n, const char *names[], bool connected[]);

/* Power-on table entries. */
bool Device_PowerOnUpdate(VM *vm);
bool Device_PowerOnCheckpoint(VM *vm);
bool Device_PowerOnConnect(VM *vm);

#endif // CORE_DEVICE_H
