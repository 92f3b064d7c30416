/*
 * HostCDROM.h --
 *
 *    The host side of the CD-ROM disk: opening the host drive, handing
 *    door control to the guest, reading data and audio sectors and
 *    carrying out the audio, table-of-contents and tray commands with the
 *    host's CD-ROM requests.  The requests go through a table of
 *    operations, so that an image file or a fake drive can stand in for a
 *    real one.
 */
#ifndef LIB_DISK_HOSTCDROM_H
#define LIB_DISK_HOSTCDROM_H

#include "lib/disk/Disk.h"

#define CDROM_HOST_TAG "F(504)"

/* The result of an ATAPI command: sense, a byte for the caller, data length. */
struct CdromResult {
   uint8_t senseKey;
   uint8_t asc;
   uint8_t ascq;
   uint8_t callerByte;
   uint16_t transferLength;
};
static_assert(sizeof(CdromResult) == 6, "packet result is 6 bytes");

enum {
   CDROM_SECTOR_SIZE = 2048,
   CDROM_RAW_SECTOR_SIZE = 2352,
   /* The data buffer a command may fill holds at least this many bytes. */
   CDROM_MIN_BUFFER_SIZE = 2352,
};

/* MMC audio status. */
enum : uint32_t {
   CDAUDIO_PLAYING = 0x11,
   CDAUDIO_PAUSED = 0x12,
   CDAUDIO_NO_STATUS = 0x15,
};

/* Host drive status answers and options. */
enum {
   CDROM_HOST_NO_INFO = 0,
   CDROM_HOST_NO_DISC = 1,
   CDROM_HOST_TRAY_OPEN = 2,
   CDROM_HOST_NOT_READY = 3,
   CDROM_HOST_DISC_OK = 4,
   CDROM_HOST_DISC_AUDIO = 100,
   CDROM_HOST_DISC_DATA1 = 101,
   CDROM_HOST_DISC_DATA2 = 102,
   CDROM_HOST_DISC_XA21 = 103,
   CDROM_HOST_DISC_XA22 = 104,
   CDROM_HOST_DISC_MIXED = 105,
   CDROM_HOST_OPT_AUTO_CLOSE = 0x1,
   CDROM_HOST_OPT_LOCK = 0x8,
};

struct CdromAddr {
   uint8_t minute, second, frame;
   int32_t lba;
};

struct CdromTocEntry {
   uint8_t adr;
   uint8_t ctrl;
   CdromAddr addr;
};

struct CdromSubChannel {
   uint8_t audioStatus;
   uint8_t adr;
   uint8_t ctrl;
   uint8_t track;
   uint8_t index;
   CdromAddr absolute;
   CdromAddr relative;
};

/*
 * Host CD-ROM requests.  Unless said otherwise each returns 0 on success
 * or -1 with errno set.
 */
struct CDROMHostOps {
   int (*open)(const char *path, bool nonBlocking); // descriptor or -1
   int (*close)(int fd);
   int (*driveStatus)(int fd);               // CDROM_HOST_* status or -1
   int (*mediaChanged)(int fd);              // 1 changed, 0 not, -1
   int (*discStatus)(int fd);                // CDROM_HOST_DISC_* or -1
   int (*setOptions)(int fd, int options);   // the options now set, or -1
   int (*clearOptions)(int fd, int options); // the options now set, or -1
   int (*lockDoor)(int fd, int lock);
   int (*volRead)(int fd);
   int (*readTocHeader)(int fd, uint8_t *firstTrack, uint8_t *lastTrack);
   int (*readTocEntry)(int fd, uint8_t track, bool msf, CdromTocEntry *entry);
   int (*multiSession)(int fd, bool msf, bool *isMulti);
   int (*subChannel)(int fd, bool msf, CdromSubChannel *sub);
   int (*playMsf)(int fd, const uint8_t startEnd[6]); // m, s, f of start then end
   int (*pause)(int fd);
   int (*resume)(int fd);
   int (*stop)(int fd);
   int (*eject)(int fd);
   int (*closeTray)(int fd);
   int (*readAudio)(int fd, uint32_t lba, uint8_t frame[CDROM_RAW_SECTOR_SIZE]);
   int64_t (*seek)(int fd, int64_t offset);
   int64_t (*read)(int fd, void *buf, size_t length); // bytes read, or -1
   uint32_t (*now)(void);                             // seconds of the time of day
};

/* The host drive's requests through the Linux CD-ROM driver. */
extern const CDROMHostOps CDROMHost_LinuxOps;
/*
 * An image file of 2048-byte data sectors as the drive (HostCDROMImage.cpp):
 * open takes regular files only, read-only; every other request answers for
 * a closed tray with a data disc, one data track and no audio, and fails
 * with EBADF on a descriptor it did not open.
 */
extern const CDROMHostOps CDROMHost_ImageOps;
/*
 * The default table: open of a regular file opens it as an image, any
 * other path as a host drive; every later request goes to the table that
 * opened its descriptor.
 */
extern const CDROMHostOps CDROMHost_DefaultOps;
/* Installs a table of host requests (null: the default one). */
void CDROMHost_SetOps(const CDROMHostOps *ops);
const CDROMHostOps *CDROMHost_Ops(void);

/* The CD-ROM disk's private record. */
struct CdromState {
   char *devicePath;
   int dataFd;
   int ioctlFd;
   uint32_t doorLock;
   uint32_t audioStatus;
   uint32_t cacheTime;     // when the drive last said "no disc"; 0 none
   uint32_t cacheLifetime; // seconds
   uint8_t connected;
   uint8_t dataOpen;
   uint8_t reopenIoctl; // the ioctl descriptor is to be reopened at connection
   uint32_t savedOptions;
   uint8_t mediaEvent;    // CDROM_EVENT_*: the media event the guest has not polled yet
   uint8_t unitAttention; // a new medium the guest has not been told of by a check condition
};

bool CDROMHost_Open(const char *path, char *name, size_t nameSize);
void CDROMHost_InitOptions(CdromState *st);
int CDROMHost_ReopenForIoctl(CdromState *st);
void CDROMHost_Release(CdromState *st);
void CDROMHost_RestoreFlags(CdromState *st);
void CDROMHost_LockDoor(CdromState *st, bool lock);
int CDROMHost_OpenData(CdromState *st);
DiskStatus CDROMHost_ReadSectors(CdromState *st, uint32_t first, uint32_t count, void *buf);
bool CDROM_present(CdromState *st);
uint8_t CDROMHost_type(CdromState *st);
bool CDROMHost_StatusCached(CdromState *st);

/* Sense answers shared with the command layer. */
void CdromSetSense(CdromResult *r, uint8_t key, uint8_t asc, uint8_t ascq = 0);
void CdromNoMedium(CdromResult *r);
/* Posts the not-implemented message for the packet and answers (5, 0x24). */
void AtapiCdromNotImplemented(const uint8_t *packet, CdromResult *r, int number);
/* Opens the data descriptor when needed; FALSE with the sense set when there is no usable medium. */
bool AtapiCdromCheckMedium(CdromState *st, CdromResult *r);

void CDROMHost_TestUnitReady(CdromState *st, const uint8_t *packet, CdromResult *r);
void CDROMHost_ReadToc(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf);
void CDROMHost_ReadSessionInfo(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf);
void CDROMHost_ReadSubChannel(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf);
void CDROMHost_PlayAudio(CdromState *st, const uint8_t *packet, CdromResult *r);
void CDROMHost_PlayAudioMSF(CdromState *st, const uint8_t *packet, CdromResult *r);
void CDROMHost_PauseResume(CdromState *st, const uint8_t *packet, CdromResult *r);
void CDROMHost_StopAudio(CdromState *st);
void CDROMHost_StartStopUnit(CdromState *st, const uint8_t *packet, CdromResult *r);
void CDROMHost_ReadCD(CdromState *st, const uint8_t *packet, CdromResult *r, uint8_t *buf,
                      bool msf);

#endif
