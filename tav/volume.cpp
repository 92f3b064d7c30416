// Archive device access: open and close, the I/O buffer, block addressing
// across volumes, recovery after failed transfers, volume changes, the
// overwrite protection and the mount and unmount commands.
#include "volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "block.h"
#include "devtab.h"
#include "entry.h"
#include "modes.h"
#include "msg.h"
#include "options.h"
#include "run.h"
#include "sys.h"
#include "dblbuf.h"
#include "rmt.h"
#include "tty.h"

// Presents an archive as one row of numbered blocks, whichever volume they lie on. lba_seek brings
// the buffer with a block into vol.buf; Fill loads it on reading, while on writing finish_block
// completes headers and Flush sends the buffer out, singly by WriteOne or gathered by DrainStage.
// Failed transfers go to Recover, which retries, gives up or moves to another volume through
// InferEnd and switch_media. The functions share vol, where first, volstart and fd_pos must agree
// for positions to be right. ar_open has to come first and ar_close last.
VolState vol;

namespace {

// Common header fields that stay the same for every data block of one
// entry; finish_block copies them and fills in the two block numbers.
struct HeaderTemplate {
   const Entry *entry = nullptr;
   // Compared along with the pointer, since a later entry may sit at the same address.
   uint32_t entryno = 0;
   int magic = 0;
   int volume = -1;
   uint8_t head[TAV_DATA_OFF];
};
HeaderTemplate g_tpl;

// The header part is cleared only for data blocks; in other kinds, what the block already holds
// stays. finish_block adds the block number afterwards, and volume number and checksum follow when
// the buffer is sent.
void
FillCommon(uint8_t *blk, const Entry *e, int magic)
{
   if (magic == MAGIC_DATA)
      memset(blk, 0, TAV_DATA_OFF);
   if (e)
      put_text(blk + OFF_NAME, TAV_NAME_LEN, e->sname);
   tohex(blk + OFF_FILEBLK, e ? static_cast<int32_t>(e->blkno) : 0, 8);
   // With run.Q_T the time and, below, the process id are written as 0, so they do not differ from
   // run to run.
   tohex(blk + OFF_ARTIME, run.Q_T ? 0 : static_cast<int32_t>(run.start), 8);
   tohex(blk + OFF_BUFSIZE, static_cast<int32_t>(vol.bufsize), 8);
   tohex(blk + OFF_MEDIABYTES,
         static_cast<int32_t>(static_cast<uint32_t>(vol.media_blocks) * TAV_BLOCK), 8);
   tohex(blk + OFF_MAGIC, magic, 4);
   tohex(blk + OFF_RELEASE, TAV_RELEASE, 4);
   tohex(blk + OFF_MINOR, TAV_MINOR, 4);
   tohex(blk + OFF_VARIANT, TAV_VARIANT, 4);
   tohex(blk + OFF_ENTRYNO, e ? static_cast<int32_t>(e->entryno) : 0, 8);
   tohex(blk + OFF_MEDIABLKS, static_cast<int32_t>(vol.media_blocks), 8);
   tohex(blk + OFF_WRITECNT, vol.write_count, 4);
   tohex(blk + OFF_PID, run.Q_T ? 0 : static_cast<int32_t>(run.pid & 0xFFFF), 4);
}

} // namespace

namespace {

bool g_relative = false; // an inferred end was followed: count volumes from volstart
int g_max_volume = 0;    // highest volume used in the run

int
IoSeconds()
{
   return io_seconds(vol.iotimeout, vol.bufsize);
}

// Device calls: remote descriptors go through the bound operations (each
// request is answered before the next), local ones keep their time-outs.
int
DevOpen(const char *name, int flags, int mode, int seconds, int attempts)
{
   // O_CLOEXEC concerns descriptors of this process and is taken out for a remote open. The time
   // limit and the attempts apply to local devices only.
   if (rmt_is_remote_name(name))
      return device_ops->open(name, flags & ~O_CLOEXEC, mode);
   return t_open_retry(name, flags, mode, seconds, attempts);
}

ssize_t
DevRead(int fd, void *buf, size_t n, int seconds)
{
   return rmt_is_remote_fd(fd) ? device_ops->read(fd, buf, n) : t_read(fd, buf, n, seconds);
}

ssize_t
DevWrite(int fd, const void *buf, size_t n, int seconds)
{
   return rmt_is_remote_fd(fd) ? device_ops->write(fd, buf, n) : t_write(fd, buf, n, seconds);
}

ssize_t
DevWriteFull(int fd, const void *buf, size_t n)
{
   return rmt_is_remote_fd(fd) ? device_ops->write(fd, buf, n) : write_full(fd, buf, n);
}

int
DevClose(int fd)
{
   return device_ops->close(fd);
}

off_t
DevSeek(int fd, off_t off, int whence)
{
   return device_ops->lseek(fd, off, whence);
}

// ---- double buffering: the copy process writes what the archiver hands over

bool g_dbl_tried = false;

// The copy process may already be on a later volume than the archiver knows of, so volume number
// and checksum are set there. The number goes in first, because the checksum has to match the
// finished block.
void
StampPiece(uint8_t *piece, size_t n, int volume)
{
   for (size_t off = 0; off + TAV_BLOCK <= n; off += TAV_BLOCK) {
      if (block_all_zero(piece + off))
         continue; // the unused tail of a last buffer stays zero
      tohex(piece + off + OFF_VOLUME, volume, 4);
      set_chksum(piece + off, run.o_nochksum);
   }
}

// Does for the copy process what CloseDevice does without it: appends the zero bytes that the
// device entry asks for, then closes.
void
CopyClose(int fd)
{
   if (cur_dev && cur_dev->endnulls > 0) {
      size_t n = static_cast<size_t>(cur_dev->endnulls);
      std::vector<uint8_t> z(n, 0);
      if (DevWriteFull(fd, z.data(), n) != static_cast<ssize_t>(n))
         report_msg(211, static_cast<int>(n));
   }
   if (DevClose(fd) != 0 && !(cur_dev && (cur_dev->flags & DF_IGNORECLOSE)))
      report_msg(3, vol.devname.c_str());
}

ssize_t
DevReadPlain(int fd, void *buf, size_t n)
{
   return DevRead(fd, buf, n, 0);
}

// Decides what follows a failed transfer of the buffer at vol.first. It looks in turn for a
// time-out, a volume full by count, the end of the device or medium, an unusable first buffer, and
// then falls back on retries. True can also mean that the volume has changed, so the caller has to
// work out its position again before repeating the transfer.
bool Recover(ssize_t result, int err, bool reading);

// Runs in the copy process of double buffering, which owns the device: a
// failed write goes through the same recovery as without it, so the end
// of a medium of unknown size changes the volume there.
bool
CopyWriteFailed(int *fd, int *volume, ssize_t r, int err, int64_t pos)
{
   static int64_t last_pos = -1;
   if (pos != last_pos)
      vol.attempts = 0; // a new piece: its own attempts
   last_pos = pos;
   vol.fd = *fd;
   vol.volume = *volume;
   vol.fd_pos = pos;
   // Recover takes the place on the volume as vol.first - vol.volstart. With volstart 0 and first
   // taken from pos, that is the block offset on this volume: at 2 KB a block, pos 65536 gives 32.
   vol.volstart = 0;
   vol.first = pos / TAV_BLOCK;
   // SeekTo adds staged buffers to fd_pos; here the position is pos alone.
   vol.stage_fill = 0;
   vol.werr_soft++;
   bool again = Recover(r, err, false);
   if (!again)
      vol.werr_hard++;
   *fd = vol.fd;
   *volume = vol.volume;
   if (again && vol.seekable)
      DevSeek(vol.fd, static_cast<off_t>(vol.fd_pos),
              SEEK_SET); // the piece goes again where it belongs
   return again;
}

// One buffer from the device. A stream hands out what its writer wrote so
// far, so a buffer is gathered from as many reads as it takes; a tape's
// read is one record.
ssize_t
DevReadBuffer(int fd, void *buf, size_t n)
{
   return vol.stream ? read_full(fd, buf, n) : DevRead(fd, buf, n, IoSeconds());
}

// Volume changes by count need the device in this process: double
// buffering is for volumes of unknown size on one device.
void
StartDouble()
{
   // Set ahead of the tests, so that a refusal or a failed start is not tried again with each
   // buffer.
   g_dbl_tried = true;
   if (vol.pipe || vol.fd < 0 || vol.size_known || devlist_count() > 1)
      return;
   DblBufDevice d = {};
   d.fd = vol.fd;
   d.name = vol.devname.c_str();
   d.bufsize = vol.bufsize;
   d.private_copy = dev_shmcopy();
   d.shmseg = cur_dev ? cur_dev->shmseg : 0;
   d.shmmax = cur_dev ? cur_dev->shmmax : 0;
   d.shmall = cur_dev ? cur_dev->shmall : 0;
   d.write = DevWriteFull;
   d.read = DevReadPlain;
   d.stamp = StampPiece;
   d.close_dev = CopyClose;
   d.write_failed = CopyWriteFailed;
   if (dblbuf_start(d, vol.volume, vol.writing) != 0) {
      report_msg(85);
      return;
   }
   // Reading ahead goes one way only.
   if (!vol.writing)
      vol.seekable = false;
   // The copy process owns the device now.
   if (!rmt_is_remote_fd(vol.fd))
      close(vol.fd);
   vol.fd = -1;
}

// Status, errno and byte count are fetched before dblbuf_stop takes the buffering down.
[[noreturn]] void
DoubleFailed()
{
   int st = dblbuf_status();
   if (st == 0)
      report_msg(103, dblbuf_wait_status());
   else
      report_msg(104, st);
   errno = dblbuf_errno();
   report_msg(84, static_cast<int>(dblbuf_bytes_written()));
   dblbuf_stop();
   finish();
}

// Starts the command without a shell and without a time limit. Its arguments are the device, the
// volume number, the mode letter and a size in KB, for example: /dev/st0 2 c 2000. cmd.v is taken
// whole as the path, so it cannot carry arguments of its own.
bool
RunCommand(const OptText &cmd, const char *what, int volnum, int64_t kb)
{
   std::vector<std::string> argv = {cmd.v, vol.devname, std::to_string(volnum),
                                    std::string(1, run.mode ? run.mode : 'c'), std::to_string(kb)};
   int status = -1;
   int ran = run_child("", cmd.v.c_str(), argv, 0, &status);
   if (!ran || status != 0) {
      report_msg(207, what, volnum, vol.devname.c_str(), ran ? status : -1);
      return false;
   }
   return true;
}

// Runs at most once until Unmount clears vol.mounted. Volumes count from 0 here and from 1 for the
// command; the size is 2 KB per block, or 0 while it is unknown. A failure ends the run.
void
Mount(int volume)
{
   if (vol.mounted || !params.mountcmd.set)
      return;
   // After a failed unmount the device may still hold the old volume, so it is not mounted again.
   if (!vol.unmount_failed_dev.empty() && vol.unmount_failed_dev == vol.devname) {
      report_msg(243, vol.devname.c_str());
      finish();
   }
   if (!RunCommand(params.mountcmd, "MOUNTCMD", volume + 1,
                   static_cast<int64_t>(vol.media_blocks) * 2))
      finish();
   vol.mounted = true;
   vol.mounted_volume = volume + 1;
}

void
Unmount(int loc)
{
   if (!vol.mounted)
      return;
   vol.mounted = false;
   if (!params.unmountcmd.set)
      return;
   if (vol.fd >= 0)
      report_msg(226, vol.devname.c_str(), loc);
   // phys still has to be that of the volume being unmounted, which is why switch_media sets it to
   // 0 only later. A failure here does not end the run, but the next Mount on the same device
   // will.
   if (!RunCommand(params.unmountcmd, "UNMOUNTCMD", vol.mounted_volume, vol.phys * 2)) {
      vol.unmount_failed_dev = vol.devname;
      vol.unmount_failed_code = last_child_status();
   }
}

// Has to run while vol still describes the volume that ends, since it clears the counters for the
// next one. Less than a second of elapsed time gives the rate 9999 instead of a division by zero.
// The elapsed text for 3725 seconds is 1:02:05.
void
ThroughputReport()
{
   if (!vol.open && vol.vol_blocks == 0)
      return;
   time_t el = time(nullptr) - vol.vol_start_time;
   int64_t kb = vol.vol_blocks * 2;
   int64_t eff = kb;
   // Each block in z_saved_blocks adds 1.75 KB to the effective amount: 1024 of them add 1792 KB.
   if (vol.writing)
      eff += static_cast<int64_t>(vol.z_saved_blocks) * 1792 / 1024;
   long rate = el > 0 ? static_cast<long>(eff / el) : 9999;
   char elapsed[32];
   snprintf(elapsed, sizeof elapsed, "%d:%02d:%02d", static_cast<int>(el / 3600),
            static_cast<int>(el / 60 % 60), static_cast<int>(el % 60));
   const char *what = vol.writing ? "wrote" : "read";
   const char *tail = vol.writing && vol.z_saved_blocks ? "(effective)" : "";
   report_msg(182, what, static_cast<unsigned long>(vol.vol_blocks), static_cast<long>(kb),
              vol.volume + 1, elapsed, rate, tail);
   if (run.verbose > 2)
      report_msg(181, what, static_cast<unsigned long>(vol.vol_blocks), static_cast<long>(kb),
                 vol.volume + 1, elapsed, rate, tail);
   vol.vol_blocks = 0;
   vol.z_saved_blocks = 0;
}

// Scales the longest rewind time by how full the volume is: with maxrewindtime 120, 10000 media
// blocks and 2500 moved, 120 / 4 gives 30 seconds. minrewindtime is the lower bound, and without a
// device entry the wait is 2 seconds.
void
RewindWait()
{
   int wait = 2;
   if (cur_dev) {
      if (cur_dev->maxrewindtime > 0) {
         wait = static_cast<int>(cur_dev->maxrewindtime);
         // If phys exceeds media_blocks the quotient is 0; the last test keeps it from being a
         // divisor.
         if (vol.size_known && vol.phys > 0 && vol.media_blocks / vol.phys > 0)
            wait = static_cast<int>(cur_dev->maxrewindtime /
                                    static_cast<int64_t>(vol.media_blocks / vol.phys));
         if (wait < cur_dev->minrewindtime)
            wait = static_cast<int>(cur_dev->minrewindtime);
      } else {
         wait = cur_dev->minrewindtime == 25 ? 2 : static_cast<int>(cur_dev->minrewindtime);
      }
   }
   if (wait <= 0)
      return;
   report_msg(185, wait);
   if (run.verbose)
      report_msg(184, wait);
   sleep(static_cast<unsigned>(wait));
}

bool OpenDevice(int volume);
void CloseDevice();

// Read back the volume just written and check every block.
void
Autoscan()
{
   // The scan goes by checksums, so it is left out when none are written, as it is for pipes, for
   // modes other than create and for a volume that received nothing.
   if (!vol.writing || run.mode != 'c' || !cur_dev || vol.pipe || run.o_noautoscan ||
       run.o_nochksum || run.m_diff || run.m_inspect || (cur_dev->flags & DF_NOAUTOSCAN) ||
       vol.phys <= 0)
      return;
   // Reading back means closing the device and opening it again at its start, which either flag
   // rules out.
   if (cur_dev->flags & (DF_NOREOPEN | DF_NOREWIND)) {
      report_msg(147, vol.devname.c_str(),
                 (cur_dev->flags & DF_NOREOPEN) ? "noreopen" : "norewind");
      return;
   }
   if (access(vol.devname.c_str(), R_OK) != 0) {
      report_msg(183, vol.volume + 1, "do not have read permission on device");
      return;
   }
   // Rounded up to whole 2 KB, so 5000 becomes 6144.
   uint32_t as = static_cast<uint32_t>((cur_dev->asbufsize + 2047) / 2048 * 2048);
   if (as == 0)
      as = TAV_BLOCK;
   uint32_t scan = as;
   // Looks for the smallest divisor that brings the buffer down to as: for 65536 and 20480 the
   // divisors 2 and 3 leave too much, and 4 gives 16384.
   if (vol.bufsize > as) {
      uint32_t f = 2;
      while (vol.bufsize / f > as)
         f++;
      scan = vol.bufsize / f / TAV_BLOCK * TAV_BLOCK;
      if (scan == 0)
         scan = TAV_BLOCK;
      report_msg(208, static_cast<int>(scan / 1024));
   }
   std::vector<uint8_t> buf;
   buf.resize(scan);
   report_msg(178, vol.volume + 1);
   if (run.verbose)
      report_msg(143, vol.volume + 1);
   // vol.fd is -1 from here on. The scan works with a descriptor of its own, and a later
   // CloseDevice for this volume finds nothing to do.
   CloseDevice();
   int fd = DevOpen(vol.devname.c_str(), O_RDONLY | O_CLOEXEC, 0, vol.opentimeout, vol.openretries);
   if (fd < 0) {
      report_msg(172, vol.devname.c_str());
      return;
   }
   RewindWait();
   if (run.verbose)
      report_msg(144, vol.volume + 1);
   time_t t0 = time(nullptr);
   int64_t total = vol.phys, done = 0, bad = 0;
   int read_errors = 0;
   bool ended = false, stop0 = false;
   while (done < total && !ended) {
      ssize_t r = DevRead(fd, buf.data(), scan, IoSeconds());
      if (r <= 0) {
         read_errors++;
         if (read_errors <= 4)
            report_msg(148, static_cast<unsigned long>(vol.volstart + done), vol.devname.c_str());
         // Three read errors are passed over and the fourth stops the scan; end of data stops it
         // at once.
         if (read_errors > 3 || r == 0)
            break;
         continue;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(TAV_BLOCK) <= r && done < total;
           off += TAV_BLOCK) {
         const uint8_t *blk = buf.data() + off;
         int64_t want = vol.volstart + done;
         done++;
         // A block can have a right checksum and still lie in the wrong place, so its number is
         // compared too.
         if (!chksum_ok(blk) || fromhex(blk + OFF_BLOCKNO, 8) != static_cast<int32_t>(want)) {
            report_msg(145, static_cast<unsigned long>(want), vol.devname.c_str());
            bad++;
            continue;
         }
         if (fromhex(blk + OFF_ARTIME, 8) != (run.Q_T ? 0 : static_cast<int32_t>(run.start))) {
            bad++;
            // A foreign time stamp in block 0 means that the start of the archive is not the one
            // just written, and the run ends below. Elsewhere it only counts as a bad block.
            if (want == 0) {
               stop0 = true;
               break;
            }
         }
         // Behind the end block come only the zeros that fill the last buffer, which would fail
         // the tests above.
         if (eoablk(blk)) {
            ended = true;
            break;
         }
      }
      if (stop0)
         break;
   }
   DevClose(fd);
   if (stop0) {
      report_msg(112, ctime_text(run.start).c_str());
      report_msg(212);
      finish();
   }
   if (bad || read_errors) {
      if (vol.bufsize <= 10240 || done == 0 || (bad <= 5 && read_errors < 3))
         report_msg(149);
      else
         report_msg(198, std::min(20, static_cast<int>(vol.bufsize / 1024) - 4));
      return;
   }
   time_t el = time(nullptr) - t0;
   char elapsed[32];
   snprintf(elapsed, sizeof elapsed, "%d:%02d:%02d", static_cast<int>(el / 3600),
            static_cast<int>(el / 60 % 60), static_cast<int>(el % 60));
   long rate = el > 0 ? static_cast<long>(done * 2 / el) : 9999;
   if (run.verbose)
      report_msg(150, static_cast<unsigned long>(done), static_cast<long>(done * 2), vol.volume + 1,
                 elapsed, rate);
   report_msg(151, static_cast<unsigned long>(done), static_cast<long>(done * 2), vol.volume + 1,
              elapsed, rate);
}

// Overwrite protection before a device is opened for writing.
void
OverwriteCheck()
{
   if (!params.overwriteprotect || run.o_O)
      return;
   struct stat sb;
   if (stat(vol.devname.c_str(), &sb) != 0)
      return;
   if (!S_ISREG(sb.st_mode) && cur_dev && (cur_dev->flags & DF_NOREWIND))
      return;
   // (C)ontinue reads the volume again, which lets the operator put in another one before
   // answering.
   for (;;) {
      int64_t start = run.Q_T ? 0 : static_cast<int64_t>(run.start);
      // With recycledays 7 and a start at 1000000 the cutoff is 1000000 - 604800 = 395200, so a
      // volume stamped 400000 is still recent.
      int64_t cutoff = static_cast<int64_t>(run.start) - params.recycledays * 86400;
      int fd = t_open_retry(vol.devname.c_str(), O_RDONLY, 0, vol.opentimeout, vol.openretries);
      if (fd < 0)
         return;
      // A seekable device can be read by the block. A tape hands out one record per read and may
      // refuse a buffer smaller than the record, so a whole buffer is asked for.
      size_t n = vol.seekable ? TAV_BLOCK
                              : (cur_dev ? static_cast<size_t>(cur_dev->minbufsize) : vol.bufsize);
      if (n < TAV_BLOCK)
         n = TAV_BLOCK;
      std::vector<uint8_t> b(n > vol.bufsize ? n : vol.bufsize, 0);
      ssize_t r = read_full(fd, b.data(), n);
      close(fd);
      if (r < static_cast<ssize_t>(TAV_BLOCK))
         return;
      const uint8_t *blk = b.data();
      int magic = block_magic(blk);
      if (magic != MAGIC_ARCHIVE && magic != MAGIC_HEADER && magic != MAGIC_DATA)
         return;
      int64_t artime = static_cast<uint32_t>(fromhex(blk + OFF_ARTIME, 8));
      if (artime > start && !run.Q_T)
         return;
      int oldvol = fromhex(blk + OFF_VOLUME, 4);
      int wc = fromhex(blk + OFF_WRITECNT, 4);
      bool same = artime == start;
      bool notchanged = same && oldvol == vol.volume;
      bool worn = params.maxwrites > 0 && wc >= params.maxwrites;
      bool recent = artime > cutoff;
      char reason[256];
      // A volume of the present run is recognised before its write count or age is looked at, so
      // the operator sees the most pressing reason.
      if (notchanged)
         snprintf(reason, sizeof reason, "volume not changed");
      else if (same)
         snprintf(reason, sizeof reason, "this is volume [%d] of current backup archive",
                  oldvol + 1);
      else if (worn)
         snprintf(reason, sizeof reason,
                  "volume has been written %d times, max write limit is %d times", wc,
                  static_cast<int>(params.maxwrites));
      else if (recent)
         snprintf(reason, sizeof reason, "volume is from archive written on %s",
                  ctime_text(static_cast<time_t>(artime)).c_str());
      else {
         // The headers written next carry one more than those found on the medium.
         vol.write_count = wc + 1;
         return;
      }
      report_msg(199, reason, '\a');
      report_msg(200, "volume");
      char a = tty_question("(C)ontinue  (O)verwrite  (Q)uit", 'C', "OoCcQq");
      if (a == TTY_END)
         finish();
      if (a == 'Q' || a == 'q') {
         report_msg(201, "[overwrite_check]");
         finish();
      }
      if (a == 'O' || a == 'o') {
         vol.write_count = wc + 1;
         return;
      }
   }
}

// TAV_END when the operator quits or no answer can be had (reported).
TavStatus
QfwriteCheck()
{
   // Asked when an archive is opened for writing. After a reload or a shell the question comes
   // again, so that a new medium is confirmed too. Overwrite protection or a device list takes the
   // place of this question.
   if (!cur_dev || !(cur_dev->flags & DF_QFWRITE) || params.overwriteprotect || devlist_count() > 1)
      return TAV_GO;
   for (;;) {
      report_msg(113, vol.devname.c_str());
      char a = tty_question("(R)eload  (C)ontinue  (Q)uit  (S)hell", 'R', "CcQqRrSs");
      if (a == TTY_END)
         return TAV_END;
      if (a == 'Q' || a == 'q') {
         report_msg(201, "[qfwrite]");
         return TAV_END;
      }
      if (a == 'C' || a == 'c')
         return TAV_GO;
      if (a == 'R' || a == 'r')
         switch_media(vol.volume, "qfwrite");
      else
         tty_shell();
   }
}

bool
OpenDevice(int volume)
{
   vol.iotimeout = cur_dev ? static_cast<int>(cur_dev->iotimeout) : 0;
   vol.iowait = cur_dev ? static_cast<int>(cur_dev->iowait) : 0;
   vol.opentimeout = cur_dev ? static_cast<int>(cur_dev->opentimeout) : 3600;
   vol.openretries = cur_dev ? static_cast<int>(cur_dev->openretries) : 1;
   vol.vol_start_time = time(nullptr);
   vol.fd_pos = 0;
   // dup gives a descriptor of its own, so CloseDevice does not close standard input or output.
   if (vol.devname == "-") {
      vol.pipe = true;
      vol.stream = true;
      vol.seekable = false;
      vol.iotimeout = 0;
      vol.fd = dup(vol.writing ? 1 : 0);
      vol.open = vol.fd >= 0;
      vol.batch = vol.writing;
      if (!vol.open)
         report_msg(2, "-");
      return vol.open;
   }
   vol.pipe = false;
   vol.stream = false;
   vol.seekable = !run.o_p && dev_can_seek(vol.devname.c_str());
   // The medium has to be in place before the device is examined or opened.
   Mount(volume);
   const char *name = vol.devname.c_str();
   // Has to precede DevOpen, which goes through device_ops for a remote name.
   bind_device_ops(name, cur_dev && cur_dev->rmtsh.set ? cur_dev->rmtsh.v.c_str() : nullptr,
                   cur_dev && cur_dev->rmtsvr.set ? cur_dev->rmtsvr.v.c_str() : nullptr);
   if (rmt_is_remote_name(name)) {
      // Nothing of the other host can be checked here: the server's
      // answer to the open is all there is.
      int fl =
         vol.writing
            ? (((cur_dev && (cur_dev->flags & DF_OPENRW)) ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC)
            : O_RDONLY;
      int fd = DevOpen(name, fl, 0666, vol.opentimeout, vol.openretries);
      if (fd < 0) {
         report_msg(2, name);
         return false;
      }
      if (vol.iowait > 0)
         sleep(static_cast<unsigned>(vol.iowait));
      vol.fd = fd;
      vol.open = true;
      vol.batch = false;
      return true;
   }
   struct stat sb;
   bool exists = stat(name, &sb) == 0;
   bool created = false;
   int fd = -1;
   if (vol.writing) {
      if (exists) {
         if (!access_links(name, W_OK, true)) {
            report_msg(2, name);
            return false;
         }
         // The old header has to be read before the open below, since O_TRUNC empties a regular
         // file.
         if (access(name, R_OK) == 0)
            OverwriteCheck();
         int fl = (cur_dev && (cur_dev->flags & DF_OPENRW)) ? O_RDWR : O_WRONLY;
         if (S_ISREG(sb.st_mode))
            fl |= O_TRUNC;
         fd = t_open_retry(name, fl | O_CLOEXEC, 0666, vol.opentimeout, vol.openretries);
      } else {
         if (!dir_access(name, W_OK, true)) {
            report_msg(2, name);
            return false;
         }
         fd = t_open_retry(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, vol.opentimeout,
                           vol.openretries);
         created = fd >= 0;
      }
   } else {
      if (!exists || !plain_access(name, R_OK, true)) {
         report_msg(2, name);
         return false;
      }
      fd = t_open_retry(name, O_RDONLY | O_CLOEXEC, 0, vol.opentimeout, vol.openretries);
   }
   if (fd < 0) {
      report_msg(2, name);
      return false;
   }
   // Only a file created here is handed to give_to_user; one that was there before is left as it
   // is.
   if (created)
      give_to_user(name);
   if (vol.iowait > 0)
      sleep(static_cast<unsigned>(vol.iowait));
   vol.fd = fd;
   vol.open = true;
   bool regular = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
   vol.stream = !regular && (S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode));
   // Lets SeekTo move about in a plain file without a device entry, even if dev_can_seek said no.
   if (!vol.seekable && regular && !run.o_p && !cur_dev)
      vol.seekable = true;
   // Several buffers in one write only where no record size is kept.
   vol.batch = vol.writing && regular;
   return true;
}

void
CloseDevice()
{
   // Makes a repeated call harmless, and one made while the copy process owns the device.
   if (vol.fd < 0)
      return;
   if (vol.writing && cur_dev && cur_dev->endnulls > 0 && !vol.pipe) {
      size_t n = static_cast<size_t>(cur_dev->endnulls);
      std::vector<uint8_t> z(n, 0);
      if (DevWriteFull(vol.fd, z.data(), n) != static_cast<ssize_t>(n))
         report_msg(211, static_cast<int>(n));
   }
   int r = DevClose(vol.fd);
   vol.fd = -1;
   vol.open = false;
   if (r != 0 && !(cur_dev && (cur_dev->flags & DF_IGNORECLOSE))) {
      report_msg(3, vol.devname.c_str());
      report_msg(131);
   }
   // The reset command runs after the close, so this process no longer holds the device; it gets
   // 30 seconds.
   if (vol.reset_due && cur_dev && cur_dev->resetcmd.set) {
      report_msg(179, cur_dev->resetcmd.v.c_str());
      if (run_shell(cur_dev->resetcmd.v.c_str(), 30) != 0)
         report_msg(180);
   }
   vol.reset_due = false;
}

void DrainStage();

bool
SeekTo(int64_t blocks_on_volume)
{
   int64_t off = blocks_on_volume * TAV_BLOCK;
   // Staged buffers count as written. With fd_pos 0, three staged buffers of 32768 bytes and block
   // 48 wanted, both sides are 98304 and the next buffer simply joins the stage.
   if (vol.fd_pos + static_cast<int64_t>(vol.stage_fill) * vol.bufsize == off)
      return true;
   // The staged buffers belong at the old position and must go out before the device is moved.
   DrainStage();
   if (vol.fd_pos == off)
      return true;
   if (vol.seekable) {
      if (DevSeek(vol.fd, off, SEEK_SET) != off) {
         report_msg(6);
         finish();
      }
      vol.fd_pos = off;
      vol.phys = blocks_on_volume;
      return true;
   }
   // Not seekable: only forward, by reading whole buffers.
   if (!vol.writing) {
      std::vector<uint8_t> skip(vol.bufsize);
      // Goes by phys, so a place already passed is not reached again. End of data or an error ends
      // the loop without a message and is met by the next read.
      while (vol.phys < blocks_on_volume) {
         ssize_t r = dblbuf_active() ? dblbuf_read(skip.data(), vol.bufsize)
                                     : DevReadBuffer(vol.fd, skip.data(), vol.bufsize);
         if (r <= 0)
            break;
         // A short record counts as all the blocks it touches: 5000 bytes are 3 blocks.
         vol.phys += (r + TAV_BLOCK - 1) / TAV_BLOCK;
         vol.fd_pos += r;
      }
   }
   return true;
}

// Ends the volume at the buffer that failed and goes on with the next one. From then on volume
// numbers no longer follow from block numbers, so g_relative makes lba_seek count from volstart,
// which switch_media sets to vol.first.
void
InferEnd(const char *tag)
{
   // A file that took part of a buffer keeps only the whole ones.
   struct stat sb;
   if (vol.writing && vol.fd >= 0 && !rmt_is_remote_fd(vol.fd) && vol.fd_pos >= 0 &&
       fstat(vol.fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > vol.fd_pos &&
       ftruncate(vol.fd, vol.fd_pos) != 0)
      report_msg(40, vol.devname.c_str());
   // Comes before switch_media, while vol.volume is still the number of the volume that ends.
   ThroughputReport();
   vol.inferred = true;
   g_relative = true;
   switch_media(vol.volume + 1, tag);
   vol.attempts = 0;
   vol.recoveries = 0;
}

// Returns true to retry the transfer.
// Report a buffer that could not be moved: the read part is kept and the
// rest zero-filled; for writes every file whose blocks were lost is named.
void
ReportFailed(bool reading, ssize_t done)
{
   errno = vol.first_errno;
   if (reading) {
      // Only whole blocks count as moved: after 5000 bytes the first block lost is vol.first + 2.
      report_msg(4, static_cast<long>(vol.first + (done > 0 ? done / TAV_BLOCK : 0)));
      size_t keep = done > 0 ? static_cast<size_t>(done) : 0;
      if (keep < vol.bufsize)
         memset(vol.buf + keep, 0, vol.bufsize - keep);
      return;
   }
   int from = done > 0 ? static_cast<int>(done / TAV_BLOCK) : 0;
   report_msg(5, static_cast<long>(vol.first + from));
   // Kept between calls, so that a file with losses in several buffers is named once. This relies
   // on entry numbers rising through the archive.
   static int32_t reported = 0;
   for (int i = from; i <= vol.max_index; i++) {
      const uint8_t *blk = vol.buf + static_cast<size_t>(i) * TAV_BLOCK;
      int32_t seq = fromhex(blk + OFF_ENTRYNO, 8);
      if (seq <= reported)
         continue;
      reported = seq;
      const char *name = reinterpret_cast<const char *>(blk + OFF_NAME);
      if (block_magic(blk) == MAGIC_HEADER && (fromhex(blk + FH_FLAGS, 8) & EF_LONGNAME))
         name = reinterpret_cast<const char *>(blk + FH_AREA);
      report_msg(107, name);
   }
}

// Format the media with the entry's format command (run without a shell).
bool
FormatMedia()
{
   if (!cur_dev || !cur_dev->fmtcmd.set || cur_dev->fmtcmd.v.empty())
      return false;
   // The command gets the device to itself. It is opened again even if formatting failed, since
   // callers go on using it; true needs both steps to succeed.
   CloseDevice();
   sleep(1);
   std::vector<std::string> argv = split_words(cur_dev->fmtcmd.v.c_str());
   int st = -1;
   bool ok = !argv.empty() && run_child("", argv[0].c_str(), argv, 7200, &st) && st == 0;
   if (!OpenDevice(vol.volume))
      return false;
   return ok;
}

// Returns true to retry the transfer.
bool
Recover(ssize_t result, int err, bool reading)
{
   // Retries may fail for other reasons, and ReportFailed is to show the error that started it.
   if (vol.attempts == 0)
      vol.first_errno = err;
   vol.attempts++;
   // Such a device moves past the buffer even when the transfer fails, so phys has to count it.
   if (cur_dev && (cur_dev->flags & DF_ADVANCE))
      vol.phys += vol.bpb;
   if (!vol.seekable || !vol.writing)
      sleep(3);
   if (reading ? read_timed_out : write_timed_out) {
      report_msg(reading ? 153 : 154);
      // Cleared so that the next failure is not taken for a time-out. A time-out itself is not
      // retried.
      read_timed_out = write_timed_out = false;
      ReportFailed(reading, result);
      return false;
   }
   bool unformatted = err_unformatted(result, err, reading);
   bool protect = !reading && err_write_protected(result, err);
   int64_t on_volume = vol.first - vol.volstart;
   bool first_buffer = on_volume == 0;
   // 4: end of the volume by count
   if (vol.size_known && on_volume >= vol.media_blocks) {
      // Autoscan has to run before InferEnd, while phys and volstart still describe the full
      // volume.
      vol.reset_due = true;
      Autoscan();
      InferEnd("recover #1");
      return true;
   }
   // 5, 6: end of the device or of the medium after the first buffer
   if (!first_buffer && err_end_of_device(result, err)) {
      if (vol.size_known && !reading) {
         // The medium holds less than stated. The size is lowered to whole buffers, 1000 blocks at
         // 16 per buffer becoming 992, and later volumes are changed at that count.
         vol.media_blocks = static_cast<uint32_t>(on_volume / vol.bpb * vol.bpb);
         report_msg(132, static_cast<unsigned long>(vol.media_blocks) * 2);
         if (vol.media_blocks == 0)
            vol.size_known = false;
      }
      InferEnd("infer_end");
      return true;
   }
   // With a known size this kind of error does not end the volume but goes on to the retries
   // below.
   if (!first_buffer && err_end_of_medium(result, err, reading) && !vol.size_known) {
      InferEnd("infer_end");
      return true;
   }
   // 7: the first buffer of a volume
   if (first_buffer && (unformatted || protect)) {
      if (unformatted && !protect) {
         if (!reading && cur_dev && (cur_dev->flags & DF_FORMAT)) {
            if (!FormatMedia()) {
               report_msg(138, vol.devname.c_str());
               switch_media(vol.volume, "recover #2");
            }
         } else {
            report_msg(63);
            switch_media(vol.volume, "recover #3");
         }
      } else if (protect && !unformatted) {
         report_msg(67);
         vol.reset_due = true;
         switch_media(vol.volume, "recover #4");
      } else {
         report_msg(108);
         // Formatting is offered only on writing and with DF_FORMAT set; otherwise a stays n and
         // another medium is asked for.
         char a = 'n';
         if (!reading && cur_dev && (cur_dev->flags & DF_FORMAT))
            a = tty_question("should I try to format this device? (y/n/q)", 'y', "YyNnQq");
         if (a == TTY_END)
            finish();
         if (a == 'q' || a == 'Q') {
            report_msg(201, "[recover]");
            finish();
         }
         if ((a == 'y' || a == 'Y') && !FormatMedia())
            report_msg(138, vol.devname.c_str());
         if (devlist_count() > 1)
            report_msg(202);
         switch_media(vol.volume, "recover #5");
      }
      vol.attempts = 0;
      return true;
   }
   // 8
   if (!vol.seekable && cur_dev && (cur_dev->flags & DF_ADVANCE)) {
      // The device has moved past the buffer and cannot go back. With a known size the loss is
      // reported; otherwise the volume is taken to end here.
      if (vol.size_known) {
         ReportFailed(reading, result);
         return false;
      }
      report_msg(109, vol.volume + 1);
      InferEnd("infer_end");
      return true;
   }
   if (vol.attempts < 4) {
      // A successful transfer or InferEnd sets recoveries back to 0. The first two failures make
      // it 1 and 2 and are retried; the third makes it 3 and ends the volume.
      if (++vol.recoveries > 2) {
         report_msg(62, vol.volume + 1);
         InferEnd("infer_end");
         return true;
      }
      if (vol.seekable)
         SeekTo(on_volume);
      return true;
   }
   if (first_buffer) {
      report_msg(130, reading ? "read" : "write");
      switch_media(vol.volume, "recover #6");
      vol.attempts = 0;
      return true;
   }
   if (!reading && (protect || on_volume <= 100)) {
      report_msg(67);
      report_msg(154);
      finish();
   }
   if (!vol.size_known) {
      report_msg(109, vol.volume + 1);
      InferEnd("infer_end");
      return true;
   }
   if (!reading && on_volume > static_cast<int64_t>(vol.media_blocks - vol.media_blocks / 10)) {
      report_msg(109, vol.volume + 1);
      int64_t size = (on_volume - on_volume / 20) / vol.bpb * vol.bpb;
      vol.media_blocks = static_cast<uint32_t>(size > 0 ? size : vol.bpb);
      report_msg(177, static_cast<long>(vol.media_blocks) * 2);
      InferEnd("infer_end");
      return true;
   }
   ReportFailed(reading, result);
   if (!vol.seekable) {
      report_msg(62, vol.volume + 1);
      if (reading)
         vol.size_known = false;
      InferEnd("infer_end");
   }
   return false;
}

// Write the current buffer to the device, with recovery.
void
WriteOne(int used)
{
   vol.attempts = 0;
   int stamped = -1; // volume the blocks were stamped for
   for (;;) {
      // Recover may have moved on to another volume; the number and the checksum in the blocks are
      // then out of date and are set again.
      if (stamped != vol.volume) {
         for (int i = 0; i < used; i++) {
            uint8_t *blk = vol.buf + static_cast<size_t>(i) * TAV_BLOCK;
            tohex(blk + OFF_VOLUME, vol.volume, 4);
            set_chksum(blk, run.o_nochksum);
         }
         stamped = vol.volume;
      }
      if (sig_check() == TAV_END)
         finish();
      if (run.o_dbuf && !g_dbl_tried)
         StartDouble();
      if (dblbuf_active()) {
         // The copy process does the writing and the recovery. phys and fd_pos move on here as if
         // the buffer had reached the device, so that SeekTo keeps agreeing with lba_seek.
         if (dblbuf_write(vol.buf, vol.bufsize) != static_cast<ssize_t>(vol.bufsize))
            DoubleFailed();
         vol.phys += vol.bpb;
         vol.fd_pos += vol.bufsize;
         return;
      }
      errno = 0;
      ssize_t r = vol.pipe ? write_full(vol.fd, vol.buf, vol.bufsize)
                           : DevWrite(vol.fd, vol.buf, vol.bufsize, IoSeconds());
      if (r == static_cast<ssize_t>(vol.bufsize)) {
         vol.phys += vol.bpb;
         vol.fd_pos += r;
         vol.recoveries = 0;
         return;
      }
      // What went into a pipe cannot be taken back, so there is no second attempt.
      if (vol.pipe) {
         report_msg(5, static_cast<long>(vol.first));
         finish();
      }
      vol.werr_soft++;
      if (r > 0 && vol.seekable) {
         // The device now stands somewhere inside the buffer. -1 equals no offset, so SeekTo is
         // bound to seek.
         vol.fd_pos = -1; // unknown: position again
         SeekTo(vol.first - vol.volstart);
      }
      if (!Recover(r, errno, false)) {
         vol.werr_hard++;
         return;
      }
      // A volume change may have happened: the buffer goes to the new one.
      if (vol.fd_pos != 0 && vol.seekable)
         SeekTo(vol.first - vol.volstart);
   }
}

// Write the waiting buffers in one call; after a failure each buffer not
// written goes again on its own, through the recovery.
void
DrainStage()
{
   if (vol.stage_fill == 0)
      return;
   int fill = vol.stage_fill;
   // Set to 0 before any write, because SeekTo adds staged buffers to fd_pos and calls this
   // function; they would otherwise be counted or sent twice.
   vol.stage_fill = 0;
   size_t n = static_cast<size_t>(fill) * vol.bufsize;
   if (sig_check() == TAV_END)
      finish();
   errno = 0;
   ssize_t r = DevWriteFull(vol.fd, vol.stage, n);
   // Every buffer in the stage is finished when it is drained: the next
   // one starts again at the first slot.
   if (r == static_cast<ssize_t>(n)) {
      vol.phys += static_cast<int64_t>(fill) * vol.bpb;
      vol.fd_pos += r;
      vol.recoveries = 0;
      vol.buf = vol.stage;
      return;
   }
   // Only whole buffers count: 70000 bytes at 32768 per buffer are 2, and a seekable device is set
   // back to 65536 so that the third goes out complete.
   int done = r > 0 ? static_cast<int>(static_cast<size_t>(r) / vol.bufsize) : 0;
   vol.phys += static_cast<int64_t>(done) * vol.bpb;
   vol.fd_pos = vol.fd_pos + static_cast<int64_t>(done) * vol.bufsize;
   if (r > 0 && vol.seekable && DevSeek(vol.fd, vol.fd_pos, SEEK_SET) != vol.fd_pos) {
      report_msg(6);
      finish();
   }
   // Recover, ReportFailed and switch_media go by vol.first, vol.max_index and vol.buf, so the
   // loop points these at each waiting buffer and the present values are put back afterwards.
   int64_t saved_first = vol.first;
   int saved_max = vol.max_index;
   for (int j = done; j < fill; j++) {
      vol.buf = vol.stage + static_cast<size_t>(j) * vol.bufsize;
      vol.first = vol.stage_first + static_cast<int64_t>(j) * vol.bpb;
      vol.max_index = static_cast<int>(vol.bpb) - 1;
      int used = static_cast<int>(vol.bpb);
      // The stage does not record how many blocks of a buffer are in use. The zero tail left by
      // Flush shows it, and that tail must not be stamped.
      while (used > 0 && block_all_zero(vol.buf + static_cast<size_t>(used - 1) * TAV_BLOCK))
         used--;
      WriteOne(used);
   }
   vol.first = saved_first;
   vol.max_index = saved_max;
   vol.buf = vol.stage;
}

// Sends a changed buffer to the device at once, or leaves it in the stage until stage_slots
// buffers are together. In the second case vol.buf moves to the next slot, so pointers into the
// old buffer must not be used for new blocks.
void
Flush()
{
   if (!vol.dirty)
      return;
   int used = vol.max_index + 1;
   // Blocks after the last one finished go out as zeros.
   if (used < static_cast<int>(vol.bpb))
      memset(vol.buf + static_cast<size_t>(used) * TAV_BLOCK, 0,
             (vol.bpb - static_cast<size_t>(used)) * TAV_BLOCK);
   // blocks_written takes the blocks in use, vol_blocks the whole buffer, because the device
   // receives whole buffers.
   vol.blocks_written += used;
   vol.vol_blocks += vol.bpb;
   vol.dirty = false;
   if (!vol.batch || vol.stage_slots <= 1) {
      WriteOne(used);
      return;
   }
   // lba_seek empties the stage before a volume ends by count, so staged buffers belong to the
   // present volume. If recovery changes the volume after all, WriteOne stamps them again.
   for (int i = 0; i < used; i++) {
      uint8_t *blk = vol.buf + static_cast<size_t>(i) * TAV_BLOCK;
      tohex(blk + OFF_VOLUME, vol.volume, 4);
      set_chksum(blk, run.o_nochksum);
   }
   // Staged buffers follow one another without gaps, since SeekTo drains the stage before a jump;
   // the first block number is therefore enough for all.
   if (vol.stage_fill == 0)
      vol.stage_first = vol.first;
   vol.stage_fill++;
   if (vol.stage_fill == vol.stage_slots)
      DrainStage();
   else
      vol.buf = vol.stage + static_cast<size_t>(vol.stage_fill) * vol.bufsize;
}

// Label checking on read: the volumes checked so far in the run, and
// whether checking stopped after a later volume's label did not match.
int g_label_volumes = 0;
bool g_label_off = false;

// False when the volume's label differs from the one to check; on the
// first volume of the run that ends the run.
bool
LabelCheck(const uint8_t *blk)
{
   const std::string &label = !tty_label().empty() ? tty_label() : run.o_label;
   if (label.empty() || g_label_off)
      return true;
   bool first = g_label_volumes++ == 0;
   if (label_matches(blk, label.c_str()))
      return true;
   if (first) {
      report_msg(246, vol.volume + 1);
      finish();
   }
   if (label_matches(blk, ""))
      return true; // a later volume without a label says nothing
   report_msg(246, vol.volume + 1);
   g_label_off = true;
   return false;
}

// Compares the first block of a volume with what is expected: volume number, archive time, then
// label. A damaged block, or one that is not from an archive, proves nothing and raises no
// question.
void
VolumeCheck()
{
   const uint8_t *blk = vol.buf;
   if (!magic_ok(blk) || !chksum_ok(blk))
      return;
   int found = fromhex(blk + OFF_VOLUME, 4);
   int32_t t = fromhex(blk + OFF_ARTIME, 8);
   bool bad = false;
   if (found != vol.volume) {
      // With run.Q_V reading may start on a later volume, whose number is then taken over.
      if (run.Q_V && vol.volume == 0) {
         vol.volume = found;
         return;
      }
      report_msg(110, found + 1, vol.volume + 1);
      bad = true;
   } else if (vol.expect_artime && t != vol.expect_artime) {
      report_msg(112, ctime_text(static_cast<time_t>(vol.expect_artime)).c_str());
      bad = true;
   } else if (!LabelCheck(blk)) {
      bad = true;
   }
   while (bad) {
      char a = tty_question("(R)eload  (C)ontinue  (S)hell  (Q)uit", 'R', "CcQqRrSs");
      if (a == TTY_END)
         finish();
      if (a == 'C' || a == 'c') {
         // Taking over the number found lets the following volumes be counted from it.
         vol.volume = found;
         return;
      }
      if (a == 'Q' || a == 'q') {
         report_msg(201, "[bad_vol]");
         finish();
      }
      if (a == 'S' || a == 's') {
         tty_shell();
         continue;
      }
      switch_media(vol.volume, "bad_vol");
      return;
   }
}

// 1 2 3 4 becomes 2 1 4 3; an odd last byte stays in place.
void
SwapBytes(uint8_t *b, size_t n)
{
   for (size_t i = 0; i + 1 < n; i += 2)
      std::swap(b[i], b[i + 1]);
}

// 1 2 3 4 becomes 3 4 1 2; a rest of fewer than four bytes stays in place.
void
SwapHalves(uint8_t *b, size_t n)
{
   for (size_t i = 0; i + 3 < n; i += 4) {
      std::swap(b[i], b[i + 2]);
      std::swap(b[i + 1], b[i + 3]);
   }
}

// Applied to later buffers with the flags that CheckSwap found. With both set, 1 2 3 4 becomes 2 1
// 4 3 and then 4 3 2 1.
void
Unswap(uint8_t *b, size_t n)
{
   if (vol.swapped_bytes)
      SwapBytes(b, n);
   if (vol.swapped_halves)
      SwapHalves(b, n);
}

bool
GoodBlock(const uint8_t *b)
{
   return magic_ok(b) && chksum_ok(b);
}

// Once per volume: find the byte order of the media from its first block.
void
CheckSwap()
{
   vol.checkswap = false;
   uint8_t *b = vol.buf;
   if (GoodBlock(b))
      return;
   // The forms are tried on a copy, so vol.buf changes only when one fits. If none does, the
   // buffer is handed on as it was read.
   ArchiveBlock t;
   struct Form {
      bool bytes, halves;
   } forms[] = {{true, false}, {true, true}, {false, true}};
   for (const Form &f : forms) {
      memcpy(t.b, b, TAV_BLOCK);
      if (f.bytes)
         SwapBytes(t.b, TAV_BLOCK);
      if (f.halves)
         SwapHalves(t.b, TAV_BLOCK);
      if (GoodBlock(t.b)) {
         vol.swapped_bytes = f.bytes;
         vol.swapped_halves = f.halves;
         Unswap(vol.buf, vol.bufsize);
         return;
      }
   }
}

// Loads the buffer that starts at vol.first. A short transfer is filled up with zeros, so that no
// old blocks show through. Recover may change the volume, in which case the loop reads from the
// new one. After an error that cannot be mended the buffer counts as valid but holds zeros, and
// the run goes on.
void
Fill()
{
   // A pipe offers neither a retry nor a following volume, so getting no data ends the run.
   if (vol.pipe) {
      ssize_t r = read_full(vol.fd, vol.buf, vol.bufsize);
      if (r <= 0) {
         report_msg(4, static_cast<long>(vol.first));
         finish();
      }
      if (static_cast<size_t>(r) < vol.bufsize)
         memset(vol.buf + r, 0, vol.bufsize - static_cast<size_t>(r));
      int64_t blocks = (r + TAV_BLOCK - 1) / TAV_BLOCK;
      vol.phys += blocks;
      vol.blocks_read += blocks;
      vol.vol_blocks += blocks;
      vol.valid = true;
      if (vol.checkswap)
         CheckSwap();
      else
         Unswap(vol.buf, vol.bufsize);
      return;
   }
   vol.attempts = 0;
   for (;;) {
      if (sig_check() == TAV_END)
         finish();
      errno = 0;
      if (run.o_dbuf && !g_dbl_tried)
         StartDouble();
      bool dbl = dblbuf_active();
      ssize_t r =
         dbl ? dblbuf_read(vol.buf, vol.bufsize) : DevReadBuffer(vol.fd, vol.buf, vol.bufsize);
      // Only an error leaves the loop here. End of data goes on to the tests below, which may open
      // the next volume in this process.
      if (dbl && r <= 0) {
         if (r < 0) {
            report_msg(104, dblbuf_status());
            errno = dblbuf_errno();
            report_msg(84, static_cast<int>(dblbuf_bytes_written()));
         }
         // The rest of the run reads the device itself: a following
         // volume is opened here.
         dblbuf_stop();
         if (r < 0) {
            report_msg(4, static_cast<long>(vol.first));
            memset(vol.buf, 0, vol.bufsize);
            break;
         }
      }
      if (r > 0) {
         if (static_cast<size_t>(r) < vol.bufsize)
            memset(vol.buf + r, 0, vol.bufsize - static_cast<size_t>(r));
         int64_t blocks = (r + TAV_BLOCK - 1) / TAV_BLOCK;
         vol.phys += blocks;
         vol.fd_pos += r;
         vol.blocks_read += blocks;
         vol.vol_blocks += blocks;
         vol.recoveries = 0;
         break;
      }
      // End of data closes a volume of unknown size once a buffer has been read from it. On the
      // first buffer, or with a known size, it is reported instead.
      if (r == 0 && vol.first - vol.volstart > 0 && !vol.size_known) {
         InferEnd("infer_end");
         continue;
      }
      if (r == 0) {
         report_msg(4, static_cast<long>(vol.first));
         memset(vol.buf, 0, vol.bufsize);
         break;
      }
      vol.rerr_soft++;
      if (!Recover(r, errno, true)) {
         vol.rerr_hard++;
         memset(vol.buf, 0, vol.bufsize);
         break;
      }
   }
   vol.valid = true;
   if (vol.checkswap)
      CheckSwap();
   else
      Unswap(vol.buf, vol.bufsize);
   // VolumeCheck reads header fields, so the byte order has to be right by now. newvol is cleared
   // first because the check may change the medium, which sets it again.
   if (vol.newvol) {
      vol.newvol = false;
      VolumeCheck();
   }
}

} // namespace

TavStatus
ar_open(bool writing)
{
   // Drops all state of the previous archive, the buffer pointer included, so ar_close must have
   // freed it. g_max_volume is kept for ready_pass.
   vol = VolState();
   g_relative = false;
   g_tpl = HeaderTemplate();
   vol.writing = writing;
   vol.devname = run.device;
   vol.bufsize = run.bufsize ? run.bufsize : TAV_BLOCK;
   vol.bpb = (vol.bufsize + TAV_BLOCK - 1) / TAV_BLOCK;
   vol.media_blocks = run.media_blocks;
   vol.size_known = vol.media_blocks > 0;
   vol.volume = 0;
   vol.newvol = true;
   vol.checkswap = !writing;
   // Writing keeps finished buffers for one larger write (about 256 KB).
   vol.stage_slots =
      writing
         ? static_cast<int>(std::max<uint32_t>(1, std::min<uint32_t>(64, 262144 / vol.bufsize)))
         : 1;
   // The stage is stage_slots buffers in a row: 262144 / 32768 = 8 for 32 KB buffers, at most 64
   // for small ones and 1 for those above 256 KB. vol.buf points into it, and ar_close releases it
   // with free.
   void *p = nullptr;
   size_t bytes = static_cast<size_t>(vol.stage_slots) * vol.bufsize;
   if (posix_memalign(&p, 4096, bytes) != 0 || !p) {
      report_msg(9, static_cast<int>(vol.bufsize / 1024));
      return TAV_END;
   }
   vol.stage = static_cast<uint8_t *>(p);
   vol.buf = vol.stage;
   memset(vol.stage, 0, bytes);
   // A failed open does not give up the archive; switch_media asks for another medium or device.
   if (!OpenDevice(0))
      switch_media(0, "ar_open");
   bool found;
   if (writing ? QfwriteCheck() == TAV_END : read_archive_header(&found) == TAV_END)
      return TAV_END;
   // Buffers go one by one to the copy process.
   g_dbl_tried = false;
   if (writing && run.o_dbuf)
      vol.batch = false;
   return TAV_GO;
}

void
ar_close()
{
   // No buffer means not opened or already closed, so a second call does nothing.
   if (!vol.buf)
      return;
   if (vol.writing) {
      Flush();
      DrainStage();
      // The volume reached by the copy process is asked for before the process is stopped.
      int copied_to = dblbuf_active() ? dblbuf_volume() : -1;
      if (dblbuf_active() && !dblbuf_stop())
         DoubleFailed();
      if (copied_to > vol.volume) {
         // the copy process went on to further volumes: the last one is
         // mounted now
         vol.volume = copied_to;
         vol.mounted_volume = copied_to + 1;
      }
   }
   if (dblbuf_active())
      dblbuf_stop();
   ThroughputReport();
   // The scan needs the counters of this volume and the medium in the drive, so it comes before
   // the close and the unmount command.
   Autoscan();
   CloseDevice();
   Unmount(1);
   if (vol.volume > g_max_volume)
      g_max_volume = vol.volume;
   // vol.buf may point to a later slot; vol.stage is the address that was allocated.
   free(vol.stage);
   vol.stage = nullptr;
   vol.buf = nullptr;
   vol.curbuf = -1;
   vol.index = -1;
   vol.valid = vol.dirty = false;
}

// Makes a block the current one and returns its address, which holds only until the next call,
// since that may flush the buffer and move vol.buf. With 10 blocks per buffer and 1000 per volume,
// block 2345 lies in buffer 234: first is 2340, index 5, the volume 2, volstart 2000, and the
// device is set to block 340.
uint8_t *
lba_seek(int64_t block)
{
   if (!vol.buf) {
      report_msg(34, "ar_read");
      finish();
   }
   int64_t bn = block / vol.bpb;
   if (bn != vol.curbuf) {
      // Flush works with vol.first and vol.max_index of the old buffer, so it has to run before
      // they change.
      if (vol.dirty)
         Flush();
      int64_t next_first = bn * vol.bpb;
      if (vol.size_known && vol.stage_fill &&
          (g_relative ? next_first - vol.volstart >= vol.media_blocks
                      : next_first / vol.media_blocks != vol.volume))
         DrainStage(); // the waiting buffers belong to the volume that ends
      vol.valid = false;
      vol.curbuf = bn;
      vol.first = bn * vol.bpb;
      vol.max_index = -1;
      if (vol.size_known) {
         if (g_relative) {
            // After an inferred end volumes differ in length, so the next change is due when
            // media_blocks have passed since volstart.
            if (vol.first - vol.volstart >= vol.media_blocks) {
               ThroughputReport();
               Autoscan();
               int next = vol.volume + 1;
               int64_t start = vol.first;
               switch_media(next, "lba_seek #1");
               vol.volstart = start;
            }
         } else {
            int v = static_cast<int>(vol.first / vol.media_blocks);
            if (v != vol.volume) {
               ThroughputReport();
               Autoscan();
               switch_media(v, "lba_seek #1");
            }
            vol.volstart = static_cast<int64_t>(v) * vol.media_blocks;
         }
      }
      SeekTo(vol.first - vol.volstart);
      if (vol.writing)
         vol.valid = true; // every block is built whole before it is finished
   }
   vol.index = static_cast<int>(block - vol.first);
   // The device is read on the first use of a buffer; other blocks in it then cost no transfer.
   if (!vol.valid)
      Fill();
   return vol.buf + static_cast<size_t>(vol.index) * TAV_BLOCK;
}

int64_t
cur_pos()
{
   // In mode e the position is the running total kept by est_add_blocks.
   if (run.mode == 'e')
      return vol.est_total;
   // -1 before the first access makes next_block start at block 0.
   if (vol.index < 0)
      return -1;
   return vol.first + vol.index;
}

uint8_t *
next_block()
{
   return lba_seek(cur_pos() + 1);
}

int
blocks_left_in_buffer()
{
   // The current block is included: with 16 per buffer, index 5 leaves 11.
   return vol.index < 0 ? 0 : static_cast<int>(vol.bpb) - vol.index;
}


// Completes the header of the current block in place. Volume number and checksum are left to the
// time of writing, when the volume is known. Raising max_index matters as much as the fields,
// since Flush sends blocks behind it out as zeros.
void
finish_block(const Entry *e, int magic)
{
   uint8_t *blk = vol.buf + static_cast<size_t>(vol.index) * TAV_BLOCK;
   int64_t blockno = vol.first + vol.index;
   bool volume_start = blockno == vol.volstart;
   // The first block of a volume stays out of the template because a label may be added to it
   // below. A new volume voids the template, as its write count can differ.
   if (magic == MAGIC_DATA && e && !volume_start && g_tpl.entry == e &&
       g_tpl.entryno == e->entryno && g_tpl.magic == magic && g_tpl.volume == vol.volume) {
      memcpy(blk, g_tpl.head, TAV_DATA_OFF);
      tohex(blk + OFF_FILEBLK, static_cast<int32_t>(e->blkno), 8);
   } else {
      FillCommon(blk, e, magic);
      if (magic == MAGIC_DATA && e && !volume_start) {
         g_tpl.entry = e;
         g_tpl.entryno = e->entryno;
         g_tpl.magic = magic;
         g_tpl.volume = vol.volume;
         memcpy(g_tpl.head, blk, TAV_DATA_OFF);
      }
   }
   tohex(blk + OFF_BLOCKNO, static_cast<int32_t>(blockno), 8);
   if (volume_start && magic != MAGIC_END) {
      const std::string &label = !tty_label().empty() ? tty_label() : run.o_label;
      if (!label.empty())
         put_label(blk, label.c_str());
   }
   vol.dirty = true;
   if (vol.index > vol.max_index)
      vol.max_index = vol.index;
}

// Compares the current block with the number expected and moves *expected on. If 7 is found where
// 4 was due, EF_SEQERR is set and 8 is expected next, so one gap does not make all later blocks
// fail. The number found is returned even when the checksum is wrong.
int
ar_read(Entry *e, uint32_t *expected)
{
   if (!e) {
      report_msg(34, "ar_read");
      return -1;
   }
   const uint8_t *blk = vol.buf + static_cast<size_t>(vol.index) * TAV_BLOCK;
   int found = fromhex(blk + OFF_FILEBLK, 8);
   if (chksum_ok(blk)) {
      if (static_cast<uint32_t>(found) == *expected && artime_ok(blk, vol.expect_artime)) {
         (*expected)++;
      } else {
         *expected = static_cast<uint32_t>(found) + 1;
         e->flags |= EF_SEQERR;
      }
   } else {
      // The damaged block still holds its place: the next one is expected
      // to follow it, not to repeat its number.
      e->flags |= EF_CHKERR;
      vol.chk_errors++;
      (*expected)++;
   }
   return found;
}

// Puts the given volume, counted from 0, in place of the present one. If its device cannot be
// opened, it calls itself again until one opens or the run ends.
void
switch_media(int volume, const char *tag)
{
   (void)tag;
   // The copy process read ahead on the volume that ends; the next one is
   // read here.
   if (!vol.writing && dblbuf_active())
      dblbuf_stop();
   // A single device that must not be reopened stays open while its medium is changed.
   bool single_noreopen = devlist_count() <= 1 && cur_dev && (cur_dev->flags & DF_NOREOPEN);
   bool closed = false;
   if (!single_noreopen) {
      CloseDevice();
      Unmount(2);
      closed = true;
   }
   std::string newdev;
   for (int round = 0;; round++) {
      if (round >= 10) {
         report_msg(196);
         finish();
      }
      if (tty_newmedia(volume + 1, vol.devname.c_str(), &newdev) == TAV_END)
         finish();
      // An empty or unchanged name keeps the device; only the medium is new.
      if (newdev.empty() || newdev == vol.devname)
         break;
      bool quit = false;
      // A name without a device entry needs the operator's confirmation and is refused with
      // params.tabonly, unless run.as_stitav is set.
      bool ok = load_device_entry(newdev.c_str()) != nullptr || run.as_stitav ||
                (!params.tabonly && nameconfirm(newdev.c_str(), true, &quit));
      if (quit)
         finish();
      if (ok) {
         vol.devname = newdev;
         rmt_log_next_open();
         run.device = newdev;
         break;
      }
      report_msg(133, newdev.c_str(), "tavtab");
   }
   if (closed || !newdev.empty()) {
      if (vol.fd >= 0)
         CloseDevice();
      int saved = vol.volume;
      // Set before the open because OverwriteCheck compares the number found on the medium with
      // vol.volume. The old number comes back if the open fails.
      vol.volume = volume;
      if (!OpenDevice(volume)) {
         vol.volume = saved;
         switch_media(volume, "switch_media");
         return;
      }
   }
   vol.volume = volume;
   if (volume > g_max_volume)
      g_max_volume = volume;
   vol.phys = 0;
   vol.fd_pos = 0;
   vol.newvol = true;
   if (!vol.writing) {
      // The buffer holds blocks of the old medium, and the new one may have another byte order, so
      // both have to be found out afresh.
      vol.valid = false;
      vol.checkswap = true;
      vol.swapped_bytes = vol.swapped_halves = false;
   }
   // volstart is the archive block at which this medium begins: with 1000 blocks each, volume 2
   // begins at 2000. Where counting does not hold, it begins with the buffer now being moved.
   vol.volstart = (!vol.size_known || vol.inferred || g_relative)
                     ? vol.first
                     : static_cast<int64_t>(volume) * vol.media_blocks;
   report_msg(166, volume + 1, vol.devname.c_str());
   vol.inferred = false;
}

void
est_add_blocks(int64_t n)
{
   vol.est_total += n;
}

// Rounds up, so 2001 blocks at 1000 per volume make 3. An unknown media size counts as one volume.
int
est_volumes()
{
   if (!run.media_blocks)
      return 1;
   return static_cast<int>((vol.est_total + run.media_blocks - 1) / run.media_blocks);
}

// A further pass starts at the first volume again. The operator is asked for it if the device
// ejects its medium or a later volume has been used in this run; otherwise it is still in place.
TavStatus
ready_pass(const char *pass)
{
   if ((cur_dev && (cur_dev->flags & DF_EJECT)) || g_max_volume > 0) {
      report_msg(114, pass);
      std::string nd;
      if (tty_newmedia(1, run.device.c_str(), &nd) == TAV_END)
         return TAV_END;
      if (!nd.empty())
         run.device = nd;
   }
   return TAV_GO;
}

// Uses a descriptor of its own and leaves vol untouched. out must have room for TAV_BLOCK bytes,
// and a shorter read gives false.
bool
vol_peek_first_block(const char *dev, uint8_t *out)
{
   int fd = open(dev, O_RDONLY | O_CLOEXEC);
   if (fd < 0)
      return false;
   bool ok = read_full(fd, out, TAV_BLOCK) == static_cast<ssize_t>(TAV_BLOCK);
   close(fd);
   return ok;
}
