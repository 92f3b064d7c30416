// Small drivers for the tests: push values, run register and memory forms.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "monitor/cpu/Fpu.h"
#include "tests/fpu/FpuCases.h"
#include "tests/fpu/FpuTestBus.h"

// Runs single instructions on the caller's state through Fpu_Execute and reads the register stack
// back from that state. Register forms get a throwaway bus; memory forms use the caller's, so its
// contents and counts can be checked afterwards.
inline FpuResult
FpuRunReg(FpuState *s, uint8_t op, uint8_t modrm, uint32_t eflags = 0x202, FpuInsn *out = nullptr)
{
   FpuTestBus tb;
   FpuInsn in = FpuTestInsn(op, modrm);
   in.eflags = eflags;
   FpuResult rc = Fpu_Execute(s, &in, &tb.bus);
   if (out)
      *out = in;
   return rc;
}

inline FpuResult
FpuRunMem(FpuState *s, uint8_t op, unsigned reg, FpuTestBus *tb, bool op32 = true, bool pm = true)
{
   // Mod 0 makes this a memory form: reg 5 gives (5 << 3) | 6 = 0x2E.
   FpuInsn in = FpuTestInsn(op, uint8_t((reg << 3) | 6), op32, pm);
   return Fpu_Execute(s, &in, &tb->bus);
}

// FLD m80 of one value.
inline void
FpuPush(FpuState *s, FpuExt v)
{
   FpuTestBus tb;
   FpuPutExt(tb.mem, v);
   ASSERT_EQ(FpuRunMem(s, 0xDB, 5, &tb), FPU_OK);
}

inline FpuExt
FpuSt(const FpuState &s, unsigned i)
{
   // The stack wraps: with top 6, ST(3) is register (6 + 3) & 7 = 1.
   const uint8_t *r = s.regs[(((s.fsw >> 11) & 7) + i) & 7];
   FpuExt v;
   std::memcpy(&v.mant, r, 8);
   v.se = uint16_t(r[8] | (r[9] << 8));
   return v;
}

inline unsigned
FpuTop(const FpuState &s)
{
   return (s.fsw >> 11) & 7;
}
