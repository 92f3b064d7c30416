/*
 * DiskSCSI.cpp --
 *
 *    SCSI transfers of the disk layer.  The slave walks the command's
 *    scatter-gather list and moves whole sectors between the disk and
 *    guest memory: straight into an entry that holds the whole piece,
 *    else through the 64 KB staging buffer, which gathers many small
 *    entries into one disk call.  Every entry is checked against guest
 *    memory; one outside it ends the transfer with an error.
 */
#include "devices/disk/DiskSCSI.h"

#include <algorithm>
#include <cstring>

#include "core/host/AIO.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/PhysMem.h"
#include "devices/disk/DiskRequest.h"
#include "lib/msg/Log.h"

namespace {

// Runs a drive's SCSI requests in two halves that meet in the drive's shared block. The main
// process fills in the block and starts the request; for a transfer the slave routine walks the
// list with one SGWalk cursor, moves the sectors and leaves status and residual behind. The
// completion then reports changed guest memory to the monitor, empties the command slot and hands
// sense data to the command's own completion. CD-ROM packets take the same route with a CDB and an
// answer area instead of a list. Each drive has one set of these fields, so requests must not
// overlap.
enum {
   ASC_READ_ERROR = 0x11,
   ASC_WRITE_ERROR = 0x0C,
   ACTIONS_KEPT_FREE = 8,
};

/* The bytes of a list entry, or null when the entry itself lies outside
 * guest memory. */
const uint8_t *
SCSIEntry(const DiskShared *sh, uintptr_t at)
{
   // A copied list is addressed in host memory, so only a list in guest memory needs the bounds
   // test. That test subtracts from memSize instead of adding to the address, so a high address
   // cannot wrap past it.
   if (!sh->listPhysical) {
      return (const uint8_t *)at;
   }
   if (at > sh->memSize || sh->memSize - at < SCSI_SG_ENTRY_SIZE) {
      return nullptr;
   }
   return sh->memBase + at;
}

// Both ends are inclusive, hence the + 1: with 8-byte entries, first 0x1000 and last 0x1010 give
// 16 / 8 + 1 = 3. A last entry below the first means an empty list.
uint32_t
SCSIEntryCount(const DiskShared *sh)
{
   if (sh->listLast < sh->listFirst) {
      return 0;
   }
   return (uint32_t)((sh->listLast - sh->listFirst) / SCSI_SG_ENTRY_SIZE + 1);
}

// The cursor is kept across pieces, so each piece starts where the one before stopped. SGNext
// moves index past an entry as it loads it; the list is therefore used up only when index has
// reached entries and rem is 0. A loaded addr and rem lie inside guest memory, so the copying code
// needs no check of its own.
struct SGWalk {
   DiskShared *sh;
   uint32_t index; // current entry
   uint32_t entries;
   uint32_t addr; // next guest address of the current entry
   uint32_t rem;  // its bytes left
   bool bad;      // an entry outside guest memory was met
};

/* Moves to the next entry with bytes; false at the end of the list. */
bool
SGNext(SGWalk *w)
{
   // Entries of zero length are stepped over here. While the current entry has bytes left, the
   // call changes nothing.
   while (w->rem == 0) {
      if (w->index >= w->entries) {
         return false;
      }
      const uint8_t *e = SCSIEntry(w->sh, w->sh->listFirst + (uintptr_t)w->index * 8);
      w->index++;
      if (e == nullptr) {
         w->bad = true;
         return false;
      }
      uint32_t len = SCSI_Le32(e), addr = SCSI_Le32(e + 4);
      // The sum is taken in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass
      // the test.
      if ((uint64_t)addr + len > w->sh->memSize) {
         Warning("SCSI: scatter-gather entry 0x%x+%u outside guest memory\n", addr, len);
         w->bad = true;
         return false;
      }
      w->addr = addr;
      w->rem = len;
   }
   return true;
}

/* Copies up to n bytes between buf and the entries; answers the bytes. */
uint32_t
SGCopy(SGWalk *w, uint8_t *buf, uint32_t n, bool toMemory, bool noData)
{
   uint32_t done = 0;
   while (done < n && SGNext(w)) {
      // An entry may outlast the buffer: with 4096 bytes left in it and 1024 still wanted, 1024
      // are copied and 3072 stay for the next piece.
      uint32_t k = std::min(w->rem, n - done);
      if (!noData) {
         uint8_t *g = w->sh->memBase + w->addr;
         if (toMemory) {
            memcpy(g, buf + done, k);
         } else {
            memcpy(buf + done, g, k);
         }
      }
      w->addr += k;
      w->rem -= k;
      done += k;
   }
   // Fewer than n bytes means that the list ended or that an entry was bad; w->bad tells which.
   return done;
}

/* The sum of the entries' byte counts; false for an entry outside memory. */
bool
SGTotal(const DiskShared *sh, uint64_t *total)
{
   *total = 0;
   // Only the place of each entry is checked here. The memory it points to is checked when SGNext
   // loads it.
   for (uint32_t i = 0, n = SCSIEntryCount(sh); i < n; i++) {
      const uint8_t *e = SCSIEntry(sh, sh->listFirst + (uintptr_t)i * 8);
      if (e == nullptr) {
         return false;
      }
      *total += SCSI_Le32(e);
   }
   return true;
}

// Moves one piece and adds its bytes to *moved, from which the caller sees whether the list ran
// out. The piece must fit the staging buffer; the caller's limit on n sees to that.
DiskStatus
SCSITransferPiece(SGWalk *w, uint32_t sector, uint32_t n, uint32_t secSize, uint64_t *moved)
{
   DiskShared *sh = w->sh;
   bool toMemory = sh->dmaDirection == DISK_DMA_TO_MEMORY;
   bool noData = sh->noData != 0;
   uint32_t bytes = n * secSize;
   // The current entry holds the whole piece, so the disk call works on guest memory directly.
   if (SGNext(w) && w->rem >= bytes) {
      uint8_t *g = sh->memBase + w->addr;
      DiskStatus st = DISKSTATUS_SUCCESS;
      if (!noData) {
         st = toMemory ? DiskReadSectors(sh, sector, n, g) : DiskWriteSectors(sh, sector, n, g);
      }
      w->addr += bytes;
      w->rem -= bytes;
      *moved += bytes;
      return st;
   }
   // This must stop the piece, because SGNext has already stepped past the bad entry and would go
   // on with the one after it.
   if (w->bad) {
      return toMemory ? DISKSTATUS_READ_ERROR : DISKSTATUS_WRITE_ERROR;
   }
   // A read fills the staging buffer first and then spreads it: 64 KB over 4 KB entries is one
   // disk read and 16 copies.
   if (toMemory) {
      DiskStatus st = noData ? DISKSTATUS_SUCCESS : DiskReadSectors(sh, sector, n, sh->staging);
      if (st != DISKSTATUS_SUCCESS) {
         return st;
      }
      *moved += SGCopy(w, sh->staging, bytes, true, noData);
      return DISKSTATUS_SUCCESS;
   }
   uint32_t got = SGCopy(w, sh->staging, bytes, false, noData);
   *moved += got;
   // For example, 1300 bytes with 512-byte sectors give 2 whole sectors, while all 1300 count as
   // moved.
   uint32_t whole = got / secSize; // a partial sector at the list's end is not written
   return noData || whole == 0 ? DISKSTATUS_SUCCESS
                               : DiskWriteSectors(sh, sector, whole, sh->staging);
}

// Walks the list the slave used, so it has to run before another request replaces the list fields.
void
SCSIPostWritten(DiskDevice *drive)
{
   DiskShared *sh = drive->shared;
   VM *vm = drive->hdr.vm;
   uint32_t n = SCSIEntryCount(sh);
   /* Adjacent entries go as one range; when the queue runs short, the rest
    * of the list is covered by one range from its lowest to its highest
    * address, so that no decoded code survives the data under it. */
   uint32_t runAddr = 0, runLen = 0;
   for (uint32_t i = 0; i < n; i++) {
      const uint8_t *e = SCSIEntry(sh, sh->listFirst + (uintptr_t)i * 8);
      if (e == nullptr) {
         break;
      }
      uint32_t len = SCSI_Le32(e), addr = SCSI_Le32(e + 4);
      if (len == 0) {
         continue;
      }
      // Entries 0x1000+0x1000 and 0x2000+0x1000 become one action for 0x1000 with length 0x2000.
      if (runLen != 0 && (uint64_t)runAddr + runLen == addr) {
         runLen += len;
         continue;
      }
      if (runLen != 0) {
         MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, runAddr, runLen, 0});
      }
      runAddr = addr;
      runLen = len;
      // Tested only when a new run begins, since lengthening a run takes no further queue entry.
      if (MonitorAction_FreeEntries(vm) < ACTIONS_KEPT_FREE) {
         Log("DISK: Too few actions, no SCSI DMA invalidation\n");
         // Earlier runs are already posted, so the range starts with this entry. Entries
         // 0x5000+0x1000 and 0x9000+0x1000 give lo 0x5000 and hi 0xA000, thus length 0x5000 with
         // the gap included.
         uint64_t lo = addr, hi = (uint64_t)addr + len;
         for (uint32_t j = i + 1; j < n; j++) {
            const uint8_t *f = SCSIEntry(sh, sh->listFirst + (uintptr_t)j * 8);
            if (f == nullptr) {
               break;
            }
            lo = std::min<uint64_t>(lo, SCSI_Le32(f + 4));
            hi = std::max<uint64_t>(hi, (uint64_t)SCSI_Le32(f + 4) + SCSI_Le32(f));
         }
         runAddr = (uint32_t)lo;
         runLen = (uint32_t)std::min<uint64_t>(hi - lo, 0xFFFFFFFFu);
         break;
      }
   }
   if (runLen != 0) {
      MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, runAddr, runLen, 0});
   }
}

// The common start of reads and writes. The slave works from the shared block alone, so every
// field must be set before DiskStartRequest.
void
DiskSCSITransfer(DiskDevice *drive, SCSICommand *cmd, uint32_t direction, uint32_t first,
                 uint32_t count, uintptr_t firstEntry, uintptr_t lastEntry, bool listPhysical,
                 bool noData)
{
   DiskShared *sh = drive->shared;
   VM *vm = drive->hdr.vm;
   sh->scsiCommand = cmd;
   sh->firstSector = first;
   sh->numSectors = count;
   sh->dmaDirection = direction;
   sh->status = DISKSTATUS_SUCCESS;
   sh->listPhysical = listPhysical ? 1 : 0;
   sh->noData = noData ? 1 : 0;
   if (listPhysical) {
      sh->listFirst = firstEntry;
      sh->listLast = lastEntry;
   } else {
      /* A list the adapter built lives in its memory: copied, bounded. */
      size_t bytes = lastEntry >= firstEntry ? lastEntry - firstEntry + SCSI_SG_ENTRY_SIZE : 0;
      // The size is rounded down to whole entries. Three entries make 16 + 8 = 24 bytes and put
      // listLast at area + 16; an empty list puts it one entry below listFirst, which
      // SCSIEntryCount counts as 0.
      bytes = std::min<size_t>(bytes, DISK_AREA_SIZE) / SCSI_SG_ENTRY_SIZE * SCSI_SG_ENTRY_SIZE;
      memcpy(sh->area, (const void *)firstEntry, bytes);
      sh->listFirst = (uintptr_t)sh->area;
      sh->listLast = (uintptr_t)sh->area + bytes - SCSI_SG_ENTRY_SIZE;
   }
   sh->endReached = 0;
   sh->memBase = vm->guestMemBase;
   sh->memSize = (uint64_t)PhysMem_GetRamPages() * PHYSMEM_PAGE_SIZE;
   sh->dmaActive = 1;
   DiskStartRequest(drive, DiskAsyncSCSIDMA, DiskSCSIDMADone);
}

} // namespace

void
Disk_SCSIRead(DiskDevice *drive, SCSICommand *cmd, uint32_t first, uint32_t count,
              uintptr_t firstEntry, uintptr_t lastEntry, bool listPhysical, bool noData)
{
   DiskSCSITransfer(drive, cmd, DISK_DMA_TO_MEMORY, first, count, firstEntry, lastEntry,
                    listPhysical, noData);
}

void
Disk_SCSIWrite(DiskDevice *drive, SCSICommand *cmd, uint32_t first, uint32_t count,
               uintptr_t firstEntry, uintptr_t lastEntry, bool listPhysical, bool noData)
{
   DiskSCSITransfer(drive, cmd, DISK_DMA_FROM_MEMORY, first, count, firstEntry, lastEntry,
                    listPhysical, noData);
}

// The slave half of a transfer. Each way out sets routineDone as its last step, after the results
// are in place.
void
DiskAsyncSCSIDMA(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   if (sh->dmaDirection == DISK_DMA_NONE) {
      Log("DiskAsyncSCSIDMA: No dma - maybe aborted?\n");
      sh->routineDone = 1;
      return;
   }
   bool toMemory = sh->dmaDirection == DISK_DMA_TO_MEMORY;
   DiskStatus failure = toMemory ? DISKSTATUS_READ_ERROR : DISKSTATUS_WRITE_ERROR;
   Disk *d = sh->disk;
   // A missing or too small sector size falls back to the default, which also keeps a zero out of
   // the division below.
   uint32_t secSize = d != nullptr && d->sectorSize >= DISK_SECTOR_SIZE
                         ? d->sectorSize
                         : (uint32_t)DISK_SECTOR_SIZE;
   uint64_t total = 0;
   sh->residual = 0;
   sh->endReached = 0;
   // The list is added up before any disk access, since residual is worked out from this total.
   if (!SGTotal(sh, &total)) {
      Warning("SCSI: scatter-gather list outside guest memory\n");
      sh->status = failure;
      sh->routineDone = 1;
      return;
   }
   // The count is compared with the room after the first sector, so no sum can wrap. On a disk of
   // 1000 sectors, first 990 with count 10 passes and count 11 is a seek error with the whole list
   // as residual.
   if (d == nullptr || sh->firstSector > d->numSectors ||
       sh->numSectors > d->numSectors - sh->firstSector) {
      sh->residual = (uint32_t)std::min<uint64_t>(total, 0xFFFFFFFFu);
      sh->status = d == nullptr ? failure : DISKSTATUS_SEEK_ERROR;
      sh->routineDone = 1;
      return;
   }
   SGWalk w = {sh, 0, SCSIEntryCount(sh), 0, 0, false};
   // A piece is at most one staging buffer: 65536 / 512 = 128 sectors, so 300 sectors go as 128,
   // 128 and 44.
   uint32_t stageSectors = DISK_STAGING_SIZE / secSize;
   uint32_t sector = sh->firstSector, left = sh->numSectors;
   uint64_t moved = 0;
   DiskStatus st = DISKSTATUS_SUCCESS;
   while (left > 0 && st == DISKSTATUS_SUCCESS) {
      uint32_t n = std::min(left, stageSectors);
      uint64_t before = moved;
      st = SCSITransferPiece(&w, sector, n, secSize, &moved);
      if (moved - before < (uint64_t)n * secSize) {
         break; // the list ended
      }
      sector += n;
      left -= n;
   }
   if (st == DISKSTATUS_SUCCESS && w.bad) {
      st = failure;
   }
   // A list of 8192 bytes for 8 sectors of 512 leaves a residual of 4096. The inner minimum keeps
   // the subtraction from wrapping.
   sh->residual = (uint32_t)std::min<uint64_t>(total - std::min(total, moved), 0xFFFFFFFFu);
   if (w.index >= w.entries && w.rem == 0) {
      sh->endReached = 1;
   }
   sh->status = st;
   sh->routineDone = 1;
}

void
DiskSCSIDMADone(DiskDevice *drive)
{
   DiskShared *sh = drive->shared;
   // Kept in a local because the field is cleared below, while the choice of sense codes still
   // needs it.
   uint32_t direction = sh->dmaDirection;
   if (direction != DISK_DMA_NONE && sh->status == DISKSTATUS_SUCCESS && sh->residual != 0) {
      Warning("SCSI: DMA %s w/ non-zero residual %d\n",
              direction == DISK_DMA_TO_MEMORY ? "READ" : "WRITE", (int)sh->residual);
   }
   // Status is not asked here: pieces moved before a failure have changed guest memory too.
   if (direction == DISK_DMA_TO_MEMORY && !sh->noData) {
      SCSIPostWritten(drive);
   }
   // Cleared before the command's completion is called, so that a transfer started from there
   // keeps its own values.
   sh->dmaDirection = DISK_DMA_NONE;
   sh->dmaActive = 0;
   if (sh->scsiCommand != nullptr) {
      sh->scsiCommand->dataLen = sh->residual;
   }
   DiskSCSIComplete(drive, direction);
}

void
DiskSCSIComplete(DiskDevice *drive, uint32_t direction)
{
   DiskShared *sh = drive->shared;
   SCSICommand *cmd = sh->scsiCommand;
   // The slot is emptied before the callback for the same reason, and the command is completed
   // only once.
   sh->scsiCommand = nullptr;
   if (cmd == nullptr || cmd->completion == nullptr) {
      return;
   }
   uint8_t key = SCSI_KEY_NONE, asc = 0;
   if (sh->status != DISKSTATUS_SUCCESS) {
      if (direction == DISK_DMA_TO_MEMORY) {
         key = SCSI_KEY_MEDIUM_ERROR;
         asc = ASC_READ_ERROR;
      } else if (direction == DISK_DMA_FROM_MEMORY) {
         key = SCSI_KEY_MEDIUM_ERROR;
         asc = ASC_WRITE_ERROR;
      } else {
         key = SCSI_KEY_ABORTED;
      }
   }
   cmd->completion(cmd->owner, cmd, key, asc, 0);
}

void
Disk_SCSICdromCommand(DiskDevice *drive, SCSICommand *cmd)
{
   DiskShared *sh = drive->shared;
   // The CDB, result and area exist once per drive, so the channel must be idle before they are
   // overwritten.
   if (drive->channel != nullptr && AIO_IsBusy(drive->channel)) {
      BUG_TAG("F(507)", 4610);
   }
   // Zeroed first, so that a 6-byte CDB leaves no bytes of an earlier command behind it.
   memset(sh->scsiCdb, 0, sizeof sh->scsiCdb);
   memcpy(sh->scsiCdb, cmd->cdb, std::min<uint32_t>(cmd->cdbLen, sizeof sh->scsiCdb));
   memset(sh->packetResult, 0, sizeof sh->packetResult);
   sh->scsiCommand = cmd;
   DiskStartRequest(drive, DiskSCSIPacketRoutine, DiskSCSIPacketDone);
}

void
DiskSCSIPacketRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   DiskRunPacket(sh, sh->disk != nullptr ? sh->disk->scsiPacket : nullptr, sh->scsiCdb, sh->area,
                 0);
}

void
DiskSCSIPacketDone(DiskDevice *drive)
{
   DiskShared *sh = drive->shared;
   SCSICommand *cmd = sh->scsiCommand;
   sh->scsiCommand = nullptr;
   if (cmd == nullptr) {
      return;
   }
   // Bytes 0 to 2 are the sense key, code and qualifier; bytes 4 and 5 are the answer's length,
   // low byte first. A length of 0 sets no limit of its own.
   const uint8_t *r = sh->packetResult;
   /* The answer never goes past what the guest asked for nor past the area. */
   uint32_t answer = (uint32_t)r[4] | (uint32_t)r[5] << 8;
   uint32_t n = std::min<uint32_t>(cmd->dataLen, DISK_AREA_SIZE);
   if (answer != 0) {
      n = std::min(n, answer);
   }
   // dataLen ends as the part not filled: 255 asked for and 36 answered leave 219. After an error
   // no data is copied and dataLen stays.
   if (cmd->data != nullptr && n > 0 && r[0] == SCSI_KEY_NONE) {
      memcpy(cmd->data, sh->area, n);
      cmd->dataLen -= n;
   }
   if (cmd->completion != nullptr) {
      cmd->completion(cmd->owner, cmd, r[0], r[1], r[2]);
   }
}
