/*
 * The IDE monitor calls and completions over drives that run their
 * routines in this process: DMA set-up and start through the bus master,
 * programmed I/O with its interrupt delay, and the boot-record check.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "devices/disk/DiskRequest.h"
#include "devices/disk/PCIVide.h"
#include "lib/config/Config.h"

namespace {

// Plays the monitor's part: a test fills a call block, issues a numbered call, then checks the
// queued actions, the bus master registers in vide and the bytes in guestMem, buffer or md. DMA
// takes two calls, 339 (to memory) or 340 (from memory) to name the drive and sectors, then 344 to
// start the channel; programmed I/O takes one, 337 to read or 338 to write. Their completion is
// action 415, posted at once or when a poll runs after enough virtual time. Taking the actions
// empties the queue, so a check sees only what came since the last one.
enum : uint32_t { TABLE = 0x1000 };

// One memory disk of 2048 sectors sits behind drive IDE0:0 on channel 0. Drives made by AddDrive
// belong to the fixture, which frees them in TearDown.
class DiskCalls : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      DiskRequest_Reset();
      ASSERT_TRUE(PCIVide_PowerOn(vm));
      Disk_RegisterCalls(vm);
      vide = (VIDEBlock *)SharedArea_Alloc("VIDE", VIDE_BLOCK_SIZE);
      md = MemDisk_New(2048, 5);
      md->disk->geo = {2, 16, 63};
      buffer.assign(VIDE_TRANSFER_BUFFER, 0);
      Disk_SetTransferBuffer(0, buffer.data());
      drive = AddDrive("IDE0:0", 0, md->disk);
      TakeActions();
   }
   void
   TearDown() override
   {
      while (DiskDevice *d = Disk_FirstDrive()) {
         // Must come before the deletes: the loop asks for the first drive again and would get
         // freed memory back.
         Disk_RemoveDrive(d);
         FreeShared(d->shared);
         delete d->shared;
         delete d;
      }
      DiskRequest_Reset();
      MemDisk_Free(md);
      DeviceTest::TearDown();
   }
   DiskDevice *
   AddDrive(const char *label, uint32_t channel, Disk *disk)
   {
      DiskDevice *d = new DiskDevice{};
      d->hdr.vm = vm;
      strcpy(d->label, label);
      d->shared = new DiskShared{};
      d->shared->disk = disk;
      d->shared->channel = channel;
      d->shared->tryCoalesce = 1;
      d->shared->staging = (uint8_t *)malloc(DISK_STAGING_SIZE);
      Disk_AddDrive(d);
      return d;
   }
   /* Call-block words with the label at a byte offset. */
   static std::vector<uint32_t>
   Block(const char *label, uint32_t labelOffset, uint32_t first, uint32_t count)
   {
      // Index i is block word i + 1, at byte 4 * (i + 1), so index 5 lands at byte 24 and a label
      // meant for byte 8 starts at byte 4 of the vector. The zero fill supplies the label's
      // terminator.
      std::vector<uint32_t> w(12, 0); // words 1..12
      memcpy((uint8_t *)w.data() + labelOffset - 4, label, strlen(label));
      w[5] = first; // byte 24
      w[6] = count; // byte 28
      return w;
   }
   void
   StartBusMaster(uint32_t ch, bool toMemory)
   {
      vide->bm[ch].prdTableAddr = TABLE;
      vide->bm[ch].cmdReg = BM_CMD_START | (toMemory ? BM_CMD_TO_MEMORY : 0);
      MonitorCall(344, {ch});
   }
   // Drops the actions with other codes, so a test that needs several codes must take the actions
   // once and sort them itself.
   std::vector<MonitorAction>
   Codes(uint32_t code)
   {
      std::vector<MonitorAction> out;
      for (const MonitorAction &a : TakeActions()) {
         if (a.code == code) {
            out.push_back(a);
         }
      }
      return out;
   }

   VIDEBlock *vide = nullptr;
   MemDisk *md = nullptr;
   DiskDevice *drive = nullptr;
   std::vector<uint8_t> buffer;
};

TEST_F(DiskCalls, DMAReadPostsInvalidationsAndCompletion)
{
   struct Case {
      std::vector<PrdSpec> prds;
      uint32_t count;
      size_t writtenActions; // 409 posts
      // With five descriptors a single 418, naming the table and its length, stands in for the
      // 409s; with one or three it does not.
      size_t tableActions;   // 418 posts
   } cases[] = {
      {{{0x20000, 1024, true}}, 2, 1, 0},
      {{{0x20000, 512, false}, {0x30000, 512, false}, {0x40000, 1024, true}}, 4, 3, 0},
      {{{0x20000, 512, false},
        {0x21000, 512, false},
        {0x22000, 512, false},
        {0x23000, 512, false},
        {0x24000, 512, true}},
       5,
       0,
       1},
   };
   for (const Case &c : cases) {
      WritePrdTable(guestMem, TABLE, c.prds);
      MonitorCall(339, Block("IDE0:0", 4, 40, c.count));
      EXPECT_STREQ(vide->bm[0].diskLabel, "IDE0:0");
      // Sets a bit the transfer has to preserve and clears the INTR left by the previous case.
      vide->bm[0].statusReg = BM_STATUS_DMA0;
      StartBusMaster(0, true);
      std::vector<MonitorAction> all = TakeActions();
      size_t written = 0, table = 0, done = 0;
      for (const MonitorAction &a : all) {
         written += a.code == 409;
         table += a.code == 418;
         if (a.code == 415) {
            done++;
            EXPECT_EQ(a.arg1, 0u);
            EXPECT_EQ(a.arg2, (uint32_t)DISKSTATUS_SUCCESS);
         }
         if (a.code == 418) {
            EXPECT_EQ(a.arg1, TABLE);
            EXPECT_EQ(a.arg2, (uint32_t)c.prds.size());
         }
      }
      EXPECT_EQ(done, 1u);
      EXPECT_EQ(table, c.tableActions);
      if (c.writtenActions > 0) {
         /* Adjacent 409s may be merged by the queue; none is lost. */
         EXPECT_GE(written, 1u);
         EXPECT_LE(written, c.writtenActions);
      } else {
         EXPECT_EQ(written, 0u);
      }
      EXPECT_EQ(vide->bm[0].statusReg, BM_STATUS_DMA0 | BM_STATUS_INTR);
      EXPECT_EQ(vide->bm[0].cmdReg & BM_CMD_START, 0);
      EXPECT_EQ(memcmp(guestMem.data() + c.prds[0].addr, md->data.data() + 40 * 512, 512), 0);
      EXPECT_EQ(drive->shared->dmaDirection, (uint32_t)DISK_DMA_NONE);
   }
}

TEST_F(DiskCalls, DMAWriteThroughTheBusMaster)
{
   // The pieces meet inside a sector, at byte 256 of sector 7; 256 + 768 bytes fill two sectors.
   WritePrdTable(guestMem, TABLE, {{0x20000, 256, false}, {0x30000, 768, true}});
   memset(guestMem.data() + 0x20000, 0xA1, 256);
   memset(guestMem.data() + 0x30000, 0xB2, 768);
   MonitorCall(340, Block("IDE0:0", 4, 7, 2));
   StartBusMaster(0, false);
   EXPECT_EQ(Codes(415).size(), 1u);
   EXPECT_EQ(md->data[7 * 512], 0xA1);
   EXPECT_EQ(md->data[7 * 512 + 256], 0xB2);
   EXPECT_EQ(md->data[8 * 512 + 511], 0xB2);
}

TEST_F(DiskCalls, StartsThatDisagreeAreRefused)
{
   WritePrdTable(guestMem, TABLE, {{0x20000, 512, true}});
   struct Case {
      int setupCall; // 0: none since power-on
      bool toMemory;
   } cases[] = {{0, true}, {339, false}, {340, true}};
   for (const Case &c : cases) {
      DiskRequest_Reset();
      Disk_AddDrive(drive);
      // The direction is kept in the drive's shared block and the error bit in vide->bm, so both
      // are cleared here; otherwise one case would leak into the next.
      drive->shared->dmaDirection = DISK_DMA_NONE;
      memset(vide->bm, 0, sizeof vide->bm);
      if (c.setupCall != 0) {
         MonitorCall(c.setupCall, Block("IDE0:0", 4, 0, 1));
      }
      StartBusMaster(0, c.toMemory);
      // A refused start sets ERROR without ACTIVE and posts no completion, unlike a transfer that
      // starts and then fails.
      EXPECT_EQ(vide->bm[0].statusReg & (BM_STATUS_ACTIVE | BM_STATUS_ERROR), BM_STATUS_ERROR)
         << c.setupCall;
      EXPECT_TRUE(Codes(415).empty()) << c.setupCall;
   }
}

TEST_F(DiskCalls, AFailedTransferLeavesTheChannelActiveUntilTheGuestStopsIt)
{
   /* The second descriptor lies past guest memory. */
   WritePrdTable(guestMem, TABLE, {{0x20000, 512, false}, {HARNESS_RAM_PAGES * 4096u, 512, true}});
   MonitorCall(339, Block("IDE0:0", 4, 0, 2));
   StartBusMaster(0, true);
   std::vector<MonitorAction> done = Codes(415);
   ASSERT_EQ(done.size(), 1u);
   EXPECT_NE(done[0].arg2, (uint32_t)DISKSTATUS_SUCCESS);
   EXPECT_EQ(vide->bm[0].statusReg, BM_STATUS_ACTIVE | BM_STATUS_ERROR | BM_STATUS_INTR);
   vide->bm[0].cmdReg = 0;
   // Call 344 makes the handler look at the cleared start bit and drop ACTIVE.
   MonitorCall(344, {0});
   EXPECT_EQ(vide->bm[0].statusReg & BM_STATUS_ACTIVE, 0);
}

TEST_F(DiskCalls, ProgrammedIOCompletionWaitsForTheInterruptDelay)
{
   struct Case {
      uint8_t issued;
      uint32_t elapsed;
      uint32_t delay;
   } cases[] = {{1, 30, 70}, {1, 1, 99}, {1, 0, 0}, {1, 100, 0}, {1, 5000, 0}, {0, 30, 0}};
   // The delay is what remains of 100 units since the issue: 30 elapsed leaves 70, 100 or more
   // leaves 0. Zero elapsed also gives 0, not 100, as does a drive without the issued mark.
   for (const Case &c : cases) {
      drive->issuedSinceHalt = c.issued;
      drive->issueTime = 1000;
      EXPECT_EQ(DiskHaltDelay(drive, 1000 + c.elapsed), c.delay) << c.elapsed;
   }

   drive->shared->status = DISKSTATUS_SUCCESS;
   drive->issuedSinceHalt = 1;
   drive->issueTime = Poll_GetVtime(vm) - 30;
   DiskIntrContinuation(drive);
   EXPECT_EQ(drive->interruptDelay, 70u);
   AdvanceVirtual(69);
   RunPoll();
   EXPECT_TRUE(Codes(415).empty());
   AdvanceVirtual(2);
   RunPoll();
   EXPECT_EQ(Codes(415).size(), 1u);

   drive->issueTime = Poll_GetVtime(vm) - 30;
   drive->issuedSinceHalt = 1;
   // Clears the mark set just above, so the same 30-unit-old request completes at once, without a
   // poll.
   DiskClearHaltMarks();
   DiskIntrContinuation(drive);
   EXPECT_EQ(Codes(415).size(), 1u);
}

TEST_F(DiskCalls, ProgrammedIOReadAndWrite)
{
   // Calls 337 and 338 take the label at byte 8, not 4; word 8 returns the byte count, 2048 here.
   MonitorCall(337, Block("IDE0:0", 8, 3, 4));
   EXPECT_EQ(vm->callBlock[8], 4u * 512);
   EXPECT_EQ(memcmp(buffer.data(), md->data.data() + 3 * 512, 4 * 512), 0);
   std::vector<MonitorAction> done = Codes(415);
   ASSERT_EQ(done.size(), 1u);
   EXPECT_EQ(done[0].arg2, (uint32_t)DISKSTATUS_SUCCESS);

   memset(buffer.data(), 0x77, 512);
   MonitorCall(338, Block("ide0:0", 8, 2047, 1));
   EXPECT_EQ(md->data[2047 * 512], 0x77);
   EXPECT_EQ(Codes(415).size(), 1u);

   /* Past the disk's end, or more than the transfer buffer holds. */
   MonitorCall(338, Block("IDE0:0", 8, 2047, 2));
   // A request that cannot be done still posts exactly one 415, with a failing status.
   done = Codes(415);
   ASSERT_EQ(done.size(), 1u);
   EXPECT_NE(done[0].arg2, (uint32_t)DISKSTATUS_SUCCESS);
   MonitorCall(337, Block("IDE0:0", 8, 0, 65));
   done = Codes(415);
   ASSERT_EQ(done.size(), 1u);
   EXPECT_NE(done[0].arg2, (uint32_t)DISKSTATUS_SUCCESS);
}

TEST_F(DiskCalls, MinimumVirtualTimeHoldsTheCompletion)
{
   drive->shared->minVirtualTimeUs = 2000;
   DiskClearHaltMarks();
   MonitorCall(338, Block("IDE0:0", 8, 0, 1));
   EXPECT_TRUE(Codes(415).empty());
   AdvanceVirtual(1999);
   RunPoll();
   EXPECT_TRUE(Codes(415).empty());
   AdvanceVirtual(1);
   RunPoll();
   EXPECT_EQ(Codes(415).size(), 1u);
}

TEST_F(DiskCalls, InfoCallReportsDrivesAndRereadsTheDelay)
{
   // AddDrive leaves this geometry zero. The call returns the second field before the first, so
   // {2, 16, 63} comes back as 16, 2, 63.
   drive->shared->geo = md->disk->geo;
   Config_SetLong(250, "aio.vtdelay");
   MonitorCall(336, Block("IDE0:0", 4, 0, 0));
   const uint8_t *b = (const uint8_t *)vm->callBlock;
   EXPECT_EQ(b[24], 1);
   EXPECT_EQ(vm->callBlock[8], 16u);
   EXPECT_EQ(vm->callBlock[9], 2u);
   EXPECT_EQ(vm->callBlock[10], 63u);
   EXPECT_EQ(Disk_InterruptDelaySetting(), 250u);
   Config_SetLong(120, "aio.vtdelay");
   // No such drive exists, so the presence byte becomes 0, yet the delay is still reread.
   MonitorCall(336, Block("IDE1:0", 4, 0, 0));
   EXPECT_EQ(b[24], 0);
   EXPECT_EQ(Disk_InterruptDelaySetting(), 120u);
}

TEST_F(DiskCalls, BootRecordCheckAfterAReadOfSectorZero)
{
   MonitorCall(337, Block("IDE0:0", 8, 0, 1));
   ASSERT_TRUE(Disk_BootRecordWatch());
   EXPECT_EQ(memcmp(Disk_KeptBootRecord(), md->data.data(), 512), 0);
   posts.clear();
   MonitorCall(343, {});
   ASSERT_FALSE(posts.empty());
   EXPECT_EQ(posts.back().key, "msg.bogusmbr");
   EXPECT_EQ(vm->runState, (uint32_t)VM_STATE_POWEROFF_REQUESTED);

   // A DMA set-up ends the watch, even one for sector 0, so call 343 then posts nothing.
   MonitorCall(339, Block("IDE0:0", 4, 0, 1));
   EXPECT_FALSE(Disk_BootRecordWatch());
   posts.clear();
   MonitorCall(343, {});
   EXPECT_TRUE(posts.empty());
}

} // namespace

namespace {

uint32_t gPacketWord8;
// Leaves result byte 3 unwritten, yet the test expects 0 there, so the caller has to pass in a
// zeroed result. Bytes 4 and 5 hold the length 0x1234, low byte first.
DiskStatus
FakePacket(Disk *, void *words, void *result, void *buf)
{
   gPacketWord8 = ((uint32_t *)words)[8];
   uint8_t *r = (uint8_t *)result;
   r[0] = 5;
   r[1] = 0x24;
   r[2] = 1;
   r[4] = 0x34;
   r[5] = 0x12;
   memset(buf, 0xAB, 16);
   return 0; // the medium was not touched
}

TEST_F(DiskCalls, AtapiPacketPostsItsResult)
{
   md->disk->idePacket = FakePacket;
   drive->shared->activityCount = 3;
   std::vector<uint32_t> words = Block("IDE0:0", 4, 0, 0);
   words[7] = 0xCAFEF00D; // word 8 of the block
   MonitorCall(342, words);
   EXPECT_EQ(gPacketWord8, 0xCAFEF00Du);
   std::vector<MonitorAction> done = Codes(414);
   ASSERT_EQ(done.size(), 1u);
   // Result bytes 0 to 3 packed low byte first, 0x00012405.
   EXPECT_EQ(done[0].arg1, 5u | 0x24u << 8 | 1u << 16 | 0u << 24);
   EXPECT_EQ(done[0].arg2, 0x1234u);
   EXPECT_EQ(buffer[15], 0xAB);
   /* Raised by the request, lowered again: no medium access. */
   EXPECT_EQ(drive->shared->activityCount, 3);
}

} // namespace
