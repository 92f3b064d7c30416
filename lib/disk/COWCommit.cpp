/*
 * COWCommit.cpp --
 *
 *    Whole-disk operations on copy-on-write disks driven by the grain
 *    iterator: committing a redo log into its parent, and shrinking a
 *    root disk by rebuilding it without its all-zero grains.  Grains are
 *    moved one at a time in the order in which they lie in the source.
 *
 *    Neither operation may lose data when it stops halfway: a commit
 *    that fails reports it and its caller keeps the redo log; a shrink
 *    changes the disk file only once the new file holds all of its data.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/disk/COWDiskInt.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "lib/msg/Util.h"

/* The asynchronous I/O layer's priority calls, when the program has them. */
void AIO_LowerPriority(void) __attribute__((weak));
void AIO_RaisePriority(void) __attribute__((weak));

namespace {

enum { COPY_SECTORS = COWDISK_GRAIN };

/*
 * Inside an I/O slave the long copies run at a lower scheduling priority,
 * so that the slaves of other drives keep their pace.
 */
struct SlavePriority {
   bool lowered = FALSE;

   void
   Lower()
   {
      const LibHooks *hooks = LibHooks_Get();
      if (AIO_LowerPriority != nullptr && hooks != nullptr && hooks->inAIOSlave != nullptr &&
          hooks->inAIOSlave()) {
         AIO_LowerPriority();
         lowered = TRUE;
      }
   }
   ~SlavePriority()
   {
      if (lowered && AIO_RaisePriority != nullptr) {
         AIO_RaisePriority();
      }
   }
};

/* Percentages of a long loop: the new one, or -1 while it has not changed. */
struct Progress {
   int last = -1;

   int
   Step(uint64_t done, uint64_t total)
   {
      int percent = total == 0 ? 100 : (int)(done * 100 / total);
      if (percent == last) {
         return -1;
      }
      last = percent;
      return percent;
   }
};

/* Writes one grain sector by sector, stepping over write-protected sectors. */
DiskStatus
WriteAroundProtected(Disk *target, uint32_t first, uint32_t count, uint8_t *buf)
{
   for (uint32_t i = 0; i < count; i++) {
      DiskStatus s = target->write(target, first + i, 1, buf + (size_t)i * DISK_SECTOR_SIZE);
      if (s != DISKSTATUS_SUCCESS && s != DISKSTATUS_WRITE_PROTECTED) {
         return s;
      }
   }
   return DISKSTATUS_SUCCESS;
}

/*
 * The first write to a copy-on-write parent gives it a new generation,
 * which would leave its redo log unusable when the commit stops halfway
 * (the log is kept, but no longer matches its parent).  The parent takes
 * its new generation before any data moves and the log records it; the
 * log's view of the disk stays the same, since the commit only copies the
 * log's own grains into the parent.
 */
void
KeepRedoValid(Disk *redo)
{
   Disk *parent = redo->parent;
   if (parent->kind != DISK_KIND_COW || !COWState(parent)->genPending || redo->write == nullptr) {
      return;
   }
   COWDiskUpdateGeneration(parent);
   uint8_t word[4];
   memcpy(word, &parent->generation, 4);
   int fd = COWState(redo)->fd;
   if (pwrite(fd, word, 4, COWHDR_PARENTGEN) != 4 || fdatasync(fd) != 0) {
      Warning("Failed to record the new generation of %s in %s: %s\n", parent->name, redo->name,
              Msg_StrError(errno));
   }
}

bool
IsRootCOW(Disk *disk)
{
   return disk->kind == DISK_KIND_COW && disk->parent == nullptr;
}

/* The stat failure of the shrink, with the error of the call. */
void
AppendStatFailure(const char *path, int err)
{
   Msg_Append("msg.cowdisk.shrink.stat", "Failed to stat \"%s\":\n%s.\n\n", path,
              Msg_StrError(err));
}

/* Gains of the disk's grains that hold only zeros; FALSE on a read failure. */
bool
ScanForGain(Disk *disk, COWDiskIterator *iter, uint8_t *buf, uint64_t *gain, bool *cancelled)
{
   uint32_t n = COWDisk_IteratorCount(iter);
   Progress progress;
   uint32_t first, count;
   *gain = 0;
   *cancelled = FALSE;
   COWDisk_IteratorReset(iter);
   for (uint32_t i = 0; COWDisk_IteratorNext(disk, iter, &first, &count); i++) {
      int percent = progress.Step(i, n);
      if (percent >= 0 && Msg_Progress(percent, TRUE, "msg.cowdisk.gainStatus",
                                       "Scanning %s for free space.", disk->name) != 0) {
         Log("Shrink operation cancelled by user\n");
         *cancelled = TRUE;
         return TRUE;
      }
      if (first >= disk->numSectors) {
         continue;
      }
      uint32_t c = count < disk->numSectors - first ? count : disk->numSectors - first;
      DiskStatus s = disk->read(disk, first, c, buf);
      if (s != DISKSTATUS_SUCCESS) {
         Msg_Append("msg.cowdisk.shrink.readFailed", "Failed to read sectors %u to %u of %s.\n",
                    first, first + c - 1, disk->name);
         return FALSE;
      }
      if (DiskBlockIsZero(c, buf)) {
         *gain += (uint64_t)count * DISK_SECTOR_SIZE;
      }
   }
   Msg_Progress(100, TRUE, "msg.cowdisk.gainDone", "Size gain for %s computed.", disk->name);
   return TRUE;
}

bool
AnswerIs(const MsgButtonList *buttons, int answer, const char *label)
{
   return answer >= 0 && strcasecmp(buttons[answer].label, label) == 0;
}

/*
 * Chooses where the temporary disk goes: path + ".tmp", or a place the
 * user names when that file system lacks room.  0 to go on, 1 when the
 * user declined (nothing to do), -1 on a failure.
 */
int
ChooseTempName(const char *path, uint64_t fileBytes, uint64_t gain, char *tmp, size_t size)
{
   Str_Sprintf(tmp, size, "%s.tmp", path);
   for (;;) {
      int64_t freeBytes = Hostinfo_GetFreeSpace(tmp);
      if (freeBytes < 0) {
         Msg_Append("msg.cowdisk.shrink.freeSpace", "Failed to find the free space for %s.\n", tmp);
         return -1;
      }
      uint64_t needed = fileBytes > gain ? fileBytes - gain : 0;
      if (needed <= (uint64_t)freeBytes) {
         return 0;
      }
      int answer = Msg_Question(Msg_YesNoButtons, "msg.cowdisk.shrinkNotEnoughSpace",
                                "Not enough free space to create %s.\nDo you want to choose "
                                "another location for the\ntemporary virtual disk?\n",
                                tmp);
      if (!AnswerIs(Msg_YesNoButtons, answer, "yes")) {
         return 1;
      }
      for (;;) {
         char *name = Msg_GetFileName("Specify file and pathname of temporary virtual disk.");
         if (name == nullptr) {
            return 1; // the prompt was closed without a name
         }
         struct stat sb;
         if (stat(name, &sb) == 0 && S_ISDIR(sb.st_mode)) {
            Msg_Post(MSG_ERROR, "msg.cowdisk.shrink.invalidPath",
                     "The specified temporary name %s\nexists and is a directory.  Please "
                     "specify a\nname which is not a directory.\n",
                     name);
            free(name);
            continue;
         }
         Str_Strcpy(tmp, name, size);
         free(name);
         break;
      }
   }
}

/*
 * The shrunk disk holds the same data as the old one, so it keeps the old
 * generation: redo logs made over the disk stay valid.
 */
void
KeepGeneration(const char *tmp, uint32_t generation)
{
   uint8_t word[4];
   memcpy(word, &generation, 4);
   int fd = open(tmp, O_RDWR);
   bool ok = fd >= 0 && pwrite(fd, word, 4, COWHDR_GENERATION) == 4 &&
             pwrite(fd, word, 4, COWHDR_SAVEDGEN) == 4 && fsync(fd) == 0;
   if (!ok) {
      Warning("Failed to keep the generation of the shrunk disk %s: %s\n", tmp,
              Msg_StrError(errno));
   }
   if (fd >= 0) {
      close(fd);
   }
}

[[noreturn]] void
ReplaceFailed(const char *key, const char *tmp, const char *path)
{
   Msg_Post(MSG_ERROR, key,
            "Failed to rename %s to\n%s after shrink operation.\nPlease rename %s to\n%s, as "
            "it has all the data from\nthe original disk, and power on the virtual machine.\n\n"
            "This Ostrel session will be terminated.\n",
            tmp, path, tmp, path);
   Panic_SetPostMessage(FALSE);
   Panic("Exiting because rename failed during disk shrink operation.\n");
}

/* Puts the shrunk file in the place of the disk file; TRUE when it is there. */
bool
ReplaceDisk(const char *tmp, const char *path)
{
   struct stat sb;
   if (lstat(path, &sb) != 0) {
      Log("Failed to lstat \"%s\":%s.\n", path, Msg_StrError(errno));
   } else if (S_ISLNK(sb.st_mode)) {
      Log("COWDisk_Shrink: Copy to %s since it a symlink.\n", path);
      return DiskCopyInternal(tmp, path);
   }
   // rename() replaces the old file in one step, so the disk is never missing.
   Log("COWDisk_Shrink: About to rename.\n");
   if (!File_RenameOrCopy(tmp, path)) {
      Log("COWDisk_Shrink: rename of %s failed.\n", tmp);
      ReplaceFailed("msg.cowdisk.diskRename.error", tmp, path);
   }
   return TRUE;
}

} // namespace

bool
DiskBlockIsZero(uint32_t numSectors, const void *buf)
{
   // Word by word through memcpy: a guest's DMA buffer may sit at any address.
   const uint8_t *p = (const uint8_t *)buf;
   size_t len = (size_t)numSectors * DISK_SECTOR_SIZE;
   for (size_t i = 0; i < len; i += 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      if (w != 0) {
         return FALSE;
      }
   }
   return TRUE;
}

bool
COWDiskCopyGrains(Disk *src, Disk *dst, COWDiskIterator *iter, bool commit)
{
   static uint8_t buf[COPY_SECTORS * DISK_SECTOR_SIZE];
   uint32_t n = COWDisk_IteratorCount(iter);
   Progress progress;
   bool ok = TRUE;
   uint32_t first, count;
   for (uint32_t i = 0; COWDisk_IteratorNext(src, iter, &first, &count); i++) {
      int percent = progress.Step(i, n);
      if (percent >= 0 && commit) {
         Msg_Progress(percent, FALSE, "msg.cowdisk.commitStatus", "Committing changes to %s.",
                      dst->name);
      } else if (percent >= 0) {
         Msg_Progress(percent, FALSE, "msg.cowdisk.shrinkStatus", "Shrinking %s to\n%s.", src->name,
                      dst->name);
      }
      if (count > COPY_SECTORS) {
         Msg_Append("msg.cowdisk.copy.grainSize", "Grains of %u sectors are not supported.\n",
                    count);
         ok = FALSE;
         break;
      }
      if (first >= src->numSectors) {
         Log("Skipping grain at sector %u beyond the end of %s.\n", first, src->name);
         continue;
      }
      // The last grain of a disk whose size is not a multiple of the grain.
      uint32_t c = count < src->numSectors - first ? count : src->numSectors - first;
      DiskStatus s = src->read(src, first, c, buf);
      if (s != DISKSTATUS_SUCCESS) {
         Msg_Append("msg.cowdisk.copy.readFailed", "Failed to read sectors %u to %u of %s.\n",
                    first, first + c - 1, src->name);
         ok = FALSE;
         break;
      }
      s = dst->write(dst, first, c, buf);
      if (s == DISKSTATUS_WRITE_PROTECTED) {
         s = WriteAroundProtected(dst, first, c, buf);
      }
      if (s != DISKSTATUS_SUCCESS) {
         Msg_Append("msg.cowdisk.copy.writeFailed", "Failed to write sectors %u to %u of %s.\n",
                    first, first + c - 1, dst->name);
         ok = FALSE;
         break;
      }
   }
   if (commit) {
      Msg_Progress(100, FALSE, "msg.cowdisk.commitDone", "Finished committing changes to %s.",
                   dst->name);
   } else {
      Msg_Progress(100, FALSE, "msg.cowdisk.shrinkDone", "Finished shrinking %s.", src->name);
   }
   return ok;
}

bool
COWDisk_Commit(Disk *redo)
{
   Disk *parent = redo->parent;
   if (redo->kind != DISK_KIND_COW || parent == nullptr) {
      Msg_Append("msg.cowdisk.commit.notRedo", "%s is not a redo log.\n", redo->name);
      return FALSE;
   }
   if (parent->write == nullptr) {
      Msg_Append("msg.cowdisk.commit.readOnly",
                 "Disk \"%s\" isn't writable.\nTo commit the changes, make it writable\nand "
                 "power on again.\n",
                 parent->name);
      return FALSE;
   }
   SlavePriority priority;
   priority.Lower();
   COWDiskIterator *iter = nullptr;
   if (!COWDisk_CreateIterator(redo, &iter)) {
      Msg_Append("msg.cowdisk.commit.createIter", "Failed to create iterator.\n\n");
      return FALSE;
   }
   uint64_t needed = 0;
   if (parent->kind == DISK_KIND_COW) {
      uint32_t first, count;
      while (COWDisk_IteratorNext(redo, iter, &first, &count)) {
         if (first < parent->numSectors && !COWDisk_IsAllocated(parent, first)) {
            needed += count;
         }
      }
   }
   int64_t freeBytes = Hostinfo_GetFreeSpace(parent->name);
   if (freeBytes < 0 || (uint64_t)freeBytes <= needed * DISK_SECTOR_SIZE) {
      Msg_Append("msg.cowdisk.commit.noSpace",
                 "Not enough free space available to commit\n\"%s\".\n\n", redo->name);
      COWDisk_FreeIterator(iter);
      return FALSE;
   }
   KeepRedoValid(redo);
   COWDisk_IteratorReset(iter);
   bool ok = COWDiskCopyGrains(redo, parent, iter, TRUE);
   COWDisk_FreeIterator(iter);
   return ok;
}

bool
DiskCopyInternal(const char *tmp, const char *path)
{
   bool ok = FALSE;
   int fd = open(path, O_CREAT | O_RDWR, 0666);
   if (fd < 0) {
      int err = errno;
      Log("COWDisk_Shrink: Failed to open %s.\n", path);
      Msg_Post(MSG_ERROR, "msg.cowdisk.shrink.openErr",
               "Failed to open %s with\nO_CREAT|O_RDWR flags during the shrink operation:\n%s\n"
               "\nThe shrink operation failed.\n",
               path, Msg_StrError(err));
   } else {
      close(fd);
      if (!File_Copy(tmp, path)) {
         Log("DiskCopyInternal: disk copy of %s failed.\n", tmp);
         ReplaceFailed("msg.cowdisk.diskCopy.error", tmp, path);
      }
      ok = TRUE;
   }
   File_UnlinkFollow(tmp);
   return ok;
}

bool
COWDisk_Shrink(const char *path)
{
   struct stat sb;
   if (stat(path, &sb) != 0) {
      AppendStatFailure(path, errno);
      return FALSE;
   }
   Disk *disk = Disk_Open(path, TRUE, TRUE, FALSE, 0);
   if (disk == nullptr) {
      return FALSE;
   }
   if (!IsRootCOW(disk)) {
      // A redo log's zero grains hide its parent's data: dropping them would change the disk.
      Msg_Append("msg.cowdisk.shrink.notRoot",
                 "Cannot shrink %s: only copy-on-write disks without a parent disk can be "
                 "shrunk.\n",
                 path);
      disk->close(disk);
      return FALSE;
   }
   SlavePriority priority;
   priority.Lower();

   bool result = TRUE;
   bool cancelled = FALSE;
   COWDiskIterator *iter = nullptr;
   Disk *tmpDisk = DISK_PROBE_FAILED;
   uint64_t gain = 0;
   int answer;
   char tmp[1024];
   static uint8_t buf[COPY_SECTORS * DISK_SECTOR_SIZE];

   if (!COWDisk_CreateIterator(disk, &iter)) {
      Msg_Append("msg.cowdisk.shrink.createIter", "Failed to create iterator.\n\n");
      result = FALSE;
      goto out;
   }
   if (!ScanForGain(disk, iter, buf, &gain, &cancelled)) {
      result = FALSE;
      goto out;
   }
   if (cancelled) {
      goto out;
   }
   if (gain >> 20 != 0) {
      answer = Msg_Question(Msg_YesNoButtons, "msg.cowdisk.shrinkProceedMB",
                            "Shrinking the virtual disk %s\nwill reduce its size by approximately "
                            "%d MB.\n\nDo you want to proceed?\n",
                            path, (int)(gain >> 20));
   } else {
      answer = Msg_Question(Msg_YesNoButtons, "msg.cowdisk.shrinkProceedKB",
                            "Shrinking the virtual disk %s\nwill reduce its size by approximately "
                            "%d KB.\n\nDo you want to proceed?\n",
                            path, (int)(gain / 1024));
   }
   if (!AnswerIs(Msg_YesNoButtons, answer, "yes")) {
      goto out;
   }
   switch (ChooseTempName(path, (uint64_t)sb.st_size, gain, tmp, sizeof tmp)) {
   case 0:
      break;
   case 1:
      goto out;
   default:
      result = FALSE;
      goto out;
   }
   tmpDisk = COWDisk_Create(tmp, TRUE, disk->geo.cylinders, disk->geo.heads, disk->geo.sectors,
                            nullptr, 0, COWDisk_GetDriveType(disk));
   if (tmpDisk == DISK_PROBE_FAILED) {
      result = FALSE;
      goto out;
   }
   COWDisk_IteratorReset(iter);
   if (!COWDiskCopyGrains(disk, tmpDisk, iter, FALSE)) {
      tmpDisk->close(tmpDisk);
      File_UnlinkFollow(tmp);
      result = FALSE;
      goto out;
   }
   tmpDisk->close(tmpDisk);
   KeepGeneration(tmp, disk->generation);
   disk->close(disk);
   disk = nullptr;
   result = ReplaceDisk(tmp, path);

out:
   if (disk != nullptr) {
      disk->close(disk);
   }
   COWDisk_FreeIterator(iter);
   return result;
}
