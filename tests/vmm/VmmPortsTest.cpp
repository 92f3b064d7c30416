// Port 0x92 and the monitor's port table.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor/vmm/IoApic.h"
#include "monitor/vmm/Pic8259.h"
#include "monitor/vmm/Port92.h"
#include "monitor/vmm/VmmPorts.h"

namespace {

// One write to port 0x92 and what must follow: the returned effects, the value read back and the
// state of the A20 line.
struct A20Case {
   uint8_t gate, fast; // before
   uint8_t write;
   uint32_t effect;
   uint8_t read;
   bool enabled;
};

// The line is open when either gate or fast is non-zero, and the A20 effect is reported only if
// that result changes. With gate 0, going from fast 1 to 0 closes it and reports; with gate 1 the
// same write changes nothing. Bit 0 asks for a reset and is not stored, so writing 0x03 reads back
// as 0x02.
const A20Case kA20Cases[] = {
   {0, 0, 0x02, PORT92_EFFECT_A20, 0x02, true},
   {0, 1, 0x00, PORT92_EFFECT_A20, 0x00, false},
   {1, 0, 0x02, 0, 0x02, true}, // the keyboard controller's gate is already open
   {1, 1, 0x00, 0, 0x00, true},
   {0, 1, 0x02, 0, 0x02, true},
   {0, 0, 0x01, PORT92_EFFECT_RESET, 0x00, false},
   {0, 0, 0x03, PORT92_EFFECT_A20 | PORT92_EFFECT_RESET, 0x02, true},
   {0, 0, 0xFC, 0, 0x00, false}, // other bits are not kept
   {7, 9, 0x00, 0, 0x00, true},  // any non-zero gate from a restored block counts
};

TEST(Port92, FastGateAndReset)
{
   for (const A20Case &c : kA20Cases) {
      SCOPED_TRACE(testing::Message() << "gate " << (int)c.gate << " fast " << (int)c.fast
                                      << " write " << (int)c.write);
      VmmA20Lines a20 = {c.gate, c.fast};
      EXPECT_EQ(Port92_Out(&a20, c.write), c.effect);
      EXPECT_EQ(Port92_In(&a20), c.read);
      EXPECT_EQ(Port92_A20Enabled(&a20), c.enabled);
      EXPECT_EQ(a20.gate, c.gate); // the keyboard controller's byte is not ours
   }
}

// Checks the table's order and the lookup together: each range must start at or after the end of
// the one before, so no port has two owners.
TEST(VmmPorts, TableIsSortedAndFindsEveryPort)
{
   for (unsigned i = 0; i < VmmPorts_TableSize; i++) {
      const VmmPortRange &r = VmmPorts_Table[i];
      ASSERT_GT(r.count, 0);
      ASSERT_NE(r.in, nullptr);
      ASSERT_NE(r.out, nullptr);
      if (i > 0) {
         const VmmPortRange &prev = VmmPorts_Table[i - 1];
         EXPECT_LE((uint32_t)prev.first + prev.count, r.first);
      }
      // The counter is wider than a port number so that a range ending at 0xFFFF would still end
      // the loop.
      for (uint32_t p = r.first; p < (uint32_t)r.first + r.count; p++) {
         // Compares addresses, so the lookup must return this very entry and not an equal one.
         EXPECT_EQ(VmmPorts_Find((uint16_t)p), &r) << std::hex << p;
      }
   }
   // Many of these sit right beside an owned range, such as 0x1F and 0x22 around 0x20-0x21, to
   // catch a lookup that is off by one at either end.
   for (uint16_t p :
        {0x00, 0x1F, 0x22, 0x44, 0x60, 0x64, 0x70, 0x91, 0x93, 0xA2, 0x1F0, 0x4CF, 0x4D2, 0xFFFF}) {
      EXPECT_EQ(VmmPorts_Find(p), nullptr) << std::hex << p;
   }
}

class VmmPortsDispatch : public testing::Test {
protected:
   void
   SetUp() override
   {
      memset(&pic, 0, sizeof pic);
      memset(&pit, 0, sizeof pit);
      memset(&speaker, 0, sizeof speaker);
      // The keyboard controller's gate starts open, so writes to port 0x92 do not change the A20
      // line until a test clears it.
      a20 = {1, 0};
      // The devices are wired by pointer to the fixture's blocks; the last member, the I/O APIC,
      // starts out absent.
      dev = {&pic, {&pit, &speaker, 1000}, &a20, 0, nullptr};
   }
   VmmPicBlock pic;
   VmmPitBlock pit;
   VmmSpeaker speaker;
   VmmA20Lines a20;
   VmmDevices dev;
};

TEST_F(VmmPortsDispatch, WideAccessesSplitIntoBytes)
{
   EXPECT_TRUE(VmmPorts_Out(&dev, 0x4D0, 2, 0xFFFF, 0));
   uint32_t v = 0;
   EXPECT_TRUE(VmmPorts_In(&dev, 0x4D0, 2, 0, &v));
   EXPECT_EQ(v, 0xDEF8u);
   EXPECT_TRUE(VmmPorts_In(&dev, 0x4D0, 4, 0, &v));
   // The two ports past the range, 0x4D2 and 0x4D3, each supply 0xFF for the upper bytes.
   EXPECT_EQ(v, 0xFFFFDEF8u);
   EXPECT_TRUE(VmmPorts_Out(&dev, 0x21, 2, 0x5AA5, 0)); // 0x22 is not ours: dropped
   EXPECT_EQ(pic.chip[0].imr, 0xA5);
   EXPECT_TRUE(VmmPorts_In(&dev, 0x92, 3, 0, &v)); // odd sizes are byte accesses
   // Shows that one byte was read: had 0x93 and 0x94 been included, they would have filled the
   // upper bytes with ones. The earlier value of v must be gone as well.
   EXPECT_EQ(v, 0u);
   EXPECT_FALSE(VmmPorts_In(&dev, 0x60, 1, 0, &v));
   EXPECT_FALSE(VmmPorts_Out(&dev, 0x1F, 2, 0, 0)); // starts outside, even if 0x20 is ours
}

// The steps run in order on the same devices. Control word 0x14 selects a low-byte-only count, so
// the single write to 0x40 completes it and queues a call.
TEST_F(VmmPortsDispatch, AccessesNoteWhatTheRunLoopMustDo)
{
   struct {
      uint16_t port;
      uint8_t value;
      uint32_t events;
   } steps[] = {
      {0x21, 0x00, VMM_EVENT_INTR},
      {0x4D1, 0x00, VMM_EVENT_INTR},
      {0x43, 0x14, 0},
      {0x40, 0x00, VMM_EVENT_CALL},
      {0x92, 0x02, 0}, // A20 already open through the keyboard controller
      {0x92, 0x01, VMM_EVENT_RESET},
      {0x61, 0x00, 0},
   };
   for (const auto &s : steps) {
      SCOPED_TRACE(testing::Message() << std::hex << s.port << " " << (int)s.value);
      dev.events = 0;
      // Dropped with the events, so that the call queued by one step is not counted against the
      // next.
      pit.pendingCalls = 0;
      EXPECT_TRUE(VmmPorts_Out(&dev, s.port, 1, s.value, 0));
      EXPECT_EQ(dev.events, s.events);
   }
   // The last write to port 0x92 left the fast gate off, so with this gate closed too, the line is
   // shut and setting bit 1 really opens it.
   a20.gate = 0;
   dev.events = 0;
   VmmPorts_Out(&dev, 0x92, 1, 0x02, 0);
   EXPECT_EQ(dev.events, (uint32_t)VMM_EVENT_A20);
}

TEST_F(VmmPortsDispatch, LinesReachBothControllers)
{
   const struct {
      uint16_t port;
      uint8_t value;
   } icws[] = {{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01}};
   for (const auto &w : icws) {
      VmmPorts_Out(&dev, w.port, 1, w.value, 0);
   }
   VmmDevices_SetLines(&dev, 0, 1u << 4); // no I/O APIC: the 8259s only
   EXPECT_TRUE(Pic8259_Output(&pic));
   EXPECT_EQ(Pic8259_Acknowledge(&pic), 0x0C);
   VmmPorts_Out(&dev, 0x20, 1, 0x20, 0);

   VmmIoApicBlock io;
   memset(&io, 0, sizeof io);
   IoApic_Reset(&io);
   // The low byte is the vector and the mask bit is clear, so both pins can deliver. Pin 20 wins
   // because its vector 0x60 is in a higher priority class than 0x35.
   io.redir[5] = 0x35;
   io.redir[20] = 0x60;
   dev.ioapic = &io;
   dev.events = 0;
   VmmDevices_SetLines(&dev, 0, (1u << 5) | (1u << 20));
   EXPECT_EQ(dev.events, (uint32_t)VMM_EVENT_INTR);
   EXPECT_EQ(IoApic_Pending(&io), 20);
   EXPECT_EQ(IoApic_Acknowledge(&io, 20), 0x60);
   EXPECT_EQ(IoApic_Pending(&io), 5);
   EXPECT_EQ(Pic8259_Acknowledge(&pic), 0x0D);
   VmmDevices_SetLines(&dev, 0, 1u << 20); // raised again while high: a new edge
   EXPECT_EQ(IoApic_Pending(&io), 20);
   VmmDevices_SetLines(&dev, (1u << 5) | (1u << 20), 0);
   EXPECT_EQ(io.lineState, 0u);
}

} // namespace
