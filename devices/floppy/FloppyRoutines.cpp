/*
 * FloppyRoutines.cpp --
 *
 *    The routines the floppy controller sends to its I/O process: each
 *    calls the current drive's back end on the shared controller state.
 *    Also the track cache of host drives, which reads whole cylinders.
 */
#include <cerrno>
#include <cstring>

#include "core/host/AIO.h"
#include "devices/floppy/FloppyBackend.h"
#include "lib/msg/Log.h"

namespace {

/* The current drive's operations; null (with the not-ready result)
 * when the drive lost its medium meanwhile. */
const FloppyOps *
OpsOf(FloppyController *fc)
{
   const FloppyOps *ops = FloppyCurrentDrive(fc)->ops;
   if (ops == nullptr) {
      // The result is complete at this point, so a caller that gets null just returns.
      fc->result = FLOPPY_RESULT_FINISHED;
      FloppyResultNotReady(fc);
   }
   return ops;
}

} // namespace


void
FloppyReadRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   if (const FloppyOps *ops = OpsOf(fc)) {
      ops->readSectors(fc);
   }
}


void
FloppyWriteRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   if (const FloppyOps *ops = OpsOf(fc)) {
      ops->writeSectors(fc);
   }
}


void
FloppySenseRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   if (const FloppyOps *ops = OpsOf(fc)) {
      ops->senseDriveStatus(fc);
   }
}


void
FloppyFormatRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   if (const FloppyOps *ops = OpsOf(fc)) {
      ops->formatTrack(fc);
   }
}


void
FloppyGenericRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   if (const FloppyOps *ops = OpsOf(fc)) {
      ops->passThrough(fc);
   }
}


// Does not go through OpsOf: a drive without operations is already disconnected, so that is no
// error and fc->result is left as it was.
void
FloppyDisconnectRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   if (const FloppyOps *ops = FloppyCurrentDrive(fc)->ops) {
      ops->disconnect(fc);
   }
}


// Only the out byte matters here; the return value of readDiskChange is ignored. A drive without
// operations reports a plain finished result.
void
FloppyDiskChangeRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   const FloppyOps *ops = FloppyCurrentDrive(fc)->ops;
   uint8_t out = 0;
   fc->result = FLOPPY_RESULT_FINISHED;
   if (ops != nullptr) {
      ops->readDiskChange(fc, &out);
   }
   if (out != 0) {
      fc->result |= FLOPPY_RESULT_GONE;
   }
}


// Serves a read from the cached cylinder, refilling the cache first when the wanted offset is
// outside it. Every exit, failed or not, ends with FLOPPY_RESULT_ADVANCE ORed in after the result
// helper has run.
void
FloppyTrackCacheRoutine(void *shared)
{
   FloppyController *fc = static_cast<FloppyController *>(shared);
   FloppyDrive *d = FloppyCurrentDrive(fc);
   fc->result = FLOPPY_RESULT_FINISHED;
   if (d->ops == nullptr || d->cacheBuf == nullptr) {
      FloppyResultNotReady(fc);
      fc->result |= FLOPPY_RESULT_ADVANCE;
      return;
   }
   uint8_t out = 0;
   // Two separate answers come back: out sets the GONE bit, while the return value decides about
   // the cache, -1 for no medium and 1 for a changed one.
   int change = d->ops->readDiskChange(fc, &out);
   if (out != 0) {
      fc->result |= FLOPPY_RESULT_GONE;
   }
   if (change == -1) {
      Log("Floppy: Attempt to read with no media present!\n");
      FloppyResultNotReady(fc);
      fc->result |= FLOPPY_RESULT_ADVANCE;
      return;
   }
   if (change == 1) {
      // A negative start marks the cache as empty, which forces the refill below.
      d->cacheStart = d->cacheEnd = -1;
   }
   int64_t want = FloppySectorOffset(d);
   int64_t end = want + fc->op.count;
   // Only the start of the range decides on a refill; its end is checked afterwards, for cached
   // and fresh data alike.
   if (d->cacheStart < 0 || want < d->cacheStart || want >= d->cacheEnd) {
      // Offset of the cylinder's first sector on head 0. With 2 heads and 18 sectors a cylinder is
      // 18432 bytes, so cylinder 2 starts at 36864.
      int64_t track = (int64_t)d->heads * FLOPPY_SECTOR_SIZE * d->sectors * d->curCylinder;
      if (!FloppySeekTo(d, track)) {
         Log("Floppy: Failed to seek to offset %d: '%s'\n", (int)track, strerror(errno));
         FloppyResultNotReady(fc);
         fc->result |= FLOPPY_RESULT_ADVANCE;
         return;
      }
      int64_t medium = (int64_t)d->heads * d->sectors * d->cylinders * FLOPPY_SECTOR_SIZE;
      // Reads on to the buffer's size or the end of the medium, whichever comes first. Cylinder 79
      // of a 1.44 MB medium starts at 1456128 and leaves 18432 bytes.
      int64_t len =
         medium - track < FLOPPY_BUFFER_SIZE ? medium - track : (int64_t)FLOPPY_BUFFER_SIZE;
      // A cylinder beyond the medium gives a length of zero or less; nothing is read and the cache
      // becomes an empty range.
      int n = len > 0 ? d->ops->read(d->fd, d->cacheBuf, (uint32_t)len) : 0;
      if (n < 0) {
         Log("Floppy: Failed read track %d: %s\n", (int)d->curCylinder, strerror(errno));
         FloppyResultNotReady(fc);
         fc->result |= FLOPPY_RESULT_ADVANCE;
         return;
      }
      // Not an error yet: what did arrive is cached, and the end check below decides whether it
      // covers the request.
      if (n < len) {
         Log("Floppy: Short read fetching track %d, read %d bytes!\n", (int)d->curCylinder, n);
      }
      // Both bounds are taken from position before it moves past the bytes read.
      d->cacheStart = d->position;
      d->cacheEnd = d->position + n;
      d->position += n;
   }
   /* A range that runs past what the cache holds is refused rather than
    * filled with stale bytes. */
   if (end > d->cacheEnd) {
      FloppyResultNotReady(fc);
      fc->result |= FLOPPY_RESULT_ADVANCE;
      return;
   }
   // In other cases no data is copied, but the command still completes with its sector count.
   if (fc->op.dmaFound == 1) {
      memcpy(fc->buffer, d->cacheBuf + (want - d->cacheStart), fc->op.count);
      fc->result |= FLOPPY_RESULT_TO_GUEST;
   }
   // The count is passed in sectors: 1024 bytes make 2.
   FloppyResultDone(fc, fc->op.count / FLOPPY_SECTOR_SIZE);
   fc->result |= FLOPPY_RESULT_ADVANCE;
}


// The connect routines are listed next to the dispatching ones because they cannot be reached
// through a drive's table: connecting an image is what installs it.
void
FloppyRegisterRoutines(void)
{
   static void (*const routines[])(void *) = {
      FloppyReadRoutine,         FloppyWriteRoutine,
      FloppySenseRoutine,        FloppyFormatRoutine,
      FloppyGenericRoutine,      FloppyDisconnectRoutine,
      FloppyDiskChangeRoutine,   FloppyTrackCacheRoutine,
      FloppyImageConnectRoutine, FloppyImageDisconnectRoutine,
      FloppyHostConnectRoutine,  FloppyHostDisconnectRoutine,
   };
   for (auto r : routines) {
      AIO_RegisterRoutine(r);
   }
}
