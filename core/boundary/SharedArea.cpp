/*
 * SharedArea.cpp --
 *
 *    The area shared with the monitor and its named blocks.
 */
#include "core/boundary/SharedArea.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "core/log/Log.h"
#include "core/boundary/MonitorLoop.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// Maps one region shared with the monitor, with a fixed head at its start and named blocks after
// it. This table gives the head's offsets: SharedArea_Init checks their alignment and
// SharedAreaCheckCall compares them with the monitor's. SharedArea_PowerOn maps and clears the
// area and points the VM's vcpu, callBlock and misc into the head. SharedArea_Alloc then hands out
// blocks by name, to this side directly and to the monitor through SharedAreaOffsetCall. Without
// an area the getters answer null or 0, and SharedAreaPowerOff returns to that state.
const SharedLayoutEntry SharedArea_LayoutTable[SHARED_LAYOUT_ENTRIES] = {
   {"version", 0, 15},
   {"vcpu[0]", 16, 15},
   {"vcpu[1]", 1376, 15},
   {"rpc", 1376, 0},
   {"rpc.type", 1376, 0},
   {"rpc.block", 1392, 15},
   {"rpc.data[0]", 1396, 0},
   {"misc", 1656, 0},
   {"misc.startTime", 1704, 0},
   {"misc.startTime.count", 1704, 7},
   {"misc.startTime.time", 1712, 7},
   {"misc.startTime.mhzEstimate", 1720, 0},
   {"misc.monitorExitVtime", 1728, 7},
   {"misc.timeInMonitor", 1736, 7},
};

namespace {

// Kept on the heap, outside the shared area. The offset is relative to the base, so it can be
// handed to the monitor, which need not use the same address.
struct SharedBlock {
   SharedBlock *next;
   uint32_t size;
   uint32_t offset;
   char name[1]; // allocated to fit
};

} // namespace

// hdr must stay first, because SharedAreaPowerOff casts the Device pointer back. next only grows:
// blocks are not released singly but all together at power-off.
struct SharedAreaDevice {
   Device hdr;
   uint8_t *base;
   uint32_t next; // next free offset
   uint32_t end;
   SharedBlock *blocks; // newest first
};

namespace {

SharedAreaDevice *current;

void *
SharedAreaDefaultMap(size_t size)
{
   // MAP_32BIT asks Linux on x86-64 for an address in the low 2 GB, so the base fits in 32 bits.
   void *p =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
   return p == MAP_FAILED ? nullptr : p;
}

void
SharedAreaDefaultUnmap(void *base, size_t size)
{
   munmap(base, size);
}

const SharedAreaMapOps defaultMapOps = {SharedAreaDefaultMap, SharedAreaDefaultUnmap};
// The table in place at power-off does the unmapping, so it must match the one that made the
// mapping.
const SharedAreaMapOps *mapOps = &defaultMapOps;

SharedAreaLayout *
SharedAreaHead(void)
{
   return current ? reinterpret_cast<SharedAreaLayout *>(current->base) : nullptr;
}

uint32_t
SharedAreaCheckCall(void *, uint32_t *block)
{
   uint32_t index = block[1];
   uint32_t monitorOffset = block[2];
   // The index comes from the monitor and must be checked before it is used on the table; being
   // unsigned, it needs no lower bound.
   if (index >= SHARED_LAYOUT_ENTRIES) {
      Panic("Shared area offset %s mismatch: %d user, %d monitor.\n", "(unknown entry)", -1,
            (int)monitorOffset);
   }
   const SharedLayoutEntry *e = &SharedArea_LayoutTable[index];
   if (e->offset != monitorOffset) {
      Panic("Shared area offset %s mismatch: %d user, %d monitor.\n", e->name, (int)e->offset,
            (int)monitorOffset);
   }
   return 0;
}

/*
 * Call 303: word 1 size, words 3 onward the name.  The name must end
 * inside the call block and the size must fit the area; a refused or
 * failed request answers offset 0, which is never a block's offset.
 */
uint32_t
SharedAreaOffsetCall(void *data, uint32_t *block)
{
   SharedAreaDevice *sa = static_cast<SharedAreaDevice *>(data);
   const char *name = reinterpret_cast<const char *>(&block[3]);
   size_t room = (SHARED_CALL_BLOCK_WORDS - 3) * sizeof(uint32_t);
   uint32_t size = block[1];

   // Cleared before the checks, so each early return below already answers 0.
   block[2] = 0;
   if (memchr(name, '\0', room) == nullptr || name[0] == '\0') {
      Warning("SharedArea: refused block request with an unterminated or empty name\n");
      return 0;
   }
   if (size > SHARED_AREA_SIZE - SHARED_AREA_BLOCKS_START) {
      Warning("SharedArea: refused block %s of %u bytes\n", name, size);
      return 0;
   }
   // A known name returns its existing block, so the monitor and this side get the same memory
   // whichever asks first.
   uint8_t *p = static_cast<uint8_t *>(SharedArea_Alloc(name, size));
   if (p == nullptr) {
      Warning("SharedArea: no room for block %s of %u bytes\n", name, size);
      return 0;
   }
   block[2] = (uint32_t)(p - sa->base);
   return 0;
}

void
SharedAreaPowerOff(Device *dev)
{
   SharedAreaDevice *sa = reinterpret_cast<SharedAreaDevice *>(dev);
   VM *vm = dev->vm;
   /* The log layer must stop using the shared "LogLevels" before the
    * area goes away. */
   Log_SyncLevels();
   while (sa->blocks != nullptr) {
      SharedBlock *b = sa->blocks;
      sa->blocks = b->next;
      free(b);
   }
   if (sa->base != nullptr) {
      mapOps->unmap(sa->base, SHARED_AREA_SIZE);
   }
   if (vm != nullptr) {
      // These point into the area just unmapped. With them null, the TSC and misc accessors return
      // 0 or do nothing instead of touching lost memory.
      vm->vcpu = nullptr;
      vm->callBlock = nullptr;
      vm->misc = nullptr;
      if (vm->sharedArea == sa) {
         vm->sharedArea = nullptr;
      }
   }
   if (current == sa) {
      current = nullptr;
   }
   free(sa);
}

} // namespace

void
SharedArea_SetMapOps(const SharedAreaMapOps *ops)
{
   mapOps = ops != nullptr ? ops : &defaultMapOps;
}

bool
SharedArea_CheckLayout(const SharedLayoutEntry *table, int count)
{
   for (int i = 0; i < count; i++) {
      // A mask is the alignment minus one: 1392 & 15 is 0, so that offset is 16-byte aligned,
      // while a mask of 0 accepts any offset.
      if ((table[i].offset & table[i].alignMask) != 0) {
         return false;
      }
   }
   return true;
}

bool
SharedArea_Init(void)
{
   for (int i = 0; i < SHARED_LAYOUT_ENTRIES; i++) {
      const SharedLayoutEntry *e = &SharedArea_LayoutTable[i];
      if ((e->offset & e->alignMask) != 0) {
         Panic("Offset for %s is %d which is not %d-byte aligned.\n", e->name, (int)e->offset,
               (int)e->alignMask + 1);
      }
   }
   return true;
}

bool
SharedArea_PowerOn(VM *vm)
{
   SharedAreaDevice *sa = static_cast<SharedAreaDevice *>(calloc(1, sizeof *sa));
   if (sa == nullptr) {
      Msg_Post(MSG_ERROR, "msg.sharedArea.noMem",
               "Failed to allocate memory to initialize the shared area.\n");
      return false;
   }
   sa->next = SHARED_AREA_BLOCKS_START;
   sa->end = SHARED_AREA_SIZE;
   MonitorLoop_RegisterHandler(vm, MONCALL_SHARED_AREA_OFFSET, SharedAreaOffsetCall, sa);
   MonitorLoop_RegisterHandler(vm, MONCALL_SHARED_AREA_CHECK, SharedAreaCheckCall, nullptr);

   sa->base = static_cast<uint8_t *>(mapOps->map(SHARED_AREA_SIZE));
   if (sa->base == nullptr) {
      Msg_Post(MSG_ERROR, "msg.sharedArea.noMappedMem", "Failed to allocate shared memory.\n");
      free(sa);
      return false;
   }
   memset(sa->base, 0, SHARED_AREA_SIZE);
   SharedAreaLayout *head = reinterpret_cast<SharedAreaLayout *>(sa->base);
   head->version = SHARED_AREA_VERSION;
   // The three pointers are borrowed from the mapping and stay valid until SharedAreaPowerOff.
   vm->vcpu = &head->vcpu[0];
   vm->callBlock = head->rpc.block;
   vm->misc = &head->misc;

   sa->hdr.name = "SharedArea";
   sa->hdr.powerOff = SharedAreaPowerOff;
   Device_Add(vm, &sa->hdr);
   vm->sharedArea = sa;
   current = sa;
   return true;
}

void *
SharedArea_Alloc(const char *name, uint32_t size)
{
   SharedAreaDevice *sa = current;
   if (sa == nullptr || name == nullptr) {
      return nullptr;
   }
   for (SharedBlock *b = sa->blocks; b != nullptr; b = b->next) {
      if (strcmp(b->name, name) == 0) {
         // A size of 0 looks up an existing block without comparing sizes.
         if (size != 0 && size != b->size) {
            Warning("Shared structure size mismatch: %s, %d != %d\n", name, (int)size,
                    (int)b->size);
         }
         return sa->base + b->offset;
      }
   }
   // Rounding up to 8 keeps the next block's offset a multiple of 8 if the first one was: 13 bytes
   // take 16. The sum is done in 64 bits, since a size near 4 GB would wrap to a small number and
   // pass the check.
   uint64_t rounded = ((uint64_t)size + 7) & ~(uint64_t)7;
   if (sa->next + rounded > sa->end) {
      return nullptr;
   }
   size_t len = strlen(name);
   // name[1] already counts the terminator, so adding len leaves room for the len + 1 bytes
   // copied.
   SharedBlock *b = static_cast<SharedBlock *>(malloc(sizeof *b + len));
   if (b == nullptr) {
      return nullptr;
   }
   memcpy(b->name, name, len + 1);
   // The size as requested, not rounded, because later requests are compared with it.
   b->size = size;
   b->offset = sa->next;
   b->next = sa->blocks;
   sa->blocks = b;
   sa->next += (uint32_t)rounded;
   return sa->base + b->offset;
}

uint8_t *
SharedArea_GetBase(void)
{
   return current ? current->base : nullptr;
}

uint32_t *
SharedArea_GetRegs(void)
{
   SharedAreaLayout *head = SharedAreaHead();
   return head ? head->vcpu[0].regs : nullptr;
}

uint32_t *
SharedArea_GetSegs(void)
{
   SharedAreaLayout *head = SharedAreaHead();
   return head ? head->vcpu[0].segs : nullptr;
}

uint64_t
SharedArea_GetTSC(VM *vm)
{
   return vm != nullptr && vm->vcpu != nullptr ? vm->vcpu->tsc : 0;
}

uint32_t
SharedArea_GetTSCLow(VM *vm)
{
   return (uint32_t)SharedArea_GetTSC(vm);
}

void
SharedArea_SetTSC(VM *vm, uint64_t tsc)
{
   if (vm != nullptr && vm->vcpu != nullptr) {
      vm->vcpu->tsc = tsc;
   }
}

uint32_t
SharedArea_GetMisc(VM *vm, int word)
{
   // Words 0 to 29 are accepted. A 0 can mean a stored zero or no area, so callers such as
   // Poll_GetVtime must be ready for it.
   if (vm == nullptr || vm->misc == nullptr || word < 0 || word >= 30) {
      return 0;
   }
   return vm->misc->words[word];
}

void
SharedArea_SetMisc(VM *vm, int word, uint32_t value)
{
   // A write with no area or a word out of range is dropped without notice.
   if (vm != nullptr && vm->misc != nullptr && word >= 0 && word < 30) {
      vm->misc->words[word] = value;
   }
}
