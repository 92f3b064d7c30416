/*
 * CheckpointSave.h --
 *
 *    Suspend to disk, named checkpoints and resume: choosing the file,
 *    driving the save and the restore through the checkpoint groups,
 *    the hand-shake with the monitor (action 413, call 326), the saved
 *    state slot, and turning a suspend into a checkpoint with the disks'
 *    redo logs.  The groups "cpu", "memory" and "vide" hold the state
 *    that lives in the shared area rather than in a device record.
 */
#ifndef CORE_CHECKPOINTSAVE_H
#define CORE_CHECKPOINTSAVE_H

#include <cstddef>
#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/VM.h"

/* Sub-codes of monitor call 326 (word 1 of the call block). */
enum CheckpointCallCode : uint32_t {
   CPT_CALL_PREPARE = 2,     // action 413 with 2: prepare a checkpoint
   CPT_CALL_SAVE = 3,        // action 413 with 3: the guest is stopped, save now
   CPT_CALL_RESTORED = 4,    // the monitor took back a restored state
   CPT_CALL_DESCRIPTORS = 6, // hand back the saved segment descriptors
   CPT_CALL_SUSPEND = 7,     // action 413 with 7: suspend request
};
enum { CPT_CALL_RESULT = 104 };

/* Stages of monitor action 413. */
enum { CPT_STAGE_PREPARE = 2, CPT_STAGE_SAVE = 3, CPT_STAGE_SUSPEND = 7 };

/* The saved segment descriptors: {limit, base, rights} per segment
 * register, record i at byte 8 + 12 * i of the call block of call 326. */
enum { CPT_SEGMENTS = 8, CPT_DESC_BLOCK_OFFSET = 8, CPT_DESC_SIZE = 12 };
struct CheckpointDescriptor {
   uint32_t limit;
   uint32_t base;
   uint32_t rights;
};
static_assert(sizeof(CheckpointDescriptor) == CPT_DESC_SIZE, "descriptor record");

/* Power-on entries 17 and 52. */
bool Checkpoint_PowerOn(VM *vm);
bool Checkpoint_ResumeVM(VM *vm);

/* Non-zero (the mode) while a save or restore is in progress. */
int Checkpoint_IsSaving(VM *vm);
void Checkpoint_SetAPMSuspend(VM *vm);
/* Power management's suspend in memory, run for a suspend request while
 * "suspendToDisk" is FALSE; null: none. */
void Checkpoint_SetSuspendToMemory(void (*fn)(void));
bool Checkpoint_SuspendFileExists(void);
/* "checkpoint.checkpointed" is set and its checkpoint file exists. */
bool Checkpoint_IsCheckpointed(void);

/* While a restore is pending: the guest memory address that the "memory"
 * group mapped or read with the given mapping flags, else 0.  For the
 * monitor start-up when it creates guest memory. */
uint8_t *Checkpoint_RestoreMemory(VM *vm, void *region, uint32_t size, void *address,
                                  uint32_t flags);

/* Handler of monitor call 326. */
uint32_t CheckpointUserCall(void *vm, uint32_t *block);

/* For the checkpoint groups of other components (the disk layer). */
bool Checkpoint_IsSuspendFile(const CheckpointState *cs);
bool Checkpoint_SuspendMark(const CheckpointState *cs);
void Checkpoint_SetMode(CheckpointState *cs, int32_t mode);

/* "Save As Checkpoint", in this order. */
bool Checkpoint_CheckDiskModes(void);
/* The default name of a new checkpoint configuration (malloc'ed), or null. */
char *Checkpoint_ConfigCopyName(void);
bool Checkpoint_CheckFilesExist(const char *dir, const char *name);
void Checkpoint_SetConfig(const char *curDir, const char *dir, const char *name);
bool Checkpoint_SaveFromSuspend(const char *dir, const char *name);
/* The disk file's directory, then "<checkpoint name>.<disk base name>". */
void Checkpoint_RedoLogName(const char *diskFile, const char *cptName, char *out, size_t outSize);

/*
 * The groups of the shared area (called by the power-on): "memory" and
 * "cpu", then the devices' own, registered by the function the machine's
 * wiring gives (null: none).
 */
void Checkpoint_RegisterCPUGroups(VM *vm);
void Checkpoint_SetSharedDeviceGroups(void (*registerGroups)(VM *vm));

#endif // CORE_CHECKPOINTSAVE_H
