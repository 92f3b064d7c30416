// A stand-in for the monitor's run loop as the VGA adapter sees it: the shared block "VGA"
// with its 256 KB of memory, and recorders for the ports, the memory window and the calls
// the adapter registers or posts.  Also the standard register sets of modes 3, 0x12 and
// 0x13 and a helper that programs one through the ports as a VGA BIOS does.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/vmm/VmmHost.h"
#include "monitor/vmm/VmmVga.h"
#include "monitor/vmm/VmmVgaBlock.h"

struct VgaModeRegs {
   uint8_t misc;
   uint8_t seq[5];
   uint8_t crtc[25];
   uint8_t at[21];
   uint8_t gr[9];
};

// The standard register sets.
extern const VgaModeRegs kVgaMode03, kVgaMode0D, kVgaMode12, kVgaMode13;

class VgaFake {
public:
   static constexpr uint32_t kMemoryToken = 0x00100000u; // the block's memory word

   VgaFake();
   ~VgaFake();

   bool Attach();
   uint8_t In(uint16_t port);
   void Out(uint16_t port, uint8_t v);
   uint32_t InW(uint16_t port, unsigned size);
   void OutW(uint16_t port, unsigned size, uint32_t v);
   uint8_t
   Read(uint32_t addr)
   {
      return (uint8_t)ReadN(addr, 1);
   }
   void
   Write(uint32_t addr, uint8_t v)
   {
      WriteN(addr, 1, v);
   }
   uint32_t ReadN(uint32_t addr, unsigned size);
   void WriteN(uint32_t addr, unsigned size, uint32_t v);

   void
   SetSeq(uint8_t i, uint8_t v)
   {
      Out(0x3C4, i);
      Out(0x3C5, v);
   }
   void
   SetGr(uint8_t i, uint8_t v)
   {
      Out(0x3CE, i);
      Out(0x3CF, v);
   }
   void
   SetCrtc(uint8_t i, uint8_t v)
   {
      Out(0x3D4, i);
      Out(0x3D5, v);
   }
   void
   SetAt(uint8_t i, uint8_t v)
   {
      In(0x3DA);
      Out(0x3C0, i);
      Out(0x3C0, v);
      Out(0x3C0, 0x20);
   }
   void ProgramMode(const VgaModeRegs &m);
   // What user level does after it rendered: the box empty, the counters and flags clear.
   void ClearChanges();

   uint8_t &
   Plane(unsigned p, uint32_t addr)
   {
      return mem[p * 0x10000 + addr];
   }

   // Runs an option ROM's initialisation (a far call to C000:0003) on the guest processor
   // with this adapter at its ports and memory window, as the firmware does at start;
   // false when it did not return.
   bool RunOptionRom(const std::vector<uint8_t> &image);
   static std::vector<uint8_t> ReadFile(const char *path);

   VmmVgaBlock block{};
   std::vector<uint8_t> mem;
   VmmHost host{};
   // Registrations and calls seen.
   struct PortRange {
      uint16_t first, count;
      VmmIoIn in;
      VmmIoOut out;
      void *ctx;
   };
   std::vector<PortRange> ports;
   std::vector<uint32_t> mmioBases;
   CpuMmioOps mmio{};
   struct Call {
      uint32_t call;
      VmmCallDone done;
      void *ctx;
   };
   std::vector<Call> calls;
   int stops = 0;
   bool refusePorts = false;
   bool blockMissing = false;

   static VgaFake *current;
};
