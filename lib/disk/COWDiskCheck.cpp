/*
 * COWDiskCheck.cpp --
 *
 *    Entry points of the copy-on-write disk checker: the admission test,
 *    the open-time decision, the run over one file (its context, the
 *    header dump and analysis) and the final marking of a consistent file.
 *
 *    The checker never makes a file worse: it writes only after the whole
 *    map was analysed, only entries that point where no block can be, and
 *    marks the header consistent only when no error remains.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "lib/disk/COWDiskCheckInt.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// FILEIO_ERROR means that the reason is in errno; the other results have texts of their own.
// Callers pass errno along at once, before another call can change it.
const char *
ErrText(FileIOResult r, int err)
{
   return r == FILEIO_ERROR ? Msg_StrError(err) : FileIO_MsgError(r);
}

inline uint32_t
Get32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Stores the low byte first whatever the host's byte order. 0x44574F43 becomes 43 4F 57 44, which
// reads "COWD" in the file.
inline void
Put32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
   p[2] = (uint8_t)(v >> 16);
   p[3] = (uint8_t)(v >> 24);
}

// Also TRUE when the path does not exist. access judges by the real user, not by the effective
// one.
bool
UserCannotWrite(const char *path)
{
   return access(path, W_OK) != 0;
}

// Keeps the header twice, as raw bytes and decoded. The decoded one is examined and changed, the
// raw one is the base from which WriteHeader rebuilds the file's bytes.
bool
ReadHeader(COWCheckContext *ctx)
{
   if (FileIO_Seek(ctx->fd, 0, 0) != 0) {
      Msg_Append("msg.cowdisk.error.hdrSeekBegin", "Unable to seek to the begining: %s.\n\n",
                 Msg_StrError(errno));
      return FALSE;
   }
   FileIOResult r = FileIO_Read(ctx->fd, ctx->rawHdr, COWDISK_HEADER_SIZE, nullptr);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.cowdisk.error.hdrRead", "Unable to read %u bytes: %s.\n\n",
                 (unsigned)COWDISK_HEADER_SIZE, ErrText(r, errno));
      return FALSE;
   }
   COWDisk_DecodeHeader(ctx->rawHdr, &ctx->hdr);
   return TRUE;
}

/*
 * Writes back the header as it was read with the words the check changes,
 * so that bytes the decoder does not keep stay as they were.
 */
bool
WriteHeader(COWCheckContext *ctx)
{
   uint8_t raw[COWDISK_HEADER_SIZE];
   memcpy(raw, ctx->rawHdr, sizeof raw);
   // These four words are the only ones carried over. A change to another field of ctx->hdr would
   // not reach the file.
   Put32(raw + COWHDR_FLAGS, ctx->hdr.flags);
   Put32(raw + COWHDR_FREESECTOR, ctx->hdr.freeSector);
   Put32(raw + COWHDR_GENERATION, ctx->hdr.generation);
   Put32(raw + COWHDR_SAVEDGEN, ctx->hdr.savedGeneration);
   if (FileIO_Seek(ctx->fd, 0, 0) != 0) {
      Msg_Append("msg.cowdisk.error.hdrSeekBegin", "Unable to seek to the begining: %s.\n\n",
                 Msg_StrError(errno));
      return FALSE;
   }
   FileIOResult r = FileIO_Write(ctx->fd, raw, sizeof raw, nullptr);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.cowdisk.error.hdrWrite", "Unable to write %u bytes: %s of disk header.\n\n",
                 (unsigned)sizeof raw, ErrText(r, errno));
      return FALSE;
   }
   // Done only after the write succeeded, so that rawHdr goes on matching what the file is known
   // to hold.
   memcpy(ctx->rawHdr, raw, sizeof raw);
   return TRUE;
}

// Releases just what the context holds and clears each mark, so it serves every failing step of
// CheckOpen and may be called twice. The lock is released with the same reading flag that it was
// taken with.
void
CheckClose(COWCheckContext *ctx)
{
   free(ctx->rootTable);
   ctx->rootTable = nullptr;
   if (ctx->locked) {
      DiskUnlockFile(ctx->path, ctx->path, TRUE, ctx->lockForReading);
      ctx->locked = FALSE;
   }
   if (ctx->open) {
      FileIO_Close(ctx->fd);
      FileIO_Invalidate(&ctx->fd);
      ctx->open = FALSE;
   }
}

// Opens, identifies and locks the file. On -1 everything is released again, so the caller must not
// call CheckClose. The context keeps the path pointer without copying it, so the string has to
// outlive the context.
int
CheckOpen(COWCheckContext *ctx, const char *path, bool fix)
{
   // Clearing comes first, because CheckClose relies on null and FALSE for whatever was not
   // reached.
   memset(ctx, 0, sizeof *ctx);
   FileIO_Invalidate(&ctx->fd);
   ctx->path = path;
   ctx->fix = fix;
   int access = fix ? FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE : FILEIO_OPEN_ACCESS_READ;
   FileIOResult r = FileIO_Open(&ctx->fd, path, access, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      if (fix) {
         Msg_Append("msg.cowdisk.write.open.err",
                    "Unable to open the virtual disk \"%s\"\nfor writing: %s.\n", path,
                    ErrText(r, errno));
      } else {
         Msg_Append("msg.cowdisk.read.open.err",
                    "Unable to open the virtual disk \"%s\"\nfor reading: %s.\n", path,
                    ErrText(r, errno));
      }
      return -1;
   }
   ctx->open = TRUE;
   if (!ReadHeader(ctx)) {
      Msg_Append("msg.cowdisk.error.headerNoLock",
                 "Unable to read header of the virtual disk. \"%s\" doesn't appear to be a "
                 "virtual disk.\n",
                 path);
      CheckClose(ctx);
      return -1;
   }
   // Tested before the lock is taken, so that a file of some other kind is turned away without
   // being locked.
   if (ctx->hdr.magic != COWDISK_MAGIC) {
      Msg_Append("msg.cowdisk.error.magic",
                 "Wrong magic number %u in \"%s\"  This does not appear to be a virtual disk.\n",
                 ctx->hdr.magic, path);
      CheckClose(ctx);
      return -1;
   }
   // 0 means that the lock was refused. Only 2 is recorded as a lock to give back; with another
   // value the check goes on and CheckClose unlocks nothing.
   int lock = DiskLockFile(path, path, !fix);
   if (lock == 0) {
      CheckClose(ctx);
      return -1;
   }
   ctx->locked = lock == 2;
   ctx->lockForReading = !fix;
   // Another process may have changed the file before the lock was taken.
   if (!ReadHeader(ctx)) {
      Msg_Append("msg.cowdisk.continue.header",
                 "Unable to read header of the locked virtual disk\n\"%s\".\n", path);
      CheckClose(ctx);
      return -1;
   }
   return 0;
}

// Runs before the analysis, so the log shows the fields even when CheckHeader then rejects them.
void
DumpHeader(const COWCheckContext *ctx)
{
   const COWDiskHeader *h = &ctx->hdr;
   char magic[5];
   for (int i = 0; i < 4; i++) {
      // Takes the low byte first, the order in the file. Bytes that are not printable become dots;
      // one of 0x80 or more fails the range test whether char is signed or not.
      char c = (char)(h->magic >> (8 * i));
      magic[i] = c >= 0x20 && c < 0x7F ? c : '.';
   }
   magic[4] = '\0';
   Log("\nHeader dump\n-----------\n\n");
   Log("Magic Number: %u (\"%s\")\n", h->magic, magic);
   Log("Header Version: %u\n", h->version);
   Log("Flags: 0x%08X ( %s%s%s)\n", h->flags, (h->flags & COWDISK_FLAG_ROOT) ? "Root " : "",
       (h->flags & COWDISK_FLAG_CHECKCAP) ? "Check capable " : "",
       (h->flags & COWDISK_FLAG_INCONSIST) ? "Inconsistent " : "");
   // A megabyte is 2048 sectors of 512 bytes, so 16514064 sectors are logged as 8063 MB.
   Log("Number of sectors on the virtual disk: %u (%u MB)\n", h->numSectors, h->numSectors / 2048);
   Log("Size of 3rd-level blocks: %u sectors\n", h->grain);
   Log("Offset to the 1st-level block: %u sectors\n", h->rootOffset);
   Log("Number of entries in the 1st-level block: %u\n", h->numRootEntries);
   Log("Useless offset of the next sector to allocate: %u sectors\n", h->freeSector);
   // The geometry and the parent's name share the same place in the file, so just the one that the
   // root flag selects has a meaning.
   if (h->flags & COWDISK_FLAG_ROOT) {
      Log("Geometry: %u Cylinders, %u Heads, %u Sectors\n", h->cylinders, h->heads, h->sectors);
   } else {
      Log("Parent node file name: %s\n", h->parentFileName);
      Log("Parent node last modification timestamp: %u\n", h->parentGeneration);
   }
   Log("Last modification timestamp: %u\n", h->generation);
   Log("Saved modification timestamp: %u\n", h->savedGeneration);
   Log("Node file name: \"%s\"\n", h->nodeName);
   Log("Node description: \"%s\"\n", h->description);
   Log("Drive Type: %s\n", h->driveType[0] != '\0' ? h->driveType : "ide");
   Log("\n");
}

/* The number of header errors. */
uint32_t
CheckHeader(const COWCheckContext *ctx)
{
   const COWDiskHeader *h = &ctx->hdr;
   uint32_t errors = 0;
   Log("Header analysis\n---------------\n\n");
   if (h->version != COWDISK_VERSION) {
      Log("Invalid header version %d\n", (int)h->version);
      errors++;
   }
   // The three known flags add up to 7, so a larger value has an unknown bit set.
   if (h->flags > (COWDISK_FLAG_ROOT | COWDISK_FLAG_CHECKCAP | COWDISK_FLAG_INCONSIST)) {
      Log("Invalid flags %d\n", (int)h->flags);
      errors++;
   }
   if (h->flags & COWDISK_FLAG_ROOT) {
      // Heads and sectors beyond these bounds are logged but not counted, so they do not stop the
      // check by themselves.
      if (h->heads > 255) {
         Log("Number of heads too large: %d\n", (int)h->heads);
      }
      if (h->sectors > 63) {
         Log("Number of sectors too large: %d\n", (int)h->sectors);
      }
      // Worked out in 64 bits, since a damaged geometry could otherwise wrap round to the expected
      // number.
      if ((uint64_t)h->cylinders * h->heads * h->sectors != h->numSectors) {
         Log("The number of sectors on the virtual disk does not match the geometry "
             "numSectors: %d cylinders: %d heads: %d sectors: %d\n",
             (int)h->numSectors, (int)h->cylinders, (int)h->heads, (int)h->sectors);
         errors++;
      }
   }
   if (h->grain != COWDISK_GRAIN) {
      Log("Non-default size of 3rd-level blocks: %d\n", (int)h->grain);
      errors++;
   }
   if (h->rootOffset != COWDISK_ROOT_OFFSET) {
      Log("Non-default offset to the 1st-level block: %d\n", (int)h->rootOffset);
      errors++;
   }
   // A grain of 0 has no table size; it is already an error above.
   if (h->grain == 0 || h->numRootEntries != COWDisk_NumRootEntries(h->numSectors, h->grain)) {
      Log("Invalid number of root entries: %d\n", (int)h->numRootEntries);
      errors++;
   }
   // Logged but not counted. The equation holds for a new file, such as 4 + 8 = 12 for 1008
   // entries, but closing a disk stores its current free sector here, which grows as blocks are
   // added.
   if ((uint64_t)h->freeSector !=
       (uint64_t)h->rootOffset + ((uint64_t)h->numRootEntries * 4 + 511) / 512) {
      Log("Invalid offset of next sector to allocate: %d\n", (int)h->freeSector);
   }
   if (h->freeSector != 0) {
      if (h->nodeName[0] != '\0') {
         Log("Non-default node file name in header\n");
      }
      if (h->description[0] != '\0') {
         Log("Non-default node description in header\n");
      }
   } else if (strcasecmp(h->nodeName, "nothing") == 0 &&
              strcasecmp(h->description, "nothing") == 0) {
      Log("File name and node description set by config wizard\n");
   } else {
      Log("Invalid freeSector, non-default node file name and\nnode description in header\n");
   }
   return errors;
}

/* Marks a file without errors check-capable, consistent and clean. */
int
MarkConsistent(COWCheckContext *ctx)
{
   COWDiskHeader *h = &ctx->hdr;
   // A root flagged inconsistent has flags 1 + 4 = 5 and leaves with 3: root and check-capable.
   // Together with the two words set below, this makes COWCheckNeeded pass the file next time.
   h->flags = (h->flags | COWDISK_FLAG_CHECKCAP) & ~(uint32_t)COWDISK_FLAG_INCONSIST;
   /*
    * The generation is kept: a dirty file was written after it was last
    * clean, so redo logs made over it before then no longer match it.
    */
   h->savedGeneration = h->generation;
   // The file is clean now: its header must say how long it is.
   h->freeSector = ctx->fileSectors;
   if (!WriteHeader(ctx)) {
      return -1;
   }
   Log("Virtual disk %s is consistent.\n", ctx->path);
   return 0;
}

// Goes from the header to the map and stops at the first stage that fails, because the map can be
// located only through a sound header. The clean mark comes last, after COWCheckBlockMap has
// returned 0.
int
CheckRun(COWCheckContext *ctx)
{
   DumpHeader(ctx);
   if (CheckHeader(ctx) != 0) {
      // The name is an allocated string that is freed after use; when it is null the message shows
      // an empty name.
      char *logName = Hostinfo_GetLogFileName(TRUE);
      Msg_Append("msg.cowdisk.invalid.hdr",
                 "The virtual disk \"%s\" has a corrupt Ostrel header.\nPlease file an incident "
                 "about this problem under the\nVirtual Disk category at "
                 "http://www.ostrel.example/support/incident.html\nand attach the log file "
                 "(%s).\n\nThank you for your help.\n",
                 ctx->path, logName != nullptr ? logName : "");
      free(logName);
      return -1;
   }
   if (ctx->hdr.numRootEntries > COWCHECK_MAX_ROOT_ENTRIES) {
      // The back map keeps 16-bit indices: a repair could clear the wrong entry.
      Log("The 1st-level block has %u entries; the checker handles at most %u\n",
          ctx->hdr.numRootEntries, (unsigned)COWCHECK_MAX_ROOT_ENTRIES);
      Msg_Append("msg.cowdisk.check.tooLarge",
                 "The virtual disk \"%s\" is too large to be checked (%u 1st-level entries, at "
                 "most %u).\n",
                 ctx->path, ctx->hdr.numRootEntries, (unsigned)COWCHECK_MAX_ROOT_ENTRIES);
      return -1;
   }
   if (COWCheckBlockMap(ctx) != 0) {
      return -1;
   }
   // Without permission to fix, the result is reported and the header stays untouched, so the file
   // will be checked again at a later open.
   return ctx->fix ? MarkConsistent(ctx) : 0;
}

} // namespace

// Reads at a sector number: sector 4 is byte 2048. The two keys let each caller tell its own seek
// and read failures apart. The shared file position moves, so a later access has to seek again.
bool
COWCheckReadAt(COWCheckContext *ctx, uint64_t sector, void *buf, uint32_t bytes,
               const char *seekKey, const char *readKey)
{
   int64_t pos = (int64_t)(sector * DISK_SECTOR_SIZE);
   // The position reached is compared with the one wanted, which catches a seek that fails as well
   // as one that ends elsewhere.
   if (FileIO_Seek(ctx->fd, pos, 0) != pos) {
      Msg_Append(seekKey, "Unable to seek to position %ld: %s.\n\n", (long)pos,
                 Msg_StrError(errno));
      return FALSE;
   }
   FileIOResult r = FileIO_Read(ctx->fd, buf, bytes, nullptr);
   if (r != FILEIO_SUCCESS) {
      Msg_Append(readKey, "Unable to read %u bytes: %s.\n\n", bytes, ErrText(r, errno));
      return FALSE;
   }
   return TRUE;
}

// The writing twin of COWCheckReadAt. The context must have been opened with fix set, as the
// descriptor is otherwise read-only.
bool
COWCheckWriteAt(COWCheckContext *ctx, uint64_t sector, const void *buf, uint32_t bytes,
                const char *seekKey, const char *writeKey)
{
   int64_t pos = (int64_t)(sector * DISK_SECTOR_SIZE);
   if (FileIO_Seek(ctx->fd, pos, 0) != pos) {
      Msg_Append(seekKey, "Unable to seek to position %ld: %s.\n\n", (long)pos,
                 Msg_StrError(errno));
      return FALSE;
   }
   FileIOResult r = FileIO_Write(ctx->fd, buf, bytes, nullptr);
   if (r != FILEIO_SUCCESS) {
      Msg_Append(writeKey, "Unable to write %u bytes: %s.\n\n", bytes, ErrText(r, errno));
      return FALSE;
   }
   return TRUE;
}

// Decides from the header and the file length alone, without reading the map. The order of the
// tests matters: the generations are compared only in a file flagged check-capable.
bool
COWCheckNeeded(const COWDiskHeader *hdr, const char *path, uint32_t fileSectors)
{
   if (!(hdr->flags & COWDISK_FLAG_CHECKCAP)) {
      Log("Virtual disk %s is not checkcapable\n", path);
      return TRUE;
   }
   if (hdr->flags & COWDISK_FLAG_INCONSIST) {
      Log("Virtual disk %s is inconsistent\n", path);
      return TRUE;
   }
   // A file that was closed properly carries the same value in both fields; a difference means
   // that the clean mark was not written after the last change.
   if (hdr->generation != hdr->savedGeneration) {
      Log("Virtual disk %s is checkcapable but dirty\n", path);
      return TRUE;
   }
   /*
    * Only a file shorter than its header says is suspect: a redo log made
    * with a reservation is longer than its header's freeSector until it is
    * first closed, and nothing is missing from it.
    */
   if (hdr->freeSector > 10 && hdr->freeSector > fileSectors) {
      Log("Virtual disk %s is checkcapable but dirty (possibly truncated)\n", path);
      Msg_Post(MSG_ERROR, "msg.cowdisk.dirtytrun",
               "The disk '%s' is smaller (%d sectors) than expected (%d sectors).\nThe file may "
               "possibly be truncated.\n",
               path, (int)fileSectors, (int)hdr->freeSector);
      return TRUE;
   }
   Log("Virtual disk %s is checkcapable and consistent\n", path);
   return FALSE;
}

// Chooses the question by the state of the header and by whether repairs are possible. Returns -1
// only when the user cancels on an inconsistent disk that cannot be fixed now. *check is cleared
// when the check is to be skipped and otherwise left alone, so the caller must preset it to TRUE.
int
COWDiskAskCheck(const COWDiskHeader *hdr, const char *path, DiskMode mode, bool *check,
                bool *readOnly)
{
   *readOnly = UserCannotWrite(path);
   const bool nonpersistent = mode == DISK_MODE_NONPERSISTENT;
   int answer;
   if (hdr->flags & COWDISK_FLAG_INCONSIST) {
      if (nonpersistent || *readOnly) {
         if (nonpersistent) {
            answer = Msg_Hint(TRUE, "hint.cowdisk.inconsistent.nonpersistent", MSG_HINT_OKCANCEL,
                              "The virtual disk \"%s\" is inconsistent and nonpersistent. "
                              "Continued use may result in a Ostrel panic if inconsistent "
                              "portions of the disk are accessed.  The errors cannot be fixed at "
                              "this time because the disk is nonpersistent.\n\n%sPress OK to "
                              "continue, Cancel to quit.\n",
                              path, COWCHECK_HELP_OPEN);
         } else {
            answer = Msg_Hint(TRUE, "hint.cowdisk.inconsistent.read-only", MSG_HINT_OKCANCEL,
                              "The virtual disk \"%s\" is inconsistent and read-only. Continued "
                              "use may result in a Ostrel panic if inconsistent portions of the "
                              "disk are accessed.  The errors cannot be fixed at this time "
                              "because the disk is not writable.\n\n%sPress OK to continue, "
                              "Cancel to quit.\n",
                              path, COWCHECK_HELP_OPEN);
         }
         // Cancel is 1 and here gives up the open. The other answers continue without a check, as
         // nothing found could be repaired.
         if (answer == 1) {
            return -1;
         }
         *check = FALSE;
         return 0;
      }
      answer = Msg_Hint(TRUE, "hint.cowdisk.inconsistent.other", MSG_HINT_OKCANCEL,
                        "The virtual disk \"%s\" is inconsistent. Continued use may cause loss "
                        "of data or cause the disk to become unusable.\n\nPress OK to fix the "
                        "errors, Cancel to continue.\n",
                        path);
      // In this question Cancel means going on without repair, so the open does not fail.
      // COWDiskRunCheck then withholds the clean mark.
      if (answer != 0) {
         *check = FALSE;
      }
      return 0;
   }
   if (!nonpersistent && !*readOnly) {
      return 0; // checked without asking
   }
   // What remains is a file not flagged inconsistent that is nonpersistent or not writable. It can
   // be analysed but not repaired, so the user decides whether that is worth the time.
   if (!(hdr->flags & COWDISK_FLAG_CHECKCAP)) {
      if (nonpersistent) {
         answer = Msg_Hint(TRUE, "hint.cowdisk.noCleanFlag.nonpersistent", MSG_HINT_OKCANCEL,
                           "The virtual disk \"%s\" is nonpersistent. This disk was created "
                           "with an older version of Ostrel and needs to be checked for errors.  "
                           "It can be analyzed for errors but cannot be fixed if errors are "
                           "found because the disk is nonpersistent.\n\nPress OK to analyze the "
                           "disk, Cancel to continue.\n",
                           path);
      } else {
         answer = Msg_Hint(TRUE, "hint.cowdisk.noCleanFlag.readOnly", MSG_HINT_OKCANCEL,
                           "The virtual disk \"%s\" is read-only. This disk was created with an "
                           "older version of Ostrel and needs to be checked for errors.  It can "
                           "be analyzed for errors but cannot be fixed if errors are found "
                           "because the disk is not writable.\n\nPress OK to analyze the disk,  "
                           "Cancel to continue.\n",
                           path);
      }
   } else if (nonpersistent) {
      answer = Msg_Hint(TRUE, "hint.cowdisk.dirty.nonpersistent", MSG_HINT_OKCANCEL,
                        "The virtual disk \"%s\" is nonpersistent. A virtual machine using this "
                        "disk was not properly shutdown. The virtual disk should be analyzed for "
                        "errors.  However, if errors are found, they cannot be fixed because the "
                        "disk is nonpersistent.\n\nPress OK to analyze the disk, Cancel to "
                        "continue.\n",
                        path);
   } else {
      answer = Msg_Hint(TRUE, "hint.cowdisk.dirty.read-only", MSG_HINT_OKCANCEL,
                        "The virtual disk \"%s\" is read-only. A virtual machine using this disk "
                        "was not properly shutdown. The virtual disk should be analyzed for "
                        "errors.  However, if errors are found, they cannot be fixed because the "
                        "disk is not writable.\n\nPress OK to analyze the disk, Cancel to "
                        "continue.\n",
                        path);
   }
   // Declining skips the analysis and still lets the disk open, unlike the inconsistent case
   // above.
   if (answer != 0) {
      *check = FALSE;
   }
   return 0;
}

// Checks one file from open to close, repairing it only if the mode and the file's permissions
// allow it. 0 means that no check was needed or that it succeeded. COWDiskRunCheck passes FALSE
// for onlyIfNeeded, having made the admission test already.
int
COWDisk_Check(const char *path, bool readOnly, DiskMode mode, bool onlyIfNeeded)
{
   (void)readOnly; // the checker decides itself whether it may write
   bool fix = mode != DISK_MODE_NONPERSISTENT && !UserCannotWrite(path);
   COWCheckContext ctx;
   if (CheckOpen(&ctx, path, fix) != 0) {
      return -1;
   }
   if (onlyIfNeeded) {
      // Seeking to the end yields the length. The moved position does no harm, because
      // COWCheckReadAt, COWCheckWriteAt and WriteHeader each seek before they transfer.
      int64_t length = FileIO_Seek(ctx.fd, 0, 2);
      if (length < 0) {
         Msg_Append("msg.cowdisk.statFailed", "Failed to get size of %s: %s.\n", path,
                    Msg_StrError(errno));
         CheckClose(&ctx);
         return 0;
      }
      // Uses the header read again under the lock, so a mark written by another process just
      // before is taken into account.
      if (!COWCheckNeeded(&ctx.hdr, path, (uint32_t)(length / DISK_SECTOR_SIZE))) {
         CheckClose(&ctx);
         Log("\n");
         return 0;
      }
   }
   int result = CheckRun(&ctx);
   // The lock and the descriptor are released before the result is examined, so success and
   // failure share one path.
   CheckClose(&ctx);
   if (result != 0) {
      return -1;
   }
   Log("\n");
   return 0;
}
