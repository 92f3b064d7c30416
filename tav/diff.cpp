// Differences mode.
#include "diff.h"

#include "block.h"
#include "entry.h"
#include "lzw.h"
#include "modes.h"
#include "msg.h"
#include "rdmsg.h"
#include "readar.h"
#include "readopts.h"
#include "run.h"
#include "select.h"
#include "sys.h"
#include "tty.h"
#include "volume.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares the entries of an archive with the files on disk and reports what differs. diff_archive
// sets up the mode and hands diff_entry to read_archive as its callback. For a selected entry,
// diff_entry takes the disk file's status into a DiffDisk, lets diff_attrs turn it into difference
// bits, and has Contents read the data of regular files when the sizes agree. diff_print turns the
// bits into listing lines, while run.differences counts entries that differ or could not be
// checked.
constexpr size_t kDiskChunk = 256 * 1024; // bytes of the disk file read at once

struct FlagName {
   uint32_t bit;
   const char *shortName, *longName;
};
// Table order is print order: diff_print walks it from top to bottom.
const FlagName kFlags[] = {
   {DF_MODE, "mode", "file access mode"},
   {DF_INODE, "inode", "inode number"},
   {DF_HOSTDEV, "host-device", "host device (filesystem)"},
   {DF_RDEV, "major/minor-device", "major/minor device number"},
   {DF_NLINK, "nlinks", "number of links"},
   {DF_UID, "uid", "user id"},
   {DF_GID, "gid", "group id"},
   {DF_SIZE, "size", "file size"},
   {DF_ATIME, "atime", "time of last access"},
   {DF_MTIME, "mtime", "time of last modification"},
   {DF_CONTENTS, "contents", "file contents"},
   {DF_SYMLINK, "symlink", "contents of symbolic link"},
};

// Compares the stored data with the disk file; true when they differ or
// the disk file could not be read.
bool
Contents(const uint8_t *hdr, Entry *e, const char *name, const struct stat *times, bool *failed)
{
   *failed = false;
   int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      rd_msg(16, name);
      *failed = true;
      return false;
   }
   DataReader r;
   data_begin(&r, hdr, e);
   bool differ = false;
   // Compressed data cannot be matched piece by piece, so lzw_compare drives data_get itself; a
   // negative result means failure and 1 means different.
   if (e->flags & (EF_COMPRESSED | EF_ZSUFFIX)) {
      int c = lzw_compare(fd, name, data_get, &r, e->st.size);
      if (c < 0)
         *failed = true;
      differ = c == 1;
   } else {
      // the disk file is read in large pieces and compared block by block
      static std::vector<uint8_t> buf(kDiskChunk);
      // The bytes from pos up to len are those read from disk but not yet compared.
      size_t pos = 0, len = 0;
      bool eof = false;
      const uint8_t *p;
      long n;
      while ((n = data_next(&r, &p)) > 0) {
         if (len - pos < (size_t)n && !eof) {
            // Unused bytes move to the front so that the next piece lies in one stretch for bdiff.
            memmove(buf.data(), buf.data() + pos, len - pos);
            len -= pos;
            pos = 0;
            // no more than the archive still holds: a file of the
            // stored size ends without a read that finds its end
            uint64_t need = (uint64_t)n + (uint64_t)(r.left > 0 ? r.left : 0) - len;
            // For 700000 plain bytes in 512-byte pieces, the first two refills ask for 262144 each
            // and the third for the remaining 175712.
            size_t want = buf.size() - len;
            if (need < want)
               want = (size_t)need;
            ssize_t got = read_full(fd, buf.data() + len, want);
            if (got < 0) {
               rd_msg(18, name);
               *failed = true;
               break;
            }
            // A short read means the disk file ended early; no further read is tried, and the
            // length test below reports the difference.
            eof = (size_t)got < want;
            len += (size_t)got;
         }
         // The length is tested first, so bdiff sees only bytes that were really read.
         if (len - pos < (size_t)n || bdiff(buf.data() + pos, p, n)) {
            differ = true;
            break;
         }
         pos += (size_t)n;
      }
   }
   if (close(fd) != 0)
      rd_msg(17, name);
   // Reading may have moved the access time, so the times from the lstat made before the open are
   // put back.
   if (run.o_resettimes && times) {
      struct timespec ts[2] = {times->st_atim, times->st_mtim};
      utimensat(AT_FDCWD, name, ts, AT_SYMLINK_NOFOLLOW);
   }
   return differ;
}

} // namespace

bool
bdiff(const void *disk, const void *archive, long count)
{
   // Bad arguments count as a difference, so they cannot pass for a match.
   if (!disk || !archive || count < 0) {
      rd_msg(34, "bdiff");
      return true;
   }
   return memcmp(disk, archive, (size_t)count) != 0;
}

// Higher levels add checks: level 1 compares only the size of regular files, 2 adds mode, owner,
// link count, link target and regular files' mtime, 3 adds device numbers and directories' link
// counts, and 4 adds inode, host device and the remaining mtimes.
uint32_t
diff_attrs(const Entry *e, const DiffDisk *d, int L)
{
   uint32_t f = 0;
   const FileStat &a = e->st;
   uint32_t type = a.mode & S_IFMT;
   bool reg = type == S_IFREG, dir = type == S_IFDIR, lnk = type == S_IFLNK;
   // The low 16 bits include the file type, so a file replaced by a directory shows up as a mode
   // difference.
   if (L >= 2 && (a.mode & 0xFFFF) != (d->mode & 0xFFFF))
      f |= DF_MODE;
   if (L >= 4) {
      if (a.ino != d->ino)
         f |= DF_INODE;
      if ((uint32_t)a.dev != dev32(d->dev))
         f |= DF_HOSTDEV;
   }
   if ((type == S_IFCHR || type == S_IFBLK) && L >= 3 && (uint32_t)a.rdev != dev32(d->rdev))
      f |= DF_RDEV;
   bool toSize = false;
   if (!dir || L >= 3) {
      if (lnk) {
         // A null target means the disk file is no link or its target could not be read; both
         // count as different.
         if (L >= 2 && (!d->linkTarget || strcmp(d->linkTarget, e->link) != 0))
            f |= DF_SYMLINK;
      } else if (L >= 2) {
         if ((a.nlink & 0xFFFF) != (d->nlink & 0xFFFF))
            f |= DF_NLINK;
      } else {
         toSize = true;
      }
   }
   if (!toSize && L >= 2) {
      // Only the low 16 bits are compared, so uid 66536 matches uid 1000.
      if ((a.uid & 0xFFFF) != (d->uid & 0xFFFF))
         f |= DF_UID;
      if ((a.gid & 0xFFFF) != (d->gid & 0xFFFF))
         f |= DF_GID;
   }
   if (reg) {
      // a hard link's header carries no data and no size
      if (L >= 1 && !e->link[0] && a.size != d->size)
         f |= DF_SIZE;
      if (L >= 2 && a.mtime != d->mtime)
         f |= DF_MTIME;
   } else if (dir || lnk) {
      if (L >= 4 && a.mtime != d->mtime)
         f |= DF_MTIME;
   } else if (L >= 4) {
      if (a.size != d->size)
         f |= DF_SIZE;
      if (a.mtime != d->mtime)
         f |= DF_MTIME;
   }
   return f;
}

void
diff_print(const char *name, uint32_t flags, int verbose)
{
   if (!flags)
      return;
   // Without verbosity one line carries all short names, such as "a": size contents; otherwise
   // each flag gets its own line.
   if (verbose <= 0) {
      std::string s = std::string("\"") + name + "\":";
      for (const FlagName &fn : kFlags)
         if (flags & fn.bit)
            s += std::string(" ") + fn.shortName;
      rd_list(s.c_str());
      return;
   }
   for (const FlagName &fn : kFlags)
      if (flags & fn.bit) {
         std::string s = std::string("\"") + name + "\": " + fn.longName + " different";
         rd_list(s.c_str());
      }
}

void
diff_entry(const uint8_t *hdr, Entry *e)
{
   if (e->flags & EF_CATALOG)
      return;
   if (e->match != MC_NAMED && e->match != MC_BELOW)
      return;
   if (run.o_w && !tty_confirm("d", e->name))
      return;
   verbosity(e);
   count_read(e);
   const char *name = e->name;
   struct stat sb;
   // lstat describes a symbolic link itself, not the file it leads to.
   if (lstat(name, &sb) != 0) {
      rd_msg(12, name);
      run.differences++;
      return;
   }
   DiffDisk d;
   d.mode = sb.st_mode;
   d.nlink = (uint32_t)sb.st_nlink;
   d.uid = sb.st_uid;
   d.gid = sb.st_gid;
   d.ino = sb.st_ino;
   d.dev = sb.st_dev;
   d.rdev = sb.st_rdev;
   d.size = sb.st_size;
   d.mtime = sb.st_mtime;
   char target[TAV_PATH_MAX + 1];
   bool failed = false;
   int level = run.m_diff;
   if (S_ISLNK(e->st.mode) && S_ISLNK(sb.st_mode)) {
      // readlink adds no terminator, so one byte is held back for it.
      ssize_t n = readlink(name, target, sizeof target - 1);
      if (n >= 0) {
         target[n] = 0;
         d.linkTarget = target;
      } else if (level >= 2) {
         rd_msg(72, name);
         failed = true;
      }
   }
   uint32_t flags = diff_attrs(e, &d, level);
   bool reg = S_ISREG(e->st.mode);
   if (reg && !e->link[0] && level >= 1) {
      // Different sizes already prove different contents, so the file is not read.
      if (e->st.size != d.size) {
         flags |= DF_CONTENTS;
      } else if (S_ISREG(sb.st_mode)) {
         // an unreadable file fails its open there, with the same message
         bool readFailed = false;
         if (Contents(hdr, e, name, &sb, &readFailed))
            flags |= DF_CONTENTS;
         failed = failed || readFailed;
      } else {
         rd_msg(16, name);
         failed = true;
      }
   }
   diff_print(name, flags, run.verbose);
   // An entry counts once however many flags it has, and also when it merely could not be read.
   if (flags || failed)
      run.differences++;
}

TavStatus
diff_archive()
{
   if (run.compress >= 0)
      run.compress = 5;
   run.mode = 'd';
   rd_mode_letter = 'd';
   g_sel.modeLetter = "d";
   g_ropt.readMode = true;
   // The steps run in this order, and the first to return TAV_END stops the rest.
   if (ready_pass("differences") == TAV_END || ar_open(false) == TAV_END ||
       read_archive(diff_entry) == TAV_END)
      return TAV_END;
   ar_close();
   return TAV_GO;
}
