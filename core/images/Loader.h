/*
 * Loader.h --
 *
 *    Images carried in the program's own file as non-loaded sections:
 *    the monitor image, the firmware, the default NVRAM file and the
 *    splash pictures.  Each section but the monitor's holds one zlib
 *    stream whose inflated size is the section header's entry size.
 *    The loader also reads the monitor image's section headers (ELF32,
 *    ELF64 or PE), hands their placement to the monitor start-up, loads
 *    firmware (or its override file) and writes the monitor core file.
 */
#ifndef CORE_LOADER_H
#define CORE_LOADER_H

#include <cstdint>

#include "core/Device.h"
#include "core/VM.h"

enum LoaderSectionId {
   LOADER_SECTION_VMM = 0,
   LOADER_SECTION_VMM2 = 1,
   LOADER_SECTION_BIOS = 2,
   LOADER_SECTION_SBIOS = 3,
   LOADER_SECTION_NVRAM = 4,
   LOADER_SECTION_SPLASH = 5,
   LOADER_SECTION_SPLASH2 = 6,
   LOADER_SECTION_TCLRPC = 7,
   LOADER_SECTION_SPLASH3 = 8,
   LOADER_SECTION_SPLASH4 = 9,
   LOADER_SECTION_COUNT = 10,
};

/* Name of a section id (".vmm", ".bios", ...), or null. */
const char *Loader_SectionName(int id);

enum {
   LOADER_MAX_SECTIONS = 64, // entries of a section table
   LOADER_NAME_SIZE = 32,    // 31 characters and a terminator
   LOADER_MAX_LAYOUT = 7,    // kept monitor sections
   LOADER_STRTAB_MAX = 512,  // the monitor's name table is smaller
};

/* Result codes of the header readers. */
enum { LOADER_HDR_OK = 0, LOADER_HDR_NOT_MINE = 8, LOADER_HDR_ERROR = -1 };

/* Monitor image kinds. */
enum { LOADER_KIND_NONE = 0, LOADER_KIND_ELF = 2, LOADER_KIND_PE = 3 };

struct LoaderSection {
   char name[LOADER_NAME_SIZE];
   uint64_t addr;
   uint64_t size;         // stored size
   uint64_t inflatedSize; // entry-size field; 0 for a plain section
   uint64_t fileOffset;   // absolute offset of the data
};

struct LoaderLayoutEntry {
   char name[LOADER_NAME_SIZE];
   uint32_t addr;
   uint32_t memSize;    // inflated size of a "z" section, else stored size
   uint32_t storedSize; // stored size when compressed, else 0
   uint64_t fileOffset;
   bool writable; // ".data", ".zdata", ".bss"
   bool zeroFill; // ".bss"
};

struct LoaderLayout {
   int count;
   LoaderLayoutEntry entries[LOADER_MAX_LAYOUT];
   uint32_t entry;
   uint32_t low;  // lowest address, rounded down to 4096
   uint32_t high; // highest end, rounded up to 4096
};

/* An open monitor image file. */
struct LoaderImage {
   int fd;
};

struct LoaderDevice {
   Device dev;
   int kind; // LOADER_KIND_*
};

bool Loader_PowerOn(VM *vm);

LoaderImage *Loader_OpenMonitor(VM *vm, LoaderLayout *layout);
bool LoaderSeek(LoaderImage *image, uint64_t offset);
int64_t LoaderRead(LoaderImage *image, void *buf, uint32_t size);
void LoaderClose(LoaderImage *image);

bool Loader_LoadBIOS(VM *vm, uint8_t *dest, uint32_t maxSize, uint32_t *outSize);
bool Loader_LoadSCSIBIOS(VM *vm, uint8_t *dest, uint32_t maxSize, uint32_t *outSize);

/* Inflates a section into a new malloc'ed buffer with a zero byte after
 * the data; the caller frees it.  FALSE leaves *buf null. */
bool Loader_ReadSection(int id, uint8_t **buf, uint32_t *size);
/* Inflates a section into a new temporary file; malloc'ed name or null. */
char *Loader_SectionToTempFile(int id);

void Loader_MonitorCoreDump(VM *vm);

/* Header readers over an open file. */
int ElfLoadHeaders(int fd, uint64_t base, LoaderSection table[LOADER_MAX_SECTIONS],
                   uint64_t *entry);
int LoadWinBinary(int fd, LoaderSection table[LOADER_MAX_SECTIONS], uint64_t *entry);

/* Finds a section of any ELF32 or ELF64 file by name (no count limits). */
bool LoaderFindSection(int fd, const char *name, LoaderSection *out);

/* Fills the layout from a section table; panics on overlapping sections. */
void LoaderComputeLayout(const LoaderSection table[LOADER_MAX_SECTIONS], uint64_t entry,
                         LoaderLayout *layout);

/* Replaces the program's own file (tests); null restores /proc/<pid>/exe. */
void Loader_SetProgramFile(const char *path);

/* The monitor core file, written to an open descriptor. */
struct LoaderCoreInfo {
   uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eip;
   bool smp;
   uint32_t pageCount;
   uint8_t *const *pages; // pageCount user addresses, null for unmapped
};
bool Loader_WriteCore(int fd, const LoaderCoreInfo *info);

#endif // CORE_LOADER_H
