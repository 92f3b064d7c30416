/*
 * DMATest.cpp --
 *
 *    DMA channel registers through the flip-flop, transfers and terminal
 *    count, the unmask start routine, streamed counts, the refusals that
 *    keep a device's mistake from stopping the machine, and the
 *    checkpoint group.
 */
#include <vector>

#include "DeviceHarness.h"
#include "core/boundary/Poll.h"
#include "devices/platform/DMA.h"

namespace {

// Gives each test a powered-on DMA device. Tests program channels through guest ports, call the
// DMA_ routines as a device would, and read d to see the registers behind the ports. Program
// leaves the mask alone, so a test has to unmask the channel itself before a transfer can run.
class DMATest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      ASSERT_TRUE(DMA_PowerOn(vm));
      d = vm->dma;
   }
   /* Programs an 8-bit channel 0-3 through its ports. */
   void
   Program(int ch, uint32_t address, uint16_t count, uint8_t mode)
   {
      static const uint16_t addr[4] = {0x00, 0x02, 0x04, 0x06};
      static const uint16_t page[4] = {0x87, 0x83, 0x81, 0x82};
      // Resets the byte flip-flop, so that the first write to the address or count port is the low
      // byte. The count is one less than the length: 511 means 512 bytes.
      Out(0x0C, 0);
      Out(addr[ch], address & 0xFF);
      Out(addr[ch], (address >> 8) & 0xFF);
      Out(page[ch], (address >> 16) & 0xFF);
      Out(addr[ch] + 1, count & 0xFF);
      Out(addr[ch] + 1, count >> 8);
      Out(0x0B, mode | ch);
   }

   DMADevice *d = nullptr;
};

TEST_F(DMATest, AddressThroughTheFlipFlop)
{
   Out(0x0C, 0);
   Out(0x04, 0x34);
   Out(0x04, 0x12);
   EXPECT_EQ(d->ch[2].address & 0xFFFF, 0x1234u);
   Out(0x0C, 0);
   EXPECT_EQ(In(0x04), 0x34u);
   EXPECT_EQ(In(0x04), 0x12u);
   Out(0x81, 0x56);
   Out(0x481, 0x78);
   EXPECT_EQ(d->ch[2].address, 0x78561234u);
   EXPECT_EQ(In(0x81), 0x56u);
   EXPECT_EQ(In(0x0C, 2), 0xFFFFu);
   /* A wide access to the address port leaves the flip-flop alone. */
   Out(0x0C, 0);
   EXPECT_EQ(In(0x04, 2), 0xFFFFu);
   EXPECT_EQ(In(0x04), 0x34u);
}

TEST_F(DMATest, TerminalCountSingleAndAutoInit)
{
   // The modes differ in bit 0x10, auto-init. Without it the channel ends at 0 and sets its status
   // bit, 1 << 1; with it the count reloads to 511 and no status is left.
   struct {
      uint8_t mode;
      uint32_t countAfter;
      uint8_t status;
   } cases[] = {{0x44, 0, 0x02}, {0x54, 511, 0x00}};
   for (auto &c : cases) {
      Program(1, 0x10000, 511, c.mode);
      Out(0x0A, 1); // unmask channel 1
      uint32_t addr, count;
      EXPECT_EQ(DMA_GetTransfer(d, 1, &addr, &count), DMA_WRITE_MEMORY);
      EXPECT_EQ(addr, 0x10000u);
      EXPECT_EQ(count, 512u);
      DMA_Advance(d, 1, 256);
      // 256 of the 512 bytes remain, and the register holds one less.
      EXPECT_EQ(d->ch[1].count, 255u);
      DMA_Advance(d, 1, 256);
      EXPECT_EQ(d->ch[1].count, c.countAfter) << std::hex << (int)c.mode;
      EXPECT_EQ(In(0x08), c.status);
      EXPECT_EQ(In(0x08), 0u); // the read cleared it
   }
}

TEST_F(DMATest, SixteenBitChannelAddressAndCount)
{
   Out(0xD8, 0);
   Out(0xC4, 0x00);
   Out(0xC4, 0x10);
   Out(0x8B, 0x02);
   Out(0xC6, 0xFF);
   Out(0xC6, 0x07);
   Out(0xD6, 0x48 | 1); // mode of channel 5
   Out(0xD4, 1);        // unmask channel 5
   uint32_t addr, count;
   EXPECT_EQ(DMA_GetTransfer(d, 5, &addr, &count), DMA_READ_MEMORY);
   // Channel 5 counts in words: address 0x1000 doubles to 0x2000 under page 0x020000, and count
   // 0x7FF is 2048 words or 4096 bytes.
   EXPECT_EQ(addr, 0x022000u);
   EXPECT_EQ(count, 4096u);
   DMA_Advance(d, 5, 4096);
   EXPECT_EQ(d->ch[5].count, 0u);
   EXPECT_EQ(In(0xD0), 0x02u);

   /* The extended sizes. */
   struct {
      // 0x08 moves 4 bytes per count and 0x0C moves 2, both with a byte address; 0x04 moves 2 and
      // doubles the address as well.
      uint8_t ext;
      uint32_t addr, count;
   } sizes[] = {{0x08, 0x1000, 0x800 * 4}, {0x0C, 0x1000, 0x800 * 2}, {0x04, 0x2000, 0x800 * 2}};
   for (auto &s : sizes) {
      d->ch[1].address = 0x1000;
      d->ch[1].count = 0x7FF;
      d->ch[1].mask = 0;
      d->ch[1].extendedMode = s.ext;
      DMA_GetTransfer(d, 1, &addr, &count);
      EXPECT_EQ(addr, s.addr) << (int)s.ext;
      EXPECT_EQ(count, s.count) << (int)s.ext;
   }
}

struct Started {
   std::vector<int> channels;
};
void
OnStart(int channel, void *data)
{
   static_cast<Started *>(data)->channels.push_back(channel);
}

TEST_F(DMATest, MaskedStartWaitsForAnyUnmask)
{
   struct {
      uint16_t port;
      // 0x0A clears one channel's mask, 0x0E clears all four, and 0x0F writes all four bits at
      // once: 0x0B is 1011 in binary, so just channel 2 is open.
      uint8_t value;
   } unmasks[] = {{0x0A, 0x02}, {0x0E, 0x00}, {0x0F, 0x0B}};
   for (auto &u : unmasks) {
      Out(0x0A, 0x04 | 2); // mask channel 2
      // The device is handed a pointer to s, so the pending start must be used up before s goes
      // out of scope at the end of the round.
      Started s;
      DMA_OnUnmask(d, 2, OnStart, &s);
      EXPECT_TRUE(s.channels.empty());
      Out(0x0A, 0x04 | 2); // still masked: nothing
      EXPECT_TRUE(s.channels.empty());
      Out(u.port, u.value);
      EXPECT_EQ(s.channels, std::vector<int>({2})) << std::hex << u.port;
      Out(0x0E, 0); // once only
      EXPECT_EQ(s.channels.size(), 1u);
   }
   Started now;
   DMA_OnUnmask(d, 2, OnStart, &now); // unmasked: at once
   EXPECT_EQ(now.channels, std::vector<int>({2}));
}

TEST_F(DMATest, DeviceMistakesEndTheTransferNotTheMachine)
{
   Program(2, 0x2000, 99, 0x44);
   uint32_t addr = 1, count = 1;
   DMA_GetTransfer(d, 2, &addr, &count); // still masked
   EXPECT_EQ(count, 0u);
   // Asking on a masked channel ends the transfer with its status bit set. The read also clears
   // it, so the same check at the end proves a new one.
   EXPECT_EQ(In(0x08) & 0x04, 0x04u);
   Out(0x0A, 2);
   DMA_GetTransfer(d, 2, &addr, &count);
   EXPECT_EQ(count, 100u);
   // 100 bytes remain; advancing by 5000 must stop at 0 instead of running below it.
   DMA_Advance(d, 2, 5000); // past the count
   EXPECT_EQ(d->ch[2].count, 0u);
   EXPECT_EQ(In(0x08) & 0x04, 0x04u);
}

TEST_F(DMATest, StreamedCountFallsAtTheRateAndWraps)
{
   CatchupClock *clock = Poll_CatchupClockCreate(vm);
   Poll_CatchupClockStart(clock, 0.0);
   Program(1, 0x8000, 4095, 0x58);
   DMA_SetChannelRate(d, 1, 22050, clock);
   Started s;
   Out(0x0A, 0x05);
   DMA_OnUnmask(d, 1, OnStart, &s);
   Out(0x0A, 0x01);
   auto readCount = [&]() {
      // Every read resets the flip-flop first and takes the low byte before the high one; the two
      // initialisers run in that order.
      Out(0x0C, 0);
      uint32_t lo = In(0x03), hi = In(0x03);
      return lo | hi << 8;
   };
   std::vector<uint32_t> counts;
   for (int ms = 0; ms < 4; ms++) {
      counts.push_back(readCount());
      // The step is in microseconds: at 22050 bytes a second 1 ms is about 22 bytes, hence the
      // bounds 21 to 23.
      AdvanceBoth(1000);
   }
   EXPECT_EQ(counts[0], 4095u);
   for (size_t i = 1; i < counts.size(); i++) {
      uint32_t fell = counts[i - 1] - counts[i];
      EXPECT_GE(fell, 21u);
      EXPECT_LE(fell, 23u);
   }
   /* 4096 bytes take about 185.8 ms: the count wraps to the top. */
   AdvanceBoth(186000 - 4000 + 1000);
   // 187 ms have passed in all, or about 4123 bytes: 27 past the end of the 4096, leaving a count
   // near 4068.
   EXPECT_GT(readCount(), 4000u);
   /* Starting mid-buffer. */
   DMA_SetTransferStart(d, 1, 2048);
   uint32_t mid = readCount();
   EXPECT_GE(mid, 2046u);
   EXPECT_LE(mid, 2048u);
   // Must come before the free, so that the channel no longer refers to the clock.
   DMA_SetChannelRate(d, 1, 0, nullptr);
   free(clock);
}

TEST_F(DMATest, OddControllerTwoPortsAnswerAllOnes)
{
   EXPECT_EQ(In(0xC3), 0xFFu);
   EXPECT_EQ(In(0xDF), 0xFFu);
   // The stored byte keeps the channel number in its low two bits, so 0x0C for channel 3 is held
   // as 0x0F.
   Out(0x40B, 0x0C | 3);
   EXPECT_EQ(d->ch[3].extendedMode, 0x0F);
   Out(0x4E8, 0x11);
   Out(0x4E9, 0x3322, 2);
   // Byte 0x11 came from 0x4E8, then the word at 0x4E9 filled the next two bytes with 0x22 and
   // 0x33.
   EXPECT_EQ(d->ch[2].stop, 0x332211u);
   EXPECT_EQ(In(0x4E9, 2), 0x3322u);
}

bool
DMACb(CheckpointState *cs, void *data)
{
   return DMA_Checkpoint(cs, static_cast<Device *>(data));
}

TEST_F(DMATest, CheckpointRoundTrip)
{
   Program(3, 0x123456, 0x1FF, 0x58);
   Out(0x0A, 3);
   // Set directly to values that differ from the wiped ones, so that a field the restore misses
   // shows up.
   d->ch[6].rate = 44100;
   d->ctrl[1].command = 0x10;
   d->tcActionStatus = 7;
   ASSERT_TRUE(SaveGroup("DMA", DMACb, d));
   DMADevice saved = *d;
   for (DMAChannel &c : d->ch) {
      c.address = c.count = c.baseCount = c.rate = 0;
      c.mode = 0;
      // The opposite of channel 3's state, which was unmasked before the save.
      c.mask = 1;
   }
   d->ctrl[1].command = 0;
   d->tcActionStatus = 0;
   ASSERT_TRUE(RestoreGroup("DMA", DMACb, d));
   for (int n = 0; n < DMA_CHANNELS; n++) {
      EXPECT_EQ(d->ch[n].address, saved.ch[n].address) << n;
      EXPECT_EQ(d->ch[n].count, saved.ch[n].count) << n;
      EXPECT_EQ(d->ch[n].mode, saved.ch[n].mode) << n;
      EXPECT_EQ(d->ch[n].mask, saved.ch[n].mask) << n;
      EXPECT_EQ(d->ch[n].rate, saved.ch[n].rate) << n;
   }
   EXPECT_EQ(d->ctrl[1].command, 0x10);
   EXPECT_EQ(d->tcActionStatus, 7);
}

TEST_F(DMATest, CheckpointKeepsTheWholeRecord)
{
   std::vector<RecordField> f = {{"chainIntStatus", &d->chainIntStatus, 1},
                                 {"chainStatus", &d->chainStatus, 1},
                                 {"tcActionStatus", &d->tcActionStatus, 1}};
   for (int c = 0; c < DMA_CONTROLLERS; c++) {
      DMAController *k = &d->ctrl[c];
      std::string n = "ctrl" + std::to_string(c) + ".";
      f.insert(f.end(), {{n + "status", &k->status, 1},
                         {n + "command", &k->command, 1},
                         {n + "flipFlop", &k->flipFlop, 1},
                         {n + "temporary", &k->temporary, 1}});
   }
   for (int i = 0; i < DMA_CHANNELS; i++) {
      DMAChannel *c = &d->ch[i];
      // The name carries the channel number, so that a failure tells which channel lost which
      // field.
      std::string n = "ch" + std::to_string(i) + ".";
      f.insert(f.end(), {{n + "address", &c->address, 4},
                         {n + "count", &c->count, 4},
                         {n + "baseCount", &c->baseCount, 4},
                         {n + "timedCount", &c->timedCount, 4},
                         {n + "request", &c->request, 1},
                         {n + "mask", &c->mask, 1},
                         {n + "mode", &c->mode, 1},
                         {n + "extendedMode", &c->extendedMode, 1},
                         {n + "chainingMode", &c->chainingMode, 1},
                         {n + "stop", &c->stop, 4},
                         {n + "rate", &c->rate, 4}});
   }
   EXPECT_EQ(RoundTripFields("DMA", DMACb, d, f), std::vector<std::string>());
}

} // namespace
