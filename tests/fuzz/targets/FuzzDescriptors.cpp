/*
 * FuzzDescriptors.cpp --
 *
 *    The text descriptors of plain disks and of safe raw disks.  The first
 *    input byte chooses which; a plain disk is opened with its extents
 *    (files of the scratch directory) and read end to end in a few reads.
 */
#include "FuzzSupport.h"

#include <cstdlib>
#include <vector>

#include "lib/disk/PlainDisk.h"
#include "lib/disk/SafeRawDisk.h"
#include "lib/msg/Msg.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Fuzz_Setup();
   if (size < 1 || Fuzz_Holds(data, size, '/') || size > 65536) {
      return 0; // extents and devices stay inside the scratch directory
   }
   if (!Fuzz_WriteFile("fuzz.desc", data + 1, size - 1)) {
      return 0;
   }
   static bool extents = false;
   if (!extents) {
      std::vector<uint8_t> bytes(64 * 512, 0x5A);
      Fuzz_WriteFile("ext1.dat", bytes.data(), bytes.size());
      Fuzz_WriteFile("ext2.dat", bytes.data(), 512);
      extents = true;
   }
   if (data[0] & 1) {
      SafeRawDiskDesc *desc = (SafeRawDiskDesc *)calloc(1, sizeof *desc);
      if (desc != nullptr && SafeRawDiskParse("fuzz.desc", desc) > 0) {
         SafeRawDiskFinish(desc);
      }
      SafeRawDisk_FreeDesc(desc);
   } else {
      Disk *d = PlainDisk_Open("fuzz.desc", FALSE, FALSE, DISK_MODE_PERSISTENT);
      if (d != nullptr && d != DISK_PROBE_FAILED) {
         std::vector<uint8_t> buf(16 * 512);
         for (uint32_t s = 0; s < d->numSectors && s < 4096; s += 16) {
            uint32_t n = d->numSectors - s < 16 ? d->numSectors - s : 16;
            d->read(d, s, n, buf.data());
         }
         d->close(d);
      }
   }
   Msg_Reset();
   return 0;
}
