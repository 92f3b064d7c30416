// Runs a firmware-style boot image on our processor and reports how many guest
// instructions it executed and how fast. The image is a ROM of 64 KB placed below 1 MB
// and below 4 GB; the run ends when the guest writes port 0xF4. The bytes the guest
// writes to port 0xE9 before (its result, least significant first) are printed too.
// The processor runs its translated path unless the third argument names another
// ("chained" or "reference").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include "lib/exec/CodeArea.h"
#include "monitor/cpu/Cpu.h"

namespace {

constexpr uint16_t kExitPort = 0xF4;
constexpr uint16_t kResultPort = 0xE9;

struct Runner {
   bool done = false;
   uint32_t result = 0;
   unsigned resultBytes = 0;
   static uint32_t
   In(void *, uint16_t, unsigned, bool *)
   {
      return 0xFFFFFFFFu;
   }
   static void
   Out(void *ctx, uint16_t port, unsigned, uint32_t val, bool *stop)
   {
      Runner *r = static_cast<Runner *>(ctx);
      if (port == kResultPort && r->resultBytes < 4) {
         r->result |= (val & 0xFFu) << (8 * r->resultBytes++);
      } else if (port == kExitPort) {
         r->done = true;
         *stop = true;
      }
   }
   static uint8_t
   Ack(void *)
   {
      return 0x08;
   }
};

} // namespace

int
main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "usage: cpurun image.rom [ram-MB] [translated|chained|reference]\n");
      return 2;
   }
   std::ifstream f(argv[1], std::ios::binary);
   std::vector<uint8_t> rom((std::istreambuf_iterator<char>(f)), {});
   if (rom.size() != 0x10000) {
      fprintf(stderr, "cpurun: %s: the image must be 64 KB\n", argv[1]);
      return 2;
   }
   uint32_t mb = argc > 2 ? (uint32_t)atoi(argv[2]) : 64;
   std::vector<uint8_t> ram((size_t)mb << 20);
   std::unique_ptr<Cpu> cpu(new Cpu);
   Runner r;
   CpuIoOps io{&r, Runner::In, Runner::Out, Runner::Ack, nullptr};
   Cpu_Init(cpu.get(), &io);
   const char *path = argc > 3 ? argv[3] : "translated";
   CodeArea code;
   if (strcmp(path, "translated") == 0) {
      if (!code.Map(64u << 20) ||
          !Cpu_SetCodeBuffer(cpu.get(), code.Writable(), code.Executable(), code.Size())) {
         fprintf(stderr, "cpurun: cannot map memory for translated code\n");
         return 2;
      }
      Cpu_SetTranslatedPath(cpu.get(), true);
   } else if (strcmp(path, "reference") == 0) {
      Cpu_SetReferencePath(cpu.get(), true);
   } else if (strcmp(path, "chained") != 0) {
      fprintf(stderr, "cpurun: %s: not a path of the processor\n", path);
      return 2;
   }
   Cpu_MapRegion(cpu.get(), 0xF0000, 0x10000, CPU_REGION_ROM, rom.data(), nullptr);
   Cpu_MapRegion(cpu.get(), 0xFFFF0000u, 0x10000, CPU_REGION_ROM, rom.data(), nullptr);
   Cpu_MapRegion(cpu.get(), 0, 0xF0000, CPU_REGION_RAM, ram.data(), nullptr);
   Cpu_MapRegion(cpu.get(), 0x100000, (uint32_t)ram.size() - 0x100000, CPU_REGION_RAM,
                 ram.data() + 0x100000, nullptr);
   auto t0 = std::chrono::steady_clock::now();
   const uint64_t cap = 20000000000ull;
   while (!r.done && Cpu_InstructionsRetired(cpu.get()) < cap) {
      CpuExit e = Cpu_Run(cpu.get(), 50000000);
      if (e == CPU_EXIT_HLT || e == CPU_EXIT_RESET) {
         fprintf(stderr, "cpurun: the guest %s before finishing\n",
                 e == CPU_EXIT_HLT ? "halted" : "reset");
         return 1;
      }
   }
   double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   uint64_t n = Cpu_InstructionsRetired(cpu.get());
   printf("insns=%llu seconds=%.3f ips=%.0f result=%08x\n", (unsigned long long)n, s,
          s > 0 ? n / s : 0.0, (unsigned)r.result);
   return r.done ? 0 : 1;
}
