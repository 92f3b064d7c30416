/*
 * VmmIdeAta.cpp --
 *
 *    ATA commands of the IDE unit and the data register.  Each command is
 *    a small function found through one table; reads and writes move
 *    through the channel's 32 KB transfer buffer in chunks of up to 64
 *    sectors, which user level fills (call 337) or drains (call 338);
 *    DMA commands hand the whole transfer to user level (calls 339, 340)
 *    and the bus master.  A chunk is handed out to the data register in
 *    DRQ blocks of one sector, or of the multiple count.
 */
#include <cstring>

#include "monitor/vmm/VmmIdeInt.h"

namespace {

// Carries ATA commands from the command register to their end. IdeCommand finds the handler in
// kCommands; a handler finishes at once, opens the buffer to the data register, or posts a call
// and leaves the channel busy. IdeDataIn and IdeDataOut move nextDataIdx up to lastDataIdx, where
// IdeDataBlockDone chooses the next step from priv.phase; IdeTransferDone chooses it from
// continuationArg when a call has been answered. Those two fields say where a command stands, and
// IdeOk, IdeFail and IdeAbort reset both before raising the interrupt.
enum : uint32_t {
   CALL_PIO_READ = 337,
   CALL_PIO_WRITE = 338,
   CALL_DMA_READ = 339,
   CALL_DMA_WRITE = 340,
   CALL_DRAIN = 341,
};

enum : uint8_t {
   FOR_ATA = 0x01,
   FOR_ATAPI = 0x02,
};

typedef void (*IdeCmdFn)(VmmIdeChannel *c, uint8_t cmd);

struct IdeCmd {
   uint8_t op;
   // op must have no bits outside mask, or the entry can never match: 0x70 with mask 0xF0 takes
   // 0x70 to 0x7F.
   uint8_t mask; // op & mask selects the entry (ranges such as SEEK)
   uint8_t flags;
   IdeCmdFn fn;
};

/* The request's address and count as the task file gives them. */
struct IdeRange {
   uint64_t lba;
   uint32_t count;
};

void
IdeOk(VmmIdeChannel *c)
{
   c->priv.phase = PHASE_NONE;
   c->continuationArg = WAIT_NONE;
   IdeSetStatus(c, ST_READY);
   IdeRaise(c);
}

/* Writes a sector address back into the task file (error reports). */
void
IdeSetAddress(VmmIdeChannel *c, uint64_t lba)
{
   if (c->priv.lba48) {
      c->sectorNum = (uint8_t)lba;
      c->cylinder = (uint16_t)(lba >> 8);
      // The low 24 bits go to the current registers and the high 24 to the hob copies, which the
      // guest reads by setting HOB in the control register.
      c->priv.hob[2] = (uint8_t)(lba >> 24);
      c->priv.hob[3] = (uint8_t)(lba >> 32);
      c->priv.hob[4] = (uint8_t)(lba >> 40);
   } else if (c->useLBA) {
      c->sectorNum = (uint8_t)lba;
      c->cylinder = (uint16_t)(lba >> 8);
      // The upper half of head holds the drive and LBA bits and must survive.
      c->head = (uint8_t)((c->head & 0xF0) | ((lba >> 24) & 0x0F));
   } else {
      const VmmIdeDrive *drv = IdeSelDrive(c);
      // Identify words 55 and 56 are the current heads and sectors per track. With 16 and 63,
      // sector 1008 is track 16, hence cylinder 1, head 0, sector 1.
      uint32_t h = IdeIdWord(drv, 55), s = IdeIdWord(drv, 56);
      if (h == 0 || s == 0) {
         return;
      }
      uint64_t track = lba / s;
      c->sectorNum = (uint8_t)(lba % s + 1);
      c->head = (uint8_t)((c->head & 0xF0) | (track % h & 0x0F));
      c->cylinder = (uint16_t)(track / h);
   }
}

/* A transfer ended well: the task file names its last sector. */
void
IdeTransferEnded(VmmIdeChannel *c, uint64_t lastLba)
{
   IdeSetAddress(c, lastLba);
   c->sectorCount = 0;
   c->priv.hob[1] = 0;
}

// Ends a command with an error and names the sector at fault. priv.lba48 must already match the
// command, since it decides in which form IdeSetAddress writes the address.
void
IdeFail(VmmIdeChannel *c, uint8_t error, uint64_t lba)
{
   c->priv.phase = PHASE_NONE;
   c->continuationArg = WAIT_NONE;
   c->error = error;
   IdeSetAddress(c, lba);
   IdeSetStatus(c, ST_READY | ST_ERR);
   IdeRaise(c);
}

/* False (with the command failed) when the range lies past the disk. */
bool
IdeGetRange(VmmIdeChannel *c, bool ext, IdeRange *r)
{
   // Set before the checks, because IdeFail below already depends on it.
   c->priv.lba48 = ext ? 1 : 0;
   uint64_t lba;
   if (ext) {
      lba = (uint64_t)c->priv.hob[4] << 40 | (uint64_t)c->priv.hob[3] << 32 |
            (uint64_t)c->priv.hob[2] << 24 | (uint64_t)c->cylinder << 8 | c->sectorNum;
      uint32_t n = (uint32_t)c->priv.hob[1] << 8 | c->sectorCount;
      // A count of 0 stands for the maximum: 65536 sectors here, 256 in the 28-bit form.
      r->count = n == 0 ? 65536 : n;
   } else {
      r->count = c->sectorCount == 0 ? 256 : c->sectorCount;
      if (c->useLBA) {
         lba = (uint64_t)(c->head & 0x0F) << 24 | (uint64_t)c->cylinder << 8 | c->sectorNum;
      } else {
         const VmmIdeDrive *drv = IdeSelDrive(c);
         uint32_t cyls = IdeIdWord(drv, 54), h = IdeIdWord(drv, 55), s = IdeIdWord(drv, 56);
         uint32_t head = c->head & 0x0F;
         // Sector numbers start at 1, so 0 is refused just like one beyond the track. The test on
         // s also covers a drive without a valid current geometry.
         if (s == 0 || c->sectorNum == 0 || c->sectorNum > s || head >= h || c->cylinder >= cyls) {
            IdeFail(c, ER_IDNF, 0);
            return false;
         }
         // The reverse of IdeSetAddress: cylinder 1, head 0, sector 1 with 16 heads and 63 sectors
         // gives (1 * 16 + 0) * 63 + 1 - 1 = 1008.
         lba = ((uint64_t)c->cylinder * h + head) * s + c->sectorNum - 1;
      }
   }
   r->lba = lba;
   uint64_t cap = c->priv.capacity[IdeSelected(c)];
   // The start is tested first so that cap - lba cannot wrap, and comparing the count with the
   // room left avoids overflow in lba + count. With cap 100, a start of 90 and 20 sectors fails,
   // as only 10 remain.
   if (lba >= cap || r->count > cap - lba) {
      // Reports the first sector that does not exist: the capacity if the range began on the disk,
      // else its start.
      IdeFail(c, ER_IDNF, lba < cap ? cap : lba);
      return false;
   }
   return true;
}

// Sets where the current DRQ block ends, cut off at the end of the chunk. A chunk of 10 sectors
// with 8 per block is handed out as 8 and then 2.
void
IdeSetBlock(VmmIdeChannel *c)
{
   uint32_t block = (uint32_t)(c->priv.blockSectors ? c->priv.blockSectors : 1) * IDE_SECTOR;
   uint32_t end = c->nextDataIdx + block;
   c->lastDataIdx = end < c->priv.dataEnd ? end : c->priv.dataEnd;
}

/* Posts a programmed-I/O call over the buffer; first and count as given. */
bool
IdePioCall(VmmIdeChannel *c, uint32_t call, uint32_t first, uint32_t count, uint32_t wait)
{
   uint32_t w[9] = {};
   IdeLabel(c, IdeSelected(c), &w[1]); // byte 8 of the block
   w[5] = first;                       // byte 24
   w[6] = count;                       // byte 28
   return IdePost(c, call, w, 9, wait);
}

// Asks user level for the next part of a read and leaves the channel busy until IdeTransferDone
// sees WAIT_PIO_IN. A read of 100 sectors takes two rounds, 64 and 36.
void
IdeFillChunk(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   uint32_t n = drv->numSectors < IDE_CHUNK_SECTORS ? drv->numSectors : IDE_CHUNK_SECTORS;
   c->priv.chunkFirst = drv->curSector;
   c->numTransferred = (uint8_t)n;
   c->priv.dataEnd = n * IDE_SECTOR;
   IdeSetStatus(c, ST_BSY);
   if (!IdePioCall(c, CALL_PIO_READ, drv->curSector, n, WAIT_PIO_IN)) {
      IdeFail(c, ER_ABRT, drv->curSector);
      return;
   }
   // The cursor moves when the call is queued, not when it is answered; chunkFirst keeps the start
   // of the chunk for error reports.
   drv->curSector += n;
   drv->numSectors -= n;
}

// Opens the buffer for the guest to fill. No interrupt is raised here: the first chunk of a
// command is announced by DRQ alone, and IdeTransferDone raises one for the later chunks.
void
IdeOpenWriteChunk(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   uint32_t n = drv->numSectors < IDE_CHUNK_SECTORS ? drv->numSectors : IDE_CHUNK_SECTORS;
   c->priv.chunkFirst = drv->curSector;
   c->numTransferred = (uint8_t)n;
   c->priv.dataEnd = n * IDE_SECTOR;
   c->nextDataIdx = 0;
   IdeSetBlock(c);
   c->priv.phase = PHASE_ATA_OUT;
   IdeSetStatus(c, ST_READY | ST_DRQ);
}

void
IdeDrainChunk(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   // numTransferred was fixed by IdeOpenWriteChunk, and curSector still points at the start of
   // this chunk because only this function advances it for writes.
   uint32_t n = c->numTransferred;
   IdeSetStatus(c, ST_BSY);
   if (!IdePioCall(c, CALL_PIO_WRITE, drv->curSector, n, WAIT_PIO_OUT)) {
      IdeFail(c, ER_ABRT, drv->curSector);
      return;
   }
   drv->curSector += n;
   drv->numSectors -= n < drv->numSectors ? n : drv->numSectors;
}

void
CmdReadPio(VmmIdeChannel *c, uint8_t cmd)
{
   bool multiple = cmd == 0xC4 || cmd == 0x29;
   uint8_t perBlock = IdeMultiple(IdeSelDrive(c));
   // READ MULTIPLE needs a block size set beforehand with SET MULTIPLE MODE.
   if (multiple && perBlock == 0) {
      IdeAbort(c);
      return;
   }
   IdeRange r;
   if (!IdeGetRange(c, cmd == 0x24 || cmd == 0x29, &r)) {
      return;
   }
   VmmIdeDrive *drv = IdeSelDrive(c);
   c->priv.blockSectors = multiple ? perBlock : 1;
   c->priv.phase = PHASE_ATA_IN;
   drv->curSector = (uint32_t)r.lba;
   drv->numSectors = r.count;
   IdeFillChunk(c);
}

void
CmdWritePio(VmmIdeChannel *c, uint8_t cmd)
{
   bool multiple = cmd == 0xC5 || cmd == 0x39;
   uint8_t perBlock = IdeMultiple(IdeSelDrive(c));
   if (multiple && perBlock == 0) {
      IdeAbort(c);
      return;
   }
   IdeRange r;
   if (!IdeGetRange(c, cmd == 0x34 || cmd == 0x39, &r)) {
      return;
   }
   VmmIdeDrive *drv = IdeSelDrive(c);
   c->priv.blockSectors = multiple ? perBlock : 1;
   drv->curSector = (uint32_t)r.lba;
   drv->numSectors = r.count;
   // Nothing is posted yet; user level gets the data once the guest has filled the chunk and
   // IdeDataBlockDone calls IdeDrainChunk.
   IdeOpenWriteChunk(c);
}

void
CmdDma(VmmIdeChannel *c, uint8_t cmd)
{
   bool write = cmd == 0xCA || cmd == 0xCB || cmd == 0x35;
   IdeRange r;
   if (!IdeGetRange(c, cmd == 0x25 || cmd == 0x35, &r)) {
      return;
   }
   VmmIdeDrive *drv = IdeSelDrive(c);
   drv->curSector = (uint32_t)r.lba;
   // For DMA the count is not reduced while the transfer runs; IdeTransferDone needs it to work
   // out the last sector.
   drv->numSectors = r.count;
   c->priv.chunkFirst = (uint32_t)r.lba;
   c->priv.phase = PHASE_NONE;
   uint32_t w[8] = {};
   IdeLabel(c, IdeSelected(c), &w[0]); // byte 4 of the block
   w[5] = (uint32_t)r.lba;
   w[6] = r.count;
   IdeSetStatus(c, ST_BSY | ST_DRDY);
   if (!IdePost(c, write ? CALL_DMA_WRITE : CALL_DMA_READ, w, 8, WAIT_DMA)) {
      IdeFail(c, ER_ABRT, r.lba);
      return;
   }
   // The held bus-master call goes out after the DMA call, as calls are returned in posting order
   // and user level must know the transfer first.
   if (c->priv.bmHeld) {
      c->priv.bmHeld = 0;
      IdePostBusMaster(c); // the guest started the bus master first
   }
}

void
CmdVerify(VmmIdeChannel *c, uint8_t cmd)
{
   IdeRange r;
   // Only the range is checked and no call is posted; on a bad range IdeGetRange has already
   // failed the command.
   if (IdeGetRange(c, cmd == 0x42, &r)) {
      IdeOk(c);
   }
}

/*
 * FLUSH CACHE: the command completes only once user level has made what
 * the guest wrote durable; a write call of no sectors asks for that.
 */
void
CmdFlush(VmmIdeChannel *c, uint8_t)
{
   IdeSetStatus(c, ST_BSY | ST_DRDY);
   if (!IdePioCall(c, CALL_PIO_WRITE, 0, 0, WAIT_FLUSH)) {
      IdeFail(c, ER_ABRT, 0);
   }
}

void
CmdNothing(VmmIdeChannel *c, uint8_t)
{
   IdeOk(c);
}

// Serves the 512-byte identify data through the transfer buffer as a single block. PHASE_PIO_ONCE
// makes IdeDataBlockDone end the command after it, with no further chunk or call.
void
CmdIdentify(VmmIdeChannel *c, uint8_t)
{
   uint8_t *buf = IdeBuffer(c);
   if (buf == nullptr) {
      IdeAbort(c);
      return;
   }
   memcpy(buf, IdeSelDrive(c)->driveid, IDE_SECTOR);
   c->priv.dataEnd = IDE_SECTOR;
   c->nextDataIdx = 0;
   c->lastDataIdx = IDE_SECTOR;
   c->priv.phase = PHASE_PIO_ONCE;
   IdeSetStatus(c, ST_READY | ST_DRQ);
   IdeRaise(c);
}

void
CmdDiagnostic(VmmIdeChannel *c, uint8_t)
{
   for (unsigned d = 0; d < 2; d++) {
      IdeResetDrive(c, d);
   }
   c->driveNum = 0;
   c->head = 0;
   IdeLoadSignature(c, 0);
   // Drive 0's signature is loaded now; the pending bits let a later selection of either drive
   // show its own.
   c->priv.sigPending = 0x3;
   IdeRaise(c);
}

void
CmdInitParams(VmmIdeChannel *c, uint8_t)
{
   // The low half of head gives the highest head number, so 0x0F means 16 heads.
   uint32_t heads = (c->head & 0x0F) + 1u, sectors = c->sectorCount;
   if (sectors == 0) {
      IdeAbort(c);
      return;
   }
   VmmIdeDrive *drv = IdeSelDrive(c);
   IdeIdentifySetCurrent(drv, heads, sectors, c->priv.capacity[IdeSelected(c)]);
   IdeOk(c);
}

void
CmdSetMultiple(VmmIdeChannel *c, uint8_t)
{
   uint8_t n = c->sectorCount;
   // Accepts powers of two up to the limit, and 0. For 6, 6 & 5 is 4 and the command aborts; for
   // 8, 8 & 7 is 0.
   if (n > IDE_MAX_MULTIPLE || (n & (n - 1)) != 0) {
      IdeAbort(c);
      return;
   }
   c->setMultiple = n;
   unsigned d = IdeSelected(c);
   IdeIdentifySetModes(&c->drive[d], n, c->priv.xferMode[d]);
   IdeOk(c);
}

/* Whether SET FEATURES 03h accepts the mode (disks and CD-ROMs alike). */
bool
IdeModeSupported(uint8_t mode)
{
   // The upper five bits select the kind of transfer and the lower three the mode: 0x42 is Ultra
   // DMA mode 2 and accepted, 0x43 is refused.
   uint8_t kind = mode & 0xF8, m = mode & 0x07;
   switch (kind) {
   case 0x00:
      return m <= 1; // PIO default
   case 0x08:
      return m <= 4; // PIO flow-control modes
   case 0x20:
      return m <= 2; // multiword DMA
   case 0x40:
      return m <= 2; // Ultra DMA
   default:
      return false;
   }
}

void
CmdSetFeatures(VmmIdeChannel *c, uint8_t)
{
   unsigned d = IdeSelected(c);
   VmmIdeDrive *drv = &c->drive[d];
   switch (c->features) {
   case 0x03:
      if (!IdeModeSupported(c->sectorCount)) {
         IdeAbort(c);
         return;
      }
      c->priv.xferMode[d] = c->sectorCount;
      // The identify data must report the new mode, while the multiple count is passed through
      // unchanged.
      IdeIdentifySetModes(drv, IdeMultiple(drv), c->sectorCount);
      break;
   case 0x02:
   case 0x82: // write cache on and off: writes are through
   case 0x55:
   case 0xAA: // read look-ahead
   case 0x66:
   case 0xCC: // keep or revert to power-on defaults
      // These settings succeed without changing anything in the drive.
      break;
   default:
      IdeAbort(c);
      return;
   }
   IdeOk(c);
}

void
CmdPower(VmmIdeChannel *c, uint8_t cmd)
{
   switch (cmd) {
   case 0xE0:
   case 0xE2:
   case 0xE6:
   case 0x94:
   case 0x96:
   case 0x99:
      c->powerMode = 0x00; // standby or sleep
      break;
   case 0xE5:
   case 0x98:
      // CHECK POWER MODE reports through the sector count: 0x00 for standby or sleep, 0xFF for
      // idle or active.
      c->sectorCount = c->powerMode;
      break;
   default:
      c->powerMode = 0xFF; // idle
      break;
   }
   IdeOk(c);
}

// Resets just the selected drive and, unlike the other handlers here, ends without an interrupt;
// the guest sees the result in the registers. Clearing continuationArg makes IdeXferDone or
// IdePacketDone drop an answer still on its way.
void
CmdDeviceReset(VmmIdeChannel *c, uint8_t)
{
   unsigned d = IdeSelected(c);
   if (c->inProgress) {
      uint32_t w[4];
      IdeLabel(c, d, w);
      gIde.host->postCall(CALL_DRAIN, w, 4, nullptr, nullptr);
      c->inProgress = 0;
   }
   c->continuationArg = WAIT_NONE;
   c->priv.phase = PHASE_NONE;
   IdeResetDrive(c, d);
   IdeLoadSignature(c, d);
}

void
CmdPacket(VmmIdeChannel *c, uint8_t)
{
   IdeAtapiPacketCommand(c);
}

const IdeCmd kCommands[] = {
   {0x08, 0xFF, FOR_ATAPI, CmdDeviceReset},
   {0x10, 0xF0, FOR_ATA, CmdNothing},  // RECALIBRATE
   {0x20, 0xFE, FOR_ATA, CmdReadPio},  // READ SECTORS
   {0x24, 0xFF, FOR_ATA, CmdReadPio},  // READ SECTORS EXT
   {0x25, 0xFF, FOR_ATA, CmdDma},      // READ DMA EXT
   {0x29, 0xFF, FOR_ATA, CmdReadPio},  // READ MULTIPLE EXT
   {0x30, 0xFE, FOR_ATA, CmdWritePio}, // WRITE SECTORS
   {0x34, 0xFF, FOR_ATA, CmdWritePio}, // WRITE SECTORS EXT
   {0x35, 0xFF, FOR_ATA, CmdDma},      // WRITE DMA EXT
   {0x39, 0xFF, FOR_ATA, CmdWritePio}, // WRITE MULTIPLE EXT
   {0x40, 0xFE, FOR_ATA, CmdVerify},   // READ VERIFY SECTORS
   {0x42, 0xFF, FOR_ATA, CmdVerify},   // READ VERIFY SECTORS EXT
   {0x70, 0xF0, FOR_ATA, CmdNothing},  // SEEK
   {0x90, 0xFF, FOR_ATA | FOR_ATAPI, CmdDiagnostic},
   {0x91, 0xFF, FOR_ATA, CmdInitParams},
   {0x94, 0xFC, FOR_ATA, CmdPower}, // old power commands 94h-97h
   {0x98, 0xFE, FOR_ATA, CmdPower}, // 98h, 99h
   {0xA0, 0xFF, FOR_ATAPI, CmdPacket},
   {0xA1, 0xFF, FOR_ATAPI, CmdIdentify}, // IDENTIFY PACKET DEVICE
   {0xC4, 0xFF, FOR_ATA, CmdReadPio},    // READ MULTIPLE
   {0xC5, 0xFF, FOR_ATA, CmdWritePio},   // WRITE MULTIPLE
   {0xC6, 0xFF, FOR_ATA, CmdSetMultiple},
   {0xC8, 0xFE, FOR_ATA, CmdDma},               // READ DMA
   {0xCA, 0xFE, FOR_ATA, CmdDma},               // WRITE DMA
   {0xE0, 0xFC, FOR_ATA | FOR_ATAPI, CmdPower}, // E0h-E3h
   {0xE5, 0xFF, FOR_ATA | FOR_ATAPI, CmdPower}, // CHECK POWER MODE
   {0xE6, 0xFF, FOR_ATA | FOR_ATAPI, CmdPower}, // SLEEP
   {0xE7, 0xFF, FOR_ATA, CmdFlush},             // FLUSH CACHE
   {0xEA, 0xFF, FOR_ATA, CmdFlush},             // FLUSH CACHE EXT
   {0xEC, 0xFF, FOR_ATA, CmdIdentify},          // IDENTIFY DEVICE
   {0xEF, 0xFF, FOR_ATA | FOR_ATAPI, CmdSetFeatures},
};

const IdeCmd *
IdeFindCommand(uint8_t cmd)
{
   for (const IdeCmd &e : kCommands) {
      if ((cmd & e.mask) == e.op) {
         return &e;
      }
   }
   return nullptr;
}

} // namespace

// Refuses a command. Unlike IdeFail it leaves the address registers alone, which IdeCommand relies
// on for a packet device's signature.
void
IdeAbort(VmmIdeChannel *c)
{
   c->priv.phase = PHASE_NONE;
   c->continuationArg = WAIT_NONE;
   c->error = ER_ABRT;
   IdeSetStatus(c, ST_READY | ST_ERR);
   IdeRaise(c);
}

uint8_t
IdeErrorOf(uint32_t diskStatus, bool write)
{
   switch (diskStatus) {
   case IDE_DISK_SEEK:
      return ER_IDNF;
   case 1978:
      return ER_ABRT; // access refused
   default:
      return write ? ER_ABRT : ER_UNC;
   }
}

// Clears a drive's own state and chooses its idle status: 0 for an absent or packet drive,
// ST_READY for a disk. Presence and atapi must be set beforehand. The channel's registers change
// only when IdeLoadSignature follows.
void
IdeResetDrive(VmmIdeChannel *c, unsigned d)
{
   VmmIdeDrive *drv = &c->drive[d];
   drv->senseKey = drv->asc = drv->ascq = 0;
   drv->curSector = drv->numSectors = 0;
   drv->notifyStatus = !IdePresent(c, d) ? 0 : drv->atapi ? 0 : ST_READY;
   c->priv.sigPending |= (uint8_t)(1u << d);
}

void
IdeLoadSignature(VmmIdeChannel *c, unsigned d)
{
   c->sectorCount = 1;
   c->sectorNum = 1;
   // 0xEB14 reads as 0x14 in register 4 and 0xEB in register 5, which marks a packet device; a
   // disk or an absent drive shows 0.
   c->cylinder = c->drive[d].atapi && IdePresent(c, d) ? 0xEB14 : 0;
   c->driveNum = (uint8_t)d;
   c->head = d ? DEV_DRIVE1 : 0;
   c->useLBA = 0;
   c->error = 1;
   // Takes the status that IdeResetDrive prepared, so a reset has to come before this call.
   c->status = (uint8_t)c->drive[d].notifyStatus;
}

void
IdeCommand(VmmIdeChannel *c, uint8_t cmd)
{
   unsigned d = IdeSelected(c);
   if (!IdePresent(c, d)) {
      return; // the absent drive does not answer
   }
   c->priv.sigPending = 0;
   c->command = cmd;
   c->error = 0;
   // A new command withdraws an interrupt the guest has not acknowledged, so that it cannot be
   // mistaken for the new command's.
   c->intrPending = 0;
   IdeUpdateLine(c);
   const IdeCmd *e = IdeFindCommand(cmd);
   bool atapi = c->drive[d].atapi != 0;
   if (e == nullptr || !(e->flags & (atapi ? FOR_ATAPI : FOR_ATA))) {
      if (atapi && cmd == 0xEC) {
         // IdeAbort below then replaces the error and status but keeps the signature's count and
         // address registers.
         IdeLoadSignature(c, d); // how a packet device tells what it is
      }
      IdeAbort(c);
      return;
   }
   // Any other accepted command wakes the drive. CmdPower is left out so that CHECK POWER MODE can
   // still report standby.
   if (c->powerMode == 0x00 && e->fn != CmdPower) {
      c->powerMode = 0xFF;
   }
   e->fn(c, cmd);
}

// Called when the guest has moved the last byte of a DRQ block; decides between the next block,
// the next chunk and the end of the command.
void
IdeDataBlockDone(VmmIdeChannel *c)
{
   switch (c->priv.phase) {
   case PHASE_ATA_IN:
      if (c->nextDataIdx < c->priv.dataEnd) {
         IdeSetBlock(c);
         IdeRaise(c);
      } else if (IdeSelDrive(c)->numSectors > 0) {
         IdeFillChunk(c);
      } else {
         c->priv.phase = PHASE_NONE;
         // curSector already points past the last chunk, so the last sector read is one before it.
         IdeTransferEnded(c, IdeSelDrive(c)->curSector - 1ull);
         // The end of a read raises no interrupt, since the one for its last block was the final
         // one.
         IdeSetStatus(c, ST_READY);
      }
      break;
   case PHASE_ATA_OUT:
      if (c->nextDataIdx < c->priv.dataEnd) {
         IdeSetBlock(c);
         IdeRaise(c);
      } else {
         IdeDrainChunk(c);
      }
      break;
   case PHASE_PACKET:
      IdeAtapiPacketReceived(c);
      break;
   case PHASE_ATAPI_IN:
      IdeAtapiBlockDone(c);
      break;
   default:
      c->priv.phase = PHASE_NONE;
      IdeSetStatus(c, IdeSelDrive(c)->atapi ? ST_DRDY : ST_READY);
      break;
   }
}

// Resumes a command with user level's result. The wait code is copied and cleared first, so the
// same answer cannot resume the command twice.
void
IdeTransferDone(VmmIdeChannel *c, uint32_t status)
{
   uint32_t wait = c->continuationArg;
   c->continuationArg = WAIT_NONE;
   bool ok = status == IDE_DISK_OK;
   switch (wait) {
   case WAIT_PIO_IN:
      if (!ok) {
         IdeFail(c, IdeErrorOf(status, false), c->priv.chunkFirst);
         return;
      }
      c->nextDataIdx = 0;
      IdeSetBlock(c);
      c->priv.phase = PHASE_ATA_IN;
      // The data and status are in place before the interrupt, as the guest may read them as soon
      // as the line rises.
      IdeSetStatus(c, ST_READY | ST_DRQ);
      IdeRaise(c);
      break;
   case WAIT_PIO_OUT:
      if (!ok) {
         IdeFail(c, IdeErrorOf(status, true), c->priv.chunkFirst);
         return;
      }
      // numSectors was reduced when the chunk was posted, so it counts what the guest has still to
      // supply.
      if (IdeSelDrive(c)->numSectors > 0) {
         IdeOpenWriteChunk(c);
         IdeRaise(c);
      } else {
         IdeTransferEnded(c, IdeSelDrive(c)->curSector - 1ull);
         IdeOk(c);
      }
      break;
   case WAIT_DMA:
      if (IdeSelDrive(c)->atapi) {
         IdeAtapiDmaDone(c, status);
         return;
      }
      // Bit 1 does not raise the line by itself; IdeOk or IdeFail adds bit 0.
      c->intrPending |= 2;
      if (!ok) {
         bool write = c->command == 0xCA || c->command == 0xCB || c->command == 0x35;
         IdeFail(c, IdeErrorOf(status, write), c->priv.chunkFirst);
         return;
      }
      // A transfer of 8 sectors from 100 ends at 100 + 8 - 1 = 107.
      IdeTransferEnded(c, (uint64_t)c->priv.chunkFirst + IdeSelDrive(c)->numSectors - 1);
      IdeOk(c);
      break;
   case WAIT_CD_READ:
      IdeAtapiReadDone(c, status);
      break;
   case WAIT_FLUSH:
      if (!ok) {
         IdeFail(c, IdeErrorOf(status, true), 0);
         return;
      }
      IdeOk(c);
      break;
   default:
      break;
   }
}

uint32_t
IdeDataIn(VmmIdeChannel *c, unsigned size)
{
   uint8_t *buf = IdeBuffer(c);
   uint8_t phase = c->priv.phase;
   bool in = phase == PHASE_ATA_IN || phase == PHASE_PIO_ONCE || phase == PHASE_ATAPI_IN;
   uint32_t idx = c->nextDataIdx, end = c->lastDataIdx;
   // Outside an open data-in block the register reads 0 and nothing advances. The bound on end
   // keeps the index inside the buffer even if the shared block holds odd values.
   if (!(c->status & ST_DRQ) || !in || buf == nullptr || end > IDE_BUFFER_SIZE || idx >= end) {
      return 0;
   }
   uint32_t value = 0;
   for (unsigned i = 0; i < size && idx + i < end; i++) {
      value |= (uint32_t)buf[idx + i] << (8 * i);
   }
   // An access that runs over the block end is cut short: 4 bytes at 510 with end 512 return two
   // bytes, zeros above them, and stop at 512.
   c->nextDataIdx = idx + size < end ? idx + size : end;
   // The value has been collected by now, which matters because IdeDataBlockDone may move the
   // indexes or request new buffer contents.
   if (c->nextDataIdx >= end) {
      IdeDataBlockDone(c);
   }
   return value;
}

void
IdeDataOut(VmmIdeChannel *c, unsigned size, uint32_t value)
{
   uint8_t phase = c->priv.phase;
   uint32_t idx = c->nextDataIdx, end = c->lastDataIdx;
   if (!(c->status & ST_DRQ) || idx >= end) {
      return;
   }
   uint8_t *dst;
   // Packet bytes go to the drive's own small array, other data to the shared buffer, so each
   // destination has its own bound. In the remaining phases the write is dropped.
   if (phase == PHASE_PACKET) {
      if (end > sizeof IdeSelDrive(c)->packet) {
         return;
      }
      dst = IdeSelDrive(c)->packet;
   } else if (phase == PHASE_ATA_OUT) {
      dst = IdeBuffer(c);
      if (dst == nullptr || end > IDE_BUFFER_SIZE) {
         return;
      }
   } else {
      return;
   }
   for (unsigned i = 0; i < size && idx + i < end; i++) {
      dst[idx + i] = (uint8_t)(value >> (8 * i));
   }
   c->nextDataIdx = idx + size < end ? idx + size : end;
   if (c->nextDataIdx >= end) {
      IdeDataBlockDone(c);
   }
}
