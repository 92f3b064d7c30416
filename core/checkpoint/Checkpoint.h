/*
 * Checkpoint.h --
 *
 *    Checkpoint and suspend files: a header, a directory of at most 48
 *    named groups and, per group, a run of named items.  One routine per
 *    component moves its fields in both directions; the mode of the
 *    checkpoint state says which.
 *
 *    File layout (little-endian):
 *      0   magic 0xBED0BED0 (0xBAD1BAD1 once used for a resume)
 *      4   version 4
 *      8   number of groups N
 *      12  N directory entries of 72 bytes (name[64], offset, size)
 *      ... the groups' items, each group closed by a 16-bit zero,
 *          and one more 16-bit zero after the last group.
 *    Item: u16 header (bits 8-15 name length, 6-7 index count, 0-5 data
 *    size, 63 = large), the name, the indices, then the data (small) or
 *    a u32 length and a u32 absolute data offset (large).
 */
#ifndef CORE_CHECKPOINT_H
#define CORE_CHECKPOINT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/VM.h"

enum CheckpointMode : int32_t {
   CPT_MODE_IDLE = 0,
   CPT_MODE_PREPARE = 2, // preparing a save
   CPT_MODE_SAVE = 3,
   CPT_MODE_RESTORE = 4,
   CPT_MODE_RESTORED = 5,
   CPT_MODE_RETRY = 8,  // restore failed, may be retried later
   CPT_MODE_FAILED = 9, // restore failed for good
};

enum {
   CPT_MAGIC = 0xBED0BED0u,
   CPT_MAGIC_USED = 0xBAD1BAD1u,
   CPT_VERSION = 4,
   CPT_MAX_GROUPS = 48,
   CPT_GROUP_NAME_LEN = 64,
   CPT_HEADER_SIZE = 12,
   CPT_DIR_ENTRY_SIZE = 72,
   CPT_NAME_MAX = 63,
   CPT_LARGE = 63,
   CPT_SMALL_KEEP = 8,
   CPT_FILE_NAME_MAX = 1024,
   CPT_ONE_WRITE_MAX = 0x1FFFFFF,
   CPT_CHUNK = 0x100000,
};

enum { CPT_NO_INDEX = -1 };
enum { CPT_MAP_LOCK = 1u << 0, CPT_MAP_SHARED = 1u << 1 };

/* The on-disk directory entry. */
struct CheckpointDirEntry {
   char name[CPT_GROUP_NAME_LEN];
   uint32_t offset;
   uint32_t size;
};
static_assert(sizeof(CheckpointDirEntry) == CPT_DIR_ENTRY_SIZE, "directory entry size");
static_assert(offsetof(CheckpointDirEntry, offset) == 64, "directory entry offset");

struct CheckpointHeader {
   uint32_t magic;
   uint32_t version;
   uint32_t groups;
};
static_assert(sizeof(CheckpointHeader) == CPT_HEADER_SIZE, "header size");

/* An item read ahead of being asked for. */
struct CPTItem {
   uint16_t header;
   char name[CPT_NAME_MAX + 1];
   int32_t index1, index2;
   uint8_t data[CPT_SMALL_KEEP];
   uint32_t length;     // large item
   uint32_t dataOffset; // large item
};

struct Dumper {
   CheckpointHeader header;
   CheckpointDirEntry dir[CPT_MAX_GROUPS];
   int current; // group open for reading or writing, or -1
   FILE *file;
   bool writing;
   CPTItem *ring; // look-ahead items of the open group
   uint32_t ringCount, ringSize;
};

/* What group callbacks see of the checkpoint state (the suspend and
 * resume flow keeps the rest of its state beside it). */
struct CheckpointState {
   int32_t mode; // CheckpointMode
   Dumper *dumper;
   uint32_t mapFlags; // CPT_MAP_* for memory blocks on restore
};

typedef bool (*CheckpointCallback)(CheckpointState *cs, void *data);

struct CheckpointGroup {
   char *name;
   CheckpointCallback checkpoint;
   CheckpointCallback prepare;
   void *data;
};

/* Registry. */
bool Checkpoint_Init(void);
void Checkpoint_Exit(void);
void Checkpoint_RegisterGroup(const char *name, CheckpointCallback checkpoint,
                              CheckpointCallback prepare, void *data);
int Checkpoint_GroupCount(void);       // registered groups
int Checkpoint_DirectoryEntries(void); // groups with a checkpoint callback
CheckpointGroup *Checkpoint_GetGroup(int i);
CheckpointGroup *Checkpoint_FindGroup(const char *name);

/* Item routines: TRUE when written, or read from the file. */
bool CPT_Item64A(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint64_t *v);
bool CPT_Item64B(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, int64_t *v);
bool CPT_Item64C(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, double *v);
bool CPT_Item32A(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint32_t *v);
bool CPT_Item32B(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, int32_t *v);
bool CPT_Item32C(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, float *v);
bool CPT_Item16A(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint16_t *v);
bool CPT_Item16B(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, int16_t *v);
bool CPT_Item8A(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint8_t *v);
bool CPT_Item8B(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, int8_t *v);
bool CPT_Item8C(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, bool *v);

bool CPT_Block(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, void *buf,
               uint32_t size, int32_t alignMask);
bool CPT_ReserveBlock(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, void *buf,
                      uint32_t size, int32_t alignMask);
void *CPT_MemoryBlock(VM *vm, CheckpointState *cs, const char *name, int32_t i1, int32_t i2,
                      void *addr, uint32_t size, int32_t alignMask);

/* Convenience for device groups: a field by name alone. */
inline bool
CPT_Saving(const CheckpointState *cs)
{
   return cs->mode == CPT_MODE_SAVE;
}
inline bool
CPT_Restoring(const CheckpointState *cs)
{
   return cs->mode == CPT_MODE_RESTORE;
}

/* Reader and writer. */
void CheckpointDumperAlloc(CheckpointState *cs);
void Dumper_Free(CheckpointState *cs);
bool Dumper_BeginWrite(Dumper *d, int dirEntries, const char *name, bool suspendFile);
bool Dumper_BeginGroup(Dumper *d, const char *group);
void Dumper_EndGroup(Dumper *d);
bool Dumper_End(Dumper *d, int dirEntries);
bool Dumper_Delete(Dumper *d, const char *name, bool suspendFile);
bool Dumper_BeginRead(Dumper *d, const char *name, bool suspendFile, bool writable);
bool Dumper_OpenGroup(Dumper *d, const char *group);
void Dumper_CloseGroup(Dumper *d, const char *group);
bool Dumper_EndRead(Dumper *d, bool invalidate);

/* Used by the item routines (CheckpointDumper.cpp). */
void DumperWriteItem(Dumper *d, const char *name, int32_t i1, int32_t i2, const void *data,
                     uint32_t size);
bool DumperWriteLarge(Dumper *d, const char *name, int32_t i1, int32_t i2, const void *data,
                      uint32_t size, int32_t alignMask, bool reserveOnly);
/* Finds an item of the open group, from the look-ahead ring or read on
 * from the stream; *fromRing tells which. */
bool DumperFindItem(Dumper *d, const char *name, int32_t i1, int32_t i2, CPTItem *item,
                    bool *fromRing);
/* Reads a large item's data into buf (at most size bytes); the stream
 * ends after the whole data, or where it was for a ring item. */
bool DumperReadLarge(Dumper *d, const CPTItem *item, bool fromRing, void *buf, uint32_t size);
void DumperKeepItem(Dumper *d, const CPTItem *item);

/*
 * Items over bytes of a layout shared with the monitor, where no alignment
 * can be assumed: the value is read out, saved or restored, and written
 * back.
 */
template <typename T, bool (*Item)(CheckpointState *, const char *, int32_t, int32_t, T *)>
inline bool
CPT_ItemAt(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint8_t *p)
{
   T v;
   memcpy(&v, p, sizeof v);
   bool ok = Item(cs, name, i1, i2, &v);
   memcpy(p, &v, sizeof v);
   return ok;
}

inline bool
CPT_Item16At(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint8_t *p)
{
   return CPT_ItemAt<uint16_t, CPT_Item16A>(cs, name, i1, i2, p);
}

inline bool
CPT_Item32At(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint8_t *p)
{
   return CPT_ItemAt<uint32_t, CPT_Item32A>(cs, name, i1, i2, p);
}

inline bool
CPT_Item64At(CheckpointState *cs, const char *name, int32_t i1, int32_t i2, uint8_t *p)
{
   return CPT_ItemAt<uint64_t, CPT_Item64A>(cs, name, i1, i2, p);
}

#endif // CORE_CHECKPOINT_H
