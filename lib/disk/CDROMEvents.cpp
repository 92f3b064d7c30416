/*
 * CDROMEvents.cpp --
 *
 *    What the guest learns when the drive's medium comes and goes.  The
 *    disk layer tells the drive when the user connects or disconnects it
 *    while the machine runs; the drive keeps one media event for GET
 *    EVENT STATUS NOTIFICATION (polled form, media class) and, for a new
 *    medium, one unit attention (6, 0x28) for the next command that
 *    reports it.  A guest that polls for events (Linux polls with both
 *    commands) so learns that the disc went away and came back, and drops
 *    what it cached of the old one.
 */
#include <cstring>

#include "lib/disk/CDROMDisk.h"

namespace {

enum : uint8_t {
   OP_REQUEST_SENSE = 0x03,
   OP_INQUIRY = 0x12,
   OP_GET_CONFIGURATION = 0x46,
   OP_GET_EVENT_STATUS = 0x4A,

   GESN_POLLED = 0x01,          // byte 1: the polled form (the only one the drive has)
   GESN_CLASS_MEDIA = 4,        // notification class of media events
   GESN_NEA = 0x80,             // header byte 2: no event class that was asked for is supported
   MEDIA_STATUS_PRESENT = 0x02, // media status byte: a medium is in the drive
};

/* Event classes this drive reports, as a bit mask of classes. */
const uint8_t kSupportedClasses = 1u << GESN_CLASS_MEDIA;

const uint32_t kHeaderSize = 4;
const uint32_t kMediaReplySize = 8;

uint32_t
Be16(const uint8_t *p)
{
   return (uint32_t)p[0] << 8 | p[1];
}

/* Whether the drive holds a readable medium; asks the host drive without opening its data
 * descriptor when an ioctl descriptor is there. */
bool
MediumPresent(CdromState *st)
{
   if (!st->connected) {
      return FALSE;
   }
   if (st->ioctlFd < 0 && CDROMHost_OpenData(st) < 0) {
      return FALSE;
   }
   return CDROM_present(st);
}

} // namespace

void
CDROM_MediumArrived(CdromState *st)
{
   st->mediaEvent = CDROM_EVENT_NEW_MEDIA;
   st->unitAttention = TRUE;
   // A "no disc" kept from before the connection says nothing of the disc now in the drive.
   st->cacheTime = 0;
}

void
CDROM_MediumRemoved(CdromState *st)
{
   st->mediaEvent = CDROM_EVENT_MEDIA_REMOVAL;
   st->unitAttention = FALSE;
}

void
CDROM_EjectRequested(CdromState *st)
{
   st->mediaEvent = CDROM_EVENT_EJECT_REQUEST;
}

bool
AtapiCdromUnitAttention(CdromState *st, uint8_t op, CdromResult *r)
{
   // As MMC drives do, the commands that ask about the drive's state never report it.
   switch (op) {
   case OP_REQUEST_SENSE:
   case OP_INQUIRY:
   case OP_GET_CONFIGURATION:
   case OP_GET_EVENT_STATUS:
      return FALSE;
   default:
      break;
   }
   if (!AtapiCdromTakeUnitAttention(st)) {
      return FALSE;
   }
   CdromSetSense(r, 6, 0x28);
   return TRUE;
}

bool
AtapiCdromTakeUnitAttention(CdromState *st)
{
   if (!st->unitAttention) {
      return FALSE;
   }
   st->unitAttention = FALSE;
   return TRUE;
}

void
AtapiCdromEventStatus(CdromState *st, const uint8_t *p, CdromResult *r, uint8_t *buf)
{
   if ((p[1] & GESN_POLLED) == 0) {
      CdromSetSense(r, 5, 0x24); // the asynchronous form is not offered
      r->transferLength = 0;
      return;
   }
   uint32_t alloc = Be16(p + 7);
   uint8_t reply[kMediaReplySize];
   memset(reply, 0, sizeof reply);
   uint32_t total = kHeaderSize;
   reply[3] = kSupportedClasses;
   if ((p[4] & kSupportedClasses) == 0) {
      reply[2] = GESN_NEA;
   } else {
      total = kMediaReplySize;
      reply[2] = GESN_CLASS_MEDIA;
      reply[4] = st->mediaEvent;
      reply[5] = MediumPresent(st) ? MEDIA_STATUS_PRESENT : 0;
      // The event is the guest's once its code has reached it.
      if (alloc > kHeaderSize) {
         st->mediaEvent = CDROM_EVENT_NONE;
      }
   }
   reply[1] = (uint8_t)(total - 2);
   uint32_t n = total < alloc ? total : alloc;
   memcpy(buf, reply, n);
   r->transferLength = (uint16_t)n;
}
