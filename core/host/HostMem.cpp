/*
 * HostMem.cpp --
 *
 *    The low address window and the mappings placed inside it, page
 *    touching and locking, and the host memory figures.
 *
 *    The window is one PROT_NONE reservation made once per process.  A
 *    mapping replaces part of it with MAP_FIXED (the range is ours), and
 *    an unmapping puts the reservation back, so no foreign mapping can
 *    ever land in the window.
 */
#include "core/host/HostMem.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host/HostLinux.h"
#include "core/host/Kymon.h"
#include "core/Main.h"
#include "core/host/HostMemMgmt.h"
#include "core/Sig.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Hands out page-aligned pieces of one reserved address range and keeps a table of them. The
// mapping functions ask WindowPlace for an address, map over it with a flag that replaces what is
// there, and append a record with WindowRecord. Releases end in WindowRelease, which restores the
// reservation and drops the record. Pages are touched before they are locked through the driver,
// and a lock that keeps failing becomes a question to the user. The table and the reserved flag
// are process-wide state. The last functions turn /proc/meminfo into the memory limits that
// MemMgmt_PowerOn applies.
const char kUnit[] = "F(571)";

// One live piece of the window. The size is already rounded to whole pages, and start is the key
// by which the release functions find the entry.
struct WindowRegion {
   uintptr_t start;
   uint64_t size;
   int64_t ramOffset; // -1 when not from the ram file
};

// WindowPlace refuses new mappings once the table is full, which is what lets WindowRecord append
// without a bounds check.
enum { WINDOW_MAX_REGIONS = 512 };

bool windowReserved;
// Entries 0 to regionCount - 1 are live and in no particular order, because a removal moves the
// last entry into the gap.
WindowRegion regions[WINDOW_MAX_REGIONS];
int regionCount;

bool
Overlaps(uintptr_t start, uint64_t size)
{
   for (int i = 0; i < regionCount; i++) {
      // Both ranges are half open, so a mapping that starts exactly where another ends does not
      // count as overlapping.
      if (start < regions[i].start + regions[i].size && regions[i].start < start + size) {
         return true;
      }
   }
   return false;
}

bool
FitsWindow(uintptr_t start, uint64_t size)
{
   // The size is compared with the whole window first; otherwise the unsigned subtraction in the
   // last test could wrap for a huge size and let it through.
   return start >= HOST_WINDOW_BASE && size <= HOST_WINDOW_END - HOST_WINDOW_BASE &&
          start <= HOST_WINDOW_END - size;
}

/* First free range of size at or above from, page aligned; 0 when none. */
uintptr_t
FirstFit(uintptr_t from, uint64_t size)
{
   uintptr_t candidate = from;
   bool moved = true;
   // The table is unsorted, so stepping past one region may land in another that was already
   // checked. The scan repeats until a whole pass moves nothing. With regions at 0x40000000 and
   // 0x40002000, each 0x2000 long, a request for one page ends at 0x40004000.
   while (moved) {
      moved = false;
      if (!FitsWindow(candidate, size)) {
         return 0;
      }
      for (int i = 0; i < regionCount; i++) {
         const WindowRegion &r = regions[i];
         if (candidate < r.start + r.size && r.start < candidate + size) {
            // The candidate only moves upward and recorded sizes are page multiples, so it stays
            // aligned and the loop must end, at a gap or at the window's end.
            candidate = r.start + r.size;
            moved = true;
         }
      }
   }
   return candidate;
}

/* Where a mapping of size goes: the hint when it is free, else first fit. */
uintptr_t
WindowPlace(uintptr_t hint, uint64_t size)
{
   // This makes the reservation on first use, so every path that places a mapping has it before
   // using MAP_FIXED, which would otherwise replace whatever the process had at that address.
   if (!HostWindow_Reserve() || regionCount == WINDOW_MAX_REGIONS) {
      return 0;
   }
   // A hint is a wish: one that is unaligned, outside the window or already taken is dropped
   // without an error, so callers must use the returned address.
   if (hint != 0 && hint % HOST_PAGE_SIZE == 0 && FitsWindow(hint, size) && !Overlaps(hint, size)) {
      return hint;
   }
   // The range below HOST_GENERAL_BASE is searched only when nothing fits above it, which keeps it
   // free for mappings that ask for a fixed place there.
   uintptr_t at = FirstFit(HOST_GENERAL_BASE, size);
   return at != 0 ? at : FirstFit(HOST_WINDOW_BASE, size);
}

void
WindowRecord(uintptr_t start, uint64_t size, int64_t ramOffset)
{
   // Call this only after WindowPlace succeeded with no other record added in between, since the
   // free slot was checked there.
   regions[regionCount++] = {start, size, ramOffset};
}

void
WindowRelease(uintptr_t start, uint64_t size)
{
   // Mapping PROT_NONE over the range drops the old contents and closes the gap in one step. A
   // plain munmap would leave a hole that an unrelated mmap could take.
   void *p = mmap(reinterpret_cast<void *>(start), size, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
   if (p == MAP_FAILED) {
      Warning("Could not return 0x%lx to the address window: %s\n", (unsigned long)start,
              strerror(errno));
   }
   for (int i = 0; i < regionCount; i++) {
      if (regions[i].start == start) {
         // The last entry fills the gap, so an index used with HostWindow_Get is valid only until
         // the next release.
         regions[i] = regions[--regionCount];
         break;
      }
   }
}

uint64_t
PageRound(uint64_t size)
{
   // Rounds up to whole pages: 1 and 4096 give 4096, 4097 gives 8192, and 0 stays 0. The mask is
   // widened before it is inverted, since a 32-bit mask would clear the upper half of the sum.
   return (size + HOST_PAGE_SIZE - 1) & ~(uint64_t)(HOST_PAGE_SIZE - 1);
}

bool
LockFlag(VM *vm, void *addr, uint32_t size, int flags, const char *what, uintptr_t hint)
{
   // Without HOST_MAP_LOCK this succeeds at once. On failure the caller returns null, but the
   // mapping and its record remain.
   if ((flags & HOST_MAP_LOCK) != 0 && !HostLockPages(vm, addr, size)) {
      Warning("Lock in %s(0x%x, 0x%x) failed\n", what, (unsigned)size, (unsigned)hint);
      return false;
   }
   return true;
}

/* One access under the memory-probe guard: 0, or the signal it raised. */
__attribute__((noinline)) int
TouchOnce(volatile uint8_t *p, bool write, uint8_t *out)
{
   // sigsetjmp returns a second time, with a nonzero value, when a fault jumps back here. The
   // second argument saves the signal mask, so that the jump also unblocks the signal that was
   // being handled.
   int sig = Sig_ProbeBegin(sigsetjmp(*Sig_ProbeJmpBuf(), 1));
   if (sig != 0) {
      return sig;
   }
   // Storing back the byte just read leaves the contents unchanged while still forcing the host to
   // provide a writable page.
   uint8_t v = *p;
   if (write) {
      *p = v;
   }
   Sig_ProbeEnd();
   *out = write ? 0 : v;
   return 0;
}

} // namespace


bool
HostWindow_Reserve(void)
{
   if (windowReserved) {
      return true;
   }
   void *want = reinterpret_cast<void *>((uintptr_t)HOST_WINDOW_BASE);
   void *p = mmap(want, HOST_WINDOW_END - HOST_WINDOW_BASE, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
   // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a mere hint and may succeed
   // elsewhere, so the result has to be compared with the wanted address as well.
   if (p == MAP_FAILED || p != want) {
      if (p != MAP_FAILED) {
         munmap(p, HOST_WINDOW_END - HOST_WINDOW_BASE); // kernels without NOREPLACE
      }
      Msg_Append("msg.hostlinux.window",
                 "Could not reserve the address range 0x%x to 0x%x for the virtual machine (%s)\n",
                 (unsigned)HOST_WINDOW_BASE, (unsigned)(HOST_WINDOW_END - 1),
                 p == MAP_FAILED ? strerror(errno) : "range in use");
      return false;
   }
   windowReserved = true;
   return true;
}


bool
HostWindow_Contains(const void *addr, uint64_t size)
{
   return FitsWindow(reinterpret_cast<uintptr_t>(addr), size);
}


int
HostWindow_Count(void)
{
   return regionCount;
}


bool
HostWindow_Get(int i, uintptr_t *start, uint64_t *size)
{
   if (i < 0 || i >= regionCount) {
      return false;
   }
   *start = regions[i].start;
   *size = regions[i].size;
   return true;
}


int64_t
HostWindow_RamOffset(const void *addr)
{
   uintptr_t a = reinterpret_cast<uintptr_t>(addr);
   for (int i = 0; i < regionCount; i++) {
      const WindowRegion &r = regions[i];
      if (a >= r.start && a < r.start + r.size) {
         // The result is the region's file offset plus the distance into it: for a region at file
         // offset 0x10000, an address 0x2345 bytes in gives 0x12345.
         return r.ramOffset < 0 ? -1 : r.ramOffset + (int64_t)(a - r.start);
      }
   }
   return -1;
}


uintptr_t
HostWindow_Claim(uint64_t size)
{
   uint64_t len = PageRound(size);
   // A size of 0 is turned away here, because an empty range would pass the fit test and be
   // recorded.
   uintptr_t base = len != 0 ? WindowPlace(0, len) : 0;
   if (base != 0) {
      WindowRecord(base, len, -1);
   }
   return base;
}


void
HostWindow_Unclaim(uintptr_t start)
{
   // The length comes from the table, so the caller needs only the address that HostWindow_Claim
   // returned. An address that starts no region is ignored.
   for (int i = 0; i < regionCount; i++) {
      if (regions[i].start == start) {
         WindowRelease(start, regions[i].size);
         return;
      }
   }
}


/*
 * Shared read-write memory from the ram file (anonymous shared memory
 * when the machine has no ram file yet), placed in the window.
 */
void *
MapAnonMem(VM *vm, uint32_t size, uintptr_t hint, int flags)
{
   uint64_t len = PageRound(size);
   uintptr_t at = WindowPlace(hint, len);
   if (at == 0) {
      Msg_Append("msg.hostlinux.mapshared", "Could not mmap anonymous shared memory (%s)\n",
                 "no room in the address window");
      return nullptr;
   }
   HostDevice *host = vm != nullptr ? vm->host : nullptr;
   void *p;
   int64_t ramOffset = -1;
   if (host != nullptr && host->ramFd > 0) {
      // The file must reach past the new range before it is used, since touching a shared mapping
      // beyond the end of its file raises SIGBUS.
      if (ftruncate(host->ramFd, (off_t)(host->ramOffset + len)) != 0) {
         Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, 491);
      }
      p = mmap(reinterpret_cast<void *>(at), len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
               host->ramFd, (off_t)host->ramOffset);
      ramOffset = (int64_t)host->ramOffset;
   } else {
      p = mmap(reinterpret_cast<void *>(at), len, PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
   }
   if (p == MAP_FAILED) {
      Msg_Append("msg.hostlinux.mapshared", "Could not mmap anonymous shared memory (%s)\n",
                 strerror(errno));
      return nullptr;
   }
   WindowRecord(at, len, ramOffset);
   if (ramOffset >= 0) {
      // The offset advances only after the mapping succeeded, so each mapping gets its own part of
      // the file and a failed one uses up none.
      host->ramOffset += len;
   }
   if (!LockFlag(vm, p, size, flags, "MapAnonMem", hint)) {
      return nullptr; // the mapping stays, as it always did
   }
   return p;
}


void *
MapFileMem(VM *vm, uint32_t size, uintptr_t hint, int flags, int fd, uint64_t offset)
{
   uint64_t len = PageRound(size);
   uintptr_t at = WindowPlace(hint, len);
   bool shared = (flags & HOST_MAP_SHARED) != 0;
   void *p = MAP_FAILED;
   if (at != 0) {
      p = mmap(reinterpret_cast<void *>(at), len, PROT_READ | PROT_WRITE,
               (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_FIXED, fd, (off_t)offset);
   } else {
      // No mmap call was made in this case, so errno is set by hand to give the message below a
      // proper reason.
      errno = ENOMEM;
   }
   if (p == MAP_FAILED) {
      if (shared) {
         Msg_Append("msg.hostlinux.mapshared", "Could not mmap shared memory (%s)\n",
                    strerror(errno));
      } else {
         Msg_Append("msg.hostlinux.mapprivate", "Could not mmap private memory (%s)\n",
                    strerror(errno));
      }
      return nullptr;
   }
   WindowRecord(at, len, -1);
   if (!LockFlag(vm, p, size, flags, "MapFileMem", hint)) {
      return nullptr;
   }
   return p;
}


void
Host_UnmapMem(VM *, void *addr, uint32_t size)
{
   if (addr == nullptr) {
      return;
   }
   uintptr_t a = reinterpret_cast<uintptr_t>(addr);
   // Inside the window the reservation must come back; elsewhere a plain munmap will do. Pass the
   // start and full size of the mapping, because WindowRelease finds the record by its start alone
   // and drops it whole.
   if (HostWindow_Contains(addr, PageRound(size))) {
      WindowRelease(a, PageRound(size));
   } else {
      munmap(addr, size);
   }
}


void *
Host_AllocShm(int **handle, uint32_t size, uintptr_t hint)
{
   *handle = nullptr;
   uint64_t len = PageRound(size);
   // Rounds up to whole segments: 80 MB needs three, of 32, 32 and 16 MB. The array gets one more
   // slot for the closing -1.
   int n = (int)((len + HOST_SHM_SEGMENT - 1) / HOST_SHM_SEGMENT);
   int *ids = static_cast<int *>(malloc(sizeof(int) * (size_t)(n + 1)));
   if (ids == nullptr) {
      Msg_Append("msg.hostPosix.shmids",
                 "Could not allocate array for shared-memory segment ID's\n");
      return nullptr;
   }
   uintptr_t base = WindowPlace(hint, len);
   if (base == 0) {
      free(ids);
      Msg_Append("msg.hostPosix.shmat", "Could not attach shared-memory segment: %s\n",
                 "no room in the address window");
      return nullptr;
   }
   int attached = 0;
   bool ok = true;
   for (int i = 0; i < n && ok; i++) {
      uint64_t segLen = i == n - 1 ? len - (uint64_t)i * HOST_SHM_SEGMENT : HOST_SHM_SEGMENT;
      int id = shmget(IPC_PRIVATE, segLen, IPC_CREAT | IPC_EXCL | 0700);
      if (id < 0) {
         Msg_Append("msg.hostPosix.shmget", "Could not get shared-memory segment of size %d: %s\n",
                    (int)segLen, strerror(errno));
         ok = false;
         break;
      }
      void *want = reinterpret_cast<void *>(base + (uint64_t)i * HOST_SHM_SEGMENT);
      // The range is already occupied by the reservation, so shmat needs SHM_REMAP to replace it.
      if (shmat(id, want, SHM_REMAP) == reinterpret_cast<void *>(-1)) {
         Msg_Append("msg.hostPosix.shmat", "Could not attach shared-memory segment: %s\n",
                    strerror(errno));
         // This segment is not yet in ids, so Host_FreeShm would not find it and it has to be
         // removed here.
         if (shmctl(id, IPC_RMID, nullptr) != 0) {
            Msg_Append("msg.hostPosix.shmrm", "Could not free shared-memory segment %d: %s\n", id,
                       strerror(errno));
         }
         ok = false;
         break;
      }
      ids[attached++] = id;
   }
   ids[attached] = -1;
   // The range is recorded even after a failure, because Host_FreeShm looks it up in the table to
   // restore the reservation over whatever was attached.
   WindowRecord(base, len, -1);
   if (!ok) {
      Host_FreeShm(ids, reinterpret_cast<void *>(base));
      return nullptr;
   }
   *handle = ids;
   return reinterpret_cast<void *>(base);
}


void
Host_FreeShm(int *handle, void *addr)
{
   if (handle == nullptr) {
      return;
   }
   uintptr_t a = reinterpret_cast<uintptr_t>(addr);
   uintptr_t start = a;
   // Segment i was attached i * HOST_SHM_SEGMENT bytes above the start, so stepping the address
   // along with the index finds each one again. A failure is only logged and the remaining
   // segments are still handled.
   for (int i = 0; handle[i] != -1; i++, a += HOST_SHM_SEGMENT) {
      if (shmdt(reinterpret_cast<void *>(a)) != 0) {
         Warning("Could not detach SHM segment %d at 0x%x: %s\n", handle[i], (unsigned)a,
                 strerror(errno));
      }
      if (shmctl(handle[i], IPC_RMID, nullptr) != 0) {
         Warning("Could not free SHM segment %d: %s\n", handle[i], strerror(errno));
      }
   }
   for (int i = 0; i < regionCount; i++) {
      if (regions[i].start == start) {
         WindowRelease(start, regions[i].size);
         break;
      }
   }
   free(handle);
}


/*
 * Touches and locks every page of the range through the driver.  After
 * five failed tries of a page each further failure asks the user first;
 * every failed try tells the driver how much is still waiting and sleeps.
 */
bool
HostLockPages(VM *vm, void *addr, uint32_t length)
{
   HostDevice *host = vm != nullptr ? vm->host : nullptr;
   uint8_t *p = static_cast<uint8_t *>(addr);
   uint8_t *end = p + length;
   for (; p < end; p += HOST_PAGE_SIZE) {
      Host_TouchPage(vm, p, true);
      // With no driver open, touching the pages is all that is done, and the function reports
      // success.
      if (host == nullptr || host->driverFd <= 0) {
         continue;
      }
      for (int tries = 1;; tries++) {
         int r = Kymon_Request(host->driverFd, IOCTLCMD_LOCK_PAGE, reinterpret_cast<uintptr_t>(p));
         // The driver's answers 0 and -1 both mean that the page is not locked; anything else ends
         // the retries for this page.
         if (r != 0 && r != -1) {
            break;
         }
         // MemMgmt_LockFailed returns true when the user gives up. That requests a power-off and
         // returns false, leaving the pages locked so far as they are.
         if (tries > 5 && MemMgmt_LockFailed()) {
            MemMgmt_LogStats(vm);
            MainRequestPowerOff();
            return false;
         }
         KymonMemState state;
         for (int i = 0; i < 8; i++) {
            state.w[i] = -1;
         }
         state.w[5] = (int32_t)(end - p);
         KymonMemStats stats;
         int rc = Host_SetMemWait(vm, &state, &stats);
         if (rc != 0) {
            Warning("IOCtl to set waiting for mem failed 0x%x\n", (unsigned)rc);
         }
         sleep(1);
      }
   }
   return true;
}


int
Host_LockPage(VM *vm, void *addr)
{
   if (!HostLockPages(vm, addr, HOST_PAGE_SIZE)) {
      return -1;
   }
   Host_TouchPage(vm, addr, false);
   return 0;
}


int
Host_UnlockPage(VM *vm, void *addr)
{
   Host_TouchPage(vm, addr, false);
   HostDevice *host = vm != nullptr ? vm->host : nullptr;
   if (host == nullptr || host->driverFd <= 0) {
      return 0;
   }
   int r = Kymon_Request(host->driverFd, IOCTLCMD_UNLOCK_PAGE, reinterpret_cast<uintptr_t>(addr));
   // A failed unlock is reported to the user and the log, but the function still returns 0, so
   // callers cannot detect it from the result.
   if (r != 0) {
      Msg_Append("msg.hostlinux.unlock", "Could not unlock memory (reason=%d)\n", r);
      Warning("Could not unlock memory 0x%x reason=%d\n",
              (unsigned)reinterpret_cast<uintptr_t>(addr), r);
   }
   return 0;
}


/*
 * Reads the byte (and stores it back for a write) so that the host backs
 * the page before the driver locks it; a fault on a full temporary file
 * system becomes a question to the user.
 */
uint8_t
Host_TouchPage(VM *vm, void *addr, bool write)
{
   HostDevice *host = vm != nullptr ? vm->host : nullptr;
   for (;;) {
      // The counter rises on every pass and not only on faults, so the temporary file system is
      // also checked after roughly a thousand successful touches.
      if (host != nullptr && host->faultCount++ > 1000) {
         bool full;
         if (!HostCheckTempFull(vm, &full)) {
            Panic_SetPostMessage(FALSE);
            Panic("User-requested abort for full filesystem\n");
         }
         host->faultCount = 0;
      }
      uint8_t value = 0;
      int sig = TouchOnce(static_cast<volatile uint8_t *>(addr), write, &value);
      if (sig == 0) {
         return value;
      }
      Warning("Memory pressure at 0x%x signal=%d (ok) \n",
              (unsigned)reinterpret_cast<uintptr_t>(addr), sig);
      if (host != nullptr) {
         // Puts the counter over the threshold, so that the next pass checks for a full file
         // system before it touches the page again.
         host->faultCount = 1001;
      }
   }
}


int
Host_WriteProtect(VM *, void *addr, uint32_t length)
{
   if (mprotect(addr, length, PROT_READ | PROT_EXEC) != 0) {
      // errno is saved at once, since the calls that build the message may change it before it is
      // returned.
      int err = errno;
      Msg_Append("msg.hostlinux.writeprotect", "Could not write protect (%s)\n", strerror(err));
      return err;
   }
   return 0;
}


void
HostParseMemInfo(const char *text, HostMemInfo *info)
{
   unsigned long long total = 0, avail = 0, freeKB = 0;
   bool haveTotal = false, haveAvail = false, haveFree = false;
   // Each line is tried against all three names, so their order in the text does not matter, and a
   // missing last newline is accepted.
   for (const char *line = text; line != nullptr && *line != '\0';) {
      unsigned long long v;
      if (sscanf(line, "MemTotal: %llu", &v) == 1) {
         total = v;
         haveTotal = true;
      } else if (sscanf(line, "MemAvailable: %llu", &v) == 1) {
         avail = v;
         haveAvail = true;
      } else if (sscanf(line, "MemFree: %llu", &v) == 1) {
         freeKB = v;
         haveFree = true;
      }
      line = strchr(line, '\n');
      line = line != nullptr ? line + 1 : nullptr;
   }
   // The figures are in kB and a page is 4 kB, so 1048576 kB gives 262144 pages. A missing line
   // gives 0.
   info->totalPages = haveTotal ? total / 4 : 0;
   info->freePages = haveAvail ? avail / 4 : haveFree ? freeKB / 4 : 0;
}


/*
 * Kernels since 2.6 no longer print the "Mem:" byte line; the figures
 * come from the kB lines MemTotal and MemAvailable (MemFree on kernels
 * without the latter).
 */
void
Host_GetMemInfo(HostMemInfo *info)
{
   // Both figures are cleared first, so a caller sees zeros when the file cannot be opened.
   info->totalPages = 0;
   info->freePages = 0;
   FILE *f = fopen("/proc/meminfo", "r");
   if (f == nullptr) {
      return;
   }
   char buf[8192];
   size_t n = fread(buf, 1, sizeof buf - 1, f);
   fclose(f);
   buf[n] = '\0';
   HostParseMemInfo(buf, info);
}


void
Host_RoundMemSize(uint32_t *mb)
{
   // Rounds up to a multiple of 8 MB up to 127 and of 32 MB above: 100 becomes 104, 127 becomes
   // 128 and 130 becomes 160.
   uint32_t unit = *mb > 127 ? 32 : 8;
   *mb = (*mb + unit - 1) / unit * unit;
}


void
HostMemLimitsFor(uint32_t hostMB, uint32_t *minMB, uint32_t *maxMB, uint32_t *recMB)
{
   int32_t min = Config_GetLong(0, "minMemSize");
   int32_t max = Config_GetLong(0, "maxMemSize");
   double recFrac = Config_GetDouble(0.5, "recMemFrac");
   double minFrac = Config_GetDouble(0.2, "minMemFrac");
   /* 0 is "not set": a default given here would be kept by the store. */
   int64_t host = Config_GetLong(0, "hostMem");
   if (host == 0) {
      host = hostMB;
   }

   // Three zeros mean that the host is too small; MemMgmt_PowerOn tests the maximum for 0 and
   // refuses to start.
   if (host < 32) {
      *minMB = *maxMB = *recMB = 0;
      return;
   }
   // The general rule below would keep back all 32 MB and leave a maximum of 0, so this size has
   // fixed figures.
   if (host == 32) {
      *minMB = min != 0 ? (uint32_t)min : 16;
      *recMB = 20;
      *maxMB = max != 0 ? (uint32_t)max : 24;
      return;
   }
   *minMB = min != 0 ? (uint32_t)min : 32;
   *recMB = (uint32_t)((double)host * recFrac);
   if (max != 0) {
      *maxMB = (uint32_t)max;
   } else {
      // The host keeps minFrac of its memory but at least 32 MB. With the defaults, a 256 MB host
      // keeps 51.2 and allows 204, while a 128 MB host keeps 32 and allows 96.
      double reserve = (double)host * minFrac;
      *maxMB = (uint32_t)((double)host - (reserve > 32 ? reserve : 32));
   }
}


void
Host_GetMemLimits(uint32_t *minMB, uint32_t *maxMB, uint32_t *recMB)
{
   HostMemInfo info;
   Host_GetMemInfo(&info);
   // A megabyte holds 256 pages. The clamp below leaves enough headroom that adding up to 31 while
   // rounding cannot wrap the 32-bit value.
   uint64_t mb64 = info.totalPages / 256;
   uint32_t mb = mb64 > 0xFFFFFF00u ? 0xFFFFFF00u : (uint32_t)mb64;
   Host_RoundMemSize(&mb);
   HostMemLimitsFor(mb, minMB, maxMB, recMB);
}
