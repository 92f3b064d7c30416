/*
 * suspendbench.cpp --
 *
 *    The memory path of a suspend and a resume, timed: guest memory
 *    written as the "memory" group of a suspend file, read back from it,
 *    and mapped back from it with every page touched.  The baseline does
 *    the same work without the file format: the same filled buffer written
 *    to a file with plain writes, and the file read into a fresh buffer of
 *    the guest's size, so that both sides pay the same page faults.
 *
 *    suspendbench save|read|map|plainwrite|plainread <file> <megabytes>
 *    Prints the seconds the step took.
 */
#include <fcntl.h>
#include <unistd.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "lib/msg/Msg.h"

namespace {

int
QuietPost(MsgSeverity, const char *, const char *text)
{
   fprintf(stderr, "%s", text);
   return 0;
}


int
QuietProgress(const char *, int, bool)
{
   return 0;
}


double
Now(void)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/* A guest memory image: a fresh buffer with each page filled. */
uint8_t *
FilledMemory(uint32_t size)
{
   uint8_t *mem = static_cast<uint8_t *>(malloc(size));
   for (uint32_t i = 0; mem != nullptr && i < size; i += 4096) {
      memset(mem + i, (int)(i >> 12), 4096);
   }
   return mem;
}


/* The baseline: the bytes through the page cache with plain calls. */
bool
PlainStep(bool write, const char *path, uint32_t size, double *seconds)
{
   uint8_t *mem = write ? FilledMemory(size) : nullptr;
   if (write) {
      unlink(path); // a new file, as a suspend writes
   }
   double t0 = Now();
   if (!write) {
      mem = static_cast<uint8_t *>(malloc(size));
   }
   int fd = open(path, write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0600);
   bool ok = fd >= 0 && mem != nullptr;
   for (uint32_t done = 0; ok && done < size;) {
      uint32_t n = size - done < (1u << 24) ? size - done : 1u << 24;
      ssize_t r = write ? ::write(fd, mem + done, n) : ::read(fd, mem + done, n);
      ok = r > 0;
      done += ok ? (uint32_t)r : 0;
   }
   ok = fd >= 0 && close(fd) == 0 && ok;
   *seconds = Now() - t0;
   free(mem);
   return ok;
}

} // namespace


int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: %s save|read|map|plainwrite|plainread <file> <megabytes>\n", argv[0]);
      return 2;
   }
   MsgCallbacks cb;
   Msg_GetCallbacks(&cb);
   cb.post = QuietPost;
   cb.progress = QuietProgress;
   Msg_SetCallbacks(&cb);

   const char *what = argv[1], *base = argv[2];
   uint32_t size = (uint32_t)atoi(argv[3]) << 20;
   if (strcmp(what, "plainwrite") == 0 || strcmp(what, "plainread") == 0) {
      double seconds;
      if (!PlainStep(what[5] == 'w', base, size, &seconds)) {
         fprintf(stderr, "%s failed\n", what);
         return 1;
      }
      printf("%.3f\n", seconds);
      return 0;
   }
   uint32_t mask = 0xFFFF;
   CheckpointState cs = {};
   CheckpointDumperAlloc(&cs);
   double t0 = Now(), t1 = 0;
   bool ok = false;
   if (strcmp(what, "save") == 0) {
      uint8_t *mem = FilledMemory(size);
      t0 = Now();
      cs.mode = CPT_MODE_SAVE;
      ok = Dumper_BeginWrite(cs.dumper, 1, base, true) && Dumper_BeginGroup(cs.dumper, "memory");
      if (ok) {
         CPT_Item32A(&cs, "align_mask", 0, 0, &mask);
         ok = CPT_Block(&cs, "Memory", 0, 0, mem, size, (int32_t)mask);
         Dumper_EndGroup(cs.dumper);
      }
      ok = Dumper_End(cs.dumper, 1) && ok;
      t1 = Now(); // the buffer is guest memory: freeing it is no part of a suspend
      free(mem);
   } else {
      cs.mode = CPT_MODE_RESTORE;
      ok = Dumper_BeginRead(cs.dumper, base, true, true) && Dumper_OpenGroup(cs.dumper, "memory");
      CPT_Item32A(&cs, "align_mask", 0, 0, &mask);
      if (ok && strcmp(what, "read") == 0) {
         uint8_t *mem = static_cast<uint8_t *>(malloc(size));
         ok = CPT_Block(&cs, "Memory", 0, 0, mem, size, (int32_t)mask);
         t1 = Now();
         free(mem);
      } else if (ok) {
         cs.mapFlags = CPT_MAP_SHARED;
         uint8_t *mem = static_cast<uint8_t *>(
            CPT_MemoryBlock(nullptr, &cs, "Memory", 0, 0, nullptr, size, (int32_t)mask));
         ok = mem != nullptr;
         volatile uint8_t sink = 0;
         for (uint32_t i = 0; ok && i < size; i += 4096) {
            sink = sink + mem[i];
         }
         if (ok) {
            munmap(mem, size);
         }
      }
      if (cs.dumper->file != nullptr) {
         Dumper_EndRead(cs.dumper, false);
      }
   }
   if (t1 == 0) {
      t1 = Now();
   }
   Dumper_Free(&cs);
   if (!ok) {
      fprintf(stderr, "%s failed\n", what);
      return 1;
   }
   printf("%.3f\n", t1 - t0);
   return 0;
}
