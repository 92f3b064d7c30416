// Differences mode: compares archive entries with the files on disk.
#pragma once

#include <cstddef>
#include <cstdint>

struct Entry;

enum : uint32_t {
   DF_MODE = 0x001,
   DF_INODE = 0x002,
   DF_HOSTDEV = 0x004,
   DF_RDEV = 0x008,
   DF_NLINK = 0x010,
   DF_UID = 0x020,
   DF_GID = 0x040,
   DF_SIZE = 0x080,
   DF_ATIME = 0x100,
   DF_MTIME = 0x200,
   DF_CONTENTS = 0x400,
   DF_SYMLINK = 0x800,
};

// What is compared of the disk file (its status and link target).
struct DiffDisk {
   uint32_t mode = 0, nlink = 0, uid = 0, gid = 0;
   uint64_t ino = 0, dev = 0, rdev = 0;
   int64_t size = 0, mtime = 0;
   const char *linkTarget = nullptr; // symbolic links; nullptr when unreadable
};

// Attribute flags that differ at the level (number of d letters).
uint32_t diff_attrs(const Entry *e, const DiffDisk *d, int level);
// The report lines for the flags, as listing lines.
void diff_print(const char *name, uint32_t flags, int verbose);

void diff_entry(const uint8_t *hdr, Entry *e);
bool bdiff(const void *disk, const void *archive, long count);
