/*
 * DiskRedo.cpp --
 *
 *    The redo-log policy that the disk layer applies to every hard disk at
 *    power-on and power-off: find an existing redo log, ask what to do with
 *    it (commit, discard, append, keep) and choose the name of the next one.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/disk/Disk.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "lib/msg/Util.h"

namespace {

// Decides what becomes of a redo log found for a disk and which file name the next one gets.
// Disk_CheckRedoLog derives or searches for the name, then turns the keep flag, the log's size or
// the user's button into one answer. A commit opens the parent and the log, runs DiskCommit and
// unlinks the log afterwards; a discard goes straight to the unlink, and append and keep leave the
// file alone. The name goes back through redoName, and a switch to appending goes back through
// *mode.
const MsgButtonList kFoundOther[] = {{"msg.Commit", "Commit"},
                                     {"msg.Discard", "Discard"},
                                     {"msg.Cancel", "Cancel"},
                                     {nullptr, nullptr}};
// Order and labels both matter in these tables: the result of Msg_Question is used as an index,
// and the label found there is compared with the action names in Disk_CheckRedoLog.
const MsgButtonList kFoundUndoable[] = {{"msg.Commit", "Commit"},
                                        {"msg.Discard", "Discard"},
                                        {"msg.Append", "Append"},
                                        {"msg.Cancel", "Cancel"},
                                        {nullptr, nullptr}};
const MsgButtonList kOffOther[] = {
   {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {nullptr, nullptr}};
const MsgButtonList kOffUndoable[] = {
   {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {"msg.Keep", "Keep"}, {nullptr, nullptr}};

// The disk's own setting wins over the global one. An empty string counts as unset at both levels,
// so an empty per-disk value falls back to the global directory. Null makes the caller place the
// log next to the disk.
const char *
RedoLogDir(const char *diskName)
{
   const char *dir = Config_GetString(nullptr, "%s.redoLogDir", diskName);
   if (dir == nullptr || dir[0] == '\0') {
      dir = Config_GetString(nullptr, "redoLogDir");
   }
   return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

/* Commits the redo log into the disk; TRUE when it reached the disk. */
bool
RedoCommit(const char *diskName, const char *redoName, DiskMode mode, bool atPowerOn)
{
   Disk *parent = Disk_Open(diskName, TRUE, TRUE, atPowerOn, mode);
   if (parent == nullptr) {
      // This second open is a test: if read-only access works, the disk exists but can't be
      // written, and the user is told so. The commit fails either way.
      Disk *ro = Disk_Open(diskName, FALSE, FALSE, atPowerOn, mode);
      if (ro != nullptr) {
         Msg_Append("msg.cowdisk.cantCommit",
                    "Disk \"%s\" isn't writable.\nTo commit the changes, make it writable\n"
                    "and power on again.\n",
                    diskName);
         ro->close(ro);
      }
      return FALSE;
   }
   Disk *redo = COWDisk_Open(redoName, TRUE, parent, atPowerOn, mode);
   if (redo == DISK_PROBE_NOT_MINE || redo == DISK_PROBE_FAILED) {
      Warning("Open of %s failed\n", redoName);
      parent->close(parent);
      return FALSE;
   }
   if (!DiskLock(redoName, redo, TRUE, FALSE)) {
      redo->close(redo);
      return FALSE;
   }
   bool ok;
   if (DiskCommit == nullptr) {
      Msg_Append("msg.disk.noCommit", "Committing redo logs is not available.\n");
      ok = FALSE;
   } else {
      ok = DiskCommit(redo);
   }
   // The log is closed on success and failure alike, before the caller unlinks it. After a failed
   // commit the caller skips the unlink, so the log file stays.
   redo->close(redo);
   if (!ok) {
      Msg_Append("msg.disk.commitFailed", "Failed to commit \"%s\".\n", redoName);
   }
   return ok;
}

bool
RedoRemove(const char *redoName)
{
   if (File_UnlinkFollow(redoName) != 0) {
      Msg_Append("msg.disk.cantRemove", "Cannot remove \"%s\": %s.\n", redoName,
                 Msg_StrError(errno));
      return FALSE;
   }
   return TRUE;
}

/* "<dir>/<base>.REDO_" and six characters that make a name not yet in use. */
bool
RedoUniqueName(const char *dir, const char *diskName, char *redoName, size_t size)
{
   static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
   // Just the last path component goes into the new name: "/vm/a.dsk" with directory "/redo" gives
   // "/redo/a.dsk.REDO_" and six characters.
   const char *base = strrchr(diskName, '/');
   base = base != nullptr ? base + 1 : diskName;
   char pattern[4096];
   Str_Sprintf(pattern, sizeof pattern, "%s/%s.REDO_XXXXXX", dir, base);
   size_t len = strlen(pattern);
   unsigned seed = (unsigned)getpid() ^ COWDisk_NewGeneration();
   for (int attempt = 0; attempt < 1000; attempt++) {
      // Overwrites the last six characters in place, so the pattern can be reused by the next
      // attempt. The minus one leaves out the string's terminating zero, giving 62 usable
      // characters.
      for (size_t i = len - 6; i < len; i++) {
         pattern[i] = chars[rand_r(&seed) % (sizeof chars - 1)];
      }
      struct stat sb;
      // lstat doesn't follow links, so a dangling symbolic link counts as a name in use. An error
      // other than ENOENT also uses up an attempt.
      if (lstat(pattern, &sb) != 0 && errno == ENOENT) {
         Str_Strcpy(redoName, pattern, size);
         return TRUE;
      }
   }
   Msg_Append("msg.disk.mktempFailed", "Failed to make unique file name\"%s\": %s.\n", pattern,
              Msg_StrError(EEXIST));
   return FALSE;
}

} // namespace

bool
Disk_CheckRedoLog(char **diskName, char *redoName, size_t redoNameSize, DiskMode *mode, bool keep,
                  bool atPowerOn)
{
   bool undoable = *mode == DISK_MODE_UNDOABLE || *mode == DISK_MODE_UNDOABLE_APPENDING;
   const MsgButtonList *buttons =
      atPowerOn ? (undoable ? kFoundUndoable : kFoundOther) : (undoable ? kOffUndoable : kOffOther);
   // Has to come before *diskName is replaced below, because the name as passed in is part of the
   // configuration key.
   const char *dir = RedoLogDir(*diskName);
   bool exists;
   if (dir != nullptr) {
      char *full = Hostinfo_Fullpath(*diskName);
      if (full != nullptr) {
         free(*diskName);
         *diskName = full;
      }
      if (!COWDisk_FindRedoLog(*diskName, dir, redoName, redoNameSize, &exists)) {
         return FALSE;
      }
   } else {
      Str_Strcpy(redoName, *diskName, redoNameSize);
      Str_Strcat(redoName, ".REDO", redoNameSize);
      exists = File_Exists(redoName);
   }

   if (exists) {
      int64_t sectors = COWDisk_RedoLogSectors(redoName);
      if (sectors < 0) {
         return FALSE;
      }
      const char *answer;
      // The keep flag is tested before the size, so even an empty log is kept or appended to.
      // Without it, a log of zero sectors is discarded without a question.
      if (keep) {
         answer = atPowerOn ? "Append" : "Keep";
      } else if (sectors == 0) {
         answer = "Discard";
      } else {
         int choice;
         if (atPowerOn) {
            choice = Msg_Question(buttons, "msg.disk.redoLogExists",
                                  "A redo log for %s disk %s was found.\n", Disk_ModeName(*mode),
                                  *diskName);
         } else {
            choice = Msg_Question(buttons, "msg.disk.redoLogAction",
                                  "Select an action for the redo log of %s disk %s.\n",
                                  Disk_ModeName(*mode), *diskName);
         }
         int count = 0;
         while (buttons[count].key != nullptr) {
            count++;
         }
         // An index outside the table becomes an empty answer, which matches no action and ends in
         // the cancel branch, just as the Cancel label does.
         answer = choice >= 0 && choice < count ? buttons[choice].label : "";
      }

      if (strcasecmp(answer, "commit") == 0) {
         if (!RedoCommit(*diskName, redoName, *mode, atPowerOn)) {
            return FALSE;
         }
         return RedoRemove(redoName);
      }
      if (strcasecmp(answer, "discard") == 0) {
         // redoName still holds the removed file's name on return, so the next log can reuse that
         // path; no new unique name is made here.
         return RedoRemove(redoName);
      }
      if (strcasecmp(answer, "append") == 0) {
         *mode = DISK_MODE_UNDOABLE_APPENDING;
         return TRUE;
      }
      if (strcasecmp(answer, "keep") == 0) {
         return TRUE;
      }
      Msg_Append("msg.disk.cancelRedo", "Canceled redo operation.\n");
      return FALSE;
   }

   if (dir != nullptr) {
      return RedoUniqueName(dir, *diskName, redoName, redoNameSize);
   }
   return TRUE;
}
