/*
 * FloppyHost.cpp --
 *
 *    The host drive back end: a host floppy drive behind the drive layer
 *    (FloppyHostDriveOps), by default the Linux floppy driver's requests
 *    (drive state, geometry, raw commands).  Runs in the controller's I/O
 *    process; the track cache for these drives is in FloppyRoutines.cpp.
 */
#include "devices/floppy/FloppyBackend.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Main.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(555)";

/* ---- the Linux floppy driver ---------------------------------------------- */

int
LinuxOpen(const char *path)
{
   // O_NONBLOCK allows opening a drive without a medium, and O_SYNC makes a write return after the
   // data went out. O_EXCL on a block device fails with EBUSY if the system has it in use, such as
   // mounted, a case FloppyHostConnectRoutine reports separately.
   return open(path, O_RDWR | O_EXCL | O_NONBLOCK | O_SYNC | O_CLOEXEC);
}


void
LinuxClose(int fd)
{
   close(fd);
}


// With poll set the driver queries the drive itself; without it, the driver's last known state is
// returned. On failure st is untouched and errno is left for the caller.
int
LinuxState(int fd, bool poll, FloppyHostState *st)
{
   struct floppy_drive_struct ds;
   if (ioctl(fd, poll ? FDPOLLDRVSTAT : FDGETDRVSTAT, &ds) != 0) {
      return -1;
   }
   st->flags = (uint32_t)ds.flags;
   st->generation = ds.generation;
   return 0;
}


int
LinuxGeometry(int fd, FloppyHostGeometry *g)
{
   struct floppy_struct fs;
   if (ioctl(fd, FDGETPRM, &fs) != 0) {
      return -1;
   }
   g->sectors = fs.sect;
   g->heads = fs.head;
   g->tracks = fs.track;
   return 0;
}


// Translates the request into the driver's structure. Command and reply lengths are both cut to
// the size of the arrays they are copied into, and the reply fields are written on success alone.
int
LinuxRawCommand(int fd, FloppyRawRequest *r)
{
   struct floppy_raw_cmd raw;
   memset(&raw, 0, sizeof raw);
   raw.flags = r->flags;
   raw.data = r->data;
   raw.length = r->length;
   raw.buffer_length = (long)r->bufferLength;
   uint32_t n = r->cmdCount < sizeof raw.cmd ? r->cmdCount : (uint32_t)sizeof raw.cmd;
   memcpy(raw.cmd, r->cmd, n);
   raw.cmd_count = (unsigned char)n;
   raw.track = (int)r->track;
   int rc;
   // A signal can interrupt the request, so it is repeated after 100 microseconds until it
   // succeeds or fails for another reason.
   while ((rc = ioctl(fd, FDRAWCMD, &raw)) != 0 && errno == EINTR) {
      usleep(100);
   }
   if (rc != 0) {
      return -1;
   }
   r->replyCount = raw.reply_count < sizeof r->reply ? raw.reply_count : (uint32_t)sizeof r->reply;
   memcpy(r->reply, raw.reply, r->replyCount);
   return 0;
}


int
LinuxRead(int fd, void *buf, uint32_t len)
{
   return (int)read(fd, buf, len);
}


int
LinuxWrite(int fd, const void *buf, uint32_t len)
{
   return (int)write(fd, buf, len);
}


int64_t
LinuxSeek(int fd, int64_t offset)
{
   return (int64_t)lseek(fd, (off_t)offset, SEEK_SET);
}


const FloppyHostDriveOps kLinuxDrive = {
   LinuxOpen,       LinuxClose, LinuxState, LinuxGeometry,
   LinuxRawCommand, LinuxRead,  LinuxWrite, LinuxSeek,
};

// One table for all host drives, looked up at each call. Descriptors are used with whatever table
// is current, so it must not be swapped while a drive is open.
const FloppyHostDriveOps *drive = &kLinuxDrive;
// Target for reads whose data nobody wants: verifying reads and the probe at connect time. Its
// content is never used, so drives can share it.
uint8_t scratch[FLOPPY_BUFFER_SIZE];

/* ---- the back end ------------------------------------------------------------- */

int
HostRead(int fd, void *buf, uint32_t len)
{
   return drive->read(fd, buf, len);
}


int64_t
HostSeek(int fd, int64_t offset)
{
   return drive->seek(fd, offset);
}


// Sets all three geometry fields in either case. If the driver gives no usable answer, the common
// 1.44 MB layout of 18 sectors, 80 cylinders and 2 heads is assumed, so later offset and range
// calculations never see a zero.
void
ReadGeometry(FloppyDrive *d)
{
   FloppyHostGeometry g = {};
   if (drive->geometry(d->fd, &g) == 0 && g.sectors > 0 && g.heads > 0 && g.tracks > 0) {
      Log("Linux_Floppy: Detected Geometry: %d Sect/Track, %d Tracks, %d Heads\n", g.sectors,
          g.tracks, g.heads);
      d->sectors = g.sectors;
      d->cylinders = g.tracks;
      d->heads = g.heads;
   } else {
      Log("Linux_Floppy: Failed to detect Geometry: '%s' \n", strerror(errno));
      d->sectors = 18;
      d->cylinders = 80;
      d->heads = 2;
   }
}


/* The drive state, asked again without polling when interrupted; a
 * failure has no answer the guest could see. */
FloppyHostState
DriveState(FloppyDrive *d)
{
   FloppyHostState st = {};
   if (drive->state(d->fd, true, &st) != 0) {
      if (errno != EINTR || drive->state(d->fd, false, &st) != 0) {
         Log("Linux_Floppy: Get & Poll Stats ioctls failed: %s\n", strerror(errno));
         Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
      }
   }
   return st;
}


bool
SeekTo(FloppyDrive *d, int64_t offset)
{
   if (!FloppySeekTo(d, offset)) {
      Log("Linux_Floppy: Seek failed %s\n", strerror(errno));
      return false;
   }
   return true;
}


// Reads op.count bytes at the drive's current sector, which RunRead has validated and limited to
// the buffer size. result is set first, so that each early return still completes the command and
// FloppyEndTransfer can add its flags.
void
HostReadSectors(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   if (d->fd < 0) {
      Log("Linux_Floppy: Attempt to read w/floppy disabled (drive=%d.\n", d->number);
      FloppyResultNotReady(fc);
      return;
   }
   if (!SeekTo(d, FloppySectorOffset(d))) {
      FloppyResultNotReady(fc);
      return;
   }
   // Data for the guest goes to fc->buffer; for other DMA types the medium is still read, so
   // errors show up, but the bytes are dropped.
   bool toGuest = fc->op.dmaFound == 1;
   uint32_t count = fc->op.count;
   int n = drive->read(d->fd, toGuest ? fc->buffer : scratch, count);
   if (n < 0 && !toGuest) {
      Log("Linux_Floppy: Read failed: %s\n", strerror(errno));
   }
   FloppyEndTransfer(fc, d, n, count, toGuest,
                     toGuest ? "Linux_Floppy: Short read (expected %d got %d)\n"
                             : "Linux_Floppy: Short read verify (expected %d got %d)\n");
}


// Writes what RunWrite copied into fc->buffer before issuing the request.
void
HostWriteSectors(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   if (d->fd < 0) {
      Log("Linux_Floppy: Attempt to write w/floppy disabled (drive=%d).\n", d->number);
      FloppyResultNotReady(fc);
      return;
   }
   // RunWrite fills the buffer for one DMA type only. With another type it would hold leftover
   // bytes, so the command ends as not ready before the medium is touched.
   if (fc->op.dmaFound != 2 || !SeekTo(d, FloppySectorOffset(d))) {
      FloppyResultNotReady(fc);
      return;
   }
   uint32_t count = fc->op.count;
   int n = drive->write(d->fd, fc->buffer, count);
   // A read-only medium gets its own result, which lets the guest tell write protection from a
   // drive that does not respond. Nothing was written, so position stays unchanged.
   if (n < 0 && errno == EROFS) {
      Log("Linux_Floppy: Attempt to write to read-only disk.\n");
      FloppyResultWriteProtected(fc);
      fc->result |= FLOPPY_RESULT_ADVANCE;
      return;
   }
   if (n < 0) {
      Log("Linux_Floppy: Write failed: %s\n", strerror(errno));
   }
   FloppyEndTransfer(fc, d, n, count, false, "Linux_Floppy: Short write (expected %d got %d)\n");
}


// Supplies drive, ready, two-sided and write-protect bits. The track 0 bit is missing on purpose:
// RunSenseDrive adds it once this routine is done.
void
HostSenseDriveStatus(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   uint8_t drv = fc->param[1] & 7;
   if (d->fd < 0) {
      Log("Linux_Floppy: Attempt to get drive status w/floppy disabled\n");
      fc->res[0] = (uint8_t)(drv | 0x68);
      return;
   }
   FloppyHostState st = DriveState(d);
   fc->res[0] = (uint8_t)(drv | FDC_ST3_READY | FDC_ST3_TWO_SIDED |
                          ((st.flags & FLOPPY_HOST_WRITABLE) ? 0 : FDC_ST3_WRITE_PROTECT));
}


// Runs the guest's command bytes on the real controller and takes over its reply, including its
// length, which replaces the count from the command table. If the drive is closed or the request
// fails, the guest gets the single invalid-command byte instead.
void
HostPassThrough(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   if (d->fd < 0) {
      Log("Linux_Floppy: Attempt to Passthrough w/floppy disabled.\n");
      fc->res[0] = FDC_ST0_INVALID;
      fc->resultCount = 1;
      return;
   }
   FloppyRawRequest r = {};
   r.flags = fc->op.rawFlags;
   r.data = fc->buffer;
   r.length = fc->op.count;
   r.bufferLength = 18432;
   // params counts the command byte too, so fc->param is copied from index 0.
   r.cmdCount = fc->cmd != nullptr ? fc->cmd->params : 1;
   memcpy(r.cmd, fc->param, r.cmdCount);
   r.track = d->curCylinder;
   if (drive->rawCommand(d->fd, &r) != 0) {
      Log("Linux_Floppy: FDRAWCMD ioctl on drive %s failed: %s\n", d->fileName, strerror(errno));
      fc->res[0] = FDC_ST0_INVALID;
      fc->resultCount = 1;
      return;
   }
   memcpy(fc->res, r.reply, r.replyCount);
   fc->resultCount = r.replyCount;
   if (r.replyCount > 0 && (fc->res[0] & 0xC0) != 0) {
      // Some abnormal ends are turned into success. A reply starting 0x41, 0x80 becomes 0x01,
      // 0x00: the two top bits of the first byte and the whole second byte are cleared. The mask
      // 0x1F strips the modifier bits, so 0x46 and 0xE6 both count as READ DATA, for which a
      // second byte of 0x04 is accepted as well if the third is 0.
      bool benign = (fc->res[0] & 0xC0) == FDC_ST0_ABNORMAL && r.replyCount > 1 &&
                    (fc->res[1] == 0x80 || fc->res[1] == 0x10 ||
                     ((fc->param[0] & 0x1F) == 0x06 && fc->res[1] == 0x04 && fc->res[2] == 0));
      if (benign) {
         Log("Floppy: Either error or host isn't using Floppy DMA\n");
         fc->res[0] &= 0x3F;
         fc->res[1] = 0;
      } else {
         Log("Floppy: Error detected, this is normal if booting linux off a floppy\n");
      }
   }
}


void
HostDisconnect(FloppyController *fc)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   if (d->present && d->connected) {
      FloppyHostDisconnectRoutine(fc);
   }
}


// Compares the driver's disk generation with mediaId. Returns 0 for the same medium, 1 for a new
// one whose geometry has been read, and -1 if there is none to use. A negative mediaId marks a
// generation without a confirmed disk: connecting at generation 3 can store -3, generation 3 then
// still gives -1, and generation 4 gives 1 and is stored.
int
HostReadDiskChange(FloppyController *fc, uint8_t *out)
{
   FloppyDrive *d = FloppyCurrentDrive(fc);
   *out = 0;
   if (d->fd < 0) {
      Log("Linux_Floppy: Attempt to DIR w/floppy disabled. (drive=%d)\n", d->number);
      d->diskChange = 2;
      return -1;
   }
   FloppyHostState st = DriveState(d);
   if (st.flags & FLOPPY_HOST_LOOK) {
      uint8_t byte;
      // Reading a byte makes the driver access the medium. The local generation is raised to count
      // this look, and position follows the byte read.
      if (drive->read(d->fd, &byte, 1) != 1) {
         d->diskChange = 2;
         return -1;
      }
      st.generation++;
      d->position += 1;
   }
   if (st.generation == d->mediaId) {
      d->diskChange = 0;
      return 0;
   }
   if (st.generation == -d->mediaId) {
      d->diskChange = 1;
      return -1;
   }
   ReadGeometry(d);
   // The new medium starts from a known offset, so that position and the descriptor agree again.
   if (drive->seek(d->fd, 0) != 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   d->position = 0;
   d->diskChange = 1;
   d->mediaId = st.generation;
   return 1;
}

} // namespace


// Initialised by position, so the order must match FloppyOps. The same pass-through function
// serves both generic commands and formatting.
const FloppyOps FloppyHostOps = {
   HostRead,        HostSeek,        HostReadSectors, HostWriteSectors,   HostSenseDriveStatus,
   HostPassThrough, HostPassThrough, HostDisconnect,  HostReadDiskChange,
};


// Replaces the driver calls beneath this back end; null restores the Linux ones. The pointer is
// kept, not a copy, so the table must stay valid while in use.
void
FloppyHost_SetDriveOps(const FloppyHostDriveOps *ops)
{
   drive = ops != nullptr ? ops : &kLinuxDrive;
}


// Opens the drive named by d->fileName, sets up the cache buffer and decides whether a medium is
// present. A missing medium is not a failure, but a busy or unusable file is: then fd stays
// negative, ops is null and the result is FLOPPY_RESULT_FAILED. The drive must not be open
// already.
void
FloppyHostConnectRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   FloppyDrive *d = FloppyCurrentDrive(fc);
   if (d->fd >= 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   d->ops = &FloppyHostOps;
   int fd = drive->open(d->fileName);
   FloppyHostState st = {};
   if (fd < 0) {
      // Saved because logging may change errno before the comparison with EBUSY.
      int err = errno;
      Log("Linux_Floppy: open for %s failed: %s\n", d->fileName, strerror(err));
      if (err == EBUSY) {
         Msg_Post(MSG_ERROR, "msg.floppy.busyFile",
                  "The filename %s is busy.  Please make sure that it\npoints to the correct "
                  "file and that it isn't currently in use\nby another Ostrel Virtual Machine "
                  "or some other program.\n",
                  d->fileName);
         d->ops = nullptr;
         fc->result = FLOPPY_RESULT_FAILED;
         return;
      }
   } else if (drive->state(fd, true, &st) != 0) {
      Log("Linux_Floppy: Bogus floppy drive file %s. (%s)\n", d->fileName, strerror(errno));
      drive->close(fd);
      fd = -1;
   }
   if (fd < 0) {
      d->fd = -1;
      d->ops = nullptr;
      Msg_Append("msg.floppy.invalidfilename",
                 "The filename %s does not appear to be a valid floppy drive.\nPlease either "
                 "change the filename in your configuration, or correct %s so that it points to "
                 "a valid floppy device.\n",
                 d->fileName, d->fileName);
      fc->result = FLOPPY_RESULT_FAILED;
      return;
   }
   d->fd = fd;
   if (d->trackCache) {
      d->cacheBuf = static_cast<uint8_t *>(malloc(FLOPPY_BUFFER_SIZE));
      // If the allocation fails, the drive goes on without a cache instead of failing to connect.
      d->trackCache = d->cacheBuf != nullptr;
   }
   d->cacheStart = d->cacheEnd = -1;
   d->position = 0;
   // Neither flag set means that the driver believes a known disk is in the drive, which a trial
   // read then confirms. Otherwise the negative generation leaves it to HostReadDiskChange to
   // recognise the disk later.
   if (!(st.flags & (FLOPPY_HOST_VERIFY | FLOPPY_HOST_NEW_CHANGE))) {
      uint8_t *probe = d->cacheBuf != nullptr ? d->cacheBuf : scratch;
      uint32_t len = d->cacheBuf != nullptr ? FLOPPY_BUFFER_SIZE : 1;
      int n = drive->read(fd, probe, len);
      if (n <= 0) {
         if (n < 0) {
            Log("Linux_Floppy: Disk supposedly present, read: '%s'!\n", strerror(errno));
         } else {
            Log("Linux_Floppy: Disk supposedly present, read returned %d!\n", n);
         }
         d->mediaId = 0;
      } else {
         // A generation of 4 with the changed flag is stored as 5, the same step
         // HostReadDiskChange takes after its own trial read.
         d->mediaId = st.generation + ((st.flags & FLOPPY_HOST_CHANGED) ? 1 : 0);
         ReadGeometry(d);
      }
   } else {
      d->mediaId = -st.generation;
   }
   // The trial read may have been short, failed or skipped, so the offset is set explicitly.
   // position must match it exactly, or FloppySeekTo would skip a seek it needs.
   int64_t start = d->cacheBuf != nullptr ? FLOPPY_BUFFER_SIZE : 0;
   if (d->cacheBuf == nullptr && drive->seek(fd, 0) != 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   if (d->cacheBuf != nullptr && drive->seek(fd, start) != start) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   d->position = start;
   fc->result = 0;
}


// Releases the descriptor and cache buffer and resets the fields to the state
// FloppyHostConnectRoutine expects. A second call on a disconnected drive just logs. The present
// and connected flags are not changed here.
void
FloppyHostDisconnectRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   FloppyDrive *d = FloppyCurrentDrive(fc);
   if (!d->connected && d->fd < 0) {
      Log("Trying to disconnect floppy that is already disconnected\n");
      return;
   }
   if (d->fd >= 0) {
      drive->close(d->fd);
   }
   d->fd = -1;
   d->ops = nullptr;
   d->diskChange = 2;
   free(d->cacheBuf);
   d->cacheBuf = nullptr;
   d->cacheStart = d->cacheEnd = -1;
   fc->result = 0;
}
