/*
 * FuzzDict.cpp --
 *
 *    The dictionary's file syntax: an input is read as a configuration
 *    file, every entry is converted to each type, and the result is
 *    written back and read again.
 */
#include "FuzzSupport.h"

#include "lib/config/Dict.h"
#include "lib/msg/Msg.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Fuzz_Setup();
   if (Fuzz_Holds(data, size, '/') || !Fuzz_WriteFile("fuzz.cfg", data, size)) {
      return 0; // an include must not reach outside the scratch directory
   }
   Dictionary *d = Dictionary_Create();
   Dictionary_Load(d, "fuzz.cfg", DICT_ORIGIN_FILE);
   for (DictEntry *e = d->entries; e != nullptr; e = e->next) {
      int32_t l = 0;
      bool b = FALSE;
      Dictionary_Get(d, &l, DICT_LONG, "%s", e->name);
      Dictionary_Get(d, &b, DICT_BOOL, "%s", e->name);
   }
   if (Dictionary_Write(d, "fuzz-out.cfg", TRUE, "config.version")) {
      Dictionary *again = Dictionary_Create();
      Dictionary_Load(again, "fuzz-out.cfg", DICT_ORIGIN_FILE);
      Dictionary_Free(again);
   }
   Dictionary_Free(d);
   Msg_Reset();
   return 0;
}
