/*
 * HostCDROMImage.cpp --
 *
 *    An image file of 2048-byte data sectors standing in for a host
 *    CD-ROM drive, and the default table of host requests that sends each
 *    descriptor to the image requests or to the Linux drive requests.
 *
 *    An image answers as a drive with its tray closed and a data disc in
 *    it: one mode 1 data track 1 at block 0, the lead-out at the image's
 *    size in sectors, one session, no audio.  A file whose size is not a
 *    whole number of sectors reads the rest of its last sector as zeros.
 *    The descriptors opened on image files are kept in a small fixed
 *    table, which is all the state this file has.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/disk/HostCDROM.h"
#include "lib/msg/Log.h"

namespace {

enum {
   IMAGE_SLOTS = 16,
   IMAGE_LEAD_IN = 150, // frames before block 0 in MSF addresses
   IMAGE_CTRL_DATA = 4, // control bits of a data track
   IMAGE_ADR_POSITION = 1,
};

/* One descriptor opened on an image file. */
struct ImageSlot {
   bool inUse;
   int fd;
   uint32_t sectors;   // the file's size in sectors, a partial last one counted
   uint64_t fileBytes; // the file's size at open
   int64_t position;   // where the next read starts
   int options;        // drive options set through this descriptor
   int locked;
};

ImageSlot gSlots[IMAGE_SLOTS];

ImageSlot *
ImageFind(int fd)
{
   if (fd < 0) {
      return nullptr;
   }
   for (ImageSlot &s : gSlots) {
      if (s.inUse && s.fd == fd) {
         return &s;
      }
   }
   return nullptr;
}

/* The slot of an image descriptor; EBADF for any other descriptor. */
ImageSlot *
ImageSlotOf(int fd)
{
   ImageSlot *s = ImageFind(fd);
   if (s == nullptr) {
      errno = EBADF;
   }
   return s;
}

bool
IsRegularFile(const char *path)
{
   struct stat sb;
   return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

/* A block number as an address in the asked form; MSF stops at its largest value. */
void
ImageAddr(uint32_t block, bool msf, CdromAddr *a)
{
   memset(a, 0, sizeof *a);
   if (!msf) {
      a->lba = (int32_t)block;
      return;
   }
   uint64_t n = (uint64_t)block + IMAGE_LEAD_IN;
   if (n / 4500 > 0xFF) {
      a->minute = 0xFF;
      a->second = 59;
      a->frame = 74;
      return;
   }
   a->minute = (uint8_t)(n / 4500);
   a->second = (uint8_t)(n % 4500 / 75);
   a->frame = (uint8_t)(n % 75);
}

/* Opens an image read-only; nonBlocking marks the drive's request descriptors. */
int
ImgOpen(const char *path, bool nonBlocking)
{
   ImageSlot *slot = nullptr;
   for (ImageSlot &s : gSlots) {
      if (!s.inUse) {
         slot = &s;
         break;
      }
   }
   /* O_NONBLOCK keeps a FIFO put in the file's place from holding the open. */
   int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
   if (fd < 0) {
      return -1;
   }
   struct stat sb;
   int err = 0;
   if (fstat(fd, &sb) != 0) {
      err = errno;
   } else if (!S_ISREG(sb.st_mode)) {
      err = S_ISDIR(sb.st_mode) ? EISDIR : ENODEV;
   }
   if (err != 0) {
      close(fd);
      errno = err;
      return -1;
   }
   if (slot == nullptr) {
      close(fd);
      errno = EMFILE;
      return -1;
   }
   uint64_t bytes = (uint64_t)sb.st_size;
   uint64_t sectors = (bytes + CDROM_SECTOR_SIZE - 1) / CDROM_SECTOR_SIZE;
   /* Told when a data descriptor opens, not for each request descriptor. */
   bool tell = !nonBlocking;
   if (sectors > (uint64_t)INT32_MAX) {
      if (tell) {
         Log("CDROM: image '%s' holds more sectors than a disc can address; only the first "
             "%d are seen\n",
             path, (int)INT32_MAX);
      }
      sectors = INT32_MAX;
      bytes = sectors * CDROM_SECTOR_SIZE;
   }
   if (tell && bytes % CDROM_SECTOR_SIZE != 0) {
      Log("CDROM: image '%s' ends inside a sector; the rest of it reads as zeros\n", path);
   }
   slot->inUse = TRUE;
   slot->fd = fd;
   slot->sectors = (uint32_t)sectors;
   slot->fileBytes = bytes;
   slot->position = 0;
   slot->options = 0;
   slot->locked = 0;
   return fd;
}

int
ImgClose(int fd)
{
   ImageSlot *s = ImageSlotOf(fd);
   if (s == nullptr) {
      return -1;
   }
   s->inUse = FALSE;
   s->fd = -1;
   return close(fd);
}

int
ImgDriveStatus(int fd)
{
   return ImageSlotOf(fd) != nullptr ? CDROM_HOST_DISC_OK : -1;
}

int
ImgMediaChanged(int fd)
{
   return ImageSlotOf(fd) != nullptr ? 0 : -1;
}

int
ImgDiscStatus(int fd)
{
   return ImageSlotOf(fd) != nullptr ? CDROM_HOST_DISC_DATA1 : -1;
}

int
ImgSetOptions(int fd, int options)
{
   ImageSlot *s = ImageSlotOf(fd);
   if (s == nullptr) {
      return -1;
   }
   s->options |= options;
   return s->options;
}

int
ImgClearOptions(int fd, int options)
{
   ImageSlot *s = ImageSlotOf(fd);
   if (s == nullptr) {
      return -1;
   }
   s->options &= ~options;
   return s->options;
}

int
ImgLockDoor(int fd, int lock)
{
   ImageSlot *s = ImageSlotOf(fd);
   if (s == nullptr) {
      return -1;
   }
   s->locked = lock != 0;
   return 0;
}

int
ImgOk(int fd)
{
   return ImageSlotOf(fd) != nullptr ? 0 : -1;
}

int
ImgTocHeader(int fd, uint8_t *first, uint8_t *last)
{
   if (ImageSlotOf(fd) == nullptr) {
      return -1;
   }
   *first = 1;
   *last = 1;
   return 0;
}

int
ImgTocEntry(int fd, uint8_t track, bool msf, CdromTocEntry *e)
{
   ImageSlot *s = ImageSlotOf(fd);
   if (s == nullptr) {
      return -1;
   }
   if (track != 1 && track != 0xAA) {
      errno = EINVAL;
      return -1;
   }
   e->adr = IMAGE_ADR_POSITION;
   e->ctrl = IMAGE_CTRL_DATA;
   ImageAddr(track == 1 ? 0 : s->sectors, msf, &e->addr);
   return 0;
}

int
ImgMultiSession(int fd, bool, bool *isMulti)
{
   if (ImageSlotOf(fd) == nullptr) {
      return -1;
   }
   *isMulti = FALSE;
   return 0;
}

int
ImgSubChannel(int fd, bool msf, CdromSubChannel *sub)
{
   if (ImageSlotOf(fd) == nullptr) {
      return -1;
   }
   memset(sub, 0, sizeof *sub);
   sub->audioStatus = CDAUDIO_NO_STATUS;
   sub->adr = IMAGE_ADR_POSITION;
   sub->ctrl = IMAGE_CTRL_DATA;
   sub->track = 1;
   sub->index = 1;
   ImageAddr(0, msf, &sub->absolute); // the track-relative address stays zero
   return 0;
}

/* Audio requests: a data disc has nothing to play. */
int
ImgNoAudio(int fd)
{
   if (ImageSlotOf(fd) != nullptr) {
      errno = EIO;
   }
   return -1;
}

int
ImgPlayMsf(int fd, const uint8_t *)
{
   return ImgNoAudio(fd);
}

int
ImgReadAudio(int fd, uint32_t, uint8_t *)
{
   return ImgNoAudio(fd);
}

uint32_t
ImgNow(void)
{
   return (uint32_t)time(nullptr);
}

int64_t
ImgSeek(int fd, int64_t offset)
{
   ImageSlot *s = ImageSlotOf(fd);
   if (s == nullptr) {
      return -1;
   }
   if (offset < 0) {
      errno = EINVAL;
      return -1;
   }
   s->position = offset;
   return offset;
}

/* Reads at the slot's position; the part of the last sector past the end of the file is zeros. */
int64_t
ImgRead(int fd, void *buf, size_t length)
{
   ImageSlot *s = ImageSlotOf(fd);
   if (s == nullptr) {
      return -1;
   }
   uint64_t end = (uint64_t)s->sectors * CDROM_SECTOR_SIZE;
   uint64_t pos = (uint64_t)s->position;
   if (pos >= end) {
      return 0;
   }
   uint64_t want = length < end - pos ? length : end - pos;
   uint64_t fromFile = pos < s->fileBytes ? s->fileBytes - pos : 0;
   if (fromFile > want) {
      fromFile = want;
   }
   uint8_t *out = (uint8_t *)buf;
   uint64_t done = 0;
   while (done < fromFile) {
      ssize_t n = pread(fd, out + done, (size_t)(fromFile - done), (off_t)(pos + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         if (done == 0) {
            return -1;
         }
         break;
      }
      if (n == 0) {
         break; // the file shrank since it was opened
      }
      done += (uint64_t)n;
   }
   if (done == fromFile) {
      memset(out + done, 0, (size_t)(want - done));
      done = want;
   }
   s->position = (int64_t)(pos + done);
   return (int64_t)done;
}

/* The default table: image descriptors to the image requests, the rest to the drive. */
int
DefOpen(const char *path, bool nonBlocking)
{
   if (IsRegularFile(path)) {
      return CDROMHost_ImageOps.open(path, nonBlocking);
   }
   return CDROMHost_LinuxOps.open(path, nonBlocking);
}

const CDROMHostOps *
OpsFor(int fd)
{
   return ImageFind(fd) != nullptr ? &CDROMHost_ImageOps : &CDROMHost_LinuxOps;
}

int
DefClose(int fd)
{
   return OpsFor(fd)->close(fd);
}

int
DefDriveStatus(int fd)
{
   return OpsFor(fd)->driveStatus(fd);
}

int
DefMediaChanged(int fd)
{
   return OpsFor(fd)->mediaChanged(fd);
}

int
DefDiscStatus(int fd)
{
   return OpsFor(fd)->discStatus(fd);
}

int
DefSetOptions(int fd, int options)
{
   return OpsFor(fd)->setOptions(fd, options);
}

int
DefClearOptions(int fd, int options)
{
   return OpsFor(fd)->clearOptions(fd, options);
}

int
DefLockDoor(int fd, int lock)
{
   return OpsFor(fd)->lockDoor(fd, lock);
}

int
DefVolRead(int fd)
{
   return OpsFor(fd)->volRead(fd);
}

int
DefTocHeader(int fd, uint8_t *first, uint8_t *last)
{
   return OpsFor(fd)->readTocHeader(fd, first, last);
}

int
DefTocEntry(int fd, uint8_t track, bool msf, CdromTocEntry *e)
{
   return OpsFor(fd)->readTocEntry(fd, track, msf, e);
}

int
DefMultiSession(int fd, bool msf, bool *isMulti)
{
   return OpsFor(fd)->multiSession(fd, msf, isMulti);
}

int
DefSubChannel(int fd, bool msf, CdromSubChannel *sub)
{
   return OpsFor(fd)->subChannel(fd, msf, sub);
}

int
DefPlayMsf(int fd, const uint8_t *startEnd)
{
   return OpsFor(fd)->playMsf(fd, startEnd);
}

int
DefPause(int fd)
{
   return OpsFor(fd)->pause(fd);
}

int
DefResume(int fd)
{
   return OpsFor(fd)->resume(fd);
}

int
DefStop(int fd)
{
   return OpsFor(fd)->stop(fd);
}

int
DefEject(int fd)
{
   return OpsFor(fd)->eject(fd);
}

int
DefCloseTray(int fd)
{
   return OpsFor(fd)->closeTray(fd);
}

int
DefReadAudio(int fd, uint32_t lba, uint8_t *frame)
{
   return OpsFor(fd)->readAudio(fd, lba, frame);
}

int64_t
DefSeek(int fd, int64_t offset)
{
   return OpsFor(fd)->seek(fd, offset);
}

int64_t
DefRead(int fd, void *buf, size_t length)
{
   return OpsFor(fd)->read(fd, buf, length);
}

} // namespace

const CDROMHostOps CDROMHost_ImageOps = {
   ImgOpen,         ImgClose,     ImgDriveStatus, ImgMediaChanged, ImgDiscStatus, ImgSetOptions,
   ImgClearOptions, ImgLockDoor,  ImgOk,          ImgTocHeader,    ImgTocEntry,   ImgMultiSession,
   ImgSubChannel,   ImgPlayMsf,   ImgNoAudio,     ImgNoAudio,      ImgNoAudio,    ImgOk,
   ImgOk,           ImgReadAudio, ImgSeek,        ImgRead,         ImgNow,
};

const CDROMHostOps CDROMHost_DefaultOps = {
   DefOpen,         DefClose,     DefDriveStatus, DefMediaChanged, DefDiscStatus, DefSetOptions,
   DefClearOptions, DefLockDoor,  DefVolRead,     DefTocHeader,    DefTocEntry,   DefMultiSession,
   DefSubChannel,   DefPlayMsf,   DefPause,       DefResume,       DefStop,       DefEject,
   DefCloseTray,    DefReadAudio, DefSeek,        DefRead,         ImgNow,
};
