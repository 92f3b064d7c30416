/*
 * DiskLayer.h --
 *
 *    The user-level half of the IDE and SCSI drives: the "VIDE" block
 *    shared with the monitor, the per-drive records, the configuration
 *    of a drive, and the slave routines that open, move data on and
 *    close a drive's Disk.
 *
 *    The guest-visible layouts here are byte-exact and little-endian;
 *    DiskShared lives in an I/O channel's shared area at the same address
 *    in the main process and the drive's slave, and is never saved.
 */
#ifndef DEVICES_DISK_DISKLAYER_H
#define DEVICES_DISK_DISKLAYER_H

#include <cstddef>
#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"
#include "lib/disk/Disk.h"

struct AIOChannel;
struct Led;

enum {
   VIDE_BLOCK_SIZE = 2588,
   VIDE_CHANNELS = 2,
   VIDE_TRANSFER_BUFFER = 32768,
   VIDE_MAX_PIO_SECTORS = VIDE_TRANSFER_BUFFER / DISK_SECTOR_SIZE,
   DISK_STAGING_SIZE = 65536,
   DISK_LABEL_SIZE = 16,
   DISK_AREA_SIZE = 4096,
   DISK_REDO_NAME_SIZE = 1024,
   /* A descriptor table never spans more than 64 KB: a walk stops there. */
   DISK_PRD_MAX_ENTRIES = 65536 / 8,
};

/* Per drive part of a controller block. */
struct VIDEDrive {
   uint8_t driveid[512];
   uint8_t packet[12];
   uint32_t curSector;
   uint32_t numSectors;
   uint8_t senseKey;
   uint8_t asc;
   uint8_t ascq;
   uint8_t pad;
   uint32_t inReset;
   uint32_t notSaved;
   uint32_t atapi;
   uint32_t notifyStatus;
};
static_assert(sizeof(VIDEDrive) == 552, "VIDEDrive size");

/* One IDE channel as the monitor keeps it. */
struct VIDEController {
   uint32_t word0;
   uint8_t inProgress; // 4
   uint8_t pad5[3];
   uint32_t bufferMPN[8]; // 8
   uint32_t sharedBuf;    // 40
   uint32_t monBuf[15];   // 44
   uint32_t word104;      // 104
   uint32_t busyCount;    // 108
   uint16_t baseAddr;     // 112
   uint16_t irq;          // 114
   uint32_t nextDataIdx;  // 116
   uint32_t lastDataIdx;  // 120
   uint8_t error;         // 124
   uint8_t features;
   uint8_t sectorCount;
   uint8_t sectorNum;
   uint16_t cylinder; // 128
   uint8_t driveNum;  // 130
   uint8_t head;
   uint8_t powerMode;
   uint8_t useLBA;
   uint8_t status; // 134
   uint8_t command;
   uint8_t control;
   uint8_t setMultiple;
   uint8_t numTransferred;   // 138
   uint8_t intrPending;      // 139
   VIDEDrive drive[2];       // 140
   uint32_t continuationArg; // 1244
};
static_assert(sizeof(VIDEController) == 1248, "VIDEController size");
static_assert(offsetof(VIDEController, bufferMPN) == 8, "VIDEController mpn");
static_assert(offsetof(VIDEController, sharedBuf) == 40, "VIDEController sharedbuf");
static_assert(offsetof(VIDEController, busyCount) == 108, "VIDEController busyCount");
static_assert(offsetof(VIDEController, error) == 124, "VIDEController error");
static_assert(offsetof(VIDEController, cylinder) == 128, "VIDEController cylinder");
static_assert(offsetof(VIDEController, intrPending) == 139, "VIDEController intrPending");
static_assert(offsetof(VIDEController, drive) == 140, "VIDEController drive");
static_assert(offsetof(VIDEController, continuationArg) == 1244, "VIDEController cont");

enum {
   BM_CMD_START = 0x01,
   BM_CMD_TO_MEMORY = 0x08,
   BM_STATUS_ACTIVE = 0x01,
   BM_STATUS_ERROR = 0x02,
   BM_STATUS_INTR = 0x04,
   BM_STATUS_DMA0 = 0x20,
   BM_STATUS_DMA1 = 0x40,
};

struct VIDEBusMasterChannel {
   uint32_t prdTableAddr;
   uint8_t cmdReg;
   uint8_t statusReg;
   uint8_t pad[2];
   char diskLabel[32];
};
static_assert(sizeof(VIDEBusMasterChannel) == 40, "VIDEBusMasterChannel size");

struct VIDEBlock {
   VIDEController ctl[VIDE_CHANNELS];
   uint8_t decodeEnabled; // 2496
   uint8_t pad2497[3];
   uint16_t bmPortsEnabled;                // 2500
   uint16_t bmBasePort;                    // 2502
   uint32_t bmHandlerWord;                 // 2504
   VIDEBusMasterChannel bm[VIDE_CHANNELS]; // 2508
};
static_assert(sizeof(VIDEBlock) == VIDE_BLOCK_SIZE, "VIDE block size");
static_assert(offsetof(VIDEBlock, decodeEnabled) == 2496, "VIDE decoding");
static_assert(offsetof(VIDEBlock, bmPortsEnabled) == 2500, "VIDE bm enabled");
static_assert(offsetof(VIDEBlock, bmBasePort) == 2502, "VIDE bm base");
static_assert(offsetof(VIDEBlock, bmHandlerWord) == 2504, "VIDE bm handler");
static_assert(offsetof(VIDEBlock, bm) == 2508, "VIDE bm channels");

/* IDE physical region descriptor, as the guest writes it. */
enum { PRD_SIZE = 8, PRD_LAST = 0x8000 };

enum DiskDMADirection : uint32_t {
   DISK_DMA_NONE = 0,
   DISK_DMA_TO_MEMORY = 1,   // disk to memory (read)
   DISK_DMA_FROM_MEMORY = 2, // memory to disk (write)
};

struct DiskDevice;
typedef void (*DiskCompletionFn)(DiskDevice *drive);

/* Shared by the main process and the drive's slave (host layout). */
struct DiskShared {
   Disk *disk;
   Disk *accessCheck;
   uint32_t channel;
   uint32_t unit;
   VIDEController *controller;
   const char *busKind; // "ide" or "scsi"
   const char *busName; // "IDE" or "SCSI"
   char deviceType[32];
   uint8_t shrinkable;
   uint8_t readOnlyMedium;
   uint8_t synchronous;
   uint8_t tryCoalesce;
   DiskGeometry geo;
   DiskGeometry biosGeo;
   uint32_t asyncTimeoutMs;
   uint32_t minVirtualTimeUs;
   int32_t activityCount;
   /* The request. */
   uint32_t firstSector;
   uint32_t numSectors;
   uint8_t *buffer;
   /* DMA. */
   uint32_t dmaDirection; // DiskDMADirection
   uint8_t dmaActive;
   uint8_t endReached;
   uint32_t bufferBytes; // DMA of what the transfer buffer holds, not of sectors
   uint32_t prdTable;    // guest physical address of the table
   uint32_t descriptorsUsed;
   uint8_t *memBase;
   uint64_t memSize;
   /* Staging buffer (allocated by the slave at open). */
   uint8_t *staging;
   uint32_t stageTaken;
   uint32_t stageFilled;
   uint32_t stageFirst;
   char redoName[DISK_REDO_NAME_SIZE];
   /* ATAPI packet call: the nine call words and the result (sense key,
    * additional code, qualifier, channel, u16 transfer length). */
   uint32_t packetWords[9];
   uint8_t packetResult[6];
   /* SCSI transfers: the command, its scatter-gather list (first and last
    * entry; guest-physical, or host addresses inside area), the bytes of
    * the list not moved, and the area for a copied list or the data of a
    * CD-ROM command. */
   struct SCSICommand *scsiCommand;
   uint8_t listPhysical;
   uint8_t noData;
   uintptr_t listFirst;
   uintptr_t listLast;
   uint32_t residual;
   uint8_t scsiCdb[12];
   uint8_t area[DISK_AREA_SIZE];
   uint32_t params[3]; // parameters of query and checkpoint routines
   uint32_t status;    // DiskStatus, or 0/1 of the open
   uint8_t keepRedoLog;
   volatile uint8_t routineDone;
   DiskCompletionFn completion;
};

struct DiskTimer {
   uint8_t armed;
   uint64_t deadline;
   DiskDevice *owner;
};

struct DiskGate {
   uint64_t deadline;
   DiskCompletionFn completion;
   DiskDevice *owner;
};

struct DiskDevice {
   Device hdr;
   char name[DISK_LABEL_SIZE];
   char label[DISK_LABEL_SIZE];
   DiskDevice *next;
   AIOChannel *channel;
   DiskShared *shared;
   uint32_t requestCount;
   DiskTimer timeout;
   DiskGate gate;
   uint8_t issuedSinceHalt;
   uint32_t interruptDelay;
   uint64_t issueTime;
   Led *led;
   char hostName[DISK_REDO_NAME_SIZE]; // a CD-ROM's file once connected
};

/* Device types of "<bus><c>:<u>.deviceType". */
enum DiskDeviceClass {
   DISK_CLASS_UNKNOWN = 0,
   DISK_CLASS_HARDDISK,
   DISK_CLASS_CDROM,
   DISK_CLASS_PASSTHRU,
};
DiskDeviceClass Disk_ClassifyType(const char *type);
/* "persistent", "nonpersistent", "undoable" (any case); 0 when unknown. */
DiskMode Disk_ParseModeName(const char *text);
/* "%d/%d/%d" with three non-zero numbers. */
bool Disk_ParseBiosGeometry(const char *text, DiskGeometry *geo);

/* Reads "<bus><c>:<u>.fileName" and ".mode"; false with a pending message. */
bool DiskGetModeConfig(const char *busKind, uint32_t channel, uint32_t unit, char **fileName,
                       DiskMode *mode);
/* A fresh temporary redo-log name for the disk file. */
bool DiskTempRedoLogName(const char *diskPath, char *name, size_t nameSize, bool removeStale);
void DiskFindAccessCheck(DiskShared *sh);

/* Slave routines (each takes the DiskShared record). */
void DiskOpenHardDiskRoutine(void *shared);
void DiskCloseRoutine(void *shared);
void DiskReadRoutine(void *shared);
void DiskWriteRoutine(void *shared);
void DiskAsyncDMA(void *shared);
void DiskAtapiPacketRoutine(void *shared);
void DiskCapacityRoutine(void *shared);
/* Runs a CD-ROM packet operation of the disk into the packet result (sense
 * key, code, qualifier, callerByte, transfer length); no medium: not ready. */
void DiskRunPacket(DiskShared *sh, DiskPacketFn packet, void *command, void *data,
                   uint8_t callerByte);

/* Transfers through the access check, bounded by the disk's end. */
DiskStatus DiskReadSectors(DiskShared *sh, uint32_t first, uint32_t count, void *buf);
DiskStatus DiskWriteSectors(DiskShared *sh, uint32_t first, uint32_t count, const void *buf);

#endif // DEVICES_DISK_DISKLAYER_H
