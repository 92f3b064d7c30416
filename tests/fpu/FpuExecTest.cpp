// Execution behaviour with known results: rounding and precision control,
// masked and unmasked responses, stack faults, EFLAGS and AX outputs, bus
// faults, undefined encodings and pending errors.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "monitor/cpu/Fpu.h"
#include "tests/fpu/FpuTestOps.h"

namespace {

constexpr FpuExt kOne = {0x3FFF, 0x8000000000000000ull};
constexpr FpuExt kTwo = {0x4000, 0x8000000000000000ull};
constexpr FpuExt kThree = {0x4000, 0xC000000000000000ull};
constexpr FpuExt kZero = {0x0000, 0};
constexpr FpuExt kMinusOne = {0xBFFF, 0x8000000000000000ull};
constexpr FpuExt kQNaN = {0x7FFF, 0xC000000000000000ull};
constexpr FpuExt kIndefinite = {0xFFFF, 0xC000000000000000ull};
constexpr uint16_t kIE = 0x01, kZE = 0x04, kPE = 0x20, kSF = 0x40, kES = 0x80, kC1 = 0x200,
                   kB = 0x8000;

bool
SameExt(FpuExt a, FpuExt b)
{
   return a.se == b.se && a.mant == b.mant;
}

// 1/3 under every precision and rounding control (FDIVR ST(0), ST(1) after
// pushing 3 and 1: ST(0) = ST(1) / ST(0) = 1/3).
struct ThirdCase {
   uint16_t fcw;
   FpuExt want;
   bool rounded_up;
};
const ThirdCase kThirds[] = {
   {0x037F, {0x3FFD, 0xAAAAAAAAAAAAAAABull}, true},  // 64-bit, nearest
   {0x0B7F, {0x3FFD, 0xAAAAAAAAAAAAAAABull}, true},  // 64-bit, up
   {0x077F, {0x3FFD, 0xAAAAAAAAAAAAAAAAull}, false}, // 64-bit, down
   {0x0F7F, {0x3FFD, 0xAAAAAAAAAAAAAAAAull}, false}, // 64-bit, toward zero
   {0x027F, {0x3FFD, 0xAAAAAAAAAAAAA800ull}, false}, // 53-bit, nearest
   {0x0A7F, {0x3FFD, 0xAAAAAAAAAAAAB000ull}, true},  // 53-bit, up
   {0x0E7F, {0x3FFD, 0xAAAAAAAAAAAAA800ull}, false}, // 53-bit, toward zero
   {0x007F, {0x3FFD, 0xAAAAAB0000000000ull}, true},  // 24-bit, nearest
   {0x0C7F, {0x3FFD, 0xAAAAAA0000000000ull}, false}, // 24-bit, toward zero
};

TEST(FpuExec, DivisionFollowsPrecisionAndRoundingControl)
{
   for (const ThirdCase &c : kThirds) {
      SCOPED_TRACE(c.fcw);
      FpuState s;
      Fpu_Reset(&s);
      s.fcw = c.fcw;
      FpuPush(&s, kOne);
      FpuPush(&s, kThree);
      ASSERT_EQ(FpuRunReg(&s, 0xD8, 0xF9), FPU_OK); // FDIVR ST(0), ST(1)
      EXPECT_TRUE(SameExt(FpuSt(s, 0), c.want)) << std::hex << FpuSt(s, 0).mant;
      EXPECT_EQ(s.fsw & (kPE | kC1), kPE | (c.rounded_up ? kC1 : 0));
      EXPECT_EQ(FpuTop(s), 6u);
   }
}

TEST(FpuExec, MaskedResponses)
{
   struct Case {
      const char *what;
      FpuExt st0, st1;
      uint8_t op, modrm;
      FpuExt want;
      uint16_t flags;
   };
   const Case cases[] = {
      {"1/0 gives infinity", kZero, kOne, 0xD8, 0xF9, {0x7FFF, 0x8000000000000000ull}, kZE},
      {"sqrt(-1) gives the indefinite", kMinusOne, kOne, 0xD9, 0xFA, kIndefinite, kIE},
      {"0/0 gives the indefinite", kZero, kZero, 0xD8, 0xF1, kIndefinite, kIE},
      {"a quiet NaN passes through", kQNaN, kOne, 0xD8, 0xC1, kQNaN, 0},
      {"a signalling NaN is quieted",
       {0x7FFF, 0x8000000000000001ull},
       kOne,
       0xD8,
       0xC1,
       {0x7FFF, 0xC000000000000001ull},
       kIE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      FpuState s;
      Fpu_Reset(&s);
      FpuPush(&s, c.st1);
      FpuPush(&s, c.st0);
      ASSERT_EQ(FpuRunReg(&s, c.op, c.modrm), FPU_OK);
      EXPECT_TRUE(SameExt(FpuSt(s, 0), c.want))
         << std::hex << FpuSt(s, 0).se << " " << FpuSt(s, 0).mant;
      EXPECT_EQ(s.fsw & 0x3F, c.flags);
      EXPECT_FALSE(Fpu_ErrorPending(&s));
   }
}

TEST(FpuExec, UnmaskedExceptionLeavesDestinationAndSetsErrorSummary)
{
   FpuState s;
   Fpu_Reset(&s);
   s.fcw = 0x037B; // zero divide unmasked
   FpuPush(&s, kZero);
   FpuPush(&s, kOne);
   ASSERT_EQ(FpuRunReg(&s, 0xD8, 0xF1), FPU_UNMASKED); // FDIV ST(0), ST(1)
   EXPECT_TRUE(SameExt(FpuSt(s, 0), kOne));
   EXPECT_EQ(s.fsw & (kZE | kES | kB), kZE | kES | kB);
   EXPECT_TRUE(Fpu_ErrorPending(&s));
}

TEST(FpuExec, UnmaskedStoreLeavesMemory)
{
   struct Case {
      uint16_t fcw;
      bool written;
   };
   // FST m32 of the largest finite value: overflow (and precision).
   for (Case c : {Case{0x037F, true}, Case{0x0377, false}, Case{0x035F, true}}) {
      SCOPED_TRACE(c.fcw);
      FpuState s;
      Fpu_Reset(&s);
      s.fcw = c.fcw;
      FpuPush(&s, {0x7FFE, 0xFFFFFFFFFFFFFFFFull});
      FpuTestBus tb(0x11);
      FpuResult rc = FpuRunMem(&s, 0xD9, 2, &tb);
      EXPECT_EQ(rc, c.fcw == 0x037F ? FPU_OK : FPU_UNMASKED);
      EXPECT_EQ(tb.writes, c.written ? 1u : 0u);
      uint32_t v;
      std::memcpy(&v, tb.mem, 4);
      EXPECT_EQ(v, c.written ? 0x7F800000u : 0x11111111u);
   }
}

TEST(FpuExec, StackFaultsSetInvalidWithSignOfDirection)
{
   FpuState s;
   Fpu_Reset(&s);
   FpuPush(&s, kOne);
   ASSERT_EQ(FpuRunReg(&s, 0xD8, 0xC1), FPU_OK); // FADD ST(0), ST(1): ST(1) empty
   EXPECT_EQ(s.fsw & (kIE | kSF | kC1), kIE | kSF);
   EXPECT_TRUE(SameExt(FpuSt(s, 0), kIndefinite));

   Fpu_Reset(&s);
   for (int i = 0; i < 8; i++)
      FpuPush(&s, kTwo);
   FpuPush(&s, kOne); // ninth push: overflow
   EXPECT_EQ(s.fsw & (kIE | kSF | kC1), kIE | kSF | kC1);
}

TEST(FpuExec, ComparesIntoEflags)
{
   struct Case {
      FpuExt st0, st1;
      uint32_t zpc; // expected ZF, PF, CF
   };
   const Case cases[] = {
      {kTwo, kOne, 0x000},
      {kOne, kTwo, 0x001},
      {kOne, kOne, 0x040},
      {kQNaN, kOne, 0x045},
   };
   for (const Case &c : cases) {
      for (uint8_t op : {uint8_t(0xDB), uint8_t(0xDF)}) {
         for (uint8_t base : {uint8_t(0xE8), uint8_t(0xF0)}) { // FUCOMI(P), FCOMI(P)
            FpuState s;
            Fpu_Reset(&s);
            FpuPush(&s, c.st1);
            FpuPush(&s, c.st0);
            FpuInsn in;
            FpuRunReg(&s, op, uint8_t(base + 1), 0x00000ED7 | 0x400,
                      &in); // all arithmetic flags and DF set
            ASSERT_TRUE(in.eflags_written);
            EXPECT_EQ(in.eflags_out, (0x00000ED7u & ~0x8D5u) | 0x400 | c.zpc)
               << std::hex << int(op) << " " << int(base);
            EXPECT_EQ(FpuTop(s), op == 0xDF ? 7u : 6u);
         }
      }
   }
}

TEST(FpuExec, ConditionalMovesFollowEflags)
{
   // FCMOVcc ST(0), ST(1) for each condition and each CF/ZF/PF combination.
   struct Cond {
      uint8_t op, modrm;
      bool (*taken)(bool cf, bool zf, bool pf);
   };
   const Cond conds[] = {
      {0xDA, 0xC1, [](bool cf, bool, bool) { return cf; }},
      {0xDA, 0xC9, [](bool, bool zf, bool) { return zf; }},
      {0xDA, 0xD1, [](bool cf, bool zf, bool) { return cf || zf; }},
      {0xDA, 0xD9, [](bool, bool, bool pf) { return pf; }},
      {0xDB, 0xC1, [](bool cf, bool, bool) { return !cf; }},
      {0xDB, 0xC9, [](bool, bool zf, bool) { return !zf; }},
      {0xDB, 0xD1, [](bool cf, bool zf, bool) { return !cf && !zf; }},
      {0xDB, 0xD9, [](bool, bool, bool pf) { return !pf; }},
   };
   for (const Cond &c : conds)
      for (unsigned f = 0; f < 8; f++) {
         bool cf = f & 1, zf = f & 2, pf = f & 4;
         uint32_t eflags = 0x202 | (cf ? 0x1 : 0) | (zf ? 0x40 : 0) | (pf ? 0x4 : 0);
         FpuState s;
         Fpu_Reset(&s);
         FpuPush(&s, kTwo);
         FpuPush(&s, kOne);
         FpuInsn in;
         ASSERT_EQ(FpuRunReg(&s, c.op, c.modrm, eflags, &in), FPU_OK);
         EXPECT_FALSE(in.eflags_written);
         EXPECT_TRUE(SameExt(FpuSt(s, 0), c.taken(cf, zf, pf) ? kTwo : kOne))
            << std::hex << int(c.op) << " " << int(c.modrm) << " flags " << eflags;
      }
}

TEST(FpuExec, StoreStatusToAx)
{
   FpuState s;
   Fpu_Reset(&s);
   FpuPush(&s, kOne);
   FpuInsn in;
   ASSERT_EQ(FpuRunReg(&s, 0xD9, 0xE4, 0x202, &in), FPU_OK); // FTST: 1 > 0
   EXPECT_FALSE(in.ax_written);
   FpuState before = s;
   ASSERT_EQ(FpuRunReg(&s, 0xDF, 0xE0, 0x202, &in), FPU_OK);
   ASSERT_TRUE(in.ax_written);
   EXPECT_EQ(in.ax_out, s.fsw);
   EXPECT_EQ(in.ax_out & 0x7F00, 0x3800); // TOP 7, condition codes clear
   EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
}

struct FaultCase {
   const char *what;
   uint8_t op, reg;
   bool fail_read, fail_probe, fail_write;
};
const FaultCase kFaults[] = {
   {"FLD m32 read", 0xD9, 0, true, false, false},
   {"FADD m64 read", 0xDC, 0, true, false, false},
   {"FBLD read", 0xDF, 4, true, false, false},
   {"FLDCW read", 0xD9, 5, true, false, false},
   {"FLDENV read", 0xD9, 4, true, false, false},
   {"FRSTOR read", 0xDD, 4, true, false, false},
   {"FSTP m32 probe", 0xD9, 3, false, true, false},
   {"FSTP m80 write", 0xDB, 7, false, false, true},
   {"FISTP m64 probe", 0xDF, 7, false, true, false},
   {"FBSTP write", 0xDF, 6, false, false, true},
   {"FNSTCW probe", 0xD9, 7, false, true, false},
   {"FNSTSW write", 0xDD, 7, false, false, true},
   {"FNSTENV probe", 0xD9, 6, false, true, false},
   {"FNSAVE probe", 0xDD, 6, false, true, false},
   {"FNSAVE write", 0xDD, 6, false, false, true},
};

TEST(FpuExec, BusFaultLeavesStateUnchanged)
{
   for (const FaultCase &c : kFaults) {
      SCOPED_TRACE(c.what);
      FpuState s;
      Fpu_Reset(&s);
      FpuPush(&s, kThree);
      FpuPush(&s, kOne);
      s.fcw = 0x0372; // a few exceptions unmasked, none pending
      FpuState before = s;
      FpuTestBus tb(0x22);
      tb.fail_read = c.fail_read;
      tb.fail_probe = c.fail_probe;
      tb.fail_write = c.fail_write;
      EXPECT_EQ(FpuRunMem(&s, c.op, c.reg, &tb), FPU_FAULT);
      EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
      if (c.fail_probe) {
         EXPECT_EQ(tb.writes, 0u);
      }
   }
}

TEST(FpuExec, StoresProbeTheWholeOperandFirst)
{
   struct Case {
      uint8_t op, reg;
      uint32_t len;
      bool op32;
   };
   const Case cases[] = {{0xD9, 2, 4, true},   {0xDD, 3, 8, true},  {0xDB, 7, 10, true},
                         {0xDF, 2, 2, true},   {0xDB, 3, 4, true},  {0xDF, 7, 8, true},
                         {0xDF, 6, 10, true},  {0xD9, 6, 28, true}, {0xD9, 6, 14, false},
                         {0xDD, 6, 108, true}, {0xDD, 6, 94, false}};
   for (const Case &c : cases) {
      FpuState s;
      Fpu_Reset(&s);
      FpuPush(&s, kTwo);
      FpuTestBus tb;
      ASSERT_EQ(FpuRunMem(&s, c.op, c.reg, &tb, c.op32), FPU_OK);
      EXPECT_EQ(tb.probe_len, c.len) << std::hex << int(c.op) << "/" << int(c.reg);
      EXPECT_EQ(tb.write_len, c.len) << std::hex << int(c.op) << "/" << int(c.reg);
   }
}

// The encodings this processor does not have.
std::set<unsigned>
UndefinedRegisterForms()
{
   std::set<unsigned> u;
   auto range = [&u](unsigned op, unsigned lo, unsigned hi) {
      for (unsigned m = lo; m <= hi; m++)
         u.insert(op << 8 | m);
   };
   range(0xD9, 0xD1, 0xD7), range(0xD9, 0xE2, 0xE3), range(0xD9, 0xE6, 0xE7),
      range(0xD9, 0xEF, 0xEF);
   range(0xDA, 0xE0, 0xE8), range(0xDA, 0xEA, 0xFF);
   range(0xDB, 0xE5, 0xE7), range(0xDB, 0xF8, 0xFF);
   range(0xDD, 0xF0, 0xFF);
   range(0xDE, 0xD8, 0xD8), range(0xDE, 0xDA, 0xDF);
   range(0xDF, 0xE1, 0xE7), range(0xDF, 0xF8, 0xFF);
   return u;
}

TEST(FpuExec, UndefinedEncodingsAreReported)
{
   std::set<unsigned> undefined = UndefinedRegisterForms();
   for (unsigned op = 0xD8; op <= 0xDF; op++)
      for (unsigned modrm = 0xC0; modrm <= 0xFF; modrm++) {
         FpuState s;
         Fpu_Reset(&s);
         FpuPush(&s, kOne);
         FpuState before = s;
         FpuResult rc = FpuRunReg(&s, uint8_t(op), uint8_t(modrm));
         bool want = undefined.count(op << 8 | modrm) != 0;
         EXPECT_EQ(rc == FPU_UNDEFINED, want) << std::hex << op << " " << modrm;
         if (want) {
            EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
         }
      }
   // Memory forms: the reserved reg fields and the later integer stores with truncation.
   const unsigned mem[][2] = {{0xD9, 1}, {0xDB, 1}, {0xDB, 4}, {0xDB, 6},
                              {0xDD, 1}, {0xDD, 5}, {0xDF, 1}};
   for (const auto &m : mem) {
      FpuState s;
      Fpu_Reset(&s);
      FpuTestBus tb;
      EXPECT_EQ(FpuRunMem(&s, uint8_t(m[0]), m[1], &tb), FPU_UNDEFINED)
         << std::hex << m[0] << "/" << m[1];
      EXPECT_EQ(tb.reads + tb.writes + tb.probes, 0u);
   }
}

TEST(FpuExec, PendingErrorBlocksWaitingFormsOnly)
{
   FpuState s;
   Fpu_Reset(&s);
   FpuPush(&s, kOne);
   s.fcw = 0x037B;
   s.fsw |= kZE | kES | kB;
   ASSERT_TRUE(Fpu_ErrorPending(&s));
   FpuState before = s;

   // Waiting forms do nothing and report the pending error.
   EXPECT_EQ(FpuRunReg(&s, 0xD9, 0xE8), FPU_PENDING_ERROR); // FLD1
   FpuTestBus tb;
   EXPECT_EQ(FpuRunMem(&s, 0xD9, 0, &tb), FPU_PENDING_ERROR); // FLD m32
   EXPECT_EQ(FpuRunMem(&s, 0xD9, 5, &tb), FPU_PENDING_ERROR); // FLDCW
   EXPECT_EQ(FpuRunMem(&s, 0xDD, 4, &tb), FPU_PENDING_ERROR); // FRSTOR
   EXPECT_EQ(tb.reads, 0u);
   EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
   // An undefined encoding is reported as such first.
   EXPECT_EQ(FpuRunReg(&s, 0xD9, 0xD1), FPU_UNDEFINED);

   // The no-wait forms run, and report no new exception.
   FpuTestBus sw(0);
   EXPECT_EQ(FpuRunMem(&s, 0xDD, 7, &sw), FPU_OK); // FNSTSW m16
   uint16_t stored;
   std::memcpy(&stored, sw.mem, 2);
   EXPECT_EQ(stored, s.fsw);
   EXPECT_EQ(FpuRunReg(&s, 0xDB, 0xE2), FPU_OK); // FNCLEX
   EXPECT_FALSE(Fpu_ErrorPending(&s));
   EXPECT_EQ(s.fsw & 0x80FF, 0);
   EXPECT_EQ(FpuRunReg(&s, 0xD9, 0xE8), FPU_OK);

   // Flags that an earlier control word left unmasked without the summary bit
   // still block a waiting form, which then shows the summary.
   Fpu_Reset(&s);
   s.fcw = 0x037E;
   s.fsw = 0x0001;
   EXPECT_EQ(FpuRunReg(&s, 0xD9, 0xE8), FPU_PENDING_ERROR);
   EXPECT_TRUE(Fpu_ErrorPending(&s));
}

TEST(FpuExec, NoWaitForms)
{
   struct Case {
      uint8_t op, modrm;
      bool nowait;
   };
   const Case cases[] = {
      {0xDB, 0xE3, true},  {0xDB, 0xE2, true},  {0xDF, 0xE0, true},  {0xD9, 0x3E, true},
      {0xD9, 0x36, true},  {0xDD, 0x3E, true},  {0xDD, 0x36, true},  {0xDB, 0xE0, true},
      {0xDB, 0xE1, true},  {0xDB, 0xE4, true},  {0xD9, 0x2E, false}, {0xD9, 0x26, false},
      {0xDD, 0x26, false}, {0xD9, 0xE8, false}, {0xD8, 0xC1, false}, {0xDF, 0x3E, false},
      {0xD9, 0xD0, false},
   };
   for (const Case &c : cases)
      EXPECT_EQ(Fpu_IsNoWait(c.op, c.modrm), c.nowait) << std::hex << int(c.op) << int(c.modrm);
}

// Under a control word of the host's own, both ways of running an operation (the whole
// state, and the short path, which loads the guest's control word only when it differs
// from the host's) give the guest's result and leave the host's control word.
TEST(FpuExec, HostControlWordIsKept)
{
   uint16_t mine = 0x0E7F, seen = 0; // toward zero, 53 bits
   uint16_t saved;
   asm volatile("fnstcw %0" : "=m"(saved));
   asm volatile("fldcw %0" : : "m"(mine));
   FpuState s;
   Fpu_Reset(&s);
   FpuPush(&s, kOne);
   FpuRunReg(&s, 0xD9, 0xFA);
   asm volatile("fnstcw %0" : "=m"(seen));
   EXPECT_EQ(seen, mine);
   for (const ThirdCase &c : kThirds) {
      SCOPED_TRACE(c.fcw);
      Fpu_Reset(&s);
      s.fcw = c.fcw;
      FpuPush(&s, kOne);
      FpuPush(&s, kThree);
      FpuResult r = FpuRunReg(&s, 0xD8, 0xF9); // FDIVR ST(0), ST(1)
      asm volatile("fnstcw %0" : "=m"(seen));
      EXPECT_EQ(r, FPU_OK);
      EXPECT_TRUE(SameExt(FpuSt(s, 0), c.want)) << std::hex << FpuSt(s, 0).mant;
      EXPECT_EQ(seen, mine);
   }
   asm volatile("fldcw %0" : : "m"(saved));
}

} // namespace
