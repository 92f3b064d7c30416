/*
 * DiskConfig.cpp --
 *
 *    Configuration of a drive: device types, modes, the BIOS geometry
 *    text, the file name and mode pair, and temporary redo-log names.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/disk/DiskLayer.h"
#include "lib/config/Config.h"
#include "lib/msg/HostPosix.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

// One configurable device type and the class of drive it stands for.
struct DiskTypeRow {
   const char *name;
   DiskDeviceClass cls;
};

// Several names share a class; Disk_ClassifyType takes the first row that matches, ignoring case.
const DiskTypeRow kDiskTypes[] = {
   {"ata-hardDisk", DISK_CLASS_HARDDISK},  {"scsi-hardDisk", DISK_CLASS_HARDDISK},
   {"plainDisk", DISK_CLASS_HARDDISK},     {"rawDisk", DISK_CLASS_HARDDISK},
   {"atapi-cdrom", DISK_CLASS_CDROM},      {"scsi-cdrom", DISK_CLASS_CDROM},
   {"scsi-passthru", DISK_CLASS_PASSTHRU},
};

struct DiskModeRow {
   const char *name;
   DiskMode mode;
};

// No mode listed here may have the value 0, because Disk_ParseModeName answers 0 for an unknown
// name. DISK_MODE_UNDOABLE_APPENDING has no row, so it cannot be chosen by this text.
const DiskModeRow kDiskModes[] = {
   {"persistent", DISK_MODE_PERSISTENT},
   {"nonpersistent", DISK_MODE_NONPERSISTENT},
   {"undoable", DISK_MODE_UNDOABLE},
};

/* One positive decimal number ending at the separator (or the text's end). */
bool
DiskParseNumber(const char **p, char sep, uint32_t *out)
{
   // Requiring a digit first refuses empty text, blanks and signs.
   const char *s = *p;
   if (*s < '0' || *s > '9') {
      return false;
   }
   uint64_t v = 0;
   while (*s >= '0' && *s <= '9') {
      v = v * 10 + (uint64_t)(*s - '0');
      // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
      // 2147483647 passes and 2147483648 is refused.
      if (v > 0x7FFFFFFF) {
         return false;
      }
      s++;
   }
   if (*s != sep) {
      return false;
   }
   *out = (uint32_t)v;
   *p = sep != '\0' ? s + 1 : s;
   // Zero is refused only here, after the outputs are written. Disk_ParseBiosGeometry can bear
   // that because it works on copies.
   return v != 0;
}

} // namespace

DiskDeviceClass
Disk_ClassifyType(const char *type)
{
   if (type == nullptr) {
      return DISK_CLASS_UNKNOWN;
   }
   for (const DiskTypeRow &row : kDiskTypes) {
      if (strcasecmp(row.name, type) == 0) {
         return row.cls;
      }
   }
   return DISK_CLASS_UNKNOWN;
}

DiskMode
Disk_ParseModeName(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   for (const DiskModeRow &row : kDiskModes) {
      if (strcasecmp(row.name, text) == 0) {
         return row.mode;
      }
   }
   return 0;
}

bool
Disk_ParseBiosGeometry(const char *text, DiskGeometry *geo)
{
   if (text == nullptr) {
      return false;
   }
   const char *p = text;
   DiskGeometry g;
   // "1024/255/63" gives 1024 cylinders, 255 heads and 63 sectors. "1024/255" fails because the
   // second number must end at a slash, and trailing text fails because the third must end the
   // string. The caller's geometry is untouched unless all three parse.
   if (!DiskParseNumber(&p, '/', &g.cylinders) || !DiskParseNumber(&p, '/', &g.heads) ||
       !DiskParseNumber(&p, '\0', &g.sectors)) {
      return false;
   }
   *geo = g;
   return true;
}

// On success the caller owns the file name and must free it. On failure the name is null and a
// message has been appended, so callers may free it in either case; the mode is written only on
// success.
bool
DiskGetModeConfig(const char *busKind, uint32_t channel, uint32_t unit, char **fileName,
                  DiskMode *mode)
{
   *fileName = Config_GetPathName(nullptr, "%s%u:%u.fileName", busKind, channel, unit);
   if (*fileName == nullptr) {
      Msg_Append("msg.disk.noFile", "Bad parameter %s%d:%d.fileName: no file specified.\n", busKind,
                 (int)channel, (int)unit);
      return false;
   }
   // A missing mode means persistent, while a misspelled one is an error rather than a silent
   // default.
   const char *text = Config_GetString("persistent", "%s%u:%u.mode", busKind, channel, unit);
   DiskMode m = Disk_ParseModeName(text);
   if (m == 0) {
      Msg_Append("msg.disk.badMode", "Bad parameter %s%d:%d.mode: \"%s\".\n", busKind, (int)channel,
                 (int)unit, text != nullptr ? text : "");
      free(*fileName);
      *fileName = nullptr;
      return false;
   }
   *mode = m;
   return true;
}

// Builds an unused name for a redo log in the shared temporary directory, taken from the last part
// of diskPath. It leaves no file behind; the caller creates it.
bool
DiskTempRedoLogName(const char *diskPath, char *name, size_t nameSize, bool removeStale)
{
   char *tmp = Hostinfo_GetTmpDir(TRUE);
   if (tmp == nullptr) {
      Msg_Append("msg.disk.tempDir.notFound", "Cannot create temporary redolog directory.\n");
      return false;
   }
   char dir[1024];
   Str_Sprintf(dir, sizeof dir, "%s/ostrel-temp", tmp);
   free(tmp);

   /* The directory is shared by every user of the host: it is made
    * sticky so that nobody removes or replaces another user's redo log,
    * and a symbolic link in its place is refused. */
   struct stat sb;
   if (lstat(dir, &sb) != 0) {
      // mkdir applies the umask: with 022 the mode 01777 would become 01755 and other users could
      // not create files there. The umask belongs to the whole process, so it is put back at once.
      mode_t old = umask(0);
      int rc = mkdir(dir, 01777);
      int err = errno;
      umask(old);
      // EEXIST means another process made the directory in the meantime, which is as good; the
      // second lstat then examines what is really there.
      if (rc != 0 && err != EEXIST) {
         Msg_Append("msg.disk.mkdir.tempRedoDirFailed", "Failed to make directory \"%s\":\n%s.\n",
                    dir, Msg_StrError(err));
         return false;
      }
      if (lstat(dir, &sb) != 0) {
         Msg_Append("msg.disk.mkdir.tempRedoDirFailed", "Failed to make directory \"%s\":\n%s.\n",
                    dir, Msg_StrError(errno));
         return false;
      }
   }
   // lstat does not follow links, so a symbolic link to a directory fails this test too.
   if (!S_ISDIR(sb.st_mode)) {
      Msg_Append("msg.disk.temp.notDir", "Cannot create temporary redolog in\n%s.\n", dir);
      return false;
   }
   if (removeStale) {
      HostPosix_RemoveStaleLocks(dir);
   }

   // For "/vm/a.dsk" the base is "a.dsk" and the pattern ends in "a.dsk_XXXXXX"; a path without a
   // slash is used whole.
   const char *base = strrchr(diskPath, '/');
   base = base != nullptr ? base + 1 : diskPath;
   char pattern[DISK_REDO_NAME_SIZE];
   Str_Sprintf(pattern, sizeof pattern, "%s/%s_XXXXXX", dir, base);
   /* The name is only reserved here; the redo log is made with an
    * exclusive create, so a name taken meanwhile makes that fail. */
   int fd = mkstemp(pattern);
   if (fd < 0) {
      Msg_Append("msg.disk.mktempFailed", "Failed to make temporary file \"%s\": %s.\n", pattern,
                 Msg_StrError(errno));
      return false;
   }
   close(fd);
   unlink(pattern);
   Str_Strcpy(name, pattern, nameSize);
   return true;
}

// Searches from the top disk down through its parents and keeps the first one with an access
// check, or null. The result points into the chain, so this must be called again whenever sh->disk
// changes.
void
DiskFindAccessCheck(DiskShared *sh)
{
   sh->accessCheck = nullptr;
   for (Disk *d = sh->disk; d != nullptr; d = d->parent) {
      if (d->accessCheck != nullptr) {
         sh->accessCheck = d;
         return;
      }
   }
}
