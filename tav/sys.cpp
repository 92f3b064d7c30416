// System services layer.
#include "sys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devtab.h"
#include "msg.h"
#include "run.h"

// Raised by t_read and t_write when a wait expires. Neither function clears them, so a flag stays
// set across later successful calls.
bool read_timed_out = false, write_timed_out = false;

namespace {

// Remembers the type bits of one device at a time, plus the device of "/". Files met in a row on
// one filesystem share a single statfs call, while alternating between two devices costs one call
// per switch.
struct FsCache {
   bool root_known = false;
   uint64_t root_dev = 0;
   bool have = false;
   uint64_t dev = 0;
   uint8_t bits = 0;
};
FsCache g_fs;

constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kAutofsMagic = 0x0187;

// Monotonic, so setting the system clock cannot stretch or cut a wait. Only differences between
// two results mean anything.
int64_t
NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wait until fd is ready for events or the deadline passes; false on time-out.
bool
WaitReady(int fd, short events, int64_t deadline)
{
   for (;;) {
      // Recomputed on each pass, so an interrupted poll resumes with the time that is left rather
      // than the full period.
      int64_t left = deadline - NowMs();
      if (left <= 0)
         return false;
      struct pollfd p = {fd, events, 0};
      // The cap keeps the value within poll's int argument. A longer wait simply goes round the
      // loop again, because a poll result of 0 is not taken as the time-out.
      int r = poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
      if (r > 0)
         return true;
      if (r < 0 && errno != EINTR)
         return true; // let the call itself report the problem
   }
}

} // namespace

// With run.untrusted_env set, each variable looks unset, so callers need just the one null test.
const char *
tav_getenv(const char *name)
{
   if (run.untrusted_env)
      return nullptr;
   return getenv(name);
}

void
filestat_from(const struct stat &sb, FileStat *out)
{
   out->mode = sb.st_mode;
   out->ino = sb.st_ino;
   out->dev = sb.st_dev;
   out->rdev = sb.st_rdev;
   out->nlink = static_cast<uint32_t>(sb.st_nlink);
   out->uid = sb.st_uid;
   out->gid = sb.st_gid;
   out->size = sb.st_size;
   out->atime = sb.st_atime;
   out->mtime = sb.st_mtime;
   out->ctime = sb.st_ctime;
   // No classification is done here: tav_stat fills the flags in afterwards, and plain_stat leaves
   // them 0.
   out->flags = 0;
}

void
fs_class_reset()
{
   g_fs = FsCache();
}

// Combines cached type bits with bits worked out afresh on each call. The cache is keyed by dev
// alone, so path or fd must lie on that device. A non-negative fd takes precedence over path.
uint8_t
fs_class(const char *path, int fd, uint64_t dev, bool is_reg, int64_t size, int64_t blocks,
         int64_t blksize)
{
   if (!g_fs.root_known) {
      struct stat rs;
      if (stat("/", &rs) == 0)
         g_fs.root_dev = rs.st_dev;
      // Set even when stat fails, so "/" is looked up once until fs_class_reset.
      g_fs.root_known = true;
   }
   if (!g_fs.have || g_fs.dev != dev) {
      struct statfs sf;
      int r = fd >= 0 ? fstatfs(fd, &sf) : statfs(path, &sf);
      if (r != 0) {
         // The old cache entry survives a failure. Its dev does not match, so this file gets no
         // type bits, and the next file on the same device tries statfs again.
         report_msg(251, path);
      } else {
         uint8_t bits = 0;
         // Filesystems without storage of their own, such as proc, report zero blocks.
         if (sf.f_blocks == 0)
            bits |= FS_PSEUDO;
         long type = static_cast<long>(sf.f_type);
         if (type == kNfsMagic || type == kSmbMagic)
            bits = static_cast<uint8_t>((bits | FS_REMOTE) & ~0x10);
         if (type == kAutofsMagic)
            bits = static_cast<uint8_t>(bits & ~0x10);
         g_fs.bits = bits;
         g_fs.dev = dev;
         g_fs.have = true;
      }
   }
   uint8_t f = g_fs.have && g_fs.dev == dev ? g_fs.bits : 0;
   if (dev == g_fs.root_dev)
      f |= FS_ROOTDEV;
   if (is_reg && size > blocks * blksize)
      f |= FS_SPARSE;
   return f;
}

// Passing null for out returns a shared static record, which the next such call overwrites.
FileStat *
tav_stat(const char *path, FileStat *out, bool report)
{
   static FileStat scratch;
   if (!out)
      out = &scratch;
   struct stat sb;
   if (lstat(path, &sb) != 0) {
      if (report)
         report_msg(13, path);
      return nullptr;
   }
   if (S_ISDIR(sb.st_mode) && params.automount) {
      // Opening "dir/." makes the system enter the directory, which triggers a pending automount;
      // lstat alone would not.
      std::string dot = std::string(path) + "/.";
      int fd = t_open(dot.c_str(), O_RDONLY | O_DIRECTORY, 0, 15);
      if (fd >= 0) {
         close(fd);
         // A mount just made can change the device and inode, so the status is taken again. If the
         // open failed, the first result stands.
         if (lstat(path, &sb) != 0) {
            if (report)
               report_msg(13, path);
            return nullptr;
         }
      }
   }
   filestat_from(sb, out);
   out->flags =
      fs_class(path, -1, sb.st_dev, S_ISREG(sb.st_mode), sb.st_size, sb.st_blocks, sb.st_blksize);
   return out;
}

bool
tav_stat_link(Entry *e)
{
   // An empty name stands for the root directory.
   if (!tav_stat(e->name[0] ? e->name : "/", &e->st, true))
      return false;
   e->link[0] = 0;
   if (S_ISLNK(e->st.mode)) {
      ssize_t n = readlink(e->name, e->link, TAV_PATH_MAX);
      if (n < 0) {
         report_msg(72, e->name);
         return false;
      }
      // readlink adds no terminator. n can reach TAV_PATH_MAX, so e->link needs one byte more than
      // that.
      e->link[n] = 0;
   }
   return true;
}

bool
plain_stat(const char *path, FileStat *out, bool report, bool follow)
{
   struct stat sb;
   int r = follow ? stat(path, &sb) : lstat(path, &sb);
   if (r != 0) {
      if (report)
         report_msg(13, path);
      return false;
   }
   filestat_from(sb, out);
   return true;
}

static void
AccessReport(const char *path, int mode)
{
   // Write is tested first, so a request for both read and write is reported as message 57.
   if (mode & W_OK)
      report_msg(57, path);
   else if (mode & R_OK)
      report_msg(58, path);
   else
      report_msg(12, path);
}

bool
access_links(const char *path, int mode, bool report)
{
   struct stat sb;
   bool ok;
   // access follows links, so a link with a missing target would fail. For a link, its own
   // existence is enough unless writing is asked for, when the target must be writable.
   if (lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode))
      ok = !(mode & W_OK) || access(path, W_OK) == 0;
   else
      ok = access(path, mode) == 0;
   if (!ok && report)
      AccessReport(path, mode);
   return ok;
}

bool
plain_access(const char *path, int mode, bool report)
{
   bool ok = access(path, mode) == 0;
   if (!ok && report)
      AccessReport(path, mode);
   return ok;
}

// Purely textual: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string
dir_of(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (!slash)
      return ".";
   if (slash == path)
      return "/";
   return std::string(path, static_cast<size_t>(slash - path));
}

bool
dir_access(const char *path, int mode, bool report)
{
   if (!path) {
      report_msg(34, "dir_access");
      return false;
   }
   std::string d = dir_of(path);
   return access_links(d.c_str(), mode, report);
}

std::vector<std::string>
split_words(const char *text)
{
   std::vector<std::string> words;
   if (!text)
      return words;
   std::string cur;
   bool in_dq = false, have = false;
   for (const char *p = text; *p; p++) {
      char c = *p;
      // Applies inside double quotes too. A backslash that ends the text is kept as an ordinary
      // character.
      if (c == '\\' && p[1]) {
         cur += *++p;
         have = true;
      } else if (c == '\'' && !in_dq) {
         const char *q = strchr(p + 1, '\'');
         if (!q)
            q = p + strlen(p);
         cur.append(p + 1, static_cast<size_t>(q - p - 1));
         have = true;
         // An unclosed quote runs to the end of the text. Stepping back one lets the loop's p++
         // land on the terminator instead of passing it.
         p = *q ? q : q - 1;
      } else if (c == '"') {
         in_dq = !in_dq;
         have = true;
      } else if (!in_dq && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
         if (!cur.empty())
            words.push_back(cur);
         cur.clear();
         have = false;
      } else {
         cur += c;
         have = true;
      }
   }
   // The last word has no blank after it to push it. An unclosed double quote is accepted, and an
   // empty word such as "" is dropped.
   if (have && !cur.empty())
      words.push_back(cur);
   return words;
}

int
t_open(const char *path, int flags, int mode, int seconds)
{
   struct stat sb;
   // Just fifos and character devices get the timed path; for other files, or when stat fails,
   // seconds has no effect.
   bool special = stat(path, &sb) == 0 && (S_ISFIFO(sb.st_mode) || S_ISCHR(sb.st_mode));
   if (seconds <= 0 || !special)
      return open(path, flags, mode);
   // A device or fifo may block in open: open it without blocking and wait.
   int64_t deadline = NowMs() + static_cast<int64_t>(seconds) * 1000;
   for (;;) {
      int fd = open(path, flags | O_NONBLOCK, mode);
      if (fd >= 0) {
         int fl = fcntl(fd, F_GETFL);
         // O_NONBLOCK was added just for the open. It is removed again so later reads and writes
         // block, unless the caller asked for it.
         if (!(flags & O_NONBLOCK))
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
         return fd;
      }
      // These errors can pass with time, such as ENXIO from a fifo opened for writing that has no
      // reader yet. Others fail at once.
      if (errno != ENXIO && errno != EAGAIN && errno != EBUSY)
         return -1;
      if (NowMs() >= deadline) {
         report_msg(152, path);
         return -1;
      }
      struct timespec ts = {0, 100 * 1000 * 1000};
      nanosleep(&ts, nullptr);
   }
}

int
t_open_retry(const char *path, int flags, int mode, int seconds, int attempts)
{
   if (attempts < 1)
      attempts = 1;
   int fd = -1;
   for (int i = 0; i < attempts; i++) {
      errno = 0;
      fd = t_open(path, flags, mode, seconds);
      if (fd >= 0 || errno == 0)
         break;
      // Pauses between attempts but not after the last one.
      if (i + 1 < attempts)
         sleep(1);
   }
   return fd;
}

// Zero or less means no time-out and stays so whatever the size. Otherwise 30 with 65536 bytes
// gives 30 + 65 = 95 seconds.
int
io_seconds(int iotimeout, size_t bytes)
{
   if (iotimeout <= 0)
      return 0;
   return iotimeout + static_cast<int>(bytes / 1000);
}

// May return fewer than n bytes. A time-out is told from other failures by errno ETIMEDOUT.
ssize_t
t_read(int fd, void *buf, size_t n, int seconds)
{
   if (seconds > 0 && !WaitReady(fd, POLLIN, NowMs() + static_cast<int64_t>(seconds) * 1000)) {
      read_timed_out = true;
      errno = ETIMEDOUT;
      return -1;
   }
   ssize_t r;
   do
      r = read(fd, buf, n);
   while (r < 0 && errno == EINTR);
   return r;
}

ssize_t
t_write(int fd, const void *buf, size_t n, int seconds)
{
   if (seconds > 0 && !WaitReady(fd, POLLOUT, NowMs() + static_cast<int64_t>(seconds) * 1000)) {
      write_timed_out = true;
      errno = ETIMEDOUT;
      return -1;
   }
   ssize_t r;
   do
      r = write(fd, buf, n);
   while (r < 0 && errno == EINTR);
   return r;
}

// A short count means end of file or an error after some data, so callers must compare the result
// with n; -1 appears only when nothing was read.
ssize_t
read_full(int fd, void *buf, size_t n)
{
   size_t done = 0;
   while (done < n) {
      ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
      if (r < 0 && errno == EINTR)
         continue;
      if (r < 0)
         return done ? static_cast<ssize_t>(done) : -1;
      if (r == 0)
         break;
      done += static_cast<size_t>(r);
   }
   return static_cast<ssize_t>(done);
}

ssize_t
write_full(int fd, const void *buf, size_t n)
{
   size_t done = 0;
   while (done < n) {
      ssize_t r = write(fd, static_cast<const char *>(buf) + done, n - done);
      if (r < 0 && errno == EINTR)
         continue;
      // A write that returns 0 ends the loop as an error does, since repeating it might never
      // progress.
      if (r <= 0)
         return done ? static_cast<ssize_t>(done) : -1;
      done += static_cast<size_t>(r);
   }
   return static_cast<ssize_t>(done);
}

void *
xmalloc(size_t n)
{
   errno = 0;
   // The memory comes back zeroed. Asking for at least one byte means a null result can only be a
   // failure, even for n of 0.
   void *p = calloc(1, n ? n : 1);
   if (!p) {
      report_msg(35, static_cast<unsigned>(n));
      finish();
   }
   return p;
}

std::string
ctime_text(time_t t)
{
   char buf[64];
   struct tm tm;
   localtime_r(&t, &tm);
   if (!asctime_r(&tm, buf))
      return "";
   std::string s = buf;
   // asctime_r ends its text with a newline.
   while (!s.empty() && s.back() == '\n')
      s.pop_back();
   return s;
}

// run.o_asuser replaces the given owner with the real user and group.
bool
s_chown(const char *path, uint32_t uid, uint32_t gid, bool symlink)
{
   if (run.o_asuser) {
      uid = run.ruid;
      gid = run.rgid;
   }
   // chown would follow the link and change its target, so links are left alone and count as
   // success.
   if (symlink)
      return true;
   if (chown(path, uid, gid) != 0) {
      report_msg(42, path);
      return false;
   }
   return true;
}

void
give_to_user(const char *path)
{
   // When the effective and real ids agree, no change of owner is attempted. A failed change below
   // is reported but not returned to the caller.
   if (geteuid() == run.ruid && getegid() == run.rgid)
      return;
   if (chown(path, run.ruid, run.rgid) != 0)
      report_msg(42, path);
}
