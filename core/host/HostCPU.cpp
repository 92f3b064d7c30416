/*
 * HostCPU.cpp --
 *
 *    Host processor identification and speed.
 */
#include "core/host/HostCPU.h"

#include <cpuid.h>
#include <time.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstring>

#include "core/boundary/MonitorLoop.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Filled by CPUIDSetFacts, which CPUID_Init calls; until then it is zeroed, and CPUIDCheck would
// report a missing TSC. Replace it through CPUIDSetFacts so that hostFlags stays in step.
CPUIDFacts facts;
// Derived from facts, except for CPUID_FLAG_UNKNOWN_FEAT, which CPUIDCheck adds later. Setting the
// facts again recomputes the word and drops that bit.
uint32_t hostFlags;
// Zero means not measured yet; CPUID_EstimateMHz never leaves it at zero.
uint32_t mhzCache;

uint64_t
MonotonicNs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t
ReadTsc(void)
{
   return __rdtsc();
}

/* 20 ms of TSC against the monotonic clock. */
uint32_t
CalibrateTsc(void)
{
   uint64_t t0 = MonotonicNs();
   uint64_t c0 = ReadTsc();
   // nanosleep writes the time still to go back into pause, so a signal does not shorten the total
   // sleep.
   struct timespec pause = {0, 20 * 1000 * 1000};
   while (nanosleep(&pause, &pause) != 0) {
   }
   uint64_t c1 = ReadTsc();
   uint64_t t1 = MonotonicNs();
   // A clock that shows no progress counts as 1 ns, which keeps the division below from dividing
   // by zero.
   uint64_t ns = t1 > t0 ? t1 - t0 : 1;
   // Cycles per nanosecond times 1000 is MHz: 48,000,000 cycles in 20,000,000 ns give 2400.
   // Multiplying before dividing keeps the fraction that integer division would lose.
   return (uint32_t)((c1 - c0) * 1000u / ns);
}

// The flag belongs to the caller, so it limits the hint to one showing per check, not per process.
int
ShowUnqualified(uint32_t mhz, bool *shown)
{
   if (*shown) {
      return 0;
   }
   *shown = true;
   return Msg_Hint(TRUE, "hint.cpuid.unqualified", MSG_HINT_OK,
                   "This processor may not be powerful enough to run Ostrel with good "
                   "performance.  A 266 MHz Pentium II or comparable processor as a minimum is "
                   "recommended.\nYour estimated processing speed is %d Mhz\n",
                   (int)mhz);
}

} // namespace


void
CPUIDQuery(uint32_t leaf, uint32_t regs[4], uint32_t subLeaf)
{
   __cpuid_count(leaf, subLeaf, regs[0], regs[1], regs[2], regs[3]);
}


uint32_t
CPUIDComputeFlags(const CPUIDFacts *f)
{
   // Comparing 13 bytes takes in the terminating NUL, so the vendor string must match as a whole
   // and f->vendor must be terminated.
   if (memcmp(f->vendor, "GenuineIntel", 13) == 0) {
      uint32_t flags = CPUID_FLAG_INTEL;
      if ((f->features & CPUID_FEATURE_FXSR) != 0) {
         flags |= CPUID_FLAG_INTEL_FXSAVE;
         // The SIMD flag is nested under FXSR: an Intel processor that reports SSE without FXSR
         // gets neither extension flag.
         if ((f->features & CPUID_FEATURE_SSE) != 0) {
            flags |= CPUID_FLAG_INTEL_SIMD;
         }
      }
      return flags;
   }
   if (memcmp(f->vendor, "AuthenticAMD", 13) == 0) {
      return CPUID_FLAG_AMD;
   }
   if (memcmp(f->vendor, "CyrixInstead", 13) == 0) {
      return CPUID_FLAG_CYRIX;
   }
   return CPUID_FLAG_OTHER;
}


void
CPUIDSetFacts(const CPUIDFacts *f)
{
   facts = *f;
   hostFlags = CPUIDComputeFlags(&facts);
}


bool
CPUID_Init(void)
{
   uint32_t r[4];
   CPUIDFacts f = {};
   CPUIDQuery(0, r, 0);
   f.maxLeaf = r[0];
   // Leaf 0 returns the vendor text in the order EBX, EDX, ECX, while r holds EAX, EBX, ECX, EDX;
   // hence indexes 1, 3, 2. Copied in register order, "GenuineIntel" would read "GenuntelineI" and
   // match no vendor.
   memcpy(f.vendor, &r[1], 4);
   memcpy(f.vendor + 4, &r[3], 4);
   memcpy(f.vendor + 8, &r[2], 4);
   f.vendor[12] = '\0';
   Log("CPUID numEntries=%d %s\n", (int)f.maxLeaf, f.vendor);
   // Leaf 1 supplies the version and feature words that every later check rests on, so a processor
   // without it cannot go on.
   if (f.maxLeaf < 1) {
      Panic("Can not retrive CPUID feature set\n");
   }
   CPUIDQuery(1, r, 0);
   f.version = r[0];
   f.features = r[3];
   Log("CPUID version=0x%x features=0x%x\n", f.version, f.features);
   CPUIDSetFacts(&f);
   return true;
}


uint32_t
CPUID_HostFlags(VM *)
{
   return hostFlags;
}


bool
CPUIDCheck(VM *vm, uint32_t mhz)
{
   // These are the base family and model fields alone, without the extended ones. A version of
   // 0x58C gives family 5, model 8.
   uint32_t family = (facts.version >> 8) & 0xF;
   uint32_t model = (facts.version >> 4) & 0xF;
   bool slow = mhz <= 249;
   bool shown = false;

   // A missing TSC ends the check before any hint is shown, as no answer from the user could make
   // up for it.
   if ((facts.features & CPUID_FEATURE_TSC) == 0) {
      Msg_Post(MSG_ERROR, "msg.main.notsc",
               "Your processor does not support the RDTSC instruction. Ostrel cannot run.\n");
      return false;
   }
   uint32_t unknown = facts.features & CPUID_UNKNOWN_FEATURES;
   if (unknown != 0) {
      Warning("Unknown CPUID Feature 0x%x \n", unknown);
      int answer = Msg_Hint(TRUE, "hint.cpuid.unknownfeature", MSG_HINT_OKCANCEL,
                            "This processor returns a CPUID feature bit that is not understood "
                            "by this version of Ostrel.  A newer version may be available from "
                            "the Ostrel web site.\n\nPress cancel to abort execution.\n\n"
                            "WARNING: Continuing may cause your machine to crash.\n");
      // Answer 1 is the Cancel button, which fails the power-on.
      if (answer == 1) {
         return false;
      }
      // The bit goes into the local word and, when the shared area exists, is merged into its copy
      // too; the two would disagree otherwise.
      hostFlags |= CPUID_FLAG_UNKNOWN_FEAT;
      if (vm != nullptr && vm->misc != nullptr) {
         SharedArea_SetMisc(vm, MISC_HOST_CPU_FLAGS,
                            SharedArea_GetMisc(vm, MISC_HOST_CPU_FLAGS) | CPUID_FLAG_UNKNOWN_FEAT);
      }
   }
   bool intel = (hostFlags & CPUID_FLAG_INTEL) != 0;
   bool amd = (hostFlags & CPUID_FLAG_AMD) != 0;
   // Intel families 4 and 5 and AMD family 5 up to model 5 get the speed hint whatever their MHz.
   // Other processors get it at 249 MHz or less, so an AMD family 5, model 8 at 300 MHz sees at
   // most the Windows 95 hint.
   if ((intel && (family == 4 || family == 5)) || (amd && family == 5 && model <= 5)) {
      ShowUnqualified(mhz, &shown);
   } else {
      if (amd && family == 5 && vm != nullptr && vm->guestOS == GUEST_OS_WIN95) {
         Msg_Hint(TRUE, "hint.cpuid.AMDK6", MSG_HINT_OK, "%s",
                  "This processor (the AMD K6) does not work well with Windows 95 in the "
                  "virtual machine.  It sometimes fails to boot; however, if it does boot "
                  "successfully, then it will work OK.\n\nDO NOT install the patch from "
                  "AMD/Microsoft.  If you install the patch, then the virtual machine won't "
                  "work at all.");
      }
      if (slow) {
         ShowUnqualified(mhz, &shown);
      }
   }
   return true;
}


bool
CPUID_PowerOn(VM *vm)
{
   // A speed already in the shared area is preferred; 0 stands for none and leads to
   // CPUID_EstimateMHz, whose first call sleeps for the calibration.
   uint32_t mhz =
      vm != nullptr && vm->misc != nullptr ? SharedArea_GetMisc(vm, MISC_MHZ_ESTIMATE) : 0;
   if (mhz == 0) {
      mhz = CPUID_EstimateMHz();
   }
   if (!CPUIDCheck(vm, mhz)) {
      return false;
   }
   // The handler is registered after the checks have passed, so a refused power-on leaves none
   // behind.
   if (vm != nullptr && vm->monitorLoop != nullptr) {
      MonitorLoop_RegisterHandler(vm, MONCALL_CPUID_FXSAVE_BUG, CPUIDFxsaveBug, vm);
   }
   return true;
}


uint32_t
CPUIDFxsaveBug(void *, uint32_t *)
{
   Msg_Post(MSG_ERROR, "msg.cpuid.fxsave", "%s",
            "Unsupported Hardware Configuration\n\nBug #2320 just occured. This bug occurs "
            "primarily on multiprocessors \nthat combine processors with and without SIMD "
            "extension support.\nOstrel does not currently support this hardware "
            "configuration\n\nPlease file an incident if you believe that this is not the case "
            "on your machine.");
   return 4;
}


uint32_t
CPUIDParseMHz(const char *text)
{
   for (const char *line = text; line != nullptr && *line != '\0';) {
      double mhz;
      // The blank in the sscanf format matches any run of white space, including the tabs cpuinfo
      // puts before the colon. A line that does not parse, or gives less than 1 MHz, is passed
      // over and the search goes on.
      if (strncmp(line, "cpu MHz", 7) == 0 && sscanf(line, "cpu MHz : %lf", &mhz) == 1 &&
          mhz >= 1.0) {
         // Adding 0.5 rounds to the nearest whole number: 2399.998 becomes 2400 instead of 2399.
         return (uint32_t)(mhz + 0.5);
      }
      line = strchr(line, '\n');
      line = line != nullptr ? line + 1 : nullptr;
   }
   return 0;
}


/*
 * The TSC rate is what virtual time is counted in, so a calibration comes
 * first; cpuinfo's figure (the current clock, which may be scaled) is the
 * fallback.
 */
uint32_t
CPUID_EstimateMHz(void)
{
   if (mhzCache != 0) {
      return mhzCache;
   }
   mhzCache = CalibrateTsc();
   if (mhzCache == 0) {
      FILE *f = fopen("/proc/cpuinfo", "r");
      if (f != nullptr) {
         static char buf[16384];
         // One byte is held back for the terminator. A longer cpuinfo is cut off, which does no
         // harm as long as the first "cpu MHz" line lies within the buffer.
         size_t n = fread(buf, 1, sizeof buf - 1, f);
         fclose(f);
         buf[n] = '\0';
         mhzCache = CPUIDParseMHz(buf);
      }
   }
   // The value 1 marks a failed measurement as done: later calls return it without sleeping again,
   // and callers never see zero.
   if (mhzCache == 0) {
      mhzCache = 1;
   }
   return mhzCache;
}
