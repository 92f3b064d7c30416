/*
 * FloppyCheckpoint.cpp --
 *
 *    The "Floppy" checkpoint group: the controller registers, the active
 *    command with its parameter and result bytes, and each present
 *    drive's geometry, position and read-only flag.
 */
#include <cstdio>

#include "core/boundary/Poll.h"
#include "devices/floppy/Floppy.h"
#include "lib/msg/Msg.h"

namespace {

// Saves and restores the controller through one sequence of items, the mode deciding the
// direction, so both must visit the same items in the same order. Registers come first, then the
// active command if the busy bit is set, then the drives. What cannot be stored, such as the
// command pointer, the result count and a pending timer, is rebuilt from the restored values.
enum { CMD_RECALIBRATE = 0x07 };

void
DriveItems(CheckpointState *cs, FloppyDrive *d, int n)
{
   CPT_Item32A(cs, "numSectors", n, -1, &d->sectors);
   CPT_Item32A(cs, "curSector", n, -1, &d->curSector);
   CPT_Item32A(cs, "numHeads", n, -1, &d->heads);
   CPT_Item32A(cs, "curHead", n, -1, &d->curHead);
   CPT_Item32A(cs, "numCylinders", n, -1, &d->cylinders);
   CPT_Item32A(cs, "curCylinder", n, -1, &d->curCylinder);
   // Goes through a local copy so that a restored flag can be compared with that of the medium now
   // connected.
   uint8_t readOnly = d->readOnly;
   CPT_Item8A(cs, "readOnly", n, -1, &readOnly);
   // Restoring can add write protection but not remove it: saved 1 over current 0 sets the flag,
   // while saved 0 over current 1 keeps it and tells the user.
   if (cs->mode != CPT_MODE_SAVE && readOnly != d->readOnly) {
      if (readOnly) {
         d->readOnly = 1;
      } else {
         Msg_Post(MSG_INFO, "msg.floppy.readOnly",
                  "Checkpointed floppy drive %s is now read only\n", d->fileName);
      }
   }
}

} // namespace


bool
FloppyCheckpoint(CheckpointState *cs, Device *dev)
{
   FloppyDevice *f = reinterpret_cast<FloppyDevice *>(dev);
   FloppyController *fc = f->fc;
   if (fc == nullptr) {
      return true;
   }
   bool restoring = cs->mode != CPT_MODE_SAVE;
   CPT_Block(cs, "buffer", -1, -1, fc->buffer, FLOPPY_BUFFER_SIZE, -1);
   CPT_Item32A(cs, "irq", -1, -1, &fc->irq);
   CPT_Item32A(cs, "dma", -1, -1, &fc->dma);
   CPT_Item8A(cs, "outputReg", -1, -1, &fc->dor);
   CPT_Item8A(cs, "status", -1, -1, &fc->msr);
   CPT_Item32A(cs, "nextByte", -1, -1, &fc->nextByte);
   CPT_Item32A(cs, "lastCylinder", -1, -1, &fc->lastCylinder);
   CPT_Item8A(cs, "interStatus", -1, -1, &fc->interStatus);
   uint32_t pending = (uint32_t)fc->pendingStatus;
   CPT_Item32A(cs, "IRQactive", -1, -1, &pending);
   fc->pendingStatus = (int32_t)pending;
   CPT_Item8A(cs, "specifyOne", -1, -1, &fc->specifyOne);
   CPT_Item8A(cs, "specifyTwo", -1, -1, &fc->specifyTwo);
   CPT_Item8A(cs, "perpInfo", -1, -1, &fc->perpInfo);
   CPT_Item8A(cs, "configureInfo", -1, -1, &fc->configureInfo);
   CPT_Item8A(cs, "precompInfo", -1, -1, &fc->precompInfo);
   // Not an item of its own: a restored output register of 0x1D selects drive 1.
   fc->curDrive = fc->dor & FDC_DOR_SELECT;
   if (fc->msr & FDC_MSR_BUSY) {
      // The command byte comes first because its table row tells how many parameter and result
      // items follow.
      CPT_Item8A(cs, "param", 0, -1, &fc->param[0]);
      if (restoring) {
         fc->cmd = FloppyLookupCommand(fc->param[0]);
         fc->resultCount = fc->cmd->results;
         if (fc->cmd->code == CMD_RECALIBRATE) {
            // A recalibrate ends by a timer, which the checkpoint does not hold; without a new one
            // the guest would wait forever for its interrupt.
            Poll_Callback(dev->vm, FloppyFinishTimed, f, POLL_REALTIME, 1000, nullptr);
         }
      }
      if (fc->cmd != nullptr) {
         // Starts at 1 because byte 0 is already done and params counts it.
         for (int i = 1; i < fc->cmd->params; i++) {
            CPT_Item8A(cs, "param", i, -1, &fc->param[i]);
         }
         for (int i = 0; i < fc->cmd->results; i++) {
            CPT_Item8A(cs, "result", i, -1, &fc->res[i]);
         }
      }
   } else if (restoring) {
      // Without the busy bit no command is active, and a leftover pointer would make the data port
      // refuse the next command byte.
      fc->cmd = nullptr;
   }
   for (int n = 0; n < FLOPPY_DRIVES; n++) {
      // Items exist for present drives only, so the present settings decide which ones are
      // visited.
      if (fc->drives[n].present) {
         DriveItems(cs, &fc->drives[n], n);
      }
   }
   return true;
}
