/*
 * DiskOpen.cpp --
 *
 *    The slave routines that open a hard-disk drive's Disk by its mode
 *    (persistent, nonpersistent over a temporary redo log, undoable over
 *    a redo log kept beside the disk or in the redo-log directory) and
 *    close it again at power-off, applying the redo-log policy.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/disk/DiskLayer.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "lib/msg/Util.h"

namespace {

bool
DiskOpened(const Disk *d)
{
   return d != nullptr && d != DISK_PROBE_FAILED;
}

/* The drive type recorded in a disk's information record, or "redo". */
void
DiskDriveTypeOf(Disk *disk, char *out, size_t size)
{
   Str_Strcpy(out, "redo", size);
   if (disk->getInfo == nullptr) {
      return;
   }
   DiskInfo *info = (DiskInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      return;
   }
   disk->getInfo(disk, info);
   if (info->driveType != nullptr && info->driveType[0] != '\0') {
      snprintf(out, size, "%s", info->driveType);
   }
   Disk_FreeInfo(info);
}

/* A copy-on-write child of base at path; the child owns base from here. */
Disk *
DiskMakeRedoChild(Disk *base, const char *path)
{
   char driveType[64];
   DiskDriveTypeOf(base, driveType, sizeof driveType);
   Disk *child = COWDisk_Create(path, FALSE, base->geo.cylinders, base->geo.heads,
                                base->geo.sectors, base, 0, driveType);
   if (!DiskOpened(child)) {
      return nullptr;
   }
   child->isRedoLog = 1;
   return child;
}

bool
DiskRemoteFSHint(const char *file, DiskMode mode, Disk *disk)
{
   if (!Config_GetBool(TRUE, "hint.disk.nfsmounted") || disk->kind != DISK_KIND_COW ||
       mode != DISK_MODE_PERSISTENT || !Hostinfo_IsRemoteFS(file)) {
      return true;
   }
   return Msg_Hint(TRUE, "hint.disk.nfsmounted", MSG_HINT_OKCANCEL,
                   "Your virtual machine is running with a disk \"%s\" on a remote file system.  "
                   "Consequently, disk writes may be much slower compared to a disk stored on a "
                   "local file system.  You can improve performance by copying your disk file to a "
                   "local file system.\n\nPress OK to continue, Cancel to abort.\n",
                   file) != 1;
}

/* Opens the disk of the mode; null on failure (message pending). */
Disk *
DiskOpenByMode(DiskShared *sh, const char *file, DiskMode mode, bool keep)
{
   Disk *d = nullptr;
   switch (mode) {
   case DISK_MODE_PERSISTENT:
      d = Disk_Open(file, TRUE, TRUE, TRUE, DISK_MODE_PERSISTENT);
      if (DiskOpened(d) && !DiskRemoteFSHint(file, mode, d)) {
         d->close(d);
         return nullptr;
      }
      break;
   case DISK_MODE_NONPERSISTENT: {
      Disk *base = Disk_Open(file, FALSE, FALSE, TRUE, DISK_MODE_NONPERSISTENT);
      if (!DiskOpened(base)) {
         return nullptr;
      }
      char name[DISK_REDO_NAME_SIZE];
      if (!DiskTempRedoLogName(file, name, sizeof name, true)) {
         base->close(base);
         return nullptr;
      }
      d = DiskMakeRedoChild(base, name);
      if (d == nullptr) {
         base->close(base);
      }
      break;
   }
   case DISK_MODE_UNDOABLE: {
      DiskInfo *info = Disk_GetInfo(file);
      bool raw = info != nullptr && info->kind == DISK_KIND_RAW;
      bool readOnly = info != nullptr && info->readOnly;
      Disk_FreeInfo(info);
      if (raw) {
         Msg_Post(MSG_ERROR, "msg.disk.rawUndoable",
                  "Raw disk \"%s\" cannot be undoable.  You must make \"%s\" a safe raw disk if "
                  "you want it to be undoable.\n",
                  file, file);
         return nullptr;
      }
      if (readOnly &&
          Msg_Hint(TRUE, "hint.disk.readOnly", MSG_HINT_OKCANCEL,
                   "Undoable disk \"%s\" isn't writable.  Undoable disks must be writable so that "
                   "changes can be committed to them.  This disk should only be used as a "
                   "nonpersistent disk.  You may continue, but you won't be able to commit your "
                   "changes later unless you change the file mode.\n\nPress OK to continue, "
                   "Cancel to abort.\n",
                   file) == 1) {
         return nullptr;
      }
      Disk *base = Disk_Open(file, FALSE, TRUE, TRUE, DISK_MODE_UNDOABLE);
      if (!DiskOpened(base)) {
         return nullptr;
      }
      d = DiskMakeRedoChild(base, sh->redoName);
      if (d == nullptr) {
         base->close(base);
      }
      break;
   }
   case DISK_MODE_UNDOABLE_APPENDING:
      d = Disk_Open(sh->redoName, TRUE, TRUE, TRUE, DISK_MODE_UNDOABLE_APPENDING);
      if (DiskOpened(d)) {
         d->isRedoLog = keep ? 1 : 0;
      }
      break;
   default:
      return nullptr;
   }
   return DiskOpened(d) ? d : nullptr;
}

void
DiskOpenFailed(DiskShared *sh)
{
   sh->disk = nullptr;
   if (!Config_GetBool(FALSE, "disk.powerOnWithDisabledDisk")) {
      sh->status = 0;
      Msg_Post(MSG_ERROR, "msg.disk.notConfigured",
               "Failed to configure %s%d:%d.\n\nThe virtual machine cannot be powered on with an "
               "unconfigured disk.\n",
               sh->busName, (int)sh->channel, (int)sh->unit);
      return;
   }
   int answer = Msg_Question(Msg_YesNoButtons, "msg.disk.notConfigured",
                             "Failed to configure %s%d:%d.\n\nDo you wish to continue with this "
                             "disk disabled?\n",
                             sh->busName, (int)sh->channel, (int)sh->unit);
   sh->status = answer == 0 ? 1 : 0;
}

void
DiskReadDriveSettings(DiskShared *sh, const char *group)
{
   sh->synchronous = Config_GetBool(FALSE, "%s.synchronous", group) ? 1 : 0;
   sh->asyncTimeoutMs = (uint32_t)Config_GetLong(200, "%s.asyncTimeout", group);
   sh->minVirtualTimeUs = (uint32_t)Config_GetLong(0, "%s.minVirtualTime", group);
   sh->tryCoalesce = Config_GetBool(TRUE, "%s.tryCoalesce", group) ? 1 : 0;
}

} // namespace

void
DiskOpenHardDiskRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   bool keep = sh->keepRedoLog != 0;
   char *file = nullptr;
   DiskMode mode = 0;
   Disk *d = nullptr;
   sh->disk = nullptr;
   sh->status = DISKSTATUS_SUCCESS;

   if (!DiskGetModeConfig(sh->busKind, sh->channel, sh->unit, &file, &mode) ||
       !Disk_CheckRedoLog(&file, sh->redoName, sizeof sh->redoName, &mode, keep ? TRUE : FALSE,
                          TRUE)) {
      free(file);
      DiskOpenFailed(sh);
      return;
   }
   Log("DISK: OPEN %s %d:%d %s %s\n", sh->busName, (int)sh->channel, (int)sh->unit, file,
       Disk_ModeName(mode));
   d = DiskOpenByMode(sh, file, mode, keep);
   free(file);
   if (d == nullptr) {
      DiskOpenFailed(sh);
      return;
   }

   sh->disk = d;
   sh->shrinkable = d->kind == DISK_KIND_COW && d->parent == nullptr ? 1 : 0;
   sh->readOnlyMedium = d->readOnlyMedium;
   sh->geo = d->geo;
   sh->biosGeo = d->biosGeo;
   DiskReadDriveSettings(sh, "hard-disk");
   sh->dmaDirection = DISK_DMA_NONE;
   sh->dmaActive = 0;
   sh->endReached = 0;
   sh->staging = (uint8_t *)malloc(DISK_STAGING_SIZE);
   if (sh->staging == nullptr) {
      NOT_IMPLEMENTED_TAG("F(507)");
   }
   sh->stageTaken = sh->stageFilled = sh->stageFirst = 0xFFFFFFFFu;
   DiskFindAccessCheck(sh);
}

void
DiskCloseRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   Disk *d = sh->disk;
   if (d == nullptr) {
      return;
   }
   char name[DISK_REDO_NAME_SIZE];
   snprintf(name, sizeof name, "%s", d->name != nullptr ? d->name : "");
   bool readOnly = d->readOnlyMedium != 0;
   d->close(d);
   sh->disk = nullptr;
   sh->accessCheck = nullptr;

   char *file = nullptr;
   DiskMode mode = 0;
   if (DiskGetModeConfig(sh->busKind, sh->channel, sh->unit, &file, &mode)) {
      if (mode == DISK_MODE_NONPERSISTENT && !sh->keepRedoLog) {
         File_UnlinkFollow(name);
      }
      if (!readOnly && !Disk_CheckRedoLog(&file, sh->redoName, sizeof sh->redoName, &mode,
                                          sh->keepRedoLog ? TRUE : FALSE, FALSE)) {
         Msg_Post(MSG_ERROR, "msg.disk.cannotRedo", "Could not perform redo action for %s%d:%d.\n",
                  sh->busName, (int)sh->channel, (int)sh->unit);
      }
   } else {
      Msg_Reset();
   }
   free(sh->staging);
   sh->staging = nullptr;
   free(file);
}
