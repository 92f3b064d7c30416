// The firmware's start-up stub run on our processor from the reset
// vector up to the system BIOS's entry: CMOS memory sizes from the host
// bridge's memory-size register, the default boot order, the checksum.
#include <cstring>
#include <memory>

#include "ImagesTestSupport.h"
#include "core/images/Loader.h"
#include "monitor/cpu/Cpu.h"

namespace {

// The ports the stub uses: PCI configuration mechanism #1 (host bridge
// registers 0x64 and 0x80 only) and the CMOS RAM.
struct Machine {
   uint32_t confAddr = 0;
   uint8_t memUnits = 0; // memory size in 4 MB units
   uint8_t cmosIndex = 0;
   uint8_t cmos[128] = {};
   unsigned pciReads = 0;
};

uint32_t
PortIn(void *ctx, uint16_t port, unsigned size, bool *)
{
   Machine *m = (Machine *)ctx;
   if (port == 0xCFC && size == 4) {
      m->pciReads++;
      uint32_t reg = m->confAddr & 0xFC;
      bool hostBridge = (m->confAddr & 0x80FFFF00u) == 0x80000000u;
      return hostBridge && (reg == 0x64 || reg == 0x80) ? m->memUnits * 0x01010101u : 0;
   }
   if (port == 0x71) {
      return m->cmos[m->cmosIndex & 0x7F];
   }
   return 0xFFFFFFFFu >> (32 - 8 * size);
}

void
PortOut(void *ctx, uint16_t port, unsigned size, uint32_t value, bool *)
{
   Machine *m = (Machine *)ctx;
   if (port == 0xCF8 && size == 4) {
      m->confAddr = value;
   } else if (port == 0x70) {
      m->cmosIndex = (uint8_t)value;
   } else if (port == 0x71) {
      m->cmos[m->cmosIndex & 0x7F] = (uint8_t)value;
   }
}

uint8_t
NoVector(void *)
{
   return 8;
}

class StubRunTest : public ImagesTest {
protected:
   // Runs from reset until F000:E05B; false when it does not get there.
   bool
   RunStub(Machine *m)
   {
      uint8_t *buf;
      uint32_t size;
      if (!Loader_ReadSection(LOADER_SECTION_BIOS, &buf, &size) || size != 0x80000) {
         return false;
      }
      flash_.assign(buf, buf + size);
      free(buf);
      ram_.assign(0x80000, 0);
      CpuIoOps io = {m, PortIn, PortOut, NoVector, nullptr};
      cpu_.reset(new Cpu);
      Cpu_Init(cpu_.get(), &io);
      Cpu_MapRegion(cpu_.get(), 0, 0x80000, CPU_REGION_RAM, ram_.data(), nullptr);
      Cpu_MapRegion(cpu_.get(), 0x80000, 0x80000, CPU_REGION_ROM, flash_.data(), nullptr);
      Cpu_MapRegion(cpu_.get(), 0xFFF80000u, 0x80000, CPU_REGION_ROM, flash_.data(), nullptr);
      Cpu_Reset(cpu_.get());
      for (int i = 0; i < 5000; i++) {
         CpuState st;
         Cpu_GetState(cpu_.get(), &st);
         if (st.seg[CPU_CS].sel == 0xF000 && st.eip == 0xE05B) {
            return true;
         }
         if (Cpu_Run(cpu_.get(), 1) == CPU_EXIT_RESET) {
            return false;
         }
      }
      return false;
   }
   std::unique_ptr<Cpu> cpu_;
   std::vector<uint8_t> flash_, ram_;
};

uint16_t
Checksum(const uint8_t *cmos)
{
   uint16_t sum = 0;
   for (int i = 0x10; i < 0x2E; i++)
      sum = (uint16_t)(sum + cmos[i]);
   return sum;
}

TEST_F(StubRunTest, MemorySizesAndBootOrder)
{
   struct Case {
      uint32_t mb;
      uint16_t ext;  // 0x30/0x31 and 0x17/0x18: KB above 1 MB
      uint16_t high; // 0x34/0x35: 64 KB above 16 MB
   } cases[] = {
      {4, 3072, 0},
      {16, 15360, 0},
      {64, 64512, 768},
      {512, 0xFFFF, 7936},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mb);
      Machine m;
      m.memUnits = (uint8_t)(c.mb / 4);
      ASSERT_TRUE(RunStub(&m));
      EXPECT_GT(m.pciReads, 0u);
      EXPECT_EQ(m.cmos[0x30] | m.cmos[0x31] << 8, c.ext);
      EXPECT_EQ(m.cmos[0x17] | m.cmos[0x18] << 8, c.ext);
      EXPECT_EQ(m.cmos[0x34] | m.cmos[0x35] << 8, c.high);
      EXPECT_EQ(m.cmos[0x3D], 0x21);
      EXPECT_EQ(m.cmos[0x38], 0x30);
      EXPECT_EQ(m.cmos[0x3F], 0x01);
      EXPECT_EQ(m.cmos[0x2E] << 8 | m.cmos[0x2F], Checksum(m.cmos));
   }
}

TEST_F(StubRunTest, SetBootOrderIsKept)
{
   Machine m;
   m.memUnits = 8;
   m.cmos[0x3D] = 0x02; // hard disk first
   m.cmos[0x38] = 0x01; // no floppy signature check, no third device
   m.cmos[0x3F] = 0x04;
   m.cmos[0x10] = 0x40; // a floppy drive type: counted in the checksum
   ASSERT_TRUE(RunStub(&m));
   EXPECT_EQ(m.cmos[0x3D], 0x02);
   EXPECT_EQ(m.cmos[0x38], 0x01);
   EXPECT_EQ(m.cmos[0x3F], 0x04);
   EXPECT_EQ(m.cmos[0x2E] << 8 | m.cmos[0x2F], Checksum(m.cmos));
   // Of the sizes only 0x17/0x18 lie in the summed range: 0x40 + 0x7C.
   EXPECT_EQ(m.cmos[0x2E], 0x00);
   EXPECT_EQ(m.cmos[0x2F], 0xBC);
}

} // namespace
