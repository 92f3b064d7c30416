// The monitor's VGA adapter: write and read modes against hand-computed plane contents,
// text-mode odd/even, chain-4, the memory map, geometry of the standard modes, the change
// record, retrace, DAC, CRTC protection and the call that returns the screen from a VBE mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "VgaFakeHost.h"

namespace {

// Drives the VGA adapter with port and memory-window accesses through a fake host, then compares
// the shared block and the raw plane bytes with values worked out by hand. The fixture attaches
// the adapter before a test body runs; the attach tests build their own fake because they change
// its state before attaching. A typical test programs a standard register set, clears the change
// record and makes the access under test, in that order, so that flags and counters left by the
// mode set do not hide its effect. Write modes, read modes, the memory map and geometry are driven
// by tables whose rows share one adapter, so a row must set up whatever state it depends on.
class VmmVgaTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // A fatal failure here keeps the test body from running, so no test continues on an adapter
      // that did not attach.
      ASSERT_TRUE(vga.Attach());
   }
   VgaFake vga;
};

// ---- write modes ----

struct WriteCase {
   const char *name;
   // Graphics registers 0 (set/reset), 1 (set/reset enable), 3 (rotate count and function), 5
   // (write mode) and 8 (bit mask), then sequencer register 2, which picks the planes written.
   uint8_t gr0, gr1, gr3, gr5, gr8, mapMask;
   uint8_t latch[4];
   uint8_t value;
   // One byte per plane. A plane outside mapMask must still hold the 0x5A the test put there
   // beforehand.
   uint8_t expect[4];
};

// Mode 0 rotates the value, swaps in set/reset where enabled, applies the function with the latch
// and takes bits outside the bit mask from the latch. With mask 0x0F, value 0x3C and latch 0xF0
// that is 0x0C | 0xF0 = 0xFC. Mode 3 turns the value into a mask instead: in the last row 0x0F
// rotated by 4 is 0xF0, and with 0x3C gives 0x30. Set/reset 0x01 then sets those bits in plane 0
// (0x00 to 0x30) and clears them in planes 1 and 3 (0xFF to 0xCF).
const WriteCase kWriteCases[] = {
   {"mode 0 plain",
    0x00,
    0x00,
    0x00,
    0x00,
    0xFF,
    0x0F,
    {0x11, 0x22, 0x33, 0x44},
    0xA5,
    {0xA5, 0xA5, 0xA5, 0xA5}},
   {"mode 0 set/reset all planes",
    0x05,
    0x0F,
    0x00,
    0x00,
    0xFF,
    0x0F,
    {0, 0, 0, 0},
    0x12,
    {0xFF, 0x00, 0xFF, 0x00}},
   {"mode 0 set/reset planes 0-1",
    0x0F,
    0x03,
    0x00,
    0x00,
    0xFF,
    0x0F,
    {0, 0, 0, 0},
    0x3C,
    {0xFF, 0xFF, 0x3C, 0x3C}},
   {"mode 0 rotate by 1",
    0x00,
    0x00,
    0x01,
    0x00,
    0xFF,
    0x0F,
    {0, 0, 0, 0},
    0x81,
    {0xC0, 0xC0, 0xC0, 0xC0}},
   {"mode 0 AND",
    0x00,
    0x00,
    0x08,
    0x00,
    0xFF,
    0x0F,
    {0xF0, 0x0F, 0xFF, 0x00},
    0x3C,
    {0x30, 0x0C, 0x3C, 0x00}},
   {"mode 0 OR",
    0x00,
    0x00,
    0x10,
    0x00,
    0xFF,
    0x0F,
    {0xF0, 0x0F, 0xFF, 0x00},
    0x3C,
    {0xFC, 0x3F, 0xFF, 0x3C}},
   {"mode 0 XOR",
    0x00,
    0x00,
    0x18,
    0x00,
    0xFF,
    0x0F,
    {0xF0, 0x0F, 0xFF, 0x00},
    0x3C,
    {0xCC, 0x33, 0xC3, 0x3C}},
   {"mode 0 bit mask",
    0x00,
    0x00,
    0x00,
    0x00,
    0x0F,
    0x0F,
    {0xF0, 0x0F, 0xFF, 0x00},
    0x3C,
    {0xFC, 0x0C, 0xFC, 0x0C}},
   {"mode 0 map mask 0101",
    0x00,
    0x00,
    0x00,
    0x00,
    0xFF,
    0x05,
    {0, 0, 0, 0},
    0xA5,
    {0xA5, 0x5A, 0xA5, 0x5A}},
   {"mode 1 copies the latches",
    0x0F,
    0x0F,
    0x18,
    0x01,
    0x00,
    0x0F,
    {0x11, 0x22, 0x33, 0x44},
    0x00,
    {0x11, 0x22, 0x33, 0x44}},
   {"mode 2 colour",
    0x00,
    0x00,
    0x00,
    0x02,
    0xFF,
    0x0F,
    {0, 0, 0, 0},
    0x06,
    {0x00, 0xFF, 0xFF, 0x00}},
   {"mode 2 bit mask",
    0x00,
    0x00,
    0x00,
    0x02,
    0xF0,
    0x0F,
    {0x0F, 0x0F, 0x0F, 0x0F},
    0x09,
    {0xFF, 0x0F, 0x0F, 0xFF}},
   {"mode 2 XOR",
    0x00,
    0x00,
    0x18,
    0x02,
    0xFF,
    0x0F,
    {0x0F, 0x0F, 0x0F, 0x0F},
    0x03,
    {0xF0, 0xF0, 0x0F, 0x0F}},
   {"mode 3 value as mask",
    0x0C,
    0x00,
    0x00,
    0x03,
    0xFF,
    0x0F,
    {0xAA, 0xAA, 0xAA, 0xAA},
    0xF0,
    {0x0A, 0x0A, 0xFA, 0xFA}},
   {"mode 3 rotated and masked",
    0x01,
    0x00,
    0x04,
    0x03,
    0x3C,
    0x0F,
    {0x00, 0xFF, 0x00, 0xFF},
    0x0F,
    {0x30, 0xCF, 0x00, 0xCF}},
};

// The latches are loaded from 0x100 and the write goes to 0x200, so a result built from the
// latches can be told from one built from the old destination byte 0x5A.
TEST_F(VmmVgaTest, WriteModesAgainstPlaneContents)
{
   vga.ProgramMode(kVgaMode12);
   for (const WriteCase &c : kWriteCases) {
      SCOPED_TRACE(c.name);
      for (unsigned p = 0; p < 4; p++) {
         vga.Plane(p, 0x100) = c.latch[p];
         vga.Plane(p, 0x200) = 0x5A;
      }
      // The previous row's write mode is still in register 5, since the clean-up at the end of the
      // loop leaves that register out.
      vga.SetGr(5, 0x00);
      vga.SetGr(4, 0);
      vga.Read(0xA0100); // loads the latches
      // Plane 0 sits in the low byte of the latch word: the first row gives 0x44332211.
      EXPECT_EQ(vga.block.latch, (uint32_t)c.latch[0] | c.latch[1] << 8 | c.latch[2] << 16 |
                                    (uint32_t)c.latch[3] << 24);
      vga.SetGr(0, c.gr0);
      vga.SetGr(1, c.gr1);
      vga.SetGr(3, c.gr3);
      vga.SetGr(5, c.gr5);
      vga.SetGr(8, c.gr8);
      vga.SetSeq(2, c.mapMask);
      // No window read may come between the latch load and this write, because any read would
      // replace the latches with the bytes at its own address.
      vga.Write(0xA0200, c.value);
      for (unsigned p = 0; p < 4; p++) {
         EXPECT_EQ(vga.Plane(p, 0x200), c.expect[p]) << "plane " << p;
      }
      vga.SetSeq(2, 0x0F);
      vga.SetGr(0, 0);
      vga.SetGr(1, 0);
      vga.SetGr(3, 0);
      vga.SetGr(8, 0xFF);
   }
}

// ---- read modes ----

struct ReadCase {
   const char *name;
   // Colour compare, read plane select, mode (bit 3 of register 5 selects read mode 1) and colour
   // don't care, where a 1 bit means that the plane takes part in the comparison.
   uint8_t gr2, gr4, gr5, gr7;
   uint8_t expect;
};

// Read mode 1 returns a 1 for each pixel whose compared planes match gr2. In the last row plane 0
// must be 0 and plane 1 must be 1: ~0x12 & 0x34 = 0x24. With every plane required to be zero the
// result is the complement of their OR, ~0x7E = 0x81. With gr7 at 0 no plane can mismatch, which
// gives 0xFF.
const ReadCase kReadCases[] = {
   {"mode 0 plane 0", 0x00, 0, 0x00, 0x00, 0x12},
   {"mode 0 plane 1", 0x00, 1, 0x00, 0x00, 0x34},
   {"mode 0 plane 2", 0x00, 2, 0x00, 0x00, 0x56},
   {"mode 0 plane 3", 0x00, 3, 0x00, 0x00, 0x78},
   {"mode 1 all planes zero", 0x00, 0, 0x08, 0x0F, 0x81},
   {"mode 1 all planes one", 0x0F, 0, 0x08, 0x0F, 0x10},
   {"mode 1 nothing compared", 0x0A, 0, 0x08, 0x00, 0xFF},
   {"mode 1 plane 0 only", 0x01, 0, 0x08, 0x01, 0x12},
   {"mode 1 planes 0 and 2 set", 0x05, 0, 0x08, 0x05, 0x12},
   {"mode 1 plane 0 clear, plane 1 set", 0x02, 0, 0x08, 0x03, 0x24},
};

TEST_F(VmmVgaTest, ReadModesAndLatches)
{
   vga.ProgramMode(kVgaMode12);
   const uint8_t planes[4] = {0x12, 0x34, 0x56, 0x78};
   for (unsigned p = 0; p < 4; p++)
      vga.Plane(p, 0x300) = planes[p];
   for (const ReadCase &c : kReadCases) {
      SCOPED_TRACE(c.name);
      vga.SetGr(2, c.gr2);
      vga.SetGr(4, c.gr4);
      vga.SetGr(5, c.gr5);
      vga.SetGr(7, c.gr7);
      EXPECT_EQ(vga.Read(0xA0300), c.expect);
      // The read mode shapes the returned byte alone; the latches take all four planes on every
      // read, plane 3 in the top byte.
      EXPECT_EQ(vga.block.latch, 0x78563412u);
   }
}

// ---- addressing ----

TEST_F(VmmVgaTest, TextWritesLandInPlanesZeroAndOne)
{
   // Odd/even addressing uses address bit 0 to pick the plane and clears it in the plane address,
   // so 0xB8000 and 0xB8001 both land at address 0, in planes 0 and 1.
   vga.ProgramMode(kVgaMode03);
   vga.Write(0xB8000, 'H');
   vga.Write(0xB8001, 0x1F);
   vga.Write(0xB8002, 'i');
   // The low byte goes to the lower address: 0x41 reaches plane 0 and 0x07 reaches plane 1, both
   // at plane address 4.
   vga.WriteN(0xB8004, 2, 0x0741); // a word: character and attribute
   EXPECT_EQ(vga.Plane(0, 0), 'H');
   EXPECT_EQ(vga.Plane(1, 0), 0x1F);
   EXPECT_EQ(vga.Plane(0, 2), 'i');
   EXPECT_EQ(vga.Plane(0, 4), 'A');
   EXPECT_EQ(vga.Plane(1, 4), 0x07);
   for (uint32_t a = 0; a < 6; a++) {
      EXPECT_EQ(vga.Plane(2, a), 0) << a;
      EXPECT_EQ(vga.Plane(3, a), 0) << a;
   }
   EXPECT_EQ(vga.Plane(0, 1), 0) << "odd addresses of plane 0 stay unused";
   EXPECT_EQ(vga.Read(0xB8000), 'H');
   EXPECT_EQ(vga.Read(0xB8001), 0x1F);
   EXPECT_EQ(vga.ReadN(0xB8004, 2), 0x0741u);
}

TEST_F(VmmVgaTest, FontLoadGoesToPlaneTwoAndFlagsTheFont)
{
   vga.ProgramMode(kVgaMode03);
   vga.ClearChanges();
   // Font access as a VGA BIOS sets it up: plane 2 alone, sequential, 0xA0000.
   vga.SetSeq(2, 0x04);
   vga.SetSeq(4, 0x07);
   vga.SetGr(4, 0x02);
   vga.SetGr(5, 0x00);
   vga.SetGr(6, 0x04);
   EXPECT_EQ(vga.block.modeChanged, 0) << "font access is no mode change";
   vga.Write(0xA0000 + 0x41 * 32 + 3, 0x7E);
   EXPECT_EQ(vga.Plane(2, 0x41 * 32 + 3), 0x7E);
   EXPECT_EQ(vga.Plane(0, 0x41 * 32 + 3), 0);
   EXPECT_EQ(vga.Read(0xA0000 + 0x41 * 32 + 3), 0x7E);
   EXPECT_EQ(vga.block.fontChanged, 1);
   EXPECT_EQ(vga.block.changedBox[2], 160) << "every cell may look different";
   EXPECT_EQ(vga.block.changedBox[3], 25);
}

// The two low address bits choose the plane and are cleared in the plane address: 0xA0005 is plane
// 1, address 4. Eight bytes cover the four planes twice, which also shows the step from plane
// address 0 to 4.
TEST_F(VmmVgaTest, ChainFourSpreadsBytesOverPlanes)
{
   vga.ProgramMode(kVgaMode13);
   for (uint32_t i = 0; i < 8; i++)
      vga.Write(0xA0000 + i, (uint8_t)(0x90 + i));
   for (uint32_t i = 0; i < 8; i++) {
      EXPECT_EQ(vga.Plane(i & 3, i & ~3u), 0x90 + i) << i;
      EXPECT_EQ(vga.Read(0xA0000 + i), 0x90 + i) << i;
   }
}

struct MapCase {
   uint8_t gr6;
   uint32_t addr;
   // When false, a write must leave the whole memory untouched and a read must return 0xFF.
   bool answers;
   uint32_t planeAddr;
};

// Bits 2-3 of gr6 choose the window: 128 KB or 64 KB from 0xA0000, or 32 KB from 0xB0000 or
// 0xB8000. The plane address counts from the window's start and wraps at 64 KB, so 0xB8010 is
// 0x18010, wrapped to 0x8010, in the large window but 0x0010 in the last one.
const MapCase kMapCases[] = {
   {0x01, 0xA0000, true, 0x0000}, {0x01, 0xB8010, true, 0x8010}, // 128 KB from 0xA0000
   {0x05, 0xAFFFF, true, 0xFFFF}, {0x05, 0xB0000, false, 0},     {0x09, 0xB0010, true, 0x0010},
   {0x09, 0xB8000, false, 0},     {0x09, 0xA0000, false, 0},     {0x0D, 0xB8010, true, 0x0010},
   {0x0D, 0xB0000, false, 0},     {0x0D, 0xA0000, false, 0},
};

TEST_F(VmmVgaTest, MemoryMapSelect)
{
   vga.ProgramMode(kVgaMode12);
   for (const MapCase &c : kMapCases) {
      SCOPED_TRACE(testing::Message() << "gr6 " << (int)c.gr6 << " addr 0x" << std::hex << c.addr);
      // Clears the byte left by the previous row; otherwise the count of zero bytes below would
      // fail for an address that does not answer.
      std::fill(vga.mem.begin(), vga.mem.end(), 0);
      vga.SetGr(6, c.gr6);
      vga.Write(c.addr, 0x66);
      if (c.answers) {
         EXPECT_EQ(vga.Plane(0, c.planeAddr), 0x66);
         EXPECT_EQ(vga.Read(c.addr), 0x66);
      } else {
         EXPECT_EQ(std::count(vga.mem.begin(), vga.mem.end(), 0), (long)vga.mem.size());
         EXPECT_EQ(vga.Read(c.addr), 0xFF);
      }
   }
}

// ---- geometry ----

struct GeometryCase {
   const char *name;
   const VgaModeRegs *regs;
   uint8_t kind;
   // Width and lineOffset are in bytes of display memory and height is in rows of cells or pixels,
   // while the display sizes are in dots and scan lines.
   uint32_t bytesPerClock, clockWidth, rowHeight, lineOffset, width, height, displayWidth,
      displayHeight;
};

// The display size follows from the other columns: width / bytesPerClock * clockWidth by height *
// rowHeight. Mode 3 gives 160 / 2 * 9 = 720 by 25 * 16 = 400, and mode 0x13 gives 320 / 4 * 8 =
// 640 by 200 * 2 = 400.
const GeometryCase kGeometryCases[] = {
   {"mode 3", &kVgaMode03, VMM_VGA_TEXT, 2, 9, 16, 160, 160, 25, 720, 400},
   {"mode 0x0D (dot clock halved)", &kVgaMode0D, VMM_VGA_PLANAR, 1, 16, 2, 40, 40, 200, 640, 400},
   {"mode 0x12", &kVgaMode12, VMM_VGA_PLANAR, 1, 8, 1, 80, 80, 480, 640, 480},
   {"mode 0x13", &kVgaMode13, VMM_VGA_PACKED, 4, 8, 2, 320, 320, 200, 640, 400},
};

TEST_F(VmmVgaTest, GeometryOfStandardModes)
{
   for (const GeometryCase &c : kGeometryCases) {
      SCOPED_TRACE(c.name);
      vga.ClearChanges();
      vga.ProgramMode(*c.regs);
      // A reference, not a copy, so the check after the second ProgramMode sees the block as it is
      // then.
      const VmmVgaBlock &b = vga.block;
      EXPECT_EQ(b.kind, c.kind);
      EXPECT_EQ(b.bytesPerClock, c.bytesPerClock);
      EXPECT_EQ(b.clockWidth, c.clockWidth);
      EXPECT_EQ(b.rowHeight, c.rowHeight);
      EXPECT_EQ(b.lineOffset, c.lineOffset);
      EXPECT_EQ(b.width, c.width);
      EXPECT_EQ(b.height, c.height);
      EXPECT_EQ(b.displayWidth, c.displayWidth);
      EXPECT_EQ(b.displayHeight, c.displayHeight);
      EXPECT_EQ(b.modeChanged, 1);
      EXPECT_EQ(b.changedBox[0], 0);
      // The right and bottom edges of the box are exclusive, so a full-screen change ends at width
      // and height themselves.
      EXPECT_EQ(b.changedBox[2], (int32_t)c.width);
      EXPECT_EQ(b.changedBox[3], (int32_t)c.height);
      vga.ClearChanges();
      vga.ProgramMode(*c.regs);
      EXPECT_EQ(b.modeChanged, 0) << "the same mode again is no change";
   }
}

TEST_F(VmmVgaTest, StartAndCursorFromTheCrtc)
{
   vga.ProgramMode(kVgaMode03);
   vga.ClearChanges();
   // Register 0x0E holds the high byte of the cursor location and 0x0F the low byte, which makes
   // 0x123.
   vga.SetCrtc(0x0E, 0x01);
   vga.SetCrtc(0x0F, 0x23);
   EXPECT_EQ(vga.block.cursorLocation, 0x123);
   EXPECT_EQ(vga.block.changeCount, 0u) << "a cursor move changes no cell";
   vga.SetCrtc(0x0C, 0x00);
   // Moves the start by 80 character addresses, one text row. Every cell then shows other memory,
   // so the box must cover the screen although no byte was written and the mode is the same.
   vga.SetCrtc(0x0D, 80);
   EXPECT_EQ(vga.block.startAddress, 80);
   EXPECT_EQ(vga.block.modeChanged, 0);
   EXPECT_EQ(vga.block.changedBox[0], 0);
   EXPECT_EQ(vga.block.changedBox[1], 0);
   EXPECT_EQ(vga.block.changedBox[2], 160);
   EXPECT_EQ(vga.block.changedBox[3], 25);
}

// ---- change record ----

TEST_F(VmmVgaTest, ChangedBoxOfAWrite)
{
   vga.ProgramMode(kVgaMode03);
   vga.ClearChanges();
   // The byte offset is 165 * 2 = 330. With 160 bytes to a row that is row 2, byte 10, hence a box
   // from 10 to 11 across and 2 to 3 down.
   const uint32_t cell = 0xB8000 + (2 * 80 + 5) * 2; // row 2, column 5
   vga.Write(cell, 'x');
   const int32_t *box = vga.block.changedBox;
   EXPECT_EQ(box[0], 10);
   EXPECT_EQ(box[1], 2);
   EXPECT_EQ(box[2], 11);
   EXPECT_EQ(box[3], 3);
   EXPECT_EQ(vga.block.changeCount, 1u);
   EXPECT_EQ(vga.block.changedThisTick, 1);
   vga.Write(cell, 'x');
   EXPECT_EQ(vga.block.changeCount, 1u) << "the same byte again changes nothing";
   // The attribute goes to plane 1 at the same plane address as its character, so the box stays 10
   // to 11 although the count goes up.
   vga.Write(cell + 1, 0x4E);
   EXPECT_EQ(vga.block.changeCount, 2u);
   EXPECT_EQ(box[0], 10);
   EXPECT_EQ(box[2], 11);
   // Offset 3998 is byte 158 of row 24. The box grows to include it, ending at 159 and 25, and
   // keeps its earlier left and top edges.
   vga.Write(0xB8000 + (24 * 80 + 79) * 2, 'z');
   EXPECT_EQ(box[2], 159);
   EXPECT_EQ(box[3], 25);
   uint32_t count = vga.block.changeCount;
   vga.Write(0xB8000 + 25 * 160 + 6, 'q'); // below the screen
   EXPECT_EQ(vga.block.changeCount, count);
   EXPECT_EQ(box[3], 25);

   vga.ProgramMode(kVgaMode12);
   vga.ClearChanges();
   // In a planar mode one address is one byte column: 803 is row 10, column 3. Clearing the record
   // first matters, as the box would otherwise still span the whole screen from the mode change.
   vga.Write(0xA0000 + 80 * 10 + 3, 0xFF);
   EXPECT_EQ(box[0], 3);
   EXPECT_EQ(box[1], 10);
   EXPECT_EQ(box[2], 4);
   EXPECT_EQ(box[3], 11);
   EXPECT_EQ(vga.block.fontChanged, 0);
}

TEST_F(VmmVgaTest, PaletteChangesFlagTheColormap)
{
   vga.ProgramMode(kVgaMode03);
   vga.ClearChanges();
   // Sets the write index. Three data writes then fill red, green and blue, and the third moves
   // the index on to 6.
   vga.Out(0x3C8, 5);
   vga.Out(0x3C9, 0x3F);
   vga.Out(0x3C9, 0x41); // six significant bits
   vga.Out(0x3C9, 0x02);
   EXPECT_EQ(vga.block.pel[5][0], 0x3F);
   EXPECT_EQ(vga.block.pel[5][1], 0x01);
   EXPECT_EQ(vga.block.pel[5][2], 0x02);
   EXPECT_EQ(vga.block.pelAddress, 6);
   EXPECT_EQ(vga.block.colormapChanged, 1);
   EXPECT_NE(vga.block.changeCount, 0u);
   // This port reads back the DAC state: 0 after a write index was set, 3 after a read index was
   // set.
   EXPECT_EQ(vga.In(0x3C7), 0x00);
   vga.Out(0x3C7, 5);
   EXPECT_EQ(vga.In(0x3C7), 0x03);
   EXPECT_EQ(vga.In(0x3C9), 0x3F);
   EXPECT_EQ(vga.In(0x3C9), 0x01);
   EXPECT_EQ(vga.In(0x3C9), 0x02);
   EXPECT_EQ(vga.block.pelAddress, 6);

   vga.ClearChanges();
   // SetAt goes through the full index and data sequence, so this shows that the flag depends on
   // the stored value changing and not on the register being written.
   vga.SetAt(3, kVgaMode03.at[3]);
   EXPECT_EQ(vga.block.colormapChanged, 0) << "an unchanged palette register";
   vga.SetAt(3, 0x3A);
   EXPECT_EQ(vga.block.colormapChanged, 1);
}

// ---- registers ----

TEST_F(VmmVgaTest, RetraceTogglesAndResetsTheFlipFlop)
{
   vga.ProgramMode(kVgaMode03);
   int retrace = 0, quiet = 0, enable = 0, disable = 0;
   for (int i = 0; i < 200; i++) {
      // Bit 3 reports vertical retrace and bit 0 reports that display is off, which also covers
      // horizontal blanking; bit 0 may therefore be set without bit 3 but not the other way round.
      uint8_t s = vga.In(0x3DA);
      (s & 0x08) ? retrace++ : quiet++;
      (s & 0x01) ? disable++ : enable++;
      EXPECT_TRUE(!(s & 0x08) || (s & 0x01)) << "no display during a vertical retrace";
   }
   EXPECT_GT(retrace, 0);
   EXPECT_GT(quiet, retrace);
   EXPECT_GT(enable, 0);
   EXPECT_GT(disable, 0);
   EXPECT_EQ(vga.In(0x3BA), 0xFF) << "the monochrome port is not decoded in colour";
   // Half-way through an index/data pair, a status read starts over with an index.
   vga.Out(0x3C0, 0x01);
   // The index 1 written before is still waiting for its data. Without the reset the next byte,
   // 0x02, would be stored in palette register 1, which the last check rules out.
   vga.In(0x3DA);
   vga.Out(0x3C0, 0x02);
   vga.Out(0x3C0, 0x2A);
   EXPECT_EQ(vga.block.at[2], 0x2A);
   EXPECT_EQ(vga.block.at[1], kVgaMode03.at[1]);
}

TEST_F(VmmVgaTest, CrtcProtectionAndMonochromeDecode)
{
   vga.ProgramMode(kVgaMode03); // leaves registers 0-7 protected (crtc[17] bit 7)
   vga.SetCrtc(1, 0x27);
   EXPECT_EQ(vga.block.crtc[1], 0x4F);
   // Bit 4, part of the line compare value, takes the written zero while the protected bits stay,
   // leaving 0x0F.
   vga.SetCrtc(7, 0x00);
   EXPECT_EQ(vga.block.crtc[7], 0x0F) << "only the line compare bit is writable";
   // Bit 7 of register 0x11 is clear in 0x0E, which lifts the protection, so the same write to
   // register 1 now takes effect.
   vga.SetCrtc(0x11, 0x0E);
   vga.SetCrtc(1, 0x27);
   EXPECT_EQ(vga.block.crtc[1], 0x27);
   // The register holds the last displayed clock: 0x27 + 1 = 40 clocks of 2 bytes each.
   EXPECT_EQ(vga.block.width, 80u);
   // Monochrome I/O addresses move the CRT controller to 0x3B4.
   vga.Out(0x3C2, 0x66);
   vga.Out(0x3D4, 0x0A);
   EXPECT_EQ(vga.In(0x3D5), 0xFF);
   vga.Out(0x3B4, 0x0A);
   EXPECT_EQ(vga.In(0x3B5), kVgaMode03.crtc[10]);
   // With monochrome addresses the status port is 0x3BA, and reading it must reset the flip-flop
   // so that the next write to 0x3C0 is an index.
   vga.In(0x3BA);
   EXPECT_EQ(vga.block.atAddressMode, 1);
}

TEST_F(VmmVgaTest, WideAccessesAreByteAccessesToConsecutivePorts)
{
   // The low byte 0x02 goes to the index port first and the high byte 0x0B to the data port after
   // it. The reverse order would store the data under the old index.
   vga.OutW(0x3C4, 2, 0x0B02);
   EXPECT_EQ(vga.block.seqAddress, 2);
   EXPECT_EQ(vga.block.seq[2], 0x0B);
   EXPECT_EQ(vga.InW(0x3C4, 2), 0x0B02u);
   vga.OutW(0x3CE, 2, 0x4405);
   EXPECT_EQ(vga.block.gr[5], 0x44);
   EXPECT_EQ(vga.In(0x3B0), 0xFF) << "a port the adapter does not decode";
   vga.Out(0x3C3, 0x01);
   EXPECT_EQ(vga.In(0x3C3), 0x01);
   vga.Out(0x46E8, 0x0E);
   EXPECT_EQ(vga.block.eac, 0x0E);
}

TEST_F(VmmVgaTest, VgaModeSetAfterVbeAsksUserLevelOnce)
{
   vga.ProgramMode(kVgaMode03);
   vga.calls.clear();
   vga.In(0x3DA);
   vga.Out(0x3C0, 0x00);
   EXPECT_TRUE(vga.calls.empty()) << "no VBE mode: nothing to hand back";
   // Set directly in the shared block, as no VBE call takes part in this test.
   vga.block.vbeSVGAOn = 1;
   vga.In(0x3DA);
   vga.Out(0x3C0, 0x20);
   EXPECT_TRUE(vga.calls.empty()) << "palette address source set";
   vga.In(0x3DA);
   // Index bit 5 (0x20) is the palette address source. Writing an index with it clear, while a VBE
   // mode is on, is what triggers the call.
   vga.Out(0x3C0, 0x00);
   ASSERT_EQ(vga.calls.size(), 1u);
   EXPECT_EQ(vga.calls[0].call, 353u);
   EXPECT_EQ(vga.stops, 1);
   // The flip-flop now expects data, so this byte completes the pair and the next one is the index
   // that could ask again.
   vga.Out(0x3C0, 0x00);
   vga.Out(0x3C0, 0x01);
   EXPECT_EQ(vga.calls.size(), 1u) << "one call until it is answered";
   ASSERT_NE(vga.calls[0].done, nullptr);
   // Completing the call lets a later index write post another; vbeSVGAOn is not cleared by the
   // test, so the condition still holds.
   vga.calls[0].done(vga.calls[0].ctx, nullptr);
   vga.Out(0x3C0, 0x00);
   vga.Out(0x3C0, 0x02);
   EXPECT_EQ(vga.calls.size(), 2u);
}

// ---- attach and reset ----

TEST(VmmVgaAttach, RegistersPortsAndWindow)
{
   VgaFake vga;
   ASSERT_TRUE(vga.Attach());
   // 0x3BC-0x3BF stay free for the parallel port at the monochrome base.
   ASSERT_EQ(vga.ports.size(), 3u);
   EXPECT_EQ(vga.ports[0].first, 0x3B0);
   // Twelve ports from 0x3B0 end at 0x3BB, just below the parallel port.
   EXPECT_EQ(vga.ports[0].count, 0x0C);
   EXPECT_EQ(vga.ports[1].first, 0x3C0);
   EXPECT_EQ(vga.ports[1].count, 0x20);
   EXPECT_EQ(vga.ports[2].first, 0x46E8);
   ASSERT_EQ(vga.mmioBases.size(), 1u);
   EXPECT_EQ(vga.mmioBases[0], 0xA0000u);
   EXPECT_EQ(vga.block.displayLive, 1);
   EXPECT_EQ(vga.block.modeChanged, 1);
   EXPECT_EQ(vga.block.fontChanged, 1);
   EXPECT_EQ(vga.block.colormapChanged, 1);
}

TEST(VmmVgaAttach, AgainReplacesTheFirstRegistration)
{
   VgaFake vga;
   ASSERT_TRUE(vga.Attach());
   vga.ProgramMode(kVgaMode03);
   ASSERT_TRUE(vga.Attach());
   // Three, not six: attaching again must not leave a second set of ranges beside the first.
   EXPECT_EQ(vga.ports.size(), 3u);
   EXPECT_EQ(vga.block.crtc[9], kVgaMode03.crtc[9]) << "the register file stays";
   EXPECT_EQ(vga.block.kind, VMM_VGA_TEXT);
}

TEST(VmmVgaAttach, FailsWithoutBlockOrPorts)
{
   {
      // Each scope destroys its fake before the next one is built, so one failure condition does
      // not carry over into another.
      VgaFake vga;
      vga.blockMissing = true;
      EXPECT_FALSE(vga.Attach());
   }
   {
      VgaFake vga;
      vga.block.memory = 0;
      EXPECT_FALSE(vga.Attach());
   }
   {
      VgaFake vga;
      vga.refusePorts = true;
      EXPECT_FALSE(vga.Attach());
      // Ports are registered before the memory window, so a refused port range must leave no
      // window behind.
      EXPECT_TRUE(vga.mmioBases.empty());
   }
}

TEST_F(VmmVgaTest, ResetLoadsThePowerOnRegistersAndKeepsMemory)
{
   vga.ProgramMode(kVgaMode03);
   vga.Write(0xB8000, 'R');
   // Makes sure that modeChanged below comes from the reset and not from the mode set above.
   vga.ClearChanges();
   VmmVga_Reset();
   EXPECT_EQ(vga.block.at[16], 0x01);
   EXPECT_EQ(vga.block.seq[4], 0x06);
   EXPECT_EQ(vga.block.crtc[0], 0x63);
   EXPECT_EQ(vga.block.mo, 0xC7);
   EXPECT_EQ(vga.block.modeChanged, 1);
   EXPECT_EQ(vga.block.kind, VMM_VGA_PLANAR);
   EXPECT_EQ(vga.Plane(0, 0), 'R');
}

} // namespace
