// The machine's VGA BIOS on the guest processor with the monitor's VGA adapter: its
// initialisation must set mode 3 and leave its banner as text in plane 0.  Skips when the
// firmware package is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VgaFakeHost.h"
#include "display/vga/VGAText.h"

#ifndef OSTREL_VGABIOS_FILE
#define OSTREL_VGABIOS_FILE "/usr/share/vgabios/vgabios.bin"
#endif

namespace {

TEST(VmmVgaBios, InitialisationSetsTextModeAndWritesBanner)
{
   std::vector<uint8_t> image = VgaFake::ReadFile(OSTREL_VGABIOS_FILE);
   if (image.size() < 0x200 || image[0] != 0x55 || image[1] != 0xAA) {
      GTEST_SKIP() << "no VGA BIOS image at " << OSTREL_VGABIOS_FILE;
   }
   VgaFake vga;
   ASSERT_TRUE(vga.Attach());
   // The power-on register set, as user level loads it.
   VmmVga_Reset();
   ASSERT_TRUE(vga.RunOptionRom(image)) << "the option ROM did not return";

   const VmmVgaBlock &b = vga.block;
   EXPECT_EQ(b.kind, VMM_VGA_TEXT);
   EXPECT_EQ(b.width / b.bytesPerClock, 80u);
   EXPECT_EQ(b.height, 25u);
   char text[81 * 25 + 1];
   int n = VGA_TextScreen(vga.mem.data(), reinterpret_cast<const uint8_t *>(&b), text, sizeof text);
   ASSERT_GT(n, 0);
   std::string screen(text, (size_t)n);
   // The first row of the screen starts with one of the ROM's own strings.
   std::string first = screen.substr(0, screen.find('\n'));
   size_t lead = first.find_first_not_of(' ');
   ASSERT_NE(lead, std::string::npos) << "blank first row:\n" << screen;
   first = first.substr(lead);
   ASSERT_GE(first.size(), 12u);
   std::string rom(image.begin(), image.end());
   EXPECT_NE(rom.find(first.substr(0, 12)), std::string::npos)
      << "row 0 is not text of the ROM: " << first;
   EXPECT_EQ(b.cursorLocation % 80, 0) << "the banner ends with a new line";
   EXPECT_GT(b.cursorLocation, 0);
   // The font went to plane 2: the glyph of 'A' is not empty.
   bool glyph = false;
   for (int line = 0; line < 16; line++)
      glyph |= vga.Plane(2, 'A' * 32 + line) != 0;
   EXPECT_TRUE(glyph);
}

} // namespace
