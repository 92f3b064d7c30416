// Differential tests: random and enumerated x87 operations run both through
// Fpu_Execute and directly on the host processor (FpuRef), comparing
// registers, tags, status word (condition codes, flags, TOP), control word,
// memory results, EFLAGS and AX. Pointers are not compared here (the host's
// are host addresses); FpuControlTest covers them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "monitor/cpu/Fpu.h"
#include "tests/fpu/FpuCases.h"
#include "tests/fpu/FpuRef.h"
#include "tests/fpu/FpuTestBus.h"

namespace {

constexpr uint32_t kArith = 0x8D5;

struct MemFormCase {
   uint8_t opcode, reg;
   FpuFormat fmt;             // format of a loaded operand
   bool store;                // writes memory
   bool nowait;               // may run with an exception pending
   unsigned cmp_from, cmp_to; // memory bytes not to compare (pointer fields)
};

// Memory forms that the host runs in the same layout as the guest's
// protected 32-bit one.
const MemFormCase kMemForms[] = {
   {0xD8, 0, kFmtR32, false, false, 0, 0},
   {0xD8, 1, kFmtR32, false, false, 0, 0},
   {0xD8, 2, kFmtR32, false, false, 0, 0},
   {0xD8, 3, kFmtR32, false, false, 0, 0},
   {0xD8, 4, kFmtR32, false, false, 0, 0},
   {0xD8, 5, kFmtR32, false, false, 0, 0},
   {0xD8, 6, kFmtR32, false, false, 0, 0},
   {0xD8, 7, kFmtR32, false, false, 0, 0},
   {0xD9, 0, kFmtR32, false, false, 0, 0},
   {0xD9, 2, kFmtR32, true, false, 0, 0},
   {0xD9, 3, kFmtR32, true, false, 0, 0},
   {0xD9, 5, kFmtCw, false, false, 0, 0},
   {0xD9, 7, kFmtCw, true, true, 0, 0},
   {0xDA, 0, kFmtI32, false, false, 0, 0},
   {0xDA, 1, kFmtI32, false, false, 0, 0},
   {0xDA, 2, kFmtI32, false, false, 0, 0},
   {0xDA, 3, kFmtI32, false, false, 0, 0},
   {0xDA, 4, kFmtI32, false, false, 0, 0},
   {0xDA, 5, kFmtI32, false, false, 0, 0},
   {0xDA, 6, kFmtI32, false, false, 0, 0},
   {0xDA, 7, kFmtI32, false, false, 0, 0},
   {0xDB, 0, kFmtI32, false, false, 0, 0},
   {0xDB, 2, kFmtI32, true, false, 0, 0},
   {0xDB, 3, kFmtI32, true, false, 0, 0},
   {0xDB, 5, kFmtR80, false, false, 0, 0},
   {0xDB, 7, kFmtR80, true, false, 0, 0},
   {0xDC, 0, kFmtR64, false, false, 0, 0},
   {0xDC, 1, kFmtR64, false, false, 0, 0},
   {0xDC, 2, kFmtR64, false, false, 0, 0},
   {0xDC, 3, kFmtR64, false, false, 0, 0},
   {0xDC, 4, kFmtR64, false, false, 0, 0},
   {0xDC, 5, kFmtR64, false, false, 0, 0},
   {0xDC, 6, kFmtR64, false, false, 0, 0},
   {0xDC, 7, kFmtR64, false, false, 0, 0},
   {0xDD, 0, kFmtR64, false, false, 0, 0},
   {0xDD, 2, kFmtR64, true, false, 0, 0},
   {0xDD, 3, kFmtR64, true, false, 0, 0},
   {0xDD, 7, kFmtCw, true, true, 0, 0},
   {0xDE, 0, kFmtI16, false, false, 0, 0},
   {0xDE, 1, kFmtI16, false, false, 0, 0},
   {0xDE, 2, kFmtI16, false, false, 0, 0},
   {0xDE, 3, kFmtI16, false, false, 0, 0},
   {0xDE, 4, kFmtI16, false, false, 0, 0},
   {0xDE, 5, kFmtI16, false, false, 0, 0},
   {0xDE, 6, kFmtI16, false, false, 0, 0},
   {0xDE, 7, kFmtI16, false, false, 0, 0},
   {0xDF, 0, kFmtI16, false, false, 0, 0},
   {0xDF, 2, kFmtI16, true, false, 0, 0},
   {0xDF, 3, kFmtI16, true, false, 0, 0},
   {0xDF, 4, kFmtBcd, false, false, 0, 0},
   {0xDF, 5, kFmtI64, false, false, 0, 0},
   {0xDF, 6, kFmtBcd, true, false, 0, 0},
   {0xDF, 7, kFmtI64, true, false, 0, 0},
   // FNSTENV and FNSAVE: the pointer fields hold host values on the host.
   {0xD9, 6, kFmtCw, true, true, 12, 28},
   {0xDD, 6, kFmtCw, true, true, 12, 28},
};

bool
SameState(const FpuState &a, const FpuState &b)
{
   return a.fcw == b.fcw && a.fsw == b.fsw && a.ftw == b.ftw &&
          std::memcmp(a.regs, b.regs, sizeof a.regs) == 0;
}

bool
IsUndefinedOrSpecial(uint8_t op, uint8_t modrm)
{
   FpuState s;
   Fpu_Reset(&s);
   FpuTestBus tb;
   FpuInsn in = FpuTestInsn(op, modrm);
   return Fpu_Execute(&s, &in, &tb.bus) == FPU_UNDEFINED;
}

// Runs one case on both sides; on a difference records a failure with the
// whole case and returns false.
bool
CompareOne(const FpuState &start, const uint8_t *bytes, unsigned nbytes, const uint8_t *mem,
           uint32_t eflags, unsigned skip_from, unsigned skip_to)
{
   FpuRefResult ref;
   FpuRef_Run(&start, bytes, nbytes, mem, eflags, &ref);

   FpuState ours = start;
   FpuTestBus tb;
   std::memcpy(tb.mem, mem, sizeof tb.mem);
   FpuInsn in = FpuTestInsn(bytes[0], bytes[1]);
   in.eflags = eflags;
   FpuResult rc = Fpu_Execute(&ours, &in, &tb.bus);

   std::string why;
   if (rc != FPU_OK && rc != FPU_UNMASKED)
      why += " result";
   bool raised = (ref.state.fsw & 0x80) && !(start.fsw & 0x80);
   if ((rc == FPU_UNMASKED) != raised)
      why += " unmasked-result";
   if (!SameState(ours, ref.state))
      why += " state";
   for (unsigned i = 0; i < sizeof tb.mem; i++)
      if ((i < skip_from || i >= skip_to) && tb.mem[i] != ref.mem[i]) {
         why += " memory";
         break;
      }
   uint32_t our_flags = in.eflags_written ? in.eflags_out : eflags;
   if ((our_flags & kArith) != (ref.eflags & kArith) || (our_flags & ~kArith) != (eflags & ~kArith))
      why += " eflags";
   uint16_t our_ax = in.ax_written ? in.ax_out : 0;
   if (our_ax != ref.ax)
      why += " ax";
   if (why.empty())
      return true;
   ADD_FAILURE() << "x87 " << FpuHex(bytes, nbytes) << " differs:" << why << "\n  start "
                 << FpuDescribe(start) << "\n  mem   " << FpuHex(mem, 16) << " eflags " << std::hex
                 << eflags << "\n  ours  " << FpuDescribe(ours) << " rc=" << rc << "\n  host  "
                 << FpuDescribe(ref.state) << "\n  mem ours " << FpuHex(tb.mem, 28)
                 << "\n  mem host " << FpuHex(ref.mem, 28);
   return false;
}

class FpuDiff : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      if (!FpuRef_Available())
         GTEST_SKIP() << "host cannot run generated code";
   }
   unsigned failures = 0;
   bool
   Check(bool ok)
   {
      return ok || ++failures < 5;
   }
};

TEST_F(FpuDiff, RegisterFormsMatchHost)
{
   FpuRng rng(0x1234567);
   unsigned cases = FpuCasesPerForm(1500);
   for (unsigned op = 0xD8; op <= 0xDF; op++)
      for (unsigned modrm = 0xC0; modrm <= 0xFF; modrm++) {
         if (IsUndefinedOrSpecial(uint8_t(op), uint8_t(modrm)))
            continue;
         uint8_t bytes[2] = {uint8_t(op), uint8_t(modrm)};
         bool nowait = Fpu_IsNoWait(uint8_t(op), uint8_t(modrm));
         for (unsigned c = 0; c < cases; c++) {
            FpuState s = FpuRandomState(rng, nowait && rng.Chance(30));
            uint8_t mem[FPUREF_MEM];
            std::memset(mem, 0xA5, sizeof mem);
            uint32_t eflags = 0x202 | (uint32_t(rng.Next()) & kArith);
            if (!Check(CompareOne(s, bytes, 2, mem, eflags, 0, 0)))
               return;
         }
      }
}

TEST_F(FpuDiff, MemoryFormsMatchHost)
{
   FpuRng rng(0xFEEDBEEF);
   unsigned cases = FpuCasesPerForm(5000);
   for (const MemFormCase &f : kMemForms) {
      uint8_t bytes[2] = {f.opcode, uint8_t((f.reg << 3) | 6)};
      for (unsigned c = 0; c < cases; c++) {
         FpuState s = FpuRandomState(rng, f.nowait && rng.Chance(30));
         uint8_t mem[FPUREF_MEM];
         std::memset(mem, 0xA5, sizeof mem);
         if (!f.store)
            FpuRandomOperand(rng, f.fmt, mem);
         if (!Check(CompareOne(s, bytes, 2, mem, 0x202, f.cmp_from, f.cmp_to)))
            return;
      }
   }
}

// Chains of the commonest register forms, each step compared with the host
// from the state the unit itself produced: long runs of pushes, pops and
// arithmetic on mostly valid registers, as compiled code does them, where a
// slip in TOP, tags or the kept status bits would build up.
TEST_F(FpuDiff, RegisterChainsMatchHost)
{
   static const uint8_t kForms[][2] = {
      {0xD9, 0xC0}, {0xD9, 0xC1}, {0xD9, 0xC7}, {0xD9, 0xC9}, {0xD9, 0xCB}, {0xD9, 0xE0},
      {0xD9, 0xE1}, {0xDD, 0xD1}, {0xDD, 0xD8}, {0xDD, 0xD9}, {0xDD, 0xDA}, {0xD8, 0xC1},
      {0xD8, 0xC8}, {0xD8, 0xE2}, {0xD8, 0xEA}, {0xD8, 0xF1}, {0xD8, 0xF9}, {0xDC, 0xC1},
      {0xDC, 0xCA}, {0xDC, 0xE1}, {0xDC, 0xE9}, {0xDC, 0xF2}, {0xDC, 0xFB}, {0xDE, 0xC1},
      {0xDE, 0xC9}, {0xDE, 0xE1}, {0xDE, 0xE9}, {0xDE, 0xF1}, {0xDE, 0xF9}, {0xD8, 0xD1},
      {0xD8, 0xD9}, {0xDD, 0xE2}, {0xDD, 0xEA}, {0xDE, 0xD9}, {0xDA, 0xE9}, {0xD9, 0xE8},
      {0xD9, 0xEE}, {0xD9, 0xE8}, {0xD9, 0xEE}, // FLD1 and FLDZ refill the stack
   };
   FpuRng rng(0xC4A1);
   unsigned chains = FpuCasesPerForm(200);
   for (unsigned n = 0; n < chains; n++) {
      FpuState s = FpuRandomState(rng);
      for (unsigned step = 0; step < 64 && !Fpu_ErrorPending(&s); step++) {
         const uint8_t *bytes = kForms[rng.Below(sizeof kForms / sizeof kForms[0])];
         uint8_t mem[FPUREF_MEM];
         std::memset(mem, 0xA5, sizeof mem);
         if (!Check(CompareOne(s, bytes, 2, mem, 0x202, 0, 0)))
            return;
         FpuTestBus tb;
         FpuInsn in = FpuTestInsn(bytes[0], bytes[1]);
         Fpu_Execute(&s, &in, &tb.bus);
      }
   }
}

// FLDENV and FRSTOR from protected 32-bit images with random words,
// including inconsistent tags and unmasked pending flags.
TEST_F(FpuDiff, EnvironmentLoadsMatchHost)
{
   FpuRng rng(0xABCDEF);
   unsigned cases = FpuCasesPerForm(1500);
   for (uint8_t op : {uint8_t(0xD9), uint8_t(0xDD)}) {
      uint8_t bytes[2] = {op, 0x26};
      for (unsigned c = 0; c < cases; c++) {
         FpuState s = FpuRandomState(rng);
         FpuState img = FpuRandomState(rng, true);
         uint8_t mem[FPUREF_MEM];
         std::memset(mem, 0xA5, sizeof mem);
         uint32_t words[7] = {img.fcw,
                              uint32_t(rng.Chance(20) ? uint16_t(rng.Next()) : img.fsw),
                              uint32_t(rng.Chance(30) ? uint16_t(rng.Next()) : img.ftw),
                              img.fip,
                              uint32_t(img.fcs) | (uint32_t(img.fop) << 16),
                              img.fdp,
                              img.fds};
         for (unsigned i = 0; i < 7; i++)
            std::memcpy(mem + 4 * i, &words[i], 4);
         for (unsigned i = 0; i < 8; i++)
            std::memcpy(mem + 28 + 10 * i, img.regs[i], 10);
         if (!Check(CompareOne(s, bytes, 2, mem, 0x202, 0, 0)))
            return;
      }
   }
}

// The FXSAVE image against the host's own for the same state (FNOP changes
// nothing but the pointers, which differ by nature).
TEST_F(FpuDiff, FxSaveImageMatchesHost)
{
   FpuRng rng(0x5EED);
   unsigned cases = FpuCasesPerForm(2000);
   const uint8_t fnop[2] = {0xD9, 0xD0};
   for (unsigned c = 0; c < cases; c++) {
      FpuState s = FpuRandomState(rng);
      uint8_t mem[FPUREF_MEM] = {};
      FpuRefResult ref;
      FpuRef_Run(&s, fnop, 2, mem, 0x202, &ref);
      uint8_t ours[512];
      Fpu_FxSave(&s, ours);
      bool same =
         std::memcmp(ours, ref.fxsave, 5) == 0 && std::memcmp(ours + 24, ref.fxsave + 24, 4) == 0;
      for (unsigned i = 0; i < 8; i++)
         same = same && std::memcmp(ours + 32 + 16 * i, ref.fxsave + 32 + 16 * i, 10) == 0;
      if (!same)
         ADD_FAILURE() << FpuDescribe(s) << "\n  ours " << FpuHex(ours, 160) << "\n  host "
                       << FpuHex(ref.fxsave, 160);
      if (!Check(same))
         return;
   }
}

} // namespace
