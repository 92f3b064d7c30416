// The machine's VGA BIOS on the guest processor with the monitor's VGA adapter: its
// initialisation must set mode 3 and leave its banner as text in plane 0.  Skips when the
// firmware package is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VgaFakeHost.h"
#include "display/VGAText.h"
#include "monitor/cpu/Cpu.h"

#ifndef OSTREL_VGABIOS_FILE
#define OSTREL_VGABIOS_FILE "/usr/share/vgabios/vgabios.bin"
#endif

namespace {

std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

struct BiosMachine {
  std::unique_ptr<Cpu> cpu{new Cpu};
  std::vector<uint8_t> low = std::vector<uint8_t>(0xA0000, 0);
  std::vector<uint8_t> rom;
  std::vector<uint8_t> high = std::vector<uint8_t>(0x100000 - 0xD0000, 0);

  static uint32_t In(void*, uint16_t port, unsigned size, bool* stop) {
    if ((port >= 0x3B0 && port < 0x3E0) || port == 0x46E8) {
      return VmmVgaPortIn(port, size, stop);
    }
    return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  }
  static void Out(void*, uint16_t port, unsigned size, uint32_t v, bool* stop) {
    if ((port >= 0x3B0 && port < 0x3E0) || port == 0x46E8) VmmVgaPortOut(port, size, v, stop);
  }
  static uint8_t Ack(void*) { return 0x08; }

  // The adapter's port handlers as the fake host recorded them.
  static uint32_t VmmVgaPortIn(uint16_t port, unsigned size, bool*) {
    return VgaFake::current->InW(port, size);
  }
  static void VmmVgaPortOut(uint16_t port, unsigned size, uint32_t v, bool*) {
    VgaFake::current->OutW(port, size, v);
  }
};

TEST(VmmVgaBios, InitialisationSetsTextModeAndWritesBanner) {
  std::vector<uint8_t> image = ReadFile(OSTREL_VGABIOS_FILE);
  if (image.size() < 0x200 || image[0] != 0x55 || image[1] != 0xAA) {
    GTEST_SKIP() << "no VGA BIOS image at " << OSTREL_VGABIOS_FILE;
  }
  VgaFake vga;
  ASSERT_TRUE(vga.Attach());
  // The power-on register set, as user level loads it.
  VmmVga_Reset();

  BiosMachine m;
  m.rom.assign((image.size() + 0xFFF) & ~size_t(0xFFF), 0xFF);
  std::copy(image.begin(), image.end(), m.rom.begin());
  ASSERT_LE(m.rom.size(), 0x10000u);
  CpuIoOps io{&m, BiosMachine::In, BiosMachine::Out, BiosMachine::Ack, nullptr};
  Cpu_Init(m.cpu.get(), &io);
  Cpu_Reset(m.cpu.get());
  ASSERT_TRUE(Cpu_MapRegion(m.cpu.get(), 0, 0xA0000, CPU_REGION_RAM, m.low.data(), nullptr));
  ASSERT_TRUE(Cpu_MapRegion(m.cpu.get(), 0xA0000, 0x20000, CPU_REGION_MMIO, nullptr, &vga.mmio));
  ASSERT_TRUE(Cpu_MapRegion(m.cpu.get(), 0xC0000, (uint32_t)m.rom.size(), CPU_REGION_ROM,
                            m.rom.data(), nullptr));
  ASSERT_TRUE(Cpu_MapRegion(m.cpu.get(), 0xD0000, (uint32_t)m.high.size(), CPU_REGION_RAM,
                            m.high.data(), nullptr));
  // At 0000:7C00: call far C000:0003 (the option ROM entry), then halt.
  const uint8_t stub[] = {0xFA, 0x9A, 0x03, 0x00, 0x00, 0xC0, 0xFA, 0xF4};
  std::copy(stub, stub + sizeof stub, m.low.begin() + 0x7C00);
  // The BIOS data area says 80x25 colour before the option ROM runs.
  m.low[0x410] = 0x20;
  CpuState s;
  Cpu_GetState(m.cpu.get(), &s);
  s.seg[CPU_CS].sel = 0;
  s.seg[CPU_CS].base = 0;
  s.seg[CPU_SS].sel = 0;
  s.seg[CPU_SS].base = 0;
  s.regs[CPU_ESP] = 0x7000;
  s.eip = 0x7C00;
  Cpu_SetState(m.cpu.get(), &s);

  CpuExit exit = CPU_EXIT_BUDGET;
  for (int i = 0; i < 400 && exit != CPU_EXIT_HLT && exit != CPU_EXIT_RESET; i++) {
    exit = Cpu_Run(m.cpu.get(), 1000000);
  }
  ASSERT_EQ(exit, CPU_EXIT_HLT) << "the option ROM did not return";
  Cpu_GetState(m.cpu.get(), &s);
  EXPECT_EQ(s.eip, 0x7C08u);

  const VmmVgaBlock& b = vga.block;
  EXPECT_EQ(b.kind, VMM_VGA_TEXT);
  EXPECT_EQ(b.width / b.bytesPerClock, 80u);
  EXPECT_EQ(b.height, 25u);
  char text[81 * 25 + 1];
  int n = VGA_TextScreen(vga.mem.data(), reinterpret_cast<const uint8_t*>(&b), text, sizeof text);
  ASSERT_GT(n, 0);
  std::string screen(text, (size_t)n);
  // The first row of the screen starts with one of the ROM's own strings.
  std::string first = screen.substr(0, screen.find('\n'));
  size_t lead = first.find_first_not_of(' ');
  ASSERT_NE(lead, std::string::npos) << "blank first row:\n" << screen;
  first = first.substr(lead);
  ASSERT_GE(first.size(), 12u);
  std::string rom(image.begin(), image.end());
  EXPECT_NE(rom.find(first.substr(0, 12)), std::string::npos) << "row 0 is not text of the ROM: "
                                                               << first;
  EXPECT_EQ(b.cursorLocation % 80, 0) << "the banner ends with a new line";
  EXPECT_GT(b.cursorLocation, 0);
  // The font went to plane 2: the glyph of 'A' is not empty.
  bool glyph = false;
  for (int line = 0; line < 16; line++) glyph |= vga.Plane(2, 'A' * 32 + line) != 0;
  EXPECT_TRUE(glyph);
}

}  // namespace
