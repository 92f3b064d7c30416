// The per-file record shared by every mode, and the file status record.
#pragma once

#include <cstdint>
#include <vector>

#include "block.h"

// Flag byte of FileStat.
enum : uint8_t {
   FS_ROOTDEV = 0x21, // on the same device as "/"
   FS_SPARSE = 0x41,  // regular file with fewer blocks than its size
   FS_PSEUDO = 0x11,  // filesystem reports 0 total blocks
   FS_REMOTE = 0x03,  // NFS or SMB (0x10 cleared)
};

struct FileStat {
   uint32_t mode = 0;
   uint64_t ino = 0;
   uint64_t dev = 0;
   uint64_t rdev = 0;
   uint32_t nlink = 0;
   uint32_t uid = 0, gid = 0;
   int64_t size = 0;
   int64_t atime = 0, mtime = 0, ctime = 0;
   uint8_t flags = 0;
};

struct Entry {
   FileStat st;
   char name[TAV_PATH_MAX + 1] = {}; // path as visited or as stored
   char link[TAV_PATH_MAX + 1] = {}; // link name, empty when none
   char sname[TAV_NAME_LEN] = {};    // short name
   char slink[TAV_NAME_LEN] = {};    // short link name
   uint8_t area[TAV_AREA_LEN] = {};  // long-name area of the header
   uint32_t area_used = 0;           // bytes used by the names
   uint32_t area_free = TAV_AREA_LEN;
   uint32_t flags = 0;          // EF_* flags
   int fd = -1;                 // open disk file
   uint32_t blkno = 0;          // block number within the entry
   uint32_t entryno = 0;        // 1, 2, 3 ... in archive order
   int64_t stored_size = 0;     // bytes as archived
   int zbits = 0;               // LZW code bits when compressed
   std::vector<uint8_t> zdata;  // compressed data held in memory
   bool zoverflow = false;      // compressed data did not fit in memory
   bool zwhile_writing = false; // compress block by block while writing
   int match = 0;               // read modes: match class
   bool too_large = false;      // size in a read header not representable
   const char *skip = nullptr;  // why the entry was not selected
   bool skip_reported = false;
   uint32_t raw_off = 0, raw_blk = 0; // raw data entries (flag 0x80)
   uint32_t reserved = 0;             // header field 480 when read
   char text[52] = {};                // header text at 488 when read
};

// Make e a fresh entry without clearing its large buffers byte by byte.
inline void
entry_reset(Entry *e)
{
   e->st = FileStat();
   e->name[0] = e->link[0] = e->sname[0] = e->slink[0] = 0;
   e->area_used = 0;
   e->area_free = TAV_AREA_LEN;
   e->flags = 0;
   e->fd = -1;
   e->blkno = e->entryno = 0;
   e->stored_size = 0;
   e->zbits = 0;
   e->zdata.clear();
   e->zoverflow = e->zwhile_writing = false;
   e->match = 0;
   e->too_large = false;
   e->skip = nullptr;
   e->skip_reported = false;
   e->raw_off = e->raw_blk = 0;
   e->reserved = 0;
   e->text[0] = 0;
}
