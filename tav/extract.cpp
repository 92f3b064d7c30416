// Extract mode. Every file is reached through directory descriptors opened
// without following symbolic links, written to a new file in its directory
// and renamed over the old name; symbolic links are made at the end of the
// pass and directory attributes are set last, deepest first.
#include "extract.h"

#include "block.h"
#include "create.h"
#include "devtab.h"
#include "entry.h"
#include "lzw.h"
#include "modes.h"
#include "msg.h"
#include "pattern.h"
#include "rdmsg.h"
#include "readar.h"
#include "readopts.h"
#include "run.h"
#include "select.h"
#include "sys.h"
#include "translate.h"
#include "tty.h"
#include "volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <climits>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kOutChunk = 256 * 1024; // file data gathered for one write

// ------------------------------------------------------- smart restore
struct SmartRec {
   int kind; // 2 literal, 4 regular expression, 8 wildcard
   std::string text;
};
std::vector<SmartRec> gSmart;

// ------------------------------------------------------------- run state
struct Deferred {
   std::string name;   // safe relative (or absolute) path
   std::string target; // symbolic links
   uint32_t mode = 0, uid = 0, gid = 0;
   int64_t atime = 0, mtime = 0;
};
struct ExtractState {
   std::vector<Deferred> links;     // made at the end of the pass
   std::vector<Deferred> dirs;      // attributes set at the end of the pass
   std::set<std::string> madeLinks; // symbolic links this pass made
   std::string rootReal;            // the extraction directory, resolved
   int shortenCounter = 0;
   mode_t umask = 022;
   bool fsizeKnown = false; // fsize holds the file-size limit
   struct rlimit fsize = {};
};
ExtractState gX;

// What overwrite_it found on the disk for the entry it was asked about,
// so that the file written next needs no second look.
struct LastLook {
   std::string name; // empty: nothing kept
   bool found = false;
   struct stat st = {};
};
LastLook gLook;

// ----------------------------------------------------------- safe paths
// An open directory descriptor, closed on scope exit.
// A borrowed one (owned false) belongs to the walk cache below.
struct Fd {
   int fd = -1;
   bool owned = true;
   Fd() = default;
   explicit Fd(int f, bool own = true) : fd(f), owned(own) {}
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   Fd(Fd &&o) noexcept : fd(o.fd), owned(o.owned) { o.fd = -1; }
   Fd &
   operator=(Fd &&o) noexcept
   {
      if (this != &o) {
         if (fd >= 0 && owned)
            close(fd);
         fd = o.fd;
         owned = o.owned;
         o.fd = -1;
      }
      return *this;
   }
   ~Fd()
   {
      if (fd >= 0 && owned)
         close(fd);
   }
};

// While an extraction pass runs, the descriptors of the directories on the
// last path walked stay open, so that the entries of one directory do not
// walk the whole path again. Every one was opened like a fresh walk opens
// it (no symbolic links followed), and the pass never removes a directory.
struct WalkCache {
   bool on = false;
   bool absolute = false;
   int root = -1;
   std::vector<std::string> comps;
   std::vector<int> fds;
};
WalkCache gWalk;

void
WalkDrop(size_t keep)
{
   while (gWalk.fds.size() > keep) {
      close(gWalk.fds.back());
      gWalk.fds.pop_back();
      gWalk.comps.pop_back();
   }
}

void
WalkReset(bool on)
{
   WalkDrop(0);
   if (gWalk.root >= 0)
      close(gWalk.root);
   gWalk.root = -1;
   gWalk.on = on;
}

std::vector<std::string>
Components(const std::string &path)
{
   std::vector<std::string> out;
   size_t i = 0;
   while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos)
         j = path.size();
      std::string c = path.substr(i, j - i);
      if (!c.empty() && c != ".")
         out.push_back(c);
      i = j + 1;
   }
   return out;
}

void
DefaultDirAttrs(int dirfd, const char *comp)
{
   uid_t u = run.ruid;
   gid_t g = run.rgid;
   if (fchownat(dirfd, comp, u, g, AT_SYMLINK_NOFOLLOW) != 0 && geteuid() == 0)
      rd_msg(42, comp);
}

// True when the directory open at fd lies at or below the extraction
// directory (everything does for absolute names).
bool
BeneathTarget(int fd, bool absolute)
{
   if (absolute)
      return true;
   char proc[64], real[PATH_MAX];
   snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
   ssize_t n = readlink(proc, real, sizeof real - 1);
   if (n <= 0 || gX.rootReal.empty())
      return false;
   real[n] = 0;
   const std::string &root = gX.rootReal;
   if (root == "/")
      return true;
   return strncmp(real, root.c_str(), root.size()) == 0 &&
          (real[root.size()] == 0 || real[root.size()] == '/');
}

// An existing parent that is a symbolic link to a directory (a merged
// /usr tree: bin -> usr/bin) is followed when this pass did not make the
// link and the directory it leads to lies below the extraction directory;
// a link that the archive planted is never followed. -1 otherwise.
int
FollowParentLink(int dirfd, const std::string &c, const std::string &path, bool absolute)
{
   struct stat st;
   if (fstatat(dirfd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
       gX.madeLinks.count(path)) {
      errno = ENOTDIR;
      return -1;
   }
   int fd = openat(dirfd, c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd >= 0 && !BeneathTarget(fd, absolute)) {
      close(fd);
      errno = ENOTDIR;
      return -1;
   }
   return fd;
}

// Opens the directory c in dirfd without following a symbolic link (but
// see FollowParentLink), made first when it is missing and create is set;
// path is the name of c from the extraction root. -1 on failure (errno set).
int
StepInto(int dirfd, const std::string &c, bool create, const std::string &path, bool absolute)
{
   int fd = openat(dirfd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
      return FollowParentLink(dirfd, c, path, absolute);
   if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(dirfd, c.c_str(), 0777 & ~gX.umask) != 0 && errno != EEXIST) {
         rd_msg(71, c.c_str());
         return -1;
      }
      DefaultDirAttrs(dirfd, c.c_str());
      fd = openat(dirfd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   }
   return fd;
}

// The first n components joined, as a name from the extraction root.
std::string
Prefix(const std::vector<std::string> &comps, size_t n, bool absolute)
{
   std::string p = absolute ? "/" : "";
   for (size_t i = 0; i < n; i++) {
      if (i)
         p += "/";
      p += comps[i];
   }
   return p;
}

// Opens the directory that holds path, walking from the extraction root
// without following symbolic links; creates missing directories when
// create is set. *base receives the last component. Fd -1 on failure
// (errno set). A cached descriptor is borrowed from the walk cache and
// stays valid only until the next cached walk: a caller that walks again
// while it holds one (a hard link's target) passes cached false.
Fd
OpenParent(const std::string &path, bool create, std::string *base, bool cached = true)
{
   bool absolute = !path.empty() && path[0] == '/';
   std::vector<std::string> comps = Components(path);
   if (comps.empty()) {
      errno = EINVAL;
      return Fd();
   }
   *base = comps.back();
   comps.pop_back();
   if (gWalk.on && cached) {
      if (gWalk.root < 0 || gWalk.absolute != absolute) {
         WalkReset(true);
         gWalk.root = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         if (gWalk.root < 0)
            return Fd();
         gWalk.absolute = absolute;
      }
      size_t same = 0;
      while (same < comps.size() && same < gWalk.comps.size() && comps[same] == gWalk.comps[same])
         same++;
      WalkDrop(same);
      int cur = same ? gWalk.fds[same - 1] : gWalk.root;
      for (size_t i = same; i < comps.size(); i++) {
         int fd = StepInto(cur, comps[i], create, Prefix(comps, i + 1, absolute), absolute);
         if (fd < 0)
            return Fd();
         gWalk.comps.push_back(comps[i]);
         gWalk.fds.push_back(fd);
         cur = fd;
      }
      return Fd(cur, false);
   }
   Fd dir(open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
   if (dir.fd < 0)
      return Fd();
   for (size_t i = 0; i < comps.size(); i++) {
      int fd = StepInto(dir.fd, comps[i], create, Prefix(comps, i + 1, absolute), absolute);
      if (fd < 0)
         return Fd();
      dir = Fd(fd);
   }
   return dir;
}

// New unique name "DELETE.XXXXXX" in the directory.
int
MakeTemp(int dirfd, std::string *name)
{
   static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
   static unsigned seed = (unsigned)time(nullptr) ^ (unsigned)getpid() << 8;
   for (int tries = 0; tries < 100; tries++) {
      char n[16] = "DELETE.";
      for (int i = 0; i < 6; i++) {
         seed = seed * 1103515245u + 12345u;
         n[7 + i] = chars[(seed >> 16) % (sizeof chars - 1)];
      }
      n[13] = 0;
      int fd = openat(dirfd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
         *name = n;
         return fd;
      }
      if (errno != EEXIST)
         return -1;
   }
   return -1;
}

// ----------------------------------------------------------- attributes
bool
ForUser(const Entry *e)
{
   return run.o_asuser || (e->st.uid != run.ruid && run.ruid != 0);
}

uint32_t
SafeMode(const Entry *e, const char *name)
{
   uint32_t mode = e->st.mode & 07777;
   if (ForUser(e)) {
      if ((mode & S_ISUID) && e->st.uid != run.ruid) {
         mode &= ~S_ISUID;
         rd_msg(21, name);
      }
      if ((mode & S_ISGID) && e->st.gid != run.rgid) {
         mode &= ~S_ISGID;
         rd_msg(22, name);
      }
   }
   return mode;
}

void
OwnerOf(const Entry *e, uid_t *u, gid_t *g)
{
   *u = run.o_asuser ? run.ruid : e->st.uid;
   *g = run.o_asuser ? run.rgid : e->st.gid;
}

void
SetAttrsFd(int fd, const Entry *e, const char *name)
{
   uid_t u;
   gid_t g;
   OwnerOf(e, &u, &g);
   uint32_t mode = SafeMode(e, name);
   if (fchown(fd, u, g) != 0 && (geteuid() == 0 || u != geteuid()))
      rd_msg(42, name);
   if (fchmod(fd, mode) != 0)
      rd_msg(41, name);
   struct timespec ts[2] = {{(time_t)e->st.atime, 0}, {(time_t)e->st.mtime, 0}};
   if (futimens(fd, ts) != 0)
      rd_msg(43, name);
}

void
SetAttrsAt(int dirfd, const char *base, const Deferred &d, const char *name)
{
   if (fchownat(dirfd, base, d.uid, d.gid, AT_SYMLINK_NOFOLLOW) != 0 &&
       (geteuid() == 0 || d.uid != geteuid()))
      rd_msg(42, name);
   if (!S_ISLNK(d.mode)) {
      if (fchmodat(dirfd, base, d.mode & 07777, 0) != 0)
         rd_msg(41, name);
   }
   struct timespec ts[2] = {{(time_t)d.atime, 0}, {(time_t)d.mtime, 0}};
   if (utimensat(dirfd, base, ts, AT_SYMLINK_NOFOLLOW) != 0 && !S_ISLNK(d.mode))
      rd_msg(43, name);
}

Deferred
DeferredOf(const Entry *e, const std::string &name)
{
   Deferred d;
   d.name = name;
   uid_t u;
   gid_t g;
   OwnerOf(e, &u, &g);
   d.uid = u;
   d.gid = g;
   d.mode = (e->st.mode & S_IFMT) | SafeMode(e, name.c_str());
   d.atime = e->st.atime;
   d.mtime = e->st.mtime;
   return d;
}

// --------------------------------------------------------- entry kinds
bool
FileSizeAllowed(const Entry *e)
{
   // the limit is read once a pass; only the raise below changes it
   struct rlimit &rl = gX.fsize;
   if (!gX.fsizeKnown) {
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0)
         return true;
      gX.fsizeKnown = true;
   }
   if (rl.rlim_cur == RLIM_INFINITY)
      return true;
   rlim_t need = (rlim_t)((e->st.size / 512 + 17) * 512);
   if (rl.rlim_cur >= need)
      return true;
   if (geteuid() != 0) {
      rd_msg(122, e->name);
      return false;
   }
   rl.rlim_cur = need;
   if (rl.rlim_max < need)
      rl.rlim_max = need;
   if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
      gX.fsizeKnown = false;
      rd_msg(123, (long)(need / 512));
      return false;
   }
   return true;
}

// One write of n bytes; the bytes written, -1 on failure; a failure or a
// short write is reported.
int64_t
WriteOut(int fd, const uint8_t *p, size_t n, const char *name)
{
   ssize_t w = write(fd, p, n);
   if (w < 0) {
      rd_msg(40, name);
      return -1;
   }
   if ((size_t)w < n)
      rd_msg(19, name);
   return w;
}

// Writes the entry's data into fd; returns the bytes written, -1 on a write
// failure (reported).
int64_t
WriteData(int fd, const uint8_t *hdr, Entry *e, const char *name)
{
   DataReader r;
   data_begin(&r, hdr, e);
   if (e->flags & (EF_COMPRESSED | EF_ZSUFFIX)) {
      bool sparse =
         g_ropt.sparseSize >= 0 ? e->st.size > g_ropt.sparseSize : (e->st.flags & 0x41) == 0x41;
      if (g_ropt.sparseSize >= 0 && (e->st.flags & 0x41) == 0x41 && !sparse)
         rd_msg(247, name);
      return lzw_extract(fd, name, data_get, &r, e->st.size, sparse);
   }
   // the pieces of the data blocks are gathered and written in large
   // pieces; data kept in the header goes out straight
   static std::vector<uint8_t> out(kOutChunk);
   size_t used = 0;
   int64_t written = 0;
   const uint8_t *p;
   long n;
   while ((n = data_next(&r, &p)) > 0) {
      if (used + (size_t)n > out.size()) {
         int64_t w = WriteOut(fd, out.data(), used, name);
         if (w < 0)
            return -1;
         written += w;
         if ((size_t)w < used)
            return written;
         used = 0;
      }
      if (used == 0 && r.left == 0) {
         int64_t w = WriteOut(fd, p, (size_t)n, name);
         if (w < 0)
            return -1;
         written += w;
         if (w < n)
            return written;
      } else {
         memcpy(out.data() + used, p, (size_t)n);
         used += (size_t)n;
      }
      show_remaining(e, r.left, false);
   }
   if (used) {
      int64_t w = WriteOut(fd, out.data(), used, name);
      if (w < 0)
         return -1;
      written += w;
      if ((size_t)w < used)
         return written;
   }
   show_remaining(e, 0, true);
   return written;
}

void
RegularFile(const uint8_t *hdr, Entry *e, int dirfd, const std::string &base, const char *name)
{
   if (e->too_large) {
      rd_msg(122, name);
      return;
   }
   if (!FileSizeAllowed(e))
      return;
   struct stat old;
   bool found;
   if (gLook.name == name) {
      found = gLook.found;
      old = gLook.st;
   } else {
      found = fstatat(dirfd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
   }
   gLook.name.clear();
   if (found && S_ISREG(old.st_mode) && faccessat(dirfd, base.c_str(), W_OK, 0) != 0 &&
       errno != ETXTBSY) {
      rd_msg(56, name);
      return;
   }
   // A new name is written in place; an existing one is replaced by a
   // rename, so that a program or a link in its place is never written
   // through.
   std::string tmp;
   int fd = -1;
   if (!found) {
      fd = openat(dirfd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
         rd_msg(16, name);
         return;
      }
   }
   bool inPlace = fd >= 0;
   if (!inPlace)
      fd = MakeTemp(dirfd, &tmp);
   if (fd < 0) {
      rd_msg(16, name);
      return;
   }
   int64_t got = WriteData(fd, hdr, e, name);
   bool ok = got >= 0;
   if (ok && got < e->st.size)
      rd_msg(19, name);
   if (ok)
      SetAttrsFd(fd, e, name);
   if (close(fd) != 0) {
      rd_msg(17, name);
      ok = false;
   }
   // the rename replaces a planted link or another name of a hard-linked
   // file without writing through it
   if (ok && !inPlace && renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0) {
      rd_msg(56, name);
      ok = false;
   }
   if (!ok)
      unlinkat(dirfd, inPlace ? base.c_str() : tmp.c_str(), 0);
}

void
HardLink(Entry *e, int dirfd, const std::string &base, const char *name)
{
   char target[TAV_PATH_MAX + 1];
   // the target of a relative name stays below the extraction directory
   if (!extract_safe_name(e->link, name[0] == '/', target, sizeof target, nullptr)) {
      errno = EPERM;
      rd_msg(45, name, e->link);
      return;
   }
   std::string tbase;
   // dirfd is borrowed from the walk cache: the target's walk must not
   // close it
   Fd tdir = OpenParent(target, false, &tbase, false);
   struct stat st;
   if (tdir.fd < 0 || fstatat(tdir.fd, tbase.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
       S_ISDIR(st.st_mode)) {
      rd_msg(45, name, target);
      return;
   }
   // link under a new name, then rename over the old one
   std::string tmp;
   int fd = MakeTemp(dirfd, &tmp);
   if (fd < 0) {
      rd_msg(45, name, target);
      return;
   }
   close(fd);
   unlinkat(dirfd, tmp.c_str(), 0);
   if (linkat(tdir.fd, tbase.c_str(), dirfd, tmp.c_str(), 0) != 0) {
      rd_msg(45, name, target);
      return;
   }
   if (renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0) {
      rd_msg(45, name, target);
      unlinkat(dirfd, tmp.c_str(), 0);
   }
}

// A directory entry that meets a link the walk would follow: the entries
// below it go where the link leads.
bool
LinkedDir(int dirfd, const std::string &base, const std::string &name)
{
   int fd = FollowParentLink(dirfd, base, name, !name.empty() && name[0] == '/');
   if (fd < 0)
      return false;
   close(fd);
   return true;
}

void
Directory(Entry *e, int dirfd, const std::string &base, const std::string &name)
{
   struct stat st;
   if (fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
       LinkedDir(dirfd, base, name))
      return; // the link and the directory it leads to stay as they are
   if (fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (mkdirat(dirfd, base.c_str(), 0700) != 0) {
         rd_msg(71, name.c_str());
         return;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      rd_msg(71, name.c_str());
      return;
   }
   gX.dirs.push_back(DeferredOf(e, name));
}

void
Node(Entry *e, int dirfd, const std::string &base, const std::string &name)
{
   struct stat st;
   if (fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      unlinkat(dirfd, base.c_str(), 0);
   if (geteuid() != 0) {
      rd_msg(250, name.c_str());
      return;
   }
   if (mknodat(dirfd, base.c_str(), e->st.mode & (S_IFMT | 07777), (dev_t)e->st.rdev) != 0) {
      rd_msg(44, name.c_str());
      return;
   }
   Deferred d = DeferredOf(e, name);
   SetAttrsAt(dirfd, base.c_str(), d, name.c_str());
}

// Raw device data: written onto a device that exists already (never made
// by the archive), from the raw start offset in whole device blocks.
void
RawData(const uint8_t *hdr, Entry *e, const char *device)
{
   int fd = open(device, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      rd_msg(16, device);
      return;
   }
   if ((int32_t)e->raw_blk <= 0) {
      rd_msg(176, (int)(int32_t)e->raw_blk, device);
      close(fd);
      return;
   }
   if (lseek(fd, (off_t)e->raw_off, SEEK_SET) < 0) {
      rd_msg(38, device);
      close(fd);
      return;
   }
   std::vector<uint8_t> buf(e->raw_blk);
   size_t used = 0;
   DataReader r;
   data_begin(&r, hdr, e);
   const uint8_t *p;
   long n;
   bool failed = false;
   while (!failed && (n = data_next(&r, &p)) > 0) {
      while (n > 0 && !failed) {
         size_t k = std::min((size_t)n, buf.size() - used);
         memcpy(buf.data() + used, p, k);
         used += k;
         p += k;
         n -= (long)k;
         if (used < buf.size())
            continue;
         ssize_t w = write(fd, buf.data(), used);
         if (w < 0) {
            rd_msg(40, device);
            failed = true;
         } else if ((size_t)w < used) {
            rd_msg(19, device);
            failed = true;
         }
         used = 0;
      }
      show_remaining(e, r.left, false);
   }
   show_remaining(e, 0, true);
   if (close(fd) != 0)
      rd_msg(17, device);
}

// The device a raw entry is restored onto: the raw-partition entry the user
// named for it, or with -Q D the device the archive names. Empty: not
// extracted.
std::string
RawTarget(Entry *e)
{
   if (!rawdev_list().empty()) {
      for (RawDevice &rd : rawdev_list())
         if (name_equal(rd.part.name.c_str(), e->name, g_ropt.matchLevel)) {
            rd.done = true;
            return rd.part.name;
         }
      return "";
   }
   char safe[TAV_PATH_MAX + 1];
   if (run.Q_D && extract_safe_name(e->name, true, safe, sizeof safe))
      return safe;
   return "";
}

void
MakeLinks()
{
   for (const Deferred &d : gX.links) {
      std::string base;
      Fd dir = OpenParent(d.name, true, &base);
      if (dir.fd < 0) {
         if (!run.o_l)
            rd_msg(74, d.name.c_str());
         continue;
      }
      struct stat st;
      if (fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
         unlinkat(dir.fd, base.c_str(), 0);
      if (symlinkat(d.target.c_str(), dir.fd, base.c_str()) != 0) {
         if (!run.o_l)
            rd_msg(74, d.name.c_str());
         continue;
      }
      gX.madeLinks.insert(d.name);
      SetAttrsAt(dir.fd, base.c_str(), d, d.name.c_str());
   }
   gX.links.clear();
}

void
SetDirAttrs()
{
   for (auto it = gX.dirs.rbegin(); it != gX.dirs.rend(); ++it) {
      std::string base;
      Fd dir = OpenParent(it->name, false, &base);
      if (dir.fd >= 0)
         SetAttrsAt(dir.fd, base.c_str(), *it, it->name.c_str());
   }
   gX.dirs.clear();
}

bool
Exists(const std::string &path)
{
   std::string base;
   Fd dir = OpenParent(path, false, &base);
   struct stat st;
   return dir.fd >= 0 && fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void
ShortenName(Entry *e)
{
   std::string name = e->name;
   size_t slash = name.rfind('/');
   std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
   std::string comp = slash == std::string::npos ? name : name.substr(slash + 1);
   if ((int)comp.size() <= g_ropt.maxFileNameLen)
      return;
   for (int tries = 0; tries < 100; tries++) {
      char shortc[64];
      shorten_component(comp.c_str(), &gX.shortenCounter, shortc, sizeof shortc);
      std::string cand = dir + shortc;
      if (Exists(cand))
         continue;
      rd_msg(204, e->name, cand.c_str());
      if (S_ISDIR(e->st.mode)) {
         // later entries are translated from their archived names
         trans_add(rd_archive_name(), cand.c_str());
         trans_enable();
      }
      snprintf(e->name, sizeof e->name, "%s", cand.c_str());
      return;
   }
}

} // namespace

// --------------------------------------------------------------- public
void
shorten_component(const char *comp, int *counter, char *out, size_t outSize)
{
   size_t len = strlen(comp);
   int limit = g_ropt.maxFileNameLen;
   int c = *counter;
   std::string s;
   if ((int)len == limit + 1) {
      s.assign(comp, 10);
      s += (char)('A' + c % 26);
   } else {
      s.assign(comp, len < 9 ? len : 9);
      s += (char)('A' + (c / 26) % 26);
      s += (char)('A' + c % 26);
   }
   s.append(comp + (len >= 2 ? len - 2 : 0));
   *counter = c >= 675 ? 0 : c + 1;
   snprintf(out, outSize, "%s", s.c_str());
}

bool
extract_safe_name(const char *name, bool keepAbsolute, char *out, size_t outSize, bool *stripped)
{
   if (stripped)
      *stripped = false;
   if (!name || !*name)
      return false;
   std::string s = name;
   bool absolute = s[0] == '/';
   std::vector<std::string> comps = Components(s);
   // ".." before the first real component climbs out of the extraction
   // directory (or stays at "/"): such components are dropped; one after
   // it could climb back out through a name made on the way, so the name
   // is refused
   size_t first = 0;
   while (first < comps.size() && comps[first] == "..")
      first++;
   if (stripped)
      *stripped = first > 0;
   std::string r;
   for (size_t i = first; i < comps.size(); i++) {
      if (comps[i] == "..")
         return false;
      if (!r.empty())
         r += "/";
      r += comps[i];
   }
   if (r.empty())
      return false;
   if (absolute && keepAbsolute)
      r = "/" + r;
   if (r.size() + 1 > outSize)
      return false;
   memcpy(out, r.c_str(), r.size() + 1);
   return true;
}

void
smartrest_load(const char *path)
{
   gSmart.clear();
   FILE *f = path ? fopen(path, "r") : nullptr;
   if (!f) {
      rd_msg(233, path ? path : "");
      gSmart.push_back({8, "*.so"});
      gSmart.push_back({8, "*.so.*"});
      return;
   }
   char *buf = nullptr;
   size_t cap = 0;
   ssize_t n;
   while ((n = getline(&buf, &cap, f)) >= 0) {
      std::string line(buf, (size_t)n);
      if (!line.empty() && line.back() == '\n')
         line.pop_back();
      if (line.size() > 511)
         line.resize(511);
      if (line.empty() || line[0] == '#')
         continue;
      std::vector<std::string> w = sel_split_words(line);
      if (w.empty())
         continue;
      const char *reason = nullptr;
      int kind = 0;
      if (w.size() == 1) {
         if (w[0][0] != '#')
            reason = "2nd field missing";
      } else if (w[0] == "l") {
         kind = 2;
      } else if (w[0] == "r") {
         kind = 4;
         reason = regexp_check(w[1].c_str());
      } else if (w[0] == "s") {
         kind = 8;
         const char *err = nullptr;
         if (wild_match("PARSE TEST", w[1].c_str(), false, &err) < 0)
            reason = err;
      } else {
         reason = "1st field incorrect";
      }
      if (reason) {
         rd_msg(234, reason, line.c_str());
         continue;
      }
      if (!kind)
         continue;
      std::string text =
         kind == 4 ? w[1] : std::string(name_normalize(w[1].c_str(), g_ropt.matchLevel));
      gSmart.push_back({kind, text});
   }
   free(buf);
   fclose(f);
}

bool
smartrest_match(const char *name)
{
   const char *norm = name_normalize(name, g_ropt.matchLevel);
   for (const SmartRec &r : gSmart) {
      int m = 0;
      const char *err = nullptr;
      if (r.kind == 2) {
         m = r.text == norm;
      } else if (r.kind == 4) {
         char buf[RE_BUFSIZE];
         int rc = regexp_compile_into(r.text.c_str(), buf, sizeof buf);
         if (rc) {
            err = regexp_errtext(rc);
            m = -1;
         } else {
            m = step(name, buf);
         }
      } else {
         m = wild_match(norm, r.text.c_str(), true, &err);
      }
      if (m < 0) {
         rd_msg(175, name, err ? err : "");
         return false;
      }
      if (m > 0)
         return true;
   }
   return false;
}

bool
overwrite_it(Entry *e)
{
   if (!e || !e->name[0]) {
      rd_msg(34, "overwrite_it");
      if (e)
         e->skip = "*** BUG ***";
      return false;
   }
   std::string base;
   Fd dir = OpenParent(e->name, false, &base);
   struct stat st = {};
   bool found = dir.fd >= 0 && fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
   gLook.name = e->name;
   gLook.found = found;
   gLook.st = st;
   if (!found)
      return true;
   if (name_equal(e->name, run.device.c_str(), 1)) {
      rd_msg(209, e->name);
      e->skip = "archive file";
      return false;
   }
   if (g_ropt.noOverwrite) {
      e->skip = "excluded by -E option";
      return false;
   }
   if (g_ropt.uGiven && g_ropt.uAsk)
      return tty_confirm("extract", e->name);
   bool entryDir = S_ISDIR(e->st.mode), diskDir = S_ISDIR(st.st_mode);
   if (entryDir && S_ISLNK(st.st_mode) && LinkedDir(dir.fd, base, e->name))
      return true;
   bool answer = false;
   if (entryDir && !diskDir) {
      rd_msg(222, e->name);
      e->skip = "can't overwrite file with a dir";
   } else if (entryDir && diskDir) {
      SelEntry s;
      s.mode = e->st.mode;
      if (g_ropt.uGiven && !sel_utest(&s)) {
         e->skip = "directory exists";
         return false;
      }
      answer = true;
   } else if (diskDir) {
      rd_msg(221, e->name);
      e->skip = "can't overwrite dir with a file";
      return false;
   }
   SelEntry s;
   s.mode = e->st.mode;
   if (g_ropt.uGiven && sel_utest(&s))
      return true;
   if ((int64_t)st.st_mtime >= e->st.mtime) {
      e->skip = "disk file mtime is same or newer";
      return answer;
   }
   return true;
}

void
extract_file(const uint8_t *hdr, Entry *e)
{
   if (e->flags & EF_CATALOG)
      return;
   if (e->flags & EF_RAW) {
      std::string device = e->name[0] ? RawTarget(e) : "";
      if (device.empty())
         return;
      if (g_ropt.noOverwrite) {
         e->skip = "excluded by -E option";
         return;
      }
      verbosity(e);
      RawData(hdr, e, device.c_str());
      count_read(e);
      return;
   }
   // names are made safe before anything looks at the disk
   char safe[TAV_PATH_MAX + 1];
   if (S_ISDIR(e->st.mode) && strspn(e->name, "./") == strlen(e->name) && !strstr(e->name, ".."))
      return; // the extraction directory itself
   // an absolute name stays absolute: -P A has made it relative already
   // when the user asked for that
   bool stripped = false;
   if (!extract_safe_name(e->name, true, safe, sizeof safe, &stripped)) {
      rd_msg(strstr(e->name, "..") ? 255 : 66, e->name);
      e->skip = "unsafe name";
      return;
   }
   if (stripped)
      rd_msg(254, e->name, safe);
   snprintf(e->name, sizeof e->name, "%s", safe);
   ShortenName(e);
   bool wanted =
      e->match == MC_NAMED || e->match == MC_BELOW || (e->match == MC_ABOVE && S_ISDIR(e->st.mode));
   bool namesGiven = tree_top() != nullptr || !run.names.empty();
   wanted = wanted && (rawdev_list().empty() || namesGiven);
   if (!wanted)
      return;
   if (!overwrite_it(e)) {
      if (!S_ISDIR(e->st.mode) && (run.verbose == 2 || run.verbose == 3))
         rd_msg(66, e->name);
      return;
   }
   verbosity(e);
   std::string base;
   Fd dir = OpenParent(e->name, true, &base);
   if (dir.fd < 0) {
      rd_msg(16, e->name);
      return;
   }
   std::string name = e->name;
   uint32_t type = e->st.mode & S_IFMT;
   if (e->link[0] && type != S_IFLNK) {
      HardLink(e, dir.fd, base, name.c_str());
   } else if (type == S_IFREG || type == 0x9000) {
      RegularFile(hdr, e, dir.fd, base, name.c_str());
   } else if (type == S_IFDIR) {
      Directory(e, dir.fd, base, name);
   } else if (type == S_IFLNK) {
      Deferred d = DeferredOf(e, name);
      d.target = univlink(e->link);
      gX.links.push_back(d);
   } else {
      Node(e, dir.fd, base, name);
   }
   count_read(e);
   if (run.interrupted) {
      MakeLinks();
      SetDirAttrs();
      finish();
   }
}

TavStatus
extract_archive()
{
   run.mode = 'x';
   rd_mode_letter = 'x';
   g_sel.modeLetter = "x";
   g_ropt.readMode = true;
   gX = ExtractState();
   gLook = LastLook();
   gX.umask = umask(0);
   umask(gX.umask);
   char cwd[PATH_MAX];
   if (getcwd(cwd, sizeof cwd))
      gX.rootReal = cwd;
   smartrest_load(g_ropt.smartRestPath.c_str());
   if (ready_pass("extraction") == TAV_END || ar_open(false) == TAV_END)
      return TAV_END;
   WalkReset(true);
   if (read_archive(extract_file) == TAV_END)
      return TAV_END;
   ar_close();
   MakeLinks();
   SetDirAttrs();
   WalkReset(false);
   return TAV_GO;
}
