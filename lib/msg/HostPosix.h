/*
 * HostPosix.h --
 *
 *    Lock files beside a locked path (device nodes in the temporary
 *    directory): shared read locks and exclusive write locks between
 *    processes, possibly on several hosts sharing a network file system.
 *    Results: 1 taken, 0 held by others, -1 error with a pending message.
 */
#ifndef LIB_MSG_HOSTPOSIX_H
#define LIB_MSG_HOSTPOSIX_H

#include "lib/msg/Common.h"

int HostPosix_Lock(const char *path, bool forRead, char *outLockPath, size_t outLen);
int HostPosix_Unlock(const char *path, bool forRead, char *outLockPath, size_t outLen);

/* Creates path+suffix atomically from tempBase".t%05d" by a hard link. */
int HostPosix_CreateLockFile(const char *path, const char *suffix, const char *tempBase,
                             bool local);
int HostPosix_RemoveLockFile(const char *path, const char *suffix);

/* Removes files of directory whose ".WRITELOCK" names a dead local process. */
void HostPosix_RemoveStaleLocks(const char *directory);

#endif
