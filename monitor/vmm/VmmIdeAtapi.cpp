/*
 * VmmIdeAtapi.cpp --
 *
 *    The PACKET protocol of a CD-ROM drive.  The monitor answers INQUIRY
 *    and REQUEST SENSE itself and reads data blocks (READ(10), READ(12))
 *    through the transfer buffer with call 337; every other packet goes
 *    to the drive's CD-ROM disk at user level (call 342), whose answer
 *    (action 414) carries the sense bytes and the length of the data it
 *    left in the transfer buffer.  Data reaches the guest in DRQ blocks
 *    no larger than the byte count limit of the command, or, when the
 *    command asks for DMA, through the bus master as the hard disks' DMA
 *    commands do (call 339): data blocks straight from the medium, other
 *    answers from the transfer buffer.
 */
#include <cstring>

#include "monitor/vmm/VmmIdeInt.h"

namespace {

enum : uint32_t {
   CALL_PIO_READ = 337,
   CALL_DMA_READ = 339,
   CALL_PACKET = 342,
};

enum : uint8_t { FEAT_PACKET_DMA = 0x01 }; // features register of PACKET

enum : uint8_t {
   OP_REQUEST_SENSE = 0x03,
   OP_INQUIRY = 0x12,
   OP_READ10 = 0x28,
   OP_READ12 = 0xA8,

   SENSE_NOT_READY = 0x02,
   SENSE_MEDIUM_ERROR = 0x03,
   SENSE_ILLEGAL_REQUEST = 0x05,
   SENSE_UNIT_ATTENTION = 0x06,
};

const char kVendor[8] = {'N', 'E', 'C', 'O', 'S', 'T', 'r', 'e'};
const char kProduct[16] = {'O', 's', 't', 'r', 'e', 'l', ' ', 'I',
                           'D', 'E', ' ', 'C', 'D', 'R', 'O', 'M'};
const char kRevision[4] = {'1', '.', '0', '0'};

uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint16_t
Be16(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

bool
AtapiIsRead(const VmmIdeDrive *drv)
{
   return drv->packet[0] == OP_READ10 || drv->packet[0] == OP_READ12;
}

void
AtapiOk(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   drv->senseKey = drv->asc = drv->ascq = 0;
   c->priv.phase = PHASE_NONE;
   c->continuationArg = WAIT_NONE;
   c->sectorCount = IR_IO | IR_COD;
   IdeSetStatus(c, ST_READY);
   IdeRaise(c);
}

void
AtapiCheck(VmmIdeChannel *c, uint8_t key, uint8_t asc, uint8_t ascq)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   drv->senseKey = key;
   drv->asc = asc;
   drv->ascq = ascq;
   c->priv.phase = PHASE_NONE;
   c->continuationArg = WAIT_NONE;
   c->error = (uint8_t)(key << 4 | (key == SENSE_ILLEGAL_REQUEST ? ER_ABRT : 0));
   c->sectorCount = IR_IO | IR_COD;
   IdeSetStatus(c, ST_READY | ST_ERR);
   IdeRaise(c);
}

/* The next DRQ block of the data in the buffer. */
void
AtapiDataBlock(VmmIdeChannel *c)
{
   uint32_t remain = c->priv.dataEnd - c->nextDataIdx;
   uint32_t limit = c->priv.atapiLimit ? c->priv.atapiLimit : 0xFFFE;
   uint32_t block = remain < limit ? remain : limit;
   c->lastDataIdx = c->nextDataIdx + block;
   c->cylinder = (uint16_t)block;
   c->sectorCount = IR_IO;
   c->priv.phase = PHASE_ATAPI_IN;
   IdeSetStatus(c, ST_READY | ST_DRQ);
   IdeRaise(c);
}

/*
 * Hands a DMA transfer to user level: sectors of the medium (count > 0)
 * or, with bufferBytes, what the transfer buffer holds.  It runs once the
 * guest starts the bus master, which it may have done already.
 */
void
AtapiDma(VmmIdeChannel *c, uint32_t lba, uint32_t count, uint32_t bufferBytes)
{
   uint32_t w[8] = {};
   IdeLabel(c, IdeSelected(c), &w[0]); // byte 4 of the block
   w[5] = lba;
   w[6] = count;
   w[7] = bufferBytes;
   c->priv.phase = PHASE_NONE;
   c->sectorCount = IR_IO;
   IdeSetStatus(c, ST_BSY | ST_DRDY);
   if (!IdePost(c, CALL_DMA_READ, w, 8, WAIT_DMA)) {
      AtapiCheck(c, SENSE_NOT_READY, 0x04, 0x00);
      return;
   }
   if (c->priv.bmHeld) {
      c->priv.bmHeld = 0;
      IdePostBusMaster(c); // the guest started the bus master first
   }
}

void
AtapiSend(VmmIdeChannel *c, uint32_t length)
{
   if (length > IDE_BUFFER_SIZE) {
      length = IDE_BUFFER_SIZE;
   }
   if (length == 0) {
      AtapiOk(c);
      return;
   }
   if (c->priv.atapiDma) {
      AtapiDma(c, 0, 0, length);
      return;
   }
   c->priv.dataEnd = length;
   c->nextDataIdx = 0;
   AtapiDataBlock(c);
}

void
AtapiReadChunk(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   uint32_t n = drv->numSectors < IDE_CD_CHUNK ? drv->numSectors : IDE_CD_CHUNK;
   uint32_t w[9] = {};
   IdeLabel(c, IdeSelected(c), &w[1]); // byte 8 of the block
   w[5] = drv->curSector;
   w[6] = n;
   c->numTransferred = (uint8_t)n;
   c->priv.chunkFirst = drv->curSector;
   IdeSetStatus(c, ST_BSY);
   if (!IdePost(c, CALL_PIO_READ, w, 9, WAIT_CD_READ)) {
      AtapiCheck(c, SENSE_NOT_READY, 0x04, 0x00);
      return;
   }
   drv->curSector += n;
   drv->numSectors -= n;
}

void
AtapiInquiry(VmmIdeChannel *c, uint8_t *buf)
{
   const uint8_t *p = IdeSelDrive(c)->packet;
   memset(buf, 0, 36);
   buf[0] = 0x05; // CD-ROM
   buf[1] = 0x80; // removable
   buf[2] = 0x00;
   buf[3] = 0x21; // ATAPI, response data format 1
   buf[4] = 31;
   memcpy(buf + 8, kVendor, sizeof kVendor);
   memcpy(buf + 16, kProduct, sizeof kProduct);
   memcpy(buf + 32, kRevision, sizeof kRevision);
   uint32_t alloc = (uint32_t)p[3] << 8 | p[4];
   AtapiSend(c, alloc < 36 ? alloc : 36);
}

void
AtapiRequestSense(VmmIdeChannel *c, uint8_t *buf)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   memset(buf, 0, 18);
   buf[0] = 0x70;
   buf[2] = drv->senseKey;
   buf[7] = 10;
   buf[12] = drv->asc;
   buf[13] = drv->ascq;
   uint32_t alloc = drv->packet[4];
   AtapiSend(c, alloc < 18 ? alloc : 18);
   drv->senseKey = drv->asc = drv->ascq = 0;
}

void
AtapiRead(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   const uint8_t *p = drv->packet;
   uint32_t lba = Be32(p + 2);
   uint32_t count = p[0] == OP_READ10 ? Be16(p + 7) : Be32(p + 6);
   if (count == 0) {
      AtapiOk(c);
      return;
   }
   drv->curSector = lba;
   drv->numSectors = count;
   if (c->priv.atapiDma) {
      drv->numSectors = 0;
      AtapiDma(c, lba, count, 0);
      return;
   }
   AtapiReadChunk(c);
}

void
AtapiForward(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   uint32_t w[8] = {};
   IdeLabel(c, IdeSelected(c), &w[0]); // byte 4 of the block
   w[4] = c->priv.atapiLimit;
   memcpy(&w[5], drv->packet, sizeof drv->packet); // byte 24
   IdeSetStatus(c, ST_BSY);
   if (!IdePost(c, CALL_PACKET, w, 8, WAIT_PACKET)) {
      AtapiCheck(c, SENSE_NOT_READY, 0x04, 0x00);
   }
}

} // namespace

void
IdeAtapiPacketCommand(VmmIdeChannel *c)
{
   c->priv.atapiDma = (c->features & FEAT_PACKET_DMA) != 0;
   uint32_t limit = c->cylinder;
   if (limit == 0 || limit == 0xFFFF) {
      limit = 0xFFFE;
   }
   c->priv.atapiLimit = (uint16_t)(limit & ~1u);
   memset(IdeSelDrive(c)->packet, 0, sizeof IdeSelDrive(c)->packet);
   c->nextDataIdx = 0;
   c->lastDataIdx = sizeof IdeSelDrive(c)->packet;
   c->priv.phase = PHASE_PACKET;
   c->sectorCount = IR_COD;
   IdeSetStatus(c, ST_READY | ST_DRQ);
}

void
IdeAtapiPacketReceived(VmmIdeChannel *c)
{
   VmmIdeDrive *drv = IdeSelDrive(c);
   uint8_t *buf = IdeBuffer(c);
   c->priv.phase = PHASE_NONE;
   if (buf == nullptr) {
      AtapiCheck(c, SENSE_NOT_READY, 0x04, 0x00);
      return;
   }
   switch (drv->packet[0]) {
   case OP_INQUIRY:
      AtapiInquiry(c, buf);
      break;
   case OP_REQUEST_SENSE:
      AtapiRequestSense(c, buf);
      break;
   case OP_READ10:
   case OP_READ12:
      AtapiRead(c);
      break;
   default:
      AtapiForward(c);
      break;
   }
}

void
IdeAtapiBlockDone(VmmIdeChannel *c)
{
   if (c->nextDataIdx < c->priv.dataEnd) {
      AtapiDataBlock(c);
   } else if (AtapiIsRead(IdeSelDrive(c)) && IdeSelDrive(c)->numSectors > 0) {
      AtapiReadChunk(c);
   } else {
      AtapiOk(c);
   }
}

void
IdeAtapiPacketDone(VmmIdeChannel *c, const uint32_t args[3])
{
   uint8_t key = (uint8_t)args[0], asc = (uint8_t)(args[0] >> 8), ascq = (uint8_t)(args[0] >> 16);
   if (key != 0) {
      AtapiCheck(c, key, asc, ascq);
      return;
   }
   AtapiSend(c, args[1] & 0xFFFF);
}

namespace {

/* A failed transfer of the medium as the drive's sense; false when it went well. */
bool
AtapiTransferFailed(VmmIdeChannel *c, uint32_t status)
{
   switch (status) {
   case IDE_DISK_OK:
      return false;
   case IDE_DISK_NO_MEDIUM:
      AtapiCheck(c, SENSE_NOT_READY, 0x3A, 0);
      break;
   case IDE_DISK_CHANGED:
      AtapiCheck(c, SENSE_UNIT_ATTENTION, 0x28, 0);
      break;
   case IDE_DISK_SEEK:
      AtapiCheck(c, SENSE_ILLEGAL_REQUEST, 0x21, 0); // address out of range
      break;
   default:
      AtapiCheck(c, SENSE_MEDIUM_ERROR, 0x11, 0);
      break;
   }
   return true;
}

} // namespace

void
IdeAtapiDmaDone(VmmIdeChannel *c, uint32_t status)
{
   c->intrPending |= 2;
   if (!AtapiTransferFailed(c, status)) {
      AtapiOk(c);
   }
}

void
IdeAtapiReadDone(VmmIdeChannel *c, uint32_t status)
{
   if (AtapiTransferFailed(c, status)) {
      return;
   }
   c->priv.dataEnd = (uint32_t)c->numTransferred * IDE_CD_SECTOR;
   c->nextDataIdx = 0;
   AtapiDataBlock(c);
}
