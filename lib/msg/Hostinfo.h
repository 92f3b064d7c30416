/*
 * Hostinfo.h --
 *
 *    Small queries about the host.  Returned strings marked "new" are
 *    malloc'ed and freed by the caller.
 */
#ifndef LIB_MSG_HOSTINFO_H
#define LIB_MSG_HOSTINFO_H

#include <sys/types.h>
#include "lib/msg/Common.h"

/* The first call records path (given by main); every call returns the record. */
const char *Hostinfo_ProgramPath(const char *path);
/* The host's official name (looked up once), or null. */
const char *Hostinfo_HostName(void);
char *Hostinfo_Cwd(void);                  // new, or null
char *Hostinfo_Fullpath(const char *path); // new absolute path, or null
/* Bytes available to an unprivileged user on the path's file system, or -1. */
int64_t Hostinfo_GetFreeSpace(const char *path);
bool IsGroupMember(gid_t gid);
bool Hostinfo_IsWritableDir(const char *path);
char *Hostinfo_GetTmpDir(bool useConfig);      // new, or null
char *Hostinfo_GetLogFileName(bool useConfig); // new, or null
bool Hostinfo_IsRemoteFS(const char *path);

#endif
