/*
 * FloppyImage.cpp --
 *
 *    The image back end: a file of 512-byte sectors holding a 1.44 MB
 *    medium (18 sectors, 2 heads, 80 cylinders), and FloppyImage_Create,
 *    which makes a blank one.  Everything but FloppyImage_Create runs in
 *    the controller's I/O process.
 */
#include "devices/floppy/FloppyBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Answers floppy commands from an ordinary file. FloppyImageConnectRoutine checks the file, fixes
// the geometry and the read-only state, and installs FloppyImageOps in the drive; commands then
// arrive through that table until a disconnect clears the descriptor and the table again. The
// handlers work on the controller's current drive and leave their outcome in fc->result and
// fc->res. FloppyImage_Create stands apart and shares only the write loop.
const char kTag[] = "F(556)";
// 18 sectors x 2 heads x 80 cylinders x 512 bytes makes 1474560 bytes.
enum { IMAGE_SIZE = FLOPPY_IMAGE_SECTORS * FLOPPY_SECTOR_SIZE };

// Takes the bytes of reads that are not bound for the guest, so the file is still read and the
// length checked while fc->buffer stays untouched.
uint8_t scratch[FLOPPY_BUFFER_SIZE];


// Loops until len bytes are in or the file ends. An error after some bytes returns the partial
// count; -1 means that nothing was read. Asking for 1024 bytes with 512 left in the file gives
// 512.
int
ImageRead(int fd, void *buf, uint32_t len)
{
   uint32_t done = 0;
   while (done < len) {
      ssize_t n = read(fd, static_cast<uint8_t *>(buf) + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return done > 0 ? (int)done : -1;
      }
      if (n == 0) {
         break;
      }
      done += (uint32_t)n;
   }
   return (int)done;
}


// Same contract as ImageRead, so a caller must compare the result with len and not just test for
// -1.
int
ImageWrite(int fd, const void *buf, uint32_t len)
{
   uint32_t done = 0;
   while (done < len) {
      ssize_t n = write(fd, static_cast<const uint8_t *>(buf) + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // Zero ends the loop as well, since retrying a write that makes no progress could spin
      // forever.
      if (n <= 0) {
         return done > 0 ? (int)done : -1;
      }
      done += (uint32_t)n;
   }
   return (int)done;
}


int64_t
ImageSeek(int fd, int64_t offset)
{
   return (int64_t)lseek(fd, (off_t)offset, SEEK_SET);
}


void
ImageReadSectors(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   // Assigned, not ORed in, so bits left by the previous command are dropped.
   fc->result = FLOPPY_RESULT_FINISHED;
   if (d->fd < 0) {
      FloppyResultNotReady(fc);
      return;
   }
   if (!FloppySeekTo(d, FloppySectorOffset(d))) {
      FloppyResultNotReady(fc);
      return;
   }
   bool toGuest = fc->op.dmaFound == 1;
   uint32_t count = fc->op.count;
   // The read happens whichever way the data goes: a command without a guest-bound DMA channel
   // still finds out whether its sectors are there.
   int n = ImageRead(d->fd, toGuest ? fc->buffer : scratch, count);
   FloppyEndTransfer(fc, d, n, count, toGuest, "FloppyImage: Short read (expected %d got %d)\n");
}


// Checks run from the drive to the request: open, write protection, DMA direction and range, then
// the seek. The file is not written until all have passed. In a full image a write of 512 bytes at
// 1474048 just fits, and one of 1024 bytes there is refused.
void
ImageWriteSectors(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   if (d->fd < 0) {
      Log("FloppyImage: Attempt to write w/floppy disabled (drive=%d).\n", d->number);
      FloppyResultNotReady(fc);
      return;
   }
   int64_t offset = FloppySectorOffset(d);
   uint32_t count = fc->op.count;
   if (d->readOnly) {
      FloppyResultWriteProtected(fc);
      return;
   }
   /* The medium is the file as it is: a write past its end would grow a
    * truncated image instead of failing as a real disk does. */
   if (fc->op.dmaFound != 2 || offset + count > d->size) {
      Log("FloppyImage: write of %u bytes at %lld refused (image of %lld bytes)\n", count,
          (long long)offset, (long long)d->size);
      FloppyResultNotReady(fc);
      return;
   }
   if (!FloppySeekTo(d, offset)) {
      FloppyResultNotReady(fc);
      return;
   }
   int n = ImageWrite(d->fd, fc->buffer, count);
   FloppyEndTransfer(fc, d, n, count, false, "FloppyImage: Short write (expected %d got %d)\n");
}


// Answers from the drive's state without touching the file. The low three bits of param[1], drive
// and head, are echoed.
void
ImageSenseDriveStatus(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   fc->res[0] = (uint8_t)((fc->param[1] & 7) | FDC_ST3_READY | FDC_ST3_TWO_SIDED |
                          (d->readOnly ? FDC_ST3_WRITE_PROTECT : 0));
}


// Takes the cylinder and head from the first two bytes of the guest's buffer and fills the whole
// track, whatever the later bytes say.
void
ImageFormatTrack(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   uint32_t cyl = fc->buffer[0], head = fc->buffer[1];
   // Both values are guest bytes of up to 255, so they are checked before an offset is made from
   // them.
   if (d->fd < 0 || cyl >= d->cylinders || head >= d->heads) {
      FloppyResultNotReady(fc);
      return;
   }
   if (d->readOnly) {
      FloppyResultWriteProtected(fc);
      return;
   }
   // Tracks alternate heads within a cylinder: cylinder 1, head 1 is track 1 + 1 * 2 = 3 and
   // starts at 3 * 512 * 18 = 27648.
   int64_t offset = (int64_t)(head + cyl * d->heads) * FLOPPY_SECTOR_SIZE * d->sectors;
   // The whole track has to lie inside the file, or formatting would grow it. The seek comes last
   // and is skipped when the range fails.
   if (offset + (int64_t)d->sectors * FLOPPY_SECTOR_SIZE > d->size || !FloppySeekTo(d, offset)) {
      FloppyResultNotReady(fc);
      return;
   }
   uint8_t sector[FLOPPY_SECTOR_SIZE];
   memset(sector, fc->param[5], sizeof sector);
   for (uint32_t s = 0; s < d->sectors; s++) {
      int n = ImageWrite(d->fd, sector, sizeof sector);
      // A partial write moves the file offset too, so position follows before the error is
      // handled.
      if (n > 0) {
         d->position += n;
      }
      if (n != (int)sizeof sector) {
         if (n < 0) {
            Log("FloppyImage: Write error (-1)\n");
         } else {
            Log("FloppyImage: Short write (expected %d got %d)\n", (int)sizeof sector, n);
         }
         FloppyResultNotReady(fc);
         return;
      }
   }
   // The upper bits stay zero, which in ST0 means normal termination.
   fc->res[0] = fc->param[1] & 7;
}


/* Only READ ID has an answer for an image; every other raw command gets
 * the not-ready result, which the guest sees as a failed command. */
void
ImagePassThrough(FloppyController *fc)
{
   fc->result = FLOPPY_RESULT_FINISHED;
   if (fc->param[0] == 0x4A) {
      // A fixed answer with no file access: ST0 with the head bit set, ST1 and ST2 clear, then
      // cylinder 0, head 1, sector 6 and size code 2, which is 128 << 2 = 512 bytes. Drive 1 gets
      // 5 in res[0].
      fc->res[0] = (uint8_t)((fc->param[1] & 3) | 4);
      fc->res[1] = fc->res[2] = 0;
      fc->res[3] = 0;
      fc->res[4] = 1;
      fc->res[5] = 6;
      fc->res[6] = 2;
      return;
   }
   if (fc->param[0] == 0x66) {
      Log("FloppyImage: Strange Geometry Not supported.\n");
   }
   FloppyResultNotReady(fc);
}


void
ImageDisconnect(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   if (d->present && d->connected) {
      FloppyImageDisconnectRoutine(fc);
   }
}


// Never reports a change. The 0 returned here also tells FloppyTrackCacheRoutine to keep its
// cache, where 1 would empty it and -1 would mean no medium.
int
ImageReadDiskChange(FloppyController *fc, uint8_t *out)
{
   *out = 0;
   FloppyCurrentDrive(fc)->diskChange = 0;
   return 0;
}


// Leaves fd and ops alone, so it may only be used before the connect routine has set them.
void
ConnectFailed(FloppyController *fc, FloppyDrive *d)
{
   Log("FloppyImage: Connect error: %s will be disconnected.\n", d->fileName);
   d->diskChange = 2;
   fc->result = FLOPPY_RESULT_FAILED;
}

} // namespace


// The initializer is positional: entries must stay in the member order of FloppyOps.
const FloppyOps FloppyImageOps = {
   ImageRead,        ImageSeek,        ImageReadSectors, ImageWriteSectors,   ImageSenseDriveStatus,
   ImageFormatTrack, ImagePassThrough, ImageDisconnect,  ImageReadDiskChange,
};


void
FloppyImageConnectRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   FloppyDrive *d = FloppyCurrentDrive(fc);
   if (access(d->fileName, F_OK) != 0) {
      Msg_Append(
         "msg.floppyImage.nofile",
         "FloppyImage: '%s' does not exist and therefore\ncannot be connected as a floppy image.\n",
         d->fileName);
      ConnectFailed(fc, d);
      return;
   }
   if (access(d->fileName, R_OK) != 0) {
      Msg_Append(
         "msg.floppyImage.cantRead",
         "FloppyImage: '%s' is not readable and therefore\ncannot be connected a floppy image\n",
         d->fileName);
      ConnectFailed(fc, d);
      return;
   }
   /* A file nobody may write is a write-protected medium, also for a
    * user whom the host would let write it anyway. */
   struct stat st;
   d->readOnly =
      access(d->fileName, W_OK) != 0 || (stat(d->fileName, &st) == 0 && (st.st_mode & 0222) == 0);
   int fd = open(d->fileName, (d->readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
   if (fd < 0) {
      Msg_Append("msg.floppyImage.cantOpen", "Cannot open floppy image %s: %s\n", d->fileName,
                 strerror(errno));
      ConnectFailed(fc, d);
      return;
   }
   // If fstat fails the size becomes 0, which cannot equal IMAGE_SIZE, so the drive ends up
   // read-only.
   d->size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
   if (d->size != IMAGE_SIZE && !d->readOnly) {
      /* Only a whole 1.44 MB image is written to: the sectors of a cut or
       * odd-sized file do not sit where the guest expects them. */
      Log("FloppyImage: %s holds %lld bytes, not %d: connected read-only\n", d->fileName,
          (long long)d->size, IMAGE_SIZE);
      // The descriptor stays open for writing here; it is this flag, tested by the write and
      // format handlers, that keeps them off the file.
      d->readOnly = 1;
   }
   // The setting only causes a log line; no lock is taken.
   if (Config_GetBool(TRUE, "disk.locking")) {
      Log("FloppyImage: %s of Images not yet supported\n", "Locking");
   }
   d->fd = fd;
   d->ops = &FloppyImageOps;
   d->position = 0;
   d->sectors = 18;
   d->heads = 2;
   d->cylinders = 80;
   d->trackCache = 0;
   d->diskChange = 1;
   fc->result = 0;
}


// Can be called on a drive that is not open: it logs that and still resets the fields. With ops
// null, later commands get the not-ready result from OpsOf.
void
FloppyImageDisconnectRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   FloppyDrive *d = FloppyCurrentDrive(fc);
   if (d->fd < 0) {
      Log("FloppyImage: disconnect of drive %d, which is not open\n", d->number);
   } else {
      if (Config_GetBool(TRUE, "disk.locking")) {
         Log("FloppyImage: %s of Images not yet supported\n", "Unlocking");
      }
      close(d->fd);
   }
   d->fd = -1;
   d->ops = nullptr;
   d->readOnly = 0;
   d->diskChange = 2;
   fc->result = 0;
   (void)kTag;
}


// Truncates a file already at path, and on failure removes it, so no partial image is left behind.
// Returns true only after every sector is written and the close succeeded.
bool
FloppyImage_Create(const char *path)
{
   int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      Msg_Append("msg.floppyimage.badopen", "Cannot create image file %s: %s\n", path,
                 strerror(errno));
      return false;
   }
   uint8_t sector[FLOPPY_SECTOR_SIZE] = {};
   for (int i = 0; i < FLOPPY_IMAGE_SECTORS; i++) {
      int n = ImageWrite(fd, sector, sizeof sector);
      if (n == (int)sizeof sector) {
         continue;
      }
      if (n < 0) {
         Msg_Append("msg.floppyimage.badwrite", "Error writing to floppy image file %s: %s.\n",
                    path, strerror(errno));
      } else {
         // A short count can come without an error code, so a full disk is assumed when errno is
         // 0.
         Msg_Append("msg.floppyimage.shortwrite", "Cannot complete write to image file %s: %s.\n",
                    path, strerror(errno != 0 ? errno : ENOSPC));
      }
      close(fd);
      unlink(path);
      return false;
   }
   // Some file systems report a delayed write error only at close.
   if (close(fd) != 0) {
      Msg_Append("msg.floppyimage.badwrite", "Error writing to floppy image file %s: %s.\n", path,
                 strerror(errno));
      unlink(path);
      return false;
   }
   return true;
}
