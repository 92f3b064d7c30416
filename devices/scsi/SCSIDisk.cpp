/*
 * SCSIDisk.cpp --
 *
 *    The hard disk target (peripheral type 0) and the CD-ROM target
 *    (type 5, a layer over the disk).  READ and WRITE go to the disk
 *    layer with the command's scatter-gather list; CD-specific commands
 *    go to the drive's packet emulation; both complete later through the
 *    disk layer and start the next waiting command.
 */
#include "devices/scsi/SCSIDisk.h"

#include <algorithm>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskSCSI.h"
#include "lib/msg/Log.h"

namespace {

// Emulates disk and CD-ROM targets by stacking method tables on one device object: a layer handles
// what it knows and passes the rest down through layer.super. An execute method returns true when
// the answer is ready at once, and false when the command was queued or has already ended with
// sense data. A queued command carries its start and completion routines and a few args; the
// completion ends it and then starts the next. Those routine pointers are rebuilt from the opcode
// around a checkpoint, so execute and checkpointCommand have to agree on them.
enum {
   ASC_LBA_OUT_OF_RANGE = 0x21,
   READ10_RELADR = 0x01,
   INQ_REMOVABLE = 0x80,
   INQ_FLAGS = 0x73, // wide 32 and 16, synchronous, queueing, soft reset
   DISK_PAGES = 1u << 1 | 1u << 3 | 1u << 4,
   MEDIA_READ = 1,
   MEDIA_WRITE = 2,
};

// Bit n stands for mode page n, and page 42 needs a 64-bit constant for its shift. The CD layer
// serves 13, 14 and 42 itself and the disk layer serves 1; requests for 2, 9 and 10 pass through
// both to the base.
constexpr uint64_t CD_PAGES =
   1ull << 1 | 1ull << 2 | 1ull << 9 | 1ull << 10 | 1ull << 13 | 1ull << 14 | 1ull << 42;

// base has to stay the first member, because DiskOf casts the root device pointer straight to this
// type. A CD-ROM target begins with this struct too, so the disk methods work on both.
struct SCSIDiskTarget {
   SCSIDevice base;
   SCSILayer layer;
   DiskDevice *drive;
   uint32_t capacity;
   uint32_t sectorSize;
   uint8_t page1[8];
   uint8_t page3[24];
   uint8_t page4[24];
   // DiskMedia and DiskCheckpointCommand both take the start routine from here, so a restored
   // command starts the same way as a new one.
   SCSIStartFn readStart;
   SCSIStartFn writeStart;
};

// disk comes first so that one root pointer serves as all three types. The two layer members are
// distinct: disk.layer leads to the base methods, this one to the disk methods.
struct SCSICdromTarget {
   SCSIDiskTarget disk;
   SCSILayer layer;
   uint8_t page13[8];
   uint8_t page14[16];
   uint8_t page42[20];
};

SCSIDiskTarget *
DiskOf(SCSIDevice *d)
{
   return (SCSIDiskTarget *)d->root;
}

SCSICdromTarget *
CdOf(SCSIDevice *d)
{
   return (SCSICdromTarget *)d->root;
}

/* ---- the media path ------------------------------------------------------ */

void
DiskComplete(SCSIDevice *d, SCSICommand *cmd, uint8_t key, uint8_t asc, uint8_t ascq)
{
   // Ending the command is not enough: without the second call the commands waiting behind it
   // would not be started from here.
   d->ops.completeCommand(d, cmd, key, asc, ascq);
   SCSIDevice_StartNext(d);
}

void
DiskStartTransfer(SCSIDevice *d, SCSICommand *cmd)
{
   SCSIDiskTarget *t = DiskOf(d);
   if (cmd->segListEnd <= cmd->segList) {
      DiskComplete(d, cmd, SCSI_KEY_NONE, 0, 0); // nowhere to put data: nothing moves
      return;
   }
   // The disk layer takes the address of the last entry, not the end of the list. With three
   // entries that is segList plus two entry sizes; the test above keeps it from falling before
   // segList.
   uintptr_t last = cmd->segListEnd - SCSI_SG_ENTRY_SIZE;
   bool noData = cmd->xferType == SCSI_XFER_NONE;
   if (cmd->args[2] == MEDIA_WRITE) {
      Disk_SCSIWrite(t->drive, cmd, cmd->args[0], cmd->args[1], cmd->segList, last,
                     cmd->segListIsPhysical != 0, noData);
   } else {
      Disk_SCSIRead(t->drive, cmd, cmd->args[0], cmd->args[1], cmd->segList, last,
                    cmd->segListIsPhysical != 0, noData);
   }
}

void
DiskReadStart(SCSIDevice *d, SCSICommand *cmd)
{
   // Set again although DiskMedia stored it, so that the start routine alone decides the
   // direction, also for a command whose routine was chosen by DiskCheckpointCommand.
   cmd->args[2] = MEDIA_READ;
   DiskStartTransfer(d, cmd);
}

void
DiskWriteStart(SCSIDevice *d, SCSICommand *cmd)
{
   cmd->args[2] = MEDIA_WRITE;
   DiskStartTransfer(d, cmd);
}

// Common end of the READ and WRITE handlers. Both paths return false: the command has either ended
// with sense data or been handed to the queue, and the caller must not complete it.
bool
DiskMedia(SCSIDevice *d, SCSICommand *cmd, uint32_t first, uint32_t count, bool write)
{
   SCSIDiskTarget *t = DiskOf(d);
   /* A disk refuses a range past its end; a CD's drive knows its disc. */
   if (d->type == SCSI_TYPE_DISK && (first > t->capacity || count > t->capacity - first)) {
      // Testing first before subtracting keeps the unsigned difference from wrapping. With a
      // capacity of 1000 and first 990, a count of 10 passes because 1000 - 990 is 10, and a count
      // of 11 is refused.
      SCSIDevice_SetSense(d, cmd, SCSI_KEY_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
      return false;
   }
   cmd->args[0] = first;
   cmd->args[1] = count;
   cmd->args[2] = write ? MEDIA_WRITE : MEDIA_READ;
   cmd->completion = DiskComplete;
   SCSIDevice_Queue(d, cmd, write ? t->writeStart : t->readStart);
   return false;
}

/* ---- hard disk commands ---------------------------------------------------- */

bool
DiskRW6(SCSIDevice *d, uint32_t, SCSICommand *cmd)
{
   const uint8_t *c = cmd->cdb;
   // The sector address has 21 bits, five of them from byte 1. The CDB 08 01 02 03 00 gives
   // 0x010203, sector 66051, and its zero count byte stands for 256 sectors.
   uint32_t first = (uint32_t)(c[1] & 0x1F) << 16 | (uint32_t)c[2] << 8 | c[3];
   uint32_t count = c[4] == 0 ? 256 : c[4];
   if (count == 256) {
      Log("SCSI DISK: Big %s operation\n", d->ops.opcodeName(d, c[0]));
   }
   return DiskMedia(d, cmd, first, count, c[0] == SCSI_WRITE6);
}

// Unlike in the six-byte form, a count of zero stays zero here. Relative addressing is not
// supported, so its bit ends the command as an invalid field.
bool
DiskRW10(SCSIDevice *d, uint32_t, SCSICommand *cmd)
{
   const uint8_t *c = cmd->cdb;
   if (c[1] & READ10_RELADR) {
      SCSIDevice_SetSenseInvalidField(d, cmd, true, 1);
      return false;
   }
   return DiskMedia(d, cmd, SCSI_Be32(c + 2), SCSI_Be16(c + 7), c[0] == SCSI_WRITE10);
}

// The layer below answers first, then identification fields go into the room that dataLen still
// reports. A field goes in whole or not at all, and the first that does not fit ends the loop.
// With 12 bytes left, the flags take 2 and the vendor 8; the remaining 2 are too few for the
// product, and byte 4 has grown by 10.
bool
DiskInquiry(SCSIDevice *d, uint32_t lun, SCSICommand *cmd)
{
   if (!DiskOf(d)->layer.super.execute(d, lun, cmd)) {
      return false;
   }
   static const struct {
      uint32_t at, size;
      const char *bytes;
   } kFields[] = {
      {6, 2, "\x00\x73"},
      {8, 8, "Ostrel  "},
      {16, 16, "Virtual hard drive"},
      {32, 4, "1.0 "},
   };
   // This checks the constant, not the table: changing the flags means changing INQ_FLAGS, this
   // test and the second byte of the first entry together.
   static_assert(INQ_FLAGS == 0x73, "inquiry flags byte");
   for (const auto &f : kFields) {
      if (cmd->dataLen < f.size) {
         break;
      }
      memcpy(cmd->data + f.at, f.bytes, f.size);
      cmd->data[4] = (uint8_t)(cmd->data[4] + f.size);
      cmd->dataLen -= f.size;
   }
   return true;
}

bool
DiskReadCapacity(SCSIDevice *d, uint32_t, SCSICommand *cmd)
{
   SCSIDiskTarget *t = DiskOf(d);
   uint8_t out[8];
   // The answer is the address of the last sector, not the number of sectors: a capacity of 2048
   // is reported as 2047.
   SCSI_PutBe32(out, t->capacity - 1);
   SCSI_PutBe32(out + 4, t->sectorSize);
   /* A short data area gets what fits. */
   uint32_t n = cmd->data != nullptr ? std::min<uint32_t>(cmd->dataLen, sizeof out) : 0;
   memcpy(cmd->data, out, n);
   cmd->dataLen -= n;
   return true;
}

bool
DiskNothing(SCSIDevice *, uint32_t, SCSICommand *)
{
   return true;
}

bool
DiskFormatUnit(SCSIDevice *d, uint32_t, SCSICommand *cmd)
{
   SCSIDevice_SetSenseInvalidField(d, cmd, true, 1);
   return false;
}

typedef bool (*ExecFn)(SCSIDevice *d, uint32_t lun, SCSICommand *cmd);

struct CommandRow {
   uint8_t op;
   ExecFn fn;
};

// A new row also needs a place in the opcode list of DiskIsOpcodeSupported and, if its handler
// queues the command, in DiskCheckpointCommand.
const CommandRow kDiskCommands[] = {
   {SCSI_READ6, DiskRW6},
   {SCSI_WRITE6, DiskRW6},
   {SCSI_READ10, DiskRW10},
   {SCSI_WRITE10, DiskRW10},
   {SCSI_INQUIRY, DiskInquiry},
   {SCSI_READ_CAPACITY, DiskReadCapacity},
   {SCSI_VERIFY, DiskNothing},
   {SCSI_SYNC_CACHE, DiskNothing},
   {SCSI_FORMAT_UNIT, DiskFormatUnit},
};

bool
DiskExecute(SCSIDevice *d, uint32_t lun, SCSICommand *cmd)
{
   for (const CommandRow &r : kDiskCommands) {
      if (r.op == cmd->cdb[0]) {
         return r.fn(d->root, lun, cmd);
      }
   }
   return DiskOf(d)->layer.super.execute(d, lun, cmd);
}

bool
DiskIsOpcodeSupported(SCSIDevice *d, uint32_t lun, uint8_t op, uint32_t len)
{
   static const uint8_t kOps[] = {0x04, 0x08, 0x0A, 0x12, 0x25, 0x28, 0x2A, 0x2F, 0x35};
   return memchr(kOps, op, sizeof kOps) != nullptr ||
          DiskOf(d)->layer.super.isOpcodeSupported(d, lun, op, len);
}

bool
DiskCheckpoint(SCSIDevice *d, CheckpointState *cs)
{
   SCSIDevice *r = d->root;
   // The layer below goes first, because the queues examined next have to hold the restored
   // commands by then.
   if (!DiskOf(d)->layer.super.checkpoint(d, cs)) {
      return false;
   }
   /* Checkpoints are taken with no transfer in flight; a command listed as
    * started is run again from its start, ahead of those that waited. */
   if (CPT_Restoring(cs) && r->active.head != nullptr) {
      // Draining active before ready sets the order: active A with ready B, C becomes ready A, B,
      // C, and active ends up empty.
      SCSIQueue q = {};
      for (SCSIQueue *from : {&r->active, &r->ready}) {
         while (from->head != nullptr) {
            SCSICommand *c = from->head;
            SCSIQueue_Remove(from, c);
            SCSIQueue_Append(&q, c);
         }
      }
      r->ready = q;
   }
   return true;
}

// Routine addresses mean nothing in another run of the program, so they are derived from the
// opcode. The sector range in args is not rebuilt here.
bool
DiskCheckpointCommand(SCSIDevice *d, SCSICommand *cmd, CheckpointState *cs, const char *name,
                      int32_t i)
{
   SCSIDiskTarget *t = DiskOf(d);
   if (!t->layer.super.checkpointCommand(d, cmd, cs, name, i)) {
      return false;
   }
   if (cmd->cdb == nullptr) {
      return true;
   }
   switch (cmd->cdb[0]) {
   case SCSI_READ6:
   case SCSI_READ10:
      cmd->completion = DiskComplete;
      cmd->start = t->readStart;
      break;
   case SCSI_WRITE6:
   case SCSI_WRITE10:
      cmd->completion = DiskComplete;
      cmd->start = t->writeStart;
      break;
   default:
      // On a CD-ROM target this also clears the drive commands; CdCheckpointCommand continues
      // after this call and fills in its own routines.
      cmd->completion = nullptr;
      break;
   }
   return true;
}

uint32_t
DiskModePageLength(SCSIDevice *d, uint32_t lun, uint32_t page)
{
   switch (page) {
   case 1:
      return 8;
   case 3:
   case 4:
      return 24;
   default:
      return DiskOf(d)->layer.super.modePageLength(d, lun, page);
   }
}

// There is no length check, so dst must have the room that DiskModePageLength reports for the
// page.
void
DiskModePage(SCSIDevice *d, uint32_t lun, SCSICommand *cmd, uint32_t page, uint8_t *dst)
{
   SCSIDiskTarget *t = DiskOf(d);
   switch (page) {
   case 1:
      memcpy(dst, t->page1, sizeof t->page1);
      break;
   case 3:
      memcpy(dst, t->page3, sizeof t->page3);
      break;
   case 4:
      memcpy(dst, t->page4, sizeof t->page4);
      break;
   default:
      t->layer.super.modePage(d, lun, cmd, page, dst);
      break;
   }
}

bool
DiskIsMediaAccess(SCSIDevice *, uint8_t op)
{
   return op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A || op == 0x2F;
}

uint8_t
DiskTransferDirection(SCSIDevice *d, uint8_t op)
{
   switch (op) {
   case 0x01:
   case 0x0B:
   case 0x2B:
   case 0x2F:
   case 0x35:
      return SCSI_XFER_NONE;
   case 0x04:
   case 0x08:
   case 0x12:
   case 0x25:
   case 0x28:
      return SCSI_XFER_IN;
   case 0x0A:
   case 0x2A:
      return SCSI_XFER_OUT;
   default:
      return DiskOf(d)->layer.super.transferDirection(d, op);
   }
}

const char *
DiskOpcodeName(SCSIDevice *d, uint8_t op)
{
   switch (op) {
   case 0x04:
      return "FORMAT UNIT";
   case 0x08:
      return "READ(6)";
   case 0x0A:
      return "WRITE(6)";
   case 0x25:
      return "READ CAPACITY";
   case 0x28:
      return "READ(10)";
   case 0x2A:
      return "WRITE(10)";
   case 0x2F:
      return "VERIFY";
   case 0x35:
      return "SYNC CACHE";
   default:
      return DiskOf(d)->layer.super.opcodeName(d, op);
   }
}

bool
DiskIsBootable(SCSIDevice *)
{
   return true;
}

uint8_t
DiskPnPType(SCSIDevice *)
{
   return 2;
}

const char *
DiskProductName(SCSIDevice *)
{
   return "Ostrel Virtual SCSI Hard Drive";
}

void
DiskGetGeometry(SCSIDevice *d, uint32_t *cyl, uint32_t *heads, uint32_t *sectors)
{
   Disk_SCSIGeometry(DiskOf(d)->drive, cyl, heads, sectors);
}

// Slots not assigned here stay null. completeCommand is one of them, yet DiskComplete calls it
// through d->ops, so the methods underneath have to supply it.
const SCSIDeviceMethods kDiskMethods = [] {
   SCSIDeviceMethods m = {};
   m.isOpcodeSupported = DiskIsOpcodeSupported;
   m.execute = DiskExecute;
   m.checkpoint = DiskCheckpoint;
   m.checkpointCommand = DiskCheckpointCommand;
   m.modePageLength = DiskModePageLength;
   m.modePage = DiskModePage;
   m.isMediaAccess = DiskIsMediaAccess;
   m.transferDirection = DiskTransferDirection;
   m.opcodeName = DiskOpcodeName;
   m.isBootable = DiskIsBootable;
   m.pnpDeviceType = DiskPnPType;
   m.productName = DiskProductName;
   m.getGeometry = DiskGetGeometry;
   return m;
}();

void
DiskBuildPages(SCSIDiskTarget *t)
{
   uint32_t cyl, heads, sectors;
   Disk_SCSIGeometry(t->drive, &cyl, &heads, &sectors);
   /* The page fields hold at most these; a larger geometry is cut. */
   cyl = std::min<uint32_t>(cyl, 0xFFFFFF);
   // The head count is stored in a single byte, where 256 would turn into 0.
   heads = std::min<uint32_t>(heads, 255);
   sectors = std::min<uint32_t>(sectors, 65535);
   // Byte 0 is the page number and byte 1 counts the bytes after the two header bytes: 6 for the
   // 8-byte array, 0x16 or 22 for the 24-byte ones.
   t->page1[0] = 0x01;
   t->page1[1] = 0x06;
   t->page3[0] = 0x03;
   t->page3[1] = 0x16;
   SCSI_PutBe16(t->page3 + 10, sectors);
   SCSI_PutBe16(t->page3 + 12, 0x0200);
   t->page4[0] = 0x04;
   t->page4[1] = 0x16;
   // The cylinder count goes into three fields of three bytes, high byte first. For 1024
   // cylinders, 0x000400, each gets 00 04 00.
   for (uint32_t at : {2u, 6u, 14u}) {
      t->page4[at] = (uint8_t)(cyl >> 16);
      t->page4[at + 1] = (uint8_t)(cyl >> 8);
      t->page4[at + 2] = (uint8_t)cyl;
   }
   t->page4[5] = (uint8_t)heads;
   SCSI_PutBe16(t->page4 + 20, 0x1C20);
}

// The size argument lets a CD-ROM object be allocated in one piece, with its own fields behind the
// disk struct. drive has to be stored before DiskBuildPages, which asks it for the geometry.
SCSIDiskTarget *
DiskConstruct(SCSIBus *bus, DiskDevice *drive, uint8_t type, size_t size)
{
   SCSIDiskTarget *t = (SCSIDiskTarget *)SCSIDevice_Create(bus, type, size);
   t->drive = drive;
   Disk_SCSICapacity(drive, &t->capacity, &t->sectorSize);
   t->base.modePages |= DISK_PAGES;
   DiskBuildPages(t);
   SCSIDevice_AddLayer(&t->layer, &t->base, &kDiskMethods);
   t->readStart = DiskReadStart;
   t->writeStart = DiskWriteStart;
   return t;
}

/* ---- the CD-ROM layer ------------------------------------------------------ */

void
CdComplete(SCSIDevice *d, SCSICommand *cmd, uint8_t key, uint8_t asc, uint8_t ascq)
{
   d->ops.completeCommand(d, cmd, key, asc, ascq);
   SCSIDevice_StartNext(d);
}

/* The drive answered a MODE SENSE: the medium type it gave is kept and
 * the pages are ours.  The drive is asked only for that byte: a page it
 * does not know leaves the medium type unknown (0), and the answer is
 * still the one of our pages. */
void
CdModeSenseComplete(SCSIDevice *d, SCSICommand *cmd, uint8_t key, uint8_t asc, uint8_t ascq)
{
   if (cmd->data == nullptr) {
      CdComplete(d, cmd, key, asc, ascq);
      return;
   }
   // The medium type is byte 2 of the ten-byte form's header and byte 1 of the six-byte one. It
   // has to be read before SCSIDevice_ModeSense builds our answer in the same data area.
   uint32_t at = cmd->cdb[0] == SCSI_MODE_SENSE10 ? 2 : 1;
   // Puts back the length saved by CdQueue, so that the pages are built against the guest's full
   // data area and not what the drive's answer left of it.
   cmd->dataLen = cmd->args[2];
   uint8_t medium = key == SCSI_KEY_NONE && cmd->dataLen > at ? cmd->data[at] : 0;
   if (!SCSIDevice_ModeSense(d, cmd->args[3], cmd)) {
      SCSIDevice_Unlink(d, cmd); // it ended with its check condition
      SCSIDevice_StartNext(d);
      return;
   }
   cmd->data[at] = medium;
   CdComplete(d, cmd, SCSI_KEY_NONE, 0, 0);
}

void
CdDriveStart(SCSIDevice *d, SCSICommand *cmd)
{
   Disk_SCSICdromCommand(CdOf(d)->disk.drive, cmd);
}

// args[2] holds the original data length here, not a direction as on the media path; a command
// takes one path or the other, so the two uses do not meet. args[3] keeps the lun for
// CdModeSenseComplete.
bool
CdQueue(SCSIDevice *d, uint32_t lun, SCSICommand *cmd, SCSICompletionFn done)
{
   cmd->args[2] = cmd->dataLen;
   cmd->args[3] = lun;
   cmd->completion = done;
   SCSIDevice_Queue(d, cmd, CdDriveStart);
   return false;
}

bool
CdExecute(SCSIDevice *d, uint32_t lun, SCSICommand *cmd)
{
   SCSICdromTarget *t = CdOf(d);
   switch (cmd->cdb[0]) {
   case SCSI_SEEK10:
   case SCSI_STOP_PLAY:
      return true;
   case SCSI_INQUIRY: {
      if (!t->layer.super.execute(d, lun, cmd)) {
         return false;
      }
      if (lun < 16 && (d->lunMask & (1u << lun))) {
         cmd->data[1] |= INQ_REMOVABLE;
      }
      // The fields up to the product name add 2 + 8 + 16 = 26 to byte 4; with less, the name is
      // left alone. Clearing 16 bytes first keeps the tail of the disk's name from showing behind
      // the 14 new characters.
      if (cmd->data[4] >= 26) {
         memset(cmd->data + 16, 0, 16);
         memcpy(cmd->data + 16, "Virtual CD-ROM", 14);
      }
      return true;
   }
   case SCSI_MODE_SENSE6:
   case SCSI_MODE_SENSE10:
      return CdQueue(d, lun, cmd, CdModeSenseComplete);
   // CdCheckpointCommand repeats this list. An opcode missing there would come back without a
   // completion, since the disk layer clears it.
   case 0x00:
   case 0x15:
   case 0x1B:
   case 0x1E:
   case 0x25:
   case 0x42:
   case 0x43:
   case 0x44:
   case 0x45:
   case 0x47:
   case 0x4B:
   case 0xB9:
   case 0xBE:
      return CdQueue(d, lun, cmd, CdComplete);
   default:
      return t->layer.super.execute(d, lun, cmd);
   }
}

bool
CdIsOpcodeSupported(SCSIDevice *d, uint32_t lun, uint8_t op, uint32_t len)
{
   static const uint8_t kOps[] = {0x00, 0x12, 0x15, 0x1A, 0x1B, 0x1E, 0x25, 0x2B, 0x42,
                                  0x43, 0x44, 0x45, 0x47, 0x4B, 0x4E, 0x5A, 0xB9, 0xBE};
   if (memchr(kOps, op, sizeof kOps) != nullptr) {
      return true;
   }
   // The disk layer would accept these, so they are refused before the question goes down to it.
   if (op == SCSI_FORMAT_UNIT || op == SCSI_WRITE6 || op == SCSI_WRITE10) {
      return false;
   }
   return CdOf(d)->layer.super.isOpcodeSupported(d, lun, op, len);
}

bool
CdCheckpointCommand(SCSIDevice *d, SCSICommand *cmd, CheckpointState *cs, const char *name,
                    int32_t i)
{
   if (!CdOf(d)->layer.super.checkpointCommand(d, cmd, cs, name, i)) {
      return false;
   }
   if (cmd->cdb == nullptr) {
      return true;
   }
   switch (cmd->cdb[0]) {
   case SCSI_MODE_SENSE6:
   case SCSI_MODE_SENSE10:
      cmd->completion = CdModeSenseComplete;
      cmd->start = CdDriveStart;
      break;
   case 0x00:
   case 0x15:
   case 0x1B:
   case 0x1E:
   case 0x25:
   case 0x42:
   case 0x43:
   case 0x44:
   case 0x45:
   case 0x47:
   case 0x4B:
   case 0xB9:
   case 0xBE:
      cmd->completion = CdComplete;
      cmd->start = CdDriveStart;
      break;
   default:
      break;
   }
   return true;
}

uint32_t
CdModePageLength(SCSIDevice *d, uint32_t lun, uint32_t page)
{
   switch (page) {
   case 13:
      return 8;
   case 14:
      return 16;
   case 42:
      return 20;
   default:
      return CdOf(d)->layer.super.modePageLength(d, lun, page);
   }
}

void
CdModePage(SCSIDevice *d, uint32_t lun, SCSICommand *cmd, uint32_t page, uint8_t *dst)
{
   SCSICdromTarget *t = CdOf(d);
   switch (page) {
   case 13:
      memcpy(dst, t->page13, sizeof t->page13);
      break;
   case 14:
      memcpy(dst, t->page14, sizeof t->page14);
      break;
   case 42:
      memcpy(dst, t->page42, sizeof t->page42);
      break;
   default:
      t->layer.super.modePage(d, lun, cmd, page, dst);
      break;
   }
}

uint8_t
CdTransferDirection(SCSIDevice *d, uint8_t op)
{
   switch (op) {
   case 0x1B:
   case 0x1E:
   case 0x2B:
   case 0x45:
   case 0x47:
   case 0x4B:
   case 0x4E:
      return SCSI_XFER_NONE;
   case 0x42:
   case 0x43:
   case 0x44:
   case 0xB9:
   case 0xBE:
      return SCSI_XFER_IN;
   default:
      return CdOf(d)->layer.super.transferDirection(d, op);
   }
}

const char *
CdOpcodeName(SCSIDevice *d, uint8_t op)
{
   switch (op) {
   case 0x1B:
      return "LOAD/UNLOAD MEDIUM";
   case 0x1E:
      return "LOCK/UNLOCK DOOR";
   case 0x42:
      return "READ SUBCHANNEL";
   case 0x43:
      return "READ TOC";
   case 0x44:
      return "READ HEADER";
   case 0x45:
      return "PLAY AUDIO(10)";
   case 0x47:
      return "PLAY AUDIO MSF";
   case 0x48:
      return "PLAY AUDIO TRACK";
   case 0x49:
      return "PLAY AUDIO RELATIVE";
   case 0x4B:
      return "PAUSE/RESUME";
   case 0x4E:
      return "STOP PLAY";
   case 0xB9:
      return "READ CD MSF";
   case 0xBE:
      return "READ CD";
   default:
      return CdOf(d)->layer.super.opcodeName(d, op);
   }
}

bool
CdIsBootable(SCSIDevice *)
{
   return false;
}

uint8_t
CdPnPType(SCSIDevice *)
{
   return 3;
}

const char *
CdProductName(SCSIDevice *)
{
   return "Ostrel Virtual SCSI CDROM Drive";
}

const SCSIDeviceMethods kCdMethods = [] {
   SCSIDeviceMethods m = {};
   m.isOpcodeSupported = CdIsOpcodeSupported;
   m.execute = CdExecute;
   m.checkpointCommand = CdCheckpointCommand;
   m.modePageLength = CdModePageLength;
   m.modePage = CdModePage;
   m.transferDirection = CdTransferDirection;
   m.opcodeName = CdOpcodeName;
   m.isBootable = CdIsBootable;
   m.pnpDeviceType = CdPnPType;
   m.productName = CdProductName;
   return m;
}();

void
CdBuildPages(SCSICdromTarget *t)
{
   // The length bytes 6, 14 and 18 match arrays of 8, 16 and 20 bytes; page 42 is written as 0x2A.
   t->page13[0] = 0x0D;
   t->page13[1] = 0x06;
   SCSI_PutBe16(t->page13 + 4, 0x003C);
   SCSI_PutBe16(t->page13 + 6, 0x004B);
   static const uint8_t k14[16] = {0x0E, 0x0E, 0x04, 0,    0,    0x80, 0x00, 0x4B,
                                   0x01, 0xFF, 0x02, 0xFF, 0x04, 0,    0x08, 0};
   memcpy(t->page14, k14, sizeof k14);
   t->page42[0] = 0x2A;
   t->page42[1] = 0x12;
   t->page42[4] = 0x71;
   t->page42[5] = 0x43;
   t->page42[6] = 0x29;
   SCSI_PutBe16(t->page42 + 8, 0x00B0);
   SCSI_PutBe16(t->page42 + 10, 0x0002);
   SCSI_PutBe16(t->page42 + 12, 0x0008);
   SCSI_PutBe16(t->page42 + 14, 0x00B0);
}

} // namespace

SCSIDevice *
SCSIDisk_Create(SCSIBus *bus, DiskDevice *drive)
{
   return &DiskConstruct(bus, drive, SCSI_TYPE_DISK, sizeof(SCSIDiskTarget))->base;
}

SCSIDevice *
SCSICdrom_Create(SCSIBus *bus, DiskDevice *drive)
{
   SCSICdromTarget *t =
      (SCSICdromTarget *)DiskConstruct(bus, drive, SCSI_TYPE_CDROM, sizeof(SCSICdromTarget));
   // Assigned, not added, which withdraws disk pages 3 and 4 from a CD-ROM.
   t->disk.base.modePages = CD_PAGES;
   t->disk.page1[3] = 1; // read retry count
   CdBuildPages(t);
   // This has to follow DiskConstruct, which added the disk layer, so that super here leads to the
   // disk methods.
   SCSIDevice_AddLayer(&t->layer, &t->disk.base, &kCdMethods);
   return &t->disk.base;
}
