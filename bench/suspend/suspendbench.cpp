/*
 * suspendbench.cpp --
 *
 *    The memory path of a suspend and a resume, timed: guest memory
 *    written as the "memory" group of a suspend file, read back from it,
 *    and mapped back from it with every page touched.
 *
 *    suspendbench save|read|map <file base> <megabytes>
 *    Prints the seconds the step took.
 */
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Checkpoint.h"
#include "lib/msg/Msg.h"

namespace {

int
QuietPost(MsgSeverity, const char *, const char *text)
{
   fprintf(stderr, "%s", text);
   return 0;
}


int
QuietProgress(const char *, int, Bool)
{
   return 0;
}


double
Now(void)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace


int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: %s save|read|map <file base> <megabytes>\n", argv[0]);
      return 2;
   }
   MsgCallbacks cb;
   Msg_GetCallbacks(&cb);
   cb.post = QuietPost;
   cb.progress = QuietProgress;
   Msg_SetCallbacks(&cb);

   const char *what = argv[1], *base = argv[2];
   uint32_t size = (uint32_t)atoi(argv[3]) << 20;
   uint32_t mask = 0xFFFF;
   CheckpointState cs = {};
   CheckpointDumperAlloc(&cs);
   double t0 = Now();
   bool ok = false;
   if (strcmp(what, "save") == 0) {
      uint8_t *mem = static_cast<uint8_t *>(malloc(size));
      for (uint32_t i = 0; i < size; i += 4096) {
         memset(mem + i, (int)(i >> 12), 4096);
      }
      t0 = Now();
      cs.mode = CPT_MODE_SAVE;
      ok = Dumper_BeginWrite(cs.dumper, 1, base, true) && Dumper_BeginGroup(cs.dumper, "memory");
      if (ok) {
         CPT_Item32A(&cs, "align_mask", 0, 0, &mask);
         ok = CPT_Block(&cs, "Memory", 0, 0, mem, size, (int32_t)mask);
         Dumper_EndGroup(cs.dumper);
      }
      ok = Dumper_End(cs.dumper, 1) && ok;
      free(mem);
   } else {
      cs.mode = CPT_MODE_RESTORE;
      ok = Dumper_BeginRead(cs.dumper, base, true, true) && Dumper_OpenGroup(cs.dumper, "memory");
      CPT_Item32A(&cs, "align_mask", 0, 0, &mask);
      if (ok && strcmp(what, "read") == 0) {
         uint8_t *mem = static_cast<uint8_t *>(malloc(size));
         ok = CPT_Block(&cs, "Memory", 0, 0, mem, size, (int32_t)mask);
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
   double t1 = Now();
   Dumper_Free(&cs);
   if (!ok) {
      fprintf(stderr, "%s failed\n", what);
      return 1;
   }
   printf("%.3f\n", t1 - t0);
   return 0;
}
