// Bring-up harness: boots an i386 Linux bzImage with an initramfs on the guest processor
// alone, entered at the kernel's 32-bit entry as a boot loader does, with the devices of
// BootDevices.h. Passes when the serial output holds the expected line and the guest then
// powered off (HLT with interrupts off) or rebooted.
//
// Usage: cpu_linux_boot --kernel bzImage --initrd initrd.cpio [--expect TEXT]
//        [--log FILE] [--quiet] [--limit INSTRUCTIONS] [--mhz N] [--append TEXT]
//        [--trace-from N] [--trace-count N] [--reference | --translated]
// --reference runs the processor's reference path (no chaining of decoded instructions),
// --translated its translated path (runs of guest code become host code).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "lib/exec/CodeArea.h"
#include "monitor/vmm/Pit8254.h"
#include "tests/cpu-linux/BootDevices.h"

namespace {

// Builds a bootable memory image, runs the guest in slices and judges the result from its serial
// output. LoadLinux fills RAM as a boot loader would, and StartFlat sets the processor state the
// kernel's 32-bit entry expects. The loop in main then alternates between delivering timer
// interrupts and running the processor up to the next expiry, with guest time taken from its time
// stamp counter. The port callbacks report back through the flags and serial tail in BootDevices,
// which decide when the loop ends and whether the run passed.
const uint32_t kRamSize = 64u << 20;
// These three structures sit in low memory that the map reports as usable, below the kernel at 1
// MB and clear of each other.
const uint32_t kZeroPage = 0x10000;
const uint32_t kCmdLine = 0x20000;
const uint32_t kGdt = 0x1000;
const uint32_t kKernelLoad = 0x100000;
// panic=-1 makes a panicking kernel reboot at once, so a failed boot ends the run instead of using
// up the instruction limit.
const char kCmdLineBase[] = "console=ttyS0 earlyprintk=serial,ttyS0 "
                            "panic=-1 rdinit=/init cryptomgr.notests";

struct Options {
   std::string kernel, initrd, log, expect = "E2E cpu PASS", append;
   bool quiet = false, profile = false, reference = false, translated = false;
   uint64_t limit = 10000000000ull; // the boot takes about 3.3 billion
   uint32_t mhz = 100;
   // The default start is out of reach of the instruction count, which leaves tracing off.
   uint64_t trace_from = UINT64_MAX, trace_count = 2000;
};

// Fails only when the file cannot be opened; an empty file gives an empty vector and true.
bool
ReadFile(const std::string &path, std::vector<uint8_t> *out)
{
   std::ifstream f(path, std::ios::binary);
   if (!f)
      return false;
   out->assign(std::istreambuf_iterator<char>(f), {});
   return true;
}

// memcpy allows fields at unaligned offsets, such as the 64-bit address of the second memory map
// entry at 0x2E4. Bytes are stored in host order, so the layout needs a little-endian host.
void
Put16(uint8_t *p, uint16_t v)
{
   memcpy(p, &v, 2);
}
void
Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}
void
Put64(uint8_t *p, uint64_t v)
{
   memcpy(p, &v, 8);
}
uint32_t
Get32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

struct E820 {
   uint64_t addr, size;
   uint32_t type;
};

// Lays out the zero page, command line, kernel and initrd in `ram` as a 32-bit boot
// loader does. Returns the 32-bit entry point, or 0 with a message.
uint32_t
LoadLinux(std::vector<uint8_t> &ram, const std::vector<uint8_t> &kernel,
          const std::vector<uint8_t> &initrd, const std::string &cmdline)
{
   // The size test comes first and covers every fixed header offset read below.
   if (kernel.size() < 0x1000 || Get32(&kernel[0x202]) != 0x53726448) { // "HdrS"
      fprintf(stderr, "cpu_linux_boot: not a bzImage\n");
      return 0;
   }
   uint16_t version = (uint16_t)(kernel[0x206] | (kernel[0x207] << 8));
   if (version < 0x0206 || !(kernel[0x211] & 1)) {
      fprintf(stderr, "cpu_linux_boot: boot protocol %x too old or not a bzImage\n", version);
      return 0;
   }
   // The boot protocol reads a count of 0 as 4. The boot sector comes on top, so the
   // protected-mode part then starts at 5 * 512 = 2560.
   unsigned setup_sects = kernel[0x1F1] ? kernel[0x1F1] : 4;
   size_t pm_off = (size_t)(setup_sects + 1) * 512;
   // The first test keeps the subtraction from wrapping. The second holds the loaded kernel in the
   // lower 32 MB, while the initrd is refused below that mark, so the two cannot overlap.
   if (pm_off >= kernel.size() || kKernelLoad + kernel.size() - pm_off > kRamSize / 2) {
      fprintf(stderr, "cpu_linux_boot: kernel image too large\n");
      return 0;
   }
   uint8_t *zp = &ram[kZeroPage];
   // Fields not filled in below must read as zero to the kernel.
   memset(zp, 0, 4096);
   // With a jump offset of 0x6A the header ends at 0x26C, so 0x7B bytes are copied from 0x1F1.
   size_t hdr_end = 0x202 + kernel[0x201]; // the setup header ends where its jump lands
   memcpy(zp + 0x1F1, &kernel[0x1F1], hdr_end - 0x1F1);
   zp[0x210] = 0xFF;                                  // boot loader type: undefined
   zp[0x211] = (uint8_t)((zp[0x211] | 0x01) & ~0x20); // loaded high; not quiet
   Put32(zp + 0x214, kKernelLoad);                    // code32_start
   Put32(zp + 0x228, kCmdLine);
   // The extra byte copies the terminating zero, which marks the end of the command line for the
   // kernel.
   memcpy(&ram[kCmdLine], cmdline.c_str(), cmdline.size() + 1);
   uint32_t initrd_max = Get32(&kernel[0x22C]);
   // Places the initrd near the top of RAM, 64 KB below the end and rounded down to a page. A
   // 5000-byte initrd gives 0x3FEEC78, which becomes 0x3FEE000.
   uint32_t initrd_at = (kRamSize - (uint32_t)initrd.size() - 0x10000) & ~0xFFFu;
   if (initrd_at + initrd.size() > initrd_max + 1u || initrd_at < kRamSize / 2) {
      fprintf(stderr, "cpu_linux_boot: initrd does not fit\n");
      return 0;
   }
   memcpy(&ram[initrd_at], initrd.data(), initrd.size());
   Put32(zp + 0x218, initrd_at);
   Put32(zp + 0x21C, (uint32_t)initrd.size());
   memcpy(&ram[kKernelLoad], &kernel[pm_off], kernel.size() - pm_off);
   // Memory map: low memory, the hole with the BIOS area, the rest up to kRamSize.
   const E820 map[] = {{0, 0x9F000, 1}, {0x9F000, 0x61000, 2}, {0x100000, kRamSize - 0x100000, 1}};
   for (size_t n = 0; n < sizeof map / sizeof map[0]; n++) {
      // Entries are 20 bytes apart in the zero page, but the compiler may pad E820 to 24, so each
      // field is written separately.
      uint8_t *e = zp + 0x2D0 + 20 * n;
      Put64(e, map[n].addr);
      Put64(e + 8, map[n].size);
      Put32(e + 16, map[n].type);
   }
   zp[0x1E8] = (uint8_t)(sizeof map / sizeof map[0]);
   // 65536 KB less the first 1024 is 64512, which still fits in 16 bits and agrees with the size
   // CMOS reports.
   Put16(zp + 0x02, (uint16_t)((kRamSize >> 10) - 1024)); // ext_mem_k
   Put32(zp + 0x1E0, (kRamSize >> 10) - 1024);            // alt_mem_k
   // A boot GDT with flat code at 0x10 and flat data at 0x18.
   Put64(&ram[kGdt + 0x10], 0x00CF9A000000FFFFull);
   Put64(&ram[kGdt + 0x18], 0x00CF92000000FFFFull);
   return kKernelLoad;
}

// Enters the kernel without executing any loader code. The segment registers are given their
// cached contents directly, and these must match the descriptors LoadLinux wrote, because the
// kernel may reload the same selectors.
void
StartFlat(Cpu *cpu, uint32_t entry)
{
   CpuState s;
   Cpu_GetState(cpu, &s);
   for (int n = 0; n < 6; n++) {
      CpuSegment &g = s.seg[n];
      g.sel = n == CPU_CS ? 0x10 : 0x18;
      g.base = 0;
      g.limit = 0xFFFFFFFFu;
      // 0xC09B is the descriptor's access byte 0x9A with the accessed bit set, under the flags for
      // 4 KB granularity and 32-bit size.
      g.rights = n == CPU_CS ? 0xC09B : 0xC093;
   }
   s.cr[0] = 0x00000011u; // protected mode, x87 present
   s.gdtr_base = kGdt;
   // Covers four 8-byte entries; the first two stay zero, as RAM starts out cleared.
   s.gdtr_limit = 0x1F;
   s.idtr_base = 0;
   s.idtr_limit = 0;
   // Only the fixed bit 1 is set. Interrupts must stay off because the IDT is empty until the
   // kernel installs its own.
   s.eflags = 0x2;
   s.cpl = 0;
   memset(s.regs, 0, sizeof s.regs);
   // The 32-bit boot protocol passes the zero page in ESI and wants EBX, EBP and EDI to be zero.
   s.regs[CPU_ESI] = kZeroPage;
   s.eip = entry;
   Cpu_SetState(cpu, &s);
}

void
DumpState(Cpu *cpu)
{
   CpuState s;
   Cpu_GetState(cpu, &s);
   // regs follows the processor's encoding order, so index 4 is ESP and index 3 is EBX, as the
   // labels show.
   fprintf(stderr,
           "cpu_linux_boot: EIP=%08x EFLAGS=%08x CPL=%u CR0=%08x CR2=%08x CR3=%08x CR4=%08x\n"
           "  EAX=%08x ECX=%08x EDX=%08x EBX=%08x ESP=%08x EBP=%08x ESI=%08x EDI=%08x\n"
           "  CS=%04x(%08x) SS=%04x DS=%04x halted=%u instructions=%" PRIu64 "\n",
           s.eip, s.eflags, s.cpl, s.cr[0], s.cr[2], s.cr[3], s.cr[4], s.regs[0], s.regs[1],
           s.regs[2], s.regs[3], s.regs[4], s.regs[5], s.regs[6], s.regs[7], s.seg[CPU_CS].sel,
           s.seg[CPU_CS].base, s.seg[CPU_SS].sel, s.seg[CPU_DS].sel, s.halted,
           Cpu_InstructionsRetired(cpu));
}

bool
ParseArgs(int argc, char **argv, Options *o)
{
   for (int n = 1; n < argc; n++) {
      std::string a = argv[n];
      // Consumes the following argument by advancing n, or returns null when there is none.
      auto next = [&](void) -> const char * { return n + 1 < argc ? argv[++n] : nullptr; };
      const char *v = nullptr;
      if (a == "--quiet") {
         o->quiet = true;
         continue;
      }
      if (a == "--profile") {
         o->profile = true;
         continue;
      }
      if (a == "--reference") {
         o->reference = true;
         continue;
      }
      if (a == "--translated") {
         o->translated = true;
         continue;
      }
      // Options without a value have already continued the loop, so whatever arrives here needs
      // one, and a missing value is a usage error.
      if (!(v = next()))
         return false;
      if (a == "--kernel")
         o->kernel = v;
      else if (a == "--initrd")
         o->initrd = v;
      else if (a == "--log")
         o->log = v;
      else if (a == "--expect")
         o->expect = v;
      else if (a == "--append")
         o->append = v;
      else if (a == "--limit")
         o->limit = strtoull(v, nullptr, 0);
      else if (a == "--mhz")
         o->mhz = (uint32_t)strtoul(v, nullptr, 0);
      else if (a == "--trace-from")
         o->trace_from = strtoull(v, nullptr, 0);
      else if (a == "--trace-count")
         o->trace_count = strtoull(v, nullptr, 0);
      else
         return false;
   }
   // The clock rate is a divisor in the statistics, so zero is refused.
   return !o->kernel.empty() && !o->initrd.empty() && o->mhz > 0;
}

} // namespace

// Returns 0 when the boot passed, 1 when the guest ran but did not pass, and 2 for bad arguments
// or a failed setup.
int
main(int argc, char **argv)
{
   Options opt;
   if (!ParseArgs(argc, argv, &opt)) {
      fprintf(
         stderr,
         "usage: cpu_linux_boot --kernel bzImage --initrd initrd [--expect TEXT] [--log FILE]\n"
         "       [--quiet] [--limit N] [--mhz N] [--append TEXT] [--trace-from N] [--trace-count "
         "N]\n"
         "       [--reference | --translated]\n");
      return 2;
   }
   std::vector<uint8_t> kernel, initrd;
   if (!ReadFile(opt.kernel, &kernel) || !ReadFile(opt.initrd, &initrd)) {
      fprintf(stderr, "cpu_linux_boot: cannot read the kernel or the initrd\n");
      return 2;
   }
   std::vector<uint8_t> ram(kRamSize);
   std::unique_ptr<Cpu> cpu(new Cpu);
   std::unique_ptr<BootDevices> dev(new BootDevices);
   BootDevices_Init(dev.get(), cpu.get(), opt.mhz);
   CpuIoOps io = BootDevices_IoOps(dev.get());
   Cpu_Init(cpu.get(), &io);
   Cpu_SetReferencePath(cpu.get(), opt.reference);
   CodeArea code;
   if (opt.translated) {
      if (!code.Map(64u << 20) ||
          !Cpu_SetCodeBuffer(cpu.get(), code.Writable(), code.Executable(), code.Size())) {
         fprintf(stderr, "cpu_linux_boot: cannot map memory for translated code\n");
         return 2;
      }
      // The translated path is switched on only after the processor has accepted the code buffer.
      Cpu_SetTranslatedPath(cpu.get(), true);
   }
   Cpu_MapRegion(cpu.get(), 0, kRamSize, CPU_REGION_RAM, ram.data(), nullptr);
   std::string cmdline = kCmdLineBase;
   if (!opt.append.empty())
      cmdline += " " + opt.append;
   uint32_t entry = LoadLinux(ram, kernel, initrd, cmdline);
   if (!entry)
      return 2;
   // The image was written straight into the vector, past the processor, so anything it holds
   // about these addresses is discarded before the first instruction.
   Cpu_InvalidatePhys(cpu.get(), 0, kRamSize);
   StartFlat(cpu.get(), entry);
   FILE *log = nullptr;
   if (!opt.log.empty() && !(log = fopen(opt.log.c_str(), "w"))) {
      fprintf(stderr, "cpu_linux_boot: cannot write %s\n", opt.log.c_str());
      return 2;
   }
   dev->out = log;
   dev->echo = opt.quiet ? nullptr : stdout;

   auto t0 = std::chrono::steady_clock::now();
   const char *end = "instruction limit reached";
   // PIT_NONE means no known expiry, which makes the first pass ask the 8254.
   uint64_t due = PIT_NONE;
   const uint64_t slice = 1000000;
   uint64_t idle = 0, ticks = 0, last_second = 0;
   std::map<uint32_t, uint64_t> samples; // --profile: EIP at the end of each run slice (0: halted)
   for (;;) {
      Cpu *c = cpu.get();
      uint64_t now = Cpu_TimeStamp(c);
      // The expired tick is raised before due is replaced below; the other way round it would be
      // lost.
      if (due != PIT_NONE && now >= due) {
         BootDevices_RaiseTimer(dev.get());
         ticks++;
      }
      if (due == PIT_NONE || now >= due || dev->timer_changed) {
         dev->timer_changed = false;
         due = Pit8254_NextExpiry(&dev->dev.pit, 0, now);
      }
      uint64_t retired = Cpu_InstructionsRetired(c);
      if (retired >= opt.limit)
         break;
      // Time stamp ticks serve as the instruction budget, so an expiry 3000 ticks away allows
      // 3000. An expiry already reached gives 1, which avoids an unsigned wrap and still makes
      // progress.
      uint64_t budget = due == PIT_NONE ? slice : (due > now ? due - now : 1);
      if (budget > slice)
         budget = slice;
      if (retired >= opt.trace_from && retired < opt.trace_from + opt.trace_count) {
         // Single steps, so that each traced instruction gets its own line.
         budget = 1;
         CpuState s;
         Cpu_GetState(c, &s);
         fprintf(stderr, "trace %" PRIu64 " %08x esp=%08x eax=%08x\n", retired, s.eip,
                 s.regs[CPU_ESP], s.regs[0]);
      }
      // The limit check above guarantees at least one instruction remains, so the budget cannot
      // become zero.
      if (budget > opt.limit - retired)
         budget = opt.limit - retired;
      CpuExit e = Cpu_Run(c, budget);
      if (opt.profile) {
         CpuState s;
         Cpu_GetState(c, &s);
         samples[s.halted ? 0 : s.eip]++;
         // Prints once per guest second: at 100 MHz the quotient changes every 100,000,000 ticks.
         if (Cpu_TimeStamp(c) / (opt.mhz * 1000000ull) != last_second) {
            last_second = Cpu_TimeStamp(c) / (opt.mhz * 1000000ull);
            fprintf(stderr, "second %" PRIu64 ": eip=%08x retired=%" PRIu64 " idle=%" PRIu64 "\n",
                    last_second, s.eip, Cpu_InstructionsRetired(c), idle);
         }
      }
      if (e == CPU_EXIT_RESET || dev->reset) {
         end = "reboot";
         break;
      }
      if (e == CPU_EXIT_HLT) {
         CpuState s;
         Cpu_GetState(c, &s);
         // With interrupts off, no interrupt this harness raises can wake the guest, so this halt
         // is taken as power-off.
         if (!(s.eflags & 0x200)) {
            end = "halt with interrupts off";
            break;
         } // IF clear
         // The guest waits for an interrupt, but with no expiry to advance to, the loop could not
         // move time forward.
         if (due == PIT_NONE) {
            end = "halt with no timer running";
            break;
         }
         // Skips the wait by moving guest time straight to the expiry. Halting at 4,200,000 with
         // due at 5,000,000 adds 800,000 to both the clock and idle, and the next pass raises the
         // timer.
         uint64_t t = Cpu_TimeStamp(c);
         if (due > t) {
            Cpu_AddTime(c, due - t);
            idle += due - t;
         }
      }
   }
   double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   uint64_t n = Cpu_InstructionsRetired(cpu.get());
   if (log)
      fclose(log);
   // Pushes out the echoed serial text before the summary goes to stderr.
   fflush(stdout);
   // The search sees only the retained tail, so the expected text must come near the end of the
   // output. Reaching the instruction limit fails even if the text was seen.
   bool passed = dev->tail.find(opt.expect) != std::string::npos &&
                 strcmp(end, "instruction limit reached") != 0;
   fprintf(stderr, "\ncpu_linux_boot: stopped on %s\n", end);
   fprintf(stderr, "cpu_linux_boot: instructions=%" PRIu64 " seconds=%.2f ips=%.1fM\n", n, secs,
           secs > 0 ? n / secs / 1e6 : 0.0);
   fprintf(stderr,
           "cpu_linux_boot: guest time=%.2fs (idle %.2fs) at %u MHz, timer interrupts=%" PRIu64
           "\n",
           Cpu_TimeStamp(cpu.get()) / (opt.mhz * 1e6), idle / (opt.mhz * 1e6), opt.mhz, ticks);
   if (opt.profile) {
      std::vector<std::pair<uint64_t, uint32_t>> top;
      for (auto &p : samples)
         top.push_back({p.second, p.first});
      // Sorting through reverse iterators leaves the largest counts first, since each pair starts
      // with its count.
      std::sort(top.rbegin(), top.rend());
      for (size_t k = 0; k < top.size() && k < 40; k++)
         fprintf(stderr, "profile %08x %" PRIu64 "\n", top[k].second, top[k].first);
   }
   if (!passed) {
      DumpState(cpu.get());
      fprintf(stderr, "cpu_linux_boot: FAIL (\"%s\" not seen before the end)\n",
              opt.expect.c_str());
      return 1;
   }
   fprintf(stderr, "cpu_linux_boot: PASS\n");
   return 0;
}
