/*
 * SCSIDevice.cpp --
 *
 *    The generic SCSI-2 target: the commands every device shares (TEST
 *    UNIT READY, REQUEST SENSE, INQUIRY, RESERVE, RELEASE, SEND
 *    DIAGNOSTIC, MODE SENSE with pages 2, 9 and 10), its sense data, its
 *    two command queues, the layering of subclass method tables and the
 *    target's part of a checkpoint.
 */
#include "devices/scsi/SCSIBus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "lib/msg/Log.h"

namespace {

enum {
   SENSE_VALID = 0x80,
   SENSE_FIXED = 0x70,
   SENSE_ADDITIONAL = 10,
   SENSE_SKSV = 0x80, // sense-key-specific field valid
   SENSE_IN_CDB = 0x40,
   ASC_INVALID_FIELD = 0x24,
   ASC_PARAM_LIST_LENGTH = 0x1A,
   ASC_SAVING_UNSUPPORTED = 0x39,
   INQ_EVPD = 0x01,
   INQ_CMDDT = 0x02,
   RESERVE_THIRD_PARTY = 0x01,
   RESERVE_EXTENT = 0x10,
   DIAG_SELF_TEST = 0x04,
   MODE_ALL_PAGES = 0x3F,
   MODE_PC_SAVED = 3,
   // Bit mask in the form of SCSIDevice.modePages: bits 2, 9 and 10 give 0x604. A page whose bit
   // is set needs a length from modePageLength and a case in modePage.
   GENERIC_PAGES = 1u << 2 | 1u << 9 | 1u << 10,
};

struct OpName {
   uint8_t op;
   const char *name;
};

// Names for log texts. An opcode listed here is not thereby supported; that is decided by
// isOpcodeSupported and the execute tables.
const OpName kOpNames[] = {
   {0x00, "TEST UNIT READY"},
   {0x01, "REWIND/REZERO UNIT"},
   {0x03, "REQUEST SENSE"},
   {0x04, "FORMAT UNIT"},
   {0x05, "READ BLOCK LIMITS"},
   {0x07, "REASSIGN BLOCKS"},
   {0x08, "READ(6)"},
   {0x0A, "WRITE(6)"},
   {0x0B, "SEEK(6)"},
   {0x0F, "READ REVERSE"},
   {0x10, "SYNCHRONIZE BUFFER/WRITE FILEMARKS"},
   {0x12, "INQUIRY"},
   {0x15, "MODE SELECT(6)"},
   {0x16, "RESERVE(6)"},
   {0x17, "RELEASE(6)"},
   {0x18, "COPY"},
   {0x1A, "MODE SENSE(6)"},
   {0x1C, "RECEIVE DIAGNOSTIC RESULTS"},
   {0x1D, "SEND DIAGNOSTIC"},
   {0x25, "READ CAPACITY"},
   {0x28, "READ(10)"},
   {0x2A, "WRITE(10)"},
   {0x2B, "SEEK(10)"},
   {0x2E, "WRITE VERIFY"},
   {0x2F, "VERIFY"},
   {0x30, "SEARCH HIGH"},
   {0x31, "SEARCH EQUAL"},
   {0x32, "SEARCH LOW"},
   {0x33, "SET LIMITS"},
   {0x35, "SYNC CACHE"},
   {0x36, "LOCK/UNLOCK CACHE"},
   {0x37, "READ DEFECT DATA"},
   {0x39, "COMPARE"},
   {0x3A, "COPY AND VERIFY"},
   {0x3B, "WRITE BUFFER"},
   {0x3C, "READ BUFFER"},
   {0x3E, "READ LONG"},
   {0x3F, "WRITE LONG"},
   {0x40, "CHANGE DEFINITION"},
   {0x41, "WRITE SAME"},
   {0x4C, "LOG SELECT"},
   {0x4D, "LOG SENSE"},
   {0x55, "MODE SELECT(10)"},
   {0x56, "RESERVE(10)"},
   {0x57, "RELEASE(10)"},
   {0x5A, "MODE SENSE(10)"},
   {0xA7, "MOVE MEDIUM"},
   {0xB8, "READ ELEMENT STATUS"},
};

// Goes through root, so it gives the same adapter whether d is the root or an object that a layer
// was added to.
SCSIAdapterOps *
DevAdapter(SCSIDevice *d)
{
   return d->root->bus->adapter;
}

/* ---- generic method slots ---------------------------------------------- */

bool
GenIsOpcodeSupported(SCSIDevice *, uint32_t, uint8_t op, uint32_t)
{
   // Holds the same eleven opcodes as kGenericCommands. Change both together: an opcode added only
   // here is announced as supported but ends in GenExecute with SCSI_HOST_BAD_OPCODE.
   static const uint8_t kOps[] = {0x00, 0x03, 0x12, 0x15, 0x16, 0x17, 0x1A, 0x1D, 0x40, 0x55, 0x5A};
   return memchr(kOps, op, sizeof kOps) != nullptr;
}

// Looks for the tag among the waiting commands alone. A command that is already started is not
// found, so the answer is false and it runs on to its normal end.
bool
GenAbortCommand(SCSIDevice *d, uint32_t ccbAddr)
{
   SCSIQueue *q = &d->root->ready;
   SCSICommand *c = q->head;
   // The list is circular and has no null at its end, so the walk is bounded by a count taken
   // beforehand. Returning right after the removal matters, because SCSIQueue_Remove clears the
   // links the loop step would follow.
   for (uint32_t n = SCSIQueue_Count(q); n > 0; n--, c = c->next) {
      if (c->ccbAddr == ccbAddr) {
         SCSIQueue_Remove(q, c);
         DevAdapter(d)->commandAborted(DevAdapter(d), c);
         return true;
      }
   }
   return false;
}

void
GenAbortAll(SCSIDevice *d, uint32_t)
{
   /* A started command runs to its end and is reported as usual: the
    * disk layer still owns its transfer. */
   SCSIQueue *q = &d->root->ready;
   // The head is read afresh on each pass, since removing a command clears its next pointer. The
   // command leaves the queue before the adapter, which owns the record, is told of its end.
   while (q->head != nullptr) {
      SCSICommand *c = q->head;
      SCSIQueue_Remove(q, c);
      DevAdapter(d)->commandDoneWithError(DevAdapter(d), c, SCSI_HOST_FLUSHED, SCSI_STATUS_GOOD);
   }
}

bool
ExecTestUnitReady(SCSIDevice *, uint32_t, SCSICommand *)
{
   return true;
}

bool
ExecRequestSense(SCSIDevice *d, uint32_t, SCSICommand *cmd)
{
   // Eight bytes are the part of fixed sense data up to and including the additional length in
   // byte 7. The sense then points at CDB byte 4, the allocation length.
   if (cmd->dataLen < 8 || cmd->data == nullptr) {
      Log("SCSI: SENSE REQUEST with insufficient space for result (data len %d)\n",
          (int)cmd->dataLen);
      SCSIDevice_SetSenseInvalidField(d, cmd, true, 4);
      return false;
   }
   // len goes in as the room available and comes back as the bytes written. With 64 bytes of room
   // and 18 of sense, dataLen drops to 46. Without valid sense len stays 64, the whole area is
   // zeroed and dataLen becomes 0.
   uint32_t len = cmd->dataLen;
   d->ops.requestSense(d, cmd->data, &len);
   cmd->dataLen -= len;
   return true;
}

bool
ExecInquiry(SCSIDevice *d, uint32_t lun, SCSICommand *cmd)
{
   const uint8_t *cdb = cmd->cdb;
   if (cdb[1] & (INQ_EVPD | INQ_CMDDT)) {
      Log("SCSI: %s request with %s set\n", d->ops.opcodeName(d, cdb[0]),
          (cdb[1] & INQ_EVPD) ? "EVDP" : "CmdDt");
      SCSIDevice_SetSenseInvalidField(d, cmd, true, 1);
      return false;
   }
   if (cmd->dataLen <= 5 || cmd->data == nullptr) {
      Log("SCSI: %s request with insufficient space for result (data len %d)\n",
          d->ops.opcodeName(d, cdb[0]), (int)cmd->dataLen);
      SCSIDevice_SetSenseInvalidField(d, cmd, true, 4);
      return false;
   }
   memset(cmd->data, 0, cmd->dataLen);
   // The range test comes first so that the shift stays within the 16 bits of lunMask. With the
   // mask 1 set by SCSIDevice_Create, LUN 0 alone exists.
   bool exists = lun < 16 && (d->lunMask & (1u << lun)) != 0;
   uint8_t qualifier = exists && d->type != SCSI_TYPE_NONE ? 0 : 3;
   uint8_t type = qualifier == 3 ? (uint8_t)SCSI_TYPE_NONE : d->type;
   // The qualifier fills the top three bits and the type the low five. A CD-ROM at an existing LUN
   // gives 0x05; an absent LUN gives 3 << 5 | 31 = 0x7F. An absent LUN is thus a successful
   // INQUIRY, not an error.
   cmd->data[0] = (uint8_t)(qualifier << 5 | type);
   cmd->data[2] = 2; // ANSI SCSI-2
   cmd->data[3] = 2; // response data format
   // Six bytes count as the answer, although the whole area was cleared: of 36 bytes, 30 remain in
   // dataLen. The check above for more than 5 bytes keeps this from wrapping below zero.
   cmd->dataLen -= 6;
   return true;
}

bool
ExecReserveRelease(SCSIDevice *d, uint32_t, SCSICommand *cmd)
{
   if (cmd->cdb[1] & RESERVE_THIRD_PARTY) {
      SCSIDevice_SetSenseInvalidField(d, cmd, true, 1);
      return false;
   }
   if (!(cmd->cdb[1] & RESERVE_EXTENT)) {
      DevAdapter(d)->initiatorId(DevAdapter(d));
   }
   return true;
}

bool
ExecSendDiagnostic(SCSIDevice *d, uint32_t, SCSICommand *cmd)
{
   // The self-test form succeeds at once, with nothing run. Any other form is refused with the
   // sense pointing at CDB byte 1.
   if (cmd->cdb[1] & DIAG_SELF_TEST) {
      return true;
   }
   SCSIDevice_SetSenseInvalidField(d, cmd, true, 1);
   return false;
}

/* MODE SELECT and CHANGE DEFINITION: the parameters are taken and
 * ignored, as a device without changeable values does. */
bool
ExecAcceptAndIgnore(SCSIDevice *, uint32_t, SCSICommand *cmd)
{
   // dataLen counts the bytes not yet used, so zero marks the whole parameter list as consumed.
   cmd->dataLen = 0;
   return true;
}

bool
ExecModeSense(SCSIDevice *d, uint32_t lun, SCSICommand *cmd)
{
   return SCSIDevice_ModeSense(d, lun, cmd);
}

// Contract of the handlers: false means the command has already been ended through the adapter and
// must not be ended again; true leaves the ending to the caller.
typedef bool (*ExecFn)(SCSIDevice *d, uint32_t lun, SCSICommand *cmd);

// Searched in order by GenExecute. Keep its opcodes equal to those in GenIsOpcodeSupported.
const struct {
   uint8_t op;
   ExecFn fn;
} kGenericCommands[] = {
   {SCSI_TEST_UNIT_READY, ExecTestUnitReady},
   {SCSI_REQUEST_SENSE, ExecRequestSense},
   {SCSI_INQUIRY, ExecInquiry},
   {SCSI_RESERVE6, ExecReserveRelease},
   {SCSI_RELEASE6, ExecReserveRelease},
   {SCSI_SEND_DIAGNOSTIC, ExecSendDiagnostic},
   {SCSI_MODE_SENSE6, ExecModeSense},
   {SCSI_MODE_SENSE10, ExecModeSense},
   {SCSI_MODE_SELECT6, ExecAcceptAndIgnore},
   {SCSI_MODE_SELECT10, ExecAcceptAndIgnore},
   {SCSI_CHANGE_DEFINITION, ExecAcceptAndIgnore},
};

bool
GenExecute(SCSIDevice *d, uint32_t lun, SCSICommand *cmd)
{
   uint8_t op = cmd->cdb[0];
   for (const auto &c : kGenericCommands) {
      if (c.op == op) {
         // The handlers read ops, type and lunMask straight from their argument, so they have to
         // be given the root.
         return c.fn(d->root, lun, cmd);
      }
   }
   Log("SCSI: INTERNAL ERROR: operation %s (0x%x) dispatched but not handled\n",
       d->ops.opcodeName(d, op), op);
   DevAdapter(d)->commandDoneWithError(DevAdapter(d), cmd, SCSI_HOST_BAD_OPCODE, SCSI_STATUS_GOOD);
   return false;
}

// Saves or restores one queue: first the count, then each command in queue order, so that waiting
// commands keep their turn. For each command the adapter handles its record first and the target's
// checkpointCommand follows with the shared fields.
bool
GenCheckpointQueue(SCSIDevice *d, CheckpointState *cs, SCSIQueue *q, const char *count,
                   const char *name, int32_t id)
{
   SCSIAdapterOps *a = DevAdapter(d);
   // When saving, this is the length to be stored. When restoring, the item call replaces it with
   // the stored count, and the commands are appended to whatever q already holds.
   uint16_t n = (uint16_t)SCSIQueue_Count(q);
   if (!CPT_Item16A(cs, count, id, -1, &n)) {
      return false;
   }
   if (CPT_Saving(cs)) {
      SCSICommand *c = q->head;
      for (int32_t i = 0; i < n; i++, c = c->next) {
         a->checkpointCommand(a, c, cs, name, id, i);
         d->ops.checkpointCommand(d, c, cs, name, i);
      }
      return true;
   }
   for (int32_t i = 0; i < n; i++) {
      // A null command asks the adapter for a restored record. It may be appended only after
      // checkpointCommand has run, because that method clears next and prev and would break the
      // ring if the command were already linked.
      SCSICommand *c = a->checkpointCommand(a, nullptr, cs, name, id, i);
      if (c == nullptr || !d->ops.checkpointCommand(d, c, cs, name, i)) {
         return false;
      }
      SCSIQueue_Append(q, c);
   }
   return true;
}

bool
GenCheckpoint(SCSIDevice *d, CheckpointState *cs)
{
   SCSIDevice *r = d->root;
   // SCSIDevice_TargetId panics for a device in no slot, so a target must be on its bus before it
   // is checkpointed.
   int32_t id = (int32_t)SCSIDevice_TargetId(r);
   return GenCheckpointQueue(r, cs, &r->active, "scsiDeviceActiveCount", "scsiDeviceActiveCmd",
                             id) &&
          GenCheckpointQueue(r, cs, &r->ready, "scsiDeviceReadyCount", "scsiDeviceReadyCmd", id) &&
          CPT_Block(cs, "scsiDeviceModeSense", id, -1, r->sense, sizeof r->sense, -1);
}

// The same calls serve both directions, the item functions reading or writing the fields in place.
// Keys are built as name.field, for example scsiDeviceReadyCmd.args.2, with the target id and
// queue position as indices.
bool
GenCheckpointCommand(SCSIDevice *d, SCSICommand *cmd, CheckpointState *cs, const char *name,
                     int32_t i)
{
   int32_t id = (int32_t)SCSIDevice_TargetId(d->root);
   char key[64];
   bool ok = true;
   auto item32 = [&](const char *field, uint32_t *v) {
      snprintf(key, sizeof key, "%s.%s", name, field);
      // The item call stands before "&& ok", so the remaining items are still processed after one
      // fails, while the failure is kept for the return value.
      ok = CPT_Item32A(cs, key, id, i, v) && ok;
   };
   auto item8 = [&](const char *field, uint8_t *v) {
      snprintf(key, sizeof key, "%s.%s", name, field);
      ok = CPT_Item8A(cs, key, id, i, v) && ok;
   };
   item32("cdbLen", &cmd->cdbLen);
   for (int k = 0; k < 4; k++) {
      char field[16];
      snprintf(field, sizeof field, "args.%d", k);
      item32(field, &cmd->args[k]);
   }
   item32("ccbAddr", &cmd->ccbAddr);
   item32("dataLen", &cmd->dataLen);
   item8("segListIsPhysical", &cmd->segListIsPhysical);
   // The list bounds pass through 32-bit copies, which hold a guest-physical address in full. On
   // restore the copies are used for a physical list only, since a host address means nothing in
   // another process.
   uint32_t list = (uint32_t)cmd->segList, end = (uint32_t)cmd->segListEnd;
   item32("segList", &list);
   item32("segListEnd", &end);
   item8("xferType", &cmd->xferType);
   // Links and owner are pointers and are rebuilt here instead of being stored. The start and
   // completion routines are not stored either; SCSIDevice_StartNext handles a command whose start
   // is null.
   if (CPT_Restoring(cs)) {
      if (cmd->segListIsPhysical) {
         cmd->segList = list;
         cmd->segListEnd = end;
      }
      cmd->next = cmd->prev = nullptr;
      cmd->owner = d->root;
   }
   return ok;
}

// The root and a subclass's fields behind it come from the single calloc in SCSIDevice_Create, so
// one free releases them together. An override must release what its own fields refer to before it
// calls this, and touch nothing of the object afterwards, its layer included.
void
GenDestroy(SCSIDevice *d)
{
   free(d->root);
}

// On entry *len is the size of buf, on return the number of bytes filled. Without valid sense the
// buffer is zeroed and *len stays as it was.
void
GenRequestSense(SCSIDevice *d, uint8_t *buf, uint32_t *len)
{
   uint8_t *s = d->root->sense;
   if (*len < 8) {
      Log("SCSI: Sense request with too small sense area (length %d)\n", (int)*len);
   }
   if (!(s[0] & SENSE_VALID)) {
      Log("SCSI: SENSE REQUEST w/o valid sense data available\n");
      memset(buf, 0, *len);
      return;
   }
   uint32_t avail = 8u + s[7];
   // Byte 7 counts the bytes after the first eight, so the usual 10 gives 18. The limit keeps the
   // copy inside the sense array if byte 7 holds more, as a restored block could.
   if (avail > SCSI_SENSE_SIZE) {
      avail = SCSI_SENSE_SIZE;
   }
   if (*len > avail) {
      *len = avail;
   } else if (*len >= 8) {
      s[7] = (uint8_t)(*len - 8);
   }
   memcpy(buf, s, *len);
}

// Ends a queued command. It is unlinked before the adapter hears of it, and a command in neither
// queue passes through unharmed. The next waiting command is not started here; that takes a
// separate call of SCSIDevice_StartNext.
void
GenCompleteCommand(SCSIDevice *d, SCSICommand *cmd, uint8_t key, uint8_t asc, uint8_t ascq)
{
   SCSIDevice_Unlink(d->root, cmd);
   if (key == SCSI_KEY_NONE) {
      DevAdapter(d)->commandDone(DevAdapter(d), cmd, SCSI_HOST_OK, SCSI_STATUS_GOOD);
   } else {
      SCSIDevice_SetSense(d, cmd, key, asc, ascq);
   }
}

// Lengths include the two bytes of page code and page length. They must match what GenModePage
// writes and the sizes of page2 and page10, because ModeSensePages checks the room by these
// numbers alone.
uint32_t
GenModePageLength(SCSIDevice *, uint32_t, uint32_t page)
{
   switch (page) {
   case 2:
      return 14;
   case 9:
      return 10;
   case 10:
      return 10;
   default:
      return 0;
   }
}

// Writes the full page at dst without checking room; ModeSensePages has done that. Pages 2 and 10
// are copied as they stand in the root, where SCSIDevice_Create leaves them zero.
void
GenModePage(SCSIDevice *d, uint32_t, SCSICommand *, uint32_t page, uint8_t *dst)
{
   SCSIDevice *r = d->root;
   switch (page) {
   case 9:
      memset(dst, 0, 10);
      dst[0] = 0x09;
      // The page length leaves out the two leading bytes: 10 - 2 = 8.
      dst[1] = 0x08;
      break;
   case 2:
      memcpy(dst, r->page2, sizeof r->page2);
      break;
   case 10:
      memcpy(dst, r->page10, sizeof r->page10);
      break;
   default:
      // Reached when a bit is set in modePages but no override handles the page. A subclass that
      // adds a page must override both modePageLength and modePage and pass the other pages to its
      // super method.
      Panic("SCSI: INTERNAL ERROR: Page code 0x%x marked supported but not handled\n",
            (unsigned)page);
   }
}

bool
GenIsMediaAccess(SCSIDevice *, uint8_t)
{
   return false;
}

uint8_t
GenTransferDirection(SCSIDevice *d, uint8_t op)
{
   switch (op) {
   case 0x03:
   case 0x12:
   case 0x1A:
   // READ CAPACITY has its direction here although GenExecute does not carry it out; a subclass
   // that does can leave this slot alone.
   case 0x25:
   case 0x5A:
      return SCSI_XFER_IN;
   case 0x15:
   case 0x1D:
   case 0x55:
      return SCSI_XFER_OUT;
   case 0x00:
   case 0x16:
   case 0x17:
   case 0x40:
      return SCSI_XFER_NONE;
   default:
      // An unlisted opcode is treated as moving no data, so a subclass with further data commands
      // has to answer for them before falling back to this method.
      Log("SCSI: No transfer information for %s (0x%x)\n", d->ops.opcodeName(d, op), op);
      return SCSI_XFER_NONE;
   }
}

const char *
GenOpcodeName(SCSIDevice *, uint8_t op)
{
   for (const OpName &n : kOpNames) {
      if (n.op == op) {
         return n.name;
      }
   }
   // The result is never null, so callers hand it to a %s format unchecked. The strings are static
   // and must not be freed.
   return "***UNKNOWN***";
}

bool
GenIsBootable(SCSIDevice *)
{
   return false;
}

uint8_t
GenPnPDeviceType(SCSIDevice *)
{
   Log("SCSI: Request for PnP device type not handled by super class!\n");
   return 255;
}

const char *
GenProductName(SCSIDevice *)
{
   Log("SCSI: Request for product name not handled by super class!\n");
   return "Unknown SCSI device";
}

void
GenGetGeometry(SCSIDevice *, uint32_t *cyl, uint32_t *heads, uint32_t *sectors)
{
   // All three results are written, so none of the pointers may be null. A caller that divides by
   // them must expect zeros.
   Log("SCSI: Request for device geometry not handled by super class!\n");
   *cyl = *heads = *sectors = 0;
}

// Filled by position, so the order must follow SCSI_DEVICE_METHODS. Every slot is set, which means
// the first layer added on top finds a super method for whatever it overrides.
const SCSIDeviceMethods kGeneric = {
   GenIsOpcodeSupported, GenAbortCommand,      GenAbortAll,   GenExecute,
   GenCheckpoint,        GenCheckpointCommand, GenDestroy,    GenRequestSense,
   GenCompleteCommand,   GenModePageLength,    GenModePage,   GenIsMediaAccess,
   GenTransferDirection, GenOpcodeName,        GenIsBootable, GenPnPDeviceType,
   GenProductName,       GenGetGeometry,
};

/* Writes the pages of a MODE SENSE behind the header; false when the
 * command ended with an error. */
bool
ModeSensePages(SCSIDevice *d, uint32_t lun, SCSICommand *cmd, uint8_t *at, uint32_t page,
               uint32_t *written)
{
   // Large enough for the fullest case: pages 1 to 62 plus page 0 make 63 entries.
   uint32_t pages[64], n = 0;
   if (page == MODE_ALL_PAGES) {
      // Stops at 62 because 0x3F is the request for all pages and cannot name a page itself. Page
      // 0 is put last, after the numbered ones. The generic mask yields 2, 9, 10.
      for (uint32_t p = 1; p <= 62; p++) {
         if (d->modePages & (1ull << p)) {
            pages[n++] = p;
         }
      }
      if (d->modePages & 1) {
         pages[n++] = 0;
      }
   } else if (d->modePages & (1ull << page)) {
      pages[n++] = page;
   } else {
      Log("SCSI %d:%d: %s for unsupported page 0x%x\n", (int)d->bus->index,
          (int)SCSIDevice_TargetId(d), d->ops.opcodeName(d, cmd->cdb[0]), (unsigned)page);
      SCSIDevice_SetSenseInvalidField(d, cmd, true, 2);
      return false;
   }
   for (uint32_t k = 0; k < n; k++) {
      uint32_t len = d->ops.modePageLength(d, lun, pages[k]);
      // Room is checked page by page before writing. All generic pages in MODE SENSE(6) need 4 +
      // 14 + 10 + 10 = 38 bytes; with 20, page 2 fits, 2 bytes remain and page 9 ends the command
      // with an error, page 2 staying in the buffer.
      if (cmd->dataLen < len) {
         SCSIDevice_SetSense(d, cmd, SCSI_KEY_ILLEGAL_REQUEST, ASC_PARAM_LIST_LENGTH, 0);
         return false;
      }
      d->ops.modePage(d, lun, cmd, pages[k], at + *written);
      *written += len;
      cmd->dataLen -= len;
   }
   return true;
}

} // namespace

SCSIDevice *
SCSIDevice_Create(SCSIBus *bus, uint8_t type, size_t objectSize)
{
   if (objectSize < sizeof(SCSIDevice)) {
      objectSize = sizeof(SCSIDevice);
   }
   // The zeroed memory is relied on: null heads are empty queues, and a sense byte 0 without
   // SENSE_VALID means no sense is held.
   SCSIDevice *d = (SCSIDevice *)calloc(1, objectSize);
   if (d == nullptr) {
      NOT_IMPLEMENTED_TAG("F(700)");
   }
   // Must precede SCSIDevice_AddLayer, whose search for the root stops only at an object that is
   // its own root; a null here would be followed.
   d->root = d;
   d->type = type;
   d->lunMask = 1;
   d->bus = bus;
   d->modePages = GENERIC_PAGES;
   // The active table is still empty at this point, so the super slots of the generic layer stay
   // null. The generic methods are the end of each chain.
   SCSIDevice_AddLayer(&d->generic, d, &kGeneric);
   return d;
}

// Puts a subclass's methods in force. The layer added last is called first and reaches the earlier
// one through its super table. The layer must live as long as the device, since its overrides look
// there.
void
SCSIDevice_AddLayer(SCSILayer *layer, SCSIDevice *object, const SCSIDeviceMethods *table)
{
   SCSIDevice *root = object;
   while (root->root != root) {
      root = root->root;
   }
   layer->link = object;
// A null slot in the table means "not overridden": the root keeps its method and layer->super is
// left untouched for that slot. An override may therefore use only the super entries of slots its
// own table fills.
#define SCSI_LAYER_SLOT(ret, name, params)                                                         \
   if (table->name != nullptr) {                                                                   \
      layer->super.name = root->ops.name;                                                          \
      root->ops.name = table->name;                                                                \
   }
   SCSI_DEVICE_METHODS(SCSI_LAYER_SLOT)
#undef SCSI_LAYER_SLOT
}

// Finds the id by comparing pointers with the bus slots, so dev has to be the very object placed
// there. A device in no slot is a panic, not an error value.
uint32_t
SCSIDevice_TargetId(const SCSIDevice *dev)
{
   for (uint32_t id = 0; id < SCSI_MAX_TARGETS; id++) {
      if (dev->bus->targets[id] == dev) {
         return id;
      }
   }
   Panic("PANIC %s:%d\n", "F(700)", __LINE__);
}

// Stores the sense and then ends the command, in that order, so the data is in place when the
// adapter reacts. Each target has one sense area, and a later error overwrites it. The command is
// not unlinked; queued ones go through completeCommand.
void
SCSIDevice_SetSense(SCSIDevice *dev, SCSICommand *cmd, uint8_t key, uint8_t asc, uint8_t ascq)
{
   uint8_t *s = dev->root->sense;
   memset(s, 0, SCSI_SENSE_SIZE);
   s[0] = SENSE_VALID | SENSE_FIXED;
   s[2] = key & 0x0F;
   // Eight leading bytes plus these 10 make up SCSI_SENSE_SIZE, 18.
   s[7] = SENSE_ADDITIONAL;
   s[12] = asc;
   s[13] = ascq;
   DevAdapter(dev)->commandDoneWithError(DevAdapter(dev), cmd, SCSI_HOST_OK, SCSI_STATUS_CHECK);
}

// Fills the sense itself instead of calling SCSIDevice_SetSense, which would end the command
// before the field pointer was in place. Field 2 of the CDB gives the bytes C0 00 02 at offsets 15
// to 17.
void
SCSIDevice_SetSenseInvalidField(SCSIDevice *dev, SCSICommand *cmd, bool inCDB, uint16_t field)
{
   uint8_t *s = dev->root->sense;
   memset(s, 0, SCSI_SENSE_SIZE);
   s[0] = SENSE_VALID | SENSE_FIXED;
   s[2] = SCSI_KEY_ILLEGAL_REQUEST;
   s[7] = SENSE_ADDITIONAL;
   s[12] = ASC_INVALID_FIELD;
   s[15] = (uint8_t)(SENSE_SKSV | (inCDB ? SENSE_IN_CDB : 0));
   SCSI_PutBe16(s + 16, field);
   DevAdapter(dev)->commandDoneWithError(DevAdapter(dev), cmd, SCSI_HOST_OK, SCSI_STATUS_CHECK);
}

bool
SCSIDevice_ModeSense(SCSIDevice *dev, uint32_t lun, SCSICommand *cmd)
{
   SCSIDevice *d = dev->root;
   const uint8_t *cdb = cmd->cdb;
   // Byte 2 holds the page control in its top two bits and the page code in the other six. 0x3F
   // asks for the current values of all pages; 0xC2 asks for the saved values of page 2 and is
   // refused. The mask also keeps the page below 64, as the shifts in ModeSensePages need.
   uint32_t pc = cdb[2] >> 6, page = cdb[2] & 0x3F;
   if (pc == MODE_PC_SAVED) {
      SCSIDevice_SetSense(d, cmd, SCSI_KEY_ILLEGAL_REQUEST, ASC_SAVING_UNSUPPORTED, 0);
      return false;
   }
   bool ten = cdb[0] == SCSI_MODE_SENSE10;
   uint32_t header = ten ? 8 : 4;
   if (cmd->data == nullptr || cmd->dataLen < header) {
      SCSIDevice_SetSense(d, cmd, SCSI_KEY_ILLEGAL_REQUEST, ASC_PARAM_LIST_LENGTH, 0);
      return false;
   }
   uint8_t *out = cmd->data;
   // The zeroed header also states a block descriptor length of 0, so the pages follow it
   // directly.
   memset(out, 0, header);
   cmd->dataLen -= header;
   uint32_t written = 0;
   if (!ModeSensePages(d, lun, cmd, out + header, page, &written)) {
      return false;
   }
   /* The mode data length counts the bytes that follow it. */
   if (ten) {
      // With the 34 bytes of generic pages this is 8 - 2 + 34 = 40; the one-byte field of the
      // short form gets 4 - 1 + 34 = 37.
      SCSI_PutBe16(out, header - 2 + written);
   } else {
      out[0] = (uint8_t)(header - 1 + written);
   }
   return true;
}

// A single command is linked to itself, and the tail is always head->prev, so appending needs no
// walk. The command must not be in a queue already, because its links are overwritten.
void
SCSIQueue_Append(SCSIQueue *q, SCSICommand *cmd)
{
   if (q->head == nullptr) {
      cmd->next = cmd->prev = cmd;
      q->head = cmd;
      return;
   }
   SCSICommand *tail = q->head->prev;
   cmd->prev = tail;
   cmd->next = q->head;
   tail->next = cmd;
   q->head->prev = cmd;
}

// The command must be in q; this is not checked. One that is linked to itself was the only entry,
// so the queue becomes empty. Both links are null afterwards, so read next before the call if it
// is still needed.
void
SCSIQueue_Remove(SCSIQueue *q, SCSICommand *cmd)
{
   if (cmd->next == cmd) {
      q->head = nullptr;
   } else {
      cmd->prev->next = cmd->next;
      cmd->next->prev = cmd->prev;
      if (q->head == cmd) {
         q->head = cmd->next;
      }
   }
   cmd->next = cmd->prev = nullptr;
}

// Compares addresses and does not read cmd's links, so it may be asked about a command that was
// never queued.
bool
SCSIQueue_Contains(const SCSIQueue *q, const SCSICommand *cmd)
{
   const SCSICommand *c = q->head;
   if (c == nullptr) {
      return false;
   }
   do {
      if (c == cmd) {
         return true;
      }
      c = c->next;
   } while (c != q->head);
   return false;
}

uint32_t
SCSIQueue_Count(const SCSIQueue *q)
{
   const SCSICommand *c = q->head;
   uint32_t n = 0;
   if (c == nullptr) {
      return 0;
   }
   do {
      n++;
      c = c->next;
   } while (c != q->head);
   return n;
}

// Does nothing when neither queue holds the command, which lets GenCompleteCommand serve unqueued
// commands too.
void
SCSIDevice_Unlink(SCSIDevice *dev, SCSICommand *cmd)
{
   SCSIDevice *r = dev->root;
   if (SCSIQueue_Contains(&r->active, cmd)) {
      SCSIQueue_Remove(&r->active, cmd);
   } else if (SCSIQueue_Contains(&r->ready, cmd)) {
      SCSIQueue_Remove(&r->ready, cmd);
   }
}

void
SCSIDevice_Queue(SCSIDevice *dev, SCSICommand *cmd, SCSIStartFn start)
{
   SCSIDevice *r = dev->root;
   cmd->owner = r;
   cmd->start = start;
   if (r->active.head == nullptr) {
      // Linked before it is started, because the start routine may complete the command at once
      // and completion has to find it in the queue. For the same reason args must be filled in
      // before SCSIDevice_Queue is called.
      SCSIQueue_Append(&r->active, cmd);
      start(r, cmd);
   } else {
      SCSIQueue_Append(&r->ready, cmd);
   }
}

void
SCSIDevice_StartNext(SCSIDevice *dev)
{
   SCSIDevice *r = dev->root;
   // Loops because a start routine may finish its command at once and leave the active queue empty
   // again. It stops as soon as a started command stays active, which keeps at most one active at
   // a time.
   while (r->active.head == nullptr && r->ready.head != nullptr) {
      SCSICommand *c = r->ready.head;
      SCSIQueue_Remove(&r->ready, c);
      SCSIQueue_Append(&r->active, c);
      if (c->start == nullptr) {
         /* A restored command whose target forgot how to start it. */
         r->ops.completeCommand(r, c, SCSI_KEY_ABORTED, 0, 0);
         // Relies on completeCommand having unlinked c from the active queue. If an override left
         // it there, the loop would end and the waiting commands would stay behind it.
         continue;
      }
      c->start(r, c);
   }
}
