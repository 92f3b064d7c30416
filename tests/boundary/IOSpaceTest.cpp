/*
 * IOSpaceTest.cpp --
 *
 *    The port table, the port calls 321 and 322 and the port slots, driven
 *    by the scripted monitor.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeMonitor.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"

namespace {

/* A small device: a register file of four ports; records every access. */
struct FakeDevice {
   // First port of the device. A test may change it to make the same registers answer at other
   // ports.
   uint16_t base;
   uint32_t regs[4];
   struct Access {
      uint16_t port;
      uint32_t size, flags, value;
   };
   std::vector<Access> log;
};

void
FakeDevicePort(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   FakeDevice *d = static_cast<FakeDevice *>(data);
   // The mask keeps the index within 0 to 3 for any port: 0x62 - 0x60 is 2, 0x64 wraps to 0, and
   // even a port below the base stays in range.
   uint32_t reg = (uint32_t)(port - d->base) & 3;
   if (flags & IOSPACE_IN) {
      *value = d->regs[reg];
   } else {
      // Stores the full value whatever the access size, so a 2-byte write of 0xBEEF can be read
      // back with size 4.
      d->regs[reg] = *value;
   }
   // Recorded after the access, so an IN is logged with the value it returned.
   d->log.push_back({port, size, flags, *value});
}

class IOSpaceTest : public BoundaryTest {
protected:
   IOSpaceTable *
   Table()
   {
      return vm->ioSpace->table;
   }

   // Keeps the table's own order, so comparing with a sorted list also checks the sorting.
   std::vector<uint16_t>
   Ports()
   {
      std::vector<uint16_t> out;
      for (uint32_t i = 0; i < Table()->count; i++) {
         out.push_back(Table()->entries[i].port);
      }
      return out;
   }

   /* The monitor's side of a single IN or OUT: look the port up, return
    * with call 321, read the value back at the next entry. */
   uint32_t
   Access(uint16_t port, uint32_t size, uint32_t flags, uint32_t value)
   {
      int index = IOSpace_Lookup(vm, port);
      // A missing port gives -1, which the cast below would turn into a huge index.
      EXPECT_GE(index, 0);
      // Stays in place if the second step never runs, so a lost call does not pass for a real
      // value.
      uint32_t result = 0xDEADBEEF;
      monitor.Script({
         [=](VM *vm) {
            // Arguments go in words 1 to 5. The value comes back in word 1, over the index, which
            // is why the next step reads callBlock[1].
            uint32_t *b = vm->callBlock;
            b[1] = (uint32_t)index;
            b[2] = port;
            b[3] = size;
            b[4] = flags;
            b[5] = value;
            return MONCALL_IOSPACE_PORT;
         },
         [&](VM *vm) {
            result = vm->callBlock[1];
            return MONCALL_LOG_NOOP;
         },
      });
      monitor.Run(vm);
      return result;
   }

   FakeDevice dev{0x60, {0x11, 0x22, 0x33, 0x44}, {}};
};

TEST_F(IOSpaceTest, TableStaysSortedWithBackdoorAlreadyThere)
{
   /* The chipset's backdoor port is entered at power-on. */
   ASSERT_EQ(Ports(), std::vector<uint16_t>({0x4B58}));
   IOSpace_RegisterPort(vm, 0x60, FakeDevicePort, &dev, "kbd");
   IOSpace_RegisterPort(vm, 0x40, FakeDevicePort, &dev, "pit");
   IOSpace_RegisterPort(vm, 0x61, FakeDevicePort, &dev, "kbd");
   IOSpace_InsertPort(vm, 0x1F0, 0x1234, 7, "monitor's");
   EXPECT_EQ(Ports(), std::vector<uint16_t>({0x40, 0x60, 0x61, 0x1F0, 0x4B58}));
   // Entry 3 is port 0x1F0, entered with a ready handler number that is kept as given. Ports
   // entered by IOSpace_RegisterPort carry the IOSPACE_USER_HANDLER bit instead.
   EXPECT_EQ(Table()->entries[3].handler, 0x1234u);
   EXPECT_NE(Table()->entries[0].handler & IOSPACE_USER_HANDLER, 0u);
   /* One handler id per handler and data pair. */
   EXPECT_EQ(Table()->entries[0].handler, Table()->entries[1].handler);
}

TEST_F(IOSpaceTest, PortAccessReachesTheHandlerAndTheValueComesBack)
{
   for (uint16_t p = 0x60; p < 0x64; p++) {
      IOSpace_RegisterPort(vm, p, FakeDevicePort, &dev, "dev");
   }
   // Port 0x62 is register 2, which starts as 0x33.
   EXPECT_EQ(Access(0x62, 1, IOSPACE_IN, 0), 0x33u);
   Access(0x61, 2, IOSPACE_OUT, 0xBEEF);
   EXPECT_EQ(dev.regs[1], 0xBEEFu);
   EXPECT_EQ(Access(0x61, 4, IOSPACE_IN, 0), 0xBEEFu);
   ASSERT_EQ(dev.log.size(), 3u);
   EXPECT_EQ(dev.log[1].port, 0x61);
   EXPECT_EQ(dev.log[1].size, 2u);
   EXPECT_EQ(dev.log[1].flags, (uint32_t)IOSPACE_OUT);
}

TEST_F(IOSpaceTest, BadPortCallsAreRefused)
{
   IOSpace_RegisterPort(vm, 0x60, FakeDevicePort, &dev, "dev");
   // The table now holds 0x60, 0x70 and 0x4B58 at indexes 0 to 2, so index 3 is the first one past
   // the end and index 1 has no handler.
   IOSpace_InsertPort(vm, 0x70, 0, 0, "no handler");
   struct Case {
      const char *what;
      uint32_t index, size;
   } cases[] = {
      {"index past the table", 3, 1},
      {"index far away", 0x7FFFFFFF, 1},
      {"size 3", 0, 3},
      {"size 0", 0, 0},
      {"entry without handler", 1, 1},
   };
   for (const Case &c : cases) {
      monitor.Script({
         [&](VM *vm) {
            uint32_t *b = vm->callBlock;
            b[1] = c.index;
            b[2] = 0x60;
            b[3] = c.size;
            b[4] = IOSPACE_IN;
            b[5] = 0;
            return MONCALL_IOSPACE_PORT;
         },
         [&](VM *vm) {
            // A refused IN must overwrite word 1 with 0, or the monitor would take the index it
            // passed for the value read.
            EXPECT_EQ(vm->callBlock[1], 0u) << c.what;
            return MONCALL_LOG_NOOP;
         },
      });
      monitor.Run(vm);
      // Put back by hand, so the next case starts from a running VM whatever the last run left
      // behind.
      vm->runState = VM_STATE_RUNNING;
   }
   EXPECT_TRUE(dev.log.empty());
}

TEST_F(IOSpaceTest, UnregisterRemovesARunOfPorts)
{
   for (uint16_t p : {0x3F8, 0x3F9, 0x3FA, 0x2F8}) {
      IOSpace_RegisterPort(vm, p, FakeDevicePort, &dev, "uart");
   }
   // Removes 0x3F9 and 0x3FA, which lie next to each other in the table.
   IOSpace_UnregisterPorts(vm, 0x3F9, 2);
   EXPECT_EQ(Ports(), std::vector<uint16_t>({0x2F8, 0x3F8, 0x4B58}));
   IOSpace_UnregisterPorts(vm, 0x100, 1); // only warns
   EXPECT_EQ(Ports().size(), 3u);
   // Only 0x3F8 of the four ports is left, so the range begins in the table but does not continue
   // there, and that is fatal. EXPECT_DEATH runs the call in a child process, so this table is not
   // changed.
   EXPECT_DEATH(IOSpace_UnregisterPorts(vm, 0x3F8, 4), "NOT_IMPLEMENTED F\\(574\\):347");
}

TEST_F(IOSpaceTest, FullTableRefusesAPort)
{
   // Counts on the table's own size because the backdoor port already takes one entry. The first
   // port added is therefore 0x1001, and each step gives a new number.
   while (Table()->count < IOSPACE_MAX_PORTS) {
      ASSERT_NE(
         IOSpace_RegisterPort(vm, (uint16_t)(0x1000 + Table()->count), FakeDevicePort, &dev, "x"),
         nullptr);
   }
   EXPECT_EQ(IOSpace_RegisterPort(vm, 0x60, FakeDevicePort, &dev, "one too many"), nullptr);
   EXPECT_EQ(Table()->count, (uint32_t)IOSPACE_MAX_PORTS);
   // The refused port must leave no entry behind.
   EXPECT_EQ(IOSpace_Lookup(vm, 0x60), -1);
}

/* A port that yields one byte of a counter per item read and collects
 * written bytes. */
struct StringDevice {
   uint32_t next = 0xA0;
   std::vector<uint32_t> written;
   int calls = 0;
};

void
StringPort(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   StringDevice *d = static_cast<StringDevice *>(data);
   d->calls++;
   if (flags & IOSPACE_IN) {
      *value = size == 2 ? (d->next | (d->next + 1) << 8) : d->next;
      // Moves on by two whatever the size. For 2-byte items the first value is 0xA1A0, which lies
      // in guest memory as A0 A1, and the next is 0xA3A2.
      d->next += 2;
   } else {
      // Keeps only the bytes of the item, for example mask 0xFF for size 1. Size 4 is handled
      // apart because shifting a 32-bit value by 32 is undefined.
      d->written.push_back(*value & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1));
   }
}

TEST_F(IOSpaceTest, StringInFillsGuestMemoryItemByItem)
{
   StringDevice sd;
   IOSpace_RegisterPort(vm, 0x1F0, StringPort, &sd, "ide data");
   int index = IOSpace_Lookup(vm, 0x1F0);
   monitor.Script({[=](VM *vm) {
      uint32_t *b = vm->callBlock;
      // The guest address comes first here, so index and port sit one word later than in the
      // single port call. Word 4 is the item size and word 5 the length in bytes, not items: 6
      // bytes of size 2 make 3 handler calls.
      b[1] = 0x100; // guest address
      b[2] = (uint32_t)index;
      b[3] = 0x1F0;
      b[4] = 2;
      b[5] = 6;
      b[6] = IOSPACE_IN;
      return MONCALL_IOSPACE_STRING;
   }});
   monitor.Run(vm);
   EXPECT_EQ(sd.calls, 3);
   const uint8_t expect[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
   EXPECT_EQ(memcmp(&guestMem[0x100], expect, 6), 0);
   // The byte after the transfer must stay as it was.
   EXPECT_EQ(guestMem[0x106], 0);
   bool told = false;
   // The host wrote guest memory behind the monitor's back, so it has to report the address and
   // byte count in an action.
   for (const MonitorAction &a : monitor.actions) {
      told = told || (a.code == MACTION_MEM_WRITTEN && a.arg1 == 0x100 && a.arg2 == 6);
   }
   EXPECT_TRUE(told);
}

TEST_F(IOSpaceTest, StringOutReadsGuestMemory)
{
   StringDevice sd;
   IOSpace_RegisterPort(vm, 0x378, StringPort, &sd, "lpt");
   const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
   memcpy(&guestMem[0x200], bytes, 8);
   int index = IOSpace_Lookup(vm, 0x378);
   monitor.Script({[=](VM *vm) {
      uint32_t *b = vm->callBlock;
      b[1] = 0x200;
      b[2] = (uint32_t)index;
      b[3] = 0x378;
      b[4] = 4;
      b[5] = 8;
      b[6] = IOSPACE_OUT;
      return MONCALL_IOSPACE_STRING;
   }});
   monitor.Run(vm);
   // Items are put together low byte first: 01 02 03 04 becomes 0x04030201, and 8 bytes of size 4
   // make two calls.
   EXPECT_EQ(sd.written, std::vector<uint32_t>({0x04030201u, 0x08070605u}));
}

TEST_F(IOSpaceTest, StringCallsOutsideLimitsAreRefused)
{
   StringDevice sd;
   IOSpace_RegisterPort(vm, 0x1F0, StringPort, &sd, "ide data");
   const uint32_t ram = FAKE_RAM_PAGES * 4096;
   // 4098 is a whole number of 2-byte items, so only its length can be at fault. At ram - 2 the
   // first item would fit and the second not. 0xFFFFFFFE + 4 wraps to 2 in 32 bits, so a plain
   // end-of-range sum would look valid.
   struct Case {
      const char *what;
      uint32_t addr, item, count, flags;
   } cases[] = {
      {"beyond the buffer", 0, 2, 4098, IOSPACE_IN},
      {"item size 0", 0, 0, 4, IOSPACE_IN},
      {"item size 3", 0, 3, 6, IOSPACE_IN},
      {"past the end of RAM", ram - 2, 2, 4, IOSPACE_IN},
      {"reading past RAM", ram, 1, 1, IOSPACE_OUT},
      {"address wraps", 0xFFFFFFFEu, 2, 4, IOSPACE_IN},
   };
   int index = IOSpace_Lookup(vm, 0x1F0);
   for (const Case &c : cases) {
      monitor.Script({[&](VM *vm) {
         uint32_t *b = vm->callBlock;
         b[1] = c.addr;
         b[2] = (uint32_t)index;
         b[3] = 0x1F0;
         b[4] = c.item;
         b[5] = c.count;
         b[6] = c.flags;
         return MONCALL_IOSPACE_STRING;
      }});
      monitor.Run(vm);
      vm->runState = VM_STATE_RUNNING;
      // The whole range is checked before the first item, so the device sees no part of a refused
      // transfer and loses no data to it.
      EXPECT_EQ(sd.calls, 0) << c.what;
      EXPECT_FALSE(MonitorAction_IsPending(vm, MACTION_MEM_WRITTEN)) << c.what;
   }
}

TEST_F(IOSpaceTest, SlotsArmWithOneActionWhileRunning)
{
   IOSpaceSlot *s0 = IOSpace_AllocSlot(vm);
   ASSERT_NE(s0, nullptr);
   EXPECT_EQ(s0->flags, IOSLOT_ALLOCATED);
   EXPECT_EQ(s0->writeMask, 0xFFFFFFFFu);

   IOSpace_SetSlot(vm, s0, 0x278, FakeDevicePort, &dev); // power-on: no action
   EXPECT_FALSE(MonitorAction_IsPending(vm, MACTION_SLOT_ARMED));
   /* ... but the port is in the table already, as the monitor would enter it. */
   int e = IOSpace_Lookup(vm, 0x278);
   ASSERT_GE(e, 0);
   // The slot number is in the low bits of the handler, here 0, beside the mark that tells slots
   // from other handlers.
   EXPECT_EQ(vm->ioSpace->table->entries[e].handler, IOSPACE_SLOT_HANDLER | 0u);

   IOSpaceSlot *s1 = IOSpace_AllocSlot(vm);
   // Slots are handed out in order from one array, so this one is number 1, the value used in the
   // call and expected in the action.
   ASSERT_EQ(s1, s0 + 1);
   // With this base, port 0x379 is register 1, so the read through the slot must give 0x22.
   dev.base = 0x378;
   monitor.Script({
      [&](VM *) { return MONCALL_LOG_NOOP; },
      [&](VM *vm) {
         /* The loop is running now. */
         IOSpace_SetSlot(vm, s1, 0x379, FakeDevicePort, &dev);
         // Word 1 is the slot number here, not an index into the port table.
         uint32_t *b = vm->callBlock;
         b[1] = 1;
         b[2] = 0x379;
         b[3] = 1;
         b[4] = IOSPACE_IN;
         b[5] = 0;
         return MONCALL_IOSPACE_SLOT;
      },
      [&](VM *vm) {
         EXPECT_EQ(vm->callBlock[1], 0x22u);
         // A slot that was never armed has no handler to run, so the device log checked below must
         // still hold one access.
         vm->callBlock[1] = 27; // the last slot: allocated but never armed
         return MONCALL_IOSPACE_SLOT;
      },
   });
   monitor.Run(vm);
   int armed = 0;
   for (const MonitorAction &a : monitor.actions) {
      if (a.code == MACTION_SLOT_ARMED) {
         // Slot 0 was set before the loop ran and needs no action, so only slot 1 may appear here.
         armed++;
         EXPECT_EQ(a.arg1, 1u);
      }
   }
   EXPECT_EQ(armed, 1);
   EXPECT_EQ(dev.log.size(), 1u);

   int more = 0;
   while (IOSpace_AllocSlot(vm) != nullptr) {
      more++;
   }
   // Two slots were taken above, and the search must end with null once the rest are used up.
   EXPECT_EQ(more, IOSPACE_SLOTS - 2);
}

} // namespace
