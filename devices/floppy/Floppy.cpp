/*
 * Floppy.cpp --
 *
 *    The floppy controller device: power-on, the four ports, issuing
 *    requests to the "Floppy" I/O process and their continuation,
 *    connecting drives to their back ends, power-off and the checkpoint
 *    group.  The commands themselves are in FloppyCommands.cpp.
 */
#include "devices/floppy/Floppy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host/AIO.h"
#include "core/GuestOS.h"
#include "core/GuiServices.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "core/Main.h"
#include "core/boundary/Poll.h"
#include "devices/floppy/FloppyBackend.h"
#include "devices/platform/DMA.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Emulates the guest's side of a floppy controller. Bytes written to the data port collect in the
// shared FloppyController until the last parameter arrives and the command runs; requests for the
// medium go through FloppyIssue to the I/O process and come back in FloppyContinuation, which
// moves data to guest memory, advances DMA, raises the interrupt and ends the execution phase.
// Connects, disconnects and disk change queries use IssueWaited instead, which blocks and raises
// no interrupt. Both processes work on the same controller record, so most handlers wait for the
// channel to go idle before they touch it. Power-on must create the channel before the drive
// devices, because the drive table lives in its shared area.
const char kTag[] = "F(554)";

// Offsets from the base port: with base 0x3F0 the data port is 0x3F5.
enum { PORT_DOR = 2, PORT_MSR = 4, PORT_DATA = 5, PORT_DIR = 7 };
// After a reset the controller owes one interrupt status for each of its four drives, hence the
// count of 4.
enum { LED_KIND_FLOPPY = 1, RESET_STATUSES = 4, ST0_AFTER_RESET = 0xC0 };


FloppyDevice *
DeviceOf(void *data)
{
   return static_cast<FloppyDevice *>(data);
}


void
Lower(FloppyDevice *f)
{
   Intr_SetLine(f->hdr.vm, (int)f->fc->irq, false);
}


/* Leaving reset, by DOR bit 2 or the software reset of the rate port. */
void
ControllerReset(FloppyDevice *f)
{
   FloppyController *fc = f->fc;
   fc->msr = FDC_MSR_RQM;
   fc->cmd = nullptr;
   fc->nextByte = 0;
   fc->lastCylinder = 0;
   fc->interStatus = ST0_AFTER_RESET;
   fc->pendingStatus = RESET_STATUSES;
   FloppyRaise(f);
}


// Shared by both reset paths and power-off. Besides the running request it removes the timed end
// of a command, which would otherwise raise an interrupt for a command the reset has already
// dropped.
void
CancelOutstanding(FloppyDevice *f)
{
   if (FloppyIsBusy(f)) {
      Log("Floppy: Cancelling outstanding AIO: 'FDC Reset'\n");
      AIO_Cancel(f->channel);
   }
   f->fc->result = 0;
   f->fc->opKind = FLOPPY_OP_NONE;
   Poll_CallbackRemove(f->hdr.vm, FloppyFinishTimed, f, POLL_REALTIME);
}


// Reset follows the edges of the NRESET bit, not its level. From 0x0C, writing 0x08 enters reset
// and writing 0x1D afterwards leaves it, with drive 1 selected; writing 0x1C over 0x0C only turns
// a motor on.
void
FloppyDORPort(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   FloppyDevice *f = DeviceOf(data);
   FloppyController *fc = f->fc;
   if (flags & IOSPACE_IN) {
      FloppyWaitIdle(f);
      *value = fc->dor;
      return;
   }
   uint8_t v = (uint8_t)*value;
   if ((v & FDC_DOR_NRESET) && !(fc->dor & FDC_DOR_NRESET)) {
      // The new value is stored before the reset completes, since ControllerReset leaves dor and
      // curDrive alone and this branch returns early.
      fc->dor = v;
      fc->curDrive = v & FDC_DOR_SELECT;
      ControllerReset(f);
      return;
   }
   if (!(v & FDC_DOR_NRESET) && (fc->dor & FDC_DOR_NRESET)) {
      CancelOutstanding(f);
      // With RQM clear the guest sees a controller that takes no bytes until it leaves reset,
      // where ControllerReset sets the bit again.
      fc->msr &= (uint8_t) ~(FDC_MSR_RQM | FDC_MSR_DIO);
      Lower(f);
   }
   fc->dor = v;
   fc->curDrive = v & FDC_DOR_SELECT;
}


// Reads return the status without waiting, so a guest can poll it while a request runs. On a
// write, bit 7 is a reset that completes at once, with no second write to leave it; the other bits
// are not stored.
void
FloppyMSRPort(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   FloppyDevice *f = DeviceOf(data);
   if (flags & IOSPACE_IN) {
      *value = f->fc->msr;
      return;
   }
   if (*value & 0x80) {
      CancelOutstanding(f);
      Lower(f);
      ControllerReset(f);
   } else {
      FloppyWaitIdle(f);
   }
}


// The lookup result is used without a null test: an unknown byte also gets a row, recognised by a
// code that differs from the byte. Such a command still goes through the normal parameter and
// result phases.
void
StartCommand(FloppyDevice *f, uint8_t code)
{
   FloppyController *fc = f->fc;
   fc->msr |= FDC_MSR_BUSY;
   Lower(f);
   fc->cmd = FloppyLookupCommand(code);
   if (fc->cmd->code != code) {
      Log("Floppy: Unknown Floppy Command: 0x%X\n", code);
   }
}


void
FloppyDataPort(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   FloppyDevice *f = DeviceOf(data);
   FloppyController *fc = f->fc;
   if (!(fc->dor & FDC_DOR_DMA)) {
      Log("Floppy: Data write/read without DMA enabled!\n");
   }
   // The result bytes and the phase belong to the I/O process while a request runs, so both
   // directions wait here first.
   FloppyWaitIdle(f);
   if (flags & IOSPACE_IN) {
      // Outside the result phase a read changes nothing: it repeats the first result byte and
      // leaves the interrupt line and byte counter as they are.
      if (fc->cmd == nullptr || !(fc->msr & FDC_MSR_DIO)) {
         *value = fc->res[0];
         return;
      }
      *value = fc->cmd->code == 0xFF ? (uint32_t)FDC_ST0_INVALID : fc->res[fc->nextByte & 15u];
      // Taking a result byte acknowledges the command's interrupt.
      Lower(f);
      if (++fc->nextByte >= fc->resultCount) {
         // The mask drops DIO, NDMA and BUSY after the last result byte, so 0xD0 becomes 0x80:
         // ready for a new command byte.
         fc->msr = (uint8_t)((fc->msr & 0x8F) | FDC_MSR_RQM);
         fc->cmd = nullptr;
         fc->nextByte = 0;
      }
      return;
   }
   uint8_t v = (uint8_t)*value;
   // A zero count marks a command byte; while parameters are being collected the count is above
   // zero and the active command is expected.
   if (fc->nextByte == 0) {
      if (fc->cmd != nullptr) {
         /* A new command while one executes or offers its results: the
          * byte is refused, the active command goes on. */
         Log("Floppy: New Cmd 0x%x while 0x%x active\n", v, fc->param[0]);
         return;
      }
      StartCommand(f, v);
   }
   fc->param[fc->nextByte++] = v;
   // The params count includes the command byte, so a command with params 1 runs on its first
   // write.
   if (fc->nextByte >= fc->cmd->params) {
      FloppyExecuteCommand(f);
   }
}


void IssueWaited(FloppyDevice *f, AIOSlaveRoutine routine, const char *name);


// Answers the disk change bit. It asks the back end only when a motor is on, the drive is
// connected and no change is already recorded.
void
FloppyDIRPort(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   FloppyDevice *f = DeviceOf(data);
   FloppyController *fc = f->fc;
   if (!(flags & IOSPACE_IN)) {
      FloppyWaitIdle(f);
      return;
   }
   FloppyDrive *d = &fc->drives[fc->curDrive];
   // A running request is not waited for here: the guest reads no change, and a recorded change is
   // dropped.
   if (FloppyIsBusy(f)) {
      d->diskChange = 0;
      *value = 0;
      return;
   }
   // Any motor bit is enough; it need not be the selected drive's.
   if (!(fc->dor & FDC_DOR_MOTORS)) {
      *value = 0;
      return;
   }
   // A recorded 1 needs no new query, whereas 0 and 2 may have become stale and are asked again.
   if (d->connected && d->diskChange != 1 && d->ops != nullptr) {
      fc->result = 0;
      if (d->led != nullptr) {
         Gui().ledActivity(d->led, true);
      }
      IssueWaited(f, FloppyDiskChangeRoutine, "disk change");
      if (d->led != nullptr) {
         Gui().ledActivity(d->led, false);
      }
      // The back end reports the host side gone, so every drive that has a device is disconnected,
      // not just the selected one.
      if (fc->result & FLOPPY_RESULT_GONE) {
         fc->result = 0;
         for (int i = 0; i < FLOPPY_DRIVES; i++) {
            if (f->drives[i] != nullptr) {
               Device_Connect(f->hdr.vm, f->drives[i]->name, false);
            }
         }
      }
   }
   // Both 1 (changed) and 2 (no medium) read as 0x80, and either makes the cached track worthless.
   if (d->diskChange != 0) {
      d->cacheStart = d->cacheEnd = -1;
   }
   *value = d->diskChange != 0 ? FDC_DIR_CHANGED : 0;
}


/* ---- requests ------------------------------------------------------------ */

void ContinuationLater(void *data);


// Completion of a request made by FloppyIssue. Depending on the operation kind it finishes through
// FloppyFinishTimed, through the interrupt and result phase, or, for a sense, with neither.
void
FloppyContinuation(Device *owner)
{
   FloppyDevice *f = reinterpret_cast<FloppyDevice *>(owner);
   FloppyController *fc = f->fc;
   VM *vm = f->hdr.vm;
   uint64_t elapsed = Poll_GetVtime(vm) - f->issueTime;
   // Keeps an operation from seeming faster to the guest than minVirtualTime. With 5000 and 1200
   // µs elapsed, the whole completion is put off by 3800 µs; nothing has been consumed yet, so it
   // can simply run again.
   if (fc->opKind != FLOPPY_OP_SENSE && f->minVirtualTime > 0 &&
       (uint64_t)f->minVirtualTime > elapsed) {
      int64_t delay = (int64_t)f->minVirtualTime - (int64_t)elapsed;
      Log("FloppyContinuation: forcing delay %d < %d [us]\n", (int)elapsed, f->minVirtualTime);
      Poll_Callback(vm, ContinuationLater, f, POLL_VTIME, delay, nullptr);
      return;
   }
   if (fc->cmd == nullptr) {
      Log("Floppy: 3189: op '%s'\n", fc->opName);
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   // FAILED is -1, which has every bit set, so it must be excluded before a flag is tested;
   // otherwise each failure would look like a vanished drive.
   bool gone = fc->result != FLOPPY_RESULT_FAILED && (fc->result & FLOPPY_RESULT_GONE);
   int32_t word = fc->result;
   uint32_t kind = fc->opKind;
   // The outcome is kept in locals and cleared here, because the disconnects below run requests of
   // their own that reuse the result word.
   fc->result = 0;
   fc->opKind = FLOPPY_OP_NONE;
   bool other = kind == FLOPPY_OP_OTHER;
   if (word != FLOPPY_RESULT_FAILED) {
      // A pass-through command sets no direction flag that is relied on here; its expected DMA
      // type decides instead.
      if ((word & FLOPPY_RESULT_TO_GUEST) || (other && fc->op.dmaExpected == DMA_WRITE_MEMORY)) {
         MainWritePhysMem(vm, fc->op.address, fc->op.count, fc->buffer);
      }
      // The guest's DMA channel has to show the bytes as transferred, also when they went from
      // memory to the medium.
      if ((word & FLOPPY_RESULT_ADVANCE) || (other && fc->op.dmaExpected != FLOPPY_DMA_NONE)) {
         if (vm->dma != nullptr) {
            DMA_Advance(vm->dma, (int)fc->dma, fc->op.count);
         }
      }
   }
   FloppyDrive *d = &fc->drives[fc->curDrive];
   if (kind == FLOPPY_OP_READ_ID) {
      // Result byte 3 is the cylinder, after the three status bytes.
      fc->res[3] = (uint8_t)d->curCylinder;
      fc->pendingStatus = 0;
      FloppyFinishTimed(f);
   } else if (kind == FLOPPY_OP_SENSE) {
      // The track 0 bit comes from the emulated head position and is merged into the status the
      // back end left.
      if (d->curCylinder == 0) {
         fc->res[0] |= FDC_ST3_TRACK0;
      }
   } else {
      // The status of these commands travels in their result bytes, so no separate interrupt
      // status stays pending.
      fc->pendingStatus = 0;
      FloppyRaise(f);
      FloppyEndExecution(fc);
   }
   if (d->led != nullptr) {
      Gui().ledActivity(d->led, false);
   }
   // Left until the guest has its results, since disconnecting works on the same controller
   // record.
   if (gone) {
      for (int i = 0; i < FLOPPY_DRIVES; i++) {
         if (f->drives[i] != nullptr) {
            Device_Connect(vm, f->drives[i]->name, false);
         }
      }
   }
}


void
ContinuationLater(void *data)
{
   FloppyDevice *f = DeviceOf(data);
   // Backdates the issue time so that the elapsed time reaches the minimum and the check passes:
   // at 9000 with a minimum of 5000 it becomes 4000.
   f->issueTime = Poll_GetVtime(f->hdr.vm) - (uint64_t)f->minVirtualTime;
   FloppyContinuation(&f->hdr);
}


// Bounds how far virtual time may run ahead of a slow request: if the request that armed this
// timeout is still outstanding, the machine blocks until it ends. A timeout whose serial has been
// overtaken, say 7 against 8, merely returns its record to the free list.
void
TimeoutFired(void *data)
{
   FloppyTimeout *t = static_cast<FloppyTimeout *>(data);
   FloppyDevice *f = t->f;
   if (t->serial == f->serial && FloppyIsBusy(f)) {
      AIO_WaitIdle(f->channel);
   }
   t->next = f->freeTimeouts;
   f->freeTimeouts = t;
}


/* The requests that run without a command (connect, disconnect, disk
 * change) only need to be waited for. */
void
WaitedDone(Device *)
{}


// The routine works on fc->curDrive, so callers select the drive first. On return its outcome is
// in fc->result, which callers clear beforehand.
void
IssueWaited(FloppyDevice *f, AIOSlaveRoutine routine, const char *name)
{
   snprintf(f->fc->opName, sizeof f->fc->opName, "%s", name);
   AIO_Request(f->channel, routine, WaitedDone);
   AIO_WaitIdle(f->channel);
}


/* ---- drives ---------------------------------------------------------------- */

void
DrivePowerOff(Device *dev)
{
   FloppyDriveDevice *dd = reinterpret_cast<FloppyDriveDevice *>(dev);
   // The slot is cleared only if it still points here, because the disconnect loops read the name
   // stored inside this allocation.
   if (dd->floppy != nullptr && dd->floppy->drives[dd->number] == dd) {
      dd->floppy->drives[dd->number] = nullptr;
   }
   free(dev);
}


// Stops the running work first, then disconnects each drive that still has a file name, and
// finally releases the records.
void
FloppyPowerOff(Device *dev)
{
   FloppyDevice *f = reinterpret_cast<FloppyDevice *>(dev);
   FloppyController *fc = f->fc;
   // Null when setup failed before the channel existed; then there are no drives to disconnect.
   if (fc != nullptr) {
      fc->result = 0;
      CancelOutstanding(f);
      for (int i = 0; i < FLOPPY_DRIVES; i++) {
         FloppyDrive *d = &fc->drives[i];
         if (d->fileName[0] == '\0') {
            continue;
         }
         if (d->connected && d->ops != nullptr) {
            // The disconnect routine acts on the current drive, so each drive is selected for the
            // call and the guest's selection put back.
            uint32_t saved = fc->curDrive;
            fc->curDrive = (uint32_t)i;
            IssueWaited(f, FloppyDisconnectRoutine, "disconnect");
            fc->curDrive = saved;
         } else if (d->present && d->connected) {
            Log("Floppy: drive %d has a file name, but no ops\n", i);
         }
         d->fileName[0] = '\0';
      }
      Poll_CallbackRemove(f->hdr.vm, ContinuationLater, f, POLL_VTIME);
   }
   while (f->freeTimeouts != nullptr) {
      FloppyTimeout *t = f->freeTimeouts;
      f->freeTimeouts = t->next;
      free(t);
   }
   if (f->hdr.vm != nullptr && f->hdr.vm->floppy == f) {
      f->hdr.vm->floppy = nullptr;
   }
   free(f);
}


bool
FloppyCheckpointSync(CheckpointState *cs, Device *dev)
{
   FloppyDevice *f = reinterpret_cast<FloppyDevice *>(dev);
   // Until a running request ends, the I/O process can still change the controller state that the
   // checkpoint handles.
   if (cs->mode == 2 && FloppyIsBusy(f)) {
      FloppyWaitIdle(f);
   }
   return true;
}

} // namespace


FloppyDevice *
Floppy_Get(VM *vm)
{
   return vm->floppy;
}


// A number outside 0 to 3 yields the first name. The strings are static and must not be freed.
const char *
Floppy_DefaultFileName(int n)
{
   static const char *const names[FLOPPY_DRIVES] = {"/dev/fd0", "/dev/fd1", "/dev/fd2", "/dev/fd3"};
   return n >= 0 && n < FLOPPY_DRIVES ? names[n] : names[0];
}


void
FloppyRaise(FloppyDevice *f)
{
   /* The line is an edge to the interrupt controller: drop it first so
    * that every completion is seen. */
   Intr_SetLine(f->hdr.vm, (int)f->fc->irq, false);
   Intr_SetLine(f->hdr.vm, (int)f->fc->irq, true);
}


bool
FloppyIsBusy(const FloppyDevice *f)
{
   return f->channel != nullptr && AIO_IsBusy(f->channel);
}


void
FloppyWaitIdle(FloppyDevice *f)
{
   if (FloppyIsBusy(f)) {
      AIO_WaitIdle(f->channel);
   }
}


// Returns before the request is done unless the device is synchronous; callers must leave the rest
// to FloppyContinuation, which also turns the LED off.
void
FloppyIssue(FloppyDevice *f, void (*routine)(void *shared), const char *name)
{
   FloppyController *fc = f->fc;
   FloppyDrive *d = &fc->drives[fc->curDrive];
   VM *vm = f->hdr.vm;
   if (d->led != nullptr) {
      Gui().ledActivity(d->led, true);
   }
   snprintf(fc->opName, sizeof fc->opName, "%s", name);
   if (!f->synchronous) {
      FloppyTimeout *t = f->freeTimeouts;
      if (t != nullptr) {
         f->freeTimeouts = t->next;
      } else {
         t = static_cast<FloppyTimeout *>(calloc(1, sizeof *t));
      }
      // Without memory for a record the request still goes out, only with no time limit.
      if (t != nullptr) {
         t->f = f;
         t->serial = ++f->serial;
         // The setting is in milliseconds and the timer takes microseconds: 100 becomes 100000.
         Poll_Callback(vm, TimeoutFired, t, POLL_VTIME, (int64_t)f->asyncTimeout * 1000, nullptr);
      }
   }
   // Taken before the request is sent, because the continuation measures the elapsed time from it.
   f->issueTime = Poll_GetVtime(vm);
   AIO_Request(f->channel, routine, FloppyContinuation);
   if (f->synchronous) {
      AIO_WaitIdle(f->channel);
   }
}


// Expects the drive to be selected in fc->curDrive and the channel idle. Returns false for a bad
// file type or a failed connect or disconnect, leaving d->connected unchanged.
bool
FloppyConnectDevice(FloppyDevice *f, int drive, bool on)
{
   FloppyController *fc = f->fc;
   FloppyDrive *d = &fc->drives[drive];
   Log("FloppyConnectDevice %d\n", drive);
   char *name = Config_GetPathName(Floppy_DefaultFileName(drive), "floppy%d.fileName", drive);
   const char *type = Config_GetString("device", "floppy%d.fileType", drive);
   bool cache = Config_GetBool(FALSE, "floppy%d.trackCache", drive);
   bool isDevice = type != nullptr && strcmp(type, "device") == 0;
   if (!isDevice && (type == nullptr || strcmp(type, "file") != 0)) {
      Msg_Append("msg.floppy.fileType", "floppy%d.fileTypes must be 'device' or 'file'.\n", drive);
      free(name);
      return false;
   }
   // Stored on connect only, so a later disconnect goes to the back end that was connected even if
   // the configured type has changed since.
   if (on) {
      snprintf(d->fileType, sizeof d->fileType, "%s", type);
      snprintf(d->fileName, sizeof d->fileName, "%s", name != nullptr ? name : "");
      d->trackCache = isDevice && cache;
   }
   free(name);
   FloppyDriveDevice *dd = f->drives[drive];
   if (dd != nullptr) {
      // This points into the drive record and is not a copy, so it follows whatever fileName
      // holds.
      dd->hdr.hostName = on ? d->fileName : nullptr;
   }
   bool device = strcmp(d->fileType, "device") == 0;
   fc->result = 0;
   if (on) {
      IssueWaited(f, device ? FloppyHostConnectRoutine : FloppyImageConnectRoutine, "connect");
   } else {
      IssueWaited(f, device ? FloppyHostDisconnectRoutine : FloppyImageDisconnectRoutine,
                  "disconnect");
   }
   if (fc->result == FLOPPY_RESULT_FAILED) {
      if (dd != nullptr) {
         dd->hdr.hostName = nullptr;
      }
      return false;
   }
   d->connected = on;
   if (d->led != nullptr) {
      Gui().ledSetConnected(d->led, on);
   }
   return true;
}


// The connect hook of a drive device. Asking for the state the drive is already in succeeds
// without a request.
bool
FloppyDriveConnect(Device *dev, bool on)
{
   FloppyDriveDevice *dd = reinterpret_cast<FloppyDriveDevice *>(dev);
   FloppyDevice *f = dd->floppy;
   FloppyController *fc = f->fc;
   FloppyDrive *d = &fc->drives[dd->number];
   if ((bool)d->connected == on) {
      Log("Floppy: Asked to %s while drive %d was already %s, ignoring\n",
          on ? "connect" : "disconnect", dd->number, on ? "conencted" : "disconnected");
      return true;
   }
   uint32_t saved = fc->curDrive;
   fc->curDrive = (uint32_t)dd->number;
   FloppyWaitIdle(f);
   bool ok = FloppyConnectDevice(f, dd->number, on);
   if (ok && on) {
      // A newly connected medium counts as changed, so the guest's next disk change read reports
      // it and drops the track cache.
      d->diskChange = 1;
   }
   if (ok) {
      d->connected = on;
      dev->connected = on;
   }
   fc->result = 0;
   fc->curDrive = saved;
   return ok;
}


// f->fc is set only once the channel and its shared area exist, so a false return leaves it null,
// which power-off and checkpoint test for.
bool
FloppySetup(FloppyDevice *f, uint16_t base, uint32_t irq, uint32_t dma)
{
   VM *vm = f->hdr.vm;
   f->minVirtualTime = GetOS_GetLong(vm, "floppy.minVirtualTime");
   if (f->minVirtualTime != 0) {
      Log("Floppy: floppy.minVirtualTime=%5.3f [ms]\n", f->minVirtualTime / 1000.0);
   }
   FloppyRegisterRoutines();
   void *shared = nullptr;
   // The shared area is at least FLOPPY_SHARED_SIZE and grows when the record is larger.
   uint32_t size = sizeof(FloppyController) > FLOPPY_SHARED_SIZE
                      ? (uint32_t)sizeof(FloppyController)
                      : (uint32_t)FLOPPY_SHARED_SIZE;
   f->channel = AIO_Create(&f->hdr, "Floppy", size, &shared);
   if (f->channel == nullptr || shared == nullptr) {
      return false;
   }
   FloppyController *fc = static_cast<FloppyController *>(shared);
   memset(fc, 0, sizeof *fc);
   f->fc = fc;
   for (int i = 0; i < FLOPPY_DRIVES; i++) {
      FloppyDrive *d = &fc->drives[i];
      d->fc = fc;
      d->number = i;
      d->fd = -1;
      // Only drive 0 is present unless the configuration says otherwise.
      d->present = Config_GetBool(i == 0 ? TRUE : FALSE, "floppy%d.present", i);
      // The default geometry is a 1.44 MB medium: 18 × 2 × 80 = 2880 sectors of 512 bytes.
      d->sectors = 18;
      d->heads = 2;
      d->cylinders = 80;
      d->curSector = 1;
      // No medium until a connect or a disk change query says otherwise.
      d->diskChange = 2;
      d->cacheStart = d->cacheEnd = -1;
      if (d->present) {
         char name[16];
         Log("Floppy%d present\n", i);
         snprintf(name, sizeof name, "floppy%d", i);
         // Absent drives keep a null led, which is why it is tested before each use.
         d->led = Gui().ledCreate(name, name, LED_KIND_FLOPPY, 0);
         if (d->led != nullptr) {
            Gui().ledSetConnected(d->led, false);
         }
      }
   }
   fc->irq = irq;
   fc->dma = dma;
   fc->curDrive = 0;
   static const struct {
      uint16_t offset;
      IOSpaceHandler handler;
      const char *name;
   } ports[] = {
      {PORT_DOR, FloppyDORPort, "Floppy Output Register"},
      {PORT_MSR, FloppyMSRPort, "Floppy Status Register"},
      {PORT_DATA, FloppyDataPort, "Floppy Data Port"},
      {PORT_DIR, FloppyDIRPort, "Floppy Digital Input Register"},
   };
   for (const auto &p : ports) {
      IOSpace_RegisterPort(vm, (uint16_t)(base + p.offset), p.handler, f, p.name);
   }
   return true;
}


// Registers the controller before setting it up, so after a failure the record stays with the
// machine and is not freed here.
bool
Floppy_PowerOn(VM *vm)
{
   FloppyDevice *f = static_cast<FloppyDevice *>(calloc(1, sizeof *f));
   if (f == nullptr) {
      Msg_Append("msg.floppy.noMem", "Out of memory.\n");
      return false;
   }
   f->synchronous = Config_GetBool(FALSE, "floppy.synchronous");
   f->asyncTimeout = Config_GetLong(100, "floppy.asyncTimeout");
   f->hdr.name = "Floppy";
   f->hdr.powerOff = FloppyPowerOff;
   f->hdr.checkpoint = FloppyCheckpoint;
   f->hdr.checkpointPrepare = FloppyCheckpointSync;
   Device_Add(vm, &f->hdr);
   vm->floppy = f;
   if (!FloppySetup(f, FLOPPY_BASE, FLOPPY_IRQ, FLOPPY_DMA)) {
      return false;
   }
   for (int i = 0; i < FLOPPY_DRIVES; i++) {
      if (!f->fc->drives[i].present) {
         continue;
      }
      // Drives start out disconnected; their back ends are opened later through the connect hook.
      FloppyDriveDevice *dd = static_cast<FloppyDriveDevice *>(calloc(1, sizeof *dd));
      if (dd == nullptr) {
         return false;
      }
      snprintf(dd->name, sizeof dd->name, "floppy%d", i);
      dd->hdr.name = dd->name;
      dd->hdr.powerOff = DrivePowerOff;
      dd->hdr.connect = FloppyDriveConnect;
      dd->number = i;
      dd->floppy = f;
      f->drives[i] = dd;
      Device_Add(vm, &dd->hdr);
   }
   return true;
}
