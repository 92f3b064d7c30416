/*
 * Backdoor.cpp --
 *
 *    The backdoor port, its command table, the version query and the
 *    confined host file reader.
 */
#include "core/boundary/Backdoor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/boundary/IOSpace.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

namespace {

// Answers guest accesses to the backdoor port: the port handler checks the magic in EAX, takes the
// command number from ECX and calls the handler registered for it. Components fill the table
// through Backdoor_RegisterCommand, and a null handler empties a slot again. The host file command
// keeps its progress in one shared reader across calls: 0xFF starts, the path follows byte by
// byte, a zero opens the file, and each further zero fetches one byte. The file is looked up below
// the configured directory, by openat2 or, where that is unavailable, by a walk over the
// components.
struct BackdoorEntry {
   BackdoorHandler handler;
   void *data;
};
BackdoorEntry commands[BACKDOOR_COMMANDS];

enum HostFileState { HOSTFILE_IDLE = 1, HOSTFILE_COLLECTING = 2, HOSTFILE_OPEN = 3 };

// fd is -1 except in HOSTFILE_OPEN. The extra byte of path holds the terminator after a path of
// full length.
struct HostFileReader {
   int state = HOSTFILE_IDLE;
   char path[BACKDOOR_PATH_MAX + 1];
   uint32_t length;
   int fd = -1;
};
HostFileReader reader;

uint32_t
Neg(int err)
{
   // ENOENT (2) becomes 0xFFFFFFFE, which the guest can tell from a file byte (0 to 255).
   return (uint32_t)(-err);
}

uint32_t
BackdoorGetVersion(void *, uint32_t *frame)
{
   frame[BD_EBX] = BACKDOOR_MAGIC;
   return BACKDOOR_VERSION;
}

/* Opens path below dirFd one component at a time, following no link and
 * no "..": used where the kernel cannot confine the lookup itself. */
int
BackdoorOpenByComponents(int dirFd, const char *path)
{
   std::string rest(path);
   // The loop closes cur at each step; the duplicate leaves dirFd open for the caller to close.
   int cur = dup(dirFd);
   if (cur < 0) {
      return -errno;
   }
   size_t pos = 0;
   for (;;) {
      size_t slash = rest.find('/', pos);
      std::string part =
         rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      bool last = slash == std::string::npos;
      // Refused even where it would stay inside: "a/../b" fails.
      if (part == "..") {
         close(cur);
         return -EACCES;
      }
      // "a//b" opens b below a, while "a/" or an empty path names no file and gives -EISDIR.
      if (part.empty() || part == ".") {
         if (last) {
            close(cur);
            return -EISDIR;
         }
         pos = slash + 1;
         continue;
      }
      int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
      int next = openat(cur, part.c_str(), flags);
      // Saved at once, because close may change errno.
      int err = errno;
      close(cur);
      if (next < 0) {
         // A link fails with ELOOP as the last part and with ENOTDIR where O_DIRECTORY is set;
         // both count as denied.
         return err == ELOOP || err == ENOTDIR ? -EACCES : -err;
      }
      if (last) {
         return next;
      }
      cur = next;
      pos = slash + 1;
   }
}

/* The guest's path, resolved below the configured directory only. */
int
BackdoorOpenConfined(const char *path)
{
   const char *dir = Config_GetString("", "%s", BACKDOOR_HOSTFILE_DIR_KEY);
   // The walk skips empty parts and would take "/a" for "a", so absolute paths are refused here
   // for both lookups.
   if (dir == nullptr || dir[0] == '\0' || path[0] == '/') {
      return -EACCES;
   }
   int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0) {
      return -EACCES;
   }
   struct open_how how;
   // openat2 rejects a nonzero mode when no file is created, so the unused fields must be zero.
   memset(&how, 0, sizeof how);
   how.flags = O_RDONLY | O_CLOEXEC;
   how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
   int fd = (int)syscall(SYS_openat2, dirFd, path, &how, sizeof how);
   int result;
   if (fd >= 0) {
      result = fd;
   } else if (errno == ENOSYS || errno == EPERM) {
      /* No openat2 here (old kernel, or filtered): walk the path. */
      result = BackdoorOpenByComponents(dirFd, path);
   } else if (errno == EXDEV || errno == ELOOP) {
      result = -EACCES;
   } else {
      result = -errno;
   }
   close(dirFd);
   return result;
}

uint32_t
BackdoorReadHostFile(void *, uint32_t *frame)
{
   uint8_t byte = (uint8_t)frame[BD_EBX];
   switch (reader.state) {
   case HOSTFILE_IDLE:
      if (byte != 0xFF) {
         return Neg(EINVAL);
      }
      reader.length = 0;
      memset(reader.path, 0, sizeof reader.path);
      reader.state = HOSTFILE_COLLECTING;
      return 1;
   case HOSTFILE_COLLECTING:
      if (byte != 0) {
         // The last byte accepted goes to index BACKDOOR_PATH_MAX - 1; one more drops the path,
         // and the guest must start over with 0xFF.
         if (reader.length >= BACKDOOR_PATH_MAX) {
            reader.state = HOSTFILE_IDLE;
            return Neg(EINVAL);
         }
         reader.path[reader.length++] = (char)byte;
         return 1;
      } else {
         reader.path[reader.length] = '\0';
         int fd = BackdoorOpenConfined(reader.path);
         if (fd < 0) {
            reader.state = HOSTFILE_IDLE;
            return (uint32_t)fd;
         }
         reader.fd = fd;
         reader.state = HOSTFILE_OPEN;
         return 1;
      }
   case HOSTFILE_OPEN:
   default:
      if (byte == 0) {
         uint8_t c;
         ssize_t n = read(reader.fd, &c, 1);
         if (n == 1) {
            return c;
         }
         // End of file is reported as ESPIPE, and like a read error it closes the file.
         int err = n == 0 ? ESPIPE : errno;
         Backdoor_ResetHostFile();
         return Neg(err);
      }
      // A nonzero byte is how the guest ends reading early: the file is closed although the answer
      // is EINVAL.
      Backdoor_ResetHostFile();
      return Neg(EINVAL);
   }
}

} // namespace

bool
Backdoor_Init(VM *vm)
{
   IOSpace_RegisterPort(vm, BACKDOOR_PORT, BackdoorPortHandler, nullptr, "Ostrel Backdoor Port");
   Backdoor_RegisterCommand(BDOOR_CMD_GETVERSION, BackdoorGetVersion, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_HOSTFILE, BackdoorReadHostFile, nullptr);
   return true;
}

void
Backdoor_RegisterCommand(int number, BackdoorHandler handler, void *data)
{
   if (number < 0 || number >= BACKDOOR_COMMANDS) {
      Warning("Backdoor: command %d out of range\n", number);
      return;
   }
   commands[number] = BackdoorEntry{handler, data};
}

uint32_t
BackdoorDispatch(uint32_t number, uint32_t *frame)
{
   if (number >= BACKDOOR_COMMANDS || commands[number].handler == nullptr) {
      return 0xFFFFFFFFu;
   }
   return commands[number].handler(commands[number].data, frame);
}

void
BackdoorPortHandler(void *, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   uint32_t *frame = SharedArea_GetRegs();
   if (frame == nullptr) {
      return;
   }
   uint32_t number = frame[BD_ECX] & 0xFFFF;
   bool magic = frame[BD_EAX] == BACKDOOR_MAGIC;
   if (flags & IOSPACE_IN) {
      uint32_t result = magic ? BackdoorDispatch(number, frame) : 0xFFFFFFFFu;
      // Just the accessed bytes change: result 6 with size 1 turns 0x12345678 into 0x12345606.
      switch (size) {
      case 1:
         *value = (*value & ~0xFFu) | (result & 0xFF);
         break;
      case 2:
         *value = (*value & ~0xFFFFu) | (result & 0xFFFF);
         break;
      case 4:
         *value = result;
         break;
      default:
         break;
      }
   } else if (magic) {
      // An OUT has no value to return, but the handler still runs and may change the frame.
      BackdoorDispatch(number, frame);
   }
}

void
Backdoor_ResetHostFile(void)
{
   if (reader.fd >= 0) {
      close(reader.fd);
      reader.fd = -1;
   }
   reader.state = HOSTFILE_IDLE;
   reader.length = 0;
}
