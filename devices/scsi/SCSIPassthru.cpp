/*
 * SCSIPassthru.cpp --
 *
 *    The pass-through target.  The main process queues the commands, one
 *    at a time in the I/O process; the I/O process writes the generic
 *    driver's request (header, CDB, data out), reads its answer and maps
 *    the driver's statuses; the main process copies the answer into the
 *    command's data area, never more than the guest asked for, and
 *    completes it.  Data moves through a buffer in the shared area, which
 *    both processes see.
 */
#include "devices/scsi/SCSIPassthru.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/host/AIO.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/GuiServices.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Forwards a guest's SCSI commands to a real device through the host's generic driver. PassExecute
// queues a command, PassStart copies it into the shared area, PassCommandRoutine exchanges it with
// the driver, and PassAnswer turns the result into data, sense and a completion, which starts the
// next command. The shared area holds one command at a time, so nothing may refill it before
// PassAnswer has finished reading. With in-process driver operations there is no channel, and the
// same routines run directly inside PassRun. A successful INQUIRY also sets the device type, which
// selects the table of opcode names and directions.
const char kTag[] = "F(702)";

enum {
   NAME_SIZE = 32,
   FILE_SIZE = 1024,
   SENSE_AREA = 256,
   DRIVER_SENSE = 8,
   LED_KIND_PASSTHRU = 4,
   PASS_CDB_MAX = 12,
};

/* Shared by the main process and the target's I/O process. */
struct PassShared {
   char name[NAME_SIZE];
   char fileName[FILE_SIZE];
   // Tells whether the exchange with the driver worked, not whether the device was content: a
   // check condition still arrives with 1 here and shows in targetStatus.
   uint32_t status; // 1 done (or open), 0 failed
   uint32_t hostStatus;
   uint32_t targetStatus;
   uint8_t sense[SENSE_AREA];
   uint32_t senseLen;
   /* The I/O process's own. */
   int32_t fd;
   int32_t version;
   int32_t timeout;
   int32_t sgTableSize;
   int32_t reservedSize;
   // The most data one request may carry: the driver's reserved size, held between 0 and
   // SG_BOUNCE_MAX.
   uint32_t bounceCap;
   /* The command being served. */
   uint32_t xferType;
   uint32_t residual;
   uint32_t cdbLen;
   uint32_t dataLen; // bytes out, or room for bytes in
   uint32_t dataIn;  // bytes the device answered
   uint8_t cdb[PASS_CDB_MAX];
   uint8_t data[SG_BOUNCE_MAX];
   // Room for the largest request in one piece, as header, CDB and data go out in a single write.
   // The answer is read back into the same bytes.
   uint8_t io[SG_HEADER_SIZE + PASS_CDB_MAX + SG_BOUNCE_MAX];
};

// base comes first for the cast in PassOf; dev lies further in, so PassOfDevice has to subtract
// its offset.
struct PassTarget {
   SCSIDevice base;
   SCSILayer layer;
   Device dev;
   char name[NAME_SIZE];
   // Null when the driver operations run in this process; PassRun, PassWait and the power-off code
   // branch on it.
   AIOChannel *channel;
   PassShared *sh;
   bool logging;
   uint32_t logMax;
   char *logBuf;
   // The command whose request is in the shared area, or null. PassAnswer ignores an answer that
   // finds it null.
   SCSICommand *current;
};

/* ---- the host's generic driver ----------------------------------------- */

int
HostOpen(const char *path)
{
   // O_NONBLOCK keeps the exclusive open from waiting for another holder of the device. It is
   // cleared afterwards because PassCommandRoutine relies on a read that blocks until the answer
   // is there.
   int fd = open(path, O_RDWR | O_EXCL | O_NONBLOCK);
   if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
   }
   return fd;
}

int
HostQuery(int fd, unsigned long request, int *value)
{
   return ioctl(fd, request, value);
}

ssize_t
HostWrite(int fd, const void *buf, size_t len)
{
   return write(fd, buf, len);
}

ssize_t
HostRead(int fd, void *buf, size_t len)
{
   return read(fd, buf, len);
}

void
HostClose(int fd)
{
   close(fd);
}

const SCSIGenericOps kHostOps = {HostOpen, HostQuery, HostWrite, HostRead, HostClose, false};
// Shared by the pass-through targets of a process. Creation looks at inProcess to decide whether a
// channel is made, so a replacement has to be in place before then.
const SCSIGenericOps *gOps = &kHostOps;

PassTarget *
PassOf(SCSIDevice *d)
{
   return (PassTarget *)d->root;
}

PassTarget *
PassOfDevice(Device *dev)
{
   return (PassTarget *)((uint8_t *)dev - offsetof(PassTarget, dev));
}

/* ---- I/O process routines --------------------------------------------- */

void
PassOpenRoutine(void *shared)
{
   PassShared *sh = (PassShared *)shared;
   Log("SCSI PASS-THRU: OPEN %s\n", sh->fileName);
   // Failure is assumed first, so the early return after a failed open needs no status of its own.
   sh->status = 0;
   if (sh->fd >= 0) {
      sh->status = 1; // already open: a reconnect
      return;
   }
   int fd = gOps->open(sh->fileName);
   if (fd < 0) {
      Msg_Post(MSG_ERROR, "scsi.passthru.openFailed",
               "%s: Unable to open SCSI pass-through device %s; the\nsystem returned \"%s\" for "
               "the specified filename.\n",
               sh->name, sh->fileName, strerror(errno));
      return;
   }
   // The values start at 0, so a query that fails without storing anything leaves a defined number
   // behind.
   int v = 0, t = 0, sg = 0, rs = 0;
   gOps->query(fd, SG_REQ_GET_VERSION_NUM, &v);
   gOps->query(fd, SG_REQ_GET_TIMEOUT, &t);
   gOps->query(fd, SG_REQ_GET_SG_TABLESIZE, &sg);
   gOps->query(fd, SG_REQ_GET_RESERVED_SIZE, &rs);
   // The version packs three parts in decimal: 30534 prints as 3.5.34.
   Log("SCSI PASS-THRU: Version %d.%d.%d Timeout %d S/G %d Mem Rsvd %d KB\n", v / 10000,
       v / 100 % 100, v % 100, t, sg, rs / 1024);
   sh->fd = fd;
   sh->version = v;
   sh->timeout = t;
   sh->sgTableSize = sg;
   sh->reservedSize = rs;
   // A negative size becomes 0 before the conversion to unsigned; otherwise it would turn into a
   // huge limit.
   sh->bounceCap = (uint32_t)std::min(std::max(rs, 0), (int)SG_BOUNCE_MAX);
   sh->status = 1;
}

void
PassCloseRoutine(void *shared)
{
   PassShared *sh = (PassShared *)shared;
   Log("SCSI PASS-THRU: CLOSE %s\n", sh->fileName);
   if (sh->fd >= 0) {
      gOps->close(sh->fd);
   }
   // Marks the device as closed, so that a second close does nothing and a later open really
   // opens.
   sh->fd = -1;
   sh->status = 1;
}

// Makes up fixed-format sense data for a request that got no usable answer. With a length of 12,
// PassAnswer finds the key in byte 2 but no additional code, as that would start at byte 12.
void
PassFail(PassShared *sh)
{
   memset(sh->sense, 0, sizeof sh->sense);
   sh->sense[0] = 0x70;
   sh->sense[2] = SCSI_KEY_NOT_READY;
   sh->senseLen = 12;
   sh->status = 0;
   sh->dataIn = 0;
}

// Only the low four bits are looked at. The sense bit alone, 0x08, is not zero, so it is logged
// and then maps to 0 through the default.
uint32_t
PassHostStatus(PassShared *sh, uint32_t driver)
{
   if ((driver & 0x0F) == 0) {
      return 0;
   }
   Log("%s: Unexpected driver status 0x%x\n", sh->name, driver);
   switch (driver & 0x0F) {
   case 2:
      return 0x27;
   case 3:
   case 4:
      return 0x12;
   case 5:
      return 0x1A;
   case 6:
      return 0x11;
   case 7:
      return 0x20;
   default:
      return 0;
   }
}

// The driver delivers the SCSI status byte shifted right by one: CHECK CONDITION, 0x02, arrives as
// 1 and BUSY, 0x08, as 4.
uint32_t
PassTargetStatus(uint32_t st)
{
   switch (st) {
   case 0:
   case 2:
   case 8:
   case 10:
      return SCSI_STATUS_GOOD;
   case 1:
   case 17:
      return SCSI_STATUS_CHECK;
   case 4:
      return SCSI_STATUS_BUSY;
   /* Anything else is not a status a device gives: taken as a failure. */
   default:
      return SCSI_STATUS_CHECK;
   }
}

void
PassCommandRoutine(void *shared)
{
   PassShared *sh = (PassShared *)shared;
   uint32_t len = sh->dataLen;
   if (len > sh->bounceCap) {
      Log("%s: Pass through request too large (%d), truncated tomax allowed by the host SCSI "
          "adapter (%d)\n",
          sh->name, (int)len, (int)sh->bounceCap);
      // PassStart has already limited the length to SG_BOUNCE_MAX; this second cut applies what
      // the opened device allows, which may be less.
      len = sh->bounceCap;
   }
   bool in = sh->xferType == SCSI_XFER_IN, out = sh->xferType == SCSI_XFER_OUT;
   uint32_t cdbLen = std::min<uint32_t>(sh->cdbLen, sizeof sh->cdb);
   uint8_t *h = sh->io;
   memset(h, 0, SG_HEADER_SIZE);
   // The reply length counts the header, so a command without data in still expects a header back.
   SCSI_PutLe32(h + SGH_REPLY_LEN, SG_HEADER_SIZE + (in ? len : 0));
   SCSI_PutLe32(h + SGH_PACK_ID, 0);
   SCSI_PutLe32(h + SGH_FLAGS, cdbLen == 12 ? 1 : 0);
   memcpy(h + SG_HEADER_SIZE, sh->cdb, cdbLen);
   // Data out follows the CDB directly, so its place moves with the CDB length: a 6-byte CDB puts
   // it 6 bytes behind the header.
   size_t wlen = SG_HEADER_SIZE + cdbLen;
   if (out) {
      memcpy(h + wlen, sh->data, len);
      wlen += len;
   }
   ssize_t n = gOps->write(sh->fd, h, wlen);
   // A partial write counts as failure, since the driver takes a request as one whole write.
   if (n != (ssize_t)wlen) {
      Log("%s PASS-THRU: write returned %d (errno %d), expected %d\n", sh->name, (int)n, errno,
          (int)wlen);
      PassFail(sh);
      return;
   }
   size_t rlen = SG_HEADER_SIZE + (in ? len : 0);
   n = gOps->read(sh->fd, h, rlen);
   // An answer shorter than the header has no statuses to read, and one longer than asked for
   // would not fit the sizes used below.
   if (n < SG_HEADER_SIZE || (size_t)n > rlen) {
      Log("%s PASS-THRU: read returned %d (errno %d), expected %d\n", sh->name, (int)n, errno,
          (int)rlen);
      PassFail(sh);
      return;
   }
   // The request went out with pack id 0, so any other number belongs to a different request.
   if (SCSI_Le32(h + SGH_PACK_ID) != 0) {
      Log("%s PASS-THRU: answer to another request (%u)\n", sh->name, SCSI_Le32(h + SGH_PACK_ID));
      PassFail(sh);
      return;
   }
   uint32_t flags = SCSI_Le32(h + SGH_FLAGS);
   // The driver status is bits 14 to 21 and the target status bits 1 to 5. Flags of 0x20002 give
   // driver 8, the sense bit, and target 1, a check condition.
   uint32_t driver = (flags >> 14) & 0xFF;
   sh->hostStatus = PassHostStatus(sh, driver);
   sh->targetStatus = PassTargetStatus((flags >> 1) & 0x1F);
   sh->senseLen = 0;
   if (sh->targetStatus == SCSI_STATUS_CHECK || (driver & DRIVER_SENSE)) {
      const uint8_t *s = h + SGH_SENSE;
      // Byte 7 counts the sense bytes after the first eight: a value of 10 means 18 in total,
      // before the limit of what the header can hold.
      sh->senseLen = std::min<uint32_t>(s[7] + 8u, SG_SENSE_SIZE);
      memset(sh->sense, 0, sizeof sh->sense);
      memcpy(sh->sense, s, sh->senseLen);
   }
   // The read was limited to header plus len, so this is at most len and fits in data.
   sh->dataIn = in ? (uint32_t)n - SG_HEADER_SIZE : 0;
   if (in) {
      memcpy(sh->data, h + SG_HEADER_SIZE, sh->dataIn);
   }
   sh->residual = 0;
   sh->status = 1;
}

/* ---- names by device type --------------------------------------------- */

struct OpRow {
   uint8_t op;
   uint8_t dir; // SCSI_XFER_*, 0 when the type gives only a name
   const char *name;
};

const OpRow kDisk[] = {
   {0x01, 3, "REZERO UNIT"},       {0x04, 2, "FORMAT UNIT"},      {0x08, 1, "READ(6)"},
   {0x0A, 2, "WRITE(6)"},          {0x0B, 3, "SEEK(6)"},          {0x1B, 3, "START UNIT"},
   {0x1C, 1, "RECV DIAGNOSTIC"},   {0x1E, 3, "LOCK/UNLOCK DOOR"}, {0x25, 1, "READ CAPACITY"},
   {0x28, 1, "READ(10)"},          {0x2A, 2, "WRITE(10)"},        {0x2B, 3, "SEEK(10)"},
   {0x2E, 2, "WRITE VERIFY"},      {0x2F, 3, "VERFIY"},           {0x30, 2, "SEARCH DATA HIGH"},
   {0x31, 2, "SEARCH DATA EQUAL"}, {0x32, 2, "SEARCH DATA LOW"},  {0x33, 3, "SET LIMITS"},
   {0x34, 3, "PREFETCH"},          {0x35, 3, "SYNC CACHE"},       {0x36, 3, "LOCK/UNLOCK CACHE"},
   {0x3E, 1, "READ LONG"},         {0x3F, 2, "WRITE LONG"},       {0xA8, 1, "READ(12)"},
};
const OpRow kTape[] = {
   {0x01, 3, "WRITE FILEMARKS"},
   {0x04, 2, "FORMAT UNIT"},
   {0x05, 1, "READ BLOCK LIMITS"},
   {0x08, 1, "READ(6)"},
   {0x0A, 2, "WRITE(6)"},
   {0x0F, 1, "READ REVERSE"},
   {0x10, 3, "WRITE FILEMARKS"},
   {0x11, 3, "SPACE"},
   {0x19, 3, "ERASE"},
   {0x1B, 3, "LOAD/UNLOAD MEDIUM"},
   {0x1C, 1, "RECV DIAGNOSTIC RESULTS"},
   {0x1E, 3, "LOCK/UNLOCK DOOR"},
   {0x28, 1, "READ(10)"},
   {0x2A, 2, "WRITE(10)"},
   {0x2B, 3, "SEEK(10)"},
   {0x2F, 3, "VERIFY"},
   {0x34, 1, "READ POSITION"},
   {0x46, 1, "GET CONFIGURATION"},
   {0xA4, 1, "REPORT KEY"},
   {0xA8, 1, "READ(12)"},
};
const OpRow kPrinter[] = {
   {0x04, 2, "FORMAT"},      {0x0A, 2, "PRINT"},         {0x0B, 2, "SLEW AND PRINT"},
   {0x10, 3, "SYNC BUFFER"}, {0x1B, 3, "STOP PRINTING"}, {0x1C, 1, "RECV DIAGNOSTIC"},
};
// The row without a name still supplies a direction; PassOpcodeName asks the layer below for the
// name.
const OpRow kCdrom[] = {
   {0x01, 3, "REZERO UNIT"},
   {0x08, 1, "READ(6)"},
   {0x0B, 3, "SEEK(6)"},
   {0x1B, 3, "LOAD/UNLOAD MEDIUM"},
   {0x1C, 1, "RECV DIAGNOSTIC RESULTS"},
   {0x1E, 3, "LOCK/UNLOCK DOOR"},
   {0x25, 1, "READ CAPACITY"},
   {0x28, 1, "READ(10)"},
   {0x2B, 3, "SEEK(10)"},
   {0x2F, 3, "VERIFY"},
   {0x30, 2, "SEARCH DATA HIGH"},
   {0x31, 2, "SEARCH DATA EQUAL"},
   {0x32, 2, "SEARCH DATA LOW"},
   {0x33, 3, "SET LIMITS"},
   {0x34, 1, "PREFETCH"},
   {0x35, 3, "SYNC CACHE"},
   {0x36, 3, "LOCK/UNLOCK CACHE"},
   {0x3E, 1, "READ LONG"},
   {0x42, 1, "READ SUBCHANNEL"},
   {0x43, 1, "READ TOC"},
   {0x44, 1, "READ HEADER"},
   {0x45, 3, "PLAY AUDIO(10)"},
   {0x46, 1, "GET CONFIGURATION"},
   {0x47, 3, "PLAY AUDIO MSF"},
   {0x48, 3, "PLAY AUDIO TRACK"},
   {0x49, 3, "PLAY AUDIO RELATIVE"},
   {0x4B, 3, "PAUSE/RESUME"},
   {0x4E, 3, "STOP PLAY"},
   {0xA4, 1, "REPORT KEY"},
   {0xA5, 3, "PLAY AUDIO(12)"},
   {0xA8, 1, "READ(12)"},
   {0xA9, 3, nullptr},
   {0xAD, 1, "READ DVD STRUCTURE"},
   {0xAF, 3, "VERIFY(12)"},
   {0xB0, 2, "SEARCH DATA HIGH(12)"},
   {0xB1, 2, "SEARCH DATA EQUAL(12)"},
   {0xB2, 2, "SEARCH DATA LOW(12)"},
   {0xB3, 3, "SET LIMITS(12)"},
   {0xB8, 3, "SELECT CD-ROM SPEED"},
   {0xB9, 1, "READ CD MSF"},
   {0xBA, 3, "AUDIO SCAN"},
   {0xBC, 1, "SEND CD-ROM XA ADDCM DATA"},
   {0xBD, 3, "PLAY CD-ROM XA(12)"},
   {0xBE, 1, "READ CD"},
};
// These rows are searched before the CD-ROM table, so they hold additions and overrides: 0xB8 is
// READ ELEMENT STATUS here, but SELECT CD-ROM SPEED there.
const OpRow kWorm[] = {
   {0x2A, 2, "WRITE(10)"},
   {0x2D, 1, "READ UPDATED BLOCK"},
   {0x2E, 2, "WRITE VERIFY"},
   {0x38, 2, "MEDIUM SCAN"},
   {0x3D, 3, "UPDATE BLOCK"},
   {0x3E, 1, "READ LONG"},
   {0x3F, 2, "WRITE LONG"},
   {0xAA, 2, "WRITE(12)"},
   {0xAC, 2, "ERASE(12)"},
   {0xAE, 2, "WRITE VERIFY(12)"},
   {0xB7, 1, "READ DEFECT DATA(12)"},
   {0xB8, 1, "READ ELEMENT STATUS"},
};
const OpRow kScanner[] = {
   {0x08, 1, "READ(6)"},    {0x0A, 2, "WRITE(6)"},   {0x1B, 2, "SCAN"},
   {0x24, 2, "SET WINDOW"}, {0x25, 1, "GET WINDOW"}, {0x28, 1, "READ(10)"},
   {0x2A, 2, "WRITE(10)"},  {0xA4, 1, "REPORT KEY"}, {0xA8, 1, "READ(12)"},
};

struct TypeTable {
   const OpRow *rows;
   size_t count;
   bool cdromFallback;
};

// The macro takes the row count from sizeof, so it works on the arrays themselves and not on
// pointers to them. A type without a table gets zero rows.
TypeTable
PassTable(uint8_t type)
{
#define PASS_TABLE(t, cd)                                                                          \
   TypeTable                                                                                       \
   {                                                                                               \
      t, sizeof t / sizeof t[0], cd                                                                \
   }
   switch (type) {
   case 0:
      return PASS_TABLE(kDisk, false);
   case 1:
      return PASS_TABLE(kTape, false);
   case 2:
      return PASS_TABLE(kPrinter, false);
   case 4:
   case 7:
      return PASS_TABLE(kWorm, true);
   case 5:
      return PASS_TABLE(kCdrom, false);
   case 6:
      return PASS_TABLE(kScanner, false);
   default:
      return TypeTable{nullptr, 0, false};
   }
#undef PASS_TABLE
}

// The second pass exists for the types that fall back to CD-ROM. That table has no fallback of its
// own, so the search ends there. For type 4, READ TOC is not in the first table and is found in
// the second.
const OpRow *
PassFind(uint8_t type, uint8_t op)
{
   for (int pass = 0; pass < 2; pass++) {
      TypeTable t = PassTable(type);
      for (size_t i = 0; i < t.count; i++) {
         if (t.rows[i].op == op) {
            return &t.rows[i];
         }
      }
      if (!t.cdromFallback) {
         break;
      }
      type = SCSI_TYPE_CDROM;
   }
   return nullptr;
}

// A missing row or a direction of 0 leaves the choice to the layer below. The type comes from the
// last successful INQUIRY, so the answer can change once the device has identified itself.
uint8_t
PassTransferDirection(SCSIDevice *d, uint8_t op)
{
   const OpRow *r = PassFind(d->type, op);
   return r != nullptr && r->dir != 0 ? r->dir : PassOf(d)->layer.super.transferDirection(d, op);
}

const char *
PassOpcodeName(SCSIDevice *d, uint8_t op)
{
   const OpRow *r = PassFind(d->type, op);
   return r != nullptr && r->name != nullptr ? r->name : PassOf(d)->layer.super.opcodeName(d, op);
}

// buf is used only for a type without a fixed name, such as 13, which gives CLASS=0x0D. The result
// may point into buf and must not outlive it.
const char *
PassTypeName(uint8_t type, char *buf, size_t size)
{
   static const char *const kNames[] = {"DISK",       "TAPE",      "PRINTER", "CPU",   "WORM",
                                        "CDROM",      "SCANNER",   "OPTICAL", "MEDIA", "COM",
                                        "CLASS=0x0A", "CLASS=0xB", "RAID"};
   if (type < sizeof kNames / sizeof kNames[0]) {
      return kNames[type];
   }
   if (type == 31) {
      return "UNKNOWN";
   }
   snprintf(buf, size, "CLASS=0x%02X", type);
   return buf;
}

/* ---- logging ------------------------------------------------------------ */

const char *
PassHex(PassTarget *t, const uint8_t *p, uint32_t n, const char **more)
{
   // Each byte takes three characters, and the buffer has 3 * logMax + 1. It is shared, so a
   // result has to be logged before the next call, and the buffer exists only while logging is on.
   uint32_t k = std::min(n, t->logMax);
   char *o = t->logBuf;
   for (uint32_t i = 0; i < k; i++) {
      snprintf(o + 3 * i, 4, " %02X", p[i]);
   }
   o[3 * k] = '\0';
   *more = k < n ? " ..." : "";
   return o;
}

void
PassLogInquiry(PassTarget *t, const uint8_t *d, uint32_t n)
{
   static const char *const kQual[] = {"(CONNECTED)", "(NOT CONNECTED)", "<PQUAL=2>",
                                       "(NO DEVICE)", "<PQUAL=4>",       "<PQUAL=5>",
                                       " <PQUAL=6>",  "<PQUAL=7>"};
   static const char *const kAnsi[] = {"ANSI SCSI-1", "ANSI CCS", "ANSI SCSI-2", "ANSI SCSI-3",
                                       "<ANSI=4>",    "<ANSI=5>", "<ANSI=6>",    "<ANSI=7>"};
   char type[16];
   // Byte 4 counts the bytes after itself. The vendor field ends at byte 15, so it needs a count
   // of at least 11, and n must cover it too. The fields have no terminating zero, hence the
   // precision in the formats.
   uint8_t addl = n > 4 ? d[4] : 0;
   char vendor[9] = "???", product[17] = "???", rev[5] = "???";
   if (addl > 10 && n >= 16) {
      snprintf(vendor, sizeof vendor, "%.8s", (const char *)d + 8);
   }
   if (addl > 18 && n >= 32) {
      snprintf(product, sizeof product, "%.16s", (const char *)d + 16);
   }
   if (addl > 34 && n >= 36) {
      snprintf(rev, sizeof rev, "%.4s", (const char *)d + 32);
   }
   Log("%s: %s %s %s MFR=\"%.8s\" PRODUCT=\"%.16s\" REVISION=\"%.4s\"\n", t->name,
       PassTypeName(d[0] & 31, type, sizeof type), kQual[d[0] >> 5], kAnsi[n > 2 ? d[2] & 7 : 0],
       vendor, product, rev);
}

/* ---- the command path ------------------------------------------------- */

void
PassRun(PassTarget *t, void (*routine)(void *), AIOCompletion done)
{
   // Without a channel the routine and its completion have both run by the time this returns, so
   // callers must have set up current and the shared area beforehand.
   if (t->channel == nullptr) {
      routine(t->sh);
      if (done != nullptr && done != AIO_NullCompletion) {
         done(&t->dev);
      }
      return;
   }
   AIO_Request(t->channel, (AIOSlaveRoutine)routine, done);
}

void
PassWait(PassTarget *t)
{
   if (t->channel != nullptr) {
      AIO_WaitIdle(t->channel);
   }
}

void
PassCompletion(SCSIDevice *d, SCSICommand *cmd, uint8_t key, uint8_t asc, uint8_t ascq)
{
   d->ops.completeCommand(d, cmd, key, asc, ascq);
   SCSIDevice_StartNext(d);
}

void
PassAnswer(Device *dev)
{
   PassTarget *t = PassOfDevice(dev);
   PassShared *sh = t->sh;
   SCSICommand *cmd = t->current;
   // Cleared before the command completes, because the completion may start the next command,
   // which sets current again. For the same reason nothing may be read from the shared area after
   // the completion call.
   t->current = nullptr;
   if (cmd == nullptr) {
      return;
   }
   bool good = sh->status == 1 && sh->targetStatus == SCSI_STATUS_GOOD;
   /* The answer never goes past what the guest's data area holds. */
   uint32_t n =
      sh->xferType == SCSI_XFER_IN && cmd->data != nullptr ? std::min(sh->dataIn, cmd->dataLen) : 0;
   memcpy(cmd->data, sh->data, n);
   if (good && sh->xferType != SCSI_XFER_NONE && sh->residual != 0) {
      Log("SCSI PASS-THRU: Successful operation w/ non-zero residual %d\n", (int)sh->residual);
   }
   if (t->logging) {
      const char *more;
      Log("%s BTSTAT 0x%x SDSTAT 0x%x\n", t->name, sh->hostStatus, sh->targetStatus);
      if (sh->xferType == SCSI_XFER_IN) {
         const char *hex = PassHex(t, sh->data, n, &more);
         Log("%s RESULT:%s%s\n", t->name, hex, more);
      }
      if (sh->senseLen > 0) {
         const char *hex = PassHex(t, sh->sense, sh->senseLen, &more);
         Log("%s SENSE:%s%s\n", t->name, hex, more);
      }
   }
   if (good && cmd->cdb[0] == SCSI_INQUIRY && n > 0) {
      PassLogInquiry(t, sh->data, n);
      // From here on the opcode tables for this type apply: a first byte of 0x05 selects the
      // CD-ROM names and directions.
      t->base.type = sh->data[0] & 31;
   }
   // What remains is the part left unfilled: 36 bytes of room and 20 answered leave 16.
   cmd->dataLen -= n;
   if (good) {
      cmd->completion(&t->base, cmd, SCSI_KEY_NONE, 0, 0);
      return;
   }
   /* A failure without sense data must not read as success. */
   uint8_t key = sh->senseLen > 2 ? sh->sense[2] & 0x0F : SCSI_KEY_NONE;
   // A BUSY status without sense data ends up here as well and is reported as not ready.
   if (key == SCSI_KEY_NONE) {
      cmd->completion(&t->base, cmd, SCSI_KEY_NOT_READY, 0, 0);
      return;
   }
   cmd->completion(&t->base, cmd, key, sh->senseLen > 12 ? sh->sense[12] : 0,
                   sh->senseLen > 13 ? sh->sense[13] : 0);
}

void
PassStart(SCSIDevice *d, SCSICommand *cmd)
{
   PassTarget *t = PassOf(d);
   PassShared *sh = t->sh;
   if (t->logging) {
      const char *more;
      const char *hex = PassHex(t, cmd->cdb, cmd->cdbLen, &more);
      Log("%s CDB%d: %s\n", t->name, (int)cmd->cdbLen, hex);
      if (cmd->xferType == SCSI_XFER_OUT && cmd->data != nullptr) {
         hex = PassHex(t, cmd->data, cmd->dataLen, &more);
         Log("%s PARAMS:%s%s\n", t->name, hex, more);
      }
   }
   // Set before either path below, since PassAnswer needs it and may run before this function
   // returns.
   t->current = cmd;
   sh->xferType = cmd->xferType;
   sh->dataLen = std::min<uint32_t>(cmd->data != nullptr ? cmd->dataLen : 0, SG_BOUNCE_MAX);
   sh->dataIn = 0;
   sh->residual = 0;
   // With no open device the command still goes through PassAnswer, so it is completed and the
   // queue moves on.
   if (!t->dev.connected || sh->fd < 0) {
      PassFail(sh);
      PassAnswer(&t->dev);
      return;
   }
   sh->cdbLen = std::min<uint32_t>(cmd->cdbLen, sizeof sh->cdb);
   memcpy(sh->cdb, cmd->cdb, sh->cdbLen);
   if (cmd->xferType == SCSI_XFER_OUT) {
      memcpy(sh->data, cmd->data, sh->dataLen);
   }
   PassRun(t, PassCommandRoutine, PassAnswer);
}

bool
PassExecute(SCSIDevice *d, uint32_t lun, SCSICommand *cmd)
{
   // A lun the target does not have is answered by the layer below, not the host's device. The
   // test against 16 comes first to keep the shift in range.
   if (lun >= 16 || !(d->lunMask & (1u << lun))) {
      return PassOf(d)->layer.super.execute(d, lun, cmd);
   }
   cmd->completion = PassCompletion;
   SCSIDevice_Queue(d, cmd, PassStart);
   return false;
}

// The device itself judges its opcodes, so none is refused here.
bool
PassIsOpcodeSupported(SCSIDevice *, uint32_t, uint8_t, uint32_t)
{
   return true;
}

// One pair of routines serves whatever command is queued, so no look at the opcode is needed when
// the pointers are rebuilt.
bool
PassCheckpointCommand(SCSIDevice *d, SCSICommand *cmd, CheckpointState *cs, const char *name,
                      int32_t i)
{
   if (!PassOf(d)->layer.super.checkpointCommand(d, cmd, cs, name, i)) {
      return false;
   }
   cmd->completion = PassCompletion;
   cmd->start = PassStart;
   return true;
}

bool
PassConnectCb(Device *dev, bool on)
{
   return SCSIPassthru_Connect(&PassOfDevice(dev)->base, on);
}

// Waits for the channel to become idle, so that a checkpoint is not taken in the middle of an
// exchange with the device.
bool
PassPrepareCb(CheckpointState *cs, Device *dev)
{
   (void)cs;
   PassWait(PassOfDevice(dev));
   return true;
}

void
PassPowerOffCb(Device *dev)
{
   PassTarget *t = PassOfDevice(dev);
   if (t->channel != nullptr) {
      AIO_Cancel(t->channel);
   }
   // With current gone, an answer that still arrives finds no command to complete.
   t->current = nullptr;
   PassRun(t, PassCloseRoutine, AIO_NullCompletion);
   // The close routine works on the shared area, so it has to finish before the area is given up.
   PassWait(t);
   free(t->logBuf);
   t->logBuf = nullptr;
   t->logging = false;
   // The area is freed here only if it came from calloc; with a channel it was supplied by
   // AIO_Create.
   if (t->channel == nullptr) {
      free(t->sh);
   }
   // SCSIPassthru_Connect takes the null as a sign that the target is powered off and returns
   // false.
   t->sh = nullptr;
   /* The object itself goes with its bus. */
}

void
PassRegisterRoutines()
{
   static bool done;
   if (!done) {
      AIO_RegisterRoutine(PassOpenRoutine);
      AIO_RegisterRoutine(PassCloseRoutine);
      AIO_RegisterRoutine(PassCommandRoutine);
      done = true;
   }
}

} // namespace

void
SCSIPassthru_SetOps(const SCSIGenericOps *ops)
{
   gOps = ops != nullptr ? ops : &kHostOps;
}

SCSIDevice *
SCSIPassthru_Create(SCSIBus *bus, const char *name)
{
   PassTarget *t = (PassTarget *)SCSIDevice_Create(bus, SCSI_TYPE_NONE, sizeof(PassTarget));
   snprintf(t->name, sizeof t->name, "%s", name);
   t->dev.name = t->name;
   t->dev.powerOff = PassPowerOffCb;
   t->dev.checkpointPrepare = PassPrepareCb;
   t->dev.connect = PassConnectCb;
   Device_Add(bus->vm, &t->dev);
   void *area = nullptr;
   if (!gOps->inProcess) {
      PassRegisterRoutines();
      t->channel = AIO_Create(&t->dev, t->name, sizeof(PassShared), &area);
      if (t->channel == nullptr || area == nullptr) {
         NOT_IMPLEMENTED_TAG(kTag);
      }
   } else {
      area = calloc(1, sizeof(PassShared));
      if (area == nullptr) {
         NOT_IMPLEMENTED_TAG(kTag);
      }
   }
   t->sh = (PassShared *)area;
   // Zero is a valid descriptor, so a fresh area has to be marked as not open before the first
   // connect.
   t->sh->fd = -1;
   snprintf(t->sh->name, sizeof t->sh->name, "%s", t->name);
   t->logging = Config_GetBool(FALSE, "scsi.passthru.logging") != 0;
   int32_t max = Config_GetLong(20, "scsi.passthru.logmaxdata");
   t->logMax = max > 0 ? (uint32_t)max : 0;
   if (t->logging) {
      // The default of 20 bytes needs 61 characters. If the allocation fails, the target works on
      // without logging.
      t->logBuf = (char *)malloc(3 * (size_t)t->logMax + 1);
      if (t->logBuf == nullptr) {
         Msg_Post(MSG_WARNING, "scsi.passthru.nologbuf",
                  "Unable to allocate buffer for SCSI pass-through logging;\nthe system returned: "
                  "%s.\nDisabling SCSI pass-through logging.\n",
                  strerror(errno));
         t->logging = false;
      }
   }
   Led *led = Gui().ledCreate(t->name, t->name, LED_KIND_PASSTHRU, 0);
   if (t->channel != nullptr) {
      AIO_SetIndicator(t->channel, led);
   }
   static const SCSIDeviceMethods kPass = [] {
      SCSIDeviceMethods m = {};
      m.isOpcodeSupported = PassIsOpcodeSupported;
      m.execute = PassExecute;
      m.checkpointCommand = PassCheckpointCommand;
      m.transferDirection = PassTransferDirection;
      m.opcodeName = PassOpcodeName;
      return m;
   }();
   SCSIDevice_AddLayer(&t->layer, &t->base, &kPass);
   return &t->base;
}

bool
SCSIPassthru_Connect(SCSIDevice *dev, bool on)
{
   PassTarget *t = PassOf(dev);
   PassShared *sh = t->sh;
   if (sh == nullptr) {
      return false;
   }
   // Disconnecting leaves the descriptor open, so a later connect finds it and succeeds without
   // another open. Resetting the type drops the old opcode table until an INQUIRY is answered
   // again.
   if (!on) {
      PassWait(t);
      t->base.type = SCSI_TYPE_NONE;
      t->dev.connected = 0;
      return true;
   }
   char *file = Config_GetPathName(nullptr, "%s.fileName", t->name);
   if (file == nullptr) {
      Msg_Append("msg.disk.noFile", "%s.fileName is undefined.\n", t->name);
      return false;
   }
   snprintf(sh->fileName, sizeof sh->fileName, "%s", file);
   free(file);
   t->dev.hostName = sh->fileName;
   PassWait(t);
   // The request needs no completion, because the wait that follows makes the open synchronous;
   // after it, status holds the result of the open.
   PassRun(t, PassOpenRoutine, AIO_NullCompletion);
   PassWait(t);
   t->dev.connected = sh->status == 1 ? 1 : 0;
   return sh->status == 1;
}
