// Remote tape access through a remote shell and the rmt request protocol,
// and the table of device operations the volume layer calls.
#include "rmt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg.h"
#include "namecache.h"

namespace {

// Device calls go through the table device_ops points at, which bind_device_ops sets either to
// plain system calls or to wrappers that send descriptors of 128 and up to a remote connection.
// Such a connection is a slot in g_conn, with two pipes to a forked remote shell that starts the
// tape server. rmt_open_name must fill a slot before the other calls can use it; they write a
// request and take the answer through rmt_reply. A broken exchange ends in CloseConn, which frees
// the slot, so later calls on it fail with EBADF.
struct RmtConn {
   int from = -1; // read end of the pipe from the shell
   int to = -1;   // write end of the pipe to the shell
   pid_t pid = 0;
};

// A slot is free when both descriptors are negative; its index plus 128 is the descriptor callers
// hold.
RmtConn g_conn[RMT_SLOTS];
std::string g_shell; // chosen remote shell, kept for the run
std::string g_first_shell = "no-rsh";
std::string g_server = "/etc/rmt";
bool g_log_open = true;

const char *const kShells[] = {"/usr/ucb/rsh",  "/usr/bsd/rsh", "/usr/bin/remsh", "/usr/bin/rcmd",
                               "/usr/bin/rshl", "/usr/bin/nsh", "/bin/remsh",     "/bin/rsh"};

bool
Exists(const char *path)
{
   struct stat sb;
   return lstat(path, &sb) == 0;
}

// The choice is cached in g_shell and the pointer leads into that string, so it holds only until
// g_shell changes. Null when no candidate exists.
const char *
ChooseShell()
{
   if (!g_shell.empty())
      return g_shell.c_str();
   if (Exists(g_first_shell.c_str())) {
      g_shell = g_first_shell;
      return g_shell.c_str();
   }
   for (const char *s : kShells)
      if (Exists(s)) {
         g_shell = s;
         return g_shell.c_str();
      }
   return nullptr;
}

// Can be repeated on a slot, since it resets what it closes. It may change errno, so callers set
// or restore errno afterwards.
void
CloseConn(int slot)
{
   RmtConn &c = g_conn[slot];
   if (c.from >= 0)
      ::close(c.from);
   if (c.to >= 0)
      ::close(c.to);
   c.from = c.to = -1;
   if (c.pid > 0)
      kill_child(c.pid);
   c.pid = 0;
}

bool
ValidSlot(int slot)
{
   return slot >= 0 && slot < RMT_SLOTS && g_conn[slot].to >= 0;
}

// One write of the whole piece with SIGPIPE ignored; anything less ends
// the connection.
bool
SendBytes(int slot, const void *data, size_t n)
{
   // Writing to a shell that has died raises SIGPIPE, which would by default end the program;
   // ignored, it becomes an ordinary write error.
   struct sigaction ign = {}, old = {};
   ign.sa_handler = SIG_IGN;
   sigemptyset(&ign.sa_mask);
   sigaction(SIGPIPE, &ign, &old);
   ssize_t r;
   do
      r = ::write(g_conn[slot].to, data, n);
   while (r < 0 && errno == EINTR);
   sigaction(SIGPIPE, &old, nullptr);
   // After a partial request the server would take later bytes for the missing part, so the slot
   // cannot be kept.
   if (r != static_cast<ssize_t>(n)) {
      CloseConn(slot);
      errno = EIO;
      return false;
   }
   return true;
}

bool
SendText(int slot, const char *text)
{
   return SendBytes(slot, text, strlen(text));
}

// Reads one reply line (at most 63 characters and a newline).
bool
ReadLine(int slot, char *line, size_t size)
{
   size_t n = 0;
   for (;;) {
      char ch;
      // One byte per read, because the data of a read reply follow the newline at once and
      // rmt_read takes them straight from the descriptor.
      ssize_t r = ::read(g_conn[slot].from, &ch, 1);
      if (r < 0 && errno == EINTR)
         continue;
      if (r != 1 || n + 1 >= size) {
         CloseConn(slot);
         errno = EIO;
         return false;
      }
      if (ch == '\n')
         break;
      line[n++] = ch;
   }
   line[n] = '\0';
   return true;
}

// Needs a colon in name. For example op@tape1:/dev/rmt0 gives user op, host tape1 and device
// /dev/rmt0; without the @ the user is empty.
void
SplitName(const std::string &name, std::string *user, std::string *host, std::string *dev)
{
   size_t colon = name.find(':');
   *dev = name.substr(colon + 1);
   std::string left = name.substr(0, colon);
   size_t at = left.find('@');
   if (at == std::string::npos) {
      host->assign(left);
      user->clear();
   } else {
      user->assign(left.substr(0, at));
      host->assign(left.substr(at + 1));
   }
}

// ---- the two tables

int
LocalOpen(const char *path, int flags, int mode)
{
   return ::open(path, flags, mode);
}
// open, fcntl and ioctl are variadic, so their addresses do not fit the table's fixed signatures
// and they need wrappers.
int
LocalFcntl(int fd, int cmd, long arg)
{
   return ::fcntl(fd, cmd, arg);
}
int
LocalIoctl(int fd, unsigned long req, void *arg)
{
   return ::ioctl(fd, req, arg);
}

int
RemoteAccess(const char *path, int mode)
{
   return rmt_is_remote_name(path) ? 0 : ::access(path, mode);
}

// Slot 2 becomes descriptor 130, for example. A local descriptor has to stay below 128, or the
// other wrappers would take it for a slot.
int
RemoteOpen(const char *path, int flags, int mode)
{
   if (!rmt_is_remote_name(path))
      return ::open(path, flags, mode);
   int slot = rmt_open_name(path, flags, mode);
   return slot < 0 ? -1 : slot + RMT_FD_BASE;
}

int
RemoteCreat(const char *path, mode_t mode)
{
   if (!rmt_is_remote_name(path))
      return ::creat(path, mode);
   int slot = rmt_open_name(path, O_WRONLY | O_CREAT, 0);
   return slot < 0 ? -1 : slot + RMT_FD_BASE;
}

int
RemoteClose(int fd)
{
   return rmt_is_remote_fd(fd) ? rmt_close(fd - RMT_FD_BASE) : ::close(fd);
}

int
RemoteDup(int fd)
{
   if (rmt_is_remote_fd(fd)) {
      errno = EOPNOTSUPP;
      return -1;
   }
   return ::dup(fd);
}

int
RemoteFcntl(int fd, int cmd, long arg)
{
   if (rmt_is_remote_fd(fd)) {
      errno = EOPNOTSUPP;
      return -1;
   }
   return ::fcntl(fd, cmd, arg);
}

int
RemoteIoctl(int fd, unsigned long req, void *arg)
{
   if (rmt_is_remote_fd(fd)) {
      errno = EOPNOTSUPP;
      return -1;
   }
   return ::ioctl(fd, req, arg);
}

int
RemoteIsatty(int fd)
{
   return rmt_is_remote_fd(fd) ? 0 : ::isatty(fd);
}

off_t
RemoteLseek(int fd, off_t off, int whence)
{
   return rmt_is_remote_fd(fd) ? rmt_lseek(fd - RMT_FD_BASE, off, whence)
                               : ::lseek(fd, off, whence);
}

ssize_t
RemoteRead(int fd, void *buf, size_t n)
{
   return rmt_is_remote_fd(fd) ? rmt_read(fd - RMT_FD_BASE, buf, n) : ::read(fd, buf, n);
}

ssize_t
RemoteWrite(int fd, const void *buf, size_t n)
{
   return rmt_is_remote_fd(fd) ? rmt_write(fd - RMT_FD_BASE, buf, n) : ::write(fd, buf, n);
}

} // namespace

// Initialised by position: the entries must keep the member order of DeviceOps, here and in the
// remote table.
const DeviceOps rmt_local_ops = {::access, ::close, ::creat,   ::dup,  LocalFcntl, LocalIoctl,
                                 ::isatty, ::lseek, LocalOpen, ::read, ::write};
const DeviceOps rmt_remote_ops = {RemoteAccess, RemoteClose, RemoteCreat,  RemoteDup,
                                  RemoteFcntl,  RemoteIoctl, RemoteIsatty, RemoteLseek,
                                  RemoteOpen,   RemoteRead,  RemoteWrite};
const DeviceOps *device_ops = &rmt_local_ops;

bool
rmt_is_remote_name(const char *name)
{
   const char *c = name ? strchr(name, ':') : nullptr;
   return c && strncmp(c + 1, "/dev/", 5) == 0;
}

// A new preferred shell drops the cached choice, so the next open searches again. A null or empty
// rmtsh keeps the earlier preference, while a null or empty rmtsvr puts the default server back.
void
bind_device_ops(const char *name, const char *rmtsh, const char *rmtsvr)
{
   if (!rmt_is_remote_name(name)) {
      device_ops = &rmt_local_ops;
      return;
   }
   device_ops = &rmt_remote_ops;
   if (rmtsh && *rmtsh && g_first_shell != rmtsh) {
      g_first_shell = rmtsh;
      g_shell.clear();
   }
   g_server = rmtsvr && *rmtsvr ? rmtsvr : "/etc/rmt";
}

void
rmt_log_next_open()
{
   g_log_open = true;
}

void
rmt_reset()
{
   for (int i = 0; i < RMT_SLOTS; i++)
      CloseConn(i);
   g_shell.clear();
   g_first_shell = "no-rsh";
   g_server = "/etc/rmt";
   g_log_open = true;
}

pid_t
rmt_shell_pid(int slot)
{
   return slot >= 0 && slot < RMT_SLOTS ? g_conn[slot].pid : 0;
}

int
rmt_open_name(const char *name, int flags, int mode)
{
   (void)mode; // the protocol carries no mode
   int slot = -1;
   for (int i = 0; i < RMT_SLOTS && slot < 0; i++)
      if (g_conn[i].from < 0 && g_conn[i].to < 0)
         slot = i;
   if (slot < 0) {
      errno = EMFILE;
      return -1;
   }
   std::string full = name;
   if (full.find(':') == std::string::npos) {
      report_msg(34, "_rmt_open");
      errno = EMFILE;
      return -1;
   }
   std::string user, host, dev;
   SplitName(full, &user, &host, &dev);
   // The host and user go to the remote shell's command line: nothing
   // there may read as an option of it.
   if (dev.size() > 63 || user.size() > 63 || host.size() > 256 || host.empty() || host[0] == '-' ||
       (!user.empty() && user[0] == '-') || host.find_first_of(" \t\n") != std::string::npos ||
       user.find_first_of(" \t\n") != std::string::npos || dev.find('\n') != std::string::npos) {
      errno = EINVAL;
      return -1;
   }
   const char *shell = ChooseShell();
   if (!shell) {
      report_msg(188);
      errno = ENOENT;
      return -1;
   }
   int tochild[2], fromchild[2];
   // Close-on-exec keeps these ends out of shells started for other slots, where a stray write end
   // would hide end of file. The copies dup2 makes on 0 and 1 lack the flag and survive execv.
   if (pipe2(tochild, O_CLOEXEC) != 0)
      return -1;
   if (pipe2(fromchild, O_CLOEXEC) != 0) {
      ::close(tochild[0]);
      ::close(tochild[1]);
      return -1;
   }
   if (g_log_open) {
      g_log_open = false;
      report_msg(186, dev.c_str(), g_server.c_str(),
                 user.empty() ? user_name(getuid()).c_str() : user.c_str(), host.c_str(), shell);
   }
   pid_t pid = fork();
   if (pid < 0) {
      int e = errno;
      for (int fd : {tochild[0], tochild[1], fromchild[0], fromchild[1]})
         ::close(fd);
      report_msg(24);
      errno = e;
      return -1;
   }
   if (pid == 0) {
      dup2(tochild[0], 0);
      dup2(fromchild[1], 1);
      // The shell is to run with the real ids. The group goes first, because once the user id is
      // given up the process may no longer be allowed to change it.
      if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
         _exit(1);
      const char *base = strrchr(shell, '/');
      base = base ? base + 1 : shell;
      const char *argv[6];
      int n = 0;
      argv[n++] = base;
      argv[n++] = host.c_str();
      if (!user.empty()) {
         argv[n++] = "-l";
         argv[n++] = user.c_str();
      }
      argv[n++] = g_server.c_str();
      argv[n] = nullptr;
      execv(shell, const_cast<char *const *>(argv));
      report_msg(187, shell);
      _exit(1);
   }
   ::close(tochild[0]);
   ::close(fromchild[1]);
   g_conn[slot].to = tochild[1];
   g_conn[slot].from = fromchild[0];
   g_conn[slot].pid = pid;
   // The device name is at most 63 characters here, so the letter, the name, an 11-character
   // number, two newlines and the null take 78 bytes.
   char req[128];
   snprintf(req, sizeof req, "O%s\n%d\n", dev.c_str(), flags & ~O_CLOEXEC);
   if (!SendText(slot, req))
      return -1;
   if (rmt_reply(slot) < 0) {
      int e = errno;
      CloseConn(slot);
      errno = e;
      return -1;
   }
   return slot;
}

// Turns an answer into a value or an errno: A512 returns 512, while E2 and its text line return -1
// with errno 2. F is treated like E but also ends the connection, and other letters end it with
// EIO.
long
rmt_reply(int slot)
{
   if (!ValidSlot(slot)) {
      errno = EBADF;
      return -1;
   }
   char line[64];
   if (!ReadLine(slot, line, sizeof line))
      return -1;
   const char *p = line;
   while (*p == ' ' || *p == '\t')
      p++;
   char kind = *p;
   if (kind == 'A')
      return strtol(p + 1, nullptr, 10);
   if (kind == 'E' || kind == 'F') {
      int e = static_cast<int>(strtol(p + 1, nullptr, 10));
      char text[64];
      // The message text is not used but must be read, or it would be taken for the next reply.
      if (!ReadLine(slot, text, sizeof text))
         return -1;
      if (kind == 'F')
         CloseConn(slot);
      errno = e > 0 ? e : EIO;
      return -1;
   }
   CloseConn(slot);
   errno = EIO;
   return -1;
}

ssize_t
rmt_read(int slot, void *buf, size_t n)
{
   if (!ValidSlot(slot)) {
      errno = EBADF;
      return -1;
   }
   char req[32];
   snprintf(req, sizeof req, "R%zu\n", n);
   if (!SendText(slot, req))
      return -1;
   long count = rmt_reply(slot);
   if (count < 0)
      return -1;
   // A count above the space asked for would run past buf, so the reply is refused before any data
   // are read.
   if (static_cast<size_t>(count) > n) {
      CloseConn(slot);
      errno = EIO;
      return -1;
   }
   size_t got = 0;
   // A pipe may deliver a block in parts; it is returned whole or not at all.
   while (got < static_cast<size_t>(count)) {
      ssize_t r = ::read(g_conn[slot].from, static_cast<char *>(buf) + got,
                         static_cast<size_t>(count) - got);
      if (r < 0 && errno == EINTR)
         continue;
      if (r <= 0) {
         CloseConn(slot);
         errno = EIO;
         return -1;
      }
      got += static_cast<size_t>(r);
   }
   return count;
}

ssize_t
rmt_write(int slot, const void *buf, size_t n)
{
   if (!ValidSlot(slot)) {
      errno = EBADF;
      return -1;
   }
   char req[32];
   snprintf(req, sizeof req, "W%zu\n", n);
   if (!SendText(slot, req) || !SendBytes(slot, buf, n))
      return -1;
   return rmt_reply(slot);
}

off_t
rmt_lseek(int slot, off_t off, int whence)
{
   if (!ValidSlot(slot)) {
      errno = EBADF;
      return -1;
   }
   // The server reads the whence line first, then the offset.
   char req[64];
   snprintf(req, sizeof req, "L%d\n%lld\n", whence, static_cast<long long>(off));
   if (!SendText(slot, req))
      return -1;
   return rmt_reply(slot);
}

// The slot is freed whatever the server answers; errno is saved because CloseConn can overwrite
// the error from the reply.
int
rmt_close(int slot)
{
   if (!ValidSlot(slot)) {
      errno = EBADF;
      return -1;
   }
   long r = -1;
   if (SendText(slot, "C\n"))
      r = rmt_reply(slot);
   int e = errno;
   CloseConn(slot);
   errno = e;
   return static_cast<int>(r);
}

bool
kill_child(pid_t pid)
{
   // kill with 0 or a negative pid reaches whole groups of processes, and 1 is init.
   if (pid <= 1)
      return false;
   struct sigaction ign = {}, old = {};
   ign.sa_handler = SIG_IGN;
   sigemptyset(&ign.sa_mask);
   // With SIGCHLD ignored the system reaps the child itself, so waitpid can fail with ECHILD; that
   // counts as gone below.
   sigaction(SIGCHLD, &ign, &old);
   bool gone = false;
   for (int s : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
      if (kill(pid, s) != 0 && errno == ESRCH) {
         gone = true;
         break;
      }
      // 40 waits of 50 ms give each signal 2 s, so a child that withstands the first three gets
      // SIGKILL after about 6 s.
      for (int i = 0; i < 40 && !gone; i++) {
         int st;
         pid_t w = waitpid(pid, &st, WNOHANG);
         if (w == pid || (w < 0 && errno == ECHILD) || (kill(pid, 0) != 0 && errno == ESRCH))
            gone = true;
         else
            usleep(50000);
      }
      if (gone)
         break;
   }
   sigaction(SIGCHLD, &old, nullptr);
   return gone;
}
