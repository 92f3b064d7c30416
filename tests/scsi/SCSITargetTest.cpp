/*
 * SCSITargetTest.cpp --
 *
 *    The targets behind the adapter, reached through CCBs: the bus's CDB
 *    checks, the generic and disk commands (INQUIRY, MODE SENSE, READ
 *    CAPACITY, absent units, empty ids), the pass-through target over a
 *    fake generic driver, and the option ROM's boot table.
 */
#include <cstring>
#include <string>

#include "SCSIFixture.h"
#include "core/images/Loader.h"
#include "devices/scsi/BusLogicPCI.h"
#include "devices/scsi/SCSIPassthru.h"
#include "lib/config/Config.h"

namespace {

// Reaches the targets behind the adapter by sending CDBs in CCBs and checking the data, sense and
// status that come back. TargetTest::Run does one such round trip and leaves the answer at DATA
// and the sense at SENSE until the next call. The boot table test instead works on a ROM image in
// a local buffer and checks its checksums and tables. The pass-through tests swap the host's
// generic driver for functions that share the global gFake, which has to be reset for each test.
const uint32_t CCB = 0x20000;
const uint32_t DATA = 0x40000;
const uint32_t SENSE = 0x30000;

class TargetTest : public SCSITest {
public:
   /* Runs one CCB on target id and answers its incoming mailbox. */
   Inbox
   Run(uint8_t id, std::vector<uint8_t> cdb, uint32_t len, uint8_t lun = 0)
   {
      // Sets up the rings on the first call, so a test can go straight to its commands.
      if (mboxCount == 0) {
         InitMailboxes(8);
      }
      CCBSpec c;
      c.target = id;
      c.lun = lun;
      c.cdb = std::move(cdb);
      c.dataPtr = DATA;
      c.dataLen = len;
      c.sensePtr = SENSE;
      c.senseLen = 18;
      // Fresh fill patterns keep data or sense left by an earlier call from satisfying a check.
      // The data fill covers 4096 bytes, less than the largest read here.
      memset(guestMem.data() + DATA, 0xEE, 4096);
      memset(guestMem.data() + SENSE, 0, 32);
      PutCCB(CCB, c);
      Start(next % mboxCount, CCB);
      Inbox in = Incoming(next % mboxCount);
      ClearInbox(next % mboxCount);
      Out(BASE, BL_CTRL_INTR_RESET);
      // Moves on last, so that starting, reading and clearing use the same slot, and in step with
      // the adapter's own place in the rings.
      next++;
      return in;
   }
   std::string
   Text(uint32_t at, uint32_t n)
   {
      return std::string((const char *)guestMem.data() + at, n);
   }
   uint32_t next = 0;
};

TEST_F(TargetTest, InquiryFieldsFitTheAllocation)
{
   AddDisk(0, 2);
   // The answer holds whole fields. 12 bytes have room for the 8-byte header but not for the
   // vendor name ending at 16; 20 have room for the vendor but not for the product name ending at
   // 32. The written column picks which texts are checked.
   const struct {
      uint32_t alloc;
      uint8_t additional;
      uint32_t written;
   } kCases[] = {{36, 30, 36}, {12, 2, 8}, {20, 10, 16}};
   for (const auto &c : kCases) {
      Inbox in = Run(0, {0x12, 0, 0, 0, (uint8_t)c.alloc, 0}, c.alloc);
      EXPECT_EQ(in.code, BL_MBI_DONE);
      EXPECT_EQ(guestMem[DATA + 0], 0x00) << "qualifier 0, disk";
      EXPECT_EQ(guestMem[DATA + 2], 2);
      EXPECT_EQ(guestMem[DATA + 4], c.additional) << c.alloc;
      EXPECT_EQ(guestMem[DATA + c.alloc], 0xEE) << "nothing past the allocation";
      if (c.written >= 16) {
         EXPECT_EQ(Text(DATA + 8, 8), "Ostrel  ");
      }
      if (c.written == 36) {
         EXPECT_EQ(Text(DATA + 16, 16), "Virtual hard dri");
         EXPECT_EQ(Text(DATA + 32, 4), "1.0 ");
         EXPECT_EQ(guestMem[DATA + 7], 0x73);
      }
   }
}

TEST_F(TargetTest, BusChecksAndAbsentUnits)
{
   AddDisk(0, 2);
   // READ(6) in a 10-byte CDB.
   Inbox in = Run(0, {0x08, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 512);
   // Opcode 0x08 is in group 0, whose CDBs are six bytes long, so ten bytes do not match it.
   EXPECT_EQ(in.host, 0x1A);
   EXPECT_EQ(in.code, BL_MBI_ERROR);
   // An empty id: no device answers.
   in = Run(5, {0x00, 0, 0, 0, 0, 0}, 0);
   // Selection timeout, what an adapter reports when no target answers.
   EXPECT_EQ(in.host, 0x11);
   // Logical unit 1 of the disk: not ready, unit absent; INQUIRY answers.
   in = Run(0, {0x00, 0, 0, 0, 0, 0}, 0, 1);
   EXPECT_EQ(in.target, SCSI_STATUS_CHECK);
   EXPECT_EQ(guestMem[SENSE + 2], SCSI_KEY_NOT_READY);
   EXPECT_EQ(guestMem[SENSE + 12], 0x05);
   in = Run(0, {0x12, 0, 0, 0, 36, 0}, 36, 1);
   EXPECT_EQ(in.code, BL_MBI_DONE);
   EXPECT_EQ(guestMem[DATA], 0x7F) << "qualifier 3, no device type";
   // An opcode the disk does not know.
   in = Run(0, {0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
   EXPECT_EQ(in.host, 0x16);
}

TEST_F(TargetTest, ModeSenseAllPagesAndCapacity)
{
   AddDisk(0, 1000);
   Inbox in = Run(0, {0x1A, 0, 0x3F, 0, 255, 0}, 255);
   ASSERT_EQ(in.code, BL_MBI_DONE);
   // Header, then pages 1, 2, 3, 4, 9, 10.
   EXPECT_EQ(guestMem[DATA], 3 + 8 + 14 + 24 + 24 + 10 + 10);
   // Pages 2 and 10 of the generic target are all zero, their code too.
   const uint32_t kPages[][3] = {{1, 8, 1},  {2, 14, 0}, {3, 24, 3},
                                 {4, 24, 4}, {9, 10, 9}, {10, 10, 0}};
   // A row holds the page number, its size in bytes and the code byte expected. The pages follow a
   // 4-byte header, and a page of the wrong size would shift the checks after it. The pages take
   // 90 bytes; with the three header bytes after the length byte that makes the 93 checked above.
   uint32_t at = DATA + 4;
   for (const auto &p : kPages) {
      EXPECT_EQ(guestMem[at], p[2]) << "page at offset " << at - DATA;
      if (p[0] == 3) {
         EXPECT_EQ(guestMem[at + 11], 63) << "sectors a track";
      }
      if (p[0] == 4) {
         // High byte first: 1000 is 0x03 and 0xE8.
         EXPECT_EQ(guestMem[at + 3] << 8 | guestMem[at + 4], 1000) << "cylinders";
         EXPECT_EQ(guestMem[at + 5], 16) << "heads";
      }
      at += p[1];
   }
   // Saved values are refused.
   in = Run(0, {0x1A, 0, 0xFF, 0, 255, 0}, 255);
   EXPECT_EQ(in.target, SCSI_STATUS_CHECK);
   EXPECT_EQ(guestMem[SENSE + 12], 0x39);

   in = Run(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
   EXPECT_EQ(in.code, BL_MBI_DONE);
   uint32_t last = (uint32_t)guestMem[DATA] << 24 | guestMem[DATA + 1] << 16 |
                   guestMem[DATA + 2] << 8 | guestMem[DATA + 3];
   // 1000 x 16 x 63 is 1008000 sectors, and READ CAPACITY gives the last block, not the count.
   EXPECT_EQ(last, 1007999u);
   EXPECT_EQ(guestMem[DATA + 6] << 8 | guestMem[DATA + 7], 512);
}

TEST_F(TargetTest, ReadSixWithCountZeroMovesTwoHundredFiftySixSectors)
{
   MemDisk *md = AddDisk(0, 2);
   // The CDB asks for block 3 with a count byte of 0, which READ(6) defines as 256 blocks, 131072
   // bytes in all.
   Inbox in = Run(0, {0x08, 0, 0, 3, 0, 0}, 256 * 512);
   EXPECT_EQ(in.code, BL_MBI_DONE);
   EXPECT_EQ(memcmp(guestMem.data() + DATA, md->data.data() + 3 * 512, 256 * 512), 0);
}

/* ---- the option ROM's boot table ---------------------------------------- */

TEST_F(TargetTest, BootTableListsTheBootableDisks)
{
   AddDisk(0, 2);
   AddDisk(3, 2);
   // drives follows the order of the AddDisk calls, so index 1 is the disk at id 3. 32 needs six
   // bits, which is why its mask is 63 and not 31.
   drives[1]->shared->geo.sectors = 32; // mask 63 for 32 sectors
   std::vector<uint8_t> rom(16384, 0xFF);
   uint32_t n = 0;
   Config_SetString(SBIOS_IMAGE, "old.sbios"); // the image the build made
   ASSERT_TRUE(Loader_LoadSCSIBIOS(nullptr, rom.data(), (uint32_t)rom.size(), &n));
   PCIScsi_PatchImage(rom.data(), (uint32_t)rom.size(), 0xC020);
   // The image gives its own length in 512-byte blocks. The checksum covers that length, not the
   // whole 16 KB buffer.
   uint32_t size = rom[SBIOS_BLOCKS] * 512u;
   uint8_t sum = 0;
   for (uint32_t i = 0; i < size; i++) {
      sum = (uint8_t)(sum + rom[i]);
   }
   EXPECT_EQ(sum, 0) << "the patched image sums to zero";
   auto u16 = [&](uint32_t at) { return (uint32_t)(rom[at] | rom[at + 1] << 8); };
   uint32_t io = 0;
   // Looks for the patched port number as a low-byte-first word within the bytes loaded, stopping
   // at the first match.
   for (uint32_t at = 0x20; at + 1 < n && io == 0; at++) {
      if (u16(at) == 0xC020) {
         io = at;
      }
   }
   EXPECT_NE(io, 0u) << "the I/O base is in the image";

   EXPECT_EQ(PCIScsi_BuildTableAt(a, rom.data(), (uint32_t)rom.size()), 0x120u);
   // These locations hold 16-bit offsets into the image. They are read after the table is built,
   // and the tables are then followed through them.
   uint32_t order = u16(SBIOS_BOOT_ORDER), geo = u16(SBIOS_GEOMETRY);
   uint32_t totals = u16(SBIOS_TOTALS), pnp = u16(SBIOS_PNP_HEADER);
   EXPECT_EQ(rom[order], 0);
   EXPECT_EQ(rom[order + 1], 3);
   // A geometry entry is 8 bytes, indexed by target id: sectors, sector mask, then heads. The disk
   // at id 3 is therefore at geo + 24.
   EXPECT_EQ(u16(geo + 0), 63u);
   EXPECT_EQ(u16(geo + 2), 63u);
   EXPECT_EQ(u16(geo + 4), 16u);
   EXPECT_EQ(u16(geo + 8 * 3), 32u);
   EXPECT_EQ(u16(geo + 8 * 3 + 2), 63u);
   // The total is two 16-bit words, the low one first.
   EXPECT_EQ(u16(totals) | u16(totals + 2) << 16, 2u * 16 * 63);
   // Two chained PnP headers, each summing to zero, with the products.
   uint32_t h1 = pnp, h2 = u16(h1 + 6);
   ASSERT_NE(h2, 0u);
   EXPECT_EQ(u16(h2 + 6), 0u);
   for (uint32_t h : {h1, h2}) {
      uint8_t s = 0;
      for (uint32_t i = 0; i < 32; i++) {
         s = (uint8_t)(s + rom[h + i]);
      }
      EXPECT_EQ(s, 0) << "header at " << h;
      EXPECT_EQ(rom[h + 0x12], 2);
   }
   EXPECT_EQ(rom[h1 + 0x13], 1);
   EXPECT_EQ(rom[h2 + 0x13], 2);
   EXPECT_STREQ((const char *)rom.data() + u16(h1 + 0x10), "Ostrel Virtual SCSI Hard Drive (0:0)");
   EXPECT_STREQ((const char *)rom.data() + u16(h2 + 0x10), "Ostrel Virtual SCSI Hard Drive (0:3)");
   // Building the table changed the image after it was patched, so the checksum must have been
   // brought back to zero again.
   sum = 0;
   for (uint32_t i = 0; i < size; i++) {
      sum = (uint8_t)(sum + rom[i]);
   }
   EXPECT_EQ(sum, 0);

   // Without bootable disks the first header is cleared.
   SCSIBus_RemoveTarget(a->bus, 0);
   SCSIBus_RemoveTarget(a->bus, 3);
   EXPECT_EQ(PCIScsi_BuildTableAt(a, rom.data(), (uint32_t)rom.size()), 0x100u);
   for (uint32_t i = 0; i < 32; i++) {
      EXPECT_EQ(rom[pnp + i], 0);
   }
}

/* ---- the pass-through target over a fake generic driver ------------------ */

struct FakeSG {
   uint8_t peripheral = 1; // a tape drive
   bool checkCondition = false;
   uint32_t answerBytes = 96; // more than any guest asks for
   // The reply size asked for in the last write, so a test can see how much the target requested
   // from the driver.
   size_t replyLen = 0;
};
FakeSG gFake;

int
FakeOpen(const char *)
{
   return 42;
}
int
FakeQuery(int, unsigned long request, int *value)
{
   *value = request == SG_REQ_GET_RESERVED_SIZE ? 32768 : 1;
   return 0;
}
// Keeps the last request, because the driver is used as a write followed by a read and FakeRead
// needs the opcode to choose its answer.
uint8_t gRequest[SG_HEADER_SIZE + 12 + SG_BOUNCE_MAX];
ssize_t
FakeWrite(int, const void *buf, size_t len)
{
   // Copies no more than the buffer holds but reports the full length as written.
   memcpy(gRequest, buf, std::min(len, sizeof gRequest));
   gFake.replyLen = (size_t)(gRequest[4] | gRequest[5] << 8);
   return (ssize_t)len;
}
ssize_t
FakeRead(int, void *buf, size_t len)
{
   uint8_t *h = (uint8_t *)buf;
   memset(h, 0, SG_HEADER_SIZE);
   uint8_t op = gRequest[SG_HEADER_SIZE];
   uint32_t flags = 0;
   if (gFake.checkCondition) {
      // The flags hold the status shifted right by one, starting at bit 1. A check condition, 2,
      // becomes 1 and lands as 2.
      flags |= (SCSI_STATUS_CHECK >> 1) << 1;
      h[SGH_SENSE + 0] = 0x70;
      h[SGH_SENSE + 2] = SCSI_KEY_UNIT_ATTENTION;
      h[SGH_SENSE + 7] = 8;
      h[SGH_SENSE + 12] = 0x29;
   }
   memcpy(h + SGH_FLAGS, &flags, 4);
   size_t n = SG_HEADER_SIZE;
   if (op == SCSI_INQUIRY && !gFake.checkCondition) {
      // Limited by the caller's buffer and not by the requested reply size, so the answer may be
      // longer than the guest's allocation. The target has to cut it.
      size_t data = std::min<size_t>(gFake.answerBytes, len - SG_HEADER_SIZE);
      memset(h + SG_HEADER_SIZE, 0x41, data);
      h[SG_HEADER_SIZE] = gFake.peripheral;
      // The additional length counts what follows byte 4: 96 - 5 = 91.
      h[SG_HEADER_SIZE + 4] = 91;
      n += data;
   }
   return (ssize_t)n;
}
void
FakeClose(int)
{}

const SCSIGenericOps kFake = {FakeOpen, FakeQuery, FakeWrite, FakeRead, FakeClose, true};

class PassthruTest : public TargetTest {
public:
   void
   SetUp() override
   {
      TargetTest::SetUp();
      // gFake is global, so a check condition set by one test would otherwise carry over to the
      // next.
      gFake = FakeSG{};
      // Installed before the target is created, so it is the fake functions that the target finds.
      // The target is left disconnected; tests that need the drive call SCSIPassthru_Connect.
      SCSIPassthru_SetOps(&kFake);
      Config_SetString("/dev/sg-fake", "scsi0:4.fileName");
      dev = SCSIPassthru_Create(a->bus, "scsi0:4");
      SCSIBus_SetTarget(a->bus, 4, dev);
   }
   void
   TearDown() override
   {
      // The target goes away while the fake functions are still installed; they are removed
      // afterwards.
      TargetTest::TearDown();
      SCSIPassthru_SetOps(nullptr);
   }
   SCSIDevice *dev = nullptr;
};

TEST_F(PassthruTest, DisconnectedTargetIsNotReady)
{
   Inbox in = Run(4, {0x00, 0, 0, 0, 0, 0}, 0);
   EXPECT_EQ(in.target, SCSI_STATUS_CHECK);
   EXPECT_EQ(guestMem[SENSE + 2], SCSI_KEY_NOT_READY);
}

TEST_F(PassthruTest, AnswersStayInsideTheGuestsAllocationAndSetTheType)
{
   ASSERT_TRUE(SCSIPassthru_Connect(dev, true));
   Inbox in = Run(4, {0x12, 0, 0, 0, 36, 0}, 36);
   EXPECT_EQ(in.code, BL_MBI_DONE);
   // The request adds the driver's header to the guest's 36 bytes, since the reply starts with
   // that header.
   EXPECT_EQ(gFake.replyLen, (size_t)SG_HEADER_SIZE + 36) << "asks the driver for 36 bytes";
   EXPECT_EQ(guestMem[DATA], 1);
   EXPECT_EQ(guestMem[DATA + 35], 0x41);
   EXPECT_EQ(guestMem[DATA + 36], 0xEE) << "nothing past the allocation";
   // INQUIRY reported peripheral type 1, a tape drive, so opcodes on this id are now named and
   // given a direction from the tape commands.
   EXPECT_STREQ(SCSIBus_OpcodeName(a->bus, 4, 0x01), "WRITE FILEMARKS");
   EXPECT_EQ(SCSIBus_TransferDirection(a->bus, 4, 0x05), SCSI_XFER_IN);
}

TEST_F(PassthruTest, HostCheckConditionReachesTheGuestsSense)
{
   ASSERT_TRUE(SCSIPassthru_Connect(dev, true));
   // Makes FakeRead return a header with sense and no data; the sense must travel from there to
   // the guest's buffer.
   gFake.checkCondition = true;
   Inbox in = Run(4, {0x00, 0, 0, 0, 0, 0}, 0);
   EXPECT_EQ(in.target, SCSI_STATUS_CHECK);
   EXPECT_EQ(guestMem[SENSE + 2], SCSI_KEY_UNIT_ATTENTION);
   EXPECT_EQ(guestMem[SENSE + 12], 0x29);
   // Disconnected again: the type goes back to none.
   ASSERT_TRUE(SCSIPassthru_Connect(dev, false));
   EXPECT_EQ(dev->type, SCSI_TYPE_NONE);
}

} // namespace
