/*
 * CheckpointSave.cpp --
 *
 *    The checkpoint power-on, the group "Checkpoint", monitor call 326
 *    and the save of a suspend or checkpoint file.
 *
 *    A save writes "<base>.saving" plus the extension and renames it over
 *    the final name only once the whole file is written, so a failed save
 *    leaves an older file of that name as it was and removes nothing but
 *    its own partial file.  A suspend whose guest memory is mapped from
 *    the suspend file it was resumed from writes that file in place: the
 *    memory is already there.
 */
#include "core/suspend/CheckpointSaveInt.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GuiServices.h"
#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "core/State.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

const char CheckpointTag[] = "F(501)";

namespace {

// Shared by the whole process rather than kept per machine; null until
// Checkpoint_SetSuspendToMemory installs a function.
void (*suspendToMemory)(void);

// Goes between base and extension: a checkpoint with base "/a/CPT" is written as
// "/a/CPT.saving.cpt" and then renamed to "/a/CPT.cpt".
const char kSavingSuffix[] = ".saving";

// Copies a configuration string, or its default, into a buffer that must hold CPT_BASE_MAX bytes.
// A longer value is cut to fit and is always terminated.
void
CheckpointCopyKey(char *out, const char *def, const char *key)
{
   const char *v = Config_GetString(def, "%s", key); // the store's text
   snprintf(out, CPT_BASE_MAX, "%s", v != nullptr ? v : def);
}


/* The library's configuration section moves its entries through these. */
bool
CheckpointLibSaving(void *cpt)
{
   return static_cast<CheckpointState *>(cpt)->mode == CPT_MODE_SAVE;
}


bool
CheckpointLibIsSuspendFile(void *cpt)
{
   return CheckpointFlowOf(static_cast<CheckpointState *>(cpt))->suspendFile;
}


// Moves one configuration entry in either direction. While saving, values of 1, 2, 4 or 8 bytes
// are written as plain items; other sizes, and everything during a restore, go through CPT_Block.
bool
CheckpointLibItem(void *cpt, const char *name, int32_t i1, int32_t i2, void *data, uint32_t size)
{
   CheckpointState *cs = static_cast<CheckpointState *>(cpt);
   if (cs->mode == CPT_MODE_SAVE && cs->dumper != nullptr &&
       (size == 1 || size == 2 || size == 4 || size == 8)) {
      DumperWriteItem(cs->dumper, name, i1, i2, data, size);
      return TRUE;
   }
   return CPT_Block(cs, name, i1, i2, data, size, -1) ? TRUE : FALSE;
}


void
CheckpointInstallLibHooks(void)
{
   // Starts from the hooks already installed, so that replacing these three leaves the others in
   // place.
   LibHooks hooks = *LibHooks_Get();
   hooks.cptSaving = CheckpointLibSaving;
   hooks.cptIsSuspendFile = CheckpointLibIsSuspendFile;
   hooks.cptItem = CheckpointLibItem;
   LibHooks_Set(&hooks);
}


// Callback of the group "Checkpoint", used for both saving and restoring; the mode in cs decides
// the direction. The device record is embedded in CheckpointFlow, so the flow is found by
// subtracting the member's offset.
bool
CheckpointFileGroup(CheckpointState *cs, Device *dev)
{
   CheckpointFlow *f = reinterpret_cast<CheckpointFlow *>(reinterpret_cast<uint8_t *>(dev) -
                                                          offsetof(CheckpointFlow, dev));
   CPT_Item32A(cs, "fileversion", -1, -1, &f->version);
   CPT_Item8A(cs, "apm_enabled", -1, -1, &f->apm);
   // Versions 1 to CPT_VERSION are accepted. Zero and anything newer than this program writes are
   // refused before the configuration section is touched.
   if (cs->mode == CPT_MODE_RESTORE && (f->version == 0 || f->version > CPT_VERSION)) {
      Msg_Post(MSG_INFO, "msg.checkpoint.fail",
               "Bad checkpoint version %d.\nMake sure this is a valid checkpoint file\n",
               (int)f->version);
      cs->mode = CPT_MODE_FAILED;
      return false;
   }
   // Config_Checkpoint can replace configuration values with those of the file. The present
   // setting of this key is put back afterwards, so a restore does not bring back an old reminder
   // state.
   bool remind = Config_GetBool(FALSE, "tools.remindInstall");
   Config_Checkpoint(cs);
   Config_SetBool(remind, "tools.remindInstall");
   return true;
}


// Ends the flow's life: drops a used suspend file, unmaps guest memory, frees the flow and records
// which saved state is left on disk. The order matters, since the dumper and the base name are
// needed before they are freed.
void
CheckpointPowerOff(Device *dev)
{
   CheckpointFlow *f = reinterpret_cast<CheckpointFlow *>(reinterpret_cast<uint8_t *>(dev) -
                                                          offsetof(CheckpointFlow, dev));
   VM *vm = f->vm;
   // The suspend file goes only if this run came from it and it was either fully restored or given
   // up. After "Retry", or after a new suspend was prepared, resumingSuspend is 0 and the file
   // stays.
   if (f->resumingSuspend && (f->resumeDone || f->discardSuspend)) {
      Dumper_Delete(f->cs.dumper, f->base, true);
   }
   if (f->mappedBase != nullptr) {
      /* Every device that used guest memory is off by now. */
      msync(f->mappedBase, f->mappedSize, MS_SYNC);
      munmap(f->mappedBase, f->mappedSize);
      // The pointer is cleared only if it still refers to this mapping; otherwise it belongs to
      // other memory.
      if (vm != nullptr && vm->guestMemBase == f->mappedBase) {
         vm->guestMemBase = nullptr;
      }
   }
   f->cs.mode = CPT_MODE_IDLE;
   Dumper_Free(&f->cs);
   // The checkpoint state is part of f, so the machine must let go of it before f is freed.
   if (vm != nullptr && vm->checkpoint == &f->cs) {
      vm->checkpoint = nullptr;
   }
   free(f);
   // Asked of the disk after the deletion above, so a used suspend file no longer counts. A
   // remaining suspend file takes precedence over a checkpoint.
   if (Checkpoint_SuspendFileExists()) {
      State_Set(STATE_SLOT_SAVED, STATE_SAVED_SUSPEND);
   } else if (Config_GetBool(FALSE, "checkpoint.checkpointed") && Checkpoint_IsCheckpointed()) {
      State_Set(STATE_SLOT_SAVED, STATE_SAVED_CHECKPOINT);
   } else {
      State_Set(STATE_SLOT_SAVED, STATE_SAVED_NONE);
   }
}


/* Restores the group "Checkpoint" at power-on (mode 4). */
bool
CheckpointRestoreFileGroup(CheckpointFlow *f)
{
   // An unsound or unreadable file sets CPT_MODE_FAILED, for which CheckpointResumeFailed offers
   // no retry.
   if (!CheckpointFileIsSound(f->base, f->suspendFile)) {
      f->cs.mode = CPT_MODE_FAILED;
      return false;
   }
   Dumper *d = f->cs.dumper;
   if (!Dumper_BeginRead(d, f->base, f->suspendFile, false)) {
      f->cs.mode = CPT_MODE_FAILED;
      return false;
   }
   bool ok = Dumper_OpenGroup(d, "Checkpoint");
   if (ok) {
      ok = CheckpointFileGroup(&f->cs, &f->dev);
      Dumper_CloseGroup(d, "Checkpoint");
   } else {
      // Unlike the groups read by CheckpointRestoreOne, this one is required: ok stays false and
      // the power-on fails.
      Log("   could not find group %s\n", "Checkpoint");
   }
   Dumper_EndRead(d, false);
   return ok;
}


/* Chooses the file the state goes to and checks that its file system has
 * room for guest memory and the rest, before any device is asked to save:
 * a save that runs out of space half-way leaves nothing usable. */
bool
CheckpointChooseFile(CheckpointFlow *f)
{
   char path[CPT_BASE_MAX + 8];
   // A named checkpoint reads its directory and name afresh, since the configuration may have
   // changed after power-on, and refuses to reuse an existing file. A suspend uses one fixed base
   // and may replace the older file.
   if (!f->suspendFile) {
      f->checkpointFlag = 1;
      f->suspendMark = 0;
      CheckpointCopyKey(f->dir, ".", "checkpoint.directory");
      CheckpointCopyKey(f->name, "CPT", "checkpoint.cptConfigName");
      if (access(f->dir, W_OK | X_OK) != 0) {
         Log("CPT: checkpoint directory %s is not writable\n", f->dir);
         return false;
      }
      if (!CheckpointJoin(f->base, f->dir, f->name) || CheckpointFileExists(f->base, false)) {
         Log("CPT: checkpoint file %s.cpt exists\n", f->base);
         return false;
      }
   } else {
      CheckpointSuspendBase(f->base);
      if (f->mappedMemory && strcmp(f->base, f->mappedFrom) != 0) {
         /* Guest memory lives in another file: this one gets a copy. */
         f->mappedMemory = 0;
      }
      // The mapping outlives a deleted directory entry, but writing in place would then leave no
      // file to find at the next power-on. Clearing mappedMemory makes CheckpointSave write a
      // complete new file.
      if (f->mappedMemory && !CheckpointFileExists(f->base, true)) {
         CheckpointFilePath(f->base, true, path);
         Msg_Post(MSG_INFO, "msg.checkpoint.deleted",
                  "The Suspend to Disk file %s was deleted!\nRecreating file\n", path);
         f->mappedMemory = 0;
      }
      f->checkpointFlag = 0;
      f->suspendMark = 1;
   }
   // A save in place already has its memory in the file, so only a new file needs the space check.
   if (!(f->suspendFile && f->mappedMemory)) {
      if (!CheckpointFilePath(f->base, f->suspendFile, path)) {
         return false;
      }
      // Cuts the path down to its directory for the free-space query: "/a/b/CPT.cpt" becomes
      // "/a/b/", and a bare file name becomes ".".
      char *slash = strrchr(path, '/');
      if (slash != nullptr) {
         slash[1] = '\0';
      } else {
         snprintf(path, sizeof path, ".");
      }
      // Guest memory plus 4,000,000 bytes for the other groups. For 65,536 pages that is
      // 268,435,456 + 4,000,000 = 272,435,456 bytes. The cast comes before the multiplication, as
      // 1,048,576 pages would already overflow 32 bits.
      int64_t need = (int64_t)PhysMem_GetRamPages() * 4096 + 4000000;
      int64_t avail = Hostinfo_GetFreeSpace(path);
      // A negative result does not block the save; only a known shortage does.
      if (avail >= 0 && avail < need) {
         Msg_Post(MSG_ERROR, "msg.checkpoint.nospace",
                  "There is not enough disk space to save the VM's state.\nPlease free up some "
                  "space and try again.\n");
         return false;
      }
   }
   // Keeps CheckpointPowerOff from deleting the file about to be written. It is done after the
   // checks, so a refused suspend leaves the earlier resume's clean-up as it was.
   if (f->suspendFile) {
      f->resumingSuspend = 0;
   }
   return true;
}


// First stage of a save, run while the mode is idle: it picks the file and asks each group with a
// prepare callback to get ready. It ends in CPT_MODE_SAVE on success and in CPT_MODE_IDLE after a
// failure, so that a later request can start over.
bool
CheckpointPrepareSave(CheckpointFlow *f)
{
   if (Config_GetPrefBool(TRUE, "hint.checkpoint.nfsmounted") && Hostinfo_IsRemoteFS(f->dir)) {
      int answer = Msg_Hint(TRUE, "hint.checkpoint.nfsmounted", MSG_HINT_OKCANCEL,
                            "The checkpoint file is being stored on a remote file system. You "
                            "will get much better performance if you specify a directory on a "
                            "local file system for your checkpoint file. You can specify a "
                            "directory for your checkpoint file by using the "
                            "\"checkpoint.directory\" configuration variable. (should really use "
                            "configuration editor).\n\nPress OK to continue, Cancel to abort.\n");
      if (answer == 1) {
         Msg_Append("msg.checkpoint.byuser", "Checkpoint save canceled by user request.\n");
         return false;
      }
   }
   f->cs.mode = CPT_MODE_PREPARE;
   if (!CheckpointChooseFile(f)) {
      f->cs.mode = CPT_MODE_IDLE;
      return false;
   }
   bool ok = true;
   for (int i = 0; i < Checkpoint_GroupCount(); i++) {
      CheckpointGroup *g = Checkpoint_GetGroup(i);
      // The loop goes on after a failure, so every prepare callback runs; one refusal is enough to
      // cancel the save.
      if (g->prepare != nullptr && !g->prepare(&f->cs, g->data)) {
         ok = false;
      }
   }
   // CheckpointUserCall accepts sub-code 3 only in CPT_MODE_SAVE, which makes this the permission
   // for the second stage.
   f->cs.mode = ok ? CPT_MODE_SAVE : CPT_MODE_IDLE;
   return ok;
}


// Writes the groups in registration order into the file named by writeBase and stops at the first
// failure. The same directory size must go to Dumper_BeginWrite and Dumper_End, hence the single
// count up front.
bool
CheckpointWriteGroups(CheckpointFlow *f, const char *writeBase)
{
   Dumper *d = f->cs.dumper;
   int entries = Checkpoint_DirectoryEntries();
   if (!Dumper_BeginWrite(d, entries, writeBase, f->suspendFile)) {
      return false;
   }
   bool ok = true;
   for (int i = 0; ok && i < Checkpoint_GroupCount(); i++) {
      CheckpointGroup *g = Checkpoint_GetGroup(i);
      if (g->checkpoint == nullptr) {
         continue;
      }
      ok = Dumper_BeginGroup(d, g->name);
      if (ok) {
         ok = g->checkpoint(&f->cs, g->data);
         Dumper_EndGroup(d);
      }
   }
   // Dumper_End stands first so that it runs even after a group failed; with the operands swapped,
   // the short circuit would skip it.
   return Dumper_End(d, entries) && ok;
}


/* The save itself (call 326 with sub-code 3). */
bool
CheckpointSave(CheckpointFlow *f)
{
   static const MsgButtonList buttons[] = {
      {"msg.checkpoint.continue", "Continue"},
      {"msg.checkpoint.poweroff", "PowerOff"},
      {nullptr, nullptr},
   };
   // A restore read the old file's version into this field, so it is set again before the group
   // "Checkpoint" writes it out.
   f->version = CPT_VERSION;
   f->cs.mode = CPT_MODE_SAVE;
   if (f->suspendFile) {
      f->powerOffAfterSave = 1;
   } else {
      int answer = Msg_Question(buttons, "msg.checkpoint.options",
                                "What would you like to do after the checkpoint is saved?\n");
      // Any answer other than the two buttons gives the checkpoint up. That returns true because
      // it is the user's choice and not an error to report.
      if (answer != 0 && answer != 1) {
         f->cs.mode = CPT_MODE_IDLE;
         return true;
      }
      f->powerOffAfterSave = answer == 1;
   }

   bool inPlace = f->suspendFile && f->mappedMemory;
   char finalPath[CPT_BASE_MAX + 8], writePath[CPT_BASE_MAX + 16];
   bool ok = CheckpointFilePath(f->base, f->suspendFile, finalPath);
   if (inPlace) {
      // snprintf returns the length it wanted to write, so a result at or above the buffer size
      // means that the name was cut. Such a save fails rather than write to a different name.
      snprintf(f->writeBase, sizeof f->writeBase, "%s", f->base);
   } else if ((size_t)snprintf(f->writeBase, sizeof f->writeBase, "%s%s", f->base, kSavingSuffix) >=
              sizeof f->writeBase) {
      ok = false;
   }
   ok = ok && CheckpointFilePath(f->writeBase, f->suspendFile, writePath);
   if (ok && !inPlace) {
      CheckpointRemoveOwnFile(writePath); // a stale partial file or a link
   }
   ok = ok && CheckpointWriteGroups(f, f->writeBase);
   if (ok && !inPlace) {
      // CheckpointChooseFile checked this too, but the name may have been taken since then. For a
      // suspend, rename replaces the older file in one step.
      if (!f->suspendFile && File_Exists(finalPath)) {
         ok = false; // a checkpoint never replaces another
      } else if (rename(writePath, finalPath) != 0) {
         Log("CPT: cannot rename %s to %s: %s\n", writePath, finalPath, Msg_StrError(errno));
         ok = false;
      }
   }
   if (!ok) {
      // A file written in place is kept even after a failure, since guest memory is mapped from
      // it.
      if (!inPlace) {
         CheckpointRemoveOwnFile(writePath);
      }
      Msg_Post(MSG_ERROR, "msg.checkpoint.save.fail",
               "Error encountered while saving VM state. Please try again\n");
      f->cs.mode = CPT_MODE_IDLE;
      return false;
   }

   if (f->checkpointFlag) {
      char cfg[CPT_BASE_MAX + 8];
      // Set before the configuration is saved, so that the copy beside the checkpoint can carry
      // the flag. A copy that cannot be written is reported but does not fail the save.
      Config_SetBool(TRUE, "checkpoint.checkpointed");
      snprintf(cfg, sizeof cfg, "%s.cfg", f->base);
      if (!Gui().saveConfigAs(cfg)) {
         Msg_Post(MSG_ERROR, "msg.main.notsaved", "Configuration not saved.\n");
      } else {
         chmod(cfg, 0755);
      }
   } else if (f->mappedMemory && f->mappedBase != nullptr) {
      char *old = Gui().setStatusText("Saving VM state, please wait.");
      Gui().setBusyCursor(true);
      msync(f->mappedBase, f->mappedSize, MS_SYNC);
      Gui().setBusyCursor(false);
      // setStatusText hands back the text it replaced. The second call puts the earlier text back
      // and returns ours, and both are freed here.
      free(Gui().setStatusText(old));
      free(old);
   }
   // The mode stays CPT_MODE_SAVE until CheckpointPowerOff, so a new prepare or suspend request is
   // turned away as busy in the meantime. Without a power-off it returns to idle at once.
   if (f->powerOffAfterSave) {
      MainRequestPowerOff();
      State_Set(STATE_SLOT_SAVED, f->checkpointFlag ? STATE_SAVED_CHECKPOINT : STATE_SAVED_SUSPEND);
   } else {
      f->cs.mode = CPT_MODE_IDLE;
   }
   return true;
}


void
CheckpointSaveFailed(uint32_t subCode)
{
   /* Only the save's own partial file was removed: an older suspend file
    * or checkpoint stays. */
   if (subCode == CPT_CALL_PREPARE || subCode == CPT_CALL_SAVE || subCode == CPT_CALL_SUSPEND) {
      Config_SetBool(FALSE, "checkpoint.checkpointed");
   }
}


// Prepares the save and then posts action 413 with stage 3 instead of saving directly. The monitor
// answers with sub-code 3 once the guest is stopped, and only then does CheckpointSave write the
// file.
void
CheckpointStartSave(CheckpointFlow *f, uint32_t subCode)
{
   if (f->cs.mode != CPT_MODE_IDLE) {
      Log("CPT: checkpoint request while busy (mode %d)\n", (int)f->cs.mode);
      return;
   }
   if (CheckpointPrepareSave(f)) {
      MonitorAction_Post(f->vm, MonitorAction{MACTION_CHECKPOINT, CPT_STAGE_SAVE, 0, 0});
      return;
   }
   Msg_Post(MSG_ERROR, "msg.checkpoint.savesync.fail",
            "Error encountered while saving checkpoint %s.\n", f->base);
   CheckpointSaveFailed(subCode);
}

} // namespace


void
CheckpointSetSavedState(CheckpointFlow *)
{
   State_Set(STATE_SLOT_SAVED, STATE_SAVED_NONE);
}


// Handler for the monitor's side of the hand-shake, with the sub-code in word 1 of the block. It
// returns CPT_CALL_RESULT in all cases, so failures show up in messages and in the mode, not in
// the return value.
uint32_t
CheckpointUserCall(void *data, uint32_t *block)
{
   VM *vm = static_cast<VM *>(data);
   CheckpointFlow *f = CheckpointFlowOf(vm);
   if (f == nullptr) {
      return CPT_CALL_RESULT;
   }
   uint32_t subCode = block[1];
   // Valid only during this call; it is cleared before returning because the block belongs to the
   // caller.
   f->callBlock = block;
   switch (subCode) {
   case CPT_CALL_PREPARE:
      // The target is switched only when idle. Changing suspendFile during a running save would
      // send its remaining steps to the other kind of file.
      if (f->cs.mode == CPT_MODE_IDLE) {
         f->suspendFile = 0;
      }
      CheckpointStartSave(f, subCode);
      break;
   case CPT_CALL_SUSPEND:
      if (!Config_GetBool(TRUE, "suspendToDisk")) {
         if (suspendToMemory == nullptr) {
            Log("CPT: suspend in memory is not available\n");
         } else {
            suspendToMemory();
         }
         break;
      }
      if (f->cs.mode == CPT_MODE_IDLE) {
         f->suspendFile = 1;
      }
      CheckpointStartSave(f, subCode);
      break;
   case CPT_CALL_SAVE: {
      // A save must follow a successful CheckpointPrepareSave; otherwise neither the file nor the
      // groups would be ready.
      if (f->cs.mode != CPT_MODE_SAVE) {
         Log("CPT: save without preparation ignored\n");
         break;
      }
      bool ok = CheckpointSave(f);
      Gui().updateSuspendedMRU(ok, false);
      if (!ok) {
         Msg_Post(MSG_ERROR, "msg.checkpoint.save.fail2",
                  "Error encountered while saving checkpoint %s.\nExiting and restarting Ostrel "
                  "is recommended.\n",
                  f->base);
         CheckpointSaveFailed(subCode);
      }
      break;
   }
   case CPT_CALL_RESTORED:
      CheckpointRestoreDone(f);
      break;
   case CPT_CALL_DESCRIPTORS:
      // Eight records of 12 bytes start at byte 8 of the block, so the last one begins at 8 + 12 *
      // 7 = 92 and ends at byte 104.
      CheckpointCopyDescriptors(&f->cs);
      break;
   default:
      break;
   }
   f->callBlock = nullptr;
   return CPT_CALL_RESULT;
}


// Creates the flow, hooks it into the machine and looks for a state to resume. Only the group
// "Checkpoint" is read here; memory follows in Checkpoint_RestoreMemory and the rest in
// Checkpoint_ResumeVM, both of which depend on CPT_MODE_RESTORE being left set.
bool
Checkpoint_PowerOn(VM *vm)
{
   CheckpointFlow *f = static_cast<CheckpointFlow *>(calloc(1, sizeof *f));
   if (f == nullptr) {
      Warning("%s:%d fail alloc mem\n", CheckpointTag, __LINE__);
      return false;
   }
   Checkpoint_Init();
   // A configuration marked as checkpointed must not start without its checkpoint file. Nothing is
   // registered yet, so freeing f is all the clean-up needed.
   if (Config_GetBool(FALSE, "checkpoint.checkpointed") && !Checkpoint_IsCheckpointed()) {
      free(f);
      return false;
   }
   f->vm = vm;
   vm->checkpoint = &f->cs;
   Checkpoint_RegisterCPUGroups(vm);
   MonitorLoop_RegisterHandler(vm, MONCALL_CHECKPOINT, CheckpointUserCall, vm);
   f->dev.name = "Checkpoint";
   f->dev.powerOff = CheckpointPowerOff;
   f->dev.checkpoint = CheckpointFileGroup;
   Device_Add(vm, &f->dev);
   CheckpointInstallLibHooks();

   f->version = CPT_VERSION;
   CheckpointCopyKey(f->dir, ".", "checkpoint.directory");
   CheckpointCopyKey(f->name, "CPT", "checkpoint.cptConfigName");
   f->cs.mode = CPT_MODE_IDLE;
   if (vm->misc != nullptr) {
      reinterpret_cast<uint8_t *>(vm->misc)[MISC_RESTORED_FLAG_BYTE] = 0;
   }
   CheckpointDumperAlloc(&f->cs);

   // A reset starts the guest afresh and must not pick up a saved state. Otherwise a suspend file
   // is preferred to a checkpoint.
   if (!vm->resetting) {
      char suspendBase[CPT_BASE_MAX];
      CheckpointSuspendBase(suspendBase);
      if (CheckpointFileExists(suspendBase, true)) {
         snprintf(f->base, sizeof f->base, "%s", suspendBase);
         f->suspendFile = f->suspendMark = f->resumingSuspend = 1;
         f->checkpointFlag = 0;
         f->cs.mode = CPT_MODE_RESTORE;
      } else if (Checkpoint_IsCheckpointed()) {
         bool fits = CheckpointJoin(f->base, f->dir, f->name);
         f->checkpointFlag = 1;
         f->resumingSuspend = f->suspendMark = f->suspendFile = 0;
         if (fits && CheckpointFileExists(f->base, false)) {
            f->cs.mode = CPT_MODE_RESTORE;
         } else {
            Log("Could not find checkpoint file %s\n", f->base);
         }
      }
   }
   if (f->cs.mode == CPT_MODE_RESTORE && !CheckpointRestoreFileGroup(f)) {
      Msg_Post(MSG_ERROR, "msg.checkpoint.restore.fail",
               "Error encountered while trying to resume virtual machine.\n");
      CheckpointResumeFailed(f);
      // f is not freed here: the device record inside it is registered, and CheckpointPowerOff
      // releases it and deletes a discarded suspend file.
      return false;
   }
   CheckpointSetSavedState(f);
   return true;
}


// Returns the mode itself, so a pending or failed restore counts as well as a save; without a flow
// the answer is 0.
int
Checkpoint_IsSaving(VM *vm)
{
   CheckpointFlow *f = CheckpointFlowOf(vm);
   return f != nullptr ? f->cs.mode : 0;
}


void
Checkpoint_SetSuspendToMemory(void (*fn)(void))
{
   suspendToMemory = fn;
}


// The flag is written to the file as "apm_enabled" and is cleared again by CheckpointRestoreDone.
void
Checkpoint_SetAPMSuspend(VM *vm)
{
   CheckpointFlow *f = CheckpointFlowOf(vm);
   if (f != nullptr) {
      f->apm = 1;
   }
}


bool
Checkpoint_IsSuspendFile(const CheckpointState *cs)
{
   return CheckpointFlowOf(const_cast<CheckpointState *>(cs))->suspendFile != 0;
}


// Differs from Checkpoint_IsSuspendFile after a successful resume: CheckpointRestore clears
// suspendFile but leaves suspendMark set.
bool
Checkpoint_SuspendMark(const CheckpointState *cs)
{
   return CheckpointFlowOf(const_cast<CheckpointState *>(cs))->suspendMark != 0;
}


// Lets another component's group choose the outcome of a failed restore: CPT_MODE_RETRY leads to
// the question about a transient error, CPT_MODE_FAILED to the message without a choice.
void
Checkpoint_SetMode(CheckpointState *cs, int32_t mode)
{
   cs->mode = mode;
}
