/*
 * COWDisk.h --
 *
 *    The copy-on-write disk: a virtual disk kept sparsely in one host
 *    file (a 1648-byte header, a two-level block map and grains of 32
 *    sectors appended as they are first written).  A root stands alone;
 *    a child (redo log) lies over a parent disk of any kind.
 */
#ifndef LIB_DISK_COWDISK_H
#define LIB_DISK_COWDISK_H

#include "lib/disk/Disk.h"

enum : uint32_t {
   COWDISK_MAGIC = 0x44574F43, // "COWD"
   COWDISK_VERSION = 1,
   COWDISK_FLAG_ROOT = 1u << 0,
   COWDISK_FLAG_CHECKCAP = 1u << 1,
   COWDISK_FLAG_INCONSIST = 1u << 2,
   COWDISK_GRAIN = 32,         // sectors per grain
   COWDISK_ROOT_OFFSET = 4,    // sector of the 1st-level table
   COWDISK_LEAF_ENTRIES = 512, // entries of a 2nd-level block
   COWDISK_LEAF_SECTORS = 4,   // sectors of a 2nd-level block
   COWDISK_HEADER_SIZE = 1648,
   COWDISK_MAX_FILE_SECTORS = 4194304, // the file stays below 2^31 bytes
   COWDISK_PARENT_NAME_LEN = 1024,
   COWDISK_NODE_NAME_LEN = 60,
   COWDISK_DESCRIPTION_LEN = 512,
   COWDISK_DRIVE_TYPE_LEN = 8,
   COWDISK_MAX_CHAIN = 64, // redo logs over one disk, the deepest we open
};

/* Byte offsets of the header fields in the file. */
enum : uint32_t {
   COWHDR_MAGIC = 0,
   COWHDR_VERSION = 4,
   COWHDR_FLAGS = 8,
   COWHDR_NUMSECTORS = 12,
   COWHDR_GRAIN = 16,
   COWHDR_ROOTOFFSET = 20,
   COWHDR_NUMROOTENTRIES = 24,
   COWHDR_FREESECTOR = 28,
   COWHDR_CYLINDERS = 32,
   COWHDR_HEADS = 36,
   COWHDR_SECTORS = 40,
   COWHDR_PARENTNAME = 32,
   COWHDR_PARENTGEN = 1056,
   COWHDR_GENERATION = 1060,
   COWHDR_NODENAME = 1064,
   COWHDR_DESCRIPTION = 1124,
   COWHDR_SAVEDGEN = 1636,
   COWHDR_DRIVETYPE = 1640,
};

/* The header as a record in host order; COWDisk_EncodeHeader lays it out. */
struct COWDiskHeader {
   uint32_t magic;
   uint32_t version;
   uint32_t flags;
   uint32_t numSectors;
   uint32_t grain;
   uint32_t rootOffset;
   uint32_t numRootEntries;
   uint32_t freeSector;
   uint32_t cylinders;                           // root only
   uint32_t heads;                               // root only
   uint32_t sectors;                             // root only
   char parentFileName[COWDISK_PARENT_NAME_LEN]; // child only
   uint32_t parentGeneration;                    // child only
   uint32_t generation;
   char nodeName[COWDISK_NODE_NAME_LEN];
   char description[COWDISK_DESCRIPTION_LEN];
   uint32_t savedGeneration;
   char driveType[COWDISK_DRIVE_TYPE_LEN];
};

void COWDisk_EncodeHeader(const COWDiskHeader *hdr, uint8_t out[COWDISK_HEADER_SIZE]);
void COWDisk_DecodeHeader(const uint8_t in[COWDISK_HEADER_SIZE], COWDiskHeader *hdr);

/* (numSectors + grain * 512 - 1) / (grain * 512), in 64 bits. */
uint32_t COWDisk_NumRootEntries(uint32_t numSectors, uint32_t grain);
/* First sector after the 1st-level table. */
uint32_t COWDisk_MapEnd(uint32_t rootOffset, uint32_t numRootEntries);
/* Largest root a file below 2^31 bytes holds, by the creation rule. */
bool COWDisk_RootSizeOK(uint64_t numSectors, uint32_t *limit);
uint32_t COWDisk_NewGeneration(void);

Disk *COWDisk_Create(const char *path, bool isRoot, uint32_t cylinders, uint32_t heads,
                     uint32_t sectors, Disk *parent, uint32_t reserveKB, const char *driveType);
Disk *COWDisk_Probe(const char *path, bool writable, bool check, DiskMode mode);
Disk *COWDisk_Open(const char *path, bool writable, Disk *parent, bool check, DiskMode mode);

bool COWDisk_ReadHeader(const char *path, COWDiskHeader *hdr);
int64_t COWDisk_RedoLogSectors(const char *path);
bool COWDisk_FindRedoLog(const char *diskPath, const char *redoDir, char *name, size_t nameSize,
                         bool *found);
bool COWDisk_IsAllocated(Disk *disk, uint32_t sector);
const char *COWDisk_GetDriveType(Disk *disk);

/* Sorted map of a file's blocks and grains, for commit, shrink and checking. */
struct BackMapEntry {
   uint32_t sector;
   uint32_t rootIdx;
   uint16_t leafIdx; // 65535 for a 2nd-level block itself
   uint8_t overlap;
   uint8_t fixed;
   uint8_t invalid;
};

struct BackMap {
   BackMapEntry *entries;
   uint32_t capacity;
   uint32_t count;
};

enum { BACKMAP_GROWTH = 32768, BACKMAP_LEAF_BLOCK = 65535 };

bool BackMap_Init(BackMap *map);
bool BackMap_Append(BackMap *map, uint32_t sector, uint32_t rootIdx, uint16_t leafIdx);
void BackMap_Sort(BackMap *map);
void BackMap_Free(BackMap *map);

struct COWDiskIterator {
   BackMap map;
   uint32_t next;
};

bool COWDisk_CreateIterator(Disk *disk, COWDiskIterator **iter);
bool COWDisk_IteratorNext(Disk *disk, COWDiskIterator *iter, uint32_t *first, uint32_t *count);
uint32_t COWDisk_IteratorCount(COWDiskIterator *iter);
void COWDisk_IteratorReset(COWDiskIterator *iter);
void COWDisk_FreeIterator(COWDiskIterator *iter);

void COWDiskCheckSpaceAndSize(Disk *disk);

bool File_RenameOrCopy(const char *oldPath, const char *newPath);
bool File_Copy(const char *srcPath, const char *dstPath);

/*
 * Commit and shrink.  COWDisk_Commit writes every grain of an open redo log
 * into its parent; COWDisk_Shrink rebuilds a root disk without its
 * all-zero grains (TRUE also when the user declined or cancelled).
 */
bool COWDisk_Commit(Disk *redo);
bool COWDisk_Shrink(const char *path);
bool COWDiskCopyGrains(Disk *src, Disk *dst, COWDiskIterator *iter, bool commit);
bool DiskBlockIsZero(uint32_t numSectors, const void *buf);
/* Copies the shrunk file over the disk file and removes it; TRUE when the disk was replaced. */
bool DiskCopyInternal(const char *tmpPath, const char *diskPath);

/*
 * The consistency checker's entry points, filled in by the checker module;
 * an empty slot means the open performs no admission test.
 */
struct COWDiskCheckOps {
   bool (*needed)(const COWDiskHeader *hdr, const char *path, uint32_t fileSectors);
   int (*ask)(const COWDiskHeader *hdr, const char *path, DiskMode mode, bool *check,
              bool *readOnly);
   int (*check)(const char *path, bool readOnly, DiskMode mode, bool onlyIfNeeded);
};
extern const COWDiskCheckOps COWDiskChecker;

#endif
