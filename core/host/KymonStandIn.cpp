/*
 * KymonStandIn.cpp --
 *
 *    User-level answers to the driver requests (see the header).
 */
#include "core/host/KymonStandIn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "core/host/HostCPU.h"
#include "core/host/HostMem.h"
#include "core/host/Kymon.h"
#include "core/boundary/MonitorLoop.h"
#include "lib/exec/CodeArea.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

/* The bookkeeping shared by every machine of the host. */
struct StatsRow {
   int32_t pid; // 0: free
   // Copied into StandInVM when the row is claimed. RowOf compares both, so a row that was freed
   // and claimed again, even by the same process, is not taken for the old machine's.
   uint32_t serial;
   int32_t words[8]; // 0, 2, 4 to 7 echo the memory-state record; 3 locked pages
};
struct StatsFile {
   uint32_t magic;
   uint32_t version;
   // Limit in pages for all machines of the host together, not for one; LockPage compares it with
   // the sum over the rows.
   uint32_t maxLocked;
   uint32_t serialNext;
   StatsRow rows[KYMON_MAX_VMS];
};
// Several processes map the same file, so the layout must not drift: 4 + 4 + 8 * 4 = 40 bytes a
// row, after a header of four 32-bit words. A layout change needs a new STATS_VERSION, which makes
// StatsLock start the file afresh.
static_assert(sizeof(StatsRow) == 40, "bookkeeping row");
static_assert(sizeof(StatsFile) == 16 + 40 * KYMON_MAX_VMS, "bookkeeping file");

enum : uint32_t { STATS_MAGIC = 0x4B594D53, STATS_VERSION = 1 };
enum : uint32_t {
   // Numbers from here up count pages from the window base; lower ones count pages of the ram
   // file. KymonStandIn_PageAddress tells the two apart by this bound alone, so ram page numbers
   // must stay below it.
   MPN_ANON_BASE = 0x80000, // pages outside the ram file
   IOAPIC_DEFAULT = 0xFEC00000u,
};

/* One machine: one descriptor of the stand-in. */
struct StandInVM {
   int row;
   uint32_t serial;
   // The process that opened the descriptor. After a fork the child's copy still names the parent,
   // which is how KymonStandIn_Close knows not to touch the row.
   pid_t owner;
   bool slave;
   // Holds just the pages this machine has locked; its size is what LockPage and UnlockPage mirror
   // in words[3] of the row.
   std::map<uintptr_t, uint32_t> locked; // page address -> machine page number
   std::unique_ptr<CodeArea> code;       // the monitor's memory for translated code
};

const MonitorEntryOps *monitor;
std::map<int, StandInVM> machines;
constexpr uint32_t kCodeAreaSize = 256u << 20;
int statsFd = -1;
StatsFile *stats;
char statsPath[512];
// The monitor's service calls carry no descriptor, so the Svc functions find their machine through
// this one. MonitorRequest sets it and puts the old value back.
int currentFd = -1; // the descriptor inside request 201 or 203

// Does nothing once the file is mapped. Otherwise it settles the path, opens and checks the file
// and maps it shared, setting statsFd and stats only when all steps worked, so a failed call can
// be repeated.
bool
StatsOpen(void)
{
   if (stats != nullptr) {
      return true;
   }
   if (statsPath[0] == '\0') {
      char *tmp = Hostinfo_GetTmpDir(FALSE);
      if (tmp == nullptr) {
         return false;
      }
      Str_Sprintf(statsPath, sizeof statsPath, "%s/ostrel-kymon-%u", tmp, (unsigned)getuid());
      free(tmp);
   }
   // O_NOFOLLOW refuses a symbolic link planted under the predictable name in the temporary
   // directory, and mode 0600 keeps other users out of a new file.
   int fd = open(statsPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      Msg_Append("msg.kymon.stats", "Could not open the machine bookkeeping file %s (%s)\n",
                 statsPath, strerror(errno));
      return false;
   }
   struct stat st;
   // The file must be a regular one of this user. A short or new file is grown with zero bytes
   // before mapping, since touching a mapped page past the end of the file raises SIGBUS; the zero
   // magic then makes StatsLock initialise it.
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
       ((size_t)st.st_size < sizeof(StatsFile) && ftruncate(fd, sizeof(StatsFile)) != 0)) {
      Msg_Append("msg.kymon.stats", "Could not use the machine bookkeeping file %s\n", statsPath);
      close(fd);
      return false;
   }
   void *p = mmap(nullptr, sizeof(StatsFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   if (p == MAP_FAILED) {
      Msg_Append("msg.kymon.stats", "Could not map the machine bookkeeping file %s (%s)\n",
                 statsPath, strerror(errno));
      close(fd);
      return false;
   }
   // The descriptor stays open beside the mapping because LockStats locks through it. Closing any
   // descriptor of a file drops the process's record locks on it.
   statsFd = fd;
   stats = static_cast<StatsFile *>(p);
   return true;
}

void
StatsClose(void)
{
   if (stats != nullptr) {
      munmap(stats, sizeof(StatsFile));
      stats = nullptr;
   }
   if (statsFd >= 0) {
      close(statsFd);
      statsFd = -1;
   }
}

/*
 * A whole-file record lock: held per process, so an I/O slave that shares
 * the parent's open file still excludes it (flock would not).
 */
void
LockStats(short type)
{
   // Zeroed l_start and l_len with SEEK_SET cover the file from its first byte to its end, however
   // long it is.
   struct flock fl = {};
   fl.l_type = type;
   fl.l_whence = SEEK_SET;
   // F_SETLKW sleeps until the lock is free; a signal ends the sleep with EINTR, and the wait
   // starts again.
   while (fcntl(statsFd, F_SETLKW, &fl) != 0 && errno == EINTR) {
   }
}

/* Holds the file lock for one change; rows of dead processes are freed. */
class StatsLock {
public:
   // Needs StatsOpen to have succeeded. Record locks do not nest: a second StatsLock inside the
   // first would release the file at its own end, so RowOf, LiveRows and UsedPages take none and
   // rely on the caller's.
   StatsLock()
   {
      LockStats(F_WRLCK);
      if (stats->magic != STATS_MAGIC || stats->version != STATS_VERSION) {
         memset(stats, 0, sizeof *stats);
         stats->magic = STATS_MAGIC;
         stats->version = STATS_VERSION;
         HostMemInfo info;
         Host_GetMemInfo(&info);
         // The first limit is half of the host's pages, capped to 32 bits: 1048576 pages give
         // 524288. It then stays in the file until a request changes it.
         uint64_t half = info.totalPages / 2;
         stats->maxLocked = half > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)half;
      }
      for (StatsRow &r : stats->rows) {
         // Signal 0 sends nothing and just tests whether the process exists. Only ESRCH proves it
         // gone; EPERM would mean a living process of another user, whose row must stay.
         if (r.pid != 0 && kill(r.pid, 0) != 0 && errno == ESRCH) {
            memset(&r, 0, sizeof r);
         }
      }
   }
   ~StatsLock() { LockStats(F_UNLCK); }
   StatsLock(const StatsLock &) = delete;
   StatsLock &operator=(const StatsLock &) = delete;
};

// Null when the machine no longer has its row, for instance after it registered as a slave.
// Callers must hold the StatsLock and handle null.
StatsRow *
RowOf(const StandInVM &m)
{
   StatsRow *r = &stats->rows[m.row];
   return r->pid == (int32_t)m.owner && r->serial == m.serial ? r : nullptr;
}

uint32_t
LiveRows(void)
{
   uint32_t n = 0;
   for (const StatsRow &r : stats->rows) {
      n += r.pid != 0 ? 1 : 0;
   }
   return n;
}

// Adds in 64 bits and caps at 0xFFFFFFFF, so a large sum cannot wrap to a small one and slip under
// the limit.
uint32_t
UsedPages(void)
{
   uint64_t n = 0;
   for (const StatsRow &r : stats->rows) {
      n += r.pid != 0 ? (uint32_t)r.words[3] : 0;
   }
   return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
}

// Page index 3 of the ram file becomes 4, since 0 is kept for "outside the window". The third
// window page, if not backed by the file, becomes 0x80002. KymonStandIn_PageAddress is the inverse
// and must change with it.
uint32_t
PageMPN(uintptr_t page)
{
   if (!HostWindow_Contains(reinterpret_cast<void *>(page), HOST_PAGE_SIZE)) {
      return 0;
   }
   int64_t off = HostWindow_RamOffset(reinterpret_cast<void *>(page));
   if (off >= 0) {
      return (uint32_t)(off / HOST_PAGE_SIZE) + 1;
   }
   return MPN_ANON_BASE + (uint32_t)((page - HOST_WINDOW_BASE) / HOST_PAGE_SIZE);
}

// Answers the page number, -1 for an address outside the window, or 0 when refused. A lock is pure
// accounting here, nothing is pinned, and it does not count nested calls: a page locked twice is
// released by one unlock.
int
LockPage(StandInVM &m, uintptr_t addr)
{
   uintptr_t page = addr & ~(uintptr_t)(HOST_PAGE_SIZE - 1);
   auto it = m.locked.find(page);
   if (it != m.locked.end()) {
      return (int)it->second;
   }
   uint32_t mpn = PageMPN(page);
   if (mpn == 0) {
      return -1;
   }
   StatsLock lock;
   StatsRow *row = RowOf(m);
   // Refused when the machine has no row to charge, or when the pages of all machines have reached
   // the limit. The test and the increment share one lock, so two processes cannot both take the
   // last page.
   if (row == nullptr || UsedPages() >= stats->maxLocked) {
      return 0;
   }
   row->words[3]++;
   m.locked[page] = mpn;
   return (int)mpn;
}

int
UnlockPage(StandInVM &m, uintptr_t addr)
{
   uintptr_t page = addr & ~(uintptr_t)(HOST_PAGE_SIZE - 1);
   auto it = m.locked.find(page);
   if (it == m.locked.end()) {
      return 1; // reason: not locked
   }
   // The page leaves the map even when the row is gone; only the shared count depends on the row,
   // and it is kept from going below zero.
   m.locked.erase(it);
   StatsLock lock;
   StatsRow *row = RowOf(m);
   if (row != nullptr && row->words[3] > 0) {
      row->words[3]--;
   }
   return 0;
}

void
FillStats(const StandInVM &m, KymonMemStats *out)
{
   // numVMs is both input and output: the caller's room for rows has to be read before the memset
   // clears it.
   uint32_t capacity = out->numVMs < KYMON_MAX_VMS ? out->numVMs : KYMON_MAX_VMS;
   StatsLock lock;
   memset(out, 0, sizeof *out);
   out->usedPages = UsedPages();
   out->maxLockedPages = stats->maxLocked;
   uint32_t n = 0;
   for (int i = 0; i < (int)KYMON_MAX_VMS; i++) {
      const StatsRow &r = stats->rows[i];
      if (r.pid == 0) {
         continue;
      }
      // Position among the live rows, not the row number in the file: with rows 0 and 4 in use,
      // the machine in row 4 gets index 1. It stays 0 for a machine without a row.
      if (i == m.row && RowOf(m) != nullptr) {
         out->selfIndex = n;
      }
      if (n < capacity) {
         for (int w = 0; w < 8; w++) {
            out->rows[n][w] = (uint32_t)r.words[w];
         }
         // Column 1 repeats the locked-page count in place of the stored word, which SetMemState
         // leaves alone.
         out->rows[n][1] = (uint32_t)r.words[3];
      }
      n++;
   }
   // The number of live machines, even beyond the caller's room: with room for 2 and 5 running,
   // two rows are filled and 5 is answered.
   out->numVMs = n;
}

void
SetMemState(StandInVM &m, const KymonMemState *s)
{
   StatsLock lock;
   StatsRow *row = RowOf(m);
   if (row == nullptr) {
      return;
   }
   for (int w = 0; w < 8; w++) {
      // Word 3 is the count kept by LockPage and must not be overwritten from outside; -1 in the
      // other words means "leave as it is".
      if (w != 1 && w != 3 && s->w[w] != -1) {
         row->words[w] = s->w[w];
      }
   }
}

// Fills words 5 to 8 with the time-stamp counter and the wall clock in microseconds, low half
// first. Both are read back to back, so they describe nearly the same moment.
void
AnswerStartup(uint32_t *record)
{
   uint64_t tsc = __rdtsc();
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   uint64_t us = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
   record[5] = (uint32_t)tsc;
   record[6] = (uint32_t)(tsc >> 32);
   record[7] = (uint32_t)us;
   record[8] = (uint32_t)(us >> 32);
   record[STARTUP_MHZ] = CPUID_EstimateMHz();
   record[10] = 0;
}

// Knows locked pages only, unlike the look-up request, which also works out the number of an
// unlocked page.
uint32_t
SvcLookupMPN(uint32_t addr)
{
   auto it = machines.find(currentFd);
   if (it == machines.end()) {
      return 0;
   }
   auto page = it->second.locked.find(addr & ~(uint32_t)(HOST_PAGE_SIZE - 1));
   return page != it->second.locked.end() ? page->second : 0;
}

// Folds LockPage's two failures, -1 and 0, into the single 0 that the service table promises.
uint32_t
SvcLockPage(uint32_t addr)
{
   auto it = machines.find(currentFd);
   int r = it != machines.end() ? LockPage(it->second, addr) : 0;
   return r > 0 ? (uint32_t)r : 0;
}

int
SvcUnlockPage(uint32_t addr)
{
   auto it = machines.find(currentFd);
   return it != machines.end() ? UnlockPage(it->second, addr) : 1;
}

int
NoMonitor(void)
{
   Msg_Append("msg.kymon.noMonitor",
              "The virtual machine monitor is not available: this build has no monitor "
              "to run the guest.\n");
   return -1;
}

int
MonitorRequest(int fd, int request, uintptr_t arg)
{
   int saved = currentFd;
   currentFd = fd;
   int r;
   if (monitor == nullptr) {
      // Without a monitor the late start-up still succeeds, while 201 and 203 fail with a pending
      // message.
      r = request == IOCTLCMD_LATE_INIT ? 0 : NoMonitor();
   } else if (request == IOCTLCMD_INIT_VM) {
      uint32_t *record = reinterpret_cast<uint32_t *>(arg);
      AnswerStartup(record);
      std::unique_ptr<CodeArea> &code = machines[fd].code;
      // Created by the first 201 of a descriptor and reused by later ones. A failed mapping is
      // logged and the start-up goes on.
      if (code == nullptr) {
         code.reset(new CodeArea);
         if (!code->Map(kCodeAreaSize)) {
            Log("KYMON: no memory for translated code; the guest processor runs without "
                "it\n");
         }
      }
      // Lives on the stack for this call only, so initVM has to copy what it wants to use later.
      // The clock rate comes from the record, which is why AnswerStartup runs first.
      KymonServices services = {SvcLookupMPN,        SvcLockPage,      SvcUnlockPage,
                                record[STARTUP_MHZ], code->Writable(), code->Executable(),
                                code->Size()};
      r = monitor->initVM(record, &services);
   } else if (request == IOCTLCMD_LATE_INIT) {
      r = monitor->lateInit != nullptr ? monitor->lateInit() : 0;
   } else {
      r = monitor->runVM();
   }
   currentFd = saved;
   return r;
}

} // namespace


void
KymonStandIn_SetMonitor(const MonitorEntryOps *ops)
{
   // The pointer is kept, not the table, so the table must outlive its registration.
   monitor = ops;
   MonitorLoop_SetDriver(ops != nullptr ? Kymon_LoopOps() : nullptr);
}


const MonitorEntryOps *
KymonStandIn_GetMonitor(void)
{
   return monitor;
}


void *
KymonStandIn_PageAddress(uint32_t mpn)
{
   if (mpn >= MPN_ANON_BASE) {
      uintptr_t page = HOST_WINDOW_BASE + (uintptr_t)(mpn - MPN_ANON_BASE) * HOST_PAGE_SIZE;
      void *p = reinterpret_cast<void *>(page);
      // A window page backed by the ram file is refused here, because PageMPN would have given it
      // a file number instead.
      return HostWindow_Contains(p, HOST_PAGE_SIZE) && HostWindow_RamOffset(p) < 0 ? p : nullptr;
   }
   if (mpn == 0) {
      return nullptr;
   }
   uint64_t want = (uint64_t)(mpn - 1) * HOST_PAGE_SIZE;
   for (int i = 0; i < HostWindow_Count(); i++) {
      uintptr_t start;
      uint64_t size;
      if (!HostWindow_Get(i, &start, &size)) {
         continue;
      }
      int64_t off = HostWindow_RamOffset(reinterpret_cast<void *>(start));
      // Number 0x181 means file page 0x180. If a ram window begins at file page 0x100 and is long
      // enough, the answer is 0x80 pages past its start. Subtracting before comparing with the
      // size avoids an overflowing sum.
      if (off >= 0 && want >= (uint64_t)off && want - (uint64_t)off < size) {
         return reinterpret_cast<void *>(start + (uintptr_t)(want - (uint64_t)off));
      }
   }
   return nullptr;
}


void
KymonStandIn_SetStatsPath(const char *path)
{
   // The old mapping goes first, so the next open uses the new path. Call it with no machine open:
   // StatsLock works through the mapping that is dropped here.
   StatsClose();
   Str_Strcpy(statsPath, path != nullptr ? path : "", sizeof statsPath);
}


int
KymonStandIn_Open(void)
{
   if (!StatsOpen()) {
      return -1;
   }
   int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
   if (fd < 0) {
      Msg_Append("msg.kymon.timer", "Could not create the host tick timer (%s)\n", strerror(errno));
      return -1;
   }
   struct itimerspec its = {};
   // 10000 microseconds * 1000 = 10000000 ns, a tick each 10 ms.
   its.it_interval.tv_nsec = KYMON_TICK_US * 1000L;
   its.it_value.tv_nsec = KYMON_TICK_US * 1000L;
   timerfd_settime(fd, 0, &its, nullptr);

   StandInVM m;
   m.row = -1;
   m.owner = getpid();
   m.slave = false;
   {
      // Finding and claiming the row happen under one lock, so two processes starting together
      // cannot take the same one. The block ends the lock before the failure path below.
      StatsLock lock;
      for (int i = 0; i < (int)KYMON_MAX_VMS; i++) {
         if (stats->rows[i].pid == 0) {
            StatsRow &r = stats->rows[i];
            memset(&r, 0, sizeof r);
            r.pid = (int32_t)m.owner;
            r.serial = ++stats->serialNext;
            m.row = i;
            m.serial = r.serial;
            break;
         }
      }
   }
   if (m.row < 0) {
      close(fd);
      Msg_Append("msg.kymon.full", "Too many virtual machines are running on this host (%d).\n",
                 KYMON_MAX_VMS);
      return -1;
   }
   machines[fd] = std::move(m);
   return fd;
}


bool
KymonStandIn_Owns(int fd)
{
   return machines.count(fd) != 0;
}


/* A forked process closing its inherited copy leaves the owner's row alone. */
void
KymonStandIn_Close(int fd)
{
   auto it = machines.find(fd);
   if (it == machines.end()) {
      return;
   }
   StandInVM &m = it->second;
   // A forked child only drops its copied entry and descriptor. In the owner the monitor is
   // released first, while the machine and its code area still exist; the erase then destroys them
   // and leaves m dangling.
   if (m.owner == getpid()) {
      if (monitor != nullptr && monitor->release != nullptr && !m.slave) {
         monitor->release();
      }
      StatsLock lock;
      StatsRow *row = RowOf(m);
      if (row != nullptr) {
         memset(row, 0, sizeof *row);
      }
   }
   machines.erase(it);
   close(fd);
}


int
KymonStandIn_Request(int fd, int request, uintptr_t arg)
{
   auto it = machines.find(fd);
   if (it == machines.end()) {
      errno = EBADF;
      return -1;
   }
   StandInVM &m = it->second;
   switch (request) {
   case IOCTLCMD_INIT_VM:
   case IOCTLCMD_LATE_INIT:
   case IOCTLCMD_RUN_VM:
      return MonitorRequest(fd, request, arg);
   case IOCTLCMD_LOOKUP_MPN: {
      uintptr_t page = arg & ~(uintptr_t)(HOST_PAGE_SIZE - 1);
      auto l = m.locked.find(page);
      // The number is answered for unlocked pages too, and 0 for an address outside the window.
      return (int)(l != m.locked.end() ? l->second : PageMPN(page));
   }
   case IOCTLCMD_LOCK_PAGE:
      return LockPage(m, arg);
   case IOCTLCMD_UNLOCK_PAGE:
      return UnlockPage(m, arg);
   case IOCTLCMD_IS_MP_SAFE:
      return 1;
   case IOCTLCMD_DISABLE_NMI:
      return 0; // no local APIC to report
   case IOCTLCMD_GET_IOAPIC_BASE:
      // Above INT_MAX, so as an int the answer is negative (-20971520); the caller must turn it
      // back to unsigned and not take it for a failure.
      return (int)IOAPIC_DEFAULT;
   case IOCTLCMD_COUNT_VMS: {
      StatsLock lock;
      return (int)LiveRows();
   }
   case IOCTLCMD_FORKED_CHILD:
      // Only marks this process's copy, so that closing does not release the monitor; the row
      // stays, unlike with the slave registration below.
      m.slave = true;
      return 0;
   case IOCTLCMD_SET_MAX_LOCKED_PAGES: {
      StatsLock lock;
      stats->maxLocked = *reinterpret_cast<const uint32_t *>(arg);
      return 0;
   }
   case IOCTLCMD_GET_LOCKED_PAGES: {
      StatsLock lock;
      // Answers the host-wide limit, not the pages in use; those come with the memory statistics.
      return (int)stats->maxLocked;
   }
   case IOCTLCMD_GET_MEM_STATS:
      FillStats(m, reinterpret_cast<KymonMemStats *>(arg));
      return 0;
   case IOCTLCMD_SET_MEM_WAIT:
      SetMemState(m, reinterpret_cast<const KymonMemState *>(arg));
      return 0;
   case IOCTLCMD_REGISTER_SLAVE: {
      /* An I/O slave's own descriptor wakes the monitor; it is no machine. */
      StatsLock lock;
      StatsRow *row = RowOf(m);
      if (row != nullptr) {
         memset(row, 0, sizeof *row);
      }
      m.slave = true;
      return 0;
   }
   case IOCTLCMD_SPEAKER_TONE:
   case IOCTLCMD_PREPARE_COREDUMP:
   case IOCTLCMD_SLAVE_WAKE:
      return 0;
   default:
      errno = EINVAL;
      return -1;
   }
}
