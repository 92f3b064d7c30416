/*
 * VmmCpuStateTest.cpp --
 *
 *    The monitor-owned bytes of vcpu[0]: what is saved comes back, and
 *    nothing outside bytes 166 to 1335 is written.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/cpu/Fpu.h"
#include "monitor/vmm/VmmCpuState.h"

namespace {

CpuState
SampleState(void)
{
   CpuState s;
   memset(&s, 0, sizeof s);
   for (int i = 0; i < 8; i++) {
      s.seg[i].limit = 0xFFFFF - i;
      s.seg[i].base = 0x10000 * (i + 1);
      s.seg[i].rights = 0xC093 + i;
      // The index also goes into the low two bits, so the selectors differ there too: segment 2
      // gets 0x18 | 2 = 0x1A.
      s.seg[i].sel = (uint16_t)(0x08 * (i + 1) | (i & 3));
   }
   s.cpl = 3;
   s.sysenter_cs = 0x10;
   s.sysenter_esp = 0xC0001000;
   s.sysenter_eip = 0xC0100000;
   s.apic_base = 0xFEE00900;
   s.halted = 1;
   s.intr = 1;
   s.nmi = 1;
   s.int_shadow = 1;
   s.a20_mask = 0xFFEFFFFF;
   Fpu_Reset(&s.fpu);
   s.fpu.fcw = 0x027F;
   s.fpu.fsw = 0x3800; // TOP = 7
   s.fpu.fip = 0x1234;
   s.fpu.fdp = 0x5678;
   s.fpu.fcs = 0x23;
   s.fpu.fds = 0x2B;
   s.fpu.fop = 0x1D9;
   uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}; // 1.0
   // With TOP at 7 this register is ST(0). An FXSAVE image holds registers in stack order, so a
   // load must use TOP to bring the value back to slot 7.
   memcpy(s.fpu.regs[7], one, 10);
   s.fpu.ftw = 0x3FFF; // R7 valid, the rest empty
   return s;
}

} // namespace


TEST(VmmCpuState, SaveThenLoadGivesTheStateBack)
{
   CpuState s = SampleState();
   std::vector<uint8_t> vcpu(1360, 0);
   VmmCpuState_Save(&s, vcpu.data());

   CpuState back;
   // The junk pattern exposes a field that the load forgets to set. The FPU part is reset
   // afterwards so that it starts from a valid state.
   memset(&back, 0x5A, sizeof back);
   Fpu_Reset(&back.fpu);
   VmmCpuState_Load(vcpu.data(), &back);
   for (int i = 0; i < 8; i++) {
      EXPECT_EQ(back.seg[i].limit, s.seg[i].limit) << i;
      EXPECT_EQ(back.seg[i].base, s.seg[i].base) << i;
      EXPECT_EQ(back.seg[i].rights, s.seg[i].rights) << i;
      EXPECT_EQ(back.seg[i].sel, s.seg[i].sel) << i;
   }
   EXPECT_EQ(back.cpl, s.cpl);
   EXPECT_EQ(back.sysenter_cs, s.sysenter_cs);
   EXPECT_EQ(back.sysenter_esp, s.sysenter_esp);
   EXPECT_EQ(back.sysenter_eip, s.sysenter_eip);
   EXPECT_EQ(back.apic_base, s.apic_base);
   EXPECT_EQ(back.halted, s.halted);
   EXPECT_EQ(back.intr, s.intr);
   EXPECT_EQ(back.nmi, s.nmi);
   EXPECT_EQ(back.int_shadow, s.int_shadow);
   EXPECT_EQ(back.a20_mask, s.a20_mask);
   EXPECT_EQ(back.fpu.fcw, s.fpu.fcw);
   EXPECT_EQ(back.fpu.fsw, s.fpu.fsw);
   // FXSAVE keeps one bit per register, so the full tag word has to be rebuilt: 1.0 is an ordinary
   // number and gives 00 for R7, while the empty ones give 11, hence 0x3FFF.
   EXPECT_EQ(back.fpu.ftw, s.fpu.ftw);
   EXPECT_EQ(back.fpu.fip, s.fpu.fip);
   EXPECT_EQ(back.fpu.fdp, s.fpu.fdp);
   EXPECT_EQ(memcmp(back.fpu.regs[7], s.fpu.regs[7], 10), 0);

   /* A second save of what was loaded writes the same bytes. */
   std::vector<uint8_t> again(1360, 0);
   VmmCpuState_Save(&back, again.data());
   // Comparing whole buffers also covers saved fields that have no check of their own above.
   EXPECT_EQ(again, vcpu);
}


TEST(VmmCpuState, SaveWritesOnlyTheMonitorOwnedBytes)
{
   CpuState s = SampleState();
   std::vector<uint8_t> vcpu(1360, 0xA5);
   VmmCpuState_Save(&s, vcpu.data());
   for (uint32_t i = 0; i < vcpu.size(); i++) {
      // The end is exclusive, so the byte at VMMCPU_OWNED_END itself must keep its fill value.
      if (i < VMMCPU_OWNED_FIRST || i >= VMMCPU_OWNED_END) {
         ASSERT_EQ(vcpu[i], 0xA5) << "byte " << i;
      }
   }
   /* Fields the processor does not model stay as user level wrote them. */
   for (uint32_t i : {(uint32_t)VMMCPU_SMBASE, (uint32_t)VMMCPU_SMM, 232u, 1332u}) {
      // These offsets lie between the two bounds, where the loop above does not look, so they need
      // their own check.
      EXPECT_EQ(vcpu[i], 0xA5) << "byte " << i;
   }
}


TEST(VmmCpuState, FsaveImageServesWhenNoFxsaveImageIsThere)
{
   CpuState s = SampleState();
   std::vector<uint8_t> vcpu(1360, 0);
   VmmCpuState_Save(&s, vcpu.data());
   // Clearing all 512 bytes removes the FXSAVE image and leaves the FSAVE one as the only source
   // for the load.
   memset(vcpu.data() + VMMCPU_FXSAVE, 0, 512); // as restored on a host without FXSAVE

   CpuState back = SampleState();
   // The sample's FPU values are wiped first; otherwise a load that did nothing would still pass
   // the comparisons.
   Fpu_Reset(&back.fpu);
   VmmCpuState_Load(vcpu.data(), &back);
   EXPECT_EQ(back.fpu.fcw, s.fpu.fcw);
   EXPECT_EQ(back.fpu.fsw, s.fpu.fsw);
   // The register must match in all ten bytes, so the fallback may not lose precision.
   EXPECT_EQ(memcmp(back.fpu.regs[7], s.fpu.regs[7], 10), 0);
}
