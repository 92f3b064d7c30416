/*
 * NvramStore.cpp --
 *
 *    The in-memory record store behind NvramStore_Read and _Write.
 */
#include "core/images/NvramStore.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Holds byte records in a map keyed by name and sends NvramStore_Read and NvramStore_Write through
// currentOps. That pointer starts at memOps, so the map serves until NvramStore_SetOps installs
// another table. Records already in the map stay there meanwhile and are not copied across.
std::map<std::string, std::vector<uint8_t>> &
NvramRecords()
{
   static std::map<std::string, std::vector<uint8_t>> records;
   return records;
}


bool
NvramMemRead(VM *, const char *name, void *buf, uint32_t size)
{
   auto it = NvramRecords().find(name);
   // The size must match exactly; on a mismatch buf is left untouched.
   if (it == NvramRecords().end() || it->second.size() != size) {
      return false;
   }
   memcpy(buf, it->second.data(), size);
   return true;
}


bool
NvramMemWrite(VM *, const char *name, const void *buf, uint32_t size)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   // assign replaces the old record whole, so its size may change.
   NvramRecords()[name].assign(p, p + size);
   return true;
}

const NvramStoreOps memOps = {NvramMemRead, NvramMemWrite};
const NvramStoreOps *currentOps = &memOps;

} // namespace


void
NvramStore_SetOps(const NvramStoreOps *ops)
{
   currentOps = ops != nullptr ? ops : &memOps;
}


bool
NvramStore_Read(VM *vm, const char *name, void *buf, uint32_t size)
{
   return currentOps->read(vm, name, buf, size);
}


bool
NvramStore_Write(VM *vm, const char *name, const void *buf, uint32_t size)
{
   return currentOps->write(vm, name, buf, size);
}


void
NvramStore_Clear(void)
{
   NvramRecords().clear();
}
