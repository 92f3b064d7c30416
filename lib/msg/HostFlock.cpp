/*
 * HostFlock.cpp --
 *
 *    flock-based locks on the locked file itself.
 */
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include "lib/msg/HostFlock.h"
#include "lib/msg/Msg.h"

namespace {

/* Open descriptors holding a lock, by mode and path. */
std::multimap<std::string, int> gFlockHeld;

// The prefix keeps shared and exclusive holds of one path apart ("r:/a" and "w:/a"), so an unlock
// finds its descriptor by the same path text and mode as the lock used.
std::string
FlockKey(const char *path, bool forRead)
{
   return std::string(forRead ? "r:" : "w:") + path;
}

} // namespace

int
HostFlock_Lock(const char *path, bool forRead)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Msg_Append("msg.host.badfile", "Cannot open %s (%s).\n", path, Msg_ErrString());
      return -1;
   }
   // LOCK_NB makes a conflict return at once with EWOULDBLOCK, which becomes 0 without a message;
   // other failures give -1 with one.
   if (flock(fd, (forRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) {
         return 0;
      }
      Msg_Append("msg.host.badlock", "Cannot lock %s (%s).\n", path, Msg_StrError(err));
      return -1;
   }
   // The descriptor must stay open, as closing it would drop the lock. Several shared holds of one
   // path each add an entry, and each unlock takes out one.
   gFlockHeld.emplace(FlockKey(path, forRead), fd);
   return 1;
}

int
HostFlock_Unlock(const char *path, bool forRead)
{
   auto it = gFlockHeld.find(FlockKey(path, forRead));
   int fd;
   bool held = it != gFlockHeld.end();
   if (held) {
      fd = it->second;
      gFlockHeld.erase(it);
   } else {
      fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         Msg_Append("msg.host.badfile", "Cannot open %s (%s).\n", path, Msg_ErrString());
         return -1;
      }
   }
   int r = flock(fd, LOCK_UN);
   int err = errno;
   close(fd);
   if (r != 0) {
      Msg_Append("msg.host.badunlock", "Cannot unlock %s (%s).\n", path, Msg_StrError(err));
      return -1;
   }
   return 1;
}
