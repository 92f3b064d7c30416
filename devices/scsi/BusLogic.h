/*
 * BusLogic.h --
 *
 *    The SCSI host adapter "SCSI0" and "SCSI1": a PCI multi-master SCSI
 *    adapter with four ports (status/control, command/data, interrupt,
 *    geometry), an adapter command interpreter and mailboxes in guest
 *    memory through which the guest's driver hands over 40-byte command
 *    control blocks (CCBs).  The adapter has SCSI id 7 and serves
 *    targets 0-15 on its SCSIBus.
 *
 *    Everything the guest programs is checked against guest memory: a
 *    mailbox area, CCB, data area, scatter-gather list or sense area that
 *    does not lie wholly inside it ends the command with an error status
 *    and touches nothing.
 */
#ifndef DEVICES_SCSI_BUSLOGIC_H
#define DEVICES_SCSI_BUSLOGIC_H

#include <cstddef>
#include <cstdint>

#include "core/Device.h"
#include "devices/scsi/SCSIBus.h"

struct BusLogicPCI;

enum {
   BUSLOGIC_PORTS = 4,
   BUSLOGIC_POOL = 32,
   BUSLOGIC_CCB_SIZE = 40,
   BUSLOGIC_MBOX_SIZE = 8,
   BUSLOGIC_IO_BUF = 512,
   BUSLOGIC_HAL_RAM = 128,
   BUSLOGIC_SCSI_ID = 7,
   BUSLOGIC_MAX_CDB = 12,
   /* Completions waiting for a free incoming mailbox. */
   BUSLOGIC_LATE_POSTS = 64,
};

/* Port offsets from the base. */
enum { BL_PORT_CSR = 0, BL_PORT_DATA = 1, BL_PORT_INTR = 2, BL_PORT_GEOMETRY = 3 };

/* Status register. */
enum {
   BL_STAT_DIAG_ACTIVE = 0x80,
   BL_STAT_DIAG_FAILED = 0x40,
   BL_STAT_INIT_REQUIRED = 0x20,
   BL_STAT_READY = 0x10,
   BL_STAT_PARAM_BUSY = 0x08,
   BL_STAT_DATAIN_READY = 0x04,
   BL_STAT_INVALID = 0x01,
   BL_STAT_IDLE = BL_STAT_INIT_REQUIRED | BL_STAT_READY,
};

/* Control register. */
enum {
   BL_CTRL_HARD_RESET = 0x80,
   BL_CTRL_SOFT_RESET = 0x40,
   BL_CTRL_INTR_RESET = 0x20,
   BL_CTRL_BUS_RESET = 0x10,
};

/* Interrupt register. */
enum {
   BL_INTR_VALID = 0x80,
   BL_INTR_BUS_RESET = 0x08,
   BL_INTR_CMD_COMPLETE = 0x04,
   BL_INTR_OMBR = 0x02, // outgoing mailbox available
   BL_INTR_IMBL = 0x01, // incoming mailbox loaded
};

/* Mailbox action and completion codes. */
enum {
   BL_MBO_FREE = 0,
   BL_MBO_START = 1,
   BL_MBO_ABORT = 2,
   BL_MBI_FREE = 0,
   BL_MBI_DONE = 1,
   BL_MBI_ABORTED = 2,
   BL_MBI_NOT_FOUND = 3,
   BL_MBI_ERROR = 4,
};

/* CCB opcodes. */
enum {
   BL_CCB_INITIATOR = 0x00,
   BL_CCB_SG = 0x02,
   BL_CCB_RESIDUAL = 0x03,
   BL_CCB_SG_RESIDUAL = 0x04,
   BL_CCB_BUS_DEVICE_RESET = 0x81,
};

/* Host adapter statuses. */
enum {
   BL_HOST_OK = 0x00,
   BL_HOST_BAD_ACTION = 0x15,
   BL_HOST_BAD_OPCODE = 0x16,
   BL_HOST_BAD_CCB = 0x1A,
   BL_HOST_SENSE_RESERVED = 0x1B,
   BL_HOST_ABORTED = 0x26,
};

/* The CCB as the guest lays it out (little-endian). */
struct BusLogicCCB {
   uint8_t opcode;
   uint8_t dataCtrl;
   uint8_t cdbLen;
   uint8_t senseAreaLen;
   uint32_t dataLen;
   uint32_t dataPtr;
   uint16_t reserved12;
   uint8_t btstat;
   uint8_t sdstat;
   uint8_t targetID;
   uint8_t lunTag;
   uint8_t cdb[BUSLOGIC_MAX_CDB];
   uint8_t reserved30[6];
   uint32_t sensePtr;
};
static_assert(sizeof(BusLogicCCB) == BUSLOGIC_CCB_SIZE, "CCB size");
static_assert(offsetof(BusLogicCCB, dataLen) == 4, "CCB data length");
static_assert(offsetof(BusLogicCCB, btstat) == 14, "CCB host status");
static_assert(offsetof(BusLogicCCB, targetID) == 16, "CCB target");
static_assert(offsetof(BusLogicCCB, cdb) == 18, "CCB CDB");
static_assert(offsetof(BusLogicCCB, sensePtr) == 36, "CCB sense pointer");

struct BusLogicCommand {
   SCSICommand cmd;
   BusLogicCCB ccb;
   uint32_t targetDirection;
   uint8_t mediaAccess;
   uint8_t inUse;
   uint8_t orphan;  // its adapter state was reset while a target held it
   uint8_t scratch; // data goes to a buffer that is dropped
   uint8_t *bounce; // adapter buffer of a non-media command, or null
   uint32_t bounceLen;
   uint8_t hostEntry[SCSI_SG_ENTRY_SIZE]; // one-entry list in host memory
   BusLogicCommand *nextFree;
};

struct BusLogicLatePost {
   uint32_t ccbAddr;
   uint8_t host;
   uint8_t target;
   uint8_t code;
};

struct BusLogicAdapter {
   Device hdr;
   SCSIAdapterOps ops;
   SCSIBus *bus;
   BusLogicPCI *pci;
   VM *vm;
   uint32_t index;
   char name[8];
   uint16_t iobase;
   uint16_t cmdstate;
   uint8_t inoutBuf[BUSLOGIC_IO_BUF];
   uint32_t nextDataByte;
   uint32_t dataRemaining;
   uint8_t mboxMode;
   uint8_t lunMask;
   uint8_t enableHAC;
   uint8_t enableOMBR;
   uint8_t singleThreaded;
   uint8_t waitingForCCBs;
   uint16_t mboxCount;
   uint16_t mboxORotor;
   uint16_t mboxIRotor;
   uint32_t mboxesScanned;
   uint32_t mboxPtr;
   BusLogicCommand *pool[BUSLOGIC_POOL];
   BusLogicCommand *freeList;
   BusLogicCommand *spare; // the direct command's record
   uint8_t HALRAM[BUSLOGIC_HAL_RAM];
   uint32_t devices;
   char firmwareRev[6];
   uint8_t statusReg;
   uint8_t interruptReg;
   uint8_t pendingInterrupts;
   uint8_t unimplemented[32];
   uint8_t lineRaised;
   BusLogicLatePost late[BUSLOGIC_LATE_POSTS];
   uint32_t lateCount;
};

/* Power-on table entry: adapters 0 and 1 with their targets. */
bool BusLogic_PowerOn(VM *vm);

/* The adapter of index n, or null (tests). */
BusLogicAdapter *BusLogic_Get(uint32_t n);

/* Creates adapter n without its PCI function and targets (tests); the
 * adapter is added to the machine's devices. */
BusLogicAdapter *BusLogic_Create(VM *vm, uint32_t n);

/* The four ports at base on or off (the PCI function's I/O space). */
void BusLogic_SetPorts(BusLogicAdapter *a, uint16_t base, bool on);

/* Port handlers (base subtracted by the caller's registration). */
uint8_t BusLogic_Read(BusLogicAdapter *a, uint32_t offset);
void BusLogic_Write(BusLogicAdapter *a, uint32_t offset, uint8_t value);

/* Internal to the adapter's units. */
void BusLogicRaise(BusLogicAdapter *a, uint8_t bits);
void BusLogicScanMailboxes(BusLogicAdapter *a);
void BusLogicReleasePool(BusLogicAdapter *a);
bool BusLogicMakePool(BusLogicAdapter *a);
void BusLogicDirectCommand(BusLogicAdapter *a);
void BusLogicCommandComplete(BusLogicAdapter *a);
void BusLogicStartReply(BusLogicAdapter *a, uint32_t n);
void BusLogicInvalid(BusLogicAdapter *a);
void BusLogicRetryLatePosts(BusLogicAdapter *a);
void BusLogicInstallOps(BusLogicAdapter *a);
bool BusLogicCheckpoint(CheckpointState *cs, Device *dev);
uint8_t BusLogicIntrLine(const BusLogicAdapter *a);

#endif // DEVICES_SCSI_BUSLOGIC_H
