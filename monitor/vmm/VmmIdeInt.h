/*
 * VmmIdeInt.h --
 *
 *    Inside the monitor's IDE unit: the "VIDE" block as the monitor sees
 *    it (byte-exact, the same bytes user level declares for its side),
 *    the monitor's own bookkeeping kept in the block's monitor-only bytes
 *    so that a checkpoint of the block carries it, and the routines the
 *    unit's files share.
 *
 *    Every value read back from the block is bounded before use: a
 *    restored block may hold anything.
 */
#ifndef MONITOR_VMM_VMMIDEINT_H
#define MONITOR_VMM_VMMIDEINT_H

#include <cstddef>
#include <cstdint>

#include "monitor/vmm/VmmHost.h"

enum : uint32_t {
   IDE_CHANNELS = 2,
   IDE_SECTOR = 512,
   IDE_CD_SECTOR = 2048,
   IDE_BUFFER_SIZE = 32768,
   IDE_CHUNK_SECTORS = IDE_BUFFER_SIZE / IDE_SECTOR, // 64
   IDE_CD_CHUNK = IDE_BUFFER_SIZE / IDE_CD_SECTOR,   // 16
   IDE_MAX_MULTIPLE = 16,
   IDE_LABEL_SIZE = 16,
   IDE_BM_PORTS = 16,
   IDE_BLOCK_SIZE = 2588,
};

/* Monitor bookkeeping of a channel, in the 60 "monbuf" bytes. */
struct VmmIdePriv {
   uint8_t hob[5];        // 0: previous features, count, LBA low, mid, high
   uint8_t present;       // 5: bit d: drive d exists
   uint8_t sigPending;    // 6: bit d: drive d shows its reset signature when selected
   uint8_t lineLevel;     // 7: level last given to the interrupt line
   uint8_t bmHeld;        // 8: the guest started the bus master before the DMA command
   uint8_t phase;         // 9: IdePhase
   uint8_t lba48;         // 10: the command uses 48-bit addresses
   uint8_t asked;         // 11: bit d: call 336 is out for drive d
   uint16_t atapiLimit;   // 12: byte count limit of the packet command
   uint16_t blockSectors; // 14: sectors per DRQ block (ATA data phases)
   uint32_t dataEnd;      // 16: end of the data in the transfer buffer
   uint32_t capacity[2];  // 20: sectors of each drive
   uint32_t chunkFirst;   // 28: first sector of the chunk in the buffer
   uint8_t xferMode[2];   // 32: transfer mode set by SET FEATURES, per drive
   uint8_t atapiDma;      // 34: the packet command moves its data by the bus master
   uint8_t pad35;
   uint32_t geo[2][3]; // 36: cylinders, heads, sectors of each drive (call 336)
};
static_assert(sizeof(VmmIdePriv) == 60, "IDE monitor bookkeeping");

struct VmmIdeDrive {
   uint8_t driveid[512]; // identify data as the guest reads it
   uint8_t packet[12];   // 512
   uint32_t curSector;   // 524: next sector of the medium to move
   uint32_t numSectors;  // 528: sectors (or CD blocks) not yet handed to user level
   uint8_t senseKey;     // 532
   uint8_t asc;
   uint8_t ascq;
   uint8_t pad;
   uint32_t inReset;      // 536: soft reset in force
   uint32_t notSaved;     // 540
   uint32_t atapi;        // 544
   uint32_t notifyStatus; // 548: the drive's own status while the other one is selected
};
static_assert(sizeof(VmmIdeDrive) == 552, "IDE drive record");

struct VmmIdeChannel {
   uint32_t word0;
   uint8_t inProgress; // 4: a call's completion is owed
   uint8_t pad5[3];
   uint32_t bufferMPN[8]; // 8
   uint32_t sharedBuf;    // 40: user address of the transfer buffer
   VmmIdePriv priv;       // 44: "monbuf"
   uint32_t word104;      // 104
   uint32_t busyCount;    // 108: calls posted for the channel
   uint16_t baseAddr;     // 112
   uint16_t irq;          // 114
   uint32_t nextDataIdx;  // 116: next byte of the transfer buffer
   uint32_t lastDataIdx;  // 120: end of the current DRQ block
   uint8_t error;         // 124
   uint8_t features;
   uint8_t sectorCount;
   uint8_t sectorNum;
   uint16_t cylinder; // 128
   uint8_t driveNum;  // 130
   uint8_t head;      // 131: the device/head register
   uint8_t powerMode; // 132
   uint8_t useLBA;
   uint8_t status; // 134
   uint8_t command;
   uint8_t control;
   uint8_t setMultiple;    // the last SET MULTIPLE MODE count (each drive keeps its own in word 59)
   uint8_t numTransferred; // 138: sectors (or CD blocks) in the buffer
   uint8_t intrPending;    // 139: bit 0 INTRQ, bit 1 it ends a DMA transfer
   VmmIdeDrive drive[2];   // 140
   uint32_t continuationArg; // 1244: IdeWait
};
static_assert(sizeof(VmmIdeChannel) == 1248, "IDE channel record");
static_assert(offsetof(VmmIdeChannel, priv) == 44 && offsetof(VmmIdeChannel, busyCount) == 108,
              "IDE channel head");
static_assert(offsetof(VmmIdeChannel, nextDataIdx) == 116 && offsetof(VmmIdeChannel, error) == 124,
              "IDE channel cursor");
static_assert(offsetof(VmmIdeChannel, cylinder) == 128 && offsetof(VmmIdeChannel, status) == 134,
              "IDE task file");
static_assert(offsetof(VmmIdeChannel, intrPending) == 139 && offsetof(VmmIdeChannel, drive) == 140,
              "IDE drives");
static_assert(offsetof(VmmIdeChannel, continuationArg) == 1244, "IDE continuation");

struct VmmIdeBusMaster {
   uint32_t prdTableAddr;
   uint8_t cmdReg;
   uint8_t statusReg;
   uint8_t pad[2];
   char diskLabel[32];
};
static_assert(sizeof(VmmIdeBusMaster) == 40, "bus-master channel");

struct VmmIdeBlock {
   VmmIdeChannel ch[IDE_CHANNELS];
   uint8_t decodeEnabled; // 2496
   uint8_t pad2497[3];
   uint16_t bmPortsEnabled;          // 2500
   uint16_t bmBasePort;              // 2502
   uint32_t bmHandlerWord;           // 2504
   VmmIdeBusMaster bm[IDE_CHANNELS]; // 2508
};
static_assert(sizeof(VmmIdeBlock) == IDE_BLOCK_SIZE, "VIDE size");
static_assert(offsetof(VmmIdeBlock, decodeEnabled) == 2496, "VIDE decoding");
static_assert(offsetof(VmmIdeBlock, bmBasePort) == 2502 && offsetof(VmmIdeBlock, bm) == 2508,
              "VIDE bus master");

/* Status, error and control bits. */
enum : uint8_t {
   ST_ERR = 0x01,
   ST_DRQ = 0x08,
   ST_DSC = 0x10,
   ST_DRDY = 0x40,
   ST_BSY = 0x80,
   ST_READY = ST_DRDY | ST_DSC,

   ER_AMNF = 0x01,
   ER_ABRT = 0x04,
   ER_IDNF = 0x10,
   ER_UNC = 0x40,

   CTL_NIEN = 0x02,
   CTL_SRST = 0x04,
   CTL_HOB = 0x80,

   DEV_DRIVE1 = 0x10,
   DEV_LBA = 0x40,

   /* ATAPI interrupt reason (sector count register). */
   IR_COD = 0x01,
   IR_IO = 0x02,

   BM_START = 0x01,
   BM_TO_MEMORY = 0x08,
   BMS_ACTIVE = 0x01,
   BMS_ERROR = 0x02,
   BMS_INTR = 0x04,
   BMS_CAPABLE = 0x60,
};

/* What the channel waits for from user level (continuationArg). */
enum IdeWait : uint32_t {
   WAIT_NONE = 0,
   WAIT_PIO_IN,  // call 337 fills the buffer for an ATA read
   WAIT_PIO_OUT, // call 338 drains the buffer of an ATA write
   WAIT_DMA,     // a DMA transfer's completion
   WAIT_PACKET,  // call 342 answers a packet command
   WAIT_CD_READ, // call 337 fills the buffer with CD blocks
   WAIT_FLUSH,   // call 338 with no sectors makes the written data durable
};

/* What the data register moves (priv.phase). */
enum IdePhase : uint8_t {
   PHASE_NONE = 0,
   PHASE_ATA_IN,   // sectors to the guest
   PHASE_ATA_OUT,  // sectors from the guest
   PHASE_PIO_ONCE, // one block to the guest (identify data)
   PHASE_PACKET,   // the 12 packet bytes from the guest
   PHASE_ATAPI_IN, // packet data to the guest
};

/* DiskStatus values user level reports. */
enum : uint32_t {
   IDE_DISK_OK = 1975,
   IDE_DISK_SEEK = 1980,
   IDE_DISK_NO_MEDIUM = 1983,
   IDE_DISK_CHANGED = 1984,
};

/* Module state outside the block: where things are. */
struct VmmIdeState {
   const VmmHost *host;
   VmmIdeBlock *vide;
};
extern VmmIdeState gIde;

inline VmmIdeChannel *
IdeChan(unsigned ch)
{
   return &gIde.vide->ch[ch];
}
inline unsigned
IdeSelected(const VmmIdeChannel *c)
{
   return c->driveNum & 1u;
}
inline VmmIdeDrive *
IdeSelDrive(VmmIdeChannel *c)
{
   return &c->drive[IdeSelected(c)];
}
inline bool
IdePresent(const VmmIdeChannel *c, unsigned d)
{
   return (c->priv.present >> d) & 1u;
}

/* VmmIde.cpp: interrupts, status, calls. */
void IdeSetStatus(VmmIdeChannel *c, uint8_t status);
void IdeRaise(VmmIdeChannel *c);
void IdeUpdateLine(VmmIdeChannel *c);
uint8_t *IdeBuffer(VmmIdeChannel *c);
unsigned IdeChanIndex(const VmmIdeChannel *c);
void IdeLabel(const VmmIdeChannel *c, unsigned drive, uint32_t words[4]);
bool IdePost(VmmIdeChannel *c, uint32_t call, const uint32_t *words, unsigned n, uint32_t wait);
void IdePostBusMaster(VmmIdeChannel *c);

/* VmmIdeAta.cpp: commands and the data register. */
void IdeCommand(VmmIdeChannel *c, uint8_t cmd);
uint32_t IdeDataIn(VmmIdeChannel *c, unsigned size);
void IdeDataOut(VmmIdeChannel *c, unsigned size, uint32_t value);
void IdeAbort(VmmIdeChannel *c);
void IdeDataBlockDone(VmmIdeChannel *c);
void IdeTransferDone(VmmIdeChannel *c, uint32_t status);
void IdeResetDrive(VmmIdeChannel *c, unsigned d);
void IdeLoadSignature(VmmIdeChannel *c, unsigned d);
uint8_t IdeErrorOf(uint32_t diskStatus, bool write);

/* VmmIdeAtapi.cpp. */
void IdeAtapiPacketCommand(VmmIdeChannel *c);
void IdeAtapiPacketReceived(VmmIdeChannel *c);
void IdeAtapiBlockDone(VmmIdeChannel *c);
void IdeAtapiPacketDone(VmmIdeChannel *c, const uint32_t args[3]);
void IdeAtapiReadDone(VmmIdeChannel *c, uint32_t status);
void IdeAtapiDmaDone(VmmIdeChannel *c, uint32_t status);

/* VmmIdeIdentify.cpp. */
void IdeBuildIdentify(VmmIdeChannel *c, unsigned d, bool atapi, uint32_t cylinders, uint32_t heads,
                      uint32_t sectors);
void IdeIdentifySetModes(VmmIdeDrive *drv, uint8_t multiple, uint8_t xferMode);
void IdeIdentifySetCurrent(VmmIdeDrive *drv, uint32_t heads, uint32_t sectors, uint32_t capacity);
uint16_t IdeIdWord(const VmmIdeDrive *drv, unsigned w);
/* The drive's multiple count (identify word 59); 0 when off. */
uint8_t IdeMultiple(const VmmIdeDrive *drv);

/* VmmIdeBusMaster.cpp. */
uint32_t IdeBmIn(void *ctx, uint16_t port, unsigned size, bool *retry);
void IdeBmOut(void *ctx, uint16_t port, unsigned size, uint32_t value, bool *retry);
/* Moves the bus-master port range to where "VIDE" says it is. */
void IdeBmSync(bool force);
void IdeBmForget(void);

#endif // MONITOR_VMM_VMMIDEINT_H
