/*
 * DiskRequest.cpp --
 *
 *    The request engine and the IDE side of the disk layer in the main
 *    process.  A drive runs one request at a time on its I/O channel;
 *    the completion runs here and tells the monitor through actions.
 *    A drive without a channel runs its routine in this process at once,
 *    as a synchronous drive would.
 */
#include <cstring>

#include "core/host/AIO.h"
#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "core/host/HostLinux.h"
#include "devices/disk/DiskRequest.h"
#include "devices/disk/PCIVide.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

struct DiskLayerState {
   DiskDevice *drives;
   uint8_t *transferBuffer[VIDE_CHANNELS];
   uint32_t interruptDelay;
   uint32_t requestCounter;
   uint32_t haltDelayLogs;
   bool watch;
   uint8_t bootRecord[512];
};

DiskLayerState gLayer = {nullptr, {nullptr, nullptr}, 100, 0, 0, false, {}};

/* A label in the call block at a byte offset, bounded and terminated. */
void
DiskBlockLabel(const uint32_t *block, uint32_t offset, char *out)
{
   memcpy(out, (const uint8_t *)block + offset, DISK_LABEL_SIZE);
   out[DISK_LABEL_SIZE - 1] = '\0';
}

void
DiskRunCompletion(Device *owner)
{
   DiskDevice *drive = (DiskDevice *)owner;
   DiskCompletionFn fn = drive->shared->completion;
   drive->shared->completion = nullptr;
   if (fn != nullptr) {
      fn(drive);
   }
}

/*
 * How long a request is awaited after it is sent, with another processor
 * to serve it, before the guest goes on: one that the host serves from its
 * cache is done by then, and its completion runs at once instead of at the
 * monitor's next return to user level, which is up to a slice of guest
 * code or a wake-up of this process away.  A host that stops its
 * processes for tens of microseconds now and then (a virtual machine's
 * host does) makes many cached requests late for a shorter wait.
 */
constexpr uint64_t kDiskAwaitUs = 150;

bool
DiskRoutineDone(void *shared)
{
   return static_cast<const DiskShared *>(shared)->routineDone != 0;
}

void DiskMinTimeGate(DiskDevice *drive);

void
DiskMinTimeGateCb(void *data)
{
   DiskMinTimeGate((DiskDevice *)data);
}

void
DiskMinTimeGate(DiskDevice *drive)
{
   VM *vm = drive->hdr.vm;
   uint64_t now = Poll_GetVtime(vm);
   if (now < drive->gate.deadline) {
      Poll_Callback(vm, DiskMinTimeGateCb, drive, POLL_VTIME, (int64_t)(drive->gate.deadline - now),
                    nullptr);
      return;
   }
   drive->gate.completion(drive);
}

void
DiskIntrContinuationCb(void *data)
{
   DiskIntrContinuation((DiskDevice *)data);
}

void
DiskTimeoutCheckCb(void *data)
{
   DiskTimeoutCheck(data);
}

} // namespace

DiskDevice *
Disk_FirstDrive(void)
{
   return gLayer.drives;
}

void
Disk_AddDrive(DiskDevice *drive)
{
   drive->next = gLayer.drives;
   gLayer.drives = drive;
}

void
Disk_RemoveDrive(DiskDevice *drive)
{
   for (DiskDevice **p = &gLayer.drives; *p != nullptr; p = &(*p)->next) {
      if (*p == drive) {
         *p = drive->next;
         drive->next = nullptr;
         return;
      }
   }
}

DiskDevice *
Disk_FindByLabel(VM *vm, const char *label)
{
   (void)vm;
   for (DiskDevice *d = gLayer.drives; d != nullptr; d = d->next) {
      if (strcasecmp(d->label, label) == 0) {
         return d;
      }
   }
   return nullptr;
}

void
Disk_SetTransferBuffer(uint32_t channel, uint8_t *buffer)
{
   if (channel < VIDE_CHANNELS) {
      gLayer.transferBuffer[channel] = buffer;
   }
}

uint8_t *
Disk_TransferBuffer(uint32_t channel)
{
   return channel < VIDE_CHANNELS ? gLayer.transferBuffer[channel] : nullptr;
}

uint32_t
Disk_InterruptDelaySetting(void)
{
   return gLayer.interruptDelay;
}

bool
Disk_BootRecordWatch(void)
{
   return gLayer.watch;
}

const uint8_t *
Disk_KeptBootRecord(void)
{
   return gLayer.bootRecord;
}

void
DiskRequest_Reset(void)
{
   gLayer.drives = nullptr;
   gLayer.transferBuffer[0] = gLayer.transferBuffer[1] = nullptr;
   gLayer.interruptDelay = 100;
   gLayer.requestCounter = 0;
   gLayer.haltDelayLogs = 0;
   gLayer.watch = false;
   memset(gLayer.bootRecord, 0, sizeof gLayer.bootRecord);
}

void
DiskStartRequest(DiskDevice *drive, void (*routine)(void *), DiskCompletionFn completion)
{
   DiskShared *sh = drive->shared;
   VM *vm = drive->hdr.vm;
   if (drive->channel != nullptr && AIO_IsBusy(drive->channel)) {
      /*
       * The guest gave a new command before the drive finished the last
       * one: the last one is abandoned as a drain abandons it, so that the
       * monitor hears of one command only.
       */
      Warning("DISK: '%s' got a request while one was pending; the pending one is dropped\n",
              drive->label);
      AIO_Cancel(drive->channel);
   }
   sh->activityCount = sh->activityCount < 0 ? 1 : sh->activityCount + 1;
   uint64_t now = Poll_GetVtime(vm);
   drive->issueTime = now;
   drive->issuedSinceHalt = 1;
   if (!sh->synchronous && drive->channel != nullptr) {
      uint64_t t = (uint64_t)sh->asyncTimeoutMs * 1000;
      drive->requestCount++;
      if (!drive->timeout.armed) {
         drive->timeout.armed = 1;
         drive->timeout.owner = drive;
         drive->timeout.deadline = now + t;
         Poll_Callback(vm, DiskTimeoutCheckCb, &drive->timeout, POLL_VTIME, (int64_t)t, nullptr);
      } else {
         drive->timeout.deadline = now + t;
      }
   }
   if (sh->minVirtualTimeUs > 0) {
      drive->gate.deadline = now + sh->minVirtualTimeUs;
      drive->gate.completion = completion;
      drive->gate.owner = drive;
      completion = DiskMinTimeGate;
   }
   sh->routineDone = 0;
   sh->completion = completion;
   if (drive->channel == nullptr) {
      routine(sh);
      DiskRunCompletion(&drive->hdr);
      return;
   }
   AIO_Request(drive->channel, (AIOSlaveRoutine)routine, DiskRunCompletion);
   if (sh->synchronous || Host_SpinUntil(DiskRoutineDone, sh, kDiskAwaitUs)) {
      AIO_WaitIdle(drive->channel);
   }
}

void
DiskTimeoutCheck(void *timer)
{
   DiskTimer *t = (DiskTimer *)timer;
   DiskDevice *drive = t->owner;
   VM *vm = drive->hdr.vm;
   if (drive->channel != nullptr && AIO_IsBusy(drive->channel)) {
      uint64_t now = Poll_GetVtime(vm);
      if (now + 1000 < t->deadline) {
         Poll_Callback(vm, DiskTimeoutCheckCb, t, POLL_VTIME, (int64_t)(t->deadline - now),
                       nullptr);
         return;
      }
      uint64_t start = Host_GetMonotonicTime();
      AIO_WaitIdle(drive->channel);
      uint64_t waited = Host_GetMonotonicTime() - start;
      if (waited > 1000000) {
         Warning("DISK/CDROM timeout of %5.3f seconds (ok)\n", (double)(waited / 1000) / 1000.0);
      }
   }
   t->armed = 0;
}

uint32_t
DiskHaltDelay(DiskDevice *drive, uint64_t now)
{
   if (!drive->issuedSinceHalt) {
      return 0;
   }
   uint32_t elapsed = (uint32_t)(now - drive->issueTime);
   if (elapsed >= 1 && elapsed < gLayer.interruptDelay) {
      if ((++gLayer.haltDelayLogs & 16383) == 0) {
         Log("%s:%d FDH elapsed=%d count=%d \n", "F(507)", 707, (int)elapsed,
             (int)gLayer.requestCounter);
      }
      return gLayer.interruptDelay - elapsed;
   }
   return 0;
}

void
DiskClearHaltMarks(void)
{
   for (DiskDevice *d = gLayer.drives; d != nullptr; d = d->next) {
      d->issuedSinceHalt = 0;
   }
}

void
DiskIDEComplete(DiskDevice *drive)
{
   MonitorAction a = {MACTION_DISK_415, drive->shared->channel, drive->shared->status, 0};
   MonitorAction_Post(drive->hdr.vm, a);
}

void
DiskIntrContinuation(DiskDevice *drive)
{
   VM *vm = drive->hdr.vm;
   uint32_t delay = DiskHaltDelay(drive, Poll_GetVtime(vm));
   if (delay > DISK_MAX_INTR_DELAY) {
      Warning("DiskIntrContinuation: delay=%d (bad)\n", (int)delay);
      delay = 0;
   }
   drive->interruptDelay = delay;
   if (delay != 0) {
      Poll_Callback(vm, DiskIntrContinuationCb, drive, POLL_VTIME, delay, nullptr);
      return;
   }
   if (gLayer.watch && drive->shared->buffer != nullptr) {
      memcpy(gLayer.bootRecord, drive->shared->buffer, sizeof gLayer.bootRecord);
   }
   DiskIDEComplete(drive);
}

uint32_t
DiskInfoCall(void *data, uint32_t *block)
{
   VM *vm = (VM *)data;
   char label[DISK_LABEL_SIZE];
   DiskBlockLabel(block, 4, label);
   uint8_t *b = (uint8_t *)block;
   DiskDevice *drive = Disk_FindByLabel(vm, label);
   if (drive != nullptr && drive->shared != nullptr) {
      b[24] = 1;
      b[25] = drive->shared->readOnlyMedium;
      block[8] = drive->shared->geo.heads;
      block[9] = drive->shared->geo.cylinders;
      block[10] = drive->shared->geo.sectors;
   } else {
      b[24] = 0;
   }
   gLayer.interruptDelay = (uint32_t)Config_GetLong(100, "aio.vtdelay");
   return 0;
}

namespace {

/* Common part of calls 337 and 338; null when the drive cannot take it. */
DiskDevice *
DiskPioStart(VM *vm, uint32_t *block, bool read)
{
   char label[DISK_LABEL_SIZE];
   DiskBlockLabel(block, 8, label);
   DiskDevice *drive = Disk_FindByLabel(vm, label);
   if (drive == nullptr || drive->shared == nullptr) {
      Warning("DISK: programmed I/O for unknown drive '%s'\n", label);
      return nullptr;
   }
   DiskShared *sh = drive->shared;
   if (read) {
      gLayer.watch = block[6] == 0 && strcmp(label, "IDE0:0") == 0;
   }
   sh->firstSector = block[6];
   sh->numSectors = block[7];
   sh->buffer = Disk_TransferBuffer(sh->channel);
   gLayer.requestCounter++;
   if (sh->buffer == nullptr || sh->disk == nullptr) {
      sh->status = read ? DISKSTATUS_READ_ERROR : DISKSTATUS_WRITE_ERROR;
      DiskIntrContinuation(drive);
      return drive;
   }
   DiskStartRequest(drive, read ? DiskReadRoutine : DiskWriteRoutine, DiskIntrContinuation);
   return drive;
}

} // namespace

uint32_t
DiskPioReadCall(void *data, uint32_t *block)
{
   DiskDevice *drive = DiskPioStart((VM *)data, block, true);
   block[8] = block[7] * DISK_SECTOR_SIZE;
   block[9] = drive != nullptr ? drive->shared->status : DISKSTATUS_READ_ERROR;
   return 0;
}

uint32_t
DiskPioWriteCall(void *data, uint32_t *block)
{
   DiskPioStart((VM *)data, block, false);
   return 0;
}

namespace {

void
DiskDMASetup(VM *vm, uint32_t *block, uint32_t direction)
{
   char label[DISK_LABEL_SIZE];
   DiskBlockLabel(block, 4, label);
   DiskDevice *drive = Disk_FindByLabel(vm, label);
   if (drive == nullptr || drive->shared == nullptr) {
      if (direction == DISK_DMA_TO_MEMORY) {
         Warning("diskDev=NULL: diskrpc->diskID=%s\n", label);
      }
      return;
   }
   DiskShared *sh = drive->shared;
   if (sh->disk == nullptr) {
      Log("diskDev->shared->node == NULL\n");
   }
   gLayer.watch = false;
   sh->firstSector = block[6];
   sh->numSectors = block[7];
   /* A CD-ROM's answer to a packet command goes from the transfer buffer. */
   sh->bufferBytes = direction == DISK_DMA_TO_MEMORY ? block[8] : 0;
   sh->buffer = Disk_TransferBuffer(sh->channel);
   sh->dmaDirection = direction;
   PCIVide_SetDiskID(sh->channel, drive->label);
   gLayer.requestCounter++;
}

} // namespace

uint32_t
DiskDMAReadSetupCall(void *data, uint32_t *block)
{
   DiskDMASetup((VM *)data, block, DISK_DMA_TO_MEMORY);
   return 0;
}

uint32_t
DiskDMAWriteSetupCall(void *data, uint32_t *block)
{
   DiskDMASetup((VM *)data, block, DISK_DMA_FROM_MEMORY);
   return 0;
}

uint32_t
DiskDrainCall(void *data, uint32_t *block)
{
   char label[DISK_LABEL_SIZE];
   DiskBlockLabel(block, 4, label);
   DiskDevice *drive = Disk_FindByLabel((VM *)data, label);
   if (drive == nullptr || drive->shared == nullptr) {
      return 0;
   }
   if (drive->channel != nullptr && AIO_IsBusy(drive->channel)) {
      Warning("DISK: Draining AIO for '%s'diskCount=%d\n", drive->label,
              (int)gLayer.requestCounter);
      AIO_Cancel(drive->channel);
   }
   drive->shared->activityCount = 0;
   return 0;
}

uint32_t
DiskAtapiPacketCall(void *data, uint32_t *block)
{
   char label[DISK_LABEL_SIZE];
   DiskBlockLabel(block, 4, label);
   DiskDevice *drive = Disk_FindByLabel((VM *)data, label);
   if (drive == nullptr || drive->shared == nullptr) {
      Warning("DISK: packet for unknown drive '%s'\n", label);
      return 0;
   }
   DiskShared *sh = drive->shared;
   memcpy(sh->packetWords, block, sizeof sh->packetWords);
   sh->buffer = Disk_TransferBuffer(sh->channel);
   gLayer.requestCounter++;
   DiskStartRequest(drive, DiskAtapiPacketRoutine, DiskAtapiPacketDone);
   return 0;
}

void
DiskAtapiPacketDone(DiskDevice *drive)
{
   const uint8_t *r = drive->shared->packetResult;
   MonitorAction a = {MACTION_DISK_414,
                      (uint32_t)r[0] | (uint32_t)r[1] << 8 | (uint32_t)r[2] << 16 |
                         (uint32_t)r[3] << 24,
                      (uint32_t)r[4] | (uint32_t)r[5] << 8, 0};
   MonitorAction_Post(drive->hdr.vm, a);
}

bool
Disk_StartDMA(VM *vm, const char *label, uint32_t table, bool toMemory)
{
   DiskDevice *drive = Disk_FindByLabel(vm, label);
   if (drive == nullptr || drive->shared == nullptr || drive->shared->disk == nullptr) {
      return false;
   }
   DiskShared *sh = drive->shared;
   bool agree = (sh->dmaDirection == DISK_DMA_TO_MEMORY && toMemory) ||
                (sh->dmaDirection == DISK_DMA_FROM_MEMORY && !toMemory);
   if (!agree) {
      return false;
   }
   sh->status = DISKSTATUS_SUCCESS;
   sh->prdTable = table;
   sh->descriptorsUsed = 0;
   sh->endReached = 0;
   sh->memBase = vm->guestMemBase;
   sh->memSize = (uint64_t)PhysMem_GetRamPages() * 4096;
   sh->dmaActive = 1;
   DiskStartRequest(drive, DiskAsyncDMA, DiskDMADone);
   return true;
}

void
Disk_AbortDMA(VM *vm, const char *label)
{
   DiskDevice *drive = Disk_FindByLabel(vm, label);
   if (drive == nullptr || drive->shared == nullptr || !drive->shared->dmaActive) {
      return;
   }
   Warning("Aborting DMA: Waiting for completion\n");
   if (drive->channel != nullptr) {
      AIO_WaitIdle(drive->channel);
   }
   Warning("Aborting DMA: Done waiting\n");
}

void
DiskDMADone(DiskDevice *drive)
{
   DiskShared *sh = drive->shared;
   VM *vm = drive->hdr.vm;
   PCIVide_DMADone(sh->channel, sh->status, sh->endReached != 0);
   if (sh->dmaDirection == DISK_DMA_TO_MEMORY) {
      if (sh->descriptorsUsed < 5) {
         for (uint32_t i = 0; i < sh->descriptorsUsed; i++) {
            uint64_t at = (uint64_t)sh->prdTable + (uint64_t)i * PRD_SIZE;
            if (at + PRD_SIZE > sh->memSize) {
               break; // the slave counted only descriptors inside memory
            }
            const uint8_t *p = sh->memBase + at;
            uint32_t addr =
               (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
            uint32_t count = (uint32_t)p[4] | (uint32_t)p[5] << 8;
            if ((p[7] << 8 & PRD_LAST) != 0 && i + 1 < sh->descriptorsUsed) {
               BUG_TAG("F(507)", 3685);
            }
            MonitorAction a = {MACTION_MEM_WRITTEN, addr, count == 0 ? 65536u : count, 0};
            MonitorAction_Post(vm, a);
         }
      } else {
         MonitorAction a = {MACTION_DISK_418, sh->prdTable, sh->descriptorsUsed, 0};
         MonitorAction_Post(vm, a);
      }
   }
   sh->dmaDirection = DISK_DMA_NONE;
   sh->dmaActive = 0;
   DiskIDEComplete(drive);
}

uint32_t
DiskBogusMBRCall(void *data, uint32_t *block)
{
   (void)data;
   (void)block;
   if (!gLayer.watch) {
      return 0;
   }
   const uint8_t *b = gLayer.bootRecord;
   for (int line = 0; line < 32; line++) {
      const uint8_t *p = b + line * 16;
      uint32_t w[4];
      for (int i = 0; i < 4; i++) {
         w[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
                (uint32_t)p[4 * i + 3] << 24;
      }
      Log("MBR %03x: %08x %08x %08x %08x\n", line * 16, w[0], w[1], w[2], w[3]);
   }
   Msg_Post(MSG_ERROR, "msg.bogusmbr",
            "The Master Boot Record (MBR) of this virtual machine's\nhard disk does not contain "
            "valid bootstrap code.\n\nIt is likely that the MBR was corrupted by an incorrect\n"
            "guest OS installation or some other reason.  The virtual\nmachine cannot continue "
            "and will now power off.\n\n(For advanced users: the MBR is the last disk sector\n"
            "accessed by the virtual machine before the error.)\n\nPlease consult %s\nfor common "
            "troubleshooting help.\n",
            "the troubleshooting section of the product documentation");
   MainRequestPowerOff();
   return 0;
}

void
Disk_RegisterCalls(VM *vm)
{
   static const struct {
      int call;
      MonitorCallHandler handler;
   } kCalls[] = {
      {MONCALL_DISK_INFO, DiskInfoCall},
      {MONCALL_DISK_PIO_READ, DiskPioReadCall},
      {MONCALL_DISK_PIO_WRITE, DiskPioWriteCall},
      {MONCALL_DISK_DMA_READ_SETUP, DiskDMAReadSetupCall},
      {MONCALL_DISK_DMA_WRITE_SETUP, DiskDMAWriteSetupCall},
      {MONCALL_DISK_DRAIN, DiskDrainCall},
      {MONCALL_DISK_ATAPI_PACKET, DiskAtapiPacketCall},
      {MONCALL_DISK_BOGUS_MBR, DiskBogusMBRCall},
   };
   for (const auto &c : kCalls) {
      MonitorLoop_RegisterHandler(vm, c.call, c.handler, vm);
   }
}
