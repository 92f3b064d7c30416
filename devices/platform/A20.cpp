/*
 * A20.cpp --
 *
 *    The A20 gate's shared state and its checkpoint items.
 */
#include "devices/platform/A20.h"

#include <cstdlib>

#include "core/boundary/MonitorAction.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Msg.h"

namespace {

// Clears vm->a20 only while it still points at this device, so another device's entry survives.
// The lines block came from SharedArea_Alloc, so free here takes the device structure alone.
void
A20PowerOff(Device *dev)
{
   A20Device *a = reinterpret_cast<A20Device *>(dev);
   if (a->vm->a20 == a) {
      a->vm->a20 = nullptr;
   }
   free(a);
}


bool
A20DeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return A20_Checkpoint(cs, dev);
}

} // namespace


bool
A20_PowerOn(VM *vm)
{
   // calloc zeroes the structure, so fields that are not set below start as null.
   A20Device *a = static_cast<A20Device *>(calloc(1, sizeof *a));
   if (a == nullptr) {
      Msg_Post(MSG_ERROR, "msg.a20.noMem", "Cannot allocate memory for A20 device structure.\n");
      return false;
   }
   a->lines = static_cast<A20Lines *>(SharedArea_Alloc("A20Lines", sizeof(A20Lines)));
   if (a->lines == nullptr) {
      Msg_Post(MSG_ERROR, "msg.a20.noSharedAreaMem",
               "Cannot allocate memory for shared A20 structure.\n");
      free(a);
      return false;
   }
   a->vm = vm;
   // The gate starts open, the same answer A20_Get gives when there is no device.
   a->lines->gate = 1;
   a->lines->fast = 0;
   vm->a20 = a;
   a->hdr.name = "A20";
   a->hdr.powerOff = A20PowerOff;
   a->hdr.checkpoint = A20DeviceCheckpoint;
   Device_Add(vm, &a->hdr);
   return true;
}


uint8_t
A20_Get(A20Device *a20)
{
   return a20 != nullptr ? a20->lines->gate : 1;
}


void
A20_Set(A20Device *a20, uint8_t on)
{
   // Writing the value the gate already has posts nothing, so the monitor hears of real changes
   // only.
   if (a20 == nullptr || a20->lines->gate == on) {
      return;
   }
   // Stored before the action is posted, so that the monitor finds the new gate when it handles
   // the action.
   a20->lines->gate = on;
   MonitorAction_Post(a20->vm, MonitorAction{MACTION_A20, 0, 0, 0});
}


bool
A20_Checkpoint(CheckpointState *cs, Device *dev)
{
   A20Device *a = reinterpret_cast<A20Device *>(dev);
   CPT_Item8A(cs, "gate", -1, -1, &a->lines->gate);
   CPT_Item8A(cs, "fast", -1, -1, &a->lines->fast);
   return true;
}
