/*
 * Util.h --
 *
 *    Small file and process helpers.
 */
#ifndef LIB_MSG_UTIL_H
#define LIB_MSG_UTIL_H

#include <cstdio>
#include "lib/msg/Common.h"

/*
 * Reads up to a line end (not kept).  Returns the length plus 1; 0 at the
 * end of the stream when nothing was read; -1 when size - 1 characters
 * were read without a line end.
 */
int Util_ReadLine(FILE *stream, char *buf, int size);

bool File_Exists(const char *path);
/* Removes a symbolic link's target first, then the path. 0 or -1. */
int File_UnlinkFollow(const char *path);
/* *base := text after the last "/"; returns the length of the part before it, "/" included. */
int File_SplitName(const char *path, const char **base);

/*
 * Creates "<tmpdir>/<name><n>" exclusively (mode 0600, read-write) with the
 * lowest free n from 0; *outPath gets a malloc'ed path.  Returns the
 * descriptor, or -1 with a pending message.
 */
int Util_MakeTempFile(const char *name, char **outPath);

/* Opens the program's own executable read-only; descriptor or -1. */
int Util_OpenProcExe(void);

/* Copies src to dst turning a "$Name: value $" keyword into its value. */
void Util_ExpandNameTag(const char *src, char *dst);

/* Writes a backtrace of the calling chain to the log as warnings. */
void Util_Backtrace(int bugNr);

#endif
