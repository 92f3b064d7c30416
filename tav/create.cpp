// Create and estimate modes: the file-tree walk with its filesystem checks,
// the hard-link table, and the writing of headers and data blocks.
#include "create.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "block.h"
#include "devtab.h"
#include "entry.h"
#include "lzw.h"
#include "modes.h"
#include "msg.h"
#include "readar.h"
#include "readopts.h"
#include "run.h"
#include "select.h"
#include "sys.h"
#include "rmt.h"
#include "tty.h"
#include "volume.h"

namespace {

// ---- tree of names ----

NameNode g_root;
// Nodes made by tree_add, not counting g_root itself; tree_free sets it back to 0.
int g_nodes = 0;

// Recurses into children but loops over siblings, so the stack depth follows the depth of the
// paths and not the number of names in a list. The next pointer is read before the node is
// deleted.
void
FreeNode(NameNode *n)
{
   while (n) {
      NameNode *next = n->next;
      FreeNode(n->child);
      delete n;
      n = next;
   }
}

// ---- hard links ----

struct LinkKey {
   uint64_t dev, ino;
   bool
   operator==(const LinkKey &o) const
   {
      return dev == o.dev && ino == o.ino;
   }
};
// Multiplying the inode by an odd constant spreads neighbouring inode numbers before the device is
// mixed in. A collision costs time but no correctness, because operator== compares both fields.
struct LinkKeyHash {
   size_t
   operator()(const LinkKey &k) const
   {
      return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev);
   }
};
// What is known of a file with several links. remaining starts at nlink when the first name is met
// and drops by one for each later name, so it ends at 1 when all links were found. name is the
// first name met, which later entries store as their link.
struct LinkRec {
   uint32_t nlink;
   int remaining;
   std::string name;
};
std::unordered_map<LinkKey, LinkRec, LinkKeyHash> g_links;
// The hash map has no useful order, so the keys are also kept here in the order they were found.
// Both must be cleared together, as ReportLinks does.
std::vector<LinkKey> g_link_order; // newest last, for the final report

// ---- walk state ----

char g_path[TAV_PATH_MAX + 1];
// Length of the text in g_path, which holds the path being visited. Code that appends a component
// saves this length first and afterwards restores it along with the terminating NUL, so siblings
// start from the same parent.
size_t g_pathlen = 0;
// VisitNode sets this just before it calls DoDir, so the entries below a named directory are
// compared with the device of that directory and not with the one named before it.
uint64_t g_named_dev = 0; // device of the named directory (-m)
bool g_named_dev_set = false;
uint32_t g_entryno = 0;
bool g_estimate = false;
// Receives the entries found by the walk. It is a global, so a second walk must not be started
// from inside a callback.
WalkCallback g_cb = nullptr;

bool
IsDir(const Entry *e)
{
   return S_ISDIR(e->st.mode);
}

// Adds a slash unless the path is empty or already ends in one: "/usr" and "lib" give "/usr/lib",
// while "/" and "usr" give "/usr". On overflow nothing has been changed yet, so the caller can go
// on with the next name. The limit leaves room for the NUL that the copy brings along.
bool
AppendComponent(const char *comp)
{
   size_t cl = strlen(comp);
   size_t add = (g_pathlen > 0 && g_path[g_pathlen - 1] != '/') ? 1 : 0;
   if (g_pathlen + add + cl > TAV_PATH_MAX) {
      report_msg(37, g_path, comp);
      return false;
   }
   if (add)
      g_path[g_pathlen++] = '/';
   memcpy(g_path + g_pathlen, comp, cl + 1);
   g_pathlen += cl;
   return true;
}

// Reports a skipped entry from verbose level 5 up, and once per entry: skip_reported stops a
// second message when several checks reject the same one.
void
ReportSkip(Entry *e, const char *reason)
{
   if (reason && run.verbose >= 5 && !e->skip_reported) {
      e->skip_reported = true;
      report_msg(245, e->name, reason);
   }
}

// Matches the whole component, not just the prefix: "/proc" and "/proc/1" match, but "/process"
// does not, since its character after the prefix is neither NUL nor a slash.
bool
IsProcPath(const char *p)
{
   for (const char *pre : {"/proc", "./proc", "proc"}) {
      size_t n = strlen(pre);
      if (strncmp(p, pre, n) == 0 && (p[n] == 0 || p[n] == '/'))
         return true;
   }
   return false;
}

// Visit one path; true when no reason to skip was found.
bool
VisitPath(const char *path, bool inside_dir, bool named, Entry *e)
{
   entry_reset(e);
   snprintf(e->name, sizeof e->name, "%s", path[0] ? path : "/");
   if (!tav_stat_link(e))
      return false;
   // Selection runs after the stat call. Its own reason is reported if it left one in e->skip.
   if (!select_entry(e)) {
      ReportSkip(e, e->skip ? e->skip : "not selected");
      return false;
   }
   // The effective user is looked up once for the whole run. For root the permission test is left
   // out altogether.
   static const bool as_root = geteuid() == 0;
   if (!as_root && !access_links(e->name, R_OK, true)) {
      ReportSkip(e, "no read permission");
      return false;
   }
   // The first matching test gives the reason, so their order matters. Any reason stops the walk
   // from going below this entry, but it does not by itself keep the entry out of the archive;
   // that is settled by the two flags below.
   const char *reason = nullptr;
   bool dir = IsDir(e);
   if (dir && run.o_X && !sel_incl_excl(e->name))
      reason = "excluded by -X option";
   else if (dir && run.o_depth >= 0 && name_depth(e->name) > run.o_depth)
      reason = "too deep";
   else if (run.o_R && (e->st.flags & 0x02))
      reason = "remote filesystem";
   else if (inside_dir && run.o_m && g_named_dev_set && e->st.dev != g_named_dev)
      reason = "mounted filesystem";
   else if (dir && (e->st.flags & 0x10) && (e->st.flags & FS_PSEUDO) == FS_PSEUDO)
      reason = "not a filesystem";
   else if (IsProcPath(e->name))
      reason = "/proc filesystem";
   // Parents that are in the tree just because a longer name passes through them are not handed to
   // the callback unless P_P is set. With "/usr/lib" named, "/" and "usr" are such parents.
   bool call = run.P_P || named || inside_dir;
   // For these four reasons the entry itself still goes to the callback and just its contents are
   // left out. A mount point is thus archived as a directory without the files of the mounted
   // filesystem. Entries excluded by -X or too deep get no callback.
   bool allowed = !reason || !strcmp(reason, "mounted filesystem") ||
                  !strcmp(reason, "remote filesystem") || !strcmp(reason, "not a filesystem") ||
                  !strcmp(reason, "/proc filesystem");
   if (call && allowed)
      g_cb(e);
   else
      ReportSkip(e, reason ? reason : "not named");
   // The result is about descending, not about archiving: an unnamed parent returns true although
   // it was reported as skipped, so that VisitNode still reaches the named path below it.
   return reason == nullptr;
}

// Visits the contents of the directory in g_path and calls itself for subdirectories. The
// directory itself was already handled by the caller. A directory that cannot be opened is
// reported and left out, and the walk goes on.
void
DoDir()
{
   const char *dpath = g_pathlen ? g_path : "/";
   DIR *d = opendir(dpath);
   if (!d) {
      report_msg(16, dpath);
      return;
   }
   // Read the names at once and close, so that one directory at a time is
   // open whatever the depth.
   std::vector<std::string> names;
   int dots = 0;
   errno = 0;
   while (struct dirent *de = readdir(d)) {
      if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) {
         // A directory has one "." and one "..", so a third one means that reading has started
         // over; leaving the loop keeps it from running forever.
         if (++dots > 2)
            break;
         continue;
      }
      if (!de->d_name[0]) {
         report_msg(34, "do_dir: readdir() bug");
         continue;
      }
      names.emplace_back(de->d_name);
   }
   closedir(d);

   struct timespec dir_times[2];
   bool keep_times = false;
   std::string dir_name = dpath;
   // A level of 2 or more also puts back the times of directories that were read. They are taken
   // here and set after the loop, when everything below the directory has been visited.
   if (run.o_resettimes >= 2) {
      struct stat sb;
      if (lstat(dpath, &sb) == 0) {
         dir_times[0] = sb.st_atim;
         dir_times[1] = sb.st_mtim;
         keep_times = true;
      }
   }
   size_t saved = g_pathlen;
   // One entry serves all names of this directory, as VisitPath resets it each time. It lives on
   // the heap to keep the stack frame of this recursive function small.
   Entry *e = new Entry;
   for (const std::string &n : names) {
      if (AppendComponent(n.c_str())) {
         bool ok = VisitPath(g_path, true, false, e);
         if (ok && IsDir(e))
            DoDir();
      }
      g_pathlen = saved;
      g_path[g_pathlen] = 0;
   }
   delete e;
   if (keep_times && utimensat(AT_FDCWD, dir_name.c_str(), dir_times, 0) != 0)
      report_msg(43, dir_name.c_str());
}

// Walks a sibling list of the name tree and its children, building g_path on the way. If VisitPath
// finds a reason to skip a node, the names below that node are skipped too.
void
VisitNode(NameNode *n)
{
   for (; n; n = n->next) {
      size_t saved = g_pathlen;
      bool appended;
      if (n->comp.empty() && g_pathlen == 0) {
         // the root: an empty first component
         g_path[0] = '/';
         g_path[1] = 0;
         g_pathlen = 1;
         appended = true;
      } else {
         appended = AppendComponent(n->comp.c_str());
      }
      if (appended) {
         Entry *e = new Entry;
         // The root is passed as an empty string, which VisitPath turns back into "/".
         bool ok = VisitPath(strcmp(g_path, "/") == 0 ? "" : g_path, false, n->named, e);
         // A directory is read when P_E is set and it was named or is the end of a name. A mere
         // parent such as "usr" in "usr/lib" is not read, so its other contents stay out.
         if (ok && run.P_E && (!n->child || n->named) && IsDir(e)) {
            g_named_dev = e->st.dev;
            g_named_dev_set = true;
            DoDir();
         }
         delete e;
         if (ok && n->child)
            VisitNode(n->child);
      }
      g_pathlen = saved;
      g_path[g_pathlen] = 0;
   }
}

// ---- verbose line of create and estimate ----

int64_t
EntryBlocks(const Entry *e)
{
   int64_t b = 1;
   bool data = (S_ISREG(e->st.mode) && !e->link[0]) || (e->flags & EF_RAW);
   if (data && !(e->flags & EF_INHEADER))
      b += (e->stored_size + TAV_DATA_LEN - 1) / TAV_DATA_LEN;
   return b;
}

// The verbose line is the reading side's, shared by every mode.
void
VerboseLine(Entry *e)
{
   rd_mode_letter = run.mode;
   // An estimate has no real volume, so the estimated one is put in for the call and restored
   // afterwards. Volumes count from 0 in vol.volume, hence the minus one.
   if (run.mode == 'e') {
      int saved = vol.volume;
      vol.volume = est_volumes() - 1;
      verbosity(e);
      vol.volume = saved;
   } else {
      verbosity(e);
   }
}

// ---- writing ----

void
HardLinkName(Entry *e)
{
   if (IsDir(e) || e->st.nlink <= 1 || S_ISLNK(e->st.mode))
      return;
   LinkKey k = {e->st.dev, e->st.ino};
   auto it = g_links.find(k);
   if (it != g_links.end()) {
      snprintf(e->link, sizeof e->link, "%s", it->second.name.c_str());
      it->second.remaining--;
      return;
   }
   g_links.emplace(k, LinkRec{e->st.nlink, static_cast<int>(e->st.nlink), e->name});
   g_link_order.push_back(k);
}

void
ReportLinks()
{
   if (!run.o_l) {
      for (const LinkKey &k : g_link_order) {
         const LinkRec &r = g_links[k];
         // With nlink 3 and one name seen, remaining is 3 and two links are reported missing. With
         // nlink 2 and three names seen, it is 0 and one link too many is reported. The value 1
         // means all were found.
         if (r.remaining >= 2)
            report_msg(49, r.name.c_str(), r.remaining - 1);
         else if (r.remaining <= 0)
            report_msg(79, r.name.c_str(), 1 - r.remaining);
      }
   }
   g_links.clear();
   g_link_order.clear();
}

// The header's id fields hold 16 bits and its times 32 signed bits. An id
// that does not fit is stored as the overflow id, as the kernel shows such
// ids to 16-bit callers, and a time as the nearest one the field holds: the
// file is archived all the same, with a warning. A size that does not fit
// cannot be stored without losing data, so that file is refused.
constexpr uint32_t kOverflowId = 65534;

// The entry itself is changed, so the header gets the clamped time: 2147483648 becomes 2147483647.
// The message shows the value that is stored, not the original one.
void
FitTime(Entry *e, int64_t *t, const char *what)
{
   if (*t >= INT32_MIN && *t <= INT32_MAX)
      return;
   *t = *t < 0 ? INT32_MIN : INT32_MAX;
   char text[40];
   snprintf(text, sizeof text, "%lld", static_cast<long long>(*t));
   report_msg(253, e->name, what, text);
}

// Returns false just for a regular file above 2147483647 bytes. That test comes first, so a
// refused file brings no warnings about ids or times that are never stored.
bool
FitsFormat(Entry *e)
{
   if (S_ISREG(e->st.mode) && e->st.size > 0x7FFFFFFF) {
      report_msg(220, e->name, "file size");
      return false;
   }
   if (e->st.uid > 0xFFFF) {
      e->st.uid = kOverflowId;
      report_msg(253, e->name, "owner id", "65534");
   }
   if (e->st.gid > 0xFFFF) {
      e->st.gid = kOverflowId;
      report_msg(253, e->name, "group id", "65534");
   }
   FitTime(e, &e->st.mtime, "modification time");
   FitTime(e, &e->st.atime, "access time");
   FitTime(e, &e->st.ctime, "change time");
   return true;
}

// A set-group-ID bit without group execute permission is the Unix convention for mandatory
// locking. Reading such a file can fail while another process holds a lock, so read errors get an
// extra message.
bool
MandatoryLock(const Entry *e)
{
   return (e->st.mode & S_ISGID) && !(e->st.mode & S_IXGRP);
}

// Starts a new entry: the header is block 0 and data blocks count from 1. Flags and stored size
// must be final by now, because the header announces them and the data written afterwards has to
// match.
void
WriteHeader(Entry *e)
{
   e->blkno = 0;
   e->entryno = ++g_entryno;
   VerboseLine(e);
   uint8_t *blk = next_block();
   make_file_header(blk, e);
   finish_block(e, MAGIC_HEADER);
}

// Collects what happened while the data were written, so that AfterData can choose the message.
// The header is already out by then, so a problem cannot withdraw the entry.
struct DataResult {
   bool truncated = false;
   bool read_error = false;
   bool not_backed_up = false;
   bool eof_seen = false; // a read asked for one byte more and did not get it
   bool grew = false;     // it did get it
};

// -j: the bytes still to be written of a large file, each count written
// over the last with backspaces and wiped with blanks at the end.
void
ShowLeft(const Entry *e, int64_t left, bool done)
{
   // Width of the count now on the terminal line, kept between calls so that the next call knows
   // how far to go back. It returns to 0 when the file is done.
   static int shown = 0;
   if (!run.o_j || e->st.size <= 500000)
      return;
   std::string out(static_cast<size_t>(shown), '\b');
   if (done) {
      out += std::string(static_cast<size_t>(shown), ' ') +
             std::string(static_cast<size_t>(shown), '\b');
      shown = 0;
   } else {
      char num[32];
      shown = snprintf(num, sizeof num, "%12lld", static_cast<long long>(left));
      out += num;
   }
   fputs(out.c_str(), stderr);
   fflush(stderr);
}

// Fill data blocks from the file straight into the I/O buffer.
void
WriteData(Entry *e, DataResult *res)
{
   int64_t left = e->stored_size;
   int64_t nblocks = (left + TAV_DATA_LEN - 1) / TAV_DATA_LEN;
   const uint8_t *mem = e->zdata.empty() ? nullptr : e->zdata.data();
   int64_t mem_off = 0;
   bool first_piece = true;
   bool quiet = false;
   while (nblocks > 0) {
      uint8_t *blk0 = next_block();
      // The blocks from blk0 on must lie next to each other in the buffer, and the count must
      // include blk0 itself. They are filled before next_block has been called for the later ones.
      int k = blocks_left_in_buffer();
      if (k > nblocks)
         k = static_cast<int>(nblocks);
      // Up to 256 data pieces and one more for the extra byte.
      struct iovec iov[257];
      if (k > 256)
         k = 256;
      uint8_t extra;
      size_t want = 0;
      for (int i = 0; i < k; i++) {
         // With 4000 bytes left the three blocks get 1792, 1792 and 416 bytes. The subtraction
         // cannot go below zero, since k is at most the number of blocks still needed.
         size_t piece = static_cast<size_t>(left - static_cast<int64_t>(i) * TAV_DATA_LEN);
         if (piece > TAV_DATA_LEN)
            piece = TAV_DATA_LEN;
         iov[i].iov_base = blk0 + static_cast<size_t>(i) * TAV_BLOCK + TAV_DATA_OFF;
         iov[i].iov_len = piece;
         want += piece;
      }
      // Ask for one byte beyond the end of the file with the last piece,
      // which tells at once whether the file grew.
      int niov = k;
      bool last = !mem && k == nblocks;
      if (last) {
         // The extra byte lands in a local variable and not in a block, so data added to the file
         // after its size was taken do not get into the archive.
         iov[k].iov_base = &extra;
         iov[k].iov_len = 1;
         niov = k + 1;
      }
      size_t got = 0;
      if (mem) {
         for (int i = 0; i < k; i++) {
            memcpy(iov[i].iov_base, mem + mem_off, iov[i].iov_len);
            mem_off += static_cast<int64_t>(iov[i].iov_len);
         }
         got = want;
      } else if (!res->truncated && !res->read_error) {
         int vi = 0;
         size_t ask = want + (last ? 1 : 0);
         while (got < ask) {
            ssize_t r = readv(e->fd, iov + vi, niov - vi);
            if (r < 0 && errno == EINTR)
               continue;
            if (r < 0) {
               if (!quiet) {
                  report_msg(18, e->name);
                  if (MandatoryLock(e))
                     report_msg(232, e->name);
                  quiet = true;
               }
               // Keeps later rounds of the outer loop from reading again; their blocks go out as
               // zeros.
               res->read_error = true;
               if (first_piece && got == 0)
                  res->not_backed_up = true;
               break;
            }
            if (r == 0) {
               if (got < want)
                  res->truncated = true;
               else
                  res->eof_seen = true;
               break;
            }
            got += static_cast<size_t>(r);
            if (last && got == want && static_cast<size_t>(r) < ask) {
               res->eof_seen = true; // a short read of a regular file ends at its end
               break;
            }
            // step over the iovecs that are complete
            size_t n = static_cast<size_t>(r);
            // A read may end anywhere. With 1792-byte pieces and 2000 bytes read, the first piece
            // is done and the second continues at offset 208 with 1584 bytes to go.
            while (vi < niov && n >= iov[vi].iov_len) {
               n -= iov[vi].iov_len;
               vi++;
            }
            if (vi < niov && n) {
               iov[vi].iov_base = static_cast<uint8_t *>(iov[vi].iov_base) + n;
               iov[vi].iov_len -= n;
            }
         }
         if (last && got > want)
            res->grew = true;
      }
      // Zero what was not read: the padding of the last piece, and all of
      // a file that ended early or could not be read.
      for (int i = 0; i < k; i++) {
         uint8_t *payload = blk0 + static_cast<size_t>(i) * TAV_BLOCK + TAV_DATA_OFF;
         size_t start = static_cast<size_t>(i) * TAV_DATA_LEN;
         size_t filled = got > start ? got - start : 0;
         if (filled > TAV_DATA_LEN)
            filled = TAV_DATA_LEN;
         if (filled < TAV_DATA_LEN)
            memset(payload + filled, 0, TAV_DATA_LEN - filled);
      }
      // next_block was already called for the first block, so it is called here for the others.
      // finish_block has to come after the payload is complete, because the checksum covers the
      // whole block.
      for (int i = 0; i < k; i++) {
         if (i > 0)
            next_block();
         e->blkno++;
         finish_block(e, MAGIC_DATA);
      }
      first_piece = false;
      // This may go below zero after the last round, for example 4000 - 3 * 1792 = -1376, so the
      // display is given 0 instead.
      left -= static_cast<int64_t>(k) * TAV_DATA_LEN;
      nblocks -= k;
      ShowLeft(e, left > 0 ? left : 0, false);
   }
   ShowLeft(e, 0, true);
}

// Sink of the second compression pass: fills data blocks one after the
// other, exactly stored_size bytes.
struct StoreSink {
   Entry *e;
   int64_t left;     // stored bytes still to place
   uint8_t *payload; // current block's data area, null before the first
   size_t used;
   int64_t produced;
};

// A full block is finished when the next byte needs room, not when it fills up, so the last block
// stays open and the caller must finish it. Bytes beyond the announced size are counted but
// dropped. The result is true even then, which lets the compressor run to its end.
bool
StorePut(void *ctx, const uint8_t *p, size_t n)
{
   StoreSink *s = static_cast<StoreSink *>(ctx);
   s->produced += static_cast<int64_t>(n);
   while (n > 0 && s->left > 0) {
      if (!s->payload || s->used == TAV_DATA_LEN) {
         if (s->payload) {
            s->e->blkno++;
            finish_block(s->e, MAGIC_DATA);
         }
         s->payload = next_block() + TAV_DATA_OFF;
         memset(s->payload, 0, TAV_DATA_LEN);
         s->used = 0;
      }
      // Limited by the input, the room in this block and the bytes still announced. With 100 bytes
      // offered and 1750 used, 42 go here and 58 into the next block.
      size_t k = std::min({n, TAV_DATA_LEN - s->used, static_cast<size_t>(s->left)});
      memcpy(s->payload + s->used, p, k);
      s->used += k;
      s->left -= static_cast<int64_t>(k);
      p += k;
      n -= k;
   }
   return true;
}

// Compresses the file a second time, now into the archive blocks. The header already holds the
// size found by the first pass, so a file changed in between gives a message, and the output is
// cut or filled with zeros to that size.
void
WriteCompressedWhileStoring(Entry *e, DataResult *res)
{
   StoreSink sink = {e, e->stored_size, nullptr, 0, 0};
   LzwStats st;
   const char *reason = "";
   if (lseek(e->fd, 0, SEEK_SET) != 0)
      report_msg(38, e->name);
   bool ok = lzw_compress_fd(e->fd, e->name, e->zbits, StorePut, &sink, &st, &reason);
   if (!ok || sink.produced != e->stored_size)
      report_msg(192, e->name, ok ? "size changed" : reason);
   // Whatever happened, the entry gets exactly its announced blocks.
   while (sink.left > 0) {
      static const uint8_t zeros[TAV_DATA_LEN] = {};
      StorePut(&sink, zeros, static_cast<size_t>(std::min<int64_t>(sink.left, TAV_DATA_LEN)));
      sink.produced -= std::min<int64_t>(sink.left, TAV_DATA_LEN);
   }
   // StorePut leaves the last block open. There is none when nothing was to be stored.
   if (sink.payload) {
      e->blkno++;
      finish_block(e, MAGIC_DATA);
   }
   if (st.bytesIn != e->st.size)
      res->truncated = true;
   // Keeps AfterData from testing for growth with another read.
   res->eof_seen = true;
}

// Gives at most one message, the first that applies. A plain read error was reported where it
// happened, so it ends the checks silently.
void
AfterData(Entry *e, const DataResult &res)
{
   if (res.truncated) {
      report_msg(19, e->name);
      return;
   }
   if (res.not_backed_up) {
      report_msg(194, e->name);
      return;
   }
   if (res.read_error)
      return;
   char c;
   // Compressed data came from an earlier pass: look past the size.
   if ((e->flags & EF_COMPRESSED) && e->fd >= 0 &&
       lseek(e->fd, e->st.size, SEEK_SET) != e->st.size) {
      report_msg(38, e->name);
      return;
   }
   // The read is needed where the writer could not tell: an empty file, data compressed in memory,
   // or data that filled the header area exactly. One byte past the recorded size means that the
   // file grew.
   if (res.grew || (!res.eof_seen && e->fd >= 0 && read(e->fd, &c, 1) > 0)) {
      report_msg(20, e->name);
      return;
   }
   // Catches a file rewritten in place with its size unchanged.
   struct stat sb;
   if (e->fd >= 0 && fstat(e->fd, &sb) == 0 && sb.st_mtime != e->st.mtime)
      report_msg(128, e->name);
}

// Compression of one file into memory; false when it is to be stored plain.
void
TryCompress(Entry *e)
{
   if (run.compress != 1 || (e->flags & EF_CATALOG))
      return;
   // With -S its threshold decides. With Q_H set no data go into the header, and a fixed size is
   // the limit. Otherwise a file is worth compressing when it does not fit in the free header
   // area, or when it is sparse.
   bool candidate;
   if (run.o_S_given)
      candidate = e->st.size > run.zthreshold;
   else if (run.Q_H)
      candidate = e->st.size > 2560;
   else
      candidate = e->st.size > e->area_free || (e->st.flags & FS_SPARSE) == FS_SPARSE;
   if (!candidate || (run.o_X && sel_nocompress(e->name)))
      return;
   uint8_t *out = nullptr;
   uint32_t len = 0;
   bool overflow = false;
   int bits = run.o_N ? run.o_N : tav_lzw_default_bits();
   uint32_t limit = static_cast<uint32_t>(params.zbufsize);
   if (!tav_lzw_compress(e->fd, e->st.size, bits, limit, &out, &len, &overflow)) {
      free(out);
      report_msg(91, e->name);
      lseek(e->fd, 0, SEEK_SET);
      return;
   }
   if (lseek(e->fd, 0, SEEK_SET) != 0)
      report_msg(38, e->name);
   // Output larger than the file is thrown away. Equal size is still kept as compressed.
   if (static_cast<int64_t>(len) > e->st.size) {
      free(out);
      if (run.verbose >= 4 && !run.o_S_given)
         report_msg(87, e->name);
      return;
   }
   // len must be the full compressed size even when the output did not fit in the buffer, because
   // it becomes the stored size in the header before the second pass begins.
   if (overflow) {
      // Too big for memory: compressed again straight into the data blocks.
      run.z_overflows++;
      e->zwhile_writing = true;
   } else {
      e->zdata.assign(out, out + len);
   }
   free(out);
   e->flags |= EF_COMPRESSED;
   e->zbits = bits;
   e->stored_size = len;
   if (len > run.z_maxsize)
      run.z_maxsize = len;
}

// Open a regular file and decide how its data are stored; false to skip.
bool
OpenAndDecide(Entry *e)
{
   // O_NONBLOCK avoids hanging if the name has meanwhile become a FIFO. O_NOATIME leaves the
   // access time alone, but the kernel refuses it with EPERM to users who do not own the file,
   // hence the second try without it.
   int fd = open(e->name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOATIME);
   if (fd < 0 && errno == EPERM)
      fd = open(e->name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      report_msg(16, e->name);
      return false;
   }
   e->fd = fd;
   int level = static_cast<int>(params.readchecklevel);
   // Level 2 and above tests all files, level 1 just those marked for mandatory locking. Testing
   // before the header is written lets an unreadable file be skipped instead of being archived as
   // zeros. pread leaves the file position at the start.
   if (level >= 2 || (level == 1 && MandatoryLock(e))) {
      uint8_t probe[TAV_DATA_LEN];
      if (pread(fd, probe, sizeof probe, 0) < 0) {
         report_msg(18, e->name);
         if (MandatoryLock(e))
            report_msg(232, e->name);
         close(fd);
         e->fd = -1;
         return false;
      }
   }
   e->stored_size = e->st.size;
   TryCompress(e);
   if (e->flags & EF_COMPRESSED) {
      // The names and the free area were worked out before the compression flag was set, so this
      // is repeated before area_free is compared with the stored size.
      if (!store_long_name(e)) {
         close(fd);
         e->fd = -1;
         return false;
      }
   }
   // Small data share the header block: 900 bytes with 1024 free take one block in place of two.
   // Empty files are left out, as WriteRegular handles them separately.
   if (!run.Q_H && e->stored_size > 0 && e->area_free >= e->stored_size)
      e->flags |= EF_INHEADER;
   return true;
}

void
CloseFile(Entry *e)
{
   if (e->fd >= 0 && close(e->fd) != 0)
      report_msg(17, e->name);
   e->fd = -1;
}

// Chooses one of four ways: header alone for an empty file, data inside the header, compression
// while storing, or ordinary data blocks. The file stays open until AfterData has looked at it;
// archive_file closes it.
void
WriteRegular(Entry *e)
{
   DataResult res;
   if (e->stored_size == 0) {
      WriteHeader(e);
   } else if (e->flags & EF_INHEADER) {
      e->blkno = 0;
      e->entryno = ++g_entryno;
      VerboseLine(e);
      uint8_t *blk = next_block();
      make_file_header(blk, e);
      // The data follow the long names in the area. They must be in place before finish_block,
      // whose checksum covers them too.
      uint8_t *dst = blk + FH_AREA + e->area_used;
      if (!e->zdata.empty()) {
         memcpy(dst, e->zdata.data(), e->zdata.size());
      } else {
         // One byte more when the area has room: tells whether the file grew.
         size_t size = static_cast<size_t>(e->stored_size);
         // With 1024 free and 1000 bytes to store, 1001 are asked for; if the last one arrives it
         // is cleared again. Without room, AfterData makes the test.
         bool room = e->area_free > e->stored_size;
         ssize_t r = read_full(e->fd, dst, size + (room ? 1 : 0));
         if (room && r == static_cast<ssize_t>(size + 1)) {
            dst[size] = 0;
            res.grew = true;
         } else if (room && r == static_cast<ssize_t>(size)) {
            res.eof_seen = true;
         }
         if (r < 0) {
            report_msg(18, e->name);
            if (MandatoryLock(e))
               report_msg(232, e->name);
            res.read_error = res.not_backed_up = true;
            memset(dst, 0, static_cast<size_t>(e->stored_size));
         } else if (r < e->stored_size) {
            res.truncated = true;
         }
      }
      finish_block(e, MAGIC_HEADER);
      run.in_header++;
   } else if (e->zwhile_writing) {
      WriteHeader(e);
      WriteCompressedWhileStoring(e, &res);
   } else {
      WriteHeader(e);
      WriteData(e, &res);
   }
   AfterData(e, res);
}

// Raw contents of a device named in the raw-partition table: a header of
// the special file, then a raw data entry with the device's bytes from the
// entry's start offset, as many as the entry's size (a length).
void
WriteRawDevice(Entry *e, RawDevice *rd)
{
   WriteHeader(e);
   // Set before the device is opened, so that create_archive does not try it again at the end even
   // if the open fails.
   rd->done = true;
   int fd = open(e->name, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      report_msg(16, e->name);
      return;
   }
   e->flags |= EF_RAW;
   e->stored_size = rd->part.size;
   e->raw_off = static_cast<uint32_t>(rd->part.offset);
   e->raw_blk = static_cast<uint32_t>(rd->part.blksize > 0 ? rd->part.blksize : TAV_BLOCK);
   // The second header gives the raw data an entry number of its own and sets the block count back
   // to 0.
   WriteHeader(e);
   int64_t left = e->stored_size;
   bool failed = false;
   // A failed seek to offset 0 is ignored, since a newly opened device is already there.
   if (lseek(fd, rd->part.offset, SEEK_SET) != rd->part.offset && rd->part.offset != 0) {
      report_msg(38, e->name);
      failed = true;
   }
   // The device is read in units of its own block size, which need not match the 1792-byte
   // payload. have and pos keep what is left of a unit for the next data block: with 2048-byte
   // units, the second block takes 256 old bytes and then 1536 new ones.
   std::vector<uint8_t> chunk(e->raw_blk);
   size_t have = 0, pos = 0;
   while (left > 0) {
      uint8_t *blk = next_block();
      uint8_t *payload = blk + TAV_DATA_OFF;
      memset(payload, 0, TAV_DATA_LEN);
      size_t want = left < TAV_DATA_LEN ? static_cast<size_t>(left) : TAV_DATA_LEN;
      size_t done = 0;
      while (done < want && !failed) {
         if (pos == have) {
            ssize_t r = read_full(fd, chunk.data(), chunk.size());
            if (r <= 0) {
               if (r < 0)
                  report_msg(18, e->name);
               // An error or an early end stops the reading but not the outer loop; the remaining
               // blocks are written as zeros so that their number matches the header.
               failed = true;
               break;
            }
            have = static_cast<size_t>(r);
            pos = 0;
         }
         size_t n = std::min(want - done, have - pos);
         memcpy(payload + done, chunk.data() + pos, n);
         done += n;
         pos += n;
      }
      e->blkno++;
      finish_block(e, MAGIC_DATA);
      left -= static_cast<int64_t>(want);
   }
   if (close(fd) != 0)
      report_msg(17, e->name);
}

void CreateCb(Entry *e);
void EstimateCb(Entry *e);

// Tests shared by creation and estimate, so that both leave out the same entries; true means skip.
bool
CommonSkips(Entry *e)
{
   const char *base = strrchr(e->name, '/');
   base = base ? base + 1 : e->name;
   if (!e->name[0] || !strcmp(e->name, ".") || !strcmp(e->name, "..") ||
       (base[0] == '.' && (!base[1] || (base[1] == '.' && !base[2])) && base != e->name && false))
      return true;
   // The catalog is left out of the walk. create_archive writes it at the front of the archive by
   // calling archive_file directly, which does not pass through here.
   if (!run.catalog_file.empty() &&
       name_equal(e->name, run.catalog_file.c_str(), static_cast<int>(params.matchlevel)))
      return true;
   if (IsDir(e) && !run.P_P)
      return true;
   // Asked last, so that the user is not bothered with entries that are skipped anyway.
   if (run.o_w && !tty_confirm(g_estimate ? "e" : "c", e->name))
      return true;
   return false;
}

void
WriteEnd()
{
   uint8_t *blk = next_block();
   memset(blk, 0, TAV_BLOCK);
   finish_block(nullptr, MAGIC_END);
   put_text(blk + OFF_NAME, TAV_NAME_LEN, run.device.c_str());
}

void
CreateCb(Entry *e)
{
   // Entries come through the tree walk's callback, which has no way to
   // stop the walk: a signal that ends the run ends it here.
   if (sig_check() == TAV_END)
      finish();
   // The test comes before a new entry is begun, so the end block follows a complete entry and the
   // archive is closed properly before the run stops.
   if (run.interrupted) {
      WriteEnd();
      ar_close();
      finish();
   }
   if (CommonSkips(e))
      return;
   archive_file(e);
}

// Follows the steps of archive_file without opening the file or writing anything. Steps that
// change the number of blocks there, such as links, names and small data in the header, have to be
// kept in line here.
void
EstimateCb(Entry *e)
{
   if (CommonSkips(e))
      return;
   if (S_ISLNK(e->st.mode))
      e->st.nlink = 1;
   HardLinkName(e);
   if (!FitsFormat(e) || !store_long_name(e))
      return;
   bool reg = S_ISREG(e->st.mode) && !e->link[0];
   e->stored_size = S_ISREG(e->st.mode) ? e->st.size : 0;
   if (reg && !run.Q_H && e->st.size >= 1 && e->st.size <= 1024 && e->area_free >= e->st.size &&
       access(e->name, R_OK) == 0)
      e->flags |= EF_INHEADER;
   run.files_read++;
   if (S_ISREG(e->st.mode))
      run.files_read_reg++;
   else
      run.files_read_other++;
   // The line is shown before the blocks are added, so the volume it uses is the estimate reached
   // before this entry.
   VerboseLine(e);
   int64_t b = EntryBlocks(e);
   if (!reg)
      b = 1;
   est_add_blocks(b);
}

} // namespace

// Splits a path into components and adds the missing ones to the tree: "/usr//lib/" gives an empty
// component for the root, then "usr" and "lib", and marks "lib" as named. A relative "usr/lib"
// starts directly below g_root and shares no nodes with it. An empty path adds nothing and still
// returns true.
bool
tree_add(const char *path)
{
   if (strlen(path) > TAV_PATH_MAX) {
      report_msg(14, path, (int)TAV_PATH_MAX);
      return false;
   }
   NameNode *parent = &g_root;
   NameNode *last = nullptr;
   const char *p = path;
   bool first = true;
   while (*p || first) {
      std::string comp;
      if (first && *p == '/') {
         comp = "";
         p++;
      } else {
         const char *s = strchr(p, '/');
         size_t n = s ? static_cast<size_t>(s - p) : strlen(p);
         comp.assign(p, n);
         p += n;
         while (*p == '/')
            p++;
         // Comes up for an empty path or for a second leading slash: in "//usr" the first slash
         // became the root, and the other yields no component.
         if (comp.empty()) {
            first = false;
            if (!*p)
               break;
            continue;
         }
      }
      first = false;
      // link ends at the place of the match or at the empty end of the list. New nodes are
      // therefore appended, and siblings are visited in the order in which they were given; a
      // repeated name finds its existing node.
      NameNode **link = &parent->child;
      NameNode *found = nullptr;
      while (*link) {
         if ((*link)->comp == comp) {
            found = *link;
            break;
         }
         link = &(*link)->next;
      }
      if (!found) {
         found = new NameNode;
         found->comp = comp;
         *link = found;
         g_nodes++;
      }
      parent = found;
      last = found;
      if (!*p)
         break;
   }
   if (last)
      last->named = true;
   return true;
}

NameNode *
tree_top()
{
   return g_root.child;
}
int
tree_nodes()
{
   return g_nodes;
}

// Uses its own stack in place of recursion. Each item is the head of a sibling list, and an empty
// tree is harmless because the inner loop then ends at once.
void
tree_clear_matched()
{
   std::vector<NameNode *> stack = {g_root.child};
   while (!stack.empty()) {
      NameNode *n = stack.back();
      stack.pop_back();
      for (; n; n = n->next) {
         n->matched = false;
         if (n->child)
            stack.push_back(n->child);
      }
   }
}

void
tree_free()
{
   FreeNode(g_root.child);
   g_root.child = nullptr;
   g_nodes = 0;
}

void
walk_tree(WalkCallback cb)
{
   g_cb = cb;
   g_pathlen = 0;
   g_path[0] = 0;
   VisitNode(g_root.child);
}

// Hands the given names to the callback as they are: directories are not read, and the name tree
// and the checks of VisitPath play no part. One entry is reused, so a callback must not keep the
// pointer.
void
read_names(WalkCallback cb)
{
   g_cb = cb;
   Entry *e = new Entry;
   auto one = [&](const char *name) {
      entry_reset(e);
      snprintf(e->name, sizeof e->name, "%s", name);
      if (run.o_X && !sel_incl_excl(name)) {
         ReportSkip(e, "excluded by -X option");
         return;
      }
      if (!access_links(name, R_OK, false)) {
         ReportSkip(e, "no read permission");
         return;
      }
      if (!tav_stat_link(e))
         return;
      cb(e);
   };
   if (run.names_from_stdin) {
      // Room for 1023 characters, the newline and the NUL.
      char line[TAV_PATH_MAX + 2];
      while (fgets(line, sizeof line, stdin)) {
         size_t n = strlen(line);
         if (n && line[n - 1] == '\n')
            line[--n] = 0;
         else if (n > TAV_PATH_MAX) {
            report_msg(135, line, (int)TAV_PATH_MAX);
            int c;
            // Drops the rest of the overlong line, which would otherwise be taken for another name
            // by the next fgets. A last line without a newline is accepted if it is short enough.
            while ((c = getchar()) != EOF && c != '\n') {
            }
            continue;
         }
         if (n)
            one(line);
      }
   } else {
      for (const std::string &n : run.names)
         one(n.c_str());
   }
   delete e;
}

// Archives one entry, from link detection to restoring its times. An early return leaves it out of
// the counts of written files.
void
archive_file(Entry *e)
{
   if (S_ISLNK(e->st.mode))
      e->st.nlink = 1;
   else
      e->link[0] = 0;
   // Has to come before store_long_name, which prepares the link name that is found here.
   HardLinkName(e);
   if (!FitsFormat(e))
      return;
   if (run.compress == 1)
      e->flags |= EF_ZRUN;
   if (!store_long_name(e))
      return;
   // A later name of a hard link is not regular in this sense: it takes the other branch and gets
   // a header without data.
   bool regular = S_ISREG(e->st.mode) && !e->link[0];
   if (regular) {
      if (!OpenAndDecide(e))
         return;
      // A regular file in the raw-device table gives a message but is archived like any other
      // file.
      RawDevice *rd = rawdev_find(e->name, 0, 0);
      if (rd)
         report_msg(230, e->name);
      WriteRegular(e);
      CloseFile(e);
   } else {
      e->stored_size = 0;
      RawDevice *rd = nullptr;
      if ((S_ISCHR(e->st.mode) || S_ISBLK(e->st.mode)) && !e->link[0])
         rd = rawdev_find(e->name, 0, 0);
      if (rd && !rd->done)
         WriteRawDevice(e, rd);
      else
         WriteHeader(e);
   }
   run.files_written++;
   if (S_ISREG(e->st.mode))
      run.files_written_reg++;
   else
      run.files_written_other++;
   // Comes last because reading the file may have changed its access time.
   reset_times(e);
}

void
reset_times(Entry *e)
{
   if (!run.o_resettimes)
      return;
   if (!e || !e->name[0]) {
      report_msg(34, "reset_times");
      return;
   }
   // utimensat without flags follows symbolic links, so it would change the times of the target.
   if (S_ISLNK(e->st.mode))
      return;
   struct timespec ts[2];
   ts[0].tv_sec = static_cast<time_t>(e->st.atime);
   ts[0].tv_nsec = 0;
   ts[1].tv_sec = static_cast<time_t>(e->st.mtime);
   ts[1].tv_nsec = 0;
   if (utimensat(AT_FDCWD, e->name, ts, 0) != 0)
      report_msg(43, e->name);
}

TavStatus
create_archive()
{
   run.mode = 'c';
   g_estimate = false;
   g_entryno = 0;
   g_ropt.confirm = false;
   g_ropt.readMode = false;
   g_sel.modeLetter = "c";
   if (ready_pass("archive creation") == TAV_END || ar_open(true) == TAV_END)
      return TAV_END;
   // Passes the device and inode of the archive to the selection before the walk starts. This
   // needs a local regular file; pipes and remote archives have no such identity here.
   if (vol.fd >= 0 && !vol.pipe && !rmt_is_remote_fd(vol.fd)) {
      struct stat sb;
      if (fstat(vol.fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
         g_sel.archiveIsFile = true;
         g_sel.archiveDev = sb.st_dev;
         g_sel.archiveIno = sb.st_ino;
      }
   }
   // archive header
   Entry *arch = new Entry;
   snprintf(arch->name, sizeof arch->name, "%s", run.device.c_str());
   store_long_name(arch);
   uint8_t *blk = lba_seek(0);
   ArchiveHeaderInfo info = {arch->sname, run.cmdline.c_str(), run.ruid, run.rgid, run.Q_T};
   make_archive_header(blk, &info);
   // Comes after the builder, which would overwrite it, and before finish_block, whose checksum
   // must include it.
   put_text(blk + AH_DEVNAME, 128, run.Q_T ? "Tav Test Device-Name" : run.device.c_str());
   finish_block(nullptr, MAGIC_ARCHIVE);
   delete arch;

   if (run.o_catalog && !run.catalog_file.empty()) {
      Entry *c = new Entry;
      snprintf(c->name, sizeof c->name, "%s", run.catalog_file.c_str());
      if (tav_stat_link(c)) {
         // The flag keeps TryCompress from compressing the catalog.
         c->flags |= EF_CATALOG;
         archive_file(c);
      }
      delete c;
   }
   if (run.P_F)
      read_names(CreateCb);
   else
      walk_tree(CreateCb);

   // Raw devices that the walk did not come across are archived now. WriteRawDevice marks the ones
   // it has handled as done, so none is written twice.
   for (RawDevice &rd : rawdev_list()) {
      if (rd.done)
         continue;
      Entry *r = new Entry;
      snprintf(r->name, sizeof r->name, "%s", rd.part.name.c_str());
      if (plain_access(r->name, R_OK, true) && tav_stat_link(r))
         CreateCb(r);
      delete r;
   }
   WriteEnd();
   ReportLinks();
   ar_close();
   return TAV_GO;
}

void
estimate_archive()
{
   run.mode = 'e';
   g_estimate = true;
   g_ropt.confirm = false;
   g_ropt.readMode = false;
   g_sel.modeLetter = "e";
   run.files_read = 0;
   vol.est_total = 0;
   // One block for the archive header; the end block is added after the walk.
   est_add_blocks(1);
   if (run.o_Z || run.o_S_given)
      report_msg(89);
   int saved = run.compress;
   // Any value other than 1 keeps compression out of the estimate, which therefore counts plain
   // sizes. The setting is restored afterwards.
   run.compress = -1;
   if (run.P_F)
      read_names(EstimateCb);
   else
      walk_tree(EstimateCb);
   est_add_blocks(1);
   run.compress = saved;
   if (run.verbose != 1) {
      lst_append("%s: %d volume(s), %ld files,", run.progname.c_str(), est_volumes(),
                 run.files_read);
      lst_append(" %ld archive blocks,", static_cast<long>(vol.est_total));
      // A block is 2048 bytes, so 1500 blocks are shown as 3000 Kbytes.
      lst_append(" %ld Kbytes", static_cast<long>(vol.est_total * 2));
      lst_emit();
   }
   ReportLinks();
}
