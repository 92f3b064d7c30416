/*
 * SafeRawDisk.cpp --
 *
 *    The safe raw disk kind: its open over the raw device a description
 *    names, the access check that puts refused accesses to the user, and
 *    the slots that pass transfers to the raw disk.
 */
#include "lib/disk/SafeRawDisk.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/disk/RawDisk.h"
#include "lib/msg/Msg.h"

namespace {

// Puts per-range access rights on top of a raw disk that stays open as the parent of this one. The
// open matches the description file with its device, opens that device and fills the slots of the
// new disk, with the description kept in priv. SafeRawDiskCheckAccess walks a request range by
// range and shortens it at the first refused sector. The read and write slots check no rights
// themselves, so the check has to run before them. A remembered answer lives in the description's
// action field and so lasts until the disk is closed.
const MsgButtonList kAccessButtons[] = {
   {"msg.saferawdisk.button.allow", "Allow"},
   {"msg.saferawdisk.button.allowAll", "Allow all"},
   {"msg.saferawdisk.button.deny", "Deny"},
   {"msg.saferawdisk.button.denyAll", "Deny all"},
   {nullptr, nullptr},
};
// The values are positions in kAccessButtons, which is how the answer of Msg_Question is compared,
// so the two lists must keep the same order.
enum { ANSWER_ALLOW, ANSWER_ALLOW_ALL, ANSWER_DENY, ANSWER_DENY_ALL };

SafeRawDiskDesc *
DescOf(Disk *disk)
{
   return (SafeRawDiskDesc *)disk->priv;
}

/* The 0-based position of the device's partition range holding the sector, or -1. */
int
PartitionNumber(const char *device, uint32_t sector)
{
   // The partition table is read afresh, because the disk's own description has had its
   // neighbouring ranges merged and no longer has one range per partition. The position counts the
   // leading boot area too: with [0, 63) and [63, 1000), sector 63 gives 1.
   SafeRawDiskDesc *now = SafeRawDisk_GetDeviceInfo(device);
   // The number is just for the question's text, so a failure to read the device must not leave
   // its message pending. It shows up as -1 instead.
   Msg_Reset();
   int number = -1;
   for (uint32_t i = 0; now != nullptr && i < now->numRanges; i++) {
      if (now->ranges[i].start <= sector && sector < now->ranges[i].end) {
         number = (int)i;
         break;
      }
   }
   SafeRawDisk_FreeDesc(now);
   return number;
}

/* Puts one refused part to the user; TRUE when it may be accessed. */
bool
AskAccess(Disk *disk, SafeRawDiskDesc *d, uint32_t first, uint32_t count, bool isWrite)
{
   // Runs again only when the user takes back a denial, so each other path leaves with a final
   // answer.
   for (;;) {
      int number = PartitionNumber(d->device, first);
      int answer;
      if (isWrite) {
         answer = Msg_Question(
            kAccessButtons, "msg.saferawdisk.check.write",
            "You do not have write access to \"Partition %d\"\nof the raw disk \"%s\" in file "
            "\"%s\".  Hence, we\nare unable to modify %u sector(s) starting at sector %u.\n\n"
            "Press \"Allow\" to override access rights for this write.\nPress \"Allow all\" to "
            "override access rights for this and\nsubsequent writes to all safe raw disk "
            "partitions during\nthis run of the virtual machine.\n\nPress \"Deny\" to refuse "
            "this write.\nPress \"Deny all\" to refuse this and subsequent writes\nto all safe "
            "raw disk partitions which do not have write\naccess during this run of the "
            "virtual machine.\n",
            number, d->device, disk->name, count, first);
      } else {
         answer = Msg_Question(
            kAccessButtons, "msg.saferawdisk.check.read",
            "You do not have read access to \"Partition %d\"\nof the raw disk \"%s\" in file "
            "\"%s\".  Hence, we\nare unable to read %u sector(s) starting at sector %u.\n\n"
            "Press \"Allow\" to override access rights for this read.\nPress \"Allow all\" to "
            "override access rights for this and\nsubsequent reads to all safe raw disk "
            "partitions during\nthis run of the virtual machine.\n\nPress \"Deny\" to refuse "
            "this read.\nPress \"Deny all\" to refuse this and subsequent reads\nto all safe "
            "raw disk partitions which do not have read\naccess during this run of the "
            "virtual machine.\n",
            number, d->device, disk->name, count, first);
      }
      if (answer == ANSWER_ALLOW) {
         return TRUE;
      }
      if (answer == ANSWER_ALLOW_ALL) {
         d->action = SAFERAWDISK_ALLOW_ALL;
         return TRUE;
      }
      if (answer == ANSWER_DENY_ALL) {
         // Set before the confirmation; if the user then backs out, the end of the loop puts it
         // back to asking.
         d->action = SAFERAWDISK_DENY_ALL;
      }
      int confirm = Msg_Question(
         Msg_YesNoButtons, "msg.saferawdisk.deny.access",
         "Selecting \"Deny\" or \"Deny all\" will return a fatal\ndisk error to the boot "
         "program (e.g., LILO) or guest\noperating system running in the virtual machine.  "
         "The\nboot program or guest operating system may not be able\nto handle the "
         "error(s).  This may prevent the virtual\nmachine from powering on or continuing to "
         "run.\n\nDo you want to continue?\n");
      // The decision rests on the label of the button and not on its position. An answer other
      // than 1 is read as the first button.
      const char *label = Msg_YesNoButtons[confirm == 1 ? 1 : 0].label;
      if (strcasecmp(label, "no") != 0) {
         return FALSE;
      }
      d->action = SAFERAWDISK_ASK;
   }
}

/* The range holding sector p; null for the last sector, which no range holds. */
const SafeRawDiskRange *
FindRange(const SafeRawDiskDesc *d, uint32_t p)
{
   // SafeRawDiskFinish leaves no gaps between ranges, so a plain search finds a holder for sectors
   // 0 to 0xFFFFFFFE.
   for (uint32_t i = 0; i < d->numRanges; i++) {
      if (d->ranges[i].start <= p && p < d->ranges[i].end) {
         return &d->ranges[i];
      }
   }
   return nullptr;
}

} // namespace

// Checks [first, *end) in parts, one part per range. On refusal *end becomes the start of the
// refused part, so the sectors before it remain usable. With read/write [0, 100) and no access
// from 100, a request for 90 to 109 that is denied comes back with *end = 100. An empty request
// passes the loop and goes straight to the chained checker.
bool
SafeRawDiskCheckAccess(Disk *disk, uint32_t first, uint32_t *end, bool isWrite)
{
   SafeRawDiskDesc *d = DescOf(disk);
   // Kept in 64 bits to match the range arithmetic below; it moves to the end of each part and so
   // grows on every pass.
   uint64_t p = first;
   while (p < *end) {
      const SafeRawDiskRange *r = FindRange(d, (uint32_t)p);
      // Without a range the part runs to the end of the request. It counts as no access, so the
      // last sector is refused or asked about like an unlisted one.
      uint64_t rangeEnd = r != nullptr ? r->end : (uint64_t)*end;
      uint64_t partEnd = rangeEnd < *end ? rangeEnd : *end;
      uint32_t access = r != nullptr ? r->access : SAFERAWDISK_NO_ACCESS;
      // A read-only range refuses writes alone. The remembered action is looked at just for
      // refused parts, so deny-all does not touch sectors that the description allows.
      bool allowed = access == SAFERAWDISK_ACCESS || (access == SAFERAWDISK_RDONLY && !isWrite);
      if (!allowed) {
         if (d->action == SAFERAWDISK_ALLOW_ALL) {
            allowed = TRUE;
         } else if (d->action == SAFERAWDISK_ASK) {
            allowed = AskAccess(disk, d, (uint32_t)p, (uint32_t)(partEnd - p), isWrite);
         }
      }
      if (!allowed) {
         *end = (uint32_t)p;
         return FALSE;
      }
      p = partEnd;
   }
   // The raw disk's own check, if there is one, runs after the rights here are satisfied and may
   // shorten *end further.
   if (disk->chainedChecker != nullptr && disk->chainedChecker->accessCheck != nullptr) {
      return disk->chainedChecker->accessCheck(disk->chainedChecker, first, end, isWrite);
   }
   return TRUE;
}

Disk *
SafeRawDisk_Open(const char *path, bool writable, bool check, DiskMode mode)
{
   SafeRawDiskDesc *current = nullptr;
   SafeRawDiskDesc *desc = nullptr;
   // The result -1 means that the file is no description, which lets the caller try another disk
   // kind. Other failures belong to this kind and end the open.
   int r = SafeRawDisk_CheckMatch(path, &current, &desc);
   if (r == -1) {
      return DISK_PROBE_NOT_MINE;
   }
   if (r != 0) {
      Msg_Append("msg.saferawdisk.mismatch",
                 "The safe raw disk can be recreated using the\n\"Configuration Editor\" in the "
                 "\"Settings\" menu\n");
      return DISK_PROBE_FAILED;
   }
   // The open needs just the finished description. This one is null when matching is switched off,
   // which the free accepts.
   SafeRawDisk_FreeDesc(current);
   Disk *raw = RawDisk_Open(desc->device, writable, check, mode);
   if (raw == DISK_PROBE_NOT_MINE) {
      Msg_Append("msg.saferawdisk.notRaw",
                 "The device specified by the safe raw disk %s\nis not a raw disk.\n", path);
   }
   // A description whose device cannot be opened as a raw disk is a failure, not a case for
   // another kind, since the file itself was recognised.
   if (raw == DISK_PROBE_NOT_MINE || raw == DISK_PROBE_FAILED) {
      SafeRawDisk_FreeDesc(desc);
      return DISK_PROBE_FAILED;
   }
   Disk *disk = Disk_Alloc(path, DISK_SECTOR_SIZE);
   disk->kind = DISK_KIND_SAFERAW;
   // From here the new disk owns both the raw disk and the description; SafeRawDiskClose releases
   // them.
   disk->parent = raw;
   disk->numSectors = raw->numSectors;
   disk->geo = raw->geo;
   disk->biosGeo = raw->biosGeo;
   disk->generation = raw->generation;
   disk->isRedoLog = raw->isRedoLog;
   disk->readOnlyMedium = FALSE;
   disk->priv = desc;
   disk->accessCheck = SafeRawDiskCheckAccess;
   disk->read = SafeRawDiskRead;
   // A null slot marks a disk that cannot be written. It also guarantees that the parent has a
   // write slot whenever SafeRawDiskWrite runs.
   disk->write = writable && raw->write != nullptr ? SafeRawDiskWrite : nullptr;
   disk->getInfo = SafeRawDiskGetInfo;
   disk->close = SafeRawDiskClose;
   // Finds the nearest disk below with a check of its own, so that SafeRawDiskCheckAccess can hand
   // over without searching on each request.
   for (Disk *p = raw; p != nullptr; p = p->parent) {
      if (p->accessCheck != nullptr) {
         disk->chainedChecker = p;
         break;
      }
   }
   return disk;
}

DiskStatus
SafeRawDiskRead(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   // With tracking off there are no boot records to substitute, and the whole request goes through
   // in one piece.
   if (DescOf(disk)->numTracked == 0) {
      return disk->parent->read(disk->parent, first, count, buf);
   }
   return SafeRawDiskReadBR(disk, first, count, (uint8_t *)buf);
}

DiskStatus
SafeRawDiskWrite(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   if (DescOf(disk)->numTracked == 0) {
      return disk->parent->write(disk->parent, first, count, buf);
   }
   return SafeRawDiskWriteBR(disk, first, count, (const uint8_t *)buf);
}

void
SafeRawDiskGetInfo(Disk *disk, DiskInfo *info)
{
   disk->parent->getInfo(disk->parent, info);
   info->kind = DISK_KIND_SAFERAW;
   // The parent has filled in its own drive type, which is heap memory, so it is freed before the
   // pointer is cleared.
   free(info->driveType);
   info->driveType = nullptr;
}

void
SafeRawDiskClose(Disk *disk)
{
   DiskUnlock(disk);
   disk->parent->close(disk->parent);
   // The description is reached through the disk, so it must go before the disk itself.
   SafeRawDisk_FreeDesc(DescOf(disk));
   Disk_Free(disk);
}
