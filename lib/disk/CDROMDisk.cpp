/*
 * CDROMDisk.cpp --
 *
 *    The CD-ROM disk: its Disk record, sector reads, and the dispatch of
 *    ATAPI packet commands with the emulated mode pages.
 */
#include "lib/disk/CDROMDisk.h"

#include <cstdlib>
#include <cstring>

#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Serves a virtual CD-ROM drive, both as plain sector reads and as packet commands. Opening a disk
// allocates its state and fills the disk's function slots; the two packet slots differ only in
// where they find the command bytes and meet in one dispatcher. That dispatcher answers some
// commands from fixed or computed data and passes others to the host layer, mostly after checking
// for a medium. The state hangs on the disk's priv pointer, is shared by all these calls and lives
// until the disk is closed.
enum : uint8_t {
   OP_TEST_UNIT_READY = 0x00,
   OP_MODE_SELECT6 = 0x15,
   OP_MODE_SENSE6 = 0x1A,
   OP_START_STOP_UNIT = 0x1B,
   OP_PREVENT_ALLOW = 0x1E,
   OP_READ_CAPACITY = 0x25,
   OP_SEEK = 0x2B,
   OP_READ_SUBCHANNEL = 0x42,
   OP_READ_TOC = 0x43,
   OP_READ_HEADER = 0x44,
   OP_PLAY_AUDIO10 = 0x45,
   OP_PLAY_AUDIO_MSF = 0x47,
   OP_GET_EVENT_STATUS = 0x4A,
   OP_PAUSE_RESUME = 0x4B,
   OP_STOP_PLAY_SCAN = 0x4E,
   OP_MODE_SELECT10 = 0x55,
   OP_MODE_SENSE10 = 0x5A,
   OP_READ_CD_MSF = 0xB9,
   OP_SCAN = 0xBA,
   OP_SET_CD_SPEED = 0xBB,
   OP_PLAY_CD = 0xBC,
   OP_MECHANISM_STATUS = 0xBD,
   OP_READ_CD = 0xBE,
};

// Valid only for a disk made by CDROM_OpenDisk and not yet closed, as the pointer is cast without
// a check.
CdromState *
StateOf(Disk *disk)
{
   return (CdromState *)disk->priv;
}

// Names the commands that end audio playback before they run. Commands that go along with
// playback, such as pause/resume and the sub-channel read, are not listed, so the audio plays on.
bool
StopsAudio(uint8_t op)
{
   switch (op) {
   case OP_PLAY_AUDIO10:
   case OP_PLAY_AUDIO_MSF:
   case OP_PLAY_CD:
   case OP_READ_CD:
   case OP_READ_HEADER:
   case OP_READ_CD_MSF:
   case OP_SEEK:
   case OP_SET_CD_SPEED:
   case OP_START_STOP_UNIT:
      return TRUE;
   default:
      return FALSE;
   }
}

// Builds the reply in a local buffer, an 8-byte header followed by one page, and copies out no
// more than alloc bytes. Each total is 8 + 2 + the page's length byte: 16 for page 0x01, 24 for
// 0x0E and 28 for 0x2A, which is also the buffer's size. A new, longer page needs a larger buffer.
void
AtapiCdromModeSense(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf,
                    uint32_t alloc)
{
   // Byte 2 holds two fields: 0x6A gives page control 1 (changeable values) and page 0x2A.
   uint32_t pageControl = packet[2] >> 6;
   if (pageControl == 3) {
      Log("ATAPI_CDROM: Mode Sense Saved Parameters not Supported\n");
      CdromSetSense(r, 5, 0x39);
      r->transferLength = 0;
      return;
   }
   uint8_t reply[28];
   memset(reply, 0, sizeof reply);
   uint8_t *page = reply + 8;
   uint32_t total;
   switch (packet[2] & 0x3F) {
   case 0x01:
      page[0] = 0x01;
      page[1] = 6;
      page[3] = 0x01; // one retry
      total = 16;
      break;
   case 0x0E:
      page[0] = 0x0E;
      page[1] = 14;
      page[2] = 0x04; // immediate
      page[7] = 0x4B; // 75 blocks of audio a second
      page[8] = 1;
      page[9] = 0xFF;
      page[10] = 2;
      page[11] = 0xFF;
      page[12] = 4;
      page[14] = 8;
      total = 24;
      break;
   case 0x2A: {
      page[0] = 0x2A;
      page[1] = 18;
      page[4] = 0x71;
      page[5] = 0x43;
      // The lock bit follows the current door state: 0x29 when unlocked, 0x2B when locked.
      page[6] = (uint8_t)(0x29 | (st->doorLock ? 0x02 : 0));
      static const uint16_t words[] = {176, 2, 32, 176};
      for (int i = 0; i < 4; i++) {
         // The words are stored high byte first, so 176 becomes 0x00 0xB0 in page[8] and page[9],
         // and the last word ends at page[15].
         page[8 + 2 * i] = (uint8_t)(words[i] >> 8);
         page[9 + 2 * i] = (uint8_t)words[i];
      }
      total = 28;
      break;
   }
   default:
      Log("ATAPI_CDROM: Mode Sense for Unsupported Page 0x%X\n", packet[2] & 0x3F);
      CdromSetSense(r, 5, 0x24);
      r->transferLength = 0;
      return;
   }
   if (pageControl == 1) {
      // The page code and length stay, and the rest is cleared: for page 0x2A that is 28 - 10 = 18
      // bytes from page + 2. A zero bit means that the value can't be changed.
      memset(page + 2, 0, total - 10); // changeable values: none
   }
   // The length leaves out its own two bytes, so a 28-byte reply states 26. It is set before the
   // cut to alloc, so a caller that asked for 8 bytes still learns the full size.
   reply[0] = (uint8_t)((total - 2) >> 8);
   reply[1] = (uint8_t)(total - 2);
   if (CDROMHost_OpenData(st) < 0 || !CDROM_present(st)) {
      reply[2] = 0x70; // door closed, no disc
   } else {
      reply[2] = CDROMHost_type(st);
   }
   uint32_t n = total < alloc ? total : alloc;
   memcpy(buf, reply, n);
   r->transferLength = (uint16_t)n;
}

// Any n other than 6 logs twelve bytes, so the packet must be that long.
void
LogPacket(const char *what, const uint8_t *p, int n)
{
   if (n == 6) {
      Log("ATAPI_CDROM: %s 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X\n", what, p[0], p[1], p[2], p[3], p[4],
          p[5]);
   } else {
      Log("ATAPI_CDROM: %s 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X\n", what,
          p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
   }
}

} // namespace

// Shows the packet to the user and fails the command through the sense data. A non-zero number
// selects the message that quotes it. Twelve packet bytes are read in both cases.
void
AtapiCdromNotImplemented(const uint8_t *p, CdromResult *r, int number)
{
   if (number != 0) {
      Msg_Post(MSG_WARNING, "msg.cdrom.notImplementedBug",
               "CDROM:  Your virtual machine has sent a CDROM command\nthat we have not "
               "implemented.  The command packet was:\n0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x "
               "0x%x 0x%x 0x%x 0x%x\n\nThis is not a fatal error, but may cause a failure in "
               "the\n\napplication trying to access the CDROM. This is already\nfiled "
               "internally as Bug Number %d.\n",
               p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], number);
   } else {
      Msg_Post(MSG_WARNING, "msg.cdrom.notImplemented",
               "CDROM:  Your virtual machine has sent a CDROM command\nthat we have not "
               "implemented.  The command packet was:\n\n0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x "
               "0x%x 0x%x 0x%x 0x%x 0x%x\n\nThis is not a fatal error, but may cause a failure "
               "in the\napplication trying to access the CDROM\n",
               p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
   }
   CdromSetSense(r, 5, 0x24);
}

// Opens the data device as a test before a command that needs a disc. On FALSE the sense data is
// already set, so the caller just skips its host call. The result -2 is kept apart from other
// failures: CdromRead reports the same value as a changed medium, not a missing one.
bool
AtapiCdromCheckMedium(CdromState *st, CdromResult *r)
{
   int fd = CDROMHost_OpenData(st);
   if (fd == -2) {
      CdromSetSense(r, 6, 0x28);
      return FALSE;
   }
   if (fd < 0) {
      CdromNoMedium(r);
      return FALSE;
   }
   return TRUE;
}

// Runs one packet command. Success or failure is told by the sense data in r, not by the return
// value: an unknown command returns 1 just as a completed read does, while event status and test
// unit ready return 0.
uint32_t
AtapiCdrom_Command(CdromState *st, const uint8_t *p, CdromResult *r, uint8_t *buf)
{
   uint8_t op = p[0];
   if (st->audioStatus == CDAUDIO_PLAYING && StopsAudio(op)) {
      CDROMHost_StopAudio(st);
   }
   // The sense data is cleared first because the cases below set it only on failure; without this
   // an old error would stay in r.
   CdromSetSense(r, 0, 0, 0);
   // A pending unit attention takes the place of the command, which is then not carried out.
   if (AtapiCdromUnitAttention(st, op, r)) {
      return op == OP_TEST_UNIT_READY ? 0 : 1;
   }
   switch (op) {
   case OP_GET_EVENT_STATUS:
      AtapiCdromEventStatus(st, p, r, buf);
      return 0;
   case OP_TEST_UNIT_READY:
      // When this holds, the answer is "no medium" and the host is not asked.
      if (CDROMHost_StatusCached(st)) {
         CdromNoMedium(r);
      } else {
         CDROMHost_TestUnitReady(st, p, r);
      }
      return 0;
   case OP_MODE_SELECT6:
   case OP_MODE_SELECT10:
      Log("ATAPI_CDROM: Mode Select Ignored.\n");
      CdromSetSense(r, 5, 0x24);
      break;
   case OP_MODE_SENSE6:
      Log("ATAPI_CDROM: Mode Sense(6) (Almost) Completely Emulated.\n");
      LogPacket("Mode Sense Packet", p, 6);
      AtapiCdromModeSense(st, p, r, buf, p[4]);
      break;
   case OP_MODE_SENSE10:
      Log("ATAPI_CDROM: Mode Sense (Almost) Completely Emulated.\n");
      LogPacket("Mode Sense Packet", p, 12);
      AtapiCdromModeSense(st, p, r, buf, (uint32_t)p[7] << 8 | p[8]);
      break;
   case OP_START_STOP_UNIT:
      if (st->connected) {
         // Without a connected device only the value 1 in the low two bits of byte 4 is answered
         // with "no medium"; 0, 2 and 3 do nothing and leave the sense data clear.
         CDROMHost_StartStopUnit(st, p, r);
      } else if ((p[4] & 3) == 1) {
         CdromNoMedium(r);
      }
      break;
   case OP_PREVENT_ALLOW:
      if (st->connected) {
         CDROMHost_LockDoor(st, p[4] & 1);
      }
      break;
   case OP_READ_CAPACITY: {
      // A fixed answer that does not depend on the disc: last block 0x1FFFFF and block size 0x800,
      // that is 2097152 blocks of 2048 bytes, both stored high byte first.
      static const uint8_t cap[8] = {0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00};
      memcpy(buf, cap, sizeof cap);
      r->transferLength = 8;
      break;
   }
   // A seek needs nothing more here, since any playback was already stopped at the top.
   case OP_SEEK:
   case OP_STOP_PLAY_SCAN:
      break;
   case OP_READ_SUBCHANNEL:
      if (AtapiCdromCheckMedium(st, r)) {
         CDROMHost_ReadSubChannel(st, p, r, buf);
      }
      break;
   case OP_READ_TOC:
      if (AtapiCdromCheckMedium(st, r)) {
         // The format may come in two places: the low three bits of byte 2 go first, and only if
         // they are zero do the top two bits of byte 9 count. With byte 2 zero and byte 9 at 0x40
         // the format is 1, the session information.
         uint32_t format = (p[2] & 7) != 0 ? (uint32_t)(p[2] & 7) : (uint32_t)(p[9] >> 6);
         if (format == 0) {
            CDROMHost_ReadToc(st, p, r, buf);
         } else if (format == 1) {
            CDROMHost_ReadSessionInfo(st, p, r, buf);
         } else if (format == 2) {
            AtapiCdromNotImplemented(p, r, 1541);
         }
      }
      break;
   case OP_READ_HEADER:
   case OP_SCAN:
   case OP_PLAY_CD:
      Log("ATAPI_CDROM: Command 0x%X not implemented.\n", op);
      AtapiCdromNotImplemented(p, r, 0);
      break;
   case OP_PLAY_AUDIO10:
      if (AtapiCdromCheckMedium(st, r)) {
         CDROMHost_PlayAudio(st, p, r);
      }
      break;
   case OP_PLAY_AUDIO_MSF:
      if (AtapiCdromCheckMedium(st, r)) {
         CDROMHost_PlayAudioMSF(st, p, r);
      }
      break;
   case OP_PAUSE_RESUME:
      if (AtapiCdromCheckMedium(st, r)) {
         CDROMHost_PauseResume(st, p, r);
      }
      break;
   // Both reads share one host call; the last argument tells it which of the two address forms the
   // packet uses.
   case OP_READ_CD_MSF:
   case OP_READ_CD:
      if (AtapiCdromCheckMedium(st, r)) {
         CDROMHost_ReadCD(st, p, r, buf, op == OP_READ_CD_MSF);
      }
      break;
   case OP_SET_CD_SPEED:
      if (p[4] != 0 || p[5] != 0) {
         CdromSetSense(r, 5, 0x24);
      }
      break;
   case OP_MECHANISM_STATUS: {
      memset(buf, 0, 8);
      // The allocation length is two bytes, high byte first. A non-zero high byte means at least
      // 256, so all 8 bytes go out; otherwise the low byte decides, 4 giving 4 and 20 giving 8.
      // The buffer must hold 8 bytes in any case, as all of them are cleared.
      uint32_t n = p[8] != 0 ? 8 : (p[9] < 8 ? p[9] : 8);
      r->transferLength = (uint16_t)n;
      break;
   }
   default:
      Log("ATAPI_CDROM: Unknown command 0x%X.\n", op);
      CdromSetSense(r, 5, 0x20);
      break;
   }
   return 1;
}

// Creates the disk without touching the device. The zeroed state starts as not connected, so reads
// report no medium until that flag is set elsewhere.
Disk *
CDROM_OpenDisk(const char *path, const char *driveName)
{
   (void)driveName;
   Disk *disk = Disk_Alloc(path, CDROM_SECTOR_SIZE);
   CdromState *st = (CdromState *)calloc(1, sizeof *st);
   char *copy = strdup(path);
   if (st == nullptr || copy == nullptr) {
      NOT_IMPLEMENTED_TAG(CDROM_DISK_TAG);
   }
   st->devicePath = copy;
   // The descriptors must be set to -1, because the zero left by calloc is itself a valid
   // descriptor.
   st->dataFd = -1;
   st->ioctlFd = -1;
   st->audioStatus = CDAUDIO_NO_STATUS;
   int32_t lifetime = Config_GetLong(8, "cdrom.modeSenseInterval");
   // The configured lifetime is at least 1: a setting of 0 or -5 becomes 1, which also keeps a
   // negative number from turning into a huge unsigned one.
   st->cacheLifetime = lifetime < 1 ? 1 : (uint32_t)lifetime;
   Log("ATAPI_CDROM: cdrom.modeSenseInterval=%d\n", (int)st->cacheLifetime);

   disk->kind = DISK_KIND_CDROM;
   disk->isCdrom = TRUE;
   disk->readOnlyMedium = TRUE;
   disk->read = CdromRead;
   disk->write = nullptr;
   disk->idePacket = AtapiCdromPacketSlot;
   disk->scsiPacket = AtapiCdromCommandSlot;
   disk->close = CdromClose;
   disk->getInfo = CdromGetInfo;
   disk->mediumCheck = CdromRelease;
   disk->priv = st;
   return disk;
}

// The checks run in a fixed order. A disconnected drive is answered before anything touches the
// device, and a pending medium change is reported before data from the new disc can be returned.
// Playback is stopped only once the read is really going ahead to the device.
DiskStatus
CdromRead(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   CdromState *st = StateOf(disk);
   if (!st->connected) {
      return DISKSTATUS_NO_MEDIUM;
   }
   if (AtapiCdromTakeUnitAttention(st)) {
      return DISKSTATUS_MEDIUM_CHANGED;
   }
   if (st->audioStatus == CDAUDIO_PLAYING) {
      CDROMHost_StopAudio(st);
   }
   int fd = CDROMHost_OpenData(st);
   if (fd == -2) {
      return DISKSTATUS_MEDIUM_CHANGED;
   }
   if (fd < 0) {
      Warning("ATAPI_CDROM: Attempted Read with no media present.\n");
      return DISKSTATUS_NO_MEDIUM;
   }
   return CDROMHost_ReadSectors(st, first, count, buf);
}

// Gives the host device back when it is open, but not while the door is locked, unless force is
// set.
void
CdromRelease(Disk *disk, bool force)
{
   CdromState *st = StateOf(disk);
   if (st->connected && st->dataOpen && (!st->doorLock || force)) {
      CDROMHost_Release(st);
   }
}

// Undoes the opening in order: the door is unlocked while the device is still held, then the
// device is released and its flags restored, and only then is the memory freed. The state must go
// before the disk, whose priv pointer leads to it.
void
CdromClose(Disk *disk)
{
   CdromState *st = StateOf(disk);
   if (st->connected && st->doorLock) {
      CDROMHost_LockDoor(st, FALSE);
      // The lock call returns nothing that is looked at here, so the flag shows whether the unlock
      // worked.
      if (st->doorLock) {
         BUG_TAG(CDROM_DISK_TAG, 3515);
      }
   }
   CDROMHost_Release(st);
   CDROMHost_RestoreFlags(st);
   free(st->devicePath);
   free(st);
   Disk_Free(disk);
}

void
CdromGetInfo(Disk *disk, DiskInfo *info)
{
   // The name is a heap copy, so it stays valid after the disk is closed and has to be freed by
   // whoever holds the info.
   info->name = strdup(disk->name);
   info->kind = DISK_KIND_CDROM;
   info->isCdrom = TRUE;
   info->isRoot = TRUE;
   info->readOnly = TRUE;
}

// Here the command bytes lie inside a larger block, a fixed offset from its start; the SCSI slot
// below gets them directly.
DiskStatus
AtapiCdromPacketSlot(Disk *disk, void *callWords, void *result, void *buf)
{
   const uint8_t *packet = (const uint8_t *)callWords + CDROM_IDE_PACKET_OFFSET;
   return AtapiCdrom_Command(StateOf(disk), packet, (CdromResult *)result, (uint8_t *)buf);
}

DiskStatus
AtapiCdromCommandSlot(Disk *disk, void *cdb, void *result, void *buf)
{
   return AtapiCdrom_Command(StateOf(disk), (const uint8_t *)cdb, (CdromResult *)result,
                             (uint8_t *)buf);
}
