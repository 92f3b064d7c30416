/*
 * SCSIBus.cpp --
 *
 *    The bus of one SCSI host adapter: sixteen target slots (an empty
 *    slot holds the null device, which answers for nobody), the check of
 *    every command descriptor block before a target sees it, and the
 *    forwarding of the adapter's questions to the targets.
 */
#include "devices/scsi/SCSIBus.h"

#include <cstdlib>
#include <cstring>

#include "lib/msg/Log.h"

namespace {

// Filled by SCSIBus_Create and cleared by SCSIBus_Destroy. The table does not own the buses.
SCSIBus *gBuses[SCSI_MAX_ADAPTERS];

/* The absent-unit hook: a logical unit the target does not have. */
void
SCSIBusAbsentUnit(SCSIDevice *dev, SCSICommand *cmd)
{
   // SCSIBus_Execute returns right after this and posts no completion itself.
   SCSIDevice_SetSense(dev, cmd, SCSI_KEY_NOT_READY, 0x05, 0);
}

// Does nothing, so that SCSIBus_ResetTarget can reset an empty slot without testing for one.
void
SCSINullAbortAll(SCSIDevice *, uint32_t)
{}

/* The null device has a layer of its own over the generic target. */
struct SCSINullDevice {
   // Must stay first: the execute hook casts the SCSIDevice pointer straight to SCSINullDevice.
   SCSIDevice base;
   SCSILayer layer;
};

bool
SCSINullExecuteLayer(SCSIDevice *dev, uint32_t lun, SCSICommand *cmd)
{
   SCSINullDevice *n = (SCSINullDevice *)dev;
   // The command is completed here, as if nobody answered selection; returning false keeps
   // SCSIBus_Execute from completing it a second time.
   if (cmd->cdb[0] == SCSI_TEST_UNIT_READY) {
      dev->bus->adapter->commandDoneWithError(dev->bus->adapter, cmd, SCSI_HOST_SELECTION_TIMEOUT,
                                              SCSI_STATUS_GOOD);
      return false;
   }
   return n->layer.super.execute(dev, lun, cmd);
}

SCSIDevice *
SCSIBusNullDevice(SCSIBus *bus)
{
   SCSIDevice *d = SCSIDevice_Create(bus, SCSI_TYPE_NONE, sizeof(SCSINullDevice));
   // Built once and shared by the null devices of all buses, so it must not hold anything that
   // belongs to one bus.
   static const SCSIDeviceMethods kNull = [] {
      SCSIDeviceMethods m = {};
      m.abortAll = SCSINullAbortAll;
      m.execute = SCSINullExecuteLayer;
      return m;
   }();
   SCSIDevice_AddLayer(&((SCSINullDevice *)d)->layer, d, &kNull);
   return d;
}

/* The CDB length that the opcode's group implies; 0 reserved, -1 vendor. */
int
SCSIBusGroupLength(uint8_t op)
{
   // The top three bits are the group: 0x12 gives 0 and 6 bytes, 0x28 gives 1 and 10 bytes, 0xA8
   // gives 5 and 12 bytes, 0xC0 gives 6 and so -1.
   switch (op >> 5) {
   case 0:
      return 6;
   case 1:
   case 2:
      return 10;
   case 3:
      return 0;
   case 4:
      return 16;
   case 5:
      return 12;
   default:
      return -1;
   }
}

SCSIDevice *
SCSIBusSlot(SCSIBus *bus, uint32_t id)
{
   // An id out of range gets the null device, not a null pointer, so callers can use the ops
   // unchecked.
   return id < SCSI_MAX_TARGETS ? bus->targets[id] : bus->nullDevice;
}

} // namespace

SCSIBus *
SCSIBus_Create(VM *vm, SCSIAdapterOps *adapter, uint32_t index)
{
   SCSIBus *bus = (SCSIBus *)calloc(1, sizeof *bus);
   if (bus == nullptr) {
      NOT_IMPLEMENTED_TAG("F(700)");
   }
   bus->adapter = adapter;
   bus->vm = vm;
   bus->index = index;
   // Has to exist before the slots are filled: from here until SCSIBus_Destroy no slot is null.
   bus->nullDevice = SCSIBusNullDevice(bus);
   for (SCSIDevice *&t : bus->targets) {
      t = bus->nullDevice;
   }
   // A bus with a larger index still works, but SCSIBus_Get cannot find it.
   if (index < SCSI_MAX_ADAPTERS) {
      gBuses[index] = bus;
   }
   return bus;
}

void
SCSIBus_Destroy(SCSIBus *bus)
{
   if (bus == nullptr) {
      return;
   }
   for (SCSIDevice *&t : bus->targets) {
      // Empty slots all share the one null device, which is therefore skipped here and destroyed
      // once after the loop.
      if (t != bus->nullDevice) {
         t->ops.destroy(t);
      }
      t = nullptr;
   }
   bus->nullDevice->ops.destroy(bus->nullDevice);
   // A later bus created with the same index may have taken the entry; that one stays registered.
   if (bus->index < SCSI_MAX_ADAPTERS && gBuses[bus->index] == bus) {
      gBuses[bus->index] = nullptr;
   }
   free(bus);
}

SCSIBus *
SCSIBus_Get(uint32_t index)
{
   return index < SCSI_MAX_ADAPTERS ? gBuses[index] : nullptr;
}

void
SCSIBus_SetTarget(SCSIBus *bus, uint32_t id, SCSIDevice *dev)
{
   if (id < SCSI_MAX_TARGETS) {
      // The bus takes ownership of dev and destroys it later, so a device may sit in one slot
      // only. The previous occupant is not destroyed here.
      bus->targets[id] = dev != nullptr ? dev : bus->nullDevice;
   }
}

SCSIDevice *
SCSIBus_GetTarget(SCSIBus *bus, uint32_t id)
{
   SCSIDevice *d = SCSIBusSlot(bus, id);
   return d == bus->nullDevice ? nullptr : d;
}

void
SCSIBus_RemoveTarget(SCSIBus *bus, uint32_t id)
{
   SCSIDevice *d = SCSIBus_GetTarget(bus, id);
   if (d != nullptr) {
      // The slot is emptied first, so nothing can reach the device through the bus while it is
      // being destroyed.
      bus->targets[id] = bus->nullDevice;
      d->ops.destroy(d);
   }
}

uint32_t
SCSIBus_GetIndex(const SCSIBus *bus)
{
   return bus->index;
}

void
SCSIBus_Execute(SCSIBus *bus, SCSICommand *cmd, uint32_t id, uint32_t lun)
{
   SCSIAdapterOps *a = bus->adapter;
   SCSIDevice *dev = SCSIBusSlot(bus, id);
   // Rejects 16 bytes although group 4 implies that length, so a group 4 opcode never gets past
   // the length checks.
   if (cmd->cdbLen != 6 && cmd->cdbLen != 10 && cmd->cdbLen != 12) {
      if (cmd->cdbLen == 16) {
         Log("SCSI: SCSI-3 16-byte CDB format not supported for SCSI ID %d LUN %d\n", (int)id,
             (int)lun);
      } else {
         Log("SCSI: Unknown SCSI data block format, length %d, for SCSI ID %d LUN %d\n",
             (int)cmd->cdbLen, (int)id, (int)lun);
      }
      a->commandDoneWithError(a, cmd, SCSI_HOST_BAD_CDB, SCSI_STATUS_GOOD);
      return;
   }
   uint8_t op = cmd->cdb[0];
   int expect = SCSIBusGroupLength(op);
   // Reserved (0) and vendor (-1) opcodes never equal an accepted length and always enter this
   // branch. Vendor ones are only logged and go on to isOpcodeSupported; 0x28 with 6 bytes is
   // refused, since 10 are expected.
   if (expect != (int)cmd->cdbLen) {
      if (expect == 0) {
         Log("SCSI: Operation rejected: reserved SCSI opcode 0x%x, CDB length %d\n", op,
             (int)cmd->cdbLen);
         a->commandDoneWithError(a, cmd, SCSI_HOST_BAD_OPCODE, SCSI_STATUS_GOOD);
         return;
      }
      if (expect < 0) {
         Log("SCSI: Vendor-specific operation 0x%x, CDB length %d\n", op, (int)cmd->cdbLen);
      } else {
         Log("SCSI: Operation rejected: invalid CDB length %d for operation %s; expecting %d\n",
             (int)cmd->cdbLen, dev->ops.opcodeName(dev, op), expect);
         a->commandDoneWithError(a, cmd, SCSI_HOST_BAD_CDB, SCSI_STATUS_GOOD);
         return;
      }
   }
   // The range test comes first because shifting by 32 or more is undefined. LUN 2 tests mask bit
   // 0x4. REQUEST SENSE and INQUIRY pass even for an absent unit, leaving the answer to the
   // target.
   bool unitExists = lun < 16 && (dev->lunMask & (1u << lun)) != 0;
   if (!unitExists && op != SCSI_REQUEST_SENSE && op != SCSI_INQUIRY) {
      SCSIBusAbsentUnit(dev, cmd);
      return;
   }
   if (!dev->ops.isOpcodeSupported(dev, lun, op, cmd->cdbLen)) {
      a->commandDoneWithError(a, cmd, SCSI_HOST_BAD_OPCODE, SCSI_STATUS_GOOD);
      return;
   }
   // Sense data describes the previous command, so REQUEST SENSE must find it intact; any other
   // command that gets this far starts with it cleared.
   if (op != SCSI_REQUEST_SENSE) {
      memset(dev->sense, 0, sizeof dev->sense);
   }
   // True means the command finished well and is completed here. On false the device's side owns
   // the completion, and a call here could complete the command twice.
   if (dev->ops.execute(dev, lun, cmd)) {
      a->commandDone(a, cmd, SCSI_HOST_OK, SCSI_STATUS_GOOD);
   }
}

bool
SCSIBus_AbortCommand(SCSIBus *bus, uint32_t ccbAddr)
{
   // Asks the slots in id order, the null device included, and stops at the first that claims the
   // command.
   for (SCSIDevice *t : bus->targets) {
      if (t->ops.abortCommand(t, ccbAddr)) {
         return true;
      }
   }
   return false;
}

void
SCSIBus_ResetTarget(SCSIBus *bus, uint32_t id)
{
   SCSIDevice *d = SCSIBusSlot(bus, id);
   d->ops.abortAll(d, id);
}

void
SCSIBus_RequestSense(SCSIBus *bus, uint32_t id, uint8_t *buf, uint32_t *len)
{
   SCSIDevice *d = SCSIBusSlot(bus, id);
   d->ops.requestSense(d, buf, len);
}

bool
SCSIBus_Checkpoint(SCSIBus *bus, CheckpointState *cs)
{
   for (SCSIDevice *t : bus->targets) {
      // The null device is skipped in the loop and handled once at the end, however many slots are
      // empty. A failing target ends the walk, leaving later ones unprocessed.
      if (t != bus->nullDevice && !t->ops.checkpoint(t, cs)) {
         return false;
      }
   }
   return bus->nullDevice->ops.checkpoint(bus->nullDevice, cs);
}

bool
SCSIBus_IsMediaAccess(SCSIBus *bus, uint32_t id, uint8_t op)
{
   SCSIDevice *d = SCSIBusSlot(bus, id);
   return d->ops.isMediaAccess(d, op);
}

uint8_t
SCSIBus_TransferDirection(SCSIBus *bus, uint32_t id, uint8_t op)
{
   SCSIDevice *d = SCSIBusSlot(bus, id);
   return d->ops.transferDirection(d, op);
}

const char *
SCSIBus_OpcodeName(SCSIBus *bus, uint32_t id, uint8_t op)
{
   SCSIDevice *d = SCSIBusSlot(bus, id);
   return d->ops.opcodeName(d, op);
}

void
SCSIBus_GetGeometry(SCSIBus *bus, uint32_t id, uint32_t *cyl, uint32_t *heads, uint32_t *sectors)
{
   SCSIDevice *d = SCSIBusSlot(bus, id);
   // For an empty slot the null device fills in the geometry; callers that must tell the two apart
   // use SCSIBus_GetTarget.
   d->ops.getGeometry(d, cyl, heads, sectors);
}

void
SCSIBus_ResetBus(SCSIBus *bus)
{
   (void)bus; // nothing on our bus outlives a reset
}
