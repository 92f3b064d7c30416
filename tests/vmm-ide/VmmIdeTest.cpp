/*
 * The monitor's IDE unit against the real user-level disk layer: the
 * ATA command protocol of a hard disk (identify, programmed I/O through
 * the transfer buffer, DMA through the bus master), the ATAPI protocol
 * of a CD-ROM, interrupts and resets.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string>

#include "IdeFixture.h"
#include "monitor/vmm/VmmIde.h"
#include "monitor/vmm/VmmIdeInt.h"

/* The monitor's view of "VIDE" is user level's, byte for byte. */
static_assert(sizeof(VmmIdeBlock) == sizeof(VIDEBlock), "VIDE size");
static_assert(sizeof(VmmIdeChannel) == sizeof(VIDEController), "channel size");
// Equal sizes would not notice two fields that changed places, so the offsets of fields both sides
// use are compared too.
static_assert(offsetof(VmmIdeChannel, sharedBuf) == offsetof(VIDEController, sharedBuf), "buffer");
static_assert(offsetof(VmmIdeChannel, status) == offsetof(VIDEController, status), "status");
static_assert(offsetof(VmmIdeChannel, intrPending) == offsetof(VIDEController, intrPending),
              "interrupt pending");
static_assert(offsetof(VmmIdeChannel, drive) == offsetof(VIDEController, drive), "drives");
static_assert(offsetof(VmmIdeDrive, atapi) == offsetof(VIDEDrive, atapi), "atapi");
static_assert(offsetof(VmmIdeBlock, bmHandlerWord) == offsetof(VIDEBlock, bmHandlerWord),
              "handler word");
static_assert(offsetof(VmmIdeBlock, bm) == offsetof(VIDEBlock, bm), "bus master");

namespace {

enum : uint8_t {
   // Drive ready (0x40) together with seek complete (0x10), the idle state of a drive without an
   // error.
   STATUS_READY = 0x50,
   STATUS_DRQ = 0x08,
   STATUS_ERR = 0x01,
   STATUS_BSY = 0x80,
};

std::string
IdString(const std::vector<uint8_t> &id, unsigned word, unsigned words)
{
   std::string s;
   for (unsigned i = 0; i < words; i++) {
      // Identify strings keep the first character of each pair in the high byte of the word, so
      // the odd byte is taken before the even one.
      s += (char)id[2 * (word + i) + 1];
      s += (char)id[2 * (word + i)];
   }
   return s;
}

TEST_F(IdeTest, IdentifyDeviceDescribesTheDisk)
{
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   PortOut(PRI + 6, 0xA0);
   Command(PRI, 0xEC);
   // The order of the reads matters: the alternate status at PRI_CTL must be tried before the
   // status at PRI + 7, because the latter takes the interrupt away.
   EXPECT_TRUE(lines[14]);
   EXPECT_EQ(PortIn(PRI_CTL), STATUS_READY | STATUS_DRQ);
   EXPECT_TRUE(lines[14]) << "the alternate status leaves the interrupt";
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_DRQ);
   EXPECT_FALSE(lines[14]) << "the status read takes it";
   std::vector<uint8_t> id = ReadData(PRI, 512);
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   EXPECT_EQ(IdWord(id, 0), 0x0040);
   EXPECT_EQ(IdWord(id, 1), 2);
   EXPECT_EQ(IdWord(id, 3), 16);
   EXPECT_EQ(IdWord(id, 6), 63);
   EXPECT_EQ(IdWord(id, 5), 512) << "firmware takes its block size from here";
   // Bytes in a track: 63 sectors of 512 bytes, or 32256.
   EXPECT_EQ(IdWord(id, 4), 512 * 63);
   // Bit 8 says the low byte is valid, and the low byte is the current count of 16. After the
   // count is set to 8 below, the word reads 0x0108.
   EXPECT_EQ(IdWord(id, 59), 0x0110) << "multiple mode starts at its largest count";
   // The 28-bit size is split over two words, low word first: 2016 is 0x07E0 in word 60 and 0 in
   // word 61.
   EXPECT_EQ(IdWord(id, 60) | IdWord(id, 61) << 16, (int)HD_SECTORS);
   EXPECT_EQ(IdWord(id, 100), HD_SECTORS);
   EXPECT_NE(IdWord(id, 49) & 0x0300, 0) << "LBA and DMA";
   EXPECT_NE(IdWord(id, 83) & 0x0400, 0) << "48-bit addresses";
   // The model field is 20 words, or 40 characters: 31 from the first string and 9 spaces to fill
   // it.
   EXPECT_EQ(IdString(id, 27, 20),
             std::string("Ostrel Virtual IDE Hard Drive  ") + std::string(9, ' '));
   EXPECT_EQ(raises[14], 1);

   /* SET MULTIPLE MODE and SET FEATURES show in the identify data. */
   PortOut(PRI + 2, 8);
   Command(PRI, 0xC6);
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   PortOut(PRI + 1, 0x03);
   PortOut(PRI + 2, 0x42); // Ultra DMA mode 2
   Command(PRI, 0xEF);
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   Command(PRI, 0xEC);
   // Takes the interrupt of the command before the data is read. This time the data port is read 4
   // bytes at a time, which must give the same layout.
   PortIn(PRI + 7);
   id = ReadData(PRI, 512, 4);
   EXPECT_EQ(IdWord(id, 59), 0x0108);
   // The low byte 0x07 lists Ultra DMA modes 0 to 2 as supported, and bit 10 shows mode 2 as
   // selected by the 0x42 above.
   EXPECT_EQ(IdWord(id, 88), 0x0407);
   PortOut(PRI + 2, 3); // not a power of two
   Command(PRI, 0xC6);
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_ERR);
   // 0x04 is the abort bit of the error register.
   EXPECT_EQ(PortIn(PRI + 1), 0x04);
}

TEST_F(IdeTest, ProgrammedIOReadsThroughTheTransferBuffer)
{
   struct Case {
      const char *what;
      uint8_t cmd;
      bool ext;
      uint32_t lba;
      uint32_t count;
      uint8_t multiple; // SET MULTIPLE MODE before, 0: none
      unsigned size;    // data access size
      // One interrupt for each block the drive offers, so the count divided by the block size,
      // rounded up: 70 sectors in blocks of 16 are four full blocks and one of 6, which makes 5.
      int interrupts;
   } cases[] = {
      {"READ SECTORS", 0x20, false, 10, 3, 0, 2, 3},
      {"READ SECTORS over two chunks", 0x20, false, 100, 70, 0, 4, 70},
      {"READ MULTIPLE", 0xC4, false, 7, 70, 16, 2, 5},
      {"READ SECTORS EXT", 0x24, true, 1900, 116, 0, 4, 116},
      {"READ MULTIPLE EXT", 0x29, true, 0, 9, 4, 2, 3},
   };
   // The cases share one drive, so a multiple count set by one case stays for those after it. READ
   // SECTORS EXT runs with 16 still set and must nevertheless give single sectors. Its range, 1900
   // to 2015, ends exactly at the last sector of the disk.
   for (const Case &c : cases) {
      if (c.multiple != 0) {
         PortOut(PRI + 2, c.multiple);
         Command(PRI, 0xC6);
         ASSERT_EQ(PortIn(PRI + 7), STATUS_READY) << c.what;
      }
      // Done after SET MULTIPLE MODE, so that the interrupt of that command is not counted.
      memset(raises, 0, sizeof raises);
      if (c.ext) {
         SetLba48(PRI, 0, c.lba, (uint16_t)c.count);
      } else {
         SetLba28(PRI, 0, c.lba, (uint8_t)c.count);
      }
      Command(PRI, c.cmd);
      std::vector<uint8_t> got;
      while (got.size() < (size_t)c.count * 512) {
         // The transfer buffer holds 64 sectors, so a read of 70 needs a second request once the
         // first chunk is drained. Pump has it answered before the status is checked.
         Pump();
         uint8_t st = (uint8_t)PortIn(PRI + 7);
         ASSERT_EQ(st, STATUS_READY | STATUS_DRQ) << c.what << " at " << got.size();
         size_t block = c.multiple ? c.multiple * 512u : 512u;
         // The last block may be short: with 9 sectors in blocks of 4, the third block has one
         // sector.
         block = std::min(block, (size_t)c.count * 512 - got.size());
         std::vector<uint8_t> part = ReadData(PRI, block, c.size);
         got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(PortIn(PRI + 7), STATUS_READY) << c.what;
      EXPECT_EQ(memcmp(got.data(), hd->data.data() + (size_t)c.lba * 512, got.size()), 0) << c.what;
      EXPECT_EQ(raises[14], c.interrupts) << c.what;
      // For LBA 10 and count 3 the registers end at 12, not at 13.
      uint32_t last = c.lba + c.count - 1; // the task file names the last sector
      EXPECT_EQ(PortIn(PRI + 3) | PortIn(PRI + 4) << 8 | PortIn(PRI + 5) << 16, last & 0xFFFFFF)
         << c.what;
      // The sector count register counts down and is 0 when the transfer is complete.
      EXPECT_EQ(PortIn(PRI + 2), 0u) << c.what;
   }
}

TEST_F(IdeTest, CylinderHeadSectorAddressesAndRangeChecks)
{
   /* Cylinder 1, head 2, sector 5 of 16 x 63: sector (16 + 2) * 63 + 4. */
   PortOut(PRI + 6, 0xA2);
   PortOut(PRI + 2, 1);
   // Sector numbers start at 1 in this form of address, so sector 5 is the fifth of its track and
   // adds 4. The drive register's 0xA2 has the LBA bit clear and names head 2.
   PortOut(PRI + 3, 5);
   PortOut(PRI + 4, 1);
   PortOut(PRI + 5, 0);
   Command(PRI, 0x20);
   ASSERT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_DRQ);
   std::vector<uint8_t> got = ReadData(PRI, 512);
   EXPECT_EQ(memcmp(got.data(), hd->data.data() + (18 * 63 + 4) * 512, 512), 0);

   struct Case {
      uint32_t lba;
      uint8_t count;
      uint8_t cmd;
   } past[] = {{HD_SECTORS - 1, 2, 0x20}, {HD_SECTORS, 1, 0x30}, {HD_SECTORS - 4, 5, 0x40}};
   // The ranges begin inside or at the end and reach past it: 2015 + 2, 2016 + 1 and 2012 + 5 all
   // come to 2017, one more than the disk has. Reads, writes and verifies must refuse this without
   // a data phase.
   for (const Case &c : past) {
      SetLba28(PRI, 0, c.lba, c.count);
      Command(PRI, c.cmd);
      EXPECT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_ERR) << c.lba;
      EXPECT_EQ(PortIn(PRI + 1), 0x10) << "IDNF";
   }
   // The same start with one sector less ends exactly at 2016 and is accepted, which pins the
   // limit from the other side.
   SetLba28(PRI, 0, HD_SECTORS - 4, 4);
   Command(PRI, 0x40);
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);

   /* The registers keep the previous byte for 48-bit commands (HOB). */
   SetLba48(PRI, 0, 0x0000123456ull, 0x0102);
   // The count was 0x0102: a plain read shows the byte written last, 0x02, and with bit 7 of the
   // control register set the one written before it, 0x01. For the LBA register those are bits 0
   // to 7 (0x56) and bits 24 to 31 (0).
   EXPECT_EQ(PortIn(PRI + 2), 0x02);
   EXPECT_EQ(PortIn(PRI + 3), 0x56);
   PortOut(PRI_CTL, 0x80);
   EXPECT_EQ(PortIn(PRI + 2), 0x01);
   EXPECT_EQ(PortIn(PRI + 3), 0x00);
   PortOut(PRI_CTL, 0x00);
   // 2014 + 3 is again 2017, so the 48-bit verify gets the same range check.
   SetLba48(PRI, 0, HD_SECTORS - 2, 3);
   Command(PRI, 0x42);
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_ERR);
}

TEST_F(IdeTest, ProgrammedIOWritesReachTheDisk)
{
   struct Case {
      const char *what;
      uint8_t cmd;
      bool ext;
      uint32_t lba;
      uint32_t count;
      uint8_t multiple;
      // The drive asks for the first block without an interrupt. 70 sectors in blocks of 8 are
      // nine blocks: eight interrupts between them and one at the end make 9.
      int interrupts; // one per block after the first, and one at the end
   } cases[] = {
      {"WRITE SECTORS", 0x30, false, 100, 3, 0, 3},
      {"WRITE MULTIPLE EXT over two chunks", 0x39, true, 300, 70, 8, 9},
   };
   for (const Case &c : cases) {
      if (c.multiple != 0) {
         PortOut(PRI + 2, c.multiple);
         Command(PRI, 0xC6);
      }
      memset(raises, 0, sizeof raises);
      // The LBA serves as the seed, so the cases write different data.
      std::vector<uint8_t> data = Pattern((size_t)c.count * 512, c.lba);
      if (c.ext) {
         SetLba48(PRI, 0, c.lba, (uint16_t)c.count);
      } else {
         SetLba28(PRI, 0, c.lba, (uint8_t)c.count);
      }
      Command(PRI, c.cmd);
      size_t done = 0;
      while (done < data.size()) {
         // The drive must ask for data before each block, the first included; writing without this
         // check could hide a lost or extra block.
         ASSERT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_DRQ) << c.what << " at " << done;
         size_t block = c.multiple ? c.multiple * 512u : 512u;
         block = std::min(block, data.size() - done);
         WriteData(PRI, data.data() + done, block, 2);
         done += block;
         // A full buffer, or the end of the data, goes to user level as a posted call, which has
         // to be answered before the drive asks for more.
         Pump();
      }
      EXPECT_EQ(PortIn(PRI + 7), STATUS_READY) << c.what;
      // Compared with the memory disk itself, so the data must have passed the whole way and not
      // just sat in the transfer buffer.
      EXPECT_EQ(memcmp(hd->data.data() + (size_t)c.lba * 512, data.data(), data.size()), 0)
         << c.what;
      EXPECT_EQ(raises[14], c.interrupts) << c.what;
   }
}

TEST_F(IdeTest, DmaReadThroughTheBusMaster)
{
   ASSERT_TRUE(PortClaimed(BM_BASE)) << "user level entered the ports with the handler word";
   EXPECT_EQ(vide->bmHandlerWord, (uint32_t)VMM_IDE_BM_HANDLER_WORD);
   VmmIoIn in;
   VmmIoOut out;
   void *ctx;
   // The handler word in the block must lead to the unit's bus-master handlers, and a different
   // word must be refused.
   EXPECT_TRUE(VmmIde_PortHandler(vide->bmHandlerWord, &in, &out, &ctx));
   EXPECT_FALSE(VmmIde_PortHandler(0x80001234u, &in, &out, &ctx));

   struct Case {
      const char *what;
      bool startFirst; // the guest starts the bus master before the command
      uint8_t cmd;
      std::vector<PrdSpec> prds;
   } cases[] = {
      {"READ DMA", false, 0xC8, {{0x20000, 1024, false}, {0x30000, 1024, true}}},
      {"READ DMA EXT, started first", true, 0x25, {{0x20000, 1024, false}, {0x30000, 1024, true}}},
      {"READ DMA over six descriptors",
       false,
       0xC8,
       {{0x20000, 512, false},
        {0x20200, 512, false},
        {0x30000, 256, false},
        {0x30100, 256, false},
        {0x30200, 256, false},
        {0x30300, 256, true}}},
   };
   for (const Case &c : cases) {
      // Clears both target areas, because the cases read the same sectors and data left by an
      // earlier case would pass as a good transfer.
      memset(guestMem.data() + 0x20000, 0, 0x20000);
      WritePrdTable(guestMem, 0x1000, c.prds);
      invalidated.clear();
      memset(raises, 0, sizeof raises);
      PortIn(PRI + 7); // a read ahead enables the bus-master range
      ASSERT_TRUE(Served(BM_BASE)) << c.what;
      // The register holds the guest physical address of the descriptor table, which must read
      // back unchanged.
      PortOut(BM_BASE + 4, 0x1000, 4);
      EXPECT_EQ(PortIn(BM_BASE + 4, 4), 0x1000u);
      if (c.cmd == 0x25) {
         SetLba48(PRI, 0, 40, 4);
      } else {
         // Four sectors from LBA 40 are 2048 bytes, the total of the descriptors in each case: 2 *
         // 1024, or 2 * 512 + 4 * 256.
         SetLba28(PRI, 0, 40, 4);
      }
      if (c.startFirst) {
         // Bit 0 starts the bus master and bit 3 sets the direction from disk to memory. With no
         // command waiting yet, the start must be remembered until the drive has data to move.
         PortOut(BM_BASE, 0x09);
         Pump();
         Command(PRI, c.cmd);
      } else {
         Command(PRI, c.cmd);
         // The drive stays busy until the bus master is started. The alternate status is used so
         // that the check itself cannot take an interrupt.
         EXPECT_EQ(PortIn(PRI_CTL) & STATUS_BSY, STATUS_BSY) << c.what;
         PortOut(BM_BASE, 0x09);
         Pump();
      }
      uint8_t bmStatus = (uint8_t)PortIn(BM_BASE + 2);
      // Bit 0 is active, bit 1 error and bit 2 interrupt, so a finished transfer leaves just 0x04.
      EXPECT_EQ(bmStatus & 0x07, 0x04) << c.what << ": interrupt, not active, no error";
      EXPECT_TRUE(lines[14]) << c.what;
      EXPECT_EQ(PortIn(PRI + 7), STATUS_READY) << c.what;
      // The first 1024 bytes are sectors 40 and 41, and the area at 0x30000 holds 42 and 43. In
      // the long case this also proves that small descriptors are joined without gaps.
      EXPECT_EQ(memcmp(guestMem.data() + 0x20000, hd->data.data() + 40 * 512, 1024), 0);
      EXPECT_EQ(memcmp(guestMem.data() + 0x30000, hd->data.data() + 42 * 512, 1024), 0);
      /* What user level wrote is dropped from the processor's caches:
       * one range a descriptor, or the whole table walked again. */
      EXPECT_GE(invalidated.size(), c.prds.size() < 5 ? 1u : c.prds.size()) << c.what;
      for (const PrdSpec &p : c.prds) {
         bool covered = false;
         for (const auto &r : invalidated) {
            // A single range has to contain the whole area of the descriptor; two ranges that
            // cover half each would not count.
            covered |= r.first <= p.addr && p.addr + p.bytes <= r.first + r.second;
         }
         EXPECT_TRUE(covered) << c.what << " 0x" << std::hex << p.addr;
      }
      // Cleared and stopped before the next case, which would otherwise find the old interrupt bit
      // and a bus master already running.
      PortOut(BM_BASE + 2, 0x04); // write 1 to clear
      EXPECT_EQ(PortIn(BM_BASE + 2) & 0x04, 0) << c.what;
      PortOut(BM_BASE, 0x00);
      Pump();
   }
}

TEST_F(IdeTest, DmaWriteAndAFailedTransfer)
{
   // As in the read test, a status read comes first so that the bus-master ports are served.
   PortIn(PRI + 7);
   std::vector<uint8_t> data = Pattern(1024, 9);
   memcpy(guestMem.data() + 0x20000, data.data(), data.size());
   WritePrdTable(guestMem, 0x1000, {{0x20000, 1024, true}});
   PortOut(BM_BASE + 4, 0x1000, 4);
   SetLba28(PRI, 0, 500, 2);
   Command(PRI, 0xCA);
   // Bit 3 is clear for this direction; only the start bit is set.
   PortOut(BM_BASE, 0x01); // memory to disk
   Pump();
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   EXPECT_EQ(memcmp(hd->data.data() + 500 * 512, data.data(), 1024), 0);
   // Clears the interrupt and error bits, so that those checked after the failing command come
   // from that command.
   PortOut(BM_BASE + 2, 0x06);
   PortOut(BM_BASE, 0x00);

   /* The descriptor's area lies past guest memory: the command fails. */
   WritePrdTable(guestMem, 0x1000, {{HARNESS_RAM_PAGES * 4096u, 1024, true}});
   // The descriptor starts at the first byte behind guest memory, while the sectors asked for are
   // valid, so the failure can come only from the memory side.
   SetLba28(PRI, 0, 0, 2);
   Command(PRI, 0xC8);
   PortOut(BM_BASE, 0x09);
   Pump();
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_ERR);
   // The failure shows in both places: the drive sets its error bit, and the bus master sets error
   // and interrupt.
   EXPECT_EQ(PortIn(BM_BASE + 2) & 0x06, 0x06);
}

TEST_F(IdeTest, PacketDeviceSignatureAndIdentify)
{
   PortOut(SEC + 6, 0xA0);
   // 0x14 and 0xEB in the cylinder registers are how software recognises a packet device.
   EXPECT_EQ(PortIn(SEC + 4), 0x14);
   EXPECT_EQ(PortIn(SEC + 5), 0xEB);
   Command(SEC, 0xEC); // IDENTIFY DEVICE is refused with the signature
   EXPECT_EQ(PortIn(SEC + 7) & STATUS_ERR, STATUS_ERR);
   EXPECT_EQ(PortIn(SEC + 4), 0x14);
   EXPECT_EQ(PortIn(SEC + 5), 0xEB);
   Command(SEC, 0xA1);
   EXPECT_TRUE(lines[15]);
   EXPECT_EQ(PortIn(SEC + 7) & STATUS_DRQ, STATUS_DRQ);
   std::vector<uint8_t> id = ReadData(SEC, 512);
   // The top bits mark a packet device, bits 8 to 12 give type 5 for CD-ROM, and bit 7 says the
   // medium is removable.
   EXPECT_EQ(IdWord(id, 0), 0x85C0);
   EXPECT_EQ(IdWord(id, 49) & 0x0100, 0x0100) << "DMA offered";
   // In words 63 and 88 the low byte lists the supported modes 0 to 2 and the high byte the
   // selected one; no mode is selected yet.
   EXPECT_EQ(IdWord(id, 63), 0x0007);
   EXPECT_EQ(IdWord(id, 88), 0x0007);
   PortOut(SEC + 1, 0x03); // SET FEATURES: transfer mode
   PortOut(SEC + 2, 0x42); // Ultra DMA mode 2
   Command(SEC, 0xEF);
   EXPECT_EQ(PortIn(SEC + 7) & STATUS_ERR, 0) << "the CD-ROM takes a DMA mode";
   Command(SEC, 0xA1);
   id = ReadData(SEC, 512);
   EXPECT_EQ(IdWord(id, 88), 0x0407) << "Ultra DMA mode 2 selected";
   EXPECT_EQ(IdString(id, 27, 20),
             std::string("Ostrel Virtual IDE CDROM Drive ") + std::string(9, ' '));
}

TEST_F(IdeTest, AtapiInquiryTestUnitReadyAndSense)
{
   // INQUIRY with room for 36 bytes. The byte limit is far larger, so the whole answer comes in
   // one block.
   Packet({0x12, 0, 0, 0, 36}, 0xFFFF);
   ASSERT_EQ(PortIn(SEC + 7), STATUS_READY | STATUS_DRQ);
   // The sector count register gives the reason for the interrupt: bit 1 is the direction to the
   // host, bit 0 marks command or status. So 2 is data in, and 3 below is the end of the command.
   EXPECT_EQ(PortIn(SEC + 2), 0x02) << "data to the host";
   EXPECT_EQ(PortIn(SEC + 4) | PortIn(SEC + 5) << 8, 36u);
   std::vector<uint8_t> inq = ReadData(SEC, 36);
   EXPECT_EQ(inq[0], 0x05);
   // Vendor, product and revision are fields of fixed width, at bytes 8, 16 and 32, and have no
   // terminator; a vendor name of 8 characters runs straight into the product.
   EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 16), "NECOSTre");
   EXPECT_EQ(std::string(inq.begin() + 16, inq.begin() + 32), "Ostrel IDE CDROM");
   EXPECT_EQ(std::string(inq.begin() + 32, inq.begin() + 36), "1.00");
   EXPECT_EQ(PortIn(SEC + 7), STATUS_READY);
   EXPECT_EQ(PortIn(SEC + 2), 0x03) << "status phase";

   struct Case {
      bool noMedium;
      uint8_t status;
      uint8_t senseKey, asc;
   } cases[] = {{false, STATUS_READY, 0, 0}, {true, STATUS_READY | STATUS_ERR, 2, 0x3A}};
   for (const Case &c : cases) {
      cdNoMedium = c.noMedium;
      Packet({0x00}, 0xFFFF);
      EXPECT_EQ(lastPacket[0], 0x00) << "TEST UNIT READY went to the CD-ROM disk";
      EXPECT_TRUE(lines[15]);
      EXPECT_EQ(PortIn(SEC + 7), c.status);
      // The upper half of the error register holds the sense key, 2 for a drive that is not ready.
      EXPECT_EQ(PortIn(SEC + 1) >> 4, c.senseKey);
      // REQUEST SENSE must return the sense of the packet before it, and must itself end without
      // an error even when that sense reports a missing medium.
      Packet({0x03, 0, 0, 0, 18}, 0xFFFF);
      PortIn(SEC + 7);
      std::vector<uint8_t> sense = ReadData(SEC, 18);
      EXPECT_EQ(sense[0], 0x70);
      EXPECT_EQ(sense[2], c.senseKey);
      // Byte 12 of fixed-format sense data is the additional code, 0x3A for no medium. It comes
      // from the result bytes CdPacket filled.
      EXPECT_EQ(sense[12], c.asc);
      EXPECT_EQ(PortIn(SEC + 7), STATUS_READY);
   }

   /* A packet the disk answers with data, and one it does not know. */
   cdNoMedium = false;
   // Bytes 7 and 8 give the room for the answer, 20 bytes, which is just what CdPacket returns:
   // 0x60 up to 0x73.
   Packet({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 20}, 0xFFFF);
   ASSERT_EQ(PortIn(SEC + 7), STATUS_READY | STATUS_DRQ);
   std::vector<uint8_t> page = ReadData(SEC, 20);
   EXPECT_EQ(page[0], 0x60);
   EXPECT_EQ(page[19], 0x73);
   EXPECT_EQ(PortIn(SEC + 7), STATUS_READY);
   Packet({0xEE}, 0xFFFF);
   EXPECT_EQ(PortIn(SEC + 7), STATUS_READY | STATUS_ERR);
   // Sense key 5 in the upper half and the abort bit 0x04 in the lower half make 0x54.
   EXPECT_EQ(PortIn(SEC + 1), 0x54);
}

TEST_F(IdeTest, AtapiRead10InBlocksOfTheByteLimit)
{
   struct Case {
      uint8_t op;
      uint32_t lba, count;
      uint16_t limit;
   } cases[] = {{0x28, 5, 3, 2048}, {0x28, 60, 20, 0xFFFE}, {0xA8, 0, 2, 6000}};
   // Three blocks with a limit of 2048 need several data phases, 20 blocks (40960 bytes) are more
   // than the 32 KB buffer holds, and a limit of 6000 is not a multiple of the block size.
   for (const Case &c : cases) {
      std::vector<uint8_t> p(12, 0);
      p[0] = c.op;
      p[2] = (uint8_t)(c.lba >> 24);
      p[3] = (uint8_t)(c.lba >> 16);
      p[4] = (uint8_t)(c.lba >> 8);
      p[5] = (uint8_t)c.lba;
      // READ(10) has its 16-bit count in bytes 7 and 8, and READ(12) a 32-bit count in bytes 6 to
      // 9, where the low byte is enough here. The address is in bytes 2 to 5 for both.
      if (c.op == 0x28) {
         p[7] = (uint8_t)(c.count >> 8);
         p[8] = (uint8_t)c.count;
      } else {
         p[9] = (uint8_t)c.count;
      }
      Packet(p, c.limit);
      std::vector<uint8_t> got;
      while (got.size() < c.count * 2048u) {
         Pump();
         ASSERT_EQ(PortIn(SEC + 7), STATUS_READY | STATUS_DRQ) << c.lba << " at " << got.size();
         // The drive replaces the limit in these registers with the size of the coming block. The
         // test accepts any size from 1 up to the limit and joins the blocks, so it does not fix
         // how the data is split.
         uint32_t n = PortIn(SEC + 4) | PortIn(SEC + 5) << 8;
         ASSERT_GT(n, 0u);
         ASSERT_LE(n, (uint32_t)c.limit);
         std::vector<uint8_t> part = ReadData(SEC, n, 2);
         got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(PortIn(SEC + 7), STATUS_READY);
      EXPECT_EQ(memcmp(got.data(), cdData.data() + (size_t)c.lba * 2048, got.size()), 0) << c.lba;
   }
   // The same command without a medium must end in an error with sense key 2 and offer no data.
   cdNoMedium = true;
   Packet({0x28, 0, 0, 0, 0, 0, 0, 0, 1}, 2048);
   EXPECT_EQ(PortIn(SEC + 7), STATUS_READY | STATUS_ERR);
   EXPECT_EQ(PortIn(SEC + 1) >> 4, 2u);
}

/*
 * PACKET with DMA: data blocks of a READ go from the medium and other
 * answers from the transfer buffer into the descriptors' areas of the
 * secondary channel's bus master, which ends with its interrupt bit and
 * the drive in the status phase.
 */
TEST_F(IdeTest, AtapiDmaThroughTheBusMaster)
{
   // The secondary channel's bus-master registers follow 8 bytes after the primary's.
   const uint16_t bm = BM_BASE + 8;
   struct Case {
      const char *what;
      std::vector<uint8_t> packet;
      bool startFirst;
      std::vector<PrdSpec> prds;
      // Bytes expected in memory, which may be fewer than the descriptors have room for: the mode
      // page fills 20 of 32, and that must not count as an error.
      uint32_t bytes;
      const uint8_t *want;
   } cases[] = {
      {"READ(10) of 3 blocks",
       {0x28, 0, 0, 0, 0, 7, 0, 0, 3},
       false,
       {{0x20000, 4096, false}, {0x30000, 2048, true}},
       3 * 2048,
       cdData.data() + 7 * 2048},
      {"READ(12), started first",
       {0xA8, 0, 0, 0, 0, 1, 0, 0, 0, 1},
       true,
       {{0x20000, 2048, true}},
       2048,
       cdData.data() + 2048},
      {"mode page from the disk",
       {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 32},
       false,
       {{0x20000, 32, true}},
       20,
       nullptr},
   };
   for (const Case &c : cases) {
      memset(guestMem.data() + 0x20000, 0, 0x20000);
      WritePrdTable(guestMem, 0x1000, c.prds);
      memset(raises, 0, sizeof raises);
      // A status read comes first here too, before the bus-master registers are used.
      PortIn(SEC + 7);
      PortOut(bm + 4, 0x1000, 4);
      if (c.startFirst) {
         PortOut(bm, 0x09);
         Pump();
      }
      // Feature bit 0 asks for DMA. If the bus master was started first, Packet's own Pump can
      // already complete the transfer.
      Packet(c.packet, 0xFFFE, 0x01);
      if (!c.startFirst) {
         // Data must wait for the bus master and not be offered at the data port. The alternate
         // status leaves a pending interrupt alone.
         EXPECT_EQ(PortIn(SEC_CTL) & STATUS_DRQ, 0) << c.what << ": no PIO data phase";
         PortOut(bm, 0x09);
      }
      Pump();
      EXPECT_EQ(PortIn(bm + 2) & 0x07, 0x04) << c.what << ": interrupt, not active, no error";
      EXPECT_TRUE(lines[15]) << c.what;
      EXPECT_EQ(PortIn(SEC + 7), STATUS_READY) << c.what;
      EXPECT_EQ(PortIn(SEC + 2), 0x03) << c.what << ": status phase";
      std::vector<uint8_t> got;
      // Joins the areas in table order, so the 4096 bytes at 0x20000 and the 2048 at 0x30000
      // compare as one run of three blocks.
      for (const PrdSpec &p : c.prds) {
         got.insert(got.end(), guestMem.begin() + p.addr, guestMem.begin() + p.addr + p.bytes);
      }
      got.resize(c.bytes);
      if (c.want != nullptr) {
         EXPECT_EQ(memcmp(got.data(), c.want, c.bytes), 0) << c.what;
      } else {
         EXPECT_EQ(got[0], 0x60) << c.what;
         EXPECT_EQ(got[19], 0x73) << c.what;
      }
      PortOut(bm + 2, 0x04);
      PortOut(bm, 0x00);
      Pump();
   }

   /* No medium: the DMA read ends with the drive's sense. */
   cdNoMedium = true;
   // The descriptor is valid and large enough, so the error below is due to the missing medium
   // alone.
   WritePrdTable(guestMem, 0x1000, {{0x20000, 2048, true}});
   Packet({0x28, 0, 0, 0, 0, 0, 0, 0, 1}, 0xFFFE, 0x01);
   PortOut(bm, 0x09);
   Pump();
   EXPECT_EQ(PortIn(SEC + 7), STATUS_READY | STATUS_ERR);
   EXPECT_EQ(PortIn(SEC + 1) >> 4, 2u);
   EXPECT_EQ(PortIn(bm + 2) & 0x02, 0x02) << "the bus master reports the error";
   cdNoMedium = false;

   /* A DMA packet the disk refuses before any transfer: its interrupt is still this
    * channel's in the bus master's status, as drivers that check the bit see it. */
   PortOut(bm, 0x00);
   Pump();
   // Clears what the failed read left behind; the interrupt bit seen further down must come from
   // the refused packet.
   PortOut(bm + 2, 0x06);
   ASSERT_EQ(PortIn(bm + 2) & 0x06, 0);
   // CdPacket does not know 0xEE, so no data moves, and the bus master is not started for it
   // either.
   Packet({0xEE}, 0xFFFE, 0x01);
   EXPECT_TRUE(lines[15]);
   EXPECT_EQ(PortIn(bm + 2) & 0x04, 0x04) << "interrupt bit of a refused DMA packet";
   EXPECT_EQ(PortIn(SEC + 7), STATUS_READY | STATUS_ERR);
}

TEST_F(IdeTest, SoftResetShowsSignaturesAndDropsAPendingTransfer)
{
   /* A read that user level has not answered yet. */
   SetLba28(PRI, 0, 3, 1);
   // Written with PortOut because Command would pump at once; the call has to stay outstanding for
   // the reset to find it.
   PortOut(PRI + 7, 0x20);
   ASSERT_EQ(pending.size(), 1u);
   // Stands for a user level that never gets to the read. Without this, the Pump below would
   // answer it in the ordinary way.
   pending.clear();
   // Bit 2 holds both drives of the channel in reset, and they show busy until the bit is cleared.
   PortOut(PRI_CTL, 0x04);
   EXPECT_EQ(PortIn(PRI_CTL), STATUS_BSY);
   EXPECT_EQ(callLog.back(), 341u) << "the outstanding request is drained";
   PortOut(PRI_CTL, 0x00);
   Pump();
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   // After a reset the error register holds the diagnostic result, where 1 means passed. With
   // count 1, sector 1 and cylinder 0 this is the signature of a hard disk.
   EXPECT_EQ(PortIn(PRI + 1), 0x01);
   EXPECT_EQ(PortIn(PRI + 2), 0x01);
   EXPECT_EQ(PortIn(PRI + 3), 0x01);
   EXPECT_EQ(PortIn(PRI + 4), 0x00);
   EXPECT_EQ(PortIn(PRI + 5), 0x00);
   EXPECT_FALSE(lines[14]);
   /* A late completion of the dropped read changes nothing. */
   MonitorCall(337, {0, 'I' | 'D' << 8 | 'E' << 16 | '0' << 24, ':' | '0' << 8, 0, 0, 3, 1});
   // Gives the unit the chance to take the answer to a read it no longer waits for; neither its
   // status nor its interrupt line may move.
   Pump();
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   EXPECT_FALSE(lines[14]);

   /* The absent drive 1 reads 0; a channel's packet device its signature. */
   PortOut(PRI + 6, 0xB0);
   EXPECT_EQ(PortIn(PRI + 7), 0x00);
   PortOut(SEC_CTL, 0x04);
   PortOut(SEC_CTL, 0x00);
   // After a reset a packet device shows status 0, unlike the hard disk's ready status, so
   // software has to tell it from an absent drive by the signature.
   EXPECT_EQ(PortIn(SEC + 7), 0x00);
   EXPECT_EQ(PortIn(SEC + 4) | PortIn(SEC + 5) << 8, 0xEB14u);

   /* nIEN keeps the line low; clearing it lets a pending interrupt out. */
   PortOut(PRI + 6, 0xA0);
   // Bit 1 of the control register turns the interrupt off. The command still completes, and its
   // interrupt is kept until the bit is cleared.
   PortOut(PRI_CTL, 0x02);
   Command(PRI, 0xE5); // CHECK POWER MODE
   EXPECT_FALSE(lines[14]);
   PortOut(PRI_CTL, 0x00);
   EXPECT_TRUE(lines[14]);
   EXPECT_EQ(PortIn(PRI + 2), 0xFF) << "active";
   PortIn(PRI + 7);
   EXPECT_FALSE(lines[14]);
}

// Global because the sync routine gets just the disk: gSyncs counts its calls and gSyncStatus is
// the answer it gives.
int gSyncs;
DiskStatus gSyncStatus;
DiskStatus
CountingSync(Disk *)
{
   gSyncs++;
   return gSyncStatus;
}

/* FLUSH CACHE ends only after the disk made the written data durable, and reports a failure. */
TEST_F(IdeTest, FlushCacheWaitsForTheDiskToSync)
{
   hd->disk->sync = CountingSync;
   struct {
      uint8_t cmd;
      DiskStatus sync;
      uint32_t status;
   } cases[] = {{0xE7, DISKSTATUS_SUCCESS, STATUS_READY},
                {0xEA, DISKSTATUS_SUCCESS, STATUS_READY},
                {0xE7, DISKSTATUS_WRITE_ERROR, STATUS_READY | STATUS_ERR}};
   for (const auto &c : cases) {
      gSyncs = 0;
      gSyncStatus = c.sync;
      callLog.clear();
      memset(raises, 0, sizeof raises);
      // Selects drive 0 and leaves the other registers alone, as a flush takes no address or
      // count.
      PortOut(PRI + 6, 0xA0);
      Command(PRI, c.cmd);
      EXPECT_EQ(gSyncs, 1) << std::hex << (int)c.cmd;
      // One command makes one flush call and one sync. With a failing sync the guest still gets
      // its single interrupt, but with the error bit set.
      EXPECT_EQ(std::count(callLog.begin(), callLog.end(), 338u), 1);
      EXPECT_EQ(PortIn(PRI + 7), c.status) << std::hex << (int)c.cmd;
      EXPECT_EQ(raises[14], 1);
   }
   // Takes the counting routine off again before the disk is torn down.
   hd->disk->sync = nullptr;
}

TEST_F(IdeTest, DecodingOffAndPowerCommands)
{
   // Changed directly in the shared block, as user level would do it. The ports stay registered,
   // so the handler itself must give all ones in the width of the access.
   vide->decodeEnabled = 0;
   EXPECT_EQ(PortIn(PRI + 7), 0xFFu);
   EXPECT_EQ(PortIn(PRI, 2), 0xFFFFu);
   vide->decodeEnabled = 1;
   struct Case {
      uint8_t cmd;
      // 0x00 is standby and 0xFF is active or idle. The cases switch between the two, so an
      // ignored command would leave the previous answer and fail.
      uint8_t mode; // CHECK POWER MODE answer afterwards
   } cases[] = {{0xE0, 0x00}, {0xE1, 0xFF}, {0xE2, 0x00}, {0xE3, 0xFF}, {0x94, 0x00}, {0x97, 0xFF}};
   for (const Case &c : cases) {
      Command(PRI, c.cmd);
      EXPECT_EQ(PortIn(PRI + 7), STATUS_READY) << std::hex << (int)c.cmd;
      Command(PRI, 0xE5);
      // Takes the interrupt before the result is read from the sector count register.
      PortIn(PRI + 7);
      EXPECT_EQ(PortIn(PRI + 2), c.mode) << std::hex << (int)c.cmd;
   }
   for (uint8_t cmd : {0xE7, 0xEA, 0x10, 0x70, 0x91}) {
      PortOut(PRI + 2, 63);
      // Drive 0 with head number 15. With the count of 63 this describes 16 heads of 63 sectors to
      // 0x91, the disk's own geometry.
      PortOut(PRI + 6, 0xAF);
      Command(PRI, cmd);
      EXPECT_EQ(PortIn(PRI + 7), STATUS_READY) << std::hex << (int)cmd;
   }
   // These must end with the abort bit. 0xA0 and 0xA1 are the packet commands, which a hard disk
   // refuses although the drive on the other channel takes them.
   for (uint8_t cmd : {0x00, 0xA0, 0xA1, 0xB0, 0xF8}) {
      Command(PRI, cmd);
      EXPECT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_ERR) << std::hex << (int)cmd;
      EXPECT_EQ(PortIn(PRI + 1), 0x04);
   }
}

} // namespace

namespace {

TEST_F(IdeTest, AttachKeepsARestoredBlockAndResetsAFreshOne)
{
   SetLba28(PRI, 0, 20, 3);
   Command(PRI, 0x20);
   PortIn(PRI + 7);
   // Takes one of the three sectors, so that the attach below happens in the middle of a transfer.
   std::vector<uint8_t> got = ReadData(PRI, 512);
   Pump();

   Reattach(); // as after a resume: the block holds the saved registers
   ASSERT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_DRQ);
   // The position within the command and the data in the transfer buffer must both survive: this
   // has to be the second sector, not the first again.
   std::vector<uint8_t> rest = ReadData(PRI, 512);
   got.insert(got.end(), rest.begin(), rest.end());
   Pump();
   ASSERT_EQ(PortIn(PRI + 7), STATUS_READY | STATUS_DRQ);
   rest = ReadData(PRI, 512);
   got.insert(got.end(), rest.begin(), rest.end());
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   EXPECT_EQ(memcmp(got.data(), hd->data.data() + 20 * 512, got.size()), 0);

   SetLba28(PRI, 0, 20, 3);
   Command(PRI, 0x20);
   // Wipes the channel registers but keeps sharedBuf, which SetUp filled in and which the unit
   // needs to find its transfer buffer.
   for (VIDEController &c : vide->ctl) {
      uint32_t buf = c.sharedBuf;
      memset(&c, 0, sizeof c);
      c.sharedBuf = buf;
   }
   Reattach(); // a fresh power-on
   // The read in progress is gone and the reset signature is back, with a sector count of 1. The
   // secondary master is recognised as a packet device again.
   EXPECT_EQ(PortIn(PRI + 7), STATUS_READY);
   EXPECT_EQ(PortIn(PRI + 2), 1u);
   EXPECT_EQ(vide->ctl[1].drive[0].atapi, 1u);
}

TEST_F(IdeTest, TransferBufferBoundsCountInTheDisksSectors)
{
   /* Sixteen CD-ROM blocks fill the 32 KB buffer; seventeen are refused. */
   struct Case {
      uint32_t count;
      bool ok;
   } cases[] = {{16, true}, {17, false}};
   for (const Case &c : cases) {
      // Goes to user level directly, past the unit's own splitting into chunks. The drive label is
      // packed four characters to a word, lowest byte first, over four words; the starting block
      // and the count follow.
      MonitorCall(337,
                  {0, 'I' | 'D' << 8 | 'E' << 16 | '1' << 24, ':' | '0' << 8, 0, 0, 0, c.count});
      bool seen = false;
      // Read here and not through Pump, so that the unit does not get an answer to a request it
      // never made.
      for (const MonitorAction &a : TakeActions()) {
         if (a.code == 415) {
            seen = true;
            // 16 * 2048 is 32768 and just fits; 17 blocks are 34816. If they were counted as
            // 512-byte sectors, 17 would wrongly pass.
            EXPECT_EQ(a.arg2 == DISKSTATUS_SUCCESS, c.ok) << c.count;
         }
      }
      // A refused request must be answered as well, or the unit would wait for it without end.
      EXPECT_TRUE(seen);
   }
}

} // namespace
