/*
 * COWDisk.cpp --
 *
 *    Creating, opening, closing and deleting copy-on-write disks, and the
 *    clean marking at close.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/config/Config.h"
#include "lib/disk/COWDiskInt.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "lib/msg/Util.h"

/* The user interface's status line and busy cursor, when the program has them. */
char *GX_SetStatusText(const char *text) __attribute__((weak));
// A weak function that nothing defines has a null address, so COWDiskSync tests both names before
// it calls them.
void GX_SetBusyCursor(bool on) __attribute__((weak));

namespace {

const char kRemoteHint[] =
   "Your virtual machine is running with a Redo log \"%s\" on a remote file system.  "
   "Consequently, disk writes may be much slower compared to a Redo log stored on a local "
   "file system.  You can improve performance by using a local Redo log.  To modify the "
   "location of the Redo log to a local filesystem, use the \"Configuration Editor\" on the "
   "\"Settings\" menu.  Select the \"Misc\" panel and enter a valid path in the Redo log "
   "directory field. \nNote that once you change the location of your Redo log, access to "
   "any non-committed redo logs will be lost.  Be sure to commit any changes that you want "
   "to keep before changing the redo log directory name.\n\nPress OK to continue, Cancel to "
   "abort.\n";

// Loops because pread may return fewer bytes than asked for. The offset goes with each call, so
// the descriptor's own position is neither used nor moved. On FALSE errno holds the reason, and
// buf may already be partly filled.
bool
ReadAll(int fd, void *buf, size_t len, uint64_t off)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = pread(fd, (uint8_t *)buf + done, len - done, (off_t)(off + done));
      if (n > 0) {
         done += (size_t)n;
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else {
         if (n == 0) {
            // Reaching the end of the file is no error to pread and leaves errno alone. Without a
            // value here a caller that prints errno would show the reason of some earlier failure.
            errno = EIO;
         }
         return FALSE;
      }
   }
   return TRUE;
}

// The writing twin of ReadAll, with the same handling of short transfers and EINTR. On FALSE the
// first part of the range may already be in the file.
bool
WriteAll(int fd, const void *buf, size_t len, uint64_t off)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = pwrite(fd, (const uint8_t *)buf + done, len - done, (off_t)(off + done));
      if (n > 0) {
         done += (size_t)n;
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else {
         if (n == 0) {
            // A return of 0 means no progress and sets no errno. Treating it as a full disk ends
            // the loop, which would otherwise repeat the same call forever.
            errno = ENOSPC;
         }
         return FALSE;
      }
   }
   return TRUE;
}

/* Reserves sectors [from, to) of the file with zeros, allocated on the host. */
bool
ReserveSectors(int fd, uint64_t from, uint64_t to)
{
   // An empty or reversed range counts as done. COWDisk_Create relies on this: without a
   // reservation it passes 0 as the end.
   if (to <= from) {
      return TRUE;
   }
   // posix_fallocate returns its error number instead of setting errno, so the number is copied to
   // errno below for the caller's message.
   int err = posix_fallocate(fd, (off_t)(from * DISK_SECTOR_SIZE),
                             (off_t)((to - from) * DISK_SECTOR_SIZE));
   if (err == 0) {
      return TRUE;
   }
   // These two codes are taken to mean that the host file system cannot preallocate, and the loop
   // below does the work instead. Another error, such as a full disk, ends the reservation.
   if (err != EOPNOTSUPP && err != EINVAL) {
      errno = err;
      return FALSE;
   }
   static const uint8_t zero = 0;
   // Writing the last byte of each sector extends the file and touches every sector at little
   // cost. For from = 4 and to = 6 the bytes written are 2559 and 3071. That byte is overwritten
   // with zero, so the range must not hold data yet.
   for (uint64_t s = from; s < to; s++) {
      if (!WriteAll(fd, &zero, 1, (s + 1) * DISK_SECTOR_SIZE - 1)) {
         return FALSE;
      }
   }
   return TRUE;
}

// Builds an empty state with no file attached. The caller owns it and releases it through
// COWDiskFreeAll; on null nothing is left allocated.
COWDiskState *
COWDiskAllocState(uint32_t numRootEntries, uint32_t grain)
{
   COWDiskState *st = (COWDiskState *)calloc(1, sizeof *st);
   if (st == nullptr) {
      return nullptr;
   }
   // calloc leaves 0 here, which is a valid descriptor that COWDiskFreeAll would then close.
   st->fd = -1;
   // No root entry has this index, so the state starts without a current one.
   st->curRoot = UINT32_MAX;
   st->numRootEntries = numRootEntries;
   st->grain = grain;
   // With zero entries one is requested anyway, because calloc may return null for a size of 0 and
   // the test below would take that for lack of memory.
   st->rootTable = (uint32_t *)calloc(numRootEntries ? numRootEntries : 1, 4);
   st->leaves = (uint32_t **)calloc(numRootEntries ? numRootEntries : 1, sizeof(uint32_t *));
   // Room for two grains: with a grain of 32 sectors this is 32 * 512 * 2 = 32768 bytes.
   st->grainBuf = (uint8_t *)malloc((size_t)grain * DISK_SECTOR_SIZE * 2);
   if (st->rootTable == nullptr || st->leaves == nullptr || st->grainBuf == nullptr) {
      // Some of the three pointers may still be null here, so COWDiskFreeMap has to accept a
      // half-built state.
      COWDiskFreeMap(st);
      free(st);
      return nullptr;
   }
   return st;
}

// The common end of close, delete and failed opens. Either argument may be null, and the
// descriptor is closed only when the state still holds one. The parent is not closed here: callers
// do that first or clear disk->parent.
void
COWDiskFreeAll(Disk *disk, COWDiskState *st)
{
   if (st != nullptr) {
      COWSanity_Free(st->sanity);
      COWDiskFreeMap(st);
      if (st->fd >= 0) {
         close(st->fd);
      }
      // Clears the descriptor and pointers before the memory goes back to the heap.
      memset(st, 0, sizeof *st);
      free(st);
   }
   if (disk != nullptr) {
      disk->priv = nullptr;
      Disk_Free(disk);
   }
}

/* The map is written with the grains, so the file's own data are all there is to sync. */
DiskStatus
COWDiskFlush(Disk *disk)
{
   if (fdatasync(COWState(disk)->fd) != 0) {
      Warning("COWDisk: flush of %s failed: %s\n", disk->name, Msg_StrError(errno));
      return DISKSTATUS_WRITE_ERROR;
   }
   return DISKSTATUS_SUCCESS;
}

// Connects the generic disk to this module. A read-only open gets null write and sync slots, so
// whoever calls through them must look at the slot first.
void
COWDiskFillSlots(Disk *disk, bool writable)
{
   disk->kind = DISK_KIND_COW;
   disk->isCdrom = FALSE;
   disk->readOnlyMedium = FALSE;
   disk->isRedoLog = FALSE;
   disk->read = COWDisk_Read;
   disk->write = writable ? COWDisk_Write : nullptr;
   disk->sync = writable ? COWDiskFlush : nullptr;
   disk->close = COWDisk_Close;
   disk->deleteDisk = COWDisk_Delete;
   disk->getInfo = COWDisk_GetInfo;
}

// Starts the optional self-check from the map position, free sector and root table, so it must run
// after those are filled in. When the setting is off, st->sanity stays null.
void
COWDiskStartSanity(COWDiskState *st, uint32_t numSectors)
{
   if (Config_GetBool(FALSE, "cowdisk.sanity")) {
      st->sanity = COWSanity_Alloc(numSectors, st->grain, st->rootOffset, st->numRootEntries,
                                   st->mapEnd, st->freeSector, st->rootTable);
   }
}

// Forces the file to the host disk at close, showing a status text and a busy cursor meanwhile. It
// returns nothing: a failed fsync is logged as a warning, and the setting disk.unsafeClose skips
// the whole step.
void
COWDiskSync(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   if (Config_GetBool(FALSE, "disk.unsafeClose")) {
      Log("NO FSYNC of virtual disk: %s.\n", disk->name);
      return;
   }
   char status[1024];
   // The name is cut at 1000 characters so that the text fits: 14 for the prefix, 1000 for the
   // name and 1 for the terminator make 1015 of 1024 bytes.
   Str_Sprintf(status, sizeof status, "Syncing disk: %.1000s", disk->name);
   // The call returns the text shown before, which this function must free. After the fsync that
   // text is put back, and the string returned by the second call is freed as well.
   char *previous = GX_SetStatusText ? GX_SetStatusText(status) : nullptr;
   if (GX_SetBusyCursor) {
      GX_SetBusyCursor(true);
   }
   Log("Started fsync of virtual disk: %s\n", disk->name);
   // Only this file's data need reach the disk: never a host-wide sync.
   if (fsync(st->fd) != 0) {
      Warning("fsync of %s failed: %s\n", disk->name, Msg_StrError(errno));
   }
   Log("Completed fsync.\n");
   if (GX_SetBusyCursor) {
      GX_SetBusyCursor(false);
   }
   if (GX_SetStatusText) {
      free(GX_SetStatusText(previous != nullptr ? previous : ""));
   }
   free(previous);
}

/* Refuses layouts the map arithmetic cannot serve (a wrong grain or map position). */
bool
COWDiskLayoutOK(const char *path, const COWDiskHeader *h)
{
   if (h->grain == COWDISK_GRAIN && h->rootOffset == COWDISK_ROOT_OFFSET) {
      return TRUE;
   }
   Msg_Append("msg.cowdisk.badLayout",
              "Failed to open %s: Unsupported block map layout (grain %u, map at sector %u).\n",
              path, h->grain, h->rootOffset);
   return FALSE;
}

// Opens an existing file and never creates one. The caller picks the message key, so a first open
// and a reopen after a check can be told apart; the descriptor is negative on failure.
int
COWDiskOpenFile(const char *path, bool writable, const char *key)
{
   int fd = open(path, writable ? O_RDWR : O_RDONLY);
   if (fd < 0) {
      if (writable) {
         Msg_Append(key, "Cannot open %s for writing: %s.\n", path, Msg_StrError(errno));
      } else {
         Msg_Append(key, "Cannot open %s for reading: %s.\n", path, Msg_StrError(errno));
      }
   }
   return fd;
}

/*
 * The admission test and the check that may precede an open.  Returns -1
 * when the open must fail, else 0; *fd may have been reopened.
 */
int
COWDiskRunCheck(const char *path, bool writable, DiskMode mode, int *fd, COWDiskHeader *h,
                uint8_t *raw, uint64_t length, bool *markClean, int *result)
{
   // With an empty slot, or a header that needs no check, the descriptor, the header and markClean
   // stay as they were and the open goes on.
   if (COWDiskChecker.needed == nullptr ||
       !COWDiskChecker.needed(h, path, (uint32_t)(length / DISK_SECTOR_SIZE))) {
      return 0;
   }
   bool check = TRUE;
   // Both values are defaults that the ask step may change: check unless the user declines, and
   // treat the file as read-only when it is opened that way.
   bool readOnly = !writable;
   if (COWDiskChecker.ask != nullptr && COWDiskChecker.ask(h, path, mode, &check, &readOnly) < 0) {
      *result = -1;
      return -1;
   }
   // The open continues on an unchecked file. Clearing markClean keeps COWDisk_Close from writing
   // the clean mark over a doubt that nobody has settled.
   if (!check || COWDiskChecker.check == nullptr) {
      *markClean = FALSE;
      return 0;
   }
   // The checker opens and locks the file by its path, so this descriptor is given up first. It is
   // set to -1 so that a failure below leaves COWDisk_Open nothing to close a second time.
   close(*fd);
   *fd = -1;
   if (COWDiskChecker.check(path, readOnly, mode, FALSE) < 0) {
      *result = -1;
      return -1;
   }
   // A file that the user may not write cannot receive the mark at close either.
   if (readOnly) {
      *markClean = FALSE;
   }
   *fd = COWDiskOpenFile(path, writable, "msg.cowdisk.reopenFailed");
   if (*fd < 0) {
      *result = -1;
      return -1;
   }
   // The checker may have rewritten the flags, the free sector and the saved generation, so the
   // header read before it is stale. If this read fails, result becomes 0 and COWDisk_Open answers
   // DISK_PROBE_NOT_MINE, as for a failed first read.
   if (!ReadAll(*fd, raw, COWDISK_HEADER_SIZE, 0)) {
      Msg_Append("msg.cowdisk.rereadhdr.err", "Failed to read %s: error.\n", path);
      *result = 0;
      return -1;
   }
   COWDisk_DecodeHeader(raw, h);
   return 0;
}

/*
 * The files of the chain being opened, child first.  A parent is opened
 * from inside its child's open, so a chain whose names loop back, or one
 * deeper than any real use, would otherwise recurse until the stack ends.
 */
struct COWChainFile {
   // Device and inode together identify a host file whatever path or symbolic link leads to it, so
   // a loop is found even when the names differ.
   dev_t dev;
   ino_t ino;
};
// Entries 0 to gChainDepth are valid while a parent is being tested. The three variables are
// shared by the nested opens, so two chains must not be opened at the same time.
COWChainFile gChain[COWDISK_MAX_CHAIN];
uint32_t gChainDepth;
bool gChainRefused; // a chain check failed somewhere below the open under way

/* FALSE, with a message, when the parent may not be opened below this child. */
bool
COWDiskChainAllows(const char *path, const char *parentPath)
{
   struct stat child, parent;
   if (stat(path, &child) != 0 || stat(parentPath, &parent) != 0) {
      return TRUE; // the open itself reports a missing file
   }
   // Depths 0 to 63 are accepted, which allows 64 redo logs over one disk; the next one is
   // refused. The test must come before the store below, which would otherwise run past the array.
   if (gChainDepth >= COWDISK_MAX_CHAIN) {
      Msg_Append("msg.cowdisk.chainTooDeep",
                 "Failed to open redo log disk \"%s\": it lies over more than %u redo logs.\n",
                 path, (unsigned)COWDISK_MAX_CHAIN);
      gChainRefused = TRUE;
      return FALSE;
   }
   gChain[gChainDepth] = {child.st_dev, child.st_ino};
   // The child itself is included, so a parent that is the same file under another name is caught
   // too. If A names B and B names A, opening A records A at depth 0; opening B records B at depth
   // 1 and then finds A in entry 0.
   for (uint32_t i = 0; i <= gChainDepth; i++) {
      if (gChain[i].dev == parent.st_dev && gChain[i].ino == parent.st_ino) {
         Msg_Append("msg.cowdisk.parentLoop",
                    "Failed to open redo log disk \"%s\": its parent disk \"%s\" is also one "
                    "of its redo logs.\n",
                    path, parentPath);
         gChainRefused = TRUE;
         return FALSE;
      }
   }
   return TRUE;
}

/* Attaches the parent of a child: the given one or the one its header names. */
int
COWDiskAttachParent(Disk *disk, const char *path, const COWDiskHeader *h, Disk *parent, bool check,
                    DiskMode mode)
{
   if (parent != nullptr) {
      // The comparison is by the stored name, not by file: a parent opened through another
      // spelling of its path is refused.
      if (strcmp(h->parentFileName, parent->name) != 0) {
         Msg_Append("msg.cowdisk.parentMismatch", "Child opened from different parent.\n");
         return -1;
      }
   } else {
      if (strcmp(h->parentFileName, path) == 0) {
         Log("Child and parent disks have the same name.\n");
         Msg_Append("msg.cowdisk.parentIsChild",
                    "Failed to open redo log disk \"%s\" since it has the\nsame name as its "
                    "parent disk.  This can occur if a\nredo log disk (generally named "
                    "*.dsk.REDO) is renamed\nto have the same name as its parent disk.\n",
                    path);
         return -1;
      }
      // Depth 0 means that this is the outermost child, so a refusal left from an earlier chain is
      // forgotten.
      if (gChainDepth == 0) {
         gChainRefused = FALSE;
      }
      if (!COWDiskChainAllows(path, h->parentFileName)) {
         return -1;
      }
      // Disk_Open may come back into this function for the parent's own parent. The depth is
      // raised only around that call and lowered before the result is looked at, so that each
      // failure path leaves it balanced.
      gChainDepth++;
      parent = Disk_Open(h->parentFileName, FALSE, FALSE, check, mode);
      gChainDepth--;
      if (parent == nullptr) {
         // Below a refused chain every level would add this line and push the reason out.
         if (!gChainRefused || gChainDepth == 0) {
            Msg_Append("msg.cowdisk.parentFailure", "Failure opening parent disk %s of %s.\n",
                       h->parentFileName, path);
         }
         if (gChainDepth == 0) {
            gChainRefused = FALSE;
         }
         return -1;
      }
   }
   // Set before the two tests below on purpose: when they fail, COWDisk_Open finds the parent here
   // and closes it if it was opened by this function.
   disk->parent = parent;
   // The child recorded the parent's generation when it was created. A different value means that
   // the parent has changed since, and the child's grains would be laid over the wrong contents.
   if (h->parentGeneration != parent->generation) {
      Msg_Append("msg.cowdisk.genfailure", "Disk version mismatch between '%s' and '%s'.\n",
                 h->parentFileName, path);
      return -1;
   }
   if (h->numSectors != parent->numSectors) {
      Msg_Append("msg.cowdisk.parentSize",
                 "Redo log %s has %u sectors but its parent disk %s has %u.\n", path, h->numSectors,
                 h->parentFileName, parent->numSectors);
      return -1;
   }
   // A child has no geometry of its own: in the file its parent's name begins at byte 32, where a
   // root keeps its cylinders.
   disk->geo = parent->geo;
   disk->biosGeo = parent->biosGeo;
   return 0;
}

} // namespace

// Creates the file, writes an empty map, optionally reserves space and returns the disk open for
// writing. Failures give DISK_PROBE_FAILED, not null. The new disk takes over the parent on
// success; on failure the parent stays with the caller.
Disk *
COWDisk_Create(const char *path, bool isRoot, uint32_t cylinders, uint32_t heads, uint32_t sectors,
               Disk *parent, uint32_t reserveKB, const char *driveType)
{
   // Without a parent there is nothing to lie over, so the disk becomes a root whatever was asked.
   isRoot = isRoot || parent == nullptr;
   // The cast makes the product 64 bits wide, so that a size beyond 32 bits reaches the limit test
   // instead of wrapping to a small one. For example, 16383 * 16 * 63 gives 16514064 sectors.
   uint64_t n = isRoot ? (uint64_t)cylinders * heads * sectors : parent->numSectors;
   if (isRoot) {
      uint32_t limit;
      if (!COWDisk_RootSizeOK(n, &limit)) {
         Msg_Post(MSG_ERROR, "msg.cowdisk.createbig",
                  "Could not create disk with %llu sectors. Specified size is too large.\n",
                  (unsigned long long)n);
         Log("COW disk is too large sector=%llu max=%u\n", (unsigned long long)n, limit);
         return DISK_PROBE_FAILED;
      }
   }

   // O_EXCL makes an existing file fail with EEXIST, so it is truncated only after the user has
   // agreed to it below.
   int fd = open(path, O_CREAT | O_EXCL | O_RDWR, 0666);
   if (fd < 0 && errno == EEXIST) {
      int answer = Msg_Question(Msg_YesNoButtons, "msg.cowdisk.fileExists",
                                "%s exists, overwrite it?\n", path);
      if (answer < 0 || strcasecmp(Msg_YesNoButtons[answer].label, "yes") != 0) {
         // The question may have changed errno, and the caller should see why the creation ended.
         errno = EEXIST;
         return DISK_PROBE_FAILED;
      }
      fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0666);
   }
   if (fd < 0) {
      Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s.\n", path,
                 Msg_StrError(errno));
      return DISK_PROBE_FAILED;
   }

   // Everything used after the first goto is declared here, because C++ does not allow a jump to
   // fail past an initialised variable.
   Disk *disk = nullptr;
   COWDiskState *st = nullptr;
   // From here on a failure also deletes the file, since it is new or already emptied. The lock
   // failure below is the exception.
   bool removeFile = TRUE;
   const char *why = nullptr;
   const char *whyKey = nullptr;
   uint8_t raw[COWDISK_HEADER_SIZE];
   COWDiskHeader h;
   uint32_t gen;
   uint64_t reserveEnd;

   if (Hostinfo_IsRemoteFS(path) &&
       Msg_Hint(TRUE, "hint.cowdisk.nfsmounted", MSG_HINT_OKCANCEL, kRemoteHint, path) == 1) {
      Msg_Append("msg.cowdisk.byuser", "Disk open canceled by user request.\n");
      goto fail;
   }

   disk = Disk_Alloc(path, DISK_SECTOR_SIZE);
   st = COWDiskAllocState(COWDisk_NumRootEntries((uint32_t)n, COWDISK_GRAIN), COWDISK_GRAIN);
   if (st == nullptr) {
      Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
      goto fail;
   }
   // The state now owns the descriptor. Setting fd to -1 keeps the failure path from closing it
   // twice.
   st->fd = fd;
   fd = -1;
   disk->priv = st;
   disk->numSectors = (uint32_t)n;
   if (isRoot) {
      disk->geo = {cylinders, heads, sectors};
   } else {
      disk->geo = parent->geo;
      disk->biosGeo = parent->biosGeo;
   }
   gen = COWDisk_NewGeneration();

   st->rootOffset = COWDISK_ROOT_OFFSET;
   // For 16514064 sectors the table has 1008 entries, one per 32 * 512 = 16384 sectors. They take
   // 4032 bytes, or 8 sectors, so the map ends at sector 4 + 8 = 12.
   st->mapEnd = COWDisk_MapEnd(st->rootOffset, st->numRootEntries);
   Log("COWDisk_Create: numRootEntries = %d, numSectors = %d, leaf = %d\n", (int)st->numRootEntries,
       (int)n, (int)(st->grain * COWDISK_LEAF_ENTRIES));
   st->freeSector = st->mapEnd;
   Str_Strcpy(st->driveType, driveType != nullptr ? driveType : "", sizeof st->driveType);

   memset(&h, 0, sizeof h);
   h.magic = COWDISK_MAGIC;
   h.version = COWDISK_VERSION;
   h.flags = isRoot ? COWDISK_FLAG_ROOT | COWDISK_FLAG_CHECKCAP : COWDISK_FLAG_CHECKCAP;
   h.numSectors = (uint32_t)n;
   h.grain = st->grain;
   h.rootOffset = st->rootOffset;
   h.numRootEntries = st->numRootEntries;
   h.freeSector = st->freeSector;
   // Equal generations are the mark of a clean file: COWCheckNeeded asks for a check when they
   // differ.
   h.generation = h.savedGeneration = gen;
   memcpy(h.driveType, st->driveType, sizeof h.driveType);
   if (isRoot) {
      h.cylinders = cylinders;
      h.heads = heads;
      h.sectors = sectors;
   } else {
      // Copies at most 1023 characters. The header was zeroed above, so the last byte remains as
      // terminator even for a longer name.
      strncpy(h.parentFileName, parent->name, COWDISK_PARENT_NAME_LEN - 1);
      h.parentGeneration = parent->generation;
   }
   Log("Creating COW disk with generation %d\n", (int)gen);
   COWDisk_EncodeHeader(&h, raw);
   // The file is first extended to the end of the map, which makes the gap between header and
   // table read as zeros. The root table comes from calloc and is written as zeros too, so the new
   // disk starts with an empty map.
   if (ftruncate(st->fd, (off_t)st->mapEnd * DISK_SECTOR_SIZE) != 0 ||
       !WriteAll(st->fd, raw, sizeof raw, 0) ||
       !WriteAll(st->fd, st->rootTable, (size_t)st->numRootEntries * 4,
                 (uint64_t)st->rootOffset * DISK_SECTOR_SIZE)) {
      whyKey = "msg.cowdisk.initFailed";
      why = "Failed to initialize %s: %s.\n";
      goto fail;
   }
   st->fileBytes = (uint64_t)st->mapEnd * DISK_SECTOR_SIZE;

   // One KB is two sectors. With the map ending at sector 12 and 100 KB requested, the reservation
   // runs to 11 + 200 = 211. Without a request the end is 0, which ReserveSectors accepts as
   // nothing to do.
   reserveEnd = reserveKB == 0 ? 0 : (uint64_t)st->freeSector - 1 + 2 * (uint64_t)reserveKB;
   if (reserveEnd > COWDISK_MAX_FILE_SECTORS) {
      // No system call has failed in this case, so errno is set by hand for the message at fail.
      errno = EFBIG;
   }
   if (reserveEnd > COWDISK_MAX_FILE_SECTORS ||
       !ReserveSectors(st->fd, st->freeSector - 1, reserveEnd)) {
      whyKey = "msg.cowdisk.reserveFailed";
      why = "Failed to reserve blocks on %s: %s.\n";
      goto fail;
   }
   // Just the file length grows. freeSector stays at the end of the map, so the reserved space
   // still counts as free.
   if (reserveEnd * DISK_SECTOR_SIZE > st->fileBytes) {
      st->fileBytes = reserveEnd * DISK_SECTOR_SIZE;
   }

   disk->generation = gen;
   st->flags = h.flags;
   st->genPending = TRUE;
   st->markCleanAtClose = TRUE;
   st->mode = 0;
   st->noSpaceChecks = Config_GetBool(FALSE, "cowdisk.noSpaceSizeChecks");
   COWDiskFillSlots(disk, TRUE);
   disk->parent = parent;
   // A refused lock may mean that somebody else has the file in use, so it is left in place. The
   // parent link is dropped because the parent goes back to the caller.
   if (!DiskLock(path, disk, TRUE, TRUE)) {
      disk->parent = nullptr;
      removeFile = FALSE;
      goto fail;
   }
   COWDiskStartSanity(st, disk->numSectors);
   return disk;

fail:
   // The message comes first, because the close and unlink calls below may overwrite errno.
   if (why != nullptr) {
      Msg_Append(whyKey, why, path, Msg_StrError(errno));
   }
   if (fd >= 0) {
      close(fd);
   }
   if (st != nullptr && st->fd >= 0) {
      close(st->fd);
      st->fd = -1;
   }
   if (removeFile && File_UnlinkFollow(path) != 0) {
      Msg_Append("msg.cowdisk.cleanupFailed", "Failed to cleanup %s: %s.\n", path,
                 Msg_StrError(errno));
   }
   COWDiskFreeAll(disk, st);
   return DISK_PROBE_FAILED;
}

// Opens without a given parent, so a child looks up the one named in its own header.
Disk *
COWDisk_Probe(const char *path, bool writable, bool check, DiskMode mode)
{
   return COWDisk_Open(path, writable, nullptr, check, mode);
}

// Reads and tests the header, runs a check if asked, loads the root table and then attaches the
// parent. DISK_PROBE_NOT_MINE means that the header could not be read or carries another magic
// number; DISK_PROBE_FAILED covers the other failures.
Disk *
COWDisk_Open(const char *path, bool writable, Disk *parent, bool check, DiskMode mode)
{
   uint8_t raw[COWDISK_HEADER_SIZE];
   COWDiskHeader h;
   struct stat sb;
   int result = -1;
   Disk *disk = nullptr;
   COWDiskState *st = nullptr;
   // COWDiskRunCheck may clear this but never sets it, so a read-only open does not mark the file
   // at close.
   bool markClean = writable;
   uint64_t length;
   uint32_t roots;

   int fd = COWDiskOpenFile(path, writable, "msg.cowdisk.openFailed");
   if (fd < 0) {
      return DISK_PROBE_FAILED;
   }
   if (!ReadAll(fd, raw, sizeof raw, 0)) {
      close(fd);
      Msg_Append("msg.cowdisk.readhdr.err", "Failed to read %s: error.\n", path);
      return DISK_PROBE_NOT_MINE;
   }
   COWDisk_DecodeHeader(raw, &h);
   if (h.magic != COWDISK_MAGIC) {
      close(fd);
      Msg_Append("msg.cowdisk.badMagic", "Failed to open %s: Bad magic number.\n", path);
      return DISK_PROBE_NOT_MINE;
   }
   if (h.version != COWDISK_VERSION) {
      Msg_Append("msg.cowdisk.badVersion", "Failed to open %s: Unsupported version (%d).\n", path,
                 (int)h.version);
      goto fail;
   }
   if (!COWDiskLayoutOK(path, &h)) {
      goto fail;
   }
   if (fstat(fd, &sb) != 0) {
      Msg_Append("msg.cowdisk.statFailed", "Failed to stat %s: %s.\n", path, Msg_StrError(errno));
      goto fail;
   }
   length = (uint64_t)sb.st_size;
   // A file of exactly 2147483648 bytes is still accepted, and so is one with a single byte more.
   if (length > (uint64_t)COWDISK_MAX_FILE_SECTORS * DISK_SECTOR_SIZE + 1) {
      Msg_Append("msg.cowdisk.tooLarge",
                 "Failed to open %s: the file is larger than 2 GB (%llu bytes).\n", path,
                 (unsigned long long)length);
      goto fail;
   }
   if (check &&
       COWDiskRunCheck(path, writable, mode, &fd, &h, raw, length, &markClean, &result) < 0) {
      goto fail;
   }
   // Tested again because the check may have replaced the header, and the grain read from it sizes
   // the buffers allocated below.
   if (!COWDiskLayoutOK(path, &h)) {
      goto fail;
   }

   roots = COWDisk_NumRootEntries(h.numSectors, h.grain);
   disk = Disk_Alloc(path, DISK_SECTOR_SIZE);
   st = COWDiskAllocState(roots, h.grain);
   if (st == nullptr) {
      Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
      goto fail;
   }
   disk->priv = st;
   st->fd = fd;
   fd = -1;
   st->flags = h.flags;
   st->rootOffset = h.rootOffset;
   st->mapEnd = COWDisk_MapEnd(st->rootOffset, roots);
   st->mode = mode;
   st->markCleanAtClose = markClean;
   memcpy(st->nodeName, h.nodeName, sizeof st->nodeName);
   memcpy(st->description, h.description, sizeof st->description);
   disk->numSectors = h.numSectors;

   // A file that ends inside its own map would get blocks placed over the map.
   if (length < (uint64_t)st->mapEnd * DISK_SECTOR_SIZE) {
      Msg_Append("msg.cowdisk.shortMap",
                 "Failed to open %s: the file ends before the end of its block map (%llu bytes, "
                 "%llu needed).\n",
                 path, (unsigned long long)length,
                 (unsigned long long)st->mapEnd * DISK_SECTOR_SIZE);
      goto fail;
   }
   // This is only reported. The free sector is taken from the file length below, so a file with an
   // outdated header still opens.
   if (length < (uint64_t)h.freeSector * DISK_SECTOR_SIZE) {
      Msg_Append("msg.cowdisk.sizeMismatch",
                 "Size in header does not match file size (%d != %d).\n",
                 (int)((uint64_t)h.freeSector * DISK_SECTOR_SIZE), (int)length);
   }
   // A remainder of 0 or 1 byte passes without a word; from 2 to 511 the user is warned, and the
   // open goes on.
   if (length % DISK_SECTOR_SIZE > 1) {
      Msg_Post(MSG_WARNING, "msg.cowdisk.badFileLen", "Bad file size (%d) in %s.\n", (int)length,
               path);
   }
   // Rounds down, so a partial sector at the end is not counted: a length of 6145 bytes gives
   // sector 12.
   st->freeSector = (uint32_t)(length / DISK_SECTOR_SIZE);
   st->fileBytes = length;

   // The table was allocated for the computed count. A header that disagrees is refused, as the
   // size of its table would be in doubt.
   if (roots != h.numRootEntries) {
      Msg_Append("msg.cowdisk.rootEntriesMismatch", "Number root entries mismatch (%d != %d).\n",
                 (int)roots, (int)h.numRootEntries);
      goto fail;
   }
   if (!ReadAll(st->fd, st->rootTable, (size_t)roots * 4,
                (uint64_t)st->rootOffset * DISK_SECTOR_SIZE)) {
      Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s.\n", path,
                 Msg_StrError(errno));
      goto fail;
   }
   // A header without a drive type is taken as "ide"; DumpHeader shows the same default.
   Str_Strcpy(st->driveType, h.driveType[0] != '\0' ? h.driveType : "ide", sizeof st->driveType);

   if (h.flags & COWDISK_FLAG_ROOT) {
      if ((uint64_t)h.cylinders * h.heads * h.sectors != h.numSectors) {
         Msg_Append("msg.cowdisk.geometryMismatch",
                    "Number sectors does not match geometry (%d != %d/%d/%d).\n", (int)h.numSectors,
                    (int)h.cylinders, (int)h.heads, (int)h.sectors);
         goto fail;
      }
      disk->geo = {h.cylinders, h.heads, h.sectors};
      Log("DISK: ROOT COWDisk   %s (%d/%d/%d)\n", path, (int)h.cylinders, (int)h.heads,
          (int)h.sectors);
   } else {
      Log("DISK:      COWDisk   %s\n", path);
      // Remembers who supplied the parent. After a failed attach, one opened from the header's
      // name is closed here, whereas one passed in still belongs to the caller.
      Disk *given = parent;
      if (COWDiskAttachParent(disk, path, &h, parent, check, mode) < 0) {
         if (disk->parent != nullptr && disk->parent != given) {
            disk->parent->close(disk->parent);
         }
         disk->parent = nullptr;
         goto fail;
      }
   }

   disk->generation = h.generation;
   COWDiskFillSlots(disk, writable);
   st->genPending = writable;
   st->noSpaceChecks = Config_GetBool(FALSE, "cowdisk.noSpaceSizeChecks");
   COWDiskStartSanity(st, disk->numSectors);
   return disk;

fail:
   if (fd >= 0) {
      close(fd);
   }
   COWDiskFreeAll(disk, st);
   return result == 0 ? DISK_PROBE_NOT_MINE : DISK_PROBE_FAILED;
}

// Compares the saved generation and free sector in the file with the current ones and rewrites
// them when they differ. It is the counterpart of COWCheckNeeded, which reads the same words at
// the next open. Failures are logged and do not stop the close.
void
COWDiskMarkClean(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   Log("Marking disk %s as clean, curGen: %u\n", disk->name, disk->generation);
   uint8_t saved[4], free[4];
   if (!ReadAll(st->fd, saved, 4, COWHDR_SAVEDGEN) ||
       !ReadAll(st->fd, free, 4, COWHDR_FREESECTOR)) {
      Warning("Failed to mark the disk as clean.\n");
      return;
   }
   uint32_t savedGen, freeSector;
   memcpy(&savedGen, saved, 4);
   memcpy(&freeSector, free, 4);
   // Both words already agree, so neither the sync nor the header writes are needed.
   if (savedGen == disk->generation && freeSector == st->freeSector) {
      Log("The virtual disk %s is clean at close.\n", disk->name);
      return;
   }
   // The order matters. If the words reached the host disk before the grains, a crash in between
   // would leave a file that looks clean but lacks data.
   COWDiskSync(disk);
   memcpy(saved, &disk->generation, 4);
   memcpy(free, &st->freeSector, 4);
   if (!WriteAll(st->fd, saved, 4, COWHDR_SAVEDGEN) ||
       !WriteAll(st->fd, free, 4, COWHDR_FREESECTOR)) {
      Warning("Failed to mark the disk as clean.\n");
   }
}

// Releases the disk and, through the parent's own close slot, the whole chain below it. The
// pointer must not be used afterwards.
void
COWDisk_Close(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   // A nonpersistent disk is closed without touching its header. The mark comes before DiskUnlock,
   // while the lock is still held.
   if (st->markCleanAtClose && st->mode != DISK_MODE_NONPERSISTENT) {
      COWDiskMarkClean(disk);
   }
   DiskUnlock(disk);
   if (disk->parent != nullptr) {
      disk->parent->close(disk->parent);
      disk->parent = nullptr;
   }
   COWDiskFreeAll(disk, st);
}

// Removes the file and frees the disk whether or not the removal works; the result tells just
// whether the file is gone. The parent is closed but its file is kept.
bool
COWDisk_Delete(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   bool ok = TRUE;
   if (disk->parent != nullptr) {
      disk->parent->close(disk->parent);
      disk->parent = nullptr;
   }
   COWDiskFreeMap(st);
   close(st->fd);
   // Keeps COWDiskFreeAll from closing the same number again, which might by then belong to
   // another file.
   st->fd = -1;
   if (File_UnlinkFollow(disk->name) != 0) {
      Msg_Append("msg.cowdisk.unlinkFailed", "Failed to remove %s for the file system.\n",
                 disk->name);
      ok = FALSE;
   }
   // The lock files would otherwise outlive the file and name this live process.
   DiskUnlock(disk);
   COWDiskFreeAll(disk, st);
   return ok;
}

// A null source gives an empty string, so the fields filled through this helper can be printed
// without a test.
static char *
COWDiskStrdup(const char *s)
{
   char *copy = strdup(s != nullptr ? s : "");
   if (copy == nullptr) {
      NOT_IMPLEMENTED_TAG(COWDISK_TAG);
   }
   return copy;
}

// The strings are copies, so the record stays usable after the disk is closed.
void
COWDisk_GetInfo(Disk *disk, DiskInfo *info)
{
   COWDiskState *st = COWState(disk);
   info->name = COWDiskStrdup(disk->name);
   info->numSectors = disk->numSectors;
   info->geo = disk->geo;
   info->generation = disk->generation;
   info->isCdrom = disk->isCdrom;
   info->isRoot = disk->parent == nullptr;
   // Asks the host about the file's permissions at this moment; it does not tell how this disk was
   // opened.
   info->readOnly = access(disk->name, W_OK) != 0;
   info->kind = DISK_KIND_COW;
   // Null for a root, unlike the other text fields, which are at least empty strings.
   info->u.cow.parentName = disk->parent != nullptr ? COWDiskStrdup(disk->parent->name) : nullptr;
   // Counts what lies behind the map, second-level blocks as well as grains. With the map ending
   // at 12 and the next free sector at 80 this gives 68.
   info->u.cow.usedSectors = st->freeSector - st->mapEnd;
   info->u.cow.consumedSectors = info->u.cow.usedSectors;
   info->u.cow.nodeName = COWDiskStrdup(st->nodeName);
   info->u.cow.description = COWDiskStrdup(st->description);
   info->driveType = COWDiskStrdup(st->driveType);
}

// Gives null for other kinds of disk and for a child. The pointer leads into the disk's own state
// and becomes invalid when the disk is closed.
const char *
COWDisk_GetDriveType(Disk *disk)
{
   if (disk->kind != DISK_KIND_COW || disk->parent != nullptr) {
      return nullptr;
   }
   return COWState(disk)->driveType;
}
