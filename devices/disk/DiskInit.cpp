/*
 * DiskInit.cpp --
 *
 *    Power-on and power-off of the disk layer: the "VIDE" block and the
 *    channels' transfer buffers, one DiskDevice with its I/O channel per
 *    configured drive, the look-ups by id, and the backdoor geometry.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/host/AIO.h"
#include "core/boundary/Backdoor.h"
#include "core/GuiServices.h"
#include "core/host/HostMem.h"
#include "core/host/Kymon.h"
#include "core/boundary/SharedArea.h"
#include "core/suspend/CheckpointSave.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskSCSI.h"
#include "devices/disk/DiskCheckpoint.h"
#include "devices/disk/DiskShrink.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"
#include "lib/disk/CDROMDisk.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Brings up the drives that the configuration names and takes them down again. DiskInit maps a
// transfer buffer for a channel before opening its drives, and DiskOpenDevice checks a drive's
// settings, makes its record and I/O channel, then has a slave routine open the disk. The main
// process and the slave exchange parameters and results through the DiskShared record in the
// channel's area, so a request must have finished before its results are read. Opened drives join
// a list that DiskFindById and the geometry command search, and DiskPowerOff closes the disk
// before it frees the record.
enum { BACKDOOR_DISK_GEOMETRY = 3 };

// The header comes first so that the Device pointer handed to the power-off callback can be cast
// back to this record. Buffer pointers stay null until their channel is mapped.
struct DiskInitDevice {
   Device hdr;
   VM *vm;
   uint8_t *buffers[VIDE_CHANNELS];
};

void
DiskInitPowerOffCb(Device *dev)
{
   DiskInitPowerOff(dev);
}

void
DiskPowerOffCb(Device *dev)
{
   DiskPowerOff(dev);
}

// Returns false only when the hint is answered with 1, which makes DiskCheckConfig fail the
// power-on.
bool
DiskNonpersistentHint(bool *hintShown, const char *busKind, uint32_t channel, uint32_t unit)
{
   // The flag lives in DiskInit and is passed to every drive, so a configuration with several
   // nonpersistent disks asks only once.
   if (*hintShown) {
      return true;
   }
   const char *mode = Config_GetString("persistent", "%s%u:%u.mode", busKind, channel, unit);
   if (mode == nullptr || strcasecmp(mode, "nonpersistent") != 0) {
      return true;
   }
   *hintShown = true;
   return Msg_Hint(TRUE, "hint.disk.nonpersistentreset", MSG_HINT_OKCANCEL,
                   "Your virtual machine uses one or more nonpersistent disks.  Currently, "
                   "changes to nonpersistent disks are discarded when you reset the virtual "
                   "machine by either pressing the RESET button or selecting the RESET menu "
                   "entry.\n\nIf you think you may wish to keep changes across a reset, press "
                   "CANCEL now and change your disk mode to undoable.\n") != 1;
}

/* Warns about a disk file made for the other bus (IDE geometry on SCSI or
 * the reverse), which a guest is likely to misread. */
bool
DiskCheckDriveType(const char *busKind, uint32_t channel, uint32_t unit)
{
   char *file = Config_GetPathName(nullptr, "%s%u:%u.fileName", busKind, channel, unit);
   // With no file name there is nothing to compare, so the check passes and the messages from the
   // look-up are dropped.
   if (file == nullptr) {
      Msg_Reset();
      return true;
   }
   DiskInfo *info = Disk_GetInfo(file);
   // Messages left by the probe are dropped here. A file whose information cannot be read passes
   // this check, and the real open decides about it.
   Msg_Reset();
   bool ok = true;
   if (info != nullptr && (info->kind == DISK_KIND_PLAIN || info->kind == DISK_KIND_COW) &&
       info->driveType != nullptr) {
      bool scsi = strcmp(busKind, "scsi") == 0;
      // An IDE disk on a SCSI bus leaves the choice to the user, while the reverse case below is
      // refused outright.
      if (scsi && strcasecmp(info->driveType, "ide") == 0) {
         ok = Msg_Hint(TRUE, "hint.disk.scsi.invalidDisk", MSG_HINT_OKCANCEL,
                       "Scsi%d:%d is configured as the virtual disk \"%s\". This virtual disk "
                       "was created as an IDE disk with IDE geometry.  It is likely that there "
                       "will be problems using, and especially booting, this disk as a SCSI "
                       "disk.\n\nClick OK to continue, Cancel to abort.",
                       (int)channel, (int)unit, file) != 1;
      } else if (!scsi && strcasecmp(info->driveType, "scsi") == 0) {
         Msg_Post(MSG_ERROR, "msg.disk.ide.invalidDisk",
                  "Ide%d:%d is configured as the virtual disk \"%s\".\nThis virtual disk was "
                  "created as a SCSI disk with\nSCSI geometries.  It cannot be used as an IDE "
                  "disk.\n",
                  (int)channel, (int)unit, file);
         ok = false;
      }
   }
   Disk_FreeInfo(info);
   // The path is owned here and is still used by the messages above, so it is freed last, on the
   // one way out.
   free(file);
   return ok;
}

} // namespace

bool
DiskCheckConfig(const char *busKind, uint32_t channel, uint32_t unit, bool *hintShown,
                DiskDeviceClass *cls)
{
   *cls = DISK_CLASS_UNKNOWN;
   // Absent drives succeed with an unknown class, which DiskOpenDevice takes as nothing to do.
   if (!Config_GetBool(FALSE, "%s%u:%u.present", busKind, channel, unit)) {
      return true;
   }
   if (!DiskNonpersistentHint(hintShown, busKind, channel, unit)) {
      return false;
   }
   bool ide = strcmp(busKind, "ide") == 0;
   // Only unit 1 depends on another drive: ide1:1 present without ide1:0 is refused, while ide1:0
   // alone is fine.
   if (ide && unit == 1 && !Config_GetBool(FALSE, "ide%u:0.present", channel)) {
      Msg_Post(MSG_ERROR, "msg.disk.slavenomaster",
               "You have your IDE Devices (Disks/CDROM) configured into\na state that will not "
               "work-- you have an IDE Slave with\nno Master at ide%d:1.  While this works on "
               "some BIOSes\nand some real machines, it will not work correctly in a\nvirtual "
               "machine.  Please move your disk/CDROM to ide%d:0\nfrom ide%d:1 in the "
               "Configuration Editor.\n",
               (int)channel, (int)channel, (int)channel);
      return false;
   }
   // A drive without a deviceType entry counts as a hard disk of its bus. DiskOpenDevice reads the
   // entry again with the same defaults, and the two must stay alike.
   const char *type = Config_GetString(ide ? "ata-hardDisk" : "scsi-hardDisk", "%s%u:%u.deviceType",
                                       busKind, channel, unit);
   const char *busName = ide ? "IDE" : "SCSI";
   DiskDeviceClass c = Disk_ClassifyType(type);
   // The class is left unknown on purpose, so the caller makes no DiskDevice for a pass-through
   // target.
   if (c == DISK_CLASS_PASSTHRU) {
      return true;
   }
   if (c == DISK_CLASS_UNKNOWN) {
      Msg_Append("msg.disk.badDeviceType", "Bad parameter %s%d:%d.deviceType: \"%s\".\n", busKind,
                 (int)channel, (int)unit, type != nullptr ? type : "");
      Msg_Post(MSG_ERROR, "msg.disk.notConfigured", "Failed to configure %s%d:%d.\n", busName,
               (int)channel, (int)unit);
      return false;
   }
   // Only hard disks have a geometry to compare; CD-ROM drives skip this check.
   if (c == DISK_CLASS_HARDDISK && !DiskCheckDriveType(busKind, channel, unit)) {
      return false;
   }
   *cls = c;
   return true;
}

void
Disk_RegisterRoutines(void)
{
   // A routine that is to be passed to AIO_Request for a drive needs an entry here, since the
   // slave knows only what was registered before its fork.
   static const AIOSlaveRoutine kRoutines[] = {
      DiskOpenHardDiskRoutine,    DiskOpenCdromRoutine,
      DiskCloseRoutine,           DiskReadRoutine,
      DiskWriteRoutine,           DiskAsyncDMA,
      DiskAtapiPacketRoutine,     DiskCapacityRoutine,
      DiskCdromConnectRoutine,    DiskCdromDisconnectRoutine,
      DiskCdromReleaseRoutine,    DiskSuspendCheckRoutine,
      DiskCheckpointCheckRoutine, CheckpointDisk,
      DiskSwitchRedoLogRoutine,   DiskGenerationRoutine,
      DiskShrinkRoutine,          DiskAsyncSCSIDMA,
      DiskSCSIPacketRoutine,
   };
   for (AIOSlaveRoutine r : kRoutines) {
      AIO_RegisterRoutine(r);
   }
}

// A true return does not promise a drive: *out stays null for an absent or pass-through one, and
// for a hard disk left without a Disk when the open status is 1. Callers must test the pointer as
// well.
bool
DiskOpenDevice(VM *vm, const char *busKind, uint32_t channel, uint32_t unit, bool *hintShown,
               DiskDevice **out)
{
   *out = nullptr;
   DiskDeviceClass cls;
   if (!DiskCheckConfig(busKind, channel, unit, hintShown, &cls)) {
      return false;
   }
   if (cls == DISK_CLASS_UNKNOWN) {
      return true; // absent, or a pass-through target
   }
   bool ide = strcmp(busKind, "ide") == 0;
   const char *busName = ide ? "IDE" : "SCSI";
   const char *type = Config_GetString(ide ? "ata-hardDisk" : "scsi-hardDisk", "%s%u:%u.deviceType",
                                       busKind, channel, unit);

   DiskDevice *drive = (DiskDevice *)calloc(1, sizeof *drive);
   if (drive == nullptr) {
      NOT_IMPLEMENTED_TAG("F(507)");
   }
   // This lower-case form, such as "scsi1:15", is what DiskFindById compares. The label differs
   // only in the case of the bus name, and the longest form fits the 16 bytes.
   snprintf(drive->name, sizeof drive->name, "%s%u:%u", busKind, channel, unit);
   snprintf(drive->label, sizeof drive->label, "%s%u:%u", busName, channel, unit);
   // The header points into the record itself, so the name lives exactly as long as the drive.
   drive->hdr.name = drive->name;
   drive->hdr.powerOff = DiskPowerOffCb;
   if (cls == DISK_CLASS_HARDDISK) {
      drive->hdr.checkpoint = DiskCheckpoint;
      drive->hdr.checkpointPrepare = DiskCheckpointPrepare;
   } else {
      // Before the device is added: the device list offers a drive with a
      // connect callback to the user interface's Devices menu.
      DiskCdromSetCallbacks(drive);
   }
   // Adding the device before the channel and disk exist means that a later failure leaves a
   // half-made drive with its power-off callback set. DiskPowerOff therefore tests the shared
   // record, the channel and the disk before using them.
   Device_Add(vm, &drive->hdr);

   void *area = nullptr;
   // This must come before AIO_Create, or the new drive's slave would not know the routines
   // requested below.
   Disk_RegisterRoutines();
   drive->channel = AIO_Create(&drive->hdr, drive->label, sizeof(DiskShared), &area);
   if (drive->channel == nullptr || area == nullptr) {
      NOT_IMPLEMENTED_TAG("F(507)");
   }
   DiskShared *sh = (DiskShared *)area;
   drive->shared = sh;
   drive->led = Gui().ledCreate(drive->label, drive->label, cls == DISK_CLASS_CDROM ? 3 : 2, 0);
   // The CD-ROM indicator starts out as disconnected.
   if (cls == DISK_CLASS_CDROM && drive->led != nullptr) {
      Gui().ledSetConnected(drive->led, false);
   }
   AIO_SetIndicator(drive->channel, drive->led);

   sh->channel = channel;
   sh->unit = unit;
   sh->busKind = ide ? "ide" : "scsi";
   sh->busName = busName;
   snprintf(sh->deviceType, sizeof sh->deviceType, "%s", type != nullptr ? type : "");
   sh->completion = nullptr;
   /* A reset and a resume from a suspend file keep the redo logs. */
   sh->keepRedoLog =
      vm->resetting || (vm->checkpoint != nullptr && Checkpoint_SuspendMark(vm->checkpoint));
   sh->shrinkable = 0;
   sh->accessCheck = nullptr;

   if (cls == DISK_CLASS_HARDDISK) {
      AIO_Request(drive->channel, DiskOpenHardDiskRoutine, AIO_NullCompletion);
      // The open runs in the slave, so sh->disk and sh->status mean nothing until the channel is
      // idle.
      AIO_WaitIdle(drive->channel);
      const char *geo = Config_GetString(nullptr, "%s%u:%u.biosGeometry", busKind, channel, unit);
      // A configured geometry replaces the one in biosGeo only when the disk did open. It is
      // parsed into a local first, so bad text leaves biosGeo untouched.
      if (sh->disk != nullptr && geo != nullptr) {
         DiskGeometry g;
         if (!Disk_ParseBiosGeometry(geo, &g)) {
            Msg_Post(MSG_ERROR, "msg.disk.badBiosGeometry",
                     "Bad biosGeometry ('%s') for disk %s%d:%d.\n", geo, busKind, (int)channel,
                     (int)unit);
            return false;
         }
         sh->biosGeo = g;
      }
   } else {
      AIO_Request(drive->channel, DiskOpenCdromRoutine, AIO_NullCompletion);
      AIO_WaitIdle(drive->channel);
   }
   // The byte was set only for the open. Were it left set, DiskPowerOff would see it and keep the
   // redo logs at an ordinary power-off too.
   sh->keepRedoLog = 0;
   // A CD-ROM drive without a disk is still added to the list, while a hard disk without one is
   // not.
   if (sh->disk == nullptr && cls != DISK_CLASS_CDROM) {
      return sh->status == 1;
   }
   Disk_AddDrive(drive);
   *out = drive;
   return true;
}

bool
DiskInit(VM *vm)
{
   VIDEBlock *vide = (VIDEBlock *)SharedArea_Alloc("VIDE", VIDE_BLOCK_SIZE);
   if (vide == nullptr) {
      Msg_Post(MSG_ERROR, "msg.disk.noSharedAreaMem",
               "Cannot allocate memory for shared IDE structure.\n");
      return false;
   }
   DiskRequest_Reset();
   DiskInitDevice *dev = (DiskInitDevice *)calloc(1, sizeof *dev);
   if (dev == nullptr) {
      NOT_IMPLEMENTED_TAG("F(507)");
   }
   dev->hdr.name = "DiskInit";
   dev->hdr.powerOff = DiskInitPowerOffCb;
   dev->vm = vm;
   // Added before any buffer is mapped. The zeroed record lets DiskInitPowerOff run even if a
   // later step fails, since it skips null buffers.
   Device_Add(vm, &dev->hdr);

   bool hintShown = false;
   for (uint32_t ch = 0; ch < VIDE_CHANNELS; ch++) {
      // Mapped before this channel's drives are opened, so that a slave forked for one of them
      // inherits the mapping, and shared so that both processes see the same data.
      uint8_t *buf =
         (uint8_t *)MapAnonMem(vm, VIDE_TRANSFER_BUFFER, 0, HOST_MAP_LOCK | HOST_MAP_SHARED);
      if (buf == nullptr) {
         return false;
      }
      dev->buffers[ch] = buf;
      VIDEController *ctl = &vide->ctl[ch];
      ctl->sharedBuf = (uint32_t)(uintptr_t)buf;
      Disk_SetTransferBuffer(ch, buf);
      // Eight pages of 4096 bytes cover the 32768-byte buffer exactly and fill bufferMPN, so a
      // change of the buffer size must change this loop and that array too.
      for (uint32_t page = 0; page < 8; page++) {
         ctl->bufferMPN[page] = Host_LookupMPN(vm, buf + 4096 * page);
      }
      ctl->inProgress = 0;
      for (uint32_t unit = 0; unit < 2; unit++) {
         DiskDevice *drive = nullptr;
         if (!DiskOpenDevice(vm, "ide", ch, unit, &hintShown, &drive)) {
            return false;
         }
         // Only IDE drives get a controller pointer, and only once they were really opened.
         if (drive != nullptr) {
            drive->shared->controller = ctl;
         }
      }
   }
   for (uint32_t adapter = 0; adapter < 2; adapter++) {
      // An adapter that is not present hides all its targets, whatever their own entries say.
      if (!Config_GetBool(FALSE, "scsi%u.present", adapter)) {
         continue;
      }
      for (uint32_t target = 0; target < 16; target++) {
         DiskDevice *drive = nullptr;
         if (!DiskOpenDevice(vm, "scsi", adapter, target, &hintShown, &drive)) {
            return false;
         }
      }
   }
   Backdoor_RegisterCommand(BACKDOOR_DISK_GEOMETRY, Disk_BackdoorGeometry, Disk_FirstDrive());
   DiskShrink_RegisterCommands();
   Disk_RegisterCalls(vm);
   return true;
}

void
DiskInitPowerOff(Device *dev)
{
   DiskInitDevice *d = (DiskInitDevice *)dev;
   // A start that failed part way leaves later buffers null, and these are not unmapped. The
   // registered pointer is cleared either way, so no stale address remains.
   for (uint32_t ch = 0; ch < VIDE_CHANNELS; ch++) {
      if (d->buffers[ch] != nullptr) {
         Host_UnmapMem(d->vm, d->buffers[ch], VIDE_TRANSFER_BUFFER);
      }
      Disk_SetTransferBuffer(ch, nullptr);
   }
   free(d);
}

// Closes the drive's disk through its slave, then frees the record. The redo logs are kept if the
// keep byte was already set or the machine is resetting.
void
DiskPowerOff(Device *dev)
{
   DiskDevice *drive = (DiskDevice *)dev;
   VM *vm = dev->vm;
   DiskShared *sh = drive->shared;
   if (sh != nullptr) {
      /* A suspend sets the keep byte through the checkpoint routines. */
      sh->keepRedoLog = sh->keepRedoLog || (vm != nullptr && vm->resetting) ? 1 : 0;
      if (drive->channel != nullptr && sh->disk != nullptr) {
         // Outstanding work is cancelled before the close is queued, and the wait lets the close
         // finish before the record goes away.
         AIO_Cancel(drive->channel);
         AIO_Request(drive->channel, DiskCloseRoutine, AIO_NullCompletion);
         AIO_WaitIdle(drive->channel);
      }
   }
   // The drive leaves the list before it is freed, otherwise a walk in DiskFindById could follow a
   // dangling pointer.
   Disk_RemoveDrive(drive);
   drive->channel = nullptr;
   drive->shared = nullptr;
   free(drive);
}

// Turns the id back into a drive name and searches the list for it; null when no such drive is
// listed.
DiskDevice *
DiskFindById(uint32_t id, DiskDevice *first)
{
   char name[32];
   // IDE ids hold two units per channel and SCSI ids sixteen targets per adapter: 3 gives ide1:1,
   // and 18 gives scsi1:2.
   if (id < 4) {
      snprintf(name, sizeof name, "ide%u:%u", id / 2, id % 2);
   } else {
      snprintf(name, sizeof name, "scsi%u:%u", id / 16, id % 16);
   }
   for (DiskDevice *d = first; d != nullptr; d = d->next) {
      if (strcmp(d->name, name) == 0) {
         return d;
      }
   }
   return nullptr;
}

// The upper half of frame[1] holds the drive id. An unknown drive, or one without BIOS heads,
// answers with all bits set.
uint32_t
Disk_BackdoorGeometry(void *data, uint32_t *frame)
{
   (void)data;
   /* The list head is read now: drives of this power-on. */
   DiskDevice *d = DiskFindById(frame[1] >> 16, Disk_FirstDrive());
   if (d == nullptr || d->shared == nullptr || d->shared->biosGeo.heads == 0) {
      return 0xFFFFFFFFu;
   }
   const DiskGeometry &g = d->shared->biosGeo;
   // Cylinders start at bit 0, heads at bit 16 and sectors at bit 24: 1024/16/63 gives 0x3F100400.
   return g.cylinders | g.heads << 16 | g.sectors << 24;
}

// Succeeds whatever the setting; an enabled entry only logs a warning.
bool
Passthrough_PowerOn(VM *vm)
{
   (void)vm;
   if (Config_GetBool(FALSE, "passthrough.present")) {
      Warning("Passthrough Enabled in Config File, but not in build!!!\n");
   }
   return true;
}

// Leaves the sector count in params[0] and the sector size in params[1], both zero without a disk.
// Disk_SCSICapacity reads them from there.
void
DiskCapacityRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   Disk *d = sh->disk;
   // The first factor is widened so that the whole product is computed in 64 bits; 1024/16/63
   // gives 1032192 sectors.
   uint64_t n = d != nullptr ? (uint64_t)d->geo.cylinders * d->geo.heads * d->geo.sectors : 0;
   // A count that does not fit in 32 bits is reported as the largest value instead of wrapping to
   // a small one.
   sh->params[0] = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
   sh->params[1] = d != nullptr ? d->sectorSize : 0;
   sh->routineDone = 1;
}

void
Disk_SCSICapacity(DiskDevice *drive, uint32_t *sectors, uint32_t *sectorSize)
{
   DiskShared *sh = drive->shared;
   // Without a channel there is no slave to ask, so the routine is called directly on the shared
   // record.
   if (drive->channel == nullptr) {
      DiskCapacityRoutine(sh);
   } else {
      // The first wait lets earlier requests finish before params is overwritten, and the second
      // makes sure the answer is there before it is read.
      AIO_WaitIdle(drive->channel);
      AIO_Request(drive->channel, DiskCapacityRoutine, AIO_NullCompletion);
      AIO_WaitIdle(drive->channel);
   }
   *sectors = sh->params[0];
   *sectorSize = sh->params[1];
}

void
Disk_SCSIGeometry(DiskDevice *drive, uint32_t *cylinders, uint32_t *heads, uint32_t *sectors)
{
   const DiskShared *sh = drive->shared;
   // One geometry is chosen as a whole, so BIOS cylinders are never combined with the disk's own
   // heads or sectors.
   const DiskGeometry &g = sh->biosGeo.cylinders != 0 ? sh->biosGeo : sh->geo;
   *cylinders = g.cylinders;
   *heads = g.heads;
   *sectors = g.sectors;
}
