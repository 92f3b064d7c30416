/*
 * Checkpoint.cpp --
 *
 *    The registry of checkpoint groups and the item routines that every
 *    component's checkpoint callback calls.
 */
#include "core/checkpoint/Checkpoint.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "lib/msg/Log.h"

namespace {

// Holds the groups in a fixed table in order of registration and gives components item calls that
// serve both directions, chosen by cs->mode. In save mode a call hands the field to the dumper's
// write routines; in other modes it looks the item up in the open group and copies the data out.
// Reading therefore needs a group opened on the dumper first; without one the lookup fails and the
// caller's field keeps its value.
const char kTag[] = "F(501)";

CheckpointGroup groups[CPT_MAX_GROUPS];
int groupCount;
// Can be less than groupCount: a group with only a prepare callback takes a slot in the table but
// is not counted here.
int dirEntries;


/* Value items: write a small item in mode 3, else read it back. */
bool
CPTValue(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, void *field, uint32_t size)
{
   Dumper *d = cs->dumper;
   if (d == nullptr) {
      return false;
   }
   if (cs->mode == CPT_MODE_SAVE) {
      DumperWriteItem(d, name, i1, i2, field, size);
      return true;
   }
   CPTItem item;
   bool fromRing;
   if (!DumperFindItem(d, name, i1, i2, &item, &fromRing)) {
      return false;
   }
   // A large item under this name is accepted too; at most size bytes of its data are read.
   if ((item.header & 0x3F) == CPT_LARGE) {
      return DumperReadLarge(d, &item, fromRing, field, size);
   }
   /* The stored size is not compared: the field takes its own size from
    * the kept bytes, which are zero beyond what the file held. */
   memcpy(field, item.data, size < CPT_SMALL_KEEP ? size : CPT_SMALL_KEEP);
   return true;
}

} // namespace


bool
Checkpoint_Init(void)
{
   // Frees the names of an earlier registration, so a second init starts from an empty table.
   Checkpoint_Exit();
   return true;
}


void
Checkpoint_Exit(void)
{
   for (int i = 0; i < groupCount; i++) {
      // The names are copies owned by the table; data stays the registrant's.
      free(groups[i].name);
      groups[i] = CheckpointGroup{};
   }
   groupCount = 0;
   dirEntries = 0;
}


void
Checkpoint_RegisterGroup(const char *name, CheckpointCallback checkpoint,
                         CheckpointCallback prepare, void *data)
{
   CheckpointGroup *g = Checkpoint_FindGroup(name);
   // A known name is updated in place, so the group keeps its index. The count moves when the
   // checkpoint callback appears or disappears, not when one replaces another.
   if (g != nullptr) {
      if (g->checkpoint == nullptr && checkpoint != nullptr) {
         dirEntries++;
      } else if (g->checkpoint != nullptr && checkpoint == nullptr) {
         dirEntries--;
      }
      g->checkpoint = checkpoint;
      g->prepare = prepare;
      g->data = data;
      return;
   }
   // Reached by new names alone, so a full table can still have its groups updated.
   if (groupCount >= (int)CPT_MAX_GROUPS) {
      BUG_TAG(kTag, 442);
   }
   g = &groups[groupCount++];
   g->name = strdup(name);
   if (g->name == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", kTag, __LINE__);
   }
   g->checkpoint = checkpoint;
   g->prepare = prepare;
   g->data = data;
   if (checkpoint != nullptr) {
      dirEntries++;
   }
}


int
Checkpoint_GroupCount(void)
{
   return groupCount;
}


int
Checkpoint_DirectoryEntries(void)
{
   return dirEntries;
}


CheckpointGroup *
Checkpoint_GetGroup(int i)
{
   // The pointer leads into the static table; Checkpoint_Exit clears what it points to.
   return i >= 0 && i < groupCount ? &groups[i] : nullptr;
}


CheckpointGroup *
Checkpoint_FindGroup(const char *name)
{
   for (int i = 0; i < groupCount; i++) {
      if (strcmp(groups[i].name, name) == 0) {
         return &groups[i];
      }
   }
   return nullptr;
}


// The stored size comes from the pointed-to type: CPT_Item16A writes 2 bytes, CPT_Item64C 8, which
// is also the most a small item keeps.
#define CPT_VALUE_ROUTINE(fn, type)                                                                \
   bool fn(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, type *v)                 \
   {                                                                                               \
      return CPTValue(cs, name, i1, i2, v, sizeof *v);                                             \
   }

CPT_VALUE_ROUTINE(CPT_Item64A, uint64_t)
CPT_VALUE_ROUTINE(CPT_Item64B, int64_t)
CPT_VALUE_ROUTINE(CPT_Item64C, double)
CPT_VALUE_ROUTINE(CPT_Item32A, uint32_t)
CPT_VALUE_ROUTINE(CPT_Item32B, int32_t)
CPT_VALUE_ROUTINE(CPT_Item32C, float)
CPT_VALUE_ROUTINE(CPT_Item16A, uint16_t)
CPT_VALUE_ROUTINE(CPT_Item16B, int16_t)
CPT_VALUE_ROUTINE(CPT_Item8A, uint8_t)
CPT_VALUE_ROUTINE(CPT_Item8B, int8_t)
CPT_VALUE_ROUTINE(CPT_Item8C, bool)

#undef CPT_VALUE_ROUTINE


bool
CPT_Block(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, void *buf, uint32_t size,
          int32_t alignMask)
{
   Dumper *d = cs->dumper;
   if (d == nullptr) {
      return false;
   }
   if (cs->mode == CPT_MODE_SAVE) {
      return DumperWriteLarge(d, name, i1, i2, buf, size, alignMask, false);
   }
   CPTItem item;
   bool fromRing;
   if (!DumperFindItem(d, name, i1, i2, &item, &fromRing)) {
      return false;
   }
   if ((item.header & 0x3F) != CPT_LARGE) {
      // Copies the least of stored size, buffer size and 8. With 4 bytes stored and a buffer of
      // 16, the last 12 bytes of buf are left as they were.
      uint32_t stored = item.header & 0x3F;
      uint32_t n = stored < size ? stored : size;
      memcpy(buf, item.data, n < CPT_SMALL_KEEP ? n : CPT_SMALL_KEEP);
      return true;
   }
   return DumperReadLarge(d, &item, fromRing, buf, size);
}


bool
CPT_ReserveBlock(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, void *buf,
                 uint32_t size, int32_t alignMask)
{
   // There is nothing to read back here, so outside a save the call succeeds without touching the
   // file.
   if (cs->mode != CPT_MODE_SAVE) {
      return true;
   }
   if (cs->dumper == nullptr) {
      return false;
   }
   // The last argument records the length and offset and skips the space; buf is not read.
   return DumperWriteLarge(cs->dumper, name, i1, i2, buf, size, alignMask, true);
}


void *
CPT_MemoryBlock(VM *, CheckpointState *cs, const char *name, int32_t i1, int32_t i2, void *addr,
                uint32_t size, int32_t alignMask)
{
   Dumper *d = cs->dumper;
   if (d == nullptr) {
      return nullptr;
   }
   if (cs->mode == CPT_MODE_SAVE) {
      return DumperWriteLarge(d, name, i1, i2, addr, size, alignMask, false) ? addr : nullptr;
   }
   CPTItem item;
   bool fromRing;
   if (!DumperFindItem(d, name, i1, i2, &item, &fromRing) || (item.header & 0x3F) != CPT_LARGE) {
      return nullptr;
   }
   uint32_t mask = alignMask > 0 ? (uint32_t)alignMask : 0;
   long resume = ftell(d->file);
   void *mapped = MAP_FAILED;
   // An offset that does not meet the caller's mask is handled like a failed mmap. A mask of 4095
   // asks for a multiple of 4096.
   if ((item.dataOffset & mask) == 0) {
      fflush(d->file);
      int prot = PROT_READ | PROT_WRITE;
      // With MAP_SHARED, stores to the memory reach the file; with MAP_PRIVATE they stay in this
      // process.
      int flags = (cs->mapFlags & CPT_MAP_SHARED) ? MAP_SHARED : MAP_PRIVATE;
      mapped = mmap(addr, size, prot, flags, fileno(d->file), (off_t)item.dataOffset);
   }
   if (mapped == MAP_FAILED) {
      Log("CPT: mmap failed.\n");
      // The item goes back to the ring so that a later CPT_Block of the same name can still find
      // and read it.
      DumperKeepItem(d, &item);
      if (!fromRing) {
         fseek(d->file, (long)item.dataOffset + item.length, SEEK_SET);
      }
      return nullptr;
   }
   // Without MAP_FIXED the address is a hint, so the caller must use the returned one.
   if (addr != nullptr && mapped != addr) {
      Warning("CPT: mmap requested 0x%x, assigned 0x%x.\n", (unsigned)(uintptr_t)addr,
              (unsigned)(uintptr_t)mapped);
   }
   // A ring item lies behind the stream, which returns to where it was; a fresh one has its data
   // stepped over.
   if (fromRing) {
      fseek(d->file, resume, SEEK_SET);
   } else {
      fseek(d->file, (long)item.dataOffset + item.length, SEEK_SET);
   }
   return mapped;
}
