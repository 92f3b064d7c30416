// Host processor identification: flags, power-on checks and speed.
#include <cstring>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "core/host/HostCPU.h"

namespace {

// Feeds invented processor descriptions to the host identification code and checks the flag word,
// the hints and refusals at power-on, and the measured speed. Facts builds a description that goes
// straight to the flag computation or, through CPUIDSetFacts, becomes what the power-on check
// sees. Those installed facts outlive a test, so the fixture reads the real host again at the end.
// The vendor string must hold at least twelve characters; family 6, model 8 gives version 0x680.
CPUIDFacts
Facts(const char *vendor, uint32_t family, uint32_t model, uint32_t features)
{
   CPUIDFacts f = {};
   f.maxLeaf = 2;
   memcpy(f.vendor, vendor, 12);
   f.version = (family << 8) | (model << 4);
   f.features = features;
   return f;
}

const uint32_t kTsc = CPUID_FEATURE_TSC;
const uint32_t kFx = CPUID_FEATURE_FXSR;
const uint32_t kSse = CPUID_FEATURE_SSE;

TEST(HostCPUFlags, VendorAndFeatures)
{
   // Expected flags add up from a vendor bit and feature bits: an Intel part with FXSAVE gives 0x1
   // + 0x200 = 0x201, and SSE on top adds 0x400. GenuineIntex differs from Intel in its last
   // letter alone, so a comparison of fewer than twelve characters would fail here.
   struct Case {
      const char *vendor;
      uint32_t features, flags;
   } cases[] = {
      {"GenuineIntel", kTsc | kFx | kSse, 0x601}, // Pentium III
      {"GenuineIntel", kTsc | kFx, 0x201},
      {"GenuineIntel", kTsc | kSse, 0x1}, // SIMD without FXSAVE is not counted
      {"GenuineIntel", kTsc, 0x1},
      {"AuthenticAMD", kTsc | kFx | kSse, 0x2}, // never 0x200 or 0x400
      {"CyrixInstead", kTsc | kFx, 0x4},
      {"GenuineIntex", kTsc, 0x80},
   };
   for (const Case &c : cases) {
      CPUIDFacts f = Facts(c.vendor, 6, 8, c.features);
      EXPECT_EQ(CPUIDComputeFlags(&f), c.flags) << c.vendor << " " << c.features;
   }
}

class HostCPUTest : public HostTest {
protected:
   void
   TearDown() override
   {
      CPUID_Init(); // the real host again
      HostTest::TearDown();
   }
};

TEST_F(HostCPUTest, PowerOnChecks)
{
   // The hints must match in order as well as in content. Rows pair up around one changed input:
   // the Pentium II gets its hint at 200 MHz but not at 400, while the Pentium still gets it at
   // 2000.
   struct Case {
      const char *what;
      CPUIDFacts facts;
      uint32_t mhz;
      int32_t guestOS;
      int hintAnswer;
      bool ok;
      std::vector<std::string> hints;
      const char *post;
   } cases[] = {
      {"no TSC", Facts("GenuineIntel", 6, 8, 0), 800, 0, 0, false, {}, "msg.main.notsc"},
      {"slow Pentium II",
       Facts("GenuineIntel", 6, 5, kTsc),
       200,
       0,
       0,
       true,
       {"hint.cpuid.unqualified"},
       nullptr},
      {"fast Pentium II", Facts("GenuineIntel", 6, 5, kTsc), 400, 0, 0, true, {}, nullptr},
      {"Pentium, fast or not",
       Facts("GenuineIntel", 5, 2, kTsc),
       2000,
       0,
       0,
       true,
       {"hint.cpuid.unqualified"},
       nullptr},
      {"K6 with Windows 95 and slow",
       Facts("AuthenticAMD", 5, 8, kTsc),
       200,
       GUEST_OS_WIN95,
       0,
       true,
       {"hint.cpuid.AMDK6", "hint.cpuid.unqualified"},
       nullptr},
      {"K5",
       Facts("AuthenticAMD", 5, 5, kTsc),
       1000,
       GUEST_OS_WIN95,
       0,
       true,
       {"hint.cpuid.unqualified"},
       nullptr},
      {"unknown feature, go on",
       Facts("GenuineIntel", 6, 8, kTsc | (1u << 30)),
       800,
       0,
       0,
       true,
       {"hint.cpuid.unknownfeature"},
       nullptr},
      {"unknown feature, cancel",
       Facts("GenuineIntel", 6, 8, kTsc | (1u << 19)),
       800,
       0,
       1,
       false,
       {"hint.cpuid.unknownfeature"},
       nullptr},
   };
   for (const Case &c : cases) {
      // Drops the hints and posts of the previous row, which would otherwise be compared with this
      // one's.
      HostCapture::Reset();
      HostCapture::hintAnswer = c.hintAnswer;
      CPUIDSetFacts(&c.facts);
      VM vm = {};
      vm.guestOS = c.guestOS;
      EXPECT_EQ(CPUIDCheck(&vm, c.mhz), c.ok) << c.what;
      EXPECT_EQ(HostCapture::hints, c.hints) << c.what;
      if (c.post != nullptr) {
         ASSERT_EQ(HostCapture::posts.size(), 1u) << c.what;
         EXPECT_EQ(HostCapture::posts[0].key, c.post);
      }
   }
   // The last row ended in a cancel, so a machine that goes on is set up anew. Accepting the
   // unknown feature leaves 0x100 beside the Intel bit 0x1.
   CPUIDFacts unknown = Facts("GenuineIntel", 6, 8, kTsc | (1u << 30));
   CPUIDSetFacts(&unknown);
   HostCapture::hintAnswer = 0;
   VM vm = {};
   ASSERT_TRUE(CPUIDCheck(&vm, 800));
   EXPECT_EQ(CPUID_HostFlags(&vm), 0x101u);
}

TEST_F(HostCPUTest, FxsaveBugCallPostsAndAnswersFour)
{
   EXPECT_EQ(CPUIDFxsaveBug(nullptr, nullptr), 4u);
   ASSERT_EQ(HostCapture::posts.size(), 1u);
   EXPECT_EQ(HostCapture::posts[0].key, "msg.cpuid.fxsave");
}

TEST(HostCPUSpeed, CpuinfoAndCalibration)
{
   // 2399.998 must round to the nearest MHz, as truncation would give 2399. A missing line and a
   // zero speed both yield 0.
   EXPECT_EQ(CPUIDParseMHz("processor : 0\ncpu MHz\t\t: 2399.998\nflags : fpu\n"), 2400u);
   EXPECT_EQ(CPUIDParseMHz("processor : 0\nflags : fpu\n"), 0u);
   EXPECT_EQ(CPUIDParseMHz("cpu MHz : 0.000\n"), 0u);
   uint32_t mhz = CPUID_EstimateMHz();
   EXPECT_GT(mhz, 50u);
   EXPECT_LT(mhz, 20000u);
   EXPECT_EQ(CPUID_EstimateMHz(), mhz); // measured once
   EXPECT_TRUE(CPUID_Init());
   uint32_t regs[4];
   // Leaf 0 returns the highest basic leaf in EAX; the feature bits need leaf 1.
   CPUIDQuery(0, regs, 0);
   EXPECT_GE(regs[0], 1u);
}

} // namespace
