// The monitor's run loop driven by a small stand-in for user level: the
// hand-shake, a user-level port, halts, actions and virtual time.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "monitor/vmm/VmmEntry.h"
#include "monitor/vmm/VmmShared.h"

namespace {

enum : uint32_t {
   RAM_SIZE = 2 << 20,
   CODE = 0xF0100,
   PORT = 0x1234,
   MHZ = 1000,
};

uint8_t *
Map32(size_t size)
{
   void *p =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
   EXPECT_NE(p, MAP_FAILED);
   return static_cast<uint8_t *>(p);
}

uint32_t
Addr(const void *p)
{
   return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

class VmmRunTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      shared_ = Map32(VMM_SHARED_SIZE);
      low_ = Map32(48 * 1024);
      ram_ = Map32(RAM_SIZE);
      flash_ = Map32(0x80000);
      memset(flash_, 0xFF, 0x80000);
      /* Reset vector: jmp F000:0100. */
      const uint8_t jump[] = {0xEA, 0x00, 0x01, 0x00, 0xF0};
      memcpy(flash_ + 0x7FFF0, jump, sizeof jump);
      ops_ = Vmm_GetEntryOps();
      uint32_t record[11] = {6026, 0, (uint32_t)-1, Addr(shared_), Addr(low_ + 0xB000), 0, 0, 0, 0,
                             MHZ,  0};
      VmmServices services = {nullptr, nullptr, nullptr, MHZ, nullptr, nullptr, 0};
      ASSERT_EQ(ops_->initVM(record, &services), 0);
      Misc()[VMM_MISC_MHZ] = MHZ;
      next_ = 1776;
   }
   void
   TearDown() override
   {
      ops_->release();
      munmap(shared_, VMM_SHARED_SIZE);
      munmap(low_, 48 * 1024);
      munmap(ram_, RAM_SIZE);
      munmap(flash_, 0x80000);
   }
   /* The next call that is not a poll or a log line (311, 312 come at the host's pace). */
   int32_t
   Next()
   {
      for (;;) {
         int32_t call = ops_->runVM();
         if (call == 336) {
            memset(Block() + 1, 0, 65 * 4); // disk information: no drive here
            continue;
         }
         if (call != 311 && call != 312 && call != 307) {
            return call;
         }
      }
   }
   uint32_t *
   Block()
   {
      return reinterpret_cast<uint32_t *>(shared_ + VMM_OFF_RPC_BLOCK);
   }
   uint32_t *
   Misc()
   {
      return reinterpret_cast<uint32_t *>(shared_ + VMM_OFF_MISC);
   }
   uint32_t
   Reg(int n)
   {
      uint32_t v;
      memcpy(&v, shared_ + VMM_OFF_VCPU + 8 + 4 * n, 4);
      return v;
   }
   uint64_t
   Tsc()
   {
      uint64_t v;
      memcpy(&v, shared_ + VMM_OFF_VCPU + 1336, 8);
      return v;
   }
   void
   SetTsc(uint64_t v)
   {
      memcpy(shared_ + VMM_OFF_VCPU + 1336, &v, 8);
   }
   template <typename T>
   T *
   At(uint32_t off)
   {
      return reinterpret_cast<T *>(shared_ + off);
   }

   /* Answers what user level answers during the hand-shake; returns the
    * first call after it. */
   int32_t
   Start(const std::vector<uint8_t> &code)
   {
      memcpy(ram_ + CODE, code.data(), code.size());
      int layoutCalls = 0;
      for (;;) {
         int32_t call = ops_->runVM();
         if (call == 302) {
            layoutCalls++;
            continue;
         }
         if (call != 303) {
            EXPECT_EQ(layoutCalls, VMM_LAYOUT_ENTRIES);
            if (call == 336) {
               memset(Block() + 1, 0, 65 * 4);
            }
            return call == 311 || call == 312 || call == 307 || call == 336 ? Next() : call;
         }
         uint32_t size = Block()[1];
         const char *name = reinterpret_cast<const char *>(&Block()[3]);
         Block()[2] = next_;
         if (strcmp(name, "PhysMem") == 0) {
            FillPhysMem();
         } else if (strcmp(name, "IOSpace") == 0) {
            ports_ = next_;
            VmmPortTable *t = At<VmmPortTable>(next_);
            t->count = 1;
            t->entries[0] = VmmPortEntry{PORT, 0, 0x80000001u, 0, 0};
         } else if (strcmp(name, "A20Lines") == 0) {
            shared_[next_] = 1; // the gate passes address line 20, as after user level's power-on
         } else if (strcmp(name, "MonitorAction") == 0) {
            actions_ = next_;
         }
         next_ += (size + 7) & ~7u;
      }
   }
   void
   FillPhysMem()
   {
      physMem_ = next_;
      VmmPhysMem *pm = At<VmmPhysMem>(next_);
      pm->ramPages = RAM_SIZE >> 12;
      pm->ranges[0] = VmmMemRange{0, (RAM_SIZE >> 12) - 1, 0, {0, 0, 0}, Addr(ram_), 0};
      pm->ranges[1] = VmmMemRange{0xFFF80, 0xFFFFF, 0, {0, 0, 0}, Addr(flash_), 0};
      pm->count = 2;
      pm->romRO = romRO_;
      pm->romWO = romWO_;
   }
   void
   Post(uint32_t code, uint32_t a1, uint32_t a2)
   {
      VmmActionQueue *q = At<VmmActionQueue>(actions_);
      q->entries[q->count++] = VmmAction{code, {a1, a2, 0}};
   }

   uint8_t *shared_, *low_, *ram_, *flash_;
   const VmmEntryOps *ops_;
   uint32_t next_, actions_ = 0, ports_ = 0, physMem_ = 0;
   uint16_t romRO_ = 0, romWO_ = 0;
};

TEST_F(VmmRunTest, UserLevelPortsAndHalt)
{
   /* mov dx,0x1234; in al,dx; mov bl,al; inc al; out dx,al; cli; hlt */
   int32_t call = Start({0xBA, 0x34, 0x12, 0xEC, 0x88, 0xC3, 0xFE, 0xC0, 0xEE, 0xFA, 0xF4});
   ASSERT_EQ(call, 321);
   EXPECT_EQ(Block()[1], 0u); // table index
   EXPECT_EQ(Block()[2], (uint32_t)PORT);
   EXPECT_EQ(Block()[3], 1u); // size
   EXPECT_EQ(Block()[4], 1u); // IN
   Block()[1] = 0x5A;         // the answer
   ASSERT_EQ(Next(), 321);
   EXPECT_EQ(Block()[4], 2u); // OUT
   EXPECT_EQ(Block()[5], 0x5Bu);
   EXPECT_EQ(Reg(3) & 0xFF, 0x5Au); // EBX in vcpu[0] at the return
   ASSERT_EQ(Next(), 316);
   EXPECT_EQ(Reg(0) & 0xFF, 0x5Bu);
   /* Halted with interrupts off: it stays halted. */
   EXPECT_EQ(Next(), 316);
}

TEST_F(VmmRunTest, VirtualTimeStandsStillOutsideTheGuest)
{
   ASSERT_EQ(Start({0xFA, 0xF4}), 316); // cli; hlt
   uint64_t t0 = Tsc();
   usleep(50000);
   ASSERT_EQ(Next(), 316);
   uint64_t t1 = Tsc();
   /* 50 ms outside would be far more than this at any host speed. */
   EXPECT_LT(t1 - t0, 20000000u);
   /* User level advances it (a halt waits), and the monitor keeps that. */
   SetTsc(t1 + 1000000000u);
   ASSERT_EQ(Next(), 316);
   EXPECT_GE(Tsc(), t1 + 1000000000u);
}

TEST_F(VmmRunTest, VirtualTimeRunsWithTheGuest)
{
   memcpy(ram_ + CODE, "\xEB\xFE", 2); // jmp $
   int32_t call = 0;
   while (call != 311 && call != 312) {
      call = ops_->runVM();
      Block()[2] = call == 303 ? next_ : Block()[2];
      if (call == 303) {
         uint32_t size = Block()[1];
         if (strcmp(reinterpret_cast<const char *>(&Block()[3]), "PhysMem") == 0) {
            FillPhysMem();
         } else if (strcmp(reinterpret_cast<const char *>(&Block()[3]), "A20Lines") == 0) {
            shared_[next_] = 1;
         }
         next_ += (size + 7) & ~7u;
      }
   }
   uint64_t t0 = Tsc();
   int polls = 0;
   for (int i = 0; i < 40; i++) {
      call = ops_->runVM();
      ASSERT_TRUE(call == 311 || call == 312) << call;
      polls += call == 311;
   }
   /* Forty returns of at least a millisecond of host time each. */
   EXPECT_GT(Tsc() - t0, 20000000u);
   EXPECT_GE(polls, 1);
}

TEST_F(VmmRunTest, DeadlineReturnsCall314)
{
   /* mov dx,0x1234; out dx,al; jmp $ */
   ASSERT_EQ(Start({0xBA, 0x34, 0x12, 0xEE, 0xEB, 0xFE}), 321);
   Misc()[VMM_MISC_DEADLINE] = (uint32_t)Tsc() + 1000;
   EXPECT_EQ(Next(), 314);
}

TEST_F(VmmRunTest, GuestMemoryWrittenByUserLevelIsRunAfterAction409)
{
   /* mov dx,0x1234; mov al,1; out dx,al; jmp -5 (back to mov al) */
   ASSERT_EQ(Start({0xBA, 0x34, 0x12, 0xB0, 0x01, 0xEE, 0xEB, 0xFB}), 321);
   EXPECT_EQ(Block()[5], 1u);
   ram_[CODE + 4] = 0x07; // mov al,7
   Post(409, CODE, 8);
   ASSERT_EQ(Next(), 321);
   EXPECT_EQ(Block()[5], 7u);
}

TEST_F(VmmRunTest, DeviceRomRangeAppearsAndGoesWithAction412)
{
   /* mov ax,0xB000; mov ds,ax; mov dx,0x1234; mov al,[0]; out dx,al; jmp -6 (to mov al) */
   ASSERT_EQ(
      Start({0xB8, 0x00, 0xB0, 0x8E, 0xD8, 0xBA, 0x34, 0x12, 0xA0, 0x00, 0x00, 0xEE, 0xEB, 0xFA}),
      321);
   EXPECT_EQ(Block()[5], 0xFFu) << "nothing at 0xB0000 here";
   uint8_t *rom = Map32(0x4000);
   rom[0] = 0x55;
   VmmPhysMem *pm = At<VmmPhysMem>(physMem_);
   pm->ranges[2] = VmmMemRange{0xB0, 0xB3, 0, {0, 0, 0}, Addr(rom), 0};
   pm->count = 3;
   Post(412, 0, 0);
   Post(409, 0xB0000, 0x4000);
   ASSERT_EQ(Next(), 321);
   EXPECT_EQ(Block()[5], 0x55u) << "the ROM is mapped";
   pm->ranges[2] = VmmMemRange{};
   pm->count = 2;
   Post(412, 0, 0);
   Post(409, 0xB0000, 0x4000);
   ASSERT_EQ(Next(), 321);
   EXPECT_EQ(Block()[5], 0xFFu) << "the page no longer reaches the ROM";
   munmap(rom, 0x4000);
}

TEST_F(VmmRunTest, AnArmedSlotEntersTheTableAndIsServedWithCall323)
{
   /* out dx,al on 0x1234 first, so that user level can arm the slot;
    * then mov dx,0x2F8; in al,dx; out dx,al; cli; hlt */
   ASSERT_EQ(Start({0xBA, 0x34, 0x12, 0xEE, 0xBA, 0xF8, 0x02, 0xEC, 0xEE, 0xFA, 0xF4}), 321);
   VmmPortTable *t = At<VmmPortTable>(ports_);
   t->slots[3].flags = 3;
   t->slots[3].port = 0x2F8;
   t->slots[3].writeMask = 0xFF;
   Post(421, 3, 0);
   ASSERT_EQ(Next(), 323);
   ASSERT_EQ(t->count, 2u);
   EXPECT_EQ(t->entries[0].port, 0x2F8); // kept in port order
   EXPECT_EQ(t->entries[1].port, 0x1234);
   EXPECT_EQ(Block()[1], 3u);
   EXPECT_EQ(Block()[2], 0x2F8u);
   EXPECT_EQ(Block()[4], 1u);
   Block()[1] = 0x42;
   ASSERT_EQ(Next(), 323);
   EXPECT_EQ(Block()[4], 2u);
   EXPECT_EQ(Block()[5], 0x42u);
   EXPECT_EQ(t->slots[3].value, 0x42u);
}

TEST_F(VmmRunTest, ShadowedRomPagesDropWritesOrSendThemToTheStore)
{
   /* The fifth page of MonLow names the BIOS shadow store. */
   uint8_t *store = Map32(256 * 1024);
   uint32_t fifth[3] = {0x534F4942u, Addr(store), 0};
   memcpy(low_ + 0x8000, fifth, sizeof fifth);
   romRO_ = 0xFFFF; // every 16 KB page of 0xC0000-0xFFFFF write-protected
   romWO_ = 0x8000; // page 15 (0xFC000-0xFFFFF) writes to the store
   /* mov ax,0xF000; mov ds,ax; mov byte [0xC000],0x42; mov byte [0x0200],0x43;
    * mov dx,0x1234; out dx,al; cli; hlt */
   ASSERT_EQ(Start({0xB8, 0x00, 0xF0, 0x8E, 0xD8, 0xC6, 0x06, 0x00, 0xC0, 0x42, 0xC6,
                    0x06, 0x00, 0x02, 0x43, 0xBA, 0x34, 0x12, 0xEE, 0xFA, 0xF4}),
             321);
   EXPECT_EQ(store[0xFC000 - 0xC0000], 0x42); // the write reached the shadow store
   EXPECT_EQ(ram_[0xFC000], 0x00);            // and not what the guest reads
   EXPECT_EQ(ram_[0xF0200], 0x00);            // a protected page dropped its write
   EXPECT_EQ(store[0xF0200 - 0xC0000], 0x00);
   munmap(store, 256 * 1024);
}

} // namespace
