/*
 * BusLogicMailbox.cpp --
 *
 *    The adapter's mailbox side: the scan of the outgoing mailboxes, the
 *    translation of a CCB into a SCSI command with its data staged, the
 *    completion that copies status, residual and sense back and loads an
 *    incoming mailbox, the command pool and the direct command 0x83.
 *
 *    Sums of guest addresses and lengths are taken in 64 bits, so that a
 *    guest cannot wrap a range around the top of the 32-bit space.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/PhysMem.h"
#include "devices/scsi/BusLogic.h"
#include "lib/msg/Log.h"

namespace {

const char kTag[] = "F(697)";

// The guest's dataCtrl byte holds the transfer direction in bits 3 and 4: 0x08 gives (0x08 >> 3) &
// 3 = 1. SENSE_NONE is a value of senseAreaLen that turns the sense copy off, not a length of one
// byte.
enum {
   DATACTRL_SHIFT = 3,
   DATACTRL_MASK = 3,
   SENSE_DEFAULT_LEN = 14,
   SENSE_NONE = 1,
   SENSE_LOW_BOGUS = 0x100,
   SENSE_MAX = 255,
   /* A non-media command never needs more than this in an adapter buffer. */
   BOUNCE_MAX = 1u << 20,
   SCRATCH_MAX = 65536,
};

// Steps back from the embedded ops member to the adapter around it, so it holds only for an ops
// table that lives inside a BusLogicAdapter.
BusLogicAdapter *
BLOf(SCSIAdapterOps *ops)
{
   return (BusLogicAdapter *)((uint8_t *)ops - offsetof(BusLogicAdapter, ops));
}

// Valid only while cmd stays the first member of BusLogicCommand, since the pointer is cast
// without any offset.
BusLogicCommand *
RecOf(SCSICommand *cmd)
{
   return (BusLogicCommand *)cmd;
}

bool
InRam(BusLogicAdapter *a, uint64_t addr, uint64_t len)
{
   return PhysMem_CheckRange(a->vm, addr, len);
}

// Field by field from the little-endian bytes, so the result does not depend on the host's byte
// order. CCBEncode is the exact mirror, and the offsets in both must change together.
void
CCBDecode(const uint8_t *p, BusLogicCCB *c)
{
   c->opcode = p[0];
   c->dataCtrl = p[1];
   c->cdbLen = p[2];
   c->senseAreaLen = p[3];
   c->dataLen = SCSI_Le32(p + 4);
   c->dataPtr = SCSI_Le32(p + 8);
   c->reserved12 = (uint16_t)(p[12] | p[13] << 8);
   c->btstat = p[14];
   c->sdstat = p[15];
   c->targetID = p[16];
   c->lunTag = p[17];
   memcpy(c->cdb, p + 18, sizeof c->cdb);
   memcpy(c->reserved30, p + 30, sizeof c->reserved30);
   c->sensePtr = SCSI_Le32(p + 36);
}

void
CCBEncode(const BusLogicCCB *c, uint8_t *p)
{
   p[0] = c->opcode;
   p[1] = c->dataCtrl;
   p[2] = c->cdbLen;
   p[3] = c->senseAreaLen;
   SCSI_PutLe32(p + 4, c->dataLen);
   SCSI_PutLe32(p + 8, c->dataPtr);
   p[12] = (uint8_t)c->reserved12;
   // The reserved fields are carried through decode and encode, so writing the whole CCB back
   // returns them as they were read.
   p[13] = (uint8_t)(c->reserved12 >> 8);
   p[14] = c->btstat;
   p[15] = c->sdstat;
   p[16] = c->targetID;
   p[17] = c->lunTag;
   memcpy(p + 18, c->cdb, sizeof c->cdb);
   memcpy(p + 30, c->reserved30, sizeof c->reserved30);
   SCSI_PutLe32(p + 36, c->sensePtr);
}

// Outgoing and incoming mailboxes form one array: slots 0 to mboxCount - 1 go out, and slots
// mboxCount to 2 * mboxCount - 1 come in. PostInbox uses this for incoming slots as well.
uint32_t
OutboxAddr(const BusLogicAdapter *a, uint32_t i)
{
   return a->mboxPtr + i * BUSLOGIC_MBOX_SIZE;
}

/* Loads an incoming mailbox; false when every one is still in use. The
 * search makes one lap of the ring at most. */
bool
PostInbox(BusLogicAdapter *a, uint32_t ccbAddr, uint8_t host, uint8_t target, uint8_t code)
{
   uint32_t c = a->mboxCount;
   if (c == 0) {
      return true; // the adapter was reset: nobody waits for it
   }
   for (uint32_t n = 0; n < c; n++) {
      uint32_t slot = a->mboxIRotor;
      // The rotor stays in the upper half of the array. With 4 mailboxes it runs 4, 5, 6, 7 and
      // then back to 4, because 7 + 1 reaches 2 * 4. It moves on even when the slot turns out to
      // be in use.
      a->mboxIRotor = (uint16_t)(slot + 1 >= 2 * c ? c : slot + 1);
      uint32_t at = OutboxAddr(a, slot);
      uint8_t *p = a->vm->guestMemBase + at;
      if (!InRam(a, at, BUSLOGIC_MBOX_SIZE) || p[7] != BL_MBI_FREE) {
         continue;
      }
      uint8_t box[BUSLOGIC_MBOX_SIZE] = {};
      SCSI_PutLe32(box, ccbAddr);
      box[4] = host;
      box[5] = target;
      PhysMem_Write(a->vm, at, 7, box);
      box[7] = code; // the code last: it hands the slot to the guest
      PhysMem_Write(a->vm, at + 7, 1, box + 7);
      BusLogicRaise(a, BL_INTR_IMBL);
      return true;
   }
   return false;
}

// A completion goes straight to a mailbox only when none is waiting in late[]; otherwise it would
// overtake older ones. It is queued behind them and BusLogicRetryLatePosts delivers it on a later
// scan.
void
Post(BusLogicAdapter *a, uint32_t ccbAddr, uint8_t host, uint8_t target, uint8_t code)
{
   if (a->lateCount == 0 && PostInbox(a, ccbAddr, host, target, code)) {
      return;
   }
   if (a->lateCount >= BUSLOGIC_LATE_POSTS) {
      Warning("BUSLOGIC: no free incoming mailbox; completion of CCB 0x%x lost\n", ccbAddr);
      return;
   }
   /* The guest has not emptied a slot yet: kept, in order, until it does. */
   a->late[a->lateCount++] = BusLogicLatePost{ccbAddr, host, target, code};
}

// Takes the head of the free list and clears the whole record, which also wipes the old nextFree,
// bounce and orphan values. Null means that all pool records are out, which the caller must
// handle.
BusLogicCommand *
TakeRecord(BusLogicAdapter *a)
{
   BusLogicCommand *r = a->freeList;
   if (r != nullptr) {
      a->freeList = r->nextFree;
      memset(r, 0, sizeof *r);
      r->inUse = 1;
   }
   return r;
}

void
FreeStaging(BusLogicCommand *r)
{
   free(r->bounce);
   r->bounce = nullptr;
   r->bounceLen = 0;
   r->scratch = 0;
}

// A record ends in one of three ways: the spare stays with the adapter and is only marked unused,
// an orphan is freed because its pool slot is already null, and a pool record returns to the free
// list. The caller must not use r afterwards without taking it again.
void
ReleaseRecord(BusLogicAdapter *a, BusLogicCommand *r)
{
   FreeStaging(r);
   r->inUse = 0;
   if (r == a->spare) {
      return;
   }
   if (r->orphan) {
      free(r);
      return;
   }
   r->nextFree = a->freeList;
   a->freeList = r;
}

// Resumes a scan that stopped for want of a record. The flag is cleared before the scan, so a
// command that completes inside that scan does not start another one unless the pool ran dry
// again.
void
AfterFree(BusLogicAdapter *a)
{
   if (a->waitingForCCBs) {
      a->waitingForCCBs = 0;
      BusLogicScanMailboxes(a);
   }
}

/* ---- staging ----------------------------------------------------------- */

/* Data of a non-media command whose list has several entries: one adapter
 * buffer, filled from the entries for data out. */
bool
StageBounce(BusLogicAdapter *a, BusLogicCommand *r, uint32_t list, uint32_t entries)
{
   uint64_t total = 0;
   for (uint32_t i = 0; i < entries; i++) {
      // An entry is 8 bytes, length first and address second. The total is kept in 64 bits because
      // many 32-bit lengths could wrap a 32-bit sum and slip under BOUNCE_MAX.
      const uint8_t *e = a->vm->guestMemBase + list + 8 * i;
      uint32_t len = SCSI_Le32(e), addr = SCSI_Le32(e + 4);
      if (!InRam(a, addr, len)) {
         return false;
      }
      total += len;
   }
   if (total > BOUNCE_MAX) {
      Log("BUSLOGIC: scatter-gather data of %llu bytes refused\n", (unsigned long long)total);
      return false;
   }
   // Zeroed, so that bytes the target leaves unwritten do not carry old host memory to the guest.
   // At least one byte is asked for, so that an empty list does not look like a failed allocation.
   r->bounce = (uint8_t *)calloc(1, total > 0 ? (size_t)total : 1);
   if (r->bounce == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   r->bounceLen = (uint32_t)total;
   // Only data out needs the guest's bytes now. For data in, FinishData spreads the buffer over
   // the entries once the command has ended.
   if (r->cmd.xferType == SCSI_XFER_OUT) {
      uint32_t at = 0;
      for (uint32_t i = 0; i < entries; i++) {
         const uint8_t *e = a->vm->guestMemBase + list + 8 * i;
         uint32_t len = SCSI_Le32(e);
         memcpy(r->bounce + at, a->vm->guestMemBase + SCSI_Le32(e + 4), len);
         at += len;
      }
   }
   r->cmd.data = r->bounce;
   r->cmd.dataLen = r->bounceLen;
   return true;
}

/* Fills the command's data fields from its CCB; false for a CCB whose
 * data or list does not lie inside guest memory. */
bool
StageData(BusLogicAdapter *a, BusLogicCommand *r, bool listInHost)
{
   BusLogicCCB *c = &r->ccb;
   SCSICommand *cmd = &r->cmd;
   uint8_t op = c->cdb[0];
   r->mediaAccess = SCSIBus_IsMediaAccess(a->bus, c->targetID, op) ? 1 : 0;
   r->targetDirection = SCSIBus_TransferDirection(a->bus, c->targetID, op);
   uint32_t ctl = (c->dataCtrl >> DATACTRL_SHIFT) & DATACTRL_MASK;
   // A non-zero direction in the CCB wins; zero leaves the choice to what the target reports for
   // this opcode.
   cmd->xferType = (uint8_t)(ctl != 0 ? ctl : r->targetDirection);
   bool sg = c->opcode == BL_CCB_SG || c->opcode == BL_CCB_SG_RESIDUAL;
   if (!sg) {
      if (!InRam(a, c->dataPtr, c->dataLen)) {
         return false;
      }
      // The direct command has no CCB in guest memory to point into, so its single list entry is
      // built inside the record, and segListIsPhysical is 0 to mark segList as a host address.
      if (listInHost) {
         SCSI_PutLe32(r->hostEntry, c->dataLen);
         SCSI_PutLe32(r->hostEntry + 4, c->dataPtr);
         cmd->segListIsPhysical = 0;
         cmd->segList = (uintptr_t)r->hostEntry;
         cmd->segListEnd = cmd->segList + SCSI_SG_ENTRY_SIZE;
      } else {
         /* The CCB's own length and pointer are one list entry. */
         cmd->segListIsPhysical = 1;
         // CCB bytes 4 to 7 are the length and 8 to 11 the pointer, the same layout as a
         // scatter-gather entry. A CCB at 0x1000 therefore gives a list from 0x1004 up to 0x100C.
         cmd->segList = cmd->ccbAddr + 4;
         cmd->segListEnd = cmd->ccbAddr + 12;
      }
      cmd->data = a->vm->guestMemBase + c->dataPtr;
      cmd->dataLen = c->dataLen;
   } else {
      // With a scatter-gather opcode, dataLen and dataPtr describe the list and not the data: a
      // dataLen of 24 means three entries. A length that is no multiple of the entry size is
      // refused.
      if (c->dataLen % SCSI_SG_ENTRY_SIZE != 0 || !InRam(a, c->dataPtr, c->dataLen)) {
         return false;
      }
      uint32_t entries = c->dataLen / SCSI_SG_ENTRY_SIZE;
      cmd->segListIsPhysical = 1;
      cmd->segList = c->dataPtr;
      cmd->segListEnd = (uintptr_t)c->dataPtr + c->dataLen;
      cmd->data = nullptr;
      cmd->dataLen = 0;
      // Media commands keep a null data pointer and carry only the list. Other commands need one
      // contiguous buffer: a single entry is used in place in guest memory, and several go through
      // StageBounce.
      if (!r->mediaAccess) {
         if (entries == 1) {
            const uint8_t *e = a->vm->guestMemBase + c->dataPtr;
            if (!InRam(a, SCSI_Le32(e + 4), SCSI_Le32(e))) {
               return false;
            }
            cmd->data = a->vm->guestMemBase + SCSI_Le32(e + 4);
            cmd->dataLen = SCSI_Le32(e);
         } else if (entries > 1 && !StageBounce(a, r, c->dataPtr, entries)) {
            return false;
         }
      }
   }
   // Since a target direction of none is excluded here, this is reached only when the CCB itself
   // asked for no transfer while the target has a direction for the opcode.
   if (cmd->xferType == SCSI_XFER_NONE && !r->mediaAccess && r->targetDirection != SCSI_XFER_NONE) {
      /* The target will produce data that nobody wants. */
      uint32_t n = std::min<uint32_t>(cmd->dataLen, SCRATCH_MAX);
      // StageBounce may already have allocated a buffer for this command; it is dropped here, or
      // it would leak when the pointer is replaced.
      free(r->bounce);
      r->bounce = (uint8_t *)calloc(1, n > 0 ? n : 1);
      if (r->bounce == nullptr) {
         NOT_IMPLEMENTED_TAG(kTag);
      }
      r->bounceLen = n;
      r->scratch = 1;
      cmd->data = r->bounce;
      cmd->dataLen = n;
   }
   return true;
}

/* ---- completion ---------------------------------------------------------- */

void
FinishData(BusLogicAdapter *a, BusLogicCommand *r)
{
   BusLogicCCB *c = &r->ccb;
   SCSICommand *cmd = &r->cmd;
   if (r->bounce != nullptr && !r->scratch && cmd->xferType == SCSI_XFER_IN) {
      // With a 4096-byte buffer and 1024 bytes left over, 3072 were produced. Over two entries of
      // 2048 bytes, the first receives 2048 and the second 1024. The min keeps the subtraction
      // from going below zero.
      uint32_t produced = r->bounceLen - std::min(cmd->dataLen, r->bounceLen);
      uint32_t entries = c->dataLen / SCSI_SG_ENTRY_SIZE, at = 0;
      for (uint32_t i = 0; i < entries && at < produced; i++) {
         uint32_t e = c->dataPtr + 8 * i;
         uint8_t ent[8];
         if (!PhysMem_Read(a->vm, e, 8, ent)) {
            break;
         }
         uint32_t n = std::min(SCSI_Le32(ent), produced - at);
         PhysMem_Write(a->vm, SCSI_Le32(ent + 4), n, r->bounce + at);
         at += n;
      }
   }
   if (c->opcode == BL_CCB_RESIDUAL || c->opcode == BL_CCB_SG_RESIDUAL) {
      // This overwrites the list length that the copy loop above depends on, so it has to follow
      // the loop. Data put in a scratch buffer was never wanted by the guest, hence a residual of
      // 0.
      c->dataLen = r->scratch ? 0 : cmd->dataLen;
   }
   FreeStaging(r);
}

// Length 0 stands for the default of 14 bytes, and 2 to 7 are reserved and change the host status
// through the host pointer. A sense area outside guest memory is skipped with the host status
// unchanged.
void
CopySense(BusLogicAdapter *a, BusLogicCommand *r, uint8_t *host)
{
   BusLogicCCB *c = &r->ccb;
   const char *name = SCSIBus_OpcodeName(a->bus, c->targetID, c->cdb[0]);
   if (c->senseAreaLen >= 2 && c->senseAreaLen <= 7) {
      Log("BUSLOGIC: Reserved SENSE area length %d for %s (0x%x); aborting sense data copy "
          "back\n",
          c->senseAreaLen, name, c->cdb[0]);
      *host = BL_HOST_SENSE_RESERVED;
      return;
   }
   uint32_t len = c->senseAreaLen == 0 ? (uint32_t)SENSE_DEFAULT_LEN : c->senseAreaLen;
   // A low pointer is only logged; the copy still goes ahead if the range lies in guest memory.
   if (c->sensePtr < SENSE_LOW_BOGUS) {
      Log("BUSLOGIC: Bogus SENSE pointer 0x%x for %s (0x%x)\n", c->sensePtr, name, c->cdb[0]);
   }
   if (!InRam(a, c->sensePtr, len)) {
      return;
   }
   uint8_t sense[SENSE_MAX];
   SCSIBus_RequestSense(a->bus, c->targetID, sense, &len);
   PhysMem_Write(a->vm, c->sensePtr, std::min<uint32_t>(len, SENSE_MAX), sense);
}

// The common end of a command. An orphan is just freed, the direct command answers with four bytes
// through the data port, and a mailbox command gets its CCB written back and an incoming mailbox
// loaded.
void
Complete(BusLogicAdapter *a, BusLogicCommand *r, uint8_t code, uint8_t host, uint8_t target)
{
   if (r->orphan) {
      ReleaseRecord(a, r); // its mailboxes are gone with the reset
      return;
   }
   if (r == a->spare && a->singleThreaded) {
      FinishData(a, r);
      a->singleThreaded = 0;
      r->inUse = 0;
      a->inoutBuf[0] = 0;
      a->inoutBuf[1] = 0;
      a->inoutBuf[2] = host;
      a->inoutBuf[3] = target;
      BusLogicStartReply(a, 4);
      return;
   }
   BusLogicCCB *c = &r->ccb;
   c->btstat = host;
   c->sdstat = target;
   FinishData(a, r);
   if (target == SCSI_STATUS_CHECK && c->senseAreaLen != SENSE_NONE) {
      // CopySense may change btstat, so the CCB is encoded, and h read, only after this call.
      CopySense(a, r, &c->btstat);
   }
   uint8_t bytes[BUSLOGIC_CCB_SIZE];
   CCBEncode(c, bytes);
   // The CCB must be complete in guest memory before Post loads the mailbox, because the mailbox
   // tells the guest that it may read the CCB.
   PhysMem_Write(a->vm, r->cmd.ccbAddr, BUSLOGIC_CCB_SIZE, bytes);
   // Saved now because r goes back to the pool below and AfterFree may hand it to a new command.
   // Releasing before AfterFree is what gives the resumed scan a record to take.
   uint32_t ccbAddr = r->cmd.ccbAddr;
   uint8_t h = c->btstat;
   ReleaseRecord(a, r);
   Post(a, ccbAddr, h, target, code);
   AfterFree(a);
}

void
OpsDone(SCSIAdapterOps *ops, SCSICommand *cmd, uint8_t host, uint8_t target)
{
   Complete(BLOf(ops), RecOf(cmd), BL_MBI_DONE, host, target);
}

void
OpsDoneWithError(SCSIAdapterOps *ops, SCSICommand *cmd, uint8_t host, uint8_t target)
{
   Complete(BLOf(ops), RecOf(cmd), BL_MBI_ERROR, host, target);
}

// Orphans and the direct command take the path through Complete. For a mailbox command only the
// host status, byte 14 of the CCB, is written to the guest; staged data is dropped without being
// copied back, and neither residual nor sense is set.
void
OpsAborted(SCSIAdapterOps *ops, SCSICommand *cmd)
{
   BusLogicAdapter *a = BLOf(ops);
   BusLogicCommand *r = RecOf(cmd);
   if (r->orphan || r == a->spare) {
      Complete(a, r, BL_MBI_ABORTED, BL_HOST_ABORTED, 0);
      return;
   }
   uint8_t st = BL_HOST_ABORTED;
   if (InRam(a, (uint64_t)cmd->ccbAddr + 14, 1)) {
      PhysMem_Write(a->vm, cmd->ccbAddr + 14, 1, &st);
   }
   uint32_t ccbAddr = cmd->ccbAddr;
   ReleaseRecord(a, r);
   Post(a, ccbAddr, 0, 0, BL_MBI_ABORTED);
   AfterFree(a);
}

uint8_t
OpsInitiatorId(SCSIAdapterOps *ops)
{
   // Taken from the adapter's RAM and not from BUSLOGIC_SCSI_ID, so the id follows whatever that
   // byte holds.
   return BLOf(ops)->HALRAM[78];
}

SCSICommand *OpsCheckpointCommand(SCSIAdapterOps *ops, SCSICommand *cmd, CheckpointState *cs,
                                  const char *name, int32_t id, int32_t i);

/* ---- the scan ------------------------------------------------------------ */

void
StartCCB(BusLogicAdapter *a, BusLogicCommand *r, uint32_t ccbAddr, uint32_t box)
{
   SCSICommand *cmd = &r->cmd;
   cmd->ccbAddr = ccbAddr;
   uint8_t bytes[BUSLOGIC_CCB_SIZE];
   // The CCB is copied before its mailbox is marked free, since the guest may refill the mailbox
   // from then on. From here on the command works from the copy in the record, and cmd->cdb points
   // there.
   PhysMem_Read(a->vm, ccbAddr, BUSLOGIC_CCB_SIZE, bytes);
   uint8_t freeCode = BL_MBO_FREE;
   PhysMem_Write(a->vm, box + 7, 1, &freeCode);
   CCBDecode(bytes, &r->ccb);
   a->mboxesScanned++;
   if (a->enableOMBR) {
      BusLogicRaise(a, BL_INTR_OMBR);
   }
   BusLogicCCB *c = &r->ccb;
   cmd->cdb = c->cdb;
   cmd->cdbLen = c->cdbLen;
   switch (c->opcode) {
   case BL_CCB_INITIATOR:
   case BL_CCB_SG:
   case BL_CCB_RESIDUAL:
   case BL_CCB_SG_RESIDUAL:
      /* Longer CDBs do not fit the CCB's 12 bytes: refused before a
       * target reads past them. */
      if (c->cdbLen > BUSLOGIC_MAX_CDB || c->targetID >= SCSI_MAX_TARGETS ||
          !StageData(a, r, false)) {
         Complete(a, r, BL_MBI_ERROR, BL_HOST_BAD_CCB, 0);
         return;
      }
      SCSIBus_Execute(a->bus, cmd, c->targetID, c->lunTag & a->lunMask);
      return;
   case BL_CCB_BUS_DEVICE_RESET:
      // The target number is masked here because this case does not pass the range check above.
      SCSIBus_ResetTarget(a->bus, c->targetID & (SCSI_MAX_TARGETS - 1));
      Complete(a, r, BL_MBI_DONE, 0, 0);
      return;
   default:
      Log("BUSLOGIC: Unknown/unsupported CCB opcode 0x%x\n", c->opcode);
      Complete(a, r, BL_MBI_ERROR, BL_HOST_BAD_OPCODE, 0);
      return;
   }
}

/* One outgoing mailbox; false stops the scan there. */
bool
ScanOne(BusLogicAdapter *a, uint32_t box)
{
   if (!InRam(a, box, BUSLOGIC_MBOX_SIZE)) {
      return false;
   }
   uint8_t *p = a->vm->guestMemBase + box;
   uint8_t action = p[7];
   uint32_t ccbAddr = SCSI_Le32(p);
   uint8_t freeCode = BL_MBO_FREE;
   if (action == BL_MBO_FREE) {
      // With mboxMode 0 a free mailbox ends the scan and the rotor waits on it, so the guest must
      // fill mailboxes in order. Any other mode steps over free mailboxes for one full lap.
      return a->mboxMode != 0;
   }
   if (action != BL_MBO_START && action != BL_MBO_ABORT) {
      a->mboxesScanned++;
      Log("BUSLOGIC: Invalid CCB action code %d found in mailbox 0x%x\n", action, box);
      PhysMem_Write(a->vm, box + 7, 1, &freeCode);
      Post(a, ccbAddr, BL_HOST_BAD_ACTION, 0, BL_MBI_ERROR);
      return true;
   }
   if (!InRam(a, ccbAddr, BUSLOGIC_CCB_SIZE)) {
      Log("BUSLOGIC: Invalid mailbox CCB address 0x%x+%d\n", ccbAddr, BUSLOGIC_CCB_SIZE);
      PhysMem_Write(a->vm, box + 7, 1, &freeCode);
      Post(a, ccbAddr, BL_HOST_BAD_CCB, 0, BL_MBI_ERROR);
      return true;
   }
   if (action == BL_MBO_ABORT) {
      PhysMem_Write(a->vm, box + 7, 1, &freeCode);
      // Nothing is posted here when the command is found; its ABORTED mailbox is loaded by
      // OpsAborted.
      if (!SCSIBus_AbortCommand(a->bus, ccbAddr)) {
         Log("BUSLOGIC: CCB 0x%x not found to abort command\n", ccbAddr);
         Post(a, ccbAddr, 0, 0, BL_MBI_NOT_FOUND);
      }
      return true;
   }
   BusLogicCommand *r = TakeRecord(a);
   if (r == nullptr) {
      // The mailbox still holds its start code and the rotor stays on it, so the scan that
      // AfterFree restarts picks up this same CCB.
      a->waitingForCCBs = 1;
      return false;
   }
   StartCCB(a, r, ccbAddr, box);
   return true;
}

} // namespace

void
BusLogicInstallOps(BusLogicAdapter *a)
{
   a->ops.commandDone = OpsDone;
   a->ops.commandDoneWithError = OpsDoneWithError;
   a->ops.commandAborted = OpsAborted;
   a->ops.initiatorId = OpsInitiatorId;
   a->ops.checkpointCommand = OpsCheckpointCommand;
}

void
BusLogicScanMailboxes(BusLogicAdapter *a)
{
   if (a->statusReg & BL_STAT_INIT_REQUIRED) {
      BusLogicInvalid(a);
      return;
   }
   // Waiting completions go first, as the guest may have emptied incoming mailboxes since the last
   // attempt.
   BusLogicRetryLatePosts(a);
   for (uint32_t n = 0; n < a->mboxCount; n++) {
      uint32_t i = a->mboxORotor;
      if (!ScanOne(a, OutboxAddr(a, i))) {
         break;
      }
      // Moves on only after a mailbox was dealt with or skipped; a false from ScanOne leaves the
      // rotor where it is for the next scan.
      a->mboxORotor = (uint16_t)(i + 1 >= a->mboxCount ? 0 : i + 1);
      if (a->mboxCount == 0) {
         break; // a completion inside reset the adapter
      }
   }
}

// Stops at the first completion that finds no slot, which keeps the order. If 5 are waiting and 2
// get through, the last 3 move to the front and lateCount becomes 3.
void
BusLogicRetryLatePosts(BusLogicAdapter *a)
{
   uint32_t done = 0;
   while (done < a->lateCount) {
      const BusLogicLatePost &p = a->late[done];
      if (!PostInbox(a, p.ccbAddr, p.host, p.target, p.code)) {
         break;
      }
      done++;
   }
   if (done > 0) {
      memmove(a->late, a->late + done, (a->lateCount - done) * sizeof a->late[0]);
      a->lateCount -= done;
   }
}

bool
BusLogicMakePool(BusLogicAdapter *a)
{
   a->freeList = nullptr;
   for (uint32_t i = 0; i < BUSLOGIC_POOL; i++) {
      BusLogicCommand *r = (BusLogicCommand *)calloc(1, sizeof *r);
      if (r == nullptr) {
         NOT_IMPLEMENTED_TAG(kTag);
      }
      // Filled from the back because each record is pushed on the head of the list: pool[31] goes
      // in first and pool[0] last, so pool[0] is the first one handed out.
      a->pool[BUSLOGIC_POOL - 1 - i] = r;
      r->nextFree = a->freeList;
      a->freeList = r;
   }
   return true;
}

// Empties the pool on a reset while commands may still be under way. A record on its target's
// active queue outlives the pool as an orphan; one that is in use but not active is unlinked
// first, so that the target keeps no pointer to freed memory. Completions still waiting for a
// mailbox are discarded.
void
BusLogicReleasePool(BusLogicAdapter *a)
{
   for (BusLogicCommand *&r : a->pool) {
      if (r == nullptr) {
         continue;
      }
      SCSIDevice *owner = r->cmd.owner;
      if (r->inUse && owner != nullptr && SCSIQueue_Contains(&owner->active, &r->cmd)) {
         /* The disk layer still moves its data: freed when it completes. */
         r->orphan = 1;
      } else {
         if (r->inUse && owner != nullptr) {
            SCSIDevice_Unlink(owner, &r->cmd);
         }
         FreeStaging(r);
         free(r);
      }
      r = nullptr;
   }
   a->freeList = nullptr;
   a->waitingForCCBs = 0;
   a->lateCount = 0;
}

// Builds a CCB from the parameter bytes after the first byte of inoutBuf: length at 0, address at
// 4, target at 8, LUN at 9, data control at 10, CDB length at 11 and the CDB from 12. There is one
// spare record, so only one such command can run at a time.
void
BusLogicDirectCommand(BusLogicAdapter *a)
{
   const uint8_t *p = a->inoutBuf + 1;
   uint32_t len = SCSI_Le32(p), addr = SCSI_Le32(p + 4);
   if (!InRam(a, addr, len)) {
      Log("BUSLOGIC: Invalid SCSI data address 0x%x+%d\n", addr, (int)len);
      BusLogicInvalid(a);
      return;
   }
   BusLogicCommand *r = a->spare;
   if (r->inUse) {
      BusLogicInvalid(a); // the last one has not ended yet
      return;
   }
   memset(r, 0, sizeof *r);
   r->inUse = 1;
   BusLogicCCB *c = &r->ccb;
   c->opcode = BL_CCB_INITIATOR;
   c->dataCtrl = p[10];
   c->cdbLen = p[11];
   // There is no sense area in the parameters, so sense copying is switched off.
   c->senseAreaLen = SENSE_NONE;
   c->dataLen = len;
   c->dataPtr = addr;
   c->targetID = p[8] & (SCSI_MAX_TARGETS - 1);
   c->lunTag = p[9];
   memcpy(c->cdb, p + 12, std::min<uint32_t>(c->cdbLen, BUSLOGIC_MAX_CDB));
   r->cmd.cdb = c->cdb;
   r->cmd.cdbLen = c->cdbLen;
   StageData(a, r, true);
   // Set before the command is executed, because Complete checks it to choose the port reply over
   // an incoming mailbox.
   a->singleThreaded = 1;
   SCSIBus_Execute(a->bus, &r->cmd, c->targetID, c->lunTag & a->lunMask);
}

/* ---- checkpoint of a command ------------------------------------------- */

namespace {

// Saves or restores the CCB fields of one command with the same calls for both directions. A
// restore first takes a fresh record from the pool, so the pool must exist by then; null reports
// that no record was free or that the saved values were unusable.
SCSICommand *
OpsCheckpointCommand(SCSIAdapterOps *ops, SCSICommand *cmd, CheckpointState *cs, const char *name,
                     int32_t id, int32_t i)
{
   BusLogicAdapter *a = BLOf(ops);
   BusLogicCommand *r = cmd != nullptr ? RecOf(cmd) : nullptr;
   if (CPT_Restoring(cs)) {
      r = TakeRecord(a);
      if (r == nullptr) {
         return nullptr;
      }
   }
   BusLogicCCB *c = &r->ccb;
   char key[64];
   // Every call overwrites the same key buffer, so a returned name is good only until the next
   // call.
   auto k = [&](const char *field) {
      snprintf(key, sizeof key, "%s.ccb.%s", name, field);
      return key;
   };
   bool ok = CPT_Item8A(cs, k("opcode"), id, i, &c->opcode);
   // The call stands before "&& ok" so that each item is still processed after an earlier one has
   // failed.
   ok = CPT_Item8A(cs, k("dataCtrl"), id, i, &c->dataCtrl) && ok;
   ok = CPT_Item8A(cs, k("cdbLen"), id, i, &c->cdbLen) && ok;
   ok = CPT_Item8A(cs, k("senseAreaLen"), id, i, &c->senseAreaLen) && ok;
   ok = CPT_Item32A(cs, k("dataLen"), id, i, &c->dataLen) && ok;
   ok = CPT_Item32A(cs, k("dataPtr"), id, i, &c->dataPtr) && ok;
   ok = CPT_Item8A(cs, k("btstat"), id, i, &c->btstat) && ok;
   ok = CPT_Item8A(cs, k("sdstat"), id, i, &c->sdstat) && ok;
   ok = CPT_Item8A(cs, k("targetID"), id, i, &c->targetID) && ok;
   ok = CPT_Item8A(cs, k("lunTag"), id, i, &c->lunTag) && ok;
   ok = CPT_Block(cs, k("cdb"), id, i, c->cdb, sizeof c->cdb, -1) && ok;
   ok = CPT_Item32A(cs, k("sensePtr"), id, i, &c->sensePtr) && ok;
   if (CPT_Restoring(cs)) {
      // Restored values face the same CDB length and target limits as a CCB from a mailbox, and
      // the range must lie in this machine's memory. On failure the record goes back to the pool.
      if (!ok || c->cdbLen > BUSLOGIC_MAX_CDB || c->targetID >= SCSI_MAX_TARGETS ||
          !InRam(a, c->dataPtr, c->dataLen)) {
         ReleaseRecord(a, r);
         return nullptr;
      }
      // Pointers are rebuilt from the new record and guest memory base, and the direction and
      // media flags are asked from the bus again, as none of them is among the saved items.
      r->cmd.cdb = c->cdb;
      r->cmd.data = a->vm->guestMemBase + c->dataPtr;
      r->targetDirection = SCSIBus_TransferDirection(a->bus, c->targetID, c->cdb[0]);
      r->mediaAccess = SCSIBus_IsMediaAccess(a->bus, c->targetID, c->cdb[0]) ? 1 : 0;
   }
   return &r->cmd;
}

} // namespace
