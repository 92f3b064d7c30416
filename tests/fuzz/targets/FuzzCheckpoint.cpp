/*
 * FuzzCheckpoint.cpp --
 *
 *    The checkpoint reader: the input is a checkpoint file whose groups are
 *    opened by name and whose items are read as a device's restore reads
 *    them (numbers of each size, indexed items, a block), in an order that
 *    the file may or may not follow.
 */
#include "FuzzSupport.h"

#include <cstdint>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"

namespace {

void
RestoreGroup(CheckpointState *cs)
{
   uint8_t b8 = 0;
   uint16_t b16 = 0;
   uint32_t b32 = 0;
   uint64_t b64 = 0;
   bool flag = false;
   uint8_t block[600];
   CPT_Item8A(cs, "IRQ", -1, -1, &b8);
   CPT_Item16A(cs, "baseAddr", -1, -1, &b16);
   CPT_Item32A(cs, "count", -1, -1, &b32);
   CPT_Item64A(cs, "tsc", -1, -1, &b64);
   for (int32_t i = 0; i < 4; i++) {
      CPT_Item8A(cs, "data", i, -1, &b8);
      CPT_Item32A(cs, "reg", i, i + 1, &b32);
   }
   CPT_Item8C(cs, "connected", -1, -1, &flag);
   CPT_Block(cs, "ram", -1, -1, block, sizeof block, 0);
   CPT_Block(cs, "small", -1, -1, block, 16, 0);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Fuzz_Setup();
   if (size > (1u << 20) || !Fuzz_WriteFile("fuzz.cpt", data, size)) {
      return 0;
   }
   CheckpointState cs = {};
   CheckpointDumperAlloc(&cs);
   cs.mode = CPT_MODE_RESTORE;
   if (Dumper_BeginRead(cs.dumper, "fuzz", false, false)) {
      for (const char *group : {"devices", "CMOS", "serial0", "nothere", "CMOS"}) {
         if (Dumper_OpenGroup(cs.dumper, group)) {
            RestoreGroup(&cs);
            Dumper_CloseGroup(cs.dumper, group);
         }
      }
      Dumper_EndRead(cs.dumper, false);
   }
   Dumper_Free(&cs);
   return 0;
}
