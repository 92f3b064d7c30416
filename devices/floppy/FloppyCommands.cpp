/*
 * FloppyCommands.cpp --
 *
 *    The floppy controller's command table, one small function per
 *    command, the result builders and the end of the execution phase.
 *    Data commands go to the drive's back end in the I/O process
 *    (FloppyIssue); the rest complete here, at once or after 1 ms.
 */
#include <cstring>

#include "core/Main.h"
#include "core/boundary/Poll.h"
#include "devices/floppy/Floppy.h"
#include "devices/platform/DMA.h"
#include "lib/msg/Log.h"

namespace {

// How a command function left the command. END_NOW lets FloppyExecuteCommand close the execution
// phase on return; END_LATER means that the timer or the back end closes it, so the caller must
// not touch the status register any more.
enum CommandEnd { END_NOW, END_LATER };

// Values are whole command bytes, including modifier bits such as CMD_MULTI_TRACK, because
// FloppyLookupCommand compares the full byte. Another modifier combination of the same command
// therefore needs its own table row.
enum {
   CMD_INVALID = 0xFF,
   CMD_SPECIFY = 0x03,
   CMD_SENSE_DRIVE = 0x04,
   CMD_RECALIBRATE = 0x07,
   CMD_SENSE_INT = 0x08,
   CMD_DUMPREG = 0x0E,
   CMD_SEEK = 0x0F,
   CMD_VERSION = 0x10,
   CMD_PERPENDICULAR = 0x12,
   CMD_CONFIGURE = 0x13,
   CMD_UNLOCK = 0x14,
   CMD_PART_ID = 0x18,
   CMD_READ_TRACK = 0x42,
   CMD_READ_ID = 0x4A,
   CMD_FORMAT = 0x4D,
   CMD_RSEEK_OUT = 0x8F,
   CMD_RSEEK_IN = 0xCF,
   CMD_LOCK = 0x94,
};
enum { CMD_MULTI_TRACK = 0x80, SPECIFY_NON_DMA = 0x01, PARAM_HEAD = 0x04 };

/* Raw command flags of the host driver's raw commands, and the DMA
 * types expected with them. */
enum {
   // Several values coincide: both track reads are 0xC9, and strange writes, formats and deleted
   // writes are all 0xDA. The back end tells these commands apart by the bytes in fc->param, not
   // by these flags.
   RAW_READ_STRANGE = 0xC9,
   RAW_WRITE_STRANGE = 0xDA,
   RAW_READ_TRACK = 0xC9,
   RAW_FORMAT = 0xDA,
   RAW_WRITE_DELETED = 0xDA,
   RAW_READ_DELETED = 0xD9,
   RAW_SCAN = 0xD9,
   RAW_VERIFY = 0xC8,
};


// Selects the drive from the low two bits of the second command byte and stores it in curDrive.
// The head bit is masked off, so 0x05 means drive 1, head 1. Later steps, among them
// FloppyFinishTimed and FloppyCurrentDrive, look up the drive through curDrive, so a handler must
// call this before it issues or times anything.
FloppyDrive *
CmdDrive(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   fc->curDrive = fc->param[1] & 3u;
   return &fc->drives[fc->curDrive];
}


// Schedules FloppyFinishTimed, which reads fc->res and fc->resultCount when it runs. A handler
// must fill them before the timer fires and then return END_LATER; with END_NOW the command would
// be ended twice.
void
ArmTimed(FloppyDevice *f)
{
   Poll_Callback(f->hdr.vm, FloppyFinishTimed, f, POLL_REALTIME, 1000, nullptr);
}


int
RunInvalid(FloppyDevice *f)
{
   f->fc->res[0] = FDC_ST0_INVALID;
   return END_NOW;
}


// The non-DMA bit of the third byte is stored inverted as the DMA bit of dor, which
// FloppyExecuteCommand tests to set FDC_MSR_NDMA for the commands that follow. Both parameter
// bytes are also kept unchanged for DUMPREG.
int
RunSpecify(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   if (fc->param[2] & SPECIFY_NON_DMA) {
      fc->dor &= (uint8_t)~FDC_DOR_DMA;
   } else {
      fc->dor |= FDC_DOR_DMA;
   }
   fc->specifyOne = fc->param[1];
   fc->specifyTwo = fc->param[2];
   return END_NOW;
}


// Answers from constants when there is no drive or no medium, and otherwise asks the back end. The
// track 0 bit is added here for all three cases, since the cylinder is tracked in the drive
// structure and not by the back end.
int
RunSenseDrive(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   FloppyDrive *d = CmdDrive(f);
   if (!d->present) {
      fc->res[0] = (uint8_t)((fc->param[1] & 7) | 0x78);
   } else if (!d->connected || d->ops == nullptr) {
      fc->res[0] = FDC_ST3_WRITE_PROTECT | FDC_ST3_READY | FDC_ST3_TWO_SIDED;
   } else {
      fc->opKind = FLOPPY_OP_SENSE;
      FloppyIssue(f, FloppySenseRoutine, "sense drive status");
      // The back end writes res[0] from the I/O process. Without this wait the track 0 bit could
      // be lost, and the result phase could open before the status byte is there.
      FloppyWaitIdle(f);
   }
   if (d->curCylinder == 0) {
      fc->res[0] |= FDC_ST3_TRACK0;
   }
   return END_NOW;
}


// Has no result bytes of its own: the outcome is left in interStatus and lastCylinder, and
// pendingStatus makes it available to one SENSE INTERRUPT STATUS after the timer has raised the
// interrupt.
int
RunRecalibrate(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   FloppyDrive *d = CmdDrive(f);
   if (d->present) {
      d->curCylinder = 0;
      fc->interStatus = (uint8_t)(fc->param[1] | FDC_ST0_SEEK_END);
   } else {
      fc->interStatus = (uint8_t)(fc->param[1] | 0x60);
   }
   fc->lastCylinder = 0;
   fc->pendingStatus = 1;
   ArmTimed(f);
   return END_LATER;
}


// Hands out one pending status per call. After a seek pendingStatus is 1, so the first call
// returns status and cylinder and a second one returns the single invalid byte. If several are
// pending, the increment yields consecutive drive numbers: 0xC0 with a count of 4 gives 0xC0,
// 0xC1, 0xC2 and 0xC3. resultCount is rewritten because the table has one fixed length for both
// answers.
int
RunSenseInterrupt(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   if (fc->pendingStatus > 0) {
      fc->res[0] = fc->interStatus++;
      fc->res[1] = (uint8_t)fc->lastCylinder;
      fc->pendingStatus--;
      fc->resultCount = 2;
   } else {
      fc->res[0] = FDC_ST0_INVALID;
      fc->resultCount = 1;
   }
   return END_NOW;
}


// Returns the values which SPECIFY, PERPENDICULAR MODE and CONFIGURE stored, plus the cylinder of
// each drive. Absent drives report 0. The sector count is that of the drive used last, since this
// command carries no drive number.
int
RunDumpreg(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   for (int i = 0; i < FLOPPY_DRIVES; i++) {
      const FloppyDrive *d = &fc->drives[i];
      fc->res[i] = d->present ? (uint8_t)d->curCylinder : 0;
   }
   fc->res[4] = fc->specifyOne;
   fc->res[5] = fc->specifyTwo;
   fc->res[6] = (uint8_t)fc->drives[fc->curDrive].sectors;
   fc->res[7] = fc->perpInfo;
   fc->res[8] = fc->configureInfo;
   fc->res[9] = fc->precompInfo;
   return END_NOW;
}


int
RunSeek(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   FloppyDrive *d = CmdDrive(f);
   d->curHead = (fc->param[1] & PARAM_HEAD) ? 1 : 0;
   d->curCylinder = fc->param[2];
   // The position is clamped to the medium, while lastCylinder below keeps the requested number.
   // On an 80-cylinder drive a seek to 83 leaves curCylinder at 79, yet SENSE INTERRUPT STATUS
   // reports 83. The test for zero cylinders keeps the unsigned subtraction from wrapping.
   if (d->cylinders > 0 && d->curCylinder > d->cylinders - 1) {
      d->curCylinder = d->cylinders - 1;
   }
   fc->lastCylinder = fc->param[2];
   fc->interStatus = (uint8_t)((fc->param[1] & 7) | FDC_ST0_SEEK_END);
   fc->pendingStatus = 1;
   ArmTimed(f);
   return END_LATER;
}


// Moves by param[2] cylinders from the current position, inwards or outwards by command code.
// Unlike RunSeek it raises the interrupt itself and ends at once, and it reports the position
// reached instead of the number requested.
int
RunRelativeSeek(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   FloppyDrive *d = CmdDrive(f);
   if (!d->present) {
      /* Nothing moves on a drive that does not exist; the guest sees the
       * seek end with the drive-not-ready status. */
      Log("Floppy: relative seek on drive %u, which is not present\n", fc->curDrive);
      fc->interStatus = (uint8_t)((fc->param[1] & 7) | 0x68);
   } else {
      d->curHead = (fc->param[1] & PARAM_HEAD) ? 1 : 0;
      // Signed arithmetic is needed because an outward step can pass cylinder 0: from 5, a step of
      // 10 gives -5, which becomes 0. In unsigned arithmetic it would wrap to a huge cylinder.
      int32_t cyl = (int32_t)d->curCylinder;
      cyl += fc->param[0] == CMD_RSEEK_IN ? fc->param[2] : -(int32_t)fc->param[2];
      cyl = cyl < 0 ? 0 : cyl;
      cyl = cyl > (int32_t)d->cylinders - 1 ? (int32_t)d->cylinders - 1 : cyl;
      d->curCylinder = (uint32_t)cyl;
      fc->interStatus = (uint8_t)((fc->param[1] & 7) | FDC_ST0_SEEK_END);
   }
   fc->lastCylinder = d->curCylinder;
   fc->pendingStatus = 1;
   FloppyRaise(f);
   return END_NOW;
}


// Commands with a fixed one-byte answer. LOCK and UNLOCK change no controller state here. A code
// that is missing from the table would answer 0, since res was cleared before the call.
int
RunConstant(FloppyDevice *f)
{
   static const struct {
      uint8_t cmd, answer;
   } answers[] = {
      {CMD_VERSION, 0x81},
      {CMD_LOCK, 0x10},
      {CMD_UNLOCK, 0x00},
      {CMD_PART_ID, 0x80},
   };
   for (const auto &a : answers) {
      if (a.cmd == f->fc->param[0]) {
         f->fc->res[0] = a.answer;
      }
   }
   return END_NOW;
}


// Keeps mode bytes for DUMPREG to read back. For CONFIGURE the first parameter, param[1], is not
// stored.
int
RunStore(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   if (fc->param[0] == CMD_PERPENDICULAR) {
      fc->perpInfo = fc->param[1];
   } else {
      fc->configureInfo = fc->param[2];
      fc->precompInfo = fc->param[3];
   }
   return END_NOW;
}


/* Bytes a data command may move: the DMA count, but never past the end
 * of the track (or of both heads for a multi-track command from head 0)
 * and never more than the transfer buffer holds. */
uint32_t
TransferLimit(const FloppyController *fc, const FloppyDrive *d, uint32_t count)
{
   // With 18 sectors per track, an end-of-track value of 18 and a start at sector 10, 9 sectors
   // remain; a multi-track command on head 0 adds the 18 of the other head, making 27. A start
   // beyond the last sector gives 0 instead of wrapping below zero.
   uint32_t eot = fc->param[6];
   uint32_t last = eot < d->sectors ? eot : d->sectors;
   uint32_t sectors = last >= d->curSector ? last - d->curSector + 1 : 0;
   if ((fc->param[0] & CMD_MULTI_TRACK) && d->curHead == 0 && d->heads > 1) {
      sectors += last;
   }
   uint32_t max = sectors * FLOPPY_SECTOR_SIZE;
   max = max > FLOPPY_BUFFER_SIZE ? (uint32_t)FLOPPY_BUFFER_SIZE : max;
   return count > max ? max : count;
}


// Fills fc->op with the drive and with what the DMA channel is programmed for. InGeometry must
// have run before, because TransferLimit uses the curSector and curHead it sets. Without a DMA
// controller the type is DMA_INVALID and the count stays 0.
bool
TakeTransfer(FloppyDevice *f, FloppyDrive *d)
{
   FloppyController *fc = f->fc;
   uint32_t address = 0, count = 0;
   VM *vm = f->hdr.vm;
   int type =
      vm->dma != nullptr ? DMA_GetTransfer(vm->dma, (int)fc->dma, &address, &count) : DMA_INVALID;
   fc->op.drive = fc->curDrive;
   fc->op.dmaFound = type;
   fc->op.address = address;
   fc->op.count = d != nullptr ? TransferLimit(fc, d, count) : count;
   if (fc->op.count < count) {
      Log("Floppy: transfer of %u bytes cut to %u at the end of the track\n", count, fc->op.count);
   }
   return true;
}


/* C, H and R of the parameters name a sector of the medium. */
bool
InGeometry(FloppyDevice *f, FloppyDrive *d)
{
   FloppyController *fc = f->fc;
   uint32_t c = fc->param[2], h = fc->param[3], r = fc->param[4];
   // Sectors count from 1, cylinders and heads from 0. Size code 2 stands for 512-byte sectors,
   // the one size the normal path handles. The drive's position is changed after all checks pass,
   // so a refused command leaves it as it was.
   if (c >= d->cylinders || h >= d->heads || r < 1 || r > d->sectors || fc->param[5] != 2) {
      return false;
   }
   d->curCylinder = c;
   d->curHead = h;
   d->curSector = r;
   return true;
}


// Passes the guest's command to the back end as a raw command, without checking it against the
// medium's geometry. A DMA type other than the expected one is logged, and both types go along in
// fc->op. With FLOPPY_DMA_NONE no channel is looked up, and address and count stay 0.
int
Generic(FloppyDevice *f, FloppyDrive *d, uint32_t rawFlags, int32_t expected)
{
   FloppyController *fc = f->fc;
   fc->opKind = FLOPPY_OP_OTHER;
   fc->op.drive = fc->curDrive;
   fc->op.rawFlags = rawFlags;
   fc->op.dmaExpected = expected;
   fc->op.dmaFound = FLOPPY_DMA_NONE;
   fc->op.address = fc->op.count = 0;
   if (expected != FLOPPY_DMA_NONE) {
      uint32_t address = 0, count = 0;
      VM *vm = f->hdr.vm;
      int type = vm->dma != nullptr ? DMA_GetTransfer(vm->dma, (int)fc->dma, &address, &count)
                                    : DMA_INVALID;
      if (type != expected) {
         Log("Linux_Floppy: Transfer mismatch: dmaOp: %d realOp: %d\n", expected, type);
      }
      fc->op.dmaFound = type;
      fc->op.address = address;
      // The DMA count comes from the guest and can exceed the buffer, so it is cut before guest
      // memory is copied in below.
      fc->op.count = count > FLOPPY_BUFFER_SIZE ? (uint32_t)FLOPPY_BUFFER_SIZE : count;
      if (expected == DMA_READ_MEMORY) {
         MainReadPhysMem(vm, address, fc->op.count, fc->buffer);
      }
   }
   (void)d;
   bool format = fc->param[0] == CMD_FORMAT;
   FloppyIssue(f, format ? FloppyFormatRoutine : FloppyGenericRoutine,
               format ? "format" : "generic");
   return END_LATER;
}


/* A data command for a drive that exists but has no medium: the drive
 * never answers, which the timed completion turns into a hang that the
 * guest's own time-out ends. */
int
NotConnected(FloppyDevice *f)
{
   FloppyResultNotReady(f->fc);
   ArmTimed(f);
   return END_LATER;
}


/* Data commands on a drive that does not exist end at once with the
 * not-ready result and no interrupt. */
int
NotPresent(FloppyDevice *f)
{
   Log("Floppy: data command 0x%x for drive %u, which is not present\n", f->fc->param[0],
       f->fc->curDrive);
   FloppyResultNotReady(f->fc);
   return END_NOW;
}


/* The drive of a data command, or null when the command ended already
 * (*end says how): no drive, or a drive without a medium. */
FloppyDrive *
DataDrive(FloppyDevice *f, int *end)
{
   FloppyDrive *d = CmdDrive(f);
   if (!d->present) {
      *end = NotPresent(f);
      return nullptr;
   }
   if (!d->connected) {
      *end = NotConnected(f);
      return nullptr;
   }
   // From here on the caller must set the end itself; *end is written in the two null cases alone.
   return d;
}


// Chooses between a raw pass-through and a normal read of whole sectors, the latter through the
// track cache if the drive has one. The result bytes and the copy to the guest wait until the back
// end is done, hence FLOPPY_RESULT_PENDING.
int
RunRead(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   int end;
   FloppyDrive *d = DataDrive(f, &end);
   if (d == nullptr) {
      return end;
   }
   uint32_t eot = fc->param[6], spt = d->sectors;
   // With 18 sectors per track, an end-of-track value from 19 to 35 goes raw, as does a start
   // sector above 18. Values of 36 and more stay on the normal path, where TransferLimit caps them
   // at 18.
   if ((eot > spt && eot < 2 * spt) || fc->param[4] > spt) {
      Log("Floppy: Read with Strange Geometry.  Max Sector: 0x%X\n", eot);
      return Generic(f, d, RAW_READ_STRANGE, DMA_WRITE_MEMORY);
   }
   if (!InGeometry(f, d)) {
      FloppyResultNoData(fc);
      return END_NOW;
   }
   if (fc->param[7] != 0x1B && fc->param[7] != 0x2A) {
      Log("Floppy: Read with strange GAP: 0x%x\n", fc->param[7]);
   }
   fc->opKind = FLOPPY_OP_READ;
   TakeTransfer(f, d);
   // A read takes whatever type the channel has: the back end delivers data for a transfer into
   // memory and otherwise reads into a scratch buffer, so a mismatch is not an error here.
   fc->op.dmaExpected = fc->op.dmaFound;
   fc->result = FLOPPY_RESULT_PENDING;
   if (d->trackCache) {
      FloppyIssue(f, FloppyTrackCacheRoutine, "read cache");
   } else {
      FloppyIssue(f, FloppyReadRoutine, "read uncached");
   }
   return END_LATER;
}


// Stricter than RunRead about what counts as normal: an unusual gap, size code or data length
// sends the write down the raw path, while a read with an odd gap is merely logged and one with
// another size code ends with no data.
int
RunWrite(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   int end;
   FloppyDrive *d = DataDrive(f, &end);
   if (d == nullptr) {
      return end;
   }
   uint32_t eot = fc->param[6], spt = d->sectors;
   bool plain = fc->param[5] == 2 && (eot <= spt || eot >= 2 * spt) &&
                (fc->param[7] == 0x1B || fc->param[7] == 0x2A) && fc->param[8] == 0xFF;
   if (!plain) {
      Log("Floppy: Write with Strange Geometry.  Max Sector: 0x%X\n", eot);
      return Generic(f, d, RAW_WRITE_STRANGE, DMA_READ_MEMORY);
   }
   if (!InGeometry(f, d)) {
      FloppyResultNoData(fc);
      return END_NOW;
   }
   fc->opKind = FLOPPY_OP_WRITE;
   TakeTransfer(f, d);
   fc->op.dmaExpected = DMA_READ_MEMORY;
   // Guest memory is copied before the request is issued, because the back end writes from
   // fc->buffer. For other DMA types the buffer is not filled.
   if (fc->op.dmaFound == DMA_READ_MEMORY) {
      MainReadPhysMem(f->hdr.vm, fc->op.address, fc->op.count, fc->buffer);
   }
   fc->result = FLOPPY_RESULT_PENDING;
   // Must happen before the write is issued: a later read served from the cache could otherwise
   // return the old sectors.
   if (d->cacheStart != -1) {
      Log("Floppy: Invalidating track cache because of a write.\n");
      d->cacheStart = d->cacheEnd = -1;
   }
   FloppyIssue(f, FloppyWriteRoutine, "write");
   return END_LATER;
}


// Asks the real drive when the medium has 18 sectors per track. For other formats the sector ID is
// built from the tracked position and finished by the timer.
int
RunReadId(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   FloppyDrive *d = CmdDrive(f);
   if (!d->present) {
      Log("Floppy: NOT_IMPLEMENTED FloppyExecuteCommand() CMD_READ_ID %s not present !!!!!!",
          d->fileName);
      return END_NOW;
   }
   if (!d->connected) {
      return NotConnected(f);
   }
   d->curHead = (fc->param[1] & PARAM_HEAD) ? 1 : 0;
   if (d->sectors == 18) {
      fc->opKind = FLOPPY_OP_READ_ID;
      fc->op.drive = fc->curDrive;
      fc->op.dmaExpected = fc->op.dmaFound = FLOPPY_DMA_NONE;
      FloppyIssue(f, FloppyGenericRoutine, "read id");
      return END_LATER;
   }
   Log("Floppy: Faking READ ID for Disk with %d Sectors/Track\n", d->sectors);
   // Bytes 3 to 6 are cylinder, head, sector and size code. Bytes 1 and 2 remain 0 from the
   // clearing in FloppyExecuteCommand, which reads as no error.
   fc->res[0] = fc->param[1] & 7;
   fc->res[3] = (uint8_t)d->curCylinder;
   fc->res[4] = (fc->param[1] & PARAM_HEAD) ? 1 : 0;
   fc->res[5] = (uint8_t)d->curSector;
   fc->res[6] = 2;
   ArmTimed(f);
   return END_LATER;
}


/* READ TRACK, FORMAT TRACK, the deleted-data commands, SCAN and VERIFY:
 * straight to the back end. */
int
RunOther(FloppyDevice *f)
{
   static const struct {
      uint8_t cmd;
      uint8_t flags;
      int8_t dma;
   } rows[] = {
      {CMD_READ_TRACK, RAW_READ_TRACK, DMA_WRITE_MEMORY},
      {CMD_FORMAT, RAW_FORMAT, DMA_READ_MEMORY},
      {0xC9, RAW_WRITE_DELETED, DMA_READ_MEMORY},
      {0xCC, RAW_READ_DELETED, DMA_WRITE_MEMORY},
      {0xD1, RAW_SCAN, DMA_READ_MEMORY},
      {0xF1, RAW_SCAN, DMA_READ_MEMORY},
      {0xD6, RAW_VERIFY, FLOPPY_DMA_NONE},
      {0xF6, RAW_VERIFY, FLOPPY_DMA_NONE},
   };
   FloppyController *fc = f->fc;
   int end;
   FloppyDrive *d = DataDrive(f, &end);
   if (d == nullptr) {
      return end;
   }
   // FORMAT TRACK has a different parameter layout: its third byte is the sector size code, not a
   // cylinder. Copying it would move the drive to a wrong position.
   if (fc->param[0] != CMD_FORMAT) {
      d->curCylinder = fc->param[2];
      d->curHead = fc->param[3];
      d->curSector = fc->param[4];
   }
   for (const auto &r : rows) {
      if (r.cmd == fc->param[0]) {
         return Generic(f, d, r.flags, r.dma);
      }
   }
   // Reached when kCommands routes a code here that rows lacks, so a new command for this function
   // needs an entry in both tables.
   return NotPresent(f);
}


// Columns are code, parameter bytes including the command byte itself, result bytes, immediate
// flag, handler and name. Rows with the flag 0 are the data commands in the sense of
// FloppyIsDataCommand. Result counts are defaults, which a handler or the back end may replace.
const FloppyCommand kCommands[] = {
   {CMD_INVALID, 1, 1, 1, RunInvalid, "invalid"},
   {CMD_SPECIFY, 3, 0, 1, RunSpecify, "SPECIFY"},
   {CMD_SENSE_DRIVE, 2, 1, 1, RunSenseDrive, "SENSE DRIVE STATUS"},
   {CMD_RECALIBRATE, 2, 0, 1, RunRecalibrate, "RECALIBRATE"},
   {CMD_SENSE_INT, 1, 2, 1, RunSenseInterrupt, "SENSE INTERRUPT STATUS"},
   {CMD_DUMPREG, 1, 10, 1, RunDumpreg, "DUMPREG"},
   {CMD_SEEK, 3, 0, 1, RunSeek, "SEEK"},
   {CMD_VERSION, 1, 1, 1, RunConstant, "VERSION"},
   {CMD_PERPENDICULAR, 2, 0, 1, RunStore, "PERPENDICULAR MODE"},
   {CMD_CONFIGURE, 4, 0, 1, RunStore, "CONFIGURE"},
   {CMD_UNLOCK, 1, 1, 1, RunConstant, "UNLOCK"},
   {CMD_PART_ID, 1, 1, 1, RunConstant, "PART ID"},
   {CMD_READ_TRACK, 9, 7, 0, RunOther, "READ TRACK"},
   {CMD_READ_ID, 2, 7, 0, RunReadId, "READ ID"},
   {CMD_FORMAT, 6, 7, 0, RunOther, "FORMAT TRACK"},
   {CMD_RSEEK_OUT, 3, 0, 1, RunRelativeSeek, "RELATIVE SEEK out"},
   {CMD_RSEEK_IN, 3, 0, 1, RunRelativeSeek, "RELATIVE SEEK in"},
   {CMD_LOCK, 1, 1, 1, RunConstant, "LOCK"},
   {0x45, 9, 7, 0, RunWrite, "WRITE DATA"},
   {0xC5, 9, 7, 0, RunWrite, "WRITE DATA"},
   {0x46, 9, 7, 0, RunRead, "READ DATA"},
   {0x66, 9, 7, 0, RunRead, "READ DATA"},
   {0xC6, 9, 7, 0, RunRead, "READ DATA"},
   {0xE6, 9, 7, 0, RunRead, "READ DATA"},
   {0xC9, 9, 7, 0, RunOther, "WRITE DELETED DATA"},
   {0xCC, 9, 7, 0, RunOther, "READ DELETED DATA"},
   {0xD1, 9, 7, 0, RunOther, "SCAN EQUAL"},
   {0xF1, 9, 7, 0, RunOther, "SCAN EQUAL"},
   {0xD6, 9, 7, 0, RunOther, "VERIFY"},
   {0xF6, 9, 7, 0, RunOther, "VERIFY"},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == 30, "command table has 30 entries");

} // namespace


// Never returns null. The search skips row 0, the invalid command, and uses it as the fallback for
// unknown codes, so these still get a proper one-byte answer.
const FloppyCommand *
FloppyLookupCommand(uint8_t code)
{
   for (size_t i = 1; i < sizeof kCommands / sizeof kCommands[0]; i++) {
      if (kCommands[i].code == code) {
         return &kCommands[i];
      }
   }
   return &kCommands[0];
}


// Opens the result phase, or returns to idle when there are no result bytes. The 0x8F mask drops
// the direction, non-DMA and busy bits but keeps the drive-busy bits. It raises no interrupt; a
// handler that needs one does so before returning.
void
FloppyEndExecution(FloppyController *fc)
{
   fc->nextByte = 0;
   if (fc->resultCount == 0) {
      fc->msr = (uint8_t)((fc->msr & 0x8F) | FDC_MSR_RQM);
      fc->cmd = nullptr;
   } else {
      fc->msr |= FDC_MSR_RQM | FDC_MSR_DIO;
   }
}


bool
FloppyIsDataCommand(const FloppyCommand *cmd)
{
   return cmd != nullptr && !cmd->immediate;
}


// Expects fc->cmd to be set and its parameters complete. The results are cleared and the default
// count is loaded before the handler runs, since handlers rely on the zeros and some override the
// count. RQM stays clear until the command ends, which keeps the guest from transferring bytes
// meanwhile.
void
FloppyExecuteCommand(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   memset(fc->res, 0, sizeof fc->res);
   if (!(fc->dor & FDC_DOR_DMA)) {
      fc->msr |= FDC_MSR_NDMA;
   }
   fc->msr &= (uint8_t)~FDC_MSR_RQM;
   fc->resultCount = fc->cmd->results;
   FloppyDrive *cur = &fc->drives[fc->curDrive];
   if (cur->connected && cur->diskChange == 1 && fc->cmd->code != CMD_SENSE_INT &&
       fc->cmd->code != CMD_SPECIFY) {
      cur->diskChange = 0;
   }
   if (fc->cmd->run(f) == END_LATER) {
      return;
   }
   FloppyEndExecution(fc);
}


void
FloppyFinishTimed(void *data)
{
   FloppyDevice *f = static_cast<FloppyDevice *>(data);
   FloppyController *fc = f->fc;
   // The command can be gone by the time the timer fires; there is then nothing left to finish.
   if (fc->cmd == nullptr) {
      return;
   }
   // Busy without RQM and without an interrupt: the controller looks stuck in the command. fc->cmd
   // stays set for the same reason.
   if (!fc->drives[fc->curDrive].connected && FloppyIsDataCommand(fc->cmd)) {
      fc->msr = (uint8_t)((fc->msr & 0x0F) | FDC_MSR_DIO | FDC_MSR_BUSY);
      memset(fc->res, 0, sizeof fc->res);
      return;
   }
   fc->nextByte = 0;
   if (fc->resultCount == 0) {
      FloppyRaise(f);
      fc->msr = (uint8_t)((fc->msr & 0x8F) | FDC_MSR_RQM);
      // Of the commands timed in this code, NotConnected is the one that leaves such a status, so
      // this branch needs the drive to have become connected before the timer ran. No interrupt is
      // raised and RQM stays clear.
      fc->cmd = nullptr;
   } else if (fc->res[0] >= FDC_ST0_ABNORMAL) {
      fc->msr = (uint8_t)((fc->msr & 0x0F) | FDC_MSR_DIO | FDC_MSR_BUSY);
   } else {
      FloppyRaise(f);
      fc->msr |= FDC_MSR_RQM | FDC_MSR_DIO;
   }
}


/* ---- result bytes ------------------------------------------------------ */

namespace {

// Common form of a failed data command: abnormal end with the drive and head bits, the given ST1
// and ST2, and the guest's own cylinder, head and sector echoed back.
void
ResultFailed(FloppyController *fc, uint8_t st1, uint8_t st2)
{
   fc->res[0] = (uint8_t)((fc->param[1] & 7) | FDC_ST0_ABNORMAL);
   fc->res[1] = st1;
   fc->res[2] = st2;
   fc->res[3] = fc->param[2];
   fc->res[4] = fc->param[3];
   fc->res[5] = fc->param[4];
   fc->res[6] = 2;
}

} // namespace


void
FloppyResultNotReady(FloppyController *fc)
{
   ResultFailed(fc, FDC_ST1_NO_ID, FDC_ST2_NO_DAM);
}


void
FloppyResultWriteProtected(FloppyController *fc)
{
   ResultFailed(fc, FDC_ST1_WRITE_PROTECT, 0);
}


void
FloppyResultNoData(FloppyController *fc)
{
   ResultFailed(fc, FDC_ST1_NO_DATA, 0);
}


// Reports the sector after the last one moved, as the controller does. With end of track 18, start
// 1 and 18 sectors, e is 19, so the sector is 1; a multi-track command from head 0 then reports
// head 1 of the same cylinder. With 36 sectors e is 37, giving head 0 of the next cylinder.
// Without multi-track, passing the end advances the cylinder and keeps the head.
void
FloppyResultDone(FloppyController *fc, uint32_t sectors)
{
   uint32_t c = fc->param[2], h = fc->param[3], eot = fc->param[6];
   uint32_t e = fc->param[4] + sectors;
   fc->res[0] = fc->param[1] & 7;
   fc->res[1] = fc->res[2] = 0;
   uint32_t r = eot != 0 ? e % eot : e;
   // A remainder of 0 means the last sector of a track, not sector 0: e = 18 with end of track 18
   // reports 18.
   fc->res[5] = (uint8_t)(r == 0 ? eot : r);
   if (e > eot) {
      if (fc->param[0] & CMD_MULTI_TRACK) {
         if (h == 0 && e <= 2 * eot) {
            h = 1;
         } else {
            c++;
            h = 0;
         }
      } else {
         c++;
      }
   }
   fc->res[3] = (uint8_t)c;
   fc->res[4] = (uint8_t)h;
   fc->res[6] = 2;
}


// Turns the byte count of a host read or write into the guest's result. Anything but a full
// transfer ends as not ready, and partial data is not flagged for the guest. Flags are ORed in, so
// the caller must set fc->result first. shortFormat takes two ints, expected then moved.
void
FloppyEndTransfer(FloppyController *fc, FloppyDrive *d, int moved, uint32_t count, bool toGuest,
                  const char *shortFormat)
{
   if (moved == (int)count) {
      FloppyResultDone(fc, count / FLOPPY_SECTOR_SIZE);
      if (toGuest) {
         fc->result |= FLOPPY_RESULT_TO_GUEST;
      }
   } else {
      if (moved >= 0) {
         Log(shortFormat, (int)count, moved);
      }
      FloppyResultNotReady(fc);
   }
   // Even a short transfer moved the file offset, so position follows it; otherwise FloppySeekTo
   // would later skip a seek that is needed.
   if (moved > 0) {
      d->position += moved;
   }
   fc->result |= FLOPPY_RESULT_ADVANCE;
}


// Skips the host seek when position already matches, as in sequential transfers. This relies on
// every read, write and seek on d->fd being reflected in position. After a failed seek the old
// value stays.
bool
FloppySeekTo(FloppyDrive *d, int64_t offset)
{
   if (d->position == offset) {
      return true;
   }
   if (d->ops == nullptr || d->ops->seek(d->fd, offset) != offset) {
      return false;
   }
   d->position = offset;
   return true;
}


// Byte offset of the current sector. With 2 heads and 18 sectors, cylinder 1, head 0, sector 1 is
// track 2, hence sector index 36 from the start. curSector must be at least 1, and the cast makes
// the arithmetic 64-bit from the first product.
int64_t
FloppySectorOffset(const FloppyDrive *d)
{
   int64_t track = (int64_t)d->heads * d->curCylinder + d->curHead;
   return (track * d->sectors + d->curSector - 1) * FLOPPY_SECTOR_SIZE;
}


FloppyDrive *
FloppyCurrentDrive(FloppyController *fc)
{
   return &fc->drives[fc->curDrive & 3u];
}
