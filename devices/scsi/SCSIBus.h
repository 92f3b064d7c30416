/*
 * SCSIBus.h --
 *
 *    The SCSI bus between a host adapter and its targets: sixteen target
 *    slots, the command record the adapter hands down, and the generic
 *    SCSI-2 target that every target is built on.
 *
 *    A target is one object whose first member is its active method table.
 *    A subclass adds a layer: the slots it overrides go into the root's
 *    table and the replaced ones are kept in the layer, where the override
 *    finds its super method.  Methods are always called on the root.
 *
 *    Every command ends through the adapter's callbacks: CommandDone or
 *    CommandDoneWithError with a host status and a target status, or
 *    CommandAborted.  A target that ends a command by itself (bad field,
 *    check condition) does so before its Execute returns FALSE.
 */
#ifndef DEVICES_SCSI_SCSIBUS_H
#define DEVICES_SCSI_SCSIBUS_H

#include <cstddef>
#include <cstdint>

#include "core/VM.h"

struct CheckpointState;
struct SCSIBus;
struct SCSICommand;
struct SCSIDevice;

enum {
   SCSI_MAX_TARGETS = 16,
   SCSI_MAX_ADAPTERS = 2,
   SCSI_SENSE_SIZE = 18,
   SCSI_SG_ENTRY_SIZE = 8, // {u32 length, u32 guest-physical address}
};

/* Peripheral device types. */
enum { SCSI_TYPE_DISK = 0, SCSI_TYPE_CDROM = 5, SCSI_TYPE_NONE = 31 };

/* Transfer types of a command. */
enum {
   SCSI_XFER_BY_OPCODE = 0,
   SCSI_XFER_IN = 1, // target to guest
   SCSI_XFER_OUT = 2,
   SCSI_XFER_NONE = 3,
};

/* Target statuses. */
enum { SCSI_STATUS_GOOD = 0, SCSI_STATUS_CHECK = 2, SCSI_STATUS_BUSY = 8 };

/* Host adapter statuses the bus and targets report. */
enum {
   SCSI_HOST_OK = 0x00,
   SCSI_HOST_SELECTION_TIMEOUT = 0x11, // no device answered
   SCSI_HOST_BAD_OPCODE = 0x16,
   SCSI_HOST_BAD_CDB = 0x1A,
   SCSI_HOST_FLUSHED = 0x25, // by a bus device reset
};

/* Sense keys. */
enum {
   SCSI_KEY_NONE = 0,
   SCSI_KEY_NOT_READY = 2,
   SCSI_KEY_MEDIUM_ERROR = 3,
   SCSI_KEY_ILLEGAL_REQUEST = 5,
   SCSI_KEY_UNIT_ATTENTION = 6,
   SCSI_KEY_ABORTED = 0x0B,
};

/* Opcodes that the bus and the generic target name. */
enum {
   SCSI_TEST_UNIT_READY = 0x00,
   SCSI_REQUEST_SENSE = 0x03,
   SCSI_FORMAT_UNIT = 0x04,
   SCSI_READ6 = 0x08,
   SCSI_WRITE6 = 0x0A,
   SCSI_INQUIRY = 0x12,
   SCSI_MODE_SELECT6 = 0x15,
   SCSI_RESERVE6 = 0x16,
   SCSI_RELEASE6 = 0x17,
   SCSI_MODE_SENSE6 = 0x1A,
   SCSI_START_STOP = 0x1B,
   SCSI_SEND_DIAGNOSTIC = 0x1D,
   SCSI_PREVENT_ALLOW = 0x1E,
   SCSI_READ_CAPACITY = 0x25,
   SCSI_READ10 = 0x28,
   SCSI_WRITE10 = 0x2A,
   SCSI_SEEK10 = 0x2B,
   SCSI_VERIFY = 0x2F,
   SCSI_SYNC_CACHE = 0x35,
   SCSI_CHANGE_DEFINITION = 0x40,
   SCSI_STOP_PLAY = 0x4E,
   SCSI_MODE_SELECT10 = 0x55,
   SCSI_MODE_SENSE10 = 0x5A,
};

/* The adapter's callbacks; the adapter record begins with them. */
struct SCSIAdapterOps {
   void (*commandDone)(SCSIAdapterOps *a, SCSICommand *cmd, uint8_t host, uint8_t target);
   void (*commandDoneWithError)(SCSIAdapterOps *a, SCSICommand *cmd, uint8_t host, uint8_t target);
   void (*commandAborted)(SCSIAdapterOps *a, SCSICommand *cmd);
   uint8_t (*initiatorId)(SCSIAdapterOps *a);
   /* Saves cmd, or (cmd null) restores one and hands back the record. */
   SCSICommand *(*checkpointCommand)(SCSIAdapterOps *a, SCSICommand *cmd, CheckpointState *cs,
                                     const char *name, int32_t id, int32_t i);
};

/* A target's routine that ends a queued command with sense (key 0: good). */
typedef void (*SCSICompletionFn)(SCSIDevice *dev, SCSICommand *cmd, uint8_t key, uint8_t asc,
                                 uint8_t ascq);
/* A queued command's start routine (args hold its parameters). */
typedef void (*SCSIStartFn)(SCSIDevice *dev, SCSICommand *cmd);

/* Owned by the adapter, which extends it with fields of its own. */
struct SCSICommand {
   SCSICommand *next;
   SCSICommand *prev;
   SCSIDevice *owner;
   const uint8_t *cdb;
   uint32_t cdbLen;
   uint32_t args[4];
   SCSIStartFn start; // how a waiting command is started
   SCSICompletionFn completion;
   uint32_t ccbAddr; // the tag by which commands are aborted
   uint8_t *data;    // data area of a non-media command
   uint32_t dataLen; // bytes still available there
   uint8_t xferType;
   uint8_t segListIsPhysical;
   /* First entry and the byte after the last: guest-physical addresses
    * when segListIsPhysical, else host addresses. */
   uintptr_t segList;
   uintptr_t segListEnd;
};

/* The 18 method slots; every one takes the root object first. */
#define SCSI_DEVICE_METHODS(X)                                                                     \
   X(bool, isOpcodeSupported, (SCSIDevice * d, uint32_t lun, uint8_t op, uint32_t cdbLen))         \
   X(bool, abortCommand, (SCSIDevice * d, uint32_t ccbAddr))                                       \
   X(void, abortAll, (SCSIDevice * d, uint32_t id))                                                \
   X(bool, execute, (SCSIDevice * d, uint32_t lun, SCSICommand * cmd))                             \
   X(bool, checkpoint, (SCSIDevice * d, CheckpointState * cs))                                     \
   X(bool, checkpointCommand,                                                                      \
     (SCSIDevice * d, SCSICommand * cmd, CheckpointState * cs, const char *name, int32_t i))       \
   X(void, destroy, (SCSIDevice * d))                                                              \
   X(void, requestSense, (SCSIDevice * d, uint8_t * buf, uint32_t * len))                          \
   X(void, completeCommand,                                                                        \
     (SCSIDevice * d, SCSICommand * cmd, uint8_t key, uint8_t asc, uint8_t ascq))                  \
   X(uint32_t, modePageLength, (SCSIDevice * d, uint32_t lun, uint32_t page))                      \
   X(void, modePage,                                                                               \
     (SCSIDevice * d, uint32_t lun, SCSICommand * cmd, uint32_t page, uint8_t * dst))              \
   X(bool, isMediaAccess, (SCSIDevice * d, uint8_t op))                                            \
   X(uint8_t, transferDirection, (SCSIDevice * d, uint8_t op))                                     \
   X(const char *, opcodeName, (SCSIDevice * d, uint8_t op))                                       \
   X(bool, isBootable, (SCSIDevice * d))                                                           \
   X(uint8_t, pnpDeviceType, (SCSIDevice * d))                                                     \
   X(const char *, productName, (SCSIDevice * d))                                                  \
   X(void, getGeometry, (SCSIDevice * d, uint32_t * cyl, uint32_t * heads, uint32_t * sectors))

struct SCSIDeviceMethods {
#define SCSI_METHOD_SLOT(ret, name, params) ret(*name) params;
   SCSI_DEVICE_METHODS(SCSI_METHOD_SLOT)
#undef SCSI_METHOD_SLOT
};

/* One subclass's layer: the methods it replaced and the object it was
 * added to. */
struct SCSILayer {
   SCSIDeviceMethods super;
   SCSIDevice *link;
};

/* A circular list of commands; head null when empty. */
struct SCSIQueue {
   SCSICommand *head;
};

struct SCSIDevice {
   SCSIDeviceMethods ops; // the active table, seen by every caller
   SCSIDevice *root;
   uint8_t type;
   uint8_t reserved;
   uint16_t lunMask;
   SCSIBus *bus;
   SCSIQueue active; // started
   SCSIQueue ready;  // waiting
   uint8_t sense[SCSI_SENSE_SIZE];
   uint64_t modePages; // bit n: page n supported
   uint8_t page2[14];
   uint8_t page10[10];
   SCSILayer generic;
};

struct SCSIBus {
   SCSIAdapterOps *adapter;
   VM *vm;
   uint32_t index;
   SCSIDevice *nullDevice;
   SCSIDevice *targets[SCSI_MAX_TARGETS];
};

/* The bus. */
SCSIBus *SCSIBus_Create(VM *vm, SCSIAdapterOps *adapter, uint32_t index);
void SCSIBus_Destroy(SCSIBus *bus);
/* The bus of adapter n, or null. */
SCSIBus *SCSIBus_Get(uint32_t index);
void SCSIBus_SetTarget(SCSIBus *bus, uint32_t id, SCSIDevice *dev);
/* Null for an empty slot. */
SCSIDevice *SCSIBus_GetTarget(SCSIBus *bus, uint32_t id);
void SCSIBus_RemoveTarget(SCSIBus *bus, uint32_t id);
uint32_t SCSIBus_GetIndex(const SCSIBus *bus);
void SCSIBus_Execute(SCSIBus *bus, SCSICommand *cmd, uint32_t id, uint32_t lun);
bool SCSIBus_AbortCommand(SCSIBus *bus, uint32_t ccbAddr);
void SCSIBus_ResetTarget(SCSIBus *bus, uint32_t id);
void SCSIBus_RequestSense(SCSIBus *bus, uint32_t id, uint8_t *buf, uint32_t *len);
bool SCSIBus_Checkpoint(SCSIBus *bus, CheckpointState *cs);
bool SCSIBus_IsMediaAccess(SCSIBus *bus, uint32_t id, uint8_t op);
uint8_t SCSIBus_TransferDirection(SCSIBus *bus, uint32_t id, uint8_t op);
const char *SCSIBus_OpcodeName(SCSIBus *bus, uint32_t id, uint8_t op);
void SCSIBus_GetGeometry(SCSIBus *bus, uint32_t id, uint32_t *cyl, uint32_t *heads,
                         uint32_t *sectors);
void SCSIBus_ResetBus(SCSIBus *bus);

/* The generic target.  A subclass passes the size of its own object. */
SCSIDevice *SCSIDevice_Create(SCSIBus *bus, uint8_t type, size_t objectSize);
void SCSIDevice_AddLayer(SCSILayer *layer, SCSIDevice *object, const SCSIDeviceMethods *table);
uint32_t SCSIDevice_TargetId(const SCSIDevice *dev);
/* End the command with CHECK CONDITION and this sense. */
void SCSIDevice_SetSense(SCSIDevice *dev, SCSICommand *cmd, uint8_t key, uint8_t asc, uint8_t ascq);
/* ILLEGAL REQUEST, invalid field in the CDB (or the parameter list). */
void SCSIDevice_SetSenseInvalidField(SCSIDevice *dev, SCSICommand *cmd, bool inCDB, uint16_t field);
/* The generic MODE SENSE (6 or 10) into the command's data area. */
bool SCSIDevice_ModeSense(SCSIDevice *dev, uint32_t lun, SCSICommand *cmd);

/* Queues. */
void SCSIQueue_Append(SCSIQueue *q, SCSICommand *cmd);
void SCSIQueue_Remove(SCSIQueue *q, SCSICommand *cmd);
bool SCSIQueue_Contains(const SCSIQueue *q, const SCSICommand *cmd);
uint32_t SCSIQueue_Count(const SCSIQueue *q);
/* Unlinks cmd from whichever queue of its owner holds it. */
void SCSIDevice_Unlink(SCSIDevice *dev, SCSICommand *cmd);
/* Queues a started command: active when the active queue is empty (and
 * starts it), else ready. */
void SCSIDevice_Queue(SCSIDevice *dev, SCSICommand *cmd, SCSIStartFn start);
/* Starts the first waiting command when none is active. */
void SCSIDevice_StartNext(SCSIDevice *dev);

/* Little-endian words of guest structures (lists, mailboxes, CCBs). */
inline uint32_t
SCSI_Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void
SCSI_PutLe32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
   p[2] = (uint8_t)(v >> 16);
   p[3] = (uint8_t)(v >> 24);
}

/* Big-endian helpers of CDBs and answers. */
inline uint32_t
SCSI_Be16(const uint8_t *p)
{
   return (uint32_t)p[0] << 8 | p[1];
}
inline uint32_t
SCSI_Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void
SCSI_PutBe16(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}
inline void
SCSI_PutBe32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

#endif // DEVICES_SCSI_SCSIBUS_H
