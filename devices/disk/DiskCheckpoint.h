/*
 * DiskCheckpoint.h --
 *
 *    Hard-disk drives in suspend files and checkpoints.  A suspend keeps
 *    the drive's redo log as it is and remembers which one it was; a
 *    checkpoint freezes the current redo log as a "checkpointed disk" and
 *    goes on over a fresh temporary redo log.  A restore checks that the
 *    disk was not changed since the save and, for a suspended
 *    nonpersistent drive, goes back to the remembered redo log.
 *
 *    The drive's group (named after the drive, "ide0:0") holds
 *    "tempRedoLogNameLen" and "tempRedoLogName" (suspend of a
 *    nonpersistent drive), "generation" and "fastDiskDelay".
 */
#ifndef DEVICES_DISK_DISKCHECKPOINT_H
#define DEVICES_DISK_DISKCHECKPOINT_H

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

/* Parameter and result words of the routines (DiskShared params). */
enum { DISKCPT_PARAM_SUSPEND = 0, DISKCPT_OUT_GENERATION = 1, DISKCPT_OUT_MODE = 2 };
/* Status of CheckpointDisk: 0 suspended, 1 checkpointed, 2 failed. */
enum { DISKCPT_DONE = 0, DISKCPT_CHECKPOINTED = 1, DISKCPT_FAILED = 2 };

/* The drive's checkpoint-preparation and checkpoint callbacks. */
bool DiskCheckpointPrepare(CheckpointState *cs, Device *dev);
bool DiskCheckpoint(CheckpointState *cs, Device *dev);

/* Slave routines (each takes the drive's DiskShared record). */
void DiskSuspendCheckRoutine(void *shared);
void DiskCheckpointCheckRoutine(void *shared);
void CheckpointDisk(void *shared);
void DiskSwitchRedoLogRoutine(void *shared);
void DiskGenerationRoutine(void *shared);

/* The "vide" checkpoint group (the IDE registers of the "VIDE" block). */
bool Disk_CheckpointVIDE(CheckpointState *cs, void *unused);

#endif // DEVICES_DISK_DISKCHECKPOINT_H
