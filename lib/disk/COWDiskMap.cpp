/*
 * COWDiskMap.cpp --
 *
 *    The block map of a copy-on-write disk and the transfers through it.
 *    The whole map is kept in memory (the 1st-level table and every
 *    2nd-level block once touched); runs are resolved a grain at a time and
 *    grains that lie next to each other in the file are moved in one
 *    transfer.  New grains are built once and written in one go, without a
 *    parent read when the write covers the whole grain.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "lib/disk/COWDiskInt.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const uint64_t kMaxFileBytes = (uint64_t)COWDISK_MAX_FILE_SECTORS * DISK_SECTOR_SIZE;

/* Stops the program after a map entry that points where no block can be. */
[[noreturn]] void
COWDiskCorrupt(Disk *disk, int line, uint32_t idx, uint32_t entry)
{
   COWDiskState *st = COWState(disk);
   Log("%s:%d pos=%d 0x%x >= 0x%x \n", COWDISK_TAG, line, idx, entry, st->freeSector);
   char *logName = Hostinfo_GetLogFileName(TRUE);
   char *cwd = Hostinfo_Cwd();
   Msg_Post(MSG_ERROR, "msg.cowdisk.corrupt.disk",
            "The virtual disk \"%s\" is inconsistent.\nThe virtual machine cannot continue.\n\n"
            "Please read the detailed information available at\n "
            "http://www.ostrel.example/support/diskcheck.html"
            "\nto fix these errors.\nPlease file an incident about this problem under the "
            "Virtual Disk\ncategory at http://www.ostrel.example/support/incident.html"
            "\nand attach the log file (%s) and the core file from the\n"
            "current directory (%s).\n\nThank you for your help.\n",
            disk->name, logName ? logName : "", cwd ? cwd : "");
   free(logName);
   free(cwd);
   BUG_TAG(COWDISK_TAG, line);
}

void
COWDiskGrow(Disk *disk, uint32_t n)
{
   COWDiskState *st = COWState(disk);
   uint32_t old = st->freeSector;
   st->freeSector += n;
   COWSanity_Extend(st->sanity, old, n);
}

/*
 * Makes the file at least freeSector sectors long, so that new map
 * entries never point past its end, not even after a crash.
 */
void
COWDiskExtendFile(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   uint64_t want = (uint64_t)st->freeSector * DISK_SECTOR_SIZE;
   while (want > st->fileBytes) {
      bool failed = ftruncate(st->fd, (off_t)want) != 0;
      if (!failed) {
         st->fileBytes = want;
         break;
      }
      COWDiskRetryAbort(disk, errno, "write", TRUE);
   }
}

void
COWDiskWriteRoot(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   COWDiskPwrite(disk, st->rootTable, (size_t)st->numRootEntries * 4,
                 (uint64_t)st->rootOffset * DISK_SECTOR_SIZE);
}

/* Brings root entry r's block into the sanity shadow when it is not the one there. */
inline void
COWDiskSanityTouch(COWDiskState *st, uint32_t r, const uint32_t *leaf)
{
   if (st->sanity != nullptr && st->curRoot != r) {
      COWSanity_CheckBlock(st->sanity, st->rootTable[r], COWSANITY_LEAF_BLOCK);
      COWSanity_LoadLeaf(st->sanity, r, st->rootTable[r], leaf);
      st->curRoot = r;
   }
}

/*
 * The 2nd-level block of root entry r (which is not 0), read on first use.
 * An entry that points into the header, the 1st-level table or past the
 * end of the file is corruption.
 */
uint32_t *
COWDiskLoadLeaf(Disk *disk, uint32_t r)
{
   COWDiskState *st = COWState(disk);
   uint32_t e = st->rootTable[r];
   if (e < st->mapEnd || (uint64_t)e + COWDISK_LEAF_SECTORS > st->freeSector) {
      COWDiskCorrupt(disk, __LINE__, r, e);
   }
   uint32_t *leaf = st->leaves[r];
   if (leaf == nullptr) {
      leaf = (uint32_t *)malloc(COWDISK_LEAF_ENTRIES * 4);
      if (leaf == nullptr) {
         NOT_IMPLEMENTED_TAG(COWDISK_TAG);
      }
      COWDiskPread(disk, leaf, COWDISK_LEAF_ENTRIES * 4, (uint64_t)e * DISK_SECTOR_SIZE);
      st->leaves[r] = leaf;
   }
   COWDiskSanityTouch(st, r, leaf);
   return leaf;
}

/* The file sector of grain g, 0 when unmapped; every entry is checked. */
inline uint32_t
COWDiskGrainSector(Disk *disk, uint32_t g)
{
   COWDiskState *st = COWState(disk);
   uint32_t r = g / COWDISK_LEAF_ENTRIES;
   if (r >= st->numRootEntries || st->rootTable[r] == 0) {
      return 0;
   }
   uint32_t *leaf = st->leaves[r];
   if (leaf == nullptr || st->sanity != nullptr) {
      leaf = COWDiskLoadLeaf(disk, r);
   }
   uint32_t l = g % COWDISK_LEAF_ENTRIES;
   uint32_t e = leaf[l];
   if (e != 0 &&
       (e < st->rootTable[r] + COWDISK_LEAF_SECTORS || (uint64_t)e + st->grain > st->freeSector)) {
      COWDiskCorrupt(disk, __LINE__, l, e);
   }
   return e;
}

inline void
COWDiskSanityLookup(COWDiskState *st, uint32_t sector, uint32_t grainSector)
{
   if (st->sanity != nullptr) {
      COWSanity_CheckBlock(st->sanity, grainSector, COWSANITY_GRAIN);
      COWSanity_CheckLookup(st->sanity, sector, grainSector + sector % st->grain);
   }
}

/*
 * Sets up the 2nd-level block of root entry r when there is none yet:
 * the entry takes freeSector, the file grows by one block and the
 * 1st-level table is written.  Returns the block in memory.
 */
uint32_t *
COWDiskAllocLeaf(Disk *disk, uint32_t r)
{
   COWDiskState *st = COWState(disk);
   if (st->rootTable[r] != 0) {
      return COWDiskLoadLeaf(disk, r);
   }
   uint32_t *leaf = (uint32_t *)calloc(COWDISK_LEAF_ENTRIES, 4);
   if (leaf == nullptr) {
      NOT_IMPLEMENTED_TAG(COWDISK_TAG);
   }
   COWSanity_CheckRoot(st->sanity, st->rootTable, -1);
   st->rootTable[r] = st->freeSector;
   COWDiskGrow(disk, COWDISK_LEAF_SECTORS);
   COWSanity_CheckRoot(st->sanity, st->rootTable, (int32_t)r);
   COWDiskExtendFile(disk);
   COWDiskWriteRoot(disk);
   free(st->leaves[r]);
   st->leaves[r] = leaf;
   COWDiskSanityTouch(st, r, leaf);
   return leaf;
}

/* Fills buf with the grain's original contents: the parent's or zeros. */
DiskStatus
COWDiskFillGrain(Disk *disk, uint32_t g, uint8_t *buf)
{
   COWDiskState *st = COWState(disk);
   size_t bytes = (size_t)st->grain * DISK_SECTOR_SIZE;
   if (disk->parent == nullptr) {
      memset(buf, 0, bytes);
      return DISKSTATUS_SUCCESS;
   }
   uint64_t first = (uint64_t)g * st->grain;
   uint32_t n = st->grain;
   if (first + n > disk->numSectors) { // a last grain that the disk only partly covers
      memset(buf, 0, bytes);
      n = (uint32_t)(disk->numSectors - first);
   }
   return disk->parent->read(disk->parent, (uint32_t)first, n, buf);
}

/*
 * Writes sectors [pos, end) of which the first is unmapped: allocates a run
 * of unmapped grains that share one 2nd-level block, builds the partly
 * written grains at its edges, and writes the block and all the data in
 * one go.  Returns the number of sectors written, or 0 with *status set
 * when a parent read failed (nothing is allocated then).
 */
uint32_t
COWDiskWriteNew(Disk *disk, uint32_t pos, uint32_t end, const uint8_t *data, DiskStatus *status)
{
   COWDiskState *st = COWState(disk);
   const uint32_t grain = st->grain;
   const size_t grainBytes = (size_t)grain * DISK_SECTOR_SIZE;
   const bool root = disk->parent == nullptr;
   uint32_t g0 = pos / grain;
   uint32_t r = g0 / COWDISK_LEAF_ENTRIES;
   uint32_t leafEnd = (r + 1) * COWDISK_LEAF_ENTRIES;
   uint32_t lastGrain = (end - 1) / grain;

   /* The run: consecutive unmapped grains of one block that get data. */
   uint32_t gEnd = g0 + 1;
   while (gEnd <= lastGrain && gEnd < leafEnd && COWDiskGrainSector(disk, gEnd) == 0) {
      if (root) {
         uint32_t s0 = gEnd * grain;
         uint32_t s1 = s0 + grain < end ? s0 + grain : end;
         if (DiskBlockIsZero(s1 - s0, data + (size_t)(s0 - pos) * DISK_SECTOR_SIZE)) {
            break;
         }
      }
      gEnd++;
   }
   uint32_t nGrains = gEnd - g0;
   uint32_t runEnd = gEnd * grain < end ? gEnd * grain : end;

   /* Edges that the write covers only partly are built in the grain buffer. */
   uint8_t *head = nullptr;
   uint8_t *tail = nullptr;
   uint32_t headOff = pos % grain;
   bool headPartial = headOff != 0 || (nGrains == 1 && runEnd % grain != 0);
   bool tailPartial = nGrains > 1 && runEnd % grain != 0;
   if (headPartial) {
      head = st->grainBuf;
      *status = COWDiskFillGrain(disk, g0, head);
      if (*status != DISKSTATUS_SUCCESS) {
         return 0;
      }
      uint32_t n = (nGrains == 1 ? runEnd : (g0 + 1) * grain) - pos;
      memcpy(head + (size_t)headOff * DISK_SECTOR_SIZE, data, (size_t)n * DISK_SECTOR_SIZE);
   }
   if (tailPartial) {
      tail = st->grainBuf + grainBytes;
      uint32_t gl = gEnd - 1;
      *status = COWDiskFillGrain(disk, gl, tail);
      if (*status != DISKSTATUS_SUCCESS) {
         return 0;
      }
      memcpy(tail, data + (size_t)(gl * grain - pos) * DISK_SECTOR_SIZE,
             (size_t)(runEnd - gl * grain) * DISK_SECTOR_SIZE);
   }

   /* The file would reach 2^31 bytes: ask, as for any failed write. */
   uint64_t need =
      (uint64_t)nGrains * grain + (st->rootTable[r] == 0 ? (uint32_t)COWDISK_LEAF_SECTORS : 0u);
   while ((uint64_t)st->freeSector + need > COWDISK_MAX_FILE_SECTORS) {
      COWDiskRetryAbort(disk, EFBIG, "write", TRUE);
   }

   uint32_t *leaf = COWDiskAllocLeaf(disk, r);
   uint32_t firstSector = st->freeSector;
   for (uint32_t g = g0; g < gEnd; g++) {
      uint32_t l = g % COWDISK_LEAF_ENTRIES;
      COWSanity_CheckLeaf(st->sanity, leaf, -1);
      leaf[l] = st->freeSector;
      COWDiskGrow(disk, grain);
      COWSanity_CheckLeaf(st->sanity, leaf, (int32_t)l);
   }
   COWDiskExtendFile(disk);
   COWDiskPwrite(disk, leaf, COWDISK_LEAF_ENTRIES * 4,
                 (uint64_t)st->rootTable[r] * DISK_SECTOR_SIZE);

   /* Head grain, whole grains straight from the caller, tail grain. */
   struct iovec iov[3];
   int n = 0;
   const uint8_t *mid = data;
   uint32_t midSectors = runEnd - pos;
   if (head != nullptr) {
      iov[n].iov_base = head;
      iov[n++].iov_len = grainBytes;
      uint32_t covered = nGrains == 1 ? runEnd - pos : (g0 + 1) * grain - pos;
      mid += (size_t)covered * DISK_SECTOR_SIZE;
      midSectors -= covered;
   }
   if (tail != nullptr) {
      midSectors -= runEnd % grain;
   }
   if (midSectors != 0) {
      iov[n].iov_base = (void *)mid;
      iov[n++].iov_len = (size_t)midSectors * DISK_SECTOR_SIZE;
   }
   if (tail != nullptr) {
      iov[n].iov_base = tail;
      iov[n++].iov_len = grainBytes;
   }
   uint64_t off = (uint64_t)firstSector * DISK_SECTOR_SIZE;
   size_t total = (size_t)nGrains * grainBytes;
   for (;;) {
      ssize_t done = pwritev(st->fd, iov, n, (off_t)off);
      if (done == (ssize_t)total) {
         break;
      }
      int err = done < 0 ? errno : ENOSPC;
      if (done < 0 && err == EINTR) {
         continue;
      }
      Log("DISK: write error (%s)\n", Msg_StrError(err));
      COWDiskRetryAbort(disk, err, "write", TRUE);
   }
   if (st->sanity != nullptr) {
      for (uint32_t g = g0; g < gEnd; g++) {
         uint32_t s = g == g0 ? pos : g * grain;
         COWDiskSanityLookup(st, s, leaf[g % COWDISK_LEAF_ENTRIES]);
      }
   }
   COWDiskCheckSpaceAndSize(disk);
   *status = DISKSTATUS_SUCCESS;
   return runEnd - pos;
}

/*
 * Length of the run of mapped sectors from pos (mapped at fs) that lie
 * next to each other in the file, at most end - pos.
 */
uint32_t
COWDiskMappedRun(Disk *disk, uint32_t pos, uint32_t end, uint32_t fs)
{
   COWDiskState *st = COWState(disk);
   uint32_t n = st->grain - pos % st->grain;
   while (pos + n < end) {
      uint32_t next = COWDiskGrainSector(disk, (pos + n) / st->grain);
      if (next == 0 || next != fs + n) {
         break;
      }
      COWDiskSanityLookup(st, pos + n, next);
      n += st->grain;
   }
   return n < end - pos ? n : end - pos;
}

bool
COWDiskRangeOK(Disk *disk, uint32_t first, uint32_t count, const char *op)
{
   if ((uint64_t)first + count <= disk->numSectors) {
      return TRUE;
   }
   Log("COWDisk: %s of sectors %u+%u beyond the end (%u) of %s\n", op, first, count,
       disk->numSectors, disk->name);
   return FALSE;
}

} // namespace

bool
COWDiskRetryAbort(Disk *disk, int err, const char *op, bool failed)
{
   static const MsgButtonList buttons[] = {
      {"msg.retry", "Retry"}, {"msg.abort", "Abort"}, {nullptr, nullptr}};
   if (!failed) {
      return FALSE;
   }
   int answer;
   if (strcmp(op, "write") == 0) {
      answer = Msg_Question(buttons, "msg.cowdisk.retryabort",
                            "Operation on file %s failed (%s: %s).\n\n"
                            "The host filesystem may be full.  If so, you may be able\n"
                            "to continue this Ostrel session by deleting some files,\n"
                            "then pressing Retry.  Otherwise, pressing Abort will terminate\n"
                            "this session.\n",
                            disk->name, op, Msg_StrError(err));
   } else {
      answer =
         Msg_Question(buttons, "msg.cowdisk.retryabort", "Operation on file %s failed (%s: %s).\n",
                      disk->name, op, Msg_StrError(err));
   }
   if (answer == 0) {
      return TRUE;
   }
   Msg_Post(MSG_WARNING, "msg.cowdisk.corrupted", "File %s may be corrupted.\n", disk->name);
   Panic_SetPostMessage(FALSE);
   Panic("Exiting because of failed disk operation.\n");
}

void
COWDiskPread(Disk *disk, void *buf, size_t len, uint64_t offset)
{
   COWDiskState *st = COWState(disk);
   for (;;) {
      if (offset + len > kMaxFileBytes) {
         COWDiskRetryAbort(disk, EFBIG, "seek", TRUE);
         continue;
      }
      size_t done = 0;
      int err = 0;
      while (done < len) {
         ssize_t n = pread(st->fd, (uint8_t *)buf + done, len - done, (off_t)(offset + done));
         if (n > 0) {
            done += (size_t)n;
         } else if (n < 0 && errno == EINTR) {
            continue;
         } else {
            err = n < 0 ? errno : EIO;
            break;
         }
      }
      if (done == len) {
         return;
      }
      Log("DISK read error (%s)\n", Msg_StrError(err));
      COWDiskRetryAbort(disk, err, "read", TRUE);
   }
}

void
COWDiskPwrite(Disk *disk, const void *buf, size_t len, uint64_t offset)
{
   COWDiskState *st = COWState(disk);
   for (;;) {
      if (offset + len > kMaxFileBytes) {
         COWDiskRetryAbort(disk, EFBIG, "seek", TRUE);
         continue;
      }
      size_t done = 0;
      int err = 0;
      while (done < len) {
         ssize_t n =
            pwrite(st->fd, (const uint8_t *)buf + done, len - done, (off_t)(offset + done));
         if (n > 0) {
            done += (size_t)n;
         } else if (n < 0 && errno == EINTR) {
            continue;
         } else {
            err = n < 0 ? errno : ENOSPC;
            break;
         }
      }
      if (done == len) {
         if (offset + len > st->fileBytes) {
            st->fileBytes = offset + len;
         }
         return;
      }
      Log("DISK: write error (%s)\n", Msg_StrError(err));
      COWDiskRetryAbort(disk, err, "write", TRUE);
   }
}

uint32_t
COWDiskMapSector(Disk *disk, uint32_t sector, uint32_t *run)
{
   COWDiskState *st = COWState(disk);
   *run = 0;
   uint32_t fs = COWDiskGrainSector(disk, sector / st->grain);
   if (fs == 0) {
      return 0;
   }
   COWDiskSanityLookup(st, sector, fs);
   *run = st->grain - sector % st->grain;
   return fs + sector % st->grain;
}

const uint32_t *
COWDiskLeaf(Disk *disk, uint32_t rootIdx)
{
   COWDiskState *st = COWState(disk);
   if (rootIdx >= st->numRootEntries || st->rootTable[rootIdx] == 0) {
      return nullptr;
   }
   return COWDiskLoadLeaf(disk, rootIdx);
}

bool
COWDisk_IsAllocated(Disk *disk, uint32_t sector)
{
   uint32_t run;
   return COWDiskMapSector(disk, sector, &run) != 0;
}

DiskStatus
COWDisk_Read(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   COWDiskState *st = COWState(disk);
   if (!COWDiskRangeOK(disk, first, count, "read")) {
      return DISKSTATUS_READ_ERROR;
   }
   uint8_t *p = (uint8_t *)buf;
   uint32_t pos = first;
   uint32_t end = first + count;
   while (pos < end) {
      uint32_t fs = COWDiskGrainSector(disk, pos / st->grain);
      uint32_t n;
      if (fs == 0) {
         n = st->grain - pos % st->grain;
         while (pos + n < end && COWDiskGrainSector(disk, (pos + n) / st->grain) == 0) {
            n += st->grain;
         }
         n = n < end - pos ? n : end - pos;
         if (disk->parent != nullptr) {
            DiskStatus s = disk->parent->read(disk->parent, pos, n, p);
            if (s != DISKSTATUS_SUCCESS) {
               return s;
            }
         } else {
            memset(p, 0, (size_t)n * DISK_SECTOR_SIZE);
         }
      } else {
         COWDiskSanityLookup(st, pos, fs);
         n = COWDiskMappedRun(disk, pos, end, fs);
         COWDiskPread(disk, p, (size_t)n * DISK_SECTOR_SIZE,
                      (uint64_t)(fs + pos % st->grain) * DISK_SECTOR_SIZE);
      }
      pos += n;
      p += (size_t)n * DISK_SECTOR_SIZE;
   }
   return DISKSTATUS_SUCCESS;
}

DiskStatus
COWDisk_Write(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   COWDiskState *st = COWState(disk);
   if (!COWDiskRangeOK(disk, first, count, "write")) {
      return DISKSTATUS_WRITE_ERROR;
   }
   if (st->genPending) {
      COWDiskUpdateGeneration(disk);
   }
   const uint8_t *p = (const uint8_t *)buf;
   uint32_t pos = first;
   uint32_t end = first + count;
   while (pos < end) {
      uint32_t fs = COWDiskGrainSector(disk, pos / st->grain);
      uint32_t n;
      if (fs != 0) {
         COWDiskSanityLookup(st, pos, fs);
         n = COWDiskMappedRun(disk, pos, end, fs);
         COWDiskPwrite(disk, p, (size_t)n * DISK_SECTOR_SIZE,
                       (uint64_t)(fs + pos % st->grain) * DISK_SECTOR_SIZE);
      } else if (disk->parent == nullptr && DiskBlockIsZero(1, p)) {
         n = 1; // zeros on an unmapped sector of a root read back as zeros anyway
      } else {
         DiskStatus status;
         n = COWDiskWriteNew(disk, pos, end, p, &status);
         if (n == 0) {
            return status;
         }
      }
      pos += n;
      p += (size_t)n * DISK_SECTOR_SIZE;
   }
   return DISKSTATUS_SUCCESS;
}

void
COWDiskUpdateGeneration(Disk *disk)
{
   COWDiskState *st = COWState(disk);
   uint32_t gen = COWDisk_NewGeneration();
   Log("Updating generation for %s from %u to %u\n", disk->name, disk->generation, gen);
   uint8_t word[4];
   bool ok = pread(st->fd, word, 4, COWHDR_GENERATION) == 4;
   if (ok) {
      uint32_t fileGen;
      memcpy(&fileGen, word, 4);
      if (fileGen != disk->generation) {
         Warning("Generation mismatch %d!=%d\n", (int)fileGen, (int)disk->generation);
      }
      memcpy(word, &gen, 4);
      ok = pwrite(st->fd, word, 4, COWHDR_GENERATION) == 4;
   }
   if (!ok) {
      Warning("Failure to update generation \n");
   } else {
      disk->generation = gen;
   }
   st->genPending = FALSE;
}

void
COWDiskFreeMap(COWDiskState *st)
{
   if (st->leaves != nullptr) {
      for (uint32_t r = 0; r < st->numRootEntries; r++) {
         free(st->leaves[r]);
      }
   }
   free(st->leaves);
   free(st->rootTable);
   free(st->grainBuf);
   st->leaves = nullptr;
   st->rootTable = nullptr;
   st->grainBuf = nullptr;
}
