/*
 * DiskShrink.cpp --
 *
 *    Shrinking the virtual disks on the guest tools' request (see the
 *    header).  Only a drive whose disk is a root copy-on-write disk is
 *    shrunk; the others are left open as they are, since closing and
 *    reopening their file would put a redo-log drive on its base disk.
 */
#include "devices/disk/DiskShrink.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/host/AIO.h"
#include "core/boundary/GuestRpc.h"
#include "devices/disk/DiskLayer.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Serves two guest commands over the drive list: one answers whether the hard disks can be shrunk,
// the other shrinks them. The command handlers run through the drives and skip CD-ROMs; the
// shrinking itself is a routine queued on each drive's I/O channel, where it closes the disk,
// shrinks its file by name and opens it again. The outcome of a shrink is not part of the reply,
// since the routine posts its failures as messages.
const char kNoArgument[] = "No argument expected";
const char kTimeSync[] = "Time_Synchronize";

bool
DiskShrinkIsCdrom(const DiskDevice *drive)
{
   const char *type = drive->shared != nullptr ? drive->shared->deviceType : "";
   return strcasecmp(type, "atapi-cdrom") == 0 || strcasecmp(type, "scsi-cdrom") == 0;
}


DiskDevice *
DiskShrinkFirst(void *data)
{
   return data != nullptr ? static_cast<DiskDevice *>(data) : Disk_FirstDrive();
}


bool
DiskShrinkRefuseArgs(uint32_t argsLen, const char **reply, uint32_t *replyLen)
{
   if (argsLen == 0) {
      return false;
   }
   *reply = kNoArgument;
   *replyLen = sizeof kNoArgument - 1;
   return true;
}

} // namespace


// The drive list grows at its head, so a drive added after this call stands before the stored one
// and is not reached. Register once the drives are in place.
void
DiskShrink_RegisterCommands(void)
{
   GuestRpc_RegisterCommand(DISK_RPC_WIPER_SLOT, "disk.wiper.enable", DiskWiperEnable,
                            Disk_FirstDrive());
   GuestRpc_RegisterCommand(DISK_RPC_SHRINK_SLOT, "disk.shrink", DiskShrink, Disk_FirstDrive());
}


bool
DiskWiperEnable(void *firstDrive, uint16_t, const char *, uint32_t argsLen, const char **reply,
                uint32_t *replyLen)
{
   if (DiskShrinkRefuseArgs(argsLen, reply, replyLen)) {
      return false;
   }
   bool all = true;
   // One hard disk that cannot be shrunk turns the answer to "0". With no drives, or only CD-ROMs,
   // it stays "1".
   for (DiskDevice *d = DiskShrinkFirst(firstDrive); d != nullptr; d = d->next) {
      if (!DiskShrinkIsCdrom(d) && (d->shared == nullptr || !d->shared->shrinkable)) {
         all = false;
      }
   }
   *reply = all ? "1" : "0";
   *replyLen = 1;
   return true;
}


bool
DiskShrink(void *firstDrive, uint16_t, const char *, uint32_t argsLen, const char **reply,
           uint32_t *replyLen)
{
   if (DiskShrinkRefuseArgs(argsLen, reply, replyLen)) {
      return false;
   }
   for (DiskDevice *d = DiskShrinkFirst(firstDrive); d != nullptr; d = d->next) {
      if (DiskShrinkIsCdrom(d) || d->channel == nullptr || d->shared == nullptr ||
          !d->shared->shrinkable) {
         continue;
      }
      // Requests already on the channel finish first, because the routine closes the disk they
      // use.
      AIO_WaitIdle(d->channel);
      AIO_Request(d->channel, DiskShrinkRoutine, AIO_NullCompletion);
      AIO_Sync(d->channel);
   }
   // Sent after the loop, so that the guest's clock is set once the shrinks are behind it. A
   // failed send is only logged.
   if (Config_GetBool(TRUE, "time.synchronize.shrink") &&
       !GuestRpc_Send("toolbox", kTimeSync, sizeof kTimeSync - 1, nullptr, nullptr)) {
      Log("Disk: Unable to send the time synchronization RPC to the toolbox\n");
   }
   *reply = "";
   *replyLen = 0;
   return true;
}


void
DiskShrinkRoutine(void *shared)
{
   DiskShared *sh = static_cast<DiskShared *>(shared);
   char *file = nullptr;
   DiskMode mode = 0;
   // The file name and mode are fetched while the disk is still open; without them it could not be
   // reopened, so a failure here leaves it untouched.
   if (!DiskGetModeConfig(sh->busKind, sh->channel, sh->unit, &file, &mode)) {
      Msg_Post(MSG_ERROR, "msg.startShrink.getParameters", "Failed to shrink %s.\n",
               sh->disk != nullptr && sh->disk->name != nullptr ? sh->disk->name : "");
      return;
   }
   if (sh->disk == nullptr || !sh->shrinkable) {
      free(file);
      return;
   }
   // The shrink works on the file by name, so the disk is closed first. Both pointers are cleared
   // because they belong to the closed disk.
   sh->disk->close(sh->disk);
   sh->disk = nullptr;
   sh->accessCheck = nullptr;
   if (!COWDisk_Shrink(file)) {
      Msg_Post(MSG_ERROR, "msg.startShrink.opFailed", "Failed to shrink %s.\n", file);
   }
   // Reopened even when the shrink failed, as the drive still needs its disk.
   Disk *d = Disk_Open(file, TRUE, TRUE, FALSE, mode);
   // Null and DISK_PROBE_FAILED both mean failure, and neither may be stored as the drive's disk.
   if (d == nullptr || d == DISK_PROBE_FAILED) {
      Msg_Post(MSG_ERROR, "msg.startShrink.openFailed",
               "Failed to open %s\nafter shrink operation.\n", file);
      Panic_SetPostMessage(FALSE);
      Panic("Exiting because open of disk failed after disk shrink operation.\n");
   }
   // Freed only here because the messages above still print the name.
   free(file);
   sh->disk = d;
   DiskFindAccessCheck(sh);
}
