/*
 * HostCDROM.cpp --
 *
 *    Taking a host CD-ROM drive for a machine and giving it back, the data
 *    and ioctl descriptors, the drive-status cache, sector reads, and the
 *    MMC commands that need the host drive.
 */
#include "lib/disk/HostCDROM.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/utsname.h>

#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

// Serves a guest's CD-ROM commands from a host drive, with host calls going through the gOps table
// so that they can be replaced. A CdromState carries two descriptors: ioctlFd for status, options
// and door control, and dataFd for reading and audio, opened on demand by CDROMHost_OpenData. When
// ioctlFd is -1, several commands fall back to the data descriptor. Command handlers parse the
// packet, call the host and leave either sense codes or a transfer length in the CdromResult. A
// "no disc" finding is cached for a while, which spares the drive repeated polling.
const CDROMHostOps *gOps = &CDROMHost_DefaultOps;

// A range test, so it depends on the status constants from CDROM_HOST_NO_DISC to
// CDROM_HOST_NOT_READY staying contiguous.
bool
NoDiscStatus(int status)
{
   return status >= CDROM_HOST_NO_DISC && status <= CDROM_HOST_NOT_READY;
}

// Zero in cacheTime means that nothing is cached, so a clock reading of 0 is stored as 1 to keep
// the entry valid.
void
CacheNoDisc(CdromState *st)
{
   st->cacheTime = gOps->now();
   if (st->cacheTime == 0) {
      st->cacheTime = 1;
   }
}

// Packet fields are big-endian: bytes 0x01 0x2C give 300.
uint32_t
Be16(const uint8_t *p)
{
   return (uint32_t)p[0] << 8 | p[1];
}

uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void
PutBe32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

/* Four address bytes: MSF as 0, minute, second, frame, else a big-endian block address. */
void
PutAddr(uint8_t *p, const CdromAddr &a, bool msf)
{
   if (msf) {
      p[0] = 0;
      p[1] = a.minute;
      p[2] = a.second;
      p[3] = a.frame;
   } else {
      PutBe32(p, (uint32_t)a.lba);
   }
}

/* A block number as MSF with the 150-frame lead-in added. */
void
ToMsf(uint32_t block, uint8_t *out)
{
   // There are 75 frames in a second and 4500 in a minute. Block 10000 becomes frame 10150, which
   // is 2 minutes, 15 seconds, 25 frames; block 0 becomes 0:02:00.
   uint32_t n = (block + 150) & 0xFFFFFF;
   out[0] = (uint8_t)(n / 4500);
   out[1] = (uint8_t)(n % 4500 / 75);
   out[2] = (uint8_t)(n % 75);
}

/* The 8-byte descriptor of a track; FALSE (no medium answered) on failure. */
bool
CDROMHostTocEntry(CdromState *st, uint8_t track, bool msf, uint8_t *out, CdromResult *r)
{
   CdromTocEntry e;
   memset(&e, 0, sizeof e);
   if (gOps->readTocEntry(st->dataFd, track, msf, &e) < 0) {
      Log("ATAPI_CDROM: CDROMREADTOCENTRY for Track %d: %s\n", track, Msg_StrError(errno));
      CdromNoMedium(r);
      return FALSE;
   }
   out[0] = 0;
   // ADR goes in the high half and the control bits in the low half: adr 1 with ctrl 4 gives 0x14.
   out[1] = (uint8_t)((e.adr & 0x0F) << 4 | (e.ctrl & 0x0F));
   out[2] = track;
   out[3] = 0;
   PutAddr(out + 4, e.addr, msf);
   return TRUE;
}

// The six bytes are the start and then the end, each as minute, second, frame. On failure
// audioStatus keeps its former value and the guest gets sense data instead.
void
CDROMHostPlay(CdromState *st, const uint8_t se[6], CdromResult *r)
{
   if (gOps->playMsf(st->dataFd, se) == 0) {
      st->audioStatus = CDAUDIO_PLAYING;
      return;
   }
   Log("ATAPI_CDROM: CDROMPLAYMSF failed: %s\n", Msg_StrError(errno));
   CdromSetSense(r, 5, 0x64);
}

void
CDROMHostCloseOrDie(int fd, int line, int bugNr)
{
   int rc = gOps->close(fd);
   if (rc != 0) {
      // Saved at once, because the logging calls that follow may change errno.
      int err = errno;
      Log("close(%d)=%d errno=%d %s\n", fd, rc, err, Msg_StrError(err));
      Panic("BUG %s:%d bugNr=%d\n", CDROM_HOST_TAG, line, bugNr);
   }
}

bool
KernelAbove22(void)
{
   struct utsname u;
   int major = 0, minor = 0;
   if (uname(&u) == 0) {
      sscanf(u.release, "%d.%d", &major, &minor);
   }
   return major > 1 && minor > 1;
}

} // namespace

// Null restores the default table. Descriptors already stored in a CdromState came from the
// previous table, so a switch while a drive is open would hand them to functions that didn't open
// them.
void
CDROMHost_SetOps(const CDROMHostOps *ops)
{
   gOps = ops != nullptr ? ops : &CDROMHost_DefaultOps;
}

const CDROMHostOps *
CDROMHost_Ops(void)
{
   return gOps;
}

void
CdromSetSense(CdromResult *r, uint8_t key, uint8_t asc, uint8_t ascq)
{
   r->senseKey = key;
   r->asc = asc;
   r->ascq = ascq;
}

// Sense key 2 with code 0x3A is SCSI's "not ready, medium not present", the common answer here
// when a host call suggests that the disc is gone.
void
CdromNoMedium(CdromResult *r)
{
   CdromSetSense(r, 2, 0x3A, 0);
}

// Checks a path without keeping it open: the descriptor is closed whether or not the test passes.
// The name is copied first, so the caller has it even when the open fails.
bool
CDROMHost_Open(const char *path, char *name, size_t nameSize)
{
   if (name != nullptr && nameSize > 0) {
      Str_Strcpy(name, path, nameSize);
   }
   int fd = gOps->open(path, TRUE);
   if (fd < 0) {
      int err = errno;
      Msg_Append("msg.cdromLin.badFileName", "CDROM: Unable to open '%s':\n\t%s\n\n", path,
                 Msg_StrError(err));
      Warning("CDROM: Verify Open '%s' failed: '%s'\n", path, Msg_StrError(err));
      return FALSE;
   }
   // Reading the drive's volume serves as the test for a CD-ROM device; an ordinary file opens but
   // fails here.
   bool ok = gOps->volRead(fd) == 0;
   if (!ok) {
      int err = errno;
      Msg_Append("msg.cdromLin.badFileType",
                 "CDROM: '%s' exists, but does not appear tobe a CDROM device.\n\n", path);
      Log("CDROM: Verify Ioctl '%s' failed: '%s'\n", path, Msg_StrError(err));
   }
   gOps->close(fd);
   return ok;
}

// Leaves ioctlFd either usable for options and door control or at -1. The value -1 is a normal
// state that the other methods check for, so a failure here costs features but doesn't stop the
// drive from being used.
void
CDROMHost_InitOptions(CdromState *st)
{
   st->ioctlFd = gOps->open(st->devicePath, TRUE);
   if (st->ioctlFd < 0) {
      Warning("ATAPI_CDROM: Failed to open ioctl descriptor, cannot try Uniform Driver\n");
      return;
   }
   // Setting no bits changes nothing and yields the current option flags; a negative result means
   // that the driver doesn't support the call.
   int options = gOps->setOptions(st->ioctlFd, 0);
   if (options < 0) {
      gOps->close(st->ioctlFd);
      st->ioctlFd = -1;
      static const char kText[] =
         "Your Linux kernel CDROM driver does not appear to use the Uniform CDROM Driver.  As "
         "such, you may see problems with CDROM changes being detected and poorer performance, "
         "especially with Guest OSes that poll the CDROM drive frequently.\n";
      if (KernelAbove22()) {
         Msg_Hint(TRUE, "hint.cdrom22.noUniformDriver", MSG_HINT_OK, "%s", kText);
      } else {
         Msg_Hint(TRUE, "hint.cdrom.noUniformDriver", MSG_HINT_OK, "%s%s", kText,
                  "  Linux 2.2.4 and later kernels use the  Uniform Driver in almost all CDROM "
                  "drivers, including  the IDE and SCSI drivers.\n");
      }
      return;
   }
   // Keeps just those of the two flags that were on, so that CDROMHost_RestoreFlags puts back what
   // the host had. If lock was set and auto-close was not, only the lock bit is saved and later
   // restored.
   st->savedOptions = (uint32_t)options & (CDROM_HOST_OPT_LOCK | CDROM_HOST_OPT_AUTO_CLOSE);
   if (gOps->clearOptions(st->ioctlFd, (int)st->savedOptions) < 0) {
      Warning("ATAPI_CDROM: Unable to change OPTIONS flags\n");
   }
   gOps->close(st->ioctlFd);
   st->ioctlFd = CDROMHost_ReopenForIoctl(st);
   // Tests for door control by unlocking. EBUSY is accepted because it shows that the driver knows
   // the request but can't carry it out now.
   if (st->ioctlFd >= 0 && gOps->lockDoor(st->ioctlFd, 0) < 0 && errno != EBUSY) {
      Log("ATAPI_CDROM: CDROM_LOCKDOOR: '%s'\n", Msg_StrError(errno));
      Msg_Hint(TRUE, "hint.cdrom.noDoorLock", MSG_HINT_OK,
               "Your Linux kernel CDROM driver does not appear to support software control "
               "over the door lock. This support was first added in kernel 2.2.4. If your "
               "drive has a lockable door, you may want to upgrade your kernel to version "
               "2.2.4 or higher.");
      Log("ATAPI_CDROM: Disabling better CDROM handling b/c no Door Locking\n");
      gOps->close(st->ioctlFd);
      st->ioctlFd = -1;
   }
}

// Returns the descriptor without storing it, so the caller must assign it to ioctlFd. The
// reopenIoctl flag is cleared only once the open has succeeded. Failing to clear the options or
// unlock the door is logged, and the descriptor is returned all the same.
int
CDROMHost_ReopenForIoctl(CdromState *st)
{
   int fd = gOps->open(st->devicePath, TRUE);
   if (fd < 0) {
      Warning("ATAPI_CDROM: Unable to reopen CDROM for ioctls: '%s'\n", Msg_StrError(errno));
      return -1;
   }
   st->reopenIoctl = FALSE;
   if (gOps->clearOptions(fd, (int)st->savedOptions) < 0) {
      Log("ATAPI_CDROM: Failed to clear flags: 0x%x: '%s'\n", st->savedOptions,
          Msg_StrError(errno));
   } else if (gOps->lockDoor(fd, 0) < 0) {
      Log("ATAPI_CDROM: LOCKDOOR failed: %s\n", Msg_StrError(errno));
   }
   return fd;
}

// Gives the drive's options back to the host and drops the ioctl descriptor. It relies on
// savedOptions from CDROMHost_InitOptions, and sets reopenIoctl to record that the descriptor has
// to be opened again before further use.
void
CDROMHost_RestoreFlags(CdromState *st)
{
   if (st->ioctlFd < 0) {
      return;
   }
   if (gOps->setOptions(st->ioctlFd, (int)st->savedOptions) < 0) {
      Log("ATAPI_CDROM: Unable to restore flags 0x%x: '%s'\n", st->savedOptions,
          Msg_StrError(errno));
   }
   CDROMHostCloseOrDie(st->ioctlFd, __LINE__, 3487);
   st->ioctlFd = -1;
   st->reopenIoctl = TRUE;
}

// Closes the data descriptor before unlocking the door and leaves ioctlFd open, which the eject
// path depends on. Calling it again with no data descriptor open just repeats the unlock.
void
CDROMHost_Release(CdromState *st)
{
   if (st->dataOpen) {
      if (gOps->close(st->dataFd) != 0) {
         NOT_IMPLEMENTED_TAG(CDROM_HOST_TAG);
      }
      st->dataOpen = FALSE;
      st->dataFd = -1;
   }
   if (st->ioctlFd >= 0 && gOps->lockDoor(st->ioctlFd, 0) < 0) {
      Log("ATAPI_CDROM: LOCKDOOR failed: %s\n", Msg_StrError(errno));
   }
}

void
CDROMHost_LockDoor(CdromState *st, bool lock)
{
   if (lock) {
      if (st->ioctlFd >= 0) {
         // Set before the data open because the Linux uniform driver locks the door when the
         // device is opened with this option on.
         gOps->setOptions(st->ioctlFd, CDROM_HOST_OPT_LOCK);
      }
      if (CDROMHost_OpenData(st) >= 0) {
         // Set only after a successful open, so a lock request with no disc in the drive leaves
         // the drive marked unlocked.
         st->doorLock = 1;
      }
      return;
   }
   if (st->ioctlFd >= 0) {
      gOps->clearOptions(st->ioctlFd, CDROM_HOST_OPT_LOCK);
   }
   st->doorLock = 0;
   CDROMHost_Release(st);
}

// Returns the data descriptor or a negative value: -1 when not connected, without a disc or when
// the open fails, and -2 when the medium has changed. The callers here test just the sign. An
// already open descriptor is returned without asking the drive.
int
CDROMHost_OpenData(CdromState *st)
{
   if (!st->connected) {
      return -1;
   }
   if (st->doorLock) {
      if (st->dataOpen) {
         return st->dataFd;
      }
      Warning("Opening CDROM when already locked \n");
   }
   if (!st->dataOpen) {
      if (st->ioctlFd >= 0) {
         if (NoDiscStatus(gOps->driveStatus(st->ioctlFd))) {
            return -1;
         }
         if (gOps->mediaChanged(st->ioctlFd) == 1) {
            return -2;
         }
      }
      st->dataFd = gOps->open(st->devicePath, FALSE);
      st->dataOpen = st->dataFd >= 0;
      if (!st->dataOpen) {
         // Whatever negative value the open gave is normalized to -1, which keeps dataFd and
         // dataOpen in step.
         st->dataFd = -1;
      }
   }
   return st->dataFd;
}

// Needs an open data descriptor. A short read counts as a failure, even though part of the buffer
// may have been filled.
DiskStatus
CDROMHost_ReadSectors(CdromState *st, uint32_t first, uint32_t count, void *buf)
{
   // Widened before the multiplication, since a 32-bit product would wrap for high sector numbers.
   int64_t pos = (int64_t)first * CDROM_SECTOR_SIZE;
   if (gOps->seek(st->dataFd, pos) != pos) {
      Warning("ATAPI_CDROM: lseek for %s failed: %s\n", st->devicePath, Msg_StrError(errno));
      return DISKSTATUS_CD_READ_ERROR;
   }
   size_t want = (size_t)count * CDROM_SECTOR_SIZE;
   // Cleared so that a short read, which sets no error, can be told from a real one in the log
   // line below.
   errno = 0;
   int64_t n = gOps->read(st->dataFd, buf, want);
   if (n == (int64_t)want) {
      return DISKSTATUS_SUCCESS;
   }
   Log("ATAPI_CDROM: read for %s failed: %s\n", st->devicePath,
       errno != 0 ? Msg_StrError(errno) : "end of medium");
   // Asks the drive again to tell a bad sector from a removed disc. If no disc is found, this also
   // starts the "no disc" cache.
   return CDROM_present(st) ? DISKSTATUS_CD_READ_ERROR : DISKSTATUS_NO_MEDIUM;
}

// A hit means "no disc", since a disc that is present resets cacheTime to 0. With cacheTime 100
// and a lifetime of 5 seconds, the entry holds at 104 and has expired at 105.
bool
CDROMHost_StatusCached(CdromState *st)
{
   return st->cacheTime != 0 && gOps->now() - st->cacheTime < st->cacheLifetime;
}

// Tries the cheapest evidence first: the cache, then the drive status, then the table of contents.
// A status that is neither "disc OK" nor one of the no-disc values settles nothing and falls
// through to the last test, which uses dataFd as it stands and doesn't open it.
bool
CDROM_present(CdromState *st)
{
   if (CDROMHost_StatusCached(st)) {
      return FALSE;
   }
   if (st->ioctlFd >= 0) {
      int status = gOps->driveStatus(st->ioctlFd);
      if (NoDiscStatus(status)) {
         CacheNoDisc(st);
         return FALSE;
      }
      if (status == CDROM_HOST_DISC_OK) {
         st->cacheTime = 0;
         return TRUE;
      }
   }
   uint8_t first, last;
   if (st->dataFd >= 0 && gOps->readTocHeader(st->dataFd, &first, &last) == 0) {
      st->cacheTime = 0;
      return TRUE;
   }
   Log("CDROM_present -- not!\n");
   CacheNoDisc(st);
   return FALSE;
}

// The result 0 covers both a missing ioctl descriptor and a disc status not listed here, so a
// caller can't tell the two apart.
uint8_t
CDROMHost_type(CdromState *st)
{
   if (st->ioctlFd < 0) {
      return 0;
   }
   switch (gOps->discStatus(st->ioctlFd)) {
   case CDROM_HOST_DISC_AUDIO:
      return 0x02;
   case CDROM_HOST_DISC_DATA1:
   case CDROM_HOST_DISC_DATA2:
      return 0x01;
   case CDROM_HOST_DISC_XA21:
   case CDROM_HOST_DISC_XA22:
      return 0x04;
   case CDROM_HOST_DISC_MIXED:
      return 0x03;
   case CDROM_HOST_NO_DISC:
      Log("ATAPI_CDROM: In CDROMHost_type() with no disc?\n");
      return 0x70;
   default:
      return 0;
   }
}

void
CDROMHost_TestUnitReady(CdromState *st, const uint8_t *, CdromResult *r)
{
   if (CDROMHost_StatusCached(st)) {
      Log("CDROM: Status cached (ttl=%d seconds)\n",
          (int)(st->cacheLifetime - (gOps->now() - st->cacheTime)));
      CdromNoMedium(r);
      return;
   }
   if (st->ioctlFd >= 0) {
      int status = gOps->driveStatus(st->ioctlFd);
      if (NoDiscStatus(status)) {
         CacheNoDisc(st);
         CdromNoMedium(r);
         return;
      }
      // A changed disc is reported as unit attention (key 6, code 0x28) before any readiness
      // answer, so the guest learns that what it has cached about the old disc is stale.
      if (status == CDROM_HOST_DISC_OK && gOps->mediaChanged(st->ioctlFd) == 1) {
         st->cacheTime = 0;
         CdromSetSense(r, 6, 0x28);
         return;
      }
   }
   CdromSubChannel sub;
   memset(&sub, 0, sizeof sub);
   if (CDROMHost_OpenData(st) >= 0 && gOps->subChannel(st->dataFd, TRUE, &sub) == 0) {
      st->cacheTime = 0;
      // Sense key 0 means ready; the audio status travels in the qualifier byte.
      CdromSetSense(r, 0, 0, sub.audioStatus);
      return;
   }
   CacheNoDisc(st);
   CdromNoMedium(r);
}

// Builds a 4-byte header, 8-byte track descriptors and a lead-out descriptor. For tracks 1 to 3
// with a large allocation, len ends at 4 + 3 * 8 + 8 = 36 and the length field holds 34, as it
// doesn't count its own two bytes. If a host call fails, the method returns with sense data and
// sets no transfer length.
void
CDROMHost_ReadToc(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf)
{
   uint32_t alloc = Be16(packet + 7);
   bool msf = (packet[1] & 0x02) != 0;
   uint8_t first, last;
   if (gOps->readTocHeader(st->dataFd, &first, &last) < 0) {
      CdromNoMedium(r);
      return;
   }
   if (last > 99) {
      last = 99; // a disc holds at most 99 tracks
   }
   buf[2] = first;
   buf[3] = last;
   uint32_t len = 4;
   // Starts at the later of the disc's first track and the one requested. A request for 0xAA lies
   // beyond the last track, so the loop is skipped and just the lead-out is returned. The space
   // test comes before a whole descriptor is written, so buf needs room past alloc: with alloc 10,
   // 12 bytes are written and 10 transferred.
   for (uint32_t t = first > packet[6] ? first : packet[6]; t <= last && len < alloc; t++) {
      if (!CDROMHostTocEntry(st, (uint8_t)t, msf, buf + len, r)) {
         return;
      }
      len += 8;
   }
   if (len < alloc) {
      if (!CDROMHostTocEntry(st, 0xAA, msf, buf + len, r)) {
         return;
      }
      len += 8;
   }
   buf[0] = (uint8_t)((len - 2) >> 8);
   buf[1] = (uint8_t)(len - 2);
   /* Never more than the guest asked for. */
   r->transferLength = (uint16_t)(len < alloc ? len : alloc);
}

// The reply has a fixed 12 bytes: a length of 10, session 1 as both first and last, and the
// descriptor of the first track. All 12 are written to buf even if the guest asked for fewer; only
// transferLength is cut.
void
CDROMHost_ReadSessionInfo(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf)
{
   uint32_t alloc = Be16(packet + 7);
   bool msf = (packet[1] & 0x02) != 0;
   buf[0] = 0;
   buf[1] = 10;
   bool multi = FALSE;
   if (gOps->multiSession(st->dataFd, msf, &multi) < 0) {
      CdromNoMedium(r);
      return;
   }
   if (multi) {
      Log("ATAPI_CDROM: Multisession disc present, but only reporting one session.\n");
   }
   buf[2] = 1;
   buf[3] = 1;
   uint8_t first, last;
   if (gOps->readTocHeader(st->dataFd, &first, &last) < 0) {
      CdromNoMedium(r);
      return;
   }
   if (!CDROMHostTocEntry(st, first, msf, buf + 4, r)) {
      return;
   }
   r->transferLength = (uint16_t)(12 < alloc ? 12 : alloc);
}

void
CDROMHost_ReadSubChannel(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf)
{
   if (packet[3] != 1) {
      Log("ATAPI_CDROM: We don't do subchannel requests of type 0x%x\n", packet[3]);
      AtapiCdromNotImplemented(packet, r, 0);
      return;
   }
   bool msf = (packet[1] & 0x02) != 0;
   CdromSubChannel sub;
   memset(&sub, 0, sizeof sub);
   if (gOps->subChannel(st->dataFd, msf, &sub) < 0) {
      CdromNoMedium(r);
      return;
   }
   // Refreshes the stored status from the drive, which picks up a play that has ended since the
   // last command.
   st->audioStatus = sub.audioStatus;
   uint32_t alloc = Be16(packet + 7);
   buf[0] = 0;
   buf[1] = sub.audioStatus;
   buf[2] = 0;
   buf[3] = 0;
   uint32_t len = 4;
   // Position data is added when the guest sets the SubQ bit, but not when it allows exactly 4
   // bytes, which is room for the header alone.
   if ((packet[2] & 0x40) != 0 && len != alloc) {
      uint8_t adr = sub.adr > 3 ? 1 : sub.adr;
      buf[3] = 12; // sub-channel data length
      buf[4] = 1;
      buf[5] = (uint8_t)(adr << 4 | (sub.ctrl & 0x0F));
      buf[6] = sub.track;
      buf[7] = sub.index;
      PutAddr(buf + 8, sub.absolute, msf);
      PutAddr(buf + 12, sub.relative, msf);
      len = 16;
   }
   r->transferLength = (uint16_t)(len < alloc ? len : alloc);
}

// A length of zero succeeds without starting playback. Otherwise blocks become MSF times: start 0
// with length 75 plays from 0:02:00 to 0:03:00.
void
CDROMHost_PlayAudio(CdromState *st, const uint8_t *packet, CdromResult *r)
{
   uint32_t length = Be16(packet + 7);
   if (length == 0) {
      return;
   }
   uint32_t start = Be32(packet + 2);
   uint8_t se[6];
   ToMsf(start, se);
   ToMsf(start + length, se + 3);
   CDROMHostPlay(st, se, r);
}

void
CDROMHost_PlayAudioMSF(CdromState *st, const uint8_t *packet, CdromResult *r)
{
   // A start of FF FF FF asks to play from the current position, which is answered as not
   // implemented. Other times are already absolute, so they go to the drive as they are, with no
   // lead-in added.
   if (packet[3] == 0xFF && packet[4] == 0xFF && packet[5] == 0xFF) {
      AtapiCdromNotImplemented(packet, r, 0);
      return;
   }
   CDROMHostPlay(st, packet + 3, r);
}

void
CDROMHost_PauseResume(CdromState *st, const uint8_t *packet, CdromResult *r)
{
   if (packet[8] & 1) {
      if (gOps->resume(st->dataFd) == 0) {
         st->audioStatus = CDAUDIO_PLAYING;
         return;
      }
      Log("ATAPI_CDROM: RESUME failed: %s\n", Msg_StrError(errno));
   } else {
      if (gOps->pause(st->dataFd) == 0) {
         st->audioStatus = CDAUDIO_PAUSED;
         return;
      }
      Log("ATAPI_CDROM: PAUSE failed: %s\n", Msg_StrError(errno));
   }
   // Shared by both failures; audioStatus still shows the state before the command.
   CdromSetSense(r, 0x0B, 0xB9);
}

// Prefers ioctlFd, so stopping doesn't normally open the data descriptor; the fallback may open it
// and leaves it open. Failures are logged and not returned.
void
CDROMHost_StopAudio(CdromState *st)
{
   int fd = st->ioctlFd;
   if (fd < 0) {
      fd = CDROMHost_OpenData(st);
      if (fd < 0) {
         Log("ATAPI_CDROM: Unable to issue STOP command.\n");
         return;
      }
   }
   if (gOps->stop(fd) == 0) {
      st->audioStatus = CDAUDIO_NO_STATUS;
   } else {
      Log("ATAPI_CDROM: CDROMSTOP failed: %s\n", Msg_StrError(errno));
   }
}

void
CDROMHost_StartStopUnit(CdromState *st, const uint8_t *packet, CdromResult *r)
{
   // Bit 0 is start and bit 1 is load/eject. Without bit 1 the drive isn't moved and just the
   // medium is checked; 2 ejects and 3 closes the tray.
   switch (packet[4] & 3) {
   case 0:
   case 1:
      Log("ATAPI_CDROM: Ignoring a Unit Start or Stop\n");
      AtapiCdromCheckMedium(st, r);
      return;
   case 2: {
      if (st->doorLock) {
         Log("ATAPI_CDROM: Eject requested while drive locked!\n");
         CdromSetSense(r, 2, 0x53);
         return;
      }
      int fd = st->ioctlFd;
      if (fd >= 0) {
         // The host won't eject while the data descriptor is open or the door locked. fd stays
         // valid because it is the ioctl descriptor, which CDROMHost_Release doesn't close.
         CDROMHost_Release(st);
      } else if ((fd = CDROMHost_OpenData(st)) < 0) {
         CdromNoMedium(r);
         return;
      }
      int rc = gOps->eject(fd);
      if (rc < 0) {
         Log("ATAPI_CDROM: CDROMEJECT failed: %s\n", Msg_StrError(errno));
         Msg_Post(MSG_INFO, "msg.cdrom.ejectFail",
                  "The cdrom drive failed to eject the disc with the error:\n'%s'\n"
                  "Please make sure the CDROM is not in use by the host or\n"
                  "Attached to any other virtual machines.\n",
                  Msg_StrError(errno));
         CdromSetSense(r, 4, 0xB6);
      } else if (rc != 0) {
         Msg_Post(MSG_INFO, "msg.cdrom.ejectFailCode",
                  "The cdrom drive failed to eject the disc.  Please make\n"
                  "sure the CDROM is not in use by the host or attached to\n"
                  "any other virtual machines.\n");
         CdromSetSense(r, 4, 0xB6);
      }
      return;
   }
   default: {
      int fd = st->ioctlFd;
      if (fd < 0 && (fd = CDROMHost_OpenData(st)) < 0) {
         CdromNoMedium(r);
         return;
      }
      if (gOps->closeTray(fd) < 0) {
         Log("ATAPI_CDROM: CDROMCLOSETRAY failed: %s\n", Msg_StrError(errno));
         CdromSetSense(r, 4, 0xB6);
      }
      return;
   }
   }
}

void
CDROMHost_ReadCD(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf, bool msf)
{
   uint32_t type = (packet[1] >> 2) & 7;
   int64_t start, length;
   if (msf) {
      // Turns MSF into a block number, the reverse of ToMsf: 0:02:16 gives 2 * 75 + 16 - 150 = 16.
      // Times before 0:02:00 come out negative and are refused below.
      start = ((int64_t)packet[3] * 60 + packet[4]) * 75 + packet[5] - 150;
      int64_t end = ((int64_t)packet[6] * 60 + packet[7]) * 75 + packet[8] - 150;
      length = end - start;
   } else {
      start = Be32(packet + 2);
      length = (int64_t)packet[6] << 16 | (int64_t)packet[7] << 8 | packet[8];
   }
   // Nothing to transfer is a success, so this test precedes the range and format checks.
   if (length == 0) {
      return;
   }
   if (length < 0 || start < 0) {
      CdromSetSense(r, 5, 0x24);
      return;
   }
   if ((packet[10] & 7) != 0) {
      AtapiCdromNotImplemented(packet, r, 0);
      return;
   }
   bool audio = FALSE;
   // The sector type and the flags in byte 9 together choose between a data and an audio read.
   // Type 0 leaves the type open, so the flags decide: 0x10 is user data, 0xF8 a raw audio sector.
   // Types 1 and 2 accept one flag value each.
   switch (type) {
   case 0:
      if (packet[9] == 0x10) {
         Log("ATAPI_CDROM: Format is User Data only, hoping we have a data CD\n");
      } else if (packet[9] == 0xF8) {
         Log("ATAPI_CDROM: Passing READ_CD to READ_CDDA (was 1997)\n");
         audio = TRUE;
      } else {
         AtapiCdromNotImplemented(packet, r, 1692);
         return;
      }
      break;
   case 1:
      if (packet[9] != 0xF8) {
         Log("ATAPI_CDROM: Read CDDA with unexpected format 0x%x\n", packet[9]);
         AtapiCdromNotImplemented(packet, r, 2938);
         return;
      }
      audio = TRUE;
      break;
   case 2:
      if (packet[9] != 0x10) {
         AtapiCdromNotImplemented(packet, r, 0);
         return;
      }
      break;
   default:
      Log("ATAPI_CDROM: Received READ_CD%s Type: %d Sector: %d Length: %d Flags 0x%x\n",
          msf ? "_MSF" : "", (int)type, (int)start, (int)length, packet[9]);
      if (type <= 5) {
         AtapiCdromNotImplemented(packet, r, 0);
      } else {
         CdromSetSense(r, 5, 0x24);
      }
      return;
   }
   if (audio) {
      if (gOps->readAudio(st->dataFd, (uint32_t)start, buf) < 0) {
         Log("ATAPI_CDROM: CDROMREADAUDIO Failed: '%s'\n", Msg_StrError(errno));
         CdromSetSense(r, 5, 0x64);
         return;
      }
      r->transferLength = CDROM_RAW_SECTOR_SIZE;
      return;
   }
   if (start > UINT32_MAX) {
      CdromSetSense(r, 5, 0x64);
      return;
   }
   // CDROMHost_ReadSectors returns success or one of the two errors tested here, so the last
   // branch is reached on success alone and a failed read leaves transferLength untouched.
   DiskStatus s = CDROMHost_ReadSectors(st, (uint32_t)start, 1, buf);
   if (s == DISKSTATUS_NO_MEDIUM) {
      CdromNoMedium(r);
   } else if (s == DISKSTATUS_CD_READ_ERROR) {
      CdromSetSense(r, 5, 0x64);
   } else {
      r->transferLength = CDROM_SECTOR_SIZE;
   }
}
