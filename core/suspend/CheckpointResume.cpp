/*
 * CheckpointResume.cpp --
 *
 *    Resume from a suspend file or restore from a checkpoint at power-on,
 *    the questions after a failed resume, the monitor's "restored"
 *    notification and the restore of guest memory.
 *
 *    A file is checked for soundness (header, directory and groups inside
 *    it) before any group is read, and a state that cannot be restored
 *    (a damaged file, a processor that saves its floating-point state
 *    differently) fails the resume with a message and mode 9: it never
 *    stops the program.
 */
#include "core/suspend/CheckpointSaveInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/boundary/GuestRpc.h"
#include "core/GuiServices.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// The guest gets the text without its terminating null: sizeof gives 17 and the sender passes 16.
const char kTimeSync[] = "Time_Synchronize";

// Restores one group through its own checkpoint callback while the mode is CPT_MODE_RESTORE. A
// group that the file does not contain counts as success and leaves that component as power-on
// made it; only a callback that reports failure fails the restore.
bool
CheckpointRestoreOne(CheckpointFlow *f, CheckpointGroup *g, char *path)
{
   Dumper *d = f->cs.dumper;
   Log("  restoring %s\n", g->name);
   if (!Dumper_OpenGroup(d, g->name)) {
      Log("   could not find group %s\n", g->name);
      return true;
   }
   bool ok = g->checkpoint(&f->cs, g->data);
   Dumper_CloseGroup(d, g->name);
   if (!ok) {
      Msg_Post(MSG_ERROR, "msg.checkpoint.restoregroup.fail",
               "Error encountered while trying to restore\n%s state from file %s.\n", g->name,
               path);
   }
   return ok;
}


/* Reads the "memory" group into the guest memory that the monitor
 * start-up made, when it has not been mapped or read yet. */
bool
CheckpointRestoreMemoryInPlace(CheckpointFlow *f)
{
   // Checkpoint_RestoreMemory may have brought the memory back already, during the monitor
   // start-up; reading it a second time would be wasted work.
   if (f->memoryRestored) {
      return true;
   }
   CheckpointGroup *g = Checkpoint_FindGroup("memory");
   if (g == nullptr || g->checkpoint == nullptr) {
      return true;
   }
   f->cs.mapFlags = 0;
   Dumper *d = f->cs.dumper;
   if (!Dumper_OpenGroup(d, "memory")) {
      Log("   could not find group %s\n", "memory");
      return true;
   }
   bool ok = g->checkpoint(&f->cs, g->data);
   Dumper_CloseGroup(d, "memory");
   return ok;
}


// Restores "cpu" first, then "memory", then the other groups in registration order, and stops at
// the first failure. Only "cpu" must be present in the file; the other groups may be missing.
bool
CheckpointRestore(CheckpointFlow *f)
{
   char path[CPT_BASE_MAX + 8];
   CheckpointFilePath(f->base, f->suspendFile, path);
   Log("CPT: Restoring checkpoint %s\n", f->base);
   Dumper *d = f->cs.dumper;
   if (!CheckpointFileIsSound(f->base, f->suspendFile) ||
       !Dumper_BeginRead(d, f->base, f->suspendFile, f->suspendFile != 0)) {
      Msg_Post(MSG_ERROR, "msg.checkpoint.restore.openfail",
               "Error encountered trying to open file\n%s.\n", path);
      f->cs.mode = CPT_MODE_FAILED;
      return false;
   }
   CheckpointGroup *cpu = Checkpoint_FindGroup("cpu");
   bool ok = cpu != nullptr && cpu->checkpoint != nullptr && Dumper_OpenGroup(d, "cpu");
   if (ok) {
      ok = cpu->checkpoint(&f->cs, cpu->data);
      Dumper_CloseGroup(d, "cpu");
   }
   if (!ok) {
      Msg_Post(MSG_ERROR, "msg.checkpoint.restore.cpufail",
               "Error encountered trying to restore CPU state from\nfile %s.\n", path);
      // A mode that the cpu group set itself, such as CPT_MODE_RETRY, is kept, because
      // CheckpointResumeFailed picks its question by the mode.
      if (f->cs.mode == CPT_MODE_RESTORE) {
         f->cs.mode = CPT_MODE_FAILED;
      }
   }
   ok = ok && CheckpointRestoreMemoryInPlace(f);
   for (int i = 0; ok && i < Checkpoint_GroupCount(); i++) {
      CheckpointGroup *g = Checkpoint_GetGroup(i);
      // "Checkpoint" was read at power-on by CheckpointRestoreFileGroup, and "cpu" and "memory"
      // were handled above, so none of them may run again here.
      if (g->checkpoint == nullptr || strcmp(g->name, "Checkpoint") == 0 ||
          strcmp(g->name, "cpu") == 0 || strcmp(g->name, "memory") == 0) {
         continue;
      }
      ok = CheckpointRestoreOne(f, g, path);
   }
   // The reader is closed after a failed group too, and a failed close turns a good restore into a
   // failed one.
   if (!Dumper_EndRead(d, ok && f->suspendFile)) {
      Msg_Post(MSG_ERROR, "msg.checkpoint.restore.closefail",
               "Error encountered trying to close file\n%s.\n", path);
      ok = false;
   }
   if (ok) {
      // From here on the state lives in the machine and no longer in the file. With resumeDone
      // set, CheckpointPowerOff deletes the suspend file that was resumed; suspendMark stays set.
      f->suspendFile = 0;
      f->resumeDone = 1;
      if (f->vm->misc != nullptr) {
         reinterpret_cast<uint8_t *>(f->vm->misc)[MISC_RESTORED_FLAG_BYTE] = 1;
      }
   }
   return ok;
}

} // namespace


// Decides what happens to a suspend file that could not be resumed. It only sets flags; the file
// itself is deleted later, in CheckpointPowerOff, when resumingSuspend and discardSuspend are both
// set.
void
CheckpointResumeFailed(CheckpointFlow *f)
{
   static const MsgButtonList buttons[] = {
      {"msg.checkpoint.fail.retry", "Retry"},
      {"msg.checkpoint.fail.reboot", "Reboot"},
      {nullptr, nullptr},
   };
   // A named checkpoint is not used up by a restore, so there is nothing to keep or discard.
   if (!f->resumingSuspend) {
      return;
   }
   // Button 1 is Reboot. It is preset because the CPT_MODE_FAILED branch only posts a message and
   // asks nothing, which then discards the state.
   int answer = 1;
   if (f->cs.mode == CPT_MODE_RETRY) {
      answer = Msg_Question(buttons, "msg.checkpoint.resume.softfail",
                            "Your virtual machine was not resumed because of a\ntransient error "
                            "condition.  Would you like to retry\nat a later time or reboot your "
                            "virtual machine?\n");
   } else if (f->cs.mode == CPT_MODE_FAILED) {
      Msg_Post(MSG_ERROR, "msg.checkpoint.resume.hardfail",
               "The suspended state of your virtual machine could not be recovered\nbecause of "
               "an error.  Please reboot your virtual machine.\n");
   } else {
      answer = Msg_Question(buttons, "msg.checkpoint.resume.fail",
                            "Your virtual machine was not resumed because of an\nerror condition. "
                            " Would you like to correct the\nerror and retry, or discard the "
                            "suspended image and\nreboot your virtual machine?\n");
   }
   if (answer == 0) {
      /* Retry: the file stays for the next power-on. */
      f->suspendFile = f->suspendMark = 1;
      // With resumingSuspend cleared, the delete condition in CheckpointPowerOff cannot hold and
      // the file survives.
      f->resumingSuspend = 0;
      f->discardSuspend = 0;
   } else {
      f->discardSuspend = 1;
      f->suspendFile = f->suspendMark = 0;
   }
}


// Runs when the monitor reports with sub-code 4 that it took over the restored state. The groups'
// prepare callbacks are called once more, this time with CPT_MODE_RESTORED, so a callback must
// look at the mode to tell this call from the one before a save.
bool
CheckpointRestoreDone(CheckpointFlow *f)
{
   bool ok = true;
   int32_t saved = f->cs.mode;
   f->cs.mode = CPT_MODE_RESTORED;
   for (int i = 0; i < Checkpoint_GroupCount(); i++) {
      CheckpointGroup *g = Checkpoint_GetGroup(i);
      // A failing callback does not end the loop: the remaining groups still get their
      // notification.
      if (g->prepare != nullptr && !g->prepare(&f->cs, g->data)) {
         ok = false;
      }
   }
   f->cs.mode = CPT_MODE_IDLE;
   (void)saved;
   if (!ok) {
      Msg_Post(MSG_ERROR, "msg.checkpoint.restoresync.fail",
               "Error encountered while restoring checkpoint %s.\nExiting and restarting Ostrel "
               "is recommended.\n",
               f->base);
   }
   if (f->resumingSuspend) {
      Gui().updateSuspendedMRU(true, true);
   }
   f->apm = 0; // power management is not part of this machine yet
   return ok;
}


// Second half of the resume that Checkpoint_PowerOn began. It returns true when there is nothing
// to resume, and false only when a pending restore failed.
bool
Checkpoint_ResumeVM(VM *vm)
{
   CheckpointFlow *f = CheckpointFlowOf(vm);
   if (f != nullptr && (f->cs.mode == CPT_MODE_RETRY || f->cs.mode == CPT_MODE_FAILED)) {
      /* Guest memory could not be restored when the monitor start-up
       * created it. */
      Msg_Post(MSG_ERROR, "msg.checkpoint.restore.fail",
               "Error encountered while trying to resume virtual machine.\n");
      CheckpointResumeFailed(f);
      return false;
   }
   if (f == nullptr || f->cs.mode != CPT_MODE_RESTORE) {
      return true;
   }
   Log("Resuming VM from %s\n", f->base);
   // Taken before CheckpointRestore, which clears suspendFile on success; read afterwards, a
   // resume would look like a checkpoint restore and use the wrong key.
   bool fromSuspend = f->suspendFile != 0;
   if (!CheckpointRestore(f)) {
      CheckpointResumeFailed(f);
      if (f->cs.mode != CPT_MODE_IDLE && f->cs.mode != CPT_MODE_RESTORE) {
         f->cs.mode = CPT_MODE_IDLE;
      }
      return false;
   }
   bool sync = fromSuspend ? Config_GetBool(TRUE, "time.synchronize.resume.disk")
                           : Config_GetBool(TRUE, "time.synchronize.restore");
   // A guest without a running toolbox is no reason to fail the resume, so an unsent request is
   // only logged.
   if (sync && !GuestRpc_Send("toolbox", kTimeSync, sizeof kTimeSync - 1, nullptr, nullptr)) {
      Log("Checkpoint: Unable to send the time synchronization RPC to the toolbox\n");
   }
   return true;
}


// Restores guest memory early, while the monitor start-up creates it. Null means that nothing was
// restored here, either because no restore is pending or because the attempt failed.
uint8_t *
Checkpoint_RestoreMemory(VM *vm, void *, uint32_t, void *address, uint32_t flags)
{
   CheckpointFlow *f = CheckpointFlowOf(vm);
   if (f == nullptr || f->cs.mode != CPT_MODE_RESTORE || f->memoryRestored) {
      return nullptr;
   }
   CheckpointGroup *g = Checkpoint_FindGroup("memory");
   Dumper *d = f->cs.dumper;
   if (g == nullptr || !CheckpointFileIsSound(f->base, f->suspendFile) ||
       !Dumper_BeginRead(d, f->base, f->suspendFile, f->suspendFile != 0)) {
      return nullptr;
   }
   // creatingMemory is set only around the group's callback, which is also run from
   // CheckpointRestoreMemoryInPlace with the flag clear and mapFlags 0.
   f->creatingMemory = 1;
   f->memHint = static_cast<uint8_t *>(address);
   f->cs.mapFlags = flags;
   bool ok = Dumper_OpenGroup(d, "memory") && g->checkpoint(&f->cs, g->data);
   Dumper_CloseGroup(d, "memory");
   // The file is only closed here; CheckpointRestore opens it again for the remaining groups.
   Dumper_EndRead(d, false);
   f->creatingMemory = 0;
   // Success of the callback is not enough: the address is handed out only if memoryRestored says
   // that the memory really holds the saved contents.
   uint8_t *mem = ok && f->memoryRestored ? vm->guestMemBase : nullptr;
   return mem;
}
