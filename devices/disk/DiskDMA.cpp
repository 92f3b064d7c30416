/*
 * DiskDMA.cpp --
 *
 *    The slave side of a drive's transfers: programmed I/O through the
 *    channel's transfer buffer, and IDE bus-master DMA that walks the
 *    guest's physical region descriptor table and moves sectors straight
 *    between the disk and guest memory (512 bytes for hard disks, 2048
 *    for CD-ROMs), or a CD-ROM's answer from the transfer buffer into
 *    guest memory.  Many small pieces are gathered through the 64 KB
 *    staging buffer; partial sectors go through a one-sector buffer.
 *
 *    Everything the guest hands in is checked: a descriptor table or a
 *    descriptor's area outside guest memory, a table without an end
 *    mark within 64 KB, or sectors past the disk's end end the transfer
 *    with an error status that the bus master reports to the guest.
 */
#include <algorithm>
#include <cstring>

#include "devices/disk/DiskLayer.h"
#include "lib/msg/Log.h"

namespace {

enum { MAX_SECTOR = 2048 }; // a CD-ROM's

struct Prd {
   uint32_t addr;  // guest physical
   uint32_t bytes; // 1 to 65536
   bool last;
};

uint32_t
DMALe32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool
DMAInRam(const DiskShared *sh, uint64_t addr, uint64_t bytes)
{
   return addr <= sh->memSize && bytes <= sh->memSize - addr;
}

/* Descriptor index of the table; false when it lies outside guest memory
 * or past the bound of a table. */
bool
DMAFetchPrd(const DiskShared *sh, uint32_t index, Prd *out)
{
   if (index >= DISK_PRD_MAX_ENTRIES) {
      Warning("DISK: descriptor table at 0x%x has no end mark\n", sh->prdTable);
      return false;
   }
   uint64_t at = (uint64_t)sh->prdTable + (uint64_t)index * PRD_SIZE;
   if (!DMAInRam(sh, at, PRD_SIZE)) {
      Warning("DISK: descriptor table entry at 0x%llx outside guest memory\n",
              (unsigned long long)at);
      return false;
   }
   const uint8_t *p = sh->memBase + at;
   uint32_t count = (uint32_t)p[4] | (uint32_t)p[5] << 8;
   out->addr = DMALe32(p);
   out->bytes = count == 0 ? 65536 : count;
   out->last = (p[7] << 8 & PRD_LAST) != 0;
   if (!DMAInRam(sh, out->addr, out->bytes)) {
      Warning("DISK: DMA area 0x%x+%u outside guest memory\n", out->addr, out->bytes);
      return false;
   }
   return true;
}

/* The walk of one transfer. */
struct DMAWalk {
   DiskShared *sh;
   uint32_t secSize;      // bytes of the disk's sectors
   uint32_t stageSectors; // sectors the staging buffer holds
   bool toMemory;
   DiskStatus failure; // status of a refused descriptor
   uint32_t sector;
   uint32_t wanted;
   uint32_t index; // current descriptor
   bool haveDesc;
   Prd desc;
   uint32_t addr; // next guest address in the current descriptor
   uint32_t rem;  // its bytes left
   bool coalesce;
   uint32_t runLeft; // sectors of the coalesced run not yet staged
   bool staged;      // the staging buffer holds sectors to write
};

uint8_t *
DMAGuest(DMAWalk *w, uint32_t addr)
{
   return w->sh->memBase + addr;
}

/* Takes descriptor index as the current one and counts it as used. */
bool
DMATake(DMAWalk *w, uint32_t index)
{
   Prd p;
   if (!DMAFetchPrd(w->sh, index, &p)) {
      return false;
   }
   w->index = index;
   w->desc = p;
   w->haveDesc = true;
   w->addr = p.addr;
   w->rem = p.bytes;
   w->sh->descriptorsUsed++;
   return true;
}

void
DMADecideCoalesce(DMAWalk *w)
{
   w->coalesce = false;
   if (!w->sh->tryCoalesce || w->wanted == 0) {
      return;
   }
   uint32_t descs = 0, secs = 0, want = w->wanted;
   for (uint32_t i = 0;; i++) {
      Prd p;
      if (!DMAFetchPrd(w->sh, i, &p)) {
         break;
      }
      uint32_t s = std::min(p.bytes / w->secSize, want);
      descs++;
      secs += s;
      want -= s;
      if (p.bytes != s * w->secSize || p.last || want == 0) {
         break;
      }
   }
   if (descs > 5 && secs / descs < 32) {
      w->coalesce = true;
      w->runLeft = secs;
   }
}

DiskStatus
DMAStagedRead(DMAWalk *w, uint32_t n, uint8_t *dst)
{
   DiskShared *sh = w->sh;
   if (!w->coalesce) {
      return DiskReadSectors(sh, w->sector, n, dst);
   }
   uint32_t sector = w->sector;
   while (n > 0) {
      if (sh->stageTaken >= sh->stageFilled) {
         uint32_t cnt = std::min<uint32_t>(w->stageSectors, std::max(w->runLeft, n));
         DiskStatus st = DiskReadSectors(sh, sector, cnt, sh->staging);
         if (st != DISKSTATUS_SUCCESS) {
            return st;
         }
         w->runLeft -= std::min(w->runLeft, cnt);
         sh->stageTaken = 0;
         sh->stageFilled = cnt;
         sh->stageFirst = sector;
      }
      uint32_t m = std::min(sh->stageFilled - sh->stageTaken, n);
      memcpy(dst, sh->staging + (size_t)sh->stageTaken * w->secSize, (size_t)m * w->secSize);
      sh->stageTaken += m;
      sector += m;
      n -= m;
      dst += (size_t)m * w->secSize;
   }
   return DISKSTATUS_SUCCESS;
}

DiskStatus
DMAFlushStage(DMAWalk *w)
{
   DiskShared *sh = w->sh;
   if (!w->staged || sh->stageFilled == 0) {
      return DISKSTATUS_SUCCESS;
   }
   DiskStatus st = DiskWriteSectors(sh, sh->stageFirst, sh->stageFilled, sh->staging);
   sh->stageFirst += sh->stageFilled;
   sh->stageFilled = 0;
   w->staged = false;
   return st;
}

DiskStatus
DMAStagedWrite(DMAWalk *w, uint32_t n, const uint8_t *src)
{
   DiskShared *sh = w->sh;
   if (!w->coalesce) {
      return DiskWriteSectors(sh, w->sector, n, src);
   }
   uint32_t sector = w->sector;
   while (n > 0) {
      if (sh->stageFilled == 0) {
         sh->stageFirst = sector;
      }
      if (sh->stageFilled == w->stageSectors) {
         DiskStatus st = DMAFlushStage(w);
         if (st != DISKSTATUS_SUCCESS) {
            return st;
         }
         sh->stageFirst = sector;
      }
      uint32_t m = std::min<uint32_t>(w->stageSectors - sh->stageFilled, n);
      memcpy(sh->staging + (size_t)sh->stageFilled * w->secSize, src, (size_t)m * w->secSize);
      sh->stageFilled += m;
      w->staged = true;
      sector += m;
      n -= m;
      src += (size_t)m * w->secSize;
      w->runLeft -= std::min(w->runLeft, m);
      if (w->runLeft == 0) {
         DiskStatus st = DMAFlushStage(w);
         if (st != DISKSTATUS_SUCCESS) {
            return st;
         }
      }
   }
   return DISKSTATUS_SUCCESS;
}

/* Whole sectors while descriptors hold whole sectors; answers the status. */
DiskStatus
DMAFastPath(DMAWalk *w)
{
   DiskShared *sh = w->sh;
   DMADecideCoalesce(w);
   sh->descriptorsUsed = 0;
   sh->stageTaken = sh->stageFilled = sh->stageFirst = 0;
   for (uint32_t i = 0; w->wanted > 0; i++) {
      if (!DMATake(w, i)) {
         return w->failure;
      }
      uint32_t n = std::min(w->rem / w->secSize, w->wanted);
      DiskStatus st = w->toMemory ? DMAStagedRead(w, n, DMAGuest(w, w->addr))
                                  : DMAStagedWrite(w, n, DMAGuest(w, w->addr));
      if (st != DISKSTATUS_SUCCESS) {
         return st;
      }
      w->sector += n;
      w->wanted -= n;
      w->addr += n * w->secSize;
      w->rem -= n * w->secSize;
      if (w->rem != 0 || w->desc.last) {
         break;
      }
   }
   return DISKSTATUS_SUCCESS;
}

/* What the fast path left: pieces that split sectors. */
DiskStatus
DMAGeneralPath(DMAWalk *w, uint8_t *secbuf, uint32_t *partial)
{
   DiskShared *sh = w->sh;
   uint32_t &p = *partial;
   if (!w->haveDesc) {
      return DISKSTATUS_SUCCESS;
   }
   for (;;) {
      if (p > 0) {
         uint32_t k = std::min(w->secSize - p, w->rem);
         if (w->toMemory) {
            memcpy(DMAGuest(w, w->addr), secbuf + p, k);
         } else {
            memcpy(secbuf + p, DMAGuest(w, w->addr), k);
         }
         p += k;
         w->addr += k;
         w->rem -= k;
         if (p == w->secSize) {
            if (!w->toMemory) {
               DiskStatus st = DiskWriteSectors(sh, w->sector, 1, secbuf);
               if (st != DISKSTATUS_SUCCESS) {
                  p = 0;
                  return st;
               }
            }
            w->sector++;
            w->wanted--;
            p = 0;
         }
      }
      if (w->wanted == 0) {
         return DISKSTATUS_SUCCESS;
      }
      if (w->rem > 0) {
         uint32_t n = std::min(w->rem / w->secSize, w->wanted);
         if (n > 0) {
            DiskStatus st = w->toMemory ? DiskReadSectors(sh, w->sector, n, DMAGuest(w, w->addr))
                                        : DiskWriteSectors(sh, w->sector, n, DMAGuest(w, w->addr));
            if (st != DISKSTATUS_SUCCESS) {
               return st;
            }
            w->sector += n;
            w->wanted -= n;
            w->addr += n * w->secSize;
            w->rem -= n * w->secSize;
         }
         if (w->wanted == 0) {
            return DISKSTATUS_SUCCESS;
         }
         if (w->rem > 0) {
            if (w->toMemory) {
               DiskStatus st = DiskReadSectors(sh, w->sector, 1, secbuf);
               if (st != DISKSTATUS_SUCCESS) {
                  return st;
               }
               memcpy(DMAGuest(w, w->addr), secbuf, w->rem);
            } else {
               memcpy(secbuf, DMAGuest(w, w->addr), w->rem);
            }
            p = w->rem;
            w->addr += w->rem;
            w->rem = 0;
         }
      }
      if (w->desc.last) {
         return DISKSTATUS_SUCCESS;
      }
      if (!DMATake(w, w->index + 1)) {
         return w->failure;
      }
   }
}

/* A CD-ROM's answer to a packet command: the transfer buffer's bytes into
 * the descriptors' areas, as far as they reach. */
DiskStatus
DMAFromBuffer(DMAWalk *w)
{
   DiskShared *sh = w->sh;
   uint32_t left = sh->bufferBytes, from = 0;
   if (sh->buffer == nullptr || left > VIDE_TRANSFER_BUFFER) {
      return DISKSTATUS_READ_ERROR;
   }
   sh->descriptorsUsed = 0;
   for (uint32_t i = 0; left > 0; i++) {
      if (!DMATake(w, i)) {
         return w->failure;
      }
      uint32_t k = std::min(w->rem, left);
      memcpy(DMAGuest(w, w->addr), sh->buffer + from, k);
      from += k;
      left -= k;
      w->addr += k;
      w->rem -= k;
      if (w->desc.last) {
         break;
      }
   }
   return DISKSTATUS_SUCCESS;
}

void
DMAExtraBytes(DMAWalk *w, const uint8_t *secbuf, uint32_t partial)
{
   DiskShared *sh = w->sh;
   Log("Extra bytes for write\n");
   uint8_t old[MAX_SECTOR];
   if (w->sector >= sh->disk->numSectors ||
       sh->disk->read(sh->disk, w->sector, 1, old) != DISKSTATUS_SUCCESS) {
      sh->status = DISKSTATUS_PARTIAL_READ;
      return;
   }
   memcpy(old, secbuf, partial);
   sh->status = DiskWriteSectors(sh, w->sector, 1, old);
}

} // namespace

DiskStatus
DiskReadSectors(DiskShared *sh, uint32_t first, uint32_t count, void *buf)
{
   Disk *d = sh->disk;
   if (d == nullptr || first > d->numSectors || count > d->numSectors - first) {
      Warning("DISK: read of %u sectors at %u past the disk's end\n", count, first);
      return DISKSTATUS_SEEK_ERROR;
   }
   if (sh->accessCheck != nullptr && count > 0) {
      uint32_t end = first + count;
      if (!sh->accessCheck->accessCheck(sh->accessCheck, first, &end, FALSE)) {
         return DISKSTATUS_ACCESS_REFUSED;
      }
   }
   return count == 0 ? DISKSTATUS_SUCCESS : d->read(d, first, count, buf);
}

DiskStatus
DiskWriteSectors(DiskShared *sh, uint32_t first, uint32_t count, const void *buf)
{
   Disk *d = sh->disk;
   if (d == nullptr || first > d->numSectors || count > d->numSectors - first) {
      Warning("DISK: write of %u sectors at %u past the disk's end\n", count, first);
      return DISKSTATUS_SEEK_ERROR;
   }
   if (sh->accessCheck != nullptr && count > 0) {
      uint32_t end = first + count;
      if (!sh->accessCheck->accessCheck(sh->accessCheck, first, &end, TRUE)) {
         return DISKSTATUS_ACCESS_REFUSED;
      }
   }
   return count == 0 ? DISKSTATUS_SUCCESS : d->write(d, first, count, const_cast<void *>(buf));
}

namespace {

/* Sectors of the drive's disk that the transfer buffer holds (a CD-ROM's
 * are 2048 bytes). */
uint32_t
DiskPioMaxSectors(const DiskShared *sh)
{
   uint32_t size = DISK_SECTOR_SIZE;
   if (sh->disk != nullptr && sh->disk->sectorSize > size) {
      size = sh->disk->sectorSize;
   }
   return VIDE_TRANSFER_BUFFER / size;
}

} // namespace

void
DiskReadRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   sh->status = sh->numSectors > DiskPioMaxSectors(sh)
                   ? DISKSTATUS_READ_ERROR
                   : DiskReadSectors(sh, sh->firstSector, sh->numSectors, sh->buffer);
   sh->routineDone = 1;
}

void
DiskWriteRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   // A write of no sectors is the guest's cache flush: it ends once the data are durable.
   if (sh->numSectors == 0) {
      sh->status = Disk_Sync(sh->disk);
      sh->routineDone = 1;
      return;
   }
   sh->status = sh->numSectors > DiskPioMaxSectors(sh)
                   ? DISKSTATUS_WRITE_ERROR
                   : DiskWriteSectors(sh, sh->firstSector, sh->numSectors, sh->buffer);
   sh->routineDone = 1;
}

void
DiskAsyncDMA(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   if (sh->dmaDirection == DISK_DMA_NONE) {
      Log("DiskAsyncDMA: No dma - maybe aborted?\n");
      return;
   }
   if (sh->dmaDirection != DISK_DMA_TO_MEMORY && sh->dmaDirection != DISK_DMA_FROM_MEMORY) {
      NOT_IMPLEMENTED_TAG("F(507)");
   }
   DMAWalk w = {};
   w.sh = sh;
   w.secSize = sh->disk != nullptr && sh->disk->sectorSize > DISK_SECTOR_SIZE
                  ? sh->disk->sectorSize
                  : (uint32_t)DISK_SECTOR_SIZE;
   w.stageSectors = DISK_STAGING_SIZE / w.secSize;
   w.toMemory = sh->dmaDirection == DISK_DMA_TO_MEMORY;
   w.failure = w.toMemory ? DISKSTATUS_READ_ERROR : DISKSTATUS_WRITE_ERROR;
   w.sector = sh->firstSector;
   w.wanted = sh->numSectors;
   sh->endReached = 0;
   sh->descriptorsUsed = 0;

   DiskStatus st = DISKSTATUS_SUCCESS;
   uint8_t secbuf[MAX_SECTOR];
   uint32_t partial = 0;
   if (w.secSize > MAX_SECTOR) {
      Warning("DISK: DMA with %u-byte sectors\n", w.secSize);
      st = DISKSTATUS_READ_ERROR;
   } else if (sh->bufferBytes != 0) {
      st = w.toMemory ? DMAFromBuffer(&w) : DISKSTATUS_WRITE_ERROR;
   } else if (sh->disk == nullptr || w.sector > sh->disk->numSectors ||
              w.wanted > sh->disk->numSectors - w.sector) {
      Warning("DISK: DMA of %u sectors at %u past the disk's end\n", w.wanted, w.sector);
      st = DISKSTATUS_SEEK_ERROR;
   } else {
      st = DMAFastPath(&w);
      if (st == DISKSTATUS_SUCCESS) {
         st = DMAGeneralPath(&w, secbuf, &partial);
      }
      DiskStatus flushed = DMAFlushStage(&w);
      if (st == DISKSTATUS_SUCCESS) {
         st = flushed;
      }
   }
   sh->status = st;
   if (st == DISKSTATUS_SUCCESS) {
      if (w.haveDesc && w.desc.last && w.rem == 0) {
         sh->endReached = 1;
      }
      if (!w.toMemory && partial > 0) {
         DMAExtraBytes(&w, secbuf, partial);
      }
   }
   sh->routineDone = 1;
}

void
DiskRunPacket(DiskShared *sh, DiskPacketFn packet, void *command, void *data, uint8_t callerByte)
{
   memset(sh->packetResult, 0, sizeof sh->packetResult);
   sh->packetResult[3] = callerByte;
   if (sh->disk == nullptr || packet == nullptr) {
      sh->packetResult[0] = 2;    // not ready
      sh->packetResult[1] = 0x3A; // medium not present
      sh->routineDone = 1;
      return;
   }
   uint32_t used = packet(sh->disk, command, sh->packetResult, data);
   if (used == 0) {
      sh->activityCount--; // the command did not touch the medium
   }
   sh->routineDone = 1;
}

void
DiskAtapiPacketRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   DiskRunPacket(sh, sh->disk != nullptr ? sh->disk->idePacket : nullptr, sh->packetWords,
                 sh->buffer, (uint8_t)sh->channel);
}
