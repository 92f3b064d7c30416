/*
 * DiskCheckpoint.cpp --
 *
 *    Hard-disk drives in suspend files and checkpoints (see the header).
 *    The callbacks run in the main process; the routines run in the
 *    drive's slave, which owns the Disk.
 */
#include "devices/disk/DiskCheckpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host/AIO.h"
#include "core/suspend/CheckpointSave.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "devices/disk/DiskLayer.h"
#include "devices/disk/DiskRequest.h"
#include "devices/disk/PCIVide.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Tag printed as the source name in the Panic line of DiskCheckpointPrepare.
const char kTag[] = "F(507)";

// A failed open shows up either as null or as the DISK_PROBE_FAILED marker. Both must be ruled out
// before the pointer is followed or closed.
bool
DiskCptOpened(const Disk *d)
{
   return d != nullptr && d != DISK_PROBE_FAILED;
}


/* Runs a routine on the drive's channel and waits for it. */
void
DiskCptRun(DiskDevice *drive, AIOSlaveRoutine routine)
{
   // The first wait lets earlier requests finish before the routine touches the shared record. The
   // second makes the call synchronous, so callers may read sh->status and sh->params as soon as
   // this returns.
   AIO_WaitIdle(drive->channel);
   AIO_Request(drive->channel, routine, AIO_NullCompletion);
   AIO_WaitIdle(drive->channel);
}


// Sets the mode key of the drive, for example "ide0:0.mode" for bus kind "ide", channel 0, unit 0.
void
DiskCptModeKey(const DiskShared *sh, const char *value)
{
   Config_SetString(value, "%s%d:%d.mode", sh->busKind, (int)sh->channel, (int)sh->unit);
}


// An unset mode counts as persistent. An unknown mode parses to 0 and so also answers false here.
bool
DiskCptIsNonpersistent(const DiskShared *sh)
{
   const char *mode =
      Config_GetString("persistent", "%s%d:%d.mode", sh->busKind, (int)sh->channel, (int)sh->unit);
   return Disk_ParseModeName(mode != nullptr ? mode : "") == DISK_MODE_NONPERSISTENT;
}


// Gives DiskIntrContinuation the void pointer signature that Poll_Callback takes; data must be the
// DiskDevice.
void
DiskCptIntrContinuation(void *data)
{
   DiskIntrContinuation(static_cast<DiskDevice *>(data));
}


/* Reopens the redo log that a failed checkpoint closed. */
void
DiskCptReopen(DiskShared *sh, const char *redo)
{
   Disk *d = Disk_Open(redo, TRUE, TRUE, FALSE, DISK_MODE_UNDOABLE_APPENDING);
   sh->disk = DiskCptOpened(d) ? d : nullptr;
   if (sh->disk != nullptr) {
      // Without this mark DiskCheckpointCheckRoutine would refuse the next checkpoint of the
      // drive.
      sh->disk->isRedoLog = 1;
   }
   // DiskCptFreeze cleared the access check along with the old chain, so it is looked up again.
   // With no disk the lookup leaves it null.
   DiskFindAccessCheck(sh);
}


/* Steps of a checkpoint: the current redo log becomes the checkpointed
 * disk, and the drive goes on over a fresh redo log on top of it. */
bool
DiskCptFreeze(DiskShared *sh, const char *file, DiskMode mode)
{
   char redo[DISK_REDO_NAME_SIZE];
   // The name is copied out first because it belongs to the Disk that is closed on the next line.
   snprintf(redo, sizeof redo, "%s", sh->disk->name != nullptr ? sh->disk->name : "");
   sh->disk->close(sh->disk);
   sh->disk = nullptr;
   // The access check points at a Disk of the chain just closed, so it must not outlive it.
   sh->accessCheck = nullptr;
   DiskInfo *info = Disk_GetInfo(redo);
   if (info == nullptr) {
      return false;
   }
   // The kind is read out before the info is freed.
   bool cow = info->kind == DISK_KIND_COW;
   Disk_FreeInfo(info);
   if (!cow) {
      Msg_Append("msg.disk.badRedo", "Bad redo log \"%s\".\n", redo);
      return false;
   }
   const char *cptName = Config_GetString("CPT", "checkpoint.cptConfigName");
   char frozen[DISK_REDO_NAME_SIZE];
   Checkpoint_RedoLogName(file, cptName != nullptr ? cptName : "CPT", frozen, sizeof frozen);
   Log("CheckpointDisk redo=%s --> %s (%s, %s)\n", redo, frozen, file,
       cptName != nullptr ? cptName : "CPT");
   // An earlier frozen disk of the same name is kept rather than replaced. The redo log has not
   // moved yet, so the drive can go back to it under its old name.
   if (File_Exists(frozen)) {
      DiskCptReopen(sh, redo);
      Msg_Append("msg.disk.cantRename", "Previous checkpointed disk exists \"%s\".\n", frozen);
      return false;
   }
   if (!File_RenameOrCopy(redo, frozen)) {
      // errno is saved first, since reopening the redo log may change it before the message is
      // built.
      int err = errno;
      DiskCptReopen(sh, redo);
      Msg_Append("msg.disk.cantRename", "Cannot create checkpointed disk \"%s\": %s.\n", frozen,
                 Msg_StrError(err));
      return false;
   }
   Config_SetString(frozen, "%s%d:%d.fileName", sh->busKind, (int)sh->channel, (int)sh->unit);
   // Set as soon as the rename has succeeded. If a later step fails, CheckpointDisk replaces it
   // with DISKCPT_FAILED.
   sh->status = DISKCPT_CHECKPOINTED;
   // The frozen disk is now the drive's configured file, and nonpersistent mode directs later
   // writes to a redo log over it.
   if (mode != DISK_MODE_NONPERSISTENT) {
      DiskCptModeKey(sh, "nonpersistent");
   }
   Disk *base = Disk_Open(frozen, FALSE, FALSE, FALSE, DISK_MODE_NONPERSISTENT);
   char temp[DISK_REDO_NAME_SIZE];
   // The temporary name is made only once the base is open, so the failure branch has to ask again
   // whether there is a base to close.
   if (!DiskCptOpened(base) || !DiskTempRedoLogName(frozen, temp, sizeof temp, false)) {
      if (DiskCptOpened(base)) {
         base->close(base);
      }
      return false;
   }
   // "redo" stays as the drive type when the frozen disk's info is missing or names no type.
   char driveType[64] = "redo";
   if (DiskInfo *bi = Disk_GetInfo(frozen)) {
      if (bi->driveType != nullptr && bi->driveType[0] != '\0') {
         snprintf(driveType, sizeof driveType, "%s", bi->driveType);
      }
      Disk_FreeInfo(bi);
   }
   // The child takes the geometry of its base, so the guest sees the same disk shape before and
   // after the checkpoint.
   Disk *child = COWDisk_Create(temp, FALSE, base->geo.cylinders, base->geo.heads,
                                base->geo.sectors, base, 0, driveType);
   if (!DiskCptOpened(child)) {
      base->close(base);
      return false;
   }
   child->isRedoLog = 1;
   // The generation of the frozen base is reported, not that of the new child.
   // DiskGenerationRoutine looks at the parent in the same way when the state is not a suspend.
   sh->params[DISKCPT_OUT_GENERATION] = base->generation;
   sh->disk = child;
   DiskFindAccessCheck(sh);
   return true;
}

} // namespace


// A suspend moves no files, so it is enough that the file name and mode of the drive can be read.
// The name itself is not needed and is freed; on failure it is null, which free accepts.
void
DiskSuspendCheckRoutine(void *shared)
{
   DiskShared *sh = static_cast<DiskShared *>(shared);
   char *file = nullptr;
   DiskMode mode = 0;
   sh->status = DiskGetModeConfig(sh->busKind, sh->channel, sh->unit, &file, &mode) ? 1 : 0;
   free(file);
}


// Stricter than the suspend check: the disk on top must be a redo log, because DiskCptFreeze
// renames that file to make the checkpointed disk.
void
DiskCheckpointCheckRoutine(void *shared)
{
   DiskShared *sh = static_cast<DiskShared *>(shared);
   char *file = nullptr;
   DiskMode mode = 0;
   bool ok = DiskGetModeConfig(sh->busKind, sh->channel, sh->unit, &file, &mode);
   free(file);
   sh->status = ok && sh->disk != nullptr && sh->disk->isRedoLog ? 1 : 0;
}


// Serves both kinds of save. A suspend records which redo log is in use and returns with
// DISKCPT_DONE; a checkpoint goes through DiskCptFreeze and ends as DISKCPT_CHECKPOINTED or
// DISKCPT_FAILED. The word DISKCPT_PARAM_SUSPEND must be set before the request.
void
CheckpointDisk(void *shared)
{
   DiskShared *sh = static_cast<DiskShared *>(shared);
   sh->status = DISKCPT_DONE;
   char *file = nullptr;
   DiskMode mode = 0;
   bool ok =
      sh->disk != nullptr && DiskGetModeConfig(sh->busKind, sh->channel, sh->unit, &file, &mode);
   if (ok && sh->params[DISKCPT_PARAM_SUSPEND]) {
      sh->keepRedoLog = 1;
      // The top disk's own generation is saved, since the resume goes on with the same redo log
      // and compares that one.
      sh->params[DISKCPT_OUT_GENERATION] = sh->disk->generation;
      sh->params[DISKCPT_OUT_MODE] = (uint32_t)mode;
      // DiskCheckpoint writes the redo log's name to the file for a nonpersistent drive only, so
      // it is handed over just for that mode.
      if (mode == DISK_MODE_NONPERSISTENT) {
         snprintf(sh->redoName, sizeof sh->redoName, "%s",
                  sh->disk->name != nullptr ? sh->disk->name : "");
      }
      free(file);
      return;
   }
   ok = ok && DiskCptFreeze(sh, file, mode);
   free(file);
   if (!ok) {
      sh->status = DISKCPT_FAILED;
      Msg_Post(MSG_ERROR, "msg.disk.notCheckpointed", "Failed to checkpoint %s%d:%d.\n",
               sh->busName, (int)sh->channel, (int)sh->unit);
   }
}


// Replaces the redo log that is open now with the one named in sh->redoName, which DiskCheckpoint
// fills in from the suspend file. Status 1 means the switch worked; with 0 the drive has no disk.
void
DiskSwitchRedoLogRoutine(void *shared)
{
   DiskShared *sh = static_cast<DiskShared *>(shared);
   if (sh->disk != nullptr) {
      char fresh[DISK_REDO_NAME_SIZE];
      snprintf(fresh, sizeof fresh, "%s", sh->disk->name != nullptr ? sh->disk->name : "");
      sh->disk->close(sh->disk);
      sh->disk = nullptr;
      sh->accessCheck = nullptr;
      // The redo log being left is deleted, as nothing goes on using it. The comparison keeps the
      // remembered log from being deleted when it is the one already open.
      if (fresh[0] != '\0' && strcmp(fresh, sh->redoName) != 0) {
         File_UnlinkFollow(fresh);
      }
   }
   Disk *d = Disk_Open(sh->redoName, TRUE, TRUE, TRUE, DISK_MODE_UNDOABLE_APPENDING);
   if (!DiskCptOpened(d)) {
      sh->disk = nullptr;
      sh->status = 0;
      return;
   }
   d->isRedoLog = 1;
   sh->disk = d;
   DiskFindAccessCheck(sh);
   sh->status = 1;
}


// Answers the generation number itself in sh->status, not a success flag. It stays 0 when there is
// no disk or its configuration cannot be read.
void
DiskGenerationRoutine(void *shared)
{
   DiskShared *sh = static_cast<DiskShared *>(shared);
   char *file = nullptr;
   DiskMode mode = 0;
   sh->status = 0;
   if (sh->disk != nullptr && DiskGetModeConfig(sh->busKind, sh->channel, sh->unit, &file, &mode)) {
      const Disk *d = sh->disk;
      // Outside a suspend the top disk of such a drive is a redo log with a generation of its own,
      // so the disk below is compared. If the frozen disk was saved with generation 7 and a new
      // log lies over it, the parent still answers 7.
      if (mode != DISK_MODE_PERSISTENT && !sh->keepRedoLog && d->parent != nullptr) {
         d = d->parent;
      }
      sh->status = d->generation;
   }
   free(file);
}


bool
DiskCheckpointPrepare(CheckpointState *cs, Device *dev)
{
   // The cast relies on the Device header being the first member of DiskDevice.
   DiskDevice *drive = reinterpret_cast<DiskDevice *>(dev);
   if (drive->channel == nullptr) {
      Panic("BUG %s:%d bugNr=%d\n", kTag, 1993, 3283);
   }
   DiskShared *sh = drive->shared;
   if (sh->disk == nullptr) {
      Msg_Append("msg.sync.Failed", "Cannot checkpoint unconfigured disk: %s.\n", drive->label);
      return false;
   }
   // In other modes the presence of a disk is all that is checked.
   if (cs->mode != CPT_MODE_PREPARE) {
      return true;
   }
   AIO_WaitIdle(drive->channel);
   // A CD-ROM has no redo log to keep or freeze, so neither check routine applies.
   if (sh->readOnlyMedium) {
      return true;
   }
   DiskCptRun(drive,
              Checkpoint_IsSuspendFile(cs) ? DiskSuspendCheckRoutine : DiskCheckpointCheckRoutine);
   if (sh->status == 1) {
      return true;
   }
   Msg_Append("msg.disk.notcheckpointable", "Disk %s could not be suspended.\n", drive->label);
   return false;
}


// One callback for both directions: with CPT_Saving it runs CheckpointDisk and writes the items,
// otherwise it reads them back and brings the drive to the saved state. Items must keep the same
// names and conditions on both sides.
bool
DiskCheckpoint(CheckpointState *cs, Device *dev)
{
   DiskDevice *drive = reinterpret_cast<DiskDevice *>(dev);
   DiskShared *sh = drive->shared;
   if (drive->channel == nullptr || sh == nullptr || sh->disk == nullptr) {
      Msg_Append("msg.checkpoint.Failed", "Cannot checkpoint unconfigured disk: %s.\n",
                 drive->label);
      return false;
   }
   bool nonpersistent = DiskCptIsNonpersistent(sh);
   bool suspend = Checkpoint_SuspendMark(cs);
   // Set before any routine runs, because DiskGenerationRoutine uses it to choose between the top
   // disk and its parent.
   sh->keepRedoLog = suspend ? 1 : 0;

   if (CPT_Saving(cs)) {
      sh->params[DISKCPT_PARAM_SUSPEND] = Checkpoint_IsSuspendFile(cs) ? 1 : 0;
      DiskCptRun(drive, CheckpointDisk);
      // CheckpointDisk has already posted the error.
      if (sh->status == DISKCPT_FAILED) {
         return false;
      }
      if (!Checkpoint_IsSuspendFile(cs)) {
         DiskCptModeKey(sh, "nonpersistent");
      } else if (nonpersistent) {
         // The length counts the terminating null: "/tmp/a" is saved as 7. The bound on strnlen
         // keeps it within the size of redoName.
         uint32_t len = (uint32_t)strnlen(sh->redoName, sizeof sh->redoName - 1) + 1;
         CPT_Item32A(cs, "tempRedoLogNameLen", -1, -1, &len);
         CPT_Block(cs, "tempRedoLogName", -1, -1, sh->redoName, len, -1);
      }
      uint32_t generation = sh->params[DISKCPT_OUT_GENERATION];
      CPT_Item32A(cs, "generation", -1, -1, &generation);
      CPT_Item32A(cs, "fastDiskDelay", -1, -1, &drive->interruptDelay);
      return true;
   }

   if (suspend && nonpersistent) {
      /* The saved name is used only when it fits the area with its end. */
      uint32_t len = 0;
      char name[DISK_REDO_NAME_SIZE] = "";
      // The length is checked before the block is read into name, and the search for a null proves
      // that the text ends inside the bytes read. A length of 1 would be an empty name and is
      // refused.
      bool ok = CPT_Item32A(cs, "tempRedoLogNameLen", -1, -1, &len) && len >= 2 &&
                len <= sizeof name && CPT_Block(cs, "tempRedoLogName", -1, -1, name, len, -1) &&
                memchr(name, '\0', len) != nullptr;
      if (ok) {
         memcpy(sh->redoName, name, sizeof name);
         DiskCptRun(drive, DiskSwitchRedoLogRoutine);
      }
      // The status is looked at only if the routine ran; after a bad name it would be left over
      // from something else.
      if (!ok || sh->status == 0) {
         Msg_Post(MSG_ERROR, "msg.disk.failedToSwitchRedoLog",
                  "Failed to open redo log\n\"%s\".\n\nFailed to resume %s%d:%d.\n",
                  ok ? sh->redoName : "", sh->busKind, (int)sh->channel, (int)sh->unit);
         return false;
      }
   }
   uint32_t generation = 0;
   // The comparison is made only when the item can be read.
   if (CPT_Item32A(cs, "generation", -1, -1, &generation)) {
      DiskCptRun(drive, DiskGenerationRoutine);
      if (sh->status != generation) {
         Msg_Append("msg.disk.notCheckpointed",
                    "Failed to resume disk %s%d:%d.\nThe disk has been modified since the virtual "
                    "machine\nwas suspended.\n\n",
                    sh->busKind, (int)sh->channel, (int)sh->unit);
         Checkpoint_SetMode(cs, CPT_MODE_FAILED);
         return false;
      }
   }
   uint32_t delay = 0;
   CPT_Item32A(cs, "fastDiskDelay", -1, -1, &delay);
   // Only IDE drives take the saved delay; others start with 0, and so does a drive whose item is
   // missing.
   drive->interruptDelay = strcmp(sh->busKind, "ide") == 0 ? delay : 0;
   if (drive->interruptDelay != 0) {
      Warning("CPT: scheduling a poll callback for DiskIntrContinuation\n");
      if (sh->controller != nullptr) {
         // Marks the channel's transfer as unfinished until the continuation queued below has run.
         sh->controller->inProgress = 1;
      }
      Poll_Callback(drive->hdr.vm, DiskCptIntrContinuation, drive, POLL_VTIME,
                    drive->interruptDelay, nullptr);
   }
   // The mark has served the generation check above and is dropped once the restore has succeeded.
   sh->keepRedoLog = 0;
   return true;
}


/*
 * The "vide" group: the IDE registers the monitor keeps in the "VIDE"
 * block, saved beside the processor and memory, then the PCI function.
 */
bool
Disk_CheckpointVIDE(CheckpointState *cs, void *)
{
   // Without a VIDE block there are no registers to save, and the group counts as done.
   VIDEBlock *vide = static_cast<VIDEBlock *>(SharedArea_Alloc("VIDE", VIDE_BLOCK_SIZE));
   if (vide == nullptr) {
      return true;
   }
   for (int c = 0; c < VIDE_CHANNELS; c++) {
      VIDEController *ctl = &vide->ctl[c];
      // The registers are reached by byte offset from the start of the controller record, so its
      // layout must not change without changing the offsets below.
      uint8_t *r = reinterpret_cast<uint8_t *>(ctl);
      if (CPT_Saving(cs) && ctl->inProgress) {
         Warning("vide[%d]: Shared IO in progress\n", c);
      }
      // The contents of the buffer are saved, not its address. A restore fills the buffer that the
      // channel has at that time.
      if (ctl->sharedBuf != 0) {
         CPT_Block(cs, "sharedbuf", c, -1, reinterpret_cast<void *>((uintptr_t)ctl->sharedBuf),
                   VIDE_TRANSFER_BUFFER, -1);
      }
      CPT_Block(cs, "monbuf", c, -1, ctl->monBuf, sizeof ctl->monBuf, -1);
      CPT_Item32At(cs, "busyCount", c, -1, r + 108);
      CPT_Item16At(cs, "baseAddr", c, -1, r + 112);
      CPT_Item16At(cs, "IRQ", c, -1, r + 114);
      CPT_Item32At(cs, "nextDataIdx", c, -1, r + 116);
      CPT_Item32At(cs, "lastDataIdx", c, -1, r + 120);
      static const char *const bytes1[] = {"error", "features", "sectorCount", "sectorNum"};
      // Names and bytes run in step: "sectorNum" is index 3 and so lies at offset 127.
      for (int n = 0; n < 4; n++) {
         CPT_Item8A(cs, bytes1[n], c, -1, r + 124 + n);
      }
      CPT_Item16At(cs, "cylinder", c, -1, r + 128);
      static const char *const bytes2[] = {"driveNum", "head",        "powerMode",
                                           "useLBA",   "status",      "command",
                                           "control",  "setMultiple", "numTransferred"};
      for (int n = 0; n < 9; n++) {
         CPT_Item8A(cs, bytes2[n], c, -1, r + 130 + n);
      }
      // Only the two low bits belong to the saved state; the rest of the byte is kept on restore.
      // With 0x0D in the field and 2 in the file, the result is 0x0C | 2 = 0x0E.
      uint8_t pending = ctl->intrPending & 3;
      if (CPT_Item8A(cs, "intrPending", c, -1, &pending) && !CPT_Saving(cs)) {
         ctl->intrPending = (uint8_t)((ctl->intrPending & ~3) | (pending & 3));
      }
      CPT_Item32At(cs, "continuationArg", c, -1, r + 1244);
      for (int d = 0; d < 2; d++) {
         // The items of a drive exist only when it is configured, so the configuration must name
         // the same drives at save and restore.
         if (!Config_GetBool(FALSE, "ide%d:%d.present", c, d)) {
            continue;
         }
         VIDEDrive *dr = &ctl->drive[d];
         uint8_t *q = reinterpret_cast<uint8_t *>(dr);
         CPT_Block(cs, "driveid", c, d, dr->driveid, sizeof dr->driveid, -1);
         CPT_Block(cs, "packet", c, d, dr->packet, sizeof dr->packet, -1);
         CPT_Item32At(cs, "cur_sector", c, d, q + 524);
         CPT_Item32At(cs, "num_sectors", c, d, q + 528);
         CPT_Item8A(cs, "sense_key", c, d, q + 532);
         CPT_Item8A(cs, "asc", c, d, q + 533);
         CPT_Item8A(cs, "ascq", c, d, q + 534);
         CPT_Item32At(cs, "in_reset", c, d, q + 536);
         CPT_Item32At(cs, "atapi", c, d, q + 544);
         CPT_Item32At(cs, "notify_status", c, d, q + 548);
      }
   }
   PCIVide_Checkpoint(cs);
   return true;
}
