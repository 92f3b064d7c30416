/*
 * Nvram.h --
 *
 *    The NVRAM file: the machine's non-volatile records (CMOS, its clock
 *    offset, ESCD, ...) in one file of named records, read with a
 *    fall-back to a default image and written back unless the machine's
 *    NVRAM is non-persistent.  File: "MRVN", u32 version 1, then records
 *    {8-byte NUL-padded name, u32 size, data} to the end of the file.
 */
#ifndef CORE_NVRAM_H
#define CORE_NVRAM_H

#include <cstdint>
#include <cstdio>

#include "core/Device.h"
#include "core/VM.h"

enum { NVRAM_VERSION = 1, NVRAM_NAME_SIZE = 8, NVRAM_HEADER_SIZE = 8 };
enum { NVRAM_PERSISTENT = 0, NVRAM_NONPERSISTENT = 1 };

#pragma pack(push, 1)
struct NvramFileHeader {
   char magic[4]; // "MRVN"
   uint32_t version;
};
struct NvramRecordHeader {
   char name[NVRAM_NAME_SIZE];
   uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(NvramFileHeader) == NVRAM_HEADER_SIZE, "NVRAM file header");
static_assert(sizeof(NvramRecordHeader) == 12, "NVRAM record header");

struct NvramDevice {
   Device dev;
   int mode; // NVRAM_PERSISTENT or NVRAM_NONPERSISTENT
   char *file;
   char *defaultPath; // or null
   bool tempDefault;  // defaultPath is a temporary file of ours
};

bool Nvram_PowerOn(VM *vm);
bool Nvram_Read(NvramDevice *nv, const char *name, void *buf, uint32_t size);
bool Nvram_Write(NvramDevice *nv, const char *name, const void *buf, uint32_t size);
bool Nvram_Manager(NvramDevice *nv);
void NvramPowerOff(Device *dev);

/* Inner operations; quiet suppresses their error messages. */
FILE *NvramOpenFile(const char *path, const char *mode, bool quiet);
/* name null matches no record: the walk then only checks the records up to the end (0). */
int NvramFindEntry(FILE *stream, const char *name, NvramRecordHeader *out, bool quiet);
/* Whether the file has a valid header and records that end with the file; a warning when damaged. */
bool NvramFileIntact(const char *path);
bool NvramReadEntry(const char *path, const char *name, void *buf, uint32_t size, bool quiet);
bool NvramWriteEntry(const char *path, const char *name, const void *buf, uint32_t size,
                     bool quiet);
bool NvramCreateFile(NvramDevice *nv, const char *path);

#endif // CORE_NVRAM_H
