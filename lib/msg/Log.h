/*
 * Log.h --
 *
 *    Diagnostics that the library calls and the program provides: the
 *    ostrel program links core's log unit (target ostrel_log), the disk
 *    mapping tool provides bodies of its own.
 */
#ifndef LIB_MSG_LOG_H
#define LIB_MSG_LOG_H

#include "lib/msg/Common.h"

/* Format into at most 1024 bytes and write to the log file while logging is on. */
void Log(const char *fmt, ...) PRINTF_LIKE(1, 2);
void Warning(const char *fmt, ...) PRINTF_LIKE(1, 2);

/* Ends the program after an unrecoverable error; never returns. */
[[noreturn]] void Panic(const char *fmt, ...) PRINTF_LIKE(1, 2);

/* Whether Panic posts its text through the message layer (TRUE at start). */
void Panic_SetPostMessage(bool post);

/* Internal-error conventions; tag is the unit's source id, e.g. "F(586)". */
#define NOT_IMPLEMENTED_TAG(tag) Panic("NOT_IMPLEMENTED %s:%d\n", (tag), __LINE__)
#define BUG_TAG(tag, bugNr) Panic("BUG %s:%d bugNr=%d\n", (tag), __LINE__, (int)(bugNr))

#endif
