/*
 * NbdMapHooks.cpp --
 *
 *    The mapping tool's own bodies of the services that the disk library
 *    calls and that the virtual machine program provides elsewhere: the
 *    diagnostics go to the standard error, there is no log file, no user
 *    interface, no asynchronous I/O slave and no checkpoint.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/msg/Log.h"

namespace {

bool gPanicPostMessage = TRUE;

void
NbdMapVPrint(const char *prefix, const char *fmt, va_list args)
{
   fputs(prefix, stderr);
   vfprintf(stderr, fmt, args);
   fflush(stderr);
}

} // namespace

/* No log file: the tool's diagnostics are its warnings. */
void
Log(const char *, ...)
{}

void
Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   NbdMapVPrint("Warning: ", fmt, args);
   va_end(args);
}

void
Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   NbdMapVPrint("Panic: ", fmt, args);
   va_end(args);
   exit(255);
}

void
Panic_SetPostMessage(bool post)
{
   gPanicPostMessage = post;
   (void)gPanicPostMessage;
}

/* The copy-on-write disk's status line: an empty text to free in turn. */
char *
GX_SetStatusText(const char *)
{
   return strdup("");
}

void
GX_SetBusyCursor(bool)
{}

/* Commits and shrinks run in this one process at its own priority. */
void
AIO_LowerPriority(void)
{}

void
AIO_RaisePriority(void)
{}
