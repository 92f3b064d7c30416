/*
 * DiskCdrom.cpp --
 *
 *    CD-ROM drives of the disk layer: the open at power-on, connection
 *    and disconnection by the user, the idle release of the host drive
 *    and the release at suspend.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host/AIO.h"
#include "core/GuiServices.h"
#include "core/boundary/Poll.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"
#include "lib/disk/CDROMDisk.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

/*
 * The blocks a CD-ROM drive answers to READ CAPACITY whatever the disc
 * (last block 0x1FFFFF).  The disk layer keeps transfers inside the disk's
 * sector count, so a CD-ROM's disk counts these; a read past the end of
 * the disc in the drive fails in the drive itself.
 */
const uint32_t kCdromBlocks = 0x200000;

CdromState *
DiskCdromState(DiskShared *sh)
{
   return sh->disk != nullptr ? (CdromState *)sh->disk->priv : nullptr;
}

/* Runs a slave routine on the drive and waits for it. */
void
DiskCdromRun(DiskDevice *drive, void (*routine)(void *))
{
   if (drive->channel == nullptr) {
      routine(drive->shared);
      return;
   }
   AIO_WaitIdle(drive->channel);
   AIO_Request(drive->channel, (AIOSlaveRoutine)routine, AIO_NullCompletion);
   AIO_WaitIdle(drive->channel);
}

void
DiskCdromReleaseTickCb(void *data)
{
   DiskCdromReleaseTick(data);
}

} // namespace

int64_t
Disk_CdromReleasePeriod(void)
{
   int32_t s = Config_GetLong(2, "cdrom.releaseTimeout");
   return (int64_t)(s < 1 ? 1 : s) * 1000000;
}

void
DiskCdromSetCallbacks(DiskDevice *drive)
{
   drive->hdr.connect = DiskCdromConnect;
   drive->hdr.suspend = DiskCdromSuspend;
}

void
DiskOpenCdromRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   char name[DISK_LABEL_SIZE];
   snprintf(name, sizeof name, "%s%u:%u", sh->busKind, sh->channel, sh->unit);
   char *file = Config_GetPathName(nullptr, "%s.fileName", name);
   Disk *d = CDROM_OpenDisk(file != nullptr ? file : "", name);
   free(file);
   sh->disk = d != nullptr && d != DISK_PROBE_FAILED ? d : nullptr;
   sh->readOnlyMedium = 1;
   if (sh->disk != nullptr) {
      sh->disk->numSectors = kCdromBlocks;
      sh->geo = sh->disk->geo;
      sh->biosGeo = sh->disk->biosGeo;
   }
   sh->synchronous = Config_GetBool(FALSE, "cdrom.synchronous") ? 1 : 0;
   sh->asyncTimeoutMs = (uint32_t)Config_GetLong(200, "cdrom.asyncTimeout");
   sh->minVirtualTimeUs = (uint32_t)Config_GetLong(0, "cdrom.minVirtualTime");
   sh->tryCoalesce = Config_GetBool(TRUE, "cdrom.tryCoalesce") ? 1 : 0;
   sh->dmaDirection = DISK_DMA_NONE;
   sh->dmaActive = 0;
   sh->endReached = 0;
   sh->staging = (uint8_t *)malloc(DISK_STAGING_SIZE);
   if (sh->staging == nullptr) {
      NOT_IMPLEMENTED_TAG("F(507)");
   }
   sh->stageTaken = sh->stageFilled = sh->stageFirst = 0xFFFFFFFFu;
}

void
DiskCdromConnectRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   CdromState *st = DiskCdromState(sh);
   char name[1024];
   if (st == nullptr || !CDROMHost_Open(sh->disk->name, name, sizeof name)) {
      sh->status = DISKSTATUS_CDROM_CONNFAILED;
      Msg_Post(MSG_ERROR, "msg.cdrom.connectfail", "Error connecting the CDROM device.\n");
      return;
   }
   free(st->devicePath);
   st->devicePath = strdup(name);
   CDROMHost_InitOptions(st);
   st->connected = 1;
   sh->status = DISKSTATUS_CDROM_CONNECTED;
   if (sh->params[0] != 0) { // the request says the machine runs: the guest is told
      CDROM_MediumArrived(st);
   }
   if (st->reopenIoctl) {
      CDROMHost_ReopenForIoctl(st);
      st->reopenIoctl = 0;
   }
   if (st->doorLock) {
      st->doorLock = 0;
      CDROMHost_LockDoor(st, TRUE);
      if (!st->doorLock) {
         Msg_Post(MSG_ERROR, "msg.cdromconnect.lockfail",
                  "Failed to regrab the lock on the CDROM.  The guest OS\nmay become confused "
                  "about the state of the drive.\n");
      }
   }
}

void
DiskCdromDisconnectRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   CdromState *st = DiskCdromState(sh);
   if (st == nullptr) {
      sh->status = DISKSTATUS_CDROM_CONNFAILED;
      return;
   }
   uint32_t lock = st->doorLock;
   if (lock) {
      int answer = Msg_Question(Msg_YesNoButtons, "msg.cdromdisconnect.locked",
                                "The Guest OS currently has the CDROM door locked\nand so likely "
                                "has the CDROM in use.  Disconnect\nanyway (and override the "
                                "lock)?\n");
      if (answer != 0) {
         // The disc stays, as a locked drive keeps it when its button is pressed; the guest
         // is asked to give it up.
         CDROM_EjectRequested(st);
         sh->status = DISKSTATUS_CDROM_CONNFAILED;
         return;
      }
      CDROMHost_LockDoor(st, FALSE);
      st->doorLock = 0;
   }
   CDROMHost_Release(st);
   if (st->ioctlFd >= 0) {
      CDROMHost_RestoreFlags(st);
      st->reopenIoctl = 1;
   }
   st->doorLock = lock;
   st->connected = 0;
   CDROM_MediumRemoved(st);
   sh->status = DISKSTATUS_CDROM_CONNECTED;
}

void
DiskCdromReleaseRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   if (sh->disk == nullptr) {
      return;
   }
   if (sh->disk->mediumCheck == nullptr) {
      BUG_TAG("F(507)", 391);
   }
   sh->disk->mediumCheck(sh->disk, FALSE);
}

bool
DiskCdromConnect(Device *dev, bool on)
{
   DiskDevice *drive = (DiskDevice *)dev;
   VM *vm = dev->vm;
   if (drive->shared == nullptr) {
      return false;
   }
   if (on) {
      const char *file = Config_GetString(nullptr, "%s.fileName", drive->name);
      if (file == nullptr) {
         Msg_Append("msg.disk.noFile", "%s.fileName is undefined.\n", drive->name);
         return false;
      }
      snprintf(drive->hostName, sizeof drive->hostName, "%s", file);
      dev->hostName = drive->hostName;
   }
   // A medium connected while the machine runs is news to the guest; the one it finds at
   // power-on (or at a resume) is not.
   drive->shared->params[0] = vm != nullptr && vm->runState != VM_STATE_UNINITIALIZED;
   DiskCdromRun(drive, on ? DiskCdromConnectRoutine : DiskCdromDisconnectRoutine);
   Poll_CallbackRemove(vm, DiskCdromReleaseTickCb, drive, POLL_REALTIME_PERIODIC);
   if (drive->shared->status != DISKSTATUS_CDROM_CONNECTED) {
      return false;
   }
   Poll_Callback(vm, DiskCdromReleaseTickCb, drive, POLL_REALTIME_PERIODIC,
                 Disk_CdromReleasePeriod(), nullptr);
   if (drive->led != nullptr) {
      Gui().ledSetConnected(drive->led, on);
   }
   return true;
}

void
DiskCdromReleaseTick(void *data)
{
   DiskDevice *drive = (DiskDevice *)data;
   DiskShared *sh = drive->shared;
   if (sh == nullptr || (drive->channel != nullptr && AIO_IsBusy(drive->channel)) ||
       sh->activityCount < 0) {
      return;
   }
   if (sh->activityCount == 0) {
      DiskCdromRun(drive, DiskCdromReleaseRoutine);
      sh->activityCount = -1;
      return;
   }
   sh->activityCount = 0;
}

void
DiskCdromSuspend(Device *dev, bool now)
{
   (void)now;
   DiskDevice *drive = (DiskDevice *)dev;
   if (drive->shared != nullptr) {
      DiskCdromRun(drive, DiskCdromReleaseRoutine);
   }
   dev->state = DEVICE_SUSPENDED;
}
