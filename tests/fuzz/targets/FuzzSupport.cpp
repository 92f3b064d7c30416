/*
 * FuzzSupport.cpp --
 *
 *    The fuzz targets' scratch directory, quiet message layer, and the
 *    bodies of the services that the library's users provide: the log is
 *    dropped and a panic aborts, so that the fuzzer reports it as a crash.
 */
#include "FuzzSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>

#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

int
FuzzPost(MsgSeverity, const char *, const char *)
{
   return 0;
}

char *
FuzzFileName(const char *)
{
   return nullptr;
}

/* The first button: "OK", "Retry" or "yes"; a fuzz run never waits for anyone. */
int
FuzzQuestion(const MsgButtonList *, const char *)
{
   return 0;
}

int
FuzzProgress(const char *, int, bool)
{
   return 0;
}

int
FuzzHint(const char *, const char *, int)
{
   return 0;
}

std::string gScratch;

int
RemoveOne(const char *path, const struct stat *, int, struct FTW *)
{
   remove(path);
   return 0;
}

void
RemoveScratch(void)
{
   if (!gScratch.empty()) {
      nftw(gScratch.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
   }
}

const MsgCallbacks kQuiet = {FuzzPost, FuzzFileName, FuzzQuestion, FuzzProgress, FuzzHint};

} // namespace

void
Fuzz_Setup(void)
{
   static bool done = false;
   if (done) {
      return;
   }
   done = true;
   char tmpl[] = "/tmp/ostrel-fuzz.XXXXXX";
   const char *dir = mkdtemp(tmpl);
   if (dir == nullptr || chdir(dir) != 0) {
      abort();
   }
   gScratch = dir;
   atexit(RemoveScratch);
   setenv("HOME", dir, 1);
   Msg_SetCallbacks(&kQuiet);
}

bool
Fuzz_WriteFile(const char *name, const uint8_t *data, size_t size)
{
   int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      return false;
   }
   bool ok = size == 0 || write(fd, data, size) == (ssize_t)size;
   close(fd);
   return ok;
}

bool
Fuzz_Holds(const uint8_t *data, size_t size, char c)
{
   return size > 0 && memchr(data, c, size) != nullptr;
}

void
Log(const char *, ...)
{}

void
Warning(const char *, ...)
{}

void
Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   fputs("PANIC: ", stderr);
   vfprintf(stderr, fmt, args);
   va_end(args);
   abort();
}

void
Panic_SetPostMessage(bool)
{}

void
AIO_LowerPriority(void)
{}

void
AIO_RaisePriority(void)
{}
