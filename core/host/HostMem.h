/*
 * HostMem.h --
 *
 *    Host memory for the machine: the low address window below 4 GB in
 *    which guest memory, the shared area, the monitor's pages and every
 *    region that a shared block names by a 32-bit address are placed;
 *    mappings from the unlinked "ram" file or System V shared memory;
 *    touching, locking and write-protecting pages; host memory figures.
 */
#ifndef CORE_HOSTMEM_H
#define CORE_HOSTMEM_H

#include <cstddef>
#include <cstdint>

#include "core/VM.h"

constexpr uint64_t HOST_WINDOW_BASE = 0x20000000u;
/* First address past the window.  Kept below 0x7FFF8000, where the address
 * sanitizer's shadow memory begins, so sanitized builds get the same layout. */
constexpr uint64_t HOST_WINDOW_END = 0x7FF00000u;
constexpr uint64_t HOST_GENERAL_BASE = 0x40000000u; // regions without a hint start here
constexpr uint32_t HOST_PAGE_SIZE = 4096;
constexpr uint64_t HOST_SHM_SEGMENT = 0x2000000; // 32 MB per System V segment

/* MapAnonMem and MapFileMem flags. */
enum { HOST_MAP_LOCK = 1, HOST_MAP_SHARED = 2 };

/* Reserves the window (once per process); false when the range is taken. */
bool HostWindow_Reserve(void);
/* True when [addr, addr + size) lies inside the window. */
bool HostWindow_Contains(const void *addr, uint64_t size);
/* Number of live mappings in the window and the i-th one (tests, logs). */
int HostWindow_Count(void);
bool HostWindow_Get(int i, uintptr_t *start, uint64_t *size);
/* Offset in the ram file of a mapped address, or -1. */
int64_t HostWindow_RamOffset(const void *addr);
/* A free page-aligned range of size bytes in the window, recorded as used
 * and left inaccessible for the caller to map over with MAP_FIXED or
 * SHM_REMAP; 0 when none.  HostWindow_Unclaim gives it back, whatever the
 * caller mapped there. */
uintptr_t HostWindow_Claim(uint64_t size);
void HostWindow_Unclaim(uintptr_t start);

void *MapAnonMem(VM *vm, uint32_t size, uintptr_t hint, int flags);
void *MapFileMem(VM *vm, uint32_t size, uintptr_t hint, int flags, int fd, uint64_t offset);
void Host_UnmapMem(VM *vm, void *addr, uint32_t size);

/* Handle: malloc'ed array of segment ids ended by -1. */
void *Host_AllocShm(int **handle, uint32_t size, uintptr_t hint);
void Host_FreeShm(int *handle, void *addr);

bool HostLockPages(VM *vm, void *addr, uint32_t length);
int Host_LockPage(VM *vm, void *addr);
int Host_UnlockPage(VM *vm, void *addr);
uint8_t Host_TouchPage(VM *vm, void *addr, bool write);
int Host_WriteProtect(VM *vm, void *addr, uint32_t length);

struct HostMemInfo {
   uint64_t totalPages; // 4096-byte pages
   uint64_t freePages;
};
void Host_GetMemInfo(HostMemInfo *info);
/* Parses /proc/meminfo text ("MemTotal", "MemAvailable", else "MemFree"). */
void HostParseMemInfo(const char *text, HostMemInfo *info);
void Host_RoundMemSize(uint32_t *mb);
void Host_GetMemLimits(uint32_t *minMB, uint32_t *maxMB, uint32_t *recMB);
/* The rule of Host_GetMemLimits for a given host size (MB, rounded). */
void HostMemLimitsFor(uint32_t hostMB, uint32_t *minMB, uint32_t *maxMB, uint32_t *recMB);

#endif // CORE_HOSTMEM_H
