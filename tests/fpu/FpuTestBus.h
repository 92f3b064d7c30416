// A memory operand for the unit under test: a small buffer with fault
// injection and a record of the accesses.
#pragma once

#include <cstdint>
#include <cstring>

#include "monitor/cpu/Fpu.h"

// Serves an instruction's memory operand from a 128-byte buffer. The constructor fills the buffer
// and points the callbacks in bus at this object. Each callback records the access first and only
// then decides whether to refuse it, because its fail flag is set or the range leaves the buffer,
// so refused accesses are counted too.
struct FpuTestBus {
   uint8_t mem[128];
   bool fail_read = false, fail_write = false, fail_probe = false;
   unsigned reads = 0, writes = 0, probes = 0;
   uint32_t read_len = 0, write_len = 0, probe_len = 0;
   FpuBus bus;

   explicit FpuTestBus(uint8_t fill = 0xA5)
   {
      std::memset(mem, fill, sizeof mem);
      // The callbacks find their object through this address, so a copy's bus would still act on
      // the original; pass the object by pointer.
      bus.ctx = this;
      bus.read = Read;
      bus.write = Write;
      bus.probe_write = Probe;
   }

   static bool
   Read(void *ctx, uint32_t off, void *buf, uint32_t len)
   {
      auto *t = static_cast<FpuTestBus *>(ctx);
      t->reads++;
      t->read_len += len;
      if (t->fail_read || off + len > sizeof t->mem)
         return false;
      std::memcpy(buf, t->mem + off, len);
      return true;
   }
   static bool
   Write(void *ctx, uint32_t off, const void *buf, uint32_t len)
   {
      auto *t = static_cast<FpuTestBus *>(ctx);
      t->writes++;
      t->write_len += len;
      if (t->fail_write || off + len > sizeof t->mem)
         return false;
      std::memcpy(t->mem + off, buf, len);
      return true;
   }
   static bool
   Probe(void *ctx, uint32_t off, uint32_t len)
   {
      auto *t = static_cast<FpuTestBus *>(ctx);
      t->probes++;
      // Holds the last probe's length only, whereas the read and write lengths add up over calls.
      t->probe_len = len;
      return !t->fail_probe && off + len <= sizeof t->mem;
   }
};

// An instruction record for opcode/ModRM with the usual pointer values.
inline FpuInsn
FpuTestInsn(uint8_t opcode, uint8_t modrm, bool op32 = true, bool pm = true)
{
   FpuInsn in{};
   in.opcode = opcode;
   in.modrm = modrm;
   // Mod 3 means a register operand: 0xC1 >> 6 is 3, while 0x2E >> 6 is 0.
   in.has_mem = (modrm >> 6) != 3;
   in.op32 = op32;
   in.protected_mode = pm;
   in.cs = 0x0008;
   in.eip = 0x00401234;
   in.ds = 0x0010;
   in.ea = 0x00805678;
   in.eflags = 0x00000202;
   return in;
}
