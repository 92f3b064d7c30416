/*
 * PlainDiskCreate.cpp --
 *
 *    Creation of plain disks: writing the descriptor, preparing the extent
 *    files (pre-allocated, copied from a device, or taken as they are), and
 *    the builders of the creation parameters.
 */
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/disk/PlainDiskInt.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// Builds a plain disk from a parameter record: a text descriptor with drive type, geometry and one
// line per extent, plus the extent files. A builder fills the record first, either planning new
// files or describing an open disk, and PlainDisk_MakeExtents can then plug small holes between
// partitions. PlainDisk_Create writes the descriptor header and leaves the extents to
// CreateExtents, which opens each file and then verifies, fills or copies it. Errors are appended
// as messages and passed up as false, while a shared CreateCtx remembers a cancel or an unfinished
// progress display for the cleanup.
static_assert(offsetof(PlainDiskParams, head) == 0, "plain parameters begin with the head");

namespace {

enum : uint32_t {
   FILL_CHUNK_SECTORS = 128,     // 64 KB of zeros at a time
   MAX_EXTENT_SECTORS = 4190208, // sectors one file extent may hold
   MAX_SMALL_GAP = 1024,
};

// Working state of one PlainDisk_Create call; cancelled and progressName choose its closing
// messages after a failure.
struct CreateCtx {
   Disk *disk;
   PlainDiskState *st;
   FILE *desc;
   const char *progressName; // the extent whose allocation progress is shown
   bool cancelled;
};

uint32_t
Hi(uint64_t v)
{
   return (uint32_t)(v >> 32);
}

uint32_t
Lo(uint64_t v)
{
   return (uint32_t)v;
}

// errno has a meaning only for FILEIO_ERROR, so call this right after the failing operation,
// before anything else can change errno.
const char *
ErrText(FileIOResult r)
{
   return r == FILEIO_ERROR ? Msg_StrError(errno) : FileIO_MsgError(r);
}

/* A name the descriptor can hold: no quotes, no control characters. */
bool
NameFitsDescriptor(const char *name)
{
   if (name == nullptr || name[0] == '\0') {
      return FALSE;
   }
   for (const char *p = name; *p != '\0'; p++) {
      // The cast lets bytes from 0x80 up pass: where char is signed, 0xC3 would compare as -61 and
      // be refused as a control character.
      if ((unsigned char)*p < 0x20 || *p == 0x7F || *p == '"') {
         return FALSE;
      }
   }
   return TRUE;
}

// Opens the extent's file and sets e->opened only on success. A file to be created is first tried
// with FILEIO_OPEN_CREATE_SAFE, so an existing one shows up as FILEIO_FILE_EXISTS and is reopened
// for overwriting only after a yes. A refusal sets c->cancelled without a message, because
// PlainDisk_Create reports it.
bool
CreateOpenExtent(CreateCtx *c, const PlainDiskExtentParams *x, PlainDiskExtent *e)
{
   const int rw = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   FileIOResult r;
   if (x->create) {
      r = FileIO_Open(&e->fd, x->fileName, rw, FILEIO_OPEN_CREATE_SAFE);
      if (r == FILEIO_FILE_EXISTS) {
         int answer = Msg_Question(Msg_YesNoButtons, "msg.plaindisk.fileExists",
                                   "%s exists, overwrite it?\n", x->fileName);
         if (strcasecmp(Msg_YesNoButtons[answer == 0 ? 0 : 1].label, "yes") != 0) {
            c->cancelled = TRUE;
            return FALSE;
         }
         r = FileIO_Open(&e->fd, x->fileName, rw, FILEIO_OPEN_CREATE_EMPTY);
      }
   } else {
      r = FileIO_Open(&e->fd, x->fileName, rw, FILEIO_OPEN_CREATE);
   }
   if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.create_extent", "Unable to create extent %s: %s.\n", x->fileName,
                 ErrText(r));
      return FALSE;
   }
   e->opened = TRUE;
   return TRUE;
}

// Checks that a file taken as it is holds at least count sectors; a longer one passes. For 100
// sectors the last byte is at 51199, and reading it is the real test, since a seek past the end of
// a regular file succeeds. Afterwards the position is back at 0.
bool
CreateVerifySize(const PlainDiskExtentParams *x, const PlainDiskExtent *e)
{
   int64_t last = (int64_t)x->count * DISK_SECTOR_SIZE - 1;
   if (x->count == 0 || FileIO_Seek(e->fd, last, 0) != last) {
      Msg_Append("msg.plaindisk.seek_failed1", "Unable to seek to end of %s: %s.\n", x->fileName,
                 Msg_StrError(errno));
      return FALSE;
   }
   uint8_t b;
   FileIOResult r = FileIO_Read(e->fd, &b, 1, nullptr);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.seek_failed2", "Unable to seek to end of %s: %s.\n", x->fileName,
                 ErrText(r));
      return FALSE;
   }
   if (FileIO_Seek(e->fd, 0, 0) != 0) {
      Msg_Append("msg.plaindisk.seek_failed3", "Unable to seek to beginning of %s: %s.\n",
                 x->fileName, Msg_StrError(errno));
      return FALSE;
   }
   return TRUE;
}

bool
SeekTo(FileIOHandle fd, uint64_t off, const char *key, const char *name)
{
   if (FileIO_Seek(fd, (int64_t)off, 0) != (int64_t)off) {
      Msg_Append(key, "Unable to seek to offset 0x%x%x in %s: %s.\n", Hi(off), Lo(off), name,
                 Msg_StrError(errno));
      return FALSE;
   }
   return TRUE;
}

/* Allocates the extent file sector by sector, keeping data already there. */
bool
CreateFill(CreateCtx *c, const PlainDiskExtentParams *x, const PlainDiskExtent *e)
{
   static const uint8_t zeros[FILL_CHUNK_SECTORS * DISK_SECTOR_SIZE] = {};
   uint32_t d = 0;
   // Where a byte can be read the sector exists, and d moves by one. Where the read fails, zeros
   // are written up to the next chunk boundary. An empty file of 300 sectors is filled in steps of
   // 128, 128 and 44; one that ends after 100 sectors first gets 28, which brings d back to a
   // boundary.
   while (d < x->count) {
      uint64_t off = (uint64_t)d * DISK_SECTOR_SIZE;
      // Filling steps end on multiples of 128 until the extent's end, so d does meet 128, 384 and
      // so on. With 300 sectors the call at 128 reports 42 percent. A nonzero return is taken as a
      // cancel.
      if (d % 256 == 128) {
         c->progressName = x->fileName;
         if (Msg_Progress((int)((uint64_t)d * 100 / x->count), TRUE, "msg.plaindisk.create_status",
                          "Allocating extent %s.", x->fileName) != 0) {
            c->cancelled = TRUE;
            return FALSE;
         }
      }
      uint32_t step = 1;
      if (!SeekTo(e->fd, off, "msg.plaindisk.seek_failed4", x->fileName)) {
         return FALSE;
      }
      uint8_t b = 0;
      if (FileIO_Read(e->fd, &b, 1, nullptr) != FILEIO_SUCCESS) {
         step = x->count - d;
         if (step > FILL_CHUNK_SECTORS - d % FILL_CHUNK_SECTORS) {
            step = FILL_CHUNK_SECTORS - d % FILL_CHUNK_SECTORS;
         }
         if (!SeekTo(e->fd, off, "msg.plaindisk.seek_failed5", x->fileName)) {
            return FALSE;
         }
         FileIOResult r = FileIO_Write(e->fd, zeros, (size_t)step * DISK_SECTOR_SIZE, nullptr);
         if (r != FILEIO_SUCCESS) {
            Msg_Append("msg.plaindisk.write_failed1",
                       "Unable to write block at offset 0x%x%x\nin file %s: %s.\n", Hi(off),
                       Lo(off), x->fileName, ErrText(r));
            return FALSE;
         }
         if (!SeekTo(e->fd, off, "msg.plaindisk.seek_failed5", x->fileName)) {
            return FALSE;
         }
         r = FileIO_Read(e->fd, &b, 1, nullptr);
         if (r != FILEIO_SUCCESS) {
            Msg_Append("msg.plaindisk.read_failed1",
                       "Unable to read byte at offset 0x%x%x\nin file %s: %s.\n", Hi(off), Lo(off),
                       x->fileName, ErrText(r));
            return FALSE;
         }
      }
      // The read moved the position by one byte, so seek back first. The byte then goes back
      // unchanged, which writes to the sector without altering its data.
      if (!SeekTo(e->fd, off, "msg.plaindisk.seek_failed6", x->fileName)) {
         return FALSE;
      }
      FileIOResult r = FileIO_Write(e->fd, &b, 1, nullptr);
      if (r != FILEIO_SUCCESS) {
         Msg_Append("msg.plaindisk.write_failed2",
                    "Unable to write block at offset 0x%x%x\nin file %s: %s.\n", Hi(off), Lo(off),
                    x->fileName, ErrText(r));
         return FALSE;
      }
      d += step;
   }
   // An extent of 128 sectors or fewer never reaches the progress call and has no display to
   // finish. Clearing the name keeps a later failure from reporting this extent as cancelled.
   if (c->progressName != nullptr) {
      Msg_Progress(100, FALSE, "msg.plaindisk.extent_allocated", "Extent %s allocated.",
                   x->fileName);
      c->progressName = nullptr;
   }
   return TRUE;
}

/* Copies the extent's sectors from the same sectors of the source device. */
bool
CreateCopy(const PlainDiskExtentParams *x, const PlainDiskExtent *e)
{
   FileIOHandle dev;
   FileIOResult r = FileIO_Open(&dev, x->sourceDevice != nullptr ? x->sourceDevice : "",
                                FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.dev_open", "Unable to open device %s: %s.\n",
                 x->sourceDevice != nullptr ? x->sourceDevice : "", ErrText(r));
      return FALSE;
   }
   uint8_t sector[DISK_SECTOR_SIZE];
   bool ok = TRUE;
   // start applies to the device only, the extent's own file begins at 0: with start 63 the first
   // sector is read from byte 32256 and written to byte 0. An error ends the loop but still
   // reaches the close below.
   for (uint32_t j = 0; j < x->count && ok; j++) {
      uint64_t src = ((uint64_t)x->start + j) * DISK_SECTOR_SIZE;
      uint64_t dst = (uint64_t)j * DISK_SECTOR_SIZE;
      ok = SeekTo(dev, src, "msg.plaindisk.seek_failed7", x->sourceDevice);
      if (ok && (r = FileIO_Read(dev, sector, sizeof sector, nullptr)) != FILEIO_SUCCESS) {
         Msg_Append("msg.plaindisk.read_failed2",
                    "Unable to read block at offset 0x%x%x\nin file %s: %s.\n", Hi(src), Lo(src),
                    x->sourceDevice, ErrText(r));
         ok = FALSE;
      }
      ok = ok && SeekTo(e->fd, dst, "msg.plaindisk.seek_failed8", x->fileName);
      if (ok && (r = FileIO_Write(e->fd, sector, sizeof sector, nullptr)) != FILEIO_SUCCESS) {
         Msg_Append("msg.plaindisk.write_failed3",
                    "Unable to write block at offset 0x%x%x\nin file %s: %s.\n", Hi(dst), Lo(dst),
                    x->fileName, ErrText(r));
         ok = FALSE;
      }
   }
   FileIO_Close(dev);
   return ok;
}

bool
CreateExtents(CreateCtx *c, const PlainDiskParams *p)
{
   if (p->numExtents > DISK_MAX_PLAIN_EXTENTS) {
      Msg_Append("msg.plaindisk.too_many_extents", "Extent limit exceeded.\n");
      return FALSE;
   }
   for (uint32_t i = 0; i < p->numExtents; i++) {
      const PlainDiskExtentParams *x = &p->extents[i];
      // The sum is taken in 64 bits so that it cannot wrap: start 4294967295 with count 2 gives
      // 4294967297 and is refused, where 32 bits would give 1.
      if (!NameFitsDescriptor(x->fileName) || (uint64_t)x->start + x->count > UINT32_MAX) {
         Msg_Append("msg.plaindisk.create_extent", "Unable to create extent %s: %s.\n",
                    x->fileName != nullptr ? x->fileName : "", "invalid extent");
         return FALSE;
      }
      fprintf(c->desc, "%s \"%s\" %u %u\n", x->readOnly ? "RDONLY" : "ACCESS", x->fileName,
              x->start, x->count);
      PlainDiskExtent *e = &c->st->extents[c->st->numExtents];
      if (!CreateOpenExtent(c, x, e)) {
         return FALSE;
      }
      e->fileName = strdup(x->fileName);
      if (e->fileName == nullptr) {
         Warning("PlainDisk_Create: strdup failed\n");
         NOT_IMPLEMENTED_TAG(PLAINDISK_TAG);
      }
      // Counted once the file is open and named but before its contents are prepared, so that
      // after a failure below the extent is part of the state PlainDiskFreeState cleans up.
      c->st->numExtents++;
      e->start = x->start;
      e->count = x->count;
      e->readWrite = !x->readOnly;
      bool ok;
      if (!x->fill) {
         ok = CreateVerifySize(x, e);
      } else if (!x->copyFromDevice) {
         ok = CreateFill(c, x, e);
      } else {
         ok = CreateCopy(x, e);
      }
      if (!ok) {
         return FALSE;
      }
   }
   return TRUE;
}

// Opens a zeroed slot at index at by shifting the later extents up; at equal to numExtents
// appends. Pointers to shifted entries then refer to a different extent. Returns null when the
// array is full or at lies beyond the end.
PlainDiskExtentParams *
AddExtent(PlainDiskParams *p, uint32_t at)
{
   if (p->numExtents >= DISK_MAX_PLAIN_EXTENTS || at > p->numExtents) {
      return nullptr;
   }
   memmove(&p->extents[at + 1], &p->extents[at], (p->numExtents - at) * sizeof p->extents[0]);
   p->numExtents++;
   // The shifted entry now owns the strings; without this the old slot would share them and
   // PlainDisk_FreeParams would free them twice.
   memset(&p->extents[at], 0, sizeof p->extents[at]);
   return &p->extents[at];
}

/* "<path without extension><n>.dat", malloc'ed. */
char *
ExtentFileName(const char *path, uint32_t n)
{
   const char *slash = strrchr(path, '/');
   const char *dot = strrchr(path, '.');
   // A dot starts an extension only after the last slash: "/vm/disk.pln" with 2 gives
   // "/vm/disk2.dat", while "/vm.d/disk" with 1 gives "/vm.d/disk1.dat".
   size_t baseLen =
      dot != nullptr && (slash == nullptr || dot > slash) ? (size_t)(dot - path) : strlen(path);
   size_t size = baseLen + 16;
   char *name = (char *)malloc(size);
   if (name != nullptr) {
      snprintf(name, size, "%.*s%u.dat", (int)baseLen, path, n);
   }
   return name;
}

} // namespace

// Returns a zeroed record with its own copy of the drive type, or null when memory runs out. The
// head points to the same copy, so the string is freed once, through p->driveType.
PlainDiskParams *
PlainDiskNewParams(const char *driveType)
{
   PlainDiskParams *p = (PlainDiskParams *)calloc(1, sizeof *p);
   if (p == nullptr) {
      return nullptr;
   }
   p->head.kind = DISK_KIND_PLAIN;
   p->driveType = strdup(driveType != nullptr ? driveType : "");
   if (p->driveType == nullptr) {
      free(p);
      return nullptr;
   }
   p->head.driveType = p->driveType;
   return p;
}

void
PlainDisk_FreeParams(PlainDiskParams *params)
{
   if (params == nullptr) {
      return;
   }
   // Strings are released only for counted extents, so a builder has to raise numExtents for each
   // entry it fills.
   for (uint32_t i = 0; i < params->numExtents && i < DISK_MAX_PLAIN_EXTENTS; i++) {
      free(params->extents[i].fileName);
      free(params->extents[i].sourceDevice);
   }
   free(params->driveType);
   free(params);
}

// Creates the descriptor and the extent files and returns the open, writable disk, or
// DISK_PROBE_FAILED. params must be the head of a PlainDiskParams, as the kind is not checked
// here. The record stays the caller's; the names the disk needs are copied.
Disk *
PlainDisk_Create(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                 const DiskCreateParams *params)
{
   const PlainDiskParams *p = (const PlainDiskParams *)params;
   CreateCtx c = {};
   c.st = (PlainDiskState *)calloc(1, sizeof *c.st);
   if (c.st == nullptr) {
      Msg_Append("msg.plaindisk.info_alloc", "Unable to allocate info structure.\n");
      return DISK_PROBE_FAILED;
   }
   for (PlainDiskExtent &e : c.st->extents) {
      FileIO_Invalidate(&e.fd);
   }
   c.desc = fopen(path, "w");
   if (c.desc == nullptr) {
      Msg_Append("msg.plaindisk.create", "Unable to create file %s: %s.\n", path,
                 Msg_StrError(errno));
      free(c.st);
      return DISK_PROBE_FAILED;
   }
   const char *driveType = p->driveType != nullptr        ? p->driveType
                           : p->head.driveType != nullptr ? p->head.driveType
                                                          : "";
   fprintf(c.desc, "DRIVETYPE %8s\n", driveType);
   fprintf(c.desc, "CYLINDERS %6d\n", (int)cylinders);
   fprintf(c.desc, "HEADS     %6d\n", (int)heads);
   fprintf(c.desc, "SECTORS   %6d\n", (int)sectors);
   c.disk = Disk_Alloc(path, DISK_SECTOR_SIZE);
   c.disk->geo = {cylinders, heads, sectors};
   uint64_t total = (uint64_t)cylinders * heads * sectors;
   // The count saturates instead of wrapping: 300000 cylinders of 255 x 63 make 4,819,500,000
   // sectors, which 32 bits cannot hold.
   c.disk->numSectors = total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;
   snprintf(c.st->driveType, sizeof c.st->driveType, "%s", driveType);

   bool ok = CreateExtents(&c, p);
   // The close runs even after an error, but its own failure is reported only if nothing failed
   // before. Buffered descriptor text may be written out only here, so a full disk can first show
   // up at this point.
   if (fclose(c.desc) != 0 && ok) {
      Msg_Append("msg.plaindisk.create", "Unable to create file %s: %s.\n", path,
                 Msg_StrError(errno));
      ok = FALSE;
   }
   if (!ok) {
      if (c.cancelled) {
         Msg_Append("msg.plaindisk.create_cancelled", "Disk create cancelled.\n");
      }
      if (c.progressName != nullptr) {
         Msg_Progress(100, FALSE, "msg.plaindisk.extent_cancelled",
                      "Extent %s allocation cancelled.", c.progressName);
      }
      PlainDiskFreeState(c.st);
      Disk_Free(c.disk);
      return DISK_PROBE_FAILED;
   }
   PlainDiskSetSlots(c.disk, c.st, TRUE);
   return c.disk;
}

// Plans new, zero-filled extent files for at least numSectors sectors: the drive type picks the
// geometry, cylinders are rounded up, and the total is split evenly. Returns null for an unknown
// type, zero sectors, too many extents or lack of memory, and sets the geometry outputs only on
// success.
PlainDiskParams *
PlainDisk_GetFileParams(const char *path, const char *driveType, uint32_t numSectors,
                        uint32_t *cylinders, uint32_t *heads, uint32_t *sectors)
{
   uint32_t h, s;
   uint64_t cyl;
   auto cylsFor = [&](uint32_t hh, uint32_t ss) {
      uint64_t c = (uint64_t)hh * ss;
      return ((uint64_t)numSectors + c - 1) / c;
   };
   if (driveType == nullptr || numSectors == 0) {
      return nullptr;
   }
   if (strcmp(driveType, "ide") == 0) {
      h = 16;
      s = 63;
   } else if (strcmp(driveType, "scsi") == 0) {
      h = 64;
      s = 32;
      // Larger geometries are used once 1023 cylinders are exceeded. 4,000,000 sectors need 1954
      // cylinders at 64/32, so 128 heads are taken and give 977; 8,000,000 still need 1954 there
      // and end at 255/63 with 498.
      if (cylsFor(h, s) > 1023) {
         h = 128;
      }
      if (cylsFor(h, s) > 1023) {
         h = 255;
         s = 63;
      }
   } else {
      return nullptr;
   }
   cyl = cylsFor(h, s);
   uint64_t perCyl = (uint64_t)h * s;
   // For ide and 10,000,000 sectors, 1008 per cylinder give 9921 cylinders, and 4156 cylinders fit
   // an extent, hence 3 extents. The total becomes 10,000,368 and each extent 3,333,456 sectors.
   uint64_t cylsPerExtent = MAX_EXTENT_SECTORS / perCyl;
   uint64_t k = (cyl + cylsPerExtent - 1) / cylsPerExtent;
   if (k > DISK_MAX_PLAIN_EXTENTS) {
      Msg_Append("msg.plaindisk.toobig", "Disk too large - extent limit exceeded.\n");
      return nullptr;
   }
   PlainDiskParams *p = PlainDiskNewParams(driveType);
   if (p == nullptr) {
      Msg_Append("msg.plaindisk.malloc2", "Malloc failed in PlainDisk_GetFileParams.\n");
      return nullptr;
   }
   uint64_t total = perCyl * cyl;
   uint64_t size = (total + k - 1) / k;
   for (uint32_t i = 0; i < k; i++) {
      PlainDiskExtentParams *x = &p->extents[i];
      x->fileName = ExtentFileName(path, i + 1);
      if (x->fileName == nullptr) {
         Msg_Append("msg.plaindisk.malloc2", "Malloc failed in PlainDisk_GetFileParams.\n");
         PlainDisk_FreeParams(p);
         return nullptr;
      }
      p->numExtents++;
      x->start = (uint32_t)(i * size);
      // size is rounded up, so the last extent takes what is left and may be smaller.
      x->count = (uint32_t)(i + 1 == k ? total - (k - 1) * size : size);
      x->fill = TRUE;
      x->create = TRUE;
   }
   *cylinders = (uint32_t)cyl;
   *heads = h;
   *sectors = s;
   return p;
}

// Walks extents that must be sorted by start and gives each gap of 1 to 1024 sectors a read-only
// extent copied from device. Larger gaps are announced and stay uncovered. After a failure the
// record may already hold new extents, and it is still the caller's to free.
bool
PlainDisk_MakeExtents(const char *path, const char *device, PlainDiskParams *params)
{
   uint64_t next = 0;
   for (uint32_t i = 0; i < params->numExtents; i++) {
      PlainDiskExtentParams *cur = &params->extents[i];
      if (cur->start < next) {
         Msg_Append("msg.plaindisk.overlap", "Overlapping partitions found.\n");
         return FALSE;
      }
      uint64_t gap = cur->start - next;
      if (gap > MAX_SMALL_GAP) {
         Msg_Post(MSG_INFO, "msg.plaindisk.large_gap",
                  "There is a large gap between partitions on this\ndisk.  Attempts to access "
                  "sectors in this gap will\ngenerate warning messages.\n");
      } else if (gap > 0) {
         // With the first partition at sector 63, this adds an extent for sectors 0 to 62 at index
         // 0 and moves the partition to index 1.
         PlainDiskExtentParams *x = AddExtent(params, i);
         if (x == nullptr) {
            Msg_Append("msg.plaindisk.too_many_extents", "Extent limit exceeded.\n");
            return FALSE;
         }
         x->fileName = ExtentFileName(path, i + 1);
         x->sourceDevice = strdup(device);
         if (x->fileName == nullptr || x->sourceDevice == nullptr) {
            Msg_Append("msg.plaindisk.malloc1", "Malloc failed in PlainDisk_GetDeviceParams.\n");
            return FALSE;
         }
         x->start = (uint32_t)next;
         x->count = (uint32_t)gap;
         x->readOnly = TRUE;
         x->fill = TRUE;
         x->create = TRUE;
         x->copyFromDevice = TRUE;
         i++; // on to the partition the gap precedes
         // The old pointer now refers to the gap's slot, so look the partition up again before
         // next is computed from it.
         cur = &params->extents[i];
      }
      /* A partition extent covers its whole partition. */
      next = (uint64_t)cur->start + cur->count;
   }
   return TRUE;
}

// Describes an open plain disk in a new record owned by the caller. fill and create stay zero, so
// a creation from it takes the files as they are and only verifies their length.
PlainDiskParams *
PlainDisk_GetParams(Disk *disk, uint32_t *cylinders, uint32_t *heads, uint32_t *sectors)
{
   PlainDiskState *st = (PlainDiskState *)disk->priv;
   PlainDiskParams *p = PlainDiskNewParams(st->driveType);
   if (p == nullptr) {
      Msg_Append("msg.plaindisk.malloc3", "Malloc failed in PlainDisk_GetParams.\n");
      return nullptr;
   }
   for (int i = 0; i < st->numExtents; i++) {
      PlainDiskExtentParams *x = &p->extents[i];
      x->fileName = strdup(st->extents[i].fileName);
      if (x->fileName == nullptr) {
         Msg_Append("msg.plaindisk.malloc3", "Malloc failed in PlainDisk_GetParams.\n");
         PlainDisk_FreeParams(p);
         return nullptr;
      }
      p->numExtents++;
      x->start = st->extents[i].start;
      x->count = st->extents[i].count;
      x->readOnly = !st->extents[i].readWrite;
   }
   *cylinders = disk->geo.cylinders;
   *heads = disk->geo.heads;
   *sectors = disk->geo.sectors;
   return p;
}
