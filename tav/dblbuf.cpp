// Double buffering through a copy process.  Every shared segment is marked
// for removal as soon as it is attached (the copy process inherits the
// attachments), so none outlives the two processes; the queue, which has no
// such mode, is removed by whichever side sees the other one end.
#include "dblbuf.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "msg.h"

namespace {

// Moves archive data through a ring of shared segments, so the archiver and a forked copy process
// can work on different buffers at once. Data stays in the segments; queue messages carry only a
// buffer's index, and its byte count is stored in the shared len array before the message goes
// out. When writing, the archiver takes free buffers and sends filled ones; when reading, the copy
// process does. Whoever receives an index owns that buffer until it sends the index on.
// dblbuf_start sets this up, dblbuf_write or dblbuf_read follow, and dblbuf_stop flushes, waits
// and detaches.
enum { MT_FILLED = 1, MT_FREE = 2, MT_ACK = 3 };
enum { MC_FILLED = 1, MC_FREE = 2, MC_ROUTINE = 4, MC_END = 5 };

// The leading long is the System V message type, which lets a receiver pick one kind of message.
// It is not counted in the size passed to msgsnd and msgrcv, so kBody covers the six integers
// only.
struct DblBufMsg {
   long type;
   int32_t code, index, routine, arg, reserved, err;
};
constexpr size_t kBody = sizeof(int32_t) * 6;
static_assert(kBody == 24, "message body is 24 bytes");

// After the fork each process has its own copy of this structure; only the memory behind vars and
// segs is shared. A change to cur in the archiver or to devfd in the copy process is therefore
// invisible to the other side.
struct State {
   bool active = false;
   int queue = -1;
   pid_t copy = -1;
   DblBufShared *vars = nullptr;
   std::vector<uint8_t *> segs;
   // Set by dblbuf_start to a whole multiple of the device's buffer size, so a full segment splits
   // into full device blocks.
   size_t segsize = 0;
   bool writing = true;
   int cur = -1;    // segment being filled (writing) or emptied (reading) by the archiver
   size_t fill = 0; // bytes filled, or taken out when reading
   int ended = 0;   // reading: 1 end seen, 2 reported as 0

   int64_t written = 0;
   int devfd = -1;     // copy process: the device it writes
   int64_t volpos = 0; // copy process: bytes written on the current volume
   bool exit_hook = false;
   struct sigaction old_chld = {};
};
State g;

// Probed once per run.
size_t g_probed_size = 0;
// -1 means not probed yet; any other value, 0 included, is a result that later starts reuse.
int g_probed_count = -1;

// These copies of the child's pid, its end and the queue id exist for the signal handlers, which
// can interrupt the archiver anywhere and so avoid the larger state structure.
volatile sig_atomic_t g_copy_gone = 0;
volatile sig_atomic_t g_copy_wstatus = 0;
volatile pid_t g_copy_pid = -1;
volatile int g_queue_id = -1;

// Clears the id before removing the queue, so a second call, for instance from the exit hook after
// the handler, does nothing. It runs in signal handlers too, hence the single system call.
void
RemoveQueue()
{
   int q = g_queue_id;
   g_queue_id = -1;
   if (q >= 0)
      msgctl(q, IPC_RMID, nullptr);
}

// Archiver: the copy process ended.  Taking the queue away wakes every wait
// on it, so no wait can miss the end.
void
OnChild(int)
{
   // The handler can run between a failed call and the test of its errno, so the value is saved
   // and put back.
   int saved = errno;
   int st;
   pid_t pid = g_copy_pid;
   // Waits for this one pid only, leaving the exit status of other children to whoever started
   // them.
   if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
      g_copy_wstatus = st;
      g_copy_gone = 1;
      RemoveQueue();
   }
   errno = saved;
}

// Copy process: the archiver went away or asked it to stop.
DblBufShared *volatile g_child_vars = nullptr;
void
OnChildStop(int)
{
   // The first status recorded wins, so a reason already stored is not replaced by the stop.
   if (g_child_vars && g_child_vars->status == 0)
      g_child_vars->status = 6;
   RemoveQueue();
   _exit(6);
}

// Covers a run that exits without dblbuf_stop: the queue would outlive the process, and the copy
// process would go on waiting.
void
ExitHook()
{
   if (!g.active)
      return;
   RemoveQueue();
   if (g.copy > 0 && !g_copy_gone)
      kill(g.copy, SIGTERM);
}

// Finds by trial what the system grants. With a limit of 50000 bytes, doubling succeeds at 32768
// and fails at 65536, then halving tries 49152 and so on until the gap is at most 4. If no
// doubling step fails, bad stays 0 and the halving is skipped.
void
ProbeLimits(size_t want)
{
   if (g_probed_count >= 0)
      return;
   // Largest segment, up to what is wanted: doubling, then halving the gap.
   size_t ok = 0, bad = 0;
   // The test for s ends the loop if the shift overflows to zero.
   for (size_t s = 1; s && s <= want * 2; s <<= 1) {
      int id = shmget(IPC_PRIVATE, s, IPC_CREAT | 0600);
      if (id < 0) {
         bad = s;
         break;
      }
      shmctl(id, IPC_RMID, nullptr);
      ok = s;
   }
   while (bad && bad - ok > 4) {
      size_t mid = ok + (bad - ok) / 2;
      int id = shmget(IPC_PRIVATE, mid, IPC_CREAT | 0600);
      if (id < 0) {
         bad = mid;
      } else {
         shmctl(id, IPC_RMID, nullptr);
         ok = mid;
      }
   }
   g_probed_size = ok;
   // Segments attachable at once.
   std::vector<void *> att;
   // The segments stay attached until the count is finished, because the limit sought is on
   // simultaneous attachments. The search stops at 256.
   while (att.size() < 256) {
      int id = shmget(IPC_PRIVATE, 2048, IPC_CREAT | 0600);
      if (id < 0)
         break;
      void *p = shmat(id, nullptr, 0);
      // Marked for removal even when the attach failed, so the id is not left behind.
      shmctl(id, IPC_RMID, nullptr);
      if (p == reinterpret_cast<void *>(-1))
         break;
      att.push_back(p);
   }
   g_probed_count = static_cast<int>(att.size());
   for (void *p : att)
      shmdt(p);
}

// A private segment, attached and marked for removal at once.
void *
NewSegment(size_t size, bool *got)
{
   *got = false;
   int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
   if (id < 0)
      return nullptr;
   *got = true;
   // With got already true, a null result tells the caller that creation worked but attaching
   // failed, which selects message 96 instead of 95.
   void *p = shmat(id, nullptr, 0);
   shmctl(id, IPC_RMID, nullptr);
   return p == reinterpret_cast<void *>(-1) ? nullptr : p;
}

// Undoes a partly completed start. The shared variables go as well, so the status functions fall
// back to their defaults afterwards.
void
Release()
{
   for (uint8_t *p : g.segs)
      shmdt(p);
   g.segs.clear();
   if (g.vars)
      shmdt(g.vars);
   g.vars = nullptr;
   RemoveQueue();
   g.queue = -1;
}

// Blocks while the queue is full and repeats after a signal. False means a real failure, such as
// the queue having been removed by the other side.
bool
Send(int q, long type, int code, int index)
{
   DblBufMsg m = {type, code, index, 0, 0, 0, 0};
   for (;;) {
      if (msgsnd(q, &m, kBody, 0) == 0)
         return true;
      if (errno != EINTR)
         return false;
   }
}

// Blocking receive; interruptions are repeated unless the other side is gone.
bool
Receive(int q, long type, DblBufMsg *m, bool archiver)
{
   for (;;) {
      if (msgrcv(q, m, kBody, type, 0) >= 0)
         return true;
      // Only the archiver looks at g_copy_gone, which its own SIGCHLD handler sets. The copy
      // process learns of the end through a removed queue or a signal.
      if (errno != EINTR || (archiver && g_copy_gone))
         return false;
   }
}

// ---- copy process

[[noreturn]] void
CopyExit(int status)
{
   if (g.vars->status == 0)
      g.vars->status = status;
   // Uses _exit so that the exit hooks and stdio buffers inherited from the archiver are not run
   // or flushed a second time. The outcome travels in the shared status, not in the exit code.
   _exit(0);
}

// Writes one segment in device-sized pieces. With len 50000 and bufsize 20480 the pieces are
// 20480, 20480 and 9040. A non-empty priv means that writes go through private memory instead of
// the shared segment.
bool
CopyOut(const DblBufDevice &dev, uint8_t *data, size_t len, std::vector<uint8_t> *priv,
        bool *warned)
{
   uint8_t *src = data;
   if (!priv->empty()) {
      memcpy(priv->data(), data, len);
      src = priv->data();
   }
   size_t done = 0;
   int stamped = -1; // the volume the piece was stamped for
   while (done < len) {
      size_t n = len - done < dev.bufsize ? len - done : dev.bufsize;
      // A piece is stamped with the volume number just before it is written. If a failure moves to
      // another volume, the numbers differ and the same piece is stamped again before the retry.
      if (stamped != g.vars->volume) {
         dev.stamp(src + done, n, g.vars->volume);
         stamped = g.vars->volume;
      }
      ssize_t r = dev.write(g.devfd, src + done, n);
      if (r == static_cast<ssize_t>(n)) {
         done += n;
         g.volpos += static_cast<int64_t>(n);
         stamped = -1;
         continue;
      }
      if (r < 0 && errno == EINTR)
         continue;
      // EFAULT is taken to mean that the device cannot use the shared address. Only the unwritten
      // tail is copied, at the same offset, so done stays valid; priv then stays non-empty and
      // later segments use it from the start.
      if (r < 0 && errno == EFAULT && priv->empty()) {
         if (!*warned)
            report_msg(106);
         *warned = true;
         priv->resize(g.segsize);
         memcpy(priv->data() + done, data + done, len - done);
         src = priv->data();
         continue;
      }
      // A short write leaves no useful errno, so it is treated as EIO.
      int err = r < 0 ? errno : EIO;
      int volume = g.vars->volume;
      // The callback may replace the descriptor and the volume. On true the loop retries the same
      // piece, since done has not moved; a changed volume also restarts the byte position at 0.
      if (dev.write_failed && dev.write_failed(&g.devfd, &volume, r, err, g.volpos)) {
         if (volume != g.vars->volume) {
            g.vars->volume = volume;
            g.volpos = 0;
         }
         continue;
      }
      g.vars->err = err;
      return false;
   }
   return true;
}

// Reads ahead into free buffers until the device ends or fails.
[[noreturn]] void
Producer(const DblBufDevice &dev, std::vector<uint8_t> *priv, bool *warned)
{
   bool more = true;
   while (more) {
      DblBufMsg m;
      if (!Receive(g.queue, MT_FREE, &m, false))
         CopyExit(5);
      // A routine request is acknowledged with its own index and uses up no buffer.
      if (m.code == MC_ROUTINE) {
         Send(g.queue, MT_ACK, MC_ROUTINE, m.index);
         continue;
      }
      if (m.code != MC_FREE || m.index < 0 || m.index >= static_cast<int>(g.segs.size()))
         CopyExit(5);
      uint8_t *dst = priv->empty() ? g.segs[static_cast<size_t>(m.index)] : priv->data();
      size_t len = 0;
      // Fills the segment with reads of one device block each. As the segment size is a multiple
      // of the block size, a full block fits whenever len is below it.
      while (len < g.segsize) {
         ssize_t r = dev.read(dev.fd, dst + len, dev.bufsize);
         if (r < 0 && errno == EINTR)
            continue;
         if (r < 0 && errno == EFAULT && priv->empty()) {
            if (!*warned)
               report_msg(106);
            *warned = true;
            priv->resize(g.segsize);
            // Blocks already read into the shared segment are carried over, because the whole
            // buffer is copied back from private memory later.
            memcpy(priv->data(), dst, len);
            dst = priv->data();
            continue;
         }
         if (r > 0)
            len += static_cast<size_t>(r);
         // A short read, zero or an error ends the input. Bytes from a short read are already
         // counted in len and still go to the archiver below.
         if (r != static_cast<ssize_t>(dev.bufsize)) {
            g.vars->err = r < 0 ? errno : 0;
            more = false;
            break;
         }
      }
      if (len) {
         if (!priv->empty())
            memcpy(g.segs[static_cast<size_t>(m.index)], priv->data(), len);
         // The length must be in place before the message, since the archiver reads it as soon as
         // the index arrives.
         g.vars->len[m.index] = static_cast<int32_t>(len);
         if (!Send(g.queue, MT_FILLED, MC_FILLED, m.index))
            CopyExit(5);
      } else if (!more) {
         // The free buffer goes back unused.
         Send(g.queue, MT_FREE, MC_FREE, m.index);
      }
   }
   g.vars->status = 3;
   // The end marker follows the last filled buffer under the same message type, so the archiver
   // sees it after all data. It carries no buffer, hence index -1.
   Send(g.queue, MT_FILLED, MC_END, -1);
   // Until the archiver is done with the data and takes the queue away.
   DblBufMsg m;
   while (Receive(g.queue, MT_ACK, &m, false)) {
   }
   _exit(0);
}

[[noreturn]] void
CopyProcess(const DblBufDevice &dev)
{
   g_child_vars = g.vars;
   struct sigaction sa = {};
   sigemptyset(&sa.sa_mask);
   sa.sa_handler = OnChildStop;
   sigaction(SIGTERM, &sa, nullptr);
   sigaction(SIGQUIT, &sa, nullptr);
   sa.sa_handler = SIG_IGN;
   sigaction(SIGINT, &sa, nullptr); // the archiver stops the run at a safe point
   sa.sa_handler = SIG_DFL;
   // The child inherited the archiver's SIGCHLD handler, which would remove the queue on behalf of
   // the wrong process.
   sigaction(SIGCHLD, &sa, nullptr);
   prctl(PR_SET_PDEATHSIG, SIGTERM);
   // The death signal covers only a parent that dies after the prctl call. A parent process id of
   // 1 shows that the archiver was already gone by then.
   if (getppid() == 1)
      OnChildStop(SIGTERM);
   report_msg(164);
   std::vector<uint8_t> priv;
   if (dev.private_copy) {
      priv.resize(g.segsize);
      if (priv.empty())
         CopyExit(7);
   }
   bool warned = false;
   if (!g.writing)
      Producer(dev, &priv, &warned);
   // Half of the segments but at least one: 4 segments give 2, and a single one gives 1 instead of
   // 0, which would gather nothing.
   size_t want = g.segs.size() / 2 ? g.segs.size() / 2 : 1;
   std::deque<int> ready;
   for (;;) {
      if (ready.empty()) {
         // Gather about half of the buffers before writing, so that a
         // tape is written in long runs; the end marker stops early.
         while (ready.size() < want) {
            DblBufMsg m;
            if (!Receive(g.queue, MT_FILLED, &m, false))
               CopyExit(5);
            if (m.code == MC_ROUTINE) {
               Send(g.queue, MT_ACK, MC_ROUTINE, m.index);
               continue;
            }
            if (m.code != MC_FILLED || m.index < 0 || m.index >= static_cast<int>(g.segs.size()))
               CopyExit(5);
            ready.push_back(m.index);
            // A zero length is the end marker from dblbuf_stop. Waiting for more buffers after it
            // would block, as none follow.
            if (g.vars->len[m.index] == 0)
               break;
         }
      }
      // Buffers are written in the order they were queued, which keeps the archive's byte order.
      int i = ready.front();
      ready.pop_front();
      int32_t len = g.vars->len[i];
      if (len <= 0)
         break;
      if (static_cast<size_t>(len) > g.segsize) {
         report_msg(34, "copyoutbuf");
         CopyExit(2);
      }
      if (!CopyOut(dev, g.segs[i], static_cast<size_t>(len), &priv, &warned))
         CopyExit(2);
      // The buffer goes back only after all its bytes are written; until then the archiver must
      // not refill it.
      if (!Send(g.queue, MT_FREE, MC_FREE, i))
         CopyExit(5);
   }
   dev.close_dev(g.devfd);
   // Status 4 is what dblbuf_stop tests for success, so it is set only after the end marker was
   // reached and the device closed.
   CopyExit(4);
}

} // namespace

// Returns 0 when the copy process is running and 1 after reporting a message. A pass still active
// is stopped first.
int
dblbuf_start(const DblBufDevice &dev, int volume, bool writing)
{
   if (g.active)
      dblbuf_stop();
   g.writing = writing;
   g.ended = 0;
   // With nothing set, unit is 20480, shmseg 5, shmmax 65536 and shmall 327680. The segment is
   // rounded down to 3 units, 61440 bytes, and 327680 / 61440 allows 5 segments. If probing grants
   // that many, one holds the shared variables and 4 carry data.
   size_t unit = dev.bufsize ? dev.bufsize : 20480;
   int64_t shmseg = dev.shmseg > 0 ? dev.shmseg : 5;
   int64_t shmmax = dev.shmmax > 0 ? dev.shmmax : 65536;
   int64_t shmall = dev.shmall > 0                       ? dev.shmall
                    : (dev.shmseg > 0 || dev.shmmax > 0) ? shmseg * shmmax
                                                         : 327680;
   // A segment must hold at least one device block, so a smaller configured maximum is raised.
   if (shmmax < static_cast<int64_t>(unit))
      shmmax = static_cast<int64_t>(unit);
   ProbeLimits(static_cast<size_t>(shmmax));
   size_t segsize =
      g_probed_size < static_cast<size_t>(shmmax) ? g_probed_size : static_cast<size_t>(shmmax);
   segsize = segsize / unit * unit;
   int count = g_probed_count < shmseg ? g_probed_count : static_cast<int>(shmseg);
   if (segsize == 0) {
      report_msg(95, static_cast<int>(unit / 1024));
      return 1;
   }
   if (static_cast<int64_t>(count) > shmall / static_cast<int64_t>(segsize))
      count = static_cast<int>(shmall / static_cast<int64_t>(segsize));
   int data = count - 1;
   if (count <= 1) {
      report_msg(99, count);
      return 1;
   }
   if (data > DBLBUF_MAX_SEGMENTS) {
      report_msg(34, "dbli_setupbuf, overflow of shared variables segment");
      return 1;
   }
   bool got;
   // dblbuf_stop leaves the previous variables attached for the status functions; they are dropped
   // here.
   if (g.vars)
      shmdt(g.vars);
   g.vars = static_cast<DblBufShared *>(NewSegment(sizeof(DblBufShared), &got));
   if (!g.vars) {
      report_msg(got ? 96 : 95, 1);
      return 1;
   }
   memset(g.vars, 0, sizeof *g.vars);
   g.vars->volume = volume;
   g.segsize = segsize;
   for (int i = 0; i < data; i++) {
      void *p = NewSegment(segsize, &got);
      if (!p) {
         // One data segment is the minimum. If a later one cannot be had, the run goes on with
         // fewer buffers.
         if (i == 0) {
            report_msg(got ? 96 : 95, static_cast<int>(segsize / 1024));
            Release();
            return 1;
         }
         break;
      }
      g.segs.push_back(static_cast<uint8_t *>(p));
   }
   g.queue = msgget(IPC_PRIVATE, IPC_CREAT | 0660);
   if (g.queue < 0) {
      report_msg(97);
      Release();
      return 1;
   }
   g_queue_id = g.queue;
   if (!g.exit_hook) {
      atexit(ExitHook);
      g.exit_hook = true;
   }
   // All buffers start out free. Queueing their indices before the fork means that whichever side
   // fills buffers finds them waiting.
   for (size_t i = 0; i < g.segs.size(); i++)
      if (!Send(g.queue, MT_FREE, MC_FREE, static_cast<int>(i))) {
         report_msg(126);
         Release();
         return 1;
      }
   g_copy_gone = 0;
   struct sigaction sa = {};
   sigemptyset(&sa.sa_mask);
   sa.sa_handler = OnChild;
   sigaction(SIGCHLD, &sa, &g.old_chld);
   // Output still in stdio buffers would otherwise be duplicated in the child and could appear
   // twice.
   fflush(nullptr);
   pid_t pid = fork();
   if (pid < 0) {
      report_msg(24);
      sigaction(SIGCHLD, &g.old_chld, nullptr);
      Release();
      return 1;
   }
   if (pid == 0) {
      g.devfd = dev.fd;
      g.volpos = 0;
      CopyProcess(dev);
   }
   g.copy = pid;
   g_copy_pid = pid;
   g.active = true;
   g.cur = -1;
   g.fill = 0;
   g.written = 0;
   return 0;
}

bool
dblbuf_active()
{
   return g.active;
}
// Reads the shared variables, which survive dblbuf_stop, so the last volume stays available until
// the next start. Gives -1 when there are none.
int
dblbuf_volume()
{
   return g.vars ? g.vars->volume : -1;
}
int
dblbuf_status()
{
   return g.vars ? g.vars->status : -1;
}
int
dblbuf_errno()
{
   return g.vars ? g.vars->err : 0;
}
// Raw waitpid status of the copy process, or 0 while it has not been collected.
int
dblbuf_wait_status()
{
   return g_copy_gone ? static_cast<int>(g_copy_wstatus) : 0;
}
int64_t
dblbuf_bytes_written()
{
   return g.written;
}
int
dblbuf_segments()
{
   return static_cast<int>(g.segs.size());
}
size_t
dblbuf_segment_size()
{
   return g.segsize;
}

// Copies into the current buffer and sends it once full; a partly filled one waits for the next
// call or dblbuf_stop. With 61440-byte segments, two writes of 40960 send one buffer and leave
// 20480 bytes in the next.
ssize_t
dblbuf_write(const void *buf, size_t n)
{
   if (!g.active)
      return -1;
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   size_t done = 0;
   while (done < n) {
      if (g.cur < 0) {
         DblBufMsg m;
         if (!Receive(g.queue, MT_FREE, &m, true) || m.code != MC_FREE || m.index < 0 ||
             m.index >= static_cast<int>(g.segs.size())) {
            // When the copy process has ended, the failure is a consequence of that, so no queue
            // error is reported.
            if (!g_copy_gone)
               report_msg(127);
            return -1;
         }
         g.cur = m.index;
         g.fill = 0;
      }
      size_t k = n - done < g.segsize - g.fill ? n - done : g.segsize - g.fill;
      memcpy(g.segs[static_cast<size_t>(g.cur)] + g.fill, p + done, k);
      g.fill += k;
      done += k;
      if (g.fill == g.segsize) {
         g.vars->len[g.cur] = static_cast<int32_t>(g.fill);
         if (!Send(g.queue, MT_FILLED, MC_FILLED, g.cur)) {
            if (!g_copy_gone)
               report_msg(126);
            return -1;
         }
         // Counts bytes handed to the copy process, which may not be on the device yet.
         g.written += static_cast<int64_t>(g.fill);
         g.cur = -1;
      }
   }
   return static_cast<ssize_t>(n);
}

// Gathers up to n bytes across buffers and keeps the position in a partly used one. After the end
// marker the remaining bytes are returned first, then 0 once, then -1 with EIO.
ssize_t
dblbuf_read(void *buf, size_t n)
{
   if (!g.active) {
      errno = EIO;
      return -1;
   }
   uint8_t *p = static_cast<uint8_t *>(buf);
   size_t done = 0;
   while (done < n) {
      if (g.cur < 0) {
         if (g.ended) {
            if (done)
               break;
            if (g.ended == 1) {
               g.ended = 2;
               return 0;
            }
            errno = EIO;
            return -1;
         }
         DblBufMsg m;
         if (!Receive(g.queue, MT_FILLED, &m, true)) {
            if (!g_copy_gone)
               report_msg(127);
            errno = EIO;
            return -1;
         }
         if (m.code == MC_END) {
            g.ended = 1;
            // Passes on the device error that ended the reading, or 0 for a plain end, so a caller
            // who gets 0 bytes can tell them apart.
            errno = g.vars->err;
            if (done)
               return static_cast<ssize_t>(done);
            continue;
         }
         if (m.code != MC_FILLED || m.index < 0 || m.index >= static_cast<int>(g.segs.size())) {
            report_msg(127);
            errno = EIO;
            return -1;
         }
         g.cur = m.index;
         g.fill = 0;
      }
      size_t len = static_cast<size_t>(g.vars->len[g.cur]);
      size_t k = n - done < len - g.fill ? n - done : len - g.fill;
      memcpy(p + done, g.segs[static_cast<size_t>(g.cur)] + g.fill, k);
      g.fill += k;
      done += k;
      if (g.fill >= len) {
         int i = g.cur;
         // Ownership is given up before the index is sent, since the copy process may overwrite
         // the segment at once.
         g.cur = -1;
         if (!Send(g.queue, MT_FREE, MC_FREE, i) && !g_copy_gone)
            report_msg(126);
      }
   }
   g.written += static_cast<int64_t>(done);
   return static_cast<ssize_t>(done);
}

bool
dblbuf_stop()
{
   if (!g.active)
      return true;
   if (!g.writing) {
      // The copy process waits for the queue to go; what it read ahead
      // and the archiver did not need is dropped.
      RemoveQueue();
      // Removing the queue makes the copy process's waits fail. It gets up to 1000 sleeps of 10 ms
      // to end by itself before it is killed.
      for (int i = 0; i < 1000 && !g_copy_gone; i++)
         usleep(10000);
      if (!g_copy_gone) {
         kill(g.copy, SIGKILL);
         int st;
         waitpid(g.copy, &st, 0);
         g_copy_gone = 1;
      }
      sigaction(SIGCHLD, &g.old_chld, nullptr);
      g.active = false;
      g_copy_pid = -1;
      for (uint8_t *p : g.segs)
         shmdt(p);
      g.segs.clear();
      g.queue = -1;
      return true;
   }
   bool ok = !g_copy_gone;
   // The partly filled buffer, then the end of data.
   if (ok && g.cur >= 0 && g.fill > 0) {
      g.vars->len[g.cur] = static_cast<int32_t>(g.fill);
      ok = Send(g.queue, MT_FILLED, MC_FILLED, g.cur);
      g.written += static_cast<int64_t>(g.fill);
      g.cur = -1;
   }
   if (ok && g.cur < 0) {
      DblBufMsg m;
      // The end marker needs a buffer of its own, because the length is stored per buffer. This
      // waits until the copy process has returned one.
      ok = Receive(g.queue, MT_FREE, &m, true) && m.code == MC_FREE;
      if (ok)
         g.cur = m.index;
   }
   if (ok) {
      // Length 0 makes the copy process leave its loop, close the device and set status 4.
      g.vars->len[g.cur] = 0;
      ok = Send(g.queue, MT_FILLED, MC_FILLED, g.cur);
   }
   // Up to 10 s for the copy process to write the rest and end.
   for (int i = 0; i < 1000 && !g_copy_gone; i++) {
      if (g.vars->status != 0 && i > 0) {
         int st;
         // Collects the child here as well, in case the signal handler has not done so. A status
         // other than 0 shows that it is ending.
         if (waitpid(g.copy, &st, WNOHANG) == g.copy) {
            g_copy_gone = 1;
            g_copy_wstatus = st;
            break;
         }
      }
      usleep(10000);
   }
   if (!g_copy_gone) {
      kill(g.copy, SIGKILL);
      int st;
      waitpid(g.copy, &st, 0);
      g_copy_gone = 1;
   }
   sigaction(SIGCHLD, &g.old_chld, nullptr);
   // The verdict comes from the copy process alone: anything but status 4 means that the data was
   // not completely written and closed.
   ok = g.vars->status == 4;
   g.active = false;
   g_copy_pid = -1;
   // Keep the status words readable until the next set-up.
   for (uint8_t *p : g.segs)
      shmdt(p);
   g.segs.clear();
   RemoveQueue();
   g.queue = -1;
   return ok;
}
