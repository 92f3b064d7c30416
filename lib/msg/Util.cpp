/*
 * Util.cpp --
 *
 *    Line reading, a few file operations, unique temporary files, the
 *    program's own executable, the "$Name:" keyword and a log backtrace.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/msg/Util.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// These helpers keep no state between calls and report failure through their return values, mostly
// -1, leaving the reaction to the caller. Descriptors and the temporary file's path pass to the
// caller, who closes and frees them, while the base name from a split points into the caller's own
// string. Log lines and user messages come only from the temporary-file and backtrace code.
int
Util_ReadLine(FILE *stream, char *buf, int size)
{
   if (size < 2) { // not even one character and the terminator fit
      if (size == 1) {
         buf[0] = '\0';
      }
      return -1;
   }
   int len = 0;
   int c = EOF;
   while (len < size - 1) {
      c = getc(stream);
      if (c == EOF || c == '\n') {
         break;
      }
      buf[len++] = (char)c;
   }
   buf[len] = '\0';
   // The extra 1 tells an empty line (1) from the end of the stream (0). With size 4, "ab" and a
   // line end return 3, but "abc" returns -1 and its line end stays unread for the next call.
   if (c == '\n') {
      return len + 1;
   }
   if (c == EOF) {
      return len == 0 ? 0 : len + 1;
   }
   // size - 1 characters read without a line end: the line does not fit.
   return -1;
}

bool
File_Exists(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0;
}

int
File_UnlinkFollow(const char *path)
{
   struct stat st;
   // lstat looks at the link itself, where stat would follow it and never show a link.
   if (lstat(path, &st) != 0) {
      return -1;
   }
   if (S_ISLNK(st.st_mode)) {
      char target[1024];
      ssize_t n = readlink(path, target, sizeof target - 1);
      if (n < 0) {
         return -1;
      }
      // readlink does not terminate its result, which is why one byte of the buffer was held back.
      target[n] = '\0';
      // A target that is already gone is no failure, so a dangling link can still be removed.
      if (unlink(target) != 0 && errno != ENOENT) {
         return -1;
      }
   }
   return unlink(path) == 0 ? 0 : -1;
}

int
File_SplitName(const char *path, const char **base)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      *base = path;
      return 0;
   }
   *base = slash + 1;
   // For "/tmp/a" the result is 5 and base points at "a".
   return (int)(slash - path + 1);
}

int
Util_MakeTempFile(const char *name, char **outPath)
{
   char *dir = Hostinfo_GetTmpDir(TRUE);
   if (dir == nullptr) {
      return -1;
   }
   for (unsigned counter = 0; counter < INT_MAX; counter++) {
      char *path = nullptr;
      if (asprintf(&path, "%s%s%s%u", dir, "/", name, counter) < 0) {
         free(dir);
         return -1;
      }
      // O_EXCL makes the test for a free name and the creation one step, so two processes cannot
      // both get the same file.
      int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
         Log("Created the %s temporary file.\n", path);
         free(dir);
         *outPath = path;
         return fd;
      }
      // Only a taken name is worth another number; other errors would likely repeat for each one.
      if (errno != EEXIST) {
         Msg_Append("msg.util.maketempfile.openFailed",
                    "Failed to create temporary file \"%s\": %s.\n", path, Msg_ErrString());
         free(path);
         free(dir);
         return -1;
      }
      free(path);
   }
   free(dir);
   return -1;
}

int
Util_OpenProcExe(void)
{
   // The program never runs with raised privileges, so no user change here.
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/exe", (int)getpid());
   return open(path, O_RDONLY | O_CLOEXEC);
}

// Only the first keyword is replaced: "v $Name: rel-1 $ x" becomes "v rel-1 x". The result is
// never longer than src, so dst needs at most strlen(src) + 1 bytes.
void
Util_ExpandNameTag(const char *src, char *dst)
{
   static const char kTag[] = "$Name:";
   const char *tag = strstr(src, kTag);
   if (tag == nullptr) {
      memmove(dst, src, strlen(src) + 1);
      return;
   }
   size_t prefix = (size_t)(tag - src);
   memmove(dst, src, prefix);
   char *out = dst + prefix;
   const char *p = tag + sizeof kTag - 1;
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   const char *close = strchr(p, '$');
   const char *valueEnd = close ? close : p + strlen(p);
   const char *trimmed = valueEnd;
   // Without a closing "$" the value runs to the end of the text and keeps its trailing blanks.
   if (close) {
      while (trimmed > p && (trimmed[-1] == ' ' || trimmed[-1] == '\t')) {
         trimmed--;
      }
   }
   size_t valueLen = (size_t)(trimmed - p);
   memmove(out, p, valueLen);
   out += valueLen;
   const char *rest = close ? close + 1 : valueEnd;
   memmove(out, rest, strlen(rest) + 1);
}

void
Util_Backtrace(int bugNr)
{
   // Frames are found through the unwind tables, which also cover code
   // built without frame pointers.
   void *frames[17];
   int n = backtrace(frames, 17);
   Warning("Backtrace for bugNr=%d\n", bugNr);
   // Frame 0 is this function itself, so printing starts at its caller, numbered 0.
   for (int i = 1; i < n; i++) {
      Warning("Backtrace[%d]  0x%x eip 0x%x \n", i - 1,
              (unsigned)(uintptr_t)(i + 1 < n ? frames[i + 1] : nullptr),
              (unsigned)(uintptr_t)frames[i]);
   }
}
