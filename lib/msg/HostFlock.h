/*
 * HostFlock.h --
 *
 *    The flock variant of the lock calls, chosen by "host.useFlock": the
 *    locked file itself is locked, shared for readers and exclusive for
 *    writers.  The descriptor holding a lock stays open in this process
 *    until the matching unlock, so the lock lasts exactly that long (and
 *    ends with the process).
 */
#ifndef LIB_MSG_HOSTFLOCK_H
#define LIB_MSG_HOSTFLOCK_H

#include "lib/msg/Common.h"

int HostFlock_Lock(const char *path, bool forRead);
int HostFlock_Unlock(const char *path, bool forRead);

#endif
