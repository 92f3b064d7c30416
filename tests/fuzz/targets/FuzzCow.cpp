/*
 * FuzzCow.cpp --
 *
 *    Copy-on-write files: an input is a disk file, opened with the
 *    checker's admission test, then checked and repaired on its own.  A
 *    redo log's parent is always "parent.dsk", a copy of the same input,
 *    so that chains that loop are reached without naming other files.
 */
#include "FuzzSupport.h"

#include <cstring>
#include <vector>

#include "lib/disk/COWDisk.h"
#include "lib/disk/COWDiskCheck.h"
#include "lib/msg/Msg.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Fuzz_Setup();
   if (size > (1u << 20)) {
      return 0;
   }
   std::vector<uint8_t> file(data, data + size);
   if (file.size() >= COWHDR_PARENTNAME + COWDISK_PARENT_NAME_LEN) {
      char *name = (char *)file.data() + COWHDR_PARENTNAME;
      memset(name, 0, COWDISK_PARENT_NAME_LEN);
      strcpy(name, "parent.dsk");
   }
   if (!Fuzz_WriteFile("fuzz.dsk", file.data(), file.size()) ||
       !Fuzz_WriteFile("parent.dsk", file.data(), file.size())) {
      return 0;
   }
   for (bool writable : {FALSE, TRUE}) {
      Disk *d = COWDisk_Open("fuzz.dsk", writable, nullptr, TRUE, DISK_MODE_PERSISTENT);
      if (d != nullptr && d != DISK_PROBE_FAILED) {
         d->close(d);
      }
      Msg_Reset();
   }
   Fuzz_WriteFile("fuzz.dsk", file.data(), file.size());
   COWDisk_Check("fuzz.dsk", FALSE, DISK_MODE_PERSISTENT, FALSE);
   Msg_Reset();
   return 0;
}
