// The user-level VGA device: power-on, the checkpoint group, the update tick with its
// thresholds and back-end calls, exposures, and the text screen helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "core/host/HostMem.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "display/vga/VGA.h"
#include "display/vga/VGAInt.h"
#include "display/vga/VGAText.h"
#include "lib/config/Config.h"

namespace {

// A back end that records its calls.
std::vector<std::string> calls;
// Results that kRecorder returns, so a test can make one back-end call fail. They are globals
// because lambdas without captures cannot hold state; SetUp sets them back to true.
bool packedAnswer = true;
bool colormapAnswer = true;
bool powerOnAnswer = true;

void
Rec(const std::string &s)
{
   calls.push_back(s);
}
// Formats a rectangle as "packed 0,3,320,5". The second corner is exclusive, so this one covers
// rows 3 and 4.
std::string
Box(const char *what, int x0, int y0, int x1, int y1)
{
   return std::string(what) + " " + std::to_string(x0) + "," + std::to_string(y0) + "," +
          std::to_string(x1) + "," + std::to_string(y1);
}

// The entries are matched to VGABackend's members by position, so their order must follow that
// struct. The lambdas capture nothing, which is what lets them convert to plain function pointers.
const VGABackend kRecorder = {
   nullptr,
   nullptr,
   [](VGAShared *, VM *) {
      Rec("powerOn");
      return powerOnAnswer;
   },
   [](VGAShared *) { Rec("powerOff"); },
   [](VGAShared *, bool now) { Rec(now ? "suspend now" : "suspend"); },
   [](VGAShared *) { Rec("resume"); },
   [](VGAShared *, int x0, int y0, int x1, int y1) {
      Rec(Box("planar", x0, y0, x1, y1));
      return true;
   },
   [](VGAShared *, int x0, int y0, int x1, int y1) {
      Rec(Box("packed", x0, y0, x1, y1));
      return packedAnswer;
   },
   [](VGAShared *, int x0, int y0, int x1, int y1) {
      Rec(Box("interleaved", x0, y0, x1, y1));
      return true;
   },
   [](VGAShared *, uint8_t ch, uint8_t attr, int col, int row) {
      // The attribute is written in decimal: 0x14 appears as 20 in the expected strings.
      Rec("char " + std::string(1, (char)ch) + " " + std::to_string(attr) + " " +
          std::to_string(col) + "," + std::to_string(row));
   },
   [](VGAShared *, int col, int row) {
      Rec("cursor " + std::to_string(col) + "," + std::to_string(row));
   },
   [](VGAShared *) {
      Rec("colormap");
      return colormapAnswer;
   },
   [](VGAShared *) { Rec("mode"); },
   [](VGAShared *) { Rec("start"); },
   [](VGAShared *) { Rec("end"); },
};
const VGABackend *const kRecorderList[] = {&kRecorder};

// Mode 3 geometry as the monitor computes it.
void
TextGeometry(VGAShared *b)
{
   b->at[16] = 0x0C;
   b->gr[6] = 0x0E;
   // These values have to agree with each other: 720 / 9 gives 80 columns, two bytes each make a
   // width of 160, and 400 / 16 gives 25 rows.
   b->bytesPerClock = 2;
   b->clockWidth = 9;
   b->rowHeight = 16;
   b->lineOffset = 160;
   b->width = 160;
   b->height = 25;
   b->displayWidth = 720;
   b->displayHeight = 400;
   // Power-on leaves this at 0, and a tick then returns without calling the back end.
   b->displayLive = 1;
}

// An empty box is inside out: its low corner sits at the full size and its high corner at 0, the
// same state a tick leaves after drawing. The size is read from the block, so set the geometry
// first. The counters are zeroed as well, so earlier ticks don't count towards a threshold.
void
ClearBox(VGAShared *b)
{
   b->changedBox[0] = (int32_t)b->width;
   b->changedBox[1] = (int32_t)b->height;
   b->changedBox[2] = 0;
   b->changedBox[3] = 0;
   b->changeCount = 0;
   b->tickCount = 0;
   b->quietTicks = 0;
   b->changedThisTick = 0;
}

// x counts bytes and y counts rows in text modes, with the second corner exclusive. changeCount is
// left alone; tests set it themselves to choose when the box is drawn.
void
SetBox(VGAShared *b, int x0, int y0, int x1, int y1)
{
   b->changedBox[0] = x0;
   b->changedBox[1] = y0;
   b->changedBox[2] = x1;
   b->changedBox[3] = y1;
}

bool
Has(const std::string &s)
{
   for (const std::string &c : calls)
      if (c == s)
         return true;
   return false;
}

// Counts calls by their beginning, so "char" finds each drawn cell whatever its letter, attribute
// or place. Has() needs the whole string to match.
int
Count(const std::string &prefix)
{
   int n = 0;
   for (const std::string &c : calls)
      n += c.compare(0, prefix.size(), prefix) == 0;
   return n;
}

class VGATest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      // The address window for regions that shared blocks name, before the fake machine
      // maps its shared area somewhere below 4 GB.
      ASSERT_TRUE(HostWindow_Reserve());
      DeviceTest::SetUp();
      calls.clear();
      packedAnswer = colormapAnswer = powerOnAnswer = true;
      // The list must be in place before VGA_PowerOn, which already calls the back ends' powerOn.
      VGA_SetBackends(kRecorderList, 1);
   }
   void
   TearDown() override
   {
      // The recorder stays installed until the harness is down, so a back-end call made on the way
      // still finds it.
      DeviceTest::TearDown();
      VGA_SetBackends(nullptr, 0);
   }
   // Uses EXPECT because ASSERT needs a function returning void; callers must therefore check the
   // result for null before touching b or mem, which are only set here. The power-on call is wiped
   // from the record so that tests start with an empty list.
   VGADevice *
   PowerOnVGA()
   {
      EXPECT_TRUE(VGA_PowerOn(vm));
      VGADevice *d = vm->vga;
      EXPECT_NE(d, nullptr);
      if (d != nullptr) {
         b = d->shared;
         mem = d->memory;
      }
      calls.clear();
      return d;
   }
   // Runs one update directly, without the poll queue, so a test controls exactly how many ticks
   // have passed.
   void
   Tick()
   {
      VGAUpdateTick(vm->vga);
   }

   VGAShared *b = nullptr;
   uint8_t *mem = nullptr;
};

TEST_F(VGATest, PowerOnPreparesBlockMemoryAndDevice)
{
   // Set before power-on, which copies the limit into the block. The two limits checked next to it
   // keep their defaults, 4 and 2.
   Config_SetLong(1234, "vga.maxChangeCount");
   ASSERT_TRUE(VGA_PowerOn(vm));
   VGADevice *d = vm->vga;
   ASSERT_NE(d, nullptr);
   VGAShared *blk = d->shared;
   // Asking for the area again by the same name must return the same block, which shows that the
   // device lives in the shared area and not in a private copy.
   EXPECT_EQ(blk, SharedArea_Alloc("VGA", VGA_SHARED_SIZE));
   EXPECT_EQ(VGA_GetShared(vm), blk);
   EXPECT_NE(blk->device, 0u);
   ASSERT_NE(blk->memory, 0u);
   // The block stores the address of the memory as an integer, so it is widened to pointer size
   // before the comparison.
   EXPECT_EQ(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(blk->memory)), d->memory);
   d->memory[VGA_MEMORY_SIZE - 1] = 1; // the whole region is there
   EXPECT_EQ(blk->maxChangeCount, 1234u);
   EXPECT_EQ(blk->maxChangeTick, 4u);
   EXPECT_EQ(blk->maxNoChangeTick, 2u);
   EXPECT_EQ(blk->directStatus1, 0);
   // The power-on register set.
   EXPECT_EQ(blk->at[16], 0x01);
   EXPECT_EQ(blk->seq[1], 0x21);
   EXPECT_EQ(blk->crtc[0], 0x63);
   EXPECT_EQ(blk->crtc[23], 0xC3);
   EXPECT_EQ(blk->mo, 0xC7);
   EXPECT_EQ(blk->ema, 9);
   EXPECT_EQ(blk->displayLive, 0) << "the monitor turns the display live";
   EXPECT_TRUE(Has("powerOn"));
   EXPECT_STREQ(d->hdr.name, "VGA");
   EXPECT_EQ(vm->devices, &d->hdr);
   VGA_SetVBESVGAOn(vm, true);
   EXPECT_EQ(blk->vbeSVGAOn, 1);
   VGA_SetVBESVGAOn(vm, false);
   EXPECT_EQ(blk->vbeSVGAOn, 0);
   PowerOff();
   EXPECT_TRUE(Has("powerOff"));
   EXPECT_EQ(VGA_GetShared(vm), nullptr);
}

TEST_F(VGATest, FailedBackEndFailsPowerOn)
{
   powerOnAnswer = false;
   EXPECT_FALSE(VGA_PowerOn(vm));
   EXPECT_EQ(vm->vga, nullptr);
   bool posted = false;
   // Looks through all posted messages, since the failure need not be the only one or the last.
   for (const PostedMsg &m : posts)
      posted |= m.key == "msg.vga.powerOnFailed";
   EXPECT_TRUE(posted);
}

TEST_F(VGATest, CheckpointRoundTrip)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   // Each register array gets its own run of values, so mixed-up or shifted arrays would show
   // after the restore.
   for (int i = 0; i < (int)VGA_AT_REGS; i++)
      b->at[i] = (uint8_t)(0x30 + i);
   for (int i = 0; i < (int)VGA_CRTC_REGS; i++)
      b->crtc[i] = (uint8_t)(0x80 + i);
   for (int i = 0; i < 256; i++)
      for (int c = 0; c < 3; c++)
         b->pel[i][c] = (uint8_t)((i + c) & 0x3F);
   b->seq[3] = 0x05;
   b->gr[8] = 0x7E;
   b->pelSubaddress = 2;
   b->status1 = 0x09;
   b->latch = 0xA1B2C3D4u;
   b->horizCount = 0x1234;
   b->vertCount = 0x0042;
   b->vbeSVGAOn = 1;
   for (uint32_t i = 0; i < VGA_MEMORY_SIZE; i++)
      mem[i] = (uint8_t)(i * 7 + (i >> 16));
   std::vector<uint8_t> savedBlock(reinterpret_cast<uint8_t *>(b),
                                   reinterpret_cast<uint8_t *>(b) + 852);
   std::vector<uint8_t> savedMem(mem, mem + VGA_MEMORY_SIZE);

   // One callback serves both directions, because the device's checkpoint function is used for
   // saving and restoring alike. The data pointer must be the device header.
   auto cb = [](CheckpointState *cs, void *data) {
      Device *dev = static_cast<Device *>(data);
      return dev->checkpoint(cs, dev);
   };
   ASSERT_TRUE(SaveGroup("VGA", cb, &vm->vga->hdr));
   {
      // The memory is one item of exactly 256 KB.
      CheckpointState cs{};
      CheckpointDumperAlloc(&cs);
      ASSERT_TRUE(Dumper_BeginRead(cs.dumper, cptBase.c_str(), false, false));
      ASSERT_TRUE(Dumper_OpenGroup(cs.dumper, "VGA"));
      CPTItem item{};
      bool fromRing = false;
      ASSERT_TRUE(DumperFindItem(cs.dumper, "fb", -1, -1, &item, &fromRing));
      EXPECT_EQ(item.length, VGA_MEMORY_SIZE);
      Dumper_CloseGroup(cs.dumper, "VGA");
      Dumper_EndRead(cs.dumper, false);
      Dumper_Free(&cs);
   }
   // Wiping everything first means a restore that does nothing cannot pass. The first 8 bytes are
   // left as they are, and 8 + 844 reaches the 852 bytes saved above. The latch, counters and SVGA
   // flag are cleared and checked by name, so they are covered wherever they lie in the block.
   memset(reinterpret_cast<uint8_t *>(b) + 8, 0, 844);
   memset(mem, 0, VGA_MEMORY_SIZE);
   b->latch = 0;
   b->horizCount = b->vertCount = 0;
   b->vbeSVGAOn = 0;
   ASSERT_TRUE(RestoreGroup("VGA", cb, &vm->vga->hdr));
   EXPECT_EQ(memcmp(b, savedBlock.data(), savedBlock.size()), 0);
   EXPECT_EQ(memcmp(mem, savedMem.data(), VGA_MEMORY_SIZE), 0);
   EXPECT_EQ(b->latch, 0xA1B2C3D4u);
   EXPECT_EQ(b->horizCount, 0x1234);
   EXPECT_EQ(b->vertCount, 0x0042);
   EXPECT_EQ(b->vbeSVGAOn, 1);
   EXPECT_EQ(b->modeChanged, 1) << "a restored screen is drawn anew";
   EXPECT_EQ(b->fontChanged, 1);
   EXPECT_EQ(b->colormapChanged, 1);
}

// Every register the guest can reach, the latch, the counters, the SVGA flag and the whole
// VGA memory come back.  Not compared: device, displayLive, the full-screen bytes and hold,
// set by the monitor and the host; the geometry (startAddress to displayHeight), which the
// monitor works out from the registers when it attaches; memory, the block's address of
// the VGA memory; the monitor's reserved bytes; the update tick's change tracking
// (changedThisTick to forceRedraw), which the restore sets to draw everything anew; the
// back ends' record ids and tick limits and directStatus1, set from the configuration.
TEST_F(VGATest, CheckpointKeepsTheWholeRecord)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   // Each entry is a name, an address in the live block and a size in bytes. The size must match
   // the member, as in 4 for latch and 2 for the counters, or part of it would go unchecked.
   std::vector<RecordField> f = {{"atAddress", &b->atAddress, 1},
                                 {"atAddressMode", &b->atAddressMode, 1},
                                 {"atPELAccessDisable", &b->atPELAccessDisable, 1},
                                 {"at", b->at, sizeof b->at},
                                 {"seqAddress", &b->seqAddress, 1},
                                 {"seq", b->seq, sizeof b->seq},
                                 {"grAddress", &b->grAddress, 1},
                                 {"gr", b->gr, sizeof b->gr},
                                 {"crtcAddress", &b->crtcAddress, 1},
                                 {"crtc", b->crtc, sizeof b->crtc},
                                 {"pelAddress", &b->pelAddress, 1},
                                 {"pelSubaddress", &b->pelSubaddress, 1},
                                 {"pelReadMode", &b->pelReadMode, 1},
                                 {"pel", b->pel, sizeof b->pel},
                                 {"mo", &b->mo, 1},
                                 {"pm", &b->pm, 1},
                                 {"fc", &b->fc, 1},
                                 {"ema", &b->ema, 1},
                                 {"eac", &b->eac, 1},
                                 {"status0", &b->status0, 1},
                                 {"status1", &b->status1, 1},
                                 {"latch", &b->latch, 4},
                                 {"vertCount", &b->vertCount, 2},
                                 {"horizCount", &b->horizCount, 2},
                                 {"vbeSVGAOn", &b->vbeSVGAOn, 1},
                                 {"vgaMemory", mem, VGA_MEMORY_SIZE}};
   auto cb = [](CheckpointState *cs, void *data) {
      Device *dev = static_cast<Device *>(data);
      return dev->checkpoint(cs, dev);
   };
   // An empty list is the passing result.
   EXPECT_EQ(RoundTripFields("VGA", cb, &vm->vga->hdr, f), std::vector<std::string>());
}

TEST_F(VGATest, TickWithoutChangesPlacesTheCursorOnly)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   ClearBox(b);
   b->startAddress = 80;
   // Both addresses count character cells, not bytes. Less the start address, 247 cells remain:
   // 247 / 80 is row 3, with column 7 left over.
   b->cursorLocation = 80 + 3 * 80 + 7;
   Tick();
   EXPECT_EQ(calls, (std::vector<std::string>{"start", "cursor 7,3", "end"}));
   calls.clear();
   // A cell ahead of the visible page has no place on the screen, so the back end gets column -1,
   // which the terminal back end takes as hiding the cursor.
   b->cursorLocation = 79; // before the start address
   Tick();
   EXPECT_EQ(calls, (std::vector<std::string>{"start", "cursor -1,0", "end"}));
   calls.clear();
   b->gr[6] = 0x05; // graphics: no cursor
   Tick();
   EXPECT_EQ(calls, (std::vector<std::string>{"start", "end"}));
   calls.clear();
   b->displayLive = 0;
   Tick();
   EXPECT_TRUE(calls.empty());
   // Made live again so that fullScreenActive alone holds back the next tick.
   b->displayLive = 1;
   b->fullScreenActive = 1;
   Tick();
   EXPECT_TRUE(calls.empty());
}

TEST_F(VGATest, TextRenderingDrawsTheCellsOfTheBox)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   ClearBox(b);
   b->startAddress = 80; // the screen starts at row 1 of memory
   // The start address counts cells, so it is doubled to give a byte offset.
   const uint32_t base = 80 * 2;
   for (int row = 2; row <= 3; row++) {
      for (int col = 4; col <= 5; col++) {
         uint32_t a = base + (uint32_t)row * 160 + (uint32_t)col * 2;
         // Gives the four cells the letters a to d: row 2, column 4 is 'a' + 4 + 4 - 8 = 'a', and
         // row 3, column 5 is 'a' + 6 + 5 - 8 = 'd'.
         mem[a] = (uint8_t)('a' + row * 2 + col - 8);
         // Attributes sit one plane above the characters at the same offset. Column 4 gets 0x14,
         // recorded as 20.
         mem[VGA_PLANE_SIZE + a] = (uint8_t)(0x10 + col);
      }
   }
   SetBox(b, 9, 2, 11, 4); // plane bytes 9-10: columns 4 and 5
   b->changeCount = 2;
   b->changedThisTick = 0;
   b->quietTicks = 1; // the second quiet tick renders
   b->cursorLocation = 80;
   Tick();
   EXPECT_EQ(calls,
             (std::vector<std::string>{"start", "char a 20 4,2", "char b 21 5,2", "char c 20 4,3",
                                       "char d 21 5,3", "cursor 0,0", "end"}));
   EXPECT_EQ(b->changeCount, 0u);
   EXPECT_EQ(b->tickCount, 0u);
   // The box is back to its empty, inside-out form, ready to collect the next changes.
   EXPECT_EQ(b->changedBox[0], 160);
   EXPECT_EQ(b->changedBox[1], 25);
   EXPECT_EQ(b->changedBox[2], 0);
   EXPECT_EQ(b->changedBox[3], 0);
}

TEST_F(VGATest, ThresholdsDecideWhenToRender)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   ClearBox(b);
   // Two bytes in one row are a single cell, so each rendering shows up as exactly one "char"
   // call.
   SetBox(b, 0, 0, 2, 1);
   b->changeCount = 1;
   // Changes on every tick: the fourth tick renders (vga.maxChangeTick 4).
   for (int t = 1; t <= 4; t++) {
      calls.clear();
      // Marked anew before each tick, because the tick clears it. No tick is quiet, so only the
      // limit on ticks can start the drawing.
      b->changedThisTick = 1;
      Tick();
      EXPECT_EQ(Count("char"), t == 4 ? 1 : 0) << "tick " << t;
      EXPECT_EQ(b->changedThisTick, 0);
   }
   EXPECT_EQ(b->changeCount, 0u);
   // One change, then quiet: the second quiet tick renders (vga.maxNoChangeTick 2).
   SetBox(b, 0, 0, 2, 1);
   b->changeCount = 1;
   // The change is used up by tick 1. Ticks 2 and 3 are the quiet ones, so drawing comes on tick
   // 3, before the limit of four ticks is reached.
   b->changedThisTick = 1;
   int rendered = 0;
   for (int t = 1; t <= 3; t++) {
      calls.clear();
      Tick();
      if (Count("char") > 0 && rendered == 0)
         rendered = t;
   }
   EXPECT_EQ(rendered, 3);
   // Enough changes render at once.
   SetBox(b, 0, 0, 2, 1);
   // Reaching the count limit is enough alone: this draws on the first tick, though the tick also
   // saw a change and no quiet ones have passed.
   b->changeCount = b->maxChangeCount;
   b->changedThisTick = 1;
   calls.clear();
   Tick();
   EXPECT_EQ(Count("char"), 1);
}

TEST_F(VGATest, ModeChangeResizesAndKeepsTheBox)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   ClearBox(b);
   SetBox(b, 0, 0, 160, 25);
   b->changeCount = b->maxChangeCount;
   // Even with the change count at its limit, the tick that reports a new mode draws no cells. The
   // next one draws all 80 * 25 = 2000.
   b->modeChanged = 1;
   Tick();
   EXPECT_EQ(calls, (std::vector<std::string>{"start", "mode", "end"}));
   EXPECT_EQ(b->modeChanged, 0);
   EXPECT_EQ(b->changedBox[2], 160) << "the box waits for the next tick";
   calls.clear();
   Tick();
   EXPECT_EQ(Count("char"), 160 / 2 * 25);
}

TEST_F(VGATest, FailedColormapIsRetriedAndTheBoxStillDrawn)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   b->at[16] = 0x41; // 256 colours
   b->gr[6] = 0x05;
   b->bytesPerClock = 4;
   b->width = b->lineOffset = 320;
   b->height = 200;
   ClearBox(b);
   // Reaches past both sides of the screen on purpose. The back end must get it cut to 0 and 320,
   // while rows 3 to 5 already fit.
   SetBox(b, -8, 3, 400, 5);
   b->changeCount = b->maxChangeCount;
   b->colormapChanged = 1;
   colormapAnswer = false;
   Tick();
   EXPECT_EQ(calls, (std::vector<std::string>{"start", "colormap", "packed 0,3,320,5", "end"}));
   EXPECT_EQ(b->colormapChanged, 1);
   EXPECT_EQ(b->changeCount, 0u);
   colormapAnswer = true;
   b->changeCount = 1;
   // Above the quiet limit of 2, so this tick is due to render and can retry the colormap.
   b->quietTicks = 5;
   calls.clear();
   Tick();
   EXPECT_EQ(b->colormapChanged, 0);
}

// Register values and the back-end call they must lead to. With gr5 at 0x20 the call is
// "interleaved" for either at16 value; in the other rows at16 0x41 gives "packed" and 0x01
// "planar".
struct GraphicsCase {
   uint8_t at16, gr5;
   const char *slot;
};

TEST_F(VGATest, GraphicsModesGoToTheirSlotAndAFailureKeepsTheBox)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   b->gr[6] = 0x05;
   const GraphicsCase cases[] = {{0x01, 0x00, "planar"},
                                 {0x41, 0x40, "packed"},
                                 {0x01, 0x20, "interleaved"},
                                 {0x41, 0x20, "interleaved"}};
   for (const GraphicsCase &c : cases) {
      SCOPED_TRACE(c.slot);
      b->at[16] = c.at16;
      b->gr[5] = c.gr5;
      ClearBox(b);
      SetBox(b, 1, 2, 3, 4);
      b->changeCount = b->maxChangeCount;
      calls.clear();
      Tick();
      EXPECT_TRUE(Has(std::string(c.slot) + " 1,2,3,4"));
   }
   b->at[16] = 0x41;
   b->gr[5] = 0x40;
   // Box and change count must both survive the failure, so that the same area is still due for
   // drawing at the next tick.
   packedAnswer = false;
   ClearBox(b);
   SetBox(b, 1, 2, 3, 4);
   b->changeCount = b->maxChangeCount;
   Tick();
   EXPECT_EQ(b->changedBox[2], 3) << "a failed rendering keeps the box";
   EXPECT_EQ(b->changeCount, b->maxChangeCount);
}

TEST_F(VGATest, TickRunsFromThePoll)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   ClearBox(b);
   // Time has to pass before the poll runs, so that the update registered at power-on is due. No
   // test code calls VGAUpdateTick here.
   AdvanceReal(10000);
   RunPoll();
   EXPECT_TRUE(Has("start"));
   EXPECT_TRUE(Has("end"));
}

TEST_F(VGATest, ExposureMarksCellsAndCanDrawAtOnce)
{
   ASSERT_NE(PowerOnVGA(), nullptr);
   TextGeometry(b);
   ClearBox(b);
   // Pixels become cells by rounding outwards: x from 10 / 9 = 1 to 30 / 9 rounded up to 4, or
   // bytes 2 to 8; y from 20 / 16 = 1 to 40 / 16 rounded up to 3.
   VGA_MarkChanged(b, 10, 20, 30, 40, false); // pixels: columns 1-3, rows 1-2
   EXPECT_EQ(b->changedBox[0], 2);
   EXPECT_EQ(b->changedBox[1], 1);
   EXPECT_EQ(b->changedBox[2], 8);
   EXPECT_EQ(b->changedBox[3], 3);
   EXPECT_EQ(b->forceRedraw, 1);
   EXPECT_EQ(b->changedThisTick, 1);
   EXPECT_EQ(b->changeCount, b->maxChangeCount);
   EXPECT_TRUE(calls.empty());

   ClearBox(b);
   b->forceRedraw = 0;
   // x 720 is the first pixel past the display, so nothing remains after clipping. The redraw flag
   // is still set, but box and count stay empty and nothing is drawn despite the request to draw
   // now.
   VGA_MarkChanged(b, 720, 0, 800, 16, true); // right of the screen
   EXPECT_EQ(b->forceRedraw, 1);
   EXPECT_EQ(b->changeCount, 0u);
   EXPECT_EQ(b->changedBox[2], 0);
   EXPECT_TRUE(calls.empty());

   // 700 / 9 is column 77, byte 154, and 390 / 16 is row 24. The far corner is cut to 720 by 400,
   // leaving columns 77 to 79 of the last row: three cells.
   VGA_MarkChanged(b, 700, 390, 900, 500, true); // clipped to the screen, drawn now
   EXPECT_EQ(b->changedBox[0], 154);
   EXPECT_EQ(b->changedBox[1], 24);
   EXPECT_EQ(b->changedBox[2], 160);
   EXPECT_EQ(b->changedBox[3], 25);
   EXPECT_EQ(Count("char"), 3);

   calls.clear();
   b->rowHeight = 0; // no geometry yet: nothing to convert
   VGA_MarkChanged(b, 0, 0, 10, 10, true);
   EXPECT_TRUE(calls.empty());
}

TEST_F(VGATest, SuspendAndResumeReachTheBackEnds)
{
   VGADevice *d = PowerOnVGA();
   ASSERT_NE(d, nullptr);
   // Goes through the function pointers in the device header, as generic device code would, and
   // expects the flag to arrive as "suspend now".
   d->hdr.suspend(&d->hdr, true);
   EXPECT_EQ(d->hdr.state, (uint32_t)DEVICE_SUSPENDED);
   d->hdr.resume(&d->hdr);
   EXPECT_EQ(d->hdr.state, (uint32_t)DEVICE_RUNNING);
   EXPECT_EQ(calls, (std::vector<std::string>{"suspend now", "resume"}));
}

TEST(VGAText, TextPageAsRows)
{
   std::vector<uint8_t> memory(VGA_MEMORY_SIZE, 0);
   VGAShared b{};
   TextGeometry(&b);
   b.startAddress = 0;
   // The 0x01 in the last line has no printable form and is expected as a space. The empty line
   // must still yield its own newline.
   const char *lines[] = {"Hello, screen", "", "  indented\x01text"};
   for (int row = 0; row < 3; row++) {
      for (int col = 0; lines[row][col] != 0; col++) {
         memory[(uint32_t)row * 160 + (uint32_t)col * 2] = (uint8_t)lines[row][col];
         memory[VGA_PLANE_SIZE + (uint32_t)row * 160 + (uint32_t)col * 2] = 0x07;
      }
   }
   memory[24 * 160 + 79 * 2] = 'Z';
   // Room for 25 rows of 80 characters with a newline each, plus the final zero.
   char out[81 * 25 + 1];
   int n = VGA_TextScreen(memory.data(), reinterpret_cast<const uint8_t *>(&b), out, sizeof out);
   std::string text(out);
   EXPECT_EQ(n, (int)text.size());
   const std::string head = "Hello, screen\n\n  indented text\n\n\n";
   EXPECT_EQ(text.substr(0, head.size()), head);
   // Blanks after the last character of a row are dropped, but those before it are kept: the Z in
   // column 79 has 79 spaces ahead of it.
   EXPECT_EQ(text.substr(text.rfind('\n') + 1), std::string(79, ' ') + "Z");
   EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);

   // A moved start address shows later memory; a short buffer cuts the text.
   char small[8];
   // Skips one row of 80 cells, so the text begins with the empty row. Its newline and "  inde"
   // make 7 characters, which with the final zero fill the 8 bytes.
   b.startAddress = 80;
   EXPECT_EQ(
      VGA_TextScreen(memory.data(), reinterpret_cast<const uint8_t *>(&b), small, sizeof small), 7);
   EXPECT_STREQ(small, "\n  inde");
   b.startAddress = 0;
   // Here the cut falls inside the first row, and the last place before the final zero goes to a
   // newline: six characters of "Hello, screen" and then the line end.
   EXPECT_EQ(
      VGA_TextScreen(memory.data(), reinterpret_cast<const uint8_t *>(&b), small, sizeof small), 7);
   EXPECT_STREQ(small, "Hello,\n");
   // Graphics modes have no text.
   b.at[16] = 0x01;
   EXPECT_EQ(VGA_TextScreen(memory.data(), reinterpret_cast<const uint8_t *>(&b), out, sizeof out),
             -1);
}

} // namespace
