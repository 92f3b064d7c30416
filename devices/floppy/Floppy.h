/*
 * Floppy.h --
 *
 *    The floppy disk controller (82077 family) at 0x3F0 with interrupt
 *    line 6 and DMA channel 2, serving up to four drives "floppy0" to
 *    "floppy3".  The controller state lives in the shared area of the
 *    "Floppy" I/O channel; commands that touch a medium run there through
 *    the drive's back end (FloppyOps: an image file or a host drive).
 */
#ifndef DEVICES_FLOPPY_FLOPPY_H
#define DEVICES_FLOPPY_FLOPPY_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

enum {
   FLOPPY_DRIVES = 4,
   FLOPPY_BUFFER_SIZE = 36864, // one cylinder of a 2.88 MB medium
   FLOPPY_SECTOR_SIZE = 512,
   FLOPPY_SHARED_SIZE = 39544, // at least; the 64-bit record is a little larger
   FLOPPY_IMAGE_SECTORS = 2880,
   FLOPPY_BASE = 0x3F0,
   FLOPPY_IRQ = 6,
   FLOPPY_DMA = 2,
};

/* Main status register. */
enum {
   FDC_MSR_RQM = 0x80,  // the controller takes or offers a byte
   FDC_MSR_DIO = 0x40,  // data to the processor (result phase)
   FDC_MSR_NDMA = 0x20, // execution without DMA
   FDC_MSR_BUSY = 0x10, // a command is active
};
/* Digital output register. */
enum { FDC_DOR_SELECT = 0x03, FDC_DOR_NRESET = 0x04, FDC_DOR_DMA = 0x08, FDC_DOR_MOTORS = 0xF0 };
enum { FDC_DIR_CHANGED = 0x80 };

/* Status bits of the result bytes. */
enum {
   FDC_ST0_ABNORMAL = 0x40,
   FDC_ST0_INVALID = 0x80,
   FDC_ST0_SEEK_END = 0x20,
   FDC_ST1_NO_ID = 0x01,
   FDC_ST1_WRITE_PROTECT = 0x02,
   FDC_ST1_NO_DATA = 0x04,
   FDC_ST2_NO_DAM = 0x01,
   FDC_ST3_WRITE_PROTECT = 0x40,
   FDC_ST3_READY = 0x20,
   FDC_ST3_TRACK0 = 0x10,
   FDC_ST3_TWO_SIDED = 0x08,
};

/* The operation result word. */
enum {
   FLOPPY_RESULT_FAILED = -1,
   FLOPPY_RESULT_PENDING = 1 << 0,
   FLOPPY_RESULT_FINISHED = 1 << 1,
   FLOPPY_RESULT_TO_GUEST = 1 << 2,
   FLOPPY_RESULT_ADVANCE = 1 << 3,
   FLOPPY_RESULT_GONE = 1 << 4,
};

enum FloppyOpKind : uint32_t {
   FLOPPY_OP_NONE = 0,
   FLOPPY_OP_READ = 1,
   FLOPPY_OP_WRITE = 2,
   FLOPPY_OP_READ_ID = 3,
   FLOPPY_OP_SENSE = 4,
   FLOPPY_OP_OTHER = 5,
};

/* DMA transfer types as the DMA controller names them; none: no DMA. */
enum { FLOPPY_DMA_NONE = -1 };

struct FloppyController;
struct FloppyDevice;
struct Led;

/* A back end; every operation runs in the I/O process on the controller
 * state and leaves result bytes and the result word there. */
struct FloppyOps {
   int (*read)(int fd, void *buf, uint32_t len);
   int64_t (*seek)(int fd, int64_t offset);
   void (*readSectors)(FloppyController *fc);
   void (*writeSectors)(FloppyController *fc);
   void (*senseDriveStatus)(FloppyController *fc);
   void (*formatTrack)(FloppyController *fc);
   void (*passThrough)(FloppyController *fc);
   void (*disconnect)(FloppyController *fc);
   int (*readDiskChange)(FloppyController *fc, uint8_t *out);
};

struct FloppyDrive {
   FloppyController *fc;
   const FloppyOps *ops; // null while not connected
   int32_t number;
   int32_t fd; // -1 when closed
   uint8_t present;
   uint8_t connected;
   uint8_t readOnly;
   int32_t mediaId; // host drive: media generation seen last
   char fileType[16];
   char fileName[512];
   uint32_t sectors, curSector, heads, curHead, cylinders, curCylinder;
   uint8_t diskChange; // 0 no change, 1 changed, 2 no medium
   int64_t position;   // where the descriptor stands
   int64_t size;       // image: bytes in the file
   uint8_t trackCache;
   int64_t cacheStart, cacheEnd; // -1: nothing cached
   uint8_t *cacheBuf;
   Led *led;
};

struct FloppyCommand;

struct FloppyOpArgs {
   uint32_t drive;
   uint32_t rawFlags;
   int32_t dmaFound;
   int32_t dmaExpected;
   uint32_t address;
   uint32_t count;
};

struct FloppyController {
   uint8_t buffer[FLOPPY_BUFFER_SIZE];
   FloppyDrive drives[FLOPPY_DRIVES];
   uint32_t curDrive;
   int32_t result;  // FLOPPY_RESULT_*
   uint32_t opKind; // FloppyOpKind
   FloppyOpArgs op;
   uint32_t irq, dma;
   uint8_t dor, msr;
   uint32_t nextByte;
   uint32_t lastCylinder;
   uint8_t interStatus;
   int32_t pendingStatus;
   const FloppyCommand *cmd; // null when idle
   uint8_t param[16];
   uint8_t res[16];
   uint32_t resultCount; // result bytes of the current command
   uint8_t specifyOne, specifyTwo, perpInfo, configureInfo, precompInfo;
   char opName[32];
};

/* One row of the command table; run executes it after the last
 * parameter byte and answers whether the command ended at once (0) or
 * ends later, after 1 ms or in the I/O process (1). */
struct FloppyCommand {
   uint8_t code;
   uint8_t params; // including the command byte
   uint8_t results;
   uint8_t immediate;
   int (*run)(FloppyDevice *f);
   const char *name;
};

struct AIOChannel;
struct DMADevice;

struct FloppyTimeout {
   FloppyTimeout *next;
   FloppyDevice *f;
   uint32_t serial;
};

struct FloppyDriveDevice {
   Device hdr;
   char name[16];
   int32_t number;
   FloppyDevice *floppy;
};

struct FloppyDevice {
   Device hdr;
   AIOChannel *channel;
   FloppyController *fc;
   bool synchronous;
   int32_t asyncTimeout; // ms of virtual time
   FloppyTimeout *freeTimeouts;
   uint32_t serial;
   int32_t minVirtualTime; // µs
   uint64_t issueTime;     // µs of virtual time
   FloppyDriveDevice *drives[FLOPPY_DRIVES];
};

bool Floppy_PowerOn(VM *vm);
const char *Floppy_DefaultFileName(int n);
/* The controller of the running machine (tests and the CMOS), or null. */
FloppyDevice *Floppy_Get(VM *vm);

/* For the command units and the back ends. */
bool FloppySetup(FloppyDevice *f, uint16_t base, uint32_t irq, uint32_t dma);
bool FloppyDriveConnect(Device *dev, bool on);
bool FloppyConnectDevice(FloppyDevice *f, int drive, bool on);
void FloppyExecuteCommand(FloppyDevice *f);
/* Result phase when the command has result bytes, else command phase. */
void FloppyEndExecution(FloppyController *fc);
const FloppyCommand *FloppyLookupCommand(uint8_t code);
void FloppyFinishTimed(void *data);
void FloppyIssue(FloppyDevice *f, void (*routine)(void *shared), const char *name);
void FloppyWaitIdle(FloppyDevice *f);
bool FloppyIsBusy(const FloppyDevice *f);
void FloppyRaise(FloppyDevice *f);
bool FloppyIsDataCommand(const FloppyCommand *cmd);
void FloppyRegisterRoutines(void);
bool FloppyCheckpoint(CheckpointState *cs, Device *dev);

/* Result builders and the sector position, shared by the back ends. */
void FloppyResultNotReady(FloppyController *fc);
void FloppyResultWriteProtected(FloppyController *fc);
void FloppyResultNoData(FloppyController *fc);
void FloppyResultDone(FloppyController *fc, uint32_t sectors);
int64_t FloppySectorOffset(const FloppyDrive *d);
/* Moves the drive's descriptor to offset unless it stands there. */
bool FloppySeekTo(FloppyDrive *d, int64_t offset);
/* Ends a sector transfer of count bytes of which moved went through (-1:
 * failed): the done or not-ready result, the position, the DMA advance;
 * a short transfer is logged with shortFormat (count, moved). */
void FloppyEndTransfer(FloppyController *fc, FloppyDrive *d, int moved, uint32_t count,
                       bool toGuest, const char *shortFormat);
FloppyDrive *FloppyCurrentDrive(FloppyController *fc);

/* Slave routines. */
void FloppyReadRoutine(void *shared);
void FloppyWriteRoutine(void *shared);
void FloppySenseRoutine(void *shared);
void FloppyFormatRoutine(void *shared);
void FloppyGenericRoutine(void *shared);
void FloppyDiskChangeRoutine(void *shared);
void FloppyTrackCacheRoutine(void *shared);

#endif // DEVICES_FLOPPY_FLOPPY_H
