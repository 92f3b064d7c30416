/*
 * CheckpointDumper.cpp --
 *
 *    The checkpoint file reader and writer: header and directory, groups,
 *    small and large items, and the look-ahead ring that lets a group's
 *    items be read in any order.
 */
#include "core/checkpoint/Checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Writes and reads the file through the one stdio stream in the Dumper. A save runs
// Dumper_BeginWrite, then Dumper_BeginGroup, items and Dumper_EndGroup per group, then Dumper_End,
// which goes back to fill in the header and directory. A load runs Dumper_BeginRead,
// Dumper_OpenGroup, item lookups, Dumper_CloseGroup and Dumper_EndRead. The field current names
// the open group and is -1 between groups. Items passed over by a lookup wait in the ring; for a
// large one the ring holds the offset, not the data.
const char kTag[] = "F(609)";
const uint32_t kLargeChunk = 16u << 20; // bytes a call of a large transfer moves

// Stores the low n bytes of v, lowest first, whatever the host's byte order: 0xBED0BED0 with n = 4
// becomes D0 BE D0 BE.
void
DumperPutLE(uint8_t *p, uint64_t v, int n)
{
   for (int i = 0; i < n; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}


// The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the sign
// of an int.
uint32_t
DumperGetLE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}


void
DumperFileName(char *out, const char *name, bool suspendFile)
{
   snprintf(out, CPT_FILE_NAME_MAX, "%s%s", name, suspendFile ? ".std" : ".cpt");
}


void
DumperPerror(const char *what)
{
   Log("%s - perror\n", what);
}


/* Header, name and indices of an item. */
void
DumperWriteHead(Dumper *d, const char *name, int32_t i1, int32_t i2, uint32_t sizeField)
{
   // Room for the longest head: 2 bytes of header, 63 of name and two 4-byte indices. The name is
   // stored without a terminator, since the header carries its length.
   uint8_t buf[2 + CPT_NAME_MAX + 8];
   size_t len = strlen(name);
   // A length of zero would read back as the end of the group.
   if (len < 1 || len > CPT_NAME_MAX) {
      BUG_TAG(kTag, 437);
   }
   // A second index forces both to be written, even when i1 is CPT_NO_INDEX; that -1 reads back
   // unchanged.
   uint32_t nIdx = i2 != CPT_NO_INDEX ? 2 : (i1 != CPT_NO_INDEX ? 1 : 0);
   // A 4-byte item named "eip" without indices gives 3 << 8 | 4 = 0x0304; with one index it is
   // 0x0344.
   uint16_t header = (uint16_t)(len << 8 | nIdx << 6 | (sizeField & 0x3F));
   size_t n = 0;
   DumperPutLE(buf, header, 2);
   n = 2;
   memcpy(buf + n, name, len);
   n += len;
   if (nIdx >= 1) {
      DumperPutLE(buf + n, (uint32_t)i1, 4);
      n += 4;
   }
   if (nIdx == 2) {
      DumperPutLE(buf + n, (uint32_t)i2, 4);
      n += 4;
   }
   fwrite(buf, 1, n, d->file);
}


/* Moves len bytes between the stream and buf.  Very large data (guest
 * memory) bypasses the stream's buffer: a few large calls at the stream's
 * position, with progress shown between them. */
bool
DumperTransfer(Dumper *d, void *buf, uint32_t len, bool write)
{
   uint8_t *p = static_cast<uint8_t *>(buf);
   if (len <= CPT_ONE_WRITE_MAX) {
      size_t n = write ? fwrite(p, 1, len, d->file) : fread(p, 1, len, d->file);
      return n == len;
   }
   // Bytes still in the stream's buffer must reach the file before pwrite goes around it.
   if (write && fflush(d->file) != 0) {
      Msg_Post(MSG_INFO, "msg.checkpoint.nospace",
               "Error encountered while saving VM state. Out of disk space?\n");
      return false;
   }
   off_t pos = ftello(d->file);
   int fd = fileno(d->file);
   if (pos < 0 || fd < 0) {
      return false;
   }
   // pread and pwrite take an explicit position, so each call's place follows from pos + done and
   // a short count simply continues from there.
   uint32_t done = 0;
   while (done < len) {
      uint32_t chunk = len - done < kLargeChunk ? len - done : kLargeChunk;
      // The product needs 64 bits: done * 100 passes 32 bits once about 43 million bytes are done.
      int percent = (int)((uint64_t)done * 100 / len);
      if (write) {
         Msg_Progress(percent, FALSE, "msg.checkpoint.saveStatus", "Saving VM state");
      } else {
         Msg_Progress(percent, FALSE, "msg.checkpoint.restoreStatus", "Restoring VM state");
      }
      ssize_t n =
         write ? pwrite(fd, p + done, chunk, pos + done) : pread(fd, p + done, chunk, pos + done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // Zero counts as failure as well; at the end of the file a read would otherwise repeat
      // forever.
      if (n <= 0) {
         if (write) {
            Msg_Post(MSG_INFO, "msg.checkpoint.nospace",
                     "Error encountered while saving VM state. Out of disk space?\n");
         }
         // Leaves the stream just after the bytes that did move.
         fseeko(d->file, pos + done, SEEK_SET);
         return false;
      }
      done += (uint32_t)n;
   }
   /* The stream goes on after the data (a read one drops what it had read ahead). */
   if (fseeko(d->file, pos + len, SEEK_SET) != 0) {
      return false;
   }
   if (write) {
      Msg_Progress(100, FALSE, "msg.checkpoint.saveDone", "Finished saving VM state");
   } else {
      Msg_Progress(100, FALSE, "msg.checkpoint.restoreDone", "Finished restoring VM state");
   }
   return true;
}


void
DumperClearRing(Dumper *d)
{
   free(d->ring);
   d->ring = nullptr;
   d->ringCount = d->ringSize = 0;
}


// READ_END stands for the closing zero, the end of the directory's range and an unreadable head
// alike; callers do not tell them apart.
enum ReadResult { READ_ITEM, READ_END };

/* Reads the next item of the current group. */
ReadResult
DumperReadNext(Dumper *d, CPTItem *item)
{
   const CheckpointDirEntry *e = &d->dir[d->current];
   long pos = ftell(d->file);
   // The sum is taken in 64 bits so that a large offset plus size cannot wrap around.
   if (pos < 0 || (uint64_t)pos >= (uint64_t)e->offset + e->size) {
      return READ_END;
   }
   uint8_t h[2];
   if (fread(h, 1, 2, d->file) != 2) {
      // The directory gave the group more bytes than the file holds: a damaged file ends it.
      Warning("Checkpoint: group %.*s runs past the end of the file\n", (int)CPT_GROUP_NAME_LEN,
              e->name);
      return READ_END;
   }
   *item = CPTItem{};
   item->header = (uint16_t)(h[0] | h[1] << 8);
   uint32_t len = item->header >> 8;
   uint32_t nIdx = (item->header >> 6) & 3;
   uint32_t size = item->header & 0x3F;
   // A zero header is the mark Dumper_EndGroup writes. The other tests stop at heads the writer
   // does not produce, and the length limit keeps the name and its terminator within item->name.
   if (item->header == 0 || len < 1 || len > CPT_NAME_MAX || nIdx > 2) {
      return READ_END;
   }
   uint8_t idx[8];
   if (fread(item->name, 1, len, d->file) != len || fread(idx, 1, 4 * nIdx, d->file) != 4 * nIdx) {
      return READ_END;
   }
   item->name[len] = '\0';
   item->index1 = nIdx >= 1 ? (int32_t)DumperGetLE32(idx) : CPT_NO_INDEX;
   item->index2 = nIdx == 2 ? (int32_t)DumperGetLE32(idx + 4) : CPT_NO_INDEX;
   // The six-bit size field is full at 63, so that value marks a large item and is not a byte
   // count. The length and absolute offset follow instead of the data.
   if (size == CPT_LARGE) {
      uint8_t lo[8];
      if (fread(lo, 1, 8, d->file) != 8) {
         return READ_END;
      }
      item->length = DumperGetLE32(lo);
      item->dataOffset = DumperGetLE32(lo + 4);
      return READ_ITEM;
   }
   /* Writers never produce more than 8 data bytes; the rest of a longer
    * one is skipped. */
   uint32_t keep = size < CPT_SMALL_KEEP ? size : CPT_SMALL_KEEP;
   if (fread(item->data, 1, keep, d->file) != keep) {
      return READ_END;
   }
   if (size > keep) {
      fseek(d->file, (long)(size - keep), SEEK_CUR);
   }
   return READ_ITEM;
}


bool
DumperMatches(const CPTItem *item, const char *name, int32_t i1, int32_t i2)
{
   // Absent indices must match too: an item saved with CPT_NO_INDEX is not found by asking for
   // index 0.
   return item->index1 == i1 && item->index2 == i2 && strcmp(item->name, name) == 0;
}

} // namespace


void
DumperWriteItem(Dumper *d, const char *name, int32_t i1, int32_t i2, const void *data,
                uint32_t size)
{
   // The size shares the header's six bits, so it must stay below 63, and the reader keeps 8 bytes
   // at most.
   DumperWriteHead(d, name, i1, i2, size);
   fwrite(data, 1, size, d->file);
}


bool
DumperWriteLarge(Dumper *d, const char *name, int32_t i1, int32_t i2, const void *data,
                 uint32_t size, int32_t alignMask, bool reserveOnly)
{
   DumperWriteHead(d, name, i1, i2, CPT_LARGE);
   long pos = ftell(d->file);
   if (pos < 0) {
      return false;
   }
   // The data start after the two 4-byte words written below, or later if alignment asks for it.
   uint64_t dataOffset = (uint64_t)pos + 8;
   uint64_t mask = alignMask > 0 ? (uint64_t)(uint32_t)alignMask : 0;
   if (dataOffset & mask) {
      // The mask is a power of two less one. With mask 4095 and pos 5000, 5008 + 4095 = 9103 is
      // cut down to 8192.
      dataOffset = (dataOffset + mask) & ~mask;
   }
   uint8_t lo[8];
   DumperPutLE(lo, size, 4);
   DumperPutLE(lo + 4, dataOffset, 4);
   if (fwrite(lo, 1, 8, d->file) != 8) {
      return false;
   }
   if (reserveOnly) {
      // The next item begins after the reserved bytes, as if they had been written.
      return fseek(d->file, (long)(dataOffset + size), SEEK_SET) == 0;
   }
   // Skips the alignment gap; a reader passes it by using the recorded offset.
   if (fseek(d->file, (long)dataOffset, SEEK_SET) != 0) {
      return false;
   }
   // Dropping const is harmless here, since a write transfer just reads from the buffer.
   return DumperTransfer(d, const_cast<void *>(data), size, true);
}


void
DumperKeepItem(Dumper *d, const CPTItem *item)
{
   // Grows 16, 32, 64 and so on. realloc may move the array, so pointers into the ring do not
   // outlast this call.
   if (d->ringCount == d->ringSize) {
      uint32_t n = d->ringSize == 0 ? 16 : d->ringSize * 2;
      CPTItem *r = static_cast<CPTItem *>(realloc(d->ring, n * sizeof *r));
      if (r == nullptr) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", kTag, __LINE__);
      }
      d->ring = r;
      d->ringSize = n;
   }
   d->ring[d->ringCount++] = *item;
}


bool
DumperFindItem(Dumper *d, const char *name, int32_t i1, int32_t i2, CPTItem *item, bool *fromRing)
{
   if (d->file == nullptr || d->current < 0) {
      return false;
   }
   // The ring comes first because its items lie behind the stream position, where reading on would
   // not meet them.
   for (uint32_t i = 0; i < d->ringCount; i++) {
      if (DumperMatches(&d->ring[i], name, i1, i2)) {
         *item = d->ring[i];
         // Closing the gap keeps file order, so of two items with the same name and indices the
         // earlier is answered first. A found item leaves the ring and is not found again.
         memmove(&d->ring[i], &d->ring[i + 1], (d->ringCount - i - 1) * sizeof *d->ring);
         d->ringCount--;
         *fromRing = true;
         return true;
      }
   }
   *fromRing = false;
   // Looking for an absent item moves the whole rest of the group into the ring, which then serves
   // later lookups.
   while (DumperReadNext(d, item) == READ_ITEM) {
      if (DumperMatches(item, name, i1, i2)) {
         // For a large item the stream now stands after its head; the caller must step over the
         // data.
         return true;
      }
      if ((item->header & 0x3F) == CPT_LARGE) {
         // A large item's data follow it; one that points back would make the reading loop.
         uint64_t next = (uint64_t)item->dataOffset + item->length;
         long here = ftell(d->file);
         if (here < 0 || next < (uint64_t)here) {
            Warning("Checkpoint: item %s points before itself; the group ends there\n", item->name);
            return false;
         }
         DumperKeepItem(d, item);
         // The data are skipped, not loaded; the kept offset is enough to read them later.
         fseek(d->file, (long)next, SEEK_SET);
         continue;
      }
      DumperKeepItem(d, item);
   }
   return false;
}


bool
DumperReadLarge(Dumper *d, const CPTItem *item, bool fromRing, void *buf, uint32_t size)
{
   long resume = ftell(d->file);
   // A short buffer gets the beginning of the data. With length 100 and size 40, 40 bytes are
   // read, yet a fresh item still moves the stream to dataOffset + 100.
   uint32_t n = item->length < size ? item->length : size;
   bool ok = fseek(d->file, (long)item->dataOffset, SEEK_SET) == 0 &&
             (n == 0 || DumperTransfer(d, buf, n, false));
   uint64_t next = (uint64_t)item->dataOffset + item->length;
   if (fromRing || resume < 0 || next < (uint64_t)resume) {
      fseek(d->file, resume, SEEK_SET); // never back: the reading of the group moves on
      return ok && (fromRing || next >= (uint64_t)resume);
   }
   fseek(d->file, (long)next, SEEK_SET);
   return ok;
}


void
CheckpointDumperAlloc(CheckpointState *cs)
{
   if (cs->dumper == nullptr) {
      cs->dumper = static_cast<Dumper *>(calloc(1, sizeof(Dumper)));
      if (cs->dumper == nullptr) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", kTag, __LINE__);
      }
   } else {
      // A used dumper is recycled: the file and ring must be released before memset wipes the
      // pointers to them.
      if (cs->dumper->file != nullptr) {
         fclose(cs->dumper->file);
      }
      DumperClearRing(cs->dumper);
      memset(cs->dumper, 0, sizeof *cs->dumper);
   }
   // Zero would mean that the first group is open.
   cs->dumper->current = -1;
}


void
Dumper_Free(CheckpointState *cs)
{
   if (cs->dumper != nullptr) {
      if (cs->dumper->file != nullptr) {
         fclose(cs->dumper->file);
      }
      DumperClearRing(cs->dumper);
      free(cs->dumper);
      // The item routines test for this null and fail; a second free does nothing.
      cs->dumper = nullptr;
   }
}


bool
Dumper_BeginWrite(Dumper *d, int dirEntries, const char *name, bool suspendFile)
{
   char path[CPT_FILE_NAME_MAX];
   DumperFileName(path, name, suspendFile);
   if (suspendFile && Hostinfo_IsRemoteFS(path)) {
      int answer = Msg_Hint(TRUE, "hint.checkpoint.nfscpt", MSG_HINT_OKCANCEL,
                            "The VM state will be saved in file \"%s\" which is stored in a "
                            "remote file system.  When you suspend to disk for the second time "
                            "or later, you are likely to notice a long delay during which Ostrel "
                            "will appear unresponsive. This can be avoided by placing your "
                            "configuration file in a directory on your local disk.\n\nClick OK "
                            "to continue, Cancel to abort.\n",
                            path);
      // Leaves before any file is opened, so an existing one stays as it was.
      if (answer == 1) {
         return false;
      }
   }
   // Opening with "r+b" does not truncate, so an existing file keeps its old bytes until they are
   // overwritten; "wb" is used when that open fails.
   FILE *f = fopen(path, "r+b");
   if (f != nullptr) {
      Log("Modifying checkpoint file %s\n", path);
   } else {
      // Mask 066 leaves a new file readable and writable by its owner alone (0666 becomes 0600).
      // The mask belongs to the whole process, so it is put back at once.
      mode_t old = umask(066);
      f = fopen(path, "wb");
      umask(old);
      if (f != nullptr) {
         Log("Creating checkpoint file %s\n", path);
      }
   }
   if (f == nullptr) {
      DumperPerror("CPT: failed to open checkpoint file\n");
      return false;
   }
   d->file = f;
   d->writing = true;
   d->current = -1;
   d->header = CheckpointHeader{CPT_MAGIC, CPT_VERSION, 0};
   memset(d->dir, 0, sizeof d->dir);
   // Leaves room for the header and directory, unknown until the groups are written. With 10
   // entries the first group starts at 12 + 720 = 732.
   if (fseek(f, CPT_HEADER_SIZE + CPT_DIR_ENTRY_SIZE * (long)dirEntries, SEEK_SET) != 0) {
      return false;
   }
   return true;
}


bool
Dumper_BeginGroup(Dumper *d, const char *group)
{
   if (d->header.groups >= CPT_MAX_GROUPS || d->file == nullptr) {
      return false;
   }
   CheckpointDirEntry *e = &d->dir[d->header.groups];
   memset(e->name, 0, sizeof e->name);
   // A name of exactly 64 characters fills the field without a terminator, which is why lookups
   // compare with a bound.
   strncpy(e->name, group, sizeof e->name);
   e->offset = (uint32_t)ftell(d->file);
   e->size = 0;
   // The group count rises in Dumper_EndGroup, so a group that is not closed stays out of the
   // directory.
   d->current = (int)d->header.groups;
   return true;
}


void
Dumper_EndGroup(Dumper *d)
{
   if (d->current < 0) {
      return;
   }
   static const uint8_t zero[2] = {0, 0};
   fwrite(zero, 1, 2, d->file);
   CheckpointDirEntry *e = &d->dir[d->current];
   // The size includes the closing zero just written.
   e->size = (uint32_t)ftell(d->file) - e->offset;
   d->header.groups++;
   d->current = -1;
}


bool
Dumper_End(Dumper *d, int dirEntries)
{
   if (d->file == nullptr) {
      return false;
   }
   // Another count would not fit the space left by Dumper_BeginWrite, so no header is written
   // then; the file is closed all the same.
   bool ok = (int)d->header.groups == dirEntries;
   if (ok) {
      static const uint8_t zero[2] = {0, 0};
      uint8_t head[CPT_HEADER_SIZE];
      DumperPutLE(head, d->header.magic, 4);
      DumperPutLE(head + 4, d->header.version, 4);
      DumperPutLE(head + 8, d->header.groups, 4);
      // The final zero belongs at the end of the last group, so it goes out before the seek back
      // to the start.
      ok = fwrite(zero, 1, 2, d->file) == 2 && fseek(d->file, 0, SEEK_SET) == 0 &&
           fwrite(head, 1, sizeof head, d->file) == sizeof head;
      for (uint32_t i = 0; ok && i < d->header.groups; i++) {
         uint8_t e[CPT_DIR_ENTRY_SIZE];
         memcpy(e, d->dir[i].name, CPT_GROUP_NAME_LEN);
         DumperPutLE(e + 64, d->dir[i].offset, 4);
         DumperPutLE(e + 68, d->dir[i].size, 4);
         ok = fwrite(e, 1, sizeof e, d->file) == sizeof e;
      }
   }
   // fclose writes out what is still buffered, so a full disk may show up here first. The stream
   // is gone even when it fails.
   if (fclose(d->file) != 0) {
      DumperPerror("CPT: Dumper_End close failure\n");
      ok = false;
   }
   d->file = nullptr;
   d->writing = false;
   return ok;
}


bool
Dumper_Delete(Dumper *, const char *name, bool suspendFile)
{
   char path[CPT_FILE_NAME_MAX];
   DumperFileName(path, name, suspendFile);
   if (File_UnlinkFollow(path) != 0) {
      DumperPerror("CPT: failed to delete checkpoint file\n");
      return false;
   }
   Log("Deleting checkpoint file %s\n", path);
   return true;
}


bool
Dumper_BeginRead(Dumper *d, const char *name, bool suspendFile, bool writable)
{
   char path[CPT_FILE_NAME_MAX];
   DumperFileName(path, name, suspendFile);
   // Writable is needed if Dumper_EndRead is later to mark the file as used.
   FILE *f = fopen(path, writable ? "r+b" : "rb");
   if (f == nullptr) {
      DumperPerror("CPT: failed to open checkpoint file\n");
      return false;
   }
   uint8_t head[CPT_HEADER_SIZE];
   // A file already marked with CPT_MAGIC_USED fails this test too, which stops a second resume
   // from it.
   if (fread(head, 1, sizeof head, f) != sizeof head || DumperGetLE32(head) != CPT_MAGIC) {
      Log(" Suspended VM cannot be resumed - bad magic number.\n");
      Msg_Append("msg.checkpoint.badMagic",
                 "The suspended state of the virtual machine cannot be\nresumed since it is no "
                 "longer valid.\n\n");
      fclose(f);
      return false;
   }
   d->header.magic = DumperGetLE32(head);
   d->header.version = DumperGetLE32(head + 4);
   d->header.groups = DumperGetLE32(head + 8);
   // Must come before the loop, as dir has room for 48 entries.
   if (d->header.groups > CPT_MAX_GROUPS) {
      fclose(f);
      return false;
   }
   for (uint32_t i = 0; i < d->header.groups; i++) {
      uint8_t e[CPT_DIR_ENTRY_SIZE];
      if (fread(e, 1, sizeof e, f) != sizeof e) {
         fclose(f);
         return false;
      }
      memcpy(d->dir[i].name, e, CPT_GROUP_NAME_LEN);
      d->dir[i].offset = DumperGetLE32(e + 64);
      d->dir[i].size = DumperGetLE32(e + 68);
   }
   // The dumper takes over the stream once the whole directory is read; the failures above close
   // it themselves.
   d->file = f;
   d->writing = false;
   d->current = -1;
   return true;
}


bool
Dumper_OpenGroup(Dumper *d, const char *group)
{
   // Ring items belong to the group read before and must not answer lookups in this one.
   DumperClearRing(d);
   d->current = -1;
   for (uint32_t i = 0; i < d->header.groups; i++) {
      // The length test stops a longer name from matching on its first 64 characters.
      if (strncmp(d->dir[i].name, group, CPT_GROUP_NAME_LEN) == 0 &&
          strlen(group) <= CPT_GROUP_NAME_LEN) {
         d->current = (int)i;
         return fseek(d->file, (long)d->dir[i].offset, SEEK_SET) == 0;
      }
   }
   return false;
}


void
Dumper_CloseGroup(Dumper *d, const char *)
{
   // Items nobody asked for are dropped without a message.
   DumperClearRing(d);
   d->current = -1;
}


bool
Dumper_EndRead(Dumper *d, bool invalidate)
{
   if (d->file == nullptr) {
      return false;
   }
   bool ok = true;
   if (invalidate) {
      uint8_t magic[4];
      // Overwriting the first four bytes is enough: Dumper_BeginRead then refuses the file, while
      // the groups stay in place.
      DumperPutLE(magic, CPT_MAGIC_USED, 4);
      ok = fseek(d->file, 0, SEEK_SET) == 0 && fwrite(magic, 1, 4, d->file) == 4;
   }
   DumperClearRing(d);
   d->current = -1;
   if (fclose(d->file) != 0) {
      ok = false;
   }
   d->file = nullptr;
   return ok;
}
