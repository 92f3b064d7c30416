/*
 * BusLogicTest.cpp --
 *
 *    The SCSI adapter as a guest driver programs it: adapter commands and
 *    resets, the mailbox rings, scatter-gather transfers to a disk target,
 *    sense copy-back, hostile CCBs and mailboxes, and the adapter's
 *    checkpoint.
 */
#include <cstring>

#include "SCSIFixture.h"
#include "core/boundary/IOSpace.h"

namespace {

// Checks the adapter through the ports and guest memory a driver would use, with the fixture
// playing the driver. A typical test adds a disk, sets up the mailbox rings, builds a CCB, starts
// it from an outgoing mailbox and reads the result from the incoming one. Ring slots are used in
// order from 0, because the adapter keeps its own place in both rings. The addresses below keep
// CCBs, sense bytes, scatter-gather lists and data apart from one another and from the mailboxes
// at 0x10000.
const uint32_t CCB = 0x20000;
const uint32_t DATA = 0x40000;
const uint32_t SENSE = 0x30000;
const uint32_t LIST = 0x38000;

std::vector<uint8_t>
Read10(uint32_t lba, uint16_t count)
{
   // Block and count go high byte first: lba 2016 (0x7E0) puts 0x07 in byte 4 and 0xE0 in byte 5.
   return {0x28,         0, (uint8_t)(lba >> 24),  (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
           (uint8_t)lba, 0, (uint8_t)(count >> 8), (uint8_t)count,       0};
}

std::vector<uint8_t>
Write10(uint32_t lba, uint16_t count)
{
   std::vector<uint8_t> c = Read10(lba, count);
   // WRITE(10) lays out its CDB as READ(10) does, so the opcode is the one byte to change.
   c[0] = 0x2A;
   return c;
}

TEST_F(SCSITest, AdapterCommandsAnswerAsTheDriverExpects)
{
   AddDisk(0, 2);
   AddDisk(3, 2);
   // Stores eight bytes at offset 120. The 0x91 case in the table reads sixteen from there and
   // expects these eight followed by zeros, so this must run first.
   ASSERT_TRUE(Command({0x90, 120, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
   // Two replies depend on the disks at ids 0 and 3: 0x0A gives a byte per id, with 1 at positions
   // 0 and 3, and 0x24 gives a bit mask, 1 | 8 = 0x09.
   const struct {
      std::vector<uint8_t> command;
      std::vector<uint8_t> reply;
   } kCases[] = {
      {{0x04}, {0x41, 0x41, '5', '0'}},
      {{0x84}, {'7'}},
      {{0x85}, {'B'}},
      {{0x1F, 0x5A}, {0x5A}},
      {{0x0A}, {1, 0, 0, 1, 0, 0, 0, 0}},
      {{0x23}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x24}, {0x09, 0x00}},
      {{0x8B, 6}, {'9', '5', '8', ' ', ' ', 0}},
      {{0x91, 120, 16}, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x91, 64, 3}, {'F', 'A', '@'}},
   };
   for (const auto &c : kCases) {
      ASSERT_TRUE(Command(c.command)) << (int)c.command[0];
      EXPECT_EQ(Reply((uint32_t)c.reply.size()), c.reply) << (int)c.command[0];
      // Once the expected bytes are read, the data-ready bit must be off. A reply longer than the
      // table says would leave it set.
      EXPECT_EQ(In(BASE) & (BL_STAT_READY | BL_STAT_DATAIN_READY), BL_STAT_READY);
      EXPECT_EQ(In(BASE + 2), BL_INTR_VALID | BL_INTR_CMD_COMPLETE);
      // Clears the latched interrupt, so the next pass sees the one its own command raised.
      Out(BASE, BL_CTRL_INTR_RESET);
   }
}

TEST_F(SCSITest, ResetsAndRefusedCommands)
{
   EXPECT_EQ(In(BASE), BL_STAT_IDLE);
   Out(BASE, BL_CTRL_SOFT_RESET);
   EXPECT_EQ(In(BASE), BL_STAT_DIAG_ACTIVE); // once, then idle
   EXPECT_EQ(In(BASE), BL_STAT_IDLE);

   EXPECT_FALSE(Command({0x01}));
   EXPECT_FALSE(Command({0x01}));
   EXPECT_FALSE(Command({0xEE}));
   // Three commands were refused, two of them with the same opcode, yet they may post this message
   // just once between them.
   int warnings = 0;
   for (const PostedMsg &m : posts) {
      warnings += m.key == "msg.buslogic.unimplemented";
   }
   EXPECT_EQ(warnings, 1);
   EXPECT_FALSE(Command({0x05, 2}));
   // Mailboxes: none, at address 0, past memory, and wrapping around.
   EXPECT_FALSE(Command({0x81, 0, 0, 0, 1, 0}));
   EXPECT_FALSE(Command({0x81, 4, 0, 0, 0, 0}));
   // The address goes low byte first, here 0x1FFFF8. Four outgoing and four incoming mailboxes of
   // 8 bytes need 64 bytes, which would end at 0x200038.
   EXPECT_FALSE(Command({0x81, 4, 0xF8, 0xFF, 0x1F, 0}));
   // 255 mailboxes each way take 4080 bytes. From 0xFFFFFFF0 a 32-bit end address wraps to 0xFE0,
   // which would pass a plain comparison with the memory size.
   EXPECT_FALSE(Command({0x81, 255, 0xF0, 0xFF, 0xFF, 0xFF}));
   EXPECT_TRUE(In(BASE) & BL_STAT_INIT_REQUIRED);
   // A direct command whose CDB would not fit twelve bytes.
   EXPECT_FALSE(Command({0x83, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 16}));
   // The refusal comes at the length byte, before a CDB byte is sent. The adapter must be ready
   // again, not waiting for sixteen more.
   EXPECT_TRUE(In(BASE) & BL_STAT_READY);

   // Drops what the refused commands latched, so the zero expected from the interrupt register
   // below speaks for command 0x95 alone.
   Out(BASE, BL_CTRL_INTR_RESET);
   ASSERT_FALSE(PortClaimed(0x330));
   ASSERT_TRUE(Command({0x95, 0}));
   for (uint16_t p = 0x330; p < 0x334; p++) {
      EXPECT_TRUE(PortClaimed(p)) << p;
   }
   EXPECT_EQ(In(BASE + 2), 0u); // no interrupt for this one
   // The four ports at 0x330 are a second way into the same registers, so both bases show the same
   // status.
   EXPECT_EQ(In(0x330), In(BASE));
}

TEST_F(SCSITest, IncomingMailboxesFillInOrderAndWrap)
{
   AddDisk(0, 2);
   InitMailboxes(4);
   // Five commands on four slots: the last one wraps to slot 0. Its CCB address, CCB + 256,
   // differs from the first one's, so a stale entry in that slot cannot pass for the new
   // completion.
   for (uint32_t n = 0; n < 5; n++) {
      CCBSpec c;
      c.cdb = {0x00, 0, 0, 0, 0, 0}; // TEST UNIT READY
      uint32_t ccb = CCB + 64 * n;
      PutCCB(ccb, c);
      Start(n % 4, ccb);
      Inbox in = Incoming(n % 4);
      EXPECT_EQ(in.ccb, ccb) << n;
      EXPECT_EQ(in.code, BL_MBI_DONE) << n;
      EXPECT_EQ(guestMem[MBOX + 8 * (n % 4) + 7], BL_MBO_FREE) << "outgoing mailbox taken";
      EXPECT_EQ(In(BASE + 2), BL_INTR_VALID | BL_INTR_IMBL);
      Out(BASE, BL_CTRL_INTR_RESET);
      // Hands the slot back to the adapter. Without this the ring would be full when the fifth
      // completion arrives.
      ClearInbox(n % 4);
   }
}

TEST_F(SCSITest, ScatterGatherWriteAndReadWithResidual)
{
   MemDisk *md = AddDisk(0, 4);
   InitMailboxes(8);
   // Eight sectors from three pieces of guest memory.
   const struct {
      uint32_t len, addr;
   } kOut[] = {{1024, DATA}, {2048, DATA + 0x8000}, {1024, DATA + 0x3000}};
   std::vector<uint8_t> want;
   for (uint32_t i = 0; i < 3; i++) {
      // A list entry is 8 bytes, the length first and then the address.
      Put32(LIST + 8 * i, kOut[i].len);
      Put32(LIST + 8 * i + 4, kOut[i].addr);
      for (uint32_t k = 0; k < kOut[i].len; k++) {
         // Adding i makes the three pieces differ, so pieces written in the wrong order would not
         // match.
         guestMem[kOut[i].addr + k] = (uint8_t)(k * 7 + i);
         want.push_back(guestMem[kOut[i].addr + k]);
      }
   }
   CCBSpec w;
   w.opcode = BL_CCB_SG;
   w.cdb = Write10(5, 8);
   w.dataPtr = LIST;
   // For a scatter-gather CCB the length counts bytes of list, not of data: three entries of 8
   // bytes.
   w.dataLen = 24;
   PutCCB(CCB, w);
   Start(0, CCB);
   EXPECT_EQ(Incoming(0).code, BL_MBI_DONE);
   EXPECT_EQ(std::vector<uint8_t>(md->data.begin() + 5 * 512, md->data.begin() + 13 * 512), want);

   // Back through five entries, one more than the data fills.
   const uint32_t kIn[] = {512, 1536, 1024, 1024, 512};
   uint32_t at = DATA + 0x10000;
   for (uint32_t i = 0; i < 5; i++) {
      Put32(LIST + 8 * i, kIn[i]);
      Put32(LIST + 8 * i + 4, at);
      at += kIn[i] + 512; // gaps between the pieces stay untouched
   }
   // By now at is past the last gap, so the fill covers the five pieces and their gaps. A byte
   // that is still 0xEE afterwards was not written.
   memset(guestMem.data() + DATA + 0x10000, 0xEE, at - (DATA + 0x10000));
   CCBSpec r;
   r.opcode = BL_CCB_SG_RESIDUAL;
   r.cdb = Read10(5, 8);
   r.dataPtr = LIST;
   r.dataLen = 40;
   PutCCB(CCB + 64, r);
   Start(1, CCB + 64);
   EXPECT_EQ(Incoming(1).code, BL_MBI_DONE);
   // This CCB opcode makes the adapter write the count of bytes not moved over the CCB's own data
   // length field, at offset 4.
   EXPECT_EQ(Get32(CCB + 64 + 4), 512u) << "the residual";
   std::vector<uint8_t> got;
   at = DATA + 0x10000;
   for (uint32_t i = 0; i < 5; i++) {
      for (uint32_t k = 0; k < kIn[i]; k++) {
         got.push_back(guestMem[at + k]);
      }
      EXPECT_EQ(guestMem[at + kIn[i]], 0xEE) << "gap after entry " << i;
      at += kIn[i] + 512;
   }
   // The loop also gathered the spare entry, 4608 bytes in all; cut back to the 4096 that were
   // read.
   got.resize(want.size());
   EXPECT_EQ(got, want);
   EXPECT_EQ(guestMem[DATA + 0x10000 + 4096 + 4 * 512], 0xEE) << "the spare entry";
}

TEST_F(SCSITest, CheckConditionCopiesTheSenseBack)
{
   AddDisk(0, 2); // 2016 sectors
   InitMailboxes(4);
   memset(guestMem.data() + SENSE, 0xEE, 32);
   CCBSpec c;
   // Two cylinders of 16 x 63 end at block 2015, so 2016 is the first block out of range.
   c.cdb = Read10(2016, 1);
   c.dataPtr = DATA;
   c.dataLen = 512;
   c.senseLen = 0; // 14 bytes
   c.sensePtr = SENSE;
   PutCCB(CCB, c);
   Start(0, CCB);
   Inbox in = Incoming(0);
   EXPECT_EQ(in.code, BL_MBI_ERROR);
   EXPECT_EQ(in.target, SCSI_STATUS_CHECK);
   // The target status shows up twice: in the incoming mailbox and in byte 15 of the CCB.
   EXPECT_EQ(guestMem[CCB + 15], SCSI_STATUS_CHECK);
   // 0x70, a current error in fixed format, plus the 0x80 bit that marks the information field
   // valid.
   EXPECT_EQ(guestMem[SENSE], 0xF0);
   EXPECT_EQ(guestMem[SENSE + 2], SCSI_KEY_ILLEGAL_REQUEST);
   EXPECT_EQ(guestMem[SENSE + 12], 0x21);
   EXPECT_EQ(guestMem[SENSE + 13], 0x00);
   EXPECT_EQ(guestMem[SENSE + 14], 0xEE) << "only 14 bytes";

   // The sense stays for REQUEST SENSE; 8 bytes asked give 8 and length 0.
   CCBSpec s;
   s.cdb = {0x03, 0, 0, 0, 8, 0};
   s.dataPtr = DATA;
   s.dataLen = 8;
   memset(guestMem.data() + DATA, 0xEE, 16);
   PutCCB(CCB + 64, s);
   Start(1, CCB + 64);
   EXPECT_EQ(Incoming(1).code, BL_MBI_DONE);
   EXPECT_EQ(guestMem[DATA + 2], SCSI_KEY_ILLEGAL_REQUEST);
   // Byte 7 counts the sense bytes that follow the first eight, and an 8-byte answer has none.
   EXPECT_EQ(guestMem[DATA + 7], 0);
   EXPECT_EQ(guestMem[DATA + 8], 0xEE);
}

/* A hostile CCB or mailbox: error status, and nothing written outside
 * the CCB and the mailboxes. */
struct Hostile {
   const char *name;
   CCBSpec ccb;
   // A case with another address than CCB gets no CCB written; the mailbox just points there.
   uint32_t ccbAddr;
   uint8_t action;
   uint8_t host, target, code;
   // The test loop counts this in 32-bit words, so two {len, addr} pairs are 4.
   uint32_t listLen; // entries written at LIST: {len, addr} pairs below
   uint32_t list[4];
};

class HostileCCB : public SCSITest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileCCB, EndsWithAnErrorAndTouchesNothingElse)
{
   const Hostile &h = GetParam();
   AddDisk(0, 2);
   InitMailboxes(4);
   for (uint32_t i = 0; i < h.listLen; i++) {
      Put32(LIST + 4 * i, h.list[i]);
   }
   // The other addresses lie at or beyond the end of guest memory, where PutCCB would write
   // outside the vector.
   if (h.ccbAddr == CCB) {
      PutCCB(CCB, h.ccb);
   }
   // Taken after the setup and before the start, so the differences found below come from the
   // start and the adapter's work.
   std::vector<uint8_t> before = guestMem;
   Start(0, h.ccbAddr, h.action);
   Inbox in = Incoming(0);
   EXPECT_EQ(in.ccb, h.ccbAddr);
   EXPECT_EQ(in.host, h.host);
   EXPECT_EQ(in.target, h.target);
   EXPECT_EQ(in.code, h.code);
   for (size_t i = 0; i < guestMem.size(); i++) {
      // The 64 bytes at MBOX are the four outgoing and four incoming mailboxes. They must be
      // exempt, as Start itself writes the first one.
      bool mine = (i >= CCB && i < CCB + BUSLOGIC_CCB_SIZE) || (i >= MBOX && i < MBOX + 64);
      if (!mine && guestMem[i] != before[i]) {
         ADD_FAILURE() << "byte 0x" << std::hex << i << " changed";
         break;
      }
   }
   // The adapter goes on: the next command completes.
   CCBSpec ok;
   ok.cdb = {0x00, 0, 0, 0, 0, 0};
   PutCCB(CCB + 64, ok);
   Start(1, CCB + 64);
   EXPECT_EQ(Incoming(1).code, BL_MBI_DONE);
}

CCBSpec
Spec(uint8_t opcode, std::vector<uint8_t> cdb, uint32_t ptr, uint32_t len)
{
   CCBSpec c;
   c.opcode = opcode;
   c.cdb = std::move(cdb);
   c.dataPtr = ptr;
   c.dataLen = len;
   // Length 1 asks for no sense copy. The default 0 means 14 bytes, which would land at sensePtr 0
   // and fail the untouched-memory check in the case that ends with a check condition.
   c.senseLen = 1;
   return c;
}

// The first address past guest memory, so RAM - 16 leaves 16 bytes, too few for a CCB.
const uint32_t RAM = HARNESS_RAM_PAGES * 4096;
const std::vector<uint8_t> kInquiry = {0x12, 0, 0, 0, 36, 0};

// The cases sit just past a limit. Data at 0xFFFFFF00 of length 0x200 wraps to 0x100; a 12-byte
// list is one and a half entries; a 16-byte list at RAM - 8 has its second entry outside. An entry
// past memory is reported in two ways: as a bad CCB for INQUIRY, and as a check condition from the
// target for READ.
INSTANTIATE_TEST_SUITE_P(
   Cases, HostileCCB,
   ::testing::Values(
      Hostile{"ccb_past_memory", {}, RAM - 16, 1, BL_HOST_BAD_CCB, 0, BL_MBI_ERROR, 0, {}},
      Hostile{"ccb_wrapping", {}, 0xFFFFFFF0u, 1, BL_HOST_BAD_CCB, 0, BL_MBI_ERROR, 0, {}},
      Hostile{"bad_action",
              Spec(0, kInquiry, DATA, 36),
              CCB,
              7,
              BL_HOST_BAD_ACTION,
              0,
              BL_MBI_ERROR,
              0,
              {}},
      Hostile{"cdb_of_16",
              Spec(0, std::vector<uint8_t>(16, 0), DATA, 0),
              CCB,
              1,
              BL_HOST_BAD_CCB,
              0,
              BL_MBI_ERROR,
              0,
              {}},
      Hostile{"data_wrapping",
              Spec(0, kInquiry, 0xFFFFFF00u, 0x200),
              CCB,
              1,
              BL_HOST_BAD_CCB,
              0,
              BL_MBI_ERROR,
              0,
              {}},
      Hostile{"absurd_length",
              Spec(0, Read10(0, 8), DATA, 0xFFFFFFF0u),
              CCB,
              1,
              BL_HOST_BAD_CCB,
              0,
              BL_MBI_ERROR,
              0,
              {}},
      Hostile{"list_not_whole_entries",
              Spec(BL_CCB_SG, kInquiry, LIST, 12),
              CCB,
              1,
              BL_HOST_BAD_CCB,
              0,
              BL_MBI_ERROR,
              0,
              {}},
      Hostile{"list_past_memory",
              Spec(BL_CCB_SG, kInquiry, RAM - 8, 16),
              CCB,
              1,
              BL_HOST_BAD_CCB,
              0,
              BL_MBI_ERROR,
              0,
              {}},
      Hostile{"inquiry_entries_past_memory",
              Spec(BL_CCB_SG, kInquiry, LIST, 16),
              CCB,
              1,
              BL_HOST_BAD_CCB,
              0,
              BL_MBI_ERROR,
              4,
              {18, DATA, 18, RAM - 4}},
      Hostile{"read_entry_past_memory",
              Spec(BL_CCB_SG, Read10(0, 2), LIST, 16),
              CCB,
              1,
              0,
              SCSI_STATUS_CHECK,
              BL_MBI_ERROR,
              4,
              {512, RAM - 256, 512, DATA}},
      Hostile{"unknown_ccb_opcode",
              Spec(0x05, kInquiry, DATA, 36),
              CCB,
              1,
              BL_HOST_BAD_OPCODE,
              0,
              BL_MBI_ERROR,
              0,
              {}}),
   [](const ::testing::TestParamInfo<Hostile> &i) { return std::string(i.param.name); });

TEST_F(SCSITest, AFullIncomingRingKeepsTheCompletionUntilASlotIsFree)
{
   AddDisk(0, 2);
   InitMailboxes(2);
   CCBSpec c;
   c.cdb = {0x00, 0, 0, 0, 0, 0};
   // The third command reuses outgoing mailbox 0 and completes while both incoming slots are still
   // taken, so its completion has to be held back.
   for (uint32_t n = 0; n < 3; n++) {
      PutCCB(CCB + 64 * n, c);
      Start(n % 2, CCB + 64 * n);
   }
   EXPECT_EQ(Incoming(0).ccb, CCB);
   EXPECT_EQ(Incoming(1).ccb, CCB + 64);
   ClearInbox(0);
   // Clearing the slot is a plain memory write the adapter gets no notice of. The held completion
   // must be delivered by the time this port write returns, since Incoming just reads memory.
   Out(BASE, BL_CTRL_INTR_RESET);
   EXPECT_EQ(Incoming(0).ccb, CCB + 128);
   EXPECT_EQ(Incoming(0).code, BL_MBI_DONE);
}

// Adapts the adapter's checkpoint function, which takes the device header, to the callback with an
// untyped pointer that the save and restore helpers call.
bool
AdapterCb(CheckpointState *cs, void *data)
{
   return BusLogicCheckpoint(cs, &((BusLogicAdapter *)data)->hdr);
}

TEST_F(SCSITest, CheckpointKeepsTheRingsAndRegisters)
{
   AddDisk(0, 2);
   InitMailboxes(4);
   CCBSpec c;
   c.cdb = {0x00, 0, 0, 0, 0, 0};
   PutCCB(CCB, c);
   Start(0, CCB);
   ClearInbox(0);
   ASSERT_TRUE(Command({0x90, 100, 2, 0x12, 0x34}));
   ASSERT_TRUE(SaveGroup("SCSI0", AdapterCb, a));
   // Disturbs the adapter between save and restore, so the checks below depend on the restore. The
   // status read after it uses up the one-time diagnostic status.
   Out(BASE, BL_CTRL_SOFT_RESET);
   In(BASE);
   ASSERT_TRUE(RestoreGroup("SCSI0", AdapterCb, a));
   EXPECT_EQ(a->mboxCount, 4);
   EXPECT_EQ(a->HALRAM[100], 0x12);
   EXPECT_EQ(a->HALRAM[101], 0x34);
   // The rotors came back: the next command uses the second slots.
   PutCCB(CCB + 64, c);
   Start(1, CCB + 64);
   EXPECT_EQ(Incoming(1).ccb, CCB + 64);
   EXPECT_EQ(Incoming(1).code, BL_MBI_DONE);

   // Each entry gives a field's name, address and size in bytes. The empty result expected below
   // means that no field was reported as lost.
   std::vector<RecordField> fields = {
      {"mboxMode", &a->mboxMode, 1},
      {"lunMask", &a->lunMask, 1},
      {"enableHAC", &a->enableHAC, 1},
      {"enableOMBR", &a->enableOMBR, 1},
      {"mboxesScanned", &a->mboxesScanned, 4},
      {"mboxPtr", &a->mboxPtr, 4},
      {"HALRAM", a->HALRAM, sizeof a->HALRAM},
      {"devices", &a->devices, 4},
      {"firmwareRev", a->firmwareRev, 6},
      {"statusReg", &a->statusReg, 1},
      {"interruptReg", &a->interruptReg, 1},
      {"pendingInterrupts", &a->pendingInterrupts, 1},
      {"unimplemented", a->unimplemented, sizeof a->unimplemented},
      {"inoutBuf", a->inoutBuf, sizeof a->inoutBuf},
   };
   EXPECT_EQ(RoundTripFields("SCSI0", AdapterCb, a, fields), std::vector<std::string>());
}

} // namespace
