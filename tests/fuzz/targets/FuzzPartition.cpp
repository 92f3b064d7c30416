/*
 * FuzzPartition.cpp --
 *
 *    Partition tables: the input is the first sectors of a disk (the rest
 *    reads as zeros), scanned as the mapping tool scans it, and the list
 *    is printed.
 */
#include "FuzzSupport.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/disk/Partition.h"

namespace {

struct Image {
   const uint8_t *data;
   size_t size;
};

/* A disk of 2^32 sectors whose first ones are the input. */
bool
ReadSectors(void *context, uint32_t first, uint32_t count, void *buf)
{
   const Image *img = (const Image *)context;
   uint8_t *out = (uint8_t *)buf;
   memset(out, 0, (size_t)count * 512);
   for (uint32_t i = 0; i < count; i++) {
      uint64_t at = ((uint64_t)first + i) * 512;
      if (at < img->size) {
         size_t n = img->size - at < 512 ? img->size - at : 512;
         memcpy(out + (size_t)i * 512, img->data + at, n);
      }
   }
   return TRUE;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Fuzz_Setup();
   static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
   Image img = {data, size};
   if (Partition_Scan(ReadSectors, &img)) {
      Partition_Dump(devNull, TRUE);
      for (int i = 0; i < Partition_Count(); i++) {
         Partition_Find(Partition_Get(i)->number);
      }
   }
   return 0;
}
