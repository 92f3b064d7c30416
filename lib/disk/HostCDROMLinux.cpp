/*
 * HostCDROMLinux.cpp --
 *
 *    The Linux CD-ROM requests behind the host CD-ROM operations table.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/disk/HostCDROM.h"

namespace {

// Turns each request of the operations table into a system call on the given descriptor, mostly a
// CD-ROM ioctl, and copies the kernel's structures into the table's own types. No state is kept
// between calls, so the functions may be called in whatever order the drive itself accepts. A
// failed request comes back as -1 with errno as the system call left it, and the output arguments
// are then untouched. Callers get here through the table at the end.
int
LinOpen(const char *path, bool nonBlocking)
{
   // With O_NONBLOCK the Linux driver opens the drive even when there is no disc in it, which
   // status and tray requests need.
   return open(path, O_RDONLY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
}

int
LinClose(int fd)
{
   return close(fd);
}

int
LinDriveStatus(int fd)
{
   // The answer goes back untranslated, because the CDROM_HOST_* status values equal the kernel's
   // CDS_* ones, 4 being a disc that is ready.
   return ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
}

int
LinMediaChanged(int fd)
{
   return ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT);
}

int
LinDiscStatus(int fd)
{
   return ioctl(fd, CDROM_DISC_STATUS);
}

int
LinSetOptions(int fd, int options)
{
   return ioctl(fd, CDROM_SET_OPTIONS, options);
}

int
LinClearOptions(int fd, int options)
{
   return ioctl(fd, CDROM_CLEAR_OPTIONS, options);
}

int
LinLockDoor(int fd, int lock)
{
   return ioctl(fd, CDROM_LOCKDOOR, lock);
}

int
LinVolRead(int fd)
{
   // The volume levels are thrown away; the caller learns only whether the drive could report
   // them.
   struct cdrom_volctrl v;
   memset(&v, 0, sizeof v);
   return ioctl(fd, CDROMVOLREAD, &v) < 0 ? -1 : 0;
}

int
LinTocHeader(int fd, uint8_t *first, uint8_t *last)
{
   struct cdrom_tochdr h;
   memset(&h, 0, sizeof h);
   if (ioctl(fd, CDROMREADTOCHDR, &h) < 0) {
      return -1;
   }
   *first = h.cdth_trk0;
   *last = h.cdth_trk1;
   return 0;
}

// The kernel's address is a union, so only the member for the format that was asked for may be
// read. The fields of the other format stay zero.
void
FromAddr(const union cdrom_addr &a, bool msf, CdromAddr *out)
{
   memset(out, 0, sizeof *out);
   if (msf) {
      out->minute = a.msf.minute;
      out->second = a.msf.second;
      out->frame = a.msf.frame;
   } else {
      out->lba = a.lba;
   }
}

int
LinTocEntry(int fd, uint8_t track, bool msf, CdromTocEntry *e)
{
   struct cdrom_tocentry t;
   memset(&t, 0, sizeof t);
   t.cdte_track = track;
   t.cdte_format = msf ? CDROM_MSF : CDROM_LBA;
   if (ioctl(fd, CDROMREADTOCENTRY, &t) < 0) {
      return -1;
   }
   e->adr = t.cdte_adr;
   e->ctrl = t.cdte_ctrl;
   FromAddr(t.cdte_addr, msf, &e->addr);
   return 0;
}

int
LinMultiSession(int fd, bool msf, bool *isMulti)
{
   // The kernel also fills in the last session's address, but only xa_flag reaches the caller.
   struct cdrom_multisession m;
   memset(&m, 0, sizeof m);
   m.addr_format = msf ? CDROM_MSF : CDROM_LBA;
   if (ioctl(fd, CDROMMULTISESSION, &m) < 0) {
      return -1;
   }
   *isMulti = m.xa_flag ? TRUE : FALSE;
   return 0;
}

int
LinSubChannel(int fd, bool msf, CdromSubChannel *s)
{
   struct cdrom_subchnl sc;
   memset(&sc, 0, sizeof sc);
   sc.cdsc_format = msf ? CDROM_MSF : CDROM_LBA;
   if (ioctl(fd, CDROMSUBCHNL, &sc) < 0) {
      return -1;
   }
   s->audioStatus = sc.cdsc_audiostatus;
   s->adr = sc.cdsc_adr;
   s->ctrl = sc.cdsc_ctrl;
   s->track = sc.cdsc_trk;
   s->index = sc.cdsc_ind;
   FromAddr(sc.cdsc_absaddr, msf, &s->absolute);
   FromAddr(sc.cdsc_reladdr, msf, &s->relative);
   return 0;
}

int
LinPlayMsf(int fd, const uint8_t se[6])
{
   struct cdrom_msf m;
   m.cdmsf_min0 = se[0];
   m.cdmsf_sec0 = se[1];
   m.cdmsf_frame0 = se[2];
   m.cdmsf_min1 = se[3];
   m.cdmsf_sec1 = se[4];
   m.cdmsf_frame1 = se[5];
   return ioctl(fd, CDROMPLAYMSF, &m) < 0 ? -1 : 0;
}

int
LinPause(int fd)
{
   return ioctl(fd, CDROMPAUSE) < 0 ? -1 : 0;
}

int
LinResume(int fd)
{
   return ioctl(fd, CDROMRESUME) < 0 ? -1 : 0;
}

int
LinStop(int fd)
{
   return ioctl(fd, CDROMSTOP) < 0 ? -1 : 0;
}

int
LinEject(int fd)
{
   return ioctl(fd, CDROMEJECT);
}

int
LinCloseTray(int fd)
{
   return ioctl(fd, CDROMCLOSETRAY) < 0 ? -1 : 0;
}

int
LinReadAudio(int fd, uint32_t lba, uint8_t *frame)
{
   struct cdrom_read_audio ra;
   memset(&ra, 0, sizeof ra);
   ra.addr.lba = (int)lba;
   ra.addr_format = CDROM_LBA;
   // One frame per call, so the kernel writes 2352 bytes at most, the size of the caller's buffer.
   ra.nframes = 1;
   ra.buf = frame;
   return ioctl(fd, CDROMREADAUDIO, &ra) < 0 ? -1 : 0;
}

int64_t
LinSeek(int fd, int64_t offset)
{
   return lseek(fd, (off_t)offset, SEEK_SET);
}

// Goes on after short and interrupted reads, so a count below length means end of data or an
// error. If 2048 of 4096 bytes arrive before an error, 2048 is returned and the error is not
// reported; -1 means that nothing was read.
int64_t
LinRead(int fd, void *buf, size_t length)
{
   size_t done = 0;
   while (done < length) {
      ssize_t n = read(fd, (uint8_t *)buf + done, length - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return done > 0 ? (int64_t)done : -1;
      }
      if (n == 0) {
         break;
      }
      done += (size_t)n;
   }
   return (int64_t)done;
}

uint32_t
LinNow(void)
{
   return (uint32_t)time(nullptr);
}

} // namespace

// The entries are matched by position, so they must keep the order of the CDROMHostOps fields.
// Pause, resume, stop and others share one signature, and the compiler would accept them swapped.
const CDROMHostOps CDROMHost_LinuxOps = {
   LinOpen,         LinClose,     LinDriveStatus, LinMediaChanged, LinDiscStatus, LinSetOptions,
   LinClearOptions, LinLockDoor,  LinVolRead,     LinTocHeader,    LinTocEntry,   LinMultiSession,
   LinSubChannel,   LinPlayMsf,   LinPause,       LinResume,       LinStop,       LinEject,
   LinCloseTray,    LinReadAudio, LinSeek,        LinRead,         LinNow,
};
