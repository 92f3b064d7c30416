/*
 * A CD-ROM drive over an ISO image, configured as the end-to-end guest
 * configures it (scripts/e2e/write-config.sh): opened at power-on in the
 * drive's own slave process, connected, read through programmed I/O and
 * ATAPI packets, disconnected and connected again; a missing image
 * leaves the drive disconnected with a message, and the drive answers
 * "no medium".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "core/host/AIO.h"
#include "core/host/HostMem.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"

namespace {

const char kLabel[] = "IDE1:0";

class DiskCdromImage : public DeviceTest {
protected:
   void
   SetUp() override
   {
      windowOk = HostWindow_Reserve();
      DeviceTest::SetUp();
      DiskRequest_Reset();
      dir = MakeTempDir("cdimage");
      ASSERT_FALSE(dir.empty());
      if (!windowOk) {
         GTEST_SKIP() << "the low address window is taken";
      }
      ASSERT_TRUE(AIO_PowerOn(vm));
      Disk_RegisterCalls(vm);
      buffer = (uint8_t *)MapAnonMem(vm, VIDE_TRANSFER_BUFFER, 0, HOST_MAP_SHARED);
      ASSERT_NE(buffer, nullptr);
      Disk_SetTransferBuffer(1, buffer);
   }
   void
   TearDown() override
   {
      PowerOff();
      DiskRequest_Reset();
      RemoveTree(dir);
      DeviceTest::TearDown();
   }

   /* An ISO image with one file; FALSE without xorriso. */
   bool
   MakeIso()
   {
      std::string tree = dir + "/tree";
      mkdir(tree.c_str(), 0700);
      payload = Pattern(4 * 2048 + 77, 21);
      std::ofstream(tree + "/payload.bin", std::ios::binary)
         .write((const char *)payload.data(), (std::streamsize)payload.size());
      std::string cmd =
         "xorriso -as mkisofs -quiet -o '" + iso + "' '" + tree + "' >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) {
         return false;
      }
      std::ifstream f(iso, std::ios::binary);
      image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      return true;
   }

   /* The machine configuration of the end-to-end guest, with the image at ide1:0. */
   void
   LoadE2EConfig()
   {
      std::string src(__FILE__);
      std::string script = src.substr(0, src.rfind('/')) + "/../../scripts/e2e/write-config.sh";
      ASSERT_EQ(0, access(script.c_str(), X_OK)) << script;
      std::string cfg = dir + "/e2e.cfg";
      std::string cmd = "'" + script + "' '" + cfg + "' '" + dir + "/boot.dsk' '" + dir +
                        "/data.dsk' '" + iso + "' '" + dir + "/com1.txt'";
      ASSERT_EQ(0, system(cmd.c_str()));
      ASSERT_TRUE(Config_Load(cfg.c_str()));
      Config_SetBool(TRUE, "cdrom.synchronous");
   }

   void
   OpenDrive()
   {
      bool hint = false;
      ASSERT_TRUE(DiskOpenDevice(vm, "ide", 1, 0, &hint, &drive));
      ASSERT_NE(drive, nullptr);
      ASSERT_NE(drive->hdr.connect, nullptr);
   }

   /* Call 337: a programmed-I/O read into the channel's transfer buffer; the status. */
   uint32_t
   PioRead(uint32_t first, uint32_t count)
   {
      std::vector<uint32_t> w(12, 0);
      memcpy((uint8_t *)w.data() + 4, kLabel, sizeof kLabel);
      w[5] = first;
      w[6] = count;
      memset(buffer, 0xEE, VIDE_TRANSFER_BUFFER);
      MonitorCall(337, w);
      for (const MonitorAction &a : TakeActions()) {
         if (a.code == 415) {
            EXPECT_EQ(1u, a.arg1); // the channel
            return a.arg2;
         }
      }
      ADD_FAILURE() << "no completion";
      return 0;
   }

   /* Call 342: one ATAPI packet; the completion's sense and data length. */
   struct Answer {
      uint8_t key, asc;
      uint32_t length;
   };
   Answer
   Packet(std::initializer_list<uint8_t> bytes)
   {
      std::vector<uint32_t> w(12, 0);
      memcpy(w.data(), kLabel, sizeof kLabel);
      std::copy(bytes.begin(), bytes.end(), (uint8_t *)w.data() + 20);
      memset(buffer, 0xEE, VIDE_TRANSFER_BUFFER);
      MonitorCall(342, w);
      for (const MonitorAction &a : TakeActions()) {
         if (a.code == 414) {
            return {(uint8_t)a.arg1, (uint8_t)(a.arg1 >> 8), a.arg2};
         }
      }
      ADD_FAILURE() << "no packet completion";
      return {0xFF, 0xFF, 0};
   }

   bool
   Posted(const std::string &word)
   {
      for (const PostedMsg &m : posts) {
         if (m.key.find(word) != std::string::npos || m.text.find(word) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   bool windowOk = false;
   std::string dir;
   std::string iso;
   std::vector<uint8_t> payload;
   std::vector<uint8_t> image;
   uint8_t *buffer = nullptr;
   DiskDevice *drive = nullptr;
};

uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

TEST_F(DiskCdromImage, TheConfiguredImageConnectsAndReads)
{
   iso = dir + "/e2e.iso";
   if (!MakeIso()) {
      GTEST_SKIP() << "xorriso is not installed";
   }
   LoadE2EConfig();
   OpenDrive();
   posts.clear();
   ASSERT_TRUE(DiskCdromConnect(&drive->hdr, true));
   EXPECT_TRUE(posts.empty()) << posts.front().text;
   EXPECT_STREQ(iso.c_str(), drive->hdr.hostName);

   Answer a = Packet({0x00}); // TEST UNIT READY
   EXPECT_EQ(0, a.key);
   a = Packet({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24}); // READ TOC
   EXPECT_EQ(0, a.key);
   ASSERT_EQ(20u, a.length);
   uint32_t sectors = (uint32_t)(image.size() / 2048);
   EXPECT_EQ(sectors, Be32(buffer + 16));

   /* The volume descriptor and the file's own sectors. */
   ASSERT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(16, 1));
   EXPECT_EQ(0, memcmp(buffer,
                       "\x01"
                       "CD001",
                       6));
   auto at = std::search(image.begin(), image.end(), payload.begin(), payload.begin() + 64);
   ASSERT_NE(image.end(), at);
   uint32_t first = (uint32_t)((at - image.begin()) / 2048);
   ASSERT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(first, 5));
   EXPECT_EQ(0, memcmp(buffer, payload.data(), payload.size()));

   /* Past the image's end the drive reports a read error and goes on. */
   EXPECT_EQ((uint32_t)DISKSTATUS_CD_READ_ERROR, PioRead(sectors, 1));
   EXPECT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(16, 1));

   /* Disconnected: no medium; connected again: the same disc. */
   ASSERT_TRUE(DiskCdromConnect(&drive->hdr, false));
   EXPECT_EQ(2, Packet({0x00}).key);
   EXPECT_EQ((uint32_t)DISKSTATUS_NO_MEDIUM, PioRead(16, 1));
   ASSERT_TRUE(DiskCdromConnect(&drive->hdr, true));
   EXPECT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(first, 1));
   EXPECT_EQ(0, memcmp(buffer, payload.data(), 2048));

   /* The idle release closes the image; the next read opens it again. */
   DiskCdromReleaseTick(drive);
   DiskCdromReleaseTick(drive);
   EXPECT_EQ(-1, drive->shared->activityCount);
   EXPECT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(16, 1));
   EXPECT_FALSE(AIO_IsBusy(drive->channel));
}

TEST_F(DiskCdromImage, AMissingImageLeavesTheDriveDisconnected)
{
   iso = dir + "/missing.iso";
   LoadE2EConfig();
   OpenDrive();
   posts.clear();
   EXPECT_FALSE(DiskCdromConnect(&drive->hdr, true));
   EXPECT_TRUE(Posted("msg.cdrom.connectfail"));
   EXPECT_TRUE(Posted("Unable to open '" + iso + "'"));

   /* The guest finds no medium, and the drive's slave still answers. */
   Answer a = Packet({0x00});
   EXPECT_EQ(2, a.key);
   EXPECT_EQ(0x3A, a.asc);
   EXPECT_EQ((uint32_t)DISKSTATUS_NO_MEDIUM, PioRead(16, 1));
   EXPECT_FALSE(AIO_IsBusy(drive->channel));
}

} // namespace
