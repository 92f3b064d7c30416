/*
 * Hostinfo.cpp --
 *
 *    Host name, working directory, absolute paths, free space, temporary
 *    directory, log file name and remote file systems.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>
#include "lib/msg/Hostinfo.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/config/Config.h"

namespace {

// Longest path the fixed buffers here accept; each is declared one byte larger for the NUL, so a
// longer path fails instead of being cut.
enum { HOSTINFO_PATH_MAX = 4094 };

struct HostinfoState {
   char *programPath;
   // Set before the lookup starts, so a failure is remembered too: hostName then stays null and is
   // not tried again.
   bool hostNameDone;
   char *hostName;
};

HostinfoState gHost;

/* Remote file systems by the type number statfs reports. */
const long kRemoteFS[] = {
   0x6969,     // NFS
   0x517B,     // SMB
   0xFF534D42, // CIFS
   0xFE534D42, // SMB2
};

} // namespace

const char *
Hostinfo_ProgramPath(const char *path)
{
   // The state owns the copy, so callers must not free it. Later paths are ignored, and a null
   // path just reads the record.
   if (gHost.programPath == nullptr && path != nullptr) {
      gHost.programPath = strdup(path);
   }
   return gHost.programPath;
}

const char *
Hostinfo_HostName(void)
{
   if (gHost.hostNameDone) {
      return gHost.hostName;
   }
   gHost.hostNameDone = true;
   struct utsname u;
   if (uname(&u) != 0 || u.nodename[0] == '\0') {
      return nullptr;
   }
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_UNSPEC;
   hints.ai_flags = AI_CANONNAME;
   struct addrinfo *res = nullptr;
   if (getaddrinfo(u.nodename, nullptr, &hints, &res) == 0 && res != nullptr) {
      if (res->ai_canonname && *res->ai_canonname) {
         gHost.hostName = strdup(res->ai_canonname);
      }
      freeaddrinfo(res);
   }
   return gHost.hostName;
}

char *
Hostinfo_Cwd(void)
{
   char buf[HOSTINFO_PATH_MAX + 1];
   if (getcwd(buf, sizeof buf) == nullptr) {
      Warning("Hostinfo_Cwd: Couldn't getcwd\n");
      return nullptr;
   }
   char *copy = strdup(buf);
   if (copy == nullptr) {
      Warning("Hostinfo_Cwd: Couldn't strdup\n");
   }
   return copy;
}

char *
Hostinfo_Fullpath(const char *path)
{
   if (path == nullptr || *path == '\0') {
      return Hostinfo_Cwd();
   }
   // An absolute path is copied as it stands, links and ".." included; only a relative one goes
   // through realpath below.
   if (path[0] == '/') {
      char *copy = strdup(path);
      if (copy == nullptr) {
         Warning("Hostinfo_Fullpath: Couldn't strdup\n");
      }
      return copy;
   }
   char *cwd = Hostinfo_Cwd();
   if (cwd == nullptr) {
      return nullptr;
   }
   char joined[HOSTINFO_PATH_MAX + 1];
   int n = snprintf(joined, sizeof joined, "%s/%s", cwd, path);
   free(cwd);
   if (n < 0 || (size_t)n >= sizeof joined) {
      Warning("Hostinfo_Fullpath: Couldn't snprintf\n");
      return nullptr;
   }
   char canonical[PATH_MAX];
   // realpath fails when, for instance, the file does not exist; the plain joined path is then
   // returned, so a result does not prove that the path exists.
   const char *result = realpath(joined, canonical) ? canonical : joined;
   char *copy = strdup(result);
   if (copy == nullptr) {
      Warning("Hostinfo_Fullpath: Couldn't strdup\n");
   }
   return copy;
}

int64_t
Hostinfo_GetFreeSpace(const char *path)
{
   char *full = Hostinfo_Fullpath(path);
   if (full == nullptr) {
      return -1;
   }
   struct statfs fs;
   // Climbs to the nearest existing ancestor, so space can be asked for a file not yet created:
   // with only /a present, /a/b/c is cut to /a/b and then to /a. An error other than ENOENT ends
   // the search, as does a failure on "/" itself.
   for (;;) {
      if (statfs(full, &fs) == 0) {
         break;
      }
      char *slash = strrchr(full, '/');
      if (errno != ENOENT || slash == nullptr || (slash == full && full[1] == '\0')) {
         Warning("Hostinfo_GetFreeSpace: Couldn't statfs\n");
         free(full);
         return -1;
      }
      if (slash == full) {
         full[1] = '\0';
      } else {
         *slash = '\0';
      }
   }
   free(full);
   return (int64_t)fs.f_bavail * (int64_t)fs.f_bsize;
}

bool
IsGroupMember(gid_t gid)
{
   int n = getgroups(0, nullptr);
   if (n < 0) {
      Warning("IsGroupMember: Couldn't getgroups\n");
      return FALSE;
   }
   // The spare entry keeps the size above zero: with size 0, getgroups only reports the count and
   // fills nothing.
   std::vector<gid_t> groups((size_t)n + 1);
   n = getgroups((int)groups.size(), groups.data());
   if (n < 0) {
      Warning("IsGroupMember: Couldn't getgroups\n");
      return FALSE;
   }
   for (int i = 0; i < n; i++) {
      if (groups[(size_t)i] == gid) {
         return TRUE;
      }
   }
   return FALSE;
}

bool
Hostinfo_IsWritableDir(const char *path)
{
   struct stat st;
   if (stat(path, &st) != 0) {
      return FALSE;
   }
   if (!S_ISDIR(st.st_mode)) {
      Log("Hostinfo_IsWritableDir: Not a directory name\n");
      return FALSE;
   }
   uid_t euid = geteuid();
   if (euid == 0) {
      return TRUE;
   }
   // Just one class of bits is tested, as the kernel does: owner, else group, else others. An
   // owner facing mode 0577 is refused, since 0577 & 0300 is 0100 and not 0300, even though others
   // may write.
   mode_t need;
   if (st.st_uid == euid) {
      need = S_IWUSR | S_IXUSR;
   } else if (st.st_gid == getegid() || IsGroupMember(st.st_gid)) {
      need = S_IWGRP | S_IXGRP;
   } else {
      need = S_IWOTH | S_IXOTH;
   }
   return (st.st_mode & need) == need;
}

char *
Hostinfo_GetTmpDir(bool useConfig)
{
   // Tried in order until one expands to a writable directory. With useConfig all six slots are
   // used, so another candidate needs a larger array.
   const char *candidates[6];
   int count = 0;
   if (useConfig) {
      candidates[count++] = Config_GetString(nullptr, "tmpDirectory");
   }
   candidates[count++] = getenv("TMPDIR");
   candidates[count++] = "/tmp";
   candidates[count++] = "~";
   char *cwd = Hostinfo_Cwd();
   candidates[count++] = cwd;
   candidates[count++] = "/";

   char *result = nullptr;
   for (int i = 0; i < count && result == nullptr; i++) {
      if (candidates[i] == nullptr || *candidates[i] == '\0') {
         continue;
      }
      // A failed expansion may leave a pending message. It is cleared only if nothing was pending
      // before, so skipping a candidate does not erase the caller's own message.
      bool pending = Msg_Present();
      char *expanded = Config_ExpandPath(candidates[i]);
      if (expanded == nullptr) {
         if (!pending) {
            Msg_Reset();
         }
         continue;
      }
      if (Hostinfo_IsWritableDir(expanded)) {
         result = expanded;
      } else {
         free(expanded);
      }
   }
   free(cwd);
   if (result == nullptr) {
      Warning("Hostinfo_GetTmpDir: Couldn't get a temporary directory\n");
   }
   return result;
}

char *
Hostinfo_GetLogFileName(bool useConfig)
{
   if (useConfig) {
      char *configured = Config_GetPathName(nullptr, "log.filename");
      if (configured != nullptr) {
         return configured;
      }
   }
   const LibHooks *hooks = LibHooks_Get();
   char *dir = nullptr;
   if (useConfig && hooks->getConfigPath && hooks->getConfigDir) {
      // The path is fetched only to learn whether a configuration is open; the hook returns a new
      // copy, so it is freed at once.
      char *open = hooks->getConfigPath();
      if (open != nullptr) {
         free(open);
         dir = hooks->getConfigDir();
      }
   }
   if (dir == nullptr) {
      dir = Hostinfo_GetTmpDir(useConfig);
   }
   if (dir == nullptr) {
      return nullptr;
   }
   char name[HOSTINFO_PATH_MAX + 1];
   int n = snprintf(name, sizeof name, "%s/%s", dir, "ostrel-log.$user");
   free(dir);
   if (n < 0 || (size_t)n >= sizeof name) {
      Warning("Hostinfo_GetLogFileName: Couldn't snprintf\n");
      return nullptr;
   }
   return Config_ExpandPath(name);
}

bool
Hostinfo_IsRemoteFS(const char *path)
{
   struct statfs fs;
   if (statfs(path, &fs) != 0) {
      return FALSE;
   }
   for (long type : kRemoteFS) {
      // f_type may be signed, so a value with the top bit set can arrive sign-extended. Narrowing
      // to unsigned first turns 0xFFFFFFFFFF534D42 into 0xFF534D42, which matches the table.
      if ((unsigned long)(unsigned)fs.f_type == (unsigned long)type) {
         return TRUE;
      }
   }
   return FALSE;
}
