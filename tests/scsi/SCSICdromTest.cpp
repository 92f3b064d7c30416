/*
 * SCSICdromTest.cpp --
 *
 *    The CD-ROM target over a drive of the disk layer opened on an ISO
 *    image (its own I/O process, as a machine has it): inquiry, the CD
 *    mode pages (also one the drive's emulation does not know), sector
 *    reads and refused writes, all through CCBs.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "SCSIFixture.h"
#include "core/host/AIO.h"
#include "core/host/HostMem.h"
#include "devices/disk/DiskInit.h"
#include "devices/scsi/SCSIDisk.h"
#include "lib/config/Config.h"

namespace {

const uint32_t CCB = 0x20000;
const uint32_t DATA = 0x40000;

class CdromTest : public SCSITest {
public:
   void
   SetUp() override
   {
      bool windowOk = HostWindow_Reserve();
      SCSITest::SetUp();
      dir = MakeTempDir("scsicd");
      if (!windowOk) {
         GTEST_SKIP() << "the low address window is taken";
      }
      ASSERT_TRUE(AIO_PowerOn(vm));
      std::string tree = dir + "/tree", iso = dir + "/cd.iso";
      mkdir(tree.c_str(), 0700);
      std::ofstream(tree + "/file.bin", std::ios::binary) << std::string(5000, 'x');
      std::string cmd =
         "xorriso -as mkisofs -quiet -o '" + iso + "' '" + tree + "' >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) {
         GTEST_SKIP() << "xorriso is not installed";
      }
      std::ifstream f(iso, std::ios::binary);
      image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      Config_SetBool(TRUE, "scsi0.present");
      Config_SetBool(TRUE, "scsi0:2.present");
      Config_SetString("scsi-cdrom", "scsi0:2.deviceType");
      Config_SetString(iso.c_str(), "scsi0:2.fileName");
      Config_SetBool(TRUE, "cdrom.synchronous");
      bool hint = false;
      ASSERT_TRUE(DiskOpenDevice(vm, "scsi", 0, 2, &hint, &drive));
      ASSERT_NE(drive, nullptr);
      ASSERT_TRUE(drive->hdr.connect(&drive->hdr, true));
      SCSIBus_SetTarget(a->bus, 2, SCSICdrom_Create(a->bus, drive));
      InitMailboxes(8);
   }
   void
   TearDown() override
   {
      SCSITest::TearDown();
      RemoveTree(dir);
   }
   /* One CCB to the CD; waits for the drive's I/O process. */
   Inbox
   Run(std::vector<uint8_t> cdb, uint32_t len)
   {
      CCBSpec c;
      c.target = 2;
      c.cdb = std::move(cdb);
      c.dataPtr = DATA;
      c.dataLen = len;
      c.senseLen = 1;
      memset(guestMem.data() + DATA, 0xEE, 8192);
      PutCCB(CCB, c);
      uint32_t slot = next++ % mboxCount;
      Start(slot, CCB);
      if (drive->channel != nullptr) {
         AIO_WaitIdle(drive->channel);
      }
      Inbox in = Incoming(slot);
      ClearInbox(slot);
      Out(BASE, BL_CTRL_INTR_RESET);
      return in;
   }
   std::string dir;
   std::vector<uint8_t> image;
   DiskDevice *drive = nullptr;
   uint32_t next = 0;
};

TEST_F(CdromTest, InquiryModePagesReadsAndRefusedWrites)
{
   Inbox in = Run({0x12, 0, 0, 0, 36, 0}, 36);
   ASSERT_EQ(in.code, BL_MBI_DONE);
   EXPECT_EQ(guestMem[DATA], SCSI_TYPE_CDROM);
   EXPECT_EQ(guestMem[DATA + 1], 0x80) << "removable";
   EXPECT_EQ(std::string((const char *)guestMem.data() + DATA + 16, 16),
             std::string("Virtual CD-ROM\0\0", 16));

   in = Run({0x5A, 0, 0x0D, 0, 0, 0, 0, 0, 64, 0}, 64);
   ASSERT_EQ(in.code, BL_MBI_DONE)
      << "host 0x" << std::hex << (int)in.host << " target " << (int)in.target;
   const uint8_t kPage13[] = {0x0D, 0x06, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x4B};
   EXPECT_EQ(memcmp(guestMem.data() + DATA + 8, kPage13, sizeof kPage13), 0);

   // Block 16, read as a disk is (the data lands in guest memory, which the
   // drive's process shares with a machine's, not with this harness).
   in = Run({0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, 2048);
   EXPECT_EQ(in.code, BL_MBI_DONE);
   in = Run({0x28, 0, 0x7F, 0, 0, 0, 0, 0, 1, 0}, 2048);
   EXPECT_EQ(in.target, SCSI_STATUS_CHECK) << "past the disc";

   in = Run({0x2A, 0, 0, 0, 0, 16, 0, 0, 1, 0}, 2048);
   EXPECT_EQ(in.host, 0x16) << "no writes to a CD";
}

} // namespace
