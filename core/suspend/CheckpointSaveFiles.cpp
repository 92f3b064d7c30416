/*
 * CheckpointSaveFiles.cpp --
 *
 *    Names and files of suspend and checkpoint state: the suspend base,
 *    the checkpoint file and its configuration copy, the disks'
 *    checkpointed redo logs, the soundness check of a file before it is
 *    read, and the steps of "Save As Checkpoint".
 */
#include "core/suspend/CheckpointSaveInt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "core/GuiServices.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Builds the value from single bytes, lowest first, so neither host byte order nor alignment
// matters: bytes 10 02 00 00 (hex) give 0x210, or 528. The casts come before the shifts so that a
// top byte of 0x80 or more isn't shifted into the sign bit of an int.
uint32_t
FilesLE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}


/* Walks the items of one group the way the reader does; false when an
 * item or a large item's data lies outside the file. */
bool
FilesGroupIsSound(FILE *fp, uint64_t fileSize, uint32_t offset, uint32_t size)
{
   // The sum is made in 64 bits; in 32 bits offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10
   // and end the walk at once.
   uint64_t end = (uint64_t)offset + size;
   if (fseek(fp, (long)offset, SEEK_SET) != 0) {
      return false;
   }
   for (;;) {
      long pos = ftell(fp);
      if (pos < 0 || (uint64_t)pos >= end) {
         return true;
      }
      uint8_t h[2];
      if (fread(h, 1, 2, fp) != 2) {
         return false;
      }
      uint32_t header = (uint32_t)h[0] | (uint32_t)h[1] << 8;
      // The name length is in the high byte, the index count in bits 6 and 7 and the data size in
      // the low six bits. Header 0x0344 means a 3-byte name, one index and 4 data bytes, so the
      // walk skips 3 + 4 * 1 = 7 bytes and then 4 more.
      uint32_t len = header >> 8, nIdx = (header >> 6) & 3, data = header & 0x3F;
      if (header == 0 || len < 1 || len > CPT_NAME_MAX || nIdx > 2) {
         return true; // the reader stops here too
      }
      if (fseek(fp, (long)(len + 4 * nIdx), SEEK_CUR) != 0) {
         return false;
      }
      if (data == CPT_LARGE) {
         uint8_t lo[8];
         if (fread(lo, 1, 8, fp) != 8) {
            return false;
         }
         // A large item keeps a length and an absolute file offset here instead of inline data.
         // Both are widened to 64 bits so that their sum can't wrap below the file size.
         uint64_t length = FilesLE32(lo), dataOffset = FilesLE32(lo + 4);
         if (dataOffset + length > fileSize) {
            return false;
         }
         if (fseek(fp, (long)(dataOffset + length), SEEK_SET) != 0) {
            return false;
         }
      } else if (fseek(fp, (long)data, SEEK_CUR) != 0) {
         return false;
      }
   }
}


// A device counts only if it is marked present. A missing deviceType falls back to the hard disk
// type of its bus, so such a drive counts too, while another type excludes it.
bool
FilesIsHardDisk(const char *bus, int c, int u)
{
   if (!Config_GetBool(FALSE, "%s%d:%d.present", bus, c, u)) {
      return false;
   }
   bool ide = strcmp(bus, "ide") == 0;
   const char *type =
      Config_GetString(ide ? "ata-hardDisk" : "scsi-hardDisk", "%s%d:%d.deviceType", bus, c, u);
   return type != nullptr && strcasecmp(type, ide ? "ata-hardDisk" : "scsi-hardDisk") == 0;
}


// Returning false ends the walk over the disks and becomes the result of the whole walk.
typedef bool (*FilesDiskFn)(const char *bus, int c, int u, void *data);

/* Present IDE and SCSI hard disks, in order; stops at the first false. */
bool
FilesForEachHardDisk(FilesDiskFn fn, void *data)
{
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         // The order of the test matters: a slot without a hard disk is passed over without
         // calling fn and doesn't end the walk.
         if (FilesIsHardDisk("ide", c, u) && !fn("ide", c, u, data)) {
            return false;
         }
      }
   }
   for (int a = 0; a < 2; a++) {
      // Targets of an absent adapter are ignored, even when their own keys say they are present.
      if (!Config_GetBool(FALSE, "scsi%d.present", a)) {
         continue;
      }
      for (int t = 0; t < 16; t++) {
         if (FilesIsHardDisk("scsi", a, t) && !fn("scsi", a, t, data)) {
            return false;
         }
      }
   }
   return true;
}


// A disk without a mode key is taken as persistent and therefore refused. Since false ends the
// walk, the message names just the first such disk.
bool
FilesCheckMode(const char *bus, int c, int u, void *)
{
   const char *mode = Config_GetString("persistent", "%s%d:%d.mode", bus, c, u);
   bool ok = mode == nullptr || strcasecmp(mode, "persistent") != 0;
   if (!ok) {
      const char *file = Config_GetString("", "%s%d:%d.fileName", bus, c, u);
      Msg_Post(MSG_INFO, "msg.checkpoint.DiskBbadMode",
               "We cannot checkpoint %s because the device is in %s mode.\n",
               file != nullptr ? file : "", mode);
   }
   return ok;
}


/* The temporary redo log that a suspend saved for the drive, at most
 * DISK_REDO_NAME_SIZE bytes and always terminated. */
bool
FilesGetRedoLogName(const char *cptBase, const char *group, char *out, size_t outSize)
{
   // A private state in restore mode makes the CPT calls below read from the file, apart from any
   // checkpoint state the machine itself has.
   CheckpointState cs = {};
   cs.mode = CPT_MODE_RESTORE;
   CheckpointDumperAlloc(&cs);
   bool ok = Dumper_BeginRead(cs.dumper, cptBase, false, false);
   if (ok && !Dumper_OpenGroup(cs.dumper, group)) {
      Log("CPTGET: group %s not found in file\n", group);
      ok = false;
   }
   uint32_t len = 0;
   // The stored length is checked against the buffer before CPT_Block puts that many bytes into
   // it. A length equal to outSize is accepted, which is why the last byte is set to zero
   // afterwards.
   ok = ok && CPT_Item32A(&cs, "tempRedoLogNameLen", -1, -1, &len) && len > 1 && len <= outSize;
   if (ok) {
      memset(out, 0, outSize);
      ok = CPT_Block(&cs, "tempRedoLogName", -1, -1, out, len, -1);
      out[outSize - 1] = '\0';
      ok = ok && out[0] != '\0';
   }
   // Reached on success and failure alike, so the read is ended only if a file is open, while the
   // dumper is freed in either case.
   if (cs.dumper->file != nullptr) {
      Dumper_EndRead(cs.dumper, false);
   }
   Dumper_Free(&cs);
   return ok;
}


// What the disk walk hands to FilesConvertDisk: the checkpoint's path without extension and its
// bare name. Both pointers are borrowed and must outlive the walk.
struct FilesConvert {
   const char *cptBase;
   const char *cptName;
};

// Finds the disk's redo log according to its mode, moves it to the checkpoint's name for that
// disk, then points the configuration at it. A mode other than undoable or nonPersistent fails and
// ends the walk.
bool
FilesConvertDisk(const char *bus, int c, int u, void *data)
{
   const FilesConvert *cv = static_cast<const FilesConvert *>(data);
   /* Copies: the keys change below. */
   char mode[64], file[1024];
   snprintf(mode, sizeof mode, "%s", Config_GetString("persistent", "%s%d:%d.mode", bus, c, u));
   snprintf(file, sizeof file, "%s", Config_GetString("", "%s%d:%d.fileName", bus, c, u));
   // The 8 extra bytes leave room for ".REDO": a file name of 1023 characters needs 1023 + 5 + 1 =
   // 1029 of the 1032 bytes.
   char redo[1024 + 8] = "";
   bool ok = true;
   if (strcasecmp(mode, "undoable") == 0) {
      snprintf(redo, sizeof redo, "%s.REDO", file);
   } else if (strcasecmp(mode, "nonPersistent") == 0) {
      // The log's name can't be derived from the disk's file name in this mode; it is read from
      // the saved state, in the group named after the drive, such as "scsi0:3".
      char group[32];
      snprintf(group, sizeof group, "%s%d:%d", bus, c, u);
      if (!FilesGetRedoLogName(cv->cptBase, group, redo, sizeof redo)) {
         Log("Checkpoint_SaveFromSuspend: Failed to get redologName\n");
         ok = false;
      }
   } else {
      Log("Checkpoint_SaveFromSuspend: disk %s%d:%d in mode %s cannot be checkpointed\n", bus, c, u,
          mode);
      ok = false;
   }
   if (ok) {
      // A disk without a redo log file isn't an error: it keeps its file name and only its mode
      // changes.
      if (File_Exists(redo)) {
         char target[1024];
         Checkpoint_RedoLogName(file, cv->cptName, target, sizeof target);
         if (File_RenameOrCopy(redo, target)) {
            Config_SetString(target, "%s%d:%d.fileName", bus, c, u);
         }
      }
      Config_SetString("nonpersistent", "%s%d:%d.mode", bus, c, u);
   }
   return ok;
}

} // namespace


bool
CheckpointFilePath(const char *base, bool suspendFile, char *out)
{
   // snprintf returns the length it wanted to write, so a cut-off path gives false. The cast also
   // turns a negative error result into a huge number, which fails the same test.
   return (size_t)snprintf(out, CPT_BASE_MAX, "%s%s", base, suspendFile ? ".std" : ".cpt") <
          CPT_BASE_MAX;
}


bool
CheckpointJoin(char *out, const char *dir, const char *name)
{
   return (size_t)snprintf(out, CPT_BASE_MAX, "%s/%s", dir, name) < CPT_BASE_MAX;
}


// A base too long to form a path is reported as not existing.
bool
CheckpointFileExists(const char *base, bool suspendFile)
{
   char path[CPT_BASE_MAX];
   return CheckpointFilePath(base, suspendFile, path) && File_Exists(path);
}


void
CheckpointRemoveOwnFile(const char *path)
{
   // A file that can't be removed, or isn't there, is passed over silently; only a real deletion
   // is logged.
   if (unlink(path) == 0) {
      Log("Deleting checkpoint file %s\n", path);
   }
}


// False means damage found here. A file that can't be opened or has a wrong magic number gives
// true, so callers must not take true as proof that it can be read.
bool
CheckpointFileIsSound(const char *base, bool suspendFile)
{
   char path[CPT_BASE_MAX];
   if (!CheckpointFilePath(base, suspendFile, path)) {
      return false;
   }
   FILE *fp = fopen(path, "rb");
   if (fp == nullptr) {
      return true; // the reader reports it
   }
   struct stat st;
   uint8_t head[CPT_HEADER_SIZE];
   bool ok = fstat(fileno(fp), &st) == 0;
   uint64_t fileSize = ok ? (uint64_t)st.st_size : 0;
   if (ok && (fread(head, 1, sizeof head, fp) != sizeof head || FilesLE32(head) != CPT_MAGIC)) {
      fclose(fp);
      return true; // the reader reports a bad magic number
   }
   uint32_t groups = ok ? FilesLE32(head + 8) : 0;
   // The count is limited and the whole directory must fit in the file before any entry is read.
   ok = ok && groups <= CPT_MAX_GROUPS &&
        CPT_HEADER_SIZE + (uint64_t)CPT_DIR_ENTRY_SIZE * groups <= fileSize;
   // First byte after the directory; a group that starts before it would overlap the directory.
   uint64_t dirEnd = CPT_HEADER_SIZE + (uint64_t)CPT_DIR_ENTRY_SIZE * groups;
   for (uint32_t i = 0; ok && i < groups; i++) {
      uint8_t e[CPT_DIR_ENTRY_SIZE];
      // Each entry needs its own seek because checking the previous group moved the file position.
      ok = fseek(fp, (long)(CPT_HEADER_SIZE + CPT_DIR_ENTRY_SIZE * i), SEEK_SET) == 0 &&
           fread(e, 1, sizeof e, fp) == sizeof e;
      // With a size of 100 in a file of 1000 bytes, the offset may be at most 898, as two bytes
      // must remain after the group.
      uint32_t offset = ok ? FilesLE32(e + 64) : 0, size = ok ? FilesLE32(e + 68) : 0;
      /* A group ends with a 16-bit zero and the file with one more. */
      ok = ok && offset >= dirEnd && size >= 2 && (uint64_t)offset + size + 2 <= fileSize &&
           FilesGroupIsSound(fp, fileSize, offset, size);
   }
   fclose(fp);
   if (!ok) {
      Log("CPT: checkpoint file %s is damaged\n", path);
      Msg_Append("msg.checkpoint.badMagic",
                 "The suspended state of the virtual machine cannot be\nresumed since it is no "
                 "longer valid.\n\n");
   }
   return ok;
}


// The buffer must hold CPT_BASE_MAX bytes. The configuration name is a heap string that is freed
// here, and "suspend" stands in when there is none.
void
CheckpointSuspendBase(char *out)
{
   char *name = Gui().getConfigName();
   snprintf(out, CPT_BASE_MAX, "%s", name != nullptr ? name : "suspend");
   free(name);
}


bool
Checkpoint_SuspendFileExists(void)
{
   char base[CPT_BASE_MAX];
   CheckpointSuspendBase(base);
   return CheckpointFileExists(base, true);
}


// The configuration flag alone isn't enough: if the checkpoint file is missing, the user is warned
// and the answer is false. With neither key set, the path tried is "./CPT.cpt".
bool
Checkpoint_IsCheckpointed(void)
{
   if (!Config_GetBool(FALSE, "checkpoint.checkpointed")) {
      return false;
   }
   const char *dir = Config_GetString(".", "checkpoint.directory");
   const char *name = Config_GetString("CPT", "checkpoint.cptConfigName");
   char path[CPT_BASE_MAX];
   snprintf(path, sizeof path, "%s/%s.cpt", dir != nullptr ? dir : ".",
            name != nullptr ? name : "CPT");
   if (File_Exists(path)) {
      return true;
   }
   Msg_Post(MSG_WARNING, "msg.cpt.nofile",
            "Specified checkpoint file '%s' does not exist.\n(Please run ostrel from the "
            "checkpoint directory for now).Bug 3641\n",
            path);
   return false;
}


// Puts the checkpoint name before the last path component, so the log stays in the disk's
// directory. No separator is added, so dirLen has to include it: with dirLen 6, "disks/a.dsk" and
// "CPT" give "disks/CPT.a.dsk".
void
Checkpoint_RedoLogName(const char *diskFile, const char *cptName, char *out, size_t outSize)
{
   const char *base;
   int dirLen = File_SplitName(diskFile, &base);
   snprintf(out, outSize, "%.*s%s.%s", dirLen, diskFile, cptName, base);
}


// The caller frees the result, which is null when there is no configuration name or no memory.
char *
Checkpoint_ConfigCopyName(void)
{
   const char *cfgDir = Config_GetString(".", "checkpoint.directory");
   char *dir =
      cfgDir == nullptr || strcmp(cfgDir, ".") == 0 ? Gui().getConfigDir() : strdup(cfgDir);
   // The name recorded by Checkpoint_SetConfig comes first, so copies are still named after the
   // configuration the checkpoint was made from.
   const char *oldName = Config_GetString(nullptr, "checkpoint.oldConfigName");
   char *old = oldName != nullptr ? strdup(oldName) : Gui().getConfigName();
   char *result = nullptr;
   if (old != nullptr) {
      // The additions need 14 bytes at most, terminator included, as in "/", "_CPT-001" and
      // ".cfg", so 32 is ample.
      size_t size = strlen(dir != nullptr ? dir : ".") + strlen(old) + 32;
      result = static_cast<char *>(malloc(size));
      for (int n = 1; result != nullptr && n <= 999; n++) {
         snprintf(result, size, "%s/%s_%s-%03d%s", dir != nullptr ? dir : ".", old, "CPT", n,
                  ".cfg");
         // Takes the first free number: if 001 exists, 002 is tried. Number 999 ends the search
         // and is returned whether or not that file exists.
         if (n == 999 || !File_Exists(result)) {
            break;
         }
      }
   }
   free(dir);
   free(old);
   return result;
}


// True means that the name is taken and the user has been told, so the caller should not go on
// with the save.
bool
Checkpoint_CheckFilesExist(const char *dir, const char *name)
{
   char base[CPT_BASE_MAX], path[CPT_BASE_MAX];
   snprintf(base, sizeof base, "%s/%s", dir, name);
   for (bool suspend : {true, false}) {
      if (CheckpointFilePath(base, suspend, path) && File_Exists(path)) {
         Msg_Post(MSG_INFO, "msg.checkpoint.FilesExist",
                  "Checkpoint file %s exists.\nPlease choose another name. The checkpoint will "
                  "not be saved.\n",
                  path);
         return true;
      }
   }
   return false;
}


// Records the checkpoint in the configuration and moves the suspend file to "<dir>/<name>.std",
// the name under which Checkpoint_SaveFromSuspend looks for it.
void
Checkpoint_SetConfig(const char *curDir, const char *dir, const char *name)
{
   char *old = Gui().getConfigName();
   Config_SetBool(TRUE, "checkpoint.checkpointed");
   if (old != nullptr) {
      Config_SetString(old, "checkpoint.oldConfigName");
   }
   Config_SetString(name, "checkpoint.cptConfigName");
   if (strcmp(dir, ".") != 0) {
      Config_SetString(dir, "checkpoint.directory");
   }
   char from[CPT_BASE_MAX], to[CPT_BASE_MAX];
   // The fallback has to match the one in CheckpointSuspendBase, or the suspend file of an unnamed
   // machine would not be found.
   snprintf(from, sizeof from, "%s/%s.std", curDir, old != nullptr ? old : "suspend");
   snprintf(to, sizeof to, "%s/%s.std", dir, name);
   if (File_Exists(from) && !File_RenameOrCopy(from, to)) {
      Log("CPT: cannot move %s to %s\n", from, to);
   }
   free(old);
}


// A machine without hard disks passes, as the walk then finds nothing to refuse.
bool
Checkpoint_CheckDiskModes(void)
{
   return FilesForEachHardDisk(FilesCheckMode, nullptr);
}


// Turns the suspend file into the checkpoint file first and converts the disks after it. Since the
// disks are done one by one, false can come after the state file and earlier disks have been
// moved.
bool
Checkpoint_SaveFromSuspend(const char *dir, const char *name)
{
   char base[CPT_BASE_MAX], from[CPT_BASE_MAX], to[CPT_BASE_MAX];
   snprintf(base, sizeof base, "%s/%s", dir, name);
   if (!CheckpointFilePath(base, true, from) || !CheckpointFilePath(base, false, to) ||
       !File_RenameOrCopy(from, to)) {
      return false;
   }
   FilesConvert cv = {base, name};
   return FilesForEachHardDisk(FilesConvertDisk, &cv);
}
