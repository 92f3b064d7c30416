/*
 * HostMemMgmt.cpp --
 *
 *    Memory admission and balancing (see the header).
 */
#include "core/host/HostMemMgmt.h"

#include <cstring>

#include "core/GuestOS.h"
#include "core/host/HostMem.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Decides whether a machine may start with its configured memory and later adjusts its share of
// the pages that may be locked. MemMgmt_PowerOn checks the configuration against the host limits
// and the driver's figures for the other machines, then sets the first share, the ceiling and a
// countdown. Each call of MemMgmt_Balance reports to the driver, gets fresh figures back and lets
// MemMgmtDecide choose the next share. This object carries the overhead, ceiling and countdown
// between those calls, so the power-on step has to come first. Amounts are counted in 4 kB pages
// unless a name ends in MB.
MemMgmtState state;

const MsgButtonList abortRetryButtons[] = {
   {"msg.abort", "Abort"},
   {"msg.retry", "Retry"},
   {nullptr, nullptr},
};

int64_t
Max64(int64_t a, int64_t b)
{
   return a > b ? a : b;
}

int64_t
Min64(int64_t a, int64_t b)
{
   return a < b ? a : b;
}

int32_t
Word(const KymonMemStats *s, uint32_t row, int w)
{
   // A row index past the table reads as 0, so a self index out of range from the driver does no
   // harm to the arithmetic.
   return row < KYMON_MAX_VMS ? (int32_t)s->rows[row][w] : 0;
}

void
AllMinusOne(KymonMemState *ms)
{
   for (int i = 0; i < 8; i++) {
      ms->w[i] = -1;
   }
}

void
LogRows(const KymonMemStats *s)
{
   // The machine count comes from the driver and is cut to the size of the row table before it is
   // used as a bound.
   uint32_t n = s->numVMs < KYMON_MAX_VMS ? s->numVMs : KYMON_MAX_VMS;
   for (uint32_t i = 0; i < n; i++) {
      Log("VM %d    %5d %5d %5d %5d %5d %5d %5d %5d\n", (int)i, Word(s, i, 2), Word(s, i, 4),
          Word(s, i, 3), Word(s, i, 6), Word(s, i, 1), Word(s, i, 0), Word(s, i, 7), Word(s, i, 5));
   }
}

/* Cancel on a hint fails the power-on. */
bool
HintCancelled(const char *key, const char *fmt, int a, int b)
{
   return Msg_Hint(TRUE, key, MSG_HINT_OKCANCEL, fmt, a, b) == 1;
}

} // namespace


MemMgmtState *
MemMgmt_State(void)
{
   return &state;
}


void
MemMgmtAdmitShare(int32_t pages, uint32_t memMB, uint32_t limit, double minWsFrac, int32_t overhead,
                  int32_t *share, int32_t *ceiling)
{
   // The share starts from the wanted fraction of the machine's memory and the ceiling from all of
   // it, neither above the limit. For 32768 pages, a limit of 65536, a fraction of 0.5 and an
   // overhead of 1536, the share is 16384 - 1536 = 14848 and the ceiling 32768 - 1536 = 31232.
   int64_t w = (int64_t)Min64((int64_t)limit, (int64_t)((double)pages * minWsFrac));
   int64_t smaller = Min64((int64_t)limit, pages);
   if (memMB < 32) {
      // A small machine is charged half the overhead, and none where that would leave nothing:
      // 4096 pages give a share of 2048 - 768 = 1280, while 1024 pages keep their full 512.
      int64_t s = w - overhead / 2;
      *share = (int32_t)(s > 0 ? s : w);
      int64_t c = smaller - overhead / 2;
      *ceiling = (int32_t)(c > 0 ? c : smaller);
   } else {
      *share = (int32_t)(w - overhead);
      *ceiling = (int32_t)(smaller - overhead);
   }
}


bool
MemMgmtNotEnough(uint32_t numVMs, const char *kind, const char *key)
{
   const char *text;
   if (strcmp(kind, "physMem") == 0) {
      text = "The total amount of virtual machine memory\nexceeds the amount of physical memory "
             "available to\nrun virtual machines.  Either Power Off other virtual\nmachines or "
             "try using the configuration editior to\ndecrease the memory size of this virtual "
             "machine.\n";
   } else if (numVMs <= 1) {
      text = "Not enough reserved memory is available to Power On\nthis virtual machine. Try "
             "using the configuration\neditor to decrease the memory size of this virtual\n"
             "machine. The total reserved memory for all virtual\nmachines is configurable in "
             "the general preference\nMemory panel (for expert users only).\n";
   } else {
      text = "Not enough reserved memory is available to Power On this\nvirtual machine. It "
             "appears that multiple virtual machines\nare running. Either Power Off other "
             "virtual machines\nor try using the configuration editor to decrease the\nmemory "
             "size of this virtual machine. The total reserved\nmemory for all virtual "
             "machines is configurable in the\nglobal preferences Memory panel (for expert "
             "users only).\n";
   }
   // The key's prefix chooses the outcome. A "hint." key lets the user go on, and only Cancel
   // returns true; with another key the text is posted as an error and the power-on is refused.
   if (strncmp(key, "hint.", 5) == 0) {
      return Msg_Hint(TRUE, key, MSG_HINT_OKCANCEL, "%s", text) == 1;
   }
   Msg_Post(MSG_ERROR, key, "%s", text);
   return true;
}


bool
MemMgmt_PowerOn(VM *vm)
{
   state.logInfo = Config_GetBool(FALSE, "logMemMgmtInfo");
   int32_t fourMB = vm != nullptr ? GetOS_GetLong(vm, "monitor_init.fourMB") : 0;
   // The setting is in megabytes and is stored as pages, so the default of 6 becomes 1536.
   state.overhead = Config_GetLong(fourMB != 0 ? 10 : 6, "overHeadMem") * 256;
   uint32_t minMB, maxMB, recMB;
   Host_GetMemLimits(&minMB, &maxMB, &recMB);
   double minVmFrac = Config_GetDouble(0.5, "minVmFrac");
   double minWsFrac = Config_GetDouble(0.5, "minWsFrac");

   if (maxMB == 0) {
      Msg_Post(MSG_ERROR, "msg.mem.notSupported",
               "The system has less than the required %d MB of\nmemory to Power On a virtual "
               "machine.\n",
               32);
      return false;
   }

   uint32_t lockedMB = recMB;
   // The user's own figure replaces the recommendation only when this preference is off; a figure
   // that differs either way has to be confirmed.
   if (!Config_GetPrefBool(TRUE, "pref.useRecommendedLockedMemSize")) {
      lockedMB = (uint32_t)Config_GetPrefLong((int32_t)recMB, "pref.maxLockedMemSize");
      if (lockedMB < recMB &&
          HintCancelled("hint.mem.minLocked",
                        "The reserved memory available for all virtual machines is set to %d "
                        "MB. This is smaller than the recommended setting of %d MB for this "
                        "system. This may result in fewer virtual machines being available to "
                        "run.\n\nPress OK to continue, Cancel to Power Off\n",
                        (int)lockedMB, (int)recMB)) {
         return false;
      }
      if (lockedMB > recMB &&
          HintCancelled("hint.mem.maxlocked",
                        "The reserved memory available for all virtual machines is set to %d "
                        "MB.  This is larger than the recommended setting of %d MB for this "
                        "system. Use caution - running large memory or multiple virtual "
                        "machines may result in poor performance or a hung system.\n\nPress OK "
                        "to continue, Cancel to Power Off\n",
                        (int)lockedMB, (int)recMB)) {
         return false;
      }
   }

   uint32_t memMB = (uint32_t)Config_GetLong(32, "memsize");
   int32_t pages = (int32_t)(memMB * 256);
   uint32_t lockedPages = lockedMB * 256;
   if (memMB > lockedMB &&
       HintCancelled("hint.mem.vmMemIsBig",
                     "The memory size of this virtual machine %d MB is larger than the amount "
                     "reserved for all virtual machines %d MB. Try using the configuration "
                     "editor to decrease the memory size of this virtual machine or increase "
                     "the total reserved memory in the general preferences Memory panel (for "
                     "expert users only).\n\nPress OK to continue, Cancel to Power Off\n",
                     (int)memMB, (int)lockedMB)) {
      return false;
   }

   if (Host_SetMaxLockedPages(vm, lockedPages) != 0) {
      lockedPages = Host_GetLockedPages(vm);
   }

   KymonMemState ms;
   KymonMemStats stats;
   AllMinusOne(&ms);
   // All words are -1 here because this first exchange only fetches the figures of the machines
   // already running.
   if (Host_SetMemWait(vm, &ms, &stats) != 0) {
      return false;
   }

   int64_t avail = stats.maxLockedPages;
   int64_t used = 0;
   uint32_t rows = stats.numVMs < KYMON_MAX_VMS ? stats.numVMs : KYMON_MAX_VMS;
   for (uint32_t i = 0; i < rows; i++) {
      int64_t p = Word(&stats, i, 2);
      if (p != 0) {
         // Each running machine takes the larger of its minVmFrac part and 4096 pages (16 MB) from
         // the limit. With a limit of 65536 and one machine of 32768 pages, 49152 remain, so a
         // newcomer of 65536 pages, which needs 32768, gets in.
         avail = (int64_t)((double)avail - Max64((int64_t)((double)p * minVmFrac), 4096));
      }
      used += p;
   }
   int64_t req = Max64(4096, (int64_t)((double)pages * minVmFrac));
   if (!(avail > 0 && avail >= req)) {
      Log("WSSCAN: Not enough reserved memory: req=%d avail=%d\n", (int)req, (int)avail);
      // With the preference on, which is the default, the shortage is final; with it off, the user
      // may override it. The physical memory check below works the same way.
      const char *key = Config_GetPrefBool(TRUE, "pref.checkReservedMemoryLimit")
                           ? "msg.mem.notEnoughMem"
                           : "hint.mem.notEnoughMem";
      if (MemMgmtNotEnough(stats.numVMs, "resvMem", key)) {
         return false;
      }
   }
   // This check counts the full sizes of the machines and not fractions. The sum is signed, so an
   // overcommitted host yields a negative figure and not a huge one.
   int64_t physAvail = (int64_t)maxMB * 256 - used;
   if (pages > physAvail) {
      Log("WSSCAN: Not enough physical memory: req=%d used=%d avail=%d\n", (int)pages, (int)used,
          (int)physAvail);
      const char *key = Config_GetPrefBool(TRUE, "pref.checkPhysicalHostMemoryLimit")
                           ? "msg.mem.noPhysMem"
                           : "hint.mem.noPhysMem";
      if (MemMgmtNotEnough(stats.numVMs, "physMem", key)) {
         return false;
      }
   }

   int32_t share, ceiling;
   MemMgmtAdmitShare(pages, memMB, stats.maxLockedPages, minWsFrac, state.overhead, &share,
                     &ceiling);
   state.ceiling = ceiling;
   if (vm != nullptr) {
      vm->memShare = share;
   }

   // Announces the machine's size in word 2 and its share in word 4. Word 6 is 1 while the machine
   // starts, and MemMgmt_Balance sends 0 for it once the first countdown ends.
   ms = {{-1, -1, pages, -1, share, -1, 1, 1}};
   if (Host_SetMemWait(vm, &ms, &stats) != 0) {
      return false;
   }
   // The share stays put until MemMgmt_Balance has counted these 40 calls down, because the first
   // flag also switches off the early decisions in MemMgmtDecide.
   state.tick = 40;
   state.first = true;
   return true;
}


int32_t
MemMgmtDecide(MemMgmtState *st, const KymonMemStats *s, int32_t share, bool grabbed)
{
   uint32_t self = s->selfIndex;
   uint32_t rows = s->numVMs < KYMON_MAX_VMS ? s->numVMs : KYMON_MAX_VMS;
   int64_t free = (int64_t)s->maxLockedPages - (int64_t)s->usedPages;
   if (s->numVMs > 1) {
      free -= st->overhead;
   }
   int starved = 0, waiting = 0;
   int64_t want = 0;
   // Looks for other machines that are short of memory. A row with word 6 set, 32768 pages in word
   // 2 and 5000 in word 3 is below its quarter of 8192, so it counts as starved and asks for 4096.
   // The figure is that of the last matching row and not a sum.
   for (uint32_t i = 0; i < rows; i++) {
      if (i == self) {
         continue;
      }
      int64_t r0 = Word(s, i, 0), r2 = Word(s, i, 2), r3 = Word(s, i, 3);
      int64_t r5 = Word(s, i, 5), r6 = Word(s, i, 6);
      if (r6 != 0 && r3 < r2 / 4) {
         starved++;
         want = r2 / 8;
      } else if (r5 != 0) {
         waiting++;
         want = r5;
      } else if (r3 < r2 / 8 && r0 > 100) {
         want = r3 / 16;
      }
   }
   int64_t s0 = Word(s, self, 0), s2 = Word(s, self, 2), s3 = Word(s, self, 3);
   int64_t s4 = Word(s, self, 4);

   // Any of these conditions ends the countdown early, so that a shortage is answered on this
   // call.
   if (!st->first && ((starved > 0 && free < want && s3 > s2 / 2) || free < 0 ||
                      (waiting > 0 && free < want) || (s0 > 60 && s4 < s3))) {
      st->tick = 0;
   }
   if (st->tick != 0) {
      return share;
   }

   int64_t result = share;
   // Others come first: this machine gives up a quarter or an eighth of word 3, depending on how
   // much of its size that is, but no more than is wanted. With 28000 of 32768 pages and a want of
   // 4096, the quarter is 7000 and the cut is 4096. The next decision follows after 5 ticks.
   if ((starved > 0 || waiting > 0) && want != 0 && free < want) {
      int64_t cut = s3 > 3 * s2 / 4 ? s3 / 4 : s3 > s2 / 2 ? s3 / 8 : 0;
      cut = Min64(want, cut);
      result = Max64(result - cut, 64);
      st->tick = 5;
      return (int32_t)result;
   }

   int64_t ceiling = st->ceiling;
   int64_t room = ceiling - s4;
   // Growth needs free pages and nobody in want. It takes a part of the room up to the ceiling,
   // twice as large when the machine is grabbed: with a ceiling of 31232 and 14848 in word 4, the
   // room is 16384 and the step 1024 or 512.
   if (free > 0 && want == 0 && s0 > 60 && s4 < s3) {
      int64_t grow = 0;
      if (s0 > 100 && s4 > ceiling / 2) {
         grow = grabbed ? room / 32 : room / 64;
      } else if (s4 <= ceiling / 2) {
         grow = grabbed ? room / 16 : room / 32;
      }
      // A step that would use up all the free pages is skipped, not shortened.
      if (grow < free) {
         result = Min64(result + grow, ceiling);
      }
      st->tick = 15;
      return (int32_t)result;
   }

   int64_t cut = 0;
   // Reached when no growth was due. The cuts taken from the room are half as large for a grabbed
   // machine, so the one in use shrinks more slowly.
   if (want != 0 && free < want) {
      cut = Min64(want, s4 / 16);
   } else if (free < 0 && s3 > Max64(s2 / 2, 4096)) {
      cut = grabbed ? room / 32 : room / 16;
   } else if (s4 > s3 && s4 > ceiling / 2) {
      cut = grabbed ? room / 16 : room / 8;
   }
   /* Compared signed: a cut larger than the share must not wrap it. */
   result -= cut;
   if (result < 64) {
      result = 64;
   }
   st->tick = want != 0 ? 10 : 15;
   return (int32_t)result;
}


void
MemMgmt_Balance(VM *vm)
{
   // MemMgmtDecide acts when this reaches exactly 0 and then sets a new countdown, so the call
   // rate of this function sets the pace of balancing.
   state.tick--;
   int32_t once = -1;
   if (state.first && state.tick == 0) {
      once = 0;
      state.first = false;
   }
   // The share in the shared area is the current one when that area exists; the copy in the VM
   // serves otherwise. Both are updated at the end.
   int32_t share =
      vm->misc != nullptr ? (int32_t)SharedArea_GetMisc(vm, MISC_MEM_SHARE) : vm->memShare;
   int32_t figure = vm->misc != nullptr ? (int32_t)SharedArea_GetMisc(vm, MISC_MEM_FIGURE) : 0;
   KymonMemState ms = {{figure, -1, -1, -1, share, 0, once, vm->grabbed ? 1 : 0}};
   KymonMemStats stats;
   if (Host_SetMemWait(vm, &ms, &stats) != 0) {
      // MemMgmtDecide does not run on this path, so the countdown is restarted here; otherwise it
      // would drop below 0 and miss the test for 0.
      if (state.tick == 0) {
         state.tick = 5;
      }
      return;
   }
   if (state.logInfo) {
      Log("VmMemMgmt curVM %d numVM %d\n", (int)stats.selfIndex, (int)stats.numVMs);
      LogRows(&stats);
   }
   // The new share is only stored here and reaches the driver with the next call's report.
   int32_t next = MemMgmtDecide(&state, &stats, share, vm->grabbed != 0);
   if (vm->misc != nullptr) {
      SharedArea_SetMisc(vm, MISC_MEM_SHARE, (uint32_t)next);
   }
   vm->memShare = next;
}


void
MemMgmt_LogStats(VM *vm)
{
   KymonMemState ms;
   KymonMemStats stats;
   AllMinusOne(&ms);
   // Only diagnostics depend on this, so a failed request just leaves the log without the figures.
   if (Host_SetMemWait(vm, &ms, &stats) != 0) {
      return;
   }
   Log("MemStats %d %d\n", (int)stats.selfIndex, (int)stats.numVMs);
   LogRows(&stats);
}


bool
MemMgmt_LockFailed(void)
{
   int answer = Msg_Question(abortRetryButtons, "msg.mem.lockFailed",
                             "The virtual machine is unable to reserve memory.\n\nIf Retry does "
                             "not work try Powering Off or suspending\nany other virtual machines "
                             "and Retry again.\n\nFor more information about this error\nsee "
                             "the Ostrel web site's page on memory errors.\n");
   // Retry is button 1, so any other answer returns true, which makes HostLockPages stop and
   // request the power-off.
   return answer != 1;
}
