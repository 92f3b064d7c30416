/*
 * Disk.cpp --
 *
 *    The disk object: allocation, the open through the table of kinds,
 *    the lock on the disk's file, and the generic operations built on the
 *    kinds' slots (information, create, copy, delete).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/disk/Disk.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/HostPosix.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// Finds the kind of a disk file by asking the probes in DiskTypeTable in turn, and runs the
// generic operations through the function slots of the Disk that comes back. Disk_Open also takes
// a lock, whose file name comes from the opened disk itself, so probing precedes locking.
// Creating, copying and deleting build on this open and on DiskCreateKind. A Disk is given up
// through its close or deleteDisk slot, not both.
#define DISK_TAG "F(508)"

namespace {

enum { LOCK_PATH_SIZE = 512 };

void
DiskFreeInfoFields(DiskInfo *info)
{
   free(info->name);
   // The details share a union, so kind decides which pointers are real. The final memset clears
   // them, which lets the same structure be passed in again.
   if (info->kind == DISK_KIND_COW) {
      free(info->u.cow.parentName);
      free(info->u.cow.nodeName);
      free(info->u.cow.description);
   } else if (info->kind == DISK_KIND_PLAIN) {
      for (int32_t i = 0; i < info->u.plain.numExtents && i < DISK_MAX_PLAIN_EXTENTS; i++) {
         free(info->u.plain.extents[i].fileName);
      }
   }
   free(info->driveType);
   memset(info, 0, sizeof *info);
}

/* The name the lock step locks: the kind's canonical file, or the path. */
char *
DiskLockName(const char *path, Disk *disk, bool useInfoName)
{
   // Using the disk's own name for its file lets different paths to one disk lead to the same
   // lock. The path serves as fallback when there is no such name. The caller frees the result.
   if (useInfoName && disk->getInfo != nullptr) {
      DiskInfo info;
      memset(&info, 0, sizeof info);
      disk->getInfo(disk, &info);
      char *name = info.name;
      // Takes the string out of the structure so that DiskFreeInfoFields does not free what is
      // about to be returned.
      info.name = nullptr;
      DiskFreeInfoFields(&info);
      if (name != nullptr) {
         return name;
      }
   }
   char *copy = strdup(path);
   if (copy == nullptr) {
      NOT_IMPLEMENTED_TAG(DISK_TAG);
   }
   return copy;
}

Disk *
DiskCreateKind(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
               const DiskCreateParams *params)
{
   if (params->kind == DISK_KIND_COW) {
      return COWDisk_Create(path, TRUE, cylinders, heads, sectors, nullptr, params->reserveKB,
                            params->driveType);
   }
   if (DiskPlainCreate == nullptr) {
      Msg_Append("msg.disklib.noPlainDisk", "Cannot create %s: plain disks are not available.\n",
                 path);
      return DISK_PROBE_FAILED;
   }
   return DiskPlainCreate(path, cylinders, heads, sectors, params);
}

// Failure comes in two forms, null and DISK_PROBE_FAILED; testing for null alone would let the
// second be used as a pointer.
inline bool
DiskValid(Disk *disk)
{
   return disk != nullptr && disk != DISK_PROBE_FAILED;
}

bool
BufferIsZero(const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (p[i] != 0) {
         return FALSE;
      }
   }
   return TRUE;
}

} // namespace

Disk *
Disk_Alloc(const char *name, uint32_t sectorSize)
{
   // Zeroed memory leaves the function slots null, which callers such as Disk_Sync read as not
   // provided.
   Disk *disk = (Disk *)calloc(1, sizeof *disk);
   char *copy = strdup(name != nullptr ? name : "");
   if (disk == nullptr || copy == nullptr) {
      NOT_IMPLEMENTED_TAG(DISK_TAG);
   }
   disk->name = copy;
   disk->sectorSize = sectorSize;
   uint32_t shift = 0;
   // Finds the shift that stands for a multiplication by the sector size: 512 gives 9. This is
   // exact only for powers of two.
   while ((1u << shift) < sectorSize) {
      shift++;
   }
   disk->sectorShift = shift;
   return disk;
}

// Releases just the name and the structure; it neither unlocks nor closes the disk's file.
void
Disk_Free(Disk *disk)
{
   if (disk != nullptr) {
      free(disk->name);
      free(disk);
   }
}

DiskStatus
Disk_Sync(Disk *disk)
{
   return disk->sync != nullptr ? disk->sync(disk) : DISKSTATUS_SUCCESS;
}

Disk *
DiskOpenInternal(const char *path, bool writable, bool writeLock, bool lock, bool check,
                 DiskMode mode)
{
   if (FileIO_IsStream(path)) {
      Msg_Append("msg.disk.notADisk", "Failed to open disk %s: it is a FIFO or a socket.\n", path);
      return nullptr;
   }
   // Tests early that the file exists and can be read, so the user gets a plain reason before the
   // probes run. O_NONBLOCK keeps the open from waiting on a special file.
   int fd = open(path, O_RDONLY | O_NONBLOCK);
   if (fd < 0) {
      Msg_Append("msg.disk.notFound", "Failed to open disk %s: %s.\n", path, Msg_StrError(errno));
      return nullptr;
   }
   close(fd);

   for (const DiskType *t = DiskTypeTable; t->probe != nullptr; t++) {
      Disk *disk = t->probe(path, writable, check, mode);
      // Ends the search, unlike DISK_PROBE_NOT_MINE, and keeps the messages that explain the
      // failure.
      if (disk == DISK_PROBE_FAILED) {
         return nullptr;
      }
      if (disk == DISK_PROBE_NOT_MINE) {
         // Drops what this probe reported, so that it does not show up beside the result of a
         // later kind.
         Msg_Reset();
         continue;
      }
      if (lock && !DiskLock(path, disk, writeLock, TRUE)) {
         disk->close(disk);
         return nullptr;
      }
      return disk;
   }
   Msg_Append("msg.disklib.notRecognized", "\"%s\" is not a recognized disk type.\n", path);
   return nullptr;
}

Disk *
Disk_Open(const char *path, bool writable, bool writeLock, bool check, DiskMode mode)
{
   return DiskOpenInternal(path, writable, writeLock, TRUE, check, mode);
}

// Returns 2 when the lock was taken, 1 when the open may go on without one, and 0 when it must
// not. Locking switched off in the configuration gives 1, and so does a lock error that the user
// chooses to ignore.
int
DiskLockFile(const char *diskName, const char *file, bool forReading)
{
   if (!Config_GetBool(TRUE, "disk.locking")) {
      return 1;
   }
   char lockPath[LOCK_PATH_SIZE];
   lockPath[0] = '\0';
   int r = HostPosix_Lock(file, forReading, lockPath, sizeof lockPath);
   if (r == 1) {
      return 2;
   }
   if (r == 0) {
      Msg_Hint(TRUE, "hint.disklib.islocked", MSG_HINT_OK,
               "Opening disk %s failed because it is locked by other VMs.\n\n"
               "A single VM may hold a write lock (persistent or undoable disk), or multiple VMs "
               "may hold a read lock (nonpersistent disk).\n\nIt is also possible that the "
               "existing locks are stale.  Check the files\n\n%s.READLOCK\n%s.WRITELOCK\n\n"
               "They contain lines in the form PID [HOSTNAME], indicating that process PID on "
               "host HOSTNAME is holding the lock (a missing HOSTNAME refers to the local "
               "host).  If none of these processes exist, the files may be safely removed.\n\n"
               "Removing valid locks may lead to corruption of your disk file.\n",
               diskName, lockPath, lockPath);
      Msg_Append("msg.disklib.islocked", "Disk file %s is locked by other VMs.\n", diskName);
      return 0;
   }
   int answer = Msg_Hint(TRUE, "hint.disklib.lockerror", MSG_HINT_OKCANCEL,
                         "An error occurred while attempting to lock disk %s. Ostrel cannot "
                         "detect if other processes are using this disk at this time.\n\n"
                         "If your disk is on a FAT filesystem, this message is harmless.\n"
                         "You can press OK safely if you are certain that no other application "
                         "is currently accessing the disk.\n\nPress OK to continue, Cancel to "
                         "abort.\nIf you choose not to show this hint in the future, an OK "
                         "answer is implied. ",
                         diskName);
   // Just the answer 1 refuses the open. Any other answer goes on unlocked, and the messages of
   // the failed attempt are cleared.
   if (answer != 1) {
      Msg_Reset();
      return 1;
   }
   Msg_Append("msg.disklib.lockerror", "Failed to lock disk file %s for %s.\n", diskName,
              forReading ? "reading" : "writing");
   return 0;
}

bool
DiskLock(const char *path, Disk *disk, bool writable, bool useInfoName)
{
   char *file = DiskLockName(path, disk, useInfoName);
   disk->locked = FALSE;
   int r = DiskLockFile(path, file, !writable);
   free(file);
   // Going on without a lock leaves locked FALSE, so DiskUnlock does not try to release what was
   // never taken.
   if (r == 2) {
      disk->locked = TRUE;
      disk->writeLock = writable;
   }
   return r != 0;
}

bool
DiskUnlockFile(const char *diskName, const char *lockPath, bool locked, bool forReading)
{
   if (!locked) {
      return TRUE;
   }
   if (HostPosix_Unlock(lockPath, forReading, nullptr, 0) != 1) {
      Msg_Post(MSG_ERROR, "msg.disklib.unlock", "Error unlocking disk file %s.\n", diskName);
      return FALSE;
   }
   return TRUE;
}

bool
DiskUnlock(Disk *disk)
{
   if (!disk->locked) {
      return TRUE;
   }
   // The name is worked out again through getInfo, so the disk must still be able to answer that
   // call when it is unlocked.
   char *file = DiskLockName(disk->name, disk, TRUE);
   bool ok = DiskUnlockFile(disk->name, file, disk->locked, !disk->writeLock);
   free(file);
   // Cleared even if the release failed, so a second call does nothing and returns TRUE.
   disk->locked = FALSE;
   return ok;
}

DiskInfo *
Disk_GetInfo(const char *path)
{
   DiskInfo *info = (DiskInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      Panic("malloc fail in Disk_GetInfo()\n");
   }
   // Opens without a lock, so information can be had about a disk that another process has locked.
   Disk *disk = DiskOpenInternal(path, FALSE, FALSE, FALSE, FALSE, 0);
   if (disk == nullptr) {
      free(info);
      return nullptr;
   }
   // The strings filled in here outlive the disk, which is closed next; the caller frees them with
   // Disk_FreeInfo.
   disk->getInfo(disk, info);
   disk->close(disk);
   return info;
}

void
Disk_FreeInfo(DiskInfo *info)
{
   if (info != nullptr) {
      DiskFreeInfoFields(info);
      free(info);
   }
}

bool
Disk_Create(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
            const DiskCreateParams *params)
{
   Disk *disk = DiskCreateKind(path, cylinders, heads, sectors, params);
   if (!DiskValid(disk)) {
      return FALSE;
   }
   disk->close(disk);
   return TRUE;
}

// Creates a disk with the geometry of the source and the kind given in params, then copies the
// contents. On a read or write error the unfinished copy is deleted.
bool
Disk_Copy(const char *newPath, const char *srcPath, const DiskCreateParams *params)
{
   Disk *src = Disk_Open(srcPath, FALSE, FALSE, FALSE, 0);
   if (src == nullptr) {
      return FALSE;
   }
   DiskInfo info;
   memset(&info, 0, sizeof info);
   src->getInfo(src, &info);
   Disk *dst =
      DiskCreateKind(newPath, info.geo.cylinders, info.geo.heads, info.geo.sectors, params);
   // Saved first because DiskFreeInfoFields sets the whole structure to zero.
   uint32_t numSectors = info.numSectors;
   DiskFreeInfoFields(&info);
   if (!DiskValid(dst)) {
      src->close(src);
      return FALSE;
   }

   /* Copy a run of sectors at a time; all-zero sectors are not written. */
   const uint32_t RUN = 128;
   uint8_t *buf = (uint8_t *)malloc(RUN * DISK_SECTOR_SIZE);
   if (buf == nullptr) {
      NOT_IMPLEMENTED_TAG(DISK_TAG);
   }
   bool ok = TRUE;
   for (uint32_t s = 0; s < numSectors && ok;) {
      // The last run may be shorter: 300 sectors are read as 128, 128 and 44.
      uint32_t n = numSectors - s < RUN ? numSectors - s : RUN;
      ok = src->read(src, s, n, buf) == DISKSTATUS_SUCCESS;
      // Splits the run into stretches of non-zero sectors. If sectors 2, 3, 4 and 6 of a run hold
      // data, there is one write of 3 sectors at s + 2 and one of 1 sector at s + 6. This relies
      // on unwritten sectors of the new disk reading as zeros.
      for (uint32_t i = 0; i < n && ok;) {
         if (BufferIsZero(buf + (size_t)i * DISK_SECTOR_SIZE, DISK_SECTOR_SIZE)) {
            i++;
            continue;
         }
         uint32_t j = i + 1;
         while (j < n && !BufferIsZero(buf + (size_t)j * DISK_SECTOR_SIZE, DISK_SECTOR_SIZE)) {
            j++;
         }
         ok =
            dst->write(dst, s + i, j - i, buf + (size_t)i * DISK_SECTOR_SIZE) == DISKSTATUS_SUCCESS;
         i = j;
      }
      s += n;
   }
   free(buf);
   if (!ok) {
      Msg_Append("msg.disklib.copyFailed", "Aborting creation of disk %s\n", newPath);
      if (dst->deleteDisk == nullptr || !dst->deleteDisk(dst)) {
         // deleteDisk takes over the disk, so close is called only when that slot is missing.
         if (dst->deleteDisk == nullptr) {
            dst->close(dst);
         }
         Msg_Append("msg.disklib.cleanupFailed", "Failed to cleanup incomplete disk %s\n", newPath);
      }
      src->close(src);
      return FALSE;
   }
   dst->close(dst);
   src->close(src);
   return TRUE;
}

bool
Disk_CreateRedoLog(const char *redoPath, const char *parentPath, uint32_t reserveKB)
{
   Disk *parent = Disk_Open(parentPath, FALSE, FALSE, FALSE, 0);
   if (parent == nullptr) {
      return FALSE;
   }
   DiskInfo info;
   memset(&info, 0, sizeof info);
   parent->getInfo(parent, &info);
   // May point into info, so info is freed only after COWDisk_Create has used the string.
   const char *driveType =
      info.driveType != nullptr && info.driveType[0] != '\0' ? info.driveType : "redo";
   Disk *child = COWDisk_Create(redoPath, FALSE, 0, 0, 0, parent, reserveKB, driveType);
   DiskFreeInfoFields(&info);
   if (!DiskValid(child)) {
      // After a failed create the parent still belongs to this method. After success just the
      // child is closed here, so the child must take the parent with it.
      parent->close(parent);
      return FALSE;
   }
   child->close(child);
   return TRUE;
}

bool
Disk_Delete(const char *path)
{
   // Opening first means that only a file one of the kinds recognises gets deleted.
   Disk *disk = Disk_Open(path, FALSE, FALSE, FALSE, 0);
   if (disk == nullptr) {
      return FALSE;
   }
   if (disk->deleteDisk != nullptr) {
      return disk->deleteDisk(disk);
   }
   disk->close(disk);
   Msg_Append("msg.disklib.deleteFailed", "Cannot delete %s: operation not supported.\n", path);
   return FALSE;
}

const char *
Disk_ModeName(DiskMode mode)
{
   switch (mode) {
   case DISK_MODE_PERSISTENT:
      return Config_GetString("persistent", "disklib.diskmode.persistent");
   case DISK_MODE_NONPERSISTENT:
      return Config_GetString("nonpersistent", "disklib.diskmode.nonpersistent");
   case DISK_MODE_UNDOABLE:
   // Both undoable modes share one display name. The names can be replaced through the
   // configuration, and an unknown mode gives an empty string.
   case DISK_MODE_UNDOABLE_APPENDING:
      return Config_GetString("undoable", "disklib.diskmode.undoable");
   default:
      return "";
   }
}
