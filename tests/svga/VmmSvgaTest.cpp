// The monitor's SVGA adapter against a stand-in for the run loop: the
// register write rules and the calls they make, the palette registers,
// access sizes, the frame buffer's page tracking with its two actions, and
// the VBE port's call with the caller's buffer pages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "display/svga/SVGAShared.h"
#include "monitor/vmm/VmmSvga.h"

namespace {

// Tokens stand in for host addresses and can't be dereferenced: the adapter has to translate them
// through UserPtr to reach the vectors.
constexpr uint32_t kFbToken = 0x10000000u, kFifoToken = 0x20000000u;
constexpr uint32_t kFbSize = 64 * 4096;

// Holds both sides of the exchange: the shared block and memories the adapter works on, and the
// handlers it hands over, which the tests then call as the CPU or the run loop would.
struct Fake {
   SVGAShared b;
   std::vector<uint8_t> fb, fifo;
   VmmIoIn in = nullptr;
   VmmIoOut out = nullptr;
   CpuMmioOps fbOps = {};
   uint8_t *fbHost = nullptr;
   VmmActionFn action = nullptr;
   // PostCall appends to calls and words together, so an index means the same call in both only
   // while both are cleared together.
   std::vector<uint32_t> calls;
   std::vector<std::vector<uint32_t>> words;
   uint16_t es = 0;
   uint32_t edi = 0;
   bool paging = false;
};
// The host callbacks are plain functions that find their state here. It is set before the adapter
// is attached and is null between tests, so no callback may run then.
Fake *F;

void *
Block(const char *name)
{
   return strcmp(name, "SVGA") == 0 ? &F->b : nullptr;
}
uint8_t *
UserPtr(uint32_t a)
{
   if (a == kFbToken)
      return F->fb.data();
   if (a == kFifoToken)
      return F->fifo.data();
   return nullptr;
}
bool
RegisterPorts(uint16_t first, uint16_t count, VmmIoIn in, VmmIoOut out, void *)
{
   EXPECT_EQ(first, 0x4560);
   EXPECT_EQ(count, 16);
   F->in = in;
   F->out = out;
   return true;
}
void
UnregisterPorts(uint16_t, uint16_t)
{}
// The frame buffer needs access handlers, since page tracking happens on its writes; they are kept
// for FbWrite. Mappings at other bases are accepted and not recorded.
bool
MapMemory(uint32_t base, uint32_t, uint8_t *host, const CpuMmioOps *ops)
{
   if (base == SVGA_FB_START) {
      EXPECT_NE(ops, nullptr);
      F->fbOps = *ops;
      F->fbHost = host;
   }
   return true;
}
// One slot serves both codes, so the tests rely on a single function being registered for 404 and
// 408 that tells them apart by its code argument.
bool
RegisterAction(uint32_t code, VmmActionFn fn, void *)
{
   EXPECT_TRUE(code == 404 || code == 408);
   F->action = fn;
   return true;
}
// Copies the words, so the tests can read them after the caller's array is gone. The completion
// callback is never run.
bool
PostCall(uint32_t call, const uint32_t *w, unsigned n, VmmCallDone, void *)
{
   F->calls.push_back(call);
   F->words.emplace_back(w, w + n);
   return true;
}
void
Stop()
{}
void
LogText(const char *)
{}
// Only ES (seg[0]) and EDI (regs[7]) are filled in; the rest of the CPU state reads as zero.
void
GuestState(CpuState *st)
{
   memset(st, 0, sizeof *st);
   st->seg[0].sel = F->es;
   st->regs[7] = F->edi;
}
// With paging on, addresses move up by 1 MB, or 0x100 pages, so a page number shows whether the
// translation was used.
bool
LinearToPhys(uint32_t lin, uint32_t *phys)
{
   *phys = F->paging ? lin + 0x100000 : lin;
   return true;
}

// Initialised by position: the entries must stay in the order of VmmHost's members, with null for
// services this fake doesn't provide.
const VmmHost kHost = {
   nullptr,  Block,   UserPtr, nullptr,       nullptr,         nullptr,      nullptr,
   nullptr,  nullptr, nullptr, RegisterPorts, UnregisterPorts, nullptr,      RegisterAction,
   PostCall, Stop,    LogText, MapMemory,     GuestState,      LinearToPhys,
};

class VmmSvgaTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // Must come before the attach below, which already calls back into the host functions.
      F = &f;
      memset(&f.b, 0, sizeof f.b);
      f.fb.assign(kFbSize, 0);
      f.fifo.assign(SVGA_FIFO_SIZE, 0);
      f.b.guestFB = kFbToken;
      f.b.fifo = kFifoToken;
      f.b.paletteBase = 17;
      f.b.maxChangeCount = 80000;
      uint32_t *r = f.b.reg;
      r[SVGA_REG_ID] = SVGA_ID_0;
      r[SVGA_REG_MAX_WIDTH] = r[SVGA_REG_WIDTH] = 2364;
      r[SVGA_REG_MAX_HEIGHT] = r[SVGA_REG_HEIGHT] = 1773;
      r[SVGA_REG_HOST_DEPTH] = 24;
      r[SVGA_REG_MASK_RED] = 0xFF0000;
      r[SVGA_REG_FB_START] = SVGA_FB_START;
      r[SVGA_REG_FB_MAX_SIZE] = kFbSize;
      r[SVGA_REG_CAPABILITIES] = SVGA_CAPABILITIES_ALL;
      f.b.changeMap[0] = 0;
      // The stop bit lies one past the bit after the last page: 64 pages give bit 65, which is bit
      // 1 of word 2.
      f.b.changeMap[(kFbSize / 4096 + 1) / 32] = 1u << ((kFbSize / 4096 + 1) % 32);
      ASSERT_TRUE(VmmSvga_Attach(&kHost));
      EXPECT_EQ(f.b.monitorReady, 1);
   }
   void
   TearDown() override
   {
      F = nullptr;
   }
   // Selects the register through the index port, then reads the data port, so it leaves regIndex
   // at i.
   uint32_t
   Read(uint32_t i)
   {
      bool retry = false;
      f.out(nullptr, 0x4560, 4, i, &retry);
      return f.in(nullptr, 0x4564, 4, &retry);
   }
   void
   Write(uint32_t i, uint32_t v)
   {
      bool retry = false;
      f.out(nullptr, 0x4560, 4, i, &retry);
      f.out(nullptr, 0x4564, 4, v, &retry);
   }
   void
   FbWrite(uint32_t off, unsigned size, uint32_t v)
   {
      f.fbOps.write(f.fbOps.ctx, SVGA_FB_START + off, size, v);
   }
   Fake f;
};

TEST_F(VmmSvgaTest, RegisterWriteRulesAndCalls)
{
   // The rows run in order on one adapter and build on each other: 800 is a change only because
   // the width was 2364, and the final 348 needs the acceleration that earlier rows turned on.
   struct {
      uint32_t reg, value, stored;
      std::vector<uint32_t> calls;
   } cases[] = {
      {SVGA_REG_ID, 0x90000002u, SVGA_ID_0, {}}, // other ids ignored
      {SVGA_REG_ID, SVGA_ID_1, SVGA_ID_1, {}},
      {SVGA_REG_WIDTH, 5000, 2364, {}}, // clamped, the same: no call
      {SVGA_REG_WIDTH, 800, 800, {346}},
      {SVGA_REG_WIDTH, 800, 800, {}},
      {SVGA_REG_HEIGHT, 600, 600, {346}},
      {SVGA_REG_ENABLE, 7, 1, {347}}, // stored as 1
      {SVGA_REG_ENABLE, 1, 1, {}},
      {SVGA_REG_FB_START, 0, SVGA_FB_START, {}}, // read-only
      {SVGA_REG_MAX_WIDTH, 1, 2364, {}},
      {SVGA_REG_BUSY, 1, 0, {}},
      {SVGA_REG_SCRATCH, 0x1234, 0x1234, {}},
      {SVGA_REG_FIFO_FLUSH, 0, 0, {350}}, // every write processes the FIFO
      {SVGA_REG_FIFO_FLUSH, 0, 0, {350}},
      {SVGA_REG_FIFO_READY, 1, 1, {350}},
      {SVGA_REG_WIDTH, 640, 640, {348, 346}}, // accelerated: sync first
   };
   for (const auto &c : cases) {
      f.calls.clear();
      Write(c.reg, c.value);
      EXPECT_EQ(Read(c.reg), c.stored) << c.reg << " " << c.value;
      EXPECT_EQ(f.calls, c.calls) << c.reg << " " << c.value;
   }
   EXPECT_EQ(f.b.accelerated, 1);
   // Follows from the second row, which selected SVGA_ID_1 and so moved the palette registers.
   EXPECT_EQ(f.b.paletteBase, 1024u);
}

TEST_F(VmmSvgaTest, PaletteRegisters)
{
   f.b.reg[SVGA_REG_MASK_RED] = 0xFF; // indexed colour: 8 bits a component
   f.b.colormap[0][0] = 0x55;
   EXPECT_EQ(Read(17), 0x55u);     // interface 0: register 17 is red 0
   // A palette register is base + 3 * entry + component, here 17 + 6 + 1 = 24. The value 0x1FFAB &
   // 0xFF leaves 0xAB.
   Write(17 + 3 * 2 + 1, 0x1FFAB); // green of entry 2, masked with the red mask
   EXPECT_EQ(f.b.colormap[2][1], 0xABu);
   EXPECT_EQ(f.b.colormapChanged, 1);
   // A palette change raises the count from 0 straight to maxChangeCount.
   EXPECT_EQ(f.b.changeCount, 80000u);
   Write(17 + 3 * 2 + 1, 0xAB); // the same value: not a change
   EXPECT_EQ(f.b.changeCount, 80000u);
   Write(SVGA_REG_ID, SVGA_ID_1);
   EXPECT_EQ(Read(17), 31u); // interface 1: the registers past 16 appear
   EXPECT_EQ(Read(1024), 0x55u);
   EXPECT_EQ(Read(1024 + 3 * 2 + 1), 0xABu);
   // 256 entries of 3 components take up 768 registers, so this is the first index after the last
   // one.
   Write(1024 + 768, 1); // past the palette: nothing
   EXPECT_EQ(Read(1024 + 768), 0u);
}

TEST_F(VmmSvgaTest, AccessesOfOtherSizesAreIgnored)
{
   bool retry = false;
   f.out(nullptr, 0x4560, 4, SVGA_REG_SCRATCH, &retry);
   f.out(nullptr, 0x4564, 2, 0x1234, &retry);
   f.out(nullptr, 0x4564, 1, 0x12, &retry);
   EXPECT_EQ(f.b.reg[SVGA_REG_SCRATCH], 0u);
   EXPECT_EQ(f.in(nullptr, 0x4564, 2, &retry), 0xFFFFFFFFu);
   // A 16-bit write to the index port is dropped too, so the index chosen at the start stays.
   f.out(nullptr, 0x4560, 2, 5, &retry);
   EXPECT_EQ(f.b.regIndex, (uint32_t)SVGA_REG_SCRATCH);
}

TEST_F(VmmSvgaTest, FrameBufferPagesAreTrackedWhileEnabled)
{
   FbWrite(0x100, 4, 0x11223344);
   EXPECT_EQ(f.fb[0x100], 0x44);    // stored whatever the mode
   EXPECT_EQ(f.b.changeMap[0], 0u); // not tracked while off
   Write(SVGA_REG_ENABLE, 1);
   FbWrite(0x2000, 1, 0xAA);
   FbWrite(0x2004, 4, 0xBB);
   FbWrite(0x3FFE, 4, 0xCCDDEEFF); // straddles pages 3 and 4
   EXPECT_EQ(f.b.changeMap[0], (1u << 2) | (1u << 3) | (1u << 4));
   // Each newly marked page adds 512. Four pages are touched, but the second write hits page 2
   // again, so three count.
   EXPECT_EQ(f.b.changeCount, 3u * 512);
   EXPECT_EQ(f.b.pagesChanged, 1);
   // The top byte of the little-endian value, which lands in the second byte of page 4.
   EXPECT_EQ(f.fb[0x4001], 0xCC);
   FbWrite(kFbSize - 2, 4, 0); // past the end: dropped
   uint32_t none[3] = {};
   // Action 404 clears the page bits but must keep the stop bit, checked below in word 2.
   f.action(nullptr, 404, none);
   EXPECT_EQ(f.b.changeMap[0], 0u);
   uint32_t stop = kFbSize / 4096 + 1;
   EXPECT_EQ(f.b.changeMap[stop / 32], 1u << (stop % 32));
   // User level turned SVGA off (408): tracking stops, the front end hears of it.
   f.b.reg[SVGA_REG_ENABLE] = 0;
   f.calls.clear();
   // The enable register was changed directly in the shared block, not through the port, so this
   // action is what tells the adapter.
   f.action(nullptr, 408, none);
   EXPECT_EQ(f.calls, std::vector<uint32_t>{347});
   FbWrite(0x5000, 1, 1);
   EXPECT_EQ(f.b.changeMap[0], 0u);
}

TEST_F(VmmSvgaTest, VbePortCallsUserLevel)
{
   bool retry = false;
   f.es = 0x1234;
   f.edi = 0x0C00; // 0x12F40: its 256 bytes cross a page
   f.out(nullptr, 0x4568, 2, 0x4F01, &retry);
   ASSERT_EQ(f.calls, std::vector<uint32_t>{352});
   // 0x1234 * 16 + 0xC00 = 0x12F40, and the last of the 256 bytes is at 0x1303F, hence pages 0x12
   // and 0x13.
   EXPECT_EQ(f.words[0], (std::vector<uint32_t>{0x12, 0x13}));
   f.calls.clear();
   f.words.clear();
   f.edi = 0;
   f.paging = true;
   f.out(nullptr, 0x4568, 2, 0x4F01, &retry);
   // The buffer now starts at 0x12340 and ends at 0x1243F, so it fits in one page: 0x12 becomes
   // 0x112 by paging, and all ones marks the unused second page.
   EXPECT_EQ(f.words[0], (std::vector<uint32_t>{0x112, 0xFFFFFFFFu}));
   f.calls.clear();
   f.out(nullptr, 0x4568, 2, 0x4F02, &retry);
   EXPECT_EQ(f.calls, std::vector<uint32_t>{352});
   f.calls.clear();
   f.out(nullptr, 0x4568, 2, 0x1234, &retry); // not a VBE function
   EXPECT_TRUE(f.calls.empty());
}

} // namespace
