// Control state: instruction and data pointers, the environment and save
// layouts in all four forms, FXSAVE images and the reset state.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor/cpu/Fpu.h"
#include "tests/fpu/FpuTestOps.h"

namespace {

// Runs x87 control instructions on an FpuState, with a test bus as their memory operand, and
// compares the resulting fields and stored bytes with expected ones. The environment tests share
// one state from EnvState and the table kEnvCases, which holds that state's bytes in each layout,
// so a change to one needs the same change in the other. The save and FXSAVE tests use seeded
// random states instead: they first bring a state into a form the image can carry, then store,
// restore and compare.
constexpr FpuExt kOne = {0x3FFF, 0x8000000000000000ull};
constexpr FpuExt kZero = {0x0000, 0};
constexpr FpuExt kDenormal = {0x0000, 0x0000000000000001ull};

uint32_t
Get32(const uint8_t *p)
{
   // The copy works at any alignment; the value is read in host byte order, which matches the
   // little-endian image on an x86 host.
   uint32_t v;
   std::memcpy(&v, p, 4);
   return v;
}
uint16_t
Get16(const uint8_t *p)
{
   uint16_t v;
   std::memcpy(&v, p, 2);
   return v;
}

TEST(FpuControl, ResetState)
{
   FpuState s;
   // Fills every field with a nonzero pattern, so that one the reset leaves untouched fails the
   // checks below.
   std::memset(&s, 0x5A, sizeof s);
   Fpu_Reset(&s);
   EXPECT_EQ(s.fcw, 0x037F);
   EXPECT_EQ(s.fsw, 0);
   EXPECT_EQ(s.ftw, 0xFFFF);
   EXPECT_EQ(s.fop | s.fip | s.fdp | s.fcs | s.fds, 0u);
   EXPECT_FALSE(Fpu_ErrorPending(&s));
}

TEST(FpuControl, PointersFollowTheLastNonControlInstruction)
{
   FpuState s;
   Fpu_Reset(&s);
   FpuTestBus tb;
   FpuPutExt(tb.mem, kOne);
   FpuInsn in = FpuTestInsn(0xDB, 0x2E); // FLD m80
   in.cs = 0x1B, in.eip = 0x1000, in.ds = 0x23, in.ea = 0x2000;
   ASSERT_EQ(Fpu_Execute(&s, &in, &tb.bus), FPU_OK);
   // The opcode field joins the low three bits of the first byte to the whole second byte: 0xDB
   // gives 3, and with 0x2E that makes 0x32E. For 0xD8 0xC0 further down it is 0x0C0.
   EXPECT_EQ(s.fop, 0x32E);
   EXPECT_EQ(s.fip, 0x1000u);
   EXPECT_EQ(s.fcs, 0x1B);
   EXPECT_EQ(s.fdp, 0x2000u);
   EXPECT_EQ(s.fds, 0x23);

   // A register form moves the instruction pointer, not the data pointer.
   in = FpuTestInsn(0xD8, 0xC0);
   // ds and ea differ from the first instruction's values, so a data pointer wrongly updated by a
   // register form would show.
   in.cs = 0x2B, in.eip = 0x1004, in.ds = 0x33, in.ea = 0x9999;
   ASSERT_EQ(Fpu_Execute(&s, &in, &tb.bus), FPU_OK);
   EXPECT_EQ(s.fop, 0x0C0);
   EXPECT_EQ(s.fip, 0x1004u);
   EXPECT_EQ(s.fcs, 0x2B);
   EXPECT_EQ(s.fdp, 0x2000u);
   EXPECT_EQ(s.fds, 0x23);

   // Control forms leave all pointers alone.
   const uint8_t control[][2] = {{0xD9, 0x3E}, {0xDD, 0x3E}, {0xD9, 0x2E},
                                 {0xDF, 0xE0}, {0xDB, 0xE2}, {0xD9, 0x36}};
   for (const auto &c : control) {
      FpuState before = s;
      FpuTestBus cb;
      // The memory forms share this operand; the one that loads a control word (0xD9 0x2E) must
      // find one with all exceptions masked, or later passes would run with other masks.
      uint16_t cw = 0x037F;
      std::memcpy(cb.mem, &cw, 2);
      in = FpuTestInsn(c[0], c[1]);
      in.cs = 0x77, in.eip = 0x7777, in.ds = 0x88, in.ea = 0x8888;
      ASSERT_NE(Fpu_Execute(&s, &in, &cb.bus), FPU_FAULT);
      EXPECT_EQ(s.fop, before.fop) << std::hex << int(c[0]) << int(c[1]);
      EXPECT_EQ(s.fip, before.fip);
      EXPECT_EQ(s.fdp, before.fdp);
      EXPECT_EQ(s.fcs, before.fcs);
      EXPECT_EQ(s.fds, before.fds);
   }
}

// One state, its environment image in each layout.
struct EnvCase {
   const char *what;
   bool op32, pm;
   uint8_t image[28];
   // Bytes of image in use: 28 for the 32-bit layouts, 14 for the 16-bit ones, whose remaining
   // bytes are zero and not compared.
   unsigned len;
};

FpuState
EnvState()
{
   FpuState s;
   Fpu_Reset(&s);
   FpuPush(&s, kOne); // TOP 7, ST(0) valid
   // With TOP 7 (0x3800) the status word becomes 0x7920, seen in the images as 20 79. PE stays
   // masked by the reset control word, so no error is pending.
   s.fsw |= 0x4120;   // C3, C0, PE
   s.fop = 0x1E8;
   s.fip = 0x0010, s.fcs = 0x1234; // real-mode linear 0x12350
   s.fdp = 0x0004, s.fds = 0x2000; // real-mode linear 0x20004
   return s;
}

// The real-mode forms hold linear pointers instead of selector and offset. For 0x1234:0x0010 that
// is 0x12350: the low word is 0x2350, and the remaining 1 goes above the opcode from bit 12, so
// 0x1E8 becomes 0x11E8. The data pointer 0x20004 splits into 0x0004 and 0x2000 likewise. R7 alone
// is in use, so the tag word is 0x3FFF.
const EnvCase kEnvCases[] = {
   {"protected 32",
    true,
    true,
    {0x7F, 0x03, 0xFF, 0xFF, 0x20, 0x79, 0xFF, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0x10, 0x00,
     0x00, 0x00, 0x34, 0x12, 0xE8, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x20, 0xFF, 0xFF},
    28},
   {"protected 16",
    false,
    true,
    {0x7F, 0x03, 0x20, 0x79, 0xFF, 0x3F, 0x10, 0x00, 0x34, 0x12, 0x04, 0x00, 0x00, 0x20},
    14},
   {"real 32",
    true,
    false,
    {0x7F, 0x03, 0xFF, 0xFF, 0x20, 0x79, 0xFF, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0x50, 0x23,
     0xFF, 0xFF, 0xE8, 0x11, 0x00, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0x00, 0x20, 0x00, 0x00},
    28},
   {"real 16",
    false,
    false,
    {0x7F, 0x03, 0x20, 0x79, 0xFF, 0x3F, 0x50, 0x23, 0xE8, 0x11, 0x04, 0x00, 0x00, 0x20},
    14},
};

TEST(FpuControl, StoreEnvironmentLayouts)
{
   for (const EnvCase &c : kEnvCases) {
      SCOPED_TRACE(c.what);
      FpuState s = EnvState();
      FpuTestBus tb(0xEE);
      ASSERT_EQ(FpuRunMem(&s, 0xD9, 6, &tb, c.op32, c.pm), FPU_OK);
      EXPECT_EQ(FpuHex(tb.mem, c.len), FpuHex(c.image, c.len));
      // The byte just past the layout must keep the bus's fill value, which shows that the store
      // does not run over its length.
      EXPECT_EQ(tb.mem[c.len], 0xEE);
      EXPECT_EQ(s.fcw, 0x037F | 0x3F); // all exceptions masked afterwards
   }
}

TEST(FpuControl, LoadEnvironmentLayouts)
{
   for (const EnvCase &c : kEnvCases) {
      SCOPED_TRACE(c.what);
      FpuState s = EnvState();
      FpuState fresh = s;
      // Clears what the load has to bring back, but keeps the register contents: R7 must still
      // hold 1 for its tag to come out as valid.
      fresh.fcw = 0x0040, fresh.fsw = 0x3800, fresh.fop = 0, fresh.fip = fresh.fdp = 0,
      fresh.fcs = fresh.fds = 0;
      FpuTestBus tb;
      std::memcpy(tb.mem, c.image, c.len);
      ASSERT_EQ(FpuRunMem(&fresh, 0xD9, 4, &tb, c.op32, c.pm), FPU_OK);
      EXPECT_EQ(fresh.fcw, s.fcw);
      EXPECT_EQ(fresh.fsw, s.fsw);
      EXPECT_EQ(fresh.ftw, s.ftw);
      if (c.pm) {
         EXPECT_EQ(fresh.fip, s.fip);
         EXPECT_EQ(fresh.fcs, s.fcs);
         EXPECT_EQ(fresh.fdp, s.fdp);
         EXPECT_EQ(fresh.fds, s.fds);
      } else {
         // The segments cannot be recovered from a linear address, so only the offsets are
         // checked, and they now hold the whole address.
         EXPECT_EQ(fresh.fip, 0x12350u); // linear pointers
         EXPECT_EQ(fresh.fdp, 0x20004u);
      }
      // The 16-bit protected layout has no room for the opcode.
      if (c.op32 || !c.pm) {
         EXPECT_EQ(fresh.fop, s.fop);
      }
      // And it stores back to the same bytes.
      FpuTestBus again(0xEE);
      // In real mode this also needs the code segment to be zero after the load: a leftover 0x1234
      // would be added again and give 0x24690 instead of 0x12350.
      ASSERT_EQ(FpuRunMem(&fresh, 0xD9, 6, &again, c.op32, c.pm), FPU_OK);
      EXPECT_EQ(FpuHex(again.mem, c.len), FpuHex(c.image, c.len));
   }
}

TEST(FpuControl, LoadedTagsFollowRegisterContents)
{
   // Only "empty" is taken from the image; the other tags come from the registers.
   FpuState s;
   Fpu_Reset(&s);
   FpuPutExt(s.regs[0], kOne);
   FpuPutExt(s.regs[1], kZero);
   FpuPutExt(s.regs[2], kDenormal);
   FpuTestBus tb;
   uint8_t env[14] = {0x7F, 0x03, 0x00, 0x00, 0xC0, 0xFF}; // tags 00 for R0-R2, wrong for R1 and R2
   std::memcpy(tb.mem, env, sizeof env);
   ASSERT_EQ(FpuRunMem(&s, 0xD9, 4, &tb, false, true), FPU_OK);
   // From R0 upwards the two-bit tags are 0, 1 and 2, which makes 0x24; the five empty registers
   // add 0xFFC0.
   EXPECT_EQ(s.ftw, 0xFFE4); // R0 valid, R1 zero, R2 special, R3-R7 empty
}

TEST(FpuControl, LoadEnvironmentWithUnmaskedFlagMakesErrorPending)
{
   FpuState s;
   Fpu_Reset(&s);
   FpuTestBus tb;
   // The status word is 0x0004, with its error summary bit clear, so the pending error has to be
   // worked out from flag and mask. The load reports FPU_UNMASKED, yet its state is in place.
   uint8_t env[28] = {0x7B, 0x03, 0xFF, 0xFF, 0x04,
                      0x00, 0xFF, 0xFF, 0xFF, 0xFF}; // ZM clear, ZE set
   std::memcpy(tb.mem, env, sizeof env);
   EXPECT_EQ(FpuRunMem(&s, 0xD9, 4, &tb), FPU_UNMASKED);
   EXPECT_TRUE(Fpu_ErrorPending(&s));
}

TEST(FpuControl, SaveAndRestoreRoundTrip)
{
   struct Layout {
      bool op32, pm;
      // Environment plus eight registers of 10 bytes: 28 + 80 or 14 + 80.
      uint32_t len;
   };
   FpuRng rng(77);
   for (Layout l : {Layout{true, true, 108}, Layout{false, true, 94}, Layout{true, false, 108},
                    Layout{false, false, 94}}) {
      for (int round = 0; round < 20; round++) {
         SCOPED_TRACE(round);
         FpuState s = FpuRandomState(rng);
         // Bring it into the form the unit keeps (tags from contents).
         FpuTestBus nb;
         FpuRunMem(&s, 0xD9, 7, &nb);
         // Real-mode images keep only the linear address; with zero segments it equals the offset,
         // so the offset survives the round trip.
         if (!l.pm)
            s.fcs = s.fds = 0;
         // This layout has 16 + 4 bits for each pointer, while the 32-bit real-mode one holds all
         // 32.
         if (!l.op32 && !l.pm)
            s.fip &= 0xFFFFF, s.fdp &= 0xFFFFF;
         if (!l.op32 && l.pm)
            s.fip &= 0xFFFF, s.fdp &= 0xFFFF;
         // Taken after the trimming above, so it holds only what the layout can give back, apart
         // from the opcode handled below.
         FpuState original = s;

         FpuTestBus tb;
         ASSERT_EQ(FpuRunMem(&s, 0xDD, 6, &tb, l.op32, l.pm), FPU_OK);
         EXPECT_EQ(tb.write_len, l.len);
         // FNSAVE reinitialises.
         FpuState init;
         Fpu_Reset(&init);
         EXPECT_EQ(s.fcw, init.fcw);
         EXPECT_EQ(s.fsw, init.fsw);
         EXPECT_EQ(s.ftw, init.ftw);
         EXPECT_EQ(s.fip | s.fdp | s.fop, 0u);
         EXPECT_EQ(std::memcmp(s.regs, original.regs, sizeof s.regs), 0);
         // Registers are stored in stack order.
         unsigned envlen = l.op32 ? 28 : 14;
         // The first register slot after the environment is ST(0), which is the physical register
         // numbered TOP, not R0.
         EXPECT_EQ(FpuHex(tb.mem + envlen, 10), FpuHex(original.regs[FpuTop(original)], 10));

         // Wiped so that the contents compared below can only come from the image.
         std::memset(s.regs, 0, sizeof s.regs);
         FpuResult rc = FpuRunMem(&s, 0xDD, 4, &tb, l.op32, l.pm);
         EXPECT_NE(rc, FPU_FAULT);
         if (!l.op32 && l.pm)
            s.fop = original.fop; // not in this layout
         EXPECT_EQ(FpuDescribe(s), FpuDescribe(original));
         EXPECT_EQ(s.fop, original.fop);
         EXPECT_EQ(s.fip, original.fip);
         EXPECT_EQ(s.fdp, original.fdp);
         EXPECT_EQ(s.fcs, original.fcs);
         EXPECT_EQ(s.fds, original.fds);
      }
   }
}

TEST(FpuControl, FxSaveLayout)
{
   FpuState s;
   Fpu_Reset(&s);
   FpuPush(&s, kZero);
   FpuPush(&s, kOne); // TOP 6: R6 = 1, R7 = 0
   s.fop = 0x5A5, s.fip = 0x11223344, s.fcs = 0x1B, s.fdp = 0x55667788, s.fds = 0x23;
   uint8_t img[512];
   // The filler makes the zero checks below meaningful: bytes the save skipped would still read
   // 0xCC.
   std::memset(img, 0xCC, sizeof img);
   Fpu_FxSave(&s, img);
   EXPECT_EQ(Get16(img + 0), s.fcw);
   EXPECT_EQ(Get16(img + 2), s.fsw);
   // One bit for each physical register, set when it is not empty, whereas the contents further
   // down are in stack order with 16 bytes a slot.
   EXPECT_EQ(img[4], 0xC0); // abridged tags: R6, R7 in use
   EXPECT_EQ(img[5], 0);
   EXPECT_EQ(Get16(img + 6), 0x5A5);
   EXPECT_EQ(Get32(img + 8), 0x11223344u);
   EXPECT_EQ(Get16(img + 12), 0x1B);
   EXPECT_EQ(Get32(img + 16), 0x55667788u);
   EXPECT_EQ(Get16(img + 20), 0x23);
   EXPECT_EQ(Get32(img + 24), 0x1F80u);
   EXPECT_EQ(FpuHex(img + 32, 10), FpuHex(s.regs[6], 10)); // ST(0)
   EXPECT_EQ(FpuHex(img + 48, 10), FpuHex(s.regs[7], 10)); // ST(1)
   // The eight register slots end at 32 + 8 * 16 = 160.
   for (unsigned i = 160; i < 512; i++)
      ASSERT_EQ(img[i], 0) << i;
}

TEST(FpuControl, FxRestoreRoundTripAndTags)
{
   FpuRng rng(5);
   for (int round = 0; round < 50; round++) {
      FpuState s = FpuRandomState(rng);
      FpuTestBus nb;
      FpuRunMem(&s, 0xD9, 7, &nb); // tags into the kept form
      uint8_t img[512];
      Fpu_FxSave(&s, img);
      FpuState back;
      Fpu_Reset(&back);
      // The image only tells empty from in use, so valid, zero and special tags must be rebuilt
      // from the register contents for the whole-state comparison to hold.
      ASSERT_TRUE(Fpu_FxRestore(&back, img));
      EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << FpuDescribe(s) << "\n" << FpuDescribe(back);
   }
   // Reserved MXCSR bits are refused and change nothing.
   FpuState s;
   Fpu_Reset(&s);
   uint8_t img[512];
   Fpu_FxSave(&s, img);
   // Makes the image's control word differ from the state's (0x037B against 0x037F), so a restore
   // that copied fields before refusing would be noticed.
   img[0] = 0x7B;
   img[24] = 0x40; // bit 6 is reserved
   FpuState before = s;
   EXPECT_FALSE(Fpu_FxRestore(&s, img));
   EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
}

} // namespace
