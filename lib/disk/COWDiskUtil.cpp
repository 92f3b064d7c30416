/*
 * COWDiskUtil.cpp --
 *
 *    Services around the copy-on-write disk: the redo-log directory scan
 *    and size, the grain iterator with its sorted back map, the free-space
 *    and redo-log size checks, and renaming or copying a disk file.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "lib/config/Config.h"
#include "lib/disk/COWDiskCheck.h"
#include "lib/disk/COWDiskInt.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "lib/msg/Util.h"

/* The checker's entry points (COWDiskCheck.cpp). */
const COWDiskCheckOps COWDiskChecker = {COWCheckNeeded, COWDiskAskCheck, COWDisk_Check};

// Looks in redoDir for the redo log of diskPath. File names only narrow the search; the parent
// recorded in a candidate's header decides. Finding nothing is no error: the result is TRUE with
// *found FALSE, and name is left as it was. One candidate whose header or parent cannot be read
// ends the scan with FALSE.
bool
COWDisk_FindRedoLog(const char *diskPath, const char *redoDir, char *name, size_t nameSize,
                    bool *found)
{
   struct stat diskSb;
   *found = FALSE;
   if (stat(diskPath, &diskSb) != 0) {
      Msg_Append("msg.disk.filestat", "Cannot stat disk %s:\n%s.\n", diskPath, Msg_StrError(errno));
      return FALSE;
   }
   DIR *dir = opendir(redoDir);
   if (dir == nullptr) {
      Msg_Append("msg.disk.badredodir", "Cannot open redo log directory %s:\n%s.\n", redoDir,
                 Msg_StrError(errno));
      return FALSE;
   }
   const char *base = strrchr(diskPath, '/');
   base = base != nullptr ? base + 1 : diskPath;
   char prefix[1024];
   // The last path component plus ".REDO" is matched as a prefix, so /vms/a.dsk accepts a.dsk.REDO
   // as well as a.dsk.REDO_x1.
   Str_Sprintf(prefix, sizeof prefix, "%s.REDO", base);
   size_t prefixLen = strlen(prefix);

   bool ok = TRUE;
   struct dirent *ent;
   while ((ent = readdir(dir)) != nullptr) {
      if (strncmp(ent->d_name, prefix, prefixLen) != 0) {
         continue;
      }
      char path[4096];
      Str_Sprintf(path, sizeof path, "%s/%s", redoDir, ent->d_name);
      COWDiskHeader h;
      if (!COWDisk_ReadHeader(path, &h)) {
         Msg_Append("msg.disk.readredohdr", "Error opening redo log %s:\n%s.\n", path,
                    Msg_StrError(errno));
         ok = FALSE;
         break;
      }
      struct stat parentSb;
      if (stat(h.parentFileName, &parentSb) != 0) {
         Msg_Append("msg.disk.redoparentstat", "Cannot stat parent disk %s for redo log\n%s: %s.\n",
                    h.parentFileName, path, Msg_StrError(errno));
         ok = FALSE;
         break;
      }
      // Device and inode numbers identify the file itself, so a parent recorded through another
      // path or a link still matches. readdir gives no fixed order, so with several matching logs
      // any one of them may be returned.
      if (parentSb.st_dev == diskSb.st_dev && parentSb.st_ino == diskSb.st_ino) {
         Str_Strcpy(name, path, nameSize);
         *found = TRUE;
         break;
      }
   }
   closedir(dir);
   return ok;
}

// Gives the sectors a redo log uses beyond its map: the file length in whole sectors less the
// sector where the map ends. A file of 5000 sectors whose map ends at sector 1000 gives 4000. A
// failed open, seek or read, a wrong magic number or a wrong version gives -1 and a message.
int64_t
COWDisk_RedoLogSectors(const char *path)
{
   FileIOHandle fh;
   FileIO_Invalidate(&fh);
   if (FileIO_Open(&fh, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      Msg_Append("msg.cowdisk.redolog.openFailed", "Failed to open \"%s\" for reading.\n", path);
      return -1;
   }
   uint8_t raw[COWDISK_HEADER_SIZE];
   COWDiskHeader h;
   // Stays -1 until the last step, so each jump to done reports failure and still closes the
   // handle.
   int64_t result = -1;
   FileIOResult r;
   int64_t length;
   if (FileIO_Seek(fh, 0, 0) != 0) {
      Msg_Append("msg.cowdisk.error.hdrSeekBegin", "Unable to seek to the begining: %s.\n\n",
                 Msg_ErrString());
      Msg_Append("msg.cowdisk.redolog.readhdr.err", "Failed to read header of \"%s\".\n", path);
      goto done;
   }
   r = FileIO_Read(fh, raw, sizeof raw, nullptr);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.cowdisk.error.hdrRead", "Unable to read %u bytes: %s.\n\n",
                 (unsigned)sizeof raw, FileIO_MsgError(r));
      Msg_Append("msg.cowdisk.redolog.readhdr.err", "Failed to read header of \"%s\".\n", path);
      goto done;
   }
   COWDisk_DecodeHeader(raw, &h);
   // Both tests must pass before rootOffset and numRootEntries are used; in a foreign file they
   // would be arbitrary numbers.
   if (h.magic != COWDISK_MAGIC) {
      Msg_Append("msg.cowdisk.redolog.badMagic", "Bad magic number found in header of \"%s\".\n",
                 path);
      goto done;
   }
   if (h.version != COWDISK_VERSION) {
      Msg_Append("msg.cowdisk.redolog.badVersion",
                 "Unsupported version (%d) found in header of \"%s\".\n", (int)h.version, path);
      goto done;
   }
   length = FileIO_Seek(fh, 0, 2);
   if (length < 0) {
      Msg_Append("msg.cowdisk.redolog.sizeErr", "Failed to determine size of \"%s\".\n", path);
      goto done;
   }
   result = length / DISK_SECTOR_SIZE - (int64_t)COWDisk_MapEnd(h.rootOffset, h.numRootEntries);
done:
   FileIO_Close(fh);
   return result;
}

/* ---- back map and iterator ---- */

bool
BackMap_Init(BackMap *map)
{
   map->entries = nullptr;
   map->capacity = 0;
   map->count = 0;
   return TRUE;
}

// Adds one grain's file sector with the root and leaf index that lead to it. A full array grows by
// BACKMAP_GROWTH entries and may move, so pointers to entries do not outlast an append. On FALSE
// the old contents remain and must still be freed.
bool
BackMap_Append(BackMap *map, uint32_t sector, uint32_t rootIdx, uint16_t leafIdx)
{
   if (map->count == map->capacity) {
      uint32_t cap = map->capacity + BACKMAP_GROWTH;
      BackMapEntry *e = (BackMapEntry *)realloc(map->entries, (size_t)cap * sizeof *e);
      // realloc keeps the old block on failure; storing its result before this test would lose
      // that block.
      if (e == nullptr) {
         return FALSE;
      }
      map->entries = e;
      map->capacity = cap;
   }
   BackMapEntry *e = &map->entries[map->count++];
   e->sector = sector;
   e->rootIdx = rootIdx;
   e->leafIdx = leafIdx;
   e->overlap = e->fixed = e->invalid = 0;
   return TRUE;
}

void
BackMap_Sort(BackMap *map)
{
   std::sort(map->entries, map->entries + map->count,
             [](const BackMapEntry &a, const BackMapEntry &b) { return a.sector < b.sector; });
}

void
BackMap_Free(BackMap *map)
{
   free(map->entries);
   BackMap_Init(map);
}

// Collects the allocated grains of this disk's own map and sorts them by file sector, so a walk
// goes through the file front to back while the virtual sectors may jump about. The list is a
// snapshot: grains allocated later are not in it. The caller releases it with
// COWDisk_FreeIterator.
bool
COWDisk_CreateIterator(Disk *disk, COWDiskIterator **iterOut)
{
   COWDiskState *st = COWState(disk);
   COWDiskIterator *iter = (COWDiskIterator *)calloc(1, sizeof *iter);
   if (iter == nullptr) {
      Msg_Append("msg.createIterator.iterState.notEnoughMemory",
                 "Unable to allocate %u bytes of memory.\n", (unsigned)sizeof *iter);
      return FALSE;
   }
   BackMap_Init(&iter->map);
   for (uint32_t r = 0; r < st->numRootEntries; r++) {
      const uint32_t *leaf = COWDiskLeaf(disk, r);
      if (leaf == nullptr) {
         continue;
      }
      for (uint32_t l = 0; l < COWDISK_LEAF_ENTRIES; l++) {
         // A zero entry means that the grain has no place in this file.
         if (leaf[l] != 0 && !BackMap_Append(&iter->map, leaf[l], r, (uint16_t)l)) {
            Msg_Append("msg.createIter.error.bmAppend",
                       "Unable to continue: Cannot allocate memory.\n");
            COWDisk_FreeIterator(iter);
            return FALSE;
         }
      }
   }
   BackMap_Sort(&iter->map);
   *iterOut = iter;
   return TRUE;
}

// Turns the next back map entry into a range of virtual sectors. With a grain of 16 and 512
// entries per leaf, rootIdx 1 and leafIdx 3 give (1 * 512 + 3) * 16 = 8240. The count is a whole
// grain, not trimmed at the end of the disk. After the last entry the outputs are left untouched.
bool
COWDisk_IteratorNext(Disk *disk, COWDiskIterator *iter, uint32_t *first, uint32_t *count)
{
   if (iter->next >= iter->map.count) {
      return FALSE;
   }
   const BackMapEntry *e = &iter->map.entries[iter->next++];
   uint32_t grain = COWState(disk)->grain;
   *first = (e->rootIdx * COWDISK_LEAF_ENTRIES + e->leafIdx) * grain;
   *count = grain;
   return TRUE;
}

uint32_t
COWDisk_IteratorCount(COWDiskIterator *iter)
{
   return iter->map.count;
}

// Starts the same list over; the disk's map is not read again.
void
COWDisk_IteratorReset(COWDiskIterator *iter)
{
   iter->next = 0;
}

// Accepts null. The entries go first because the map that points to them lies inside the iterator.
void
COWDisk_FreeIterator(COWDiskIterator *iter)
{
   if (iter != nullptr) {
      BackMap_Free(&iter->map);
      free(iter);
   }
}

/* ---- free space and redo-log size ---- */

void
COWDiskCheckSpaceAndSize(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   // The limits are read once and then shared by all disks of the process, so a later change to
   // the settings has no effect.
   static bool limitsRead = FALSE;
   static int32_t maxRedoMB;
   static int32_t minFreeKB;
   if (st->noSpaceChecks) {
      return;
   }
   if (!limitsRead) {
      maxRedoMB = Config_GetLong(2048, "cowdisk.maxRedoLogSizeInMB");
      // The hint level below is one megabyte under the limit; raising small values to 4 keeps it
      // at 3 MB or more.
      if (maxRedoMB <= 3) {
         Log("Resetting maxRedoLogSizeInMB.\n");
         maxRedoMB = 4;
      }
      Log("maxRedoLogSizeInMB: %d\n", (int)maxRedoMB);
      minFreeKB = Config_GetLong(4096, "cowdisk.minFreeSpaceInKB");
      Log("minFreeSpaceInKB: %d\n", (int)minFreeKB);
      limitsRead = TRUE;
   }

   // The file system that holds this file, asked through its descriptor.
   struct statvfs vfs;
   if (fstatvfs(st->fd, &vfs) == 0) {
      uint64_t freeBytes = (uint64_t)vfs.f_bavail * vfs.f_bsize;
      // A setting of zero or less turns the space check off, and testing it first keeps a negative
      // value out of the unsigned cast. If fstatvfs fails, the size check still runs.
      if (minFreeKB > 0 && freeBytes < (uint64_t)minFreeKB * 1024) {
         if (disk->parent == nullptr) {
            Msg_Hint(TRUE, "hint.cowdisk.rootDisk.checkSpace", MSG_HINT_OK,
                     "The host filesystem with virtual disk \"%s\" has only %llu bytes free.  "
                     "Please delete some files and free up disk space.\n",
                     disk->name, (unsigned long long)freeBytes);
         } else {
            Msg_Hint(TRUE, "hint.cowdisk.redoLog.checkSpace", MSG_HINT_OK,
                     "The host filesystem with the redo log \"%s\" of disk \"%s\" has only %llu "
                     "bytes free.  Please delete some files and free up disk space.\n",
                     disk->name, disk->parent->name, (unsigned long long)freeBytes);
         }
         return;
      }
   }
   if (disk->parent == nullptr) {
      return;
   }
   uint64_t length = st->fileBytes;
   uint64_t max = (uint64_t)maxRedoMB << 20;
   // With the default of 2048 MB the hint starts at 2047 MB, or 2146435072 bytes, and the session
   // ends at 2147483648 bytes.
   uint64_t near = (uint64_t)(maxRedoMB - 1) << 20;
   if (length >= max) {
      Msg_Post(MSG_ERROR, "msg.cowdisk.redoLog.limitExceeded",
               "The redo log \"%s\" of\ndisk \"%s\" has exceeded the\n%d MB limit.\n\n"
               "This Ostrel session will be terminated.\n",
               disk->name, disk->parent->name, (int)maxRedoMB);
      Panic_SetPostMessage(FALSE);
      Panic("Exiting because redo log size limit has been exceeded.\n");
   }
   if (length >= near) {
      Msg_Hint(TRUE, "hint.cowdisk.tempRedoLog.sizeTooLarge", MSG_HINT_OK,
               "The redo log \"%s\" of disk \"%s\" cannot grow beyond %d MB.\n\n"
               "Please Power Off the virtual machine before this limit is exceeded.",
               disk->name, disk->parent->name, (int)maxRedoMB);
   }
}

/* ---- renaming and copying ---- */

bool
File_RenameOrCopy(const char *oldPath, const char *newPath)
{
   // rename cannot cross file systems, so a failure here, whatever its cause, falls back to
   // copying. The old file is removed only after the whole copy has succeeded.
   if (rename(oldPath, newPath) == 0) {
      return TRUE;
   }
   if (!File_Copy(oldPath, newPath)) {
      return FALSE;
   }
   File_UnlinkFollow(oldPath);
   return TRUE;
}

// Copies the contents through one static buffer, so two copies must not run at once. Owner, mode
// and times of the source are not carried over.
bool
File_Copy(const char *srcPath, const char *dstPath)
{
   int src = open(srcPath, O_RDONLY);
   if (src < 0) {
      Msg_Append("msg.cowdisk.copy.open.error", "Failed to open %s:\n%s.\n", srcPath,
                 Msg_StrError(errno));
      return FALSE;
   }
   struct stat sb;
   if (fstat(src, &sb) != 0) {
      Msg_Append("msg.cowdisk.copy.stat.error", "Failed to stat %s:\n%s.\n", srcPath,
                 Msg_StrError(errno));
      close(src);
      return FALSE;
   }
   // The source is already open at this point, so a missing source cannot cost an existing target
   // its contents through O_TRUNC.
   int dst = open(dstPath, O_CREAT | O_TRUNC | O_RDWR, 0666);
   if (dst < 0) {
      Msg_Append("msg.cowdisk.copy.open.error", "Failed to create %s:\n%s.\n", dstPath,
                 Msg_StrError(errno));
      close(src);
      return FALSE;
   }
   enum { CHUNK = 16384 };
   static uint8_t buf[CHUNK];
   // Used only for the progress figure; the loop itself ends at end of file. Adding 1 counts a
   // last partial chunk and avoids a division by zero. 40000 bytes give 40000 / 16384 + 1 = 3
   // chunks, shown as 0, 33, 66 and 100 percent.
   uint64_t chunks = (uint64_t)sb.st_size / CHUNK + 1;
   int lastPercent = -1;
   bool ok = TRUE;
   for (uint64_t i = 0;; i++) {
      int percent = (int)(i * 100 / chunks);
      if (percent != lastPercent) {
         Msg_Progress(percent, FALSE, "msg.cowdisk.copyStatus", "Renaming virtual disk to %s.",
                      dstPath);
         lastPercent = percent;
      }
      ssize_t n = read(src, buf, CHUNK);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         ok = n == 0;
         if (!ok) {
            Msg_Append("msg.cowdisk.copy.write", "Write error copying data to \"%s\": %s.\n",
                       dstPath, Msg_StrError(errno));
         }
         break;
      }
      ssize_t done = 0;
      // write may take fewer bytes than asked, so the rest is sent from where it stopped; a signal
      // only causes a retry.
      while (done < n) {
         ssize_t w = write(dst, buf + done, (size_t)(n - done));
         if (w < 0 && errno == EINTR) {
            continue;
         }
         if (w <= 0) {
            break;
         }
         done += w;
      }
      if (done != n) {
         Msg_Append("msg.cowdisk.copy.write", "Write error copying data to \"%s\": %s.\n", dstPath,
                    Msg_StrError(errno));
         ok = FALSE;
         break;
      }
   }
   if (ok) {
      // File_RenameOrCopy deletes the original once this method returns TRUE, so the data is
      // flushed first.
      fsync(dst);
      Msg_Progress(100, FALSE, "msg.cowdisk.copyDone", "Finished renaming virtual disk to %s.",
                   dstPath);
   }
   close(src);
   close(dst);
   return ok;
}
