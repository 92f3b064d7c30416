/*
 * HostPosix.cpp --
 *
 *    Lock files beside a locked path P: P".WRITELOCK" (the writer),
 *    P".READLOCK" (the readers, one lock line each) and P".MULTILOCK" (a
 *    short guard while the other two are examined).  Lock files are made
 *    atomically by hard-linking a temporary file.  Lines of dead processes
 *    of this host are stale and removed; lines of other hosts are live.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include "lib/msg/HostPosix.h"
#include "lib/msg/HostFlock.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Msg.h"
#include "lib/config/Config.h"

namespace {

// LOCK_NAME_MAX counts characters of a path. LOCK_READERS_MAX bounds the bytes of the reader list,
// not the number of readers.
enum { LOCK_NAME_MAX = 999, LOCK_READERS_MAX = 2000, LOCK_GUARD_TRIES = 10 };

const char kWriteLock[] = ".WRITELOCK";
const char kReadLock[] = ".READLOCK";
const char kMultiLock[] = ".MULTILOCK";

/* File systems on which lock files are trusted (statfs type numbers). */
const unsigned long kLockingFS[] = {
   0xEF51,     0x137D,     0xEF53,                 // ext family
   0x6969,                                         // NFS
   0xADFF,                                         // Amiga fast file system
   0x012FF7B4, 0x012FF7B5, 0x012FF7B6, 0x012FF7B7, // Xenix, System V, Coherent
   0x00011954,                                     // UFS
   0x52654973,                                     // ReiserFS
   0x01021994,                                     // tmpfs
   0x58465342,                                     // XFS
   0x9123683E,                                     // Btrfs
   0x794C7630,                                     // overlay
   0xF2F52010,                                     // F2FS
   0x2FC12FC1,                                     // ZFS
};
const unsigned long kMsdosFS = 0x4D44;

struct LockLine {
   int pid;
   std::string host; // empty when the line names none
};

/* This process's host as it appears in lock lines (empty for local locks). */
std::string
LockOwnHost(bool local)
{
   // Local locks carry no host, so their lines match by comparing empty with empty. A missing host
   // name also gives the empty string, which is why the callers that lock remote files check for
   // it separately.
   if (local) {
      return "";
   }
   const char *h = Hostinfo_HostName();
   return h ? h : "";
}

std::string
LockLineText(bool local)
{
   char line[512];
   std::string host = LockOwnHost(local);
   if (host.empty()) {
      // The process id is padded to ten columns: 1234 is written as six blanks and the digits. The
      // %d in LockParseLine skips the blanks again.
      snprintf(line, sizeof line, "%10d\n", (int)getpid());
   } else {
      snprintf(line, sizeof line, "%10d %s\n", (int)getpid(), host.c_str());
   }
   return line;
}

/* Parses "pid [host]"; FALSE when the line holds no process id. */
bool
LockParseLine(const char *text, LockLine *out)
{
   char host[512];
   int pid;
   // A line without a host gives n == 1 and leaves the host buffer unset, so it is used just when
   // n is 2. The width 511 leaves room for the terminator.
   int n = sscanf(text, "%d %511s", &pid, host);
   if (n < 1) {
      return false;
   }
   out->pid = pid;
   out->host = n == 2 ? host : "";
   return true;
}

/* A process that has ended but was not yet collected by its parent (a
 * zombie) holds nothing any more. */
bool
LockIsZombie(int pid)
{
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/stat", pid);
   FILE *f = fopen(path, "re");
   if (f == nullptr) {
      return false;
   }
   char buf[512];
   size_t n = fread(buf, 1, sizeof buf - 1, f);
   fclose(f);
   buf[n] = '\0';
   // The state letter follows the command name, as in "12 (a b) Z 1". The last parenthesis is
   // searched because the name may itself contain one. If the text ends there, end[1] is the
   // terminator and the test stops before end[2].
   const char *end = strrchr(buf, ')'); // the command name may hold spaces
   return end != nullptr && end[1] == ' ' && end[2] == 'Z';
}

/* Whether a process of this host is alive (a process of another user counts). */
bool
LockProcessAlive(int pid)
{
   // Signal 0 sends nothing and just checks that the process exists; EPERM therefore still means
   // alive. The test for pid > 0 comes first because kill() takes 0 and negative numbers as
   // process groups.
   return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH) && !LockIsZombie(pid);
}

bool
LockIsLocal(const char *lockPath)
{
   // With this setting disks count as remote wherever they are, so lock lines carry the host name.
   if (Config_GetBool(FALSE, "fake.diskremote")) {
      return FALSE;
   }
   std::string dir = lockPath;
   size_t slash = dir.rfind('/');
   // The file system is asked about by directory: "/vm/a.img" gives "/vm", "/a.img" gives "/" and
   // "a.img" gives ".".
   dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
   return !Hostinfo_IsRemoteFS(dir.c_str());
}

/* Resolves the lock path P of path; FALSE with a pending message. */
bool
HostPosixLockPath(const char *path, std::string *out)
{
   // Locks for device nodes go to the temporary directory instead of /dev: with "/tmp" as that
   // directory, "/dev/sda" becomes "/tmp/sda". The returned string is owned here and freed after
   // use.
   if (strncmp(path, "/dev/", 5) == 0) {
      char *tmp = Hostinfo_GetTmpDir(TRUE);
      if (tmp == nullptr) {
         Msg_Append("msg.hostPosix.badrealpath", "Cannot resolve path %s: %s.\n", path,
                    "no temporary directory");
         return false;
      }
      *out = std::string(tmp) + "/" + (path + 5);
      free(tmp);
   } else {
      char resolved[4096];
      // Resolving links makes processes that reach one file by different names agree on its lock
      // files. A file that does not exist yet cannot be resolved, so its directory is resolved and
      // the last name appended: if "/vm" links to "/data", "/vm/new.img" becomes "/data/new.img".
      // For "/new.img" the directory part is empty and the result is "/new.img" again. A missing
      // file named without a slash is an error.
      if (realpath(path, resolved)) {
         *out = resolved;
      } else {
         const char *slash = strrchr(path, '/');
         std::string dir = slash ? std::string(path, (size_t)(slash - path)) : std::string();
         if (slash == nullptr || (dir.empty() ? false : !realpath(dir.c_str(), resolved))) {
            Msg_Append("msg.hostPosix.badrealpath", "Cannot resolve path %s: %s.\n", path,
                       Msg_ErrString());
            return false;
         }
         if (dir.empty()) {
            strcpy(resolved, "");
         }
         *out = std::string(resolved) + "/" + (slash + 1);
      }
   }
   if (out->size() > LOCK_NAME_MAX) {
      Msg_Append("msg.hostPosix.toolong", "Lock file name too long: %s.\n", out->c_str());
      return false;
   }
   return true;
}

bool
HostPosixCheckFS(const std::string &lockPath)
{
   size_t slash = lockPath.rfind('/');
   std::string dir = slash == std::string::npos ? "."
                     : slash == 0               ? "/"
                                                : lockPath.substr(0, slash);
   struct statfs fs;
   if (statfs(dir.c_str(), &fs) != 0) {
      Msg_Append("msg.hostPosix.badstatfs", "statfs: %s: %s\n", dir.c_str(), Msg_ErrString());
      return false;
   }
   // Going through a 32-bit unsigned value drops a possible sign extension, since types such as
   // 0x9123683E have the top bit set. The configured number is converted the same way, or it would
   // compare as negative.
   unsigned long type = (unsigned long)(unsigned)fs.f_type;
   // The settings host.FSSupportLocking1 to 3 are looked at before the built-in types, so they can
   // also admit a type that is refused below. A value of 0 means not set.
   for (int i = 1; i <= 3; i++) {
      int32_t configured = Config_GetLong(0, "host.FSSupportLocking%d", i);
      if (configured != 0 && (unsigned long)(uint32_t)configured == type) {
         return true;
      }
   }
   if (type == kMsdosFS) {
      Msg_Append("msg.hostPosix.unsupportedfs",
                 "Ostrel does not support locking on\ndirectory %s\n(filesystem type = 0x%x)\n",
                 dir.c_str(), (unsigned)type);
      return false;
   }
   for (unsigned long t : kLockingFS) {
      if (t == type) {
         return true;
      }
   }
   Msg_Append("msg.hostPosix.unknownfs",
              "Ostrel is unable to determine if the filesystem that the\ndirectory %s is located "
              "on supports the needed\nfile locking functionality (filesystem type = 0x%x).\n\n"
              "If this file system does support file locking then you\ncan enable its use by "
              "setting\n    host.FSSupportLocking1 = 0x%x\nin your configuration file.  The next "
              "time that you power-on\nthe virtual machine the filesystem will be considered ok.\n",
              dir.c_str(), (unsigned)type, (unsigned)type);
   return false;
}

/* Creates a new file that never follows a link; a leftover of ours is replaced once. */
int
LockCreateExclusive(const std::string &name)
{
   // O_EXCL guarantees that the file is new, and so holds no old text and is no link. Mode 0444
   // makes it read-only for later opens, while this descriptor can still write. If the second
   // attempt fails too, the caller gets -1 with errno from that open.
   int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
   if (fd < 0 && errno == EEXIST && unlink(name.c_str()) == 0) {
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
   }
   return fd;
}

bool
LockWriteAll(int fd, const std::string &text)
{
   size_t done = 0;
   while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

/* Reads a whole lock file without following links; -1 with errno on failure. */
int
LockReadFile(const std::string &name, std::string *text)
{
   // O_NOFOLLOW makes a symbolic link at this name fail with an error other than ENOENT, so
   // callers do not mistake it for a missing lock file.
   int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   text->clear();
   char buf[1024];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         // The cause must survive close(), because callers tell a missing file from other failures
         // by errno and print it.
         int err = errno;
         close(fd);
         errno = err;
         return -1;
      }
      if (n == 0) {
         break;
      }
      text->append(buf, (size_t)n);
      // This bounds the memory used for an oversized file. The test comes after the append, so the
      // text can reach 65536 + 1024 = 66560 bytes.
      if (text->size() > 64 * 1024) {
         break;
      }
   }
   close(fd);
   return 0;
}

/* The first lock line of name; 1 read, 0 the file vanished, -1 error (pending message). */
int
HostPosixReadLockFile(const std::string &name, LockLine *line)
{
   std::string text;
   if (LockReadFile(name, &text) != 0) {
      // The owner may release its lock between the caller's failed link() and this read. That is
      // no error: HostPosix_CreateLockFile takes the 0 as a reason to try again.
      if (errno == ENOENT) {
         return 0;
      }
      Msg_Append("msg.hostPosix.lockReadFailed", "Failed to read existing lock file %s: %s\n",
                 name.c_str(), Msg_ErrString());
      return -1;
   }
   if (!LockParseLine(text.c_str(), line)) {
      Msg_Append("msg.hostPosix.lockReadFailed", "Badly formatted lock file %s.\n", name.c_str());
      return -1;
   }
   // Callers hand this number straight to kill(), where 0 or a negative value would address a
   // process group instead of one owner.
   if (line->pid <= 0) {
      Msg_Append("msg.hostPosix.lockReadFailed", "Bad pid in lock file %s.\n", name.c_str());
      return -1;
   }
   return 1;
}

int
HostPosixTakeMultiLock(const std::string &p, bool local)
{
   // Just a result of 0, a live holder, is worth waiting for; success and errors return at once.
   // Ten attempts with 50 ms after each give up after about half a second.
   for (int attempt = 0; attempt < LOCK_GUARD_TRIES; attempt++) {
      int r = HostPosix_CreateLockFile(p.c_str(), kMultiLock, p.c_str(), local);
      if (r != 0) {
         return r;
      }
      usleep(50000);
   }
   Msg_Append("msg.hostPosix.unlockmultilock", "Cannot obtain lock %s.%s\n", p.c_str(), kMultiLock);
   return -1;
}

/* Adds this process to P".READLOCK" through P".TMP"; 1 or -1. */
int
HostPosixAddReader(const std::string &p, bool local)
{
   // The new list is built beside the old one and renamed over it, so others see either the whole
   // old list or the whole new one. The name P".TMP" is the same for all processes, so the caller
   // must hold the multi lock, or two of them would overwrite each other's list.
   std::string tmp = p + ".TMP";
   std::string readers = p + kReadLock;
   int fd = LockCreateExclusive(tmp);
   if (fd < 0) {
      Msg_Append("msg.hostPosix.templockfileopen", "Cannot open lock file %s for writing (%s).\n",
                 tmp.c_str(), Msg_ErrString());
      return -1;
   }
   std::string existing;
   if (LockReadFile(readers, &existing) != 0) {
      // A missing reader file just means that this process is the first reader; the list then
      // starts empty.
      if (errno != ENOENT) {
         Msg_Append("msg.hostPosix.readersfileopen", "Cannot open lock file %s (%s).\n",
                    readers.c_str(), Msg_ErrString());
         close(fd);
         unlink(tmp.c_str());
         return -1;
      }
      existing.clear();
   }
   if (!LockWriteAll(fd, existing)) {
      Msg_Append("msg.hostPosix.badwrite", "Error writing to %s: %s.\n", tmp.c_str(),
                 Msg_ErrString());
      close(fd);
      unlink(tmp.c_str());
      return -1;
   }
   if (!LockWriteAll(fd, LockLineText(local))) {
      Msg_Append("msg.hostPosix.badwrite", "Error writing to %s: %s.\n", tmp.c_str(),
                 Msg_ErrString());
   }
   close(fd);
   if (rename(tmp.c_str(), readers.c_str()) != 0) {
      Msg_Append("msg.hostPosix.tempfilerename", "Cannot rename %s to %s (%s).\n", tmp.c_str(),
                 readers.c_str(), Msg_ErrString());
      unlink(tmp.c_str());
      return -1;
   }
   return 1;
}

/* 1 when a live reader is listed, 0 when none is, -1 on error. */
int
HostPosixLiveReaders(const std::string &p, bool local)
{
   std::string readers = p + kReadLock;
   std::string text;
   if (LockReadFile(readers, &text) != 0) {
      if (errno == ENOENT) {
         return 0;
      }
      Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s (%s).\n", readers.c_str(),
                 Msg_ErrString());
      return -1;
   }
   std::string own = LockOwnHost(local);
   size_t pos = 0;
   while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // Lines are cut at '\n' and pos moves behind it. A last line without a newline runs to the
      // end of the text, and pos then becomes text.size(), which ends the loop.
      std::string one = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      LockLine line;
      if (!LockParseLine(one.c_str(), &line)) {
         continue;
      }
      // Processes can be probed on this host alone, so a line of another host counts as live, as
      // does one with a process id that cannot be probed. One such line settles the answer.
      if (line.host != own || line.pid <= 0 || LockProcessAlive(line.pid)) {
         return 1;
      }
   }
   Msg_Post(MSG_INFO, "msg.hostPosix.removemultilock",
            "Stale lock file %s has been detected.\nIt will be removed automatically.\n",
            readers.c_str());
   return 0;
}

int
HostPosixRemoveReader(const std::string &p, bool local)
{
   std::string readers = p + kReadLock;
   std::string text;
   if (LockReadFile(readers, &text) != 0) {
      Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s for reading (%s).\n",
                 readers.c_str(), Msg_ErrString());
      return -1;
   }
   std::string own = LockOwnHost(local);
   std::string kept;
   bool found = false;
   size_t pos = 0;
   while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string one = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      LockLine line;
      if (!LockParseLine(one.c_str(), &line)) {
         continue;
      }
      // Just the first matching line is dropped. A process that joined the readers twice has two
      // equal lines, and each unlock takes away one of them.
      if (!found && line.pid == (int)getpid() && line.host == own) {
         found = true;
         continue;
      }
      // Lines of dead processes are weeded out while the list is rewritten. Lines of other hosts
      // are kept, as their processes cannot be checked from here.
      if (line.host == own && !LockProcessAlive(line.pid)) {
         Msg_Post(MSG_INFO, "msg.hostPosix.staleReader",
                  "Lock file %s lists process %d as a reader.\nSince this process no longer "
                  "exists, it will be removed from the list.\n",
                  readers.c_str(), line.pid);
         continue;
      }
      char buf[600];
      if (line.host.empty()) {
         snprintf(buf, sizeof buf, "%10d\n", line.pid);
      } else {
         snprintf(buf, sizeof buf, "%10d %s\n", line.pid, line.host.c_str());
      }
      kept += buf;
   }
   // The limit is in bytes: a local line takes 11, so 181 lines (1991 bytes) still fit under 1998
   // and 182 (2002 bytes) do not. On this return the file on disk is unchanged.
   if (kept.size() > LOCK_READERS_MAX - 2) {
      Msg_Append("msg.hostPosix.tooManyLockers", "Too many lockers of file %s.\n", p.c_str());
      return -1;
   }
   // Nothing has been written yet, so an unlock without a matching lock leaves the reader file as
   // it was, dead lines included.
   if (!found) {
      Msg_Append("msg.hostPosix.notlocker", "PID %d is not a registered reader in lock %s.\n",
                 (int)getpid(), readers.c_str());
      return -1;
   }
   // The last reader removes the file instead of leaving an empty one; HostPosixLiveReaders takes
   // a missing file as no readers.
   if (kept.empty()) {
      if (unlink(readers.c_str()) != 0) {
         Msg_Append("msg.hostPosix.unlink", "Cannot unlink %s: %s.\n", readers.c_str(),
                    Msg_ErrString());
         return -1;
      }
      return 1;
   }
   std::string tmp = p + ".TMP";
   int fd = LockCreateExclusive(tmp);
   if (fd < 0) {
      Msg_Append("msg.hostPosix.fopenw", "Cannot open lock file %s for writing (%s).\n",
                 tmp.c_str(), Msg_ErrString());
      return -1;
   }
   // The old list stays in force until the rename below; a failed write just discards the
   // temporary file.
   bool ok = LockWriteAll(fd, kept);
   close(fd);
   if (!ok) {
      Msg_Append("msg.hostPosix.badwrite", "Error writing to %s: %s.\n", tmp.c_str(),
                 Msg_ErrString());
      unlink(tmp.c_str());
      return -1;
   }
   if (rename(tmp.c_str(), readers.c_str()) != 0) {
      Msg_Append("msg.hostPosix.tempfilerename", "Cannot rename %s to %s (%s).\n", tmp.c_str(),
                 readers.c_str(), Msg_ErrString());
      unlink(tmp.c_str());
      return -1;
   }
   return 1;
}

void
LockCopyOut(const std::string &p, char *out, size_t outLen)
{
   if (out && outLen > 0) {
      out[0] = '\0';
      snprintf(out, outLen, "%s", p.c_str());
   }
}

} // namespace

// Returns 1 when the lock was made, 0 when a live owner holds it and -1 on an error with a pending
// message. The owner's line is written completely to a temporary file, which link() then publishes
// under the lock name. Since link() fails with EEXIST when the name is taken, one contender wins,
// and nobody can read a half-written lock.
int
HostPosix_CreateLockFile(const char *path, const char *suffix, const char *tempBase, bool local)
{
   if (!HostPosixCheckFS(path)) {
      return -1;
   }
   std::string lockName = std::string(path) + suffix;
   char tempBuf[64];
   // The process id keeps the temporary files of different processes on one host apart: process 42
   // appends ".t00042". The temporary file must lie on the same file system as the lock, or link()
   // fails; the callers here pass the locked path for both.
   snprintf(tempBuf, sizeof tempBuf, ".t%05d", (int)getpid());
   std::string temp = std::string(tempBase) + tempBuf;
   if (lockName.size() > LOCK_NAME_MAX || temp.size() > LOCK_NAME_MAX) {
      Msg_Append("msg.hostPosix.toolong", "Lock file name too long: %s.\n", lockName.c_str());
      return -1;
   }

   int fd = LockCreateExclusive(temp);
   if (fd < 0) {
      Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to create lock file %s: %s\n",
                 temp.c_str(), Msg_ErrString());
      return -1;
   }
   int result = -1;
   std::string own = LockOwnHost(local);
   // A remote lock without a host would look like a local one, and other computers would then
   // judge its process id against their own processes.
   if (!local && own.empty()) {
      close(fd);
      Msg_Append("msg.hostPosix.badremote",
                 "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it "
                 "tries to create\nremote lock file %s.\n",
                 lockName.c_str());
      goto cleanup;
   }
   if (!LockWriteAll(fd, LockLineText(local))) {
      close(fd);
      Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to write to lock file %s: %s\n",
                 temp.c_str(), Msg_ErrString());
      goto cleanup;
   }
   close(fd);

   // A round repeats when the old lock vanished or was stale and has been removed. The bound stops
   // an endless race with other processes; if it is used up, result is still -1.
   for (int round = 0; round < 100; round++) {
      if (link(temp.c_str(), lockName.c_str()) == 0) {
         result = 1;
         break;
      }
      if (errno != EEXIST) {
         Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to create lock file %s: %s\n",
                    lockName.c_str(), Msg_ErrString());
         break;
      }
      LockLine owner;
      int r = HostPosixReadLockFile(lockName, &owner);
      if (r < 0) {
         break;
      }
      if (r == 0) {
         continue; // released meanwhile: try again
      }
      if (owner.host != own) {
         result = 0; // another host's lock is always live
         break;
      }
      // The errno of kill() is kept at once, because LockIsZombie opens a file and may change it.
      // A zombie still answers kill() with 0 but goes on to the stale case below.
      int k = kill(owner.pid, 0);
      int err = k == 0 ? 0 : errno;
      if ((k == 0 || err == EPERM) && !LockIsZombie(owner.pid)) {
         result = 0;
         break;
      }
      if (k != 0 && err != ESRCH && err != EPERM) {
         errno = err;
         Msg_Append("msg.hostPosix.badPID", "Failed to kill(0) pid %d: %s\n", owner.pid,
                    Msg_ErrString());
         break;
      }
      Msg_Post(MSG_WARNING, "msg.hostPosix.staleLock",
               "It appears that a previous instance of Ostrel\nhas exited abnormally without "
               "removing lock file\n%s.  It will be\nremoved automatically.\n",
               lockName.c_str());
      // ENOENT is accepted because another process may have removed the same stale file first.
      // Removing it does not yet give the lock: the next round's link() decides who gets it.
      if (unlink(lockName.c_str()) != 0 && errno != ENOENT) {
         Msg_Append("msg.hostPosix.staleRemoveFailed", "Failed to remove stale lock file %s: %s\n",
                    lockName.c_str(), Msg_ErrString());
         break;
      }
   }

cleanup:
   // The temporary name goes on success as well, as the lock file is a second link to the same
   // data and stays.
   if (unlink(temp.c_str()) != 0) {
      Msg_Append("msg.hostPosix.removeTempFailed", "Failed to unlink temporary file %s: %s\n",
                 temp.c_str(), Msg_ErrString());
   }
   return result;
}

// Removes the file by name without reading whose line it holds, so the caller must be the owner of
// that lock.
int
HostPosix_RemoveLockFile(const char *path, const char *suffix)
{
   std::string name = std::string(path) + suffix;
   if (name.size() >= LOCK_NAME_MAX) {
      Msg_Append("msg.hostPosix.toolong", "Lock file name too long: %s.\n", name.c_str());
      return -1;
   }
   if (unlink(name.c_str()) != 0) {
      Msg_Append("msg.hostPosix.unlink", "Cannot unlink %s: %s.\n", name.c_str(), Msg_ErrString());
      return -1;
   }
   return 1;
}

// Returns 1 when locked, 0 when another holder is in the way and -1 on an error. The multi lock is
// held while the other side's file is examined and this side's is made; without it a reader and a
// writer could each find the other absent and both go ahead.
int
HostPosix_Lock(const char *path, bool forRead, char *outLockPath, size_t outLen)
{
   // The output is emptied first, so it stays an empty string with flock or when the path cannot
   // be resolved. The later copy fills in the resolved path, without a suffix.
   LockCopyOut("", outLockPath, outLen);
   if (Config_GetBool(FALSE, "host.useFlock")) {
      return HostFlock_Lock(path, forRead);
   }
   std::string p;
   if (!HostPosixLockPath(path, &p)) {
      return -1;
   }
   bool local = LockIsLocal(p.c_str());
   if (!local && Hostinfo_HostName() == nullptr) {
      Msg_Append("msg.hostPosix.badremote",
                 "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it "
                 "tries to lock\nremote file %s.\n",
                 path);
      return -1;
   }
   LockCopyOut(p, outLockPath, outLen);
   // The file system is checked before the guard is taken, so both early failures leave no guard
   // to give back.
   if (!HostPosixCheckFS(p) || HostPosixTakeMultiLock(p, local) != 1) {
      return -1;
   }

   int result;
   if (forRead) {
      // A reader takes the write lock as a probe: getting it proves that there is no live writer
      // and also clears a stale writer file on the way.
      result = HostPosix_CreateLockFile(p.c_str(), kWriteLock, p.c_str(), local);
      if (result == 1) {
         // No writer: give the probe back and join the readers.
         result = HostPosix_RemoveLockFile(p.c_str(), kWriteLock) == 1
                     ? HostPosixAddReader(p, local)
                     : -1;
      } else {
         // The probe also fails when the writer is this very process, so the owner's process id
         // and host are compared before the refusal stands.
         LockLine writer;
         if (HostPosixReadLockFile(p + kWriteLock, &writer) == 1 &&
             writer.host == LockOwnHost(local) && writer.pid == (int)getpid()) {
            result = 1; // the writer may also read
         }
      }
   } else {
      // A writer needs a list without live readers, and its own read lock counts as one: a process
      // that still reads gets 0 here. Another live writer shows up as 0 from
      // HostPosix_CreateLockFile.
      int live = HostPosixLiveReaders(p, local);
      result = live < 0   ? -1
               : live > 0 ? 0
                          : HostPosix_CreateLockFile(p.c_str(), kWriteLock, p.c_str(), local);
   }

   // This runs after success, refusal and failure alike, since a guard left behind would keep
   // others out for as long as this process lives.
   if (HostPosix_RemoveLockFile(p.c_str(), kMultiLock) != 1) {
      result = -1;
   }
   return result;
}

int
HostPosix_Unlock(const char *path, bool forRead, char *outLockPath, size_t outLen)
{
   LockCopyOut("", outLockPath, outLen);
   if (Config_GetBool(FALSE, "host.useFlock")) {
      return HostFlock_Unlock(path, forRead);
   }
   std::string p;
   if (!HostPosixLockPath(path, &p)) {
      return -1;
   }
   LockCopyOut(p, outLockPath, outLen);
   bool local = LockIsLocal(p.c_str());
   // The write lock is a file of its own and goes with a single unlink. Giving up a read lock
   // rewrites a shared list through P".TMP" and therefore needs the multi lock.
   if (!forRead) {
      if (HostPosix_RemoveLockFile(p.c_str(), kWriteLock) != 1) {
         Msg_Append("msg.hostPosix.writeunlocked", "Error removing write lock %s.\n", p.c_str());
         return -1;
      }
      return 1;
   }
   if (HostPosixTakeMultiLock(p, local) != 1) {
      return -1;
   }
   int result = HostPosixRemoveReader(p, local);
   if (HostPosix_RemoveLockFile(p.c_str(), kMultiLock) != 1) {
      result = -1;
   }
   return result;
}

void
HostPosix_RemoveStaleLocks(const char *directory)
{
   DIR *dir = opendir(directory);
   if (dir == nullptr) {
      return;
   }
   // LockIsLocal cuts off the last part of its path, so "/x" merely stands in for a file name:
   // "/vm/x" asks about "/vm".
   std::string own = LockOwnHost(LockIsLocal((std::string(directory) + "/x").c_str()));
   struct dirent *d;
   while ((d = readdir(dir)) != nullptr) {
      // Searching from the last dot makes "a.img.WRITELOCK" match while "a.img" does not; reader
      // and multi locks are passed over.
      const char *dot = strrchr(d->d_name, '.');
      if (dot == nullptr || strcmp(dot, kWriteLock) != 0) {
         continue;
      }
      std::string lockName = std::string(directory) + "/" + d->d_name;
      struct stat st;
      if (lstat(lockName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
         continue; // never act through a link
      }
      LockLine owner;
      if (HostPosixReadLockFile(lockName, &owner) != 1) {
         // The read may have left a message pending. It is dropped, since one unreadable lock file
         // does not stop the scan.
         Msg_Reset();
         continue;
      }
      // A line without a host is judged by its process id here, even when the directory is remote.
      if (owner.host != own && !owner.host.empty()) {
         continue; // another host's lock
      }
      if ((kill(owner.pid, 0) == 0 || errno != ESRCH) && !LockIsZombie(owner.pid)) {
         continue;
      }
      // The size of kWriteLock includes the terminator, hence the - 1: cutting 10 characters turns
      // "/vm/a.img.WRITELOCK" into "/vm/a.img". That file is deleted together with its lock, so
      // call this for directories whose files may go once their owner has died.
      std::string locked = lockName.substr(0, lockName.size() - (sizeof kWriteLock - 1));
      unlink(locked.c_str()); // a link is removed itself, never followed
      unlink(lockName.c_str());
   }
   closedir(dir);
}
