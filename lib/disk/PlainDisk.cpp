/*
 * PlainDisk.cpp --
 *
 *    The plain disk kind: reading its descriptor, opening and locking the
 *    extent files, the access check, sector transfers through the extents,
 *    and the close, delete and information slots.
 */
#include "lib/disk/PlainDiskInt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Presents a text descriptor and the files it names as one flat disk of sectors. PlainDisk_Open
// parses the descriptor into a PlainDiskState, checks the extent layout, opens and perhaps locks
// the files, checks the layout again and fills the disk's function slots. Reads and writes meet in
// PlainDiskTransfer, which approves the whole request before it moves data extent by extent. The
// state hangs from disk->priv, and close and delete release the locks before freeing it, because
// the locks are found by the file names stored there.
enum { LINE_SIZE = 1000, MAX_SKIPPED_LINES = 1000 };

// The order matters: Msg_Question's answer is compared with ANSWER_IGNORE_ALL, the position of
// "Ignore all" counted from zero. The null pair ends the list.
const MsgButtonList kWarnButtons[] = {
   {"msg.plaindisk.button.continue", "Continue"},
   {"msg.plaindisk.button.ignoreAll", "Ignore all"},
   {nullptr, nullptr},
};
enum { ANSWER_IGNORE_ALL = 1 };

bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

/* Parses a non-negative decimal number that fits 32 bits; *pp moves past it. */
bool
ParseU32(const char **pp, uint32_t *out)
{
   const char *p = *pp;
   while (IsBlank(*p)) {
      p++;
   }
   if (*p < '0' || *p > '9') {
      return FALSE;
   }
   uint64_t v = 0;
   while (*p >= '0' && *p <= '9') {
      v = v * 10 + (uint64_t)(*p - '0');
      // Tested after each digit, so v is at most 2^32 - 1 before the next multiplication and the
      // 64-bit sum cannot wrap. 4294967295 passes, while 4294967296 fails at its last digit.
      if (v > UINT32_MAX) {
         return FALSE;
      }
      p++;
   }
   *out = (uint32_t)v;
   *pp = p;
   return TRUE;
}

/* "KEYWORD <blanks> <number>": 1 matched, 0 another line, -1 malformed. */
int
ParseKeyword(const char *line, const char *keyword, uint32_t *value)
{
   size_t n = strlen(keyword);
   // The blank after the keyword is required, so "HEADSX 16" gives 0 and is tried as another kind
   // of line, whereas "HEADS x" gives -1.
   if (strncmp(line, keyword, n) != 0 || !IsBlank(line[n])) {
      return 0;
   }
   const char *p = line + n;
   if (!ParseU32(&p, value)) {
      return -1;
   }
   while (IsBlank(*p)) {
      p++;
   }
   return *p == '\0' ? 1 : -1;
}

// The parsed form of one extent line. name is a view into the caller's line buffer and holds only
// until the next line is read, so PlainDiskParse copies it.
struct ExtentLine {
   bool readWrite;
   std::string_view name;
   uint32_t start;
   uint32_t count; // 0: from the file's length
};

/* An extent line: access word, file name (maybe quoted), start, optional count. */
bool
ParseExtentLine(const char *line, ExtentLine *out)
{
   const char *p = line;
   const char *w = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   std::string_view word(w, (size_t)(p - w));
   if (word == "ACCESS") {
      out->readWrite = TRUE;
   } else if (word == "RDONLY") {
      out->readWrite = FALSE;
   } else {
      return FALSE;
   }
   while (IsBlank(*p)) {
      p++;
   }
   const char *name;
   if (*p == '"') {
      name = ++p;
      while (*p != '\0' && *p != '"') {
         p++;
      }
      if (*p != '"') {
         return FALSE;
      }
   } else {
      name = p;
      while (*p != '\0' && !IsBlank(*p)) {
         p++;
      }
   }
   out->name = std::string_view(name, (size_t)(p - name));
   // A line that ends right after an unquoted name has no start sector. Refusing it here also
   // keeps the p++ below from stepping past the terminating null.
   if (out->name.empty() || *p == '\0') {
      return FALSE;
   }
   p++; // the character that ends the name
   if (!ParseU32(&p, &out->start)) {
      return FALSE;
   }
   out->count = 0;
   const char *q = p;
   // A failed parse leaves count at 0 and p just after the start sector, so text such as "0 abc"
   // is still caught by the end-of-line test below. A written count of 0 means the same as no
   // count.
   if (ParseU32(&q, &out->count)) {
      p = q;
   }
   while (IsBlank(*p)) {
      p++;
   }
   return *p == '\0';
}

bool
HasControlChars(std::string_view s)
{
   for (char c : s) {
      // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
      // signed and being taken for control characters. A tab inside a quoted name is refused.
      if ((unsigned char)c < 0x20 || c == 0x7F) {
         return TRUE;
      }
   }
   return FALSE;
}

// PARSE_NOT_MINE says the text does not have this format, and PlainDisk_Open turns it into
// DISK_PROBE_NOT_MINE. PARSE_FAILED says the format was recognized but the content cannot be used.
// Both leave a message pending.
enum ParseResult { PARSE_OK, PARSE_NOT_MINE, PARSE_FAILED };

// Descriptor values that do not belong in PlainDiskState. A geometry field still 0 after parsing
// counts as not specified, so an explicit "HEADS 0" is refused like a missing line.
struct Descriptor {
   uint32_t cylinders = 0, heads = 0, sectors = 0;
   bool haveDriveType = FALSE;
};

ParseResult
PlainDiskParse(const char *path, FILE *f, Descriptor *d, PlainDiskState *st)
{
   char line[LINE_SIZE];
   int skipped = 0;
   // Doubles as the format verdict: set by the first line that is neither empty nor a comment, and
   // cleared again before each break caused by a malformed line. An empty file and a bad line
   // therefore both end as PARSE_NOT_MINE.
   bool anyItem = FALSE;
   for (;;) {
      int r = Util_ReadLine(f, line, sizeof line);
      if (r <= 0) {
         break; // end of file, or a line too long, which ends the reading
      }
      if (line[0] == '\0' || line[0] == '#') {
         // The count runs over the whole file, not over consecutive lines: the 1001st empty or
         // comment line ends the parse as a wrong format.
         if (++skipped > MAX_SKIPPED_LINES) {
            anyItem = FALSE;
            break;
         }
         continue;
      }
      anyItem = TRUE;
      int k;
      // The chain stops at the first keyword that matches or is malformed, leaving 1 or -1 in k.
      // If all three give 0, the line goes on to the DRIVETYPE and extent tests.
      if ((k = ParseKeyword(line, "CYLINDERS", &d->cylinders)) != 0 ||
          (k = ParseKeyword(line, "HEADS", &d->heads)) != 0 ||
          (k = ParseKeyword(line, "SECTORS", &d->sectors)) != 0) {
         if (k < 0) {
            anyItem = FALSE;
            break;
         }
         continue;
      }
      if (strncmp(line, "DRIVETYPE", 9) == 0 && IsBlank(line[9])) {
         char word[LINE_SIZE];
         // The width 999 leaves room for the terminating null in word, which has LINE_SIZE bytes.
         // A DRIVETYPE line with only blanks after the keyword yields no word and is malformed.
         if (sscanf(line + 9, "%999s", word) != 1) {
            anyItem = FALSE;
            break;
         }
         /* The drive type holds 7 characters; a longer word is cut there. */
         size_t n = strnlen(word, sizeof st->driveType - 1);
         memcpy(st->driveType, word, n);
         st->driveType[n] = '\0';
         d->haveDriveType = TRUE;
         continue;
      }
      ExtentLine ext;
      if (!ParseExtentLine(line, &ext)) {
         anyItem = FALSE;
         break;
      }
      if (st->numExtents >= DISK_MAX_PLAIN_EXTENTS) {
         Msg_Append("msg.plaindisk.tooManyExtents",
                    "Failed to open %s: Too many extents.\n"
                    "A plain disk has a maximum of %d extents.\n",
                    path, DISK_MAX_PLAIN_EXTENTS);
         return PARSE_FAILED;
      }
      if (HasControlChars(ext.name)) {
         Msg_Append("msg.plaindisk.badName", "Failed to open %s: Invalid extent file name.\n",
                    path);
         return PARSE_FAILED;
      }
      PlainDiskExtent *e = &st->extents[st->numExtents];
      // The name must be copied because it points into line, which the next read overwrites. The
      // copy belongs to the extent and is freed by PlainDiskFreeState.
      e->fileName = strndup(ext.name.data(), ext.name.size());
      if (e->fileName == nullptr) {
         Warning("PlainDisk_Open: strdup failed\n");
         NOT_IMPLEMENTED_TAG(PLAINDISK_TAG);
      }
      // Counted as soon as the name is allocated, since cleanup walks only the first numExtents
      // entries.
      st->numExtents++;
      e->start = ext.start;
      e->count = ext.count;
      e->readWrite = ext.readWrite;
   }
   if (!anyItem) {
      Msg_Append("msg.plaindisk.wrongtype", "Failed to open %s: Invalid format.\n", path);
      return PARSE_NOT_MINE;
   }
   if (!d->haveDriveType) {
      Msg_Append("msg.plaindisk.noDriveType", "Failed to find DRIVETYPE key in %s.\n", path);
      return PARSE_FAILED;
   }
   return PARSE_OK;
}

/* Extents must not overlap nor run past sector 2^32 - 1. */
bool
PlainDiskCheckLayout(const char *path, const PlainDiskState *st)
{
   for (int i = 0; i < st->numExtents; i++) {
      const PlainDiskExtent *a = &st->extents[i];
      // Must come before the overlap test, whose sums are 32-bit: a has just been checked and each
      // b in an earlier round, so neither sum can wrap.
      if ((uint64_t)a->start + a->count > UINT32_MAX) {
         Msg_Append("msg.plaindisk.extentRange",
                    "Failed to open %s: Extent %d runs past the largest sector.\n", path, i);
         return FALSE;
      }
      for (int j = 0; j < i; j++) {
         const PlainDiskExtent *b = &st->extents[j];
         // Ranges are half-open, so neighbours may touch. With b at 0 for 100 sectors and a at 100
         // for 50, the test 100 < 0 + 100 fails and there is no overlap.
         if (a->count != 0 && b->count != 0 && a->start < b->start + b->count &&
             b->start < a->start + a->count) {
            Msg_Append("msg.plaindisk.extentOverlap",
                       "Failed to open %s: Extents %d and %d overlap.\n", path, j, i);
            return FALSE;
         }
      }
   }
   return TRUE;
}

/* Opens, measures and locks extent i; FALSE with a pending message. */
bool
PlainDiskOpenExtent(const char *path, PlainDiskState *st, int i, bool check, bool *skipped)
{
   PlainDiskExtent *e = &st->extents[i];
   *skipped = FALSE;
   int access = FILEIO_OPEN_ACCESS_READ | (e->readWrite ? FILEIO_OPEN_ACCESS_WRITE : 0);
   if (FileIO_IsStream(e->fileName)) {
      Msg_Append("msg.plaindisk.streamExtent",
                 "The extent %s is a FIFO or a socket, which cannot hold disk data.\n",
                 e->fileName);
      return FALSE;
   }
   FileIOResult r = FileIO_Open(&e->fd, e->fileName, access, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      // Without check, a file that cannot be opened does not fail the disk. The extent keeps
      // opened FALSE, and requests that reach it are refused by PlainDiskCheckRequest.
      if (!check) {
         *skipped = TRUE;
         return TRUE;
      }
      // errno is meaningful only for FILEIO_ERROR; the other results have their own texts.
      const char *why = r == FILEIO_ERROR ? Msg_StrError(errno) : FileIO_MsgError(r);
      if (e->readWrite) {
         Msg_Append("msg.plaindisk.openFailedWrite", "Can't open %s for writing: %s.\n",
                    e->fileName, why);
      } else {
         Msg_Append("msg.plaindisk.openFailedRead", "Can't open %s for reading: %s.\n", e->fileName,
                    why);
      }
      return FALSE;
   }
   // Set before the remaining checks, so that a failure in one of them still gets the descriptor
   // closed by PlainDiskFreeState.
   e->opened = TRUE;
   // Seeking to the end gives the length. The second seek confirms that the file can be positioned
   // one sector in.
   int64_t length = FileIO_Seek(e->fd, 0, 2);
   if (length < DISK_SECTOR_SIZE || FileIO_Seek(e->fd, DISK_SECTOR_SIZE, 0) != DISK_SECTOR_SIZE) {
      Msg_Append("msg.plaindisk.shortextent", "Extent '%s' has less than one sector.\n",
                 e->fileName);
      return FALSE;
   }
   uint64_t fileSectors = (uint64_t)length / DISK_SECTOR_SIZE;
   // The count is rounded down to whole sectors, so a trailing partial sector is not part of the
   // disk. The cap keeps it within 32 bits, and the second layout check then tests it together
   // with the start.
   if (e->count == 0) {
      e->count = fileSectors > UINT32_MAX ? UINT32_MAX : (uint32_t)fileSectors;
   } else if (!e->readWrite && e->count > fileSectors) {
      /* A read-only extent cannot grow: its sectors must all be in the file. */
      Msg_Append("msg.plaindisk.extentPastFile",
                 "Extent '%s' holds %u sector(s) but its file only %u.\n", e->fileName, e->count,
                 (uint32_t)(fileSectors > UINT32_MAX ? UINT32_MAX : fileSectors));
      return FALSE;
   }
   if (check) {
      int lr = DiskLockFile(path, e->fileName, !e->readWrite);
      if (lr == 0) {
         return FALSE;
      }
      // Only the result 2 means that a lock is held and must be released later; other nonzero
      // results let the open go on without one.
      e->locked = lr == 2;
      Log("DISK: %s extent %d (%s) %s, numSecs = %d\n", e->readWrite ? "Read/write" : "Read only",
          i, e->fileName, e->locked ? "locked" : "not locked", (int)e->count);
   }
   return TRUE;
}

void
PlainDiskReleaseLocks(const char *diskName, PlainDiskState *st)
{
   for (int i = 0; i < st->numExtents; i++) {
      PlainDiskExtent *e = &st->extents[i];
      if (e->locked) {
         DiskUnlockFile(diskName, e->fileName, TRUE, !e->readWrite);
         e->locked = FALSE;
      }
   }
}

/* The extent that holds sector p, or null. */
PlainDiskExtent *
PlainDiskFind(PlainDiskState *st, uint32_t p)
{
   for (int i = 0; i < st->numExtents; i++) {
      PlainDiskExtent *e = &st->extents[i];
      if (e->fileName != nullptr && e->start <= p && (uint64_t)p < (uint64_t)e->start + e->count) {
         return e;
      }
   }
   return nullptr;
}

uint64_t
ExtentEnd(const PlainDiskExtent *e)
{
   return (uint64_t)e->start + e->count;
}

/*
 * Checks that the whole request lies on the disk, in opened extents, and
 * for a write in writable ones, before any sector moves: a refused request
 * transfers nothing.
 */
DiskStatus
PlainDiskCheckRequest(Disk *disk, PlainDiskState *st, uint32_t first, uint32_t count, bool isWrite)
{
   const char *key = isWrite ? "msg.plaindisk.writeFailed" : "msg.plaindisk.readFailed";
   const char *fmt = isWrite ? "Failed to write block %d of disk %s: %s.\n"
                             : "Failed to read block %d of disk %s: %s.\n";
   DiskStatus failure = isWrite ? DISKSTATUS_WRITE_ERROR : DISKSTATUS_READ_ERROR;
   uint64_t end = (uint64_t)first + count;
   if (end > disk->numSectors) {
      Msg_Append(key, fmt, (int)first, disk->name, "beyond the end of the disk");
      return failure;
   }
   // Walks by extent, not by sector. With extents 0-99 and 100-149, a request for 20 sectors from
   // 90 looks up 90, then 100, and stops at 150, past its end of 110. A count of 0 skips the loop
   // and succeeds.
   for (uint64_t p = first; p < end;) {
      PlainDiskExtent *e = PlainDiskFind(st, (uint32_t)p);
      if (e == nullptr || !e->opened) {
         Msg_Append(key, fmt, (int)p, disk->name,
                    e == nullptr ? "outside of every extent" : "extent not open");
         return failure;
      }
      if (isWrite && !e->readWrite) {
         Msg_Append("msg.plaindisk.writeProtected", "Failed to write block %d of disk %s: %s.\n",
                    (int)p, disk->name, "read only extent");
         return DISKSTATUS_WRITE_PROTECTED;
      }
      p = ExtentEnd(e);
   }
   return DISKSTATUS_SUCCESS;
}

DiskStatus
PlainDiskTransfer(Disk *disk, uint32_t first, uint32_t count, void *buf, bool isWrite)
{
   PlainDiskState *st = (PlainDiskState *)disk->priv;
   DiskStatus status = PlainDiskCheckRequest(disk, st, first, count, isWrite);
   if (status != DISKSTATUS_SUCCESS) {
      return status;
   }
   uint64_t end = (uint64_t)first + count;
   uint8_t *p8 = (uint8_t *)buf;
   for (uint64_t p = first; p < end;) {
      // Cannot be null here, because PlainDiskCheckRequest has found an open extent for the whole
      // range.
      PlainDiskExtent *e = PlainDiskFind(st, (uint32_t)p);
      // Positions count from the start of the extent's file, not of the disk: sector 110 in an
      // extent that starts at 100 lies 10 sectors into the file.
      int64_t pos = (int64_t)((p - e->start) * DISK_SECTOR_SIZE);
      if (FileIO_Seek(e->fd, pos, 0) != pos) {
         Msg_Append("msg.plaindisk.seekFailed", "Failed to seek to block %d of disk %s: %s.\n",
                    (int)p, disk->name, Msg_StrError(errno));
         return DISKSTATUS_SEEK_ERROR;
      }
      // The piece ends at the extent's end or the request's end, whichever comes first, and the
      // next round starts exactly there.
      uint64_t runEnd = ExtentEnd(e) < end ? ExtentEnd(e) : end;
      size_t bytes = (size_t)(runEnd - p) * DISK_SECTOR_SIZE;
      FileIOResult r =
         isWrite ? FileIO_Write(e->fd, p8, bytes, nullptr) : FileIO_Read(e->fd, p8, bytes, nullptr);
      if (r != FILEIO_SUCCESS) {
         const char *why = r == FILEIO_ERROR ? Msg_StrError(errno) : FileIO_MsgError(r);
         if (isWrite) {
            Msg_Append("msg.plaindisk.writeFailed", "Failed to write block %d of disk %s: %s.\n",
                       (int)p, disk->name, why);
            return DISKSTATUS_WRITE_ERROR;
         }
         Msg_Append("msg.plaindisk.readFailed", "Failed to read block %d of disk %s: %s.\n", (int)p,
                    disk->name, why);
         return DISKSTATUS_READ_ERROR;
      }
      p8 += bytes;
      p = runEnd;
   }
   return DISKSTATUS_SUCCESS;
}

} // namespace

void
PlainDiskFreeState(PlainDiskState *st)
{
   if (st == nullptr) {
      return;
   }
   for (int i = 0; i < st->numExtents; i++) {
      PlainDiskExtent *e = &st->extents[i];
      if (e->opened) {
         FileIO_Close(e->fd);
      }
      free(e->fileName);
   }
   free(st);
}

DiskStatus
PlainDiskFlush(Disk *disk)
{
   PlainDiskState *st = (PlainDiskState *)disk->priv;
   DiskStatus status = DISKSTATUS_SUCCESS;
   for (int i = 0; i < st->numExtents; i++) {
      PlainDiskExtent *e = &st->extents[i];
      // One failed flush does not stop the loop: the other writable extents are still flushed, and
      // the error is reported at the end.
      if (e->opened && e->readWrite && fdatasync(e->fd) != 0) {
         Warning("PlainDisk: flush of %s failed: %s\n", e->fileName, Msg_StrError(errno));
         status = DISKSTATUS_WRITE_ERROR;
      }
   }
   return status;
}

void
PlainDiskSetSlots(Disk *disk, PlainDiskState *st, bool writable)
{
   disk->kind = DISK_KIND_PLAIN;
   disk->generation = 0;
   disk->isCdrom = FALSE;
   disk->readOnlyMedium = FALSE;
   disk->isRedoLog = FALSE;
   disk->parent = nullptr;
   disk->chainedChecker = nullptr;
   disk->accessCheck = PlainDiskCheckAccess;
   disk->read = PlainDisk_Read;
   disk->write = writable ? PlainDisk_Write : nullptr;
   disk->sync = writable ? PlainDiskFlush : nullptr;
   disk->close = PlainDisk_Close;
   disk->deleteDisk = PlainDisk_Delete;
   disk->getInfo = PlainDisk_GetInfo;
   disk->priv = st;
}

Disk *
PlainDisk_Open(const char *path, bool writable, bool check, DiskMode mode)
{
   (void)mode;
   // Tested before fopen, because opening a FIFO for reading blocks until a writer appears.
   if (FileIO_IsStream(path)) {
      Msg_Append("msg.plaindisk.openFailed", "Can't open %s for reading: %s.\n", path,
                 "it is a FIFO or a socket");
      return DISK_PROBE_FAILED;
   }
   FILE *f = fopen(path, "r");
   if (f == nullptr) {
      Msg_Append("msg.plaindisk.openFailed", "Can't open %s for reading: %s.\n", path,
                 Msg_StrError(errno));
      return DISK_PROBE_FAILED;
   }
   PlainDiskState *st = (PlainDiskState *)calloc(1, sizeof *st);
   if (st == nullptr) {
      Warning("PlainDisk_Open: malloc failed\n");
      NOT_IMPLEMENTED_TAG(PLAINDISK_TAG);
   }
   // The zeroed record would otherwise hold descriptor number 0, which is a valid one.
   for (PlainDiskExtent &e : st->extents) {
      FileIO_Invalidate(&e.fd);
   }
   Descriptor d;
   ParseResult pr = PlainDiskParse(path, f, &d, st);
   fclose(f);
   if (pr != PARSE_OK) {
      PlainDiskFreeState(st);
      return pr == PARSE_NOT_MINE ? DISK_PROBE_NOT_MINE : DISK_PROBE_FAILED;
   }
   if (d.cylinders == 0 || d.heads == 0 || d.sectors == 0) {
      Msg_Append("msg.plaindisk.noGeometry",
                 "Failed to open %s: Disk geometry not specified.\n"
                 "The number of cylinders, sectors, and heads must all\n"
                 "be specified in the plain disk file.\n",
                 path);
      PlainDiskFreeState(st);
      return DISK_PROBE_FAILED;
   }
   uint64_t total = (uint64_t)d.cylinders * d.heads * d.sectors;
   if (total > UINT32_MAX) {
      Msg_Append("msg.plaindisk.bigGeometry",
                 "Failed to open %s: The disk geometry is too large.\n", path);
      PlainDiskFreeState(st);
      return DISK_PROBE_FAILED;
   }
   // This first pass rejects a bad layout before any extent file is opened or locked.
   if (!PlainDiskCheckLayout(path, st)) {
      PlainDiskFreeState(st);
      return DISK_PROBE_FAILED;
   }

   Disk *disk = Disk_Alloc(path, DISK_SECTOR_SIZE);
   disk->geo = {d.cylinders, d.heads, d.sectors};
   disk->numSectors = (uint32_t)total;
   if (check) {
      Log("DISK: ROOT PlainDisk %s (%d/%d/%d)\n", path, (int)d.cylinders, (int)d.heads,
          (int)d.sectors);
   }
   bool ok = TRUE;
   // Stops at the first extent that fails. Extents opened and locked before it are undone in the
   // cleanup below.
   for (int i = 0; i < st->numExtents && ok; i++) {
      bool skipped;
      ok = PlainDiskOpenExtent(path, st, i, check, &skipped);
   }
   /* Counts taken from the files may have made extents overlap. */
   ok = ok && PlainDiskCheckLayout(path, st);
   if (!ok) {
      PlainDiskReleaseLocks(path, st);
      PlainDiskFreeState(st);
      Disk_Free(disk);
      return DISK_PROBE_FAILED;
   }
   PlainDiskSetSlots(disk, st, writable);
   return disk;
}

bool
PlainDiskCheckAccess(Disk *disk, uint32_t first, uint32_t *end, bool isWrite)
{
   PlainDiskState *st = (PlainDiskState *)disk->priv;
   uint32_t p = first;
   while (p < *end) {
      PlainDiskExtent *e = PlainDiskFind(st, p);
      if (e == nullptr) {
         // A nonzero value silences the question for as long as the disk is open. The access is
         // refused either way; the answer only decides whether later ones ask again.
         if (st->rangeWarning == 0) {
            int answer = Msg_Question(kWarnButtons, "msg.plaindisk.range_violation",
                                      "There is an attempt to access\n%u sector(s) starting at "
                                      "sector %u,\nwhich is outside of the disk %s.\n\n"
                                      "Press \"Continue\" to proceed.\nPress \"Ignore all\" to "
                                      "proceed with no further\nwarnings for this error.\n",
                                      *end - p, p, disk->name);
            if (answer == ANSWER_IGNORE_ALL) {
               st->rangeWarning = 1;
            }
         }
         *end = p;
         return FALSE;
      }
      uint64_t extEnd = ExtentEnd(e);
      if (isWrite && !e->readWrite) {
         if (st->writeProtectWarning == 0) {
            // The question counts only the sectors inside this read-only extent, though the
            // request may run on into the next.
            uint32_t upTo = extEnd < *end ? (uint32_t)extEnd : *end;
            int answer = Msg_Question(kWarnButtons, "msg.plaindisk.write_protect",
                                      "There is an attempt to write\n%u sector(s) starting at "
                                      "sector %u,\nwhich is in a read only extent of the disk\n"
                                      "%s.\n\nPress \"Continue\" to proceed.\nPress \"Ignore "
                                      "all\" to proceed with no further\nwarnings for this "
                                      "error.\n",
                                      upTo - p, p, disk->name);
            if (answer == ANSWER_IGNORE_ALL) {
               st->writeProtectWarning = 2;
            }
         }
         *end = p;
         return FALSE;
      }
      if (extEnd >= *end) {
         break;
      }
      p = (uint32_t)extEnd;
   }
   // Asked only once this disk has accepted the whole range. It receives the same end pointer, so
   // a limit it sets reaches the caller.
   if (disk->chainedChecker != nullptr && disk->chainedChecker->accessCheck != nullptr) {
      return disk->chainedChecker->accessCheck(disk->chainedChecker, first, end, isWrite);
   }
   return TRUE;
}

DiskStatus
PlainDisk_Read(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   return PlainDiskTransfer(disk, first, count, buf, FALSE);
}

DiskStatus
PlainDisk_Write(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   return PlainDiskTransfer(disk, first, count, buf, TRUE);
}

void
PlainDisk_Close(Disk *disk)
{
   DiskUnlock(disk);
   PlainDiskState *st = (PlainDiskState *)disk->priv;
   PlainDiskReleaseLocks(disk->name, st);
   PlainDiskFreeState(st);
   Disk_Free(disk);
}

bool
PlainDisk_Delete(Disk *disk)
{
   PlainDiskState *st = (PlainDiskState *)disk->priv;
   bool ok = TRUE;
   /* The files go away: so do their locks, which would otherwise be left stale. */
   DiskUnlock(disk);
   PlainDiskReleaseLocks(disk->name, st);
   for (int i = 0; i < st->numExtents; i++) {
      PlainDiskExtent *e = &st->extents[i];
      if (e->opened) {
         FileIO_Close(e->fd);
         // Keeps PlainDiskFreeState from closing the same descriptor a second time.
         e->opened = FALSE;
      }
      if (unlink(e->fileName) != 0) {
         Msg_Append("msg.plaindisk.unlinkFailed", "Failed to remove %s for the file system.\n",
                    e->fileName);
         ok = FALSE;
      }
   }
   if (unlink(disk->name) != 0) {
      Msg_Append("msg.plaindisk.unlinkFailed", "Failed to remove %s for the file system.\n",
                 disk->name);
      ok = FALSE;
   }
   PlainDiskFreeState(st);
   Disk_Free(disk);
   return ok;
}

void
PlainDisk_GetInfo(Disk *disk, DiskInfo *info)
{
   PlainDiskState *st = (PlainDiskState *)disk->priv;
   info->name = strdup(disk->name);
   info->numSectors = disk->numSectors;
   info->geo = disk->geo;
   info->generation = disk->generation;
   info->isCdrom = disk->isCdrom;
   info->isRoot = disk->parent == nullptr;
   info->kind = DISK_KIND_PLAIN;
   // Assumed until a writable extent is met whose file can still be examined with stat; one such
   // extent makes the whole disk count as not read-only.
   info->readOnly = TRUE;
   info->u.plain.numExtents = st->numExtents;
   for (int i = 0; i < st->numExtents; i++) {
      const PlainDiskExtent *e = &st->extents[i];
      DiskExtentInfo *x = &info->u.plain.extents[i];
      x->fileName = strdup(e->fileName);
      x->start = e->start;
      x->count = e->count;
      struct stat sb;
      if (stat(e->fileName, &sb) == 0) {
         // The host's block count is capped to fit 32 bits. A file that stat cannot examine gets
         // -1, which sets it apart from an existing file with no blocks.
         x->hostBlocks = sb.st_blocks > INT32_MAX ? INT32_MAX : (int32_t)sb.st_blocks;
         if (e->readWrite) {
            info->readOnly = FALSE;
         }
      } else {
         x->hostBlocks = -1;
      }
   }
   info->driveType = strdup(st->driveType);
}
